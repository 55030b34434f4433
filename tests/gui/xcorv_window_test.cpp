// xcorv and xcorv_so on a private X server: start-up and its refusals, the
// main shell (class, size, the three panes), the menus each configuration
// and build gives, and the help window.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "GuiHarness.h"

namespace {

// What a finished run leaves behind. The status stays -1 when the program did not end in time or
// was ended by a signal, so a test that expects 0 or 1 fails in both cases and still has the
// printed text to show.
struct Ran {
    int status = -1;
    std::string out;
};

// Runs the program to its end with `env` and `args`; standard output and
// error together.
Ran run_to_end(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env, const std::string &dir) {
    // Runs in one directory share this file name, so the old file goes first; text of an earlier
    // run must not be taken for output of this one.
    std::string out = dir + "/run.out";
    unlink(out.c_str());
    std::vector<std::string> argv = {std::string(CV_BINARY_DIR) + "/corv_monitor/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    gui::Child c;
    c.pid = gui::spawn(argv, env, out);
    Ran r;
    // WEXITSTATUS has a meaning only after WIFEXITED, so the code is taken when both the wait and
    // the normal exit hold; otherwise the -1 stands.
    if (c.wait(60000) && WIFEXITED(c.status)) r.status = WEXITSTATUS(c.status);
    // Read after the wait, when the program has written all it will, and also after a time-out, so
    // that the failure message can show how far it got.
    r.out = gui::slurp(out);
    return r;
}

// Google Test makes a new fixture object for each test, so the tests do not share a display or a
// configuration directory.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. A machine that cannot offer the server
        // therefore reports the reason instead of a row of failures.
        if (!x.why.empty()) GTEST_SKIP() << x.why;
    }
    // Callers pass whole settings lines with their newline, several in one text where needed. The
    // stanzas are for the tests that need clusters defined.
    std::string config(const std::string &extra, const std::string &stanzas = "") {
        return gui::write_config(x.dir, extra, stanzas);
    }
    // For run_to_end(), which takes its environment as NAME=value texts. The message catalog is
    // the one in the build tree, not an installed one.
    std::vector<std::string> env(const std::string &cfg) {
        return {"DISPLAY=" + x.display, "CORV_CONFIG=" + cfg,
                "CV_CATALOG=" + std::string(CV_BINARY_DIR) + "/corv.cat"};
    }
    gui::XServer x;
};

