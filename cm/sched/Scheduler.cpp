// The scheduler framework (see Scheduler.h): construction, domain
// numbering, change times, the wall-clock queues, the start-class limits,
// the cluster-wide task maximum and the inventories. The adapter and
// resource-set tests are in AdapterChecks.cpp, the default negotiation in
// Negotiation.cpp.
#include "cm/sched/Scheduler.h"

#include <strings.h>

#include <climits>
#include <mutex>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/threads/Semaphore.h"
#include "cm/model/cmJob.h"

namespace {

// The hook is a plain function pointer with no object behind it, so the process object is looked
// up at each call; without one the call does nothing.
void release_assigned_hook(cmMachine *machine) {
    if (cm::thecm != nullptr) cm::thecm->release_assigned(machine);
}

}  // namespace

// The kind is fixed here by the derived class. The base only stores it, and
// getMaxTasksPossibleOnCluster reads it to decide whether the limits per class and user count.
Scheduler::Scheduler(int kind)
    : scheduler_type(kind),
      free_init_machines(0),
      free_dstg_init_machines(0),
      domain_changed_time(1),
      num_domains(0),
      step_count(0),
      NumberOfBits(32),
      idle_machines(AMOUNT_AVAILABLE) {
    // Machines that leave the server path give back what waiting parallel
    // steps hold on them (only the default scheduler holds any).
    cmMachine::release_assigned = release_assigned_hook;
}

Scheduler::~Scheduler() {
    // The hook is static and shared by the whole process, so it is cleared only while it is still
    // the one set by the constructor; a hook put there by other code stays.
    if (cmMachine::release_assigned == release_assigned_hook) cmMachine::release_assigned = nullptr;
}

void Scheduler::addMachine(int, cmMachine &) {}

// The base forbids nothing: 0 allows the step. Hard overrides both forms with real tests.
int Scheduler::checkStartClass(cmStep *, bool) { return 0; }
int Scheduler::checkStartClass(cmStep *, cmMachine *, bool) { return 0; }

// ---- domains -------------------------------------------------------------------

void Scheduler::scheduler_init() {
    cm *p = cm::thecm;
    if (p == nullptr) return;

    // 1. Classes numbered in name order.
    CV_WRITE_LOCK(p->classpath.lock(), "classpath");
    // The counter is raised before it is stored, so the first class gets 1. Each class starts in a
    // domain of its own, and the machine walk below then merges them.
    int number = 0;
    BTreePath classes(&p->classpath.tree());
    for (void *e = classes.locate_first(); e != nullptr; e = classes.locate_next())
        static_cast<ClassRec *>(e)->domain = ++number;
    CV_UNLOCK(p->classpath.lock(), "classpath");

    // 2.-3. One greedy pass over the machines in server-path order.
    std::vector<int> domains;
    // Classes that share a machine end in one domain. With A=1, B=2, C=3, a first machine running
    // B and C finds no listed domain, takes the smaller number 2 for both and lists it. A second
    // machine running A and C meets C's 2 in the list, so A becomes 2 as well and the count stays
    // 1.
    BTreePath machines(&p->serverpath.tree());
    for (void *e = machines.locate_first(); e != nullptr; e = machines.locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        CM_MACHINE_LOCK(m);
        // A machine without run classes joins no domain and must not add one to the count. Its
        // lock is given back here because the end of the loop body is not reached.
        if (m->runclasses.count() == 0) {
            CM_MACHINE_UNLOCK(m);
            continue;
        }
        // Starts above every class number so that the first class seen lowers it.
        int domain = INT_MAX;
        bool matched = false;
        // The search stops at the first class whose domain is already listed. That domain wins
        // even over a smaller number found earlier; the smallest number is used only when no class
        // matches.
        for (void *r = m->runclasses.first(); r != nullptr && !matched; r = m->runclasses.next()) {
            ClassRec *cls = static_cast<RunClassRec *>(r)->class_rec;
            if (cls == nullptr) continue;
            for (int d : domains)
                if (d == cls->domain) {
                    domain = d;
                    matched = true;
                    break;
                }
            if (!matched && cls->domain < domain) domain = cls->domain;
        }
        // A second walk is needed because the domain is known only after the first one ends.
        // Writing it to every class of the machine is what lets later machines that share one of
        // them match.
        for (void *r = m->runclasses.first(); r != nullptr; r = m->runclasses.next())
            if (ClassRec *cls = static_cast<RunClassRec *>(r)->class_rec) cls->domain = domain;
        // Only a domain that was not matched is new, so the size of the list is the number of
        // domains found.
        if (!matched) domains.push_back(domain);
        dprintfx(D_NEGOTIATE, "For machine %s, existing domain is %d, its domain is %d\n", m->name().chars(),
                 matched ? 1 : 0, domain);
        CM_MACHINE_UNLOCK(m);
    }
    num_domains = static_cast<int>(domains.size());
    dprintfx(D_NEGOTIATE, "Number of domains is %d\n", num_domains);
}

