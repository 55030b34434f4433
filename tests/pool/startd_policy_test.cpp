// The run policy of a running step that cannot be evaluated: the daemon
// logs it once, leaves the step as it is and goes on polling.
#include <string>

#include "StartdPoolTest.h"

namespace {

// Waits (a few seconds at most) until the daemon's log shows `n` policy
// polls of its steps.
void wait_polls(pool::Daemon &d, size_t n) {
    const std::string mark = "Evaluate_situation: doing pid";
    for (int i = 0; i < 300; i++) {
        std::string log = pool::read_file(d.log);
        size_t seen = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) seen++;
        if (seen >= n) return;
        usleep(20000);
    }
}

TEST_F(StartdPoolTest, APolicyThatCannotBeEvaluatedLeavesTheStepAlone) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d =
        start("fetch\nreport 2\nreport 4\npause\nexit 0\n", "SUSPEND = (NoSuchAttribute > 1)\n");
    const std::string step = pool.host + ".70.0";
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    const std::string line = "Can't evaluate machine boolean \"SUSPEND\"";
    ASSERT_TRUE(pool::Pool::waitLog(d, line)) << pool::read_file(d.log);
    // Several polls later (one a second) the daemon still runs, the step
    // was not suspended and the line is there once.
    wait_polls(d, 4);
    EXPECT_FALSE(pool::Pool::waitExit(d, 200)) << "the daemon still runs";
    std::string log = pool::read_file(d.log);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_EQ(log.find("Called suspend_order()"), std::string::npos);
    EXPECT_FALSE(waitStandin(step, "signal 10", 200));
}

// A suspended step whose VACATE cannot be evaluated stays suspended: the
// expression ends the step's turn, its CONTINUE is not looked at.
TEST_F(StartdPoolTest, ASuspendedStepWhoseVacateCannotBeEvaluatedIsNotResumed) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d =
        start("fetch\nreport 2\nreport 4\npause\npause\nexit 0\n",
              "SUSPEND = (LoadAvg > -1)\nVACATE = (NoSuchAttribute > 1)\nCONTINUE = (LoadAvg > -1)\n");
    const std::string step = pool.host + ".71.0";
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Called suspend_order()")) << pool::read_file(d.log);
    ASSERT_TRUE(pool::Pool::waitLog(d, "Can't evaluate machine boolean \"VACATE\""));
    const size_t from = pool::Pool::logSize(d);
    wait_polls(d, 6);
    const std::string after = pool::read_file(d.log).substr(from);
    EXPECT_NE(after.find("Evaluate_situation: doing pid"), std::string::npos) << "polls went on";
    EXPECT_EQ(pool::read_file(d.log).find("Called resume_order()"), std::string::npos);
}

}  // namespace
