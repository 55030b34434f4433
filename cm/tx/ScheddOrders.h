// The orders the negotiator's machine accounting sends when a job queue
// daemon comes (back) up (the execution daemon's VerifyJobs order, 50, is
// in cm/core/CoreTransactions.h):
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

#include <cstdint>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvStream;
class cmMachine;

// ---- what every order's body uses
// The host of the machine whose queue runs the order ("" when none).
const char *order_peer_host(OutboundTransAction *tx);
// Ends the request record (flushed), traced under D_STREAM.
int order_end_record(CvStream &s);
// Reads the one-int reply into *ack (-1 first) and skips the rest of its
// record. 1 when the int was read.
int order_read_ack(CvStream &s, int *ack);
// The local cluster's name for the multi-cluster orders ("" when this
// cluster has no record of its own).
string order_local_cluster_name();
// A time as local date text, without the newline.
string order_time_text(int64_t when);
// Times travel as ints: a 64-bit time saturated into 0..2147483647.
int wire_time(int64_t t);

class CmEmptyOrder : public OutboundTransAction {
public:
    CmEmptyOrder(int code, int to_schedd);
    ~CmEmptyOrder() override;
    int do_command() override;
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
