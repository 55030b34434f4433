// The negotiator's schedulers. The process object owns exactly one, chosen
// by the cluster's scheduler type when the parameters are first read:
//   1 BACKFILL        -> Hard
//   2 external API    -> API_scheduler
//   anything else     -> HoldandDefer (the default hold-and-defer scheduler)
// The kind is fixed for the life of the process. Whatever the scheduler, a
// placed step is started by cm::start_step (cm/sched/StepStart.cpp).
//
// The base offers what the schedulers share: domain numbering of the
// classes, the change time that invalidates the steps' machine bit maps,
// the wall-clock queues, the start-class limits of a class, the most tasks
// the cluster-wide limits allow a step, the adapter and resource-set tests
// of a machine and the resource inventories written to the log.
//
// Threads: do_dispatching runs on the negotiator thread only.
// inform_changes only stores the current time (atomically) and may run on
// any thread; manage_wallclockqueue runs on the thread that changes the
// step's state, under the "Update Queues lock" and the step's lock.
#ifndef CM_SCHED_SCHEDULER_H
#define CM_SCHED_SCHEDULER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <set>
#include <vector>

#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/vq/cmVq.h"
#include "common/BTreeManager.h"
#include "common/SimpleVector.h"
#include "common/ResourceAmount.h"
#include "cvapi/base/cvstring.h"

class ClassRec;
class ClusterAvailabilityVSpace;
class Accumulator;
class Machine_Allocation;
class Node;
class NodeMachineUsage;
template <class T, class K>
class BTreeManager;
class StartClassRec;
class ScaleAcrossTopDogSearchSpace;
class TopDog;
class cmJob;
class cmMachine;
class cmReservation;
class cmStep;
class ResourceAllocation;
class CvMCluster;
class MetaOrderAssignResources;
class MetaOrderScheduleMaxSubStep;
class MetaOrderSchedulingAid;
class MetaOrderStartStep;

class Scheduler {
  public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
    // Largest int: "no limit" of the counting tests.
    enum { NO_LIMIT = 2147483647 };

    explicit Scheduler(int kind);
    virtual ~Scheduler();

    int kind() const { return scheduler_type; }
    int bitmapWidth() const { return NumberOfBits; }

    // ---- virtual operations, in slot order
    // Numbers the classes and the scheduling domains (run once after
    // creation, not for the API scheduler).
    virtual void scheduler_init();
    // One scheduling pass, run by the negotiator thread with nothing locked.
    virtual void do_dispatching() {}
    // A machine changed in a way that invalidates the steps' bit maps.
    virtual void inform_changes(cmMachine *machine);
    // Puts the step on or takes it off the wall-clock queues by its state.
    virtual void manage_wallclockqueue(cmStep *step);
    // The reason code of the machine's resource-set check (0: none needed);
    // `slots` receives the task instances the machine's resource sets allow.
    virtual int check_rset_usage(Node *node, Machine_Allocation *alloc, int when, int &slots);
    // Task instances the machine's adapters can serve (> 0), or <= 0.
    virtual int check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int mpl);
    // 0 when the start classes allow the step, negative when they forbid it.
    virtual int checkStartClass(cmStep *step, bool log);
    virtual int checkStartClass(cmStep *step, cmMachine *machine, bool log);
    // Told of each machine and its index.
    virtual void addMachine(int index, cmMachine &machine);

    // Machine feasibility: 0 the machine may be used, -1 not, 1 usable
    // although the last failing adapter requirement is "kz_single". Each
    // refusal records its reason (SchedulingReasons).
    int check_machine(cmStep *step, cmMachine *machine, bool adaptersOnly);
    // 0 when every job-count quota leaves room, -1 otherwise (with the
    // quota's flag bit of the step).
    int check_global_quotas(cmStep *step);
    // True when the step must be bypassed in this pass; maxNodes and
    // maxTasks receive what the global limits allow.
    bool globalResource_check(cmStep *step, int &maxNodes, int &maxTasks);

    // Node checks of one machine (the allocation's) for one node: 0 the
    // machine can take the node, 1 only the adapter requirement stands in
    // the way, -1 starters, class, START_CLASS or consumable resources
    // refuse, -2 the machine test refused, else the resource-set test's
    // refusal. get_free_machine_slots gives the free task slots.
    int check_resources(Node *node, Machine_Allocation *alloc, bool adaptersOnly);
    int get_free_machine_slots(cmStep *step, Node *node, Machine_Allocation *alloc, int &slots,
                               bool adaptersOnly);

    // The two halves of the adapter test.
    int check_au_for_nonstarted_job(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int mpl);
    int check_au_for_started_job(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int mpl);

    // Moves the steps of every received job into the step queues and
    // empties the new-jobs list. Jobs go to `out` when given (one reference
    // each for the caller), else the list's reference on each is released.
    void processNewJobs(std::vector<cmJob *> *out);

    // The limits the start-class rule sets for "allclasses" and for the
    // class; both 2147483647 when not set. True when an entry matched.
    bool getStartClassConstraints(StartClassRec *rule, ClassRec *cls, int &all_limit, int &class_limit);
    // The most tasks the cluster-wide limits allow the step; appends the
    // limits that stand in the way to the step's static reasons.
    int getMaxTasksPossibleOnCluster(cmStep *step);

    // The step's task vector map (cm/sched/VectorMap.cpp): per node the
    // machines that can serve it (step_vector), per machine the most tasks
    // it can take or a reason code (max_machine_tasks), the cluster-wide
    // task limit and the static reasons. For a coscheduled step every step
    // of its set; the caller holds the step's lock for reading, promotable,
    // and holds it so on return. do_create_vector_map builds one step's map
    // under the caller's lock on it.
    void create_vector_map(cmStep *step);
    void do_create_vector_map(cmStep *step);
    // While on (one backfill pass), fresh steps that ask alike (class, node
    // and task shape, no requirements, host list, geometry, affinity,
    // adapters or consumable resources, the log quiet) share the result of
    // one machine walk: the first builds it, the others copy it. off drops
    // the results.
    static void shareVectorMaps(bool on);

    // Diagnostic inventories in the log (each only under its debug flags).
    static void consumableResourceInventoryForMachine(cmMachine *machine);
    static void consumableResourceInventoryForCluster();
    static void printResourceInventoryForMachine(cmMachine *machine);
    static void printResourceInventoryForCluster();

    int domainChangedTime() const { return domain_changed_time.load(); }

    // ---- fields, in declared order
    int scheduler_type;
    int free_init_machines;       // counted by the backfill pass
    int free_dstg_init_machines;  // counted by the backfill pass
    std::atomic<int> domain_changed_time;
    int num_domains;
    long step_count;
    int NumberOfBits;
    ResourceAmount<int> idle_machines;  // available
};

