// The main cluster's meta scheduler and the pieces of scale-across
// scheduling that keep no pass state: the node check, the placement by
// nodes with its first fit and replacement, the shapes it refuses, an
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
#include "tests/cm/cm_testutil.h"

namespace {

using cmtest::LogCapture;

// (node count, tasks per node) groups of an allocation.
typedef std::vector<std::pair<int, int>> Groups;

MetaResourceAllocation *offer(const char *cluster, const Groups &groups, int delta = 0)
{
    MetaResourceAllocation *a = new MetaResourceAllocation();
    a->_cluster_name = cluster;
    a->_start_time_delta = delta;
    a->_index_start_time_delta = delta;
    for (const auto &g : groups) {
        TaskNodeAllocation *t = new TaskNodeAllocation();
        t->_node_count = g.first;
        t->_tasks_per_node = g.second;
        t->_node_set_id = g.second;
        a->_task_allocations.insert_last(t);
    }
    return a;
}

Groups groups_of(MetaResourceAllocation *a)
{
    Groups out;
    ContextList<TaskAllocation>::cursor_t c = nullptr;
    for (TaskAllocation *t = a->_task_allocations.next(c); t != nullptr; t = a->_task_allocations.next(c)) {
        TaskNodeAllocation *g = static_cast<TaskNodeAllocation *>(t);
        out.push_back({g->_node_count, g->_tasks_per_node});
    }
    return out;
}

// The solution as cluster name -> groups, in its order.
std::vector<std::pair<std::string, Groups>> parts_of(MetaScheduler::Allocations &solution)
{
    std::vector<std::pair<std::string, Groups>> out;
    MetaScheduler::Allocations::cursor_t c = nullptr;
    for (MetaResourceAllocation *a = solution.next(c); a != nullptr; a = solution.next(c))
        out.push_back({a->_cluster_name.chars(), groups_of(a)});
    return out;
}

std::string reasons()
{
    std::string all;
    for (const string &r : SchedulingReasons::reasons)
        all += r.chars();
    return all;
}

// A step with the nodes given as (min, max, tasks per node).
struct Shape {
    explicit Shape(const std::vector<std::vector<int>> &nodes)
    {
        step = new cmStep();
        step->set_id("main.1.0");
        step->get_ref("test");
        for (const auto &n : nodes)
            step->addNode(cmtest::simpleNode(n[0], n[1], n[2]));
    }
    ~Shape() { step->rel_ref("test"); }
    cmStep *step;
};

TEST(MetaScheduler, CheckScheduleByNodes)
{
    const struct {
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
        SCOPED_TRACE(::testing::Message() << c.n1_total << "," << c.n2_total << "," << c.n1_min << "," << c.n1_max
                                          << "," << c.n2);
        int assigned = -1, leftover = -1;
        EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(c.n1_total, c.n2_total, c.n1_min, c.n1_max, c.n2, assigned,
                                                         leftover),
                  c.ok);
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
TEST(MetaScheduler, ScheduleByNodes)
{
    const struct {
        const char *what;
        std::vector<std::vector<int>> nodes;
        std::vector<std::pair<const char *, Groups>> offers;
        std::vector<std::pair<std::string, Groups>> solution;
    } cases[] = {
        {"two clusters one node each", {{2, 2, 1}}, {{"B", {{1, 1}}}, {"C", {{1, 1}}}},
         {{"B", {{1, 1}}}, {"C", {{1, 1}}}}},
        {"one cluster suffices", {{2, 3, 1}}, {{"C", {{1, 1}}}, {"B", {{2, 1}}}, {"D", {{1, 1}}}}, {{"B", {{2, 1}}}}},
        {"a smaller offer does as well", {{1, 1, 1}}, {{"B", {{2, 1}}}, {"C", {{1, 1}}}}, {{"C", {{1, 1}}}}},
        {"larger groups ordered at the step's tasks, up to the maximum", {{1, 2, 2}}, {{"B", {{3, 4}}}},
         {{"B", {{2, 2}}}}},
        {"one-node step ignores groups below its tasks", {{1, 1, 4}}, {{"B", {{5, 2}, {1, 4}}}}, {{"B", {{1, 4}}}}},
        {"two-node step", {{1, 2, 4}, {2, 2, 1}}, {{"B", {{1, 4}, {2, 1}}}, {"C", {{2, 4}}}},
         {{"C", {{2, 4}}}, {"B", {{2, 1}}}}},
        {"type-1 nodes left over serve type 2", {{1, 1, 4}, {2, 2, 1}}, {{"B", {{3, 4}}}}, {{"B", {{1, 4}, {2, 1}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape(c.nodes);
        MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
        for (const auto &o : c.offers)
            offers.insert_last(offer(o.first, o.second));
        SchedulingReasons::reasons.clear();
        EXPECT_TRUE(MetaScheduler::schedule_step(shape.step, offers, solution)) << reasons();
        EXPECT_EQ(parts_of(solution), c.solution);
    }
}

TEST(MetaScheduler, NoFitRecordsWhatEachClusterCanProvide)
{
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
    EXPECT_NE(r.find("\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of "
                     "Initiator(s)/Task(s)  : 2\n   Number of machine(s) meeting requirements of Node Type 0: 2\n"),
              std::string::npos)
        << r;
}

// A step with a host list or a task geometry, or with blocking, is not
// split here: false with a reason, never true with an empty solution.
TEST(MetaScheduler, UnsupportedShapesAnswerFalseWithAReason)
{
    const struct {
        const char *what;
        const char *reason;
    } cases[] = {
        {"host list", "host list or a task geometry"},
        {"task geometry", "host list or a task geometry"},
        {"blocking", "with blocking"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape({{2, 2, 1}});
        if (std::string(c.what) == "host list")
            shape.step->addHostList(string("m1"));
        else if (std::string(c.what) == "task geometry")
            shape.step->_task_geometry = "{(0)(1)}";
        else
            shape.step->stepVars()->_blocking = 2;
        MetaScheduler::Allocations offers(0, 0, true), solution(0, 0, true);
        offers.insert_last(offer("B", {{2, 1}}));
        SchedulingReasons::reasons.clear();
        EXPECT_FALSE(MetaScheduler::schedule_step(shape.step, offers, solution));
        EXPECT_EQ(solution.count(), 0);
        EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
    }
}

// A scale-across step distributed to clusters B and C (no contact known:
// nothing leaves the process).
struct Distributed : Shape {
    Distributed() : Shape({{2, 2, 1}})
    {
        step->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        d = step->getScaleAcross();
        d->nameTables(step->id());
        for (const char *n : {"B", "C"}) {
            CvMCluster *c = new CvMCluster(string(n));
            d->_arrival_states.state(c, ScaleAcross::RECEIVED);
            c->rel_ref("test");
        }
    }
    ScaleAcrossStepData *d;
};

TEST(MetaScheduler, AnOrderNamingAClusterTheStepWasNotSentToOrdersNothing)
{
    Distributed s;
    MetaScheduler::Allocations solution(0, 0, true);
    solution.insert_last(offer("B", {{1, 1}}));
    solution.insert_last(offer("Q", {{1, 1}}));
    LogCapture cap(D_ALWAYS | D_FULLDEBUG);
    EXPECT_FALSE(MetaScheduler::assign_and_start_step_main(s.step, solution, 0));
    cap.restore();
    EXPECT_TRUE(cap.saw("SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster Q in step_clusters\n"));
    EXPECT_FALSE(cap.saw("queue MetaOrderAssignResources")) << "not even B is ordered";
    EXPECT_TRUE(s.d->_run_clusters.empty());
    EXPECT_EQ(s.d->_arrival_states.lookup(s.d->_arrival_states.entries()[0]->cluster()), ScaleAcross::RECEIVED);
    EXPECT_EQ(s.step->cmDispatchTime(), 0);
    EXPECT_EQ(s.d->_total_tasks, 0);
}

TEST(MetaScheduler, AFutureOrderAssignsOnlyAndKeepsTheStatesAndRunClusters)
{
    Distributed s;
    MetaScheduler::Allocations solution(0, 0, true);
    solution.insert_last(offer("B", {{1, 1}}));
    solution.insert_last(offer("C", {{1, 1}}));
    LogCapture cap(D_ALWAYS | D_FULLDEBUG);
    EXPECT_TRUE(MetaScheduler::assign_and_start_step_main(s.step, solution, 30));
    cap.restore();
    for (const char *n : {"B", "C"})
        EXPECT_TRUE(cap.saw(std::string("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                                        "cluster ") +
                            n + ", tasks/nodes [1/1], start_time_delta 30\n"))
            << n;
    EXPECT_TRUE(s.d->_run_clusters.empty());
    for (StepCluster *e : s.d->_arrival_states.entries())
        EXPECT_EQ(e->state(), ScaleAcross::RECEIVED);
    EXPECT_EQ(s.d->_total_nodes, 2);
    EXPECT_EQ(s.d->_total_tasks, 2);
    EXPECT_EQ(s.step->cmDispatchTime(), 0) << "no start now";
}

// Offers of one cluster stay ascending by start-time delta whatever order
// they arrive in; an equal delta replaces the offer held.
TEST(ScaleAcrossOffers, SavedOffersStayAscendingAndAnEqualDeltaReplaces)
{
    CvMCluster *b = new CvMCluster(string("B"));
    {
        ClusterMetaResourceAllocations entry(b);
        std::vector<MetaResourceAllocation *> made;
        for (int delta : {30, 0, 90, 60, 30}) {
            MetaResourceAllocation *a = offer("B", {{1, 1}}, delta);
            a->get_ref("test");
            made.push_back(a);
            scale_across_save_offer(&entry, a);
        }
        std::vector<int> deltas;
        for (MetaResourceAllocation *a : entry._offers)
            deltas.push_back(a->_start_time_delta);
        EXPECT_EQ(deltas, (std::vector<int>{0, 30, 60, 90}));
        EXPECT_EQ(entry._offers[1], made[4]) << "the later offer at 30 is kept";
        EXPECT_EQ(made[0]->display_ref(), 1) << "the replaced one was given back";
        EXPECT_EQ(made[4]->display_ref(), 2);
        for (MetaResourceAllocation *a : made)
            a->rel_ref("test");
    }
    b->rel_ref("test");
}

// The horizon is the last top dog's start when it lies within the next
// 120 seconds, else 120 seconds on; holders that end by the horizon all
// give the horizon's release delta once.
TEST(ScaleAcrossAid, HorizonAndDeltas)
{
    const time_t now = 100000;
    const struct {
        const char *what;
        time_t top_dog_start;
        int fudge;
        std::vector<std::pair<long, long>> holders;
        std::vector<int> consume, release;
    } cases[] = {
        {"top dog 50 s on", now + 50, 0, {{now - 10, now + 20}, {now + 100, now + 400}}, {100}, {50, 400}},
        {"top dog 120 s on", now + 120, 0, {{now - 10, now + 20}, {now + 100, now + 400}}, {}, {120, 400}},
        {"top dog in the past", now - 5, 0, {{now + 130, now + 300}}, {130}, {300}},
        {"no top dog", 0, 0, {{now - 50, now + 10}, {now, now + 60}, {now + 500, now + 900}}, {500}, {120, 900}},
        {"fudge, one start too near", 0, 140, {{now + 150, now + 200}, {now + 130, now + 250}, {now + 300, now + 400}},
         {10, 160}, {200, 250, 400}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Vector<int> consume(0, 5), release(0, 5);
        scale_across_aid_deltas(now, c.top_dog_start, c.fudge, c.holders, consume, release);
        std::vector<int> got_c, got_r;
        for (int i = 0; i < consume.size(); ++i)
            got_c.push_back(consume[i]);
        for (int i = 0; i < release.size(); ++i)
            got_r.push_back(release[i]);
        EXPECT_EQ(got_c, c.consume);
        EXPECT_EQ(got_r, c.release);
    }
}

}  // namespace
