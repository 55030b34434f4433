// The window side of the two lists: their refresh, the Select menus with
// their prompts, and the Sort menus with the sort windows' callbacks.
#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"

// Connects the menus, prompts and sort windows with the command layer, which supplies the rows,
// and passes the results to the two list widgets. A prompted job selection goes from JobSelect to
// a callback that has the value parsed, stores it and calls JobRefresh; machine selections are
// stored without a parsing step. The filter code is switched before the prompt appears, so the
// previous code is saved first and put back when the entry is empty or refused. Sort choices
// reorder rows already held and fetch again only for a few keys. The two counters rise with every
// refresh call, even one that returns early.
int job_refresh_count = 0, host_refresh_count = 0;

namespace {

// Cleared at the start of the first refresh, so the starting selection is set up once and is not
// tried again, even if its value was refused.
bool job_first_refresh = true, host_first_refresh = true;
// The keys last chosen through the sort functions below, with -1 for none yet. They are kept apart
// from the JobSortParameters and MachineSortParameters globals, which the sort windows and the
// Show functions read.
int last_job_primary = -1, last_job_secondary = -1, last_host_primary = -1, last_host_secondary = -1;

const unsigned long long MSG = D_ALWAYS | D_NLS;

// Each stored selection string is a heap copy owned by its global pointer. The old copy is freed
// before the new one is made, so text must not point into the stored string; null clears it.
void replace_text(char *&stored, const char *text) {
    free(stored);
    stored = text ? xq_strdup(text) : nullptr;
}

// The stored value of the current selection code.
const char *stored_value(int code) {
    // Follows the grouping of the filter codes: 0 to 2 go by user, 3 to 5 by machine, 6 by job
    // identifier and 10 to 12 by group.
    if (code <= 2) return JobUserSelectionString;
    if (code <= 5) return JobHostSelectionString;
    if (code == 6) return JobSelectionString;
    if (code >= 10 && code <= 12) return JobGroupSelectionString;
    // Codes 7 to 9, running, idle and all jobs, take no value.
    return nullptr;
}

// Back to the filter before the menu entry, with its query parameters.
void restore_job_filter() {
    // The code goes back first, because stored_value chooses the string by it: with an old code of
    // 4 the machine string is parsed again, not the user string.
    JobSelectionParameters = oldJobSelectionParameters;
    cmdParseQueryParms(stored_value(JobSelectionParameters));
}

// Copies the characters into a std::string, since the library string they belong to ends with this
// function.
std::string official_host_name() {
    string h = cv_local_hostname();
    return h.chars();
}

// The set, number and default text are the three arguments that CV_CAT expands to, so a call is
// written title(CV_CAT(...)).
const char *title(int set, int number, const char *def) { return xcorv_catgets(catd, set, number, def); }

// The three prompted values of the job filters: empty, a refused
// expression, a value the query parameters refuse.
void job_value(char *text, char **stored, int empty_set, int empty_number, const char *empty_text) {
    // Nothing has been parsed at this point, so putting the code back is enough; the query
    // parameters still belong to the previous filter.
    if (!text || !*text) {
        JobSelectionParameters = oldJobSelectionParameters;
        xcorv_dprintf(MSG, catd, empty_set, empty_number, empty_text);
        return;
    }
    // Only text that begins with a parenthesis is treated as an expression and checked; a plain
    // name goes straight to the parser. A refused expression also leaves the query parameters
    // untouched.
    if (text[0] == '(' && regcheck(text) != 0) {
        JobSelectionParameters = oldJobSelectionParameters;
        xcorv_dprintf(MSG, catd, CV_CAT(33, 130, "2539-014 The selection parameter was not changed.\n"));
        return;
    }
    // Parsing comes before storing. A refused value thus leaves the stored string as it was, and
    // restore_job_filter can still parse it to get the earlier query back.
    if (cmdParseQueryParms(text)) {
        replace_text(*stored, text);
        JobRefresh(nullptr, nullptr, nullptr);
    } else {
        restore_job_filter();
    }
}

}  // namespace

