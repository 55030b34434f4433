// The backfill scheduler's top dogs and job-start coordination: making a top
// dog effective and withdrawing it, the restore of persistent top dogs with
// the fudge rule, and the collection of starting and preempt-pending steps.
//
// Steps are completed by cmStep::initialize against a real configuration
// (fresh names per test), placed on real cmMachine objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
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
#include "cvapi/process/MachineQueue.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// The process is built on the first call and then shared by all tests in this program, so whatever
// a test leaves in its queues, lists or scheduler is seen by the next one. That is why the fixture
// and the tests put back what they change.
cm &P() {
    static cm *p = cmtest::newScheduledProcess("cm-backfill", "", new Hard());
    return *p;
}

// The unchecked cast holds because P() hands a Hard to newScheduledProcess() as the process's
// scheduler.
Hard &H() { return *static_cast<Hard *>(P()._scheduler); }

// Captures the negotiation and full-debug messages besides those that are always written.
// D_RESERVATION is not in this mask, so a test that looks for reservation lines needs a capture of
// its own.
struct Log : cmtest::LogCapture {
    Log() : LogCapture(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG, true) {}
};

// The start of the scheduling pass. Times in the tests are offsets from it, and
// resetVirtualSpaces(NOW) starts the timeline again from here with a single space.
const long NOW = 1000;

// Gives each test two machines and a list of steps, and holds the process's update_queues_lock for
// the whole test body. Names are built from a fresh number, so objects of earlier tests in the
// shared process are not picked up again.
class Backfill : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
        for (int i = 0; i < 2; ++i)
            m[i] = cmMachine::get_machine(
                string(("bf" + std::to_string(n) + "_" + std::to_string(i)).c_str()), "test");
        for (cmMachine *x : m) {
            x->get_ref("test");  // the server path's
            cmtest::onServerPath(P(), x);
        }
        Hard::resetVirtualSpaces(NOW);
        // Taken last and released first in TearDown, so test bodies run with the lock held. A test
        // that has to give it up for a moment must take it again before it returns.
        P().update_queues_lock.p();
    }
    void TearDown() override {
        P().update_queues_lock.v();
        // Top dogs go before the steps and machines: each holds a reference on its step, and
        // withdrawing one also updates its step, the step's class and the lists on its machines.
        drop_top_dogs();
        // Empties the list only; the entries are not deleted here.
        P()._persistent_top_dogs.resize(0);
        for (cmStep *s : steps) s->rel_ref("test");
        cmtest::offServerPath(P(), {m[0], m[1]});
        for (cmMachine *x : m) x->rel_ref("test");
        Hard::resetVirtualSpaces(NOW);
    }

    // An idle step of this test's class on the machines `on`, one instance
    // each, with a wall clock limit of `wall` seconds.
    cmStep *make_step(const std::vector<int> &on, int state = Step::IDLE, int wall = 600) {
        // Builds a job with one step and one node, initializes the step, and only then writes in
        // the wanted state and the machines. The caller gets a borrowed pointer, since the
        // reference taken here is kept for the fixture.
        cmJob *job = cmtest::newJob(P(), 'b', n);
        job->_queue_date = 1000;
        cmStep *s = cmtest::newStep(job, 0, 'b', n);
        // Hard and soft limits are set alike, so the run length a test reckons with does not
        // depend on which of the two is read.
        s->stepVars()->_wall_clock_limit.set_hard(wall);
        s->stepVars()->_wall_clock_limit.set_soft(wall);
        Node *node = cmtest::simpleNode(1, static_cast<int>(on.size()), 1);
        s->addNode(node);
        // The step is idle while it is added and initialized, whatever state was asked for; the
        // requested one is assigned afterwards, without going through a transition.
        s->_state = Step::IDLE;
        job->addStep(s);
        // Matched by the rel_ref in TearDown, which walks this same list.
        s->get_ref("test");
        steps.push_back(s);
        s->initialize();
        s->_state = state;
        for (int k : on) {
            // The placement is recorded twice, on the node and on the step. The step's own list is
            // the one that machineListCount() reports on in the tests below.
            node->addMachine(m[k], 1);
            s->addMachine(m[k]);
        }
        return s;
    }

    // The step in the negotiator's queues by its state (the fixture holds
    // the "Update Queues lock" already).
    static void queue(cmStep *s) {
        string sid = s->id();
        // A failed ASSERT in a helper only leaves the helper; the calling test goes on with the
        // step not fully queued.
        ASSERT_EQ(P().global_steppath.enqueue(s, &sid), 1);
        ASSERT_EQ(s->scheddMachine()->schedd_steppath.enqueue(s), 1);
        // The step is write-locked while it is entered for its user and in the negotiator's queue,
        // after both step paths already know it.
        CV_STEP_WRITE_LOCK(s);
        P().add_to_user(s);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }

    // Withdraws and deletes every recorded top dog.
    static void drop_top_dogs() {
        // Runs from the end because removeUsage() takes the top dog out of this same list; entries
        // at lower indexes keep their places.
        for (int i = P()._resource_allocations.size() - 1; i >= 0; --i) {
            // Allocations of other kinds, such as a ReservationAllocation, are passed over and
            // merely fall out of the list at the resize. The reservation tests therefore call
            // clearReservationVirtualSpace() before this runs.
            TopDog *td = dynamic_cast<TopDog *>(P()._resource_allocations[i]);
            if (td != nullptr) {
                td->removeUsage();
                delete td;
            }
        }
        P()._resource_allocations.resize(0);
    }

    // Counts by walking the machine's list with a cursor, which starts as null and is advanced by
    // next() until that returns null.
    static int topdogs_on(cmMachine *x) {
        int c = 0;
        UiList<TopDog>::cursor_t cur = nullptr;
        for (TopDog *t = x->topdogs.next(cur); t != nullptr; t = x->topdogs.next(cur)) ++c;
        return c;
    }

    int n = 0;
    cmMachine *m[2] = {nullptr, nullptr};
    // One reference per entry is held from make_step() to TearDown, so a step outlives the top
    // dogs and the queue work of its test.
    std::vector<cmStep *> steps;
};

