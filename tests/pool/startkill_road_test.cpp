// The job queue daemon killed (SIGKILL) while the steps of a job are being
// started, several start orders at once, some received and not yet
// answered, some answered and not yet sent on to the execution daemon: it
// loses no step and runs none twice. When it starts again every step runs,
// each exactly once, and soon: the steps whose start the daemon lost (it
// rejects them when it finds their machine never had them) are started
// again at once, not kept from their machine as if it had refused them.
// The same when the daemon is killed with no order of the negotiator's on
// its way: its steps were started and answered, their starts never reached
// the execution daemon, and the restarted daemon's rejections of them bar
// no machine whatever the order its reports take. Under the default
// scheduler and under BACKFILL.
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
            pool.start(user, std::string("MAX_STARTERS = 15\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_PERF\n"
                                         "NEGOTIATOR_DEBUG = D_FULLDEBUG D_PROC\n") +
                                 GetParam());
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    // Submits a job of `steps` steps: its id. Each run of a step adds one
    // line to the step's own file; the limit is for the BACKFILL
    // scheduler, which plans each step by it.
    std::string submit(const std::string &name, int steps) {
        std::string text = "# @ output = /dev/null\n# @ error = /dev/null\n# @ wall_clock_limit = 5:00\n";
        for (int i = 0; i < steps; ++i) text += "# @ queue\n";
        text += "echo ran >> \"$CORV_STEP_ID.ran\"\n";
        return pool.submitAs(user, pool.jobFile(user, name, text));
    }

    // Starts the job queue daemon again: every step of the job runs, each
    // once, and soon (seconds, also under load; a step kept from the
    // machine would wait two minutes, the rejection's deferral).
    void restartAndRunAll(const std::string &id, int steps) {
        pool.startSchedd();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
        EXPECT_TRUE(pool.waitJobGone(user, id, 40000)) << "the job did not end within 40 s of the restart";
        for (int i = 0; i < steps; ++i) {
            const std::string step = id + "." + std::to_string(i);
            EXPECT_EQ(pool::read_file(pool.jobs + "/" + step + ".ran"), "ran\n") << step;
        }
    }

    pool::ThrowawayUser user{"k"};
    pool::RoadPool pool;
};

TEST_P(StartKill, AKillWhileStepsAreStartedLosesNoStepAndRunsNoneTwice) {
    const std::string id = submit("many.cmd", kSteps);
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

    restartAndRunAll(id, kSteps);
    // The restarted daemon's jobs were taken in whole: the negotiator's log
    // tells of no job deleted for a daemon that is down.
    const std::string log = pool::read_file(pool.negotiator->log);
    EXPECT_NE(log.find("Jobs of the schedd on localhost taken in"), std::string::npos);
    EXPECT_EQ(log.find("because schedd is down"), std::string::npos);
}

TEST_P(StartKill, AKillWithNoOrderOnItsWayBarsNoMachineAfterTheRestart) {
    const int steps = 4;
    pool.startStartd();
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "STARTD update for", 60000));
    // The execution daemon takes no start: the job queue daemon's starts
    // wait on their connections to it.
    ASSERT_EQ(kill(pool.startd->pid, SIGSTOP), 0);
    const std::string id = submit("stopped.cmd", steps);
    ASSERT_NE(id, "");
    // Every start order answered: none is on its way at the kill.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pool::count_of(pool::read_file(pool.negotiator->log), "Received ack=") < steps &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(pool::count_of(pool::read_file(pool.negotiator->log), "Received ack="), steps)
        << "the steps were not all started";
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    // A new execution daemon, which never had the steps.
    kill(pool.startd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.startd, 5000));
    const int reports = pool::count_of(pool::read_file(pool.negotiator->log), "STARTD update for");
    pool.startStartd();
    end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool::count_of(pool::read_file(pool.negotiator->log), "STARTD update for") <= reports &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(pool::count_of(pool::read_file(pool.negotiator->log), "STARTD update for"), reports)
        << "the new execution daemon never reached the negotiator";

    const size_t restart = pool::read_file(pool.negotiator->log).size();
    restartAndRunAll(id, steps);
    EXPECT_NE(pool::read_file(pool.schedd->log).find("Verification of step " + id + "."), std::string::npos)
        << "the restarted daemon rejected no step of the job";
    const std::string log = pool::read_file(pool.negotiator->log);
    EXPECT_EQ(log.find("Adding rejected_step_mach to rejectqueue"), std::string::npos)
        << "a machine was kept from a step it never refused";
    // Whatever the timing, the negotiator hears of the restarted daemon's
    // rejections only once it has taken that daemon's jobs in again.
    const size_t taken = log.find("Jobs of the schedd on localhost taken in", restart);
    const size_t rejected = log.find("Got JobRejected command for " + id + ".", restart);
    ASSERT_NE(rejected, std::string::npos) << "the negotiator heard of no rejection";
    EXPECT_TRUE(taken != std::string::npos && taken < rejected)
        << "a rejection reached the negotiator before it had taken the restarted daemon's jobs in";
}

INSTANTIATE_TEST_SUITE_P(Schedulers, StartKill, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
