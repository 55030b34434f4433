// The backfill timeline: the virtual-space table as the backfill scheduler
// changes it (Hard::addVirtualSpace and its siblings), the resource-updating
// containers over a window, the timeline's order and finders, and the
// resource tracker: its method table, its one-application-per-record rule,
// its window handling, its machine locks and its reservation charges.
//
// Steps are completed by cmStep::initialize against a real configuration
// (fresh names per test), placed on real cmMachine objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/Placement.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// Built on the first call and kept for the whole run, so the tests share one process and one
// scheduler. Whatever a test changes in them has to be undone by the test itself or by TearDown.
cm &P() {
    static cm *p = cmtest::newScheduledProcess("cm-timeline", "", new Hard());
    return *p;
}

// The cast is unchecked. It holds because P() hands a Hard to the process as its scheduler.
Hard &H() { return *static_cast<Hard *>(P()._scheduler); }
VirtualSpaceTable &VS() { return virtual_spaces(); }

// Declared just before the call whose messages a test checks, often in an inner block, so that
// messages of earlier steps or cases do not satisfy the check.
struct Log : cmtest::LogCapture {
    explicit Log(dflags_t flags = D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG) : LogCapture(flags, true) {}
};

// A planned allocation at a fixed space (the table only looks at positions).
struct FixedAllocation : ResourceAllocation {
    explicit FixedAllocation(int space) { virtualSpace = space; }
    // The allocation ends where it starts, and the method below offers no container, so it marks a
    // space as in use without charging anything.
    long expectedEndTime() override { return startTime; }
    ResourceUpdatingContainer *createResourceUpdatingContainer() override { return nullptr; }
};

// The fixture gives each test three machines of its own and a table holding V0 at time 100, which
// is why the times in the tests are counted from 100. The helpers record the steps and allocations
// they make, and TearDown lets them go.
class Timeline : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        // The number goes into the names of the machines, jobs and steps, so a test cannot find a
        // machine that an earlier test left with charges on it.
        n = cmtest::unique_number();
        for (int i = 0; i < 3; ++i)
            m[i] = cmMachine::get_machine(
                string(("tl" + std::to_string(n) + "_" + std::to_string(i)).c_str()), "test");
        Hard::resetVirtualSpaces(100);
        // The tracker's charges run under the "Update Queues lock", as in
        // a pass (debug builds check it).
        P().update_queues_lock.p();
    }
    void TearDown() override {
        // The lock is taken at the end of SetUp and held through the whole test body, so a test
        // must not take it again. The list is then emptied because it still names the allocations
        // deleted here.
        P().update_queues_lock.v();
        for (FixedAllocation *a : allocations) delete a;
        P()._resource_allocations.resize(0);
        for (cmStep *s : steps) s->rel_ref("test");
        for (cmMachine *x : m) x->rel_ref("test");
        Hard::resetVirtualSpaces(100);
    }

    // The fixture owns the allocation and the process list only points to it. Being in that list
    // is what makes its space count as in use, and what lets the table renumber its virtualSpace
    // when spaces are added or removed.
    FixedAllocation *allocate(int space) {
        FixedAllocation *a = new FixedAllocation(space);
        allocations.push_back(a);
        P()._resource_allocations.insert(a);
        return a;
    }

    // A step of this test's user, group and class in `state`; node i has
    // its instances on the machines nodes[i] lists (one instance each).
    cmStep *make_step(const std::vector<std::vector<int>> &nodes, int state, int tasks = 1,
                      int exclusive = 0) {
        cmJob *job = cmtest::newJob(P(), 't', n);
        job->_queue_date = 1000;
        cmStep *s = cmtest::newStep(job, 0, 't', n);
        std::vector<Node *> made;
        for (size_t i = 0; i < nodes.size(); ++i) {
            // The task count is per instance: a node on two machines with tasks = 2 puts two tasks
            // on each machine, four in all.
            Node *node = cmtest::simpleNode(1, static_cast<int>(nodes[i].size()), tasks);
            s->addNode(node);
            made.push_back(node);
        }
        // The step is added and initialized as IDLE and gets the requested state afterwards. A
        // RUNNING step from here has therefore charged nothing yet, and a test that needs its
        // holdings on a machine adds them by hand with increaseReal.
        s->_state = Step::IDLE;
        job->addStep(s);
        // This hold is paired with the rel_ref in TearDown and keeps the step usable for the whole
        // test, whatever containers take and release in between.
        s->get_ref("test");
        steps.push_back(s);
        s->initialize();
        s->_state = state;
        s->_exclusive_use_kind = exclusive;
        // One machine may be listed under several nodes. {{0}, {0, 1}} gives m[0] an instance of
        // both nodes, and the tests of shared machines rely on that.
        for (size_t i = 0; i < nodes.size(); ++i)
            for (int k : nodes[i]) made[i]->addMachine(m[k], 1);
        return s;
    }

    int n = 0;
    // The indices in the lists given to make_step refer to this array, so they must stay within 0
    // to 2.
    cmMachine *m[3] = {nullptr, nullptr, nullptr};
    std::vector<cmStep *> steps;
    std::vector<FixedAllocation *> allocations;
};

// ---- the virtual-space table --------------------------------------------------------

TEST_F(Timeline, ThePassStartLeavesV0AloneWithOneSpareSlotAtTheEndOfTime) {
    // The order list has one entry more than there are spaces: entry 0 is V0 and entry 1 is the
    // spare slot, whose time of 2147483647 sorts it behind any time used here.
    VirtualSpaceTable &vs = VS();
    EXPECT_EQ(vs.spaceCount, 1);
    EXPECT_EQ(vs.timeOf(0), 100);
    EXPECT_EQ(vs.order.size(), 2);
    EXPECT_EQ(vs.times[vs.order[1]], 2147483647L);
    EXPECT_EQ(vs.rangeFirst, 0);
    EXPECT_EQ(vs.rangeLast, 0);
}

