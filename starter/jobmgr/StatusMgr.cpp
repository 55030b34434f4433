// The step's and tasks' states in the starter (see StatusMgr.h).
#include "starter/jobmgr/StatusMgr.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>

#include <sstream>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/SwitchTable.h"
#include "cvapi/process/CvCpuSet.h"
#include "starter/Environment.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/tx/StarterOutbound.h"

namespace {

// Keeps the state of the step on this machine and of its task instances, and queues reports of it
// to the execution daemon. Events from the job manager, such as starts, exits, suspension and
// preemption, end in changeStepState and changeTaskState; while the step is preempted, new step
// states wait in savedState. Exit statuses are turned into states, messages and summed usage. What
// a later starter needs, such as epilogs still to run and loaded switch windows, is also written
// to the status file, from which restore reads it back.
const char *sid() { return Starter::step_id.chars(); }
const char *program() { return dprintf_command(); }

}  // namespace

// Succeeds without doing anything when the task has no CPUs or its set exists already. Each new
// name is appended with a space, so one string can collect the names of several tasks.
int TaskInstance::setupRSet(string &names) {
    if (_rset_cpus.empty() || _rset_allocated) return 0;
    if (CvCpuSet::allocCpuSet(_rset_name, _rset_cpus) != 0) {
        dprintfx(D_ALWAYS, "Cannot allocate the resource set %s for task %d.\n", _rset_name.chars(), _id);
        return -1;
    }
    // Set only after the allocation worked, because attachRSet takes this flag as proof that there
    // is a set to bind to.
    _rset_allocated = true;
    names += _rset_name;
    names += " ";
    return 0;
}

int TaskInstance::attachRSet() {
    if (!_rset_allocated || _pid <= 0) return 0;
    // The instance's own copy of the CPUs: a child between fork and exec
    // takes no lock.
    if (CvCpuSet::bind(_rset_cpus, _pid) != 0) {
        dprintfx(D_ALWAYS, "Cannot attach process %d of task %d to the resource set %s. errno=%d\n",
                 static_cast<int>(_pid), _id, _rset_name.chars(), errno);
        return -1;
    }
    return 0;
}

// The table is indexed by state code, so its order must match the state constants: 2 gives
// RUNNING, while -1 or 8 gives UNKNOWN. A new state needs an entry here and a higher bound.
const char *TaskInstance::stateName(int code) {
    static const char *const names[] = {"INITIAL",  "READY",   "RUNNING", "ENDED",
                                        "REJECTED", "REMOVED", "VACATED", "CANCELED"};
    return code >= 0 && code < 8 ? names[code] : "UNKNOWN";
}

StatusMgr::StatusMgr(Step *step, StatusFile *statusFile, JobMgr *jobMgr)
    : adapterWindows(0, 5), _step(step), _status(nullptr), _status_file(statusFile), _job_mgr(jobMgr) {}

// Looked up on first use and then cached. The result is null when there is no step, which is why
// the callers test it.
Status *StatusMgr::statusRec() {
    if (_status || !_step) return _status;
    string local = JobMgr::localMachineName();
    _status = _step->machineStatus(local.chars());
    // A step sent without this machine's entry gets one: its states still
    // travel to the execution daemon.
    if (!_status) {
        _status = _step->addMachineStatus(local.chars());
        _status->state(Status::PENDING);
    }
    return _status;
}

// Gives 0 when there is no step to ask.
int StatusMgr::state() {
    Status *st = statusRec();
    return st ? st->state() : 0;
}

int StatusMgr::isTerminated() {
    Status *st = statusRec();
    return st ? st->isTerminated() : 0;
}

void StatusMgr::setMessage(const string &text, int level) {
    if (Status *st = statusRec()) st->setMessage(text, level);
}

void StatusMgr::stepInitialization() {
    Status *st = statusRec();
    // The file is attached to the record before the tasks are set to INITIAL. The step's own state
    // is not changed here.
    if (st) st->set_statusFile(_status_file);
    setTasksStatus(TaskInstance::INITIAL);
}

