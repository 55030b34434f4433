// LmDaemon: the process object of Corv_schedd, the job queue daemon.
//
// One instance per process (LmDaemon::theLmDaemon). It owns what the
// daemon's parts share: the job and step trees under globalScheddTreeLock
// (the store, store/JobStore.cpp), the reservation tree, the queue files
// in the spool (spool/), the timers, the status listener, the drain and
// spool-error state and the step counters.
//
// Start-up (the framework's main loop): initialize fills the command table
// (core/ScheddCommandTable.cpp); config reads the parameters and creates the
// reservation, job and fair-share queue files, ending the process with
// status 1 when one cannot be made (core/ScheddConfig.cpp); startThreads
// reads the three queue files back (stored jobs restored and examined,
// orphan spool files removed), then opens the main and status listeners,
// starts the timers and tells the central manager that it (re)started.
//
// Locks: globalScheddTreeLock guards both trees (shared to find a step,
// exclusive to find, insert or delete a job and to draw a job number); it
// is never held while a step or job lock is taken. count_lock guards the
// step counters, spoolErrorLock the spool-error state.
#ifndef SCHEDD_CORE_LMDAEMON_H
#define SCHEDD_CORE_LMDAEMON_H

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/threads/IntervalTimer.h"
#include "cvapi/threads/Semaphore.h"

class CvError;
class HistoryRecordedSteps;
class JobHistoryFile;
class ReservationHistoryFile;
class CvHoldParms;
class CvIdentity;
class ClusterInfo;
class Context;
class CvMCluster;
class CvStream;
class FileDesc;
class HierarchicalCommunique;
class InboundTransAction;
class OutboundTransAction;
class FairShareHashtable;
class FairShareQueue;
class Job;
class JobQueue;
struct ArrivedFiles;
class LmJob;
class LmStep;
class LocalResourcesInboundTransaction;
class ReservationQueue;
class MachineQueue;
class ScheddJob;
class ScheddMachine;
class ScheddStep;

// Queue-file compression (spool/JobQueueTimer.cpp).
class JobQueueTimer : public IntervalTimer {
  public:
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override;
    void IntervalAction() override;
    // One pass over the queues; answers the next interval (ms). The timer's
    // action runs it and applies the result.
    int examine(int interval_ms);

    // What the pass reads of a queue (the queue files give their own).
    struct QueueFigures {
        virtual ~QueueFigures() {}
        virtual const char *name() = 0;
        virtual int efficiency() = 0;
        virtual long long fileSize() = 0;
        virtual long long dataSize() = 0;
        virtual int compress() = 0;
    };
    void addQueue(QueueFigures *q) { queues.push_back(q); }

    int threshold;
    std::vector<QueueFigures *> queues;  // owned
};

// Reports to the central manager every SCHEDD_INTERVAL seconds; each tick
// ends with the spool recovery check.
class ContextTimer : public IntervalTimer {
  public:
    ~ContextTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

// Periodic clean-up of checkpoint files (records/CkptCleanup.cpp).
class CkptCleanupTimer : public IntervalTimer {
  public:
    ~CkptCleanupTimer() override { stop_and_wait(); }
    void IntervalAction() override;
    // Appends the saved list's lines to the list.
    static void copyList(const string &list, const string &saved);
};

class Step;

// Changes the step's state in memory, with the one logged line, keeping
// the previous state and the time of the change.
void schedd_change_state(LmStep *st, int state);
// An integer setting of the configuration: `dflt` without one, or when
// its value is outside lo..hi.
int schedd_config_int(const char *keyword, int dflt, int lo, int hi);
// A time as the log shows it ("UNKNOWN" for 0).
string schedd_time_text(int64_t t);

class Mailer;

class LmDaemon : public CvNetProcess {
  public:
    // Step counter groups (stepCounters).
    enum Counter {
        C_IDLE,
        C_PENDING,
        C_STARTING,
        C_RUNNING,
        C_REMOVE_PENDING,
        C_COMPLETED,
        C_REMOVED,
        C_NOTRUN,
        C_UNEXPANDED,
        C_PREEMPTED,
        C_PREEMPT_PENDING,
        C_RESUME_PENDING,
        C_HELD,
        C_SUBMITTED,
        C_COUNT
    };

    explicit LmDaemon(int kind = 1);
    ~LmDaemon() override;

    static LmDaemon *theLmDaemon;

    // ---- framework hooks
    // The framework's main loop; after an ordered shutdown it waits for
    // that shutdown to end the process.
    int main(int argc, char **argv) override;
    int startThreads() override;
    void exit(int code) override;
    void initialize(int argc, char **argv) override;
    int config() override;
    void set_sigs() override;
    const char *myName() override;
    const char *myDebugName() override { return "schedd_debug"; }
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    void init_params() override;
    void init_queues() override;
    void do_sec_setup() override;
    const char *myDCEName() override;
    CvConfig *allocateConfig() override;
    int switchTableIndex() override;
    void drainNegotiator() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    int transactionOrigin() override;

