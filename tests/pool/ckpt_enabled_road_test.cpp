// CKPT_ENABLED = false on the road, every program real: the execution
// daemon rejects a step submitted with cvsubmit that asks to checkpoint,
// with the reason that it does not checkpoint, and runs one that does
// not. Under the default scheduler and under BACKFILL.
#include <string>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "cvapi/process/NetProcess.h"

namespace {

const char *const kBackfill = "SCHEDULER_TYPE = BACKFILL\n";

class CkptEnabledRoad : public ::testing::TestWithParam<const char *> {
  protected:
    // A skip or a failed assertion in here keeps the test body from running, so the body can rely
    // on a started pool.
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        // The parameter is appended as further configuration text, so it has to consist of whole
        // lines: kBackfill gives "CKPT_ENABLED = false\nSCHEDULER_TYPE = BACKFILL\n".
        const std::string why = pool.start(user, std::string("CKPT_ENABLED = false\n") + GetParam());
        // Only a reason that begins with "munged" skips the test; any other non-empty reason fails
        // it below.
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // `statements` must end with a newline, because the queue statement follows it directly.
    std::string submit(const std::string &name, const std::string &statements) {
        return pool.submitAs(user, pool.jobFile(user, name + ".cmd",
                                                "# @ wall_clock_limit = 5:00\n# @ output = " + name +
                                                    ".out\n# @ ckpt_dir = " + pool.jobs + "\n" + statements +
                                                    "# @ queue\necho ran\n"));
    }

    // Declared before the pool, so it is constructed first and destroyed only after the pool that
    // was started with it.
    pool::ThrowawayUser user{"k"};
    pool::RoadPool pool;
};

TEST_P(CkptEnabledRoad, ACheckpointingStepIsRejectedAndAnotherRuns) {
    const std::string ck = submit("ck", "# @ checkpoint = yes\n");
    ASSERT_NE(ck, "");
    const std::string step = ck + ".0";
    // The longer limit covers the whole way from submission to the execution daemon; the rejection
    // lines below then get 10000 each.
    ASSERT_TRUE(pool::Pool::waitLog(
        *pool.startd,
        "The job step " + step +
            " is a checkpointing job. Version " CV_RELEASE_TEXT
            " of Corvane for Linux does not support checkpointing on the current platform.",
        60000))
        << pool::read_file(pool.startd->log);
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.startd, "Job step " + step + " is being rejected for the following reason:", 10000));
    EXPECT_TRUE(
        pool::Pool::waitLog(*pool.startd,
                            "The job step is a checkpoint job. Version " CV_RELEASE_TEXT
                            " of Corvane for Linux does not support checkpointing on the current platform.",
                            10000));

    const std::string plain = submit("plain", "# @ checkpoint = no\n");
    ASSERT_NE(plain, "");
    EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/plain.out", "ran", 90000))
        << pool::read_file(pool.startd->log);
    // Checked only after the job's output has appeared: before that, the text could be absent
    // merely because the daemon had not handled the step yet.
    EXPECT_EQ(pool::read_file(pool.startd->log).find("The job step " + plain + ".0 is a checkpointing job"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, CkptEnabledRoad, ::testing::Values("", kBackfill),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // Only the first character is tested: kBackfill starts with 'S' and
                             // yields "Backfill". Another non-empty setting would get the same
                             // name, and gtest needs unique ones.
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
