// Job command files coming into xcorv on a private X server: a hand-written
// file restored into the job builder, and the Submit a Job window with its
// Edit and Shell (argument-recording stand-ins for the editor and the
// terminal), its OK (cvsubmit behind an argument-recording shim) and its
// Change Cluster.
#include "GuiHarness.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ArgvShims.h"

namespace {

// Google Test builds a new fixture object for each test, so each one gets its own X server and its
// own x.dir for the configuration and job files. Files are written before the front end starts or
// before it is asked to read them, and each action is followed by a wait, because the front end is
// a separate process.
class IncomingJobFile : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, so the bodies can use x without checking x.why
    // again.
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
    }
    // Both widget names come from the same word: "Tools" and "Restore" give builder:*menubar.Tools
    // and builder:*Tools_Restore. The ASSERTs end only this helper, so after a failure the test
    // body still goes on to its next line.
    void menu(gui::Front &f, const std::string &bar, const std::string &entry) {
        ASSERT_TRUE(f.pick("builder:*menubar." + bar, "builder:*" + bar + "_" + entry))
            << entry << f.output();
        ASSERT_TRUE(f.waitIdle());
    }
    // Clicks into a text field, empties it and types `value`.
    void type_into(gui::Front &f, const std::string &field, const std::string &value) {
        ASSERT_TRUE(f.retype(field, value)) << field << ": " << f.text(field);
        ASSERT_TRUE(f.waitIdle());
    }
    // For "Group" this gives builder:*fr1*Group~input. The editable choices keep their text one
    // level deeper, so callers add "*Text" for those.
    static std::string field(const char *name) { return std::string("builder:*fr1*") + name + "~input"; }
    static std::string real(const std::string &path) {
        char *r = realpath(path.c_str(), nullptr);
        std::string out = r ? r : path;
        free(r);
        return out;
    }
    // As a fixture member the server outlives the Front objects, which are locals of the test
    // bodies.
    gui::XServer x;
};

