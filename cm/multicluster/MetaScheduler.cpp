// The main cluster's meta scheduler (see MetaScheduler.h).
#include "cm/multicluster/MetaScheduler.h"

#include <algorithm>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Name handed to the lock macros along with the step's _scale_across_lock. The read section, the
// write section and both unlocks in assign_and_start_step_main pass this one string, so the lock
// goes by the same name each time.
const char kSaLock[] = "_scale_across_lock";

// Collects the groups that carry node counts, in list order; a plain TaskAllocation fails the cast
// and is left out. The pointers are borrowed from the allocation's list, so the result must not
// outlive the allocation or a change to that list. The vector itself may be sorted or iterated
// freely without disturbing the list.
std::vector<TaskNodeAllocation *> groups_of(MetaResourceAllocation *a) {
    std::vector<TaskNodeAllocation *> out;
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    for (TaskAllocation *t = a->_task_allocations.next(c); t != nullptr; t = a->_task_allocations.next(c))
        if (TaskNodeAllocation *g = dynamic_cast<TaskNodeAllocation *>(t)) out.push_back(g);
    return out;
}

// The new group belongs to the allocation's list and is released when the allocation empties it,
// so callers keep no pointer to it. Callers pass counts above 0; nothing is checked here.
void add_group(MetaResourceAllocation *a, int count, int tasks, int set) {
    TaskNodeAllocation *g = new TaskNodeAllocation();
    g->_node_count = count;
    g->_tasks_per_node = tasks;
    g->_node_set_id = set;
    a->_task_allocations.insert_last(g);
}

void add_reason(const char *text) { SchedulingReasons::addReason(string(text)); }

}  // namespace

// ---- strategy -----------------------------------------------------------------------

bool MetaScheduler::schedule_step(cmStep *step, Allocations &offers, Allocations &solution) {
    dprintfx(D_ALWAYS, "SA: MetaScheduler::schedule_step()\n");
    // The blocking value selects the strategy: 0 lays out by node counts, 1 packs single tasks,
    // and other values place blocks of that many tasks. A negative value also reaches
    // schedule_by_blocking, which refuses values below 1.
    const int blocking = step->stepVars()->_blocking;
    const bool by_nodes = step->hostListCount() == 0 && step->_task_geometry.length() == 0;
    if (by_nodes && blocking == 0) return schedule_by_nodes(step, offers, solution);
    if (by_nodes && blocking == 1) return schedule_by_packing(step, offers, solution);
    if (by_nodes) return schedule_by_blocking(step, offers, solution);
    // Neither a host list nor a task geometry can be split over clusters:
    // such a step gets its reason, never a start on no cluster.
    const char *why =
        "Scale-across scheduling does not support a step with a host list or a task geometry.\n";
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_step(%s) no strategy: %s", step->id().chars(), why);
    add_reason(why);
    return false;
}

// Decides whether n1_total large nodes (fit for type 1) and n2_total small ones (fit for type 2
// alone) cover the demand, large nodes above n1_min being free to serve type 2. Example: totals 10
// and 3, n1_min 4, n1_max 6, n2 5. The small nodes plus 6 spare large ones cover 5, so it fits.
// The outputs are written on success alone; on false the caller's values stay as they were.
bool MetaScheduler::check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2,
                                            int &assigned, int &leftover) {
    if (n1_total < n1_min) return false;
    if (n2_total + (n1_total - n1_min) < n2) return false;
    // x is the small nodes beyond the type-2 demand, y the large nodes lent to type 2, z the large
    // nodes left after the loan and n1_max. In the example above x = 0, y = 2 and z = 10 - 2 - 6 =
    // 2, so assigned is 11 (6 of type 1, 5 of type 2) and leftover is 2.
    const int x = std::max(n2_total - n2, 0);
    const int y = std::max(n2 - n2_total, 0);
    const int z = std::max(n1_total - y - n1_max, 0);
    assigned = n1_total - z + n2_total - x;
    leftover = z + x;
    return true;
}