// Has the callback signature so that widgets can call it, but ignores its arguments; code here
// calls it with nulls. The first call turns the resources into the starting filter, and later
// calls only fetch and show.
void JobRefresh(Widget, XtPointer, XtPointer) {
    ++job_refresh_count;
    if (job_first_refresh) {
        job_first_refresh = false;
        const char *name = app_data.job_select_name;
        const char *machine = app_data.job_select_machine;
        const char *group = app_data.job_select_group;
        std::string host = official_host_name();
        // The words "yourname", "yourmachine" and "yourgroup" in the resources stand for the
        // user's own values and are replaced before anything is stored.
        if (name && strcmp(name, "yourname") == 0) name = MyUserName;
        if (machine && strcmp(machine, "yourmachine") == 0) machine = host.c_str();
        char *group_default = nullptr;
        // group_default remembers the allocated string on its own, so that the free below releases
        // only that one and not the text held by app_data.
        if (group && strcmp(group, "yourgroup") == 0) group = group_default = cmdGetGroupDefault(MyUserName);
        replace_text(JobUserSelectionString, name);
        replace_text(JobHostSelectionString, machine);
        replace_text(JobGroupSelectionString, group);
        free(group_default);
        int f = app_data.job_filter;
        // Gives a cancelled or refused selection a code to go back to from the start.
        oldJobSelectionParameters = f;
        int ok = 1;
        if (f >= 0 && f <= 2) {
            JobSelectionParameters = f;
            // Used when no name came from the resources, so that a filter by user has a value to
            // parse.
            if (!JobUserSelectionString) JobUserSelectionString = xq_strdup(MyUserName);
            ok = cmdParseQueryParms(JobUserSelectionString);
        } else if (f >= 3 && f <= 5) {
            JobSelectionParameters = f;
            // Falls back to the local machine's name in the same way.
            if (!JobHostSelectionString) JobHostSelectionString = xq_strdup(host.c_str());
            ok = cmdParseQueryParms(JobHostSelectionString);
        } else if (f >= 10 && f <= 12) {
            JobSelectionParameters = f;
            // The returned string is kept without another copy: the global takes ownership, and a
            // later replace_text frees it.
            if (!JobGroupSelectionString) JobGroupSelectionString = cmdGetGroupDefault(MyUserName);
            ok = cmdParseQueryParms(JobGroupSelectionString);
        } else {
            // Code 6 needs a job identifier, which no resource supplies here, so the list starts
            // with all jobs, code 9. Codes 7 to 9 are taken as they are and parsed without a
            // value.
            JobSelectionParameters = f == 6 ? 9 : f;
            cmdParseQueryParms(nullptr);
        }
        // A refused starting value skips this fetch. The next call goes past the block, as the
        // flag is already cleared, and fetches normally.
        if (!ok) return;
    }
    cmdJobList();
    // The rows and their count are read after cmdJobList, which brings them up to date. The
    // widgets are tested because a refresh can be called without them.
    if (job_status) tkListRefresh(job_status, cmd_ProcStrings, cmd_Nprocs);
    if (job_header) tkHeaderReset(job_header);
}

// Works like JobRefresh without any resources to evaluate, as the machine filter has a fixed
// start.
void HostRefresh(Widget, XtPointer, XtPointer) {
    ++host_refresh_count;
    if (host_first_refresh) {
        host_first_refresh = false;
        // Code 8 shows all machines, as MachineShowQueryParms reports it.
        HostSelectionParameters = 8;
    }
    cmdStatusList();
    if (machine_status) tkListRefresh(machine_status, cmd_StatusStrings, cmd_Nmachines);
    if (machine_header) tkHeaderReset(machine_header);
}

// Undoes the switch of the filter code that JobSelect makes ahead of the prompt. Only the code
// goes back; nothing is parsed or fetched, because the list still shows the earlier selection.
void JobResetSelect() { JobSelectionParameters = oldJobSelectionParameters; }
void HostResetSelect() { HostSelectionParameters = oldHostSelectionParameters; }

