// The resource tracker's counting and applying (see PreemptResourcesTracker.h);
// its locks and reservation charges are in TrackerLocking.cpp.
#include "cm/sched/PreemptResourcesTracker.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/TopDog.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

// Charges a step's use of machines, adapters, consumable resources and user, group and class
// records in two stages. Its share is counted as requirements stored on those records, and the
// requirements are then taken from the real amounts, or taken from or given back to the virtual
// window, the range held in virtual_spaces(). The requirement fields belong to shared records and
// not to the step, so a charge has to run as reset, count, apply, with the update queues lock held
// throughout. Counting goes through count_step and window changes through apply_virtual.
typedef PreemptResourcesTracker PRT;

namespace {

// Names already applied in one call (machines, adapter keys, records).
typedef std::set<std::string> Seen;

// Tests and records in one call: a second call with the same key returns false. Where it is joined
// with other conditions it must come last, or a key is marked as applied although nothing was done
// for it.
bool first_time(Seen &seen, const std::string &key) { return seen.insert(key).second; }

// The machine name is part of the key because two machines can have adapters of the same name:
// "sn0" on n1 and n2 gives "n1:sn0" and "n2:sn0", which are applied separately.
std::string adapter_key(cmMachine *m, CvAdapter *a) {
    return std::string(m->name().chars()) + ":" + a->adapterName().chars();
}

// Logs entry and exit of a scope; the destructor does the exit line, so early returns are logged
// too. Only the pointer is kept, so the name must outlive the object, as the string literals
// passed here do.
struct Trace {
    explicit Trace(const char *n) : name(n) { dprintfx(D_PERF_DETAIL, "%s: Entered\n", name); }
    ~Trace() { dprintfx(D_PERF_DETAIL, "%s: Exiting\n", name); }
    const char *name;
};

// The step runs on other clusters: a scale-across step on the scale-across
// main cluster (the same test as the step accounting's).
bool scale_across_main(cmStep *s) {
    // When this is true the counting, resetting and window code skip the step's placements and
    // work from its scale-across total instead. All of them must use this same test, or
    // requirements would be applied that were never reset or counted.
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster() && cl->scale_across_main() &&
           (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0;
}

bool exclusive_step(cmStep *s) { return s->_exclusive_use_kind == 3 || s->_exclusive_use_kind == 4; }

// The step's partition on the machine line, when the cluster has the line
// and the step holds one.
cmVqPartition *line_partition(cmStep *s) {
    // A non-null result also proves that machineLine() is non-null, and callers dereference
    // machineLine() on the strength of that without a test of their own.
    return PRT::machineLine() != nullptr ? s->vqPartition() : nullptr;
}

// Adapter preemption on, or a method that always counts adapters.
bool counts_adapters(PRT::_backfill_preempt_method m, bool lowering) {
    // With adapter preemption off, SUSPEND and ASSIGN_SUSPENDED_STEP leave adapters out in both
    // directions, while TERMINATE counts them in both. The window code passes false for
    // `lowering`, so it follows the rule used for raising.
    return isAdptPmpt() || m == PRT::TERMINATE || (lowering && m == PRT::ASSIGN_STEP);
}

// The other two methods, SUSPEND and ASSIGN_SUSPENDED_STEP, charge only resources of the
// preemptable kind.
bool counts_all_resources(PRT::_backfill_preempt_method m) {
    return m == PRT::TERMINATE || m == PRT::ASSIGN_STEP;
}

// The two assigning methods give 0, so raising for them adds tasks but no running step to the
// user, group and class records. Lowering does not use this value.
int step_delta(PRT::_backfill_preempt_method m) { return (m == PRT::SUSPEND || m == PRT::TERMINATE) ? 1 : 0; }

// These three casts give null both when the machine has no such manager and when it is of another
// type, so each result is tested before use.
cmCpuManager *cpu_of(cmMachine *m) { return dynamic_cast<cmCpuManager *>(m->_cpu_manager); }
cmMcmManager *mcm_of(cmMachine *m) { return dynamic_cast<cmMcmManager *>(m->_mcm_manager); }
cmPCoreManager *pcore_of(cmMachine *m) { return dynamic_cast<cmPCoreManager *>(m->_pcore_manager); }

// Without a positive _pcore_req the request stays as default-constructed. A value of 2 gives
// PCORE_CORES_PER_TASK with per_task 2.
PCoreReq core_req_of(cmStep *s) {
    PCoreReq r;
    if (s->_pcore_req > 0) {
        r.mode = PCoreReq::PCORE_CORES_PER_TASK;
        r.per_task = s->_pcore_req;
    }
    return r;
}

// Raises (lowers) the requirements of the consumable resources that the
// node's tasks ask for on one machine: each task's amount times its task
// count times `instances`, looked up on the machine, then the cluster
// (machine null: the cluster only). Only preemptable resources unless
// `all`. Requirements are counted whatever their resolution state: the
// share of a step that holds its machines is what it asks for.
// `by_task_count` false: each requirement times `instances` alone (the
// scale-across main cluster's total task count).
void count_node_resources(Node *node, cmMachine *m, CvCluster *cl, int64_t instances, bool all, bool raise,
                          bool by_task_count = true) {
    // Besides skipping empty work, this keeps a negative count from turning into a huge value in
    // the unsigned product below.
    if (instances <= 0) return;
    UiLink<Task> *tc = nullptr;
    for (Task *t = node->getFirstTask(tc); t != nullptr; t = node->getNextTask(tc)) {
        // A negative task count is treated as 0, so such a task adds nothing.
        const int64_t per_task = !by_task_count ? 1 : t->num_tasks() > 0 ? t->num_tasks() : 0;
        UiLink<CvResourceReq> *rc = nullptr;
        for (CvResourceReq *req = t->resourceReqs().next(rc); req != nullptr;
             req = t->resourceReqs().next(rc)) {
            CvResource *r = m != nullptr ? m->getResource(req->name().chars()) : nullptr;
            // A resource the machine defines itself takes precedence over the cluster's one of the
            // same name; a name known to neither is skipped.
            if (r == nullptr && cl != nullptr) r = cl->getResource(req->name().chars());
            if (r == nullptr) continue;
            if (!all && r->kind() != CvResource::KIND_PREEMPTABLE) continue;
            const uint64_t n = uint64_t(per_task) * uint64_t(instances);
            const uint64_t per = req->amount();
            // The product saturates instead of wrapping. An amount of 500 for 4 tasks in 2
            // instances gives n = 8 and 4000; if per times n would pass UINT64_MAX, that maximum
            // is used. Testing per against 0 first avoids a division by zero.
            const uint64_t amount = per != 0 && n > UINT64_MAX / per ? UINT64_MAX : per * n;
            if (raise)
                r->used().increaseRequirement(amount);
            else
                r->used().decreaseRequirement(amount);
        }
    }
}

void each_machine_resource(cmMachine *m, void (*fn)(CvResource *)) {
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = m->resources().next(c); r != nullptr; r = m->resources().next(c)) fn(r);
}

void each_cluster_resource(void (*fn)(CvResource *)) {
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr) return;
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = cl->resources().next(c); r != nullptr; r = cl->resources().next(c)) fn(r);
}

