// The Machines window's administration inside the test program: the lines
// of the daemon controls, the accounting report and merges, fair share,
// the spool move and the site's own commands, built from real selections
// of Motif lists, and the lines run by a shell whose command programs are
// recording stand-ins (so that what a program would receive is what the
// test reads).
#include "InProcess.h"

#include "ArgvShims.h"

#include <Xm/List.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corv_monitor/admin.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"

namespace {

using gui::InProcess;

// The search goes on one character past each hit, so overlapping hits count as well: "aa" is found
// twice in "aaa".
int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class AdminLines : public InProcess {
  protected:
    void SetUp() override {
        InProcess::SetUp();
        // The skip in the base class returns only from the base SetUp, so this one has to ask
        // again. Without the check it would build widgets on a display that was never opened.
        if (IsSkipped()) return;
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/corvane-admin.XXXXXX";
        dir = mkdtemp(tmpl);
        // The shell is static and null only in the first test that gets here; later tests reuse
        // the two lists and only replace their items.
        if (!shell) {
            shell = XtVaAppCreateShell("lists", "Xcorv", applicationShellWidgetClass, XtDisplay(toplevel),
                                       nullptr);
            Widget form = XmCreateRowColumn(shell, const_cast<char *>("form"), nullptr, 0);
            Arg a[1];
            // The default policy of a Motif list keeps a single item selected. With it, each
            // XmListSelectPos in machines() and steps() would drop the selection before it.
            XtSetArg(a[0], XmNselectionPolicy, XmMULTIPLE_SELECT);
            machine_status = XmCreateScrolledList(form, const_cast<char *>("machines"), a, 1);
            job_status = XmCreateScrolledList(form, const_cast<char *>("jobs"), a, 1);
            XtManageChild(machine_status);
            XtManageChild(job_status);
            XtManageChild(form);
            XtRealizeWidget(shell);
        }
        // Set again before each test, so a test may turn the prompt on or the administrator off
        // and leave it that way.
        Is_Ravlin_Administrator = 1;
        app_data.prompt = False;
        refreshes = 0;
        // The hook is a plain function pointer, so the lambda can't capture; that is why refreshes
        // is a static member.
        host_control_refresh = [] { ++refreshes; };
        // Recording stand-ins first on PATH, in place of the programs.
        shims.reset(new gui::ArgvShims({}));
        for (const char *p : {"cvctl", "cvfs", "cvacctmrg", "cvmovespool", "cvsummary", "master", "rsh"})
            shims->fake(p, "");
        bin = shims->bin;
        // Kept as a copy, because the setenv that follows may invalidate the pointer from getenv.
        old_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", shims->path().c_str(), 1);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        setenv("PATH", old_path.c_str(), 1);
        machines({});
        pump([] { return tkRunning() == 0; });
        std::string cmd = "rm -rf '" + dir + "'";
        // The result is read but not acted on: a directory that can't be removed doesn't fail the
        // test.
        if (system(cmd.c_str()) != 0) {
        }
    }

    // The Machines list with these machines, the ones at `selected`
    // (0-based) selected.
    static void machines(const std::vector<std::string> &names, const std::vector<int> &selected = {}) {
        // Frees the previous call's entries, so cmd_Nmachines must still hold the old count here.
        // Names and strings come from strdup and go with free; the StatusLine objects and the
        // arrays come from new and go with delete.
        for (int i = 0; i < cmd_Nmachines; ++i) {
            free(cmd_StatusList[i]->name);
            delete cmd_StatusList[i];
            free(cmd_StatusStrings[i]);
        }
        delete[] cmd_StatusList;
        delete[] cmd_StatusStrings;
        cmd_Nmachines = int(names.size());
        // The extra element and the value initialisation leave a null after the last entry, and
        // give a valid array even for an empty list.
        cmd_StatusList = new StatusLine *[names.size() + 1]();
        cmd_StatusStrings = new char *[names.size() + 1]();
        XmListDeleteAllItems(machine_status);
        for (size_t i = 0; i < names.size(); ++i) {
            cmd_StatusList[i] = new StatusLine();
            cmd_StatusList[i]->name = strdup(names[i].c_str());
            cmd_StatusStrings[i] = strdup((names[i] + "  Avail").c_str());
            XmString s = XmStringCreateLocalized(cmd_StatusStrings[i]);
            // Position 0 means the end of the list, so the items keep the order of the arrays:
            // array index i is list position i + 1.
            XmListAddItem(machine_status, s, 0);
            XmStringFree(s);
        }
        // Motif counts positions from 1, so {0, 1} selects positions 1 and 2. False keeps the
        // list's selection callbacks from running.
        for (int i : selected) XmListSelectPos(machine_status, i + 1, False);
    }
    // The Jobs list with steps "<host>.<job>.<step>", all selected.
    static void steps(const std::vector<std::string> &ids) {
        // Same ownership as in machines(): the old count frees the old entries before the new ones
        // are made.
        for (int i = 0; i < cmd_Nprocs; ++i) {
            free(cmd_ProcList[i]->schedd_host);
            delete cmd_ProcList[i];
            free(cmd_ProcStrings[i]);
        }
        delete[] cmd_ProcList;
        delete[] cmd_ProcStrings;
        cmd_Nprocs = int(ids.size());
        cmd_ProcList = new Proc *[ids.size() + 1]();
        cmd_ProcStrings = new char *[ids.size() + 1]();
        XmListDeleteAllItems(job_status);
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string &id = ids[i];
            // Taken apart from the right, because a host name may have dots of its own. For
            // "h.7.0" b is 3 and a is 1, which gives host "h", job 7 and step 0. An id needs at
            // least two dots.
            size_t b = id.rfind('.'), a = id.rfind('.', b - 1);
            cmd_ProcList[i] = new Proc();
            cmd_ProcList[i]->schedd_host = strdup(id.substr(0, a).c_str());
            cmd_ProcList[i]->job_number = atoi(id.substr(a + 1, b - a - 1).c_str());
            cmd_ProcList[i]->step_number = atoi(id.substr(b + 1).c_str());
            cmd_ProcStrings[i] = strdup((" " + id + "  alice  R").c_str());
            XmString s = XmStringCreateLocalized(cmd_ProcStrings[i]);
            XmListAddItem(job_status, s, 0);
            XmStringFree(s);
            XmListSelectPos(job_status, int(i) + 1, False);
        }
    }
    // What the stand-ins recorded once `n` programs have run, one line
    // each: the program and its arguments in brackets.
    std::string recorded(size_t n) {
        // Waits for both conditions while the main loop runs. n counts from the last clear of the
        // log, not from the last call, so a test that doesn't clear it asks for 1, then 2, then 3.
        // After 30 seconds it returns what there is, and the caller's comparison shows the
        // difference.
        pump([&] { return tkRunning() == 0 && shims->calls().size() >= n; }, 30000);
        return shims->dump();
    }
    // Runs a command line as /bin/sh would, in the test's directory.
    void shell_run(const std::string &line) {
        // The cd makes a relative redirection such as > 'my report' land in the test's own
        // directory.
        std::string cmd = "cd '" + dir + "' && " + line;
        // The exit status is dropped; callers judge the run by its files and by the recorded
        // arguments.
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Static because googletest makes a new fixture object for each test, while the widgets have
    // to outlive it.
    static Widget shell;
    static int refreshes;
    std::string dir, bin, old_path;
    std::unique_ptr<gui::ArgvShims> shims;
};
Widget AdminLines::shell = nullptr;
int AdminLines::refreshes = 0;

TEST_F(AdminLines, ReportLineKeepsTheFieldOrderQuotesEveryWordAndStartsEmptyAgain) {
    // Every field empty, short format: cvsummary and blanks only.
    cmdSetReportFormat(0);
    char *line = cmdReport();
    // Empty fields still leave their separating blanks. The line is 9 + 17 = 26 characters, the
    // same as the cleared long one below with 12 + 14, so the short format has three blanks where
    // the long one has " -l".
    EXPECT_EQ(std::string(line), "cvsummary" + std::string(17, ' '));
    // The line belongs to the caller and is released with free; the later calls of cmdReport hand
    // over a new one each time.
    free(line);

    // The Part's example: long, a start range, a user and an output file.
    cmdSetReportFormat(1);
    cmdSetReportStart("01/01/2010");
    cmdSetReportStartTo("01/31/2010");
    cmdSetReportUser("alice");
    cmdSetReportOutput("r.txt");
    line = cmdReport();
    EXPECT_EQ(std::string(line),
              "cvsummary -l -s '01/01/2010' to '01/31/2010'   -u 'alice'         > 'r.txt'");
    free(line);
    // Cleared, but the format stays.
    line = cmdReport();
    // Building the line before this one emptied the dates, the user and the output file, so only
    // the format is left to show.
    EXPECT_EQ(std::string(line), "cvsummary -l" + std::string(14, ' '));
    free(line);

    // An end date typed only into "To": "to" and the date, no -e.
    cmdSetReportFormat(2);
    cmdSetReportEndTo("01/31/2010");
    line = cmdReport();
    EXPECT_EQ(std::string(line), "cvsummary -l -x    to '01/31/2010'" + std::string(10, ' '));
    free(line);

    // Every field once, then the words the shell hands cvsummary: in the
    // Part's order, typed text split into words and never run.
    cmdSetReportFormat(0);
    cmdSetReportStart("01/01/2010");
    cmdSetReportStartTo("01/31/2010");
    cmdSetReportEnd("02/01/2010");
    cmdSetReportEndTo("02/28/2010");
    // Typed text is split at blanks and each word is quoted by itself: this becomes 'alice;touch'
    // and 'F'. The semicolon stays inside its quotes and doesn't start a second command.
    cmdSetReportUser("alice;touch F");
    cmdSetReportClass("batch");
    cmdSetReportCorVGroup("physics");
    cmdSetReportUnixGroup("staff");
    cmdSetReportHost("m1");
    cmdSetReportJobid("m1.12");
    cmdSetReportType("resource");
    cmdSetReportSection("user");
    cmdSetReportInput("h1 $(touch G)");
    // Unlike the user and input texts, the output name is not split: it stays one file name with a
    // blank in it.
    cmdSetReportOutput("my report");
    line = cmdReport();
    // A real shell takes the line apart here, so the record shows what the quoting comes to and
    // not just how it looks. The redirection is the shell's work and doesn't appear among the
    // arguments.
    shell_run(line);
    free(line);
    EXPECT_EQ(gui::slurp(dir + "/my report"), "");  // the stand-in prints nothing
    EXPECT_EQ(recorded(1),
              "cvsummary [-s] [01/01/2010] [to] [01/31/2010] [-e] [02/01/2010] [to] [02/28/2010] [-u] "
              "[alice;touch] [F] [-c] [batch] [-g] [physics] [-G] [staff] [-a] [m1] [-j] [m1.12] [-r] "
              "[resource] [-d] [user] [h1] [$(touch] [G)]\n");
    // These are the files a touch would have left: F from the user text, and "G)" or G from the
    // input text, depending on whether its words ran as they stand or as a substitution.
    EXPECT_NE(access((dir + "/F").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/G)").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/G").c_str(), F_OK), 0);
    // Shows that the file was really created, which the empty contents read above don't prove by
    // themselves.
    EXPECT_EQ(access((dir + "/my report").c_str(), F_OK), 0);
}

