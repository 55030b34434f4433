// Steps of a job. `Step` is the schedulable unit (its id, nodes, lock and
// traced reference count); `JobStep` is the step of a job command file,
// with its step variables and its successors.
//
// Factory: every step the library decodes comes from Step::allocate(),
// which calls the daemon's hook Step::_allocFcn when one is installed (a
// cmStep in the negotiator, a StarterStep in the starter), else makes a
// JobStep.
//
// The step lock. Take it through the macros below (or contextLock and its
// siblings) so that it is traced under D_LOCKING with the caller's function
// and line, the step id and the lock's value:
//   "%s-%d: Attempting to lock Step %s for write, value = %d\n"
//   "%s: Got Step write lock, value = %d\n"
//   "%s-%d: Attempting to lock Step %s for read, value = %d\n"
//   "%s: Got Step read lock, value = %d\n"
//   "%s-%d: Releasing lock on Step %s , value = %d\n"
// A null step is skipped with "%s: Attempt to lock null Step exclusive at
// line %d\n", "... shared at line %d\n" or "%s: Attempt to release lock on
// null Step at line %d\n".
//
// Reference traces (D_REFCOUNT, after the change, the id copied before it):
//   "+REF(STEP): %s: count incremented to %d, label %s.\n"
//   "-REF(STEP): %s: count decremented to %d, label %s.\n"
#ifndef CVAPI_MODEL_STEP_H
#define CVAPI_MODEL_STEP_H

#include <cstdint>
#include <vector>

#include "common/AttributedList.h"
#include "common/UiList.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/SwitchTable.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"

class AdapterReq;
class Job;
class JobStep;

// The status of a step on one machine as it travels (40130): the machine's
// name and its Status. Sub-type 69. A record made by the factory owns its
// Status; a step sends each of its pairs through a record that only
// borrows the pair's Status (MachineStatus(name, status)).
class MachineStatus : public Context {
  public:
    CV_FIELDS(MachineStatus);

    MachineStatus();
    // A record of the machine's name and a Status it does not own.
    MachineStatus(const string &machine, Status *borrowed);
    ~MachineStatus() override;
    MachineStatus(const MachineStatus &) = delete;
    MachineStatus &operator=(const MachineStatus &) = delete;

    int sub_type() const override { return CV_MACHINE_STATUS; }
    const char *type_name() const override { return "MachineStatus"; }

    const string &machineName() const { return _machine; }
    void set_machineName(const string &n) { _machine = n; }
    // Never null for an owning record.
    Status *status() { return _status; }
    // Hands the owned Status to the caller (the record keeps none).
    Status *takeStatus();

    string _machine;
    Status *_status;  // owned unless borrowed

  private:
    bool _borrowed = false;
};

// A step's machines, each with the step's Status there: each pair holds a
// reference on the machine and one on the Status (common/AttributedList.h).
typedef AttributedList<CvMachine, Status> StepMachineList;
typedef StepMachineList::cursor_t StepMachineCursor;

class Step : public Context {
  public:
    CV_ALLOC_HOOK(Step);
    CV_FIELDS(Step);

    // The route flag of the history file: its encoders and decoders take no
    // step lock.
    enum { HISTORY_ROUTE_FLAG = 0x27000000 };
    // The route flag of the job queue file's records (a job with its steps,
    // a reservation, a fair-share record).
    enum { QUEUE_FILE_ROUTE_FLAG = 0x26000000 };

    // Step state codes, shared by every daemon and command; each daemon
    // keeps them on its own steps.
    enum StateCode {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOTRUN = 13,
        TERMINATED = 14,
        UNEXPANDED = 15,
        SUBMISSION_ERROR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOTQUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
        STATE_COUNT = 23
    };
    // Name of a state code in log messages ("IDLE", "RESUME_PENDING");
    // "UNKNOWN" for a code outside 0..22. Never null.
    static const char *stateName(int code);
    // Name of a state code for people ("Idle", "Resume Pending");
    // "Unknown" outside 0..22. Never null.
    static const char *stateDisplayName(int code);

    Step();
    ~Step() override;

    int sub_type() const override { return CV_STEP; }
    const char *type_name() const override { return "Step"; }

    virtual const string &id() const { return _id; }
    void set_id(const string &id) { _id = id; }
    // The step's number in its job, and its name.
    int number() const { return _number; }
    void set_number(int n) { _number = n; }
    const string &name() const { return _name; }
    void set_name(const string &n) { _name = n; }
    // The submitter's umask as nine characters ("RWXR-XR-X" style: R, W or
    // X where a permission bit is masked).
    const string &umaskText() const { return _umask; }
    void set_umaskText(const string &u) { _umask = u; }

