// cmStep resource counting: increment_count moves a step's use into the
// running totals of its machines and records when it enters a running or
// preempted queue, decrement_count moves it out again when it leaves them.
// Only the step queues call them, with the "Update Queues lock" held; each
// machine is changed under its own machine_lock, one machine at a time, in
// node order.
//
// Where the step sits. The step's placements are the entries of run_mach
// (copied from its machine list by increment_count) handed to its nodes in
// node order: each node takes as many entries as its maximum instance count
// (at least one), the last node takes whatever is left; every entry is one
// instance of its node, so its task count is the node's initiator count.
//
// Which totals move:
//   every scheduler      run class count, tasks_running (dstg_tasks_running
//                        for a data-staging step), steps_running and
//                        exclusive_use of each machine; the total-tasks
//                        amounts of the user, group and class records
//   BACKFILL also        the user-class record's total-tasks and
//                        running-steps amounts
// Under BACKFILL increment_count applies the step's full use as the
// backfill tracker would (the tracker is not built yet): the above, plus one
// step on the four running amounts (user, group, class, job queue daemon
// machine), which it then takes off again for a step that is neither
// PREEMPTED nor PREEMPT_PENDING, because the step queues count those four
// themselves; a PREEMPTED step gives its use back at once through
// preempt_used_resources (which sets _resources_preempted).
//
// _cm_flags 0x20 (CM_CONSUMES_REAL_RESOURCES) says the step's per-machine
// use is counted: decrement_count takes back only what increment_count put
// in, so a step counted while preempted (other schedulers) or never counted
// leaves every total as it found it, and a step whose use a preemption gave
// back is not counted out twice.
//
// Not modelled yet, and so not counted: adapter windows (no adapter model),
// consumable resources (no resource model on the cluster or the machines),
// the processor managers' per-usage amounts (a node's machine usages carry
// no processor usages yet). A machine whose execution daemon has not
// reported (PROCESSORS_COUNTED clear) still gets the step on its
// unaccounted_recovery_steps_list, with a reference, so that the first
// report can count it.
#include <strings.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

const char *const kRefTag = "cmStep::increment_count";

bool backfill_active() {
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::BACKFILL;
}

// Tasks one instance of the node starts: the tasks that are not the master.
int initiator_count(Node *node) {
    int n = 0;
    UiLink<Task> *c = nullptr;
    for (Task *t = node->getFirstTask(c); t != nullptr; t = node->getNextTask(c))
        if (t->task_type() != Task::TASK_MASTER) n += t->num_tasks();
    return n;
}

// A data-staging step (step-variables flag 0x800 or 0x1000) or a step of
// the data-staging class: its tasks count in dstg_tasks_running. The same
// test in and out, so that neither total drifts.
bool data_staging_step(cmStep *s) {
    return (s->stepVars()->_flags & (0x800 | 0x1000)) != 0 ||
           (s->_class_rec != nullptr && s->_class_rec->data_stage);
}

bool exclusive_kind(const cmStep *s) { return s->_exclusive_use_kind == 3 || s->_exclusive_use_kind == 4; }

struct Placement {
    Node *node;
    cmMachine *machine;
    int tasks;
};

// run_mach[0 .. _machine_count) handed to the nodes in node order (see the
// head of this file).
std::vector<Placement> placements(cmStep *s) {
    std::vector<Placement> out;
    if (s->run_mach == nullptr || s->_machine_count <= 0) return out;
    std::vector<Node *> nodes;
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c)) nodes.push_back(n);
    if (nodes.empty()) return out;
    size_t node = 0;
    int taken = 0;
    for (int i = 0; i < s->_machine_count; ++i) {
        const int room = nodes[node]->maxInstances() > 0 ? nodes[node]->maxInstances() : 1;
        if (taken >= room && node + 1 < nodes.size()) {
            ++node;
            taken = 0;
        }
        ++taken;
        if (s->run_mach[i] != nullptr)
            out.push_back({nodes[node], s->run_mach[i], initiator_count(nodes[node])});
    }
    return out;
}

bool on_unaccounted_list(cmMachine *m, cmStep *s) {
    UiLink<Step> *c = nullptr;
    for (Step *e = m->unaccounted_recovery_steps_list.next(c); e != nullptr;
         e = m->unaccounted_recovery_steps_list.next(c))
        if (e == s) return true;
    return false;
}

