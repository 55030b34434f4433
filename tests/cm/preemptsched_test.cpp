// Preemptive scheduling under the backfill scheduler: the weight rule and
// the tie-break of the candidate ordering, the sorters each preemptor gets
// and the random merge; the preemption space (what a step may push aside);
// the attempt itself (its refusals, the bisection, the minimization and
// what it hands to the job-start collection); the feasibility test against
// the tracker's requirements; and the tracker's inventories, whose
// analysis must agree with the real counts before, during and after a
// preemption and its resume.
//
// Real cmMachine objects on the server path and real steps charged as the
// start dispatch charges them; only the placement test of the space is
// replaced by one that asks whether the preemptor's tasks fit on the test
// machine in the window, and hands back a placement there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/Placement.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/SchedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/StepSorter.h"
#include "cm/sched/TopDog.h"
#include "cm/vq/cmVq.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

cm &P() {
    static cm *p = [] {
        cm *c = cmtest::newScheduledProcess(
            "cm-preemptsched", "PREEMPTION_SUPPORT = FULL\nFLOATING_RESOURCES = Licenses(4)\n", new Hard());
        c->inactiveQueue.set_delay(3600);
        return c;
    }();
    return *p;
}

Hard &H() { return *static_cast<Hard *>(P()._scheduler); }

// The log of a scope. Queue threads sending the orders of a preemption may
// still write to it after the scope: it is restored then, never freed.
struct Log {
    Log() : capture(new cmtest::LogCapture(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG, true)) {}
    ~Log() { capture->restore(); }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    bool saw(const std::string &part) { return capture->saw(part); }
    cmtest::LogCapture *capture;
};

// ---- the weight rule and the tie-break ---------------------------------------------------

TEST(PreemptOrder, AWeightThatCoversTheNeedWinsAndTheSmallestOfThoseFirst) {
    struct Case {
        int req, a, b;
        bool a_first;
    } const cases[] = {
        {4, 5, 3, true},                     // 5 covers 4, 3 does not
        {4, 3, 5, false}, {4, 5, 7, true},   // both cover: the smaller
        {4, 7, 5, false}, {4, 3, 1, true},   // neither covers: the larger
        {4, 1, 3, false}, {4, 4, 4, false},  // equal: neither before the other
    };
    for (const Case &c : cases) {
        EXPECT_EQ(greater_than_heuristic(c.req, c.a, c.b), c.a_first)
            << c.req << ": " << c.a << " vs " << c.b;
        EXPECT_EQ(greater_than_heuristic(uint64_t(c.req), uint64_t(c.a), uint64_t(c.b)), c.a_first);
    }
    // Unsigned amounts near the top do not wrap.
    const uint64_t big = UINT64_MAX;
    EXPECT_TRUE(greater_than_heuristic(big, big, big - 1));
    EXPECT_FALSE(greater_than_heuristic(big, big - 1, big));
}

cmStep *bare_step(const char *id, int preempts, int64_t last) {
    cmStep *s = new cmStep();
    s->set_id(id);
    s->runPart()._preempt_count = preempts;
    s->runPart()._preempt_time = last;
    s->get_ref("test");
    return s;
}

TEST(PreemptOrder, TiesGoByPreemptionCountThenTimeThenId) {
    struct Case {
        const char *what;
        int count_a, count_b;
        int64_t time_a, time_b;
        const char *id_a, *id_b;
        bool a_first;
    } const cases[] = {
        {"never preempted first", 0, 2, 50, 10, "z.1.0", "a.1.0", true},
        {"more preemptions later", 2, 0, 10, 50, "a.1.0", "z.1.0", false},
        {"earlier last preemption first", 1, 1, 10, 50, "z.1.0", "a.1.0", true},
        {"a negative time is earlier", 1, 1, -1, 0, "z.1.0", "a.1.0", true},
        {"smaller id first", 1, 1, 10, 10, "a.1.0", "b.1.0", true},
        {"ids compare as bytes", 1, 1, 10, 10, "a.10.0", "a.9.0", true},
    };
    for (const Case &c : cases) {
        cmStep *a = bare_step(c.id_a, c.count_a, c.time_a);
        cmStep *b = bare_step(c.id_b, c.count_b, c.time_b);
        EXPECT_EQ(greater_than_heuristic_2(a, b), c.a_first) << c.what;
        EXPECT_EQ(greater_than_heuristic_2(b, a), !c.a_first) << c.what;
        EXPECT_FALSE(greater_than_heuristic_2(a, a)) << c.what;
        a->rel_ref("test");
        b->rel_ref("test");
    }
}

// ---- the sorters -------------------------------------------------------------------------

// Containers over bare steps (no machines), each a running-step container.
struct Candidates {
    explicit Candidates(int n, std::mt19937 *rng = nullptr) {
        for (int i = 0; i < n; ++i) {
            const std::string id = "c" + std::to_string(i) + ".job.0";
            cmStep *s = bare_step(id.c_str(), rng ? int((*rng)() % 3) : 0, rng ? int64_t((*rng)() % 5) : 0);
            Node *node = cmtest::simpleNode(1, 1, rng ? int((*rng)() % 8) : 1);
            s->addNode(node);
            steps.push_back(s);
            containers.push_back(new ResourceUpdatingCMStepContainer(s, 100, 0, BF_TERMINATE));
        }
        for (size_t i = 0; i < containers.size(); ++i)
            positions.push_back(new StepPosition(containers[i], int(i)));
    }
    ~Candidates() {
        for (StepPosition *p : positions) delete p;
        for (ResourceUpdatingContainer *c : containers) delete c;
        for (cmStep *s : steps) s->rel_ref("test");
    }
    std::vector<cmStep *> steps;
    std::vector<ResourceUpdatingContainer *> containers;
    std::vector<StepPosition *> positions;
};

