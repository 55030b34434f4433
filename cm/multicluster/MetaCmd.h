// Transactions between the central managers of several clusters.
#ifndef CM_MULTICLUSTER_METACMD_H
#define CM_MULTICLUSTER_METACMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"

class MoveJobInboundTransaction : public UserCommand {
public:
    MoveJobInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(MoveJobInboundTransaction)
};

class MetaInboundTransaction : public InboundTransAction {
public:
    MetaInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(MetaInboundTransaction)
};

class DistributeFailInboundTransaction : public InboundTransAction {
public:
    DistributeFailInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(DistributeFailInboundTransaction)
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
