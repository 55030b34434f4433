// Machines and reservations: whether and for whom a machine can be
// reserved for a period, the latest end of its running steps, whether a
// reservation's bound steps run on it, whether its execution daemon can
// serve a reservation that starts now, its reservation path, and the
// reservation that occupies it at a time slot of the availability model;
// the choice of machines for a reservation request (by count, by host list,
// by a job step's placement) over the candidate tree.
//
// Locks: availableForReservation, runningBoundSteps, addReservation and
// removeReservation hold machine_lock exclusively for their whole run;
// runningStepsEndtime relies on its caller holding it. reservation_path has
// its own lock, taken by its operations.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/VirtualSpaces.h"

// Overrides the configuration for all machines: -1 leaves the decision to each machine's stanza, 0
// forbids reservations and a positive value permits them.
int cmMachine::ForceReservationPermitted = -1;

namespace {
string base_of(const string &id) {
    // The occurrence number is required by the call and then dropped. Comparing the shortened ids
    // makes the occurrences of one reservation count as the same reservation.
    int occ = -1;
    return cut_occurrence_id(id, occ);
}
}  // namespace

bool cmMachine::reservationPermitted() {
    if (ForceReservationPermitted >= 0) return ForceReservationPermitted != 0;
    CvStanza *stanza = CvConfigTree::get_stanza(name().chars(), CV_MACHINE);
    if (stanza == nullptr) return true;  // the keyword's default
    const bool permitted = stanza->reservation_permitted();
    // The stanza comes with a reference, so the value is read first and the reference released
    // after it. The branch without a stanza has nothing to release.
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return permitted;
}

// Grades the machine; a higher level means fewer obstacles. 0: reservations not permitted. 1:
// another reservation is in the way. 2: running steps overlap. 3: only preemptable steps overlap,
// for a caller asking with 3 under high reservation priority. 4: free. Callers accept a machine
// when the level is at least their `who_can_reserve`, so asking with 3 accepts levels 3 and 4.
int cmMachine::availableForReservation(int begin_time, int end_time, cmReservation *res,
                                       int who_can_reserve) {
    if (res != nullptr)
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 res->id().chars());
    CM_MACHINE_LOCK(this);
    // These fields describe the latest request alone, and the candidate order reads the marks left
    // here. They are reset under the lock so that a machine refused early does not keep the values
    // of an earlier request.
    RESprio = 0;
    latest_end_time = 0;
    // Whether `res` holds the machine is recorded afresh for each request.
    already_reserved = 0;
    already_reserved_by = "";
    int result = 0;
    if (!reservationPermitted()) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name().chars());
    } else {
        // Being held by the same reservation is recorded as a mark and does not decide the level;
        // the tests below still run.
        if (res != nullptr && res->_machine_bits.test(machine_index)) {
            dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n",
                     __PRETTY_FUNCTION__, name().chars(), res->id().chars());
            already_reserved = 1;
            already_reserved_by = res->id();
        }
        // Asks the virtual amounts whether one more reservation fits. begin_time and end_time are
        // not passed to this test; begin_time is compared with the running steps below and
        // end_time goes to the log.
        if (!reservation_use.testVirtual(1, 1)) {
            const string occupancy = static_cast<string>(reservation_use);
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                     name().chars(), occupancy.chars());
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s has overlap reservation in "
                     "begin_time=%d "
                     "end_time=%d\n",
                     name().chars(), begin_time, end_time);
            // A step that ends exactly at begin_time does not overlap: with a latest end of 1000
            // and a begin of 1000 the level is 4.
            result = 1;
        } else if (runningStepsEndtime(0, res) <= begin_time) {
            // Tried only after the full check has failed. This second call overwrites
            // latest_end_time, so at level 3 the field holds the latest end among the steps that
            // cannot be preempted.
            result = 4;
        } else if (who_can_reserve == 3 && CvConfigTree::param_has_value_ic("RESERVATION_PRIORITY", "high") &&
                   runningStepsEndtime(1, res) <= begin_time) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by CV "
                     "admin only.\n",
                     name().chars());
            result = 3;
        } else {
            dprintfx(
                D_RESERVATION,
                "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running "
                "steps.\n",
                name().chars());
            result = 2;
        }
    }
    // The level is kept on the machine as well as returned, so that it can be read from the
    // candidate tree later. Every branch above reaches the unlock that follows.
    RESprio = result;
    CM_MACHINE_UNLOCK(this);
    return result;
}

