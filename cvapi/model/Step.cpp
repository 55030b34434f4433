// Steps (see Step.h).
#include "cvapi/model/Step.h"

#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/base/CvError.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/ListCodec.h"
#include "cvapi/streams/CvStream.h"

CV_ALLOC_HOOK_DEFINE(Step, JobStep)

namespace {

// The job key and the step type travel only when set, so a step without
// them keeps its plain form.
int step_has_job_key(Context *c, CvStream &) { return static_cast<Step *>(c)->jobKey() != -1; }
// Type 0 is what the constructor sets, so it counts as unset and stays off the wire, just as job
// key -1 does.
int step_has_type(Context *c, CvStream &) { return static_cast<Step *>(c)->stepType() != 0; }
int step_has_number(Context *c, CvStream &) { return static_cast<Step *>(c)->number() != 0; }
int step_has_name(Context *c, CvStream &) { return !static_cast<Step *>(c)->name().empty(); }
int step_has_umask(Context *c, CvStream &) { return !static_cast<Step *>(c)->umaskText().empty(); }
int step_has_primary_network(Context *c, CvStream &) {
    return !static_cast<Step *>(c)->_primary_network.empty();
}
int step_has_kyv_virtual_ip(Context *c, CvStream &) {
    return !static_cast<Step *>(c)->_kyv_virtual_ip.empty();
}
int step_has_virtual_netmask(Context *c, CvStream &) {
    return !static_cast<Step *>(c)->_virtual_netmask.empty();
}
int step_has_vq_partition_id(Context *c, CvStream &) {
    return !static_cast<Step *>(c)->_vq_partition_id.empty();
}
// The list fields count as set once they hold at least one element, so an empty list is left out
// of the encoded step.
int step_has_vq_bps(Context *c, CvStream &) { return static_cast<Step *>(c)->_vq_bps.size() > 0; }
int step_has_vq_ionodes(Context *c, CvStream &) { return static_cast<Step *>(c)->_vq_ionodes.size() > 0; }
// This test gates two fields, the tracker and its arguments: arguments kept without a tracker name
// are not sent.
int step_has_tracker(Context *c, CvStream &) { return !static_cast<Step *>(c)->tracker().empty(); }
int step_has_ue_prolog(Context *c, CvStream &) { return static_cast<Step *>(c)->uePrologConfigured() != 0; }
int step_has_ckpt_job_id(Context *c, CvStream &) { return !static_cast<Step *>(c)->ckptJobId().empty(); }
// A checkpoint time of 0 or below means that there is no good checkpoint to report.
int step_has_good_ckpt(Context *c, CvStream &) { return static_cast<Step *>(c)->goodCkptTime() > 0; }
// Earlier dispatches belong to the step's own records (its history record
// and its job queue file entry), not to the daemons the step is sent to.
int keeps_earlier_dispatches(Context *c, CvStream &s) {
    if (static_cast<Step *>(c)->earlierDispatchCount() == 0) return 0;
    // Just the top byte of the route flag is compared, so the lower 24 bits may differ from those
    // of the two constants and the records still travel.
    const unsigned kind = s.route_flag() & 0xff000000u;
    return kind == unsigned(Step::HISTORY_ROUTE_FLAG) || kind == unsigned(Step::QUEUE_FILE_ROUTE_FLAG);
}

}  // namespace

