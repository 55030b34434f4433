// xcorv's Machines administration against a one-machine pool started
// through its master: the real cvctl, cvacctmrg, cvsummary, cvfs and
// cvmovespool run behind argument-recording shims first on PATH. Drain and
// Resume of the execution daemon seen in the Startd column after the
// refresh, Capture, Collect, Report, both fair-share views, the class
// choice, Move Spool with two machines, a non-administrator's Flush after
// the administrator list changed, and the site's own commands from -xrm.
// Then the master started here and, through the remote shell, on another
// machine; as a throwaway user, the Admin menus off and the site's
// command run with the user's own rights; and a finished job's history
// collected and reported into a file. Against pools started through their
// master: every daemon control with the states the list shows after it,
// reConfig keeping the machine up, and the machine's detail texts.
#include "GuiHarness.h"  // before the pool's headers

#include "ArgvShims.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../pool/RoadPool.h"

namespace {

const char kMachines[] = "*machine_status*list";
const char kJobs[] = "*job_status*list";
const char kMessages[] = "*message_area*text";

std::string joined(const std::vector<std::string> &lines) {
    std::string r;
    for (const std::string &l : lines) r += l + "\n";
    return r;
}

int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Until a recorded call reads `line` ("program [arg] [arg]").
bool logged(const gui::ArgvShims &shims, const std::string &line, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (shims.dump().find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string startd_column(const std::string &line) { return line.size() > 48 ? line.substr(41, 8) : ""; }

TEST(AdminPool, DaemonControlsAccountingFairShareAndTheSitesCommands) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user("a");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    pool::RoadPool p;
    std::string why =
        p.start(user, "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n",
                true, "silent1.example: type = machine\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::string job =
        p.submitAs(user, p.jobFile(user, "run.cmd",
                                   "# @ executable = /bin/sleep\n"
                                   "# @ arguments = 600\n# @ wall_clock_limit = 1:00:00\n# @ queue\n"));
    ASSERT_FALSE(job.empty());
    auto cvq_shows = [&](const std::string &what) {
        pool::CommandResult r;
        if (p.waitCvq(what, 60000, &r)) return true;
        ADD_FAILURE() << "cvq never showed " << what << ":\n" << r.out << r.err;
        return false;
    };
    ASSERT_TRUE(cvq_shows(job + ".0!R\n"));

    gui::ArgvShims shims({"cvctl", "cvacctmrg", "cvsummary", "cvfs", "cvmovespool"});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    shims.fake("myjobs", "");
    shims.fake("mymachines", "");
    gui::Front f(x, p.dir + "/corv.conf",
                 {"-xrm", "*userJobPulldown: True", "-xrm", "*userJob_Option1: True", "-xrm",
                  "*userJob_Option1_command: " + shims.bin + "/myjobs", "-xrm",
                  "*userJob_Option1_parameter: True", "-xrm", "*userJob_Option1_output: stdout", "-xrm",
                  "*userMachinePulldown: True", "-xrm", "*userMachine_Option2: True", "-xrm",
                  "*userMachine_Option2_command: echo from-the-site >&2; " + shims.bin + "/mymachines",
                  "-xrm", "*userMachine_Option2_parameter: True"},
                 "xcorv", {"PATH=" + shims.path()});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 2; }))
        << joined(f.items(kMachines));
    // Only the pool's machine listed, and selected.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Select", "*machine_status*Select_State"));
    ASSERT_TRUE(f.click("*machine_status*Select_State_Not_Down"));
    ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 1; }));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));

    // Drain > Startd: the question, cvctl, and the Startd column after
    // the refresh that follows by itself 5 seconds later.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Drain"));
    ASSERT_TRUE(f.click("*machine_status*Admin_Drain_Startd"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    EXPECT_NE(f.mappedShell("verify_popup").find("|title=Admin|"), std::string::npos)
        << f.mappedShell("verify_popup");
    f.screenshot("drain-question");
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(logged(shims, "cvctl [-h] [localhost] [drain] [startd]\n")) << shims.dump();
    EXPECT_TRUE(f.waitItems(kMachines,
                            [](const std::vector<std::string> &l) {
                                return l.size() == 1 && startd_column(l[0]).find("Drn") != std::string::npos;
                            }))
        << joined(f.items(kMachines)) << f.text(kMessages);
    f.screenshot("drained");
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Resume"));
    ASSERT_TRUE(f.click("*machine_status*Admin_Resume_Startd"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(logged(shims, "cvctl [-h] [localhost] [resume] [startd]\n")) << shims.dump();
    EXPECT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) {
        return l.size() == 1 && startd_column(l[0]).find("Drn") == std::string::npos;
    })) << joined(f.items(kMachines));

    // Capture with the typed event name.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Capture"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Capture Account Data|"), std::string::npos);
    f.screenshot("capture-prompt");
    ASSERT_TRUE(f.answerPrompt("week1"));
    EXPECT_TRUE(logged(shims, "cvctl [-h] [localhost] [capture] [week1]\n")) << shims.dump();

    // Collect without a directory, then a report of one user into a file.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Collect"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Collect Account Data|"), std::string::npos);
    f.screenshot("collect-prompt");
    ASSERT_TRUE(f.answerPrompt(""));
    EXPECT_TRUE(logged(shims, "cvacctmrg [-h] [localhost]\n")) << shims.dump();
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Report"));
    ASSERT_TRUE(f.waitShell("reporter"));
    ASSERT_TRUE(f.click("reporter:*User~input"));
    ASSERT_TRUE(f.type(user.name));
    ASSERT_TRUE(f.click("reporter:*Format~input.Long"));
    ASSERT_TRUE(f.waitIdle());
    f.screenshot("report-window");
    ASSERT_TRUE(f.click("reporter:*OK"));
    EXPECT_TRUE(logged(shims, "cvsummary [-l] [-u] [" + user.name + "]\n")) << shims.dump();
    EXPECT_TRUE(f.waitIdle());

    // Fair share: all shares, then the users-and-groups window.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_FairShare"));
    ASSERT_TRUE(f.click("*machine_status*Admin_FairShare_Show"));
    ASSERT_TRUE(f.click("*machine_status*Admin_FairShare_Show_ShowALL"));
    EXPECT_TRUE(logged(shims, "cvfs\n")) << shims.dump();
    ASSERT_TRUE(f.waitShell("details"));
    const std::string table = "Name                 Type  Allocated Shares Used Shares\n";
    EXPECT_TRUE(f.waitText("details:*text", table)) << f.text("details:*text");
    f.screenshot("fair-share-all");
    ASSERT_TRUE(f.click("details:*Close"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_FairShare"));
    ASSERT_TRUE(f.click("*machine_status*Admin_FairShare_Show"));
    ASSERT_TRUE(f.click("*machine_status*Admin_FairShare_Show_ShowUG"));
    ASSERT_TRUE(f.waitShell("fss"));
    ASSERT_TRUE(f.click("fss:*Groups~input"));
    ASSERT_TRUE(f.type("physics chem"));
    ASSERT_TRUE(f.waitIdle());
    f.screenshot("fair-share-window");
    ASSERT_TRUE(f.click("fss:*Ok"));
    EXPECT_TRUE(logged(shims, "cvfs [-g] [physics] [chem]\n")) << shims.dump();
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.widget("fss:*Ok").mapped);
    ASSERT_TRUE(f.waitShell("details"));
    EXPECT_TRUE(f.waitText("details:*text", table)) << f.text("details:*text");
    f.screenshot("fair-share-groups");
    ASSERT_TRUE(f.click("details:*Close"));

    // The class choice of Drain > Startd By Class: Apply twice rings and
    // keeps one copy; OK drains that class. Resume takes all classes.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Drain"));
    ASSERT_TRUE(f.click("*machine_status*Admin_Drain_StartdByClass"));
    ASSERT_TRUE(f.waitShell("class_drain_popup")) << f.text(kMessages);
    std::vector<std::string> classes = f.items("class_drain_popup:*ItemsList");
    ASSERT_FALSE(classes.empty());
    {
        gui::WidgetInfo list = f.widget("class_drain_popup:*ItemsList");
        char cmd[128];
        snprintf(cmd, sizeof cmd, "xdotool mousemove --sync %d %d click 1", list.x + 20, list.y + 8);
        ASSERT_EQ(x.tool(cmd), 0);
    }
    ASSERT_TRUE(f.click("class_drain_popup:*Apply"));
    EXPECT_TRUE(f.waitText("class_drain_popup:*Text_Append", classes[0] + " "));
    ASSERT_TRUE(f.click("class_drain_popup:*Apply"));
    EXPECT_TRUE(f.waitText(kMessages, "The selected class " + classes[0] + " is already in the list."))
        << f.text(kMessages);
    EXPECT_EQ(f.text("class_drain_popup:*Text_Append"), classes[0] + " ");
    f.screenshot("class-choice");
    ASSERT_TRUE(f.click("class_drain_popup:*OK"));
    EXPECT_TRUE(
        logged(shims, "cvctl [-h] [localhost] [drain] [startd] [" + classes[0] + "] [" + classes[0] + "]\n"))
        << shims.dump();
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Resume"));
    ASSERT_TRUE(f.click("*machine_status*Admin_Resume_StartdByClass"));
    // Until the negotiator knows the class drained, the choice says there
    // is none to resume.
    for (int i = 0; i < 30 && !f.waitShell("class_resume_popup", 2000); ++i) {
        ASSERT_TRUE(f.waitShell("class_select_popup")) << f.text(kMessages);
        ASSERT_TRUE(f.click("class_select_popup:*OK"));
        ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Resume"));
        ASSERT_TRUE(f.click("*machine_status*Admin_Resume_StartdByClass"));
    }
    ASSERT_TRUE(f.waitShell("class_resume_popup"));
    EXPECT_EQ(f.items("class_resume_popup:*ItemsList"), std::vector<std::string>{classes[0]});
    ASSERT_TRUE(f.click("class_resume_popup:*all_classes"));
    EXPECT_TRUE(logged(shims, "cvctl [-h] [localhost] [resume] [startd] [allclasses]\n")) << shims.dump();

    // The site's own commands: the selected steps and machines appended.
    // (The negotiator may have learnt of the job after the first list.)
    for (int i = 0; i < 30 && f.items(kJobs).size() != 1; ++i)
        ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Jobs"));
    ASSERT_EQ(f.items(kJobs).size(), 1u)
        << joined(f.items(kJobs)) << f.text(kMessages) << pool::run(p, "cvq", {}).out;
    ASSERT_TRUE(f.pick("*job_status*menubar.Actions", "*job_status*Actions_Select_All"));
    ASSERT_TRUE(f.pick("*job_status*menubar.userJob", "*job_status*userJob_Option1"));
    EXPECT_TRUE(logged(shims, "myjobs [localhost." + job.substr(job.rfind('.') + 1) + ".0]\n"))
        << shims.dump();
    ASSERT_TRUE(f.pick("*machine_status*menubar.userMachine", "*machine_status*userMachine_Option2"));
    EXPECT_TRUE(logged(shims, "mymachines [localhost]\n")) << shims.dump();
    EXPECT_TRUE(f.waitText(kMessages, "from-the-site\n")) << f.text(kMessages);

    // Move Spool with both machines listed and selected: 33/335, no prompt.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Select", "*machine_status*Select_All"));
    ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 2; }));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_MoveSpool"));
    EXPECT_TRUE(f.waitText(kMessages,
                           "Multiple schedd hosts cannot be selected in the Machines window when trying to "
                           "run the Move Spool command.\n"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.mappedShell("prompt_popup"), "");
    EXPECT_EQ(shims.dump().find("cvmovespool"), std::string::npos);

    // The administrator list loses root; reConfig with nothing selected
    // rereads it, and a Flush of both machines gives one 2539-059 and
    // sends nothing.
    std::string conf = gui::slurp(p.dir + "/corv.conf");
    size_t at = conf.find("CORV_ADMIN = root");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, 17, "CORV_ADMIN = " + user.name);
    gui::spit(p.dir + "/corv.conf", conf);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_DeselectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_reConfig"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.mappedShell("verify_popup"), "");
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    const std::string before = f.text(kMessages);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Flush"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(f.waitText(kMessages,
                           "2539-059 Only the Corvane administrator may issue Corvane control commands\n"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(occurrences(f.text(kMessages), "2539-059"), occurrences(before, "2539-059") + 1);
    EXPECT_EQ(shims.dump().find("[flush]"), std::string::npos) << shims.dump();
    EXPECT_EQ(shims.dump().find("[reconfig]"), std::string::npos) << shims.dump();
    f.screenshot("flush-refused");
}

