// cmMachine: the negotiator's view of one machine (cm::alloccmMachine is
// installed as Machine::_allocFcn, so every machine made or decoded inside
// the negotiator is one).
//
// A machine plays up to three roles at once (`_cm_machine_type` of the
// accounting): an execution machine (EXEC_MACHINE: steps run on it), a job
// queue daemon machine (SCHEDD_MACHINE: its job queue daemon owns steps) and
// a reservable machine (RESERVED_MACHINE).
//
// Construction takes the next index under cm's "Update MachineNumber lock"
// and files the machine in cm::thecm->_machines_by_index; the destructor
// clears its slot again (so the table never points at a freed machine).
//
// The step trees:
//   pending_steps, running_steps  steps whose job queue daemon runs on this
//                                 machine, in a pending or running state
//                                 (cm's queueing files a step on
//                                 cmStep::queue_machine(), its job queue
//                                 daemon's machine)
//   machine_steps                 steps placed on this machine (filled by
//                                 enqueue_pending/enqueue_running for every
//                                 machine of the step, emptied by the step's
//                                 resource accounting)
//   runclasses                    one RunClassRec per class with initiators
//   schedd_steppath               every step whose job queue daemon runs
//                                 here (a reference on each; own lock)
// The first four hold no references and are guarded by machine_lock.
//
// Locks: machine_lock ("machine %s", "cm_machine[%d]") guards the scheduling
// state; take it with CM_MACHINE_LOCK / CM_MACHINE_UNLOCK so it is traced
// ("%s: Requesting lock for machine %s.\n", "%s: Acquired lock for machine
// %s.\n", "%s: Released lock for machine %s.\n" under D_LOCKING). Order: the
// "Update Queues lock" before machine_lock; machine_lock before "classpath"
// and before "globalMachineGroup_lock". Several machines are locked one
// after another, never nested.
#ifndef CM_MODEL_CMMACHINE_H
#define CM_MODEL_CMMACHINE_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "common/BTreeManager.h"
#include "common/BTreePath.h"
#include "common/ResourceAmount.h"
#include "common/SimpleVector.h"
#include "common/UiList.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/threads/Semaphore.h"

class ClassRec;
class CpuManager;
class CvRunpolicy;
class McmManager;
class MachineQueue;
class OutboundTransAction;
class PCoreManager;
class RunClassRec;
class SchedWindowAllocation;
class Step;
class TopDog;
class cmMachine;
class cmMachineGroup;
class cmReservation;
class cmStep;
class CvStream;
class RSetReq;
class RSetUsage;
class AdapterReq;
class CvAdapter;
class CvAdapterUsage;
class CvSwitchAdapter;

// Machine summaries (built on demand, compared by the machine groups).
// One multi-chip module: its processor count and, per network id, the
// number of its switch-adapter ports on that network.
struct CvMcmSummary {
    int numCpus = 0;
    std::map<unsigned long long, int> numPorts;  // netId -> ports
};
// Names of the adapters that are not switch adapters or are striped
// (sorted), and per network id the (ready, not ready) switch adapters.
struct AdapterSummary {
    std::vector<string> names;
    std::map<unsigned long long, std::pair<int, int>> networks;
};
typedef AdapterSummary AdapterSummary_t;
typedef std::map<string, unsigned long long> ResourceListSummary_t;
typedef std::vector<CvMcmSummary> McmMgrSummary_t;
typedef std::vector<string> FeatureListSummary_t;
typedef std::vector<int> PoolListSummary_t;
typedef std::map<string, std::pair<int, int>> RunclassSummary_t;

// The tasks amount of a machine (tasks_running): each change is noted
// (cmMachine::noteStartersChange) for the backfill scheduler's starters
// index, which reads again only the machines that changed. The one-position
// and requirement forms of the base reach these through its virtual calls.
class MachineTasksAmount : public ResourceAmount<int> {
  public:
    explicit MachineTasksAmount(cmMachine *owner) : ResourceAmount<int>(AMOUNT_USED), _owner(owner) {}
    MachineTasksAmount(const MachineTasksAmount &) = delete;
    MachineTasksAmount &operator=(const MachineTasksAmount &) = delete;
    ResourceAmount<int> &operator=(const ResourceAmount<int> &other) override;
    using ResourceAmount<int>::increaseReal;
    using ResourceAmount<int>::decreaseReal;
    using ResourceAmount<int>::setReal;
    using ResourceAmount<int>::increaseVirtual;
    using ResourceAmount<int>::decreaseVirtual;
    void increaseReal(const int &x, int last) override;
    void decreaseReal(const int &x, int last) override;
    void setReal(const int &x, int last) override;
    void increaseVirtual(const int &x, int first, int last) override;
    void decreaseVirtual(const int &x, int first, int last) override;
    void resetVirtual(int n) override;

