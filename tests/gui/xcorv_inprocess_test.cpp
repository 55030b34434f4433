// Those functions of the front end that its windows reach only through later
// windows, driven here inside the test program on a private X server: the
// administration pulldowns' sensitivity, the submit completion, the choices
// box, the debug-host prompts, the reservations window's start, message
// logging to a relative file name, and the class and group walk over a
// real configuration file.
#include "InProcess.h"

#include "cvapi/base/dprintf.h"

#include <Xm/FileSB.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using gui::InProcess;

// Gives each test a new temporary directory in `dir`, removed afterwards, so a log, script or
// catalog written by one test is never met by the next.
class FrontEndInProcess : public InProcess {
  protected:
    void SetUp() override {
        InProcess::SetUp();
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/corvane-inprocess.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        // The empty branch only consumes the result: a directory that could not be removed does
        // not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    // The popped-up shell named `name` under the application shell.
    static Widget popped(const char *name) { return XtNameToWidget(toplevel, name); }
    std::string dir;
};

TEST_F(FrontEndInProcess, AdministrationPulldownsFollowTheirSwitchAndAMissingOneIsPassedOver) {
    Widget a = XmCreatePushButton(toplevel, const_cast<char *>("admin_jobs"), nullptr, 0);
    Widget b = XmCreatePushButton(toplevel, const_cast<char *>("admin_machines"), nullptr, 0);
    // The list holds one element, the array decayed to a pointer to its first slot, so the body
    // runs once and writes into the global array itself.
    for (Widget *slots : {admin_menu_array}) {
        slots[0] = a;
        slots[1] = b;
    }
    tkSensitizeAdmin(False);
    EXPECT_FALSE(XtIsSensitive(a));
    EXPECT_FALSE(XtIsSensitive(b));
    tkSensitizeAdmin(True);
    EXPECT_TRUE(XtIsSensitive(a));
    EXPECT_TRUE(XtIsSensitive(b));
    // The small build has no Machines administration pulldown.
    admin_menu_array[1] = nullptr;
    // Slot 1 is now empty, so b must keep the True of the call before while a changes. That
    // difference shows the null slot was skipped without ending the walk early or touching the old
    // widget.
    tkSensitizeAdmin(False);
    EXPECT_FALSE(XtIsSensitive(a));
    EXPECT_TRUE(XtIsSensitive(b));
    // The array is global and outlives the test, so both slots are emptied before the widgets they
    // named are destroyed.
    admin_menu_array[0] = nullptr;
    XtDestroyWidget(a);
    XtDestroyWidget(b);
}

TEST_F(FrontEndInProcess, SubmitCleanupRemovesTheSubmittedFileByItsQuotedNameAndCountsTheSubmit) {
    // A name a shell would take apart: blanks, a quote, a command.
    const std::string file = dir + "/it's a $(touch " + dir + "/ran) file.cmd";
    gui::spit(file, "# job\n");
    gui::spit(dir + "/other.cmd", "# stays\n");
    // Starting from two leaves one submit outstanding after the cleanup; starting from one would
    // reach zero and bring in the refresh.
    cmd_Pending_Submits = 2;
    CompletionRecord *r = static_cast<CompletionRecord *>(calloc(1, sizeof(CompletionRecord)));
    // calloc zeroes the second slot, so the holder is a list of one name ended by null.
    r->holder = static_cast<char **>(calloc(2, sizeof(char *)));
    r->holder[0] = strdup(file.c_str());
    r->callback = cmdSubmit_Cleanup;
    cmdSubmit_Cleanup(r);
    // Another submit is still out: no refresh yet, one fewer pending.
    EXPECT_EQ(cmd_Pending_Submits, 1);
    // The file checks wait until no started program is running, because the removal need not have
    // finished when cmdSubmit_Cleanup returns.
    ASSERT_TRUE(pump([] { return tkRunning() == 0; }));
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the submitted file stays";
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the file name ran as a command";
    EXPECT_EQ(access((dir + "/other.cmd").c_str(), F_OK), 0);
    // The counter is global; left at one, it would make a later test's submit look as if another
    // were still out.
    cmd_Pending_Submits = 0;
}

// The Motif callbacks below get no client data to write to, so they record in this global, and the
// test empties it before each case.
struct Answers {
    std::vector<std::string> ok, nomatch;
};
Answers answers;
// Returns a copy of the text and frees what Motif allocated. When no segment matches the tag, t
// stays null and the result is empty.
std::string xmstring_text(XmString s) {
    char *t = nullptr;
    XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
    std::string r = t ? t : "";
    XtFree(t);
    return r;
}
void choice_ok(Widget, XtPointer, XtPointer call) {
    answers.ok.push_back(xmstring_text(static_cast<XmSelectionBoxCallbackStruct *>(call)->value));
}
void choice_nomatch(Widget, XtPointer, XtPointer call) {
    answers.nomatch.push_back(xmstring_text(static_cast<XmSelectionBoxCallbackStruct *>(call)->value));
}

TEST_F(FrontEndInProcess, ChoicesBoxShowsAtMostNineAndARestrictedAnswerMustBeAnItem) {
    // With 3 items all 3 are visible; with 12 the list stops at 9. "nowhere" is in neither list:
    // with must_match 1 it goes to choice_nomatch, with 0 it is handed to choice_ok like an item.
    struct Case {
        int items, must_match, visible;
        const char *typed;
        bool taken;
    } cases[] = {
        {3, 1, 3, "pool2", true},
        {3, 1, 3, "nowhere", false},
        {12, 0, 9, "nowhere", true},
    };
    for (const Case &c : cases) {
        answers = Answers();
        std::vector<XmString> items;
        for (int i = 0; i < c.items; ++i)
            items.push_back(
                XmStringCreateLocalized(const_cast<char *>(("pool" + std::to_string(i + 1)).c_str())));
        Widget box =
            tkCreateChoicesBox(toplevel, "Configured Pools", "pools", "List of Pools", c.items, items.data(),
                               choice_ok, choice_nomatch, 176, c.must_match, nullptr, 0, nullptr);
        // The strings are freed as soon as the box exists, so the box has to live on its own
        // copies when the answer is matched later.
        for (XmString s : items) XmStringFree(s);
        int visible = 0;
        XtVaGetValues(XmSelectionBoxGetChild(box, XmDIALOG_LIST), XmNvisibleItemCount, &visible, nullptr);
        EXPECT_EQ(visible, c.visible) << c.items << " items";
        char *title = nullptr;
        // The title belongs to the dialog shell, the parent of the box. Destroying that shell at
        // the end of the case takes the box with it.
        XtVaGetValues(XtParent(box), XmNtitle, &title, nullptr);
        EXPECT_STREQ(title, "List of Pools");
        EXPECT_FALSE(XtIsManaged(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON)));
        XmTextSetString(XmSelectionBoxGetChild(box, XmDIALOG_TEXT), const_cast<char *>(c.typed));
        // Calling the button's callbacks directly brings no X event, so the call data is built by
        // hand, with a null event and the reason of a real press.
        XmPushButtonCallbackStruct press = {};
        press.reason = XmCR_ACTIVATE;
        XtCallCallbacks(XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON), XmNactivateCallback, &press);
        // Waiting for either list lets an answer that went to the wrong callback fail the
        // comparisons below at once, not after the full timeout.
        ASSERT_TRUE(pump([] { return !answers.ok.empty() || !answers.nomatch.empty(); }, 10000)) << c.typed;
        if (c.taken) {
            EXPECT_EQ(answers.ok, std::vector<std::string>{c.typed});
            EXPECT_TRUE(answers.nomatch.empty());
        } else {
            EXPECT_TRUE(answers.ok.empty());
            EXPECT_EQ(answers.nomatch, std::vector<std::string>{c.typed});
        }
        XtDestroyWidget(XtParent(box));
    }
}

