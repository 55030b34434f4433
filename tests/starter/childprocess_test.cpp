// The starter's child processes: display names by kind, the working
// directory check, a child started by setpenv as the test user (every uid
// and gid slot and the groups in /proc/<pid>/status), the privilege check's
// exit code 4 on a failed exec, signals through the process group, and the
// user environment prolog's output lines.
#include "starter/StarterProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/Environment.h"
#include "starter/jobmgr/SerialMgr.h"
#include "tests/TestUser.h"
#include "tests/support/capture_testutil.h"

namespace {

TEST(StarterChild, DisplayNamesByKind) {
    const char *want[] = {"prolog",
                          "user environment prolog",
                          "check privilege program",
                          "program",
                          "task",
                          "epilog",
                          "user environment epilog",
                          "",
                          "",
                          "cv_kivo-execute",
                          "cv_kivo-restart",
                          "cv_kivo-checkpoint"};
    for (int k = 0; k < 12; ++k) {
        StarterProcess p(nullptr, k);
        EXPECT_STREQ(want[k], p.name().chars()) << "kind " << k;
    }
}

TEST(StarterChild, WorkingDirectoryCheckTakesTheLastPwd) {
    struct Case {
        std::vector<const char *> env;
        int bad;
        const char *part;
    } cases[] = {
        {{}, 0, nullptr},
        {{"A=1"}, 0, nullptr},
        {{"PWD=/no/such/dir", "PWD=/tmp"}, 0, nullptr},
        {{"PWD=/tmp", "PWD=/no/such/dir"}, 1, "stat check of directory \"/no/such/dir\""},
        {{"PWD=/etc/hostname"}, 1, "returned errno=20"},
    };
    for (const Case &k : cases) {
        std::vector<char *> env;
        for (const char *e : k.env) env.push_back(const_cast<char *>(e));
        env.push_back(nullptr);
        string msg;
        EXPECT_EQ(k.bad, StarterProcess::pwd_check(env.data(), "/bin/x a ", msg));
        if (k.part) {
            EXPECT_NE(nullptr, strstr(msg.chars(), k.part)) << msg.chars();
            EXPECT_NE(nullptr, strstr(msg.chars(), "for command \"/bin/x a \"")) << msg.chars();
        }
    }
}

struct Waiter {
    static int wait_end(Process &p) { return p.wait_for_child(10000); }
};

TEST(StarterChild, SetpenvRunsTheChildAsTheUserInEveryIdSlotWithItsGroups) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Job *job = new Job();
    job->get_ref("test");
    ASSERT_EQ(0, job->credential()->fillFromUser(u.name.c_str()));
    SerialMgr mgr(job);
    job->rel_ref("test");
    StarterProcess p(&mgr, StarterProcess::TASK);
    FileDesc *out[2];
    ASSERT_EQ(0, FileDesc::pipe(out));
    FileDesc *in = FileDesc::open("/dev/null", O_RDONLY);
    FileDesc *fds[3] = {in, out[1], out[1]};
    char *argv[] = {(char *)"/bin/sh", (char *)"-c",
                    (char *)"grep -E '^(Uid|Gid|Groups):' /proc/$$/status; echo USER=$USER HOME=$HOME",
                    nullptr};
    char *env[] = {(char *)"USER=", (char *)"HOME=", (char *)"PATH=/usr/bin:/bin", (char *)"SHELL=", nullptr};
    ASSERT_EQ(0, p.setpenv(nullptr, 3, fds, const_cast<char *>(u.name.c_str()), StarterProcess::SETPENV_FLAGS,
                           env, argv, 0));
    delete out[1];
    delete in;
    std::string s;
    char b[512];
    ssize_t n;
    while ((n = out[0]->read(b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    delete out[0];
    ASSERT_EQ(1, Waiter::wait_end(p));
    EXPECT_EQ(0, p.status()) << s;
    std::string uid = std::to_string(u.uid), gid = std::to_string(u.gid);
    EXPECT_NE(std::string::npos, s.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid)) << s;
    EXPECT_NE(std::string::npos, s.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid)) << s;
    EXPECT_NE(std::string::npos, s.find(std::to_string(u.extra_gid))) << s;
    EXPECT_EQ(std::string::npos, s.find("Groups:\t0")) << s;
    EXPECT_NE(std::string::npos, s.find("USER=" + u.name + " HOME=" + u.home)) << s;
}

TEST(StarterChild, AFailedExecOfThePrivilegeCheckEndsWith4) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    StarterProcess p(nullptr, StarterProcess::CHECK_PRIV);
    char *argv[] = {(char *)"/no/such/cvcheckpriv", nullptr};
    char *env[] = {nullptr};
    ASSERT_EQ(0, p.setpenv(nullptr, -1, nullptr, const_cast<char *>(u.name.c_str()), 9, env, argv, 0));
    ASSERT_EQ(1, p.wait_for_child(10000));
    EXPECT_TRUE(WIFEXITED(p.status()));
    EXPECT_EQ(4, WEXITSTATUS(p.status()));
}

