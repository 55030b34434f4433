// The negotiator's job: active-step counting, the inactive queue, the job
// tree, coschedule iteration and the job map buffer.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// The static's initializer runs once, on the first call, so the tests here share one cm with its
// inactive queue and job tree. What one test leaves there the next one sees, which is why TestJob
// removes its job from both at the end.
cm &theProcess() {
    static cm *p = [] {
        cm *c = cmtest::newProcess();
        // Entries must not fall due while a test looks at them.
        c->inactiveQueue.set_delay(24 * 3600);
        return c;
    }();
    return *p;
}

// Log lines without their header.
struct CapturePrinter : cmtest::LogCapture {
    explicit CapturePrinter(dflags_t flags) : LogCapture(flags, true) {}
};

// Compares whole lines, so the expected text has to carry its newline as well.
bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

struct TestJob {
    // The process is made here because the counting calls and the destructor reach into its
    // queues. The "test" reference keeps the job alive when the queue, the tree or a step lets go
    // of it, so a test can still look at it afterwards.
    explicit TestJob(const char *id) : job(new cmJob()) {
        theProcess();
        job->set_id(id);
        job->get_ref("test");
    }
    // Both removals come before rel_ref, since that may be the last reference and the job is still
    // needed as an argument and for its id. Many tests never queue or file the job, or have
    // already seen it taken off, so the removals must do no harm when there is nothing to remove.
    ~TestJob() {
        theProcess().inactiveQueue.dequeue(job);
        string key = job->id();
        theProcess().global_jobpath.dequeue(&key);
        job->rel_ref("test");
    }
    cmJob *operator->() { return job; }
    cmJob *job;
};

TEST(JobCounts, LastCompletionPutsTheJobOnTheInactiveQueue) {
    cm &p = theProcess();
    TestJob j("count.1");
    // job_new returns the number of active steps after the call, so it starts again at 1 once the
    // steps have completed, while stepTotal stays at 2.
    EXPECT_EQ(j->job_new(), 1.0);
    EXPECT_EQ(j->job_new(), 2.0);
    EXPECT_EQ(j->stepTotal(), 2);

    // Capturing starts after the two job_new calls, so the lines checked below come from the
    // completions alone.
    CapturePrinter log(D_FULLDEBUG);
    EXPECT_EQ(j->job_completed(), 1);
    EXPECT_FALSE(has_line(log.lines(), "Job count.1 enqueued inactive\n"));
    EXPECT_EQ(j->job_completed(), 0);
    EXPECT_TRUE(has_line(log.lines(), "Job count.1 has 0 active steps\n"));
    EXPECT_TRUE(has_line(log.lines(), "Job count.1 enqueued inactive\n"));
    EXPECT_EQ(j->stepTotal(), 2) << "completion does not forget steps";

    // A step that arrives for the inactive job takes it off the queue.
    EXPECT_EQ(j->job_new(), 1.0);
    // Here dequeue serves as a probe: it returns 0 when the job is not on the queue.
    EXPECT_EQ(p.inactiveQueue.dequeue(j.job), 0) << "no longer on the inactive queue";
}

// The lock on the job has to be asked for, obtained and given back within job_new, and each trace
// names the job and the method. Only the presence of the lines is checked, not their order.
TEST(JobCounts, LockTracesNameTheOperation) {
    TestJob j("trace.1");
    CapturePrinter log(D_LOCKING);
    j->job_new();
    const std::vector<std::string> l = log.lines();
    EXPECT_TRUE(has_line(l, " LOCK: Requested lock for cmJob for job trace.1 in cmJob::job_new\n"));
    EXPECT_TRUE(has_line(l, " LOCK: Acquired lock for cmJob for job trace.1 in cmJob::job_new\n"));
    // The release trace ends with two newlines, unlike the two before it, and has_line would miss
    // it with one.
    EXPECT_TRUE(has_line(l, " LOCK: Released lock for cmJob for job trace.1 in cmJob::job_new\n\n"));
}

TEST(JobCounts, LastTerminationTakesTheJobOutOfTheTree) {
    cm &p = theProcess();
    TestJob j("term.1");
    string key("term.1");
    // The job must be filed before its last termination: job_terminated ends the process when it
    // cannot find the job in the tree, as the "lost.1" case below shows.
    ASSERT_EQ(p.global_jobpath.enqueue(j.job, &key), 1);
    j->job_new();
    j->job_new();
    j->job_completed();
    j->job_completed();  // on the inactive queue now

    // Completion and termination are counted separately. Both steps have completed, yet the job
    // stays in the tree until the second termination matches the second job_new.
    j->job_terminated();
    cmJob *found = p.global_jobpath.find_r(&key);
    EXPECT_EQ(found, j.job) << "one step left: still in the tree";
    // find_r returns the job with a reference for the caller. Unless it is given back, the count
    // at the end of the test would be 2 instead of 1.
    if (found != nullptr) found->rel_ref(nullptr);

    CapturePrinter log(D_FULLDEBUG);
    j->job_terminated();
    EXPECT_EQ(p.global_jobpath.find_r(&key), nullptr);
    EXPECT_EQ(p.inactiveQueue.dequeue(j.job), 0) << "taken off the inactive queue too";
    EXPECT_TRUE(has_line(log.lines(), "Job term.1 terminated\n"));
    EXPECT_EQ(j->display_ref(), 1) << "only the test's reference is left";
}