    virtual Step *getFirstJobStep(UiLink<JobStep> *&cursor) { return this; }
    virtual Step *getNextJobStep(UiLink<JobStep> *&cursor) { return nullptr; }
    virtual int size() { return 1; }

    // The step takes the node over.
    void addNode(Node *node);
    // Takes every node off the step: the caller owns them.
    std::vector<Node *> detachNodes();
    // Resets the cursor and answers the first node (null when none).
    Node *getFirstNode(UiLink<Node> *&cursor) {
        cursor = nullptr;
        return _nodes.next(cursor);
    }
    Node *getNextNode(UiLink<Node> *&cursor) { return _nodes.next(cursor); }
    int nodeCount() const { return _nodes.count(); }
    // The step's master task: the first task of the master kind over its
    // nodes, else (a step without one) the first task of its first node;
    // null for a step without tasks.
    Task *masterTask();
    // Whether `machine` runs the master task (a task of the master kind):
    // the first machine of the node that holds it, or any machine when
    // that node names none (a step not placed, or one machine's part).
    bool runsMasterTask(const char *machine);
    // Records `smt` (SmtStateType) as the SMT state `machine` runs the
    // step in, on the step's usage of that machine in each node: the
    // number of usages changed.
    int updateSmtStatus(const string &machine, int smt);

    // The step's adapter requirements, owned by the step (kept where the
    // step is scheduled; they do not travel with it).
    UiList<AdapterReq> &adapterReqs() { return _adapter_reqs; }
    // The step takes the requirement over.
    void addAdapterReq(AdapterReq *req) { _adapter_reqs.insert_last(req); }

    // The host names the step's nodes run on, in order (empty: none); each
    // node names its entry (Node::hostListIndex). Kept where the step is
    // scheduled; the list does not travel with the step.
    void addHostList(const string &host) { _host_list.push_back(host); }
    // Writes entry `index` (the list grows to it). An index outside the
    // step's task slots (hostListSlots) is refused: false, nothing written.
    bool addHostList(const string &host, int index);
    // Task slots of the step: over its nodes, the most instances times the
    // tasks one instance starts (at least one per instance).
    int hostListSlots();
    // Makes the nodes follow the host list, one node of one instance per
    // entry: node i names entry i and runs one task like the tasks of the
    // node whose slot i is (the first of a node's slots also keeps its
    // master task). Empty entries are dropped first. Nothing without a
    // host list.
    void expandHostList();
    // Keeps the step's task geometry as it is now (savedTaskGeometry), so
    // that a host list set for the step does not lose it.
    void saveTaskGeometry() { _saved_task_geometry = taskGeometryText(); }
    const string &savedTaskGeometry() const { return _saved_task_geometry; }
    // The task-geometry text of the step (none here; the daemons' steps
    // that keep one answer it).
    virtual string taskGeometryText() const { return string(); }
    // Forgets where the step was placed: every node loses its machines.
    virtual void removeDispatchData();
    int hostListCount() const { return static_cast<int>(_host_list.size()); }
    // Null outside the list.
    const string *hostListEntry(int i) const {
        return i >= 0 && i < hostListCount() ? &_host_list[static_cast<size_t>(i)] : nullptr;
    }

    // The IP use of a parallel step without adapter requirements: `count`
    // tasks of a node on `machine` each get a shared IP usage of the
    // machine's adapter whose interface name is `ifname`, recorded on the
    // adapter for this step and listed in `usage`, so that the step's
    // count-out gives them back. Nothing when the machine has no such
    // adapter; an adapter's refusal is logged and stops the tasks that
    // follow.
    void addIPAdapter(const string &ifname, CvMachine *machine, NodeMachineUsage *usage, int count,
                      int unused);

    // A parallel SavoPlex step's virtual network: the physnet of its
    // primary network (set when it is dispatched), the virtual address of
    // its KYV process and the netmask of its virtual addresses (set by the
    // job queue daemon at its first start or its restart). Each travels
    // only when set.
    RareString _primary_network;
    RareString _kyv_virtual_ip;
    RareString _virtual_netmask;
    // The Vel Quon partition the step runs on (the negotiator's choice, in
    // the start order); empty for other steps and until it is placed.
    RareString _vq_partition_id;
    // That partition's base partitions and I/O nodes, set with its id;
    // each travels only when it has an entry.
    Vector<string> _vq_bps{0, 5};
    Vector<string> _vq_ionodes{0, 5};