// Callback for the class path scan. The space index arrives through a pointer, so the caller's int
// must stay alive until the scan ends.
int reset_class(ClassRec *c, void *a, void *) {
    const int i = *static_cast<const int *>(a);
    c->steps_running.resetVirtual(i);
    c->num_init_avail.resetVirtual(i);
    c->num_node_avail.resetVirtual(i);
    c->cur_total_tasks.resetVirtual(i);
    return 0;
}

void reset_resource(CvResource *r) { r->used().resetRequirement(); }
// No amount is passed to these two because the requirement already counted on the resource is the
// amount; calling them before counting would apply whatever the last charge left there.
void take_virtual(CvResource *r) { r->used().decreaseVirtualResourcesByRequirements(); }
void give_virtual(CvResource *r) { r->used().increaseVirtualResourcesByRequirements(); }

// A step and its placements, gathered once per charge.
struct Where {
    cmStep *step;
    std::vector<cmStep::Placement> places;
};

// The per-machine counts of one placement (steps 3.1 to 3.7 of the
// increase; `raise` false for the decrease).
void count_placement(cmStep *s, const cmStep::Placement &p, PRT::_backfill_preempt_method method, bool raise,
                     int &total) {
    cmMachine *m = p.machine;
    const int t = p.tasks;
    // The total includes data staging tasks, and the caller charges it to the user, group and
    // class records.
    total += t;
    const bool dstg = s->countsAsDataStaging();
    // Tasks go to exactly one of the two machine counters. Four ordinary tasks give 4 and 0, four
    // data staging tasks give 0 and 4, and the total grows by 4 in both cases.
    const int task_delta = dstg ? 0 : t;
    const int dstg_delta = dstg ? t : 0;
    if (raise) {
        m->steps_running.increaseRequirement(1);
        m->tasks_running.increaseRequirement(task_delta);
        m->dstg_tasks_running.increaseRequirement(dstg_delta);
        // The requirement is held at 1 however many placements land on the machine: an exclusive
        // step with two nodes on one machine must not ask for exclusive use twice.
        if (exclusive_step(s) && m->exclusive_use.getAmountRequirement() < 1)
            m->exclusive_use.increaseRequirement(1);
        // A machine without an entry for the step's class gets no class count. The amount is the
        // placement's tasks, data staging or not.
        if (s->_class_rec != nullptr)
            if (RunClassRec *rc = m->get_runclass(s->_class_rec)) rc->count.increaseRequirement(t);
    } else {
        m->decreaseRequirementsOnResources(EXEC_MACHINE, s, task_delta, exclusive_step(s) ? 1 : 0, s,
                                           dstg_delta);
    }
    if (counts_adapters(method, !raise)) {
        for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters()) {
            if (e.adapter == nullptr || e.usage == nullptr) continue;
            // The tasks of one step share an adapter they use exclusively.
            if (e.usage->_owner.empty()) e.usage->_owner = s->id();
            if (raise)
                e.adapter->increaseRequirementsOnResources(*e.usage);
            else
                e.adapter->decreaseRequirementsOnResources(*e.usage);
        }
    }
    const std::vector<CpuUsage *> cpus = p.usage->cpuUsages();  // a copy
    const PCoreReq core = core_req_of(s);
    for (CpuUsage *u : cpus) {
        if (raise) {
            // The same CPU usage is counted in up to three views of the machine's processors, and
            // the lowering branch mirrors this so that the views stay in agreement.
            if (cmMcmManager *x = mcm_of(m)) x->increaseRequirementsOnResources(u);
            if (cmPCoreManager *x = pcore_of(m)) x->increaseRequirementsOnResources(u, core);
            if (cmCpuManager *x = cpu_of(m)) x->increaseRequirementsOnResources(u);
        } else {
            if (cmMcmManager *x = mcm_of(m)) x->decreaseRequirementsOnResources(u);
            if (cmPCoreManager *x = pcore_of(m)) x->decreaseRequirementsOnResources(u, core);
            if (cmCpuManager *x = cpu_of(m)) x->decreaseRequirementsOnResources(u);
        }
    }
    // Runs once per placement, so a resource found only on the cluster gathers the sum: 10 units
    // per task with 2 tasks on each of 3 machines adds 20 three times, 60 in all.
    count_node_resources(p.node, m, CvConfigTree::cluster(), p.usage->count(), counts_all_resources(method),
                         raise);
}

