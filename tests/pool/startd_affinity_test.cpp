// CPU affinity on a real execution daemon: with "cpu_affinity = LOGICAL"
// each step's starter runs on a CPU of its own out of the CPUs the daemon
// may use (here the first two of the test's), a step that finds none left
// is rejected with its reason, a CPU comes back when its step ends, and a
// preempted step lends its CPU to the preempting one.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <string>
#include <vector>

#include "StartdPoolTest.h"

namespace {

class StartdAffinityTest : public StartdPoolTest {
  protected:
    void SetUp() override {
        StartdPoolTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
        for (int i = 0; i < CPU_SETSIZE && (int)cpus.size() < 2; ++i)
            if (CPU_ISSET(i, &saved)) cpus.push_back(i);
        if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    }
    void TearDown() override {
        killJobs();
        StartdPoolTest::TearDown();
        if (!cpus.empty()) sched_setaffinity(0, sizeof saved, &saved);
    }
    // The daemon, started on the first two CPUs with LOGICAL affinity.
    pool::Daemon &startBound(const std::string &extra = "") {
        pool::write_file(pool.dir + "/script",
                         "fetch\nreport 2\nreport 4\nrun exec sleep 60\npause\nexit 0\n");
        setenv("CV_STANDIN_SCRIPT", (pool.dir + "/script").c_str(), 1);
        writeStartdConfig("STARTD_DEBUG = D_STARTD D_FULLDEBUG D_LXCPUAFNT\n" + extra);
        std::string admin = pool::read_file(pool.dir + "/corv.admin");
        const std::string cm = "central_manager = true\n";
        admin.insert(admin.find(cm) + cm.size(), "    cpu_affinity = LOGICAL\n");
        pool::write_file(pool.dir + "/corv.admin", admin);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int c : cpus) CPU_SET(c, &two);
        sched_setaffinity(0, sizeof two, &two);
        pool::Daemon &d =
            pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
        sched_setaffinity(0, sizeof saved, &saved);
        EXPECT_TRUE(pool::Pool::waitPort(startd_port));
        return d;
    }
    // The one CPU the step's starter may run on (-1: none or several).
    int starterCpu(const std::string &step) {
        int pid = 0;
        for (int i = 0; i < 500 && (pid = starterPid(step)) <= 0; ++i) usleep(20000);
        cpu_set_t m;
        if (pid <= 0 || sched_getaffinity(pid, sizeof m, &m) != 0 || CPU_COUNT(&m) != 1) return -1;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &m)) return i;
        return -1;
    }
    // The stand-in leaves its programs behind; they go before the test's
    // user does.
    void killJobs() {
        for (int p : jobs) kill(p, SIGKILL);
        jobs.clear();
    }
    // The job's program the stand-in ran (0 until it did).
    int jobPid(const std::string &step) {
        if (!waitStandin(step, "run ")) return 0;
        const std::string seen = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
        const int pid = atoi(seen.c_str() + seen.find("run ") + 4);
        jobs.push_back(pid);
        return pid;
    }
    bool rejectedForCpus(const std::string &step) {
        const std::string text =
            pool.host +
            ": All available CPUs on this machine are currently busy. Startd is unable to "
            "allocate exclusive CPU for this job step.";
        return schedd->waitFor([&](const std::vector<pool::Received> &v) {
            for (const pool::Received &r : v)
                if (r.code == 63 && r.step == step && r.state == 12)
                    for (const std::string &m : r.messages)
                        if (m == text) return true;
            return false;
        });
    }
    bool waitRunning(const std::string &step) {
        return schedd->waitFor([&](const std::vector<pool::Received> &v) {
            for (const pool::Received &r : v)
                if (r.code == 63 && r.step == step && r.state == 4) return true;
            return false;
        });
    }
    cpu_set_t saved;
    std::vector<int> cpus;
    std::vector<int> jobs;
};