// A check that `less` is a strict weak ordering over the positions:
// irreflexive, asymmetric, transitive and with transitive incomparability
// (over every triple).
template <class Less>
::testing::AssertionResult strict_weak(const std::vector<StepPosition *> &v, Less less) {
    for (StepPosition *a : v) {
        if (less(a, a)) return ::testing::AssertionFailure() << "reflexive at " << a->position;
        for (StepPosition *b : v) {
            if (less(a, b) && less(b, a))
                return ::testing::AssertionFailure()
                       << "not asymmetric: " << a->position << ", " << b->position;
            for (StepPosition *c : v) {
                if (less(a, b) && less(b, c) && !less(a, c))
                    return ::testing::AssertionFailure() << "not transitive";
                const bool ab = !less(a, b) && !less(b, a), bc = !less(b, c) && !less(c, b);
                if (ab && bc && (less(a, c) || less(c, a)))
                    return ::testing::AssertionFailure() << "incomparability not transitive";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(PreemptOrder, TheTaskSortersAreStrictWeakOrderingsAndSortThousands) {
    P();
    std::mt19937 rng(7);
    // Two users: the preemptor's and another.
    UserRec *own = P().do_get_user(const_cast<char *>("swo_own"));
    UserRec *other = P().do_get_user(const_cast<char *>("swo_other"));
    cmStep *preemptor = bare_step("p.job.0", 0, 0);
    preemptor->_user_rec = own;
    {
        Candidates small(24, &rng);
        for (cmStep *s : small.steps) s->_user_rec = rng() % 2 ? own : other;
        UserRec_tasksRunning_Sorter user(preemptor, small.positions, 6);
        EXPECT_TRUE(
            strict_weak(small.positions, [&](StepPosition *a, StepPosition *b) { return user(a, b); }));
        NumberNodes_Sorter nodes(preemptor, small.positions, 1);
        EXPECT_TRUE(
            strict_weak(small.positions, [&](StepPosition *a, StepPosition *b) { return nodes(a, b); }));
    }
    Candidates many(3000, &rng);
    for (cmStep *s : many.steps) s->_user_rec = rng() % 2 ? own : other;
    UserRec_tasksRunning_Sorter user(preemptor, many.positions, 6);
    user.sort();
    ASSERT_EQ(user.size(), 3000);
    std::set<StepPosition *> seen(user.begin(), user.end());
    EXPECT_EQ(seen.size(), 3000u) << "a permutation";
    EXPECT_TRUE(std::is_sorted(user.begin(), user.end(),
                               [&](StepPosition *a, StepPosition *b) { return user(a, b); }));
    // The preemptor's own user's candidates come first.
    auto first_other =
        std::find_if(user.begin(), user.end(), [&](StepPosition *p) { return p->step->_user_rec != own; });
    EXPECT_TRUE(
        std::all_of(first_other, user.end(), [&](StepPosition *p) { return p->step->_user_rec != own; }));
    preemptor->rel_ref("test");
}

TEST(PreemptOrder, TheMergeIsAPermutationAndOneSorterGivesItsOwnOrder) {
    P();
    cmStep *preemptor = bare_step("pm.job.0", 0, 0);
    Candidates c(6);
    for (size_t i = 0; i < c.steps.size(); ++i)
        c.steps[i]->runPart()._preempt_count = int(5 - i);  // the reverse of collection order
    // Fewer than two containers: nothing is built, nothing moves.
    {
        std::vector<ResourceUpdatingContainer *> one{c.containers[0]};
        JobSortHeuristic h(preemptor, &one);
        EXPECT_TRUE(h.positions.empty());
        EXPECT_TRUE(h.sorters.empty());
        h.sort();
        EXPECT_EQ(one[0], c.containers[0]);
    }
    // A coscheduled preemptor gets only the ALL/ENOUGH sorter: the order is
    // its order (no rule here, so the tie-break alone).
    preemptor->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    {
        std::vector<ResourceUpdatingContainer *> v(c.containers);
        JobSortHeuristic h(preemptor, &v);
        ASSERT_EQ(h.sorters.size(), 1u);
        EXPECT_EQ(std::string(h.sorters[0]->sorterName().chars()), "ALL_ENOUGH_Sorter req=1");
        h.sort();
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_EQ(v[i], c.containers[c.containers.size() - 1 - i]) << "fewest preemptions first";
    }
    preemptor->stepVars()->_flags &= ~StepVars::SV_COSCHEDULE;
    // Without limits: the "no global constraints" line, two sorters; any
    // seed gives a permutation of the containers.
    for (unsigned seed : {1u, 2u, 3u, 99u}) {
        JobSortHeuristic::seed(seed);
        std::vector<ResourceUpdatingContainer *> v(c.containers);
        Log log;
        JobSortHeuristic h(preemptor, &v);
        EXPECT_TRUE(log.saw("BF PR: JSH - no global constraints found\n"));
        ASSERT_EQ(h.sorters.size(), 2u);
        EXPECT_EQ(std::string(h.sorters[1]->sorterName().chars()), "NumberNodes_Sorter req_nodes=0");
        h.sort();
        EXPECT_EQ(std::set<ResourceUpdatingContainer *>(v.begin(), v.end()),
                  std::set<ResourceUpdatingContainer *>(c.containers.begin(), c.containers.end()));
        EXPECT_TRUE(log.saw("BF PR: JSH [5] = "));
    }
    preemptor->rel_ref("test");
}

// ---- the attempt over real steps -----------------------------------------------------------

// The placement the space tests: the preemptor's tasks on the test machine
// within its starters, over the window.
cmMachine *g_machine = nullptr;
int g_need = 0;
int g_tests = 0;

Accumulator *fits_on_machine(Hard *, cmStep *) {
    ++g_tests;
    if (g_machine->tasks_running.getVirtual() + g_need > g_machine->machine_max_starters) return nullptr;
    Accumulator *acc = new Accumulator(1);
    Machine_Allocation *a = new Machine_Allocation();
    a->machine = g_machine;
    a->num_tasks = 1;
    a->get_ref("test");
    acc->runlist[0].insert_last(a);
    acc->incrementTaskCount(g_need);
    return acc;
}

class PreemptSched : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        JobStartPreemptCollection::theInstance()->setScheduler(&H());
        n = cmtest::unique_number();
        m = cmMachine::get_machine(string(("ps" + std::to_string(n)).c_str()), "test");
        m->get_ref("test");  // the server path's
        m->machine_max_starters = 6;
        cmtest::onServerPath(P(), m);
        Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
        lo = P().classpath.do_get(const_cast<char *>(("lo" + std::to_string(n)).c_str()));
        hi = P().classpath.do_get(const_cast<char *>(("hi" + std::to_string(n)).c_str()));
        saved = ClusterAvailabilitySpace::placement;
        ClusterAvailabilitySpace::placement = fits_on_machine;
        g_machine = m;
        g_tests = 0;
    }
    void TearDown() override {
        ClusterAvailabilitySpace::placement = saved;
        // The starts this test left waiting leave the collection.
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        {
            cmtest::UpdateQueuesLock l(P());
            jc->removeStuckStartingCMSteps(static_cast<long>(time(nullptr)) +
                                           2 * JobStartPreemptCollection::MAX_STARTING_SECONDS);
        }
        for (cmStep *s : steps) {
            if (s->state() != Step::TERMINATED && s->state() != Step::COMPLETED)
                cmtest::move_step(P(), s, Step::COMPLETED);
            cmtest::terminate_step(P(), s);
            s->rel_ref("test");
        }
        setRule(hi, lo, nullptr);
        cmtest::offServerPath(P(), {m});
        m->rel_ref("test");
    }

    // The preempt rule of `who` over `over` (kind 0 ALL, else ENOUGH;
    // method 0 suspends); no kind_method: none.
    static void setRule(ClassRec *who, ClassRec *over, const int *kind_method) {
        delete who->preempt_class;
        who->preempt_class = nullptr;
        if (kind_method == nullptr) return;
        PreemptClassRec *t = new PreemptClassRec();
        t->names.insert_last(new string(over->name()));
        t->classes.insert_last(over);
        t->rule_kinds[0] = kind_method[0];
        t->methods[0] = kind_method[1];
        t->positions[0] = 0;
        who->preempt_class = t;
    }
    // hi's rule over lo.
    void rule(int kind, int method) {
        const int km[2] = {kind, method};
        setRule(hi, lo, km);
    }

    // Two idle steps of one task of one coscheduled job of class lo.
    std::vector<cmStep *> coscheduled_set(char letter) {
        cmJob *job = cmtest::newJob(P(), letter, n);
        std::vector<cmStep *> set;
        for (int i = 0; i < 2; ++i) set.push_back(step_of(job, i, lo, 1, true));
        return set;
    }

    // A step of `tasks` tasks on one node, of class `cls`, filed idle.
    cmStep *idle_step(ClassRec *cls, int tasks, char letter) {
        return step_of(cmtest::newJob(P(), letter, n), 0, cls, tasks, false);
    }

    cmStep *step_of(cmJob *job, int number, ClassRec *cls, int tasks, bool coscheduled) {
        cmStep *s = cmtest::newStep(job, number, job->id().chars()[0], n);
        s->stepVars()->_step_class = cls->name();
        if (coscheduled) s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
        s->stepVars()->_wall_clock_limit.set_hard(600);
        s->addNode(cmtest::simpleNode(1, 1, tasks));
        job->addStep(s);
        s->get_ref("test");
        s->initialize();
        m->get_runclass(s->_class_rec)->max = 16;
        cmtest::admit_step(P(), s);
        steps.push_back(s);
        return s;
    }

    // The same, started on the machine as the start dispatch starts it and
    // filed running, expected to end in ten minutes.
    cmStep *running_step(ClassRec *cls, int tasks, int preempts) {
        cmStep *s = idle_step(cls, tasks, 'r');
        s->runPart()._preempt_count = preempts;
        start(s);
        return s;
    }
    void start(cmStep *s) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        UiLink<Node> *nc = nullptr;
        s->getFirstNode(nc)->addMachine(m, 1);
        s->addMachine(m);
        VirtualSpaceTable &vs = virtual_spaces();
        vs.rangeFirst = vs.rangeLast = 0;
        PRT::lockMachinesOf(s, nullptr, false);
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
        PRT::unlockMachinesOf(s);
        s->_mpl_id = 0;                                             // as the dispatch sets it
        s->set_dispatch_time(static_cast<int64_t>(time(nullptr)));  // its wall clock runs from now
        s->changeState(Step::RUNNING);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }

    // The attempt as the per-step dispatch makes it.
    bool attempt(cmStep *s) {
        g_need = 0;
        UiLink<Node> *nc = nullptr;
        for (Node *node = s->getFirstNode(nc); node != nullptr; node = s->getNextNode(nc))
            g_need += node->initiatorCount();
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        cmtest::UpdateQueuesLock l(P());
        VirtualSpaceTable &vs = virtual_spaces();
        vs.rangeFirst = vs.rangeLast = 0;
        CV_READ_LOCK(jc->lock(), "JobStartPreemptCollection");
        CV_STEP_READ_LOCK(s);
        const bool r = H().schedule_step_using_preemption(s);
        CV_STEP_UNLOCK(s);
        CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
        return r;
    }

    // 2 + 1 + 2 of 6 starters in this order (fewest preemptions first) and
    // a preemptor of 5 tasks: only all three released make room, but the
    // middle one could stay.
    struct Three {
        cmStep *a, *b, *c, *pre;
    };
    Three three() {
        Three t;
        t.a = running_step(lo, 2, 0);
        t.b = running_step(lo, 1, 1);
        t.c = running_step(lo, 2, 2);
        t.pre = idle_step(hi, 5, 'h');
        return t;
    }

    // The job queue daemon's preempted report: the step filed preempted,
    // its use given back.
    void preempted_report(cmStep *s) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(Step::PREEMPTED);
        P().enqueue_step(s);
        s->preempt_used_resources();
        CV_STEP_UNLOCK(s);
    }

    // The preemption space of `pre`, collected as the attempt collects it.
    void collect(ClusterAvailabilityPreemptSpace &space, cmStep *pre) {
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        cmtest::UpdateQueuesLock l(P());
        space.setStep(pre);
        CV_READ_LOCK(jc->lock(), "JobStartPreemptCollection");
        CV_STEP_READ_LOCK(pre);
        space.initialize();
        CV_STEP_UNLOCK(pre);
        CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
    }

    bool pending(cmStep *s) {
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        return jc->findPreemptPendingStep(s) != jc->preemptPendingSet.end();
    }
    bool starting(cmStep *s) {
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        return jc->findStartingStep(s) != jc->startingList.end();
    }
    bool analysis_clean() {
        cmtest::UpdateQueuesLock l(P());
        Log log;
        const bool mismatch = PRT::printAnalysis();
        return !mismatch && !log.saw("ERROR!!!");
    }

    int n = 0;
    cmMachine *m = nullptr;
    ClassRec *lo = nullptr, *hi = nullptr;
    std::vector<cmStep *> steps;
    ClusterAvailabilitySpace::PlacementFcn saved = nullptr;
};