// Increase (raise) or decrease of the requirements.
void count_step(cmStep *s, PRT::_backfill_preempt_method method, bool raise) {
    // The requirement fields are shared by all steps, so two threads counting at once would mix
    // their shares.
    PRT::assertQueuesLocked(raise ? "increaseRequirementsOnResourcesBy"
                                  : "decreaseRequirementsOnResourcesBy");
    const bool sa_main = scale_across_main(s);
    // Lowering uses 1 whatever the method; raising uses 1 for SUSPEND and TERMINATE and 0 for the
    // assigning methods.
    const int delta = raise ? step_delta(method) : 1;
    int total = 0;
    if (sa_main) {
        // The scale-across total may be negative, and its sign then reverses the direction for
        // resources. Raising with -8 passes n = 8 and lowers; lowering with -8 raises by 8. Zero
        // changes nothing.
        total = s->getScaleAcross()->_total_tasks;
        UiLink<Node> *nc = nullptr;
        // Only the first node's requirements are used, each multiplied by the step's total and not
        // by the node's own task counts.
        if (Node *first = s->getFirstNode(nc)) {
            // Widening before the negation keeps the smallest int from overflowing.
            const int64_t n = total < 0 ? -int64_t(total) : total;
            count_node_resources(first, nullptr, CvConfigTree::cluster(), n, counts_all_resources(method),
                                 raise ? total > 0 : !(total > 0), false);
        }
    } else {
        for (const cmStep::Placement &p : s->placements()) count_placement(s, p, method, raise, total);
    }
    auto move = [raise](ResourceAmount<int> &a, int x) {
        if (raise)
            a.increaseRequirement(x);
        else
            a.decreaseRequirement(x);
    };
    if (s->_user_rec != nullptr) {
        move(s->_user_rec->steps_running, delta);
        move(s->_user_rec->cur_total_tasks, total);
    }
    if (s->_group_rec != nullptr) {
        move(s->_group_rec->steps_running, delta);
        move(s->_group_rec->cur_total_tasks, total);
    }
    // Here the step count moves by 1 under every method, unlike the user, group and class records,
    // which move by delta.
    if (s->_uclass_rec != nullptr) {
        move(s->_uclass_rec->steps_running, 1);
        move(s->_uclass_rec->cur_total_tasks, total);
    }
    if (s->_class_rec != nullptr) {
        move(s->_class_rec->steps_running, delta);
        move(s->_class_rec->cur_total_tasks, total);
        // Initiators are charged on the class record only in the scale-across case. The code that
        // applies requirements uses the same condition, so this amount is counted and applied
        // together.
        if (sa_main) move(s->_class_rec->num_init_avail, total);
    }
    if (cmMachine *schedd = s->scheddMachine()) {
        // Raising adds a scheduled step only when delta is 1, thus for SUSPEND and TERMINATE, the
        // same two methods for which the real charge later applies the schedd machine's
        // requirements.
        if (!raise)
            schedd->decreaseRequirementsOnResources(SCHEDD_MACHINE, s, 0, 0, nullptr, 0);
        else if (delta == 1)
            schedd->steps_scheduled.increaseRequirement(1);
    }
    // Only raising touches the top dog's amount, so lowering for a pending step leaves the
    // starting step's count as it was.
    if (raise && s->_top_dog != nullptr) s->_top_dog->amount.increaseRequirement(1);
    if (cmVqPartition *q = line_partition(s)) {
        if (raise)
            PRT::machineLine()->increaseRequirementsOnResourcesBy(q);
        else
            PRT::machineLine()->decreaseRequirementsOnResourcesBy(q);
    }
}

