// The Submit a Job window of the main menu: a file selection box of job
// command files with Edit, Shell and, with several clusters, Change
// Cluster; its OK submits the chosen file from the file's directory. Also
// the labels that follow a chosen cluster list: the builder's Submit button
// and this window's title.
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"

namespace {

// The texts of this window's prompts and help panels (set 35).
struct SubmitText {
    int set;
    int number;
    const char *text;
};
// The numbers double as help topics: build_window passes 7 for the window, 64, 81 and 278 for its
// three extra buttons and 62, 48, 63 and 49 for the box's own buttons to tkHelp. A number changed
// here has to change there as well.
[[maybe_unused]] const SubmitText kSubmitTexts[] = {
    {CV_CAT(35, 79, "Job command file to restore the job from:")},
    {CV_CAT(35, 244,
            "Restore from File\n\n"
            "Reads a job command file into the job builder: its steps replace the job being built,\n"
            "and the lines after its last step become the job's script.\n")},
    {CV_CAT(35, 7,
            "Submit a Job\n\n"
            "Choose a job command file and press OK to submit it. Edit opens the file in an editor,\n"
            "Shell opens a terminal in its directory, Change Cluster chooses where it is submitted.\n")},
    {CV_CAT(35, 62, "OK\n\nSubmits the chosen job command file from its own directory.\n")},
    {CV_CAT(35, 48, "Cancel\n\nCloses the Submit a Job window.\n")},
    {CV_CAT(35, 63, "Filter\n\nLists the files that match the filter.\n")},
    {CV_CAT(35, 49, "Help\n\nExplains the Submit a Job window.\n")},
    {CV_CAT(35, 64,
            "Edit\n\nOpens the chosen file in the editor of the editCommand resource (xterm -e vi).\n")},
    {CV_CAT(35, 81,
            "Shell\n\nOpens the terminal of the shellCommand resource (xterm) in the file's directory.\n")},
    {CV_CAT(35, 278, "Change Cluster\n\nChooses the cluster or clusters the file is submitted to.\n")},
};

Widget job_submit_window = nullptr;  // the shell
Widget job_submit = nullptr;         // its file selection box

// Returns a copy and releases Motif's buffer itself, so callers have nothing to free. A null
// string or a failed conversion gives an empty result; t goes back to null on failure so that
// XtFree gets either a real buffer or null, which it accepts.
std::string xm_text(XmString s) {
    char *t = nullptr;
    if (s && !XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t)) t = nullptr;
    std::string out = t ? t : "";
    XtFree(t);
    return out;
}

// The file named in the box's text field.
std::string named_file() {
    // Reads what is typed or selected at this moment, which Edit and Shell need because their
    // button callbacks carry no file name. Before the box exists the result is empty.
    Widget text = job_submit ? XmFileSelectionBoxGetChild(job_submit, XmDIALOG_TEXT) : nullptr;
    char *t = text ? XmTextGetString(text) : nullptr;
    std::string out = t ? t : "";
    XtFree(t);
    return out;
}

void set_title(const std::string &title) {
    if (job_submit_window) XtVaSetValues(job_submit_window, XmNtitle, title.c_str(), nullptr);
}

// As the OK callback it gets the chosen path in the callback data; without that data it falls back
// to the text field. The directory change comes before cmdSubmit so that the job is submitted from
// the file's directory, and it moves the whole process, not just this window. An empty name does
// nothing.
void build_submit(Widget, XtPointer, XtPointer call) {
    XmFileSelectionBoxCallbackStruct *cb = static_cast<XmFileSelectionBoxCallbackStruct *>(call);
    std::string path = cb ? xm_text(cb->value) : named_file();
    if (path.empty()) return;
    build_chdir(path.c_str());
    cmdSubmit(path.c_str(), 0, 0);
}

void build_submit_edit(Widget, XtPointer, XtPointer) {
    std::string path = named_file();
    build_chdir(path.c_str());
    // editCommand goes in unquoted so that it can carry its own options, while the path is quoted
    // as one word. The final & lets the shell return without waiting for the editor.
    const char *editor = app_data.editCommand && *app_data.editCommand ? app_data.editCommand : "xterm -e vi";
    std::string line = std::string(editor) + " " + cmd_quote(path) + " &";
    tkSystem(line.c_str());
}

void build_submit_shell(Widget, XtPointer, XtPointer) {
    // The terminal inherits the working directory of this process, so the change has to come
    // before the command is started.
    build_chdir(named_file().c_str());
    const char *shell = app_data.shellCommand && *app_data.shellCommand ? app_data.shellCommand : "xterm";
    std::string line = std::string(shell) + " &";
    tkSystem(line.c_str());
}

void change_cluster(Widget, XtPointer, XtPointer) {
    bld_open_cluster_select(job_submit_window, bldSubmitCluster);
}

void close_submit(Widget, XtPointer, XtPointer) {
    if (job_submit_window) XtPopdown(job_submit_window);
}

// left is the button to attach to, or null for the first one, which goes to the form's left edge;
// passing the previous result lines the buttons up in call order. The topic number travels as the
// help callback's client data.
Widget push(Widget form, const char *name, XtCallbackProc cb, int help, Widget left) {
    Widget b = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                       XmNbottomAttachment, XmATTACH_FORM, nullptr);
    if (left)
        XtVaSetValues(b, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, left, nullptr);
    else
        XtVaSetValues(b, XmNleftAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(b, XmNactivateCallback, cb, nullptr);
    XtAddCallback(b, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(intptr_t(help)));
    return b;
}

void help_on(Widget w, int topic) {
    if (w) XtAddCallback(w, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(intptr_t(topic)));
}

