// Start (84): an external scheduler starts a step on machines it chose
// (see UserCmd.h).
//
// In:   one StartParms record (CmdRecords.h).
// Out:  one int: 0 started (a preempted step: resumed); -1 a task's
//       protocols differ from the first task's; -5 no such step, or a
//       preempted step not on the system-preempted queue; -6 the request
//       cannot be taken; -7 not an administrator; -9 the step is not
//       queued idle or preempted; -10 a machine unknown, not in the server
//       list or without a free starter; -11 no run class or free initiator
//       of the step's class; -12 requirements or adapter requirements not
//       met; -13 the machine list does not fit the nodes; -14 the
//       negotiator's own scheduler runs; -15 a machine's entries are not
//       contiguous; -21 an adapter not on the task's machine or not a
//       physical one; -22 protocol count not a multiple of the entries per
//       task; -23 one protocol over both IP and user space; -24 an unknown
//       protocol; -25 MPI_KEMU or PVM with another protocol; -26 an unknown
//       subsystem, or user space on an adapter that is not a switch.
//
// Every test runs before the step or a machine changes. The placement
// charges each machine's run-class count, tasks and running step and the
// class's free initiators and nodes as it takes the machine; one that fails
// part-way gives back what it charged and detaches what it attached
// (machines, adapter usages), so a refused request leaves step and
// machines as they were. The started step is marked so that its count-in
// (its queue entry as PENDING) takes the rest of its use and not these
// totals a second time; its count-out gives them back. A resumed step
// takes its totals, adapter usages and consumable resources again here,
// the same way.
//
// Locks: the "Update Queues lock" (write), the step's write lock, one
// machine lock at a time around that machine's work.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/streams/CvStream.h"

namespace {

const char *const kFn = "StartCommand::do_command";
// Most adapter windows one task may name.
const int kMaxWindowsPerTask = 64;

const char *class_name(cmStep *step) { return step->stepVars()->_step_class.chars(); }

bool is_dstg_class(const char *name) { return name && strcasecmp(name, "data_stage") == 0; }

struct MachineLock {
    cmMachine *m;
    explicit MachineLock(cmMachine *machine) : m(machine) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", kFn, m->name().chars());
        CM_MACHINE_LOCK(m);
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", kFn, m->name().chars());
    }
    ~MachineLock() {
        CM_MACHINE_UNLOCK(m);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", kFn, m->name().chars());
    }
};

CvAdapter *find_adapter(cmMachine *m, const string &name) {
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = m->adapters().next(c); a; a = m->adapters().next(c))
        if (a->adapterName() == name) return a;
    return nullptr;
}

// The machine carries the assigned mark and is on the step's machine list
// (once).
void mark_assigned(cmStep *step, cmMachine *m) {
    m->setFlag(cmMachine::STEP_ASSIGNED);
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *x = step->getFirstMachine(c); x; x = step->getNextMachine(c))
        if (x == m) return;
    step->addMachine(m);
}

// f(node, usage, machine) for each machine usage of the step's nodes, in
// order, until one answers non-zero; that answer, or 0.
template <class F>
int each_machine_usage(cmStep *step, F f) {
    UiLink<Node> *nc = nullptr;
    for (Node *node = step->getFirstNode(nc); node; node = step->getNextNode(nc))
        for (NodeMachineUsage *u : node->machineUsages())
            if (cmMachine *m = dynamic_cast<cmMachine *>(u->machine()))
                if (int rc = f(node, u, m)) return rc;
    return 0;
}

// The run-class record of the step's class on the machine; the request's
// tests found it, so a missing one is an internal fault.
RunClassRec *run_class_of(cmStep *step, cmMachine *m) {
    const char *cname = step->_class_rec != nullptr ? step->_class_rec->name() : class_name(step);
    RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cname)));
    if (rc == nullptr) cvexcept("Server run class record not found for step %s", step->id().chars());
    return rc;
}

// The tasks a step of this kind counts on the machine, and their limit.
ResourceAmount<int> &tasks_running(cmStep *step, cmMachine *m) {
    return step->countsAsDataStaging() ? m->dstg_tasks_running : m->tasks_running;
}
int max_starters(cmStep *step, cmMachine *m) {
    return step->countsAsDataStaging() ? m->machine_max_dstg_starters : m->machine_max_starters;
}