int64_t cmMachine::runningStepsEndtime(int subset, cmReservation *res) {
    // The result is built up in the member itself, which is why the caller must hold machine_lock.
    // With no step counted it stays 0, and 0 reads as free from the beginning of time in
    // availableForReservation.
    latest_end_time = 0;
    if (machine_steps.count() == 0) {
        dprintfx(
            D_RESERVATION,
            "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
            name().chars());
        return 0;
    }
    string res_base;
    if (res != nullptr) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 res->id().chars());
        // Shortened once, ahead of the loop. If `res` is null the name stays empty and no step is
        // skipped for being bound.
        res_base = base_of(res->id());
    }
    for (void *e = machine_steps.first(); e != nullptr; e = machine_steps.next()) {
        cmStep *step = static_cast<cmStep *>(e);
        // Steps bound to the reservation being checked, in whichever occurrence, do not stand in
        // its own way.
        if (res != nullptr && base_of(step->_reservation_id) == res_base) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this "
                     "reservation %s.\n",
                     step->id().chars(), res->id().chars());
            continue;
        }
        // Subset 1 leaves out steps that could be preempted. With a preemptable step ending at 900
        // and another ending at 500, subset 0 gives 900 and subset 1 gives 500.
        if (subset == 1 && step->isPreemptable()) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     step->id().chars());
            continue;
        }
        if (step->_expected_end_time > latest_end_time) latest_end_time = step->_expected_end_time;
    }
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().chars(), subset, static_cast<int>(latest_end_time));
    return latest_end_time;
}

bool cmMachine::runningBoundSteps(string reservation_id) {
    // Three ways lead out of this method, and each of them unlocks before it returns. A new return
    // has to do the same.
    CM_MACHINE_LOCK(this);
    if (machine_steps.count() == 0) {
        dprintfx(
            D_RESERVATION,
            "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
            name().chars());
        CM_MACHINE_UNLOCK(this);
        return false;
    }
    // Both sides are compared without their occurrence, so a step bound to one occurrence also
    // counts for a request that names another.
    const string wanted = base_of(reservation_id);
    for (void *e = machine_steps.first(); e != nullptr; e = machine_steps.next()) {
        cmStep *step = static_cast<cmStep *>(e);
        // The first bound step settles the answer; the rest of the list is not read.
        if (base_of(step->_reservation_id) == wanted) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                     step->id().chars(), reservation_id.chars(), name().chars());
            CM_MACHINE_UNLOCK(this);
            return true;
        }
    }
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
             reservation_id.chars(), name().chars());
    CM_MACHINE_UNLOCK(this);
    return false;
}

// Returns 0 when the machine can serve a reservation now, otherwise the obstacle: 2 when the
// execution daemon is not configured or down, 6 suspended, 4 flushed, 5 draining or drained, 3 a
// running step that is neither bound to a reservation nor preemptable. The daemon's state is
// judged first, so its code wins over that of a step.
int cmMachine::prepareForReservationUse() {
    static const char *fn = "RESAvailability cmMachine::prepareForReservationUse()";
    if (!startd_running()) {
        dprintfx(D_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", fn,
                 name().chars());
        return 2;
    }
    // States other than the four named below count as able to serve, and the running steps then
    // decide.
    const string &st = startd_state();
    if (st == "Down") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is down on machine %s.\n", fn, name().chars());
        return 2;
    }
    if (st == "Suspend") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", fn, name().chars());
        return 6;
    }
    if (st == "Flush") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", fn, name().chars());
        return 4;
    }
    if (st == "Drain") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", fn,
                 name().chars());
        return 5;
    }
    int result = 0;
    for (void *e = machine_steps.first(); e != nullptr; e = machine_steps.next()) {
        cmStep *step = static_cast<cmStep *>(e);
        // getReservation hands out a reference, which is released at once because only the
        // existence of the reservation matters. A step that runs under a reservation does not
        // block the machine.
        cmReservation *r = step->getReservation();
        if (r != nullptr) {
            r->rel_ref(fn);
            continue;
        }
        if (!step->isPreemptable()) {
            dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn,
                     name().chars(), step->id().chars());
            // No break here: the loop goes on so that each blocking step appears in the log.
            result = 3;
        }
    }
    if (result == 0)
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", fn,
                 name().chars());
    return result;
}

