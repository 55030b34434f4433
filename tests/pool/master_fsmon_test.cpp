// The master's file-system monitor on a real file system: a tmpfs mounted
// (size=, nr_inodes=) in this test's own mount namespace holds the log,
// spool and execute directories of a machine whose master runs the real
// daemons; filling it with fallocate and freeing it crosses the
// thresholds. The one-minute interval runs under CV_TEST_TIMER_DIVISOR.
// Skipped where a mount namespace or a tmpfs cannot be had.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "CommandRun.h"
#include "MasterMachines.h"
#include "PoolHarness.h"
#include "QueueFiles.h"

namespace {

// The namespace is made before main, while the process has one thread:
// the mounts of this program and of the daemons it starts are seen by
// nobody else and go with it.
std::string g_namespace_error = [] {
    if (geteuid() != 0) return std::string("not root");
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + strerror(errno);
    return std::string();
}();

const int kMiB = 1 << 20;

class MasterFileSystems : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_namespace_error.empty()) GTEST_SKIP() << "no private mount namespace: " << g_namespace_error;
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        fs = machines.home(0);
        if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64m,nr_inodes=4000,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted = true;
        for (const char *d : {"/log", "/spool", "/execute", "/comm"}) mkdir((fs + d).c_str(), 0755);
    }
    void TearDown() override {
        if (!mounted) return;
        machines.stop(0);
        // Kept for the failure report otherwise (the namespace ends with
        // the test program).
        if (!HasFailure()) umount2(fs.c_str(), MNT_DETACH);
    }

    // A file on the tmpfs that leaves `free_mib` MiB of it free (the
    // daemons' own files, the journals' chunks ahead among them, take
    // some already). The room is measured once the job queue daemon's
    // queue files are laid out: measured before, it would be gone by the
    // time it is taken (ENOSPC).
    bool fill(const std::string &name, int free_mib) {
        if (!pool::wait_queue_files(fs + "/spool")) return false;
        struct statvfs v;
        if (statvfs(fs.c_str(), &v) != 0) return false;
        const off_t avail = static_cast<off_t>(v.f_bavail) * static_cast<off_t>(v.f_frsize);
        const off_t size = avail - static_cast<off_t>(free_mib) * kMiB;
        if (size <= 0) return false;
        int fd = open((fs + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        bool ok = fallocate(fd, 0, 0, size) == 0;
        close(fd);
        return ok;
    }

    // The monitor samples every second: 1 minute under the divisor 60,
    // which the daemons' own timers take too (their intervals in the
    // configuration are scaled up for it).
    pool::Daemon &start(const std::string &ranges) {
        machines.configure("FS_INTERVAL = 1\nPOLLING_FREQUENCY = 60\n" + ranges);
        return machines.start(0, {{"CV_TEST_TIMER_DIVISOR", "60"}});
    }

    pool::Pool pool;
    pool::MasterMachines machines{pool, 1};
    std::string fs;
    bool mounted = false;
};

TEST_F(MasterFileSystems, ASuspendRangeDrainsAndResumesBothDaemonsAndMails) {
    start("FS_SUSPEND = 16M, 32M\nINODE_NOTIFY = 1000, 2000\nSTARTD_DEBUG = D_FULLDEBUG\n");
    const pool::Daemon master = machines.logOf(0, "MasterLog");
    const pool::Daemon startd = machines.logOf(0, "StartdLog");
    const pool::Daemon schedd = machines.logOf(0, "ScheddLog");
    ASSERT_TRUE(pool::Pool::waitLog(master, "Corv_startd started, pid", 20000));
    ASSERT_TRUE(pool::Pool::waitLog(master, "Corv_schedd started, pid", 20000));
    // One file system: one size and one inode monitor, three directories.
    const std::string text = pool::read_file(master.log);
    size_t at = 0;
    for (const char *line :
         {"Create filesystem object for log files\n", "Create inode object for log files\n",
          "Found existing filesystem object for spool\n", "Found existing inode object for spool\n",
          "Found existing filesystem object for executable files\n",
          "Found existing inode object for executable files\n"}) {
        size_t p = text.find(line, at);
        EXPECT_NE(p, std::string::npos) << line;
        at = p == std::string::npos ? at : p;
    }
    EXPECT_NE(text.find("Directory(ies) =" + fs + "/log, " + fs + "/spool, " + fs + "/execute"),
              std::string::npos);
    for (const char *line : {"\tNotify Interval = 1 minute\n",
                             "\tFilesystem Size Suspend range = 16.0 MB bytes to 32.0 MB bytes \n",
                             "\tInode Size Notify range = 1000 bytes to 2.0 K bytes\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    ASSERT_TRUE(fill("big", 8));
    EXPECT_TRUE(pool::Pool::waitLog(startd, "Got DRAIN command.", 20000)) << pool::read_file(startd.log);
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "DRAIN_COMMAND: Schedd is draining.", 20000))
        << pool::read_file(schedd.log);
    EXPECT_TRUE(pool::Pool::waitLog(master, "Logs being turned off", 20000));
    // The daemons' logs stop too, after their drain orders.
    for (const pool::Daemon *d : {&startd, &schedd})
        EXPECT_TRUE(pool::Pool::waitLog(*d, "Logs being turned off\n\n--------------------\n", 20000))
            << d->log;
    // The drain and the logs' stop reach the execution daemon on one
    // connection, so it takes them in the order they were sent (it serves
    // connections side by side; only the master connects to it here).
    const std::string slog = pool::read_file(startd.log);
    const size_t drained = slog.find("Got DRAIN command.");
    const size_t off = slog.find("Logs being turned off", drained == std::string::npos ? 0 : drained);
    ASSERT_NE(off, std::string::npos) << slog;
    EXPECT_EQ(slog.find("Connection from", drained), slog.find("Connection from", off)) << slog;
    // cvstatus lists the machine with both daemons drained (want_drained),
    // or with neither draining nor drained.
    std::string status;
    auto waitStatus = [&](bool want_drained) {
        for (int i = 0; i < 150; ++i) {
            status = pool::run(pool, "cvstatus", {}, "", "", machines.commandEnv(0)).out;
            const bool listed = status.find(pool::MasterMachines::name(0)) != std::string::npos;
            const size_t first = status.find("Drned");
            const bool drained =
                first != std::string::npos && status.find("Drned", first + 1) != std::string::npos;
            const bool avail = first == std::string::npos && status.find("Drning") == std::string::npos;
            if (listed && (want_drained ? drained : avail)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    };
    EXPECT_TRUE(waitStatus(true)) << status;
    const std::string suspended = machines.waitMail(
        {"Corvane suspended",
         "File System Size has fallen below the specified lower Suspend threshhold of 16.0 MB",
         "\nCorvane logs are being stopped\nSchedd is being drained\nStartd is being drained"});
    EXPECT_FALSE(suspended.empty()) << machines.mail.mails().size() << " mails";

    // Freed: resumed, mailed, the master and its daemons log again. The
    // resume orders reach the daemons before their logs are turned on, so
    // the resumes themselves are not in their logs; the daemons' states
    // show them.
    ASSERT_EQ(unlink((fs + "/big").c_str()), 0);
    for (const pool::Daemon *d : {&master, &startd, &schedd})
        EXPECT_TRUE(pool::Pool::waitLog(*d, "++++++++++++++++++++\n\nResuming logs\n", 20000)) << d->log;
    EXPECT_EQ(pool::read_file(startd.log).find("Got RESUME command."), std::string::npos);
    EXPECT_TRUE(waitStatus(false)) << status;
    EXPECT_FALSE(
        machines
            .waitMail({"Corvane resumed", "has risen above the upper Suspend threshhold of 32.0 MB",
                       "\nCorvane logs are being resumed\nSchedd is being resumed\nStartd is being resumed"})
            .empty());

    // Free inodes: the Notify range of the inode monitor.
    for (int i = 0; i < 3400; ++i)
        close(open((fs + "/i" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_FALSE(
        machines
            .waitMail({"Available Inodes Low",
                       "Available Inodes has fallen below the specified lower Notify threshhold of 1000"})
            .empty());
    for (int i = 0; i < 3400; ++i) unlink((fs + "/i" + std::to_string(i)).c_str());
}

TEST_F(MasterFileSystems, ATerminateRangeEndsTheMaster) {
    pool::Daemon &m = start("FS_TERMINATE = 8M, 16M\n");
    const pool::Daemon master = machines.logOf(0, "MasterLog");
    ASSERT_TRUE(pool::Pool::waitLog(master, "Corv_startd started, pid", 20000));
    ASSERT_TRUE(fill("big", 4));
    ASSERT_TRUE(pool::Pool::waitExit(m, 60000));
    EXPECT_TRUE(WIFEXITED(m.status) && WEXITSTATUS(m.status) == 0) << m.status;
    EXPECT_NE(pool::read_file(master.log).find("Corvane is being terminated because Filesystem ID = "),
              std::string::npos);
    EXPECT_FALSE(machines.waitMail({"Corvane terminated"}).empty());
    unlink((fs + "/big").c_str());
}

TEST_F(MasterFileSystems, ATerminateWhileLogsAreStoppedIsStillLogged) {
    pool::Daemon &m = start("FS_SUSPEND = 24M, 40M\nFS_TERMINATE = 8M, 16M\n");
    const pool::Daemon master = machines.logOf(0, "MasterLog");
    ASSERT_TRUE(pool::Pool::waitLog(master, "Corv_startd started, pid", 20000));
    // Below the Suspend range only: the master's log stops.
    ASSERT_TRUE(fill("first", 20));
    ASSERT_TRUE(pool::Pool::waitLog(master, "Logs being turned off", 20000));
    // Below the Terminate range too: the text is logged between a resume
    // and another stop of the log, then the master ends.
    ASSERT_TRUE(fill("second", 6));
    ASSERT_TRUE(pool::Pool::waitExit(m, 60000));
    EXPECT_TRUE(WIFEXITED(m.status) && WEXITSTATUS(m.status) == 0) << m.status;
    const std::string text = pool::read_file(master.log);
    const size_t off = text.find("Logs being turned off\n\n--------------------\n");
    const size_t on = text.find("++++++++++++++++++++\n\nResuming logs\n", off);
    const size_t why = text.find("Corvane is being terminated because Filesystem ID = ", on);
    const size_t off_again = text.find("Logs being turned off\n\n--------------------\n", why);
    ASSERT_NE(off, std::string::npos);
    ASSERT_NE(on, std::string::npos) << text.substr(off);
    ASSERT_NE(why, std::string::npos) << text.substr(on);
    EXPECT_NE(off_again, std::string::npos) << text.substr(why);
    EXPECT_FALSE(machines.waitMail({"Corvane terminated"}).empty());
    unlink((fs + "/first").c_str());
    unlink((fs + "/second").c_str());
}

}  // namespace
