// The job builder window of xcorv on a private X server, driven as a user
// drives it: the window and its fields, the job type and checkpoint rules,
// a task geometry typed into the Nodes dialog, the steps' menu, the class
// box fed by the real class command of a running pool, and the dialogs
// over a pool with features, pools and consumable resources configured.
#include "GuiHarness.h"  // before the pool's headers

#include <memory>
#include <string>
#include <vector>

#include "../pool/RoadPool.h"

namespace {

const char *const basic_fields[] = {
    "Executable", "Arguments",  "Stdin",       "Stdout",          "Stderr",   "ClusterInput", "ClusterOutput",
    "Workdir",    "NotifyUser", "StartDate",   "StartTime",       "Priority", "ImageSize",    "Class",
    "Hold",       "AccountNo",  "Environment", "CopyEnvironment", "Shell",    "Group",        "StepName",
    "NodeUsage",  "SMT",        "Depend",      "LargePage",       "BulkXfer", "Rset",         "Comment"};
const char *const radio_groups[] = {"fr2*JobType",     "fr2*Notification", "fr2*Restart",    "fr2*SameNodes",
                                    "fr2b*Checkpoint", "fr2b*RestartCkpt", "fr2b*Coschedule"};
const char *const dialog_buttons[] = {"Nodes",       "Network", "Requirements", "Resources",
                                      "Preferences", "Limits",  "Ckpt",         "VelQuon"};

// Clicks into a text field, empties it and types `value`.
void retype(gui::Front &f, const std::string &field, const std::string &value) {
    ASSERT_TRUE(f.retype(field, value)) << field << ": " << f.text(field);
    ASSERT_TRUE(f.waitIdle());
}

class Builder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
    }
    // Opens File > Build a Job and waits for the window.
    void open(gui::Front &f) {
        ASSERT_TRUE(f.waitIdle()) << f.output();
        ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Build_Job")) << f.output();
        ASSERT_TRUE(f.waitShell("builder")) << f.output();
        ASSERT_TRUE(f.waitIdle());
    }
    // Clicks into a text field, empties it, types `value`; Enter when asked.
    void type_into(gui::Front &f, const std::string &field, const std::string &value, bool enter) {
        retype(f, field, value);
        if (enter) {
            ASSERT_TRUE(f.key("Return"));
            ASSERT_TRUE(f.waitIdle());
        }
    }
    // Clicks a toggle or button of the window and waits until it is done.
    void press(gui::Front &f, const std::string &path) {
        ASSERT_TRUE(f.click(path)) << path;
        ASSERT_TRUE(f.waitIdle());
    }
    // Opens the dialog behind a button of "fr3" and waits for its shell.
    void show(gui::Front &f, const std::string &button, const std::string &shell) {
        press(f, "builder:*fr3." + button);
        ASSERT_TRUE(f.waitShell(shell)) << shell;
        ASSERT_TRUE(f.waitIdle());
    }
    void menu(gui::Front &f, const std::string &bar, const std::string &entry) {
        ASSERT_TRUE(f.pick("builder:*menubar." + bar, "builder:*" + bar + "_" + entry)) << entry;
        ASSERT_TRUE(f.waitIdle());
    }
    // View Entire Job: true when the job as written holds `line`.
    bool job_holds(gui::Front &f, const std::string &line) {
        menu(f, "Tools", "View_Job");
        return f.waitShell("details") && f.waitText("details:*text", line, 10000);
    }
    // The message of the newest dialog shell `shell` once it is viewable.
    std::string dialog_text(gui::Front &f, const std::string &shell) {
        if (!f.waitShell(shell)) return "(no " + shell + ")";
        return f.widget(shell + ":*Message").label;
    }
    void dismiss(gui::Front &f, const std::string &shell) {
        ASSERT_TRUE(f.click(shell + ":*OK"));
        ASSERT_TRUE(f.waitIdle());
    }
    static std::string field(const char *name) { return std::string("builder:*fr1*") + name + "~input"; }
    gui::XServer x;
};

