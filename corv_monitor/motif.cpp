// The toolkit layer: the main window and its menus, shells, dialogues,
// action areas, prompts and input checkers, lists, texts, the Messages
// window, help and the details window.
#include <Xm/CascadeB.h>
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/SeparatoG.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <libgen.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/api/NlsCheck.h"
#include "cvapi/base/dprintf.h"

// Holds the state of the Messages window: text widget, log file, current length and limit. The
// Clear entry of message_actions carries its address, so tkClearText can reset text and length
// together.
MessageArea message_area;
Widget job_status = nullptr, machine_status = nullptr;
Widget job_header = nullptr, machine_header = nullptr;
// tkBuildMenubar fills the slots with the Admin cascades in the order the bars are built, Jobs and
// then Machines. They stay null in the smaller build.
Widget admin_menu_array[2] = {nullptr, nullptr};
// Null until the window is first wanted, and then kept, because closing only hides it. The Close
// buttons hold the address of these variables, not their value.
Widget help_window = nullptr, details_window = nullptr;
// Result of tkGetSelectedItems: row indexes counted from 0, of which the first cmd_N_SelectedItems
// are valid.
int *cmd_SelectedItems = nullptr;
int cmd_N_SelectedItems = 0;

namespace {

// Help callbacks take the topic as their client data.
void help_cb(Widget w, XtPointer topic, XtPointer call) { tkHelp(w, topic, call); }

// A negative topic means no help callback. The topic number itself travels in the pointer-sized
// client data, and tkHelp casts it back, so it must not be treated as an address.
void add_help(Widget w, int topic) {
    if (topic >= 0) XtAddCallback(w, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(intptr_t(topic)));
}

// The caller owns the result and releases it with XmStringFree. Motif widgets copy the strings
// they are given, so it can be freed as soon as the widget has it. Null text becomes an empty
// string.
XmString xms(const char *text) { return XmStringCreateLocalized(const_cast<char *>(text ? text : "")); }

}  // namespace

// ---------------------------------------------------------------- main window

Widget tkBuildMainWindow(const char *name, Widget shell) {
    // Created unmanaged and managed only when its three windows exist, so the layout is worked out
    // once for all of them.
    Widget pane = XtVaCreateWidget("toppane", xmPanedWindowWidgetClass, shell, nullptr);
    main_window = pane;
    if (config_info.local_cluster) {
        // XtVaGetValues yields a pointer to the shell's own string, which must not be freed and is
        // copied before the new title replaces it. Cluster alpha, XCluster beta and old title
        // Monitor give "alpha->beta: Monitor".
        char *old = nullptr;
        XtVaGetValues(shell, XmNtitle, &old, nullptr);
        std::string title = config_info.local_cluster;
        if (app_data.XCluster) {
            title += "->";
            title += app_data.XCluster;
        }
        title += ": ";
        title += old ? old : "";
        XtVaSetValues(shell, XmNtitle, title.c_str(), nullptr);
    }
    std::string jh = cmd_job_header(), mh = cmd_machine_header();
    // The three numbers are help topics for the heading line, for the title and list, and for the
    // menu bar.
    job_status = tkBuildStatusWindow("job_status", "Jobs", jh.c_str(), pane, job_menu_items, 51, 1, 52);
    XtAddCallback(job_status, XmNdefaultActionCallback, JobDetails, nullptr);
    // Topic 54 for the menu bar has a second use: tkBuildPulldownMenu recognises the Machines
    // window by it.
    machine_status =
        tkBuildStatusWindow("machine_status", "Machines", mh.c_str(), pane, machine_menu_items, 53, 1, 54);
    XtAddCallback(machine_status, XmNdefaultActionCallback, HostDetails, nullptr);
    Widget text = tkBuildMessageArea("message_area", "Messages", pane, message_menu_items, 56, 55);
    // Until this is set tkAddText can write only to the log file. A maximum of 0 or less means
    // that the text is not trimmed.
    message_area.text = text;
    message_area.logging = 0;
    message_area.length = 0;
    message_area.maximum = app_data.messageWindowMax;
    XtManageChild(pane);
    (void)name;
    return shell;
}

// Stacks title, menu bar, heading line and list in a form, each attached below the one before.
// Only the list is tied to the bottom as well, so it takes up the extra height when the window
// grows. The result is the list, not the form, so the caller can add callbacks to it.
Widget tkBuildStatusWindow(const char *name, const char *title, const char *header, Widget parent,
                           const MenuBarEntry *menu, int header_help, int title_help, int menu_help) {
    Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, nullptr);
    tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM,
                    nullptr);
    add_help(label, title_help);
    Widget bar = tkBuildMenubar(form, menu, menu_help);
    tkSetAttachment(bar, XmATTACH_WIDGET, label, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    Widget scr = XtVaCreateManagedWidget("scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy,
                                         XmAUTOMATIC, XmNscrollBarDisplayPolicy, XmSTATIC, nullptr);
    tkSetAttachment(scr, XmATTACH_WIDGET, bar, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    Widget headings = XtVaCreateManagedWidget(
        "headings", xmTextFieldWidgetClass, scr, XmNeditable, False, XmNcursorPositionVisible, False,
        XmNshadowThickness, 0, XmNcolumns, short(strlen(header) + 1), XmNvalue, header, nullptr);
    add_help(headings, header_help);
    // The header's scroll bars are hidden: the list's horizontal bar moves it.
    Widget hsb = nullptr, vsb = nullptr;
    XtVaGetValues(scr, XmNhorizontalScrollBar, &hsb, XmNverticalScrollBar, &vsb, nullptr);
    // Unmanaged, not destroyed: header_syncCB still moves the heading through this bar.
    if (hsb) XtUnmanageChild(hsb);
    if (vsb) XtUnmanageChild(vsb);
    // The beginning of the title decides which global gets the bar; a title other than Jobs counts
    // as the Machines window.
    if (strncmp(title, "Jobs", 4) == 0)
        job_header = hsb;
    else
        machine_header = hsb;
    Arg args[4];
    // XtSetArg is a macro that uses its first argument more than once, so n is advanced in a
    // statement of its own. Writing args[n++] inside it would skip entries.
    int n = 0;
    XtSetArg(args[n], XmNselectionPolicy, XmEXTENDED_SELECT);
    ++n;
    XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmSTATIC);
    ++n;
    // With a constant size policy long lines do not widen the list; they are reached with its
    // horizontal bar, which the heading then follows.
    XtSetArg(args[n], XmNlistSizePolicy, XmCONSTANT);
    ++n;
    Widget list = XmCreateScrolledList(form, const_cast<char *>("list"), args, Cardinal(n));
    // XmCreateScrolledList returns the list, but the child of the form is the scrolled window
    // around it, so the attachments must go on the parent.
    Widget sw = XtParent(list);
    tkSetAttachment(sw, XmATTACH_WIDGET, scr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                    nullptr);
    add_help(list, title_help);
    XtManageChild(list);
    Widget lhsb = nullptr;
    XtVaGetValues(sw, XmNhorizontalScrollBar, &lhsb, nullptr);
    if (lhsb) {
        // Stepping, paging, dragging and jumping to an end have callback lists of their own. All
        // lead to header_syncCB, so the heading moves during a drag and not only after the button
        // is released.
        const char *cbs[] = {XmNdecrementCallback,     XmNdragCallback,          XmNincrementCallback,
                             XmNpageDecrementCallback, XmNpageIncrementCallback, XmNtoBottomCallback,
                             XmNtoTopCallback,         XmNvalueChangedCallback};
        for (const char *cb : cbs) XtAddCallback(lhsb, cb, header_syncCB, hsb);
    }
    return list;
}