// The same time goes to the scheduler and to the machine, so the two stamps of one change agree.
// With a null machine only the scheduler's stamp moves.
void Scheduler::inform_changes(cmMachine *machine) {
    const int now = static_cast<int>(time(nullptr));
    domain_changed_time.store(now);
    if (machine != nullptr) {
        machine->change_stamp = now;
        dprintfx(D_FULLDEBUG,
                 "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
                 machine->name().chars(), now);
    }
}

// ---- wall-clock queues ------------------------------------------------------------

void Scheduler::manage_wallclockqueue(cmStep *step) {
    cm *p = cm::thecm;
    if (p == nullptr || step == nullptr) return;
    const char *id = step->id().chars();
    const int state = step->state();
    // States in neither group leave both queues as they are, so a step passing through one keeps
    // the place it has.
    const bool off = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
    const bool on = state == Step::PENDING || state == Step::RUNNING;
    // The hard and soft limits are judged apart, so a step can be on both queues, on one or on
    // none. A result of -1 means the queue for that limit is not touched at all.
    const int hard = cmStep::endTimeSum(step->stepVars()->_wall_clock_limit.hard(), 0);
    const int soft = cmStep::endTimeSum(step->stepVars()->_wall_clock_limit.soft(), 0);
    if (hard != -1) {
        if (off) {
            p->wallClockHardQueue.dequeue(step);
            dprintfx(D_NEGOTIATE,
                     "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                     id);
        } else if (on) {
            p->wallClockHardQueue.enqueue(step);
            dprintfx(
                D_NEGOTIATE,
                "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                id, step->_expected_end_time);
        }
    }
    if (soft != -1) {
        if (off) {
            p->wallClockSoftQueue.dequeue(step);
            dprintfx(D_NEGOTIATE,
                     "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n", id);
        } else if (on) {
            p->wallClockSoftQueue.enqueue(step);
            dprintfx(D_NEGOTIATE,
                     "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                     id, step->_soft_limit_end_time);
        }
    }
}

// ---- new jobs ---------------------------------------------------------------------

// Called by the negotiator thread with the "Update Queues lock" held.
void Scheduler::processNewJobs(std::vector<cmJob *> *out) {
    dprintfx(D_PERF_DETAIL, "processNewJobs: Entered\n");
    cm *p = cm::thecm;
    if (p == nullptr) {
        dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", 1);
        return;
    }
    Vector<cmJob *> batch(0, 64);
    // The steps are queued before any job is handed out or released, because the reference that
    // came with the batch must last through process_received_steps.
    p->takeNewJobs(batch);
    p->process_received_steps(&batch);
    const int n = batch.size();
    for (int i = 0; i < n; ++i) {
        cmJob *job = batch[i];
        if (!job) continue;
        // The batch holds one reference on each job. It passes to the caller with the pointer, or
        // is dropped here when nobody takes the job; doing both would release it twice.
        if (out)
            out->push_back(job);
        else
            job->rel_ref("void Scheduler::processNewJobs(std::vector<cmJob*>*)");
    }
    dprintfx(D_PERF_DETAIL, "processNewJobs: Exiting(%d)\n", 2);
}

// ---- limits -----------------------------------------------------------------------

bool Scheduler::getStartClassConstraints(StartClassRec *rule, ClassRec *cls, int &all_limit,
                                         int &class_limit) {
    // Both limits are set before the rule is tested, so a caller may use them even when the answer
    // is false.
    all_limit = NO_LIMIT;
    class_limit = NO_LIMIT;
    if (rule == nullptr) return false;
    bool matched = false;
    // The walk does not stop at a match, since both kinds of entry may be present. When a name
    // occurs twice the later entry wins: "allclasses" with 10 and then 5 gives 5.
    for (int i = 0; i < rule->count(); ++i) {
        const string *name = rule->name(i);
        if (name == nullptr) continue;
        if (stricmp(name->chars(), "allclasses") == 0) {
            all_limit = rule->limit(i);
            matched = true;
        } else if (cls != nullptr && strcmpx(name->chars(), cls->name()) == 0) {
            class_limit = rule->limit(i);
            matched = true;
        }
    }
    return matched;
}

int Scheduler::getMaxTasksPossibleOnCluster(cmStep *step) {
    // Summed in 64 bits because the product can pass the range of int: 70000 instances of 40000
    // tasks make 2800000000, which is then cut to 2147483647 instead of turning negative.
    int64_t wanted = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc))
        wanted += int64_t(n->minInstances()) * n->initiatorCount(0);
    const int want = wanted > NO_LIMIT ? int(NO_LIMIT) : int(wanted);

    // Reasons are only appended, never cleared here, so a second call without emptying the text in
    // between repeats them.
    string &why = step->_static_reasons;
    string text;
    // Stays at "no limit" without a cluster or a node. As the wanted count is cut to the same
    // value, the test below then adds no reason.
    int max = NO_LIMIT;
    nc = nullptr;
    Node *first = step->getFirstNode(nc);
    if (CvCluster *cl = CvConfigTree::cluster()) {
        if (first != nullptr) {
            CvCluster::initializeResourceReqState(first, 0);
            // Only the step's first node is asked for; the answer becomes the starting maximum
            // that the limits below can lower but not raise.
            max = cl->resolveHowManyResources(first, 1, nullptr, 0, 0);
        }
    }
    if (max < want)
        why += dprintfToBuf(text, 2, "Floating consumable resources can only support %d tasks\n", max);

    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    ClassRec *c = step->_class_rec;
    AuxClassRec *uc = step->_uclass_rec;
    const bool backfill = scheduler_type == BACKFILL;
    // A missing record counts as -1, which the tests below ignore. A limit of 0 is a real one and
    // allows no tasks.
    const int u_tasks = u != nullptr ? u->max_total_tasks : -1;
    const int g_tasks = g != nullptr ? g->max_total_tasks : -1;
    const int c_tasks = c != nullptr ? c->max_total_tasks : -1;
    const int uc_tasks = uc != nullptr ? uc->max_total_tasks : -1;
    const int u_jobs = u != nullptr ? u->max_steps_running : -1;
    const int g_jobs = g != nullptr ? g->maxjobs : -1;
    const int c_jobs = c != nullptr ? c->maxjobs : -1;
    const int uc_jobs = uc != nullptr ? uc->max_steps_running : -1;
    const char *uname = u != nullptr ? u->name() : "";
    const char *gname = g != nullptr ? g->name() : "";
    const char *cname = c != nullptr ? c->name() : "";

    // Lowers the maximum and separately tells whether the limit is below the wanted count.
    // Comparing with the wanted count, not the running maximum, gets every obstacle reported: for
    // 8 wanted tasks, a user limit of 6 and a group limit of 7 give a maximum of 6 and two
    // reasons.
    auto cap = [&](int limit) {
        if (limit >= 0 && limit < max) max = limit;
        return limit >= 0 && limit < want;
    };
    if (cap(u_tasks)) why += dprintfToBuf(text, 2, "max_total_tasks = %d for user %s\n", u_tasks, uname);
    if (cap(g_tasks)) why += dprintfToBuf(text, 2, "max_total_tasks = %d for group %s\n", g_tasks, gname);
    if (cap(c_tasks)) why += dprintfToBuf(text, 2, "max_total_tasks = %d for class %s\n", c_tasks, cname);
    // The kind is tested first because calling cap already lowers the maximum; under another
    // scheduler this limit must have no effect.
    if (backfill && cap(uc_tasks))
        why +=
            dprintfToBuf(text, 2, "max_total_tasks = %d for class %s and user %s\n", uc_tasks, cname, uname);

    // Job counts matter here only at 0, where the step cannot run however few tasks it asks for.
    // Other values do not change the number of tasks.
    if (u_jobs == 0) {
        max = 0;
        why += dprintfToBuf(text, 2, "maxjob = %d for user %s\n", u_jobs, uname);
    }
    if (g_jobs == 0) {
        max = 0;
        why += dprintfToBuf(text, 2, "maxjob = %d for group %s\n", g_jobs, gname);
    }
    if (c_jobs == 0) {
        max = 0;
        why += dprintfToBuf(text, 2, "maxjob = %d for class %s\n", c_jobs, cname);
    }
    if (backfill && uc_jobs == 0) {
        max = 0;
        why += dprintfToBuf(text, 2, "maxjob = %d for class %s and user %s\n", uc_jobs, cname, uname);
    }
    dprintfx(D_RESERVATION | D_NEGOTIATE,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
             "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", step->id().chars(), u_tasks, g_tasks,
             c_tasks, uc_tasks, u_jobs, g_jobs, c_jobs, uc_jobs);
    return max;
}

// ---- inventories ------------------------------------------------------------------

namespace {

// Names are compared without regard to case. Without a cluster no resource counts as scheduled by,
// and the log line says so.
bool scheduling_by(const CvCluster *cl, const string &name) {
    if (cl == nullptr) return false;
    for (const string &r : cl->get_list(KW_SCHEDULE_BY_RESOURCES))
        if (strcasecmp(r.chars(), name.chars()) == 0) return true;
    return false;
}

void log_resource(CvCluster *cl, CvResource *r) {
    const uint64_t total = r->total();
    const uint64_t used = r->usedNow();
    // The amounts are unsigned, so a use above the total must not be subtracted: total 4 with 6
    // used shows 0 available rather than a huge number.
    const uint64_t avail = total >= used ? total - used : 0;
    dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().chars(),
             static_cast<long long>(avail), static_cast<long long>(total),
             scheduling_by(cl, r->name()) ? " " : "(NOT scheduling by)");
    if (used != 0) dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| %s\n", r->usageString().chars());
}

}  // namespace

