// RemoveReservation (125): a user cancels reservations, or occurrences of
// recurring ones (see ReservationCmd.h for the exchange). The negotiator
// answers once it has read the request, chooses what the request names,
// then cancels what the requester may cancel: out of the reservation
// queues and the active path, into the remove queue, and a remove order
// (125) to the job queue daemon that owns it.
//
// Locks: "global_reservation_path.lock" (read) for the walk of every
// reservation, and each reservation's own lock around its lists, while
// selecting; the "Update Queues lock" (write) while cancelling.
#include <algorithm>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RemoveReservationParms.h"
#include "cvapi/streams/CvStream.h"

namespace {

const char *const kTag = "RemoveReservationInboundTransaction";

bool has(const Vector<int> &list, int value) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == value) return true;
    return false;
}

// Marks occurrence `oid` of r cancelled and its history to be recorded.
void mark_occurrence(cmReservation *r, int oid) {
    CV_WRITE_LOCK(r->resv_lock, kTag);
    if (!has(r->_cancelled_ids, oid)) r->_cancelled_ids.insert(oid);
    if (!has(r->_history_pending, oid)) r->_history_pending.insert(oid);
    CV_UNLOCK(r->resv_lock, kTag);
}

// The whole of r is to be cancelled.
void clear_history_pending(cmReservation *r) {
    CV_WRITE_LOCK(r->resv_lock, kTag);
    r->_history_pending = Vector<int>(0, 5);
    CV_UNLOCK(r->resv_lock, kTag);
}

void raise_update_count(cmReservation *r) {
    CV_WRITE_LOCK(r->resv_lock, kTag);
    ++r->_update_count;
    CV_UNLOCK(r->resv_lock, kTag);
}

// Counts r again for its owner, its group and the cluster: the CANCEL state
// an occurrence's cancellation passes r through stops counting it, while r
// goes on.
void count_again(cmReservation *r) {
    CV_WRITE_LOCK(r->resv_lock, kTag);
    if (!r->_is_occurrence && r->_user_rec != nullptr && r->_group_rec != nullptr) {
        ++r->_user_rec->cur_total_reservations;
        ++r->_group_rec->cur_total_reservations;
        ++cmReservation::cur_total_reservations;
    }
    CV_UNLOCK(r->resv_lock, kTag);
}

// Takes r out of the set-up, start and end queues and the active path.
void dequeue_everywhere(cm *p, cmReservation *r) {
    const char *setup = res_queue_out(p->reservationSetupQueue, r, "reservationsetupqueue") ? "OK" : "NOTOK";
    const char *start = res_queue_out(p->reservationStartQueue, r, "reservationstartqueue") ? "OK" : "NOTOK";
    const char *end = res_queue_out(p->reservationEndQueue, r, "reservationendqueue") ? "OK" : "NOTOK";
    const char *active = p->active_reservation_path.dequeue(r) ? "OK" : "NOTOK";
    dprintfx(
        D_RESERVATION,
        "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
        "queues(%s) and active_reservation_path(%s).\n",
        r->id().chars(), setup, start, end, active);
}

void log_cancelled(const cmReservation *r) {
    dprintfx(D_RESERVATION,
             "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
             r->id().chars());
}

// The current occurrence f of r (and r with it) to CANCEL; the occurrence's
// history is to be recorded.
void cancel_current(cmReservation *r, cmReservation *f) {
    CV_WRITE_LOCK(f->resv_lock, kTag);
    f->_history_pending = Vector<int>(0, 5);
    f->_history_pending.insert(f->_occurrence_id);
    CV_UNLOCK(f->resv_lock, kTag);
    f->setReservationStatus(Reservation::CANCEL);
    r->setReservationStatus(Reservation::CANCEL);
}

// r into the remove queue, and the order to its job queue daemon.
void queue_removal(cm *p, cmReservation *r) {
    res_queue_in(p->reservationRemoveQueue, r, "reservationremovequeue");
    sendReservationRemoveOrder(r);
}

const char *scheduler_kind_name(int kind) {
    static const char *const names[] = {"HOLD_AND_DEFER", "BACKFILL", "API"};
    return kind >= 0 && kind <= 2 ? names[kind] : names[0];
}

}  // namespace

RemoveReservationInboundTransaction::RemoveReservationInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m) {}

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    for (cmReservation *r : _selection) r->rel_ref(kTag);
    cm::tapNegotiatorThread();
}

