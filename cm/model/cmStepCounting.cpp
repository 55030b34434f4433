// cmStep resource counting: increment_count moves a step's use into the
// running totals of its machines and records when it enters a running or
// preempted queue, decrement_count moves it out again when it leaves them.
// Only the step queues call them, with the "Update Queues lock" held; each
// machine is changed under its own machine_lock, one machine at a time, in
// node order.
//
// Where the step sits. The step's placements are its nodes' machine usages
// (NodeMachineUsage): each says how many instances of the node run on one
// machine, with the adapter usages and processor usages of their tasks; the
// node's initiator count times the instance count is its task count there.
// A step whose nodes carry no machine usages (one reported with only its
// machine list) gets them once, by dealing its machines (run_mach, else its
// machine list) to its nodes in node order: each node takes as many entries
// as its maximum instance count (at least one), the last node takes
// whatever is left, each entry one instance. Those usages are the step's
// own and decrement_count drops them, so that a later count deals again.
//
// Which totals move:
//   every scheduler      run class count, tasks_running (dstg_tasks_running
//                        for a data-staging step), steps_running and
//                        exclusive_use of each machine; the total-tasks
//                        amounts of the user, group and class records
//   BACKFILL also        the user-class record's total-tasks and
//                        running-steps amounts
//   every scheduler      adapter usages (windows and shares), consumable
//                        resources of the cluster (floating) and of each
//                        machine, the processor usages on each machine's
//                        CPU, multi-chip-module and core managers
// Under BACKFILL increment_count charges the step's full use through the
// resource tracker (PreemptResourcesTracker::decreaseRealResourcesBy with
// TERMINATE, the step's machines locked): the above, plus one step on the
// four running amounts (user, group, class, job queue daemon machine),
// which it then takes off again for a step that is neither PREEMPTED nor
// PREEMPT_PENDING, because the step queues count those four themselves; a
// PREEMPTED step gives its use back at once through preempt_used_resources
// (which sets _resources_preempted). A step whose charge was not given back
// yet (0x20 set) is not charged a second time.
//
// _cm_flags 0x20 (CM_CONSUMES_REAL_RESOURCES) says the step's per-machine
// totals are counted: decrement_count takes back only what increment_count
// put in, so a step counted while preempted (other schedulers) or never
// counted leaves every total as it found it, and a step whose use a
// preemption gave back (_resources_preempted) is not counted out twice; its
// run classes' preempted tasks go back instead.
//
// Counting in again. Outside BACKFILL a step counted in while it still
// holds its machines (run_mach set) is not counted a second time: what it
// holds stays as it is and what it lacks is taken, so that it ends up
// counted exactly once. That is how a step resumes after preempt() gave its
// use back (_resources_preempted): its per-machine totals and run class
// counts are taken again (the records' totals stayed counted) and its
// run classes' preempted tasks go back; its adapter usages are recorded
// again (a kept window is taken by its own usage), its consumable resources
// are held again at its full requirement and its processors are taken
// again. A step counted in while preempted (its totals never counted, 0x20
// clear) gets all its totals, the records' too, once it resumes. Only the
// states that count (PENDING, STARTING, RUNNING, RESUME_PENDING) take
// totals and clear the preemption mark; the end times are left alone.
//
// The Start command of an external scheduler charges the run-class count,
// tasks and running steps of each machine as it places the step, and takes
// a resumed step's totals, adapter usages and consumable resources again
// itself (StartCmd.cpp); the step's mark CM_CHARGED_BY_START has its next
// count-in leave those out, once.
//
// What is held is given back once, whatever the path: an adapter gives back
// only what that usage holds (Adapter.h), a resource what the step holds of
// it (by step id), and the processors only while _cpus_counted says they
// are out. A machine whose execution daemon has not reported
// (PROCESSORS_COUNTED clear) gets the step on its
// unaccounted_recovery_steps_list instead, with a reference: its first
// report takes the step's processors; a step still on the list when it is
// counted out (or preempted) leaves it without touching the managers.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"

