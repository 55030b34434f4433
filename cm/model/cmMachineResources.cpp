// Resource accounting of a machine for the schedulers: requirements lowered
// counter by counter for one role of the machine, applied to the real
// amounts or to the virtual amounts of the current window, or given back;
// the idle-machine count follows the free starters. Also the machine-side
// checks of a placement: resource sets against the processor managers,
// adapter affinity, the step's REQUIREMENTS, the adapter windows cache and
// the core sibling count.
//
// No locks of their own: the schedulers call these from their pass (under
// "serverpath" and the "Update Queues lock"); the only lock taken is the
// step's messages lock around a text appended to the step's messages.
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Free ordinary and data-staging starters of the spaces first..last of the
// current window, indexed from the window's first space.
void sample_window(const cmMachine &m, int first, int last, std::vector<int> &free, std::vector<int> &dstg) {
    // Entries are stored relative to `first`, so both vectors must hold at least last - first + 1
    // elements. With a window of 3..5, space 3 goes to slot 0 and space 5 to slot 2. An empty
    // window (last below first) leaves the vectors untouched.
    for (int i = first; i <= last; ++i) {
        free[i - first] = m.freeStarters(i);
        dstg[i - first] = m.freeDstgStarters(i);
    }
}

// A run class without a class record counts as an ordinary class, so its amounts follow the
// ordinary starters.
bool is_dstg(const RunClassRec *rec) { return rec->class_rec != nullptr && rec->class_rec->data_stage; }

const char *rset_type_name(int t) { return enum_to_string(static_cast<RSetReq::RSetSupportType>(t)); }

// Appends a text to the step's messages under the step's messages lock.
void append_step_message(cmStep *step, const string &text) {
    // checkRSetUsage passes its `step` argument on unchecked, so a null step is accepted here and
    // the text is dropped.
    if (step == nullptr) return;
    step->_messages_lock.p();
    step->_schedule_messages += text;
    step->_messages_lock.v();
}

// Wraps each CPU usage in a new RSetUsage appended to `usages`.
void wrap_usages(std::vector<CpuUsage *> &cpu, std::vector<RSetUsage *> &usages) {
    // The new objects leave through `usages` as raw pointers and are not freed here, so whoever
    // holds that vector has to dispose of them. Earlier entries of `usages` stay in place.
    for (CpuUsage *u : cpu) {
        RSetUsage *r = new RSetUsage();
        r->setCpuUsage(u);
        usages.push_back(r);
    }
}

}  // namespace

// Returns a reference, so the callers below change the shared count in place.
ResourceAmount<int> &cmMachine::idleMachines() {
    // The scheduler's amount; a negotiator without one yet (its parameters
    // not read) counts in a spare that no scheduler reads.
    if (cm::thecm != nullptr && cm::thecm->scheduler() != nullptr)
        return cm::thecm->scheduler()->idle_machines;
    // One static object shared by all machines, built on the first call that finds no scheduler.
    // Changes made to it are not carried over to the scheduler's amount later.
    static ResourceAmount<int> spare(AMOUNT_AVAILABLE);
    return spare;
}

// A negative `s` selects the real amount, any other value the virtual amount of that space. With 4
// starters and 3 tasks running the result is 1. The result equals machine_max_starters exactly
// when no ordinary task is counted, which is what the idle-machine tests below rely on.
int cmMachine::freeStarters(int s) const {
    return machine_max_starters - (s < 0 ? tasks_running.getReal() : tasks_running.getVirtual(s));
}

// Same convention as freeStarters: a negative `s` means the real amount. Data-staging starters
// have their own maximum and do not enter the idle-machine tests.
int cmMachine::freeDstgStarters(int s) const {
    return machine_max_dstg_starters -
           (s < 0 ? dstg_tasks_running.getReal() : dstg_tasks_running.getVirtual(s));
}

// ---- requirements -------------------------------------------------------------

