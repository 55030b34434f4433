// The job manager: runs one step inside the starter, from the prolog to the
// final status. Starter::processJob makes the manager of the step's kind
// and calls runJob (jobRecovery for a starter in recovery).
//
// The pipeline is a chain of callbacks on the starter's dispatcher: each
// stage starts a child (or moves on) and the child's end starts the next
// stage; nothing waits for a child.
//   runJob        the step's states reset; a root job is rejected (12)
//   runProlog     JOB_PROLOG as the administrative user (the epilog is owed
//                 from here on, whether a prolog runs or not)
//   continueSetup execute directory, uid and gid checked, credentials (81)
//                 when the job's credential asks for them, masterSetup, the
//                 child listener
//   masterSetup   the run directory "<execute>/<step id>" made by the
//                 starter as root (0700, owned by the user, never through a
//                 link) and the executable fetched into it as the user (59);
//                 a checkpointable step that names a checkpoint execute
//                 directory stages it in "<that directory>/<step id>" (made
//                 as the user), any other checkpointable step runs it where
//                 it is; a step under the checkpoint library gets its
//                 checkpoint directory, and an executable it left there on
//                 an earlier run is fetched again beside it and compared
//   runUeProlog   JOB_USER_PROLOG as the user ("env NAME=VALUE" lines of its
//                 output become task variables), when the job queue daemon
//                 configured one
//   runCheckPriv  cvcheckpriv, beside the starter program, opens the step's
//                 files as the user; then setupComplete (state 2, 63)
//   runMaster     "<shell> -c 'exec <executable> <arguments>'" as the user,
//                 with the step's limits and files (initMasterTask)
//   cleanupJob    117 to the execution daemon, then JOB_USER_EPILOG (as the
//                 user, when owed), JOB_EPILOG (as the administrative user,
//                 when owed) and stepComplete: the final 63, exit 0.
// A stage that fails reports once through stepError (which ends the step
// and still runs what is owed) and answers 1; 0 means under way.
//
// Identity: the starter runs with real uid root and effective uid the
// administrative user's. It takes the user's effective uid only to fetch
// the executable and while it starts the user environment prolog, and
// goes back before any status save or 63.
//
// Orders (JobOrders.cpp): vacate, remove, reject, flush, kill end the step
// (15, 13, 12, 15, 13) and signal its processes (15, or 3 for kill);
// complete (89) ends it 11; suspend and resume stop and continue the
// process groups. A step already terminated ignores every further order.
// Each termination arms the exit timer (EXIT_TIMER_MS): what is still alive
// then gets SIGKILL.
#ifndef STARTER_JOBMGR_JOBMGR_H
#define STARTER_JOBMGR_JOBMGR_H

#include <sys/types.h>

#include <map>
#include <vector>

#include "common/SimpleVector.h"
#include "common/UiList.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Timer.h"
#include "starter/Environment.h"
#include "starter/jobmgr/TaskInstance.h"

class CkptParms;
class Credential;
class Job;
class Mailer;
class ProcessLimit;
class Step;
class StepVars;
class StarterProcess;
class StatusFile;
class StatusMgr;
class Task;
class TaskProcess;
class PrologProcess;

class JobMgr;

// Posted when the exit timer expires: the manager kills what is left.
class ExitTimerEvent : public SynchronizationEvent {
  public:
    explicit ExitTimerEvent(JobMgr *m = nullptr) : _mgr(m) {}
    void post_ready() override;
    JobMgr *_mgr;
};

class JobMgr {
  public:
    enum Kind { SERIAL = 0, PARALLEL = 1, MPICH = 2 };
    // What outlives a termination signal this long gets SIGKILL.
    enum { EXIT_TIMER_MS = 120000 };
    // Limit kinds of the job limit transaction (78).
    enum { HARD_CPU = 0, SOFT_CPU = 1, HARD_WALL = 2, SOFT_WALL = 3, HARD_CKPT = 4, SOFT_CKPT = 5 };

    explicit JobMgr(Job *job);
    virtual ~JobMgr();
    JobMgr(const JobMgr &) = delete;
    JobMgr &operator=(const JobMgr &) = delete;

