// Corv_startd with the real Corv_starter: a start order (3) from a fake job
// queue daemon is answered 1, the daemon runs "Corv_starter -p 195 -s <id>
// -c <comm>" (no prestarted starters: PRESTARTED_STARTERS 0), the starter fetches its step (88)
// and its executable (59) and runs the task as the owner, the statuses
// reach the job queue daemon (63), the step's status file stays in
// <execute>/terminated and its run directory is removed.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "RealStarterPool.h"

namespace {

TEST_F(RealStarterPool, AStepRunsOnTheRealStarterToTheTerminatedDirectory) {
    const std::string task = pool.dir + "/task";
    // The task waits (a bounded time) until the test has seen its
    // starter's command line: a task that ends at once may take its
    // starter with it before the test looks.
    const std::string go = out + "/go";
    pool::write_file(task, "#!/bin/sh\ni=0\nwhile [ ! -e " + go +
                               " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "id -u > " +
                               out + "/uid\n");
    chmod(task.c_str(), 0755);
    stream->setExecutable(task);
    pool::Daemon &d = start(
        "",
        "STARTER_DEBUG = D_STARTER D_FULLDEBUG\nSCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n",
        bin + "/Corv_starter");
    const std::string step = pool.host + ".50.0";
    Job *job =
        pool::makeRunnableJob(pool.host, 50, step, user.name, user.uid, user.gid, task, "", out, 1700000000);
    job->get_ref("test");
    ASSERT_EQ(startJob(job), 1);
    job->rel_ref("test");
    ASSERT_TRUE(pool::Pool::waitLog(d, "JOB_START: Step " + step + ": Starting. Starter process id = "));
    std::string log = pool::read_file(d.log);
    const size_t at = log.find("Starter process id = ", log.find("JOB_START: Step " + step + ": Starting."));
    const int pid = atoi(log.c_str() + at + 21);
    ASSERT_GT(pid, 1);
    // argv[0] names the program, whatever path the configuration gives it.
    const std::string want = "Corv_starter -p 195 -s " + step + " -c " + pool.dir + "/comm";
    std::string line;
    for (int i = 0; i < 250 && (line = pool::cmdline(pid)) != want && kill(pid, 0) == 0; i++) usleep(20000);
    EXPECT_EQ(line, want) << "no prestarted starters: the step's own starter";
    pool::write_file(go, "");

    ASSERT_TRUE(schedd->waitCode(63, 11, 20000)) << pool::read_file(pool.dir + "/log/StarterLog");
    std::vector<int> states;
    for (const pool::Received &r : schedd->received())
        if (r.code == 63 && r.step == step) states.push_back(r.state);
    EXPECT_EQ(states.front(), 2) << "set up first";
    EXPECT_EQ(states.back(), 11);
    EXPECT_EQ(pool::read_file(out + "/uid"), std::to_string(user.uid) + "\n") << "the task ran as its owner";
    EXPECT_GE(stream->count(59), 1) << "the executable came from the job queue daemon";
    struct stat st;
    for (int i = 0; i < 250 && stat((pool.dir + "/execute/terminated/job_status." + step).c_str(), &st) != 0;
         i++)
        usleep(20000);
    EXPECT_EQ(stat((pool.dir + "/execute/terminated/job_status." + step).c_str(), &st), 0);
    EXPECT_NE(stat((pool.dir + "/execute/job_status." + step).c_str(), &st), 0);
    // The step's run directory, the owner's, goes with the step.
    for (int i = 0; i < 250 && stat((pool.dir + "/execute/" + step).c_str(), &st) == 0; i++) usleep(20000);
    EXPECT_NE(stat((pool.dir + "/execute/" + step).c_str(), &st), 0);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Starter " + std::to_string(pid) + " exited with status 0"));
}

// The daemon killed with SIGKILL while its step runs on the real starter,
// then started again: the step is rebuilt from its status file, its
// starter is asked for the step's status (75), and the final status still
// reaches the job queue daemon.
TEST_F(RealStarterPool, ARestartedDaemonStillDeliversTheFinalStatus) {
    const std::string task = pool.dir + "/task";
    const std::string go = out + "/go";
    pool::write_file(task, "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n");
    chmod(task.c_str(), 0755);
    stream->setExecutable(task);
    const std::string extra = "SCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n";
    pool::Daemon *d = &start("", extra, bin + "/Corv_starter");
    const std::string step = pool.host + ".51.0";
    Job *job =
        pool::makeRunnableJob(pool.host, 51, step, user.name, user.uid, user.gid, task, "", out, 1700000000);
    job->get_ref("test");
    ASSERT_EQ(startJob(job), 1);
    job->rel_ref("test");
    ASSERT_TRUE(schedd->waitCode(63, 4, 20000)) << pool::read_file(pool.dir + "/log/StarterLog");
    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d));

    d = &pool.start("startd2", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(startd_port));
    ASSERT_TRUE(pool::Pool::waitLog(*d, "still runs; asking it for the step's status"))
        << pool::read_file(d->log);
    pool::write_file(go, "");
    ASSERT_TRUE(schedd->waitCode(63, 11, 20000)) << pool::read_file(d->log);
    struct stat st;
    for (int i = 0; i < 250 && stat((pool.dir + "/execute/terminated/job_status." + step).c_str(), &st) != 0;
         i++)
        usleep(20000);
    EXPECT_EQ(stat((pool.dir + "/execute/terminated/job_status." + step).c_str(), &st), 0);
}

}  // namespace