// The dispatch time goes through insert() on decode: the negotiator's step
// keeps its own copy of it.
CV_FIELD_TABLE(
    Step, Context, CV_FIELD(Step, _id, CV_STEP_ID, "StepId"),
    CV_FIELD_IF(Step, _number, CV_STEP_NUMBER, "StepNumber", step_has_number),
    CV_FIELD_IF(Step, _name, CV_STEP_NAME, "StepName", step_has_name),
    CV_FIELD_IF(Step, _umask, CV_STEP_UMASK, "Umask", step_has_umask),
    CV_FIELD_IF(Step, _primary_network, CV_STEP_PRIMARY_NETWORK, "PrimaryNetwork", step_has_primary_network),
    CV_FIELD_IF(Step, _kyv_virtual_ip, CV_STEP_KYV_VIRTUAL_IP, "KyvVirtualIp", step_has_kyv_virtual_ip),
    CV_FIELD_IF(Step, _virtual_netmask, CV_STEP_VIRTUAL_NETMASK, "VirtualNetmask", step_has_virtual_netmask),
    CV_FIELD_IF(Step, _vq_partition_id, CV_STEP_VQ_PARTITION_ID, "VqPartitionId", step_has_vq_partition_id),
    CV_FIELD_IF(Step, _vq_bps, CV_STEP_VQ_BPS, "VqBPs", step_has_vq_bps),
    CV_FIELD_IF(Step, _vq_ionodes, CV_STEP_VQ_IONODES, "VqIONodes", step_has_vq_ionodes),
    CV_FIELD_X(Step, _dispatch_time, CV_STEP_DISPATCH_TIME, "DispatchTime", CV_FIELD_VIA_INSERT, nullptr),
    CV_FIELD_CODE(Step, CV_STEP_NODE, nullptr, encodeNodes, decodeNode),
    CV_FIELD_CODE(Step, CV_STEP_MACHINE_STATUS, nullptr, encodeMachineStatus, decodeMachineStatus),
    CV_FIELD_CODE_IF(Step, CV_STEP_EARLIER_DISPATCH, nullptr, encodeEarlierDispatches, decodeEarlierDispatch,
                     keeps_earlier_dispatches),
    CV_FIELD_IF(Step, _job_key, CV_STEP_JOB_KEY, "JobKey", step_has_job_key),
    CV_FIELD_IF(Step, _step_type, CV_STEP_TYPE, "StepType", step_has_type),
    CV_FIELD_IF(Step, _tracker, CV_STEP_TRACKER, "Tracker", step_has_tracker),
    CV_FIELD_IF(Step, _tracker_args, CV_STEP_TRACKER_ARGS, "TrackerArgs", step_has_tracker),
    CV_FIELD_IF(Step, _ue_prolog_configured, CV_STEP_UE_PROLOG_CONFIGURED, "UePrologConfigured",
                step_has_ue_prolog),
    CV_FIELD_IF(Step, _ckpt_job_id, CV_STEP_CKPT_JOB_ID, "CkptJobId", step_has_ckpt_job_id),
    CV_FIELD_IF(Step, _good_ckpt_time, CV_STEP_GOOD_CKPT_TIME, "GoodCkptTime", step_has_good_ckpt),
    CV_FIELD_CODE(Step, CV_STEP_SWITCH_TABLES, nullptr, encodeSwitchTables, decodeSwitchTable))

CV_FIELD_TABLE(MachineStatus, Context, CV_FIELD(MachineStatus, _machine, CV_MACHINE_STATUS_NAME, "Machine"),
               CV_FIELD(MachineStatus, _status, CV_MACHINE_STATUS_STATUS, nullptr))

MachineStatus::MachineStatus() : _status(new Status()) {}

// Wraps a Status that belongs to someone else, so that it can be encoded as a MachineStatus
// without a copy. The owner must outlive this object.
MachineStatus::MachineStatus(const string &machine, Status *borrowed)
    : _machine(machine), _status(borrowed), _borrowed(true) {}

// A borrowed Status stays with its owner. One made by the default constructor is freed here,
// unless takeStatus() has already moved it out and left null, which delete accepts.
MachineStatus::~MachineStatus() {
    if (!_borrowed) delete _status;
}

// Hands the Status to the caller, who must then delete it or pass it on. The pointer is cleared,
// so destroying this object afterwards does not touch the Status.
Status *MachineStatus::takeStatus() {
    Status *s = _status;
    _status = nullptr;
    _borrowed = false;
    return s;
}

