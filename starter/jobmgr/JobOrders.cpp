// The job manager's orders, limits and termination (see JobMgr.h).
#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/jobmgr/StatusMgr.h"

namespace {

// Turns orders, exceeded limits and start-up errors into two actions: a status recorded with the
// status manager, then signals to the running children. The status comes first, because with no
// child left terminateStep goes straight into cleanupJob. With children left, it only signals them
// and arms the exit timer, and the pipeline moves on when their ends are reported, for tasks
// through taskExit or masterTaskExit. The list of running children and the exit timer are the
// state shared by these methods. If the timer expires first, killStep repeats the termination with
// signal 9.
const char *sid() { return Starter::step_id.chars(); }

// Separates the children that terminateProcesses leaves to the virtual terminateTasks from those
// it signals itself.
int is_task(StarterProcess *p) {
    return p->kind() == StarterProcess::MASTER_TASK || p->kind() == StarterProcess::TASK;
}

}  // namespace

// ------------------------------------------------------------------ orders

// The common opening: 1 when the order is to be ignored (logged).
#define IGNORED_WHEN_TERMINATED(text)                                                                     \
    do {                                                                                                  \
        if (!_status_mgr || !_step) return;                                                               \
        if (_status_mgr->isTerminated()) {                                                                \
            dprintfx(D_STARTER,                                                                           \
                     "%s " text " order is being ignored, step is already in a terminated state (%s).\n", \
                     sid(), Status::stateName(_status_mgr->state()));                                     \
            return;                                                                                       \
        }                                                                                                 \
    } while (0)

void JobMgr::vacateOrder() {
    // The macro returns from the enclosing method, not just from its own block, when there is no
    // status manager or step or the step has already terminated. The code after it can therefore
    // use _status_mgr and _step unchecked. Its argument must be a string literal, as it is pasted
    // into the format.
    IGNORED_WHEN_TERMINATED("Vacate");
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 1, "%s: Received vacate order, step will be terminated.\n",
                 _program_name.chars());
    _status_mgr->stepTerminated(msg, Status::VACATED);
    // This 15 is a signal number (SIGTERM). It is unrelated to the status VACATED, which also
    // happens to be 15.
    terminateStep(15);
}

void JobMgr::removeOrder() {
    IGNORED_WHEN_TERMINATED("Remove");
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 2, "%s: Received remove order, step will be terminated.\n",
                 _program_name.chars());
    _status_mgr->stepTerminated(msg, Status::REMOVED);
    terminateStep(15);
}

void JobMgr::rejectOrder(const char *why) {
    IGNORED_WHEN_TERMINATED("Reject");
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 3, "%s: Received reject order, step will be terminated. %s\n",
                 _program_name.chars(), why ? why : "");
    // The status must be recorded before terminateStep: without children that call runs cleanupJob
    // at once, which would otherwise find a step not yet marked as terminated.
    _status_mgr->stepTerminated(msg, Status::REJECTED);
    terminateStep(15);
}

// Has three outcomes. A checkpoint under way only gets a note to vacate afterwards; a step that
// can be checkpointed gets a new checkpoint order; any other step is vacated here like a vacate
// order. The first two leave the status alone and send no signal from here, so the step goes on
// running while its checkpoint is taken.
void JobMgr::flushOrder() {
    IGNORED_WHEN_TERMINATED("Flush");
    // Tested before anything else so that a flush does not order a second checkpoint on top of one
    // in progress. Either sign is enough: an active checkpoint process or the step's own ckpting
    // mark.
    if (_status_mgr->ckptProcessActive || (_step && _step->ckpting)) {
        _status_mgr->vacateAfterCkpt = 1;
        dprintfx(D_ALWAYS,
                 "%s Flush order received but checkpoint is already in progress, step will be vacated after "
                 "checkpoint completes.\n",
                 sid());
        return;
    }
    JobStep *js = dynamic_cast<JobStep *>(_step);
    if (js && js->stepVars()->_checkpoint != 2) {
        dprintfx(D_ALWAYS, "%s Flush order received, step will be checkpointed and then terminated.\n",
                 sid());
        CkptParms *parms = new CkptParms();
        // This reference is held across ckptOrder so that parms outlives whatever references the
        // callee takes and drops. After rel_ref the pointer must not be used.
        parms->get_ref("JobMgr::flushOrder");
        parms->ckpt_kind = CkptParms::CKPT_AND_FLUSH;
        ckptOrder(parms);
        parms->rel_ref("JobMgr::flushOrder");
        return;
    }
    // The step cannot be checkpointed: the flush vacates it.
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 4, "%s: Received flush order, step will be terminated.\n",
                 _program_name.chars());
    _status_mgr->stepTerminated(msg, Status::VACATED);
    terminateStep(15);
}

