// The clusters of a scale-across step (see StepClusters.h) and the step's
// walkers over them.
#include "schedd/multicluster/StepClusters.h"

#include <cstring>

#include "common/ContextList.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Node.h"
#include "cvapi/objects/ContextFactory.h"
#include "schedd/store/LmJob.h"

namespace {

// Keeps a scale-across step's clusters and the step's data for each one, and moves them over
// streams. The step owns a list of pairs, a cluster with its LmClusterAttribute, which is made on
// first use and walked with a cursor that clusterAttribute turns into the record. What goes out
// depends on the stream's route flag, tested both by the step's encoders and by the record's own
// encode. Clusters without a job map count as not scheduled: they are left out of query and
// negotiator answers and dropped when the list is prepared. Reordering code unlinks a pair and
// builds a new one around the same objects.
const char kEncodeFn[] = "virtual int LmClusterAttribute::encode(CvStream&)";

// Sends one variable of the record and logs the outcome, success only under D_XDR but a failure
// under D_ALWAYS. The result of route_variable is passed back, so encode can chain calls with &&
// and stop at the first failure.
int route_traced(LmClusterAttribute &a, CvStream &s, CV_Specification spec) {
    int ok = a.route_variable(s, spec);
    if (ok)
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_to_string(spec),
                 static_cast<long>(spec), kEncodeFn);
    else
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_to_string(spec), static_cast<long>(spec), kEncodeFn);
    return ok;
}

// A null block counts as success and puts nothing on the stream, not even its specification. That
// is why the specification goes out here, together with the bytes, and not in the caller.
int route_block(CvStream &s, int spec, datum *block) {
    if (!block) return 1;
    return s.route(spec) && s.route(*block);
}

// Frees the old block before the new bytes are copied, so bytes must not point into the block
// being replaced. Null bytes or a negative length leave the slot null. Length 0 with non-null
// bytes leaves a block of size 0, which still counts as present: hasJobMap() is then true.
void replace_block(datum *&slot, const char *bytes, int length) {
    if (slot) {
        delete[] slot->dptr;
        delete slot;
        slot = nullptr;
    }
    if (!bytes || length < 0) return;
    slot = new datum{nullptr, 0};
    if (length > 0) {
        slot->dptr = new char[static_cast<size_t>(length)];
        memcpy(slot->dptr, bytes, static_cast<size_t>(length));
    }
    slot->dsize = length;
}

// Reads a block into the slot (made when absent; its old bytes freed).
int read_block(CvStream &s, datum *&slot) {
    if (!slot) slot = new datum{nullptr, 0};
    delete[] slot->dptr;
    // Pointer and size are cleared before the route, so that the slot never holds the freed
    // address if the read fails.
    slot->dptr = nullptr;
    slot->dsize = 0;
    return s.route(*slot);
}

// Consumes the element: it is freed here and must not be used afterwards. A null element reads as
// 0.
int int_of(Element *e) {
    int v = e ? e->to_int() : 0;
    Element::free_elem(e);
    return v;
}

}  // namespace

void cv_register_cluster_attribute() {
    // The initializer of a function-local static runs once, so the allocator is registered on the
    // first call and later calls do nothing. That lets decodeStepClusters call this on every
    // decode.
    static bool done = [] {
        context_factory().add_context_allocator(CV_CLUSTER_ATTRIBUTE, &LmClusterAttribute::createNew);
        return true;
    }();
    (void)done;
}

// ---- LmClusterAttribute -----------------------------------------------------------

LmClusterAttribute::~LmClusterAttribute() {
    if (jobMap) {
        dprintfx(D_TESSEL, "SA: Freeing job map buffer.\n");
        // Length -1 together with null bytes asks replace_block only to free; the slot ends null.
        replace_block(jobMap, nullptr, -1);
    }
    if (credentialMap) {
        dprintfx(D_TESSEL, "SA: Freeing cred map buffer.\n");
        replace_block(credentialMap, nullptr, -1);
    }
    // Goes through the setter so that the reference taken there is given back under the same tag.
    // With no cluster set it returns at once.
    mCluster(nullptr);
    // The machines (each Status, then its machine) go with the set.
}

namespace {

// Asked again on every reference change, so the trace follows the debug flags as they are switched
// at run time.
bool trace_refs() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_TESSEL); }

}  // namespace

