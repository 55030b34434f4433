// The job builder's script window, where the user edits the shell script
// that follows the last step (Append Script: Get, Ok), its reader, and View
// Entire Job.
//
// The script temporary is created once (mkstemp, mode 0600) and held open
// for the run, its name removed at once; the view writes a fresh temporary
// each time and removes it once it has been read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/jcf/JcfReader.h"

namespace {

const char *cat(int set, int number, const char *def) { return xcorv_catgets(catd, set, number, def); }

// Prompt labels and help panels of these windows (set 35).
const struct {
    int set, number;
    const char *text;
} kScriptTexts[] = {
    {CV_CAT(35, 78, "Save the job in file:")},
    {CV_CAT(35, 138, "Script file to get:")},
    {CV_CAT(35, 90,
            "Save\n\n"
            "The job is written as a job command file under the name given. An existing file is\n"
            "replaced only after you agree, and only once the whole job has been written.\n")},
    {CV_CAT(35, 137,
            "The Job Script window\n\n"
            "The shell script that follows the last step of the job command file. Get fills the\n"
            "window from a file; Ok makes the text the job's script.\n")},
    {CV_CAT(35, 139, "View the Entire Job\n\nThe job command file that Save would write for the job now.\n")},
};

// The lines of an open file, each with its newline.
std::vector<std::string> lines_of(FILE *f) {
    std::vector<std::string> out;
    while (const char *line = cv_getline(f)) out.push_back(std::string(line) + "\n");
    return out;
}

// A null-terminated list for free_strings: calloc leaves the extra last slot null. No lines give
// null rather than an empty list, so callers of the readers cannot tell an empty file from a
// failed read by the result alone.
char **text_list(const std::vector<std::string> &lines) {
    if (lines.empty()) return nullptr;
    char **list = static_cast<char **>(calloc(lines.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < lines.size(); ++i) list[i] = strdup(lines[i].c_str());
    return list;
}

// The "e" flag closes the file across exec, so programs the monitor starts do not inherit it.
char **read_list(const char *path) {
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f) return nullptr;
    char **list = text_list(lines_of(f));
    fclose(f);
    return list;
}

int script_fd = -1;

}  // namespace

// Gives -1 until a text has first been passed to cmdReadScriptFile. The descriptor still belongs
// to this code and must not be closed by the caller.
int bld_script_fd() { return script_fd; }

// With no text it reads the file at path. With a text it ignores path, writes the text to the held
// temporary and reads it back, so both ways yield the same kind of line list. The caller frees it
// with free_strings. Null means an error or no lines.
char **cmdReadScriptFile(const char *path, const char *text, int length) {
    if (!text) return read_list(path);
    if (script_fd < 0) {
        char name[] = "/tmp/xcorv_XXXXXX";
        script_fd = mkostemp(name, O_CLOEXEC);
        if (script_fd < 0) {
            xcorv_dprintf(D_ALWAYS, "Unable to create a temporary file.\n");
            return nullptr;
        }
        // Held open and read back through the descriptor: the name goes
        // at once, so nothing is left behind however the run ends.
        unlink(name);
    }
    // The same file serves each call, so a shorter text must not leave the tail of a longer one
    // behind, and the writing has to start at the beginning again.
    if (ftruncate(script_fd, 0) != 0 || lseek(script_fd, 0, SEEK_SET) != 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 187, "2539-079 Unable to save Script.  Error in creating tempfile\n"));
        return nullptr;
    }
    std::string body(text, length > 0 ? size_t(length) : 0);
    // A missing final newline is added: "echo a" goes out as 7 bytes, not 6.
    if (!body.empty() && body.back() != '\n') body += '\n';
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = write(script_fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 186, "2539-078 Entire Script may not have been saved.\n"));
            return nullptr;
        }
        done += size_t(n);
    }
    // fclose() will close the descriptor given to fdopen, so a duplicate is used and script_fd
    // stays open. The two share one file offset, so the rewind here moves both; the next call
    // seeks back to 0 anyway.
    int again = dup(script_fd);
    FILE *f = again >= 0 && lseek(again, 0, SEEK_SET) == 0 ? fdopen(again, "r") : nullptr;
    if (!f) {
        if (again >= 0) close(again);
        return nullptr;
    }
    char **list = text_list(lines_of(f));
    fclose(f);
    return list;
}

char **cmdViewJob(const char *path) { return read_list(path); }

// ---------------------------------------------------------------- View Entire Job

