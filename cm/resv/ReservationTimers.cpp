// Reservation timer queues and recurring occurrences: set-up at the setup
// time, activation at the start, completion at the end and removal the
// cluster's RESERVATION_REMOVE_DELAY after the actual end; the entry of a
// reservation into the negotiator's trees and queues (new or restored from
// a job queue daemon), and the making of a recurring reservation's first
// and next occurrences.
//
// Each queue orders its entries by the time it acts at (ties by id), so
// that the earliest due entry is always first. Every process runs in the
// queue's timer thread and holds the "Update Queues lock" for its whole
// work, with a reference on the reservation.
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

// Moves a reservation through its life by passing one object from queue to queue: a process method
// takes the entry off its own queue, changes its state and puts it on the next, or stops there if
// the state is already final. enqueue_reservation is the way in and picks the first queue from the
// current state. For a recurring reservation the queued object is a separate occurrence, while the
// reservation itself stays in global_reservation_path and points to it through
// _current_occurrence. When an occurrence ends, processRecurringReservation makes the next one and
// queues it for set-up, or completes the reservation. Queue membership and reference counts change
// together in res_queue_in and res_queue_out.
int remove_orphan_step(cmStep *step);

namespace {

// Used both as the function name in log lines and as the reference tag for orphan steps, so the
// get_ref in orphans_for and the rel_ref in enqueue_reservation must keep using the same text.
const char *const kEnqueue = "bool enqueue_reservation(cmReservation*, bool)";
// Seconds added to a cancelled occurrence's start before the schedule is asked for the following
// one, so that the search moves past the start just rejected.
const int kNextOccurrenceStep = 60;

cmReservation *as_res(Context *c) { return static_cast<cmReservation *>(c); }

// Gives a total order: time first, then id, then address, so 0 comes back only for the same
// object. Times 100 and 200 give -1 whatever the ids are. The callers read the times from the live
// objects at each comparison, so changing a queued reservation's time changes its order while it
// still sits at its old place; take it off the queue first.
int compare_times(int64_t a, int64_t b, Context *ca, Context *cb) {
    if (a != b) return a < b ? -1 : 1;
    const int c = strcmpx(as_res(ca)->id().chars(), as_res(cb)->id().chars());
    if (c != 0) return c < 0 ? -1 : 1;
    return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

// Both the ordering and the due time of the remove queue come from here, so they agree as long as
// _actual_end and the configured delay stay put. With an actual end of 1000 and a delay of 60 the
// entry is due at 1060.
int64_t remove_time(cmReservation *r) { return r->_actual_end + reservation_remove_delay(); }

int setup_compare(Context *a, Context *b) {
    return compare_times(as_res(a)->setupTime(), as_res(b)->setupTime(), a, b);
}
int start_compare(Context *a, Context *b) {
    return compare_times(as_res(a)->_start_time, as_res(b)->_start_time, a, b);
}
int end_compare(Context *a, Context *b) {
    return compare_times(as_res(a)->endTime(), as_res(b)->endTime(), a, b);
}
int remove_compare(Context *a, Context *b) {
    return compare_times(remove_time(as_res(a)), remove_time(as_res(b)), a, b);
}

// A zero result is taken to mean the entry was already there, and is logged under D_ALWAYS; a
// success shows only with the reservation or queue debug flags.
void log_enqueue(int ok, const string &id, const char *where) {
    if (ok)
        dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Reservation %s has been added to %s.\n", kEnqueue,
                 id.chars(), where);
    else
        dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on %s.\n", kEnqueue, id.chars(), where);
}

// Clears mode bits of c under its lock, with the log line `fmt` (function,
// id, state).
void clear_mode(cmReservation *c, int bits, const char *fmt) {
    dprintfx(D_RESERVATION, fmt, kEnqueue, c->id().chars(), reservation_state(c->_state));
    CV_WRITE_LOCK(c->resv_lock, "Reservation");
    c->_flags &= ~bits;
    CV_UNLOCK(c->resv_lock, "Reservation");
}

void raise_update(cmReservation *r) {
    CV_WRITE_LOCK(r->resv_lock, "Reservation");
    ++r->_update_count;
    CV_UNLOCK(r->resv_lock, "Reservation");
}

// Resources of a new occurrence c of r at start t: an alternative set for
// that start, else r's own.
void give_occurrence_resources(cmReservation *r, cmReservation *c, int64_t t, bool planned) {
    if (planned && reservation_in_resource_list != nullptr) {
        if (ReservationAllocation *a = reservation_in_resource_list(c, static_cast<long>(t))) {
            if (a->partition != nullptr)
                c->_vq_partition = a->partition;
            else
                c->addMachines(a->machines);
            return;
        }
    }
    const int k = r->setupIndex(t);
    // The index is checked against the vector because an occurrence may have no set planned for
    // it: index 3 with three planned sets fails the test and falls through to r's own resources.
    if (k >= 0 && static_cast<size_t>(k) < r->_setup_machines.size() && r->_setup_machines[k] != nullptr) {
        c->addMachines(*r->_setup_machines[k]);
        // Here the partition comes on top of the machines, unlike the other two sources, where it
        // is used instead of them. The partition vector has its own size check as it may be
        // shorter.
        if (static_cast<size_t>(k) < r->_setup_partitions.size() && r->_setup_partitions[k] != nullptr)
            c->_vq_partition = r->_setup_partitions[k];
        return;
    }
    if (r->_vq_partition != nullptr)
        c->_vq_partition = r->_vq_partition;
    else
        c->addMachines(r->_machine_names);
}

// The steps of the orphan path that wait for the reservation `id`.
std::vector<cmStep *> orphans_for(cm *p, const string &id) {
    std::vector<cmStep *> out;
    CV_READ_LOCK(p->reservation_steps.lock(), "orphanpath");
    BTreePath path(&p->reservation_steps.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmStep *s = static_cast<cmStep *>(e);
        int o = -1;
        const string asked =
            s->_requested_reservation_id.length() > 0 ? s->_requested_reservation_id : s->_reservation_id;
        if (cut_occurrence_id(asked, o) == id) {
            // Taken while the path is still locked, so the step cannot go away between the unlock
            // below and its use by the caller.
            s->get_ref(kEnqueue);
            out.push_back(s);
        }
    }
    CV_UNLOCK(p->reservation_steps.lock(), "orphanpath");
    return out;
}

// The queues of a step bound as its reservation is entered (D_QUEUE).
void show_binding(cm *p, cmStep *s, cmReservation *r, const char *when) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "RES:%s: Binding step %s to reservation %s.\n", kEnqueue, s->id().chars(),
             r->id().chars());
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", when);
    dprintfx(D_QUEUE, "\n");
    p->show_queues(s);
}

}  // namespace