// The machine offers no further initiator of the class: its run class is
// full, or else its starters are.
bool class_full_on(cmStep *step, cmMachine *m, RunClassRec *rc) {
    return rc->count.getReal() >= rc->max || tasks_running(step, m).getReal() >= max_starters(step, m);
}

// What the placement charged on one machine for one node instance (or, for
// a resumed step, one machine usage), to be given back when it fails.
struct Charge {
    int index;
    cmMachine *m;
    RunClassRec *rc;
    int tasks;
    bool step;      // counted one running step: the machine's first instance in its node
    int exclusive;  // the exclusive-use amount before
    bool marked;    // the assigned mark was set before
};

// The machine's and the class's counters take the tasks; caller holds the
// machine's lock.
void charge(cmStep *step, Charge &c) {
    cmMachine *m = c.m;
    c.rc->count.increaseReal(c.tasks);
    tasks_running(step, m).increaseReal(c.tasks);
    if (ClassRec *cls = c.rc->class_rec) {
        cls->num_init_avail.decreaseReal(c.tasks);
        if (class_full_on(step, m, c.rc)) cls->num_node_avail.decreaseReal(1);
    }
    c.marked = m->testFlag(cmMachine::STEP_ASSIGNED);
    m->setFlag(cmMachine::STEP_ASSIGNED);
    if (c.step) m->steps_running.increaseReal(1);
    c.exclusive = m->exclusive_use.getReal();
    if (step->_exclusive_use_kind == 3) m->exclusive_use.setReal(1);
}

// charge() in reverse: the nodes-available test before the counts fall.
void undo_charge(cmStep *step, const Charge &c) {
    cmMachine *m = c.m;
    if (ClassRec *cls = c.rc->class_rec) {
        if (class_full_on(step, m, c.rc)) cls->num_node_avail.increaseReal(1);
        cls->num_init_avail.increaseReal(c.tasks);
    }
    c.rc->count.decreaseReal(c.tasks);
    tasks_running(step, m).decreaseReal(c.tasks);
    if (c.step) m->steps_running.decreaseReal(1);
    m->exclusive_use.setReal(c.exclusive);
    if (!c.marked) m->clearFlag(cmMachine::STEP_ASSIGNED);
}

// Takes every machine and adapter usage off the step's nodes and the step.
void detach(cmStep *step) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) n->clearMachineUsages();
    step->clearMachines();
    step->_machine_count = 0;
    step->_primary_machine = nullptr;
}

}  // namespace

int StartCommand::check_mach(cmStep *step, cmMachine *m, Vector<cmMachine *> *out) {
    const char *mname = m->name().chars();
    if (!m->testFlag(cmMachine::ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", mname);
        return -10;
    }
    const char *cls = class_name(step);
    RunClassRec *rc = static_cast<RunClassRec *>(m->runclasses.find(const_cast<char *>(cls)));
    if (!rc) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls, mname);
        return -11;
    }
    if (rc->count.getReal() >= rc->max) {
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", rc->count.getReal(), rc->max);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls, mname);
        return -11;
    }
    dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", mname, cls, rc->count.getReal());
    if (step->hostListCount() == 0 && step->stepVars()->_requirements.length() > 0 &&
        m->checkStepRequirements(step) != 0) {
        dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", mname);
        return -12;
    }
    int starters = 0, dstg_starters = 0;
    {
        cm *p = cm::thecm;
        CV_WRITE_LOCK(p->classpath.lock(), "classpath");
        for (void *e = m->runclasses.first(); e; e = m->runclasses.next()) {
            RunClassRec *r = static_cast<RunClassRec *>(e);
            const char *n = r->class_rec ? r->class_rec->name() : nullptr;
            (is_dstg_class(n) ? dstg_starters : starters) += r->count.getReal();
        }
        CV_UNLOCK(p->classpath.lock(), "classpath");
    }
    if (step->countsAsDataStaging()) {
        if (dstg_starters >= m->machine_max_dstg_starters) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", mname,
                     dstg_starters, m->machine_max_dstg_starters);
            return -10;
        }
    } else if (starters >= m->machine_max_starters) {
        dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", mname, starters,
                 m->machine_max_starters);
        return -10;
    }
    out->insert(m);
    return 0;
}

