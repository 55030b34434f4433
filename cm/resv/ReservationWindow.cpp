// Where reservations meet the backfill timeline: the window-end rule, the
// marks on reserved machines as a reservation takes and gives back its
// machines, the freeing of a cancelled reservation's machines, the
// reservation-end test of a firm-bound step, and the virtual spaces of the
// reservation occurrences in a step's run.
//
// A reservation in SETUP or ACTIVE holds its machines in the real amounts
// (reservation_use 1, reserved_by_id its id); a second reservation that
// takes a machine before the first gave it back sets the hand-over flag,
// and the first one's release then only clears the flag.
//
// Callers hold the "Update Queues lock".
#include <ctime>
#include <map>
#include <set>
#include <typeinfo>
#include <utility>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"

// Gives the index of the last virtual space that begins before t, assuming space times ascend.
// With spaces at 100, 200 and 300, t = 250 gives 1, and t = 300 also gives 1, because something
// ending exactly when a space begins does not reach into it. A t past the last time gives the last
// index, and an empty table or a t at or before the first time gives 0, so the result is never
// negative.
int reservation_window_end(int64_t t) {
    const VirtualSpaceTable &vs = virtual_spaces();
    const int n = vs.spaceCount;
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i)
        if (static_cast<int64_t>(vs.timeOf(i)) >= t) return i == 0 ? 0 : i - 1;
    return n - 1;
}

namespace {

// The allocation as a reservation's (null for a top dog's or another
// kind); the lists are walked often, so the exact type is compared.
ReservationAllocation *as_reservation(ResourceAllocation *a) {
    // The null test must come first, since typeid on a dereferenced null pointer throws. A class
    // derived from ReservationAllocation would also yield null here, unlike with the dynamic_cast
    // used in the removal methods.
    return a != nullptr && typeid(*a) == typeid(ReservationAllocation)
               ? static_cast<ReservationAllocation *>(a)
               : nullptr;
}

// The explicit allocations of a reservation under change.
SimpleVector<ResourceAllocation *> g_change_resources(0, 5);

const char *const kChange = "static void Hard::change_reserved_machine_status(cmReservation*, int)";

// The window set for a scope and restored after it.
struct SavedWindow {
    explicit SavedWindow(int last)
        : first(virtual_spaces().rangeFirst), prev_last(virtual_spaces().rangeLast) {
        virtual_spaces().rangeFirst = 0;
        virtual_spaces().rangeLast = last;
    }
    ~SavedWindow() {
        virtual_spaces().rangeFirst = first;
        virtual_spaces().rangeLast = prev_last;
    }
    int first, prev_last;
};

// Reservation `id` lets go of m (caller holds m's lock). While a second
// reservation has taken m before the first released it, the first release
// of either only ends the hand-over: the other still holds m.
void release_machine(cmMachine *m, const string &id) {
    // Example: A holds m and B takes it, so reserved_by_id is B and reserved_before_id is A. If A
    // releases, B simply stays the holder; if B releases first, the id goes back to A. In both
    // cases reservation_use stays 1, because one reservation still has the machine.
    if (m->reservation_handover) {
        m->reservation_handover = false;
        if (m->reserved_by_id == id) m->reserved_by_id = m->reserved_before_id;
        m->reserved_before_id = "";
    } else if (m->reserved_by_id == id || m->reserved_by_id.length() == 0) {
        m->reserved_by_id = "";
        m->reservation_use.setReal(0);
    }
}

// Applies one take (status 1) or release (status 0) to a machine under its own lock, so that the
// use count, both ids and the hand-over flag change together.
void mark_machine(cmMachine *m, const string &id, int status) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", kChange, m->name().chars());
    CM_MACHINE_LOCK(m);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", kChange, m->name().chars());
    if (status == 0) {
        release_machine(m, id);
    } else if (m->reservation_use.getReal() >= 1 && m->reserved_by_id.length() > 0 &&
               m->reserved_by_id != id) {
        m->reservation_handover = true;
        m->reserved_before_id = m->reserved_by_id;
        m->reserved_by_id = id;
    } else {
        m->reserved_by_id = id;
        m->reservation_use.setReal(1);
    }
    CM_MACHINE_UNLOCK(m);
}