namespace {

// In such a pair `object` is the machine and `attribute` is the step's Status on it.
typedef StepMachineList::AttributedAssociation MachinePair;

// The same tag goes with taking and releasing the temporary machine reference, so that the two can
// be matched by label.
const char kMachineTag[] = "Step machine list";

// Linear search by machine name, first match wins. Answers null when no pair has that name. A null
// cursor starts the walk at the head of the list.
MachinePair *pair_named(StepMachineList &list, const char *machine) {
    StepMachineCursor c = nullptr;
    for (MachinePair *a = list.next(c); a != nullptr; a = list.next(c))
        if (strcmpx(a->object->name().chars(), machine) == 0) return a;
    return nullptr;
}

// The machine object a new pair holds: the process's own machine of that
// name where it keeps a directory, else a machine made for the pair (held
// only by the pairs that take it).
CvMachine *machine_for_pair(const char *machine) {
    // The lookup function is optional. Without one, or when it does not know the name, control
    // falls through to a new machine. Either way the caller ends up with one reference that it
    // must release.
    if (Machine::_findFcn != nullptr) {
        CvMachine *m = Machine::_findFcn(string(machine), kMachineTag);
        if (m != nullptr) return m;  // with the caller's reference
    }
    CvMachine *m = new CvMachine(string(machine));
    m->get_ref(kMachineTag);
    return m;
}

// Appends a pair of the named machine and `status` (a new Status when
// null); answers the pair's Status.
Status *append_pair(StepMachineList &list, const char *machine, Status *status) {
    // The reference from machine_for_pair() keeps the machine alive while the pair is built. It
    // may be released only after the pair exists, since a machine made here has no other holder
    // before that.
    CvMachine *m = machine_for_pair(machine);
    MachinePair *a = status != nullptr ? new MachinePair(*m, status) : new MachinePair(*m);
    m->rel_ref(kMachineTag);  // the pair holds its own
    StepMachineCursor c = nullptr;
    list.getList().insert_last(a, c);
    return a->attribute;
}

}  // namespace

Status *Step::machineStatus(const char *machine) {
    if (machine == nullptr) return nullptr;
    MachinePair *a = pair_named(_machines, machine);
    return a != nullptr ? a->attribute : nullptr;
}

// Finds or creates: a second call for the same machine answers the Status that is already there. A
// null name is treated as the empty name, whereas machineStatus() answers null for it.
Status *Step::addMachineStatus(const char *machine) {
    if (machine == nullptr) machine = "";
    Status *st = machineStatus(machine);
    return st != nullptr ? st : append_pair(_machines, machine, nullptr);
}

// Makes the list follow `names` in their order, without losing the status of a machine that stays.
// With machines A and B listed and the names B, C, the result is B with its existing Status, then
// C with a new one, and A is dropped. A Status pointer obtained earlier for B therefore stays
// valid, but one for A does not.
void Step::setMachines(const std::vector<string> &names) {
    StepMachineList kept;
    for (const string &name : names) {
        MachinePair *a = pair_named(_machines, name.chars());
        if (a != nullptr) {
            // The pair moves whole: unlinked here, appended there.
            StepMachineCursor c = nullptr;
            _machines.getList().delete_elem(a, c);
            c = nullptr;
            kept.getList().insert_last(a, c);
        } else {
            append_pair(kept, name.chars(), nullptr);
        }
    }
    // What is still in the list now is the machines that were not named. They must go before the
    // kept pairs are moved back in.
    _machines.clearList();
    MachinePair *a;
    while ((a = kept.getList().delete_first()) != nullptr) {
        StepMachineCursor c = nullptr;
        _machines.getList().insert_last(a, c);
    }
}