void StatusMgr::changeStepState(int code) {
    Status *st = statusRec();
    if (!st) return;
    // A preempted step stays PREEMPTED. If its program ends meanwhile, COMPLETED goes to
    // savedState and stepUnpreempt or stepComplete brings it out later. A caller that must know
    // whether the change took effect has to read state() afterwards.
    if (st->state() == Status::PREEMPTED) {
        dprintfx(D_STARTER, "%s Step is in preempted state. Previous status changed from %s to %s.\n", sid(),
                 Status::stateName(savedState), Status::stateName(code));
        savedState = code;
        return;
    }
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(), Status::stateName(st->state()),
             Status::stateName(code));
    st->state(code);
}

// Tasks started by one shared process form group 1 and change together, whichever of them is
// passed in. If four such tasks run and the process ends, all four become ENDED. A task in group 0
// changes alone.
void StatusMgr::changeTaskState(TaskInstance *ti, int code) {
    if (!ti || !_job_mgr) return;
    if (ti->group() == 0) {
        dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
                 TaskInstance::stateName(ti->state()), TaskInstance::stateName(code), ti->id());
        ti->setState(code);
        return;
    }
    for (TaskInstance *t : _job_mgr->taskInstances()) {
        if (t->group() != 1) continue;
        dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
                 TaskInstance::stateName(t->state()), TaskInstance::stateName(code), t->id());
        t->setState(code);
        // Leaving RUNNING dissolves the group, so the tasks can later be started one by one.
        if (code != TaskInstance::RUNNING) t->setGroup(0);
    }
}

void StatusMgr::setTasksStatus(int code) {
    if (!_job_mgr) return;
    for (TaskInstance *t : _job_mgr->taskInstances()) {
        // A change to one member of a group may already have moved the others, so an instance that
        // has the state is only logged.
        if (t->state() == code)
            dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", sid(),
                     TaskInstance::stateName(code), t->id());
        else
            changeTaskState(t, code);
    }
}

int StatusMgr::sendStatusStartd() {
    Starter *s = Starter::theStarter;
    if (!s || !_step) return 1;
    return s->enqueueToStartd(new StarterStatusOutboundTransaction(_step, _job_mgr));
}

// Under preemption READY is merely saved and nothing is sent, yet this counts as success:
// stepUnpreempt reports the saved state. Otherwise 1 means the report could not be queued.
int StatusMgr::setupComplete() {
    changeStepState(Status::READY);
    setTasksStatus(TaskInstance::READY);
    if (state() == Status::PREEMPTED) return 0;
    return sendStatusStartd() != 0 ? 1 : 0;
}

// One task that is not RUNNING is enough for SOME_RUNNING; the loop still goes on so that each
// such task is logged. With no instances the answer is RUNNING.
int StatusMgr::startedState() {
    int all = 1;
    for (TaskInstance *t : _job_mgr->taskInstances()) {
        if (t->state() == TaskInstance::RUNNING) continue;
        all = 0;
        dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", sid(),
                 TaskInstance::stateName(t->state()), t->id());
    }
    return all ? Status::RUNNING : Status::SOME_RUNNING;
}

// An unchanged state is not reported again. While the step is preempted the change lands in
// savedState, so the second test holds back the report.
void StatusMgr::moveAfterStart(int next, int send) {
    if (next == state()) return;
    changeStepState(next);
    if (send && state() != Status::PREEMPTED) sendStatusStartd();
}

void StatusMgr::taskStarted(TaskInstance *ti) {
    if (!_job_mgr) return;
    ++startedTasks;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), startedTasks);
    // Comes before startedState, which would otherwise count the new task as not running.
    if (ti) changeTaskState(ti, TaskInstance::RUNNING);
    moveAfterStart(startedState(), 1);
}

void StatusMgr::mpichTaskStarted(TaskInstance *ti) {
    if (!_job_mgr) return;
    ++startedTasks;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), startedTasks);
    if (ti) changeTaskState(ti, TaskInstance::RUNNING);
    int next = startedState();
    // Reports less often than taskStarted. With three tasks of ids 0 to 2 started in turn, the
    // first start moves the step to SOME_RUNNING unsent, the second changes nothing, and the third
    // is sent as RUNNING.
    moveAfterStart(next, (ti && ti->id() == -1) || next == Status::RUNNING);
}

