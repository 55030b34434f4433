// The list of completed steps' checkpoint files in the spool and the
// clean-up program the daemon's timer hands it to: which names are
// recorded, that the list is the administrative user's and never written
// through a link, and that a pass runs the program as that user with the
// saved list and the interval, logs its error output in pieces and puts
// back what it leaves behind after the names recorded meanwhile.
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

#include "../TestUser.h"
#include "tests/support/capture_testutil.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/CkptCleanup.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
};

int signal_thread() {
    static int once = (Thread::register_signal_handler(SIGCHLD, &Process::handle), Thread::running_count());
    return once;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class F>
bool wait_for(F f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

struct Fixture {
    testutil::LogCapture log{D_ALWAYS | D_CKPT, true};
    std::string dir;
    std::unique_ptr<LmDaemon> d;
    std::vector<ScheddStep *> held;
    int jobs = 0;

    Fixture() {
        signal_thread();
        char t[] = "/tmp/schedd-ckptclean.XXXXXX";
        dir = mkdtemp(t);
        // The clean-up program runs as the administrative user.
        chmod(dir.c_str(), 0777);
        d.reset(new TestDaemon());
        d->setSpoolDirectory(dir.c_str());
    }
    ~Fixture() {
        d->ckptCleanupTimer.update_interval(0);
        for (ScheddStep *s : held) s->rel_stepRef("test");
        log.restore();
        d.reset();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
    void config(const std::string &settings) {
        const std::string conf = dir + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\nCORV_USER = corvane\n"
                            << settings;
        std::ofstream(dir + "/corv.admin") << "default: type = class\ndefault: type = user\n"
                                              "default: type = group\ndefault: type = machine\n";
        string why;
        ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
    }
    ScheddStep *step(const std::string &ckptDir, const std::string &ckptFile, int checkpoint = 3) {
        const std::string id = "cc" + std::to_string(++jobs);
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(id.c_str());
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((id + ".0").c_str());
        st->stepVars()->_checkpoint = checkpoint;
        st->stepVars()->seldomPart()._ckpt_dir = ckptDir.c_str();
        st->stepVars()->seldomPart()._ckpt_file = ckptFile.c_str();
        job->addStep(st);
        if (d->insertJob(job, 0) != 0) return nullptr;
        ScheddStep *s = d->findStep(string((id + ".0").c_str()), "test");
        if (s) held.push_back(s);
        return s;
    }
    void record(const std::string &ckptDir, const std::string &ckptFile, int checkpoint = 3) {
        ScheddStep *s = step(ckptDir, ckptFile, checkpoint);
        ASSERT_NE(s, nullptr);
        d->recordCkptFileName(s);
    }
    std::string list() { return slurp(dir + "/ckpt_file_list"); }
    // Files next to the list that a pass left ("ckpt_file_list_...").
    int savedLists() {
        int n = 0;
        DIR *dp = opendir(dir.c_str());
        while (struct dirent *e = readdir(dp))
            if (std::string(e->d_name).rfind("ckpt_file_list_", 0) == 0) ++n;
        closedir(dp);
        return n;
    }
};

TEST(CkptCleanupTest, TheLineIsTheFileInsideTheStepsCheckpointDirectory) {
    struct Case {
        const char *dir, *file;
        const char *line;  // null: not recorded
    } cases[] = {
        {"/ck", "f.1", "/ck/f.1\n"},
        {"/ck/", "sub/f.2", "/ck//sub/f.2\n"},
        {"/ck", "/ck/sub/f.3", "/ck/sub/f.3\n"},
        {"/ck", "./f.4", "/ck/./f.4\n"},
        {"/", "f.5", "//f.5\n"},
        {"/ck", "/etc/passwd", nullptr},
        {"/ck", "../etc/passwd", nullptr},
        {"/ck", "sub/../../etc/passwd", nullptr},
        {"/ck", "/ck/../ck2/f", nullptr},
        {"/ck", "/ck", nullptr},
        {"/ck", "a\nb", nullptr},
        {"/ck\n/x", "f", nullptr},
        {"ck", "f", nullptr},
        {"", "f", nullptr},
        {"/ck", "", nullptr},
    };
    for (const Case &c : cases) {
        string line("unset"), why;
        const int ok = ckpt_list_line(c.dir, c.file, line, &why);
        if (c.line) {
            EXPECT_EQ(ok, 1) << c.dir << " " << c.file << ": " << why.chars();
            EXPECT_STREQ(line.chars(), c.line) << c.dir << " " << c.file;
        } else {
            EXPECT_EQ(ok, 0) << c.dir << " " << c.file;
            EXPECT_FALSE(why.empty()) << c.dir << " " << c.file;
        }
    }
}

TEST(CkptCleanupTest, CompletedStepsAreRecordedOnlyWhileTheIntervalIsOnAndForCheckpointingSteps) {
    Fixture f;
    f.config("CKPT_CLEANUP_INTERVAL = 0\n");
    f.record("/ck", "off.1");
    EXPECT_EQ(access((f.dir + "/ckpt_file_list").c_str(), F_OK), -1);
    f.config("CKPT_CLEANUP_INTERVAL = 30\n");
    f.record("/ck", "rel.1");
    f.record("/ck", "/ck/abs.1");
    f.record("/ck", "nockpt.1", 2);
    f.record("/ck", "/elsewhere/abs.2");
    f.record("/ck", "bad\nname");
    EXPECT_EQ(f.list(), "/ck/rel.1\n/ck/abs.1\n");
    EXPECT_EQ(
        f.log.count("is not recorded for clean-up: the file is not inside the step's checkpoint directory"),
        1);
    EXPECT_EQ(f.log.count("is not recorded for clean-up: the name holds a newline"), 1);
    struct stat st;
    ASSERT_EQ(stat((f.dir + "/ckpt_file_list").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    testutil::TestUser u;
    if (u.ok) {
        EXPECT_EQ(st.st_uid, u.admin_uid);
    }
}

TEST(CkptCleanupTest, TheListIsNeverWrittenThroughALink) {
    Fixture f;
    f.config("CKPT_CLEANUP_INTERVAL = 30\n");
    const std::string target = f.dir + "/target";
    std::ofstream(target) << "untouched\n";
    ASSERT_EQ(symlink(target.c_str(), (f.dir + "/ckpt_file_list").c_str()), 0);
    f.record("/ck", "f.1");
    EXPECT_EQ(slurp(target), "untouched\n");
    EXPECT_EQ(f.log.count("Cannot open file " + f.dir + "/ckpt_file_list in mode 2101"), 1);
}

// The clean-up program of the passes below: records who runs it and with
// what, says something on its standard error, waits (when asked) until the
// test has recorded a name during its run, and keeps the lines with
// "keep" in its file.
std::string write_program(const std::string &dir) {
    const std::string p = dir + "/cleanup.sh";
    std::ofstream(p)
        << "#!/bin/sh\n"
        << "d=" << dir << "\n"
        << "{ id -u; printf '%s\\n' \"$@\"; cat \"$1\"; } >$d/run.tmp && mv $d/run.tmp $d/run.out\n"
        << "head -c 300 /dev/zero | tr '\\0' e >&2\n"
        << "if [ -e $d/hold ]; then touch $d/started; while [ ! -e $d/go ]; do sleep 0.05; done; fi\n"
        << "grep keep \"$1\" >$d/left; cat $d/left >\"$1\"\n"
        << "exit 3\n";
    chmod(p.c_str(), 0755);
    return p;
}

TEST(CkptCleanupTest, APassRunsTheProgramAsTheAdministratorAndPutsBackWhatItLeaves) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    const std::string program = write_program(f.dir);
    f.config("CKPT_CLEANUP_INTERVAL = 2\nCKPT_CLEANUP_PROGRAM = " + program + "\n");
    f.record("/ck", "keep.1");
    f.record("/ck", "drop.1");
    f.record("/ck", "keep.2");
    std::ofstream(f.dir + "/hold");
    std::thread pass([&] { f.d->ckptCleanupTimer.IntervalAction(); });
    ASSERT_TRUE(wait_for([&] { return access((f.dir + "/started").c_str(), F_OK) == 0; }));
    // Recorded while the program runs: into a new list.
    f.record("/ck", "during.1");
    std::ofstream(f.dir + "/go");
    pass.join();

    std::istringstream run(slurp(f.dir + "/run.out"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(run, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::to_string(u.admin_uid));
    EXPECT_EQ(lines[1].rfind(f.dir + "/ckpt_file_list_", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].size(), (f.dir + "/ckpt_file_list_").size() + 6);
    EXPECT_EQ(lines[2], "2");
    EXPECT_EQ(lines[3], "/ck/keep.1");
    EXPECT_EQ(lines[4], "/ck/drop.1");
    EXPECT_EQ(lines[5], "/ck/keep.2");
    EXPECT_EQ(f.list(), "/ck/during.1\n/ck/keep.1\n/ck/keep.2\n");
    EXPECT_EQ(f.savedLists(), 0);

    EXPECT_EQ(f.log.count("CkptFileCleanup: Invoked checkpoint cleanup program " + program + "."), 1);
    EXPECT_EQ(f.log.count("Output from checkpoint cleanup program:"), 1);
    size_t es = 0, longest = 0;
    for (const std::string &line : f.log.lines()) {
        if (line.empty() || line[0] != '\t') continue;
        std::string piece = line.substr(1);
        if (piece.find_first_not_of('e') != std::string::npos) continue;
        es += piece.size();
        longest = std::max(longest, piece.size());
    }
    EXPECT_EQ(es, 300u);
    EXPECT_LE(longest, 132u);
    EXPECT_EQ(f.log.count("CkptFileCleanup: Checkpoint cleanup program " + program +
                          " completed, termsig = 0, coredump = 0, retcode = 3"),
              1);
}

TEST(CkptCleanupTest, ThePeriodicTimerRunsPassesAndAProgramThatLeavesItsFileGetsTheNamesAgain) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    const std::string program = write_program(f.dir);
    f.config("CKPT_CLEANUP_INTERVAL = 1\nCKPT_CLEANUP_PROGRAM = " + program + "\n");
    f.record("/ck", "keep.a");
    f.d->init_wakeup_timers();
    EXPECT_EQ(f.log.count("init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 1."), 1);
    // Two passes: the kept name is handed over again.
    ASSERT_TRUE(
        wait_for([&] { return f.log.count("Checkpoint cleanup program " + program + " completed") >= 2; }));
    f.d->ckptCleanupTimer.update_interval(0);
    EXPECT_EQ(slurp(f.dir + "/run.out").find("/ck/keep.a"), slurp(f.dir + "/run.out").rfind("/ck/keep.a"));
    EXPECT_NE(slurp(f.dir + "/run.out").find("/ck/keep.a"), std::string::npos);
    // A pass that began before the timer stopped has the list aside until
    // its program ends; then the name is back.
    EXPECT_TRUE(wait_for([&] { return f.list() == "/ck/keep.a\n"; })) << f.list();
}

TEST(CkptCleanupTest, APassWithoutAListOrWithoutAProgramDoesNothingAndLosesNothing) {
    Fixture f;
    const std::string program = write_program(f.dir);
    // No program: the list grows and is never moved.
    f.config("CKPT_CLEANUP_INTERVAL = 5\n");
    f.record("/ck", "drop.1");
    f.d->ckptCleanupTimer.IntervalAction();
    EXPECT_EQ(f.list(), "/ck/drop.1\n");
    EXPECT_EQ(f.savedLists(), 0);
    // A program but no list yet: the move fails, the program does not run
    // and the unique file made for the move does not stay.
    unlink((f.dir + "/ckpt_file_list").c_str());
    f.config("CKPT_CLEANUP_INTERVAL = 5\nCKPT_CLEANUP_PROGRAM = " + program + "\n");
    f.d->ckptCleanupTimer.IntervalAction();
    EXPECT_EQ(f.log.count("CkptFileCleanup: cannot rename " + f.dir + "/ckpt_file_list to " + f.dir +
                          "/ckpt_file_list_"),
              1);
    EXPECT_EQ(access((f.dir + "/run.out").c_str(), F_OK), -1);
    EXPECT_EQ(f.savedLists(), 0);
    // A program that cannot be run: its names come back into the list.
    f.config("CKPT_CLEANUP_INTERVAL = 5\nCKPT_CLEANUP_PROGRAM = " + f.dir + "/missing\n");
    f.record("/ck", "drop.2");
    f.d->ckptCleanupTimer.IntervalAction();
    EXPECT_EQ(f.list(), "/ck/drop.2\n");
}

}  // namespace
