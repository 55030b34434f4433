// Served transactions whose bodies this negotiator does not have yet.
//
// Each class below keeps its place in the transaction class tree and in the
// command table, so that the table and the peers' view of the negotiator do
// not change as the bodies arrive. Until a class has its body, a request of
// that class is answered as not served (cv_answer_not_served): its sender
// takes that answer as final.
#ifndef CM_TX_CMSTUBTRANSACTION_H
#define CM_TX_CMSTUBTRANSACTION_H

#include "cvapi/process/TransAction.h"

// Reads the rest of the request and answers it as not served.
int cm_unserved_transaction(InboundTransAction *tx, const char *className);

#define CM_UNSERVED_DO_COMMAND(Class)                              \
    virtual int do_command() override                               \
    {                                                               \
        return cm_unserved_transaction(this, #Class);               \
    }

#endif