void StatusMgr::allTasksStarted() {
    if (!_job_mgr) return;
    int left_out = 0;
    for (TaskInstance *t : _job_mgr->taskInstances()) {
        if (t->state() == TaskInstance::READY) {
            ++startedTasks;
            changeTaskState(t, TaskInstance::RUNNING);
            // The group is set after the state change. A member of group 1 would make
            // changeTaskState go through the whole group again for each instance.
            t->setGroup(1);
        } else if (t->state() != TaskInstance::RUNNING) {
            ++left_out;
            dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", sid(),
                     TaskInstance::stateName(t->state()), t->id());
        }
    }
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), startedTasks);
    // With no task counted as started, the step keeps its state.
    if (startedTasks == 0) return;
    moveAfterStart(left_out ? Status::SOME_RUNNING : Status::RUNNING, 1);
}

// Puts ENDED tasks back to READY and derives the step's state from the counts. With one of three
// tasks RUNNING and two ENDED, ready becomes 2 and the step SOME_RUNNING; for MPICH that mixed
// case leaves the step as it is. Tasks in other states, such as REMOVED, count in the total only.
void StatusMgr::readyAgain(int mpich) {
    if (!_job_mgr) return;
    int all = 0, running = 0, ready = 0;
    for (TaskInstance *t : _job_mgr->taskInstances()) {
        ++all;
        if (t->state() == TaskInstance::RUNNING) {
            ++running;
        } else if (t->state() == TaskInstance::READY) {
            ++ready;
        } else if (t->state() == TaskInstance::ENDED) {
            changeTaskState(t, TaskInstance::READY);
            ++ready;
        }
    }
    // The tasks have been reset by now, but a terminated step must not be brought back to a live
    // state.
    if (isTerminated()) return;
    int next;
    if (running == all)
        next = Status::RUNNING;
    else if (ready == all)
        next = Status::READY;
    else if (mpich)
        return;
    else
        next = Status::SOME_RUNNING;
    moveAfterStart(next, 1);
}

void StatusMgr::readyTasks() { readyAgain(0); }

void StatusMgr::readyMpichTasks() { readyAgain(1); }

void StatusMgr::masterRunning(TaskInstance *ti) {
    taskStarted(ti);
    // A step with a tracker gets no start-up mail.
    if (!_step || !_job_mgr || !_step->tracker().empty()) return;
    JobStep *js = dynamic_cast<JobStep *>(_step);
    int notify = js ? js->stepVars()->_notification : 3;
    // Settings 0 and 2 send the mail, 1 sends it only after a credential error, and others do not,
    // including the 3 assumed when the step is no JobStep.
    if (notify == 0 || notify == 2 || (notify == 1 && credentialError == 1)) _job_mgr->sendStartupMail();
}

// The job's usage adds up what each of its own processes used (a task,
// a prolog or an epilog, with the children each waited for); the starter's
// helpers (the privilege check, the checkpoint programs) are not the job's.
void StatusMgr::addUsage(StarterProcess *p) {
    Status *st = statusRec();
    if (!st || !p) return;
    const struct rusage &add = p->usage();
    struct rusage sum = st->jobRusage().get();
    // timeradd carries the microseconds into the seconds: 1.7 s and 0.6 s give 2 s and 300000
    // microseconds.
    timeradd(&sum.ru_utime, &add.ru_utime, &sum.ru_utime);
    timeradd(&sum.ru_stime, &add.ru_stime, &sum.ru_stime);
    // A peak, not an amount, so the larger value is kept: 300 and 500 give 500, not 800.
    if (add.ru_maxrss > sum.ru_maxrss) sum.ru_maxrss = add.ru_maxrss;
    sum.ru_ixrss += add.ru_ixrss;
    sum.ru_idrss += add.ru_idrss;
    sum.ru_isrss += add.ru_isrss;
    sum.ru_minflt += add.ru_minflt;
    sum.ru_majflt += add.ru_majflt;
    sum.ru_nswap += add.ru_nswap;
    sum.ru_inblock += add.ru_inblock;
    sum.ru_oublock += add.ru_oublock;
    sum.ru_msgsnd += add.ru_msgsnd;
    sum.ru_msgrcv += add.ru_msgrcv;
    sum.ru_nsignals += add.ru_nsignals;
    sum.ru_nvcsw += add.ru_nvcsw;
    sum.ru_nivcsw += add.ru_nivcsw;
    st->jobRusage().set(sum);
}

