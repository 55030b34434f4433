// The job builder's writer and reader together, without a window: a job
// saved, opened again and saved under a new name gives the same file, for
// a serial job with most of its keywords, a two-step parallel job with its
// node and network statements, and Vel Quon jobs.
// The job model before the X headers (which define Status).
#include "cvapi/model/Job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/jcf/JcfParser.h"
#include "BuilderFiles.h"

namespace {

// A plain function has no fixture to write to, so the captured text lives here. It piles up until
// it is cleared, and SetUp and round_trip clear it so that a test judges only the messages of its
// own steps.
std::string said;
void capture(const char *text) { said += text; }

std::string slurp(const std::string &path) { return bldfiles::file_text(path); }

class RoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        bldfiles::records_only(capture);
        bld_read_ui = bld_read_ui_none();
        said.clear();
        // The field is released with free, so the new value has to come from strdup; a string
        // literal here would break the next free.
        free(config_info.scheduler_type);
        config_info.scheduler_type = strdup("BACKFILL");
        bld_clear_shown();
        // mkdtemp writes the final name over the X's, so the template is a local array and not a
        // literal. The path is copied into dir before the array goes out of scope.
        char tmpl[] = "/tmp/xcorv_roundtrip_XXXXXX";
        dir = mkdtemp(tmpl);
        // With a null buffer getcwd allocates the result itself, hence the free. The root stands
        // in when there is no answer, so TearDown still has a directory to return to.
        char *cwd = getcwd(nullptr, 0);
        start_dir = cwd ? cwd : "/";
        free(cwd);
    }
    // Steps out of the test's directory before deleting it, because a job with a work directory
    // may have left the process inside it.
    void TearDown() override {
        // Initialdir changes the directory the front end works in.
        EXPECT_EQ(chdir(start_dir.c_str()), 0);
        bldfiles::records_done();
        bld_read_ui = bld_read_ui_none();
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    // Saves the job, opens the file, saves it under a new name: both
    // files, and what the read said.
    void round_trip(std::string *first, std::string *second, std::string *read_said) {
        // The results go out through pointers because ASSERT_EQ can only stand in a function
        // returning void. It leaves only this helper: after a failed read expect_same carries on
        // with an empty second text, and its comparison fails as well.
        std::string a = dir + "/first.cmd", b = dir + "/second.cmd";
        cmdSaveJob(a.c_str(), 1);
        *first = slurp(a);
        // Starts from fresh steps, as expect_cases does before each build, so that the second save
        // shows what the read brought in and not the job still in memory.
        fresh_procs();
        said.clear();
        ASSERT_EQ(build_restore(a.c_str(), 0), 1);
        *read_said = said;
        cmdSaveJob(b.c_str(), 1);
        *second = slurp(b);
    }
    // The round trip gives the same file, and the read doubts nothing.
    void expect_same(const std::vector<std::string> &lines) {
        // Each entry of lines is searched as plain text and may span several lines, which also
        // pins their order. The search is needed beside the comparison: a keyword the writer drops
        // is missing from both files, and they would still be equal.
        std::string first, second, read_said;
        round_trip(&first, &second, &read_said);
        for (const std::string &l : lines)
            EXPECT_NE(first.find(l), std::string::npos) << l << "\nnot in\n" << first;
        EXPECT_EQ(second, first);
        EXPECT_EQ(read_said.find("2539-"), std::string::npos) << read_said;
        EXPECT_EQ(read_said.find("XEMSG"), std::string::npos) << read_said;
        // cvsubmit's parser takes every line too.
        JcfParse parse;
        JcfContext ctx;
        ctx.user = "tester";
        ctx.group = "staff";
        ctx.cwd = dir;
        // Stays null when the parser has nothing to report, which the message allows for, and
        // deleting null does nothing. The parsed job is this function's to delete too.
        CvError *err = nullptr;
        EXPECT_EQ(cvparseM((dir + "/first.cmd").c_str(), parse, ctx, &err), 0)
            << (err ? err->text().chars() : "") << "\n"
            << first;
        delete err;
        delete parse.job;
    }
    // One job a case, of the job type with the executable: each built,
    // then round-tripped with its line.
    struct Case {
        // Runs after expect_cases has set the job type and the executable, so a case sets only
        // what makes it different.
        std::function<void()> build;
        const char *line;
    };
    void expect_cases(int job_type, const char *executable, const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            // The checks in expect_same fail at the same source line for every case; the trace
            // tells which case it was.
            SCOPED_TRACE(c.line);
            // SetUp runs once for the whole test, not for each case, so the loop clears the
            // previous case's steps itself, before the job type is set.
            fresh_procs();
            cmdSetJobType(job_type);
            bld_clear_shown();
            cmdSetExecutable(executable);
            c.build();
            expect_same({c.line});
        }
    }
    std::string dir, start_dir;
};

