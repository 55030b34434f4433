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

#include "../cvapi/capture_testutil.h"
#include "../pool/StartdPool.h"
#include "cvapi/model/Credential.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"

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
        std::ofstream(program) << "#!/bin/sh\n"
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
        const std::vector<std::string> want = {std::to_string(user.uid), std::to_string(user.gid), f.program,
                                               "mon.1.0", "127.0.0.1:4321", c.name, "256"};
        EXPECT_EQ(runs[0], want) << c.name;
        EXPECT_EQ(f.log.count("invokeTracker: invoked program " + f.program + " for mon.1.0 with state " + c.name +
                              " and completion code 256."),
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
        EXPECT_EQ(f.log.count("invokeTracker: the monitor program " + c.path + " of step " + id + ".0 " + c.why +
                              "; it is not run."),
                  1)
            << c.path;
    }
    wait_for_threads();
    EXPECT_NE(access((f.dir + "/ran").c_str(), F_OK), 0);
    EXPECT_EQ(f.log.count("invokeTracker: invoked program"), 0);
}

}  // namespace