    // No lock when `s` is a stream of the history file (route flag
    // 0x27000000); otherwise the step lock for writing, for reading, or its
    // release, traced.
    void contextLock(CvStream *s = nullptr) override;
    void contextReadLock(CvStream *s = nullptr) override;
    void contextUnLock(CvStream *s = nullptr) override;

    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // A string element of the id; matches a string key equal to the id.
    Element *key() override { return Element::allocate_string(_id); }
    int matches(Element *key) override;

    Job *job() const { return _job; }
    void setJob(Job *job) { _job = job; }
    int64_t dispatch_time() const { return _dispatch_time; }
    void set_dispatch_time(int64_t t) { _dispatch_time = t; }
    Semaphore &step_lock() { return _step_lock; }

    // Nodes travel as one CV_STEP_NODE entry each.
    int encodeNodes(CvStream &s, const CvField &f);
    int decodeNode(CvStream &s, const CvField &f);

    // The step's machines with its status on each, in the order the
    // machines were added. A machine is the process's own machine object of
    // that name when it keeps a directory of them (Machine::_findFcn), else
    // one made for the pair. A decoded entry for a machine the step has
    // already updates that machine's Status in place (Status::update: its
    // status-file link and dispatch usage object stay); others are appended.
    StepMachineList &machineList() { return _machines; }
    // The Status of the step on the machine of that name, or null.
    Status *machineStatus(const char *machine);
    // The machine's status, made (state 0) when the step has none yet.
    Status *addMachineStatus(const char *machine);
    // Walkers over the machines: the first (resetting the cursor) and the
    // next machine, null at the end; statusAt gives the Status of the pair
    // the cursor stands on (null for a null cursor).
    CvMachine *getFirstMachine(StepMachineCursor &cursor) {
        cursor = nullptr;
        return getNextMachine(cursor);
    }
    CvMachine *getNextMachine(StepMachineCursor &cursor) {
        StepMachineList::AttributedAssociation *a = _machines.next(cursor);
        return a != nullptr ? a->object : nullptr;
    }
    static Status *statusAt(StepMachineCursor cursor) {
        return cursor != nullptr && cursor->element != nullptr ? cursor->element->attribute : nullptr;
    }
    int machineStatusCount() const { return _machines.count(); }
    // Puts the machines of `names` in that order, keeping the Status of
    // each machine the step already had; the others go.
    void setMachines(const std::vector<string> &names);
    // Entries travel as one CV_STEP_MACHINE_STATUS entry each (a
    // MachineStatus record); a reader refuses more than MAX_MACHINE_STATUS.
    enum { MAX_MACHINE_STATUS = 100000 };
    int encodeMachineStatus(CvStream &s, const CvField &f);
    int decodeMachineStatus(CvStream &s, const CvField &f);

    // The machine statuses of the step's earlier dispatches, oldest first,
    // each with what that dispatch used there: the step's record keeps the
    // usage of every dispatch, not only of the last. They travel as one
    // CV_STEP_EARLIER_DISPATCH entry each (a MachineStatus record; readers
    // that know no such code skip it).
    int earlierDispatchCount() const { return static_cast<int>(_earlier_dispatches.size()); }
    MachineStatus *earlierDispatch(int i) const {
        return i >= 0 && i < earlierDispatchCount() ? _earlier_dispatches[size_t(i)] : nullptr;
    }
    // Keeps a copy of the machine's status (sharing its usage record) as
    // one of an earlier dispatch.
    void keepEarlierDispatch(const string &machine, const Status &status);
    int encodeEarlierDispatches(CvStream &s, const CvField &f);
    int decodeEarlierDispatch(CvStream &s, const CvField &f);

    // The job key the negotiator gave the step (-1: none).
    int jobKey() const { return _job_key; }
    void set_jobKey(int k) { _job_key = k; }
    // 0 serial, 1 parallel, 2 another kind started with InitiateExec, 3
    // NQS, 4 the massively parallel machine line.
    int stepType() const { return _step_type; }
    void set_stepType(int t) { _step_type = t; }
    // The step's monitor program and its argument (cvsubmit -s): the job
    // queue daemon runs it as the job's owner when the step changes state;
    // empty: none.
    const string &tracker() const { return _tracker; }
    const string &trackerArgs() const { return _tracker_args; }
    void set_tracker(const string &program, const string &args) {
        _tracker = program;
        _tracker_args = args;
    }
    // 1 when the job queue daemon that started the step has a user
    // environment prolog or epilog configured; the starter runs neither
    // program of its own machine without it.
    int uePrologConfigured() const { return _ue_prolog_configured; }
    void set_uePrologConfigured(int on) { _ue_prolog_configured = on ? 1 : 0; }

