// The end of a dispatch in the job queue daemon: a parallel step's
// completions, the whole-job completion by step state, the reject limit
// with each action, the verification after a restart, the forced
// transitions a failed verification starts, and the heartbeat's intervals.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "tests/support/mail_testutil.h"
#include "tests/support/process_testutil.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/queuefile/JobQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/model/StepVars.h"
#include "schedd/completion/Heartbeat.h"
#include "schedd/completion/Notices.h"
#include "common/BTreePath.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/ReservationCopies.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Adds only a constructor without arguments, so that Fixture can build a daemon with a plain new.
// It overrides nothing, so what the tests using Fixture see is LmDaemon's own behaviour.
class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
};

// Installs a configuration with these global settings.
void read_config(const std::string &settings) {
    // The program's configuration files, removed at its end.
    static const cvtest::TempDir config_dir;
    // The directory is a function static: the first call creates it and later calls write over the
    // same two files. A setting given in one call and left out of the next is therefore gone from
    // the file.
    const std::string &dir = config_dir.path;
    const std::string conf = dir + "/corv.conf";
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file. CvConfigTree::read below depends on that, as it opens the file by name.
    std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n" << settings;
    std::ofstream(dir + "/corv.admin")
        << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";
    string why;
    // An ASSERT in a helper returns from the helper and not from the test that called it. After a
    // failed read the test is marked failed but still runs on.
    ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
}

// Builds a job whose steps are numbered from 0 under its id, so make_job("p.1", 1, ...) holds the
// step p.1.0. The steps share one machine list. The caller owns the job until insertJob takes it;
// a test that does not insert it must delete it.
LmJob *make_job(const char *id, int steps, const std::vector<std::string> &machines, int kind = 0) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_kind(kind);
    job->set_queue_date(1000);
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        // The bit is or-ed in, so other flags of the step stay as they are. The coscheduling test
        // adds its own bit in the same way after this function has returned.
        st->stepVars()->_flags |= StepVars::SV_RESTART;
        st->set_dispatch_time(77);
        // Tests name machines by position, as in updateJobStatus(s, code, 1) for m1. This relies
        // on the order of the names here being the order of ScheddStep::machines.
        for (const std::string &m : machines) st->addMachineStatus(m.c_str());
        job->addStep(st);
    }
    return job;
}

// One daemon with its log captured, made afresh for a test or for one case of a table, so that
// counts of log lines start at 0. The order of the members matters: log is built before the daemon
// and destroyed after it, so it also covers what the daemon logs while it is built.
struct Fixture {
    // This is a static of ScheddMachine and outlives the fixture. The short delay lets a test wait
    // through the retries of an order that cannot be delivered.
    Fixture() { ScheddMachine::startdRetryDelayMs = 10; }
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD, true};
    std::unique_ptr<LmDaemon> d{new TestDaemon()};
    std::vector<ScheddStep *> held;

    // A successful findStep leaves a reference under the tag "test", which the destructor gives
    // back, so tests using the fixture must not release it themselves. An unknown id returns null
    // and stores nothing.
    ScheddStep *step(const char *id) {
        ScheddStep *s = d->findStep(string(id), "test");
        if (s) held.push_back(s);
        return s;
    }
    // Writes the machine codes straight into the status records, without the handling that
    // updateJobStatus does. A shorter list leaves the remaining machines as they were; a list
    // longer than the step's machines would index past their end.
    void set_codes(ScheddStep *s, const std::vector<int> &codes) {
        for (size_t i = 0; i < codes.size(); ++i)
            s->step->machineStatus(s->machines[i].chars())->state(codes[i]);
    }
    int code(ScheddStep *s, int i) { return s->step->machineStatus(s->machines[size_t(i)].chars())->state(); }
    // Up to 30 s: an order to an unreachable machine ends after its
    // connection attempt, which a loaded host can make slow.
    bool wait_for(const std::string &line, int n = 1) {
        for (int i = 0; i < 3000 && log.count(line) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count is read once more after the loop, so a line logged during the last sleep still
        // counts. More than n lines satisfy the wait too, which is why tests that need an exact
        // number follow it with a count of their own.
        return log.count(line) >= n;
    }
    // The step references go first, then the threads get up to 3 s (300 times 10 ms) to end, then
    // the log is restored. The daemon is a member and so is destroyed after this body; a thread
    // still using it at that point would work on a deleted object.
    ~Fixture() {
        for (ScheddStep *s : held) s->rel_stepRef("test");
        // Threads the operations started hold their own references: let
        // them finish before the daemon goes.
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log.restore();
    }
};

// Follows three machines through two reports. The first, from m0, makes the daemon order the other
// two to complete and wait; the second, from m2, finds no machine left to wait for and ends the
// step.
TEST(CompletionTest, AParallelStepCompletesWhenItsLastMachineHas) {
    Fixture f;
    ASSERT_EQ(f.d->insertJob(make_job("p.1", 1, {"m0", "m1", "m2"}), 0), 0);
    ScheddStep *s = f.step("p.1.0");
    ASSERT_NE(s, nullptr);
    s->step->set_stepType(1);
    s->Lock("test");
    f.d->requeueStep(s, Step::RUNNING);
    // The record of m0 is set to its final code before updateJobStatus is called with that code.
    // The other two still run, which is why the step can only reach COMPLETE_PENDING at this
    // report.
    f.set_codes(s, {Status::COMPLETED, Status::RUNNING, Status::RUNNING});
    // Only m0 gets an exit status. The 3 reappears as the step's exitCode after the last report,
    // although that report comes from m2.
    s->step->machineStatus("m0")->exitStatus(3);
    f.d->updateJobStatus(s, Status::COMPLETED, 0);
    // One complete-job command to the two others; the step waits for them.
    EXPECT_EQ(f.log.count("handleCompletion: Send CompleteJobCmd for step p.1.0 to 2 machines."), 1);
    EXPECT_EQ(f.log.count("sendHierJobCmd: transaction 89 for step p.1.0 to 2 execution daemons."), 1);
    EXPECT_EQ(s->step->state(), Step::COMPLETE_PENDING);
    // A machine that never started counts as completed; the last report
    // completes the step with the first machine's exit code.
    f.set_codes(s, {Status::COMPLETED, Status::IDLE, Status::RUNNING});
    // Both energies must be in the records before the last report, since the step's total is
    // checked right after it: 1.5 from m2 and 2.0 from m0 give 3.5, and m1 adds nothing.
    s->step->machineStatus("m2")->set_energy(1.5, 0);
    s->step->machineStatus("m0")->set_energy(2.0, 0);
    f.d->updateJobStatus(s, Status::COMPLETED, 2);
    EXPECT_EQ(f.code(s, 1), Status::COMPLETED);
    EXPECT_EQ(s->step->state(), Step::COMPLETED);
    EXPECT_EQ(s->step->exitCode, 3);
    EXPECT_DOUBLE_EQ(s->step->energyConsumed, 3.5);
    // Still 1 after the second report: the daemon does not order the machines to complete a second
    // time.
    EXPECT_EQ(f.log.count("handleCompletion: Send CompleteJobCmd"), 1);
    // The negotiator's completion report (10) and the file removal to all three.
    EXPECT_EQ(f.log.count("Unable to queue command (10) to central manager."), 1);
    EXPECT_EQ(f.log.count("sendHierJobCmd: transaction 17 for step p.1.0 to 3 execution daemons."), 1);
    s->UnLock("test");
    // The job's end is polled for, with the step unlocked, because it may be logged by another
    // thread after this one has moved on.
    EXPECT_TRUE(f.wait_for("TERMINATE_JOB: Job p.1 is terminating."));
}