// addVirtualSpace returns the position of the new space, or -1 for a time before V0. A time equal
// to existing ones goes behind them: 100 lands at 1 because V0 is already at 100, and the second
// 200 lands at 3 behind the first at 2. The last one, 150, goes to 2, between the second 100 and
// the first 200.
TEST_F(Timeline, SpacesAreAddedInTimeOrderNeverAsV0AndEqualTimesKeepTheirOrder) {
    VirtualSpaceTable &vs = VS();
    EXPECT_EQ(H().addVirtualSpace(99), -1) << "before V0";
    struct Case {
        long t;
        int position;
    } cases[] = {{100, 1}, {300, 2}, {200, 2}, {200, 3}, {150, 2}};
    for (const Case &c : cases) EXPECT_EQ(H().addVirtualSpace(c.t), c.position) << c.t;
    const long want[] = {100, 100, 150, 200, 200, 300};
    ASSERT_EQ(vs.spaceCount, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vs.timeOf(i), want[i]) << "V" << i;
    // The two spaces at 200: the first added stays first (its slot is the
    // older one).
    EXPECT_LT(vs.slot(3), vs.slot(4));
    EXPECT_EQ(vs.rangeFirst, 0) << "the window is put back";
}

TEST_F(Timeline, AllocationsFollowTheirSpacesAndARemovedSlotIsReused) {
    // A position is a rank in time order and changes as spaces come and go, while a slot is the
    // storage behind it and stays with its space. Allocations store positions, so inserting 150 at
    // position 1 moves them from 1 and 2 to 2 and 3, and removing it moves them back.
    VirtualSpaceTable &vs = VS();
    ASSERT_EQ(H().addVirtualSpace(200), 1);
    ASSERT_EQ(H().addVirtualSpace(300), 2);
    FixedAllocation *at1 = allocate(1);
    FixedAllocation *at2 = allocate(2);
    ASSERT_EQ(H().addVirtualSpace(150), 1);
    EXPECT_EQ(at1->virtualSpace, 2);
    EXPECT_EQ(at2->virtualSpace, 3);
    // The slot has to be read before the removal, because afterwards position 1 names the space at
    // 200.
    const int freed = vs.slot(1);
    EXPECT_TRUE(H().isEmptyVirtualSpace(1));
    EXPECT_EQ(H().removeVirtualSpace(1), 1);
    EXPECT_EQ(at1->virtualSpace, 1);
    EXPECT_EQ(at2->virtualSpace, 2);
    EXPECT_EQ(vs.spaceCount, 3);
    ASSERT_EQ(H().addVirtualSpace(400), 3);
    EXPECT_EQ(vs.slot(3), freed) << "the removed slot comes back first";
}

