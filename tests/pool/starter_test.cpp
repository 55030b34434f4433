// Corv_starter against an execution daemon played by the test (its unix
// socket and a loopback port): a step starter whose step the daemon does
// not have ends with 7; with the daemon's unix socket gone the request
// succeeds over the port after four retry lines; a prestarted starter
// offers its pid (129) and takes its job (128), acknowledging a repeat and
// ignoring another job; another user's process gets no answer on the main
// listener; an orphaned prestarted starter ends and removes its log.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "tests/support/FakeStartd.h"
#include "PoolHarness.h"
#include "cvapi/model/Credential.h"
#include "tests/TestUser.h"

using namespace pool;

namespace {

// Each test plays the execution daemon with a FakeStartd, launches a real starter process against
// it in a Pool directory, and judges the starter by the requests the fake received, by how the
// process ended and by the log file named after its pid. The fake is set up first, then configure
// writes the configuration, then the starter is launched, since its first request can come at any
// moment after that. Tests that expect the starter to keep running kill and collect it themselves.
// Jobs carry the identity of the fixture's test user, while the directories belong to the
// administrative one.
class StarterPool : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a host without a
    // usable test user or munge reports skips, not failures.
    void SetUp() override {
        if (!user.ok) GTEST_SKIP() << user.why;
        std::string why = p.startMunge();
        if (!why.empty()) GTEST_SKIP() << why;
        // The starter works as the administrative user.
        chmod(p.dir.c_str(), 0755);
        // Once the starter runs under the administrative uid it must still create its socket in
        // comm and its log in log, so both directories are handed to that user.
        for (const char *d : {"comm", "log"}) {
            std::string path = p.dir + "/" + d;
            chmod(path.c_str(), 0755);
            if (chown(path.c_str(), user.admin_uid, user.admin_gid) != 0) {
            }
        }
    }
    // A port of 0 means the fake has no port: a number from free_port() is written instead, so
    // that only the unix socket leads to the fake. The text in extra goes last and must bring its
    // own newlines.
    void configure(int startd_port, const std::string &extra = "") {
        p.writeConfig("STARTD_STREAM_PORT = " + std::to_string(startd_port > 0 ? startd_port : free_port()) +
                      "\nSTARTER_DEBUG = D_STARTER D_FULLDEBUG D_PERF\nMAIL_PROGRAM = /bin/true\n" + extra);
    }
    std::string comm() { return p.dir + "/comm"; }
    // A prolog that keeps a received step in its first stage for a while
    // (the starter then serves its listeners), and a job of the test user.
    std::string waitingProlog() {
        std::string path = p.dir + "/prolog";
        write_file(path, "#!/bin/sh\nsleep 5\n");
        chmod(path.c_str(), 0755);
        return "JOB_PROLOG = " + path + "\n";
    }
    // starter_job fills in a credential of its own, which is replaced here by that of the test
    // user. A job sent with send128 stays the test's to delete.
    Job *userJob(const std::string &job_id, int number, const std::string &step_id) {
        Job *job = starter_job(job_id, number, step_id, 0);
        job->credential()->fillFromUser(user.name.c_str());
        return job;
    }
    std::string startdPath() { return comm() + "/corv_startd_stream"; }
    // The log's name contains the pid, so it is known only after the process has started. The name
    // "unused" passed to start is then replaced in the Daemon itself, because waitLog and the
    // tests go by d.log.
    Daemon &starter(std::vector<std::string> args) {
        Daemon &d = p.start("starter", "starter/Corv_starter", "unused", args);
        d.log = p.dir + "/log/StarterLog." + std::to_string(d.pid);
        return d;
    }
    // The search moves on by one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    static int count(const std::string &text, const std::string &part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the pool goes before the user its processes and
    // files depend on.
    testutil::TestUser user;
    Pool p;
};