namespace {

const char *const kRefTag = "cmStep::increment_count";

bool backfill_active() {
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::BACKFILL;
}

uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

bool exclusive_kind(const cmStep *s) { return s->_exclusive_use_kind == 3 || s->_exclusive_use_kind == 4; }

// What the placement's tasks ask of the resource `name` on its machine.
uint64_t requirement_on(const cmStep::Placement &p, const char *name) {
    const uint64_t instances = p.usage->count() > 0 ? uint64_t(p.usage->count()) : 0;
    return sat_mul(p.node->resourceRequirement(name), instances);
}

// What the step's tasks ask of the resource `name` over all placements.
uint64_t requirement_of(const std::vector<cmStep::Placement> &where, const char *name) {
    uint64_t sum = 0;
    for (const cmStep::Placement &p : where) sum = sat_add(sum, requirement_on(p, name));
    return sum;
}

// The states in which increment_count counts a step's totals outside
// BACKFILL.
bool counting_state(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
           state == Step::RESUME_PENDING;
}

// The per-machine part of counting a step in, shared by both paths; the
// records' total-tasks amounts only with `records`, the machine's run-class
// count, tasks and running steps only with `machine_totals` (the Start
// command's placement charged those already).
void count_on_machine(cmStep *s, const cmStep::Placement &p, bool uclass_too, bool records = true,
                      bool machine_totals = true) {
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
    if (records) {
        if (s->_group_rec != nullptr) s->_group_rec->cur_total_tasks.increaseReal(p.tasks);
        if (s->_class_rec != nullptr) s->_class_rec->cur_total_tasks.increaseReal(p.tasks);
        if (s->_user_rec != nullptr) s->_user_rec->cur_total_tasks.increaseReal(p.tasks);
        if (uclass_too && s->_uclass_rec != nullptr) s->_uclass_rec->cur_total_tasks.increaseReal(p.tasks);
    }
    dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", id,
             s->_class_rec != nullptr ? s->_class_rec->cur_total_tasks.getReal() : 0,
             s->_user_rec != nullptr ? s->_user_rec->cur_total_tasks.getReal() : 0,
             s->_group_rec != nullptr ? s->_group_rec->cur_total_tasks.getReal() : 0);
    if (!machine_totals) return;
    rc->count.increaseReal(p.tasks);
    if (s->countsAsDataStaging())
        m->dstg_tasks_running.increaseReal(p.tasks);
    else
        m->tasks_running.increaseReal(p.tasks);
    m->steps_running.increaseReal(1);
}

// The placement's adapter usages are recorded on their adapters, except for
// a PREEMPTED step when preempted steps do not keep their windows. `again`
// (counting in again): a usage still recorded first drops its share, keeping
// its window, so that it is recorded once.
void record_adapters(cmStep *s, const cmStep::Placement &p, bool again = false) {
    if (s->_state == Step::PREEMPTED && !cv_preemption_keeps_windows(cmStep::adapterMode())) return;
    const char *id = s->id().chars();
    std::vector<NodeMachineUsage::AdapterEntry> &entries = p.usage->adapters();
    dprintfx(D_NEGOTIATE,
             "Increment_count:step %s uses adapters, adapterReqCount is %d adapterCount is %d  \n", id,
             s->_adapter_req_count, static_cast<int>(entries.size()));
    for (NodeMachineUsage::AdapterEntry &e : entries) {
        if (e.adapter == nullptr || e.usage == nullptr) continue;
        // The tasks of one step share an adapter they use exclusively.
        if (e.usage->_owner.empty()) e.usage->_owner = s->id();
        if (again) e.adapter->releaseUsage(*e.usage, 1);
        if (CvError *err = e.adapter->recordUsage(*e.usage)) {
            err->explain(D_ALWAYS);
            delete err;
        }
        if (e.usage->_window_id >= 0)
            dprintfx(D_NEGOTIATE, "Increment_count:step %s has adapter %s, window: %d, exclusive: %d\n", id,
                     e.adapter->adapterName().chars(), e.usage->_window_id, e.usage->_exclusive);
    }
}

