// The road of a checkpoint, every daemon real: cvckpt, as the job's owner,
// sends the order to the job queue daemon, which queues it to the execution
// daemon of the step's first machine; that daemon hands it to the step's
// starter (the stand-in, which takes it at once and reports it started and
// then ended with return code 0); both reports come back through the
// execution daemon to the job queue daemon, which passes them to the
// negotiator and the end to the waiting cvckpt, and stores the step with
// its restart flag. An order of another user is refused with its reason.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "tests/TestUser.h"

namespace {

using pool::count_of;

class CkptRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        if (!other.ok) GTEST_SKIP() << other.why;
        // The stand-in reports the step running and takes every
        // checkpoint order at once.
        pool.starter = "tests/cv_standin_starter";
        pool::write_file(pool.dir + "/script", "fetch\nreport 2\nckpt-auto\nreport 4\npause\n");
        setenv("CV_STANDIN_SCRIPT", (pool.dir + "/script").c_str(), 1);
        const std::string why = pool.start(user,
                                           "SAVOPLEX_ENABLEMENT = true\n"
                                           "NEGOTIATOR_DEBUG = D_FULLDEBUG D_PERF\n"
                                           "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_CKPT\n"
                                           "STARTD_DEBUG = D_FULLDEBUG D_CKPT\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    void TearDown() override { unsetenv("CV_STANDIN_SCRIPT"); }

    std::string standinLog(const std::string &step) {
        return pool::read_file(pool.dir + "/comm/standin." + step + ".log");
    }
    // A line of cvq -x -l of the step (by its label), as the owner.
    std::string cvqLine(const std::string &step, const std::string &key) {
        pool::CommandResult r = pool::run(pool, "cvq", {"-x", "-l", step}, "", user.name);
        const size_t at = r.out.find(key);
        return at == std::string::npos
                   ? r.out + r.err
                   : r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
    }
    // Whether the job queue daemon's copy restarts from its checkpoint.
    std::string restartFromCkpt(const std::string &step) { return cvqLine(step, "Restart From Ckpt: "); }
    // The checkpoint lines of the long listing after one good checkpoint:
    // its start and date known, its length and the total counted.
    void expectOneGoodCheckpoint(const std::string &step) {
        EXPECT_NE(cvqLine(step, "    Ckpt Start Time: "), "UNKNOWN");
        EXPECT_NE(cvqLine(step, "Good Ckpt Time/Date: "), "UNKNOWN");
        EXPECT_EQ(cvqLine(step, "Fail Ckpt Time/Date: "), "UNKNOWN");
        const std::string elapse = cvqLine(step, "   Ckpt Elapse Time: ");
        const std::string accum = cvqLine(step, "    Ckpt Accum Time: ");
        EXPECT_NE(elapse.find(" seconds"), std::string::npos) << elapse;
        EXPECT_EQ(accum, elapse) << "one checkpoint so far";
    }

    pool::ThrowawayUser user{"k"};
    testutil::TestUser other;
    pool::RoadPool pool;
};

TEST_F(CkptRoad, TheOwnersCheckpointReachesTheStarterAndItsEndComesBackAnotherUserIsRefused) {
    const std::string job = pool.submitAs(
        user, pool.jobFile(user, "ck.cmd",
                           "# @ checkpoint = yes\n# @ ckpt_dir = " + pool.jobs +
                               "\n# @ executable = /bin/sleep\n# @ arguments = 600\n# @ queue\n"));
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "Step " + step + ": state change", 60000));
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "->RUNNING(new)", 60000))
        << pool::read_file(pool.schedd->log);
    EXPECT_EQ(restartFromCkpt(step), "no");
    EXPECT_EQ(cvqLine(step, "Good Ckpt Time/Date: "), "UNKNOWN") << "no checkpoint yet";

    // Not the owner, not an administrator: refused, nothing goes out.
    pool::CommandResult r = pool::run(pool, "cvckpt", {step}, "", other.name);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("User " + other.name + " is not authorized to checkpoint the job."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(count_of(pool::read_file(pool.schedd->log), "Queuing checkpoint order to Startd"), 0);

    r = pool::run(pool, "cvckpt", {step}, "", user.name, {}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cvckpt: Checkpoint of job step " + step + " completed successfully."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(count_of(pool::read_file(pool.schedd->log),
                       step + " Queuing checkpoint order to Startd on machine " + pool.host + "."),
              1);
    // The starter had the order once; the negotiator had both reports.
    EXPECT_EQ(count_of(standinLog(step), "ckpt 1 command 0 "), 1) << standinLog(step);
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "@@@ CkptUpdate machine " + step, 30000));
    for (int i = 0;
         i < 300 && count_of(pool::read_file(pool.negotiator->log), "@@@ CkptUpdate machine " + step) < 2;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(pool::read_file(pool.negotiator->log), "@@@ CkptUpdate machine " + step), 2);

    // The step restarts from its checkpoint now, also once the job queue
    // daemon read it back from its queue after a kill.
    EXPECT_EQ(restartFromCkpt(step), "yes");
    expectOneGoodCheckpoint(step);
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 10000));
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    EXPECT_EQ(restartFromCkpt(step), "yes");
    expectOneGoodCheckpoint(step);

    r = pool::run(pool, "cvcancel", {step}, "", user.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}

}  // namespace
