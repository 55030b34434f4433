// User and administrator commands and queries served by the negotiator.
// Every class here derives from UserCommand.
#ifndef CM_TX_USERCMD_H
#define CM_TX_USERCMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"

class UserCommand : public InboundTransAction {
public:
    UserCommand(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    virtual ~UserCommand() {}
};

class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    GetActiveScheddsInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(GetActiveScheddsInboundTransaction)
};

class QueryClusters : public UserCommand {
public:
    QueryClusters(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryClusters)
};

class QueryJobs : public UserCommand {
public:
    QueryJobs(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryJobs)
};

class QueryMachines : public UserCommand {
public:
    QueryMachines(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryMachines)
};

class ModifyJobInboundTransaction : public UserCommand {
public:
    ModifyJobInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(ModifyJobInboundTransaction)
};

class PrioCommand : public UserCommand {
public:
    PrioCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(PrioCommand)
};

class RemoveCommand : public UserCommand {
public:
    RemoveCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(RemoveCommand)
};

class HoldCommand : public UserCommand {
public:
    HoldCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(HoldCommand)
};

class OrderUserCommand : public UserCommand {
public:
    OrderUserCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(OrderUserCommand)
};

class OrderJobCommand : public UserCommand {
public:
    OrderJobCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(OrderJobCommand)
};

class DaemonInfoInboundTransaction : public UserCommand {
public:
    DaemonInfoInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(DaemonInfoInboundTransaction)
};

class StartCommand : public UserCommand {
public:
    StartCommand(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(StartCommand)
};

class PreemptJobInboundTransaction : public UserCommand {
public:
    PreemptJobInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(PreemptJobInboundTransaction)
};

class JobBindInboundTransaction : public UserCommand {
public:
    JobBindInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(JobBindInboundTransaction)
};

// RunScheduler (134), cm/tx/RunSchedulerCmd.cpp.
class RunSchedulerInboundTransaction : public UserCommand {
public:
    RunSchedulerInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    int do_command() override;
};

#endif
