// The step queues by state (see Queues.h): cm::enqueue_step and
// cm::dequeue_step, the idle, running and preempted enqueues, the per-queue
// operations and the waiting-queue numbering of job queries. The completed
// and terminated enqueues are in QueuesCompleted.cpp.
//
// Callers hold the "Update Queues lock" and the step's write lock. Lock
// order inside: a machine's lock (preempted initiators) is taken and
// released on its own; queue_dirty_flags_lock is taken after a tree's
// manager lock has been released; a step's "waitingqueue" lock is the
// innermost.
#include <sys/time.h>

#include <ctime>

#include "cm/core/Queues.h"
#include "cm/core/QueueOrder.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"

using namespace cm_queues;

namespace {

bool backfill() { return backfill_scheduler(); }

AuxClassRec *uclass_of(cmStep *step) {
    if (step->_uclass_rec == nullptr) CM_QUEUE_FATAL("Step %s has no user class record.", step->id().chars());
    return step->_uclass_rec;
}

ClassRec *class_of(cmStep *step) {
    if (step->_class_rec == nullptr) CM_QUEUE_FATAL("Step %s has no class record.", step->id().chars());
    return step->_class_rec;
}

cmMachine *queue_machine_of(cmStep *step) {
    cmMachine *m = step->queue_machine();
    if (m == nullptr) CM_QUEUE_FATAL("Step %s has no job queue daemon machine.", step->id().chars());
    return m;
}

int path_insert(BT_Path &tree, cmStep *step) {
    BT_Path::Path path(0, 5);
    if (tree.locate_value(path, step) != nullptr) return 0;
    return tree.insert_element(path, step);
}

int path_remove(BT_Path &tree, cmStep *step) {
    BT_Path::Path path(0, 5);
    if (tree.locate_value(path, step) != step) return 0;
    return tree.delete_element(path);
}

void zero_waiting_queue_info(cmStep *step) {
    CV_WRITE_LOCK(step->_waiting_queue_lock, "waitingqueue");
    step->_waiting_queue_id = 0;
    step->_waiting_queue_position = 0;
    CV_UNLOCK(step->_waiting_queue_lock, "waitingqueue");
}

bool data_staging_step(cmStep *step) { return (step->stepVars()->_flags & (0x800 | 0x1000)) != 0; }

// Adds (sign 1) or takes back (sign -1) the step's initiators from the
// preempted-initiator counters of its machines, each under its own lock:
// for every node and every machine usage of the node, the node's
// initiator count times the usage's instance count.
void adjust_preempted_initiators(cmStep *step, int sign, const char *who) {
    const bool dstg = data_staging_step(step);
    const char *verb = sign > 0 ? "incremented" : "decremented";
    for (const cmStep::Placement &at : step->placements()) {
        cmMachine *m = at.machine;
        m->lock(who);
        if (dstg) {
            m->dstg_preempted_initiators += sign * at.tasks;
            dprintfx(D_FULLDEBUG, "%s: dstg_preempted_initiators %s to %d on machine %s\n", who, verb,
                     m->dstg_preempted_initiators, m->name().chars());
        } else {
            m->preempted_initiators += sign * at.tasks;
            dprintfx(D_FULLDEBUG, "%s: preempted_initiators %s to %d on machine %s\n", who, verb,
                     m->preempted_initiators, m->name().chars());
        }
        m->unlock(who);
    }
}

// A pending, running or preempted step that holds no machine cannot be
// anywhere: it is made TERMINATED and removed everywhere.
void discard_machineless_step(cm *p, cmStep *step) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n",
             step->id().chars());
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    step->changeState(Step::TERMINATED);
    p->enqueue_step_terminated(step);
}

void set_dirty(cm *p, int bit) {
    CV_WRITE_LOCK(p->queue_dirty_flags_lock, "queue_dirty_flags");
    p->queue_dirty_flags |= bit;
    CV_UNLOCK(p->queue_dirty_flags_lock, "queue_dirty_flags");
}

