// What a machine's status does to its step in the job queue daemon: the
// handler of each step state for each code (a table), the end-of-run
// handling of interactive and batch jobs, readiness and running, the
// preemption of a parallel step, coscheduled steps and the drain that ends
// when the daemon is idle.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Status.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The daemon with the step-ending operations recorded instead of run.
class RecordingDaemon : public LmDaemon {
  public:
    RecordingDaemon() : LmDaemon(1) {}
    // The recorded operations in call order, separated by one space, so an expected text such as
    // "messages remove" checks the order too.
    std::string calls;
    void note(const std::string &what) { calls += (calls.empty() ? "" : " ") + what; }
    void handleCompletion(ScheddStep *) override { note("complete"); }
    void removeStep(ScheddStep *) override { note("remove"); }
    void rejectStep(ScheddStep *, int i) override { note("reject" + std::to_string(i)); }
    void vacateStep(ScheddStep *) override { note("vacate"); }
    void resumeStep(ScheddStep *) override { note("resume"); }
    void setStepMessages(ScheddStep *, int) override { note("messages"); }
    void terminateCoscheduleSteps(ScheddStep *, int code) override { note("cosched" + std::to_string(code)); }
    void queuePreemptOrder(ScheddStep *, int i) override { note("preempt" + std::to_string(i)); }
    // Recorded and then run for real, since the tests check the states it leads to, such as
    // STARTING. The operations above are only recorded, so they change nothing in the step.
    void tryToEnqueue(ScheddStep *s) override {
        note("enqueue");
        LmDaemon::tryToEnqueue(s);
    }
    void markStepRunning(ScheddStep *s) override {
        note("running");
        LmDaemon::markStepRunning(s);
    }
};

// A job of one step on `machines` (statuses `codes`), in `state`.
LmJob *make_job(const char *id, int state, const std::vector<int> &codes, int kind = 0, int type = 0) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_kind(kind);
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id((std::string(id) + ".0").c_str());
    // Set before the job is inserted, so the step arrives in this state without a state change.
    st->set_state(state);
    st->set_stepType(type);
    // Machine i is named by its place in codes: m0, m1 and so on. Fixture's code() and report()
    // build the same names.
    for (size_t i = 0; i < codes.size(); ++i)
        st->addMachineStatus(("m" + std::to_string(i)).c_str())->state(codes[i]);
    job->addStep(st);
    return job;
}

