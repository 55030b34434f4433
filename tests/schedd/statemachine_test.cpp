// The step state machine: the one state change and its log line, the
// counters it keeps, the end of a job whose steps have all ended, the
// refused machine-status changes and the filing of machine statuses.
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Status.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Names the steps id.0, id.1 and so on, and gives each the machines m1 and m2 in that order and
// the given hold type. The tests pass the job to insertJob at once and do not release it
// themselves.
LmJob *make_job(const char *id, int steps, int hold = 0) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        st->stepVars()->_hold_type = hold;
        st->addMachineStatus("m1");
        st->addMachineStatus("m2");
        job->addStep(st);
    }
    return job;
}

// A want of 0 is a refusal. The third row differs from the first only in the step's state and is
// allowed; the fourth is allowed because it goes into preemption, not out of it.
TEST(FsmCheckTest, OnlyTwoChangesAreRefused) {
    struct Case {
        int state, from, to, want;
    } cases[] = {
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING, 0},
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::SOME_RUNNING, 0},
        {Step::PREEMPTED, Status::PREEMPTED, Status::RUNNING, 1},
        {Step::PREEMPT_PENDING, Status::RUNNING, Status::PREEMPTED, 1},
        {Step::RUNNING, Status::PENDING, Status::RUNNING, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LmDaemon::fsmCheck(c.state, c.from, c.to), c.want)
            << c.state << " " << c.from << " " << c.to;
}

TEST(FilingTest, MachineStatusesByGroup) {
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    ASSERT_EQ(d->insertJob(make_job("f.1", 1), 0), 0);
    ScheddStep *s = d->findStep(string("f.1.0"), "test");
    ASSERT_NE(s, nullptr);
    ScheddMachine *m1 = d->machineNamed(string("m1"));
    // The step's machine list holds the daemon's own machine objects.
    StepMachineCursor mc;
    EXPECT_EQ(s->step->getFirstMachine(mc), m1);
    EXPECT_EQ(s->machineData[0], m1);
    EXPECT_EQ(s->step->getNextMachine(mc), d->machineNamed(string("m2")));
    for (int code = 0; code <= 22; ++code) {
        s->step->machineStatus("m1")->state(Status::SUSPENDED);  // a code of the "nothing" group
        // Entries pile up on m1 from pass to pass, so the count is compared with the one taken
        // just before the call.
        int queued = m1->queuedSteps();
        int got = s->enqueueStep(0, code);
        int group = ScheddStep::filingGroup(code);
        // enqueueStep answers the status the machine ends with: code 11 (group 1) gives 11 and no
        // new entry, code 4 (group 2) gives 4 and one entry more, code 3 (group 0) leaves
        // SUSPENDED.
        EXPECT_EQ(got, group >= 1 ? code : int(Status::SUSPENDED)) << code;
        EXPECT_EQ(m1->queuedSteps(), queued + (group == 2 ? 1 : 0)) << code;
    }
    // The loop above takes the expected group from filingGroup itself, so these written-out lists
    // are what pins the grouping.
    std::vector<int> queueing = {1, 2, 4, 6, 7, 8, 10, 14, 18, 19, 20}, status_only = {0, 11, 13};
    for (int c : queueing) EXPECT_EQ(ScheddStep::filingGroup(c), 2) << c;
    for (int c : status_only) EXPECT_EQ(ScheddStep::filingGroup(c), 1) << c;
    for (int c : {3, 5, 9, 12, 15, 16, 17, 21, 99}) EXPECT_EQ(ScheddStep::filingGroup(c), 0) << c;
    // Dequeueing takes one entry off and sets the status to 0; a missing
    // machine index answers 17.
    int queued = m1->queuedSteps();
    // The loop has left entries on m1, so there is one to take off; filing under RUNNING puts one
    // back and the count ends where it began.
    EXPECT_EQ(s->requeueStep(0, Status::RUNNING), Status::RUNNING);
    EXPECT_EQ(m1->queuedSteps(), queued);
    EXPECT_EQ(s->enqueueStep(5, Status::RUNNING), 17);
    s->rel_stepRef("test");
}

