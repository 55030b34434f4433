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

#include "common/ContextList.h"
#include "cvapi/base/dprintf.h"
#include "cm/multicluster/MetaResources.h"

class cmStep;

class MetaScheduler {
public:
    typedef ContextList<MetaResourceAllocation> Allocations;

    // Chooses the strategy by the step's shape: a step without host list,
    // task geometry and blocking is placed by nodes. Blocked steps, and
    // steps with a host list or a task geometry, are not placed here: they
    // answer false with their reason recorded. True when allocations were
    // appended to `solution`.
    static bool schedule_step(cmStep *step, Allocations &offers, Allocations &solution);
    // First fit over the offers sorted by total tasks (largest first), then
    // replacement of chosen offers by later ones that do as well; the
    // solution gets one allocation per chosen cluster with the step's tasks
    // per node. False (the reasons text recorded) when no prefix fits.
    static bool schedule_by_nodes(cmStep *step, Allocations &offers, Allocations &solution);
    // Whether n1_total nodes able to run type-1 nodes and n2_total nodes
    // only able to run type-2 nodes cover n1_min..n1_max type-1 and n2
    // type-2 nodes: then the nodes used and the nodes left over.
    static bool check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2, int &assigned,
                                        int &leftover);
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