TEST_F(PreemptSched, RefusalsComeAtOnceWithTheirLines) {
    // Without rules.
    cmStep *pre = idle_step(hi, 2, 'h');
    running_step(lo, 5, 0);
    {
        Log log;
        EXPECT_FALSE(attempt(pre));
        EXPECT_TRUE(log.saw(std::string("BF PR: PREEMPT. ") + pre->id().chars() +
                            " has no preempt rules defined.\n"));
        EXPECT_EQ(g_tests, 0);
    }
    // Bound to a reservation.
    rule(0, 0);
    pre->_reservation_binding = 4;
    {
        Log log;
        EXPECT_FALSE(attempt(pre));
        EXPECT_TRUE(log.saw(std::string("BF PR: PREEMPT. ") + pre->id().chars() +
                            " is bound to reservation; preemption disabled for it.\n"));
    }
    pre->_reservation_binding = 0;
    // Nothing it may preempt: the running step is not suspendable under a
    // suspend rule.
    steps.back()->_suspendable = 0;
    {
        Log log;
        EXPECT_FALSE(attempt(pre));
        EXPECT_TRUE(log.saw("BF PR: PREEMPT. There is nothing to be preempted.\n"));
        EXPECT_TRUE(log.saw("skip non-suspendable step"));
    }
    // Even with everything preempted it would not fit.
    steps.back()->_suspendable = 1;
    cmStep *huge = idle_step(hi, 9, 'g');
    {
        Log log;
        EXPECT_FALSE(attempt(huge));
        EXPECT_TRUE(log.saw("BF PR: PREEMPT. If P_s is preempted, still no solution.\n"));
    }
    EXPECT_EQ(m->tasks_running.getVirtual(0), 5) << "every holder holds again";
    EXPECT_EQ(m->tasks_running.getReal(), 5);
    EXPECT_FALSE(starting(pre));
    EXPECT_FALSE(pending(steps[1]));
    EXPECT_TRUE(analysis_clean());
}