TEST(StateChangeTest, OneLinePerChangeCountersAndTheEndOfTheJob) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    ASSERT_EQ(d->insertJob(make_job("s.1", 2, 1), 0), 0);
    EXPECT_EQ(d->stepCount(LmDaemon::C_IDLE), 2);
    EXPECT_EQ(d->stepCount(LmDaemon::C_HELD), 2);
    // These references keep both steps usable after the job has left the store; step a is changed
    // once more after that.
    ScheddStep *a = d->findStep(string("s.1.0"), "test");
    ScheddStep *b = d->findStep(string("s.1.1"), "test");
    ASSERT_TRUE(a && b);
    // The rows run in order on one daemon, each starting from the counters the last one left. The
    // end of a lowers running and held; the removal of b lowers idle and held but leaves completed
    // at 1, and being the last step to end, it ends the job. Repeating RUNNING also leaves the old
    // state alone, so the third row's line still says IDLE(old).
    struct Move {
        ScheddStep *step;
        int to;
        const char *line;  // expected once; null: no line
        int idle, running, completed, held, ended;
    } moves[] = {
        {a, Step::RUNNING, "CV: Step s.1.0: state change IDLE(old)->IDLE(cur)->RUNNING(new)", 1, 1, 0, 2, 0},
        {a, Step::RUNNING, nullptr, 1, 1, 0, 2, 0},
        {a, Step::COMPLETED, "CV: Step s.1.0: state change IDLE(old)->RUNNING(cur)->COMPLETED(new)", 1, 0, 1,
         1, 0},
        {b, Step::REMOVED, "CV: Step s.1.1: state change IDLE(old)->IDLE(cur)->REMOVED(new)", 0, 0, 1, 0, 1},
    };
    for (const Move &m : moves) {
        size_t lines = log.lines().size();
        m.step->Lock("test");
        d->requeueStep(m.step, m.to);
        m.step->UnLock("test");
        std::vector<std::string> now = log.lines();
        int changes = 0;
        for (size_t i = lines; i < now.size(); ++i)
            if (now[i].find("CV: Step ") == 0) ++changes;
        EXPECT_EQ(changes, m.line ? 1 : 0) << m.to;
        if (m.line) {
            EXPECT_EQ(log.count(m.line), 1) << m.line;
        }
        EXPECT_EQ(m.step->step->state(), m.to);
        EXPECT_EQ(d->stepCount(LmDaemon::C_IDLE), m.idle) << m.to;
        EXPECT_EQ(d->stepCount(LmDaemon::C_RUNNING), m.running) << m.to;
        EXPECT_EQ(d->stepCount(LmDaemon::C_COMPLETED), m.completed) << m.to;
        EXPECT_EQ(d->stepCount(LmDaemon::C_HELD), m.held) << m.to;
        EXPECT_EQ(log.count("successfully started to complete job termination for job s.1."), m.ended)
            << m.to;
    }
    // The job-end thread removes the job from the store.
    for (int i = 0; i < 500 && log.count("TERMINATE_JOB: Job s.1 is terminating.") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count("TERMINATE_JOB: Job s.1 is terminating."), 1);
    // The log line does not prove that the job has left the store, so the count is awaited
    // separately, for at most 500 waits of 10 ms.
    for (int i = 0; i < 500 && d->jobCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d->jobCount(), 0);
    // Held steps in other states never take the held counter below 0.
    a->Lock("test");
    d->requeueStep(a, Step::HOLD);
    d->requeueStep(a, Step::IDLE);
    a->UnLock("test");
    // Step a was built with hold type 1 and is idle again, so the counter goes from 0 to 1; had it
    // slipped to -1 on the way, it would now read less.
    EXPECT_EQ(d->stepCount(LmDaemon::C_HELD), 1);
    a->rel_stepRef("test");
    b->rel_stepRef("test");
    log.restore();
}

}  // namespace