// The placement's share of the machine's consumable resources.
void consume_machine_resources(cmStep *s, const cmStep::Placement &p) {
    UiLink<CvResource> *c = nullptr;
    UiList<CvResource> &list = p.machine->resources();
    for (CvResource *r = list.next(c); r != nullptr; r = list.next(c)) {
        const uint64_t req = requirement_on(p, r->name().chars());
        if (req != 0) r->consume(req, s->id());
    }
}

// Processor use: counted at once when the execution daemon has reported,
// else left to its first report.
void count_processors(cmStep *s, const cmStep::Placement &p) {
    cmMachine *m = p.machine;
    if (m->testFlag(cmMachine::PROCESSORS_COUNTED)) {
        dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
        s->moveProcessors(m, p.usage, true);
        return;
    }
    if (s->onUnaccountedList(m)) return;  // a second usage of the node on it
    dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", s->id().chars());
    s->get_ref(kRefTag);
    m->unaccounted_recovery_steps_list.insert_last(s);
}

// Everything of the step on one machine that is not a total.
void count_use_on_machine(cmStep *s, const cmStep::Placement &p) {
    record_adapters(s, p);
    consume_machine_resources(s, p);
    count_processors(s, p);
}

// Gives back what the node's step holds of the machine's resources.
void release_machine_resources(Node *node, cmMachine *m, cmStep *s) {
    if (CvCluster *cl = CvConfigTree::cluster())
        cl->releaseResources(node, m, 0);
    else
        cv_release_resources(m->resources(), s->id(), 0);
}

// The cluster-wide resources the step's tasks ask for, taken for the step.
void consume_cluster_resources(cmStep *s, const std::vector<cmStep::Placement> &where) {
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr) return;
    UiLink<CvResource> *rc = nullptr;
    for (CvResource *r = cl->resources().next(rc); r != nullptr; r = cl->resources().next(rc)) {
        const uint64_t req = requirement_of(where, r->name().chars());
        if (req != 0) r->consume(req, s->id());
    }
}

// The default scheduler's hold (cm::assign_step): one run-class initiator
// and one running step on each machine the step holds, given back once.
void give_back_hold(cmStep *s) {
    if ((s->_cm_flags & cmStep::CM_HOLDS_ASSIGNED) == 0) return;
    s->_cm_flags &= ~cmStep::CM_HOLDS_ASSIGNED;
    const char *cname = s->_class_rec != nullptr ? s->_class_rec->name() : s->stepVars()->_step_class.chars();
    for (int i = 0; s->run_mach != nullptr && i < s->_machine_count && i < s->run_mach_size; ++i) {
        cmMachine *m = s->run_mach[i];
        if (m == nullptr) continue;
        CM_MACHINE_LOCK(m);
        if (RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cname))))
            rc->count.decreaseReal(1);
        m->steps_running.decreaseReal(1);
        CM_MACHINE_UNLOCK(m);
    }
}