// Each queue is given the comparator that reads the same time as its get_timestamp further down;
// the two must be changed together, or the first entry would no longer be the earliest due.
ReservationSetupQueue::ReservationSetupQueue() : ReservationTimedQueue(setup_compare) {}
ReservationStartQueue::ReservationStartQueue() : ReservationTimedQueue(start_compare) {}
ReservationEndQueue::ReservationEndQueue() : ReservationTimedQueue(end_compare) {}
ReservationRemoveQueue::ReservationRemoveQueue() : ReservationTimedQueue(remove_compare) {}

// Pairs with release_entry through the shared tag. This reference is separate from the one
// res_queue_in takes for membership, so an entry in hand survives its removal from the queue.
void ReservationTimedQueue::hold_entry(Context *c) { as_res(c)->get_ref("ReservationTimedQueue::due"); }

void ReservationTimedQueue::release_entry(Context *c) { as_res(c)->rel_ref("ReservationTimedQueue::due"); }

// Falls back to 60 seconds when no cluster configuration is loaded. The value is read anew at each
// call, and remove_time uses it for ordering as well as for the due time.
int reservation_remove_delay() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr ? cl->reservation_remove_delay() : 60;
}

int64_t ReservationSetupQueue::get_timestamp(Context *r) { return as_res(r)->setupTime(); }
int64_t ReservationStartQueue::get_timestamp(Context *r) { return as_res(r)->_start_time; }
int64_t ReservationEndQueue::get_timestamp(Context *r) { return as_res(r)->endTime(); }
int64_t ReservationRemoveQueue::get_timestamp(Context *r) { return remove_time(as_res(r)); }

