// Reservation recovery and synchronisation with the job queue daemons.
//
// When the negotiator and a job queue daemon (re)establish contact they
// exchange their reservations (inside SendAllReservationsCmd 131, which the
// negotiator sends, or ReservationSync 132, which the daemon starts): the
// daemon sends every reservation it keeps, ended by an integer element; the
// negotiator adopts those it does not know (unless they are over, or lose a
// conflict with one it holds), keeps the newer copy (the higher update
// count) of those it knows, and sends back what the daemon must store,
// ended by the integer -1.
//
// A received reservation is adopted only from its owner: one whose schedd
// host is not the sender's machine, with a duration below 1, a recurrence
// that cannot be read or counts out of range is refused with a log line and
// dropped; none of these ends the negotiator.
#include <algorithm>
#include <ctime>
#include <set>
#include <string>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Added in find_conflict to the later of the first two window starts compared, not to the current
// time.
const int kHorizon = 31622400;  // 366 days
// Limits the walk over two recurring reservations. A cancelled occurrence that is passed over uses
// up a step as well.
const int kMaxSteps = 367;
const int kNextStep = 60;

// An occurrence window [start, end] of one side of a comparison.
struct Occ {
    // For a recurring reservation the window includes the setup time, so start lies _setup_time
    // before the occurrence's own start. Both ends are inclusive. The times must not be used when
    // ok is false.
    int64_t start;
    int64_t end;
    bool ok;
};

// Null for a plain Reservation; the helpers below allow for that case.
cmReservation *as_cm(Reservation *r) { return dynamic_cast<cmReservation *>(r); }

bool is_active_state(int s) { return s == Reservation::ACTIVE || s == Reservation::ACTIVE_SHARED; }

// The state of a reservation's current occurrence (its own for a one-time
// one).
int current_state(Reservation *r) {
    cmReservation *c = as_cm(r);
    // The occurrence object is the first choice. A copy without one falls back on the state it was
    // told, where a negative value means none, and finally on the reservation's own state.
    if (c != nullptr && r->_recurring) {
        if (c->_current_occurrence != nullptr) return c->_current_occurrence->_state;
        if (c->_told_current_state >= 0) return c->_told_current_state;
    }
    return r->_state;
}

// A negative result means that no current occurrence is known, which recurring_verdict counts
// against the received side.
int current_index(Reservation *r) {
    cmReservation *c = as_cm(r);
    if (c == nullptr) return -1;
    if (c->_current_occurrence != nullptr) return c->_current_occurrence->_occurrence_id;
    return c->_told_current_oid;
}

// Occurrence i of r (one-time: i 0 only).
Occ occurrence(Reservation *r, int i) {
    if (!r->_recurring) return Occ{r->_start_time, r->endTime(), i == 0};
    cmReservation *c = as_cm(r);
    if (c == nullptr) return Occ{0, 0, false};
    int64_t s = c->_schedule.timeAtIndex(i);
    // Once the current occurrence has an actual start, that time replaces the scheduled one, so
    // the window follows what really happened.
    if (c->_current_occurrence != nullptr && c->_current_occurrence->_occurrence_id == i &&
        c->_current_occurrence->_actual_start > 0)
        s = c->_current_occurrence->_actual_start;
    // A negative time from the schedule means that there is no occurrence i. A negative expiration
    // means none, and the limit is inclusive: with _expiration 5000 a start at 5000 still counts,
    // one at 5001 does not.
    if (s < 0 || (r->_expiration >= 0 && s > r->_expiration)) return Occ{0, 0, false};
    // A start at 10000 with a setup time of 600 and a duration of 3600 gives the window 9400 to
    // 13600.
    return Occ{s - r->_setup_time, s + r->_duration, true};
}

// The first occurrence index of r not ended before t.
int first_from(Reservation *r, int64_t t) {
    if (!r->_recurring) return 0;
    cmReservation *c = as_cm(r);
    if (c == nullptr) return -1;
    int i = c->_schedule.getFirstInterruptID(t, r->_expiration, r->_duration);
    const int cur = current_index(r);
    // The schedule knows nothing of an actual start, so the current occurrence may still be going
    // on at t although the schedule already names a later one. If the schedule gives 5 and
    // occurrence 4 ends at or after t, the result is 4. A negative result means that there is
    // nothing left to compare.
    if (cur >= 0 && (i < 0 || cur < i) && occurrence(r, cur).ok && occurrence(r, cur).end >= t) i = cur;
    return i;
}