// BACKFILL: passes over the fast-path queue, preempted steps, reservations
// and the global wait queue, with future reservations for top dogs.
class Hard : public Scheduler {
  public:
    // Fast-path interrupts handled for one step of a queue pass.
    enum { MAX_INTERRUPTS = 2 };

    Hard();
    ~Hard() override;

    // ---- the pass (cm/sched/HardDispatching.cpp). do_dispatching runs one
    // backfill pass over the fast-path queue, the system-preempted steps,
    // the reservations and the global wait queue, under "serverpath" and
    // the "Update Queues lock" for its whole length.
    void do_dispatching() override;
    // True when `deadline` is not 0 and the clock is past it (logged with
    // the name of the queue left out).
    bool do_dispatching_time_is_up(long deadline, const char *queueName);
    // Resets and rebuilds the model for a pass or a reservation request:
    // the virtual spaces, the class and machine inventories, the
    // collection's finished preemptions, the timeline, the persistent top
    // dogs (unless skipped) and the steps' preempt-dependency marks.
    void initializeResources(time_t &now, int &freeInitMachines, int &freeDstgInitMachines, int &numDomains,
                             bool skipPersistentTopDogs, string *reservationId);
    void initializeStepJustArrived();
    void initializeStepPreemptDependencies();
    void initializeStepQueuePositions();
    // Numbers the queue's steps from `first`; the next number.
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep> &queue, int first);
    void computeLongestWallClockLimit();
    long computeLongestWallClockLimit(BTreeManager<cmStep, cmStep> &queue);
    // After each step of a queue pass, the step held for reading, promotable.
    void do_dispatching_post_schedule_step(cmStep *step);
    // The closing stages: starts, top-dog bookkeeping and the timeline's
    // clean-up; then the immediate steps that were not started.
    void do_dispatching_post_process();
    void interactive_steps_post_process();

    // ---- one queue (cm/sched/QueueDispatching.cpp): every step in turn,
    // started now, planned as a top dog or left with its reasons; the
    // deadline (0: none) is checked after each step.
    void do_dispatching(BTreeManager<cmStep, cmStep> &queue, long &deadline, cmReservation *reservation);
    // One step; the caller holds the step's lock (read, promotable) and
    // the job-start collection's lock (shared).
    void do_dispatching_schedule_step(cmStep *step, int &index, cmReservation *reservation);
    // The fast-path arrivals after a step; the collection's lock held
    // (shared), no step lock.
    void do_dispatching_process_interrupt(cmStep *step, int &index, cmReservation *reservation);
    // ---- preemption (cm/sched/PreemptScheduling.cpp)
    // True when preempting running, starting or planned work was set in
    // motion for the step (it is then a starting step of the job-start
    // collection); false when preemption cannot help or is not allowed.
    // The caller holds the collection's lock and the step's promotable
    // read lock; the collection's lock is held for writing on return.
    bool schedule_step_using_preemption(cmStep *step);
    // Whether the step can run on the machines assigned to it, given the
    // window's virtual amounts plus the tracker's requirements plus its
    // own needs (SUSPEND: only preemptable consumables tested). A
    // coscheduled set is tested member by member in end-time order, each
    // passing member's needs added to the requirements. Callers hold the
    // machines' locks and have set the requirements.
    bool test_schedule_with_requirements(cmStep *step,
                                         PreemptResourcesTracker::_backfill_preempt_method method);
    bool do_test_schedule_with_requirements(cmStep *step,
                                            PreemptResourcesTracker::_backfill_preempt_method method);

    // ---- reservations in the pass (cm/resv/ReservationDispatch.cpp)
    // The bound steps of each active reservation; true when reserved
    // resources were freed for other steps.
    bool do_dispatching_reservation(long &deadline);
    // Marks the reservation's machines held by it (1) or free (0); frees
    // the machines of a reservation cancelled while it held them. Callers
    // hold the "Update Queues lock"; static, as reservations keep their
    // machines' marks under any scheduler (cm/resv/ReservationWindow.cpp).
    static void change_reserved_machine_status(cmReservation *r, int status);
    static void cancel_reservation(cmReservation *r);
    // Reservation occurrences on the timeline as future holders
    // (ReservationAllocation, container type 4); callers hold the "Update
    // Queues lock". `fake` puts an allocation that starts before V0 at V0.
    void addReservationVirtualSpace(const SimpleVector<ResourceAllocation *> &list, bool fake);
    // Off the timeline (its resources given back, its container and space
    // removed); the caller still owns `a`.
    void removeReservationAllocation(ResourceAllocation *a);
    // Every allocation of r off the timeline and deleted (for a recurring r
    // with pending occurrences, only theirs).
    void removeReservationAllocationfromResourcesAllocationList(cmReservation *r);
    // Opens r at occurrence `occurrence` for one step: its future
    // allocations off the timeline into `removed`, its real resources
    // given back when it holds them (`holder`).
    void removeReservationVirtualSpace(cmReservation *r, int occurrence,
                                       SimpleVector<ResourceAllocation *> &removed, cmReservation *&holder);
    // Every allocation that is not explicit off the timeline; the cluster
    // availability timeline is dropped.
    void clearReservationVirtualSpace();
    // Whether the reservation's current occurrence is one the step may run in.
    bool arrivedOccurrenceDispatchingTime(cmStep *step, cmReservation *reservation);
    void recover_alt_resource_reservation_occurrence(string *reservationId);
    // Around one step's placement: opens and closes the reservation's
    // resources for it (`removed` and `holder` are the caller's).
    void reservation_prepare_schedule_step(cmStep *step, cmReservation *reservation,
                                           SimpleVector<ResourceAllocation *> &removed,
                                           cmReservation *&holder);
    void reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed, cmReservation *&holder);

    // ---- the parallel machine and scale-across runs in the pass
    // (cm/vq/VqPass.cpp, cm/multicluster/ScaleAcrossPass.cpp)
    void initializeVelQuonResources(string *reservationId);
    void synchronizeWithLocalClusters(cmStep *step);
    void unsynchronizeWithLocalClusters();
    // True while this local cluster works under its main cluster's orders.
    bool synchronizedWithMainCluster();
    void respondToMainWithSynchronization();
    cmStep *getScaleAcrossSynchronizeStep();
    void waitNextScaleAcrossSynchronizeStep();
    // The step the main cluster is synchronized on when it stands above
    // `current`, `current` itself when it is that step, else null (waiting
    // at the cycle for the next order meanwhile).
    cmStep *getNextScaleAcrossSynchronizeStep(cmStep *current);
    // After a step's turn under a step synchronization: waits while the
    // main cluster stays synchronized on it, until the next order or the
    // step's timer (which frees this cluster).
    void waitScaleAcrossStepRelease(cmStep *step);
    // The end of a local cluster's cycle: while synchronized, answers the
    // main cluster, gives the step it is synchronized on one pass of its
    // own (unless this cycle's passes already served it) and waits for the
    // next order.
    void serveScaleAcrossSynchronization(long deadline);
    void initializeScaleAcrossStepsMain();
    void initializeScaleAcrossIdleStepHash();
    // A pass reaching `step` on a synchronized local cluster serves the
    // main cluster's step first when that one stands higher (`index` and
    // `reservation` are the pass's own).
    void processScaleAcrossSynchronization(cmStep *step, int &index, cmReservation *reservation);
    void post_schedule_scale_across_step(cmStep *step);
    // A scale-across step's turn in a pass: the main cluster's flow or the
    // local cluster's order loop, by this cluster's role
    // (cm/multicluster/ScaleAcrossPass.cpp).
    void schedule_scale_across_step(cmStep *step);
    void prepare_scale_across_step_main(cmStep *step);
    void schedule_scale_across_step_main(cmStep *step);
    // Asks the clusters for what they can run now, lets the meta scheduler
    // choose and orders the start: true when ordered.
    bool schedule_scale_across_now_main(cmStep *step, std::vector<CvMCluster *> &clusters);
    // The earliest common future start of a step that cannot start now:
    // true when found, the step then a persistent top dog at that start
    // and the chosen clusters ordered to assign their parts for it.
    bool schedule_scale_across_top_dog_main(cmStep *step, std::vector<CvMCluster *> &clusters);
    // The end of a search that found a start: the search's space moved to
    // it, the chosen clusters ordered to assign their parts then and the
    // persistent top dog. False when that cannot be done (the search's
    // space is removed, and the step keeps no previous T_NOW).
    bool keep_scale_across_top_dog_main(cmStep *step, ScaleAcrossTopDogSearchSpace &search);
    // One scheduling-aid exchange with the clusters: their aids kept on
    // the step, their release and consume deltas merged into the step's.
    void get_scale_across_scheduling_aid_main(cmStep *step, std::vector<CvMCluster *> &clusters);
    void schedule_scale_across_step_local(cmStep *step);
    void schedule_scale_across_step_local(cmStep *step, MetaOrderScheduleMaxSubStep *order,
                                          int &virtualSpace);
    void get_scale_across_scheduling_aid_local(cmStep *step, MetaOrderSchedulingAid *order);
    void assign_scale_across_step_local(cmStep *step, MetaOrderAssignResources *order, int &virtualSpace,
                                        bool &futureNeeded);
    void start_scale_across_step_local(cmStep *step, MetaOrderStartStep *order);

    // What the queries show of a step (for a coscheduled step: of every
    // step of its set, the caller's lock released meanwhile and taken
    // again, one member lock at a time). The caller holds the step's lock.
    // The reason bits of the flag word cleared (mask 0xE3FFD0FF).
    void clearQueryData(cmStep *step);
    // The messages become the step's static reasons.
    void addStaticReasons(cmStep *step);
    // The messages emptied first when clearFirst, then `text` appended.
    void setQueryMessage(cmStep *step, string &text, bool clearFirst);
    void setConsideredAt(cmStep *step, time_t &when);

    // Keeps the machine in a machine group that matches it (after each
    // report of its execution daemon; takes the machine's lock itself).
    void groupMachine(cmMachine *machine);

    // The virtual-space table (cm/sched/VirtualSpaces.cpp). Positions of
    // the planned allocations follow their spaces.
    int addVirtualSpace(long t);          // its position, -1 when t is before V0
    int removeVirtualSpace(int n);        // 1 (refusals are logged)
    int moveVirtualSpace(int n, long t);  // its new position, -1 when refused
    bool isEmptyVirtualSpace(int n);
    int computeLastInterferingVirtualSpace(cmStep *step);
    // The pass start: V0 alone at `now`, one spare slot at 2147483647.
    static void resetVirtualSpaces(long now);

    // Top-dog records (cm/sched/TopDogRecords.cpp). The step-data
    // wrappers take the top dog's step lock around the step's call.
    void setTopDogData(TopDog *td);
    void clearTopDogData(TopDog *td);
    void printTopDogData(TopDog *td);
    void formerTopDog(TopDog *td);
    // Withdraws a top dog and its planned use (scale-across main cluster).
    void removeTopDogConsumer(TopDog *td);
    // Restores the persistent top dogs of the last pass at the start of a
    // pass, moving a start that has passed by the step's remaining fudge.
    void initializePersistentTopDogs();

    // The top-dog search (cm/sched/TopDogSearch.cpp): the top dog made at
    // the earliest future start the step fits at (the last member's for a
    // coscheduled set), or null. The latest time it looks at is the end of
    // the last holder plus the longest wall-clock limit of the pass.
    TopDog *compute_top_dog_start_time(cmStep *step);
    long compute_top_dog_search_interval(ClusterAvailabilityVSpace &space);
    long longest_wall_clock_limit = 0;

    // ---- placing one step in the window (cm/sched/StepScheduling.cpp)
    // A new accumulator when the step (every step of its coscheduled set)
    // fits in the window, else null with the reasons in SchedulingReasons.
    // mode 0: the backfill pass (future reservations counted), 1: machine
    // selection of a reservation request. The caller holds the step's
    // lock for reading, promotable, and holds it so on return; a
    // coscheduled set's temporary plans and charges are undone.
    Accumulator *schedule_step(cmStep *step, int mode);
    Accumulator *do_schedule_step(cmStep *step, int mode);
    void calculateInterfereTime(cmStep *step, int mode);
    int checkStartClass(cmStep *step, cmMachine *machine, bool withRequirement) override;
    int checkStartClass(cmStep *step, bool withRequirement) override;
    // True when the step may be dispatched now: it is not coscheduled, or
    // it is the first member of its set met in `queue` and every member
    // is ready. Later members get their coschedule member mark.
    bool isStepPrimaryCoSchedule(cmStep *step, BTreeManager<cmStep, cmStep> &queue);

    // ---- machine selection (cm/sched/NodeSelection.cpp): 0 placed in
    // acc, 1 not placed but another fabric may help, -1 not placed.
    // whatfor 1 plans for a reservation (no resource checks).
    int schedule_by_nodes(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor);
    // On (the default): placement by node count passes over the machines
    // whose starters cannot take a node without examining them, and tells
    // them in one reason per node; its walk order follows the moves of
    // machines on the server path. Off: every machine is examined, in an
    // order made again from the path after each change.
    static bool machine_index;
    // A machine taken off the server path and put back in its new place
    // (the path's stamp before and after): the walk order of placement by
    // node count moves it rather than being made again.
    static void serverPathMoved(cmMachine *m, unsigned long long before, unsigned long long after);
    int schedule_by_packing(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor);
    int schedule_by_blocking(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor);
    int schedule_by_hostlist(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor);
    int schedule_by_task_geometry(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor);
    // -2 unusable, -1 checked before and not reusable, 1 reusable, 0 new.
    int reuse_check(cmStep *step, Accumulator *acc, int node, cmMachine *machine);
    int preference_nodes(cmStep *step, Accumulator *acc, int whatfor);
    int minimum_nodes(cmStep *step, Accumulator *acc);
    int check_all_nodes(cmStep *step, Accumulator *acc, cmMachine *machine, int &nodes_to_go, int whatfor);
    int process_secondary_nodes(cmStep *step, Accumulator *acc, Machine_Allocation *alloc, int prefer,
                                int seq);
    int move_top_row_down(cmStep *step, Accumulator *acc, int &nodes_to_go);
    int preference_nodes_for_tg(cmStep *step, Accumulator *acc);

    // ---- virtual assignment (cm/sched/VirtualAssign.cpp)
    void virtual_assign_step(cmStep *step, Accumulator *acc);
    void virtual_assign_single_step(cmStep *step, Accumulator *acc);
    void virtual_assign_cpus_adps(NodeMachineUsage *usage, Machine_Allocation *alloc, int count, int offset);
    void virtual_assign_adapters(cmStep *step, Node *node, Machine_Allocation *alloc, NodeMachineUsage *usage,
                                 int task_count, uint64_t fabric);
    void virtual_free_res_adapters(cmStep *step);
    void virtual_unassign_step(cmStep *step);
    void virtual_unassign_single_step(cmStep *step);
    int verify_assigned_resources(cmStep *step);

    // ---- reservations and Vel Quon partitions in a placement (cm/resv,
    // cm/vq).
    // True when a firm-bound step would end after its reservation.
    bool stepWCLLessThanReservationDuration(cmStep *step, int mode);
    // Adds a virtual space for each reservation occurrence starting in
    // [from, to]; answers how many were added.
    int insert_reservation_virtual_space(long from, long to, const string &reservation, int occurrence,
                                         int flag);
    // ---- the Vel Quon machine (cm/vq): a partition for a step of its job
    // type left in the accumulator (0) or none (-1), every refusal among
    // the scheduling reasons; mode 1 places for an advance reservation.
    int schedule_velquon(cmStep *step, Accumulator *acc, int whatfor);
    int schedule_velquon_by_partition(cmStep *step, Accumulator *acc, cmVqPartition *partition, int mode);
    int schedule_velquon_by_size(cmStep *step, Accumulator *acc, int mode);
    int schedule_velquon_by_shapes(cmStep *step, std::vector<VqShape> &shapes, Accumulator *acc, int mode);
    int schedule_velquon_by_shape(cmStep *step, VqShape &shape, int connection, Accumulator *acc, int mode);
    int schedule_velquon_by_small(cmStep *step, int size, Accumulator *acc, int mode);
    // Keeps the better of two candidates in `best` (the other released);
    // true when the search may stop.
    bool evaluate_and_compare_velquon_solutions(cmVqPartition *&cur, cmVqPartition *&best,
                                                const char *caller);
    // Reusable partitions (cm/vq/VqReuse.cpp).
    int check_velquon_reusable_partition(cmStep *step, cmVqPartition *partition);
    int schedule_velquon_by_reusable_partition(cmStep *step, Accumulator *acc);
    void preschedule_velquon_reusable_partitions(BTreeManager<cmStep, cmStep> &idleSteps);
    // Set while the set-up runs for a reservation request, whose thread
    // holds "JobStartPreemptCollection" for writing.
    bool _vq_collection_held = false;
};

