// The class query (cvclass).
#ifndef CM_MODEL_CLASSQUERY_H
#define CM_MODEL_CLASSQUERY_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"

// Declares the inbound class query command on top of UserCommand, adding no state and leaving its
// command handler to the CM_UNSERVED_DO_COMMAND macro.
class QueryClassesInboundTransaction : public UserCommand {
public:
    QueryClassesInboundTransaction(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryClassesInboundTransaction)
};

#endif