void stamp_last_enqueued(cmStep *step) {
    if (step->state() != step->_last_enqueued_state) gettimeofday(&step->_last_enqueued_time, nullptr);
    step->_last_enqueued_state = step->state();
}

int set_queue_info_cb(cmStep *step, void *queue_id, void *position) {
    cm::set_queue_info(step, static_cast<int *>(queue_id), static_cast<int *>(position));
    return 0;
}

// Moves the step's user and group counters of one preempted queue (`field`
// of either record) by `delta` and logs both as `caller` does.
void count_preempted(cmStep *step, int UserRec::*user_field, int GroupRec::*group_field, const char *field,
                     int delta, const char *caller) {
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    if (u != nullptr) u->*user_field += delta;
    if (g != nullptr) g->*group_field += delta;
    dprintfx(D_FULLDEBUG, "%s: user_rec %s = %d , group_rec %s=%d \n", caller, field,
             u != nullptr ? u->*user_field : 0, field, g != nullptr ? g->*group_field : 0);
}

}  // namespace

// ---- RejectedStepMach -------------------------------------------------------

RejectedStepMach::RejectedStepMach(cmStep *step, cmMachine *machine)
    : _step(step), _machine(machine), _due_sec(0), _due_usec(0) {
    if (_step != nullptr) _step->get_ref(nullptr);
}

RejectedStepMach::~RejectedStepMach() {
    if (_step != nullptr) _step->rel_ref(nullptr);
    _step = nullptr;
}

// ---- enqueue --------------------------------------------------------------------

int cm::enqueue_step(cmStep *step) {
    dprintfx(D_FULLDEBUG, "enqueue_step %s.\n", step->id().chars());
    enqueue_step_reservation(step);
    const bool vq_counted = step->jobType() == cmStep::JOB_TYPE_VELQUON && _vq_manager;
    if (vq_counted) _vq_manager->incrementVqJobCounts(step->state());

    const int state = step->state();
    // A step discarded on the way (made TERMINATED for want of machines) is
    // never dequeued again: the Vel Quon machine counts it no more.
    auto uncount_discarded = [&]() {
        if (vq_counted && state != Step::TERMINATED && step->state() == Step::TERMINATED)
            _vq_manager->decrementVqJobCounts(state);
    };
    switch (state) {
        case Step::IDLE:
            enqueue_step_idle(step);
            break;
        case Step::PENDING:
        case Step::STARTING:
            uclass_of(step)->incrementStepsIdle();
            if (int rc = enqueue_step_running(step)) {
                // Discarded: it is not waiting to start after all.
                uclass_of(step)->decrementStepsIdle();
                uncount_discarded();
                return rc;
            }
            break;
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
            if (int rc = enqueue_step_running(step)) {
                uncount_discarded();
                return rc;
            }
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            if (int rc = enqueue_step_completed(step, 0)) return rc;
            break;
        case Step::TERMINATED:
            enqueue_step_terminated(step);
            return 0;
        case Step::HOLD:
            CM_QUEUE_FATAL("Step %s cannot be enqueued hold.", step->id().chars());
        case Step::DEFERRED:
            CM_QUEUE_FATAL("Step %s cannot be enqueued deferred.", step->id().chars());
        case Step::NOTQUEUED:
            // A queued step that its reservation turned away.
            take_from_class_queued(step);
            add_to_user(step);
            if (!class_of(step)->not_queued_queue.insert(step))
                CM_QUEUE_FATAL("Step %s already in class not queued queue.", step->id().chars());
            break;
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            enqueue_step_preempted(step);
            break;
        default:
            CM_QUEUE_FATAL("Step %s has been enqueued in unrecognizable state %d.", step->id().chars(),
                           state);
    }

    // A discarded step (made TERMINATED on the way) is no longer anywhere.
    if (step->state() != Step::TERMINATED)
        stamp_last_enqueued(step);
    else
        uncount_discarded();
    return 0;
}

