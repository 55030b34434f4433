// The negotiator's timed queues and periodic actions: the queues'
// orderings, each queue releasing its entries when they fall due, in due
// order, with what falling due does to a step (deferred steps become IDLE
// and are queued, completed jobs are terminated, rejections expire,
// wall-clock limits are reported); the machine monitor, the SYSPRIO
// rebalancing and the widening of collected step lists.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/PeriodicTimers.h"
#include "cm/core/Queues.h"
#include "cm/core/TimedQueues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"

namespace {

cm &P() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-timed");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas));
        cm *c = cmtest::newProcess();
        c->_scheduler = new HoldandDefer();
        c->inactiveQueue.set_delay(3600);
        cmMachine::ScheddStreamPort = 1;
        return c;
    }();
    return *p;
}

struct QueuesLock {
    QueuesLock() { P().update_queues_lock.p(); }
    ~QueuesLock() { P().update_queues_lock.v(); }
};

// What the timer threads change, read as the negotiator's threads read it:
// under the "Update Queues lock".
int state_of(cmStep *s) {
    QueuesLock l;
    return s->state();
}

bool in_class_queue(cmStep *s) {
    QueuesLock l;
    return s->_class_rec->waiting_queue.find(s) != nullptr;
}

int rejections_of(cmStep *s) {
    QueuesLock l;
    return s->run()._rejections.count();
}