// Copies the position of the list's bar to the hidden bar of the heading. The client data is null
// when the heading has no horizontal bar, and then nothing is done.
void header_syncCB(Widget w, XtPointer client, XtPointer) {
    Widget header = static_cast<Widget>(client);
    if (!header) return;
    int value = 0, slider = 0, inc = 0, page = 0, max = 0, min = 0;
    XtVaGetValues(w, XmNvalue, &value, XmNsliderSize, &slider, XmNincrement, &inc, XmNpageIncrement, &page,
                  XmNmaximum, &max, XmNminimum, &min, nullptr);
    int hmax = 0, hmin = 0;
    XtVaGetValues(header, XmNmaximum, &hmax, XmNminimum, &hmin, nullptr);
    // The heading may have a smaller range than the list, so the values are clamped to its limits.
    // The slider comes first because the largest value depends on it: with a range of 0 to 80,
    // slider 30 and value 65, the limit is 50 and the value becomes 50.
    if (slider > hmax - hmin) slider = hmax - hmin;
    if (value > hmax - slider) value = hmax - slider;
    if (value < hmin) value = hmin;
    if (slider < 1) slider = 1;
    // The final True runs the bar's own callbacks, which is what makes the scrolled window move
    // the heading; without it only the hidden slider would change.
    XmScrollBarSetValues(header, value, slider, inc > 0 ? inc : 1, page > 0 ? page : 1, True);
}

// Moves the heading back to its left edge. Slider size and increments are read first and passed
// back unchanged, since XmScrollBarSetValues sets them together with the value.
void tkHeaderReset(Widget scrollbar) {
    if (!scrollbar) return;
    int slider = 1, inc = 1, page = 1, min = 0;
    XtVaGetValues(scrollbar, XmNsliderSize, &slider, XmNincrement, &inc, XmNpageIncrement, &page, XmNminimum,
                  &min, nullptr);
    XmScrollBarSetValues(scrollbar, min, slider, inc, page, True);
}

Widget tkBuildMessageArea(const char *name, const char *title, Widget parent, const MenuBarEntry *menu,
                          int help, int menu_help) {
    Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, nullptr);
    tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM,
                    nullptr);
    add_help(label, help);
    Widget bar = tkBuildMenubar(form, menu, menu_help);
    tkSetAttachment(bar, XmATTACH_WIDGET, label, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    // The debug menus get topic -1 and are not in a bar table, so none of the flag handling in
    // tkBuildMenubar applies to them.
    if (app_data.debug) {
        tkBuildPulldownMenu(bar, "Debug1", 0, DebugMenu1, -1);
        tkBuildPulldownMenu(bar, "Debug2", 0, DebugMenu2, -1);
    }
    Widget text = tkCreateReadOnlyText(form, 20);
    tkSetAttachment(XtParent(text), XmATTACH_WIDGET, bar, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                    XmATTACH_FORM, nullptr);
    add_help(text, help);
    XmTextSetString(text, const_cast<char *>(""));
    XtManageChild(text);
    (void)title;
    return text;
}

// Builds one cascade for each table entry up to the null name; a null table gives an empty bar. A
// negative topic leaves the bar without help.
Widget tkBuildMenubar(Widget parent, const MenuBarEntry *table, int help) {
    Widget bar = XmCreateMenuBar(parent, const_cast<char *>("menubar"), nullptr, 0);
    if (help >= 0) add_help(bar, help);
    for (const MenuBarEntry *e = table; e && e->name; ++e) {
        Widget cascade = tkBuildPulldownMenu(bar, e->name, e->mnemonic, e->items, help);
        // Motif places the cascade named here at the far end of the bar, whatever its place in the
        // table.
        if (e->flags & MENU_HELP) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
        if (e->flags & MENU_ADMIN) {
            // Takes the first free slot. There are two, so a third Admin menu would not be
            // recorded and tkSensitizeAdmin could not reach it.
            for (Widget &slot : admin_menu_array)
                if (!slot) {
                    slot = cascade;
                    break;
                }
            if (!Is_Ravlin_Administrator) XtSetSensitive(cascade, False);
        }
        // Greys the whole menu when the site has not enabled it; tkBuildPulldownMenu then does not
        // check its options one by one.
        if ((e->flags & MENU_USER_JOB) && !app_data.userJobPulldown) XtSetSensitive(cascade, False);
        if ((e->flags & MENU_USER_MACHINE) && !app_data.userMachinePulldown) XtSetSensitive(cascade, False);
        if (e->callback) XtAddCallback(cascade, XmNactivateCallback, e->callback, nullptr);
    }
    XtManageChild(bar);
    return bar;
}

