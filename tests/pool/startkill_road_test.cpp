// The job queue daemon killed (SIGKILL) while the steps of a job are being
// started, several start orders at once, some received and not yet
// answered, some answered and not yet sent on to the execution daemon: it
// loses no step and runs none twice. When it starts again every step runs,
// each exactly once, and soon: the steps whose start the daemon lost (it
// rejects them when it finds their machine never had them) are started
// again at once, not kept from their machine as if it had refused them.
// Under the default scheduler and under BACKFILL.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

const int kSteps = 40;
const char *const kBackfill = "SCHEDULER_TYPE = BACKFILL\n";

class StartKill : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        // No machine yet: the steps wait for one, then start all at once.
        pool.localStartd = false;
        const std::string why =
            pool.start(user, std::string("MAX_STARTERS = 15\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_PERF\n") +
                                 GetParam());
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    pool::ThrowawayUser user{"k"};
    pool::RoadPool pool;
};

TEST_P(StartKill, AKillWhileStepsAreStartedLosesNoStepAndRunsNoneTwice) {
    // A limit: the BACKFILL scheduler plans each step by it.
    std::string text = "# @ output = /dev/null\n# @ error = /dev/null\n# @ wall_clock_limit = 5:00\n";
    for (int i = 0; i < kSteps; ++i) text += "# @ queue\n";
    // Each run of a step adds one line to the step's own file.
    text += "echo ran >> \"$CORV_STEP_ID.ran\"\n";
    const std::string id = pool.submitAs(user, pool.jobFile(user, "many.cmd", text));
    ASSERT_NE(id, "");
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator,
                                    "Step " + id + "." + std::to_string(kSteps - 1) + " enqueued", 60000));
    pool.startStartd();
    // The first start orders have come: kill at once, while the others are
    // being answered and filed.
    const std::string key = "@@@ JOB_START: Step id ";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pool::count_of(pool::read_file(pool.schedd->log), key) < 5 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    ASSERT_GE(pool::count_of(pool::read_file(pool.schedd->log), key), 5) << "no step was started";

    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    // Seconds, also under load; a step kept from the machine would wait
    // minutes (the rejection's deferral).
    EXPECT_TRUE(pool.waitJobGone(user, id, 40000)) << "the job did not end within 40 s of the restart";
    for (int i = 0; i < kSteps; ++i) {
        const std::string step = id + "." + std::to_string(i);
        EXPECT_EQ(pool::read_file(pool.jobs + "/" + step + ".ran"), "ran\n") << step;
    }
    // The restarted daemon's jobs were taken in whole: the negotiator's log
    // tells of no job deleted for a daemon that is down.
    const std::string log = pool::read_file(pool.negotiator->log);
    EXPECT_NE(log.find("Jobs of the schedd on localhost taken in"), std::string::npos);
    EXPECT_EQ(log.find("because schedd is down"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, StartKill, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