int Step::encodeMachineStatus(CvStream &s, const CvField &f) {
    StepMachineCursor c = nullptr;
    for (MachinePair *a = _machines.next(c); a != nullptr; a = _machines.next(c)) {
        // The entry is a temporary view on the stack that borrows the pair's Status, so its
        // destructor leaves the Status in the list.
        MachineStatus entry(a->object->name(), a->attribute);
        // An entry that is not enabled for this stream is skipped before its field tag is written,
        // so that no tag goes out without a value behind it. A failed write ends the encoding with
        // 0.
        if (!Context::route_enabled(s, &entry)) continue;
        if (!Context::route_spec(s, f.spec) || !entry.route(s)) return 0;
    }
    return 1;
}

int Step::decodeMachineStatus(CvStream &s, const CvField &) {
    // The count is checked before the item is read, so a stream cannot make the list grow past the
    // limit. Marking the stream bad also stops the reading of what follows.
    if (_machines.count() >= MAX_MACHINE_STATUS) {
        s.set_good(false);
        return 0;
    }
    MachineStatus *read = cv_decode_item<MachineStatus>(s);
    if (read == nullptr) return 0;
    Status *mine = machineStatus(read->_machine.chars());
    // A machine already listed keeps its Status object and takes over the values, so pointers to
    // it, its status file link and its dispatch usage object survive a new report.
    if (mine != nullptr) {
        if (read->_status != nullptr) mine->update(*read->_status);
    } else {
        // takeStatus() moves the decoded Status into the new pair. Without it, the delete below
        // would free an object that the list still uses.
        append_pair(_machines, read->_machine.chars(), read->takeStatus());
    }
    delete read;
    return 1;
}

// Stores a snapshot: later changes to `status` do not reach the kept record, which has no status
// file link. The dispatch usage is the exception, as the assignment shares that object and takes a
// reference on it. The step owns the record and deletes it in its destructor.
void Step::keepEarlierDispatch(const string &machine, const Status &status) {
    MachineStatus *kept = new MachineStatus();
    kept->_machine = machine;
    *kept->_status = status;
    _earlier_dispatches.push_back(kept);
}

int Step::encodeEarlierDispatches(CvStream &s, const CvField &f) {
    for (MachineStatus *entry : _earlier_dispatches) {
        if (!Context::route_enabled(s, entry)) continue;
        if (!Context::route_spec(s, f.spec) || !entry->route(s)) return 0;
    }
    return 1;
}

// Unlike decodeMachineStatus(), this appends without looking for the machine name, because a step
// may have been dispatched to the same machine several times and each dispatch is its own record.
int Step::decodeEarlierDispatch(CvStream &s, const CvField &) {
    if (_earlier_dispatches.size() >= size_t(MAX_MACHINE_STATUS)) {
        s.set_good(false);
        return 0;
    }
    MachineStatus *read = cv_decode_item<MachineStatus>(s);
    if (read == nullptr) return 0;
    // An entry that arrives without a status is refused, so a decoded record in the list has a
    // Status.
    if (read->_status == nullptr) {
        delete read;
        return 0;
    }
    _earlier_dispatches.push_back(read);
    return 1;
}

namespace {

// The job command file's reservation travels only when one is asked for.
int asks_for_reservation(Context *obj, CvStream &) {
    return static_cast<JobStep *>(obj)->_requested_reservation.length() > 0 ? 1 : 0;
}
int has_task_geometry(Context *obj, CvStream &) {
    return static_cast<JobStep *>(obj)->_task_geometry.length() > 0;
}
int has_node_usage(Context *obj, CvStream &) { return static_cast<JobStep *>(obj)->_exclusive_use_kind != 0; }

}  // namespace

CV_FIELD_TABLE(JobStep, Step, CV_FIELD(JobStep, _step_vars, CV_STEP_STEP_VARS, nullptr),
               CV_FIELD_IF(JobStep, _requested_reservation, CV_STEP_JCF_RESERVATION_ID,
                           "RequestedReservation", asks_for_reservation),
               CV_FIELD_IF(JobStep, _task_geometry, CV_STEP_TASK_GEOMETRY, "TaskGeometry", has_task_geometry),
               CV_FIELD_IF(JobStep, _exclusive_use_kind, CV_STEP_NODE_USAGE, "NodeUsage", has_node_usage))