TEST_F(Timeline, MovesAndRemovalsThatWouldBreakTheTableAreRefused) {
    ASSERT_EQ(H().addVirtualSpace(200), 1);
    ASSERT_EQ(H().addVirtualSpace(300), 2);
    allocate(2);
    // The table holds V0 at 100, V1 at 200 and V2 at 300 with an allocation. The last case has no
    // removal text because V1 is free: removing it would succeed and change the count checked
    // after each case.
    struct Case {
        const char *what;
        int space;
        long t;
        const char *move_text;
        const char *remove_text;
    } cases[] = {
        {"outside", 5, 250,
         "BF PR: VR ERROR: move V5 to 250 failed - virtual space is outside currently allocated range [V0, "
         "V2]\n",
         "BF PR: VR ERROR: remove V5 failed - virtual space is outside currently allocated range [V0, V2]\n"},
        {"V0", 0, 250,
         "BF PR: VR ERROR: move V0 to time 250 failed - virtual space V0 is not allowed to be moved\n",
         "BF PR: VR ERROR: remove V0 failed - virtual space V0 is not allowed to be removed\n"},
        {"in use", 2, 250,
         "BF PR: VR ERROR: move V2 to time 250 failed - ResourceAllocation present at this virtual space\n",
         "BF PR: VR ERROR: remove V2 failed - ResourceAllocation present at this virtual space\n"},
        {"before now", 1, 50,
         "BF PR: VR ERROR: move V1 to time 50 failed - requested time is before now, 100\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Log log;
        EXPECT_EQ(H().moveVirtualSpace(c.space, c.t), -1);
        EXPECT_TRUE(log.saw(c.move_text));
        if (c.remove_text != nullptr) {
            // The result is 1 for a refused removal as well as for a completed one, so the message
            // and the unchanged count are what show the refusal.
            EXPECT_EQ(H().removeVirtualSpace(c.space), 1);
            EXPECT_TRUE(log.saw(c.remove_text));
        }
        EXPECT_EQ(VS().spaceCount, 3);
    }
    // V0 is never reported as empty, although no allocation sits there, and neither is position 3,
    // which lies past the last space. A caller can therefore use the answer to decide whether a
    // space may be moved or removed.
    EXPECT_FALSE(H().isEmptyVirtualSpace(0));
    EXPECT_FALSE(H().isEmptyVirtualSpace(2));
    EXPECT_FALSE(H().isEmptyVirtualSpace(3));
    EXPECT_TRUE(H().isEmptyVirtualSpace(1));
    // A free space moves past another one.
    EXPECT_EQ(H().moveVirtualSpace(1, 350), 2);
    // V1 went from 200 to 350, past the space at 300, so it now ranks second. The caller must go
    // on with the returned position, as the old one names another space.
    EXPECT_EQ(VS().timeOf(2), 350);
}

TEST_F(Timeline, TheLastInterferingSpaceOfARunFollowsItsExpectedEnd) {
    ASSERT_EQ(H().addVirtualSpace(150), 1);
    ASSERT_EQ(H().addVirtualSpace(200), 2);
    cmStep *s = make_step({{0}}, Step::IDLE);
    // The run begins at the time of the window's first space, and a space interferes if it begins
    // before the run ends. From V0, 55 + 5 seconds end at 160, past V1 at 150 but before V2 at
    // 200, so the answer is 1. From V1 the same run ends at 210 and reaches V2. With a limit of 0
    // it ends at 105, still within V0.
    struct Case {
        int wall;  // expected remaining seconds (5 are added)
        int first;
        int last;
    } cases[] = {{55, 0, 1}, {55, 1, 2}, {995, 0, 2}, {0, 0, 0}};
    for (const Case &c : cases) {
        s->stepVars()->_wall_clock_limit.set_hard(c.wall);
        VS().rangeFirst = c.first;
        EXPECT_EQ(H().computeLastInterferingVirtualSpace(s), c.last) << c.wall << " from V" << c.first;
    }
    // The window belongs to the shared table, so it is put back before the fixture goes on using
    // it.
    VS().rangeFirst = 0;
}

// ---- containers ---------------------------------------------------------------------

TEST_F(Timeline, AHolderIsChargedInEverySpaceThatBeginsBeforeItsEnd) {
    ASSERT_EQ(H().addVirtualSpace(200), 1);
    ASSERT_EQ(H().addVirtualSpace(300), 2);
    cmStep *s = make_step({{0}}, Step::RUNNING);
    // The spaces begin at 100, 200 and 300. The comparison is strict: an end of 200 leaves V1
    // uncharged because the step is gone when V1 begins, while 250 charges V0 and V1.
    struct Case {
        long end;
        const char *spaces;  // steps_running in V0 V1 V2 while taken
    } cases[] = {{150, "1 0 0"}, {200, "1 0 0"}, {250, "1 1 0"}, {5000, "1 1 1"}};
    for (const Case &c : cases) {
        ResourceUpdatingCMStepContainer rc(s, c.end, 100, BF_TERMINATE);
        // The name speaks of what is free: decreasing the resources raises the in-use counts such
        // as steps_running, and increasing them lowers the counts again.
        rc.decreaseVirtualResources();
        std::string got;
        for (int i = 0; i < 3; ++i) got += (i ? " " : "") + std::to_string(m[0]->steps_running.getVirtual(i));
        EXPECT_EQ(got, c.spaces) << "end " << c.end;
        rc.increaseVirtualResources();
        // Giving back must cover the same spaces as taking did, otherwise a count would stay
        // behind here or drop below zero.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m[0]->steps_running.getVirtual(i), 0);
    }
    // The container works on a window of its own according to its end time, and the caller's
    // window has to be the same afterwards.
    EXPECT_EQ(VS().rangeFirst, 0);
    EXPECT_EQ(VS().rangeLast, 0);
}

TEST_F(Timeline, AnInactiveListChargesNothingThroughItsMembers) {
    cmStep *s = make_step({{0}}, Step::RUNNING);
    ResourceUpdatingContainerList list;
    list.members.push_back(new ResourceUpdatingCMStepContainer(s, 5000, 100, BF_TERMINATE));
    // Both forms of the call, the plain one and the one with a window, must look at the flag.
    // Since nothing was charged while the list was inactive, the single charge after activation
    // brings the count to 1.
    list.active = false;
    list.decreaseVirtualResources();
    list.decreaseVirtualResources(0, 0);
    EXPECT_EQ(m[0]->steps_running.getVirtual(0), 0);
    list.active = true;
    list.decreaseVirtualResources();
    EXPECT_EQ(m[0]->steps_running.getVirtual(0), 1);
    list.increaseVirtualResources();
    EXPECT_EQ(m[0]->steps_running.getVirtual(0), 0);
}

TEST_F(Timeline, AStepContainerHoldsItsStepAndStepPositionsNameTheirSteps) {
    cmStep *s = make_step({{0}}, Step::RUNNING);
    // The count cannot be read directly, so the probe takes a hold, subtracts it from the returned
    // count and releases it again.
    auto refs = [s] {
        const int r = s->get_ref("probe") - 1;
        s->rel_ref("probe");
        return r;
    };
    const int before = refs();
    {
        ResourceUpdatingCMStepContainer rc(s, 500, 100, BF_TERMINATE);
        EXPECT_EQ(refs(), before + 1);
        // A position made from a step container takes over its step and starts unselected.
        StepPosition p(&rc, 4);
        EXPECT_EQ(p.step, s);
        EXPECT_EQ(p.kind, 1);
        EXPECT_EQ(p.position, 4);
        EXPECT_FALSE(p.selected);
    }
    EXPECT_EQ(refs(), before);

    ReservationAllocation a;
    a.reservation_id = "r1";
    ResourceUpdatingCMReservationContainer res(&a, 900, false);
    Log log;
    // A reservation container has no step to name. The constructor logs the error and leaves step
    // null, so users of a StepPosition must be ready for that.
    StepPosition p(&res, 0);
    EXPECT_EQ(p.step, nullptr);
    EXPECT_TRUE(log.saw("BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n"));
}

TEST_F(Timeline, TheTimelineKeepsEndTimeOrderAndFindsItsHolders) {
    ClusterAvailabilityVSpace cas(&H());
    cmStep *a = make_step({{0}}, Step::RUNNING);
    cmStep *b = make_step({{1}}, Step::RUNNING);
    TopDog td;
    td.step = b;
    td.startTime = 400;  // after V0: a future holder
    // An empty timeline answers -1, the same value as for a time before the first end.
    EXPECT_EQ(cas.computeIndexAtTime(1000), -1);
    // The containers are added out of order on purpose, 700 before 300, so the sorted result shows
    // that the timeline places them by end time itself.
    cas.addResourceContainer(new ResourceUpdatingCMStepContainer(a, 700, 100, BF_TERMINATE));
    cas.addResourceContainer(new ResourceUpdatingCMStepContainer(b, 300, 100, BF_TERMINATE));
    cas.addResourceContainer(td.createResourceUpdatingContainer());
    EXPECT_EQ(cas.empty, 0);
    ASSERT_EQ(cas.containerCount, 3);
    // The top dog ends at 400 + b's remaining time.
    const long td_end = td.expectedEndTime();
    std::vector<long> ends;
    for (int i = 0; i < 3; ++i) ends.push_back(cas.containerAt(i)->getExpectedEndTime());
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
    // The top dog is for step b too, yet the search for b finds the container of the running step,
    // which ends at 300 and stands first.
    EXPECT_EQ(cas.findCMStepContainer(b), 0);
    // The top dog's place depends on b's remaining time. Its end cannot come before 400, so it
    // stands behind b and either before or after the holder that ends at 700.
    EXPECT_EQ(cas.findTopDogContainer(&td), td_end < 700 ? 1 : 2);
    EXPECT_EQ(cas.findCMStepContainer(make_step({{2}}, Step::RUNNING)), -1);
    EXPECT_EQ(cas.futureContainers.size(), 1u);
    // A container that ends exactly at the given time counts as ended: 300 gives index 0, while
    // 299 comes before the first end and gives -1.
    EXPECT_EQ(cas.computeIndexAtTime(300), 0);
    EXPECT_EQ(cas.computeIndexAtTime(299), -1);
    // With three containers the last index is 2, so 3 is refused and nothing is removed.
    EXPECT_FALSE(cas.removeResourceContainer(3));
    EXPECT_TRUE(cas.removeResourceContainer(cas.findTopDogContainer(&td)));
    // Removing a top dog's container must also take it off the list of future holders, or that
    // list would still point to it.
    EXPECT_TRUE(cas.futureContainers.empty());
    EXPECT_EQ(cas.containerCount, 2);
}

// A collection for a tested step gives the step back to the caller as the
// caller held it, read and promotable: other readers still enter, and the
// caller can promote it for its changes and let it go.
TEST_F(Timeline, TheCollectionGivesTheTestedStepBackReadAndPromotable) {
    cmStep *s = make_step({{0}}, Step::IDLE);
    ClusterAvailabilityVSpace cas(&H());
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    // This is the state in which a caller passes its step: a read hold that can later be promoted.
    s->step_lock().pr_promote();
    cas.setStep(s);
    // The caller takes the collection's write lock around initialize.
    CV_WRITE_LOCK(jc->lock(), "JobStartPreemptCollection");
    cas.initialize();
    CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
    cas.setStep(nullptr);
    // Starting from TRY_BUSY means that the check fails unless the reader really got its shared
    // hold.
    Semaphore::TryResult other = Semaphore::TRY_BUSY;
    // The attempt runs on another thread because a try by the caller's own thread could be
    // answered from the hold it already has. The reader releases what it got, so it does not stand
    // in the way of the promotion below.
    std::thread reader([&] {
        other = s->step_lock().pr_try();
        if (other == Semaphore::TRY_SHARED) s->step_lock().v();
    });
    reader.join();
    EXPECT_EQ(other, Semaphore::TRY_SHARED) << "a reader may enter beside the caller's hold";
    // The try takes a further shared hold, which the next line releases. If the caller held the
    // lock exclusively, the answer would be TRY_OWN, as it is after the promotion.
    EXPECT_EQ(s->step_lock().pr_try(), Semaphore::TRY_SHARED) << "not held exclusively by the caller";
    s->step_lock().v();
    s->step_lock().promote();
    EXPECT_EQ(s->step_lock().pr_try(), Semaphore::TRY_OWN);
    // TRY_OWN added no hold, so one release is enough to bring the semaphore back to 1, its free
    // value.
    s->step_lock().v();
    EXPECT_EQ(s->step_lock().value(), 1);
}

// The base walk over containers added by hand.
struct PlainSpace : ClusterAvailabilitySpace {
    PlainSpace() : ClusterAvailabilitySpace(&H()) {}
    // Retrieval does nothing, so the walk sees just the containers that a test adds.
    void retrieveResourceContainers() override {}
    // The list is created on first use, and the count and the empty flag are kept in step with it.
    // Nothing is sorted here, so a test must add its containers in order of end time.
    void add(ResourceUpdatingContainer *c) {
        if (containers == nullptr) containers = new std::vector<ResourceUpdatingContainer *>();
        containers->push_back(c);
        ++containerCount;
        empty = 0;
    }
};

TEST_F(Timeline, TheIndexWalkGivesBackAndTakesAgainAndTheLowestSolutionIsKept) {
    cmStep *a = make_step({{0}}, Step::RUNNING);
    cmStep *b = make_step({{0}}, Step::RUNNING);
    // Both hold m0 now.
    m[0]->steps_running.increaseReal(2, 0);
    PlainSpace space;
    space.add(new ResourceUpdatingCMStepContainer(a, 300, 100, BF_TERMINATE));
    space.add(new ResourceUpdatingCMStepContainer(b, 400, 100, BF_TERMINATE));
    // A solution exists once m0 is free in V0.
    static cmMachine *probe = nullptr;
    probe = m[0];
    space.setStep(a);
    // The hook is a static of the class and replaces the real placement for every space, so it is
    // set back to null at the end of the test. A returned accumulator means that a solution
    // exists, and null means none.
    ClusterAvailabilitySpace::placement = [](Hard *, cmStep *) -> Accumulator * {
        return probe->steps_running.getVirtual(0) == 0 ? new Accumulator(1) : nullptr;
    };
    // Reading an iterator's value moves the walk to its index and tests for a solution there, and
    // the comparison makes lower_bound look for the first index that has one. At index 0 only a
    // has given back and one step is left on m0. At index 1 both have, so the answer is 1 with end
    // time 400. The search relies on a solution staying one as more holders give back.
    ClusterAvailabilitySpaceIter it =
        std::lower_bound(space.begin(), space.end(), true, [](bool found, bool) { return !found; });
    EXPECT_EQ(it.index, 1);
    EXPECT_EQ(space.bestIndex, 1);
    EXPECT_EQ(space.bestEndTime, 400);
    ASSERT_NE(space.bestAccumulator, nullptr);
    // The same pointer after the second question shows that the hook did not run again, as it
    // would have made a new accumulator.
    Accumulator *kept = space.bestAccumulator;
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(1, &space));
    EXPECT_TRUE(space.solutionExistsAtCurrentIndex()) << "the remembered index is not tested again";
    EXPECT_EQ(space.bestAccumulator, kept);
    // The walk left the holders' resources given back in V0. The reset charges them again, which
    // brings the count from 0 to 2.
    space.reset();
    EXPECT_EQ(m[0]->steps_running.getVirtual(0), 2) << "every holder holds again";
    ClusterAvailabilitySpace::placement = nullptr;
    m[0]->steps_running.decreaseReal(2, 0);
}