// The menu entry passes its filter code as client data, a number held in a pointer and not an
// address. The current code is saved before it is replaced, as the callbacks and JobResetSelect
// rely on it.
void JobSelect(Widget, XtPointer client, XtPointer) {
    int filter = int(reinterpret_cast<intptr_t>(client));
    oldJobSelectionParameters = JobSelectionParameters;
    JobSelectionParameters = filter;
    if (filter > 12 || filter < 0) {
        xcorv_dprintf(MSG, catd, CV_CAT(33, 134, "2539-018 Internal error: %1$ld is not a valid filter.\n"),
                      long(filter));
        return;
    }
    // These three filters need no value, so the list is refreshed at once instead of after a
    // prompt.
    if (filter >= 7 && filter <= 9) {
        if (cmdParseQueryParms(nullptr)) JobRefresh(nullptr, nullptr, nullptr);
        return;
    }
    // Job prompts pass 1 here and the machine prompts in MachineSelect pass 2, which tells the two
    // kinds apart.
    XtPointer reset = reinterpret_cast<XtPointer>(intptr_t(1));
    // The chain depends on the returns above: with 7 to 9 and the invalid codes gone, whatever
    // reaches the last branch is 10 to 12, the group filters.
    if (filter <= 2)
        tkPrompt(toplevel, 74, JobUserSelectionString, JobUserSelectCb, nullptr, reset,
                 title(CV_CAT(34, 52, "Select by User")), 86);
    else if (filter <= 5)
        tkPrompt(toplevel, 75, JobHostSelectionString, JobHostSelectCb, nullptr, reset,
                 title(CV_CAT(34, 53, "Select by Machine")), 87);
    else if (filter == 6)
        tkPrompt(toplevel, 76, JobSelectionString, JobSelectCb, nullptr, reset,
                 title(CV_CAT(34, 55, "By Job ID")), 88);
    else
        tkPrompt(toplevel, 173, JobGroupSelectionString, JobGroupSelectCb, nullptr, reset,
                 title(CV_CAT(34, 54, "Select by Group")), 174);
}

// This and the next two callbacks differ only in the string they store and in the message for an
// empty entry; CV_CAT supplies the last three arguments of job_value.
void JobUserSelectCb(char *text, XtPointer) {
    job_value(text, &JobUserSelectionString,
              CV_CAT(33, 131, "2539-015 No user specified. No selection performed.\n"));
}

void JobHostSelectCb(char *text, XtPointer) {
    job_value(text, &JobHostSelectionString,
              CV_CAT(33, 129, "2539-013 No host specified. No selection performed.\n"));
}

void JobGroupSelectCb(char *text, XtPointer) {
    job_value(text, &JobGroupSelectionString,
              CV_CAT(33, 132, "2539-016 No group specified. No selection performed.\n"));
}

// Does not go through job_value: an identifier gets no check as an expression, and a refusal is
// shown in a dialogue that names the rejected text.
void JobSelectCb(char *text, XtPointer) {
    if (!text || !*text) {
        JobSelectionParameters = oldJobSelectionParameters;
        xcorv_dprintf(MSG, catd, CV_CAT(33, 133, "2539-017 No job specified. No selection performed.\n"));
        return;
    }
    // The same order as in job_value, parse and then store, so that a refusal keeps the last
    // accepted identifier.
    if (cmdParseQueryParms(text)) {
        replace_text(JobSelectionString, text);
        JobRefresh(nullptr, nullptr, nullptr);
        return;
    }
    restore_job_filter();
    char message[1024];
    // The entry can have any length, so the message is cut to the buffer, at most 1023 characters.
    snprintf(message, sizeof message,
             xcorv_catgets(
                 catd, CV_CAT(34, 175, "The selection is not changed. %1$s is not a valid job identifier.")),
             text);
    tkInformationDialogue(toplevel, "select_by_jobid", title(CV_CAT(34, 176, "Select by Job ID")), message,
                          nullptr, nullptr, 6);
}

void JobShowQueryParms(Widget, XtPointer, XtPointer) { cmdShowQueryParms(); }

// Codes 1 to 8 describe machine states and need no value, so they refresh directly; 9 and 10 first
// ask for an operating system or an architecture. The old code is saved ahead of the change for
// HostResetSelect and the callbacks.
void MachineSelect(Widget, XtPointer client, XtPointer) {
    int filter = int(reinterpret_cast<intptr_t>(client));
    oldHostSelectionParameters = HostSelectionParameters;
    HostSelectionParameters = filter;
    XtPointer reset = reinterpret_cast<XtPointer>(intptr_t(2));
    if (filter >= 1 && filter <= 8)
        HostRefresh(nullptr, nullptr, nullptr);
    else if (filter == 9)
        tkPrompt(toplevel, 110, HostOpSysSelectionString, HostOpSysSelectCb, nullptr, reset,
                 title(CV_CAT(34, 59, "Select by Operating System")), 111);
    else if (filter == 10)
        tkPrompt(toplevel, 112, HostArchSelectionString, HostArchSelectCb, nullptr, reset,
                 title(CV_CAT(34, 60, "Select by Architecture")), 113);
}