// Makes the pulldown and the cascade button that opens it, then walks the table, calling itself
// for submenus. Returns the cascade so the caller can set flags on it. The help argument adds no
// callback here; it only identifies the Machines menu bar.
Widget tkBuildPulldownMenu(Widget parent, const char *name, char mnemonic, const MenuItem *items, int help) {
    const MenuContext &ctx = xcorv_menu_context();
    std::string pd_name = std::string(name) + "_pulldown";
    Arg args[2];
    int n = 0;
    // The kind of the first entry decides for the whole menu: if it is a toggle, the pulldown
    // behaves as a radio group with one choice at a time.
    if (items && items[0].name && items[0].kind == MI_TOGGLE) {
        XtSetArg(args[n], XmNradioBehavior, True);
        ++n;
    }
    Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char *>(pd_name.c_str()), args, Cardinal(n));
    Widget cascade =
        XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pulldown, nullptr);
    (void)mnemonic;
    const char *menu_name = name;
    for (const MenuItem *it = items; it && it->name; ++it) {
        // Comes before any widget is made, so a rejected cascade takes its whole submenu with it.
        if (!menu_entry_created(it->flags, ctx)) continue;
        char wname[256];
        // Names nest through the recursion: Daemons within Drain within Admin becomes
        // Admin_Drain_Daemons. X resources and the tests for user options go by these names, so
        // renaming a table entry changes more than its label.
        xcorv_format(wname, sizeof wname, "%s_%s", menu_name, it->name);
        // The task guide's entry is made only where the task guide is.
        if (strcmp(it->name, "ConfigTasks") == 0 && strcmp(menu_name, "Admin") == 0 && help == 54 &&
            !ctx.task_guide)
            continue;
        Widget w = nullptr;
        switch (it->kind) {
            case MI_CASCADE:
                // Passing wname as the menu name makes the nested names. The topic 0 keeps the
                // ConfigTasks test from matching inside a submenu.
                w = tkBuildPulldownMenu(pulldown, wname, 0, it->submenu, 0);
                break;
            case MI_SEP:
                w = XtVaCreateManagedWidget(wname, xmSeparatorGadgetClass, pulldown, nullptr);
                break;
            case MI_TOGGLE:
                w = XtVaCreateManagedWidget(wname, xmToggleButtonWidgetClass, pulldown, nullptr);
                break;
            default:
                w = XtVaCreateManagedWidget(wname, xmPushButtonWidgetClass, pulldown, nullptr);
                break;
        }
        if (it->kind == MI_SEP) continue;
        if (!menu_entry_sensitive(it->flags, ctx)) XtSetSensitive(w, False);
        bool job_menu = strncmp(wname, "userJob_Option", 14) == 0;
        bool machine_menu = strncmp(wname, "userMachine_Option", 18) == 0;
        // The single options matter only while their menu is enabled; otherwise the cascade is
        // already grey as a whole.
        if ((job_menu && app_data.userJobPulldown) || (machine_menu && app_data.userMachinePulldown)) {
            if (!check_site_active(job_menu ? 1 : 0, wname)) XtSetSensitive(w, False);
        }
        if (it->callback)
            XtAddCallback(w, it->kind == MI_TOGGLE ? XmNvalueChangedCallback : XmNactivateCallback,
                          it->callback, reinterpret_cast<XtPointer>(it->data));
    }
    return cascade;
}

// Takes the option number from the end of the widget name: userMachine_Option3 gives 3 and so
// index 2. A foreign prefix or a number outside 1 to USER_OPTIONS gives False before the array is
// touched; atoi yields 0 when no digits follow, which is rejected too.
Boolean check_site_active(int job, const char *widget_name) {
    const char *prefix = job ? "userJob_Option" : "userMachine_Option";
    size_t l = strlen(prefix);
    if (strncmp(widget_name, prefix, l) != 0) return False;
    int n = atoi(widget_name + l);
    if (n < 1 || n > USER_OPTIONS) return False;
    return job ? app_data.userJob[n - 1].enabled : app_data.userMachine[n - 1].enabled;
}

// Switches the recorded Admin cascades after the menus are built; empty slots are skipped.
void tkSensitizeAdmin(Boolean on) {
    for (Widget w : admin_menu_array)
        if (w) XtSetSensitive(w, on);
}

// ---------------------------------------------------------------- forms and shells

void tkSetAttachment(Widget w, int top, XtPointer top_arg, int right, XtPointer right_arg, int bottom,
                     XtPointer bottom_arg, int left, XtPointer left_arg) {
    // Eight arguments are enough: four sides with at most an attachment kind and a partner each.
    Arg args[8];
    int n = 0;
    struct Side {
        int kind;
        XtPointer arg;
        const char *attachment, *widget, *position;
    } sides[] = {
        {top, top_arg, XmNtopAttachment, XmNtopWidget, XmNtopPosition},
        {right, right_arg, XmNrightAttachment, XmNrightWidget, XmNrightPosition},
        {bottom, bottom_arg, XmNbottomAttachment, XmNbottomWidget, XmNbottomPosition},
        {left, left_arg, XmNleftAttachment, XmNleftWidget, XmNleftPosition},
    };
    for (const Side &s : sides) {
        // A negative kind leaves that side as it is. Callers use it for the bottom of a widget
        // that should keep its natural height.
        if (s.kind < 0) continue;
        XtSetArg(args[n], const_cast<char *>(s.attachment), s.kind);
        ++n;
        // The argument is read in two ways: as a widget when the side is attached to another
        // widget, or as a number in pointer form when it is attached to a position. Attaching to
        // the form needs neither.
        if (s.kind == XmATTACH_WIDGET || s.kind == XmATTACH_OPPOSITE_WIDGET) {
            XtSetArg(args[n], const_cast<char *>(s.widget), s.arg);
            ++n;
        } else if (s.kind == XmATTACH_POSITION) {
            XtSetArg(args[n], const_cast<char *>(s.position),
                     static_cast<int>(reinterpret_cast<intptr_t>(s.arg)));
            ++n;
        }
    }
    XtSetValues(w, args, Cardinal(n));
}

// Makes an independent application window that is not yet shown; tkRaise later realizes and maps
// it.
Widget tkBuildShell(const char *name, XtCallbackProc close) {
    Widget shell = XtVaAppCreateShell(name, "Xcorv", applicationShellWidgetClass, XtDisplay(toplevel),
                                      XmNiconPixmap, icon_pixmap, nullptr);
    tkSetCloseCallback(shell, close);
    return shell;
}

// XmDO_NOTHING keeps Motif from acting on the window manager's close request itself, so the
// callback alone decides what happens. The callback gets the shell as its client data.
void tkSetCloseCallback(Widget shell, XtCallbackProc cb) {
    XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
    Atom del =
        XmInternAtom(XtDisplay(toplevel ? toplevel : shell), const_cast<char *>("WM_DELETE_WINDOW"), False);
    XmAddWMProtocolCallback(shell, del, cb, shell);
}

namespace {

// Here the client data is the shell itself, while tkClose expects the address of a widget
// variable, so the shell is passed as the widget and the address is null.
void close_dialog_shell(Widget, XtPointer shell, XtPointer) {
    tkClose(static_cast<Widget>(shell), nullptr, nullptr);
}

// Builds an upper work area and a lower row of buttons in a pane. With new_shell zero the parent
// is used directly, as text_window does after making its own shell. The returned work area is
// unmanaged: the caller fills it and then manages it.
Widget make_dialogue(Widget parent, const char *name, const ActionItem *actions, int n, int new_shell,
                     bool scrolled) {
    if (new_shell) {
        parent = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, parent, XmNdeleteResponse, XmDO_NOTHING,
                                      nullptr);
        Atom del = XmInternAtom(XtDisplay(parent), const_cast<char *>("WM_DELETE_WINDOW"), False);
        XmAddWMProtocolCallback(parent, del, close_dialog_shell, parent);
    }
    Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, parent, XmNsashWidth, 1, XmNsashHeight,
                                   1, nullptr);
    Widget work;
    if (scrolled)
        work = XtVaCreateWidget("work_area", xmScrolledWindowWidgetClass, pane, XmNscrollingPolicy,
                                XmAUTOMATIC, XmNwidth, 620, XmNheight, 340, nullptr);
    else
        work = XtVaCreateWidget("work_area", xmFormWidgetClass, pane, nullptr);
    // Has to follow the work area, because a paned window stacks its children in the order they
    // were created.
    tkCreate_Action_Area(pane, actions, n);
    XtManageChild(pane);
    return work;
}

}  // namespace