  private:
    cmMachine *_owner;
};

// Roles of a machine in resource accounting.
enum _cm_machine_type { EXEC_MACHINE = 0, SCHEDD_MACHINE = 1, RESERVED_MACHINE = 2 };

// An ordered tree of one machine with its search path (no references, no
// lock of its own in use: machine_lock guards it). Elements are compared by
// the tree's comparator.
class cmMachineTree {
  public:
    explicit cmMachineTree(BTree::Compare cmp) : tree(cmp, 32, 16), path(&tree) {}
    cmMachineTree(const cmMachineTree &) = delete;
    cmMachineTree &operator=(const cmMachineTree &) = delete;

    // The element that compares equal to key, or null.
    void *find(void *key) { return path.locate_value(key); }
    // 1 when inserted, 0 when an equal element is there already.
    int insert(void *element);
    // 1 when removed, 0 when absent.
    int remove(void *key);
    int count() const { return tree.count(); }
    void *first() { return path.locate_first(); }
    void *next() { return path.locate_next(); }

    BTree tree;
    BTreePath path;
    Semaphore lock;  // spare; machine_lock is the one taken
};

class cmMachine : public CvMachine {
  public:
    // Status flag word (0x100 after construction).
    enum {
        SCHEDD_CONNECTED = 0x1,
        SCHEDD_UP = 0x2,
        STARTD_UP = 0x4,
        SERVERPATH_CHANGE = 0x8,
        VERIFY_STARTD = 0x10,
        SEND_ALL_ACTIVE = 0x20,
        ON_SERVERPATH = 0x40,
        STEP_ASSIGNED = 0x80,  // set by the schedulers on assignment
        INITIATORS_UNVERIFIED = 0x100,
        TRANSACTION_SEEN = 0x200,
        CONFIG_PASS = 0x400,  // set and cleared by the configuration passes
        PROCESSORS_COUNTED = 0x1000,
        JOBS_UNVERIFIED = 0x2000,
        INITIATORS_UNACCOUNTED = 0x4000,
        VERIFY_NOW = 0x8000,
    };
    // Job queue daemon state codes.
    enum { SCHEDD_STATE_AVAIL = 0, SCHEDD_STATE_DOWN = 7 };
    // What the machine query tells of the job queue daemon.
    int scheddAvailability() const override { return _schedd_state; }
    // What else the machine query tells (cmMachineSummary.cpp).
    int statusTimeStamp() const override { return static_cast<int>(_last_contact); }
    string machineModeText() const override;
    string powerModeText() const override;
    int reservationPermittedValue() override { return reservationPermitted() ? 1 : 0; }
    int smtStateValue() const override { return get_smt_state(); }
    Vector<string> reservationIds() override;

    cmMachine();
    ~cmMachine() override;
    cmMachine(const cmMachine &) = delete;
    cmMachine &operator=(const cmMachine &) = delete;

    const char *type_name() const override { return "cmMachine"; }

    // Set-up once the configuration is read (cm's init_params), again on
    // every reconfiguration: the consumable resources of the machine
    // stanza's `resources` list (a resource that stays keeps its
    // accounting, one no longer listed is dropped; ConsumableCpus(ALL)
    // takes the reported CPU count), consumable_cpus_initial, and the
    // machine handed to the scheduler. Caller holds machine_lock.
    void cmInit(string name);
    // 25154: the machine's reservations as an array element (type 55);
    // everything else is CvMachine's.
    Element *fetch(CV_Specification spec) override;
    Element *fetch(const char *name) override { return CvMachine::fetch(name); }
    // Ids of the reservations that hold the machine.
    virtual Vector<string> *build_reservation_list();

