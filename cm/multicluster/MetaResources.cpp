// Allocation records and meta messages: their fast-path forms, text form,
// and the offer and order conversions of a local cluster (MetaResources.h).
#include "cm/multicluster/MetaResources.h"

#include <climits>

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// The routing trace of one field: under D_XDR on success, the catalog
// failure line otherwise. Answers ok.
int traced(int ok, const char *name, long code, const char *fn) {
    if (ok) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, code, fn);
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), name, code, fn);
    }
    // The result passes through unchanged, so callers can chain fields with &&; the first failing
    // field stops the routing of those after it.
    return ok;
}

// The stream's direction decides what happens to v: encoding sends it, decoding overwrites it.
int route_int(CvStream &s, int &v, const char *name, long code, const char *fn) {
    return traced(s.route(v), name, code, fn);
}

// Decoding empties the vector first (a failed decode leaves it empty too).
int route_vector(CvStream &s, Vector<int> &v, const char *name, long code, const char *fn) {
    if (s.isDecoding()) v.clear();
    return traced(s.route(v), name, code, fn);
}

// The library's narrowing of a 64-bit time to the 32-bit int of the wire:
// values outside the int range are pinned to its ends.
int i64toi32(int64_t v) {
    // For example, 3000000000 becomes 2147483647 instead of wrapping to a negative number in the
    // cast below.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A step placed by nodes has no host list, no task geometry, no blocking.
bool placed_by_nodes(cmStep *step) {
    // A blocked step passes supported_shape but fails here. createMap and trim use that difference
    // to choose between the node's initiator count and each machine's own task count.
    return step->hostListCount() == 0 && step->_task_geometry.length() == 0 &&
           step->stepVars()->_blocking == 0;
}

// Scale-across placement supports steps placed by nodes and blocked steps.
bool supported_shape(cmStep *step, const char *fn) {
    if (step->hostListCount() == 0 && step->_task_geometry.length() == 0) return true;
    dprintfx(D_ALWAYS, "%s: SHOULD NOT COME HERE in 14Q: phase 1 scale across support\n", fn);
    dprintfx(D_ALWAYS, "%s: step %s has a host list or a task geometry: no scale-across placement.\n", fn,
             step->id().chars());
    return false;
}

// Answers an empty string, not null, so the result can go straight into a %s or be appended to a
// string.
const char *machine_name(Machine_Allocation *m) {
    return m != nullptr && m->machine != nullptr ? m->machine->name().chars() : "";
}

// The requirement of that name in the list, or null.
CvResourceReq *find_req(UiList<CvResourceReq> &list, const string &name) {
    // A null cursor starts the walk at the head of the list; if two requirements share a name, the
    // first one is returned.
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = list.next(c); r != nullptr; r = list.next(c))
        if (r->name().cmp(name) == 0) return r;
    return nullptr;
}

// Gives each requirement of a list the state its namesake of the bound
// list has over its levels: 1 if any level is 1, else 2, else 3, else 0,
// stored at the requirement's own current level.
struct Touch {
    explicit Touch(UiList<CvResourceReq> &bound) : _bound(bound) {}
    void operator()(CvResourceReq *r) {
        CvResourceReq *found = find_req(_bound, r->name());
        // A requirement without a namesake in the bound list keeps the state it has.
        if (found == nullptr) return;
        const std::vector<int> &states = found->states();
        bool two = false, three = false;
        int st = 0;
        for (int v : states) {
            // State 1 outranks the others, so the remaining levels need not be looked at.
            if (v == 1) {
                st = 1;
                break;
            }
            if (v == 2)
                two = true;
            else if (v == 3)
                three = true;
        }
        // Levels {3, 2, 0} give 2, {0, 3} give 3, and {2, 1} have already given 1 in the loop. An
        // empty list of levels gives 0.
        if (st == 0) st = two ? 2 : three ? 3 : 0;
        r->set_state(st);
    }
    void walk(UiList<CvResourceReq> &list) {
        UiLink<CvResourceReq> *c = nullptr;
        for (CvResourceReq *r = list.next(c); r != nullptr; r = list.next(c)) (*this)(r);
    }
    // Held by reference: the bound list must outlive this object.
    UiList<CvResourceReq> &_bound;
};

}  // namespace