bool RemoveReservationInboundTransaction::mayRemove(const cmReservation *r) const {
    return _admin || (_requester.length() > 0 && r->_owner == _requester);
}

int RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_RESERVATION, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(D_PERF, "@@@ RemoveReservation\n");
    cm *p = cm::thecm;
    const int kind = p && p->scheduler() ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_WRONG_SCHEDULER), scheduler_kind_name(kind));
        // The request is passed over, so that the connection stays in step.
        if (CvStream *s = getStream()) {
            s->decode();
            s->skiprecord();
        }
        answer(RESERVATION_WRONG_SCHEDULER);
        setStatus(1);
        return 1;
    }
    CvRemoveReservationParms rec;
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
        setStatus(0);
        return 0;
    }
    copy_list(_reservations, rec.reservation_ids);
    copy_list(_users, rec.user_list);
    copy_list(_groups, rec.group_list);
    copy_list(_hosts, rec.host_list);
    copy_list(_bp_names, rec.bp_list);
    _begin = rec.begin_time;
    _end = rec.end_time;
    if (!initialize_for_usercommand(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
        setStatus(0);
        return 0;
    }
    rec.printData("RemoveReservationCmd");
    setStatus(1);
    _requester = userName();
    _admin = isCorvaneAdministrator();
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isCVadmin=%d, securityId=%s\n",
             _requester.chars(), _admin, identity().userName().chars());
    if (p == nullptr) {
        answer(0);
        return 1;
    }
    selectReservations();
    // A request whose every reservation belongs to others is refused, so
    // that the requester hears it; the removal goes on whether or not the
    // answer reached the requester.
    int allowed = 0, refused = _refused;
    for (cmReservation *r : _selection) (mayRemove(r) ? allowed : refused) += 1;
    answer(refused > 0 && allowed == 0 ? RESERVATION_NO_PERMISSION : 0);
    processReservations();
    return 1;
}

void RemoveReservationInboundTransaction::selectReservations() {
    cm *p = cm::thecm;
    const bool all = _reservations.size() == 1 && _reservations[0] == "all";
    if (_reservations.size() == 0 || all) {
        std::vector<cmReservation *> whole;
        CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
        BTreePath walk(&p->global_reservation_path.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmReservation *r = static_cast<cmReservation *>(e);
            if (!all && !r->selectReservation(_users, _groups, _hosts, _bp_names, _begin, _end)) continue;
            r->get_ref(kTag);
            _selection.push_back(r);
            if (r->_recurring && _begin <= 0 && _end <= 0) whole.push_back(r);
        }
        CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
        // A recurring reservation chosen without times goes whole, whatever
        // an earlier request left on its history-pending list.
        for (cmReservation *r : whole) clear_history_pending(r);
    } else {
        for (int i = 0; i < _reservations.size(); ++i) selectById(_reservations[i]);
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(_selection.size()));
}

void RemoveReservationInboundTransaction::selectById(const string &id) {
    int oid = -1;
    const string base = cut_occurrence_id(id, oid);
    cmReservation *r = find_reservation(id);
    if (r == nullptr && oid >= 0) r = find_reservation(base);
    if (r == nullptr) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", id.chars());
        return;
    }
    if (!r->_recurring) {
        _selection.push_back(r);  // the look-up's reference
        return;
    }
    if (!mayRemove(r)) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 _requester.chars(), id.chars());
        ++_refused;
        r->rel_ref("find_reservation");
        return;
    }
    CV_READ_LOCK(r->resv_lock, kTag);
    const int cur = r->_current_occurrence != nullptr ? r->_current_occurrence->_occurrence_id : -1;
    const int64_t expiration = r->_expiration;
    const bool pending = r->_history_pending.size() > 0;
    const bool cancelled = oid >= 0 && has(r->_cancelled_ids, oid);
    CV_UNLOCK(r->resv_lock, kTag);

    bool keep = false;
    if (oid >= 0 && oid < cur) {
        // That occurrence has passed.
    } else if (oid >= 0 && expiration > 0 && r->_schedule.timeAtIndex(oid) > expiration) {
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the system.\n",
                 id.chars());
    } else if (std::find(_selection.begin(), _selection.end(), r) != _selection.end()) {
        // Chosen before by this request: a whole reservation stays whole,
        // and an occurrence cancelled by an earlier request is not
        // recorded again.
        if (pending) {
            if (oid < 0)
                clear_history_pending(r);
            else if (!cancelled)
                mark_occurrence(r, oid);
        }
    } else if (oid < 0) {
        clear_history_pending(r);
        keep = true;
    } else if (cancelled) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Reservation %s has been removed.\n", id.chars());
    } else {
        mark_occurrence(r, oid);
        keep = true;
    }
    if (keep)
        _selection.push_back(r);
    else
        r->rel_ref("find_reservation");
}