TEST_F(IncomingJobFile, AHandWrittenFileIsRestoredStepByStepAndAnUnknownKeywordIsNamed) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\nSCHEDULER_TYPE = BACKFILL\n");
    const std::string path = x.dir + "/nightly.cmd";
    // Two steps, each closed by its own queue line. The first mixes values the builder has fields
    // for with an unknown keyword (foo) and a group that is not configured; the second has a
    // checkpoint value that the builder translates. Shell text follows the last queue.
    gui::spit(path,
              "#!/bin/ksh\n"
              "# written by hand\n"
              "# @ job_name = nightly\n"
              "# @ job_type = parallel\n"
              "# @ executable = /bin/echo\n"
              "# @ arguments = hello world\n"
              "# @ notification = never\n"
              "# @ requirements = (Arch == \"x86_64\") && (Memory >= 512)\n"
              "# @ wall_clock_limit = 1:00:00\n"
              "# @ node = 2,4\n"
              "# @ foo = 1\n"
              "# @ group = nosuch\n"
              "# @ rset = rset_mcm_affinity\n"
              "# @ queue\n"
              "# @ executable = /bin/date\n"
              "# @ restart = yes\n"
              "# @ checkpoint = user_initiated\n"
              "# @ queue\n"
              "echo after\n");
    gui::Front f(x, cfg);
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Build_Job")) << f.output();
    ASSERT_TRUE(f.waitShell("builder"));
    ASSERT_TRUE(f.waitIdle());
    menu(f, "Tools", "Restore");
    ASSERT_TRUE(f.waitShell("prompt_popup")) << f.output();
    ASSERT_TRUE(f.answerPrompt(path)) << f.output();
    EXPECT_TRUE(f.waitText("*message_area*text", "Setting Job Builder fields from " + path + ".\n"))
        << f.text("*message_area*text");
    // The unknown keyword is reported but does not stop the reading: group, rset and the whole
    // second step come after it in the file and are checked below.
    EXPECT_TRUE(f.waitText("*message_area*text", "2539-143 The \"foo\" keyword in " + path +
                                                     " is not supported by the job builder.\n"))
        << f.text("*message_area*text");
    EXPECT_EQ(f.text(field("Executable")), "/bin/echo");
    EXPECT_EQ(f.text(field("Arguments")), "hello world");
    // The editable choices show values that are none of their items.
    EXPECT_EQ(f.text(field("Group") + "*Text"), "nosuch");
    EXPECT_EQ(f.text(field("Rset") + "*Text"), "rset_mcm_affinity");
    EXPECT_TRUE(f.widget("builder:*MCMopts_Choice").sensitive);
    // The unconfigured group is complained about and still kept in its field, as checked above.
    EXPECT_TRUE(f.waitText("*message_area*text", "2539-109 nosuch is not a configured group name."));
    EXPECT_EQ(f.widget("builder:*Notify_Never").set, 1);
    EXPECT_EQ(f.widget("builder:*JobType_Parallel").set, 1);
    // The button has to be enabled for this parallel step, since the click that follows opens the
    // nodes window.
    EXPECT_TRUE(f.widget("builder:*fr3.Nodes").sensitive);
    f.screenshot("restored-step-1");
    ASSERT_TRUE(f.click("builder:*fr3.Nodes"));
    ASSERT_TRUE(f.waitShell("nodes"));
    ASSERT_TRUE(f.waitIdle());
    // The single line "node = 2,4" is split at the comma: 2 goes to the minimum and 4 to the
    // maximum.
    EXPECT_EQ(f.text("nodes:*min_nodes~input"), "2");
    EXPECT_EQ(f.text("nodes:*max_nodes~input"), "4");
    ASSERT_TRUE(f.click("nodes:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("builder:*fr3.Requirements"));
    ASSERT_TRUE(f.waitShell("requirements"));
    ASSERT_TRUE(f.waitIdle());
    // The number is taken out of the middle of a compound expression: from (Arch == "x86_64") &&
    // (Memory >= 512) only 512 lands in the Memory field.
    EXPECT_EQ(f.text("requirements:*Memory~input"), "512");
    ASSERT_TRUE(f.click("requirements:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("builder:*fr3.Limits"));
    ASSERT_TRUE(f.waitShell("limits"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("limits:*wall_clock_limit~input"), "1:00:00");
    ASSERT_TRUE(f.click("limits:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());
    // The second step came from the second "queue".
    menu(f, "Edit", "Next");
    EXPECT_EQ(f.text(field("Executable")), "/bin/date");
    // user_initiated shows up as the yes toggle, and the message checked next tells the user about
    // the change.
    EXPECT_EQ(f.widget("builder:*Checkpoint_yes").set, 1);
    EXPECT_TRUE(f.waitText("*message_area*text", "checkpoint = user_initiated is translated to yes.\n"));
    // The file made two steps, so Next on the second has nowhere to go and raises an error. The
    // popup is dismissed before the menus are used again.
    menu(f, "Edit", "Next");
    ASSERT_TRUE(f.waitShell("error_popup"));
    ASSERT_TRUE(f.click("error_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    // Restore offers the file it read last.
    menu(f, "Tools", "Restore");
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    f.screenshot("restore-prompt");
    EXPECT_EQ(f.text("prompt_popup:*Text"), path);
}

TEST_F(IncomingJobFile, ClusterFileRowsFollowTheEntriesAndSubmitNamesTheClusterList) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    std::string twelve = "# @ cluster_list = any\n# @ executable = /bin/true\n";
    // Writes one line per pair, from "/l1, /r1" to "/l12, /r12", so that each row's expected text
    // follows from its number.
    for (int i = 1; i <= 12; ++i)
        twelve += "# @ cluster_output_file = /l" + std::to_string(i) + ", /r" + std::to_string(i) + "\n";
    gui::spit(x.dir + "/twelve.cmd", twelve + "# @ queue\n");
    gui::spit(x.dir + "/three.cmd",
              "# @ cluster_list = east west\n# @ cluster_output_file = /a,/b\n"
              "# @ cluster_output_file = /c,/d\n# @ cluster_output_file = /e,/f\n# @ queue\n");
    gui::spit(x.dir + "/none.cmd", "# @ cluster_list =\n# @ queue\n");
    gui::Front f(x, cfg);
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Build_Job")) << f.output();
    ASSERT_TRUE(f.waitShell("builder"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.widget("builder:*action_area.Submit").label, "Submit");
    // Used three times on the same builder window, so each restore must also replace what the
    // previous file left there.
    auto restore = [&](const std::string &name) {
        menu(f, "Tools", "Restore");
        ASSERT_TRUE(f.waitShell("prompt_popup")) << f.output();
        ASSERT_TRUE(f.answerPrompt(x.dir + "/" + name)) << f.output();
        ASSERT_TRUE(f.waitShell("builder"));
        ASSERT_TRUE(f.waitIdle());
    };
    restore("twelve.cmd");
    EXPECT_EQ(f.widget("builder:*action_area.Submit").label, "Submit to any cluster");
    // Twelve entries: the step's list grew by five past ten, the rows
    // follow it (fifteen below the heading), the first twelve with their
    // entries.
    ASSERT_TRUE(f.click("builder:*Cluster_Output"));
    ASSERT_TRUE(f.waitShell("cloutfile"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("cloutfile:*l1"), "/l1");
    EXPECT_EQ(f.text("cloutfile:*r1"), "/r1");
    EXPECT_EQ(f.text("cloutfile:*l12"), "/l12");
    EXPECT_EQ(f.text("cloutfile:*r12"), "/r12");
    EXPECT_EQ(f.text("cloutfile:*l13"), "");
    EXPECT_TRUE(f.widget("cloutfile:*r15").found);
    EXPECT_FALSE(f.widget("cloutfile:*l16").found);
    f.screenshot("cluster-output-twelve");
    ASSERT_TRUE(f.click("cloutfile:*action_area.Cancel"));
    ASSERT_TRUE(f.waitIdle());
    // With the window gone here, the next wait for cloutfile is met only when it is opened again.
    EXPECT_TRUE(f.mappedShell("cloutfile").empty());

    restore("three.cmd");
    // Two lines: "Submit to" and the list (the probe shows the first).
    EXPECT_EQ(f.widget("builder:*action_area.Submit").label, "Submit to");
    ASSERT_TRUE(f.click("builder:*Cluster_Output"));
    ASSERT_TRUE(f.waitShell("cloutfile"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("cloutfile:*l3"), "/e");
    EXPECT_EQ(f.text("cloutfile:*r3"), "/f");
    EXPECT_EQ(f.text("cloutfile:*l4"), "");
    // Row 12 held /l12 from the previous file; it must be empty now that the job has three
    // entries.
    EXPECT_EQ(f.text("cloutfile:*l12"), "");
    ASSERT_TRUE(f.click("cloutfile:*action_area.Cancel"));
    ASSERT_TRUE(f.waitIdle());

    restore("none.cmd");
    // A cluster_list keyword with an empty value counts as no list, and the label goes back from
    // "Submit to" to the plain one.
    EXPECT_EQ(f.widget("builder:*action_area.Submit").label, "Submit");
}

TEST_F(IncomingJobFile, SubmitAJobEditsAndSubmitsTheChosenFileFromItsDirectory) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    const std::string jobs = x.dir + "/jobs";
    ASSERT_EQ(mkdir(jobs.c_str(), 0755), 0);
    // The blank in the file name is deliberate: the argument checks below pass only if the path
    // arrives as one word.
    const std::string path = jobs + "/my job.cmd";
    gui::spit(path, "# @ executable = /bin/true\n# @ queue\n");
    gui::ArgvShims shims({});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    // The stand-ins note where they ran; cvsubmit answers as a real one.
    shims.fake("editor", "pwd -P > " + x.dir + "/editor.pwd");
    shims.fake("terminal", "pwd -P > " + x.dir + "/terminal.pwd");
    shims.fake("cvsubmit", "echo 'cvsubmit: The job \"h.1\" has been submitted.'");
    // The editor command carries an option of its own, so the path must be added after -w.
    // cvsubmit is not given by a resource; the shim is found through PATH.
    gui::Front f(x, cfg,
                 {"-xrm", "*editCommand: " + shims.bin + "/editor -w", "-xrm",
                  "*shellCommand: " + shims.bin + "/terminal"},
                 "xcorv", {"PATH=" + shims.path()});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Submit_Job")) << f.output();
    ASSERT_TRUE(f.waitShell("submit")) << f.output();
    ASSERT_TRUE(f.waitIdle());
    EXPECT_NE(f.mappedShell("submit").find("Submit a Job"), std::string::npos) << f.mappedShell("submit");
    EXPECT_TRUE(f.widget("submit:*form.Edit").managed);
    EXPECT_TRUE(f.widget("submit:*form.Shell").managed);
    EXPECT_FALSE(f.widget("submit:*form.Change_Cluster").found);  // one cluster only
    type_into(f, "submit:*Text", path);
    f.screenshot("submit-window");

    ASSERT_TRUE(f.click("submit:*form.Edit"));
    // The wait is asserted because the next line indexes the first recorded call, which must
    // exist.
    ASSERT_TRUE(shims.waitCalls("editor", 1)) << shims.dump() << f.output();
    EXPECT_EQ(shims.calls("editor")[0].argv, (std::vector<std::string>{"-w", path}));
    ASSERT_TRUE(f.click("submit:*form.Shell"));
    ASSERT_TRUE(shims.waitCalls("terminal", 1)) << shims.dump();
    // The terminal is given no arguments; the chosen file shows only in the directory it starts
    // in.
    EXPECT_EQ(shims.calls("terminal")[0].argv, std::vector<std::string>{});
    for (const char *who : {"editor", "terminal"}) {
        std::string pwd;
        // The call may be recorded before pwd has written its file, so the file is read again, up
        // to 200 times, until it has content.
        for (int i = 0; i < 200 && pwd.empty(); ++i) {
            pwd = gui::slurp(x.dir + "/" + who + ".pwd");
            if (pwd.empty()) {
                ASSERT_TRUE(f.waitIdle());
            }
        }
        EXPECT_EQ(pwd, real(jobs) + "\n") << who;
    }

    ASSERT_TRUE(f.click("submit:*OK"));
    ASSERT_TRUE(shims.waitCalls("cvsubmit", 1)) << shims.dump() << f.output();
    // With no cluster chosen, the path is the only argument.
    EXPECT_EQ(shims.calls("cvsubmit")[0].argv, (std::vector<std::string>{path}));
    EXPECT_TRUE(f.waitText("*message_area*text", "Submitting " + path + "\n"))
        << f.text("*message_area*text");
    EXPECT_TRUE(f.waitText("*message_area*text", "The job \"h.1\" has been submitted."))
        << f.text("*message_area*text");
    // The submitted file stays where it is.
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
}

TEST_F(IncomingJobFile, ChangeClusterRetitlesTheSubmitWindowAndTheChosenClustersGoAfterTheClusterOption) {
    // The second cluster is what brings the start-up offer and the Change Cluster button, which
    // the test with a single cluster expects to be absent.
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n",
                                        "c1: type = cluster\n    local = true\nc2: type = cluster\n"
                                        "    central_managers = localhost\n");
    const std::string path = x.dir + "/job.cmd";
    gui::spit(path, "# @ executable = /bin/true\n# @ queue\n");
    gui::ArgvShims shims({});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    shims.fake("cvsubmit", "true");
    gui::Front f(x, cfg, {}, "xcorv", {"PATH=" + shims.path()});
    // The start-up offer to launch copies for the other clusters goes first.
    ASSERT_TRUE(f.waitShell("launch")) << f.output();
    ASSERT_TRUE(f.click("launch:*Cancel"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Submit_Job")) << f.output();
    ASSERT_TRUE(f.waitShell("submit")) << f.output();
    ASSERT_TRUE(f.waitIdle());
    // Typed only once: all three rounds expect this path, so the field must keep it through
    // cluster changes and submissions.
    type_into(f, "submit:*Text", path);
    // One round: the toggles to click, the window title they should give and the exact arguments
    // for cvsubmit.
    struct Choice {
        std::vector<std::string> toggles;
        std::string title;
        std::vector<std::string> argv;
    } choices[] = {
        {{"any"}, "Submit a job to any cluster", {"-X", "any", path}},
        {{}, "Submit a job", {path}},
        {{"c2"}, "Submit a job to c2  ", {"-X", "c2 ", path}},  // the list ends in a blank
    };
    // The rounds share one window and their order matters. The second clicks no toggle after "any"
    // was chosen and expects no -X, so an earlier choice must not carry over when the cluster
    // window opens again.
    for (const Choice &c : choices) {
        SCOPED_TRACE(c.title);
        // Forgets the previous round's calls, so that waiting for one call and reading index 0
        // both concern this round.
        shims.clear();
        ASSERT_TRUE(f.click("submit:*form.Change_Cluster"));
        ASSERT_TRUE(f.waitShell("launch"));
        ASSERT_TRUE(f.waitIdle());
        for (const std::string &t : c.toggles) ASSERT_TRUE(f.click("launch:*cluster_select_box." + t));
        ASSERT_TRUE(f.waitIdle());
        ASSERT_TRUE(f.click("launch:*Ok"));
        ASSERT_TRUE(f.waitIdle());
        ASSERT_TRUE(f.waitShell("submit"));
        // The bars on both sides make this a match of the whole title; without them "Submit a job"
        // would also be found in "Submit a job to any cluster".
        EXPECT_NE(f.mappedShell("submit").find("|title=" + c.title + "|"), std::string::npos)
            << f.mappedShell("submit");
        ASSERT_TRUE(f.click("submit:*OK"));
        ASSERT_TRUE(shims.waitCalls("cvsubmit", 1)) << shims.dump() << f.output();
        EXPECT_EQ(shims.calls("cvsubmit")[0].argv, c.argv);
        ASSERT_TRUE(f.waitIdle());
    }
    f.screenshot("submit-to-c2");
}

}  // namespace