    // ---- the store (store/JobStore.cpp)
    virtual ScheddStep *doFindStep(const string &stepId, const char *caller);
    virtual ScheddStep *doFindStep(LmStep *step, const char *caller);
    virtual ScheddStep *doGetStep(LmStep *step, const char *caller);
    virtual ScheddJob *doFindJob(const string &jobId);
    virtual void doDeleteJob(Job *job);
    virtual ScheddJob *doGetJob(LmJob *job);

    ScheddStep *findStep(const string &stepId, const char *label);
    ScheddStep *findStep(LmStep *step, const char *label);
    ScheddStep *getStep(LmStep *step, const char *label);
    ScheddJob *findJob(const string &jobId);
    // 0 inserted; 1 for a null job, a job already present or a job that
    // holds two steps of one id (nothing is kept then).
    int insertJob(LmJob *job, int restored);
    ScheddStep *insertStep(LmStep *step, int restored);
    void deleteJob(Job *job);
    int createCluster();
    void setStepCounts(Step *step);
    int stepCount(Counter c);
    int jobCount();
    int stepTreeCount();

    // ---- the step state machine (lifecycle/StateMachine.cpp). Callers hold
    // the step's write lock.
    // The one change of a step's state: unfiled, changed (logged once),
    // filed again.
    void requeueStep(ScheddStep *step, int state);
    // Unfiling and filing by the step's current state.
    virtual void dequeueStep(ScheddStep *step);
    virtual void enqueueStep(ScheddStep *step);
    // Stores the step's job as if the step were in `state` (its state in
    // memory stays).
    void storeCompleteStepStatus(ScheddStep *step, int state);
    // A step restored in a final state whose record the job history
    // already holds (written just before a crash) takes its flag.
    void noteRecordedStep(ScheddStep *step, HistoryRecordedSteps &recorded);
    // 0 when a machine status may not go from `from` to `to` while the
    // step is in `state`, else 1.
    static int fsmCheck(int state, int from, int to);
    void requeueStepFlags(ScheddStep *step, int flags, long user_hold_time, long last_hold_time,
                          long last_system_hold_time);
    virtual void syncNewStep(ScheddStep *step);
    virtual void requeueAllSteps();
    // The end of a job whose steps have all ended: a thread of its own
    // (completion/Completion.cpp). Negative when it could not start (-1
    // for a null job).
    virtual int startStepsTerminatedThread(ScheddJob *job);
    // The daemon's machine of that name, made on first use; never freed.
    ScheddMachine *machineNamed(const string &name);
    virtual void verifyJobStatus(ScheddStep *step);
    // The states whose steps are verified with their execution daemons
    // when the queue is read at start-up (pending to resume pending).
    static bool verifiedState(int state);
    // A hierarchical job command to the execution daemons named; the
    // machines of the step that take no part in it (may be null) travel
    // with it.
    virtual void sendHierJobCmd(const string &stepId, int code, const std::vector<string> &startds, long time,
                                const std::vector<string> *notOrdered = nullptr);
    // Processes the stored status of one machine of a step (called with
    // the step locked): its start time, then updateJobStatus
    // (dispatch/StatusUpdates.cpp).
    virtual void jobStatusCommand(const string &machine, ScheddStep *step);
    // A machine reports `code` for a run of the step: when the run is
    // still going there while this daemon took the machine's part as ended
    // (its remove or vacate never reached that run), the machine gets the
    // order again. 1 when it did (the report then changes nothing). Called
    // with the step locked; `h` is "" or "H_" before the log lines.
    int orderStrayRun(ScheddStep *step, const string &machine, int code, const char *h = "");
    // Thread body: the step locked, jobStatusCommand, unlocked, and the
    // step reference the starter took given back.
    static void startJobStatusCommand(void *arg);

