// Acting on a running step through its starter (see StartdStep.h): the
// run policy's suspend and resume, stop and resume for a preemption with
// their result codes and administrator mail, preempt and unpreempt, kill,
// the rejection with its reason table, the end of a step whose starter is
// gone, and the failed recovery.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/files/UsageFile.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/StepCpus.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/step/SwitchTables.h"
#include "startd/tx/StartdTransactions.h"

namespace {

// 1 when /proc shows the daemon's starter program running as `pid`.
int is_our_starter(int pid) {
    Startd *d = Startd::theStartd;
    if (d == nullptr) return 0;
    // Identity rests on the executable, not on the pid alone: a pid handed out again to some other
    // program gives a different link target and the answer is 0.
    const string program = d->starterProgram();
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink writes no terminating zero, so one byte of target was held back and the length
    // places it. A process that has gone, or a link that may not be read, gives -1 and counts as
    // not ours.
    if (n <= 0) return 0;
    target[n] = '\0';
    char real[PATH_MAX];
    // The kernel's link holds a resolved path, so the configured program is resolved as well; one
    // configured through a symbolic link would not match otherwise. If it can't be resolved, its
    // plain text is compared.
    const char *want = realpath(program.chars(), real) != nullptr ? real : program.chars();
    return strcmp(target, want) == 0;
}

}  // namespace

