// The job builder's job command files on a private X server, driven as a
// user drives them: Save with its offered name and its overwrite question,
// View Entire Job, the script window's Get and Ok, and a job built in the
// window and saved that the real cvsubmit submits to a running pool.
#include "GuiHarness.h"  // before the pool's headers
#include "ArgvShims.h"
#include "BuilderFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "../pool/RoadPool.h"

namespace {

using namespace bldfiles;

class JobFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
    }
    // Clear Fields, then only the executable.
    void cleared_aout(gui::Front &f) {
        builder_menu(f, "Edit", "Clear");
        type_into(f, "builder:*fr1*Executable~input", "a.out");
    }
    gui::XServer x;
};

TEST_F(JobFile, SaveOffersTheExecutableDotCmdAndAsksBeforeItOverwrites) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open_builder(f);
    cleared_aout(f);
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Save|"), std::string::npos)
        << f.mappedShell("prompt_popup");
    EXPECT_EQ(f.text("prompt_popup:*Text"), "a.out.cmd");
    f.screenshot("save-prompt");
    std::string path = x.dir + "/a.out.cmd";
    ASSERT_TRUE(f.answerPrompt(path));
    EXPECT_TRUE(f.waitText("*message_area*text", "File " + path + " was written.\n"))
        << f.text("*message_area*text");
    EXPECT_EQ(gui::slurp(path), kClearedAout);

    // Again: the name saved is offered, and the existing file is only
    // replaced after the question.
    type_into(f, "builder:*fr1*Arguments~input", "one two");
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("prompt_popup:*Text"), path);
    ASSERT_TRUE(f.click("prompt_popup:*OK"));
    ASSERT_TRUE(f.waitShell("attention_popup"));
    EXPECT_EQ(f.widget("attention_popup:*Message").label, "Attention! File already exists.  Overwrite it?");
    EXPECT_NE(f.mappedShell("attention_popup").find("|title=Attention|"), std::string::npos);
    f.screenshot("overwrite-question");
    ASSERT_TRUE(f.click("attention_popup:*Cancel"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(gui::slurp(path), kClearedAout);
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("prompt_popup:*OK"));
    ASSERT_TRUE(f.waitShell("attention_popup"));
    ASSERT_TRUE(f.click("attention_popup:*OK"));
    ASSERT_TRUE(f.waitIdle());
    std::string with_args = kClearedAout;
    with_args.insert(with_args.find("# @ notification"), "# @ arguments = one two\n");
    EXPECT_EQ(gui::slurp(path), with_args);

    // Restore, then Save under a new name: the same file.
    builder_menu(f, "Edit", "Clear");
    builder_menu(f, "Tools", "Restore");
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt(path));
    EXPECT_TRUE(f.waitText("builder:*fr1*Arguments~input", "one two"));
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("prompt_popup:*Text"), path);  // the file opened
    std::string again = x.dir + "/again.cmd";
    ASSERT_TRUE(f.answerPrompt(again));
    ASSERT_TRUE(f.waitText("*message_area*text", "File " + again + " was written.\n"));
    EXPECT_EQ(gui::slurp(again), with_args);
}

// The submit files of the front end that exist now.
std::vector<std::string> submit_files(pid_t pid) {
    std::vector<std::string> r;
    std::string prefix = "RAV" + std::to_string(pid) + ".";
    if (DIR *d = opendir("/tmp")) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) r.push_back(std::string("/tmp/") + e->d_name);
        closedir(d);
    }
    return r;
}

