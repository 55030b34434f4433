// Placement records: a placement of a step is built up machine by machine
// before it is committed.
//
//   Machine_Allocation  one machine's share of a step: tasks placed there,
//                       the adapter allocation of each of its adapters, the
//                       CPU and adapter usages the tasks would take, the
//                       affinity preference level (reference counted; the
//                       last rel_ref deletes it)
//   Accumulator         one placement attempt of one step: per node the
//                       chosen allocations, the node selection's slots and
//                       machine bit maps, the task count, the fabric tried
//                       and the next attempt
//   Slot, Machine_Tasks singly linked ordered lists of the node selection
//   StepResources       raises or lowers the requirement amounts of the
//                       consumable resources a step's requirements name
//
// The records never lock what they point to: their callers hold the
// machine and step locks. Only Machine_Allocation's count has a lock.
#ifndef CM_SCHED_PLACEMENT_H
#define CM_SCHED_PLACEMENT_H

#include <atomic>
#include <vector>

#include "common/SimpleVector.h"
#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/threads/Semaphore.h"

class CpuUsage;
class CvCluster;
class CvMachine;
class MetaResourceAllocation;
class cmMachine;
class cmVqPartition;

class Machine_Allocation final {
  public:
    Machine_Allocation();
    ~Machine_Allocation();  // not virtual: the last rel_ref deletes
    Machine_Allocation(const Machine_Allocation &) = delete;

    virtual int get_ref(const char *tag);
    // Deletes the record when the count reaches 0; a release below 0 is a
    // fatal internal error.
    virtual int rel_ref(const char *tag);
    virtual int display_ref();

    // Copies the machine, tasks, resource-set count, preference level and
    // the usages (one reference on each); not the adapter allocations nor
    // the count.
    Machine_Allocation &operator=(const Machine_Allocation &other);

    // The allocation for the adapter, made when missing.
    CvAdapter_Allocation *getAdapterAllocation(CvAdapter &adapter);
    // Exchanges the whole tables; each allocation then names its new table.
    void swapAdpAllocations(CvAdapterAllocationTable &other);
    // Deletes every adapter allocation; the table is left empty.
    void clearAdpAllocations();
    // Takes a reference on each non-null usage of both ranges and puts them
    // in front of the ones held; sets rset_count and pref_level.
    void addUsages(std::vector<CpuUsage *>::iterator cpu_begin, std::vector<CpuUsage *>::iterator cpu_end,
                   std::vector<CvAdapterUsage *>::iterator adapter_begin,
                   std::vector<CvAdapterUsage *>::iterator adapter_end, const int &rset, const int &pref);
    // Keeps the first num_tasks usages of each kind.
    void scrubUsages();

    cmMachine *machine;  // not owned
    int num_tasks;
    int pref_level;
    CvAdapterAllocationTable adapter_allocations;  // values owned
    std::vector<CpuUsage *> cpu_usages;            // a reference each
    std::vector<CvAdapterUsage *> adapter_usages;  // a reference each
    int rset_count;
    std::atomic<int> ref_count;

  private:
    void releaseUsages();
};

struct Slot {
    Slot() : index(0), machine(nullptr), key(0), prefer(0), allocation(nullptr), link(nullptr) {}

    // Into the list at head, ascending key, after every slot whose key is
    // not greater.
    void order_insert(Slot **head);
    // Frees this slot and every later one (with their allocations' refs).
    void delete_list();
    // Keeps the head and `count` slots after it; frees the rest and answers
    // how many were freed.
    static int within_bound(Slot **head, int count);

    int index;
    cmMachine *machine;  // not owned
    long key;
    int prefer;
    Machine_Allocation *allocation;  // a reference, or null
    Slot *link;
};

struct Machine_Tasks {
    Machine_Tasks() : tasks(0), allocation(nullptr), link(nullptr) {}

    // Into the list at head, descending tasks, after every entry whose tasks
    // are not smaller.
    void order_insert(Machine_Tasks **head);
    void delete_list();

    int tasks;
    Machine_Allocation *allocation;  // a reference, or null
    Machine_Tasks *link;
};

class Accumulator {
  public:
    explicit Accumulator(int max_nodes);
    ~Accumulator();
    Accumulator(const Accumulator &) = delete;
    Accumulator &operator=(const Accumulator &) = delete;

    void incrementTaskCount(int n) { task_count += n; }
    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }
    void setMetaResourceAllocation(MetaResourceAllocation *m);

    // f(allocation) on every allocation of each node's runlist, then its
    // non_pref_list, node by node; answers 0.
    template <class F>
    int traverseMachineAllocations(F f) {
        for (int i = 0; i < max_nodes; ++i) {
            UiLink<Machine_Allocation> *c = nullptr;
            for (Machine_Allocation *a = runlist[i].next(c); a != nullptr; a = runlist[i].next(c)) f(a);
            c = nullptr;
            for (Machine_Allocation *a = non_pref_list[i].next(c); a != nullptr; a = non_pref_list[i].next(c))
                f(a);
        }
        return 0;
    }

    UiList<Machine_Allocation> *runlist;        // [max_nodes], a reference each
    UiList<Machine_Allocation> *non_pref_list;  // [max_nodes], a reference each
    Slot **slots;                               // [max_nodes], owned lists
    int *num_slot;                              // [max_nodes]
    Vector<int> machine_rows;
    int master;
    int worker;
    int top_row;
    unsigned long long fabric;
    SimpleVector<BitVector *> checkHistory;  // owned
    SimpleVector<BitVector *> reusable;      // owned
    BitVector *unusable;                     // owned
    int task_count;
    int max_nodes;
    Accumulator *next;                        // owned chain
    cmVqPartition *partition;                 // a reference, or null
    MetaResourceAllocation *meta_allocation;  // a reference, or null
};

// Whether the machine is on the path (a machine tree such as the server
// path); the caller holds the path's lock or is the thread that changes it.
template <class Path, class M>
bool on_path(Path &path, M *machine) {
    typename Path::Path walk(0, 5);
    M *found = path.do_find(walk, machine);
    if (found == nullptr) return false;
    found->rel_ref(nullptr);
    return true;
}

// Raises (increase) or lowers the requirement amounts of the resources a
// step's requirements name, `count` times each requirement's value: looked
// up on the machine, then the cluster (scope 1), on the machine only (2),
// or on the cluster only (4); only resources of kind 2 unless all_kinds.
class StepResources : public ResourceReqFunctor {
  public:
    enum { SCOPE_MACHINE_THEN_CLUSTER = 1, SCOPE_MACHINE = 2, SCOPE_CLUSTER = 4 };

    StepResources(const char *caller, bool all_kinds, int scope, CvMachine *machine, CvCluster *cluster,
                  int count, bool increase)
        : caller(caller),
          all_kinds(all_kinds),
          scope(scope),
          _machine(machine),
          _cluster(cluster),
          count(count < 0 ? 0 : count),
          increase(increase) {}
    bool operator()(CvResourceReq *req) override;

    string caller;
    bool all_kinds;
    int scope;
    CvMachine *_machine;  // not owned
    CvCluster *_cluster;  // not owned
    int count;
    bool increase;
};

#endif
