// Windows of the toolkit layer made from field tables: the accounting
// report window, the job and machine sort windows, the class drain and
// resume selection, the cluster launch dialog and the fair-share dialog.
#include <X11/Xlib.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/admin.h"
#include "cvapi/base/dprintf.h"

// Builds popup windows whose labelled inputs come mostly from FieldRecord tables. Create_Field
// turns one record into a form with label, input and extra buttons, and stores the widget in the
// record. An input's callback hands its text or toggle code to a setter or sort routine named in
// the record. call_callback fires those callbacks from code, so the fair-share OK and
// tkSetReportFields can collect text never confirmed with Return. The sort, fair-share and report
// windows are reused while their global pointer is set; the class and launch dialogs are built
// anew at each call.
Widget jobsort_window = nullptr, hostsort_window = nullptr, launch_window = nullptr,
       fss_build_window = nullptr, report_data = nullptr;

namespace {

// The form made by the latest Create_Field call, shared across windows. It serves as the anchor
// when a caller passes null, so a null anchor is right only directly after another field of the
// same window.
Widget last_form = nullptr;

// Turns null into an empty string. The result belongs to the caller, who releases it with
// XmStringFree.
XmString xs(const char *t) { return XmStringCreateLocalized(const_cast<char *>(t ? t : "")); }

// Passes the topic number, packed into the client data by ip(), on to tkHelp without a widget.
void help_of(Widget, XtPointer topic, XtPointer call) { tkHelp(nullptr, topic, call); }

// Registered on text inputs by Create_Field, so that Return moves the focus on to the next field.
void next_tab_group(Widget w, XtPointer, XtPointer) { XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP); }

// Packs a small integer into an Xt pointer argument: a help topic, a toggle code or a form
// position. Receivers cast it back through intptr_t, and it must never be dereferenced.
XtPointer ip(intptr_t v) { return reinterpret_cast<XtPointer>(v); }

// A text field's text to its setter (the client data).
void field_string(Widget w, XtPointer setter, XtPointer) {
    char *t = XmTextFieldGetString(w);
    // The client data must hold a function of exactly this signature, since the cast removes type
    // checking. The text is freed right after the call, so a setter that needs it later has to
    // copy it.
    reinterpret_cast<void (*)(const char *)>(setter)(t);
    XtFree(t);
}

// The text a selection box's callback carries (XtFree), or null.
char *selected_item(XtPointer call) {
    auto *cbs = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *item = nullptr;
    // When no text can be taken out, item stays null, so callers test for null as well as for an
    // empty string.
    if (cbs && cbs->value) XmStringGetLtoR(cbs->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &item);
    return item;
}

}  // namespace

// Creates the widget a record describes and writes it back into the record, which is how
// call_callback and the choice callbacks find it later. A record describes one live widget at a
// time: using it twice overwrites the first pointer.
Widget add_widget(Widget parent, const char *name, FieldRecord *r) {
    // The record holds the address of the class pointer, because Motif's class pointers are
    // library variables; it is dereferenced here, at creation.
    Widget w = XtCreateManagedWidget(name, *r->widget_class, parent, const_cast<Arg *>(r->args),
                                     Cardinal(r->arg_count));
    if (r->callback) XtAddCallback(w, r->callback_list, r->callback, r->client_data);
    r->widget = w;
    return w;
}