// Whether the reservation reserves a partition of the Vel Quon machine
// (named, even when the model has no record of it).
bool reserves_partition(Reservation *r) {
    cmReservation *c = as_cm(r);
    return (c != nullptr && c->_vq_partition != nullptr) || r->_vq_partition.length() > 0;
}

// The partition r uses for its occurrence starting at `start`: the one of
// its own resources for that occurrence, else its own (null when none).
cmVqPartition *partition_of(Reservation *r, int64_t start) {
    cmReservation *c = as_cm(r);
    if (c == nullptr) return nullptr;
    if (r->_recurring) {
        // setupIndex is asked with the occurrence's own start, without the setup time taken off.
        // An index outside the list or a null entry falls through to the reservation's general
        // partition.
        const int k = c->setupIndex(start);
        if (k >= 0 && static_cast<size_t>(k) < c->_setup_partitions.size() &&
            c->_setup_partitions[k] != nullptr)
            return c->_setup_partitions[k];
    }
    return c->_vq_partition;
}

// Whether the two can never share a machine: neither reserves a partition
// or keeps resources of its own for some occurrence, and their machine
// lists have no name in common.
bool apart(Reservation *r, Reservation *e) {
    // Answers false whenever it cannot be sure, which only costs the full search in find_conflict.
    // A wrong true would hide a conflict.
    cmReservation *a = as_cm(r);
    cmReservation *b = as_cm(e);
    if (a == nullptr || b == nullptr || reserves_partition(r) || reserves_partition(e) ||
        !a->_setup_starts.empty() || !b->_setup_starts.empty())
        return false;
    // With partitions and per-occurrence resources ruled out, the machine lists are the same for
    // every occurrence, so a single comparison at the two start times speaks for all of them.
    return overlap_resource(r, r->_start_time, e, e->_start_time) == 0;
}

// Whether two recurring reservations whose walk found no overlap still
// conflict: the walk was not cut by an expiration, their schedules drift
// against each other beyond it, and they share a machine or a partition.
bool drifting_conflict(Reservation *r, Reservation *e, int64_t horizon) {
    // The horizon is an absolute time, as computed in find_conflict. A side that expires before it
    // leaves no later occurrences to drift into each other.
    if ((r->_expiration >= 0 && r->_expiration < horizon) ||
        (e->_expiration >= 0 && e->_expiration < horizon))
        return false;
    if (!checkMismatch(r->_schedule, e->_schedule)) return false;
    cmReservation *a = as_cm(r);
    cmReservation *b = as_cm(e);
    // Compares the reservations' general resources, not those of single occurrences, because no
    // particular occurrence is in question here. One shared partition component or machine name is
    // enough.
    bool shared = a != nullptr && b != nullptr && a->_vq_partition != nullptr &&
                  a->_vq_partition->overlapWith(b->_vq_partition);
    for (int i = 0; !shared && i < r->_machine_names.size(); ++i)
        for (int k = 0; !shared && k < e->_machine_names.size(); ++k)
            shared = r->_machine_names[i] == e->_machine_names[k];
    if (shared)
        dprintfx(D_RESERVATION,
                 "RES_SYNC: Reservations %s and %s drift against each other on shared resources.\n",
                 r->id().chars(), e->id().chars());
    return shared;
}