// One daemon with one job of one step, for a single case. The constructor inserts the job and
// takes a reference on the step, report() plays a machine's status, and the destructor waits for
// the work the case started. That wait is in the destructor's body because the member d is
// destroyed only after it, so threads that are finishing still find a live daemon.
struct Fixture {
    RecordingDaemon d;
    ScheddStep *s = nullptr;
    Fixture(const char *id, int state, const std::vector<int> &codes, int kind = 0, int type = 0) {
        // A new job whose step arrives ended would leave the store in a
        // thread of its own, under the test: such a job comes as restored.
        const bool ended = state == Step::COMPLETED || state == Step::REMOVED || state == Step::NOTRUN;
        EXPECT_EQ(d.insertJob(make_job(id, state, codes, kind, type), ended ? 1 : 0), 0);
        s = d.findStep(string((std::string(id) + ".0").c_str()), "test");
        s->createMachineList();
    }
    // The orders a case queued to its machines end before its daemon does:
    // their queues stop, and what they report comes to this daemon.
    ~Fixture() {
        for (ScheddMachine *m : s->machineData) {
            if (!m) continue;
            MachineQueue *q = m->startdQueue();
            q->shutdown();
            q->waitIdle(5000);
        }
        // Gives the threads started since the fixture was set up about 5 seconds (500 times 10 ms)
        // to end, then goes on regardless.
        for (int i = 0; i < 500 && Thread::running_count() > baseline; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s->rel_stepRef("test");
    }
    // Members are initialized in the order of declaration, so this is counted after d is built and
    // before the constructor's body inserts the job. Moved above d, it would miss any threads the
    // daemon starts while it is built.
    int baseline = Thread::running_count();
    int code(int i) { return s->step->machineStatus(("m" + std::to_string(i)).c_str())->state(); }
    // A report of `code` from machine i, as 63 stores it before it is
    // applied.
    void report(int i, int c) {
        s->step->machineStatus(("m" + std::to_string(i)).c_str())->state(c);
        // The command gets only the machine's name, so the code has to be stored first for the
        // handler to find it.
        d.jobStatusCommand(string(("m" + std::to_string(i)).c_str()), s);
    }
};

TEST(StatusHandlerTest, EachStateAndCode) {
    // A batch step in RUNNING that gets 12 is noted as reject0, has machine 0's code set to 0 and
    // goes to REJECT_PENDING; an interactive one notes messages, then remove, gets 13 and keeps
    // its state. As the ending operations are only recorded, the last column shows what the
    // handler itself changed: RUNNING with 11 asks for completion but stays RUNNING.
    struct Case {
        int state;
        int kind;  // 1 interactive
        int code;  // reported by machine 0 (machine 1 stays in PENDING)
        const char *calls;
        int machine0;  // its code afterwards
        int after;     // the step's state afterwards
    } cases[] = {
        {Step::IDLE, 0, 13, "remove", 13, Step::IDLE},
        {Step::IDLE, 0, 12, "", 12, Step::IDLE},
        {Step::IDLE, 1, 12, "remove", 12, Step::IDLE},
        {Step::UNEXPANDED, 1, 15, "remove", 15, Step::UNEXPANDED},
        {Step::IDLE, 0, 4, "", 4, Step::IDLE},
        {Step::PENDING, 0, 2, "enqueue", 2, Step::PENDING},
        {Step::PENDING, 1, 2, "running", 2, Step::PENDING},
        {Step::PENDING, 0, 3, "running", 4, Step::RUNNING},
        {Step::PENDING, 0, 11, "complete", 11, Step::PENDING},
        {Step::PENDING, 0, 18, "", 18, Step::PENDING},
        {Step::STARTING, 0, 4, "running", 4, Step::RUNNING},
        {Step::STARTING, 0, 16, "remove", 13, Step::STARTING},
        {Step::RUNNING, 0, 11, "complete", 11, Step::RUNNING},
        {Step::RUNNING, 0, 12, "reject0", 0, Step::REJECT_PENDING},
        {Step::RUNNING, 1, 12, "messages remove", 13, Step::RUNNING},
        {Step::RUNNING, 0, 13, "remove", 13, Step::RUNNING},
        {Step::RUNNING, 1, 13, "messages remove", 13, Step::RUNNING},
        {Step::RUNNING, 0, 14, "vacate", 14, Step::RUNNING},
        {Step::RUNNING, 1, 14, "messages remove", 14, Step::RUNNING},
        {Step::RUNNING, 0, 15, "vacate", 0, Step::RUNNING},
        {Step::RUNNING, 1, 15, "messages remove", 13, Step::RUNNING},
        {Step::RUNNING, 0, 16, "remove", 13, Step::RUNNING},
        {Step::RUNNING, 0, 2, "", 2, Step::RUNNING},
        {Step::COMPLETE_PENDING, 0, 1, "complete", 1, Step::COMPLETE_PENDING},
        {Step::COMPLETE_PENDING, 0, 18, "complete", 18, Step::COMPLETE_PENDING},
        {Step::COMPLETE_PENDING, 0, 13, "remove", 13, Step::COMPLETE_PENDING},
        {Step::REJECT_PENDING, 0, 3, "reject0", 3, Step::REJECT_PENDING},
        {Step::REJECT_PENDING, 0, 11, "reject0", 0, Step::REJECT_PENDING},
        {Step::REJECT_PENDING, 1, 12, "messages remove", 13, Step::REJECT_PENDING},
        {Step::REJECT_PENDING, 0, 15, "reject0", 0, Step::REJECT_PENDING},
        {Step::REJECT_PENDING, 0, 16, "remove", 13, Step::REJECT_PENDING},
        {Step::REJECT_PENDING, 0, 14, "reject0", 14, Step::REJECT_PENDING},
        {Step::REJECT_PENDING, 1, 14, "messages remove", 14, Step::REJECT_PENDING},
        {Step::REMOVE_PENDING, 0, 4, "remove", 4, Step::REMOVE_PENDING},
        {Step::REMOVE_PENDING, 0, 14, "remove", 14, Step::REMOVE_PENDING},
        {Step::REMOVE_PENDING, 0, 12, "remove", 13, Step::REMOVE_PENDING},
        {Step::VACATE_PENDING, 0, 2, "vacate", 2, Step::VACATE_PENDING},
        {Step::VACATE_PENDING, 0, 15, "vacate", 0, Step::VACATE_PENDING},
        {Step::VACATE_PENDING, 1, 11, "messages remove", 13, Step::VACATE_PENDING},
        {Step::VACATE_PENDING, 0, 16, "remove", 13, Step::VACATE_PENDING},
        {Step::VACATE_PENDING, 0, 14, "vacate", 14, Step::VACATE_PENDING},
        {Step::PREEMPTED, 0, 2, "", 2, Step::RESUME_PENDING},
        {Step::PREEMPTED, 0, 4, "resume", 4, Step::RESUME_PENDING},
        {Step::PREEMPTED, 0, 13, "remove", 13, Step::PREEMPTED},
        {Step::PREEMPT_PENDING, 0, 2, "enqueue", 2, Step::PREEMPT_PENDING},
        {Step::PREEMPT_PENDING, 1, 2, "", 2, Step::PREEMPT_PENDING},
        {Step::PREEMPT_PENDING, 0, 12, "reject0", 0, Step::REJECT_PENDING},
        {Step::RESUME_PENDING, 0, 1, "resume", 1, Step::RESUME_PENDING},
        {Step::RESUME_PENDING, 0, 3, "resume", 4, Step::RESUME_PENDING},
        {Step::COMPLETED, 0, 13, "", 13, Step::COMPLETED},
        {Step::HOLD, 0, 13, "", 13, Step::HOLD},
    };
    int n = 0;
    // Machine 1 staying in PENDING decides some rows. Code 2 leaves a PENDING step where it is,
    // because not every machine is ready; code 3 is kept as 4 and makes a batch step RUNNING,
    // because only its first machine has to run.
    for (const Case &c : cases) {
        std::string id = "h" + std::to_string(n++);
        // Each row gets its own daemon and job id, so no calls or queued orders carry over; the
        // fixture ends with the row.
        Fixture f(id.c_str(), c.state, {Status::PENDING, Status::PENDING}, c.kind);
        f.report(0, c.code);
        EXPECT_EQ(f.d.calls, c.calls) << Step::stateName(c.state) << " kind " << c.kind << " code " << c.code;
        EXPECT_EQ(f.code(0), c.machine0) << Step::stateName(c.state) << " code " << c.code;
        EXPECT_EQ(f.s->step->state(), c.after) << Step::stateName(c.state) << " code " << c.code;
    }
}

TEST(StatusHandlerTest, CanceledWhileRunningNotesTheSystemInTheMessages) {
    Fixture running("c1", Step::RUNNING, {Status::RUNNING});
    running.report(0, Status::CANCELED);
    // setStepMessages is only recorded here, so this text comes from the handling of the cancel
    // and not from the machine's own messages.
    EXPECT_EQ(std::string(running.s->step->messages.chars()), "Corvane");
    Fixture starting("c2", Step::STARTING, {Status::READY});
    starting.report(0, Status::CANCELED);
    EXPECT_EQ(std::string(starting.s->step->messages.chars()), "");
}

TEST(StatusHandlerTest, RunningReportWhilePendingStartsEveryWaitingMachine) {
    Fixture f("p1", Step::PENDING, {Status::PENDING, Status::PENDING, Status::READY});
    // One machine running lifts the ones still waiting: machine 0 goes from PENDING to READY,
    // machine 2 is READY already, and the reporter's SOME_RUNNING is kept as RUNNING.
    f.report(1, Status::SOME_RUNNING);
    EXPECT_EQ(f.code(0), Status::READY);
    EXPECT_EQ(f.code(1), Status::RUNNING);
    EXPECT_EQ(f.code(2), Status::READY);
    // Machine 0 does not run yet: a batch step runs when its first machine
    // does.
    EXPECT_EQ(f.s->step->state(), Step::PENDING);
    f.report(0, Status::RUNNING);
    EXPECT_EQ(f.s->step->state(), Step::RUNNING);
    // The dispatch is counted when the step changes to RUNNING, so the later report of machine 2
    // must leave it at 1.
    EXPECT_EQ(f.s->step->dispatchCount, 1);
    // Running already: nothing more is counted.
    f.report(2, Status::RUNNING);
    EXPECT_EQ(f.s->step->dispatchCount, 1);
}

TEST(StatusHandlerTest, AllReadyMakesTheStepStarting) {
    // A serial step (no InitiateExec) with three machines.
    Fixture f("r1", Step::PENDING, {Status::READY, Status::READY, Status::PENDING});
    // Machine 2 is still in PENDING, so a repeated READY from machine 0 is not enough; the last
    // machine's report moves the step on.
    f.report(0, Status::READY);
    EXPECT_EQ(f.s->step->state(), Step::PENDING);
    f.report(2, Status::READY);
    EXPECT_EQ(f.s->step->state(), Step::STARTING);
    // An interactive step runs when every machine is ready.
    Fixture api("r2", Step::PENDING, {Status::READY, Status::PENDING}, 1);
    // The last READY takes an interactive step from PENDING straight to RUNNING, without a RUNNING
    // report from machine 0.
    api.report(1, Status::READY);
    EXPECT_EQ(api.s->step->state(), Step::RUNNING);
}

TEST(StatusHandlerTest, PreemptOfAParallelStep) {
    Fixture f("pp", Step::PREEMPT_PENDING, {Status::RUNNING, Status::RUNNING, Status::RUNNING}, 0, 1);
    f.report(1, Status::PREEMPTED);
    EXPECT_EQ(f.d.calls, "");
    f.report(2, Status::PREEMPTED);
    // Machine 0 comes last: the order to it is queued once the other two have both reported
    // PREEMPTED. It is only recorded here, so the test then plays machine 0's answer itself.
    EXPECT_EQ(f.d.calls, "preempt0");
    f.report(0, Status::PREEMPTED);
    EXPECT_EQ(f.s->step->state(), Step::PREEMPTED);
}

TEST(StatusHandlerTest, CoscheduledStepsEndTogether) {
    // The step's own ending comes first, then the code for the steps coscheduled with it: a
    // rejected or vacated step passes on 15, a removed one 13, and a completed one ends none of
    // them.
    struct Case {
        int code;
        const char *calls;
    } cases[] = {{Status::REJECTED, "reject0 cosched15"},
                 {Status::VACATED, "vacate cosched15"},
                 {Status::REMOVED, "remove cosched13"},
                 {Status::COMPLETED, "complete"}};
    int n = 0;
    for (const Case &c : cases) {
        std::string id = "co" + std::to_string(n++);
        Fixture f(id.c_str(), Step::RUNNING, {Status::RUNNING});
        f.s->step->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
        f.report(0, c.code);
        EXPECT_EQ(f.d.calls, c.calls) << c.code;
    }
}

TEST(StatusHandlerTest, DrainingDaemonIsDrainedWhenIdle) {
    Fixture f("dr", Step::RUNNING, {Status::RUNNING});
    f.d.requeueStep(f.s, Step::RUNNING);  // counted as running
    f.d.drainState = LmDaemon::DRAIN_DRAINING;
    f.report(0, Status::READY);
    EXPECT_EQ(f.d.drainState, LmDaemon::DRAIN_DRAINING);
    // handleCompletion is only recorded in this daemon, so the test makes the change to COMPLETED
    // itself; the report after it then finds no running step and the drain ends.
    f.d.requeueStep(f.s, Step::COMPLETED);
    f.report(0, Status::COMPLETED);
    EXPECT_EQ(f.d.drainState, LmDaemon::DRAIN_DRAINED);
}

TEST(StatusHandlerTest, UnknownMachineChangesNothing) {
    testutil::LogCapture log(D_ALWAYS, true);
    Fixture f("um", Step::RUNNING, {Status::RUNNING});
    // Called directly, because report() first writes to the status of a machine named m and a
    // number, and this step has no status under the name used here.
    f.d.jobStatusCommand(string("elsewhere"), f.s);
    EXPECT_EQ(log.count("JOB_STATUS: Step um.0 unable to update status for machine elsewhere."), 1);
    EXPECT_EQ(f.d.calls, "");
    log.restore();
}

}  // namespace

