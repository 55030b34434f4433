// Orders that concern the whole machine (see StarterTable.h): drain, flush,
// suspend, resume, vacate all, kill every starter, terminate one step, the
// run policy of every step on each poll and the verification of active
// steps.
//
// Global_Status: 0x100 Flush, 0x200 Drain, 0x400 Suspend, 0x2000 drained
// on a switch-table unload error (only as 0x2200). Suspend is reported and
// tested before Flush, Flush before Drain. One resume lifts them all.
#include <signal.h>

#include <ctime>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Timer.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

// Carries out the orders that act on the machine as a whole or on its steps, and the regular
// checks of those steps. An order usually sets its bit in Global_Status under the table lock,
// takes a referenced copy of step_list, and then works through the copy with only the step's own
// lock held. The same pattern serves evaluate_situation and verifySteps, which read the table
// under a read lock. Each reference taken must be given back with the tag it was taken with, after
// the last use of the step. Drain and flush also end the idle prestarted starters through
// postPrestarter, and resume lets them be filled up again.
int (*StarterTable::badAdaptersHook)() = nullptr;
// At 0, a switch table error drains the machine in any case; otherwise it does so only while
// bad_adapters() is above 0.
int StarterTable::resumeOnAdapterRecovery = 0;

namespace {

// The usage of every step brought up to date before an order acts on it.
void refresh_usage(StarterTable *t) { t->calc_job_usage(0, nullptr); }

// Without a hook no adapter counts as bad.
int bad_adapters() { return StarterTable::badAdaptersHook != nullptr ? StarterTable::badAdaptersHook() : 0; }

// Seconds shortened like every timer of a test's process.
long scaled(long seconds) {
    // With a divisor of 60, 120 seconds become 2; with 1000 the division gives 0, which is raised
    // to 1 so that a wait never vanishes.
    const long d = Timer::test_divisor();
    const long s = d > 1 ? seconds / d : seconds;
    return s < 1 ? 1 : s;
}

}  // namespace