// The machine's step list again from its machine_steps tree (after a
// removal from the tree).
void rebuild_step_list(cmMachine *m) {
    m->set_step_list(nullptr);
    for (void *e = m->machine_steps.first(); e != nullptr; e = m->machine_steps.next())
        m->append_step(static_cast<cmStep *>(e)->id());
}

void remove_from_machine(cmMachine *m, cmStep *s) {
    if (m->machine_steps.remove(s)) rebuild_step_list(m);
}

// The per-machine part of counting a step in, shared by both paths.
void count_on_machine(cmStep *s, const Placement &p, bool uclass_too) {
    const char *id = s->id().chars();
    cmMachine *m = p.machine;
    RunClassRec *rc = m->get_runclass(s->_class_rec);
    if (rc == nullptr)
        cvexcept(
            "Server run class record not found for class %s on machine %s, for step %s, file %s, line %d\n",
            s->stepVars()->_step_class.chars(), m->name().chars(), id, "cmStep", __LINE__);
    if (exclusive_kind(s)) m->exclusive_use.setReal(1);
    dprintfx(D_NEGOTIATE,
             "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n", id,
             p.tasks, m->name().chars(), m->exclusive_use.getReal());
    if (s->_group_rec != nullptr) s->_group_rec->cur_total_tasks.increaseReal(p.tasks);
    if (s->_class_rec != nullptr) s->_class_rec->cur_total_tasks.increaseReal(p.tasks);
    if (s->_user_rec != nullptr) s->_user_rec->cur_total_tasks.increaseReal(p.tasks);
    if (uclass_too && s->_uclass_rec != nullptr) s->_uclass_rec->cur_total_tasks.increaseReal(p.tasks);
    dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", id,
             s->_class_rec != nullptr ? s->_class_rec->cur_total_tasks.getReal() : 0,
             s->_user_rec != nullptr ? s->_user_rec->cur_total_tasks.getReal() : 0,
             s->_group_rec != nullptr ? s->_group_rec->cur_total_tasks.getReal() : 0);
    rc->count.increaseReal(p.tasks);
    if (data_staging_step(s))
        m->dstg_tasks_running.increaseReal(p.tasks);
    else
        m->tasks_running.increaseReal(p.tasks);
    m->steps_running.increaseReal(1);
}

// Processor use: counted at once when the execution daemon has reported,
// else left to its first report.
void count_processors(cmStep *s, cmMachine *m) {
    if (m->testFlag(cmMachine::PROCESSORS_COUNTED)) {
        dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
        return;  // the node's machine usages carry no processor usages yet
    }
    if (on_unaccounted_list(m, s)) return;
    dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", s->id().chars());
    s->get_ref(kRefTag);
    m->unaccounted_recovery_steps_list.insert_last(s);
}

// The running-steps amounts of the step's records and its job queue daemon
// machine's steps_scheduled, one step more (the tracker's share of them).
void raise_step_amounts(cmStep *s) {
    if (s->_class_rec != nullptr) s->_class_rec->steps_running.increaseReal(1);
    if (s->_user_rec != nullptr) s->_user_rec->steps_running.increaseReal(1);
    if (s->_group_rec != nullptr) s->_group_rec->steps_running.increaseReal(1);
    if (s->_uclass_rec != nullptr) s->_uclass_rec->steps_running.increaseReal(1);
    if (cmMachine *schedd = s->scheddMachine()) schedd->steps_scheduled.increaseReal(1);
}

}  // namespace

