// Fair share and the spool move from the Machines window's Admin menu:
// cvfs shows the shares of all or of chosen users and groups, saves the
// historic data into a directory, restores it from a saved file or resets
// it; cvmovespool hands a spool directory's jobs to the job queue daemon
// of the one selected machine. The last directory and file given are
// offered again by the next prompt.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "corv_monitor/admin.h"
#include "cvapi/base/dprintf.h"

char *keep_fss_savedir = nullptr, *keep_fss_savefileid = nullptr, *keep_movespool_dirpath = nullptr;
char *fss_usr_list = nullptr, *fss_grp_list = nullptr;

namespace {

void keep(char **slot, const char *text) {
    free(*slot);
    *slot = text && *text ? strdup(text) : nullptr;
}

// The last value, else the working directory.
std::string last_or_cwd(const char *last) {
    if (last && *last) return last;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

void show_shares(char **lines) {
    if (!lines) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 329, "2539-119 Cannot get the Fair Share information.\n"));
        return;
    }
    tkStringsPopup(lines, xcorv_catgets(catd, CV_CAT(34, 170, "Show Fair Share Historic Data")), 317);
    free_strings(lines);
}

}  // namespace

void cmdSetFSSUser(const char *text) { keep(&fss_usr_list, text); }
void cmdSetFSSGroup(const char *text) { keep(&fss_grp_list, text); }

char *cmdSetFSS_UG() {
    std::string users = cmd_quote_words(fss_usr_list), groups = cmd_quote_words(fss_grp_list);
    keep(&fss_usr_list, nullptr);
    keep(&fss_grp_list, nullptr);
    if (users.empty() && groups.empty()) return nullptr;
    std::string line = "cvfs ";
    if (!users.empty()) line += " -u " + users;
    if (!groups.empty()) line += " -g " + groups;
    return strdup(line.c_str());
}

char **cmdFairShareShowALL() { return cmd_capture("cvfs ", CAPTURE_PIECE, nullptr); }

char **cmdFairShareShowUG(const char *line) {
    xcorv_dprintf(D_FULLDEBUG, "cmdFairShareShowUG() run command=%s \n", line);
    return cmd_capture(line, CAPTURE_PIECE, nullptr);
}

void HostReallySetFairShareUG(const char *line) { show_shares(cmdFairShareShowUG(line)); }

void HostFairShareShowALL(Widget, XtPointer, XtPointer) { show_shares(cmdFairShareShowALL()); }

// ---- save, restore, reset

void FairShareSaveCb(char *text, XtPointer) {
    if (!text || !*text) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 330,
                             "2539-129 No directory path was specified when using the Save option for the "
                             "Fair Share Command.\n"));
        return;
    }
    tkSystem(("cvfs -s " + cmd_quote(text)).c_str());
    keep(&keep_fss_savedir, text);
}

void HostFairShareSave(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 312, last_or_cwd(keep_fss_savedir).c_str(), FairShareSaveCb, tkAscio, nullptr,
             xcorv_catgets(catd, CV_CAT(34, 171, "Save Fair Share Historic Data")), 318);
}

void FairShareRestoreCb(char *text, XtPointer) {
    if (!text || !*text) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 331,
                   "No filename was specified when using the Restore option for the Fair Share Command.\n"));
        return;
    }
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 318, "Restoring Fair Share information from %1$s.\n"),
                  text);
    tkSystem(("cvfs -r " + cmd_quote(text)).c_str());
    keep(&keep_fss_savefileid, text);
}

void HostFairShareRestore(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(toplevel, 313, keep_fss_savefileid ? keep_fss_savefileid : "", FairShareRestoreCb, nullptr,
                nullptr, xcorv_catgets(catd, CV_CAT(34, 172, "Restore Fair Share Historic Data")), 319);
}

void hostReallyFairShareReset(Widget, XtPointer, XtPointer) {
    tkSystem("cvfs -r ");
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 319, "Resetting Fair Share Historic Data.\n"));
}

void HostFairShareReset(Widget w, XtPointer, XtPointer) {
    if (!app_data.prompt) {
        hostReallyFairShareReset(w, nullptr, nullptr);
        return;
    }
    tkQuestionDialogue(
        toplevel, "verify", xcorv_catgets(catd, CV_CAT(34, 173, "Resetting Fair Share Historic Data")),
        xcorv_catgets(catd, CV_CAT(34, 174, "Resetting Fair Share Historic Data. Are you sure?")),
        hostReallyFairShareReset, nullptr, nullptr, nullptr);
}

// ---- the spool move

int cmdSetMoveSpool(const char *directory, std::string *line, std::string *host) {
    std::vector<std::string> machines = cmd_selected_machines();
    if (machines.empty() || !cmd_name_usable(machines[0].c_str())) return 0;
    *host = machines[0];
    *line = "cvmovespool -h " + cmd_quote(machines[0]) + " -d " +
            (directory && *directory ? cmd_quote(directory) : std::string());
    return 1;
}

namespace {

// The line waits for the answer; either answer frees it.
void really_move_spool(Widget, XtPointer line, XtPointer) {
    std::string *l = static_cast<std::string *>(line);
    tkSystem(l->c_str());
    delete l;
}

void keep_spool(Widget, XtPointer line, XtPointer) { delete static_cast<std::string *>(line); }

}  // namespace

void HostMoveSpoolCb(char *text, XtPointer) {
    std::string line, host;
    if (cmdSetMoveSpool(text, &line, &host)) {
        const char *fmt =
            xcorv_catgets(catd, CV_CAT(34, 178, "Moving the job spool records to %1$s. Are you sure?"));
        char question[1024];
        xcorv_format(question, sizeof question, fmt, host.c_str());
        std::string *pending = new std::string(line);
        tkQuestionDialogue(toplevel, "verify", xcorv_catgets(catd, CV_CAT(34, 177, "Move Spool")), question,
                           really_move_spool, pending, keep_spool, pending);
    }
    keep(&keep_movespool_dirpath, text);
}

void HostMoveSpool(Widget, XtPointer, XtPointer) {
    std::vector<std::string> machines = cmd_selected_machines();
    if (machines.empty()) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 334,
                             "A schedd host was not selected in the Machines window when trying to run the "
                             "Move Spool command.\n"));
        return;
    }
    if (machines.size() > 1) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 335,
                             "Multiple schedd hosts cannot be selected in the Machines window when trying to "
                             "run the Move Spool command.\n"));
        return;
    }
    tkPrompt(toplevel, 321, last_or_cwd(keep_movespool_dirpath).c_str(), HostMoveSpoolCb, tkAscio, nullptr,
             xcorv_catgets(catd, CV_CAT(34, 177, "Move Spool")), 320);
}