TEST_F(AdminLines, HistoryMergesNameTheSelectedMachinesAndRefuseAnOptionLikeName) {
    // Each row is a Machines list, the selected indexes, the choice between the two builders and
    // the expected line. A refused name is left out while the others stay, as with "-d" between m1
    // and m2; when the only selected name is refused, as with "-h", there is no line at all.
    struct Case {
        std::vector<std::string> names;
        std::vector<int> selected;
        bool reservations;
        const char *directory;
        const char *line;  // null: none made
    } cases[] = {
        {{"m1", "m2", "m3"}, {0, 1}, false, "", "cvacctmrg -h 'm1' 'm2' "},
        {{"m1", "m2", "m3"}, {0, 1}, false, "/d", "cvacctmrg -h 'm1' 'm2' -d '/d'"},
        {{"m1", "m2"}, {0, 1}, true, "/d", "cvacctmrg -R  -h 'm1' 'm2' -d '/d'"},
        {{"m1", "m2"}, {}, true, "", "cvacctmrg -R "},
        {{"m1", "-d", "m2"}, {0, 1, 2}, false, "", "cvacctmrg -h 'm1' 'm2' "},
        {{"-h"}, {0}, false, "", nullptr},
        {{"m1"}, {0}, false, "/my dir;x", "cvacctmrg -h 'm1' -d '/my dir;x'"},
    };
    for (const Case &c : cases) {
        machines(c.names, c.selected);
        // Emptied for each row, so that the refusal counted below belongs to this row alone.
        XmTextSetString(message_area.text, const_cast<char *>(""));
        char *line = c.reservations ? cmdCollectAcctRes(c.directory) : cmdCollectAcctMrg(c.directory);
        if (!c.line)
            EXPECT_EQ(line, nullptr);
        else
            EXPECT_EQ(std::string(line ? line : "(none)"), c.line) << c.names.size();
        // Works out from the row itself whether a refusal is due: one selected name with a leading
        // "-" is enough.
        bool refused = false;
        for (int i : c.selected) refused |= c.names[size_t(i)][0] == '-';
        EXPECT_EQ(occurrences(messages(), "begins with \"-\""), refused ? 1 : 0) << messages();
        // line is null in the row without a line, and free accepts that.
        free(line);
    }
    // The Part's reservation example as the program receives it.
    machines({"m1", "m2"}, {0, 1});
    char *line = cmdCollectAcctRes("/d");
    // Parsing removes the quotes and the double blank after -R, which leaves seven plain
    // arguments.
    EXPECT_EQ(cmd_parse_line(line).argv,
              (std::vector<std::string>{"cvacctmrg", "-R", "-h", "m1", "m2", "-d", "/d"}));
    EXPECT_EQ(cmd_parse_line(line).shell, 0);
    free(line);
    // No selection: the collect entries say so and prompt for nothing.
    machines({"m1"});
    HostCollectData(nullptr, nullptr, nullptr);
    HostCollectResData(nullptr, nullptr, nullptr);
    // Both entries use the same text, so one message from each makes two.
    EXPECT_EQ(occurrences(messages(), "2539-033 No host selected for Collecting data."), 2);
}