// Ends in the same status as a remove order (REMOVED) but sends signal 3, SIGQUIT, in place of 15.
void JobMgr::killOrder() {
    IGNORED_WHEN_TERMINATED("Kill");
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 5, "%s: Received kill order, step will be terminated.\n",
                 _program_name.chars());
    _status_mgr->stepTerminated(msg, Status::REMOVED);
    terminateStep(3);
}

// Logs the order before the terminated check, so an ignored one leaves two log lines. The status
// is recorded without a message, unlike in the other terminating orders.
void JobMgr::completeOrder() {
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", sid());
    IGNORED_WHEN_TERMINATED("Complete");
    _status_mgr->stepTerminated(Status::COMPLETED);
    terminateStep(15);
}

void JobMgr::suspendOrder() {
    dprintfx(D_ALWAYS, "%s Received suspend order.\n", sid());
    IGNORED_WHEN_TERMINATED("Suspend");
    if (processCount() < 1) {
        dprintfx(D_STARTER, "%s Suspending step with no active processes, state is %s.\n", sid(),
                 Status::stateName(_status_mgr->state()));
    } else {
        dprintfx(D_STARTER, "%s Suspending step with active process count = %d.\n", sid(), processCount());
        // 19 is SIGSTOP on Linux, which a process can neither catch nor ignore; resumeOrder undoes
        // it with 18, SIGCONT. The exit timer is not touched, since the step is not ending.
        signalStep(19);
    }
    // Recorded even when there was no process to stop, so the step counts as suspended between two
    // children as well.
    _status_mgr->stepSuspended();
}

void JobMgr::resumeOrder() {
    dprintfx(D_ALWAYS, "%s Received resume order.\n", sid());
    IGNORED_WHEN_TERMINATED("Resume");
    if (processCount() < 1) {
        dprintfx(D_STARTER, "%s Resuming step with no active processes, state is %s.\n", sid(),
                 Status::stateName(_status_mgr->state()));
    } else {
        dprintfx(D_STARTER, "%s Resuming step with active process count = %d.\n", sid(), processCount());
        signalStep(18);
    }
    _status_mgr->stepResumed();
}

#undef IGNORED_WHEN_TERMINATED

// ------------------------------------------------------------------ limits

namespace {

// Maps the hard and the soft kind of a limit to one record holding both values; for example
// HARD_WALL (2) and SOFT_WALL (3) both give the wall clock record. A kind that is neither wall
// clock nor checkpoint falls through to the job CPU limit. The result is null when the step is not
// a JobStep, and callers then print -1 for both values.
CvLimit *limit_record(Step *step, int kind) {
    JobStep *js = dynamic_cast<JobStep *>(step);
    if (!js) return nullptr;
    StepVars *sv = js->stepVars();
    if (kind == JobMgr::HARD_WALL || kind == JobMgr::SOFT_WALL) return &sv->_wall_clock_limit.get();
    if (kind == JobMgr::HARD_CKPT || kind == JobMgr::SOFT_CKPT) return &sv->_ckpt_time_limit.get();
    return &sv->_job_cpu_limit.get();
}

// The limit's name as its record gives it (the kind's name when the record
// has none).
const char *limit_name(int kind, const CvLimit *l) {
    if (l != nullptr && *l->labelText() != '\0') return l->labelText();
    if (kind == JobMgr::HARD_WALL || kind == JobMgr::SOFT_WALL) return "wall clock";
    if (kind == JobMgr::HARD_CKPT || kind == JobMgr::SOFT_CKPT) return "checkpoint time";
    return "job cpu";
}

}  // namespace

// Ends the step as REMOVED with the signal from hardLimitSignal, which is 9 unless a derived
// manager overrides it. With 9, terminateTasks skips the halt program and signals the master task
// directly.
void JobMgr::hardLimitExceeded(int kind) {
    if (!_status_mgr || !_step) return;
    CvLimit *l = limit_record(_step, kind);
    // Set ahead of the terminated check, so the flag is recorded even when the limit itself is
    // then ignored.
    if (kind == HARD_CKPT) _status_mgr->hardCkptLimitFlag = 1;
    if (_status_mgr->isTerminated()) {
        dprintfx(
            D_STARTER,
            "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated "
            "state (%s).\n",
            sid(), limit_name(kind, l), Status::stateName(_status_mgr->state()));
        return;
    }
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 49,
                 "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", _program_name.chars(),
                 limit_name(kind, l), static_cast<long long>(l ? l->soft() : -1),
                 static_cast<long long>(l ? l->hard() : -1));
    _status_mgr->stepTerminated(msg, Status::REMOVED);
    terminateStep(hardLimitSignal());
}