// Copies the reservation's machine list under its read lock and takes a reference on each machine,
// so that callers can lock machines one by one after the list lock is gone. The caller must give
// back each reference with rel_ref(kChange).
std::vector<cmMachine *> machines_of(cmReservation *r) {
    std::vector<cmMachine *> out;
    CV_READ_LOCK(r->machines.lock(), "resnodespath");
    BTreePath path(&r->machines.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        m->get_ref(kChange);
        out.push_back(m);
    }
    CV_UNLOCK(r->machines.lock(), "resnodespath");
    return out;
}

// The planned allocation of r's occurrence at r's own start off the
// timeline and deleted: the occurrence now holds its resources in the
// real amounts.
void drop_allocation_at_start(cmReservation *r);

}  // namespace

void Hard::change_reserved_machine_status(cmReservation *r, int status) {
    // A recurring reservation is refused unless the object is one of its occurrences, because it
    // is the occurrence that holds machines. Any status other than 0 or 1 is ignored as well.
    if (r == nullptr || (status != 0 && status != 1) || (r->_recurring && !r->_is_occurrence)) return;
    SavedWindow w(reservation_window_end(r->endTime()));
    CV_READ_LOCK(r->resv_lock, kChange);
    // The id is copied under the reservation's lock, so that no reservation lock is held while the
    // machine locks are taken below.
    const string id = r->id();
    CV_UNLOCK(r->resv_lock, kChange);
    for (cmMachine *m : machines_of(r)) {
        mark_machine(m, id, status);
        m->rel_ref(kChange);
    }
    // Done for both statuses. On a take, the planned allocation has to go once the real amounts
    // are in place, or the occurrence would count twice; when none is found at that start, nothing
    // happens.
    drop_allocation_at_start(r);
}

// Works in two stages: first the planned allocations leave the timeline, whatever the
// reservation's state, then the machines of the current occurrence are freed if that occurrence is
// among the cancelled ones and is running now.
void Hard::cancel_reservation(cmReservation *r) {
    if (r == nullptr) return;
    // Its planned occurrences leave the timeline (for a recurring r with
    // occurrences listed to go, only theirs).
    if (cm *p = cm::thecm)
        if (Hard *h = dynamic_cast<Hard *>(p->_scheduler))
            h->removeReservationAllocationfromResourcesAllocationList(r);
    cmReservation *h = r->currentOccurrence();
    if (h == nullptr) return;
    // An empty _history_pending means the whole reservation goes. Otherwise only the listed
    // occurrences are cancelled, and a current occurrence that is not listed keeps its machines.
    if (r->_recurring && !r->_is_occurrence && r->_history_pending.size() > 0) {
        bool listed = false;
        for (int i = 0; i < r->_history_pending.size(); ++i)
            listed = listed || r->_history_pending[i] == h->_occurrence_id;
        if (!listed) return;
    }
    const int64_t now = time(nullptr);
    // Machines are given back only between the start of setup, inclusive, and the end, exclusive.
    // With setup at 900 and end at 2000, a cancel at 900 frees them and one at 2000 does not.
    if (!(h->setupTime() <= now && now < h->endTime())) return;
    SavedWindow w(reservation_window_end(h->endTime()));
    dprintfx(D_RESERVATION,
             "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
             h->id().chars());
    for (cmMachine *m : machines_of(h)) {
        CM_MACHINE_LOCK(m);
        dprintfx(D_RESERVATION, "Hard::cancel_reservation: Change machine:%s status to free.\n",
                 m->name().chars());
        // Goes through the same rule as a normal release, so a machine already taken over by
        // another reservation stays with that one.
        release_machine(m, h->id());
        CM_MACHINE_UNLOCK(m);
        // The reference from machines_of is dropped only after the unlock, since the lock belongs
        // to the machine itself.
        m->rel_ref(kChange);
    }
}

