// The main cluster's search for a scale-across top dog, in process: the
// n-ary search over scripted monotone spaces, the regions of release
// times that a consumption cuts, an offer's projection onto the start
// times it stays valid for, the start times proposed to each local
// cluster, and a test of candidates that no main-cluster space allows or
// whose offers are all known already (no order leaves then), and a start
// found that cannot be kept as a top dog.
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/multicluster/MetaResources.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossPass.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/multicluster/ScaleAcrossTopDogSearchSpace.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/NSearch.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

using cmtest::LogCapture;

// Feasible from `threshold` on (-1: nowhere); checks every probe against
// the search's contract and keeps them.
struct Scripted : nSearchSpace {
    Scripted(int b, int e, int n, int threshold) : begin(b), end(e), n(n), threshold(threshold) {}
    int lowestCandidate(const std::vector<int> &c) override {
        probes.push_back(c);
        EXPECT_FALSE(c.empty());
        EXPECT_LE(static_cast<int>(c.size()), n);
        for (size_t i = 0; i < c.size(); ++i) {
            EXPECT_GE(c[i], begin);
            EXPECT_LE(c[i], end);
            if (i > 0) {
                EXPECT_LT(c[i - 1], c[i]);
            }
        }
        for (size_t i = 0; i < c.size(); ++i)
            if (threshold >= 0 && c[i] >= threshold) return static_cast<int>(i);
        return -1;
    }
    int begin, end, n, threshold;
    std::vector<std::vector<int>> probes;
};

TEST(NSearch, FindsTheLowestFeasibleIndexOfMonotoneSpaces) {
    const struct { int begin, end; } ranges[] = {{0, 0}, {0, 1}, {3, 12}, {0, 15}, {5, 104}};
    for (const auto &r : ranges)
        for (int n : {1, 2, 3, 4})
            for (int threshold : {-1, r.begin, (r.begin + r.end) / 2, r.end, r.end + 5}) {
                SCOPED_TRACE(::testing::Message() << "[" << r.begin << ", " << r.end << "] n=" << n
                                                  << " feasible from " << threshold);
                Scripted s(r.begin, r.end, n, threshold);
                const int want = threshold < 0 || threshold > r.end ? -1 : threshold;
                EXPECT_EQ(n_search(r.begin, r.end, n, &s), want);
                // Each probe cuts what is undecided about n + 1 fold.
                const double size = r.end - r.begin + 1;
                EXPECT_LE(static_cast<double>(s.probes.size()),
                          std::ceil(std::log(size) / std::log(n + 1.0)) + 2);
                if (want < 0) {
                    EXPECT_EQ(s.probes.size(), 1u) << "the end is probed first";
                }
            }
    Scripted none(0, 0, 4, 0);
    EXPECT_EQ(n_search(3, 2, 4, &none), -1);
    EXPECT_EQ(n_search(0, 5, 0, &none), -1);
    EXPECT_EQ(n_search(0, 5, 4, nullptr), -1);
    EXPECT_TRUE(none.probes.empty());
}

