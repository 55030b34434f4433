// The job builder's job command files on a private X server, driven as a
// user drives them: Save with its offered name and its overwrite question,
// View Entire Job, and the script window's Get and Ok.
#include "GuiHarness.h"
#include "BuilderFiles.h"

#include <sys/stat.h>

#include <string>

namespace {

using namespace bldfiles;

class JobFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x.why.empty())
            GTEST_SKIP() << x.why;
    }
    // Clear Fields, then only the executable.
    void cleared_aout(gui::Front &f)
    {
        builder_menu(f, "Edit", "Clear");
        type_into(f, "builder:*fr1*Executable~input", "a.out");
    }
    gui::XServer x;
};

TEST_F(JobFile, SaveOffersTheExecutableDotCmdAndAsksBeforeItOverwrites)
{
    std::string cfg = gui::write_config(x.dir, "CORV_ADMIN = root\n");
    gui::Front f(x, cfg);
    open_builder(f);
    cleared_aout(f);
    ASSERT_TRUE(f.click("builder:*action_area.Save"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.waitIdle());
    EXPECT_NE(f.mappedShell("prompt_popup").find("|title=Save|"), std::string::npos) << f.mappedShell("prompt_popup");
    EXPECT_EQ(f.text("prompt_popup:*Text"), "a.out.cmd");
    f.screenshot("save-prompt");
    std::string path = x.dir + "/a.out.cmd";
    ASSERT_TRUE(f.answerPrompt(path));
    EXPECT_TRUE(f.waitText("*message_area*text", "File " + path + " was written.\n")) << f.text("*message_area*text");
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
}

TEST_F(JobFile, ViewShowsTheWholeJobAndTheScriptWindowSetsItsScript)
{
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