// Any text that is not empty is accepted: unlike the job callbacks there is no parsing step that
// could refuse it, so it is stored and the list is fetched at once.
void HostOpSysSelectCb(char *text, XtPointer) {
    if (!text || !*text) {
        HostSelectionParameters = oldHostSelectionParameters;
        xcorv_dprintf(MSG, catd,
                      CV_CAT(33, 148, "2539-034 No Operating System specified. No selection performed.\n"));
        return;
    }
    replace_text(HostOpSysSelectionString, text);
    HostRefresh(nullptr, nullptr, nullptr);
}

// The same steps as HostOpSysSelectCb, applied to the architecture string.
void HostArchSelectCb(char *text, XtPointer) {
    if (!text || !*text) {
        HostSelectionParameters = oldHostSelectionParameters;
        xcorv_dprintf(MSG, catd,
                      CV_CAT(33, 149, "2539-035 No Architecture specified. No selection performed.\n"));
        return;
    }
    replace_text(HostArchSelectionString, text);
    HostRefresh(nullptr, nullptr, nullptr);
}

// Reports the filter from its code alone, without asking the command layer, so a new machine
// filter needs a case here too. A code outside 1 to 10 prints nothing.
void MachineShowQueryParms(Widget, XtPointer, XtPointer) {
    switch (HostSelectionParameters) {
        case 1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 71, "All Down Machines are displayed\n"));
            break;
        case 2:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 72, "All Machines Not Down are displayed\n"));
            break;
        case 3:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 73, "All Flushed Machines are displayed\n"));
            break;
        case 4:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 74, "All Suspended Machines are displayed\n"));
            break;
        case 5:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 75, "All Drained Machines are displayed\n"));
            break;
        case 6:
            xcorv_dprintf(
                MSG, catd,
                CV_CAT(33, 76, "All Machines in the Flush, Drain or Suspend state are displayed\n"));
            break;
        case 7:
            xcorv_dprintf(
                MSG, catd,
                CV_CAT(33, 77, "All Machines not in the Flush, Drain or Suspend state are displayed\n"));
            break;
        case 8:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 68, "All Machines are displayed\n"));
            break;
        case 9:
            // A filter by operating system can be active before a value was stored, for instance
            // while its prompt is open, so null is printed as empty text.
            xcorv_dprintf(MSG, catd, CV_CAT(33, 69, "Machines with the %s operating system are displayed\n"),
                          HostOpSysSelectionString ? HostOpSysSelectionString : "");
            break;
        case 10:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 70, "Machines with %s Architecture are displayed\n"),
                          HostArchSelectionString ? HostArchSelectionString : "");
            break;
        default:
            break;
    }
}

// ---- sorting

void JobSetSort(Widget, XtPointer, XtPointer) {
    // Hands over the keys in force, so that the window can start from them.
    tkCreate_JobSort_Window(JobSortParametersPrimary, JobSortParametersSecondary);
}
void MachineSetSort(Widget, XtPointer, XtPointer) {
    tkCreate_HostSort_Window(MachineSortParametersPrimary, MachineSortParametersSecondary);
}