TEST(ScaleAcrossRegions, AConsumptionInsideTheRunWindowStartsARegion) {
    const struct {
        const char *what;
        std::vector<int> release, consume;
        long wc;
        std::vector<int> first, boundary;
    } cases[] = {
        {"one consume cuts at index 1", {0, 100, 200}, {150}, 60, {0, 1}, {0}},
        {"no consume inside any window", {0, 100, 200}, {10, 500}, 60, {0}, {}},
        {"a consume at the window's end does not cut", {0, 100}, {160}, 60, {0}, {}},
        {"a consume at a run's end cuts", {0, 100}, {60}, 60, {0, 1}, {0}},
        {"two cuts, each by the first consume that fits",
         {0, 10, 20, 30},
         {45, 35, 15},
         20,
         {0, 2, 3},
         {1, 0}},
        {"a single release", {7}, {8}, 5, {0}, {}},
        {"no release", {}, {8}, 5, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> first = {99}, boundary = {99};
        scale_across_regions(c.release, c.consume, c.wc, first, boundary);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(boundary, c.boundary);
    }
}

MetaResourceAllocation *allocation(int delta, int nodes) {
    MetaResourceAllocation *a = new MetaResourceAllocation();
    a->_start_time_delta = a->_index_start_time_delta = delta;
    if (nodes > 0) {
        TaskNodeAllocation *g = new TaskNodeAllocation();
        g->_node_count = nodes;
        g->_tasks_per_node = g->_node_set_id = 1;
        a->_task_allocations.insert_last(g);
    }
    return a;
}

MetaResponseSchedulingAid *aid(const std::vector<int> &releases, const std::vector<int> &consumes) {
    MetaResponseSchedulingAid *a = new MetaResponseSchedulingAid();
    for (int r : releases) a->_resource_release_time_deltas.insert(r);
    for (int k : consumes) a->_resource_consume_time_deltas.insert(k);
    return a;
}

// The slots an offer at `start` fills: the candidates between the same two
// releases of the cluster, ending between the same two of its consumes.
TEST(ScaleAcrossProjection, AnOfferCountsWhereverItsReleasesAndConsumesStayTheSame) {
    const std::vector<int> L = {0, 50, 100, 200, 300};
    const struct {
        const char *what;
        bool has_aid;
        std::vector<int> releases, consumes;
        int start;
        long wall;
        std::vector<bool> slots;
    } cases[] = {
        {"no aid: every slot", false, {}, {}, 50, 60, {1, 1, 1, 1, 1}},
        {"an empty aid: every slot", true, {}, {}, 0, 60, {1, 1, 1, 1, 1}},
        {"between two releases", true, {50, 200}, {}, 50, 60, {0, 1, 1, 0, 0}},
        {"after the last release", true, {50, 200}, {}, 250, 60, {0, 0, 0, 1, 1}},
        {"before the first release", true, {50, 200}, {}, 0, 60, {1, 0, 0, 0, 0}},
        {"a consume the run reaches bounds the end", true, {}, {130}, 0, 60, {1, 1, 0, 0, 0}},
        {"an end past the consume stays past it", true, {}, {130}, 100, 60, {0, 0, 1, 1, 1}},
        {"both", true, {50, 300}, {300}, 100, 60, {0, 1, 1, 1, 0}},
    };
    CvMCluster *b = new CvMCluster(string("B"));
    b->get_ref("test");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClusterMetaResourceAllocations entry(b);
        if (c.has_aid) {
            entry._scheduling_aid = aid(c.releases, c.consumes);
            entry._scheduling_aid->get_ref("test");
        }
        std::vector<int> deltas = L;
        MetaResourceAllocation *old = allocation(0, 1);
        old->get_ref("test");
        entry.resetSlots(L.size());
        old->get_ref("test");
        entry._offers_by_release_index[4] = old;  // replaced when covered, given back
        MetaResourceAllocation *a = allocation(c.start, 1);
        a->get_ref("test");
        entry.projectMetaResourceAllocation(a, deltas, c.wall);
        std::vector<bool> got;
        int covered = 0;
        for (MetaResourceAllocation *s : entry._offers_by_release_index) {
            got.push_back(s == a);
            covered += s == a ? 1 : 0;
        }
        EXPECT_EQ(got, c.slots);
        EXPECT_EQ(a->display_ref(), 1 + covered);
        EXPECT_EQ(old->display_ref(), c.slots[4] ? 1 : 2);
        old->rel_ref("test");
        a->rel_ref("test");
    }
    b->rel_ref("test");
}

TEST(ScaleAcrossInsertUnique, AValueAlreadyHeldLeavesTheListAlone) {
    std::vector<int> v;
    for (int x : {5, 3, 5, 9, 3}) insert_unique(x, v);
    EXPECT_EQ(v, (std::vector<int>{5, 3, 9}));
}

// ---- the search space on a step of the process ---------------------------------------

cm &process() {
    static cm *p = cmtest::newBackfillProcess("cm-topdog-test");
    return *p;
}