// A pool for a throwaway user (through its master when asked), the real
// `programs` behind recording shims, and the front end on the pool (with
// its one machine selected when asked). A test goes on only when that is
// neither skipped nor failed.
class MachinesPool : public ::testing::Test {
  protected:
    void open(const char *letter, const std::string &extra, bool through_master,
              const std::vector<std::string> &programs, const std::vector<std::string> &env = {},
              bool select = false) {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
        user.reset(new pool::ThrowawayUser(letter));
        if (!user->why.empty()) GTEST_SKIP() << user->why;
        std::string why = p.start(*user, extra, through_master);
        if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        shims.reset(new gui::ArgvShims(programs));
        ASSERT_TRUE(shims->why.empty()) << shims->why;
        std::vector<std::string> e = {"PATH=" + shims->path()};
        e.insert(e.end(), env.begin(), env.end());
        f.reset(new gui::Front(x, p.dir + "/corv.conf", {}, "xcorv", e));
        if (select) select_the_machine();
    }
    bool ready() { return !IsSkipped() && !HasFatalFailure(); }
    // Once the pool's one machine is listed, it is selected.
    void select_the_machine() {
        ASSERT_TRUE(f->waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 1; }))
            << joined(f->items(kMachines)) << f->output();
        ASSERT_TRUE(f->pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    }
    gui::XServer x;
    std::unique_ptr<pool::ThrowawayUser> user;
    pool::RoadPool p;
    std::unique_ptr<gui::ArgvShims> shims;
    std::unique_ptr<gui::Front> f;
};

