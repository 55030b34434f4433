// Checkpoints of the daemon's running steps: the orders that ask for one
// and the execution side's reports about it.
//
// 94 CkptOrder (ScheddCkptOrderInboundTransaction): one CkptParms record,
//    answered with the int 1 once it was read. The order is checked
//    against the step (kind, state, the user's right to it, whether the
//    step checkpoints), the step is marked (checkpointing, the requester's
//    host and port, the kind, a forwarded request's origin) and a thread
//    of its own queues the order to the execution daemon of the step's
//    first machine. Where the order comes from is the connection's: an
//    order counts as an execution daemon's (origin 3) only from a daemon
//    identity on one of the step's machines; every other order is a
//    user's (origin 0) and passes the user checks with the connection's
//    user. A refused order is answered to a waiting requester as a start
//    failure (a CkptUpdate of event 4 with the reason); an abort is never
//    answered.
// 93 CkptUpdate (ScheddCkptUpdateInboundTransaction): the execution side's
//    report (start, end, start failure) from a daemon identity on one of
//    the step's machines; not answered. A start goes to the negotiator; an
//    end and a start failure go to the waiting requester (in this cluster
//    as 93 on its port, for another cluster's request as 146 to the job
//    queue daemon that took the request in) and, for an end, to the
//    negotiator; the step is stored; an interactive SavoPlex step that was
//    flushed or removed during its checkpoint is then vacated or removed.
// 146 RemoteCkptUpdate (ScheddRemoteCkptUpdateInboundTransaction): an
//    update for a request of another cluster, from a daemon identity;
//    answered with the int 1, then handed on to that cluster's outbound
//    job queue daemon as a return record (136).
//
// Sent: 94 to the execution daemon (three tries; then the order's
// ckptOrderFailure), 93 to the negotiator and to waiting commands, 146 to
// another job queue daemon (three tries each).
#ifndef SCHEDD_RECORDS_CKPTORDERS_H
#define SCHEDD_RECORDS_CKPTORDERS_H

#include "cvapi/model/CkptTransactions.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/ReturnData.h"
#include "schedd/orders/StepOrders.h"

class LmStep;
class ScheddStep;

class ScheddCkptParms : public CkptParms {
  public:
    ScheddCkptParms();
    // An order of the daemon's own making (origin 2).
    ScheddCkptParms(const string &stepId, int kind);

    // Thread body: the step found and locked again, startCkpt; the
    // thread's reference on the record dropped at the end.
    static void runCkptOrder(void *record);
    // Queues the order to the execution daemon of the step's first
    // machine (the caller holds the step's write lock).
    void startCkpt(ScheddStep *step);
    // A start failure with `text` for a waiting requester (none when the
    // reply port is below 0).
    void sendStartError(const string &text);
    // The order could not be delivered to the execution daemon.
    void ckptOrderFailure() override;

    string queued_machine;  // the machine the order was queued to
    // The machine the requester waits on. The order's origin host is this
    // daemon's machine once it goes to the execution daemon (which sends
    // its reports there).
    string requester_host;
};

// 94 to an execution daemon; holds a reference on the order. Not answered.
class CkptOrderOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 94, LIMIT = 3 };
    CkptOrderOutboundTransaction(ScheddStep *step, ScheddCkptParms *parms, const string &machine);
    ~CkptOrderOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    ScheddCkptParms *parms() const { return _parms; }
    // Thread body of an order that cannot be delivered: the record's
    // ckptOrderFailure, then the thread's reference dropped.
    static void failureThread(void *record);

  private:
    ScheddCkptParms *_parms;
    string _machine;
};

// The remove of an interactive SavoPlex step whose checkpoint is running:
// the abort order queued to the step's first machine and the step marked
// for removal when the checkpoint ends. 1 queued; 0 when the step has no
// first machine (nothing waits then: the caller removes the step at once).
int schedd_queue_ckpt_abort(ScheddStep *step);

class ScheddCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
  public:
    ScheddCkptOrderInboundTransaction(CvStream *s, Machine *m) : CkptOrderInboundTransaction(s, m) {}
    int do_command() override;
};

// The update record as the daemon applies it.
class ScheddCkptUpdateData : public CkptUpdateData {
  public:
    ScheddCkptUpdateData() : _sstep(nullptr) {}
    // Finds the step, locks it and hands the update to its handler.
    void runProcessData();
    int processCkptStart(Step *step) override;
    int processCkptEnd(Step *step) override;
    int processCkptStartFail(Step *step) override;

  private:
    // The requester's answer (an end or a start failure).
    void answerRequester(LmStep *st, const char *tessel);
    // The vacate or removal an interactive SavoPlex step waited for.
    void deferredAction(LmStep *st);
    ScheddStep *_sstep;
};

class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
  public:
    ScheddCkptUpdateInboundTransaction(CvStream *s, Machine *m) : CkptUpdateInboundTransaction(s, m) {}
    int do_command() override;
};

class ScheddRemoteCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
  public:
    ScheddRemoteCkptUpdateInboundTransaction(CvStream *s, Machine *m) : CkptUpdateInboundTransaction(s, m) {}
    int commandFilter() override;
    int do_command() override;
    static void sendCkptUpdateData(ScheddCkptUpdateData *data);
};

// 146 to another job queue daemon: the update record, then its one-int
// answer. Holds a reference on the record.
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 146, RETRIES = 3 };
    explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData *data);
    ~RemoteCkptUpdateOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    CkptUpdateData *_data;
};

// The return record of an update for the command of another cluster.
class CkptReturnData : public ReturnData {
  public:
    CkptReturnData(CkptUpdateData *data, int type);
};

// Sends an update to the requester at host:port (93, kind 8): 0 without a
// host, else 1.
int schedd_send_ckpt_update(CkptUpdateData *data, const string &host, int port);
// Sends an update to the remote inbound job queue daemon the record's
// remote parameters name (146): 0 without one, else 1.
int schedd_send_remote_ckpt_update(CkptUpdateData *data);

#endif
