// Machines-window actions: the daemon controls of the Admin menu (cvctl on
// each selected machine, or the master program started there), Start All
// and Stop All, Capture, and the Actions menu's detail texts and daemon
// lookups.
//
// Machine names come from the cluster and enter every line quoted; a name
// beginning with "-" is refused, so that it can never be read as an option
// of cvctl or of the remote shell.
#include <Xm/List.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "corv_monitor/admin.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/api/HostNames.h"

// ---- helpers of the command lines

std::string cmd_quote_words(const char *text) {
    std::string r;
    for (const std::string &w : split_words(text)) {
        if (!r.empty()) r += " ";
        r += cmd_quote(w);
    }
    return r;
}

std::vector<std::string> cmd_selected_machines() {
    std::vector<std::string> names;
    if (!machine_status) return names;
    tkGetSelectedItems(machine_status, cmd_StatusStrings);
    for (int i = 0; i < cmd_N_SelectedItems; ++i) {
        int index = cmd_SelectedItems[i];
        if (index >= 0 && index < cmd_Nmachines && cmd_StatusList[index] && cmd_StatusList[index]->name)
            names.push_back(cmd_StatusList[index]->name);
    }
    return names;
}

std::string cmd_rsh_program() {
    CvCluster *cluster = CvConfigTree::this_cluster;
    const char *v = cluster ? cluster->get_string(KW_CV_RSH_COMMAND) : nullptr;
    if (!v || !*v || strcmp(v, "default") == 0) return "/usr/bin/rsh";
    return v;
}

namespace {

std::string official_host() {
    string h = cv_local_hostname();
    return h.chars();
}

// The remote shell can be started: an absolute path to an executable
// file.
bool rsh_usable(const std::string &rsh) {
    struct stat st;
    return !rsh.empty() && rsh[0] == '/' && stat(rsh.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(rsh.c_str(), X_OK) == 0;
}

void reread_config() {
    CvConfigTree::read(CvConfigTree::default_config_path(), nullptr, nullptr, 1);
    init_params();
    xq_get_builder_config(MyUserName);
}

// The prompt labels of the administration prompts (set 35).
struct PromptLabel {
    int set, number;
    const char *text;
};
[[maybe_unused]] const PromptLabel kPromptLabels[] = {
    {CV_CAT(35, 95, "Directory of the history files (blank: the default):")},
    {CV_CAT(35, 149, "Event name of the captured data:")},
    {CV_CAT(35, 312, "Directory to save the fair share data in:")},
    {CV_CAT(35, 313, "Saved fair share file to restore:")},
    {CV_CAT(35, 321, "Spool directory whose jobs are moved:")},
};

void refresh_hosts() { HostRefresh(nullptr, nullptr, nullptr); }

void host_refresh_timeout(XtPointer, XtIntervalId *) { host_control_refresh(); }

struct Confirmation {
    int code;
    int set;
    int number;
    const char *text;
};

// The question of each control code (set 34); the texts end with a blank.
const Confirmation kConfirmations[] = {
    {16, CV_CAT(34, 16, "DRAIN Corvane Schedd on the selected machines. Are you sure? ")},
    {17, CV_CAT(34, 17, "DRAIN Corvane Startd on the selected machines. Are you sure? ")},
    {18, CV_CAT(34, 21, "RESUME Schedd on the selected machines. Are you sure? ")},
    {19, CV_CAT(34, 22, "RESUME Startd on the selected machines. Are you sure? ")},
    {69, CV_CAT(34, 11, "START Corvane on the selected machines. Are you sure? ")},
    {70, CV_CAT(34, 15, "DRAIN Corvane on the selected machines. Are you sure? ")},
    {72, CV_CAT(34, 18, "FLUSH Corvane on the selected machines. Are you sure? ")},
    {74, CV_CAT(34, 13, "RECONFIG Corvane on the selected machines. Are you sure? ")},
    {75, CV_CAT(34, 14, "RECYCLE Corvane on the selected machines. Are you sure? ")},
    {76, CV_CAT(34, 12, "STOP Corvane on the selected machines. Are you sure? ")},
    {82, CV_CAT(34, 20, "RESUME Execution on the selected machines. Are you sure? ")},
    {85, CV_CAT(34, 19, "SUSPEND All Jobs on the selected machines. Are you sure? ")},
    {119, CV_CAT(34, 130, "START Corvane DRAINED on the selected machines. Are you sure? ")},
};

const char *admin_title() { return xcorv_catgets(catd, CV_CAT(34, 68, "Admin")); }

void confirmed_control(Widget w, XtPointer code, XtPointer) {
    hostReallyControl(w, int(reinterpret_cast<intptr_t>(code)), nullptr);
}

}  // namespace

void (*host_reread_config)() = reread_config;
void (*host_control_refresh)() = refresh_hosts;

// ---- the controls

std::string host_control_keyword(int code, const char *text) {
    switch (code) {
        case 16:
            return " drain schedd";
        case 17:
            return " drain startd";
        case 18:
            return " resume schedd";
        case 19:
            return " resume startd";
        case 38:
            return " capture " + cmd_quote_words(text);
        case 70:
            return " drain";
        case 72:
            return " flush";
        case 74:
            return " reconfig";
        case 75:
            return " recycle";
        case 76:
            return " stop";
        case 82:
            return " resume";
        case 85:
            return " suspend";
        case 115:
            return " drain startd " + cmd_quote_words(text);
        case 116:
            return " resume startd " + cmd_quote_words(text);
        case 119:
            return " start drained";
        default:
            return "";
    }
}

std::string host_start_line(const char *machine, const char *official) {
    if (!config_info.master_path || !*config_info.master_path) return "";
    if (machine && official && strcmp(machine, official) == 0) return cmd_quote(config_info.master_path);
    return cmd_quote(cmd_rsh_program()) + " " + cmd_quote(machine ? machine : "") + " -n " +
           cmd_quote(config_info.master_path);
}

void HostControl(Widget w, XtPointer client, XtPointer) {
    int code = int(reinterpret_cast<intptr_t>(client));
    bool selected = !cmd_selected_machines().empty();
    if (!selected && code != 74) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 139, "2539-025 No host is selected.\n"));
        return;
    }
    if (selected && app_data.prompt) {
        for (const Confirmation &c : kConfirmations)
            if (c.code == code)
                tkQuestionDialogue(toplevel, "verify", admin_title(),
                                   xcorv_catgets(catd, c.set, c.number, c.text), confirmed_control, client,
                                   nullptr, nullptr);
        return;
    }
    hostReallyControl(w, code, nullptr);
}

