// The step state machine of the job queue daemon: the one operation that
// changes a step's state, the filing of a step by its state (the counters,
// the completion of its job, the clean-up of an idle step), the filing of
// each machine's status on the daemon's machine objects, and the re-filing
// of every step after a restart.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/records/HistoryFiles.h"
#include "schedd/store/ScheddStore.h"

int cv_step_counter_of(int state);

namespace {

// The held-step counter counts held steps in these states only.
bool held_counted_state(int s) {
    return s == Step::IDLE || s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING ||
           s == Step::REMOVE_PENDING || s == Step::UNEXPANDED;
}

}  // namespace

void schedd_change_state(LmStep *st, int state) {
    dprintfx(D_ALWAYS, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", st->id().chars(),
             Step::stateName(st->_prev_state), Step::stateName(st->_state), Step::stateName(state));
    st->_prev_state = st->_state;
    st->_state = state;
    st->_state_change_time = static_cast<int64_t>(time(nullptr));
    st->_state_copy = state;
}

void LmDaemon::requeueStep(ScheddStep *step, int state) {
    if (!step || !step->step) return;
    dequeueStep(step);
    if (state != step->step->state()) schedd_change_state(step->step, state);
    enqueueStep(step);
    // Each cluster of a scale-across step records the state it was given.
    if (step->step->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) step->step->markClusterStates(state);
}

void LmDaemon::dequeueStep(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    count_lock.p();
    int c = cv_step_counter_of(st->state());
    if (c >= 0 && stepCounters[c] > 0) --stepCounters[c];
    // The counter rose only for these states: it falls only for them, and
    // never below 0.
    int ht = st->holdType();
    if ((ht == 1 || ht == 2) && held_counted_state(st->state()) && stepCounters[C_HELD] > 0)
        --stepCounters[C_HELD];
    count_lock.v();
}

void LmDaemon::enqueueStep(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    setStepCounts(st);
    const int s = st->state();
    if (s == Step::COMPLETED || s == Step::REMOVED || s == Step::NOTRUN) {
        // The step's record goes to the job history once; its flag is
        // stored after the record is on disk.
        if (!(step->flags & ScheddStep::RESTORED) && !st->historyRecorded && (accountingFlags & ACCT_JOBS) &&
            jobHistoryFile) {
            jobHistoryFile->append(st);
            storeCompleteStepStatus(step, s);
        }
        ScheddJob *sj = step->job;
        // An interactive job's steps count only once the whole job is being
        // completed: the job ends through its client or its heartbeat.
        bool interactive = st->job() && st->job()->kind() == 1 && !(sj && sj->beingCompleted);
        if (!interactive && !(step->flags & (ScheddStep::RESTORED | ScheddStep::COUNTED)) && sj) {
            step->flags |= ScheddStep::COUNTED;
            if (sj->incrementCompletedCount() == 0) startStepsTerminatedThread(sj);
        }
    } else if (s == Step::IDLE || s == Step::UNEXPANDED) {
        step->flags &= ~ScheddStep::COUNTED;
        st->start_time = 0;
        st->_flags &= ~LmStep::SA_DISPATCH;
        // A collection of the clusters' machines that was under way ends
        // here: the next dispatch times its own.
        cancelSATimer(st);
        st->removeDispatchData();
        // A held step, or one of a drained or draining daemon, leaves the
        // clusters it was distributed to.
        if (st->stepClusterCount() > 0 &&
            (st->held() || drainState == DRAIN_DRAINED || drainState == DRAIN_DRAINING)) {
            tellClusterCMs(step, Step::REMOVED);
            st->removeAllStepClusters();
        }
        int n = step->activeTransactionCount();
        if (n > 0) {
            dprintfx(D_SCHEDD, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                     step->stepId.chars(), n);
            step->flags |= ScheddStep::PURGING;
            step->purgeTransActions();
            step->flags &= ~ScheddStep::PURGING;
        }
    } else if (s == Step::REJECT_PENDING) {
        ++step->rejectCount;
    }
    writeGlobusLogFile(step, s);
}

void LmDaemon::storeCompleteStepStatus(ScheddStep *step, int state) {
    if (!step || !step->step || !jobQueue) return;
    LmStep *st = step->step;
    const int orig = st->state();
    if (state != orig) schedd_change_state(st, state);
    int rc = writeStepToQueue(step, "void LmDaemon::storeCompleteStepStatus(Step*, Step::state_code)");
    if (rc < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%.128s)\n",
                 step->stepId.chars(), err, strerror(err));
    }
    if (state != orig) schedd_change_state(st, orig);
}

void LmDaemon::noteRecordedStep(ScheddStep *step, HistoryRecordedSteps &recorded) {
    LmStep *st = step->step;
    if (!st || st->historyRecorded || !(accountingFlags & ACCT_JOBS) || !jobHistoryFile) return;
    const int s = st->state();
    if (s != Step::COMPLETED && s != Step::REMOVED && s != Step::NOTRUN) return;
    if (!recorded.holds(step->stepId, st->dispatch_time())) return;
    dprintfx(D_ALWAYS, "HISTORY: Step %s is already in the job history file %s; it is not written again.\n",
             step->stepId.chars(), jobHistoryFile->path().chars());
    st->historyRecorded = 1;
    storeCompleteStepStatus(step, s);
}

