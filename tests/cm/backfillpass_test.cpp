// The backfill pass (Hard::do_dispatching) in process: real cmMachine
// objects on the server path, steps admitted into the negotiator's queues as
// received steps are, and whole passes run as the negotiator loop runs them.
// A step that fits starts now (its start order queued to its job queue
// daemon); the highest blocked step becomes a top dog at the earliest end
// of what holds its machines; a short step is backfilled beside it; the
// cycle's time limit, the cycle number's wrap and the refusal of immediate
// steps; the preempt methods of the job-start collection; the steps a
// reservation about to start preempts; no top dog inside a reservation; a
// starting step that waits on data staging.
#include <gtest/gtest.h>

#include <climits>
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
#include "cm/resv/cmReservation.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace {

cm &P() { return cmtest::backfillNegotiator("cm-bfpass"); }

Hard &H() { return cmtest::backfillScheduler(P()); }

struct Log : cmtest::LogCapture {
    Log() : LogCapture(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG, true) {}
};

std::string messages(cmStep *s) { return s->_schedule_messages.chars(); }

class BackfillPass : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
    }
    void TearDown() override {
        cmtest::endBackfillCase(P(), steps, machines);
        P().immediate_steps_list.clear();
    }

    // A machine on the server path with one starter and one initiator of
    // this case's class.
    cmMachine *machine() {
        cmMachine *m = cmtest::backfillMachine(
            P(), "bp" + std::to_string(n) + "_" + std::to_string(machines.size()), 1, 0,
            1000000.0f - static_cast<float>(n * 100 + static_cast<int>(machines.size())));
        machines.push_back(m);
        return m;
    }

    // An idle step of this case's class on `instances` machines (one task
    // each), `wall` seconds of wall clock, admitted into the queues.
    cmStep *step(int instances, int wall, bool immediate = false, bool fastpath = false, char letter = 'p') {
        cmJob *job = cmtest::newJob(P(), letter, n);
        cmStep *s = cmtest::newStep(job, 0, letter, n);
        s->stepVars()->_wall_clock_limit.set_hard(wall);
        s->addNode(cmtest::simpleNode(instances, instances, 1));
        s->_state = Step::IDLE;
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        {
            cmtest::UpdateQueuesLock l(P());
            s->initialize();
        }
        // No job queue daemon runs: its orders are kept on its machine, to
        // be counted.
        if (cmMachine *sm = s->scheddMachine()) cmtest::holdScheddOrders(sm);
        if (immediate) s->setFlag(cmStep::SF_IMMEDIATE);
        s->_fastpath = fastpath ? 1 : 0;
        for (cmMachine *m : machines) {
            CM_MACHINE_LOCK(m);
            m->get_runclass(s->_class_rec)->max = 1;
            CM_MACHINE_UNLOCK(m);
        }
        cmtest::admit_step(P(), s);
        if (immediate) P().immediate_steps_list.insert(s);
        return s;
    }

    // The step on the job-start collection's starting list, held back by
    // nothing.
    static void list_starting(cmStep *s) {
        JobStartPreemptCollection &jc = *JobStartPreemptCollection::theInstance();
        StartingCMStepContainer *c = new StartingCMStepContainer();
        c->step = s;
        s->get_ref("JobStartPreemptCollection");
        s->_starting = 1;
        CV_WRITE_LOCK(jc.lock(), "JobStartPreemptCollection");
        jc.insertStartingCMStepContainer(c);
        CV_UNLOCK(jc.lock(), "JobStartPreemptCollection");
    }

    // Start orders queued for the step's job queue daemon.
    // The orders waiting for the step's job queue daemon: on its queue
    // and on its start lanes.
    static int orders(cmStep *s) {
        MachineQueue *q = s->scheddMachine()->scheddQueue();
        return (q != nullptr ? q->pending() : 0) + s->scheddMachine()->startLanesPending();
    }

    int n = 0;
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> steps;
};

// ---- the clock --------------------------------------------------------------------------

