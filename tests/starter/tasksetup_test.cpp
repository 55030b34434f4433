// The task set-up of the job manager: umask texts, the privilege check's
// exit codes, 64-bit process limits, and a main task run as the test user
// with the step's limits, umask, working directory and one file for its
// output and error.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cvapi/api/CvSubmit.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CvUser.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/SerialMgr.h"
#include "tests/TestUser.h"

namespace {

// The text reads as three user, group and other triplets in R, W, X order, and an upper-case
// letter sets its mask bit only in its own position. "XWRXWRXWR" therefore gives 0222, because
// only each middle W stands where a W counts, and lower-case or foreign characters leave their
// bits clear. A short text leaves the remaining bits clear too, so "R" gives 0400.
TEST(TaskSetup, UmaskFromItsNineCharacterText) {
    struct Case {
        const char *text;
        mode_t mask;
    } cases[] = {{"---RWXRWX", 077}, {"RWXRWXRWX", 0777}, {"rwxrwxrwx", 0},   {"", 0},
                 {"R", 0400},        {"-W--W--W-", 0222}, {"xyzRWXRWX", 077}, {"XWRXWRXWR", 0222},
                 {"----W--W-", 022}};
    for (const Case &k : cases) EXPECT_EQ(k.mask, JobMgr::umaskFromText(k.text)) << k.text;
}

// The submitter's text and the task's umask agree for every mask; a step
// without a text (an older submitter) runs with 022, never 0.
TEST(TaskSetup, TheSubmittersUmaskTextGivesTheTasksUmask) {
    // The mask goes to text and back, so both directions must agree on letter positions; 0027, for
    // one, travels as "----W-RWX".
    for (mode_t m : {0000, 0002, 0022, 0027, 0077, 0777})
        EXPECT_EQ(m, JobMgr::stepUmask(cv_umask_text(m))) << std::oct << m << " " << cv_umask_text(m).chars();
    EXPECT_STREQ("----W--W-", cv_umask_text(022).chars());
    EXPECT_STREQ("---RWXRWX", cv_umask_text(077).chars());
    EXPECT_EQ(022u, JobMgr::stepUmask(string()));
}

TEST(TaskSetup, PrivilegeCheckExitCodes) {
    struct Case {
        // A raw wait status, not an exit code: an exit code sits in the second byte, hence the
        // shifts by 8, while the bare 9 is a child killed by signal 9.
        int status;
        int failed;
        const char *part;
        bool supplement;
    } cases[] = {
        {0, 0, "", false},
        {1 << 8, 1, "Cannot set user credentials.", false},
        {2 << 8, 1, "Unable to validate privileges for stdio.", false},
        {255 << 8, 1, "Cannot open stdin file. the text", true},
        {254 << 8, 1, "Cannot open stdout file. the text", true},
        {253 << 8, 1, "Cannot open stderr file. the text", true},
        {128 << 8, 1, "Unable to validate privileges for stdio.", true},
        {4 << 8, 1, "Unable to validate privileges for stdio.", true},
        {9, 1, "Unable to validate privileges for stdio.", false},
    };
    for (const Case &k : cases) {
        string msg;
        EXPECT_EQ(k.failed, JobMgr::checkPrivOutcome(k.status, "the text", "[supplement]", msg)) << k.status;
        // An empty part matches whatever the message holds, so the success row really checks only
        // the result and the absent supplement.
        EXPECT_NE(nullptr, strstr(msg.chars(), k.part)) << k.status << ": " << msg.chars();
        EXPECT_EQ(k.supplement, strstr(msg.chars(), "[supplement]") != nullptr) << k.status;
    }
}

TEST(TaskSetup, ProcessLimitsIn64Bits) {
    struct Case {
        // A soft limit above the hard one is cut to it (300/200 gives 200/200), -1 leaves a limit
        // unset, and -7 as hard ends as unlimited. The last row needs more than 32 bits.
        int64_t soft, hard;
        int64_t want_soft, want_hard;  // -2: unchanged
    } cases[] = {{100, 200, 100, 200}, {300, 200, 200, 200},
                 {-1, 500, 500, 500},  {50, -7, 50, CV_RLIM_INFINITY},
                 {-1, -1, -2, -2},     {5000000000LL, 6000000000LL, 5000000000LL, 6000000000LL}};
    for (const Case &k : cases) {
        // Each case gets its own child, because a lowered hard limit cannot be raised again
        // without privilege and would spoil the later cases.
        pid_t pid = fork();
        if (pid == 0) {
            int64_t s0 = 0, h0 = 0;
            // Read before the set, since the unchanged case is compared with whatever limits the
            // child inherited.
            cv_linux_getrlimit64(RLIMIT_CPU, &s0, &h0);
            ProcessLimit l(CvLimit::LIMIT_CPU);
            l.set_soft(k.soft);
            l.set_hard(k.hard);
            string msg;
            // Exit code 2 tells a failed set from wrong resulting limits, which give 1. Leaving by
            // _exit keeps the child out of the rest of the test run.
            if (l.set(string("s.1.0"), "test", msg) != 0) _exit(2);
            int64_t s = 0, h = 0;
            cv_linux_getrlimit64(RLIMIT_CPU, &s, &h);
            int64_t ws = k.want_soft == -2 ? s0 : k.want_soft, wh = k.want_hard == -2 ? h0 : k.want_hard;
            _exit(s == ws && h == wh ? 0 : 1);
        }
        int st;
        waitpid(pid, &st, 0);
        EXPECT_EQ(0, st) << k.soft << "/" << k.hard;
    }
}

// A file that cannot be opened gives an empty text, so a missing output shows up as failed
// searches in the caller.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(TaskSetup, TheMainTaskRunsAsTheUserWithTheStepsLimitsUmaskDirectoryAndFiles) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    char dir[] = "/tmp/mastertask.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // mkdtemp makes the directory with mode 0700, so the user must own it to enter it and create
    // the output there.
    ASSERT_EQ(0, chown(dir, u.uid, u.gid));
    Job *job = new Job();
    job->get_ref("test");
    job->credential()->fillFromUser(u.name.c_str());
    JobStep *step = new JobStep();
    step->set_id("node7.1.0");
    step->set_umaskText("----W--W-");
    job->addStep(step);
    StepVars *sv = step->stepVars();
    sv->_iwd = dir;
    sv->_output = "task.out";
    sv->_error = "task.out";
    sv->_cpu_limit.set_soft(100);
    sv->_cpu_limit.set_hard(200);
    sv->_file_limit.set_soft(1 << 20);
    sv->_file_limit.set_hard(1 << 21);
    {
        SerialMgr mgr(job);
        StarterProcess p(&mgr, StarterProcess::MASTER_TASK);
        // Each command's output is checked below; the error line sits between pwd and id to show
        // that both streams keep their order in the one file.
        char *argv[] = {(char *)"/bin/sh", (char *)"-c",
                        (char *)"cat /proc/self/limits; umask; pwd; echo to-err >&2; id -u", nullptr};
        char *env[] = {(char *)"PATH=/usr/bin:/bin", nullptr};
        ASSERT_EQ(0, p.setpenv(nullptr, -1, nullptr, const_cast<char *>(u.name.c_str()), 9, env, argv, 0));
        ASSERT_EQ(1, p.wait_for_child(10000));
        EXPECT_EQ(0, p.status());
    }
    std::string out = slurp(std::string(dir) + "/task.out");
    EXPECT_NE(std::string::npos,
              out.find("Max cpu time              100                  200                  seconds"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("Max file size             1048576              2097152              bytes"))
        << out;
    EXPECT_NE(std::string::npos, out.find("0022\n" + std::string(dir) + "\nto-err\n" + std::to_string(u.uid)))
        << "umask, directory, error into the output file, the user's uid:\n"
        << out;
    struct stat st;
    ASSERT_EQ(0, stat((std::string(dir) + "/task.out").c_str(), &st));
    EXPECT_EQ(u.uid, st.st_uid);
    // 0666 & ~022 is 0644.
    EXPECT_EQ(0644u, st.st_mode & 0777) << "0666 less the step's umask 022";
    // An output directory the user cannot write: the task never runs.
    sv->_output = "/root/cannot/task.out";
    {
        // A fresh manager over the same job and step, so this run meets the changed output path.
        SerialMgr mgr(job);
        StarterProcess p(&mgr, StarterProcess::MASTER_TASK);
        char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exit 0", nullptr};
        char *env[] = {nullptr};
        ASSERT_EQ(0, p.setpenv(nullptr, -1, nullptr, const_cast<char *>(u.name.c_str()), 9, env, argv, 0));
        ASSERT_EQ(1, p.wait_for_child(10000));
        EXPECT_TRUE(WIFEXITED(p.status()));
        // An exit status keeps only the low eight bits, so -1 arrives as 255; the script itself
        // would have ended with 0.
        EXPECT_EQ(255, WEXITSTATUS(p.status())) << "the start-up failure ends the child with -1";
    }
    job->rel_ref("test");
    std::string cmd = std::string("rm -rf ") + dir;
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