// Steps by the expected end time kept in the step, ascending.
bool CmStepEndTimeLessThan(cmStep *a, cmStep *b);

// The default scheduler: holds and defers steps it cannot place.
class HoldandDefer : public Scheduler {
  public:
    HoldandDefer();
    ~HoldandDefer() override;
    void scheduler_init() override;
    void do_dispatching() override;
    void inform_changes(cmMachine *machine) override;
};

// An external program schedules through the API; the negotiator's pass does
// nothing.
class API_scheduler : public Scheduler {
  public:
    API_scheduler();
    ~API_scheduler() override;
    void scheduler_init() override;
    void do_dispatching() override;
    void manage_wallclockqueue(cmStep *step) override;
    void inform_changes(cmMachine *machine) override;
};

// The backfill scheduler's collection of steps being started and preempted
// (cm/sched/JobStartCollection.cpp, the dispatch in StartDispatch.cpp).
// Every start the backfill scheduler decides goes through it: a step with
// nothing to wait for is dispatched at once; one that waits for steps to be
// preempted stays among the starting steps until they are.
//
// Locks: the passes take the collection's lock for writing; the step
// reports are applied under the "Update Queues lock" and this lock (write)
// on the negotiator thread, and call the event handlers with the step's
// write lock held. Job queries take it for reading to rebuild a wait list.
class Semaphore;
class PreemptPendingCMStepContainer;
class StartingCMStepContainer;

