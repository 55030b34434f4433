// What follows a placement decision: cm::assign_step gives one machine to a
// step for the default scheduler and decides whether it starts now or keeps
// collecting machines (the hold); cm::start_step, where every scheduler
// ends, makes the step pending and queues its start order (JobStart) to its
// job queue daemon; cm::release_assigned gives back what waiting parallel
// steps hold on a machine that left the server path; adjust_loadavg and
// adjust_loadavg_machs raise the load of the machines that received work.
//
// Counting. While a step holds machines without running, each machine it
// holds counts one initiator of its run class and one running step, and
// holds the adapter usages and consumable resources of one instance of the
// step's first node (assign_step). The step is marked CM_HOLDS_ASSIGNED and
// its machines are its first assigned machines (run_mach), so that when it
// is queued pending the step queues count it in on the machines it holds:
// the hold's two counts are given back there and the full use is counted
// once (cmStepCounting.cpp), and a count-out (machines given back, or the
// step's end) gives back everything once.
#include <ctime>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/JobStartCommand.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"

namespace {

const char *const kAssign = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";

bool scale_across_main() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster() && cl->scale_across_main();
}

bool scale_across_local() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->multicluster() && !cl->scale_across_main();
}

bool scale_across_step(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0; }

void append_all_machines(cmStep *s, Vector<cmMachine *> *started) {
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = s->getFirstMachine(c); m != nullptr; m = s->getNextMachine(c)) started->insert(m);
}

void show_queues_when(cm *p, cmStep *s, const char *title) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", title);
    p->show_queues(s);
    dprintfx(D_QUEUE, "\n");
}

// now + limit (the limit narrowed to an int first), 2147483647 when past.
int end_time(time_t now, int limit) { return cmStep::endTimeSum(static_cast<int64_t>(now), limit); }

}  // namespace

int cm::assign_step(Machine_Allocation *alloc, cmStep *step, Vector<cmMachine *> *started) {
    const bool main_cluster = scale_across_main();
    if (alloc == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "alloc != __null", __FILE__, __LINE__);
    cmMachine *m = alloc->machine;
    const char *sid = step->id().chars();

    UiLink<Node> *nc = nullptr;
    Node *node = step->getFirstNode(nc);
    NodeMachineUsage *usage = node != nullptr ? node->addMachine(m, 1) : nullptr;
    step->_usages_dealt = 1;
    m->setFlag(cmMachine::STEP_ASSIGNED);
    step->addMachine(m);
    if (step->run_mach != nullptr && step->_machine_count < step->run_mach_size)
        step->run_mach[step->_machine_count++] = m;
    if (step->_machine_count == 1) step->_primary_machine = m;
    const int count = step->machineListCount();
    dprintfx(D_FULLDEBUG | D_NEGOTIATE, "Machine %s assigned to step %s as processor %d.\n",
             m->name().chars(), sid, count);

    if (!main_cluster) {
        const char *cname =
            step->_class_rec != nullptr ? step->_class_rec->name() : step->stepVars()->_step_class.chars();
        RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cname)));
        if (rc == nullptr)
            cvexcept("Server run class record not found for class %s on machine %s, for step %s", cname,
                     m->name().chars(), sid);
        std::vector<uint64_t> nets;
        if (CvCluster *cl = CvConfigTree::cluster()) cl->get_networkid_list_copy(nets);
        const uint64_t net = nets.empty() ? 0 : nets.front();
        rc->count.increaseReal(1);
        m->steps_running.increaseReal(1);
        step->setCmFlag(cmStep::CM_HOLDS_ASSIGNED);

        if (step->adapterReqs().count() > 0 && node != nullptr) {
            m->cacheUsableWindows(1);
            // The allocation holds the requirements of the step last tested
            // on the machine: test this step again so that it serves its own.
            check_adapter_usage(step, node, alloc, 0, 2);
            UiLink<CvAdapter> *ac = nullptr;
            for (CvAdapter *a = m->adapters().next(ac); a != nullptr; a = m->adapters().next(ac)) {
                CvAdapter_Allocation *aa = alloc->getAdapterAllocation(*a);
                aa->setOwner(step->id());
                for (AdapterReq *req : aa->satisfiedReqs()) {
                    if (a->isType(CV_ADAPTER_MANAGER)) static_cast<CvSwitchAdapter *>(a)->setNetworkId(net);
                    if (CvError *err = a->service(*req, usage, 1, aa, 0, 0)) {
                        err->explain(1);
                        delete err;
                    }
                    dprintfx(D_NEGOTIATE,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, "
                             "tasks %d\n",
                             sid, req->sharing() == AdapterReq::NOT_SHARED ? 1 : 0,
                             req->mode() == AdapterReq::MODE_US ? 1 : 0, req->protocol().chars(), 1);
                }
            }
        } else if (step->stepType() == 1 && node != nullptr) {
            // A parallel step's tasks use the machine's IP adapter: the one
            // named by the node's host-list entry, else by the machine.
            const string *host =
                step->hostListCount() > 0 ? step->hostListEntry(node->hostListIndex()) : nullptr;
            step->addIPAdapter(host != nullptr ? *host : m->name(), m, usage, node->initiatorCount(0), 0);
        }

        if (node != nullptr)
            if (CvCluster *cl = CvConfigTree::cluster()) cl->useResources(node, 1, m, 0);
        dprintfx(D_RESOURCE | D_FULLDEBUG,
                 "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kAssign,
                 m->name().chars(), sid, Step::stateName(step->state()), step->_mpl_id);
    }

    if (scale_across_step(step)) {
        dprintfx(D_FULLDEBUG, "SA: %s, scale across step won't be in assignedqueue.\n", sid);
        return 1;
    }

    const int min = node != nullptr ? node->minInstances() : 1;
    const int max = node != nullptr ? node->maxInstances() : 1;
    if (max == 1) {
        started->insert(m);
        return 1;
    }
    if (count == max) {
        if (min == max) {
            if (!assignedQueue.dequeue(step)) cvexcept("Step %s not in assigned servers queue.", sid);
            append_all_machines(step, started);
        } else {
            if (!dequeue_minimum(step)) cvexcept("Step %s not in minimum servers queue.", sid);
            started->insert(m);
        }
        return 1;
    }
    if (count == min) {
        if (min != 1 && !assignedQueue.dequeue(step)) cvexcept("Step %s not in assigned servers queue.", sid);
        if (!enqueue_minimum(step)) cvexcept("Step %s already in minimum servers queue.", sid);
        append_all_machines(step, started);
        return 0;
    }
    if (count == 1) {
        if (!assignedQueue.enqueue(step))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, 856,
                     sid);
        return 0;
    }
    if (count > min) started->insert(m);
    return 0;
}

