// Jobs-window actions: each entry checks the selection, may ask for
// confirmation, a value or a choice, and then runs a command program
// through the job command runner or shows a detail text; a one-shot timer
// refreshes the list afterwards.
//
// Typed values, chosen names and reservation ids are quoted (cmd_quote)
// before they go into a line, so that each stays one word of the command.
#include <Xm/SelectioB.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/model/Reservation.h"

int JobOrderUserSelection = 0;

namespace {

const char *cat(int set, int number, const char *text) { return xcorv_catgets(catd, set, number, text); }

std::vector<XtIntervalId> refresh_timers;  // started and not yet fired

void refresh_cb(XtPointer, XtIntervalId *id) {
    refresh_timers.erase(std::remove(refresh_timers.begin(), refresh_timers.end(), *id),
                         refresh_timers.end());
    JobRefresh(nullptr, nullptr, nullptr);
}

// The selected steps; with none, 2539-009 when `say`.
int selected(bool say = true) {
    if (job_status) tkGetSelectedItems(job_status, cmd_ProcStrings);
    if (cmd_N_SelectedItems > 0) return cmd_N_SelectedItems;
    if (say) xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 125, "2539-009 No jobs are selected.\n"));
    return 0;
}

void show_or_say(char **lines, const char *title, int help, int set, int number, const char *failure) {
    if (!lines) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, set, number, failure);
        return;
    }
    tkStringsPopup(lines, title, help);
    free_strings(lines);
}

// The text of an XmString (the caller frees it with XtFree).
char *selection_text(XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    return text;
}

// A choice list of `names` that is destroyed when it is left.
Widget choices(const char *label, const char *name, const char *title, const std::vector<std::string> &names,
               XtCallbackProc ok, int help, int must_match) {
    std::vector<XmString> items;
    for (const std::string &n : names)
        items.push_back(XmStringCreateLocalized(const_cast<char *>(n.c_str())));
    Widget box = tkCreateChoicesBox(toplevel, label, name, title, int(items.size()), items.data(), ok, ok,
                                    help, must_match, nullptr, 0, nullptr);
    for (XmString s : items) XmStringFree(s);
    XtVaSetValues(XtParent(box), XmNdeleteResponse, XmDESTROY, nullptr);
    XtAddCallback(
        box, XmNcancelCallback, [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); },
        nullptr);
    return box;
}

void close_choices(Widget w) {
    if (w && XtParent(w)) XtDestroyWidget(XtParent(w));
}

// With `prompt` on, the question whose Yes runs `action` with `value`;
// with it off the action at once.
void confirm(int qset, int question, const char *question_text, int tset, int title, const char *title_text,
             XtCallbackProc action, intptr_t value) {
    XtPointer data = reinterpret_cast<XtPointer>(value);
    if (!app_data.prompt) {
        action(nullptr, data, nullptr);
        return;
    }
    tkQuestionDialogue(toplevel, "verify", cat(tset, title, title_text), cat(qset, question, question_text),
                       action, data, nullptr, nullptr);
}

}  // namespace

void job_refresh_later(int seconds) {
    refresh_timers.push_back(
        XtAppAddTimeOut(AppContext, (unsigned long)(seconds * 1000), refresh_cb, nullptr));
}

void job_refresh_cancel() {
    for (XtIntervalId id : refresh_timers) XtRemoveTimeOut(id);
    refresh_timers.clear();
}

// ---------------------------------------------------------------- cancel, priority, hold

void jobReallyCancel(Widget, XtPointer, XtPointer) {
    cmdSendJobCommand("cvcancel ", 1, 1, 0, 3);
    job_refresh_later(1);
}

void JobCancel(Widget, XtPointer, XtPointer) {
    if (selected())
        confirm(CV_CAT(34, 7, "Cancel selected jobs. Are you sure?"), CV_CAT(34, 66, "Cancel Job"),
                jobReallyCancel, 0);
}

void JobPrioSelectCb(char *text, XtPointer) {
    const char *v = text ? text : "";
    std::string line = std::string(v[0] == '+' || v[0] == '-' ? "cvprio " : "cvprio -p ") + cmd_quote(v);
    cmdSendJobCommand(line.c_str(), 1, 1, 0, 1);
    job_refresh_later(1);
}

