// Nodes and tasks (see Node.h).
#include "cvapi/model/Node.h"

#include <strings.h>

#include <cstdint>

#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/Element.h"
#include "cvapi/objects/ListCodec.h"

namespace {
// Encodes and decodes tasks, nodes and machine usages through field tables, and manages the lists
// these objects hold. A Node deletes its tasks, requirements and usages, whereas a
// NodeMachineUsage holds counted references on its machine, adapters and processor usages, all
// under one tag. A list travels as repeated entries: the encoder writes one for each item, and the
// decoder reads one and appends it. Decoders answer 0 on failure, and those with a bound also mark
// the stream bad when it is exceeded. A usage's machine travels as a name, which the receiver
// resolves to its own object.
int task_has_dstg_node(Context *c, CvStream &) { return static_cast<Task *>(c)->dstgNode() != 0; }
int usage_has_zuk_virtual_ip(Context *c, CvStream &) {
    return !static_cast<NodeMachineUsage *>(c)->zukVirtualIp().empty();
}
// The test is >= 0 because 0 is a known state and must travel; only the initial -1, or another
// negative value, stays off the wire.
int usage_has_smt_state(Context *c, CvStream &) {
    return static_cast<NodeMachineUsage *>(c)->smtState() >= 0;
}
}  // namespace

// CV_FIELD_CODE entries leave the work to a pair of member functions. The CV_FIELD_IF entry is
// sent only when its predicate answers nonzero, so a receiver that gets no DstgNode keeps its
// initial 0.
CV_FIELD_TABLE(Task, Context, CV_FIELD(Task, _name, CV_TASK_NAME, "TaskName"),
               CV_FIELD(Task, _task_type, CV_TASK_TYPE, "TaskType"),
               CV_FIELD(Task, _num_tasks, CV_TASK_NUM_TASKS, "NumTasks"),
               CV_FIELD(Task, _executable, CV_TASK_EXECUTABLE, "Executable"),
               CV_FIELD(Task, _arguments, CV_TASK_ARGUMENTS, "Arguments"),
               CV_FIELD_CODE(Task, CV_TASK_RESOURCE_REQ, nullptr, encodeResourceReqs, decodeResourceReq),
               CV_FIELD_IF(Task, _dstg_node, CV_TASK_DSTG_NODE, "DstgNode", task_has_dstg_node))

CV_FIELD_TABLE(NodeMachineUsage, Context,
               CV_FIELD_X(NodeMachineUsage, _machine_name, CV_USAGE_MACHINE_NAME, "MachineName",
                          CV_FIELD_VIA_INSERT, nullptr),
               CV_FIELD(NodeMachineUsage, _count, CV_USAGE_COUNT, "Count"),
               CV_FIELD_CODE(NodeMachineUsage, CV_USAGE_ADAPTER_USAGE, nullptr, encodeAdapters,
                             decodeAdapter),
               CV_FIELD_CODE(NodeMachineUsage, CV_USAGE_CPU_SET, nullptr, encodeCpus, decodeCpus),
               CV_FIELD_IF(NodeMachineUsage, _zuk_virtual_ip, CV_USAGE_ZUK_VIRTUAL_IP, "ZukVirtualIp",
                           usage_has_zuk_virtual_ip),
               CV_FIELD_IF(NodeMachineUsage, _smt_state, CV_USAGE_SMT_STATE, "SmtState", usage_has_smt_state))

CV_FIELD_TABLE(Node, Context, CV_FIELD(Node, _name, CV_NODE_NAME, "NodeName"),
               CV_FIELD(Node, _min_instances, CV_NODE_MIN_INSTANCES, "MinInstances"),
               CV_FIELD(Node, _max_instances, CV_NODE_MAX_INSTANCES, "MaxInstances"),
               CV_FIELD_CODE(Node, CV_NODE_TASK, nullptr, encodeTasks, decodeTask),
               CV_FIELD_CODE(Node, CV_NODE_MACHINE_USAGE_ENTRY, nullptr, encodeUsages, decodeUsage),
               CV_FIELD_CODE(Node, CV_NODE_RESOURCE_REQ, nullptr, encodeNodeResourceReqs,
                             decodeNodeResourceReq))