// Whether some occurrence of r and of e overlap in time on shared
// resources. Two recurring ones are searched from their current
// occurrences up to the horizon and at most kMaxSteps steps; against a
// one-time one, a recurring one's walk begins at its first occurrence
// that has not ended by the one-time one's start and ends past its end.
bool find_conflict(Reservation *r, Reservation *e) {
    // Walks both lists of windows side by side, like a merge: compare the current pair, then
    // advance the side that ends first. The cheap resource test comes first, since without a
    // common resource the times do not matter.
    if (apart(r, e)) return false;
    const bool both = r->_recurring && e->_recurring;
    int64_t from = time(nullptr);
    // With one recurring side the search starts at the one-time side's start; earlier occurrences
    // could not touch it. For two one-time reservations the value has no effect, because
    // first_from answers 0 for them.
    if (!both && r->_recurring != e->_recurring) from = r->_recurring ? e->_start_time : r->_start_time;
    int ir = first_from(r, from);
    int ie = first_from(e, from);
    int64_t horizon = -1;
    // The step limit applies to two recurring reservations only. Otherwise a one-time side ends
    // the walk, as it has no second window to advance to.
    for (int step = 0; (!both || step < kMaxSteps) && ir >= 0 && ie >= 0; ++step) {
        // A cancelled occurrence holds no resources, so it is skipped before its window is
        // computed. The test of _recurring keeps the index of a one-time reservation at 0.
        if (r->isCancelledOccurrence(ir) && r->_recurring) {
            ++ir;
            continue;
        }
        if (e->isCancelledOccurrence(ie) && e->_recurring) {
            ++ie;
            continue;
        }
        const Occ a = occurrence(r, ir);
        const Occ b = occurrence(e, ie);
        if (both && !b.ok && e->_expiration >= 0)
            dprintfx(D_RESERVATION, "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n",
                     e->id().chars(), reservation_ctime(e->_expiration).chars());
        // One side has run out of occurrences, through its schedule or its expiration, so no
        // further pair can overlap.
        if (!a.ok || !b.ok) return false;
        // Set once, from the first valid pair. Starts of 1000 and 5000 give 5000 + 31622400 =
        // 31627400.
        if (horizon < 0) horizon = (a.start > b.start ? a.start : b.start) + kHorizon;
        // Past the horizon single pairs are no longer compared; for two recurring reservations the
        // drift test decides instead.
        if (a.start > horizon || b.start > horizon) return both && drifting_conflict(r, e, horizon);
        // Both ends are inclusive: a window that ends at 2000 overlaps one that starts at 2000.
        if (a.start <= b.end && b.start <= a.end) {
            // For a recurring side, adding the setup time turns the window's start back into the
            // occurrence's own start, which setupIndex expects. Only 1 is a conflict; the -1 for
            // an unresolved partition is not.
            if (overlap_resource(r, a.start + r->_setup_time, e, b.start + e->_setup_time) == 1) return true;
            // Two one-time reservations have just this one pair, so the answer is final.
            if (!r->_recurring && !e->_recurring) return false;
        }
        // The side whose window ends first moves on.
        if (a.end <= b.end) {
            // The window that ends first is finished with, since the other side's next window
            // comes after its current one. For 100 to 200 against 150 to 400 the first side
            // advances; when both end together it is r that moves. A one-time side has nothing to
            // advance to, which settles the search.
            if (!r->_recurring) return false;
            ++ir;
        } else {
            if (!e->_recurring) return false;
            ++ie;
        }
    }
    // Reached when the steps are used up or a side had no occurrence to begin with. The index
    // tests let only the first case go on to the drift test.
    return both && ir >= 0 && ie >= 0 && horizon >= 0 && drifting_conflict(r, e, horizon);
}

// Returns a reference into the reservation, so the reservation must stay alive and unchanged while
// the result is in use. Like partition_of, it prefers the occurrence's own list and otherwise
// gives the general one.
const Vector<string> &hosts_of(Reservation *r, int64_t start) {
    if (cmReservation *c = as_cm(r)) {
        const int k = c->setupIndex(start);
        if (k >= 0 && static_cast<size_t>(k) < c->_setup_machines.size() && c->_setup_machines[k] != nullptr)
            return *c->_setup_machines[k];
    }
    return r->_machine_names;
}

