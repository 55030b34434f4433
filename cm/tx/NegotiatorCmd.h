// Reports from job queue daemons: new jobs, step state reports, spool moves.
// Every class here derives from InboundScheddTransAction.
#ifndef CM_TX_NEGOTIATORCMD_H
#define CM_TX_NEGOTIATORCMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"

class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    virtual ~InboundScheddTransAction() {}
};

class JobNewCommand : public InboundScheddTransAction {
public:
    JobNewCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobNewCommand)
};

class RecurringJobArrivedCommand : public InboundScheddTransAction {
public:
    RecurringJobArrivedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(RecurringJobArrivedCommand)
};

class JobStartedCommand : public InboundScheddTransAction {
public:
    JobStartedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobStartedCommand)
};

class JobRejectedCommand : public InboundScheddTransAction {
public:
    JobRejectedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobRejectedCommand)
};

class JobVacatedCommand : public InboundScheddTransAction {
public:
    JobVacatedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobVacatedCommand)
};

class JobRemovedCommand : public InboundScheddTransAction {
public:
    JobRemovedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobRemovedCommand)
};

class JobCompletedCommand : public InboundScheddTransAction {
public:
    JobCompletedCommand(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobCompletedCommand)
};

class JobPreemptedInboundTransaction : public InboundScheddTransAction {
public:
    JobPreemptedInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobPreemptedInboundTransaction)
};

class JobResumedInboundTransaction : public InboundScheddTransAction {
public:
    JobResumedInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobResumedInboundTransaction)
};

class JobStartingInboundTransaction : public InboundScheddTransAction {
public:
    JobStartingInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobStartingInboundTransaction)
};

class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
public:
    MoveSpoolJobsInboundTransaction(CvStream *s, Machine *m) : InboundScheddTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(MoveSpoolJobsInboundTransaction)
};

class StepLimitInboundTransaction : public InboundTransAction {
public:
    StepLimitInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(StepLimitInboundTransaction)
};

class CmCkptUpdateInboundTransaction : public InboundTransAction {
public:
    CmCkptUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(CmCkptUpdateInboundTransaction)
};

#endif