Node::~Node() {
    clearNodeResourceReqs();
    // Deleting the usages also gives back their references on machines, adapters and processor
    // usages.
    clearMachineUsages();
    while (Task *t = _tasks.delete_first()) delete t;
}

// The destructor deletes whatever is in the list, so the caller must not delete the task after
// this call. Null is ignored.
void Node::addTask(Task *task) {
    if (task != nullptr) _tasks.insert_last(task);
}

int Node::encodeTasks(CvStream &s, const CvField &f) { return cv_encode_list(s, f.spec, _tasks); }

int Node::decodeTask(CvStream &s, const CvField &) {
    Task *t = cv_decode_item<Task>(s);
    if (t == nullptr) return 0;
    addTask(t);
    return 1;
}

// ---- the node statement ----------------------------------------------------

CvResourceReq *Node::findNodeResourceReq(const char *name) {
    UiLink<CvResourceReq> *c = nullptr;
    // The name is tested before strcasecmp, which must not be given a null pointer; a null name
    // therefore finds nothing.
    for (CvResourceReq *r = _node_resource_reqs.next(c); r != nullptr; r = _node_resource_reqs.next(c))
        if (name != nullptr && strcasecmp(r->name().chars(), name) == 0) return r;
    return nullptr;
}

void Node::clearNodeResourceReqs() {
    while (CvResourceReq *r = _node_resource_reqs.delete_first()) delete r;
}

int Node::encodeNodeResourceReqs(CvStream &s, const CvField &f) {
    return cv_encode_list(s, f.spec, _node_resource_reqs);
}

int Node::decodeNodeResourceReq(CvStream &s, const CvField &) {
    CvResourceReq *r = cv_decode_item<CvResourceReq>(s);
    if (r == nullptr) return 0;
    // The new requirement is not in the list yet, so it has to be deleted here. With 1024 entries
    // held, the next one fails the decode and marks the stream bad.
    if (_node_resource_reqs.count() >= Task::kMaxReqs) {
        delete r;
        s.set_good(false);
        return 0;
    }
    _node_resource_reqs.insert_last(r);
    return 1;
}

// ---- tasks' resource requirements ------------------------------------------

Task::~Task() {
    while (CvResourceReq *r = _resource_reqs.delete_first()) delete r;
}

// Keeps one entry for each name added here: a repeated name replaces its entry with a new one
// holding the sum, which moves to the end of the list. Adding 2 and then 3 of one name leaves a
// single entry of 5.
void Task::addResourceReq(const string &name, uint64_t amount) {
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = _resource_reqs.next(c); r != nullptr; r = _resource_reqs.next(c)) {
        if (strcmpx(r->name(), name) == 0) {
            // Unsigned addition wraps, and a wrapped sum is smaller than either operand.
            // UINT64_MAX - 1 plus 5 gives 3, which is below 5, so the amount is held at
            // UINT64_MAX.
            const uint64_t sum = r->amount() + amount;
            _resource_reqs.delete_elem(r);
            delete r;
            _resource_reqs.insert_last(new CvResourceReq(name, sum < amount ? UINT64_MAX : sum));
            // The walk must end here, since the entry the cursor stood on has been deleted.
            return;
        }
    }
    _resource_reqs.insert_last(new CvResourceReq(name, amount));
}

uint64_t Task::resourceReq(const char *name) {
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = _resource_reqs.next(c); r != nullptr; r = _resource_reqs.next(c))
        if (strcmpx(r->name().chars(), name) == 0) return r->amount();
    return 0;
}

int Task::encodeResourceReqs(CvStream &s, const CvField &f) {
    return cv_encode_list(s, f.spec, _resource_reqs);
}

int Task::decodeResourceReq(CvStream &s, const CvField &) {
    CvResourceReq *r = cv_decode_item<CvResourceReq>(s);
    if (r == nullptr) return 0;
    if (_resource_reqs.count() >= kMaxReqs) {
        delete r;
        s.set_good(false);
        return 0;
    }
    _resource_reqs.insert_last(r);
    return 1;
}

// ---- node machine usages ---------------------------------------------------

namespace {
// References are taken and released under this same tag, including the one obtained through
// Machine::_findFcn.
const char *const kUsageTag = "NodeMachineUsage";
}

