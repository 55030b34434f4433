// The manager of MPICH steps (job flag 0x40), also every step of a starter
// in recovery. It keeps the parallel manager's pipeline and adds:
//   - on the master node a TCP listener (admitting only 168 from daemon
//     identities) whose port goes to the job queue daemon (164), which
//     passes it to the other starters (163, setMasterHostPort); the old
//     output and error files removed as the job's user;
//   - the tasks' variables CORV_HOSTFILE, CORV_TOTAL_TASKS, CORV_COMM_DIR;
//   - task starts on 167: the starter answers the master flag (int); the
//     peer sends, on the master node only, the MPICH manager's pid, then
//     the command (string) and the standard-I/O flag (int); the answer is
//     0 started, -7 no task ready, -9 the step has ended (at once);
//   - every task exit: a slave node sends it to the master starter (168),
//     once it knows the master's address (an end before it is kept until
//     then), the master counts them (processTaskStatus); an abnormal end asks the
//     job queue daemon once to end the step (166); when all tasks have
//     reported the manager is stopped (SIGCONT, SIGTERM, as the job's
//     user) and the master task's end by a signal then counts as 0.
#ifndef STARTER_JOBMGR_MPICHMGR_H
#define STARTER_JOBMGR_MPICHMGR_H

#include <vector>

#include "starter/jobmgr/ParallelMgr.h"

class CvIdentity;
class InetListenInfo;

class MpichMgr : public ParallelMgr {
  public:
    enum { MPICH_STARTED = 0, MPICH_NONE_READY = -7, MPICH_STEP_ENDED = -9 };

    explicit MpichMgr(Job *job);
    ~MpichMgr() override;
    const char *jobType() override { return "MPICH PARALLEL"; }
    int masterSetup() override;
    void buildHostList() override;
    int setupComplete() override;
    void setupUserEnvironment();
    void setMasterHostPort(string host, int port) override;
    void runSlaveTask(int fd, int command) override;
    void initTask() override;
    void setupIO(StepVars &sv) override { setStdio(sv, APPEND); }
    void taskExit(StarterProcess *p) override;
    int masterExitStatus(int status) override;
    void processTaskStatus(unsigned task, unsigned status, string host, int softLimit) override;
    virtual void removeStep(const string &message);
    void completeMpichStep();
    void cleanupJob() override;
    void readyTasks() override;

    int masterPort() const { return _master_port; }
    int tasksReported() const { return _tasks_reported; }
    int mpichComplete() const { return _mpich_complete; }
    // The master's listener admits 168 from daemon identities only.
    static int admitTaskStatus(const CvIdentity &peer, int code, void *arg);

  protected:
    // A slave's task end: sent to the master starter (sendTaskEnd), or
    // kept until setMasterHostPort brings its address; nothing once the
    // step is terminated.
    void reportTaskEnd(int task, int status, int soft_limit);
    // Sends one task end to the master starter (168).
    virtual void sendTaskEnd(int task, int status, int soft_limit);

    int _tasks_total;

  private:
    // The task instance a start request takes: the first ready one that
    // has not run yet, else the first ready one (an ended task is ready
    // again); null when none is ready.
    TaskInstance *taskToStart();
    // Removes the step's old output or error file `file` (as the user).
    void removeOldFile(const string &file, const char *which);

    int _master_port;
    std::vector<unsigned> _task_exit_status;
    InetListenInfo *_master_listen;
    int _tasks_reported;
    int _mpich_complete;
    int _manager_pid;
    string _master_host;
    int _manager_socket;
    int _manager_started;
    int _terminate_sent;
    int _own_files;  // the task being started has no socket
    // Task ends that came before the master's address (a task can end
    // before 163 brings it): task id, wait status, soft limit flag; sent
    // when the address comes.
    struct UnsentEnd {
        int task, status, soft_limit;
    };
    std::vector<UnsentEnd> _unsent_ends;
};

#endif