// Preempt-pending entries are ordered by the address of their step.
struct lt_pp_container_p {
    bool operator()(const PreemptPendingCMStepContainer *a, const PreemptPendingCMStepContainer *b) const;
};

class JobStartPreemptCollection {
  public:
    typedef std::list<StartingCMStepContainer *> StartingList;
    typedef std::set<PreemptPendingCMStepContainer *, lt_pp_container_p> PendingSet;
    typedef std::vector<PreemptPendingCMStepContainer *> ToBePreemptedList;
    enum { MAX_STARTING_SECONDS = 1800 };

    static JobStartPreemptCollection *theInstance();
    static JobStartPreemptCollection *me;

    Semaphore &lock() { return *_lock; }
    void setScheduler(Hard *s) { _scheduler = s; }
    Hard *scheduler() const { return _scheduler; }

    // ---- lookups (end() when none)
    StartingList::iterator findStartingStep(cmStep *step);
    StartingList::iterator findStartingStep(StartingCMStepContainer *c);
    PendingSet::iterator findPreemptPendingStep(cmStep *step);
    PendingSet::iterator findPreemptPendingStep(PreemptPendingCMStepContainer *c);
    ToBePreemptedList::iterator findToBePreemptedStep(cmStep *step);
    ToBePreemptedList::iterator findToBePreemptedStep(PreemptPendingCMStepContainer *c);
    // The step's preempt-pending entry, made when it has none.
    PreemptPendingCMStepContainer *getPreemptPendingCMStepContainer(cmStep *step);

