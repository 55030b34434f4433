// Small outbound transactions of the negotiator's core, and the checkpoint
// progress record.
//
//   RefetchJobsOutboundTx (116, stream) -> a job queue daemon: send the jobs
//     of these clusters again. Body: int 1 and the cluster names (Vector of
//     strings: count, increment, strings), or int 0 alone when the list is
//     empty; end of record. Reply: one int (not judged), rest of the record
//     skipped. Retried only while the daemon is up. Queued by
//     cm::sendRefetchTx when a cluster is marked up again.
//
//   CmCkptUpdateData: the negotiator's checkpoint progress record (93). A
//     checkpoint that starts takes the step off both wall-clock queues; one
//     that ends moves the step's hard and soft wall-clock ends later by its
//     duration and puts the step back on the queues its state calls for.
//     Called with the "Update Queues lock" held and the step write-locked.
//
// The orders the core sends about steps and machines (all stream, bodies
// in stream order; "ack" is one int read back, the rest of the reply
// record skipped):
//
//   JobNotRunCommand (65) -> the step's job queue daemon: the step will
//     not run. Body: step id, the step's messages. Ack must be 1.
//   RemoveDuplicateRemoteJobOutboundTransaction (148) -> a job queue
//     daemon: drop its remote copy of a job the negotiator already holds.
//     Body: job id. Reply: one int; any value but 1 is a failed send.
//   StepLimitOutboundTransaction (90) -> the execution daemon of a step's
//     first machine: the step reached its wall-clock limit. Body: step id,
//     limit kind (2 hard, 3 soft). Ack not judged.
//   VerifyJobsOutboundTransaction (50) -> an execution daemon: report the
//     steps you run. Empty body. Delivery settings 2, 4.
//   MachineDownCommand (2) -> the step's job queue daemon: these machines
//     of the step went down. Body: the step id as a string element, the
//     host names as a string-array element (type 55). Ack logged, not
//     judged. An order about the step (OutboundStepTransAction): holds a
//     reference on it and sits on its list of pending orders while queued.
//
// Ownership: a transaction belongs to the queue it is given to, which
// frees it when done. Orders to a job queue daemon carry the delivery
// settings 3 and 2.
#ifndef CM_CORE_CORETRANSACTIONS_H
#define CM_CORE_CORETRANSACTIONS_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/OutboundStepTransAction.h"

class Step;
class cmStep;

class RefetchJobsOutboundTx : public OutboundTransAction {
  public:
    enum { CODE = 116 };
    RefetchJobsOutboundTx();
    ~RefetchJobsOutboundTx() override;
    int do_command() override;
    // REINIT_AGAIN while the target job queue daemon is up, else
    // REINIT_DROP.
    int reInit(int failures) override;
    // Appends the names of the scale-across set's active clusters: those
    // that take its jobs and are marked up (the main cluster not).
    static void addActiveScaleAcrossClusters(Vector<string> &names);

    Vector<string> _clusters;
};

class CmCkptUpdateData : public CkptUpdateData {
  public:
    CmCkptUpdateData() {}
    ~CmCkptUpdateData() override {}
    // Caller holds the "Update Queues lock" and the step's write lock.
    // Both run the library's handling first and answer its result.
    virtual int processCkptStart(Step *step);
    virtual int processCkptEnd(Step *step);
};

class JobNotRunCommand : public OutboundTransAction {
  public:
    enum { CODE = 65 };
    // Copies the step's id and messages; keeps no reference on the step.
    explicit JobNotRunCommand(cmStep *step);
    ~JobNotRunCommand() override {}
    int do_command() override;

    cmStep *_step;  // not referenced: only for logs while queued
    string _step_id;
    string _messages;
};

class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 148, RETRY_LIMIT = 5 };
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const string &job_id);
    ~RemoveDuplicateRemoteJobOutboundTransaction() override {}
    int do_command() override;
    // Sent again after each failure (an ack other than 1 is one) up to
    // RETRY_LIMIT times, six sends in all; then given up with a line.
    int reInit(int failures) override;

    string _job_id;
};

class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 90 };
    enum { HARD_LIMIT = 2, SOFT_LIMIT = 3 };
    StepLimitOutboundTransaction(int kind, const string &step_id);
    ~StepLimitOutboundTransaction() override {}
    int do_command() override;

    int _kind;
    string _step_id;
};

class VerifyJobsOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 50 };
    VerifyJobsOutboundTransaction();
    ~VerifyJobsOutboundTransaction() override {}
    int do_command() override;
};

class MachineDownCommand : public OutboundStepTransAction {
  public:
    enum { CODE = 2 };
    // Takes a reference on the step and copies its id and the host list.
    MachineDownCommand(cmStep *step, const Vector<string> &hosts);
    ~MachineDownCommand() override;
    int do_command() override;

    string _step_id;
    Vector<string> _hosts;
};

#endif