TEST_F(AdminLines, FairShareLinesOfUsersAndGroups) {
    struct Case {
        const char *users, *groups, *line;
    } cases[] = {
        {"", "", nullptr},
        {nullptr, nullptr, nullptr},
        {"", "physics", "cvfs  -g 'physics'"},
        {"alice bob", "", "cvfs  -u 'alice' 'bob'"},
        {"alice bob", "physics", "cvfs  -u 'alice' 'bob' -g 'physics'"},
        {"a;rm -rf x", "", "cvfs  -u 'a;rm' '-rf' 'x'"},
    };
    // Null and empty texts count the same. A text with several names gives one option followed by
    // one quoted word per name, so "alice bob" becomes -u 'alice' 'bob'.
    for (const Case &c : cases) {
        cmdSetFSSUser(c.users);
        cmdSetFSSGroup(c.groups);
        char *line = cmdSetFSS_UG();
        if (!c.line)
            EXPECT_EQ(line, nullptr);
        else
            EXPECT_EQ(std::string(line ? line : "(none)"), c.line);
        free(line);
        // The texts go with the line.
        EXPECT_EQ(cmdSetFSS_UG(), nullptr);
    }
}

TEST_F(AdminLines, FairShareSaveRestoreAndResetRunCvfsAndRememberTheirValues) {
    FairShareSaveCb(const_cast<char *>(""));
    EXPECT_NE(messages().find("2539-129 No directory path was specified"), std::string::npos);
    FairShareRestoreCb(const_cast<char *>(""));
    EXPECT_NE(messages().find("No filename was specified when using the Restore option"), std::string::npos);
    EXPECT_EQ(tkRunning(), 0);

    // One at a time: the stand-ins of commands started together may
    // record in either order.
    FairShareSaveCb(const_cast<char *>("/save dir"));
    // The directory arrives as one argument in spite of its blank; it isn't split the way the user
    // and group names are.
    EXPECT_EQ(recorded(1), "cvfs [-s] [/save dir]\n");
    FairShareRestoreCb(const_cast<char *>("/save dir/fs.1"));
    EXPECT_EQ(recorded(2), "cvfs [-s] [/save dir]\ncvfs [-r] [/save dir/fs.1]\n");
    hostReallyFairShareReset(nullptr, nullptr, nullptr);
    // The log isn't cleared between the steps, so the dump grows by one line each time. A reset is
    // the restore option without a file name.
    EXPECT_EQ(recorded(3), "cvfs [-s] [/save dir]\ncvfs [-r] [/save dir/fs.1]\ncvfs [-r]\n");
    EXPECT_NE(messages().find("Restoring Fair Share information from /save dir/fs.1.\n"), std::string::npos);
    EXPECT_NE(messages().find("Resetting Fair Share Historic Data.\n"), std::string::npos);

    // The next Save offers the directory given the first time.
    HostFairShareSave(nullptr, nullptr, nullptr);
    Widget field = XtNameToWidget(toplevel, "*prompt*Text");
    ASSERT_NE(field, nullptr);
    char *t = XmTextGetString(field);
    EXPECT_STREQ(t, "/save dir");
    XtFree(t);
    // The parent of the prompt is its dialog shell. Destroying it removes the whole dialog, so a
    // later lookup of "*prompt" can't find this old one.
    XtDestroyWidget(XtParent(XtNameToWidget(toplevel, "*prompt")));
    // Reset with prompt off runs at once (one more cvfs).
    HostFairShareReset(nullptr, nullptr, nullptr);
    // Counts the program name instead of comparing the whole dump; each record holds it once, so
    // four records give 4.
    EXPECT_EQ(occurrences(recorded(4), "cvfs"), 4);
}