// A final state, for example after a cancel, ends the path here: the entry has left this queue and
// goes on no other. Otherwise the state becomes SETUP before the entry joins the start queue,
// where it waits for _start_time.
int ReservationSetupQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    dprintfx(D_RESERVATION,
             "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
             r->id().chars());
    CmQueuesLock lock(cm::thecm, "ReservationSetupQueue::process");
    // Must come before res_queue_out, which releases the queue's own reference; without this one
    // the reservation could be destroyed while it is still being used below.
    r->get_ref("ReservationSetupQueue::process");
    res_queue_out(*this, r, "reservationsetupqueue");
    dprintfx(D_RESERVATION,
             "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n",
             r->id().chars());
    if (r->isFinal()) {
        dprintfx(
            D_RESERVATION,
            "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not "
            "continue.\n",
            r->id().chars(), reservation_state(r->_state));
    } else {
        r->setReservationStatus(Reservation::SETUP);
        dprintfx(
            D_RESERVATION,
            "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
            r->id().chars());
        const int ok = res_queue_in(cm::thecm->reservationStartQueue, r, "reservationstartqueue");
        dprintfx(D_RESERVATION,
                 "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to "
                 "reservationstartqueue(%s).\n",
                 r->id().chars(), ok ? "OK" : "FAILED");
    }
    r->rel_ref("ReservationSetupQueue::process");
    return 0;
}

// Makes the reservation ACTIVE, then puts it on two structures: the end queue, which times its
// completion, and active_reservation_path, from which ReservationEndQueue::process takes it off
// again. The inner block limits the queue lock to this work, so that the cycle is requested after
// the lock has been released.
int ReservationStartQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    cm *p = cm::thecm;
    dprintfx(D_RESERVATION,
             "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n",
             r->id().chars());
    {
        CmQueuesLock lock(p, "ReservationStartQueue::process");
        r->get_ref("ReservationStartQueue::process");
        const int out = res_queue_out(*this, r, "reservationstartqueue");
        dprintfx(D_RESERVATION,
                 "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 r->id().chars(), out ? "OK" : "FAILED");
        if (r->isFinal()) {
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation "
                     "will not "
                     "become active.\n",
                     r->id().chars(), reservation_state(r->_state));
        } else {
            r->setReservationStatus(Reservation::ACTIVE);
            // The count and the actual start are set before sendReservationData, so that the data
            // sent out already carries them.
            CV_WRITE_LOCK(r->resv_lock, "Reservation");
            ++r->_update_count;
            r->_actual_start = time(nullptr);
            CV_UNLOCK(r->resv_lock, "Reservation");
            sendReservationData(r);
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to "
                     "ACTIVE\n",
                     r->id().chars());
            int ok = res_queue_in(p->reservationEndQueue, r, "reservationendqueue");
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                     "reservationendqueue(%s)\n",
                     r->id().chars(), ok ? "OK" : "FAILED");
            ok = p->active_reservation_path.enqueue(r);
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                     "active_reservation_path(%s). Actual start time=%d.\n",
                     r->id().chars(), ok ? "OK" : "FAILED", static_cast<int>(r->_actual_start));
        }
        r->rel_ref("ReservationStartQueue::process");
    }
    dprintfx(D_NEGOTIATE, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    // The event is posted whether or not the reservation became active, but not when the cycle
    // delay is zero or negative.
    if (p->maxCycleDelay() > 0) p->postCycleEvent();
    return 0;
}

