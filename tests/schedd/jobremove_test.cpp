// The removal engine of the job queue daemon: what a removal does to a step
// by its state (new state, purge of its queued orders, remove orders to its
// machines, the step removed at once when no machine needed one), a purge
// that leads back into the removal, the remove request's own refusals,
// and what the end of a job writes to the job history.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Status.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"
#include "schedd/store/LmJob.h"
#include "schedd/records/HistoryFiles.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The daemon with the orders to execution daemons and the step's end
// recorded instead of run.
class RemoveDaemon : public LmDaemon {
  public:
    RemoveDaemon() : LmDaemon(1) {}
    std::vector<int> sent;    // order codes
    std::vector<int> ended;   // completeStep's final states
    int noMachineNeeded = 0;  // what sendCommands answers
    int sendCommands(ScheddStep *, LmStep *, int code) override {
        sent.push_back(code);
        return noMachineNeeded;
    }
    void completeStep(ScheddStep *s, int final) override {
        ended.push_back(final);
        s->step->set_state(final);  // not filed: the job's end would follow
    }
};

LmJob *make_job(const char *id, int state, int steps = 1) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        st->set_state(state);
        st->addMachineStatus("m0");
        job->addStep(st);
    }
    return job;
}

bool ended_state(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOTRUN;
}

struct Fixture {
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD, true};
    RemoveDaemon d;
    ScheddStep *s = nullptr;
    explicit Fixture(int state, const char *id = "r.1") {
        EXPECT_EQ(d.insertJob(make_job(id, state), ended_state(state) ? 1 : 0), 0);
        s = d.findStep(string((std::string(id) + ".0").c_str()), "test");
        s->createMachineList();
    }
    ~Fixture() {
        s->rel_stepRef("test");
        // A step filed Removed may end its job in a thread of its own.
        for (int i = 0; i < 500 && Thread::running_count() > baseline; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log.restore();
    }
    int baseline = Thread::running_count();
};

// An order queued for the step that, when the step's orders are purged,
// leads back into the removal of the same step (as a cancelled order's
// report may).
class ReentrantOrder : public OutboundStepTransAction {
  public:
    ReentrantOrder(ScheddStep *step, LmDaemon *d)
        : OutboundStepTransAction(56, STREAM, step, NO_REQUEUE), _d(d) {}
    int do_command() override { return 0; }
    void cancel_requeue() override {
        ++cancels;
        _d->removeStep(_step);
    }
    int cancels = 0;

  private:
    LmDaemon *_d;
};