// ---- lock traces ----------------------------------------------------------

void cv_step_write_lock(Step *step, const char *fn, int line) {
    // The flag is read once, so the message before the wait and the one after it appear together
    // or not at all, even if tracing is switched meanwhile.
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    // A null step is traced and otherwise ignored. The unlock function does the same, so a lock
    // and unlock pair on a null step stays balanced.
    if (step == nullptr) {
        if (trace) dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    Semaphore &lock = step->step_lock();
    if (trace)
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line,
                 step->id().chars(), lock.value());
    // Waits for exclusive access. The first trace is written before this call, so that a thread
    // stuck here can be seen in the log with the function and line it came from.
    lock.p();
    if (trace) dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, lock.value());
}

void cv_step_read_lock(Step *step, const char *fn, int line) {
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (step == nullptr) {
        if (trace) dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
        return;
    }
    Semaphore &lock = step->step_lock();
    if (trace)
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, line,
                 step->id().chars(), lock.value());
    // The shared form of the lock: readers may hold it together, while a writer has to wait for
    // them.
    lock.pr();
    if (trace) dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", fn, lock.value());
}

void cv_step_unlock(Step *step, const char *fn, int line) {
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (step == nullptr) {
        if (trace) dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
        return;
    }
    Semaphore &lock = step->step_lock();
    if (trace)
        dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line, step->id().chars(),
                 lock.value());
    // The trace comes first because it reads the id and the semaphore value while the lock is
    // still held. After the release this function no longer touches the step.
    lock.v();
}

// ---- state codes ----------------------------------------------------------

namespace {

// Indexed by the step's own state codes, which are not those of Status: index 4 is
// COMPLETE_PENDING here, while Status code 4 is RUNNING. A new code needs an entry at the same
// position in both tables, as a missing one at the end would leave a null pointer.
const char *const kStateNames[Step::STATE_COUNT] = {
    "IDLE",           "PENDING",        "STARTING",   "RUNNING",         "COMPLETE_PENDING", "REJECT_PENDING",
    "REMOVE_PENDING", "VACATE_PENDING", "COMPLETED",  "REJECTED",        "REMOVED",          "VACATED",
    "CANCELED",       "NOTRUN",         "TERMINATED", "UNEXPANDED",      "SUBMISSION_ERROR", "HOLD",
    "DEFERRED",       "NOTQUEUED",      "PREEMPTED",  "PREEMPT_PENDING", "RESUME_PENDING"};

const char *const kStateDisplayNames[Step::STATE_COUNT] = {
    "Idle",           "Pending",        "Starting",   "Running",         "Complete Pending", "Reject Pending",
    "Remove Pending", "Vacate Pending", "Completed",  "Rejected",        "Removed",          "Vacated",
    "Canceled",       "Not Run",        "Terminated", "Unexpanded",      "Submission Error", "Hold",
    "Deferred",       "Not Queued",     "Preempted",  "Preempt Pending", "Resume Pending"};

}  // namespace

// Codes outside the table answer a fixed text instead of reading past the array, so -1 or
// STATE_COUNT gives "UNKNOWN".
const char *Step::stateName(int code) {
    return code >= 0 && code < STATE_COUNT ? kStateNames[code] : "UNKNOWN";
}

const char *Step::stateDisplayName(int code) {
    return code >= 0 && code < STATE_COUNT ? kStateDisplayNames[code] : "Unknown";
}

// ---- Step -----------------------------------------------------------------

namespace {

// Compares the whole route flag, not just its top byte as keeps_earlier_dispatches() does. A null
// stream is not a history stream.
bool history_stream(CvStream *s) { return s != nullptr && s->route_flag() == Step::HISTORY_ROUTE_FLAG; }

const char *label_text(const char *label) { return label != nullptr ? label : "NULL"; }

}  // namespace