void jobReallySetPriority(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 73, nullptr, JobPrioSelectCb, tkDgto, reinterpret_cast<XtPointer>(1),
             cat(CV_CAT(34, 51, "Priority")), 85);
}

void JobPriority(Widget, XtPointer, XtPointer) {
    if (selected())
        confirm(CV_CAT(34, 6, "Change priority on selected jobs?"), CV_CAT(34, 65, "Actions"),
                jobReallySetPriority, 0);
}

void jobReallyHold(Widget, XtPointer which, XtPointer) {
    switch (reinterpret_cast<intptr_t>(which)) {
        case 0:
            cmdSendJobCommand("cvhold ", 1, 1, 0, 3);
            break;
        case 1:
            cmdSendJobCommand("cvhold -s", 1, 1, 0, 2);
            break;
        case 2:
            cmdSendJobCommand("cvhold -r", 1, 1, 0, 3);
            break;
        default:
            break;
    }
    job_refresh_later(1);
}

void JobHold(Widget, XtPointer which, XtPointer) {
    switch (reinterpret_cast<intptr_t>(which)) {
        case 0:
            if (selected())
                confirm(CV_CAT(34, 8, "Place selected jobs in HOLD.  Are you sure?"), CV_CAT(34, 67, "Hold"),
                        jobReallyHold, 0);
            break;
        case 1:
            if (selected())
                confirm(CV_CAT(34, 9, "Place selected jobs in System HOLD.  Are you sure?"),
                        CV_CAT(34, 67, "Hold"), jobReallyHold, 1);
            break;
        case 2:
            if (selected())
                confirm(CV_CAT(34, 10, "Release selected jobs from HOLD.  Are you sure?"),
                        CV_CAT(34, 67, "Hold"), jobReallyHold, 2);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- typed modifications

namespace {

enum Check { TEXT, DIGITS, SIGNED };
struct ValueEntry {
    int label;  // set 35
    int set, title;
    const char *title_text;
    int help;
    int check;
    const char *base;     // before the value's word
    const char *in_word;  // the value's word: in_word, the value, after
    const char *after;
};

void run_entry(const ValueEntry &e, const char *text) {
    std::string word = std::string(e.in_word) + (text ? text : "") + e.after;
    std::string line = e.base + cmd_quote(word);
    cmdSendJob1by1Command(line.c_str(), 1, 1, 0, 1);
    job_refresh_later(1);
}

void ask_entry(const ValueEntry &e, PromptHandler ok) {
    if (!selected()) return;
    tkPrompt(toplevel, e.label, nullptr, ok, e.check == TEXT ? nullptr : tkDgto,
             e.check == SIGNED ? reinterpret_cast<XtPointer>(1) : nullptr, cat(e.set, e.title, e.title_text),
             e.help);
}

const ValueEntry kCpus = {231, CV_CAT(34, 113, "Consumable Cpus"), 232, DIGITS, "cvmodify -c ", "", ""};
const ValueEntry kMemory = {233, CV_CAT(34, 114, "Consumable Memory"), 234, DIGITS, "cvmodify -m ", "", ""};
const ValueEntry kClass = {250, CV_CAT(34, 127, "Class Name"), 251, TEXT, "cvmodify -C ", "", ""};
const ValueEntry kAccount = {252, CV_CAT(34, 128, "Account Number"), 253, TEXT, "cvmodify -a ", "", ""};
const ValueEntry kExtWC = {254, CV_CAT(34, 129, "Extendd Wallclock limits"), 255, SIGNED, "cvmodify -W ", "",
                           ""};
const ValueEntry kQSysprio = {261, CV_CAT(34, 140, "Modify Job Priority"), 260, SIGNED, "cvmodify -s ", "",
                              ""};
const ValueEntry kVqSize = {
    281, CV_CAT(34, 159, "Modify Vel Quon Size"), 282, TEXT, "cvmodify -k ", "vq_size=", ""};
const ValueEntry kVqShape = {
    283, CV_CAT(34, 160, "Modify Vel Quon Shape"), 284, TEXT, "cvmodify -k ", "vq_shape=", ""};
const ValueEntry kVqConnection = {
    285, CV_CAT(34, 161, "Modify Vel Quon Connection"), 286, TEXT, "cvmodify -k ", "vq_connection=", ""};
const ValueEntry kVqRotate = {
    287, CV_CAT(34, 162, "Modify Vel Quon Rotate"), 288, TEXT, "cvmodify -k ", "vq_rotate=", ""};
const ValueEntry kVqPartition = {
    289, CV_CAT(34, 163, "Modify Vel Quon Partition"), 290, TEXT, "cvmodify -k ", "vq_partition=", ""};
const ValueEntry kVqRequirement = {
    292, CV_CAT(34, 179, "Modify Vel Quon Requirement"), 307, TEXT, "cvmodify -k ", "vq_requirements=(", ")"};

}  // namespace

// Each entry's prompt, and the prompt's OK that runs the line.
#define VALUE_ENTRY(menu, ok, entry)                           \
    void ok(char *text, XtPointer) { run_entry(entry, text); } \
    void menu(Widget, XtPointer, XtPointer) { ask_entry(entry, ok); }

VALUE_ENTRY(JobModCpus, JobModCpusSelectCb, kCpus)
VALUE_ENTRY(JobModMemory, JobModMemorySelectCb, kMemory)
VALUE_ENTRY(JobModClass, JobModClassSelectCb, kClass)
VALUE_ENTRY(JobModAccount, JobModAccountSelectCb, kAccount)
VALUE_ENTRY(JobModExtWC, JobModExtWCSelectCb, kExtWC)
VALUE_ENTRY(JobModQSysprio, JobModQSysprioCb, kQSysprio)
VALUE_ENTRY(JobModVqSize, JobModVqSizeSelectCb, kVqSize)
VALUE_ENTRY(JobModVqShape, JobModVqShapeSelectCb, kVqShape)
VALUE_ENTRY(JobModVqConnection, JobModVqConnectionSelectCb, kVqConnection)
VALUE_ENTRY(JobModVqRotate, JobModVqRotateSelectCb, kVqRotate)
VALUE_ENTRY(JobModVqPartition, JobModVqPartitionSelectCb, kVqPartition)
VALUE_ENTRY(JobModVqRequirement, JobModVqRequirementSelectCb, kVqRequirement)

// ---------------------------------------------------------------- preemption

namespace {

struct PreemptEntry {
    intptr_t value;
    int set, question;
    const char *question_text;
    const char *line;
    int each;      // one line per step
    int only_one;  // with confirmation on, exactly one step
};

// The "x" forms of the GANG entries (3 and 4) are run as the "-p" forms:
// the modify command has no "x" option.
const PreemptEntry kPreempt[] = {
    {1, CV_CAT(34, 118, "Preempt selected jobs.  Are you sure?"), "cvpreempt ", 1, 0},
    {10, CV_CAT(34, 135, "Preempt selected jobs using suspend.  Are you sure?"), "cvpreempt -m su", 1, 0},
    {11, CV_CAT(34, 136, "Preempt selected jobs using vacate.  Are you sure?"), "cvpreempt -m vc", 1, 0},
    {12, CV_CAT(34, 137, "Preempt selected jobs using remove.  Are you sure?"), "cvpreempt -m rm", 1, 0},
    {13, CV_CAT(34, 138, "Preempt selected jobs using system hold.  Are you sure?"), "cvpreempt -m sh", 1, 0},
    {14, CV_CAT(34, 139, "Preempt selected jobs using user hold.  Are you sure?"), "cvpreempt -m uh", 1, 0},
    {2, CV_CAT(34, 119, "Resume selected preempted jobs.  Are you sure?"), "cvpreempt -r", 1, 0},
    {3, CV_CAT(34, 120, "Prevent preemption of selected job.  Are you sure?"), "cvmodify -p nopreempt", 0, 1},
    {5, CV_CAT(34, 120, "Prevent preemption of selected job.  Are you sure?"), "cvmodify -p nopreempt", 0, 1},
    {4, CV_CAT(34, 131, "Undo prevent preemption of selected job.  Are you sure?"), "cvmodify -p preempt", 0,
     1},
    {6, CV_CAT(34, 131, "Undo prevent preemption of selected job.  Are you sure?"), "cvmodify -p preempt", 0,
     1},
};

const PreemptEntry *preempt_entry(intptr_t value) {
    for (const PreemptEntry &e : kPreempt)
        if (e.value == value) return &e;
    return nullptr;
}

}  // namespace

void jobReallyModify(Widget, XtPointer which, XtPointer) {
    if (const PreemptEntry *e = preempt_entry(reinterpret_cast<intptr_t>(which))) {
        if (e->each)
            cmdSendJob1by1Command(e->line, 1, 1, 0, 2);
        else
            cmdSendJobCommand(e->line, 1, 1, 0, 2);
    }
    job_refresh_later(1);
}

void JobModify(Widget, XtPointer which, XtPointer) {
    const PreemptEntry *e = preempt_entry(reinterpret_cast<intptr_t>(which));
    if (!e || !selected()) return;
    if (e->only_one && app_data.prompt && cmd_N_SelectedItems > 1) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 286,
                   "2539-199 More than one job is selected.  Select only one and rerun the command.\n"));
        return;
    }
    confirm(e->set, e->question, e->question_text, CV_CAT(34, 125, "Control Preemption"), jobReallyModify,
            e->value);
}