// A plain TEST, not the Window fixture, since -v has to work with no server at all. The empty
// DISPLAY makes an attempt to open one fail.
TEST(Startup, VersionWithoutDisplayIsOneLineOfProtocol194) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-gui-v.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const char *program : {"xcorv", "xcorv_so"}) {
        Ran r = run_to_end(program, {"-v"}, {"DISPLAY="}, dir);
        EXPECT_EQ(r.status, 0) << program << ": " << r.out;
        // The next check needs a non-empty text: for an empty one both find() and size() - 1 give
        // the largest size_t, and the two would compare equal.
        ASSERT_FALSE(r.out.empty()) << program;
        // The first newline must also be the last character: "ab\n" has size 3 and its newline at
        // 2. A second line or an unfinished one fails.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_EQ(r.out.compare(0, strlen(program), program), 0) << r.out;
        // The blanks before and the newline after the number tie it to the end of the line, so
        // longer numbers that contain these digits do not match.
        EXPECT_NE(r.out.find("  194\n"), std::string::npos) << r.out;
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// These starts are expected to end by themselves with status 1, so they go through run_to_end()
// and need no driven front end.
TEST_F(Window, LeftoverWordPrintsTheUsageAndAnUnknownClusterIsRefused) {
    std::string cfg = config("CORV_ADMIN = root\n");
    Ran r = run_to_end("xcorv", {"extra"}, env(cfg), x.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nUsage: xcorv [options]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-X or -Xcluster        cluster-name"), std::string::npos) << r.out;
    // Without a multi-cluster set no cluster name is valid; -X is the
    // option's abbreviation.
    for (const char *option : {"-XCluster", "-X"}) {
        r = run_to_end("xcorv", {option, "c1"}, env(cfg), x.dir);
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_NE(r.out.find("2539-112 c1 is not a valid cluster name.\n"), std::string::npos) << r.out;
    }
    // A configuration without ADMIN_FILE stops it too.
    gui::spit(x.dir + "/noadmin.conf", "LOG = " + x.dir + "/log\n");
    // The file was written directly and not by config(), and it holds the LOG line alone, so
    // ADMIN_FILE is certain to be unset.
    r = run_to_end("xcorv", {}, env(x.dir + "/noadmin.conf"), x.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2539-039 No ADMIN_FILE specified"), std::string::npos) << r.out;
}

TEST_F(Window, UserMenusFollowTheirResourcesAndTheListsKeepTheirHeights) {
    std::string cfg = config("CORV_ADMIN = root\n");
    // The Jobs user menu shown with only its third entry enabled; the
    // Machines one not asked for.
    gui::Front f(x, cfg, {"-xrm", "*userJobPulldown: True", "-xrm", "*userJob_Option3: True"});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    gui::WidgetInfo menu = f.widget("*job_status*menubar.userJob");
    ASSERT_TRUE(menu.found);
    EXPECT_TRUE(menu.sensitive);
    // The ten entries exist whether or not they are enabled; the resource only sets their
    // sensitivity. Finding the widget is asserted first because the sensitivity of one that was
    // not found tells nothing.
    for (int i = 1; i <= 10; ++i) {
        gui::WidgetInfo e = f.widget("*job_status*userJob_Option" + std::to_string(i));
        ASSERT_TRUE(e.found) << i;
        EXPECT_EQ(e.sensitive, i == 3) << i;
    }
    menu = f.widget("*machine_status*menubar.userMachine");
    ASSERT_TRUE(menu.found);
    // A menu that was not asked for is still created and stays insensitive, so the test looks for
    // the widget first and then for its state.
    EXPECT_FALSE(menu.sensitive);
    // Without a resource file both lists are 250 pixels high.
    EXPECT_EQ(f.widget("*toppane.job_status").h, 250);
    EXPECT_EQ(f.widget("*toppane.machine_status").h, 250);
}

// The front end refuses a security set-up it cannot serve, as the
// commands do, before it shows anything.
TEST_F(Window, AnIncompleteSecuritySetUpStopsTheStart) {
    // The rows follow the order of the start-up checks. With no group the administrators' group is
    // named first; once that is set, the services group is. The first row writes the mechanism in
    // lower case and the second in upper case, and both are recognised. In the third the group is
    // given, so the refusal is about the identity.
    struct Case {
        const char *settings;
        const char *message;
    } cases[] = {
        {"SECURITY_MECHANISM = dorum\n",
         "xcorv: 2512-191 DORUM is enabled for this Corvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"SECURITY_MECHANISM = DORUM\nSEC_ADMIN_GROUP = admins\n",
         "xcorv: 2512-191 DORUM is enabled for this Corvane cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"DCE_SECURITY = true\nDCE_ADMIN_GROUP = admins\n",
         "xcorv: 2512-190 DCE is enabled for this Corvane cluster. However, xcorv is unable to determine "
         "your "
         "DCE identity. Your DCE credentials may have expired.\n"},
    };
    for (const Case &c : cases) {
        std::string cfg = config(std::string("CORV_ADMIN = root\n") + c.settings);
        // The environment names a working display, so a status of 1 with the expected text comes
        // from the security check and not from a failed connection.
        Ran r = run_to_end("xcorv", {}, env(cfg), x.dir);
        EXPECT_EQ(r.status, 1) << c.settings << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.settings << r.out;
    }
}

TEST_F(Window, MainShellHasItsClassSizeAndThreePanes) {
    std::string cfg = config("CORV_ADMIN = root\n");
    std::string log = x.dir + "/messages.log";
    // The log goes into the test's own directory, where its content can be read back below.
    gui::Front f(x, cfg, {"-logging", "-logfile", log});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.waitShell("xcorv")) << f.output();
    std::string shell = f.mappedShell("xcorv");
    // WM_CLASS holds the instance name and then the class name. The bars on both sides make the
    // whole field match and not a part of it.
    EXPECT_NE(shell.find("|wm_class=xcorv,Xcorv|"), std::string::npos) << shell;
    EXPECT_NE(shell.find("|size=740x800"), std::string::npos) << shell;
    for (const char *pane : {"*toppane.job_status", "*toppane.machine_status", "*toppane.message_area"}) {
        gui::WidgetInfo w = f.widget(pane);
        EXPECT_TRUE(w.found && w.mapped) << pane;
    }
    // The panes' headers show the columns' labels.
    EXPECT_NE(f.text("*job_status*headings").find("Id | Name"), std::string::npos);
    EXPECT_NE(f.text("*machine_status*headings").find("Name"), std::string::npos);
    // The Messages window has what the start-up said.
    EXPECT_TRUE(f.waitText("*message_area*text", "Logging started to " + log));
    std::string shot = f.screenshot("main-window");
    EXPECT_EQ(access(shot.c_str(), R_OK), 0) << shot;
    // The log has every message after its start: the first refreshes.
    std::string logged = gui::slurp(log);
    // The message that announces the log is shown in the window but is not in the file, because
    // the log takes what comes after it.
    EXPECT_EQ(logged.find("Logging started to"), std::string::npos) << logged;
    // The first refresh reports an error here, and that is enough to show that messages reach the
    // file as well as the window.
    EXPECT_NE(logged.find("2539-058 Error receiving machine data.\n"), std::string::npos) << logged;
}

TEST_F(Window, HelpOverviewShowsThePanelNamedOnItsFirstLine) {
    gui::Front f(x, config("CORV_ADMIN = root\n"));
    // pick() takes the menu's button and then the entry, as a user would; the entry's name tells
    // which help topic is opened.
    ASSERT_TRUE(f.pick("*job_status*menubar.Help", "*job_status*Help_Overview")) << f.output();
    ASSERT_TRUE(f.waitShell("help")) << f.output();
    std::string help = f.mappedShell("help");
    EXPECT_NE(help.find("|title=xcorv Help: Overview of xcorv|"), std::string::npos) << help;
    // Widget names that start with "help:" are looked up in the help window, the others in the
    // main one.
    EXPECT_NE(f.text("help:*text").find("Overview of xcorv\n"), std::string::npos);
    f.screenshot("help-overview");
    // Closing pops it down; the next topic replaces the text.
    ASSERT_TRUE(f.click("help:*action_area.Close"));
    // The front end handles the click in its own event loop, so the test waits for it to settle
    // before it looks. An empty text from mappedShell() means that no such window is shown.
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.mappedShell("help").empty());
    ASSERT_TRUE(f.pick("*message_area*menubar.Help", "*message_area*Help_Actions"));
    ASSERT_TRUE(f.waitShell("help"));
    EXPECT_NE(f.mappedShell("help").find("|title=xcorv Help: The Messages Actions menu|"), std::string::npos);
    // The first topic's word must be gone, which fails if new text were added to the old instead
    // of replacing it.
    EXPECT_EQ(f.text("help:*text").find("Overview"), std::string::npos);
    // The window manager's close pops the help window down too; on the
    // main window it ends the front end with 0.
    ASSERT_TRUE(f.closeByWindowManager("help:*text"));
    // A close request from the window manager has no reply to wait for, so the window is polled
    // until a deadline. The loop ends without a word when time runs out; the check after it
    // decides.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!f.mappedShell("help").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(f.mappedShell("help").empty());
    // The program must still be running here, so that the exit checked below can only follow from
    // closing the main window.
    EXPECT_FALSE(f.child.exited());
    ASSERT_TRUE(f.closeByWindowManager("*toppane.message_area"));
    ASSERT_TRUE(f.child.wait(30000));
    EXPECT_TRUE(WIFEXITED(f.child.status) && WEXITSTATUS(f.child.status) == 0) << f.child.status;
}

// The preemption entries of the Jobs Admin menu, by scheduler type: for
// each entry whether it exists, its widget class and the action's data
// shows through the entry's kind.
struct SchedulerCase {
    // Used both as the SCHEDULER_TYPE setting and as the name of the test instance, so it may hold
    // only letters, digits and underscores.
    const char *type;
    const char *preempt_class;  // "" when absent
    bool preempt_cascade_entries;
    bool unpreempt;
    // One flag covers two entries, Admin_NoPreempt and Admin_AllowPreempt, which appear or stay
    // away together.
    bool no_allow_preempt;
};

// Window already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class Menus : public Window, public ::testing::WithParamInterface<SchedulerCase> {};

TEST_P(Menus, PreemptionEntriesFollowTheSchedulerType) {
    const SchedulerCase &c = GetParam();
    gui::Front f(x, config(std::string("CORV_ADMIN = root\nSCHEDULER_TYPE = ") + c.type + "\n"));
    ASSERT_TRUE(f.waitIdle()) << f.output();
    gui::WidgetInfo p = f.widget("*job_status*Admin_Preempt");
    // An empty class name stands for an absent entry. The class is compared only when the entry
    // was found, so CV_DEFAULT stops at this check.
    EXPECT_EQ(p.found, *c.preempt_class != 0) << c.type;
    if (p.found) {
        EXPECT_EQ(p.cls, c.preempt_class) << c.type;
    }
    // The five entries belong to the cascade and are there only with it: BACKFILL has them all,
    // while GANG and API have a push button that opens nothing.
    for (const char *e : {"Suspend", "Vacate", "Remove", "SysHold", "UserHold"})
        EXPECT_EQ(f.widget(std::string("*job_status*Admin_Preempt_") + e).found, c.preempt_cascade_entries)
            << c.type << " " << e;
    EXPECT_EQ(f.widget("*job_status*Admin_Unpreempt").found, c.unpreempt) << c.type;
    EXPECT_EQ(f.widget("*job_status*Admin_NoPreempt").found, c.no_allow_preempt) << c.type;
    EXPECT_EQ(f.widget("*job_status*Admin_AllowPreempt").found, c.no_allow_preempt) << c.type;
    // What no scheduler type changes.
    EXPECT_TRUE(f.widget("*job_status*Admin_Favor_User").found);
    EXPECT_FALSE(f.widget("*job_status*Admin_MoveJob").found);  // no multi-cluster set
    if (std::string(c.type) == "BACKFILL") {
        // The cascade's entries show when it is opened.
        ASSERT_TRUE(f.pick("*job_status*menubar.Admin", "*job_status*Admin_Preempt"));
        // The cascade is mapped some time after the click, so this waits instead of looking once.
        EXPECT_TRUE(f.waitMapped("*job_status*Admin_Preempt_UserHold"));
        EXPECT_EQ(f.widget("*job_status*Admin_Preempt_SysHold").label, "System Hold");
        f.screenshot("backfill-preempt");
    }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, Menus,
                         ::testing::Values(SchedulerCase{"BACKFILL", "XmCascadeButton", true, true, true},
                                           SchedulerCase{"GANG", "XmPushButton", false, true, true},
                                           SchedulerCase{"API", "XmPushButton", false, true, true},
                                           SchedulerCase{"CV_DEFAULT", "", false, false, false}),
                         [](const ::testing::TestParamInfo<SchedulerCase> &i) {
                             return std::string(i.param.type);
                         });

TEST_F(Window, AdministrationMenusAreInsensitiveForOtherUsers) {
    struct Case {
        const char *admins;
        bool sensitive;
    } cases[] = {{"CORV_ADMIN = someone_else\n", false}, {"CORV_ADMIN = someone_else root\n", true}};
    // Run as root, both rows are checked. Run as another user, the second list becomes empty and
    // the loop passes over it, which leaves the insensitive case alone.
    if (geteuid() != 0) cases[1].admins = "";  // only root is named; any other user is not an administrator
    for (const Case &c : cases) {
        if (!*c.admins) continue;
        // Made anew on each pass, because the list of administrators comes from the configuration
        // the front end is started with.
        gui::Front f(x, config(c.admins));
        ASSERT_TRUE(f.waitIdle()) << f.output();
        for (const char *bar : {"*job_status*menubar.Admin", "*machine_status*menubar.Admin"}) {
            gui::WidgetInfo w = f.widget(bar);
            ASSERT_TRUE(w.found) << bar;
            EXPECT_EQ(w.sensitive, c.sensitive) << c.admins << bar;
        }
        // The entries of the other menus do not depend on it.
        EXPECT_TRUE(f.widget("*machine_status*menubar.Actions").sensitive);
    }
}

TEST_F(Window, SmallBuildHasNeitherAdminNorMachineActions) {
    gui::Front f(x, config("CORV_ADMIN = root\n"), {}, "xcorv_so");
    ASSERT_TRUE(f.waitIdle()) << f.output();
    std::string shell = f.mappedShell("xcorv_so");
    EXPECT_NE(shell.find("|wm_class=xcorv_so,Xcorv_so|"), std::string::npos) << shell;
    EXPECT_FALSE(f.widget("*job_status*menubar.Admin").found);
    EXPECT_FALSE(f.widget("*machine_status*menubar.Admin").found);
    EXPECT_FALSE(f.widget("*machine_status*menubar.Actions").found);
    EXPECT_FALSE(f.widget("*File_Reservations").found);
    // Entries that the small build keeps are looked up in the same way as those it lacks, which
    // shows that the absences above are not failed look-ups.
    EXPECT_TRUE(f.widget("*job_status*Actions_Cancel").found);
    EXPECT_FALSE(f.widget("*job_status*Actions_Priority").found);
    EXPECT_TRUE(f.widget("*job_status*Actions_Deselect_All").found);
    EXPECT_FALSE(f.widget("*job_status*Help_Admin").found);
    EXPECT_TRUE(f.widget("*machine_status*Help_Select").found);
    EXPECT_TRUE(f.widget("*message_area*Actions_Snapshot").found);
}

TEST_F(Window, ReservationsAndTaskGuideFollowTheirConfiguredPrograms) {
    // Not configured: Reservations and Take Ckpt insensitive, no Config Tasks.
    {
        // The block destroys this front end before the second one is made with the other
        // configuration.
        gui::Front f(x, config("CORV_ADMIN = root\n"));
        ASSERT_TRUE(f.waitIdle()) << f.output();
        EXPECT_FALSE(f.widget("*job_status*File_Reservations").sensitive);
        EXPECT_FALSE(f.widget("*machine_status*File_Reservations").sensitive);
        EXPECT_FALSE(f.widget("*job_status*Actions_Checkpoint").sensitive);
        EXPECT_FALSE(f.widget("*machine_status*Admin_ConfigTasks").found);
    }
    // Configured programs that exist.
    std::string archive = x.dir + "/reservations.jar", guide = x.dir + "/taskguide";
    gui::spit(archive, "x");
    gui::spit(guide, "#!/bin/sh\n");
    // The guide is a program, so it is given execute permission; the archive is only a file that
    // exists.
    chmod(guide.c_str(), 0755);
    gui::Front f(
        x, config("CORV_ADMIN = root\nRESERVATIONS_WINDOW = " + archive + "\nTASK_GUIDE = " + guide + "\n"));
    ASSERT_TRUE(f.waitIdle()) << f.output();
    EXPECT_TRUE(f.widget("*job_status*File_Reservations").sensitive);
    EXPECT_TRUE(f.widget("*job_status*Actions_Checkpoint").sensitive);
    gui::WidgetInfo tg = f.widget("*machine_status*Admin_ConfigTasks");
    EXPECT_TRUE(tg.found && tg.sensitive);
}

TEST_F(Window, RemoteClusterMakesTheLocalOnlyEntriesInsensitive) {
    // c1 is marked as the local cluster and c2 is the remote one, so a start without -XCluster is
    // titled c1.
    std::string stanzas =
        "c1: type = cluster\n    local = true\nc2: type = cluster\n    central_managers = localhost\n";
    std::string cfg = config("CORV_ADMIN = root\n", stanzas);
    // Without -XCluster: the multi-cluster entries are there and sensitive.
    {
        gui::Front f(x, cfg);
        ASSERT_TRUE(f.waitIdle()) << f.output();
        EXPECT_TRUE(f.widget("*job_status*Admin_MoveJob").sensitive);
        EXPECT_TRUE(f.widget("*machine_status*Actions_Cluster_Status").found);
        EXPECT_TRUE(f.widget("*machine_status*Actions_Find_Central_Manager").sensitive);
        EXPECT_NE(f.mappedShell("xcorv").find("|title=c1: Corvane|"), std::string::npos)
            << f.mappedShell("xcorv");
    }
    // The name is matched without regard to case: C2 finds the stanza c2, and the title keeps the
    // spelling that was typed.
    gui::Front f(x, cfg, {"-XCluster", "C2"});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    EXPECT_NE(f.mappedShell("xcorv").find("|title=c1->C2: Corvane|"), std::string::npos)
        << f.mappedShell("xcorv");
    for (const char *e :
         {"*job_status*File_Reservations", "*job_status*Actions_Bind", "*job_status*Actions_Unbind",
          "*job_status*Actions_ExStatus", "*job_status*Actions_ExDetails", "*job_status*Actions_Status",
          "*job_status*Actions_ResUse", "*job_status*Admin_Favor_User", "*job_status*Admin_MoveJob",
          "*machine_status*Actions_Find_Central_Manager", "*machine_status*Actions_Find_Corv_Clients",
          "*machine_status*Actions_Find_Scheduler", "*machine_status*Admin_StartAll",
          "*machine_status*Admin_Drain", "*machine_status*Admin_Version",
          "*machine_status*Admin_FairShare"}) {
        // The entries stay in their menus and are greyed, not removed, hence both checks. They are
        // EXPECTs, so one run reports every entry that is wrong.
        gui::WidgetInfo w = f.widget(e);
        EXPECT_TRUE(w.found) << e;
        EXPECT_FALSE(w.sensitive) << e;
    }
    // What stays: the entries that do not address the local cluster only.
    EXPECT_TRUE(f.widget("*job_status*Actions_Cancel").sensitive);
    EXPECT_TRUE(f.widget("*job_status*Admin_Set_SysHold").sensitive);
}

}  // namespace