void cm::enqueue_step_idle(cmStep *step) {
    const char *id = step->id().chars();
    StepVars *sv = step->stepVars();
    const time_t now = time(nullptr);

    if (step->isHeld()) {
        // 1. Held.
        dprintfx(D_FULLDEBUG, "Step %s enqueued HOLD\n", id);
        step->changeState(Step::HOLD);
        if (!enqueue_hold(step)) CM_QUEUE_FATAL("Step %s already in hold queue.", id);
    } else if (sv->_start_date != 0 && sv->_start_date > now) {
        // 2. Deferred until its start date.
        step->_deferred_until = sv->_start_date;
        dprintfx(D_FULLDEBUG, "Step %s enqueued DEFERRED,start time %d\n", id,
                 static_cast<int>(sv->_start_date));
        step->changeState(Step::DEFERRED);
        if (!deferredQueue.enqueue(step)) CM_QUEUE_FATAL("Step %s already in deferred queue.", id);
    } else {
        // 3. Queued or not queued.
        step->_deferred_until = 0;
        if (!step->isQueued() || step->testFlag(cmStep::SF_SCHEDD_DOWN)) {
            if (step->isQueued()) {
                // Its job queue daemon is down: add_to_user files it as not
                // queued and unqueues it.
                take_from_class_queued(step);
                add_to_user(step);
            }
            if (!class_of(step)->not_queued_queue.insert(step))
                CM_QUEUE_FATAL("Step %s already in class not queued queue.", id);
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", id);
        } else {
            if (step->state() != step->_last_enqueued_state) step->setCmFlag(cmStep::CM_QUEUE_STATE_CHANGED);
            if (step->testCmFlag(cmStep::CM_QUEUE_STATE_CHANGED)) mark_for_rescan(step);
            uclass_of(step)->incrementStepsIdle();
            if (wait_queue_step(step)) {
                if (step->_fastpath) {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued to fastpath\n", id);
                    enqueue_fastpath(step);
                } else {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", id);
                    enqueue_globalwait(step);
                }
            }
            if (!class_of(step)->waiting_queue.insert(step))
                CM_QUEUE_FATAL("Step %s already in class queue.", id);
        }
    }

    // 4. Machines it may still hold.
    if (step->run_mach == nullptr || step->firstAssignedMachine() == nullptr) {
        step->_machine_count = 0;
        step->_completion_code = 0;
        step->setExitCodeForDstgSteps();
        step->_completion_time = 0;
    } else if (step->_starting == 0 && step->_top_dog == nullptr && holds_machines(step)) {
        step->decrement_count();
        // A vacated step (JobVacated) is returned to idle as a transformed
        // one is: its partition detached.
        if (step->run()._partition_transformed || step->run()._vacated) {
            step->vqPartition(nullptr);
            step->transformStep();
            step->runPart()._partition_transformed = 0;
        }
        step->removeMachines();
        step->_machine_count = 0;
    }
    if (step->hasRunPart()) step->runPart()._vacated = 0;

    // 5. Outside BACKFILL a step still counted on its machines (waiting to
    // be started, or a top dog) keeps the mark of a preemption that gave its
    // use back: it is counted in again when it runs, and its count-out does
    // not take that use a second time.
    if (backfill() || step->firstAssignedMachine() == nullptr) step->_resources_preempted = 0;
    check_maxrunning(step);

    // 6. Final state.
    const int state = step->state();
    if (state == Step::IDLE) {
        if (!step->isQueued()) step->changeState(Step::NOTQUEUED);
    } else if (state == Step::HOLD || state == Step::DEFERRED) {
        if (step->isQueued()) {
            take_from_class_queued(step);
            step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
            add_to_user(step);
        } else if (step->testFlag(cmStep::SF_NOTQUEUED_REASONS) ||
                   step->testCmFlag(cmStep::CM_COUNTED_DEPENDENT)) {
            // Held back, or counted as an open dependent step: a held or
            // deferred step counts as neither.
            take_from_class_not_queued(step);
            step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
            add_to_user(step);
        }
    }
}