TEST_F(AdminLines, MoveSpoolNeedsOneMachineAsksAlwaysAndRemembersTheDirectory) {
    machines({"m1", "m2"}, {0, 1});
    HostMoveSpool(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("Multiple schedd hosts cannot be selected"), std::string::npos);
    // A refused selection must stop before the directory is asked for, so no prompt may exist yet.
    EXPECT_EQ(XtNameToWidget(toplevel, "*prompt"), nullptr);
    machines({"m1", "m2"});
    HostMoveSpool(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("A schedd host was not selected"), std::string::npos);

    machines({"m1", "m2"}, {1});
    std::string line, host;
    // Returns 1 and fills both strings: the line to run, and the host that the question and the
    // messages name.
    ASSERT_EQ(cmdSetMoveSpool("/spool dir", &line, &host), 1);
    EXPECT_EQ(line, "cvmovespool -h 'm2' -d '/spool dir'");
    EXPECT_EQ(host, "m2");
    // The question comes whatever the prompt resource says; No runs
    // nothing, but the directory is kept for the next prompt.
    HostMoveSpoolCb(const_cast<char *>("/spool dir"));
    Widget q = XtNameToWidget(toplevel, "*verify");
    ASSERT_NE(q, nullptr);
    XmString s = nullptr;
    // Motif hands out a copy of the message string, which is why it is released with XmStringFree
    // below; the text taken from it goes with XtFree.
    XtVaGetValues(q, XmNmessageString, &s, nullptr);
    char *text = nullptr;
    XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    EXPECT_STREQ(text, "Moving the job spool records to m2. Are you sure?");
    XtFree(text);
    XmStringFree(s);
    // Runs the button's callbacks directly, as a press would, without needing the dialog mapped or
    // a pointer event.
    XtCallCallbacks(q, XmNcancelCallback, nullptr);
    XtDestroyWidget(XtParent(q));
    HostMoveSpool(nullptr, nullptr, nullptr);
    Widget field = XtNameToWidget(toplevel, "*prompt*Text");
    ASSERT_NE(field, nullptr);
    char *t = XmTextGetString(field);
    EXPECT_STREQ(t, "/spool dir");
    XtFree(t);
    XtDestroyWidget(XtParent(XtNameToWidget(toplevel, "*prompt")));
    // OK runs it.
    HostMoveSpoolCb(const_cast<char *>("/sp"));
    q = XtNameToWidget(toplevel, "*verify");
    ASSERT_NE(q, nullptr);
    XtCallCallbacks(q, XmNokCallback, nullptr);
    XtDestroyWidget(XtParent(q));
    // The log has not been cleared in this test, so a single record also proves that the answer No
    // further up started nothing.
    EXPECT_EQ(recorded(1), "cvmovespool [-h] [m2] [-d] [/sp]\n");
}

