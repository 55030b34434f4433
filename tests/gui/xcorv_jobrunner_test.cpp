// The job command runner inside the test program, on a private X server,
// with the real command programs behind argument-recording shims: the
// access levels against owner, administrator and class or group
// administrator; the lines with and without the cluster option; steps left
// out and nothing run when none is left; the per-job variant; captured
// output in pieces; and submissions with their one refresh.
#include "InProcess.h"

#include <Xm/List.h>
#include <Xm/SelectioB.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ArgvShims.h"
#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/NetProcess.h"

namespace {

using Args = std::vector<std::string>;

class JobRunner : public gui::InProcessShims {
  protected:
    static void SetUpTestSuite() {
        SetUpShims({"cvcancel", "cvprio", "cvhold", "cvmodify", "cvmovejob", "cvq"});
        if (!shims()) return;
        // The real programs find no daemon here and say so at once.
        setenv("CORV_CONFIG", gui::write_config(server()->dir, "").c_str(), 1);
        setenv("CV_CATALOG", (std::string(CV_BINARY_DIR) + "/corv.cat").c_str(), 1);
        setenv("PATH", shims()->path().c_str(), 1);
    }
    void SetUp() override {
        InProcessShims::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        X_option[0] = 0;
        be("me", false);
    }
    void TearDown() override {
        pump([] { return tkRunning() == 0; });
        // (a refresh of the list would release the records the next test makes)
        job_refresh_cancel();
        clear_procs();
        DebugFlags &= ~D_FULLDEBUG;
    }

