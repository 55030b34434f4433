// The manager of MPICH steps (job flag 0x40), also every step of a starter
// in recovery.
#ifndef STARTER_JOBMGR_MPICHMGR_H
#define STARTER_JOBMGR_MPICHMGR_H

#include "starter/jobmgr/ParallelMgr.h"

class MpichMgr : public ParallelMgr {
  public:
    explicit MpichMgr(Job *job) : ParallelMgr(job) {}
    const char *jobType() override { return "MPICH PARALLEL"; }
};

#endif