TEST_F(RoundTrip, ASerialJobWithMostKeywordsComesBackTheSame) {
    cmdSetJobName("nightly");
    cmdSetExecutable("/bin/prog");
    cmdSetParameters("-v 1");
    cmdSetStdin("/dev/null");
    cmdSetStdout("out.$(jobid)");
    cmdSetStderr("err.$(jobid)");
    cmdSetClusterIn("/l1,/r1");
    cmdSetClusterOut("/l2,/r2");
    // The test's own directory is used because it is sure to exist when the front end changes into
    // it.
    cmdSetWorkdir(dir.c_str());
    cmdSetNotifyUser("me@here");
    cmdSetStartDate("12/31/2030");
    cmdSetStartTime("23:00:00");
    cmdSetPriority("0");
    cmdSetImageSize("100");
    cmdSetClass("short");
    cmdSetHold("user");
    cmdSetAccountNo("42");
    cmdSetEnvironment("A=1; B=2");
    cmdSetCopyEnv("all");
    cmdSetShell("/bin/sh");
    cmdSetStepName("s1");
    cmdSetDependency("s0 == 0");
    cmdSetComment("a comment");
    cmdSetNotification(3);
    cmdSetCheckpoint(1);
    cmdSetRestart(1);
    cmdSetSameNodes(0);
    cmdSetCoschedule(1);
    // The three requirement setters fill one statement, their clauses joined with &&. The uneven
    // spaces in the expected text are part of what is compared.
    cmdSetReqArchitecture("x86_64");
    cmdSetReqMemory("512");
    cmdSetReqMachine("n1");
    cmdSetPrfDisk("10");
    cmdSetCpuLimit("1:00:00");
    cmdSetDataLimit("1gb");
    cmdSetWallClockLimit("2:00:00,1:00:00");
    cmdSetCkptDir(dir.c_str());
    cmdSetCkptFile("ck");
    cmdSetLargePage(3);
    cmdSetBulkXfer("no");
    cmdSetRset("RSET_MCM_AFFINITY");
    // Each call chooses one option and the choices add up: 0, 4 and 7 are written as mcm_mem_req,
    // mcm_sni_pref and mcm_accumulate.
    cmdSetMcm(0);
    cmdSetMcm(4);
    cmdSetMcm(7);
    cmdSetSMT("yes");
    // The script goes straight into the step, each string with its own newline. In the file it
    // follows the statements after an empty line.
    First_Proc->script_lines = new std::vector<std::string>{"echo one\n", "exit 0\n"};
    expect_same({"# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 512) && (Machine == \"n1\")\n",
                 "# @ preferences = (Disk >= 10)\n", "# @ cluster_input_file = /l1,/r1\n",
                 "# @ mcm_affinity_options = mcm_mem_req mcm_sni_pref mcm_accumulate\n",
                 "# @ ckpt_file = ck\n", "\n\necho one\nexit 0\n"});
}