// Builds one field and returns the input, not the form around it; a caller chaining fields passes
// XtParent(input) as the next anchor. An anchor equal to parent means the first field, attached to
// the parent's edge. Layout 1 stacks fields downwards with the label left of the input; other
// values put fields side by side with the label above. A nonzero narrow ends a layout 1 input at
// position 80, leaving room for a button. The record and its kids must outlive the window if
// record_global publishes them.
Widget Create_Field(Widget parent, FieldRecord *r, Widget anchor, int layout, int narrow) {
    if (!r || !r->name) return nullptr;
    // Created unmanaged and managed at the end, so the parent lays the field out once, with its
    // children in place.
    Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, XmNresizePolicy,
                                   XmRESIZE_ANY, nullptr);
    // Motif looks up the widget tree for a help callback, so Help pressed in the label or input
    // ends up here with the field's topic.
    XtAddCallback(form, XmNhelpCallback, help_of, ip(r->help));
    Widget after = anchor ? anchor : last_form;
    if (layout == 1) {
        if (anchor == parent || !after)
            tkSetAttachment(form, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_NONE, nullptr,
                            XmATTACH_FORM, nullptr);
        else
            tkSetAttachment(form, XmATTACH_WIDGET, after, XmATTACH_FORM, nullptr, XmATTACH_NONE, nullptr,
                            XmATTACH_FORM, nullptr);
    } else {
        if (anchor == parent || !after)
            tkSetAttachment(form, XmATTACH_FORM, nullptr, XmATTACH_NONE, nullptr, XmATTACH_FORM, nullptr,
                            XmATTACH_FORM, nullptr);
        else
            tkSetAttachment(form, XmATTACH_FORM, nullptr, XmATTACH_NONE, nullptr, XmATTACH_FORM, nullptr,
                            XmATTACH_WIDGET, after);
    }
    last_form = form;
    Widget label =
        XtVaCreateManagedWidget(r->name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_END, nullptr);
    if (layout == 1)
        tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_POSITION, ip(35), XmATTACH_FORM, nullptr,
                        XmATTACH_POSITION, ip(3));
    else
        tkSetAttachment(label, XmATTACH_POSITION, ip(5), XmATTACH_FORM, nullptr, XmATTACH_POSITION, ip(15),
                        XmATTACH_FORM, nullptr);
    Widget input = add_widget(form, "input", r);
    // Text inputs are single-line here, so Up and Down are free to step between fields. Radio
    // boxes fail this test and keep their own arrow keys.
    if (*r->widget_class == xmTextWidgetClass || *r->widget_class == xmTextFieldWidgetClass) {
        XtOverrideTranslations(input, XtParseTranslationTable("<Key>osfUp: prev-tab-group()\n"
                                                              "<Key>osfDown: next-tab-group()"));
        // Makes the input a tab group of its own; the tab-group actions above then move field by
        // field.
        XmAddTabGroup(input);
        // Xt runs callbacks in the order they were added. The record's setter, added in
        // add_widget, therefore gets the text before the focus moves away.
        XtAddCallback(input, XmNactivateCallback, next_tab_group, nullptr);
    }
    if (layout == 1)
        tkSetAttachment(input, XmATTACH_FORM, nullptr, narrow ? XmATTACH_POSITION : XmATTACH_FORM, ip(80),
                        XmATTACH_FORM, nullptr, XmATTACH_WIDGET, label);
    else
        tkSetAttachment(input, XmATTACH_POSITION, ip(18), XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                        XmATTACH_FORM, nullptr);
    // The kids array ends at a record with a null name. A kid marked "choices" becomes a sibling
    // placed right of the input, such as the Choices button beside Type; an unmarked kid becomes a
    // child of the input, such as the Short toggle inside the Format radio box.
    for (FieldRecord *k = r->kids; k && k->name; ++k) {
        if (k->choices && strcmp(k->choices, "choices") == 0) {
            Widget c = add_widget(form, k->name, k);
            tkSetAttachment(c, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                            XmATTACH_WIDGET, input);
        } else {
            add_widget(input, k->name, k);
        }
        if (k->record_global) *k->record_global = k;
    }
    // Publishes the record's address, not a copy. Later users read the widget through it, so the
    // record needs static or heap storage.
    if (r->record_global) *r->record_global = r;
    XtManageChild(form);
    return input;
}

// Fires the callbacks on the record's list as if the user had worked the widget. A null record, or
// one whose widget is not built yet, is ignored, so callers need not check whether the window
// exists.
void call_callback(FieldRecord *r, long value) {
    if (!r || !r->callback || !r->widget) return;
    if (value == 0) {
        // The whole list runs with null call data. field_string copes, as it reads the text from
        // the widget itself; callbacks that need the call data have to test for null.
        XtCallCallbacks(r->widget, r->callback_list, nullptr);
        return;
    }
    // Imitates a radio box entry event with the value as data. callbackstruct stays null, which
    // sort_entry and report_format accept as a chosen toggle.
    XmRowColumnCallbackStruct cbs = {};
    cbs.reason = XmCR_ACTIVATE;
    cbs.data = reinterpret_cast<char *>(value);
    XtCallCallbacks(r->widget, r->callback_list, &cbs);
}

// Does nothing when called. It gives a toggle a callback entry whose client data carries the
// toggle's code, which the enclosing radio box's entry callback receives.
void No_Callback(Widget, XtPointer, XtPointer) {}

// ---- the sort windows

