// Vacate, reject and the forced transitions of the job queue daemon: a
// step taken off its machines and back to Idle, a step an execution daemon
// or this daemon refused (with the reject limit), one machine's part forced
// to a final status when its execution daemon cannot be reached, the
// verification after a restart and the vacate of a failed cluster's steps.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/threads/Thread.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/orders/StepOrders.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {}  // namespace

// Falls back to dflt when there is no configuration, when the keyword is missing or empty, when
// the value does not start with a number and when the number is outside lo..hi. Nothing is
// clamped: a value of 2 for a 0..1 keyword whose default is 1 gives 1 because that is the default.
// Text after the number is ignored, so "5x" reads as 5.
int schedd_config_int(const char *keyword, int dflt, int lo, int hi) {
    if (!CvConfigTree::is_configured()) return dflt;
    char *v = CvConfigTree::param(keyword);
    int n = dflt;
    if (v && *v) {
        char *end = nullptr;
        long l = strtol(v, &end, 10);
        if (end != v && l >= lo && l <= hi) n = static_cast<int>(l);
    }
    // The buffer from param belongs to this function; deleting a null one is harmless.
    delete[] v;
    return n;
}

namespace {

bool interactive(ScheddStep *step) {
    return step->step && step->step->job() && step->step->job()->kind() == 1;
}

// Returns a copy, which stays valid when the step's machine list changes later. An index out of
// range gives an empty name.
string machine_at(ScheddStep *step, int i) {
    return i >= 0 && i < step->machineCount() ? step->machines[size_t(i)] : string();
}

// Gives the first match, or -1 when the step does not hold the machine.
int index_of(ScheddStep *step, const string &machine) {
    for (int i = 0; i < step->machineCount(); ++i)
        if (step->machines[size_t(i)] == machine) return i;
    return -1;
}

// The limit reached: 1 when the step was cancelled (the caller stops).
int apply_reject_limit(LmDaemon *d, ScheddStep *step) {
    // A negative limit, the default, switches the check off. With a limit of 3, a count of 2
    // returns 0 and a count of 3 acts; a limit of 0 acts at any count from 0 up.
    const int limit = LmDaemon::rejectLimit();
    if (limit < 0 || step->rejectCount < limit) return 0;
    if (LmDaemon::rejectAction() == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                 step->stepId.chars(), step->rejectCount);
        d->completeNonRestartableJob(step, 3);
        return 1;
    }
    // The hold branch returns 0, so the caller still carries on with its requeue to Idle and its
    // report to the central manager.
    d->holdStep(step, LmDaemon::rejectHoldKind() ? 1 : 0);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
             step->stepId.chars(), step->rejectCount);
    d->notifyUser(step, 3, Step::REJECTED);
    // Cleared after the log line has printed it; a step released from hold gets the full number of
    // tries again.
    step->rejectCount = 0;
    return 0;
}

}  // namespace

// These three read the configuration at each call. The defaults mean no limit and, once a limit is
// set, a hold instead of a cancel.
int LmDaemon::rejectLimit() { return schedd_config_int("JOB_REJECT_LIMIT", -1, -1, 0x7fffffff); }
int LmDaemon::rejectAction() { return schedd_config_int("JOB_REJECT_ACTION", 1, 0, 1); }
int LmDaemon::rejectHoldKind() { return schedd_config_int("JOB_REJECT_HOLD_KIND", 0, 0, 1); }

// ---- vacate ------------------------------------------------------------------

