// The completed and terminated enqueues of the step queues (see Queues.h):
// a finished step waits on cm::completedpath (REMOVE_PENDING, COMPLETED,
// REMOVED, CANCELED, NOTRUN) until its job's inactive interval ends; a
// TERMINATED step leaves every queue and the step tree.
//
// A named step that finishes records its return code as a job attribute
// and re-evaluates the dependencies of the later steps of its job; those
// steps are write-locked one at a time (never two at once besides the
// finishing step, which the caller holds).
#include <ctime>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"

using namespace cm_queues;

namespace {

const int COMPLETION_REMOVED = 1001;
const int COMPLETION_NOTRUN = 1002;

bool finished_state(int s) {
    return s == Step::REMOVE_PENDING || s == Step::COMPLETED || s == Step::REMOVED || s == Step::NOTRUN;
}

// The run classes of the machine are looked at again in the next default
// negotiation: their scan stamps are cleared.
void rescan_machine_runclasses(cmMachine *m) {
    m->lock(__PRETTY_FUNCTION__);
    dprintfx(D_FULLDEBUG, "set machine rescan in machine %s \n", m->name().chars());
    m->clearRunClassScanMarks();
    m->unlock(__PRETTY_FUNCTION__);
}

// The dependent steps of a finished named step: every later step of its
// job that has a dependency and waits NOTQUEUED is taken out of the queues
// and re-added, which evaluates its dependency again.
void release_dependents(cm *p, cmStep *step) {
    Job *job = step->job();
    if (job == nullptr) CM_QUEUE_FATAL("Sustaining step %s cannot be found.", step->id().chars());
    UiLink<Step> *c = nullptr;
    Step *s = job->getFirstStep(c);
    while (s != nullptr && s != step) s = job->getNextStep(c);
    if (s == nullptr) CM_QUEUE_FATAL("Sustaining step %s cannot be found.", step->id().chars());

    std::vector<cmStep *> dependents;
    for (s = job->getNextStep(c); s != nullptr; s = job->getNextStep(c)) {
        cmStep *d = dynamic_cast<cmStep *>(s);
        if (d == nullptr) continue;
        CV_STEP_WRITE_LOCK(d);
        if (d->testFlag(cmStep::SF_HAS_DEPENDENCY)) {
            if (d->state() == Step::IDLE)
                CM_QUEUE_FATAL("Dependent step %s is IDLE and should be NOTQUEUED.", d->id().chars());
            if (d->state() == Step::NOTQUEUED) {
                if (d->testFlag(cmStep::SF_NOTQUEUED_REASONS))
                    d->_release_date = static_cast<int>(time(nullptr));
                p->dequeue_step(d);
                // Takes back its dependent count, if it has one.
                take_from_class_not_queued(d);
                d->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
                d->get_ref(__PRETTY_FUNCTION__);
                dependents.push_back(d);
            }
        }
        CV_STEP_UNLOCK(d);
    }

    for (cmStep *d : dependents) {
        CV_STEP_WRITE_LOCK(d);
        p->add_to_user(d);
        if (finished_state(d->state()))
            p->enqueue_step_completed(d, 1);
        else
            p->enqueue_step(d);
        CV_STEP_UNLOCK(d);
        d->rel_ref(__PRETTY_FUNCTION__);
    }
}

}  // namespace

