// The job command runner behind the Jobs window's actions: a base command
// text, the cluster option and the identifiers of the selected steps make
// one command line (or one per step); each step is checked against the
// action's access level first. Lines run detached (their output goes to
// Messages as it comes) or captured into a text list for a window.
//
// Every word that comes from outside (step ids, cluster names, typed
// values) is quoted with cmd_quote before it goes into a line.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"

char *submit_cluster = nullptr;
int cmd_Next_FormattedProc = 0;
int cmd_Max_FormattedProc = 0;

// ---------------------------------------------------------------- text lists

int add_string(char ***list, char *text) {
    if (!*list) {
        *list = static_cast<char **>(calloc(6, sizeof(char *)));
        cmd_Max_FormattedProc = 5;
        cmd_Next_FormattedProc = 0;
    } else if (cmd_Next_FormattedProc >= cmd_Max_FormattedProc) {
        int slots = cmd_Max_FormattedProc + 6;
        char **grown = static_cast<char **>(realloc(*list, size_t(slots) * sizeof(char *)));
        if (!grown) {
            free(text);
            return cmd_Next_FormattedProc;
        }
        for (int i = cmd_Max_FormattedProc + 1; i < slots; ++i) grown[i] = nullptr;
        *list = grown;
        cmd_Max_FormattedProc += 5;
    }
    (*list)[cmd_Next_FormattedProc++] = text;
    (*list)[cmd_Next_FormattedProc] = nullptr;
    return cmd_Next_FormattedProc;
}

char *format_line(const char *format, ...) {
    static char buffer[FORMAT_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return strdup(buffer);
}

char **cmd_capture(const char *line, int piece, char **list) {
    pid_t pid = -1;
    FILE *fp = tk_capture_open(line, &pid);
    if (!fp) return list;
    std::vector<char> buf(size_t(piece) + 1);
    while (fgets(buf.data(), piece + 1, fp)) add_string(&list, format_line("%s", buf.data()));
    tk_capture_close(fp, pid);
    return list;
}

// ---------------------------------------------------------------- steps and levels

Proc *cmd_selected_proc(int index) {
    if (index < 0 || index >= cmd_N_SelectedItems || !cmd_SelectedItems) return nullptr;
    int at = cmd_SelectedItems[index];
    if (at < 0 || at >= cmd_Nprocs || !cmd_ProcList) return nullptr;
    return cmd_ProcList[at];
}

std::string cmd_step_id(const Proc *r) {
    char tail[48];
    snprintf(tail, sizeof tail, ".%d.%d", r->job_number, r->step_number);
    return cmd_quote(std::string(r->schedd_host ? r->schedd_host : "") + tail);
}

std::string cmd_job_id(const Proc *r) {
    char tail[24];
    snprintf(tail, sizeof tail, ".%d", r->job_number);
    return cmd_quote(std::string(r->schedd_host ? r->schedd_host : "") + tail);
}

int check_status(int level, int index) {
    Proc *r = cmd_selected_proc(index);
    if (!r) return cmdJobAccess(nullptr, 1);
    const char *host = r->schedd_host ? r->schedd_host : "";
    // A step id must not be read as an option of the command.
    if (!cmd_name_usable(host)) return 0;
    switch (level) {
        case 1:
            return cmdJobAccess(r, 1);
        case 2:
            if (this_user.administrator) return 1;
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 188,
                       "2539-080 You are not a Corvane Administrator.\n\tYou cannot access Job %s.%d.%d.\n"),
                host, r->job_number, r->step_number);
            return 0;
        case 3:
            if (cmdJobAccess(r, 4) || cmdJobAccess(r, 8) || cmdJobAccess(r, 1)) return 1;
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 189,
                       "2539-081 You do not have the needed admin privileges and you do not own this job.\n"
                       "\tYou cannot access Job %s.%d.%d.\n"),
                host, r->job_number, r->step_number);
            return 0;
        case 4:
            if (cmdJobAccess(r, 4) || cmdJobAccess(r, 8)) return 1;
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 190,
                                 "2539-082 You do not have the needed admin privileges.\n"
                                 "\tYou cannot access Job %1$s.%2$ld.%3$ld.\n"),
                          host, long(r->job_number), long(r->step_number));
            return 0;
        default:
            return 0;
    }
}

namespace {

void no_valid_jobs() {
    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                  CV_CAT(33, 191, "2539-083 No valid jobs selected.  Command not sent\n"));
}

// Runs one line: captured into `list` (answered), or detached.
char **run_line(const std::string &line, int capture, char **list) {
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    if (capture) return cmd_capture(line.c_str(), CAPTURE_PIECE, list);
    tkSystem(line.c_str(), nullptr);
    return list;
}

// One line per selected step that passes, with the step's or its job's id.
char **send_each(const char *base, int need_selection, int capture, int level, int whole_job) {
    if (need_selection && cmd_N_SelectedItems <= 0) {
        no_valid_jobs();
        return nullptr;
    }
    char **list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; ++i) {
        if (!check_status(level, i)) continue;
        Proc *r = cmd_selected_proc(i);
        std::string line = base ? base : "";
        line += whole_job ? " " + cmd_job_id(r) : std::string(X_option) + " " + cmd_step_id(r);
        list = run_line(line, capture, list);
    }
    return list;
}

}  // namespace

char **cmdSendJobCommand(const char *base, int add_steps, int need_valid, int capture, int level) {
    std::string line = base ? base : "";
    line += X_option;
    int valid = 0;
    if (add_steps)
        for (int i = 0; i < cmd_N_SelectedItems; ++i) {
            if (!check_status(level, i)) continue;
            line += " " + cmd_step_id(cmd_selected_proc(i));
            ++valid;
        }
    if (need_valid && valid == 0) {
        no_valid_jobs();
        return nullptr;
    }
    return run_line(line, capture, nullptr);
}

char **cmdSendJob1by1Command(const char *base, int, int need_selection, int capture, int level) {
    return send_each(base, need_selection, capture, level, 0);
}

char **cmdSendJob1by1(const char *base, int, int need_selection, int capture, int level) {
    return send_each(base, need_selection, capture, level, 1);
}

// ---------------------------------------------------------------- submission

void cmdSubmit(const char *path, int quiet, int plain) {
    if (!path) return;
    if (!quiet) xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 99, "Submitting %1$s\n"), path);
    std::string line = "cvsubmit ";
    if (!plain && submit_cluster && *submit_cluster) line += "-X " + cmd_quote(submit_cluster) + " ";
    line += cmd_quote(path);
    CompletionRecord *record = static_cast<CompletionRecord *>(calloc(1, sizeof(CompletionRecord)));
    record->callback = plain ? cmdSubmit_Cleanup : cmdSubmit_Refresh;
    record->holder = static_cast<char **>(calloc(2, sizeof(char *)));
    record->holder[0] = strdup(path);
    ++cmd_Pending_Submits;
    // A cvsubmit that cannot start still ends its submission: the file
    // goes and the count comes down.
    if (!tkSystem(line.c_str(), record)) record->callback(record);
}