Widget tkCreate_Custom_Dialogue(Widget parent, const char *name, const ActionItem *actions, int n,
                                int new_shell) {
    return make_dialogue(parent, name, actions, n, new_shell, false);
}

Widget tkCreate_Scrolled_Dialogue(Widget parent, const char *name, const ActionItem *actions, int n,
                                  int new_shell) {
    return make_dialogue(parent, name, actions, n, new_shell, true);
}

// Gives each button 20 units of the form. For three buttons the sides are 0 to 19, 20 to 39 and 40
// to -1, where -1 tells the caller to attach the last one to the edge of the form.
void tkActionPositions(int i, int n, int *left, int *right) {
    *left = i == 0 ? 0 : 20 * i;
    *right = i == n - 1 ? -1 : 20 * i + 19;
}

Widget tkCreate_Action_Area(Widget pane, const ActionItem *actions, int n) {
    // The fraction base matches tkActionPositions: three buttons give 59, so 20 units per button
    // and the gap of one unit between neighbours come out evenly.
    Widget form =
        XtVaCreateWidget("action_area", xmFormWidgetClass, pane, XmNfractionBase, 20 * n - 1, nullptr);
    Widget first = nullptr;
    for (int i = 0; i < n; ++i) {
        Widget b = XtVaCreateManagedWidget(actions[i].label, xmPushButtonWidgetClass, form, nullptr);
        if (strcmp(actions[i].label, "Submit") == 0 && app_data.XCluster) {
            char text[512];
            xcorv_format(text, sizeof text, "Submit to %s\n", app_data.XCluster);
            XmString s = xms(text);
            XtVaSetValues(b, XmNlabelString, s, nullptr);
            XmStringFree(s);
        }
        int left = 0, right = 0;
        tkActionPositions(i, n, &left, &right);
        tkSetAttachment(b, XmATTACH_FORM, nullptr, right < 0 ? XmATTACH_FORM : XmATTACH_POSITION,
                        reinterpret_cast<XtPointer>(intptr_t(right)), XmATTACH_FORM, nullptr,
                        i == 0 ? XmATTACH_FORM : XmATTACH_POSITION,
                        reinterpret_cast<XtPointer>(intptr_t(left)));
        // A button without a callback simply closes the dialogue it is in.
        if (actions[i].callback)
            XtAddCallback(b, XmNactivateCallback, actions[i].callback, actions[i].data);
        else
            XtAddCallback(b, XmNactivateCallback, tkDialog_Popdown, nullptr);
        // The first action becomes the default button, so the order of the action table matters.
        if (i == 0) {
            first = b;
            XtVaSetValues(b, XmNshowAsDefault, True, XmNdefaultButtonShadowThickness, 1, nullptr);
            XtVaSetValues(form, XmNdefaultButton, b, nullptr);
        }
    }
    XtManageChild(form);
    // Equal minimum and maximum fix the height of the button row, and resizing the window changes
    // only the work area. The height is read from the first button, so labels and fonts are taken
    // into account.
    if (first) {
        Dimension h = 0;
        XtVaGetValues(first, XmNheight, &h, nullptr);
        XtVaSetValues(form, XmNpaneMaximum, Dimension(h + 8), XmNpaneMinimum, Dimension(h + 8), nullptr);
    }
    return form;
}

// Climbs from the button to the enclosing dialog shell and hides it; the widgets are kept. In a
// window that has no dialog shell above it nothing happens.
void tkDialog_Popdown(Widget w, XtPointer, XtPointer) {
    while (w && !XtIsSubclass(w, xmDialogShellWidgetClass)) w = XtParent(w);
    if (w) XtPopdown(w);
}

// A shell passed in is returned as it is; the result is null when there is no shell above the
// widget.
Widget tkTopShell(Widget w) {
    while (w && !XtIsShell(w)) w = XtParent(w);
    return w;
}

// Hides a window without destroying it. The client data may be the address of a global window
// variable, which is read when the button is pressed, so the button table can be set up before the
// window exists; with null the shell around the clicked widget is used.
void tkClose(Widget w, XtPointer window_global, XtPointer) {
    Widget target = window_global ? *static_cast<Widget *>(window_global) : w;
    Widget shell = tkTopShell(target);
    if (!shell) return;
    // Windows from tkBuildShell were mapped by tkRaise and not popped up, so they are unmapped,
    // which tkRaise can undo. Dialog shells are not top-level shells and are popped down.
    if (XtIsSubclass(shell, topLevelShellWidgetClass) && shell != toplevel)
        XtUnmapWidget(shell);
    else
        XtPopdown(shell);
}

// Finds its shell like tkClose but destroys it. The variable behind window_global is only read,
// not reset.
void tkDestroy(Widget w, XtPointer window_global, XtPointer) {
    Widget target = window_global ? *static_cast<Widget *>(window_global) : w;
    Widget shell = tkTopShell(target);
    if (shell) XtDestroyWidget(shell);
}

