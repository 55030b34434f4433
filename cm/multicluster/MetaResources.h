// Objects exchanged between the central managers of several clusters
// (scale-across steps, their placements, orders and responses). Each type
// is made by the context factory from its type code.
#ifndef CM_MULTICLUSTER_METARESOURCES_H
#define CM_MULTICLUSTER_METARESOURCES_H

#include <cstdint>

#include "common/ContextList.h"
#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"
#include "cm/multicluster/ScaleAcrossStates.h"

#include <vector>

class Accumulator;
class CvMCluster;
class Machine_Allocation;
class cmStep;

// ---- allocation records ------------------------------------------------------
//
// How the tasks of one scale-across step are laid out on one cluster: groups
// of equally loaded nodes (TaskNodeAllocation) and the start time of the
// part (MetaResourceAllocation). A local cluster builds one from its
// placement (createMap) to offer it; the main cluster cuts orders of the
// same form from the offers; the ordered local cluster turns an order back
// into a placement (trim). They travel only in their fast-path form:
//   MetaResourceAllocation  int start time delta (119002), int index start
//                           time delta (119003), the task allocations as a
//                           ContextList fast form (119001); the cluster name
//                           is not sent
//   TaskAllocation          nothing
//   TaskNodeAllocation      int node count (118001), int tasks per node
//                           (118002), int node set id (118003); the machine
//                           placements are not sent
// Every field routed is traced under D_XDR ("%s: Routed %s (%ld) in %s\n");
// a failure is logged (catalog set 31, number 2) and stops the routing.
// encode() (the tagged form) writes nothing and answers 0. Every record has
// the key 0 and matches no key, so a decoded list always appends.

class TaskAllocation : public Context {
  public:
    enum { TYPE = 156 };
    TaskAllocation() {}
    ~TaskAllocation() override {}
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "TaskAllocation"; }
    static Context *createNew() { return new TaskAllocation(); }

    Element *key() override;
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }
    int encode(CvStream &) override { return 0; }
    int routeFastPath(CvStream &) override { return 1; }
};

class TaskNodeAllocation : public TaskAllocation {
  public:
    enum { TYPE = 157 };
    TaskNodeAllocation();
    // Releases every machine placement held.
    ~TaskNodeAllocation() override;
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "TaskNodeAllocation"; }
    static Context *createNew() { return new TaskNodeAllocation(); }
    int routeFastPath(CvStream &s) override;

    int _node_count;
    int _tasks_per_node;
    int _node_set_id;
    // Only on the offering cluster: one counted reference each.
    SimpleVector<Machine_Allocation *> _machine_allocations;
};

// Groups sort by tasks per node, largest first.
bool TaskNodeAllocation_TasksPerNode_GreaterThan(TaskNodeAllocation *a, TaskNodeAllocation *b);

class MetaResourceAllocation : public Context {
  public:
    enum { TYPE = 158 };
    MetaResourceAllocation();
    // Empties the list (each element released).
    ~MetaResourceAllocation() override;
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResourceAllocation"; }
    static Context *createNew() { return new MetaResourceAllocation(); }

    Element *key() override;
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }
    int encode(CvStream &) override { return 0; }
    // Decoding empties the list first. 1, or 0 at the first failure.
    int routeFastPath(CvStream &s) override;

    // Over the TaskNodeAllocation entries: the nodes, and nodes times
    // tasks per node.
    int getNodeCount();
    int computeTotalTasks();
    // `out` becomes the text form; "\t>>>" is appended to `indent` itself
    // (the caller's string keeps it) before the groups are written.
    string &format(string &out, string &indent);

    // An offer built from the placement `acc` computed for the step: one
    // group per distinct task count, this cluster's name, both deltas 0;
    // the accumulator keeps a reference on it. A step with a host list or
    // a task geometry gets none (null; the reason is logged).
    static MetaResourceAllocation *createMap(cmStep *step, Accumulator *acc);
    // The placement this order asks for, cut from the offer `acc` holds;
    // the new accumulator (the caller's) keeps a reference on this order.
    // Null, with the reason logged, for a step with a host list or a task
    // geometry, or when `acc` holds no offer.
    Accumulator *trim(cmStep *step, Accumulator *acc);

    int _start_time_delta;
    int _index_start_time_delta;
    string _cluster_name;  // not sent
    ContextList<TaskAllocation> _task_allocations;
};

// The step's node of that index (0 the first), or null.
class Node;
Node *step_node_at(cmStep *step, int index);