TEST_F(BackfillPass, ADeadlineOfZeroNeverEndsAPassAndAPassedOneNamesTheQueue) {
    const long now = static_cast<long>(time(nullptr));
    const struct {
        long deadline;
        const char *queue;
        bool up;
    } cases[] = {
        {0, "fastpath steps", false},
        {now + 3600, "preempted steps", false},
        {now - 10, "fastpath steps", true},
        {now - 10, "preempted steps", true},
        {now - 10, "preempted steps (2)", true},
        {now - 10, "global wait", true},
    };
    for (const auto &c : cases) {
        Log log;
        EXPECT_EQ(H().do_dispatching_time_is_up(c.deadline, c.queue), c.up) << c.deadline << " " << c.queue;
        const std::string line = std::string("without examining steps in the ") + c.queue + " queue.";
        EXPECT_EQ(log.saw(line), c.up) << line;
    }
}

TEST_F(BackfillPass, AQueuePassEndsAfterTheStepDuringWhichTheDeadlinePassed) {
    machine();
    cmStep *a = step(1, 600);
    cmStep *b = step(1, 600);
    BTreeManager<cmStep, cmStep> queue(P().global_wait_queue.tree().compare());
    queue.enqueue(a);
    queue.enqueue(b);
    for (cmStep *s : {a, b}) s->clearCmFlag(cmStep::CM_JUST_ARRIVED);
    long deadline = static_cast<long>(time(nullptr)) - 1;
    {
        Log log;
        CV_WRITE_LOCK(P().serverpath.lock(), "serverpath");
        P().update_queues_lock.p();
        H().do_dispatching(queue, deadline, nullptr);
        P().update_queues_lock.v();
        CV_UNLOCK(P().serverpath.lock(), "serverpath");
        EXPECT_EQ(log.count("without examining steps in the  queue."), 1);
        EXPECT_EQ(log.count("Looking at step "), 1) << "only the first step";
    }
    queue.dequeue(a);
    queue.dequeue(b);
}

TEST_F(BackfillPass, TheCycleNumberWrapsToZeroAfterTheLargestInt) {
    P()._dispatch_cycle = INT_MAX;
    {
        Log log;
        H().do_dispatching();
        EXPECT_TRUE(log.saw("Cycle 2147483647 Start."));
        EXPECT_TRUE(log.saw("CV: Do_hard_dispatching_time = "));
        EXPECT_TRUE(log.saw("Cycle 2147483647 End."));
    }
    EXPECT_EQ(P()._dispatch_cycle, 0);
    Log log;
    H().do_dispatching();
    EXPECT_TRUE(log.saw("Cycle 0 Start."));
    EXPECT_EQ(P()._dispatch_cycle, 1);
}

// ---- starts, top dogs and backfill -------------------------------------------------------

TEST_F(BackfillPass, ABlockedStepBecomesATopDogAndOnlyAStepThatEndsBeforeItsStartIsBackfilled) {
    machine();
    machine();
    // The first step takes one machine for an hour.
    cmStep *first = step(1, 3600);
    {
        Log log;
        H().do_dispatching();
        EXPECT_TRUE(log.saw("TD: cm::thecm->countOfTopDogs() = 0."));
    }
    ASSERT_EQ(first->state(), Step::PENDING) << messages(first);
    ASSERT_EQ(orders(first), 1);

    // Both machines: only once the first step ends. A short step fits
    // beside it on the other machine before then; a long one would delay
    // the top dog.
    cmStep *both = step(2, 600);
    cmStep *longer = step(1, 7200);
    cmStep *shorter = step(1, 60);
    Log log;
    H().do_dispatching();
    EXPECT_TRUE(log.saw(std::string("BF PR: TopDog = ") + both->id().chars() + ", now = ")) << log.text();
    EXPECT_TRUE(log.saw("TD: cm::thecm->countOfTopDogs() = 1."));
    EXPECT_EQ(both->state(), Step::IDLE);
    EXPECT_EQ(both->_top_dog_mark, 1);
    EXPECT_NE(messages(both).find("This step is a top-dog."), std::string::npos) << messages(both);
    EXPECT_EQ(shorter->state(), Step::PENDING) << messages(shorter);
    EXPECT_EQ(longer->state(), Step::IDLE);
    EXPECT_NE(messages(longer).find("Not enough resources for this step to be backfilled."),
              std::string::npos)
        << messages(longer);
    EXPECT_NE(messages(longer).find("Global MAX_TOP_DOGS limit of 1 reached."), std::string::npos);
    // The top dog's plan is undone at the end of the pass.
    EXPECT_EQ(both->machineListCount(), 0);
    EXPECT_EQ(virtual_spaces().spaceCount, 1);
    EXPECT_EQ(P()._resource_allocations.size(), 0);
    EXPECT_EQ(P()._top_dogs.size(), 1) << "kept for the next pass";

    // The next pass plans it again; the former record goes.
    Log again;
    H().do_dispatching();
    EXPECT_TRUE(again.saw(std::string("TD: Step ") + both->id().chars() + " remains a top dog"));
    EXPECT_EQ(P()._top_dogs.size(), 1);
}