int LmDaemon::fsmCheck(int state, int from, int to) {
    static const int refused[][3] = {{Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING},
                                     {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::SOME_RUNNING}};
    for (const auto &r : refused)
        if (r[0] == state && r[1] == from && r[2] == to) return 0;
    return 1;
}

void LmDaemon::requeueStepFlags(ScheddStep *step, int flags, long user_hold_time, long last_hold_time,
                                long last_system_hold_time) {
    if (!step || !step->step) return;
    dequeueStep(step);
    LmStep *st = step->step;
    st->_flags = flags;
    st->setHoldTime(0, user_hold_time);
    st->setHoldTime(1, last_hold_time);
    st->setHoldTime(2, last_system_hold_time);
    enqueueStep(step);
}

void LmDaemon::syncNewStep(ScheddStep *step) {
    if (!step || !step->step) return;
    int s = step->step->state();
    if (s != Step::REJECT_PENDING && s != Step::REMOVE_PENDING && s != Step::VACATE_PENDING) return;
    // A pending order of a restored step is sent again with the machine's
    // next report.
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *st = step->step->machineStatus(step->machines[static_cast<size_t>(i)].chars());
        if (st && (st->state() == Status::COMPLETE_PENDING || st->state() == Status::REJECT_PENDING))
            step->requeueStep(i, Status::RUNNING);
    }
}

void LmDaemon::requeueAllSteps() {
    static const char *const label = "void LmDaemon::requeueAllSteps()";
    std::vector<ScheddStep *> steps;
    tree_read_lock(label);
    BT_Path path(&scheddStepTree);
    BT_Path::Path p(0, 5);
    for (void *e = path.locate_first(p); e != nullptr; e = path.locate_next(p)) {
        ScheddStep *s = static_cast<ScheddStep *>(e);
        s->get_stepRef(label);
        steps.push_back(s);
    }
    tree_unlock(label);
    HistoryRecordedSteps recorded(jobHistoryFile ? jobHistoryFile->path().chars() : "");
    for (ScheddStep *s : steps) {
        s->Lock(label);
        if (s->flags & ScheddStep::RESTORED) noteRecordedStep(s, recorded);
        s->flags &= ~ScheddStep::RESTORED;
        requeueStep(s, s->step ? s->step->state() : 0);
        s->UnLock(label);
        s->rel_stepRef(label);
    }
}

ScheddMachine *LmDaemon::machineNamed(const string &name) {
    _machines_lock.lock();
    ScheddMachine *&m = _machines[std::string(name.chars())];
    if (!m) {
        m = static_cast<ScheddMachine *>(allocateMachine());
        m->init(name);
        // The directory's own reference: lists that hold the machine and
        // let it go never take it to 0.
        m->get_ref("LmDaemon machine directory");
    }
    ScheddMachine *r = m;
    _machines_lock.unlock();
    return r;
}

// ---- a step's machines ------------------------------------------------------------

int ScheddStep::filingGroup(int code) {
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 14:
        case 18:
        case 19:
        case 20:
            return 2;
        case 0:
        case 11:
        case 13:
            return 1;
        default:
            return 0;
    }
}

int ScheddStep::enqueueStep(ScheddMachine *machine, Status *status, int code) {
    int g = filingGroup(code);
    if (g >= 1) status->state(code);
    if (g == 2 && machine) machine->enqueueStep(this);
    return status->state();
}

void ScheddStep::dequeueStep(ScheddMachine *machine, Status *status) {
    if (!machine) return;
    machine->dequeueStep(this);
    status->state(0);
}

int ScheddStep::requeueStep(ScheddMachine *machine, Status *status, int code) {
    dequeueStep(machine, status);
    return enqueueStep(machine, status, code);
}

int ScheddStep::enqueueStep(int index, int code) {
    ScheddMachine *m = index >= 0 && index < machineCount() ? machineData[size_t(index)] : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n",
                 index, stepId.chars());
        return 17;
    }
    Status *st = step ? step->machineStatus(machines[size_t(index)].chars()) : nullptr;
    if (!st) {
        dprintfx(D_ALWAYS,
                 "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 machines[size_t(index)].chars(), index, stepId.chars());
        return 17;
    }
    return enqueueStep(m, st, code);
}

void ScheddStep::dequeueStep(int index) {
    ScheddMachine *m = index >= 0 && index < machineCount() ? machineData[size_t(index)] : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", index,
                 stepId.chars());
        return;
    }
    Status *st = step ? step->machineStatus(machines[size_t(index)].chars()) : nullptr;
    if (!st) {
        dprintfx(D_ALWAYS,
                 "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 machines[size_t(index)].chars(), index, stepId.chars());
        return;
    }
    dequeueStep(m, st);
}

int ScheddStep::requeueStep(int index, int code) {
    dequeueStep(index);
    return enqueueStep(index, code);
}
