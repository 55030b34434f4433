// Virtual assignment: a placement chosen by machine selection is recorded
// on the step without starting it. The step's nodes get their machines
// (one node machine usage per machine, one instance per allocation
// instance), each instance its planned CPU and adapter usages, and the
// step its machine list. Unassigning removes all of it and gives every
// usage back, so that the amounts are as before.
//
// Lock order: the step's lock (read, promotable) is held by the caller;
// every machine of the placement is write-locked once, in node and list
// order, before the step's lock is promoted for a change (a caller that
// holds it exclusively keeps it so); coscheduled members are locked one at
// a time with the caller's lock released.
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Records a planned placement on a step and takes it off again, for one step or for the members of
// a coscheduled job. Assigning walks the step's nodes in parallel with the accumulator's run
// lists, creates the machine usages, plans their CPUs and adapters, and then hands the planned
// adapter amounts back through virtual_free_res_adapters. Unassigning first reverses that
// hand-back and then drops the usages, so a change to one side needs its mirror in the other. Both
// sides reach adapters through the same walk over the step's nodes, which works only while the
// usages still hang on them. The shared virtual space table has its rangeLast changed during an
// assignment and restored at the end.
typedef PreemptResourcesTracker PRT;
const char *const kTag = "Hard::virtual_assign_single_step";

bool coscheduled(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0; }

// Copies the members out first, so that callers can lock and change each one without keeping a
// cursor open in the job's list. The job must not be null, which both callers test beforehand. The
// order matters too: virtual_assign_step pairs the members with the accumulator chain by position.
std::vector<cmStep *> members_of(cmStep *step) {
    std::vector<cmStep *> out;
    cmJob *job = step->cmjob();
    UiLink<Step> *c = nullptr;
    for (JobStep *js = job->getFirstCoscheduleStep(c); js != nullptr; js = job->getNextCoscheduleStep(c))
        out.push_back(static_cast<cmStep *>(js));
    return out;
}

// The distinct machines of the accumulator's run lists, in node and list
// order: a machine serving two nodes is listed once.
std::vector<cmMachine *> placement_machines(Accumulator *acc) {
    std::vector<cmMachine *> out;
    for (int i = 0; i < acc->max_nodes; ++i) {
        UiLink<Machine_Allocation> *c = nullptr;
        for (Machine_Allocation *a = acc->runlist[i].next(c); a != nullptr; a = acc->runlist[i].next(c)) {
            bool seen = false;
            for (cmMachine *m : out) seen = seen || m == a->machine;
            if (!seen) out.push_back(a->machine);
        }
    }
    return out;
}

// Each usage's adapter entries, in one pass per usage.
template <class F>
void each_planned_adapter(cmStep *step, F f) {
    // Usages that carry adapters are passed over, just as the assign loop plans no adapters for
    // them. The callback runs once per entry, not once per adapter, so an adapter used by several
    // entries is visited several times; the multi-pass callers below depend on knowing this.
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages())
            if (!u->carriesAdapters())
                for (NodeMachineUsage::AdapterEntry &e : u->adapters())
                    if (e.adapter != nullptr && e.usage != nullptr) f(e);
}

}  // namespace

void Hard::virtual_assign_step(cmStep *step, Accumulator *acc) {
    if (!coscheduled(step) || step->cmjob() == nullptr) {
        virtual_assign_single_step(step, acc);
        return;
    }
    // The caller's read lock is dropped before the members are locked one by one, since this step
    // may itself be among them. Whatever the caller read from the step under its lock may have
    // changed by the time the lock is taken again below.
    CV_STEP_UNLOCK(step);
    Accumulator *a = acc;
    for (cmStep *m : members_of(step)) {
        // Each member consumes one accumulator of the chain. If the chain is shorter than the
        // member list, the remaining members get no assignment and nothing is reported.
        if (a == nullptr) break;
        CV_STEP_READ_LOCK(m);
        virtual_assign_single_step(m, a);
        CV_STEP_UNLOCK(m);
        a = a->next;
    }
    CV_STEP_READ_LOCK(step);
}