    // ---- the end of a dispatch (completion/). Callers hold the step's
    // write lock unless said otherwise.
    // Machine completions of a step (code 11 or state 4).
    virtual void handleCompletion(ScheddStep *step);
    // `final` is 8 (Completed), 10 (Removed) or 13 (Not Run).
    virtual void completeStep(ScheddStep *step, int final);
    // The job-end thread: stepsHaveTerminated, then the job reference
    // given back (`arg`: the daemon and the job).
    static void stepsTerminatedThread(void *arg);
    void stepsHaveTerminated(ScheddJob *job);
    // 1 when the job of this first step stays for the next occurrence of
    // its recurring reservation, 0 when it ends.
    virtual int recurringJobStays(LmStep *first);
    // 0, or -1 (unknown job, one being completed, another submission time
    // or a step not found). Takes the step locks itself.
    int completeJobCommand(const string &jobId, long submissionTime);
    void completeNonRestartableJob(ScheddStep *step, int mail);
    virtual void terminateCoscheduleSteps(ScheddStep *step, int code);
    static void terminateCoscheduleStepThread(void *arg);
    // Status 15 (purgeIdle) or 12 (purgeReject) applied to the machine of
    // an order that could not be delivered, in a thread of its own that
    // takes the step's lock (the caller may hold it).
    virtual void purgeIdle(ScheddStep *step, int index);
    virtual void purgeReject(ScheddStep *step, int index);
    // Vacate, reject and the forced transitions (completion/Vacate.cpp).
    virtual void vacateStep(ScheddStep *step);
    virtual void rejectStep(ScheddStep *step, int machineIndex);
    void scheddRejectStep(ScheddStep *step);
    static void queueVacateOrder(ScheddStep *step);
    // Each starts a thread of its own that locks the step; the caller
    // holds at most a reference. Virtual (with rejectStep and purgeIdle)
    // so that a test can watch what the orders to execution daemons do.
    void forceReject(ScheddStep *step, const string &machine, const string &reason);
    virtual void forceIdle(ScheddStep *step, int index);
    virtual void forceRemove(ScheddStep *step, int index);
    virtual void forceRemoveByMachine(ScheddStep *step, CvMachine *machine);
    static void forceVacatesThread(void *stepIds);
    void noVerification(ScheddStep *step, int machineIndex);
    // The reject limit (negative: none), the action (0 cancels, else
    // holds) and the hold kind (non-zero: a system hold), from the
    // configuration at each use.
    static int rejectLimit();
    static int rejectAction();
    static int rejectHoldKind();
    // Job control in its least form (completion/JobControl.cpp;
    // resumeStep records/PreemptResume.cpp).
    virtual void removeStep(ScheddStep *step);
    virtual void resumeStep(ScheddStep *step);
    void doJobRemoveCommand(ScheddStep *step);
    // The body of JobRemove (6), records/JobTerminate.cpp.
    void jobRemoveCommand(CvStream &s);
    // The central manager's flag (4), priority (5) and not-run (65)
    // orders, and the daemon's own hold requests to the central manager
    // (kind: 0 user hold, 1 system hold, 2 release, 3 the hold of a job
    // that moved to another cluster); orders/HoldOrders.cpp.
    void jobFlagsCommand(CvStream &s);
    void jobPrioCommand(CvStream &s);
    void jobNotrunCommand(CvStream &s);
    // The bodies of JobPreempt (95) and JobResume (96), and the resume's
    // end (resumeStep), records/PreemptResume.cpp.
    void jobPreemptCommand(CvStream &s);
    void jobResumeCommand(CvStream &s);
    void holdStep(ScheddStep *step, int kind);
    void holdJob(const string &jobId, int kind);
    void sendHoldCmd(CvHoldParms *parms, int kind);
    void tellCkptAPI(ScheddStep *step);
    void recordCkptFileName(ScheddStep *step);
    // The host names of the step's execution daemons, one group.
    static void getStartdNodes(ScheddStep *step, std::vector<std::vector<string>> &groups);
    // Tells the owner of the step's new state: runs the step's monitor
    // program for the states it is told of and mails the owner
    // (completion/OwnerMail.cpp) when the step's notification asks for it.
    virtual void notifyUser(ScheddStep *step, int mail, int state);
    void sendMail(ScheddStep *step, int kind, int state);
    // 1 when a step with that notification setting (0 always, 1 error,
    // 4 complete, others never) is mailed for the mail kind and state.
    static int mailIsDue(int notification, int kind, int state, int completionCode, bool machineProblem);
    // The reports of the mail kinds: 1 completion (with `extra` below the
    // header when the step has no machines), 0 a step that cannot be
    // restarted, 2 cannot run, 3 the reject limit. `endState` is the state
    // the step ends in (-1: its state), which names the end "Completed" or
    // "Exited".
    void mailJobCompletion(ScheddStep *step, Mailer &mailer, const string *extra, int endState = -1);
    void mailCompleteNonrestartable(ScheddStep *step, Mailer &mailer, int endState = -1);
    void mailJobNotRunnable(ScheddStep *step, Mailer &mailer);
    void mailJobMaxRejects(ScheddStep *step, Mailer &mailer, int state);
    // One duration line: the label right-aligned in 25 columns, days,
    // hours, minutes and seconds ("  Real Time:   1 01:01:01").
    static void mailFormatTime(Mailer &mailer, const char *label, int seconds);
    // The notify-user address when it is one mail address (no blank, no
    // control character, no leading "-"); else "" (logged).
    static string usableNotifyAddress(const string &stepId, const string &address);
    // Appends one state line to the step's Globus log when its environment
    // asks for one (GLOBUS_NOTIFY_USER=YES first, then the log's path), as
    // the job's owner (completion/Monitor.cpp). Called whenever the step is
    // filed by its state.
    void writeGlobusLogFile(ScheddStep *step, int state);
    // The Globus GRAM job-state code of a step state.
    static int globusStateCode(int state);
    // Starts the step's monitor program for `state` in a thread of its own
    // (completion/Monitor.cpp); returns at once.
    void invokeTracker(ScheddStep *step, int state);
    // Stores the step in the job queue (synced before it returns), with the
    // D_SPOOL lines under `fn`: negative on failure, errno kept. The job's
    // other steps are written in the form of their last write
    // (JobQueue::updateAlone): whoever changes a step writes it.
    int storeStep(ScheddStep *step, const char *fn);
    // The write itself, its sizes logged under D_SPOOL; errno is the write's.
    int writeStepToQueue(ScheddStep *step, const char *fn);
    // Notices to the interactive process of an interactive job (29).
    void tellAPI(ScheddStep *step);
    void tellISS(ScheddStep *step);
    // The job commands to a step's machines (1 when no machine still
    // needed one).
    virtual int sendCommands(ScheddStep *step, LmStep *lmStep, int code);