TEST_F(PreemptSched, OneCandidateIsPreemptedWithoutSearchOrMinimization) {
    rule(0, 0);  // ALL, suspend
    cmStep *low = running_step(lo, 5, 0);
    cmStep *pre = idle_step(hi, 2, 'h');
    EXPECT_TRUE(analysis_clean());
    {
        Log log;
        ASSERT_TRUE(attempt(pre));
        EXPECT_TRUE(log.saw("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 1\n"));
        EXPECT_TRUE(log.saw(std::string("BF PR:   - ") + low->id().chars() + "(r," +
                            Step::stateName(Step::RUNNING) + ") in A rule, using SUSPEND\n"));
        EXPECT_TRUE(
            log.saw("BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, savings=0\n"));
        EXPECT_FALSE(log.saw("PMPT LOG: test_schedule_with_requirements")) << "no minimization test";
        EXPECT_TRUE(log.saw(std::string("PMPT LOG: step ") + low->id().chars() + " will be preempted\n"));
    }
    EXPECT_EQ(g_tests, 1) << "the whole set only";
    EXPECT_TRUE(starting(pre)) << "waits for its victim";
    EXPECT_TRUE(pending(low));
    EXPECT_EQ(std::string(low->run()._preempted_by.chars()), pre->id().chars());
    EXPECT_EQ(low->run()._preempt_former_state, 0);
    EXPECT_EQ(low->run()._preempt_log_kind, 0);
    EXPECT_EQ(m->tasks_running.getReal(), 5) << "nothing real moves before the report";
    EXPECT_TRUE(analysis_clean()) << "while the preemption is pending";
    {
        cmtest::UpdateQueuesLock l(P());
        Log log;
        PRT::printGlobalStepPath();
        PRT::printInventory();
        EXPECT_TRUE(log.saw(std::string("BF PR:   - ") + pre->id().chars() + "(s) "));
        EXPECT_TRUE(log.saw(std::string("BF PR:   - ") + low->id().chars() + "(p) "));
        EXPECT_TRUE(log.saw(std::string("BF PR: VR    ") + m->name().chars() + " has 5 tasks wind={}\n"));
        EXPECT_TRUE(log.saw("BF PR: end of global_step_path\n"));
        EXPECT_TRUE(log.saw("BF PR: inventory, START\n"));
        EXPECT_TRUE(log.saw(std::string("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [") +
                            m->name().chars() + "]\n"));
        EXPECT_TRUE(log.saw("BF PR: inventory,          ::tasks_running   (r,v0,v1) =  5, "));
        EXPECT_TRUE(log.saw(std::string("BF PR: inventory, ClassRec ::name                      = [") +
                            lo->name() + "]\n"));
        EXPECT_TRUE(log.saw("BF PR: inventory, virtual space = V"));
    }

    // The preempted report, then the resume of the low step and both ends.
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(low);
        low->changeState(Step::PREEMPTED);
        low->preempt_used_resources();
        CV_STEP_UNLOCK(low);
    }
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_TRUE(analysis_clean()) << "while the low step is preempted";
    {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(low);
        JobStartPreemptCollection::theInstance()->dispatchStartSingleCMStepTransaction(low);
        CV_STEP_UNLOCK(low);
    }
    cmtest::move_step(P(), low, Step::RUNNING);
    EXPECT_TRUE(analysis_clean()) << "after the resume";
    cmtest::move_step(P(), low, Step::COMPLETED);
    EXPECT_TRUE(analysis_clean()) << "after the end";
}