// The step's processes as /proc shows them: every process of the starter's
// session (the starter leads it, each task leads a process group of its
// own in it) and every descendant of the starter that left the session,
// never the starter itself, which keeps taking orders.
std::vector<pid_t> step_processes(pid_t starter) {
    // Parent pid of each live process found, filled in the first pass and climbed in the second to
    // find descendants outside the session.
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> in_session;
    DIR *d = opendir("/proc");
    if (d == nullptr) return {};
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Names such as "self" or ".." leave a character unread at end and are passed over. The
        // starter stays out of both containers, which keeps it out of the result.
        if (*end != '\0' || pid <= 1 || pid == starter) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = fopen(path, "r");
        // A process may end between the directory read and the open; it is simply skipped.
        if (f == nullptr) continue;
        char buf[1024];
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        // pid (comm) state ppid pgrp session ...: comm may hold blanks and
        // parentheses, so the fields are read after its last ')'.
        const char *rp = strrchr(buf, ')');
        // With starter 800, the line "812 (a) b) S 800 812 800" is read from after the second
        // parenthesis: state S, parent 800, group 812, session 800. The session equals the
        // starter, so 812 is taken.
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (rp == nullptr || sscanf(rp + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
        // Zombies and dead processes run no more code, so there is nothing in them to stop or
        // continue.
        if (state == 'Z' || state == 'X') continue;
        parent[(pid_t)pid] = (pid_t)ppid;
        if (session == starter) in_session.push_back((pid_t)pid);
    }
    closedir(d);
    std::vector<pid_t> out = in_session;
    for (const auto &pp : parent) {
        // Session members are in the result already; without this test a member that also descends
        // from the starter would be listed twice.
        if (std::find(out.begin(), out.end(), pp.first) != out.end()) continue;
        pid_t up = pp.second;
        // Say 830 has a session of its own and parent 812, whose parent is the starter 800: up
        // goes 812, then 800, and 830 is taken. The entries were read at different moments and
        // pids are reused, so the parent links might form a loop; the limit of 64 steps ends the
        // climb regardless.
        for (int depth = 0; up > 1 && depth < 64; ++depth) {
            if (up == starter) {
                out.push_back(pp.first);
                break;
            }
            auto it = parent.find(up);
            // A parent missing from the map cuts the chain, and the process is not counted as the
            // step's.
            if (it == parent.end()) break;
            up = it->second;
        }
    }
    return out;
}

namespace {

// 1 the first time the expression `name` of the configuration in force
// (its parsed form) could not be evaluated.
int policy_failure_is_new(const EXPR *e, const char *name) {
    static std::mutex lock;
    static std::map<std::string, const EXPR *> logged;
    std::lock_guard<std::mutex> g(lock);
    // A reference into the map: a name not seen before starts as null, so its first failure counts
    // as new, and the assignment below updates the stored entry. The pointer is only compared, not
    // followed.
    const EXPR *&last = logged[name];
    if (last == e) return 0;
    last = e;
    return 1;
}

}  // namespace

// ---- without process tracking -------------------------------------------------------
//
// With PROCESS_TRACKING off, the step's processes are found through /proc
// (step_processes) and signalled one by one. A stop is repeated until a
// pass finds no process it has not stopped, so that a child forked while
// the pass ran is stopped too.

int Startd::process_tracking_signal(int starterPid, int sig) {
    // With 0 or 1 as the starter, the session test in step_processes would match system processes
    // that belong to no step.
    if (starterPid <= 1) return -1;
    std::vector<pid_t> done;
    // Example for SIGSTOP: pass one stops 812 and 830, but 812 had just forked 831; pass two stops
    // 831; pass three finds nothing fresh and ends the loop. The bound of 20 keeps a step that
    // forks without pause from holding the daemon here.
    for (int pass = 0; pass < 20; ++pass) {
        int fresh = 0;
        for (pid_t p : step_processes((pid_t)starterPid)) {
            if (std::find(done.begin(), done.end(), p) != done.end()) continue;
            // ESRCH means the process ended after it was listed, which serves as well as a
            // delivered signal. It is put in done so that later passes skip it.
            if (::kill(p, sig) == 0 || errno == ESRCH) {
                done.push_back(p);
                fresh++;
            } else {
                dprintfx(D_ALWAYS,
                         "process tracking: signal %d to process %d of starter %d failed, errno = %d\n", sig,
                         (int)p, starterPid, errno);
                // The first real failure ends the work; processes signalled before it keep the
                // effect of the signal.
                return -1;
            }
        }
        // Signals other than SIGSTOP get a single pass. Stopped processes can't fork, so there is
        // no moving set to chase when they are continued.
        if (fresh == 0 || sig != SIGSTOP) break;
    }
    dprintfx(D_FULLDEBUG, "process tracking: signal %d sent to %d process(es) of starter %d.\n", sig,
             (int)done.size(), starterPid);
    return 0;
}

// ---- signals -------------------------------------------------------------------

void StartdStep::kill_starter(int signal) {
    Startd *d = Startd::theStartd;
    const int pid = StarterPid;
    // Only a starter this daemon started: never 0, -1, 1 or a process
    // that merely has the pid a starter once had.
    if (pid <= 1) return;
    // The effective user is switched for the checks as well as for the signal, since reading
    // another user's /proc link needs the rights too. Every path from here on must reach unsetEuid
    // below, so don't return in between.
    if (d != nullptr) d->setEuid(0);
    int rc = 0, sent = 1;
    // The starter table is asked first. A starter that isn't listed there is still accepted if its
    // executable proves to be the starter program, and is then signalled directly.
    if (StarterProcess::running(pid)) {
        rc = StarterProcess::signalStarter(pid, signal);
    } else if (is_our_starter(pid)) {
        rc = ::kill(pid, signal);
    } else {
        sent = 0;
        dprintfx(D_ALWAYS, "kill_starter: process %d is not the starter of step %s; no signal sent.\n", pid,
                 id().chars());
    }
    // Saved before the user is switched back, because that call may change errno and the log line
    // below would report the wrong cause.
    const int err = errno;
    if (d != nullptr) d->unsetEuid();
    if (!sent) return;
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", signal, pid);
    if (rc != 0)
        dprintfx(D_ALWAYS, "kill_starter: signal %d to starter %d failed, errno = %d.\n", signal, pid, err);
}

// Applies the same two tests as kill_starter, table first and then /proc, without sending
// anything.
int StartdStep::starterAlive() {
    const int pid = StarterPid;
    if (pid <= 1) return 0;
    if (StarterProcess::running(pid)) return 1;
    return is_our_starter(pid);
}

// Returns 0 on success and 2 for any failure, including a starter that is gone. With process
// tracking on, SIGSTOP suspends and any other signal resumes; ignore_state matters only for that
// suspend. With it off, the signal goes to the processes themselves.
int StartdStep::tracking_signal(int sig, int ignore_state) {
    Startd *d = Startd::theStartd;
    // Only the processes of a starter of this daemon.
    if (d == nullptr || !starterAlive()) return 2;
    d->setEuid(0);
    int rc;
    if (d->processTrackingOn())
        rc = sig == SIGSTOP ? d->process_tracking_suspend_job(StarterPid, ignore_state)
                            : d->process_tracking_resume_job(StarterPid, 0);
    else
        rc = d->process_tracking_signal(StarterPid, sig);
    d->unsetEuid();
    return rc == 0 ? 0 : 2;
}

// ---- run policy ------------------------------------------------------------------

int StartdStep::evaluate_situation() {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    // An expression that cannot be evaluated (-1) ends the step's pass: the
    // step stays as it is (a suspended step whose VACATE cannot be
    // evaluated is not resumed by its CONTINUE). It is logged once for each
    // expression of a configuration, not at every poll.
    auto policy = [&](CvKeyword kw, const char *name) -> int {
        const EXPR *e = c != nullptr ? c->get_expr(kw) : nullptr;
        // An expression that isn't configured counts as false, so the step isn't moved by it.
        if (e == nullptr) return 0;
        int r = 0;
        if (evaluate_bool(e, &r, m, this, job()) < 0) {
            if (policy_failure_is_new(e, name))
                dprintfx(D_ALWAYS, "Can't evaluate machine boolean \"%s\"\n", name);
            return -1;
        }
        return r != 0 ? 1 : 0;
    };
    // Each test below assigns v only when the state matches, and -1 enters the branch just as 1
    // does, so a failed evaluation ends the pass there. A suspended step with VACATE false and
    // CONTINUE true falls through to the resume; with VACATE at -1 it returns before CONTINUE is
    // looked at.
    int v = 0;
    if (State == STARTD_JOB_VACATING && (v = policy(KW_KILL, "KILL")) != 0) {
        if (v < 0) return 0;
        // KILL and VACATE are only marked here, and the result 1 tells the caller that there is a
        // mark to act on. Suspend and resume are carried out on the spot and return 0.
        Flags |= FLAG_KILL_MARK;
        return 1;
    }
    if (State == STARTD_JOB_SUSPENDED && (v = policy(KW_VACATE, "VACATE")) != 0) {
        if (v < 0) return 0;
        Flags |= FLAG_VACATE_MARK;
        return 1;
    }
    if (State == STARTD_JOB_RUNNING && (v = policy(KW_SUSPEND, "SUSPEND")) != 0) {
        if (v > 0) suspend_order();
        // Returning here matters: suspend_order has moved the step to SUSPENDED, and going on
        // would test CONTINUE in the same pass and might resume it at once.
        return 0;
    }
    if (State == STARTD_JOB_SUSPENDED && (v = policy(KW_CONTINUE, "CONTINUE")) != 0) {
        if (v > 0) resume_order();
        return 0;
    }
    // Strictly more than 240 seconds: at 240 nothing happens, at 241 the starter is killed
    // outright. The state isn't changed here, so a later pass that still finds the step in KILLING
    // sends SIGKILL again.
    if (State == STARTD_JOB_KILLING && (int)time(nullptr) - StateTimer > 240) {
        dprintfx(D_ALWAYS, "Forcing job %s\n", id().chars());
        if (StarterPid < 1)
            dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
        else
            kill_starter(SIGKILL);
    }
    return 0;
}

// Works by a signal to the starter, unlike stop(), which acts on the step's processes and windows.
// Without a starter nothing changes, so the step stays RUNNING and the policy can try again at a
// later pass.
void StartdStep::suspend_order() {
    dprintfx(D_ALWAYS, "Called suspend_order()\n");
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGUSR1);
    ignoreWallClock();
    change_state(STARTD_JOB_SUSPENDED);
    suspendCkptInterval();
}

