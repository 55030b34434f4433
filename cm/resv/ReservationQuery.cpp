// QueryReservations (127): the reservations a query selects, sent to the
// reservation query command (see ReservationCmd.h for the exchange).
//
// The selection is made under "global_reservation_path.lock" (read), each
// selected reservation holding one reference; the reservations are written
// after that lock is released, each under its own read lock.
#include <vector>

#include "cm/core/cm.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Linear search for an exact match. An empty list matches nothing, so a query by id with no ids
// selects no reservation.
bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// The pointer belongs to the list's first string, so it is good only while the list is left
// unchanged. An empty list gives an empty text, which keeps the log calls from indexing element 0.
const char *first_of(const Vector<string> &list) { return list.size() > 0 ? list[0].chars() : ""; }

}  // namespace

// Answers with a record holding the count, then the reservations, then a closing end of record. A
// request that cannot be read gets no answer at all.
int QueryReservationsInboundTransaction::do_command() {
    static const char *const fn = "QueryReservationsCmd";
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got QueryReservationsCmd\n");
    dprintfx(D_PERF, "@@@ QueryReservations\n");
    QueryParms rec(CmdParms::CMD_FROM_COMMAND);
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot receive the query request.\n", fn);
        setStatus(0);
        return 0;
    }
    const int flags = rec.query_flags;
    Vector<string> ids, users, groups, hosts, bps;
    copy_list(ids, rec.reservation_list);
    copy_list(users, rec.user_list);
    copy_list(groups, rec.group_list);
    copy_list(hosts, rec.host_list);
    copy_list(bps, rec.bp_list);
    // A request that is not served does not end the command: the selection is skipped and the
    // client still gets a regular answer with count 0.
    const bool served = initialize_for_usercommand(&rec) != 0;

    // This chain only writes log lines and selects nothing. It runs before the lists are cleared
    // below, so the sizes shown are those the client sent.
    if (flags & QueryParms::QUERY_ALL) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (flags & QueryParms::QUERY_RESERVATION_ID) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", ids.size());
    } else {
        if (flags & QueryParms::QUERY_HOST)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     hosts.size(), first_of(hosts));
        if (flags & QueryParms::QUERY_USER)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     users.size());
        if (flags & QueryParms::QUERY_GROUP)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     groups.size());
        if (flags & QueryParms::QUERY_VQ_BASE_PARTITION)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_VQ_BASE_PARTITION: %d VQ BPs are on the list; first "
                     "one is %s\n",
                     bps.size(), first_of(bps));
    }
    // A filter bit without its list does not filter.
    if (!(flags & QueryParms::QUERY_USER)) users.clear();
    if (!(flags & QueryParms::QUERY_GROUP)) groups.clear();
    // For example, a request with two hosts but without QUERY_HOST reaches selectReservation with
    // an empty host list.
    if (!(flags & QueryParms::QUERY_HOST)) hosts.clear();
    if (!(flags & QueryParms::QUERY_VQ_BASE_PARTITION)) bps.clear();

    std::vector<cmReservation *> chosen;
    cm *p = cm::thecm;
    if (served && p != nullptr) {
        CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
        BTreePath walk(&p->global_reservation_path.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmReservation *r = static_cast<cmReservation *>(e);
            bool take;
            // The id list is tested first and decides alone: with QUERY_RESERVATION_ID set, the
            // user, group, host and partition lists are not looked at. Those four count only when
            // neither this bit nor QUERY_ALL is set.
            if (flags & QueryParms::QUERY_RESERVATION_ID)
                take = listed(ids, r->id());
            else if (flags & QueryParms::QUERY_ALL)
                take = true;
            else
                take = r->selectReservation(users, groups, hosts, bps);
            if (!take) {
                dprintfx(D_RESERVATION,
                         "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                         r->id().chars());
                continue;
            }
            // Taken while the path lock is still held. Once that lock is released, a reservation
            // may leave the path, and this reference is what keeps the pointer in chosen valid
            // until it has been sent.
            r->get_ref(fn);
            chosen.push_back(r);
        }
        CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    }

    CvStream *s = getStream();
    s->encode();
    // The count goes out before the reservations, in its own record, so the client knows how many
    // to expect. The selection is complete by now, so the number cannot change: three chosen
    // reservations announce 3, none announces 0.
    int count = static_cast<int>(chosen.size());
    const bool counted = s->route(count) && s->endofrecord(true);
    if (!counted)
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send the number of reservations to API.\n");
    // Set only after the count has gone out, and put back to 0 once the closing record is done, so
    // it covers just the reservations and their end of record.
    s->set_route_flag(ROUTE_FLAG);
    // The loop runs even when the count could not be sent, because each chosen reservation still
    // has a reference to give back. In that case nothing is written.
    for (cmReservation *r : chosen) {
        if (counted) {
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n",
                     r->id().chars());
            // Only this reservation is locked while it is encoded, so a slow client does not block
            // changes to the others or to the path.
            CV_READ_LOCK(r->resv_lock, fn);
            Element *e = r;
            const int sent = Element::route_encode(*s, e);
            CV_UNLOCK(r->resv_lock, fn);
            if (!sent)
                dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                         r->id().chars());
        }
        r->rel_ref(fn);
    }
    // One end of record closes all the reservations together. It is skipped when the count failed,
    // and status 1 needs both to have succeeded.
    const bool ended = counted && s->endofrecord(true);
    if (counted && !ended)
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    s->set_route_flag(0);
    setStatus(ended ? 1 : 0);
    return status();
}
