// The job builder's writer and script readers without a window: the job
// command file a job of the builder becomes, line by line, the files a save
// leaves (mode, an existing file, a failed write), the questions and
// dialogs a save asks for, and the script and view readers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"
#include "BuilderFiles.h"

namespace {

// Reported text, joined in the order it arrives, so that a test can compare all of it at once. It
// is global, like the lists below, because the hooks are plain functions that get no pointer to
// the test; SetUp empties them all.
std::string said;
// Appends instead of replacing, so an unexpected second message makes an exact comparison fail.
void capture(const char *text) { said += text; }

// One message dialog a save asked for. The field over names the dialog it is to appear above and
// is empty when the caller gave none; the hook's last number is not kept.
struct Dialog {
    int kind;
    std::string over, name, message;
};
std::vector<Dialog> dialogs;
std::vector<std::string> opened;
// A question as it was asked. The callback and its data are kept so that a test can play the user
// later: answer(data, 1) goes on with the save and answer(data, 0) cancels it.
struct Question {
    std::string name, message, button;
    void (*answer)(void *, int);
    void *data;
};
std::vector<Question> questions;

// The texts are copied into strings, so they outlive the caller's buffers. Only the parameter over
// may be null; building a string from a null name or message would be undefined.
void record_dialog(int kind, const char *over, const char *name, const char *message, int) {
    dialogs.push_back({kind, over ? over : "", name, message});
}
void record_open(const char *name) { opened.push_back(name); }
void record_question(const char *name, const char *message, const char *button, void (*answer)(void *, int),
                     void *data) {
    // Records and returns without answering, so the save stays open until the test calls the
    // stored callback.
    questions.push_back({name, message, button, answer, data});
}

std::string slurp(const std::string &path) { return bldfiles::file_text(path); }

// Replaces the whole content. The stream closes when the function returns, so the text is in the
// file before the next statement reads or saves over it.
void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, which
// matches none of the expected modes.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The builder keeps its state in globals, among them BuilderProcs, First_Proc and config_info. The
// fixture therefore sets a known state before each test and puts back what it changed.
class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the three hooks are set, so that the recorders below are the ones in force
        // whatever this call installs.
        bldfiles::records_only(capture);
        bld_ui.dialog = record_dialog;
        bld_ui.open_dialog = record_open;
        bld_ui.question = record_question;
        said.clear();
        dialogs.clear();
        opened.clear();
        questions.clear();
        // A save can set this flag to 1, and it would otherwise carry over from an earlier test.
        saw_NO_CKPT_FILE = 0;
        saved_scheduler = config_info.scheduler_type;
        // The field is a plain char pointer, hence the cast; the literal must be neither written
        // nor freed. BACKFILL is the start value because blocking and task geometry lines are
        // written under it.
        config_info.scheduler_type = const_cast<char *>("BACKFILL");
        char tmpl[] = "/tmp/xcorv_writer_XXXXXX";
        dir = mkdtemp(tmpl);
        // With a fixed mask the expected modes do not depend on the caller's: a new file gets 0666
        // without 022, which is 0644.
        old_mask = umask(022);
    }
    void TearDown() override {
        umask(old_mask);
        // The old pointer goes back before records_done(), so that call does not meet the literal
        // in its place.
        config_info.scheduler_type = saved_scheduler;
        bldfiles::records_done();
        // The name is heap memory or null. It is cleared as well as freed, since the next test
        // must neither use the old pointer nor be offered the old file.
        free(keep_fileid);
        keep_fileid = nullptr;
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    // Clear Fields: the step as the window leaves it.
    static void clear() { bld_clear_shown(); }
    // Saves as the user does, with 0 as the second argument, so questions and the closing message
    // apply. The text is read back from the file, not taken from memory.
    std::string save(const std::string &name = "job.cmd") {
        std::string path = dir + "/" + name;
        cmdSaveJob(path.c_str(), 0);
        return slurp(path);
    }
    std::string dir;
    mode_t old_mask = 0;
    char *saved_scheduler = nullptr;
};

using bldfiles::kClearedAout;

TEST_F(Writer, AClearedStepWithAnExecutableWritesTheShortestFileAndSaysSo) {
    clear();
    cmdSetExecutable("a.out");
    cmdSetWorkdir("");  // an empty Initialdir stores nothing
    // The expected text is shared through BuilderFiles.h, and several tests below compare their
    // saved files with it too.
    EXPECT_EQ(save(), kClearedAout);
    EXPECT_EQ(said, "File " + dir + "/job.cmd was written.\n");
    EXPECT_TRUE(dialogs.empty());
    // Without checkpointing the file keeps the mode of a new file.
    EXPECT_EQ(mode_of(dir + "/job.cmd"), mode_t(0644));
}