// Completes the reservation or occurrence, and for a recurring one also starts the next
// occurrence. The order matters: the state is final and the entry is off the active path before
// the remove order goes out, and the successor is made before this entry joins the remove queue.
int ReservationEndQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    cm *p = cm::thecm;
    dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
             r->id().chars());
    CmQueuesLock lock(p, "ReservationEndQueue::process");
    // Needed through the whole method: res_queue_out drops the queue's reference, and
    // processRecurringReservation may replace _current_occurrence and so drop the reference the
    // recurring reservation holds on this very object.
    r->get_ref("ReservationEndQueue::process");
    const int out = res_queue_out(*this, r, "reservationendqueue");
    dprintfx(D_RESERVATION,
             "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n",
             r->id().chars(), out ? "OK" : "FAILED");
    if (r->isFinal()) {
        dprintfx(D_RESERVATION,
                 "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not "
                 "continue.\n",
                 r->id().chars(), reservation_state(r->_state));
    } else {
        r->setReservationStatus(Reservation::COMPLETE);
        raise_update(r);
        dprintfx(
            D_RESERVATION,
            "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
            r->id().chars());
        const int gone = p->active_reservation_path.dequeue(r);
        dprintfx(D_RESERVATION,
                 "RES: ReservationEndQueue::process: Reservation %s has been removed from "
                 "active_reservation_path(%s)\n",
                 r->id().chars(), gone ? "OK" : "FAILED");
        if (r->_recurring) {
            if (r->_occurrence_id != -1) {
                CV_WRITE_LOCK(r->resv_lock, "Reservation");
                // The list is replaced, not extended, so it names just the occurrence that ended.
                // It is filled before the remove order is sent. An _occurrence_id of -1 means
                // there is no number to record.
                r->_history_pending = Vector<int>(0, 5);
                r->_history_pending.insert(r->_occurrence_id);
                CV_UNLOCK(r->resv_lock, "Reservation");
            }
        }
        sendReservationRemoveOrder(r);
        // The id of an occurrence carries its number, which is how the callee knows where it
        // stands in the schedule; false asks for the one after it. Ending number 3 therefore tries
        // number 4 first.
        if (r->_recurring) processRecurringReservation(r->id(), false);
        const int ok = res_queue_in(p->reservationRemoveQueue, r, "reservationremovequeue");
        dprintfx(D_RESERVATION,
                 "RES: ReservationEndQueue::process: Reservation %s has been enqueued to "
                 "reservationremovequeue(%s)\n",
                 r->id().chars(), ok ? "OK" : "FAILED");
    }
    r->rel_ref("ReservationEndQueue::process");
    return 0;
}

// Stamps the actual end, from which the remove time is derived, and frees the bound steps and
// machines. A recurring reservation that is not an occurrence and still has entries in
// _history_pending is left out: it keeps its steps, machines and former _actual_end. A negotiator
// cycle is requested in both cases.
void ReservationRemoveQueue::set_timestamp(Context *c) {
    cmReservation *r = as_res(c);
    cm *p = cm::thecm;
    r->get_ref("ReservationRemoveQueue::set_timestamp");
    if (!r->_recurring || r->_is_occurrence || r->_history_pending.size() == 0) {
        CV_WRITE_LOCK(r->resv_lock, "Reservation");
        r->_actual_end = time(nullptr);
        CV_UNLOCK(r->resv_lock, "Reservation");
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to "
                 "reservationremovequeue. "
                 "Actual end time = %d.\n",
                 r->id().chars(), static_cast<int>(r->_actual_end));
        // Steps are unbound before the machines are taken away, and both happen now and not after
        // the remove delay, so the resources do not stay tied up while the entry waits on the
        // queue.
        r->unbind_all_steps();
        r->removeAllMachines();
    }
    // Called under the "Update Queues lock": tapNegotiatorThread hands the
    // work to a thread of its own when there is no cycle delay.
    if (p != nullptr) {
        // The request is recorded before the thread is tapped, so that a thread woken at once
        // already finds it set.
        p->cycle_requested = 1;
        cm::tapNegotiatorThread();
    }
    r->rel_ref("ReservationRemoveQueue::set_timestamp");
}