namespace {

typedef void (*SortRoutine)(int);

// The entry callback of a sort radio box: the chosen toggle's code to the
// box's sort routine.
void sort_entry(Widget, XtPointer routine, XtPointer call) {
    auto *cbs = static_cast<XmRowColumnCallbackStruct *>(call);
    if (!cbs) return;
    auto *tb = reinterpret_cast<XmToggleButtonCallbackStruct *>(cbs->callbackstruct);
    // Changing the choice in a radio box reports two toggles, the one going off and the one going
    // on. Dropping the first keeps the sort routine from running with the old code.
    if (tb && !tb->set) return;
    reinterpret_cast<SortRoutine>(routine)(int(reinterpret_cast<intptr_t>(cbs->data)));
}

// The name is also the toggle's widget name, and the code is the number passed to the sort
// routine. An entry with a null name ends a table.
struct SortToggle {
    const char *name;
    int code;
};

// Codes belong to their table: 8 is by_State here but by_Startd in the machine table. The order
// sets the order on screen and need not follow the codes.
const SortToggle job_toggles[] = {{"by_Machine", 4}, {"by_Name", 0},      {"by_Submission_Time", 1},
                                  {"by_State", 8},   {"by_Priority", 5},  {"by_Class", 3},
                                  {"by_Group", 17},  {"by_Run_Mach", 13}, {"by_Dispatch", 18},
                                  {"NoSort", 16},    {nullptr, 0}};
const SortToggle host_toggles[] = {{"by_Name", 0},   {"by_Schedd", 15}, {"by_Queue", 14}, {"by_Active", 7},
                                   {"by_Startd", 8}, {"by_Run", 6},     {"by_LdAvg", 9},  {"by_Idle", 10},
                                   {"by_Arch", 11},  {"by_OpSys", 12},  {"NoSort", 16},   {nullptr, 0}};

// One radio box of toggles named after the sort codes.
Widget sort_radio(Widget parent, Widget anchor, const char *name, const SortToggle *toggles,
                  SortRoutine routine, int on_code) {
    static Arg radio_args[] = {{const_cast<char *>(XmNradioBehavior), True},
                               {const_cast<char *>(XmNorientation), XmVERTICAL}};
    FieldRecord *r = new FieldRecord{name,
                                     nullptr,
                                     nullptr,
                                     &xmRowColumnWidgetClass,
                                     XmNentryCallback,
                                     sort_entry,
                                     reinterpret_cast<XtPointer>(routine),
                                     radio_args,
                                     2,
                                     nullptr,
                                     nullptr,
                                     0};
    // Layout 2 places the box below its label and lets a second box stand to the right of the
    // first.
    Widget box = Create_Field(parent, r, anchor, 2, 0);
    for (const SortToggle *t = toggles; t->name; ++t) {
        Widget tb = XtVaCreateManagedWidget(t->name, xmToggleButtonWidgetClass, box, nullptr);
        // The box's entry callback gets the code as this callback's data.
        XtAddCallback(tb, XmNvalueChangedCallback, No_Callback, ip(t->code));
        // The last argument turns notification off, so showing the current order does not trigger
        // a sort. With on_code 5 in the job table, by_Priority lights up; a code absent from the
        // table leaves the box without a choice.
        if (t->code == on_code) XmToggleButtonSetState(tb, True, False);
    }
    return box;
}

// Builds the window while *window is null, otherwise just shows it again. The primary_on and
// secondary_on codes therefore matter at building time only; afterwards the toggles keep what the
// user chose.
void sort_window(Widget *window, const char *name, const char *primary_name, const char *secondary_name,
                 const SortToggle *toggles, SortRoutine primary, SortRoutine secondary, int primary_on,
                 int secondary_on) {
    if (!*window) {
        // One row for each window, because the Close entry carries the address of that window's
        // own global. The static array is shared by both callers, and the row is picked by
        // comparing addresses.
        static ActionItem actions[2][2] = {
            {{"Close", 1, tkClose, &jobsort_window, 0}, {"Help", 0, tkHelp, ip(242), 0}},
            {{"Close", 1, tkClose, &hostsort_window, 0}, {"Help", 0, tkHelp, ip(243), 0}}};
        ActionItem *a = actions[window == &jobsort_window ? 0 : 1];
        *window = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, toplevel, XmNdeleteResponse,
                                       XmDO_NOTHING, XmNallowShellResize, True, nullptr);
        // The shell does nothing by itself on a close request from the window manager; this
        // callback handles it instead.
        tkSetCloseCallback(*window, tkClose);
        Widget work = tkCreate_Custom_Dialogue(*window, name, a, 2, 0);
        Widget first = sort_radio(work, work, primary_name, toggles, primary, primary_on);
        // The anchor is the form around the first box, not the box itself, because attachments
        // work between children of the same form.
        sort_radio(work, XtParent(first), secondary_name, toggles, secondary, secondary_on);
        XtManageChild(work);
    }
    XtPopup(*window, XtGrabNone);
    // XtWindow has no window to give before the shell is realized, hence the test.
    if (XtIsRealized(*window)) XRaiseWindow(XtDisplay(*window), XtWindow(*window));
}

}  // namespace

void tkCreate_JobSort_Window(int, int) {
    sort_window(&jobsort_window, "jobsort", "JobSortPrimary", "JobSortSecondary", job_toggles, JobSort,
                JobSort2, app_data.job_sort, app_data.job_sort_2nd);
}

void tkCreate_HostSort_Window(int, int) {
    sort_window(&hostsort_window, "hostsort", "HostSortPrimary", "HostSortSecondary", host_toggles, HostSort,
                HostSort2, app_data.machine_sort, app_data.machine_sort_2nd);
}

// ---- class selection

namespace {

// Client data shared by the three callbacks of one class selection box. The field is filled in
// after the box exists, which is in time because callbacks run later, from the event loop.
struct ClassBox {
    int which;
    Widget field;
};

// Adds the picked class to the text field and keeps the dialog's list growing. Words in the field
// are separated by blanks: "A B " with C picked becomes "A B C ", ready for the next pick.
void class_append_cb(Widget box, XtPointer data, XtPointer call) {
    auto *c = static_cast<ClassBox *>(data);
    char *item = selected_item(call);
    // item may be null here; XtFree accepts that.
    if (!item || !*item) {
        XtFree(item);
        return;
    }
    char *now = XmTextFieldGetString(c->field);
    // Compares whole words, so picking "large" is not refused because "xlarge" is in the list. A
    // repeated class rings the bell, logs a message and leaves the field unchanged.
    for (const std::string &w : split_words(now))
        if (w == item) {
            XBell(XtDisplay(box), 100);
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 332,
                       "The selected class %1$s is already in the list.  The selection is ignored.\n"),
                item);
            XtFree(now);
            XtFree(item);
            return;
        }
    std::string t = std::string(now ? now : "") + item + " ";
    XmTextFieldSetString(c->field, const_cast<char *>(t.c_str()));
    XtFree(now);
    XtFree(item);
}