int StartCommand::verifyUsage(cmStep *step, Vector<cmMachine *> *machines, Vector<string> &devices,
                              Vector<string> &protocols, Vector<string> &subsystems) {
    static const char *const fn = "StartCommand::verifyUsage";
    const int n = machines->size();
    long min_tasks = 0, max_tasks = 0, min_inst = 0, max_inst = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *node = step->getFirstNode(nc); node; node = step->getNextNode(nc)) {
        const int per = node->initiatorCount(0);
        min_tasks += long(node->minInstances()) * per;
        max_tasks += long(node->maxInstances()) * per;
        min_inst += node->minInstances();
        max_inst += node->maxInstances();
    }
    if (n < min_tasks || n > max_tasks) {
        dprintfx(D_ALWAYS, "%s: Min tasks=%ld, Machine List Size=%d, Max tasks=%ld\n", fn, min_tasks, n,
                 max_tasks);
        return -13;
    }
    const int per_task = n > 0 ? devices.size() / n : 0;
    StepVars *sv = step->stepVars();
    const int mode = sv->seldom()._distribution;
    auto occurrences = [&](int index, int want) {
        for (int k = 1; k < want; ++k)
            if (index + k >= n || (*machines)[index + k] != (*machines)[index]) {
                dprintfx(D_ALWAYS, "%s: Found Machine %s instead of %d occurances of %s\n", fn,
                         index + k < n ? (*machines)[index + k]->name().chars() : "none", want,
                         (*machines)[index]->name().chars());
                return false;
            }
        return true;
    };
    if (mode == 0) {
        int distinct = 0;
        for (int i = 0; i < n; ++i) {
            bool seen_before = false;
            for (int j = 0; j < i && !seen_before; ++j) seen_before = (*machines)[j] == (*machines)[i];
            if (!seen_before) {
                ++distinct;
            } else if ((*machines)[i - 1] != (*machines)[i]) {
                dprintfx(D_ALWAYS, "%s: Out of order node %s (follows %s)\n", fn,
                         (*machines)[i]->name().chars(), (*machines)[i - 1]->name().chars());
                return -15;
            }
        }
        if (distinct < min_inst || distinct > max_inst) {
            dprintfx(D_ALWAYS, "%s: Min node instances=%ld, Node list size=%d, Max node instances=%ld\n", fn,
                     min_inst, distinct, max_inst);
            return -13;
        }
        int index = 0;
        for (Node *node = step->getFirstNode(nc); node && index < n; node = step->getNextNode(nc)) {
            const int per = node->initiatorCount(0);
            cmMachine *previous = nullptr;
            for (int inst = 0; inst < node->maxInstances() && index < n; ++inst) {
                if (!occurrences(index, per)) return -13;
                if ((*machines)[index] == previous) {
                    dprintfx(D_ALWAYS, "%s: Machine %s assigned to node after  %s\n", fn,
                             (*machines)[index]->name().chars(), previous->name().chars());
                    return -13;
                }
                previous = (*machines)[index];
                index += per > 0 ? per : 1;
            }
        }
    } else if (mode != 1) {
        const int block = sv->_blocking > 0 ? sv->_blocking : 1;
        int index = 0;
        for (Node *node = step->getFirstNode(nc); node && index < n; node = step->getNextNode(nc))
            for (int inst = 0; inst < node->maxInstances() && index < n; ++inst, index += block)
                if (!occurrences(index, block)) return -13;
    }
    if (mode != 1 && per_task > 0)
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < per_task; ++k) {
                const string &dev = devices[i * per_task + k];
                if (!find_adapter((*machines)[i], dev)) {
                    dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", dev.chars(),
                             (*machines)[i]->name().chars());
                    return -21;
                }
            }
    if (protocols.size() == 0) {
        dprintfx(D_FULLDEBUG, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n",
                 fn);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Protocols = %d, Machines = %d\n", fn, protocols.size(), n);
    if (per_task == 0 || protocols.size() % per_task != 0) return -22;
    for (int i = per_task; i < protocols.size(); ++i)
        if (strcasecmp(protocols[i].chars(), protocols[i % per_task].chars()) != 0) {
            dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n",
                     i % per_task, i / per_task, protocols[i].chars(), protocols[i % per_task].chars());
            return -1;
        }
    static const char *const kProtocols[] = {"MPI", "KEMU", "MPI_KEMU", "PVM"};
    bool has[4] = {false, false, false, false};
    for (int i = 0; i < protocols.size(); ++i) {
        int which = -1;
        for (int k = 0; k < 4; ++k)
            if (strcasecmp(protocols[i].chars(), kProtocols[k]) == 0) which = k;
        if (which < 0) return -24;
        has[which] = true;
        for (int j = 0; j < i; ++j)
            if (strcasecmp(protocols[j].chars(), protocols[i].chars()) == 0 &&
                strcasecmp(subsystems[j].chars(), subsystems[i].chars()) != 0) {
                dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n",
                         protocols[i].chars());
                return -23;
            }
    }
    const int kinds = int(has[0]) + int(has[1]) + int(has[2]) + int(has[3]);
    if (has[2] && kinds > 1) {
        dprintfx(D_ALWAYS, "MPI_KEMU cannot be specified with any other protocol\n");
        return -25;
    }
    if (has[3] && kinds > 1) {
        dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
        return -25;
    }
    for (int i = 0; i < subsystems.size(); ++i) {
        const char *sub = subsystems[i].chars();
        if (subsystems[i].length() > 0 && strcasecmp(sub, "US") != 0 && strcasecmp(sub, "IP") != 0) {
            dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", sub);
            return -26;
        }
    }
    dprintfx(D_FULLDEBUG, "%s successful\n", fn);
    return 0;
}

