// Child processes in a threaded process: spawn with an environment and its
// end reported through terminated() and the event, open with three pipes,
// fork with descriptors handed over in a new order, signals through the
// pidfd (and none after the reap), process groups, the wait that ends only once
// the reaper has left the object, a child started without a fork; the user
// helpers:
// cvsetpenv as the test user (its ids and groups as the kernel shows them,
// USER, HOME and SHELL filled), uid 0 refused, 64-bit limits and access
// tests.
#include "cvapi/threads/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "cvapi/process/CvUser.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Event.h"
#include "tests/TestUser.h"

namespace {

class Child : public Process {
  public:
    std::atomic<int> ends{0};
    std::atomic<int> seen_status{-1};
    void terminated() override {
        seen_status = status();
        ++ends;
    }
};

std::string slurp(FileDesc *f) {
    std::string s;
    char b[512];
    ssize_t n;
    while ((n = f->read(b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
}

TEST(ChildProcess, SpawnRunsWithExactlyTheGivenEnvironmentAndReportsItsEnd) {
    Child c;
    Event done;
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"test \"$A\" = one && test -z \"$HOME\" && exit 3",
                    nullptr};
    char *envp[] = {(char *)"A=one", nullptr};
    ASSERT_EQ(0, c.spawnve(&done, -1, nullptr, "/bin/sh", argv, envp));
    EXPECT_GT(c.pid(), 1);
    ASSERT_EQ(1, done.wait(10000, nullptr));
    EXPECT_TRUE(c.reaped());
    EXPECT_EQ(1, c.ends.load());
    ASSERT_TRUE(WIFEXITED(c.seen_status.load()));
    EXPECT_EQ(3, WEXITSTATUS(c.seen_status.load())) << "3 only when A was set and HOME was not";
}

TEST(ChildProcess, FullWaitStatusOfASignalledChild) {
    Child c;
    ASSERT_EQ(0, c.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "30", (char *)nullptr));
    EXPECT_EQ(0, c.kill(SIGKILL));
    ASSERT_EQ(1, c.wait_for_child(10000));
    EXPECT_TRUE(WIFSIGNALED(c.status()));
    EXPECT_EQ(SIGKILL, WTERMSIG(c.status()));
    errno = 0;
    EXPECT_EQ(-1, c.kill(SIGTERM)) << "no signal through a reaped child";
    EXPECT_EQ(ESRCH, errno);
    EXPECT_EQ(-1, c.killGroup(SIGTERM));
}

TEST(ChildProcess, OpenGivesThreePipes) {
    Child c;
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"read x; echo out:$x; echo err:$x >&2", nullptr};
    ASSERT_EQ(0, c.open(nullptr, fds, "/bin/sh", argv));
    ASSERT_EQ(5, fds[0]->write("ping\n", 5));
    delete fds[0];
    EXPECT_EQ("out:ping\n", slurp(fds[1]));
    EXPECT_EQ("err:ping\n", slurp(fds[2]));
    delete fds[1];
    delete fds[2];
    ASSERT_EQ(1, c.wait_for_child(10000));
    EXPECT_EQ(0, c.status());
}

TEST(ChildProcess, ForkHandsDescriptorsOverInTheirOrder) {
    FileDesc *a[2], *b[2];
    ASSERT_EQ(0, FileDesc::pipe(a));
    ASSERT_EQ(0, FileDesc::pipe(b));
    Child c;
    // The child's 0 is b's write end, its 1 a's write end: swapped on
    // purpose, and a third slot that is empty.
    FileDesc *hand[2] = {b[1], a[1]};
    pid_t pid = c.fork(nullptr, 2, hand);
    if (pid == 0) {
        if (c.set_up_fds() != 0) _exit(9);
        int ok = write(0, "zero", 4) == 4 && write(1, "one", 3) == 3 && (fcntl(2, F_GETFD) & FD_CLOEXEC);
        _exit(ok ? 0 : 8);
    }
    ASSERT_GT(pid, 1);
    delete a[1];
    delete b[1];
    EXPECT_EQ("one", slurp(a[0]));
    EXPECT_EQ("zero", slurp(b[0]));
    delete a[0];
    delete b[0];
    ASSERT_EQ(1, c.wait_for_child(10000));
    EXPECT_EQ(0, c.status()) << "descriptor 2 must close when the child execs";
}

TEST(ChildProcess, ProcessGroupOfALeaderGetsTheSignal) {
    class Leader : public Child {
        void initialize() override { setpgid(0, 0); }
    } c;
    ASSERT_EQ(0, c.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "sleep 30 & wait", (char *)nullptr));
    for (int i = 0; i < 500 && !c.leadsGroup(); ++i) usleep(2000);
    ASSERT_TRUE(c.leadsGroup());
    EXPECT_EQ(0, c.killGroup(SIGTERM));
    ASSERT_EQ(1, c.wait_for_child(10000));
    EXPECT_TRUE(WIFSIGNALED(c.status()));
    // The backgrounded sleep was in the group too: it goes away (its
    // reaping by init may take a moment).
    int left = 0;
    for (int i = 0; i < 250 && (left = kill(-c.pid(), 0) == 0); ++i) usleep(20000);
    EXPECT_EQ(0, left);
}