// reConfig of the running machine: the real cvctl has its daemons reread
// the configuration, the front end rereads its own and lists the machines
// again 5 seconds later; the machine stays up, the one line it was, in
// every list shown until well after that refresh.
TEST_F(MachinesPool, AReconfigRereadKeepsTheRunningMachineUp) {
    open("r", "", true, {"cvctl"});
    if (!ready()) return;
    gui::Front &f = *this->f;
    gui::ArgvShims &shims = *this->shims;
    auto up = [](const std::vector<std::string> &l) {
        return l.size() == 1 && l[0].rfind("localhost", 0) == 0 &&
               startd_column(l[0]).find("Down") == std::string::npos;
    };
    ASSERT_TRUE(f.waitItems(kMachines, up)) << joined(f.items(kMachines)) << f.output();
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_reConfig"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(logged(shims, "cvctl [-h] [localhost] [reconfig]\n")) << shims.dump();
    EXPECT_TRUE(pool::Pool::waitLog(*p.negotiator, "The configuration was reread", 30000));
    ASSERT_TRUE(f.waitIdle());
    const std::string before = f.text(kMessages);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::string> l = f.items(kMachines);
        ASSERT_TRUE(up(l)) << joined(l) << f.text(kMessages);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(f.pick("*machine_status*menubar.Refresh", "*machine_status*Refresh_Machines"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(up(f.items(kMachines))) << joined(f.items(kMachines)) << f.text(kMessages);
    EXPECT_EQ(f.text(kMessages).substr(before.size()).find("2539-"), std::string::npos) << f.text(kMessages);
}

// The texts of the running pool's machine that the Actions menu and the
// Admin menu's Version show, each printed by the real command: the
// details, adapters, MCMs, floating and machine resources, and the
// versions the master program gives while it runs there.
TEST_F(MachinesPool, TheActionsMenusTextsComeFromTheRunningPool) {
    open("t", "FLOATING_RESOURCES = floating_licenses(10)\n", true, {"cvstatus", "cvctl"}, {}, true);
    if (!ready()) return;
    gui::Front &f = *this->f;
    gui::ArgvShims &shims = *this->shims;
    // The popup is the shared details window (titled by its resource);
    // each entry's command and a line of what it printed.
    struct Entry {
        const char *bar, *entry, *command, *text;
    } entries[] = {
        {"Actions", "Details", "cvstatus [-l] [localhost]\n", "Name                = localhost\n"},
        {"Actions", "Adapter_Details", "cvstatus [-a] [localhost]\n", "localhost\n"},
        {"Actions", "MCMs", "cvstatus [-M] [localhost]\n", "configured to use MCMs.\n"},
        {"Actions", "Floating_Resources", "cvstatus [-F]\n", "floating_licenses*"},
        {"Actions", "Resources", "cvstatus [-R] [localhost]\n", "configured to use consumable resources.\n"},
        {"Admin", "Version", "cvctl [-h] [localhost] [version]\n", "\nCorv_master      1.0.0.0"},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.entry);
        ASSERT_TRUE(f.pick(std::string("*machine_status*menubar.") + e.bar,
                           std::string("*machine_status*") + e.bar + "_" + e.entry));
        EXPECT_TRUE(logged(shims, e.command)) << shims.dump();
        ASSERT_TRUE(f.waitShell("details")) << f.text(kMessages);
        EXPECT_TRUE(f.waitText("details:*text", e.text)) << f.text("details:*text");
        // Closed before the next entry, so that its text is its own (a
        // click of a window still settling may miss: again).
        for (int attempt = 0; attempt < 3 && !f.mappedShell("details").empty(); ++attempt) {
            ASSERT_TRUE(f.click("details:*Close"));
            for (int i = 0; i < 30 && !f.mappedShell("details").empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(f.mappedShell("details"), "");
    }
    f.screenshot("machine-texts");
}

// The schedd and startd states of a machine line.
std::pair<std::string, std::string> states_of(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string t; in >> t;) w.push_back(t);
    return w.size() > 4 ? std::make_pair(w[1], w[4]) : std::make_pair(std::string(), std::string());
}

// The daemon controls of the Admin menu on the machine of a pool started
// through its master, Stop All and Start All among them, each answered Yes:
// the real cvctl line (or the master program itself for Start), and the
// daemons' states in the machine's line once the list was refreshed.
TEST_F(MachinesPool, EachControlReachesTheDaemonsAndTheListFollows) {
    open("c", "", true, {"cvctl"}, {"CV_MACHINE_NAME=localhost"}, true);
    if (!ready()) return;
    gui::Front &f = *this->f;
    gui::ArgvShims &shims = *this->shims;
    struct Control {
        const char *entry, *command, *schedd, *startd;
        const char *said = nullptr;
    } controls[] = {
        {"Suspend", "cvctl [-h] [localhost] [suspend]\n", "Avail", "Suspnd"},
        {"Resume_Daemons", "cvctl [-h] [localhost] [resume]\n", "Avail", "Idle"},
        {"Flush", "cvctl [-h] [localhost] [flush]\n", "Avail", "Flush"},
        {"Resume_Daemons", "cvctl [-h] [localhost] [resume]\n", "Avail", "Idle"},
        {"Drain_Schedd", "cvctl [-h] [localhost] [drain] [schedd]\n", "Drned", "Idle"},
        {"Resume_Schedd", "cvctl [-h] [localhost] [resume] [schedd]\n", "Avail", "Idle"},
        {"Drain_Daemons", "cvctl [-h] [localhost] [drain]\n", "Drned", "Drned"},
        {"Resume_Daemons", "cvctl [-h] [localhost] [resume]\n", "Avail", "Idle"},
        {"Stop", "cvctl [-h] [localhost] [stop]\n", "Down", "Down"},
        {"Start", nullptr, "Avail", "Idle", "Restarting Corvane on localhost\n"},
        {"Recycle", "cvctl [-h] [localhost] [recycle]\n", "Avail", "Idle"},
        {"StopAll", "cvctl [-g] [stop]\n", "Down", "Down", "Stopping Corvane on all Machines.\n"},
        {"StartAll", "cvctl [-g] [start]\n", "Avail", "Idle", "Restarting Corvane on all Machines.\n"},
        {"Stop", "cvctl [-h] [localhost] [stop]\n", "Down", "Down"},
        {"StartDrained", "cvctl [-h] [localhost] [start] [drained]\n", "Avail", "Drned"},
    };
    size_t sent = 0;
    for (const Control &c : controls) {
        SCOPED_TRACE(c.entry);
        const std::string before = f.text(kMessages);
        std::string entry = c.entry;
        size_t under = entry.find('_');
        if (under == std::string::npos) {
            ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_" + entry));
        } else {
            ASSERT_TRUE(
                f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_" + entry.substr(0, under)));
            ASSERT_TRUE(f.click("*machine_status*Admin_" + entry));
        }
        ASSERT_TRUE(f.waitShell("verify_popup"));
        ASSERT_TRUE(f.click("verify_popup:*OK"));
        if (c.command) {
            EXPECT_TRUE(shims.waitCalls("cvctl", int(++sent)));
            EXPECT_NE(shims.dump().find(c.command), std::string::npos) << shims.dump();
        }
        if (c.said) {
            EXPECT_TRUE(f.waitText(kMessages, c.said)) << f.text(kMessages);
        }
        auto wanted = [&c](const std::vector<std::string> &l) {
            return l.size() == 1 &&
                   states_of(l[0]) == std::make_pair(std::string(c.schedd), std::string(c.startd));
        };
        // The refresh 5 seconds later, and more while daemons start.
        bool seen = f.waitItems(kMachines, wanted, 12000);
        for (int i = 0; i < 20 && !seen; ++i) {
            ASSERT_TRUE(f.pick("*machine_status*menubar.Refresh", "*machine_status*Refresh_Machines"));
            seen = f.waitItems(kMachines, wanted, 2000);
        }
        EXPECT_TRUE(seen) << joined(f.items(kMachines)) << f.text(kMessages).substr(before.size());
    }
    EXPECT_EQ(shims.calls("cvctl").size(), sent) << shims.dump();
    f.screenshot("started-drained");
}

// Types `value` over the prompt's offered text and answers OK (the cursor
// walks to the text's end with Right: End moves nothing in these fields
// under Xvfb).
bool replace_prompt(gui::Front &f, const std::string &value) {
    const std::string field = "prompt_popup:*Text";
    for (int attempt = 0; attempt < 5 && f.text(field) != value; ++attempt) {
        if (!f.click(field)) return false;
        for (int i = 0; i < 5 && !f.text(field).empty(); ++i) {
            f.key("--repeat 200 Right");
            f.key("--repeat 200 BackSpace");
            f.waitIdle();
        }
        if (!value.empty()) f.type(value);
        f.waitIdle();
    }
    return f.text(field) == value && f.click("prompt_popup:*OK") && f.waitIdle();
}

// The fair-share history of a running pool: Save into a directory (the
// next Save offers it), Restore from the file saved there, and Reset after
// its question, each through the real cvfs.
TEST_F(MachinesPool, FairShareHistoryIsSavedRestoredAndReset) {
    open("f", "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n", false,
         {"cvfs"});
    if (!ready()) return;
    gui::Front &f = *this->f;
    gui::ArgvShims &shims = *this->shims;
    const std::string saved = x.dir + "/fairshare";
    mkdir(saved.c_str(), 0755);
    ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 1; }))
        << joined(f.items(kMachines)) << f.output();
    auto open_entry = [&f](const std::string &entry, const std::string &shell) {
        return f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_FairShare") &&
               f.click("*machine_status*Admin_FairShare_" + entry) && f.waitShell(shell) && f.waitIdle();
    };
    // Save: the working directory offered first, the saved one next time.
    ASSERT_TRUE(open_entry("Save", "prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Save Fair Share Historic Data|"), std::string::npos);
    char *cwd = getcwd(nullptr, 0);
    EXPECT_EQ(f.text("prompt_popup:*Text"), cwd ? cwd : "");
    free(cwd);
    ASSERT_TRUE(replace_prompt(f, saved)) << f.text("prompt_popup:*Text");
    EXPECT_TRUE(logged(shims, "cvfs [-s] [" + saved + "]\n")) << shims.dump();
    const std::string said = "cvfs: The fair share data has been saved in the file " + saved + "/";
    ASSERT_TRUE(f.waitText(kMessages, said)) << f.text(kMessages);
    std::string text = f.text(kMessages);
    size_t at = text.find(said) + said.size() - 1;
    const std::string file = text.substr(at - saved.size(), text.find(' ', at) - (at - saved.size()));
    EXPECT_EQ(access(file.c_str(), R_OK), 0) << file;
    // The entry's prompt offers `value`; Cancel.
    auto offers = [&](const std::string &entry, const std::string &value) {
        ASSERT_TRUE(open_entry(entry, "prompt_popup"));
        EXPECT_EQ(f.text("prompt_popup:*Text"), value) << entry;
        ASSERT_TRUE(f.click("prompt_popup:*Cancel"));
        ASSERT_TRUE(f.waitIdle());
    };
    offers("Save", saved);

    // Restore from the saved file; the next Restore offers it.
    ASSERT_TRUE(open_entry("Restore", "prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Restore Fair Share Historic Data|"),
              std::string::npos);
    EXPECT_EQ(f.text("prompt_popup:*Text"), "");
    ASSERT_TRUE(replace_prompt(f, file)) << f.text("prompt_popup:*Text");
    EXPECT_TRUE(f.waitText(kMessages, "Restoring Fair Share information from " + file + ".\n"));
    EXPECT_TRUE(logged(shims, "cvfs [-r] [" + file + "]\n")) << shims.dump();
    offers("Restore", file);

    // Reset after its question.
    ASSERT_TRUE(open_entry("Reset", "verify_popup"));
    EXPECT_NE(f.mappedShell("verify_popup").find("|title=Resetting Fair Share Historic Data|"),
              std::string::npos);
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(logged(shims, "cvfs [-r]\n")) << shims.dump();
    EXPECT_TRUE(f.waitText(kMessages, "Resetting Fair Share Historic Data.\n")) << f.text(kMessages);
}