// ---- top-dog records ------------------------------------------------------------------------

// A later member of a coscheduled set does not count against its class's
// top-dog limit; withdrawing each top dog takes back only what it counted,
// even when the member mark has changed since.
TEST_F(Backfill, ACoscheduledLaterMembersTopDogIsNotCountedOnItsClass) {
    cmStep *first = make_step({0});
    cmStep *later = make_step({1});
    for (cmStep *s : {first, later}) s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    later->_coschedule_member = true;
    ClassRec *cls = later->_class_rec;
    ASSERT_NE(cls, nullptr);
    // The class record can carry counts from elsewhere, so the checks compare with this value and
    // not with zero.
    const int before = cls->top_dogs;
    TopDog *a = new TopDog(first);
    TopDog *b = new TopDog(later);
    for (TopDog *td : {a, b}) {
        // The space and the start time are filled in before recordUsage(), which enters the top
        // dog on the timeline.
        td->virtualSpace = H().addVirtualSpace(NOW + 100);
        td->setStartTime(NOW + 100);
        td->recordUsage();
    }
    // The expected count depends on whether the first member is in the same class: if so it goes
    // from 0 to 1, the later member adding nothing; if not it stays at 0.
    EXPECT_EQ(cls->top_dogs, before + (first->_class_rec == cls ? 1 : 0));
    later->_coschedule_member = false;  // the next queue walk clears the mark
    // The mark is now false, so a withdrawal that looked at it again would take off one that was
    // never added, bringing a count of 1 down to 0. It has to go by what was counted when the top
    // dog was recorded.
    b->removeUsage();
    EXPECT_EQ(cls->top_dogs, before + (first->_class_rec == cls ? 1 : 0));
    a->removeUsage();
    EXPECT_EQ(cls->top_dogs, before);
    delete a;
    delete b;
}