// A daemon whose reservations say the job runs again.
class RecurringDaemon : public LmDaemon {
  public:
    RecurringDaemon() : LmDaemon(1) {}
    // Answers yes for any step, so the tests need no stored reservation. LmDaemon's own answer is
    // tested in ARecurringJobStaysOnlyForAnOccurrenceToCome.
    int recurringJobStays(LmStep *) override { return 1; }
};

TEST(CompletionTest, ARecurringJobStaysWithEveryStepIdle) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    // Fixture builds a TestDaemon, so this test sets up its own parts. It has to keep the same
    // order by hand: log before daemon at the start, and at the end release the steps, wait for
    // the threads and restore the log.
    std::unique_ptr<LmDaemon> d(new RecurringDaemon());
    LmJob *job = make_job("q.1", 2, {"m0"});
    // The cursor starts as null; getFirstStep places it and getNextStep moves it on. It belongs to
    // one walk over the job's steps.
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st; st = job->getNextStep(c))
        static_cast<LmStep *>(st)->recurring = 1;
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *a = d->findStep(string("q.1.0"), "test");
    ScheddStep *b = d->findStep(string("q.1.1"), "test");
    // The job has two steps, so its end is due only when the second pass of this loop has
    // completed q.1.1.
    for (ScheddStep *s : {a, b}) {
        s->Lock("test");
        d->completeStep(s, Step::COMPLETED);
        s->UnLock("test");
    }
    // The job-end thread keeps the job for its next occurrence and
    // announces it again (171).
    for (int i = 0; i < 500 && log.count("Unable to queue command (171) to central manager.") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One announcement for two ended steps: the command goes out once for the job and not once for
    // a step.
    EXPECT_EQ(log.count("Unable to queue command (171) to central manager."), 1);
    EXPECT_EQ(log.count("TERMINATE_JOB"), 0);
    EXPECT_EQ(d->jobCount(), 1);
    for (ScheddStep *s : {a, b}) {
        // The job-end thread may still be at work on the steps, so the state is read under the
        // step's lock.
        s->Lock("test");
        EXPECT_EQ(s->step->state(), Step::IDLE);
        s->UnLock("test");
    }
    ScheddJob *sj = d->findJob(string("q.1"));
    ASSERT_NE(sj, nullptr);
    // The count has to be back at 0 because two steps end in the next round as well. A leftover 2
    // from this round would be mixed into the count that decides when the job is over.
    EXPECT_EQ(sj->completedStepCount, 0);
    sj->rel_ref("test");
    // Both steps end again: counted afresh, the job goes round once more.
    for (ScheddStep *s : {a, b}) {
        s->Lock("test");
        d->completeStep(s, Step::COMPLETED);
        s->UnLock("test");
    }
    for (int i = 0; i < 500 && log.count("Unable to queue command (171) to central manager.") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count("Unable to queue command (171) to central manager."), 2);
    // The part after the last dot is replaced, so c1.r.7 with occurrence 12 becomes c1.r.12. An id
    // without such a part is not extended: "none" with 3 gives r.3.
    EXPECT_EQ(RecurringJobArrivedOutboundTransaction::newReservationId(string("c1.r.7"), 12),
              string("c1.r.12"));
    EXPECT_EQ(RecurringJobArrivedOutboundTransaction::newReservationId(string("none"), 3), string("r.3"));
    a->rel_stepRef("test");
    b->rel_stepRef("test");
    for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log.restore();
}

// A recurring job whose step was removed ends: the removal is not undone
// by the reservation's next occurrence.
TEST(CompletionTest, ARemovedRecurringJobEnds) {
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    std::unique_ptr<LmDaemon> d(new RecurringDaemon());
    LmJob *job = make_job("q.2", 2, {"m0"});
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st; st = job->getNextStep(c))
        static_cast<LmStep *>(st)->recurring = 1;
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep *a = d->findStep(string("q.2.0"), "test");
    ScheddStep *b = d->findStep(string("q.2.1"), "test");
    // The daemon here says that the job stays, and the first step ends normally. The one removed
    // step must be enough to end the job all the same.
    const int ends[] = {Step::COMPLETED, Step::REMOVED};
    for (int i = 0; i < 2; ++i) {
        ScheddStep *s = i ? b : a;
        s->Lock("test");
        d->completeStep(s, ends[i]);
        s->UnLock("test");
    }
    for (int i = 0; i < 500 && log.count("TERMINATE_JOB: Job q.2 is terminating.") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count("TERMINATE_JOB: Job q.2 is terminating."), 1);
    // The absence of the announcement means something only because the job's end has been waited
    // for above. Checked earlier, a count of 0 could simply be too soon.
    EXPECT_EQ(log.count("Unable to queue command (171) to central manager."), 0);
    a->rel_stepRef("test");
    b->rel_stepRef("test");
    for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log.restore();
}

// Ends or vacates the partner of step a according to the partner's state. An idle b can be removed
// at once; a running one goes to a pending state, since its machine has still to answer; a
// completed one is left alone. An idle b told to vacate has nothing to give up and stays idle.
TEST(CompletionTest, CoscheduledStepsByStateAndCode) {
    struct Case {
        int state, code;
        int after;
    } cases[] = {
        {Step::IDLE, Status::VACATED, Step::IDLE},
        {Step::IDLE, Status::REMOVED, Step::REMOVED},
        {Step::RUNNING, Status::REMOVED, Step::REMOVE_PENDING},
        {Step::RUNNING, Status::VACATED, Step::VACATE_PENDING},
        {Step::COMPLETED, Status::REMOVED, Step::COMPLETED},
    };
    for (const Case &c : cases) {
        Fixture f;
        LmJob *job = make_job("x.1", 2, {"m0"});
        UiLink<Step> *cur = nullptr;
        // Both steps carry the flag, and they get it before insertJob takes the job over.
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
            static_cast<LmStep *>(st)->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
        ASSERT_EQ(f.d->insertJob(job, 0), 0);
        ScheddStep *a = f.step("x.1.0");
        ScheddStep *b = f.step("x.1.1");
        b->Lock("test");
        f.d->requeueStep(b, c.state);
        f.set_codes(b, {c.state == Step::RUNNING ? Status::RUNNING : Status::IDLE});
        // b is unlocked before the call because the call changes b, although it is given only a.
        b->UnLock("test");
        f.d->terminateCoscheduleSteps(a, c.code);
        // The call may leave threads behind that work on b, so its state is read after they have
        // ended, or after 3 s.
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        b->Lock("test");
        EXPECT_EQ(b->step->state(), c.after) << c.state << " " << c.code;
        b->UnLock("test");
        // The step passed in is the one whose partners are handled. Its own state must not change,
        // whatever the code.
        EXPECT_EQ(a->step->state(), Step::IDLE);
    }
}