// A soft limit is a warning while children run: it is recorded and signalled, but terminateStep is
// not called. The checkpoint kind is handed to softCkptLimitExceeded instead, which does nothing
// in the base class.
void JobMgr::softLimitExceeded(int kind) {
    if (!_status_mgr || !_step) return;
    CvLimit *l = limit_record(_step, kind);
    if (_status_mgr->isTerminated()) {
        dprintfx(
            D_STARTER,
            "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated "
            "state (%s).\n",
            sid(), limit_name(kind, l), Status::stateName(_status_mgr->state()));
        return;
    }
    string msg;
    dprintfToBuf(msg, D_NLS | D_NOHEADER, 19, 50,
                 "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", _program_name.chars(),
                 limit_name(kind, l), static_cast<long long>(l ? l->soft() : -1),
                 static_cast<long long>(l ? l->hard() : -1));
    _status_mgr->softLimitExceeded(msg, processCount());
    if (kind == SOFT_CKPT) {
        _status_mgr->softCkptLimitFlag = 1;
        softCkptLimitExceeded();
    } else if (processCount() > 0) {
        // 24 is SIGXCPU on Linux, sent here for the wall clock limit as well as for the CPU limit.
        // A program that does not handle it is ended by it, and the step then finishes through the
        // normal exit path.
        signalMaster(24);
    } else {
        // With no children the 24 is never delivered; terminateStep goes directly to cleanupJob.
        terminateStep(24);
    }
}

// ------------------------------------------------------------- errors

void JobMgr::stepError(const string &message, int code) {
    dprintfx(D_STARTER, "%s Jop step is being terminated (process count = %d).\n", sid(), processCount());
    // A rejection holds only while at most one task has started. With startedTasks at 1 the code
    // stays 12; at 2 it becomes 15, VACATED. Other codes pass unchanged.
    if (code == Status::REJECTED && _status_mgr->startedTasks > 1) code = Status::VACATED;
    _status_mgr->stepTerminated(message, code);
    terminateStep(15);
}

// Handles a child that was forked but could not start its program. A pid that is not in the list
// is ignored, and the status manager's verdict decides whether the whole step fails: only REJECTED
// or REMOVED ends it.
void JobMgr::childStartupFailure(int pid, const string &message) {
    UiLink<StarterProcess> *c = nullptr;
    StarterProcess *found = nullptr;
    for (StarterProcess *p = _processes.next(c); p; p = _processes.next(c))
        if (p->pid() == pid) {
            found = p;
            break;
        }
    if (!found) return;
    // Marked before stepError so that the termination loops skip this child. It stays in the list
    // and still counts: if it is the only child, processCount() is 1, so terminateStep signals
    // nobody and does not run cleanupJob, which is left to the handling of the child's exit.
    found->setFinished(1);
    int result = _status_mgr->processStartupFailed(found, message);
    if (result == Status::REJECTED || result == Status::REMOVED) stepError(message, result);
}

// -------------------------------------------------------- termination

void JobMgr::terminateStep(int sig) {
    if (processCount() > 0) {
        dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", sid(), processCount());
        terminateProcesses(sig);
    } else {
        dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", sid(),
                 Status::stateName(_status_mgr ? _status_mgr->state() : 0));
        // No child is left whose end could start the next stage, so the pipeline has to be
        // continued from here.
        cleanupJob();
    }
}

// Signals the other children first and leaves the tasks to one terminateTasks call after the loop,
// so that a derived manager can end its tasks in its own way. If each listed child is already
// finished, nothing is sent and the timer is not armed.
void JobMgr::terminateProcesses(int sig) {
    int tasks = 0;
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = _processes.next(c); p; p = _processes.next(c)) {
        if (p->finished()) continue;
        if (is_task(p)) {
            ++tasks;
            continue;
        }
        int s = sig;
        // Checkpoint programs get 2, SIGINT, where the others get SIGKILL. This holds at the exit
        // timer's end too, as killStep also comes through here.
        if (s == 9 &&
            (p->kind() == StarterProcess::CKPT_PROCESS || p->kind() == StarterProcess::KIVO_CHECKPOINT))
            s = 2;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), s, p->name().chars(),
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(s);
        // Cancelling before enabling restarts the full EXIT_TIMER_MS (120 seconds), counted from
        // the latest signal.
        _exit_timer.cancel();
        _exit_timer.enable(EXIT_TIMER_MS, &_exit_event);
    }
    if (tasks > 0) {
        terminateTasks(sig);
        _exit_timer.cancel();
        _exit_timer.enable(EXIT_TIMER_MS, &_exit_event);
    }
}

