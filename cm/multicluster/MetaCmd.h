// Transactions between the central managers of several clusters.
#ifndef CM_MULTICLUSTER_METACMD_H
#define CM_MULTICLUSTER_METACMD_H

#include "cm/multicluster/MetaResources.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"
#include "common/ContextList.h"
#include "cvapi/threads/Semaphore.h"

class CvMoveJobParms;
class cmMachine;

// MoveJob (143) from cvmovejob: an administrator (the connection's
// identity against CORV_ADMIN) moves an idle job to another cluster.
// Request: one CvMoveJobParms. Reply: one int, 0 taken, -1 the requester
// is no administrator, -2 no such job. A taken move checks every step
// under the "Update Queues lock" (process_step_list) and marks them being
// moved (SF_SYSTEM_HOLD_2); the job's job queue daemon is then ordered to
// move it (MoveJobOutboundTransaction). Refusals found later reach the
// waiting command through its return data (MoveJob.cpp has the texts).
class MoveJobInboundTransaction : public UserCommand {
  public:
    MoveJobInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m), _steps(0, 5) {}
    ~MoveJobInboundTransaction() override;
    int do_command() override;
    int check_step(cmStep *step) override;
    // 0 when every step may move (they are then marked), else the result
    // sent to the command (-32 or -1).
    int process_step_list(Vector<cmStep *> *steps, CvMoveJobParms *request);

    Vector<cmStep *> _steps;
};

// MoveJob (143) to the job's job queue daemon: the request, then one int
// read. Three more attempts while the daemon is up; then the command gets
// 2512-021 with -2 and the steps go back to scheduling.
class MoveJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 143 };
    // Owns `request`; one reference on each step.
    MoveJobOutboundTransaction(CvMoveJobParms *request, cmMachine *target, Vector<cmStep *> &steps);
    ~MoveJobOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

    CvMoveJobParms *_request;
    cmMachine *_target;
    Vector<cmStep *> _steps;
    int _retries = 0;
    int _limit = 3;
};

// MetaCmd (172): a list of meta messages from the central manager of one
// cluster of a scale-across set to another's: orders from the main cluster
// to a local one, responses back (MetaResources.h).
//
// Exchange: the sender's record holds the list (ContextList fast form);
// the receiver answers one record with an int, 0 accepted or -1 refused;
// with a peer of version 180 or lower the receiver then ends one more,
// empty, record, which the sender skips.
//
// The receiver accepts only on a cluster configured for scale-across
// scheduling and only from a cluster its certificate proves (the link's
// identity); a refused list is applied in nothing. An accepted list is
// applied message by message: a main cluster skips orders, a local one
// responses; step arrivals and scheduling envelopes go to the step's
// scale-across data; Synchronize and UnSynchronize change the negotiator's
// synchronization state (below); a MetaResponseSynchronize marks its
// sender RECEIVED in the dispatch-cycle table. A list that cannot be read
// is not answered and nothing of it is applied.
//
// Synchronization state of the negotiator (cm members, under its
// "_scale_across_lock"):
//   event                          synchronized  sync step  response pending
//   Synchronize, empty step id     true          empty      true   (cycle timer armed)
//   Synchronize, known step, while synchronized
//                                  true          the id     true   (step timer armed)
//   Synchronize on a step while not synchronized, or on an unknown step:
//                                  unchanged
//   UnSynchronize                  false         empty      false  (timers cancelled)
// Every Synchronize and UnSynchronize not ignored wakes the waiter of the
// dispatch-cycle table.

class CvMCluster;

// The messages of one MetaCmd: the list holds one reference on each.
class MetaTransaction {
  public:
    MetaTransaction() : _meta_data_list(0, 0, true) {}
    virtual ~MetaTransaction() { _meta_data_list.clearList(); }
    MetaTransaction(const MetaTransaction &) = delete;
    MetaTransaction &operator=(const MetaTransaction &) = delete;

    // Appends a message (the list takes its reference).
    void addMetaData(MetaData *m) { _meta_data_list.insert_last(m); }

    ContextList<MetaData> _meta_data_list;
};

class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
  public:
    enum { CODE = 172, RETRY_LIMIT = 3 };
    MetaOutboundTransaction();
    ~MetaOutboundTransaction() override;

    // One attempt: the list, then the receiver's answer. With the
    // acceptance check set, a refusal from a peer above version 180 fails
    // the attempt; otherwise a refusal counts as sent.
    int do_command() override;
    // Another attempt while failures <= RETRY_LIMIT; then "Could not send
    // MetaOutboundTransaction to CM on <host>", the destination cluster is
    // handed to the cluster-down thread, and the transaction is dropped.
    int reInit(int failures) override;

    // Queues the transaction to the central manager of `cluster` (which it
    // remembers for reInit): 1 when queued. The transaction is released
    // when it cannot be queued.
    int queueTo(CvMCluster *cluster);
    // Queues it to the main cluster: the first member of this cluster's
    // multi-cluster set flagged MAIN. Released when there is none.
    int queueMainCM();

    void setAcceptanceCheck(int on) { _acceptance_check = on; }

    Semaphore _lock;  // "MetaOutboundTransaction", shared for each attempt
    int _acceptance_check;
    CvMCluster *_destination;  // a counted reference, or null
};

class MetaInboundTransaction : public InboundTransAction, public MetaTransaction {
  public:
    MetaInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

    // Applies one received message from `sender` (role checks, then by
    // class). Also used by the tests on a message of their own.
    static void apply(MetaData *m, CvMCluster *sender);
};

// DistributeFail (183) from a job queue daemon of this cluster: a cluster
// its distribution of a scale-across job could not reach (Distribute.h).
class DistributeFailInboundTransaction : public InboundTransAction {
  public:
    DistributeFailInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    // Only the daemons' account over this cluster's own authentication.
    int commandFilter() override;
    int do_command() override;
};

class PollingLocalCMInboundTransaction : public InboundTransAction {
  public:
    PollingLocalCMInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

class LocalCMResetInboundTransaction : public InboundTransAction {
  public:
    LocalCMResetInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

class LocalCMShutdownInboundTransaction : public InboundTransAction {
  public:
    LocalCMShutdownInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

#endif
