// Corv_startd with PROCESS_TRACKING on a module of the test's own making
// (the module's files under PROCESS_TRACKING_MODULE_ROOT): the command
// channel, a FIFO the test reads, carries the commands of a step's life in
// order, without newlines; the jobs the module lists are
// read back at start-up; a module that cannot be loaded, is open to others
// or refuses the protocol version ends the daemon with 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StartdPoolTest.h"

namespace {

// The module's files below <pool>/pt, and the reader of its command FIFO.
class TrackingRoot {
  public:
    explicit TrackingRoot(const std::string &pool_dir, bool loaded = true, bool fifo = true)
        : root(pool_dir + "/pt") {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/proc").c_str(), 0755);
        mkdir((root + "/proc/processtracking").c_str(), 0755);
        mkdir((root + "/sbin").c_str(), 0755);
        mkdir((root + "/ext").c_str(), 0755);
        pool::write_file(root + "/proc/modules", std::string("nfs 16384 0 - Live 0x0\n") +
                                                     (loaded ? "proctrk 16384 0 - Live 0x0\n" : ""));
        pool::write_file(root + "/proc/processtracking/pt_jobs", "0\n");
        cmd = root + "/proc/processtracking/pt_cmd";
        if (fifo) {
            mkfifo(cmd.c_str(), 0600);
            _reader = std::thread([this] { read(); });
        }
    }
    ~TrackingRoot() {
        if (_reader.joinable()) {
            _stop = true;
            // One byte wakes the reader's read, so that it sees the stop.
            int fd = open(cmd.c_str(), O_WRONLY);
            if (fd >= 0) {
                if (::write(fd, "", 1) != 1) {
                }
                close(fd);
            }
            _reader.join();
        }
    }
    // The configuration that has the daemon reach the module here.
    std::string config() const {
        return "PROCESS_TRACKING = true\nPROCESS_TRACKING_MODULE_ROOT = " + root + "/\n";
    }
    // Everything written so far, in order.
    std::string written() {
        std::lock_guard<std::mutex> g(_m);
        return _got;
    }
    // Waits until what was written is these commands one after the other
    // (nothing between them: no newline, no NUL).
    bool wait(const std::vector<std::string> &cmds, int ms = 10000) {
        std::string want;
        for (const std::string &c : cmds) want += c;
        for (int waited = 0; waited < ms; waited += 20, usleep(20000))
            if (written() == want) return true;
        return written() == want;
    }

    std::string root, cmd;

  private:
    // What the daemon writes, each opening of the FIFO after the other.
    // The FIFO stays open for reading and writing here for the whole test,
    // as the module's file is always there: a reader that closed it at the
    // end of each writer's opening and opened it again would drop a
    // command written by a writer that opened it just before that close
    // (the pipe's contents go with its last reader).
    void read() {
        int fd = open(cmd.c_str(), O_RDWR);
        if (fd < 0) return;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && !_stop) {
            std::lock_guard<std::mutex> g(_m);
            _got.append(buf, size_t(n));
        }
        close(fd);
    }
    std::atomic<bool> _stop{false};
    std::thread _reader;
    std::mutex _m;
    std::string _got;
};

TEST_F(StartdPoolTest, TheTrackingModuleGetsEachCommandOfAStepsLife) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    TrackingRoot pt(pool.dir);
    pool::write_file(pt.root + "/proc/processtracking/pt_jobs", "1\n4242 592\n");
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\nrun exec sleep 60\npause\nexit 0\n", pt.config());
    const std::string me = "0," + std::to_string(d.pid);
    std::vector<std::string> cmds = {"3,1000", me};
    ASSERT_TRUE(pt.wait(cmds)) << "the protocol version, then the daemon registers: " << pt.written();
    EXPECT_TRUE(pool::Pool::waitLog(d, "process tracking reports starter with pid=4242,st=00000250"));
    EXPECT_TRUE(pool::Pool::waitLog(d, "step with starter pid 4242 not found in StarterTable"));

    const std::string step = pool.host + ".80.0";
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4));
    const int pid = starterPid(step);
    ASSERT_GT(pid, 1);
    const std::string p = std::to_string(pid);
    cmds.push_back("2," + p);
    EXPECT_TRUE(pt.wait(cmds)) << "the starter is the job: " << pt.written();

    ASSERT_TRUE(order(95, step, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "stop: Suspended Starter"));
    cmds.insert(cmds.end(), {"6," + p + ",512", "4," + p + ",0"});
    EXPECT_TRUE(pt.wait(cmds)) << "the state, then the suspend: " << pt.written();
    ASSERT_TRUE(order(96, step, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "resume: Resumed Starter"));
    cmds.insert(cmds.end(), {"6," + p + ",256", "5," + p + ",0"});
    EXPECT_TRUE(pt.wait(cmds)) << "the state, then the resume: " << pt.written();
    ASSERT_TRUE(order(53, step, true));
    EXPECT_TRUE(schedd->waitCode(63, 13));
    const std::string seen = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
    const int job = atoi(seen.c_str() + seen.find("run ") + 4);
    if (job > 1) kill(job, SIGKILL);  // the stand-in leaves its program behind
}