void cmStep::increment_count() {
    const char *sid = id().chars();
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", sid);

    // The machines of the step, in list order.
    _machine_count = 0;
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr && _machine_count < run_mach_size;
         m = getNextMachine(c))
        run_mach[_machine_count++] = m;
    _primary_machine = _machine_count > 0 ? run_mach[0] : nullptr;

    const bool B = backfill_active();
    const std::vector<Placement> where = placements(this);
    if (B) {
        if (_job_type == JOB_TYPE_VELQUON) _vq_counted = 1;
        // The step's full use, as the backfill tracker applies it.
        for (const Placement &p : where) {
            CM_MACHINE_LOCK(p.machine);
            count_on_machine(this, p, true);
            count_processors(this, p.machine);
            CM_MACHINE_UNLOCK(p.machine);
        }
        raise_step_amounts(this);
        _cm_flags |= CM_CONSUMES_REAL_RESOURCES;
        if (_state == PREEMPTED) {
            preempt_used_resources();
        } else if (_state != PREEMPT_PENDING) {
            // The step queues count these four themselves.
            if (_class_rec != nullptr) _class_rec->steps_running.decreaseReal(1);
            if (_user_rec != nullptr) _user_rec->steps_running.decreaseReal(1);
            if (_group_rec != nullptr) _group_rec->steps_running.decreaseReal(1);
            if (cmMachine *schedd = scheddMachine()) schedd->steps_scheduled.decreaseReal(1);
            _mpl_id = 0;
        }
    } else {
        const bool counts =
            _state == PENDING || _state == STARTING || _state == RUNNING || _state == RESUME_PENDING;
        dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodeCount());
        for (const Placement &p : where) {
            CM_MACHINE_LOCK(p.machine);
            dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", sid, p.machine->name().chars());
            if (counts) count_on_machine(this, p, false);
            count_processors(this, p.machine);
            dprintfx(D_RESOURCE | D_NEGOTIATE, "CONS %s: Resources decreased on machine %s for step %s\n",
                     __func__, p.machine->name().chars(), sid);
            CM_MACHINE_UNLOCK(p.machine);
        }
        if (counts) _cm_flags |= CM_CONSUMES_REAL_RESOURCES;
    }

    // The end times of a step the negotiator learns about while it runs.
    const int64_t hard = stepVars()->_wall_clock_limit.hard();
    const int64_t soft = stepVars()->_wall_clock_limit.soft();
    const int64_t dispatch = dispatch_time();
    dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", sid, static_cast<int>(dispatch));
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid, endTimeSum(hard, 0));
    if (hard != -1) {
        _expected_end_time = endTimeSum(dispatch, hard, _time_preempted, _time_in_ckpt);
        _start_end_time = _expected_end_time;
        dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", sid, _expected_end_time);
    }
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid, endTimeSum(soft, 0));
    if (soft != -1) {
        _soft_limit_end_time = endTimeSum(dispatch, soft, _time_preempted, _time_in_ckpt);
        dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %d\n", sid, _soft_limit_end_time);
        if (time(nullptr) >= _soft_limit_end_time) _soft_limit_passed = 1;
    }
    if (cm::thecm != nullptr && cm::thecm->scheduler() != nullptr)
        cm::thecm->scheduler()->manage_wallclockqueue(this);
}

