// cm: the process object of Corv_negotiator, the central manager.
//
// main() creates exactly one; every part of the negotiator reaches it
// through cm::thecm. The process framework (CvNetProcess) runs the main
// loop and calls the hooks below in its order: initialize (command table),
// config (through it init_params), set_sigs, startThreads.
//
// Lock order: "Configuration" (write, only while the configuration is
// reread) before "serverpath", before the "Update Queues lock", which
// serialises every change of the step queues.
#ifndef CM_CORE_CM_H
#define CM_CORE_CM_H

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cm/core/PeriodicTimers.h"
#include "cm/core/TimedQueues.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "common/BTreeManager.h"
#include "common/Hashtable.h"
#include "common/SimpleVector.h"
#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"

class ClassRec;
class ClusterAvailabilityVSpace;
class cmFairShareHashtable;
class cmJob;
class cmMachine;
class cmMachineGroup;
class cmReservation;
class cmVqMachine;
class cmVqManager;
class cmVqPartitionManager;
class FileDesc;
class GroupRec;
class Job;
class Machine_Allocation;
class Node;
class ResourceAllocation;
class RunClassRec;
class Scheduler;
class StepQueue;
class TopDog;
class UserRec;

// Orderings of the negotiator's trees (element, key).
#include "cm/core/QueueOrder.h"

// Timed queues of reservations (cm/resv/ReservationTimers.cpp): set-up at
// the setup time, activation at the start, completion at the end, removal
// the removal delay after the actual end. Each process takes the "Update
// Queues lock" and a reference on the reservation, and answers 0. A due
// reservation is held from before the queue lets it go until its process
// returned, so that one dequeued and released meanwhile (by a removal, for
// one) stays valid while process waits for the lock.
class ReservationTimedQueue : public TimeDelayQueue {
  public:
    explicit ReservationTimedQueue(Compare compare) : TimeDelayQueue(compare) {}
    void hold_entry(Context *r) override;
    void release_entry(Context *r) override;
};
class ReservationSetupQueue : public ReservationTimedQueue {
  public:
    ReservationSetupQueue();
    ~ReservationSetupQueue() override { stop_and_wait(); }
    int64_t get_timestamp(Context *r) override;
    int process(Context *r) override;
};
class ReservationStartQueue : public ReservationTimedQueue {
  public:
    ReservationStartQueue();
    ~ReservationStartQueue() override { stop_and_wait(); }
    int64_t get_timestamp(Context *r) override;
    int process(Context *r) override;
};
class ReservationEndQueue : public ReservationTimedQueue {
  public:
    ReservationEndQueue();
    ~ReservationEndQueue() override { stop_and_wait(); }
    int64_t get_timestamp(Context *r) override;
    int process(Context *r) override;
};
class ReservationRemoveQueue : public ReservationTimedQueue {
  public:
    ReservationRemoveQueue();
    ~ReservationRemoveQueue() override { stop_and_wait(); }
    void set_timestamp(Context *r) override;
    int64_t get_timestamp(Context *r) override;
    int process(Context *r) override;
};

class cm : public CvNetProcess {
  public:
    // Transaction codes of the step reports the negotiator thread applies.
    typedef int AllCommands;

    // A job key that two jobs claimed.
    struct DuplicateKey {
        int key;
        string job_id;
    };

    cm();
    ~cm() override;

    // ---- hooks of the process framework, in slot order
    int startThreads() override;
    void initialize(int argc, char **argv) override;
    int config() override;
    void set_sigs() override;
    const char *myName() override;
    const char *myDebugName() override;
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    const char *netprocessUnixPath() override;
    void form_logfilename(string &name) override;
    const char *get_debugflags() override;
    long long get_max_log_size() override;
    long long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_cm() override;
    void init_cm_recovery() override;
    void init_params() override;
    int transactionOrigin() override;
    const char *myDCEName() override;
    CvConfig *allocateConfig() override;
    // The other clusters of a scale-across set (cm/multicluster/
    // ClusterStates.cpp). The three start a thread that marks the cluster
    // down, up, or down (when up) and up again; each takes a reference on
    // the cluster for its thread. Down does nothing for a cluster that is
    // not up, up nothing for one that is; up for a cluster whose central
    // manager's contact is not known starts no thread.
    void startClusterDownThread(CvMCluster *) override;
    void startClusterUpThread(CvMCluster *) override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    // The framework's loop. Once shutdown() has begun, its thread ends the
    // process; returning here would tear the process object down under the
    // scheduling and transaction threads, so this thread waits for it.
    int main(int argc, char **argv) override;
    virtual int default_timer_interval();

