// A running step held to its wall-clock limit and preempted, with every
// program real (cvsubmit, the negotiator, the job queue daemon, the
// execution daemon and Corv_starter): a step past its hard limit is ended
// and leaves the queue long before its program would; cvpreempt stops the
// job's own processes (not only the starter), cvpreempt -r lets them go
// on under either scheduler, and the step completes once; a step vacated
// by cvpreempt runs again, at once or once its hold is released.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

class RoadLimits : public ::testing::Test {
  protected:
    // The pool with `extra` settings: empty when it runs, else why not
    // (a skip when munged or the throwaway user is missing).
    std::string start(const std::string &extra) {
        if (!user.why.empty()) return "skip: the road needs a throwaway user: " + user.why;
        const std::string why = pool.start(user, "STARTD_DEBUG = D_FULLDEBUG D_STARTD D_DAEMON\n" + extra);
        return why.rfind("munged", 0) == 0 ? "skip: " + why : why;
    }

    std::string submit(const std::string &path) { return pool.submitAs(user, path); }

    static bool waitFile(const std::string &path, const std::string &text, int ms) {
        return pool::RoadPool::waitFile(path, text, ms);
    }

    static char procState(int pid) { return pool::proc_state(pid); }
    static bool waitState(int pid, bool stopped, int ms) { return pool::wait_proc_stopped(pid, stopped, ms); }

    int pidIn(const std::string &name) { return atoi(pool::read_file(pool.jobs + "/" + name).c_str()); }

    // Submits the job `name` (output name.out) with the wall-clock limit,
    // whose program first writes its shell's pid into name.pid; the job id
    // once that file is there ("" with a test failure otherwise).
    std::string runTimed(const std::string &name, const std::string &limit, const std::string &program) {
        const std::string file =
            pool.jobFile(user, name + ".cmd",
                         "# @ output = " + name + ".out\n# @ wall_clock_limit = " + limit +
                             "\n# @ queue\necho $$ > " + name + ".pid\n" + program);
        const std::string job = submit(file);
        EXPECT_NE(job, "");
        if (job.empty()) return "";
        EXPECT_TRUE(waitFile(pool.jobs + "/" + name + ".pid", "\n", 60000)) << "the step never ran";
        return job;
    }

    pool::ThrowawayUser user{"w"};
    pool::RoadPool pool;
};

#define START_POOL(extra)                                     \
    do {                                                      \
        const std::string why = start(extra);                 \
        if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why; \
        ASSERT_EQ(why, "");                                   \
    } while (0)

TEST_F(RoadLimits, AStepPastItsHardWallClockLimitIsEndedAndLeavesTheQueue) {
    START_POOL("");
    const std::string job = runTimed("wall", "00:00:08", "sleep 60\necho not-ended\n");
    ASSERT_NE(job, "");
    const auto started = std::chrono::steady_clock::now();
    // Ended at its limit, well before its program's 60 seconds.
    ASSERT_TRUE(pool.waitJobGone(user, job, 40000)) << "the step outlived its wall-clock limit";
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), 50);
    const std::string id = job + ".0";
    // The primary node timed the limit (the negotiator times it too and
    // may order the end first); the timer's thread ends with the step.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "Waiting on hard limit", 5000));
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.startd, "WALL_CLOCK_LIMIT_HARD timer for step " + id + " is being deleted", 10000));
    // The limit sets both the soft and the hard limit: whichever order the
    // starter takes first ends the step.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "Wall Clock\" from cm for step " + id, 5000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "Wall Clock limit of 8", 5000));
    EXPECT_TRUE(
        waitFile(pool.dir + "/log/StarterLog", "WALL_CLOCK limit exceeded. Soft limit 8, Hard limit 8", 5000))
        << pool::read_file(pool.dir + "/log/StarterLog");
    const int shell = pidIn("wall.pid");
    for (int i = 0; i < 100 && procState(shell) != '?'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(procState(shell), '?') << "the job's shell outlived its step";
    EXPECT_EQ(pool::read_file(pool.jobs + "/wall.out").find("not-ended"), std::string::npos);
}