// Counts in again a step that still holds its machines (see the head of
// this file): outside BACKFILL only. `walked`: the Start command resumed
// the step and took its machines' totals, adapter usages and consumable
// resources again itself.
void count_in_again(cmStep *s, bool walked) {
    const char *sid = s->id().chars();
    const std::vector<cmStep::Placement> where = s->placements();
    const bool counts = counting_state(s->_state);
    const bool counted = (s->_cm_flags & cmStep::CM_CONSUMES_REAL_RESOURCES) != 0;
    // A preemption took the per-machine totals of a counted step off.
    const bool released = counted && s->_resources_preempted != 0;
    const bool totals = counts && (released || !counted);
    const bool cpus = s->_cpus_counted == 0;

    // Held again at the full requirement: what is left goes first.
    if (!walked) {
        if (CvCluster *cl = CvConfigTree::cluster()) cv_release_resources(cl->resources(), s->id(), 0);
        consume_cluster_resources(s, where);
    }

    std::vector<cmMachine *> cleared;
    for (const cmStep::Placement &p : where) {
        cmMachine *m = p.machine;
        CM_MACHINE_LOCK(m);
        dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", sid, m->name().chars());
        if (totals) {
            count_on_machine(s, p, false, !counted, !walked);
            if (released && s->_class_rec != nullptr)
                if (RunClassRec *rc = m->get_runclass(s->_class_rec)) rc->preempted -= p.tasks;
        }
        if (!walked) {
            record_adapters(s, p, true);
            if (std::find(cleared.begin(), cleared.end(), m) == cleared.end()) {
                cleared.push_back(m);
                cv_release_resources(m->resources(), s->id(), 0);
            }
            consume_machine_resources(s, p);
        }
        if (cpus) count_processors(s, p);
        dprintfx(D_RESOURCE | D_NEGOTIATE, "CONS %s: Resources decreased on machine %s for step %s\n",
                 "increment_count", m->name().chars(), sid);
        CM_MACHINE_UNLOCK(m);
    }
    s->_cpus_counted = 1;
    if (counts) {
        s->_cm_flags |= cmStep::CM_CONSUMES_REAL_RESOURCES;
        s->_resources_preempted = 0;
        if (s->hasRunPart()) s->runPart()._keeps_adapter_windows = 0;
    }
}

}  // namespace

// ---- placements and the shared per-machine operations ---------------------------

std::vector<cmStep::Placement> cmStep::placements() {
    std::vector<Node *> nodes;
    UiLink<Node> *c = nullptr;
    for (Node *n = getFirstNode(c); n != nullptr; n = getNextNode(c)) nodes.push_back(n);

    bool any = false;
    for (Node *n : nodes) any = any || !n->machineUsages().empty();
    if (!any && !nodes.empty()) {
        // Deal the step's machines to its nodes (see the head of this file).
        std::vector<cmMachine *> machines;
        if (run_mach != nullptr && _machine_count > 0) {
            for (int i = 0; i < _machine_count && i < run_mach_size; ++i) machines.push_back(run_mach[i]);
        } else {
            UiLink<cmMachine> *mc = nullptr;
            for (cmMachine *m = getFirstMachine(mc); m != nullptr; m = getNextMachine(mc))
                machines.push_back(m);
        }
        size_t node = 0;
        int taken = 0;
        for (cmMachine *m : machines) {
            const int room = nodes[node]->maxInstances() > 0 ? nodes[node]->maxInstances() : 1;
            if (taken >= room && node + 1 < nodes.size()) {
                ++node;
                taken = 0;
            }
            ++taken;
            if (m != nullptr) {
                nodes[node]->addMachine(m, 1);
                _usages_dealt = 1;
            }
        }
    }

    std::vector<Placement> out;
    for (Node *n : nodes) {
        const int64_t per_instance = n->initiatorCount(0);
        for (NodeMachineUsage *u : n->machineUsages()) {
            cmMachine *m = dynamic_cast<cmMachine *>(u->machine());
            if (m == nullptr) continue;
            const int64_t instances = u->count() > 0 ? u->count() : 0;
            // Both factors are ints: the product fits 64 bits.
            const int64_t tasks = per_instance * instances;
            out.push_back({n, u, m, tasks > INT_MAX ? INT_MAX : (tasks < 0 ? 0 : static_cast<int>(tasks))});
        }
    }
    return out;
}

void cmStep::moveProcessors(cmMachine *m, NodeMachineUsage *usage, bool take) {
    if (m == nullptr || usage == nullptr) return;
    cmCpuManager *cpu = dynamic_cast<cmCpuManager *>(m->_cpu_manager);
    cmMcmManager *mcm = dynamic_cast<cmMcmManager *>(m->_mcm_manager);
    cmPCoreManager *core = dynamic_cast<cmPCoreManager *>(m->_pcore_manager);
    // The step's core requirement: so many cores per task.
    PCoreReq core_req;
    if (_pcore_req > 0) {
        core_req.mode = PCoreReq::PCORE_CORES_PER_TASK;
        core_req.per_task = _pcore_req;
    }
    for (CpuUsage *cu : usage->cpuUsages()) {
        if (take) {
            if (cpu != nullptr) cpu->decreaseRealResources(cu);
            if (mcm != nullptr) mcm->decreaseRealResources(cu);
            if (core != nullptr) core->decreaseRealResources(cu, core_req);
        } else {
            if (cpu != nullptr) cpu->increaseRealResources(cu);
            if (core != nullptr) core->increaseRealResources(cu, core_req);
            if (mcm != nullptr) mcm->increaseRealResources(cu);
        }
    }
}