// A scale-across step of two one-task nodes distributed to B and C
// (neither has a contact: nothing can leave the process), with release
// deltas `L`, aids for both, and a virtual space for the search.
struct Search {
    explicit Search(const std::vector<int> &L) {
        cm &p = process();
        // The negotiation pass searches with the "Update Queues lock" held:
        // the search holds it for its whole life too.
        p.update_queues_lock.p();
        const time_t now = time(nullptr);
        Hard::resetVirtualSpaces(now);
        p._scale_across_cycle_time = now;
        step = new cmStep();
        step->set_id("main.7.0");
        step->get_ref("test");
        step->addNode(cmtest::simpleNode(2, 2, 1));
        step->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        step->stepVars()->_wall_clock_limit.set_hard(60);
        step->initializeScaleAcrossStepData();
        d = step->getScaleAcross();
        d->nameTables(step->id());
        d->_release_time_deltas = L;
        for (const char *n : {"B", "C"}) {
            CvMCluster *c = new CvMCluster(string(n));
            c->get_ref("test");
            clusters.push_back(c);
            d->_arrival_states.state(c, ScaleAcross::RECEIVED);
            ClusterMetaResourceAllocations *e = d->_cluster_resources.do_get(c);
            e->resetSlots(L.size());
        }
        hard = static_cast<Hard *>(p._scheduler);
        space = hard->addVirtualSpace(now + 1);
    }
    ~Search() {
        d->_cluster_resources.clear();
        for (CvMCluster *c : clusters) c->rel_ref("test");
        step->rel_ref("test");
        Hard::resetVirtualSpaces(time(nullptr));
        process().update_queues_lock.v();
    }
    // Slot `index` of cluster `i` holds an offer of `nodes` nodes.
    void fill(size_t i, int index, int nodes) {
        MetaResourceAllocation *a = allocation(d->_release_time_deltas[static_cast<size_t>(index)], nodes);
        a->_cluster_name = clusters[i]->name();
        ClusterMetaResourceAllocations *e = d->_cluster_resources.do_get(clusters[i]);
        a->get_ref("test");
        e->_offers_by_release_index[static_cast<size_t>(index)] = a;
    }
    cmStep *step;
    ScaleAcrossStepData *d;
    std::vector<CvMCluster *> clusters;
    Hard *hard;
    int space;
};

TEST(ScaleAcrossTopDogSearch, CandidatesTheMainClusterCannotPlaceSendNothing) {
    Search s({0, 100, 200});
    // V0 cannot be moved: no candidate passes the main cluster's check.
    ScaleAcrossTopDogSearchSpace space(s.step, s.clusters, 1000000000, nullptr, 0, s.hard);
    LogCapture cap(D_NEGOTIATE | D_FULLDEBUG | D_ALWAYS);
    EXPECT_EQ(space.lowestCandidate({0, 1, 2}), -1);
    cap.restore();
    EXPECT_TRUE(cap.saw(
        "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space 0 to "
        "time "));
    EXPECT_TRUE(
        cap.saw("SA: proposedStartTimeDelta[2] = 200 will not be checked: MAIN does not pass resource check "
                "for it\n"));
    EXPECT_TRUE(
        cap.saw("SA: TD solution not found at any time proposed so far due to MAIN resource constraints\n"));
    EXPECT_FALSE(cap.saw("active_cluster["));
    EXPECT_EQ(s.d->_scheduling_states.count(), 0) << "no cluster was sent anything";
    EXPECT_EQ(space._best_allocations, nullptr);
}