int StartCommand::start_step(cmStep *step, Vector<cmMachine *> *machines) {
    Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
    Vector<int> windows(0, 5);
    Vector<uint64_t> memories(0, 5);
    return start_step_ext(step, machines, devices, protocols, subsystems, windows, memories);
}

int StartCommand::start_step_ext(cmStep *step, Vector<cmMachine *> *machines, Vector<string> &devices,
                                 Vector<string> &protocols, Vector<string> &subsystems, Vector<int> &windows,
                                 Vector<uint64_t> &memories) {
    static const char *const fn = "StartCommand::start_step_ext";
    cm *p = cm::thecm;
    const char *sid = step->id().chars();
    dprintfx(D_FULLDEBUG, "%s: %s\n", fn, sid);
    if (step->state() == Step::PREEMPTED) {
        const int rc = reassign_step(step);
        if (rc != 0) return rc;
        if (cmMachine *schedd = step->scheddMachine())
            cm_queue_order(schedd, new ResumeJobOutboundTransaction(step->id()), 1);
        return 0;
    }
    if (step->nodeCount() == 0) return 0;
    const int n = machines->size();
    const int per_task = n > 0 ? devices.size() / n : 0;
    int rc = verifyUsage(step, machines, devices, protocols, subsystems);
    if (rc != 0) return rc;
    int index = 0, adapter_index = 0;
    std::vector<Charge> charged;
    UiLink<Node> *nc = nullptr;
    for (Node *node = step->getFirstNode(nc); node && rc == 0; node = step->getNextNode(nc)) {
        const int per = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
        UiList<cmMachine> list;
        const size_t node_first = charged.size();
        for (int inst = 0; inst < node->maxInstances() && index < n; ++inst, index += per) {
            cmMachine *m = (*machines)[index];
            MachineLock lock(m);
            dprintfx(D_FULLDEBUG, "mach_list[%d] = %s added to node\n", index, m->name().chars());
            list.insert_last(m);
            // A machine the node takes twice is one usage of it: one running
            // step, as the step's count-out gives back.
            bool again = false;
            for (size_t k = node_first; k < charged.size() && !again; ++k) again = charged[k].m == m;
            Charge c{index, m, run_class_of(step, m), node->initiatorCount(0), !again, 0, false};
            charge(step, c);
            charged.push_back(c);
            dprintfx(D_FULLDEBUG, "(%d) %s (%s)\n", index, m->name().chars(),
                     step->_exclusive_use_kind == 3 ? "NOT SHARED" : "SHARED");
            ClassRec *cls = c.rc->class_rec;
            dprintfx(D_FULLDEBUG,
                     "Runclass count %d, machine steps running %d, machine tasks running %d, runclass nodes "
                     "available %d, runclass initiators available %d\n",
                     c.rc->count.getReal(), m->steps_running.getReal(), tasks_running(step, m).getReal(),
                     cls != nullptr ? cls->num_node_avail.getReal() : 0,
                     cls != nullptr ? cls->num_init_avail.getReal() : 0);
        }
        rc = per_task ? assign_step_ext(step, &list, node, adapter_index, per_task, devices, protocols,
                                        subsystems, windows, memories)
                      : assign_step(step, &list, node);
    }
    if (rc != 0) {
        for (auto c = charged.rbegin(); c != charged.rend(); ++c) {
            MachineLock lock(c->m);
            dprintfx(D_FULLDEBUG, "undoing mach_list[%d] = %s \n", c->index, c->m->name().chars());
            undo_charge(step, *c);
        }
        detach(step);
        dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", fn, sid, rc);
        return rc;
    }
    step->_usages_dealt = 1;
    if (!charged.empty()) step->setCmFlag(cmStep::CM_CHARGED_BY_START);
    step->refreshMachineList();
    UiLink<cmMachine> *mc = nullptr;
    step->_primary_machine = step->getFirstMachine(mc);
    p->start_step(step);
    dprintfx(D_ALWAYS, "Started step %s\n", sid);
    return 0;
}