TEST_F(AdminLines, ControlsRunOneCvctlPerMachineOnlyForAnAdministrator) {
    // Code, typed text and the keyword expected for them. A keyword starts with its own blank so
    // that it can follow the machine name directly. Codes 69 and 99 give none, and class names are
    // split and quoted one by one: "a b" becomes 'a' 'b'.
    struct Keyword {
        int code;
        const char *text, *keyword;
    } keywords[] = {{16, nullptr, " drain schedd"},
                    {17, nullptr, " drain startd"},
                    {18, nullptr, " resume schedd"},
                    {19, nullptr, " resume startd"},
                    {38, "week1", " capture 'week1'"},
                    {69, nullptr, ""},
                    {70, nullptr, " drain"},
                    {72, nullptr, " flush"},
                    {74, nullptr, " reconfig"},
                    {75, nullptr, " recycle"},
                    {76, nullptr, " stop"},
                    {82, nullptr, " resume"},
                    {85, nullptr, " suspend"},
                    {115, "a b", " drain startd 'a' 'b'"},
                    {116, "allclasses", " resume startd 'allclasses'"},
                    {119, nullptr, " start drained"},
                    {99, nullptr, ""}};
    for (const Keyword &k : keywords) EXPECT_EQ(host_control_keyword(k.code, k.text), k.keyword) << k.code;

    // Static for the same reason as refreshes: the hook takes only a function without captures.
    static int rereads = 0;
    void (*saved)() = host_reread_config;
    host_reread_config = [] { ++rereads; };

    // Drain of a and b with prompt off: two lines.
    machines({"a", "b", "c"}, {0, 1});
    // The menu code travels in the client data pointer itself; nothing is pointed to.
    HostControl(nullptr, reinterpret_cast<XtPointer>(70), nullptr);
    std::string both = recorded(2);
    // The two commands run at the same time and may record in either order, so both orders are
    // accepted.
    EXPECT_TRUE(both == "cvctl [-h] [a] [drain]\ncvctl [-h] [b] [drain]\n" ||
                both == "cvctl [-h] [b] [drain]\ncvctl [-h] [a] [drain]\n")
        << both;
    // Capture with the typed text.
    shims->clear();
    machines({"a", "b"}, {1});
    HostCaptureCb(const_cast<char *>("week1"));
    EXPECT_EQ(recorded(1), "cvctl [-h] [b] [capture] [week1]\n");
    // Neither drain nor capture touches the configuration; only the reconfig further down raises
    // this count.
    EXPECT_EQ(rereads, 0);

    // A non-administrator: one 2539-059 for three machines, nothing runs.
    shims->clear();
    Is_Ravlin_Administrator = 0;
    machines({"a", "b", "c"}, {0, 1, 2});
    XmTextSetString(message_area.text, const_cast<char *>(""));
    HostControl(nullptr, reinterpret_cast<XtPointer>(72), nullptr);
    EXPECT_EQ(
        occurrences(messages(), "2539-059 Only the Corvane administrator may issue Corvane control commands"),
        1);
    EXPECT_EQ(tkRunning(), 0);
    Is_Ravlin_Administrator = 1;

    // Nothing selected: 2539-025, except reconfig, which sends nothing
    // and rereads the configuration.
    machines({"a"});
    HostControl(nullptr, reinterpret_cast<XtPointer>(76), nullptr);
    EXPECT_EQ(occurrences(messages(), "2539-025 No host is selected."), 1);
    HostControl(nullptr, reinterpret_cast<XtPointer>(74), nullptr);
    // Still 1, the message from the stop before it: reconfig without a selection adds no
    // complaint.
    EXPECT_EQ(occurrences(messages(), "2539-025 No host is selected."), 1);
    EXPECT_EQ(rereads, 1);
    EXPECT_EQ(tkRunning(), 0);
    EXPECT_EQ(shims->calls().size(), 0u);
    // The machine list follows 5 seconds after a control.
    EXPECT_TRUE(pump([] { return refreshes >= 1; }, 20000));

    // A machine named like an option is refused; the others go on.
    machines({"-g", "b"}, {0, 1});
    HostControl(nullptr, reinterpret_cast<XtPointer>(76), nullptr);
    EXPECT_EQ(recorded(1), "cvctl [-h] [b] [stop]\n");
    EXPECT_EQ(occurrences(messages(), "The name -g begins with \"-\""), 1);

    // With the prompt on, the question first; its OK sends.
    shims->clear();
    app_data.prompt = True;
    machines({"a"}, {0});
    HostControl(nullptr, reinterpret_cast<XtPointer>(17), nullptr);
    // While the question is open nothing has been started; the command comes from the OK callback.
    EXPECT_EQ(tkRunning(), 0);
    Widget q = XtNameToWidget(toplevel, "*verify");
    ASSERT_NE(q, nullptr);
    XtCallCallbacks(q, XmNokCallback, nullptr);
    XtDestroyWidget(XtParent(q));
    EXPECT_EQ(recorded(1), "cvctl [-h] [a] [drain] [startd]\n");
    host_reread_config = saved;
}