TEST_F(BackfillPass, AnUnrestorablePersistentTopDogIsDeletedOnceByTheClosingStage) {
    machine();
    cmStep *s = step(3, 600);  // never fits on the one machine
    TopDog *td = new TopDog(s);
    td->persistent = true;
    td->virtualSpace = -1;
    td->setStartTime(static_cast<long>(time(nullptr)) - 10);  // passed, and no fudge left
    s->_top_dog_fudge = 0;
    // The last pass's closing stage left it on both lists.
    P()._persistent_top_dogs.insert(td);
    P()._top_dogs.insert(td);
    const int refs = s->display_ref();
    const int saved = P().MAX_TOP_DOGS;
    P().MAX_TOP_DOGS = 0;  // no new top dog in this pass
    Log log;
    H().do_dispatching();
    P().MAX_TOP_DOGS = saved;
    EXPECT_TRUE(log.saw(std::string("TD: top-dog ") + s->id().chars() + " can not be restored."));
    EXPECT_TRUE(log.saw(std::string("TD: Step ") + s->id().chars() + " is no longer a top dog."));
    EXPECT_EQ(P()._persistent_top_dogs.size(), 0);
    EXPECT_EQ(P()._top_dogs.size(), 0);
    EXPECT_EQ(s->display_ref(), refs - 1) << "its reference on the step went with it";
    EXPECT_EQ(s->_top_dog, nullptr);
}

TEST_F(BackfillPass, AFastPathArrivalInterruptsTheQueueAndTheInterruptedStepIsTriedAgain) {
    machine();
    machine();
    cmStep *waiting = step(1, 600);
    cmStep *fast = step(1, 600, false, true);
    ASSERT_EQ(P().fastpath_queue.count(), 1);
    Log log;
    {
        CV_WRITE_LOCK(P().serverpath.lock(), "serverpath");
        cmtest::UpdateQueuesLock l(P());
        time_t now = time(nullptr);
        H().initializeResources(now, H().free_init_machines, H().free_dstg_init_machines, H().num_domains,
                                false, nullptr);
        // It arrives while the global wait queue is walked.
        fast->setCmFlag(cmStep::CM_JUST_ARRIVED);
        P().dispatch_interruptible = 1;
        P().fastpath_interrupt = 1;
        long deadline = 0;
        H().do_dispatching(P().global_wait_queue, deadline, nullptr);
        CV_UNLOCK(P().serverpath.lock(), "serverpath");
    }
    EXPECT_TRUE(log.saw("FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)"));
    EXPECT_EQ(log.count("FASTPATH: do_dispatching processing fastpath interrupt"), 1);
    const std::string text = log.text();
    const size_t fast_at = text.find(std::string("Looking at step ") + fast->id().chars());
    const size_t waiting_at = text.find(std::string("Looking at step ") + waiting->id().chars());
    ASSERT_NE(fast_at, std::string::npos);
    ASSERT_NE(waiting_at, std::string::npos);
    EXPECT_LT(fast_at, waiting_at) << "the arrival goes first";
    EXPECT_EQ(fast->state(), Step::PENDING);
    EXPECT_EQ(waiting->state(), Step::PENDING);
    EXPECT_EQ(P().fastpath_interrupt, 0);
    EXPECT_EQ(P().dispatch_interrupted, 0);
    EXPECT_EQ(P().dispatch_interruptible, 1);
}

