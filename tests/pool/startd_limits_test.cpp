// Corv_startd holding real steps to their limits and accounting for them:
// a CPU loop of the test user passes its job CPU hard limit and is ended
// (the real starter takes the JobLimit order 78); with detailed accounting
// the running step's usage reaches the job queue daemon every accounting
// period (60); the central manager's StepLimit order (90) ends a step, a
// user's gets no answer; with process tracking a process that left the
// step's tree is frozen by a preemption, thawed by a resume and ended with
// the step; and the tracking module's command channel carries the commands
// of a step's life.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RealStarterPool.h"
#include "cvapi/model/CmdRecords.h"
#include "startd/usage/TrackingModule.h"

namespace {

std::string log_of(const pool::Daemon &d) { return pool::read_file(d.log); }

// The starter's pid from the daemon's log line for the step, 0 until then.
int starter_of(const pool::Daemon &d, const std::string &step) {
    const std::string log = log_of(d);
    const std::string key = "JOB_START: Step " + step + ": Starting. Starter process id = ";
    const size_t at = log.find(key);
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + key.size());
}

// The final status of the step (a state that is not an active one).
bool wait_final(pool::FakePeer &schedd, const std::string &step, int ms = 30000) {
    return schedd.waitFor(
        [&](const std::vector<pool::Received> &v) {
            for (const pool::Received &r : v)
                if (r.code == 63 && r.step == step && Status::isTerminated(r.state)) return true;
            return false;
        },
        ms);
}

// Waits until `pred` holds (20 ms steps, at most `ms`).
template <class P>
bool wait_until(P pred, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred()) return true;
        usleep(20000);
    }
    return pred();
}

class StartdLimitsPool : public RealStarterPool {
  protected:
    // A job of the test user running `task`, with `setup` applied to its
    // step before the start order goes.
    int startTask(int number, const std::string &task_text,
                  const std::function<void(JobStep *)> &setup = {}) {
        const std::string task = pool.dir + "/task" + std::to_string(number);
        pool::write_file(task, task_text);
        chmod(task.c_str(), 0755);
        stream->setExecutable(task);
        const std::string step = pool.host + "." + std::to_string(number) + ".0";
        Job *job = pool::makeRunnableJob(pool.host, number, step, user.name, user.uid, user.gid, task, "",
                                         out, 1700000000);
        UiLink<Step> *c = nullptr;
        if (setup) setup(dynamic_cast<JobStep *>(job->getFirstStep(c)));
        job->get_ref("test");
        const int answer = startJob(job);
        job->rel_ref("test");
        return answer;
    }
    pool::Daemon &startReal(const std::string &extra) {
        return start("", "SCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n" + extra,
                     bin + "/Corv_starter");
    }
    // `send` run in a child as the test user: its exit code (0 when it
    // got no answer, as `send` tells), or -4 when that user cannot reach
    // the test's munged.
    int asUser(const std::function<bool()> &answered) {
        pid_t child = fork();
        if (child == 0) {
            if (setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
            string cred;
            if (cv_munge_encode(cred, startd_port) != CV_AUTH_OK) _exit(4);
            _exit(answered() ? 1 : 0);
        }
        int st = 0;
        if (child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st) == 4 ? -4 : WEXITSTATUS(st);
    }
    // 35 for `step` (no answer is read).
    bool extend(const std::string &step, int64_t inc, int hard, int soft) {
        pool::StartdClient c(startd_port);
        string id(step.c_str());
        return c.send(
            35, [&](CvStream &s) { return s.route(id) && s.route(inc) && s.route(hard) && s.route(soft); });
    }
    // 61 with these names.
    bool acctEvent(const std::vector<std::string> &names) {
        pool::StartdClient c(startd_port);
        CtlParms parms;
        for (const std::string &n : names) parms.names.insert(string(n.c_str()));
        return c.send(61, [&](CvStream &s) {
            Element *e = &parms;
            return Element::route_encode(s, e) != 0;
        });
    }
    // 90 for `step`: the answer, or -100 when none came.
    int stepLimit(const std::string &step, int type) {
        pool::StartdClient c(startd_port);
        string id(step.c_str());
        int answer = -100;
        if (c.send(90, [&](CvStream &s) { return s.route(id) && s.route(type); })) c.readInt(answer);
        return answer;
    }
};

TEST_F(StartdLimitsPool, ACpuLoopPastItsJobCpuHardLimitIsEnded) {
    pool::Daemon &d = startReal("JOB_LIMIT_POLICY = 1\n");
    const std::string step = pool.host + ".70.0";
    ASSERT_EQ(startTask(70, "#!/bin/sh\nwhile :; do :; done\n",
                        [](JobStep *s) { s->stepVars()->_job_cpu_limit.set_hard(2); }),
              1);
    ASSERT_TRUE(wait_until([&] { return starter_of(d, step) > 0; }));
    const int pid = starter_of(d, step);
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "startd: Children of starter " + std::to_string(pid) + " exceeded the task cpu hard limit of 2",
        60000));
    EXPECT_TRUE(wait_final(*schedd, step, 60000)) << "the loop is ended";
    EXPECT_EQ(log_of(d).find("exceeded the task cpu soft limit"), std::string::npos);
}