    void startResetClusterThread(CvMCluster *cluster);
    static void markClusterUpThread(void *cluster);
    static void markClusterDownThread(void *cluster);
    static void resetClusterThread(void *cluster);
    // Sets (clears) the cluster's up mark; on the main cluster also repairs
    // the arrival states of every scale-across step and tells the job queue
    // daemons (RefetchJobs on up, ClusterFailure on down). Take the steps'
    // locks: never called with one held.
    void markClusterUp(CvMCluster *cluster);
    void markClusterDown(CvMCluster *cluster);
    // Main cluster: polls every local central manager that is not up.
    void pollingLocalCM();
    // Local cluster, at start: announces the (re)start to the main
    // cluster's central manager (LocalCMReset) once its contact is known.
    void requestMainCMContact();

    // ---- the one process object
    static cm *thecm;

    // Factories installed into the library's types.
    static Step *allocStep();
    static Job *allocJob();
    static Machine *alloccmMachine();

    // Tells the scheduler (once there is one) of a machine and its index.
    void incMachineIndex(cmMachine *m);
    // The collector listener (daemon state reports).
    int startCollectorConnectionThread();
    // Ends the process (status 0, or `code`); never returns.
    [[noreturn]] void shutdown(int code = 0);
    // 1 from the moment shutdown() begins.
    std::atomic<int> _ending{0};

    // ---- step scans: the steps that pass the scanner's check_step, with a
    // reference each (all steps, a user's, a machine's, a job's).
    static void scan_steps(Vector<cmStep *> *out, ScanSteps *s) { cm_scan_steps(out, s); }
    static void scan_steps(Vector<cmStep *> *out, UserRec *u, ScanSteps *s) { cm_scan_steps(out, u, s); }
    static void scan_steps(Vector<cmStep *> *out, cmMachine *m, ScanSteps *s) { cm_scan_steps(out, m, s); }
    static void scan_steps(Vector<cmStep *> *out, string *job, ScanSteps *s) { cm_scan_steps(out, job, s); }

    // ---- the parallel machine's control-system messages
    static void vqControlLogThread(void *process, void *readEnd);
    void startVqControlLog(FileDesc *readEnd);
    // Pipe, stream and copying thread; retried by each init_params until
    // they stand (only while D_FULLDEBUG is on).
    void setUpVqControlLog();

    // ---- negotiator loop
    static void negotiateThread(void *process);
    [[noreturn]] void startNegotiations();
    static void tapNegotiatorThread();
    // Wakes the negotiator loop (code 1) unless the event is already posted.
    void postCycleEvent();
    void pendingStatusUpdate(cmStep *step, AllCommands code);
    int pendingStatusUpdates();
    void processPendingWork();
    int processPendingStatusUpdates();
    void processPendingStatusUpdate(cmStep *step, AllCommands code);
    // Files the queued start and completion reports while a scheduling
    // pass runs, so that a step's end is not held behind the pass: called
    // by the passes between two steps (negotiator thread, "Update Queues
    // lock" held, no step, machine or job-start collection lock). The
    // other reports, and any report behind one of them for the same step,
    // wait for the pass's end. What a completion gives back is free now
    // (real amounts and V0) for the rest of the pass; the later spaces of
    // a backfill timeline are left as the pass made them. Answers the
    // number filed.
    int fileReportsDuringPass();