TEST_F(Builder, WindowHasItsFieldsGroupsAndButtonsAndTheDefaultSchedulersMessage) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\nSCHEDULER_TYPE = CV_DEFAULT\n");
    gui::Front f(x, cfg);
    open(f);
    std::string shell = f.mappedShell("builder");
    EXPECT_NE(shell.find("|title=Build a Job|"), std::string::npos) << shell;
    EXPECT_NE(shell.find("|size=620x835"), std::string::npos) << shell;
    for (const char *name : basic_fields) {
        EXPECT_TRUE(f.widget(std::string("builder:*fr1*") + name).mapped) << name;
        EXPECT_TRUE(f.widget(field(name)).found) << name;
    }
    for (const char *group : radio_groups)
        EXPECT_TRUE(f.widget(std::string("builder:*") + group + "~input").mapped) << group;
    for (const char *b : dialog_buttons) EXPECT_TRUE(f.widget(std::string("builder:*fr3.") + b).mapped) << b;
    EXPECT_EQ(f.widget("builder:*fr3.Ckpt").label, "Checkpoint Fields");
    EXPECT_TRUE(
        f.waitText("*message_area*text",
                   "The CV_DEFAULT scheduler is in use, so the following job cmd file keywords are not "
                   "supported:\n\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.\n"))
        << f.text("*message_area*text");
    // The defaults: standard files on /dev/null, notification Complete.
    EXPECT_EQ(f.text(field("Stdin")), "/dev/null");
    EXPECT_EQ(f.widget("builder:*Notify_Complete").set, 1);
    EXPECT_EQ(f.widget("builder:*Restart_no").set, 1);
    f.screenshot("builder-window");
}

TEST_F(Builder, EachSchedulerOffersItsOwnParallelModels) {
    struct Case {
        const char *scheduler;
        const char *unsupported;  // the keywords the window names, or null
        bool models_usable, blocking_and_geometry, min_nodes_usable;
    } cases[] = {
        {"CV_DEFAULT", "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry", false, true, true},
        {"API", "\tblocking\n\ttask_geometry", true, false, false},
        {"BACKFILL", nullptr, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scheduler);
        std::string cfg = gui::write_config(
            x.dir, std::string("CORV_ADMIN = root\nSCHEDULER_TYPE = ") + c.scheduler + "\n");
        gui::Front f(x, cfg);
        open(f);
        press(f, "builder:*JobType_Parallel");
        show(f, "Nodes", "nodes");
        EXPECT_EQ(f.widget("nodes:*NodeModel_TPN").sensitive, c.models_usable);
        EXPECT_EQ(f.widget("nodes:*NodeModel_Block").managed, c.blocking_and_geometry);
        EXPECT_EQ(f.widget("nodes:*NodeModel_TaskGeom").managed, c.blocking_and_geometry);
        EXPECT_TRUE(f.widget("nodes:*NodeModel_TT").managed);
        EXPECT_EQ(f.widget("nodes:*min_nodes~input").sensitive, c.min_nodes_usable);
        std::string said = f.text("*message_area*text");
        if (c.unsupported)
            EXPECT_NE(said.find(std::string("The ") + c.scheduler +
                                " scheduler is in use, so the following job cmd file keywords are not "
                                "supported:\n" +
                                c.unsupported + ".\n"),
                      std::string::npos)
                << said;
        else
            EXPECT_EQ(said.find("scheduler is in use"), std::string::npos) << said;
    }
}