    // Checkpointing. The id under which the checkpoint library knows the
    // step's job (40230, left out when empty) and the start time of its
    // last good checkpoint (40231, seconds; left out when 0 or less)
    // travel; the rest is the starter's own: 1 while a checkpoint is
    // pending or running, the time it was asked for, and the kind of the
    // order in progress.
    const string &ckptJobId() const { return _ckpt_job_id; }
    void set_ckptJobId(const string &id) { _ckpt_job_id = id; }
    int goodCkptTime() const { return _good_ckpt_time; }
    void set_goodCkptTime(int t) { _good_ckpt_time = t; }
    int ckpting = 0;
    int ckptStartTime = 0;
    int ckptOrderType = 0;
    // The last checkpoint's length, the time the last one failed (0: none)
    // and the seconds spent in checkpoints, as its end reports give them.
    int ckptElapseTime = 0;
    int failCkptTime = 0;
    int ckptAccumTime = 0;

    // ---- switch tables (SwitchTable.h), owned, in the order they came
    UiList<CvSwitchTable> &switchTables() { return _switch_tables; }
    // The step takes the table.
    void addSwitchTable(CvSwitchTable *table);
    // Calls f for each table with the switch adapter of this machine that
    // caries it (tables no adapter carries are skipped) until f answers 0.
    // Answers the last result of f (1 for no tables).
    int traverseSwitchTables(StepSwitchTableFunctor &f);
    // The daemon's lookup of the adapter that carries a table (null: none).
    static CvSwitchAdapter *(*switchAdapterHook)(CvSwitchTable *table);
    // "Switch table <n>: <table>" lines under D_SWITCH.
    void displaySwitchTable();
    // The step's tables made anew from the windows its placement holds:
    // one table per protocol and switch network, an entry (adapter id,
    // window) for each user-space adapter usage of its nodes' machines, in
    // node, machine and usage order. A step without windows has none.
    void buildSwitchTable();
    int encodeSwitchTables(CvStream &s, const CvField &f);
    int decodeSwitchTable(CvStream &s, const CvField &f);

  protected:
    UiList<CvSwitchTable> _switch_tables;
    string _id;
    int _number = 0;
    string _name;
    string _umask;
    int64_t _dispatch_time;
    Semaphore _step_lock;
    UiList<Node> _nodes;
    UiList<AdapterReq> _adapter_reqs;  // owned
    std::vector<string> _host_list;
    RareString _saved_task_geometry;
    Job *_job;  // the job the step belongs to (no reference)
    StepMachineList _machines;
    std::vector<MachineStatus *> _earlier_dispatches;  // owned
    int _job_key;
    int _step_type;
    RareString _tracker;
    RareString _tracker_args;
    int _ue_prolog_configured = 0;
    RareString _ckpt_job_id;
    int _good_ckpt_time = 0;
};

class JobStep : public Step {
  public:
    CV_FIELDS(JobStep);

    JobStep();
    ~JobStep() override;

    // The step variables (made empty on first use when the step has none).
    StepVars *stepVars();
    // Names of the step, then of its step variables.
    Element *fetch(const char *name) override;
    Element *fetch(CV_Specification spec) override { return Step::fetch(spec); }

    // Successors (no ownership, no reference).
    void addSucc(Step *step) { _successors.insert_last(step); }
    void removeSucc(Step *step) { _successors.delete_elem(step); }
    UiList<Step> &successors() { return _successors; }

    // The reservation the job command file asks for (reservation_id: an
    // id, or "MAKERES" for one made with the job); empty when none.
    RareString _requested_reservation;
    // The task geometry the job command file gives, as written ("{(0,3)
    // (1,2)}": the tasks of each parenthesised group run on one machine,
    // one node per group); empty: none. Travels only when set.
    RareString _task_geometry;
    // node_usage: 0 not given (shared), 2 shared, 3 not_shared, 4
    // slice_not_shared (3 and 4 take their machines for the step alone).
    // Travels only when not 0.
    int _exclusive_use_kind = 0;

  protected:
    UiList<Step> _successors;
    StepVars *_step_vars;  // owned
};

// Step lock with traces (see above); `fn` and `line` are the caller's.
void cv_step_write_lock(Step *step, const char *fn, int line);
void cv_step_read_lock(Step *step, const char *fn, int line);
void cv_step_unlock(Step *step, const char *fn, int line);

#define CV_STEP_WRITE_LOCK(step) cv_step_write_lock((step), __PRETTY_FUNCTION__, __LINE__)
#define CV_STEP_READ_LOCK(step) cv_step_read_lock((step), __PRETTY_FUNCTION__, __LINE__)
#define CV_STEP_UNLOCK(step) cv_step_unlock((step), __PRETTY_FUNCTION__, __LINE__)

#endif