// Under each scheduler: the backfill pass resumes a step released from its
// user's preemption, the default one resumes it on the machines it holds at
// its next cycle (and a preempted step's starter slot is given back).
class RoadPreempt : public RoadLimits, public ::testing::WithParamInterface<const char *> {
  protected:
    // Submits the job `name` whose step notes each run in name-runs.txt,
    // writes its shell's pid and that of a six-second sleep into shell.pid
    // and sleeper.pid, waits for the sleep and prints "finished" into
    // name.out; once it runs, preempts it and waits until its processes
    // are stopped. The job id ("" with a failure otherwise).
    std::string runPreempted(const std::string &name, int &shell, int &sleeper) {
        const std::string file =
            pool.jobFile(user, name + ".cmd",
                         "# @ output = " + name +
                             ".out\n# @ wall_clock_limit = 00:05:00\n"
                             "# @ queue\necho run >> " +
                             name +
                             "-runs.txt\n"
                             "echo $$ > shell.pid\nsleep 6 &\necho $! > sleeper.pid\nwait\n"
                             "echo finished\n");
        const std::string job = submit(file);
        EXPECT_NE(job, "");
        if (job.empty()) return "";
        if (!waitFile(pool.jobs + "/sleeper.pid", "\n", 60000) ||
            !waitFile(pool.jobs + "/shell.pid", "\n", 5000)) {
            ADD_FAILURE() << "the step never ran";
            return "";
        }
        shell = pidIn("shell.pid");
        sleeper = pidIn("sleeper.pid");
        pool::CommandResult r = pool::run(pool, "cvpreempt", {job + ".0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (r.status != 0) return "";
        // The job's own processes stop, in a process group of their own.
        EXPECT_TRUE(waitState(shell, true, 30000)) << "the job's shell was not stopped: " << procState(shell);
        EXPECT_TRUE(waitState(sleeper, true, 5000))
            << "the job's sleep was not stopped: " << procState(sleeper);
        return job;
    }
};

// The scheduler's setting; none for the default scheduler.
INSTANTIATE_TEST_SUITE_P(Schedulers, RoadPreempt, ::testing::Values("SCHEDULER_TYPE = BACKFILL\n", ""),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

TEST_P(RoadPreempt, APreemptedStepsProcessesStopAndResumeAndTheStepCompletesOnce) {
    START_POOL(std::string(GetParam()) + "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n");
    int shell = 0, sleeper = 0;
    const std::string job = runPreempted("pre", shell, sleeper);
    ASSERT_NE(job, "");
    const std::string id = job + ".0";
    pool::CommandResult r;
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "Got PREEMPT command for step " + id, 5000));
    // The starter still takes orders: its PREEMPTED report makes the step
    // Preempted.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "PREEMPT_PENDING(cur)->PREEMPTED(new)", 15000));
    // Its starter slot is given back and cvq shows it preempted.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "the starters in use are (0)", 5000));
    r = pool::run(pool, "cvq", {});
    EXPECT_NE(r.out.find("1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 1 preempted"),
              std::string::npos)
        << r.out << r.err;
    // Stopped, the sleep does not run out.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(procState(sleeper), 'T');
    EXPECT_EQ(pool::read_file(pool.jobs + "/pre.out").find("finished"), std::string::npos);
    r = pool::run(pool, "cvpreempt", {"-r", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Continued (or already ended: its sleep ran out while it was stopped).
    EXPECT_TRUE(waitState(shell, false, 30000)) << "the job's shell was not resumed";
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "resume: Resumed Starter", 5000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "the starters in use are (1)", 15000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "Got RESUME command for step " + id, 5000));
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the resumed step never completed";
    EXPECT_EQ(pool::read_file(pool.jobs + "/pre-runs.txt"), "run\n") << "the step ran twice";
    EXPECT_TRUE(waitFile(pool.jobs + "/pre.out", "finished\n", 5000));
    EXPECT_TRUE(waitFile(pool.dir + "/log/StarterLog", "Sending PREEMPTED status to Startd", 10000));
}

// A step preempted when its job queue daemon is killed: the restarted
// daemon reads it back Preempted and asks its execution daemon what became
// of it; it stays stopped, cvq still shows it preempted, cvpreempt -r lets
// it go on and it completes once, under either scheduler.
TEST_P(RoadPreempt, APreemptedStepOutlivesItsJobQueueDaemonsRestartAndResumesOnce) {
    START_POOL(std::string(GetParam()) + "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n");
    int shell = 0, sleeper = 0;
    const std::string job = runPreempted("prek", shell, sleeper);
    ASSERT_NE(job, "");
    const std::string id = job + ".0";
    pool::CommandResult r;
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "PREEMPT_PENDING(cur)->PREEMPTED(new)", 30000));
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    EXPECT_TRUE(
        pool::Pool::waitLog(*pool.schedd, "doScanQueueJob: Step " + id + " is marked PREEMPTED.", 15000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "verifyJobStatus: Verifying status of step " + id, 5000));
    // Still stopped after the restart, and still listed preempted.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(procState(sleeper), 'T');
    bool listed = false;
    for (int i = 0; i < 60 && !listed; ++i) {
        r = pool::run(pool, "cvq", {});
        listed = r.out.find("1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 1 preempted") !=
                 std::string::npos;
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(listed) << r.out << r.err;
    r = pool::run(pool, "cvpreempt", {"-r", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(waitState(shell, false, 30000)) << "the job's shell was not resumed";
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the resumed step never completed";
    EXPECT_EQ(pool::read_file(pool.jobs + "/prek-runs.txt"), "run\n") << "the step ran twice";
    EXPECT_TRUE(waitFile(pool.jobs + "/prek.out", "finished\n", 5000));
}

// An administrator's extension of a running step's wall-clock limit
// reaches the execution daemon that times it, under either scheduler: a
// step submitted with 20 seconds and given another minute 5 seconds after
// its start runs past its first limit and completes.
TEST_P(RoadPreempt, AnExtendedWallClockLimitHoldsOnTheRunningStep) {
    START_POOL(GetParam());
    const std::string job = runTimed("ext", "00:00:20", "sleep 30\necho finished\n");
    ASSERT_NE(job, "");
    const std::string id = job + ".0";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    pool::CommandResult r = pool::run(pool, "cvmodify", {"-W", "1", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "Current Hard Wall Clock Limit: old:  20 sec. new: 80 sec.",
                                    10000));
    // The job queue daemon's copy keeps the limit the step was submitted
    // with as its original one.
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd,
                                    "Original Hard Wall Clock Limit: old:  20 sec. new: 80 sec.", 5000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.startd, "_hard_wall_clock_timer prolonged by 60 sec.", 10000));
    ASSERT_TRUE(pool.waitJobGone(user, job, 90000)) << "the step never ended";
    EXPECT_TRUE(waitFile(pool.jobs + "/ext.out", "finished\n", 5000))
        << "the step was ended at its first limit: " << pool::read_file(pool.jobs + "/ext.out");
    EXPECT_EQ(pool::read_file(pool.dir + "/log/StarterLog").find("WALL_CLOCK limit exceeded"),
              std::string::npos);
}

