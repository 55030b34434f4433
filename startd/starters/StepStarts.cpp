// Starting a step (see StarterTable.h): the start checks, the energy gate
// and the hand-over to StartdStep::start_job.
//
// Lock order: the starter shutdown lock shared, then the step's write lock.
// An energy wait gives up control, the step lock, the shutdown lock and the
// Configuration lock, takes them back Configuration first and looks the
// step up again: a step removed meanwhile ends the start with 7, a shutdown
// begun meanwhile with 3.
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/StartdPower.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

void (*StarterTable::energyWaitHook)(StartdStep *) = nullptr;
int StarterTable::startsHoldConfiguration = 1;

namespace {

const char *const kJobStarts = "int StarterTable::jobStarts(StartdStep*)";

// Checkpointing steps are started unless the configuration turns them off
// (CKPT_ENABLED); without a configuration they are.
int checkpointing_enabled() {
    return !CvConfigTree::is_configured() || CvConfigTree::cluster() == nullptr ||
           CvConfigTree::cluster()->ckpt_enabled();
}

void take_shutdown_shared(Semaphore *lock, const char *fn) {
    if (lock == nullptr) return;
    dprintfx(D_LOCKING, "%s: Attempting to get share of starter shutdown lock, value = %d\n", fn,
             lock->value());
    lock->pr();
    dprintfx(D_LOCKING, "%s: Got share of shutdown lock, value = %d\n", fn, lock->value());
}

void release_shutdown(Semaphore *lock, const char *fn) {
    if (lock == nullptr) return;
    dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", fn, lock->value());
    lock->v();
}

}  // namespace

int StarterTable::startdStateOk() {
    const unsigned s = Global_Status.load();
    if (s & SUSPEND) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
        return 0;
    }
    if (s & FLUSH) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
        return 0;
    }
    if (s & DRAIN) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
        return 0;
    }
    return 1;
}

int StarterTable::start_job_request(StartdStep *step) {
    static const char *const fn = "int StarterTable::start_job_request(StartdStep*)";
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    int missing = 0, drained = 0;
    // A step without a class name belongs to no class: nothing to check.
    if (m != nullptr && !step->className.empty()) {
        m->lock(fn);
        CvRunclass *c = m->runclass(step->className.chars());
        missing = c == nullptr;
        drained = c != nullptr && (c->flags & CvRunclass::FLAG_DRAINED) != 0;
        m->unlock(fn);
    }
    int code = 0;
    if (!startdStateOk()) {
        code = 2;
    } else if (missing || drained) {
        code = 4;
    } else {
        code = jobStarts(step);
        if (m == nullptr || !m->suppressUpdates()) statusNudge();
    }
    if (code != 0) step->rejectJob(code, string(""));
    return code;
}

int StarterTable::jobStarts(StartdStep *step) {
    static const char *const fn = kJobStarts;
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    const string id = step->id();
    Semaphore *shutdown = d != nullptr ? &d->shutdownLock() : nullptr;
    take_shutdown_shared(shutdown, fn);
    if (d != nullptr && d->shuttingDownFlag()) {
        release_shutdown(shutdown, fn);
        return 3;
    }
    CV_STEP_WRITE_LOCK(step);
    int code = 0;
    StepVars *v = step->stepVars();
    if (step->isTerminated()) {
        dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n", id.chars());
        code = 3;
    } else if (step->stepType() == 2) {
        dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Corvane does not support PVM.\n",
                 id.chars(), CV_RELEASE_TEXT);
        code = 16;
    } else if (step->stepType() == 3) {
        dprintfx(D_ALWAYS,
                 "The job step %s is an NQS job. Version %s of Corvane for Linux does not support NQS.\n",
                 id.chars(), CV_RELEASE_TEXT);
        code = 17;
    } else if (!checkpointing_enabled() && v != nullptr && v->_checkpoint != 2) {
        dprintfx(D_ALWAYS,
                 "The job step %s is a checkpointing job. Version %s of Corvane for Linux does not support "
                 "checkpointing on the current platform.\n",
                 id.chars(), CV_RELEASE_TEXT);
        code = 20;
    }
    if (m != nullptr) m->memoryRealVirtual();
    if (code == 0 && m != nullptr && !m->jobMatch(step)) code = 5;
    if (code != 0) {
        CV_STEP_UNLOCK(step);
        release_shutdown(shutdown, fn);
        return code;
    }
    step->smtRequest(kJobStarts, StartdStep::SMT_APPLY);

    // The energy gate: only with an energy policy (or a test's wait).
    StartdStep *held = step;
    int got_ref = 0;
    int step_locked = 1;
    int asked_normal = 0;
    // A start that brought the machine to normal and then failed lets
    // energy management return it to saving.
    auto ended = [&](int rc) {
        if (rc != 0 && asked_normal) {
            dprintfx(D_STARTD, "ENERGY: WARN: The job can't be startup!\n");
            dprintfx(D_STARTD, "ENERGY: step = %p, to_mode = %d\n", (void *)step, 2);
            StartdStep::power_job_end(2);
        }
        return rc;
    };
    if (energyWaitHook != nullptr || (d != nullptr && d->powerPolicyOn())) {
        const int lost = Thread::hasControl() ? (Thread::loseControl(), 1) : 0;
        int released = 0;
        SemaphoreConfig &cfg = SemaphoreConfig::instance();
        if (startsHoldConfiguration) {
            CV_STEP_UNLOCK(step);
            step_locked = 0;
            release_shutdown(shutdown, fn);
            dprintfx(D_LOCKING,
                     "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                     fn, cfg.state(), cfg.shared_count() - 1);
            cfg.v();
            released = 1;
        }
        if (energyWaitHook != nullptr)
            energyWaitHook(step);
        else
            code = d->energyGate(step, &asked_normal);
        if (lost) Thread::gainControl();
        if (released) {
            dprintfx(D_LOCKING,
                     "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
                     cfg.state());
            cfg.pr();
            dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
                     fn, cfg.state(), cfg.shared_count());
            take_shutdown_shared(shutdown, fn);
            if (d != nullptr && d->shuttingDownFlag()) {
                code = 3;
            } else {
                held = getEntry(id, fn);
                if (held == nullptr) {
                    // Gone from the table while the start waited: the step
                    // is not touched again.
                    release_shutdown(shutdown, fn);
                    return ended(7);
                }
                got_ref = 1;
                CV_STEP_WRITE_LOCK(held);
                step_locked = 1;
            }
        }
    }

    if (code == 0) {
        // The energy of a step that has its machines to itself in slices is
        // not estimated on this platform.
        if (held->_exclusive_use_kind == 4 && power_energy_accounting())
            dprintfx(D_STARTD, "ENERGY: Linux NOT support energy calculation of job!\n");
        const int pid = held->start_job();
        if (pid <= 0) code = 3;
    }
    if (code != 0) {
        if (step_locked) held->smtRequest(kJobStarts, StartdStep::SMT_RESTORE);
    }
    if (step_locked) CV_STEP_UNLOCK(held);
    release_shutdown(shutdown, fn);
    if (got_ref) held->relJobRef(fn);
    return ended(code);
}