TEST_F(Backfill, ATopDogIsEffectiveWhileRecordedAndHoldsItsStep) {
    cmStep *s = make_step({0, 1});
    ClassRec *cls = s->_class_rec;
    ASSERT_NE(cls, nullptr);
    const int before = cls->top_dogs;
    // Taken before the top dog exists: its constructor adds one reference, and only its deletion
    // gives that back, not its withdrawal.
    const int refs = s->display_ref();
    TopDog *td = new TopDog(s);
    EXPECT_EQ(s->display_ref(), refs + 1);
    td->virtualSpace = H().addVirtualSpace(NOW + 100);
    td->setStartTime(NOW + 100);
    td->recordUsage();
    // Recording shows up in five places: the step's pointer, the class count, each machine's list,
    // the process's allocations and the cluster timeline. Withdrawal has to undo them all.
    EXPECT_EQ(s->_top_dog, td);
    EXPECT_EQ(cls->top_dogs, before + 1);
    EXPECT_EQ(topdogs_on(m[0]), 1);
    EXPECT_EQ(topdogs_on(m[1]), 1);
    EXPECT_GE(P()._resource_allocations.locate(td), 0);
    ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace();
    ASSERT_NE(cas, nullptr);
    EXPECT_GE(cas->findTopDogContainer(td), 0);

    // Another allocation at the same space keeps it when the top dog goes.
    cmStep *other = make_step({0});
    TopDog *td2 = new TopDog(other);
    td2->virtualSpace = td->virtualSpace;
    td2->setStartTime(NOW + 100);
    td2->recordUsage();
    // Counted with both top dogs beginning at the shared space, as the base for the two later
    // checks: unchanged after the first goes, one fewer after the second.
    const int spaces = virtual_spaces().spaceCount;
    {
        Log log;
        td->preempt();
        EXPECT_TRUE(log.saw(std::string("BF PR: ") + s->id().chars() + " (td) removed from CAS"));
    }
    EXPECT_EQ(virtual_spaces().spaceCount, spaces) << "td2 still begins there";
    EXPECT_EQ(s->_top_dog, nullptr);
    // Starting from 0, the class went to 1 with td and to 2 with td2, and is back to 1 now that
    // only td2 counts.
    EXPECT_EQ(cls->top_dogs, before + 1);
    // Only td used the second machine; the first one still carries td2.
    EXPECT_EQ(topdogs_on(m[1]), 0);
    EXPECT_LT(P()._resource_allocations.locate(td), 0);
    EXPECT_LT(cas->findTopDogContainer(td), 0);
    delete td;
    EXPECT_EQ(s->display_ref(), refs);

    {
        Log log;
        td2->removeUsage();
        td2->removeUsage();  // no container the second time: logged, the rest still done
        EXPECT_TRUE(log.saw(std::string("ERROR: TopDog::removeUsage() did not find ") + other->id().chars() +
                            " in CAS"));
    }
    // The usage is already withdrawn, yet the call still has work to do: by its end the space at
    // NOW + 100, which no top dog uses any longer, is gone.
    td2->preempt();
    EXPECT_EQ(virtual_spaces().spaceCount, spaces - 1) << "nothing begins there any more";
    delete td2;
}