int LmClusterAttribute::get_ref(const char *label) {
    const int n = CvClusterAttribute::get_ref(label);
    if (trace_refs())
        dprintfx(D_ALWAYS, "+REF(CVCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n,
                 label ? label : "NULL");
    return n;
}

// After the base call this object may no longer exist, so the code below it uses only locals and
// the caller's label, no member.
int LmClusterAttribute::rel_ref(const char *label) {
    // Read before the count may reach 0 and the record go.
    const bool trace = trace_refs();
    const int n = CvClusterAttribute::rel_ref(label);
    if (trace)
        dprintfx(D_ALWAYS, "-REF(CVCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n,
                 label ? label : "NULL");
    return n;
}

// Setting the cluster already held changes no count. Otherwise the new one is referenced before
// the old one is released, so a release that frees the old cluster cannot take the new one with
// it.
void LmClusterAttribute::mCluster(CvMCluster *c) {
    static const char *const tag = "LmClusterAttribute::mCluster(CvMCluster*)";
    if (c == cluster) return;
    if (c) c->get_ref(tag);
    if (cluster) cluster->rel_ref(tag);
    cluster = c;
}

void LmClusterAttribute::setJobMap(const char *bytes, int length) { replace_block(jobMap, bytes, length); }

void LmClusterAttribute::setCredentialMap(const char *bytes, int length) {
    replace_block(credentialMap, bytes, length);
}

int LmClusterAttribute::encode(CvStream &s) {
    const unsigned flag = s.route_flag();
    if (flag == LmJobStructure::JOB_QUEUE_ROUTE_FLAG) {
        // The chain stops at the first variable that fails, and then neither block is written. The
        // blocks come last, each behind its own specification, and an absent one leaves no trace
        // on the stream.
        int ok = route_traced(*this, s, CV_CLUSTER_ATTR_STATE) &&
                 route_traced(*this, s, CV_CLUSTER_ATTR_MACHINES) &&
                 route_traced(*this, s, CV_CLUSTER_ATTR_DISPATCH_TIME) &&
                 route_traced(*this, s, CV_CLUSTER_ATTR_RESOURCES_RECEIVED);
        if (!ok) return 0;
        return route_block(s, CV_CLUSTER_ATTR_JOB_MAP, jobMap) &&
               route_block(s, CV_CLUSTER_ATTR_CRED_MAP, credentialMap);
    }
    if (flag == 0x2100001fu) return route_traced(*this, s, CV_CLUSTER_ATTR_MACHINES);
    // A flag that wants nothing from this record is a success, not an error, so the surrounding
    // route goes on.
    return 1;
}

// Reads the value that belongs to one specification already taken from the stream. Blocks and
// machines are read into the members themselves, while the three numbers arrive as elements that
// are converted and freed. Specifications not known here go to the base class.
int LmClusterAttribute::decode(CV_Specification spec, CvStream &s) {
    switch (spec) {
        case CV_CLUSTER_ATTR_JOB_MAP:
            return read_block(s, jobMap);
        case CV_CLUSTER_ATTR_CRED_MAP:
            return read_block(s, credentialMap);
        case CV_CLUSTER_ATTR_MACHINES: {
            // Points at the member set, so the decode works on the existing set instead of being
            // handed a null element to make.
            Element *into = &machines;
            return Element::route_decode(s, into);
        }
        case CV_CLUSTER_ATTR_STATE:
        case CV_CLUSTER_ATTR_DISPATCH_TIME:
        case CV_CLUSTER_ATTR_RESOURCES_RECEIVED: {
            Element *e = nullptr;
            // On failure the member keeps its former value, since it is assigned only after the
            // element has arrived.
            if (!Element::route_decode(s, e)) return 0;
            if (spec == CV_CLUSTER_ATTR_STATE)
                state = int_of(e);
            else if (spec == CV_CLUSTER_ATTR_RESOURCES_RECEIVED)
                resourcesReceived = int_of(e);
            else
                dispatchTime = static_cast<int64_t>(int_of(e));
            return 1;
        }
        default:
            return CvClusterAttribute::decode(spec, s);
    }
}