// Tells whether the step may run as far as its reservation's end is concerned. A null step or one
// without a current reservation passes. The test applies only to a binding of 4, and the cluster
// keyword KW_RESERVATION_END_OVERRIDE switches it off; with no cluster configured the test stays
// on. A failure is also recorded as a scheduling reason.
bool Hard::stepWCLLessThanReservationDuration(cmStep *step, int mode) {
    (void)mode;
    cmReservation *r = step != nullptr ? step->getCurrentReservation() : nullptr;
    if (r == nullptr) return true;
    bool fits = true;
    const CvCluster *cl = CvConfigTree::cluster();
    const bool may_outlast = cl != nullptr && cl->get_bool(KW_RESERVATION_END_OVERRIDE);
    if (!may_outlast && step->_reservation_binding == 4 &&
        !step->willEndBy(static_cast<long>(r->endTime()))) {
        string reason("Step end time is beyond its reservation's end time.\n");
        dprintfx(D_RESERVATION, "RES: Step %s: %s", step->id().chars(), reason.chars());
        SchedulingReasons::addReason(reason);
        fits = false;
    }
    // Gives back the reference that came with getCurrentReservation. Both outcomes pass through
    // here, so an early return added above must release it too.
    r->rel_ref("cmStep::getCurrentReservation");
    return fits;
}

// ---- reservation occurrences on the timeline ----------------------------------

namespace {

const int kMostOccurrences = 1000;  // occurrences of one reservation put on the timeline at once

// Compares base ids rather than pointers, so different objects of one reservation, such as a
// recurring reservation and its occurrence, match. Null matches nothing, not even another null.
bool same_reservation(cmReservation *a, cmReservation *b) {
    return a != nullptr && b != nullptr && a->baseId() == b->baseId();
}

// The first reservation allocation of the negotiator's list that `match`
// accepts, only among those at position `space` when it is not -1 (read
// before the kind: most allocations sit elsewhere); null when none.
template <class Match>
ReservationAllocation *first_allocation(Match match, int space = -1) {
    cm *p = cm::thecm;
    if (p == nullptr) return nullptr;
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    for (int i = 0; i < list.size(); ++i) {
        // The null test is needed here because virtualSpace is read before as_reservation gets to
        // check the entry.
        if (space != -1 && (list[i] == nullptr || list[i]->virtualSpace != space)) continue;
        ReservationAllocation *a = as_reservation(list[i]);
        if (a != nullptr && match(a)) return a;
    }
    return nullptr;
}

// Finds the allocation of one occurrence. Base id and startTime together identify it, since the
// occurrences of a recurring reservation share the base id.
ReservationAllocation *allocation_at(cmReservation *r, long start) {
    ReservationAllocation *a = first_allocation([&](ReservationAllocation *x) {
        return x->startTime == start && same_reservation(x->reservation, r);
    });
    if (a != nullptr)
        dprintfx(D_RESERVATION, "%s: VS already in list, start time:%d, vs(%d), reservation id:%s.\n",
                 "reservation_in_resource_list", static_cast<int>(start), a->virtualSpace, r->id().chars());
    return a;
}

ReservationAllocation *allocation_at_space(int space) {
    return first_allocation([](ReservationAllocation *) { return true; }, space);
}

// The hooks the step and machine code ask through.
struct InstallHooks {
    InstallHooks() {
        // The constructor runs during static initialization through the install_hooks object
        // below. A hook that is already set is left alone.
        if (reservation_in_resource_list == nullptr) reservation_in_resource_list = allocation_at;
        if (reservation_allocation_at_space == nullptr) reservation_allocation_at_space = allocation_at_space;
    }
} install_hooks;

// A new allocation of r's occurrence at `start`, its machines those of
// the occurrence's own resources when it has them.
ReservationAllocation *new_allocation(cmReservation *r, int64_t start) {
    ReservationAllocation *a = new ReservationAllocation(r);
    a->startTime = static_cast<long>(start);
    const int k = r->setupIndex(start);
    // setupIndex picks the entry for this start in the per-occurrence machine lists. With no
    // entry, or a null one, the machines set up by the constructor from r stay.
    if (k >= 0 && static_cast<size_t>(k) < r->_setup_machines.size() && r->_setup_machines[k] != nullptr) {
        // The constructor's machines are swapped for the occurrence's own. Their references go
        // back before the list is cleared, because the pointers are lost afterwards.
        for (cmMachine *m : a->machine_list) m->rel_ref("ReservationAllocation");
        a->machine_list.clear();
        a->machines = Vector<string>(0, 5);
        const Vector<string> &names = *r->_setup_machines[k];
        for (int i = 0; i < names.size(); ++i) {
            cmMachine *m = cmMachine::find_machine(names[i], "ReservationAllocation");
            // A name that no longer matches a machine is skipped, so the allocation may end up
            // with fewer machines than were listed. machine_list and machines are filled together
            // and must stay in step.
            if (m == nullptr) continue;
            a->machine_list.push_back(m);
            a->machines.insert(m->name());
        }
    }
    return a;
}

// Saves the window and restores it at scope end without setting it, for callers of
// removeReservationAllocation, which sets the window itself and leaves it changed.
struct SavedRange {
    SavedRange() : first(virtual_spaces().rangeFirst), last(virtual_spaces().rangeLast) {}
    ~SavedRange() {
        virtual_spaces().rangeFirst = first;
        virtual_spaces().rangeLast = last;
    }
    int first, last;
};

void drop_allocation_at_start(cmReservation *r) {
    cm *p = cm::thecm;
    Hard *hard = p != nullptr ? dynamic_cast<Hard *>(p->_scheduler) : nullptr;
    if (hard == nullptr) return;
    const long start = static_cast<long>(r->_start_time);
    ReservationAllocation *a = first_allocation([&](ReservationAllocation *x) {
        return x->startTime == start && same_reservation(x->reservation, r);
    });
    if (a == nullptr) return;
    SavedRange saved;
    // Removal only unlinks the allocation from the list, the timeline and the cluster
    // availability; it does not free it, so the delete must follow.
    hard->removeReservationAllocation(a);
    delete a;
}

}  // namespace