// ---- reports that arrive while a pass runs -----------------------------------------------

// Filed as completed (and perhaps already gone from the queues for good).
bool ended(cmStep *s) { return s->state() == Step::COMPLETED || s->state() == Step::TERMINATED; }

// The transaction half of a step report: the step queued for the
// negotiator thread with a reference of its own.
void reported(cmStep *s, int code) {
    s->get_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
    if (code == 10) s->_pending_completion_code = 0;
    P().pendingStatusUpdate(s, code);
}

// A completion reported while a pass runs is filed by the pass, not after
// it, and what the step held is given back once. The pass's plan keeps the
// machine held until the step's planned end, where the top dog waiting for
// it was placed before the report was filed, so no step takes it in this
// pass; the next pass starts the top dog on it, and nothing else.
TEST_F(BackfillPass, ACompletionReportedDuringAPassIsFiledByThePassAndGivesItsMachineBackOnce) {
    cmMachine *m = machine();
    cmStep *first = step(1, 3600);
    H().do_dispatching();
    ASSERT_EQ(first->state(), Step::PENDING) << messages(first);
    reported(first, 9);
    P().processPendingWork();
    ASSERT_EQ(first->state(), Step::RUNNING);
    cmStep *top = step(1, 600);
    cmStep *longer = step(1, 7200);
    cmStep *shorter = step(1, 60);
    UserRec *user = first->_user_rec;
    ASSERT_NE(user, nullptr);
    const int running = user->steps_running.getReal();
    reported(first, 10);
    {
        Log log;
        H().do_dispatching();
        const std::string text = log.text();
        const size_t filed = text.find("Filing 1 step reports during the scheduling pass.");
        ASSERT_NE(filed, std::string::npos) << text;
        EXPECT_LT(filed, text.find("CV: Do_hard_dispatching_time = ")) << "filed before the pass ended";
    }
    EXPECT_TRUE(ended(first)) << Step::stateName(first->state());
    EXPECT_EQ(P().pendingStatusUpdates(), 0);
    EXPECT_EQ(top->state(), Step::IDLE);
    EXPECT_EQ(top->_top_dog_mark, 1) << messages(top);
    EXPECT_EQ(longer->state(), Step::IDLE) << messages(longer);
    EXPECT_EQ(shorter->state(), Step::IDLE) << messages(shorter);
    EXPECT_EQ(user->steps_running.getReal(), running - 1) << "counted out once";
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->tasks_running.getReal(), 0);

    P().processPendingWork();
    H().do_dispatching();
    EXPECT_TRUE(ended(first)) << "not placed again: " << Step::stateName(first->state());
    EXPECT_EQ(top->state(), Step::PENDING) << messages(top);
    EXPECT_EQ(longer->state(), Step::IDLE);
    EXPECT_EQ(shorter->state(), Step::IDLE);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(m->tasks_running.getReal(), 1);
}

// A step started and ended within one pass: both reports are filed by the
// pass, in their order, and it is counted in and out once. A report that
// waits for the pass's end (a vacate) keeps the same step's later reports
// behind it.
TEST_F(BackfillPass, AStartAndACompletionAreFiledInOrderDuringAPassAndAVacateWaitsForItsEnd) {
    machine();
    machine();
    cmStep *quick = step(1, 600);
    cmStep *vacated = step(1, 600);
    H().do_dispatching();
    ASSERT_EQ(quick->state(), Step::PENDING);
    ASSERT_EQ(vacated->state(), Step::PENDING);
    UserRec *user = quick->_user_rec;
    const int running = user->steps_running.getReal();
    step(1, 600);  // a step for the pass to look at
    reported(quick, 9);
    reported(vacated, 12);
    reported(quick, 10);
    reported(vacated, 10);
    {
        Log log;
        H().do_dispatching();
        EXPECT_TRUE(log.saw("Filing 2 step reports during the scheduling pass.")) << log.text();
    }
    EXPECT_TRUE(ended(quick)) << Step::stateName(quick->state());
    EXPECT_EQ(user->steps_running.getReal(), running - 1);
    EXPECT_EQ(vacated->state(), Step::PENDING) << "its reports wait for the pass's end";
    EXPECT_EQ(P().pendingStatusUpdates(), 2);
    P().processPendingWork();
    EXPECT_EQ(vacated->state(), Step::IDLE) << "vacated, and the completion after it refused";
    EXPECT_EQ(P().pendingStatusUpdates(), 0);
}

