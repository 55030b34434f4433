// The manager of parallel steps.
#ifndef STARTER_JOBMGR_PARALLELMGR_H
#define STARTER_JOBMGR_PARALLELMGR_H

#include "starter/jobmgr/JobMgr.h"

class ParallelMgr : public JobMgr {
  public:
    explicit ParallelMgr(Job *job) : JobMgr(job) {}
    const char *jobType() override { return "PARALLEL"; }

    // ---- checkpointing (Checkpoint.cpp, VirtualInterface.cpp)
    void ckptOrder(CkptParms *parms) override;
    void softCkptLimitExceeded() override;
    void setCkptVars() override;
    char *setRestartData() override;
    // Sends `sig` to every live task process whose instance runs: the count.
    int signalRunningTasks(int sig);
    // Mounts a virtual address through kivo-ifcfg; the interface's name in
    // `name`. Throws a CvError when it cannot.
    void createVirtualInterface(const string &physnet, const string &address, const string &netmask, string &name);
    void removeVirtualInterface(string &name);
};

#endif
