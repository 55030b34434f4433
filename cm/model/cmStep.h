// cmStep: the negotiator's job step. Every step decoded or made inside the
// negotiator is a cmStep (cm::allocStep is installed as Step::_allocFcn).
//
// What the class adds to the library's step: the links to the negotiator's
// records of the step's user, group, class and job, the machines it runs on,
// its priority inputs, its wall-clock end times, preemption history, top-dog
// data, the outbound transactions under way for it and the scale-across
// bookkeeping. It also carries, for now, the step values that every daemon
// shares (state, flag word, priorities, hold times ...) because the
// library's Step does not hold them yet; they are reached through the
// accessors below so that moving them into Step later changes no caller.
//
// Operations by source file (all members of this class):
//   cmStep.cpp          construction, initialize, terminate, destruction,
//                       encode/fetch/insert/verify_content, transformStep,
//                       the outbound-transaction list, the state-change
//                       record and the small accessors
//   later files         counting (increment_count/decrement_count),
//                       priority and wall clock, preemption, reservations,
//                       scale-across: they add member functions only; every
//                       data member they use is declared here.
//
// Which machine's pending and running queues hold the step: the queues of
// its job queue daemon's machine (`_schedd_machine`, see queue_machine()).
// That machine is fixed from initialize() to destruction and the step holds
// a reference on it, so the enqueue and the later dequeue of a pending or
// running step always meet the same tree, whatever happens to run_mach in
// between (decrement_count clears it).
//
// Locks: the step lock (Step::step_lock, CV_STEP_WRITE_LOCK ...) guards the
// step's fields; "activeTransactions" guards the run part's _active_transactions;
// "_scale_across_lock" guards the scale-across cluster states; the
// "waitingqueue" lock guards the waiting-queue identifier and position.
#ifndef CM_MODEL_CMSTEP_H
#define CM_MODEL_CMSTEP_H

#include <utility>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/SimpleVector.h"
#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/CpuManager.h"  // RSetReq
#include "cvapi/model/Step.h"
#include "cvapi/model/CvMCluster.h"  // scale-across clusters
#include "cm/multicluster/MetaResources.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/threads/Semaphore.h"

class AuxClassRec;
class ClassRec;
class CvMachine;
class GroupRec;
class MachineQueue;
class OutboundTransAction;
class RejectedStepMach;
class SchedWindow;
class TopDog;
class UserRec;
class cmJob;
class cmMachine;
class cmVqBP;
class cmVqPartition;
class VqPartition;

class cmStep : public JobStep {
  public:
    CV_FIELDS(cmStep);

