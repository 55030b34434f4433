// The manager of parallel steps.
#ifndef STARTER_JOBMGR_PARALLELMGR_H
#define STARTER_JOBMGR_PARALLELMGR_H

#include "starter/jobmgr/JobMgr.h"

class ParallelMgr : public JobMgr {
  public:
    explicit ParallelMgr(Job *job) : JobMgr(job) {}
    const char *jobType() override { return "PARALLEL"; }
};

#endif
