// The job builder's Submit inside the test program: the temporary job
// command file it writes (its name, mode and text), the cvsubmit command
// line it runs, the file gone afterwards, and the question before a job
// with doubtful values goes.
#include "InProcess.h"  // before the X headers' users

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ArgvShims.h"
#include "BuilderFiles.h"
#include "corv_monitor/builder.h"

namespace {

struct Asked {
    std::string name, message, button;
    void (*answer)(void *, int);
    void *data;
};
std::vector<Asked> asked;
void record_question(const char *name, const char *message, const char *button, void (*answer)(void *, int),
                     void *data) {
    asked.push_back({name, message, button, answer, data});
}

class BuildSubmit : public gui::InProcessShims {
  protected:
    static void SetUpTestSuite() {
        SetUpShims({});
        if (shims()) setenv("PATH", shims()->path().c_str(), 1);
    }
    void SetUp() override {
        InProcessShims::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The fake keeps what it was given: the file's mode and text.
        shims()->fake("cvsubmit", "f=\"${@: -1}\"; stat -c %a \"$f\" > " + shims()->dir +
                                      "/mode; cat \"$f\" > " + shims()->dir + "/text; echo submitted");
        bld_ui = bld_ui_none();
        bld_ui.question = record_question;
        asked.clear();
        fresh_procs();
        cmdSetJobType(0);
        bld_clear_shown();
        cmdSetExecutable("a.out");
        found_errors = 0;
        prefix = "/tmp/RAV" + std::to_string(getpid()) + ".";
    }
    void TearDown() override {
        pump([] { return tkRunning() == 0 && cmd_Pending_Submits == 0; });
        bld_ui = bld_ui_none();
        for (int n = 0; n < 4; ++n) unlink((prefix + std::to_string(n) + ".cmd").c_str());
    }
    // The submissions once nothing runs any more.
    static std::vector<gui::ShimCall> submitted() {
        EXPECT_TRUE(pump([] { return tkRunning() == 0 && cmd_Pending_Submits == 0; }));
        return shims()->calls("cvsubmit");
    }
    std::string prefix;
};

TEST_F(BuildSubmit, TheJobGoesToCvsubmitInAFreshPrivateFileThatIsRemovedAfterwards) {
    // Names already taken, a dangling symbolic link among them, are passed
    // over; the link's target is never made.
    std::string target = shims()->dir + "/never-made";
    ASSERT_EQ(symlink(target.c_str(), (prefix + "0.cmd").c_str()), 0);
    gui::spit(prefix + "1.cmd", "someone else's\n");
    const int refreshes = job_refresh_count;
    cmdBuildJob();
    std::vector<gui::ShimCall> c = submitted();
    ASSERT_EQ(c.size(), size_t(1)) << shims()->dump();
    EXPECT_EQ(c[0].argv, std::vector<std::string>{prefix + "2.cmd"});
    EXPECT_EQ(gui::slurp(shims()->dir + "/mode"), "600\n");
    EXPECT_EQ(gui::slurp(shims()->dir + "/text"), bldfiles::kClearedAout);
    EXPECT_NE(access((prefix + "2.cmd").c_str(), F_OK), 0) << "the submitted file stays";
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_EQ(gui::slurp(prefix + "1.cmd"), "someone else's\n");
    EXPECT_EQ(job_refresh_count, refreshes + 1);
    // Quiet: no "Submitting" line; cvsubmit's own output is shown.
    EXPECT_EQ(messages().find("Submitting"), std::string::npos) << messages();
    EXPECT_NE(messages().find("submitted\n"), std::string::npos) << messages();
    EXPECT_TRUE(asked.empty());
}

TEST_F(BuildSubmit, DoubtfulValuesAskFirstAndNoLeavesNoFileBehind) {
    found_errors = 1;
    cmdBuildJob();
    ASSERT_EQ(asked.size(), size_t(1));
    EXPECT_EQ(asked[0].name, "verify");
    EXPECT_EQ(asked[0].message, "Errors occurred during creation of cmd file.  Continue submit with errors?");
    EXPECT_EQ(asked[0].button, "Continue Submit");
    EXPECT_EQ(found_errors, 0);
    // The file waits for the answer.
    EXPECT_EQ(gui::slurp(prefix + "0.cmd"), bldfiles::kClearedAout);
    asked[0].answer(asked[0].data, 0);
    EXPECT_NE(access((prefix + "0.cmd").c_str(), F_OK), 0);
    EXPECT_TRUE(submitted().empty());
    // Yes submits it.
    found_errors = 1;
    cmdBuildJob();
    ASSERT_EQ(asked.size(), size_t(2));
    asked[1].answer(asked[1].data, 1);
    std::vector<gui::ShimCall> c = submitted();
    ASSERT_EQ(c.size(), size_t(1));
    EXPECT_EQ(c[0].argv, std::vector<std::string>{prefix + "0.cmd"});
    EXPECT_NE(access((prefix + "0.cmd").c_str(), F_OK), 0);
}

}  // namespace