void LmDaemon::vacateStep(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    // The pending state is set before the orders go out, so it is in place when the machines
    // report back.
    requeueStep(step, Step::VACATE_PENDING);
    // With machine states 11 and 3, the first needs nothing more, the second is sent the order,
    // and the result 0 ends the call here. With 11 and 0 there is nothing left to wait for and the
    // vacate is finished below.
    if (!sendCommands(step, st, 56)) return;  // finished when the machines report
    // A step that may not be restarted is completed here and does not return to Idle.
    if (!(st->stepVars()->_flags & StepVars::SV_RESTART)) {
        completeNonRestartableJob(step, 0);
        return;
    }
    // A Vel Quon step that ran is charged for what it used before the
    // vacate: the usage goes into the fair-share table, and out with the
    // next report.
    if (st->start_time > 0 && st->stepType() == 4 && FairShare::on() && fairShareTable) {
        // Both tables, the step's usage and the changed entries, are owned here and deleted once
        // the changes have been stored.
        if (FairShareHashtable *usage = schedd_step_fair_share_data(st, "vacateStep")) {
            FairShareHashtable *changed = schedd_add_fair_share_data(fairShareTable, usage, "vacateStep");
            delete usage;
            schedd_store_fair_share(fairShareQueue, changed, false);
            delete changed;
        }
    }
    st->ckptInProgress = 0;
    st->vacateAfterCkpt = 0;
    schedd_release_virtual_addresses(st);
    // The machine groups and the dispatch time are taken before the requeue to Idle, so that
    // command 17 at the end names the run that is being closed, whatever the requeue does to the
    // step.
    std::vector<std::vector<string>> groups;
    getStartdNodes(step, groups);
    if (st->ckptRequester >= 0) tellCkptAPI(step);
    const long dispatch = static_cast<long>(st->dispatch_time());
    notifyUser(step, 1, Step::VACATED);
    requeueStep(step, Step::IDLE);
    // The flag is set before tellCM and storeStep, so both work on a step that already carries it.
    if (st->_flags & 0x10) {
        st->_flags |= LmStep::VACATE_HOLD;
        dprintfx(D_ALWAYS, "Vacate and Hold step %s\n", step->stepId.chars());
    }
    tellCM(step, Step::VACATED);
    storeStep(step, "void LmDaemon::vacateStep(ScheddStep*)");
    for (const std::vector<string> &g : groups) sendHierJobCmd(step->stepId, 17, g, dispatch);
}

// ---- reject -------------------------------------------------------------------

void LmDaemon::rejectStep(ScheddStep *step, int i) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    // A bad index only skips the log of reasons; the rejection itself goes on.
    if (i >= 0 && i < step->machineCount()) {
        Status *s = st->machineStatus(step->machines[size_t(i)].chars());
        if (s && s->messageCount() > 0) {
            dprintfx(D_ALWAYS,
                     "REJECT_STEP: Step %s reject_count=%d rejected for this reason: ", step->stepId.chars(),
                     step->rejectCount);
            // D_NOHEADER lets the messages continue the log line begun above.
            for (int m = 0; m < s->messageCount(); ++m)
                dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", s->message(m).chars());
            dprintfx(D_ALWAYS | D_NOHEADER, "\n");
        }
    }
    // The first machine to reject is kept: if machine 2 rejects and machine 0 follows, the index
    // stays 2 and the central manager is told the name of machine 2.
    if (step->machineIndex < 0) step->machineIndex = i;
    if (!sendCommands(step, st, 56)) return;  // the other machines are being vacated
    if (apply_reject_limit(this, step)) return;
    std::vector<std::vector<string>> groups;
    getStartdNodes(step, groups);
    const long dispatch = static_cast<long>(st->dispatch_time());
    // Copied before the requeue, as the groups and the dispatch time are, because the report that
    // uses it comes after.
    string reason = machine_at(step, step->machineIndex);
    requeueStep(step, Step::IDLE);
    tellCMRejected(step, Step::REJECTED, reason);
    schedd_release_virtual_addresses(st);
    if (st->ckptRequester >= 0) tellCkptAPI(step);
    storeStep(step, "void LmDaemon::rejectStep(ScheddStep*, int)");
    for (const std::vector<string> &g : groups) sendHierJobCmd(step->stepId, 17, g, dispatch);
}

// Used when this daemon itself refuses the step, so no command goes to its machines. An
// interactive step ends as NOTRUN and is not counted; other steps are counted and go back to Idle
// unless the limit cancels them.
void LmDaemon::scheddRejectStep(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    if (interactive(step)) {
        // The client drives the step: it is not tried again.
        if (st->state() != Step::NOTRUN) schedd_change_state(st, Step::NOTRUN);
        tellAPI(step);
        tellCM(step, Step::REMOVED);
        return;
    }
    // Counted before the limit is tested: with a limit of 2, the first refusal requeues the step
    // and the second one reaches the limit.
    ++step->rejectCount;
    if (apply_reject_limit(this, step)) return;
    requeueStep(step, Step::IDLE);
    tellCMRejected(step, Step::REJECTED, string());
    if (st->ckptRequester >= 0) tellCkptAPI(step);
    storeStep(step, "void LmDaemon::scheddRejectStep(ScheddStep*)");
    notifyUser(step, 2, Step::NOTRUN);
}

