// The job manager: runs one step inside the starter (the pipeline from the
// prolog to the final status). Starter::processJob makes the manager of the
// step's kind and calls runJob (jobRecovery for a starter in recovery).
//
// This is the manager's frame: the operations the starter, its signals, its
// child processes and its served transactions call. The pipeline stages
// themselves come with the managers' own work; until then each operation
// here does nothing, so a starter with a job waits in its dispatcher.
#ifndef STARTER_JOBMGR_JOBMGR_H
#define STARTER_JOBMGR_JOBMGR_H

#include "cvapi/base/cvstring.h"
#include "starter/Environment.h"

#include <sys/types.h>

class Job;
class ProcessLimit;
class Step;
class StepVars;
class StarterProcess;
class TaskProcess;
class PrologProcess;

class JobMgr {
  public:
    enum Kind { SERIAL = 0, PARALLEL = 1, MPICH = 2 };

    explicit JobMgr(Job *job);
    virtual ~JobMgr();
    JobMgr(const JobMgr &) = delete;
    JobMgr &operator=(const JobMgr &) = delete;

    // The manager of a kind for the job (not owned by the job).
    static JobMgr *create(Kind kind, Job *job);

    Job *job() const { return _job; }
    Environment &environment() { return _env; }
    // "SERIAL", "PARALLEL" or "MPICH PARALLEL".
    virtual const char *jobType() = 0;

    // ---- the pipeline's entries
    virtual int runJob() { return 0; }
    virtual int jobRecovery() { return 0; }

    // ---- orders (signals of the execution daemon)
    virtual void resumeOrder() {}
    virtual void removeOrder() {}
    virtual void killOrder() {}
    virtual void vacateOrder() {}
    virtual void suspendOrder() {}
    virtual void flushOrder() {}
    virtual void rejectOrder(const char *why) {}

    // ---- orders and data of the served transactions (64, 89, 122, 163, 168)
    virtual void initiateExecOrder() {}
    virtual void completeOrder() {}
    virtual void updateTaskPids(int *pids, int count) {}
    virtual void setMasterHostPort(string host, int port) {}
    virtual void processTaskStatus(unsigned task, unsigned exit_code, string host, int limit) {}
    // The complete job a parallel manager fetched (null otherwise).
    virtual Job *fullJob() { return nullptr; }
    // The number of task instances the step has (the bound of 122).
    virtual int taskInstanceCount();
    // The step's status keeper (null until the managers have one).
    virtual class StatusMgr *statusMgr() { return nullptr; }

    // ---- descriptors passed by the execution daemon (76, 130, 167); the
    // manager owns the descriptor.
    virtual void runSlaveTask(int fd, int command);

    // ---- child set-up (in the child after the fork) by kind
    virtual void initProlog() {}
    virtual void initUeProlog() {}
    virtual void initCheckPriv();
    virtual void initMasterTask();
    virtual void initTask();
    virtual void initEpilog() {}
    virtual void initUeEpilog() {}
    virtual void initCkptProcess() {}
    virtual void initKivoHelper() {}
    // ---- child ends by kind
    virtual void prologExit(StarterProcess *) {}
    virtual void uePrologExit(StarterProcess *) {}
    virtual void checkPrivExit(StarterProcess *) {}
    virtual void masterTaskExit(StarterProcess *) {}
    virtual void taskExit(StarterProcess *) {}
    virtual void epilogExit(StarterProcess *) {}
    virtual void ueEpilogExit(StarterProcess *) {}
    virtual void ckptStarterExit(StarterProcess *) {}
    virtual void kivoExecuteExit(StarterProcess *) {}
    virtual void kivoRestartExit(StarterProcess *) {}
    virtual void kivoCheckpointExit(StarterProcess *) {}
    virtual void readPipeFromTask(TaskProcess *) {}
    // In a child that failed to start its program: reports `message` to the
    // parent starter on `path` (87) and ends the child.
    virtual void startupFailure(const char *message, const char *path);

    // ---- task set-up (TaskSetup.cpp); in the child unless said
    enum { TRUNCATE = 1, APPEND = 2 };
    // The umask of a nine-character text: a bit is masked where the
    // character is R (positions 0, 3, 6), W (1, 4, 7) or X (2, 5, 8).
    static mode_t umaskFromText(const char *text);
    void setUmask();
    // As root: every limit unlimited first, then the step's, then nice.
    void setProcessLimits(StepVars &sv);
    void setLimit(ProcessLimit &limit);
    // Standard input, output and error from the step's files (relative
    // names below the initial working directory; output and error one file
    // when they are named alike), created as the user with mode 0600.
    void setStdio(StepVars &sv, int trunc_flag);
    void openStd(int fd, const string &dir, const string &file, int flags);
    virtual void setupIO(StepVars &sv) { setStdio(sv, TRUNCATE); }
    // In the starter: removes an empty error file with the user's rights.
    virtual void cleanupStdErr();
    // The privilege check program's wait status, judged: 0 passed, else
    // the message of its failure (`output`: what it wrote on its error
    // output; `supplement` appended where the outcome wants it).
    static int checkPrivOutcome(int status, const char *output, const char *supplement, string &message);
    // The job's first step.
    Step *step();

    // The user environment prolog's object, kept until the manager goes.
    PrologProcess *uePrologProcess() const { return _ue_prolog; }
    void setUePrologProcess(PrologProcess *p) { _ue_prolog = p; }
    void dropUePrologProcess();

  protected:
    Job *_job;  // a reference is held
    Environment _env;
    PrologProcess *_ue_prolog;
};

#endif