// Offers sort by total tasks, largest first.
bool MetaResourceAllocation_TotalTasks_GreaterThan(MetaResourceAllocation *a, MetaResourceAllocation *b);

// ---- meta messages ---------------------------------------------------------------
//
// The central managers of a scale-across set exchange orders (main to
// local) and responses (local to main) as lists of these messages in
// MetaCmd (172). Every message names a step by its id (empty: the dispatch
// cycle as a whole) and travels only in its fast-path form: the step id
// (a string), then the class's own fields:
//   162, 171 envelopes  int type code of the carried message (0: none), then
//                       the carried message's own fast-path form (124001,
//                       125001)
//   164 assign          the allocation's fast-path form (126001); an order
//                       without one sends an empty one
//   165 start           int dispatch time (128001): narrowed to 32 bits
//                       when sent, widened with its sign when read
//   166 max sub step    Vector<int> proposed start time deltas (129001)
//   169 aid order       int delta to the prior time origin (132001)
//   173 max sub step    ContextList fast form of allocations (134001)
//   174 aid             Vector<int> consume deltas (135001), Vector<int>
//                       release deltas (135002), int flags (135003) only
//                       with peers above version 180
// The other classes are the step id alone. A carried type code that names
// no message fails the envelope's decode (logged with the code), so the
// transaction that reads it fails whole. The codes in brackets are the
// trace codes of the routing log.
//
// The origin cluster is never sent: a receiver sets it on a carried message
// when it hands the message to the step; a message releases it when
// destroyed.

enum MetaTraceCode {
    META_ORDER_FOR_SCHEDULING_DATA = 124001,
    META_RESPONSE_FOR_SCHEDULING_DATA = 125001,
    META_ORDER_ASSIGN_ALLOCATION = 126001,
    META_ORDER_START_DISPATCH_TIME = 128001,
    META_ORDER_MAX_SUB_STEP_DELTAS = 129001,
    META_ORDER_AID_DELTA_TO_PRIOR = 132001,
    META_RESPONSE_MAX_SUB_STEPS = 134001,
    META_RESPONSE_AID_CONSUME = 135001,
    META_RESPONSE_AID_RELEASE = 135002,
    META_RESPONSE_AID_FLAGS = 135003,
    TASK_NODE_ALLOCATION_NODE_COUNT = 118001,
    TASK_NODE_ALLOCATION_TASKS_PER_NODE = 118002,
    TASK_NODE_ALLOCATION_NODE_SET_ID = 118003,
    META_ALLOCATION_TASK_ALLOCATIONS = 119001,
    META_ALLOCATION_START_TIME_DELTA = 119002,
    META_ALLOCATION_INDEX_START_TIME_DELTA = 119003
};

class MetaData : public Context {
  public:
    enum { TYPE = 160 };
    MetaData() : _origin_cluster(nullptr) {}
    ~MetaData() override;
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaData"; }
    static Context *createNew() { return new MetaData(); }

    // Key 0 for every message; no key matches; every message travels.
    Element *key() override;
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }
    // The general encoding is refused: messages travel only in fast path.
    int encode(CvStream &) override { return 0; }
    // The step id; subclasses add their own fields after it.
    int routeFastPath(CvStream &s) override;

    bool isOrder() const;
    bool isResponse() const;
    // "step <id>" or "[dispatch cycle]" for the logs.
    string target() const;

    // Replaces the origin cluster (a reference taken on the new one, the
    // old one released).
    void setOriginCluster(CvMCluster *c);
    CvMCluster *originCluster() const { return _origin_cluster; }

    string _step_id;
    CvMCluster *_origin_cluster;  // a counted reference, or null; never sent
};

class MetaOrder : public MetaData {
  public:
    enum { TYPE = 161 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrder"; }
    static Context *createNew() { return new MetaOrder(); }
};

class MetaResponse : public MetaData {
  public:
    enum { TYPE = 170 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponse"; }
    static Context *createNew() { return new MetaResponse(); }
};

// Routes a carried message: its type code (0: none), then its fast-path
// form. Decoding releases what was carried before.
int route_carried_meta_data(CvStream &s, MetaData *&carried, long code, const char *fn);

class MetaOrderForScheduling : public MetaOrder {
  public:
    enum { TYPE = 162 };
    MetaOrderForScheduling() : _meta_data(nullptr) {}
    ~MetaOrderForScheduling() override;
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderForScheduling"; }
    static Context *createNew() { return new MetaOrderForScheduling(); }
    int routeFastPath(CvStream &s) override;
    // Carries `m` (a reference taken; the one carried before released).
    void setMetaData(MetaData *m);