void Hard::virtual_unassign_step(cmStep *step) {
    if (!coscheduled(step) || step->cmjob() == nullptr) {
        virtual_unassign_single_step(step);
        return;
    }
    CV_STEP_UNLOCK(step);
    for (cmStep *m : members_of(step)) {
        // The single-step unassign takes no step lock of its own, so the exclusive hold has to
        // come from here, or from the caller in the plain case above.
        CV_STEP_WRITE_LOCK(m);
        virtual_unassign_single_step(m);
        CV_STEP_UNLOCK(m);
    }
    CV_STEP_READ_LOCK(step);
    // The caller came in with the step held exclusively and must get it back that way, so the
    // fresh read lock is promoted before returning.
    step->step_lock().promote();
}

void Hard::virtual_assign_single_step(cmStep *step, Accumulator *acc) {
    dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Entered\n");
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_single_step(%s)\n", step->id().chars());
    VirtualSpaceTable &vs = virtual_spaces();
    const int savedLast = vs.rangeLast;
    // Limits the work to the spaces the step would overlap. With spaces at times 100, 200 and 400,
    // rangeFirst 0 and 250 remaining, the end is 350; V2 is the first space at or after it, so
    // rangeLast becomes 1. The old value was saved above because the table is shared with the rest
    // of the scheduler.
    vs.rangeLast = computeLastInterferingVirtualSpace(step);
    CvSwitchAdapter::_use_fabric_global = static_cast<int>(acc->fabric);

    // 2. Every machine of the placement, once each.
    const std::vector<cmMachine *> machines = placement_machines(acc);
    // The list holds each machine once, so no machine is locked twice by this thread, and the
    // unlock loop below can walk the same list. All of them stay locked until the adapter amounts
    // have been handed back.
    for (cmMachine *m : machines) m->lock(kTag);

    // 3.-4.
    {
        // Each hold covers one change and ends with its block. Unless the caller already holds the
        // step exclusively, readers can therefore see a machine list that is only partly built
        // between the blocks.
        cmStep::ExclusiveHold hold(step);
        step->clearMachines();
    }
    int i = 0;
    UiLink<Node> *nc = nullptr;
    // Node i takes run list i, so the step's node order must match the order in which the run
    // lists were filled. Nodes beyond max_nodes are left without machines.
    for (Node *node = step->getFirstNode(nc); node != nullptr && i < acc->max_nodes;
         node = step->getNextNode(nc), ++i) {
        const int inits = node->initiatorCount();
        UiLink<Machine_Allocation> *c = nullptr;
        for (Machine_Allocation *a = acc->runlist[i].next(c); a != nullptr; a = acc->runlist[i].next(c)) {
            cmMachine *m = a->machine;
            {
                cmStep::ExclusiveHold hold(step);
                step->addMachine(m);
            }
            m->cacheUsableWindows(1);
            // A task count of zero or less still yields one instance, so every allocation in the
            // run list leaves a usage on the node.
            const int instances = a->num_tasks > 0 ? a->num_tasks : 1;
            int offset = 0;
            for (int k = 0; k < instances; ++k) {
                {
                    cmStep::ExclusiveHold hold(step);
                    NodeMachineUsage *u = node->addMachine(m, 1);
                    dprintfx(D_FULLDEBUG,
                             "virtual_assign_single_step: step %s node %d machine %s task offset %d\n",
                             step->id().chars(), i, m->name().chars(), offset);
                    virtual_assign_cpus_adps(u, a, inits, offset);
                    if (!u->carriesAdapters())
                        virtual_assign_adapters(step, node, a, u, acc->taskCount(), acc->fabric);
                }
                // Successive instances of one allocation take consecutive blocks of tasks. With 4
                // initiators and 3 instances the offsets are 0, 4 and 8; the next allocation
                // starts at 0 again.
                offset += inits;
            }
        }
        {
            cmStep::ExclusiveHold hold(step);
            node->compactMachines();
        }
    }

    // 5.-6.
    virtual_free_res_adapters(step);
    for (cmMachine *m : machines) m->unlock(kTag);

    // 7. Vel Quon.
    if (step->_job_type == 4) {
        // A missing partition is logged but does not stop the assignment: the machines and usages
        // recorded above stay on the step.
        if (acc->partition != nullptr) {
            {
                cmStep::ExclusiveHold hold(step);
                step->_vq_partition_id = acc->partition->partitionId;
                step->vqPartition(acc->partition);
            }
            dprintfx(D_ALWAYS, "CV: VQ: Step %s: assigned partition %s\n", step->id().chars(),
                     acc->partition->partitionId.chars());
            if (!acc->partition->reuseWeightVector.empty())
                acc->partition->get_interfering_partitions(step->_interfering_partitions);
        } else {
            dprintfx(D_ALWAYS,
                     "VQ: ERROR in %s: Accumulator object for VelQuon step %s does not contain a pointer to "
                     "partition. "
                     "Data integrity error.\n",
                     "virtual_assign_single_step", step->id().chars());
        }
    }

    // 8.
    vs.rangeLast = savedLast;
    dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Exiting(%d)\n", 1);
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage *usage, Machine_Allocation *alloc, int count,
                                    int offset) {
    usage->assignAffinityUsages(alloc->cpu_usages, alloc->adapter_usages, count, offset);
}