// Counts from 0 and walks the step's node list each time. Answers null when the step has no more
// than `index` nodes; an index of 0 or less gives the first node.
Node *step_node_at(cmStep *step, int index) {
    UiLink<Node> *c = nullptr;
    Node *n = step->getFirstNode(c);
    for (int i = 0; n != nullptr && i < index; ++i) n = step->getNextNode(c);
    return n;
}

// ---- allocation records ---------------------------------------------------------

Element *TaskAllocation::key() { return Element::allocate_int(0); }

TaskNodeAllocation::TaskNodeAllocation()
    : _node_count(0), _tasks_per_node(0), _node_set_id(0), _machine_allocations(0, 5) {}

TaskNodeAllocation::~TaskNodeAllocation() {
    // Gives back the reference createMap took for each machine. Machines that trim has picked are
    // no longer in the vector, so they are not released twice.
    for (int i = 0; i < _machine_allocations.size(); ++i)
        if (_machine_allocations[i] != nullptr) _machine_allocations[i]->rel_ref(__PRETTY_FUNCTION__);
    _machine_allocations.clear();
}

// The order of the calls is the order on the wire, so both ends must agree on it. The machines
// themselves are not sent: the other side sees only counts and the group's id, and trim uses that
// id to find the machines again in the local offer.
int TaskNodeAllocation::routeFastPath(CvStream &s) {
    const char *fn = __PRETTY_FUNCTION__;
    return TaskAllocation::routeFastPath(s) &&
           route_int(s, _node_count, "_node_count", TASK_NODE_ALLOCATION_NODE_COUNT, fn) &&
           route_int(s, _tasks_per_node, "_tasks_per_node", TASK_NODE_ALLOCATION_TASKS_PER_NODE, fn) &&
           route_int(s, _node_set_id, "_node_set_id", TASK_NODE_ALLOCATION_NODE_SET_ID, fn);
}

// A strict comparison: equal groups answer false both ways, as a sort into descending order
// requires.
bool TaskNodeAllocation_TasksPerNode_GreaterThan(TaskNodeAllocation *a, TaskNodeAllocation *b) {
    return a->_tasks_per_node > b->_tasks_per_node;
}

MetaResourceAllocation::MetaResourceAllocation()
    : _start_time_delta(0), _index_start_time_delta(0), _task_allocations(0, 0, true) {}

MetaResourceAllocation::~MetaResourceAllocation() { _task_allocations.clearList(); }

// The key is the constant 0 whatever the record holds, so it cannot tell two allocations apart.
Element *MetaResourceAllocation::key() { return Element::allocate_int(0); }

int MetaResourceAllocation::routeFastPath(CvStream &s) {
    const char *fn = __PRETTY_FUNCTION__;
    // A record that is decoded again must not keep the groups of its earlier contents. The cluster
    // name is not among the fields routed here.
    if (s.isDecoding()) _task_allocations.clearList();
    if (!route_int(s, _start_time_delta, "_start_time_delta", META_ALLOCATION_START_TIME_DELTA, fn) ||
        !route_int(s, _index_start_time_delta, "_index_start_time_delta",
                   META_ALLOCATION_INDEX_START_TIME_DELTA, fn))
        return 0;
    // Stays 0 for a stream that is neither encoding nor decoding, which is then reported as a
    // failure.
    int ok = 0;
    if (s.isEncoding())
        ok = _task_allocations.encodeFastPath(s);
    else if (s.isDecoding())
        ok = _task_allocations.decodeFastPath(s);
    return traced(ok, "_task_allocations", META_ALLOCATION_TASK_ALLOCATIONS, fn);
}