// Puts each allocation of the list on the timeline: finds or adds a virtual space at its start,
// takes its amounts out of the virtual resources, then enters it in the negotiator's list and the
// cluster availability. With fake set, a start before the first space is moved up to that space's
// time; for example 900 becomes 1000 when space 0 is at 1000. Without fake the start is used as it
// is.
void Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation *> &list, bool fake) {
    static const char *const fn =
        "void Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>&, bool)";
    cm *p = cm::thecm;
    // Occurrences taking their resources at one time share one virtual
    // space: a second space at the same time would hold the same amounts
    // less the second occurrence, which the window of any step that meets
    // that time takes in anyway. By time, an allocation at that time (its
    // space follows the spaces added after it).
    std::map<long, ReservationAllocation *> at_time;
    if (p != nullptr) {
        SimpleVector<ResourceAllocation *> &held = p->_resource_allocations;
        for (int i = 0; i < held.size(); ++i) {
            ReservationAllocation *x = as_reservation(held[i]);
            // Position 0 is left out, as it also serves for allocations without a space of their
            // own. The upper bound keeps timeOf from being asked about an index outside the table.
            if (x != nullptr && x->virtualSpace > 0 && x->virtualSpace < virtual_spaces().spaceCount)
                at_time.emplace(virtual_spaces().timeOf(x->virtualSpace), x);
        }
    }
    for (int i = 0; i < list.size(); ++i) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(list[i]);
        if (a == nullptr)
            cvexcept("No ReservationAllocation in res_alloc_list[%d]., file %s, line %d\n", i, "Hard",
                     __LINE__);
        const long v0 = virtual_spaces().timeOf(0);
        long t = a->getStartTime();
        if (fake && t < v0) {
            dprintfx(D_RESERVATION,
                     "%s: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, insert start "
                     "time:%d, "
                     "reservation id:%s\n",
                     fn, virtual_spaces().spaceCount, static_cast<int>(t), static_cast<int>(v0),
                     a->reservation_id.chars());
            t = v0;
        } else {
            dprintfx(D_RESERVATION, "%s: Add new VirtualSpace vs(%d) start time:%d, reservation id:%s\n", fn,
                     virtual_spaces().spaceCount, static_cast<int>(t), a->reservation_id.chars());
        }
        auto shared = at_time.find(t);
        int space;
        // The map holds allocations, not indexes, since an index can shift as spaces are added.
        // The time is checked again so that the space is shared only if it still begins at t.
        if (shared != at_time.end() && virtual_spaces().timeOf(shared->second->virtualSpace) == t) {
            space = shared->second->virtualSpace;
        } else {
            space = addVirtualSpace(t);
            if (space > 0) at_time[t] = a;
        }
        // A negative result from addVirtualSpace is stored as 0, so virtualSpace is a usable index
        // from here on.
        a->virtualSpace = space < 0 ? 0 : space;
        dprintfx(D_RESERVATION, "%s: Add new VS vs(%d) for reservation %s start time:%d\n", fn,
                 a->virtualSpace, a->reservation_id.chars(), static_cast<int>(t));
        ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace();
        ResourceUpdatingContainer *c = a->createResourceUpdatingContainer();
        c->decreaseVirtualResources();
        if (p != nullptr) p->_resource_allocations.insert(a);
        // The container passes to the cluster availability when there is one; otherwise it has
        // done its work with the decrease and is deleted here.
        if (cas != nullptr)
            cas->addResourceContainer(c);
        else
            delete c;
    }
}