namespace {

// Serves both as the text for the trace and as the test of whether a key belongs to the job list.
// The numbers are those of the sort words read at start-up; keys 6, 7, 9 to 12, 14 and 15 have no
// entry here and give null.
const char *job_key_name(int key) {
    switch (key) {
        case 0:
            return "owner";
        case 1:
            return "submission time";
        case 2:
            return "usage";
        case 3:
            return "class";
        case 4:
            return "submitting machine";
        case 5:
            return "priority";
        case 8:
            return "state";
        case 13:
            return "running machine";
        case 16:
            return "no sort";
        case 17:
            return "group";
        case 18:
            return "dispatch order";
        default:
            return nullptr;
    }
}

// The same numbers read for machines: key 8 is the Startd state here but the job state in
// job_key_name. Keys 1 to 4, 13, 17 and 18 give null.
const char *host_key_name(int key) {
    switch (key) {
        case 0:
            return "name";
        case 5:
            return "priority";
        case 6:
            return "jobs running";
        case 7:
            return "active";
        case 8:
            return "Startd state";
        case 9:
            return "load average";
        case 10:
            return "keyboard idle time";
        case 11:
            return "architecture";
        case 12:
            return "operating system";
        case 14:
            return "jobs scheduled";
        case 15:
            return "Schedd state";
        case 16:
            return "no sort";
        default:
            return nullptr;
    }
}

// Shows the rows already held again, without fetching, which is enough after a re-sort.
void refresh_jobs_shown() {
    if (job_status) tkListRefresh(job_status, cmd_ProcStrings, cmd_Nprocs);
}

void refresh_hosts_shown() {
    if (machine_status) tkListRefresh(machine_status, cmd_StatusStrings, cmd_Nmachines);
}

// A key chosen in a sort window: false when it is the last one chosen
// again or not a key of the list; traced.
bool sort_choice(int key, int *last, const char *trace, const char *(*name_of)(int)) {
    // Starting from -1, key 3 is accepted; choosing 3 again returns false before anything is
    // traced, which saves a needless sort and redraw.
    if (key == *last) return false;
    *last = key;
    xcorv_dprintf(D_FULLDEBUG, "%s by (%d)\n", trace, key);
    // The caller passes the name function of its own list, so the same key can be valid for
    // machines and unknown for jobs, such as 9.
    const char *name = name_of(key);
    if (!name) {
        xcorv_dprintf(D_FULLDEBUG, "unknown called\n");
        return false;
    }
    xcorv_dprintf(D_FULLDEBUG, "%s\n", name);
    return true;
}

}  // namespace

// Each of the four sort functions changes one key and takes the other from the last choice, which
// may still be -1 for none.
void JobSort(int key) {
    if (!sort_choice(key, &last_job_primary, "JobSort", job_key_name)) return;
    cmdResortJobList(key, last_job_secondary);
    // Keys 16, no sort, and 18, dispatch order, fetch the list again after the re-sort call; for
    // the other keys the rows held are enough.
    if (key == 16 || key == 18) cmdJobList();
    refresh_jobs_shown();
}

void JobSort2(int key) {
    if (!sort_choice(key, &last_job_secondary, "Secondary JobSort", job_key_name)) return;
    cmdResortJobList(last_job_primary, key);
    // As the secondary key only 18 leads to a new fetch; 16 does not, unlike in JobSort.
    if (key == 18) cmdJobList();
    refresh_jobs_shown();
}

void HostSort(int key) {
    if (!sort_choice(key, &last_host_primary, "HostSort", host_key_name)) return;
    cmdResortMachineList(key, last_host_secondary);
    // Of the machine keys only 16, no sort, fetches the list anew, and only as the primary key.
    if (key == 16) cmdStatusList();
    refresh_hosts_shown();
}

// Works on the rows at hand for every key it accepts; it has no case that fetches.
void HostSort2(int key) {
    if (!sort_choice(key, &last_host_secondary, "Secondary HostSort", host_key_name)) return;
    cmdResortMachineList(last_host_primary, key);
    refresh_hosts_shown();
}

// Prints two messages, one for each key, so that primary and secondary are reported independently.
// -1 means that no key is set, while 16 is the explicit choice of no sort.
void job_show_sort(int primary, int secondary) {
    switch (primary) {
        case 0:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 13, "Job Sort - Primary:  job owner\n"));
            break;
        case 1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 14, "Job Sort - Primary:  submission time\n"));
            break;
        case 2:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 15, "Job Sort - Primary:  usage\n"));
            break;
        case 3:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 17, "Job Sort - Primary:  class\n"));
            break;
        case 4:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 19, "Job Sort - Primary:  submitting machine\n"));
            break;
        case 5:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 16, "Job Sort - Primary:  priority\n"));
            break;
        case 8:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 20, "Job Sort - Primary:  state\n"));
            break;
        case 13:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 21, "Job Sort - Primary:  running machine\n"));
            break;
        case 16:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 12, "Job Sort - no sort\n"));
            break;
        case 17:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 18, "Job Sort - Primary:  group\n"));
            break;
        case 18:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 22, "Job Sort - Primary:  dispatch order\n"));
            break;
        case -1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 23, "Job Sort - Primary:  none\n"));
            break;
        default:
            // The format asks for a long, hence the cast; the secondary message below uses %d and
            // takes the int as it is. Argument and format have to be changed together.
            xcorv_dprintf(MSG, catd, CV_CAT(33, 24, "Job Sort - Primary:  unknown %1$ld\n"), long(primary));
            break;
    }
    switch (secondary) {
        case 0:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 25, "Job Sort - Secondary:  job owner\n"));
            break;
        case 1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 26, "Job Sort - Secondary:  submission time\n"));
            break;
        case 2:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 27, "Job Sort - Secondary:  usage\n"));
            break;
        case 3:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 29, "Job Sort - Secondary:  class\n"));
            break;
        case 4:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 31, "Job Sort - Secondary:  submitting machine\n"));
            break;
        case 5:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 28, "Job Sort - Secondary:  priority\n"));
            break;
        case 8:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 32, "Job Sort - Secondary:  state\n"));
            break;
        case 13:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 33, "Job Sort - Secondary:  running machine\n"));
            break;
        case 16:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 36, "Job Sort - Secondary:  no sort\n"));
            break;
        case 17:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 30, "Job Sort - Secondary:  group\n"));
            break;
        case 18:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 34, "Job Sort - Secondary:  dispatch order\n"));
            break;
        case -1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 35, "Job Sort - Secondary:  none\n"));
            break;
        default:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 37, "Job Sort - Secondary:  unknown %d\n"), secondary);
            break;
    }
}