// A daemon killed and started again learns from the module which of its
// rebuilt steps have their processes stopped: such a step is resumed
// through the module; one the module lists as running is left alone.
TEST_F(StartdPoolTest, ARestartedDaemonTakesTheStoppedStepsFromTheModule) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    TrackingRoot pt(pool.dir);
    pool::Daemon *d = &start("fetch\nreport 2\nreport 4\nrun exec sleep 60\npause\nexit 0\n", pt.config());
    const std::string stopped = pool.host + ".90.0", running = pool.host + ".91.0";
    for (const std::string &step : {stopped, running}) ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitFor([](const std::vector<pool::Received> &v) {
        int n = 0;
        for (const pool::Received &r : v) n += r.code == 63 && r.state == 4;
        return n >= 2;
    }));
    const int a = starterPid(stopped), b = starterPid(running);
    ASSERT_GT(a, 1);
    ASSERT_GT(b, 1);
    const std::string pa = std::to_string(a), pb = std::to_string(b);
    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d));
    ASSERT_EQ(kill(a, 0), 0) << "the starters outlive the daemon";
    pool::write_file(pt.root + "/proc/processtracking/pt_jobs", "2\n" + pa + " 592\n" + pb + " 256\n");

    d = &pool.start("startd-again", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(startd_port));
    ASSERT_TRUE(pool::Pool::waitLog(*d, "process tracking reports starter with pid=" + pb + ",st=00000100"))
        << pool::read_file(d->log);
    EXPECT_EQ(std::string::npos, pool::read_file(d->log).find("not found in StarterTable"));
    const std::string before = pt.written();
    // The running step's resume finds nothing to resume: the module hears
    // nothing of it.
    ASSERT_TRUE(order(96, running, false));
    EXPECT_TRUE(waitStandin(running, "order 96")) << pool::read_file(d->log);
    ASSERT_TRUE(order(96, stopped, false));
    EXPECT_TRUE(pool::Pool::waitLog(*d, "resume: Resumed Starter " + pa)) << pool::read_file(d->log);
    EXPECT_TRUE(pt.wait({before, "6," + pa + ",256", "5," + pa + ",0"})) << pt.written();
    for (const std::string &step : {stopped, running}) {
        ASSERT_TRUE(order(53, step, true));
        const std::string seen = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
        const int job = atoi(seen.c_str() + seen.find("run ") + 4);
        if (job > 1) kill(job, SIGKILL);  // the stand-in leaves its program behind
    }
}

TEST_F(StartdPoolTest, AModuleThatCannotServeEndsTheDaemon) {
    struct Case {
        const char *what;
        bool loaded;
        bool module;       // a proctrk.ko in the module directory
        mode_t mode;       // its mode
        int insmod_exit;   // -1: no insmod run expected
        bool full;         // pt_cmd refuses every write
        const char *line;  // the daemon's last word
    } cases[] = {
        {"no module file", false, false, 0644, -1, false, "Unable to access process tracking kernel module "},
        {"a module others may change", false, true, 0666, -1, false, "errno=1 [Operation not permitted]"},
        {"insmod fails", false, true, 0644, 3, false, "proctrk.ko, rc=3. Startd exiting!"},
        {"the version is refused", true, false, 0644, -1, true, "Process tracking version check failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TrackingRoot pt(pool.dir, c.loaded, false);
        const std::string marker = pt.root + "/insmod.ran";
        unlink(marker.c_str());
        unlink(pt.cmd.c_str());
        if (c.full) {
            ASSERT_EQ(symlink("/dev/full", pt.cmd.c_str()), 0);
        }
        const std::string ko = pt.root + "/ext/proctrk.ko";
        unlink(ko.c_str());
        if (c.module) {
            pool::write_file(ko, "module");
            chmod(ko.c_str(), c.mode);
        }
        pool::write_file(pt.root + "/sbin/insmod", "#!/bin/sh\necho \"$1\" > " + marker + "\nexit " +
                                                       std::to_string(c.insmod_exit < 0 ? 0 : c.insmod_exit) +
                                                       "\n");
        chmod((pt.root + "/sbin/insmod").c_str(), 0755);
        writeStartdConfig(pt.config() + "PROCESS_TRACKING_EXTENSION = " + pt.root + "/ext\n");
        pool::Daemon &d = pool.start(std::string("startd-") + c.what, "startd/Corv_startd", "StartdLog",
                                     {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitExit(d, 20000));
        EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 1) << d.status;
        EXPECT_NE(pool::read_file(d.log).find(c.line), std::string::npos) << pool::read_file(d.log);
        struct stat sb;
        EXPECT_EQ(stat(marker.c_str(), &sb) == 0, c.insmod_exit >= 0)
            << "insmod runs only on a module fit to load";
        unlink(d.log.c_str());
    }
}

}  // namespace