// The record amounts of one step applied to (taken from, or given back to)
// the window, each record once per call.
struct RecordSeen {
    Seen users, groups, uclasses, classes, schedds;
};

void apply_records_virtual(cmStep *s, RecordSeen &seen, bool take, bool sa_main) {
    auto apply = [take](ResourceAmount<int> &a) {
        if (take)
            a.decreaseVirtualResourcesByRequirements();
        else
            a.increaseVirtualResourcesByRequirements();
    };
    // Records are recognized by name, and each kind has its own set, so a user and a group with
    // the same name do not hide each other.
    if (s->_user_rec != nullptr && first_time(seen.users, s->_user_rec->name())) {
        apply(s->_user_rec->steps_running);
        apply(s->_user_rec->cur_total_tasks);
    }
    if (s->_group_rec != nullptr && first_time(seen.groups, s->_group_rec->name())) {
        apply(s->_group_rec->steps_running);
        apply(s->_group_rec->cur_total_tasks);
    }
    // A user holds a separate record for each class, so the key joins class and user name; the
    // class name alone would skip the second user of a class.
    if (s->_uclass_rec != nullptr && s->_class_rec != nullptr &&
        first_time(seen.uclasses, std::string(s->_class_rec->name()) + ":" +
                                      (s->_user_rec != nullptr ? s->_user_rec->name() : ""))) {
        apply(s->_uclass_rec->steps_running);
        apply(s->_uclass_rec->cur_total_tasks);
    }
    if (s->_class_rec != nullptr && first_time(seen.classes, s->_class_rec->name())) {
        apply(s->_class_rec->steps_running);
        apply(s->_class_rec->cur_total_tasks);
        if (sa_main) apply(s->_class_rec->num_init_avail);
    }
    if (cmMachine *schedd = s->scheddMachine()) {
        if (first_time(seen.schedds, schedd->name().chars())) {
            if (take)
                schedd->decreaseVirtualResourcesByRequirements(SCHEDD_MACHINE);
            else
                schedd->increaseVirtualResourcesByRequirements(SCHEDD_MACHINE);
        }
    }
    if (s->_top_dog != nullptr) apply(s->_top_dog->amount);
    if (cmVqPartition *q = line_partition(s)) {
        if (take)
            PRT::machineLine()->decreaseVirtualResourcesByRequirements(q);
        else
            PRT::machineLine()->increaseVirtualResourcesByRequirements(q);
    }
}

void apply_virtual(cmStep *step, PRT::_backfill_preempt_method method, int virtuallyPreempted,
                   bool coscheduled, bool take) {
    PRT::assertQueuesLocked(take ? "decreaseVirtualResourcesByRequirements"
                                 : "increaseVirtualResourcesByRequirements");
    // Requirements already hold the sum over the charged steps, so a shared record must be applied
    // once. Two steps of one user with 4 and 6 tasks leave a requirement of 10; applying it for
    // both steps would move 20.
    Seen machines;
    RecordSeen records;
    for (cmStep *s : PRT::chargedSteps(step, coscheduled)) {
        const bool sa_main = scale_across_main(s);
        // For a scale-across step on the main cluster nothing was reset or counted on machines, so
        // applying them would use requirements left by some other charge.
        if (!sa_main) {
            for (const cmStep::Placement &p : s->placements()) {
                cmMachine *m = p.machine;
                if (first_time(machines, m->name().chars())) {
                    if (take) {
                        m->decreaseVirtualResourcesByRequirements(EXEC_MACHINE);
                        // The counter moves against the resources: taking subtracts the value and
                        // giving back adds it, so matching calls cancel out.
                        m->addVirtuallyPreempted(-virtuallyPreempted);
                        each_machine_resource(m, take_virtual);
                        if (cmMcmManager *x = mcm_of(m)) x->decreaseVirtualResourcesByRequirements();
                        if (cmPCoreManager *x = pcore_of(m)) x->decreaseVirtualResourcesByRequirements();
                        if (cmCpuManager *x = cpu_of(m)) x->decreaseVirtualResourcesByRequirements();
                    } else {
                        m->increaseVirtualResourcesByRequirements(EXEC_MACHINE);
                        m->addVirtuallyPreempted(virtuallyPreempted);
                        each_machine_resource(m, give_virtual);
                        if (cmMcmManager *x = mcm_of(m)) x->increaseVirtualResourcesByRequirements();
                        if (cmPCoreManager *x = pcore_of(m)) x->increaseVirtualResourcesByRequirements();
                        if (cmCpuManager *x = cpu_of(m)) x->increaseVirtualResourcesByRequirements();
                    }
                }
                // This stands outside the once-per-machine block because a second placement on the
                // same machine may use adapters the first did not. Their "machine:adapter" keys
                // share the set with the machine names.
                if (counts_adapters(method, false)) {
                    for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters()) {
                        if (e.adapter == nullptr || !first_time(machines, adapter_key(m, e.adapter)))
                            continue;
                        if (take)
                            e.adapter->decreaseVirtualResourcesByRequirements();
                        else
                            e.adapter->increaseVirtualResourcesByRequirements();
                    }
                }
            }
        }
        apply_records_virtual(s, records, take, sa_main);
    }
    // Done once after the loop, since the cluster's requirements are the sum over all charged
    // steps.
    each_cluster_resource(take ? take_virtual : give_virtual);
}