// ---------------------------------------------------------------- checkpoint, reservations

void JobCkpt(Widget, XtPointer, XtPointer) {
    if (selected())
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(1, 84, "%1$s: 2512-049 Version %2$s of Corvane for Linux does not support %3$s.\n"),
            MyName, CV_RELEASE_TEXT, "checkpointing jobs");
    job_refresh_later(7);
}

void JobBindCb(Widget w, XtPointer, XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    if (cb && cb->reason == XmCR_NO_MATCH) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 305, "2539-122 The value entered does not match an existing reservation ID.\n"));
        close_choices(w);
        return;
    }
    char *id = selection_text(call);
    std::string line = "cvbind -R " + cmd_quote(id ? id : "");
    XtFree(id);
    close_choices(w);
    cmdSendJobCommand(line.c_str(), 1, 1, 0, 1);
    job_refresh_later(1);
}

// The ids of the reservations a step may be bound to (not cancelled, not
// complete), cut to 24 characters; false after the message when there
// are none or they cannot be had.
bool bindable_reservations(std::vector<std::string> &ids) {
    auto error = [] {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 307, "2539-124 Error receiving reservation data.\n"));
    };
    auto none = [] {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 308, "There are no reservations to bind jobs to.\n"));
    };
    void *query = cv_query(CV_QUERY_RESERVATIONS);
    if (!query) {
        error();
        xcorv_dprintf(D_FULLDEBUG, "cv_query(RESERVATIONS) did not return an object.\n ");
        return false;
    }
    int rc = cv_set_request(query, 1, nullptr, 0);
    if (rc == -1) {
        error();
        xcorv_dprintf(D_FULLDEBUG, "cv_set_request for RESERVATIONS error is %1$ld.\n", long(rc));
        cv_deallocate(query);
        return false;
    }
    int count = 0, err = 0;
    void *r = cv_get_objs(query, 2, nullptr, &count, &err);
    bool ok = true;
    if (err == -6) {
        none();
        ok = false;
    } else if (err != 0) {
        error();
        xcorv_dprintf(D_FULLDEBUG, "cv_get_objs error is %1$ld.\n", long(err));
        ok = false;
    } else if (!r || count == 0) {
        none();
        ok = false;
    }
    for (; ok && r; r = cv_next_obj(query)) {
        int state = 0;
        rc = cv_get_data(r, 3807, &state);
        if (rc != 0) {
            xcorv_dprintf(D_FULLDEBUG, "JobBind: rc = %ld trying to get reservation status.\n", long(rc));
            continue;
        }
        if (state == Reservation::CANCEL || state == Reservation::COMPLETE) continue;
        char *id = nullptr;
        rc = cv_get_data(r, 3800, &id);
        if (rc != 0) {
            xcorv_dprintf(D_FULLDEBUG, "JobBind: rc = %ld trying to get reservation ID.\n", long(rc));
            continue;
        }
        ids.push_back(std::string(id ? id : "").substr(0, 24));
        free(id);
    }
    cv_free_objs(query);
    cv_deallocate(query);
    return ok;
}