    // The user the front end runs for: an administrator or not, and the
    // classes and groups it administers.
    static void be(const char *name, bool administrator, std::vector<const char *> classes = {},
                   std::vector<const char *> groups = {}) {
        static std::vector<char *> c, g;
        c.clear();
        g.clear();
        for (const char *n : classes) c.push_back(const_cast<char *>(n));
        for (const char *n : groups) g.push_back(const_cast<char *>(n));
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
    // The records and lines live in arrays of the list's own shape (null
    // ended, with their capacity), so that a refresh that fires in between
    // releases them as it releases its own.
    static void add_proc(const char *host, int job, int step, const char *owner, const char *cls = "small",
                         const char *group = "nogroup") {
        grow(cmd_ProcList, proc_max);
        Proc *p = static_cast<Proc *>(calloc(1, sizeof(Proc)));
        p->schedd_host = strdup(host);
        p->job_number = job;
        p->step_number = step;
        p->owner = strdup(owner);
        p->class_name = strdup(cls);
        p->group = strdup(group);
        cmd_ProcList[cmd_Nprocs++] = p;
    }
    static void clear_procs() {
        for (int i = 0; cmd_ProcList && i <= proc_max; ++i)
            if (cmd_ProcList[i]) {
                cmd_free_qproc(cmd_ProcList[i]);
                free(cmd_ProcList[i]);
                cmd_ProcList[i] = nullptr;
            }
        cmd_Nprocs = 0;
        cmd_N_SelectedItems = 0;
    }
    // Selects lines by their index (the selection's array is the list's
    // kind, grown as tkGetSelectedItems grows it).
    static void select(std::vector<int> lines) {
        cmd_SelectedItems = static_cast<int *>(realloc(cmd_SelectedItems, kSlots * sizeof(int)));
        for (size_t i = 0; i < lines.size(); ++i) cmd_SelectedItems[i] = lines[i];
        cmd_N_SelectedItems = int(lines.size());
    }
    static constexpr int kSlots = 64;
    template <class T>
    static void grow(T **&array, int &capacity) {
        if (array && capacity >= kSlots) return;
        int had = array ? capacity + 1 : 0;
        array = static_cast<T **>(realloc(array, (kSlots + 1) * sizeof(T *)));
        for (int i = had; i <= kSlots; ++i) array[i] = nullptr;
        capacity = kSlots;
    }
    // The arguments of detached calls, sorted (they run at once: any of
    // them may record first).
    static std::vector<Args> argvs(const std::vector<gui::ShimCall> &calls) {
        std::vector<Args> r;
        for (const gui::ShimCall &c : calls) r.push_back(c.argv);
        std::sort(r.begin(), r.end());
        return r;
    }
    // The calls of `program` once the runner has nothing running.
    static std::vector<gui::ShimCall> ran(const std::string &program) {
        EXPECT_TRUE(pump([] { return tkRunning() == 0; }));
        return shims()->calls(program);
    }
};

// Who may act at which level: the verdict and what Messages says.
TEST_F(JobRunner, AccessLevelsAgainstOwnerAdministratorAndClassOrGroupAdministrator) {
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
        "2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou cannot "
        "access "
        "Job h.12.0.";
    const char *k082 =
        "2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job h.12.0.";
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
TEST_F(JobRunner, LinesCarryTheClusterOptionAndQuotedIds) {
    add_proc("h", 12, 0, "me");
    add_proc("h", 12, 3, "me");
    select({0});
    DebugFlags |= D_FULLDEBUG;
    cmdSendJobCommand("cvprio -p 5", 1, 1, 0, 1);
    ASSERT_TRUE(shims()->waitCalls("cvprio", 1)) << messages();
    EXPECT_TRUE(pump([] {
        return messages().find("The command to be called is cvprio -p 5 'h.12.0'\n") != std::string::npos;
    })) << messages();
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
    for (const gui::ShimCall &m : c) EXPECT_EQ(m.argv, (Args{"-C", "c2", "-j", "h.12"}));
    // One line per step, each with the option and its own id.
    cmdSendJob1by1Command("cvmodify -c 2", 1, 1, 0, 1);
    c = ran("cvmodify");
    EXPECT_EQ(argvs(c),
              (std::vector<Args>{{"-c", "2", "-X", "east", "h.12.0"}, {"-c", "2", "-X", "east", "h.12.3"}}));
}

// A host name from the cluster that a shell would take apart stays one word.
TEST_F(JobRunner, AStepIdIsOneWordWhateverItsHostHolds) {
    const std::string marker = server()->dir + "/ran";
    add_proc(("h;touch " + marker).c_str(), 4, 1, "me");
    select({0});
    cmdSendJobCommand("cvhold ", 1, 1, 0, 1);
    std::vector<gui::ShimCall> c = ran("cvhold");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].argv, (Args{"h;touch " + marker + ".4.1"}));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // A host that would be read as an option is refused.
    shims()->clear();
    clear_procs();
    add_proc("-rf", 4, 1, "me");
    select({0});
    cmdSendJobCommand("cvhold ", 1, 1, 0, 1);
    EXPECT_EQ(tkRunning(), 0);
    EXPECT_NE(messages().find("The name -rf begins with \"-\": it is not passed to a command.\n"),
              std::string::npos)
        << messages();
    EXPECT_NE(messages().find("2539-083"), std::string::npos);
}

// Refused steps are left out after their messages; with none left the
// runner says 2539-083 and starts nothing.
TEST_F(JobRunner, RefusedStepsAreLeftOutAndNothingRunsWhenNoneIsLeft) {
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
    for (size_t at = m.find("2539-080"); at != std::string::npos; at = m.find("2539-080", at + 1)) ++refusals;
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
TEST_F(JobRunner, CapturedOutputComesInPiecesAndInOrder) {
    shims()->fake("cvq", "printf '%0200d\\n' 0; echo \"last $*\"");
    add_proc("h", 7, 0, "me");
    add_proc("h", 8, 0, "me");
    select({0, 1});
    char **lines = cmdSendJob1by1Command("cvq -s", 1, 1, 1, 1);
    ASSERT_NE(lines, nullptr);
    std::vector<std::string> got;
    for (char **l = lines; *l; ++l) got.push_back(*l);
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
TEST_F(JobRunner, TextListsGrowByFive) {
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
TEST_F(JobRunner, SubmissionsRefreshOnceAndAPlainOneRemovesItsFile) {
    shims()->fake("cvsubmit",
                  "f=\"${@: -1}\"; while [ ! -e \"$f.go\" ]; do sleep 0.02; done; echo \"submitted $f\"; "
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

// ---------------------------------------------------------------- the Jobs window's entries

namespace {

// The entries of the Jobs window over two listed steps of one job, both
// selected in a real list widget, for an administrator with confirmations
// off; cvq is a fake that prints its own line.
class JobActions : public JobRunner {
  protected:
    void SetUp() override {
        JobRunner::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shims()->fake("cvq", "echo \"cvq $*\"");
        if (!job_status) {
            job_status = XmCreateScrolledList(toplevel, const_cast<char *>("list"), nullptr, 0);
            XtVaSetValues(job_status, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
            XtManageChild(job_status);
        }
        be("me", true);
        this_user.administrator = 1;
        Is_Ravlin_Administrator = 1;
        app_data.prompt = False;
        list({{"h", 12, 0, "me"}, {"h", 12, 1, "me"}}, {1, 2});
    }
    void TearDown() override {
        shims()->add("cvq");
        JobRunner::TearDown();
        app_data.prompt = True;
        Is_Ravlin_Administrator = 0;
        X_option[0] = 0;
    }
    struct Step {
        const char *host;
        int job, step;
        const char *owner;
    };
    // Lists the steps and selects the lines at `positions` (from 1).
    static void list(const std::vector<Step> &steps, const std::vector<int> &positions) {
        job_refresh_cancel();
        clear_procs();
        grow(cmd_ProcStrings, string_max);
        for (int i = 0; cmd_ProcStrings[i]; ++i) {
            free(cmd_ProcStrings[i]);
            cmd_ProcStrings[i] = nullptr;
        }
        int n = 0;
        for (const Step &s : steps) {
            add_proc(s.host, s.job, s.step, s.owner);
            std::string line =
                std::string(s.host) + "." + std::to_string(s.job) + "." + std::to_string(s.step);
            cmd_ProcStrings[n++] = strdup(line.c_str());
        }
        tkListRefresh(job_status, cmd_ProcStrings, n);
        XmListDeselectAllItems(job_status);
        for (int p : positions) XmListSelectPos(job_status, p, False);
        tkGetSelectedItems(job_status, cmd_ProcStrings);
    }
    // The text of the details window, once it shows.
    static std::string details() {
        if (!details_window) return "";
        Widget text = XtNameToWidget(details_window, "*text");
        char *t = text ? XmTextGetString(text) : nullptr;
        std::string s = t ? t : "";
        XtFree(t);
        return s;
    }
    static void clear_messages() {
        XmTextSetString(message_area.text, const_cast<char *>(""));
        message_area.length = 0;
    }
};

// Each entry's words, with and without the cluster option (calls of one
// line per step name one step each).
TEST_F(JobActions, EntriesRunTheirLinesWithAndWithoutTheClusterOption) {
    struct Case {
        const char *name;
        std::function<void()> act;
        const char *program;
        Args words;  // before the cluster option
        bool each;   // one line per step
    };
    auto menu = [](XtCallbackProc cb, intptr_t v) {
        return [cb, v] { cb(nullptr, reinterpret_cast<XtPointer>(v), nullptr); };
    };
    auto typed = [](PromptHandler cb, const char *text) {
        return [cb, text] { cb(const_cast<char *>(text), nullptr); };
    };
    const std::vector<Case> cases = {
        {"Cancel", menu(JobCancel, 0), "cvcancel", {}, false},
        {"Priority -3", typed(JobPrioSelectCb, "-3"), "cvprio", {"-3"}, false},
        {"Priority 7", typed(JobPrioSelectCb, "7"), "cvprio", {"-p", "7"}, false},
        {"Hold", menu(JobHold, 0), "cvhold", {}, false},
        {"Syshold", menu(JobHold, 1), "cvhold", {"-s"}, false},
        {"Release", menu(JobHold, 2), "cvhold", {"-r"}, false},
        {"Consumable Cpus", typed(JobModCpusSelectCb, "4"), "cvmodify", {"-c", "4"}, true},
        {"Consumable Memory", typed(JobModMemorySelectCb, "512"), "cvmodify", {"-m", "512"}, true},
        {"Class", typed(JobModClassSelectCb, "a;touch F"), "cvmodify", {"-C", "a;touch F"}, true},
        {"Account", typed(JobModAccountSelectCb, "acct 9"), "cvmodify", {"-a", "acct 9"}, true},
        {"Extend Wall Clock", typed(JobModExtWCSelectCb, "+30"), "cvmodify", {"-W", "+30"}, true},
        {"System priority", typed(JobModQSysprioCb, "-5"), "cvmodify", {"-s", "-5"}, true},
        {"Vel Quon size", typed(JobModVqSizeSelectCb, "32"), "cvmodify", {"-k", "vq_size=32"}, true},
        {"Vel Quon shape", typed(JobModVqShapeSelectCb, "1x2x2"), "cvmodify", {"-k", "vq_shape=1x2x2"}, true},
        {"Vel Quon connection",
         typed(JobModVqConnectionSelectCb, "TORUS"),
         "cvmodify",
         {"-k", "vq_connection=TORUS"},
         true},
        {"Vel Quon rotate",
         typed(JobModVqRotateSelectCb, "false"),
         "cvmodify",
         {"-k", "vq_rotate=false"},
         true},
        {"Vel Quon partition",
         typed(JobModVqPartitionSelectCb, "P1"),
         "cvmodify",
         {"-k", "vq_partition=P1"},
         true},
        {"Vel Quon requirement",
         typed(JobModVqRequirementSelectCb, "Memory >= 1024"),
         "cvmodify",
         {"-k", "vq_requirements=(Memory >= 1024)"},
         true},
        {"Preempt", menu(JobModify, 1), "cvpreempt", {}, true},
        {"Preempt suspend", menu(JobModify, 10), "cvpreempt", {"-m", "su"}, true},
        {"Preempt vacate", menu(JobModify, 11), "cvpreempt", {"-m", "vc"}, true},
        {"Preempt remove", menu(JobModify, 12), "cvpreempt", {"-m", "rm"}, true},
        {"Preempt system hold", menu(JobModify, 13), "cvpreempt", {"-m", "sh"}, true},
        {"Preempt user hold", menu(JobModify, 14), "cvpreempt", {"-m", "uh"}, true},
        {"Resume preempted", menu(JobModify, 2), "cvpreempt", {"-r"}, true},
        {"Prevent preempt (GANG)", menu(JobModify, 3), "cvmodify", {"-p", "nopreempt"}, false},
        {"Prevent preempt", menu(JobModify, 5), "cvmodify", {"-p", "nopreempt"}, false},
        {"Allow preempt (GANG)", menu(JobModify, 4), "cvmodify", {"-p", "preempt"}, false},
        {"Allow preempt", menu(JobModify, 6), "cvmodify", {"-p", "preempt"}, false},
        {"Unbind", menu(JobUnBind, 0), "cvbind", {"-r"}, false},
        {"Favor job", menu(JobOrderProc, 0), "cvfavorjob", {"-q"}, false},
        {"Unfavor job", menu(JobOrderProc, 1), "cvfavorjob", {"-q", "-u"}, false},
    };
    shims()->add("cvpreempt");
    shims()->add("cvbind");
    shims()->add("cvfavorjob");
    for (bool cluster : {false, true}) {
        if (cluster) snprintf(X_option, sizeof X_option, " -X %s ", cmd_quote("east").c_str());
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cluster ? " with -X" : ""));
            shims()->clear();
            list({{"h", 12, 0, "me"}, {"h", 12, 1, "me"}}, {1, 2});
            c.act();
            std::vector<gui::ShimCall> got = ran(c.program);
            Args head = c.words;
            if (cluster) head.insert(head.end(), {"-X", "east"});
            std::vector<Args> want;
            if (c.each) {
                for (const char *id : {"h.12.0", "h.12.1"}) {
                    want.push_back(head);
                    want.back().push_back(id);
                }
            } else {
                want.push_back(head);
                want.back().insert(want.back().end(), {"h.12.0", "h.12.1"});
            }
            EXPECT_EQ(argvs(got), want) << shims()->dump() << messages();
            EXPECT_EQ(shims()->calls().size(), got.size()) << shims()->dump();
        }
    }
    EXPECT_NE(access("F", F_OK), 0);
}

// The entries of other shapes: the per-job move (never the cluster
// option), the users of Favor User as words of their own, the choice
// lists' OK, and the captured views with their lines in the details
// window.
TEST_F(JobActions, MoveFavourBindAndTheCapturedViews) {
    shims()->add("cvmovejob");
    shims()->add("cvfavoruser");
    shims()->add("cvbind");
    snprintf(X_option, sizeof X_option, " -X %s ", cmd_quote("east").c_str());
    auto ok_with = [](XtCallbackProc cb, const char *text, int reason = XmCR_OK) {
        XmSelectionBoxCallbackStruct s = {};
        s.reason = reason;
        s.value = XmStringCreateLocalized(const_cast<char *>(text));
        cb(nullptr, nullptr, &s);
        XmStringFree(s.value);
    };
    // (listed again before each entry: a refresh the one before started
    // would release the records)
    auto relist = [] { list({{"h", 12, 0, "me"}, {"h", 12, 1, "me"}}, {1, 2}); };
    relist();
    ok_with(JobMoveCb, "c2");
    EXPECT_EQ(argvs(ran("cvmovejob")),
              (std::vector<Args>{{"-C", "c2", "-j", "h.12"}, {"-C", "c2", "-j", "h.12"}}));
    relist();
    ok_with(JobBindCb, "r1.5.r");
    EXPECT_EQ(argvs(ran("cvbind")), (std::vector<Args>{{"-R", "r1.5.r", "-X", "east", "h.12.0", "h.12.1"}}));
    clear_messages();
    ok_with(JobBindCb, "nope", XmCR_NO_MATCH);
    EXPECT_NE(messages().find("2539-122 The value entered does not match an existing reservation ID.\n"),
              std::string::npos);
    EXPECT_EQ(ran("cvbind").size(), 1u);
    JobOrderUserSelection = 1;
    JobOrderUserCb(const_cast<char *>("ann  bob;x"), nullptr);
    EXPECT_EQ(argvs(ran("cvfavoruser")), (std::vector<Args>{{"-q", "-u", "ann", "bob;x", "-X", "east"}}));
    EXPECT_NE(messages().find("Removing favor from users: ann  bob;x\n"), std::string::npos) << messages();

    struct View {
        XtCallbackProc entry;
        const char *shows;
    };
    const View views[] = {
        {JobDetails, "cvq -l h.12.0 h.12.1 -X east\n"},  {JobExStatus, "cvq -x h.12.0 h.12.1\n"},
        {JobExDetails, "cvq -x -l h.12.0 h.12.1\n"},     {JobStatusReport, "cvq -s h.12.0 h.12.1\n"},
        {JobStatusVQ, "cvq -b h.12.0 h.12.1 -X east\n"},
    };
    for (const View &v : views) {
        relist();
        v.entry(nullptr, nullptr, nullptr);
        EXPECT_EQ(details(), v.shows);
    }
    // Resource use: with a machine chosen one command per step; without a
    // selection all jobs, with the cluster option.
    relist();
    ok_with(jobResUse_cb, "m1");
    EXPECT_EQ(details(), "cvq -w h.12.0 -h m1\ncvq -w h.12.1 -h m1\n");
    relist();
    ok_with(jobResUse_cb, "");
    EXPECT_EQ(details(), "cvq -w h.12.0 h.12.1\n");
    XmListDeselectAllItems(job_status);
    JobResUse(nullptr, nullptr, nullptr);
    EXPECT_EQ(details(), "cvq -w -X east\n");
    // Nothing printed: the entry's own message.
    shims()->fake("cvq", "true");
    list({{"h", 12, 0, "me"}}, {1});
    clear_messages();
    JobDetails(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-010 Could not get details for selected jobs.\n"), std::string::npos);
    JobExStatus(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-011 Could not get Status for selected jobs.\n"), std::string::npos);
    JobStatusReport(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-012 Could not get Report for selected jobs.\n"), std::string::npos);
}

// What the entries say and refuse before anything runs.
TEST_F(JobActions, RefusalsAndMessagesBeforeAnythingRuns) {
    shims()->add("cvfavorjob");
    shims()->add("cvfavoruser");
    // Nothing selected.
    list({{"h", 12, 0, "me"}}, {});
    for (XtCallbackProc entry : {JobCancel, JobDetails, JobUnBind, JobMove}) {
        clear_messages();
        entry(nullptr, nullptr, nullptr);
        EXPECT_NE(messages().find("2539-009 No jobs are selected.\n"), std::string::npos) << messages();
    }
    // Favor Job without a selection: not a word, but the refresh.
    clear_messages();
    const int refreshes = job_refresh_count;
    JobOrderProc(nullptr, nullptr, nullptr);
    EXPECT_EQ(messages(), "");
    EXPECT_TRUE(pump([&] { return job_refresh_count > refreshes; }, 20000));
    // Take Ckpt: the release's message, nothing run.
    list({{"h", 12, 0, "me"}}, {1});
    clear_messages();
    JobCkpt(nullptr, reinterpret_cast<XtPointer>(1), nullptr);
    EXPECT_NE(messages().find(": 2512-049 Version " CV_RELEASE_TEXT
                              " of Corvane for Linux does not support checkpointing jobs.\n"),
              std::string::npos)
        << messages();
    // Prevent Preempt on two steps: refused while confirmations are on,
    // one line naming both when they are off.
    list({{"h", 12, 0, "me"}, {"h", 12, 1, "me"}}, {1, 2});
    app_data.prompt = True;
    clear_messages();
    JobModify(nullptr, reinterpret_cast<XtPointer>(5), nullptr);
    EXPECT_NE(messages().find("2539-199 More than one job is selected."), std::string::npos) << messages();
    EXPECT_EQ(tkRunning(), 0);
    // An unlisted client value does nothing.
    JobModify(nullptr, reinterpret_cast<XtPointer>(99), nullptr);
    JobHold(nullptr, reinterpret_cast<XtPointer>(7), nullptr);
    EXPECT_EQ(tkRunning(), 0);
    // One cluster configured: no choice, the message.
    config_info.cluster_count = 1;
    clear_messages();
    JobMove(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("Only one cluster is configured.\n"), std::string::npos);
    config_info.cluster_count = 0;
    // Favouring by a non-administrator.
    Is_Ravlin_Administrator = 0;
    this_user.administrator = 0;
    clear_messages();
    JobOrderUser(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-020 Only the Corvane administrator may order users\n"),
              std::string::npos);
    cmdJobOrderUser("ann", 0);
    EXPECT_NE(messages().find("2539-057 Only the Corvane administrator may order users.\n"),
              std::string::npos);
    cmdJobOrderProc(0);
    EXPECT_NE(messages().find("2539 -054 Only the Corvane administrator may order jobs.\n"),
              std::string::npos);
    Is_Ravlin_Administrator = 1;
    clear_messages();
    cmdJobOrderProc(3);
    EXPECT_NE(messages().find("2539-055 Unrecognized ORDER type 3.  No action taken\n"), std::string::npos);
    JobOrderUserCb(const_cast<char *>(""), nullptr);
    EXPECT_NE(messages().find("No user specified.  Order user not performed\n"), std::string::npos);
    EXPECT_EQ(tkRunning(), 0);
    EXPECT_EQ(shims()->calls().size(), 0u) << shims()->dump();
    // The reservation query without a central manager.
    clear_messages();
    JobBind(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-124 Error receiving reservation data.\n"), std::string::npos)
        << messages();
}

// With confirmations on, Cancel asks first and runs only on Yes.
TEST_F(JobActions, ConfirmationAsksFirst) {
    app_data.prompt = True;
    JobCancel(nullptr, nullptr, nullptr);
    Widget verify = XtNameToWidget(toplevel, "*verify");
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(tkRunning(), 0);
    XmAnyCallbackStruct cb = {XmCR_OK, nullptr};
    XtCallCallbacks(verify, XmNokCallback, &cb);
    EXPECT_EQ(argvs(ran("cvcancel")), (std::vector<Args>{{"h.12.0", "h.12.1"}}));
    XtDestroyWidget(XtParent(verify));
}

// The prompts that take a text (class, account, the users to favour and
// the Vel Quon texts) keep out what is not plain ASCII; the number prompts
// keep out what is not a number. Each typed text goes through the field's
// modify-verify callbacks as a key press would send it.
TEST_F(JobActions, TextPromptsTakeOnlyAsciiAndNumberPromptsOnlyDigits) {
    struct Case {
        const char *name;
        XtCallbackProc menu;
        const char *refused, *taken;
    };
    const Case cases[] = {
        {"Class", JobModClass, "cl\xc3\xa4ss", "small"},
        {"Account", JobModAccount,
         "\xe2\x82\xac"
         "9",
         "acct 9"},
        {"Order by User", JobOrderUser, "j\xc3\xb6rg", "ann bob"},
        {"Vel Quon shape", JobModVqShape,
         "1\xc3\x97"
         "2",
         "1x2x2"},
        {"Consumable Cpus", JobModCpus, "4x", "4"},
        {"Extend Wall Clock", JobModExtWC, "+3m", "+30"},
    };
    auto typed = [](Widget field, const char *text) {
        XmTextBlockRec block = {const_cast<char *>(text), int(strlen(text)), XmFMT_8_BIT};
        XmTextVerifyCallbackStruct v = {};
        v.reason = XmCR_MODIFYING_TEXT_VALUE;
        v.doit = True;
        v.text = &block;
        XtCallCallbacks(field, XmNmodifyVerifyCallback, &v);
        return v.doit == True;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        list({{"h", 12, 0, "me"}}, {1});
        c.menu(nullptr, nullptr, nullptr);
        Widget dialog = XtNameToWidget(toplevel, "*prompt");
        ASSERT_NE(dialog, nullptr);
        Widget field = XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
        EXPECT_FALSE(typed(field, c.refused));
        EXPECT_TRUE(typed(field, c.taken));
        XtDestroyWidget(XtParent(dialog));
        pump([] { return XtNameToWidget(toplevel, "*prompt") == nullptr; }, 5000);
    }
}

}  // namespace

// ---------------------------------------------------------------- the machine readers

namespace {

// The readers of the selected machines and the Vel Quon views, over fakes
// of cvstatus, cvctl and cvclass that print their own line (and, for
// cvstatus, a line of 200 characters after it).
class MachineReaders : public JobRunner {
  protected:
    void SetUp() override {
        JobRunner::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shims()->fake("cvstatus", "echo \"cvstatus $*\"; printf '%0200d\\n' 0");
        shims()->fake("cvctl", "echo \"cvctl $*\" >&2");
        shims()->fake("cvclass", "echo \"cvclass $*\"; echo 'to stderr' >&2");
        machines({"m1", "m2"});
        select({0, 1});
    }
    void TearDown() override {
        JobRunner::TearDown();
        for (StatusLine *&m : held) free_gui_status_line(m);
        held.clear();
        cmd_Nmachines = 0;
    }
    void machines(const std::vector<const char *> &names) {
        for (StatusLine *&m : held) free_gui_status_line(m);
        held.clear();
        for (const char *n : names) held.push_back(dummy_status_line(n));
        held.push_back(nullptr);
        cmd_StatusList = held.data();
        cmd_Nmachines = int(names.size());
    }
    // The list's items as texts; the list is freed.
    static Args texts(char **lines) {
        Args r;
        for (char **l = lines; l && *l; ++l) r.push_back(*l);
        free_strings(lines);
        return r;
    }
    std::vector<StatusLine *> held;
};

TEST_F(MachineReaders, LinesPiecesAndTheClusterOption) {
    const std::string zeros(80, '0'), tail = std::string(40, '0') + "\n",
                                      whole = std::string(200, '0') + "\n";
    struct Case {
        const char *name;
        std::function<char **()> read;
        Args without, with;  // the items without and with the cluster option
    };
    const std::vector<Case> cases = {
        {"long status",
         cmdHostStatusLong,
         {"cvstatus -l m1\n", zeros, zeros, tail, "cvstatus -l m2\n", zeros, zeros, tail},
         {"cvstatus -l -X east -h m1\n", zeros, zeros, tail, "cvstatus -l -X east -h m2\n", zeros, zeros,
          tail}},
        {"adapters",
         cmdMachineAdapters,
         {"cvstatus -a m1 m2\n", zeros, zeros, tail},
         {"cvstatus -a -X east -h m1 m2\n", zeros, zeros, tail}},
        {"modules",
         cmdMachineMCMs,
         {"cvstatus -M m1 m2\n", zeros, zeros, tail},
         {"cvstatus -M -X east -h m1 m2\n", zeros, zeros, tail}},
        {"floating resources",
         cmdHostFloatingResources,
         {"cvstatus -F\n", zeros, zeros, tail},
         {"cvstatus -F -X east\n", zeros, zeros, tail}},
        {"resources",
         cmdHostResources,
         {"cvstatus -R m1 m2\n", whole},
         {"cvstatus -R -X east -h m1 m2\n", whole}},
        {"status of all", cmdHostStatusX, {"cvstatus -X all\n", whole}, {"cvstatus -X all\n", whole}},
        {"clusters", cmdHostClusters, {"cvstatus -C\n", whole}, {"cvstatus -C -X east\n", whole}},
        {"version",
         cmdHostVersion,
         {"cvctl -h m1 version\n", "cvctl -h m2 version\n"},
         {"cvctl -h m1 version\n", "cvctl -h m2 version\n"}},
        {"class",
         [] { return cmdClassDetails("big one"); },
         {"cvclass -l big one\n", "to stderr\n"},
         {"cvclass -l big one\n", "to stderr\n"}},
        {"Vel Quon status",
         [] { return cmdMachineVQ("cvstatus -b "); },
         {"cvstatus -b\n", zeros, zeros, tail},
         {"cvstatus -b -X east\n", zeros, zeros, tail}},
    };
    for (bool cluster : {false, true}) {
        if (cluster) snprintf(X_option, sizeof X_option, " -X %s ", cmd_quote("east").c_str());
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cluster ? " with -X" : ""));
            EXPECT_EQ(texts(c.read()), cluster ? c.with : c.without);
        }
    }
    // Nothing selected: the per-machine readers run nothing, the others
    // run without names.
    shims()->clear();
    select({});
    EXPECT_EQ(cmdHostStatusLong(), nullptr);
    EXPECT_EQ(cmdHostVersion(), nullptr);
    EXPECT_EQ(shims()->calls().size(), 0u);
    EXPECT_EQ(texts(cmdMachineAdapters()).at(0), "cvstatus -a -X east -h\n");
}

// A machine or class name that begins with "-" never reaches a command;
// other names stay one word each.
TEST_F(MachineReaders, NamesThatWouldBeOptionsAreRefused) {
    machines({"-rf", "m 2"});
    select({0, 1});
    EXPECT_EQ(texts(cmdHostVersion()), (Args{"cvctl -h m 2 version\n"}));
    EXPECT_NE(messages().find("The name -rf begins with \"-\": it is not passed to a command.\n"),
              std::string::npos);
    EXPECT_EQ(shims()->calls("cvctl").at(0).argv, (Args{"-h", "m 2", "version"}));
    EXPECT_EQ(cmdClassDetails("-x"), nullptr);
    EXPECT_EQ(shims()->calls("cvclass").size(), 0u);
}

// The Vel Quon views' messages and the cluster choice of Move.
TEST_F(MachineReaders, VelQuonViewWithoutOutputAndTheMoveChoices) {
    shims()->fake("cvstatus", "true");
    HostVQPartitions(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-116 Cannot get information about the Vel Quon system.\n"),
              std::string::npos);
    EXPECT_EQ(shims()->calls("cvstatus").at(0).argv, (Args{"-P", "all"}));

    static char local[] = "Local", c2[] = "c2", c3[] = "c3", lower[] = "local";
    config_info.cluster_count = 3;
    config_info.cluster_names[0] = local;
    config_info.cluster_names[1] = c2;
    config_info.cluster_names[2] = c3;
    config_info.local_cluster = lower;
    clear_procs();
    add_proc("h", 1, 0, "me");
    if (!job_status) {
        job_status = XmCreateScrolledList(toplevel, const_cast<char *>("list"), nullptr, 0);
        XtManageChild(job_status);
    }
    static char line[] = "h.1.0";
    static char *lines[] = {line, nullptr};
    char **saved = cmd_ProcStrings;
    cmd_ProcStrings = lines;
    tkListRefresh(job_status, lines, 1);
    XmListSelectPos(job_status, 1, False);
    tkGetSelectedItems(job_status, lines);
    JobMove(nullptr, nullptr, nullptr);
    Widget box = XtNameToWidget(toplevel, "*cluster_select");
    cmd_ProcStrings = saved;
    ASSERT_NE(box, nullptr) << messages();
    XmString *items = nullptr;
    int count = 0;
    XtVaGetValues(XmSelectionBoxGetChild(box, XmDIALOG_LIST), XmNitems, &items, XmNitemCount, &count,
                  nullptr);
    Args names;
    for (int i = 0; i < count; ++i) {
        char *t = nullptr;
        XmStringGetLtoR(items[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        names.push_back(t ? t : "");
        XtFree(t);
    }
    EXPECT_EQ(names, (Args{"c2", "c3"}));
    XtDestroyWidget(XtParent(box));
    cmd_ProcStrings = saved;
    config_info.cluster_count = 0;
    config_info.local_cluster = nullptr;
    for (char *&n : config_info.cluster_names) n = nullptr;
}

}  // namespace