namespace {

const char *service_class_name(int level) {
    switch (level) {
        case AdapterReq::COMM_LOW:
            return "Low";
        case AdapterReq::COMM_AVERAGE:
            return "Average";
        case AdapterReq::COMM_HIGH:
            return "High";
        default:
            return "Unknown";
    }
}

}  // namespace

int StartCommand::assign_step(cmStep *step, UiList<cmMachine> *machines, Node *node) {
    const int tasks = node->initiatorCount(0);
    std::vector<std::pair<cmMachine *, Machine_Allocation *>> allocs;
    int rc = 0;
    // The external scheduler picked the machines for user-space windows of
    // the average service class: such requirements are placed as Average
    // and get their own class back afterwards.
    std::vector<std::pair<AdapterReq *, int>> levels;
    bool forced = false;
    UiLink<AdapterReq> *rc_cursor = nullptr;
    for (AdapterReq *r = step->adapterReqs().next(rc_cursor); r; r = step->adapterReqs().next(rc_cursor)) {
        dprintfx(D_FULLDEBUG, "Service Class = %s\n", service_class_name(r->commLevel()));
        levels.push_back({r, r->commLevel()});
        if (r->mode() == AdapterReq::MODE_US && r->commLevel() != AdapterReq::COMM_AVERAGE) {
            r->setCommLevel(AdapterReq::COMM_AVERAGE);
            forced = true;
        }
    }
    if (forced) dprintfx(D_FULLDEBUG, "One or more network statements was changed to AVERAGE\n");
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = machines->next(c); m && rc == 0; m = machines->next(c)) {
        Machine_Allocation *a = new Machine_Allocation();
        a->get_ref("StartCommand::assign_step");
        a->machine = m;
        allocs.push_back({m, a});
        if (step->adapterReqs().count() > 0) {
            MachineLock lock(m);
            if (cm::thecm->check_adapter_usage(step, node, a, 0, step->_mpl_id) <= 0) {
                dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n",
                         "StartCommand::assign_step");
                rc = -12;
            }
        }
    }
    if (rc == 0) {
        step->_mpl_id = 0;
        int index = 0;
        for (auto &e : allocs) {
            node->addMachine(e.first, 1);
            assign_step_to_mach(step, node, e.second, tasks, index++);
        }
    }
    if (forced) {
        dprintfx(D_ALWAYS,
                 "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is "
                 "active\n",
                 step->id().chars());
        for (auto &l : levels) l.first->setCommLevel(l.second);
    }
    for (auto &e : allocs) e.second->rel_ref("StartCommand::assign_step");
    return rc;
}