// Initialize and increase over the charged steps (the whole coscheduled
// set in two walks when asked).
void initialize_and_increase(cmStep *step, PRT::_backfill_preempt_method method, bool coscheduled) {
    const std::vector<cmStep *> steps = PRT::chargedSteps(step, coscheduled);
    // The resets must finish before any counting starts. Steps of a coscheduled set often share a
    // user, class or machine, and resetting the second step after counting the first would wipe
    // the first one's share: with 4 and 6 tasks the record would show 6 instead of 10.
    for (cmStep *s : steps) PRT::initializeRequirementsOnResources(s, method);
    for (cmStep *s : steps) PRT::increaseRequirementsOnResourcesBy(s, method);
}

// Charges the window only with what the starting step needs beyond what its pending preemptions
// free. The result is counted as one difference and applied in a single pass.
void extra(StartingCMStepContainer *c, PRT::_backfill_preempt_method method, bool take) {
    const VirtualSpaceTable &vs = virtual_spaces();
    cmStep *s = c->step;
    dprintfx(D_NEGOTIATE, take ? "BF PR: VR -eV%d..%d(%s by %s)\n" : "BF PR: VR +eV%d..%d(%s by %s)\n",
             vs.rangeFirst, vs.rangeLast, s->id().chars(), PRT::toString(method));
    // An empty window leaves the requirements as they were, too.
    if (vs.rangeFirst > vs.rangeLast) return;
    initialize_and_increase(s, method, true);
    // Each pending step is lowered by its own preempt method, not the starting step's. If the
    // starting step asks for 8 tasks on a machine and a pending one frees 5, the requirement left
    // is 3. Resetting for the pending steps here would destroy the count made above.
    for (PreemptPendingCMStepContainer *pp : c->pending())
        if (pp != nullptr && pp->step != nullptr)
            PRT::decreaseRequirementsOnResourcesBy(
                pp->step, static_cast<PRT::_backfill_preempt_method>(pp->getPreemptMethod()));
    // The coscheduled argument must match the one used for counting, or machines counted for the
    // partner steps would not be applied. The 0 leaves the virtually preempted counter alone.
    if (take)
        PRT::decreaseVirtualResourcesByRequirements(s, method, 0, true);
    else
        PRT::increaseVirtualResourcesByRequirements(s, method, 0, true);
}

}  // namespace

const char *PreemptResourcesTracker::toString(_backfill_preempt_method method) {
    switch (method) {
        case SUSPEND:
            return "SUSPEND";
        case TERMINATE:
            return "TERMINATE";
        case ASSIGN_STEP:
            return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP:
            return "ASSIGN_SUSPENDED_STEP";
    }
    // Reached for values outside the enumeration, which can occur because callers cast stored
    // numbers to this type.
    return "UNDEFINED";
}

void PreemptResourcesTracker::assertQueuesLocked(const char *fn) {
#ifndef NDEBUG
    // A value above zero is read as the lock being free. The check shows that the lock is taken,
    // not which thread holds it, and it exists only in builds without NDEBUG.
    if (cm::thecm != nullptr && cm::thecm->update_queues_lock.value() > 0)
        cvexcept("%s: the \"Update Queues lock\" is not held.\n", fn);
#else
    (void)fn;
#endif
}

cmVqMachine *PreemptResourcesTracker::machineLine() {
    CvCluster *cl = CvConfigTree::cluster();
    cm *p = cm::thecm;
    // Null is the normal answer when the machine line is not enabled, so callers test for it.
    if (cl == nullptr || !cl->vq_enabled() || p == nullptr) return nullptr;
    return p->_vq_machine;
}