    // ---- preemption, reservations, scale-across (cmMachineResv.cpp)
    // RESPrio: 0 not permitted, 1 reservation overlap, 2 running steps
    // overlap, 3 administrator only, 4 available. RESAvailability: 0
    // available, 2 startd off or down, 3 unbound non-preemptable step,
    // 4 flushed, 5 draining/drained, 6 suspended. StepSubset: 0 all running
    // steps, 1 only those not preemptable.
    int availableForReservation(int begin_time, int end_time, cmReservation *res, int who_can_reserve);
    int64_t runningStepsEndtime(int subset, cmReservation *res);  // caller holds machine_lock
    bool runningBoundSteps(string reservation_id);
    int prepareForReservationUse();
    // The reservation that occupies the machine at position `space` of the
    // timeline: at V0 the first active reservation (by start, then id)
    // naming the machine, later the first reservation allocation at that
    // space; "" when none.
    string getOverlapReservationID(int space);
    // While one is alive on a thread, getOverlapReservationID on that
    // thread answers V0 from a single walk of the active reservations, made
    // at the first question, and each later space from the first answer
    // for it: for a walk over the machines during which no reservation is
    // activated, ended or given other machines and the timeline does not
    // change (the scheduler's machine walks, under the "Update Queues
    // lock"). Nested ones use the outermost.
    class OverlapLookup {
      public:
        OverlapLookup();
        ~OverlapLookup();
        OverlapLookup(const OverlapLookup &) = delete;
        OverlapLookup &operator=(const OverlapLookup &) = delete;
        // The first active reservation naming `machine` ("" when none).
        string find(const string &machine);
        // The reservation of the first reservation allocation at `space`.
        string atSpace(int space);

      private:
        struct Index;
        Index *_index;  // made at the first find
        OverlapLookup *_outer;
    };
    void addReservation(cmReservation *res);
    void removeReservation(cmReservation *res);
    // Whether the machine permits reservations (RESERVATION_PERMITTED of
    // its stanza; tests may force it: 0 no, 1 yes, -1 the stanza's).
    bool reservationPermitted();
    static int ForceReservationPermitted;
    // ---- end of preemption, reservations, scale-across

    void setMachineGroup(cmMachineGroup *group);
    cmMachineGroup *machineGroup() const { return machine_group; }
    string &getSTARTExpr();
    void set_connected(int on);

    // ---- summaries and groups (cmMachineSummary.cpp)
    // Each getter builds its summary when absent and keeps it until
    // cleanAllSummary(); the caller holds machine_lock.
    const ResourceListSummary_t &getResourceListSummary();
    const AdapterSummary_t &getAdapterSummary();
    const McmMgrSummary_t &getMcmMgrSummary();
    const FeatureListSummary_t &getFeatureListSummary();
    const PoolListSummary_t &getPoolListSummary();
    const RunclassSummary_t &getRunclassSummary();
    // Builds every missing summary, then the core sibling count and the
    // START expression text.
    void doAllSummary();
    // Frees the summaries; sibling count -1, START text "".
    void cleanAllSummary();
    // What the summaries and the groups read of the machine: the
    // resource-set support (0), the run policy reported last (present when
    // _run_policy is set: its two starter limits, -1 without one, and its
    // run classes with their flags and configured initiators). SMT comes
    // from the processor managers' owner (SMT_NOT_SUPPORTED without one).
    // Virtual so that tests can stand in for a reported machine.
    struct SummaryRunclass {
        string name;
        int flags;
        int initiators;
    };
    // Enforcement of consumable resources (cmMachineReports.cpp). The
    // cluster enforces when ENFORCE_RESOURCE_USAGE names any resource;
    // enforceCpu() and the others say whether it names "ConsumableCpus",
    // "ConsumableMemory", "ConsumableVirtualMemory" and
    // "ConsumableLargePageMemory". enforceResources() is the machine's own
    // switch: the machine stanza has none, so it is on.
    static int clusterEnforcesResources();
    virtual int enforceResources() const;
    virtual int enforceCpu() const;
    virtual int enforceMemory() const;
    virtual int enforceVMemory() const;
    virtual int enforceLargePageMemory() const;
    virtual int get_rset_support_type() const { return _rset_support_type; }
    virtual int get_smt_state() const;
    virtual bool hasRunPolicy() const { return _run_policy != nullptr; }
    virtual int get_max_tasks_per_machine() const;
    virtual int get_dstg_max_tasks_per_machine() const;
    // The run policy's run classes, in the policy's order (null entries are
    // internal errors); the entries stay valid until the next call.
    virtual void summaryRunclasses(std::vector<const SummaryRunclass *> &out) const;
    // The machine is reserved for the master tasks of parallel steps.
    bool get_master_node_exclusive() const { return master_node_exclusive() != 0; }
    // "exclusive" machine mode (shown as E in group traces, else S).
    bool isExclusive() const { return _machine_mode == "exclusive"; }
    // ---- end of summaries and groups