void hostReallyControl(Widget, int code, const char *text) {
    cmdHostControl(code, host_control_keyword(code, text).c_str());
}

void cmdHostControl(int code, const char *keyword) {
    std::vector<std::string> machines = cmd_selected_machines();
    if (machines.empty() && code != 74) return;
    const std::string official = official_host();
    for (const std::string &m : machines) {
        if (!Is_Ravlin_Administrator) {
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 168,
                       "2539-059 Only the Corvane administrator may issue Corvane control commands\n"));
            break;
        }
        xcorv_dprintf(D_FULLDEBUG, "host = %s OfficialHostname = %s\n", m.c_str(), official.c_str());
        if (!cmd_name_usable(m.c_str())) continue;
        if (code == 69) {
            std::string line = host_start_line(m.c_str(), official.c_str());
            if (line.empty()) {
                xcorv_dprintf(
                    D_ALWAYS | D_NLS, catd,
                    CV_CAT(33, 169,
                           "2539-060 Can not find name of executable for Corv_master in config file.\n"));
                continue;
            }
            if (m != official && !rsh_usable(cmd_rsh_program())) {
                xcorv_dprintf(
                    D_ALWAYS | D_NLS, catd,
                    CV_CAT(33, 391, "The remote shell %1$s cannot be run; Corvane is not started on %2$s.\n"),
                    cmd_rsh_program().c_str(), m.c_str());
                continue;
            }
            if (tkSystem(line.c_str()))
                xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 97, "Restarting Corvane on %s\n"),
                              m.c_str());
        } else {
            std::string line = "cvctl -h " + cmd_quote(m) + (keyword ? keyword : "");
            tkSystem(line.c_str());
        }
    }
    if (code == 69 || code == 74 || code == 75) host_reread_config();
    XtAppAddTimeOut(AppContext, 5000, host_refresh_timeout, nullptr);
}

void hostReallyStartAll(Widget, XtPointer, XtPointer) {
    tkSystem("cvctl -g start");
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 78, "Restarting Corvane on all Machines.\n"));
}

void hostReallyStopAll(Widget, XtPointer, XtPointer) {
    tkSystem("cvctl -g stop");
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 39, "Stopping Corvane on all Machines.\n"));
}

void HostStartAll(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(toplevel, "verify", admin_title(),
                       xcorv_catgets(catd, CV_CAT(34, 23, "Start ALL machines. Are you sure?")),
                       hostReallyStartAll, nullptr, nullptr, nullptr);
}

void HostStopAll(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(toplevel, "verify", admin_title(),
                       xcorv_catgets(catd, CV_CAT(34, 24, "Stop ALL machines. Are you sure?")),
                       hostReallyStopAll, nullptr, nullptr, nullptr);
}