void StartCommand::assign_step_to_mach(cmStep *step, Node *node, Machine_Allocation *alloc, int tasks,
                                       int index) {
    cmMachine *m = alloc->machine;
    MachineLock lock(m);
    NodeMachineUsage *usage = node->findMachineUsage(m);
    if (step->adapterReqs().count() > 0) {
        m->cacheUsableWindows(1);
        UiLink<CvAdapter> *ac = nullptr;
        for (CvAdapter *a = m->adapters().next(ac); a; a = m->adapters().next(ac)) {
            CvAdapter_Allocation *aa = alloc->getAdapterAllocation(*a);
            aa->setOwner(step->id());
            for (AdapterReq *req : aa->satisfiedReqs()) {
                if (CvError *err = a->service(*req, usage, tasks, aa, 0, 0)) {
                    err->explain(1);
                    delete err;
                }
                dprintfx(D_FULLDEBUG,
                         "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, instances %d\n",
                         step->id().chars(), req->sharing() == AdapterReq::NOT_SHARED ? 1 : 0,
                         req->mode() == AdapterReq::MODE_US ? 1 : 0, req->instances());
            }
        }
    } else if (step->jobType() == cmStep::JOB_TYPE_PARALLEL) {
        step->addIPAdapter(m->name(), m, usage, tasks, 0);
    }
    mark_assigned(step, m);
    dprintfx(D_FULLDEBUG, "Machine %s assigned to step %s as machine %d, not shared = %d\n",
             m->name().chars(), step->id().chars(), index, step->_exclusive_use_kind == 3 ? 1 : 0);
}

int StartCommand::assign_step_ext(cmStep *step, UiList<cmMachine> *machines, Node *node, int &index,
                                  int per_task, Vector<string> &devices, Vector<string> &protocols,
                                  Vector<string> &subsystems, Vector<int> &windows,
                                  Vector<uint64_t> &memories) {
    static const char *const fn = "StartCommand::assign_step_ext";
    const int tasks = node->initiatorCount(0);
    dprintfx(D_FULLDEBUG,
             "Processing %d node instances, %d tasks per node instance, each task using %d adapter usages, "
             "starting "
             "with %d\n",
             machines->count(), tasks, per_task, index);
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = machines->next(c); m; m = machines->next(c)) {
        MachineLock lock(m);
        dprintfx(D_FULLDEBUG, "Locate usage for %s on %p\n", m->name().chars(), static_cast<void *>(node));
        NodeMachineUsage *usage = node->addMachine(m, 1);
        mark_assigned(step, m);
        for (int k = 0; k < tasks * per_task; ++k, ++index) {
            if (index >= devices.size()) return -21;
            CvAdapter *a = find_adapter(m, devices[index]);
            if (!a) {
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", devices[index].chars(),
                         m->name().chars());
                return -21;
            }
            const bool us = strcasecmp(subsystems[index].chars(), "US") == 0;
            dprintfx(
                D_FULLDEBUG,
                "%s: %s: Device = %s, Protocol = %s, Subsystem = %s, Window = %d, Memory = %llu, instance = "
                "%d\n",
                fn, step->id().chars(), devices[index].chars(), protocols[index].chars(),
                subsystems[index].chars(), windows.size() > index ? windows[index] : -1,
                static_cast<unsigned long long>(memories.size() > index ? memories[index] : 0), k % per_task);
            if (a->isType(CV_STRIPED_ADAPTER)) {
                dprintfx(D_ALWAYS,
                         "Adapter %s on machine %s is not a physical adapter.  Only physical adapters can be "
                         "assigned to a step\n",
                         devices[index].chars(), m->name().chars());
                return -21;
            }
            if (us && !a->isType(CV_SWITCH_ADAPTER)) {
                dprintfx(D_ALWAYS, "Non-switch adapter requested\n");
                return -26;
            }
            CvAdapterUsage *u = new CvAdapterUsage();
            u->_instance = k % per_task;
            u->_adapter_name = devices[index];
            u->_protocol = protocols[index];
            u->_exclusive = 0;
            u->_mode = us ? AdapterReq::MODE_US : AdapterReq::MODE_IP;
            u->_owner = step->id();
            if (us) {
                u->_window_id = windows.size() > index ? windows[index] : -1;
                u->_window_memory = static_cast<int64_t>(memories.size() > index ? memories[index] : 0);
            }
            usage->addAdapter(a, u);  // the node's usage holds the only reference
        }
    }
    return 0;
}

