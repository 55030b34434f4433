// The execution daemon's job step: one object for each step this node
// runs, recovers after a restart, or finds again in its terminated
// directory. Every step decoded inside Corv_startd is a StartdStep
// (createStartdStep is the library's step factory here).
//
// Its files, in the execute directory: the status file "job_status.<id>"
// (shared with the starter, numbered records, see StatusFile.h), the usage
// file "job_usage.<id>", and the step's working directory "<id>". A step
// that ends moves both files into "<execute>/terminated".
//
// Locks, in this order: statusLock (the processing of the step's status),
// then childrenStatusLock (the tree's collections), then the step lock of
// the library's Step (CV_STEP_WRITE_LOCK); the step lock is always released
// before the status is processed. The starter
// table keeps one reference on the step's job for every step it holds; a
// transaction that works on a step holds a reference on its job too.
#ifndef STARTD_STEP_STARTDSTEP_H
#define STARTD_STEP_STARTDSTEP_H

#include <atomic>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Vector.h"
#include "cvapi/hier/HierStatusList.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/threads/Semaphore.h"

class CvLimit;
class CvSwitchAdapter;
class CvStream;
class Event;
class MachineQueue;
class ProcessTableEntry;
class Timer;
class StarterProcess;
class StatusFile;
class UsageFile;

class StartdStep : public JobStep {
  public:
    // Startd-side states, one bit each.
    enum {
        STARTD_JOB_NEW = 1,
        STARTD_JOB_RUNNING = 2,
        STARTD_JOB_KILLING = 4,
        STARTD_JOB_VACATING = 8,
        STARTD_JOB_SUSPENDED = 16,
        STARTD_JOB_RECOVERING = 128,
        STARTD_JOB_PENDING = 2048,
        STARTD_JOB_COMPLETING = 4096,
        STARTD_JOB_TERMINATING = 16384
    };
    // Flag bits.
    enum {
        FLAG_STARTER_STARTED = 0x4,
        FLAG_USAGE_COLLECTED = 0x10,
        FLAG_SOFT_CPU = 0x20,
        FLAG_HARD_CPU = 0x40,
        FLAG_TERMINATE_REQUESTED = 0x100,
        FLAG_KILL_MARK = 0x800,
        FLAG_VACATE_MARK = 0x1000,
        FLAG_JOB_SENT = 0x2000,
        FLAG_RECOVERY_STARTER = 0x4000,
        FLAG_FROM_TERMINATED = 0x8000,
        FLAG_IN_HIC_TABLE = 0x10000,
        FLAG_SEND_ACCOUNTING = 0x20000
    };
    // Status-file records this daemon writes and reads.
    enum {
        REC_OWNER_UID = 0,
        REC_JOB_USAGE = 2,
        REC_STARTER_USAGE = 3,
        REC_STARTER_PID = 6,
        REC_TASK_COUNT = 13,
        REC_CPU_HARD = 14,
        REC_CPU_SOFT = 15,
        REC_DISPATCH_TIME = 18,
        REC_CKPT_IN_PROGRESS = 19,
        REC_CKPT_START = 20,
        REC_CKPT_21 = 21,
        REC_CKPT_22 = 22,
        REC_PRIMARY_NODE = 23,
        REC_JOB_KEY = 24,
        REC_HIER_LEVEL = 26,
        REC_COLLECTED_STATE = 27,
        REC_CHILD_COUNT = 28,
        // The owner's user id on the other clusters of a step this cluster
        // runs as another user (unmappedOwnerUid).
        REC_UNMAPPED_OWNER_UID = 30,
        REC_FAILED_RECOVERY = 101,
        REC_CLASS = 105,
        REC_SCHEDD_HOST = 107,
        REC_PARENT = 108,
        REC_CHILDREN = 109
    };
    // Results of stop and resume.
    enum rc_stop_resume { RC_OK = 0, RC_WINDOWS = 1, RC_PROCESSES = 2, RC_TERMINATED = 3 };

