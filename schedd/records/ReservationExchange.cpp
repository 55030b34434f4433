// The job queue daemon's side of the reservation exchange that the central
// manager starts (SendAllReservationsCmd, 131); see RecordTransactions.h.
#include "common/BTreePath.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/RecordTransactions.h"

// Sends the central manager the reservations the daemon holds, then reads the manager's list back
// over the same stream. Both lists have one form: reservation elements, then an element of another
// kind as the end mark. The received reservations are only logged and counted before they are
// freed; the daemon's own tree is not changed here. The status ends as 1 only when both directions
// went through.
int SendAllReservationsInboundTransaction::do_command() {
    static const char *const fn = "SendAllReservationsInboundTransaction::do_command";
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (s == nullptr || d == nullptr) {
        setStatus(0);
        return 0;
    }
    // The request record carries nothing the daemon reads.
    s->decode();
    if (!s->skiprecord()) {
        setStatus(0);
        return 0;
    }
    s->encode();
    int ok = 1;
    int sent = 0;
    // Held over the whole walk because the path steps through the live tree. A failed send ends
    // the loop instead of returning, so the lock is released on that path too.
    d->globalScheddReservationTreeLock.pr();
    BTreePath path(&d->scheddReservationTree);
    for (void *e = path.locate_first(); e != nullptr && ok; e = path.locate_next()) {
        Reservation *r = dynamic_cast<Reservation *>(static_cast<Context *>(e));
        if (r == nullptr)
            continue;
        Element *el = r;
        ok = Element::route_encode(*s, el);
        sent += ok ? 1 : 0;
    }
    d->globalScheddReservationTreeLock.v();
    Element *end = Element::allocate_int(0);
    ok = ok && Element::route_encode(*s, end) && s->endofrecord(true);
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: %s: Error sending reservations to the central manager.\n", fn);
        setStatus(0);
        return 0;
    }
    s->decode();
    int received = 0;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(*s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, "RES_SYNC: %s: Error receiving reservations from the central manager.\n", fn);
            setStatus(0);
            return 0;
        }
        const bool is_reservation = dynamic_cast<Reservation *>(e) != nullptr;
        if (is_reservation) {
            dprintfx(D_RESERVATION, "RES_SYNC: %s: Received reservation %s from the central manager.\n", fn,
                     static_cast<Reservation *>(e)->id().chars());
            ++received;
        }
        // The kind was taken before this call because the element is gone afterwards; the end mark
        // is freed here as well.
        Element::free_decoded(e);
        if (!is_reservation)
            break;
    }
    ok = s->skiprecord();
    dprintfx(D_RESERVATION, "RES_SYNC: %s: sent %d reservations, received %d.\n", fn, sent, received);
    setStatus(ok ? 1 : 0);
    return status();
}