// The conditions for the halt program are evaluated in order, so it is started only when the first
// three hold. If it cannot be started, haltMasterTask returns 1 and the master task gets the
// signal directly after all.
void JobMgr::terminateTasks(int sig) {
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = _processes.next(c); p; p = _processes.next(c)) {
        if (p->finished()) continue;
        if (p->kind() == StarterProcess::MASTER_TASK) {
            // The checkpoint library's step is stopped by its halt program,
            // which ends the group the library launched; the kill at the
            // exit timer's end still reaches the master task itself.
            if (sig != 9 && savoPlexStep() && !_status_mgr->ckptProcessActive && haltMasterTask() == 0)
                continue;
            dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", sid(), sig,
                     static_cast<int>(p->pid()));
            p->signalProcessGroup(sig);
        } else if (p->kind() == StarterProcess::TASK) {
            TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     tp && tp->_instance ? tp->_instance->id() : -1, static_cast<int>(p->pid()));
            p->signalProcessGroup(sig);
        }
    }
}

// Reaches more than the master task: each unfinished child except those of kind TASK gets the
// signal, a running prolog or checkpoint process included.
void JobMgr::signalMaster(int sig) {
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = _processes.next(c); p; p = _processes.next(c)) {
        if (p->finished() || p->kind() == StarterProcess::TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().chars(),
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}

// Signals each unfinished child of whatever kind, without the exit timer and without replacing 9
// for checkpoint programs. The -1 in the log stands for a task process without an instance.
void JobMgr::signalStep(int sig) {
    UiLink<StarterProcess> *c = nullptr;
    for (StarterProcess *p = _processes.next(c); p; p = _processes.next(c)) {
        if (p->finished()) continue;
        TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
        if (p->kind() == StarterProcess::TASK)
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     tp && tp->_instance ? tp->_instance->id() : -1, static_cast<int>(p->pid()));
        else
            dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig,
                     p->name().chars(), static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}

void JobMgr::killStep() {
    dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", sid());
    // This arms the timer again if it signals anything, so the kill repeats every 120 seconds
    // until the remaining children are gone.
    terminateStep(9);
}

// ---------------------------------------------------------- task ends

void JobMgr::taskExit(StarterProcess *p) {
    // A process no longer in the list has been dealt with already; returning here prevents a
    // second delete. The removal also comes first so that the counts below leave this process out.
    if (!removeProcess(p)) return;
    TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
    TaskInstance *ti = tp ? tp->_instance : nullptr;
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", sid(),
             static_cast<int>(p->pid()), processCount(), ti ? ti->id() : -1);
    // If left armed, the timer could expire after the last child is gone, and killStep would then
    // run cleanupJob again or kill an epilog started in the meantime.
    if (processCount() == 0) _exit_timer.cancel();
    _status_mgr->taskCompleted(p);
    // A process that served a group of tasks leaves every one of them.
    for (TaskInstance *t : _instances)
        if (t->process() == tp) t->setProcess(nullptr);
    // Deleted only after the status manager has read it and the instances have let go of it.
    // taskCompletes comes last because it may start the next stage.
    delete p;
    taskCompletes();
}

void JobMgr::masterTaskExit(StarterProcess *p) {
    if (!removeProcess(p)) return;
    TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
    TaskInstance *ti = tp ? tp->_instance : nullptr;
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d.\n", sid(), static_cast<int>(p->pid()),
             processCount());
    if (processCount() == 0) _exit_timer.cancel();
    _status_mgr->masterTaskCompleted(p);
    // Stored while p still exists, and before taskCompletes, whose cleanup leads on to the
    // epilogs.
    _env.setMasterExitStatus(masterExitStatus(p->status()), _status_file);
    if (ti) ti->setProcess(nullptr);
    delete p;
    taskCompletes();
}

// Returns 0 as soon as the halt program is started, which does not mean that the step has stopped.
// The exit timer armed by terminateProcesses covers the case where it has no effect.
int JobMgr::haltMasterTask() {
    const string id = _step->ckptJobId();
    const string path = starterDirectory() + "/cv_kivo-halt";
    dprintfx(D_ALWAYS, "%s Sending %s command to savoplex jobid %s.\n", sid(), "cv_kivo-halt", id.chars());
    // Run as the step's owner, whose processes it ends; nothing waits for
    // its end.
    StarterProcess *p = new StarterProcess(this, StarterProcess::HALT);
    char *argv[] = {const_cast<char *>(path.chars()), const_cast<char *>(id.chars()), nullptr};
    char **env = _env.getTaskEnv();
    string user = _job->credential()->userName();
    int rc = p->setpenv(nullptr, -1, nullptr, const_cast<char *>(user.chars()), StarterProcess::SETPENV_FLAGS,
                        env, argv, 0);
    // Saved at once, because free and the calls after it may change errno before it is logged.
    const int e = errno;
    free(env);
    if (rc < 0) {
        delete p;
        dprintfx(D_ALWAYS, "%s: Cannot fork process for %s. errno=%d [%s]\n", _program_name.chars(),
                 "cv_kivo-halt", e, strerror(e));
        return 1;
    }
    return 0;
}