// Fills a serial step and compares the complete file, so a line that is lost, added or moved makes
// the test fail.
TEST_F(Writer, EveryFieldOfAStepIsWrittenInTheOrderOfTheFile) {
    clear();
    cmdSetJobName("nightly");
    cmdSetCluster("east west");
    cmdSetExecutable("/bin/prog");
    cmdSetParameters("-v 1");
    cmdSetStdin("/in");
    cmdSetStdout("/out");
    cmdSetStderr("/err");
    cmdSetClusterOut("/l1,/r1");
    cmdSetClusterIn("/l2,/r2");
    // A field set without its setter gets a strdup copy, because the step's strings are heap
    // memory; a literal could not be freed.
    BuilderProcs->initialdir = strdup("/work");
    cmdSetNotifyUser("me@here");
    // Date and time are two fields of the step but one line of the file: they are joined with a
    // blank as 12/31/2026 23:00:00.
    cmdSetStartDate("12/31/2026");
    cmdSetStartTime("23:00:00");
    cmdSetPriority("0");
    cmdSetImageSize("100");
    cmdSetClass("short");
    cmdSetHold("user");
    cmdSetAccountNo("42");
    cmdSetEnvironment("A=1");
    cmdSetCopyEnv("all");
    cmdSetShell("/bin/sh");
    cmdSetGroup("g1");
    cmdSetStepName("s1");
    cmdSetDependency("s0 == 0");
    cmdSetNumber("3");
    cmdSetComment("a comment");
    // These choices are stored as numbers and written as words: notification 3 becomes never,
    // checkpoint 2 becomes interval, restart_from_ckpt 0 becomes no and restart 1 becomes yes.
    cmdSetNotification(3);
    cmdSetCheckpoint(2);
    cmdSetRestartCkpt(0);
    cmdSetRestart(1);
    cmdSetSameNodes(1);
    cmdSetCoschedule(1);
    cmdSetReqOpSys("Linux");
    cmdSetPrfDisk("10");
    cmdSetCpuLimit("1");
    cmdSetCoreLimit("2");
    cmdSetDataLimit("3");
    cmdSetAsLimit("4");
    cmdSetNprocLimit("5");
    cmdSetMemlockLimit("6");
    cmdSetLocksLimit("7");
    cmdSetNofileLimit("8");
    cmdSetFileLimit("9");
    cmdSetStackLimit("10");
    cmdSetRssLimit("11");
    cmdSetJobCPULimit("12");
    cmdSetWallClockLimit("13");
    cmdSetNodeUsage("shared");
    cmdSetResources("ConsumableCpus(1)");
    BuilderProcs->ckpt_file = strdup("ck");
    BuilderProcs->ckpt_dir = strdup("/ckd");
    cmdSetCkptExecDir("/cke");
    cmdSetCkptLimit("5:00");
    cmdSetLargePage(2);
    cmdSetBulkXfer("yes");
    cmdSetRset("RSET_MCM_AFFINITY");
    // The calls add up instead of replacing one another: three calls give the three words of the
    // one mcm_affinity_options line.
    cmdSetMcm(1);
    cmdSetMcm(5);
    cmdSetMcm(6);
    cmdSetSMT("as_is");
    // The script belongs to the first step of the job, whichever step is shown, and is written
    // once after the last queue line. The lines carry their own newline.
    First_Proc->script_lines = new std::vector<std::string>{"echo one\n", "echo two\n"};
    // Blanks count here too: the coschedule line ends with one after its value, and two empty
    // lines separate the last queue from the script.
    EXPECT_EQ(save(),
              "#!/bin/ksh\n"
              "# @ job_name = nightly\n"
              "# @ cluster_list = east west\n"
              "# @ job_type = serial\n"
              "# @ executable = /bin/prog\n"
              "# @ arguments = -v 1\n"
              "# @ input = /in\n"
              "# @ output = /out\n"
              "# @ error = /err\n"
              "# @ cluster_output_file = /l1,/r1\n"
              "# @ cluster_input_file = /l2,/r2\n"
              "# @ initialdir = /work\n"
              "# @ notify_user = me@here\n"
              "# @ startdate = 12/31/2026 23:00:00\n"
              "# @ user_priority = 0\n"
              "# @ image_size = 100\n"
              "# @ class = short\n"
              "# @ hold = user\n"
              "# @ account_no = 42\n"
              "# @ environment = A=1\n"
              "# @ env_copy = all\n"
              "# @ shell = /bin/sh\n"
              "# @ group = g1\n"
              "# @ step_name = s1\n"
              "# @ dependency = s0 == 0\n"
              "# @ number = 3\n"
              "# @ comment = a comment\n"
              "# @ notification = never\n"
              "# @ checkpoint = interval\n"
              "# @ restart_from_ckpt = no\n"
              "# @ restart = yes\n"
              "# @ restart_on_same_nodes = yes\n"
              "# @ coschedule = yes \n"
              "# @ requirements = (OpSys == \"Linux\")\n"
              "# @ preferences = (Disk >= 10)\n"
              "# @ Cpu_Limit = 1\n"
              "# @ Core_Limit = 2\n"
              "# @ Data_Limit = 3\n"
              "# @ As_Limit = 4\n"
              "# @ Nproc_Limit = 5\n"
              "# @ Memlock_Limit = 6\n"
              "# @ Locks_Limit = 7\n"
              "# @ Nofile_Limit = 8\n"
              "# @ File_Limit = 9\n"
              "# @ Stack_Limit = 10\n"
              "# @ Rss_Limit = 11\n"
              "# @ job_cpu_limit = 12\n"
              "# @ wall_clock_limit = 13\n"
              "# @ node_usage = shared\n"
              "# @ resources = ConsumableCpus(1)\n"
              "# @ ckpt_file = ck\n"
              "# @ ckpt_dir = /ckd\n"
              "# @ ckpt_execute_dir = /cke\n"
              "# @ ckpt_time_limit = 5:00\n"
              "# @ large_page = M\n"
              "# @ bulkxfer = yes\n"
              "# @ rset = RSET_MCM_AFFINITY\n"
              "# @ mcm_affinity_options = mcm_mem_pref mcm_sni_none mcm_distribute\n"
              "# @ smt = as_is\n"
              "# @ queue\n"
              "\n"
              "\n"
              "echo one\n"
              "echo two\n");
    // The composed expressions and the submitting host stay in the step.
    EXPECT_STREQ(First_Proc->requirements, "(OpSys == \"Linux\")");
    // An assertion, because the next line builds a string from the pointer and must not do so from
    // null.
    ASSERT_NE(First_Proc->submit_host, nullptr);
    EXPECT_NE(std::string(First_Proc->submit_host), "");
}