// Built like job_show_sort, with the machine keys that host_key_name knows; a key added to one of
// them needs a case in the other as well.
void machine_show_sort(int primary, int secondary) {
    switch (primary) {
        case 0:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 41, "Machine Sort - Primary:  name \n"));
            break;
        case 5:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 44, "Machine Sort - Primary:  priority \n"));
            break;
        case 6:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 42, "Machine Sort - Primary:  jobs running \n"));
            break;
        case 7:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 43, "Machine Sort - Primary:  active \n"));
            break;
        case 8:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 45, "Machine Sort - Primary:  Startd state \n"));
            break;
        case 9:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 46, "Machine Sort - Primary:  load average \n"));
            break;
        case 10:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 47, "Machine Sort - Primary:  keyboard idle time \n"));
            break;
        case 11:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 48, "Machine Sort - Primary:  architecture \n"));
            break;
        case 12:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 49, "Machine Sort - Primary:  operating system \n"));
            break;
        case 14:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 50, "Machine Sort - Primary:  jobs scheduled \n"));
            break;
        case 15:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 51, "Machine Sort - Primary:  Schedd state \n"));
            break;
        case 16:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 40, "Machine Sort - not sort\n"));
            break;
        case -1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 52, "Machine Sort - Primary:  none \n"));
            break;
        default:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 53, "Machine Sort - Primary:  %1$ld \n"), long(primary));
            break;
    }
    // Runs whatever the first switch printed, so an unknown primary key does not hide the
    // secondary one.
    switch (secondary) {
        case 0:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 54, "Machine Sort - Secondary:  name \n"));
            break;
        case 5:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 57, "Machine Sort - Secondary:  priority \n"));
            break;
        case 6:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 55, "Machine Sort - Secondary:  jobs running \n"));
            break;
        case 7:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 56, "Machine Sort - Secondary:  active \n"));
            break;
        case 8:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 58, "Machine Sort - Secondary:  Startd state \n"));
            break;
        case 9:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 59, "Machine Sort - Secondary:  load average \n"));
            break;
        case 10:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 60, "Machine Sort - Secondary:  keyboard idle time \n"));
            break;
        case 11:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 61, "Machine Sort - Secondary:  architecture \n"));
            break;
        case 12:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 62, "Machine Sort - Secondary:  operating system \n"));
            break;
        case 14:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 63, "Machine Sort - Secondary:  jobs scheduled \n"));
            break;
        case 15:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 64, "Machine Sort - Secondary:  Schedd state \n"));
            break;
        case 16:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 65, "Machine Sort - Secondary:  No sort \n"));
            break;
        case -1:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 66, "Machine Sort - Secondary:  none \n"));
            break;
        default:
            xcorv_dprintf(MSG, catd, CV_CAT(33, 67, "Machine Sort - Secondary:  unknown %1$ld \n"),
                          long(secondary));
            break;
    }
}

// Reads the sort parameters that JobSetSort also passes to its window, not the last choices kept
// in this file.
void JobShowSort(Widget, XtPointer, XtPointer) {
    job_show_sort(JobSortParametersPrimary, JobSortParametersSecondary);
}
void MachineShowSort(Widget, XtPointer, XtPointer) {
    machine_show_sort(MachineSortParametersPrimary, MachineSortParametersSecondary);
}