namespace {

class RejectRecorder : public RecordingDaemon {
  public:
    // Atomic because the delivery fails in another thread while the test polls. -1 means no
    // rejection yet, since 0 is a real machine index.
    std::atomic<int> rejected{-1};
    void purgeReject(ScheddStep *, int i) override { rejected = i; }
};

TEST(StartOrderTest, AnUndeliverableInitiateExecRejectsMachineZeroAfterItsTries) {
    // Machine 0 is this host; nothing listens on its execution daemon's
    // port.
    const int saved_port = ScheddMachine::startdStreamPort, saved_delay = ScheddMachine::startdRetryDelayMs;
    // Both settings are static and so shared by the whole test program, which is why the old
    // values are put back at the end.
    ScheddMachine::startdStreamPort = 1;
    ScheddMachine::startdRetryDelayMs = 10;
    RejectRecorder d;
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("ie");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("ie.0");
    st->set_state(Step::PENDING);
    // Type 1 makes the step parallel, so starting it sends an InitiateExec order to machine 0; a
    // serial step would send none.
    st->set_stepType(1);
    st->addMachineStatus("127.0.0.1")->state(Status::READY);
    job->addStep(st);
    ASSERT_EQ(d.insertJob(job, 0), 0);
    ScheddStep *s = d.findStep(string("ie.0"), "test");
    s->createMachineList();
    s->Lock("test");
    d.tryToEnqueue(s);
    s->UnLock("test");
    // The step is STARTING before the delivery is settled; the failure arrives later, through
    // purgeReject, which only records it here.
    EXPECT_EQ(s->step->state(), Step::STARTING);
    for (int i = 0; i < 500 && d.rejected < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d.rejected, 0);
    s->rel_stepRef("test");
    ScheddMachine::startdStreamPort = saved_port;
    ScheddMachine::startdRetryDelayMs = saved_delay;
}

TEST(StartOrderTest, AMachineListThatCannotBeTrusted) {
    struct Case {
        std::vector<const char *> machines;
        int sound;
    } cases[] = {{{"m1", "m2"}, 1}, {{}, 0}, {{"m1", ""}, 0}};
    for (const Case &c : cases) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        // No job holds this step, so the test keeps its own reference while it uses the step and
        // drops it at the end of the pass.
        st->get_ref("test");
        for (const char *m : c.machines) st->addMachineStatus(m);
        // A list without machines answers 0, as it has no master machine to verify.
        EXPECT_EQ(st->verifyMasterMachine(), c.sound) << c.machines.size();
        st->rel_ref("test");
    }
}

}  // namespace
