// The orders the negotiator's machine accounting sends when a job queue
// daemon or an execution daemon comes (back) up:
//   VerifyJobsOutboundTransaction            50   to an execution daemon
//   SendAllJobsCommand                       25 (181 after RemoteScheddReset)
//   EnableNegotiatorQueueOutboundTransaction 118 (182 after RemoteScheddReset)
//   SendAllReservationsOutboundTransaction   131
// All are stream transactions. Their bodies belong to the transaction
// handlers; until those arrive each order sends an empty record and keeps
// the send result. The job queue daemon orders carry the delivery settings
// 3, 2.
//
// cm_queue_order(machine, tx, to_schedd) puts an order on the machine's
// queue to its job queue daemon (to_schedd) or execution daemon. A test may
// install an observer that sees each order first and may take it over
// (answer 1: the observer owns the order and nothing is queued).
#ifndef CM_TX_SCHEDDORDERS_H
#define CM_TX_SCHEDDORDERS_H

#include "cvapi/process/TransAction.h"

class cmMachine;

class CmEmptyOrder : public OutboundTransAction {
public:
    CmEmptyOrder(int code, int to_schedd);
    ~CmEmptyOrder() override;
    int do_command() override;
};

class VerifyJobsOutboundTransaction : public CmEmptyOrder {
public:
    VerifyJobsOutboundTransaction() : CmEmptyOrder(50, 0) {}
};

class SendAllJobsCommand : public CmEmptyOrder {
public:
    explicit SendAllJobsCommand(int code = 25) : CmEmptyOrder(code, 1) {}
};

class EnableNegotiatorQueueOutboundTransaction : public CmEmptyOrder {
public:
    explicit EnableNegotiatorQueueOutboundTransaction(int code = 118) : CmEmptyOrder(code, 1) {}
};

class SendAllReservationsOutboundTransaction : public CmEmptyOrder {
public:
    SendAllReservationsOutboundTransaction() : CmEmptyOrder(131, 1) {}
};

typedef int (*CmOrderObserver)(cmMachine *machine, OutboundTransAction *tx, int to_schedd);
// Installs the observer (null: none); answers the previous one.
CmOrderObserver cm_set_order_observer(CmOrderObserver fn);
// Queues `tx` (which the queue or the observer then owns).
int cm_queue_order(cmMachine *machine, OutboundTransAction *tx, int to_schedd);

#endif