// Undoes suspend_order piece by piece: the starter, the wall clock, the state and the checkpoint
// interval. If one of the two functions gains a step, the other needs its counterpart.
void StartdStep::resume_order() {
    dprintfx(D_ALWAYS, "Called resume_order()\n");
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGCONT);
    monitorWallClock();
    change_state(STARTD_JOB_RUNNING);
    resumeCkptInterval();
}

// ---- stop and resume ----------------------------------------------------------------

StartdStep::rc_stop_resume StartdStep::stop(int) {
    static const char *const fn = "StartdStep::rc_stop_resume StartdStep::stop(int)";
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", StarterPid.load(), id().chars());
    // Reset on each call, since stopErrorMail reads this field, not an argument, to name the
    // cause.
    stopResult = RC_OK;
    // A repeated stop reports success without touching the windows again or counting in stopCount.
    if (stopped == 1) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", fn, id().chars());
        return stopResult;
    }
    Startd *d = Startd::theStartd;
    int deferred = 0;
    if (State == STARTD_JOB_KILLING || State == STARTD_JOB_VACATING) {
        dprintfx(D_FULLDEBUG,
                 "%s: Step %s is being terminated, process tracking state will not be changed.\n", fn,
                 id().chars());
        // A deferred stop frees the windows but leaves the processes running until the checkpoint
        // or termination is over.
        deferred = 1;
    } else if (d != nullptr && d->process_tracking_set_state(StarterPid, 512) == 19) {
        // A checkpoint in progress holds the module: none runs here.
        deferred = 1;
    }
    // Kept for resume(), which must load or enable windows only if they were not skipped here.
    skipWindows = startd_windows_skipped(this);
    if (startd_stop_windows(this) != 0) {
        // A window failure doesn't end the stop; the processes are still suspended below. If that
        // fails as well, a second mail goes out and RC_PROCESSES replaces RC_WINDOWS as the
        // result.
        stopResult = RC_WINDOWS;
        stopErrorMail();
    }
    if (deferred) {
        dprintfx(
            D_FULLDEBUG,
            "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
            "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
            fn, id().chars());
        // Records that the processes were not stopped. resume() reads it to leave them alone, and
        // stopStepProcesses clears it once the postponed stop has taken hold.
        stopPending = 1;
        stopped = 1;
    } else if (suspend_job() != 0) {
        stopResult = RC_PROCESSES;
        stopErrorMail();
    }
    startd_after_stop_windows(this);
    if (ckpting == 0) suspendCkptInterval();
    ignoreWallClock();
    stopCount++;
    // Set even when a part failed: resume() returns at once for a step that isn't marked stopped,
    // so without this a half stopped step could not be brought back.
    stopped = 1;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", StarterPid.load(), id().chars());
    return stopResult;
}