// Last stage: the entry leaves this queue and removeReservationFromQueue decides whether the
// reservation also leaves the global path. For an occurrence that call does nothing, and the
// object lives on only as long as other references hold it.
int ReservationRemoveQueue::process(Context *c) {
    cmReservation *r = as_res(c);
    dprintfx(D_RESERVATION,
             "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
             r->id().chars());
    CmQueuesLock lock(cm::thecm, "ReservationRemoveQueue::process");
    r->get_ref("ReservationRemoveQueue::process");
    const int out = res_queue_out(*this, r, "reservationremovequeue");
    dprintfx(D_RESERVATION,
             "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n",
             r->id().chars(), out ? "OK" : "FAILED");
    removeReservationFromQueue(r);
    r->rel_ref("ReservationRemoveQueue::process");
    return 0;
}

// Takes a reference only if the entry really went in, so a refused enqueue leaves the count
// unchanged. The tag must be the same one later given to res_queue_out for this queue.
int res_queue_in(TimeDelayQueue &q, cmReservation *r, const char *tag) {
    const int ok = q.enqueue(r);
    if (ok) r->get_ref(tag);
    return ok;
}

// Releases the reference only if the entry was found, so taking out an absent entry is harmless to
// the count. This may be the last reference: a caller that uses r afterwards must hold its own.
int res_queue_out(TimeDelayQueue &q, cmReservation *r, const char *tag) {
    const int ok = q.dequeue(r);
    if (ok) r->rel_ref(tag);
    return ok;
}

// Despite its name this also makes later occurrences, for processRecurringReservation. It copies
// this reservation into a new object, marks it as an occurrence and makes it the current one. The
// caller still has to set its state, start time and resources and to queue it. Returns 0.
int cmReservation::createFirstOccurrence(int n) {
    CV_WRITE_LOCK(resv_lock, "Reservation");
    if (_current_occurrence != nullptr) {
        // Only this reservation's hold on the former occurrence ends here. If that occurrence is
        // still on a queue, the queue's reference keeps it alive.
        _current_occurrence->rel_ref("cmReservation::createFirstOccurrence");
        _current_occurrence = nullptr;
    }
    cmReservation *c = new cmReservation();
    c->setData(this);
    c->_is_occurrence = true;
    // setData has copied these lists from the reservation. They are emptied because the machines
    // are given per occurrence afterwards, by adding, and cancelled or pending numbers belong to
    // the reservation as a whole.
    c->_machine_names = Vector<string>(0, 5);
    c->_cancelled_ids = Vector<int>(0, 5);
    c->_history_pending = Vector<int>(0, 5);
    // With n equal to 3 the id gets the suffix ".3", which cut_occurrence_id later splits off
    // again. With -1 the id and number stay as setData left them.
    if (n != -1) {
        c->_occurrence_id = n;
        string suffix;
        suffix.sprintf(".%d", n);
        c->_id = _id + suffix;
    }
    c->get_ref("cmReservation::createFirstOccurrence");
    _current_occurrence = c;
    CV_UNLOCK(resv_lock, "Reservation");
    return 0;
}