void cmMachine::decreaseRequirementsOnResources(_cm_machine_type role, cmStep *step, int tasks, int exclusive,
                                                cmStep *other, int dstg_tasks) {
    // Changes requirements, not amounts. The real or virtual amounts move when one of the
    // ...ResourcesByRequirements methods below runs for the same role. A role outside these three
    // cases changes nothing.
    switch (role) {
        case EXEC_MACHINE:
            steps_running.decreaseRequirement(1);
            tasks_running.decreaseRequirement(tasks);
            dstg_tasks_running.decreaseRequirement(dstg_tasks);
            // The guard keeps the exclusive requirement from dropping below zero when the step
            // asked for exclusive use but none is recorded.
            if (exclusive && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
            // The class count is lowered only when both steps point to the same class record.
            // Without `other`, or with a step of another class, the class requirement stays as it
            // is while the starter counters above have still been lowered.
            if (step != nullptr && other != nullptr && step->_class_rec != nullptr &&
                step->_class_rec == other->_class_rec) {
                // A machine may have no run class for this class record; then there is no class
                // count to lower. Otherwise the class drops by the tasks of its own kind: with
                // tasks 4 and dstg_tasks 1, a data-staging class drops by 1 and another class by
                // 4.
                RunClassRec *rec = get_runclass(step->_class_rec);
                if (rec != nullptr)
                    rec->count.decreaseRequirement(step->_class_rec->data_stage ? dstg_tasks : tasks);
            }
            break;
        case SCHEDD_MACHINE:
            steps_scheduled.decreaseRequirement(1);
            break;
        case RESERVED_MACHINE:
            // As with exclusive use, the requirement is not taken below zero.
            if (reservation_use.getAmountRequirement() > 0) reservation_use.decreaseRequirement(1);
            break;
    }
}

void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type role) {
    // The submitting and the reserved role own a single counter each, so they finish here. The
    // starter, class and idle-machine bookkeeping further down belongs to the executing role.
    if (role == SCHEDD_MACHINE) {
        steps_scheduled.decreaseRealResourcesByRequirements();
        return;
    }
    if (role == RESERVED_MACHINE) {
        reservation_use.decreaseRealResourcesByRequirements();
        return;
    }
    if (role != EXEC_MACHINE) return;

    steps_running.decreaseRealResourcesByRequirements();
    exclusive_use.decreaseRealResourcesByRequirements();

    // A change of the real amounts can also show in the virtual spaces, so the samples cover the
    // real amount and spaces 0 to rangeLast, not just the current window. Slot 0 is the real
    // amount and slot i + 1 is space i: with rangeLast 2 there are 4 slots, for -1, 0, 1 and 2.
    const int last = virtual_spaces().rangeLast;
    const int n = last + 2;
    std::vector<int> fb(n), fa(n), db(n), da(n);
    for (int i = 0; i < n; ++i) {
        fb[i] = freeStarters(i - 1);
        db[i] = freeDstgStarters(i - 1);
    }
    // The samples before and after must enclose exactly these two calls. The run classes and the
    // idle count are derived from the difference, so moving either call outside the pair would
    // hide the change from them.
    tasks_running.decreaseRealResourcesByRequirements();
    dstg_tasks_running.decreaseRealResourcesByRequirements();
    for (int i = 0; i < n; ++i) {
        fa[i] = freeStarters(i - 1);
        da[i] = freeDstgStarters(i - 1);
    }
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next()) {
        RunClassRec *rec = static_cast<RunClassRec *>(e);
        // Data-staging classes are limited by the data-staging starters, the rest by the ordinary
        // ones, so each class gets the pair of samples of its own kind.
        if (is_dstg(rec))
            rec->decreaseRealResourcesByRequirements(db, da);
        else
            rec->decreaseRealResourcesByRequirements(fb, fa);
    }
    ResourceAmount<int> &idle = idleMachines();
    // A machine is idle while all its ordinary starters are free, and it leaves the idle count
    // once, on the first task. With 4 starters, going from 4 free to 2 takes one off; going from 3
    // to 1 changes nothing, because the machine was already busy.
    if (fb[0] == machine_max_starters && fa[0] < fb[0]) idle.decreaseReal(1, -1);
    // The same test is made for each space by itself, since a machine can be idle in one space and
    // busy in the next. The range i..i confines the change to that space.
    for (int i = 0; i <= last; ++i)
        if (fb[i + 1] == machine_max_starters && fa[i + 1] < fb[i + 1]) idle.decreaseVirtual(1, i, i);
}