void cmStep::decrement_count() {
    const char *fn = __PRETTY_FUNCTION__;
    const char *sid = id().chars();
    const bool B = backfill_active();
    const bool P = B && (_prev_state == PREEMPTED || _resources_preempted != 0);
    const bool counted = (_cm_flags & CM_CONSUMES_REAL_RESOURCES) != 0;
    if (B && !counted) {
        dprintfx(D_JOB, "%s: Step %s does not consume real resources. No action taken.\n", fn, sid);
        return;
    }
    dprintfx(D_JOB, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn, sid);
    _cm_flags &= ~CM_CONSUMES_REAL_RESOURCES;
    // What increment_count put in and this call takes back.
    const bool give_back = counted && !P;

    CvCluster *cl = CvConfigTree::cluster();
    const bool scale_across_main = cl != nullptr && cl->multicluster() && cl->scale_across_main() &&
                                   (stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0;
    if (scale_across_main) {
        // Accounted on one machine: the first machine of the first node.
        UiLink<Node> *nc = nullptr;
        Node *node = getFirstNode(nc);
        if (node == nullptr)
            cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "node!=__null", "cmStep", __LINE__);
        cmMachine *m = run_mach != nullptr && _machine_count > 0 ? run_mach[0] : nullptr;
        if (m == nullptr) cvexcept("Invalid machine objects\n, file %s, line %d\n", "cmStep", __LINE__);
        CM_MACHINE_LOCK(m);
        remove_from_machine(m, this);
        CM_MACHINE_UNLOCK(m);
        const int tasks = getScaleAcross()->_total_tasks;
        if (give_back) {
            if (_user_rec != nullptr) _user_rec->cur_total_tasks.decreaseReal(tasks);
            if (_group_rec != nullptr) _group_rec->cur_total_tasks.decreaseReal(tasks);
            if (_uclass_rec != nullptr) _uclass_rec->cur_total_tasks.decreaseReal(tasks);
            if (_class_rec != nullptr) _class_rec->cur_total_tasks.decreaseReal(tasks);
            dprintfx(D_NEGOTIATE,
                     "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                     sid, _class_rec != nullptr ? _class_rec->cur_total_tasks.getReal() : 0,
                     _user_rec != nullptr ? _user_rec->cur_total_tasks.getReal() : 0,
                     _uclass_rec != nullptr ? _uclass_rec->cur_total_tasks.getReal() : 0,
                     _group_rec != nullptr ? _group_rec->cur_total_tasks.getReal() : 0);
            if (_class_rec != nullptr) {
                _class_rec->num_init_avail.increaseReal(tasks);
                dprintfx(D_NEGOTIATE, "SA: %s: after decrement, numInitAvail for class=%d\n", sid,
                         _class_rec->num_init_avail.getReal());
            }
        }
    } else {
        for (const Placement &p : placements(this)) {
            cmMachine *m = p.machine;
            CM_MACHINE_LOCK(m);
            remove_from_machine(m, this);
            if (give_back) {
                const char *cname =
                    _class_rec != nullptr ? _class_rec->name() : stepVars()->_step_class.chars();
                RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cname)));
                if (rc == nullptr)
                    cvexcept(
                        "Server run class record not found for class %s on machine %s, for step %s, file %s, "
                        "line %d\n",
                        cname, m->name().chars(), sid, "cmStep", __LINE__);
                rc->count.decreaseReal(p.tasks);
                if (data_staging_step(this))
                    m->dstg_tasks_running.decreaseReal(p.tasks);
                else
                    m->tasks_running.decreaseReal(p.tasks);
                m->steps_running.decreaseReal(1);
                dprintfx(D_NEGOTIATE,
                         "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d "
                         "steps_running=%d\n",
                         sid, m->name().chars(), rc->count.getReal(), m->tasks_running.getReal(),
                         m->steps_running.getReal());
                if (exclusive_kind(this)) m->exclusive_use.setReal(0);
            }
            dprintfx(D_NEGOTIATE, "%s: machine %s: exclusive use is %d\n", sid, m->name().chars(),
                     m->exclusive_use.getReal());
            if (on_unaccounted_list(m, this)) {
                dprintfx(D_FULLDEBUG, "Removing step %s from unaccounted_recovery_steps_list.\n", sid);
                m->unaccounted_recovery_steps_list.delete_elem(this);
                rel_ref(kRefTag);
            }
            if (give_back) {
                if (_group_rec != nullptr) _group_rec->cur_total_tasks.decreaseReal(p.tasks);
                if (_class_rec != nullptr) _class_rec->cur_total_tasks.decreaseReal(p.tasks);
                if (_user_rec != nullptr) _user_rec->cur_total_tasks.decreaseReal(p.tasks);
                if (B && _uclass_rec != nullptr) _uclass_rec->cur_total_tasks.decreaseReal(p.tasks);
                dprintfx(D_NEGOTIATE,
                         "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                         sid, _class_rec != nullptr ? _class_rec->cur_total_tasks.getReal() : 0,
                         _user_rec != nullptr ? _user_rec->cur_total_tasks.getReal() : 0,
                         _uclass_rec != nullptr ? _uclass_rec->cur_total_tasks.getReal() : 0,
                         _group_rec != nullptr ? _group_rec->cur_total_tasks.getReal() : 0);
            }
            dprintfx(D_RESOURCE | D_NEGOTIATE,
                     "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", __func__, sid,
                     Step::stateName(_state), _mpl_id);
            CM_MACHINE_UNLOCK(m);
        }
    }

    if (B && give_back && _uclass_rec != nullptr) _uclass_rec->steps_running.decreaseReal(1);

    for (int i = 0; i < _machine_count && run_mach != nullptr && i < run_mach_size; ++i)
        run_mach[i] = nullptr;
    _resources_preempted = 0;
    _keeps_adapter_windows = 0;

    if (_job_type == JOB_TYPE_VELQUON) {
        if (_vq_partition != nullptr) vqPartition(nullptr);
        dprintfx(D_NEGOTIATE, "cmStep::decrement_count: step %s in %s: vqStepSize=%d is to be reset to 0\n",
                 sid, Step::stateName(_state), _vq_step_size);
        _vq_step_size = 0;
        _vq_counted = 0;
    }
}
