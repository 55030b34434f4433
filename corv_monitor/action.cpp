// Actions of the front end as a whole: refreshing both lists, the refresh
// timers, the debug hosts, message logging and snapshots, leaving,
// restarting with the debug menus, and the reservations window.
#include <Xm/Text.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"

// Runs the window-wide actions of the front end, mostly as Xt menu callbacks that open a prompt
// whose own callback does the work. The refresh timers keep themselves going: a firing refreshes
// its list and schedules the next one, while set_refresh cancels, checks and starts them. The
// globals here hold the current settings and are offered as the starting text of the prompts.
// Logging keeps its file and path in message_area, with Default_Log_File as the fallback for the
// prompt.
int Job_Refresh_Timeout = 0, Host_Refresh_Timeout = 0;
char *Query_Host = nullptr, *Override_Host = nullptr, *Remove_Host = nullptr, *Hold_Host = nullptr;
std::string Default_Log_File, Default_Snapshot_File;

namespace {

XtIntervalId job_timer = 0, host_timer = 0;
// An Xt timer id is used up once its timer has fired, so these flags record whether the id may
// still go to XtRemoveTimeOut.
bool job_pending = false, host_pending = false;

void job_timeout_cb(XtPointer ms, XtIntervalId *);
void host_timeout_cb(XtPointer ms, XtIntervalId *);

// Passing -1 cancels the timer; another value refreshes the jobs at once and arms the next shot.
// Xt timeouts fire only once, so the interval travels as client data and the callback hands it
// back here. The pause is counted from the return of JobRefresh.
void job_timeout(long ms) {
    if (ms == -1) {
        if (job_pending) XtRemoveTimeOut(job_timer);
        job_pending = false;
        return;
    }
    JobRefresh(nullptr, nullptr, nullptr);
    job_timer =
        XtAppAddTimeOut(AppContext, (unsigned long)ms, job_timeout_cb, reinterpret_cast<XtPointer>(ms));
    job_pending = true;
}

void host_timeout(long ms) {
    if (ms == -1) {
        if (host_pending) XtRemoveTimeOut(host_timer);
        host_pending = false;
        return;
    }
    HostRefresh(nullptr, nullptr, nullptr);
    host_timer =
        XtAppAddTimeOut(AppContext, (unsigned long)ms, host_timeout_cb, reinterpret_cast<XtPointer>(ms));
    host_pending = true;
}

void job_timeout_cb(XtPointer ms, XtIntervalId *) {
    job_pending = false;
    job_timeout(reinterpret_cast<long>(ms));
}

void host_timeout_cb(XtPointer ms, XtIntervalId *) {
    host_pending = false;
    host_timeout(reinterpret_cast<long>(ms));
}

// One list's refresh setting (jobs or machines).
void set_refresh(char *text, bool jobs) {
    // Null text or text without a leading number counts as 0, which cancels below. atoi also stops
    // at the newline that Main_Init_Refresh_Times adds.
    int seconds = text ? atoi(text) : 0;
    // The old timer goes first, otherwise a new setting would leave two timers running for one
    // list.
    if (jobs)
        job_timeout(-1);
    else
        host_timeout(-1);
    if (seconds <= 0) {
        if (jobs)
            xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 4, "Cancelling Automatic Job Status Refresh\n"));
        else
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 7, "Cancelling Automatic Host Status Refresh\n"));
        (jobs ? Job_Refresh_Timeout : Host_Refresh_Timeout) = 0;
        return;
    }
    // Example: "30" is raised to 60 and gives a timer of 60000 ms; with D_GUI_DEBUG set it stays
    // at 30000 ms.
    if (seconds < 60 && !(DebugFlags & D_GUI_DEBUG)) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 5, "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"));
        seconds = 60;
    }
    if (jobs)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 6, "Setting Job Status timeout to %d seconds\n"),
                      seconds);
    else
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 8, "Setting Host Status timeout to %d seconds\n"),
                      seconds);
    (jobs ? Job_Refresh_Timeout : Host_Refresh_Timeout) = seconds;
    long ms = long(seconds) * 1000;
    // Armed directly, not through job_timeout or host_timeout, which would refresh at once: the
    // first refresh comes after a full interval.
    XtIntervalId id = XtAppAddTimeOut(AppContext, (unsigned long)ms, jobs ? job_timeout_cb : host_timeout_cb,
                                      reinterpret_cast<XtPointer>(ms));
    if (jobs) {
        job_timer = id;
        job_pending = true;
    } else {
        host_timer = id;
        host_pending = true;
    }
}