int cm::enqueue_step_completed(cmStep *step, int no_dependents) {
    const char *id = step->id().chars();
    const int state = step->state();

    // 1.
    switch (state) {
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
        case Step::CANCELED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued %s\n", id, Step::stateName(state));
            step->_completion_code = COMPLETION_REMOVED;
            step->setExitCodeForDstgSteps();
            break;
        case Step::NOTRUN:
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTRUN\n", id);
            step->_completion_code = COMPLETION_NOTRUN;
            step->setExitCodeForDstgSteps();
            break;
        case Step::COMPLETED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued COMPLETED; completion code %d\n", id,
                     step->_completion_code);
            if (step->_last_enqueued_state == Step::COMPLETED) {
                dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", id);
                // Nothing else changes; the step stays where its state
                // says, also when the caller took it out before.
                enqueue_completed(step);
                return 1;
            }
            break;
        default:
            break;
    }

    // 2.
    const bool machines_held = holds_machines(step);
    const bool keep_counted = backfill_scheduler() && step->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES) &&
                              step->firstAssignedMachine() != nullptr && machines_held &&
                              step->previousState() != Step::PREEMPTED && !step->_resources_preempted;

    // 3. A step being removed keeps its resources until the removal ends.
    if (state == Step::REMOVE_PENDING) {
        if (!enqueue_completed(step)) CM_QUEUE_FATAL("Step %s already in completed queue.", id);
        if (step->isQueued()) {
            take_from_class_queued(step);
            add_to_user(step);
        } else {
            // A step that arrived held with a dependency was never
            // counted: only one counted as an open dependent one is
            // taken back.
            uncount_dependent(step);
            step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
        }
        if (keep_counted) raise_running_amounts(step);
        return 0;
    }

    // 4.
    if (step->firstAssignedMachine() != nullptr && machines_held) {
        if (hold_and_defer_scheduler()) {
            for (int i = 0; i < step->_machine_count && step->run_mach != nullptr; ++i)
                if (step->run_mach[i] != nullptr) rescan_machine_runclasses(step->run_mach[i]);
        }
        if (keep_counted && step->previousState() == Step::REMOVE_PENDING) lower_running_amounts(step);
        step->decrement_count();
        step->removeMachines();
    }
    step->_machine_count = 0;
    if (step->isQueued()) take_from_class_queued(step);

    // 5. A named step (a name given by the user, not a number).
    const string &name = step->stepName();
    if (name.length() > 0 && static_cast<unsigned char>(name.chars()[0]) > 64) {
        int rc = step->_completion_code;
        if (rc != COMPLETION_REMOVED && rc != COMPLETION_NOTRUN && (rc & 0x7f) == 0) rc = (rc >> 8) & 0xff;
        set_job_attribute(step->cmjob(), name.chars(), rc);
        dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
                 id, name.chars(), step->_completion_code, rc);
        if (!no_dependents) release_dependents(this, step);
    }

    // 6.
    if (!enqueue_completed(step)) CM_QUEUE_FATAL("Step %s already in completed queue.", id);
    if (step->isQueued()) {
        add_to_user(step);
    } else {
        // Finished while its dependency was open (turned away, removed by
        // its job queue daemon): it is counted no more.
        uncount_dependent(step);
        step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
    }
    check_maxrunning(step);
    if (step->_completion_time == 0) step->_completion_time = time(nullptr);
    if (step->testCmFlag(cmStep::CM_ACTIVE_IN_JOB)) {
        step->clearCmFlag(cmStep::CM_ACTIVE_IN_JOB);
        if (cmJob *job = step->cmjob()) job->job_completed();
    } else {
        // A step that finishes again (a later report of a step already
        // counted finished in its job) changes no job count; a job queue
        // daemon's report must not end the negotiator.
        dprintfx(D_ALWAYS, "Step %s not active in job.\n", id);
    }
    return 0;
}

void cm::enqueue_step_terminated(cmStep *step) {
    // The step trees hold references that go below: keep the step alive
    // until the end.
    step->get_ref(__PRETTY_FUNCTION__);
    const char *id = step->id().chars();
    dprintfx(D_JOB | D_FULLDEBUG, "Step %s enqueued TERMINATED\n", id);

    // 1.
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id);
    string key = step->id();
    if (!global_steppath.dequeue(&key)) CM_QUEUE_FATAL("Step %s not in global_steppath.", id);

    // 2.
    if (step->_machine_count < 1) {
        step->_machine_count = 1;
    } else {
        step->decrement_count();
        step->removeMachines();
    }

    // 3.
    if (step->testCmFlag(cmStep::CM_ACTIVE_IN_JOB)) {
        step->clearCmFlag(cmStep::CM_ACTIVE_IN_JOB);
        if (cmJob *job = step->cmjob()) job->job_completed();
    }

    // 4.
    dprintfx(D_JOB, "enqueue_step_terminated(%s): purging step transactions.\n", id);
    step->purgeTransActions();
    // The wall-clock queues hold no reference on their steps: a step that
    // ends leaves them here, whatever state it ended in, before its last
    // reference can go.
    wallClockHardQueue.dequeue(step);
    wallClockSoftQueue.dequeue(step);

    // 5.
    if (step->isQueued()) {
        dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group queues.\n", id);
        take_from_class_queued(step);
        unqueue_step(step);
    } else {
        dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
                 id);
        take_from_class_not_queued(step);
        step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
    }

    // 6.
    if (step->_user_rec != nullptr) step->_user_rec->step_count -= 1;
    if (step->_group_rec != nullptr) step->_group_rec->total_steps -= 1;

    // 7.
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id);
    cmMachine *schedd = step->scheddMachine();
    if (schedd == nullptr || !schedd->schedd_steppath.dequeue(step))
        CM_QUEUE_FATAL("Step %s not in schedd queue.", id);

    // 8.
    if (!step->_requested_reservation_id.empty() && remove_orphan_step(step))
        dprintfx(
            D_RESERVATION,
            "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the "
            "orphanpath.\n",
            id, step->_requested_reservation_id.chars());

    // 9.
    if (cmJob *job = step->cmjob()) {
        if (job->stepTotal() <= 1) forget_job_attributes(job);
        job->job_terminated();
    }
    step->rel_ref(__PRETTY_FUNCTION__);
}