// Start on this machine runs the master program itself; on the machine
// 127.0.0.2 it runs the configured remote shell with the machine, -n and
// the program, without a shell. A remote shell that cannot run (after a
// reConfig reread the configuration) is said so, and nothing is started
// there.
TEST(AdminStart, TheMasterHereAndThroughTheRemoteShellElsewhere) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    gui::ArgvShims shims({});
    shims.fake("master", "");
    shims.fake("rsh", "");
    const std::string extra = "CORV_ADMIN = root\nMASTER = " + shims.bin + "/master\n";
    std::string cfg = gui::write_config(x.dir, extra + "CV_RSH_COMMAND = " + shims.bin + "/rsh\n",
                                        "127.0.0.2: type = machine\n");
    gui::Front f(x, cfg, {}, "xcorv", {"CV_MACHINE_NAME=localhost"});
    ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 2; }))
        << joined(f.items(kMachines)) << f.output();
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Start"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    f.screenshot("start-question");
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(logged(shims, "master\n")) << shims.dump();
    EXPECT_TRUE(logged(shims, "rsh [127.0.0.2] [-n] [" + shims.bin + "/master]\n")) << shims.dump();
    EXPECT_TRUE(f.waitText(kMessages, "Restarting Corvane on localhost\n"));
    EXPECT_TRUE(f.waitText(kMessages, "Restarting Corvane on 127.0.0.2\n"));

    // The remote shell goes from the configuration; reConfig with nothing
    // selected rereads it (no question, no command).
    gui::write_config(x.dir, extra + "CV_RSH_COMMAND = " + x.dir + "/no-such-rsh\n",
                      "127.0.0.2: type = machine\n");
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_DeselectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_reConfig"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.mappedShell("verify_popup"), "");
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Start"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    EXPECT_TRUE(f.waitText(kMessages, "The remote shell " + x.dir +
                                          "/no-such-rsh cannot be run; Corvane is not "
                                          "started on 127.0.0.2.\n"))
        << f.text(kMessages);
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(shims.calls("master").size(), 2u) << shims.dump();
    EXPECT_EQ(shims.calls("rsh").size(), 1u) << shims.dump();
}

}  // namespace

