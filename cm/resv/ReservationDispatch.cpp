// The reservations in a backfill pass: the pass over the active
// reservations (each one's waiting bound steps dispatched inside it, then
// its SHARED and REMOVE_ON_IDLE modes applied), the occurrence gate of a
// bound step, and, around one step's placement, the reservation the step
// may use opened (ReservationWindow.cpp) and closed again.
//
// Threads: the negotiator thread, inside Hard::do_dispatching(), holding
// the "Update Queues lock".
#include <vector>

#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/core/cm.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "common/BTreePath.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

const int kBindFirm = 4;

void add_once(Vector<int> &v, int x) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == x) return;
    v.insert(x);
}

// REMOVE_ON_IDLE: the idle reservation leaves the active path and its
// queues for the removal queue, its job queue daemon is told; a recurring
// one gets its next occurrence.
void cancel_idle_reservation(cmReservation *r) {
    static const char *const tag = "Hard::do_dispatching_reservation";
    cm *p = cm::thecm;
    r->get_ref(tag);
    res_queue_out(p->reservationEndQueue, r, "reservationendqueue");
    p->active_reservation_path.dequeue(r);
    dprintfx(D_RESERVATION | D_QUEUE,
             "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
             "active_reservation_path.\n",
             r->id().chars());
    CV_WRITE_LOCK(r->resv_lock, "Reservation");
    if (r->_recurring && r->_occurrence_id != -1) {
        r->_history_pending = Vector<int>(0, 5);
        r->_history_pending.insert(r->_occurrence_id);
        add_once(r->_cancelled_ids, r->_occurrence_id);
    }
    CV_UNLOCK(r->resv_lock, "Reservation");
    r->setReservationStatus(Reservation::CANCEL);
    CV_WRITE_LOCK(r->resv_lock, "Reservation");
    ++r->_update_count;
    CV_UNLOCK(r->resv_lock, "Reservation");
    dprintfx(D_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
             r->id().chars());
    res_queue_out(p->reservationStartQueue, r, "reservationstartqueue");
    res_queue_out(p->reservationEndQueue, r, "reservationendqueue");
    res_queue_in(p->reservationRemoveQueue, r, "reservationremovequeue");
    // Its job queue daemon drops its copy (or, for an occurrence, records
    // it cancelled), as for a removal by command: a copy left there would
    // come back active at the next exchange.
    sendReservationRemoveOrder(r);
    if (r->_recurring) processRecurringReservation(r->id(), false);
    r->rel_ref(tag);
}

}  // namespace