// Reduces each offer to two node counts, takes the shortest run of largest offers that passes
// check_schedule_by_nodes, then tries to exchange members of that run for smaller offers before
// cutting the parts. The offers are only read; the solution gets newly made allocations.
bool MetaScheduler::schedule_by_nodes(cmStep *step, Allocations &offers, Allocations &solution) {
    // 1.
    const int nodes = step->nodeCount();
    // Steps with one or two node types are handled; other counts are turned down here without a
    // scheduling reason.
    if (nodes != 1 && nodes != 2) return false;
    Node *first = step_node_at(step, 0);
    const int t1 = first->initiatorCount();
    const int n1_min = first->minInstances();
    const int n1_max = first->maxInstances();
    // With a single node type both stay 0, so groups too small for type 1 still count as small
    // nodes, but the check puts them all in the leftover and the cut below takes none of them.
    int t2 = 0, n2 = 0;
    if (nodes == 2) {
        Node *second = step_node_at(step, 1);
        t2 = second->initiatorCount();
        // The second type has one fixed count, taken from its maximum; a range between minimum and
        // maximum exists for the first type alone.
        n2 = second->maxInstances();
    }
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n",
             t1, n1_min, n1_max, t2, n2);

    // 2.
    std::vector<MetaResourceAllocation *> sorted;
    Allocations::cursor_t c = nullptr;
    for (MetaResourceAllocation *a = offers.next(c); a != nullptr; a = offers.next(c)) sorted.push_back(a);
    std::sort(sorted.begin(), sorted.end(), MetaResourceAllocation_TotalTasks_GreaterThan);

    // 3.
    const int n = static_cast<int>(sorted.size());
    std::vector<int> n1(sorted.size(), 0), n2v(sorted.size(), 0);
    string reasons;
    for (int i = 0; i < n; ++i) {
        for (TaskNodeAllocation *g : groups_of(sorted[i])) {
            // A group is counted once, under the larger type it can hold. The split relies on t1
            // being at least t2, because a group that holds t1 tasks per node is then taken to
            // hold t2 as well. Groups below both sizes are not counted.
            if (g->_tasks_per_node >= t1)
                n1[i] += g->_node_count;
            else if (g->_tasks_per_node >= t2)
                n2v[i] += g->_node_count;
        }
        const string &name = sorted[i]->_cluster_name;
        // An offer without a cluster name is left out of the log and the reason text, yet its
        // counts were already added above and still take part in the choice.
        if (name.length() == 0) continue;
        dprintfx(D_FULLDEBUG,
                 "SA: cluster[%d] = %2d node for %2d task/node, %2d node for %2d task/node [%s]\n", i, n1[i],
                 t1, n2v[i], t2, name.chars());
        string line;
        dprintfToBuf(line, D_NOHEADER, "\nCluster %s: can provide %d nodes with %d tasks per node",
                     name.chars(), n1[i], t1);
        reasons += line;
        if (nodes == 2) {
            dprintfToBuf(line, D_NOHEADER, ", can provide %d nodes with %d tasks per node", n2v[i], t2);
            reasons += line;
        }
    }

    // 4.
    int N1 = 0, N2 = 0, assigned = 0, leftover = 0, k = -1;
    // Since the offers run from most to fewest tasks, stopping at the first prefix that passes
    // tends to keep the number of clusters low. If none passes, k stays -1 and N1 and N2 hold the
    // totals over all offers, which the failure text prints.
    for (int i = 0; i < n; ++i) {
        N1 += n1[i];
        N2 += n2v[i];
        if (check_schedule_by_nodes(N1, N2, n1_min, n1_max, n2, assigned, leftover)) {
            k = i;
            break;
        }
    }

    // 5.
    if (k < 0) {
        for (int j = 0; j < nodes; ++j) {
            string line;
            dprintfToBuf(
                line, D_NOHEADER,
                "\nRequirements of Node Type %d :\n   Minimum Instance(s) : %d\n   Number of "
                "Initiator(s)/Task(s)  : %d\n   Number of machine(s) meeting requirements of Node Type %d: "
                "%d\n",
                j, j == 0 ? n1_min : n2, j == 0 ? t1 : t2, j, j == 0 ? N1 : N2);
            reasons += line;
        }
        SchedulingReasons::addReason(reasons);
        dprintfx(D_NEGOTIATE, "SA: no solution found; n1_total = %d, n2_total = %d\n", N1, N2);
        return false;
    }

    // 6.
    dprintfx(
        D_NEGOTIATE,
        "SA: solution found w/ %d clusters; n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
        k + 1, N1, N2, assigned, leftover);

    // 7. A later (smaller) offer that does at least as well takes a chosen
    // slot: ties go to the later offer.
    std::vector<int> slots;
    // Marks which positions of the sorted offers fill a slot, so that one offer cannot be put in
    // two slots.
    std::vector<bool> used(sorted.size(), false);
    for (int i = 0; i <= k; ++i) {
        slots.push_back(i);
        used[i] = true;
    }
    // Slots are tried from the smallest chosen offer up to the largest. The number of slots stays
    // k + 1, so an exchange can improve the fit but never adds a cluster.
    for (int s = k; s >= 0; --s) {
        for (int p = k + 1; p < n; ++p) {
            if (used[p]) continue;
            // Read anew for each candidate, because an earlier candidate may have just taken this
            // slot and can itself be replaced. An offer from the first k + 1 that loses its slot
            // does not return, as candidates start at k + 1; a displaced later one is free again
            // for the remaining slots.
            const int t = slots[s];
            int a2 = 0, l2 = 0;
            // Totals as they would be after the exchange: the candidate's nodes come in, the
            // slot's present ones go out. With N1 = 10, a candidate of 3 and a present offer of 5,
            // M1 is 8. N1 and N2 change only once the exchange is accepted.
            const int M1 = N1 + n1[p] - n1[t], M2 = N2 + n2v[p] - n2v[t];
            if (!check_schedule_by_nodes(M1, M2, n1_min, n1_max, n2, a2, l2) || a2 < assigned ||
                l2 > leftover)
                continue;
            used[t] = false;
            used[p] = true;
            slots[s] = p;
            N1 = M1;
            N2 = M2;
            assigned = a2;
            leftover = l2;
            dprintfx(D_FULLDEBUG,
                     "SA: replace cluster %d with %d;     n1_total = %d, n2_total = %d, assigned = %d, "
                     "leftover = %d\n",
                     t, p, N1, N2, assigned, leftover);
        }
    }

    // 8. Type-2 demand first from the groups that can serve only type 2;
    // type-1 nodes up to n1_max; what large groups have left serves type 2.
    std::vector<MetaResourceAllocation *> parts;
    // parts[i] answers to slots[i] from here on, which is how the loops below find the part for an
    // offer. Name and deltas are copied because the order is later matched to its cluster by name.
    for (int s : slots) {
        MetaResourceAllocation *a = new MetaResourceAllocation();
        a->_cluster_name = sorted[s]->_cluster_name;
        a->_start_time_delta = sorted[s]->_start_time_delta;
        a->_index_start_time_delta = sorted[s]->_index_start_time_delta;
        parts.push_back(a);
    }
    // From here the two totals change meaning: they count nodes handed out so far, no longer nodes
    // on offer.
    N1 = N2 = 0;
    for (size_t i = 0; i < slots.size(); ++i)
        for (TaskNodeAllocation *g : groups_of(sorted[slots[i]]))
            if (g->_tasks_per_node >= t2 && g->_tasks_per_node < t1) {
                // The demand still open caps the share, so once N2 reaches n2 later groups give 0
                // and add no group. With n2 = 5 and small groups of 3 and 4 nodes, the shares are
                // 3 and 2.
                const int l = std::min(g->_node_count, n2 - N2);
                N2 += l;
                // The part records t2, the tasks the step wants per node, and not the group's
                // possibly larger capacity. The node set id goes along so that the order still
                // tells which group the nodes come from.
                if (l > 0) add_group(parts[i], l, t2, g->_node_set_id);
            }
    for (size_t i = 0; i < slots.size(); ++i)
        for (TaskNodeAllocation *g : groups_of(sorted[slots[i]]))
            if (g->_tasks_per_node >= t1) {
                const int h = std::min(g->_node_count, n1_max - N1);
                N1 += h;
                const int l = std::min(g->_node_count - h, n2 - N2);
                N2 += l;
                if (h > 0) add_group(parts[i], h, t1, g->_node_set_id);
                if (l > 0) add_group(parts[i], l, t2, g->_node_set_id);
            }

    // 9.
    for (MetaResourceAllocation *a : parts) {
        dprintf_MetaResourceAllocation(D_NEGOTIATE, a, "solution ");
        solution.insert_last(a);
    }
    return true;
}