int MetaResourceAllocation::getNodeCount() {
    int n = 0;
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    // Only groups of class TaskNodeAllocation carry a node count; the cast passes over entries of
    // any other class.
    for (TaskAllocation *t = _task_allocations.next(c); t != nullptr; t = _task_allocations.next(c))
        if (TaskNodeAllocation *g = dynamic_cast<TaskNodeAllocation *>(t)) n += g->_node_count;
    return n;
}

int MetaResourceAllocation::computeTotalTasks() {
    int n = 0;
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    // Two nodes of 4 tasks and three nodes of 1 task give 2*4 + 3*1 = 11.
    for (TaskAllocation *t = _task_allocations.next(c); t != nullptr; t = _task_allocations.next(c))
        if (TaskNodeAllocation *g = dynamic_cast<TaskNodeAllocation *>(t))
            n += g->_node_count * g->_tasks_per_node;
    return n;
}

string &MetaResourceAllocation::format(string &out, string &indent) {
    // Assignment, not appending: whatever the caller had in `out` is replaced.
    out = indent;
    out += ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
    out += indent;
    out += "Cluster Name          = ";
    out += _cluster_name;
    out += "\n";
    out += indent;
    out += "Start time            = ";
    out += _start_time_delta;
    out += "\n";
    out += indent;
    out += "Index start time      = ";
    out += _index_start_time_delta;
    out += "\n";
    // This lengthens the caller's own string and is not undone on return, so a second call with
    // the same string is indented further.
    indent += "\t>>>";
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    for (TaskAllocation *t = _task_allocations.next(c); t != nullptr; t = _task_allocations.next(c)) {
        TaskNodeAllocation *g = dynamic_cast<TaskNodeAllocation *>(t);
        if (g == nullptr) continue;
        out += indent;
        out += "NodeSetId    = ";
        out += g->_node_set_id;
        out += "\n";
        out += indent;
        out += "TasksPerNode = ";
        out += g->_tasks_per_node;
        out += "\n";
        out += indent;
        out += "NodeCount    = ";
        out += g->_node_count;
        out += "\n";
        for (int i = 0; i < g->_machine_allocations.size(); ++i) {
            out += "\t";
            out += indent;
            out += ">> [";
            out += i + 1;
            out += "] \"";
            out += machine_name(g->_machine_allocations[i]);
            out += "\" <<\n";
        }
        out += "\n";
    }
    return out;
}

// Both totals are computed anew by walking the groups at each comparison; nothing is cached.
bool MetaResourceAllocation_TotalTasks_GreaterThan(MetaResourceAllocation *a, MetaResourceAllocation *b) {
    return a->computeTotalTasks() > b->computeTotalTasks();
}