StartdStep::rc_stop_resume StartdStep::resume() {
    resumeResult = RC_OK;
    // Nothing to undo, reported as success, so resuming twice does no harm to the clock or the
    // checkpoint interval.
    if (stopped == 0) return RC_OK;
    if (isTerminated()) {
        resumeResult = RC_TERMINATED;
        return RC_TERMINATED;
    }
    Startd *d = Startd::theStartd;
    // A step whose stop waited on a checkpoint gets its windows back; its
    // processes were never stopped.
    const int leave = stopPending == 1;
    // The result must be stored before the mail, which picks its text by it. The step keeps its
    // stopped mark, so a later resume() isn't turned away as already running.
    auto failed = [&](rc_stop_resume rc) {
        resumeResult = rc;
        resumeErrorMail();
        return rc;
    };
    if (leave)
        dprintfx(D_FULLDEBUG, "resume: Job is checkpointing; load windows but don't resume processes\n");
    else if (d == nullptr || d->process_tracking_set_state(StarterPid, 256) != 0)
        return failed(RC_PROCESSES);
    // The windows are loaded before the processes go on; a failed load
    // leaves the step stopped.
    const int windows = skipWindows == 0 && switchTables().count() > 0;
    // Adapter type 32 is the exception to this order: its windows are enabled below, after SIGCONT
    // has gone out. Other types are loaded here, while the processes are still stopped.
    if (windows && adapterType() != 32 && startd_load_windows(this) != 0) return failed(RC_WINDOWS);
    if (!leave && tracking_signal(SIGCONT) != 0) return failed(RC_PROCESSES);
    if (windows && adapterType() == 32 && startd_enable_windows(this) != 0) return failed(RC_WINDOWS);
    // While a checkpoint is running its interval timer is left alone, matching stop(), which
    // didn't suspend it in that case.
    if (ckpting != 0) {
        if (d != nullptr) d->process_tracking_set_state(StarterPid, 0x40000000);
    } else {
        resumeCkptInterval();
    }
    monitorWallClock();
    stopped = 0;
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", StarterPid.load(), id().chars());
    return resumeResult;
}