// The counterpart of the real decrease for planning ahead: it works on the virtual amounts of the
// current window and leaves the real idle count alone.
void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type role) {
    if (role == SCHEDD_MACHINE) {
        steps_scheduled.decreaseVirtualResourcesByRequirements();
        return;
    }
    if (role == RESERVED_MACHINE) {
        reservation_use.decreaseVirtualResourcesByRequirements();
        return;
    }
    if (role != EXEC_MACHINE) return;

    steps_running.decreaseVirtualResourcesByRequirements();
    exclusive_use.decreaseVirtualResourcesByRequirements();
    const int first = virtual_spaces().rangeFirst;
    const int last = virtual_spaces().rangeLast;
    // An empty window must give 0 here, because a negative size converted for the vector
    // constructor would become a huge one.
    const int n = last >= first ? last - first + 1 : 0;
    std::vector<int> fb(n), fa(n), db(n), da(n);
    // Free starters before the change; the second sample below is taken once both task counters
    // have moved. Slot 0 is the window's first space here, unlike in the real variant, where slot
    // 0 is the real amount.
    sample_window(*this, first, last, fb, db);
    tasks_running.decreaseVirtualResourcesByRequirements();
    dstg_tasks_running.decreaseVirtualResourcesByRequirements();
    sample_window(*this, first, last, fa, da);
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next()) {
        RunClassRec *rec = static_cast<RunClassRec *>(e);
        if (is_dstg(rec))
            rec->decreaseVirtualResourcesByRequirements(db, da);
        else
            rec->decreaseVirtualResourcesByRequirements(fb, fa);
    }
    // The machine leaves the idle count in just those spaces where it went from completely free to
    // partly used.
    for (int i = first; i <= last; ++i)
        if (fb[i - first] == machine_max_starters && fa[i - first] < fb[i - first])
            idleMachines().decreaseVirtual(1, i, i);
}

// Gives back what decreaseVirtualResourcesByRequirements took. It has to run with the same
// requirements and the same window, or the virtual amounts do not return to where they were.
void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type role) {
    if (role == SCHEDD_MACHINE) {
        steps_scheduled.increaseVirtualResourcesByRequirements();
        return;
    }
    if (role == RESERVED_MACHINE) {
        reservation_use.increaseVirtualResourcesByRequirements();
        return;
    }
    if (role != EXEC_MACHINE) return;

    steps_running.increaseVirtualResourcesByRequirements();
    const int first = virtual_spaces().rangeFirst;
    const int last = virtual_spaces().rangeLast;
    const int n = last >= first ? last - first + 1 : 0;
    std::vector<int> fb(n), fa(n), db(n), da(n);
    sample_window(*this, first, last, fb, db);
    // As in the decrease, the two task counters move between the two samples, so that classes and
    // idle count see the difference.
    tasks_running.increaseVirtualResourcesByRequirements();
    dstg_tasks_running.increaseVirtualResourcesByRequirements();
    sample_window(*this, first, last, fa, da);
    exclusive_use.increaseVirtualResourcesByRequirements();
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next()) {
        RunClassRec *rec = static_cast<RunClassRec *>(e);
        if (is_dstg(rec))
            rec->increaseVirtualResourcesByRequirements(db, da);
        else
            rec->increaseVirtualResourcesByRequirements(fb, fa);
    }
    // The mirror of the test in the decrease: the machine becomes idle again only where the last
    // ordinary task goes. With 4 starters, 1 free before and 4 after adds one; 1 before and 3
    // after adds nothing. A space that was already free is not counted twice.
    for (int i = first; i <= last; ++i)
        if (fb[i - first] < machine_max_starters && fa[i - first] == machine_max_starters)
            idleMachines().increaseVirtual(1, i, i);
}

// ---- placement checks ---------------------------------------------------------