int cm::enqueue_step_running(cmStep *step) {
    const int state = step->state();
    const char *id = step->id().chars();
    if (state == Step::RUNNING || state == Step::VACATE_PENDING)
        dprintfx(D_FULLDEBUG, "Step %s enqueued RUNNING\n", id);
    else
        dprintfx(D_FULLDEBUG, "Step %s enqueued PENDING\n", id);

    // A step without machines cannot be pending or running. Such a step is
    // discarded rather than ending the process, also when an earlier count
    // still names a machine: the machine list comes from a job queue
    // daemon's report.
    if (!holds_machines(step)) {
        discard_machineless_step(this, step);
        return 1;
    }

    if (step->firstAssignedMachine() == nullptr) {
        step->increment_count();
        step->_completion_code = 0;
        step->setExitCodeForDstgSteps();
        step->_completion_time = 0;
        if (step->firstAssignedMachine() == nullptr) {
            // Nothing could be counted (no room for machines): it cannot
            // be filed on a machine either.
            discard_machineless_step(this, step);
            return 1;
        }
    } else if (backfill() && step->_resources_preempted != 0) {
        // Resumed without the resume dispatch (which takes the use back and
        // clears the mark itself): what the preemption gave back is taken
        // again here, once, as the dispatch takes it.
        PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
        PreemptResourcesTracker::decreaseRealResourcesBy(step,
                                                         PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP);
        PreemptResourcesTracker::unlockMachinesOf(step);
    } else if (!backfill() && state != Step::VACATE_PENDING &&
               (step->_resources_preempted != 0 || !step->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES))) {
        // Resumed on the machines it holds: a preemption gave its use back,
        // or it was counted in while preempted. It is counted in again,
        // which clears the preemption's mark.
        step->increment_count();
    }

    raise_running_amounts(step);
    // Outside BACKFILL the mark goes only with a count-in: a vacating step
    // whose use a preemption gave back keeps it, so that its count-out does
    // not take that use a second time.
    if (backfill()) step->_resources_preempted = 0;

    cmMachine *qm = queue_machine_of(step);
    if (state == Step::RUNNING || state == Step::VACATE_PENDING) {
        if (!qm->enqueue_running(step)) CM_QUEUE_FATAL("Step %s already in running queue.", id);
        if (step->_user_rec != nullptr) step->_user_rec->running_steps += 1;
        if (step->_group_rec != nullptr) step->_group_rec->running += 1;
        string attr;
        attr.sprintf("machine.%s", step->stepName().chars());
        const string &machine = step->firstAssignedMachine()->name();
        set_job_attribute(step->cmjob(), attr.chars(), machine.chars());
        dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.chars(), machine.chars());
    } else {
        if (!qm->enqueue_pending(step)) CM_QUEUE_FATAL("Step %s already in pending queue.", id);
    }
    return 0;
}

void cm::enqueue_step_preempted(cmStep *step) {
    if (!holds_machines(step)) {
        // As for a running step: discarded, not fatal (see above).
        discard_machineless_step(this, step);
        return;
    }

    bool just_counted = false;
    if (step->firstAssignedMachine() == nullptr) {
        step->increment_count();
        step->_completion_code = 0;
        step->setExitCodeForDstgSteps();
        step->_completion_time = 0;
        just_counted = true;
    }

    adjust_preempted_initiators(step, 1, "enqueue_step_preempted");

    // A preempted step keeps its share counted.
    if (backfill() && !just_counted) raise_running_amounts(step);

    if (step->preemptingStepId().empty())
        enqueue_step_user_preempted(step);
    else
        enqueue_step_system_preempted(step);
}