    // Bits of the step's flag word (flags()).
    enum {
        SF_SYSTEM_HOLD_2 = 0x2,        // system hold
        SF_ORDERED = 0x4,              // ordered by the job-ordering command
        SF_SYSTEM_HOLD = 0x8,          // system hold
        SF_USER_HOLD = 0x10,           // user hold
        SF_NOTQUEUED_USER = 0x20,      // held back by a user limit
        SF_NOTQUEUED_GROUP = 0x40,     // held back by a group limit
        SF_NOTQUEUED_CLASS = 0x80,     // held back by a class limit
        SF_SYSTEM_HOLD_8000 = 0x8000,  // system hold
        SF_IMMEDIATE = 0x10000,
        SF_NO_OWN_MACHINES = 0x20000,
        SF_SYSPRIO_FIXED = 0x200000,  // calculate_sysprio keeps the priority
        SF_MARK_KZ_ALL = 0x400000,    // from the class stanza: a "kz_all" requirement is marked while served
        // With the system hold: its job queue daemon could not write a
        // spool file of the step's job (it asks for the release).
        SF_SPOOL_HOLD = 0x1000000,
        SF_SCHEDD_DOWN = 0x2000000,  // the step's job queue daemon went down
        SF_CLASS_BUSY = 0x4000000,   // its class runs its maximum of steps
        SF_HAS_DEPENDENCY = 0x40000000,
        SF_NOTQUEUED_REASONS = SF_NOTQUEUED_USER | SF_NOTQUEUED_GROUP | SF_NOTQUEUED_CLASS,
        SF_SYSTEM_HOLDS = SF_SYSTEM_HOLD_2 | SF_SYSTEM_HOLD | SF_SYSTEM_HOLD_8000,
    };
    // Bits of _cm_flags.
    enum {
        CM_VERIFY = 0x1,  // still to be confirmed by a send-all exchange
        CM_QUEUE_STATE_CHANGED = 0x2,
        CM_JUST_ARRIVED = 0x4,  // set by initialize under BACKFILL
        QUEUED_STEP = 0x8,
        CM_ACTIVE_IN_JOB = 0x10,  // counted in its job's active steps
        CM_CONSUMES_REAL_RESOURCES = 0x20,
        // The default scheduler's hold: each machine of run_mach counts one
        // run-class initiator and one running step for the step
        // (cm::assign_step); the step's count-in or count-out gives them back.
        CM_HOLDS_ASSIGNED = 0x40,
        // Counted queued and dependent by cm::add_to_user while its
        // dependency is open; the count is taken back once, as it leaves
        // the not-queued queues or finishes there.
        CM_COUNTED_DEPENDENT = 0x80,
        // The Start command's placement charged the run-class count, the
        // tasks and the running step on each machine of the step's nodes
        // (one running step per machine usage): the next count-in takes
        // the rest of the step's use and not these a second time.
        CM_CHARGED_BY_START = 0x100,
    };
    // Job types (jobType()).
    enum { JOB_TYPE_SERIAL = 0, JOB_TYPE_PARALLEL = 1, JOB_TYPE_VELQUON = 4 };
    // Kinds of terminate().
    enum {
        TERMINATE_REMOVE = 0,
        TERMINATE_VACATE = 1,
        TERMINATE_VACATE_USER_HOLD = 2,
        TERMINATE_VACATE_SYSTEM_HOLD = 3
    };
    // Route flags this class tests.
    enum : unsigned { ROUTE_FROM_SCHEDD = 0x32000019u, ROUTE_JOB_QUERY = 0x3100001fu };

    cmStep();
    ~cmStep() override;
    cmStep(const cmStep &) = delete;
    cmStep &operator=(const cmStep &) = delete;

    // ---- life cycle (cmStep.cpp)
    // Completes a step received from a job queue daemon before it is first
    // queued (negotiator thread, "Update Queues lock" held by the caller).
    void initialize();
    // Exchanges the step variables of the two steps (a step received again
    // takes those its copy kept here).
    void exchangeStepVars(cmStep *other) { std::swap(_step_vars, other->_step_vars); }
    // kind 0 removes, other kinds vacate (2 also user-holds, 3 system-holds);
    // orders the job queue daemon to terminate the step (JobTerminate 133).
    // Caller holds the "Update Queues lock" and the step's write lock.
    void terminate(string &reason, int kind);
    // Back to idle after a Vel Quon partition transformation.
    void transformStep();

    // ---- the state-change record
    // Logs "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n" (D_ALWAYS),
    // makes the current state the previous one, stores `new_state`, stamps
    // the change time with now and records the new state with it. Nothing
    // at all when the step already has that state. Answers 1 when it
    // changed, 0 when not.
    int changeState(int new_state);

    // While one lives, the calling thread holds the step's lock exclusively
    // for a change a job listing must not see half made: the thread's shared
    // hold (promotable) is promoted, and demoted again at the end; a hold
    // that is exclusive already stays so (a demotion would leave the
    // caller's exclusive hold shared under it). The thread holds the lock.
    class ExclusiveHold {
      public:
        explicit ExclusiveHold(cmStep *s) : _lock(s->step_lock()), _promoted(_lock.value() < 0) {
            if (_promoted) _lock.promote();
        }
        ~ExclusiveHold() {
            if (_promoted) _lock.demote();
        }
        ExclusiveHold(const ExclusiveHold &) = delete;
        ExclusiveHold &operator=(const ExclusiveHold &) = delete;

      private:
        Semaphore &_lock;
        bool _promoted;
    };

    // ---- serialization
    // A job query's answer (route flags 0x3100001f and 0x31000093) is
    // encoded with the step's lock held shared; every other encode under
    // whatever its caller holds.
    int encode(CvStream &s) override;
    Element *fetch(CV_Specification spec) override;
    Element *fetch(const char *name) override;
    int insert(CV_Specification spec, Element *value) override;
    int verify_content() override;

