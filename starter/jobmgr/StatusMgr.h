// The keeper of the step's and tasks' states in the starter (its status
// file and the status 63): the operations the served transactions call.
#ifndef STARTER_JOBMGR_STATUSMGR_H
#define STARTER_JOBMGR_STATUSMGR_H

#include "cvapi/base/cvstring.h"

class StatusMgr {
  public:
    virtual ~StatusMgr() {}
    virtual void stepPreempt() {}
    virtual void stepUnpreempt() {}
    // Records the step's new job queue daemon host: 0, or non-zero when the
    // status file could not be updated.
    virtual int saveScheddHost(string *host) { return 0; }
};

#endif