void StartCommand::decrement_preempted_initiators(cmStep *step) {
    // The same test and amounts as the preempted queue's count in.
    const bool dstg = (step->stepVars()->_flags & (0x800 | 0x1000)) != 0;
    for (const cmStep::Placement &at : step->placements()) {
        cmMachine *m = at.machine;
        MachineLock lock(m);
        if (dstg) {
            m->dstg_preempted_initiators -= at.tasks;
            dprintfx(D_FULLDEBUG,
                     "decrement_preempted_initiators: dstg_preempted_initiators decremented to %d on machine "
                     "%s\n",
                     m->dstg_preempted_initiators, m->name().chars());
        } else {
            m->preempted_initiators -= at.tasks;
            dprintfx(D_FULLDEBUG,
                     "decrement_preempted_initiators: preempted_initiators decremented to %d on machine %s\n",
                     m->preempted_initiators, m->name().chars());
        }
    }
}

int StartCommand::reassign_step(cmStep *step) {
    static const char *const fn = "StartCommand::reassign_step";
    cm *p = cm::thecm;
    const char *sid = step->id().chars();
    // The adapters first: a refusal leaves the step preempted as it was.
    if (step->adapterReqs().count() > 0) {
        const int rc = each_machine_usage(step, [&](Node *node, NodeMachineUsage *, cmMachine *m) {
            Machine_Allocation *a = new Machine_Allocation();
            a->get_ref(fn);
            a->machine = m;
            int served = 0;
            {
                MachineLock lock(m);
                served = p->check_adapter_usage(step, node, a, 0, 0);
            }
            a->rel_ref(fn);
            return served <= 0 ? -12 : 0;
        });
        if (rc != 0) return rc;
    } else {
        dprintfx(D_FULLDEBUG, "%s: No adapter resources need to be assigned. \n", fn);
    }
    // Only a step on the system-preempted queue; its preempted initiators
    // go back once it is off it.
    if (!p->dequeue_systempreempted(step)) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart step will be "
                 "ignored\n",
                 sid);
        return -5;
    }
    decrement_preempted_initiators(step);
    // The rest of what taking a preempted step off its queues does.
    dequeue_step_reservation(step);
    if (step->jobType() == cmStep::JOB_TYPE_VELQUON && p->_vq_manager)
        p->_vq_manager->decrementVqJobCounts(step->state());
    if (step->hasRunPart()) step->runPart()._preempted_by = "";
    if (step->state() != Step::RESUME_PENDING) step->changeState(Step::RESUME_PENDING);

    // The machines' totals go back with a preemption (or were never taken
    // for a step counted in while preempted): they are taken here, and the
    // count-in of the enqueue takes the rest. A step whose totals are still
    // counted is counted in again as it stands.
    const bool counted = step->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);
    const bool walk = !counted || step->_resources_preempted != 0;
    if (walk) step->setCmFlag(cmStep::CM_CHARGED_BY_START);
    p->enqueue_step(step);
    if (!walk) return 0;

    step->_mpl_id = 0;
    const std::vector<cmStep::Placement> where = step->placements();
    CvCluster *cl = CvConfigTree::cluster();
    // Held again in full: what the step still holds goes first.
    if (cl != nullptr) cv_release_resources(cl->resources(), step->id(), 0);
    std::vector<cmMachine *> cleared;
    int index = 0;
    for (const cmStep::Placement &at : where) {
        cmMachine *m = at.machine;
        MachineLock lock(m);
        for (NodeMachineUsage::AdapterEntry &e : at.usage->adapters()) {
            if (e.adapter == nullptr || e.usage == nullptr) continue;
            if (e.usage->_owner.empty()) e.usage->_owner = step->id();
            e.adapter->releaseUsage(*e.usage, 1);
            if (CvError *err = e.adapter->recordUsage(*e.usage)) {
                // The step is resume pending already: it resumes without it.
                err->explain(D_ALWAYS);
                delete err;
            }
            if (e.usage->_window_id >= 0)
                dprintfx(D_FULLDEBUG, "%s: step %s has adapter %s, window: %d, exclusive: %d\n", fn, sid,
                         e.adapter->adapterName().chars(), e.usage->_window_id, e.usage->_exclusive);
        }
        if (std::find(cleared.begin(), cleared.end(), m) == cleared.end()) {
            cleared.push_back(m);
            cv_release_resources(m->resources(), step->id(), 0);
        }
        if (cl != nullptr) cl->mustUseResources(at.node, at.usage->count(), m);
        dprintfx(D_FULLDEBUG, "Machine %s reassigned to step %s as machine %d with %d processors\n",
                 m->name().chars(), sid, index, at.tasks);
        Charge c{index++, m, run_class_of(step, m), at.tasks, true, 0, false};
        charge(step, c);
        dprintfx(D_FULLDEBUG,
                 "runclass_rec->count %d, cm_machine->steps_running %d, cm_machine->tasks_running %d,\n",
                 c.rc->count.getReal(), m->steps_running.getReal(), tasks_running(step, m).getReal());
    }
    return 0;
}

