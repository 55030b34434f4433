// Energy management of a real Corv_startd against the control point
// stand-in (cvhcpd) and the fake collector: the machine saves power in a
// policy window that begins a few seconds after the daemon started (its
// energy clock moved by CV_TEST_CLOCK_OFFSET), reports each mode (189), is
// brought back to normal for a step that must start and returns to saving
// after the step; a control point that never answers is given up on.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HcpStandin.h"
#include "StartdPoolTest.h"

namespace {

class StartdPowerTest : public StartdPoolTest {
  protected:
    void TearDown() override {
        StartdPoolTest::TearDown();
        for (const char *v : {"CV_TEST_CLOCK_OFFSET", "CV_TEST_TIMER_DIVISOR", "POWER_JOBEND_WAIT_TIME",
                              "POWER_CIM_WAIT_TIME", "POWER_WAIT_SECS", "POWER_LAST_CHECK"})
            unsetenv(v);
    }

    // A daily window of `duration` seconds that begins `lead` seconds after
    // now on the daemon's clock: the clock offset and the crontab.
    std::string windowSoon(int lead, int duration) {
        const time_t now = time(nullptr);
        // A whole minute at least a day away, so that the real clock's own
        // windows never come into it.
        time_t w = now + 2 * 86400;
        w -= w % 60;
        struct tm tm;
        localtime_r(&w, &tm);
        setenv("CV_TEST_CLOCK_OFFSET", std::to_string((long)(w - now - lead)).c_str(), 1);
        return "    power_policy_enable = true\n    power_policy = " + std::to_string(tm.tm_min) + " " +
               std::to_string(tm.tm_hour) +
               " * * *\n    power_policy_duration = " + std::to_string(duration) + "\n";
    }

    pool::Daemon &startPowered(pool::HcpStandin &hcp, const std::string &policy,
                               const std::string &script = "") {
        // Status ticks of a second; a step's end waits one second.
        setenv("CV_TEST_TIMER_DIVISOR", "10", 1);
        setenv("POWER_JOBEND_WAIT_TIME", "1", 1);
        setenv("POWER_CIM_WAIT_TIME", "2", 1);
        machine_extra = policy + hcp.stanzaLines("node1");
        return start(script, "RELEASEDIR = " + std::string(CV_BINARY_DIR) + "\n");
    }

    // The 189 reports the collector got, in order.
    std::vector<int> powerReports() {
        std::vector<int> modes;
        for (const pool::Received &r : collector->received())
            if (r.code == 189) modes.push_back(r.state);
        return modes;
    }
    bool waitReports(const std::vector<int> &modes, int ms = 30000) {
        return collector->waitFor(
            [&](const std::vector<pool::Received> &got) {
                std::vector<int> seen;
                for (const pool::Received &r : got)
                    if (r.code == 189) seen.push_back(r.state);
                return seen.size() >= modes.size() &&
                       std::vector<int>(seen.begin(), seen.begin() + modes.size()) == modes;
            },
            ms);
    }
};

// Every process's command line and environment, and the log, without the
// password.
void expectNoPassword(const std::string &log) {
    const std::string secret = pool::hcpPassword();
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find("pa%3Ass"), std::string::npos);
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (atoi(e->d_name) <= 0) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        for (const char *f : {"/cmdline", "/environ"}) {
            const std::string text = pool::hcp_slurp(base + f);
            EXPECT_EQ(text.find(secret), std::string::npos) << base << f;
        }
    }
    if (d) closedir(d);
}

TEST_F(StartdPowerTest, AWindowSwitchesTheIdleMachineToSavingAndBack) {
    pool::HcpStandin hcp;
    ASSERT_GT(hcp.port, 0);
    pool::Daemon &d = startPowered(hcp, windowSoon(6, 8));
    // The mode is learnt at start-up (normal), saving in the window, normal
    // after it.
    ASSERT_TRUE(waitReports({1, 2, 1})) << pool::read_file(d.log);
    EXPECT_EQ(hcp.count("SET node1 1 0"), 1);
    EXPECT_EQ(hcp.count("SET node1 0 0"), 1);
    std::string log = pool::read_file(d.log);
    EXPECT_NE(log.find("ENERGY: Mode change request send successed! NORMAL ---> SAVING"), std::string::npos);
    EXPECT_NE(log.find("ENERGY: Mode change request send successed! SAVING ---> NORMAL"), std::string::npos);
    expectNoPassword(log);
}