TEST(ScaleAcrossTopDogSearch, OffersKnownForEveryCandidateSaveTheTripAndChooseTheFirstThatFits) {
    Search s({0, 100, 200});
    // At 0 only B has a node; at 100 and 200 both have one.
    s.fill(0, 0, 1);
    s.fill(1, 0, 0);
    for (int i : {1, 2}) {
        s.fill(0, i, 1);
        s.fill(1, i, 1);
    }
    ScaleAcrossTopDogSearchSpace space(s.step, s.clusters, 1000000000, nullptr, s.space, s.hard);
    VirtualSpaceTable &vs = virtual_spaces();
    vs.rangeFirst = vs.rangeLast = 0;
    LogCapture cap(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(space.lowestCandidate({2, 0, 1}), 0) << "the first in the order given";
    EXPECT_EQ(vs.rangeFirst, 0) << "the window is put back";
    EXPECT_EQ(vs.rangeLast, 0);
    EXPECT_EQ(space._best_start_time_delta, 200);
    EXPECT_EQ(space.lowestCandidate({0, 1}), 1);
    cap.restore();
    EXPECT_TRUE(cap.saw("SA: TD no need to compute resources on LOCALs, saved one trip!\n"));
    EXPECT_FALSE(cap.saw("active_cluster["));
    EXPECT_TRUE(cap.saw("SA: enough global resources on main for step main.7.0 in V"));
    EXPECT_EQ(space._best_start_time_delta, 100) << "only ever lowered";
    ASSERT_NE(space._best_allocations, nullptr);
    EXPECT_EQ(space._best_allocations->count(), 2);
    EXPECT_EQ(space.lowestCandidate({2}), 0);
    EXPECT_EQ(space._best_start_time_delta, 100) << "a later solution is not kept";
    EXPECT_EQ(virtual_spaces().timeOf(space._virtual_space), process()._scale_across_cycle_time + 200)
        << "the space follows the last candidate tested";
}

// A start found is a top dog only once the search's space is at it and the
// clusters are ordered to assign their parts then: when the space cannot go
// there or no cluster can be ordered, the space goes, the step keeps no
// previous T_NOW and no top dog is made.
TEST(ScaleAcrossTopDogSearch, AStartThatCannotBeKeptIsNoTopDog) {
    const struct {
        const char *what;
        long cycle_before_now;  // the scale-across cycle began this long before the timeline's now
        bool c_sent;            // the solution names only clusters the step was sent to
        const char *logged;
    } cases[] = {
        {"the space cannot be moved to the start", 1000, true,
         "SA: schedule_scale_across_top_dog_main(main.7.0) ERROR - can not move virtual space V"},
        {"a chosen cluster the step was not sent to", 0, false,
         "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster D in step_clusters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Search s({0, 100, 200});
        for (int i : {0, 1, 2}) {
            s.fill(0, i, 1);
            s.fill(1, i, 1);
        }
        ScaleAcrossTopDogSearchSpace space(s.step, s.clusters, 1000000000, nullptr, s.space, s.hard);
        ASSERT_EQ(space.lowestCandidate({1}), 0);
        ASSERT_NE(space._best_allocations, nullptr);
        VirtualSpaceTable &vs = virtual_spaces();
        const int spaces = vs.spaceCount;
        cm &p = process();
        p._scale_across_cycle_time = vs.timeOf(0) - c.cycle_before_now;
        if (!c.c_sent) {
            MetaScheduler::Allocations::cursor_t k = nullptr;
            space._best_allocations->next(k)->_cluster_name = "D";
        }
        s.d->_previous_t_now = p._scale_across_cycle_time - 30;
        const int top_dogs = p.countOfTopDogs();
        LogCapture cap(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
        EXPECT_FALSE(s.hard->keep_scale_across_top_dog_main(s.step, space));
        cap.restore();
        EXPECT_TRUE(cap.saw(c.logged));
        EXPECT_EQ(vs.spaceCount, spaces - 1) << "the search's space is removed";
        EXPECT_EQ(s.d->_previous_t_now, 0);
        EXPECT_EQ(p.countOfTopDogs(), top_dogs);
        EXPECT_EQ(s.d->_scheduling_states.count(), 0) << "no cluster was ordered";
        vs.rangeFirst = vs.rangeLast = 0;
    }
}

// What each cluster is asked: a screened start whose slot is empty, else
// the first release of its own aid whose slot is empty, else nothing; a
// proposed start marks every slot its answer will cover.
TEST(ScaleAcrossTopDogSearch, EachClusterIsProposedOnlyStartsItWasNotAskedFor) {
    const struct {
        const char *what;
        std::vector<int> releases;  // the cluster's own aid
        std::vector<int> filled;    // slots filled before
        std::vector<int> screened;
        std::vector<int> proposed;
    } cases[] = {
        {"empty slots", {0, 100, 200}, {}, {0, 2}, {0, 200}},
        {"a filled slot takes the aid's first empty one", {0, 100, 200}, {2}, {2}, {0}},
        {"a failed candidate too", {0, 100, 200}, {}, {-1}, {0}},
        {"nothing left to ask", {0, 100}, {0, 1}, {0, -1}, {}},
        {"an answer covers the slots up to the next release", {0, 200}, {}, {0, 1}, {0, 200}},
        {"an aid delta the step does not know is passed over", {50, 100}, {}, {-1}, {100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Search s({0, 100, 200});
        ClusterMetaResourceAllocations *e = s.d->_cluster_resources.do_get(s.clusters[0]);
        e->_scheduling_aid = aid(c.releases, {});
        e->_scheduling_aid->get_ref("test");
        for (int f : c.filled) s.fill(0, f, 1);
        ScaleAcrossTopDogSearchSpace space(s.step, s.clusters, 1000000000, nullptr, s.space, s.hard);
        MetaOrderScheduleMaxSubStep order;
        std::vector<int> screened = c.screened;
        space.computeProposedStartTimeDeltas(screened, &order, s.clusters[0]);
        std::vector<int> got;
        for (int i = 0; i < order._proposed_start_time_deltas.size(); ++i)
            got.push_back(order._proposed_start_time_deltas[i]);
        EXPECT_EQ(got, c.proposed);
        for (int p : c.proposed) {
            const size_t k = static_cast<size_t>(p / 100);
            ASSERT_NE(e->_offers_by_release_index[k], nullptr) << p;
            EXPECT_EQ(e->_offers_by_release_index[k]->computeTotalTasks(), 0) << "a placeholder at " << p;
        }
    }
}

}  // namespace