// The numbers come back as newly allocated elements, but the machines as the address of the member
// set itself, which stays part of this record. The job map and credential map are not available
// here and end in the null return; encode writes them through route_block.
Element *LmClusterAttribute::fetch(CV_Specification spec) {
    switch (spec) {
        case CV_CLUSTER_ATTR_STATE:
            return Element::allocate_int(state);
        case CV_CLUSTER_ATTR_MACHINES:
            return &machines;
        case CV_CLUSTER_ATTR_DISPATCH_TIME:
            return Element::allocate_int(static_cast<int>(dispatchTime));
        case CV_CLUSTER_ATTR_RESOURCES_RECEIVED:
            return Element::allocate_int(resourcesReceived);
        default:
            break;
    }
    static const char *const fn = "virtual Element* LmClusterAttribute::fetch(CV_Specification)";
    dprintfx(D_FULLDEBUG | D_NLS, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
             dprintf_command(), fn, specification_to_string(spec), static_cast<long>(spec));
    dprintfx(D_FULLDEBUG | D_NLS, 31, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), fn, specification_to_string(spec), static_cast<long>(spec));
    return nullptr;
}

// Takes ownership of value and frees it in every case, also when the specification is not one of
// the three. It returns 1 even for a null value or an unknown specification, so the result does
// not tell whether something was stored. The state is set under CV_STEP_STATE here, while fetch
// and decode use CV_CLUSTER_ATTR_STATE.
int LmClusterAttribute::insert(CV_Specification spec, Element *value) {
    if (value) {
        if (spec == CV_STEP_STATE) state = value->to_int();
        if (spec == CV_CLUSTER_ATTR_DISPATCH_TIME) dispatchTime = static_cast<int64_t>(value->to_int());
        if (spec == CV_CLUSTER_ATTR_RESOURCES_RECEIVED) resourcesReceived = value->to_int();
    }
    Element::free_elem(value);
    return 1;
}

// Finds the machine by address, not by name, so the caller must pass the object that this set
// holds. A machine already in front returns true with the list untouched, and one not found
// returns false, also without a change.
bool LmClusterAttribute::moveMachineToFront(CvMachine *machine) {
    typedef AttributedSet<CvMachine, Status>::AttributedAssociation Pair;
    UiList<Pair> &l = machines.getList();
    UiLink<Pair> *c = nullptr;
    Pair *p = l.next(c);
    if (p && p->object == machine) return true;
    while (p && p->object != machine) p = l.next(c);
    if (!p) return false;
    Status *status = p->attribute;
    // Between the delete of the old pair and the making of the new one no pair holds the Status,
    // so this extra reference keeps it alive.
    status->get_ref("LmClusterAttribute::moveMachineToFront");
    l.delete_next(c);
    delete p;
    UiLink<Pair> *head = nullptr;
    l.insert_first(new Pair(*machine, status), head);
    status->rel_ref("LmClusterAttribute::moveMachineToFront");
    return true;
}

// ---- the step's cluster list ----------------------------------------------------------

CvMCluster *LmStep::firstStepCluster(ClusterCursor &c) {
    // Without a list the cursor is left as the caller set it. With one it is reset to null, the
    // position before the first link, so any old cursor may be passed in.
    if (!_clusters) return nullptr;
    c = nullptr;
    StepClusterList::AttributedAssociation *a = _clusters->next(c);
    return a ? a->object : nullptr;
}

CvMCluster *LmStep::nextStepCluster(ClusterCursor &c) {
    if (!_clusters) return nullptr;
    StepClusterList::AttributedAssociation *a = _clusters->next(c);
    return a ? a->object : nullptr;
}

// On a match the cursor stays on the cluster found, so clusterAttribute(c) then gives that
// cluster's record. The first cluster of that name wins.
CvMCluster *LmStep::stepCluster(const string &name, ClusterCursor &c) {
    for (CvMCluster *m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c))
        if (strcmpx(m->name().chars(), name.chars()) == 0) return m;
    return nullptr;
}

// A null cursor, as before the first step of a walk, gives null, so callers test the result before
// using it.
LmClusterAttribute *LmStep::clusterAttribute(ClusterCursor c) {
    if (!_clusters || !c || !c->element) return nullptr;
    return c->element->attribute;
}

StepClusterList *LmStep::getStepClusters() {
    if (!_clusters) _clusters = new StepClusterList();
    return _clusters;
}