void JobBind(Widget, XtPointer, XtPointer) {
    if (!selected()) return;
    std::vector<std::string> ids;
    if (!bindable_reservations(ids)) return;
    choices(cat(CV_CAT(34, 133, "Select a Reservation ID")), "Res_ID_selection",
            cat(CV_CAT(34, 134, "Bind to Reservation")), ids, JobBindCb, 258, 1);
}

void JobUnBind(Widget, XtPointer, XtPointer) {
    if (!selected()) return;
    cmdSendJobCommand("cvbind -r ", 1, 1, 0, 1);
    job_refresh_later(1);
}

// ---------------------------------------------------------------- details and reports

void JobExStatus(Widget, XtPointer, XtPointer) {
    if (selected())
        show_or_say(cmdFormatExStatus(0), cat(CV_CAT(34, 96, "Job Extended Status")), 152,
                    CV_CAT(33, 127, "2539-011 Could not get Status for selected jobs.\n"));
}

void JobDetails(Widget, XtPointer, XtPointer) {
    if (selected())
        show_or_say(cmdJobDetails(), cat(CV_CAT(34, 94, "Job Details")), 61,
                    CV_CAT(33, 126, "2539-010 Could not get details for selected jobs.\n"));
}

void JobExDetails(Widget, XtPointer, XtPointer) {
    if (selected())
        show_or_say(cmdFormatExStatus(1), cat(CV_CAT(34, 95, "Job Extended Details")), 151,
                    CV_CAT(33, 126, "2539-010 Could not get details for selected jobs.\n"));
}

