// The query of the massively parallel machine.
#ifndef CM_VQ_QUERYVELQUON_H
#define CM_VQ_QUERYVELQUON_H

#include "cm/tx/CmStubTransaction.h"
#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"

class QueryVelQuon : public UserCommand {
public:
    QueryVelQuon(CvStream *s, Machine *m) : UserCommand(s, m) {}
    CM_UNSERVED_DO_COMMAND(QueryVelQuon)
};

#endif