TEST_F(PreemptSched, TheMinimizationKeepsTheCandidateThatCanStay) {
    rule(1, 0);  // ENOUGH, suspend
    Three t = three();
    cmStep *a = t.a, *b = t.b, *c = t.c, *pre = t.pre;
    {
        Log log;
        ASSERT_TRUE(attempt(pre));
        EXPECT_TRUE(log.saw(std::string("BF PR: JSH [0] = ") + a->id().chars() + "\n"));
        EXPECT_TRUE(log.saw(std::string("BF PR: JSH [1] = ") + b->id().chars() + "\n"));
        EXPECT_TRUE(log.saw(std::string("PMPT LOG: step ") + a->id().chars() + " will be preempted\n"));
        EXPECT_TRUE(log.saw(std::string("PMPT LOG: step ") + b->id().chars() + " will not be preempted\n"));
        EXPECT_TRUE(log.saw(std::string("PMPT LOG: step ") + c->id().chars() + " will be preempted\n"));
        EXPECT_TRUE(
            log.saw("BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=3, minimization=1, savings=1\n"));
    }
    EXPECT_TRUE(pending(a));
    EXPECT_FALSE(pending(b));
    EXPECT_TRUE(pending(c));
    EXPECT_TRUE(starting(pre));
    EXPECT_EQ(m->tasks_running.getReal(), 5);
    EXPECT_TRUE(analysis_clean());
}

TEST_F(PreemptSched, AnAllRuleCandidateOnTheSameMachineIsPreemptedWithoutATest) {
    rule(0, 0);  // ALL on the machine the preemptor is placed on
    Three t = three();
    Log log;
    ASSERT_TRUE(attempt(t.pre));
    EXPECT_FALSE(log.saw("will not be preempted"));
    EXPECT_TRUE(log.saw("BF PR: PREEMPT. |P_s|=3, preempt=3, binary search=3, minimization=0, savings=0\n"));
    for (cmStep *s : {t.a, t.b, t.c}) EXPECT_TRUE(pending(s)) << s->id().chars();
}

TEST_F(PreemptSched, TheSpaceTakesWhatTheRulesAllowWithTheirMethods) {
    rule(1, 0);  // ENOUGH, suspend
    cmStep *run = running_step(lo, 1, 0);
    cmStep *ending = running_step(lo, 1, 0);
    cmtest::move_step(P(), ending, Step::VACATE_PENDING);
    cmStep *rigid = running_step(lo, 1, 0);
    rigid->_suspendable = 0;
    cmStep *other = running_step(hi, 1, 0);  // hi has no rule over hi
    cmStep *pre = idle_step(hi, 1, 'h');
    // A top dog of a lo step that holds nothing in the window.
    cmStep *planned = idle_step(lo, 1, 't');
    TopDog *td = new TopDog(planned);
    P()._resource_allocations.insert(td);

    Log log;
    ClusterAvailabilityPreemptSpace space(&H());
    collect(space, pre);
    EXPECT_TRUE(log.saw(std::string("BF PR: retrieveResourceContainers() skip td step ") +
                        planned->id().chars() + " !interfere\n"));
    EXPECT_TRUE(log.saw(std::string("BF PR: retrieveResourceContainers() skip non-suspendable step ") +
                        rigid->id().chars() + "\n"));
    ASSERT_EQ(space.containerCount, 2);
    EXPECT_EQ(space.currentIndex, -1);
    std::vector<std::pair<cmStep *, int>> got;
    for (int i = 0; i < space.containerCount; ++i) {
        ASSERT_EQ(space.containerAt(i)->type(), ResourceUpdatingContainer::CMSTEP);
        auto *c = static_cast<ResourceUpdatingCMStepContainer *>(space.containerAt(i));
        got.emplace_back(c->step, c->method);
    }
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(run, int(BF_SUSPEND))), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(ending, int(BF_TERMINATE))), got.end())
        << "a vacating step is terminated even under a suspend rule";
    for (auto &g : got) EXPECT_NE(g.first, other);
    P()._resource_allocations.resize(0);
    delete td;
}

TEST_F(PreemptSched, ACoscheduledSetEntersAsOneListOrNotAtAll) {
    rule(1, 1);  // ENOUGH, terminating
    cmStep *single = running_step(lo, 1, 0);
    // Two running members of one coscheduled job.
    std::vector<cmStep *> members = coscheduled_set('k');
    for (cmStep *s : members) start(s);
    cmStep *pre = idle_step(hi, 1, 'h');
    {
        ClusterAvailabilityPreemptSpace space(&H());
        collect(space, pre);
        ASSERT_EQ(space.containerCount, 2);
        int lists = 0;
        for (int i = 0; i < 2; ++i)
            if (space.containerAt(i)->type() == ResourceUpdatingContainer::LIST) {
                ++lists;
                EXPECT_EQ(static_cast<ResourceUpdatingContainerList *>(space.containerAt(i))->members.size(),
                          2u);
            } else {
                EXPECT_EQ(static_cast<ResourceUpdatingCMStepContainer *>(space.containerAt(i))->step, single);
            }
        EXPECT_EQ(lists, 1);
    }
    // One member that cannot be preempted keeps the whole set out.
    members[1]->_preemptable = 0;
    {
        ClusterAvailabilityPreemptSpace space(&H());
        collect(space, pre);
        ASSERT_EQ(space.containerCount, 1);
        EXPECT_EQ(space.containerAt(0)->type(), ResourceUpdatingContainer::CMSTEP);
    }
}

TEST_F(PreemptSched, ThePreemptedStepResumesOnlyWhereItsTasksFit) {
    cmStep *s = running_step(lo, 3, 0);
    preempted_report(s);
    struct Case {
        int others;  // tasks of another running step on the machine
        bool fits;
    } const cases[] = {{3, true}, {4, false}};
    for (const Case &c : cases) {
        cmStep *o = running_step(hi, c.others, 0);
        {
            cmtest::UpdateQueuesLock l(P());
            VirtualSpaceTable &vs = virtual_spaces();
            vs.rangeFirst = vs.rangeLast = 0;
            CV_STEP_READ_LOCK(s);
            Log log;
            Accumulator *acc = H().do_schedule_step(s, 0);
            CV_STEP_UNLOCK(s);
            EXPECT_EQ(acc != nullptr, c.fits) << c.others;
            if (!c.fits)
                EXPECT_TRUE(
                    log.saw("PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked "
                            "(mach="));
            else
                EXPECT_TRUE(log.saw("- There is solution.\n"));
            delete acc;
        }
        cmtest::move_step(P(), o, Step::COMPLETED);
    }
}