TEST_F(JobFile, SubmitWithDoubtsAsksFirstAndAQuestionClosedUnansweredLeavesNoFile) {
    gui::ArgvShims shims({});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    shims.fake("cvsubmit",
               "cat \"$1\" > " + shims.dir + "/got; echo 'cvsubmit: The job \"h.1\" has been submitted.'");
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg, {}, "xcorv", {"PATH=" + shims.path()});
    open_builder(f);
    cleared_aout(f);
    // Restart from a checkpoint without a checkpoint file: the writer
    // says so over the checkpoint dialog, and Submit asks.
    ASSERT_TRUE(f.click("builder:*RestartCkpt_yes"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("builder:*action_area.Submit"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    EXPECT_EQ(f.widget("verify_popup:*Message").label,
              "Errors occurred during creation of cmd file.  Continue submit with errors?");
    EXPECT_EQ(f.widget("verify_popup:*OK").label, "Continue Submit");
    EXPECT_EQ(f.widget("ckpt:*error_popup*Message").label,
              "2539-182 When Restart From Ckpt is specified, Ckpt File must also be specified.");
    f.screenshot("continue-submit");
    EXPECT_EQ(submit_files(f.child.pid).size(), size_t(1));
    ASSERT_TRUE(f.click("ckpt:*error_popup*OK"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.closeByWindowManager("verify_popup:*Message"));
    // The window manager's close reaches the front end in its own time.
    EXPECT_TRUE(gui::Front::waitUntil(
        [&] { return f.mappedShell("verify_popup").empty() && submit_files(f.child.pid).empty(); }, 30000));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_TRUE(f.mappedShell("verify_popup").empty());
    EXPECT_TRUE(submit_files(f.child.pid).empty());
    // Again, and Continue Submit: cvsubmit gets the file, which then goes.
    ASSERT_TRUE(f.click("builder:*action_area.Submit"));
    ASSERT_TRUE(f.waitShell("verify_popup"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("verify_popup:*OK"));
    ASSERT_TRUE(shims.waitCalls("cvsubmit", 1)) << shims.dump();
    EXPECT_TRUE(f.waitText("*message_area*text", "has been submitted."));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_NE(gui::slurp(shims.dir + "/got").find("# @ restart_from_ckpt = yes\n"), std::string::npos);
    EXPECT_TRUE(submit_files(f.child.pid).empty());
}

TEST_F(JobFile, ViewShowsTheWholeJobAndTheScriptWindowSetsItsScript) {
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open_builder(f);
    cleared_aout(f);
    builder_menu(f, "Tools", "View_Job");
    ASSERT_TRUE(f.waitShell("details"));
    EXPECT_TRUE(f.waitText("details:*text", kClearedAout)) << f.text("details:*text");
    EXPECT_EQ(f.text("details:*text"), kClearedAout);
    f.screenshot("view-job");
    ASSERT_TRUE(f.click("details:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());

    // The script window: Get fills it from a file, Ok makes it the script.
    std::string script = x.dir + "/script.sh";
    gui::spit(script, "#!/bin/ksh\necho from file\n");
    builder_menu(f, "Tools", "Script");
    ASSERT_TRUE(f.waitShell("script"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.widget("script:*work_area*label").label, "Job Script Contents");
    ASSERT_TRUE(f.click("script:*action_area.Get"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Get Script File|"), std::string::npos);
    ASSERT_TRUE(f.answerPrompt(script));
    EXPECT_EQ(f.text("script:*text_w"), "#!/bin/ksh\necho from file\n");
    // A file that cannot be read leaves the text as it was.
    ASSERT_TRUE(f.click("script:*action_area.Get"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt(x.dir + "/missing.sh"));
    EXPECT_TRUE(f.waitText("*message_area*text",
                           "2539-148 No input to append from script file " + x.dir + "/missing.sh.\n"));
    EXPECT_EQ(f.text("script:*text_w"), "#!/bin/ksh\necho from file\n");
    ASSERT_TRUE(f.click("script:*action_area.Ok"));
    EXPECT_TRUE(f.waitText("*message_area*text", "Job script has been created.\n"));
    // Typed at the end, then Ok again: the script is replaced.
    ASSERT_TRUE(f.click("script:*text_w"));
    ASSERT_TRUE(f.key("ctrl+End"));
    ASSERT_TRUE(f.type("echo typed"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("script:*action_area.Ok"));
    EXPECT_TRUE(f.waitText("*message_area*text", "Current job script has been changed.\n"));
    f.screenshot("script-window");
    ASSERT_TRUE(f.click("script:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());

    // The job now ends in the script, the comment line of the file included
    // as the window held it.
    builder_menu(f, "Tools", "View_Job");
    std::string want = std::string(kClearedAout) + "#!/bin/ksh\necho from file\necho typed\n";
    EXPECT_TRUE(f.waitText("details:*text", want)) << f.text("details:*text");
    EXPECT_EQ(f.text("details:*text"), want);
}

}  // namespace

namespace {

using namespace bldfiles;

// The front end on a running pool: its commands are the build's.
std::vector<std::string> pool_path(const std::string &first = "") {
    const char *path = getenv("PATH");
    return {"PATH=" + (first.empty() ? "" : first + ":") + std::string(CV_BINARY_DIR) +
            "/commands:" + (path ? path : "/usr/bin:/bin")};
}

TEST(JobFilePool, AJobBuiltInTheWindowAndSavedIsSubmittedByCvsubmitWithItsClassRequirementsAndLimits) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user;
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    pool::RoadPool p;
    std::string why = p.start(user, "", false, "short: type = class\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    gui::ArgvShims shims({"cvsubmit"});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    gui::Front f(x, p.dir + "/corv.conf", {}, "xcorv", pool_path(shims.bin));
    open_builder(f);
    builder_menu(f, "Edit", "Clear");
    type_into(f, "builder:*fr1*Executable~input", "/bin/sleep");
    type_into(f, "builder:*fr1*Arguments~input", "600");
    type_into(f, "builder:*fr1*Class~input", "short");
    // A start far ahead: the job waits in the queue.
    type_into(f, "builder:*fr1*StartDate~input", "12/31/2030");
    type_into(f, "builder:*fr1*StartTime~input", "23:00:00");
    ASSERT_TRUE(f.click("builder:*fr3.Requirements"));
    ASSERT_TRUE(f.waitShell("requirements"));
    ASSERT_TRUE(f.waitIdle());
    type_into(f, "requirements:*Memory~input", "1");
    ASSERT_TRUE(f.click("requirements:*action_area.Close"));
    ASSERT_TRUE(f.click("builder:*fr3.Limits"));
    ASSERT_TRUE(f.waitShell("limits"));
    ASSERT_TRUE(f.waitIdle());
    type_into(f, "limits:*wall_clock_limit~input", "2:00:00");
    f.screenshot("limits");
    ASSERT_TRUE(f.click("limits:*action_area.Close"));
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_EQ(f.text("prompt_popup:*Text"), "/bin/sleep.cmd");
    std::string path = p.dir + "/built.cmd";
    ASSERT_TRUE(f.answerPrompt(path));
    ASSERT_TRUE(f.waitText("*message_area*text", "File " + path + " was written.\n"))
        << f.text("*message_area*text");
    std::string text = gui::slurp(path);
    for (const char *line : {"# @ class = short\n", "# @ requirements =  (Memory >= 1)\n",
                             "# @ wall_clock_limit = 2:00:00\n", "# @ startdate = 12/31/2030 23:00:00\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    pool::CommandResult r = pool::run(p, "cvsubmit", {path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string job = pool::RoadPool::submittedId(r);
    ASSERT_FALSE(job.empty()) << r.out;
    EXPECT_NE(r.out.find("cvsubmit: The job \"" + job + "\" has been submitted."), std::string::npos)
        << r.out;
    ASSERT_TRUE(pool::Pool::waitLog(*p.negotiator, "Step " + job + ".0 enqueued", 30000));
    pool::CommandResult q = pool::run(p, "cvq", {"-l", job + ".0"});
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_NE(q.out.find("              Class: short\n"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("Requirements: (Memory >= 1)"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("Wall Clk Hard Limit: 7200 seconds (02:00:00)\n"), std::string::npos) << q.out;

    // The builder's own Submit: cvsubmit on a private temporary file,
    // without a cluster option; the file goes, the Jobs window shows the job.
    // (The list was last asked for before the first job came.)
    ASSERT_TRUE(f.click("builder:*action_area.Submit"));
    ASSERT_TRUE(shims.waitCalls("cvsubmit", 1)) << shims.dump();
    std::vector<gui::ShimCall> c = shims.calls("cvsubmit");
    ASSERT_EQ(c[0].argv.size(), size_t(1)) << shims.dump();
    std::string file = c[0].argv[0];
    EXPECT_TRUE(
        std::regex_match(file, std::regex("/tmp/RAV" + std::to_string(f.child.pid) + "\\.[0-9]+\\.cmd")))
        << file;
    EXPECT_TRUE(f.waitText("*message_area*text", "has been submitted.")) << f.text("*message_area*text");
    // The end of the submission refreshed the list: the first job is there.
    // The new one reaches the negotiator a moment after cvsubmit ends; one
    // more refresh shows it.
    EXPECT_TRUE(
        f.waitItems("*job_status*list", [](const std::vector<std::string> &l) { return !l.empty(); }));
    std::string text_now = f.text("*message_area*text");
    size_t at = text_now.rfind("The job \"");
    ASSERT_NE(at, std::string::npos);
    std::string second = text_now.substr(at + 9, text_now.find('"', at + 9) - at - 9);
    ASSERT_TRUE(pool::Pool::waitLog(*p.negotiator, "Step " + second + ".0 enqueued", 30000)) << second;
    ASSERT_TRUE(f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Jobs"));
    EXPECT_TRUE(f.waitItems("*job_status*list", [](const std::vector<std::string> &l) {
        return l.size() == 2;
    })) << f.text("*message_area*text");
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the submitted file stays";
    f.screenshot("submitted");
}

// A job made in the builder from its built-in defaults (no Clear: the
// /dev/null files, the notify user, notification complete, checkpoint and
// restart no) by a user under the scheduler of the sample configuration,
// submitted with the builder's Submit through the real cvsubmit: it runs,
// and stays listed while it runs.
TEST(JobFilePool, AJobOfTheBuiltInDefaultsSubmittedByItsUserRuns) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user("d");
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    pool::RoadPool p;
    std::string why =
        p.start(user,
                "SCHEDULER_TYPE = BACKFILL\nENFORCE_RESOURCE_USAGE = ConsumableCpus "
                "ConsumableMemory\nPREEMPTION_SUPPORT = FULL\n"
                "FLOATING_RESOURCES = floating_licenses(10)\n",
                false,
                "batch: type = class\n    priority = 10\n    wall_clock_limit = 86400, 82800\n" + user.name +
                    ": type = user\n    default_class = batch\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // The user runs the real cvsubmit (copied where the user reaches it when
    // the build sits in a private directory).
    gui::ArgvShims shims({"cvsubmit"}, {{user.uid, user.gid}});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    std::vector<std::string> env = pool_path(shims.bin);
    env.push_back("CV_MACHINE_NAME=localhost");
    gui::Front f(x, p.dir + "/corv.conf", {}, "xcorv", env, user.name);
    ASSERT_TRUE(f.why.empty()) << f.why;
    open_builder(f);
    // The user's default class is the class offered; mail goes to the user
    // on the machine's official name.
    EXPECT_EQ(f.text("builder:*fr1*Class~input"), "batch");
    EXPECT_EQ(f.text("builder:*fr1*NotifyUser~input"), user.name + "@localhost");
    type_into(f, "builder:*fr1*Executable~input", "/bin/sleep");
    type_into(f, "builder:*fr1*Arguments~input", "600");
    // The directory the job runs in (the offered one is the front end's
    // own, here the test's), typed over the offered one.
    ASSERT_TRUE(f.click("builder:*fr1*Workdir~input"));
    ASSERT_TRUE(f.key("End"));
    ASSERT_TRUE(f.key("--repeat 80 BackSpace"));
    ASSERT_TRUE(f.waitIdle());
    type_into(f, "builder:*fr1*Workdir~input", p.jobs);
    ASSERT_TRUE(f.click("builder:*action_area.Submit"));
    EXPECT_TRUE(f.waitText("*message_area*text", "has been submitted.")) << f.text("*message_area*text");
    std::string text_now = f.text("*message_area*text");
    size_t at = text_now.rfind("The job \"");
    ASSERT_NE(at, std::string::npos) << text_now;
    std::string job = text_now.substr(at + 9, text_now.find('"', at + 9) - at - 9);
    pool::CommandResult r;
    EXPECT_TRUE(p.waitCvq(job + ".0!R\n", 60000, &r)) << r.out << r.err << text_now;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(p.waitCvq(job + ".0!R\n", 5000, &r)) << r.out << r.err;
    f.screenshot("defaults-running");
}

}  // namespace
