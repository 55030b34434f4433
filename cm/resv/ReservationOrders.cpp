// The orders to a reservation's job queue daemon: its whole record when it
// becomes active or changes (ChangeReservation, 124) and its removal
// (RemoveReservation, 125). See ReservationCmd.h for the bodies.
#include "cm/model/cmMachine.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Queues `tx` to the job queue daemon of `host`; the order is dropped (and
// logged) when no machine answers to the name.
void queue_to_schedd(const string &host, OutboundTransAction *tx, const char *what) {
    // The lookup hands back a reference that is given up at the end of the function, on both the
    // queued and the dropped path.
    Machine *m = Machine::get_machine(host.chars());
    // The cast yields null both for a null m and for a machine that is not a cmMachine, so either
    // case takes the drop path.
    cmMachine *cmm = dynamic_cast<cmMachine *>(m);
    if (cmm == nullptr) {
        dprintfx(D_ALWAYS, "RES: %s: no machine %s for the reservation's Schedd; the order is dropped.\n",
                 what, host.chars());
        // The order was never queued, so it is still owned here. Deleting it runs the destructor,
        // which also gives back the reference the order holds on its reservation.
        delete tx;
    } else {
        // From here on the order belongs to the queue, so tx must not be used or deleted after
        // this call.
        cm_queue_order(cmm, tx, 1);
    }
    if (m != nullptr) m->rel_ref("Machine::get_machine");
}

// A job queue daemon answers 0 when it stored what the order said; any
// other answer is logged with the reservation's id (the order is not sent
// again: the next exchange, 131, reconciles the two).
void log_refusal(const char *fn, int ack, const string &id) {
    // CV_REPLY_NOT_SERVED is passed over silently, just like 0. The callers set status 1 after
    // this call whatever the answer was, so a refusal does not count as a failed delivery.
    if (ack != 0 && ack != CV_REPLY_NOT_SERVED)
        dprintfx(D_ALWAYS, "RES: %s: Schedd answered %d for reservation %s.\n", fn, ack, id.chars());
}

}  // namespace

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation *r)
    : OutboundTransAction(CODE, STREAM), _reservation(r) {
    setDelivery(3, 2);
    // The order runs some time after it is queued, so it holds its own reference to keep the
    // reservation alive until the destructor gives it back under the same tag.
    _reservation->get_ref("ChangeReservationOutboundTransaction");
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
    _reservation->rel_ref("ChangeReservationOutboundTransaction");
}

// Sends the reservation as one record and waits for the answer. Status 0 with return 0 means the
// exchange broke off (no stream, a failed write or no ack), while 1 means that an answer was read,
// whatever its value.
int ChangeReservationOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (s == nullptr) {
        setStatus(0);
        return 0;
    }
    s->encode();
    // The whole object is encoded under the read lock, so the daemon gets one consistent state.
    // That state is the one at sending time, so changes made after queueing are included.
    CV_READ_LOCK(_reservation->resv_lock, "ChangeReservationOutboundTransaction::do_command");
    dprintfx(
        D_RESERVATION,
        "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
        "Schedd.\n",
        _reservation->id().chars());
    Element *e = _reservation;
    const int sent = Element::route_encode(*s, e);
    // Unlocked before the result is checked, so that no early return leaves the lock held and
    // writers are not kept out while the daemon's answer is awaited.
    CV_UNLOCK(_reservation->resv_lock, "ChangeReservationOutboundTransaction::do_command");
    if (!sent) {
        dprintfx(
            D_ALWAYS,
            "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
            "Schedd.\n");
        setStatus(0);
        return 0;
    }
    if (!order_end_record(*s)) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        setStatus(0);
        return 0;
    }
    // Starts at -1 so that the failure message below has a defined value to print.
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. "
                 "ack=%d.\n",
                 ack);
        setStatus(0);
        return 0;
    }
    log_refusal("ChangeReservationOutboundTransaction::do_command", ack, _reservation->id());
    setStatus(1);
    return 1;
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation *r)
    : OutboundTransAction(CODE, STREAM), _reservation(r), _pending(0, 5) {
    setDelivery(3, 2);
    _reservation->get_ref("RemoveReservationOutboundTransaction");
    // The order accepts a plain Reservation, and resv_lock is reached through cmReservation. For
    // other reservations the cast gives null and the fields are read without locking.
    cmReservation *locked = dynamic_cast<cmReservation *>(_reservation);
    if (locked != nullptr) CV_READ_LOCK(locked->resv_lock, "RemoveReservationOutboundTransaction");
    // The pending occurrences are captured when the order is built; the id, end time and type are
    // read only in do_command. A change to _history_pending between queueing and sending therefore
    // does not reach this order.
    _pending = _reservation->_history_pending;
    if (locked != nullptr) CV_UNLOCK(locked->resv_lock, "RemoveReservationOutboundTransaction");
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
    _reservation->rel_ref("RemoveReservationOutboundTransaction");
}

// Sends four values in one record and waits for the answer, with the same status rules as the
// change order.
int RemoveReservationOutboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoveReservationOutboundTransaction::do_command()";
    CvStream *s = getStream();
    if (s == nullptr) {
        setStatus(0);
        return 0;
    }
    s->encode();
    cmReservation *locked = dynamic_cast<cmReservation *>(_reservation);
    if (locked != nullptr) CV_READ_LOCK(locked->resv_lock, fn);
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", fn, _reservation->id().chars());
    // The values are gathered into locals under the lock, so the routing below runs after it is
    // released and cannot hold up a writer.
    string id = _reservation->id();
    int end = wire_time(_reservation->_actual_end);
    int type = _reservation->reservationType();
    Vector<int> pending = _pending;
    if (locked != nullptr) CV_UNLOCK(locked->resv_lock, fn);
    const char *failed = nullptr;
    // The order on the wire is id, end time, type, pending occurrences, end of record, and the
    // receiver has to read them in that order. The chain stops at the first failure: if the end
    // time cannot be sent, neither the type nor anything after it is tried.
    if (!s->route(id))
        failed = "RES: %s: failed to send the reservation_id to Schedd.\n";
    else if (!s->route(end))
        failed = "RES: %s: failed to send the actual end time to Schedd.\n";
    else if (!s->route(type))
        failed = "RES: %s: failed to send the reservation type to Schedd.\n";
    else if (!s->route(pending))
        failed = "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n";
    else if (!order_end_record(*s))
        failed = "RES: %s: Error routing endofrecord.\n";
    if (failed != nullptr) {
        // Each text that failed can point to holds exactly one %s, filled by fn; a new one must
        // keep to that.
        dprintfx(D_ALWAYS, failed, fn);
        setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", fn);
        setStatus(0);
        return 0;
    }
    log_refusal(fn, ack, id);
    setStatus(1);
    return 1;
}

void sendReservationData(cmReservation *r) {
    if (r == nullptr) return;
    // The constructor takes its reference before the order is queued, so a caller holding one of
    // its own may release it once this returns.
    queue_to_schedd(r->_schedd_host, new ChangeReservationOutboundTransaction(r), "sendReservationData");
}

// Takes the base class, unlike sendReservationData, so a reservation that is not a cmReservation
// can be removed too. A null pointer is ignored.
void sendReservationRemoveOrder(Reservation *r) {
    if (r == nullptr) return;
    queue_to_schedd(r->_schedd_host, new RemoveReservationOutboundTransaction(r),
                    "sendReservationRemoveOrder");
}