namespace {

// The lookup in effect for this thread, or null. Being thread-local it needs no lock, and one
// thread's lookup does not serve another.
thread_local cmMachine::OverlapLookup *t_overlap_lookup = nullptr;

// Walks the active reservations in their order under the path's lock;
// `visit` answers true to stop.
template <class Visit>
void walk_active_reservations(cm *p, Visit visit) {
    // `visit` runs with the read lock held, so it should be short and should not lock this path
    // itself. The visitors in this file copy the ids out and keep no reservation pointer past the
    // unlock.
    CV_READ_LOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
    BTreePath path(&p->active_reservation_path.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next())
        if (visit(static_cast<cmReservation *>(e))) break;
    CV_UNLOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
}

}  // namespace

// Answers collected during the lifetime of one lookup. It is created on first use, so a lookup
// that is not asked costs nothing.
struct cmMachine::OverlapLookup::Index {
    // Kept apart from the map's content: a walk that found no reservations is still a finished
    // walk and must not be repeated for each machine.
    bool walked = false;
    std::unordered_map<std::string, string> first;  // machine name -> reservation id
    std::unordered_map<int, string> at_space;       // later space -> reservation id
};

// Lookups may be nested. The outermost one registers itself for the thread; an inner one finds it
// registered and leaves it in charge, so the answers gathered so far stay in use. While it is
// registered, changes to reservations after the first walk are not seen.
cmMachine::OverlapLookup::OverlapLookup() : _index(nullptr), _outer(t_overlap_lookup) {
    if (_outer == nullptr) t_overlap_lookup = this;
}

cmMachine::OverlapLookup::~OverlapLookup() {
    // Only the outermost lookup clears the registration. If an inner one did so, the rest of the
    // outer scope would go back to a walk per machine.
    if (_outer == nullptr) t_overlap_lookup = nullptr;
    delete _index;
}

// Relies on getOverlapReservationID having checked the range of `space` and that the model's
// function is set, since it is called here without a test.
string cmMachine::OverlapLookup::atSpace(int space) {
    if (_index == nullptr) _index = new Index;
    auto at = _index->at_space.find(space);
    if (at != _index->at_space.end()) return at->second;
    ReservationAllocation *a = reservation_allocation_at_space(space);
    const string id = a != nullptr ? a->reservation_id : string();
    // An empty id is stored as well, so a space without a reservation is not looked up a second
    // time.
    _index->at_space.emplace(space, id);
    return id;
}

string cmMachine::OverlapLookup::find(const string &machine) {
    cm *p = cm::thecm;
    if (p == nullptr) return string();
    if (_index == nullptr) _index = new Index;
    if (!_index->walked) {
        // One walk serves all machines. Asking for 500 machines then costs one pass over the
        // active reservations and 500 map lookups, instead of up to 500 passes.
        _index->walked = true;
        // The first reservation naming a machine is the one kept for it.
        walk_active_reservations(p, [this](cmReservation *r) {
            for (int i = 0; i < r->_machine_names.size(); ++i)
                _index->first.emplace(r->_machine_names[i].chars(), r->id());
            // False keeps the walk going: the index needs all reservations, whereas the search for
            // a single machine stops at its first match.
            return false;
        });
    }
    auto at = _index->first.find(machine.chars());
    return at == _index->first.end() ? string() : at->second;
}