int cmMachine::checkRSetUsage(const RSetReq &req, int instances, int count, std::vector<RSetUsage *> &usages,
                              int when, int &rc_usage, int &extra, cmStep *step) const {
    // The answer has two parts. `rc_usage` tells how many instances can be served, with 2147483647
    // standing for no limit, and the return value is a reason: 0 when nothing was refused here,
    // otherwise -1 or -2, or what the MCM manager returned. The request is const, so the
    // adjustments further down are made on this local copy.
    McmReq mcm = req.mcmReq();
    const PCoreReq pcore = req.pcoreReq();
    const char *mname = name().chars();
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", mname);

    const int t = static_cast<int>(req.support);
    const int m = rsetSupportType();
    const bool k = pcore.present();
    // Without a CPU manager there is no owner, and consumable CPUs count as not enabled.
    const CpuOwner *owner = _cpu_manager != nullptr ? _cpu_manager->owner() : nullptr;
    const bool consumable = owner != nullptr && owner->isConsumableCpusEnabled();

    // The requested type must equal the machine's type, with two exceptions: a step that asks for
    // no type, and a step with a processor core request, which the next test judges by its own
    // rule.
    if (t != m && t != RSetReq::RSET_NONE && !k) {
        dprintfx(
            D_NEGOTIATE,
            "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match "
            "with this machine's rset support type\n");
        StepScheduleResult::storeMachineResult(
            731,
            "This step cannot run on this machine since the step's rset request "
            "type %s does not match with this machine's rset support type %s\n",
            rset_type_name(t), rset_type_name(m));
        rc_usage = 0;
        return -2;
    }
    // Core requests are served on MCM affinity machines alone, whatever type the step named. Past
    // this point `k` implies that `m` is RSET_MCM_AFFINITY, which the RSET_NONE case below relies
    // on.
    if (k && m != RSetReq::RSET_MCM_AFFINITY) {
        dprintfx(
            D_NEGOTIATE,
            "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match "
            "with this machine's rset support type\n");
        StepScheduleResult::storeMachineResult(
            826,
            "This machine cannot not meet the %s request of this step. The number "
            "of tasks meeting the requirement = %d, needed = %d .\n",
            "Task Affinity", 0, instances);
        rc_usage = 0;
        return -2;
    }

    int reason = 0;
    // Null both when the machine has no CPU manager and when the manager is of another kind. The
    // lambda below then reports 0 instances instead of calling it.
    const cmCpuManager *cpu = dynamic_cast<const cmCpuManager *>(_cpu_manager);
    // Shared by three branches of the switch. It writes `rc_usage`, `usages` and `reason` of the
    // enclosing call by reference, and sets the reason to -1 when not one instance fits.
    auto as_consumable = [&]() {
        std::vector<CpuUsage *> cpus;
        const int per_task = req.cpuReq();
        rc_usage = cpu != nullptr ? cpu->check_usage(per_task, instances, count, cpus, nullptr, when) : 0;
        wrap_usages(cpus, usages);
        if (rc_usage == 0) reason = -1;
    };

    switch (t) {
        case RSetReq::RSET_MCM_AFFINITY:
            // Binding to cores needs consumable CPUs on the machine. The same text goes to the
            // machine result, the step's messages and the log.
            if (k && !consumable) {
                string why("ConsumableCpus is not configured on machine ");
                why += name();
                string text;
                text.sprintf(
                    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because "
                    "of  the following reason : \" %s \".  The resource requirement can be satisfied for "
                    "only %d of the %d tasks requested.\n",
                    "processor core affinity", why.chars(), 0, instances);
                // The finished text is passed as an argument to "%s", not as the format, so a
                // percent sign in it is not interpreted again.
                StepScheduleResult::storeMachineResult(807, "%s", text.chars());
                append_step_message(step, text);
                dprintfx(D_NEGOTIATE, "%s.\n", text.chars());
                rc_usage = 0;
                reason = -2;
                break;
            }
            // A cheap count ahead of the MCM manager: if the CPUs do not suffice in total, no
            // distribution over modules can help. Without a CPU manager the count is skipped and
            // the MCM manager decides.
            if (_cpu_manager != nullptr) {
                BitArray avail = _cpu_manager->availCpusBArray();
                int available = avail.ones();
                // With `when` equal to 1 the CPUs in use are ignored and the full set is counted.
                // Otherwise a CPU used in some space of the window is taken off.
                if (when != 1) {
                    const VirtualSpaceTable &vs = virtual_spaces();
                    BitArray used = _cpu_manager->usedCpusBArray().windowUnion(vs.rangeFirst, vs.rangeLast);
                    // A used CPU is subtracted only if it is also in the available set, so the
                    // count cannot fall below zero. With CPUs 0 to 7 available and 2, 3 and 9
                    // used, 6 remain.
                    for (int i = 0; i < avail.size() && i < used.size(); ++i)
                        if (avail.test(i) && used.test(i)) --available;
                }
                int per_task;
                // With SMT on, the step's CPU request is the demand per task. With SMT off it
                // comes from the core request, and the parallel threads must fit into it: 8
                // threads against 4 CPUs is refused with -2.
                if (owner != nullptr && owner->smtState() == SMT_ENABLED) {
                    per_task = req.cpuReq();
                } else {
                    per_task = pcore.cpuReq();
                    if (pcore.parallel_threads > per_task) {
                        string text;
                        text.sprintf(
                            "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n",
                            mname, per_task, pcore.parallel_threads);
                        append_step_message(step, text);
                        dprintfx(D_NEGOTIATE, "%s", text.chars());
                        rc_usage = 0;
                        reason = -2;
                        break;
                    }
                }
                const int needed = per_task * instances;
                dprintfx(D_NEGOTIATE, "Machine %s req_cpus %d machine_total_cpus %d.\n", mname, needed,
                         available);
                // Short of CPUs for the full number of instances, the machine is refused outright,
                // without a partial count. For 3 instances of 4 CPUs, 12 are needed: with 10
                // available the reason is -1, since one task would fit; with 3 it is -2, since not
                // even one does.
                if (available < needed) {
                    rc_usage = 0;
                    reason = available >= per_task ? -1 : -2;
                    dprintfx(D_NEGOTIATE, "Machine %s has only %d cpus, needed %d, reason %d.\n", mname,
                             available, needed, reason);
                    break;
                }
            }
            // An adapter requirement of several instances per task cannot be
            // met on one module's adapters.
            if (mcm.adpReq() != nullptr && mcm.adpReq()->instances() >= 2)
                mcm.sni_affinity = McmReq::mcm_sni_none;
            // Must follow the adapter rule above, which may be what leaves both affinities at
            // none. A step that gave a task distribution then still gets a memory preference, so
            // that the manager has an affinity to work with.
            if (mcm.mem_affinity == McmReq::mcm_mem_none && mcm.sni_affinity == McmReq::mcm_sni_none &&
                mcm.task_distribution != McmReq::mcm_not_given)
                mcm.mem_affinity = McmReq::mcm_mem_pref;
            if (const cmMcmManager *mgr = dynamic_cast<const cmMcmManager *>(_mcm_manager)) {
                int met = 0;
                reason = mgr->check_usage(mcm, instances, count, usages, when, met, extra);
                rc_usage = met;
            } else {
                rc_usage = 0;
                reason = -2;
            }
            break;
        case RSetReq::RSET_CONSUMABLE_CPUS:
            as_consumable();
            break;
        case RSetReq::RSET_USER_DEFINED:
            // The largest int: a user-defined set puts no limit on the number of instances.
            rc_usage = 2147483647;
            break;
        // The step named no type, so the machine's own type decides: a user-defined machine sets
        // no limit, and other machines outside MCM affinity count consumable CPUs.
        case RSetReq::RSET_NONE:
            if (m == RSetReq::RSET_USER_DEFINED) {
                rc_usage = 2147483647;
            } else if (m != RSetReq::RSET_MCM_AFFINITY) {
                as_consumable();
            } else if (k) {
                // A core request without a named type goes to the core manager. If there is none
                // of the expected kind, 0 instances are served and the reason is -1.
                std::vector<CpuUsage *> cpus;
                const cmPCoreManager *pm = dynamic_cast<const cmPCoreManager *>(_pcore_manager);
                rc_usage =
                    pm != nullptr ? pm->check_usage(pcore, instances, count, cpus, nullptr, when, extra) : 0;
                wrap_usages(cpus, usages);
                if (rc_usage == 0) reason = -1;
            } else if (consumable && req.cpuReq() > 0) {
                // On an MCM affinity machine a plain CPU request is counted only when consumable
                // CPUs are enabled; otherwise the step is not limited.
                as_consumable();
            } else {
                rc_usage = 2147483647;
            }
            break;
        default:
            rc_usage = 0;
            reason = -2;
            break;
    }
    dprintfx(D_NEGOTIATE,
             "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n", mname,
             rc_usage, reason);
    return reason;
}