void cm::enqueue_step_system_preempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", step->id().chars());
    enqueue_systempreempted(step);
}

void cm::enqueue_step_user_preempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", step->id().chars());
    enqueue_userpreempted(step);
}

void cm::enqueue_systempreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  systempreemptedpath count is %d.\n",
             sys_preempted_steppath.count());
    if (!sys_preempted_steppath.enqueue(step))
        CM_QUEUE_FATAL("Step %s already in system preempted queue.", step->id().chars());
    set_dirty(this, QUEUE_DIRTY_SYSTEM_PREEMPTED);
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             sys_preempted_steppath.count());
    count_preempted(step, &UserRec::sys_preempted_steps_queued, &GroupRec::sys_preempted_steps_queued,
                    "sys_preempted_steps_queued", 1, "enqueue_systempreempted");
}

void cm::enqueue_userpreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  userpreemptedpath count is %d.\n",
             user_preempted_steppath.count());
    string key = step->id();
    if (!user_preempted_steppath.enqueue(step, &key))
        CM_QUEUE_FATAL("Step %s already in user preempted queue.", step->id().chars());
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
             user_preempted_steppath.count());
    count_preempted(step, &UserRec::user_preempted_steps_queued, &GroupRec::user_preempted_steps_queued,
                    "user_preempted_steps_queued", 1, "enqueue_userpreempted");
}

// The counters of a preempted queue count the steps in it: they fall only
// when the step really was there, so that looking for a step in the wrong
// queue first leaves them right.
int cm::dequeue_systempreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             sys_preempted_steppath.count());
    const int found = sys_preempted_steppath.dequeue(step);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", found);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             sys_preempted_steppath.count());
    if (!found) return 0;
    count_preempted(step, &UserRec::sys_preempted_steps_queued, &GroupRec::sys_preempted_steps_queued,
                    "sys_preempted_steps_queued", -1, "dequeue_systempreempted");
    zero_waiting_queue_info(step);
    return 1;
}

int cm::dequeue_userpreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
             user_preempted_steppath.count());
    string key = step->id();
    const int found = user_preempted_steppath.dequeue(&key);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", found);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
             user_preempted_steppath.count());
    if (!found) return 0;
    count_preempted(step, &UserRec::user_preempted_steps_queued, &GroupRec::user_preempted_steps_queued,
                    "user_preempted_steps_queued", -1, "dequeue_userpreempted");
    return 1;
}

void cm::dequeue_preempted(cmStep *step) {
    adjust_preempted_initiators(step, -1, "dequeue_preempted");
    if (dequeue_systempreempted(step)) return;
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted returned 0, step not found\n");
    CM_QUEUE_FATAL("Step %s not found in systempreempted or userpreempted queues.", step->id().chars());
}

void cm::enqueue_fastpath(cmStep *step) {
    dprintfx(D_QUEUE, "%s: before enqueue, fastpath count is %d\n", __PRETTY_FUNCTION__,
             fastpath_queue.count());
    if (!fastpath_queue.enqueue(step))
        CM_QUEUE_FATAL("Step %s already in fastpath queue.", step->id().chars());
    set_dirty(this, QUEUE_DIRTY_FASTPATH);
    dprintfx(D_QUEUE, "%s: after enqueue, fastpath count is %d\n", __PRETTY_FUNCTION__,
             fastpath_queue.count());
}

void cm::enqueue_globalwait(cmStep *step) {
    dprintfx(D_QUEUE, "%s: before enqueue, globalwaitpath count is %d\n", __PRETTY_FUNCTION__,
             global_wait_queue.count());
    if (!global_wait_queue.enqueue(step))
        CM_QUEUE_FATAL("Step %s already in global wait queue.", step->id().chars());
    set_dirty(this, QUEUE_DIRTY_GLOBAL_WAIT);
    dprintfx(D_QUEUE, "%s: after enqueue, globalwaitpath count is %d\n", __PRETTY_FUNCTION__,
             global_wait_queue.count());
}