    // ---- registering and preempting
    // The step starts once the steps of preemptFor (preempted now) and the
    // already preempt-pending steps of waitFor are gone; a step with
    // nothing to wait for is dispatched at once.
    void addStartingCMStep(cmStep *step, std::vector<cmStep *> &preemptFor, std::vector<cmStep *> &waitFor);
    void addStartingCMStep(cmStep *step);
    StartingList::iterator insertStartingCMStepContainer(StartingCMStepContainer *c);
    void addToBePreemptedStep(PreemptPendingCMStepContainer *p);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer *p);
    void preemptStartingCMStep(StartingCMStepContainer *c);

    // ---- events of the steps the collection follows
    // A step started or resumed: a to-be-preempted step is preempted now.
    void startSuccessEventHandler(cmStep *step);
    // A step was preempted: starts that waited for it may go on.
    void preemptSuccessEventHandler(cmStep *step);
    // A step stopped holding resources: answers the starting step it was
    // preempted for, to be dispatched or recharged once the ended step is
    // queued again (postTerminateSuccessEventHandler); null when none.
    StartingCMStepContainer *terminateSuccessEventHandler(cmStep *step);
    // A Vel Quon step that ended: its partition freed, or kept booted for
    // reuse, and listed as terminating and available.
    void releaseVqPartition(cmStep *step, PreemptPendingCMStepContainer *pending);
    void postTerminateSuccessEventHandler(cmStep *step, StartingCMStepContainer *s);

    // ---- the passes (each takes the collection's lock for writing)
    void removePreemptSuccessCMSteps();
    void startStartableCMSteps();
    // Starting steps listed longer than MAX_STARTING_SECONDS leave the list.
    void removeStuckStartingCMSteps();
    void removeStuckStartingCMSteps(long now);

    // The step's preempt wait list for the job queries (the steps a starting
    // step waits to see preempted), marked current; its size. A step that
    // is not among the starting steps gets an empty list (0). The caller
    // holds the collection's lock for reading and the step's for writing.
    int buildPreemptWaitList(cmStep *step);
    void print();

    // ---- starting containers
    void removeStartingCMStep(StartingCMStepContainer *c);
    void removeStartingCMStep(StartingCMStepContainer *c, StartingList::iterator position);
    void pullOutStartableCMStep(StartingCMStepContainer *c, cmStep *held);
    void dispatchStartableCMStep(StartingCMStepContainer *c);
    void startStartableCMStep(StartingCMStepContainer *c, cmStep *held);
    void removeStuckStartingCMStep(StartingCMStepContainer *c);
    void removePreemptSuccessDirectDependencies(StartingCMStepContainer *c);

    // ---- the start and resume dispatch (StartDispatch.cpp); the caller
    // holds the step's lock.
    void dispatchStartCMStepTransaction(cmStep *step);
    void dispatchStartCMStepTransactionWithLocking(cmStep *step);
    void dispatchStartSingleCMStepTransaction(cmStep *step);

    StartingList startingList;        // owned, in the order added
    PendingSet preemptPendingSet;     // owned
    ToBePreemptedList toBePreempted;  // not owned: entries of preemptPendingSet

  private:
    JobStartPreemptCollection();
    // Deletes a preempt-pending entry that left the set; the starting
    // steps that waited on it indirectly lose it.
    void erasePreemptPending(PreemptPendingCMStepContainer *p);
    void deleteStartingContainer(StartingCMStepContainer *c);
    // The indirect preemptors of p lose it; independent ones start.
    void releaseIndirectPreemptors(PreemptPendingCMStepContainer *p, cmStep *step);
    // A step in neither list's place: a starting step leaves the list.
    void dropStartingStep(cmStep *step);
    // The preemption or end of the step at `it` was reported: its direct
    // preemptor, or null when the entry went (or there was none).
    StartingCMStepContainer *preemptPendingGone(PendingSet::iterator it, cmStep *step);
    Semaphore *_lock;
    Hard *_scheduler;
};