// Space 0 is answered from the active reservations, later spaces from the availability model. An
// empty string means that no reservation was found; this includes a negative space and one past
// the last.
string cmMachine::getOverlapReservationID(int space) {
    if (space == 0) {
        cm *p = cm::thecm;
        string found;
        if (p == nullptr) return found;
        // The index keeps the first reservation that names a machine, and the walk below stops at
        // the first one, so both ways give the same answer for the same reservations.
        if (t_overlap_lookup != nullptr) return t_overlap_lookup->find(name());
        walk_active_reservations(p, [&](cmReservation *r) {
            for (int i = 0; i < r->_machine_names.size(); ++i) {
                if (r->_machine_names[i] == name()) {
                    found = r->id();
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The model's function may be unset, in which case later spaces have no answer. This test also
    // protects atSpace, which makes none of its own.
    if (space >= 1 && space < virtual_spaces().spaceCount && reservation_allocation_at_space != nullptr) {
        if (t_overlap_lookup != nullptr) return t_overlap_lookup->atSpace(space);
        ReservationAllocation *a = reservation_allocation_at_space(space);
        if (a != nullptr) return a->reservation_id;
    }
    return string();
}

Vector<string> *cmMachine::build_reservation_list() {
    // Taken before the lock and used just for constructing the list; the entries come from the
    // walk under the lock. The list belongs to the caller, and since it holds ids rather than
    // reservations, no references go with it.
    const int n = reservation_path.count();
    Vector<string> *list = new Vector<string>(n, 5);
    CV_READ_LOCK(reservation_path.lock(), "reservation_path");
    BTreePath path(&reservation_path.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next())
        list->insert(static_cast<cmReservation *>(e)->id());
    CV_UNLOCK(reservation_path.lock(), "reservation_path");
    return list;
}

void cmMachine::addReservation(cmReservation *res) {
    if (res == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().chars());
        return;
    }
    // Held across the search and the enqueue, so that two callers cannot both find the reservation
    // absent and add it twice.
    CM_MACHINE_LOCK(this);
    cmReservation *found = reservation_path.find(res);
    if (found != nullptr) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to "
                 "reservation_path "
                 "of machine %s(%s).\n",
                 res->id().chars(), name().chars(), "OK");
        // find() returned a reference, which has to be given back although the reservation is
        // already queued. In the other branch nothing was found, so there is nothing to release.
        found->rel_ref("void cmMachine::addReservation(cmReservation*)");
    } else {
        // A failed enqueue shows in the log and nowhere else, since the method returns nothing.
        const int rc = reservation_path.enqueue(res);
        dprintfx(
            D_RESERVATION | D_QUEUE,
            "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
            "%s(%s).\n",
            res->id().chars(), name().chars(), rc ? "OK" : "FAILED");
    }
    CM_MACHINE_UNLOCK(this);
}

void cmMachine::removeReservation(cmReservation *res) {
    if (res == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n",
                 name().chars());
        return;
    }
    CM_MACHINE_LOCK(this);
    // The search is made before the mark is examined, but its result does not matter for the mark:
    // it is cleared even if the reservation turns out not to be queued here.
    cmReservation *found = reservation_path.find(res);
    // The reservation that marked the machine as already held lets go of
    // it: the mark goes with it, so that the reservation machine order does
    // not keep ranking the machine first for later reservations.
    if (already_reserved != 0 && strcmpx(already_reserved_by, res->id()) == 0) {
        already_reserved = 0;
        already_reserved_by = "";
    }
    if (found != nullptr) {
        const int rc = reservation_path.dequeue(res);
        // Released after the dequeue, so that the reference from find() covers the reservation
        // while it is taken off the path.
        found->rel_ref("void cmMachine::removeReservation(cmReservation*)");
        dprintfx(
            D_RESERVATION | D_QUEUE,
            "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of "
            "machine %s(%s).\n",
            res->id().chars(), name().chars(), rc ? "OK" : "FAILED");
    } else {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to "
                 "reservation_path of "
                 "machine %s.\n",
                 res->id().chars(), name().chars());
    }
    CM_MACHINE_UNLOCK(this);
}

// ---- choosing machines for a reservation ----------------------------------------

namespace {

const char *const kCandidates = "RESserverpath";

// Every machine of the negotiator's machine table, with a reference each.
std::vector<cmMachine *> all_machines(const char *label) {
    // The references are what allow the result to be used after the table's lock is gone. The
    // caller must release each one with the same label, as gatherMachinesAvailableForReservation
    // does at its end.
    std::vector<cmMachine *> out;
    cm *p = cm::thecm;
    if (p == nullptr) return out;
    CV_READ_LOCK(p->update_machine_number_lock, "Update MachineNumber lock");
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        // The table is indexed by machine number and can have gaps.
        if (m == nullptr) continue;
        m->get_ref(label);
        out.push_back(m);
    }
    CV_UNLOCK(p->update_machine_number_lock, "Update MachineNumber lock");
    return out;
}