// ---- immediate steps ----------------------------------------------------------------------

TEST_F(BackfillPass, AnImmediateStepNotStartedIsNotRunWithOneJobNotRunAndKeepsItsReason) {
    machine();
    cmStep *tried = step(3, 600, true);  // needs more machines than there are
    cmStep *untried = step(1, 600, true);
    {
        Log log;
        H().do_dispatching();
        EXPECT_TRUE(log.saw(std::string("Sent JobNotRunCommand to schedd on ")));
    }
    EXPECT_EQ(untried->state(), Step::PENDING) << "it fitted";
    EXPECT_EQ(tried->state(), Step::NOTRUN);
    EXPECT_EQ(orders(tried), 2) << "one start order (the other step's), one JobNotRun";
    EXPECT_EQ(messages(tried).find("was not considered"), std::string::npos) << messages(tried);
    EXPECT_NE(messages(tried).find("Not enough resources to start now."), std::string::npos);
    EXPECT_EQ(P().immediate_steps_list.size(), 0);

    // A step left untried gets the general text; one that arrived during
    // the pass waits for the next.
    const struct {
        bool arrived;
        int state;
        bool listed;
    } cases[] = {{false, Step::NOTRUN, false}, {true, Step::IDLE, true}};
    for (const auto &c : cases) {
        cmStep *s = step(3, 600, true);
        s->_schedule_messages = "";
        if (c.arrived)
            s->setCmFlag(cmStep::CM_JUST_ARRIVED);
        else
            s->clearCmFlag(cmStep::CM_JUST_ARRIVED);
        const int before = orders(s);
        {
            cmtest::UpdateQueuesLock l(P());
            H().interactive_steps_post_process();
        }
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ(P().immediate_steps_list.locate(s) >= 0, c.listed);
        EXPECT_EQ(orders(s), before + (c.listed ? 0 : 1));
        if (!c.arrived) {
            EXPECT_NE(messages(s).find(std::string("Step ") + s->id().chars() +
                                       " was not considered to be run in this scheduling cycle"),
                      std::string::npos)
                << messages(s);
        }
        P().immediate_steps_list.clear();
    }
}

// ---- preempt methods ------------------------------------------------------------------------

TEST_F(BackfillPass, EachPreemptMethodMovesTheVictimItsOwnWay) {
    cmMachine *m = machine();
    const struct {
        int method;
        int state;
        int hold_flag;
    } cases[] = {
        {0, Step::PREEMPT_PENDING, 0},
        {1, Step::VACATE_PENDING, 0},
        {2, Step::REMOVE_PENDING, 0},
        {3, Step::VACATE_PENDING, cmStep::SF_SYSTEM_HOLD},
        {4, Step::VACATE_PENDING, cmStep::SF_USER_HOLD},
    };
    JobStartPreemptCollection &jc = *JobStartPreemptCollection::theInstance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        cmStep *v = step(1, 600);
        {
            UiLink<Node> *nc = nullptr;
            v->getFirstNode(nc)->addMachine(m, 1);
            v->addMachine(m);
        }
        cmtest::move_step(P(), v, Step::RUNNING);
        {
            cmtest::UpdateQueuesLock l(P());
            CV_WRITE_LOCK(jc.lock(), "JobStartPreemptCollection");
            PreemptPendingCMStepContainer *p = jc.getPreemptPendingCMStepContainer(v);
            p->method = c.method;
            p->preempt("test");
            CV_UNLOCK(jc.lock(), "JobStartPreemptCollection");
        }
        EXPECT_EQ(v->state(), c.state);
        if (c.hold_flag != 0) {
            EXPECT_TRUE(v->testFlag(c.hold_flag));
        }
        EXPECT_EQ(v->_preempting_step_id, string("test"));
    }
}