// Also serves for the first showing: a shell that has no window yet is realized before it is
// mapped and raised. The widget argument is not used, so callers may pass null.
void tkRaise(Widget, XtPointer window_global, XtPointer) {
    Widget shell = window_global ? *static_cast<Widget *>(window_global) : nullptr;
    if (!shell) return;
    if (!XtIsRealized(shell)) XtRealizeWidget(shell);
    XtMapWidget(shell);
    XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

// Mapping an iconified window restores it. A shell that was never realized has no window to map
// and is left alone.
void tkDeiconify(Widget, XtPointer window_global, XtPointer) {
    Widget shell = window_global ? *static_cast<Widget *>(window_global) : nullptr;
    if (shell && XtIsRealized(shell)) XMapWindow(XtDisplay(shell), XtWindow(shell));
}

void tkToggleSet(Widget toggle, Boolean state, Boolean notify) {
    XmToggleButtonGadgetSetState(toggle, state, notify);
}

// Half the difference in size is the offset: a reference at x 100 and 600 wide with a window 200
// wide gives 100 + 200 = 300. If the window is the larger one the offset is negative.
void center_me(Widget reference, Widget w) {
    Position rx = 0, ry = 0;
    Dimension rw = 0, rh = 0, ww = 0, wh = 0;
    XtVaGetValues(reference, XmNx, &rx, XmNy, &ry, XmNwidth, &rw, XmNheight, &rh, nullptr);
    XtVaGetValues(w, XmNwidth, &ww, XmNheight, &wh, nullptr);
    XtVaSetValues(w, XmNx, Position(rx + (int(rw) - int(ww)) / 2), XmNy,
                  Position(ry + (int(rh) - int(wh)) / 2), nullptr);
}

// ---------------------------------------------------------------- prompts and dialogues

namespace {

// Allocated by make_prompt for one dialogue and deleted by free_prompt_data when that is
// destroyed, so it outlives the callbacks that use it.
struct PromptData {
    PromptHandler handler;
    XtPointer reset_data;
};

// Reads the field, passes the text to the handler and then destroys the prompt. The handler gets
// an empty string and not null when nothing can be read.
void call_prompt_handler(Widget dialog, XtPointer client, XtPointer call) {
    PromptData *pd = static_cast<PromptData *>(client);
    char *text = nullptr;
    if (XtIsSubclass(dialog, xmFileSelectionBoxWidgetClass) ||
        XtIsSubclass(dialog, xmSelectionBoxWidgetClass)) {
        XmString s = nullptr;
        XtVaGetValues(dialog, XmNtextString, &s, nullptr);
        if (s) {
            XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
            XmStringFree(s);
        }
    }
    if (pd->handler) pd->handler(text ? text : const_cast<char *>(""), nullptr);
    // The text is released right after the handler returns, so a handler that wants to keep it has
    // to copy it. XtFree accepts null.
    XtFree(text);
    XtDestroyWidget(tkTopShell(dialog));
}

void destroy_prompt(Widget dialog, XtPointer, XtPointer) { XtDestroyWidget(tkTopShell(dialog)); }

void free_prompt_data(Widget, XtPointer client, XtPointer) { delete static_cast<PromptData *>(client); }

// Places a prompt at the pointer as it appears and keeps it on the screen. On a screen 1280 wide,
// a prompt 400 wide with the pointer at 1000 moves to 880. The tests against 0 come last, so a
// prompt larger than the screen shows its top left corner.
void map_prompt(Widget dialog, XtPointer, XtPointer) {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    Display *d = XtDisplay(dialog);
    XQueryPointer(d, XtWindow(dialog), &root, &child, &rx, &ry, &wx, &wy, &mask);
    Widget shell = tkTopShell(dialog);
    Dimension w = 0, h = 0;
    XtVaGetValues(shell, XmNwidth, &w, XmNheight, &h, nullptr);
    int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    if (rx + int(w) > sw) rx = sw - int(w);
    if (ry + int(h) > sh) ry = sh - int(h);
    if (rx < 0) rx = 0;
    if (ry < 0) ry = 0;
    XtVaSetValues(dialog, XmNx, Position(rx), XmNy, Position(ry), nullptr);
}

void reset_selection(Widget w, XtPointer which, XtPointer call) { cmdResetSelectionCb(w, which, call); }

// Looks in catd, then in catdc, and ends with the fallback. A message counts as missing when the
// default text comes back, so that text must not be used as a real prompt.
const char *prompt_label(int prompt, const char *fallback) {
    const char *missing = "The message catalog is not available.";
    const char *t = xcorv_catgets(catd, 35, prompt, missing);
    if (strcmp(t, missing) == 0) t = xcorv_catgets(catdc, 35, prompt, fallback);
    return t;
}

// Common part of tkPrompt and tkFsbPrompt. Each call makes a new application-modal dialogue, which
// OK, Cancel and the window manager's close all destroy, so a prompt is not reused.
Widget make_prompt(Widget parent, int prompt, const char *initial, PromptHandler handler,
                   XtCallbackProc checker, XtPointer checker_data, const char *title, int help, bool file) {
    XmString label = xms(prompt_label(prompt, file ? "Enter file name:" : "Enter data:"));
    Arg args[8];
    int n = 0;
    XtSetArg(args[n], file ? XmNselectionLabelString : XmNselectionLabelString, label);
    ++n;
    // Keeps the box up until call_prompt_handler has read the field and destroyed it, instead of
    // letting Motif hide it as soon as a button is pressed.
    XtSetArg(args[n], XmNautoUnmanage, False);
    ++n;
    // Turns off Motif's own centring, which would compete with the position map_prompt sets.
    XtSetArg(args[n], XmNdefaultPosition, False);
    ++n;
    XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL);
    ++n;
    Widget dialog = file
                        ? XmCreateFileSelectionDialog(parent, const_cast<char *>("prompt"), args, Cardinal(n))
                        : XmCreatePromptDialog(parent, const_cast<char *>("prompt"), args, Cardinal(n));
    XmStringFree(label);
    Widget shell = XtParent(dialog);
    XtVaSetValues(shell, XmNdeleteResponse, XmDESTROY, nullptr);
    if (title) XtVaSetValues(shell, XmNtitle, title, nullptr);
    Widget field = XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
    if (file) {
        // Opens the file box in the directory of the initial path. The path itself goes into the
        // field further down.
        if (initial && *initial) {
            std::string mask = tkFsbMask(initial);
            XmString m = xms(mask.c_str());
            XtVaSetValues(dialog, XmNdirMask, m, nullptr);
            XmStringFree(m);
        }
    }
    PromptData *pd = new PromptData{handler, checker_data};
    XtAddCallback(dialog, XmNokCallback, call_prompt_handler, pd);
    XtAddCallback(dialog, XmNcancelCallback, destroy_prompt, nullptr);
    XtAddCallback(dialog, XmNdestroyCallback, free_prompt_data, pd);
    int topic = help;
    // Topic 80 is the general one for a prompt that names none: -1 asks for it with a file prompt,
    // 0 with a plain one.
    if (file ? help == -1 : help == 0) topic = 80;
    XtAddCallback(dialog, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(intptr_t(topic)));
    XtAddCallback(dialog, XmNmapCallback, map_prompt, nullptr);
    if (field) {
        // checker_data has two roles. With a checker it is that checker's argument; in a plain
        // prompt without one it selects what cmdResetSelectionCb resets on Cancel, and the field
        // is then checked by tkAscio.
        if (checker)
            XtAddCallback(field, XmNmodifyVerifyCallback, checker, checker_data);
        else if (!file) {
            XtAddCallback(field, XmNmodifyVerifyCallback, tkAscio, nullptr);
            if (checker_data) XtAddCallback(dialog, XmNcancelCallback, reset_selection, checker_data);
        }
    }
    XtManageChild(dialog);
    // After managing: a file selection box puts its directory into the
    // field when it is managed.
    if (initial && field) {
        XmTextSetString(field, const_cast<char *>(initial));
        XmTextSetInsertionPosition(field, XmTextGetLastPosition(field));
    }
    XtPopup(shell, XtGrabNone);
    return dialog;
}

}  // namespace

std::string tkFsbMask(const char *path) {
    std::string copy = path ? path : ".";
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back(0);
    std::string mask = dirname(buf.data());
    return mask + "/*";
}

Widget tkPrompt(Widget parent, int prompt, const char *initial, PromptHandler handler, XtCallbackProc checker,
                XtPointer checker_data, const char *title, int help) {
    return make_prompt(parent, prompt, initial, handler, checker, checker_data, title, help, false);
}

Widget tkFsbPrompt(Widget parent, int prompt, const char *initial, PromptHandler handler,
                   XtCallbackProc checker, XtPointer checker_data, const char *title, int help) {
    return make_prompt(parent, prompt, initial, handler, checker, checker_data, title, help, true);
}