TEST_F(PreemptSched, AStartingStepIsPreemptedThroughTheCollectionAndLosesItsPlannedPlacement) {
    // hi waits to start for the low step it preempts; top may preempt hi.
    rule(0, 0);
    cmStep *low = running_step(lo, 5, 0);
    cmStep *waiting = idle_step(hi, 2, 'h');
    ASSERT_TRUE(attempt(waiting));
    ASSERT_TRUE(starting(waiting));
    ASSERT_GT(waiting->machineListCount(), 0) << "planned on the machine";
    ClassRec *top = P().classpath.do_get(const_cast<char *>(("top" + std::to_string(n)).c_str()));
    const int all_suspend[2] = {0, 0};
    setRule(top, hi, all_suspend);
    cmStep *pre = idle_step(top, 1, 't');
    {
        Log log;
        ASSERT_TRUE(attempt(pre));
        EXPECT_TRUE(log.saw(std::string("BF PR:   - ") + waiting->id().chars() +
                            "(s) is in A rule for current step\n"));
        EXPECT_TRUE(log.saw(std::string("PMPT LOG: PREEMPT. starting step ") + waiting->id().chars() +
                            " preempted by " + pre->id().chars() + ".\n"));
        EXPECT_TRUE(
            log.saw("BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, savings=0\n"));
    }
    EXPECT_FALSE(starting(waiting)) << "out of the collection";
    EXPECT_EQ(waiting->machineListCount(), 0) << "its planned placement is gone";
    EXPECT_EQ(waiting->run()._preempt_former_state, 2);
    EXPECT_EQ(std::string(waiting->run()._preempted_by.chars()), pre->id().chars());
    EXPECT_TRUE(pending(low)) << "the running victim stays preempt pending";
    setRule(top, hi, nullptr);
}

TEST_F(PreemptSched, APreemptedPreemptorKeepsItsMachinesAndGetsAResumeEntry) {
    rule(1, 0);  // ENOUGH, suspend
    // hi was preempted where it ran; a low step took the room meanwhile.
    cmStep *pre = running_step(hi, 2, 0);
    preempted_report(pre);
    cmStep *low = running_step(lo, 5, 0);
    const int machines = pre->machineListCount();
    {
        Log log;
        ASSERT_TRUE(attempt(pre));
        EXPECT_FALSE(log.saw(std::string("BF PR: virtual_assign_single_step(") + pre->id().chars()))
            << "no new placement";
    }
    EXPECT_EQ(pre->machineListCount(), machines);
    EXPECT_EQ(std::string(pre->run()._preempted_by.chars()), "N/A");
    EXPECT_EQ(pre->run()._preempt_log_kind, 1) << "a resume entry";
    EXPECT_EQ(pre->run()._preempt_former_state, 1);
    EXPECT_TRUE(starting(pre));
    EXPECT_TRUE(pending(low));
}

TEST_F(PreemptSched, TwoTopDogsOfOneJobAreWithdrawnTogetherAndOnlyThePrimaryIsPlannedAgain) {
    rule(1, 1);  // ENOUGH, terminating
    {
        // The pass's timeline, which the top dogs join.
        cmtest::UpdateQueuesLock l(P());
        delete P()._cluster_avail;
        P()._cluster_avail = nullptr;
        ASSERT_NE(cm::getClusterAvailabilityVSpace(), nullptr);
    }
    std::vector<cmStep *> set = coscheduled_set('d');
    for (cmStep *s : set) {
        TopDog *td = new TopDog(s);
        td->setStartTime(static_cast<long>(time(nullptr)) + 300);
        {
            cmtest::UpdateQueuesLock l(P());
            td->recordUsage();
        }
        td->amount.increaseVirtual(1, 0, 0);  // it holds something in the window
    }
    set[1]->_coschedule_member = true;  // met as a later member
    cmStep *pre = idle_step(hi, 1, 'h');
    {
        Log log;
        ASSERT_TRUE(attempt(pre));
        EXPECT_TRUE(log.saw("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 2\n"));
        for (cmStep *t : set) {
            EXPECT_TRUE(log.saw(std::string("PMPT LOG: PREEMPT. top-dog ") + t->id().chars() +
                                " preempted by " + pre->id().chars() + ".\n"));
            EXPECT_TRUE(log.saw(std::string("BF PR: ") + t->id().chars() + " (td) removed from CAS\n"))
                << "withdrawn";
            EXPECT_EQ(t->run()._preempt_former_state, 3);
            EXPECT_EQ(std::string(t->run()._preempted_by.chars()), pre->id().chars());
        }
        const std::string a = set[0]->id().chars(), b = set[1]->id().chars();
        EXPECT_TRUE(log.saw("BF PR: Future start time successfully recomputed for top-dog " + a + "\n") ||
                    log.saw("BF PR: ERROR: After preempting top-dog " + a + ", can't recompute"));
        EXPECT_FALSE(log.saw("top-dog " + b + "\n") || log.saw("preempting top-dog " + b + ","))
            << "only the primary member is planned again";
        EXPECT_TRUE(
            log.saw("BF PR: PREEMPT. |P_s|=2, preempt=1, binary search=1, minimization=0, savings=1\n"));
    }
    // What the recomputation planned goes with this test.
    cmtest::UpdateQueuesLock l(P());
    for (cmStep *t : set)
        if (TopDog *td = t->_top_dog) {
            td->removeUsage();
            delete td;
        }
    delete P()._cluster_avail;
    P()._cluster_avail = nullptr;
}