TEST(CompletionTest, AFailedClustersStepsAreVacated) {
    Fixture f;
    ASSERT_EQ(f.d->insertJob(make_job("y.1", 1, {"m0"}), 0), 0);
    ScheddStep *s = f.step("y.1.0");
    s->Lock("test");
    f.d->requeueStep(s, Step::RUNNING);
    // The step runs while its single machine has already completed, so the vacate has no answer to
    // wait for. That is why the state is checked right after the call, without polling.
    f.set_codes(s, {Status::COMPLETED});
    s->UnLock("test");
    // The thread's function is called directly, so it has finished when the next line runs. The
    // list is handed over: nothing here deletes it. The second id belongs to no step and must be
    // logged and passed over without stopping the work on the first.
    LmDaemon::forceVacatesThread(new std::vector<string>{string("y.1.0"), string("gone.1.0")});
    EXPECT_EQ(f.log.count("Could not find corresponding ScheddStep for gone.1.0."), 1);
    EXPECT_EQ(s->step->state(), Step::IDLE);
    EXPECT_EQ(f.log.count("Unable to queue command (12) to central manager."), 1);
}

// No central manager takes commands in these tests, so a report shows itself as the log line about
// the command that could not be queued, with its number in parentheses. The other tests of this
// kind read their reports in the same way.
TEST(CompletionTest, CompleteStepByFinalState) {
    struct Case {
        int final;
        const char *cm_line;  // null: the negotiator is not told
        int mail;
    } cases[] = {
        {Step::COMPLETED, "Unable to queue command (10) to central manager.", 1},
        {Step::REMOVED, "Unable to queue command (8) to central manager.", 1},
        {Step::NOTRUN, nullptr, 2},
    };
    for (const Case &c : cases) {
        Fixture f;
        ASSERT_EQ(f.d->insertJob(make_job("c.1", 2, {"m0"}), 0), 0);
        ScheddStep *s = f.step("c.1.0");
        s->Lock("test");
        f.d->completeStep(s, c.final);
        s->UnLock("test");
        EXPECT_EQ(s->step->state(), c.final);
        // The text stops at the parenthesis and so matches a command of any number. Together with
        // the next check it shows that the expected report went out and no other did; for NOTRUN
        // it shows that nothing was sent.
        EXPECT_EQ(f.log.count("Unable to queue command ("), c.cm_line ? 1 : 0) << c.final;
        if (c.cm_line) {
            EXPECT_EQ(f.log.count(c.cm_line), 1) << c.final;
        }
        // The number in the line is the kind of mail: 1 for a step that ended, 2 for one that
        // never ran. The same numbers select the report in EachKindHasItsReport.
        std::string mail = "notifyUser: Step c.1.0, mail kind " + std::to_string(c.mail);
        EXPECT_EQ(f.log.count(mail), 1) << c.final;
        // One step of two has ended: the job stays.
        EXPECT_EQ(f.log.count("TERMINATE_JOB"), 0);
    }
}

// Gives the same order to a job whose step is in different states. A running or idle step involves
// its machine, and the removal is forced once the order has failed; a completed step whose machine
// still runs is left in REMOVE_PENDING; a step that never ran or is already removed needs no
// machine, and its state is final when the call returns.
TEST(CompletionTest, CompleteJobCommandByStepState) {
    struct Case {
        int state;
        int kind;  // job type
        int result;
        int after;         // the step's state afterwards
        const char *line;  // expected once
    } cases[] = {
        {Step::RUNNING, 0, 0, Step::REMOVED, "CompleteJobCmd: Sending step j.1.0 to 1 machines."},
        {Step::IDLE, 0, 0, Step::REMOVED, "CompleteJobCmd: Sending CompleteJobCmd to m0."},
        {Step::COMPLETED, 0, 0, Step::REMOVE_PENDING,
         "REMOVE_STEP: Step j.1.0 no transactions to be purged."},
        {Step::NOTRUN, 1, 0, Step::REMOVED, "tellAPI: Unable to send state NOTRUN"},
        {Step::REMOVED, 1, 0, Step::REMOVED, "TERMINATE_JOB: Job j.1 is terminating."},
    };
    for (const Case &c : cases) {
        Fixture f;
        LmJob *job = make_job("j.1", 1, {"m0"}, c.kind);
        ASSERT_EQ(f.d->insertJob(job, 0), 0);
        ScheddStep *s = f.step("j.1.0");
        s->Lock("test");
        f.d->requeueStep(s, c.state);
        // The machine is still running in the COMPLETED case as well. That leaves something to
        // wait for, which is why that step ends as REMOVE_PENDING and not as REMOVED.
        f.set_codes(
            s, {c.state == Step::RUNNING || c.state == Step::COMPLETED ? Status::RUNNING : Status::IDLE});
        s->UnLock("test");
        EXPECT_EQ(f.d->completeJobCommand(string("j.1"), 0), c.result) << c.state;
        // An order the execution daemon never takes forces the removal.
        if (c.state == Step::RUNNING || c.state == Step::IDLE) {
            // Two separate lines are awaited in the order they arise: the step is removed first,
            // and the job can end only after that. The state checked below is final once the
            // second has appeared.
            EXPECT_TRUE(f.wait_for("COMPLETE_JOB: Removing job step.")) << c.state;
            EXPECT_TRUE(f.wait_for("TERMINATE_JOB: Job j.1 is terminating.")) << c.state;
        }
        EXPECT_EQ(s->step->state(), c.after) << c.state;
        EXPECT_EQ(f.log.count(c.line), 1) << c.line;
        // A second order for a job being completed changes nothing.
        if (c.state == Step::RUNNING) {
            EXPECT_EQ(f.d->completeJobCommand(string("j.1"), 0), -1);
        }
    }
    Fixture f;
    ASSERT_EQ(f.d->insertJob(make_job("w.1", 1, {"m0"}), 0), 0);
    EXPECT_EQ(f.d->completeJobCommand(string("nosuch.1"), 0), -1);
    EXPECT_EQ(f.log.count("CompleteJobCmd: Cannot find ScheddJob for job nosuch.1."), 1);
    // The second argument is held against the job's queue date, which make_job sets to 1000. The
    // order is accepted with 1000 in the next test and with 0 above, where no date is compared,
    // and refused here with 999 although the id exists.
    EXPECT_EQ(f.d->completeJobCommand(string("w.1"), 999), -1);
    EXPECT_EQ(f.log.count("CompleteJobCmd: found wrong job with id=w.1"), 1);
}

TEST(CompletionTest, RemovedStepOfAnInteractiveJobIsCountedOnce) {
    Fixture f;
    ASSERT_EQ(f.d->insertJob(make_job("i.1", 2, {"m0"}, 1), 0), 0);
    ScheddStep *a = f.step("i.1.0");
    ScheddStep *b = f.step("i.1.1");
    for (ScheddStep *s : {a, b}) {
        s->Lock("test");
        f.d->requeueStep(s, Step::REMOVED);  // not counted: the job is not being completed
        s->UnLock("test");
    }
    EXPECT_EQ(f.d->completeJobCommand(string("i.1"), 1000), 0);
    // Both counted by the command; the second ends the job at once, and the
    // walk stops there.
    EXPECT_EQ(f.log.count("TERMINATE_JOB: Job i.1 is terminating."), 1);
    // Checked without a wait, so the job has left the daemon by the time completeJobCommand
    // returns. The fixture still holds its references to both steps here.
    EXPECT_EQ(f.d->jobCount(), 0);
}