void cm::start_step(cmStep *step) {
    const char *sid = step->id().chars();
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Starting step %s\n", sid);
        show_queues_when(this, step, "Queues before starting step\n");
    }
    dequeue_step(step);
    if (step->state() != Step::PENDING) step->changeState(Step::PENDING);

    const time_t now = time(nullptr);
    if (scale_across_step(step)) {
        if (scale_across_local()) {
            char text[64];
            struct tm tmv;
            localtime_r(&now, &tmv);
            strftime(text, sizeof text, "%c", &tmv);
            dprintfx(D_FULLDEBUG, "SA: start_and_end_time is \"%s\".\n", text);
            // The main cluster's dispatch time, which its job queue daemon
            // finds again in every cluster's share of the step.
            ScaleAcrossStepData *d = step->_scale_across_step_data;
            const time_t requested = d != nullptr ? static_cast<time_t>(d->_dispatch_time) : 0;
            char asked[64] = "UNKNOWN";
            if (requested != 0) {
                localtime_r(&requested, &tmv);
                strftime(asked, sizeof asked, "%c", &tmv);
            }
            dprintfx(D_FULLDEBUG, "SA: requested time is \"%s\".\n", asked);
            step->dispatched(requested != 0 ? static_cast<long>(requested) : now);
        }
    } else {
        step->dispatched(now);
    }
    dprintfx(D_NEGOTIATE, "step %s dispatch time is %d\n", sid, static_cast<int>(step->cmDispatchTime()));
    step->_soft_limit_passed = 0;

    const int hard = cmStep::endTimeSum(step->stepVars()->_wall_clock_limit.hard(), 0);
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid, hard);
    if (hard != -1) {
        const int end = end_time(now, hard);
        step->_expected_end_time = end;
        step->_start_end_time = end;
        dprintfx(D_NEGOTIATE, "step %s end time is %d\n", sid, end);
    }
    const time_t now2 = time(nullptr);
    const int soft = cmStep::endTimeSum(step->stepVars()->_wall_clock_limit.soft(), 0);
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid, soft);
    if (soft != -1) {
        const int end = end_time(now2, soft);
        step->_soft_limit_end_time = end;
        dprintfx(D_NEGOTIATE, "step %s soft limit end time is %d\n", sid, end);
    }

    step->_dispatch_count += 1;
    if (_scheduler != nullptr) _scheduler->manage_wallclockqueue(step);
    enqueue_step(step);
    if (dprintf_flag_is_set(D_QUEUE)) show_queues_when(this, step, "Queues after starting step\n");

    // The machines the order names are those the nodes run on; the order is
    // encoded for the oldest daemon among them.
    step->refreshMachineList();
    step->updateOldestCVVersion();

    int code = JobStartCommand::CODE;
    if (scale_across_step(step))
        code =
            scale_across_main() ? JobStartCommand::SCALE_ACROSS_CODE : JobStartCommand::LOCAL_RESOURCES_CODE;
    JobStartCommand *order = new JobStartCommand(step, code);
    if (scale_across_step(step) && (step->stepVars()->_flags & StepVars::SV_DISTRIBUTED_COPY) == 0) {
        CV_READ_LOCK(step->_scale_across_lock, "_scale_across_lock");
        if (ScaleAcrossStepData *d = step->_scale_across_step_data)
            for (const string &name : d->_run_clusters) {
                dprintfx(D_NEGOTIATE, "SA: start_step() add cluster %s to run clusters\n", name.chars());
                order->addRunCluster(name);
            }
        CV_UNLOCK(step->_scale_across_lock, "_scale_across_lock");
    }
    order->setDelivery(3, 2);
    cmMachine *schedd = step->scheddMachine();
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd for step %s\n", order->name().chars(), sid);
        delete order;
        return;
    }
    cm_queue_start_order(schedd, order);
}