TEST_F(PreemptSched, AFloatingResourceUsedBeyondItsTotalCountsAsNoneAvailable) {
    CvResource *lic = CvConfigTree::cluster()->getResource("Licenses");
    ASSERT_NE(lic, nullptr);
    cmStep *pre = idle_step(hi, 3, 'h');
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    pre->getFirstNode(nc)->getFirstTask(tc)->addResourceReq(string("Licenses"), 1);
    cmStep *a = running_step(lo, 1, 0);
    cmStep *b = running_step(lo, 2, 0);
    std::vector<ResourceUpdatingContainer *> v{new ResourceUpdatingCMStepContainer(a, 100, 0, BF_TERMINATE),
                                               new ResourceUpdatingCMStepContainer(b, 100, 0, BF_TERMINATE)};
    Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
    lic->used().increaseVirtual(6, 0, 0);  // 6 of 4 in use in the window
    {
        Log log;
        JobSortHeuristic h(pre, &v);
        EXPECT_TRUE(
            log.saw("BF PR: JSH - too many CvResource(Licenses) used (need 3, but 0 is available)\n"));
        ASSERT_EQ(h.sorters.size(), 3u);
        EXPECT_EQ(std::string(h.sorters[0]->sorterName().chars()),
                  "CvResource_floating_Sorter name=Licenses req=3");
        EXPECT_FALSE(log.saw("no global constraints"));
    }
    lic->used().decreaseVirtual(6, 0, 0);
    for (ResourceUpdatingContainer *c : v) delete c;
}

// The massively parallel machine's model of one base partition, loaded from
// a control file of this test's own.
struct OneMachineModel {
    explicit OneMachineModel(const char *dir, const char *more = "")
        : d(dir), file(d.path + "/machine"), lines(more) {}
    cmtest::TempDir d;
    std::string file;
    std::string lines;  // partitions and jobs of the control system
    int written = (std::ofstream(file) << "machine VQ1 1x1x1 8x8x8 image1=ml image5=cn image6=io\n"
                                       << lines,
                   0);
    cmtest::ClusterSetting on{KW_VELQUON_ENABLED, "true"};
    cmtest::ClusterSetting control{KW_VELQUON_CONTROL_FILE, file.c_str()};
    int deactivated = (VqManager::deactivateVq(), 0);
    cmVqManager mgr;
    cmVqMachine m;
    cmVqPartitionManager pm{&m};
    int loaded = mgr.loadResources(&m, VQ_SETUP_SCHEDULING);
};