// A received reservation the negotiator can take: owned by the sender,
// with sound times and counts.
bool acceptable(Reservation *r, const string &host) {
    const char *why = nullptr;
    // The sender is looked up as a Machine so that nameCompare decides whether the hosts match,
    // rather than plain string equality. The lookup returns a reference, which is released as soon
    // as the comparison is done.
    Machine *sender = Machine::get_machine(host.chars());
    if (sender == nullptr || sender->nameCompare(r->_schedd_host) != 0)
        why = "its Schedd host is not the sending machine";
    if (sender != nullptr) sender->rel_ref("Machine::get_machine");
    cmReservation *c = as_cm(r);
    // The tests form one chain, so the log names the first reason found. The size tests matter for
    // later code: _setup_machines, _setup_partition_names and _setup_starts are parallel lists
    // read with one index, and the same holds for the bound step ids and their occurrences. Sizes
    // 2, 2 and 3 are refused.
    if (why == nullptr && r->_duration < 1)
        why = "its duration is below 1 second";
    else if (why == nullptr && (r->_setup_time < 0 || r->_start_time < 0))
        why = "its times are out of range";
    else if (why == nullptr && r->_recurring &&
             (c == nullptr || !r->_schedule.valid() || r->_schedule.firstTime() < 0))
        why = "its recurrence cannot be read";
    else if (why == nullptr &&
             (r->_setup_machines.size() != r->_setup_starts.size() ||
              static_cast<size_t>(r->_setup_partition_names.size()) != r->_setup_starts.size()))
        why = "its occurrences' own resources do not match";
    else if (why == nullptr && (r->_bound_step_ids.size() != r->_bound_step_occurrences.size()))
        why = "its bound step counts do not match";
    if (why == nullptr) return true;
    dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s received from schedd on %s is refused: %s.\n",
             r->id().chars(), host.chars(), why);
    return false;
}

void cancel_loser(cm *p, cmReservation *c) {
    if (c->_recurring && !c->_is_occurrence) {
        // A recurring reservation is represented by its current occurrence as well, which has to
        // leave the time queues and go to the remove queue in its own right.
        cmReservation *o = c->_current_occurrence;
        if (o == nullptr)
            cvexcept("Reservation %s no first occurrence., file %s, line %d\n", c->id().chars(),
                     "cmReservation", __LINE__);
        res_queue_out(p->reservationSetupQueue, o, "reservationsetupqueue");
        res_queue_out(p->reservationStartQueue, o, "reservationstartqueue");
        res_queue_out(p->reservationEndQueue, o, "reservationendqueue");
        p->active_reservation_path.dequeue(o);
        res_queue_in(p->reservationRemoveQueue, o, "reservationremovequeue");
    }
    res_queue_out(p->reservationSetupQueue, c, "reservationsetupqueue");
    res_queue_out(p->reservationStartQueue, c, "reservationstartqueue");
    res_queue_out(p->reservationEndQueue, c, "reservationendqueue");
    // Also taken out of the remove queue, so that queueing it there again below does not enter it
    // twice.
    res_queue_out(p->reservationRemoveQueue, c, "reservationremovequeue");
    p->active_reservation_path.dequeue(c);
    // Called before resv_lock is taken, because setReservationStatus locks it itself. The CANCEL
    // state also gives back the user, group and overall totals.
    c->setReservationStatus(Reservation::CANCEL);
    CV_WRITE_LOCK(c->resv_lock, "Reservation");
    // The higher count makes this copy the newer one: if the daemon later sends the reservation
    // with its old count, process_reservations answers with this one.
    ++c->_update_count;
    CV_UNLOCK(c->resv_lock, "Reservation");
    res_queue_in(p->reservationRemoveQueue, c, "reservationremovequeue");
    c->reservationRemoveMail();
}

}  // namespace

// Returns 1 for a shared resource, 0 for none, and -1 when a reserves a partition that is known by
// name only and so cannot be compared. Whether partitions or machine names are compared is decided
// by a. The two starts select the resources of the particular occurrences.
int overlap_resource(Reservation *a, int64_t a_start, Reservation *b, int64_t b_start) {
    if (reserves_partition(a)) {
        cmVqPartition *pa = partition_of(a, a_start);
        if (pa == nullptr) return -1;
        return pa->overlapWith(partition_of(b, b_start)) ? 1 : 0;
    }
    const Vector<string> &ha = hosts_of(a, a_start);
    const Vector<string> &hb = hosts_of(b, b_start);
    for (int i = 0; i < ha.size(); ++i)
        for (int k = 0; k < hb.size(); ++k)
            if (ha[i] == hb[k]) return 1;
    return 0;
}