// Judges the end of a task or of the master task. The count and the usage are updated first, so
// they hold even when the states are left alone. A non-master exit changes task states only; the
// master's exit also decides the step's state.
void StatusMgr::judgeTaskExit(StarterProcess *p, int master) {
    Status *st = statusRec();
    if (!p || !st) return;
    --startedTasks;
    addUsage(p);
    int status = p->status();
    // The wait status holds the signal in the low seven bits, the core flag in the next and the
    // exit code above. 0x0300 is exit code 3, and 0x008b is signal 11 with a core dump.
    int sig = status & 0x7f;
    int core = status & 0x80;
    int code = (status >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig,
             core ? 1 : 0, code);
    TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
    TaskInstance *ti = tp ? tp->_instance : nullptr;
    if (master) st->exitStatus(status);
    // A task already given a final state, for instance by stepTerminated, keeps it, and no message
    // is added.
    if (ti && ti->isTerminated()) return;
    Task *mt = _job_mgr ? _job_mgr->masterTask() : nullptr;
    string what = master ? (mt ? mt->executable() : string()) : (tp ? tp->_text : string());
    JobStep *js = dynamic_cast<JobStep *>(_step);
    int task_state = TaskInstance::ENDED;
    int step_state = Status::COMPLETED;
    string msg;
    if (sig == 0) {
        // The master's normal exit is always worth a message; another task's only when its code is
        // not zero.
        if (master || code != 0) {
            msg.sprintf("%s: The program, %s, exited normally and returned an exit code of %d.\n", program(),
                        what.chars(), code);
            setMessage(msg, 1);
        }
    } else if (sig == 9 || sig == 10) {
    } else if (sig == 24 && softLimitFlag == 1) {
        // softLimitExceeded has already recorded its message when softLimitFlag is set, so only
        // the states change here.
        task_state = TaskInstance::REMOVED;
        step_state = Status::REMOVED;
    } else if (sig == 24 || sig == 25) {
        // A limit signal that the starter did not announce still ends as ENDED and COMPLETED, with
        // the limits in the message. Both print as 0 when the step is no JobStep.
        const char *which = sig == 24 ? "cpu" : "file";
        long long soft = 0, hard = 0;
        if (js) {
            const ProcessLimit &l =
                sig == 24 ? js->stepVars()->_cpu_limit.view() : js->stepVars()->_file_limit.view();
            soft = static_cast<long long>(l.soft());
            hard = static_cast<long long>(l.hard());
        }
        msg.sprintf("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program(), which, soft,
                    hard);
        setMessage(msg, 2);
        dprintfx(D_ALWAYS, "%s Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", sid(), which,
                 soft, hard);
    } else {
        msg.sprintf("%s: The program, %s, terminated with a signal %d.\n", program(), what.chars(), sig);
        setMessage(msg, 2);
    }
    if (!master) {
        changeTaskState(ti, task_state);
        return;
    }
    // Set directly and not through changeTaskState, so the master's end does not touch a group of
    // tasks.
    if (ti) ti->setState(task_state);
    // A final state reached earlier wins over COMPLETED or REMOVED from this exit.
    if (st->isTerminated() || state() == step_state) return;
    changeStepState(step_state);
}

void StatusMgr::taskCompleted(StarterProcess *p) { judgeTaskExit(p, 0); }

void StatusMgr::masterTaskCompleted(StarterProcess *p) { judgeTaskExit(p, 1); }