// The candidates in tree order; the caller holds the tree's lock.
std::vector<cmMachine *> candidates(cm *p) {
    // Takes no references: the pointers rest on those that go with the tree entries and are given
    // up in empty_candidates.
    std::vector<cmMachine *> out;
    out.reserve(static_cast<size_t>(p->reservation_machines.count()));
    BTreePath walk(&p->reservation_machines.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next())
        out.push_back(static_cast<cmMachine *>(e));
    return out;
}

// The candidates in tree order, the tree's lock taken for the walk.
std::vector<cmMachine *> locked_candidates(cm *p) {
    CV_READ_LOCK(p->reservation_machines.lock(), kCandidates);
    // The result is a snapshot. A later gather may empty or reorder the tree without the vector
    // noticing.
    std::vector<cmMachine *> out = candidates(p);
    CV_UNLOCK(p->reservation_machines.lock(), kCandidates);
    return out;
}

SimpleVector<cmMachine *> *as_selection(const std::vector<cmMachine *> &machines) {
    // The vector is allocated for the caller. It holds plain pointers, and no machine references
    // are taken for it.
    SimpleVector<cmMachine *> *out = new SimpleVector<cmMachine *>(0, 5);
    for (cmMachine *m : machines) out->insert(m);
    return out;
}

// Empties the candidate tree; the caller holds its lock. The machines'
// ranks may have changed since they went in, so the tree is cleared whole
// rather than searched for each.
void empty_candidates(cm *p) {
    // The machines are read into a separate vector first, their references are released, and the
    // tree is cleared last. This avoids changing the tree while it is being walked.
    for (cmMachine *m : candidates(p)) m->rel_ref(nullptr);
    p->reservation_machines.tree().clear();
}

bool named(const SimpleVector<string> &names, const string &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}

void log_selected(cmMachine *m, int n) {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to "
             "reserve.\n",
             m->name().chars(), n);
}

bool too_few(int have, int n) {
    // Zero or a negative number is met by whatever there is. With 3 candidates and 5 requested the
    // answer is true and the shortage is logged.
    if (have >= n) return false;
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
             "requested.\n",
             have, n);
    return true;
}

}  // namespace

// Fills the candidate tree for one request and returns its size. The selection by count reads this
// tree, so it depends on this function having run before with the same period and caller level.
int gatherMachinesAvailableForReservation(int begin, int end, cmReservation *existing, int who_can_reserve) {
    static const char *const fn = "gatherMachinesAvailableForReservation";
    cm *p = cm::thecm;
    dprintfx(D_RESERVATION,
             "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, "
             "end_time = %d\n",
             who_can_reserve, begin, end);
    if (p == nullptr) return 0;
    // Collected before the tree's lock is taken, so the lock of the machine table and that of the
    // tree are not held together.
    std::vector<cmMachine *> machines = all_machines(fn);
    CV_WRITE_LOCK(p->reservation_machines.lock(), kCandidates);
    // What an earlier request left behind goes first; its levels were computed for another period.
    empty_candidates(p);
    for (cmMachine *m : machines) {
        // A machine of the administration file whose execution daemon has
        // not reported since this negotiator started may not exist at all:
        // a reservation that took it by count would hold its jobs for a
        // machine that never runs them. A host list may still name it.
        if (m->_last_startd_contact == 0) {
            dprintfx(D_RESERVATION,
                     "RES: gatherMachinesAvailableForReservation: machine %s is not a candidate: its "
                     "execution daemon has not reported.\n",
                     m->name().chars());
            continue;
        }
        // Takes machine_lock while the tree's lock is held, so code that needs both must take them
        // in that order. It also sets the fields the tree ranks by, and therefore has to come
        // before the enqueue.
        const int rc = m->availableForReservation(begin, end, existing, who_can_reserve);
        // With who_can_reserve 4 only free machines enter; with 3, level 3 does too. The enqueue
        // is not tried for a level that is too low.
        if (rc >= who_can_reserve && p->reservation_machines.do_enqueue(m))
            dprintfx(D_RESERVATION,
                     "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                     "RESserverpath(count=%d). rc = %d.\n",
                     m->name().chars(), m->machineIndex(), p->reservation_machines.count(), rc);
    }
    for (cmMachine *m : candidates(p))
        dprintfx(
            D_RESERVATION,
            "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
            "machprio=%d\n",
            m->name().chars(), m->machineIndex(), m->already_reserved, m->RESprio,
            static_cast<int>(m->latest_end_time), static_cast<int>(m->machprio));
    const int count = p->reservation_machines.count();
    dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n",
             count);
    CV_UNLOCK(p->reservation_machines.lock(), kCandidates);
    // Gives back the references from all_machines, including those of machines that were passed
    // over above.
    for (cmMachine *m : machines) m->rel_ref(fn);
    return count;
}