// Waits (polling a condition, never a fixed sleep) up to ms.
template <class F>
bool eventually(F cond, int ms = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

cmStep *bare_step(const std::string &id) {
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->set_id(string(id.c_str()));
    s->get_ref("test");
    return s;
}

// ---- orderings ------------------------------------------------------------------

TEST(TimedQueueOrder, DueSecondsFirstThenTheTieBreakers) {
    P();
    cmStep *a = bare_step("h.1.0"), *b = bare_step("h.1.1");
    // Deferred: deferred-until seconds, then the step id.
    a->_deferred_until = 100;
    b->_deferred_until = 50;
    EXPECT_EQ(step_date_compare(a, b), 1);
    EXPECT_EQ(step_date_compare(b, a), -1);
    b->_deferred_until = 100;
    EXPECT_EQ(step_date_compare(a, b), -1);
    EXPECT_EQ(step_date_compare(a, a), 0);
    // Seconds compare as 32-bit signed values.
    a->_deferred_until = 0x80000000LL;  // negative as 32 bits
    EXPECT_EQ(step_date_compare(a, b), -1);

    // Assigned: _assigned_time seconds only (microseconds do not order).
    a->_assigned_time = {200, 900000};
    b->_assigned_time = {200, 1};
    EXPECT_EQ(step_assigned_date_compare(a, b), -1);

    // Wall clock: end time, then step_compare, then the ids.
    a->_expected_end_time = 10;
    b->_expected_end_time = 20;
    a->_soft_limit_end_time = 30;
    b->_soft_limit_end_time = 30;
    EXPECT_EQ(step_wallclock_hard_date_compare(a, b), -1);
    EXPECT_EQ(step_wallclock_soft_date_compare(a, b), -1);
    EXPECT_EQ(step_wallclock_soft_date_compare(b, a), 1);

    // Rejections: due seconds, the steps, then the machine names.
    cmMachine *m1 = cmMachine::get_machine(string("order-m1"), "test");
    cmMachine *m2 = cmMachine::get_machine(string("order-m2"), "test");
    RejectedStepMach *r1 = new RejectedStepMach(a, m1), *r2 = new RejectedStepMach(a, m2);
    r1->_due_sec = r2->_due_sec = 7;
    EXPECT_EQ(step_rejected_date_compare(r1, r2), -1);
    r2->_due_sec = 6;
    EXPECT_EQ(step_rejected_date_compare(r1, r2), 1);
    delete r1;
    delete r2;
    m1->rel_ref("test");
    m2->rel_ref("test");

    // Completed jobs: the stamp, then the job id.
    cmJob *j1 = static_cast<cmJob *>(cm::allocJob()), *j2 = static_cast<cmJob *>(cm::allocJob());
    j1->set_id("job.a");
    j2->set_id("job.b");
    j1->_inactive_time = j2->_inactive_time = 500;
    EXPECT_EQ(job_date_compare(j1, j2), -1);
    j1->_inactive_time = 501;
    EXPECT_EQ(job_date_compare(j1, j2), 1);
    delete j1;
    delete j2;
    a->rel_ref("test");
    b->rel_ref("test");
}

// ---- the wall-clock queues release in due order -----------------------------------

template <class Base>
class Recording : public Base {
  public:
    ~Recording() override { this->stop_and_wait(); }
    int process(Context *c) override {
        int rc = Base::process(c);
        std::lock_guard<std::mutex> g(mu);
        order.push_back(static_cast<cmStep *>(static_cast<Step *>(c))->id().chars());
        cv.notify_all();
        return rc;
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return order.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;
};

TEST(WallClockQueues, EntriesAreReleasedWhenDueEarliestFirstTiesByStepId) {
    P();
    const int now = static_cast<int>(time(nullptr));
    cmStep *late = bare_step("w.1.0"), *b = bare_step("w.2.1"), *a = bare_step("w.2.0");
    late->_expected_end_time = now + 2;
    b->_expected_end_time = now + 1;
    a->_expected_end_time = now + 1;
    late->_soft_limit_end_time = now + 2;
    b->_soft_limit_end_time = now + 1;
    a->_soft_limit_end_time = now + 1;

    Recording<WallClockHardQueue> hard;
    Recording<WallClockSoftQueue> soft;
    for (cmStep *s : {late, b, a}) {
        EXPECT_EQ(hard.enqueue(s), 1);
        EXPECT_EQ(soft.enqueue(s), 1);
    }
    EXPECT_EQ(hard.enqueue(a), 0) << "an entry is queued once";
    ASSERT_TRUE(hard.waitFor(3));
    ASSERT_TRUE(soft.waitFor(3));
    const std::vector<std::string> expected = {"w.2.0", "w.2.1", "w.1.0"};
    EXPECT_EQ(hard.order, expected);
    EXPECT_EQ(soft.order, expected);
    EXPECT_EQ(hard.count(), 0);
    EXPECT_EQ(soft.count(), 0);
    for (cmStep *s : {late, b, a}) {
        EXPECT_EQ(s->_soft_limit_passed, 1);
        s->rel_ref("test");
    }
    EXPECT_LE(time(nullptr) - now, 5);
}

TEST(WallClockQueues, AnEntryTakenOutBeforeItsTimeIsNotProcessed) {
    P();
    cmStep *s = bare_step("w.3.0");
    s->_expected_end_time = static_cast<int>(time(nullptr)) + 1;
    cmStep *marker = bare_step("w.3.1");
    marker->_expected_end_time = static_cast<int>(time(nullptr)) + 1;
    Recording<WallClockHardQueue> hard;
    hard.enqueue(s);
    hard.enqueue(marker);
    EXPECT_EQ(hard.dequeue(s), 1);
    ASSERT_TRUE(hard.waitFor(1));
    EXPECT_EQ(hard.order, std::vector<std::string>{"w.3.1"});
    s->rel_ref("test");
    marker->rel_ref("test");
}

// The step a due entry's action works on stays valid when its owner takes
// it out and lets it go while the action waits for the "Update Queues
// lock" (a step that ended meanwhile): the queue holds a reference of its
// own until the action returned.
template <class Base>
class CountingAtProcess : public Base {
  public:
    ~CountingAtProcess() override { this->stop_and_wait(); }
    int process(Context *c) override {
        {
            std::lock_guard<std::mutex> g(mu);
            refs = static_cast<Step *>(c)->display_ref();
            cv.notify_all();
        }
        return Base::process(c);
    }
    std::mutex mu;
    std::condition_variable cv;
    int refs = 0;
};

// Counted from inside the action, with the step taken out and let go by its
// owner meanwhile; answers the references the step had in the action.
template <class Q>
int refs_while_due(Q &q, const std::string &id) {
    cmStep *s = bare_step(id);
    s->_expected_end_time = s->_soft_limit_end_time = static_cast<int>(time(nullptr)) - 1;
    int seen = 0;
    {
        QueuesLock l;  // the action waits for it
        q.enqueue(s);
        std::unique_lock<std::mutex> g(q.mu);
        EXPECT_TRUE(q.cv.wait_for(g, std::chrono::seconds(10), [&] { return q.refs != 0; }));
        seen = q.refs;
        g.unlock();
        // The step ends: its owner takes it out and lets it go.
        EXPECT_EQ(q.dequeue(s), 1);
        s->rel_ref("test");
    }
    q.wait_till_inactive();
    EXPECT_EQ(q.count(), 0);
    return seen;
}

TEST(WallClockQueues, ADueStepLetGoWhileItsActionWaitsIsHeldUntilTheActionEnds) {
    P();
    CountingAtProcess<WallClockHardQueue> hard;
    CountingAtProcess<WallClockSoftQueue> soft;
    EXPECT_EQ(refs_while_due(hard, "w.4.0"), 2) << "the test's reference and the queue's";
    EXPECT_EQ(refs_while_due(soft, "w.4.1"), 2) << "the test's reference and the queue's";
}

// ---- queues over admitted steps ------------------------------------------------------

class AdmittedSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        static int n = 0;
        tag = "t" + std::to_string(++n);
        schedd = cmMachine::get_machine(string(("tschedd" + tag).c_str()), "test");
        CM_MACHINE_LOCK(schedd);
        schedd->setFlag(cmMachine::SCHEDD_UP);
        CM_MACHINE_UNLOCK(schedd);
    }
    void TearDown() override {
        for (cmStep *s : steps) {
            if (s->state() != Step::TERMINATED) cmtest::terminate_step(P(), s);
            s->rel_ref("test");
        }
        schedd->rel_ref("test");
    }

    // One job with a step per start date (0: none), admitted as the
    // negotiator thread admits received jobs.
    cmJob *admit(const std::vector<int64_t> &start_dates, int step_type = 0) {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("tjob." + tag).c_str()));
        job->_schedd_host = schedd->name();
        job->_owner = "tuser";
        for (size_t i = 0; i < start_dates.size(); ++i) {
            cmStep *s = static_cast<cmStep *>(cm::allocStep());
            s->set_id(job->id() + "." + string(std::to_string(i).c_str()));
            s->stepVars()->_step_class = "tclass";
            s->stepVars()->_group = "tgroup";
            s->stepVars()->_start_date = start_dates[i];
            s->set_stepType(step_type);
            Node *node = new Node();
            Task *t = new Task();
            node->addTask(t);
            s->addNode(node);
            job->addStep(s);
            s->get_ref("test");
            steps.push_back(s);
        }
        job->get_ref("test");
        Vector<cmJob *> jobs(0, 5);
        jobs.insert(job);
        {
            QueuesLock l;
            P().process_received_steps(&jobs);
        }
        return job;
    }

    int move(cmStep *s, int state) {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(state);
        int rc = P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
        return rc;
    }

    std::string tag;
    cmMachine *schedd = nullptr;
    std::vector<cmStep *> steps;
};

