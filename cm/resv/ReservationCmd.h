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
//
// ReservationSync (132, from a job queue daemon identity): the exchange of
// syncReservations (ReservationSync.cpp), the end of the record, then one
// int acknowledgement from the daemon.
#ifndef CM_RESV_RESERVATIONCMD_H
#define CM_RESV_RESERVATIONCMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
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

class QueryReservationsInboundTransaction : public UserCommand {
public:
    QueryReservationsInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryReservationsInboundTransaction)
};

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