// Joins the picked item to the collected text and sends the result with the box's command number:
// "A B " with C picked sends "A B C". Without a picked item, the collected text goes out as it is.
void class_ok_cb(Widget w, XtPointer data, XtPointer call) {
    auto *c = static_cast<ClassBox *>(data);
    char *item = selected_item(call);
    char *now = XmTextFieldGetString(c->field);
    std::string t = std::string(now ? now : "") + (item ? item : "");
    XmTextFieldSetString(c->field, const_cast<char *>(t.c_str()));
    XtFree(now);
    XtFree(item);
    xcorv_dprintf(D_FULLDEBUG, "class selection %d: %s\n", c->which, t.c_str());
    hostReallyControl(w, c->which, t.c_str());
}

// Sends the fixed word "allclasses" in place of a list; the text field is not read.
void class_all_cb(Widget w, XtPointer data, XtPointer) {
    hostReallyControl(w, static_cast<ClassBox *>(data)->which, "allclasses");
}

}  // namespace

// Offers the classes for a drain (115) or a resume (116) in a box where several can be gathered
// before OK. A failed query with no result logs an error, and an empty result shows an information
// dialog; neither opens the box.
void tkSelectClass(Widget, int which) {
    int count = 0;
    char **list = nullptr;
    int rc = cmdClassSelection(which, &count, &list);
    const char *drain = xcorv_catgets(catd, CV_CAT(34, 5, "Drain Startd By Class"));
    const char *resume = xcorv_catgets(catd, CV_CAT(34, 4, "Resume Startd By Class"));
    // Failure counts only when nothing came back. If some classes were returned along with an
    // error code, the selection goes on with those.
    if (rc != 0 && count == 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 208, "2539-120 Could not get classes for %s.\n"),
                      which == 116 ? resume : drain);
        free_strings(list);
        return;
    }
    // Drops null entries and repeated names but keeps the order of first appearance: small, large,
    // small becomes small, large. The names are copied, so the returned list can be freed straight
    // after.
    std::vector<std::string> unique;
    for (int i = 0; i < count; ++i)
        if (list[i] && std::find(unique.begin(), unique.end(), std::string(list[i])) == unique.end())
            unique.push_back(list[i]);
    free_strings(list);
    if (unique.empty()) {
        if (which == 116)
            tkInformationDialogue(
                toplevel, "class_select", resume,
                xcorv_catgets(
                    catd,
                    CV_CAT(34, 1, "There are no drained or draining classes for the selected machines.")),
                nullptr, nullptr, 171);
        else
            tkInformationDialogue(
                toplevel, "class_select", xcorv_catgets(catd, CV_CAT(34, 102, "Information")),
                xcorv_catgets(catd,
                              CV_CAT(34, 2, "There are no available classes for the selected machines.")),
                nullptr, nullptr, 170);
        return;
    }
    std::vector<XmString> items;
    for (const std::string &u : unique) items.push_back(xs(u.c_str()));
    ClassBox *c = new ClassBox{which, nullptr};
    Widget box = tkCreateChoicesBox(
        toplevel, xcorv_catgets(catd, CV_CAT(34, 72, "Class Selections")),
        which == 115 ? "class_drain" : "class_resume",
        which == 115 ? xcorv_catgets(catd, CV_CAT(34, 5, "Drain Startd By Class"))
                     : xcorv_catgets(catd, CV_CAT(34, 4, "Resume Startd By Class")),
        int(items.size()), items.data(), class_ok_cb, nullptr, 172, 0, class_append_cb, 1, c);
    // The compound strings were made in this function and are released once the box has been built
    // from them.
    for (XmString s : items) XmStringFree(s);
    // The box's own text shows a single item and is replaced at each pick. It is hidden, not
    // destroyed, and Text_Append takes its place to collect several names.
    Widget own = XmSelectionBoxGetChild(box, XmDIALOG_TEXT);
    if (own) XtUnmanageChild(own);
    c->field = XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, box, nullptr);
    Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, box, nullptr);
    XtAddCallback(all, XmNactivateCallback, class_all_cb, c);
}

// ---- the cluster launch dialog

std::string launch_command(const char *cluster, int k, int x, int y, int width, int height) {
    // Four ints of up to 11 characters, three separators and the end byte make 48, so the buffer
    // cannot cut the geometry short.
    char geometry[96];
    // Each further launch, counted by k from 1, is shifted so the windows do not cover each other.
    // With the main window at 50,60 and 800 by 600, k = 1 gives 800x600+150+61 and k = 2 gives
    // 800x600+250+86. A negative position comes out as "+-50", which X geometry strings allow.
    snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", width, height, x + 100 * k, y + 25 * k - 24);
    std::string line = std::string(xcorv_build_name()) + " -X " + cmd_quote(cluster ? cluster : "");
    // The extra arguments are split at blanks and quoted one by one, so the shell sees each word
    // as one literal argument. An argument containing a blank arrives as two.
    for (const std::string &w : split_words(launch_args)) line += " " + cmd_quote(w);
    line += " -geometry ";
    line += geometry;
    // Puts the program in the background of the shell that runs the line, so that shell does not
    // wait for it to end.
    line += " &";
    return line;
}