TEST_F(Timeline, TheTopDogSpaceMovesOverEveryHolderOfAnEndTimeAndNeverBeforeV1) {
    cmStep *a = make_step({{0}}, Step::RUNNING);
    cmStep *b = make_step({{0}}, Step::RUNNING);
    cmStep *c = make_step({{0}}, Step::RUNNING);
    m[0]->steps_running.increaseReal(3, 0);
    ASSERT_EQ(H().addVirtualSpace(150), 1);
    // The new space starts with the three steps that V0 already carries.
    EXPECT_EQ(m[0]->steps_running.getVirtual(1), 3);
    ClusterAvailabilityVSpace cas(&H());
    cas.addResourceContainer(new ResourceUpdatingCMStepContainer(a, 300, 100, BF_TERMINATE));
    cas.addResourceContainer(new ResourceUpdatingCMStepContainer(b, 300, 100, BF_TERMINATE));
    cas.addResourceContainer(new ResourceUpdatingCMStepContainer(c, 500, 100, BF_TERMINATE));
    // The walk charges and moves the space of the window, so the window is narrowed to V1 and V0
    // keeps the present state.
    VS().rangeFirst = VS().rangeLast = 1;  // the top dog's space
    // Index -1 means that no holder has given back yet. It is set without an update because the
    // counts already show all three as holding.
    cas.setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(-1, &cas));
    {
        Log log;
        // Index 0 ends at 300 and so does index 1, so both must give back before the space can
        // stand at 300. Of the three steps in V1 one is left, the holder that ends at 500.
        cas.setCurrentIndex(ClusterAvailabilitySpaceIter(0, &cas));
        EXPECT_TRUE(log.saw("BF PR: index 0 adjusted to 1\n"));
    }
    EXPECT_EQ(VS().timeOf(1), 300);
    EXPECT_EQ(m[0]->steps_running.getVirtual(1), 1) << "both holders ending at 300 gave back";
    EXPECT_EQ(m[0]->steps_running.getVirtual(0), 3) << "V0 is left alone";
    // The recorded index stays the requested one, although the walk went on to 1.
    EXPECT_EQ(cas.currentIndex, 0);
    cas.setCurrentIndex(ClusterAvailabilitySpaceIter(-1, &cas));
    EXPECT_EQ(VS().rangeFirst, 1) << "stops at position 1";
    // Without any ended holder the space goes back to V0's time, 100, but keeps position 1, since
    // V0 must not be replaced.
    EXPECT_EQ(VS().timeOf(1), 100);
    EXPECT_EQ(m[0]->steps_running.getVirtual(1), 3) << "they hold again";
    VS().rangeFirst = VS().rangeLast = 0;
    // There are two spaces by now, so 1 is passed here where the increase passed 0.
    m[0]->steps_running.decreaseReal(3, 1);
}