TEST_F(Writer, RequirementsAndPreferencesComposeTheirPartsWithTheirOwnLeadingBlanks) {
    // Words are split at runs of blanks. Two architectures become two terms joined by "&&", while
    // two machines go into one braced set. A value of blanks alone gives no term. The version is
    // compared with >= in a requirement but with == in a preference, and the disk term has its
    // leading blank only in a requirement.
    struct Case {
        void (*setter)(const char *);
        const char *value;
        // 1 composes the requirements of the step, 0 its preferences.
        int requirements;
        const char *expression;
    } cases[] = {
        {cmdSetReqArchitecture, "x86_64", 1, "(Arch == \"x86_64\")"},
        {cmdSetReqArchitecture, "  x86_64   ppc  ", 1, "(Arch == \"x86_64\") && (Arch == \"ppc\")"},
        {cmdSetReqMachine, "a b", 1, "(Machine == {\"a\" \"b\"} )"},
        {cmdSetReqMachine, "a", 1, "(Machine == \"a\")"},
        {cmdSetReqPool, "1 2", 1, "(Pool == 1) && (Pool == 2)"},
        {cmdSetReqDisk, "5", 1, " (Disk >= 5)"},
        {cmdSetPrfDisk, "5", 0, "(Disk >= 5)"},
        {cmdSetReqCV_Version, "3.1", 1, " (CV_Version >= \"3.1\")"},
        {cmdSetPrfCV_Version, "3.1", 0, " (CV_Version == \"3.1\")"},
        {cmdSetReqConnectivity, "0.5", 1, " (Connectivity >= 0.5)"},
        {cmdSetPrfConnectivity, "0.5", 0, " (Connectivity >= 0.5)"},
        {cmdSetReqArchitecture, "", 1, ""},
        {cmdSetReqArchitecture, "   ", 1, ""},
    };
    for (const Case &c : cases) {
        // Each row needs a new step; otherwise the parts set by earlier rows would still be there
        // and join the expression.
        fresh_procs();
        c.setter(c.value);
        EXPECT_EQ(bld_compose_expression(BuilderProcs, c.requirements), c.expression) << c.value;
    }
    // Arch, memory and two machines: two blanks after the first "&&".
    fresh_procs();
    cmdSetReqArchitecture("x86_64");
    cmdSetReqMemory("512");
    cmdSetReqMachine("n1 n2");
    BuilderProcs->req_other = strdup("Speed > 2");
    BuilderProcs->prf_other = strdup("Speed > 2");
    // Parts are joined by " && ", and some bring a leading blank of their own: " && " followed by
    // " (Memory >= 512)" gives two blanks. The machine term has none, so one blank stands before
    // it.
    EXPECT_EQ(bld_compose_expression(BuilderProcs, 1),
              "(Arch == \"x86_64\") &&  (Memory >= 512) && (Machine == {\"n1\" \"n2\"} ) &&  (Speed > 2)");
    // The same free text begins with a blank among the requirements but not among the preferences.
    EXPECT_EQ(bld_compose_expression(BuilderProcs, 0), "(Speed > 2)");
    // Gives the job's text in memory, with no file written, so the line can be checked as it would
    // be saved.
    std::string text = bld_job_text(nullptr);
    EXPECT_NE(
        text.find(
            "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 512) && (Machine == {\"n1\" \"n2\"} ) "
            "&&  (Speed > 2)\n"),
        std::string::npos)
        << text;
    // A long value is never cut.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "machine" + std::to_string(i) + " ";
    cmdSetReqMachine(many.c_str());
    // The 3000 names alone are 31890 characters: 21000 for the word and 10890 for the digits. A
    // result cut at a fixed buffer size below that would fail.
    EXPECT_GT(bld_compose_expression(BuilderProcs, 1).size(), size_t(30000));
}