namespace {

// Seen from the received reservation: RECEIVED_LOSES turns it away, EXISTING_LOSES has the held
// one cancelled, and NO_CONFLICT keeps both.
enum Verdict { NO_CONFLICT, RECEIVED_LOSES, EXISTING_LOSES };

// Both recurring: the winner is decided before the search for an overlap.
Verdict recurring_verdict(Reservation *r, cmReservation *e) {
    // A cheap test on the hours of the day spares the long walk for schedules that cannot meet.
    if (!checkHourOverlap(r->_schedule, r->_setup_time, r->_duration, e->_schedule, e->_setup_time,
                          e->_duration))
        return NO_CONFLICT;
    // Without a current occurrence on either side the received one is the
    // loser of a conflict.
    bool r_loses = false;
    if (current_index(r) < 0 || current_index(e) < 0) {
        r_loses = true;
    } else if (current_state(e) != Reservation::WAITING) {
        dprintfx(D_RESERVATION, "RES_SYNC: Existing reservation %s is already active.\n", e->id().chars());
        // A held reservation whose occurrence has left WAITING keeps its place, whatever the
        // creation times are.
        r_loses = true;
    } else if (current_state(r) == Reservation::WAITING && e->_creation_time <= r->_creation_time) {
        dprintfx(D_RESERVATION,
                 "RES_SYNC: Existing reservation %s created earlier than newly received reservation.\n",
                 e->id().chars());
        // While both are waiting the older one wins, and equal creation times favour the held one:
        // created at 500 against 700, or 500 against 500, the received one loses. If the received
        // one has already left WAITING while the held one has not, r_loses stays false and the
        // held one gives way.
        r_loses = true;
    }
    // The messages above may be logged even though no conflict is found here; only the
    // "Discarding" line means that the received reservation really lost.
    if (!find_conflict(r, e)) return NO_CONFLICT;
    if (r_loses) {
        dprintfx(D_RESERVATION, "RES_SYNC: Discarding newly received reservation %s.\n", r->id().chars());
        return RECEIVED_LOSES;
    }
    return EXISTING_LOSES;
}

// At least one of the two is one-time.
Verdict one_time_verdict(Reservation *r, cmReservation *e) {
    if (!find_conflict(r, e)) return NO_CONFLICT;
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
             r->id().chars(), e->id().chars());
    // For a recurring held reservation any state but WAITING counts as under way. A one-time one
    // must be ACTIVE or ACTIVE_SHARED, so SETUP alone does not protect it.
    if (current_state(e) != Reservation::WAITING && (e->_recurring || is_active_state(e->_state))) {
        dprintfx(
            D_RESERVATION,
            "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
            e->id().chars());
        return RECEIVED_LOSES;
    }
    // The received one is judged by the same rule, then by age. The comparison is strict: created
    // at 400 against 500 it wins, at 500 against 500 it falls through and loses.
    if ((r->_recurring ? current_state(r) != Reservation::WAITING : is_active_state(r->_state)) ||
        r->_creation_time < e->_creation_time)
        return EXISTING_LOSES;
    dprintfx(
        D_RESERVATION,
        "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding newly "
        "received reservation.\n",
        e->id().chars());
    return RECEIVED_LOSES;
}

}  // namespace

// Returns true when r may stay, whether or not e has to go. A losing e is only noted in losers,
// with a reference that the caller must release under the name recover_reservation. It is not
// cancelled here because the caller is still walking the reservations, and a later one may yet
// reject r.
bool recover_reservation(Reservation *r, cmReservation *e, std::vector<cmReservation *> &losers) {
    const Verdict v = r->_recurring && e->_recurring ? recurring_verdict(r, e) : one_time_verdict(r, e);
    if (v == NO_CONFLICT) return true;
    if (v == RECEIVED_LOSES) return false;
    dprintfx(D_RESERVATION,
             "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from "
             "Schedd.\n",
             e->id().chars(), r->id().chars());
    e->get_ref("recover_reservation");
    CV_WRITE_LOCK(e->resv_lock, "Reservation");
    e->_history_pending = Vector<int>(0, 5);
    CV_UNLOCK(e->resv_lock, "Reservation");
    losers.push_back(e);
    return true;
}