// With a limit of 3 and action 1, the first two rejections leave the count at 1 and 2 and the step
// idle; the third puts it on hold and sets the count back to 0. With action 0 the third cancels
// the step and the count stays at 3. A limit of -1 means none: five rejections are counted and
// nothing happens. Two of three stay below the limit.
TEST(RejectTest, TheLimitAndItsActions) {
    struct Case {
        int limit, action, rejections;
        const char *line;  // at the last rejection
        int idle;          // the step back in Idle after the last one
        int count_after;
    } cases[] = {
        {-1, 1, 5, nullptr, 1, 5},
        {3, 1, 3, "REJECT_STEP: Step r.1.0 put on hold because it has been rejected 3 times.", 1, 0},
        {3, 0, 3, "REJECT_STEP: Step r.1.0 canceled because it has been rejected 3 times.", 0, 3},
        {3, 1, 2, nullptr, 1, 2},
    };
    for (const Case &c : cases) {
        Fixture f;
        // The configuration outlives the fixture, so each case writes both settings and inherits
        // none from the case before.
        read_config("JOB_REJECT_LIMIT = " + std::to_string(c.limit) +
                    "\nJOB_REJECT_ACTION = " + std::to_string(c.action) + "\n");
        ASSERT_EQ(f.d->insertJob(make_job("r.1", 1, {"m0", "m1"}), 0), 0);
        ScheddStep *s = f.step("r.1.0");
        s->Lock("test");
        for (int n = 0; n < c.rejections; ++n) {
            // A rejection leaves the step idle, so each round first puts it and both machines back
            // to running. Without that, the next rejection would not start from a dispatched step.
            f.d->requeueStep(s, Step::RUNNING);
            f.set_codes(s, {Status::RUNNING, Status::RUNNING});
            // The step cannot return to Idle at this point, as m0 still has its part of the run.
            // REJECT_PENDING covers the time until the vacate of m0 is reported two lines below.
            f.d->updateJobStatus(s, Status::REJECTED, 1);  // m1 rejects: m0 is vacated
            EXPECT_EQ(s->step->state(), Step::REJECT_PENDING);
            f.d->updateJobStatus(s, Status::VACATED, 0);  // m0's vacate arrives
        }
        s->UnLock("test");
        EXPECT_EQ(f.log.count("REJECT_STEP: Step r.1.0 put on hold"), c.action && c.line ? 1 : 0) << c.limit;
        if (c.line) {
            EXPECT_EQ(f.log.count(c.line), 1) << c.line;
        }
        EXPECT_EQ(s->step->state() == Step::IDLE, c.idle == 1) << c.limit << " " << c.action;
        EXPECT_EQ(s->rejectCount, c.count_after) << c.limit << " " << c.action;
        // Each return to Idle reports the rejection naming the first
        // rejecting machine; a cancel reports removal instead.
        int rejected_reports = c.idle ? c.rejections : c.rejections - 1;
        // Three rejections that end in a hold give 3 of these reports, while three that end in a
        // cancel give 2.
        EXPECT_EQ(f.log.count("Unable to queue command (11) to central manager."), rejected_reports);
        if (!c.idle) {
            EXPECT_EQ(f.log.count("COMPLETE_NONRESTARTABLE_JOB: Step r.1.0 Completing."), 1);
        }
        // A hold sends one command more, on top of the rejection report for the same return to
        // Idle.
        if (c.action && c.line) {
            EXPECT_EQ(f.log.count("Unable to queue command (40) to central manager."), 1);
        }
    }
}

// The job has no machines and kind 1, and the rejection comes from the daemon itself. The step
// ends as NOTRUN at once instead of going back to Idle, and its reject count is not raised, so the
// limit plays no part.
TEST(RejectTest, TheDaemonsOwnRejectionOfAnInteractiveStep) {
    Fixture f;
    ASSERT_EQ(f.d->insertJob(make_job("k.1", 1, {}, 1), 0), 0);
    ScheddStep *s = f.step("k.1.0");
    s->Lock("test");
    f.d->scheddRejectStep(s);
    s->UnLock("test");
    EXPECT_EQ(s->step->state(), Step::NOTRUN);
    EXPECT_EQ(s->rejectCount, 0);
    EXPECT_EQ(f.log.count("Unable to queue command (8) to central manager."), 1);
}

TEST(VerifyTest, VerifyJobStatusByState) {
    struct Case {
        int state;
        const char *line;
    } cases[] = {
        {Step::COMPLETED, "Unable to queue command (10) to central manager."},
        {Step::IDLE, "Unable to queue command (12) to central manager."},
        {Step::REMOVED, "Unable to queue command (8) to central manager."},
        {Step::NOTRUN, "tellCM: Step v.1.0 state NOTRUN has no report"},
        {Step::RUNNING, "sendHierJobCmd: transaction 55 for step v.1.0 to 1 execution daemons."},
    };
    for (const Case &c : cases) {
        Fixture f;
        ASSERT_EQ(f.d->insertJob(make_job("v.1", 2, {"m0", "m1"}), 0), 0);
        ScheddStep *s = f.step("v.1.0");
        s->Lock("test");
        f.d->requeueStep(s, c.state);
        // One machine runs and the other has completed. In the RUNNING case the request therefore
        // goes to 1 execution daemon and not to 2, since a finished machine need not be asked.
        f.set_codes(s, {Status::RUNNING, Status::COMPLETED});
        // Called with the step locked, unlike noVerification in the next test, which is called
        // after the lock has been released.
        f.d->verifyJobStatus(s);
        s->UnLock("test");
        EXPECT_EQ(f.log.count(c.line), 1) << c.state;
    }
}