// Adding a cluster twice is harmless: the second call returns the record made by the first, with
// its data. Clusters are compared by address, and new ones go to the end, so the list keeps the
// order of adding.
LmClusterAttribute *LmStep::addStepCluster(CvMCluster *cluster) {
    if (!cluster) return nullptr;
    UiList<StepClusterList::AttributedAssociation> &l = getStepClusters()->getList();
    ClusterCursor c = nullptr;
    for (StepClusterList::AttributedAssociation *a = l.next(c); a != nullptr; a = l.next(c))
        if (a->object == cluster) return a->attribute;
    StepClusterList::AttributedAssociation *a = new StepClusterList::AttributedAssociation(*cluster);
    l.insert_last(a);
    return a->attribute;
}

void LmStep::addStepClusters(const std::vector<CvMCluster *> &clusters) {
    for (CvMCluster *c : clusters) addStepCluster(c);
}

void LmStep::removeStepCluster(CvMCluster *cluster) {
    if (!_clusters) return;
    UiList<StepClusterList::AttributedAssociation> &l = _clusters->getList();
    ClusterCursor c = nullptr;
    for (StepClusterList::AttributedAssociation *a = l.next(c); a != nullptr; a = l.next(c)) {
        if (a->object != cluster) continue;
        l.delete_next(c);
        delete a;
        // Stops at the first match, which is enough because addStepCluster enters a cluster only
        // once. It also means that the cursor is not used after the unlink.
        return;
    }
}

void LmStep::removeAllStepClusters() {
    // Only the entries go; the list object stays, so _clusters may be non-null and empty.
    if (_clusters) _clusters->clearList();
}

void LmStep::removeStepClusters(const std::vector<CvMCluster *> &gone) {
    if (!_clusters) return;
    for (CvMCluster *g : gone) removeStepCluster(g);
}

// Drops every cluster that has no job map. With A (map), B (none) and C (map), B is unlinked, the
// cursor falls back to A, and the next step reaches C. Advancing before the delete would lose the
// place in the list.
void LmStep::prepareStepClusters() {
    if (!_clusters) return;
    UiList<StepClusterList::AttributedAssociation> &l = _clusters->getList();
    ClusterCursor c = nullptr;
    StepClusterList::AttributedAssociation *a = l.next(c);
    while (a) {
        if (a->attribute && a->attribute->hasJobMap()) {
            a = l.next(c);
            continue;
        }
        // Unlinking leaves the cursor on the link before: the walk goes on
        // from there.
        l.delete_next(c);
        delete a;
        a = l.next(c);
    }
}

// Sets the same state in every cluster record; the step's own state is not touched.
void LmStep::markClusterStates(int s) {
    ClusterCursor c = nullptr;
    for (CvMCluster *m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c))
        if (LmClusterAttribute *a = clusterAttribute(c)) a->state = s;
}

int LmStep::stepClusterCount() const { return _clusters ? _clusters->count() : 0; }

// Resets what a dispatch left in each cluster record, then lets the base class clear the step
// itself. The clusters stay in the list and keep their job and credential maps, so hasJobMap() is
// unchanged afterwards.
void LmStep::removeDispatchData() {
    ClusterCursor c = nullptr;
    for (CvMCluster *m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c)) {
        LmClusterAttribute *a = clusterAttribute(c);
        if (!a) continue;
        a->machines.clearList();
        a->resourcesReceived = 0;
        a->state = Step::IDLE;
        a->dispatchTime = 0;
    }
    Step::removeDispatchData();
}

// ---- the machine lists of a start -------------------------------------------------------

namespace {

typedef AttributedSet<CvMachine, Status>::AttributedAssociation ClusterMachine;

bool scale_across(LmStep *st) { return (st->stepVars()->_flags & LmStep::SCALE_ACROSS) != 0; }

}  // namespace

