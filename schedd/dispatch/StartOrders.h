// InitiateExec (64): the job queue daemon's order to the execution daemon
// of a step's first machine, once every machine is ready, to let the
// starter begin the tasks.
//
// Wire: step id (string), end of record; reply: one int (negative: the
// execution daemon could not start the execution), the rest of the reply
// record skipped. A negative reply vacates the step. An order that cannot
// be delivered is tried again, at most INITIATE_EXEC_RETRIES times
// (default 5), then cancelled: the first machine is reported rejected
// (status 12, LmDaemon::purgeReject).
#ifndef SCHEDD_DISPATCH_STARTORDERS_H
#define SCHEDD_DISPATCH_STARTORDERS_H

#include "schedd/orders/StepOrders.h"

class InitiateExecOutboundTransaction : public OutboundStepTransAction {
  public:
    enum { CODE = 64 };
    InitiateExecOutboundTransaction(ScheddStep *step, int machineIndex, LmDaemon *daemon);
    int do_command() override;
    int reInit(int failures) override;
    void cancel_requeue() override;

  private:
    int _machine_index;
    LmDaemon *_daemon;
};

#endif
