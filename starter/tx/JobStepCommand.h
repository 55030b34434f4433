// 128 "JobStepCmd": the execution daemon gives a prestarted starter its
// job. In: one Job under route 0x45000080. Out: int 1 and the end of the
// record when the job is taken (or is the one already running); nothing
// when the job cannot be decoded or another job runs. From: the execution
// daemon (root or the administrative user, on the main listener).
#ifndef STARTER_TX_JOBSTEPCOMMAND_H
#define STARTER_TX_JOBSTEPCOMMAND_H

#include "cvapi/process/TransAction.h"

class JobStepInboundTransaction : public InboundTransAction {
  public:
    enum { ROUTE = 0x45000080 };
    JobStepInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

#endif
