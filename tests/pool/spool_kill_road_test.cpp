// A job's spool files are put under their names after its submission is
// answered, from the bytes its journal record holds. Jobs answered just
// before the job queue daemon is killed (SIGKILL) come back with both
// files as they were sent when it starts again, and every one of them runs.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

class SpoolKillRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        // No machine yet: nothing runs before the kill.
        pool.localStartd = false;
        const std::string why = pool.start(user);
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::string spoolFile(const std::string &job, const char *suffix) {
        char b[64];
        snprintf(b, sizeof b, "/spool/job%06d%s", atoi(job.substr(job.rfind('.') + 1).c_str()), suffix);
        return pool.dir + b;
    }
    pool::ThrowawayUser user{"w"};
    pool::RoadPool pool;
};

TEST_F(SpoolKillRoad, JobsAnsweredRightBeforeAKillKeepTheirFilesAndRun) {
    const int jobs = 12, loops = 4;
    std::vector<std::string> texts(jobs), ids(jobs);
    for (int i = 0; i < jobs; ++i) {
        // Each job's file is its own executable, its bytes its own.
        const std::string n = std::to_string(i);
        pool.jobFile(user, "j" + n + ".cmd", "# @ queue\necho ran " + n + " > out" + n + ".txt\n");
        texts[i] = pool::read_file(pool.jobs + "/j" + n + ".cmd");
    }
    std::atomic<int> next(0);
    std::vector<std::thread> submitters;
    for (int l = 0; l < loops; ++l)
        submitters.emplace_back([&] {
            for (int i; (i = next++) < jobs;) {
                pool::CommandResult r = pool::run(
                    pool, "cvsubmit", {pool.jobs + "/j" + std::to_string(i) + ".cmd"}, "", user.name);
                ids[i] = pool::RoadPool::submittedId(r);
            }
        });
    for (auto &t : submitters) t.join();
    // The last answer has just come: kill at once.
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    for (int i = 0; i < jobs; ++i) ASSERT_NE(ids[i], "") << "job " << i << " was not submitted";

    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    for (int i = 0; i < jobs; ++i) {
        EXPECT_EQ(pool::read_file(spoolFile(ids[i], ".ickpt.0")), texts[i]) << ids[i];
        EXPECT_EQ(pool::read_file(spoolFile(ids[i], ".jcf")), texts[i]) << ids[i];
    }
    // Now a machine: every job runs.
    pool.startStartd();
    for (int i = 0; i < jobs; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out" + n + ".txt", "ran " + n + "\n", 120000))
            << ids[i] << " never ran";
    }
}

}  // namespace