// The job key -1 and the type 0 are the values that the field predicates above take as unset.
Step::Step() : _dispatch_time(0), _step_lock(1, 0), _job(nullptr), _job_key(-1), _step_type(0) {}

Step::~Step() {
    while (Node *n = _nodes.delete_first()) delete n;
    _machines.clearList();
    for (MachineStatus *m : _earlier_dispatches) delete m;
    while (AdapterReq *r = _adapter_reqs.delete_first()) delete r;
    while (CvSwitchTable *t = _switch_tables.delete_first()) delete t;
}

// The step takes the node over and deletes it in its destructor. The link back to the step is set
// before the node becomes reachable through the list.
void Step::addNode(Node *node) {
    if (node == nullptr) return;
    node->setStep(this);
    _nodes.insert_last(node);
}

// Empties the node list and passes ownership to the caller, in list order. The nodes' links to
// this step are not cleared.
std::vector<Node *> Step::detachNodes() {
    std::vector<Node *> out;
    while (Node *n = _nodes.delete_first()) out.push_back(n);
    return out;
}

// Prefers a task of type TASK_MASTER in any node. When there is none, the first task of the first
// node that has tasks stands in, and a step without tasks gives null.
Task *Step::masterTask() {
    Task *first = nullptr;
    UiLink<Node> *c = nullptr;
    for (Node *n = getFirstNode(c); n != nullptr; n = getNextNode(c)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            if (t->task_type() == Task::TASK_MASTER) return t;
            if (first == nullptr) first = t;
        }
    }
    return first;
}

bool Step::runsMasterTask(const char *machine) {
    UiLink<Node> *c = nullptr;
    for (Node *n = getFirstNode(c); n != nullptr; n = getNextNode(c)) {
        bool master = false;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr && !master; t = n->getNextTask(tc))
            master = t->task_type() == Task::TASK_MASTER;
        if (!master) continue;
        // Before machines are assigned there is nothing to compare with, so every machine name,
        // even null, is answered with true.
        if (n->machineUsages().empty()) return true;
        // The node's first machine usage is taken as the place of the master task. Its name comes
        // from the machine object when linked, else from the name stored in the usage.
        NodeMachineUsage *u = n->machineUsages().front();
        const string &name = u->machine() ? u->machine()->name() : u->machineName();
        return machine != nullptr && strcmp(name.chars(), machine) == 0;
    }
    return false;
}

// Sets the value in each usage of that machine, across all nodes, and answers how many were set. 0
// means that the step does not use the machine.
int Step::updateSmtStatus(const string &machine, int smt) {
    int changed = 0;
    UiLink<Node> *c = nullptr;
    for (Node *n = getFirstNode(c); n != nullptr; n = getNextNode(c))
        for (NodeMachineUsage *u : n->machineUsages()) {
            const string &name = u->machine() ? u->machine()->name() : u->machineName();
            if (name != machine) continue;
            u->setSmtState(smt);
            ++changed;
        }
    return changed;
}

// Counts one slot per initiator of each possible instance. A node with 3 maximum instances and 2
// initiators gives 6. An initiator count of 0 counts as 1, while a maximum of 0 instances gives no
// slots.
int Step::hostListSlots() {
    int slots = 0;
    UiLink<Node> *c = nullptr;
    for (Node *n = getFirstNode(c); n != nullptr; n = getNextNode(c)) {
        const int per = n->initiatorCount() > 0 ? n->initiatorCount() : 1;
        const int instances = n->maxInstances() > 0 ? n->maxInstances() : 0;
        slots += instances * per;
    }
    return slots;
}