TEST_F(AdminLines, StartAllAndStopAllAlwaysAskFirst) {
    app_data.prompt = False;  // they ask whatever the resource says
    struct Case {
        // The menu entry, the question it must ask, the record its OK must leave and the text it
        // must write to Messages.
        XtCallbackProc entry;
        const char *question, *line, *message;
    } cases[] = {
        {HostStartAll, "Start ALL machines. Are you sure?", "cvctl [-g] [start]\n",
         "Restarting Corvane on all Machines.\n"},
        {HostStopAll, "Stop ALL machines. Are you sure?", "cvctl [-g] [stop]\n",
         "Stopping Corvane on all Machines.\n"},
    };
    for (const Case &c : cases) {
        shims->clear();
        c.entry(nullptr, nullptr, nullptr);
        Widget q = XtNameToWidget(toplevel, "*verify");
        ASSERT_NE(q, nullptr);
        XmString s = nullptr;
        XtVaGetValues(q, XmNmessageString, &s, nullptr);
        char *text = nullptr;
        XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
        EXPECT_STREQ(text, c.question);
        XtFree(text);
        XmStringFree(s);
        EXPECT_EQ(shims->calls().size(), 0u);
        XtCallCallbacks(q, XmNokCallback, nullptr);
        // Without this the second round's lookup of "*verify" could find the question of the
        // first.
        XtDestroyWidget(XtParent(q));
        EXPECT_EQ(recorded(1), c.line);
        EXPECT_NE(messages().find(c.message), std::string::npos);
    }
}