    // ==== Step queues by state (Queues*.cpp) and limits on queued steps
    // ==== (Limits.cpp) -- begin
    // Callers hold the "Update Queues lock" and the step's write lock; a
    // change of state is dequeue_step, state-change record, enqueue_step.
    // enqueue_step answers nonzero only when a running or completed step was
    // consumed by an earlier check (discarded, or COMPLETED twice).
    int enqueue_step(cmStep *step);
    void dequeue_step(cmStep *step);
    void enqueue_step_idle(cmStep *step);
    int enqueue_step_running(cmStep *step);
    void enqueue_step_preempted(cmStep *step);
    int enqueue_step_completed(cmStep *step, int no_dependents);
    void enqueue_step_terminated(cmStep *step);
    void enqueue_fastpath(cmStep *step);
    void dequeue_fastpath(cmStep *step);
    void enqueue_globalwait(cmStep *step);
    void dequeue_globalwait(cmStep *step);
    void enqueue_systempreempted(cmStep *step);
    int dequeue_systempreempted(cmStep *step);  // 1 when the step was there
    void enqueue_userpreempted(cmStep *step);
    int dequeue_userpreempted(cmStep *step);  // 1 when the step was there
    void enqueue_step_system_preempted(cmStep *step);
    void enqueue_step_user_preempted(cmStep *step);
    void dequeue_preempted(cmStep *step);
    // 1 when inserted (removed), 0 when already present (absent).
    static int enqueue_hold(cmStep *step);
    static int dequeue_hold(cmStep *step);
    static int enqueue_completed(cmStep *step);
    static int dequeue_completed(cmStep *step);
    static int enqueue_minimum(cmStep *step);
    static int dequeue_minimum(cmStep *step);
    // Renumbers the waiting-queue identifiers and positions of the dirty
    // wait queues (job queries call it before they report steps).
    void update_queue_info();
    static void set_queue_info(cmStep *step, int *queue_id, int *position);
    static void set_rescan_on(cmStep *step, void *except, void *must_be_null);
    // Limits on queued steps.
    static UserRec *do_get_user(char *name);
    static GroupRec *do_get_group(char *name);
    void add_to_user(cmStep *step);
    void unqueue_step(cmStep *step);
    void addmax_step(cmStep *step);  // takes the step's write lock itself
    void check_maxrunning(cmStep *step);
    static void swap_key(cmStep *a, cmStep *b);
    // Bits QUEUE_DIRTY_* (Queues.h) of the wait queues whose positions are
    // stale; guarded by queue_dirty_flags_lock.
    int queue_dirty_flags = 0;
    Semaphore queue_dirty_flags_lock{1, 0};
    // ==== -- end