// A reservation about to start on a machine preempts what would still run
// there when it begins: a running step (its preemption recorded as from
// running) and a step on the job-start collection's starting list (taken
// off it, recorded as from starting); a nonpreemptable running step is
// only reported. With preemption off nothing is touched.
TEST_F(BackfillPass, AReservationPreemptsTheStepsThatWouldRunIntoIt) {
    cmMachine *m = machine();
    JobStartPreemptCollection &jc = *JobStartPreemptCollection::theInstance();
    // On the machine until an hour from now.
    auto on_machine = [&](cmStep *s, bool run) {
        UiLink<Node> *nc = nullptr;
        s->getFirstNode(nc)->addMachine(m, 1);
        s->addMachine(m);
        if (run) cmtest::move_step(P(), s, Step::RUNNING);
        s->_expected_end_time = static_cast<int>(time(nullptr)) + 3600;
    };
    cmStep *running = step(1, 3600);
    on_machine(running, true);
    // Its class may preempt the class of the others; none may preempt it.
    cmStep *fixed = step(1, 3600, false, false, 'f');
    on_machine(fixed, true);
    PreemptClassRec *rule = new PreemptClassRec();
    rule->names.insert_last(new string(running->_class_rec->name()));
    rule->classes.insert_last(running->_class_rec);
    fixed->_class_rec->preempt_class = rule;
    cmStep *starting = step(1, 3600);
    on_machine(starting, false);
    list_starting(starting);

    cmReservation *r = new cmReservation(string(("bp" + std::to_string(n) + ".1.r").c_str()));
    r->get_ref("test");
    r->_start_time = time(nullptr) + 600;
    r->_duration = 600;
    r->_machine_names.insert(m->name());
    {
        cmtest::PreemptionSupport off("NONE");
        cmtest::UpdateQueuesLock l(P());
        EXPECT_EQ(std::string(r->preemptInvadingSteps().chars()), "");
    }
    EXPECT_EQ(running->state(), Step::RUNNING);
    EXPECT_NE(jc.findStartingStep(starting), jc.startingList.end());

    cmtest::PreemptionSupport full("FULL");
    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE | D_RESERVATION, true);
    string invading;
    {
        cmtest::UpdateQueuesLock l(P());
        invading = r->preemptInvadingSteps();
    }
    EXPECT_EQ(std::string(invading.chars()), std::string(fixed->id().chars()) + "\n");
    EXPECT_EQ(running->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(running->run()._preempted_by, r->id());
    EXPECT_EQ(running->run()._preempt_former_state, 0);
    EXPECT_EQ(fixed->state(), Step::RUNNING);
    EXPECT_TRUE(log.saw(std::string("RES: Step ") + starting->id().chars() +
                        " on JobStartPreemptCollection will be preempted."))
        << log.text();
    EXPECT_EQ(jc.findStartingStep(starting), jc.startingList.end());
    EXPECT_EQ(starting->run()._preempted_by, r->id());
    EXPECT_EQ(starting->run()._preempt_former_state, 2);
    EXPECT_EQ(starting->_starting, 0);
    delete fixed->_class_rec->preempt_class;
    fixed->_class_rec->preempt_class = nullptr;
    r->rel_ref("test");
}