void cluster_launch_cb(Widget, XtPointer, XtPointer) {
    // XtVaGetValues writes through these pointers, so the variables must have exactly the resource
    // types, Position and Dimension; ints would be filled only in part.
    Position x = 0, y = 0;
    Dimension w = 0, h = 0;
    XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, nullptr);
    // Without a dialog or its check box, box is null and the loop below does not run.
    Widget box = launch_window ? XtNameToWidget(launch_window, "*launch_box") : nullptr;
    int k = 0;
    for (int i = 0; box && i < config_info.cluster_count; ++i) {
        const char *name = config_info.cluster_names[i];
        Widget tb = XtNameToWidget(box, name);
        // Toggles are created set, the local cluster's too, but that one is left unmanaged. The
        // managed test is what keeps the local cluster from being launched.
        if (!tb || !XtIsManaged(tb) || !XmToggleButtonGetState(tb)) continue;
        // Counts launched clusters, not list positions: with the first and third of three checked,
        // they get offsets 1 and 2, without a gap.
        ++k;
        if (xcorv_build == XCORV_SO)
            xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 361, "Launching xcorv_so for cluster %1$s.\n"),
                          name);
        else
            xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 311, "Launching xcorv for cluster %1$s.\n"),
                          name);
        tkSystem(launch_command(name, k, x, y, w, h).c_str(), nullptr);
    }
    if (launch_window) XtPopdown(launch_window);
}

// Shows a modal dialog with one toggle for each configured cluster except the local one.
// launch_window is set to the new shell, and cluster_launch_cb finds the check box and its toggles
// through it by name.
void tkLaunchDialog(Widget parent) {
    static ActionItem actions[] = {{"Start", 1, cluster_launch_cb, nullptr, 0},
                                   {"Cancel", 1, tkClose, &launch_window, 0},
                                   {"Help", 0, tkHelp, ip(263), 0}};
    launch_window = XtVaCreatePopupShell("launch", xmDialogShellWidgetClass, parent, XmNdeleteResponse,
                                         XmDO_NOTHING, XmNallowShellResize, True, nullptr);
    tkSetCloseCallback(launch_window, tkClose);
    const bool so = xcorv_build == XCORV_SO;
    XtVaSetValues(launch_window, XmNtitle,
                  so ? xcorv_catgets(catd, CV_CAT(34, 148, "Start xcorv_so for remote clusters"))
                     : xcorv_catgets(catd, CV_CAT(34, 147, "Start xcorv for remote clusters")),
                  nullptr);
    Widget work = tkCreate_Custom_Dialogue(launch_window, "launch", actions, 3, 0);
    XtVaSetValues(work, XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL, nullptr);
    Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, work, nullptr);
    tkSetAttachment(frame, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                    XmATTACH_FORM, nullptr);
    XmString label = xs(so ? xcorv_catgets(catd, CV_CAT(34, 150, "Start xcorv_so for the checked clusters"))
                           : xcorv_catgets(catd, CV_CAT(34, 149, "Start xcorv for the checked clusters")));
    XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                            XmNlabelString, label, nullptr);
    XmStringFree(label);
    // The name must match the "*launch_box" lookup in cluster_launch_cb.
    Widget box = XmCreateSimpleCheckBox(frame, const_cast<char *>("launch_box"), nullptr, 0);
    for (int i = 0; i < config_info.cluster_count; ++i) {
        const char *name = config_info.cluster_names[i];
        Widget tb = XtVaCreateWidget(name, xmToggleButtonWidgetClass, box, XmNset, True, nullptr);
        // The comparison ignores case, so "Main" and "main" are the same cluster. With no local
        // cluster known, the whole list is shown.
        if (!config_info.local_cluster || strcasecmp(name, config_info.local_cluster) != 0) XtManageChild(tb);
    }
    XtManageChild(box);
    XtManageChild(work);
    center_me(parent, launch_window);
    XtPopup(launch_window, XtGrabExclusive);
}

// ---- the fair-share dialog

namespace {

// Set by Create_Field when the fair-share window is built, and null until then.
FieldRecord *FSS_User = nullptr, *FSS_Group = nullptr;

// Reads both fields, then either applies the resulting line or, when cmdSetFSS_UG returns null,
// shows the full fair-share list. The window is popped down either way.
void fss_ok(Widget w, XtPointer, XtPointer) {
    // The setters normally run on Return. Firing them here picks up text that was typed but not
    // confirmed, and it has to happen before cmdSetFSS_UG.
    call_callback(FSS_User, 0);
    call_callback(FSS_Group, 0);
    // The returned line is owned here and released with free, not XtFree.
    if (char *line = cmdSetFSS_UG()) {
        HostReallySetFairShareUG(line);
        free(line);
    } else {
        HostFairShareShowALL(w, nullptr, nullptr);
    }
    if (fss_build_window) XtPopdown(fss_build_window);
}

}  // namespace