TEST_F(StartdPowerTest, AStepInTheWindowRunsOnlyInNormalModeAndTheMachineSavesAgainAfterIt) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::HcpStandin hcp;
    ASSERT_GT(hcp.port, 0);
    pool::Daemon &d =
        startPowered(hcp, windowSoon(4, 600), "fetch\nreport 4\nrun sleep 1\nwait\nreport 11\nexit 0\n");
    ASSERT_TRUE(waitReports({1, 2})) << pool::read_file(d.log);
    const std::string step = pool.host + ".71.0";
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(pool::Pool::waitLog(d, "ENERGY: Change mode request is sent out! SAVING ---> NORMAL"));
    ASSERT_TRUE(waitStandin(step, "started", 30000)) << pool::read_file(d.log);
    // The starter came once the mode was normal again.
    std::string log = pool::read_file(d.log);
    const size_t normal = log.find("ENERGY: Now the power mode is NORMAL");
    ASSERT_NE(normal, std::string::npos);
    EXPECT_LT(log.find("ENERGY: Change mode request is sent out! SAVING ---> NORMAL"), normal);
    // The step ends inside the window: after the job-end wait the machine
    // saves again.
    ASSERT_TRUE(schedd->waitCode(63, 11, 30000));
    ASSERT_TRUE(waitReports({1, 2, 1, 2})) << pool::read_file(d.log);
    EXPECT_EQ(hcp.count("SET node1 1 0"), 2);
    EXPECT_TRUE(pool::Pool::waitLog(d, "ENERGY: Change mode after job finish successed! NORMAL ---> SAVING"));
    expectNoPassword(pool::read_file(d.log));
}

TEST_F(StartdPowerTest, ADaemonStartedInsideAWindowSavesUntilItsEnd) {
    // Five seconds into a window of 20: more than POWER_LAST_CHECK is left.
    setenv("POWER_LAST_CHECK", "5", 1);
    pool::HcpStandin hcp;
    ASSERT_GT(hcp.port, 0);
    pool::Daemon &d = startPowered(hcp, windowSoon(-5, 20));
    ASSERT_TRUE(waitReports({1, 2, 1})) << pool::read_file(d.log);
    EXPECT_EQ(hcp.count("SET node1 1 0"), 1);
    EXPECT_EQ(hcp.count("SET node1 0 0"), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "now is normal mode, last_end_time = "));
    unsetenv("POWER_LAST_CHECK");
}

TEST_F(StartdPowerTest, AReconfigurationThatTurnsThePolicyOffBringsASavingMachineBack) {
    pool::HcpStandin hcp;
    ASSERT_GT(hcp.port, 0);
    const std::string policy = windowSoon(3, 600);
    pool::Daemon &d = startPowered(hcp, policy);
    ASSERT_TRUE(waitReports({1, 2})) << pool::read_file(d.log);
    // The same policy again: nothing changes.
    const size_t before = pool::Pool::logSize(d);
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(pool::Pool::waitLog(d, "Set POLLS_PER_UPDATE", 10000, before));
    const size_t middle = pool::Pool::logSize(d);
    const std::string same = pool::read_file(d.log).substr(before);
    EXPECT_EQ(same.find("ENERGY: The policy is changed by reconfig"), std::string::npos);
    EXPECT_EQ(same.find("CleanupTimerQueue"), std::string::npos);
    // Then the policy turned off: the queue is cleared and the machine
    // brought back to normal.
    machine_extra = "    power_policy_enable = false\n" + hcp.stanzaLines("node1");
    writeStartdConfig("RELEASEDIR = " + std::string(CV_BINARY_DIR) + "\n");
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(hcp.waitCount("SET node1 0 0", 1)) << pool::read_file(d.log);
    const std::string off = pool::read_file(d.log).substr(middle);
    EXPECT_NE(off.find("ENERGY: power management is off"), std::string::npos);
    EXPECT_NE(off.find("ENERGY: Startd::CleanupTimerQueue(): "), std::string::npos);
    EXPECT_EQ(hcp.count("SET node1 1 0"), 1);
}

TEST_F(StartdPowerTest, AControlPointThatNeverAnswersIsGivenUp) {
    pool::HcpStandin hcp("noanswer\n");
    ASSERT_GT(hcp.port, 0);
    pool::Daemon &d = startPowered(hcp, windowSoon(3600, 60));
    ASSERT_TRUE(pool::Pool::waitLog(d, "ENERGY: ERROR: The CIM process is killed", 30000));
    EXPECT_TRUE(pool::Pool::waitLog(d, "ENERGY: ERROR: query power status failure! rtn = -9", 10000));
    EXPECT_TRUE(powerReports().empty());
}

}  // namespace