int StartdStep::suspend_job() {
    // The second try, with ignore_state set, is made only when the first fails; the result is -1
    // only if both do.
    if (tracking_signal(SIGSTOP, 0) != 0 && tracking_signal(SIGSTOP, 1) != 0) return -1;
    stopped = 1;
    return 0;
}

void StartdStep::stopStepProcesses() {
    Startd *d = Startd::theStartd;
    // Carries out the stop that stop() had postponed. Any nonzero answer, 19 included, is a
    // failure here, and the processes are then not signalled. On failure stopPending is kept, so
    // the step is still known to have running processes.
    if ((d != nullptr && d->process_tracking_set_state(StarterPid, 512) != 0) || suspend_job() != 0)
        dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", "void StartdStep::stopStepProcesses()", id().chars());
    else
        stopPending = 0;
}

void StartdStep::update_stop() {
    // Sets the mark alone: no signal is sent and no window, timer or count is touched.
    CV_STEP_WRITE_LOCK(this);
    stopped = 1;
    CV_STEP_UNLOCK(this);
}

const char *StartdStep::stopResumeExplanation(int rc) {
    // These texts are used as format strings with the step id as the one argument, so each must
    // hold exactly one %s.
    switch (rc) {
        case RC_OK:
            return "Operation successful for step %s\n";
        case RC_WINDOWS:
            return "Operation failed for step %s due to a failure managing adapter window(s).\n";
        case RC_PROCESSES:
            return "Operation failed for step %s due to a failure to change the processes' state.\n";
        case RC_TERMINATED:
            return "Step %s is terminated or is about to be.\n";
        default:
            return "Operation failed for step %s - reason unknown.\n";
    }
}

void StartdStep::explainStopResumeRC(rc_stop_resume rc) {
    dprintfx(D_ALWAYS, stopResumeExplanation(rc), id().chars());
}

void StartdStep::stopErrorMail() {
    Startd *d = Startd::theStartd;
    const char *machine = d != nullptr && d->localMachine() ? d->localMachine()->name().chars() : "";
    string body;
    body.sprintf(
        "Step %s encountered an error during suspension on machine %s. Depending on the severity of this "
        "error the step may fail to restart during resume.\n",
        id().chars(), machine);
    // The log gets the general text; the sentence on the cause is added afterwards and reaches
    // only the mail.
    dprintfx(D_STARTD, "%s", body.chars());
    dprintfx(D_ALWAYS, "Reporting job suspension error to administrators.\n");
    if (stopResult == RC_PROCESSES)
        body += "The process tracking kernel extension was unable to stop\nthe job step's processes.\n";
    else if (stopResult == RC_WINDOWS)
        body += "The job step's adapter windows could not be disabled.\n";
    if (d != nullptr) d->mailAdministrators("Corvane Problem\n", body, 1);
}

void StartdStep::resumeErrorMail() {
    Startd *d = Startd::theStartd;
    const char *machine = d != nullptr && d->localMachine() ? d->localMachine()->name().chars() : "";
    string body;
    body.sprintf("Step %s encountered an error during resume on machine %s.\n", id().chars(), machine);
    dprintfx(D_STARTD, "%s", body.chars());
    dprintfx(D_ALWAYS, "Reporting job resumption failure to administrators.\n");
    // resume() comes here only through its failed() helper, so RC_TERMINATED sends no mail.
    if (resumeResult == RC_PROCESSES)
        body += "The process tracking kernel extension was unable to continue\nthe job step's processes.\n";
    else if (resumeResult == RC_WINDOWS)
        body += "The job step's adapter windows could not be enabled.\n";
    if (d != nullptr) d->mailAdministrators("Corvane Problem\n", body, 1);
}

// ---- preemption ---------------------------------------------------------------------