namespace {

// Returns 1 only when the prolog ended cleanly and the step is still alive; 0 means the job must
// not go on. A null process is judged as status 0.
int prolog_judged(StatusMgr &m, StarterProcess *p, Environment &env, StatusFile *sf, int ue) {
    int status = p ? p->status() : 0;
    dprintfx(D_ALWAYS,
             ue ? "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n"
                : "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), status & 0x7f, (status & 0x80) ? 1 : 0, (status >> 8) & 0xff);
    int &state = ue ? m.uePrologState : m.prologState;
    // State 1 was set by processStartupFailed: the prolog never ran, so there is no exit status to
    // record and the step is simply removed.
    if (state == 1) {
        m.changeStepState(Status::REMOVED);
        return 0;
    }
    state = 2;
    (ue ? m.uePrologStatus : m.prologStatus) = status;
    if (ue)
        env.setUePrologExitStatus(status, sf);
    else
        env.setPrologExitStatus(status, sf);
    // The exit status has been recorded by now, but a step that is already over gets no new
    // message or state.
    if (m.isTerminated()) return 0;
    string path = JobMgr::configured(ue ? "JOB_USER_PROLOG" : "JOB_PROLOG");
    string msg;
    if (status & 0x7f) {
        msg.sprintf(ue ? "%s: The prolog program, %s, was terminated by a signal %d.\n"
                       : "%s: The prolog program, %s, terminated with a signal %d.\n",
                    program(), path.chars(), status & 0x7f);
    } else if ((status >> 8) & 0xff) {
        msg.sprintf("%s: The prolog program, %s, exited with an exit status of %d.\n", program(),
                    path.chars(), (status >> 8) & 0xff);
    } else {
        return 1;
    }
    m.setMessage(msg, 2);
    m.changeStepState(Status::REMOVED);
    return 0;
}

}  // namespace

int StatusMgr::prologComplete(StarterProcess *p, Environment &env) {
    addUsage(p);
    return prolog_judged(*this, p, env, _status_file, 0);
}

int StatusMgr::uePrologComplete(StarterProcess *p, Environment &env) {
    addUsage(p);
    return prolog_judged(*this, p, env, _status_file, 1);
}

// The flag is kept in memory and in the status file, so that restore can tell a later starter
// whether an epilog is still due.
void StatusMgr::runEpilog(int flag) {
    epilogToRun = flag;
    if (_status_file) _status_file->save(EPILOG_RECORD, flag);
}

void StatusMgr::runUeEpilog(int flag) {
    ueEpilogToRun = flag;
    if (_status_file) _status_file->save(UE_EPILOG_RECORD, flag);
}

namespace {

// Unlike a bad prolog, a bad epilog only leaves a message; the step keeps the state its program
// earned.
void epilog_judged(StatusMgr &m, StarterProcess *p, int ue) {
    if (!p) return;
    int status = p->status();
    dprintfx(D_ALWAYS,
             ue ? "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n"
                : "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), status & 0x7f, (status & 0x80) ? 1 : 0, (status >> 8) & 0xff);
    string path = JobMgr::configured(ue ? "JOB_USER_EPILOG" : "JOB_EPILOG");
    string msg;
    if (status & 0x7f)
        msg.sprintf("%s: The epilog program, %s, was terminated by the signal %d.\n", program(), path.chars(),
                    status & 0x7f);
    else if ((status >> 8) & 0xff)
        msg.sprintf("%s: The epilog program, %s, exited with an exit status of %d.\n", program(),
                    path.chars(), (status >> 8) & 0xff);
    if (!msg.empty()) m.setMessage(msg, 2);
}

}  // namespace

void StatusMgr::epilogComplete(StarterProcess *p) {
    // Cleared before the exit is judged, so a starter that restores after this point does not take
    // the epilog as still due.
    runEpilog(0);
    addUsage(p);
    epilog_judged(*this, p, 0);
}

void StatusMgr::ueEpilogComplete(StarterProcess *p) {
    runUeEpilog(0);
    addUsage(p);
    epilog_judged(*this, p, 1);
}

// For an epilog with no process to judge: the flag is cleared and the message kept, but no usage
// is added.
void StatusMgr::epilogComplete(const string &message) {
    runEpilog(0);
    setMessage(message, 2);
}

void StatusMgr::ueEpilogComplete(const string &message) {
    runUeEpilog(0);
    setMessage(message, 2);
}

// Records the failure on the task or prolog and returns the state the step should take. Applying
// that state is left to the caller.
int StatusMgr::processStartupFailed(StarterProcess *p, const string &message) {
    if (!p) return Status::REJECTED;
    TaskProcess *tp = dynamic_cast<TaskProcess *>(p);
    switch (p->kind()) {
        case StarterProcess::PROLOG:
            prologState = 1;
            return Status::REJECTED;
        case StarterProcess::UE_PROLOG:
            uePrologState = 1;
            return Status::REJECTED;
        case StarterProcess::CHECK_PRIV:
            return Status::REJECTED;
        case StarterProcess::MASTER_TASK:
        case StarterProcess::TASK:
            // A count of 1 is the failing task itself, so nothing else had begun and the step can
            // be REJECTED. With a count of 3 others have run, so it is REMOVED.
            if (startedTasks <= 1) {
                if (tp && tp->_instance) changeTaskState(tp->_instance, TaskInstance::REJECTED);
                return Status::REJECTED;
            }
            if (tp && tp->_instance) changeTaskState(tp->_instance, TaskInstance::REMOVED);
            return Status::REMOVED;
        case StarterProcess::EPILOG:
        case StarterProcess::UE_EPILOG:
            // The job's own work is over when an epilog runs, so a failed start costs it only a
            // message.
            setMessage(message, 2);
            dprintfx(D_ALWAYS, "%s %s\n", sid(), message.chars());
            return Status::COMPLETED;
        default:
            return Status::REJECTED;
    }
}

void StatusMgr::stepSuspended() {
    Status *st = statusRec();
    if (!st || st->state() == Status::SUSPENDED) return;
    // Saved before the change, for stepResumed to return to. A repeated suspend has already left
    // above, otherwise SUSPENDED would be saved as the state to go back to.
    st->set_prevState(st->state());
    changeStepState(Status::SUSPENDED);
}

void StatusMgr::stepResumed() {
    Status *st = statusRec();
    if (!st || st->state() != Status::SUSPENDED) return;
    int back = st->prevState();
    st->state(back);
    st->clearMessages();
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(),
             Status::stateName(Status::SUSPENDED), Status::stateName(back));
}

void StatusMgr::stepPreempt() {
    Status *st = statusRec();
    if (!st || st->state() == Status::PREEMPTED) return;
    // Saved first, because after the next line changeStepState treats savedState as the place for
    // new states.
    savedState = st->state();
    changeStepState(Status::PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
    Status *st = statusRec();
    if (!st || st->state() != Status::PREEMPTED) return;
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(),
             Status::stateName(Status::PREEMPTED), Status::stateName(savedState));
    // Written directly: changeStepState would see PREEMPTED and only store the value in savedState
    // again.
    st->state(savedState);
    // A step that ended while preempted gets its final state here, but the report is not sent from
    // this call.
    if (!st->isTerminated()) sendStatusStartd();
}

void StatusMgr::stepTerminated(int code) {
    Status *st = statusRec();
    if (!st) return;
    changeStepState(code);
    // For a preempted step the line above only put the code in savedState. It is taken out at
    // once, so that the end is not hidden behind PREEMPTED.
    if (st->state() == Status::PREEMPTED) st->state(savedState);
    // Each abnormal end of the step has a task state of the same name; others, such as COMPLETED,
    // give ENDED. It is applied to all tasks, so one that had ended before a removal becomes
    // REMOVED too.
    int task = code == Status::REMOVED    ? TaskInstance::REMOVED
               : code == Status::REJECTED ? TaskInstance::REJECTED
               : code == Status::VACATED  ? TaskInstance::VACATED
               : code == Status::CANCELED ? TaskInstance::CANCELED
                                          : TaskInstance::ENDED;
    setTasksStatus(task);
}

void StatusMgr::stepTerminated(const string &message, int code) {
    setMessage(message, 2);
    dprintfx(D_ALWAYS, "%s %s\n", sid(), message.chars());
    stepTerminated(code);
}

// Sends the last report. The starter's own usage is recorded apart from the job's and skipped if
// getrusage fails, and a state saved during preemption is brought out before sending.
void StatusMgr::stepComplete() {
    Status *st = statusRec();
    if (!st) return;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        Rusage r;
        r.set(ru);
        st->setStarterRusage(r);
    }
    if (st->state() == Status::PREEMPTED) st->state(savedState);
    sendStatusStartd();
}