TEST_F(Builder, JobTypeAndCheckpointChoicesSetWhatIsUsable) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    ASSERT_TRUE(f.click("builder:*JobType_VelQuon"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.widget("builder:*fr3.Nodes").sensitive);
    EXPECT_FALSE(f.widget("builder:*fr3.Network").sensitive);
    EXPECT_FALSE(f.widget("builder:*Checkpoint_no").sensitive);
    EXPECT_FALSE(f.widget("builder:*RestartCkpt_yes").sensitive);
    EXPECT_TRUE(f.widget("builder:*fr3.VelQuon").sensitive);
    ASSERT_TRUE(f.click("builder:*JobType_Serial"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("builder:*Checkpoint_no").sensitive);
    EXPECT_TRUE(f.widget("builder:*RestartCkpt_yes").sensitive);
    EXPECT_FALSE(f.widget("builder:*fr3.VelQuon").sensitive);
    EXPECT_FALSE(f.widget("builder:*fr3.Nodes").sensitive);

    // Checkpoint Yes while Restart is No: Restart becomes Yes, and No is
    // greyed out until Checkpoint is No again.
    EXPECT_FALSE(f.widget("builder:*fr3.Ckpt").sensitive);
    ASSERT_TRUE(f.click("builder:*Checkpoint_yes"));
    EXPECT_EQ(dialog_text(f, "Reset_restart_popup"),
              "Because the values yes or interval for Checkpoint and no for Restart conflict, Restart has "
              "been reset "
              "to yes.");
    EXPECT_NE(f.mappedShell("Reset_restart_popup").find("|title=Information|"), std::string::npos);
    f.screenshot("reset-restart");
    dismiss(f, "Reset_restart_popup");
    EXPECT_EQ(f.widget("builder:*Restart_yes").set, 1);
    EXPECT_EQ(f.widget("builder:*Restart_no").set, 0);
    EXPECT_FALSE(f.widget("builder:*Restart_no").sensitive);
    EXPECT_TRUE(f.widget("builder:*fr3.Ckpt").sensitive);
    ASSERT_TRUE(f.click("builder:*Checkpoint_no"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("builder:*Restart_no").sensitive);
    EXPECT_EQ(f.widget("builder:*Restart_yes").set, 1);
}

TEST_F(Builder, DuplicateTaskIdsTypedIntoTheNodesDialogAreAnError) {
    // The default scheduler has no parallel models (the window says so).
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\nSCHEDULER_TYPE = BACKFILL\n");
    gui::Front f(x, cfg);
    open(f);
    ASSERT_TRUE(f.click("builder:*JobType_Parallel"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("builder:*fr3.Nodes"));
    ASSERT_TRUE(f.waitShell("nodes"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("nodes:*NodeModel_TaskGeom").sensitive);
    // Only the custom geometry model makes the geometry row usable.
    EXPECT_FALSE(f.widget("nodes:*task_geometry~input").sensitive);
    ASSERT_TRUE(f.click("nodes:*NodeModel_TaskGeom"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("nodes:*task_geometry~input").sensitive);
    EXPECT_FALSE(f.widget("nodes:*min_nodes~input").sensitive);
    type_into(f, "nodes:*task_geometry~input", "{(0,1)(1,2)}", true);
    EXPECT_EQ(dialog_text(f, "error_popup"), "2539-177 For Task Geometry, duplicate task IDs are specified.");
    EXPECT_NE(f.mappedShell("error_popup").find("|title=Error|"), std::string::npos)
        << f.mappedShell("error_popup");
    f.screenshot("geometry-error");
    dismiss(f, "error_popup");
    // Custom blocking: only total tasks, the blocking row and its integer.
    ASSERT_TRUE(f.click("nodes:*NodeModel_Block"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("nodes:*total_tasks~input").sensitive);
    EXPECT_TRUE(f.widget("nodes:*Integer").sensitive);
    EXPECT_FALSE(f.widget("nodes:*task_geometry~input").sensitive);
    EXPECT_FALSE(f.widget("nodes:*tasks_per_node~input").sensitive);
    f.screenshot("nodes-dialog");
}

TEST_F(Builder, StepsAreAddedWalkedAndKeepWhatWasTypedWithoutEnter) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    type_into(f, field("Executable"), "/bin/one", false);
    menu(f, "Edit", "Add");
    EXPECT_EQ(f.text(field("Executable")), "");
    type_into(f, field("Executable"), "/bin/two", false);
    ASSERT_TRUE(f.click("builder:*Notify_Never"));
    menu(f, "Edit", "Add");
    type_into(f, field("Executable"), "/bin/three", false);
    // Previous and Next without Enter keep the text of the step left.
    menu(f, "Edit", "Previous");
    EXPECT_EQ(f.text(field("Executable")), "/bin/two");
    EXPECT_EQ(f.widget("builder:*Notify_Never").set, 1);
    menu(f, "Edit", "Next");
    EXPECT_EQ(f.text(field("Executable")), "/bin/three");
    menu(f, "Edit", "Previous");
    // Add a Step on step 2 of 3: step 3 with step 2's radio values.
    menu(f, "Edit", "Add");
    EXPECT_EQ(f.text(field("Executable")), "");
    EXPECT_EQ(f.widget("builder:*Notify_Never").set, 1);
    menu(f, "Tools", "What_Num");
    EXPECT_EQ(dialog_text(f, "num_step_popup"), "Currently displaying Step # 3");
    dismiss(f, "num_step_popup");
    menu(f, "Edit", "Last");
    EXPECT_EQ(f.text(field("Executable")), "/bin/three");
    // Go to Step 0.
    menu(f, "Edit", "Get");
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    type_into(f, "prompt_popup:*Text", "0", false);
    ASSERT_TRUE(f.click("prompt_popup:*OK"));
    EXPECT_EQ(dialog_text(f, "error_popup"), "Step Number is out of range.");
    dismiss(f, "error_popup");
}

TEST_F(Builder, GoingToTheLastOrANumberedStepKeepsWhatWasTypedWithoutEnter) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    type_into(f, field("Executable"), "/bin/one", true);
    for (const char *step : {"two", "three"}) {
        menu(f, "Edit", "Add");
        type_into(f, field("Executable"), std::string("/bin/") + step, true);
    }
    menu(f, "Edit", "Previous");
    menu(f, "Edit", "Previous");
    // Typed on step 1 without Enter, then Last.
    type_into(f, field("Executable"), "/bin/first", false);
    menu(f, "Edit", "Last");
    EXPECT_EQ(f.text(field("Executable")), "/bin/three");
    // Typed on step 3 without Enter, then Go to Step 2.
    type_into(f, field("Executable"), "/bin/third", false);
    menu(f, "Edit", "Get");
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt("2"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text(field("Executable")), "/bin/two");
    menu(f, "Edit", "Next");
    EXPECT_EQ(f.text(field("Executable")), "/bin/third");
    menu(f, "Edit", "Previous");
    menu(f, "Edit", "Previous");
    EXPECT_EQ(f.text(field("Executable")), "/bin/first");
}

TEST_F(Builder, ClearFieldsAndANewJobKeepAndShowTheJobType) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    press(f, "builder:*JobType_Parallel");
    press(f, "builder:*Notify_Never");
    type_into(f, field("Executable"), "/bin/cleared", true);
    menu(f, "Edit", "Clear");
    EXPECT_EQ(f.text(field("Executable")), "");
    EXPECT_EQ(f.widget("builder:*JobType_Parallel").set, 1);
    EXPECT_EQ(f.widget("builder:*Notify_Complete").set, 1);
    EXPECT_EQ(f.widget("builder:*Notify_Never").set, 0);
    EXPECT_TRUE(f.widget("builder:*fr3.Nodes").sensitive);
    menu(f, "Tools", "Start_New");
    ASSERT_TRUE(f.waitShell("warning_popup"));
    ASSERT_TRUE(f.click("warning_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.widget("builder:*JobType_Parallel").set, 1);
    EXPECT_EQ(f.widget("builder:*Notify_Complete").set, 1);
    EXPECT_TRUE(job_holds(f, "# @ job_type = parallel\n")) << f.text("details:*text");
}

TEST_F(Builder, AStepLeftKeepsItsVelQuonRequestAndItsSharedWindows) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    // Step 1: a Vel Quon request by size.
    press(f, "builder:*JobType_VelQuon");
    show(f, "VelQuon", "vq");
    press(f, "vq:*VQ_BySize");
    type_into(f, "vq:*size~input", "64", true);
    press(f, "vq:*action_area.Close");
    // Step 2: parallel, MPI and KEMU sharing their windows.
    menu(f, "Edit", "Add");
    EXPECT_EQ(f.widget("vq:*VQ_BySize").set, 0);
    press(f, "builder:*JobType_Parallel");
    show(f, "Network", "network");
    press(f, "network:*MPICKmpi_kemu.button_0");
    ASSERT_EQ(f.widget("network:*MPICKmpi_kemu.button_0").set, 1);
    press(f, "network:*action_area.Close");
    // Adding a third step and walking back shows each step as it was left.
    menu(f, "Edit", "Add");
    EXPECT_EQ(f.widget("network:*MPICKmpi_kemu.button_0").set, 0);
    menu(f, "Edit", "Previous");
    EXPECT_EQ(f.widget("network:*MPICKmpi_kemu.button_0").set, 1);
    EXPECT_EQ(f.widget("network:*MPICK.button_0").label, "MPI_KEMU");
    menu(f, "Edit", "Previous");
    EXPECT_EQ(f.widget("builder:*JobType_VelQuon").set, 1);
    EXPECT_EQ(f.widget("vq:*VQ_BySize").set, 1);
    EXPECT_EQ(f.text("vq:*size~input"), "64");
    EXPECT_EQ(f.widget("network:*MPICKmpi_kemu.button_0").set, 0);
    // And the job written has the request.
    EXPECT_TRUE(job_holds(f, "# @ vq_size = 64\n")) << f.text("details:*text");
}

TEST_F(Builder, AStepShownShowsItsOwnJobTypeAndRadioValues) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    press(f, "builder:*JobType_VelQuon");
    press(f, "builder:*Notify_Never");
    menu(f, "Edit", "Add");
    press(f, "builder:*JobType_Parallel");
    EXPECT_TRUE(f.widget("builder:*fr3.Nodes").sensitive);
    EXPECT_FALSE(f.widget("builder:*fr3.VelQuon").sensitive);
    // Back on the Vel Quon step: its buttons, not those of the step left.
    menu(f, "Edit", "Previous");
    EXPECT_EQ(f.widget("builder:*JobType_VelQuon").set, 1);
    EXPECT_TRUE(f.widget("builder:*fr3.VelQuon").sensitive);
    EXPECT_FALSE(f.widget("builder:*fr3.Nodes").sensitive);
    EXPECT_FALSE(f.widget("builder:*Checkpoint_no").sensitive);
    menu(f, "Edit", "Next");
    EXPECT_TRUE(f.widget("builder:*fr3.Nodes").sensitive);
    EXPECT_FALSE(f.widget("builder:*fr3.VelQuon").sensitive);
    // A new first step takes the first step's radio values, and shows them.
    menu(f, "Edit", "AddFirst");
    EXPECT_EQ(f.widget("builder:*Notify_Never").set, 1);
    EXPECT_EQ(f.widget("builder:*Notify_Complete").set, 0);
    EXPECT_EQ(f.widget("builder:*JobType_VelQuon").set, 1);
    EXPECT_TRUE(f.widget("builder:*fr3.VelQuon").sensitive);
}

TEST_F(Builder, NetworkFramesFollowTheirTogglesAndAnEmptyAdapterFailsTheCollectingPass) {
    // The default scheduler: two networks at once are refused.
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    ASSERT_TRUE(f.click("builder:*JobType_Parallel"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("builder:*fr3.Network"));
    ASSERT_TRUE(f.waitShell("network"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.widget("network:*MPICB").sensitive);
    ASSERT_TRUE(f.click("network:*MPICK.button_0"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("network:*MPICB").sensitive);
    EXPECT_FALSE(f.widget("network:*MPI_Level~input").sensitive);  // only with mode US
    ASSERT_TRUE(f.click("network:*MPI_US"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("network:*MPI_Level~input").sensitive);
    // Sharing the windows greys out the whole KEMU frame and renames MPI.
    ASSERT_TRUE(f.click("network:*MPICKmpi_kemu.button_0"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.widget("network:*kemufrm.KEMU").sensitive);
    EXPECT_EQ(f.widget("network:*MPICK.button_0").label, "MPI_KEMU");
    ASSERT_TRUE(f.click("network:*MPICKmpi_kemu.button_0"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("network:*kemufrm.KEMU").sensitive);
    EXPECT_FALSE(f.widget("network:*KEMUCB").sensitive);  // KEMU itself is still off
    ASSERT_TRUE(f.click("network:*KEMUCK.button_0"));
    ASSERT_TRUE(f.waitIdle());
    f.screenshot("network-dialog");
    // Leaving the step collects: MPI without an adapter, and both networks
    // under the default scheduler.
    menu(f, "Edit", "Add");
    EXPECT_EQ(dialog_text(f, "error_popup"),
              "You must select or enter a value for the Adapter/Network Selection Box.");
    // Over the Network dialog, which is raised for it.
    EXPECT_TRUE(f.widget("network:*error_popup").found);
    EXPECT_FALSE(f.mappedShell("network").empty());
    EXPECT_TRUE(
        f.waitText("*message_area*text",
                   "xcorv: 2544-853 The default scheduler does not support multiple adapter requirements.\n"))
        << f.text("*message_area*text");
}

TEST_F(Builder, ClusterFileRowsAreStoredTogetherAndAHalfRowKeepsTheDialogOpen) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    ASSERT_TRUE(f.click("builder:*Cluster_Output"));
    ASSERT_TRUE(f.waitShell("cloutfile"));
    ASSERT_TRUE(f.waitIdle());
    type_into(f, "cloutfile:*l1", "/a", false);
    type_into(f, "cloutfile:*r1", "/ra", false);
    type_into(f, "cloutfile:*l3", "/c", false);
    type_into(f, "cloutfile:*r3", "/rc", false);
    ASSERT_TRUE(f.click("cloutfile:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.mappedShell("cloutfile").empty());
    EXPECT_EQ(f.text(field("ClusterOutput")), "/a,/ra");
    // The rows come back together, the empty one gone.
    ASSERT_TRUE(f.click("builder:*Cluster_Output"));
    ASSERT_TRUE(f.waitShell("cloutfile"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("cloutfile:*l2"), "/c");
    EXPECT_EQ(f.text("cloutfile:*r2"), "/rc");
    EXPECT_EQ(f.text("cloutfile:*l3"), "");
    type_into(f, "cloutfile:*l4", "/x", false);
    ASSERT_TRUE(f.click("cloutfile:*action_area.Close"));
    EXPECT_EQ(dialog_text(f, "error_popup"),
              "2539-128 Full path names for both local and remote files must be specified for Cluster input "
              "file or "
              "Cluster output file.");
    dismiss(f, "error_popup");
    EXPECT_FALSE(f.mappedShell("cloutfile").empty());
    f.screenshot("cluster-files");
}

TEST_F(Builder, CloseTakesTheDialogsAndTheScriptWindowDownAndKeepsTheJob) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    type_into(f, field("Executable"), "/bin/kept", true);
    ASSERT_TRUE(f.click("builder:*fr3.Limits"));
    ASSERT_TRUE(f.waitShell("limits"));
    menu(f, "Tools", "Script");
    ASSERT_TRUE(f.waitShell("script"));
    ASSERT_TRUE(f.waitIdle());
    press(f, "builder:*action_area.Close");
    EXPECT_TRUE(f.mappedShell("limits").empty());
    EXPECT_TRUE(f.mappedShell("script").empty());
    EXPECT_TRUE(f.mappedShell("builder").empty());
    // Opened again, the job is as it was left.
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Build_Job")) << f.output();
    ASSERT_TRUE(f.waitShell("builder"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text(field("Executable")), "/bin/kept");
}

TEST_F(Builder, ClusterFileTypedInTheMainFieldIsTheDialogsFirstRow) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open(f);
    // Typed without Enter, then More: the dialog opens on the typed entry.
    type_into(f, field("ClusterInput"), "/in/a,/remote/a", false);
    ASSERT_TRUE(f.click("builder:*Cluster_Input"));
    ASSERT_TRUE(f.waitShell("clinfile"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("clinfile:*l1"), "/in/a");
    EXPECT_EQ(f.text("clinfile:*r1"), "/remote/a");
    type_into(f, "clinfile:*l2", "/in/b", false);
    type_into(f, "clinfile:*r2", "/remote/b", false);
    // Out of the way of the main field.
    ASSERT_EQ(x.tool("xdotool search --name 'Cluster Input Files' windowmove --sync 700 600"), 0);
    ASSERT_TRUE(f.waitIdle());
    // With the dialog open, an entry typed into the main field with Enter
    // becomes its first row; the row below is left as typed.
    type_into(f, field("ClusterInput"), "/in/c,/remote/c", true);
    EXPECT_EQ(f.text("clinfile:*l1"), "/in/c");
    EXPECT_EQ(f.text("clinfile:*r1"), "/remote/c");
    EXPECT_EQ(f.text("clinfile:*l2"), "/in/b");
    press(f, "clinfile:*action_area.Close");
    EXPECT_EQ(f.text(field("ClusterInput")), "/in/c,/remote/c");
    // A single blank removes the first entry: the second moves up, in the
    // main field and in the dialog.
    type_into(f, field("ClusterInput"), " ", true);
    EXPECT_EQ(f.text(field("ClusterInput")), "/in/b,/remote/b");
    ASSERT_TRUE(f.click("builder:*Cluster_Input"));
    ASSERT_TRUE(f.waitShell("clinfile"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("clinfile:*l1"), "/in/b");
    EXPECT_EQ(f.text("clinfile:*l2"), "");
    press(f, "clinfile:*action_area.Close");
    EXPECT_TRUE(job_holds(f, "# @ cluster_input_file = /in/b,/remote/b\n")) << f.text("details:*text");
    EXPECT_EQ(f.text("details:*text").find("/in/c"), std::string::npos) << f.text("details:*text");
}

// xcorv on the pool's configuration, the pool's commands first on PATH,
// with the builder window open.
std::unique_ptr<gui::Front> open_in_pool(const gui::XServer &x, pool::RoadPool &p) {
    const char *path = getenv("PATH");
    std::unique_ptr<gui::Front> f(new gui::Front(
        x, p.dir + "/corv.conf", {}, "xcorv",
        {"PATH=" + std::string(CV_BINARY_DIR) + "/commands:" + (path ? path : "/usr/bin:/bin")}));
    EXPECT_TRUE(f->waitIdle()) << f->output();
    EXPECT_TRUE(f->pick("*job_status*menubar.File", "*job_status*File_Build_Job")) << f->output();
    EXPECT_TRUE(f->waitShell("builder")) << f->output();
    return f;
}

// The items of a list, without what is selected.
std::string list_items(gui::Front &f, const std::string &list) {
    std::string l = f.ask("list " + list);
    return l.substr(0, l.find("selected"));
}

// A running pool of this configuration and administration file, and
// xcorv on it with the builder window open.
class BuilderPool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
        if (!user.why.empty()) GTEST_SKIP() << user.why;
    }
    void start(const std::string &extra, const std::string &stanzas) {
        std::string why = p.start(user, extra, false, stanzas);
        if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        front = open_in_pool(x, p);
    }
    gui::XServer x;
    pool::ThrowawayUser user;
    pool::RoadPool p;
    std::unique_ptr<gui::Front> front;
};

TEST_F(BuilderPool, ClassChoicesAreTheClassesOfThePool) {
    start("", "short: type = class\nlong_one: type = class\nnight: type = class\n");
    if (IsSkipped() || !front) return;
    gui::Front &f = *front;
    ASSERT_TRUE(f.click("builder:*Class_Choice"));
    ASSERT_TRUE(f.waitShell("class_select_popup")) << f.text("*message_area*text");
    EXPECT_NE(f.mappedShell("class_select_popup").find("|title=List of Classes|"), std::string::npos);
    // The class command's classes, in its order (the order the machine
    // reports them): the pool's own No_Class and the three of the file.
    EXPECT_EQ(list_items(f, "class_select_popup:*ItemsList"),
              "count 4\nitem No_Class\nitem short\nitem long_one\nitem night\n");
    f.screenshot("class-choices");
    // OK puts the chosen class into the Class field.
    ASSERT_TRUE(f.click("class_select_popup:*Text"));
    ASSERT_TRUE(f.type("night"));
    ASSERT_TRUE(f.click("class_select_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("builder:*fr1*Class~input"), "night");
}

// A pool whose administration file gives a machine features, pools and
// consumable resources, with floating resources and scheduling resources
// configured: the Requirements dialog's feature and pool boxes list them,
// the Resources dialog has one row per resource and checks what is typed
// there; the Preferences, Limits, Checkpoint and Vel Quon dialogs as the
// job type makes them usable.
// Clicks a button of the builder that opens the dialog `shell`, waits for it.
void open_dialog(gui::Front &f, const std::string &button, const std::string &shell) {
    ASSERT_TRUE(f.click("builder:*fr3." + button));
    ASSERT_TRUE(f.waitShell(shell));
    ASSERT_TRUE(f.waitIdle());
}

// Clicks an action button of a dialog and lets the window settle.
void press(gui::Front &f, const std::string &shell, const std::string &action) {
    ASSERT_TRUE(f.click(shell + ":*action_area." + action));
    ASSERT_TRUE(f.waitIdle());
}

TEST_F(BuilderPool, FeaturesPoolsAndResourcesOfThePoolFillTheDialogs) {
    start("SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory\nFLOATING_RESOURCES = spice(5)\n",
          "127.0.0.9: type = machine\n    feature = gpu fast\n    pool_list = 3 1 default\n"
          "    resources = ConsumableCpus(4) ConsumableMemory(8 gb) licA(2)\n"
          "127.0.0.10: type = machine\n    feature = fast big\n    pool_list = 7\n");
    if (IsSkipped() || !front) return;
    gui::Front &f = *front;
    ASSERT_TRUE(f.waitIdle());
    // Choices there are: the buttons keep their label.
    EXPECT_EQ(f.widget("builder:*Req_Feature_Choice").label, "Choices");

    open_dialog(f, "Requirements", "requirements");
    f.screenshot("requirements-dialog");
    ASSERT_TRUE(f.click("requirements:*Req_Feature_Choice"));
    ASSERT_TRUE(f.waitShell("features_popup"));
    EXPECT_NE(f.mappedShell("features_popup").find("|title=List of Features|"), std::string::npos);
    // Each machine's features once, in the file's order.
    EXPECT_EQ(list_items(f, "features_popup:*ItemsList"), "count 3\nitem gpu\nitem fast\nitem big\n");
    f.screenshot("feature-choices");
    ASSERT_TRUE(f.click("features_popup:*Text"));
    ASSERT_TRUE(f.type("fast"));
    ASSERT_TRUE(f.click("features_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("requirements:*Features~input"), "fast");
    // The pools other than "default".
    ASSERT_TRUE(f.click("requirements:*Req_Pool_Choice"));
    ASSERT_TRUE(f.waitShell("pools_popup"));
    EXPECT_EQ(list_items(f, "pools_popup:*ItemsList"), "count 3\nitem 3\nitem 1\nitem 7\n");
    f.screenshot("pool-choices");
    ASSERT_TRUE(f.click("pools_popup:*Cancel"));
    press(f, "requirements", "Close");

    open_dialog(f, "Preferences", "preferences");
    EXPECT_TRUE(f.widget("preferences:*Prf_Pool_Choice").mapped);
    f.screenshot("preferences-dialog");
    press(f, "preferences", "Close");

    // One row per resource: the scheduling resources, then the others
    // (marked, as the cluster does not schedule by them).
    open_dialog(f, "Resources", "resources");
    for (const char *row : {"ConsumableCpus", "ConsumableMemory"})
        EXPECT_TRUE(f.widget(std::string("resources:*") + row + "~input").mapped) << row;
    const std::string cpus = "resources:*ConsumableCpus~input", memory = "resources:*ConsumableMemory~input";
    retype(f, cpus, "2");
    retype(f, memory, "0 mb");
    f.screenshot("resources-dialog");
    ASSERT_TRUE(f.click("resources:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("error_popup"));
    EXPECT_EQ(f.widget("error_popup:*Message").label,
              "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.");
    ASSERT_TRUE(f.click("error_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.mappedShell("resources").empty());
    retype(f, memory, "512 mb");
    press(f, "resources", "Save");
    EXPECT_TRUE(f.mappedShell("resources").empty());
    // Cancel fills the rows again from the statement the step keeps.
    open_dialog(f, "Resources", "resources");
    retype(f, cpus, "9");
    press(f, "resources", "Cancel");
    open_dialog(f, "Resources", "resources");
    EXPECT_EQ(f.text(cpus), "2");
    EXPECT_EQ(f.text(memory), "512mb");
    press(f, "resources", "Cancel");

    open_dialog(f, "Limits", "limits");
    EXPECT_TRUE(f.widget("limits:*cpu_limit~input").mapped);
    f.screenshot("limits-dialog");
    press(f, "limits", "Close");

    // The checkpoint fields are usable once the step is checkpointed.
    ASSERT_TRUE(f.click("builder:*Checkpoint_yes"));
    ASSERT_TRUE(f.waitShell("Reset_restart_popup"));
    ASSERT_TRUE(f.click("Reset_restart_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    open_dialog(f, "Ckpt", "ckpt");
    EXPECT_TRUE(f.widget("ckpt:*ckpt_dir~input").mapped);
    f.screenshot("checkpoint-dialog");
    press(f, "ckpt", "Close");

    // A Vel Quon request by partition: only the partition row is usable.
    ASSERT_TRUE(f.click("builder:*JobType_VelQuon"));
    ASSERT_TRUE(f.waitIdle());
    open_dialog(f, "VelQuon", "vq");
    ASSERT_TRUE(f.click("vq:*VQ_ByPartition"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.widget("vq:*partition~input").sensitive);
    EXPECT_FALSE(f.widget("vq:*size~input").sensitive);
    f.screenshot("velquon-dialog");
}

// Types a job of two steps into the builder (the first left without Enter
// in any field), saves it, submits the file with the real cvsubmit as the
// user and waits for both steps' output and for the job to leave the
// queue. Under BACKFILL each step also gets a wall clock limit, which that
// scheduler requires.
void two_steps_run(gui::Front &f, pool::RoadPool &p, const pool::ThrowawayUser &user, bool backfill) {
    ASSERT_TRUE(f.waitIdle());
    auto edit = [&](const char *entry) {
        ASSERT_TRUE(f.pick("builder:*menubar.Edit", std::string("builder:*Edit_") + entry)) << entry;
        ASSERT_TRUE(f.waitIdle());
    };
    auto step = [&](const std::string &name, const std::string &word) {
        retype(f, "builder:*fr1*Executable~input", "/bin/echo");
        retype(f, "builder:*fr1*Arguments~input", word);
        retype(f, "builder:*fr1*Stdout~input", p.jobs + "/" + name + ".out");
        retype(f, "builder:*fr1*Workdir~input", p.jobs);
        if (!backfill) return;
        ASSERT_TRUE(f.click("builder:*fr3.Limits"));
        ASSERT_TRUE(f.waitShell("limits"));
        ASSERT_TRUE(f.waitIdle());
        retype(f, "limits:*wall_clock_limit~input", "10:00");
        ASSERT_TRUE(f.click("limits:*action_area.Close"));
        ASSERT_TRUE(f.waitIdle());
    };
    edit("Clear");
    ASSERT_TRUE(f.click("builder:*Notify_Never"));
    ASSERT_TRUE(f.waitIdle());
    step("one", "first");
    edit("Add");
    EXPECT_EQ(f.text("builder:*fr1*Executable~input"), "");
    EXPECT_EQ(f.widget("builder:*Notify_Never").set, 1);
    step("two", "second");
    edit("Previous");
    EXPECT_EQ(f.text("builder:*fr1*Arguments~input"), "first");
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    const std::string path = p.jobs + "/two.cmd";
    ASSERT_TRUE(f.answerPrompt(path));
    ASSERT_TRUE(f.waitText("*message_area*text", "File " + path + " was written.\n"))
        << f.text("*message_area*text");
    std::string text = gui::slurp(path);
    size_t first = text.find("# @ queue\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("# @ queue\n", first + 1), std::string::npos) << text;
    EXPECT_LT(text.find("# @ arguments = first\n"), first) << text;
    EXPECT_GT(text.find("# @ arguments = second\n"), first) << text;
    if (backfill) {
        EXPECT_GT(text.rfind("# @ wall_clock_limit = 10:00\n"), first) << text;
    }
    ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);

    std::string job = p.submitAs(user, path);
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(pool::RoadPool::waitFile(p.jobs + "/one.out", "first\n", 60000));
    EXPECT_TRUE(pool::RoadPool::waitFile(p.jobs + "/two.out", "second\n", 60000));
    EXPECT_TRUE(p.waitJobGone(user, job, 60000));
}

TEST_F(BuilderPool, AJobOfTwoStepsBuiltSavedAndSubmittedRunsBothSteps) {
    start("", "");
    if (IsSkipped() || !front) return;
    two_steps_run(*front, p, user, false);
}

TEST_F(BuilderPool, AJobOfTwoStepsBuiltSavedAndSubmittedRunsBothStepsUnderBackfill) {
    start("SCHEDULER_TYPE = BACKFILL\n", "");
    if (IsSkipped() || !front) return;
    two_steps_run(*front, p, user, true);
}

}  // namespace