    // ---- step status and its handlers (dispatch/StatusUpdates.cpp). Every
    // one runs with the step's write lock held; `index` is the machine's
    // index in the step's machine array.
    // The handler of the step's state, coscheduled steps, drain to
    // drained; also the entry of made-up machine statuses.
    virtual void updateJobStatus(ScheddStep *step, int code, int index);
    void handleIdle(ScheddStep *step, int code);
    void handlePending(ScheddStep *step, int code, int index);
    void handleStarting(ScheddStep *step, int code, int index);
    void handleRunning(ScheddStep *step, int code, int index);
    void handleCompletePending(ScheddStep *step, int code, int index);
    void handleRejectPending(ScheddStep *step, int code, int index);
    void handleRemovePending(ScheddStep *step, int code, int index);
    void handleVacatePending(ScheddStep *step, int code, int index);
    void handlePreempted(ScheddStep *step, int code, int index);
    void handlePreemptPending(ScheddStep *step, int code, int index);
    void handleResumePending(ScheddStep *step, int code, int index);
    // The end-of-run codes 11 to 16 that most handlers share.
    void handleEndOfRun(ScheddStep *step, int code, int index);
    void handlePendingOrder(ScheddStep *step, int code, int index,
                            void (LmDaemon::*again)(ScheddStep *, int));
    void vacateAgain(ScheddStep *step, int index);
    void removeWithMessages(ScheddStep *step, int index);
    // Every machine still in 1 takes 2.
    void switchToStarting(ScheddStep *step, int code, int index);
    // Every machine in 18: Preempted; all but one: the preempt order to
    // machine 0 of a parallel batch step.
    void switchToPreempted(ScheddStep *step);
    // The machine's messages appended to the step's (under its lock).
    virtual void setStepMessages(ScheddStep *step, int index);
    // The preempt order (95) to the machine at `index`.
    virtual void queuePreemptOrder(ScheddStep *step, int index);
    virtual void updateSmtStatus(ScheddStep *step, const string &machine, int smt);

    // ---- start and execution orders (dispatch/StartOrders.cpp)
    // Every machine ready: Starting (not from Preempt Pending), and
    // InitiateExec to the first machine for steps of type 1 and 2.
    virtual void tryToEnqueue(ScheddStep *step);
    // Running when the first machine runs (every machine ready for an
    // interactive job): the dispatch counted, the central manager told.
    virtual void markStepRunning(ScheddStep *step);

    // ---- the start order (dispatch/JobStart.cpp). `code` is 3 or 110.
    void jobStartCommand(CvStream &s, int code);
    // 1 when the step was marked pending and its start order sent; -1
    // refused.
    virtual int initiateStepStart(ScheddStep *step, LmStep *lmStep);
    int markStepPending(ScheddStep *step);
    // The virtual addresses of a parallel SavoPlex step at its start
    // (records/VipAddresses.cpp): 0, or -1 with the step's messages told
    // why and its addresses given back (the caller rejects it).
    int startSavoPlexStep(ScheddStep *step, LmStep *lmStep, const char *fn);
    void sendStartOrders(ScheddStep *step, LmStep *lmStep);

    // ---- hierarchical orders (dispatch/HierOrders.cpp). Each message goes
    // out in a thread of its own; the step is locked by the caller.
    void hierarchicalJobStart(ScheddStep *step, LmStep *lmStep, const std::vector<string> &destinations,
                              int first, const string *cluster);
    // A job command on a message the caller built (destinations set);
    // `verifyAgain` counts the times a verify has been sent again.
    void sendHierJobCmd(HierarchicalCommunique *message, const string &stepId, int code,
                        const std::vector<string> *notOrdered, long time, int verifyAgain = 0);
    // Sends a parallel step's master port to its machines once all are
    // ready.
    virtual void tryToSendMasterPort(ScheddStep *step);

    // ---- scale-across dispatch (completion/ScaleAcross.cpp). The start
    // order of the main cluster with the clusters it chose: 1 while
    // machines are awaited, else the start's result.
    int dispatchScaleAcross(CvStream &s, ScheddStep *step, LmStep *lmStep, Vector<string> &clusters);
    // 1 started, -1 refused or vacated (dispatch times differ).
    int startScaleAcrossStep(ScheddStep *step, LmStep *lmStep);
    int receiveLocalResources(CvStream &s, CvMachine *sender, LocalResourcesInboundTransaction *tx);
    // The step's collection time-out: armed once per collection, with a
    // thread that vacates the step when it runs out.
    void startSATimer(ScheddStep *step);
    static void cancelSATimer(LmStep *lmStep);
    // 1 while the step's collection time-out runs, else 0.
    static int saTimerArmed(LmStep *lmStep);
    static void destroySATimer(LmStep *lmStep);
    static void scaleAcrossTimerThread(void *step);
    // Set once the daemon serves (startThreads): hierarchical messages are
    // sent only then.
    int serving = 0;
    // The stamp of the daemon's start (the real-time clock in milliseconds
    // when it started serving, modulo 2^31 - 1, plus 1; 0 before): told to
    // the central manager with its restart notice and with every list of
    // its jobs, so that a notice that arrives after the jobs of this start
    // were fetched is known for what it is. Two starts within one second
    // have two stamps.
    int startedAt = 0;