    // ---- outbound transactions of the step (each holds a reference)
    void enqueued(OutboundTransAction *tx);
    void dequeued(OutboundTransAction *tx);
    // 1 while an order of that code about the step is queued or being sent.
    int hasPendingOrder(int code);
    // Whether an order about the step is queued or being sent on `queue`.
    bool hasOrderOn(const MachineQueue *queue);
    // Whether one of the step's queued or sending orders matches.
    bool anyOrder(const std::function<bool(OutboundTransAction *)> &match);
    void purgeTransActions();
    int activeTransactionCount();

    // ---- resource counting (cmStepCounting.cpp)
    // Counts the step into (out of) the running totals of its machines,
    // user, group and class; called only by the step queues.
    void increment_count();
    void decrement_count();
    // Where the step sits: one entry per machine usage of each node, in
    // node order, with the tasks the node runs there (initiator count x
    // instances). A step whose nodes carry no machine usages is first given
    // some from its machines (see cmStepCounting.cpp).
    struct Placement {
        Node *node;
        NodeMachineUsage *usage;
        cmMachine *machine;
        int tasks;
    };
    std::vector<Placement> placements();
    // Takes (take true) or gives back the processor usages of `usage` on the
    // machine's CPU, multi-chip-module and core managers. Caller holds the
    // machine's lock.
    void moveProcessors(cmMachine *m, NodeMachineUsage *usage, bool take);
    // Gives back the processors of `usage` when they were taken; when the
    // machine's unaccounted list held the step (`listed`: its processors
    // were never taken) the step leaves that list instead. `preempting`
    // picks the preemption's log text. Caller holds the machine's lock.
    void releaseProcessors(cmMachine *m, NodeMachineUsage *usage, bool listed, bool preempting);
    bool onUnaccountedList(cmMachine *m);
    // PREEMPTION_SUPPORT of the cluster as a number (CvPreemptionSupport;
    // 0 without a cluster).
    static int adapterMode();
    // Off the machine's machine_steps tree; when it was there, the machine's
    // step list is rebuilt from the tree. Caller holds the machine's lock.
    void leaveMachine(cmMachine *m);
    // Tasks of the step count in dstg_tasks_running rather than tasks_running.
    bool countsAsDataStaging();

    // ---- priority, wall clock and job keys (cmStepPriority.cpp)
    // Move an end time later by `seconds`; a sum past 2147483647 (or one
    // that would wrap) saturates at 2147483647.
    void adj_expected_end_time(int seconds);
    void adj_soft_limit_end_time(int seconds);
    // The sum of an end time's parts (seconds), computed in 64 bits:
    // 2147483647 when it exceeds that, -2147483648 when below that. Every
    // end-time sum of the step goes through it.
    static int endTimeSum(int64_t a, int64_t b, int64_t c = 0, int64_t d = 0);
    // The step's system priority (not stored; callers store it).
    int calculate_sysprio();

    // ---- counting and priority (cmStepCounting.cpp, cmStepPriority.cpp)
    // Refreshes the six share inputs of SYSPRIO (all 0 unless fair share
    // is on and a per-share rate is above 0.0).
    void get_fair_share_values();
    // Seconds the step is still expected to need (preempted and resuming
    // steps: what was left at the preemption), fudge and 5 s included.
    long expectedWallClockRemaining();
    // now + expectedWallClockRemaining(), 2147483647 when past that.
    long expectedEndTime(long now);
    // 1 when the step, started at the current planning time (the start of
    // the virtual space the window begins at), ends by `t`.
    int willEndBy(long t);
    // Sets _wall_clock_used (0 unless running-like).
    void updateWallClockUsed();
    // A step that holds or is about to hold machines: PENDING through
    // VACATE_PENDING, PREEMPTED, PREEMPT_PENDING, RESUME_PENDING.
    bool isRunningLike() const;
    // Top-dog data: the step is marked a top dog, the pointer kept only for
    // a persistent top dog, the planned start remembered.
    void setTopDogData(TopDog *t);
    void clearTopDogData();
    // D_NEGOTIATE lines on how the planned start moved; before setTopDogData.
    void printTopDogData(TopDog *t);
    // ---- end of counting and priority