// The result is never empty. In a job with coscheduled steps A and B and a plain step C, asking
// for A with `coscheduled` gives A and B, while asking for C gives C alone. The pointers are
// borrowed; no reference is taken.
std::vector<cmStep *> PreemptResourcesTracker::chargedSteps(cmStep *step, bool coscheduled) {
    std::vector<cmStep *> out;
    if (coscheduled && (step->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0 && step->job() != nullptr) {
        UiLink<Step> *c = nullptr;
        for (Step *e = step->job()->getFirstStep(c); e != nullptr; e = step->job()->getNextStep(c)) {
            cmStep *s = dynamic_cast<cmStep *>(e);
            if (s != nullptr && (s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0) out.push_back(s);
        }
    }
    // Covers a plain step, a step without a job, and a job whose list yields no coscheduled step.
    if (out.empty()) out.push_back(step);
    return out;
}

// Keeps the order of first placement and drops repeats, so a step with two nodes on one machine
// returns it once.
std::vector<cmMachine *> PreemptResourcesTracker::machinesOf(cmStep *step) {
    std::vector<cmMachine *> out;
    for (const cmStep::Placement &p : step->placements())
        if (std::find(out.begin(), out.end(), p.machine) == out.end()) out.push_back(p.machine);
    return out;
}

// Clears requirements only; the step's real and virtual charges stay. The method is not used,
// since the reset is the same for all of them. Because the records are shared, this also discards
// what was counted there for other steps, so it must precede the counting of the whole set.
void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep *s, _backfill_preempt_method) {
    Trace t("initializeRequirementsOnResources");
    if (s->_user_rec != nullptr) {
        s->_user_rec->steps_running.resetRequirement();
        s->_user_rec->cur_total_tasks.resetRequirement();
    }
    if (s->_group_rec != nullptr) {
        s->_group_rec->steps_running.resetRequirement();
        s->_group_rec->cur_total_tasks.resetRequirement();
    }
    if (s->_uclass_rec != nullptr) {
        s->_uclass_rec->steps_running.resetRequirement();
        s->_uclass_rec->cur_total_tasks.resetRequirement();
    }
    if (ClassRec *c = s->_class_rec) {
        c->steps_running.resetRequirement();
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
        c->cur_total_tasks.resetRequirement();
    }
    if (cmMachine *schedd = s->scheddMachine()) schedd->steps_scheduled.resetRequirement();
    if (!scale_across_main(s)) {
        Seen adapters;
        for (const cmStep::Placement &p : s->placements()) {
            cmMachine *m = p.machine;
            m->steps_running.resetRequirement();
            m->tasks_running.resetRequirement();
            m->dstg_tasks_running.resetRequirement();
            m->exclusive_use.resetRequirement();
            // All run classes of the machine are cleared, not just the step's own, so that no
            // count from a step of another class is left behind.
            for (void *e = m->runclasses.first(); e != nullptr; e = m->runclasses.next())
                static_cast<RunClassRec *>(e)->count.resetRequirement();
            for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters())
                if (e.adapter != nullptr && first_time(adapters, adapter_key(m, e.adapter)))
                    e.adapter->resetRequirementsOnResources();
            // A machine with several placements is reset several times, which does no harm because
            // nothing is counted until the reset is complete.
            each_machine_resource(m, reset_resource);
            if (cmCpuManager *x = cpu_of(m)) x->initializeRequirementsOnResources();
            if (cmMcmManager *x = mcm_of(m)) x->initializeRequirementsOnResources();
            if (cmPCoreManager *x = pcore_of(m)) x->initializeRequirementsOnResources();
        }
    }
    // Outside the scale-across test because cluster resources are counted in both cases.
    each_cluster_resource(reset_resource);
    if (s->_top_dog != nullptr) s->_top_dog->amount.resetRequirement();
    if (cmVqPartition *q = line_partition(s)) machineLine()->initializeRequirementsOnResources(q);
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep *step,
                                                                _backfill_preempt_method method) {
    Trace t("increaseRequirementsOnResourcesBy");
    count_step(step, method, true);
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep *step,
                                                                _backfill_preempt_method method) {
    Trace t("decreaseRequirementsOnResourcesBy");
    count_step(step, method, false);
}