void tkHostFairShareShowUG(Widget, XtPointer, XtPointer) {
    if (!fss_build_window) {
        static ActionItem actions[] = {{"Ok", 0, fss_ok, nullptr, 0},
                                       {"Cancel", 1, tkClose, &fss_build_window, 0},
                                       {"Help", 0, tkHelp, ip(316), 0}};
        fss_build_window = XtVaCreatePopupShell("fss", xmDialogShellWidgetClass, toplevel, XmNdeleteResponse,
                                                XmDO_NOTHING, XmNallowShellResize, True, nullptr);
        tkSetCloseCallback(fss_build_window, tkClose);
        Widget work = tkCreate_Custom_Dialogue(fss_build_window, "fss", actions, 3, 0);
        Widget frame = XtVaCreateManagedWidget("fssfrm", xmFrameWidgetClass, work, nullptr);
        tkSetAttachment(frame, XmATTACH_POSITION, ip(1), XmATTACH_FORM, nullptr, XmATTACH_NONE, nullptr,
                        XmATTACH_FORM, nullptr);
        Widget form = XtVaCreateManagedWidget("fssform", xmFormWidgetClass, frame, nullptr);
        // Static, because FSS_User and FSS_Group keep pointing at these records after the function
        // returns.
        static FieldRecord users = {"Users",
                                    nullptr,
                                    nullptr,
                                    &xmTextFieldWidgetClass,
                                    XmNactivateCallback,
                                    field_string,
                                    reinterpret_cast<XtPointer>(cmdSetFSSUser),
                                    nullptr,
                                    0,
                                    &FSS_User,
                                    nullptr,
                                    314};
        static FieldRecord groups = {"Groups",
                                     nullptr,
                                     nullptr,
                                     &xmTextFieldWidgetClass,
                                     XmNactivateCallback,
                                     field_string,
                                     reinterpret_cast<XtPointer>(cmdSetFSSGroup),
                                     nullptr,
                                     0,
                                     &FSS_Group,
                                     nullptr,
                                     315};
        // The first field hangs from the form's top edge; the second hangs below the first one's
        // own form, reached as the parent of the returned input.
        Widget u = Create_Field(form, &users, form, 1, 1);
        Create_Field(form, &groups, XtParent(u), 1, 1);
        XtManageChild(work);
    }
    XtPopup(fss_build_window, XtGrabNone);
    if (XtIsRealized(fss_build_window)) XRaiseWindow(XtDisplay(fss_build_window), XtWindow(fss_build_window));
}

// ---- the accounting report window

namespace {

// Records of the report fields, filled in while the window is built. Slots 0 to 13 follow the R_
// constants and slot 15 holds the Format radio box; entries are null before that.
FieldRecord *ReportFields[16] = {};

// Passes on the code of the toggle switched on: 0 for Short, 1 for Long, 2 for Extended. The
// toggle going off is ignored, and null call data leaves the format unchanged.
void report_format(Widget, XtPointer, XtPointer call) {
    auto *cbs = static_cast<XmRowColumnCallbackStruct *>(call);
    if (!cbs) return;
    auto *tb = reinterpret_cast<XmToggleButtonCallbackStruct *>(cbs->callbackstruct);
    if (tb && !tb->set) return;
    cmdSetReportFormat(int(reinterpret_cast<intptr_t>(cbs->data)));
}

// The number of entries, 11, is repeated in Report_Section_Choices and has to change with this
// list.
const char *const kSections[] = {"user", "group", "unixgroup", "class",   "account",  "day",
                                 "week", "month", "jobid",     "jobname", "allocated"};
// Report_Type_Choices repeats the number of these entries, 6.
const char *const kTypes[] = {"resource",      "avgthroughput", "maxthroughput",
                              "minthroughput", "throughput",    "numeric"};
// These constants index both ReportFields and kReportSetters, so their order must match the setter
// table below. A new field also needs an entry in the window's field table, a larger records array
// and loop limit, and a place in tkSetReportFields.
enum {
    R_USER,
    R_CLASS,
    R_CORVGROUP,
    R_UNIXGROUP,
    R_HOST,
    R_JOBID,
    R_TYPE,
    R_SECTION,
    R_START,
    R_END,
    R_STARTTO,
    R_ENDTO,
    R_INPUT,
    R_OUTPUT
};
// The setter of each report field, by slot.
void (*const kReportSetters[])(const char *) = {
    cmdSetReportUser,    cmdSetReportClass, cmdSetReportCorVGroup, cmdSetReportUnixGroup, cmdSetReportHost,
    cmdSetReportJobid,   cmdSetReportType,  cmdSetReportSection,   cmdSetReportStart,     cmdSetReportEnd,
    cmdSetReportStartTo, cmdSetReportEndTo, cmdSetReportInput,     cmdSetReportOutput};

// Shared end of the four choice callbacks. A match replaces the text of the field in the given
// slot; a typed text that is not in the list brings up an error and leaves the field alone, while
// an empty one is passed over silently.
void choice_selected(Widget box, XtPointer field, XtPointer call, bool nomatch, int help) {
    char *item = selected_item(call);
    FieldRecord *r = ReportFields[reinterpret_cast<intptr_t>(field)];
    if (!nomatch) {
        // Setting the text does not activate the field, so the report setter learns of the choice
        // later, on Return or through tkSetReportFields.
        if (r && r->widget && item) XmTextFieldSetString(r->widget, item);
    } else if (item && *item) {
        tkErrorDialogue(
            toplevel, "error", xcorv_catgets(catd, CV_CAT(34, 103, "Error")),
            xcorv_catgets(catd, CV_CAT(33, 123, "2539-007 Not a valid selection.  Field is not set.")),
            nullptr, nullptr, nullptr, nullptr, help);
    }
    XtFree(item);
    (void)box;
}

}  // namespace

