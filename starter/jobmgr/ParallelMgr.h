// The manager of parallel steps. One starter runs on every machine of the
// step; the one whose step holds the master task (the master node) fetches
// the whole job from the job queue daemon (88, route 0x25000058), writes
// the machine file "<execute>/<step id>.machinefile" (one line per task,
// ascending task id, mode 0644, CORV_HOSTFILE names it), runs the
// privilege check and, on the job queue daemon's InitiateExec (64), the
// master task. Every node opens its pass-open-socket listener and reports
// READY; the tasks start when a peer asks the execution daemon for them
// (76 one task, 130 one process for all of the node's tasks), on the socket
// the daemon passes:
//   76:  peer sends task id (int, -1 the first ready task), command
//        (string); the starter answers one int
//   130: the starter answers 0 first; the peer sends the command (string);
//        the starter answers one int
// Answers: 0 started ("/bin/sh -c <command>" as the user, the socket as
// standard input, output and error), -1 no such task, -2 already running
// or none ready, -8 the step has ended (at once, nothing read), -13
// preempted. The partition manager reports its tasks' pids with 122
// (kept only for processes of the job's user). On the master node the
// step ends once the master task and every other process ended; on a
// slave node the tasks go back to ready while the step runs.
#ifndef STARTER_JOBMGR_PARALLELMGR_H
#define STARTER_JOBMGR_PARALLELMGR_H

#include <vector>

#include "starter/jobmgr/JobMgr.h"

class CvStream;
class CvSwitchAdapter;

class ParallelMgr : public JobMgr {
  public:
    // Answers of the task-start exchange.
    enum { TASK_STARTED = 0, NO_TASK = -1, TASK_BUSY = -2, STEP_ENDED = -8, STEP_PREEMPTED = -13 };

    explicit ParallelMgr(Job *job);
    ~ParallelMgr() override;
    const char *jobType() override { return "PARALLEL"; }
    void initiateExecOrder() override;
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    int hardLimitSignal() override { return 15; }
    void buildHostList() override;
    // A parallel step ignores suspend orders.
    void suspendOrder() override {}
    void updateTaskPids(int *pids, int count) override;
    int getFullJob() override;
    Job *fullJob() override { return _full_job; }
    int prologsComplete() override;
    // On the master node of a checkpointed step with a blocking (not on
    // its restart): the checkpoint control file, made as the job's owner.
    // 0, or 1 when it cannot be made (the step ends).
    int makeCkptCntlFile();
    // A SavoPlex step's virtual addresses of this machine (the master
    // address on the master node, the machine's own for the other tasks),
    // mounted unless the step restarts from its checkpoint and recorded
    // with the status manager: 0, or 1 after a failed mount ended the step.
    int mountVirtualInterfaces();
    // Takes down what the status manager recorded as mounted.
    void unmountVirtualInterfaces();
    // Unless the cluster runs the backfill scheduler (whose execution
    // daemon loads them): the step's switch tables loaded on this
    // machine's switch adapters, each load recorded with the status
    // manager. A failed load on an adapter that needs every table ends the
    // step at once; a protocol loaded nowhere after failures on the other
    // adapters ends it too. Either way the windows loaded so far are
    // unloaded again. 0, or 1 when the step ended.
    int loadSwitchTables();
    // The windows recorded as loaded unloaded again (cleaned when the
    // unload fails), unless under the backfill scheduler.
    void unloadSwitchTables();
    // An adapter that failed: its bad windows to the execution daemon
    // (92); nothing when it has none.
    void reportAdapterFailure(CvSwitchAdapter *adapter);
    // This machine's switch adapters as its configuration describes them
    // (on the adapter driver of the execution daemon's execute directory).
    std::vector<CvSwitchAdapter *> &switchAdapters();
    int setupComplete() override;
    void taskCompletes() override;
    void cleanupJob() override;
    virtual void readyTasks();
    // In the task's child: the common set-up, then the initial working
    // directory (the shell would otherwise reset PWD to the run
    // directory).
    void initTask() override;

    // The machine file's path for the step.
    string machineFilePath();
    const string &machineFile() const { return _machine_file; }
    int taskCount() const { return _task_count; }
    // Writes the host list into `path` (O_NOFOLLOW, O_TRUNC, mode 0644):
    // the number of lines, or -1 with errno.
    static int writeMachineFile(const string &path, SimpleVector<string> &hosts);
    // The hosts of the job's tasks in task id order (the master task
    // aside): each node's machines, as many times as the node runs tasks
    // there; a node without machines runs on this one.
    static void taskHosts(Job *job, const string &local, SimpleVector<string> &hosts);

  protected:
    // The host list and the machine file made from it: the line count, or
    // -1 after the step was ended (stepError).
    int makeMachineFile();
    // Where a child reports that it could not start (87).
    static string failurePath();
    // The first ready task instance of this machine (null when none).
    TaskInstance *firstReadyTask();
    // Starts "/bin/sh -c <command>" as the user for `ti` (or for every
    // ready task when `all`), the socket as its standard files when
    // `stdio`; the process or null (the step ended through stepError).
    // `mode`: one task, every ready task, or one task of an MPICH step.
    enum { START_ONE = 0, START_ALL = 1, START_MPICH = 2 };
    TaskProcess *startTask(TaskInstance *ti, const string &command, int fd, int stdio, int mode);
    // The ended-step answer: one record read and the int sent.
    static void answer(CvStream &s, int value);

    Job *_full_job;  // a reference is held
    std::vector<unsigned> _per_task;
    int _task_count;
    string _machine_file;
    std::vector<CvSwitchAdapter *> _switches;  // owned
    bool _switches_known = false;

    // ---- checkpointing (Checkpoint.cpp, VirtualInterface.cpp)
    void ckptOrder(CkptParms *parms) override;
    void softCkptLimitExceeded() override;
    void setCkptVars() override;
    char *setRestartData() override;
    // Sends `sig` to every live task process whose instance runs: the count.
    int signalRunningTasks(int sig);
    // Mounts a virtual address through kivo-ifcfg; the interface's name in
    // `name`. Throws a CvError when it cannot.
    void createVirtualInterface(const string &physnet, const string &address, const string &netmask,
                                string &name);
    void removeVirtualInterface(string &name);
};

#endif