// Applies requirements that must already have been counted for this step and method. It covers
// this step alone, not its coscheduled partners.
void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep *s,
                                                                  _backfill_preempt_method method) {
    Trace t("decreaseRealResourcesByRequirements");
    assertQueuesLocked("decreaseRealResourcesByRequirements");
    const string sid = s->id();
    const bool sa_main = scale_across_main(s);
    Seen machines;
    Seen adapters;
    for (const cmStep::Placement &p : s->placements()) {
        cmMachine *m = p.machine;
        // The answer is stored because it is needed three times below, and asking again would give
        // false.
        const bool new_machine = first_time(machines, m->name().chars());
        // Set before the scale-across exit, so machines are marked as assigned even when no
        // amounts are taken from them.
        if (new_machine && method == ASSIGN_STEP) m->setFlag(cmMachine::STEP_ASSIGNED);
        if (sa_main) continue;
        if (new_machine) m->decreaseRealResourcesByRequirements(EXEC_MACHINE);
        for (NodeMachineUsage::AdapterEntry &e : p.usage->adapters()) {
            if (e.adapter == nullptr) continue;
            const std::string key = adapter_key(m, e.adapter);
            // For a step that holds its adapters, ASSIGN_SUSPENDED_STEP fails the first test
            // without recording the key, so the second test handles the held windows. If the
            // adapters are not held, the first test takes them and records the key, and the second
            // does nothing.
            if ((method == ASSIGN_STEP || method == TERMINATE || !s->_adapters_held) &&
                first_time(adapters, key))
                e.adapter->decreaseRealResourcesByRequirements();
            if (method == ASSIGN_SUSPENDED_STEP && first_time(adapters, key))
                e.adapter->heldWindowsByRequirements(0);
        }
        // From here on the amounts are sums for the whole machine, so a second placement on it
        // must not consume them again. Adapters are handled above this line because they have
        // their own set.
        if (!new_machine) continue;
        UiLink<CvResource> *c = nullptr;
        for (CvResource *r = m->resources().next(c); r != nullptr; r = m->resources().next(c))
            if (r->used().getAmountRequirement() != 0) r->consume(r->used().getAmountRequirement(), sid);
        // On a machine whose processors are not counted yet, no processor amounts are taken; the
        // step is put on the machine's unaccounted list instead, at most once.
        if (m->testFlag(cmMachine::PROCESSORS_COUNTED)) {
            if (cmMcmManager *x = mcm_of(m)) x->decreaseRealResourcesByRequirements();
            if (cmPCoreManager *x = pcore_of(m)) x->decreaseRealResourcesByRequirements();
            if (cmCpuManager *x = cpu_of(m)) x->decreaseRealResourcesByRequirements();
        } else if (!s->onUnaccountedList(m)) {
            dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", sid.chars());
            // The reference is taken before the insertion so that the step stays alive while the
            // list points to it.
            s->get_ref(nullptr);
            m->unaccounted_recovery_steps_list.insert_last(s);
        }
    }
    // Set only after the loop, which reads it for each placement; setting it earlier would make
    // the adapters of later placements look already held.
    s->_adapters_held = 1;
    auto apply = [](ResourceAmount<int> &a) { a.decreaseRealResourcesByRequirements(); };
    if (s->_user_rec != nullptr) {
        apply(s->_user_rec->steps_running);
        apply(s->_user_rec->cur_total_tasks);
    }
    if (s->_group_rec != nullptr) {
        apply(s->_group_rec->steps_running);
        apply(s->_group_rec->cur_total_tasks);
    }
    if (s->_uclass_rec != nullptr) {
        apply(s->_uclass_rec->steps_running);
        apply(s->_uclass_rec->cur_total_tasks);
    }
    if (s->_class_rec != nullptr) {
        apply(s->_class_rec->steps_running);
        apply(s->_class_rec->cur_total_tasks);
        if (sa_main) apply(s->_class_rec->num_init_avail);
    }
    // Matches the counting, which raises the schedd machine's scheduled steps only for these two
    // methods.
    if (method == SUSPEND || method == TERMINATE)
        if (cmMachine *schedd = s->scheddMachine())
            schedd->decreaseRealResourcesByRequirements(SCHEDD_MACHINE);
    // Cluster resources were summed over the placements, so they are consumed once, here, under
    // the step's id.
    if (CvCluster *cl = CvConfigTree::cluster()) {
        UiLink<CvResource> *c = nullptr;
        for (CvResource *r = cl->resources().next(c); r != nullptr; r = cl->resources().next(c))
            if (r->used().getAmountRequirement() != 0) r->consume(r->used().getAmountRequirement(), sid);
    }
    if (cmVqPartition *q = line_partition(s)) machineLine()->decreaseRealResourcesByRequirements(s, q);
    s->_cm_flags |= cmStep::CM_CONSUMES_REAL_RESOURCES;
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep *step,
                                                                     _backfill_preempt_method method,
                                                                     int virtuallyPreempted,
                                                                     bool coscheduled) {
    Trace t("decreaseVirtualResourcesByRequirements");
    apply_virtual(step, method, virtuallyPreempted, coscheduled, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep *step,
                                                                     _backfill_preempt_method method,
                                                                     int virtuallyPreempted,
                                                                     bool coscheduled) {
    Trace t("increaseVirtualResourcesByRequirements");
    apply_virtual(step, method, virtuallyPreempted, coscheduled, false);
}

// Runs the full sequence for one step: each call depends on the requirements the previous one
// left, so nothing else may reset or count in between.
void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep *step, _backfill_preempt_method method) {
    dprintfx(D_NEGOTIATE, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().rangeLast, step->id().chars(),
             toString(method));
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    decreaseRealResourcesByRequirements(step, method);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep *step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    const VirtualSpaceTable &vs = virtual_spaces();
    const int first = vs.rangeFirst;
    dprintfx(D_NEGOTIATE, "BF PR: VR -V%d..%d(%s by %s)\n", first, vs.rangeLast, step->id().chars(),
             toString(method));
    // With an empty window nothing is reset or counted, so requirements from an earlier charge
    // remain.
    if (first > vs.rangeLast) return;
    initialize_and_increase(step, method, coscheduled);
    // The machines' virtually preempted counter changes only if the window starts at space 0: a
    // window 0..3 passes 1, a window 2..5 passes 0.
    decreaseVirtualResourcesByRequirements(step, method, first == 0 ? 1 : 0, coscheduled);
}