    // ---- queue files and spool (spool/Spool.cpp)
    CvError *createJobQueue();
    CvError *createReservationQueue();
    CvError *createFairShareQueue();
    void readReservationQueue();
    // ---- reservations made through this daemon (records/ReservationCopies.cpp)
    // The next reservation number (-1 without a reservation queue).
    int createRid();
    // Serves MakeReservation (123) on the transaction's stream.
    void makeReservationCommand(InboundTransAction *tx);
    // The reservation exchange of SendAllReservationsCmd (131): 0 on failure.
    int syncReservations(CvStream &s);
    void readJobQueue();
    static int reservationFromSpool(Context *reservation);
    static void jobFromSpool(Job *job);
    void doScanQueueJob(Job *job);
    // Drops (with a log line) the stored jobs whose executables are not in
    // the spool: a job is only stored once its spool is complete.
    void discardJobsWithoutSpool();
    int removeJobFilesFromSpool();
    void clearSpoolDirectory(Job *job, int removeAll);
    static void setJobQueueSpoolError(void *daemon, const char *function);
    static void setReservatiohQueueSpoolError(void *daemon, const char *function);
    static void setFairshareQueueSpoolError(void *daemon, const char *function);
    static void setSpoolError(LmDaemon *daemon, const char *function, const char *file);
    static void sendSpoolFailureMail(const char *file, const char *function);
    static void sendSpoolRecoveryMail(const char *file);
    static void checkSpool(LmDaemon *daemon);
    // The administrators hear of the spool's state as it changes: one mail
    // when it becomes unusable, one when it is usable again, never two
    // within SPOOL_MAIL_INTERVAL seconds (a change meanwhile is mailed at
    // the next check after it, if it still holds then).
    enum { SPOOL_MAIL_INTERVAL = 600 };
    static void mailSpoolState(LmDaemon *daemon);
    // Puts every step of an arriving job of this cluster on system hold
    // because its spool file `name` cannot be written (`why`), before the
    // central manager is told of the job; releaseSpoolHolds releases the
    // job once its files are written.
    void holdForSpool(LmJob *job, const char *name, const string &why);
    // Releases the jobs held by holdForSpool whose spool files are written
    // now.
    void releaseSpoolHolds();
    // The job's spool file `path` against the checksum taken when it
    // arrived; a file that differs is written again from the journal when
    // it still has the bytes. 1 when the file holds them (or no checksum
    // was taken), 0 otherwise with the reason in `why`.
    int checkSpoolFile(LmJob *job, const string &path, string &why);
    void clearJobQueueKey(int key);
    const string &spoolDirectory() const { return _spool_dir; }
    // A job's spool file at `path` that arrived after its answer is in the
    // directory once this returns 1 (0: it cannot be written; errno).
    // Every reader of a job's executables or job command file asks first.
    int spoolFileReady(const string &path);
    // The same file going with its job: not written any more if it is
    // still to be; true when it was still to be written or is there.
    bool spoolFileGoes(const string &path);
    // The spool is chosen by the first init_params; set here before that
    // (a process that makes the daemon object without running it).
    void setSpoolDirectory(const string &dir) { _spool_dir = dir; }