    static Step *createStartdStep();
    // Energy management after a step ended (or could not start once the
    // machine had been brought to normal): inside a saving window a
    // "StartdStep::powerJobThread" returns the machine to `to_mode` (2)
    // after POWER_JOBEND_WAIT_TIME when no step runs then (startd/power/).
    static void power_job_end(int to_mode);
    static void powerJobThread(void *to_mode);
    explicit StartdStep(int flags);
    ~StartdStep() override;

    int verify_content() override { return 1; }
    // The step is locked explicitly, never by the stream's context locking.
    void contextLock(CvStream *) override {}
    void contextReadLock(CvStream *) override {}
    void contextUnLock(CvStream *) override {}

    // ---- state and files
    void change_state(int state);
    int isTerminated();
    // The ended step's accounting is to be sent: always, except by a step
    // rebuilt from its terminated files (it sent it when it ended), unless
    // its job queue daemon has moved since. Not under the step's lock.
    bool accountingDue() {
        const int flags = lockedFlags();
        return isTerminated() && (!(flags & FLAG_FROM_TERMINATED) || (flags & FLAG_SEND_ACCOUNTING));
    }
    int saveToFile();
    int restoreFromFile();
    int alreadyTerminated();
    void detachFiles();
    void delete_files();
    void move_files();
    void cleanup_dir(uid_t uid);
    // SMT switched on (off) for the step through the machine's core
    // manager, the machine's state recorded; after a failure the previous
    // state is restored. 0 on success, -1 on failure.
    int enableSMT();
    int disableSMT();
    // The step's SMT request (step variables: 0 off, 1 on, 2 as is), for a
    // parallel step on a machine that supports SMT: SMT_APPLY switches to
    // it at the start, SMT_RESTORE (a start that failed) and SMT_SETTLE
    // (the step's end, a starter recovered) switch back to the machine's
    // start-up state where the request changed it. Only a step that has its
    // machines to itself (node_usage not_shared or slice_not_shared)
    // switches; for another a request other than "as is" is logged and
    // ignored. `fn` begins each log line; a failed switch is logged.
    enum SmtWhen { SMT_APPLY, SMT_RESTORE, SMT_SETTLE };
    void smtRequest(const char *fn, SmtWhen when);
    void finish();
    int createKRPClass(int) { return -1; }
    const char *starterUnixPath();
    MachineQueue *unixStreamQueue();
    unsigned isPrimaryNode();
    // The step's working directory ("" when it has none).
    string stepDirectory();
    // Host of the job queue daemon that owns the job ("" without a job).
    string scheddHost();

    // ---- acceptance (start orders)
    int initialize();
    int accept_start_job_request();
    // Rebuilds the step from a status file (a bare name is looked for in
    // `dir`): 1 when restored.
    int reconstruct(const char *status_file, const char *dir);

    // ---- starting
    int start_job();
    void recover_starter();
    void fetchJob();
    int contact_starter();
    void pass_open_socket(CvStream &stream, int command);
    // A parallel SavoPlex step's master virtual address (the virtual address
    // of its KYV process) and the host that process runs on (the job's
    // submitting machine; empty without a job).
    const string &masterVirtualAddress() const { return _kyv_virtual_ip; }
    string kyvHostName();
    // Files the master virtual address as an extra address of the KYV
    // host's machine; throws a CvError when the address is not dotted IPv4
    // or is filed for another machine. The step's end drops it again. A
    // step without a master virtual address files nothing.
    void setupVirtualMaster();
    // That removal (only of an address this step filed): each failure is
    // logged.
    void removeVirtualMaster();
    int virtualMasterFiled = 0;
    void handle_state_change(int code);