using LogCapture = cmtest::ScopedLogCapture;

// Deferred steps become IDLE at their start date, in date order, and are
// queued for the scheduler.
TEST_F(AdmittedSteps, DeferredStepsAreReleasedAtTheirStartDateInDateOrder) {
    const int64_t now = time(nullptr);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cmJob *job = admit({now + 2, now + 1});
    ASSERT_EQ(steps.size(), 2u);
    for (cmStep *s : steps) EXPECT_EQ(state_of(s), Step::DEFERRED) << s->id().chars();
    ASSERT_TRUE(
        eventually([&] { return state_of(steps[0]) == Step::IDLE && state_of(steps[1]) == Step::IDLE; }));
    std::vector<std::string> released = log->with("Released step ");
    ASSERT_EQ(released.size(), 2u);
    EXPECT_NE(released[0].find(steps[1]->id().chars()), std::string::npos) << "the earlier date first";
    EXPECT_NE(released[1].find(steps[0]->id().chars()), std::string::npos);
    for (cmStep *s : steps) EXPECT_TRUE(in_class_queue(s)) << "queued for the scheduler";
    EXPECT_EQ(P().deferredQueue.count(), 0);
    job->rel_ref("test");
}

// The Vel Quon machine counts each of its steps once, as long as the
// negotiator holds it: a deferred step released at its start date, and a
// step that claims to run on no machine and is discarded.
TEST_F(AdmittedSteps, VelQuonStepsAreCountedOnceThroughDeferralAndDiscard) {
    cmVqManager mgr;
    P()._vq_manager = &mgr;
    const int64_t now = time(nullptr);
    cmJob *job = admit({now + 1, 0}, cmStep::JOB_TYPE_VELQUON);
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_EQ(state_of(steps[0]), Step::DEFERRED);
    int total = -1, running = -1;
    mgr.getVqJobCounts(&total, &running);
    EXPECT_EQ(total, 2);

    ASSERT_TRUE(eventually([&] { return state_of(steps[0]) == Step::IDLE; }));
    mgr.getVqJobCounts(&total, &running);
    EXPECT_EQ(total, 2) << "the released step is counted once";

    // Running without a machine: discarded, and no longer counted.
    EXPECT_EQ(move(steps[1], Step::RUNNING), 1);
    EXPECT_EQ(state_of(steps[1]), Step::TERMINATED);
    mgr.getVqJobCounts(&total, &running);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(running, 0);

    cmtest::terminate_step(P(), steps[0]);
    mgr.getVqJobCounts(&total, &running);
    EXPECT_EQ(total, 0);
    P()._vq_manager = nullptr;
    job->rel_ref("test");
}