// ---- the tracker ----------------------------------------------------------------------

TEST_F(Timeline, EachMethodCountsItsShareOfTheStep) {
    // The ASSIGN methods leave out the step counts of the user, group, class and schedd machine.
    // They still count the machine, the user's class record and the tasks, which are 2 here
    // because the step is made with two tasks.
    struct Case {
        PRT::_backfill_preempt_method method;
        int machine_steps, machine_tasks, user_steps, class_steps, uclass_steps, schedd_steps, user_tasks;
    } cases[] = {
        {PRT::SUSPEND, 1, 2, 1, 1, 1, 1, 2},
        {PRT::TERMINATE, 1, 2, 1, 1, 1, 1, 2},
        {PRT::ASSIGN_STEP, 1, 2, 0, 0, 1, 0, 2},
        {PRT::ASSIGN_SUSPENDED_STEP, 1, 2, 0, 0, 1, 0, 2},
    };
    cmStep *s = make_step({{0}}, Step::RUNNING, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(PRT::toString(c.method));
        // Requirements add up on the shared records, so they must be cleared before each method,
        // or the next case would start from the previous sums.
        PRT::initializeRequirementsOnResources(s, c.method);
        PRT::increaseRequirementsOnResourcesBy(s, c.method);
        EXPECT_EQ(m[0]->steps_running.getAmountRequirement(), c.machine_steps);
        EXPECT_EQ(m[0]->tasks_running.getAmountRequirement(), c.machine_tasks);
        EXPECT_EQ(s->_user_rec->steps_running.getAmountRequirement(), c.user_steps);
        EXPECT_EQ(s->_group_rec->steps_running.getAmountRequirement(), c.user_steps);
        EXPECT_EQ(s->_class_rec->steps_running.getAmountRequirement(), c.class_steps);
        EXPECT_EQ(s->_uclass_rec->steps_running.getAmountRequirement(), c.uclass_steps);
        EXPECT_EQ(s->scheddMachine()->steps_scheduled.getAmountRequirement(), c.schedd_steps);
        EXPECT_EQ(s->_user_rec->cur_total_tasks.getAmountRequirement(), c.user_tasks);
        EXPECT_EQ(s->_class_rec->cur_total_tasks.getAmountRequirement(), c.user_tasks);
        // Lowering takes one step off the records for every method.
        PRT::initializeRequirementsOnResources(s, c.method);
        // For the ASSIGN methods this is not the mirror image of the increase: the increase left
        // the user's steps at 0, but the decrease takes them to -1. A requirement therefore cannot
        // be undone by calling the opposite method.
        PRT::decreaseRequirementsOnResourcesBy(s, c.method);
        EXPECT_EQ(s->_user_rec->steps_running.getAmountRequirement(), -1);
        EXPECT_EQ(s->_class_rec->steps_running.getAmountRequirement(), -1);
        EXPECT_EQ(s->scheddMachine()->steps_scheduled.getAmountRequirement(), -1);
        EXPECT_EQ(m[0]->steps_running.getAmountRequirement(), -1);
        EXPECT_EQ(m[0]->tasks_running.getAmountRequirement(), -2);
    }
    // A value without a name gives this text and not a null pointer, so the result can go into a
    // message.
    EXPECT_STREQ(PRT::toString(static_cast<PRT::_backfill_preempt_method>(7)), "UNDEFINED");
}

