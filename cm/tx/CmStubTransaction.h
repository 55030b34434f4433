// Served transactions whose bodies this negotiator does not have yet.
//
// Each class below keeps its place in the transaction class tree and in the
// command table, so that the table and the peers' view of the negotiator do
// not change as the bodies arrive. Until a class has its body, a request of
// that class is read to the end of its record, logged, and left without an
// answer (the peer sees the connection close).
#ifndef CM_TX_CMSTUBTRANSACTION_H
#define CM_TX_CMSTUBTRANSACTION_H

#include "cvapi/process/TransAction.h"

// Reads the rest of the request and logs that no body serves it. Answers 1
// (the connection is closed by the listener when the stream is gone).
int cm_unserved_transaction(TransAction *tx, const char *className);

#define CM_UNSERVED_DO_COMMAND(Class)                              \
    virtual int do_command() override                               \
    {                                                               \
        return cm_unserved_transaction(this, #Class);               \
    }

#endif