int cmMachine::checkAffinityAdapterUsage(AdapterReq *req, int instances,
                                         std::vector<CvAdapterUsage *> &usages,
                                         const std::list<CvSwitchAdapter *> &adapters, int n) const {
    if (req == nullptr) return 0;
    // In list order, until the adapters serve every instance.
    int served = 0;
    for (CvSwitchAdapter *a : adapters) {
        // Tested before the next adapter is asked, so later adapters are not touched once enough
        // is served. Each call names the full number of instances, so the sum can pass it: with 4
        // wanted and two adapters answering 3, the result is 6.
        if (served >= instances) break;
        if (a != nullptr) served += a->check_affinity_usage(req, instances, usages, n, 1);
    }
    return served;
}

int cmMachine::hasAdapter(CvAdapter *adapter) {
    if (adapter == nullptr) return 0;
    UiLink<CvAdapter> *c = nullptr;
    // Compares by content through equals(), so an adapter object from elsewhere matches its
    // counterpart on this machine.
    for (CvAdapter *a = adapters().next(c); a != nullptr; a = adapters().next(c))
        if (a->equals(*adapter)) return 1;
    return 0;
}

void cmMachine::cacheUsableWindows(int space) {
    UiLink<CvAdapter> *c = nullptr;
    // Other kinds of adapter are passed over; the cache is refreshed for the given space on the
    // switch adapters.
    for (CvAdapter *a = adapters().next(c); a != nullptr; a = adapters().next(c))
        if (a->isType(CV_SWITCH_ADAPTER)) a->cacheUsableWindows(space);
}

