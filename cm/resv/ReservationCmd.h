// Advance reservation commands and the reservation synchronisation.
#ifndef CM_RESV_RESERVATIONCMD_H
#define CM_RESV_RESERVATIONCMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"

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

class ReservationSyncInboundTransaction : public InboundTransAction {
public:
    ReservationSyncInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(ReservationSyncInboundTransaction)
};

#endif