// Builds this cluster's offer by sorting the machines of the accumulator's run lists into groups,
// one for each distinct number of tasks per machine. If node 0 has machines A and B at 4 tasks and
// node 1 has machine C at 1, the offer holds a group 4 with two nodes and a group 1 with one.
// Answers null without a step, without an accumulator or for an unsupported step shape.
MetaResourceAllocation *MetaResourceAllocation::createMap(cmStep *step, Accumulator *acc) {
    const char *fn = __PRETTY_FUNCTION__;
    if (step == nullptr || acc == nullptr || !supported_shape(step, fn)) return nullptr;
    MetaResourceAllocation *offer = new MetaResourceAllocation();
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *own = cl != nullptr ? cl->getMCluster() : nullptr;
    // Without a cluster of its own the offer is still built, with its cluster name left unset. The
    // name is taken before the reference on the cluster is given back.
    if (own != nullptr) {
        offer->_cluster_name = own->name();
        own->rel_ref(fn);
    }
    const bool by_nodes = placed_by_nodes(step);
    UiLink<Node> *nc = nullptr;
    int i = 0;
    // The step's node number i belongs to run list i; the bound on max_nodes keeps the index
    // inside the run lists when the step has more nodes than that.
    for (Node *node = step->getFirstNode(nc); node != nullptr && i < acc->max_nodes;
         node = step->getNextNode(nc), ++i) {
        UiLink<Machine_Allocation> *mc = nullptr;
        for (Machine_Allocation *m = acc->runlist[i].next(mc); m != nullptr; m = acc->runlist[i].next(mc)) {
            // A step placed by nodes runs the same number of tasks on every machine of a node. For
            // a blocked step the count may differ from machine to machine, so it comes from the
            // machine's allocation.
            const int tasks = by_nodes ? node->initiatorCount() : m->num_tasks;
            dprintfx(D_FULLDEBUG, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", fn, i, machine_name(m),
                     tasks);
            TaskNodeAllocation *group = nullptr;
            ContextList<TaskAllocation>::cursor_t c = nullptr;
            for (TaskAllocation *t = offer->_task_allocations.next(c); t != nullptr;
                 t = offer->_task_allocations.next(c)) {
                TaskNodeAllocation *g = dynamic_cast<TaskNodeAllocation *>(t);
                // Machines of different nodes share a group when their task counts are equal, so
                // the offer does not record which node a machine came from.
                if (g != nullptr && g->_tasks_per_node == tasks) {
                    group = g;
                    break;
                }
            }
            if (group == nullptr) {
                group = new TaskNodeAllocation();
                group->_tasks_per_node = tasks;
                // The task count doubles as the group's id. It is unique within the offer because
                // groups are formed by that count, and trim relies on it to match an ordered group
                // with an offered one.
                group->_node_set_id = tasks;
                offer->_task_allocations.insert_last(group);
            }
            // The group's own reference, given back by its destructor or passed on when trim picks
            // the machine.
            m->get_ref(fn);
            group->_machine_allocations.insert(m);
            group->_node_count += 1;
        }
    }
    // trim reads the offer back from the accumulator, so it must be given the same accumulator
    // that was used here.
    acc->setMetaResourceAllocation(offer);
    return offer;
}