    // ---- status
    void receive_status();
    void reaper(int status);
    void vacate_order(int signal);
    // The machine must be emptied: the step is vacated with SIGUSR2, which
    // its starter takes as a flush (a checkpoint first when the step can
    // be checkpointed). Under the step lock.
    void ckpt_and_vacate_order();
    // The switch adapter type of the step's table on this machine: 0, no
    // switch tables are loaded here.
    int adapterType();
    CvSwitchAdapter *switchAdapter() const { return _switch_adapter; }
    int _adapter_type = -1;
    CvSwitchAdapter *_switch_adapter = nullptr;  // not owned (the machine's)
    void processStatus();
    void processStatusAlways();
    // The status into the step's collection up the tree (FanIn.cpp).
    void processStatusHierarchical();
    // Whether a tree node's status goes up the tree: a verify answered, the
    // first status after the start order, running, a step rebuilt for a
    // job command of the tree (in the Hic table), the state a job command
    // expects, or an end that a job command or an open collection waits
    // for. Any other status of the node (a suspension, some tasks started,
    // an end nothing in the tree waits for) goes to the job queue daemon
    // directly. Under childrenStatusLock.
    bool goesUpTheTree();
    void processStatusFinal();
    void validateStatus();
    void queueDeferredStatus();
    int evaluate_situation();
    void suspend_order();
    void resume_order();

    // ---- wall-clock limits (WallClock.cpp), on the step's primary node
    // only. setupWallClock arms one timer and one waiting thread for each
    // limit that is set (soft, then hard); an expiry is reported to the
    // central manager (StepLimit, 90), whose StepLimit order back ends in
    // redline_cpu. ignoreWallClock / monitorWallClock hold and resume both
    // timers (the answer: the seconds of the limit used, hard before soft,
    // 0 when no timer answered so). adjustWallClock moves the limits.
    void setupWallClock();
    int ignoreWallClock();
    int monitorWallClock();
    void adjustWallClock(int64_t inc_sec, int inc_hard, int inc_soft);
    static void waitForWallClock(void *arg);
    // A limit the step passed: the usage snapshot, flag 0x100 for a hard
    // one, and the limit told to the starter (JobLimit, 78); without a
    // starter the step is reported removed. Under the step's write lock.
    void redline_cpu(int type, const char *name, int64_t value, const CvLimit &limit);
    // The node that times the step's limits.
    int timesWallClock();

    // ---- usage, limits and accounting (startd/usage/StepUsage.cpp,
    // startd/starters/StarterLimits.cpp)
    // The step's usage from its starter's entry of the process table's
    // last walk, handed to its dispatch usage with the event (`kind`,
    // `name`); a step being killed (0x100) keeps what it has. Under the
    // step's write lock and the process table's lock.
    void calc_job_usage(int kind, const char *name, ProcessTableEntry *starter);
    // The usage snapshot kept before a kill, a vacate or a passed limit.
    int save_usage();
    // The dying step's final usage: of the snapshot, the current usage and
    // the starter's last report, the pair with the largest job user time.
    void set_best_usage();
    // The final accounting event, named after the status's state.
    void last_acct_event();
    // The job CPU limit for all tasks of the step on this machine.
    int64_t limitsFactor(int64_t limit);
    // 1 when the step has a job CPU hard or soft limit.
    int jobLimits();
    // The job CPU check of the step: 0. Under the step's write lock.
    int job_limit_check();
    // The job CPU seconds of a job usage: user + system seconds, one more
    // when their microseconds pass 999999, and the checkpointed seconds.
    static int64_t jobCpuUsed(const Rusage &job);
    // Which limits `used` passes for the first time (1 hard, 2 soft), the
    // passed ones marked in `flags` (0x40, 0x20). A limit is a value from 1
    // to 2^63 - 2.
    static int limitsToFire(int64_t used, int64_t hard, int64_t soft, int &flags);
    // The step's accounting to its job queue daemon, under the step's read
    // lock. A step of a tree answers its accounting record instead (null
    // when it has none): the caller adds it to the tree's accounting with
    // updateHierarchicalAcct once the step's lock is released, since the
    // tree's lock comes first.
    Status *send_acct_totals();