namespace {

// Creates the box without showing it, so callers can still add callbacks and remove buttons. The
// title is set on the parent because that is the dialog shell with the window frame.
Widget message_dialog(int kind, Widget parent, const char *name, const char *title, const char *message) {
    XmString m = xms(message);
    Arg args[2];
    int n = 0;
    XtSetArg(args[n], XmNmessageString, m);
    ++n;
    Widget d = nullptr;
    switch (kind) {
        case 0:
            d = XmCreateQuestionDialog(parent, const_cast<char *>(name), args, Cardinal(n));
            break;
        case 1:
            d = XmCreateErrorDialog(parent, const_cast<char *>(name), args, Cardinal(n));
            break;
        case 2:
            d = XmCreateWarningDialog(parent, const_cast<char *>(name), args, Cardinal(n));
            break;
        default:
            d = XmCreateInformationDialog(parent, const_cast<char *>(name), args, Cardinal(n));
            break;
    }
    XmStringFree(m);
    if (title) XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    return d;
}

// Removes buttons that would do nothing: Cancel when it has no callback, unless keep_cancel is
// set, and Help when the topic is 0. It shows the box last, so that the layout fits the buttons
// left.
void finish_dialog(Widget d, XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel,
                   XtPointer cancel_data, bool keep_cancel, int help) {
    if (ok) XtAddCallback(d, XmNokCallback, ok, ok_data);
    if (cancel)
        XtAddCallback(d, XmNcancelCallback, cancel, cancel_data);
    else if (!keep_cancel)
        XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    if (help)
        XtAddCallback(d, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(intptr_t(help)));
    else
        XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtManageChild(d);
    XtPopup(XtParent(d), XtGrabNone);
}

}  // namespace

// Both answers stay visible even without a callback; pressing such a button just closes the box,
// as Motif does by default.
Widget tkQuestionDialogue(Widget parent, const char *name, const char *title, const char *message,
                          XtCallbackProc yes, XtPointer yes_data, XtCallbackProc no, XtPointer no_data) {
    Widget d = message_dialog(0, parent, name, title, message);
    XmString y = xms(xcorv_catgets(catd, CV_CAT(34, 39, "Yes")));
    XmString nn = xms(xcorv_catgets(catd, CV_CAT(34, 40, "No")));
    XtVaSetValues(d, XmNokLabelString, y, XmNcancelLabelString, nn, nullptr);
    XmStringFree(y);
    XmStringFree(nn);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    if (yes) XtAddCallback(d, XmNokCallback, yes, yes_data);
    if (no) XtAddCallback(d, XmNcancelCallback, no, no_data);
    XtManageChild(d);
    XtPopup(XtParent(d), XtGrabNone);
    return d;
}

Widget tkErrorDialogue(Widget parent, const char *name, const char *title, const char *message,
                       XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data,
                       int help) {
    Widget d = message_dialog(1, parent, name, title, message);
    finish_dialog(d, ok, ok_data, cancel, cancel_data, false, help);
    return d;
}

// Unlike the error box, a warning keeps its Cancel button even when no cancel callback is given,
// so the user can decline.
Widget tkWarningDialogue(Widget parent, const char *name, const char *title, const char *message,
                         XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data,
                         int help) {
    Widget d = message_dialog(2, parent, name, title, message);
    finish_dialog(d, ok, ok_data, cancel, cancel_data, true, help);
    return d;
}

Widget tkInformationDialogue(Widget parent, const char *name, const char *title, const char *message,
                             XtCallbackProc ok, XtPointer ok_data, int help) {
    Widget d = message_dialog(3, parent, name, title, message);
    finish_dialog(d, ok, ok_data, nullptr, nullptr, false, help);
    return d;
}

// Offers a list of up to nine visible rows with an entry field. With must_match Motif accepts only
// text found in the list and calls nomatch otherwise. The data argument goes to the OK, Apply and
// no-match callbacks alike, and Apply is shown only with both its flag and its callback.
Widget tkCreateChoicesBox(Widget parent, const char *list_label, const char *name, const char *title,
                          int count, XmString *items, XtCallbackProc ok, XtCallbackProc nomatch, int help,
                          int must_match, XtCallbackProc apply, int apply_flag, XtPointer data) {
    XmString label = xms(list_label);
    Arg args[8];
    int n = 0;
    XtSetArg(args[n], XmNlistLabelString, label);
    ++n;
    XtSetArg(args[n], XmNlistItems, items);
    ++n;
    XtSetArg(args[n], XmNlistItemCount, count);
    ++n;
    XtSetArg(args[n], XmNlistVisibleItemCount, count < 9 ? count : 9);
    ++n;
    XtSetArg(args[n], XmNmustMatch, must_match ? True : False);
    ++n;
    Widget box = XmCreateSelectionDialog(parent, const_cast<char *>(name), args, Cardinal(n));
    XmStringFree(label);
    if (title) XtVaSetValues(XtParent(box), XmNtitle, title, nullptr);
    if (apply_flag && apply)
        XtAddCallback(box, XmNapplyCallback, apply, data);
    else
        XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    if (ok) XtAddCallback(box, XmNokCallback, ok, data);
    XtAddCallback(box, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(intptr_t(help)));
    if (must_match && nomatch) XtAddCallback(box, XmNnoMatchCallback, nomatch, data);
    XtManageChild(box);
    return box;
}

// ---------------------------------------------------------------- input checkers

namespace {

// True for empty text, so deletions pass the rules built on it. A null allowed set with digits on
// means digits only.
bool all_of(const char *text, int length, const char *allowed, bool digits) {
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (digits && isdigit(c)) continue;
        // strchr also finds the terminating zero of the set, so without the test of c a zero byte
        // in the text would be accepted.
        if (allowed && c && strchr(allowed, c)) continue;
        return false;
    }
    return true;
}

// Adapts a rule to Motif's modify-verify callback. The rule sees the inserted text and its
// position, not the whole field, and a zero result cancels the change. doit is never set to True
// here, so a refusal by another checker stands.
void verify(XtPointer call, CheckerRule rule, XtPointer data) {
    XmTextVerifyCallbackStruct *v = static_cast<XmTextVerifyCallbackStruct *>(call);
    if (!v || v->reason != XmCR_MODIFYING_TEXT_VALUE || !v->text) return;
    if (!rule(int(v->startPos), v->text->ptr ? v->text->ptr : "", v->text->length,
              reinterpret_cast<intptr_t>(data)))
        v->doit = False;
}

}  // namespace

