// The run policy of a running step that cannot be evaluated: the daemon
// logs it once, leaves the step as it is and goes on polling.
#include <string>

#include "StartdPoolTest.h"

namespace {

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
    const std::string mark = "Evaluate_situation: doing pid";
    for (int i = 0; i < 300; i++) {
        std::string log = pool::read_file(d.log);
        size_t n = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) n++;
        if (n >= 4) break;
        usleep(20000);
    }
    EXPECT_FALSE(pool::Pool::waitExit(d, 200)) << "the daemon still runs";
    std::string log = pool::read_file(d.log);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_EQ(log.find("Called suspend_order()"), std::string::npos);
    EXPECT_FALSE(waitStandin(step, "signal 10", 200));
}

}  // namespace