// The step lines of a job, without the head and the script.
std::vector<std::string> node_and_network_lines(const std::string &text) {
    // Lines are matched by how they begin. None of the prefixes begins another, so a line is taken
    // at most once, and the order is that of the file.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        for (const char *k : {"# @ node", "# @ tasks_per_node", "# @ total_tasks", "# @ blocking",
                              "# @ task_geometry", "# @ network", "# @ queue"})
            if (l.rfind(k, 0) == 0) out.push_back(l);
    return out;
}

// Builds eight steps, one per queue line expected below. The job type is set on the first step
// only, and the later ones still write node lines.
TEST_F(Writer, NodeLinesFollowTheNodeModelAndAreDecidedAfreshForEveryStep) {
    cmdSetJobType(1);
    cmdSetMinNode("2");
    cmdSetMaxNode("4");
    // Puts a new step after the shown one and shows it, so the setters that follow act on the new
    // step. It starts without the node values of the one before: the third step sets nothing and
    // writes only its queue line.
    bld_link_after_shown();
    cmdSetMaxNode("4");
    bld_link_after_shown();
    bld_link_after_shown();
    cmdSetMinNode("3");
    // The node model chooses the line that goes with the node count: 1 writes tasks_per_node and 2
    // writes total_tasks. Model 3 writes blocking and 4 the task geometry, both without a node
    // line.
    cmdSetNodeModel(1);
    cmdSetTasksPerNode("2");
    bld_link_after_shown();
    cmdSetMinNode("5");
    cmdSetNodeModel(2);
    cmdSetTotalTasks("10");
    bld_link_after_shown();
    cmdSetNodeModel(3);
    // Type 2 writes the given count and total_tasks. Type 3, in the next step, writes the word
    // unlimited and no total.
    BuilderProcs->blocking_type = 2;
    BuilderProcs->blocking = strdup("4");
    BuilderProcs->total_tasks = strdup("8");
    bld_link_after_shown();
    cmdSetNodeModel(3);
    BuilderProcs->blocking_type = 3;
    bld_link_after_shown();
    cmdSetNodeModel(4);
    BuilderProcs->task_geometry = strdup("{(0,1)}");
    std::vector<std::string> want = {"# @ node = 2,4",
                                     "# @ queue",
                                     "# @ node = ,4",
                                     "# @ queue",
                                     "# @ queue",
                                     "# @ node = 3",
                                     "# @ tasks_per_node = 2",
                                     "# @ queue",
                                     "# @ node = 5",
                                     "# @ total_tasks = 10",
                                     "# @ queue",
                                     "# @ blocking = 4",
                                     "# @ total_tasks = 8",
                                     "# @ queue",
                                     "# @ blocking = unlimited",
                                     "# @ queue",
                                     "# @ task_geometry = {(0,1)}",
                                     "# @ queue"};
    EXPECT_EQ(node_and_network_lines(bld_job_text(nullptr)), want);
    // The default scheduler: node lines only. Not backfill: no blocking and
    // no geometry.
    config_info.scheduler_type = const_cast<char *>("cv_default");
    // The scheduler's name is recognised in lower case as well. All eight queue lines remain,
    // because a step is still a step when its lines fall away; tasks_per_node and total_tasks go
    // along with blocking and geometry.
    want = {"# @ node = 2,4", "# @ queue",    "# @ node = ,4", "# @ queue", "# @ queue", "# @ node = 3",
            "# @ queue",      "# @ node = 5", "# @ queue",     "# @ queue", "# @ queue", "# @ queue"};
    EXPECT_EQ(node_and_network_lines(bld_job_text(nullptr)), want);
    // A serial step writes no node line.
    fresh_procs();
    cmdSetJobType(0);
    cmdSetMinNode("2");
    EXPECT_EQ(node_and_network_lines(bld_job_text(nullptr)), std::vector<std::string>{"# @ queue"});
}