    // ---- job arrival (lifecycle/JobArrival.cpp)
    // The whole arrival of transaction 34 on `s`; `who` is the submitting
    // connection's identity, `code` the transaction code (34, or 138 for a
    // forwarded job, which skips the credential stage).
    void jobArrivedFromSubmit(CvStream &s, const CvIdentity &who, int code);
    // Arrivals under way, by job identifier: from the job's decoding until
    // its arrival ended, kept or not. waitArrivalEnded waits (at most ms)
    // while the job `id` is arriving: true when it is not (any more).
    // arrivalsInProgress counts them.
    void arrivalBegins(const string &id);
    void arrivalEnds(const string &id);
    size_t arrivalsInProgress();
    bool waitArrivalEnded(const string &id, int ms);
    // A batch job whose credentials could not be taken over: every step on
    // user hold, stored, the owner (and after the first such failure since
    // the start the administrators) mailed.
    void putJobOnUserHold(Job *job);
    // Marks every step of the job with `mark` (a hold), each taken out of
    // the step queues and filed again around it.
    void holdSteps(Job *job, const char *fn, const std::function<void(LmStep *)> &mark);
    // An interactive job whose credentials could not be taken over: every
    // step not run (state 13, completion code 1002, not reported) and the
    // interactive process told.
    void dontRun(Job *job, const string &text);
    // Jobs put on user hold for a credential failure since the start.
    std::atomic<int> delegatedCredFailures{0};
    FileDesc *initReceiveSubmitExecutable(int key, int i, string &tmpName, string &finalName);
    FileDesc *initReceiveSubmitUsersJCF(int key, string &name);
    // With `kept`, a received file is not synced on its own: the small
    // ones are kept there (their bytes go into the job's journal record)
    // and a large one is synced and asks for one sync of the directory.
    // Without, every file is synced.
    int receiveSubmitExecutables(CvStream &s, Job *job, ArrivedFiles *kept = nullptr);
    int receiveSubmitUsersJCF(CvStream &s, Job *job, ArrivedFiles *kept = nullptr);
    // Ends a job in this daemon: `how` is 1 when its steps ended here (each
    // step not yet written goes to the job history first, when job
    // accounting is on), 0 when the job leaves otherwise (moved, refused,
    // a remote copy cleaned up). Removes it from the job queue file and
    // the store; answers the job queue file's result.
    int terminateJob(Job *job, int how);
    // The accounting bits: job accounting (the job history is written),
    // reservation accounting.
    enum { ACCT_JOBS = 0x1, ACCT_RESERVATIONS = 0x8 };
    int accountingFlags = 0;
    // ---- jobs for other clusters (multicluster/RemoteRouting.cpp)
    // Queues the job to the first inbound job queue daemon of the
    // destination (the first cluster of `info`) and tells the submitting
    // command: 0 queued; 1 without cluster information; the lookup's
    // result when no inbound daemon of the cluster is known (the command
    // then hears result -4); 4 or 5 when the job cannot be queued.
    int sendRemoteJob(ClusterInfo *info, ScheddJob *job, const string &command);
    // The way of a job for another cluster once this daemon took it (at
    // its arrival, or restored at start-up): queued to the destination, or
    // to the cluster metric exit when it asks for a decision. A job that
    // cannot go is told to its submitter and leaves the job queue file
    // with its spool files.
    void sendLeavingJob(ScheddJob *job);
    // At start-up: the restored jobs stored as waiting to be sent go on
    // their way again (sendLeavingJob).
    void resendRestoredLeavingJobs();
    // Takes in a job another cluster sent (or one sent to this daemon as
    // its own destination): the local stanza's class and group lists, the
    // job stored (not for a distributed copy), the submitter told, the
    // central manager told (7). 0, or -1 with the reason in `message`; the
    // caller cleans up after a refusal. `assigned`, when not empty, is a
    // progress text for the submitting command, sent once the job is
    // stored and ahead of the answer that ends the command's wait.
    int processRemoteJob(ScheddJob *job, string &message, const string &assigned = string());
    // A moved step's flags as before the move marked it (the saved copy
    // without 0x2, then forgotten; without a copy 0x2 alone goes). The
    // caller holds the step's lock.
    static void restoreMovedFlags(LmStep *step);
    // The job queue daemon of the cluster a moved job leaves that still
    // holds it ("" when the record names none).
    static string movedFrom(const ClusterInfo *ci);
    // Mail for a user of this or another cluster, and to the local
    // administrators about a cluster that cannot be contacted
    // (multicluster/RemoteMail.h).
    void sendRemoteMail(string &user, string &submitHost, string &subject, string &message,
                        string *cluster) override;
    void sendLocalMailAdmin(string &cluster, string &unused1, string &unused2, string &message,
                            string &failed) override;
    // The ended job's cluster output files (completion/Completion.cpp).
    bool outputFilesHandled(ScheddJob *job);
    // A job that asks for a cluster_metric decision: 0 when the exit runs
    // (its thread owns the job's further way); 3 with `text` when the
    // decision cannot be made.
    int processClusterMetric(ScheddJob *job, string &text);
    int invokeClusterMetric(ScheddJob *job);
    static void metricThread(void *job);
    void metricProcess(ScheddJob *job);
    // ---- jobs from other clusters (multicluster/RemoteReception.cpp)
    // The user a received job runs as: the mapped user (mapper result 0),
    // else the user it was submitted by (no mapper, or result 1); either
    // must be a user of this cluster other than root, whose ids the job's
    // credential then takes. Null when the job may go on, else a new text
    // for the user that the caller deletes (another result: a copy of
    // `message`).
    string *mapUserCredential(ScheddJob *job, int rc, const string &mapped, const string &message);
    // The framework's hooks for a cluster whose central manager came up or
    // went down: its up flag set or cleared at once, no thread.
    void startClusterUpThread(CvMCluster *cluster) override;
    void startClusterDownThread(CvMCluster *cluster) override;
    // ---- commands of other clusters (multicluster/UserMapper.cpp,
    // RemoteQueries.cpp)
    // Runs the user mapper exit for `user` of `cluster`: 0 with `mapped`
    // set, or -1 with `message` set.
    int userMapperProcess(string &user, string &cluster, string &mapped, string &message);
    // Runs this cluster's cvq -s for the identifiers of `stepList`
    // (blank-separated) with everything it prints in `output`: 0 when cvq
    // ran, 1 when it could not be started or was killed at its time-out,
    // -1 when it cannot be run (not accessible, an identifier that would be
    // an option).
    int cvqsProcess(string &stepList, string &cluster, string &output);
    // The answer to 141 on `s`; `peerVersion` the asker's protocol version.
    void queryMClusterCommand(CvStream &s, int peerVersion);
    // Queues a report to the central manager: 1, or 0 when no central
    // manager is known (logged; the transaction is dropped).
    int queueJobUpdateToNegotiator(OutboundTransAction *tx);
    // Step state reports to the local central manager
    // (lifecycle/CmReports.cpp): the general one by the state-to-code map
    // (a state without a code is logged and dropped), the running,
    // completion and reject reports; doTellCM counts, logs and queues.
    // With a cluster the report goes to that cluster's central manager
    // under the remote code (the general one only while the cluster is up
    // and its contact known, flags 0x4 and 0x8); without one, a
    // scale-across step's clusters are told first (tellClusterCMs).
    void tellCM(ScheddStep *step, int state, CvMCluster *cluster = nullptr);
    void tellCMRunning(ScheddStep *step, int state, int previous);
    void tellCMCompleted(ScheddStep *step, int state, int completion, CvMCluster *cluster = nullptr);
    void tellCMRejected(ScheddStep *step, int state, const string &machine, CvMCluster *cluster = nullptr);
    void tellClusterCMs(ScheddStep *step, int state);
    void tellClusterCMs(ScheddStep *step, int state, int completion);
    void tellClusterCMs(ScheddStep *step, int state, const string &machine);
    void doTellCM(OutboundTransAction *tx, ScheddStep *step, int state);