// Counts afresh from the step's current placements instead of remembering what was taken. To undo
// an earlier decrease exactly, the placements, method, window and coscheduled argument have to be
// the same as they were then.
void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep *step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    const VirtualSpaceTable &vs = virtual_spaces();
    const int first = vs.rangeFirst;
    dprintfx(D_NEGOTIATE, "BF PR: VR +V%d..%d(%s by %s)\n", first, vs.rangeLast, step->id().chars(),
             toString(method));
    if (first > vs.rangeLast) return;
    initialize_and_increase(step, method, coscheduled);
    increaseVirtualResourcesByRequirements(step, method, first == 0 ? 1 : 0, coscheduled);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer *c,
                                                              _backfill_preempt_method method) {
    extra(c, method, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer *c,
                                                              _backfill_preempt_method method) {
    extra(c, method, false);
}

// Uses the method stored in the container, where the overload above lets the caller choose another
// one.
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer *c) {
    extra(c, static_cast<_backfill_preempt_method>(c->method), true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer *c) {
    extra(c, static_cast<_backfill_preempt_method>(c->method), false);
}

// Covers users, groups, classes, machines and cluster resources as a whole, not the records of one
// step. Requirements are not reset here.
void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    Trace t("initializeVirtualResourcesFromVirtualSpace");
    assertQueuesLocked("initializeVirtualResourcesFromVirtualSpace");
    const int n = space;
    BT_Path::Path path(0, 5);
    // The user and group trees are static, so they are handled before the test for the cm object,
    // which the rest needs.
    for (void *e = cm::userpath.locate_first(path); e != nullptr; e = cm::userpath.locate_next(path)) {
        UserRec *u = static_cast<UserRec *>(e);
        u->steps_running.resetVirtual(n);
        u->cur_total_tasks.resetVirtual(n);
        for (AuxClassRec *a = u->uclasses.first(); a != nullptr; a = u->uclasses.next()) {
            a->steps_running.resetVirtual(n);
            a->cur_total_tasks.resetVirtual(n);
        }
    }
    BT_Path::Path gpath(0, 5);
    for (void *e = cm::grouppath.locate_first(gpath); e != nullptr; e = cm::grouppath.locate_next(gpath)) {
        GroupRec *g = static_cast<GroupRec *>(e);
        g->steps_running.resetVirtual(n);
        g->cur_total_tasks.resetVirtual(n);
    }
    cm *p = cm::thecm;
    if (p == nullptr) return;
    // The read lock covers only the scan; the machine loop that follows takes its own locks.
    CV_READ_LOCK(p->classpath.lock(), "classpath");
    // The scan wants a plain void pointer, hence the cast; reset_class only reads the value.
    p->classpath.do_scan(reset_class, const_cast<int *>(&space));
    CV_UNLOCK(p->classpath.lock(), "classpath");
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        // Empty slots are skipped before the lock is taken. A `continue` placed after it would
        // leave the machine locked.
        if (m == nullptr) continue;
        CM_MACHINE_LOCK(m);
        m->steps_running.resetVirtual(n);
        m->tasks_running.resetVirtual(n);
        m->dstg_tasks_running.resetVirtual(n);
        m->exclusive_use.resetVirtual(n);
        m->steps_scheduled.resetVirtual(n);
        m->reservation_use.resetVirtual(n);
        for (void *e = m->runclasses.first(); e != nullptr; e = m->runclasses.next())
            static_cast<RunClassRec *>(e)->count.resetVirtual(n);
        UiLink<CvResource> *rc = nullptr;
        for (CvResource *r = m->resources().next(rc); r != nullptr; r = m->resources().next(rc))
            r->used().resetVirtual(n);
        // Walks all adapters of the machine, whereas a step's charge reaches only those in its own
        // usage.
        UiLink<CvAdapter> *ac = nullptr;
        for (CvAdapter *a = m->adapters().next(ac); a != nullptr; a = m->adapters().next(ac))
            a->initializeVirtualResources(n);
        if (cmCpuManager *x = cpu_of(m)) x->initializeVirtualResources(n);
        if (cmMcmManager *x = mcm_of(m)) x->initializeVirtualResources(n);
        if (cmPCoreManager *x = pcore_of(m)) x->initializeVirtualResources(n);
        CM_MACHINE_UNLOCK(m);
    }
    cmMachine::idleMachines().resetVirtual(n);
    if (CvCluster *cl = CvConfigTree::cluster()) {
        UiLink<CvResource> *c = nullptr;
        for (CvResource *r = cl->resources().next(c); r != nullptr; r = cl->resources().next(c))
            r->used().resetVirtual(n);
    }
    if (cmVqMachine *vq = machineLine()) vq->initializeVirtualResourcesFromVirtualSpace(space);
    // The list can hold allocations of other types; the cast passes over those and null entries,
    // so only top dogs are reset.
    for (int i = 0; i < p->_resource_allocations.size(); ++i)
        if (TopDog *td = dynamic_cast<TopDog *>(p->_resource_allocations[i])) td->amount.resetVirtual(n);
}
