// The adapter and resource-set tests of a machine for one node of a step
// (Scheduler::check_adapter_usage with its two halves, check_rset_usage)
// and the default negotiation's own adapter test (cm::check_adapter_usage).
#include <climits>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"

namespace {

// Decides how many tasks of a step's node a machine can take, judged by its adapters and by its
// resource sets, with the largest int standing for no limit. The Scheduler's adapter test sends a
// step either to the started half, which asks the adapters the step already uses, or to the
// non-started half, which matches requirements against all adapters of the machine. That matching
// is shared with cm's own test and works on adapter allocations that the caller must have created
// in the Machine_Allocation beforehand. The resource-set test gives its count through `slots` and,
// for one kind of request, records the chosen usages in the allocation.
const int kNoLimit = 2147483647;

void adapter_reason(cmMachine *m) {
    string text;
    text.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name().chars());
    SchedulingReasons::addReason(text);
}

// The machine's adapter allocation of the adapter; fatal when missing.
CvAdapter_Allocation *allocation_of(Machine_Allocation *alloc, CvAdapter *a) {
    CvAdapter_Allocation **found = alloc->adapter_allocations.lookup(a);
    // The lookup yields a pointer to the stored pointer, so both levels are tested. Callers avoid
    // the fatal path by calling getAdapterAllocation for each adapter of the machine first.
    if (found == nullptr || *found == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "adpAlloc!=__null", __FILE__, __LINE__);
    return *found;
}

// Steps 1 and 2 of the non-started half: every requirement's satisfied
// counter to 0, then the machine's adapters in order until the
// requirements are met (the remaining allocations are cleared). Answers
// the requirements satisfied; `min` the fewest tasks an adapter serves.
// Each adapter's error chain goes in front of `errors` when given, else is
// explained and deleted here.
int serve_requirements(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int &min,
                       CvError **errors, bool log) {
    int needed = 0;
    UiLink<AdapterReq> *rc = nullptr;
    for (AdapterReq *r = step->adapterReqs().next(rc); r != nullptr; r = step->adapterReqs().next(rc)) {
        // The counters live in the step's requirements and are reused from machine to machine, so
        // they restart at 0 before this machine is tried.
        r->setSatisfied(0);
        ++needed;
    }
    int satisfied = 0;
    min = kNoLimit;
    cmMachine *m = alloc->machine;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c)) {
        CvAdapter_Allocation *aa = allocation_of(alloc, a);
        // Once the requirements are met, the later adapters are not asked, and their satisfied
        // lists are emptied so that nothing from an earlier try remains. A step without
        // requirements comes here for every adapter.
        if (satisfied >= needed) {
            aa->clearSatisfiedReqs();
            continue;
        }
        aa->setOwner(step->id());
        if (log)
            dprintfx(D_NEGOTIATE, "calling canService for step %s on  adapter %s  with mpl %d  \n",
                     step->id().chars(), a->adapterName().chars(), 0);
        CvError *err = nullptr;
        const int n = a->canService(*node, aa, 1, when, &err);
        // An error does not end the walk, because a later adapter may still meet the requirements.
        // With `errors` given, the chain passes to the caller, who must delete it.
        if (err != nullptr) {
            if (errors != nullptr) {
                // The new chain in front of the ones before.
                err->appendChain(*errors);
                *errors = err;
            } else {
                err->explain(D_NEGOTIATE);
                delete err;
            }
        }
        if (n > 0) {
            satisfied += aa->satisfiedCount();
            // Only adapters that can serve count towards the minimum: answers of 8, 0 and 4 give
            // 4. With none serving, it stays at kNoLimit, so the caller must look at the return
            // value before using it.
            if (n < min) min = n;
        }
    }
    // A shortfall is encoded as a negative number so that even zero satisfied requirements differ
    // from success: with 3 needed, 2 met gives -3 and 0 met gives -1. With none needed the answer
    // is 0, a success.
    return satisfied >= needed ? satisfied : -satisfied - 1;
}

}  // namespace