void cmStep::releaseProcessors(cmMachine *m, NodeMachineUsage *usage, bool listed, bool preempting) {
    if (!listed) {
        if (_cpus_counted) moveProcessors(m, usage, false);
        return;
    }
    if (!onUnaccountedList(m)) return;
    if (preempting)
        dprintfx(D_FULLDEBUG, "Removing step %s to unaccounted_recovery_steps_list.\n", id().chars());
    else
        dprintfx(D_FULLDEBUG, "Removing step %s from unaccounted_recovery_steps_list.\n", id().chars());
    m->unaccounted_recovery_steps_list.delete_elem(this);
    rel_ref(preempting ? "void cmStep::preempt_used_resources()" : kRefTag);
}

int cmStep::adapterMode() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr ? cl->adapter_mode() : 0;
}

bool cmStep::onUnaccountedList(cmMachine *m) {
    UiLink<Step> *c = nullptr;
    for (Step *e = m->unaccounted_recovery_steps_list.next(c); e != nullptr;
         e = m->unaccounted_recovery_steps_list.next(c))
        if (e == this) return true;
    return false;
}

void cmStep::leaveMachine(cmMachine *m) {
    if (!m->machine_steps.remove(this)) return;
    m->set_step_list(nullptr);
    for (void *e = m->machine_steps.first(); e != nullptr; e = m->machine_steps.next())
        m->append_step(static_cast<cmStep *>(e)->id());
}

// A data-staging step (step-variables flag 0x800 or 0x1000) or a step of
// the data-staging class: its tasks count in dstg_tasks_running. The same
// test in and out, so that neither total drifts.
bool cmStep::countsAsDataStaging() {
    return (stepVars()->_flags & (0x800 | 0x1000)) != 0 || (_class_rec != nullptr && _class_rec->data_stage);
}

// ---- counting in and out ------------------------------------------------------