    // ---- job keys (cmStepJobKeys.cpp)
    // The step left its machines (0: completion, rejection, removal,
    // vacate, a failed start, the destructor) or was started at `when`:
    // returns a held key, stores the dispatch time and, for a start, takes
    // a new key.
    void dispatched(long when);
    // A key from cm's pool (shifted left 16 bits for a scale-across step;
    // -1 for a distributed copy); also the accounting key when none yet.
    // Answers the key as the pool gave it.
    int createJobKey();
    // (queue date << 32) | job key.
    void createAcctKey();
    // A step re-reported after a restart: its key is marked in use.
    void recordJobKey();
    // Gives the key back to the pool; the step's key becomes -1.
    void returnJobKey();

    // The JobTerminate order (133) of terminate(); installed by the
    // transactions of the negotiator. Without one, terminate logs "Cannot
    // send %s data to schedd on %s" and sends nothing.
    typedef OutboundTransAction *(*TerminateOrderFactory)(cmStep *step, const string &reason, int kind);
    static TerminateOrderFactory terminate_order_factory;

    // ---- small operations
    // The step's task-geometry text (what Step::saveTaskGeometry keeps).
    string taskGeometryText() const override { return _task_geometry; }
    // A data-staging step's exit code follows its completion code.
    void setExitCodeForDstgSteps();
    // IDLE or PREEMPTED, and not waiting in the job-start collection.
    bool isSchedulable() const;
    // The held Vel Quon partition: releases the old one's reference and
    // takes one on the new (when not null).
    void vqPartition(cmVqPartition *partition);
    cmVqPartition *vqPartition() const { return _vq_partition; }
    // False only for a step with a dependency whose text cannot yet be
    // evaluated ("DEPENDENCY = (<text>)" with the job and the step).
    bool dependencyCanBeEvaluated();
    // True without a vq_requirements text, else whether it holds for the
    // base partition (its fields, CnodeMemory among them); a text that
    // cannot be evaluated does not hold.
    bool vqRequirementsSatisfied(cmVqBP *bp);
    // Whether every partition the step waits on is known free.
    bool interferingPartitionsAreFree();
    // The step forgets the machines assigned to it (its machine list; the
    // nodes' machine usages are the library's).
    void removeMachines();
    // Whether a machine of `other` is one of this step's machines.
    int sharesMachinesWithStep(cmStep *other);
    // The scale-across data; fatal assertion when the step has none.
    ScaleAcrossStepData *getScaleAcross();
    // Creates the scale-across data of a scale-across step that has none.
    void initializeScaleAcrossStepData();
    // Main cluster: waits until every local cluster answered the step's
    // distribution, or the wait timer expired.
    void waitForDistribute();
    // Appends the clusters the step may use in the current dispatch cycle.
    void getScaleAcrossActiveSynchronizedClusters(std::vector<CvMCluster *> &out);
    // The machine whose pending and running queues hold this step (its job
    // queue daemon's machine; see the head of this file). Null only before
    // initialize().
    cmMachine *queue_machine() const;
    // Machine list of the step (the machines assigned to it, in order; one
    // counted reference each). run_mach is filled from it.
    void addMachine(cmMachine *machine);
    void clearMachines();
    // The machine list becomes the machines its nodes' usages name, in node
    // order, each once; a step whose nodes name no machine keeps its list.
    void refreshMachineList();
    int machineListCount() const { return _machine_list.count(); }
    cmMachine *getFirstMachine(UiLink<cmMachine> *&cursor) {
        cursor = nullptr;
        return _machine_list.next(cursor);
    }
    cmMachine *getNextMachine(UiLink<cmMachine> *&cursor) { return _machine_list.next(cursor); }
    // The first assigned machine (run_mach[0] within _machine_count), or null.
    cmMachine *firstAssignedMachine() const;