bool Step::addHostList(const string &host, int index) {
    if (index < 0 || index >= hostListSlots()) {
        dprintfx(D_ALWAYS, "Step %s: host list index %d is outside the step's %d task slots; %s not added.\n",
                 _id.chars(), index, hostListSlots(), host.chars());
        return false;
    }
    // Entries may arrive in any order, so the list grows to fit the index. Index 4 on an empty
    // list makes five entries, 0 to 3 of them empty until they are filled. expandHostList() leaves
    // out those still empty.
    if (static_cast<size_t>(index) >= _host_list.size()) _host_list.resize(static_cast<size_t>(index) + 1);
    _host_list[static_cast<size_t>(index)] = host;
    return true;
}

namespace {

// A task like `t` (its resource requests, program and data-staging
// placement) of `count` instances.
Task *task_like(Task *t, int count) {
    Task *copy = new Task();
    copy->set_name(t->name());
    copy->set_task_type(t->task_type());
    copy->set_num_tasks(count);
    copy->set_executable(t->executable());
    copy->set_arguments(t->arguments());
    copy->set_dstgNode(t->dstgNode());
    UiLink<CvResourceReq> *rc = nullptr;
    for (CvResourceReq *r = t->resourceReqs().next(rc); r != nullptr; r = t->resourceReqs().next(rc))
        copy->addResourceReq(r->name(), r->amount());
    return copy;
}

}  // namespace

// Replaces the nodes by single-instance nodes, one per host entry. A node with 2 maximum instances
// and 2 initiators has 4 slots: with the hosts a, b and c it becomes three nodes with host indexes
// 0, 1 and 2, the first of which also gets the master task. With no host entries the step is left
// unchanged.
void Step::expandHostList() {
    std::vector<string> entries;
    for (const string &h : _host_list)
        if (!h.empty()) entries.push_back(h);
    if (entries.empty()) return;
    // The old nodes are taken out first because addNode() appends to the same list. They are
    // deleted only at the end, since their tasks are the patterns for the new ones.
    std::vector<Node *> old;
    while (Node *n = _nodes.delete_first()) old.push_back(n);
    size_t entry = 0;
    for (size_t k = 0; k < old.size() && entry < entries.size(); ++k) {
        Node *n = old[k];
        const int per = n->initiatorCount() > 0 ? n->initiatorCount() : 1;
        const int slots = (n->maxInstances() > 0 ? n->maxInstances() : 0) * per;
        Task *plain = nullptr;
        Task *master = nullptr;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            if (t->task_type() == Task::TASK_MASTER) {
                if (master == nullptr) master = t;
            } else if (plain == nullptr) {
                plain = t;
            }
        }
        // `entry` runs on across the old nodes while `i` restarts for each, so the next node
        // continues with the next unused host.
        for (int i = 0; i < slots && entry < entries.size(); ++i, ++entry) {
            Node *one = new Node();
            one->set_name(n->name());
            one->set_instances(1, 1);
            // The master task goes into the first new node made from this old one and keeps its
            // task count. The plain task is copied into each new node with a count of 1.
            if (i == 0 && master != nullptr) one->addTask(task_like(master, master->num_tasks()));
            if (plain != nullptr) one->addTask(task_like(plain, 1));
            one->setHostListIndex(static_cast<int>(entry));
            addNode(one);
        }
    }
    for (Node *n : old) delete n;
    // The list is stored without its gaps, so that a node's host list index points at its own
    // host. Cutting it to the node count drops hosts for which no slot was left.
    _host_list = entries;
    _host_list.resize(static_cast<size_t>(nodeCount()));
}

