// The manager of serial steps (and of steps of the massively parallel
// machine line).
#ifndef STARTER_JOBMGR_SERIALMGR_H
#define STARTER_JOBMGR_SERIALMGR_H

#include "starter/jobmgr/JobMgr.h"

class SerialMgr : public JobMgr {
  public:
    explicit SerialMgr(Job *job) : JobMgr(job) {}
    const char *jobType() override { return "SERIAL"; }
};

#endif