// Undoes addReservationVirtualSpace for one allocation: gives the amounts back over its window,
// unlinks it from the list and the cluster availability, and drops its space if nobody needs it.
// The allocation stays alive and belongs to the caller. The window is left changed on return.
void Hard::removeReservationAllocation(ResourceAllocation *ra) {
    if (ra == nullptr) return;
    ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(ra);
    if (a == nullptr)
        cvexcept("No ReservationAllocation in resource_alloc., file %s, line %d\n", "Hard", __LINE__);
    VirtualSpaceTable &vs = virtual_spaces();
    vs.rangeFirst = a->virtualSpace;
    vs.rangeLast = reservation_window_end(a->expectedEndTime());
    // An allocation may end no later than its own space begins. With spaces at 100, 200 and 300,
    // one at space 2 ending at 300 gets a last index of 1, which is raised to 2 so that the window
    // covers at least its own space.
    if (vs.rangeLast < vs.rangeFirst) vs.rangeLast = vs.rangeFirst;
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
    if (cm *p = cm::thecm) {
        SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == a) {
                list.remove(i);
                break;
            }
        if (p->_cluster_avail != nullptr) {
            const int at = p->_cluster_avail->findCMReservationContainer(a);
            if (at >= 0) {
                p->_cluster_avail->removeResourceContainer(at);
                dprintfx(D_RESERVATION, "BF PR: %s (s) removed from CAS\n", a->reservation_id.chars());
            } else {
                dprintfx(D_ALWAYS, "ERROR: removeReservationAllocation() did not find %s in CAS.\n",
                         a->reservation_id.chars());
            }
        }
    }
    // A space another occurrence shares stays.
    bool shared = false;
    if (cm *p = cm::thecm)
        for (int i = 0; i < p->_resource_allocations.size() && !shared; ++i)
            shared = p->_resource_allocations[i] != nullptr &&
                     p->_resource_allocations[i]->virtualSpace == a->virtualSpace;
    if (a->virtualSpace > 0 && !shared && isEmptyVirtualSpace(a->virtualSpace))
        removeVirtualSpace(a->virtualSpace);
}

