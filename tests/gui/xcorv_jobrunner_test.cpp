// The job command runner inside the test program, on a private X server,
// with the real command programs behind argument-recording shims: the
// access levels against owner, administrator and class or group
// administrator; the lines with and without the cluster option; steps left
// out and nothing run when none is left; the per-job variant; captured
// output in pieces; and submissions with their one refresh.
#include "InProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ArgvShims.h"
#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"

namespace {

using Args = std::vector<std::string>;

class JobRunner : public gui::InProcess {
protected:
    static void SetUpTestSuite()
    {
        gui::InProcess::SetUpTestSuite();
        if (!server()->why.empty())
            return;
        shims() = new gui::ArgvShims({"cvcancel", "cvprio", "cvhold", "cvmodify", "cvmovejob", "cvq"});
        // The real programs find no daemon here and say so at once.
        setenv("CORV_CONFIG", gui::write_config(server()->dir, "").c_str(), 1);
        setenv("CV_CATALOG", (std::string(CV_BINARY_DIR) + "/corv.cat").c_str(), 1);
        setenv("PATH", shims()->path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete shims();
        shims() = nullptr;
        gui::InProcess::TearDownTestSuite();
    }
    void SetUp() override
    {
        InProcess::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(shims()->why.empty()) << shims()->why;
        shims()->clear();
        X_option[0] = 0;
        be("me", false);
    }
    void TearDown() override
    {
        pump([] { return tkRunning() == 0; });
        clear_procs();
        DebugFlags &= ~D_FULLDEBUG;
    }
    static gui::ArgvShims *&shims()
    {
        static gui::ArgvShims *s = nullptr;
        return s;
    }

    // The user the front end runs for: an administrator or not, and the
    // classes and groups it administers.
    static void be(const char *name, bool administrator, std::vector<const char *> classes = {},
                   std::vector<const char *> groups = {})
    {
        static std::vector<char *> c, g;
        c.clear();
        g.clear();
        for (const char *n : classes)
            c.push_back(const_cast<char *>(n));
        for (const char *n : groups)
            g.push_back(const_cast<char *>(n));
        static char user[64];
        snprintf(user, sizeof user, "%s", name);
        this_user.user_name = user;
        this_user.administrator = administrator;
        this_user.class_administrator = !classes.empty();
        this_user.admin_classes = c.data();
        this_user.admin_class_count = int(c.size());
        this_user.group_administrator = !groups.empty();
        this_user.admin_groups = g.data();
        this_user.admin_group_count = int(g.size());
    }
    static void add_proc(const char *host, int job, int step, const char *owner, const char *cls = "small",
                         const char *group = "nogroup")
    {
        Proc *p = static_cast<Proc *>(calloc(1, sizeof(Proc)));
        p->schedd_host = strdup(host);
        p->job_number = job;
        p->step_number = step;
        p->owner = strdup(owner);
        p->class_name = strdup(cls);
        p->group = strdup(group);
        cmd_ProcList = static_cast<Proc **>(realloc(cmd_ProcList, sizeof(Proc *) * size_t(cmd_Nprocs + 1)));
        cmd_ProcList[cmd_Nprocs++] = p;
    }
    static void clear_procs()
    {
        for (int i = 0; i < cmd_Nprocs; ++i)
            if (cmd_ProcList[i]) {
                cmd_free_qproc(cmd_ProcList[i]);
                free(cmd_ProcList[i]);
            }
        cmd_Nprocs = 0;
        cmd_N_SelectedItems = 0;
    }
    static void select(std::vector<int> lines)
    {
        static std::vector<int> held;
        held = lines;
        cmd_SelectedItems = held.data();
        cmd_N_SelectedItems = int(held.size());
    }
    // The arguments of detached calls, sorted (they run at once: any of
    // them may record first).
    static std::vector<Args> argvs(const std::vector<gui::ShimCall> &calls)
    {
        std::vector<Args> r;
        for (const gui::ShimCall &c : calls)
            r.push_back(c.argv);
        std::sort(r.begin(), r.end());
        return r;
    }
    // The calls of `program` once the runner has nothing running.
    static std::vector<gui::ShimCall> ran(const std::string &program)
    {
        EXPECT_TRUE(pump([] { return tkRunning() == 0; }));
        return shims()->calls(program);
    }
};

// Who may act at which level: the verdict and what Messages says.
TEST_F(JobRunner, AccessLevelsAgainstOwnerAdministratorAndClassOrGroupAdministrator)
{
    add_proc("h", 12, 0, "me", "small", "grp");
    select({0});
    struct Case {
        const char *who;
        bool administrator;
        std::vector<const char *> classes, groups;
        int level;
        int granted;
        std::vector<const char *> messages;  // in order
    };
    const char *k052 = "2539-052 You do not own Job 12.0.  Access to this job denied.";
    const char *k080 = "2539-080 You are not a Corvane Administrator.\n\tYou cannot access Job h.12.0.";
    const char *k081 =
        "2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou cannot access "
        "Job h.12.0.";
    const char *k082 = "2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job h.12.0.";
    const Case cases[] = {
        {"me", false, {}, {}, 1, 1, {}},
        {"other", false, {}, {}, 1, 0, {k052}},
        {"root", true, {}, {}, 1, 1, {}},
        {"other", false, {"small"}, {}, 1, 0, {k052}},
        {"me", false, {}, {}, 2, 0, {k080}},
        {"other", false, {"small"}, {"grp"}, 2, 0, {k080}},
        {"root", true, {}, {}, 2, 1, {}},
        {"me", false, {}, {}, 3, 1, {}},
        {"other", false, {}, {}, 3, 0, {k052, k081}},
        {"other", false, {"small"}, {}, 3, 1, {}},
        {"other", false, {"big"}, {"grp"}, 3, 1, {}},
        {"other", false, {"big"}, {"other"}, 3, 0, {k052, k081}},
        {"root", true, {}, {}, 3, 1, {}},
        {"me", false, {}, {}, 4, 0, {k082}},
        {"other", false, {"small"}, {}, 4, 1, {}},
        {"other", false, {}, {"grp"}, 4, 1, {}},
        {"root", true, {}, {}, 4, 1, {}},
        {"root", true, {}, {}, 5, 0, {}},
    };
    for (const Case &c : cases) {
        be(c.who, c.administrator, c.classes, c.groups);
        XmTextSetString(message_area.text, const_cast<char *>(""));
        message_area.length = 0;
        SCOPED_TRACE(std::string(c.who) + " at level " + std::to_string(c.level));
        EXPECT_EQ(check_status(c.level, 0), c.granted);
        std::string text = messages();
        size_t at = 0;
        for (const char *m : c.messages) {
            size_t found = text.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << "\nin\n" << text;
            at = found == std::string::npos ? at : found + 1;
        }
        if (c.messages.empty())
            EXPECT_EQ(text, "");
        else
            EXPECT_EQ(text.find("2539-", text.find(c.messages.back()) + 1), std::string::npos) << text;
    }
}

// The words each line gives the program, with and without the cluster
// option, and the traced line with its two blanks before the id.
TEST_F(JobRunner, LinesCarryTheClusterOptionAndQuotedIds)
{
    add_proc("h", 12, 0, "me");
    add_proc("h", 12, 3, "me");
    select({0});
    DebugFlags |= D_FULLDEBUG;
    cmdSendJobCommand("cvprio -p 5", 1, 1, 0, 1);
    ASSERT_TRUE(shims()->waitCalls("cvprio", 1)) << messages();
    EXPECT_TRUE(pump([] { return messages().find("The command to be called is cvprio -p 5 'h.12.0'\n") !=
                                 std::string::npos; }))
        << messages();
    snprintf(X_option, sizeof X_option, " -X %s ", cmd_quote("east").c_str());
    cmdSendJobCommand("cvprio -p 5", 1, 1, 0, 1);
    ASSERT_TRUE(shims()->waitCalls("cvprio", 2));
    EXPECT_NE(messages().find("cvprio -p 5 -X 'east'  'h.12.0'\n"), std::string::npos) << messages();
    std::vector<gui::ShimCall> c = ran("cvprio");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].argv, (Args{"-p", "5", "h.12.0"}));
    EXPECT_EQ(c[1].argv, (Args{"-p", "5", "-X", "east", "h.12.0"}));
    // The per-job variant: the job id, never the cluster option; one
    // command per selected step.
    select({0, 1});
    cmdSendJob1by1("cvmovejob -C c2 -j ", 1, 1, 0, 1);
    c = ran("cvmovejob");
    ASSERT_EQ(c.size(), 2u) << shims()->dump();
    for (const gui::ShimCall &m : c)
        EXPECT_EQ(m.argv, (Args{"-C", "c2", "-j", "h.12"}));
    // One line per step, each with the option and its own id.
    cmdSendJob1by1Command("cvmodify -c 2", 1, 1, 0, 1);
    c = ran("cvmodify");
    EXPECT_EQ(argvs(c), (std::vector<Args>{{"-c", "2", "-X", "east", "h.12.0"}, {"-c", "2", "-X", "east", "h.12.3"}}));
}