TEST_F(StarterPool, AStepTheDaemonDoesNotHaveEndsTheStarterWith7) {
    FakeStartd fake(startdPath(), false);
    // The fake answers request 88 with 0, a refusal. The starter must then log both failure lines,
    // send no acknowledgement and exit.
    fake.answer88(0);
    configure(0);
    Daemon &d = starter({"-p", "195", "-s", "node7.42.0", "-c", comm()});
    ASSERT_TRUE(Pool::waitExit(d));
    EXPECT_TRUE(WIFEXITED(d.status));
    EXPECT_EQ(7, WEXITSTATUS(d.status));
    std::string log = read_file(d.log);
    EXPECT_EQ(1, count(log, "Request for job step from Startd failed."));
    EXPECT_EQ(1, count(log, "Cannot receive job data from Startd. Exiting"));
    auto got = fake.waitRequests(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(88, got[0].code);
    EXPECT_EQ("node7.42.0", got[0].step_id);
    EXPECT_EQ(static_cast<int>(user.admin_uid), got[0].uid) << "the request comes as the administrative user";
    // An ack of -1 stands for none received; the next test waits for 1, a positive one.
    EXPECT_EQ(-1, got[0].ack) << "no acknowledgement after a refusal";
}

TEST_F(StarterPool, WithTheUnixSocketGoneTheRequestGoesOverThePort) {
    // The empty path leaves nothing listening at startdPath(), and true gives the fake a port,
    // which configure then writes into the configuration.
    FakeStartd fake("", true);
    fake.jobFor88(userJob("node7.42", 42, "node7.42.0"));
    configure(fake.port, waitingProlog());
    Daemon &d = starter({"-p", "195", "-s", "node7.42.0", "-c", comm()});
    auto got = fake.waitRequests(1);
    ASSERT_EQ(1u, got.size()) << read_file(d.log);
    EXPECT_EQ(88, got[0].code);
    // The job arrived and its acknowledgement went back.
    for (int i = 0; i < 250 && fake.waitRequests(1, 10)[0].ack != 1; ++i) usleep(20000);
    // The copy in got was taken when the request came in, possibly before its acknowledgement, so
    // the requests are fetched afresh.
    EXPECT_EQ(1, fake.waitRequests(1)[0].ack);
    std::string log = read_file(d.log);
    EXPECT_EQ(4, count(log, "SendJob outbound transaction failed, retry_count=")) << log;
    EXPECT_EQ(1, count(log, "Failed to transmit SendJob outbound transaction to path " + startdPath() + "."));
    EXPECT_EQ(0, count(log, "Failed to transmit SendJob outbound transaction to port"));
    EXPECT_EQ(0, count(log, "Exiting"));
    // With WNOHANG, waitpid returns 0 only while the child is still running; a starter that had
    // ended would give its pid.
    EXPECT_EQ(0, waitpid(d.pid, &d.status, WNOHANG)) << "the starter waits for its orders";
    kill(d.pid, SIGKILL);
    Pool::waitExit(d);
}

TEST_F(StarterPool, APrestartedStarterOffersItsPidAndTakesItsJob) {
    FakeStartd fake(startdPath(), false);
    configure(0, waitingProlog());
    Daemon &d = starter({"-p", "195", "-c", comm()});
    auto got = fake.waitRequests(1);
    ASSERT_EQ(1u, got.size()) << read_file(d.log);
    EXPECT_EQ(129, got[0].code);
    EXPECT_EQ(d.pid, got[0].pid);
    // The starter names its listener after its own pid: pid 4242 listens on "/.4242_startd_sun" in
    // the comm directory.
    std::string main_socket = comm() + "/." + std::to_string(d.pid) + "_startd_sun";
    ASSERT_TRUE(Pool::waitLog(d, "Sending starter pid"));
    Job *job = userJob("node7.43", 43, "node7.43.0");
    int answer = -5;
    // Only -2 is tried again, for a listener that is not up yet. Any other answer ends the loop,
    // so the job is not delivered twice by accident before the deliberate repeat below.
    for (int i = 0; i < 250 && (answer = FakeStartd::send128(main_socket, job)) == -2; ++i) usleep(20000);
    EXPECT_EQ(1, answer);
    // The job must be under way before it is sent again, or the repeat and the foreign job would
    // not meet a busy starter.
    ASSERT_TRUE(Pool::waitLog(d, "@@@ JobStepCmd jobid node7.43"));
    EXPECT_EQ(1, FakeStartd::send128(main_socket, job)) << "a repeat of the running job is acknowledged";
    Job *other = starter_job("node7.44", 44, "node7.44.0", 0);
    EXPECT_EQ(-1, FakeStartd::send128(main_socket, other)) << "another job gets no answer";
    EXPECT_TRUE(Pool::waitLog(
        d, "Received job step node7.44 from Startd while processing another job step node7.43"));
    delete job;
    delete other;
    kill(d.pid, SIGKILL);
    Pool::waitExit(d);
}

TEST_F(StarterPool, AnotherUsersProcessGetsNoAnswerOnTheMainListener) {
    FakeStartd fake(startdPath(), false);
    configure(0);
    Daemon &d = starter({"-p", "195", "-c", comm()});
    ASSERT_EQ(1u, fake.waitRequests(1).size()) << read_file(d.log);
    std::string main_socket = comm() + "/." + std::to_string(d.pid) + "_startd_sun";
    // The request can reach the fake before the listener's file exists, and the child below
    // connects only once, so the file is awaited here.
    for (int i = 0; i < 250 && access(main_socket.c_str(), F_OK) != 0; ++i) usleep(20000);
    // Assertions made in the forked child would be lost with its copy of the test's state, so it
    // reports one byte through a pipe: A for an answer, E for none.
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t child = fork();
    // The group is changed before the user, since after setuid the process may no longer change
    // its group. Every path leaves by _exit, so the child never runs the fixture's destructors.
    if (child == 0) {
        // The job owner, not a daemon: a Ping on the daemon's listener.
        if (setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
        string err;
        int fd = cv_connect_unix(main_socket.c_str(), SOCK_STREAM, 5000, &err);
        if (fd < 0) _exit(3);
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(5000);
        s.encode();
        // The low byte 0x4b is 75, the transaction number that the refusal in the starter's log
        // must name.
        cv_send_code_record(s, 0x5400004bu, nullptr, 1);
        int zero = 0;
        s.route(zero);
        s.endofrecord(true);
        char b[16];
        ssize_t n = read(fd, b, sizeof b);
        char got = n > 0 ? 'A' : 'E';  // closed or reset: no answer
        if (write(pipefd[1], &got, 1) != 1) _exit(4);
        _exit(0);
    }
    // With the parent's write end closed, a child that exits early without writing makes the read
    // return 0 and the assertion fail, where it would otherwise block for good.
    close(pipefd[1]);
    char got = '?';
    ASSERT_EQ(1, read(pipefd[0], &got, 1));
    close(pipefd[0]);
    int st;
    waitpid(child, &st, 0);
    EXPECT_EQ('E', got) << "the connection is closed without an answer";
    EXPECT_TRUE(Pool::waitLog(d, "Refused transaction 75 from uid " + std::to_string(user.uid)));
    kill(d.pid, SIGKILL);
    Pool::waitExit(d);
}

TEST_F(StarterPool, AnOrphanedPrestartedStarterEndsAndRemovesItsLog) {
    FakeStartd fake(startdPath(), false);
    configure(0, "POLLING_FREQUENCY = 1\n");
    // A parent that goes away at once: the starter is orphaned.
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    pid_t mid = fork();
    if (mid == 0) {
        // Set in the middle process only: the starter inherits it through execl and the test's own
        // environment stays as it was.
        setenv("CORV_CONFIG", (p.dir + "/corv.conf").c_str(), 1);
        pid_t s = fork();
        if (s == 0) {
            std::string path = std::string(CV_BINARY_DIR) + "/starter/Corv_starter";
            std::string c = p.dir + "/comm";
            execl(path.c_str(), path.c_str(), "-p", "195", "-c", c.c_str(), (char *)nullptr);
            _exit(127);
        }
        // The test cannot know its grandchild's pid otherwise, so the middle process passes it on
        // before it exits.
        if (write(pfd[1], &s, sizeof s) != sizeof s) _exit(1);
        _exit(0);
    }
    close(pfd[1]);
    pid_t spid = -1;
    ASSERT_EQ((ssize_t)sizeof spid, read(pfd[0], &spid, sizeof spid));
    close(pfd[0]);
    int st;
    // Once the middle process is collected, the starter already has its new parent, so the parent
    // pid read below is the final one.
    waitpid(mid, &st, 0);
    std::string log = p.dir + "/log/StarterLog." + std::to_string(spid);
    ASSERT_EQ(1u, fake.waitRequests(1).size());
    // Where the orphan lands decides: only a parent of pid 1 is the sign.
    std::string stat = read_file("/proc/" + std::to_string(spid) + "/stat");
    // The line reads like "4242 (Corv_starter) S 1 ...". The name may itself hold parentheses, so
    // the last one counts, and four characters further, past ") S ", the parent pid begins. An
    // unreadable file gives -1.
    size_t close_paren = stat.rfind(')');
    int ppid = close_paren == std::string::npos ? -1 : atoi(stat.c_str() + close_paren + 4);
    if (ppid != 1) {
        kill(spid, SIGKILL);
        GTEST_SKIP() << "orphans are adopted by a subreaper (" << ppid << ") here, not by process 1";
    }
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = access(log.c_str(), F_OK) != 0;
        usleep(20000);
    }
    EXPECT_TRUE(gone) << "the orphan removes its log";
    // The orphan is not the test's child and cannot be waited for, so signal 0 probes whether its
    // pid still exists. Its log may vanish shortly before the process does.
    for (int i = 0; i < 250 && kill(spid, 0) == 0; ++i) usleep(20000);
    EXPECT_NE(0, kill(spid, 0));
}

}  // namespace