// ---- vacate orders after a purge --------------------------------------------------

void LmDaemon::queueVacateOrder(ScheddStep *step) {
    if (!step) return;
    static const char *const fn = "static void LmDaemon::queueVacateOrder(ScheddStep*)";
    step->ShareLock(fn);
    // machines and machineData are read by the same index. A machine whose order cannot be queued
    // is logged and the loop goes on to the next, all under the step's share lock.
    for (int i = 0; i < step->machineCount(); ++i) {
        ScheddMachine *m = step->machineData[size_t(i)];
        if (m == nullptr || !m->queueStartd(new StartdVacateOutboundTransaction(step, i, theLmDaemon)))
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", step->stepId.chars(),
                     step->machines[size_t(i)].length() ? step->machines[size_t(i)].chars() : "(no machine)");
    }
    step->UnLock(fn);
}

// ---- forced transitions ----------------------------------------------------------

namespace {

// Allocated by start_force and deleted by the thread that receives it. The strings are copies, so
// the caller's may go away; tag is a bare pointer and must outlive the thread, as the literals
// passed here do.
struct ForceArg {
    ScheddStep *step;
    string machine;
    string reason;
    int code;
    const char *tag;
};

void force_thread(void *p) {
    ForceArg *a = static_cast<ForceArg *>(p);
    ScheddStep *step = a->step;
    LmDaemon *d = LmDaemon::theLmDaemon;
    step->Lock(a->tag);
    // The machine is looked up again by name, under the lock, because the step may have changed
    // between the start of the thread and this point. If it is gone, the thread only unlocks and
    // cleans up.
    int i = index_of(step, a->machine);
    if (i >= 0 && d) {
        string msg;
        if (a->code == Status::REJECTED) {
            msg = string("The Schedd daemon forced this step into reject state. ") + a->reason;
        } else {
            msg = string(
                      "The Schedd daemon forced this job into reject state due to an internal communication "
                      "error, "
                      "attempting to communicate with startd on ") +
                  a->machine + ".\n";
        }
        Status *s = step->step ? step->step->machineStatus(a->machine.chars()) : nullptr;
        // The message is set before the status changes, since rejectStep prints a machine's
        // messages as the reason.
        if (s) s->setMessage(msg, Status::MSG_ERROR);
        d->updateJobStatus(step, a->code, i);
    }
    // The tag lives in the argument block, so the block is deleted last.
    step->UnLock(a->tag);
    step->rel_stepRef(a->tag);
    delete a;
}

// Starts the thread of one forced transition: the caller's reference is
// the thread's own from here.
void start_force(ScheddStep *step, const string &machine, const string &reason, int code, const char *tag,
                 const char *thread, const char *fail, const char *ok) {
    // Taken before the start because the thread may run to its end, and give the reference back,
    // before start returns. After a successful start neither the step nor the block is touched
    // here.
    step->get_stepRef(tag);
    ForceArg *a = new ForceArg{step, machine, reason, code, thread};
    int rc = Thread::start(Thread::default_attrs, force_thread, a, 0, thread);
    if (rc < 0) {
        // fail is formatted with the step id and rc, ok with rc alone; callers must pass texts
        // with just those conversions.
        dprintfx(D_ALWAYS, fail, step->stepId.chars(), rc);
        // No thread will run, so the block and the reference are given up here.
        delete a;
        step->rel_stepRef(tag);
        return;
    }
    dprintfx(D_SCHEDD, ok, rc);
}

}  // namespace

void LmDaemon::forceReject(ScheddStep *step, const string &machine, const string &reason) {
    if (!step) return;
    start_force(step, machine, reason, Status::REJECTED, "forceReject", "forceRejectThread",
                "forceReject: Cannot start thread to reject step %s.  rc = %d\n",
                "forceReject: Thread TI-%d successfully started to reject step.\n");
}