// Inside an active reservation no step becomes a top dog: a soft-bound
// step the pass inside the reservation cannot place is told so too.
TEST_F(BackfillPass, NoStepBecomesATopDogInsideAReservation) {
    cmMachine *m = machine();
    cmStep *s = step(2, 600);
    cmReservation *r = new cmReservation(string(("bq" + std::to_string(n) + ".1.r").c_str()));
    r->get_ref("test");
    r->_owner = s->cmjob()->owner();
    r->_state = Reservation::ACTIVE;
    r->_setup_time = 0;
    r->_start_time = time(nullptr) - 10;
    r->_duration = 3600;
    r->_flags = Reservation::MODE_SOFT;
    r->_machine_names.insert(m->name());
    {
        cmtest::UpdateQueuesLock l(P());
        enqueue_reservation(r, false);
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->_requested_reservation_id = r->id();
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    ASSERT_EQ(s->_reservation_binding, 8);
    ASSERT_NE(r->reswaitpath.find(s), nullptr);
    cmtest::LogCapture log(D_ALWAYS | D_NEGOTIATE | D_RESERVATION, true);
    H().do_dispatching();
    log.restore();
    EXPECT_TRUE(log.saw(std::string("RES: scheduling inside reservation ") + r->id().chars())) << log.text();
    EXPECT_TRUE(
        log.saw("BF PR: This step can not become a top-dog. No top-dogs are allowed for "
                "reservation-firm-bound steps."))
        << log.text();
    EXPECT_EQ(s->state(), Step::IDLE);
    cmtest::unqueueReservation(P(), r, true);
    r->rel_ref("test");
}

// A starting step that nothing holds back any more but that waits on data
// staging stays on the starting list until its dependency is resolved.
TEST_F(BackfillPass, AStartingStepWaitingOnDataStagingStaysListed) {
    cmMachine *m = machine();
    JobStartPreemptCollection &jc = *JobStartPreemptCollection::theInstance();
    cmStep *s = step(1, 600);
    {
        UiLink<Node> *nc = nullptr;
        s->getFirstNode(nc)->addMachine(m, 1);
        s->addMachine(m);
    }
    s->stepVars()->_flags |= 0x400;
    s->stepVars()->seldomPart()._dstg_dependency = "(stage_in == 0)";
    list_starting(s);
    // The dispatching pass starts the listed steps with the "Update Queues
    // lock" held; so does this test.
    auto start = [&jc] {
        P().update_queues_lock.p();
        jc.startStartableCMSteps();
        P().update_queues_lock.v();
    };
    start();
    EXPECT_NE(jc.findStartingStep(s), jc.startingList.end());
    EXPECT_EQ(orders(s), 0);
    s->stepVars()->seldomPart()._dstg_dependency = "";
    start();
    EXPECT_EQ(jc.findStartingStep(s), jc.startingList.end());
    EXPECT_EQ(orders(s), 1);
}

}  // namespace

namespace {

// A planned holder that notes its own end.
struct NotedAllocation : ResourceAllocation {
    NotedAllocation(bool keep, bool *gone) : keep(keep), gone(gone) {}
    ~NotedAllocation() override { *gone = true; }
    long expectedEndTime() override { return 0; }
    ResourceUpdatingContainer *createResourceUpdatingContainer() override { return nullptr; }
    bool keptAcrossPasses() const override { return keep; }
    bool keep;
    bool *gone;
};

}  // namespace

// The closing stage empties the pass's allocations except those marked to
// be kept across passes.
TEST_F(BackfillPass, TheClosingStageKeepsTheAllocationsMarkedToStay) {
    bool kept_gone = false, other_gone = false;
    NotedAllocation *kept = new NotedAllocation(true, &kept_gone);
    P()._resource_allocations.insert(kept);
    P()._resource_allocations.insert(new NotedAllocation(false, &other_gone));
    H().do_dispatching_post_process();
    EXPECT_TRUE(other_gone);
    EXPECT_FALSE(kept_gone);
    ASSERT_EQ(P()._resource_allocations.size(), 1);
    EXPECT_EQ(P()._resource_allocations[0], kept);
    P()._resource_allocations.clear();
    delete kept;
}

// ---- memory of a waiting step -----------------------------------------------------------

// Steps that only wait through passes, the top dog planned and the one
// that cannot be backfilled, hold no run part (see the default
// scheduler's case).
TEST_F(BackfillPass, AStepThatOnlyWaitsHoldsNoRunPart) {
    machine();
    cmStep *first = step(1, 3600);
    H().do_dispatching();
    ASSERT_EQ(first->state(), Step::PENDING) << messages(first);
    cmStep *top = step(1, 600);
    cmStep *longer = step(1, 7200);
    for (int i = 0; i < 2; ++i) H().do_dispatching();
    EXPECT_EQ(top->state(), Step::IDLE);
    EXPECT_EQ(top->_top_dog_mark, 1);
    EXPECT_EQ(longer->state(), Step::IDLE);
    for (cmStep *s : {top, longer}) {
        EXPECT_FALSE(s->hasRunPart()) << s->id().chars();
        EXPECT_EQ(s->run()._preempt_time, -1);
    }
}