TEST(ChildProcess, ExecFailureIsReportedInTheChild) {
    class Failing : public Child {
        void exec_failure() override { _exit(42); }
    } c;
    ASSERT_EQ(0, c.spawnl(nullptr, -1, nullptr, "/no/such/program", "x", (char *)nullptr));
    ASSERT_EQ(1, c.wait_for_child(10000));
    EXPECT_EQ(42, WEXITSTATUS(c.status()));
}

// A child with nothing of its own to run before it execs: started by
// posix_spawn, it must get what a forked one gets (descriptors in their
// order and no others, its mask, SIGPIPE no longer ignored) and what it asks
// for (a session of its own, the real ids as effective ones, checked as
// root from a non-root effective user).
TEST(ChildProcess, ASpawnedChildGetsItsDescriptorsSignalsSessionAndRealIds) {
    class Spawned : public Child {
      public:
        bool spawnSetup(SpawnSetup &setup) override {
            setup.new_session = true;
            setup.real_ids = true;
            return true;
        }
        void childSignalMask(sigset_t &mask) override { sigaddset(&mask, SIGUSR1); }
    };
    // Runs `argv` with the child's 0 and 1 the write ends of two pipes
    // (swapped on purpose) and SIGPIPE ignored here, as root from the
    // effective user nobody; answers what the child wrote on each.
    auto run = [](char *const argv[], std::string &on0, std::string &on1, Spawned &c) {
        FileDesc *a[2], *b[2];
        ASSERT_EQ(0, FileDesc::pipe(a));
        ASSERT_EQ(0, FileDesc::pipe(b));
        FileDesc *hand[2] = {b[1], a[1]};
        struct sigaction ignore = {};
        struct sigaction before = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(0, seteuid(65534));
        }
        const int rc = c.spawnve(nullptr, 2, hand, argv[0], argv, nullptr);
        if (root) {
            ASSERT_EQ(0, seteuid(0));
        }
        sigaction(SIGPIPE, &before, nullptr);
        ASSERT_EQ(0, rc);
        delete a[1];
        delete b[1];
        on1 = slurp(a[0]);
        on0 = slurp(b[0]);
        delete a[0];
        delete b[0];
        ASSERT_EQ(1, c.wait_for_child(10000));
        EXPECT_EQ(0, c.status());
    };
    std::string on0, out;
    Spawned sh;
    const char *script =
        "echo zero >&0; read -r p c s g sid rest < /proc/$$/stat; echo \"session $sid $$\"; "
        "grep '^Uid:' /proc/$$/status; [ -e /proc/$$/fd/2 ] || echo no2";
    char *script_argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)script, nullptr};
    run(script_argv, on0, out, sh);
    EXPECT_EQ("zero\n", on0);
    const std::string pid = std::to_string(sh.pid());
    EXPECT_NE(out.find("session " + pid + " " + pid + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("no2\n"), std::string::npos) << "descriptor 2 must not reach the program\n" << out;
    if (geteuid() == 0) {
        EXPECT_NE(out.find("Uid:\t0\t0\t0\t0\n"), std::string::npos) << out;
    }
    // The shell clears its mask: the signals are read by a program that
    // does not.
    Spawned cat;
    char *cat_argv[] = {(char *)"/bin/cat", (char *)"/proc/self/status", nullptr};
    run(cat_argv, on0, out, cat);
    auto mask = [&](const char *name) {
        const size_t at = out.find(std::string("\n") + name + ":\t");
        return at == std::string::npos ? ~0ULL
                                       : std::stoull(out.substr(at + strlen(name) + 3, 16), nullptr, 16);
    };
    EXPECT_EQ(1ULL << (SIGUSR1 - 1), mask("SigBlk")) << "only SIGUSR1 blocked\n" << out;
    EXPECT_EQ(0ULL, mask("SigIgn") & (1ULL << (SIGPIPE - 1))) << "SIGPIPE still ignored\n" << out;
}

// A program that cannot be started that way is forked and fails there, as
// any other: the start succeeds and the child ends with 127.
TEST(ChildProcess, ASpawnedChildThatCannotStartEndsAsAForkedOne) {
    class Spawned : public Child {
      public:
        bool spawnSetup(SpawnSetup &) override { return true; }
    } c;
    ASSERT_EQ(0, c.spawnl(nullptr, -1, nullptr, "/no/such/program", "x", (char *)nullptr));
    ASSERT_EQ(1, c.wait_for_child(10000));
    ASSERT_TRUE(WIFEXITED(c.status()));
    EXPECT_EQ(127, WEXITSTATUS(c.status()));
}