int Scheduler::check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int) {
    dprintfx(D_PERF_DETAIL, "check_adapter_usage: Entered\n");
    if (alloc == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "mach_alloc!=__null", __FILE__, __LINE__);
    cmMachine *m = alloc->machine;
    const char *sid = step->id().chars();
    dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n",
             m->name().chars(), sid, 0);
    // A step with this flag passes without its adapters being looked at and without any allocation
    // being created.
    if (step->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES)) {
        dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 1);
        return kNoLimit;
    }
    // In mode 3 a `when` of 4 is passed on as 0. The choice of half below treats both values
    // alike, so this changes only what the adapters are asked.
    if (cmStep::adapterMode() == 3 && when == 4) when = 0;
    int rc;
    // A step that is not idle takes the started half unless `when` is 1, 2 or 3: a running step
    // goes there with 0, but with 2 it is tested like a new one.
    if (step->state() != Step::IDLE && when != 1 && when != 2 && when != 3)
        rc = check_au_for_started_job(step, node, alloc, when, 0);
    else
        rc = check_au_for_nonstarted_job(step, node, alloc, when, 0);
    // Both halves report failure as 0, and this is where a failed result gets its scheduling
    // reason whichever half ran.
    if (rc <= 0) {
        adapter_reason(m);
        dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n", m->name().chars(),
                 sid, 0);
        dprintfx(D_NEGOTIATE, "check_adapter_usage FAILS \n");
    } else {
        dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n", m->name().chars(),
                 sid, 0);
        dprintfx(D_NEGOTIATE, "check_adapter_usage PASSES \n");
    }
    dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 2);
    return rc;
}

int Scheduler::check_au_for_nonstarted_job(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                           int mpl) {
    static const char *const fn =
        "int Scheduler::check_au_for_nonstarted_job(cmStep*, Node*, Machine_Allocation*, "
        "CvAdapter::_can_service_when, int)";
    cmMachine *m = alloc->machine;
    // Every adapter of the machine has its allocation in the placement.
    UiLink<CvAdapter> *c = nullptr;
    // This has to run before serve_requirements, which treats a missing adapter allocation as
    // fatal.
    for (CvAdapter *a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c))
        alloc->getAdapterAllocation(*a);
    int min = kNoLimit;
    CvError *errors = nullptr;
    const int satisfied = serve_requirements(step, node, alloc, when, min, &errors, true);
    if (satisfied < 0) {
        adapter_reason(m);
        dprintfx(D_NEGOTIATE,
                 "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n", fn,
                 m->name().chars(), mpl);
        // The collected errors are explained only when the machine fails as a whole. On success
        // they are dropped, since other adapters made up for them. Deleting a null chain does
        // nothing.
        if (errors != nullptr) errors->explain(D_NEGOTIATE);
        delete errors;
        return 0;
    }
    delete errors;
    dprintfx(D_NEGOTIATE, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
             fn, m->name().chars(), mpl);
    // The adapter that can serve the fewest tasks sets the count for the machine; a step without
    // adapter requirements gets kNoLimit.
    return min;
}

int Scheduler::check_au_for_started_job(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                        int mpl) {
    cmMachine *m = alloc->machine;
    NodeMachineUsage *usage = node->findMachineUsage(m);
    // No recorded usage of this machine by the node means there is nothing to serve the started
    // step with.
    if (usage == nullptr) return 0;
    int r = 0;
    for (NodeMachineUsage::AdapterEntry &e : usage->adapters()) {
        // Entries without an adapter, or whose adapter is not on this machine, are passed over and
        // do not affect the result.
        if (e.adapter == nullptr || !m->hasAdapter(e.adapter)) continue;
        alloc->getAdapterAllocation(*e.adapter);
        dprintfx(D_NEGOTIATE, " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n",
                 step->id().chars(), m->name().chars(), e.adapter->adapterName().chars(), mpl);
        r = e.adapter->canServiceStartedJob(e.usage, when, mpl);
        // One adapter that cannot serve fails the machine at once. Otherwise the value returned is
        // that of the last adapter asked, not a minimum as in the non-started half.
        if (r == 0) {
            dprintfx(D_FULLDEBUG,
                     " canServiceStartedJob failed for step %s on machine %s adapter %s mpl %d   \n",
                     step->id().chars(), m->name().chars(), e.adapter->adapterName().chars(), mpl);
            return 0;
        }
    }
    return r;
}