namespace {

// Wider than the test in stop(), which looks only for KILLING and VACATING; completing and
// terminating steps are also kept from preemption.
int ending_state(int state) {
    return state == StartdStep::STARTD_JOB_KILLING || state == StartdStep::STARTD_JOB_VACATING ||
           state == StartdStep::STARTD_JOB_COMPLETING || state == StartdStep::STARTD_JOB_TERMINATING;
}

}  // namespace

bool StartdStep::preemptable() {
    return status != nullptr && status->isPreemptable() && !ending_state(State);
}

int StartdStep::preempt() {
    Startd *d = Startd::theStartd;
    if (!preemptable()) {
        dprintfx(D_ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id().chars());
        return 1;
    }
    // A pending step isn't stopped yet; the request is only noted. If unpreempt() comes first, it
    // clears the note and no stop or resume takes place.
    if (status != nullptr && status->state() == Status::PENDING) {
        dprintfx(D_STARTD,
                 "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().chars());
        preemptPending = 1;
        return 0;
    }
    rc_stop_resume rc = stop(18);
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
    // The starter is told even when the stop reported an error; the caller learns of the failure
    // from the return value.
    unixStreamQueue()->enQueue(new PreemptOutboundTransaction(this), d ? d->localMachine() : nullptr);
    return rc != RC_OK ? 1 : 0;
}

int StartdStep::unpreempt() {
    Startd *d = Startd::theStartd;
    if (!preemptable()) {
        dprintfx(D_ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 id().chars());
        return 1;
    }
    // Takes back a preemption that was only noted, so there is nothing to resume and no
    // transaction to send.
    if (preemptPending == 1) {
        preemptPending = 0;
        return 0;
    }
    rc_stop_resume rc = resume();
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
    unixStreamQueue()->enQueue(new UnpreemptOutboundTransaction(this), d ? d->localMachine() : nullptr);
    // RC_TERMINATED counts as 0 here: a step that is ending needs no resume, so that isn't an
    // error.
    return rc == RC_WINDOWS || rc == RC_PROCESSES ? 1 : 0;
}

// ---- kill and reject ----------------------------------------------------------------

void StartdStep::kill_job(int code) {
    CV_STEP_WRITE_LOCK(this);
    dprintfx(D_ALWAYS, code == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "Deleting pending job %s.\n", id().chars());
        // Must be called with the write lock held, since the status processing inside releases it
        // and takes it again. Code 7 selects the text for a step killed before it started.
        doRejectJob(7, string(""));
    } else {
        dprintfx(D_ALWAYS, "Deleting active job %s.\n", id().chars());
        // The step owns savedUsage: the old copy is freed and the usage as it stands at the kill
        // is duplicated, so later changes to dispatchUsage don't alter it.
        delete savedUsage;
        savedUsage = dispatchUsage != nullptr ? dispatchUsage->dup() : nullptr;
        Flags |= FLAG_TERMINATE_REQUESTED;
        // The state is changed before the signal, so the step is already KILLING when the starter
        // reacts.
        change_state(STARTD_JOB_KILLING);
        kill_starter(code == 1 ? SIGINT : SIGQUIT);
    }
    CV_STEP_UNLOCK(this);
}

string StartdStep::rejectReason(int code) {
    string r;
    switch (code) {
        case 1:
            return string("Startd can't read Status File or reach the Starter.");
        case 2:
            return string("Startd machine suspended, drained or flushed.");
        case 3:
            return string("Startd unable to start Starter process.");
        case 4:
            return string("Startd Class specified is not available.");
        case 5:
            return string("Startd can't eval START expression or is false.");
        case 6:
            return string("Startd has reached maximum Starters for this machine.");
        case 7:
            return string("Job step killed prior to starting.");
        case 10:
            return string("Startd could not load the adapter windows.");
        case 11:
            return string("Startd could not unload the adapter windows.");
        case 12:
            return string("Startd could not enable the adapter windows.");
        case 13:
            return string("Startd could not disable the adapter windows.");
        case 14:
            return string("Duplicate job key encountered.");
        case 15:
            return string("Adapter usage specifed in job step specifies incorrect adapter characteristics.");
        case 16:
            return r.sprintf("The job step is a PVM job. Version %s of Corvane does not support PVM.",
                             CV_RELEASE_TEXT);
        case 17:
            return r.sprintf(
                "The job step is an NQS job. Version %s of Corvane for Linux does not support NQS.",
                CV_RELEASE_TEXT);
        case 20:
            return r.sprintf(
                "The job step is a checkpoint job. Version %s of Corvane for Linux does not support "
                "checkpointing on the current platform.",
                CV_RELEASE_TEXT);
        case 25:
            return string(
                "All available CPUs on this machine are currently busy. Startd is unable to allocate "
                "exclusive CPU for this job step.");
        default:
            // A code without a text, such as 8, gives an empty string; doRejectJob then logs the
            // rejection without a reason and sets no message.
            return string("");
    }
}

