// The cvsubmit -P dump of jobs read from job command files: the blocks and
// their nesting, the label layout, and the edge cases of each block.
#include "commands/lib/JobDump.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/base/CvError.h"
#include "cvapi/jcf/JcfParser.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

namespace {

// Addresses become ADDR; the null address the stream prints ("0") stays.
std::string masked(const std::string &dump) {
    // Addresses change from run to run, so exact text can be compared only after they are
    // replaced.
    return std::regex_replace(dump, std::regex("0x[0-9a-f]+"), "ADDR");
}

// Holds the one parsed job and the one temporary file of a test. Both outlive dump, so that
// TearDown can release them even when a check has failed.
class Dump : public ::testing::Test {
  protected:
    void TearDown() override {
        // The job may be null after a failed parse, and deleting null does nothing.
        delete parse.job;
        if (!file.empty()) unlink(file.c_str());
    }
    // The dump of the job a job command file describes.
    std::string dump(const std::string &text) {
        // The file of an earlier dump of the test goes first; TearDown
        // removes the last one.
        if (!file.empty()) unlink(file.c_str());
        // mkstemp writes the final name over the X characters, so this must be a writable array.
        // It also creates the file, which keeps parallel runs from sharing one.
        char name[] = "/tmp/jobdump.XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Only the name is needed from here on, as the text is written through a stream opened by
        // path.
        close(fd);
        file = name;
        // The unnamed stream is destroyed at the end of this statement. That flushes and closes
        // the file before the parser opens it.
        std::ofstream(file) << text;
        // Fixed values keep the dump independent of the account and directory the test runs in.
        JcfContext ctx;
        ctx.user = "tester";
        ctx.group = "staff";
        ctx.cwd = "/home/tester";
        CvError *err = nullptr;
        EXPECT_EQ(cvparseM(file.c_str(), parse, ctx, &err), 0);
        delete err;
        // Without a job there is nothing to print. The check on the parser's result has already
        // recorded the failure.
        if (!parse.job) return "";
        // The number and the host are set by hand after parsing; the expected Job::number and
        // Job::scheddHost lines rely on them.
        parse.job->set_number(7);
        parse.job->set_schedd_host("node1");
        std::ostringstream out;
        print_job(parse.job, out);
        return out.str();
    }
    JcfParse parse;
    // An empty name also means that there is no file to remove.
    std::string file;
};

TEST_F(Dump, OneStepJobInBlockOrderWithLabelsInTwentySixColumns) {
    std::string d =
        masked(dump("# @ job_name = demo\n# @ executable = /bin/echo\n# @ arguments = hi there\n"
                    "# @ environment = A=1; B=2\n# @ hold = user\n# @ queue\n"));
    // Blocks in their order, each opened and closed by its banner.
    std::vector<std::string> order;
    std::istringstream in(d);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("----------", 0) == 0) order.push_back(l);
    // A block prints the same banner when it opens and when it closes, so the list reads like
    // brackets. print_envref sits inside print_stepvars, while print_steplist closes before
    // print_step opens, so the steps are not nested in it. Comparing the whole list catches a
    // block that is missing, doubled or misplaced.
    const std::vector<std::string> want = {
        "---------- print_job        ----------", "---------- print_credential ----------",
        "---------- print_credential ----------", "---------- print_environment ---------",
        "---------- print_environment ---------", "---------- print_steplist   ----------",
        "---------- print_steplist   ----------", "---------- print_step       ----------",
        "---------- print_stepvars   ----------", "---------- print_envref     ----------",
        "---------- print_envref     ----------", "---------- print_stepvars   ----------",
        "---------- print_node       ----------", "---------- print_task       ----------",
        "---------- print_taskvars   ----------", "---------- print_taskvars   ----------",
        "---------- print_task       ----------", "---------- print_node       ----------",
        "---------- print_step       ----------", "---------- print_job        ----------"};
    EXPECT_EQ(order, want);
    // Labels are padded to 26 columns before the colon; a longer one, such as
    // StepVars::restart_from_ckpt, is followed by the colon at once. TRUE often carries a trailing
    // blank to match the width of FALSE. The coreLimit entry stops before its number and leaves
    // that unchecked.
    const char *lines[] = {
        "Job::                     :ADDR\n",
        "Job::number               :7\n",
        "Job::name()               :demo\n",
        "Job::scheddHost           :node1\n",
        "Job::isBatch              :TRUE \n",
        "Job::isInteractive        :FALSE\n",
        "Credential::afsToken      :0\n",
        "StepList::stepCount       :1\n",
        "StepList::isSequential(F) :TRUE \n",
        "Job::stepCount            :1\n",
        "Step::mode                :SERIAL\n",
        "Step::isSliceNotShared    :FALSE\n\nStep::flags()             :USER_HOLD\n\n",
        "StepVars::jobClass        :No_Class\n",
        "StepVars::hold            :USER_HOLD\n",
        "StepVars::restart_from_ckpt:FALSE\n",
        "StepVars::restart_on_same_nodes:FALSE\n",
        "StepVars::coreLimit       : S = ",
        "StepVars::blocking        :UNSPECIFIED\n",
        "EnvRef::A=1\nEnvRef::B=2\n",
        "Step::nodeCount           :1\n",
        "Node::taskCount           :1\n",
        "Task::parallelType        :UNSPECIFIED\n",
        "TaskVars::executable      :/bin/echo\n",
        "TaskVars::execArgs        :hi there\n",
        "TaskVars::execBase        :echo\n",
        "TaskVars::execPath        :/bin\n",
    };
    // Each entry is searched for on its own, so order is checked only within entries that span
    // several lines.
    for (const char *l : lines) EXPECT_NE(d.find(l), std::string::npos) << l << "\nin:\n" << d;
}