TEST(StarterChild, ALeaderAndItsGroupGetTheSignalAndNothingAfterTheReap) {
    class Leader : public StarterProcess {
      public:
        Leader() : StarterProcess(nullptr, TASK) {}
        void initialize() override { setpgid(0, 0); }
    } p;
    ASSERT_EQ(0, p.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "sleep 30 & wait", (char *)nullptr));
    for (int i = 0; i < 500 && !p.leadsGroup(); ++i) usleep(2000);
    EXPECT_EQ(0, p.signalProcessGroup(SIGTERM));
    ASSERT_EQ(1, p.wait_for_child(10000));
    EXPECT_TRUE(WIFSIGNALED(p.status()));
    EXPECT_EQ(-1, p.signalProcess(SIGTERM)) << "a reaped child is never signalled";
    StarterProcess lone(nullptr, StarterProcess::CHECK_PRIV);
    ASSERT_EQ(0, lone.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "30", (char *)nullptr));
    EXPECT_EQ(0, lone.signalProcessGroup(SIGKILL)) << "no group of its own: only the child";
    ASSERT_EQ(1, lone.wait_for_child(10000));
    EXPECT_EQ(SIGKILL, WTERMSIG(lone.status()));
}

// Feeds `text` to a user environment prolog object and reads it all.
std::vector<std::string> prolog_vars(const std::string &text, testutil::LogCapture &log) {
    Environment env;
    PrologProcess p(nullptr, StarterProcess::UE_PROLOG, &env, nullptr);
    FileDesc *w = nullptr;
    {
        // The object's own pipe, without the dispatcher: write, close, read.
        EXPECT_EQ(0, p.initPipe());
        w = p.processPipe(1);
    }
    pid_t writer = fork();
    if (writer == 0) {
        const char *d = text.data();
        size_t left = text.size();
        while (left) {
            ssize_t n = write(w->fd(), d, left);
            if (n <= 0) _exit(1);
            d += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    p.closePipe(1);
    while (p.readOnce() > 0) {
    }
    int st;
    waitpid(writer, &st, 0);
    EXPECT_TRUE(p.outputEnded());
    std::vector<std::string> out;
    for (int i = 0; i < env.userVars().size(); ++i) out.push_back(env.userVars()[i].chars());
    (void)log;
    return out;
}

TEST(StarterChild, UserEnvironmentPrologLines) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> vars;
        const char *logged;
    } cases[] = {
        {"plain lines", "env A=1\nenv  B=two words\n", {"A=1", "B=two words"}, nullptr},
        {"last line without newline is not used",
         "env A=1\nenv B=2",
         {"A=1"},
         "Command data left in pipe buffer"},
        {"a name right after env", "envC=3\n", {"=3"}, nullptr},
        {"environment=x", "environment=x\n", {"=x"}, nullptr},
        {"blanks only before the equals sign", "env   =x\n", {"=x"}, nullptr},
        {"unknown command", "set A=1\n", {}, "Unknown command from user environment prolog: set A=1"},
        {"no equals sign", "env A\n", {}, "env command syntax error (expecting id=value) : env A"},
        {"same name twice, both in order", "env A=1\nenv A=2\n", {"A=1", "A=2"}, nullptr},
        {"a line of 70000 bytes",
         "env L=" + std::string(70000 - 6, 'a') + "\nenv Y=1\n",
         {"Y=1"},
         "exceeds line length limitation 65536"},
    };
    for (const Case &k : cases) {
        testutil::LogCapture log(D_ALWAYS | D_STARTER | D_FULLDEBUG);
        EXPECT_EQ(k.vars, prolog_vars(k.text, log)) << k.what;
        if (k.logged) {
            EXPECT_TRUE(log.has(k.logged)) << k.what << "\n" << log.text().substr(0, 400);
        }
    }
}

}  // namespace