TEST(RemoveStepTest, ByTheStateOnEntry) {
    struct Case {
        int state;
        int noMachineNeeded;
        int after;
        bool orders;    // the remove orders (53) went out
        bool purged;    // the purge lines were logged
        bool endedNow;  // completed as Removed at once
    } cases[] = {
        {Step::REJECT_PENDING, 0, Step::REMOVE_PENDING, true, false, false},
        {Step::VACATE_PENDING, 0, Step::REMOVE_PENDING, true, false, false},
        {Step::VACATE_PENDING, 1, Step::REMOVED, true, false, true},
        {Step::REMOVE_PENDING, 0, Step::REMOVE_PENDING, true, false, false},
        {Step::REMOVED, 0, Step::REMOVED, false, false, false},
        {Step::NOTRUN, 1, Step::REMOVED, false, false, false},
        {Step::IDLE, 1, Step::REMOVED, true, true, true},
        {Step::RUNNING, 0, Step::REMOVE_PENDING, true, true, false},
        {Step::PREEMPTED, 0, Step::REMOVE_PENDING, true, true, false},
        {Step::COMPLETED, 1, Step::REMOVED, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        Fixture f(c.state);
        f.d.noMachineNeeded = c.noMachineNeeded;
        f.s->Lock("test");
        f.d.removeStep(f.s);
        f.s->UnLock("test");
        EXPECT_EQ(f.s->step->state(), c.after);
        EXPECT_EQ(f.d.sent, c.orders ? std::vector<int>{53} : std::vector<int>{});
        EXPECT_EQ(f.log.count("REMOVE_STEP: Step r.1.0 no transactions to be purged."), c.purged ? 1 : 0);
        EXPECT_EQ(f.d.ended, c.endedNow ? std::vector<int>{Step::REMOVED} : std::vector<int>{});
    }
}

// A machine that failed under the step ends its part of the dispatch as a
// vacate, whether the step is vacated or removed: its usage record keeps a
// "vacated" event; a machine that completed or never ran keeps none.
TEST(RemoveStepTest, AFailedMachinesUsageRecordKeepsTheVacate) {
    struct Case {
        int order;
        int failedTakes;  // the failed machine's code afterwards
    } cases[] = {{56, Status::IDLE}, {53, Status::REMOVED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        testutil::LogCapture log(D_ALWAYS, true);
        std::unique_ptr<LmDaemon> d(new LmDaemon(1));
        LmJob *job = make_job("e.1", Step::RUNNING);
        UiLink<Step> *sc = nullptr;
        job->getFirstStep(sc)->addMachineStatus("m1");
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ScheddStep *s = d->findStep(string("e.1.0"), "test");
        ASSERT_NE(s, nullptr);
        s->createMachineList();
        s->Lock("test");
        s->step->machineStatus("m0")->state(Status::FAILED);
        s->step->machineStatus("m1")->state(Status::COMPLETED);
        EXPECT_EQ(d->sendCommands(s, s->step, c.order), 1);
        Status *failed = s->step->machineStatus("m0"), *done = s->step->machineStatus("m1");
        EXPECT_EQ(failed->state(), c.failedTakes);
        ASSERT_NE(failed->dispatchUsage(), nullptr);
        EXPECT_NE(failed->dispatchUsage()->findEvent("vacated"), nullptr);
        EXPECT_TRUE(!done->dispatchUsage() || !done->dispatchUsage()->findEvent("vacated"));
        s->UnLock("test");
        s->rel_stepRef("test");
        log.restore();
    }
}

// A step removed on its first machine takes that machine's exit status; a
// data-staging step carries its completion code as its exit code, which
// the steps that depend on it read.
TEST(RemoveStepTest, TheExitCodeOfAStepRemovedOnItsFirstMachine) {
    struct Case {
        int flags;
        int exitCode;
    } cases[] = {{0, 9}, {0x800, 3}, {0x1000, 3}};
    for (const Case &c : cases) {
        Fixture f(Step::RUNNING);
        LmStep *st = f.s->step;
        st->stepVars()->_flags = c.flags;
        st->completionCode = 3;
        Status *first = st->machineStatus("m0");
        ASSERT_NE(first, nullptr);
        first->state(Status::REMOVED);
        first->exitStatus(9);
        f.d.removeStep(f.s);
        EXPECT_EQ(st->exitCode, c.exitCode) << c.flags;
    }
}

TEST(RemoveStepTest, AStepsOrdersArePurgedOnceWhenThePurgeLeadsBackIntoTheRemoval) {
    Fixture f(Step::RUNNING);
    ReentrantOrder *o = new ReentrantOrder(f.s, &f.d);
    o->get_ref("test");
    f.s->enqueued(o);
    f.s->Lock("test");
    f.d.removeStep(f.s);
    f.s->UnLock("test");
    EXPECT_EQ(o->cancels, 1);
    EXPECT_EQ(f.log.count("REMOVE_STEP: Step r.1.0 purging 1 transactions before terminating."), 1);
    // The removal reached again during the purge sent nothing: the orders
    // went out once, after the purge.
    EXPECT_EQ(f.d.sent, std::vector<int>{53});
    EXPECT_EQ(f.s->flags & ScheddStep::PURGING, 0);
    EXPECT_EQ(f.s->step->state(), Step::REMOVE_PENDING);
    o->rel_ref("test");
}

TEST(RemoveStepTest, ARemoveRequestStopsForAStepAlreadyEndingAndMarksAStepThatIsNotRunning) {
    for (int state : {Step::COMPLETED, Step::REMOVED, Step::REMOVE_PENDING, Step::NOTRUN}) {
        SCOPED_TRACE(Step::stateName(state));
        Fixture f(state);
        f.s->Lock("test");
        f.d.doJobRemoveCommand(f.s);
        f.s->UnLock("test");
        EXPECT_EQ(f.log.count("REMOVE_STEP: Cannot remove step r.1.0, remove already in progress."), 1);
        EXPECT_TRUE(f.d.sent.empty());
        EXPECT_EQ(f.s->step->state(), state);
    }
    const struct {
        int state;
        int removedIdle;
    } marks[] = {{Step::IDLE, ScheddStep::REMOVED_IDLE}, {Step::RUNNING, 0}};
    for (const auto &m : marks) {
        Fixture f(m.state);
        f.s->Lock("test");
        f.d.doJobRemoveCommand(f.s);
        f.s->UnLock("test");
        EXPECT_EQ(f.s->flags & ScheddStep::REMOVED_IDLE, m.removedIdle) << Step::stateName(m.state);
        EXPECT_EQ(f.d.sent, std::vector<int>{53});
    }
}

// Records of the step in the job history file.
int history_records(const std::string &path, const std::string &stepId) {
    CvHistoryReader r(path.c_str());
    Job *job = nullptr;
    int n = 0;
    while (r.next(job) == 1) {
        UiLink<Step> *c = nullptr;
        for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c))
            if (s->id() == stepId.c_str()) ++n;
        job->rel_ref("CvHistoryReader");
    }
    return n;
}

// The end of a job writes its unwritten steps to the job history only
// when its steps ended here and job accounting is on.
TEST(TerminateJobTest, OnlyStepsNotYetWrittenGoToTheHistoryAndOnlyForAJobThatEndedHere) {
    char dir[] = "/tmp/schedd-terminate.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string history = std::string(dir) + "/history";
    const struct {
        int how;
        int accounting;
        int due;  // steps logged as due in the history
    } cases[] = {{1, LmDaemon::ACCT_JOBS, 1}, {0, LmDaemon::ACCT_JOBS, 0}, {1, 0, 0}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        testutil::LogCapture log{D_ALWAYS | D_SCHEDD, true};
        RemoveDaemon d;
        d.accountingFlags = c.accounting;
        d.jobHistoryFile = new JobHistoryFile(history.c_str());
        const std::string id = "t." + std::to_string(++n);
        LmJob *job = make_job(id.c_str(), Step::REMOVED, 2);
        ASSERT_EQ(d.insertJob(job, 1), 0);
        // The first step was written by its own completion.
        UiLink<Step> *cur = nullptr;
        static_cast<LmStep *>(job->getFirstStep(cur))->historyRecorded = 1;
        const int before = history_records(history, id + ".1");
        d.terminateJob(job, c.how);
        EXPECT_EQ(history_records(history, id + ".1"), before + c.due);
        EXPECT_EQ(history_records(history, id + ".0"), 0);
        EXPECT_EQ(d.findJob(string(id.c_str())), nullptr);
        log.restore();
    }
    unlink(history.c_str());
    rmdir(dir);
}

}  // namespace