namespace {

// The partition of each of n's alternative resources, by its name among
// the negotiator's partitions (null for an entry without one, or one the
// negotiator does not know).
void resolve_alternative_partitions(cmReservation *n) {
    // Sized before the early return, so that the list matches _setup_starts even without a
    // partition manager. Entries left null make partition_of fall back on the general partition.
    n->_setup_partitions.assign(n->_setup_starts.size(), nullptr);
    cm *p = cm::thecm;
    cmVqPartitionManager *pm = p != nullptr ? p->_vq_partition_manager : nullptr;
    if (pm == nullptr) return;
    CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
    for (size_t i = 0;
         i < n->_setup_partitions.size() && static_cast<int>(i) < n->_setup_partition_names.size(); ++i) {
        const string &name = n->_setup_partition_names[static_cast<int>(i)];
        if (name.length() > 0) n->_setup_partitions[i] = pm->findPartition(name);
    }
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
}

}  // namespace

// On entry the list holds the received reservations, each with a reference named syncReservations;
// those are released here. On return it holds the ones to send back, each with a reference named
// process_reservations that the caller must release.
void process_reservations(std::vector<Reservation *> &list, const string &host) {
    cm *p = cm::thecm;
    const int64_t now = time(nullptr);
    std::vector<Reservation *> reply;
    std::vector<cmReservation *> conflicts;
    std::set<const cmReservation *> conflicted;
    // Filled before the main loop, so that a received reservation is not weighed against a held
    // one that the same daemon has also sent, wherever that stands in the list.
    std::set<std::string> received_ids;
    for (Reservation *q : list) received_ids.insert(q->id().chars());
    // Held until the function returns, so that lookup, conflict search, adoption and cancelling
    // see one unchanging set of queues. The reservation path's lock is taken inside it.
    CmQueuesLock lock(p, "process_reservations");
    for (Reservation *r : list) {
        cmReservation *e = find_reservation(r->id());
        if (e != nullptr) {
            // Only a lower received count sends the held copy back, and the reference from
            // find_reservation then passes to the reply. With counts of 3 and 3 nothing is sent
            // and the reference is dropped.
            if (r->_update_count < e->_update_count)
                reply.push_back(e);
            else
                e->rel_ref("process_reservations");
            continue;
        }
        // A refused reservation gets neither a remove order nor an answer; its reference goes with
        // the others at the end.
        if (!acceptable(r, host)) continue;
        bool over;
        if (!r->_recurring) {
            // A one-time reservation is over when its state is final or its end is not later than
            // now. A recurring one is judged by its expiration instead, where -1 stands for none.
            over = r->isFinal() || r->endTime() <= now;
            if (over)
                dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n",
                         r->id().chars(), wire_time(r->_start_time), wire_time(r->endTime()));
        } else {
            over = r->isFinal() || (r->_expiration != -1 && r->_expiration <= now);
        }
        bool rejected = over;
        bool by_conflict = false;
        // Kept apart from conflicts until r is accepted. If r beats one held reservation but loses
        // to the next, the first must not be cancelled for it.
        std::vector<cmReservation *> own_losers;
        if (!rejected) {
            CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
            BTreePath path(&p->global_reservation_path.tree());
            for (void *x = path.locate_first(); x != nullptr && !rejected; x = path.locate_next()) {
                cmReservation *ex = static_cast<cmReservation *>(x);
                // Left out are reservations that have already lost to an earlier one in this list,
                // those the daemon has sent itself, and those in a final state.
                if (conflicted.count(ex) > 0 || received_ids.count(ex->id().chars()) > 0 || ex->isFinal())
                    continue;
                if (!recover_reservation(r, ex, own_losers)) {
                    rejected = true;
                    by_conflict = true;
                }
            }
            CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
        }
        if (rejected) {
            r->get_ref("process_reservations");
            // The count and the end time are set before the reservation is handed to the remove
            // order.
            ++r->_update_count;
            r->_actual_end = now;
            sendReservationRemoveOrder(r);
            removeReservationFromQueue(r);
            // Only a lost conflict is worth a mail; a reservation that is simply over goes without
            // one.
            if (by_conflict)
                if (cmReservation *c = as_cm(r)) c->reservationRemoveMail();
            r->rel_ref("process_reservations");
            // The reservations that r would have displaced stay in place; only the references
            // taken by recover_reservation are given back.
            for (cmReservation *l : own_losers) l->rel_ref("recover_reservation");
            continue;
        }
        cmReservation *n = new cmReservation(*r);
        n->get_ref("process_reservations");
        // The copied lists are emptied so that addMachines can enter the machines from r, which
        // still has the names. The bound steps are not taken over from the received copy.
        n->_machine_names = Vector<string>(0, 5);
        n->_bound_step_ids = Vector<string>(0, 5);
        n->_bound_step_occurrences = Vector<int>(0, 5);
        // The occurrences' own resources came with the copy; their
        // partitions are found by name among this negotiator's.
        resolve_alternative_partitions(n);
        const int explicit_count = add_explicit_allocations(n, now);
        if (explicit_count > 0)
            dprintfx(D_RESERVATION,
                     "RES_SYNC: Reservation %s keeps %d occurrences on resources of their own.\n",
                     n->id().chars(), explicit_count);
        n->initializeCM(nullptr, nullptr);
        n->addMachines(r->_machine_names);
        const bool reset = enqueue_reservation(n, true);
        if (reset) {
            // A true result from enqueue_reservation means that the daemon must store the changed
            // copy, hence the raised count and the place in the reply. The reply needs a reference
            // of its own, because the one taken after the copy was made is released at the end of
            // this pass.
            n->get_ref("process_reservations");
            CV_WRITE_LOCK(n->resv_lock, "Reservation");
            ++n->_update_count;
            CV_UNLOCK(n->resv_lock, "Reservation");
            reply.push_back(n);
        }
        if (dprintf_flag_is_set(D_RESERVATION)) {
            string text;
            dprintfx(D_ALWAYS, "RES_SYNC: Adding reservation:\n%s\n", n->to_string(text).chars());
        }
        // Now that r has been adopted its losers are final. Their references move along to
        // conflicts, and the set keeps later received reservations from being compared with them.
        for (cmReservation *l : own_losers) {
            conflicts.push_back(l);
            conflicted.insert(l);
        }
        n->rel_ref("process_reservations");
    }
    {
        CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
        Machine *sender = Machine::get_machine(host.chars());
        BTreePath path(&p->global_reservation_path.tree());
        for (void *x = path.locate_first(); x != nullptr; x = path.locate_next()) {
            cmReservation *ex = static_cast<cmReservation *>(x);
            // This pass covers the reservations that belong to the sender but were missing from
            // what it sent; the daemon gets them back through the reply.
            if (sender == nullptr || sender->nameCompare(ex->_schedd_host) != 0) continue;
            if (received_ids.count(ex->id().chars()) > 0 ||
                std::find(reply.begin(), reply.end(), static_cast<Reservation *>(ex)) != reply.end())
                continue;
            dprintfx(
                D_ALWAYS,
                "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                host.chars(), ex->id().chars());
            ex->get_ref("process_reservations");
            reply.push_back(ex);
        }
        if (sender != nullptr) sender->rel_ref("Machine::get_machine");
        CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    }
    // Cancelled after the walk is finished but before the reply is sent. A loser that is also in
    // the reply therefore reaches the daemon with its CANCEL state and raised count.
    for (cmReservation *c : conflicts) {
        cancel_loser(p, c);
        c->rel_ref("recover_reservation");
    }
    for (Reservation *r : list) r->rel_ref("syncReservations");
    list = reply;
}