    // The manager of a kind for the job (a reference on the job is held).
    static JobMgr *create(Kind kind, Job *job);

    Job *job() const { return _job; }
    Environment &environment() { return _env; }
    // "SERIAL", "PARALLEL" or "MPICH PARALLEL".
    virtual const char *jobType() = 0;

    // ---- the pipeline (JobMgr.cpp)
    virtual int runJob();
    virtual int jobRecovery();
    // The owner's credentials checked and set, with their messages: 0, or 1
    // with the message (level 2, credentialError) in `msg` / `text`.
    int authorizeCredentials(Credential *cred, string &msg);
    int setUserCredentials(Credential *cred, string &text);
    int runProlog();
    int continueSetup();
    virtual int masterSetup();
    int runUeProlog();
    virtual int prologsComplete() { return runCheckPriv(); }
    virtual int setupComplete();
    virtual int runMaster();
    virtual void taskCompletes() { cleanupJob(); }
    virtual void cleanupJob();
    void runUeEpilog();
    void runEpilog();
    // The final status and the starter's end (exit status 0).
    void stepComplete();
    virtual void sendStartupMail() {}
    // The start-up mail with its first lines; the caller adds, sends, frees.
    Mailer *startupMailHeader();
    int restricted_login(string &) { return 0; }
    virtual int getFullJob() { return 0; }
    virtual void setCkptVars() {}
    // Each task instance given CPUs by the step's placement on this
    // machine gets its resource set before the tasks start; the sets are
    // freed when the step is cleaned up.
    virtual void setupTaskProcessAttrs();
    virtual void cleanupTaskProcessAttrs();

    // ---- orders, limits and termination (JobOrders.cpp)
    virtual void vacateOrder();
    virtual void removeOrder();
    virtual void rejectOrder(const char *why);
    virtual void flushOrder();
    virtual void killOrder();
    virtual void suspendOrder();
    virtual void resumeOrder();
    virtual void completeOrder();
    virtual int hardLimitSignal() { return 9; }
    void hardLimitExceeded(int kind);
    void softLimitExceeded(int kind);
    virtual void softCkptLimitExceeded() {}

    // ---- checkpointing (Checkpoint.cpp). An order (94) of a kind 0 to 5
    // asks the execution daemon (93 request) and starts the checkpoint
    // process of the step's method: cv_kivo-checkpoint for a parallel step
    // with the checkpoint library's flag (0x100), else cvckptstarter, both
    // beside the starter program and run as the job's user. Files: base =
    // ckpt_file, below ckpt_dir when relative; "<base>.N" (the library's
    // "<base>/ckpt_N"), N alternating so that the last good checkpoint
    // survives; errors in "<base>.err" ("<base>/ckpt_err"). After the
    // checkpoint the order's kind decides (enforceActionAfterCkpt): 2 ends
    // the step removed, 3 and 4 vacated when it succeeded, 5 vacated in any
    // case; a flush that came meanwhile vacates.
    virtual void ckptOrder(CkptParms *) {}
    // 0 started; 1 failed and reported (ckptFailed).
    int runCkptProcess(int type);
    void signalCkptStarter(int sig);
    void setCkptFileTag(string &base, int &tag);
    void setCkptFileNames(string &newFile, string &errorFile, string &oldFile);
    void setRestartFileNames(string &restartFile, string &errorFile);
    void enforceActionAfterCkpt(int rc, int wait);
    // The restart data of the platform's restart call (malloc'ed, the
    // caller frees), or null.
    virtual char *setRestartData() { return nullptr; }
    // 1 for a parallel step under the checkpoint library (flag 0x100).
    int savoPlexStep();
    // Where the step's checkpoints go: the checkpoint file, below the
    // checkpoint directory unless it is absolute (a directory of files for
    // a step under the checkpoint library).
    string ckptBase();
    // Starts cv_kivo-halt for the step's checkpoint job id (not waited
    // for): 0, or 1 when it could not be started.
    int haltMasterTask();
    // The job information file of a step under the checkpoint library (the
    // core directory's, else the execute directory's "cvjob.<step id>",
    // the user's, mode 0600), named to the tasks and the checkpoint
    // programs by CORV_JOBINFO_FILE. 0, or 1 after stepError.
    int writeJobInfoFile();
    // The suffix of the newer of "<prefix>0" and "<prefix>1", -1 when
    // neither exists.
    static int ckptFileTag(const string &prefix);
    // runMaster's checkpoint parts: the master command of a step under the
    // checkpoint library ("exec <insert> <executable> <arguments>", or the
    // restarter on a restart) with its helper started; then, once the
    // master task runs, its checkpoint/restart group and the restart from
    // a checkpoint file. 0, or 1 when the step failed (stepError done).
    int ckptMasterCommand(string &command);
    int ckptMasterStarted(TaskProcess *tp);
    // Ends the step for an error the starter found (12 becomes 15 once
    // more than one task started).
    void stepError(const string &message, int code);
    // A child reported that it could not start its program (87).
    void childStartupFailure(int pid, const string &message);
    virtual void terminateStep(int sig);
    void terminateProcesses(int sig);
    virtual void terminateTasks(int sig);
    void signalMaster(int sig);
    void signalStep(int sig);
    void killStep();
    virtual void taskExit(StarterProcess *p);
    virtual void masterTaskExit(StarterProcess *p);
    // The exit status recorded for the master task's wait status.
    virtual int masterExitStatus(int status) { return status; }