// ---- packing and blocking -----------------------------------------------------------

namespace {

// Node count times tasks per node of a group, 0 for a group that offers
// nothing (counts that are not positive, as a peer may send them).
int group_capacity(const TaskNodeAllocation *g) {
    // This test also shields schedule_by_packing: a group with no tasks per node gets capacity 0
    // and is skipped there before its tasks per node serves as a divisor.
    if (g->_node_count <= 0 || g->_tasks_per_node <= 0) return 0;
    // The product is formed in 64 bits because two valid ints can overflow 32: 100000 nodes of
    // 100000 tasks give 10000000000, which is then capped at 2147483647.
    const long long c = static_cast<long long>(g->_node_count) * g->_tasks_per_node;
    return c > 2147483647LL ? 2147483647 : static_cast<int>(c);
}

// A new allocation for the offer's cluster, with both of its deltas.
MetaResourceAllocation *part_for(const MetaResourceAllocation *o) {
    MetaResourceAllocation *a = new MetaResourceAllocation();
    a->_cluster_name = o->_cluster_name;
    a->_start_time_delta = o->_start_time_delta;
    a->_index_start_time_delta = o->_index_start_time_delta;
    return a;
}

// Parts no list holds yet (no reference taken on them).
void delete_parts(std::vector<MetaResourceAllocation *> &parts) {
    // The allocation's destructor empties its list, so the groups go with it. Clearing the vector
    // afterwards drops the dead pointers, and a call with an empty vector does nothing.
    for (MetaResourceAllocation *a : parts) delete a;
    parts.clear();
}

// Returns borrowed pointers in a new order and leaves the offers list as it was. Positions in this
// vector serve as cluster numbers in the logs and in the chosen lists. Offers with equal totals
// come in no fixed order, since std::sort is not stable.
std::vector<MetaResourceAllocation *> sorted_offers(MetaScheduler::Allocations &offers) {
    std::vector<MetaResourceAllocation *> sorted;
    MetaScheduler::Allocations::cursor_t c = nullptr;
    for (MetaResourceAllocation *a = offers.next(c); a != nullptr; a = offers.next(c)) sorted.push_back(a);
    std::sort(sorted.begin(), sorted.end(), MetaResourceAllocation_TotalTasks_GreaterThan);
    return sorted;
}

void log_and_append(std::vector<MetaResourceAllocation *> &parts, MetaScheduler::Allocations &solution) {
    for (MetaResourceAllocation *a : parts) {
        MetaScheduler::dprintf_MetaResourceAllocation(D_NEGOTIATE, a, "solution ");
        solution.insert_last(a);  // the list's reference is the only one
    }
    // The solution list now owns the parts; forgetting the pointers here keeps a later
    // delete_parts from destroying objects the list still holds.
    parts.clear();
}

}  // namespace