// Owns the string in *host: the old one is freed and the new one copied. Empty or null text leaves
// null. Because the free comes first, text must not point into the old string.
void set_host(char **host, char *text) {
    free(*host);
    *host = text && *text ? strdup(text) : nullptr;
}

void set_query_host(char *text, XtPointer) {
    set_host(&Query_Host, text);
    JobRefresh(nullptr, nullptr, nullptr);
}
void set_remove_host(char *text, XtPointer) { set_host(&Remove_Host, text); }
void set_hold_host(char *text, XtPointer) { set_host(&Hold_Host, text); }
void set_override_host(char *text, XtPointer) { set_host(&Override_Host, text); }

void really_quit_cb(Widget, XtPointer, XtPointer) { reallyquit(); }

}  // namespace

void set_job_refresh(char *text, XtPointer) { set_refresh(text, true); }
void set_host_refresh(char *text, XtPointer) { set_refresh(text, false); }

void MainRefresh(Widget, XtPointer, XtPointer) {
    JobRefresh(nullptr, nullptr, nullptr);
    HostRefresh(nullptr, nullptr, nullptr);
}

void MainAutoJob(Widget, XtPointer, XtPointer) {
    char now[32];
    xcorv_format(now, sizeof now, "%d", Job_Refresh_Timeout);
    tkPrompt(toplevel, 65, now, set_job_refresh, tkDgto, nullptr,
             xcorv_catgets(catd, CV_CAT(34, 41, "Set Auto Refresh: Jobs")), 83);
}

void MainAutoHost(Widget, XtPointer, XtPointer) {
    char now[32];
    xcorv_format(now, sizeof now, "%d", Host_Refresh_Timeout);
    tkPrompt(toplevel, 66, now, set_host_refresh, tkDgto, nullptr,
             xcorv_catgets(catd, CV_CAT(34, 42, "Set Auto Refresh: Machines")), 84);
}

// Values of 0 or less are passed over, so no cancelling message appears at start. The number
// becomes text to go through the same 60-second minimum as a typed one.
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds) {
    char text[32];
    if (job_seconds > 0) set_job_refresh(xcorv_format(text, sizeof text, "%d\n", job_seconds));
    if (machine_seconds > 0) set_host_refresh(xcorv_format(text, sizeof text, "%d\n", machine_seconds));
}

void MainDebugQueryHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 68, Query_Host, set_query_host, nullptr, nullptr, nullptr, 80);
}
void MainDebugRemoveHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 69, Remove_Host, set_remove_host, nullptr, nullptr, nullptr, 80);
}
void MainDebugHoldHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 70, Hold_Host, set_hold_host, nullptr, nullptr, nullptr, 80);
}
void MainDebugOverrideHost(Widget, XtPointer, XtPointer) {
    tkPrompt(toplevel, 71, Override_Host, set_override_host, nullptr, nullptr, nullptr, 80);
}

// Closes a log in use before opening the new one. The path is stored in log_path and
// Default_Log_File even when the open fails, so the next prompt can offer it again; logging
// becomes 1 only with an open file.
void message_logger(char *path, XtPointer) {
    MessageArea &a = message_area;
    if (a.logging && a.log_file) {
        fclose(a.log_file);
        a.log_file = nullptr;
    }
    a.logging = 0;
    a.log_path.clear();
    std::string p = path ? path : "";
    // A relative name is taken from Startup_Dir: "run.log" under "/home/op" becomes
    // "/home/op/run.log". An empty name stays empty, and the fopen fails.
    if (!p.empty() && p[0] != '/') p = Startup_Dir + "/" + p;
    a.log_path = p;
    Default_Log_File = p;
    a.log_file = fopen(p.c_str(), "a+");
    if (a.log_file) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 9, "Logging started to %s\n"), p.c_str());
        a.logging = 1;
    } else {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n"), "xcorv",
                      p.c_str(), long(errno));
    }
}