    // ---- preemption, reservations, scale-across
    // (cmStepPreempt.cpp) Rules of this step's class against another step's:
    // 1 with the rule's kind and method, else 0. The coscheduled form answers
    // the strongest kind and method over the sets (rule-kind rank 0 > 1;
    // method ranks 2 > 1 > 3 > 4 > 0).
    int getPreemptRuleForSingleStep(cmStep *other, int &kind, int &method);
    int getPreemptRuleForStep(cmStep *other, int &kind, int &method);
    int getPreemptRuleForStep(cmStep *other, int &kind);
    static int preemptKindRank(int kind);
    static int preemptMethodRank(int method);
    int canPreempt();
    // Whether a rule of another class may preempt this step's class.
    bool isPreemptable();
    // The PreemptJob order (95) to the job queue daemon, then the counts.
    void preempt();
    void preempt_hold();
    void preempt_nohold();
    void preempt_unhold();
    void preempt_used_resources();
    void log_preempted_resources();
    long generatePreemptionLog();
    // Installed by the negotiator's transactions; without one preempt()
    // logs "Cannot send %s data to schedd on %s" and sends nothing.
    typedef OutboundTransAction *(*PreemptOrderFactory)(cmStep *step, const string &reason);
    static PreemptOrderFactory preempt_order_factory;
    // (cmStepResv.cpp) Reservations.
    bool overlapWith(class cmReservation *r, int add_time);
    bool overlapWithReservation(int add_time);
    class cmReservation *getReservation();
    class cmReservation *getCurrentReservation();
    // (cmStepScaleAcross.cpp)
    void updateOldestCVVersion();
    // ==== scale-across clusters and Savoplex start data (cmStepScaleAcross.cpp)
    // Main cluster: merges a newly received copy of this scale-across step
    // (its cluster list) into this step's arrival states. Takes
    // _scale_across_lock; never call it with that held. The caller holds
    // the step's write lock.
    void reconcileStepClusters(cmStep *incoming);
    // Start data of a Savoplex parallel step (step-variables flag 0x100,
    // checkpoint setting not 2): the primary host, its primary adapter,
    // the network, and each machine's primary adapter. 0 (also for any
    // other step, which it leaves alone), -1 on failure; a failure
    // changes nothing.
    int savoplexAddKyvZukAdapterInfo();
    CvMClusterList _step_clusters;  // the step's clusters, a reference each
    // Main cluster: one line per cluster the last distribution of the
    // step's job did not choose (the step's query message); guarded by
    // _scale_across_lock.
    RareString _distribution_reasons;
    // ==== end of scale-across clusters and Savoplex start data
    // ---- end of preemption, reservations, scale-across

    // ---- accessors of the shared step values
    int state() const { return _state; }
    void set_state(int s) { _state = s; }  // no record: use changeState
    int previousState() const { return _prev_state; }
    int64_t stateChangeTime() const { return _state_change_time; }
    int stateAtChange() const { return _state_at_change; }
    int flags() const { return _flags; }
    void setFlag(int bits) { _flags |= bits; }
    void clearFlag(int bits) { _flags &= ~bits; }
    bool testFlag(int bits) const { return (_flags & bits) != 0; }
    bool isHeld() const { return (_flags & (SF_USER_HOLD | SF_SYSTEM_HOLDS)) != 0; }
    int cmFlags() const { return _cm_flags; }
    void setCmFlag(int bits) { _cm_flags |= bits; }
    void clearCmFlag(int bits) { _cm_flags &= ~bits; }
    bool testCmFlag(int bits) const { return (_cm_flags & bits) != 0; }
    bool isQueued() const { return (_cm_flags & QUEUED_STEP) != 0; }
    int jobType() const { return _job_type; }
    // The step's name in its job command file (the library's step name).
    const string &stepName() const { return name(); }
    int sysprio() const { return _sysprio; }
    int calculatedSysprio() const { return _calculated_sysprio; }
    int jobKey() const { return _job_key; }
    cmJob *cmjob() const { return _cm_job; }
    cmMachine *scheddMachine() const;
    const string &preemptingStepId() const { return _preempting_step_id; }
    int64_t cmDispatchTime() const { return _dispatch_time; }

    // The library's size of the step's executable.
    int64_t execSize() const { return _executable_size; }