int cmMachine::checkStepRequirements(cmStep *step) {
    if (step == nullptr) return 0;
    StepVars *sv = step->stepVars();
    // A step without requirements fits on any machine, hence 0. The other results are -8 when the
    // expression cannot be evaluated and -9 when it does not hold.
    if (sv == nullptr || sv->_requirements.length() == 0) return 0;
    const string &req = sv->_requirements;
    string text;
    // The parentheses keep the whole text together as the value of one assignment, also when it
    // contains operators such as || at its top level.
    text.sprintf("REQUIREMENTS = (%s)", req.chars());
    if (text.chars() == nullptr) cvexcept("Out of memory while allocating a buffer for expr evaluation.");
    dprintfx(D_NEGOTIATE, "requirement str %s \n", text.chars());
    EXPR *e = scan(text.chars());
    int result = 1;
    const int rc = evaluate_bool(e, &result, this, step, step->job());
    // Freed before the return code is looked at, so the failing path releases the expression too.
    free_expr(e);
    if (rc < 0) return -8;
    // Just the value 1 counts as met; another number yields -9.
    return result == 1 ? 0 : -9;
}

// Recomputed on each call and kept in the member, to which a reference is returned: a caller that
// holds on to the reference sees later updates. -1 means no core manager and 0 a manager without
// cores.
int &cmMachine::getPCoreMgrSiblingCnt() {
    if (_pcore_manager == nullptr) {
        pcore_sibling_count = -1;
    } else if (_pcore_manager->cores().empty()) {
        pcore_sibling_count = 0;
    } else {
        // The first core stands for the others. A core whose CPU mask has 4 bits set gives 4.
        pcore_sibling_count = _pcore_manager->cores().front()->cpuBArray().ones();
    }
    return pcore_sibling_count;
}