TEST_F(FrontEndInProcess, DebugHostPromptsShowTheHostInUseAndAnEmptyAnswerForgetsIt) {
    // The host is held by address because an answer replaces the global pointer, or sets it to
    // null.
    struct Case {
        XtCallbackProc open;
        char **host;
    } cases[] = {
        {MainDebugHoldHost, &Hold_Host},
        {MainDebugRemoveHost, &Remove_Host},
        {MainDebugOverrideHost, &Override_Host},
    };
    for (const Case &c : cases) {
        // Each answer becomes the next prompt's starting text: after "node7.example" the second
        // prompt shows that name, the third shows "node8", and the empty answer leaves the pointer
        // null.
        for (const char *answer : {"node7.example", "node8", ""}) {
            std::string before = *c.host ? *c.host : "";
            c.open(toplevel, nullptr, nullptr);
            Widget shell = popped("prompt_popup");
            ASSERT_NE(shell, nullptr);
            Widget dialog = XtNameToWidget(shell, "prompt");
            ASSERT_NE(dialog, nullptr);
            Widget field = XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
            char *shown = XmTextGetString(field);
            EXPECT_EQ(std::string(shown), before);
            XtFree(shown);
            XmTextSetString(field, const_cast<char *>(answer));
            // The call data is null, so the answer can only come from the text field set just
            // above.
            XtCallCallbacks(dialog, XmNokCallback, nullptr);
            ASSERT_TRUE(pump([&] { return popped("prompt_popup") == nullptr; }, 10000));
            if (*answer)
                EXPECT_STREQ(*c.host, answer);
            else
                EXPECT_EQ(*c.host, nullptr);
        }
    }
}