TEST_F(Backfill, PersistentTopDogsAreRestoredOrReleasedByTheFudgeRule) {
    // One row is one persistent top dog put through the restore, with the outcome and the fudge it
    // should be left with.
    struct Case {
        const char *name;
        long start;  // planned start, relative to the pass start
        int fudge;
        bool blocker;  // a later persistent top dog overlaps the moved one
        bool restored;
        // Checked only for rows that are restored; in the others it just repeats the planned
        // start.
        long new_start;  // relative
        int fudge_left;
        // A message to look for, with %s standing for the step's id, or null when the row expects
        // no particular one.
        const char *line;
    };
    // A start that is not in the future moves to NOW + 1, and the distance is paid from the fudge.
    // Ten seconds late costs 11, so 30 leaves 19, while 5 is too little and ends at 0 with the top
    // dog given up. A planned start at NOW costs 1.
    const Case cases[] = {
        {"future start kept", 50, 7, false, true, 50, 7, nullptr},
        {"start now, fudge 1", 0, 1, false, true, 1, 0,
         "TD: adjust persistent top-dog fudge for step %s from 1s to 0s"},
        {"10 s late, fudge 30", -10, 30, false, true, 1, 19, "is earlier than now"},
        {"10 s late, fudge 5", -10, 5, false, false, -10, 0,
         "TD: top-dog %s can not be moved to a new time."},
        {"10 s late, fudge 5, blocked", -10, 5, true, false, -10, 0, "interferes with top-dog"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Hard::resetVirtualSpaces(NOW);
        cmStep *s = make_step({0});
        s->_top_dog_fudge = c.fudge;
        TopDog *td = new TopDog(s);
        td->persistent = true;
        // No space yet; the restore has to assign one, which is checked below through timeOf().
        td->virtualSpace = -1;
        td->setStartTime(NOW + c.start);
        P()._persistent_top_dogs.insert(td);
        TopDog *later = nullptr;
        if (c.blocker) {
            // The blocker is planned on the other machine, so the interference reported for this
            // row comes from the times alone: a 600 second run moved to NOW + 1 would still be
            // going at NOW + 100.
            later = new TopDog(make_step({1}));
            later->persistent = true;
            later->virtualSpace = -1;
            later->setStartTime(NOW + 100);
            P()._persistent_top_dogs.insert(later);
        }
        Log log;
        H().initializePersistentTopDogs();
        // The list is used up by the restore whether or not the top dog could be kept.
        EXPECT_EQ(P()._persistent_top_dogs.size(), 0);
        EXPECT_EQ(s->_top_dog_fudge, c.fudge_left);
        if (c.line != nullptr) {
            std::string want = c.line;
            if (want.find("%s") != std::string::npos) want.replace(want.find("%s"), 2, s->id().chars());
            EXPECT_TRUE(log.saw(want)) << want;
        }
        if (c.restored) {
            EXPECT_GE(P()._resource_allocations.locate(td), 0);
            EXPECT_EQ(td->getStartTime(), NOW + c.new_start);
            // The start time and the time of the assigned space must agree, as the timeline is
            // read by space.
            EXPECT_EQ(virtual_spaces().timeOf(td->virtualSpace), NOW + c.new_start);
            EXPECT_EQ(s->_top_dog, td);
            EXPECT_EQ(s->machineListCount(), 1);
        } else {
            EXPECT_TRUE(log.saw(std::string("TD: top-dog ") + s->id().chars() +
                                " can not be restored. releasing its resources."));
            EXPECT_EQ(s->_top_dog, nullptr);
            EXPECT_EQ(s->machineListCount(), 0) << "its planned placement goes";
        }
        drop_top_dogs();
    }
}

TEST_F(Backfill, RemoveTopDogConsumerGivesThePlannedUseBackByTheStepsMethod) {
    struct Case {
        int state;
        const char *method;
    };
    // An already preempted step gives its planned use back as a suspension, an idle one as a
    // termination.
    const Case cases[] = {{Step::PREEMPTED, "SUSPEND"}, {Step::IDLE, "TERMINATE"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Hard::resetVirtualSpaces(NOW);
        cmStep *s = make_step({0}, c.state);
        TopDog *td = new TopDog(s);
        td->setStartTime(NOW + 100);
        td->virtualSpace = H().addVirtualSpace(NOW + 100);
        td->recordUsage();
        Log log;
        H().removeTopDogConsumer(td);
        EXPECT_TRUE(
            log.saw(std::string("TD: removeTopDogConsumer(") + s->id().chars() + ") removing step from V1"));
        EXPECT_TRUE(log.saw(std::string("by ") + c.method)) << "the tracker's give-back line";
        EXPECT_EQ(s->_top_dog, nullptr);
        EXPECT_EQ(s->machineListCount(), 0);
        // Only the space that the reset created is left; the one added for this top dog went with
        // it.
        EXPECT_EQ(virtual_spaces().spaceCount, 1);
        // Removing the consumer does not delete the record, so it still belongs to the caller.
        delete td;
    }
}

// ---- the job-start collection -----------------------------------------------------------------

JobStartPreemptCollection &C() { return *JobStartPreemptCollection::theInstance(); }

TEST_F(Backfill, AStartWithNothingToWaitForIsDispatchedAtOnceAndAResumeSendsOneJobResume) {
    // The collection is a single shared instance, so it is given its scheduler before any start is
    // handed to it.
    C().setScheduler(&H());
    cmStep *s = make_step({0}, Step::PREEMPTED);
    queue(s);
    // Marks the step's resources as given up by the preemption. Dispatching the resume must take
    // them up again and clear the mark, or a second pass would count them twice.
    s->_resources_preempted = 1;
    MachineQueue *orders = s->scheddMachine()->scheddQueue();
    // Compared as a difference, since the schedd machine's queue may already hold other orders.
    const int before = orders->pending();
    {
        Log log;
        // The step is write-locked by the caller, as its state changes to RESUME_PENDING inside
        // the call.
        CV_STEP_WRITE_LOCK(s);
        C().addStartingCMStep(s);
        CV_STEP_UNLOCK(s);
        EXPECT_TRUE(log.saw(std::string("BF PR: dispatching resume order for ") + s->id().chars()));
    }
    EXPECT_TRUE(C().findStartingStep(s) == C().startingList.end()) << "never listed";
    EXPECT_EQ(s->_starting, 0);
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_EQ(s->_resources_preempted, 0) << "the use is taken back once";
    EXPECT_EQ(orders->pending(), before + 1) << "one JobResume";
}

TEST_F(Backfill, AStepStillStartingIsPreemptedWhenItsStartIsReported) {
    cmStep *v = make_step({0}, 2);
    // Looks the entry up or creates it; a second call for the same step must return the same
    // object.
    PreemptPendingCMStepContainer *p = C().getPreemptPendingCMStepContainer(v);
    EXPECT_EQ(C().getPreemptPendingCMStepContainer(v), p) << "one entry per step";
    {
        Log log;
        // With the step in this state no order goes out; the entry is parked on the
        // to-be-preempted list until the start is reported. The null argument means there is no
        // direct preemptor.
        p->preempt(nullptr);
        EXPECT_TRUE(p->onToBePreemptedList);
        C().addToBePreemptedStep(p);
        EXPECT_TRUE(log.saw(std::string("BF PR: ERROR tried adding duplicate step ") + v->id().chars() +
                            " to to-be-preempted list"));
        // The repeated add is logged and refused, so the list still has one entry.
        EXPECT_EQ(C().toBePreempted.size(), 1u);
    }
    v->_state = 14;  // the order itself is not sent here
    {
        Log log;
        CV_STEP_WRITE_LOCK(v);
        // The reported start is what moves the parked entry on: it leaves the to-be-preempted list
        // and its preemption is attempted.
        C().startSuccessEventHandler(v);
        CV_STEP_UNLOCK(v);
        EXPECT_TRUE(
            log.saw(std::string("BF PR: startSuccessEventHandler() will preempt ") + v->id().chars()));
        EXPECT_TRUE(log.saw(std::string("BF PR: step ") + v->id().chars() + " state "));
    }
    EXPECT_TRUE(C().toBePreempted.empty());
    // Its preemption reported: no direct preemptor, so the entry goes.
    v->_state = Step::PREEMPTED;
    CV_STEP_WRITE_LOCK(v);
    C().preemptSuccessEventHandler(v);
    CV_STEP_UNLOCK(v);
    EXPECT_TRUE(C().findPreemptPendingStep(v) == C().preemptPendingSet.end());
}

TEST_F(Backfill, AStartWaitingForTwoVictimsGoesOnlyWhenBothArePreempted) {
    C().setScheduler(&H());
    cmStep *s = make_step({0, 1});
    queue(s);
    // Victims the order is not sent to (state 4): only their reports count.
    cmStep *v1 = make_step({0}, 4);
    cmStep *v2 = make_step({1}, 4);
    std::vector<cmStep *> victims = {v1, v2}, none;
    // Held across the whole exchange, with each victim's step lock taken inside it. Keep this
    // order, collection first and step second.
    CV_WRITE_LOCK(C().lock(), "JobStartPreemptCollection");
    C().addStartingCMStep(s, victims, none);
    ASSERT_TRUE(C().findStartingStep(s) != C().startingList.end());
    EXPECT_EQ(s->_starting, 1);
    // While its start is pending, the step must not be picked by the scheduler again.
    EXPECT_FALSE(s->isSchedulable());
    // One wait for each victim: v1 on the first machine, v2 on the second.
    EXPECT_EQ(C().buildPreemptWaitList(s), 2);

    const struct {
        cmStep *victim;
        bool still_listed;
    } reports[] = {{v1, true}, {v2, false}};
    for (const auto &r : reports) {
        r.victim->_state = Step::PREEMPTED;
        CV_STEP_WRITE_LOCK(r.victim);
        // The report itself drives the start. After v1 one victim is outstanding and s stays
        // listed; after v2 none is, so s is started and leaves the list within this call.
        C().preemptSuccessEventHandler(r.victim);
        CV_STEP_UNLOCK(r.victim);
        EXPECT_EQ(C().findStartingStep(s) != C().startingList.end(), r.still_listed)
            << r.victim->id().chars();
    }
    CV_UNLOCK(C().lock(), "JobStartPreemptCollection");
    EXPECT_EQ(s->_starting, 0);
    EXPECT_EQ(s->state(), Step::PENDING) << "started";
    EXPECT_TRUE(C().preemptPendingSet.empty());
}

TEST_F(Backfill, AStartingStepListedLongerThan1800SecondsIsRemoved) {
    C().setScheduler(&H());
    const long now = 50000;
    // The limit is exclusive: an entry aged exactly 1800 seconds stays and one of 1801 goes.
    const struct {
        long age;
        bool stays;
    } cases[] = {{1799, true}, {1800, true}, {1801, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        cmStep *s = make_step({0});
        cmStep *v = make_step({1}, 4);  // a victim that is not preemptable: the start waits
        std::vector<cmStep *> victims = {v}, none;
        C().addStartingCMStep(s, victims, none);
        v->_state = Step::RUNNING;
        auto it = C().findStartingStep(s);
        ASSERT_TRUE(it != C().startingList.end());
        (*it)->createdAt = now - c.age;
        // The current time is passed in and the entry was back-dated, so nothing has to wait: for
        // the last row createdAt is 50000 - 1801 = 48199.
        C().removeStuckStartingCMSteps(now);
        EXPECT_EQ(C().findStartingStep(s) != C().startingList.end(), c.stays);
        EXPECT_EQ(s->_starting, c.stays ? 1 : 0);
        EXPECT_EQ(s->state(), Step::IDLE) << "the step stays where it is";
        // An entry that was kept is taken off by hand, so that the next row begins with an empty
        // list.
        if (c.stays) C().removeStartingCMStep(*C().findStartingStep(s));
        EXPECT_TRUE(C().startingList.empty());
    }
}

// The timeline holds the running steps until their expected end, but not a
// step whose preemption has already given its resources back.
TEST_F(Backfill, TheTimelineLeavesOutAStepWhoseResourcesArePreempted) {
    // Both steps run, end at the same time and are queued alike; apart from the machine, only the
    // preempted mark set below tells them apart.
    cmStep *running = make_step({0}, Step::RUNNING);
    cmStep *preempted = make_step({1}, Step::RUNNING);
    for (cmStep *s : {running, preempted}) {
        // The end until which the timeline has a running step hold its resources.
        s->_expected_end_time = NOW + 300;
        queue(s);
    }
    preempted->_resources_preempted = 1;
    ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace();
    ASSERT_NE(cas, nullptr);
    CV_WRITE_LOCK(C().lock(), "JobStartPreemptCollection");
    // Rebuilds the timeline from the queued steps, under the collection's lock.
    cas->initialize();
    CV_UNLOCK(C().lock(), "JobStartPreemptCollection");
    EXPECT_GE(cas->findCMStepContainer(running), 0);
    EXPECT_LT(cas->findCMStepContainer(preempted), 0);
    while (cas->containerCount > 0) cas->removeResourceContainer(0);
}

// ---- the top-dog search ---------------------------------------------------------------------

// Fits once the window starts at or after NOW + 300 (when the running step
// ends).
Accumulator *fits_after_300(Hard *, cmStep *) {
    // Stands in for the real placement and looks only at the first space of the current window. A
    // non-null Accumulator means that the step fits there, null that the search must try a later
    // window.
    const VirtualSpaceTable &vs = virtual_spaces();
    return vs.timeOf(vs.rangeFirst) >= NOW + 300 ? new Accumulator(1) : nullptr;
}

TEST_F(Backfill, TheSearchFindsTheEarliestStartAfterTheHoldersAndNoneWithoutHolders) {
    ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace();
    ASSERT_NE(cas, nullptr);
    while (cas->containerCount > 0) cas->removeResourceContainer(0);
    // The placement function is a static member shared by all searches, so the previous one is
    // kept to be put back at the end.
    ClusterAvailabilitySpace::PlacementFcn saved = ClusterAvailabilitySpace::placement;
    ClusterAvailabilitySpace::placement = fits_after_300;

    cmStep *s = make_step({0, 1}, Step::PREEMPTED);  // preempted: nothing to plan on machines
    EXPECT_EQ(H().compute_top_dog_start_time(s), nullptr) << "no holder, no search";
    EXPECT_EQ(virtual_spaces().spaceCount, 1);

    cmStep *running = make_step({0}, Step::RUNNING);
    // The ends of the holders are the moments at which a start is tried. With holders ending at
    // NOW + 300 and NOW + 900 the stub accepts both, so an answer of NOW + 300 shows that the
    // earliest one wins.
    cas->addResourceContainer(new ResourceUpdatingCMStepContainer(running, NOW + 300, NOW, BF_TERMINATE));
    cas->addResourceContainer(new ResourceUpdatingCMStepContainer(running, NOW + 900, NOW, BF_TERMINATE));
    TopDog *td = nullptr;
    {
        Log log;
        td = H().compute_top_dog_start_time(s);
        ASSERT_NE(td, nullptr);
        EXPECT_TRUE(log.saw(std::string("BF PR: TopDog = ") + s->id().chars() +
                            ", now = " + std::to_string(NOW) + ", future = " + std::to_string(NOW + 300) +
                            ", VS = " + std::to_string(td->virtualSpace)));
    }
    EXPECT_EQ(td->getStartTime(), NOW + 300);
    EXPECT_EQ(virtual_spaces().timeOf(td->virtualSpace), NOW + 300);
    // A successful search returns a top dog that is already recorded, which is why drop_top_dogs()
    // can withdraw and delete it below.
    EXPECT_EQ(s->_top_dog, td);
    EXPECT_GE(P()._resource_allocations.locate(td), 0);
    // The search narrows the window while it tries starts; later readers count on finding it at
    // the first space again.
    EXPECT_EQ(virtual_spaces().rangeFirst, 0) << "the window is put back";

    // Without a placement function no window can be accepted, so the search runs out although
    // there are holders to wait for.
    ClusterAvailabilitySpace::placement = nullptr;
    cmStep *never = make_step({1});
    {
        Log log;
        EXPECT_EQ(H().compute_top_dog_start_time(never), nullptr);
        EXPECT_TRUE(log.saw(std::string("BF PR: TopDog = ") + never->id().chars() +
                            ", now = " + std::to_string(NOW) + ", NO SOLUTION :-("));
    }
    ClusterAvailabilitySpace::placement = saved;
    drop_top_dogs();
    while (cas->containerCount > 0) cas->removeResourceContainer(0);
}

// A step firmly bound to a reservation meets the reservations that begin
// after its own ends, as far as the longest wall-clock limit of any waiting
// step reaches, not only as far as its own limit.
TEST_F(Backfill, AFirmBoundStepSeesTheReservationsAfterItsOwnUpToTheLongestLimit) {
    cmStep *s = make_step({0}, Step::IDLE, 600);
    const std::string base = "bff" + std::to_string(n);
    cmReservation *own = new cmReservation(string((base + ".1.r").c_str()));
    cmReservation *later = new cmReservation(string((base + ".2.r").c_str()));
    for (cmReservation *r : {own, later}) {
        r->get_ref("test");
        r->_setup_time = 0;
        // Both reservations are on the step's only machine, so the later one really can stand in
        // its way.
        r->_machine_names.insert(m[0]->name());
    }
    own->_state = Reservation::ACTIVE;
    own->_start_time = NOW - 100;
    own->_duration = 400;  // ends at NOW + 300
    later->_state = Reservation::WAITING;
    // A run of 600 seconds from NOW ends at NOW + 600 and would not reach this start; with the
    // longest limit of 3600 the view extends to NOW + 3600 and does.
    later->_start_time = NOW + 1000;  // after the step's own limit, within the longest
    later->_duration = 600;
    for (cmReservation *r : {own, later}) enqueue_reservation(r, false);
    s->_reservation_id = own->id();
    s->_reservation_binding = 4;
    // The scheduler is shared between tests, so its limit is kept and put back after the call.
    const long longest = H().longest_wall_clock_limit;
    H().longest_wall_clock_limit = 3600;

    // Reservations met by this call are entered as ReservationAllocation records, which the loop
    // below searches for the later one.
    H().calculateInterfereTime(s, 0);
    bool met = false;
    for (int i = 0; i < P()._resource_allocations.size(); ++i)
        if (ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(P()._resource_allocations[i]))
            met = met || a->reservation == later;
    EXPECT_TRUE(met);

    H().longest_wall_clock_limit = longest;
    // The step is unbound before its reservation is taken away, and the reservation records leave
    // the timeline before the reservations they point to are released.
    s->_reservation_binding = 0;
    s->_reservation_id = "";
    H().clearReservationVirtualSpace();
    Hard::resetVirtualSpaces(NOW);
    // The reservations are taken off the queues with the lock given up; it is taken again straight
    // after because TearDown releases it.
    P().update_queues_lock.v();
    for (cmReservation *r : {own, later}) cmtest::unqueueReservation(P(), r, true);
    P().update_queues_lock.p();
    for (cmReservation *r : {own, later}) r->rel_ref("test");
}

// A reservation waiting to start within the search comes onto the timeline
// first: the search is cut at its start.
TEST_F(Backfill, AWaitingReservationWithinTheSearchCutsItAtItsStart) {
    ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace();
    ASSERT_NE(cas, nullptr);
    while (cas->containerCount > 0) cas->removeResourceContainer(0);
    ClusterAvailabilitySpace::PlacementFcn saved = ClusterAvailabilitySpace::placement;
    ClusterAvailabilitySpace::placement = fits_after_300;
    cmStep *s = make_step({0, 1}, Step::PREEMPTED);
    cmStep *running = make_step({0}, Step::RUNNING);
    cas->addResourceContainer(new ResourceUpdatingCMStepContainer(running, NOW + 300, NOW, BF_TERMINATE));
    cas->addResourceContainer(new ResourceUpdatingCMStepContainer(running, NOW + 900, NOW, BF_TERMINATE));

    // It starts after a run begun when the first holder ends would end,
    // within the search (up to the last holder's end plus the step's run).
    const long R = s->expectedWallClockRemaining();
    // Keeps the step's expected run short in relation to the times chosen here.
    ASSERT_LT(R, 500);
    cmReservation *r = new cmReservation(string(("bfr" + std::to_string(n) + ".1.r").c_str()));
    r->get_ref("test");
    r->_state = Reservation::WAITING;
    r->_setup_time = 0;
    // This lies before the last holder's end at NOW + 900, so it falls within the search however
    // short the step's run is.
    r->_start_time = NOW + 600;
    r->_duration = 600;
    r->_machine_names.insert(m[1]->name());
    enqueue_reservation(r, false);

    // A capture with D_RESERVATION in its mask, as the sub-interval line is a reservation message
    // that Log would not ask for.
    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE | D_RESERVATION, true);
    TopDog *td = H().compute_top_dog_start_time(s);
    // Capturing stops here, but the collected text stays available to the checks below.
    log.restore();
    ASSERT_NE(td, nullptr);
    // The reservation cuts the search but does not shift the answer: the step still starts when
    // the first holder ends.
    EXPECT_EQ(td->getStartTime(), NOW + 300);
    // The first sub-interval runs up to the reservation, so the line carries 1000 + 600 = 1600 and
    // not the end of the last holder.
    EXPECT_TRUE(log.saw("RES: Time at end of sub-interval[0]: " + std::to_string(NOW + 600) + "."))
        << log.text();
    bool on_timeline = false;
    for (int i = 0; i < P()._resource_allocations.size(); ++i)
        if (ReservationAllocation *a = dynamic_cast<ReservationAllocation *>(P()._resource_allocations[i]))
            on_timeline = on_timeline || a->reservation == r;
    EXPECT_TRUE(on_timeline);

    // Must come before drop_top_dogs(), which empties the allocation list without cleaning up
    // reservation entries.
    H().clearReservationVirtualSpace();
    ClusterAvailabilitySpace::placement = saved;
    drop_top_dogs();
    // The timeline is fetched afresh after the cleanup and checked for null, instead of relying on
    // the earlier pointer.
    cas = cm::getClusterAvailabilityVSpace();
    while (cas != nullptr && cas->containerCount > 0) cas->removeResourceContainer(0);
    P().update_queues_lock.v();
    cmtest::unqueueReservation(P(), r, true);
    P().update_queues_lock.p();
    r->rel_ref("test");
}

}  // namespace
