// xcorv's job and machine lists against a running one-machine pool: jobs
// of two throwaway users submitted with the real cvsubmit (one running,
// one held with cvhold, a three-step job idle behind them) and two
// configured machines that never report. The lines and their columns, the
// Select menus by typing, the sort window by clicking, Show Sort, the
// machines with the negotiator stopped and the job query sent to the job
// queue daemon from the debug menu.
#include "GuiHarness.h"  // before the pool's headers

#include <algorithm>
#include <string>
#include <vector>

#include "../pool/RoadPool.h"

namespace {

const char kJobs[] = "*job_status*list";
const char kMachines[] = "*machine_status*list";
const char kMessages[] = "*message_area*text";

// The state column of a job line (the defaults: id 24, owner 10, date 11).
std::string state_of(const std::string &line) { return line.size() > 49 ? line.substr(48, 2) : ""; }

int count_of(const std::vector<std::string> &lines, const std::string &what) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.find(what) != std::string::npos; }));
}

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

TEST(PoolLists, JobsAndMachinesAreListedSelectedSortedAndFollowTheDaemons) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser first("a"), second("b");
    if (!first.why.empty() || !second.why.empty()) GTEST_SKIP() << first.why << second.why;
    pool::RoadPool p;
    std::string why = p.start(first, "MAX_STARTERS = 1\n", false,
                              "silent1.example: type = machine\nsilent2.example: type = machine\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");

    // One running step of the first user.
    std::string running = p.submitAs(first, p.jobFile(first, "run.cmd",
                                                      "# @ executable = /bin/sleep\n"
                                                      "# @ arguments = 600\n# @ queue\n"));
    ASSERT_FALSE(running.empty());
    auto cvq_until = [&](const std::string &what) {
        pool::CommandResult r;
        if (p.waitCvq(what, 60000, &r)) return true;
        ADD_FAILURE() << "cvq never showed " << what << ":\n" << r.out << r.err;
        return false;
    };
    ASSERT_TRUE(cvq_until(running + ".0!R\n"));
    // A held step of the second user, then three idle steps of the first.
    std::string held =
        p.submitAs(second, p.jobFile(second, "held.cmd", "# @ executable = /bin/true\n# @ queue\n"));
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(cvq_until(held + ".0!I\n"));
    pool::CommandResult h = pool::run(p, "cvhold", {held + ".0"}, "", second.name);
    ASSERT_EQ(h.status, 0) << h.out << h.err;
    ASSERT_TRUE(cvq_until(held + ".0!H\n"));
    std::string three =
        p.submitAs(first, p.jobFile(first, "three.cmd",
                                    "# @ executable = /bin/true\n# @ step_name = one\n# @ queue\n"
                                    "# @ step_name = two\n# @ queue\n# @ step_name = three\n"
                                    "# @ queue\n"));
    ASSERT_FALSE(three.empty());
    ASSERT_TRUE(cvq_until(three + ".2!I\n"));

    gui::Front f(x, p.dir + "/corv.conf", {"-debug"});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    // Five lines: R, H and three I; the running one on its machine.
    ASSERT_TRUE(f.waitItems(kJobs, [](const std::vector<std::string> &l) { return l.size() == 5; }))
        << joined(f.items(kJobs));
    std::vector<std::string> jobs = f.items(kJobs);
    std::vector<std::string> states;
    for (const std::string &l : jobs) states.push_back(state_of(l));
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"H ", "I ", "I ", "I ", "R "})) << joined(jobs);
    for (const std::string &l : jobs) {
        if (state_of(l) == "R ")
            EXPECT_EQ(l.substr(l.size() - 12), " localhost  ") << l;
        else
            EXPECT_EQ(l.substr(l.size() - 12), std::string(12, ' ')) << l;
    }
    EXPECT_EQ(count_of(jobs, first.name), 4) << joined(jobs);
    EXPECT_EQ(count_of(jobs, second.name), 1) << joined(jobs);
    // The ids: the job queue daemon's host, the job number and the step name.
    for (const std::string &id :
         {running + ".0", held + ".0", three + ".one", three + ".two", three + ".three"})
        EXPECT_EQ(count_of(jobs, id + " "), 1) << id << "\n" << joined(jobs);
    EXPECT_EQ(f.text("*job_status*headings").rfind("Id | Name", 0), 0u) << f.text("*job_status*headings");

    // The machines: the pool's machine available, the silent two Down.
    std::vector<std::string> machines = f.items(kMachines);
    ASSERT_EQ(machines.size(), 3u) << joined(machines);
    EXPECT_EQ(machines[0].rfind("localhost", 0), 0u) << machines[0];
    EXPECT_EQ(machines[0].substr(25, 7), " Avail ") << machines[0];
    EXPECT_EQ(machines[1].rfind("silent1.example", 0), 0u);
    EXPECT_EQ(machines[2].rfind("silent2.example", 0), 0u);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(machines[i].substr(25, 7), " Down  ") << machines[i];
        EXPECT_NE(machines[i].find("(Unknown)"), std::string::npos) << machines[i];
    }
    f.screenshot("lists");

    // Select > State > Not Down hides them.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Select", "*machine_status*Select_State"));
    ASSERT_TRUE(f.click("*machine_status*Select_State_Not_Down"));
    EXPECT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) { return l.size() == 1; }))
        << joined(f.items(kMachines));

    // Select by User, typed: only the second user's step stays.
    ASSERT_TRUE(f.pick("*job_status*menubar.Select", "*job_status*Select_User"));
    ASSERT_TRUE(f.click("*job_status*Select_User_Jobs"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt(second.name));
    EXPECT_TRUE(f.waitItems(kJobs, [&](const std::vector<std::string> &l) {
        return l.size() == 1 && l[0].find(second.name) != std::string::npos;
    })) << joined(f.items(kJobs));
    f.screenshot("selected-by-user");
    // An empty answer keeps the list and says so.
    ASSERT_TRUE(f.pick("*job_status*menubar.Select", "*job_status*Select_User"));
    ASSERT_TRUE(f.click("*job_status*Select_User_Jobs"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt(""));
    EXPECT_TRUE(f.waitText(kMessages, "2539-015 No user specified. No selection performed.\n"))
        << f.text(kMessages);
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Jobs"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.items(kJobs).size(), 1u) << joined(f.items(kJobs));
    ASSERT_TRUE(f.pick("*job_status*menubar.Select", "*job_status*Select_All"));
    ASSERT_TRUE(f.click("*job_status*Select_All_Jobs"));
    ASSERT_TRUE(f.waitItems(kJobs, [](const std::vector<std::string> &l) { return l.size() == 5; }));

    // Show Sort with the defaults, then a sort by state set by clicking.
    ASSERT_TRUE(f.pick("*job_status*menubar.Sort", "*job_status*Sort_Show"));
    EXPECT_TRUE(f.waitText(kMessages, "Job Sort - Primary:  job owner\n")) << f.text(kMessages);
    EXPECT_TRUE(f.waitText(kMessages, "Job Sort - Secondary:  no sort\n")) << f.text(kMessages);
    jobs = f.items(kJobs);
    EXPECT_EQ(jobs[4].find(second.name) != std::string::npos, true) << joined(jobs);  // owners in order
    ASSERT_TRUE(f.pick("*job_status*menubar.Sort", "*job_status*Sort_Set"));
    ASSERT_TRUE(f.waitShell("jobsort"));
    ASSERT_TRUE(f.click("jobsort:*JobSortPrimary~input.by_State"));
    // By the state's number: the idle steps (0), the running one (3), the
    // held one (17).
    EXPECT_TRUE(f.waitItems(kJobs, [](const std::vector<std::string> &l) {
        return l.size() == 5 && state_of(l[0]) == "I " && state_of(l[2]) == "I " && state_of(l[3]) == "R " &&
               state_of(l[4]) == "H ";
    })) << joined(f.items(kJobs));
    f.screenshot("sorted-by-state");
    ASSERT_TRUE(f.click("jobsort:*Close"));
    ASSERT_TRUE(f.pick("*job_status*menubar.Sort", "*job_status*Sort_Show"));
    EXPECT_TRUE(f.waitText(kMessages, "Job Sort - Primary:  state\n")) << f.text(kMessages);

    // The negotiator stopped: the machine query fails and every
    // configured machine shows Down.
    pool::Pool::stop(*p.negotiator);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Select", "*machine_status*Select_All"));
    ASSERT_TRUE(f.waitIdle());
    const std::string before = f.text(kMessages);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Refresh", "*machine_status*Refresh_Machines"));
    EXPECT_TRUE(f.waitText(kMessages, "2539-058 Error receiving machine data.\n")) << f.text(kMessages);
    EXPECT_GT(occurrences(f.text(kMessages), "2539-058 Error receiving machine data."),
              occurrences(before, "2539-058 Error receiving machine data."));
    EXPECT_TRUE(f.waitItems(kMachines, [](const std::vector<std::string> &l) {
        return l.size() == 3 && std::all_of(l.begin(), l.end(), [](const std::string &m) {
                   return m.substr(25, 7) == " Down  " && m.substr(41, 7) == " Down  ";
               });
    })) << joined(f.items(kMachines));
    // The job list from the negotiator fails too; from the job queue
    // daemon, named on the debug menu, it comes back.
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Jobs"));
    EXPECT_TRUE(f.waitText(kMessages, "2539-046 Error receiving job data.\n")) << f.text(kMessages);
    ASSERT_TRUE(f.pick("*message_area*menubar.Debug1", "*message_area*Debug1_Query_Host"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt("localhost"));
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Jobs"));
    EXPECT_TRUE(f.waitItems(kJobs, [](const std::vector<std::string> &l) { return l.size() == 5; }))
        << joined(f.items(kJobs)) << f.text(kMessages);
    f.screenshot("from-the-job-queue-daemon");
}

// The launch dialog of a three-cluster set: two toggles (the local
// cluster's is hidden), and Start runs a detached copy of xcorv per
// checked cluster, each 100 pixels right of and 25 below the one before.
TEST(Launch, StartRunsOneCopyPerOtherClusterWithItsGeometry) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    const std::string bin = x.dir + "/fakebin", record = x.dir + "/launched";
    mkdir(bin.c_str(), 0755);
    gui::spit(bin + "/xcorv", "#!/bin/sh\necho \"$*\" >> '" + record + "'\n");
    chmod((bin + "/xcorv").c_str(), 0755);
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n",
                                        "c1: type = cluster\n    local = true\nc2: type = cluster\n"
                                        "    central_managers = localhost\nc3: type = cluster\n"
                                        "    central_managers = localhost\n");
    const char *path = getenv("PATH");
    gui::Front f(x, cfg, {}, "xcorv", {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(f.waitShell("launch")) << f.output();
    EXPECT_FALSE(f.widget("launch:*launch_box.c1").managed);
    EXPECT_TRUE(f.widget("launch:*launch_box.c2").mapped);
    EXPECT_TRUE(f.widget("launch:*launch_box.c3").mapped);
    f.screenshot("launch-dialog");
    ASSERT_TRUE(f.click("launch:*Start"));
    // The copies run detached: they may write their lines in either order.
    ASSERT_TRUE(pool::RoadPool::waitFile(record, "-X c3", 30000)) << gui::slurp(record);
    ASSERT_TRUE(pool::RoadPool::waitFile(record, "-X c2", 30000)) << gui::slurp(record);
    std::string launched = gui::slurp(record);
    auto geometry = [&launched](const std::string &cluster, int &w, int &h, int &x, int &y) {
        size_t at = launched.find("-X " + cluster + " ");
        return at != std::string::npos && sscanf(launched.c_str() + at + 4 + cluster.size(),
                                                 "-geometry %dx%d+%d+%d", &w, &h, &x, &y) == 4;
    };
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0, w = 0, h = 0;
    ASSERT_TRUE(geometry("c2", w, h, x1, y1)) << launched;
    EXPECT_EQ(w, 740);
    EXPECT_EQ(h, 800);
    ASSERT_TRUE(geometry("c3", w, h, x2, y2)) << launched;
    EXPECT_EQ(x2 - x1, 100);
    EXPECT_EQ(y2 - y1, 25);
    EXPECT_EQ(launched.find("c1"), std::string::npos) << launched;
    EXPECT_TRUE(f.waitText(kMessages, "Launching xcorv for cluster c2.\n"));
    EXPECT_TRUE(f.waitText(kMessages, "Launching xcorv for cluster c3.\n"));
}

// The report window's Section choices: a text not in the list shows
// 2539-007 and leaves the field alone; a listed one fills it.
TEST(ToolWindows, ReportSectionChoicesTakeOnlyListedCategories) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    gui::Front f(x, gui::write_config(x.dir, "CORV_ADMIN = root\n"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Admin", "*machine_status*Admin_Report")) << f.output();
    ASSERT_TRUE(f.waitShell("reporter"));
    const std::string section = "reporter:*Section~input";
    EXPECT_TRUE(f.widget(section).found);
    auto choose = [&](const std::string &text) {
        ASSERT_TRUE(f.click("reporter:*Section~Choices"));
        ASSERT_TRUE(f.waitShell("section_type_popup"));
        const std::string field = "section_type_popup:*Text";
        for (int attempt = 0; attempt < 5 && f.text(field) != text; ++attempt) {
            ASSERT_TRUE(f.click(field));
            f.key("End");
            f.key("--repeat 40 BackSpace");
            f.type(text);
            ASSERT_TRUE(f.waitIdle());
        }
        ASSERT_EQ(f.text(field), text);
        ASSERT_TRUE(f.click("section_type_popup:*OK"));
        ASSERT_TRUE(f.waitIdle());
    };
    choose("bogus");
    ASSERT_TRUE(f.waitShell("error_popup"));
    EXPECT_NE(
        f.widget("error_popup:*Message").label.find("2539-007 Not a valid selection.  Field is not set."),
        std::string::npos)
        << f.widget("error_popup:*Message").label;
    f.screenshot("section-choices-refused");
    EXPECT_EQ(f.text(section), "");
    ASSERT_TRUE(f.click("error_popup:*OK"));
    choose("week");
    EXPECT_EQ(f.text(section), "week");
}

// Under the DORUM security mechanism every user starts with the Admin
// menus open; the first machine list that the negotiator answers narrows
// them to the rights the daemons grant: closed for a user outside the
// administrator list, still open for root. (The daemons of this system
// refuse DORUM, so only the front end's own configuration names it.)
TEST(Dorum, TheMachineQueryNarrowsTheAdminMenusToTheAdministrators) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user("d");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    pool::RoadPool p;
    std::string why = p.start(user);
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    chmod(p.dir.c_str(), 0755);
    const std::string cfg = p.dir + "/corv-dorum.conf";
    gui::spit(cfg, gui::slurp(p.dir + "/corv.conf") +
                       "\nSECURITY_MECHANISM = DORUM\nSEC_ADMIN_GROUP = corvadmins\n"
                       "SEC_SERVICES_GROUP = corvservices\n");
    chmod(cfg.c_str(), 0644);
    const std::string munge = "CV_MUNGE_SOCKET=" + std::string(p.munge.socketPath().chars());
    auto listed = [](const std::vector<std::string> &l) {
        return l.size() == 1 && l[0].find("Down") == std::string::npos;
    };
    for (const std::string &who : {user.name, std::string()}) {
        SCOPED_TRACE(who.empty() ? "root" : who);
        gui::Front f(x, cfg, {}, "xcorv", {munge}, who);
        ASSERT_TRUE(f.why.empty()) << f.why;
        ASSERT_TRUE(f.waitItems(kMachines, listed)) << joined(f.items(kMachines)) << f.text(kMessages);
        ASSERT_TRUE(f.waitIdle());
        EXPECT_EQ(f.widget("*machine_status*menubar.Admin").sensitive, who.empty());
        EXPECT_EQ(f.widget("*job_status*menubar.Admin").sensitive, who.empty());
        f.screenshot(who.empty() ? "root" : "user");
    }
}

// The sort windows open with the toggles of the sort resources switched
// on, and, closed and opened again, show the sort as the user left it.
TEST(ToolWindows, SortWindowsStartFromTheResourcesAndKeepWhatTheUserLeft) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    gui::Front f(x, gui::write_config(x.dir, "CORV_ADMIN = root\n"),
                 {"-xrm", "*job_sort: priority", "-xrm", "*job_sort_2nd: nosort", "-xrm",
                  "*machine_sort: ldavg", "-xrm", "*machine_sort_2nd: arch"});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    struct Window {
        const char *pane, *shell, *primary, *secondary;
        std::vector<std::string> toggles;
        const char *first_on, *second_on, *clicked;
    } const windows[] = {
        {"job_status",
         "jobsort",
         "JobSortPrimary",
         "JobSortSecondary",
         {"by_Machine", "by_Name", "by_Submission_Time", "by_State", "by_Priority", "by_Class", "by_Group",
          "by_Run_Mach", "by_Dispatch", "NoSort"},
         "by_Priority",
         "NoSort",
         "by_Class"},
        {"machine_status",
         "hostsort",
         "HostSortPrimary",
         "HostSortSecondary",
         {"by_Name", "by_Schedd", "by_Queue", "by_Active", "by_Startd", "by_Run", "by_LdAvg", "by_Idle",
          "by_Arch", "by_OpSys", "NoSort"},
         "by_LdAvg",
         "by_Arch",
         "by_Idle"},
    };
    for (const Window &w : windows) {
        SCOPED_TRACE(w.shell);
        const std::string pane = std::string("*") + w.pane;
        auto toggle = [&](const char *box, const std::string &t) {
            return std::string(w.shell) + ":*" + box + "~input." + t;
        };
        auto on = [&](const char *box) {
            std::vector<std::string> set;
            for (const std::string &t : w.toggles)
                if (f.widget(toggle(box, t)).set == 1) set.push_back(t);
            return set;
        };
        ASSERT_TRUE(f.pick(pane + "*menubar.Sort", pane + "*Sort_Set"));
        ASSERT_TRUE(f.waitShell(w.shell));
        EXPECT_EQ(on(w.primary), std::vector<std::string>{w.first_on});
        EXPECT_EQ(on(w.secondary), std::vector<std::string>{w.second_on});
        f.screenshot(std::string(w.shell) + "-opened");
        ASSERT_TRUE(f.click(toggle(w.primary, w.clicked)));
        ASSERT_TRUE(f.waitIdle());
        ASSERT_TRUE(f.click(std::string(w.shell) + ":*Close"));
        ASSERT_TRUE(f.waitIdle());
        EXPECT_EQ(f.mappedShell(w.shell), "");
        ASSERT_TRUE(f.pick(pane + "*menubar.Sort", pane + "*Sort_Set"));
        ASSERT_TRUE(f.waitShell(w.shell));
        EXPECT_EQ(on(w.primary), std::vector<std::string>{w.clicked});
        EXPECT_EQ(on(w.secondary), std::vector<std::string>{w.second_on});
        ASSERT_TRUE(f.click(std::string(w.shell) + ":*Close"));
    }
}

}  // namespace