void section_selected_cb(Widget box, XtPointer, XtPointer call) {
    choice_selected(box, ip(R_SECTION), call, false, 167);
}
void section_nomatch_cb(Widget box, XtPointer, XtPointer call) {
    choice_selected(box, ip(R_SECTION), call, true, 167);
}
void type_selected_cb(Widget box, XtPointer, XtPointer call) {
    choice_selected(box, ip(R_TYPE), call, false, 166);
}
void type_nomatch_cb(Widget box, XtPointer, XtPointer call) {
    choice_selected(box, ip(R_TYPE), call, true, 166);
}

namespace {

// Each CV_CAT in a call expands to three arguments, the set, the message number and the default
// text. That is how eight written arguments fill these twelve parameters.
void choices_box(const char *name, int title_set, int title, const char *title_def, int label_set, int label,
                 const char *label_def, int help, const char *const *texts, int n, XtCallbackProc ok,
                 XtCallbackProc nomatch) {
    std::vector<XmString> items;
    for (int i = 0; i < n; ++i) items.push_back(xs(texts[i]));
    tkCreateChoicesBox(toplevel, xcorv_catgets(catd, label_set, label, label_def), name,
                       xcorv_catgets(catd, title_set, title, title_def), n, items.data(), ok, nomatch, help,
                       1, nullptr, 0, nullptr);
    for (XmString s : items) XmStringFree(s);
}

}  // namespace

void Report_Section_Choices(Widget, XtPointer, XtPointer) {
    choices_box("section_type", CV_CAT(34, 81, "List of Categories"), CV_CAT(34, 82, "Category Selections"),
                167, kSections, 11, section_selected_cb, section_nomatch_cb);
}

void Report_Type_Choices(Widget, XtPointer, XtPointer) {
    choices_box("report_type", CV_CAT(34, 83, "List of Report Types"),
                CV_CAT(34, 84, "Report Type Selections"), 166, kTypes, 6, type_selected_cb, type_nomatch_cb);
}

