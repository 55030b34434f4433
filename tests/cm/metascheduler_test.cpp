// The main cluster's meta scheduler and the pieces of scale-across
// scheduling that keep no pass state: the node check, the placement by
// nodes with its first fit and replacement, by packing and by blocking
// with its swaps, the shapes it refuses, an
// ordering that names a cluster the step was not sent to, a future
// ordering, the filing of offers and a local cluster's scheduling-aid
// deltas.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossPass.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepVars.h"
#include "tests/support/cm_testutil.h"

namespace {

using cmtest::LogCapture;

// (node count, tasks per node) groups of an allocation.
typedef std::vector<std::pair<int, int>> Groups;

// Builds an unowned offer: it goes into a list or is deleted by the caller. One value serves as
// both start-time deltas, and it defaults to 0, a start now.
MetaResourceAllocation *offer(const char *cluster, const Groups &groups, int delta = 0) {
    MetaResourceAllocation *a = new MetaResourceAllocation();
    a->_cluster_name = cluster;
    a->_start_time_delta = delta;
    a->_index_start_time_delta = delta;
    for (const auto &g : groups) {
        TaskNodeAllocation *t = new TaskNodeAllocation();
        t->_node_count = g.first;
        t->_tasks_per_node = g.second;
        // The set id repeats the tasks per node, in the same way createMap numbers the groups of a
        // step placed by nodes.
        t->_node_set_id = g.second;
        a->_task_allocations.insert_last(t);
    }
    return a;
}

Groups groups_of(MetaResourceAllocation *a) {
    Groups out;
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    for (TaskAllocation *t = a->_task_allocations.next(c); t != nullptr; t = a->_task_allocations.next(c)) {
        // Unchecked cast: it holds because the allocations compared here contain only node groups.
        TaskNodeAllocation *g = static_cast<TaskNodeAllocation *>(t);
        out.push_back({g->_node_count, g->_tasks_per_node});
    }
    return out;
}

// The solution as cluster name -> groups, in its order.
std::vector<std::pair<std::string, Groups>> parts_of(MetaScheduler::Allocations &solution) {
    std::vector<std::pair<std::string, Groups>> out;
    MetaScheduler::Allocations::cursor_t c = nullptr;
    for (MetaResourceAllocation *a = solution.next(c); a != nullptr; a = solution.next(c))
        out.push_back({a->_cluster_name.chars(), groups_of(a)});
    // The result keeps the order of the solution, so comparing it also checks which cluster was
    // chosen first.
    return out;
}

// The reasons sit in a static list shared by the whole process. A test that reads them must clear
// the list before the call it examines, or it sees text left by an earlier one.
std::string reasons() {
    std::string all;
    for (const string &r : SchedulingReasons::reasons) all += r.chars();
    return all;
}

// A step with the nodes given as (min, max, tasks per node).
struct Shape {
    explicit Shape(const std::vector<std::vector<int>> &nodes) {
        step = new cmStep();
        step->set_id("main.1.0");
        step->get_ref("test");
        for (const auto &n : nodes) step->addNode(cmtest::simpleNode(n[0], n[1], n[2]));
    }
    // Gives back the reference taken in the constructor; pointers into the step, such as the
    // scale-across data used further down, are not to be used after this.
    ~Shape() { step->rel_ref("test"); }
    cmStep *step;
};

TEST(MetaScheduler, CheckScheduleByNodes) {
    const struct {
        // n1_total counts nodes able to serve type 1, and such nodes can serve type 2 as well;
        // n2_total counts nodes fit for type 2 only. For 6, 0, 4, 8, 2 the minimum of 4 plus 2
        // spared for type 2 uses all 6, whereas 4 nodes would leave none to spare.
        int n1_total, n2_total, n1_min, n1_max, n2;
        bool ok;
        int assigned, leftover;
    } cases[] = {
        {10, 3, 4, 8, 2, true, 10, 3},  // 2 type-1 beyond the maximum, 1 type-2 not needed
        {3, 9, 4, 8, 2, false, 0, 0},   // not enough type-1 nodes
        {4, 0, 4, 8, 2, false, 0, 0},   // type-1 nodes cannot spare two for type 2
        {6, 0, 4, 8, 2, true, 6, 0},    // type-2 demand met by type-1 nodes
        {4, 1, 4, 4, 0, true, 4, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.n1_total << "," << c.n2_total << "," << c.n1_min << "," << c.n1_max << "," << c.n2);
        // Preset to -1 so that an output which was not written cannot pass for a result.
        int assigned = -1, leftover = -1;
        EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(c.n1_total, c.n2_total, c.n1_min, c.n1_max, c.n2,
                                                         assigned, leftover),
                  c.ok);
        // The outputs are compared only on success. The zeros in the failing rows are fillers, not
        // a promise about what a refusal leaves behind.
        if (c.ok) {
            EXPECT_EQ(assigned, c.assigned);
            EXPECT_EQ(leftover, c.leftover);
        }
    }
}