void cm::resume_step(cmStep *step) {
    dequeue_step(step);
    step->_preempting_step_id = "";
    if (step->state() != Step::RESUME_PENDING) step->changeState(Step::RESUME_PENDING);
    enqueue_step(step);
    if (cmMachine *schedd = step->scheddMachine())
        cm_queue_order(schedd, new ResumeJobOutboundTransaction(step->id()), 1);
}

int cm::check_machine_assigned(Context *entry, void *steps, void *machine) {
    cmStep *step = dynamic_cast<cmStep *>(entry);
    if (step == nullptr || steps == nullptr || machine == nullptr)
        cvexcept("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void *>(entry), steps,
                 machine);
    Vector<cmStep *> *out = static_cast<Vector<cmStep *> *>(steps);
    CV_STEP_READ_LOCK(step);
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = step->getFirstMachine(c); m != nullptr; m = step->getNextMachine(c))
        if (m == machine) {
            step->get_ref("static int cm::check_machine_assigned(Context*, void*, void*)");
            out->insert(step);
        }
    CV_STEP_UNLOCK(step);
    return 0;
}

void cm::release_assigned(cmMachine *machine) {
    static const char *const fn = "void cm::release_assigned(cmMachine*)";
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
    Vector<cmStep *> steps(0, 5);
    assignedQueue.scan(check_machine_assigned, &steps, machine);
    for (int i = 0; i < steps.size(); ++i) {
        cmStep *s = steps[i];
        CV_STEP_WRITE_LOCK(s);
        dequeue_step(s);
        enqueue_step(s);
        cm_queues::mark_for_rescan(s);
        CV_STEP_UNLOCK(s);
        s->rel_ref("static int cm::check_machine_assigned(Context*, void*, void*)");
    }
    update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

void cm::adjust_loadavg(cmStep *step) {
    Vector<cmMachine *> machines(0, 5);
    Vector<int> loads(0, 5);
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages()) {
            cmMachine *m = dynamic_cast<cmMachine *>(u->machine());
            if (m == nullptr) continue;
            machines.insert(m);
            loads.insert(u->count() * n->initiatorCount(0));
        }
    adjust_loadavg_machs(&machines, &loads);
}

namespace {
void log_server(cmMachine *m, void *, void *) {
    dprintfx(D_MACHINE | D_NOHEADER, "\t%s\tprio %f\tloadavg %f\n", m->name().chars(),
             static_cast<double>(m->machprio), m->load_average());
}
}  // namespace

void cm::adjust_loadavg_machs(Vector<cmMachine *> *machines, Vector<int> *loads) {
    if (dprintf_flag_is_set(D_MACHINE)) {
        dprintfx(D_MACHINE, "\n");
        dprintfx(D_MACHINE, "Server list order before update\n");
        serverpath.do_scan(log_server);
    }
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine *m = (*machines)[i];
        CM_MACHINE_LOCK(m);
        cmMachine *found = m->testFlag(cmMachine::ON_SERVERPATH) ? serverpath.do_find(m) : nullptr;
        if (found == nullptr) cvexcept("Machine %s not found in server list.", m->name().chars());
        found->rel_ref(nullptr);  // the reference do_find took
        const unsigned long long before = serverpath.tree().stamp();
        serverpath.do_dequeue(m);
        m->clearFlag(cmMachine::ON_SERVERPATH);
        m->adjust_loadavg(loads != nullptr && i < loads->size() ? (*loads)[i] : 1);
        if (m->testFlag(cmMachine::SERVERPATH_CHANGE)) {
            // The pending change was its removal.
            m->clearFlag(cmMachine::SERVERPATH_CHANGE);
        } else {
            if (!serverpath.do_enqueue(m)) cvexcept("Machine %s already on server list.", m->name().chars());
            m->setFlag(cmMachine::ON_SERVERPATH);
            Hard::serverPathMoved(m, before, serverpath.tree().stamp());
        }
        CM_MACHINE_UNLOCK(m);
    }
    if (dprintf_flag_is_set(D_MACHINE)) {
        dprintfx(D_MACHINE, "Server list order after update\n");
        serverpath.do_scan(log_server);
        dprintfx(D_MACHINE, "\n");
    }
}