// As a throwaway user: the Admin menus cannot be opened, and the site's
// own machine command runs with the user's own rights, the selected
// machines appended in list order.
TEST(AdminUser, TheSitesCommandRunsAsTheUserAndTheAdminMenusAreOff) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user("m");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    gui::ArgvShims shims({});
    shims.fake("mymachines", "");
    // A configuration the user can read.
    char tmpl[] = "/tmp/corvane-adminuser.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0755);
    std::string cfg = gui::write_config(dir, "CORV_ADMIN = root\n", "second.example: type = machine\n");
    {
        gui::Front f(x, cfg,
                     {"-xrm", "*userMachinePulldown: True", "-xrm", "*userMachine_Option1: True", "-xrm",
                      "*userMachine_Option1_command: " + shims.bin + "/mymachines", "-xrm",
                      "*userMachine_Option1_parameter: True"},
                     "xcorv", {"PATH=" + shims.path()}, user.name);
        ASSERT_TRUE(f.why.empty()) << f.why;
        ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 2; }))
            << joined(f.items(kMachines)) << f.output();
        EXPECT_FALSE(f.widget("*machine_status*menubar.Admin").sensitive);
        EXPECT_FALSE(f.widget("*job_status*menubar.Admin").sensitive);
        ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
        ASSERT_TRUE(f.pick("*machine_status*menubar.userMachine", "*machine_status*userMachine_Option1"));
        ASSERT_TRUE(shims.waitCalls("mymachines", 1)) << f.text(kMessages);
        std::vector<gui::ShimCall> calls = shims.calls("mymachines");
        EXPECT_EQ(calls[0].uid, user.uid);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"localhost", "second.example"}));
    }
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// Accounting from the Machines window, every program real: a finished
// job's history is merged by Collect into the typed directory (Collect
// Reservation Data finds none to merge there), and the report window's
// Input, User, Format and Output make cvsummary write the long report of
// that file into the output file.
TEST(AdminAccounting, CollectMergesTheHistoryAndTheReportIsWrittenToItsFile) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user("h");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    pool::RoadPool p;
    std::string why = p.start(user, "ACCT = A_ON\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::string job =
        p.submitAs(user, p.jobFile(user, "true.cmd", "# @ executable = /bin/true\n# @ queue\n"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(p.waitJobGone(user, job, 90000)) << "the job never completed";
    const std::string history = p.dir + "/spool/history";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gui::slurp(history).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(gui::slurp(history).empty());

    gui::ArgvShims shims({"cvacctmrg", "cvsummary"});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    const std::string global = x.dir + "/global;dir", report = x.dir + "/report.txt";
    mkdir(global.c_str(), 0755);
    gui::Front f(x, p.dir + "/corv.conf", {}, "xcorv", {"PATH=" + shims.path()});
    ASSERT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 1; }))
        << joined(f.items(kMachines)) << f.output();
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_SelectAll"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Collect"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt(global));
    EXPECT_TRUE(logged(shims, "cvacctmrg [-h] [localhost] [-d] [" + global + "]\n")) << shims.dump();
    EXPECT_TRUE(f.waitText(kMessages, "cvacctmrg: History transferred successfully from localhost"))
        << f.text(kMessages);
    std::string merged;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (merged.empty() && std::chrono::steady_clock::now() < end) {
        if (DIR *d = opendir(global.c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("globalhist.", 0) == 0) merged = global + "/" + e->d_name;
            closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(merged.empty());
    // The reservation history of the same machine into the same directory.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_CollectRes"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Collect Reservation Data|"), std::string::npos);
    ASSERT_TRUE(f.answerPrompt(global));
    EXPECT_TRUE(logged(shims, "cvacctmrg [-R] [-h] [localhost] [-d] [" + global + "]\n")) << shims.dump();
    // No reservation was made: cvacctmrg says so in the Messages window.
    EXPECT_TRUE(f.waitText(kMessages, "cvacctmrg: No history file is available on host localhost.\n"))
        << f.text(kMessages);

    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Report"));
    ASSERT_TRUE(f.waitShell("reporter"));
    for (const auto &field :
         std::vector<std::pair<std::string, std::string>>{{"reporter:*User~input", user.name},
                                                          {"reporter:*Input~input", merged},
                                                          {"reporter:*Output~input", report}}) {
        ASSERT_TRUE(f.click(field.first));
        ASSERT_TRUE(f.type(field.second));
        ASSERT_TRUE(f.waitIdle());
        ASSERT_EQ(f.text(field.first), field.second);
    }
    ASSERT_TRUE(f.click("reporter:*Format~input.Long"));
    ASSERT_TRUE(f.waitIdle());
    f.screenshot("report-filled");
    ASSERT_TRUE(f.click("reporter:*OK"));
    EXPECT_TRUE(logged(shims, "cvsummary [-l] [-u] [" + user.name + "] [" + merged + "]\n")) << shims.dump();
    EXPECT_TRUE(pool::RoadPool::waitFile(report, job + ".0", 30000))
        << gui::slurp(report) << f.text(kMessages);
    EXPECT_NE(gui::slurp(report).find(user.name), std::string::npos) << gui::slurp(report);
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.widget("reporter:*OK").mapped);  // the window closed
}