    // cm's queueing of a step on its job queue daemon's machine: 1 when
    // added to (removed from) the tree, 0 when it was there (absent).
    // enqueue_* also files the step in machine_steps of every machine of
    // the step and appends its id to their step lists.
    int enqueue_pending(cmStep *step);
    int enqueue_running(cmStep *step);
    int dequeue_pending(cmStep *step);
    int dequeue_running(cmStep *step);
    int inPending(cmStep *step);
    int inRunning(cmStep *step);

    // The job queue daemon and the machine going down (cmMachineSchedd.cpp).
    // Both are entered and left with machine_lock held.
    void schedd_down();
    void machine_down();
    // The execution daemon alone is down (its reports stopped while the
    // machine's job queue daemon still reports): STARTD_UP cleared, the
    // startd state "Down", off the server path. machine_down does this too.
    void startd_down();

    // The machine's record of a class, created when missing (caller holds
    // machine_lock).
    RunClassRec *get_runclass(ClassRec *cls);
    // clearScanMarks on every run-class record (caller holds machine_lock).
    void clearRunClassScanMarks();

    // ---- reports, server path and resources (cmMachineReports.cpp,
    // ---- cmMachineSchedd.cpp, cmServerPath.cpp, cmMachineResources.cpp)
    // Execution daemon reports: startdInfo takes "serverpath" (read) and
    // machine_lock itself; the others run under machine_lock held by the
    // caller. Results: startdInfo the decoder's (non-zero on success);
    // update_from_context 1 when the report counts as a change.
    int startdInfo(CvStream &stream);
    // A decode never writes the name of a machine that has one: the
    // directory is searched by it and every thread reads it without a lock.
    // The name a stream carries is decoded into a record of its own; a
    // machine without a name yet takes it under "Update MachineNumber lock",
    // and a report being read for the machine on this thread (ReportName)
    // is given it.
    int decode(CV_Specification spec, CvStream &s) override;
    // While one lives, the name this thread decodes for `machine` is copied
    // to `into` (empty when the stream carries none).
    struct ReportName {
        ReportName(cmMachine *machine, string &into);
        ~ReportName();
        ReportName(const ReportName &) = delete;
        ReportName &operator=(const ReportName &) = delete;
        cmMachine *machine;
        string *into;
        ReportName *previous;
    };
    int update_from_context(int config_changed);
    void adjust_loadavg(int n);
    int check_state_avail();
    int check_server_avail();
    // MACHPRIO on the machine with its load average replaced by
    // adjusted_loadavg for the evaluation: 0 and `out` set, or -1.
    int evaluate_machprio(float &out);
    // Job queue daemon: schedd_up and scheddInfo take their own locks;
    // schedd_reset runs under the "Update Queues lock" and machine_lock;
    // check_schedd takes machine_lock; verify_steps runs under the "Update
    // Queues lock".
    void schedd_up();
    int scheddInfo(CvStream &stream);
    // The protocol version a daemon of this machine spoke (0 or less: not
    // known, nothing changes). A report of the job queue daemon notes it as
    // its reset does, so that a negotiator that first hears of the daemon
    // by its report knows which reservation exchange it speaks.
    void note_protocol_version(int version);
    // `startup`: sent by a starting negotiator on its own (its SendAllJobs
    // gives up after a few attempts, see SendAllJobsCommand).
    // `cluster`: for 180, the other cluster whose daemon this is (its
    // send-all-jobs, 181, goes over that cluster's secure link).
    void schedd_reset(int code, int startup = 0, const string &cluster = string());
    int check_schedd();
    void verify_steps();
    static void set_verify_on(cmStep *step, void *a, void *b);
    static void set_verify_off(cmStep *step, void *a, void *b);
    static void add_verify_steps(cmStep *step, void *vector, void *b);
    // Initiators from the run policy (machine_lock held).
    void set_initiators();
    void check_initiators();
    // Server path: update_serverpath under machine_lock; the move runs on
    // a thread of its own (do_update_serverpath takes "serverpath" for
    // writing, then machine_lock).
    void update_serverpath();
    static void start_update_serverpath(void *machine);
    void do_update_serverpath();
    // Gives back what the scheduler assigned to a machine that left the
    // server path (cm's release_assigned, installed by the scheduler; null:
    // nothing assigned).
    static void (*release_assigned)(cmMachine *machine);
    // Resource accounting of the schedulers (no locks of their own).
    void decreaseRequirementsOnResources(_cm_machine_type role, cmStep *step, int tasks, int exclusive,
                                         cmStep *other, int dstg_tasks);
    void decreaseRealResourcesByRequirements(_cm_machine_type role);
    void decreaseVirtualResourcesByRequirements(_cm_machine_type role);
    void increaseVirtualResourcesByRequirements(_cm_machine_type role);
    // `step`, when given, is the step under test: the texts that explain a
    // refusal are appended to its messages too.
    int checkRSetUsage(const RSetReq &req, int instances, int count, std::vector<RSetUsage *> &usages,
                       int when, int &rc_usage, int &extra, cmStep *step = nullptr) const;
    int checkAffinityAdapterUsage(AdapterReq *req, int instances, std::vector<CvAdapterUsage *> &usages,
                                  const std::list<CvSwitchAdapter *> &adapters, int n) const;
    int hasAdapter(CvAdapter *adapter);
    void cacheUsableWindows(int space);
    int checkStepRequirements(cmStep *step);
    int &getPCoreMgrSiblingCnt();
    // Free ordinary (data-staging) starters now (s < 0) or in space s.
    int freeStarters(int s) const;
    int freeDstgStarters(int s) const;
    // The scheduler's count of idle machines (one process-wide amount).
    static ResourceAmount<int> &idleMachines();
    // Resource-set support type of the machine (RSetReq::RSetSupportType;
    // none until its execution daemon reports one).
    int rsetSupportType() const { return _rset_support_type; }
    void setRsetSupportType(int type) { _rset_support_type = type; }
    int _rset_support_type = 3;
    // ---- end of reports, server path and resources