// The fields are told apart by position, so a gap keeps its comma: with mode US and two instances
// the line is T,,US,,instances=2. Nothing is written after the last field present, so a type alone
// has no comma.
TEST_F(Writer, NetworkStatementsEndAtTheirLastFieldPresent) {
    struct Case {
        // Null means that the field was not given. The level is written beside the mode US, in
        // either case of letters, but dropped beside IP, as the row with "high" shows.
        const char *type, *usage, *mode, *level, *instances, *rcxt;
        // 1 makes one statement serve both protocols, under the name network.MPI_KEMU.
        int shared;
        const char *line;
    } cases[] = {
        {"T", nullptr, "US", nullptr, "2", nullptr, 0, "# @ network.MPI = T,,US,,instances=2"},
        {"T", "shared", nullptr, nullptr, nullptr, nullptr, 0, "# @ network.MPI = T,shared"},
        {"T", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "# @ network.MPI = T"},
        {"T", "not_shared", "IP", "high", nullptr, nullptr, 0, "# @ network.MPI = T,not_shared,IP"},
        {"T", nullptr, "us", "low", nullptr, nullptr, 0, "# @ network.MPI = T,,us,low"},
        {"T", "shared", "US", "low", "max", "3", 1,
         "# @ network.MPI_KEMU = T,shared,US,low,instances=max,rcxtblocks=3"},
        {"T", nullptr, nullptr, nullptr, nullptr, "3", 0, "# @ network.MPI = T,,,,,rcxtblocks=3"},
    };
    for (const Case &c : cases) {
        fresh_procs();
        cmdSetJobType(3);
        BuilderProc *p = BuilderProcs;
        p->mpi_network = strdup("mpi");
        p->mpi_type = strdup(c.type);
        // Pairs the address of a field with its value, so that one loop fills five fields. Each
        // gets its own heap copy, or null when the row leaves it out.
        for (auto f :
             {std::make_pair(&p->mpi_usage, c.usage), std::make_pair(&p->mpi_mode, c.mode),
              std::make_pair(&p->mpi_comm_level, c.level), std::make_pair(&p->mpi_instances, c.instances),
              std::make_pair(&p->mpi_rcxtblocks, c.rcxt)})
            *f.first = f.second ? strdup(f.second) : nullptr;
        p->mpi_kemu = c.shared;
        std::vector<std::string> lines = node_and_network_lines(bld_job_text(nullptr));
        EXPECT_EQ(lines, (std::vector<std::string>{c.line, "# @ queue"})) << c.line;
    }
    // KEMU beside MPI; exactly "KEMU", and not when the statements are shared.
    BuilderProc *p = BuilderProcs;
    // The step of the last row is used further, so its MPI statement is still there: MPI, KEMU and
    // queue make three lines.
    p->kemu_network = strdup("KEMU");
    p->kemu_type = strdup("K");
    p->kemu_usage = strdup("shared");
    p->mpi_kemu = 0;
    std::vector<std::string> lines = node_and_network_lines(bld_job_text(nullptr));
    ASSERT_EQ(lines.size(), size_t(3));
    EXPECT_EQ(lines[1], "# @ network.KEMU = K,shared");
    // With the statements shared, the KEMU fields are still set but give no line of their own,
    // which leaves MPI_KEMU and queue.
    p->mpi_kemu = 1;
    EXPECT_EQ(node_and_network_lines(bld_job_text(nullptr)).size(), size_t(2));
    // Under the default scheduler no network statement at all.
    config_info.scheduler_type = const_cast<char *>("CV_DEFAULT");
    EXPECT_EQ(node_and_network_lines(bld_job_text(nullptr)), std::vector<std::string>{"# @ queue"});
}