// Returns the object that is to go on the timer queues: r itself unless its type is 1, else its
// current occurrence. A new reservation starts with occurrence 0 at its own start time. A restored
// one resumes at the number it was told, or 0, moving on past cancelled ones. Returns null if no
// start remains within the expiration.
cmReservation *create_first_occurrence(cmReservation *r, bool restored) {
    if (r->reservationType() != 1) return r;
    int n = 0;
    int64_t t = r->_start_time;
    bool make = !restored;
    if (restored) {
        n = r->_told_current_oid >= 0 ? r->_told_current_oid : 0;
        while (r->isCancelledOccurrence(n)) {
            ++n;
            make = true;
        }
        t = r->_schedule.timeAtIndex(n);
        // A negative expiration means no limit, and a start that falls exactly on the expiration
        // is still accepted. A negative time means the schedule has no such occurrence.
        if (t < 0 || (r->_expiration >= 0 && r->_expiration < t)) return nullptr;
        // A job queue daemon's copy carries only the occurrence's number and
        // state: the occurrence object is made again here.
        make = true;
    }
    if (make && r->createFirstOccurrence(n) != 0) return nullptr;
    cmReservation *c = r->_current_occurrence;
    if (c == nullptr) {
        cvexcept("Reservation %s no first occurrence., file %s, line %d\n", r->id().chars(), "cmReservation",
                 __LINE__);
    }
    if (make) {
        // The told state belongs to the told number only. If number 2 was told as ACTIVE but 2 and
        // 3 are cancelled, n is 4, so the occurrence starts as WAITING and does not inherit the
        // state of another.
        const bool keep_state = restored && r->_told_current_oid == n && r->_told_current_state >= 0;
        if (keep_state) {
            c->_state = r->_told_current_state;
        } else {
            r->setReservationStatus(Reservation::WAITING);
            raise_update(r);
            c->setReservationStatus(Reservation::WAITING);
            raise_update(c);
        }
        // Set before the resources are given and before the caller queues the occurrence, because
        // the setup queue orders its entries by a time that depends on the start.
        c->setReservationStartTime(t, 0);
        give_occurrence_resources(r, c, t, false);
    }
    return c;
}

