// A job queue file written by an earlier build of the job queue daemon (its
// journal, in data/journal.job_queue.v1: one job submitted by cvsubmit with
// texts of 23 characters, longer ones and ones most jobs leave empty) loads
// with every field, and a job stored again from it reads back the same,
// with what this build keeps beyond the earlier fields.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"

namespace {

std::string str(const string &s) { return s.chars(); }

// The fields the earlier daemon stored, as its job command file set them.
void expect_stored_fields(Job *job, const char *what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(str(job->id()), "vm.1");
    EXPECT_EQ(str(job->name()), "name_of_twenty_three_ch");  // 23: the longest text kept inline
    EXPECT_EQ(job->stepCount(), 1);
    ASSERT_EQ(job->executables().size(), 1);
    EXPECT_EQ(str(job->executables()[0]), "/tmp/corvane-bench.V4S7kj/tiny.sh");
    UiLink<Step> *c = nullptr;
    LmStep *st = dynamic_cast<LmStep *>(job->getFirstStep(c));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(str(st->id()), "vm.1.0");
    EXPECT_EQ(str(st->umaskText()), "----W--W-");
    StepVars *sv = st->stepVars();
    EXPECT_EQ(str(sv->_step_class), "No_Class");
    EXPECT_EQ(str(sv->_group), "No_Group");
    EXPECT_EQ(str(sv->seldom()._ckpt_dir), "/tmp/checkpoint-directory-of-some-length");
    EXPECT_EQ(str(sv->seldom()._ckpt_file), "ckptfile");
    EXPECT_EQ(str(sv->_comment), "a comment longer than twenty-three characters");
    EXPECT_EQ(str(sv->_preferences), "(Memory >= 64)");
    EXPECT_EQ(str(sv->_output), "/tmp/out.$(jobid)");
    EXPECT_EQ(str(sv->_error), "/tmp/err");
    EXPECT_EQ(str(sv->_notify_user), "someone@example.org");
    EXPECT_EQ(str(sv->_shell), "/bin/bash");
    EXPECT_TRUE(sv->_dependency.empty());
    EXPECT_TRUE(sv->seldom()._dstg_dependency.empty());
    EXPECT_EQ(sv->_wall_clock_limit.hard(), -1);
    UiLink<Node> *nc = nullptr;
    Node *node = st->getFirstNode(nc);
    ASSERT_NE(node, nullptr);
    UiLink<Task> *tc = nullptr;
    Task *task = node->getFirstTask(tc);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(str(task->executable()), "/tmp/corvane-bench.V4S7kj/tiny.sh");
    EXPECT_EQ(str(task->arguments()), "one two three");
}

std::vector<Job *> read_jobs(const std::string &path) {
    static std::vector<Job *> read;
    read.clear();
    JobQueue q(path.c_str(), O_RDWR, 0600, nullptr, nullptr);
    q.scan([](Job *j) { read.push_back(j); });
    return read;
}

TEST(OldQueueFile, AnEarlierDaemonsJobLoadsWithEveryFieldAndStoresAgainTheSame) {
    Job::registerAlloc(LmJob::createLmJob);
    Step::registerAlloc(LmStep::createLmStep);
    char tmpl[] = "/tmp/corvane-oldqueue.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // What the earlier daemon left: an empty base and the journal.
    for (const char *f : {"job_queue.dir", "job_queue.pag"}) std::ofstream(dir + "/" + f);
    {
        std::ifstream in(std::string(CV_SOURCE_DIR) + "/tests/schedd/data/journal.job_queue.v1",
                         std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(dir + "/journal.job_queue", std::ios::binary) << in.rdbuf();
    }
    for (const char *f : {"job_queue.dir", "job_queue.pag", "journal.job_queue"})
        chmod((dir + "/" + f).c_str(), 0660);

    std::vector<Job *> jobs = read_jobs(dir + "/job_queue");
    ASSERT_EQ(jobs.size(), 1u);
    expect_stored_fields(jobs[0], "as the earlier daemon stored it");
    // The earlier daemon kept no fan-out of the step's start: none read.
    UiLink<Step> *sc = nullptr;
    LmStep *old_step = dynamic_cast<LmStep *>(jobs[0]->getFirstStep(sc));
    ASSERT_NE(old_step, nullptr);
    EXPECT_EQ(old_step->hierFanOut, 0);
    old_step->hierFanOut = 3;

    // Stored again into a new queue by this build and read back.
    const std::string again = dir + "/again";
    {
        JobQueue q(again.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_EQ(q.store(jobs[0], 0), 0);
    }
    delete jobs[0];
    std::vector<Job *> back = read_jobs(again);
    ASSERT_EQ(back.size(), 1u);
    expect_stored_fields(back[0], "stored again by this build");
    sc = nullptr;
    LmStep *back_step = dynamic_cast<LmStep *>(back[0]->getFirstStep(sc));
    ASSERT_NE(back_step, nullptr);
    EXPECT_EQ(back_step->hierFanOut, 3);
    delete back[0];
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

}  // namespace