void Hard::removeReservationAllocationfromResourcesAllocationList(cmReservation *r) {
    cm *p = cm::thecm;
    if (p == nullptr || r == nullptr) return;
    SavedRange saved;
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    // Walks from the end because removeReservationAllocation takes entries out of this same list;
    // entries below i keep their positions.
    for (int i = list.size() - 1; i >= 0; --i) {
        if (i >= list.size()) continue;
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(list[i]);
        if (a == nullptr || !same_reservation(a->reservation, r)) continue;
        if (r->_recurring && r->_history_pending.size() > 0) {
            // The pending list holds occurrence numbers while an allocation knows only its start
            // time, so the schedule translates one into the other.
            const int index = r->_schedule.indexAtTime(a->startTime);
            bool listed = false;
            for (int k = 0; k < r->_history_pending.size(); ++k)
                listed = listed || r->_history_pending[k] == index;
            if (!listed) continue;
        }
        removeReservationAllocation(a);
        dprintfx(D_RESERVATION,
                 "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource list.\n",
                 r->id().chars());
        delete a;
    }
}

// Takes a reservation off the timeline so that it can be changed. An occurrence of -1 means all of
// it; otherwise that occurrence and the later ones go. The allocations are handed over in removed,
// not deleted. If the reservation already holds machines, its real amounts are given back too and
// holder returns it with a reference the caller must release; otherwise holder is null.
void Hard::removeReservationVirtualSpace(cmReservation *r, int occurrence,
                                         SimpleVector<ResourceAllocation *> &removed,
                                         cmReservation *&holder) {
    holder = nullptr;
    cm *p = cm::thecm;
    if (r == nullptr || p == nullptr) return;
    SavedRange saved;
    int64_t cut = 0;
    cmReservation *current = r->_current_occurrence;
    if (r->_recurring && occurrence != -1) {
        // The current occurrence supplies its own start time; others are looked up in the
        // schedule. With starts at 100, 200 and 300 and occurrence 1, cut is 200, so the
        // allocations at 200 and 300 go and the one at 100 stays. A time of -1 means there is no
        // such occurrence, and nothing is removed.
        cut = current != nullptr && current->_occurrence_id == occurrence
                  ? current->_start_time
                  : r->_schedule.timeAtIndex(occurrence);
        if (cut == -1) return;
    }
    cmReservation *real = nullptr;
    if (!r->_recurring) {
        // Only SETUP and ACTIVE hold real amounts. For a recurring reservation the current
        // occurrence counts only if it is at or after the requested one.
        if (r->_state == Reservation::SETUP || r->_state == Reservation::ACTIVE) real = r;
    } else if (current != nullptr && (occurrence == -1 || occurrence <= current->_occurrence_id) &&
               (current->_state == Reservation::SETUP || current->_state == Reservation::ACTIVE)) {
        real = current;
    }
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    for (int i = list.size() - 1; i >= 0; --i) {
        if (i >= list.size()) continue;
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(list[i]);
        if (a == nullptr || !same_reservation(a->reservation, r) || a->startTime < cut) continue;
        removeReservationAllocation(a);
        removed.insert(a);
    }
    if (real != nullptr) {
        virtual_spaces().rangeLast = reservation_window_end(real->endTime());
        PreemptResourcesTracker::increaseRealResourcesWithLockingBy(real);
        if (p->_cluster_avail != nullptr) {
            const int at = p->_cluster_avail->findCMReservationContainer(real);
            if (at >= 0) {
                p->_cluster_avail->removeResourceContainer(at);
                dprintfx(D_RESERVATION, "BF PR: %s (s) removed from CAS.\n", real->id().chars());
            } else {
                dprintfx(D_ALWAYS, "ERROR: removeReservationVirtualSpace() did not find %s in CAS.\n",
                         real->id().chars());
            }
        }
        cmReservation::setIncludeFirstOccurrence(r->baseId(), false);
        real->get_ref("Hard::removeReservationVirtualSpace");
        holder = real;
    }
}

