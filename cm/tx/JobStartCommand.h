// JobStartCommand: the order that starts a step, sent to the step's job
// queue daemon (on the queue of the step's job queue daemon machine).
//
//   JobStartCommand *tx = new JobStartCommand(step, 3);   // or 109, 110
//   tx->addRunCluster(name);                              // 110 only
//   step->scheddMachine()->queueSchedd(tx);               // the queue owns it
//
// Codes: 3 "JobStart" for an ordinary step; for a scale-across step 110
// "ScaleAcrossDispatch" on the scale-across main cluster and 109
// "LocalResourcesTx" elsewhere. The constructor sets everything the order
// needs (stream socket, sender kind 3, receiver kind 2, retry limit 5); the
// creator only adds the run clusters of a 110 order (a 110 order without
// any sends an empty list).
//
// Body (stream order): the step id (string); 109 only: the local cluster's
// name (string, empty when there is no local cluster record) and the
// step's dispatch time (int, saturated into 0..2147483647); 110 only: the
// run-cluster list (int count, int growth increment, the strings); then
// the step itself, routed with the stream's route flag set to
// 0x32000000 | code for that write. Reply: one int ack; for code 3 an ack
// of 1 moves a step that is still PENDING to STARTING. The step is
// write-locked while the body is written.
//
// Retries (reInit, after each failed send; the queue counts the failures):
// a failure is retried while the job queue daemon is marked up, at most 5
// times; the sixth failure, or a daemon that is down, gives the start up:
// a step still PENDING goes back to IDLE (out of and into the queues,
// dispatch time 0) and a negotiator cycle is requested. A failed order
// that would be retried is dropped instead, at the failure or when its
// retry is due (outdated), when its start was taken back meanwhile (the step is no longer PENDING from the dispatch the order was
// made for: it was rejected, given back to the queue, or dispatched anew):
// the daemon would start a step the negotiator no longer holds as
// starting.
//
// takeBack: the PENDING (or STARTING) step back to IDLE as above; the
// caller holds the "Update Queues lock" and the step's write lock.
// hasStartOrder: whether a start order (any of the three codes) for the
// step is queued or being sent.
#ifndef CM_TX_JOBSTARTCOMMAND_H
#define CM_TX_JOBSTARTCOMMAND_H

#include "common/Vector.h"
#include "cm/tx/OutboundStepTransAction.h"
#include "cvapi/base/cvstring.h"

class JobStartCommand : public OutboundStepTransAction {
  public:
    enum { CODE = 3, LOCAL_RESOURCES_CODE = 109, SCALE_ACROSS_CODE = 110 };
    enum { RETRY_LIMIT = 5 };

    JobStartCommand(cmStep *step, int code = CODE);
    ~JobStartCommand() override;

    int do_command() override;
    int reInit(int failures) override;
    // The step is no longer pending from this order's dispatch: a retry
    // would start it again (the order carries the step as it is now).
    bool outdated() override { return takenBack(); }

    // The run-cluster list of a 110 order (made on first use).
    void addRunCluster(const string &name);
    const string &name() const { return _name; }

    // The receiver's name of a start code ("JobStart", "LocalResourcesTx",
    // "ScaleAcrossDispatch").
    static const char *codeName(int code);

    static void takeBack(cmStep *step);
    static bool hasStartOrder(cmStep *step);

  private:
    // Back to IDLE after the last failed send (see above).
    void giveUp();
    // The step is no longer PENDING from the dispatch the order was made for.
    bool takenBack();

    string _name;
    Vector<string> *_run_clusters;  // owned; null until needed
    int _dispatch;                  // the step's dispatch count when made
};

#endif