// Enters r in the global path and c, which is r or its occurrence, on the timer queue that fits
// its state; then brings back the steps that waited for r. Returns true if mode bits were cleared
// on a restored reservation, so false does not by itself mean failure: it is also the result when
// no occurrence could be made.
bool enqueue_reservation(cmReservation *r, bool restored) {
    cm *p = cm::thecm;
    cmReservation *c = create_first_occurrence(r, restored);
    if (c == nullptr) {
        dprintfx(D_ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n", kEnqueue,
                 r->id().chars());
        return false;
    }
    string key = r->id();
    log_enqueue(p->global_reservation_path.enqueue(r, &key), r->id(), "global_reservation_path");

    // Kept to detect a mode change at the end and to tell modeResetMail what the mode was before.
    const int before = c->_flags;
    bool reset = false;
    const int64_t now = time(nullptr);
    const int shared_idle = Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE;
    // Only the states below lead to a timer queue. In any other state the reservation is still in
    // the global path but has no timed action pending.
    switch (c->_state) {
        case Reservation::WAITING: {
            const int ok = res_queue_in(p->reservationSetupQueue, c, "reservationsetupqueue");
            log_enqueue(ok, c->id(), "reservationsetupqueue");
            // A restored reservation that has not reached its setup time keeps its modes. From
            // that time on, with equality counted as reached, they are cleared although the state
            // is still WAITING.
            if (restored && now >= c->setupTime() && (c->_flags & shared_idle) != 0) {
                clear_mode(c, shared_idle,
                           "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state "
                           "whose setup time has "
                           "already passed.\n");
                reset = true;
            }
            break;
        }
        case Reservation::SETUP: {
            // Restored in set-up (its daemon's copy was changed then): its
            // machines are held again, and steps started on them since
            // preempted, as when it was set up.
            r->preemptInvadingSteps();
            // The argument 1 is the same as for an ACTIVE reservation below; ACTIVE_SHARED passes
            // 0.
            Hard::change_reserved_machine_status(c, 1);
            const int ok = res_queue_in(p->reservationStartQueue, c, "reservationstartqueue");
            log_enqueue(ok, c->id(), "reservationstartqueue");
            // No comparison with the clock is needed here, unlike in WAITING: being in SETUP
            // already shows that the setup time was reached.
            if (restored && (c->_flags & shared_idle) != 0) {
                clear_mode(c, shared_idle,
                           "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n");
                reset = true;
            }
            break;
        }
        case Reservation::ACTIVE:
        case Reservation::ACTIVE_SHARED: {
            r->preemptInvadingSteps();
            // The machines are held again as the reservation holds them.
            Hard::change_reserved_machine_status(c, c->_state == Reservation::ACTIVE ? 1 : 0);
            // A restored active reservation does not pass through ReservationStartQueue::process,
            // so both entries made there, on the active path and on the end queue, are made here.
            log_enqueue(p->active_reservation_path.enqueue(c), c->id(), "active_reservation_path");
            const int ok = res_queue_in(p->reservationEndQueue, c, "reservationendqueue");
            log_enqueue(ok, c->id(), "reservationendqueue");
            if (restored && (c->_flags & Reservation::MODE_REMOVE_ON_IDLE) != 0) {
                clear_mode(c, Reservation::MODE_REMOVE_ON_IDLE,
                           "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n");
                reset = true;
            }
            // MODE_SHARED goes only in plain ACTIVE; in ACTIVE_SHARED the bit is kept, as it
            // matches the state. It is handled apart from REMOVE_ON_IDLE, which is cleared in both
            // states.
            if (restored && c->_state == Reservation::ACTIVE && (c->_flags & Reservation::MODE_SHARED) != 0) {
                dprintfx(D_RESERVATION, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n",
                         kEnqueue, c->id().chars(), reservation_state(c->_state));
                CV_WRITE_LOCK(c->resv_lock, "Reservation");
                c->_flags &= ~Reservation::MODE_SHARED;
                CV_UNLOCK(c->resv_lock, "Reservation");
                reset = true;
            }
            break;
        }
        default:
            break;
    }
    if (c != r && reset) {
        // The reservation itself carries the mode its job queue daemon keeps.
        CV_WRITE_LOCK(r->resv_lock, "Reservation");
        r->_flags = c->_flags;
        CV_UNLOCK(r->resv_lock, "Reservation");
    }
    CV_READ_LOCK(c->resv_lock, "Reservation");
    const bool changed = c->_flags != before;
    CV_UNLOCK(c->resv_lock, "Reservation");
    // Called after the lock has been released and only if the flags really differ, so clearing
    // bits that were not set sends nothing.
    if (changed) c->modeResetMail(before);

    // Steps that waited for the reservation are queued again, and so bound.
    for (cmStep *s : orphans_for(p, r->id())) {
        CV_STEP_WRITE_LOCK(s);
        const int was = remove_orphan_step(s);
        if (was) {
            dprintfx(D_RESERVATION | D_QUEUE, "RES:%s: Step %s has been removed from the orphanpath.\n",
                     kEnqueue, s->id().chars());
            show_binding(p, s, r, "\tQueues before dequeue step:\n");
        }
        // Out of every queue and counted again: the limits decide afresh
        // whether the step, no longer waiting for its reservation, is
        // queued.
        p->dequeue_step(s);
        cm_leave_class_trees(s);
        p->add_to_user(s);
        p->enqueue_step(s);
        if (was) show_binding(p, s, r, "\tQueues after enqueue step:\n");
        CV_STEP_UNLOCK(s);
        // Released after the unlock, because dropping the last reference could destroy the step
        // together with the lock.
        s->rel_ref(kEnqueue);
    }
    return reset;
}