TEST_F(FrontEndInProcess, ReservationsWindowNeedsJavaAndStartsItWithTheConfiguredArchive) {
    // An empty location stands for a runtime that was not found.
    java_loc[0] = '\0';
    MainReserv(toplevel, nullptr, nullptr);
    EXPECT_NE(messages().find("Cannot start Reservations window because java was not found.\n"),
              std::string::npos)
        << messages();
    // A stand-in runtime that records how it was started.
    const std::string java = dir + "/java", record = dir + "/started";
    // The script writes the class path, the compiler setting and its arguments on one line, parted
    // by bars, so a single comparison covers the environment and the command line.
    gui::spit(java, "#!/bin/sh\necho \"$CLASSPATH|$JAVA_COMPILER|$*\" > '" + record + "'\n");
    chmod(java.c_str(), 0755);
    snprintf(java_loc, sizeof java_loc, "%s", java.c_str());
    // The blank in the archive's name would show up in the record if the name were split on its
    // way to the runtime.
    std::string archive = dir + "/reserv ations.jar";
    config_info.reservations_program = strdup(archive.c_str());
    config_info.velquon_enabled = 1;
    // With an inherited class path gone, the record can hold nothing but the archive the front end
    // put there.
    unsetenv("CLASSPATH");
    MainReserv(toplevel, nullptr, nullptr);
    EXPECT_NE(messages().find("Starting Reservations Window.\n"), std::string::npos);
    // The shell creates the record before echo fills it, so the wait is for the newline and not
    // for the file to exist.
    ASSERT_TRUE(pump([&] { return gui::slurp(record).find('\n') != std::string::npos; }, 30000));
    EXPECT_EQ(gui::slurp(record), archive + "|NONE|ReservationsWindow 1\n");
    free(config_info.reservations_program);
    config_info.reservations_program = nullptr;
    config_info.velquon_enabled = 0;
    java_loc[0] = '\0';
    pump([] { return tkRunning() == 0; }, 10000);
}

TEST_F(FrontEndInProcess, LoggingToARelativeNameWritesBesideTheStartupDirectory) {
    // Startup_Dir is global and relative log names are joined to it, so the old value is put back
    // at the end.
    std::string saved = Startup_Dir;
    Startup_Dir = dir;
    message_logger(const_cast<char *>("sub.log"));
    EXPECT_EQ(message_area.log_path, dir + "/sub.log");
    xcorv_dprintf(D_ALWAYS, "a line for the log\n");
    // Logging is ended before the file is read, so the check does not depend on text still held in
    // a buffer.
    MainMessageNoLogging(toplevel, nullptr, nullptr);
    EXPECT_NE(gui::slurp(dir + "/sub.log").find("a line for the log"), std::string::npos);
    // Starting again appends; a name in a missing directory is refused.
    message_logger(const_cast<char *>("sub.log"));
    xcorv_dprintf(D_ALWAYS, "a second line\n");
    MainMessageNoLogging(toplevel, nullptr, nullptr);
    std::string log = gui::slurp(dir + "/sub.log");
    EXPECT_NE(log.find("a line for the log"), std::string::npos);
    EXPECT_NE(log.find("a second line"), std::string::npos);
    message_logger(const_cast<char *>("missing/sub.log"));
    EXPECT_NE(messages().find("2512-005 Open failed for file " + dir + "/missing/sub.log"),
              std::string::npos);
    // A refused open must leave logging off, or later messages would be meant for a file that is
    // not open.
    EXPECT_EQ(message_area.logging, 0);
    MainMessageNoLogging(toplevel, nullptr, nullptr);
    Startup_Dir = saved;
}

std::vector<std::string> prompt_answers;
// A null answer is kept as "(null)", so it can be told from an empty one.
void take_answer(char *text, XtPointer) { prompt_answers.push_back(text ? text : "(null)"); }
// Motif hands out a copy of a compound string resource, which the caller frees; reading the label
// leaves the widget's own untouched.
std::string label_of(Widget w, const char *resource) {
    XmString s = nullptr;
    XtVaGetValues(w, resource, &s, nullptr);
    std::string r = s ? xmstring_text(s) : "";
    XmStringFree(s);
    return r;
}
std::string field_text(Widget field) {
    char *t = XmTextGetString(field);
    std::string r = t ? t : "";
    XtFree(t);
    return r;
}

