// The job monitor program a step names: the job queue daemon runs it as the
// job's owner with the step id, the monitor argument, the state name and the
// completion code, once for each state it is told of, copies its error
// output into the log, and refuses a program that is not an absolute path
// to an executable regular file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "../TestUser.h"
#include "../pool/StartdPool.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/FileDesc.h"
#include "schedd/completion/Monitor.h"
#include "cvapi/model/Credential.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
};

// As in the daemon, the main thread hands its signals (the children's ends
// among them) to the signal thread before any other thread starts; that
// thread stays, the monitor threads end.
int signal_thread() {
    static int once = (Thread::register_signal_handler(SIGCHLD, &Process::handle), Thread::running_count());
    return once;
}

void wait_for_threads() {
    for (int i = 0; i < 500 && Thread::running_count() > signal_thread(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct Fixture {
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD, true};
    std::unique_ptr<LmDaemon> d{new TestDaemon()};
    std::vector<ScheddStep *> held;
    std::string dir;
    std::string program;

    Fixture() {
        signal_thread();
        char t[] = "/tmp/schedd-monitor.XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0777);
        // Records its uid, gid and arguments, one per line, into a file
        // named after the state it was run for.
        program = dir + "/monitor.sh";
        std::ofstream(program)
            << "#!/bin/sh\n"
            << "t=" << dir << "/.$$\n"
            << "{ id -u; id -g; for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; } >$t\n"
            << "mv $t " << dir << "/run.$3.$$\n"
            << "[ -n \"$LOUD\" ] && head -c 200 /dev/zero | tr '\\0' x >&2\n"
            << "exit 0\n";
        chmod(program.c_str(), 0755);
    }
    ~Fixture() {
        for (ScheddStep *s : held) s->rel_stepRef("test");
        wait_for_threads();
        log.restore();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
    // A one-step job of `owner` whose step names `tracker` as its monitor.
    ScheddStep *job(const char *id, const std::string &owner, const std::string &tracker, int kind = 0) {
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(id);
        job->set_kind(kind);
        job->set_owner(owner.c_str());
        job->credential()->setUserName(owner.c_str());
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + ".0").c_str());
        st->set_tracker(tracker.c_str(), "127.0.0.1:4321");
        st->addMachineStatus("m0");
        job->addStep(st);
        if (d->insertJob(job, 0) != 0) return nullptr;
        ScheddStep *s = d->findStep(string((std::string(id) + ".0").c_str()), "test");
        if (s) held.push_back(s);
        return s;
    }
    // The records of the runs for `state`, each a list of lines.
    std::vector<std::vector<std::string>> runs(const std::string &state) {
        std::vector<std::vector<std::string>> out;
        DIR *dp = opendir(dir.c_str());
        if (!dp) return out;
        const std::string prefix = "run." + state + ".";
        while (struct dirent *e = readdir(dp)) {
            if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
            std::ifstream in(dir + "/" + e->d_name);
            std::vector<std::string> lines;
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            out.push_back(lines);
        }
        closedir(dp);
        return out;
    }
};

TEST(MonitorTest, RunsAsTheOwnerWithTheStepsArgumentsOncePerState) {
    pool::ThrowawayUser user("mon");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    struct Case {
        int state;
        const char *name;
    } cases[] = {{Step::COMPLETED, "COMPLETED"}, {Step::REMOVED, "REMOVED"}, {Step::NOTRUN, "NOTRUN"}};
    for (const Case &c : cases) {
        Fixture f;
        ScheddStep *s = f.job("mon.1", user.name, f.program);
        ASSERT_NE(s, nullptr);
        s->step->exitCode = 256;
        s->Lock("test");
        f.d->completeStep(s, c.state);
        s->UnLock("test");
        wait_for_threads();
        std::vector<std::vector<std::string>> runs = f.runs(c.name);
        ASSERT_EQ(runs.size(), 1u) << c.name;
        const std::vector<std::string> want = {std::to_string(user.uid),
                                               std::to_string(user.gid),
                                               f.program,
                                               "mon.1.0",
                                               "127.0.0.1:4321",
                                               c.name,
                                               "256"};
        EXPECT_EQ(runs[0], want) << c.name;
        EXPECT_EQ(f.log.count("invokeTracker: invoked program " + f.program + " for mon.1.0 with state " +
                              c.name + " and completion code 256."),
                  1);
    }
}

TEST(MonitorTest, RunningRunsItAndAnInteractiveJobNever) {
    pool::ThrowawayUser user("mor");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    Fixture f;
    ScheddStep *s = f.job("mor.1", user.name, f.program);
    ScheddStep *i = f.job("mor.2", user.name, f.program, 1);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(i, nullptr);
    f.d->notifyUser(s, 4, Step::RUNNING);
    f.d->notifyUser(i, 1, Step::COMPLETED);
    // A state the owner is not told of.
    f.d->notifyUser(s, 1, Step::IDLE);
    wait_for_threads();
    EXPECT_EQ(f.runs("RUNNING").size(), 1u);
    EXPECT_EQ(f.runs("COMPLETED").size(), 0u);
    EXPECT_EQ(f.runs("IDLE").size(), 0u);
}

TEST(MonitorTest, ErrorOutputIsLoggedInPiecesOf132Bytes) {
    pool::ThrowawayUser user("moe");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    Fixture f;
    setenv("LOUD", "1", 1);
    ScheddStep *s = f.job("moe.1", user.name, f.program);
    ASSERT_NE(s, nullptr);
    f.d->notifyUser(s, 1, Step::COMPLETED);
    wait_for_threads();
    unsetenv("LOUD");
    EXPECT_EQ(f.log.count("Output from monitor program:"), 1);
    // 200 bytes: at least two pieces, none longer than 132.
    // The pieces are the lines whose text after the tab is all x: other
    // lines (paths, addresses) may hold an x of their own.
    size_t xs = 0, longest = 0;
    for (const std::string &line : f.log.lines()) {
        const size_t tab = line.rfind('\t');
        if (tab == std::string::npos) continue;
        std::string piece = line.substr(tab + 1);
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        if (piece.empty() || piece.find_first_not_of('x') != std::string::npos) continue;
        xs += piece.size();
        longest = std::max(longest, piece.size());
    }
    EXPECT_EQ(xs, 200u);
    EXPECT_LE(longest, 132u);
}

TEST(MonitorTest, AProgramThatIsNotAnAbsoluteExecutableFileIsRefused) {
    Fixture f;
    const std::string plain = f.dir + "/plain";
    std::ofstream(plain) << "#!/bin/sh\ntouch " << f.dir << "/ran\n";
    chmod(plain.c_str(), 0644);
    struct Case {
        std::string path;
        const char *why;
    } cases[] = {
        {"monitor.sh", "is not an absolute path"},
        {f.dir, "is not a regular file"},
        {plain, "is not executable"},
        {f.dir + "/missing", "cannot be found"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string id = "bad." + std::to_string(++n);
        ScheddStep *s = f.job(id.c_str(), "root", c.path);
        ASSERT_NE(s, nullptr);
        f.d->notifyUser(s, 1, Step::COMPLETED);
        EXPECT_EQ(f.log.count("invokeTracker: the monitor program " + c.path + " of step " + id + ".0 " +
                              c.why + "; it is not run."),
                  1)
            << c.path;
    }
    wait_for_threads();
    EXPECT_NE(access((f.dir + "/ran").c_str(), F_OK), 0);
    EXPECT_EQ(f.log.count("invokeTracker: invoked program"), 0);
}

TEST(GlobusLogTest, StateCodesByStepState) {
    struct Case {
        int state, code;
    } cases[] = {
        {Step::IDLE, 1},           {Step::PENDING, 1},         {Step::REJECTED, 1},
        {Step::HOLD, 1},           {Step::NOTQUEUED, 1},       {Step::STARTING, 2},
        {Step::RUNNING, 2},        {Step::PREEMPT_PENDING, 2}, {Step::COMPLETED, 8},
        {Step::PREEMPTED, 16},     {Step::RESUME_PENDING, 16}, {Step::NOTRUN, 4},
        {Step::REMOVE_PENDING, 4}, {Step::REMOVED, 4},         {99, 4},
    };
    for (const Case &c : cases) EXPECT_EQ(LmDaemon::globusStateCode(c.state), c.code) << c.state;
}

// The step's state log: a line per filing, written as the owner with the
// file the owner's; a link planted where the log goes is not followed, and
// an environment that does not ask for the log gets none.
TEST(GlobusLogTest, TheOwnerWritesTheLogAndALinkIsNotFollowed) {
    pool::ThrowawayUser user("glo");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    Fixture f;
    const std::string logPath = f.dir + "/globus.log";
    const std::string target = f.dir + "/root-only";
    std::ofstream(target) << "keep\n";
    chmod(target.c_str(), 0666);
    ScheddStep *s = f.job("glo.1", user.name, "");
    ASSERT_NE(s, nullptr);
    StepVars *sv = s->step->stepVars();
    sv->_environment.insert(string("GLOBUS_NOTIFY_USER=YES"));
    sv->_environment.insert(string(("GLOBUS_LOG=" + logPath).c_str()));
    s->step->exitCode = 256;
    f.d->writeGlobusLogFile(s, Step::RUNNING);
    f.d->writeGlobusLogFile(s, Step::COMPLETED);
    std::ifstream in(logPath);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    struct stat st;
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    for (size_t i = 0; i < 2; ++i) {
        const std::string want = ";glo.1.0;" + std::string(i == 0 ? "2" : "8") + ";1";
        EXPECT_EQ(lines[i].rfind("001;", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
    }
    // A link in the log's place: refused and logged, its target untouched.
    unlink(logPath.c_str());
    ASSERT_EQ(symlink(target.c_str(), logPath.c_str()), 0);
    f.d->writeGlobusLogFile(s, Step::COMPLETED);
    std::ifstream kept(target);
    std::string all((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "keep\n");
    EXPECT_EQ(f.log.count("Cannot open globus Corvane log file for glo.1.0."), 1);
    // Environments that ask for no log.
    unlink(logPath.c_str());
    const char *envs[][2] = {{"GLOBUS_NOTIFY_USER=NO", nullptr}, {"GLOBUS_NOTIFY_USER=YES", "NOEQUALS"}};
    for (auto &e : envs) {
        sv->_environment.clear();
        sv->_environment.insert(string(e[0]));
        if (e[1]) sv->_environment.insert(string(e[1]));
        f.d->writeGlobusLogFile(s, Step::COMPLETED);
        EXPECT_NE(access(logPath.c_str(), F_OK), 0) << e[0];
    }
}

TEST(ExitProcessTest, ShellArgumentsAreSingleQuotedWords) {
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"exit"}, "/x/exit"},
        {{"exit", "plain", "two words"}, "/x/exit 'plain' 'two words'"},
        {{"exit", "it's", "$(rm -rf /);`id`"}, "/x/exit 'it'\\''s' '$(rm -rf /);`id`'"},
    };
    for (const Case &c : cases) {
        std::vector<string> args;
        for (const std::string &a : c.args) args.push_back(string(a.c_str()));
        EXPECT_EQ(std::string(TesselCorvProcess::commandLine("/x/exit", args).chars()), c.line);
    }
}

// An exit runs as the administrative user, through the shell for the
// multi-cluster kind, each argument reaching the program as it was given.
TEST(ExitProcessTest, ExitsRunAsTheAdministrativeUser) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    const std::string prog = f.dir + "/exit.sh";
    std::ofstream(prog) << "#!/bin/sh\nid -u; id -g; for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
    chmod(prog.c_str(), 0755);
    for (int tessel = 0; tessel < 2; ++tessel) {
        std::unique_ptr<CorvProcess> p(tessel ? new TesselCorvProcess() : new CorvProcess());
        char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>("a b"),
                        const_cast<char *>("it's;$HOME"), nullptr};
        FileDesc *fds[3] = {nullptr, nullptr, nullptr};
        ASSERT_EQ(p->open(nullptr, fds, prog.c_str(), argv), 0);
        delete fds[0];
        std::string out;
        char buf[256];
        for (ssize_t n; (n = fds[1]->read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        delete fds[1];
        delete fds[2];
        while (!p->wait_for_child(1000)) p->reap_if_ended();
        EXPECT_EQ(out,
                  std::to_string(u.admin_uid) + "\n" + std::to_string(u.admin_gid) + "\na b\nit's;$HOME\n")
            << tessel;
    }
}

}  // namespace