void Scheduler::consumableResourceInventoryForMachine(cmMachine *machine) {
    // The flags are tested before the walk so that a quiet log costs no pass over the resources.
    if (machine == nullptr || !dprintf_flag_is_set(D_RESOURCE | D_FULLDEBUG)) return;
    dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| Consumable Resource inventory for machine %s: \n",
             machine->name().chars());
    CvCluster *cl = CvConfigTree::cluster();
    // A null cursor starts the list from its beginning; next() moves it on, so the same cursor
    // must be passed until the walk ends.
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = machine->resources().next(c); r != nullptr; r = machine->resources().next(c))
        log_resource(cl, r);
}

void Scheduler::consumableResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(D_RESOURCE | D_FULLDEBUG)) return;
    CvCluster *cl = CvConfigTree::cluster();
    // The resources listed here belong to the cluster itself, so without one there is nothing to
    // show. The machine's inventory needs the cluster only for its "scheduling by" note.
    if (cl == nullptr) return;
    dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| Consumable Resource inventory for cluster:\n");
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = cl->resources().next(c); r != nullptr; r = cl->resources().next(c))
        log_resource(cl, r);
}

void Scheduler::printResourceInventoryForMachine(cmMachine *machine) {
    if (machine == nullptr || !dprintf_flag_is_set(D_RESOURCE | D_ADAPTER | D_FULLDEBUG)) return;
    if (machine->adapters().count() > 0) {
        dprintfx(D_ADAPTER | D_FULLDEBUG, "adapter list size is %d\n", machine->adapters().count());
        UiLink<CvAdapter> *c = nullptr;
        for (CvAdapter *a = machine->adapters().next(c); a != nullptr; a = machine->adapters().next(c)) {
            if (a->isType(CV_SWITCH_ADAPTER))
                dprintfx(D_ADAPTER | D_FULLDEBUG,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = "
                         "%llu.\n",
                         a->adapterName().chars(), a->type_name(), a->useCount(), a->exclusiveUse(), 1,
                         a->windowCount(1), 0ULL);
            else
                dprintfx(D_ADAPTER | D_FULLDEBUG,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                         a->adapterName().chars(), a->type_name(), a->useCount(), a->exclusiveUse(), 1);
        }
    }
    // Runs with or without adapters, and tests its own, narrower set of flags again.
    consumableResourceInventoryForMachine(machine);
}