TEST_F(RoundTrip, TheLimitsCheckpointFilesAndTheOtherWordsComeBackTheSame) {
    cmdSetExecutable("/bin/prog");
    cmdSetWorkdir(dir.c_str());
    cmdSetNumber("3");
    cmdSetHold("usersys");
    cmdSetCopyEnv("master");
    // Numeric choices are written as words: notification 4 becomes start, checkpoint 2 interval,
    // and large page 1 below becomes Y.
    cmdSetNotification(4);
    cmdSetCheckpoint(2);
    cmdSetRestartCkpt(1);
    cmdSetSameNodes(1);
    cmdSetReqOpSys("Linux");
    cmdSetReqDisk("100");
    cmdSetReqTotalMemory("2048");
    // A list is split at the blanks into one clause a word: "gpfs bigmem" gives two Feature
    // clauses with quotes, "1 7" two Pool clauses without.
    cmdSetReqFeature("gpfs bigmem");
    cmdSetReqPool("1 7");
    cmdSetPrfMemory("256");
    cmdSetPrfCV_Version("1.0");
    cmdSetCpuLimit("1:00:00");
    cmdSetCoreLimit("0");
    cmdSetDataLimit("1gb,512mb");
    cmdSetAsLimit("unlimited");
    cmdSetNprocLimit("100");
    cmdSetMemlockLimit("64kb");
    cmdSetLocksLimit("10");
    cmdSetNofileLimit("1024");
    cmdSetFileLimit("1gb");
    cmdSetStackLimit("8mb");
    cmdSetRssLimit("2gb");
    cmdSetJobCPULimit("2:00:00");
    cmdSetWallClockLimit("3:00:00");
    cmdSetNodeUsage("not_shared");
    cmdSetCkptDir(dir.c_str());
    cmdSetCkptFile("ck");
    cmdSetCkptExecDir(dir.c_str());
    cmdSetCkptLimit("10:00,5:00");
    cmdSetLargePage(1);
    cmdSetBulkXfer("yes");
    cmdSetRset("rset_mcm_affinity");
    // The other choices of the same three options: 2, 3 and 6 give mcm_mem_none, mcm_sni_req and
    // mcm_distribute.
    cmdSetMcm(2);
    cmdSetMcm(3);
    cmdSetMcm(6);
    cmdSetSMT("no");
    expect_same(
        {"# @ number = 3\n", "# @ hold = usersys\n", "# @ env_copy = master\n", "# @ notification = start\n",
         "# @ checkpoint = interval\n", "# @ restart_from_ckpt = yes\n", "# @ restart_on_same_nodes = yes\n",
         "# @ requirements = (OpSys == \"Linux\") &&  (Disk >= 100) &&  (TotalMemory >= 2048) && "
         "(Feature == \"gpfs\") && (Feature == \"bigmem\") && (Pool == 1) && (Pool == 7)\n",
         "# @ preferences = (Memory >= 256) &&  (CV_Version == \"1.0\")\n", "# @ As_Limit = unlimited\n",
         "# @ Rss_Limit = 2gb\n", "# @ job_cpu_limit = 2:00:00\n", "# @ node_usage = not_shared\n",
         "# @ ckpt_time_limit = 10:00,5:00\n", "# @ large_page = Y\n", "# @ bulkxfer = yes\n",
         "# @ mcm_affinity_options = mcm_mem_none mcm_sni_req mcm_distribute\n", "# @ smt = no\n"});
}