    // ---- orders and data of the served transactions (64, 89, 122, 163, 168)
    virtual void initiateExecOrder() {}
    virtual void updateTaskPids(int *pids, int count) {}
    virtual void setMasterHostPort(string host, int port) {}
    virtual void processTaskStatus(unsigned task, unsigned exit_code, string host, int limit) {}
    // The complete job a parallel manager fetched (null otherwise).
    virtual Job *fullJob() { return nullptr; }
    // The number of task instances the step has (the bound of 122).
    virtual int taskInstanceCount();
    // The step's status keeper (null for a manager without a job).
    virtual StatusMgr *statusMgr() { return _status_mgr; }
    StatusFile *statusFile() { return _status_file; }

    // ---- descriptors passed by the execution daemon (76, 130, 167); the
    // manager owns the descriptor.
    virtual void runSlaveTask(int fd, int command);

    // ---- child set-up (in the child after the fork) by kind
    virtual void initProlog();
    virtual void initUeProlog();
    virtual void initCheckPriv();
    virtual void initMasterTask();
    virtual void initTask();
    virtual void initEpilog();
    virtual void initUeEpilog();
    virtual void initCkptProcess();
    virtual void initKivoHelper();
    // ---- child ends by kind
    virtual void prologExit(StarterProcess *p);
    virtual void uePrologExit(StarterProcess *p);
    virtual void checkPrivExit(StarterProcess *p);
    virtual void epilogExit(StarterProcess *p);
    virtual void ueEpilogExit(StarterProcess *p);
    virtual void ckptStarterExit(StarterProcess *p);
    virtual void kivoExecuteExit(StarterProcess *p);
    virtual void kivoRestartExit(StarterProcess *p);
    virtual void kivoCheckpointExit(StarterProcess *p);
    virtual void readPipeFromTask(TaskProcess *) {}
    // In a child that failed to start its program: reports `message` to the
    // parent starter on `path` (87) and ends the child (status 255).
    virtual void startupFailure(const char *message, const char *path);

    // ---- task set-up (TaskSetup.cpp); in the child unless said
    enum { TRUNCATE = 1, APPEND = 2 };
    // The umask of a nine-character text: a bit is masked where the
    // character is R (positions 0, 3, 6), W (1, 4, 7) or X (2, 5, 8).
    static mode_t umaskFromText(const char *text);
    // The task's umask: the step's text, or 022 for a step without one
    // (from a submitter that does not send it), never 0.
    static mode_t stepUmask(const string &text);
    void setUmask();
    // As root: every limit unlimited first, then the step's, then nice.
    void setProcessLimits(StepVars &sv);
    void setLimit(ProcessLimit &limit);
    // Standard input, output and error from the step's files (relative
    // names below the initial working directory; output and error one file
    // when they are named alike), created as the user with mode 0666 less
    // the step's umask.
    void setStdio(StepVars &sv, int trunc_flag);
    void openStd(int fd, const string &dir, const string &file, int flags);
    virtual void setupIO(StepVars &sv) { setStdio(sv, TRUNCATE); }
    // In the starter: removes an empty error file with the user's rights.
    virtual void cleanupStdErr();
    // In the starter: runs cvcheckpriv and reads its error output.
    int runCheckPriv();
    // The privilege check program's wait status, judged: 0 passed, else
    // the message of its failure (`output`: what it wrote on its error
    // output; `supplement` appended where the outcome wants it).
    static int checkPrivOutcome(int status, const char *output, const char *supplement, string &message);
    // The job's first step.
    Step *step();
    // The step's master task: its task of the master type, else (serial
    // steps) its first task; null when it has none.
    Task *masterTask() const { return _master_task; }