// A host name from the cluster that a shell would take apart stays one word.
TEST_F(JobRunner, AStepIdIsOneWordWhateverItsHostHolds)
{
    const std::string marker = server()->dir + "/ran";
    add_proc(("h;touch " + marker).c_str(), 4, 1, "me");
    select({0});
    cmdSendJobCommand("cvhold ", 1, 1, 0, 1);
    std::vector<gui::ShimCall> c = ran("cvhold");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].argv, (Args{"h;touch " + marker + ".4.1"}));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// Refused steps are left out after their messages; with none left the
// runner says 2539-083 and starts nothing.
TEST_F(JobRunner, RefusedStepsAreLeftOutAndNothingRunsWhenNoneIsLeft)
{
    add_proc("h", 1, 0, "me");
    add_proc("h", 2, 0, "other");
    add_proc("h", 3, 0, "me");
    select({0, 1, 2});
    cmdSendJobCommand("cvcancel ", 1, 1, 0, 3);
    std::vector<gui::ShimCall> c = ran("cvcancel");
    ASSERT_EQ(c.size(), 1u) << shims()->dump();
    EXPECT_EQ(c[0].argv, (Args{"h.1.0", "h.3.0"}));
    std::string m = messages();
    EXPECT_LT(m.find("2539-052 You do not own Job 2.0."), m.find("2539-081")) << m;

    // Level 2 for a non-administrator: one refusal per step, no command.
    shims()->clear();
    XmTextSetString(message_area.text, const_cast<char *>(""));
    message_area.length = 0;
    cmdSendJob1by1Command("cvpreempt ", 1, 1, 0, 2);
    EXPECT_EQ(tkRunning(), 0);
    m = messages();
    int refusals = 0;
    for (size_t at = m.find("2539-080"); at != std::string::npos; at = m.find("2539-080", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3) << m;
    // No step passes: 2539-083, no child.
    select({1});
    cmdSendJobCommand("cvcancel ", 1, 1, 0, 1);
    EXPECT_EQ(tkRunning(), 0);
    EXPECT_NE(messages().find("2539-083 No valid jobs selected.  Command not sent\n"), std::string::npos);
    // Nothing selected, and a line without ids that must have one.
    select({});
    cmdSendJob1by1Command("cvmodify -c 1", 1, 1, 0, 1);
    cmdSendJobCommand("cvfavoruser -q ", 0, 1, 0, 2);
    EXPECT_EQ(tkRunning(), 0);
    EXPECT_EQ(shims()->calls().size(), 0u) << shims()->dump();
    // A line without ids that need not have one runs.
    cmdSendJobCommand("cvq -w ", 0, 0, 0, 1);
    EXPECT_EQ(ran("cvq").size(), 1u);
}

// Captured output arrives in pieces of at most 80 characters, in order
// across the commands of the per-step variant; a line of 200 gives three.
TEST_F(JobRunner, CapturedOutputComesInPiecesAndInOrder)
{
    shims()->fake("cvq", "printf '%0200d\\n' 0; echo \"last $*\"");
    add_proc("h", 7, 0, "me");
    add_proc("h", 8, 0, "me");
    select({0, 1});
    char **lines = cmdSendJob1by1Command("cvq -s", 1, 1, 1, 1);
    ASSERT_NE(lines, nullptr);
    std::vector<std::string> got;
    for (char **l = lines; *l; ++l)
        got.push_back(*l);
    free_strings(lines);
    const std::string zeros(80, '0');
    EXPECT_EQ(got, (Args{zeros, zeros, std::string(40, '0') + "\n", "last -s h.7.0\n", zeros, zeros,
                         std::string(40, '0') + "\n", "last -s h.8.0\n"}));
    // The long pieces take the line whole; no output, no list.
    lines = cmd_capture("cvq", CAPTURE_LONG_PIECE, nullptr);
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(std::string(lines[0]), std::string(200, '0') + "\n");
    free_strings(lines);
    EXPECT_EQ(cmd_capture("true", CAPTURE_PIECE, nullptr), nullptr);
    EXPECT_EQ(cmd_capture("/nonexistent/program", CAPTURE_PIECE, nullptr), nullptr);
    shims()->add("cvq");
}

// The text list: 6 slots, then 5 more each time it is full.
TEST_F(JobRunner, TextListsGrowByFive)
{
    char **list = nullptr;
    for (int i = 1; i <= 11; ++i) {
        EXPECT_EQ(add_string(&list, format_line("%d", i)), i);
        EXPECT_EQ(cmd_Max_FormattedProc, i <= 5 ? 5 : i <= 10 ? 10 : 15);
        EXPECT_EQ(list[i], nullptr);
    }
    EXPECT_STREQ(list[10], "11");
    free_strings(list);
}

// Two submissions started together refresh the Jobs window once, after
// the second ends; a plain one removes its file whatever cvsubmit said,
// and the cluster of the submit dialogue goes only to the other kind.
TEST_F(JobRunner, SubmissionsRefreshOnceAndAPlainOneRemovesItsFile)
{
    shims()->fake("cvsubmit", "f=\"${@: -1}\"; while [ ! -e \"$f.go\" ]; do sleep 0.02; done; echo \"submitted $f\"; "
                              "exit 1");
    const std::string a = server()->dir + "/a job.cmd", b = server()->dir + "/b.cmd";
    gui::spit(a, "# @ queue\n");
    gui::spit(b, "# @ queue\n");
    static char cluster[] = "west";
    submit_cluster = cluster;
    const int refreshes = job_refresh_count;
    cmdSubmit(a.c_str(), 0, 1);
    cmdSubmit(b.c_str(), 1, 0);
    EXPECT_EQ(cmd_Pending_Submits, 2);
    EXPECT_NE(messages().find("Submitting " + a + "\n"), std::string::npos) << messages();
    EXPECT_EQ(messages().find("Submitting " + b), std::string::npos) << messages();
    gui::spit(a + ".go", "");
    ASSERT_TRUE(pump([] { return cmd_Pending_Submits == 1; }));
    EXPECT_EQ(job_refresh_count, refreshes);
    gui::spit(b + ".go", "");
    ASSERT_TRUE(pump([] { return cmd_Pending_Submits == 0 && tkRunning() == 0; }));
    EXPECT_EQ(job_refresh_count, refreshes + 1);
    EXPECT_NE(access(a.c_str(), F_OK), 0) << "the plain submission's file stays";
    EXPECT_EQ(access(b.c_str(), F_OK), 0);
    std::vector<gui::ShimCall> c = shims()->calls("cvsubmit");
    EXPECT_EQ(argvs(c), (std::vector<Args>{{"-X", "west", b}, {a}}));
    submit_cluster = nullptr;
}

}  // namespace