// Fills clusters greedily, largest offer first and densest nodes first within a cluster, until the
// requested tasks are placed. Parts stay private to this method until the whole request fits, so a
// failed attempt leaves the solution untouched.
bool MetaScheduler::schedule_by_packing(cmStep *step, Allocations &offers, Allocations &solution) {
    // 1.
    if (step->nodeCount() != 1) return false;
    // In this strategy the node type's maximum instance count is the number of tasks to place, not
    // a number of nodes.
    const int tasks = step_node_at(step, 0)->maxInstances();
    dprintfx(D_NEGOTIATE, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", tasks);
    // 2.
    std::vector<MetaResourceAllocation *> sorted = sorted_offers(offers);
    // 3.
    int assigned = 0;
    std::vector<MetaResourceAllocation *> parts;
    for (size_t i = 0; i < sorted.size() && assigned < tasks; ++i) {
        MetaResourceAllocation *o = sorted[i];
        int available = 0;
        std::vector<TaskNodeAllocation *> groups = groups_of(o);
        std::sort(groups.begin(), groups.end(), TaskNodeAllocation_TasksPerNode_GreaterThan);
        MetaResourceAllocation *part = part_for(o);
        parts.push_back(part);
        for (TaskNodeAllocation *g : groups) {
            const int capacity = group_capacity(g);
            // Counts what the cluster could run in total, for the reason text, and so goes on
            // growing after the request is met. The sum saturates at 2147483647 instead of
            // overflowing.
            available =
                static_cast<int>(std::min(2147483647LL, static_cast<long long>(available) + capacity));
            // Becomes 0 for a group that offers nothing and for the groups left over once the
            // request is met; both are skipped, though their capacity has been counted above.
            const int take = std::min(capacity, tasks - assigned);
            if (take <= 0) continue;
            // Whole nodes are filled first, and what is left goes on one more node. For 10 tasks
            // on a group of 4 per node, 2 nodes get 4 tasks and 1 node gets 2. That extra node
            // exists in the group: a take that is no multiple of 4 lies below the capacity, so at
            // least one node is still unused.
            const int full = take / g->_tasks_per_node;
            if (full > 0) {
                add_group(part, full, g->_tasks_per_node, g->_node_set_id);
                assigned += full * g->_tasks_per_node;
                dprintfx(
                    D_FULLDEBUG, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                    static_cast<int>(i), full, g->_tasks_per_node, g->_node_set_id, o->_cluster_name.chars());
            }
            const int rest = take % g->_tasks_per_node;
            if (rest > 0) {
                add_group(part, 1, rest, g->_node_set_id);
                assigned += rest;
                dprintfx(D_FULLDEBUG,
                         "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                         static_cast<int>(i), 1, rest, g->_node_set_id, o->_cluster_name.chars());
            }
        }
        string reason;
        dprintfToBuf(reason, D_NOHEADER, "Cluster %s: can run %d tasks\n", o->_cluster_name.chars(),
                     available);
        // Added for each cluster visited, whether or not the request succeeds in the end. Clusters
        // after the one that completes the request are not visited and get no line.
        SchedulingReasons::addReason(reason);
    }
    // 4.
    if (assigned == tasks) {
        dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", static_cast<int>(parts.size()));
        log_and_append(parts, solution);
        return true;
    }
    // 5.
    delete_parts(parts);
    string text;
    dprintfToBuf(text, D_NOHEADER, "tasks_requested = %d, tasks_available = %d\n", tasks, assigned);
    SchedulingReasons::addReason(text);
    dprintfx(D_NEGOTIATE, "SA: no solution found: %s", text.chars());
    return false;
}

// Adds, for each group, the square of its tasks per node divided by its node count. Two nodes with
// 8 tasks each weigh 64 / 2 = 32, while four nodes with 4 tasks each weigh 16 / 4 = 4. Since
// schedule_by_blocking prefers the lower weight, it leans towards layouts with many nodes that
// carry few tasks each.
double MetaScheduler::compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation *> &parts) {
    double weight = 0;
    for (MetaResourceAllocation *a : parts)
        for (TaskNodeAllocation *g : groups_of(a))
            if (g->_node_count > 0)
                weight += static_cast<double>(g->_tasks_per_node) * g->_tasks_per_node / g->_node_count;
    return weight;
}

namespace {

// A group of the assignment's working set and the offer group it is cut
// from.
struct WorkGroup {
    // Several working groups may point to the same offered group after a split; their node counts
    // still add up to the offered count. The offered tasks per node is the ceiling for the tasks
    // field.
    TaskNodeAllocation *offered;  // the offer's, not owned
    int nodes;
    int tasks;  // per node, assigned so far
};

// Working copy of one chosen offer. Splits happen in these groups, so the offer stays intact and
// can be tried again in another combination.
struct WorkPart {
    const MetaResourceAllocation *offer;
    std::vector<WorkGroup> groups;
};

}  // namespace

// Lays the tasks out on exactly the offers named by their positions in `chosen`, visited in that
// order. Parts are created only after everything has been placed, so `out` is unchanged when the
// answer is false. 0 tasks succeed at once with no part.
bool MetaScheduler::assign_schedule_by_blocking(int tasks, int blocking_factor,
                                                std::vector<MetaResourceAllocation *> &sorted_offers,
                                                std::vector<int> &chosen,
                                                std::vector<MetaResourceAllocation *> &out) {
    const int b = blocking_factor;
    // 1.
    if (b < 1 || tasks < 0) return false;
    int blocks = tasks / b, remainder = tasks % b;
    dprintfx(D_FULLDEBUG,
             "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
             tasks, b);
    // 2.
    std::vector<WorkPart> work;
    for (int pos : chosen) {
        if (pos < 0 || pos >= static_cast<int>(sorted_offers.size())) return false;
        WorkPart w;
        w.offer = sorted_offers[static_cast<size_t>(pos)];
        for (TaskNodeAllocation *o : groups_of(sorted_offers[static_cast<size_t>(pos)]))
            w.groups.push_back({o, o->_node_count, 0});
        work.push_back(w);
    }
    dprintfx(D_FULLDEBUG, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
    // 3. Each node of a group takes whole blocks in successive passes; at
    // most one node takes the remainder on top of its blocks.
    auto done = [&] { return blocks == 0 && remainder == 0; };
    // Example with 10 tasks, factor 4 and one group of 3 nodes with 8 tasks each: 2 blocks and
    // remainder 2. Two nodes split off and take a block each, leaving one idle. The split group is
    // reached in the same pass, has room for 4 more, and one of its nodes takes the remainder. The
    // result is one node with 4 tasks and one with 6.
    for (;;) {
        const int blocks_before = blocks, remainder_before = remainder;
        for (size_t i = 0; i < work.size() && !done(); ++i) {
            WorkPart &wp = work[i];
            const char *name = wp.offer->_cluster_name.chars();
            // The size is read again on each turn because a split appends to this vector, and the
            // new group is to be looked at in the same pass.
            for (size_t j = 0; j < wp.groups.size() && !done(); ++j) {
                // Skips non-positive node counts; a negative one would otherwise make n negative
                // and raise the number of open blocks.
                if (wp.groups[j].nodes <= 0) continue;
                const int room = wp.groups[j].offered->_tasks_per_node - wp.groups[j].tasks;
                int n = 0, add = 0;
                // Whole blocks go first. The remainder is placed where no further block fits, or
                // after the blocks have run out, so it does not use up room that an open block
                // could still take.
                if (room >= b && blocks >= 1) {
                    n = std::min(wp.groups[j].nodes, blocks);
                    blocks -= n;
                    add = b;
                } else if (remainder > 0 && room >= remainder) {
                    n = 1;
                    add = remainder;
                    remainder = 0;
                } else {
                    continue;
                }
                size_t taken = j;
                // Fewer nodes than the group has receive tasks, so the group is divided to keep
                // all nodes of a group at the same load. The old entry keeps the nodes that get
                // nothing now and may be served in a later pass.
                if (n < wp.groups[j].nodes) {
                    WorkGroup &w = wp.groups[j];
                    w.nodes -= n;
                    dprintfx(D_FULLDEBUG,
                             "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s] split\n",
                             w.nodes, w.tasks, w.offered->_node_set_id, name);
                    // Built from copies before the push, because push_back may move the vector's
                    // elements and leave w dangling. The new group starts with the load its nodes
                    // already carry.
                    const WorkGroup split = {w.offered, n, w.tasks};
                    wp.groups.push_back(split);  // w is not used past here
                    taken = wp.groups.size() - 1;
                }
                // Looked up by index after the possible push, which makes the reference valid
                // whether or not the group was split.
                WorkGroup &t = wp.groups[taken];
                t.tasks += add;
                dprintfx(D_FULLDEBUG, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s]\n",
                         t.nodes, t.tasks, t.offered->_node_set_id, name);
            }
        }
        dprintfx(D_FULLDEBUG, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
        // A pass that places nothing means no later pass can, since the rooms have not changed
        // either. Each other pass lowers a counter, so the loop ends.
        if (done() || (blocks == blocks_before && remainder == remainder_before)) break;
    }
    // 4.
    if (!done()) {
        // 5.
        dprintfx(D_FULLDEBUG, "SA: no solution found.\n");
        return false;
    }
    dprintfx(D_FULLDEBUG, "SA: solution found.\n");
    for (const WorkPart &wp : work) {
        MetaResourceAllocation *part = nullptr;
        for (const WorkGroup &g : wp.groups) {
            // Nodes that received nothing are dropped, and a cluster left with no loaded group
            // gets no part. The output can therefore name fewer clusters than `chosen` does.
            if (g.tasks <= 0) continue;
            if (part == nullptr) part = part_for(wp.offer);
            add_group(part, g.nodes, g.tasks, g.offered->_node_set_id);
        }
        if (part != nullptr) out.push_back(part);
    }
    return true;
}

// Finds the shortest run of largest offers whose counts suffice, lets assign_schedule_by_blocking
// work out the real layout, then looks for exchanges that lower the weight. Unlike packing, it
// takes the number of tasks from the minimum instance count.
bool MetaScheduler::schedule_by_blocking(cmStep *step, Allocations &offers, Allocations &solution) {
    // 1.
    if (step->nodeCount() != 1) return false;
    const int tasks = step_node_at(step, 0)->minInstances();
    const int b = step->stepVars()->_blocking;
    dprintfx(D_NEGOTIATE,
             "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n", tasks,
             b);
    if (b < 1) return false;
    const int blocks = tasks / b, remainder = tasks % b;
    // 2.
    std::vector<MetaResourceAllocation *> sorted = sorted_offers(offers);
    const int n = static_cast<int>(sorted.size());
    // 3. First fit.
    long long blocks_available = 0;
    bool remainder_available = false;
    int k = -1;
    for (int i = 0; i < n && k < 0; ++i) {
        for (TaskNodeAllocation *g : groups_of(sorted[static_cast<size_t>(i)])) {
            if (g->_tasks_per_node <= 0 || g->_node_count <= 0) continue;
            // Division per node comes first, since a block must fit on one node: 3 nodes of 6
            // tasks with factor 4 give 3 blocks, not 18 / 4 = 4.
            blocks_available += static_cast<long long>(g->_tasks_per_node / b) * g->_node_count;
            // The remainder fits either in a spare block place, being smaller than a block, or in
            // the tail of a node after its blocks. With 2 blocks and remainder 2 at factor 4, one
            // node of 8 is not enough (2 places, tail 0), but a further node of 6 makes 3 places.
            // A remainder of 0 passes at the first usable group.
            if (blocks_available > blocks || g->_tasks_per_node % b >= remainder) remainder_available = true;
        }
        if (blocks_available >= blocks && remainder_available) k = i;
    }
    // 4.
    if (k < 0) {
        string text, line;
        // The figures are gathered again per cluster, because step 3 kept only running sums. Here
        // the remainder is mentioned for a cluster only if a node's tail can hold it.
        long long total = 0;
        for (MetaResourceAllocation *o : sorted) {
            long long full = 0;
            bool rest = false;
            for (TaskNodeAllocation *g : groups_of(o)) {
                if (g->_tasks_per_node <= 0 || g->_node_count <= 0) continue;
                full += static_cast<long long>(g->_tasks_per_node / b) * g->_node_count;
                if (remainder > 0 && g->_tasks_per_node % b >= remainder) rest = true;
            }
            total += full;
            dprintfToBuf(line, D_NOHEADER, "\nCluster %s: can run %d full blocks with %d tasks per block%s",
                         o->_cluster_name.chars(), static_cast<int>(std::min(full, 2147483647LL)), b,
                         rest ? ", and the remainder block" : "");
            text += line;
        }
        dprintfToBuf(
            line, D_NOHEADER,
            "\nblocks_requested = %d, blocks_available = %d, remainder = %d, remainder_available = %s\n",
            blocks, static_cast<int>(std::min(total, 2147483647LL)), remainder,
            remainder_available ? "TRUE" : "FALSE");
        text += line;
        dprintfx(D_NEGOTIATE, "SA: no solution found; %s", text.chars());
        SchedulingReasons::addReason(text);
        return false;
    }
    // 5.
    dprintfx(D_NEGOTIATE, "SA: solution found w/ %d clusters\n", k + 1);
    // Holds the offer position for each slot; `used` mirrors it. Both must be changed together, as
    // the swap loop does, or an offer could be tried while it already fills another slot.
    std::vector<int> chosen;
    std::vector<bool> used(sorted.size(), false);
    for (int i = 0; i <= k; ++i) {
        chosen.push_back(i);
        used[static_cast<size_t>(i)] = true;
    }
    std::vector<MetaResourceAllocation *> best;
    // Step 3 only compares counts, so the layout itself can still fail; in that case the step
    // stays unscheduled and no exchange is attempted.
    if (!assign_schedule_by_blocking(tasks, b, sorted, chosen, best)) {
        dprintfx(D_ALWAYS,
                 "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, but "
                 "assign_schedule_by_blocking couldn't find the assignment\n",
                 k + 1);
        delete_parts(best);
        return false;
    }
    double best_weight = compute_schedule_by_blocking_weight(best);
    dprintfx(D_NEGOTIATE, "SA: solution gives   weight %.2f\n", best_weight);
    // 6. Swaps: a chosen offer gives way only to one that weighs strictly
    // less.
    for (size_t slot = 0; slot < chosen.size(); ++slot) {
        for (int p = k + 1; p < n; ++p) {
            if (used[static_cast<size_t>(p)]) continue;
            const int t = chosen[slot];
            // The exchange is made provisionally, so the trial sees the full new selection in slot
            // order. It stays if the trial wins and is undone at the bottom of the loop otherwise.
            chosen[slot] = p;
            used[static_cast<size_t>(t)] = false;
            used[static_cast<size_t>(p)] = true;
            std::vector<MetaResourceAllocation *> trial;
            if (!assign_schedule_by_blocking(tasks, b, sorted, chosen, trial)) {
                dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", t, p);
            } else {
                const double w = compute_schedule_by_blocking_weight(trial);
                dprintfx(D_NEGOTIATE, "SA: swap(%d, %d) gives weight %.2f\n", t, p, w);
                // Being strict, this keeps the present offer on equal weights, the opposite of
                // schedule_by_nodes, where a tie goes to the later offer.
                if (w < best_weight) {
                    delete_parts(best);
                    // delete_parts has just emptied `best`, so the swap moves the new layout in
                    // and leaves `trial` empty.
                    best.swap(trial);
                    best_weight = w;
                    dprintfx(D_NEGOTIATE, "SA: replace cluster %d with %d\n", t, p);
                    // Skips the undo below, so the candidate keeps the slot. The next candidate is
                    // then measured against it and the new best weight.
                    continue;
                }
            }
            chosen[slot] = t;
            used[static_cast<size_t>(p)] = false;
            used[static_cast<size_t>(t)] = true;
            delete_parts(trial);
        }
    }
    // 7.
    log_and_append(best, solution);
    return true;
}

// ---- ordering -----------------------------------------------------------------------

bool MetaScheduler::assign_and_start_step_main(cmStep *step, Allocations &solution, int start_time_delta) {
    static const char *const fn =
        "void MetaScheduler::assign_and_start_step_main(cmStep*, ContextList<MetaResourceAllocation>&, int)";
    ScaleAcrossStepData *d = step->getScaleAcross();
    ScaleAcrossClusterStates &arrivals = d->_arrival_states;
    // A delta of 0 means the step starts at once: it is dispatched, states are reset and each
    // cluster gets a start order with its assignment. Any other delta sends the assignments alone,
    // with that delta in them.
    const bool now = start_time_delta == 0;

    // All of the solution or none of it: every cluster it names must be one
    // the step was distributed to.
    std::vector<std::pair<MetaResourceAllocation *, CvMCluster *>> orders;
    bool complete = true;
    // A read lock is enough to look clusters up by name. It is given up before the write lock is
    // taken further down, so nothing found here may depend on the lock still being held.
    CV_READ_LOCK(step->_scale_across_lock, kSaLock);
    Allocations::cursor_t c = nullptr;
    for (MetaResourceAllocation *a = solution.next(c); a != nullptr; a = solution.next(c)) {
        CvMCluster *found = nullptr;
        for (StepCluster *e : arrivals.entries())
            if (e->cluster()->name().cmp(a->_cluster_name) == 0) found = e->cluster();
        if (found == nullptr) {
            dprintfx(
                D_ALWAYS,
                "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s in step_clusters\n",
                a->_cluster_name.chars());
            complete = false;
            continue;
        }
        // This reference keeps the cluster alive across the gap between the two locks and until
        // its order is queued. Both the refusal path and the normal end release it.
        found->get_ref(fn);
        orders.push_back({a, found});
    }
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    // Nothing about the step has been changed yet, so refusing here needs no undo beyond the
    // references. An empty solution is refused as well, without the second message.
    if (!complete || orders.empty()) {
        if (!orders.empty())
            dprintfx(D_ALWAYS,
                     "SA: MetaScheduler::assign_step_main() step %s: no part of the solution is ordered.\n",
                     step->id().chars());
        for (auto &o : orders) o.second->rel_ref(fn);
        return false;
    }

    // 1.
    if (now) step->dispatched(virtual_spaces().timeOf(0));

    // 2. One StartStep wrapper serves every cluster.
    MetaOrderStartStep *start = new MetaOrderStartStep();
    start->_dispatch_time = step->cmDispatchTime();
    MetaOrderForScheduling *start_env = new MetaOrderForScheduling();
    start_env->_step_id = step->id();
    start_env->setMetaData(start);
    // The method's own reference keeps the shared wrapper alive through the loop, whatever becomes
    // of the transactions already queued. When the delta is not 0, no transaction takes the
    // wrapper and the release at the end is its last.
    start_env->get_ref(fn);

    // 3.
    int nodes = 0, tasks = 0;
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    // For an immediate start all clusters go back to NOT_SENT first, then the loop below marks
    // those in the solution RECEIVED. The order matters: a reset after the loop would wipe out
    // those marks.
    if (now)
        for (StepCluster *e : arrivals.entries()) {
            dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n",
                     arrivals.name().chars(), e->cluster()->name().chars(),
                     ScaleAcross::stateName(e->state()), ScaleAcross::stateName(ScaleAcross::NOT_SENT));
            e->setState(ScaleAcross::NOT_SENT);
        }
    if (now) d->_run_clusters.clear();

    // 4.
    for (auto &o : orders) {
        MetaResourceAllocation *a = o.first;
        CvMCluster *cluster = o.second;
        nodes += a->getNodeCount();
        tasks += a->computeTotalTasks();
        // Replaces the delta copied from the offer. The assign order refers to this same object
        // rather than a copy, so the value has to be in place before the transaction is queued.
        a->_start_time_delta = start_time_delta;
        MetaOrderAssignResources *assign = new MetaOrderAssignResources();
        assign->setAllocation(a);
        MetaOrderForScheduling *env = new MetaOrderForScheduling();
        env->_step_id = step->id();
        env->setMetaData(assign);
        MetaOutboundTransaction *tx = new MetaOutboundTransaction();
        // The assignment is added ahead of the start order, so the list names the resources before
        // it tells the cluster to start.
        tx->addMetaData(env);
        if (now) {
            d->_run_clusters.push_back(a->_cluster_name);
            arrivals.state(cluster, ScaleAcross::RECEIVED);
            tx->addMetaData(start_env);
        }
        tx->queueTo(cluster);
        dprintfx(
            D_FULLDEBUG,
            "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster %s, tasks/nodes "
            "[%d/%d], start_time_delta %d\n",
            a->_cluster_name.chars(), a->computeTotalTasks(), a->getNodeCount(), start_time_delta);
        if (dprintf_flag_is_set(D_NEGOTIATE) || dprintf_flag_is_set(D_FULLDEBUG)) {
            // format() appends to the indent string it is given, so a fresh one is made for each
            // cluster; a shared one would push each further cluster more to the right.
            string text, indent("\t>>");
            a->format(text, indent);
            dprintfx(D_NEGOTIATE | D_FULLDEBUG, "%s:\nResource Allocation is\n%s\n", fn, text.chars());
        }
    }

    // 5.
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    // Released after the unlock, so that an object destroyed by its last release is not torn down
    // under the step's lock.
    start_env->rel_ref(fn);
    for (auto &o : orders) o.second->rel_ref(fn);

    // 6.
    if (now) assign_step_main_node(step);
    // 7.
    d->_total_nodes = nodes;
    d->_total_tasks = tasks;
    // 8.
    if (now) JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
    return true;
}

// ---- the main node ------------------------------------------------------------------

namespace {

// The negotiator's record of its own machine, referenced; null when no
// daemon of this machine reported it.
cmMachine *central_manager_machine(const char *tag) {
    // The caller owns the reference that comes with a non-null result and must release it, as both
    // users below do on their way out.
    return cmMachine::find_machine(cv_local_hostname(), tag);
}

}  // namespace

// Books the step on the central manager's own machine, through the Hard scheduler if that is the
// one running, else by setting the step's machine list directly. If the machine is unknown, the
// step is left unbooked and the caller is not told.
void MetaScheduler::assign_step_main_node(cmStep *step) {
    static const char *const fn = "void MetaScheduler::assign_step_main_node(cmStep*)";
    if (step == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
        return;
    }
    cmMachine *m = central_manager_machine(fn);
    if (m == nullptr) {
        dprintfx(D_FULLDEBUG,
                 "SA: %s: the central manager's machine %s is not known here; step %s is not booked "
                 "on it.\n",
                 fn, cv_local_hostname().chars(), step->id().chars());
        return;
    }
    // 1.
    const int nodes = std::max(1, step->nodeCount());
    Accumulator *acc = new Accumulator(nodes);
    Machine_Allocation *alloc = new Machine_Allocation();
    alloc->machine = m;
    alloc->get_ref(fn);
    acc->runlist[0].insert_last(alloc);
    // 2.
    Scheduler *s = cm::thecm != nullptr ? cm::thecm->scheduler() : nullptr;
    // The cast also yields null when there is no central manager object or no scheduler, so those
    // cases take the plain machine list too.
    if (Hard *h = dynamic_cast<Hard *>(s)) {
        h->virtual_assign_single_step(step, acc);
    } else {
        // 3. Without the backfill model the machine list is all there is.
        dprintfx(D_LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", fn,
                 __LINE__, step->id().chars(), 0);
        // Promotion presumes that the caller already holds the step lock for reading. The demotion
        // after the change hands it back in that same mode.
        step->step_lock().promote();
        dprintfx(D_LOCKING, "%s: Promoted to Step write lock, value = %d\n", fn, 0);
        step->clearMachines();
        step->addMachine(m);
        dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, __LINE__,
                 step->id().chars(), 0);
        step->step_lock().demote();
    }
    // 4.
    delete acc;
    m->rel_ref(fn);
}