void MainMessageLogging(Widget, XtPointer, XtPointer) {
    if (message_area.logging) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 124, "2539-008 Logging has already been started to file %s.\n"),
                      message_area.log_path.c_str());
        return;
    }
    const char *initial =
        !message_area.log_path.empty() ? message_area.log_path.c_str() : Default_Log_File.c_str();
    tkFsbPrompt(toplevel, 67, initial, message_logger, nullptr, nullptr,
                xcorv_catgets(catd, CV_CAT(34, 43, "Start Logging to File")), 107);
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer) {
    MessageArea &a = message_area;
    if (!a.log_path.empty())
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 11, "Message logging to %s has stopped.\n"),
                      a.log_path.c_str());
    else
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 10, "Message logging has stopped.\n"));
    if (a.logging && a.log_file) fclose(a.log_file);
    a.log_file = nullptr;
    a.log_path.clear();
    a.logging = 0;
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(toplevel, 72, Default_Snapshot_File.c_str(), snapshot_log, nullptr, nullptr,
                xcorv_catgets(catd, CV_CAT(34, 44, "Create Snapshot of Messages")), 106);
}

void snapshot_log(char *path, XtPointer) {
    std::string entered = path ? path : "";
    std::string name = !entered.empty() && entered[0] == '/' ? entered : Startup_Dir + "/" + entered;
    FILE *f = fopen(name.c_str(), "w+");
    if (!f) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n"), "xcorv",
                      name.c_str(), long(errno));
        return;
    }
    // Kept as typed, not as the full path, and only after a successful open, so a name that failed
    // does not replace the default.
    Default_Snapshot_File = entered;
    char *text = message_area.text ? XmTextGetString(message_area.text) : nullptr;
    // fprintf may only fill the buffer; fflush brings out a write error, such as a full disk,
    // while it can still be reported.
    if (fprintf(f, "%s", text ? text : "") < 0 || fflush(f) != 0)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(1, 16, "%1$s: 2512-016 Unable to write file %2$s.\n"),
                      "xcorv", name.c_str());
    // XmTextGetString returns a copy that the caller must release with XtFree, which accepts null.
    XtFree(text);
    fclose(f);
}

void Main_Init_Log(const char *logfile, const char *snapfile, Boolean logging) {
    if (logfile) Default_Log_File = logfile;
    if (snapfile) Default_Snapshot_File = snapfile;
    if (logging) {
        std::string copy = Default_Log_File;
        message_logger(const_cast<char *>(copy.c_str()));
    }
}

void MainQuit(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue(toplevel, "exit", xcorv_catgets(catd, CV_CAT(34, 62, "Exit")),
                       xcorv_catgets(catd, CV_CAT(34, 3, "Exit xcorv.  Are you sure?")), really_quit_cb,
                       nullptr, nullptr, nullptr);
}

void MainRestart(Widget, XtPointer, XtPointer) {
    pid_t pid = fork();
    if (pid < 0) return;
    // The parent leaves through _exit, which skips exit handlers and stdio flushing, and the child
    // becomes the new program. If fork failed, the running front end simply stays.
    if (pid > 0) _exit(0);
    setsid();
#ifdef SYS_close_range
    // Descriptors from 3 up, such as the X connection, could otherwise stay open across the exec.
    // If the system call is missing or fails, the loop closes them one by one.
    if (syscall(SYS_close_range, 3U, ~0U, 0) != 0)
#endif
        for (int fd = 3; fd < 65536; ++fd) close(fd);
    // An ignored signal stays ignored across exec, so the default is restored for the new program.
    signal(SIGCHLD, SIG_DFL);
    execl("/bin/sh", "sh", "-c", "xcorv -debug", static_cast<char *>(nullptr));
    _exit(127);
}

void MainReserv(Widget, XtPointer, XtPointer) {
    if (!java_loc[0]) {
        xcorv_dprintf(D_ALWAYS, "Cannot start Reservations window because java was not found.\n");
        return;
    }
    const char *archive = config_info.reservations_program ? config_info.reservations_program : "";
    const char *cp = getenv("CLASSPATH");
    // The archive leads the class path: "/a/r.jar" with an inherited "/b" gives "/a/r.jar:/b".
    // With CLASSPATH unset or empty no colon is added, because Java reads an empty entry as the
    // current directory. The final & lets the shell return without waiting for the window.
    std::string line =
        "CLASSPATH=" + cmd_quote(std::string(archive) + (cp && *cp ? std::string(":") + cp : "")) +
        " JAVA_COMPILER=NONE " + cmd_quote(java_loc) + " ReservationsWindow " +
        (config_info.velquon_enabled ? "1" : "0") + " 2>&1 >/dev/null &";
    tkSystem(line.c_str());
    xcorv_dprintf(D_ALWAYS, "Starting Reservations Window.\n");
}

void StartTG(Widget, XtPointer, XtPointer) {
    if (!config_info.task_guide_program) return;
    std::string line = cmd_quote(config_info.task_guide_program) + " &";
    tkSystem(line.c_str());
}