TEST_F(StartdAffinityTest, EachStarterRunsOnACpuOfItsOwnUntilNoneIsLeft) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = startBound();
    const std::string a = pool.host + ".1.0", b = pool.host + ".2.0", c = pool.host + ".3.0",
                      e = pool.host + ".4.0";
    ASSERT_EQ(startStep(a, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(a)) << pool::read_file(d.log);
    ASSERT_EQ(startStep(b, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(b));
    EXPECT_EQ(starterCpu(a), cpus[0]);
    EXPECT_EQ(starterCpu(b), cpus[1]);

    ASSERT_EQ(startStep(c, u.uid, u.gid, u.name), 1);
    EXPECT_TRUE(rejectedForCpus(c)) << pool::read_file(d.log);
    EXPECT_EQ(starterPid(c), 0) << "no starter for the rejected step";

    // The first step ends: its CPU goes to the next step.
    ASSERT_TRUE(order(53, a, true));
    ASSERT_TRUE(schedd->waitCode(63, 13));
    ASSERT_TRUE(pool::Pool::waitLog(d, "CPU affinity cleared for"));
    ASSERT_EQ(startStep(e, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(e)) << pool::read_file(d.log);
    EXPECT_EQ(starterCpu(e), cpus[0]);
    for (const std::string &s : {a, b, e}) jobPid(s);
    killJobs();
}

TEST_F(StartdAffinityTest, APreemptedStepLendsItsCpuToThePreemptingStep) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    collector->setSchedulerAnswer(1, 2);
    pool::Daemon &d = startBound("SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\n");
    const std::string a = pool.host + ".1.0", b = pool.host + ".2.0", c = pool.host + ".3.0";
    ASSERT_EQ(startStep(a, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(a)) << pool::read_file(d.log);
    ASSERT_EQ(startStep(b, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(b));
    ASSERT_EQ(starterCpu(a), cpus[0]);

    ASSERT_TRUE(order(95, a, false));
    ASSERT_TRUE(schedd->waitCode(63, 18));
    ASSERT_TRUE(pool::Pool::waitLog(d, "CPU affinity cleared for " + a));
    ASSERT_EQ(startStep(c, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(c)) << pool::read_file(d.log);
    EXPECT_EQ(starterCpu(c), cpus[0]) << "the preempting step has the preempted step's CPU";
    jobPid(b);
    jobPid(c);

    // Another step ends; the resumed step, its starter and its job's
    // processes, take that step's CPU.
    ASSERT_TRUE(order(53, b, true));
    ASSERT_TRUE(pool::Pool::waitLog(d, "CPU affinity cleared for " + b));
    const size_t from = pool::Pool::logSize(d);
    ASSERT_TRUE(order(96, a, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "CPU affinity set for " + a, 10000, from)) << pool::read_file(d.log);
    EXPECT_EQ(starterCpu(a), cpus[1]);
    const int job = jobPid(a);
    ASSERT_GT(job, 1);
    // The job's processes are bound right after the starter.
    bool follows = false;
    for (int i = 0; i < 250 && !follows; ++i, usleep(20000)) {
        cpu_set_t m;
        follows = sched_getaffinity(job, sizeof m, &m) == 0 && CPU_COUNT(&m) == 1 && CPU_ISSET(cpus[1], &m);
    }
    EXPECT_TRUE(follows) << "the job's process follows its starter";
    killJobs();
}

// A daemon killed and started again takes back the CPU of the step whose
// starter still runs: a new step gets the other CPU, and the one after it
// finds none left.
TEST_F(StartdAffinityTest, ARestartedDaemonKeepsTheCpuOfARunningStep) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon *d = &startBound();
    const std::string a = pool.host + ".1.0", b = pool.host + ".2.0", c = pool.host + ".3.0";
    ASSERT_EQ(startStep(a, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(a)) << pool::read_file(d->log);
    ASSERT_EQ(starterCpu(a), cpus[0]);
    jobPid(a);
    const int pid = starterPid(a);
    ASSERT_GT(pid, 1);
    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d));
    ASSERT_EQ(kill(pid, 0), 0) << "the starter outlives the daemon";

    d = &startBound();
    ASSERT_TRUE(pool::Pool::waitLog(*d, "starter " + std::to_string(pid) + " still runs"));
    ASSERT_TRUE(waitStandin(a, "order 75"));
    ASSERT_EQ(startStep(b, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitRunning(b)) << pool::read_file(d->log);
    EXPECT_EQ(starterCpu(b), cpus[1]) << "the new step does not share the running step's CPU";
    jobPid(b);
    ASSERT_EQ(startStep(c, u.uid, u.gid, u.name), 1);
    EXPECT_TRUE(rejectedForCpus(c)) << pool::read_file(d->log);
    EXPECT_EQ(starterPid(c), 0) << "no starter for the rejected step";
    EXPECT_EQ(starterCpu(a), cpus[0]);
    killJobs();
}

}  // namespace