// Clears the planned allocations before the timeline is built again. Explicit ones stay in the
// list, and recover_alt_resource_reservation_occurrence puts them back on the timeline.
void Hard::clearReservationVirtualSpace() {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    for (int i = list.size() - 1; i >= 0; --i) {
        if (i >= list.size()) continue;
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(list[i]);
        if (a == nullptr || a->explicit_alloc) continue;
        removeReservationAllocation(a);
        delete a;
    }
    // Must come after the loop, because removeReservationAllocation looks up each allocation's
    // container in this object.
    delete p->_cluster_avail;
    p->_cluster_avail = nullptr;
}

// Plans the occurrences that touch the span from..to and are not on the timeline yet, leaving out
// the reservation whose base id is given. Returns the number of allocations added, so a second
// call over the same span adds none for those still planned.
int Hard::insert_reservation_virtual_space(long from, long to, const string &reservation, int occurrence,
                                           int flag) {
    static const char *const fn = "int Hard::insert_reservation_virtual_space(long, long, string, int, int)";
    (void)occurrence;
    cm *p = cm::thecm;
    if (p == nullptr) return 0;
    if (to < from) to = from;
    SimpleVector<ResourceAllocation *> collected(0, 5);
    bool fake = false;
    // The occurrences already on the timeline, by base id and start.
    // (Allocations are made for the reservations of the tree themselves.)
    std::set<std::pair<const cmReservation *, long>> there;
    for (int i = 0; i < p->_resource_allocations.size(); ++i)
        if (ReservationAllocation *a = as_reservation(p->_resource_allocations[i]))
            if (a->reservation != nullptr) there.insert(std::make_pair(a->reservation, a->startTime));
    auto planned = [&](cmReservation *r, int64_t start) {
        return there.count(std::make_pair(static_cast<const cmReservation *>(r), static_cast<long>(start))) >
               0;
    };
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    BTreePath path(&p->global_reservation_path.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmReservation *r = static_cast<cmReservation *>(e);
        if (reservation.length() > 0 && r->baseId() == reservation) continue;
        if (!r->_recurring) {
            // A one-time reservation past WAITING is not planned again; in SETUP or ACTIVE its
            // resources are already counted in the real amounts.
            if (r->_state != Reservation::WAITING) continue;
            if (!(r->setupTime() <= to && r->endTime() > from)) continue;
            if (r->setupTime() < from) {
                dprintfx(D_RESERVATION,
                         "%s: reservation:%s setp up delay start time:%d, current dispatching time:%d\n", fn,
                         r->id().chars(), static_cast<int>(r->setupTime()), static_cast<int>(from));
                // Setup should have begun before from. One such reservation sets fake for the
                // whole batch, which only affects allocations starting before the first space.
                fake = true;
            }
            if (!planned(r, r->_start_time)) collected.insert(new_allocation(r, r->_start_time));
            continue;
        }
        if (r->isFinal()) continue;
        int first = r->_schedule.getFirstIncludeInterruptID(from, r->_expiration, r->_duration);
        const int last = r->_schedule.getLastInterruptID(to, r->_expiration, r->_setup_time);
        cmReservation *c = r->_current_occurrence;
        const int ci = c != nullptr ? c->_occurrence_id : -1;
        if (first != -1 && c != nullptr) {
            // Adjusts the first occurrence to the state of the current one. If that is the first
            // but no longer WAITING, planning begins one later: current 3 and ACTIVE gives 4. With
            // a nonzero flag, a current occurrence just before first that still waits and has not
            // ended is taken in as well, so first 4 becomes 3.
            if (flag == 0) {
                if (ci == first && c->_state == Reservation::WAITING && c->setupTime() <= from &&
                    from < c->endTime())
                    fake = true;
                else if (ci == first && c->_state != Reservation::WAITING)
                    ++first;
            } else {
                if (ci == first && c->_state != Reservation::WAITING)
                    ++first;
                else if (ci == first - 1 && c->_state == Reservation::WAITING && from < c->endTime())
                    --first;
            }
        }
        if (first == -1 || last == -1) continue;
        // The limit counts positions, cancelled or already planned ones included: from first = 5
        // the last one looked at is 1004.
        for (int i = first; i <= last && i - first < kMostOccurrences; ++i) {
            if (r->isCancelledOccurrence(i)) continue;
            const int64_t start = r->_schedule.timeAtIndex(i);
            if (start < 0 || planned(r, start)) continue;
            dprintfx(D_RESERVATION,
                     "%s: insert new ReservationAllocation for recurring reservation:%s.%d, start time:%d\n",
                     fn, r->id().chars(), i, static_cast<int>(start));
            collected.insert(new_allocation(r, start));
        }
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    // Called after the tree's lock is released; the allocations were gathered in collected so that
    // the timeline changes happen outside it.
    addReservationVirtualSpace(collected, fake);
    return collected.size();
}

SimpleVector<ResourceAllocation *> &change_resource_list() { return g_change_resources; }

// Sorts the negotiator's list for a new timeline. Other kinds of allocation stay, planned or
// finished reservation allocations are deleted, and explicit ones still to come are placed again.
// Those of the reservation named by reservationId are set aside in the change list instead, and so
// stay off the timeline.
void Hard::recover_alt_resource_reservation_occurrence(string *reservationId) {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    const int64_t now = time(nullptr);
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    SimpleVector<ResourceAllocation *> collected(0, 5);
    SimpleVector<ResourceAllocation *> kept(0, 5);
    for (int i = 0; i < list.size(); ++i) {
        ReservationAllocation *a = as_reservation(list[i]);
        if (a == nullptr) {
            kept.insert(list[i]);
            continue;
        }
        const bool over =
            a->reservation == nullptr || a->reservation->isFinal() || a->expectedEndTime() <= now;
        if (!a->explicit_alloc || over) {
            // Planned for the old timeline: made again by this pass.
            delete a;
            continue;
        }
        if (reservationId != nullptr && reservationId->length() > 0 &&
            a->reservation->baseId() == *reservationId)
            g_change_resources.insert(a);
        else
            collected.insert(a);
    }
    // Must come before the add, which inserts each collected allocation into this list itself;
    // otherwise they would appear twice, next to pointers already deleted above.
    list = kept;
    addReservationVirtualSpace(collected, false);
}

// Enters an explicit allocation for each listed setup start still ahead and returns how many were
// added. They go only into the negotiator's list here; no virtual space is made and no amounts are
// taken.
int add_explicit_allocations(cmReservation *r, int64_t now) {
    cm *p = cm::thecm;
    if (p == nullptr || r == nullptr) return 0;
    int added = 0;
    for (size_t k = 0; k < r->_setup_starts.size(); ++k) {
        const int64_t start = r->_setup_starts[k];
        // Skips an occurrence whose setup is due or past. With now = 1000 and a setup time of 60,
        // a start of 1060 is skipped and 1061 is added.
        if (start - r->_setup_time <= now) continue;
        ReservationAllocation *a = new_allocation(r, start);
        a->explicit_alloc = true;
        // The partition list may be shorter than the list of starts, so a missing entry counts as
        // none.
        cmVqPartition *part = k < r->_setup_partitions.size() ? r->_setup_partitions[k] : nullptr;
        if (r->_vq_partition != nullptr && part != nullptr) {
            // An occurrence with its own partition is described by that partition and not by
            // machines, so the machines from new_allocation are dropped along with their
            // references.
            for (cmMachine *m : a->machine_list) m->rel_ref("ReservationAllocation");
            a->machine_list.clear();
            a->machines = Vector<string>(0, 5);
            a->partition = part;
        }
        p->_resource_allocations.insert(a);
        ++added;
    }
    return added;
}