void StatusMgr::softLimitExceeded(const string &message, int processCount) {
    // With processes left, the flag makes judgeTaskExit treat a later signal 24 as a removal. With
    // none left there is no exit to come.
    if (processCount > 0) softLimitFlag = 1;
    setMessage(message, 2);
    dprintfx(D_ALWAYS, "%s %s\n", sid(), message.chars());
}

// Reads back what an earlier starter saved. The flags are read before the lists because a list
// counts only while its flag is 1. The result is 1 when there is no file or a read fails.
int StatusMgr::restore() {
    if (!_status_file) return 1;
    // A record never written leaves its value 0.
    if (_status_file->restore(EPILOG_RECORD, epilogToRun) == StatusFile::IO_ERROR) return 1;
    if (_status_file->restore(UE_EPILOG_RECORD, ueEpilogToRun) == StatusFile::IO_ERROR) return 1;
    if (_status_file->restore(TABLE_LOADED_RECORD, tableLoaded) == StatusFile::IO_ERROR) return 1;
    if (tableLoaded == 1) {
        string pairs;
        if (_status_file->restore(WINDOW_RECORD, pairs) == StatusFile::IO_ERROR) return 1;
        adapterWindows.clear();
        // Reads the form written by switchTableLoaded: "3:1 4:1" gives windows 3 and 4 of logical
        // id 1. Reading stops at the first piece that does not fit.
        std::istringstream in(pairs.chars());
        AdapterWindow w;
        char colon = 0;
        while (in >> w.window >> colon >> w.logicalId && colon == ':') adapterWindows.insert(w);
    }
    if (_status_file->restore(RSET_RECORD, rsetFlag) == StatusFile::IO_ERROR) return 1;
    // Stricter than the other reads: the flag says the names were saved, so any result but 0 is a
    // failure.
    if (rsetFlag == 1 && _status_file->restore(RSET_LIST_RECORD, rsetNames) != 0) return 1;
    if (_status_file->restore(VIRTUAL_IF_RECORD, vipMounted) == StatusFile::IO_ERROR) return 1;
    if (vipMounted == 1) {
        string names;
        if (_status_file->restore(VIRTUAL_IF_LIST_RECORD, names) == StatusFile::IO_ERROR) return 1;
        vipInterfaces.clear();
        // The names are separated by blanks, and each is stored at the index just past the current
        // end, which appends it.
        std::istringstream in(names.chars());
        std::string one;
        while (in >> one) vipInterfaces[vipInterfaces.size()] = string(one.c_str());
    }
    return 0;
}