// One- and two-node steps against sets of offers: the smallest first-fit
// prefix of the offers sorted by total tasks, a later offer replacing a
// chosen one that it equals, type-2 demand met first from groups only
// type 2 can use, and tasks per node the step's, not the offer's.
TEST(MetaScheduler, ScheduleByNodes) {
    const struct {
        const char *what;
        // Each node is minimum, maximum, tasks per node. In the two-node case C totals 2 x 4 = 8
        // and B 4 + 2 = 6, so C is visited first and fills type 1 to its maximum of 2. B then adds
        // its two one-task nodes for type 2, and its four-task node stays unused.
        std::vector<std::vector<int>> nodes;
        std::vector<std::pair<const char *, Groups>> offers;
        // Given at the step's tasks per node: three nodes of 4 offered to a step wanting at most
        // two nodes of 2 come out as {2, 2}. For the one-node step, B with 2 tasks is chosen first
        // and then gives way to C, whose single node is enough.
        std::vector<std::pair<std::string, Groups>> solution;
    } cases[] = {
        {"two clusters one node each",
         {{2, 2, 1}},
         {{"B", {{1, 1}}}, {"C", {{1, 1}}}},
         {{"B", {{1, 1}}}, {"C", {{1, 1}}}}},
        {"one cluster suffices",
         {{2, 3, 1}},
         {{"C", {{1, 1}}}, {"B", {{2, 1}}}, {"D", {{1, 1}}}},
         {{"B", {{2, 1}}}}},
        {"a smaller offer does as well", {{1, 1, 1}}, {{"B", {{2, 1}}}, {"C", {{1, 1}}}}, {{"C", {{1, 1}}}}},
        {"larger groups ordered at the step's tasks, up to the maximum",
         {{1, 2, 2}},
         {{"B", {{3, 4}}}},
         {{"B", {{2, 2}}}}},
        {"one-node step ignores groups below its tasks",
         {{1, 1, 4}},
         {{"B", {{5, 2}, {1, 4}}}},
         {{"B", {{1, 4}}}}},
        {"two-node step",
         {{1, 2, 4}, {2, 2, 1}},
         {{"B", {{1, 4}, {2, 1}}}, {"C", {{2, 4}}}},
         {{"C", {{2, 4}}}, {"B", {{2, 1}}}}},
        {"type-1 nodes left over serve type 2",
         {{1, 1, 4}, {2, 2, 1}},
         {{"B", {{3, 4}}}},
         {{"B", {{1, 4}, {2, 1}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape(c.nodes);
        MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
        for (const auto &o : c.offers) offers.insert_last(offer(o.first, o.second));
        // Cleared for each case, so that the reasons printed on a failure belong to that case.
        SchedulingReasons::reasons.clear();
        EXPECT_TRUE(MetaScheduler::schedule_step(shape.step, offers, solution)) << reasons();
        EXPECT_EQ(parts_of(solution), c.solution);
    }
}

TEST(MetaScheduler, NoFitRecordsWhatEachClusterCanProvide) {
    // Three nodes are needed while the two offers hold one each, so the totals fall short by one.
    Shape shape({{3, 3, 2}});
    MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
    offers.insert_last(offer("B", {{1, 2}}));
    offers.insert_last(offer("", {{1, 2}}));  // no name: counted, not described
    SchedulingReasons::reasons.clear();
    EXPECT_FALSE(MetaScheduler::schedule_step(shape.step, offers, solution));
    EXPECT_EQ(solution.count(), 0);
    const std::string r = reasons();
    EXPECT_NE(r.find("\nCluster B: can provide 1 nodes with 2 tasks per node"), std::string::npos) << r;
    EXPECT_EQ(r.find("Cluster : "), std::string::npos) << r;
    // The 2 includes the node of the cluster without a name: it gets no line of its own but still
    // counts towards the total.
    EXPECT_NE(
        r.find("\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of "
               "Initiator(s)/Task(s)  : 2\n   Number of machine(s) meeting requirements of Node Type 0: 2\n"),
        std::string::npos)
        << r;
}

// A step with a host list or a task geometry is not split here: false
// with a reason, never true with an empty solution.
TEST(MetaScheduler, UnsupportedShapesAnswerFalseWithAReason) {
    const struct {
        const char *what;
        const char *reason;
    } cases[] = {
        {"host list", "host list or a task geometry"},
        {"task geometry", "host list or a task geometry"},
        {"host list with blocking", "host list or a task geometry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape({{2, 2, 1}});
        // The label steers the setup as well as the trace: any text other than "task geometry"
        // builds a step with a host list. Renaming a label therefore changes what its case tests.
        if (std::string(c.what) == "task geometry")
            shape.step->_task_geometry = "{(0)(1)}";
        else
            shape.step->addHostList(string("m1"));
        if (std::string(c.what) == "host list with blocking") shape.step->stepVars()->_blocking = 2;
        MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
        // Two nodes of one task would satisfy the step, so a refusal can only come from its shape.
        offers.insert_last(offer("B", {{2, 1}}));
        SchedulingReasons::reasons.clear();
        EXPECT_FALSE(MetaScheduler::schedule_step(shape.step, offers, solution));
        EXPECT_EQ(solution.count(), 0);
        EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
    }
}

// Unlimited blocking: the offers with the most tasks first, each group by
// group with the most tasks per node first; a group's last node takes
// what is left over its full nodes.
TEST(MetaScheduler, PackingFillsTheLargestOffersFirst) {
    const struct {
        const char *what;
        // With 10 tasks and three nodes of 4, two nodes run full and the third takes the remaining
        // 2, which splits the group into {2, 4} and {1, 2}. With 8 tasks, C holds 6 against 4 for
        // B, so C is filled first and B runs the other 2.
        int tasks;
        std::vector<std::pair<const char *, Groups>> offers;
        std::vector<std::pair<std::string, Groups>> solution;
    } cases[] = {
        {"3 nodes x 4 for 10", 10, {{"B", {{3, 4}}}}, {{"B", {{2, 4}, {1, 2}}}}},
        {"the larger offer first", 8, {{"B", {{1, 4}}}, {"C", {{2, 3}}}}, {{"C", {{2, 3}}}, {"B", {{1, 2}}}}},
        {"groups by tasks per node", 5, {{"B", {{2, 1}, {1, 4}}}}, {{"B", {{1, 4}, {1, 1}}}}},
        {"a group a peer sent empty is passed over",
         2,
         {{"B", {{0, 9}, {-1, 4}, {2, 1}}}},
         {{"B", {{2, 1}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One task per instance and as many instances as tasks, so the number of tasks in the step
        // is exactly c.tasks.
        Shape shape({{c.tasks, c.tasks, 1}});
        // The value 1 selects unlimited blocking here; it is not a block size of one task.
        shape.step->stepVars()->_blocking = 1;
        MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
        for (const auto &o : c.offers) offers.insert_last(offer(o.first, o.second));
        SchedulingReasons::reasons.clear();
        LogCapture cap(D_NEGOTIATE);
        EXPECT_TRUE(MetaScheduler::schedule_step(shape.step, offers, solution)) << reasons();
        // Capturing stops before the comparisons, and the text caught so far can still be
        // searched.
        cap.restore();
        EXPECT_EQ(parts_of(solution), c.solution);
        // The number of clusters logged must match the number of parts in the solution.
        EXPECT_TRUE(cap.saw("SA: solution found w/ " + std::to_string(c.solution.size()) + " clusters\n"));
    }
}

TEST(MetaScheduler, PackingMoreThanAllOffersHoldVisitsEveryClusterAndFails) {
    Shape shape({{5, 5, 1}});
    shape.step->stepVars()->_blocking = 1;
    MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
    offers.insert_last(offer("B", {{1, 2}}));
    offers.insert_last(offer("C", {{1, 1}}));
    SchedulingReasons::reasons.clear();
    EXPECT_FALSE(MetaScheduler::schedule_step(shape.step, offers, solution));
    EXPECT_EQ(solution.count(), 0);
    const std::string r = reasons();
    // B holds 2 tasks and C holds 1, 3 in all for 5 requested. A line for each cluster shows that
    // the scan went through every offer before giving up.
    for (const char *line : {"Cluster B: can run 2 tasks\n", "Cluster C: can run 1 tasks\n",
                             "tasks_requested = 5, tasks_available = 3\n"})
        EXPECT_NE(r.find(line), std::string::npos) << line << r;
}

// A blocking factor: whole blocks per node, pass by pass, the remainder on
// one node on top of its blocks; then a chosen offer gives way to a later
// one only when that weighs strictly less.
TEST(MetaScheduler, BlockingAssignsWholeBlocksAndOneRemainder) {
    const struct {
        const char *what;
        // 10 tasks with factor 4 are two blocks of 4 and a remainder of 2. On two nodes of 6, each
        // takes one block, and one of them the remainder on top, so the offered group splits into
        // {1, 4} and {1, 6}.
        int tasks, factor;
        std::vector<std::pair<const char *, Groups>> offers;
        std::vector<std::pair<std::string, Groups>> solution;
        // Weights are taken from the tasks assigned, not from the size offered: 8 tasks on one
        // node weigh 8 x 8 = 64 whether it can hold 8 or 12. The two nodes of 4 weigh 16 / 2 = 8
        // and win the swap; 64 against 64 does not. A node of 3 holds no block of 4, so that swap
        // has no solution.
        const char *log;
    } cases[] = {
        {"a 6-task node takes 4 + 2",
         10,
         4,
         {{"B", {{2, 6}}}},
         {{"B", {{1, 4}, {1, 6}}}},
         "SA: TNA node_count =  1 tasks_per_node =  4 node_set_id = 6 [B] split\n"},
        {"split between two clusters",
         10,
         4,
         {{"B", {{1, 6}}}, {"C", {{1, 4}}}},
         {{"B", {{1, 6}}}, {"C", {{1, 4}}}},
         "SA: solution found w/ 2 clusters\n"},
        {"no remainder needs whole blocks only",
         8,
         4,
         {{"B", {{2, 4}}}},
         {{"B", {{2, 4}}}},
         "SA: blocks_to_assign = 0, remainder = 0\n"},
        {"a node takes two blocks in two passes",
         8,
         4,
         {{"B", {{1, 8}}}},
         {{"B", {{1, 8}}}},
         "SA: solution found.\n"},
        {"a lighter later offer replaces the chosen one",
         8,
         4,
         {{"B", {{1, 12}}}, {"C", {{2, 4}}}},
         {{"C", {{2, 4}}}},
         "SA: replace cluster 0 with 1\n"},
        {"a swap of equal weight is not taken",
         8,
         4,
         {{"B", {{1, 12}}}, {"C", {{1, 8}}}},
         {{"B", {{1, 8}}}},
         "SA: swap(0, 1) gives weight 64.00\n"},
        {"a swap that cannot hold the step",
         8,
         4,
         {{"B", {{1, 8}}}, {"C", {{1, 3}}}},
         {{"B", {{1, 8}}}},
         "SA: swap(0, 1) gives weight INFT (NO SOLUTION)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape({{c.tasks, c.tasks, 1}});
        shape.step->stepVars()->_blocking = c.factor;
        MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
        for (const auto &o : c.offers) offers.insert_last(offer(o.first, o.second));
        SchedulingReasons::reasons.clear();
        LogCapture cap(D_NEGOTIATE | D_FULLDEBUG);
        EXPECT_TRUE(MetaScheduler::schedule_step(shape.step, offers, solution)) << reasons();
        cap.restore();
        EXPECT_EQ(parts_of(solution), c.solution);
        EXPECT_TRUE(cap.saw(c.log)) << c.log;
        // A case whose expected line does not mention a replacement must not log one. This catches
        // a swap that happens to leave the final groups unchanged.
        EXPECT_FALSE(cap.saw("replace cluster") && std::string(c.log).find("replace") == std::string::npos);
    }
}

TEST(MetaScheduler, BlockingWithoutRoomForEveryBlockTellsWhatEachClusterCanRun) {
    Shape shape({{10, 10, 1}});
    shape.step->stepVars()->_blocking = 4;
    MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
    offers.insert_last(offer("B", {{1, 4}}));
    // Three tasks hold no block of 4 but do hold the remainder of 2, so C counts for the remainder
    // only.
    offers.insert_last(offer("C", {{1, 3}}));
    SchedulingReasons::reasons.clear();
    EXPECT_FALSE(MetaScheduler::schedule_step(shape.step, offers, solution));
    EXPECT_EQ(solution.count(), 0);
    // The whole text is compared, not searched. One of the two blocks finds no place, and the step
    // fails even though the remainder would have fitted.
    EXPECT_EQ(reasons(),
              "\nCluster B: can run 1 full blocks with 4 tasks per block\nCluster C: can run 0 full blocks "
              "with 4 tasks per block, and the remainder block\nblocks_requested = 2, blocks_available = 1, "
              "remainder = 2, remainder_available = TRUE\n");
}

TEST(MetaScheduler, BlockingWeightAndAnAssignmentThatDoesNotFit) {
    std::vector<MetaResourceAllocation *> parts = {offer("B", {{1, 6}, {2, 4}}), offer("C", {{1, 4}})};
    // Each group weighs the square of its tasks per node divided by its node count: 6 x 6 / 1 =
    // 36, 4 x 4 / 2 = 8, 4 x 4 / 1 = 16. Spreading tasks over more nodes makes a solution lighter.
    EXPECT_DOUBLE_EQ(MetaScheduler::compute_schedule_by_blocking_weight(parts), 36.0 + 8.0 + 16.0);
    // Indexes into parts: only C is chosen. Its single block cannot hold the two blocks and the
    // remainder of 10 tasks, and the output stays empty instead of keeping a partial assignment.
    std::vector<int> chosen = {1};
    std::vector<MetaResourceAllocation *> out;
    EXPECT_FALSE(MetaScheduler::assign_schedule_by_blocking(10, 4, parts, chosen, out));
    EXPECT_TRUE(out.empty());
    // These offers were not put into a list that would look after them, so they are deleted by
    // hand.
    for (MetaResourceAllocation *a : parts) delete a;
}

// A scale-across step distributed to clusters B and C (no contact known:
// nothing leaves the process).
struct Distributed : Shape {
    Distributed() : Shape({{2, 2, 1}}) {
        // The step is marked as scale-across before its scale-across data is initialized and
        // fetched; d is then used by the tests for as long as the step lives.
        step->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        d = step->getScaleAcross();
        d->nameTables(step->id());
        for (const char *n : {"B", "C"}) {
            CvMCluster *c = new CvMCluster(string(n));
            d->_arrival_states.state(c, ScaleAcross::RECEIVED);
            // With no get_ref before it, this gives up the reference the cluster was created with.
            // The arrival states have to keep their own, since the tests read the cluster back
            // from them.
            c->rel_ref("test");
        }
    }
    ScaleAcrossStepData *d;
};

TEST(MetaScheduler, AnOrderNamingAClusterTheStepWasNotSentToOrdersNothing) {
    Distributed s;
    MetaScheduler::Allocations solution(0, 0, true);
    // The valid cluster comes first on purpose: an implementation that queued orders while still
    // looking up the clusters would already have ordered B by the time it reached Q.
    solution.insert_last(offer("B", {{1, 1}}));
    solution.insert_last(offer("Q", {{1, 1}}));
    LogCapture cap(D_ALWAYS | D_FULLDEBUG);
    // A delta of 0 asks for a start now, the path that would also set the dispatch time and the
    // run clusters; the checks below confirm that none of this happened.
    EXPECT_FALSE(MetaScheduler::assign_and_start_step_main(s.step, solution, 0));
    cap.restore();
    EXPECT_TRUE(
        cap.saw("SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster Q in step_clusters\n"));
    EXPECT_FALSE(cap.saw("queue MetaOrderAssignResources")) << "not even B is ordered";
    EXPECT_TRUE(s.d->_run_clusters.empty());
    // The state must still be RECEIVED, along with a zero dispatch time and zero total tasks, so
    // the step can be tried again as if no ordering had been attempted.
    EXPECT_EQ(s.d->_arrival_states.lookup(s.d->_arrival_states.entries()[0]->cluster()),
              ScaleAcross::RECEIVED);
    EXPECT_EQ(s.step->cmDispatchTime(), 0);
    EXPECT_EQ(s.d->_total_tasks, 0);
}

TEST(MetaScheduler, AFutureOrderAssignsOnlyAndKeepsTheStatesAndRunClusters) {
    Distributed s;
    MetaScheduler::Allocations solution(0, 0, true);
    solution.insert_last(offer("B", {{1, 1}}));
    solution.insert_last(offer("C", {{1, 1}}));
    LogCapture cap(D_ALWAYS | D_FULLDEBUG);
    // The delta of 30 is the difference from a start now: the orders are queued with it, but the
    // step is not started.
    EXPECT_TRUE(MetaScheduler::assign_and_start_step_main(s.step, solution, 30));
    cap.restore();
    for (const char *n : {"B", "C"})
        EXPECT_TRUE(
            cap.saw(std::string("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                                "cluster ") +
                    n + ", tasks/nodes [1/1], start_time_delta 30\n"))
            << n;
    EXPECT_TRUE(s.d->_run_clusters.empty());
    for (StepCluster *e : s.d->_arrival_states.entries()) EXPECT_EQ(e->state(), ScaleAcross::RECEIVED);
    // The totals are filled in even for a future order: one node with one task from each of the
    // two clusters makes 2 and 2.
    EXPECT_EQ(s.d->_total_nodes, 2);
    EXPECT_EQ(s.d->_total_tasks, 2);
    EXPECT_EQ(s.step->cmDispatchTime(), 0) << "no start now";
}

// Offers of one cluster stay ascending by start-time delta whatever order
// they arrive in; an equal delta replaces the offer held.
TEST(ScaleAcrossOffers, SavedOffersStayAscendingAndAnEqualDeltaReplaces) {
    CvMCluster *b = new CvMCluster(string("B"));
    {
        // The inner block destroys this entry, and with it its hold on the offers, before the
        // cluster's reference is released.
        ClusterMetaResourceAllocations entry(b);
        std::vector<MetaResourceAllocation *> made;
        // After 30, 0, 90 and 60 the offers stand at 0, 30, 60, 90. The second 30 takes the place
        // of the first at index 1 instead of adding a fifth entry.
        for (int delta : {30, 0, 90, 60, 30}) {
            MetaResourceAllocation *a = offer("B", {{1, 1}}, delta);
            // The test's own reference keeps a replaced offer alive, so that its count can still
            // be read after the entry has let it go.
            a->get_ref("test");
            made.push_back(a);
            scale_across_save_offer(&entry, a);
        }
        std::vector<int> deltas;
        for (MetaResourceAllocation *a : entry._offers) deltas.push_back(a->_start_time_delta);
        EXPECT_EQ(deltas, (std::vector<int>{0, 30, 60, 90}));
        EXPECT_EQ(entry._offers[1], made[4]) << "the later offer at 30 is kept";
        EXPECT_EQ(made[0]->display_ref(), 1) << "the replaced one was given back";
        // One reference is the test's and one the entry's; the replaced offer above is down to the
        // test's alone.
        EXPECT_EQ(made[4]->display_ref(), 2);
        for (MetaResourceAllocation *a : made) a->rel_ref("test");
    }
    b->rel_ref("test");
}

// The horizon is the last top dog's start when it lies within the next
// 120 seconds, else 120 seconds on; holders that end by the horizon all
// give the horizon's release delta once.
TEST(ScaleAcrossAid, HorizonAndDeltas) {
    // A fixed time passed in as an argument, so the results do not depend on the clock.
    const time_t now = 100000;
    const struct {
        const char *what;
        time_t top_dog_start;
        // Taken off the consume deltas only. With 140, starts at 150 and 300 become 10 and 160,
        // the one at 130 would fall below zero and is dropped, and the releases stay at 200, 250
        // and 400.
        int fudge;
        // Each holder is its start and end time. With the horizon at 50, the holder ending at 20
        // is reported as released at 50, and the one starting at 100 gives 100 and 400. With the
        // horizon at 120, that start no longer lies beyond it and gives no consume delta.
        std::vector<std::pair<long, long>> holders;
        // Without a top dog the horizon is 120: holders ending at 10 and 60 share the single entry
        // 120, while the one running from 500 to 900 adds 500 to consume and 900 to release.
        std::vector<int> consume, release;
    } cases[] = {
        {"top dog 50 s on", now + 50, 0, {{now - 10, now + 20}, {now + 100, now + 400}}, {100}, {50, 400}},
        {"top dog 120 s on", now + 120, 0, {{now - 10, now + 20}, {now + 100, now + 400}}, {}, {120, 400}},
        {"top dog in the past", now - 5, 0, {{now + 130, now + 300}}, {130}, {300}},
        {"no top dog",
         0,
         0,
         {{now - 50, now + 10}, {now, now + 60}, {now + 500, now + 900}},
         {500},
         {120, 900}},
        {"fudge, one start too near",
         0,
         140,
         {{now + 150, now + 200}, {now + 130, now + 250}, {now + 300, now + 400}},
         {10, 160},
         {200, 250, 400}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Vector<int> consume(0, 5), release(0, 5);
        scale_across_aid_deltas(now, c.top_dog_start, c.fudge, c.holders, consume, release);
        // Copied into standard vectors so that one comparison checks both length and order, and a
        // mismatch prints the contents.
        std::vector<int> got_c, got_r;
        for (int i = 0; i < consume.size(); ++i) got_c.push_back(consume[i]);
        for (int i = 0; i < release.size(); ++i) got_r.push_back(release[i]);
        EXPECT_EQ(got_c, c.consume);
        EXPECT_EQ(got_r, c.release);
    }
}

}  // namespace
