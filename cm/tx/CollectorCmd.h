// Daemon state reports that arrive on the collector port (and the job queue
// daemons' reset and shutdown reports). Every class here derives from
// InboundColTransAction, except the administrator's machine clean-up and the
// master's runs-here report.
#ifndef CM_TX_COLLECTORCMD_H
#define CM_TX_COLLECTORCMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"

class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    virtual ~InboundColTransAction() {}
};

class ScheddInfoCommand : public InboundColTransAction {
public:
    ScheddInfoCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(ScheddInfoCommand)
};

class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(ScheddInfoInboundTransaction)
};

class ScheddResetCommand : public InboundColTransAction {
public:
    ScheddResetCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(ScheddResetCommand)
};

class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(ScheddShutdownCommand)
};

class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(StartdInfoInboundTransaction)
};

class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(StartdShutdownCommand)
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(SendAllAdaptersInboundTransaction)
};

class PowerStatusInfoInboundTransaction : public InboundColTransAction {
public:
    PowerStatusInfoInboundTransaction(CvStream *s, Machine *m) : InboundColTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(PowerStatusInfoInboundTransaction)
};

class CleanMachCommand : public InboundTransAction {
public:
    CleanMachCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(CleanMachCommand)
};

class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    SendCMDaemonsRunsHereInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(SendCMDaemonsRunsHereInboundTransaction)
};

#endif