// Returns 1 when the exchange went through and 0 on failure, with the references on the list
// released either way. On success the stream is left in encode mode without the end of the record,
// which the caller must send.
int syncReservations(CvStream &s, const string &host) {
    dprintfx(D_RESERVATION | D_NEGOTIATE, "RES_SYNC: Receiving reservations from schedd on %s.\n",
             host.chars());
    std::vector<Reservation *> list;
    int received = 0;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host.chars());
            // Nothing has been adopted at this point: processing starts only after the end marker,
            // so a broken transfer leaves the held reservations as they were.
            for (Reservation *r : list) r->rel_ref("syncReservations");
            return 0;
        }
        if (Reservation *r = dynamic_cast<Reservation *>(e)) {
            // This reference keeps the decoded object alive; process_reservations releases it.
            r->get_ref("syncReservations");
            dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->id().chars());
            list.push_back(r);
            ++received;
            continue;
        }
        // Any integer ends the list; its value is not looked at.
        if (e->type() == CV_INTEGER) {
            Element::free_decoded(e);
            dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", e->sub_type(),
                 type_to_string(e->sub_type()));
        Element::free_decoded(e);
        for (Reservation *r : list) r->rel_ref("syncReservations");
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host.chars());
        return 0;
    }
    process_reservations(list, host);
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", host.chars());
        // The list was replaced by process_reservations and now holds the reply, so its references
        // go by the other name. The adoptions already made remain.
        for (Reservation *r : list) r->rel_ref("process_reservations");
        return 0;
    }
    s.encode();
    int sent = 0;
    bool good = true;
    for (Reservation *r : list) {
        // After the first failed send the loop goes on only to release the remaining references.
        if (good) {
            cmReservation *c = as_cm(r);
            // The read lock is held while the reservation is encoded, so that it does not change
            // halfway through being sent.
            if (c != nullptr) CV_READ_LOCK(c->resv_lock, "syncReservations");
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", r->id().chars());
            Element *el = r;
            good = Element::route_encode(s, el) != 0;
            if (c != nullptr) CV_UNLOCK(c->resv_lock, "syncReservations");
            if (good)
                ++sent;
            else
                dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", host.chars());
        }
        r->rel_ref("process_reservations");
    }
    if (!good) return 0;
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    Element *end = Element::allocate_int(-1);
    const int ok = Element::route_encode(s, end);
    // Freed before the result is tested, so that the failure path does not leak the marker.
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n",
                 host.chars());
        return 0;
    }
    dprintfx(D_RESERVATION | D_NEGOTIATE, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n",
             received, host.chars(), sent);
    return 1;
}

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction()
    : OutboundTransAction(CODE, STREAM) {
    setDelivery(3, 2);
}