// A machine did not answer the verification, and the step's state decides what is forced: a
// running step's machine goes idle, a pending one is rejected, and one being removed is taken as
// removed. For an idle or completed step nothing is started and the machine's code stays as it
// was.
TEST(VerifyTest, NoVerificationByState) {
    struct Case {
        int state;
        const char *thread;  // null: nothing is forced
        int code_after;      // machine 0 afterwards
    } cases[] = {
        {Step::RUNNING, "forceIdle: Thread TI-", Status::IDLE},
        {Step::PENDING, "forceReject: Thread TI-", Status::IDLE},
        {Step::REMOVE_PENDING, "forceRemove: Thread TI-", Status::REMOVED},
        {Step::IDLE, nullptr, Status::RUNNING},
        {Step::COMPLETED, nullptr, Status::RUNNING},
    };
    for (const Case &c : cases) {
        Fixture f;
        ASSERT_EQ(f.d->insertJob(make_job("n.1", 2, {"m0"}), 0), 0);
        ScheddStep *s = f.step("n.1.0");
        s->Lock("test");
        f.d->requeueStep(s, c.state);
        f.set_codes(s, {Status::RUNNING});
        // The lock must be free before the call, because the forced transition runs in a thread of
        // its own and works on this step.
        s->UnLock("test");
        f.d->noVerification(s, 0);
        if (c.thread) {
            EXPECT_TRUE(f.wait_for(c.thread)) << c.state;
            EXPECT_TRUE(f.wait_for("JOB_STATUS: Step n.1.0 has current state")) << c.state;
            // Taking the lock and letting it go makes this thread wait for whoever holds the step
            // at the moment, so a transition that has just logged its line can finish its change.
            s->Lock("test");
            s->UnLock("test");
        } else {
            // This text is part of the line about a started thread, whatever the thread is for, so
            // a count of 0 rules out all three forced transitions.
            EXPECT_EQ(f.log.count("successfully started"), 0) << c.state;
        }
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(f.code(s, 0), c.code_after) << c.state;
    }
    // A forced removal for a machine that already finished starts nothing.
    Fixture f;
    ASSERT_EQ(f.d->insertJob(make_job("n.2", 1, {"m0", "m1"}), 0), 0);
    ScheddStep *s = f.step("n.2.0");
    // Both codes are final ones, completed for machine 0 and removed for machine 1, so the two
    // calls by index must do nothing.
    f.set_codes(s, {Status::COMPLETED, Status::REMOVED});
    f.d->forceRemove(s, 0);
    f.d->forceRemove(s, 1);
    // The daemon knows this machine, but the step was not allocated to it. The call has to refuse
    // it with a log line, as there is no status record for it in the step.
    f.d->forceRemoveByMachine(s, f.d->machineNamed(string("other")));
    EXPECT_EQ(f.log.count("forceRemove: Thread TI-"), 0);
    EXPECT_EQ(f.log.count("Status requested for machine other not allocated to step n.2.0."), 1);
}

// A port on the loopback address that nothing listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname
    // then tells which it was. As listen is not called and the socket is closed, a connection to
    // that port is refused.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    // The address holds the port in network byte order, while the caller needs the plain number.
    return ntohs(a.sin_port);
}

TEST(VacateTest, AVacateOrderThatCannotBeDeliveredForcesTheMachineIdle) {
    Fixture f;
    // The port is a static shared by the whole program, so the old value is kept and put back on
    // the last line for the tests that follow.
    const int saved = ScheddMachine::startdStreamPort;
    ScheddMachine::startdStreamPort = closed_port();
    // The machine's name is the loopback address itself, so the order goes to the port closed
    // above and fails quickly without any name lookup.
    ASSERT_EQ(f.d->insertJob(make_job("u.1", 1, {"127.0.0.1"}), 0), 0);
    ScheddStep *s = f.step("u.1.0");
    s->Lock("test");
    f.d->requeueStep(s, Step::RUNNING);
    f.set_codes(s, {Status::RUNNING});
    s->UnLock("test");
    LmDaemon::queueVacateOrder(s);  // as after a purge of the machine
    EXPECT_TRUE(f.wait_for(
        "VACATE_FRGN_JOB: Step u.1.0 cannot contact Startd on 127.0.0.1. Purging vacate request."));
    // The order is tried again 3 times, with the 10 ms delay set by Fixture, before it is given
    // up. The lines awaited after this one follow in that order: the machine is forced idle, and
    // then the negotiator is told.
    EXPECT_EQ(f.log.count("VACATE_FRGN_JOB: Step u.1.0 retrying vacate request to 127.0.0.1."), 3);
    EXPECT_TRUE(f.wait_for("forceIdle: Thread TI-"));
    EXPECT_TRUE(f.wait_for("Unable to queue command (12) to central manager."));
    s->Lock("test");
    EXPECT_EQ(s->step->state(), Step::IDLE);
    EXPECT_EQ(f.code(s, 0), Status::IDLE);
    s->UnLock("test");
    EXPECT_EQ(s->step->machineStatus("127.0.0.1")->messageCount(), 1);
    ScheddMachine::startdStreamPort = saved;
}

// A machine that reports its run going on while the daemon took its part
// of the step as ended (the remove or vacate missed that run) gets the
// order again; a part that awaits an order's answer, a report of an end,
// and a step that runs are left to the status handling.
TEST(VacateTest, AMachineReportingARunWhosePartEndedGetsTheOrderAgain) {
    // The stored code is what the daemon holds for m1, and order is the transaction expected, 0
    // for none. The step's state picks it: a step removed or being removed sends 53, while an
    // idle, vacating or rejecting one sends 56. A stored REMOVE_PENDING or VACATE_PENDING means an
    // order is already under way, so none follows.
    struct Case {
        int state, stored, reported, order;
    } cases[] = {
        {Step::REMOVE_PENDING, Status::REMOVED, Status::PENDING, 53},
        {Step::REMOVED, Status::REMOVED, Status::RUNNING, 53},
        {Step::REMOVE_PENDING, Status::IDLE, Status::READY, 53},
        {Step::IDLE, Status::IDLE, Status::READY, 56},
        {Step::IDLE, Status::VACATED, Status::RUNNING, 56},
        {Step::REJECT_PENDING, Status::IDLE, Status::RUNNING, 56},
        {Step::VACATE_PENDING, Status::VACATED, Status::PREEMPTED, 56},
        {Step::REMOVE_PENDING, Status::REMOVE_PENDING, Status::RUNNING, 0},
        {Step::VACATE_PENDING, Status::VACATE_PENDING, Status::RUNNING, 0},
        {Step::REMOVE_PENDING, Status::REMOVED, Status::REMOVED, 0},
        {Step::IDLE, Status::IDLE, Status::VACATED, 0},
        {Step::RUNNING, Status::COMPLETED, Status::RUNNING, 0},
        {Step::PENDING, Status::PENDING, Status::READY, 0},
    };
    for (const Case &c : cases) {
        Fixture f;
        ASSERT_EQ(f.d->insertJob(make_job("y.1", 1, {"m0", "m1"}), 0), 0);
        ScheddStep *s = f.step("y.1.0");
        ASSERT_NE(s, nullptr);
        s->Lock("test");
        f.d->requeueStep(s, c.state);
        // m0 still awaits its removal in every case. An order sent to the whole step would reach 2
        // daemons, so the line naming 1 shows that only m1 got it.
        f.set_codes(s, {Status::REMOVE_PENDING, c.stored});
        const int ordered = f.d->orderStrayRun(s, string("m1"), c.reported, "H_");
        EXPECT_EQ(ordered, c.order != 0 ? 1 : 0)
            << Step::stateName(c.state) << " " << Status::stateName(c.stored) << " "
            << Status::stateName(c.reported);
        // Both transactions are counted in each case, which shows that the expected one was sent
        // once and the other not at all.
        for (int code : {53, 56})
            EXPECT_EQ(f.log.count("sendHierJobCmd: transaction " + std::to_string(code) +
                                  " for step y.1.0 to 1 execution daemons."),
                      code == c.order ? 1 : 0)
                << Step::stateName(c.state) << " " << Status::stateName(c.stored);
        // The report changes no status.
        EXPECT_EQ(f.code(s, 1), c.stored);
        EXPECT_EQ(s->step->state(), c.state);
        s->UnLock("test");
    }
}