// The name is copied because it, and not the pointer, is what travels. With a null machine the
// name stays empty and no reference is taken.
NodeMachineUsage::NodeMachineUsage(CvMachine *machine, int count) : _machine(machine), _count(count) {
    if (_machine != nullptr) {
        _machine->get_ref(kUsageTag);
        _machine_name = _machine->name();
    }
}

// Either pointer of an entry may be null, for example when no adapter of the usage's name was
// found, so each is tested before its release.
NodeMachineUsage::~NodeMachineUsage() {
    for (AdapterEntry &e : _adapters) {
        if (e.usage != nullptr) e.usage->rel_ref(kUsageTag);
        if (e.adapter != nullptr) e.adapter->rel_ref(kUsageTag);
    }
    clearCpuUsages();
    if (_machine != nullptr) _machine->rel_ref(kUsageTag);
}

void NodeMachineUsage::addAdapter(CvAdapter *adapter, CvAdapterUsage *usage) {
    if (adapter != nullptr) adapter->get_ref(kUsageTag);
    if (usage != nullptr) usage->get_ref(kUsageTag);
    _adapters.push_back({adapter, usage});
}

// Removes every entry with this adapter, not just the first. The index advances only past entries
// that stay, because erase moves the next one into the current position.
void NodeMachineUsage::removeAdapter(CvAdapter *adapter) {
    for (size_t i = 0; i < _adapters.size();) {
        if (_adapters[i].adapter != adapter) {
            ++i;
            continue;
        }
        // Copied before the erase, which overwrites or destroys the entry in the list, so that
        // both references can still be released.
        AdapterEntry e = _adapters[i];
        _adapters.erase(_adapters.begin() + static_cast<long>(i));
        if (e.usage != nullptr) e.usage->rel_ref(kUsageTag);
        if (e.adapter != nullptr) e.adapter->rel_ref(kUsageTag);
    }
}

void NodeMachineUsage::addCpuUsage(CpuUsage *usage) {
    if (usage == nullptr) return;
    usage->get_ref(kUsageTag);
    _cpu_usages.push_back(usage);
}

void NodeMachineUsage::clearCpuUsages() {
    std::vector<CpuUsage *> old;
    // The member list is emptied before the first release, so it never holds a pointer whose
    // reference has already been given back.
    old.swap(_cpu_usages);
    for (CpuUsage *u : old) u->rel_ref(kUsageTag);
}

// Both lists are indexed by task position. With offset 2 and count 3, positions 2, 3 and 4 are
// taken; a list of four items yields only 2 and 3. A null item is skipped but still uses up its
// position. A count of 0 or less, or a negative offset, changes nothing.
void NodeMachineUsage::assignAffinityUsages(const std::vector<CpuUsage *> &cpus,
                                            const std::vector<CvAdapterUsage *> &adapters, int count,
                                            int offset) {
    if (count <= 0 || offset < 0) return;
    for (size_t i = size_t(offset); i < cpus.size() && i < size_t(offset) + size_t(count); ++i) {
        if (cpus[i] != nullptr) addCpuUsage(cpus[i]);
    }
    for (size_t i = size_t(offset); i < adapters.size() && i < size_t(offset) + size_t(count); ++i) {
        CvAdapterUsage *u = adapters[i];
        if (u == nullptr) continue;
        // Without a machine, or without an adapter of that name, the usage is still added, with a
        // null adapter.
        CvAdapter *a = _machine != nullptr ? _machine->get_adapter_by_name(u->_adapter_name) : nullptr;
        addAdapter(a, u);
        _carries_adapters = true;
    }
}

// Clears the lists completely, including entries that came from addAdapter, addCpuUsage or a
// stream and not from assignAffinityUsages.
void NodeMachineUsage::unassignAffinityUsages() {
    std::vector<AdapterEntry> old;
    old.swap(_adapters);
    for (AdapterEntry &e : old) {
        if (e.usage != nullptr) e.usage->rel_ref(kUsageTag);
        if (e.adapter != nullptr) e.adapter->rel_ref(kUsageTag);
    }
    clearCpuUsages();
    _carries_adapters = false;
}