// Appends machine names to nodes, one inner vector for each cluster of a scale-across step, or a
// single vector for any other step. Names are added behind what the caller already has there, so
// pass an empty vector for a fresh result.
void LmStep::getStartdNodes(std::vector<std::vector<string>> &nodes) {
    static const char *const fn = "void LmStep::getStartdNodes(Vector<Vector<string> >&)";
    if (!scale_across(this)) {
        StepMachineCursor mc = nullptr;
        for (CvMachine *m = getFirstMachine(mc); m != nullptr; m = getNextMachine(mc)) {
            // The vector is made only when a machine turns up, so a step without machines leaves
            // nodes empty rather than holding one empty list.
            if (nodes.empty()) nodes.resize(1);
            nodes[0].push_back(m->name());
        }
        return;
    }
    size_t k = 0;
    ClusterCursor c = nullptr;
    for (CvMCluster *cl = firstStepCluster(c); cl != nullptr; cl = nextStepCluster(c)) {
        LmClusterAttribute *a = clusterAttribute(c);
        if (!a) continue;  // takes no index
        dprintfx(D_HIERARCHICAL, "%s: Step %s, cluster %s, machine count is %d.\n", fn, id().chars(),
                 cl->name().chars(), a->machines.count());
        UiLink<ClusterMachine> *mc = nullptr;
        for (ClusterMachine *p = a->machines.next(mc); p != nullptr; p = a->machines.next(mc)) {
            // Grows only when a machine is stored. Clusters with 2, 0 and 1 machines give vectors
            // of size 2, 0 and 1, but a last cluster without machines gets no vector at all, so
            // nodes may be shorter than the number of clusters.
            if (nodes.size() <= k) nodes.resize(k + 1);
            dprintfx(D_HIERARCHICAL,
                     "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n", fn,
                     id().chars(), cl->name().chars(), p->object->name().chars(),
                     static_cast<int>(nodes[k].size()), static_cast<int>(k));
            nodes[k].push_back(p->object->name());
        }
        ++k;
    }
}

// Finds the node that owns the master task, takes that node's first usage with a machine name, and
// looks the name up among the step's machines. Later usages are not tried: if that one name is not
// found the answer is null, as it is without a master task.
CvMachine *LmStep::masterMachine() {
    Task *master = masterTask();
    if (!master) return nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            if (t != master) continue;
            for (NodeMachineUsage *u : n->machineUsages()) {
                if (u->machineName().empty()) continue;
                StepMachineCursor mc = nullptr;
                for (CvMachine *m = getFirstMachine(mc); m != nullptr; m = getNextMachine(mc))
                    if (m->name() == u->machineName()) return m;
                return nullptr;
            }
            return nullptr;
        }
    }
    return nullptr;
}

// Puts the master task's machine first in the step's list, then first in the share of the first
// cluster that has it, and finally moves that cluster to the front of the cluster list. Nothing
// changes when there is no master machine.
void LmStep::moveMasterMachineToFront() {
    static const char *const fn = "void LmStep::moveMasterMachineToFront()";
    CvMachine *machine = masterMachine();
    if (!machine) return;
    machine->get_ref(fn);
    // A copy, because the cluster part below still compares names after the reference on the
    // machine has been given back.
    const string name = machine->name();
    UiList<StepMachineList::AttributedAssociation> &l = _machines.getList();
    StepMachineCursor c = nullptr;
    StepMachineList::AttributedAssociation *p = l.next(c);
    // A machine already in front skips only this relinking; the clusters below are still put in
    // order.
    if (p && p->object != machine) {
        while (p && p->object != machine) p = l.next(c);
        if (p) {
            Status *status = p->attribute;
            if (status) status->get_ref(fn);
            l.delete_next(c);
            delete p;
            StepMachineCursor head = nullptr;
            l.insert_first(new StepMachineList::AttributedAssociation(*machine, status), head);
            if (status) status->rel_ref(fn);
        }
    }
    machine->rel_ref(fn);
    if (!_clusters) return;
    UiList<StepClusterList::AttributedAssociation> &cl = _clusters->getList();
    ClusterCursor cc = nullptr;
    for (StepClusterList::AttributedAssociation *a = cl.next(cc); a != nullptr; a = cl.next(cc)) {
        LmClusterAttribute *attr = a->attribute;
        if (!attr) continue;
        // The cluster's share names the machine by its own object.
        CvMachine *mine = nullptr;
        UiLink<ClusterMachine> *mc = nullptr;
        for (ClusterMachine *m = attr->machines.next(mc); m != nullptr && !mine; m = attr->machines.next(mc))
            if (m->object->name() == name) mine = m->object;
        // A cluster without the machine is passed over. The first one that has it ends the walk,
        // whether or not the cluster itself must move.
        if (!mine || !attr->moveMachineToFront(mine)) continue;
        if (cl.first() && cl.first()->element == a) return;
        CvMCluster *cluster = a->object;
        // The cluster and its record must outlive the deleted pair, since the new pair is built
        // from both. The references are dropped only after the insert.
        cluster->get_ref(fn);
        attr->get_ref(fn);
        cl.delete_next(cc);
        delete a;
        ClusterCursor head = nullptr;
        cl.insert_first(new StepClusterList::AttributedAssociation(*cluster, attr), head);
        attr->rel_ref(fn);
        cluster->rel_ref(fn);
        return;
    }
}