    // machine_lock with its traces; `fn` names the caller.
    void lock(const char *fn);
    void lock_shared(const char *fn);
    void unlock(const char *fn);

    // The queues to the machine's daemons, made on first use (host = the
    // machine's name, the ports below). The machine keeps one reference.
    MachineQueue *scheddQueue();
    MachineQueue *startdQueue();
    // Puts `tx` on the job queue daemon's (execution daemon's) queue.
    int queueSchedd(OutboundTransAction *tx);
    int queueStartd(OutboundTransAction *tx);
    // A second queue to the job queue daemon, with a connection of its own,
    // for the distribution of scale-across jobs (DistributeJob): the
    // negotiator thread waits for what follows it, holding the queues, so
    // it must not wait behind an order of the first queue whose end needs
    // those queues (a send-all-jobs). Made on first use.
    int queueScaleAcrossSchedd(OutboundTransAction *tx);
    // Queues to the job queue daemon for start orders, each with a
    // connection of its own, so that several start orders are answered at
    // once (the daemon serves each connection on a thread of its own, and
    // their writes share one wait for the disk). startLane answers the
    // lane with the fewest orders waiting; made on first use (safe from
    // several threads); the machine keeps one reference on each.
    enum { START_LANES = 4 };
    MachineQueue *startLane();
    // The orders waiting on the start lanes made so far.
    int startLanesPending();
    // The start lane on which an order about `step` waits or is being
    // sent (null when none does): the step's later orders go behind it.
    MachineQueue *startLaneOf(cmStep *step);
    // The start lanes made so far, in order (with `make`, the missing ones
    // are made first).
    std::vector<MachineQueue *> startLanes(bool make);
    // The machine's local queue: work the negotiator hands to itself about
    // this machine (its deferred reports), run in arrival order on the
    // queue's own thread, without a connection. Made on first use (safe
    // from several threads); the machine keeps one reference.
    MachineQueue *localQueue();
    int queueLocal(OutboundTransAction *tx);
    // Ports of those queues (set from the configuration; tests set free ones).
    static int ScheddStreamPort;
    static int StartdStreamPort;