// Called on an order: turns its counts into real machines taken from the offer kept in `acc`, and
// answers a new accumulator holding them. The offer is used up on the way, since picked machines
// leave its groups. A group that cannot be matched is logged and passed over while the others are
// still placed.
Accumulator *MetaResourceAllocation::trim(cmStep *step, Accumulator *acc) {
    const char *fn = __PRETTY_FUNCTION__;
    if (step == nullptr || acc == nullptr || !supported_shape(step, fn)) return nullptr;
    MetaResourceAllocation *offer = acc->meta_allocation;
    if (offer == nullptr) {
        dprintfx(D_ALWAYS, "%s: resAllocOrig!=__null: step %s has no offer to cut the order from.\n", fn,
                 step->id().chars());
        return nullptr;
    }
    // Zero means not yet computed; the sum is stored in the step and later calls reuse it. Two
    // instances with 4 initiators and one with 2 give 2*4 + 1*2 = 10.
    if (step->_total_requested_tasks == 0) {
        int n = 0;
        UiLink<Node> *c = nullptr;
        for (Node *node = step->getFirstNode(c); node != nullptr; node = step->getNextNode(c))
            n += node->minInstances() * node->initiatorCount();
        step->_total_requested_tasks = n;
    }
    Accumulator *out = new Accumulator(step->_total_requested_tasks);
    out->fabric = acc->fabric;
    // The count starts at zero and grows below by the tasks of each machine placed.
    out->setTaskCount(0);

    const bool by_nodes = placed_by_nodes(step);
    Node *first = step_node_at(step, 0);
    const int first_initiators = first != nullptr ? first->initiatorCount() : 0;
    ContextList<TaskAllocation>::cursor_t pc = nullptr;
    for (TaskAllocation *pt = _task_allocations.next(pc); pt != nullptr; pt = _task_allocations.next(pc)) {
        TaskNodeAllocation *p = dynamic_cast<TaskNodeAllocation *>(pt);
        if (p == nullptr) continue;
        TaskNodeAllocation *q = nullptr;
        ContextList<TaskAllocation>::cursor_t qc = nullptr;
        for (TaskAllocation *qt = offer->_task_allocations.next(qc); qt != nullptr;
             qt = offer->_task_allocations.next(qc)) {
            TaskNodeAllocation *g = dynamic_cast<TaskNodeAllocation *>(qt);
            if (g != nullptr && g->_node_set_id == p->_node_set_id) {
                q = g;
                break;
            }
        }
        if (q == nullptr) {
            dprintfx(D_FULLDEBUG, "SA: CONFUSED! We did not find required node_set_id!\n");
            continue;
        }
        // Checked before any machine is taken, so a group is picked whole or not at all: an order
        // for 3 against 2 remaining machines takes none. The vector's size is used because picking
        // machines does not lower the offer's _node_count.
        if (q->_machine_allocations.size() < p->_node_count) {
            dprintfx(
                D_FULLDEBUG,
                "SA: CONFUSED! We did not find sufficient machine for node set id[%d], req[%d], has[%d]!\n",
                p->_node_set_id, p->_node_count, q->_machine_allocations.size());
            continue;
        }
        int target = 0;
        // The wire form names no node, so the task count tells which run list is meant. If the
        // first node has 1 initiator, a group of 1 task goes to run list 0 and a group of 4 tasks
        // to run list 1.
        if (by_nodes && p->_tasks_per_node != first_initiators) target = 1;
        // Keeps the index in range: with a single run list target 1 falls back to 0. With none,
        // target is 0 but is not used, as the loop below then releases the machines.
        if (target >= out->max_nodes) target = out->max_nodes > 0 ? out->max_nodes - 1 : 0;
        for (int k = 0; k < p->_node_count; ++k) {
            // Index 0 each time, not k, because the removal moves the next machine to the front.
            // The group's reference leaves with the machine and now belongs to this code.
            Machine_Allocation *m = q->_machine_allocations[0];
            q->_machine_allocations.remove(0);
            dprintfx(D_FULLDEBUG, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n",
                     machine_name(m), p->_node_set_id);
            // The order may ask for a different number of tasks than the offer had. This must come
            // before the count is added to the total below.
            if (!by_nodes) m->num_tasks = p->_tasks_per_node;
            if (out->max_nodes > 0) {
                out->runlist[target].insert_last(m);
                out->incrementTaskCount(m->num_tasks);
            } else {
                // There is no run list to hand the reference to, so it is given back here.
                m->rel_ref(fn);
            }
        }
    }

    // The second node of a two-node step placed by nodes that the offer
    // never named takes its requirement states from the first node.
    if (by_nodes && step->nodeCount() == 2 && acc->max_nodes > 1 && out->max_nodes > 1 &&
        acc->runlist[1].count() == 0 && out->runlist[1].count() != 0) {
        // In this case the offer had no machine under node 1 but the order placed some there, so
        // the second node's requirements have no states from that placement.
        Node *second = step_node_at(step, 1);
        if (first != nullptr && second != nullptr) {
            if (first->nodeResourceReqs().count() != 0) {
                Touch touch(first->nodeResourceReqs());
                touch.walk(second->nodeResourceReqs());
            }
            Task *reference = nullptr;
            UiLink<Task> *tc = nullptr;
            // Only a task that has instances can serve as the model; without one the second node's
            // task requirements keep their states.
            for (Task *t = first->getFirstTask(tc); t != nullptr; t = first->getNextTask(tc))
                if (t->num_tasks() > 0) {
                    reference = t;
                    break;
                }
            UiLink<Task> *sc = nullptr;
            // Only the first task of the second node receives states.
            Task *t2 = second->getFirstTask(sc);
            if (reference != nullptr && t2 != nullptr) {
                Touch touch(reference->resourceReqs());
                touch.walk(t2->resourceReqs());
            }
        }
    }

    // The result keeps the order it was cut from, not the offer.
    out->setMetaResourceAllocation(this);
    return out;
}