TEST_F(StartdLimitsPool, DetailedAccountingReachesTheJobQueueDaemonWhileTheStepRuns) {
    pool::Daemon &d = startReal("ACCT = A_ON A_DETAIL\nJOB_ACCT_Q_POLICY = 1\n");
    const std::string step = pool.host + ".71.0";
    const std::string go = out + "/go71";
    ASSERT_EQ(startTask(71, "#!/bin/sh\nwhile [ ! -e " + go + " ]; do :; done\n"), 1);
    auto running_updates = [&](const std::vector<pool::Received> &v) {
        std::vector<int64_t> times;
        for (const pool::Received &r : v)
            if (r.code == 60 && r.step == step && !Status::isTerminated(r.state))
                times.push_back(r.job_utime_us);
        return times;
    };
    EXPECT_TRUE(schedd->waitFor(
        [&](const std::vector<pool::Received> &v) {
            std::vector<int64_t> t = running_updates(v);
            return t.size() >= 2 && t.back() > t.front() && t.front() >= 0;
        },
        30000))
        << "two updates of the running step, its job user time growing";
    // An administrator's event goes into the step's accounting; one without
    // a name does nothing.
    ASSERT_TRUE(acctEvent({}));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Startd: No event specified, command not executed."));
    ASSERT_TRUE(acctEvent({"nightly_mark"}));
    EXPECT_TRUE(schedd->waitFor(
        [&](const std::vector<pool::Received> &v) {
            for (const pool::Received &r : v)
                if (r.code == 60 && r.step == step &&
                    std::find(r.events.begin(), r.events.end(), "nightly_mark") != r.events.end())
                    return true;
            return false;
        },
        20000))
        << "the event travels with the next update";
    pool::write_file(go, "");
    EXPECT_TRUE(wait_final(*schedd, step));
}

TEST_F(StartdLimitsPool, OnlyTheCentralManagersStepLimitEndsAStep) {
    pool::Daemon &d = startReal("");
    const std::string step = pool.host + ".72.0";
    ASSERT_EQ(startTask(72, "#!/bin/sh\nsleep 600\n",
                        [](JobStep *s) { s->stepVars()->_wall_clock_limit.set_hard(5); }),
              1);
    ASSERT_TRUE(schedd->waitCode(63, 4, 20000));

    // The test user's orders: no answer to 90, nothing done by either.
    const int rc = asUser([&] { return stepLimit(step, 2) != -100; });
    if (rc == -4) GTEST_SKIP() << "the test user cannot reach the test's munged";
    EXPECT_EQ(rc, 0) << "no answer to a user's StepLimit";
    EXPECT_TRUE(pool::Pool::waitLog(d, "not the central manager"));
    EXPECT_EQ(asUser([&] { return !extend(step, 300, 1, 0); }), 0);
    EXPECT_TRUE(pool::Pool::waitLog(d, "EXTEND_WALLCLOCK_LIMIT: refused"));
    EXPECT_EQ(log_of(d).find("Hard Wall Clock limit"), std::string::npos);
    EXPECT_EQ(log_of(d).find("Current Hard Wall Clock Limit"), std::string::npos);

    // The central manager's change of the hard limit moves its timer.
    ASSERT_TRUE(extend(step, 300, 1, 0));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Current Hard Wall Clock Limit: old:  5 sec. new: 305 sec."));
    EXPECT_TRUE(pool::Pool::waitLog(d, "_hard_wall_clock_timer prolonged by 300 sec."));
    EXPECT_EQ(log_of(d).find("Current Soft Wall Clock Limit"), std::string::npos);

    EXPECT_EQ(stepLimit(pool.host + ".99.0", 2), 0) << "an unknown step";
    EXPECT_EQ(stepLimit(step, 2), 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "exceeded the Hard Wall Clock limit of 305"));
    EXPECT_TRUE(wait_final(*schedd, step)) << "the starter ends the step";
}