int SendAllReservationsOutboundTransaction::do_command() {
    static const char *const fn = "SendAllReservationsOutboundTransaction::do_command";
    CvStream *s = getStream();
    if (s == nullptr) {
        setStatus(0);
        return 0;
    }
    // Besides serving the log lines, the host is what syncReservations checks the owner of each
    // received reservation against.
    const string host = order_peer_host(this);
    const int version = order_peer_version(this);
    s->encode();
    // The request: an empty record.
    if (version < 133)
        dprintfx(
            D_RESERVATION | D_NEGOTIATE,
            "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
            "synchronize reservation data.\n",
            fn, version, host.chars());
    else
        dprintfx(D_RESERVATION | D_NEGOTIATE, "RES:%s: Synchronize reservations with schedd on %s.\n", fn,
                 host.chars());
    // The empty record has to go out before the stream is turned round to read the answer.
    if (!order_end_record(*s)) {
        dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, host.chars());
        setStatus(0);
        return 0;
    }
    s->decode();
    // Version 132 takes this branch and is finished once its acknowledgement is read; 133 and
    // later go on to exchange the reservations on this same stream. The value of the
    // acknowledgement is not examined, only whether it arrives.
    if (version < 133) {
        // The daemon starts ReservationSync (132) itself; it acknowledges.
        int ack = 0;
        if (!s->route(ack) || !s->skiprecord()) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", fn, host.chars());
            setStatus(0);
            return 0;
        }
        setStatus(1);
        return 1;
    }
    if (!syncReservations(*s, host)) {
        setStatus(0);
        return 0;
    }
    // Completes the record that syncReservations left open after its end marker.
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.chars());
        setStatus(0);
        return 0;
    }
    setStatus(1);
    return 1;
}

int ReservationSyncInboundTransaction::do_command() {
    CvStream *s = getStream();
    const string host = sender() != nullptr ? sender()->name() : string("");
    // Without the sender's name the owner of the received reservations could not be checked, so
    // the exchange is not even begun.
    if (s == nullptr || host.length() == 0) {
        setStatus(0);
        return 0;
    }
    if (!syncReservations(*s, host)) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(D_PERF, "@@@ ReservationSync\n");
    // The reply's record must be closed before the stream is switched to reading, since the
    // daemon's acknowledgement comes only after it.
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.chars());
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    s->decode();
    int ack = 0;
    // Receiving the acknowledgement completes the transaction, whatever its value. If it does not
    // arrive the status is 0, though the reservations adopted above stay adopted.
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", host.chars());
        setStatus(0);
        return 0;
    }
    setStatus(1);
    return 1;
}