// ---- meta messages ---------------------------------------------------------------

MetaData::~MetaData() { setOriginCluster(nullptr); }

Element *MetaData::key() { return Element::allocate_int(0); }

// The overrides below call this before routing their own fields, so the step id comes first in the
// message on the wire.
int MetaData::routeFastPath(CvStream &s) {
    return traced(s.route(_step_id), "_step_id", 0, __PRETTY_FUNCTION__);
}

// The role follows from the class alone. A message of the plain base class is neither an order nor
// a response.
bool MetaData::isOrder() const { return dynamic_cast<const MetaOrder *>(this) != nullptr; }

bool MetaData::isResponse() const { return dynamic_cast<const MetaResponse *>(this) != nullptr; }

string MetaData::target() const {
    // An empty step id means the message concerns the dispatch cycle as a whole and not one step.
    if (_step_id.length() == 0) return string("[dispatch cycle]");
    return string("step ") + _step_id;
}

void MetaData::setOriginCluster(CvMCluster *c) {
    if (c == _origin_cluster) return;
    // The new cluster is held before the old one is released, so it cannot vanish if the old one
    // held the last other reference to it. Null just drops the present cluster.
    if (c != nullptr) c->get_ref("MetaData::_origin_cluster");
    if (_origin_cluster != nullptr) _origin_cluster->rel_ref("MetaData::_origin_cluster");
    _origin_cluster = c;
}

// The wire form is one int, the message's type, followed by the message's own fields; type 0
// stands for no message and has nothing after it. `carried` owns one reference, and decoding
// replaces both the object and that reference.
int route_carried_meta_data(CvStream &s, MetaData *&carried, long code, const char *fn) {
    // An envelope may carry an envelope: the depth is bounded like that of
    // the lists.
    cv_list::FastDepth depth;
    // The guard lives until this function returns, so it still counts while the carried message
    // routes itself and perhaps another one inside it.
    if (!depth.ok()) {
        s.set_good(false);
        return traced(0, "(*_meta_data)", code, fn);
    }
    int type = 0;
    if (s.isEncoding()) {
        type = carried != nullptr ? carried->sub_type() : 0;
        if (!traced(s.route(type), "(*_meta_data)", code, fn)) return 0;
    } else if (s.isDecoding()) {
        // If the type cannot be read, the slot keeps the message it had.
        if (!traced(s.route(type), "(*_meta_data)", code, fn)) return 0;
        MetaData *made = nullptr;
        if (type != 0) {
            Context *c = Context::allocate_context(type);
            // The type comes from the peer and may name a registered class that is no meta
            // message, such as an allocation record; the cast turns that case into null.
            made = dynamic_cast<MetaData *>(c);
            if (made == nullptr) {
                // No reference has been taken on this object yet, so it is deleted directly;
                // deleting null does nothing.
                delete c;
                if (carried != nullptr) carried->rel_ref(fn);
                // Emptied so that the owner's destructor does not release the old message a second
                // time.
                carried = nullptr;
                dprintfx(D_ALWAYS, "%s: the carried message type %d is no meta message.\n", fn, type);
                // The fields of the refused message are still unread in the stream, so nothing
                // after them could be decoded in step.
                s.set_good(false);
                return 0;
            }
            // This is the slot's reference; setMetaData and the envelope's destructor later give
            // it back.
            made->get_ref(fn);
        }
        if (carried != nullptr) carried->rel_ref(fn);
        carried = made;
    } else {
        return traced(0, "(*_meta_data)", code, fn);
    }
    if (carried == nullptr) return 1;
    // If this fails while decoding, the partly filled message stays in the slot and is released
    // with its envelope.
    return traced(carried->routeFastPath(s), "(*_meta_data)", code, fn);
}