    // ---- checkpoints (startd/ckpt/): the interval timer of a step that
    // checkpoints at intervals and the time-limit timers of a running
    // checkpoint, on the step's primary node; under the step's write lock.
    void startCkptInterval();
    void stopCkptInterval();
    void suspendCkptInterval();
    void resumeCkptInterval();
    void startCkptTimers();
    void stopCkptTimers();
    // The step's checkpoint-time limit copy, from its variables.
    void reloadCkptLimit();
    // Takes the step out of every checkpoint queue.
    void ckptForget();
    // Preemption hooks: nothing to wait for, and a checkpoint may go ahead
    // (2) whoever asks.
    int wait_for_checkpoint(int) { return 0; }
    int can_checkpoint_with_preemption(int) { return 2; }
    void checkpoint_done_with_preemption() {}
    // 1 for a step of a SavoPlex job (its variables' flag 0x100).
    int savoplexStep();
    // The interval last used (0 before the first), its deadline and what
    // was left of it when suspended; the limit deadlines (64-bit seconds);
    // the limit copy; the port shown when an order is refused.
    int ckptInterval = 0;
    int64_t ckptIntervalDeadline = 0;
    int ckptIntervalLeft = 0;
    int64_t ckptHardDeadline = 0;
    int64_t ckptSoftDeadline = 0;
    int64_t ckptLimitHard = -1;
    int64_t ckptLimitSoft = -1;
    int ckptPort = 0;

    // ---- control
    void kill_starter(int signal);
    // 1 while the step's starter runs: the daemon's own child, or after a
    // restart a process /proc shows running the starter program.
    int starterAlive();
    rc_stop_resume stop(int);
    rc_stop_resume resume();
    int suspend_job();
    void stopStepProcesses();
    void update_stop();
    void stopErrorMail();
    void resumeErrorMail();
    void explainStopResumeRC(rc_stop_resume rc);
    static const char *stopResumeExplanation(int rc);
    // Whether a preempt or resume order may act on the step: its status
    // allows it and the step is not being killed, vacated, completed or
    // terminated.
    bool preemptable();
    int preempt();
    int unpreempt();
    void kill_job(int code);
    void rejectJob(int code, const string &text);
    // With the step's write lock held: gives it up, processes the status
    // under statusLock, wakes the run policy and takes the lock again.
    void processStatusOutsideLock();
    void doRejectJob(int code, const string &text);
    // The reason text of a rejection code (empty for a code without one).
    static string rejectReason(int code);
    void step_dies();
    void failedRecovery();

    // References on the step's job (the step's own lifetime follows it).
    void getJobRef(const char *tag);
    void relJobRef(const char *tag);

    // ---- fields
    // The starter's process id: written by the threads that start, reap and
    // recover the starter, read by every thread that signals or reports it.
    std::atomic<int> StarterPid;
    string starterSocketPath;
    // Written under the step's write lock (change_state); the status
    // processing reads it through lockedState().
    int State;
    int lockedState();
    // Written under the step's write lock. A thread that does not hold the
    // step's lock (the tree's collections, under childrenStatusLock) reads
    // it through lockedFlags().
    int Flags;
    int lockedFlags();
    // The dispatch time, read the same way: a starter's status is decoded
    // into the step, its dispatch time among it, under the step's write
    // lock.
    int64_t lockedDispatchTime();
    string className;
    int StateTimer;
    // The last time a step pending on this node was verified with its job
    // queue daemon.
    int PendingStateTimer = 0;
    int64_t cpuHardLimit;
    int64_t cpuSoftLimit;
    int startEventTime;
    int ownerUid;
    string ownerName;
    // A scale-across step that this cluster runs as another user (its
    // credential map): the user id the job has on the other clusters,
    // whose tasks (the master among them) may reach this step; -1 none.
    int unmappedOwnerUid = -1;
    int stopped;
    int skipWindows;
    int stopPending;
    MachineQueue *starterQueue;
    Status *status;
    StatusFile *statusFile;
    DispatchUsage *dispatchUsage;
    DispatchUsage *savedUsage;
    Rusage usageRecord2;
    Rusage usageRecord3;
    int taskCount;
    int runningReports;
    int ckptRecord22;
    int ckptRecord21;
    int ckptInProgress;
    int ckptStart;
    int ckptIntervalStarted;
    int primaryNode;
    Semaphore statusLock;
    rc_stop_resume resumeResult;
    rc_stop_resume stopResult;
    int preemptPending;
    int stopCount;
    string parentName;
    int childCount;
    int hierLevel;
    Vector<string> childList;
    Semaphore childrenStatusLock;
    int collectedState;
    int expectedState;
    int verifyPending;
    // Wall-clock timers and the events their threads wait on (null until
    // armed); the destructor posts 1 to each event, and the thread frees
    // its timer and event.
    Timer *softWallTimer = nullptr;
    Event *softWallEvent = nullptr;
    Timer *hardWallTimer = nullptr;
    Event *hardWallEvent = nullptr;