TEST_F(Timeline, AMachineOfTwoNodesCarriesBothAndIsAppliedOnceExclusiveUpToOne) {
    // m[0] serves both nodes with two tasks each, so it needs 4 tasks and 2 steps, and m[1] needs
    // 2 tasks. The user's record sums all of them to 6 tasks but counts a single step. Exclusive
    // use does not add up: two nodes on m[0] still need 1.
    cmStep *s = make_step({{0}, {0, 1}}, Step::RUNNING, 2, 3);
    PRT::initializeRequirementsOnResources(s, PRT::TERMINATE);
    PRT::increaseRequirementsOnResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(m[0]->tasks_running.getAmountRequirement(), 4);
    EXPECT_EQ(m[0]->steps_running.getAmountRequirement(), 2);
    EXPECT_EQ(m[0]->exclusive_use.getAmountRequirement(), 1);
    EXPECT_EQ(m[1]->exclusive_use.getAmountRequirement(), 1);
    // The sum on m[0] already covers both nodes. Applying it once per node would give 8 tasks and
    // not 4.
    PRT::decreaseVirtualResourcesByRequirements(s, PRT::TERMINATE, 0, false);
    EXPECT_EQ(m[0]->tasks_running.getVirtual(0), 4) << "applied once";
    EXPECT_EQ(m[1]->tasks_running.getVirtual(0), 2);
    EXPECT_EQ(s->_user_rec->steps_running.getVirtual(0), 1);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getVirtual(0), 6);
    EXPECT_EQ(m[0]->tasks_running.getReal(), 0) << "the real amounts stay";
    PRT::increaseVirtualResourcesByRequirements(s, PRT::TERMINATE, 0, false);
    EXPECT_EQ(m[0]->tasks_running.getVirtual(0), 0);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getVirtual(0), 0);
}

TEST_F(Timeline, AnEmptyWindowChangesNothingAndAWindowFromV0CountsTheStepAsPreempted) {
    // With V0 this makes four spaces, V0 to V3, so V3 can serve as the space outside the windows
    // below.
    for (long t : {200L, 300L, 400L}) ASSERT_GT(H().addVirtualSpace(t), 0);
    cmStep *s = make_step({{0}}, Step::RUNNING);
    {
        // A first space behind the last one is an empty window. The call still logs its line, but
        // no space is charged.
        VS().rangeFirst = 3;
        VS().rangeLast = 2;
        Log log;
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
        EXPECT_TRUE(log.saw(std::string("BF PR: VR -V3..2(") + s->id().chars() + " by TERMINATE)\n"));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(m[0]->steps_running.getVirtual(i), 0);
    }
    struct Case {
        int first, last, preempted;
    } cases[] = {{0, 2, 1}, {1, 2, 0}};
    for (const Case &c : cases) {
        VS().rangeFirst = c.first;
        VS().rangeLast = c.last;
        // The step was not charged before, so giving it back takes the count to -1. The step
        // counts as preempted only if the window begins at V0, the present, and not if it covers
        // later spaces alone.
        PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
        EXPECT_EQ(m[0]->virtuallyPreemptedStepCount, c.preempted) << "V" << c.first;
        EXPECT_EQ(m[0]->steps_running.getVirtual(c.last), -1);
        EXPECT_EQ(m[0]->steps_running.getVirtual(3), 0) << "outside the window";
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
        EXPECT_EQ(m[0]->virtuallyPreemptedStepCount, 0);
        EXPECT_EQ(m[0]->steps_running.getVirtual(c.last), 0);
    }
    VS().rangeFirst = VS().rangeLast = 0;
}