TEST_F(AdminLines, StartRunsTheMasterHereAndThroughTheRemoteShellElsewhere) {
    static int rereads = 0;
    void (*saved)() = host_reread_config;
    host_reread_config = [] { ++rereads; };
    char *saved_master = config_info.master_path;
    // Allocated with strdup because it is released with free further down; the configured path is
    // kept aside and put back at the end.
    config_info.master_path = strdup((bin + "/master").c_str());
    const std::string here = "here.example";
    // With equal host names the line is just the quoted program; with different ones the same
    // program goes through the remote shell, with the host quoted as a word of its own.
    EXPECT_EQ(host_start_line(here.c_str(), here.c_str()), "'" + bin + "/master'");
    EXPECT_EQ(host_start_line("there", here.c_str()),
              "'" + cmd_rsh_program() + "' 'there' -n '" + bin + "/master'");
    // The semicolon in the host name stays part of one argument after parsing, so the name can't
    // end the command.
    EXPECT_EQ(cmd_parse_line(host_start_line("there;x", here.c_str()).c_str()).argv,
              (std::vector<std::string>{cmd_rsh_program(), "there;x", "-n", bin + "/master"}));

    // Here: the master alone.
    string official = cv_local_hostname();
    machines({official.chars()}, {0});
    hostReallyControl(nullptr, 69, nullptr);
    EXPECT_EQ(recorded(1), "master\n");
    EXPECT_NE(messages().find(std::string("Restarting Corvane on ") + official.chars()), std::string::npos);
    EXPECT_EQ(rereads, 1);

    // No master program configured: 2539-060 for each machine.
    free(config_info.master_path);
    config_info.master_path = nullptr;
    machines({"x", "y"}, {0, 1});
    hostReallyControl(nullptr, 69, nullptr);
    // Without a program path each selected machine gets its own message, so x and y make two.
    EXPECT_EQ(occurrences(messages(), "2539-060 Can not find name of executable for Corv_master"), 2);
    config_info.master_path = saved_master;
    host_reread_config = saved;
}

