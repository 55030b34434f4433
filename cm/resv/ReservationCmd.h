// Advance reservation transactions of the negotiator: the commands that
// make, change, remove and query reservations (not served here yet), the
// orders to a reservation's job queue daemon, and the reconciliation a job
// queue daemon starts (ReservationSync, 132).
//
//   code  order                                  body                            reply
//   124   ChangeReservationOutboundTransaction   the whole reservation object    one int ack
//   125   RemoveReservationOutboundTransaction   id (string), actual end (int),  one int ack
//                                                reservation type (int),
//                                                HistoryPendingOccurrences
//                                                (int vector)
// Both hold a reference on the reservation until they are deleted, and are
// queued on the reservation's job queue daemon machine (cm_queue_order).
// The actual end travels as an int: a time past 2147483647 is sent as
// 2147483647, one before the epoch as 0. An answer other than 0 is logged
// with the reservation's id.
//
// ReservationSync (132, from a job queue daemon identity): the exchange of
// syncReservations (ReservationSync.cpp), the end of the record, then one
// int acknowledgement from the daemon.
#ifndef CM_RESV_RESERVATIONCMD_H
#define CM_RESV_RESERVATIONCMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class Reservation;
class cmReservation;

class MakeReservationInboundTransaction : public UserCommand {
public:
    MakeReservationInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(MakeReservationInboundTransaction)
};

class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(ChangeReservationInboundTransaction)
};

class RemoveReservationInboundTransaction : public UserCommand {
public:
    RemoveReservationInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(RemoveReservationInboundTransaction)
};

// QueryReservations (127, ReservationQuery.cpp): a QueryParms record in;
// out one record holding the number n of the reservations selected, then
// one record holding those n reservations (route flag 0x3800007f), in the
// order of the reservation tree. Selection: with QUERY_RESERVATION_ID
// (0x800) the listed ids; else with QUERY_ALL every reservation; else those
// the user, group, host and base partition lists select.
class QueryReservationsInboundTransaction : public UserCommand {
public:
    enum { ROUTE_FLAG = 0x3800007f };
    QueryReservationsInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
};
// Whether the lists select r: each non-empty list must match (users: the
// owner; groups: the owning group; hosts: one of its machines; base
// partitions: one of its partition's).
bool selectReservation(const Reservation &r, const Vector<string> &users, const Vector<string> &groups,
                       const Vector<string> &hosts, const Vector<string> &bps);

class ReservationSyncInboundTransaction : public InboundScheddTransAction {
public:
    ReservationSyncInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    int do_command() override;
};

class ChangeReservationOutboundTransaction : public OutboundTransAction {
public:
    enum { CODE = 124 };
    explicit ChangeReservationOutboundTransaction(cmReservation *r);
    ~ChangeReservationOutboundTransaction() override;
    int do_command() override;

    cmReservation *_reservation;  // one reference
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
public:
    enum { CODE = 125 };
    explicit RemoveReservationOutboundTransaction(Reservation *r);
    ~RemoveReservationOutboundTransaction() override;
    int do_command() override;

    Reservation *_reservation;  // one reference
};

#endif