TEST_F(Timeline, ANewSpaceStartsAsACopyOfTheSpaceBeforeIt) {
    cmStep *s = make_step({{0}}, Step::RUNNING, 3);
    m[0]->tasks_running.increaseReal(3, 0);
    s->_user_rec->cur_total_tasks.increaseReal(3, 0);
    TopDog td;
    td.step = s;
    td.amount.increaseReal(1, 0);
    // The list lets addVirtualSpace reach the top dog's own amount, which hangs on no machine or
    // user record. The object lives on the stack, so it has to leave the list before the test
    // returns.
    P()._resource_allocations.insert(&td);
    td.virtualSpace = 0;
    // Far away: no holder changes the copy on its way there.
    const int at = H().addVirtualSpace(200);
    ASSERT_EQ(at, 1);
    // The charges were made while V0 was the only space, so the values in V1 can come only from
    // the copy.
    EXPECT_EQ(m[0]->tasks_running.getVirtual(1), 3);
    EXPECT_EQ(s->_user_rec->cur_total_tasks.getVirtual(1), 3);
    EXPECT_EQ(td.amount.getVirtual(1), 1);
    P()._resource_allocations.resize(0);
    m[0]->tasks_running.decreaseReal(3, 1);
    s->_user_rec->cur_total_tasks.decreaseReal(3, 1);
}

TEST_F(Timeline, AdaptersCountByMethodAndAdapterPreemption) {
    CvSwitchAdapter *sn = cmtest::addSwitchAdapter(m[0], "sn0", 8);
    cmStep *s = make_step({{0}}, Step::RUNNING);
    UiLink<Node> *nc = nullptr;
    CvAdapterUsage *u = cmtest::windowUsage(sn, 2);
    // The usage is attached to the step's place on m[0], because the requirements find adapters
    // through the machine usages of the nodes.
    s->getFirstNode(nc)->findMachineUsage(m[0])->addAdapter(sn, u);
    // With KEEP_ADAPTER a suspended step keeps its window, so suspending frees none while
    // terminating frees one. With FULL suspension gives the window up, and a suspended step that
    // is assigned again needs it back.
    struct Case {
        const char *support;
        PRT::_backfill_preempt_method method;
        int windows;
    } cases[] = {
        {"KEEP_ADAPTER", PRT::SUSPEND, 0},       {"KEEP_ADAPTER", PRT::TERMINATE, 1},
        {"KEEP_ADAPTER", PRT::ASSIGN_STEP, 0},   {"FULL", PRT::SUSPEND, 1},
        {"FULL", PRT::ASSIGN_SUSPENDED_STEP, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.support) + " " + PRT::toString(c.method));
        cmtest::PreemptionSupport mode(c.support);
        PRT::initializeRequirementsOnResources(s, c.method);
        PRT::increaseRequirementsOnResourcesBy(s, c.method);
        EXPECT_EQ(sn->windowsInUse().getAmountRequirement(), c.windows);
    }
    // Applied to the real amounts, the usage is recorded and holds its window.
    {
        cmtest::PreemptionSupport mode("KEEP_ADAPTER");
        PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
    }
    // The count alone would not tell which window is taken, so window 2 itself is checked as well.
    // The flag on the step records that its adapters are held.
    EXPECT_TRUE(sn->windowHeld(2, 0));
    EXPECT_EQ(sn->windowsInUse().getReal(), 1);
    EXPECT_EQ(s->_adapters_held, 1);
    sn->releaseUsage(*u, 0);
    EXPECT_EQ(sn->windowsInUse().getReal(), 0);
    // A resumed step whose adapters are still held takes no window again;
    // one whose windows went back with its preemption takes them again.
    cmtest::PreemptionSupport mode("FULL");
    // The held case comes first because it takes no window, so the count is still 0 when the
    // second case takes one. In both cases the step ends up marked as holding its adapters.
    struct Resume {
        unsigned char held;
        int windows;
    } resumes[] = {{1, 0}, {0, 1}};
    for (const Resume &r : resumes) {
        s->_adapters_held = r.held;
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_SUSPENDED_STEP);
        EXPECT_EQ(sn->windowsInUse().getReal(), r.windows) << "held " << int(r.held);
        EXPECT_EQ(s->_adapters_held, 1);
    }
    sn->releaseUsage(*u, 0);
}

// The starting step needs one step on m[0] and one on m[1], and the pending preemption gives one
// back on m[0]. The extra is the difference, 0 on m[0] and 1 on m[1].
TEST_F(Timeline, AStartingStepTakesOnlyWhatItsPreemptionsDoNotFree) {
    cmStep *start = make_step({{0, 1}}, Step::IDLE);
    cmStep *victim = make_step({{0}}, Step::RUNNING);
    PreemptPendingCMStepContainer pending;
    pending.step = victim;
    StartingCMStepContainer sc;
    sc.step = start;
    sc.pending().push_back(&pending);
    {
        Log log;
        PRT::decreaseVirtualResourcesByExtra(&sc);
        EXPECT_TRUE(log.saw(std::string("BF PR: VR -eV0..0(") + start->id().chars() + " by TERMINATE)\n"));
    }
    EXPECT_EQ(m[0]->steps_running.getVirtual(0), 0) << "the preemption frees m0";
    EXPECT_EQ(m[1]->steps_running.getVirtual(0), 1);
    // This form takes the locks itself, and it has to work out the same difference to bring m[1]
    // back to 0.
    PRT::increaseVirtualResourcesWithLockingByExtra(&sc, start);
    EXPECT_EQ(m[1]->steps_running.getVirtual(0), 0);
}