namespace {

// The selected steps' ids, blank-separated ("a b c"; `leading`: each after
// a blank).
std::string step_list(bool leading) {
    std::string ids;
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (Proc *r = cmd_selected_proc(i)) ids += (leading || !ids.empty() ? " " : "") + cmd_step_id(r);
    return ids;
}

}  // namespace

char **cmdJobStatusReport(const char *host) {
    std::string line = "cvq ";
    if (host) {
        if (!cmd_name_usable(host)) return nullptr;
        line += "-h " + cmd_quote(host) + " ";
    }
    line += "-s " + step_list(false) + " 2>/dev/null";
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    return cmd_capture(line.c_str(), CAPTURE_PIECE, nullptr);
}

void JobStatusReport(Widget, XtPointer, XtPointer) {
    if (selected())
        show_or_say(cmdJobStatusReport(nullptr), cat(CV_CAT(34, 97, "Job Status Report")), 114,
                    CV_CAT(33, 128, "2539-012 Could not get Report for selected jobs.\n"));
}

void jobResUse_cb(Widget w, XtPointer, XtPointer call) {
    char *host = selection_text(call);
    std::string chosen = host ? host : "";
    XtFree(host);
    close_choices(w);
    show_or_say(cmdJobResUse(chosen.c_str()), cat(CV_CAT(34, 122, "Job Resource Use")), 235,
                CV_CAT(33, 128, "2539-012 Could not get Report for selected jobs.\n"));
}

void JobResUse(Widget, XtPointer, XtPointer) {
    if (!selected(false)) {
        show_or_say(cmdSendJobCommand("cvq -w ", 0, 0, 1, 1), cat(CV_CAT(34, 122, "Job Resource Use")), 235,
                    CV_CAT(33, 128, "2539-012 Could not get Report for selected jobs.\n"));
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < cmd_NallMachines; ++i)
        if (cmd_WholeStatusList && cmd_WholeStatusList[i] && cmd_WholeStatusList[i]->name)
            names.push_back(cmd_WholeStatusList[i]->name);
    choices(cat(CV_CAT(34, 123, "Select a host or blank for no host")), "mach_selection",
            cat(CV_CAT(34, 124, "Resource Use Statistics on Host")), names, jobResUse_cb, 236, 0);
}

// ---------------------------------------------------------------- Vel Quon job status

char **cmdJobStatusVQ(int) {
    std::string line = "cvq -b " + step_list(true) + X_option;
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    return cmd_capture(line.c_str(), CAPTURE_PIECE, nullptr);
}

