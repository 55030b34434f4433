// Fair-share data, orders and query (cvfs).
#ifndef CM_FAIRSHARE_FAIRSHARECMD_H
#define CM_FAIRSHARE_FAIRSHARECMD_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"

class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    SendFairShareDataInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    CM_UNSERVED_DO_COMMAND(SendFairShareDataInboundTransaction)
};

class QueryFairShareInboundTransaction : public UserCommand {
public:
    QueryFairShareInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryFairShareInboundTransaction)
};

class FairShareOrderInboundTransaction : public UserCommand {
public:
    FairShareOrderInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(FairShareOrderInboundTransaction)
};

#endif
