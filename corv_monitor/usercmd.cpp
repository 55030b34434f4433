// The site's own commands: up to ten entries of the userJob and the
// userMachine pulldowns, each a command line from the X resources, run
// with the user's own rights and optionally followed by the selected step
// ids or machine names. The output goes to Messages, to an output window,
// to a file or nowhere.
//
// The command is the user's own and runs as given; only the ids and the
// names appended are quoted.
#include <strings.h>

#include <cstring>

#include "corv_monitor/admin.h"
#include "cvapi/base/dprintf.h"

namespace {

bool is_window(const char *redirection) { return redirection && strcasecmp(redirection, "window") == 0; }

// The command, the quoted words, " 2>&1 " and the redirection.
std::string user_line(const char *command, const std::vector<std::string> &words, const char *redirection) {
    std::string line = command ? command : "";
    for (const std::string &w : words) line += " " + w;
    line += " 2>&1 ";
    if (redirection && *redirection && !is_window(redirection)) line += redirection;
    return line;
}

std::vector<std::string> selected_steps() {
    std::vector<std::string> ids;
    if (!job_status) return ids;
    tkGetSelectedItems(job_status, cmd_ProcStrings);
    for (int i = 0; i < cmd_N_SelectedItems; ++i)
        if (const Proc *p = cmd_selected_proc(i)) ids.push_back(cmd_step_id(p));
    return ids;
}

void start(const std::string &line, const char *redirection) {
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    if (is_window(redirection))
        tkPopen(line.c_str());
    else
        tkSystem(line.c_str());
}

// The entry's resources to the command function.
void user_defined(const UserOption *options, intptr_t n, void (*command)(const char *, int, const char *)) {
    if (n < 1 || n > USER_OPTIONS) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 137, "2539-021 Unknown pulldown number: %1$d.\n"),
                      int(n));
        return;
    }
    const UserOption &o = options[n - 1];
    if (!o.command || !*o.command) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 392, "No command is set for entry %1$d of this menu.\n"), int(n));
        return;
    }
    std::string redirection = user_redirection(o.output);
    command(o.command, o.parameter ? 1 : 0, redirection.c_str());
}

}  // namespace

std::string user_redirection(const char *output) {
    if (!output || !*output || strcmp(output, "stdout") == 0) return "";
    if (strcmp(output, "window") == 0) return "window";
    if (strcmp(output, "none") == 0) return ">/dev/null ";
    return std::string("> ") + output + " ";
}

std::string user_job_line(const char *command, int add_steps, const char *redirection) {
    std::vector<std::string> ids;
    if (add_steps) {
        ids = selected_steps();
        if (ids.empty()) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 108, "No job is selected.\n"));
            return "";
        }
    }
    return user_line(command, ids, redirection);
}

std::string user_machine_line(const char *command, int add_machines, const char *redirection) {
    std::vector<std::string> names;
    if (add_machines) {
        for (const std::string &m : cmd_selected_machines()) names.push_back(cmd_quote(m));
        if (names.empty()) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 109, "No machine is selected.\n"));
            return "";
        }
    }
    return user_line(command, names, redirection);
}

void cmdUserJobCommand(const char *command, int add_steps, const char *redirection) {
    std::string line = user_job_line(command, add_steps, redirection);
    if (!line.empty()) start(line, redirection);
}

void cmdUserMachineCommand(const char *command, int add_machines, const char *redirection) {
    std::string line = user_machine_line(command, add_machines, redirection);
    if (!line.empty()) start(line, redirection);
}

void user_job_defined(intptr_t n) { user_defined(app_data.userJob, n, cmdUserJobCommand); }

void UserMachineDefined(Widget, XtPointer n, XtPointer) {
    user_defined(app_data.userMachine, reinterpret_cast<intptr_t>(n), cmdUserMachineCommand);
}