    // The machine of a host name among cm's machines, made when unknown;
    // answered with a reference for the caller (tag `label`).
    static cmMachine *get_machine(const string &host, const char *label = nullptr);
    // The same without making one: null when unknown.
    static cmMachine *find_machine(const string &host, const char *label = nullptr);
    // The machine of that name without a reference (the library's
    // Machine::do_find_machine in the negotiator); the caller holds
    // "Update MachineNumber lock".
    static CvMachine *do_find_cm_machine(const char *host);

    // Flag word.
    int flags() const { return _status_flags; }
    void setFlag(int bits) { _status_flags |= bits; }
    void clearFlag(int bits) { _status_flags &= ~bits; }
    bool testFlag(int bits) const { return (_status_flags & bits) != 0; }
    int machineIndex() const { return machine_index; }

    // ==== Library roles of CvMachine the negotiator reads (not yet in the
    // ==== library's CvMachine).
    int _status_flags;             // the flag word above
    int _schedd_state;             // 0 available, 7 down
    int _fenced;                   // the job queue daemon is fenced
    int64_t _last_contact;         // seconds; 0: never
    int64_t _last_startd_contact;  // the execution daemon's last report; 0: never
    // The start time (the daemon's own clock) that the job queue daemon gave
    // with the list of its jobs last taken in; 0: none.
    int _schedd_started = 0;
    // When an order to this job queue daemon last failed, or it last told
    // of a restart (seconds; 0: never). A step dispatched before then and
    // rejected afterwards may never have reached its machine: the daemon
    // that came back verified a start it had lost.
    std::atomic<int64_t> _schedd_lost_at{0};
    // The name the execution daemon's last report gave its machine, when it
    // is not the name this negotiator knows the machine by (empty when they
    // agree): such a daemon rejects every step sent to it.
    string _reported_name;
    int _last_known_version;   // under _protocol_lock
    Semaphore _protocol_lock;  // "protocol lock"
    ResourceAmount<int> steps_running;
    CpuManager *_cpu_manager;                      // owned
    McmManager *_mcm_manager;                      // owned
    PCoreManager *_pcore_manager;                  // owned
    MachineQueue *_schedd_queue;                   // one reference; null until used
    MachineQueue *_startd_queue;                   // one reference; null until used
    MachineQueue *_local_queue;                    // one reference; null until used
    MachineQueue *_scale_across_queue;             // one reference; null until used
    MachineQueue *_start_lanes[START_LANES] = {};  // one reference each; null until used
    string _machine_mode;                          // "batch", "interactive", "exclusive"
    int _power_mode = 0;                           // the execution daemon's power status
    string _power_mode_text;                       // its text (cv_power_mode_name)