// Chooses the form by the route flag: queries and the negotiator get their own selections, and the
// job queue file gets the whole list, but only for a step marked SCALE_ACROSS. Any other flag
// writes nothing and succeeds.
int LmStep::encodeStepClusters(CvStream &s, const CvField &f) {
    if (s.route_flag() == QUERY_ROUTE_FLAG) return encodeQueriedClusters(s);
    if (s.route_flag() == ALL_JOBS_ROUTE_FLAG) return encodeNegotiatorClusters(s);
    if (s.route_flag() != LmJobStructure::JOB_QUEUE_ROUTE_FLAG) return 1;
    if (!_clusters || !(stepVars()->_flags & SCALE_ACROSS)) return 1;
    return Context::route_spec(s, f.spec) && _clusters->route(s);
}

// A job query's answer: the clusters the step was scheduled to (those
// holding a job map) under 40120, then their records in the same order
// under 40126; nothing when there are none.
int LmStep::encodeQueriedClusters(CvStream &s) {
    ContextList<CvMCluster> clusters;
    ContextList<LmClusterAttribute> attributes;
    ClusterCursor c = nullptr;
    for (CvMCluster *m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c)) {
        LmClusterAttribute *a = clusterAttribute(c);
        // The cluster and its record are added to both lists or to neither, so entry n of one
        // belongs to entry n of the other. With A and C holding maps and B not, the lists are A, C
        // and the records of A, C.
        if (!a || !a->hasJobMap()) continue;
        clusters.insert_last(m);
        attributes.insert_last(a);
    }
    if (clusters.count() == 0) return 1;
    return Context::route_spec(s, CV_STEP_CLUSTER_LIST) && clusters.route(s) &&
           Context::route_spec(s, CV_STEP_CLUSTER_ATTRIBUTES) && attributes.route(s);
}

// All jobs to the negotiator: the clusters that hold a job map (40120),
// then the machines the step's nodes use (40123) and its tasks (40124), so
// that a negotiator that lost its records of a running scale-across step
// counts them again; nothing when no cluster holds a job map.
int LmStep::encodeNegotiatorClusters(CvStream &s) {
    ContextList<CvMCluster> clusters;
    ClusterCursor c = nullptr;
    for (CvMCluster *m = firstStepCluster(c); m != nullptr; m = nextStepCluster(c)) {
        LmClusterAttribute *a = clusterAttribute(c);
        if (a && a->hasJobMap()) clusters.insert_last(m);
    }
    if (clusters.count() == 0) return 1;
    if (!Context::route_spec(s, CV_STEP_CLUSTER_LIST) || !clusters.route(s)) return 0;
    int machines = 0, tasks = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            // The first usage with neither a machine nor a name ends the count for this node; the
            // walk goes on with the next node.
            if (u == nullptr || (u->machine() == nullptr && u->machineName().empty())) break;
            ++machines;
            // The tasks are counted per usage: a usage with count 2 on a node whose
            // initiatorCount(0) is 4 adds 1 machine and 8 tasks.
            tasks += u->count() * n->initiatorCount(0);
        }
    }
    for (const auto &[spec, value] : {std::make_pair(CV_STEP_SCALE_ACROSS_MACHINES, machines),
                                      std::make_pair(CV_STEP_SCALE_ACROSS_TASKS, tasks)}) {
        // A total of zero is not sent, so the reader must take a missing value as none.
        if (value <= 0) continue;
        Element *e = Element::allocate_int(value);
        const int ok = Context::route_spec(s, spec) && Element::route_encode(s, e);
        // Freed before the result is tested, so a failed route does not leak the element.
        e->deallocate();
        if (!ok) return 0;
    }
    return 1;
}

int LmStep::decodeStepClusters(CvStream &s, const CvField &) {
    // The record type must be known to the context factory before the list is decoded, because the
    // records on the stream are made through it.
    cv_register_cluster_attribute();
    if (!_clusters) _clusters = new StepClusterList();
    Element *into = _clusters;
    int ok = Element::route_decode(s, into);
    // A list read back from the job queue file is cut down at once to the clusters that hold a job
    // map. This is done whatever the result of the read, which is still returned.
    if (s.route_flag() == LmJobStructure::JOB_QUEUE_ROUTE_FLAG) prepareStepClusters();
    return ok;
}