// The data-staging scheduler (cm/sched/DstgWindows.cpp, DstgSteps.cpp): the
// steps of a job that stages its data. The job's first step may be an
// inbound staging step (step-variable flag 0x800), another an outbound one
// (0x1000); its application step carries 0x400 and a dependency text (the
// ids of the steps it waits for, separated by blanks). Just in time (the
// cluster's DSTG_TIME not AT_SUBMIT), the application step is planned in a
// window at the inbound step's expected end (SchedWindow.h) before the
// inbound step starts on the machines of that plan; with AT_SUBMIT the
// steps are only held back until the steps they name have ended.
//
// One object per process, made by the first user (instance()); never
// destroyed. The window list holds one reference on each window; a removal
// moves the last window into the gap. "_schedWindowListLock" guards the
// list (shared while searched, exclusive while changed); everything else
// runs on the negotiator thread under the backfill pass's locks, or under
// the "Update Queues lock" of the queue and step-report code.
class SchedWindow;
class SchedWindowAllocation;

class DstgSchedHelper {
  public:
    // Results of checkScheduleDstgStep.
    enum _ret_codes {
        DSTG_SCHEDULE_ORDINARY = 0,  // now, else as a top dog
        DSTG_STARTED = 1,
        DSTG_PLANNED = 2,  // the application step planned in a window
        DSTG_DONE_THIS_PASS = 3,
    };