// A step of the massively parallel machine passes the feasibility test only
// when the machine's model accepts its partition; without the model it fails.
TEST_F(PreemptSched, AParallelMachineStepPassesOnlyWhenTheModelTakesItsPartition) {
    cmStep *s = idle_step(hi, 1, 'v');
    OneMachineModel vq("prt-vqtest");
    ASSERT_EQ(vq.loaded, 0);
    cmVqMachine &model = vq.m;
    cmVqPartition *q = vq.pm.getPartition("CV00000000000043");
    ASSERT_NE(q, nullptr);
    const int job_type = s->_job_type;
    s->_job_type = 4;
    s->_vq_partition = q;
    Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
    struct Case {
        const char *what;
        bool with_model;
        int state;
        bool passes;
    } const cases[] = {
        {"no model", false, VQ_PARTITION_FREE, false},
        {"a partition in error", true, VQ_PARTITION_ERROR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        q->partitionState = c.state;
        P()._vq_machine = c.with_model ? &model : nullptr;
        Log log;
        EXPECT_EQ(H().do_test_schedule_with_requirements(s, PreemptResourcesTracker::TERMINATE), c.passes);
        EXPECT_EQ(log.saw("PMPT LOG VQ: test_schedule_with_requirements() - VelQuon resources overbooked\n"),
                  !c.passes);
        if (c.with_model) {
            EXPECT_TRUE(log.saw("is in \"ERROR\" state so it can not be used")) << log.capture->text();
        }
    }
    P()._vq_machine = nullptr;
    s->_vq_partition = nullptr;
    s->_job_type = job_type;
}

// The inventory lists each data-staging window allocation a machine holds,
// and the analysis prints the machine's own count of steps counted back
// virtually from V0 (what the tracker keeps, not a recount).
TEST_F(PreemptSched, TheInventoryShowsWindowAllocationsAndTheAnalysisTheMachinesCount) {
    cmStep *s = idle_step(lo, 1, 'i');
    SchedWindow *w = new SchedWindow(s, 5000);
    w->get_ref("test");
    SchedWindowAllocation *a = new SchedWindowAllocation(w);
    a->virtualSpace = 2;
    UiLink<SchedWindowAllocation> *c = nullptr;
    m->sched_windows.insert_last(a, c);
    m->addVirtuallyPreempted(2);
    CvSwitchAdapter *sn = cmtest::addSwitchAdapter(m, "sn0", 4);
    {
        cmtest::UpdateQueuesLock l(P());
        Log log;
        PRT::printInventory();
        PRT::printAnalysis();
        EXPECT_TRUE(log.saw("BF PR: inventory,          ::adapter->name,type,isCur? = [sn0,sn,1]\n"))
            << "an adapter the machine lists is current";
        EXPECT_TRUE(log.saw("BF PR: inventory,          ::       ->avail.windows r,v=  4,  4\n"));
        EXPECT_TRUE(log.saw(std::string("BF PR: inventory, SchedWindowAllocation=") + s->id().chars() +
                            " VS=V2 start=5000 end=" + std::to_string(w->end) + "\n"))
            << log.capture->text();
        EXPECT_TRUE(log.saw("BF PR:   virtuallyPreemptedStepCount     = (2)\n"));
    }
    m->addVirtuallyPreempted(-2);
    m->adapters().delete_elem(sn);
    sn->rel_ref("CvMachine adapter list");
    c = nullptr;
    while (m->sched_windows.delete_elem(a, c) != nullptr) c = nullptr;
    a->virtualSpace = -1;
    delete a;
    w->unassignStep();
    w->rel_ref("test");
}

// A step of the massively parallel machine is charged with its partition:
// taken from the window while it is planned there, given back when the plan
// is undone, charged now at its start; a space made meanwhile starts as a
// copy of the space before it, for the machine line's components too.
// Without the machine line's model nothing of it is touched.
TEST_F(PreemptSched, AParallelMachineStepIsChargedWithItsPartition) {
    cmStep *s = idle_step(hi, 1, 'w');
    OneMachineModel vq("prt-vqcharge", "partition W state=0 bps=R000\n");
    ASSERT_EQ(vq.loaded, 0);
    cmVqPartition *q = vq.pm.getPartition("W");
    ASSERT_EQ(q->loadResources(), 0);
    ASSERT_EQ(q->partitionBPs.size(), 1u);
    ResourceAmount<int> &bp = q->partitionBPs[0]->exclusiveUse;
    const int job_type = s->_job_type;
    s->_job_type = 4;
    s->_vq_partition = q;
    P()._vq_machine = &vq.m;
    cmtest::UpdateQueuesLock l(P());
    Hard::resetVirtualSpaces(1000);
    H().addVirtualSpace(2000);
    H().addVirtualSpace(3000);
    VirtualSpaceTable &vs = virtual_spaces();
    auto spaces = [&] {
        std::vector<int> out;
        for (int n = 0; n < vs.spaceCount; ++n) out.push_back(bp.getVirtual(n));
        return out;
    };
    {
        SavedWindow w;
        vs.rangeFirst = 1;
        vs.rangeLast = 2;
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    }
    EXPECT_EQ(spaces(), (std::vector<int>{0, 1, 1}));
    H().addVirtualSpace(4000);
    EXPECT_EQ(spaces(), (std::vector<int>{0, 1, 1, 1}));
    {
        SavedWindow w;
        vs.rangeFirst = 1;
        vs.rangeLast = 3;
        PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    }
    EXPECT_EQ(spaces(), (std::vector<int>{0, 0, 0, 0}));

    // Its start: the partition is in use now and in the window.
    const int uclass_before = s->_uclass_rec != nullptr ? s->_uclass_rec->steps_running.getReal() : 0;
    {
        SavedWindow w;
        vs.rangeFirst = 0;
        vs.rangeLast = 0;
        PRT::lockMachinesOf(s, nullptr, false);
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
        PRT::unlockMachinesOf(s);
    }
    EXPECT_EQ(bp.getReal(), 1);
    EXPECT_EQ(bp.getVirtual(0), 1);
    // What the start charged besides goes back: the step never ran.
    s->_cm_flags &= ~cmStep::CM_CONSUMES_REAL_RESOURCES;
    if (s->_uclass_rec != nullptr)
        s->_uclass_rec->steps_running.decreaseReal(s->_uclass_rec->steps_running.getReal() - uclass_before,
                                                   0);
    bp.setReal(0, 0);

    // No model, no partition charge (and nothing breaks).
    P()._vq_machine = nullptr;
    {
        SavedWindow w;
        vs.rangeFirst = 1;
        vs.rangeLast = 2;
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
        EXPECT_EQ(spaces(), (std::vector<int>{0, 0, 0, 0}));
        PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    }
    Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
    s->_vq_partition = nullptr;
    s->_job_type = job_type;
}

TEST(TrackerInventory, AmountsPrintRealThenEverySpace) {
    P();
    cmtest::UpdateQueuesLock l(P());
    Hard::resetVirtualSpaces(1000);
    VirtualSpaceTable &vs = virtual_spaces();
    ResourceAmount<int> a;
    a.setReal(3, 0);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 1).chars()), " 3,  3");
    EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 0).chars()), "3,3");
    H().addVirtualSpace(2000);
    H().addVirtualSpace(3000);
    ResourceAmount<int> b;
    b.setReal(3, -1);
    b.increaseVirtual(2, 0, 1);
    EXPECT_EQ(vs.spaceCount, 3);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(b, 1).chars()), " 3,  2,  2,  0");
    EXPECT_EQ(std::string(PRT::resourceAmountToString(b, 0).chars()), "3,2,2,0");
    ResourceAmount<unsigned long> u;
    u.setReal(12, -1);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(u).chars()), "12,  0,  0,  0");
    Hard::resetVirtualSpaces(1000);
    // Without the machine line's model, its inventory is one error line.
    Log log;
    PRT::printVelQuonInventory();
    EXPECT_TRUE(log.saw("VQ: inventory ERROR: cm::thecm->vqMachine() is NULL!\n"));

    // With the model: the partitions, then each base partition; a busy
    // node card of a base partition that is divided.
    OneMachineModel vq("prt-vq");
    ASSERT_EQ(vq.loaded, 0);
    cmVqMachine &m = vq.m;
    cmVqPartitionManager &pm = vq.pm;
    cmVqPartition *q = pm.getPartition("CV00000000000042");
    q->size = 32;
    q->createdByScheduler = true;
    cmVqBP *bp = static_cast<cmVqBP *>(m.bps[0]);
    bp->sdbFlag = 1;
    cmVqNodeCard *card = static_cast<cmVqNodeCard *>(bp->nodeCards[0]);
    card->stepsRunning.setReal(1, 0);
    card->currentPartitionId = q->partitionId;
    P()._vq_machine = &m;
    P()._vq_partition_manager = &pm;
    Log model;
    PRT::printVelQuonInventory();
    P()._vq_machine = nullptr;
    P()._vq_partition_manager = nullptr;
    EXPECT_TRUE(model.saw("CV: VQ: PT=CV00000000000042(")) << model.capture->text();
    EXPECT_TRUE(model.saw(" CV's=T reusable=F shape=0x0x0 sz=32 conn=")) << model.capture->text();
    EXPECT_TRUE(model.saw(std::string("CV: VQ: BP=") + bp->bpId.chars() + "(")) << model.capture->text();
    EXPECT_TRUE(model.saw(std::string("CV: VQ: BP=") + bp->bpId.chars() + " ru = 0,0(Q1) 0,0(Q2)"))
        << model.capture->text();
    EXPECT_TRUE(model.saw(std::string("CV: VQ: NC=") + card->nodeCardId.chars() + "("))
        << model.capture->text();
    EXPECT_TRUE(model.saw(" ru=1,1 PT=CV00000000000042(")) << model.capture->text();
    // Only that one of its cards is printed.
    EXPECT_FALSE(model.saw(std::string("CV: VQ: NC=") + bp->nodeCards[1]->nodeCardId.chars() + "("));
}

}  // namespace