namespace {

TEST_F(StarterPool, SignalsBeforeAJobManagerExists) {
    struct Case {
        int sig;
        int exit_code;  // -1: ends by the signal itself
        bool log_removed;
        const char *logged;
    } cases[] = {
        {SIGTERM, 0, true, nullptr},
        {SIGINT, 0, false, "STARTER received SIGINT before Job Manager is created.Exiting"},
        {SIGQUIT, 0, false, "STARTER received SIGQUIT before Job Manager is created.Exiting"},
        {SIGSEGV, -1, false, "SIGNAL 11 .. performing coredump to"},
    };
    FakeStartd fake(startdPath(), false);
    configure(0);
    std::string cores = p.dir + "/cores";
    mkdir(cores.c_str(), 0700);
    for (const Case &k : cases) {
        // The one fake serves all cases and its requests add up, so each case notes the count so
        // far and waits for one more: the second case starts with 1 and waits for 2.
        size_t before = fake.waitRequests(0, 0).size();
        Daemon &d = starter({"-p", "195", "-c", comm(), "-C", cores});
        ASSERT_GT(fake.waitRequests(before + 1).size(), before) << k.sig;
        ASSERT_TRUE(Pool::waitLog(d, "Sending starter pid"));
        usleep(100000);  // into its dispatcher
        kill(d.pid, k.sig);
        ASSERT_TRUE(Pool::waitExit(d)) << k.sig;
        if (k.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(d.status)) << k.sig;
            EXPECT_EQ(k.exit_code, WEXITSTATUS(d.status)) << k.sig;
        } else {
            EXPECT_TRUE(WIFSIGNALED(d.status)) << k.sig;
            EXPECT_EQ(k.sig, WTERMSIG(d.status));
        }
        // access fails once the file is gone. Only SIGTERM is expected to remove the log; the
        // other signals must leave it with their line in it.
        EXPECT_EQ(k.log_removed, access(d.log.c_str(), F_OK) != 0) << k.sig;
        if (k.logged) {
            EXPECT_NE(std::string::npos, read_file(d.log).find(k.logged)) << k.sig << read_file(d.log);
        }
    }
}

}  // namespace