    // The task instances in list order (node, task, instance).
    std::vector<TaskInstance *> &taskInstances() { return _instances; }
    TaskInstance *findTaskInstance(int id);
    void buildTaskList();
    virtual void buildHostList();
    SimpleVector<string> &hostList() { return _host_list; }

    // The running children, newest first.
    UiList<StarterProcess> &processes() { return _processes; }
    int processCount() const { return _processes.count(); }
    Timer &exitTimer() { return _exit_timer; }
    const string &runDir() const { return _run_dir; }
    const string &executablePath() const { return _executable_path; }
    const string &programName() const { return _program_name; }

    // The user environment prolog's object, kept until the manager goes.
    PrologProcess *uePrologProcess() const { return _ue_prolog; }
    void dropUePrologProcess();

    // The programs of this machine (empty: not configured): JOB_PROLOG,
    // JOB_EPILOG, JOB_USER_PROLOG, JOB_USER_EPILOG, STARTER.
    static string configured(const char *keyword);
    // The directory of the starter program (cvcheckpriv's directory).
    static string starterDirectory();
    static string executeDirectory();
    static string localMachineName();
    // The CPUs each task instance of this machine was placed on: the
    // k-th CPU usage of a node's usage of this machine is the k-th
    // instance of the node's tasks here.
    void assignResourceSets(const string &local);

  protected:
    void kivoHelperExit(StarterProcess *p, const char *what);
    // "<keyword>NNNN <restart lines><tail>" with the count (the lines and
    // `more`) written "%04d" over the NNNN.
    char *restartBuffer(const char *keyword, int more, const string &tail = string(""));
    // Takes `p` off the list of running children (wherever it is): 1, or
    // 0 when the list did not hold it.
    int removeProcess(StarterProcess *p);
    // The job queue daemon's queue for 81 and 59: 0 delivered, 1 failed.
    int enqueueToSchedd(class OutboundTransAction *tx);
    int makeRunDirectory(const string &path, string &message);
    // The run directory below the checkpoint execute directory, made as
    // the user (the caller has taken the user's effective uid).
    int makeUserRunDirectory(const string &path, string &message);
    // The message of a run directory that could not be made (1), or the
    // log line of one made or found (0).
    int runDirectoryMade(const string &path, int exists, int err, uid_t euid, string &message);
    // The checkpoint library's directory of a first start, made as the user.
    int makeCkptSubdirectory(string &message);
    // Starts the program `path` (its only argument) as a child of `kind`
    // with `env` (freed here): as the job's user (setpenv) or, else, with
    // the starter's identity (the child's set-up takes its own). The
    // process, listed, or null with errno.
    StarterProcess *startProgram(int kind, const string &path, char **env, int asUser);
    // "exec <executable> <arguments>".
    string commandText();

    Job *_job;  // a reference is held
    Step *_step;
    StatusMgr *_status_mgr;
    StatusFile *_status_file;
    Task *_master_task;
    UiList<StarterProcess> _processes;
    std::vector<TaskInstance *> _instances;  // owned
    std::map<int, TaskInstance *> _task_tree;
    SimpleVector<string> _host_list;
    Environment _env;
    string _run_dir;
    string _executable_path;
    Timer _exit_timer;
    ExitTimerEvent _exit_event;
    string _program_name;
    PrologProcess *_ue_prolog;
    string _check_priv_output;
};

#endif
