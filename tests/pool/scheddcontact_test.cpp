// A machine that only its job queue daemon keeps in contact with the
// negotiator (no execution daemon on it), with a machine update interval
// shorter than the daemon's report interval: the daemon is judged by its
// own interval. Healthy, it is never taken for down between two of its
// reports; stopped (SIGSTOP), it is once it has missed a whole report, and
// its next report brings it up again.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "RoadPool.h"

namespace {

const int kScheddInterval = 3;

class ScheddContact : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        p.localStartd = false;
        const std::string why = p.start(
            user, "MACHINE_UPDATE_INTERVAL = 1\nSCHEDD_INTERVAL = " + std::to_string(kScheddInterval) + "\n");
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (p.schedd != nullptr && p.schedd->pid > 0) kill(p.schedd->pid, SIGCONT);
    }

    pool::ThrowawayUser user{"k"};
    pool::RoadPool p;
};

TEST_F(ScheddContact, AJobQueueDaemonIsJudgedByItsOwnReportInterval) {
    const std::string down = "Schedd on machine localhost is down\n";
    ASSERT_TRUE(pool::Pool::waitLog(*p.negotiator, "SCHEDD update for \"localhost\"", 15000));
    // Three of its reports, a dozen runs of the machine monitor: it stays up.
    const size_t from = pool::Pool::logSize(*p.negotiator);
    EXPECT_FALSE(pool::Pool::waitLog(*p.negotiator, down, 3 * kScheddInterval * 1000 + 1000, from))
        << "a healthy job queue daemon was taken for down between two of its reports";
    const size_t quiet = pool::Pool::logSize(*p.negotiator);
    ASSERT_EQ(kill(p.schedd->pid, SIGSTOP), 0);
    // Silent: down once it has missed a whole report.
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool::Pool::waitLog(*p.negotiator, down, 4 * kScheddInterval * 1000 + 5000, quiet));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(kScheddInterval));
    const size_t at_down = pool::Pool::logSize(*p.negotiator);
    ASSERT_EQ(kill(p.schedd->pid, SIGCONT), 0);
    EXPECT_TRUE(pool::Pool::waitLog(*p.negotiator, "Schedd on machine localhost is up\n",
                                    3 * kScheddInterval * 1000, at_down));
}

}  // namespace
