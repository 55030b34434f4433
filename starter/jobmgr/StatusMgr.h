// The keeper of the step's and tasks' states in the starter: the step's
// Status for this machine, the state of each task instance, the step's
// status file (the records a restarted starter needs) and the status 63
// that carries the whole step to the execution daemon.
//
// Step states (Status::state_code): 2 set up, 3 some tasks running, 4 all
// running, 5 suspended, 11 completed, 12 rejected, 13 removed or killed,
// 15 vacated, 18 preempted. While the step is preempted a change of state
// only replaces the state it returns to. Status 63 goes out when set-up
// completes, when the running count changes the state, on preempt and
// unpreempt, and always at the end of the step (stepComplete); every other
// change travels with the next one.
//
// Status-file records kept here: 8 epilog owed, 9 user environment epilog
// owed, 10 switch tables loaded, 25 resource set allocated, 104 one loaded
// switch window, 106 the resource-set list, 107 the job queue daemon's
// host. Saves and sends run with the starter's own identity, never the
// job user's.
#ifndef STARTER_JOBMGR_STATUSMGR_H
#define STARTER_JOBMGR_STATUSMGR_H

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"

class CkptUpdateData;
class CvSwitchTable;
class Environment;
class JobMgr;
class Status;
class StatusFile;
class Step;
class StarterProcess;
class TaskInstance;

class StatusMgr {
  public:
    enum {
        EPILOG_RECORD = 8,
        UE_EPILOG_RECORD = 9,
        TABLE_LOADED_RECORD = 10,
        RSET_RECORD = 25,
        VIRTUAL_IF_RECORD = 29,
        WINDOW_RECORD = 104,
        RSET_LIST_RECORD = 106,
        SCHEDD_HOST_RECORD = 107,
        VIRTUAL_IF_LIST_RECORD = 110
    };
    struct AdapterWindow {
        int window;
        int logicalId;
    };

    // `step`, `statusFile` and `jobMgr` may be null (a manager without a
    // job): every operation then does nothing.
    StatusMgr(Step *step, StatusFile *statusFile, JobMgr *jobMgr);
    virtual ~StatusMgr() {}

    // The local machine's Status of the step (made when the step has none).
    Status *statusRec();
    int state();
    int isTerminated();

    void stepInitialization();
    void changeStepState(int code);
    void changeTaskState(TaskInstance *ti, int code);
    void setTasksStatus(int code);
    // 1 when the status could not be delivered, else 0.
    int setupComplete();
    void taskStarted(TaskInstance *ti);
    // An MPICH task: the status goes to the execution daemon only for a
    // task without a number or when every task runs.
    void mpichTaskStarted(TaskInstance *ti);
    // One process started for every ready task: they run as one group.
    void allTasksStarted();
    void masterRunning(TaskInstance *ti);
    // A parallel step's ended tasks are ready to run again: the step is
    // RUNNING, READY or SOME_RUNNING by what its tasks are now.
    void readyTasks();
    // The same for an MPICH step, whose state stays as it is while some
    // tasks run and others are ready.
    void readyMpichTasks();
    void taskCompleted(StarterProcess *p);
    void masterTaskCompleted(StarterProcess *p);
    // 1 when the program exited with 0 and no signal, else 0.
    int prologComplete(StarterProcess *p, Environment &env);
    int uePrologComplete(StarterProcess *p, Environment &env);
    void epilogComplete(StarterProcess *p);
    void ueEpilogComplete(StarterProcess *p);
    void epilogComplete(const string &message);
    void ueEpilogComplete(const string &message);
    void prologProcessingStarted() { runEpilog(1); }
    void uePrologProcessingStarted() { runUeEpilog(1); }
    void runEpilog(int flag);
    void runUeEpilog(int flag);
    // The state a child's start-up failure calls for (11, 12 or 13).
    int processStartupFailed(StarterProcess *p, const string &message);
    void stepSuspended();
    void stepResumed();
    virtual void stepPreempt();
    virtual void stepUnpreempt();
    void stepComplete();
    void stepTerminated(int code);
    void stepTerminated(const string &message, int code);
    void softLimitExceeded(const string &message, int processCount);
    // The outcome of Starter::enqueueToStartd: 0 delivered, 1 not.
    int sendStatusStartd();
    // 0 when every record was read back, 1 at the first that failed.
    int restore();
    // 0, or non-zero when the status file could not be updated.
    virtual int saveScheddHost(string *host);
    void rsetAllocated(const string &names);
    const string &rsetList() const { return rsetNames; }
    // A table loaded on the adapter with `logicalId`: its windows there
    // are kept (record 104 holds every pair so far, "window:id ...").
    void switchTableLoaded(CvSwitchTable *table, int logicalId);
    void switchTableUnloaded();
    // The loaded windows of the adapter with `logicalId`.
    SimpleVector<int> &adapterWindowList(int logicalId);

    // ---- checkpointing (CkptStatus.cpp). Records: 19 the checkpointing
    // flag, 20 and 21 the checkpoint's start and end time, 22 its return
    // code, 29 virtual interfaces mounted, 110 one mounted interface.
    enum { CKPTING_RECORD = 19, CKPT_START_RECORD = 20, CKPT_END_RECORD = 21, CKPT_RC_RECORD = 22 };
    // 1 when a checkpoint may start (tasks running, none pending); 0 after
    // reporting why not.
    int okayToCkpt();
    // Asks the execution daemon: 1 accepted (the step's checkpointing flag
    // and start time set), 0 refused with `message`.
    int requestCkpt(int time, string &message);
    void saveCkptStartData();
    void saveCkptEndData(int endTime, int returnCode);
    void reportCkptStartFailure(string &message);
    void ckptFailed(string &message);
    void kivoCkptCompleted(StarterProcess *p);
    void ckptStarterCompleted(StarterProcess *p);
    // 1 when the update could not be delivered.
    int sendCkptUpdate(CkptUpdateData &data);
    void clearCkpting();
    void vipInterfaceMounted(const string &name);
    void vipInterfacesUnmounted();
    JobMgr *jobMgr() const { return _job_mgr; }
    int vipMounted = 0;
    SimpleVector<string> vipInterfaces{0, 5};

    // Stored in the Status at `level` (1 normal end, 2 failure).
    void setMessage(const string &text, int level);

    int prologState = 0;
    int uePrologState = 0;
    int prologStatus = 0;
    int uePrologStatus = 0;
    int epilogToRun = 0;
    int ueEpilogToRun = 0;
    int tableLoaded = 0;
    int rsetFlag = 0;
    int virtualIfFlag = 0;
    int startedTasks = 0;
    int softLimitFlag = 0;
    int credentialError = 0;
    int ckptProcessActive = 0;
    int terminatingCkpt = 0;
    int softCkptLimitFlag = 0;
    int hardCkptLimitFlag = 0;
    int vacateAfterCkpt = 0;
    SimpleVector<AdapterWindow> adapterWindows;
    SimpleVector<int> windowList{0, 5};
    string rsetNames;
    int savedState = 0;

  private:
    void ckptEnded(CkptUpdateData &data, int recordRc);
    // Adds the children's usage so far to the Status's job usage.
    void addUsage(StarterProcess *p);
    void judgeTaskExit(StarterProcess *p, int master);
    // The step's state after a task start: sent when it changed and `send`.
    int startedState();
    void moveAfterStart(int next, int send);
    void readyAgain(int mpich);

    Step *_step;
    Status *_status;
    StatusFile *_status_file;
    JobMgr *_job_mgr;
};

#endif