TEST_F(FrontEndInProcess, PromptsShowTheirDefaultLabelCheckWhatIsTypedAndHandTheAnswerOn) {
    prompt_answers.clear();
    // A prompt number no catalog has: the built-in label. A signed number
    // checker: a sign only first, then digits.
    tkPrompt(toplevel, 9999, "12", take_answer, tkDgto, reinterpret_cast<XtPointer>(1), "Set It", 0);
    Widget shell = popped("prompt_popup");
    ASSERT_NE(shell, nullptr);
    Widget dialog = XtNameToWidget(shell, "prompt");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(label_of(dialog, XmNselectionLabelString), "Enter data:");
    char *title = nullptr;
    XtVaGetValues(shell, XmNtitle, &title, nullptr);
    EXPECT_STREQ(title, "Set It");
    Widget field = XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
    EXPECT_EQ(field_text(field), "12");
    // The cursor stands behind the default's last character, so typing continues the number.
    EXPECT_EQ(XmTextGetInsertionPosition(field), 2);
    // Each row starts from the text the row before left. The "x" and the "-" at 2 are refused and
    // "12" stays; "-" at 0 gives "-12", and "3" at 3 gives "-123", the answer checked below.
    struct Typed {
        int at;
        const char *text, *after;
    } typed[] = {{2, "x", "12"}, {2, "-", "12"}, {0, "-", "-12"}, {3, "3", "-123"}};
    for (const Typed &t : typed) {
        XmTextInsert(field, t.at, const_cast<char *>(t.text));
        EXPECT_EQ(field_text(field), t.after) << t.text << " at " << t.at;
    }
    XtCallCallbacks(dialog, XmNokCallback, nullptr);
    ASSERT_TRUE(pump([&] { return popped("prompt_popup") == nullptr; }, 10000));
    EXPECT_EQ(prompt_answers, std::vector<std::string>{"-123"});

    // A file prompt: its own default label, the mask of the initial
    // path's directory, the path in the field; Cancel answers nothing.
    prompt_answers.clear();
    // Only the directory is made; job.cmd itself does not exist, and the prompt still has to show
    // its path.
    mkdir((dir + "/sub").c_str(), 0755);
    std::string path = dir + "/sub/job.cmd";
    tkFsbPrompt(toplevel, 9999, path.c_str(), take_answer, nullptr, nullptr, nullptr, -1);
    shell = popped("prompt_popup");
    ASSERT_NE(shell, nullptr);
    dialog = XtNameToWidget(shell, "prompt");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(label_of(dialog, XmNselectionLabelString), "Enter file name:");
    EXPECT_EQ(label_of(dialog, XmNdirMask), dir + "/sub/*");
    EXPECT_EQ(field_text(XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT)), path);
    XtCallCallbacks(dialog, XmNcancelCallback, nullptr);
    ASSERT_TRUE(pump([&] { return popped("prompt_popup") == nullptr; }, 10000));
    EXPECT_TRUE(prompt_answers.empty());
}

TEST_F(FrontEndInProcess, CatalogMessagesTakeTheCatalogsTextAndStampOrTheirDefault) {
    // Set 32 message 1 is the stamp put before a message, here the hour alone; set 33 message 5 is
    // the text, with a %s to be filled in.
    gui::spit(dir + "/t.msg", "$quote \"\n$set 32\n1 \"[%H]\"\n$set 33\n5 \"from the catalog %s\\n\"\n");
    std::string cmd = "gencat '" + dir + "/t.cat' '" + dir + "/t.msg'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    XcorvCatalog *cat = nls_init((dir + "/t.cat").c_str(), "xcorv", 0);
    xcorv_dprintf(D_ALWAYS | D_NLS, cat, 33, 5, "default %s\n", "x");
    std::string m = messages();
    // The hour is unknown but has two digits, so the length is fixed: "[hh]" plus the text.
    // Stopping here on a mismatch also keeps substr(3) within the string.
    ASSERT_EQ(m.size(), strlen("[hh] from the catalog x\n")) << m;
    EXPECT_EQ(m[0], '[');
    EXPECT_EQ(m.substr(3), "] from the catalog x\n");
    // A number the catalog lacks prints the default; so does no catalog.
    XmTextSetString(message_area.text, const_cast<char *>(""));
    // The message area keeps its own length beside the widget's text, so both are reset together.
    message_area.length = 0;
    xcorv_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, cat, 33, 6, "default %s\n", "y");
    // The cast gives the variadic call a pointer of the type it reads. Message 5 is in the
    // catalog, so the default "z" line shows that a null catalog is not looked up.
    xcorv_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, static_cast<XcorvCatalog *>(nullptr), 33, 5, "default %s\n",
                  "z");
    EXPECT_EQ(messages(), "default y\ndefault z\n");
}

}  // namespace
