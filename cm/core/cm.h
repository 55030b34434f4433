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

#include <ctime>
#include <vector>

#include "cm/core/PeriodicTimers.h"
#include "cm/core/TimedQueues.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaResources.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cm/vq/cmVq.h"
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

class FileDesc;

// Orderings of the negotiator's trees (element, key).
int machine_prio_compare(void *a, void *b);
int RESmachine_prio_compare(void *a, void *b);
int step_id_compare(void *a, void *b);
int job_id_compare(void *a, void *b);
int class_name_compare(void *a, void *b);
int step_preempted_prio_compare(void *a, void *b);
int step_prio_compare(void *a, void *b);
int step_compare(void *a, void *b);
int user_name_compare(void *a, void *b);
int group_name_compare(void *a, void *b);
int reservation_id_compare(void *a, void *b);
int reservation_start_time_compare(void *a, void *b);

// Timed queues of reservations.
class ReservationSetupQueue : public TimeDelayQueue {
public:
    ReservationSetupQueue();
    ~ReservationSetupQueue() override { stop_and_wait(); }
};
class ReservationStartQueue : public TimeDelayQueue {
public:
    ReservationStartQueue();
    ~ReservationStartQueue() override { stop_and_wait(); }
};
class ReservationEndQueue : public TimeDelayQueue {
public:
    ReservationEndQueue();
    ~ReservationEndQueue() override { stop_and_wait(); }
};
class ReservationRemoveQueue : public TimeDelayQueue {
public:
    ReservationRemoveQueue();
    ~ReservationRemoveQueue() override { stop_and_wait(); }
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
    void startClusterDownThread(CvMCluster *) override;
    void startClusterUpThread(CvMCluster *) override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    virtual int default_timer_interval();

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

    // ---- reconfiguration
    bool performPendingReconfig();
    void reconfig();
    void setReconfigFlag(bool value);
    bool needsReconfig();

    // ---- state read by the other parts of the negotiator
    time_t startTime() const { return _start_time; }
    Scheduler *scheduler() const { return _scheduler; }
    int minCycleDelay() const { return Min_CM_cycle_delay; }
    int maxCycleDelay() const { return Max_CM_cycle_delay; }
    int rescanQueueInterval() const { return _rescan_queue_interval; }
    double loadavgIncrement() const { return _loadavg_increment; }
    int apiSchedulerInUse() const { return _api_scheduler; }
    InetListenInfo &collectorListener() { return _collector_listener; }

    // Members, in construction order.
    time_t _start_time;
    int _rescan_queue_interval;
    double _loadavg_increment;
    int cycle_requested;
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
    Timer _scale_across_timer;
    Event _scale_across_event;
    Hashtable<string, cmStep *> _scale_across_steps;
    unsigned char _sync_flag;
    string _sync_text;
    unsigned char _sync_flag2;
    ScaleAcrossClusterStates _cluster_states;
    string _sync_label;
    int64_t _cluster_avail_start;
    ClusterAvailabilityVSpace *_cluster_avail;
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

private:
    // Re-arms the cycle event: posted with 0 unless posted, then cleared.
    void rearmCycleEvent();
    void computeFairShareFigures(const char *caller);
};

#endif