    static DstgSchedHelper *me;
    static DstgSchedHelper *instance();

    // The backfill scheduler in use (null: another scheduler).
    static Hard *scheduler();
    // The steps of the step's job, in job order.
    static std::vector<cmStep *> jobSteps(cmStep *step);

    // ---- roles and partners
    static bool inbound(cmStep *s);
    static bool outbound(cmStep *s);
    // 0x400 without either staging flag.
    static bool application(cmStep *s);
    // The cluster stages just in time (DSTG_TIME is not AT_SUBMIT).
    static bool justInTime();
    // The job's first step when it is inbound; the first outbound step; the
    // first step with 0x400, a dependency text and number 1. Null: none.
    cmStep *getDstgInStep(cmStep *step);
    cmStep *getDstgOutStep(cmStep *step);
    cmStep *getDstgAppStep(cmStep *step);

    // ---- the window list
    int countOfSchedWindows() const { return _schedWindowList.size(); }
    // The window at a position (null outside the list).
    SchedWindow *windowAt(int i);
    int findSchedWindowInList(cmStep *step);
    // False when the step has a window already; else appended, referenced.
    bool insertSchedWindowInList(SchedWindow *w, cmStep *step);
    bool removeSchedWindowInList(cmStep *step);
    // The step's allocation deleted and its window removed.
    void removeSchedWindowForStep(cmStep *step);
    // Empties the list; the count afterwards (0).
    int removeAllSchedWindows();
    // The step's allocation on the timeline (in a virtual space), or null.
    SchedWindowAllocation *findSchedWindowAllocationInResourceList(cmStep *step);