void cm::dequeue_fastpath(cmStep *step) {
    dprintfx(D_QUEUE, "%s: before dequeue, fastpath count is %d\n", __PRETTY_FUNCTION__,
             fastpath_queue.count());
    if (!fastpath_queue.dequeue(step)) CM_QUEUE_FATAL("Step %s not in fastpath queue.", step->id().chars());
    zero_waiting_queue_info(step);
    dprintfx(D_QUEUE, "%s: after dequeue, fastpath count is %d\n", __PRETTY_FUNCTION__,
             fastpath_queue.count());
}

void cm::dequeue_globalwait(cmStep *step) {
    dprintfx(D_QUEUE, "%s: before dequeue, globalwaitpath count is %d\n", __PRETTY_FUNCTION__,
             global_wait_queue.count());
    if (!global_wait_queue.dequeue(step))
        CM_QUEUE_FATAL("Step %s not in global wait queue.", step->id().chars());
    zero_waiting_queue_info(step);
    dprintfx(D_QUEUE, "%s: after dequeue, globalwaitpath count is %d\n", __PRETTY_FUNCTION__,
             global_wait_queue.count());
}

int cm::enqueue_hold(cmStep *step) { return path_insert(holdpath, step); }
int cm::dequeue_hold(cmStep *step) { return path_remove(holdpath, step); }
int cm::enqueue_completed(cmStep *step) { return path_insert(completedpath, step); }
int cm::dequeue_completed(cmStep *step) { return path_remove(completedpath, step); }
int cm::enqueue_minimum(cmStep *step) { return path_insert(minimumpath, step); }
int cm::dequeue_minimum(cmStep *step) { return path_remove(minimumpath, step); }

// ---- dequeue ------------------------------------------------------------

void cm::dequeue_step(cmStep *step) {
    const char *id = step->id().chars();
    dprintfx(D_FULLDEBUG, "dequeue_step %s.\n", id);
    dequeue_step_reservation(step);
    if (step->jobType() == cmStep::JOB_TYPE_VELQUON && _vq_manager)
        _vq_manager->decrementVqJobCounts(step->state());

    const int state = step->state();
    switch (state) {
        case Step::IDLE:
            if (!step->isQueued()) CM_QUEUE_FATAL("Step %s IDLE and QUEUED_STEP flag is not on.", id);
            // Machines held while waiting for more go back with it.
            if (assignedQueue.dequeue(step) || dequeue_minimum(step)) {
                step->decrement_count();
                step->removeMachines();
                step->_machine_count = 0;
            }
            if (wait_queue_step(step)) {
                if (step->_fastpath) {
                    dprintfx(D_FULLDEBUG, "Dequeue %s from fastpath\n", id);
                    dequeue_fastpath(step);
                } else {
                    dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", id);
                    dequeue_globalwait(step);
                }
            }
            if (!class_of(step)->waiting_queue.remove(step))
                CM_QUEUE_FATAL("Step %s not in class queue.", id);
            uclass_of(step)->decrementStepsIdle();
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING:
            if (state != Step::RESUME_PENDING) uclass_of(step)->decrementStepsIdle();
            if (step->_machine_count == 0) CM_QUEUE_FATAL("No processors assigned to pending step %s", id);
            lower_running_amounts(step);
            if (!queue_machine_of(step)->dequeue_pending(step))
                CM_QUEUE_FATAL("Step %s not in pending queue.", id);
            break;
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            if (step->_machine_count == 0) CM_QUEUE_FATAL("No processors assigned to running step %s", id);
            lower_running_amounts(step);
            if (step->_user_rec != nullptr) step->_user_rec->running_steps -= 1;
            if (step->_group_rec != nullptr) step->_group_rec->running -= 1;
            if (!queue_machine_of(step)->dequeue_running(step))
                CM_QUEUE_FATAL("Step %s not in running queue.", id);
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            if (!dequeue_completed(step)) CM_QUEUE_FATAL("Step %s not in completed queue.", id);
            break;
        case Step::TERMINATED:
            CM_QUEUE_FATAL("Step %s already terminated.", id);
        case Step::HOLD:
            if (!dequeue_hold(step)) CM_QUEUE_FATAL("Step %s not in hold queue.", id);
            step->changeState(Step::IDLE);
            break;
        case Step::DEFERRED:
            if (!deferredQueue.dequeue(step)) CM_QUEUE_FATAL("Step %s not in deferred queue.", id);
            step->changeState(Step::IDLE);
            break;
        case Step::NOTQUEUED:
            if (step->isQueued()) CM_QUEUE_FATAL("Step %s NOTQUEUED with QUEUED_STEP flag on.", id);
            if (!class_of(step)->not_queued_queue.remove(step))
                CM_QUEUE_FATAL("Step %s not in class not queued queue.", id);
            step->setCmFlag(cmStep::CM_QUEUE_STATE_CHANGED);
            step->changeState(Step::IDLE);
            break;
        case Step::PREEMPTED:
            dequeue_preempted(step);
            break;
        case Step::PREEMPT_PENDING:
            if (backfill()) lower_running_amounts(step);
            dequeue_preempted(step);
            break;
        default:
            break;
    }
}