TEST_F(AdminLines, DisplayEntriesNeedTheirSelectionAndShowWhatTheCommandPrinted) {
    // Silent for -l, so that the details have nothing to show; otherwise it prints its arguments,
    // which lets the window's text tell how it was called.
    shims->fake("cvstatus", "[ \"$1\" = -l ] || echo \"status $*\"");
    shims->fake("cvctl", "echo \"version of $2\"");
    // Without a selection: each entry's own message, nothing run.
    machines({"m1", "m2"});
    HostVersion(nullptr, nullptr, nullptr);
    HostDetails(nullptr, nullptr, nullptr);
    HostAdapter(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-031 No host selected for Version.\n"), std::string::npos);
    // Details and adapters share this message, so the two calls make two.
    EXPECT_EQ(occurrences(messages(), "2539-028 No host is selected for details.\n"), 2);
    EXPECT_EQ(shims->calls().size(), 0u);
    // Version: one cvctl per machine, the output in the details window.
    machines({"m1", "m2"}, {0, 1});
    HostVersion(nullptr, nullptr, nullptr);
    ASSERT_NE(details_window, nullptr);
    Widget text = XtNameToWidget(details_window, "*text");
    ASSERT_NE(text, nullptr);
    char *t = XmTextGetString(text);
    // Read straight after the call, without pumping the main loop: the output has to be in the
    // window by the time HostVersion returns. The order follows the list, m1 before m2.
    EXPECT_STREQ(t, "version of m1\nversion of m2\n");
    XtFree(t);
    EXPECT_EQ(shims->dump(), "cvctl [-h] [m1] [version]\ncvctl [-h] [m2] [version]\n");
    // Details print nothing here: 2539-029; the floating resources need no
    // selection.
    HostDetails(nullptr, nullptr, nullptr);
    EXPECT_NE(messages().find("2539-029 Could not get details for selected machines.\n"), std::string::npos);
    machines({"m1"});
    HostFloatingResources(nullptr, nullptr, nullptr);
    t = XmTextGetString(text);
    // The exact match also shows that the new output replaces the version lines instead of
    // following them.
    EXPECT_STREQ(t, "status -F\n");
    XtFree(t);
}

TEST_F(AdminLines, UserCommandsAppendQuotedIdsAndTheirRedirection) {
    // "stdout" and an empty name add nothing, "window" is passed on as a word and "none" discards
    // the output. The comparison respects case, so "Window" is taken as the name of a file.
    struct Redirection {
        const char *output, *text;
    } redirections[] = {{nullptr, ""},           {"", ""},
                        {"stdout", ""},          {"window", "window"},
                        {"none", ">/dev/null "}, {"/tmp/out", "> /tmp/out "},
                        {"Window", "> Window "}};
    for (const Redirection &r : redirections)
        EXPECT_EQ(user_redirection(r.output), r.text) << (r.output ? r.output : "(null)");

    steps({"h.1.0", "h.2.0"});
    EXPECT_EQ(user_job_line("myjobs", 1, ""), "myjobs 'h.1.0' 'h.2.0' 2>&1 ");
    // The shell applies redirections from left to right: errors first go where standard output
    // points at that moment, and only then does standard output move to the file. So the errors
    // stay out of the file.
    EXPECT_EQ(user_job_line("myjobs", 1, "> /tmp/out "), "myjobs 'h.1.0' 'h.2.0' 2>&1 > /tmp/out ");
    // Here the word for the window is recognised in capitals too, and it leaves no redirection in
    // the line.
    EXPECT_EQ(user_job_line("myjobs", 1, "WINDOW"), "myjobs 'h.1.0' 'h.2.0' 2>&1 ");
    EXPECT_EQ(user_job_line("myjobs", 0, ""), "myjobs 2>&1 ");
    machines({"m1", "m2"}, {1});
    EXPECT_EQ(user_machine_line("mine", 1, ">/dev/null "), "mine 'm2' 2>&1 >/dev/null ");
    // A selection needed and none made.
    steps({});
    machines({"m1"});
    // An empty line is the sign that a needed selection is missing; the entries that need none
    // still get a line, as checked below.
    EXPECT_EQ(user_job_line("myjobs", 1, ""), "");
    EXPECT_EQ(user_machine_line("mine", 1, ""), "");
    EXPECT_NE(messages().find("No job is selected.\n"), std::string::npos);
    EXPECT_NE(messages().find("No machine is selected.\n"), std::string::npos);
    EXPECT_EQ(user_machine_line("mine", 0, ""), "mine 2>&1 ");

    // An entry out of range, and one without a command.
    UserMachineDefined(nullptr, reinterpret_cast<XtPointer>(11), nullptr);
    EXPECT_NE(messages().find("2539-021 Unknown pulldown number: 11.\n"), std::string::npos);
    EXPECT_EQ(tkRunning(), 0);

    // Run: standard output into the named file, errors to Messages.
    const std::string out = dir + "/out";
    // The x after the quoted script becomes $0 of the inner shell, so the ids appended to the line
    // arrive as "$@" and are echoed back.
    app_data.userJob[2].command = const_cast<char *>("sh -c 'echo out; echo err >&2; echo \"$@\"' x");
    app_data.userJob[2].parameter = True;
    app_data.userJob[2].output = const_cast<char *>(out.c_str());
    // The menu number counts from 1 and the array from 0, so entry 3 below runs userJob[2].
    steps({"h.7.0", "h.8.1"});
    UserJobDefined(nullptr, reinterpret_cast<XtPointer>(3), nullptr);
    // Waits for the end of the child and for its error text, since the text reaches Messages
    // through the main loop and may come after the exit.
    EXPECT_TRUE(pump([&] { return tkRunning() == 0 && messages().find("err\n") != std::string::npos; }));
    EXPECT_EQ(gui::slurp(out), "out\nh.7.0 h.8.1\n");
    // The entry points into the local string out, so it has to be cleared before the test returns
    // and that string is gone.
    app_data.userJob[2] = UserOption{};
}

}  // namespace