    // ---- jobs moved here from another spool (records/MoveSpool.cpp). The
    // caller holds the job's write lock for the updates and the completion
    // check; the recovery takes the job's and the step's locks itself.
    void sendMoveSpoolStartdUpdates(ScheddJob *job, int last);
    void moveSpoolStartdRecovery(const string &stepId, const string &machine);
    void checkMoveSpoolStartdCompletion(ScheddJob *job, int last);
    // A job of the move was unknown to the central manager or could not be
    // announced to it: a ResetCM follows the move's last job.
    void pleaseSendResetCM();
    int doISendResetCM();
    void resetSendResetCM();

    // ---- configuration (core/ScheddConfig.cpp)
    void init_wakeup_timers();
    // Closes and frees the job and reservation history files.
    void closeHistoryFiles();
    // The accounting bits ACCT asks for (A_ON jobs, A_RES reservations).
    static int accountingFromConfig();
    // Makes the history file objects of the bits that have none (on the
    // configured paths).
    void makeHistoryFiles(int bits);
    // Sets an accounting bit (its history file object, when the
    // configuration made none, stays missing until a reconfiguration).
    void resumeAccounting(int bit);
    int startStatusConnectionThread();
    // The SSL listener of a gateway (started only while the daemon holds an
    // SSL security environment): other clusters' daemons over the secure
    // link, on the cluster's secure_schedd_port (none when it is 0).
    int startSslConnectionThread();
    // A gateway of a multi-cluster set whose cluster asks for SSL sets up
    // its SSL security environment once (later calls reread its keys); when
    // that fails the administrators are mailed (sendSslFailureMail) and
    // multi-cluster processing is off until the configuration is read
    // again. Nothing on other machines or without SSL.
    void initGatewaySsl();
    // Asks the central manager to fetch this daemon's jobs again; with
    // `started`, the notice that the daemon started (at startedAt), which
    // a negotiator that fetched the jobs of this start already lets pass.
    void resetCM(bool started = false);
    // Asks the other clusters' inbound daemons for the contacts of their
    // central managers (the stanzas that name none), when this cluster is
    // the scale-across main cluster or this machine is an inbound daemon
    // for the main cluster.
    void requestRemoteCMContacts();
    void print_Step(const char *path);
    void print_Reservation(const char *path);

    // ---- fields, as the daemon's parts share them
    Semaphore globalScheddTreeLock;
    Semaphore globalScheddReservationTreeLock;
    Semaphore count_lock;
    Semaphore ckpt_cleanup_lock;
    BTree scheddReservationTree;
    FairShareHashtable *fairShareTable;
    BTree scheddStepTree;
    BTree scheddJobTree;
    InetListenInfo statusListenInfo;
    InetListenInfo sslListenInfo;
    ContextTimer contextTimer;
    JobQueueTimer jobQueueTimer;
    CkptCleanupTimer ckptCleanupTimer;
    int exitCode;
    UiList<Job> spoolJobList;
    // The ids of the restored jobs that wait to be sent to another cluster.
    std::vector<string> restoredLeavingJobs;
    string jobQueuePath, reservationQueuePath, fairShareQueuePath;
    // The drain state (cvstatus shows schedd_drain_state_name of it).
    enum {
        DRAIN_AVAILABLE = 0,
        DRAIN_DRAINED = 1,
        DRAIN_DRAINING = 2,
        DRAIN_FLUSHED = 3,
        DRAIN_FLUSHING = 4
    };
    int drainState;
    JobHistoryFile *jobHistoryFile;
    ReservationHistoryFile *reservationHistoryFile;
    JobQueue *jobQueue;
    ReservationQueue *reservationQueue;
    FairShareQueue *fairShareQueue;
    bool sendResetCM;
    bool scheddDrainedBeforeSpoolError;
    bool spoolError;
    string spoolErrorPath;
    Semaphore spoolErrorLock;
    // What the last spool mail said (true: unusable), when it went, and
    // the failure a mail that waits tells of (under spoolMailLock).
    std::mutex spoolMailLock;
    bool spoolMailedFailure = false;
    time_t spoolMailTime = 0;
    string spoolMailPath, spoolMailFunction;
    // Jobs held by holdForSpool, by id (under spoolHeldLock).
    std::mutex spoolHeldLock;
    std::set<std::string> spoolHeldJobs;
    int stepCounters[C_COUNT];
    int performanceCounters[5];
    // Set by the shutdown (the signal thread's), read by every thread.
    std::atomic<int> shuttingDown;
    int switchTableCounter;
    Semaphore switchTableLock;
    Semaphore resetCMLock;
    MachineQueue *cmStreamQueue;
    // How long the negotiator's connection stays open once its queue is
    // empty.
    enum { CM_QUEUE_LINGER_MS = 200 };