void StarterTable::drain(int drain_type) {
    static const char *const fn = "void StarterTable::drain(drain_type)";
    dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", drain_type == 1 ? " due to switch table unload error" : "");
    lock(fn);
    const int was = (Global_Status.load() & DRAIN) != 0;
    if (drain_type == 0) {
        // An ordinary drain takes over from a switch table drain: 0x2200 becomes 0x200, even
        // though the machine was already drained and the call returns early below. The other way
        // round nothing changes, so a switch table error does not relabel an ordinary drain.
        Global_Status = (Global_Status.load() | DRAIN) & ~(unsigned)SWITCH_DRAIN;
    } else if (!was) {
        if (bad_adapters() > 0 || !resumeOnAdapterRecovery) {
            Global_Status = Global_Status.load() | DRAIN | SWITCH_DRAIN;
            dprintfx(D_FULLDEBUG, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
        }
    }
    unlock(fn);
    if (was) {
        dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        return;
    }
    statusNudge();
    postPrestarter(POST_KILL);
}

// Changes the status and copies the list under one lock, so no step can join the table between the
// two. The references keep the steps usable after the unlock; the caller gives each back with the
// same tag. A set of 0 clears all bits, while any other value is added: SUSPEND on a drained
// machine turns 0x200 into 0x600.
std::vector<StartdStep *> StarterTable::orderSnapshot(unsigned set, int nudge, const char *fn,
                                                      const char *tag) {
    lock(fn);
    Global_Status = set == 0 ? 0u : Global_Status.load() | set;
    if (nudge) statusNudge();
    std::vector<StartdStep *> steps = step_list;
    for (StartdStep *s : steps) s->getJobRef(tag);
    unlock(fn);
    return steps;
}

// Unlike suspend and resume, this orders every step in the table, also one without a starter. The
// usage is refreshed first, while the processes to be vacated can still be measured.
void StarterTable::flush() {
    static const char *const fn = "void StarterTable::flush()";
    static const char *const tag = "StarterTable::flush";
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    refresh_usage(this);
    std::vector<StartdStep *> steps = orderSnapshot(FLUSH, 1, fn, tag);
    for (StartdStep *s : steps) {
        CV_STEP_WRITE_LOCK(s);
        s->ckpt_and_vacate_order();
        CV_STEP_UNLOCK(s);
        // Given back only after the step's lock is released, since the step must not be touched
        // once the reference is gone.
        s->relJobRef(tag);
    }
    postPrestarter(POST_KILL);
}

// Idle prestarted starters are left alone: suspension neither posts a kill nor stops
// updatePrestarters, which looks only at DRAIN and FLUSH.
void StarterTable::suspend() {
    static const char *const fn = "void StarterTable::suspend()";
    static const char *const tag = "StarterTable::suspend";
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    std::vector<StartdStep *> steps = orderSnapshot(SUSPEND, 1, fn, tag);
    for (StartdStep *s : steps) {
        CV_STEP_WRITE_LOCK(s);
        if (s->StarterPid > 0) s->suspend_order();
        CV_STEP_UNLOCK(s);
        s->relJobRef(tag);
    }
}

void StarterTable::resume() {
    static const char *const fn = "void StarterTable::resume()";
    static const char *const tag = "StarterTable::resume";
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    // The old bits are kept because the status is cleared below, while later steps still depend on
    // what was lifted.
    const unsigned was = Global_Status.load();
    if (was & SUSPEND) {
        std::vector<StartdStep *> steps = orderSnapshot(0, 0, fn, tag);
        for (StartdStep *s : steps) {
            CV_STEP_WRITE_LOCK(s);
            if (s->StarterPid > 0) s->resume_order();
            CV_STEP_UNLOCK(s);
            s->relJobRef(tag);
        }
        // The policy was not evaluated during the suspension, so it is caught up on at once
        // instead of at the next poll. The status must already be cleared, or this call would find
        // SUSPEND and do nothing.
        evaluate_situation();
    } else {
        lock(fn);
        Global_Status = 0;
        unlock(fn);
    }
    // Posted after the status is cleared, because updatePrestarters starts nothing while DRAIN or
    // FLUSH is set.
    if (was & (DRAIN | FLUSH)) postPrestarter(POST_UPDATE);
    if (Startd *d = Startd::theStartd) {
        d->clearSwitchTableErrorMailFlag();
        d->clearIoErrorMailFlag();
    }
    statusNudge();
}

// With none of the three bits set, state is left as it was, so the caller must fill in its own
// default first.
void StarterTable::getGlobalStateInfo(string &state) {
    const unsigned f = Global_Status.load();
    if (f & SUSPEND)
        state = "Suspend";
    else if (f & FLUSH)
        state = "Flush";
    else if (f & DRAIN)
        state = "Drain";
}

// Vacates the steps now in the table without setting a bit in Global_Status, so the machine's
// state stays as it is and no resume is needed.
void StarterTable::vacateAll() {
    static const char *const tag = "StarterTable::vacateAll";
    if (step_list.empty()) return;
    dprintfx(D_STARTD, "Vacating all jobs\n");
    refresh_usage(this);
    for (StartdStep *s : snapshot(tag)) {
        CV_STEP_WRITE_LOCK(s);
        s->vacate_order(SIGTSTP);
        CV_STEP_UNLOCK(s);
        s->relJobRef(tag);
    }
}

// Takes the step's write lock but no reference, so the caller must keep the step alive for the
// whole call.
void StarterTable::vacate_order(StartdStep *step) {
    refresh_usage(this);
    CV_STEP_WRITE_LOCK(step);
    step->vacate_order(SIGTSTP);
    CV_STEP_UNLOCK(step);
}

void StarterTable::kill_starters(int signal) {
    static const char *const tag = "StarterTable::kill_starters";
    refresh_usage(this);
    for (StartdStep *s : snapshot(tag)) {
        // The status of a hierarchical step goes out before its starter is signalled, and
        // childrenStatusLock is released before the step's write lock is taken, so the two are not
        // held together here.
        s->childrenStatusLock.p();
        if (s->hierarchical()) s->sendHierarchicalStatus(1);
        s->childrenStatusLock.v();
        CV_STEP_WRITE_LOCK(s);
        if (s->StarterPid > 0) s->kill_starter(signal);
        CV_STEP_UNLOCK(s);
        s->relJobRef(tag);
    }
}

void StarterTable::terminate_job(int code, const string &stepId) {
    dprintfx(D_STARTD, "terminate_job: termination ordered for step %s.\n", stepId.chars());
    refresh_usage(this);
    StartdStep *s = getEntry(stepId, "StarterTable::terminate_job");
    if (s == nullptr) {
        dprintfx(D_ALWAYS,
                 "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 stepId.chars());
        return;
    }
    // Called without the step's lock, as in evaluate_situation.
    s->kill_job(code);
    s->relJobRef("StarterTable::terminate_job");
}

// Works in stages: copy the steps, judge each under its write lock, then act on those picked out.
// Acting comes last because processStatus and kill_job are called without the step's lock.
void StarterTable::evaluate_situation() {
    static const char *const fn = "void StarterTable::evaluate_situation()";
    static const char *const tag = "StarterTable::evaluate_situation";
    std::vector<StartdStep *> steps;
    readLock(fn);
    // Nothing is evaluated while the machine is suspended.
    if (!(Global_Status.load() & SUSPEND)) {
        steps = step_list;
        for (StartdStep *s : steps) s->getJobRef(tag);
    }
    unlock(fn);
    const long verify_after = scaled(120);
    std::vector<StartdStep *> pending, action;
    for (StartdStep *s : steps) {
        CV_STEP_WRITE_LOCK(s);
        if (s->StarterPid > 0) {
            dprintfx(D_FULLDEBUG, "Evaluate_situation: doing pid %d\n", s->StarterPid.load());
            if (s->State == StartdStep::STARTD_JOB_PENDING) {
                const int now = (int)time(nullptr);
                // The wait counts from the later of the two times. With StateTimer at 1000 the
                // step is verified from 1121 on, when 121 exceeds 120; the timer is then set to
                // that moment, so the next verification comes no sooner than 121 seconds later.
                if (s->PendingStateTimer < s->StateTimer) {
                    dprintfx(D_FULLDEBUG, "Setting PendingStateTimer to %d for step %s.\n", s->StateTimer,
                             s->id().chars());
                    s->PendingStateTimer = s->StateTimer;
                }
                if (now - s->PendingStateTimer > verify_after) {
                    dprintfx(D_FULLDEBUG, "Current time is %d, PendingStateTimer for job step %s is %d.\n",
                             now, s->id().chars(), s->PendingStateTimer);
                    dprintfx(
                        D_FULLDEBUG,
                        "Job step %s has been in pending state for more than 2 minutes. Verifying state with "
                        "schedd.\n",
                        s->id().chars());
                    s->PendingStateTimer = now;
                    // A second reference, because the loop after this one gives back the first for
                    // every step; this one lasts until the step has been handled.
                    s->getJobRef(tag);
                    pending.push_back(s);
                }
            } else if (s->evaluate_situation() != 0) {
                s->getJobRef(tag);
                action.push_back(s);
            }
        }
        CV_STEP_UNLOCK(s);
    }
    for (StartdStep *s : steps) s->relJobRef(tag);
    for (StartdStep *s : pending) {
        dprintfx(D_STARTD, "Step %s found in pending state, verifying status with schedd.\n",
                 s->id().chars());
        s->statusLock.p();
        s->processStatus();
        s->statusLock.v();
        s->relJobRef(tag);
    }
    for (StartdStep *s : action) {
        CV_STEP_WRITE_LOCK(s);
        // The mark is read and cleared under the lock, and the copy decides what to do after the
        // unlock. With both marks set the kill wins and the vacate mark stays on the step.
        const int f = s->Flags;
        if (f & StartdStep::FLAG_KILL_MARK)
            s->Flags &= ~StartdStep::FLAG_KILL_MARK;
        else if (f & StartdStep::FLAG_VACATE_MARK)
            s->Flags &= ~StartdStep::FLAG_VACATE_MARK;
        CV_STEP_UNLOCK(s);
        if (f & StartdStep::FLAG_KILL_MARK) {
            s->kill_job(0);
        } else if (f & StartdStep::FLAG_VACATE_MARK) {
            CV_STEP_WRITE_LOCK(s);
            s->ckpt_and_vacate_order();
            CV_STEP_UNLOCK(s);
        }
        s->relJobRef(tag);
    }
}

void StarterTable::verifySteps() {
    static const char *const fn = "void StarterTable::verifySteps()";
    static const char *const tag = "StarterTable::verifySteps";
    std::vector<StartdStep *> steps;
    readLock(fn);
    for (StartdStep *s : step_list)
        if (s->StarterPid > 0) {
            // Referenced under the table lock, so the reports below can run after it is released.
            s->getJobRef(tag);
            steps.push_back(s);
        }
    unlock(fn);
    // Every step whose run is still going is reported again, however far it
    // went (a running step's status is no longer READY): the job queue
    // daemon answers a run it no longer has there (a step requeued or
    // ended elsewhere while this machine was out of reach) with the order
    // to end it, and keeps a run it still has.
    for (StartdStep *s : steps) {
        s->statusLock.p();
        // A step with no status record, or whose run has terminated, has nothing to report and is
        // passed over.
        if (s->status != nullptr && !s->status->isTerminated()) s->processStatusAlways();
        s->statusLock.v();
        s->relJobRef(tag);
    }
}

void StarterTable::receive_status(StartdStep *step) { step->receive_status(); }