// The caller learns the number of tasks from `slots`; the return value is the reason code from the
// machine's check, so the 0 returned for a step with nothing to check goes together with an
// unlimited `slots`.
int Scheduler::check_rset_usage(Node *node, Machine_Allocation *alloc, int when, int &slots) {
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Entered\n");
    cmStep *step = node != nullptr ? dynamic_cast<cmStep *>(node->step()) : nullptr;
    // Nothing to check for a step that asks for no set and no cores.
    if (step == nullptr ||
        (step->_rset_req.support == RSetReq::RSET_NONE && !step->_rset_req.pcoreReq().present())) {
        slots = kNoLimit;
        dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 1);
        return 0;
    }
    if (alloc == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "mach_alloc!=__null", __FILE__, __LINE__);
    const int blocking = step->stepVars()->_blocking;
    // With blocking, the test is for at least 1 unit of `blocking` tasks; without it, both numbers
    // are the node's initiator count. Blocking 4 gives a = 1, b = 4, and 8 initiators without
    // blocking give a = b = 8.
    const int a = blocking != 0 ? 1 : node->initiatorCount(0);
    const int b = blocking != 0 ? blocking : a;
    std::vector<RSetUsage *> usages;
    int pref = alloc->pref_level;
    const int rc = alloc->machine->checkRSetUsage(step->_rset_req, a, b, usages, when, slots, pref, step);
    const McmReq &mcm = step->_rset_req.mcmReq();
    // Only a `when` of 0 records the usages in the allocation. For other values they served the
    // test alone and are just deleted; either way this method owns the RSetUsage objects.
    if (when == 0 && !usages.empty()) {
        std::vector<CpuUsage *> cpus;
        std::vector<CvAdapterUsage *> adapters;
        const bool with_adapters =
            mcm.sni_affinity != McmReq::mcm_sni_none && mcm.sni_affinity != McmReq::mcm_not_given;
        for (RSetUsage *u : usages) {
            if (CpuUsage *cu = u->cpuUsage()) {
                // The reference is taken before `u` is deleted below, so the part outlives the
                // object it came from.
                cu->get_ref("check_rset_usage");
                cpus.push_back(cu);
            }
            if (with_adapters)
                if (CvAdapterUsage *au = u->adapterUsage()) {
                    au->get_ref("check_rset_usage");
                    adapters.push_back(au);
                }
            delete u;
        }
        // Adapter usages are kept only if there are at least `a` of them and exactly one per CPU
        // usage. With a = 2, two of each are kept, but two adapter and three CPU usages lose the
        // adapters, and the CPU usages are recorded alone.
        if (int(adapters.size()) < a || adapters.size() != cpus.size()) {
            for (CvAdapterUsage *au : adapters) au->rel_ref("check_rset_usage");
            adapters.clear();
        }
        alloc->addUsages(cpus.begin(), cpus.end(), adapters.begin(), adapters.end(), slots, pref);
        // These releases match the references taken in the loop above and must wait until
        // addUsages has run.
        for (CpuUsage *cu : cpus) cu->rel_ref("check_rset_usage");
        for (CvAdapterUsage *au : adapters) au->rel_ref("check_rset_usage");
    } else {
        for (RSetUsage *u : usages) delete u;
    }
    if ((mcm.mem_affinity == McmReq::mcm_mem_pref || mcm.sni_affinity == McmReq::mcm_sni_pref) && pref < -1)
        dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", pref);
    dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             slots >= a ? "PASSES" : "FAILS", slots, rc);
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 2);
    return rc;
}

// Unlike the Scheduler's test, this one has no shortcut by flag, does not change `when` and
// matches the requirements anew whatever the step's state is.
int cm::check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when, int) {
    static const char *const fn =
        "int cm::check_adapter_usage(cmStep*, Node*, Machine_Allocation*, CvAdapter::_can_service_when, int)";
    if (alloc == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "mach_alloc!=__null", __FILE__, __LINE__);
    cmMachine *m = alloc->machine;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c))
        alloc->getAdapterAllocation(*a);
    int min = kNoLimit;
    CvError *chain = nullptr;
    const int satisfied = serve_requirements(step, node, alloc, when, min, &chain, false);
    int result = min;
    // The minimum alone does not show a failure: if one adapter serves 4 tasks but meets only 1 of
    // 2 requirements, min is 4 while `satisfied` is -2, so the result is forced to 0.
    if (satisfied < 0) {
        result = 0;
        dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
                 fn, m->name().chars());
        adapter_reason(m);
        if (chain != nullptr) chain->explain(D_NEGOTIATE);
    }
    delete chain;
    return result;
}
