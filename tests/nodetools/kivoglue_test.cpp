// The checkpoint glue the four checkpoint programs compile in, compiled
// into this test: the callback's argument line on descriptor 1, the node
// lists of a step, the library's configuration record, and the job
// information file that carries the step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../pool/PoolHarness.h"
#include "KivoJob.h"
#include "nodetools/kivo.h"

const char *const cmdName = "cv_kivo-test";

namespace {

struct Callback {
    int rc = -1;
    std::string out;
    bool closed = false;  // descriptor 1 was closed after the line
};

// Runs the callback with descriptor 1 on a pipe.
Callback call(kivo_mode_t mode, std::vector<std::string> args) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fflush(stdout);
    const int saved = dup(1);
    dup2(p[1], 1);
    close(p[1]);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    char *nodes[] = {const_cast<char *>("n1")};
    Callback c;
    c.rc = kivo_init_callback(mode, 1, nodes, const_cast<char *>("255.0.0.0"), nodes, int(argv.size()),
                              argv.empty() ? nullptr : argv.data(), nullptr);
    c.closed = fcntl(1, F_GETFD) == -1;
    dup2(saved, 1);
    close(saved);
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) c.out.append(buf, size_t(n));
    close(p[0]);
    return c;
}

TEST(KivoGlue, TheCallbackWritesEachArgumentAndABlankThenANewlineAndClosesItsOutput) {
    struct Case {
        kivo_mode_t mode;
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {0, {"a", "b", "c"}, 0, "a b c \n"},
        {1, {"/opt/kivo/bin/kivos"}, 0, "/opt/kivo/bin/kivos \n"},
        {2, {"a", "b", "c"}, 1, ""},
        {0, {}, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out + " mode " + std::to_string(c.mode));
        const Callback got = call(c.mode, c.args);
        EXPECT_EQ(got.rc, c.rc);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.closed, c.rc == 0);
    }
}

TEST(KivoGlue, TheNodeListsBeginWithTheStepsOwnEntryAndFollowEveryMachineOfEveryNode) {
    kivotest::StepSpec spec;
    spec.nodes = {{{"m1", "v1"}, {"m2", "v2"}}, {{"m3", "v3"}, {"m4", "v4"}}};
    Job *job = kivotest::kivo_job(spec);
    int count = 0;
    char **nodes = nullptr, **vnodes = nullptr;
    buildNodeList(job, &count, &nodes, &vnodes);
    ASSERT_EQ(count, 5);
    const char *want[5][2] = {{"m1", "10.9.0.1"}, {"m1", "v1"}, {"m2", "v2"}, {"m3", "v3"}, {"m4", "v4"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(nodes[i], want[i][0]) << i;
        EXPECT_STREQ(vnodes[i], want[i][1]) << i;
    }
    freeNodeList(count, nodes, vnodes);
    delete job;
    // A machine without its virtual-address machine.
    spec.nodes = {{{"m1", "v1"}, {"m2", ""}}};
    job = kivotest::kivo_job(spec);
    try {
        buildNodeList(job, &count, &nodes, &vnodes);
        ADD_FAILURE() << "no error";
    } catch (CvError *e) {
        EXPECT_EQ(std::string(e->explanation().chars()),
                  "NodeMachineUsage object for machine m2 does not exist.\n");
        delete e;
    }
    delete job;
}

TEST(KivoGlue, TheConfigurationRecordTakesTheLibrarysVariables) {
    setenv("KIVO_LOG_FILE", "/l/kivo.log", 1);
    setenv("KVO_LOG_PRIORITY", "DEBUG", 1);
    unsetenv("KIVO_KIVOS_LOG");
    setenv("KIVO_FD_RESTORESTDIO0", "1", 1);
    _kivo_cfg_t c;
    memset(&c, 0x5a, sizeof c);
    setupKivoConfig(&c);
    EXPECT_STREQ(c.log_file, "/l/kivo.log");
    EXPECT_STREQ(c.kvo_log_priority, "DEBUG");
    EXPECT_EQ(c.kivos_log, nullptr);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_STREQ(c.restore_stdio0, "1");
}

TEST(KivoGlue, TheJobInformationFileCarriesTheStepToGetJobInfo) {
    pool::Pool p;
    const std::string file = p.dir + "/cvjob.node7.42.0";
    kivotest::StepSpec spec;
    spec.nodes = {{{"m1", "v1"}}};
    ASSERT_EQ(kivotest::write_job(spec, file), "");
    setenv("CORV_JOBINFO_FILE", file.c_str(), 1);
    Job *job = getJobInfo();
    UiLink<Step> *c = nullptr;
    Step *s = job->getFirstStep(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->ckptJobId().chars()), "ck7");
    EXPECT_EQ(std::string(s->_primary_network.chars()), "net0");
    EXPECT_EQ(std::string(s->_virtual_netmask.chars()), "255.255.255.0");
    EXPECT_EQ(std::string(dynamic_cast<JobStep *>(s)->stepVars()->seldom()._ckpt_file.chars()), "job7");
    job->rel_ref("cv_get_job_info");
    // No file, a missing file, a file that holds no job.
    struct Case {
        const char *file;
        const char *text;
    } cases[] = {
        {nullptr, "No jobinfo file has been provided.\n"},
        {"/nonexistent/cvjob",
         "cv_get_job_info: Cannot read the job information file /nonexistent/cvjob: No such file or "
         "directory\n"},
    };
    for (const Case &k : cases) {
        if (k.file)
            setenv("CORV_JOBINFO_FILE", k.file, 1);
        else
            unsetenv("CORV_JOBINFO_FILE");
        try {
            getJobInfo();
            ADD_FAILURE() << "no error";
        } catch (CvError *e) {
            EXPECT_EQ(std::string(e->explanation().chars()), k.text);
            delete e;
        }
    }
    pool::write_file(p.dir + "/junk", "not a job at all");
    setenv("CORV_JOBINFO_FILE", (p.dir + "/junk").c_str(), 1);
    EXPECT_THROW(getJobInfo(), CvError *);
}

}  // namespace