void Scheduler::printResourceInventoryForCluster() {
    // The consumable part checks its flags itself and may write nothing while the class list below
    // still appears.
    if (!dprintf_flag_is_set(D_RESOURCE | D_NEGOTIATE | D_FULLDEBUG)) return;
    consumableResourceInventoryForCluster();
    dprintfx(D_ALWAYS, "CV: Resource inventory: \n");
    cm *p = cm::thecm;
    if (p == nullptr) return;
    CV_WRITE_LOCK(p->classpath.lock(), "classpath");
    BTreePath classes(&p->classpath.tree());
    for (void *e = classes.locate_first(); e != nullptr; e = classes.locate_next()) {
        ClassRec *cls = static_cast<ClassRec *>(e);
        dprintfx(D_NEGOTIATE, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", cls->name(),
                 cls->num_node_avail.getReal(), cls->num_init_avail.getReal());
    }
    CV_UNLOCK(p->classpath.lock(), "classpath");
}

// ---- the three schedulers ------------------------------------------------------

bool Hard::machine_index = true;

Hard::Hard() : Scheduler(BACKFILL) {}
Hard::~Hard() {}

HoldandDefer::HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
HoldandDefer::~HoldandDefer() {}
// Does no domain numbering, so num_domains keeps the 0 of the constructor.
void HoldandDefer::scheduler_init() {}
// The pass itself is in the process object; this scheduler only starts it.
void HoldandDefer::do_dispatching() {
    if (cm::thecm != nullptr) cm::thecm->do_negotiations();
}
// Stores no change time, so domainChangedTime() keeps its first value, 1, under this scheduler.
void HoldandDefer::inform_changes(cmMachine *) {}

API_scheduler::API_scheduler() : Scheduler(API) {}
API_scheduler::~API_scheduler() {}
void API_scheduler::scheduler_init() {}
void API_scheduler::do_dispatching() {}
// Under this scheduler a change of state puts no step on the wall-clock queues and takes none off.
void API_scheduler::manage_wallclockqueue(cmStep *) {}
void API_scheduler::inform_changes(cmMachine *) {}