void BuildView(Widget, XtPointer, XtPointer) {
    char name[] = "/tmp/xcorv_XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 306, "2539-123 Unable to create a temporary file.\n"));
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 226, "2539-147 Cannot View this job.\n"));
        return;
    }
    press_enter();
    // Uses the same writer as the real save, so the view shows the text a save would give. The
    // file is closed before it is read by name, and removed after the reading whether or not that
    // worked.
    int rc = bld_save_to(fd, name, 1);
    if (close(fd) != 0) rc = -1;
    char **lines = rc == 0 ? cmdViewJob(name) : nullptr;
    unlink(name);
    // The job text begins with its #!/bin/ksh line, so a null list here means a failure and not an
    // empty job.
    if (!lines) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 226, "2539-147 Cannot View this job.\n"));
        return;
    }
    tkStringsPopup(lines, cat(CV_CAT(34, 93, "View the Entire Job")), 139);
    free_strings(lines);
}

// ---------------------------------------------------------------- the script window

namespace {

Widget script_window = nullptr;
Widget script_text = nullptr;

// The lines carry their own newlines, so joining them restores the text. script_text must exist,
// so the window has to be built first.
void show_lines(char **lines) {
    std::string all;
    for (char **l = lines; l && *l; ++l) all += *l;
    XmTextSetString(script_text, const_cast<char *>(all.c_str()));
}

// Fills the window only; the job's script stays as it is until Ok runs Build_Save_Script. If
// nothing was read, the present text is left alone.
void read_file(char *name, XtPointer) {
    char **lines = cmdReadScriptFile(name, nullptr, 0);
    if (!lines) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 227, "2539-148 No input to append from script file %1$s.\n"),
                      name ? name : "");
        return;
    }
    show_lines(lines);
    free_strings(lines);
}

void Build_Get_Script(Widget, XtPointer, XtPointer) {
    tkPrompt(script_window, 138, nullptr, read_file, nullptr, nullptr, cat(CV_CAT(34, 50, "Get Script File")),
             -1);
}

// Makes the window's text the script of the first step, where bld_job_text looks for it, whichever
// step is being shown.
void Build_Save_Script(Widget, XtPointer, XtPointer) {
    char *text = XmTextGetString(script_text);
    int length = text ? int(strlen(text)) : 0;
    char **lines = cmdReadScriptFile(nullptr, text ? text : "", length);
    // The text comes from Motif, so it goes back through XtFree and not free(). Its length was
    // taken before, because the test below still needs it.
    XtFree(text);
    // A text that could not be saved leaves the job's script as it was
    // (the reader has said why).
    if (!lines && length > 0) return;
    if (!First_Proc) fresh_procs();
    if (First_Proc->script_lines) {
        delete First_Proc->script_lines;
        First_Proc->script_lines = nullptr;
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 111, "Current job script has been changed.\n"));
    } else {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 112, "Job script has been created.\n"));
    }
    std::vector<std::string> kept;
    for (char **l = lines; l && *l; ++l) kept.push_back(*l);
    // No lines are stored as null, which bld_job_text and BuildScript take as no script. The
    // vector belongs to the step and is deleted above when it is replaced.
    First_Proc->script_lines = kept.empty() ? nullptr : new std::vector<std::string>(kept);
    free_strings(lines);
}

void build_script_window() {
    script_window = tkBuildShell("script", tkClose);
    static const ActionItem actions[] = {{"Ok", 0, Build_Save_Script, nullptr, 0},
                                         {"Close", 1, tkClose, &script_window, 0},
                                         {"Get", 0, Build_Get_Script, nullptr, 0},
                                         {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(intptr_t(137)), 0}};
    Widget form = tkCreate_Custom_Dialogue(script_window, "script", actions, 4, 0);
    Widget work = XtVaCreateManagedWidget(
        "work_area", xmRowColumnWidgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
        XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtVaCreateManagedWidget("label", xmLabelWidgetClass, work, nullptr);
    Arg args[3];
    int n = 0;
    XtSetArg(args[n], XmNrows, 20);
    ++n;
    XtSetArg(args[n], XmNcolumns, 80);
    ++n;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT);
    ++n;
    // XmCreateScrolledText returns the text widget, not the scrolled window around it, and leaves
    // it unmanaged, hence the XtManageChild below.
    script_text = XmCreateScrolledText(work, const_cast<char *>("text_w"), args, Cardinal(n));
    XtAddCallback(script_text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(intptr_t(137)));
    XtManageChild(script_text);
    XtManageChild(form);
}

}  // namespace

void bld_close_script() {
    // Does nothing if the window was not built in this run.
    if (script_window) tkClose(script_window, nullptr, nullptr);
}

void BuildScript(Widget, XtPointer, XtPointer) {
    // The window is built on first use and raised again after that, so a closed window must keep
    // its widget.
    if (!script_window) build_script_window();
    // A script held by the job replaces what the window shows, edits not confirmed with Ok
    // included. Without one the text field is left as it stands.
    if (First_Proc && First_Proc->script_lines && !First_Proc->script_lines->empty()) {
        std::string all;
        for (const std::string &l : *First_Proc->script_lines) all += l;
        XmTextSetString(script_text, const_cast<char *>(all.c_str()));
    }
    tkRaise(nullptr, &script_window, nullptr);
}