// A completed job stays on the inactive queue for the remove-completed
// interval; with 0 it is terminated at the queue's next run and its steps
// leave the step tree.
TEST_F(AdmittedSteps, ACompletedJobIsTerminatedWhenItsIntervalEnds) {
    cmJob *job = admit({0, 0});
    P().inactiveQueue.set_delay(0);
    for (cmStep *s : steps) move(s, Step::COMPLETED);
    ASSERT_TRUE(eventually(
        [&] { return state_of(steps[0]) == Step::TERMINATED && state_of(steps[1]) == Step::TERMINATED; }));
    P().inactiveQueue.set_delay(3600);
    for (cmStep *s : steps) {
        string id = s->id();
        EXPECT_EQ(P().global_steppath.find(&id), nullptr);
    }
    job->rel_ref("test");
}

// An expired rejection lets the scheduler look at an IDLE step again; one
// whose step is no longer IDLE only goes.
TEST_F(AdmittedSteps, AnExpiredRejectionMarksOnlyAnIdleStepForRescan) {
    cmJob *job = admit({0, 0});
    cmStep *idle = steps[0], *held = steps[1];
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(held);
        P().dequeue_step(held);
        held->setFlag(cmStep::SF_USER_HOLD);
        P().enqueue_step(held);
        CV_STEP_UNLOCK(held);
    }
    ASSERT_EQ(held->state(), Step::HOLD);
    cmMachine *m = cmMachine::get_machine(string(("trej" + tag).c_str()), "test");
    idle->_class_rec->flags &= ~ClassRec::CLASS_RESCAN;
    const double before = idle->_rescan_time;
    P().rejectQueue.set_delay(1);
    std::vector<RejectedStepMach *> records;
    for (cmStep *s : {idle, held}) {
        RejectedStepMach *r = new RejectedStepMach(s, m);
        s->runPart()._rejections.insert_first(r);
        records.push_back(r);
    }
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    {
        QueuesLock l;
        for (RejectedStepMach *r : records) P().rejectQueue.enqueue(r);
    }
    ASSERT_TRUE(eventually([&] { return rejections_of(idle) == 0 && rejections_of(held) == 0; }));
    ASSERT_TRUE(eventually([&] { return P().rejectQueue.count() == 0; }));
    {
        QueuesLock l;
        EXPECT_TRUE(idle->_class_rec->flags & ClassRec::CLASS_RESCAN);
        EXPECT_GT(idle->_rescan_time, before);
    }
    EXPECT_EQ(log->with("RejectQueue::process requests NEGOTIATOR CYCLE\n").size(), 1u);
    EXPECT_EQ(log->with("Removing rejected_step_mach from rejectqueue").size(), 2u);
    m->rel_ref("test");
    job->rel_ref("test");
}