// cvpreempt by vacating: the step's program is ended and the step goes
// back to wait and runs again; vacated with a user hold, it waits held
// until its owner releases it. Under either scheduler.
TEST_P(RoadPreempt, AVacatedStepRunsAgainAndOneVacatedOnHoldWaitsForItsRelease) {
    START_POOL(std::string(GetParam()) + "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n");
    for (const std::string method : {"vc", "uh"}) {
        SCOPED_TRACE(method);
        const std::string name = "vac-" + method;
        // Each run notes itself, then waits for its go-ahead.
        const std::string file = pool.jobFile(user, name + ".cmd",
                                              "# @ output = " + name +
                                                  ".out\n# @ wall_clock_limit = 00:05:00\n"
                                                  "# @ queue\necho run >> " +
                                                  name +
                                                  ".runs\n"
                                                  "while [ ! -e " +
                                                  name + ".go ]; do sleep 0.2; done\necho finished\n");
        const std::string job = submit(file);
        ASSERT_NE(job, "");
        const std::string id = job + ".0";
        ASSERT_TRUE(waitFile(pool.jobs + "/" + name + ".runs", "run\n", 60000)) << "the step never ran";
        pool::CommandResult r = pool::run(pool, "cvpreempt", {"-m", method, id});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (method == "uh") {
            // Held: it does not run again until released.
            ASSERT_TRUE(pool.waitCvq(id + "!H\n", 60000)) << pool::run(pool, "cvq", {"-l", id}).out;
            EXPECT_EQ(pool::read_file(pool.jobs + "/" + name + ".runs"), "run\n");
            r = pool::run(pool, "cvhold", {"-r", id}, "", user.name);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        ASSERT_TRUE(waitFile(pool.jobs + "/" + name + ".runs", "run\nrun\n", 60000))
            << "the vacated step never ran again: " << pool::run(pool, "cvq", {"-l", id}).out;
        pool::write_file(pool.jobs + "/" + name + ".go", "");
        ASSERT_TRUE(pool.waitJobGone(user, job, 60000));
        EXPECT_EQ(pool::read_file(pool.jobs + "/" + name + ".runs"), "run\nrun\n");
        EXPECT_NE(pool::read_file(pool.jobs + "/" + name + ".out").find("finished"), std::string::npos);
    }
}

}  // namespace