// Does nothing once a machine is set, so it can be called repeatedly while decoding. Without a
// name or a find function, the usage simply stays unresolved.
void NodeMachineUsage::resolveMachine() {
    if (_machine != nullptr || _machine_name.empty() || Machine::_findFcn == nullptr) return;
    // No get_ref follows, yet the destructor releases the machine under this tag: the find
    // function must return it with that reference already taken.
    _machine = Machine::_findFcn(_machine_name, kUsageTag);
    if (_machine == nullptr) return;
    // Usages read before the machine's name find their adapters now.
    for (AdapterEntry &e : _adapters) {
        if (e.adapter != nullptr || e.usage == nullptr) continue;
        e.adapter = _machine->get_adapter_by_name(e.usage->_adapter_name);
        // The lookup result is stored in the entry, so it needs the reference that addAdapter
        // would otherwise have taken.
        if (e.adapter != nullptr) e.adapter->get_ref(kUsageTag);
    }
}

int NodeMachineUsage::insert(CV_Specification spec, Element *value) {
    // The base class must handle the value first, since resolveMachine reads the stored name. Its
    // return code is passed on even when no machine is found.
    const int rc = Context::insert(spec, value);
    if (spec == CV_USAGE_MACHINE_NAME) resolveMachine();
    return rc;
}

// Only the adapter usage is sent; the receiver finds the adapter again by the name inside it.
// Entries without a usage have nothing to send and are skipped.
int NodeMachineUsage::encodeAdapters(CvStream &s, const CvField &f) {
    for (AdapterEntry &e : _adapters) {
        if (e.usage == nullptr) continue;
        if (!Context::route_spec(s, f.spec) || !e.usage->route(s)) return 0;
    }
    return 1;
}

int NodeMachineUsage::decodeAdapter(CvStream &s, const CvField &) {
    CvAdapterUsage *u = cv_decode_item<CvAdapterUsage>(s);
    if (u == nullptr) return 0;
    if (_adapters.size() >= static_cast<size_t>(kMaxEntries)) {
        delete u;
        s.set_good(false);
        return 0;
    }
    // The machine's name may have been read before a find function could supply the machine, so
    // the lookup is tried again before the adapter is sought.
    resolveMachine();
    CvAdapter *a = _machine != nullptr ? _machine->get_adapter_by_name(u->_adapter_name) : nullptr;
    addAdapter(a, u);
    return 1;
}

// Each processor usage becomes one array of the CPU numbers set in it. CPUs 0, 3 and 5 travel as
// those three integers, and a usage with no CPU set still travels, as an empty array.
int NodeMachineUsage::encodeCpus(CvStream &s, const CvField &f) {
    for (CpuUsage *u : _cpu_usages) {
        ElementIntArray ids;
        const BitArray &b = u->cpuBArray();
        for (int i = b.next_set(0); i >= 0; i = b.next_set(i + 1)) ids.value().insert(i);
        if (!Context::route_spec(s, f.spec) || !Element::route_encode(s, &ids)) return 0;
    }
    return 1;
}

int NodeMachineUsage::decodeCpus(CvStream &s, const CvField &) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    ElementIntArray *ids = dynamic_cast<ElementIntArray *>(e);
    // A decoded value of another type leaves ids null and is refused in the same way as one usage
    // too many.
    if (ids == nullptr || _cpu_usages.size() >= static_cast<size_t>(kMaxEntries)) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    CpuUsage *u = new CpuUsage();
    // Starts with an empty bit array, so that its final size follows from the numbers received.
    u->cpuBArray().resize(0);
    const Vector<int> &v = ids->value();
    for (int i = 0; i < v.size(); ++i) {
        const int cpu = v[i];
        // Checked before the resize, so that a number sent by a peer can neither be negative nor
        // grow the array beyond CV_MAX_MACHINE_CPUS bits.
        if (cpu < 0 || cpu >= CV_MAX_MACHINE_CPUS) {
            delete u;
            Element::free_decoded(e);
            s.set_good(false);
            return 0;
        }
        // The array grows only when needed, so the numbers may come in any order: 1, 5, 3 gives
        // sizes 2, 6 and 6.
        if (cpu >= u->cpuBArray().size()) u->cpuBArray().resize(cpu + 1);
        u->cpuBArray().set(cpu);
    }
    // ids and v point into this element, so it can be freed only after the loop.
    Element::free_decoded(e);
    addCpuUsage(u);
    return 1;
}