namespace {

// Passing null empties the slot, which is how the envelopes' destructors use it. Setting the same
// message again changes no count.
void replace_carried(MetaData *&slot, MetaData *m, const char *tag) {
    if (m == slot) return;
    if (m != nullptr) m->get_ref(tag);
    if (slot != nullptr) slot->rel_ref(tag);
    slot = m;
}

}  // namespace

MetaOrderForScheduling::~MetaOrderForScheduling() {
    replace_carried(_meta_data, nullptr, __PRETTY_FUNCTION__);
}

void MetaOrderForScheduling::setMetaData(MetaData *m) { replace_carried(_meta_data, m, __PRETTY_FUNCTION__); }

// The envelope's own step id goes first, then the carried message, which sends a step id of its
// own.
int MetaOrderForScheduling::routeFastPath(CvStream &s) {
    return MetaData::routeFastPath(s) &&
           route_carried_meta_data(s, _meta_data, META_ORDER_FOR_SCHEDULING_DATA, __PRETTY_FUNCTION__);
}

MetaResponseForScheduling::~MetaResponseForScheduling() {
    replace_carried(_meta_data, nullptr, __PRETTY_FUNCTION__);
}

void MetaResponseForScheduling::setMetaData(MetaData *m) {
    replace_carried(_meta_data, m, __PRETTY_FUNCTION__);
}

int MetaResponseForScheduling::routeFastPath(CvStream &s) {
    return MetaData::routeFastPath(s) &&
           route_carried_meta_data(s, _meta_data, META_RESPONSE_FOR_SCHEDULING_DATA, __PRETTY_FUNCTION__);
}

MetaOrderAssignResources::~MetaOrderAssignResources() { setAllocation(nullptr); }

void MetaOrderAssignResources::setAllocation(MetaResourceAllocation *m) {
    if (m == _meta_resource_allocation) return;
    if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
    if (_meta_resource_allocation != nullptr) _meta_resource_allocation->rel_ref(__PRETTY_FUNCTION__);
    _meta_resource_allocation = m;
}

int MetaOrderAssignResources::routeFastPath(CvStream &s) {
    const char *fn = __PRETTY_FUNCTION__;
    if (!MetaData::routeFastPath(s)) return 0;
    // Decoding fills a fresh record, so an allocation that others may hold is never overwritten.
    // Encoding without an allocation sends an empty one, because the receiver always reads one.
    if (s.isDecoding() || _meta_resource_allocation == nullptr) setAllocation(new MetaResourceAllocation());
    return traced(_meta_resource_allocation->routeFastPath(s), "(*_meta_resource_allocation)",
                  META_ORDER_ASSIGN_ALLOCATION, fn);
}

int MetaOrderStartStep::routeFastPath(CvStream &s) {
    if (!MetaData::routeFastPath(s)) return 0;
    // The wire carries 32 bits, so a time of 5000000000 arrives as 2147483647. When decoding, the
    // value is only a place to read into.
    int v = s.isEncoding() ? i64toi32(_dispatch_time) : 0;
    if (!route_int(s, v, "_dispatch_time", META_ORDER_START_DISPATCH_TIME, __PRETTY_FUNCTION__)) return 0;
    // Stored only after a successful read; a failed decode leaves the earlier time in place.
    if (s.isDecoding()) _dispatch_time = static_cast<int64_t>(v);
    return 1;
}

int MetaOrderScheduleMaxSubStep::routeFastPath(CvStream &s) {
    return MetaData::routeFastPath(s) &&
           route_vector(s, _proposed_start_time_deltas, "_proposed_start_time_deltas",
                        META_ORDER_MAX_SUB_STEP_DELTAS, __PRETTY_FUNCTION__);
}

int MetaOrderSchedulingAid::routeFastPath(CvStream &s) {
    return MetaData::routeFastPath(s) &&
           route_int(s, _time_delta_to_prior_T_NOW, "_time_delta_to_prior_T_NOW",
                     META_ORDER_AID_DELTA_TO_PRIOR, __PRETTY_FUNCTION__);
}