void JobStatusVQ(Widget, XtPointer, XtPointer) {
    selected(false);
    show_or_say(cmdJobStatusVQ(0), cat(CV_CAT(34, 169, "Vel Quon Job Status")), 298,
                CV_CAT(33, 126, "2539-010 Could not get details for selected jobs.\n"));
}

// ---------------------------------------------------------------- favouring

void cmdJobOrderUser(const char *users, int selection) {
    if (!Is_Ravlin_Administrator) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 166, "2539-057 Only the Corvane administrator may order users.\n"));
        return;
    }
    if (selection != 0 && selection != 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n"),
                      long(selection));
        return;
    }
    std::string line = selection ? "cvfavoruser -q -u " : "cvfavoruser -q ";
    for (const std::string &u : split_words(users)) line += cmd_quote(u) + " ";
    if (selection)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 96, "Removing favor from users: %s\n"), users);
    else
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 95, "Favoring users: %s\n"), users);
    cmdSendJobCommand(line.c_str(), 0, 0, 0, 2);
}

void JobOrderUserCb(char *text, XtPointer) {
    if (!text || split_words(text).empty()) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 135, "No user specified.  Order user not performed\n"));
        return;
    }
    cmdJobOrderUser(text, JobOrderUserSelection);
    job_refresh_later(1);
}

void JobOrderUser(Widget, XtPointer which, XtPointer) {
    if (!Is_Ravlin_Administrator) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 136, "2539-020 Only the Corvane administrator may order users\n"));
        return;
    }
    JobOrderUserSelection = int(reinterpret_cast<intptr_t>(which));
    tkPrompt(toplevel, 77, nullptr, JobOrderUserCb, nullptr, nullptr, cat(CV_CAT(34, 56, "Order by User")),
             89);
}

void cmdJobOrderProc(int value) {
    if (cmd_N_SelectedItems <= 0) return;
    if (!Is_Ravlin_Administrator) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 164, "2539 -054 Only the Corvane administrator may order jobs.\n"));
        return;
    }
    if (value != 0 && value != 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n"),
                      long(value));
        return;
    }
    if (value)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 93, "Removing favor from jobs:\n"));
    else
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 92, "Favoring jobs:\n"));
    cmdSendJobCommand(value ? "cvfavorjob -q -u " : "cvfavorjob -q ", 1, 1, 0, 2);
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (Proc *r = cmd_selected_proc(i))
            xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 94, "   Job %1$s.%2$ld.%3$ld\n"),
                          r->schedd_host ? r->schedd_host : "", long(r->job_number), long(r->step_number));
}

void JobOrderProc(Widget, XtPointer which, XtPointer) {
    selected(false);
    cmdJobOrderProc(int(reinterpret_cast<intptr_t>(which)));
    job_refresh_later(1);
}

// ---------------------------------------------------------------- move to another cluster

void JobMoveCb(Widget w, XtPointer, XtPointer call) {
    char *cluster = selection_text(call);
    std::string line = "cvmovejob -C " + cmd_quote(cluster ? cluster : "") + " -j ";
    XtFree(cluster);
    close_choices(w);
    cmdSendJob1by1(line.c_str(), 1, 1, 0, 2);
    job_refresh_later(1);
}

void JobMove(Widget, XtPointer, XtPointer) {
    if (!selected()) return;
    if (config_info.cluster_count == 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 315, "Only one cluster is configured.\n"));
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < config_info.cluster_count && i < 10; ++i) {
        const char *n = config_info.cluster_names[i];
        if (n && !(config_info.local_cluster && strcasecmp(n, config_info.local_cluster) == 0))
            names.push_back(n);
    }
    choices(cat(CV_CAT(34, 145, "Select Target Cluster")), "cluster_select",
            cat(CV_CAT(34, 144, "Move Job to Another Cluster")), names, JobMoveCb, 267, 0);
}

// ---------------------------------------------------------------- selection

void tk_line_select(Widget list, XtPointer deselect) {
    if (!list) return;
    if (deselect)
        tkListDeselectAll(list);
    else
        tkListSelectAll(list);
}

void JobLineSelect(Widget, XtPointer deselect, XtPointer) { tk_line_select(job_status, deselect); }

void UserJobDefined(Widget, XtPointer n, XtPointer) { user_job_defined(reinterpret_cast<intptr_t>(n)); }