// Each step holds a reference on its job until it is destroyed: a job that
// kept its list of steps once the last one ended would keep itself and
// every step for good.
TEST(JobCounts, TheLastTerminationLetsGoOfTheJobsSteps) {
    cm &p = theProcess();
    TestJob j("free.1");
    string key("free.1");
    ASSERT_EQ(p.global_jobpath.enqueue(j.job, &key), 1);
    cmStep *steps[2];
    for (int i = 0; i < 2; ++i) {
        steps[i] = new cmStep();
        steps[i]->set_id(i == 0 ? "free.1.0" : "free.1.1");
        // The test's own reference lets the step be examined after the job has dropped its list.
        steps[i]->get_ref("test");
        j->addStep(steps[i]);
        EXPECT_EQ(steps[i]->display_ref(), 2) << "the test's and the job's list";
        // addStep only puts the step on the list; the counts rise through job_new. Two calls here
        // therefore need two terminations below.
        j->job_new();
    }
    j->job_terminated();
    EXPECT_EQ(steps[0]->display_ref(), 2) << "a step is left: the job keeps its list";
    j->job_terminated();
    for (cmStep *s : steps) {
        EXPECT_EQ(s->display_ref(), 1) << "only the test's reference is left";
        EXPECT_EQ(s->job(), j.job) << "the step still names its job";
        s->rel_ref("test");
    }
    // Releasing each step's last reference destroyed it and so gave back its reference on the job.
    EXPECT_EQ(j->display_ref(), 1);
}

TEST(JobCountsDeathTest, BrokenInvariantsEndTheProcess) {
    // In this style each child runs the test binary anew up to the death statement, instead of
    // going on from a fork of a process that may have threads. The jobs are built inside the
    // statements, so they exist only in the child.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // No job_new came first, so the completion takes the active count from 0 to -1.
    EXPECT_DEATH(
        {
            TestJob j("neg.1");
            j->job_completed();
        },
        "Invalid active job count of -1 for Job neg.1");
    // The job is queued by hand while it has one active step. The completion then brings the count
    // to 0 and tries to queue it a second time.
    EXPECT_DEATH(
        {
            TestJob j("twice.1");
            j->job_new();
            theProcess().inactiveQueue.enqueue(j.job);
            j->job_completed();
        },
        "Job twice.1 already in inactive queue");
    // The process ends by SIGBUS (a sanitizer turns that into its own exit).
    EXPECT_DEATH(
        {
            TestJob j("lost.1");
            j->job_new();
            j->job_terminated();
        },
        "Job lost.1, at location [0-9a-f]+, not in jobpath queue");
}

// The step comes back without a reference. Callers pass it straight to addStep, and the reference
// the job's list takes is then the one that keeps it alive.
cmStep *coStep(const char *id, int state, bool coscheduled) {
    cmStep *s = new cmStep();
    s->set_id(id);
    s->_state = state;
    if (coscheduled) s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
    return s;
}

// Steps 1, 3, 4 and 5 have the flag but are in a final state, and step 2 is idle but has no flag.
// That leaves 0 and 6, in the order they were added.
TEST(Coschedule, SkipsFinishedAndNonCoscheduledSteps) {
    TestJob j("co.1");
    j->addStep(coStep("co.1.0", Step::RUNNING, true));
    j->addStep(coStep("co.1.1", Step::COMPLETED, true));
    j->addStep(coStep("co.1.2", Step::IDLE, false));
    j->addStep(coStep("co.1.3", Step::REMOVED, true));
    j->addStep(coStep("co.1.4", Step::CANCELED, true));
    j->addStep(coStep("co.1.5", Step::NOTRUN, true));
    j->addStep(coStep("co.1.6", Step::IDLE, true));
    std::vector<std::string> seen;
    // The cursor belongs to the caller: getFirstCoscheduleStep sets it, getNextCoscheduleStep
    // moves it on, and a null step ends the walk.
    UiLink<Step> *c = nullptr;
    for (JobStep *s = j->getFirstCoscheduleStep(c); s != nullptr; s = j->getNextCoscheduleStep(c))
        seen.push_back(s->id().chars());
    EXPECT_EQ(seen, (std::vector<std::string>{"co.1.0", "co.1.6"}));
}

TEST(PrepareMap, EncodesTheJobIntoABufferTheCallerOwns) {
    TestJob j("map.1");
    j->addStep(coStep("map.1.0", Step::IDLE, false));
    datum *d = j->prepareMap(0x23000019u);
    ASSERT_NE(d, nullptr);
    ASSERT_GT(d->dsize, 0);
    CvMemStream in(d->dptr, static_cast<size_t>(d->dsize));
    // With a null pointer route_decode makes the object itself, of the type named in the stream.
    Element *e = nullptr;
    ASSERT_EQ(Element::route_decode(in, e), 1);
    cmJob *back = dynamic_cast<cmJob *>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->id().chars(), "map.1");
    EXPECT_EQ(back->stepCount(), 1);
    // A decoded object arrives without a reference, so taking one and dropping it destroys the
    // object.
    back->get_ref(nullptr);
    back->rel_ref(nullptr);
    // The bytes and the datum are two allocations, one made with new[] and one with new. The bytes
    // go first because their address is held in the datum.
    delete[] d->dptr;
    delete d;
}

class UnroutableStep : public cmStep {
  public:
    // Returning 0 reports failure, which makes the routing of the whole job fail when it reaches
    // this step.
    int encode(CvStream &) override { return 0; }
};

TEST(PrepareMap, AJobThatCannotBeRoutedGivesNull) {
    TestJob j("bad.1");
    cmStep *s = new UnroutableStep();
    s->set_id("bad.1.0");
    j->addStep(s);
    CapturePrinter log(D_ALWAYS);
    EXPECT_EQ(j->prepareMap(0x23000019u), nullptr);
    bool logged = false;
    for (const std::string &l : log.lines()) logged = logged || l.find("SA: Routing of") != std::string::npos;
    EXPECT_TRUE(logged);
    // The job lock was given back.
    EXPECT_EQ(j->job_lock().value(), 1);
}

}  // namespace
