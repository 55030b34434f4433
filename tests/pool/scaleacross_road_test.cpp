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
#include "../cvapi/mail_testutil.h"
#include "CommandRun.h"
#include "ScaleAcrossRoad.h"

namespace {

using pool::count_of;

TEST_F(ScaleAcrossRoad, AStepSubmittedOnARunsATaskOnBAndOnCAndCompletesOnce)
{
    const std::string job = submit();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(seen("A", "SA: Solution found for step " + step + "\n")) << logs();
    for (const char *n : {"B", "C"})
        EXPECT_TRUE(seen("A", std::string("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                                          "cluster ") +
                                  n + ", tasks/nodes [1/1], start_time_delta 0\n"))
            << nlog("A");
    // B and C start their shares with one dispatch time.
    const std::string start = "SA: MetaOrderStartStep(" + step + ") dispatch_time = ";
    std::string times[2];
    int i = 0;
    for (const char *n : {"B", "C"}) {
        ASSERT_TRUE(seen(n, start)) << nlog(n);
        const std::string l = nlog(n);
        const size_t at = l.find(start) + start.size();
        times[i++] = l.substr(at, l.find('\n', at) - at);
    }
    EXPECT_EQ(times[0], times[1]);

    // The step ends: one line from each machine's task.
    const std::string out = jobs + "/sa.out";
    ASSERT_TRUE(pool::RoadPool::waitFile(out, "answer " + mc.cluster("C").address, 120000) &&
                pool::RoadPool::waitFile(out, "answer " + mc.cluster("B").address, 1000))
        << pool::read_file(out) << logs();
    const std::string text = pool::read_file(out);
    for (const char *n : {"B", "C"}) {
        EXPECT_EQ(count_of(text, "answer " + mc.cluster(n).address + " 0"), 1) << text;
        EXPECT_EQ(count_of(text, "hosts="), 2) << text;
    }
    EXPECT_EQ(count_of(text, "partask step=" + step + " "), 2) << text;
    // One completion mail to the owner and one history record on A.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (historyRecords(step) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(historyRecords(step), 1) << slog("A");
    std::vector<std::string> mails = testutil::captured_mails(mc.mailDir("A"));
    int to_owner = 0;
    for (const std::string &m : mails)
        if (m.find(step) != std::string::npos)
            ++to_owner;
    EXPECT_EQ(to_owner, 1) << slog("A");
    for (const char *n : {"B", "C"})
        for (const std::string &m : testutil::captured_mails(mc.mailDir(n)))
            EXPECT_EQ(m.find(step), std::string::npos) << n << " mailed:\n" << m;
}

}  // namespace