SimpleVector<cmMachine *> *selectMachinesForReservation(int n) {
    // No names and mode 0: nothing is excluded, so the first n candidates in tree order are taken.
    SimpleVector<string> none(0, 5);
    return selectMachinesForReservation(n, none, 0);
}

// Chooses exactly n machines or returns null. With a positive `mode` the names must be among the
// chosen and the rest is filled up; otherwise the names are the ones to leave out. The candidates
// are those of the last gather.
SimpleVector<cmMachine *> *selectMachinesForReservation(int n, SimpleVector<string> &names, int mode) {
    cm *p = cm::thecm;
    if (p == nullptr) return nullptr;
    const std::vector<cmMachine *> have = locked_candidates(p);
    if (too_few(static_cast<int>(have.size()), n)) return nullptr;
    std::vector<cmMachine *> chosen;
    auto take = [&](cmMachine *m) {
        chosen.push_back(m);
        log_selected(m, n);
    };
    if (mode > 0) {
        for (int i = 0; i < names.size(); ++i) {
            auto it =
                std::find_if(have.begin(), have.end(), [&](cmMachine *m) { return m->name() == names[i]; });
            // One required name that is not a candidate fails the whole request; there is no
            // replacement for it.
            if (it == have.end()) return nullptr;
            // A name listed twice takes its machine once, and the fill-up below supplies the place
            // that this leaves free.
            if (std::find(chosen.begin(), chosen.end(), *it) == chosen.end()) take(*it);
        }
        // Fills the remaining places in tree order, so the better ranked candidates go first.
        for (cmMachine *m : have) {
            if (static_cast<int>(chosen.size()) >= n) break;
            if (std::find(chosen.begin(), chosen.end(), m) == chosen.end()) take(m);
        }
    } else {
        for (cmMachine *m : have) {
            if (static_cast<int>(chosen.size()) >= n) break;
            // Excluded names are passed over without using up a place, so the walk continues to
            // lower ranked candidates.
            if (!named(names, m->name())) take(m);
        }
    }
    // Catches both directions. Three required names with n = 2 give 3 machines, and 4 candidates
    // with 2 excluded give 2 for n = 3; both return null.
    if (static_cast<int>(chosen.size()) != n) return nullptr;
    return as_selection(chosen);
}

