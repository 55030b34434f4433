// Detail texts from command output: each reader builds a command line of
// cvq, cvstatus, cvctl or cvclass from the selected job steps or machines,
// runs it captured and answers its output as a text list (null when it
// printed nothing). Names from the cluster are quoted; a machine or class
// name that begins with "-" is refused, so that it is never read as an
// option.
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"

namespace {

// The ids of the selected job steps, each after a blank (a line whose
// record is gone is skipped).
std::string selected_step_ids() {
    std::string ids;
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (Proc *r = cmd_selected_proc(i)) ids += " " + cmd_step_id(r);
    return ids;
}

// The names of the selected machines, each after a blank; a name that
// cannot be passed is reported and left out.
std::string selected_machine_names() {
    std::string names;
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (StatusLine *m = cmd_selected_machine(i)) names += " " + cmd_quote(m->name);
    return names;
}

// The cluster option and "-h " when the option is set.
std::string cluster_and_host() { return X_option[0] ? std::string(X_option) + "-h " : std::string(); }

char **run(const std::string &line, int piece = CAPTURE_PIECE, char **list = nullptr) {
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    return cmd_capture(line.c_str(), piece, list);
}

}  // namespace

int cmd_name_usable(const char *name) {
    if (name && name[0] != '-') return 1;
    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                  CV_CAT(33, 370, "The name %1$s begins with \"-\": it is not passed to a command.\n"),
                  name ? name : "");
    return 0;
}

StatusLine *cmd_selected_machine(int index) {
    if (index < 0 || index >= cmd_N_SelectedItems || !cmd_SelectedItems) return nullptr;
    int at = cmd_SelectedItems[index];
    if (at < 0 || at >= cmd_Nmachines || !cmd_StatusList || !cmd_StatusList[at] || !cmd_StatusList[at]->name)
        return nullptr;
    return cmd_name_usable(cmd_StatusList[at]->name) ? cmd_StatusList[at] : nullptr;
}

char **cmdJobDetails() { return run("cvq -l " + selected_step_ids() + X_option); }

char **cmdJobResUse(const char *host) {
    if (!host || !*host) {
        if (cmd_N_SelectedItems <= 0) return nullptr;
        return run("cvq -w " + selected_step_ids());
    }
    if (!cmd_name_usable(host)) return nullptr;
    char **list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (Proc *r = cmd_selected_proc(i))
            list = run("cvq -w  " + cmd_step_id(r) + " -h " + cmd_quote(host), CAPTURE_PIECE, list);
    return list;
}

char **cmdFormatExStatus(int long_form) {
    return run(std::string("cvq -x ") + (long_form ? "-l " : "   ") + selected_step_ids());
}

char **cmdHostStatusLong() {
    char **list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (StatusLine *m = cmd_selected_machine(i))
            list = run("cvstatus -l " + cluster_and_host() + cmd_quote(m->name), CAPTURE_PIECE, list);
    return list;
}

char **cmdMachineAdapters() { return run("cvstatus -a " + cluster_and_host() + selected_machine_names()); }

char **cmdMachineMCMs() { return run("cvstatus -M " + cluster_and_host() + selected_machine_names()); }

char **cmdHostFloatingResources() { return run(std::string("cvstatus -F ") + X_option); }

char **cmdHostResources() {
    return run("cvstatus -R " + cluster_and_host() + selected_machine_names(), CAPTURE_LONG_PIECE);
}

char **cmdHostStatusX() { return run("cvstatus -X all ", CAPTURE_LONG_PIECE); }

char **cmdHostClusters() { return run(std::string("cvstatus -C ") + X_option, CAPTURE_LONG_PIECE); }

char **cmdHostVersion() {
    char **list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (StatusLine *m = cmd_selected_machine(i))
            list = run("cvctl -h " + cmd_quote(m->name) + " version 2>&1", CAPTURE_PIECE, list);
    return list;
}

char **cmdClassDetails(const char *class_name) {
    if (!cmd_name_usable(class_name)) return nullptr;
    return run("cvclass -l " + cmd_quote(class_name) + " 2>&1");
}