    // ==== Default negotiation and step start (cm/sched/Negotiation.cpp,
    // ==== cm/sched/StepStart.cpp, cm/sched/AdapterChecks.cpp) -- begin
    // One default cycle on the negotiator thread, nothing locked.
    void do_negotiations();
    // One pass over the server path (1 with preferences, 0 without): 1 when
    // a machine found a candidate step.
    int negotiate_machs(Vector<cmMachine *> *started, int pass);
    // One class's waiting steps for the allocation's machine: 1 a step fits
    // (`best` updated), -1 none fits and one could not be decided, 0 none.
    int negotiate_steps(Machine_Allocation *alloc, RunClassRec *run, StepQueue *queue, cmStep *&best,
                        int pass);
    int check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int mpl);
    // Gives the allocation's machine to the step: 1 when it starts now.
    int assign_step(Machine_Allocation *alloc, cmStep *step, Vector<cmMachine *> *started);
    // Makes the step pending and queues its start order (JobStart) to its
    // job queue daemon. Caller holds the step's write lock and the "Update
    // Queues lock".
    void start_step(cmStep *step);
    // Makes a preempted step resume pending on the machines it holds and
    // queues its resume order (JobResume) to its job queue daemon. Caller
    // holds the step's write lock and the "Update Queues lock".
    void resume_step(cmStep *step);
    // Outside BACKFILL: resumes each step of the system-preempted queue
    // whose machines have room for it again. Caller holds the "Update
    // Queues lock".
    void resume_preempted_steps();
    // Gives back what waiting parallel steps hold on a machine that left the
    // server path.
    void release_assigned(cmMachine *machine);
    static int check_machine_assigned(Context *step, void *steps, void *machine);
    void adjust_loadavg(cmStep *step);
    void adjust_loadavg_machs(Vector<cmMachine *> *machines, Vector<int> *loads);
    // ==== -- end

    // ---- reconfiguration
    bool performPendingReconfig();
    void reconfig();
    void setReconfigFlag(bool value);
    bool needsReconfig();

    // The negotiator's availability timeline, made (and collected) on first
    // use (cm/sched/AvailabilitySpace.cpp); null without a process object.
    static ClusterAvailabilityVSpace *getClusterAvailabilityVSpace();

    // ---- state read by the other parts of the negotiator
    time_t startTime() const { return _start_time; }
    Scheduler *scheduler() const { return _scheduler; }
    int maxCycleDelay() const { return Max_CM_cycle_delay; }
    int rescanQueueInterval() const { return _rescan_queue_interval; }
    double loadavgIncrement() const { return _loadavg_increment; }
    int apiSchedulerInUse() const { return _api_scheduler; }
    // The multi-cluster security of a scale-across set: the secure link's
    // keys (set up once, reread at each configuration reading) or, when
    // the set does not ask for SSL, multi-cluster processing off.
    void initClusterLinks();
    // Under the API scheduler at a reread: the steps holding machines on
    // assignedQueue give them back and are filed again and rescanned.
    void requeue_assigned_steps();
    // After a reread: the main cluster of the scale-across set hears that
    // this cluster stopped or started being one of its local clusters.
    void tellMainOfLocalRole(bool was_local, const string &old_local_name);
    // The secure listener on the cluster's secure_central_manager_port
    // (only with the keys set up): 0, or -1 when it cannot be opened.
    int startSecureConnectionThread();

    // Members, in construction order.
    time_t _start_time;
    int _rescan_queue_interval;
    double _loadavg_increment;
    // Set by any thread that wants a cycle, taken by tapNegotiatorThread
    // and the cycle itself.
    std::atomic<int> cycle_requested;
    int _machine_count;
    UiList<cmMachine> _machine_list;
    Scheduler *_scheduler;
    int Min_CM_cycle_delay;
    int Max_CM_cycle_delay;
    double _cumulative_dispatch_time;
    ShowThreadCountTimer ShowThreadCount;
    MonitorMachinesTimer MonitorMachines;
    RebalanceTimer Rebalance;
    CleanVqPartitionsTimer CleanVqPartitions;
    MonitorLocalCMsTimer MonitorLocalCMs;
    BTreeManager<cmMachine, cmMachine> serverpath;
    BTreeManager<cmStep, string> global_steppath;
    BTreeManager<cmJob, string> global_jobpath;
    InactiveQueue inactiveQueue;
    RejectQueue rejectQueue;
    WallClockHardQueue wallClockHardQueue;
    WallClockSoftQueue wallClockSoftQueue;
    BTreeManager<ClassRec, char> classpath;
    Vector<cmStep *> immediate_steps_list;
    Vector<cmJob *> new_jobs_list;
    Semaphore new_jobs_list_lock;
    Vector<cmMachine *> _machines_by_index;
    BTreeManager<cmStep, string> user_preempted_steppath;
    BTreeManager<cmStep, cmStep> sys_preempted_steppath;
    BTreeManager<cmStep, cmStep> idle_steppath;
    BTreeManager<cmStep, cmStep> global_wait_queue;
    Hashtable<int, cmMachineGroup *> _machine_groups;
    Semaphore globalMachineGroup_lock;
    BTreeManager<cmStep, cmStep> fastpath_queue;
    unsigned char fastpath_arrived;
    SimpleVector<TopDog *> _top_dogs;
    SimpleVector<TopDog *> _persistent_top_dogs;
    SimpleVector<ResourceAllocation *> _resource_allocations;
    SimpleVector<ResourceAllocation *> _future_allocations;
    int MAX_TOP_DOGS;
    int _dispatch_cycle;
    // The backfill pass's fast-path interruption (cm/sched/QueueDispatching.cpp):
    // while dispatch_interruptible is set, a fast-path arrival
    // (fastpath_interrupt, set where received steps are filed) makes the
    // step being scheduled give up (dispatch_interrupted) so that the
    // arrivals are dispatched first. Set from any thread.
    std::atomic<unsigned char> dispatch_interruptible{0};
    std::atomic<unsigned char> fastpath_interrupt{0};
    std::atomic<unsigned char> dispatch_interrupted{0};
    // Set by the default negotiation when its cycle started something, so
    // the loop runs the next cycle at once (not after the minimum cycle
    // delay): one machine takes one step per pass. Negotiator thread only.
    int negotiate_again = 0;
    // T_NOW of the current dispatch cycle of a scale-across set: the time
    // of V0 of the last backfill pass; on the main cluster the time its
    // locals answered the cycle's synchronization.
    time_t _scale_across_cycle_time = 0;
    // Top dogs of the allocation list; a coscheduled set counts once.
    int countOfTopDogs();
    SimpleVector<cmStep *> _pending_fastpath_steps;
    SimpleVector<AllCommands> _pending_fastpath_codes;
    SimpleVector<cmStep *> _pending_steps;
    SimpleVector<AllCommands> _pending_codes;
    Semaphore pending_status_update_lock;
    BTreeManager<cmMachine, cmMachine> reservation_machines;
    BTreeManager<cmStep, cmStep> reservation_steps;
    BTreeManager<cmReservation, string> global_reservation_path;
    BTreeManager<cmReservation, cmReservation> active_reservation_path;
    ReservationSetupQueue reservationSetupQueue;
    ReservationStartQueue reservationStartQueue;
    ReservationEndQueue reservationEndQueue;
    ReservationRemoveQueue reservationRemoveQueue;
    cmFairShareHashtable *_fair_share_table;
    int max_steps_running_per_machine;
    Semaphore _scale_across_lock;
    string _unix_path;
    InetListenInfo _collector_listener;
    InetListenInfo _secure_listener;  // other clusters' central managers (secure link)
    Semaphore update_queues_lock;
    Semaphore update_machine_number_lock;
    int _api_scheduler;
    AssignedQueue assignedQueue;
    DeferredQueue deferredQueue;
    Event cycle_event;
    BitVector _job_keys;
    int _last_job_key;
    UiList<DuplicateKey> _duplicate_keys;
    Semaphore job_key_lock;
    cmVqManager *_vq_manager;
    cmVqMachine *_vq_machine;
    cmVqMachine *_vq_machine_copy;
    cmVqPartitionManager *_vq_partition_manager;
    FileDesc *_vq_log_read;
    FileDesc *_vq_log_write;
    FILE *_vq_log_stream;
    int _vq_log_fd;
    unsigned char _reconfig_requested;
    Semaphore reconfig_lock;
    unsigned char _scheduling_flags[2];
    // Scale-across synchronization (cm/multicluster/MetaCmd.cpp,
    // ScaleAcrossPass.cpp), under _scale_across_lock: whether this central
    // manager is synchronized (main: its locals are, for this cycle; local:
    // with the main cluster), on which step (empty: the dispatch cycle),
    // and, on a local cluster, whether the answer to a Synchronize order is
    // still owed. _scale_across_cycle_states is the dispatch-cycle table,
    // on the timer and event below.
    Timer _scale_across_timer;
    Event _scale_across_event;
    bool _scale_across_synchronized;
    string _scale_across_sync_step;
    bool _scale_across_sync_response_pending;
    ScaleAcrossClusterStates _scale_across_cycle_states;
    // The idle scale-across steps of the current pass by id (a reference
    // each); negotiator thread only.
    Hashtable<string, cmStep *> _scale_across_idle_steps;
    void clearScaleAcrossIdleSteps();
    int64_t _cluster_avail_start;
    ClusterAvailabilityVSpace *_cluster_avail;  // owned; see getClusterAvailabilityVSpace
    int64_t _cluster_avail_end;

    // Statics of the negotiator's record trees.
    static BTree UserList;
    static BTree GroupList;
    static BT_Path userpath;
    static BT_Path grouppath;
    static BTree HoldList;
    static BTree MinumumList;
    static BTree CompletedList;
    static BT_Path holdpath;
    static BT_Path minimumpath;
    static BT_Path completedpath;

    // ==== Jobs arriving, job keys, timed queues, periodic actions, queue
    // ==== reports (JobKeys.cpp, ReceiveSteps.cpp, PeriodicTimers.cpp,
    // ==== QueueReports.cpp, CoreTransactions.cpp) -- begin
    // Job keys 1..65519, "job key lock" held for each whole call.
    // createJobKey answers -1 when every key is in use (the caller must not
    // dispatch the step); recordJobKey ignores keys outside 1..65519.
    struct JobKeyDuplicate {
        int key;
        cmStep *step;  // not owned, no reference
        int count;     // steps sharing the key (same in every record of it)
    };
    int createJobKey();
    void recordJobKey(cmStep *step, int key);
    void returnJobKey(cmStep *step, int key);
    UiList<JobKeyDuplicate> _job_key_duplicates;  // under job_key_lock

    // Steps arriving from job queue daemons. receive_steps (`code` 7, 171,
    // 25 or 181): 1 when the list ended normally, 0 when the read failed,
    // was abandoned or a job was refused (the jobs read before stay in
    // `jobs`, one reference each, for the caller to release). A job that
    // names no job queue daemon host belongs to the machine the caller set
    // as Thread::current()->peer(). process_received_steps: caller holds
    // the "Update Queues lock"; nothing a daemon sends reaches a fatal
    // check (clashing step ids drop the job).
    int receive_steps(CvStream &stream, Vector<cmJob *> *jobs, int code);
    // After each job of a remote send-all-jobs (181): the job's two map
    // slots (cm/multicluster/JobMap.cpp); 0 when the stream cannot be read
    // on (the job is then dropped).
    static int receiveJobMaps(CvStream &stream, cmJob *job);
    void process_received_steps(Vector<cmJob *> *jobs);
    // Moves the new-jobs list into `batch` (appended, references and all)
    // under "new_jobs_list", so that filing the batch holds no lock that
    // receiving jobs waits for. Caller holds the "Update Queues lock".
    void takeNewJobs(Vector<cmJob *> &batch);
    void check_new_steps(UiList<string> *step_ids);
    void add_step_queue(cmStep *step);
    void update_step_queue(cmStep *known, cmStep *received);
    // A step of a job queue daemon that was taken for down, the daemon
    // heard again: queued anew when it was held back for the daemon's
    // absence, its mark cleared. Caller holds the step's write lock and the
    // "Update Queues lock".
    void schedd_back(cmStep *step);

    // Queue reports (D_QUEUE; callers hold the "Update Queues lock") and
    // walks for the status transactions.
    typedef int (*MachineStatusFcn)(cmMachine *machine, void *data);
    typedef int (*ClusterStatusFcn)(cm *process, void *data);
    void show_queues(cmStep *step);
    void show_queues_usergroup();
    int send_status(MachineStatusFcn callback, void *data);
    int send_cluster_status(ClusterStatusFcn callback, void *data);
    // send_status callback: queues RefetchJobs (116) naming the cluster
    // (a CvMCluster) to a job queue daemon whose state is available; always
    // 1.
    static int sendRefetchTx(cmMachine *machine, void *cluster);

    // The machine monitor (MonitorMachines timer); `update` in seconds.
    void monitor_machines(int update);
    // The job queue daemons' report interval in seconds (SCHEDD_INTERVAL;
    // 120 when unset), by which the monitor judges a machine that only a
    // job queue daemon keeps in contact.
    int schedd_report_interval = 120;
    // The silence after which the monitor takes a machine for down: its
    // execution daemon's while that reports, else its job queue daemon's,
    // which reports every schedd_report_interval seconds and is down once
    // it has missed a whole report (never sooner than `update`).
    int silence_limit(const cmMachine *m, int update) const;
    UiList<cmMachine> machine_down_list;  // a reference on each member

    // The jobs whose completion this negotiator filed and which it has let
    // go (the inactive queue ends them), for FINISHED_JOB_MEMORY seconds: a
    // copy that a job queue daemon still sends afterwards (its list of jobs
    // was made before it let the job go, or crossed the job's completion on
    // the way) is the same job, identified by its id and queue date, and is
    // not filed a second time. Under the "Update Queues lock".
    enum { FINISHED_JOB_MEMORY = 600 };
    void remember_finished_job(const cmJob *job);
    bool finished_already(const cmJob *job);
    std::map<std::string, std::pair<int, time_t>> _finished_jobs;  // id -> queue date, when let go
    std::deque<std::pair<time_t, std::string>> _finished_order;    // oldest first

    // With a maximum cycle delay below 1, tapNegotiatorThread hands the
    // pending work to a thread of its own (cmLoop.cpp): its callers may
    // hold locks that order after the "Update Queues lock".
    void applyPendingWorkSoon();
    // 1 while such a hand-over is requested or running.
    static int pendingWorkActive();
    // ==== -- end

  private:
    // Re-arms the cycle event: posted with 0 unless posted, then cleared.
    void rearmCycleEvent();
    void computeFairShareFigures(const char *caller);
};

#endif