void cmStep::increment_count() {
    const char *sid = id().chars();
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", sid);

    const bool B = backfill_active();
    give_back_hold(this);
    // What the Start command's placement charged is not charged again; the
    // mark goes with this count-in.
    const bool walked = (_cm_flags & CM_CHARGED_BY_START) != 0;
    _cm_flags &= ~CM_CHARGED_BY_START;
    if (!B && firstAssignedMachine() != nullptr) {
        // Still counted on its machines: counted in again (a resumed step).
        count_in_again(this, walked);
        return;
    }
    // Counted in whole: nothing of it is given back yet.
    _resources_preempted = 0;

    // The machines of the step, in list order.
    _machine_count = 0;
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr && _machine_count < run_mach_size;
         m = getNextMachine(c))
        run_mach[_machine_count++] = m;
    _primary_machine = _machine_count > 0 ? run_mach[0] : nullptr;

    const std::vector<Placement> where = placements();

    if (B) {
        if (_job_type == JOB_TYPE_VELQUON) runPart()._vq_counted = 1;
        const bool charged = (_cm_flags & CM_CONSUMES_REAL_RESOURCES) != 0;
        if (charged) {
            // Charged already and not given back: counted in once only.
            dprintfx(D_NEGOTIATE, "%s: Step %s consumes real resources already. Not charged again.\n",
                     __PRETTY_FUNCTION__, sid);
        } else {
            // The step's full use through the tracker, its machines locked.
            PreemptResourcesTracker::lockMachinesOf(this, nullptr, false);
            PreemptResourcesTracker::decreaseRealResourcesBy(this, PreemptResourcesTracker::TERMINATE);
            PreemptResourcesTracker::unlockMachinesOf(this);
            _cpus_counted = 1;
        }
        if (_state == PREEMPTED) {
            preempt_used_resources();
        } else if (_state != PREEMPT_PENDING && !charged) {
            // The step queues count these four themselves.
            if (_class_rec != nullptr) _class_rec->steps_running.decreaseReal(1);
            if (_user_rec != nullptr) _user_rec->steps_running.decreaseReal(1);
            if (_group_rec != nullptr) _group_rec->steps_running.decreaseReal(1);
            if (cmMachine *schedd = scheddMachine()) schedd->steps_scheduled.decreaseReal(1);
            _mpl_id = 0;
        }
    } else {
        consume_cluster_resources(this, where);
        const bool counts = counting_state(_state);
        dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodeCount());
        for (const Placement &p : where) {
            CM_MACHINE_LOCK(p.machine);
            dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", sid, p.machine->name().chars());
            if (counts) count_on_machine(this, p, false, true, !walked);
            count_use_on_machine(this, p);
            dprintfx(D_RESOURCE | D_NEGOTIATE, "CONS %s: Resources decreased on machine %s for step %s\n",
                     __func__, p.machine->name().chars(), sid);
            CM_MACHINE_UNLOCK(p.machine);
        }
        _cpus_counted = 1;
        if (counts) _cm_flags |= CM_CONSUMES_REAL_RESOURCES;
    }

    // The end times of a step the negotiator learns about while it runs.
    const int64_t hard = stepVars()->_wall_clock_limit.hard();
    const int64_t soft = stepVars()->_wall_clock_limit.soft();
    const int64_t dispatch = dispatch_time();
    dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", sid, static_cast<int>(dispatch));
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid, endTimeSum(hard, 0));
    if (hard != -1) {
        _expected_end_time = endTimeSum(dispatch, hard, run()._time_preempted, run()._time_in_ckpt);
        _start_end_time = _expected_end_time;
        dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", sid, _expected_end_time);
    }
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid, endTimeSum(soft, 0));
    if (soft != -1) {
        _soft_limit_end_time = endTimeSum(dispatch, soft, run()._time_preempted, run()._time_in_ckpt);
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
    // The step's use was given back by a preemption already.
    const bool P = B && (_prev_state == PREEMPTED || _resources_preempted != 0);
    // Outside BACKFILL preempt() gives the per-machine totals back at once
    // (not the records' totals) and marks the step: they are not taken twice.
    const bool machines_released = P || _resources_preempted != 0;
    const bool counted = (_cm_flags & CM_CONSUMES_REAL_RESOURCES) != 0;
    give_back_hold(this);
    if (B && !counted) {
        dprintfx(D_JOB, "%s: Step %s does not consume real resources. No action taken.\n", fn, sid);
        return;
    }
    dprintfx(D_JOB, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn, sid);
    _cm_flags &= ~CM_CONSUMES_REAL_RESOURCES;
    // What increment_count put in and this call takes back.
    const bool give_back = counted && !P;
    const bool give_back_machines = counted && !machines_released;

    CvCluster *cl = CvConfigTree::cluster();
    const bool scale_across_main = cl != nullptr && cl->multicluster() && cl->scale_across_main() &&
                                   (stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0;
    if (scale_across_main) {
        // Accounted on one machine: the first machine of the first node.
        UiLink<Node> *nc = nullptr;
        Node *node = getFirstNode(nc);
        if (node == nullptr)
            cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "node!=__null", "cmStep", __LINE__);
        cmMachine *m = nullptr;
        for (const Placement &p : placements())
            if (p.node == node) {
                m = p.machine;
                break;
            }
        if (m == nullptr) cvexcept("Invalid machine objects\n, file %s, line %d\n", "cmStep", __LINE__);
        CM_MACHINE_LOCK(m);
        leaveMachine(m);
        release_machine_resources(node, m, this);
        m->scrubResourceList();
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
        // Whether the machine's unaccounted list held the step when its
        // first usage of the machine came up: there its processors were
        // never taken (a machine may carry usages of several nodes).
        std::map<cmMachine *, bool> unaccounted;
        for (const Placement &p : placements()) {
            cmMachine *m = p.machine;
            CM_MACHINE_LOCK(m);
            auto listed = unaccounted.find(m);
            if (listed == unaccounted.end()) listed = unaccounted.emplace(m, onUnaccountedList(m)).first;
            leaveMachine(m);
            if (give_back_machines) {
                const char *cname =
                    _class_rec != nullptr ? _class_rec->name() : stepVars()->_step_class.chars();
                RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cname)));
                if (rc == nullptr)
                    cvexcept(
                        "Server run class record not found for class %s on machine %s, for step %s, file %s, "
                        "line %d\n",
                        cname, m->name().chars(), sid, "cmStep", __LINE__);
                rc->count.decreaseReal(p.tasks);
                if (countsAsDataStaging())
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
            if (counted && _resources_preempted != 0 && _class_rec != nullptr) {
                // The preemption filed the tasks as preempted tasks of the run class.
                RunClassRec *rc =
                    static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(_class_rec->name())));
                if (rc != nullptr) rc->preempted -= p.tasks;
            }
            dprintfx(D_NEGOTIATE, "%s: machine %s: exclusive use is %d\n", sid, m->name().chars(),
                     m->exclusive_use.getReal());

            // Adapter usages: whatever the usage still holds goes back.
            // After a preemption (MPL id -1) the window under the step's MPL
            // id is given back only when the step kept its windows;
            // releaseUsage with 0 then drops the share and the window the
            // usage holds at its own level. An adapter gives back only what
            // that usage holds, so nothing goes back twice.
            const bool released_by_preemption = _mpl_id == -1 && machines_released;
            std::vector<CvAdapter *> adapters;
            for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters()) {
                if (std::find(adapters.begin(), adapters.end(), e.adapter) == adapters.end())
                    adapters.push_back(e.adapter);
                if (e.adapter == nullptr || e.usage == nullptr) continue;
                if (!released_by_preemption || run()._keeps_adapter_windows)
                    e.adapter->releaseWindow(*e.usage, _mpl_id);
                e.adapter->releaseUsage(*e.usage, 0);
            }
            for (CvAdapter *a : adapters) p.usage->removeAdapter(a);

            releaseProcessors(m, p.usage, listed->second, false);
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
            release_machine_resources(p.node, m, this);
            dprintfx(D_RESOURCE | D_NEGOTIATE,
                     "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", __func__, sid,
                     Step::stateName(_state), _mpl_id);
            m->scrubResourceList();
            CM_MACHINE_UNLOCK(m);
        }
        _cpus_counted = 0;
    }

    if (B && give_back && _uclass_rec != nullptr) _uclass_rec->steps_running.decreaseReal(1);

    // The cluster-wide resources the step consumed leave with it.
    if (cl != nullptr) {
        cv_release_resources(cl->resources(), id(), 0);
        cl->scrubResourceList();
    }
    for (int i = 0; i < _machine_count && run_mach != nullptr && i < run_mach_size; ++i)
        run_mach[i] = nullptr;
    _resources_preempted = 0;
    if (hasRunPart()) runPart()._keeps_adapter_windows = 0;
    _adapters_held = 0;
    if (_usages_dealt) {
        // The usages made from the machines: the next count deals again.
        UiLink<Node> *nc = nullptr;
        for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) n->clearMachineUsages();
        _usages_dealt = 0;
    }

    if (_job_type == JOB_TYPE_VELQUON) {
        if (_vq_partition != nullptr) {
            // The partition outlives the step in the partition manager's
            // table: it must not go on naming it, or it is never free for
            // reuse again and its next look at the step reads a step gone.
            if (_vq_partition->step == this) _vq_partition->step = nullptr;
            vqPartition(nullptr);
        }
        dprintfx(D_NEGOTIATE, "cmStep::decrement_count: step %s in %s: vqStepSize=%d is to be reset to 0\n",
                 sid, Step::stateName(_state), _vq_step_size);
        _vq_step_size = 0;
        if (hasRunPart()) runPart()._vq_counted = 0;
    }
}