// A child whose end is handled slowly: terminated() holds the reaping
// thread in the object until the test lets it go.
class HeldEnd : public Process {
  public:
    std::atomic<int> entered{0};
    std::atomic<int> gate{0};
    int handled = 0;
    void terminated() override {
        entered = 1;
        for (int i = 0; i < 10000 && !gate.load(); ++i) usleep(1000);
        handled = 1;
    }
};

TEST(ChildProcess, TheWaitEndsOnlyOnceTheReaperIsDoneWithTheObject) {
    HeldEnd c;
    ASSERT_EQ(0, c.spawnl(nullptr, -1, nullptr, "/bin/true", "true", (char *)nullptr));
    for (int i = 0; i < 1000 && !c.entered.load(); ++i) usleep(10000);
    ASSERT_EQ(1, c.entered.load());
    EXPECT_TRUE(c.reaped());
    EXPECT_EQ(0, c.wait_for_child(50))
        << "reaped, but its terminated() is still running: not safe to delete yet";
    c.gate = 1;
    ASSERT_EQ(1, c.wait_for_child(10000));
    EXPECT_EQ(1, c.handled) << "terminated() has returned when the wait answers";
}

TEST(CvUser, SetpenvRunsTheProgramAsTheUserWithItsGroupsAndLoginVariables) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    char out[] = "/tmp/setpenv.XXXXXX";
    int ofd = mkstemp(out);
    ASSERT_GE(ofd, 0);
    fchmod(ofd, 0666);
    close(ofd);
    std::string script = std::string("grep -E '^(Uid|Gid|Groups):' /proc/self/status >") + out +
                         "; echo \"USER=$USER HOME=$HOME SHELL=$SHELL\" >>" + out;
    class User : public Child {
      public:
        std::string user, cmd;
        int execIt() override {
            char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)cmd.c_str(), nullptr};
            char *env[] = {(char *)"USER=", (char *)"HOME=", (char *)"PATH=/usr/bin:/bin",
                           (char *)"SHELL=", nullptr};
            return cvsetpenv(user.c_str(), CV_SETPENV_IDENTITY | CV_SETPENV_LOGIN_VARS, env, argv);
        }
    } c;
    c.user = u.name;
    c.cmd = script;
    ASSERT_EQ(0, c.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", (char *)nullptr));
    ASSERT_EQ(1, c.wait_for_child(10000));
    ASSERT_EQ(0, c.status());
    FileDesc *f = FileDesc::open(out, O_RDONLY);
    std::string s = slurp(f);
    delete f;
    unlink(out);
    std::string uid = std::to_string(u.uid), gid = std::to_string(u.gid);
    EXPECT_NE(std::string::npos, s.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid)) << s;
    EXPECT_NE(std::string::npos, s.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid)) << s;
    EXPECT_NE(std::string::npos, s.find(std::to_string(u.extra_gid))) << s;
    EXPECT_EQ(std::string::npos, s.find("Groups:\t0")) << s;
    EXPECT_NE(std::string::npos, s.find("USER=" + u.name + " HOME=" + u.home + " SHELL=/bin/sh")) << s;
}

TEST(CvUser, SetpenvRefusesRootAndUnknownUsers) {
    struct Case {
        const char *user;
        int err;
    } cases[] = {{"root", EPERM}, {"no-such-user-here", ENOENT}};
    for (const Case &k : cases) {
        char *argv[] = {(char *)"/bin/true", nullptr};
        errno = 0;
        EXPECT_EQ(-1, cvsetpenv(k.user, CV_SETPENV_IDENTITY, nullptr, argv)) << k.user;
        EXPECT_EQ(k.err, errno) << k.user;
    }
}

TEST(CvUser, LimitsIn64BitsAndAccessTests) {
    int64_t soft = 0, hard = 0;
    ASSERT_EQ(0, cv_linux_getrlimit64(RLIMIT_CORE, &soft, &hard));
    pid_t pid = fork();
    if (pid == 0) {
        int ok = cv_linux_setrlimit64(RLIMIT_CORE, 4096, hard) == 0;
        int64_t s2 = 0, h2 = 0;
        ok = ok && cv_linux_getrlimit64(RLIMIT_CORE, &s2, &h2) == 0 && s2 == 4096 && h2 == hard;
        _exit(ok ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(0, st);
    struct Case {
        const char *path;
        int mode;
        int rc;
    } cases[] = {
        {"/", 1, 0}, {"/", 0, 0}, {"/no/such/dir", 1, -1}, {"/bin/sh", 1, 0}, {"/etc/hostname", 4, 0}};
    for (const Case &k : cases) EXPECT_EQ(k.rc, cv_accessx(k.path, k.mode, 0)) << k.path << " " << k.mode;
}

}  // namespace