    // ==== The negotiator's own fields, in declaration order.
    int consumable_cpus_initial;
    Semaphore machine_lock;
    int last_startd_configtime;
    int last_startd_microsec_time;
    float adjusted_loadavg;
    int loadavg_adjustments;
    float machprio;
    float new_machprio;
    int down_count;
    ResourceAmount<int> steps_scheduled;
    MachineTasksAmount tasks_running;
    ResourceAmount<int> dstg_tasks_running;
    ResourceAmount<int> exclusive_use;
    UiList<TopDog> topdogs;
    UiList<SchedWindowAllocation> sched_windows;
    int preempt_mark;                     // the tracker's machine mark (markMachinesOf)
    int virtuallyPreemptedStepCount = 0;  // steps counted back virtually from V0
    // How many machines have a virtuallyPreemptedStepCount other than 0 (the
    // scheduler's machine walk reads every machine's count only when some
    // has one). Changed only through addVirtuallyPreempted.
    static inline std::atomic<int> virtuallyPreemptedMachines{0};
    // The machines whose tasks amount or starter limit changed, kept by
    // machine index in a ring of the latest changes; null: every machine
    // (a new timeline, a machine made or destroyed). Any thread.
    static void noteStartersChange(const cmMachine *m);
    // The indexes of the machines changed since `seen` (advanced to now):
    // false when more changed than the ring keeps, or every machine did.
    static bool startersChangedSince(uint64_t &seen, std::vector<int> &indexes);
    void addVirtuallyPreempted(int n) {
        const bool before = virtuallyPreemptedStepCount != 0;
        virtuallyPreemptedStepCount += n;
        const bool after = virtuallyPreemptedStepCount != 0;
        if (before != after) virtuallyPreemptedMachines.fetch_add(after ? 1 : -1);
    }
    int virtual_task_slack;
    ResourceAmount<int> reservation_use;
    int max_steps_scheduled;  // scheduled-steps limit
    int preempted_initiators;
    int dstg_preempted_initiators;
    int machine_max_starters;
    int machine_max_dstg_starters;
    long last_swap_space;
    long last_disk;
    int change_stamp;
    int machine_index;
    cmMachineTree pending_steps;
    cmMachineTree running_steps;
    cmMachineTree runclasses;
    cmMachineTree machine_steps;
    BTreeManager<cmStep, cmStep> schedd_steppath;
    UiList<Step> unaccounted_recovery_steps_list;  // a reference each
    BTreeManager<cmReservation, cmReservation> reservation_path;
    int already_reserved;
    string already_reserved_by;  // the reservation that set already_reserved
    // The reservation that holds the machine (empty when free) and whether a
    // second reservation took it before the first released it.
    string reserved_by_id;
    bool reservation_handover = false;
    string reserved_before_id;  // the holder a hand-over displaced, until its release
    int RESprio;
    int64_t latest_end_time;
    cmMachineGroup *machine_group;  // a counted reference
    string start_expr_text;
    // summaryRunclasses' copy of the run policy's run classes.
    mutable std::vector<SummaryRunclass> policy_runclasses;
    int pcore_sibling_count;  // -1 until computed
    ResourceListSummary_t *resource_list_summary;
    AdapterSummary *adapter_summary;
    McmMgrSummary_t *mcm_mgr_summary;
    FeatureListSummary_t *feature_list_summary;
    PoolListSummary_t *pool_list_summary;
    RunclassSummary_t *runclass_summary;
    bool reservation_hold;
    string reservation_hold_id;

  private:
    int enqueue_tree(cmMachineTree &tree, cmStep *step, const char *fn);
    int dequeue_tree(cmMachineTree &tree, cmStep *step, const char *fn);
};

// ---- choosing machines for a reservation (cmMachineResv.cpp)
// The window [begin, end) is the one the availability model was set to;
// `who_can_reserve` is the requester's RESPrio (3 administrator, 4 anybody
// else). gatherMachinesAvailableForReservation refills the candidate tree
// (cm::reservation_machines, in RESmachine_prio_compare order) with every
// machine whose RESPrio for the window (against `existing`, the reservation
// being changed, or none) is at least `who_can_reserve`, and answers their
// number. The selections answer a new vector the caller owns (no machine
// references), or null when there is no selection:
//   (n)                      the first n candidates;
//   (n, names, mode)         mode > 0: the named machines (each must be a
//                            candidate) then other candidates, n in all;
//                            mode <= 0: n candidates not named;
//   (hosts, rc, ...)         the named machines, each known (-11), allowing
//                            reservations (-12) and free for the window
//                            (-13); a name that is not a machine is passed
//                            over while at most `allowed_missing` names
//                            are not selected; "all" or "free" alone
//                            gathers and takes every candidate (rc 0 also
//                            when there is none);
//   (step)                   the machines the backfill placement in
//                            reservation mode gives the step (each once,
//                            by machine index); the caller holds the
//                            step's lock for reading, promotable.
int gatherMachinesAvailableForReservation(int begin, int end, cmReservation *existing, int who_can_reserve);
SimpleVector<cmMachine *> *selectMachinesForReservation(int n);
SimpleVector<cmMachine *> *selectMachinesForReservation(int n, SimpleVector<string> &names, int mode);
SimpleVector<cmMachine *> *selectMachinesForReservation(SimpleVector<string> &hosts, int &rc, int begin,
                                                        int end, cmReservation *existing, int who_can_reserve,
                                                        int allowed_missing);
SimpleVector<cmMachine *> *selectMachinesForReservation(cmStep *step);

#define CM_MACHINE_LOCK(m) (m)->lock(__PRETTY_FUNCTION__)
#define CM_MACHINE_READ_LOCK(m) (m)->lock_shared(__PRETTY_FUNCTION__)
#define CM_MACHINE_UNLOCK(m) (m)->unlock(__PRETTY_FUNCTION__)

// A machine tree's scan without a function logs each machine, read under
// its own lock (D_ALWAYS).
void cv_btree_scan_log(cmMachine *machine);

#endif