void HostCaptureCb(char *text, XtPointer) { hostReallyControl(nullptr, 38, text); }

void HostCapture(Widget, XtPointer, XtPointer) {
    if (cmd_selected_machines().empty()) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 150, "2539-036 No host selected for Capture\n"));
        return;
    }
    tkPrompt(toplevel, 149, "", HostCaptureCb, tkAscio, nullptr,
             xcorv_catgets(catd, CV_CAT(34, 61, "Capture Account Data")), 150);
}

// Drain or resume the execution daemons of the selected machines by class
// (115, 116): the classes come from the class choice.
void HostControlClass(Widget w, XtPointer code, XtPointer) {
    if (cmd_selected_machines().empty()) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 139, "2539-025 No host is selected.\n"));
        return;
    }
    tkSelectClass(w, int(reinterpret_cast<intptr_t>(code)));
}

// ---- the Actions menu

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer deselect, XtPointer) { tk_line_select(machine_status, deselect); }

void HostReportData(Widget, XtPointer, XtPointer) { tkCreate_Report_Window(); }

namespace {

struct Display {
    int need_set, need_number;  // the message without a selection (set 0: none needed)
    const char *need_text;
    char **(*builder)();
    int title_set, title_number;
    const char *title;
    int help;
    int fail_set, fail_number;  // when nothing comes back
    const char *fail_text;
};

// One display entry: the selection (and its message), the detail text
// in a popup, or the entry's message when nothing came back.
void host_display(const Display &d) {
    bool selected = !cmd_selected_machines().empty();
    if (d.need_set && !selected) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, d.need_set, d.need_number, d.need_text);
        return;
    }
    char **lines = d.builder();
    if (!lines) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, d.fail_set, d.fail_number, d.fail_text);
        return;
    }
    tkStringsPopup(lines, xcorv_catgets(catd, d.title_set, d.title_number, d.title), d.help);
    free_strings(lines);
}

#define NO_HOST_FOR_DETAILS CV_CAT(33, 142, "2539-028 No host is selected for details.\n")
#define NO_DETAILS CV_CAT(33, 143, "2539-029 Could not get details for selected machines.\n")
#define NO_CLUSTER_INFO CV_CAT(33, 313, "2539-127 Cannot get requested cluster information.\n")
#define NOTHING_NEEDED 0, 0, nullptr

}  // namespace

void HostDetails(Widget, XtPointer, XtPointer) {
    host_display({NO_HOST_FOR_DETAILS, cmdHostStatusLong, CV_CAT(34, 99, "Machine Details"), 60, NO_DETAILS});
}

void HostAdapter(Widget, XtPointer, XtPointer) {
    host_display({NO_HOST_FOR_DETAILS, cmdMachineAdapters, CV_CAT(34, 107, "Machine Adapter Information"),
                  210,
                  CV_CAT(33, 240, "2539-100 Could not get adapter information for selected machines.\n")});
}

void HostMCMs(Widget, XtPointer, XtPointer) {
    host_display(
        {NO_HOST_FOR_DETAILS, cmdMachineMCMs, CV_CAT(34, 146, "Machine MCMs Information"), 270, NO_DETAILS});
}

void HostFloatingResources(Widget, XtPointer, XtPointer) {
    host_display({NOTHING_NEEDED, cmdHostFloatingResources, CV_CAT(34, 109, "Floating Resources"), 212,
                  CV_CAT(33, 241, "2539-161 Could not get consumable floating resources.\n")});
}

void HostResources(Widget, XtPointer, XtPointer) {
    host_display({NOTHING_NEEDED, cmdHostResources, CV_CAT(34, 110, "Machine Resources"), 213,
                  CV_CAT(33, 242, "2539-162 Could not get consumable machine resources.\n")});
}

void HostStatusX(Widget, XtPointer, XtPointer) {
    host_display({NOTHING_NEEDED, cmdHostStatusX, CV_CAT(34, 142, "Cluster Status"), 279, NO_CLUSTER_INFO});
}

void HostClusters(Widget, XtPointer, XtPointer) {
    host_display(
        {NOTHING_NEEDED, cmdHostClusters, CV_CAT(34, 143, "Cluster Configuration"), 280, NO_CLUSTER_INFO});
}

void HostVersion(Widget, XtPointer, XtPointer) {
    host_display({CV_CAT(33, 145, "2539-031 No host selected for Version.\n"), cmdHostVersion,
                  CV_CAT(34, 100, "Versions"), 93,
                  CV_CAT(33, 146, "2539-032 Could not get Version for selected machines.\n")});
}