void RemoveReservationInboundTransaction::processReservations() {
    cm *p = cm::thecm;
    CmQueuesLock lock(p, "RemoveReservationCmd");
    for (cmReservation *r : _selection) {
        if (r->isFinal()) {
            dprintfx(
                D_RESERVATION,
                "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                r->id().chars(), reservation_state(r->_state));
        } else if (!mayRemove(r)) {
            dprintfx(D_RESERVATION,
                     "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     _requester.chars(), r->id().chars());
        } else if (!r->_recurring) {
            removeOneTime(r);
        } else {
            removeRecurring(r);
        }
        r->rel_ref(kTag);
    }
    _selection.clear();
}

void RemoveReservationInboundTransaction::removeOneTime(cmReservation *r) {
    cm *p = cm::thecm;
    dequeue_everywhere(p, r);
    r->setReservationStatus(Reservation::CANCEL);
    raise_update_count(r);
    log_cancelled(r);
    queue_removal(p, r);
}

void RemoveReservationInboundTransaction::removeRecurring(cmReservation *r) {
    cm *p = cm::thecm;
    cmReservation *f = r->_current_occurrence;
    if (f == nullptr)
        cvexcept("Reservation %s no first occurrence., file %s, line %d\n", r->id().chars(), __FILE__,
                 __LINE__);
    const int cur = f->_occurrence_id;
    // The occurrences the request's period covers.
    int first = -1;
    if (_begin > 0) {
        first = r->_schedule.getFirstIncludeInterruptID(static_cast<time_t>(_begin),
                                                        static_cast<time_t>(r->_expiration), r->_duration);
        if (first == -1) return;
        if (first == cur && f->endTime() <= _begin)
            first = cur + 1;
        else if (first == cur + 1 && f->endTime() > _begin)
            first = cur;
    }
    if (_end > 0) {
        int last = r->_schedule.getLastInterruptID(static_cast<time_t>(_end),
                                                   static_cast<time_t>(r->_expiration), r->_setup_time);
        if (last == -1) return;
        if (last == cur && f->setupTime() >= _end)
            last = cur - 1;
        else if (last + 1 == cur && f->setupTime() < _end)
            last = cur;
        for (int oid = std::max(first, cur); oid <= last; ++oid)
            if (!r->isCancelledOccurrence(oid)) mark_occurrence(r, oid);
    }
    CV_READ_LOCK(r->resv_lock, kTag);
    const int pending = r->_history_pending.size();
    const bool current_named = has(r->_history_pending, cur);
    CV_UNLOCK(r->resv_lock, kTag);

    if ((_begin > 0 || _end > 0) && pending == 0) {
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been cancelled\n",
                 r->id().chars());
        return;
    }
    if (pending == 0) {
        // The whole reservation: its current occurrence, then itself.
        dequeue_everywhere(p, f);
        log_cancelled(f);
        cancel_current(r, f);
        queue_removal(p, f);
        raise_update_count(r);
        log_cancelled(r);
        queue_removal(p, r);
        return;
    }
    if (current_named) {
        // The current occurrence, maybe with later ones: the next one left
        // becomes current.
        if (!mayRemove(f)) {
            dprintfx(D_RESERVATION,
                     "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     _requester.chars(), f->id().chars());
            return;
        }
        dequeue_everywhere(p, f);
        cancel_current(r, f);
        queue_removal(p, f);
        processRecurringReservation(f->id(), false);
        // Still counted while it goes on (and counted out once when no
        // occurrence is left).
        count_again(r);
        if (pending > 1) {
            raise_update_count(r);
            log_cancelled(r);
            queue_removal(p, r);
        } else {
            // The occurrence's own order tells its job queue daemon; nothing
            // is left pending on the reservation itself.
            clear_history_pending(r);
        }
        return;
    }
    // Only later occurrences.
    r->setReservationStatus(Reservation::CANCEL);
    raise_update_count(r);
    r->setReservationStatus(Reservation::WAITING);
    count_again(r);
    log_cancelled(r);
    queue_removal(p, r);
}