int StatusMgr::saveScheddHost(string *host) {
    if (!_status_file || !host) return 1;
    return _status_file->save(SCHEDD_HOST_RECORD, *host);
}

void StatusMgr::rsetAllocated(const string &names) {
    rsetFlag = 1;
    rsetNames = names;
    if (_status_file) {
        _status_file->save(RSET_RECORD, 1);
        _status_file->save(RSET_LIST_RECORD, names);
    }
}

void StatusMgr::switchTableLoaded(CvSwitchTable *table, int logicalId) {
    if (!table) return;
    tableLoaded = 1;
    if (_status_file) _status_file->save(TABLE_LOADED_RECORD, 1);
    // A table may use several windows of one adapter, and each is remembered with the adapter's
    // logical id so that the unload can find it.
    Vector<int> windows = table->windowsOf(logicalId);
    for (int i = 0; i < windows.size(); ++i) {
        AdapterWindow w = {windows[i], logicalId};
        adapterWindows.insert(w);
        // The file keeps the last record of a number: each save holds all.
        if (_status_file) {
            // If windows 3 and 4 of id 1 are already known and window 7 of id 2 is added, the
            // record becomes "3:1 4:1 7:2".
            string pairs, one;
            for (int j = 0; j < adapterWindows.size(); ++j)
                pairs += one.sprintf("%s%d:%d", j ? " " : "", adapterWindows[j].window,
                                     adapterWindows[j].logicalId);
            _status_file->save(WINDOW_RECORD, pairs);
        }
    }
}

// The reference is to a member that each call refills, so a caller must be done with one adapter's
// list before asking for the next.
SimpleVector<int> &StatusMgr::adapterWindowList(int logicalId) {
    windowList.clear();
    for (int i = 0; i < adapterWindows.size(); ++i)
        if (adapterWindows[i].logicalId == logicalId) windowList.insert(adapterWindows[i].window);
    return windowList;
}

void StatusMgr::switchTableUnloaded() {
    // Only the flag is cleared. The window list stays in memory, and restore ignores the window
    // record while the flag is 0.
    tableLoaded = 0;
    if (_status_file) _status_file->save(TABLE_LOADED_RECORD, 0);
}
