// The road of a scale-across step over three clusters, every daemon real:
// u1 submits on the main cluster A (cvsubmit -S) a parallel step of two
// nodes, one task each; A's negotiator distributes the job through A's job
// queue daemon to the inbound job queue daemons of B and C, which file the
// copy with their negotiators; both report the step to A, which takes one
// node of each through its meta scheduler and orders both to assign and
// start. B and C send their machines to A's job queue daemon, which starts
// the step on B's and C's execution daemons (the real starter): the master
// task, the tests' launcher, asks both machines for their task. The step
// completes once: one mail to the owner, one history record on A.
//
// The clusters share one munged key and the job queue and execution
// daemons' ports, as the machines of one scale-across set do.
//
// When C's negotiator is killed, A's wait for C's report ends in a
// time-out, C is marked down and the step stays idle with its reasons;
// once C's negotiator is back, C reports the step again and it starts on B
// and C.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "tests/support/mail_testutil.h"
#include "CommandRun.h"
#include "ScaleAcrossRoad.h"

namespace {

using pool::count_of;

TEST_F(ScaleAcrossRoad, AStepSubmittedOnARunsATaskOnBAndOnCAndCompletesOnce) {
    const std::string job = submit();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(seen("A", "SA: Solution found for step " + step + "\n")) << logs();
    for (const char *n : {"B", "C"})
        EXPECT_TRUE(
            seen("A", std::string("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                                  "cluster ") +
                          n + ", tasks/nodes [1/1], start_time_delta 0\n"))
            << nlog("A");
    std::string text;
    runsOnBAndC(step, text);
    if (HasFatalFailure()) return;
    EXPECT_EQ(count_of(text, "hosts="), 2) << text;
    EXPECT_EQ(count_of(text, "partask step=" + step + " "), 2) << text;
    expectCompletedOnce(step);
    // The master task's machine reports its end to A directly and A's
    // complete order ends the other machine's share: neither machine
    // waited for the check of a stalled status collection.
    for (const char *n : {"B", "C"})
        EXPECT_EQ(count_of(startdLog(n), "Some child failed to update Hierarchical Status"), 0)
            << startdLog(n);
}

// A's wait for the local clusters' reports is cut short: C's time-out
// comes sooner.
class ScaleAcrossRoadShortWait : public ScaleAcrossRoad {
  protected:
    ScaleAcrossRoadShortWait() { timeout = 10; }
};

// C's negotiator is killed (kill -9) before u1 submits: A's wait for C's
// report ends in a time-out, C is marked down and the step stays idle with
// its reasons. C's negotiator starts again: A marks C up, C takes the copy
// again from its job queue daemon and reports it, and the step starts on
// B and C.
TEST_F(ScaleAcrossRoadShortWait, WithCsNegotiatorKilledTheStepWaitsAndStartsOnBAndCOnceItIsBack) {
    pool::Daemon &cneg = mc.negotiator("C");
    ASSERT_EQ(kill(cneg.pid, SIGKILL), 0);
    ASSERT_TRUE(pool::Pool::waitExit(cneg));
    const std::string job = submit();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(seen("A", "SA: Distribute: step " + step + " timeout waiting for StepArrived\n")) << logs();
    ASSERT_TRUE(seen("A", "Cluster C is marked DOWN.")) << nlog("A");
    // The next distribution leaves the down C out; why the step does not
    // run, as A's negotiator tells cvq.
    const std::string left_out = "SA: Distribute: Cluster C: cluster is down\n";
    ASSERT_TRUE(seen("A", left_out)) << nlog("A");
    ASSERT_TRUE(seen("A", "SA: Hard::schedule_scale_across_step_main() DONE.\n", nlog("A").rfind(left_out)))
        << nlog("A");
    const pool::CommandResult why = pool::run(mc.pool("A"), "cvq", {"-s", step}, "", "", {env("A")});
    EXPECT_NE(why.out.find("Cluster C: cluster is down"), std::string::npos) << why.out << why.err;
    EXPECT_NE(why.out.find("Not enough resources to start now."), std::string::npos) << why.out << why.err;
    EXPECT_NE(why.out.find(": Idle\n"), std::string::npos) << why.out;
    EXPECT_EQ(count_of(nlog("A"), "SA: Solution found for step " + step), 0) << nlog("A");

    // C is back.
    const size_t from = nlog("A").size();
    mc.startNegotiator("C");
    ASSERT_TRUE(mc.waitNegotiator("C")) << nlog("C");
    ASSERT_TRUE(seen("A", "Cluster C is marked UP.", from)) << nlog("A").substr(from);
    EXPECT_TRUE(seen(
        "A",
        "SA: MetaInboundTransaction: receive MetaResponseStepArrived for step " + step + " from cluster C\n",
        from))
        << nlog("A").substr(from);
    ASSERT_TRUE(seen("A", "SA: Solution found for step " + step + "\n", from)) << logs();
    std::string text;
    runsOnBAndC(step, text);
    if (HasFatalFailure()) return;
    expectCompletedOnce(step);
    // C's return made A's job queue daemon ask B and C for their jobs
    // again; each released its queue over its link, and nothing was held
    // behind a refused release.
    EXPECT_EQ(count_of(slog("A"), "Transaction 182 "), 0) << slog("A");
    for (const char *n : {"B", "C"})
        EXPECT_EQ(count_of(nlog(n), "Resending EnableNegotiatorQueueOutboundTransaction"), 0) << nlog(n);
}

}  // namespace

namespace {

// C's negotiator runs the default scheduler.
class ScaleAcrossRoadDefaultOnC : public ScaleAcrossRoad {
  protected:
    ScaleAcrossRoadDefaultOnC() {
        extra_config["C"] =
            "SCHEDULER_TYPE = CV_DEFAULT\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE D_PROC\n";
    }
};

// Only the backfill scheduler's passes take part in A's synchronized
// scheduling: C, under the default scheduler, takes its copy of the step
// in and reports it to A, but never places it on its own machine (the
// copy would run whole there and hand its machine to A's job queue daemon
// for a step A never started). C says so when it starts and for the step.
TEST_F(ScaleAcrossRoadDefaultOnC, TheLocalCopyIsNeverStartedByTheDefaultNegotiation) {
    EXPECT_NE(
        nlog("C").find("Scale-across steps are scheduled only by the BACKFILL scheduler: this negotiator "
                       "starts none of them."),
        std::string::npos)
        << nlog("C");
    const std::string job = submit();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(seen("C", "SA: Step " + step + " arrived\n")) << nlog("C");
    const std::string skip = "Step " + step + " is a scale-across step, which only the BACKFILL scheduler";
    ASSERT_TRUE(seen("C", skip)) << nlog("C");
    // Several of C's cycles later (one every two seconds at most; its
    // class is deferred after the skip, and looked at again when rescanned).
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(count_of(nlog("C"), "assigned to step " + step), 0) << nlog("C");
    EXPECT_EQ(count_of(nlog("C"), "LocalResourcesTx"), 0) << nlog("C");
    const pool::CommandResult q = pool::run(mc.pool("A"), "cvq", {"-s", step}, "", "", {env("A")});
    EXPECT_NE(q.out.find(": Idle\n"), std::string::npos) << q.out << q.err;
}

}  // namespace