TEST(HeartbeatTest, IntervalsByBeat) {
    struct Case {
        int beat, interval;
    } cases[] = {{2, 0},  {14, 0},      {15, 120000}, {16, 0}, {30, 300000},
                 {41, 0}, {42, 600000}, {43, 0},      {100, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(HeartbeatTimer::intervalForBeat(c.beat, 60000), c.interval) << c.beat;
    // Checks a minute apart up to the 15th beat, then 15 two minutes apart,
    // 12 five minutes apart and ten minutes from then on.
    int minutes = 0, interval = 1;
    std::vector<int> at;
    for (int beat = 2; beat <= 44; ++beat) {
        minutes += interval;
        int next = HeartbeatTimer::intervalForBeat(beat, 1);
        // A 0 must not be stored as the interval; it means that the timer keeps the one it has.
        if (next) interval = next;
        at.push_back(interval);
    }
    // The loop starts at beat 2, so beat n is found at index n - 2: beat 15 at 13, beat 30 at 28
    // and beat 42 at 40.
    EXPECT_EQ(at[13], 2);   // after the 15th beat
    EXPECT_EQ(at[28], 5);   // after the 30th
    EXPECT_EQ(at[40], 10);  // after the 42nd
    EXPECT_EQ(HeartbeatTimer::unit(), 60000);
}

// ---- mail to the owner -------------------------------------------------------

TEST(OwnerMailTest, DueByNotificationKindAndState) {
    // These are status words as wait returns them, with the signal in the low bits and the exit
    // code in the next byte. So 9 is an end by signal 9 and 0x100 is an exit with code 1, which
    // still counts as a normal end below.
    const int signalled = 9, exited = 0x100;
    // Kind 1 is the ordinary end of a step, where the notification setting and the state decide
    // together and a reported problem can make a mail due. The other kinds are due under both
    // Error and Complete without one. Start and Never suppress the mail even when there is a
    // problem.
    struct Case {
        int notification, kind, state, code;
        bool problem;
        int due;
    } cases[] = {
        {0, 1, Step::COMPLETED, exited, false, 1},  // Always
        {0, 1, Step::VACATED, 0, false, 1},
        {1, 1, Step::COMPLETED, exited, false, 0},  // Error: a normal end is no error
        {1, 1, Step::COMPLETED, signalled, false, 1},
        {1, 1, Step::REMOVED, 0, false, 0},
        {1, 1, Step::REMOVED, 0, true, 1},  // a machine's error text
        {1, 2, Step::NOTRUN, 0, false, 1},
        {1, 0, Step::REMOVED, 0, false, 1},         // not restartable
        {1, 3, Step::REJECTED, 0, false, 1},        // the reject limit
        {4, 1, Step::COMPLETED, exited, false, 1},  // Complete
        {4, 1, Step::REMOVED, 0, false, 0},
        {4, 1, Step::VACATED, 0, false, 0},
        {4, 1, Step::VACATED, 0, true, 1},
        {4, 3, Step::REMOVED, 0, false, 1},
        {2, 0, Step::REMOVED, 0, true, 0},  // Start
        {3, 3, Step::REMOVED, 0, true, 0},  // Never
    };
    for (const Case &c : cases)
        EXPECT_EQ(LmDaemon::mailIsDue(c.notification, c.kind, c.state, c.code, c.problem), c.due)
            << c.notification << " " << c.kind << " " << c.state << " " << c.code << " " << c.problem;
}

TEST(OwnerMailTest, ACompletedStepMailsItsOwnerWithTheJobNameAndTheEnd) {
    // mkdtemp writes the chosen name into this array, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-ownermail.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("CV_MAIL_CAPTURE_DIR", dir.c_str(), 1);
    // The mail program is replaced for the whole process and reset with a null pointer at the end.
    // The capture program learns where to put the mails from the environment variable set just
    // above.
    LocalMailer::setProgram((std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail").c_str());
    struct Case {
        int notification;
        const char *notify_user;
        int final;
        const char *to;    // null: no mail
        const char *line;  // in the body
    } cases[] = {
        {0, "", Step::COMPLETED, "alice", "Completed at: "},
        {0, "ops@example.org", Step::REMOVED, "ops@example.org", "Exited at: "},
        {3, "", Step::COMPLETED, nullptr, nullptr},
        // A notify address that would be read as an option of the mail
        // program, or that is more than one address, is not used: the
        // owner is mailed.
        {0, "-oQ/tmp", Step::COMPLETED, "alice", "Completed at: "},
        {0, "ops@example.org root", Step::COMPLETED, "alice", "Completed at: "},
        {0, "ops@example.org\nBcc: x", Step::COMPLETED, "alice", "Completed at: "},
    };
    for (const Case &c : cases) {
        // The captured mails of the previous case are deleted first, as the checks below count the
        // files in the directory.
        if (system(("rm -f '" + dir + "'/mail.*").c_str()) != 0) {
        }
        Fixture f;
        LmJob *job = make_job("mail.1", 2, {"m0"});
        job->set_owner("alice");
        job->set_name("nightly-build");
        UiLink<Step> *sc = nullptr;
        // Only the first step gets the notification settings, and it is the step that is
        // completed. The second one keeps the job from ending, so no mail about the job's end can
        // be counted here.
        LmStep *first = static_cast<LmStep *>(job->getFirstStep(sc));
        first->stepVars()->_notification = c.notification;
        first->stepVars()->_notify_user = c.notify_user;
        ASSERT_EQ(f.d->insertJob(job, 0), 0);
        ScheddStep *s = f.step("mail.1.0");
        s->Lock("test");
        f.d->completeStep(s, c.final);
        s->UnLock("test");
        // Read without polling, so the test relies on completeStep having delivered the mail
        // before it returns.
        std::vector<std::string> got = testutil::captured_mails(dir);
        if (!c.to) {
            EXPECT_TRUE(got.empty()) << c.notification << " " << c.notify_user;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.notification;
        // The match runs from the first argument to the line after "--", with one argument on a
        // line. An address split into two recipients, or taken as a further option, would break
        // it.
        EXPECT_NE(got[0].find(std::string("ARGS:\n-oi\n") + c.to + "\n--\n"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("Subject: nightly-build\n"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("Corvane Job Step: mail.1.0\n"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find(c.line), std::string::npos) << got[0];
        // Applies when an address was given but the mail went to someone else: the daemon must
        // have logged once that it did not use it. For an empty address there is nothing to
        // refuse.
        if (strcmp(c.to, c.notify_user) != 0 && *c.notify_user) {
            EXPECT_EQ(f.log.count("the notify_user address"), 1) << c.notify_user;
        }
    }
    LocalMailer::setProgram(nullptr);
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

// A mailer that keeps the message.
class KeptMailer : public Mailer {
  public:
    // Reports success without starting a mail program, so the text the daemon wrote stays in
    // body() for the test to read.
    int send() override { return 0; }
};

// The seconds are split into days and a clock time: 90061 is 86400 + 3600 + 60 + 1, hence 1
// 01:01:01, and 86399 is still day 0. The days are padded to three places, which 100 days fill, so
// the columns of a report stay in line.
TEST(OwnerMailTest, DurationsAreDaysAndClockTime) {
    struct Case {
        int seconds;
        const char *line;
    } cases[] = {
        {90061, "               Real Time:   1 01:01:01\n"},
        {0, "               Real Time:   0 00:00:00\n"},
        {86399, "               Real Time:   0 23:59:59\n"},
        {100 * 86400 + 59, "               Real Time: 100 00:00:59\n"},
    };
    for (const Case &c : cases) {
        KeptMailer m;
        LmDaemon::mailFormatTime(m, "Real Time:", c.seconds);
        EXPECT_EQ(std::string(m.body().chars()), c.line) << c.seconds;
    }
}

// The reports of each mail kind, built on a step with a master task.
TEST(OwnerMailTest, EachKindHasItsReport) {
    // Replaces the configuration an earlier test may have left, such as the reject limit and its
    // action, which stay in force for the whole process.
    read_config("");
    // The kind selects the mail function in the switch below. The absent texts are those that
    // would show a wrong variant, such as "hold" in the mail about a canceled step.
    struct Case {
        const char *what;
        int kind, state, machines;
        std::vector<std::string> lines;  // in this order in the body
        std::vector<std::string> absent;
    } cases[] = {
        {"completion",
         1,
         Step::COMPLETED,
         2,
         {"\nCorvane Job Step: r.1.0\n", "\tExecutable: /bin/prog\n", "\tExecutable arguments: -x 1\n",
          "\tState for machine: m1\n", "\tdisk full\n", "This job step was dispatched to run 2 time(s).\n",
          "This job step was rejected by Starter 1 time(s).\n",
          "Submitted at: ", "Started at: ", "Completed at: ", "               Real Time:   1 01:01:01\n",
          "     Job Step User Time:   0 00:00:07\n", "     Total Job Step Time:   0 00:00:10\n",
          "       Starter User Time:   0 00:00:01\n", " Energy Consumption: N/A\n"},
         {"State for machine: m0"}},
        {"removal", 1, Step::REMOVED, 1, {"Exited at: ", "Real Time:"}, {"Completed at: "}},
        {"not restartable, machines",
         0,
         Step::REMOVED,
         1,
         {"\tState for machine: m0\n\tNon restartable completion state.\n", "dispatched to run"},
         {}},
        {"not restartable, no machine",
         0,
         Step::REMOVED,
         0,
         {"\nCorvane Job Step: r.1.0\n", "\tNon restartable completion state.\n"},
         {"State for machine"}},
        {"not runnable",
         2,
         Step::NOTRUN,
         1,
         {"\nCorvane Job step: r.1.0\n", "\tExecutable: /bin/prog\n", "\nno class c1 here\n"},
         {"dispatched to run"}},
        {"reject limit, removed",
         3,
         Step::REMOVED,
         2,
         {"Step r.1.0 has been canceled because it has been rejected 1 time(s).\n",
          "\nThe reason for the rejection is:\n\tdisk full", "The job step was canceled at: ",
          "Please resubmit the job.\n", "Or contact your System Administrator.\n"},
         {"hold"}},
        {"reject limit, held",
         3,
         Step::REJECTED,
         1,
         {"Step r.1.0 has been put on user hold because it has been rejected 1 time(s).\n",
          "\nThe job step was put on user hold at: ", "Use cvhold to release the job.\n",
          "Or contact your System Administrator.\n"},
         {"canceled"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::vector<std::string> names;
        for (int i = 0; i < c.machines; ++i) names.push_back("m" + std::to_string(i));
        LmJob *job = make_job("r.1", 1, names);
        UiLink<Step> *sc = nullptr;
        LmStep *st = static_cast<LmStep *>(job->getFirstStep(sc));
        Node *node = new Node();
        Task *t = new Task();
        t->set_task_type(Task::TASK_MASTER);
        t->set_executable("/bin/prog");
        t->set_arguments("-x 1");
        node->addTask(t);
        st->addNode(node);
        st->dispatchCount = 2;
        // The job was queued at 1000, so the time from submission to the end is 90061 s, the "1
        // 01:01:01" expected as Real Time. Counted from the start time of 1500 it would be 89561
        // s, or 1 00:52:41.
        st->completionTime = 1000 + 90061;
        st->messages = "no class c1 here\n";
        ASSERT_EQ(f.d->insertJob(job, 0), 0);
        st->start_time = 1500;  // an idle step has none
        ScheddStep *s = f.step("r.1.0");
        s->rejectCount = 1;
        // Points at m1, the one machine with an error text, when there are two machines; -1 stands
        // for none. The completion report is then expected to name m1 and leave out m0.
        s->machineIndex = c.machines > 1 ? 1 : -1;
        if (c.machines > 1) {
            Status *m1 = st->machineStatus("m1");
            m1->setMessage(string("disk full"), Status::MSG_ERROR);
            DispatchUsage *u = new DispatchUsage();
            // The job's user time of 7 s and system time of 3 s make the expected total of 10 s.
            // The starter's 1 s has a line of its own and is not part of that total.
            u->jobUsage().utime_sec = 7;
            u->jobUsage().stime_sec = 3;
            u->starterUsage().utime_sec = 1;
            m1->dispatchUsage(u);
        }
        KeptMailer m;
        s->Lock("test");
        switch (c.kind) {
            case 1:
                f.d->mailJobCompletion(s, m, nullptr, c.state);
                break;
            case 0:
                f.d->mailCompleteNonrestartable(s, m, c.state);
                break;
            case 2:
                f.d->mailJobNotRunnable(s, m);
                break;
            case 3:
                f.d->mailJobMaxRejects(s, m, c.state);
                break;
        }
        s->UnLock("test");
        const std::string body = m.body().chars();
        size_t at = 0;
        for (const std::string &l : c.lines) {
            size_t p = body.find(l, at);
            EXPECT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << body;
            // The next search starts behind this match, so the texts must come in the order of the
            // table. After a miss the position stays, and the remaining texts are still looked
            // for.
            if (p != std::string::npos) at = p + l.size();
        }
        for (const std::string &l : c.absent) EXPECT_EQ(body.find(l), std::string::npos) << l << "\n" << body;
    }
}

// A job's spool files at its end: all of them go, unless the job stays for
// its reservation's next occurrence (removeAll 0 with the first step bound
// to a reservation), which keeps its executables and job command file and
// loses only its checkpoint files.
TEST(CompletionTest, TheSpoolIsClearedWholeUnlessTheJobStaysForItsReservation) {
    // The spool is cleared in two ways, and both conditions are needed to keep files: with
    // removeAll 1 the reservation does not help, and with an empty reservation id removeAll 0 does
    // not either.
    struct Case {
        const char *what;
        int removeAll;
        const char *reservation;
        bool kept;
    } cases[] = {
        {"removeAll", 1, "res.1", false},
        {"stays for its reservation", 0, "res.1", true},
        {"not bound to a reservation", 0, "", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        char t[] = "/tmp/schedd-spool.XXXXXX";
        const std::string dir = mkdtemp(t);
        f.d->setSpoolDirectory(string(dir.c_str()));
        const std::string id = "s." + std::to_string(++n);
        LmJob *job = make_job(id.c_str(), 1, {"m0"});
        // The number is what ties the job to its files: job 1 owns job000001.ckpt.0,
        // job000001.ickpt.0 and job000001.jcf. The names built below must use the same six digits.
        job->set_number(n);
        UiLink<Step> *cur = nullptr;
        static_cast<LmStep *>(job->getFirstStep(cur))->reservationId = c.reservation;
        ASSERT_EQ(f.d->insertJob(job, 0), 0);
        char num[16];
        snprintf(num, sizeof num, "%06d", n);
        const std::string ckpt = dir + "/job" + num + ".ckpt.0", exe = dir + "/job" + num + ".ickpt.0",
                          jcf = dir + "/job" + num + ".jcf";
        for (const std::string &p : {ckpt, exe, jcf}) std::ofstream(p) << "x\n";
        // Called directly on the job, without ending a step, so that nothing but this function can
        // have removed the files.
        f.d->clearSpoolDirectory(job, c.removeAll);
        // The checkpoint goes in all three cases; only the other two files depend on whether the
        // job stays.
        EXPECT_NE(access(ckpt.c_str(), F_OK), 0);
        EXPECT_EQ(access(exe.c_str(), F_OK) == 0, c.kept);
        EXPECT_EQ(access(jcf.c_str(), F_OK) == 0, c.kept);
        if (std::system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
}

}  // namespace

namespace {

// What the reservation copies say of a recurring job at its end: it stays
// only while its reservation, found by its id without the occurrence,
// is recurring and has an occurrence still to come.
TEST(CompletionTest, ARecurringJobStaysOnlyForAnOccurrenceToCome) {
    struct Case {
        const char *what;
        const char *stored;   // null: no reservation stored
        const char *crontab;  // null: a one-time reservation
        int64_t expiration;   // from now; 0: none
        const char *bound;
        int stays;
    } cases[] = {
        {"no reservation stored", nullptr, nullptr, 0, "h.5.r.2", 0},
        {"another reservation stored", "h.6.r", "* * * * *", 0, "h.5.r.2", 0},
        {"a one-time reservation", "h.5.r", nullptr, 0, "h.5.r", 0},
        {"recurring without an end", "h.5.r", "* * * * *", 0, "h.5.r.2", 1},
        {"recurring, next start before its end", "h.5.r", "* * * * *", 3600, "h.5.r.2", 1},
        {"recurring, its end passed", "h.5.r", "* * * * *", -3600, "h.5.r.2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::LogCapture log(D_ALWAYS, true);
        // A plain LmDaemon is needed here, because RecurringDaemon replaces the very method under
        // test.
        std::unique_ptr<LmDaemon> d(new LmDaemon(1));
        if (c.stored) {
            ScheddReservation *r = new ScheddReservation();
            r->_id = c.stored;
            if (c.crontab) {
                r->_recurring = true;
                // This schedule starts an occurrence every minute. With an expiration an hour
                // ahead the next start falls before the end, while with one an hour ago no further
                // start can.
                ASSERT_TRUE(r->_schedule.initialize(c.crontab));
            }
            // The table gives the end relative to now, and its 0 becomes -1, which stands for a
            // reservation without an end.
            r->_expiration = c.expiration ? time(nullptr) + c.expiration : -1;
            r->get_ref("test");
            BTreePath path(&d->scheddReservationTree);
            string key = r->id();
            // The search places the path where the key belongs in the tree, and the insertion uses
            // that place, so the two calls must stay in this order.
            path.locate_value(&key);
            path.insert_element(r);
        }
        LmJob *job = make_job("r.1", 1, {"m0"});
        UiLink<Step> *cur = nullptr;
        LmStep *first = static_cast<LmStep *>(job->getFirstStep(cur));
        // The step is bound to h.5.r.2 while the reservation is stored as h.5.r. The lookup has to
        // drop the occurrence number to find it.
        first->reservationId = c.bound;
        first->recurring = 1;
        EXPECT_EQ(d->recurringJobStays(first), c.stays);
        if (!c.stored || std::string(c.stored) != "h.5.r")
            EXPECT_EQ(log.count("reservation which step is bound to is not found. Terminate the job."), 1);
        else if (!c.crontab)
            EXPECT_EQ(log.count("reservation is a one-time reservation. remove the job step."), 1);
        else
            EXPECT_EQ(log.count("reservation->reservation_id = h.5.r, step->reservation_id = h.5.r.2."), 1);
        // The job was not given to the daemon through insertJob, so it is still the test's own to
        // delete.
        delete job;
        log.restore();
    }
}

}  // namespace

namespace {

// A step becomes a step of a recurring job when the negotiator binds it to
// one occurrence of a reservation (JobBind, 126); the mark is kept in the
// job queue file and nowhere else.
TEST(CompletionTest, ABindingToAnOccurrenceMakesTheStepRecurringInTheQueueFile) {
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    LmJob *job = make_job("b.1", 1, {"m0"});
    ASSERT_EQ(d->insertJob(job, 0), 0);
    UiLink<Step> *cur = nullptr;
    LmStep *st = static_cast<LmStep *>(job->getFirstStep(cur));
    // The same step is bound four times in a row, and the ids with and without an occurrence
    // number alternate. This checks that a binding also clears a mark left by the one before.
    const struct {
        const char *rid;
        int recurring;
    } cases[] = {{"h.5.r.2", 1}, {"h.5.r", 0}, {"h.5.r.12", 1}, {"", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rid);
        CvMemStream body;
        body.encode();
        string sid("b.1.0"), rid(c.rid);
        int method = 4;
        // The transaction reads its fields in the order they are written here: step id,
        // reservation id, method. Closing the record completes the data, so the bytes are copied
        // to the reading stream after this.
        ASSERT_TRUE(body.route(sid) && body.route(rid) && body.route(method) && body.endofrecord(true));
        CvMemStream in(body.data(), body.size());
        in.decode();
        JobBindInboundTransaction tx(&in, nullptr);
        tx.do_command();
        EXPECT_EQ(st->recurring, c.recurring);
        // Written to the queue file and read back; not sent to anyone else.
        for (unsigned flag : {unsigned(JobQueue::ROUTE_FLAG), 0x23000019u}) {
            CvMemStream out;
            // The flag decides which fields are written, so it is set before encoding, and the
            // reading stream gets the same one. With different flags the two sides would disagree
            // on the fields in the data.
            out.set_route_flag(flag);
            out.encode();
            Element *e = st;
            ASSERT_TRUE(Element::route_encode(out, e));
            CvMemStream back(out.data(), out.size());
            back.set_route_flag(flag);
            back.decode();
            Element *read = nullptr;
            ASSERT_TRUE(Element::route_decode(back, read));
            LmStep *copy = dynamic_cast<LmStep *>(read);
            ASSERT_NE(copy, nullptr);
            // Under the other flag the mark is not in the stream, so the copy shows 0 even for a
            // step that is marked. This is a rule of the format and not a loss.
            EXPECT_EQ(copy->recurring, flag == unsigned(JobQueue::ROUTE_FLAG) ? c.recurring : 0)
                << std::hex << flag;
            Element::free_decoded(read);
        }
    }
}

}  // namespace