// The cgroup v2 mount, or "" when there is none this test may use.
std::string usable_cgroup2() {
    const string mount = CgroupTrackingModule::findMount(string("/proc/self/mountinfo"));
    if (mount.empty()) return "";
    const std::string probe = std::string(mount.chars()) + "/cvprobe." + std::to_string(getpid());
    if (mkdir(probe.c_str(), 0755) != 0) return "";
    rmdir(probe.c_str());
    return mount.chars();
}

// The cgroup2 group `pid` is in ("" when gone).
std::string group_of(const std::string &mount, int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 3, "0::") == 0) return mount + line.substr(3);
    return "";
}

int frozen(const std::string &group) {
    std::ifstream in(group + "/cgroup.events");
    std::string k;
    int v;
    while (in >> k >> v)
        if (k == "frozen") return v;
    return -1;
}

int alive(int pid) { return kill(pid, 0) == 0 && pool::proc_state(pid) != 'Z'; }

TEST_F(StartdLimitsPool, ProcessTrackingFreezesAndEndsAProcessThatLeftTheTree) {
    const std::string mount = usable_cgroup2();
    if (mount.empty()) GTEST_SKIP() << "no writable cgroup v2 mount";
    pool::Daemon &d = startReal("PROCESS_TRACKING = true\n");
    ASSERT_TRUE(pool::Pool::waitLog(d, "has been registered with process tracking module"));
    const std::string step = pool.host + ".73.0";
    const std::string pidfile = out + "/sleep73", go = out + "/go73";
    ASSERT_EQ(startTask(73, "#!/bin/sh\nsetsid sh -c 'echo $$ > " + pidfile +
                                "; exec sleep 1000' </dev/null "
                                ">/dev/null 2>&1 &\nwhile [ ! -e " +
                                go + " ]; do sleep 0.05; done\n"),
              1);
    ASSERT_TRUE(schedd->waitCode(63, 4, 20000));
    int orphan = 0;
    ASSERT_TRUE(wait_until([&] { return (orphan = atoi(pool::read_file(pidfile).c_str())) > 1; }));
    const int starter = starter_of(d, step);
    ASSERT_GT(starter, 1);
    EXPECT_NE(group_of(mount, orphan).find("/" + std::to_string(starter)), std::string::npos)
        << "the process that left the session is in its starter's group";

    ASSERT_TRUE(order(95, step, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "stop: Suspended Starter"));
    std::string g;
    EXPECT_TRUE(wait_until([&] { return frozen(g = group_of(mount, orphan)) == 1; })) << g;
    EXPECT_NE(frozen(group_of(mount, starter)), 1) << "the starter goes on taking orders";

    ASSERT_TRUE(order(96, step, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "resume: Resumed Starter"));
    EXPECT_TRUE(wait_until([&] { return frozen(group_of(mount, orphan)) == 0; }));

    pool::write_file(go, "");
    EXPECT_TRUE(wait_final(*schedd, step));
    EXPECT_TRUE(wait_until([&] { return !alive(orphan); })) << "the orphan ends with its step";
    struct stat sb;
    const std::string dir = mount + "/corvane_startd." + pool.host + "/" + std::to_string(starter);
    EXPECT_TRUE(wait_until([&] { return stat(dir.c_str(), &sb) != 0; })) << dir << " is removed";
    if (alive(orphan)) kill(orphan, SIGKILL);
    rmdir((mount + "/corvane_startd." + pool.host).c_str());  // fails while another daemon's group is there
}

}  // namespace