// The machine monitor: a machine silent for more than the interval is
// declared down, and one run later every step that ran there is reported
// to its job queue daemon; a machine whose initiators are unaccounted gets
// a verify order every second run.
TEST_F(AdmittedSteps, SilentMachinesAreDeclaredDownAndTheirStepsReportedOneRunLater) {
    cm &p = P();
    const int update = 300;
    const time_t now = time(nullptr);
    cmMachine *fresh = cmMachine::get_machine(string(("tfresh" + tag).c_str()), "test");
    cmMachine *silent = cmMachine::get_machine(string(("tsilent" + tag).c_str()), "test");
    cmMachine *unverified = cmMachine::get_machine(string(("tunver" + tag).c_str()), "test");
    fresh->setFlag(cmMachine::SCHEDD_CONNECTED);
    fresh->_last_contact = now - update;  // exactly the interval: not stale
    silent->setFlag(cmMachine::STARTD_UP);
    silent->_last_contact = now - update - 5;
    unverified->setFlag(cmMachine::INITIATORS_UNACCOUNTED);

    cmJob *job = admit({0});
    cmStep *s = steps[0];
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        s->addMachine(silent);
        p.dequeue_step(s);
        s->changeState(Step::RUNNING);
        p.enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    ASSERT_GT(silent->machine_steps.count(), 0);

    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    p.monitor_machines(update);
    EXPECT_TRUE(log->with("cm_machine " + std::string(fresh->name().chars()) + " down\n").empty());
    EXPECT_EQ(log->with("cm_machine " + std::string(silent->name().chars()) + " down\n").size(), 1u);
    EXPECT_EQ(log->with("cm_machine " + std::string(silent->name().chars()) +
                        " added to machine-down-candidate list\n")
                  .size(),
              1u);
    EXPECT_FALSE(silent->testFlag(cmMachine::STARTD_UP));
    EXPECT_TRUE(unverified->testFlag(cmMachine::VERIFY_NOW));
    EXPECT_TRUE(log->with("Queued command MachineMayBeDown").empty()) << "reported one run later";

    p.monitor_machines(update);
    EXPECT_EQ(log->with("Queued command MachineMayBeDown for step " + std::string(s->id().chars()) + " to " +
                        std::string(schedd->name().chars()) + "\n")
                  .size(),
              1u);
    EXPECT_EQ(s->run()._down_machines.size(), 0) << "the step's list is emptied";
    EXPECT_EQ(log->with("Queueing VerifyJobsOutboundTransaction to Startd " +
                        std::string(unverified->name().chars()))
                  .size(),
              1u);
    EXPECT_FALSE(unverified->testFlag(cmMachine::VERIFY_NOW));

    // The machine has been reported: a third run says nothing more of it.
    p.monitor_machines(update);
    EXPECT_EQ(log->with("Queued command MachineMayBeDown").size(), 1u);

    unverified->clearFlag(cmMachine::INITIATORS_UNACCOUNTED);
    for (cmMachine *m : {fresh, silent, unverified}) {
        m->clearFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_UP);
        m->rel_ref("test");
    }
    job->rel_ref("test");
}

