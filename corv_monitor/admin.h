// The administration side of the front end: the daemon controls of the
// Machines window, the accounting report and history merges, fair share,
// the spool move and the site's own job and machine commands. Each builds
// a command line for a command program and starts it; words from outside
// (machine names, typed values, file names) enter the line quoted.
#ifndef CORV_MONITOR_ADMIN_H
#define CORV_MONITOR_ADMIN_H

#include <string>
#include <vector>

#include "corv_monitor/lists.h"

// ---- helpers of the command lines (machine.cpp)
// Every blank-separated word of `text` quoted, joined by single blanks.
std::string cmd_quote_words(const char *text);
// The names of the machines selected in the Machines window, in list
// order (reads the selection).
std::vector<std::string> cmd_selected_machines();
// The remote shell of the local configuration (CV_RSH_COMMAND; "default"
// or unset: /usr/bin/rsh).
std::string cmd_rsh_program();

// ---- machine controls (machine.cpp)
void hostReallyControl(Widget w, int code, const char *text);
void cmdHostControl(int code, const char *keyword);
// The keyword text of a control code ("" for start and unknown codes).
std::string host_control_keyword(int code, const char *text);
// The line that starts the master program on `machine`: the program
// itself on this machine, else the remote shell with the machine, "-n"
// and the program. Empty when no master program is configured.
std::string host_start_line(const char *machine, const char *official_host);
void HostCaptureCb(char *text, XtPointer = nullptr);
void hostReallyStartAll(Widget, XtPointer, XtPointer);
void hostReallyStopAll(Widget, XtPointer, XtPointer);
// The configuration read again after a start, reconfig or recycle
// (replaceable by tests).
extern void (*host_reread_config)();
// The machine list's refresh 5 seconds after a control (replaceable by
// tests).
extern void (*host_control_refresh)();

// ---- accounting (report.cpp)
struct SummaryCommands {
    char *format_option;
    char *start;
    char *start_to;
    char *end;
    char *end_to;
    char *input;
    char *output;
    char *user;
    char *job_class;
    char *group;
    char *unix_group;
    char *host;
    char *type;
    char *section;
    char *jobid;
    int format;
};
extern SummaryCommands Summary_Commands;
void cmdSetReportStart(const char *text);
void cmdSetReportStartTo(const char *text);
void cmdSetReportEnd(const char *text);
void cmdSetReportEndTo(const char *text);
void cmdSetReportInput(const char *text);
void cmdSetReportOutput(const char *text);
void cmdSetReportUser(const char *text);
void cmdSetReportClass(const char *text);
void cmdSetReportCorVGroup(const char *text);
void cmdSetReportUnixGroup(const char *text);
void cmdSetReportHost(const char *text);
void cmdSetReportType(const char *text);
void cmdSetReportSection(const char *text);
void cmdSetReportJobid(const char *text);
void cmdSetReportFormat(int format);
// The cvsummary line (malloc'd); clears the texts of the record.
char *cmdReport();
void HostReportCb(Widget w, XtPointer, XtPointer);
// The cvacctmrg lines for the selected machines (malloc'd; null when no
// machine can be named).
char *cmdCollectAcctMrg(const char *directory);
char *cmdCollectAcctRes(const char *directory);
void HostCollectCb(char *text, XtPointer = nullptr);
void HostCollectResCb(char *text, XtPointer = nullptr);

// ---- fair share and the spool move (fairshare.cpp)
extern char *keep_fss_savedir, *keep_fss_savefileid, *keep_movespool_dirpath;
extern char *fss_usr_list, *fss_grp_list;
void cmdSetFSSUser(const char *text);
void cmdSetFSSGroup(const char *text);
// The cvfs line of the stored users and groups (malloc'd), or null when
// both are empty.
char *cmdSetFSS_UG();
char **cmdFairShareShowALL();
char **cmdFairShareShowUG(const char *line);
void HostReallySetFairShareUG(const char *line);
void FairShareSaveCb(char *text, XtPointer = nullptr);
void FairShareRestoreCb(char *text, XtPointer = nullptr);
void hostReallyFairShareReset(Widget, XtPointer, XtPointer);
// The cvmovespool line for the first selected machine into `line`, its
// name into `host`; 0 when no line was made.
int cmdSetMoveSpool(const char *directory, std::string *line, std::string *host);
void HostMoveSpoolCb(char *text, XtPointer = nullptr);

// ---- the site's own commands (usercmd.cpp)
// The redirection text of an output resource.
std::string user_redirection(const char *output);
// The line of a job (machine) command; empty when it needs a selection
// and there is none (the message printed).
std::string user_job_line(const char *command, int add_steps, const char *redirection);
std::string user_machine_line(const char *command, int add_machines, const char *redirection);
void cmdUserJobCommand(const char *command, int add_steps, const char *redirection);
void cmdUserMachineCommand(const char *command, int add_machines, const char *redirection);
void user_job_defined(intptr_t n);

#endif