// Does nothing without a machine, without an adapter of that interface name, or with a count of 0
// or less. Otherwise it asks the adapter to serve a shared IP request for `count` tasks.
void Step::addIPAdapter(const string &ifname, CvMachine *machine, NodeMachineUsage *usage, int count, int) {
    CvAdapter *a = machine != nullptr ? machine->get_adapter_by_ifname(ifname) : nullptr;
    if (a == nullptr || count <= 0) return;
    AdapterReq req(a->adapterName(), string("NOT SPECIFIED"), AdapterReq::SHARED, AdapterReq::MODE_IP, 1);
    CvAdapter_Allocation *alloc = CvAdapter_Allocation::createAdapterAllocation(a, nullptr);
    alloc->setOwner(id());
    // The allocation object is needed just for this call and is deleted right after it. A non-null
    // result is an error object that the caller has to delete.
    CvError *err = a->service(req, usage, count, alloc, 0, 0);
    delete alloc;
    if (err != nullptr) {
        err->explain(D_ALWAYS);
        delete err;
    }
    dprintfx(D_FULLDEBUG,
             "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n",
             id().chars(), req.protocol().chars(), count);
}

// Forgets which machines the nodes were given, while the nodes and their tasks stay.
void Step::removeDispatchData() {
    UiLink<Node> *c = nullptr;
    for (Node *n = getFirstNode(c); n != nullptr; n = getNextNode(c)) n->clearMachineUsages();
}

// Steps routed to a history stream are not locked. The three context functions must make the same
// test, or a lock would be released that was never taken, or kept for good.
void Step::contextLock(CvStream *s) {
    if (history_stream(s)) return;
    cv_step_write_lock(this, __PRETTY_FUNCTION__, __LINE__);
}

void Step::contextReadLock(CvStream *s) {
    if (history_stream(s)) return;
    cv_step_read_lock(this, __PRETTY_FUNCTION__, __LINE__);
}

void Step::contextUnLock(CvStream *s) {
    if (history_stream(s)) return;
    cv_step_unlock(this, __PRETTY_FUNCTION__, __LINE__);
}

// Answers the new count. The id is copied just when the trace is on, which spares the string copy
// in normal running.
int Step::get_ref(const char *label) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string id;
    if (trace) id = this->id();
    const int n = change_ref(1);
    if (trace)
        dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id.chars(), n,
                 label_text(label));
    return n;
}

// Drops a reference and deletes the step when the count reaches 0, so a caller must not use the
// step afterwards unless it holds another reference. A count below 0 means more releases than
// references, and the process aborts.
int Step::rel_ref(const char *label) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string id;
    // The id is copied before the count drops, because the trace below runs after the step may
    // have been deleted.
    if (trace) id = this->id();
    const int n = change_ref(-1);
    if (n < 0) abort();
    if (n == 0) delete this;
    if (trace)
        dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.chars(), n,
                 label_text(label));
    return n;
}

// The key must be a string element holding the step id. Null and other element types do not match.
int Step::matches(Element *key) {
    if (key == nullptr || key->type() != CV_STRING) return 0;
    return strcmpx(static_cast<ElementString *>(key)->value().chars(), _id.chars()) == 0;
}

int Step::encodeNodes(CvStream &s, const CvField &f) { return cv_encode_list(s, f.spec, _nodes); }

// Goes through addNode(), so a decoded node is linked to this step like one added locally. A node
// that cannot be read fails the field and adds nothing.
int Step::decodeNode(CvStream &s, const CvField &) {
    Node *n = cv_decode_item<Node>(s);
    if (n == nullptr) return 0;
    addNode(n);
    return 1;
}

// ---- JobStep --------------------------------------------------------------

JobStep::JobStep() : _step_vars(nullptr) {}

JobStep::~JobStep() { delete _step_vars; }

// Creates the variables on first use, so this never answers null. The step owns the object, and
// callers must not delete it.
StepVars *JobStep::stepVars() {
    if (_step_vars == nullptr) _step_vars = new StepVars();
    return _step_vars;
}

// The step's own fields come first, so a step variable of the same name is hidden by them. The
// pointer is tested directly because stepVars() would create an empty object on a mere lookup.
Element *JobStep::fetch(const char *name) {
    Element *e = Step::fetch(name);
    if (e == nullptr && _step_vars != nullptr) e = _step_vars->fetch(name);
    return e;
}