    MetaData *_meta_data;  // a counted reference, or null
};

class MetaResponseForScheduling : public MetaResponse {
  public:
    enum { TYPE = 171 };
    MetaResponseForScheduling() : _meta_data(nullptr) {}
    ~MetaResponseForScheduling() override;
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseForScheduling"; }
    static Context *createNew() { return new MetaResponseForScheduling(); }
    int routeFastPath(CvStream &s) override;
    void setMetaData(MetaData *m);

    MetaData *_meta_data;  // a counted reference, or null
};

class MetaOrderUnassignResources : public MetaOrder {
  public:
    enum { TYPE = 163 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderUnassignResources"; }
    static Context *createNew() { return new MetaOrderUnassignResources(); }
};

class MetaOrderAssignResources : public MetaOrder {
  public:
    enum { TYPE = 164 };
    MetaOrderAssignResources() : _meta_resource_allocation(nullptr) {}
    ~MetaOrderAssignResources() override;
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderAssignResources"; }
    static Context *createNew() { return new MetaOrderAssignResources(); }
    int routeFastPath(CvStream &s) override;
    // A reference taken on `m`; the one held before released.
    void setAllocation(MetaResourceAllocation *m);

    MetaResourceAllocation *_meta_resource_allocation;  // a counted reference, or null
};

class MetaOrderStartStep : public MetaOrder {
  public:
    enum { TYPE = 165 };
    MetaOrderStartStep() : _dispatch_time(0) {}
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderStartStep"; }
    static Context *createNew() { return new MetaOrderStartStep(); }
    int routeFastPath(CvStream &s) override;

    int64_t _dispatch_time;
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
  public:
    enum { TYPE = 166 };
    MetaOrderScheduleMaxSubStep() : _proposed_start_time_deltas(0, 5) {}
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
    static Context *createNew() { return new MetaOrderScheduleMaxSubStep(); }
    int routeFastPath(CvStream &s) override;

    Vector<int> _proposed_start_time_deltas;
};

class MetaOrderSynchronize : public MetaOrder {
  public:
    enum { TYPE = 167 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderSynchronize"; }
    static Context *createNew() { return new MetaOrderSynchronize(); }
};

class MetaOrderUnSynchronize : public MetaOrder {
  public:
    enum { TYPE = 168 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderUnSynchronize"; }
    static Context *createNew() { return new MetaOrderUnSynchronize(); }
};

class MetaOrderSchedulingAid : public MetaOrder {
  public:
    enum { TYPE = 169 };
    MetaOrderSchedulingAid() : _time_delta_to_prior_T_NOW(0) {}
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderSchedulingAid"; }
    static Context *createNew() { return new MetaOrderSchedulingAid(); }
    int routeFastPath(CvStream &s) override;

    int _time_delta_to_prior_T_NOW;
};

class MetaResponseStepArrived : public MetaResponse {
  public:
    enum { TYPE = 172 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseStepArrived"; }
    static Context *createNew() { return new MetaResponseStepArrived(); }
};

class MetaResponseMaxSubStep : public MetaResponse {
  public:
    enum { TYPE = 173 };
    // Counted references on, deletion off.
    MetaResponseMaxSubStep() : _max_sub_steps(0, 0, true) {}
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseMaxSubStep"; }
    static Context *createNew() { return new MetaResponseMaxSubStep(); }
    int routeFastPath(CvStream &s) override;

    ContextList<MetaResourceAllocation> _max_sub_steps;
};

class MetaResponseSchedulingAid : public MetaResponse {
  public:
    enum { TYPE = 174 };
    enum { TOP_DOG_LIMIT_REACHED = 0x1 };
    // Peers of this version and below neither send nor read the flags.
    enum { LAST_VERSION_WITHOUT_FLAGS = 180 };
    MetaResponseSchedulingAid()
        : _resource_consume_time_deltas(0, 5), _resource_release_time_deltas(0, 5), _flags(0) {}
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseSchedulingAid"; }
    static Context *createNew() { return new MetaResponseSchedulingAid(); }
    int routeFastPath(CvStream &s) override;

    Vector<int> _resource_consume_time_deltas;
    Vector<int> _resource_release_time_deltas;
    int _flags;
};

class MetaResponseSynchronize : public MetaResponse {
  public:
    enum { TYPE = 175 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseSynchronize"; }
    static Context *createNew() { return new MetaResponseSynchronize(); }
};

// Registers every record and message above with the context factory, in
// the order the negotiator does it before it serves anything.
void register_meta_types();

#endif