// Each daemon is judged by its own interval: a machine that only its job
// queue daemon keeps in contact is down once that daemon has missed a whole
// report (twice SCHEDD_INTERVAL), never sooner than the machine update
// interval; an execution daemon's machine by the update interval.
TEST_F(AdmittedSteps, AMachineKeptInContactByItsJobQueueDaemonIsJudgedByItsReportInterval) {
    cm &p = P();
    struct Row {
        bool startd;
        int schedd_interval, update, silent;
        bool down;
    } rows[] = {
        {false, 120, 8, 10, false}, {false, 120, 8, 230, false}, {false, 120, 8, 250, true},
        {false, 4, 8, 6, false},    {false, 4, 8, 10, true},     {false, 2, 300, 303, true},
        {true, 120, 8, 10, true},   {true, 120, 8, 6, false},
    };
    const int saved = p.schedd_report_interval;
    int n = 0;
    for (const Row &r : rows) {
        cmMachine *m = cmMachine::get_machine(string(("tjudge" + std::to_string(n++) + tag).c_str()), "test");
        m->setFlag(r.startd ? cmMachine::STARTD_UP : cmMachine::SCHEDD_CONNECTED);
        m->_last_contact = time(nullptr) - r.silent;
        p.schedd_report_interval = r.schedd_interval;
        LogCapture log(D_ALWAYS);
        p.monitor_machines(r.update);
        EXPECT_EQ(log->with("cm_machine " + std::string(m->name().chars()) + " down\n").size(),
                  r.down ? 1u : 0u)
            << (r.startd ? "execution" : "job queue") << " daemon, SCHEDD_INTERVAL " << r.schedd_interval
            << ", update " << r.update << ", silent " << r.silent;
        m->clearFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_UP);
        m->rel_ref("test");
    }
    p.schedd_report_interval = saved;
}

// Rebalancing re-files the waiting steps whose SYSPRIO changed and leaves
// started ones alone.
TEST_F(AdmittedSteps, RebalancingRefilesOnlyWaitingStepsWhoseSysprioChanged) {
    cm &p = P();
    cmJob *job = admit({0, 0, 0});
    cmStep *changed = steps[0], *same = steps[1], *running = steps[2];
    cmMachine *m = cmMachine::get_machine(string(("treb" + tag).c_str()), "test");
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(running);
        running->addMachine(m);
        p.dequeue_step(running);
        running->changeState(Step::RUNNING);
        p.enqueue_step(running);
        CV_STEP_UNLOCK(running);
    }
    // The recomputed SYSPRIO differs from the one the step was filed with
    // (a key of its user-class queue: changed while it is out of it).
    for (cmStep *s : {changed, running}) {
        QueuesLock l;
        const int in_queue = s->_uclass_rec->queued_queue.remove(s);
        s->_calculated_sysprio = s->calculate_sysprio() + 5;
        if (in_queue) s->_uclass_rec->queued_queue.insert(s);
    }
    LogCapture log(D_FULLDEBUG);
    p.Rebalance.IntervalAction();
    const std::string id = changed->id().chars();
    EXPECT_EQ(log->with("Sysprio of step " + id + " has changed from").size(), 1u);
    EXPECT_EQ(log->with("Changed sysprio of step " + id + " to").size(), 1u);
    EXPECT_EQ(changed->_calculated_sysprio, changed->calculate_sysprio());
    EXPECT_EQ(changed->state(), Step::IDLE);
    EXPECT_NE(changed->_class_rec->waiting_queue.find(changed), nullptr) << "filed again";
    EXPECT_TRUE(log->with("Changed sysprio of step " + std::string(same->id().chars())).empty());
    EXPECT_TRUE(log->with("Changed sysprio of step " + std::string(running->id().chars())).empty());
    EXPECT_EQ(running->state(), Step::RUNNING);
    m->rel_ref("test");
    job->rel_ref("test");
}