void build_window() {
    char *cwd = getcwd(nullptr, 0);
    char *real = cwd ? realpath(cwd, nullptr) : nullptr;
    char pattern[4096];
    if (real)
        xcorv_format(pattern, sizeof pattern, "%s/%s", real, "*.cmd");
    else
        xcorv_format(pattern, sizeof pattern, "%s", "*.cmd");
    free(real);
    free(cwd);
    job_submit_window = tkBuildShell("submit", close_submit);
    XmString mask = XmStringCreateLocalized(pattern);
    job_submit = XtVaCreateManagedWidget("submit", xmFileSelectionBoxWidgetClass, job_submit_window,
                                         XmNdirMask, mask, nullptr);
    XmStringFree(mask);
    Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, job_submit, nullptr);
    Widget edit = push(form, "Edit", build_submit_edit, 64, nullptr);
    Widget shell = push(form, "Shell", build_submit_shell, 81, edit);
    if (config_info.local_cluster) push(form, "Change_Cluster", change_cluster, 278, shell);
    XtAddCallback(job_submit, XmNokCallback, build_submit, nullptr);
    XtAddCallback(job_submit, XmNcancelCallback, close_submit, nullptr);
    XtAddCallback(job_submit, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(intptr_t(7)));
    help_on(XmFileSelectionBoxGetChild(job_submit, XmDIALOG_OK_BUTTON), 62);
    help_on(XmFileSelectionBoxGetChild(job_submit, XmDIALOG_CANCEL_BUTTON), 48);
    help_on(XmFileSelectionBoxGetChild(job_submit, XmDIALOG_APPLY_BUTTON), 63);
    help_on(XmFileSelectionBoxGetChild(job_submit, XmDIALOG_HELP_BUTTON), 49);
    // submit_cluster has to be heap memory, since this code and bldSubmitCluster release the old
    // value with free; the resource string is therefore duplicated.
    if (app_data.XCluster && *app_data.XCluster) {
        free(submit_cluster);
        submit_cluster = strdup(app_data.XCluster);
        set_title(bld_cat_text(CV_CAT(34, 151, "Submit a job to %1$s "), submit_cluster));
    }
    XtRealizeWidget(job_submit_window);
}

// A cluster list without its leading and trailing blanks.
std::string without_blanks(const char *list) {
    std::string l = list ? list : "";
    // The test for npos has to precede substr, which throws when its start lies past the end.
    // Blanks between the names stay, and a list of blanks alone gives an empty string.
    size_t b = l.find_first_not_of(' '), e = l.find_last_not_of(' ');
    return b == std::string::npos ? "" : l.substr(b, e - b + 1);
}

// Pops a shell down and up again so that it takes its new size.
void reshow(Widget shell) {
    // Unmapping and mapping act on an X window, so a shell that is not yet realized is left alone.
    if (!shell || !XtIsRealized(shell)) return;
    XtUnmapWidget(shell);
    XtMapWidget(shell);
}

}  // namespace

void BuildSubmit(Widget, XtPointer, XtPointer) {
    if (!job_submit_window) build_window();
    XtMapWidget(job_submit_window);
    XRaiseWindow(XtDisplay(job_submit_window), XtWindow(job_submit_window));
}

void build_chdir(const char *path) {
    std::string p = path ? path : "";
    size_t slash = p.find_last_of('/');
    // /u/jo/a.cmd gives /u/jo, /a.cmd gives / because the part before its slash is empty, and a
    // bare name or null gives the current directory, for which nothing is done.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (dir == ".") return;
    xcorv_dprintf(D_FULLDEBUG, "Changing directories to %s\n", dir.c_str());
    if (chdir(dir.c_str()) != 0)
        xcorv_dprintf(D_FULLDEBUG, "Cannot change the working directory to %s.\n", dir.c_str());
}

void bldSubmitCluster(const char *list) {
    free(submit_cluster);
    submit_cluster = nullptr;
    // Null withdraws the choice and leaves the title as it was. Otherwise the list is stored as
    // given and the trimmed copy serves for the comparison: the word any in upper or lower case,
    // blanks alone, and cluster names lead to three different titles.
    if (!list) return;
    submit_cluster = strdup(list);
    const std::string l = without_blanks(list);
    if (strcasecmp(l.c_str(), "any") == 0)
        set_title(bld_cat_text(CV_CAT(34, 152, "Submit a job to any cluster")));
    else if (l.empty())
        set_title(bld_cat_text(CV_CAT(34, 153, "Submit a job")));
    else
        set_title(bld_cat_text(CV_CAT(34, 151, "Submit a job to %1$s "), list));
    reshow(job_submit_window);
}

void bldJobSubmitCluster(const char *list) {
    // The button is searched by its action name below the builder window, so nothing happens
    // before that window is built.
    Widget submit = job_build_window ? XtNameToWidget(job_build_window, "*Submit") : nullptr;
    if (!submit || !list) return;
    const std::string l = without_blanks(list);
    std::string label = strcasecmp(l.c_str(), "any") == 0
                            ? bld_cat_text(CV_CAT(34, 155, "Submit to any cluster"))
                        : l.empty() ? bld_cat_text(CV_CAT(34, 87, "Submit"))
                                    : bld_cat_text(CV_CAT(34, 156, "Submit to\n%1$s "), list);
    // The LtoR form of the string turns the line break after "Submit to" into a second label line.
    XmString s =
        XmStringCreateLtoR(const_cast<char *>(label.c_str()), const_cast<char *>(XmFONTLIST_DEFAULT_TAG));
    XtVaSetValues(submit, XmNlabelString, s, nullptr);
    XmStringFree(s);
    reshow(job_build_window);
}
