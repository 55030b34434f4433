// The main cluster's meta scheduler: given the offers the local clusters
// of a scale-across set answered for one step, it decides which clusters
// run which part of the step, orders the chosen clusters to assign (and,
// for a start now, to start) their parts, and books the step on the
// central manager's own machine.
//
// Negotiator thread only. The offers and the solution are lists of
// MetaResourceAllocation that hold a reference on each element.
#ifndef CM_MULTICLUSTER_METASCHEDULER_H
#define CM_MULTICLUSTER_METASCHEDULER_H

#include <vector>

#include "common/ContextList.h"
#include "cvapi/base/dprintf.h"
#include "cm/multicluster/MetaResources.h"

class cmStep;

class MetaScheduler {
  public:
    typedef ContextList<MetaResourceAllocation> Allocations;

    // Chooses the strategy by the step's shape: a step without host list,
    // task geometry and blocking is placed by nodes, one with unlimited
    // blocking (1) by packing, one with a blocking factor by blocking. A
    // step with a host list or a task geometry is not placed here: false,
    // with its reason recorded. True when allocations were appended to
    // `solution`.
    static bool schedule_step(cmStep *step, Allocations &offers, Allocations &solution);
    // First fit over the offers sorted by total tasks (largest first), then
    // replacement of chosen offers by later ones that do as well; the
    // solution gets one allocation per chosen cluster with the step's tasks
    // per node. False (the reasons text recorded) when no prefix fits.
    static bool schedule_by_nodes(cmStep *step, Allocations &offers, Allocations &solution);
    // Unlimited blocking: the offers sorted by total tasks, largest first,
    // each filled group by group (most tasks per node first) until the
    // step's maximum instance count is placed; every visited cluster gets
    // an allocation and a "can run" reason. False, with the count placed
    // as a reason, when the offers together are too small.
    static bool schedule_by_packing(cmStep *step, Allocations &offers, Allocations &solution);
    // A blocking factor: the first prefix of the sorted offers with room
    // for every whole block and the remainder, then each chosen offer
    // swapped for a later one whose assignment weighs strictly less.
    static bool schedule_by_blocking(cmStep *step, Allocations &offers, Allocations &solution);
    // Assigns the blocks of `tasks` (and the remainder) to the offers at
    // the positions `chosen` of `sorted_offers`, pass by pass: each node
    // takes whole blocks, at most one node the remainder on top of its
    // blocks; a group is split when only some of its nodes take one. On
    // success appends one new allocation (no reference taken) per offer
    // that got tasks to `out`.
    static bool assign_schedule_by_blocking(int tasks, int blocking_factor,
                                            std::vector<MetaResourceAllocation *> &sorted_offers,
                                            std::vector<int> &chosen,
                                            std::vector<MetaResourceAllocation *> &out);
    // Sum over the groups of tasks per node squared over node count: the
    // lower, the more evenly the tasks are spread.
    static double compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation *> &parts);
    // Whether n1_total nodes able to run type-1 nodes and n2_total nodes
    // only able to run type-2 nodes cover n1_min..n1_max type-1 and n2
    // type-2 nodes: then the nodes used and the nodes left over.
    static bool check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2,
                                        int &assigned, int &leftover);
    // Orders each cluster of the solution to assign its part at
    // `start_time_delta` seconds after the cycle's reference time, and for
    // a delta of 0 to start it now as well. All of the solution or none of
    // it: when an allocation names a cluster the step was not distributed
    // to, the error is logged and nothing is ordered. True when ordered.
    static bool assign_and_start_step_main(cmStep *step, Allocations &solution, int start_time_delta);
    // The step booked on the central manager's own machine (a start now),
    // and again for a step that arrives anew while it runs.
    static void assign_step_main_node(cmStep *step);
    static void reassign_step_main_node(cmStep *step);
    // One line per group of `a`: "SA: %sTNA %2d node, %2d task/node,
    // node_set_id %d [%s]\n".
    static void dprintf_MetaResourceAllocation(dflags_t flags, MetaResourceAllocation *a, const char *prefix);
};

#endif