// ---- node ------------------------------------------------------------------

int Node::initiatorCount(int) {
    int n = 0;
    UiLink<Task> *c = nullptr;
    // A master task with one instance and a plain task with four give 4: the master is left out
    // whatever its count.
    for (Task *t = getFirstTask(c); t != nullptr; t = getNextTask(c))
        if (t->task_type() != Task::TASK_MASTER) n += t->num_tasks();
    return n;
}

// Unlike initiatorCount, this includes the master task. Two tasks with amounts 4 and 3 and counts
// 2 and 1 give 4 * 2 + 3 * 1 = 11. Negative task counts weigh as 0, and a result too large for 64
// bits is held at UINT64_MAX.
uint64_t Node::resourceRequirement(const char *name) {
    uint64_t sum = 0;
    UiLink<Task> *c = nullptr;
    for (Task *t = getFirstTask(c); t != nullptr; t = getNextTask(c)) {
        const uint64_t per = t->resourceReq(name);
        const uint64_t n = t->num_tasks() > 0 ? uint64_t(t->num_tasks()) : 0;
        // The division tests for overflow before multiplying, and per != 0 protects the division.
        // For an amount of 2^63 and two tasks, UINT64_MAX / per is 1, so 2 exceeds it.
        if (per != 0 && n > UINT64_MAX / per) return UINT64_MAX;
        const uint64_t add = per * n;
        sum = sum + add < sum ? UINT64_MAX : sum + add;
    }
    return sum;
}

NodeMachineUsage *Node::addMachine(CvMachine *machine, int count) {
    if (NodeMachineUsage *u = findMachineUsage(machine)) {
        // Added in 64 bits and then clamped to the int range. A negative count takes instances
        // away; a usage that reaches 0 stays in the list until compactMachines drops it.
        const int64_t sum = int64_t(u->count()) + count;
        u->setCount(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int(sum));
        return u;
    }
    NodeMachineUsage *u = new NodeMachineUsage(machine, count);
    _machine_usages.push_back(u);
    return u;
}

// Compares machine objects, not names, so a usage whose machine is still unresolved is not found
// by its machine's name.
NodeMachineUsage *Node::findMachineUsage(CvMachine *machine) {
    for (NodeMachineUsage *u : _machine_usages)
        if (u->machine() == machine) return u;
    return nullptr;
}

// Deletes at most one usage, which is enough because addMachine merges instances on the same
// machine. Pointers to that usage are invalid afterwards.
void Node::removeMachine(CvMachine *machine) {
    for (size_t i = 0; i < _machine_usages.size(); ++i) {
        if (_machine_usages[i]->machine() != machine) continue;
        delete _machine_usages[i];
        _machine_usages.erase(_machine_usages.begin() + static_cast<long>(i));
        return;
    }
}

// Usages with a count of 0 or less are deleted; the others keep their addresses, so pointers to
// them stay valid.
void Node::compactMachines() {
    std::vector<NodeMachineUsage *> kept;
    for (NodeMachineUsage *u : _machine_usages) {
        if (u->count() > 0)
            kept.push_back(u);
        else
            delete u;
    }
    _machine_usages.swap(kept);
}

void Node::clearMachineUsages() {
    std::vector<NodeMachineUsage *> old;
    old.swap(_machine_usages);
    for (NodeMachineUsage *u : old) delete u;
}

int Node::encodeUsages(CvStream &s, const CvField &f) {
    // Every usage is sent, including those with a count of 0; the first failed write ends the list
    // with 0.
    for (NodeMachineUsage *u : _machine_usages)
        if (!Context::route_spec(s, f.spec) || !u->route(s)) return 0;
    return 1;
}

int Node::decodeUsage(CvStream &s, const CvField &) {
    NodeMachineUsage *u = cv_decode_item<NodeMachineUsage>(s);
    if (u == nullptr) return 0;
    if (_machine_usages.size() >= static_cast<size_t>(NodeMachineUsage::kMaxEntries)) {
        delete u;
        s.set_good(false);
        return 0;
    }
    // Appended directly, without addMachine's merge, so the received order and entries are kept as
    // they are.
    _machine_usages.push_back(u);
    return 1;
}