void Hard::virtual_assign_adapters(cmStep *step, Node *node, Machine_Allocation *alloc,
                                   NodeMachineUsage *usage, int task_count, uint64_t fabric) {
    CV_ASSERT(alloc != nullptr);
    (void)fabric;
    dprintfx(D_FULLDEBUG, "virtual_assign_adapters: Entered\n");
    cmMachine *m = alloc->machine;
    const char *sid = step->id().chars();
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n", sid,
             m->name().chars(), task_count);
    // Explicit adapter requests take precedence. Only a step without any, and of job type 1, gets
    // generated IP adapters instead; other steps leave with no adapter planned.
    if (step->adapterReqs().count() > 0) {
        const int inits = node->initiatorCount();
        const bool markKzAll = step->testFlag(cmStep::SF_MARK_KZ_ALL);
        // The requests are serviced once per initiator. With 2 initiators and 2 ready adapters
        // that satisfy one request each, service runs 4 times on the same usage.
        for (int k = 0; k < inits; ++k) {
            UiLink<CvAdapter> *ac = nullptr;
            for (CvAdapter *a = m->adapters().next(ac); a != nullptr; a = m->adapters().next(ac)) {
                if (!a->isReady()) continue;
                CvAdapter_Allocation *aa = alloc->getAdapterAllocation(*a);
                aa->setOwner(step->id());
                for (AdapterReq *req : aa->satisfiedReqs()) {
                    const bool mark = markKzAll && req->networkName() != nullptr &&
                                      strcmpx(req->networkName(), "kz_all") == 0;
                    // The mark is set on the request itself, which outlives this call, so it is
                    // cleared straight after service, before the error is looked at. Otherwise
                    // later uses of the request would still see it.
                    if (mark) req->setKzAllMark(true);
                    CvError *err = a->service(*req, usage, task_count, aa, 0, 1);
                    if (mark) req->setKzAllMark(false);
                    // The returned error belongs to this code, which explains and deletes it. The
                    // loop then goes on with the next request, so a failure here does not reach
                    // the caller.
                    if (err != nullptr) {
                        err->explain(1);
                        delete err;
                    }
                    dprintfx(D_FULLDEBUG,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, "
                             "tasks %d\n",
                             sid, req->sharing() == AdapterReq::NOT_SHARED ? 1 : 0,
                             req->mode() == AdapterReq::MODE_US ? 1 : 0, req->protocol().chars(), task_count);
                }
            }
        }
    } else if (step->_job_type == 1) {
        // The interface name comes from the step's host list when there is one, through the index
        // the node keeps into it. Without a list, or with a null entry, the machine's own name is
        // used.
        const string *host = step->hostListCount() > 0 ? step->hostListEntry(node->hostListIndex()) : nullptr;
        const string ifname = host != nullptr ? *host : m->name();
        for (int k = 0; k < node->initiatorCount(); ++k) step->addIPAdapter(ifname, m, usage, 1, 0);
        dprintfx(D_FULLDEBUG,
                 "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n",
                 sid, "NOT SPECIFIED", task_count);
    }
    dprintfx(D_FULLDEBUG, "virtual_assign_adapters: Exiting(%d)\n", 1);
}

