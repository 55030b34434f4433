// Corv_startd with prestarted real Corv_starters and the machine-wide
// orders of a root client: PRESTARTED_STARTERS 2 keeps two idle
// "Corv_starter -p 195 -c <comm>" with CHECKPOINT=yes; a start order runs
// on one of them and a new one replaces it; a drain (45) ends the idle
// ones and refuses the next step with 2, a resume (46) brings them back.
// A starter killed with SIGKILL leaves nothing of its step's processes
// running; a stopped starter holds a shutdown for its bounded wait only.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "RealStarterPool.h"

namespace {

// The children of `parent` whose command line is `line` (any when empty).
std::set<int> children_running(int parent, const std::string &line) {
    // Takes one snapshot of /proc: a child that starts or ends during the scan may or may not be
    // in the set, so callers poll. If /proc cannot be opened the set is empty, which looks the
    // same as no children.
    std::set<int> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        // atoi gives 0 for names that are not numbers, such as "self", so this drops them together
        // with pid 1.
        const int pid = atoi(e->d_name);
        if (pid <= 1) continue;
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        // The command name sits in parentheses and may itself hold spaces or ')', so the fields
        // are read from the last one: "12 (a) b) S 7" gives state S and parent 7.
        size_t p = all.rfind(')');
        if (p == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // A zombie keeps its /proc entry until its parent reaps it; counting it would make an
        // ended starter look idle.
        if (sscanf(all.c_str() + p + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z')
            continue;
        if (line.empty() || pool::cmdline(pid) == line) out.insert(pid);
    }
    closedir(d);
    return out;
}

// The entries are separated by NUL bytes and compared whole, so "CHECKPOINT=yes" does not match
// "CHECKPOINT=yes2". An unreadable environ gives false.
bool has_env(int pid, const std::string &entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

// 1 while `pid` runs (a zombie has ended).
bool alive(int pid) {
    char s = pool::proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Runs the daemon with real starters and finds the idle ones by parent pid and exact command line.
class PrestartPool : public RealStarterPool {
  protected:
    std::string idleLine() { return "Corv_starter -p 195 -c " + pool.dir + "/comm"; }

    // Waits until exactly `n` idle prestarted starters run.
    std::set<int> waitIdle(pool::Daemon &d, size_t n, int ms = 20000) {
        // On a timeout the last set seen is returned, whatever its size, so the caller has to
        // check it. The default 20000 ms makes 400 rounds of 50 ms.
        std::set<int> now;
        for (int i = 0; i < ms / 50; i++) {
            now = children_running(d.pid, idleLine());
            if (now.size() == n) return now;
            usleep(50000);
        }
        return now;
    }
    // The order `code` with an empty body, from root.
    bool machineOrder(int code) {
        pool::StartdClient c(startd_port);
        return c.send(code, [](CvStream &) { return true; });
    }
    // Writes `script` as the task of job `number`, sets `step` to its name (60 gives
    // "<host>.60.0") and returns the daemon's answer to the start order. The reference is held
    // across startJob; the job is not touched after its release.
    int startTask(int number, const std::string &script, std::string &step) {
        const std::string task = pool.dir + "/task" + std::to_string(number);
        pool::write_file(task, script);
        chmod(task.c_str(), 0755);
        stream->setExecutable(task);
        step = pool.host + "." + std::to_string(number) + ".0";
        Job *job = pool::makeRunnableJob(pool.host, number, step, user.name, user.uid, user.gid, task, "",
                                         out, 1700000000);
        job->get_ref("test");
        int answer = startJob(job);
        job->rel_ref("test");
        return answer;
    }
    // Returns 0 when the line never comes. Callers must check that before kill(), since pid 0
    // would signal the test's own process group.
    static int loggedStarter(pool::Daemon &d, const std::string &step) {
        const std::string key = "JOB_START: Step " + step + ": Starting. Starter process id = ";
        if (!pool::Pool::waitLog(d, key)) return 0;
        std::string log = pool::read_file(d.log);
        return atoi(log.c_str() + log.find(key) + key.size());
    }
};

TEST_F(PrestartPool, StepsRunOnPrestartedStartersAndDrainEndsThem) {
    pool::Daemon &d =
        start("", "PRESTARTED_STARTERS = 2\nSCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n",
              bin + "/Corv_starter");
    std::set<int> idle = waitIdle(d, 2);
    ASSERT_EQ(idle.size(), 2u) << pool::read_file(d.log);
    for (int pid : idle) EXPECT_TRUE(has_env(pid, "CHECKPOINT=yes")) << pid;
    // Both announced themselves before a step takes one.
    for (int pid : idle)
        ASSERT_TRUE(pool::Pool::waitLog(d, "@@@ AvailableStarterCmd starterpid " + std::to_string(pid)));

    std::string step;
    ASSERT_EQ(startTask(60, "#!/bin/sh\nid -u > " + out + "/uid60\n", step), 1);
    const int pid = loggedStarter(d, step);
    EXPECT_EQ(idle.count(pid), 1u) << "the step runs on a prestarted starter, not " << pid;
    EXPECT_TRUE(pool::Pool::waitLog(d, "JOB_START: send JobStepOutboundTransaction to starter.\n"));
    ASSERT_TRUE(schedd->waitCode(63, 11, 20000)) << pool::read_file(pool.dir + "/log/StarterLog");
    EXPECT_EQ(pool::read_file(out + "/uid60"), std::to_string(user.uid) + "\n");
    // A new one takes its place.
    std::set<int> again = waitIdle(d, 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.count(pid), 0u);

    ASSERT_TRUE(machineOrder(45));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Got DRAIN command."));
    EXPECT_TRUE(waitIdle(d, 0).empty()) << "a drain ends the idle prestarted starters";
    for (int p : again) EXPECT_FALSE(alive(p)) << p;
    // The order itself is still answered with 1; the refusal follows as a 63 report with state
    // REJECTED. The wait matches the step's name too, as step 60 has sent 63 reports before.
    ASSERT_EQ(startTask(61, "#!/bin/sh\nexit 0\n", step), 1);
    ASSERT_TRUE(schedd->waitFor(
        [&](const std::vector<pool::Received> &got) {
            for (const pool::Received &r : got)
                if (r.code == 63 && r.step == step && r.state == Status::REJECTED) return true;
            return false;
        },
        10000));
    bool reason = false;
    for (const pool::Received &r : schedd->received())
        for (const std::string &m : r.messages)
            reason = reason || (r.step == step &&
                                m.find("Startd machine suspended, drained or flushed.") != std::string::npos);
    EXPECT_TRUE(reason);

    ASSERT_TRUE(machineOrder(46));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Got RESUME command."));
    EXPECT_EQ(waitIdle(d, 2).size(), 2u) << "a resume brings them back";
}

TEST_F(PrestartPool, WhatAKilledStarterLeftIsKilled) {
    pool::Daemon &d =
        start("", "SCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n", bin + "/Corv_starter");
    std::string step;
    const std::string pids = out + "/pids";
    // The script writes the pids to a temporary name and renames it, so once the file exists it
    // holds all three.
    ASSERT_EQ(startTask(62,
                        "#!/bin/sh\nsleep 600 & a=$!\nsleep 600 & b=$!\nsleep 600 & c=$!\n"
                        "echo $a $b $c > " +
                            pids + ".tmp\nmv " + pids + ".tmp " + pids + "\nwait\n",
                        step),
              1);
    const int starter = loggedStarter(d, step);
    ASSERT_GT(starter, 1);
    struct stat st;
    for (int i = 0; i < 400 && stat(pids.c_str(), &st) != 0; i++) usleep(50000);
    std::ifstream in(pids);
    // The reads stop at the first failure, so a last value above 1 shows that all three were read.
    int sleeps[3] = {0, 0, 0};
    in >> sleeps[0] >> sleeps[1] >> sleeps[2];
    ASSERT_GT(sleeps[2], 1) << pool::read_file(pool.dir + "/log/StarterLog");
    // SIGKILL cannot be caught, so the starter gets no chance to end its children and the daemon
    // has to.
    kill(starter, SIGKILL);
    for (int s : sleeps) EXPECT_TRUE(pool::Pool::waitLog(d, "Sending SIGKILL to " + std::to_string(s))) << s;
    for (int s : sleeps) {
        for (int i = 0; i < 200 && alive(s); i++) usleep(20000);
        EXPECT_FALSE(alive(s)) << "sleep " << s << " survived its starter";
    }
}

TEST_F(PrestartPool, AStoppedStarterHoldsTheShutdownForItsWaitOnly) {
    // Set before the start so that the daemon inherits it, and unset afterwards so that later
    // tests do not. The logged wait of 60 seconds divided by 20 is 3, well within the 30 seconds
    // waitExit allows.
    setenv("CV_TEST_TIMER_DIVISOR", "20", 1);
    pool::Daemon &d =
        start("", "SCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n", bin + "/Corv_starter");
    unsetenv("CV_TEST_TIMER_DIVISOR");
    std::string step;
    ASSERT_EQ(startTask(63, "#!/bin/sh\nexec sleep 600\n", step), 1);
    const int starter = loggedStarter(d, step);
    ASSERT_GT(starter, 1);
    ASSERT_TRUE(schedd->waitCode(63, 4, 20000)) << pool::read_file(pool.dir + "/log/StarterLog");
    // The task's processes: the starter is killed below and cannot end
    // them, so the test does.
    std::set<int> task;
    // Collected while the starter lives: once it is dead its children get another parent and this
    // search no longer finds them. Tries for about 5 seconds.
    for (int i = 0; i < 100 && task.empty(); ++i, usleep(50000)) task = children_running(starter, "");
    // Stopped before the daemon gets SIGTERM, so the starter cannot react to the shutdown and
    // still counts as active.
    kill(starter, SIGSTOP);
    kill(d.pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(d, 30000));
    EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 0) << d.status;
    std::string log = pool::read_file(d.log);
    const size_t a = log.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
    const size_t b = log.find("Shutting down with 1 active starters");
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    // SIGKILL goes first, so that the starter does not run on when it is continued.
    kill(starter, SIGKILL);
    kill(starter, SIGCONT);
    EXPECT_FALSE(task.empty());
    for (int pid : task) kill(pid, SIGKILL);
}

}  // namespace