// Puts the machine back on both the step's first node and its machine list, without a scheduler or
// an accumulator. It takes no step lock itself, unlike the direct branch of assign_step_main_node.
// An unknown machine leaves the step as it is.
void MetaScheduler::reassign_step_main_node(cmStep *step) {
    static const char *const fn = "void MetaScheduler::reassign_step_main_node(cmStep*)";
    if (step == nullptr) return;
    cmMachine *m = central_manager_machine(fn);
    if (m == nullptr) return;
    Node *first = step_node_at(step, 0);
    if (first != nullptr) first->addMachine(m, 1);
    // Clearing first leaves this machine as the single entry, so a repeated call does not pile up
    // duplicates in the step's list.
    step->clearMachines();
    step->addMachine(m);
    m->rel_ref(fn);
}

void MetaScheduler::dprintf_MetaResourceAllocation(dflags_t flags, MetaResourceAllocation *a,
                                                   const char *prefix) {
    // Checking the flags up front saves walking the groups when nothing would be printed; a null
    // allocation is accepted and ignored.
    if (a == nullptr || !dprintf_flag_is_set(flags)) return;
    for (TaskNodeAllocation *g : groups_of(a))
        dprintfx(flags, "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n", prefix, g->_node_count,
                 g->_tasks_per_node, g->_node_set_id, a->_cluster_name.chars());
}