TEST_F(Writer, VelQuonStepsWriteTheirRequestAndNoCheckpointLines) {
    // Checkpoint and restart are set on purpose although this job type writes neither; the checks
    // below show that they are passed over.
    cmdSetJobType(2);
    cmdSetCheckpoint(1);
    cmdSetRestartCkpt(1);
    // The request selects the form: 1 asks by size, 2 by shape and 3 by partition. Values of the
    // other forms may stay in the step, since only the selected one is written.
    cmdSetVQRequest(2);
    BuilderProcs->vq_shape_x = 1;
    BuilderProcs->vq_shape_y = 2;
    BuilderProcs->vq_shape_z = 3;
    cmdSetVQRotate(2);
    cmdSetVQConnection(3);
    cmdSetVQReqMemory("1024");
    cmdSetVQRequirement("Speed > 1");
    std::string text = bld_job_text(nullptr);
    // Compares everything from the coschedule line to the end, so an extra line fails too. If that
    // line were absent, substr() would throw and the test would fail.
    EXPECT_EQ(text.substr(text.find("# @ coschedule")),
              "# @ coschedule = no \n"
              "# @ vq_shape = 1x2x3\n"
              "# @ vq_rotate = false\n"
              "# @ vq_connection = prefer_torus\n"
              "# @ vq_requirements = (Memory >= 1024) &&  (Speed > 1)\n"
              "# @ queue\n\n\n");
    EXPECT_EQ(text.find("checkpoint"), std::string::npos);
    EXPECT_TRUE(dialogs.empty());  // no restart-from-checkpoint question for Vel Quon
    // By size: a size of 0 is written, opens the Vel Quon dialog and is doubted.
    cmdSetVQRequest(1);
    // Null takes the memory part away. The free text is then alone and keeps its own leading
    // blank, hence the two blanks after the equals sign.
    cmdSetVQReqMemory(nullptr);
    text = bld_job_text(nullptr);
    EXPECT_NE(
        text.find("# @ vq_size = 0\n# @ vq_connection = prefer_torus\n# @ vq_requirements =  (Speed > 1)\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(opened, std::vector<std::string>{"vq"});
    // The doubt is recorded in this flag, which makes a user's save ask before it writes.
    EXPECT_EQ(found_errors, 1);
    // By partition: no connection line.
    cmdSetVQRequest(3);
    cmdSetVQPartition("P1");
    // With the memory part already gone this empties the requirements, and the line is left out
    // instead of being written without a value.
    cmdSetVQRequirement(nullptr);
    text = bld_job_text(nullptr);
    EXPECT_EQ(text.substr(text.find("# @ coschedule")),
              "# @ coschedule = no \n# @ vq_partition = P1\n# @ queue\n\n\n");
}

TEST_F(Writer, ClusterEntriesOfABlankAreLeftOutOnlyForOutput) {
    // Entries of a single blank, as a file read back may hold them.
    cmdSetClusterOut("/l,/r");
    cmdSetClusterIn("/l,/r");
    BuilderProc *p = BuilderProcs;
    ASSERT_EQ(p->cluster_output_count, 1);
    ASSERT_EQ(p->cluster_input_count, 1);
    // Goes through the addresses of the list slots, so the old string can be freed and a heap copy
    // put in its place; the counts stay at 1.
    for (char **e : {&p->cluster_output_files[0], &p->cluster_input_files[0]}) {
        free(*e);
        *e = strdup(" ");
    }
    std::string text = bld_job_text(nullptr);
    EXPECT_EQ(text.find("cluster_output_file"), std::string::npos) << text;
    // The entry is the single blank itself, so the line shows two blanks after the equals sign.
    EXPECT_NE(text.find("# @ cluster_input_file =  \n"), std::string::npos) << text;
}

TEST_F(Writer, CheckpointingMakesTheFileExecutableUnderTheCreationMask) {
    clear();
    cmdSetExecutable("a.out");
    cmdSetCheckpoint(1);
    save("ckpt.cmd");
    // A job with checkpointing is created with 0777 instead of 0666: without the mask 022 that is
    // 0755.
    EXPECT_EQ(mode_of(dir + "/ckpt.cmd"), mode_t(0755));
    umask(077);
    save("ckpt2.cmd");
    // The same rule under the mask 077: 0777 becomes 0700, so the execute bits do not get round
    // the user's mask.
    EXPECT_EQ(mode_of(dir + "/ckpt2.cmd"), mode_t(0700));
    // Restart from a checkpoint alone is enough; without a checkpoint file
    // the save shows 2539-182 over the checkpoint dialog and still writes.
    umask(022);
    // Checkpointing is switched off again, so the execute bits below can only come from the
    // restart choice.
    cmdSetCheckpoint(0);
    cmdSetRestartCkpt(1);
    std::string text = save("restart.cmd");
    EXPECT_EQ(mode_of(dir + "/restart.cmd"), mode_t(0755));
    EXPECT_NE(text.find("# @ restart_from_ckpt = yes\n"), std::string::npos);
    EXPECT_EQ(opened, std::vector<std::string>{"ckpt"});
    ASSERT_EQ(dialogs.size(), size_t(1));
    EXPECT_EQ(dialogs[0].over, "ckpt");
    EXPECT_EQ(dialogs[0].message,
              "2539-182 When Restart From Ckpt is specified, Ckpt File must also be specified.");
    // Both flags are still set when the save is over, and found_errors would make the next save by
    // the user ask first.
    EXPECT_EQ(saw_NO_CKPT_FILE, 1);
    EXPECT_EQ(found_errors, 1);
}

TEST_F(Writer, SavingOverAFileReplacesItWholeAndKeepsItsModeAndLinks) {
    clear();
    cmdSetExecutable("a.out");
    std::string path = dir + "/old.cmd";
    // Longer than the new text, so a save that overwrote from the start without cutting the file
    // would leave a tail and fail the comparison.
    spit(path,
         "old text that is much longer than the new job command file will be, by far, really\n"
         "and has a second line\n");
    // Differs from the 0644 a new file would get, so the check shows that the old mode was carried
    // over.
    chmod(path.c_str(), 0640);
    EXPECT_EQ(save("old.cmd"), kClearedAout);
    EXPECT_EQ(mode_of(path), mode_t(0640));
    // Through a symbolic link: the file it names is replaced, the link stays.
    std::string real = dir + "/real.cmd", link = dir + "/link.cmd";
    spit(real, "x\n");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    cmdSaveJob(link.c_str(), 0);
    EXPECT_EQ(slurp(real), kClearedAout);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and see the regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Nothing else is left in the directory.
    std::string ls = dir + "/ls";
    // -A lists dot files as well, so a left-over temporary file would show. The list contains ls
    // because the shell creates the output file before the command runs.
    std::string cmd = "ls -A '" + dir + "' > '" + ls + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(ls), "link.cmd\nls\nold.cmd\nreal.cmd\n");
}

TEST_F(Writer, AFailedOpenOrWriteSaysSoAndLeavesTheOldFile) {
    clear();
    cmdSetExecutable("a.out");
    std::string missing = dir + "/no/such/dir/job.cmd";
    cmdSaveJob(missing.c_str(), 0);
    ASSERT_EQ(dialogs.size(), size_t(1));
    // errno 2 is ENOENT: the directory does not exist, so the open fails before anything is
    // written.
    EXPECT_EQ(dialogs[0].message, "2539-101 Open failed for file " + missing + ", errno = 2.");
    EXPECT_EQ(dialogs[0].over, "");
    EXPECT_EQ(said, "");
    // A write that fails: the old file stays whole, nothing is left beside it.
    std::string path = dir + "/kept.cmd";
    spit(path, "kept\n");
    dialogs.clear();
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Sixteen bytes are less than the job's text, so the write fails on its way. Only the soft
    // limit is lowered; with the hard limit unchanged the process may raise it again.
    struct rlimit small = {16, old_limit.rlim_max};
    // By default the signal for exceeding the limit ends the process. Ignored, it lets the write
    // return an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    cmdSaveJob(path.c_str(), 0);
    // Put back before the assertions, which may leave the function; a limit left behind would hit
    // files written later by this process.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(dialogs.size(), size_t(1));
    EXPECT_EQ(dialogs[0].message, "2539-102 Unable to write to file " + path + ".");
    EXPECT_EQ(said, "");
    EXPECT_EQ(slurp(path), "kept\n");
    // The one entry allowed is kept.cmd itself, so a temporary file left by the failed save would
    // raise the count.
    std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq 1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // A device is written in place; /dev/full refuses every write.
    dialogs.clear();
    // Where the device is absent or not writable this part is passed over.
    if (access("/dev/full", W_OK) == 0) {
        cmdSaveJob("/dev/full", 0);
        ASSERT_EQ(dialogs.size(), size_t(1));
        EXPECT_EQ(dialogs[0].message, "2539-102 Unable to write to file /dev/full.");
    }
}

TEST_F(Writer, DoubtfulValuesAskBeforeTheUsersSaveButNotBeforeAnInternalOne) {
    clear();
    cmdSetExecutable("a.out");
    // Set by hand, in place of a doubtful field value, so that only the handling of the flag is
    // under test.
    found_errors = 1;
    std::string path = dir + "/doubt.cmd";
    cmdSaveJob(path.c_str(), 0);
    ASSERT_EQ(questions.size(), size_t(1));
    EXPECT_EQ(questions[0].name, "verify");
    EXPECT_EQ(questions[0].message,
              "Errors occurred during creation of cmd file.  Do you really want to save it?");
    EXPECT_EQ(questions[0].button, "Continue Save");
    // Asking clears the flag, so the save that follows the answer does not ask a second time.
    EXPECT_EQ(found_errors, 0);
    // Nothing may be on disk while the question is open; the file appears only after the answer.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The stored data goes back just as it came, since it carries what the pending save needs; 1
    // means go on.
    questions[0].answer(questions[0].data, 1);
    EXPECT_EQ(slurp(path), kClearedAout);
    // Cancel writes nothing.
    found_errors = 1;
    std::string other = dir + "/cancelled.cmd";
    cmdSaveJob(other.c_str(), 0);
    ASSERT_EQ(questions.size(), size_t(2));
    questions[1].answer(questions[1].data, 0);
    EXPECT_NE(access(other.c_str(), F_OK), 0);
    // With the prompt resource off the save goes on at once.
    Prompt = 0;
    found_errors = 1;
    cmdSaveJob(other.c_str(), 0);
    // A global switch, so it is turned on again at once for the saves and tests that follow.
    Prompt = 1;
    // Still two questions, although the flag was set; the file that the cancelled save did not
    // create is now there.
    EXPECT_EQ(questions.size(), size_t(2));
    EXPECT_EQ(slurp(other), kClearedAout);
    // An internal save never asks.
    found_errors = 1;
    std::string quiet = dir + "/quiet.cmd";
    // Emptied because the earlier saves reported their files; an internal save, marked by 1 as the
    // second argument, must add nothing.
    said.clear();
    cmdSaveJob(quiet.c_str(), 1);
    EXPECT_EQ(questions.size(), size_t(2));
    EXPECT_EQ(slurp(quiet), kClearedAout);
    EXPECT_EQ(said, "");
}

TEST_F(Writer, SaveOffersTheLastFileOrTheExecutableDotCmd) {
    // No window: the Executable field is empty, so nothing is offered
    // until a file was saved or opened.
    EXPECT_EQ(bld_save_default(), "");
    // A heap copy, since TearDown frees it.
    keep_fileid = strdup("/x/last.cmd");
    EXPECT_EQ(bld_save_default(), "/x/last.cmd");
}

TEST_F(Writer, ScriptLinesComeFromTheLinesThatAreNeitherKeywordsNorComments) {
    std::string path = dir + "/script.cmd";
    // The "#" line that starts with blanks is script text and is kept; only a "#" in the first
    // column drops a line. The last line has no newline and gets one when read.
    spit(path, "#!/bin/ksh\n\n# @ queue\necho hi\n  # indented\nexit 0");
    First_Proc->script_lines = new std::vector<std::string>{"old\n"};
    EXPECT_EQ(cmdGetScript(path.c_str()), 1);
    ASSERT_NE(First_Proc->script_lines, nullptr);
    EXPECT_EQ(*First_Proc->script_lines,
              (std::vector<std::string>{"echo hi\n", "  # indented\n", "exit 0\n"}));
    // A file of comments only: no script lines. A missing file changes nothing.
    spit(path, "#!/bin/ksh\n\n");
    EXPECT_EQ(cmdGetScript(path.c_str()), 1);
    // No lines are represented by a null pointer, not by an empty vector, so users of the field
    // must test it first.
    EXPECT_EQ(First_Proc->script_lines, nullptr);
    First_Proc->script_lines = new std::vector<std::string>{"kept\n"};
    // 0 reports that the file could not be read, and the lines held before stay as they are.
    EXPECT_EQ(cmdGetScript((dir + "/missing").c_str()), 0);
    ASSERT_NE(First_Proc->script_lines, nullptr);
    EXPECT_EQ(First_Proc->script_lines->size(), size_t(1));
}

// Copies a null-terminated list and frees it, so the caller must not use the list afterwards. A
// null list gives an empty vector.
std::vector<std::string> strings_of(char **list) {
    std::vector<std::string> out;
    for (char **l = list; l && *l; ++l) out.push_back(*l);
    free_strings(list);
    return out;
}

TEST_F(Writer, TypedScriptTextGoesThroughOnePrivateTemporaryFile) {
    const char two[] = "echo a\necho b";
    // With no path the given text is the source. It ends without a newline, and the second line
    // still comes back with one.
    std::vector<std::string> lines = strings_of(cmdReadScriptFile(nullptr, two, int(strlen(two))));
    EXPECT_EQ(lines, (std::vector<std::string>{"echo a\n", "echo b\n"}));
    // One file for the run, private, and without a name in /tmp.
    int fd = bld_script_fd();
    ASSERT_GE(fd, 0);
    // The file has no name, but on Linux it can be opened through the descriptor's entry in /proc.
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(slurp(name), "echo a\necho b\n");
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
    // A link count of 0 means that the name was removed while the descriptor stays open; the
    // system frees the file when that is closed.
    EXPECT_EQ(st.st_nlink, nlink_t(0));
    // The given length counts, not the terminator.
    EXPECT_EQ(strings_of(cmdReadScriptFile(nullptr, "one\ntwo\n", 4)), std::vector<std::string>{"one\n"});
    // An empty text empties the file and gives no lines; the file stays.
    EXPECT_EQ(cmdReadScriptFile(nullptr, "", 0), nullptr);
    // The same descriptor again: the file is emptied and used anew, not replaced. Without the
    // emptying, a shorter text would leave the end of a longer one behind it.
    EXPECT_EQ(bld_script_fd(), fd);
    EXPECT_EQ(slurp(name), "");
    // A file is read whole, comments and empty lines included.
    std::string path = dir + "/s";
    spit(path, "# c\n\nx\n");
    // Unlike cmdGetScript(), this reader drops nothing, so a "#" line and an empty line come back
    // as they stand.
    EXPECT_EQ(strings_of(cmdReadScriptFile(path.c_str(), nullptr, 0)),
              (std::vector<std::string>{"# c\n", "\n", "x\n"}));
    EXPECT_EQ(strings_of(cmdViewJob(path.c_str())), (std::vector<std::string>{"# c\n", "\n", "x\n"}));
    // A file that cannot be opened gives null from both readers.
    EXPECT_EQ(cmdReadScriptFile((dir + "/missing").c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(cmdViewJob((dir + "/missing").c_str()), nullptr);
}

}  // namespace