void StartdStep::doRejectJob(int code, const string &) {
    Startd *d = Startd::theStartd;
    // A step that has already ended keeps its status and message; its CPUs are still released and
    // its status is still processed.
    if (status != nullptr && !isTerminated()) {
        status->state(Status::REJECTED);
        string reason = rejectReason(code);
        dprintfx(D_ALWAYS, "Job step %s is being rejected", id().chars());
        if (!reason.empty()) {
            // The machine name leads the text: on a machine called node1, code 3 gives "node1:
            // Startd unable to start Starter process."
            string text = d != nullptr && d->localMachine() ? d->localMachine()->name() : string("");
            text += ": ";
            text += reason;
            dprintfx(D_ALWAYS | D_NOHEADER, " for the following reason:\n");
            dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", text.chars());
            status->setMessage(text, Status::MSG_ERROR);
        } else {
            dprintfx(D_ALWAYS | D_NOHEADER, ".\n");
        }
    }
    // 25: no CPUs were reserved.
    if (code != 25) step_cpus_release(id());
    processStatusOutsideLock();
}

void StartdStep::processStatusOutsideLock() {
    Startd *d = Startd::theStartd;
    // The caller must hold the write lock, and holds it again on return. In between, other threads
    // can change the step, so values read before this call must be read anew. Releasing it first
    // also means that statusLock isn't waited for with the step locked.
    CV_STEP_UNLOCK(this);
    statusLock.p();
    processStatus();
    statusLock.v();
    if (d != nullptr) d->wakeContext();
    CV_STEP_WRITE_LOCK(this);
}

void StartdStep::rejectJob(int code, const string &text) {
    // The status processing may drop the table's reference: keep the step.
    getJobRef("StartdStep::rejectJob");
    CV_STEP_WRITE_LOCK(this);
    doRejectJob(code, text);
    CV_STEP_UNLOCK(this);
    // Released after the unlock, because the lock belongs to the step and this could be the last
    // reference to it.
    relJobRef("StartdStep::rejectJob");
}

void StartdStep::step_dies() {
    CV_STEP_WRITE_LOCK(this);
    // The usage and accounting work and the write to the usage file are done under the lock,
    // before the status processing at the end.
    set_best_usage();
    last_acct_event();
    if (dispatchUsage != nullptr && dispatchUsage->usageFile() != nullptr)
        dispatchUsage->usageFile()->fileWrite(*dispatchUsage);
    stopCkptTimers();
    stopCkptInterval();
    if (savoplexStep()) removeVirtualMaster();
    // Released before processStatus, in keeping with the other callers here, which also run it
    // without the step's lock.
    CV_STEP_UNLOCK(this);
    processStatus();
}

void StartdStep::failedRecovery() {
    Startd *d = Startd::theStartd;
    CV_STEP_WRITE_LOCK(this);
    // Marked VACATED, not REJECTED as in doRejectJob, and the reason goes to the status file as a
    // record, if there is one.
    if (status != nullptr) status->state(Status::VACATED);
    if (statusFile != nullptr)
        statusFile->save(REC_FAILED_RECOVERY, "Startd could not read Job Status File or reach the Starter.");
    CV_STEP_UNLOCK(this);
    // Same order as processStatusOutsideLock, but the step's lock isn't taken again, since nothing
    // after this needs it.
    statusLock.p();
    processStatus();
    statusLock.v();
    if (d != nullptr) d->wakeContext();
}