TEST_F(RoundTrip, ATwoStepParallelJobKeepsItsNodesAndNetworks) {
    cmdSetJobName("par");
    cmdSetCluster("east");
    cmdSetJobType(1);
    cmdSetExecutable("/bin/par");
    cmdSetMinNode("2");
    cmdSetMaxNode("4");
    // Node model 1 writes the node range with tasks_per_node; model 2, used for the second step,
    // writes a node count with total_tasks.
    cmdSetNodeModel(1);
    cmdSetTasksPerNode("2");
    cmdSetNodeUsage("not_shared");
    BuilderProc *p = BuilderProcs;
    // The first argument picks the statement: 0 is written as network.MPI and 1, in the second
    // step, as network.KEMU.
    build_set_network(0, "sn_all,shared,US,low,instances=2", "roundtrip", 0);
    ASSERT_NE(p->mpi_type, nullptr) << said;
    // From here the setters work on the new second step. The job type is not set again, yet the
    // file repeats it after the first queue statement.
    bld_link_after_shown();
    cmdSetExecutable("/bin/second");
    cmdSetMinNode("3");
    cmdSetNodeModel(2);
    cmdSetTotalTasks("6");
    cmdSetDependency("par.0 == 0");
    build_set_network(1, "sn_single,not_shared,IP", "roundtrip", 0);
    expect_same({"# @ node = 2,4\n# @ tasks_per_node = 2\n",
                 "# @ network.MPI = sn_all,shared,US,low,instances=2\n",
                 "# @ node = 3\n# @ total_tasks = 6\n", "# @ network.KEMU = sn_single,not_shared,IP\n",
                 "# @ queue\n\n# @ job_type = parallel\n"});
    // Counted after the read, so both steps came back from the file.
    EXPECT_EQ(Total_Num_Steps, 2);
}

TEST_F(RoundTrip, BlockingAndTaskGeometryStepsKeepTheirNodeModels) {
    const std::vector<Case> cases = {
        {[] {
             cmdSetNodeModel(3);
             cmdSetTotalTasks("8");
             // Under node model 3 blocking mode 2 takes its number from the next call, while mode
             // 3 needs none and is written as unlimited.
             cmdSetBlocking(2);
             cmdSetBlockingInteger("4");
         },
         "# @ blocking = 4\n# @ total_tasks = 8\n"},
        {[] {
             cmdSetNodeModel(3);
             cmdSetTotalTasks("6");
             cmdSetBlocking(3);
         },
         "# @ blocking = unlimited\n# @ total_tasks = 6\n"},
        {[] {
             cmdSetNodeModel(4);
             cmdSetTaskGeometry("{(0,1) (2)}");
             // With this set, network statement 0 is written as network.MPI_KEMU instead of
             // network.MPI.
             cmdSetNetMPI_KEMU(1);
             build_set_network(0, "sn_all,shared,US", "roundtrip", 0);
         },
         "# @ task_geometry = {(0,1) (2)}\n# @ network.MPI_KEMU = sn_all,shared,US\n"},
    };
    expect_cases(1, "/bin/par", cases);
}

TEST_F(RoundTrip, VelQuonJobsKeepTheirRequestAndRequirements) {
    const std::vector<Case> cases = {
        {[] {
             // The request kind decides which statement describes the partition: 1 the size, 2 the
             // shape, 3 a partition by name.
             cmdSetVQRequest(1);
             cmdSetVQSize("32");
             cmdSetVQConnection(1);
             cmdSetVQReqMemory("1024");
             // The free text is put in parentheses and joined behind the memory clause. In the
             // last case there is no memory clause, and the statement starts with the two blanks
             // that would follow the &&.
             cmdSetVQRequirement("Speed > 1");
         },
         "# @ vq_size = 32\n# @ vq_connection = torus\n# @ vq_requirements = (Memory >= 1024) "
         "&&  (Speed > "
         "1)\n"},
        {[] {
             cmdSetVQRequest(2);
             cmdSetVQShape("1x2x4");
             cmdSetVQRotate(2);
             cmdSetVQConnection(2);
             cmdSetVQReqMemory("2048");
         },
         "# @ vq_shape = 1x2x4\n# @ vq_rotate = false\n# @ vq_connection = mesh\n"
         "# @ vq_requirements = (Memory >= 2048)\n"},
        {[] {
             cmdSetVQRequest(3);
             cmdSetVQPartition("P7");
             cmdSetVQRequirement("Arch == \"vq\"");
         },
         "# @ vq_partition = P7\n# @ vq_requirements =  (Arch == \"vq\")\n"},
    };
    expect_cases(2, "/bin/vq", cases);
}

}  // namespace