int MetaResponseMaxSubStep::routeFastPath(CvStream &s) {
    if (!MetaData::routeFastPath(s)) return 0;
    // As for the allocation's groups, a stream with no direction set ends as a failure.
    int ok = 0;
    if (s.isEncoding())
        ok = _max_sub_steps.encodeFastPath(s);
    else if (s.isDecoding())
        ok = _max_sub_steps.decodeFastPath(s);
    return traced(ok, "_max_sub_steps", META_RESPONSE_MAX_SUB_STEPS, __PRETTY_FUNCTION__);
}

int MetaResponseSchedulingAid::routeFastPath(CvStream &s) {
    const char *fn = __PRETTY_FUNCTION__;
    if (!MetaData::routeFastPath(s) ||
        !route_vector(s, _resource_consume_time_deltas, "_resource_consume_time_deltas",
                      META_RESPONSE_AID_CONSUME, fn) ||
        !route_vector(s, _resource_release_time_deltas, "_resource_release_time_deltas",
                      META_RESPONSE_AID_RELEASE, fn))
        return 0;
    // An unknown version (0) is a peer of this program's own.
    const int version = s.peer_version() > 0 ? s.peer_version() : static_cast<int>(CV_PROTOCOL_VERSION);
    // Such a peer neither sends nor expects the flags, so routing ends here with success. When
    // decoding, _flags keeps the value it had before.
    if (version <= LAST_VERSION_WITHOUT_FLAGS) return 1;
    return route_int(s, _flags, "_flags", META_RESPONSE_AID_FLAGS, fn);
}

// Decoding creates objects from the type number in the stream, so these creators must be
// registered before the first list or envelope is decoded. A new message class needs a line of its
// own here.
void register_meta_types() {
    ContextFactory &f = context_factory();
    f.add_context_allocator(MetaResourceAllocation::TYPE, MetaResourceAllocation::createNew);
    f.add_context_allocator(TaskAllocation::TYPE, TaskAllocation::createNew);
    f.add_context_allocator(TaskNodeAllocation::TYPE, TaskNodeAllocation::createNew);
    f.add_context_allocator(MetaData::TYPE, MetaData::createNew);
    f.add_context_allocator(MetaOrder::TYPE, MetaOrder::createNew);
    f.add_context_allocator(MetaResponse::TYPE, MetaResponse::createNew);
    f.add_context_allocator(MetaOrderForScheduling::TYPE, MetaOrderForScheduling::createNew);
    f.add_context_allocator(MetaResponseForScheduling::TYPE, MetaResponseForScheduling::createNew);
    f.add_context_allocator(MetaOrderAssignResources::TYPE, MetaOrderAssignResources::createNew);
    f.add_context_allocator(MetaOrderUnassignResources::TYPE, MetaOrderUnassignResources::createNew);
    f.add_context_allocator(MetaOrderStartStep::TYPE, MetaOrderStartStep::createNew);
    f.add_context_allocator(MetaOrderScheduleMaxSubStep::TYPE, MetaOrderScheduleMaxSubStep::createNew);
    f.add_context_allocator(MetaOrderSynchronize::TYPE, MetaOrderSynchronize::createNew);
    f.add_context_allocator(MetaOrderUnSynchronize::TYPE, MetaOrderUnSynchronize::createNew);
    f.add_context_allocator(MetaOrderSchedulingAid::TYPE, MetaOrderSchedulingAid::createNew);
    f.add_context_allocator(MetaResponseStepArrived::TYPE, MetaResponseStepArrived::createNew);
    f.add_context_allocator(MetaResponseMaxSubStep::TYPE, MetaResponseMaxSubStep::createNew);
    f.add_context_allocator(MetaResponseSchedulingAid::TYPE, MetaResponseSchedulingAid::createNew);
    f.add_context_allocator(MetaResponseSynchronize::TYPE, MetaResponseSynchronize::createNew);
}