// Builds the report window while report_data is null, then realizes and raises it. Five forms
// share the work area, and fourteen text fields are spread over four of them from one table; the
// fifth holds the Format box.
void tkCreate_Report_Window() {
    if (!report_data) {
        static ActionItem actions[] = {{"OK", 0, HostReportCb, nullptr, 0},
                                       {"Cancel", 1, tkClose, &report_data, 0},
                                       {"Help", 0, tkHelp, ip(98), 0}};
        report_data = tkBuildShell("reporter", tkClose);
        Widget work = tkCreate_Custom_Dialogue(report_data, "reporter", actions, 3, 0);
        // With a base of 100, the positions below read as percentages. The format box and the
        // options lie above 55, the two range forms share the band from 55 to 75 side by side, and
        // the file fields fill the rest.
        XtVaSetValues(work, XmNfractionBase, 100, nullptr);
        Widget radio = XtVaCreateManagedWidget("radioform", xmFormWidgetClass, work, nullptr);
        tkSetAttachment(radio, XmATTACH_FORM, nullptr, XmATTACH_POSITION, ip(12), XmATTACH_POSITION, ip(40),
                        XmATTACH_FORM, nullptr);
        Widget options = XtVaCreateManagedWidget("options_form", xmFormWidgetClass, work, nullptr);
        tkSetAttachment(options, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_POSITION, ip(55),
                        XmATTACH_WIDGET, radio);
        Widget range = XtVaCreateManagedWidget("rangeform", xmFormWidgetClass, work, nullptr);
        tkSetAttachment(range, XmATTACH_POSITION, ip(55), XmATTACH_POSITION, ip(50), XmATTACH_POSITION,
                        ip(75), XmATTACH_FORM, nullptr);
        Widget rangeto = XtVaCreateManagedWidget("rangetoform", xmFormWidgetClass, work, nullptr);
        tkSetAttachment(rangeto, XmATTACH_POSITION, ip(55), XmATTACH_FORM, nullptr, XmATTACH_POSITION, ip(75),
                        XmATTACH_POSITION, ip(50));
        Widget file = XtVaCreateManagedWidget("fileform", xmFormWidgetClass, work, nullptr);
        tkSetAttachment(file, XmATTACH_POSITION, ip(75), XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                        XmATTACH_FORM, nullptr);

        static Arg radio_args[] = {{const_cast<char *>(XmNradioBehavior), True}};
        static FieldRecord format_kids[] = {
            {"Short", nullptr, nullptr, &xmToggleButtonWidgetClass, XmNvalueChangedCallback, No_Callback,
             ip(0), nullptr, 0, nullptr, nullptr, 99},
            {"Long", nullptr, nullptr, &xmToggleButtonWidgetClass, XmNvalueChangedCallback, No_Callback,
             ip(1), nullptr, 0, nullptr, nullptr, 99},
            {"Extended", nullptr, nullptr, &xmToggleButtonWidgetClass, XmNvalueChangedCallback, No_Callback,
             ip(2), nullptr, 0, nullptr, nullptr, 99},
            {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0}};
        static FieldRecord format = {
            "Format", nullptr,    nullptr, &xmRowColumnWidgetClass, XmNentryCallback, report_format,
            nullptr,  radio_args, 1,       &ReportFields[15],       format_kids,      99};
        Create_Field(radio, &format, radio, 1, 0);
        // Must follow Create_Field, which fills in the kids' widgets. Short is switched on and the
        // others off without notification, so report_format does not run.
        for (FieldRecord *k = format_kids; k->name; ++k)
            XmToggleButtonSetState(k->widget, k == format_kids, False);

        static FieldRecord choice_kids[2][2] = {
            {{"Choices", "choices", nullptr, &xmPushButtonWidgetClass, XmNactivateCallback,
              Report_Type_Choices, nullptr, nullptr, 0, nullptr, nullptr, 164},
             {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
              0}},
            {{"Choices", "choices", nullptr, &xmPushButtonWidgetClass, XmNactivateCallback,
              Report_Section_Choices, nullptr, nullptr, 0, nullptr, nullptr, 165},
             {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
              0}}};
        // One row per text field: label, slot, help topic and the index of its form in parents.
        // Rows of the same form appear from top to bottom in table order.
        static const struct {
            const char *name;
            int slot, help, form;
        } fields[] = {{"User", R_USER, 158, 1},           {"Class", R_CLASS, 159, 1},
                      {"CorVGroup", R_CORVGROUP, 160, 1}, {"UnixGroup", R_UNIXGROUP, 161, 1},
                      {"Host", R_HOST, 162, 1},           {"Jobid", R_JOBID, 163, 1},
                      {"Type", R_TYPE, 164, 1},           {"Section", R_SECTION, 165, 1},
                      {"Start", R_START, 100, 2},         {"End", R_END, 100, 2},
                      {"StartTo", R_STARTTO, 101, 3},     {"EndTo", R_ENDTO, 101, 3},
                      {"Input", R_INPUT, 102, 4},         {"Output", R_OUTPUT, 103, 4}};
        // Static, because ReportFields points into this array for as long as the window is used.
        static FieldRecord records[14];
        // Slim fields: the eight stacked option fields fit above the 55% line.
        static Arg slim[] = {{const_cast<char *>(XmNmarginHeight), 1}};
        Widget parents[5] = {radio, options, range, rangeto, file};
        // The latest field form in each column, so that the four stacks grow independently of each
        // other.
        Widget previous[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        for (int i = 0; i < 14; ++i) {
            FieldRecord &r = records[i];
            r = FieldRecord{fields[i].name,
                            nullptr,
                            nullptr,
                            &xmTextFieldWidgetClass,
                            XmNactivateCallback,
                            field_string,
                            reinterpret_cast<XtPointer>(kReportSetters[fields[i].slot]),
                            slim,
                            1,
                            &ReportFields[fields[i].slot],
                            fields[i].slot == R_TYPE      ? choice_kids[0]
                            : fields[i].slot == R_SECTION ? choice_kids[1]
                                                          : nullptr,
                            fields[i].help};
            int f = fields[i].form;
            // The first field of a form is anchored to the form itself, later ones below their
            // predecessor. The option fields are all narrow, so they line up with Type and
            // Section, which need space for a Choices button.
            Widget input = Create_Field(parents[f], &r, previous[f] ? previous[f] : parents[f], 1, f == 1);
            previous[f] = XtParent(input);
        }
        XtManageChild(work);
    }
    // Has no effect on a shell that is already realized, so it may run at each call.
    XtRealizeWidget(report_data);
    tkRaise(nullptr, &report_data, nullptr);
}

// Pushes the window's current texts through their setters, whether or not Return was pressed in
// them. Before the window is built the slots are null and call_callback passes over them.
void tkSetReportFields() {
    static const int order[] = {R_START, R_END,  R_USER,    R_CLASS,   R_CORVGROUP, R_UNIXGROUP, R_HOST,
                                R_JOBID, R_TYPE, R_SECTION, R_STARTTO, R_ENDTO,     R_INPUT,     R_OUTPUT};
    for (int slot : order) call_callback(ReportFields[slot], 0);
    call_callback(ReportFields[15], 0);
}