TEST_F(Timeline, ACoscheduledSetIsChargedWholeWithEachSharedRecordOnce) {
    cmStep *a = make_step({{0}}, Step::RUNNING);
    cmStep *b = make_step({{0, 1}}, Step::RUNNING);
    // b joins a's job as its second coscheduled step.
    b->job()->removeStep(b);
    a->job()->addStep(b);
    a->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    b->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    // Without the flag a alone is charged. With it b comes along: m[0] carries both steps, m[1]
    // carries b's, and the user's record, which both share, goes to 2. Applying that record once
    // per step would count it double.
    struct Case {
        bool coscheduled;
        int m0, m1, user;
    } cases[] = {{false, 1, 0, 1}, {true, 2, 1, 2}};
    for (const Case &c : cases) {
        PRT::decreaseVirtualResourcesBy(a, PRT::TERMINATE, c.coscheduled);
        EXPECT_EQ(m[0]->steps_running.getVirtual(0), c.m0) << c.coscheduled;
        EXPECT_EQ(m[1]->steps_running.getVirtual(0), c.m1) << c.coscheduled;
        EXPECT_EQ(a->_user_rec->steps_running.getVirtual(0), c.user) << c.coscheduled;
        PRT::increaseVirtualResourcesBy(a, PRT::TERMINATE, c.coscheduled);
        EXPECT_EQ(m[0]->steps_running.getVirtual(0), 0);
        EXPECT_EQ(a->_user_rec->steps_running.getVirtual(0), 0);
    }
}

// ---- locks and reservations -------------------------------------------------------------

TEST_F(Timeline, ALockTableLocksSharedMachinesOnceAndMarksShowSharing) {
    cmStep *a = make_step({{0, 1}}, Step::RUNNING);
    cmStep *b = make_step({{1}, {2, 0}}, Step::RUNNING);
    // The table remembers what is locked already. The second call skips m[0] and m[1] and locks
    // just m[2]; trying the first two again would block on the thread's own locks. A lock value of
    // 0 means held and 1 means free.
    Hashtable<string, cmMachine *> table;
    PRT::lockMachinesOf(a, &table, false);
    PRT::lockMachinesOf(b, &table, false);
    EXPECT_EQ(table.count(), 3u);
    for (cmMachine *x : m) EXPECT_EQ(x->machine_lock.value(), 0) << x->name().chars();
    PRT::unlockMachinesOf(&table);
    for (cmMachine *x : m) EXPECT_EQ(x->machine_lock.value(), 1) << x->name().chars();

    // Steps of a coscheduled set can share machines, and without a table there is nothing to tell
    // which are already locked, so the call locks none.
    PRT::lockMachinesOf(a, nullptr, true);
    for (cmMachine *x : m) EXPECT_EQ(x->machine_lock.value(), 1) << "a coscheduled request without a table";

    // A machine serving two nodes of one step is locked once (its lock is
    // not recursive) and released once.
    PRT::lockMachinesOf(b, nullptr, false);
    EXPECT_EQ(m[0]->machine_lock.value(), 0);
    PRT::unlockMachinesOf(b);
    EXPECT_EQ(m[0]->machine_lock.value(), 1);

    // The marks show overlap without comparing two lists: mark the machines of one step, then look
    // for marked ones among those of the other. They sit on the machines themselves, so they must
    // be taken off afterwards.
    PRT::markMachinesOf(a);
    std::vector<int> shared;
    for (cmMachine *x : PRT::machinesOf(b))
        if (x->preempt_mark) shared.push_back(x == m[0] ? 0 : x == m[1] ? 1 : 2);
    // Sorting keeps the check independent of the order in which machinesOf returns the machines.
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<int>{0, 1}));
    PRT::unmarkMachinesOf(a);
    for (cmMachine *x : m) EXPECT_EQ(x->preempt_mark, 0);
}

TEST_F(Timeline, AReservationChargesEachMachineExactlyOne) {
    std::vector<cmMachine *> list = {m[0], m[1]};
    // A requirement of 5 is left on the record on purpose. The reservation must charge 1 all the
    // same and not apply what an earlier calculation left there.
    m[0]->reservation_use.increaseRequirement(5);
    PRT::decreaseVirtualResourcesBy(list);
    EXPECT_EQ(m[0]->reservation_use.getVirtual(0), 1);
    EXPECT_EQ(m[1]->reservation_use.getVirtual(0), 1);
    // One charge fills the machine, so the test for another fails and reports V0 as the space that
    // refused. The start value of -1 shows that the call wrote the 0.
    int failed = -1;
    EXPECT_FALSE(m[0]->reservation_use.testVirtual(1, 1, failed));
    EXPECT_EQ(failed, 0);
    PRT::increaseVirtualResourcesBy(list);
    EXPECT_EQ(m[0]->reservation_use.getVirtual(0), 0);

    cmReservation *r = new cmReservation(string("host.1.r"));
    // The test's own hold keeps the reservation alive past the allocation below and is released at
    // the end.
    r->get_ref("test");
    r->addMachine(m[2]);
    {
        Log log;
        // This form locks the machines for the charge and releases them itself, so the caller must
        // not hold a machine lock here.
        PRT::decreaseRealResourcesWithLockingBy(r);
        EXPECT_TRUE(log.saw("BF PR: VR -R..V0(host.1.r)\n"));
    }
    EXPECT_EQ(m[2]->reservation_use.getReal(), 1);
    EXPECT_EQ(m[2]->machine_lock.value(), 1) << "released";
    PRT::increaseRealResourcesWithLockingBy(r);
    EXPECT_EQ(m[2]->reservation_use.getReal(), 0);

    // An allocation made from the reservation holds it and its machines.
    {
        // The allocation lives in its own block, so it is gone before the test gives up its hold
        // on the reservation.
        ReservationAllocation alloc(r);
        EXPECT_EQ(alloc.machine_list.size(), 1u);
        PRT::decreaseVirtualResourcesWithLockingBy(&alloc);
        EXPECT_EQ(m[2]->reservation_use.getVirtual(0), 1);
        PRT::increaseVirtualResourcesWithLockingBy(&alloc);
        EXPECT_EQ(m[2]->reservation_use.getVirtual(0), 0);
    }
    r->rel_ref("test");
}

}  // namespace