// ---- waiting-queue numbering ----------------------------------------------

void cm::update_queue_info() {
    CV_READ_LOCK(queue_dirty_flags_lock, "queue_dirty_flags");
    const int dirty = queue_dirty_flags;
    CV_UNLOCK(queue_dirty_flags_lock, "queue_dirty_flags");
    if (dirty == 0) return;

    // Another query may have renumbered meanwhile: the bits are read again.
    CV_WRITE_LOCK(queue_dirty_flags_lock, "queue_dirty_flags");
    struct {
        int bit;
        BTreeManager<cmStep, cmStep> *queue;
    } const order[] = {
        {QUEUE_DIRTY_SYSTEM_PREEMPTED, &sys_preempted_steppath},
        {QUEUE_DIRTY_GLOBAL_WAIT, &global_wait_queue},
        {QUEUE_DIRTY_FASTPATH, &fastpath_queue},
    };
    for (const auto &q : order) {
        if ((queue_dirty_flags & q.bit) == 0) continue;
        int queue_id = q.bit;
        int position = 1;
        q.queue->scan(set_queue_info_cb, &queue_id, &position);
        queue_dirty_flags &= ~q.bit;
    }
    CV_UNLOCK(queue_dirty_flags_lock, "queue_dirty_flags");
}

void cm::set_queue_info(cmStep *step, int *queue_id, int *position) {
    if (step == nullptr || queue_id == nullptr || position == nullptr)
        CM_QUEUE_FATAL("Invalid entry to set_queue_info(%p %p %p).", static_cast<void *>(step),
                       static_cast<void *>(queue_id), static_cast<void *>(position));
    CV_WRITE_LOCK(step->_waiting_queue_lock, "waitingqueue");
    step->_waiting_queue_id = *queue_id;
    step->_waiting_queue_position = *position;
    CV_UNLOCK(step->_waiting_queue_lock, "waitingqueue");
    *position += 1;
}

void cm::set_rescan_on(cmStep *step, void *except, void *must_be_null) {
    if (step == nullptr || must_be_null != nullptr)
        CM_QUEUE_FATAL("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void *>(step), except,
                       must_be_null);
    if (step == except) return;
    CV_STEP_WRITE_LOCK(step);
    if (step->state() == Step::IDLE) {
        dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", step->id().chars());
        mark_for_rescan(step);
    }
    CV_STEP_UNLOCK(step);
}