    // encode() without the lock: the library's fields and the clusters of a
    // scale-across step.
    int encodeFields(CvStream &s);
    // Field-table codecs: 40123 and 40124 are read into insert(), never sent.
    int encodeNothing(CvStream &s, const CvField &f);
    // 40152: sent in a job query's answer only; read and dropped otherwise.
    int encodeQueryFlags(CvStream &s, const CvField &f);
    int decodeDiscard(CvStream &s, const CvField &f);
    // The hold bits of the flags word a job queue daemon sends.
    int decodeHoldFlags(CvStream &s, const CvField &f);
    // 40175: the assigned machines, in a job query's answer only.
    int encodeAssignedMachines(CvStream &s, const CvField &f);
    // 40178: the scheduler's messages, in a job query's answer only.
    int encodeScheduleMessages(CvStream &s, const CvField &f);
    int decodeViaInsert(CvStream &s, const CvField &f);
    // 40120: the clusters that hold the step's job map, by a job queue
    // daemon.
    int decodeStepClusters(CvStream &s, const CvField &f);

    // Debugging dumps of the step trees ("\t\t\tFound step %s\n").
    friend void cv_btree_scan_log(cmStep *step);

    // Class-wide step sequence counter (negotiator thread only).
    static unsigned int GlobalStepCnt;

    // ==== The run part ====================================================
    // What a step holds only once it has been started, preempted, resumed,
    // checkpointed, vacated, rejected or ordered about, or once it runs
    // where a parallel environment or a Vel Quon partition needs it: a step
    // that only waits has none. run() reads it (the shared empty part when
    // the step has none of its own); runPart() makes it on first use. It is
    // made with one atomic exchange, so any thread may make it under
    // whatever lock its caller holds; each field keeps the guard it names.
    // It lives until the step is destroyed.
    struct RunPart {
        RunPart() = default;
        RunPart(const RunPart &) = delete;
        RunPart &operator=(const RunPart &) = delete;

        // Preemption.
        RareString _preempted_by;       // step id, or "user"
        int64_t _preempt_time = -1;     // -1: none
        int64_t _resume_time = -1;      // -1: none
        int64_t _preemption_time = 0;   // seconds; the library's "preemption time"
        int64_t _time_preempted = 0;    // accumulated seconds spent preempted
        int _preempt_log_kind = 1;      // 0 preemption, 1 resumption
        int _preempt_former_state = 0;  // 0 running, 1 preempt pending, 2 starting, 3 top dog
        int _preempt_count = 0;
        RareString _preempt_reason;
        // Checkpoints.
        int _in_checkpoint = 0;
        int64_t _ckpt_start_time = 0;
        int64_t _time_in_ckpt = 0;  // accumulated seconds spent in checkpoints
        // Carriers of the step reports, filled by a report's do_command and
        // consumed by its do_work: the hold-and-vacate request of a vacated
        // report and the name of the machine that rejected the step.
        int _vacated = 0;
        int _hold_and_vacate = 0;
        RareString _rejecting_machine;
        Vector<string> _down_machines{0, 5};  // machines found down, for the machine-down order
        UiList<RejectedStepMach> _rejections;
        // The outbound transactions of the step, a reference each.
        UiList<OutboundTransAction> _active_transactions;
        Semaphore _active_transactions_lock{1, 0};  // "activeTransactions"
        // Vel Quon.
        Vector<string> _vq_user_list{0, 5};  // users the partition is for (the modify request sets it)
        int _partition_transformed = 0;
        unsigned char _keeps_adapter_windows = 0;
        unsigned char _vq_counted = 0;
        // Savoplex start data: the parallel environment's host, its primary
        // adapter, the network, and the primary adapter (name, address) of
        // each machine of the machine list, in its order.
        RareString _savoplex_host;
        RareString _savoplex_adapter_name;
        RareString _savoplex_adapter_address;
        RareString _savoplex_network;
        std::vector<std::pair<string, string> > _savoplex_machine_adapters;
    };
    const RunPart &run() const {
        const RunPart *p = _run.load(std::memory_order_acquire);
        return p != nullptr ? *p : emptyRunPart();
    }
    RunPart &runPart();
    bool hasRunPart() const { return _run.load(std::memory_order_acquire) != nullptr; }