// Makes and queues the occurrence that follows the one named in id, or the named one itself if
// include_current is true. Does nothing if the reservation is unknown or not recurring, or if id
// carries no occurrence number. Each return after the lookup releases the reference that came with
// find_reservation.
void processRecurringReservation(const string &id, bool include_current) {
    cm *p = cm::thecm;
    int n = -1;
    const string base = cut_occurrence_id(id, n);
    cmReservation *r = find_reservation(base);
    if (r == nullptr) return;
    if (!r->_recurring || n == -1) {
        r->rel_ref("processRecurringReservation");
        return;
    }
    int index = include_current ? n : n + 1;
    int64_t t = r->_schedule.timeAtIndex(index);
    // Skips cancelled occurrences by time and converts each start back to an index. When the
    // schedule has no more starts, index becomes -1, which ends the loop and leads to the
    // completion branch below.
    while (index != -1 && r->isCancelledOccurrence(index)) {
        t = r->_schedule.nextOccurrence(t + kNextOccurrenceStep);
        index = t < 0 ? -1 : r->_schedule.indexAtTime(t);
    }
    if (index != -1 && t >= 0 && (r->_expiration < 0 || t <= r->_expiration)) {
        if (r->createFirstOccurrence(index) == 0) {
            cmReservation *c = r->_current_occurrence;
            if (c == nullptr)
                cvexcept("Reservation %s no first occurrence., file %s, line %d\n", r->id().chars(),
                         "cmReservation", __LINE__);
            // The reservation itself goes back to WAITING along with its new occurrence, and both
            // update counts rise, so both show as changed.
            r->setReservationStatus(Reservation::WAITING);
            raise_update(r);
            c->setReservationStatus(Reservation::WAITING);
            raise_update(c);
            c->setReservationStartTime(t, 0);
            dprintfx(D_RESERVATION, "RES: processRecurringReservation: Create a new occurrence %s .\n",
                     c->id().chars());
            // Passing true lets the allocation hook choose other resources for this start, which
            // the first occurrence, made with false, does not do.
            give_occurrence_resources(r, c, t, true);
            if (res_queue_in(p->reservationSetupQueue, c, "reservationsetupqueue")) {
                dprintfx(D_RESERVATION,
                         "RES: processRecurringReservation: New occurrence %s enqueue to "
                         "cm::thecm->reservationsetupqueue Successful.\n",
                         c->id().chars());
            } else {
                dprintfx(D_RESERVATION,
                         "RES: processRecurringReservation: New occurrence %s enqueue to "
                         "cm::thecm->reservationsetupqueu Failed!\n",
                         c->id().chars());
            }
        }
    } else {
        // No occurrence is left: every remaining one is cancelled, or the
        // next falls after the expiration. The reservation is complete.
        r->setReservationStatus(Reservation::COMPLETE);
        raise_update(r);
        CV_WRITE_LOCK(r->resv_lock, "void processRecurringReservation(String, bool)");
        // Emptied before queuing so that the reservation really goes: with entries left,
        // ReservationRemoveQueue::set_timestamp would not stamp the end or free the machines, and
        // removeReservationFromQueue would clear the list and keep the reservation in the global
        // path.
        r->_history_pending = Vector<int>(0, 5);
        CV_UNLOCK(r->resv_lock, "void processRecurringReservation(String, bool)");
        res_queue_in(p->reservationRemoveQueue, r, "reservationremovequeue");
    }
    r->rel_ref("processRecurringReservation");
}

// Occurrences are passed over, since enqueue_reservation enters the reservation itself in the
// global path. A reservation with entries in _history_pending stays: this call just clears the
// list, and a later call that finds it empty takes the reservation out.
void removeReservationFromQueue(Reservation *res) {
    cmReservation *r = dynamic_cast<cmReservation *>(res);
    if (r == nullptr || r->_is_occurrence) return;
    if (r->_history_pending.size() == 0) {
        string key = r->id();
        // Keeps r usable for the log line after the dequeue, which may drop the path's hold on it.
        // The count logged is lowered by one to leave this temporary reference out.
        r->get_ref("removeReservationFromQueue");
        cm::thecm->global_reservation_path.dequeue(&key);
        dprintfx(D_RESERVATION,
                 "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n",
                 "void removeReservationFromQueue(Reservation*)", r->id().chars(), r->display_ref() - 1);
        r->rel_ref("removeReservationFromQueue");
    } else {
        CV_WRITE_LOCK(r->resv_lock, "Reservation");
        r->_history_pending = Vector<int>(0, 5);
        CV_UNLOCK(r->resv_lock, "Reservation");
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s has removed some occurrence.\n",
                 "void removeReservationFromQueue(Reservation*)", r->id().chars());
    }
}