// With data 1 a sign is accepted, but only as the first character of text inserted at position 0:
// "-5" passes there, while "-" typed after a digit does not.
int tkDgtoRule(int start, const char *text, int length, intptr_t data) {
    if (data == 1 && start == 0 && length >= 1 && (text[0] == '+' || text[0] == '-'))
        return all_of(text + 1, length - 1, nullptr, true);
    return all_of(text, length, nullptr, true);
}
int tkDgtListoRule(int, const char *text, int length, intptr_t) { return all_of(text, length, " ,", true); }
// The unit letters are accepted in lower case only, and in any order; the rule checks characters,
// not the form of the value.
int tkDgtUnitoRule(int, const char *text, int length, intptr_t) {
    return all_of(text, length, " begkmptw", true);
}
int tkDgtMaxoRule(int, const char *text, int length, intptr_t) {
    return all_of(text, length, "AMXamx", true);
}
int tkDgtxoRule(int, const char *text, int length, intptr_t) { return all_of(text, length, "Xx", true); }
// Deleting is allowed. Typing works for one digit from 1 to 3 at the start of the field and is
// refused behind it. Longer text inserted at the start may consist of blanks and these digits.
int tk123Rule(int start, const char *text, int length, intptr_t) {
    if (length == 0) return 1;
    if (start > 0) return 0;
    if (length == 1) return text[0] >= '1' && text[0] <= '3';
    return all_of(text, length, " 123", false);
}
// Letters, digits and underscores pass. With data 1 the first character of the field must also be
// a letter: "a1" is accepted at position 0 and "1a" is not.
int tkNameRule(int start, const char *text, int length, intptr_t data) {
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(isalnum(c) || c == '_')) return 0;
        if (data == 1 && start == 0 && i == 0 && !isalpha(c)) return 0;
    }
    return 1;
}
// The inserted text comes with a length and need not end in a zero byte, so it is copied into a
// string before nls_verify_string sees it.
int tkAscioRule(int, const char *text, int length, intptr_t) {
    std::string t(text, size_t(length));
    return nls_verify_string("xcorv", t.c_str()) == 0;
}

void tkDgto(Widget, XtPointer data, XtPointer call) { verify(call, tkDgtoRule, data); }
void tkDgtListo(Widget, XtPointer data, XtPointer call) { verify(call, tkDgtListoRule, data); }
void tkDgtUnito(Widget, XtPointer data, XtPointer call) { verify(call, tkDgtUnitoRule, data); }
void tkDgtMaxo(Widget, XtPointer data, XtPointer call) { verify(call, tkDgtMaxoRule, data); }
void tkDgtxo(Widget, XtPointer data, XtPointer call) { verify(call, tkDgtxoRule, data); }
void tk123(Widget, XtPointer data, XtPointer call) { verify(call, tk123Rule, data); }
void tkName(Widget, XtPointer data, XtPointer call) { verify(call, tkNameRule, data); }
void tkAscio(Widget, XtPointer data, XtPointer call) { verify(call, tkAscioRule, data); }

// ---------------------------------------------------------------- lists and texts

void tkListRefresh(Widget list, char **lines, int count) {
    XmString *selected = nullptr;
    int nselected = 0, top = 1, visible = 1;
    XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &nselected, XmNtopItemPosition,
                  &top, XmNvisibleItemCount, &visible, nullptr);
    std::vector<std::string> tokens;
    // The selected strings belong to the list and vanish when its items are deleted, so the first
    // word of each is copied now. The rest of a line may change between refreshes, while the first
    // word is used to find the row again.
    for (int i = 0; i < nselected; ++i) {
        char *t = nullptr;
        XmStringGetLtoR(selected[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        std::string s = t ? t : "";
        XtFree(t);
        size_t b = s.find_first_not_of(' ');
        s = b == std::string::npos ? "" : s.substr(b);
        tokens.push_back(s.substr(0, s.find(' ')));
    }
    std::vector<XmString> items;
    std::vector<XmString> keep;
    for (int i = 0; i < count; ++i) items.push_back(xms(lines[i]));
    // Lines selected before that are no longer present are dropped quietly. The search ends at the
    // first matching line, so one old selection marks at most one new line.
    for (const std::string &tok : tokens) {
        if (tok.empty()) continue;
        for (int i = 0; i < count; ++i) {
            std::string line = lines[i];
            size_t b = line.find_first_not_of(' ');
            if (b != std::string::npos && line.compare(b, tok.size(), tok) == 0) {
                keep.push_back(items[size_t(i)]);
                break;
            }
        }
    }
    XmListDeleteAllItems(list);
    if (count > 0) XmListAddItemsUnselected(list, items.data(), count, 0);
    // Selection is set through resources, so no selection callbacks run during a refresh. The
    // strings in keep are borrowed from items.
    XtVaSetValues(list, XmNselectedItems, keep.empty() ? nullptr : keep.data(), XmNselectedItemCount,
                  int(keep.size()), nullptr);
    if (count > 0) {
        // Keeps the scroll position unless the list became shorter than the old top row. With top
        // 90, 50 lines and 20 visible, the new top is 31, which shows rows 31 to 50.
        int pos = top;
        if (count < top) pos = count - visible + 1;  // the last page
        if (pos < 1) pos = 1;
        XmListSetPos(list, pos);
    }
    // The list has made its own copies by now. The entries of keep point to the same strings and
    // must not be freed again.
    for (XmString s : items) XmStringFree(s);
}

void tkListSelectAll(Widget list) {
    XmString *items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    XtVaSetValues(list, XmNselectedItems, items, XmNselectedItemCount, count, nullptr);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }

// Turns the selected lines into indexes of the lines array, which ends with a null pointer. The
// comparison covers the whole line, so the array must hold the very text the list was filled with.
// For lines A, B and C with B and C selected, the result is 1 and 2.
void tkGetSelectedItems(Widget list, char **lines) {
    // Static because the array in cmd_SelectedItems is kept from call to call and grows only when
    // more rows are selected than before.
    static int capacity = 0;
    XmString *selected = nullptr;
    int n = 0;
    XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &n, nullptr);
    if (!cmd_SelectedItems) gui_list_realloc(&cmd_SelectedItems, 0, &capacity, 0, sizeof(int));
    if (n > capacity) gui_list_realloc(&cmd_SelectedItems, capacity, &capacity, n - capacity, sizeof(int));
    cmd_N_SelectedItems = 0;
    for (int i = 0; i < n; ++i) {
        char *t = nullptr;
        XmStringGetLtoR(selected[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        int found = -1;
        for (int j = 0; lines && lines[j]; ++j)
            if (t && strcmp(lines[j], t) == 0) {
                found = j;
                break;
            }
        XtFree(t);
        // A selected line that is not in the array ends the search; the count keeps the number of
        // rows found before it.
        if (found < 0) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 117, "2539-001 Cannot not find the selected items\n"));
            cmd_SelectedItems[i] = 0;
            return;
        }
        cmd_SelectedItems[i] = found;
        cmd_N_SelectedItems = i + 1;
    }
}

// The strings are joined as they are, so each has to bring its own newline.
void tkTextRefresh(Widget text, char **lines) {
    std::string all;
    for (int i = 0; lines && lines[i]; ++i) all += lines[i];
    XmTextSetString(text, const_cast<char *>(all.c_str()));
}