TEST_F(Dump, EdgeCasesOfTheBlocks) {
    // Each row names text that must appear and text that must not. The absent column matters where
    // a default should print nothing: "bulkxfer = no" must leave out the flags line altogether. In
    // the limits row the hard value comes first in the keyword but second in the dump:
    // "2000000,1000000" prints S = 1000000 H = 2000000. A single value fills both, as 64 does.
    struct Case {
        const char *file;
        std::vector<std::string> present, absent;
    } cases[] = {
        // No flag bit set: two empty lines in a row after the sharing lines.
        {"# @ executable = /bin/true\n# @ queue\n",
         {"Step::isSliceNotShared    :FALSE\n\n\n---------- print_stepvars",
          "EnvRef::Vector<string>    :0\n"},
         {"Step::flags()", "EnvRef::A"}},
        // Both hold kinds, in the bit order.
        {"# @ hold = usersys\n# @ queue\n",
         {"Step::flags()             :SYSTEM_HOLD\nStep::flags()             :USER_HOLD\n",
          "StepVars::hold            :USERSYS_HOLD\n"},
         {}},
        // Bulk transfer asked: its flag after the hold's.
        {"# @ hold = user\n# @ bulkxfer = yes\n# @ queue\n",
         {"Step::flags()             :USER_HOLD\nStep::flags()             :BULKXFER\n"},
         {}},
        {"# @ bulkxfer = no\n# @ queue\n", {}, {"Step::flags()"}},
        // The massively parallel line: only isVelQuon is TRUE.
        {"# @ job_type = velquon\n# @ queue\n",
         {"Step::mode                :VELQUON\n", "Step::isVelQuon           :TRUE \n",
          "Step::isSerial            :FALSE\n", "Step::isParallel          :FALSE\n"},
         {}},
        // Three steps: three environment lines and three step addresses.
        {"# @ queue\n# @ queue\n# @ queue\n", {"Job::stepCount            :3\n"}, {}},
        // What the step keeps of the restart, checkpoint, limit and
        // node-usage keywords.
        {"# @ restart = no\n# @ restart_from_ckpt = yes\n# @ restart_on_same_nodes = yes\n"
         "# @ checkpoint = yes\n# @ ckpt_execute_dir = /ckpt/run\n# @ queue\n",
         {"StepVars::restart_from_ckpt:TRUE \n", "StepVars::restart_on_same_nodes:TRUE \n",
          "StepVars::restart         :FALSE\n", "StepVars::ckptExecuteDir  :/ckpt/run\n",
          "StepVars::ckptExecDirSrc  :FROM_JOB\n"},
         {}},
        {"# @ restart = yes\n# @ queue\n",
         {"StepVars::restart         :TRUE \n", "StepVars::restart_from_ckpt:FALSE\n",
          "StepVars::ckptExecDirSrc  :NOT_SET\n"},
         {}},
        {"# @ as_limit = 2000000,1000000\n# @ memlock_limit = 3000000\n# @ nofile_limit = 64\n# @ queue\n",
         {"StepVars::asLimit         : S = 1000000  H = 2000000\n",
          "StepVars::memlockLimit    : S = 3000000  H = 3000000\n",
          "StepVars::nofileLimit     : S = 64  H = 64\n"},
         {}},
        {"# @ job_type = parallel\n# @ node_usage = not_shared\n# @ queue\n",
         {"Step::sharing             :NOT_SHARED\n", "Step::isNotShared         :TRUE \n",
          "Step::isShared            :FALSE\n"},
         {}},
        {"# @ job_type = parallel\n# @ node_usage = slice_not_shared\n# @ queue\n",
         {"Step::sharing             :SLICE_NOT_SHARED\n", "Step::isSliceNotShared    :TRUE \n"},
         {}},
        // A network statement's adapter requirement, with its level.
        {"# @ job_type = parallel\n# @ network.MPI = sn_single,not_shared,US,HIGH\n# @ queue\n",
         {"AdapterReq::sharing       :NOT_SHARED\n", "AdapterReq::isUS          :TRUE\n",
          "AdapterReq::comm_level    :HIGH\n"},
         {}},
        {"# @ job_type = parallel\n# @ network.MPI = sn_single,shared,IP,AVERAGE\n# @ queue\n",
         {"AdapterReq::comm_level    :AVERAGE\n"},
         {}},
        {"# @ job_type = parallel\n# @ node_usage = shared\n# @ queue\n",
         {"Step::sharing             :SHARED\n", "Step::isShared            :TRUE \n"},
         {}},
        // A parallel step's master task and its parallel tasks.
        {"# @ job_type = parallel\n# @ executable = /bin/hostname\n# @ node = 2\n"
         "# @ tasks_per_node = 2\n# @ queue\n",
         {"Task::isMaster            :TRUE \nTask::parallelType        :MASTER\n",
          "Task::isMaster            :FALSE\nTask::parallelType        :PARALLEL\n"},
         {"Task::parallelType        :UNSPECIFIED\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The rows share one fixture, so the previous job and file are released by hand. This has
        // to come before parse is reset, or the pointer to the job would be lost. The reset and
        // the clear must then follow, or the same job would be deleted and the same file unlinked
        // a second time. On the first row there is nothing to release.
        TearDown();
        parse = JcfParse();
        file.clear();
        std::string d = masked(dump(c.file));
        // The failure message carries the whole dump, since a missing line is often there with
        // another value.
        for (const std::string &p : c.present) EXPECT_NE(d.find(p), std::string::npos) << p << "\nin:\n" << d;
        for (const std::string &a : c.absent) EXPECT_EQ(d.find(a), std::string::npos) << a;
    }
    // One environment line and one step-list line per step.
    size_t env = 0, listed = 0;
    std::string d = masked(dump("# @ queue\n# @ queue\n# @ queue\n"));
    // Each search starts one character past the last hit; starting at the hit itself would find it
    // again forever.
    for (size_t p = d.find("Job::Environment"); p != std::string::npos; p = d.find("Job::Environment", p + 1))
        ++env;
    for (size_t p = d.find("StepList::jobstep"); p != std::string::npos;
         p = d.find("StepList::jobstep", p + 1))
        ++listed;
    EXPECT_EQ(env, 3u);
    EXPECT_EQ(listed, 3u);
}

// A ctime text already ends with a newline. Printing another after it would put an empty line
// before the next label, which the last check in the loop looks for.
TEST_F(Dump, TimesEndWithTheirOwnNewlineOnly) {
    std::string d = dump("# @ startdate = 01/02/2030 03:04\n# @ queue\n");
    for (const char *name :
         {"Job::queued               :", "Job::completed            :", "Stepvars::startdate       :"}) {
        size_t p = d.find(name);
        // Without the label the offsets below would be meaningless, so the test stops here.
        ASSERT_NE(p, std::string::npos) << name;
        // The value runs from column 27, after the 26 columns of the label and its colon, up to
        // this newline.
        size_t e = d.find('\n', p);
        // A ctime text: "Www Mmm dd hh:mm:ss yyyy", then the next label.
        EXPECT_TRUE(
            std::regex_match(d.substr(p + 27, e - p - 27),
                             std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}")))
            << d.substr(p, e - p);
        EXPECT_NE(d[e + 1], '\n') << name;
    }
    // The pattern above accepts any year, so this search ties the dump to the startdate keyword.
    EXPECT_NE(d.find("2030\n"), std::string::npos);
}

// The job is built directly and not parsed, because every job command file in the tests above
// queues a step. It lives on the stack, so the fixture and its cleanup are not needed.
TEST(DumpJob, AJobWithoutStepsHasEmptyBlocks) {
    Job job;
    std::ostringstream out;
    print_job(&job, out);
    std::string d = out.str();
    // An opening banner directly followed by its closing one means that the block is empty.
    EXPECT_NE(d.find("---------- print_environment ---------\n---------- print_environment ---------\n"),
              std::string::npos);
    EXPECT_EQ(d.find("StepList::jobstep"), std::string::npos);
    // The count is the last line before the job's closing banner, which leaves no room for a step
    // block between them.
    EXPECT_NE(d.find("Job::stepCount            :0\n---------- print_job        ----------\n"),
              std::string::npos);
    // The trailing blanks are part of the search: without them it would also match print_steplist
    // and print_stepvars.
    EXPECT_EQ(d.find("print_step       "), std::string::npos);
}

}  // namespace