int StartCommand::do_command() {
    cm *p = cm::thecm;
    dprintfx(D_ALWAYS, "Got Start command\n");
    dprintfx(D_PERF, "@@@ Start\n");
    StartParms rec;
    int rc = 0;
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "After route of StartParms\n");
    copy_list(_hosts, rec.machines);
    _steps.clear();
    _steps.insert(rec.step_id);
    const int entries = rec.devices.size();
    const bool adapters_ok = rec.protocols.size() == entries && rec.subsystems.size() == entries &&
                             rec.windows.size() == entries && rec.memories.size() == entries &&
                             entries <= rec.machines.size() * kMaxWindowsPerTask;
    if (!initialize_for_usercommand(&rec) || !adapters_ok) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        rc = -6;
    } else if (!p->apiSchedulerInUse()) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        rc = -14;
    } else if (!isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", userName().chars());
        rc = -7;
    }
    cmStep *step = nullptr;
    if (rc == 0) {
        dprintfx(D_ALWAYS, "Received Start Command for step %s\n", rec.step_id.chars());
        step = p->global_steppath.find_r(&rec.step_id);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", rec.step_id.chars());
            rc = -5;
        }
    }
    if (step) {
        CmQueuesLock queues(p, kFn);
        CV_STEP_WRITE_LOCK(step);
        Vector<cmMachine *> machines(0, 5);
        std::vector<cmMachine *> refs;
        const int state = step->state();
        if (!step->isQueued() || (state != Step::IDLE && state != Step::PREEMPTED)) {
            dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", step->id().chars());
            rc = -9;
        } else if (state == Step::IDLE) {
            for (int i = 0; i < rec.machines.size() && rc == 0; ++i) {
                cmMachine *m = cmMachine::find_machine(rec.machines[i], kFn);
                if (!m) {
                    dprintfx(D_ALWAYS, "Cannot find machine %s.\n", rec.machines[i].chars());
                    rc = -10;
                    break;
                }
                refs.push_back(m);
                MachineLock lock(m);
                rc = check_mach(step, m, &machines);
            }
        } else {
            UiLink<cmMachine> *c = nullptr;
            for (cmMachine *m = step->getFirstMachine(c); m && rc == 0; m = step->getNextMachine(c)) {
                MachineLock lock(m);
                rc = check_mach(step, m, &machines);
            }
        }
        if (rc == 0) {
            if (entries > 0) {
                for (int i = 0; i < entries; ++i)
                    dprintfx(D_FULLDEBUG,
                             "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
                             rec.devices[i].chars(), rec.protocols[i].chars(), rec.subsystems[i].chars(),
                             rec.windows[i], static_cast<unsigned long long>(rec.memories[i]));
                rc = start_step_ext(step, &machines, rec.devices, rec.protocols, rec.subsystems, rec.windows,
                                    rec.memories);
            } else {
                rc = start_step(step, &machines);
            }
        }
        CV_STEP_UNLOCK(step);
        for (cmMachine *m : refs) m->rel_ref(kFn);
    }
    if (step) step->rel_ref(kFn);
    if (!answer(rc)) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
    return status();
}