    // ---- the central-manager link (core/CmLink.cpp)
    void updateCentralManager();
    void updateCvMachine();
    void displayScheddStepTree(const char *label);
    // Every job of the job tree with a reference for the caller (label).
    void collectJobs(std::vector<ScheddJob *> &out, const char *label);
    // ---- job lists, job check, purge, fair share (records/JobLists.cpp,
    // records/ControlOrders.cpp)
    // Queues the daemon's whole fair-share table to the central manager
    // (153); while fair share is off only marks it waiting to be sent.
    void sendFairShareData();
    // The fair-share table waits for a successful send.
    std::atomic<bool> fairShareWaitToBeSent{false};
    // Every job in job-key order, each under its read lock (then the fair
    // share as sendFairShareData): the number of jobs routed.
    int sendAllJobs(CvStream &s);
    // The jobs with steps for that cluster.
    int remoteSendAllJobs(CvStream &s, const string &cluster);
    int performanceDataRequest(CvStream &s);
    // 0 when the daemon holds the job with that submission time, else -1.
    int jobCheckCommand(const string &jobId, long submitted);
    // Cancels every transaction queued to the machine and vacates the
    // steps queued on it.
    void purgeCommand(const char *host);
    // Releases the queues to the negotiator that drainNegotiator held.
    void enableNegotiatorQueues();
    // Holds the step reports to the negotiator until it has taken this
    // daemon's jobs in again (its release, 118): a restarted daemon's
    // reports of the steps it verifies follow its restart notice.
    void holdReportsUntilResynchronised();
    void reset_cm_queues() override;
    // The framework's switch to a new central manager (name and queues).
    void cmChange(const string &name);
    // The central manager answered (or was just named): its silence is
    // counted from now.
    void noteCmContact();
    // Seconds of silence after which the master hears of the central
    // manager (CENTRAL_MANAGER_HEARTBEAT_INTERVAL x CENTRAL_MANAGER_TIMEOUT).
    int cmTimeoutThreshold();
    static int cmRecoveryDue(int threshold, int seconds);
    // Reports a central manager silent for `seconds` to the master when
    // that is above the threshold: 0 when it did, else `seconds`.
    int recoverCM(const string &cmName, int seconds);
    void cmRecovery(string name, int seconds) override;
    void checkCmContact();
    // This host's machine record, the report's (one reference).
    ScheddMachine *localMachine = nullptr;

    // ---- drain, flush, resume and shutdown (core/Drain.cpp)
    void drainCommand(bool local);
    void flushCommand();
    void resumeCommand();
    // No running, pending, starting or remove-pending steps.
    int scheddIsIdle();
    // A draining (flushing) daemon that became idle is drained (flushed);
    // answers 1 when the state changed (the central manager is told).
    int checkDrainIdle();
    // At a drain on the scale-across main cluster: the scale-across steps
    // not under way are withdrawn from every local cluster.
    void withdrawScaleAcrossSteps();
    // The ordered end of the process; never returns.
    [[noreturn]] void shutdown();
    // Milliseconds the shutdown waits for its report to the central
    // manager to go out.
    int shutdownReportWaitMs = 5000;
    // The local machine's in-process queue (the local drain and resume).
    MachineQueue *localQueue();

  protected:
    std::atomic<long> _cm_contact{0};
    std::mutex _local_queue_lock;
    std::mutex _arrivals_lock;
    std::condition_variable _arrival_ended;
    std::multiset<std::string> _arriving;
    // The job-end threads still running: they work on the daemon, which
    // waits for them before it goes.
    std::mutex _job_end_lock;
    std::condition_variable _job_end_done;
    int _job_end_threads = 0;
    MachineQueue *_local_queue = nullptr;
    // The shutdown takes the Configuration write lock (from a signal, in a
    // thread that holds no read hold of it).
    int _shutdown_takes_config = 0;
    int _shutdown_holds_config_read = 0;
    static int ss_compare(void *element, void *key);
    static int sj_compare(void *element, void *key);
    static int res_compare(void *element, void *key);
    static Machine *allocateMachine();
    void tree_write_lock(const char *label);
    void tree_read_lock(const char *label);
    void tree_unlock(const char *label);

    string _spool_dir;
    Mutex _machines_lock;
    std::map<std::string, ScheddMachine *> _machines;
    int _stream_port;
    int _status_port;
};

#endif