// Tells how many characters to cut from the front so that add more will fit, in whole lines. With
// length 95, add 10 and maximum 100, the search starts at 10; a newline at 14 gives 15, and 80
// characters remain. The result is 0 if the text fits, there is no limit or no newline is found.
int tkTrimLength(const char *contents, int length, int add, int maximum) {
    if (maximum <= 0 || length + add <= maximum) return 0;
    for (int i = add; i < length; ++i)
        if (contents[i] == '\n') return i + 1;
    return 0;
}

int tkAddText(MessageArea *area, const char *text, int position) {
    int len = int(strlen(text));
    // The log is written before the window is looked at, so messages are logged even when there is
    // no text widget. Flushing after each message keeps the file up to date.
    if (area->logging && area->log_file) {
        if (fputs(text, area->log_file) == EOF)
            fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
        else
            fflush(area->log_file);
    }
    if (!area->text) return 0;
    if (area->maximum > 0 && area->length + len > area->maximum) {
        char *contents = XmTextGetString(area->text);
        int cut = tkTrimLength(contents, int(strlen(contents)), len, area->maximum);
        XtFree(contents);
        if (cut > 0) {
            XmTextReplace(area->text, 0, cut, const_cast<char *>(""));
            // length must follow each change of the text, as the next call decides by it whether
            // to trim.
            area->length -= cut;
        }
    }
    XmTextPosition end = XmTextGetLastPosition(area->text);
    XmTextInsert(area->text, end, const_cast<char *>(text));
    area->length += len;
    XmTextPosition last = XmTextGetLastPosition(area->text);
    // Scrolls to the end so that the newest message is visible.
    XmTextShowPosition(area->text, last);
    (void)position;
    return int(last);
}

// Takes the address of a MessageArea as client data. The length is reset along with the text;
// otherwise tkAddText would trim too early.
void tkClearText(Widget, XtPointer area, XtPointer) {
    MessageArea *a = static_cast<MessageArea *>(area);
    if (a && a->text) {
        XmTextSetString(a->text, const_cast<char *>(""));
        a->length = 0;
    }
}

// The caller owns the returned string and has to release it with XtFree.
char *tkGetText(Widget text) { return XmTextGetString(text); }

// Returns the text widget unmanaged. Its parent is the scrolled window made with it, so callers
// put form attachments on XtParent of the result. With rows 0 or less the height is left to the
// toolkit.
Widget tkCreateReadOnlyText(Widget parent, int rows) {
    Arg args[6];
    int n = 0;
    if (rows > 0) {
        XtSetArg(args[n], XmNrows, rows);
        ++n;
    }
    XtSetArg(args[n], XmNcolumns, 80);
    ++n;
    XtSetArg(args[n], XmNeditable, False);
    ++n;
    XtSetArg(args[n], XmNcursorPositionVisible, False);
    ++n;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT);
    ++n;
    return XmCreateScrolledText(parent, const_cast<char *>("text"), args, Cardinal(n));
}

// Fills the work area with the text and manages both, which completes what make_dialogue left
// unmanaged.
Widget tkCreateTextWindowText(Widget work, int rows) {
    Widget text = tkCreateReadOnlyText(work, rows);
    tkSetAttachment(XtParent(text), XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                    XmATTACH_FORM, nullptr);
    XtManageChild(text);
    XtManageChild(work);
    return text;
}

// ---------------------------------------------------------------- help and details

namespace {
Widget help_text = nullptr;
Widget details_text = nullptr;

// Makes a window that has one text and a Close button, and stores the shell in *global at once.
// The caller tests that variable to build each window only once.
Widget text_window(const char *name, Widget *global, int rows, Widget *text_out) {
    Widget shell = tkBuildShell(name, tkClose);
    *global = shell;
    // These tables are static, and each names the variable of its window. The button gets its
    // address, so tkClose finds the shell when it is pressed.
    static const ActionItem close_help[] = {{"Close", 1, tkClose, &help_window, 0}};
    static const ActionItem close_details[] = {{"Close", 1, tkClose, &details_window, 0}};
    static const ActionItem close_errdetails[] = {{"Close", 1, tkClose, &errdetails_window, 0}};
    const ActionItem *acts = global == &help_window      ? close_help
                             : global == &details_window ? close_details
                                                         : close_errdetails;
    Widget work = tkCreate_Custom_Dialogue(shell, name, acts, 1, 0);
    *text_out = tkCreateTextWindowText(work, rows);
    return shell;
}

}  // namespace

Widget errdetails_window = nullptr;

// Builds the submit error window once (runner.cpp fills it).
Widget tk_errdetails_text() {
    // Static because the window is built on the first call only; later calls return the same text.
    static Widget text = nullptr;
    if (!errdetails_window) text_window("errdetails", &errdetails_window, 0, &text);
    return text;
}

// Skips leading blanks and tabs and stops before the newline; a panel without a newline is
// returned whole. tkHelp uses the result in the window title.
std::string tkHelpFirstLine(const char *panel) {
    const char *p = panel;
    while (*p == ' ' || *p == '\t') ++p;
    const char *e = strchr(p, '\n');
    return e ? std::string(p, size_t(e - p)) : std::string(p);
}

// Shows a topic in the one shared help window, built on first use and reused afterwards. The text
// comes from catd, then catdc, then a fixed sentence, so a window appears in each case.
void tkHelp(Widget, XtPointer topic_ptr, XtPointer) {
    int topic = static_cast<int>(reinterpret_cast<intptr_t>(topic_ptr));
    if (!help_window) {
        text_window("help", &help_window, 15, &help_text);
        add_help(help_text, 50);
    } else {
        // A reused window still holds the last panel, and the new one is inserted at position 0,
        // so the old text has to go first.
        XmTextSetString(help_text, const_cast<char *>(""));
    }
    const char *missing = "The message catalog is not available.";
    const char *text = xcorv_catgets(catd, 35, topic, missing);
    if (strcmp(text, missing) == 0)
        text = xcorv_catgets(catdc, 35, topic, "The help panel is not available.");
    std::string first = tkHelpFirstLine(text);
    char title[1024];
    xcorv_format(title, sizeof title, "%s %s: %s", "xcorv", xcorv_catgets(catd, CV_CAT(34, 104, "Help")),
                 first.c_str());
    XtVaSetValues(help_window, XmNtitle, title, nullptr);
    XmTextInsert(help_text, 0, const_cast<char *>(text));
    // Brings the view back to the top, so that a long panel starts at its first line.
    XmTextSetInsertionPosition(help_text, 0);
    XmTextShowPosition(help_text, 0);
    tkRaise(nullptr, &help_window, nullptr);
}

// Shows the lines in the shared details window, replacing what it held before. The array ends with
// a null pointer.
void tkStringsPopup(char **lines, const char *title, int help) {
    if (!details_window) text_window("details", &details_window, 20, &details_text);
    // The window serves many topics. Without this removal the help callbacks of earlier calls
    // would pile up and one request would run them all.
    XtRemoveAllCallbacks(details_text, XmNhelpCallback);
    add_help(details_text, help);
    tkTextRefresh(details_text, lines);
    (void)title;
    tkRaise(nullptr, &details_window, nullptr);
}