bool Hard::do_dispatching_reservation(long &deadline) {
    static const char *const tag = "Hard::do_dispatching_reservation";
    cm *p = cm::thecm;
    if (p == nullptr) return false;
    bool freed = false;
    std::vector<cmReservation *> idle;
    CV_READ_LOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
    BTreePath walk(&p->active_reservation_path.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmReservation *R = static_cast<cmReservation *>(e);
        // 1.
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        // 2. The bound steps of a recurring reservation wait in the
        // reservation itself, not in its occurrence.
        cmReservation *T = R;
        const bool looked_up = R->_recurring;
        if (looked_up) {
            T = find_reservation(R->baseId());
            if (T == nullptr) continue;
        }
        // 3.
        const int waiting = T->reswaitpath.count();
        if (waiting > 0) {
            dprintfx(D_RESERVATION | D_NEGOTIATE,
                     "RES: Calling do_dispatching for reservation %s with %d steps\n", R->id().chars(),
                     waiting);
            do_dispatching(T->reswaitpath, deadline, R);
        }
        const bool none_waiting = T->reswaitpath.count() == 0;
        const bool none_running = T->resrunningstepspath.count() == 0;
        if ((R->_flags & Reservation::MODE_REMOVE_ON_IDLE) != 0 && none_waiting && none_running) {
            // 4.
            dprintfx(D_ALWAYS,
                     "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                     R->id().chars());
            idle.push_back(R);
            freed = true;
            if (R->_recurring && R->_occurrence_id != -1 && T != R) {
                CV_WRITE_LOCK(T->resv_lock, "Reservation");
                add_once(T->_cancelled_ids, R->_occurrence_id);
                CV_UNLOCK(T->resv_lock, "Reservation");
            }
        } else if ((R->_flags & Reservation::MODE_SHARED) != 0 && R->_state == Reservation::ACTIVE &&
                   none_waiting) {
            // 5.
            dprintfx(D_ALWAYS,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be "
                     "shared.\n",
                     R->id().chars());
            R->setReservationStatus(Reservation::ACTIVE_SHARED);
            CV_WRITE_LOCK(R->resv_lock, "Reservation");
            ++R->_update_count;
            CV_UNLOCK(R->resv_lock, "Reservation");
            freed = true;
            sendReservationData(R);
        }
        // 6.
        if (looked_up) T->rel_ref("cmStep::getReservation");
    }
    for (cmReservation *r : idle) r->get_ref(tag);
    CV_UNLOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
    // The walk's shared lock is given up before the idle reservations
    // leave the path: taking one out changes the tree under the lock
    // taken for writing.
    for (cmReservation *r : idle) {
        cancel_idle_reservation(r);
        r->rel_ref(tag);
    }
    return freed;
}

bool Hard::arrivedOccurrenceDispatchingTime(cmStep *step, cmReservation *reservation) {
    if (step == nullptr || reservation == nullptr || !reservation->_recurring) return true;
    const int current = reservation->_occurrence_id;
    int expected = -1;
    cut_occurrence_id(step->_reservation_id, expected);
    if (expected == -1 || current == -1 || current >= expected) return true;
    if (step->_recurring_step) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d and follow, "
                 "but now "
                 "is %d.\n",
                 step->_reservation_id.chars(), expected, current);
        return false;
    }
    if (step->_reservation_binding != kBindFirm) return true;
    dprintfx(
        D_NEGOTIATE,
        "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, but now is %d.\n",
        step->_reservation_id.chars(), expected, current);
    return false;
}

void Hard::reservation_prepare_schedule_step(cmStep *step, cmReservation *reservation,
                                             SimpleVector<ResourceAllocation *> &removed,
                                             cmReservation *&holder) {
    holder = nullptr;
    if (step == nullptr) return;
    if (reservation == nullptr) {
        // Outside a reservation only a soft-bound step may use its own.
        if (step->_reservation_binding != 8) return;
        cmReservation *own = step->getReservation();
        if (own == nullptr) return;
        int occurrence = -1;
        cut_occurrence_id(step->_reservation_id, occurrence);
        removeReservationVirtualSpace(own, occurrence, removed, holder);
        own->rel_ref("cmStep::getReservation");
        return;
    }
    // An occurrence's machines and timeline entries are kept by its
    // recurring reservation, which frees the current occurrence's.
    cmReservation *own = reservation;
    if (reservation->_is_occurrence) {
        own = find_reservation(reservation->baseId());
        if (own == nullptr) return;
    }
    int occurrence = reservation->_occurrence_id;
    cut_occurrence_id(step->_reservation_id, occurrence);
    removeReservationVirtualSpace(own, occurrence, removed, holder);
    if (own != reservation) own->rel_ref("cmStep::getReservation");
}

void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed,
                                          cmReservation *&holder) {
    if (holder != nullptr) {
        VirtualSpaceTable &vs = virtual_spaces();
        vs.rangeLast = reservation_window_end(holder->endTime());
        PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(holder);
        cm *p = cm::thecm;
        if (p != nullptr && p->_cluster_avail != nullptr) {
            ReservationAllocation *a = new ReservationAllocation(holder);
            p->_cluster_avail->addResourceContainer(
                new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
        }
        cmReservation::setIncludeFirstOccurrence(holder->baseId(), true);
        holder->rel_ref("Hard::removeReservationVirtualSpace");
        holder = nullptr;
    }
    addReservationVirtualSpace(removed, false);
    removed.clear();
}
