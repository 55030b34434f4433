// The manager of serial steps (and of steps of the massively parallel
// machine line): one program, the master task, on this machine. It sends
// the start-up mail, records the program's process id, signals the
// program's process group (SIGCONT first) and cleans the step up once the
// program has ended.
#ifndef STARTER_JOBMGR_SERIALMGR_H
#define STARTER_JOBMGR_SERIALMGR_H

#include "starter/jobmgr/JobMgr.h"

class SerialMgr : public JobMgr {
  public:
    explicit SerialMgr(Job *job) : JobMgr(job) {}
    const char *jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    void initMasterTask() override;
    void updateTaskPids(int *pids, int count) override;
    void terminateTasks(int sig) override;
    void taskCompletes() override;
    void ckptOrder(CkptParms *parms) override;
    void softCkptLimitExceeded() override;
    void setCkptVars() override;
    char *setRestartData() override;
};

#endif