SimpleVector<cmMachine *> *selectMachinesForReservation(SimpleVector<string> &hosts, int &rc, int begin,
                                                        int end, cmReservation *existing, int who_can_reserve,
                                                        int allowed_missing) {
    static const char *const fn = "selectMachinesForReservation(hostlist)";
    // 0 unless a host fails: -11 not found, -12 reservations not permitted there, -13 not
    // available at the caller's level. With missing hosts allowed, a selection can come back
    // together with a code other than 0, so the pointer and not `rc` tells whether it succeeded.
    rc = 0;
    cm *p = cm::thecm;
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             who_can_reserve, begin, end);
    if (existing != nullptr)
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing->id().chars());
    if (p == nullptr) return nullptr;

    // The two words are treated alike, and only as the single entry. They select whatever the
    // gather finds; with no candidate the result is null while `rc` stays 0.
    if (hosts.size() == 1 && (hosts[0] == "all" || hosts[0] == "free")) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the "
                 "serverpath.\n",
                 p->serverpath.count());
        const int count = gatherMachinesAvailableForReservation(begin, end, existing, who_can_reserve);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n",
                 count);
        CV_READ_LOCK(p->reservation_machines.lock(), kCandidates);
        const std::vector<cmMachine *> have = candidates(p);
        CV_UNLOCK(p->reservation_machines.lock(), kCandidates);
        return have.empty() ? nullptr : as_selection(have);
    }

    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             hosts.size());
    std::vector<cmMachine *> chosen;
    for (int i = 0; i < hosts.size(); ++i) {
        // Comes with a reference under the label `fn`, which is released on both ways out of the
        // checks below.
        cmMachine *m = cmMachine::find_machine(hosts[i], fn);
        if (m == nullptr) {
            rc = -11;
            dprintfx(
                D_RESERVATION,
                "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Corvane "
                "cluster.\n",
                hosts[i].chars());
            // With none allowed to be missing, one unknown host settles the outcome. Otherwise the
            // loop goes on and the total is judged after it.
            if (allowed_missing == 0) break;
            continue;
        }
        const int level = m->availableForReservation(begin, end, existing, who_can_reserve);
        if (level < who_can_reserve) {
            // Level 0 means that the machine does not permit reservations. For a caller with
            // who_can_reserve 3, a level of 2 gives -13.
            rc = level == 0 ? -12 : -13;
            dprintfx(D_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not available for "
                     "reservation.\n",
                     hosts[i].chars());
            m->rel_ref(fn);
            // Unlike an unknown host, an unavailable one ends the loop even when some may be
            // missing, so the hosts after it count as missing too. For A, B, C with B unavailable,
            // A is chosen and 2 are missing; with 1 allowed the result is null.
            break;
        }
        // A name given twice reserves its machine once.
        if (std::find(chosen.begin(), chosen.end(), m) == chosen.end()) {
            chosen.push_back(m);
            dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n",
                     m->name().chars());
        }
        m->rel_ref(fn);
    }
    // Counts list entries rather than machines, because a repeated name must not look like a
    // missing one. For the list A, A one machine is chosen, both entries match, and 0 are missing.
    int selected_names = 0;
    for (int i = 0; i < hosts.size(); ++i)
        for (cmMachine *m : chosen)
            if (m->name() == hosts[i]) {
                ++selected_names;
                break;
            }
    const int missing = hosts.size() - selected_names;
    if (missing > allowed_missing) {
        dprintfx(D_ALWAYS,
                 "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the "
                 "specified hostlist are not available (%d allowed).\n",
                 missing, allowed_missing);
        return nullptr;
    }
    dprintfx(
        D_RESERVATION,
        "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
        "hostlist have been selected. %d not available (%d allowed).\n",
        static_cast<int>(chosen.size()), missing, allowed_missing);
    return as_selection(chosen);
}

SimpleVector<cmMachine *> *selectMachinesForReservation(cmStep *step) {
    cm *p = cm::thecm;
    Hard *hard = p != nullptr ? dynamic_cast<Hard *>(p->_scheduler) : nullptr;
    // Works with a Hard scheduler only; with another kind the cast yields null and no machines are
    // chosen. Steps of the excluded job type are turned away before the scheduler is called.
    if (step == nullptr || hard == nullptr || step->jobType() == cmStep::JOB_TYPE_VELQUON) return nullptr;
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: call create_vector_map for step %s\n",
             step->id().chars());
    hard->create_vector_map(step);
    // The placement belongs to this function, which deletes it further down. It is a list linked
    // by `next`, with run lists per node.
    Accumulator *acc = hard->schedule_step(step, 1);
    if (acc == nullptr) {
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: step %s can not be scheduled.\n",
                 step->id().chars());
        return nullptr;
    }
    std::vector<cmMachine *> chosen;
    for (Accumulator *a = acc; a != nullptr; a = a->next) {
        for (int node = 0; node < a->max_nodes; ++node) {
            UiLink<Machine_Allocation> *c = nullptr;
            for (Machine_Allocation *ma = a->runlist[node].next(c); ma != nullptr;
                 ma = a->runlist[node].next(c)) {
                // Allocations without a machine are passed over, since the sort below reads each
                // machine's index.
                if (ma->machine == nullptr) continue;
                chosen.push_back(ma->machine);
                dprintfx(D_RESERVATION,
                         "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
                         ma->machine->name().chars(), node);
            }
        }
    }
    // Deleted once the machine pointers have been copied out; nothing after this line reads the
    // placement.
    delete acc;
    // std::unique removes adjacent repeats only, so the sort has to come first. Indexes 5, 2, 5
    // become 2, 5, 5 and then 2, 5: a machine that serves several nodes of the step is reserved
    // once. The result is therefore in index order, not in the order of the nodes.
    std::sort(chosen.begin(), chosen.end(),
              [](cmMachine *a, cmMachine *b) { return a->machineIndex() < b->machineIndex(); });
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
             static_cast<int>(chosen.size()), step->id().chars());
    return as_selection(chosen);
}