void Hard::virtual_free_res_adapters(cmStep *step) {
    dprintfx(D_FULLDEBUG, "virtual_free_res_adapters: Entered\n");
    // Three full passes are needed because one adapter can appear in several entries. The first
    // clears old sums on every adapter, the second adds up all uses, and the third applies the
    // sum. If two entries use one adapter, the first visit applies the total of both and resets
    // it, so the second visit has nothing left to add. Merging the passes would lose or repeat
    // amounts.
    each_planned_adapter(
        step, [](NodeMachineUsage::AdapterEntry &e) { e.adapter->resetRequirementsOnResources(); });
    each_planned_adapter(step, [](NodeMachineUsage::AdapterEntry &e) {
        e.adapter->increaseRequirementsOnResources(*e.usage);
    });
    each_planned_adapter(step, [](NodeMachineUsage::AdapterEntry &e) {
        e.adapter->increaseVirtualResourcesByRequirements();
        e.adapter->resetRequirementsOnResources();
    });
    dprintfx(D_FULLDEBUG, "virtual_free_res_adapters: Exiting(%d)\n", 1);
}

void Hard::virtual_unassign_single_step(cmStep *step) {
    dprintfx(D_FULLDEBUG, "virtual_unassign_single_step: Entered\n");
    dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", step->id().chars());
    // A copy, so the id stays usable for the deletions below while the step's own data is being
    // taken apart.
    const string sid = step->id();
    if (CvCluster *cl = CvConfigTree::cluster()) {
        UiLink<CvResource> *rc = nullptr;
        for (CvResource *r = cl->resources().next(rc); r != nullptr; r = cl->resources().next(rc))
            r->deleteUsage(sid);
    }
    // The planned adapter uses: what the adapter phase gave back to the
    // window is taken again, then each use is dropped.
    each_planned_adapter(
        step, [](NodeMachineUsage::AdapterEntry &e) { e.adapter->resetRequirementsOnResources(); });
    each_planned_adapter(step, [](NodeMachineUsage::AdapterEntry &e) {
        e.adapter->increaseRequirementsOnResources(*e.usage);
    });
    // The same reset, sum and apply scheme as in virtual_free_res_adapters, but decreasing. It has
    // to come before releaseUsage, which would otherwise drop uses whose amounts are still handed
    // back.
    each_planned_adapter(step, [](NodeMachineUsage::AdapterEntry &e) {
        e.adapter->decreaseVirtualResourcesByRequirements();
        e.adapter->resetRequirementsOnResources();
    });
    each_planned_adapter(step,
                         [](NodeMachineUsage::AdapterEntry &e) { e.adapter->releaseUsage(*e.usage, 0); });
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            if (CvMachine *m = u->machine()) {
                UiLink<CvResource> *rc = nullptr;
                for (CvResource *r = m->resources().next(rc); r != nullptr; r = m->resources().next(rc))
                    r->deleteUsage(sid);
            }
            u->unassignAffinityUsages();
        }
    }
    // Comes after the walks above, which find machines, adapters and affinity usages through the
    // nodes' machine usages. Clearing the machines first would leave those walks with nothing to
    // undo.
    step->removeDispatchData();
    step->clearMachines();
    if (step->_job_type == 4 && step->vqPartition() != nullptr) {
        step->vqPartition(nullptr);
        step->_vq_partition_id = "";
        step->_vq_bps.clear();
        step->_vq_ionodes.clear();
    }
    dprintfx(D_FULLDEBUG, "virtual_unassign_single_step: Exiting(%d)\n", 1);
}

// Answers 1 when every usage's machine is still on the server path, and 0 at the first one that is
// not. A usage whose machine is null or not a cmMachine counts as not on the path; a step without
// usages gives 1. On a scale-across main cluster nothing is checked and the answer is 1.
int Hard::verify_assigned_resources(cmStep *step) {
    if (CvCluster *cl = CvConfigTree::cluster())
        if (cl->scale_across_main()) return 1;
    dprintfx(D_FULLDEBUG, "verify_assigned_resources: Entered\n");
    cm *p = cm::thecm;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            cmMachine *m = dynamic_cast<cmMachine *>(u->machine());
            if (m == nullptr || !on_path(p->serverpath, m)) {
                dprintfx(D_NEGOTIATE, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                         u->machineName().chars());
                return 0;
            }
        }
    }
    return 1;
}
