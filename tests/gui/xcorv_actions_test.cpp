// The front end's own actions, driven as a user drives them: the refresh
// prompts with their digits-only checker and the timers, the debug menus,
// the snapshot's file prompt, leaving through the Exit question, the
// warnings of start-up, and the restart with the debug menus.
#include "GuiHarness.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class Actions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
        cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    }
    // Occurrences of `what` in the Messages window.
    static int count(const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Answers the open prompt: clears its field, types `value`, and checks
    // what the field holds before OK (`expect`, else the value itself).
    void answer(gui::Front &f, const std::string &value, const std::string &expect = "") {
        const std::string field = "prompt_popup:*Text";
        const std::string want = expect.empty() ? value : expect;
        ASSERT_TRUE(f.retype(field, value, want)) << f.text(field);
        ASSERT_TRUE(f.waitIdle());
        ASSERT_TRUE(f.click("prompt_popup:*OK"));
        ASSERT_TRUE(f.waitIdle());
    }
    gui::XServer x;
    std::string cfg;
};

TEST_F(Actions, AutoRefreshPromptTakesDigitsOnlyAndKeepsTheMinimum) {
    gui::Front f(x, cfg);
    const std::string msgs = "*message_area*text";
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Auto")) << f.output();
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Set Auto Refresh: Jobs|"), std::string::npos)
        << f.mappedShell("prompt_popup");
    EXPECT_EQ(f.text("prompt_popup:*Text"), "0");  // the interval now
    // Letters are refused as they are typed.
    answer(f, "3x0", "30");
    EXPECT_TRUE(f.waitText(msgs, "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"));
    EXPECT_TRUE(f.waitText(msgs, "Setting Job Status timeout to 60 seconds\n"));
    // The machines' interval is its own; 0 cancels only it.
    ASSERT_TRUE(f.pick("*machine_status*menubar.Refresh", "*machine_status*Refresh_Auto"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    answer(f, "0");
    EXPECT_TRUE(f.waitText(msgs, "Cancelling Automatic Host Status Refresh\n"));
    EXPECT_EQ(count(f.text(msgs), "Cancelling Automatic Job Status Refresh"), 0);
    // The job prompt shows the interval in use.
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Auto"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_EQ(f.text("prompt_popup:*Text"), "60");
    ASSERT_TRUE(f.click("prompt_popup:*Cancel"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.mappedShell("prompt_popup").empty());
}

TEST_F(Actions, DebugFlagLiftsTheMinimumAndTheTimerRefreshesOnItsOwn) {
    gui::Front f(x, cfg, {"-debug"});
    const std::string msgs = "*message_area*text";
    ASSERT_TRUE(f.pick("*message_area*menubar.Debug2", "*message_area*Debug2_D_GUI_DEBUG")) << f.output();
    EXPECT_TRUE(f.waitText(msgs, "Setting debug flag\n"));
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Auto"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    answer(f, "1");
    EXPECT_TRUE(f.waitText(msgs, "Setting Job Status timeout to 1 seconds\n"));
    int before = count(f.text(msgs), "2539-046 Error receiving job data.");
    // Two more refreshes come without anybody asking.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(f.text(msgs), "2539-046 Error receiving job data.") < before + 2 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(count(f.text(msgs), "2539-046 Error receiving job data."), before + 2);
    EXPECT_EQ(count(f.text(msgs), "2539-058 Error receiving machine data."), 1);  // only the first fill
    // D_NOHEADER takes the time stamps away.
    ASSERT_TRUE(f.pick("*message_area*menubar.Debug2", "*message_area*Debug2_D_NOHEADER"));
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_Find_Scheduler"));
    EXPECT_TRUE(f.waitText(msgs, "\nThe CV_DEFAULT scheduler is in use.\n")) << f.text(msgs);
}

TEST_F(Actions, SnapshotWritesTheMessagesAndExitAsksFirst) {
    gui::Front f(x, cfg);
    const std::string msgs = "*message_area*text";
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_Find_Scheduler"))
        << f.output();
    ASSERT_TRUE(f.waitText(msgs, "The CV_DEFAULT scheduler is in use."));
    ASSERT_TRUE(f.pick("*message_area*menubar.Actions", "*message_area*Actions_Snapshot"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_EQ(f.text("prompt_popup:*Text"), "xcorv.snapshot");
    std::string snap = x.dir + "/snap.txt";
    answer(f, snap);
    EXPECT_EQ(gui::slurp(snap), f.text(msgs));
    EXPECT_NE(gui::slurp(snap).find("The CV_DEFAULT scheduler is in use."), std::string::npos);
    // A file that cannot be opened: 2512-005, nothing else changes.
    ASSERT_TRUE(f.pick("*message_area*menubar.Actions", "*message_area*Actions_Snapshot"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_EQ(f.text("prompt_popup:*Text"), snap);  // the last one entered
    answer(f, x.dir + "/no/such/dir/snap");
    EXPECT_TRUE(
        f.waitText(msgs, "xcorv: 2512-005 Open failed for file " + x.dir + "/no/such/dir/snap, errno = 2\n"));
    // Exit: a question first; No keeps the front end, Yes ends it with 0.
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Exit"));
    ASSERT_TRUE(f.waitShell("exit_popup"));
    EXPECT_EQ(f.widget("exit_popup:*OK").label, "Yes");
    ASSERT_TRUE(f.click("exit_popup:*Cancel"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_FALSE(f.child.exited());
    ASSERT_TRUE(f.pick("*job_status*menubar.File", "*job_status*File_Exit"));
    ASSERT_TRUE(f.waitShell("exit_popup"));
    ASSERT_TRUE(f.click("exit_popup:*OK"));
    ASSERT_TRUE(f.child.wait(30000));
    EXPECT_TRUE(WIFEXITED(f.child.status) && WEXITSTATUS(f.child.status) == 0) << f.child.status;
}

TEST_F(Actions, StartUpReportsWidthsLabelsAndBadSortTexts) {
    gui::Front f(x, cfg,
                 {"-xrm", "*jobid_len: 10", "-xrm", "*job_dd_len: 5", "-xrm", "*mach_name_len: 0", "-xrm",
                  "*job_stime_label: Submitted at the time", "-job_sort", "bogus", "-job_filter", "by_job"});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    std::string out = f.output();
    for (const char *line :
         {"xcorv: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n",
          "xcorv: 2539-038 value of job_dd_len is not valid, resetting from 5 to 11.\n",
          "xcorv: 2539-038 value of mach_name_len is not valid, resetting from 0 to 8.\n",
          "xcorv: The length of label Submitted at the time is shortened to 11 (job_stime_len).\n",
          "xcorv: The sort specification bogus is not valid so the default, name, is used.\n",
          "xcorv: The job filter by_job is not valid so the default, all jobs, is used.\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The header cuts the label at its width; a width raised to its
    // minimum shows its column, the hidden columns stay hidden.
    std::string header = f.text("*job_status*headings");
    EXPECT_NE(header.find("Submitted a Dispatched  ST"), std::string::npos) << header;
    EXPECT_EQ(header.find("Hold Until"), std::string::npos) << header;
    // The first column is never cut and keeps its minimum of 24.
    EXPECT_EQ(header.compare(0, 25, std::string("Id | Name") + std::string(15, ' ') + " "), 0) << header;
}

TEST_F(Actions, RestartComesBackWithTheDebugMenusInASessionOfItsOwn) {
    // The restart runs "xcorv -debug" through the shell: the build's.
    const std::string path = std::string("PATH=") + CV_BINARY_DIR + "/corv_monitor:" + getenv("PATH");
    gui::Front f(x, cfg, {"-debug"}, "xcorv", {path});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    pid_t first = atoi(f.ask("pid").c_str());
    ASSERT_GT(first, 0);
    ASSERT_TRUE(f.pick("*message_area*menubar.Debug1", "*message_area*Debug1_Restart"));
    ASSERT_TRUE(f.child.wait(30000));
    EXPECT_TRUE(WIFEXITED(f.child.status) && WEXITSTATUS(f.child.status) == 0);
    // The new one answers on the same probe.
    pid_t second = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        second = atoi(f.ask("pid").c_str());
        if (second > 0 && second != first) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);
    EXPECT_TRUE(f.widget("*message_area*menubar.Debug2").found);
    EXPECT_EQ(getsid(second), getpgid(second));
    EXPECT_NE(getsid(second), getsid(0));
    kill(second, SIGTERM);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kill(second, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
