// The checkpoint data the job managers make without running anything:
// the checkpoint and restart file names (the alternation by the newest
// existing file, a relative or absolute ckpt_file, the checkpoint library's
// directory form) and the restart data with its four-digit count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cvapi/model/CkptParms.h"
#include "cvapi/model/Job.h"
#include "starter/jobmgr/JobMgr.h"
#include "tests/support/FakeStartd.h"
#include "tests/pool/PoolHarness.h"

namespace {

// Checks two things a job manager works out from a step's variables without starting the step: the
// names from setCkptFileNames and the text from setRestartData. Manager builds a job with one
// step, creates a parallel or serial manager for it, and hands out the step's variables through
// vars(), which a test fills in before it calls the manager. The file-name tests first lay out a
// directory inside a Pool, because the answer depends on the checkpoints found there. The
// restart-data tests need no files and compare the returned text.
struct Manager {
    explicit Manager(int stepType = 0) {
        job = pool::starter_job("node7.42", 42, "node7.42.0", 0, stepType);
        job->set_name("ckjob");
        UiLink<Step> *c = nullptr;
        // The cast is unchecked, so it holds only while the job's first step really is a JobStep.
        step = static_cast<JobStep *>(job->getFirstStep(c));
        mgr = JobMgr::create(stepType == 1 ? JobMgr::PARALLEL : JobMgr::SERIAL, job);
    }
    ~Manager() { delete mgr; }
    StepVars &vars() { return *step->stepVars(); }
    Job *job;
    JobStep *step;
    JobMgr *mgr;
};

// Sets access and modification time to `age` seconds before now, so a larger age means an older
// file. Explicit times keep the order of two checkpoints independent of how fast the test writes
// them: ages 10 and 5 make state.0 five seconds older than state.1.
void touch(const std::string &path, int age) {
    pool::write_file(path, "x");
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age;
    t[1] = t[0];
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(CkptFileNames, AlternateByTheNewestCheckpointAndFollowTheFileForm) {
    pool::Pool p;
    struct Case {
        const char *name;
        int stepType;
        int flags;
        const char *file;                                   // ckpt_file ("@" is the pool directory)
        std::vector<std::pair<std::string, int>> existing;  // file, age in seconds
        std::string newFile, oldFile, errFile;
    } cases[] = {
        {"first checkpoint", 0, 0, "state", {}, "/d/state.0", "/d/state.1", "/d/state.err"},
        {"after the first", 0, 0, "state", {{"state.0", 5}}, "/d/state.1", "/d/state.0", "/d/state.err"},
        {"after the second",
         0,
         0,
         "state",
         {{"state.0", 10}, {"state.1", 5}},
         "/d/state.0",
         "/d/state.1",
         "/d/state.err"},
        {"absolute file", 0, 0, "@/abs", {}, "@/abs.0", "@/abs.1", "@/abs.err"},
        {"library directory form",
         1,
         0x100,
         "lib",
         {{"lib/ckpt_0", 5}},
         "/d/lib/ckpt_1",
         "/d/lib/ckpt_0",
         "/d/lib/ckpt_err"},
    };
    // "/d/state.0" becomes the pool directory plus "/d/state.0", and "@/abs.0" the pool directory
    // plus "/abs.0". Text with neither prefix, such as "lib", comes back unchanged.
    auto expand = [&](const std::string &s) {
        std::string out = s;
        if (out.rfind("/d/", 0) == 0) out = p.dir + "/d/" + out.substr(3);
        if (out.rfind("@", 0) == 0) out = p.dir + out.substr(1);
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = p.dir + "/d";
        // Rebuilt for each case, or a checkpoint left by the case before would count as the newest
        // existing file.
        system(("rm -rf " + dir + " && mkdir -p " + dir + "/lib").c_str());
        for (auto &e : c.existing) touch(dir + "/" + e.first, e.second);
        Manager m(c.stepType);
        m.vars()._flags = c.flags;
        m.vars().seldomPart()._ckpt_dir = dir.c_str();
        m.vars().seldomPart()._ckpt_file = expand(c.file).c_str();
        if (c.file[0] != '@') m.vars().seldomPart()._ckpt_file = c.file;
        string n, e, o;
        // The results come back as new, error, old, while Case lists new, old, error.
        m.mgr->setCkptFileNames(n, e, o);
        EXPECT_EQ(expand(c.newFile), n.chars());
        EXPECT_EQ(expand(c.oldFile), o.chars());
        EXPECT_EQ(expand(c.errFile), e.chars());
    }
}

// A SavoPlex step's checkpoints are written by the master too: the starter
// picks the file the master picks, the one after the newer complete
// checkpoint (a file with its "time" line), whatever else the directory
// holds.
TEST(CkptFileNames, ASavoPlexStepPicksTheFileTheMasterPicks) {
    pool::Pool p;
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> existing;  // file, contents
        const char *newFile;
    } cases[] = {
        {"no checkpoint yet", {}, "ckpt_1"},
        {"only the first complete", {{"ckpt_0", "time 100\n"}}, "ckpt_1"},
        {"the second newer", {{"ckpt_0", "time 100\n"}, {"ckpt_1", "time 200\n"}}, "ckpt_0"},
        {"the first newer", {{"ckpt_0", "time 300\n"}, {"ckpt_1", "time 200\n"}}, "ckpt_1"},
        {"an unfinished file after a complete one",
         {{"ckpt_1", "time 200\n"}, {"ckpt_0", "partial"}},
         "ckpt_0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = p.dir + "/d";
        system(("rm -rf " + dir + " && mkdir -p " + dir + "/lib").c_str());
        // Files are written in list order with no set age, so the "time" value has to decide: in
        // "the first newer" ckpt_1 is written last, yet ckpt_0 with time 300 counts as newer and
        // ckpt_1 is the one to write next.
        for (auto &e : c.existing) pool::write_file(dir + "/lib/" + e.first, e.second);
        Manager m(1);
        m.vars()._flags = 0x100;
        m.vars().seldomPart()._ckpt_dir = dir.c_str();
        m.vars().seldomPart()._ckpt_file = "lib";
        string n, e, o;
        m.mgr->setCkptFileNames(n, e, o);
        EXPECT_EQ(dir + "/lib/" + c.newFile, n.chars());
        // Ties the starter's choice to the tag function: tag 0 means ckpt_1 is next, any other tag
        // ckpt_0. Index 5 of "ckpt_1" is its digit. With no checkpoint at all the tag must
        // therefore be 0 as well.
        EXPECT_EQ(getSavoplexCkptTag(string((dir + "/lib").c_str())) == 0 ? 1 : 0, c.newFile[5] - '0');
    }
}

TEST(CkptRestartData, CountedEnvironmentLinesWithAndWithoutAnAccount) {
    {
        Manager m;
        m.vars()._step_class = "small";
        m.vars()._group = "grp";
        // The caller owns the returned buffer and releases it with free(), so the text is copied
        // first.
        char *d = m.mgr->setRestartData();
        ASSERT_NE(nullptr, d);
        const std::string text = d;
        free(d);
        // Position 0 means the text starts this way. The count 0008 covers the seven names listed
        // here and CORV_PID, checked below.
        EXPECT_EQ(0u,
                  text.find("CORVENVC 0008 CORV_STEP_ID=node7.42.0\nCORV_COMM_DIR=\nCORV_JOB_NAME=ckjob\n"
                            "CORV_STEP_CLASS=small\nCORV_STEP_ACCT=\nCORV_STEP_GROUP=grp\nCORV_STARTD_PORT="))
            << text;
        EXPECT_NE(std::string::npos, text.find("\nCORV_PID=" + std::to_string(getpid()) + "\n")) << text;
    }
    {
        Manager m(1);
        m.vars()._account = "acct7";
        // This variable is expected as the words "RESTART_SLEEP 30" in the tail and not as a
        // counted line, so the count stays at 0008.
        m.mgr->environment().addUserVar(new string("MP_KYV_RESTART_SLEEP=30"));
        char *d = m.mgr->setRestartData();
        ASSERT_NE(nullptr, d);
        const std::string text = d;
        free(d);
        EXPECT_EQ(0u, text.find("ENVC 0008 CORV_STEP_ID=node7.42.0\n")) << text;
        EXPECT_NE(std::string::npos, text.find("\nCORV_STEP_ACCT=acct7\n")) << text;
        const std::string tail = "\n RESTART_SLEEP 30 BATCH 1 ";
        // Must stop the test on a short text: the unsigned subtraction below would wrap and substr
        // would throw.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
    }
    {
        Manager m(1);
        // Unlike MP_KYV_RESTART_SLEEP, this one is an ordinary line: the count rises from 8 to 9
        // and the tail holds only BATCH.
        m.mgr->environment().addUserVar(new string("MP_CHILD_RESTART_SLEEP=5"));
        char *d = m.mgr->setRestartData();
        const std::string text = d ? d : "";
        free(d);
        EXPECT_EQ(0u, text.find("ENVC 0009 ")) << text;
        EXPECT_NE(std::string::npos, text.find("\nMP_CHILD_RESTART_SLEEP=5\n BATCH 1 ")) << text;
    }
}

}  // namespace