    // ==== Values every daemon shares (the library's Step roles) ===========
    int _state;  // state code (Step::IDLE ...); 40006
    int _prev_state;
    int64_t _state_change_time;  // seconds
    int _state_at_change;        // the state recorded with _state_change_time
    int _flags;                  // SF_ bits
    int _job_type;               // 1 parallel, 4 Vel Quon
    int _user_prio;
    int _group_prio;
    int _class_prio;
    int _calculated_sysprio;  // last value of calculate_sysprio()
    int _sysprio;             // current (effective) SYSPRIO
    int _prev_sysprio;
    RareString _reservation_id;
    RareString _requested_reservation_id;
    int _reservation_binding;  // 0 until bound, then 4 or 8
    // The step may run in the occurrence its reservation id names or in
    // any later one (a step of a recurring job).
    bool _recurring_step = false;
    RareString _preempt_history;     // lines of the preemption history
    RareString _preempting_step_id;  // empty: preempted by a user or administrator
    int _top_dog_mark;
    int64_t _top_dog_start_time;
    int _job_key;       // -1 when none
    int64_t _acct_key;  // 0 when none
    int _adapter_req_count;
    RSetReq _rset_req;                // the resource-set request (RSET_NONE: none)
    int _dispatch_count = 0;          // start orders sent for the step
    string _static_reasons;           // why-not-running texts that do not depend on the pass
    long _considered_at = 0;          // seconds: when the scheduler last considered the step
    bool _coschedule_member = false;  // met as a later member of its coscheduled set in this queue walk
    // Guards _schedule_messages (the messages the queries show); taken
    // inside the step lock ("messages lock").
    Semaphore _messages_lock{1, 0};
    int _pcore_req;               // processor-core requirement
    int _vq_step_size;            // Vel Quon compute nodes
    int _vq_partition_type = 0;   // 0 HPC ... 4 HTC_LINUX_SMP (the modify request sets it)
    int _vq_partition_state = 0;  // the state of its partition as last seen
    int _vq_db_job_id = -1;       // the control system's job on the partition, -1 none
    int _vq_db_job_state = -1;    // -1 while none is known
    int _vq_partition_size = 0;   // c-nodes of its partition
    // Its partition's shape (base partitions along X, Y, Z; empty for a
    // small partition or none) and wiring (-1: none), as the job queries
    // show them.
    Vector<int> _vq_allocated_shape{0, 3};
    int _vq_allocated_connection = -1;
    // Takes the shape and wiring of the partition the step was given.
    void noteVqPartitionShape(const VqPartition &partition);
    int _oldest_peer_version;
    int64_t _user_hold_start;    // seconds
    int64_t _user_hold_time;     // accumulated user-hold seconds ("UserHoldTime")
    int64_t _system_hold_start;  // seconds
    int _completion_code;
    int _exit_code;
    int64_t _completion_time;
    int64_t _deferred_until;
    int _waiting_queue_id;          // 40114; guarded by _waiting_queue_lock
    int _waiting_queue_position;    // 40115
    Semaphore _waiting_queue_lock;  // "waitingqueue"
    int _mpl_id;
    int64_t _wall_clock_used;
    UiList<cmMachine> _machine_list;  // one reference each
    RareString _job_key_text;         // the job key as decimal text, set by the start order
    int64_t _executable_size;

