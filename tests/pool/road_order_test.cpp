// The order in which waiting steps start, with every program real
// (cvsubmit, cvfavorjob, cvprio, the negotiator, the job queue daemon, the
// execution daemon and Corv_starter), under the default scheduler and under
// BACKFILL: on a machine of one starter kept busy, two steps wait; the one
// an administrator favours, or the one its owner gives the higher
// priority, starts first once the machine is free, although it was
// submitted last; a step its owner holds waits until it is released.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

class RoadOrder : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why =
            pool.start(user, std::string(GetParam()) +
                                 "MAX_STARTERS = 1\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
                                 "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // A job whose step appends its name to the file "order" (after waiting
    // for the file "go" when `waits`); its id.
    std::string submit(const std::string &name, bool waits) {
        const std::string program =
            std::string(waits ? "echo $$ > " + name + ".pid\nwhile [ ! -e go ]; do sleep 0.2; done\n" : "") +
            "echo " + name + " >> order\n";
        const std::string job =
            pool.submitAs(user, pool.jobFile(user, name + ".cmd",
                                             "# @ output = " + name + ".out\n# @ error = " + name +
                                                 ".err\n"
                                                 "# @ wall_clock_limit = 00:05:00\n# @ queue\n" +
                                                 program));
        EXPECT_NE(job, "") << name;
        return job;
    }

    // The blocker running, `first` and `second` submitted in that order
    // and waiting behind it; `reorder` then runs its command, the machine
    // is freed, and the order in which the three steps ended is returned.
    // `done` of the three jobs are waited for (the first ones).
    template <class Reorder>
    std::string run(Reorder reorder, size_t done = 3) {
        const std::string blocker = submit("blocker", true);
        if (blocker.empty()) return "";
        EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/blocker.pid", "\n", 60000))
            << "the blocker never ran";
        const std::string first = submit("first", false);
        const std::string second = submit("second", false);
        if (first.empty() || second.empty()) return "";
        // Both are known to the negotiator before the order changes.
        EXPECT_TRUE(pool::Pool::waitLog(*pool.negotiator, second + ".0", 30000));
        submitted = {blocker, first, second};
        reorder(first, second);
        pool::write_file(pool.jobs + "/go", "");
        for (const std::string &job : {blocker, second, first}) {
            if (done-- > 0) {
                EXPECT_TRUE(pool.waitJobGone(user, job, 120000)) << job << " never completed";
            }
        }
        return pool::read_file(pool.jobs + "/order");
    }

    std::vector<std::string> submitted;  // blocker, first, second

    pool::ThrowawayUser user{"o"};
    pool::RoadPool pool;
};

TEST_P(RoadOrder, AFavouredStepStartsBeforeTheOneSubmittedFirst) {
    const std::string order = run([this](const std::string &, const std::string &second) {
        const pool::CommandResult r = pool::run(pool, "cvfavorjob", {second + ".0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    });
    EXPECT_EQ(order, "blocker\nsecond\nfirst\n");
}

TEST_P(RoadOrder, TheStepItsOwnerRaisesStartsBeforeTheOneSubmittedFirst) {
    const std::string order = run([this](const std::string &, const std::string &second) {
        const pool::CommandResult r = pool::run(pool, "cvprio", {"-p", "90", second + ".0"}, "", user.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    });
    EXPECT_EQ(order, "blocker\nsecond\nfirst\n");
}

// A waiting step that its owner holds is passed over when the machine is
// free; released, it runs.
TEST_P(RoadOrder, AHeldStepWaitsUntilItsOwnerReleasesIt) {
    const std::string order = run(
        [this](const std::string &first, const std::string &) {
            const pool::CommandResult r = pool::run(pool, "cvhold", {first + ".0"}, "", user.name);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(pool.waitCvq(first + ".0!H\n", 30000));
        },
        2);
    EXPECT_EQ(order, "blocker\nsecond\n");
    const std::string first = submitted[1];
    EXPECT_TRUE(pool.waitCvq(first + ".0!H\n", 5000)) << "the held step ran";
    const pool::CommandResult r = pool::run(pool, "cvhold", {"-r", first + ".0"}, "", user.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool.waitJobGone(user, first, 60000)) << "the released step never ran";
    EXPECT_EQ(pool::read_file(pool.jobs + "/order"), "blocker\nsecond\nfirst\n");
}

INSTANTIATE_TEST_SUITE_P(Schedulers, RoadOrder, ::testing::Values("", "SCHEDULER_TYPE = BACKFILL\n"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