// A scanner that accepts every step but the ones it names.
class Refusing : public ScanSteps {
  public:
    explicit Refusing(std::vector<cmStep *> refused) : _refused(std::move(refused)) {}
    int check_step(cmStep *s) override {
        for (cmStep *r : _refused)
            if (r == s) return 0;
        return 1;
    }
    std::vector<cmStep *> _refused;
};

// Coscheduled steps are taken together or not at all.
TEST_F(AdmittedSteps, ACoscheduledJobIsTakenWholeOrNotAtAll) {
    cmJob *job = admit({0, 0});
    for (cmStep *s : steps) s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    for (int refuse_second = 0; refuse_second < 2; ++refuse_second) {
        Refusing scanner(refuse_second ? std::vector<cmStep *>{steps[1]} : std::vector<cmStep *>{});
        Vector<cmStep *> list(0, 5);
        steps[0]->get_ref(nullptr);
        list.insert(steps[0]);  // only the first was collected
        scanner.check_for_coschedule_steps(&list);
        if (refuse_second) {
            EXPECT_EQ(list.size(), 0) << "one step refused: none of the job stays";
        } else {
            ASSERT_EQ(list.size(), 2);
            EXPECT_EQ(list[0], steps[0]);
            EXPECT_EQ(list[1], steps[1]);
        }
        scanner.process_step_list(&list);  // releases the list's references
    }
    for (cmStep *s : steps) EXPECT_GE(s->display_ref(), 1);
    job->rel_ref("test");
}

// The steps of a job bound to an occurrence of a recurring reservation are
// taken together and marked recurring; a job with a refused step is neither
// taken nor marked, and a job bound to no occurrence is left alone.
TEST_F(AdmittedSteps, ARecurringJobIsTakenWholeAndMarked) {
    struct Case {
        const char *what;
        const char *reservation_id;
        bool refuse_second;
        int listed;
        bool marked;
    };
    const Case cases[] = {
        {"an occurrence, both accepted", "cmhost.3.r.2", false, 2, true},
        {"an occurrence, the second refused", "cmhost.3.r.2", true, 0, false},
        {"a reservation without occurrence", "cmhost.3.r", false, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t first = steps.size();
        cmJob *job = admit({0, 0});
        cmStep *a = steps[first], *b = steps[first + 1];
        for (cmStep *s : {a, b}) s->_reservation_id = c.reservation_id;
        Refusing scanner(c.refuse_second ? std::vector<cmStep *>{b} : std::vector<cmStep *>{});
        Vector<cmStep *> list(0, 5);
        a->get_ref(nullptr);
        list.insert(a);  // only the first was collected
        scanner.check_for_recurring_steps(&list);
        EXPECT_EQ(list.size(), c.listed);
        EXPECT_EQ(a->_recurring_step, c.marked);
        EXPECT_EQ(b->_recurring_step, c.marked);
        scanner.process_step_list(&list);  // releases the list's references
        job->rel_ref("test");
        tag += "x";  // the next job gets an id of its own
    }
}

// The inactive queue's timer sleeps at most a day.
TEST(InactiveQueueTimer, SleepsAtMostOneDay) {
    P();
    InactiveQueue q;
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_id("far.1");
    q.set_delay(3 * 86400);
    ASSERT_EQ(q.enqueue(job), 1);
    CV_WRITE_LOCK(q.timer_lock(), "interval timer");
    q.IntervalAction();  // as the timer runs it: with the queue's lock held
    CV_UNLOCK(q.timer_lock(), "interval timer");
    EXPECT_EQ(q.interval(), 86400000);
    EXPECT_EQ(q.count(), 1) << "not due";
    q.dequeue(job);
    delete job;
}

}  // namespace