    // ---- planning
    long getEarliestStartTime(cmStep *step);
    // Makes or renews the step's window and plans the step in it: the new
    // allocation, on the timeline, or null when no placement was found
    // (the window stays). The caller holds the step's lock (read,
    // promotable).
    SchedWindowAllocation *scheduleDstgStep(cmStep *step);
    // The windows starting inside (from, to) whose step has no allocation
    // in this pass come onto the timeline.
    void insertSchedWindowVirtualSpaces(cmStep *step, long from, long to);
    // The step's why-not-running texts from its window.
    void setQueryReport(cmStep *step);

    // ---- the steps of a staging job
    // The decision of a pass for one step of a staging job; the caller holds
    // the step's lock (read, promotable) and has it so on return.
    _ret_codes checkScheduleDstgStep(cmStep *step);
    // Starts a staging step on a placement the caller keeps.
    void startDstgStep(cmStep *step, Accumulator *placement);
    // Host lists of the application and staging steps from the placement of
    // the application step's window.
    void setHostListForStagingSteps(cmStep *step, SchedWindow *appWindow);
    // At queuing (cm::add_to_user): 1 when the step has nothing to wait for
    // here, 0 when it now waits in its not-queued queues.
    int evaluateDstgDependency(cmStep *step);
    // Takes the ids of the job's ended steps out of the step's text.
    void verifyDstgDependencies(cmStep *step);
    // Takes `ended` out of the text; a step left with nothing to wait for is
    // queued again.
    void removeDstgDependency(cmStep *dependent, cmStep *ended);
    // After a step's end was reported; 1.
    int checkDstgDependentSteps(cmStep *step);

    // ---- dependency texts: ids are whole blank-separated words
    static bool dependsOn(const string &text, const string &id);
    // Takes every occurrence of the id out; true when one was there.
    static bool takeOutId(string &text, const string &id);
    // Nothing but blanks.
    static bool emptyText(const string &text);

  private:
    DstgSchedHelper();
    SimpleVector<SchedWindow *> _schedWindowList;
    Semaphore *_schedWindowListLock;  // never freed, like the object
};

#endif