// The name is resolved now and the work is done later in the thread. An index out of range gives
// an empty name, and the thread changes no status unless index_of finds it.
void LmDaemon::forceIdle(ScheddStep *step, int i) {
    if (!step) return;
    start_force(step, machine_at(step, i), string(), Status::VACATED, "forceIdle", "forceIdleThread",
                "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n",
                "forceIdle: Thread TI-%d successfully started to vacate step.\n");
}

void LmDaemon::forceRemove(ScheddStep *step, int i) {
    if (!step) return;
    // An index out of range passes a null machine, which the callee turns into an empty name and
    // looks up like any other.
    forceRemoveByMachine(step, i >= 0 && i < step->machineCount() ? step->machineData[size_t(i)] : nullptr);
}

void LmDaemon::forceRemoveByMachine(ScheddStep *step, CvMachine *m) {
    if (!step) return;
    const string machine = m ? m->name() : string();
    // Membership is tested first, so machineStatus is asked only about machines the step holds.
    Status *s =
        step->step && index_of(step, machine) >= 0 ? step->step->machineStatus(machine.chars()) : nullptr;
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void LmDaemon::forceRemoveByMachine(ScheddStep*, CvMachine*)", machine.chars(),
                 step->stepId.chars());
        return;
    }
    // A machine's part that has already ended keeps its final status, and no thread is started.
    if (s->state() == Status::COMPLETED || s->state() == Status::REMOVED) return;
    start_force(step, machine, string(), Status::REMOVED, "forceRemove", "forceRemoveThread",
                "forceRemove: Cannot start thread to remove step %s.  rc = %d\n",
                "forceRemove: Thread TI-%d successfully started to remove step.\n");
}

// Settles one machine's part when its status could not be verified: a step that was starting is
// rejected with a reason, one being removed is removed, and one that had got further is vacated.
// The states acted on are the same ten that verifiedState accepts, so the two lists should change
// together.
void LmDaemon::noVerification(ScheddStep *step, int i) {
    if (!step || !step->step) return;
    switch (step->step->state()) {
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            forceIdle(step, i);
            break;
        case Step::PENDING:
        case Step::STARTING: {
            string m = machine_at(step, i);
            string reason;
            reason.sprintf("Verification of step %s on %s failed.", step->stepId.chars(), m.chars());
            forceReject(step, m, reason);
            break;
        }
        case Step::REMOVE_PENDING:
            forceRemove(step, i);
            break;
        default:
            break;
    }
}

bool LmDaemon::verifiedState(int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// A step in a settled state needs no machine: its outcome is told to the central manager again,
// with Idle reported as VACATED. Any other state sends command 55, which leaves out machines in
// state 0, 11 or 13.
void LmDaemon::verifyJobStatus(ScheddStep *step) {
    if (!step || !step->step) return;
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", step->stepId.chars());
    switch (step->step->state()) {
        case Step::COMPLETED:
            tellCMCompleted(step, Step::COMPLETED, step->step->exitCode);
            break;
        case Step::IDLE:
            tellCM(step, Step::VACATED);
            break;
        case Step::REMOVED:
            tellCM(step, Step::REMOVED);
            break;
        case Step::NOTRUN:
            tellCM(step, Step::NOTRUN);
            break;
        default:
            // The result is not needed, because the rule for 55 returns 1 for each machine.
            sendCommands(step, step->step, 55);
            break;
    }
}

void LmDaemon::forceVacatesThread(void *p) {
    static const char *const fn = "static void LmDaemon::forceVacatesThread(void*)";
    // The thread owns the list and deletes it at the end. It holds ids and not pointers, so a step
    // that has gone in the meantime is logged and passed over.
    std::vector<string> *ids = static_cast<std::vector<string> *>(p);
    LmDaemon *d = theLmDaemon;
    for (const string &id : *ids) {
        ScheddStep *step = d ? d->findStep(id, fn) : nullptr;
        if (!step) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, id.chars());
            continue;
        }
        dprintfx(D_SCHEDD, "%s: Found corresponding ScheddStep for %s.\n", fn, id.chars());
        // Each step is locked only for its own vacate, so the thread does not hold one step's lock
        // while it works on the next.
        step->Lock(fn);
        d->vacateStep(step);
        step->UnLock(fn);
        step->rel_stepRef(fn);
    }
    delete ids;
}