    // ==== The negotiator's own fields, in declaration order =============
    CvMachine *_schedd_machine;   // a cmMachine; ref
    cmMachine *_primary_machine;  // first of run_mach (increment_count)
    UserRec *_user_rec;
    GroupRec *_group_rec;
    ClassRec *_class_rec;
    AuxClassRec *_uclass_rec;
    AuxClassRec *_gclass_rec;
    cmJob *_cm_job;        // ref
    cmMachine **run_mach;  // owned array of run_mach_size entries
    int run_mach_size;
    string _schedule_messages;
    // The task vector map (Scheduler::create_vector_map): when it was last
    // built (0: rebuild every machine), cm's machine number then, and a
    // request above 0 for fresh bit maps and a full examination.
    int vector_map_time;
    int vector_map_machine_number;
    int recreate_step_vector;
    int _vmap_index;  // -1
    int _queue_date;
    int _priority_date;
    int _release_date;
    int64_t _exec_size;
    unsigned int _step_count;
    int _last_enqueued_state;  // 0; -1 after initialize
    struct timeval _last_enqueued_time;
    struct timeval _assigned_time;  // key of the assigned queue
    double _rescan_time;            // microseconds since the negotiator started
    // One machine bit map per node (one in all for a task-geometry step),
    // bit i the machine of index i; owned.
    SimpleVector<BitVector *> step_vector;
    int _machine_count;  // entries of run_mach in use
    int _cm_flags;       // CM_ bits and QUEUED_STEP
    int _starting;       // waiting in the job-start collection
    Vector<int> _geometry_order;
    Vector<int> _machine_tasks;  // node selection: per machine number
    // Per machine index: the most tasks of the step the machine can take
    // (> 0), none (0), or a reason code (< 0). Entries stay from one build
    // of the vector map to the next as its cache. An index not met before
    // reads 0 (the table grows to it).
    struct MachineTaskTable {
        int &operator[](int i) {
            if (i < 0) {
                scratch = 0;
                return scratch;
            }
            if (static_cast<size_t>(i) >= entries.size()) entries.resize(static_cast<size_t>(i) + 1, 0);
            return entries[static_cast<size_t>(i)];
        }
        std::vector<int> entries;
        int scratch = 0;
    };
    MachineTaskTable max_machine_tasks;
    int max_cluster_tasks;          // what the cluster-wide limits allow
    int max_cluster_tasks_virtual;  // narrowed per placement try
    int machine_usable;             // machines with an entry above 0
    // Task-geometry steps, per machine index: the first row position the
    // machine can serve, -1 none.
    SimpleVector<int> node_qualified;
    int _max_tasks_possible;  // largest task count possible on the cluster
    int _node_select_count;
    int _total_requested_tasks;    // 0 until computed
    Semaphore _scale_across_lock;  // "_scale_across_lock, step=<id>"
    int _expected_end_time;
    int _start_end_time;
    int _soft_limit_end_time;
    // SYSPRIO inputs (fetch by name).
    int _user_queued_jobs;
    int _user_running_jobs;
    int _user_total_jobs;
    int _user_total_shares;
    int _user_used_shares;
    int _user_used_vq_shares;
    int _group_queued_jobs;
    int _group_running_jobs;
    int _group_total_jobs;
    int _group_total_shares;
    int _group_used_shares;
    int _group_used_vq_shares;
    int _job_is_vel_quon;
    int _qdate;  // -1 until initialize
    int _host_list_position;
    TopDog *_top_dog;  // not owned
    int _soft_limit_passed;
    int64_t _dispatch_time;  // the negotiator's copy (specification 40003)
    int queuePosition;
    unsigned char _preempt_dependency;
    unsigned char _resources_preempted;
    // May be preempted by a preempt request under BACKFILL or the
    // external scheduler (the modify request changes it); suspension
    // needs the suspendable mark as well.
    int _preemptable = 1;
    unsigned char _suspendable = 1;
    Vector<string> _preempt_wait_list;  // 40078
    unsigned char _wait_list_mark;      // 1
    std::vector<string> _interfering_partitions;
    cmVqPartition *_vq_partition;  // ref
    unsigned char _fastpath;       // arrived in a fast-path class
    SchedWindow *_sched_window;
    int _top_dog_fudge;
    int _pending_completion_code;
    ScaleAcrossStepData *_scale_across_step_data;  // owned
    // The nodes' machine usages were made by placements() from the step's
    // machines; decrement_count drops them again.
    unsigned char _usages_dealt;
    // The step's processor usages are out of its machines' processor
    // managers (on a machine not yet reported: from its first report on);
    // cleared when they are given back.
    unsigned char _cpus_counted;
    // The tracker's real charge recorded the step's adapter usages; cleared
    // when the step's use is given back.
    unsigned char _adapters_held = 0;

  private:
    static const RunPart &emptyRunPart();
    std::atomic<RunPart *> _run{nullptr};  // owned

  protected:
    // The library's return of a step to idle (forgets its machines).
    virtual void restoreStepToIdle(bool keep);
    // _geometry_order from the nodes' initiator counts.
    void buildGeometryOrder();
};

#endif