    // ---- the tree of a hierarchical start (startd/hier/FanIn.cpp). The
    // fields above (parentName, childCount, hierLevel, childList: this
    // node's own name first, then its children) are set by the local start
    // of a hierarchical start order; hierLevel stays -1 for a step started
    // directly. Everything here is guarded by childrenStatusLock.
    int hierarchical() const { return hierLevel >= 0; }
    // A top node with children, or a node below one that knows its parent:
    // the step's statuses are collected up the tree.
    int inATree() const;
    // The lane of the execution daemon's reports to the job queue daemon
    // that every report of this step takes (Startd::queueSchedd).
    int scheddLane() const;
    HierStatusList hierStatusList;  // the open collection's statuses
    int statusReportCount = -1;     // -1: no collection open
    Vector<string> reportedChildren{0, 5};
    long statusTimer = 0;  // seconds: the collection's last event
    Vector<string> failedChildren{0, 5};
    int collectionJobRef = 0;  // the open collection holds a job reference
    // Nodes whose newer status joined a collection after they were counted
    // in it: that status went up with it, so each such report counts once
    // in a later collection (the node reports nothing more for it).
    std::vector<std::string> aheadReports;
    // A step rebuilt from its terminated files that asked its children for
    // their statuses again: its own status joins the collection with their
    // first answer.
    int ownStatusOwed = 0;
    int lastCommandTime = 0;
    void resetHierarchicalStatus();
    void clearReportedChildren();
    void cleanHierarchicalStatus();
    int newStatusUpdate(const string &name);
    void addReportedChild(const string &name);
    // Counts the report of node `name` in the open collection: 1 when it
    // was not yet counted there (else it is kept for the next one).
    int countStatusReport(const string &name);
    void allChildren(const string &name);
    // Opens the collection on a status of `code`: 0, or 2 when record 27
    // could not be saved.
    int openHierarchicalStatus(int code);
    void updateHierarchicalStatus(Status &status);
    void anyChildrenFailed(const Vector<string> *failed);
    void sendHierarchicalStatus(int force);
    int reCollectHierStatus();
    // The accounting collection (startd/hier/AcctFanIn.cpp): the same
    // completeness rule over its own counted names; not persisted.
    HierStatusList hierAcctList;
    int acctReportCount = -1;  // -1: no collection open
    Vector<string> acctReportedChildren{0, 5};
    // Counts one node's accounting report: 1, or 0 when already counted.
    int countAcctReport(const string &name);
    void updateHierarchicalAcct(Status &status);
    void sendHierarchicalAcct();
    void clearHierarchicalAcct();

  private:
    // The step's processes stopped (SIGSTOP) or continued (SIGCONT): with
    // process tracking by its module (`ignore_state` for a suspend), else
    // by signals through /proc; never the starter, which keeps taking
    // orders. 0, or 2 when it fails or the step has no starter of this
    // daemon.
    int tracking_signal(int sig, int ignore_state = 0);
};

// The processes of the step of the starter `starter` as /proc shows them:
// its session and every descendant that left it, never the starter.
std::vector<pid_t> step_processes(pid_t starter);

#endif
