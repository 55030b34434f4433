// The negotiator's processor managers (see cmCpuManagers.h).
#include "cm/model/cmCpuManagers.h"

#include <algorithm>
#include <cmath>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepScheduleResult.h"

// Keeps account of the CPUs, modules and processor cores of a machine and finds CPU sets for the
// tasks of a step. A search enters at a manager's check_usage: the module manager asks the core or
// the CPU manager for each module, and the core manager asks the CPU manager for each group of
// cores. With `when` 0 the search respects CPUs in use; with 1 it treats the machine as idle.
// Bookings are gathered as a requirement, then applied to the real state or the virtual spaces.
// "Decrease" means fewer resources left, so used CPUs and task counts grow.
bool cm_consumable_cpus_scheduled() {
    CvCluster *c = CvConfigTree::cluster();
    if (c == nullptr) return false;
    for (const string &r : c->get_list(KW_SCHEDULE_BY_RESOURCES))
        if (r.icmp("ConsumableCpus") == 0) return true;
    return false;
}

namespace {

VirtualSpaceTable &vs() { return virtual_spaces(); }

bool consumable(const CpuOwner *o) { return o != nullptr && o->isConsumableCpusEnabled(); }
SmtStateType smt(const CpuOwner *o) { return o != nullptr ? o->smtState() : SMT_NOT_SUPPORTED; }
const char *owner_name(const CpuOwner *o) { return o != nullptr ? o->cpuOwnerName() : ""; }

// Null both when the owner is missing and when its manager is of another type; callers treat the
// two alike.
const cmCpuManager *cpu_mgr(const CpuOwner *o) {
    return o != nullptr ? dynamic_cast<const cmCpuManager *>(o->cpuManager()) : nullptr;
}
const cmPCoreManager *pcore_mgr(const CpuOwner *o) {
    return o != nullptr ? dynamic_cast<const cmPCoreManager *>(o->pcoreManager()) : nullptr;
}

// True when the two sets share at least one CPU; works on a copy, so neither argument changes.
bool meets(const BitArray &a, const BitArray &b) {
    BitArray c = a;
    c &= b;
    return c.ones() > 0;
}

// Highest set position, -1 when none.
int highest(const BitArray &b) {
    int last = -1;
    for (int k = b.next_set(0); k >= 0; k = b.next_set(k + 1)) last = k;
    return last;
}

// Frees the usages and empties the list, so a second call on the same list does nothing.
void delete_usages(std::vector<CpuUsage *> &v) {
    for (CpuUsage *u : v) delete u;
    v.clear();
}

int exit_trace(const char *fn, int point, int rc) {
    dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", fn, point);
    return rc;
}

// The text of the owner's used CPUs within `cpus`.
string used_within(const CpuOwner *o, const BitArray &cpus) {
    if (o == nullptr || o->cpuManager() == nullptr) return string("");
    BitArray b = o->cpuManager()->usedCpusBArray().real();
    b &= cpus;
    return b.to_string();
}

}  // namespace

// ============================================================================
// cmCpuManager
// ============================================================================

cmCpuManager::cmCpuManager() : last_cpu(-1) { _used_cpus.clearAll(); }

cmCpuManager::~cmCpuManager() {}

// A CPU counts as used if it is taken in any virtual space from rangeFirst to rangeLast. With a
// window of 0 to 3, a CPU taken only in space 2 is therefore not free for a task that has to run
// through the whole window.
BitArray cmCpuManager::windowUsed() const { return _used_cpus.windowUnion(vs().rangeFirst, vs().rangeLast); }

BitArray cmCpuManager::freeCpus() const {
    BitArray f = _avail_cpus;
    f -= windowUsed();
    return f;
}

// Returns how many tasks, up to `limit`, can be placed on the offered CPUs, and appends one new
// usage per task to `usages`; the caller owns them. With consumable CPUs each CPU goes to one
// task; otherwise tasks may share CPUs. A cpus_per_task of 0 puts no demand on CPUs, and each
// usage then carries the whole offered set.
int cmCpuManager::check_usage(const int &cpus_per_task, const int &needed, const int &limit,
                              std::vector<CpuUsage *> &usages, const BitArray *mask, const int &when) const {
    static const char *const fn = "cmCpuManager::check_usage";
    dprintfx(D_PERF_DETAIL, "%s: Entered\n", fn);
    const int cpt = cpus_per_task;
    BitArray offered = _avail_cpus;
    if (mask != nullptr) offered &= *mask;
    if (offered.ones() == 0) return exit_trace(fn, 1, 0);

    const bool cons = consumable(_owner);
    int result = 0;
    if (when == 1) {
        result = limit;
        // Whole tasks only: 16 offered CPUs at 3 per task give 5, even if the limit is 10. CPUs in
        // use are ignored here because the question is whether the idle machine could do it.
        if (cons && cpt != 0) result = std::min(limit, offered.ones() / cpt);
    }

    if (when == 0) {
        // The mask is not applied to the free CPUs: `offered` carries it.
        const BitArray free = freeCpus();
        if (cons) {
            // Consumable CPUs must be free: of 8 offered CPUs with 5 free, 2 per task gives 2
            // tasks and one CPU is left over.
            if (cpt != 0) offered &= free;
            result = cpt != 0 ? std::min(limit, offered.ones() / cpt) : limit;
        } else if (cpt != 0) {
            // Shared CPUs: the free ones first, then busy ones in cyclic
            // order after the CPU given back last, so that successive
            // steps spread over the machine.
            BitArray pick = offered;
            pick &= free;
            // Example: 8 CPUs, 0 to 2 free, last_cpu 4, 2 per task, limit 3. The free CPUs make 1
            // task; the walk adds 5 and 6 for the second, then 7, wraps, and adds 3 for the third.
            // The odd free CPU does not count towards `possible`.
            int possible = pick.ones() / std::max(cpt, 1);
            const int n = _avail_cpus.size();
            int k = last_cpu + 1;
            int added = 0;
            int iterations = 0;
            while (possible < limit) {
                if (k >= n) {
                    // Without a CPU given back the walk began at 0, so reaching the end means that
                    // every CPU has been looked at.
                    if (last_cpu == -1) break;
                    k = 0;
                }
                // Back at the starting point: the circle is complete and no further CPU can be
                // added.
                if (k == last_cpu) break;
                if (offered.test(k) && !pick.test(k)) {
                    pick.set(k);
                    if (++added == cpt) {
                        ++possible;
                        added = 0;
                    }
                }
                ++k;
                if (iterations++ > MAX_ITERATIONS) break;
            }
            // Narrowed to the picked CPUs only if they are enough for the needed tasks; otherwise
            // the tasks spread over all offered CPUs. The count is the limit either way, since
            // shared CPUs can serve several tasks.
            if (needed <= possible) offered = pick;
            result = limit;
        } else {
            result = limit;
        }
    }

    if (result >= needed && result > 0) {
        // Every usage built is counted; a count the CPUs cannot back is cut
        // to what was built (see below).
        int built = 0;
        int iterations = 0;
        if (cpt == 0) {
            // Each task gets its own usage object although the CPU sets are equal, because each
            // one is owned and deleted separately.
            while (built < result && iterations++ <= MAX_ITERATIONS) {
                usages.push_back(new CpuUsage(offered));
                ++built;
            }
        } else {
            // Gathers CPUs in ascending order and closes a usage at every cpt-th one. Shared CPUs
            // are handed out again after a wrap, and a half-filled set is carried across it: CPUs
            // 0, 1, 2 at 2 per task give {0,1}, {0,2}, {1,2}.
            BitArray current(offered.size());
            const int n = offered.size();
            int k = 0;
            while (built < limit) {
                if (k >= n) {
                    // A consumable CPU must not be given to a second task, so the walk ends after
                    // one pass and an incomplete last set is dropped.
                    if (cons) break;
                    k = 0;
                }
                if (offered.test(k)) {
                    current.set(k);
                    if (current.ones() == cpt) {
                        usages.push_back(new CpuUsage(current));
                        current.clear_all();
                        ++built;
                    }
                }
                ++k;
                // Needed when fewer CPUs are offered than one shared task wants: with 1 CPU and 2
                // per task the set never fills, and the wrapping walk would have no other end.
                if (iterations++ > MAX_ITERATIONS) break;
            }
        }
        // A count without the usages to bind it (too few CPUs to make even
        // one task of cpus_per_task, or the walk's bound reached) would make
        // the caller place tasks it cannot bind.
        if (built < result) result = built;
    }

    // With a mask the caller is asking about one module or group of cores, where a shortfall is
    // normal: it gets the partial count and no message is stored. Without a mask the answer is for
    // the whole machine, and too few tasks count as none.
    if (result < needed && mask == nullptr) {
        StepScheduleResult::storeMachineResult(
            826,
            "This machine cannot not meet the %s request of this step. The number of tasks meeting the "
            "requirement = %d, needed = %d.",
            "RSet/CPU", result, needed);
        result = 0;
    }
    return exit_trace(fn, 2, result);
}

// True only if three overlaps are empty: the gathered requirement with CPUs used in the window,
// the usage with those used CPUs, and the usage with the requirement. A null usage leaves just the
// first test.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage *usage) const {
    const BitArray window_used = windowUsed();
    BitArray req_used = window_used;
    req_used &= _used_cpus.requirement();
    BitArray cu_used(0), cu_req(0);
    if (usage != nullptr) {
        cu_used = usage->cpuBArray();
        cu_used &= window_used;
        cu_req = usage->cpuBArray();
        cu_req &= _used_cpus.requirement();
    }
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(
            D_FULLDEBUG,
            "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
            __PRETTY_FUNCTION__, window_used.to_string().chars(), req_used.to_string().chars(),
            cu_used.to_string().chars(), cu_req.to_string().chars());
    return req_used.ones() == 0 && cu_used.ones() == 0 && cu_req.ones() == 0;
}

void cmCpuManager::initializeRequirementsOnResources() { _used_cpus.requirement().clear_all(); }

// Only notes the CPUs; nothing is booked until one of the ByRequirements methods applies them. The
// requirement is a set, so adding the same CPU twice leaves it as if added once. The arrays are
// grown first to hold the positions of the usage.
void cmCpuManager::increaseRequirementsOnResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    _used_cpus.grow(usage->cpuBArray().size());
    _used_cpus.requirement() |= usage->cpuBArray();
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    _used_cpus.grow(usage->cpuBArray().size());
    _used_cpus.requirement() -= usage->cpuBArray();
}

// A task that really starts takes its CPUs now and in each virtual space from 0 to rangeLast, so
// that later spaces do not show them as free.
void cmCpuManager::decreaseRealResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    const BitArray &cpus = usage->cpuBArray();
    _used_cpus.grow(cpus.size());
    _used_cpus.real() |= cpus;
    for (int n = 0; n <= vs().rangeLast; ++n) _used_cpus.space(n) |= cpus;
}

// Undoes decreaseRealResources for the same usage. The highest CPU given back becomes last_cpu,
// from which check_usage starts picking busy CPUs; an empty usage leaves it unchanged.
void cmCpuManager::increaseRealResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    const BitArray &cpus = usage->cpuBArray();
    int h = highest(cpus);
    if (h >= 0) last_cpu = h;
    _used_cpus.grow(cpus.size());
    _used_cpus.real() -= cpus;
    for (int n = 0; n <= vs().rangeLast; ++n) _used_cpus.space(n) -= cpus;
}

// Books the gathered requirement in the real state and in spaces 0 to rangeLast. The requirement
// itself stays, so initializeRequirementsOnResources has to clear it before the next step is
// gathered.
void cmCpuManager::decreaseRealResourcesByRequirements() {
    const BitArray req = _used_cpus.requirement();
    _used_cpus.real() |= req;
    for (int n = 0; n <= vs().rangeLast; ++n) _used_cpus.space(n) |= req;
}

// Touches just the spaces of the current window; the real state and the spaces outside the window
// keep their figures.
void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    const BitArray req = _used_cpus.requirement();
    for (int n = vs().rangeFirst; n <= vs().rangeLast; ++n) _used_cpus.space(n) |= req;
}

// The reverse of decreaseVirtualResourcesByRequirements: it expects the same requirement and the
// same window, otherwise other CPUs or spaces would be freed.
void cmCpuManager::increaseVirtualResourcesByRequirements() {
    const BitArray req = _used_cpus.requirement();
    for (int n = vs().rangeFirst; n <= vs().rangeLast; ++n) _used_cpus.space(n) -= req;
}

// Space 0 starts as a copy of the real state and space i as a copy of space i - 1, so spaces have
// to be set up in ascending order. If the previous space does not exist, the new one starts with
// no CPU used. A negative index is ignored.
void cmCpuManager::initializeVirtualResources(int i) {
    if (i < 0) return;
    BitArray from(_used_cpus.size());
    if (i == 0) {
        from = _used_cpus.real();
    } else if (const BitArray *prev = _used_cpus.findSpace(i - 1)) {
        from = *prev;
    }
    _used_cpus.space(i) = from;
}

// ============================================================================
// cmMcm
// ============================================================================

cmMcm::operator string() const {
    if (cm_consumable_cpus_scheduled()) {
        string s;
        s.sprintf("Tasks Running = %d", _tasks.getReal());
        return s;
    }
    return used_within(_owner, _cpus);
}

bool cmMcm::meets(const CpuUsage *usage) const {
    // The leading :: selects the helper on two bit arrays; inside the class the plain name would
    // find this method instead.
    return usage != nullptr && ::meets(usage->cpuBArray(), _cpus);
}

void cmMcm::initializeRequirementsOnResources() { _tasks.resetRequirement(); }

// Counts tasks, not CPUs: a usage with 4 CPUs in this module adds 1. A usage that spans two
// modules adds 1 to each of them.
void cmMcm::increaseRequirementsOnResources(CpuUsage *usage) {
    if (meets(usage)) _tasks.increaseRequirement(1);
}

void cmMcm::decreaseRequirementsOnResources(CpuUsage *usage) {
    if (meets(usage)) _tasks.decreaseRequirement(1);
}

// _tasks holds what is in use, so taking resources away raises it; increaseRealResources lowers it
// by the same test, which keeps the two in balance for the same usage.
void cmMcm::decreaseRealResources(CpuUsage *usage) {
    if (meets(usage)) _tasks.increaseReal(1, vs().rangeLast);
}

void cmMcm::increaseRealResources(CpuUsage *usage) {
    if (meets(usage)) _tasks.decreaseReal(1, vs().rangeLast);
}

void cmMcm::decreaseRealResourcesByRequirements() { _tasks.decreaseRealResourcesByRequirements(); }
void cmMcm::decreaseVirtualResourcesByRequirements() { _tasks.decreaseVirtualResourcesByRequirements(); }
void cmMcm::increaseVirtualResourcesByRequirements() { _tasks.increaseVirtualResourcesByRequirements(); }
void cmMcm::initializeVirtualResources(int i) { _tasks.resetVirtual(i); }

// ============================================================================
// cmMcmManager
// ============================================================================

#define CM_FOR_EACH_MCM(call) \
    for (CvMcm * m : _mcms)   \
        if (cmMcm *cm_m = dynamic_cast<cmMcm *>(m)) cm_m->call

// These methods hand the call to each module of type cmMcm; a module of another type is skipped.
// Which modules a usage concerns is decided by cmMcm::meets, not here.
void cmMcmManager::initializeRequirementsOnResources() {
    CM_FOR_EACH_MCM(initializeRequirementsOnResources());
}
void cmMcmManager::increaseRequirementsOnResources(CpuUsage *u) {
    CM_FOR_EACH_MCM(increaseRequirementsOnResources(u));
}
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage *u) {
    CM_FOR_EACH_MCM(decreaseRequirementsOnResources(u));
}
void cmMcmManager::decreaseRealResources(CpuUsage *u) { CM_FOR_EACH_MCM(decreaseRealResources(u)); }
void cmMcmManager::increaseRealResources(CpuUsage *u) { CM_FOR_EACH_MCM(increaseRealResources(u)); }
void cmMcmManager::decreaseRealResourcesByRequirements() {
    CM_FOR_EACH_MCM(decreaseRealResourcesByRequirements());
}
void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    CM_FOR_EACH_MCM(decreaseVirtualResourcesByRequirements());
}
void cmMcmManager::increaseVirtualResourcesByRequirements() {
    CM_FOR_EACH_MCM(increaseVirtualResourcesByRequirements());
}
void cmMcmManager::initializeVirtualResources(int i) { CM_FOR_EACH_MCM(initializeVirtualResources(i)); }

#undef CM_FOR_EACH_MCM

// Turns a module id into its position in _mcms. The count and usage lists of a search are indexed
// by that position, since ids need not be consecutive. An unknown id gives -1, which callers skip.
int cmMcmManager::indexOf(int id) const {
    int i = 0;
    for (CvMcm *m : _mcms) {
        if (m->mcmId() == id) return i;
        ++i;
    }
    return -1;
}

// A resource is named as lacking when its affinity is required and no module has any count left;
// an empty list counts as all zero. check_usage compares the last, general text literally, so the
// two strings must stay equal.
string cmMcmManager::determineLackingResource(const McmReq &req, const std::vector<int> &cpu_counts,
                                              const std::vector<int> &adp_counts) {
    auto all_zero = [](const std::vector<int> &v) {
        for (int x : v)
            if (x != 0) return false;
        return true;
    };
    const bool cpu = req.mem_affinity == McmReq::mcm_mem_req && all_zero(cpu_counts);
    const bool adp = req.sni_affinity == McmReq::mcm_sni_req && all_zero(adp_counts);
    if (cpu && adp) return string("memory/adapter affinity(cpu & adapter)");
    if (cpu) return string("memory/adapter affinity(cpu)");
    if (adp) return string("memory/adapter affinity(adp)");
    return string("memory/adapter affinity");
}

// Steps through the ids in list order: with 0, 2, 5 the combination goes {0}, {2}, {5}, then
// false. It also refuses a combination of any other size or with an id not in the list, and then
// leaves it unchanged.
bool cmMcmManager::getNextSingleMcmCombination(const std::vector<int> &all_ids,
                                               std::vector<int> &combination) {
    if (combination.size() != 1) return false;
    auto it = std::find(all_ids.begin(), all_ids.end(), combination[0]);
    if (it == all_ids.end() || it + 1 == all_ids.end()) return false;
    combination[0] = *(it + 1);
    return true;
}

// Goes through all combinations of one size, then starts the next size: ids 0, 1, 2 give {0,1},
// {0,2}, {1,2}, {0,1,2}, then false. Both lists are sorted in place, so the caller's all_ids may
// lose its module order.
bool cmMcmManager::getNextMultiMcmCombination(std::vector<int> &all_ids, std::vector<int> &combination) {
    std::sort(all_ids.begin(), all_ids.end());
    std::sort(combination.begin(), combination.end());
    if (next_combination(all_ids.begin(), all_ids.end(), combination.begin(), combination.end(),
                         static_cast<int>(combination.size())))
        return true;
    if (combination.size() < all_ids.size()) {
        size_t k = combination.size() + 1;
        combination.assign(all_ids.begin(), all_ids.begin() + static_cast<long>(k));
        return true;
    }
    return false;
}

// One search for tasks within `mask`: the CPU manager with the request's
// CPUs per task when there is no core part; with a core part the core
// manager when `core_search`, else the CPU manager with the core part's
// count per task. Usages go to `list`.
int cmMcmManager::countOneModule(const McmReq &req, int limit, std::vector<CpuUsage *> &list,
                                 const BitArray *mask, int when, bool core_search) const {
    // All searches here ask for at least 1 task, so a module that can take some but not all tasks
    // still reports its partial count. A missing manager gives 0.
    const cmCpuManager *cpu = cpu_mgr(_owner);
    const PCoreReq *core = req.owner() != nullptr ? &req.owner()->pcoreReq() : nullptr;
    if (core == nullptr || !core->present()) {
        if (cpu == nullptr) return 0;
        return cpu->check_usage(req.cpuReq(), 1, limit, list, mask, when);
    }
    if (core_search) {
        const cmPCoreManager *pc = pcore_mgr(_owner);
        if (pc == nullptr) return 0;
        int met = 0;
        return pc->check_usage(*core, 1, limit, list, mask, when, met);
    }
    if (cpu == nullptr) return 0;
    return cpu->check_usage(core->per_task, 1, limit, list, mask, when);
}

// Fills lists parallel to _mcms: entry i holds what module i could take on its own, each tried
// with the full limit. The adapter lists stay empty when the request says nothing about adapter
// affinity, so users of the lists check their size before indexing.
void cmMcmManager::createSingleMcmUsages(std::vector<int> &cpu_counts, CpuUsageLists &cpu_usages,
                                         std::vector<int> &adp_counts, AdapterUsageLists &adp_usages,
                                         const McmReq &req, int limit, int when) const {
    cpu_counts.clear();
    cpu_usages.clear();
    adp_counts.clear();
    adp_usages.clear();
    const PCoreReq *core = req.owner() != nullptr ? &req.owner()->pcoreReq() : nullptr;
    const bool core_search =
        core != nullptr && core->present() && (smt(_owner) == SMT_ENABLED || core->cpus_per_core != 0);
    for (CvMcm *m : _mcms) {
        const BitArray mask = m->cpuBArray();
        cpu_usages.emplace_back();
        cpu_counts.push_back(countOneModule(req, limit, cpu_usages.back(), &mask, when, core_search));
        if (req.sni_affinity != McmReq::mcm_sni_none && req.sni_affinity != McmReq::mcm_not_given) {
            std::vector<CvAdapterUsage *> found;
            int n = _owner != nullptr
                        ? _owner->checkAffinityAdapterUsage(req.adpReq(), limit, found, m->adapters(), when)
                        : 0;
            // Holds each adapter usage for the search; the reference is given back in
            // collectMcmUsages once the usage has been taken from its list, or else in
            // deleteSingleMcmUsages.
            for (CvAdapterUsage *a : found) a->get_ref(__PRETTY_FUNCTION__);
            adp_counts.push_back(n);
            adp_usages.push_back(found);
        }
    }
}

// Adds up what the modules of the combination offer. With CPU counts 3 and 2 and adapter counts 1
// and 1 the answer is 2 if adapters matter and 5 if not. The sums are cut to the largest int,
// because each count may be as high as the limit.
int cmMcmManager::checkSingleMcmUsages(const std::vector<int> &cpu_counts, const std::vector<int> &adp_counts,
                                       const std::vector<int> &combination, const McmReq &req) const {
    long cpu = 0, adp = 0;
    for (int id : combination) {
        int i = indexOf(id);
        if (i < 0) continue;
        if (static_cast<size_t>(i) < cpu_counts.size()) cpu += cpu_counts[static_cast<size_t>(i)];
        if (static_cast<size_t>(i) < adp_counts.size()) adp += adp_counts[static_cast<size_t>(i)];
    }
    if (cpu > 2147483647L) cpu = 2147483647L;
    if (adp > 2147483647L) adp = 2147483647L;
    if (req.sni_affinity != McmReq::mcm_sni_none && req.sni_affinity != McmReq::mcm_not_given)
        return static_cast<int>(cpu >= adp ? adp : cpu);
    return static_cast<int>(cpu);
}

// Looks for tasks whose CPUs may lie across the modules of the combination. This is allowed only
// when neither affinity is required and at least one is a preference; otherwise the list is just
// emptied and 0 returned. CPUs in `taken` are left out because earlier rounds of the same search
// gave them away.
int cmMcmManager::check_createMultiMcmsUsages(std::vector<CpuUsage *> &multi, const BitArray &taken,
                                              const std::vector<int> &combination, const McmReq &req,
                                              int limit, int when) const {
    delete_usages(multi);
    if (req.mem_affinity == McmReq::mcm_mem_req || req.sni_affinity == McmReq::mcm_sni_req) return 0;
    if (req.mem_affinity != McmReq::mcm_mem_pref && req.sni_affinity != McmReq::mcm_sni_pref) return 0;
    const CpuManager *c = _owner != nullptr ? _owner->cpuManager() : nullptr;
    BitArray set(c != nullptr ? c->cpuCount() : 0);
    for (int id : combination)
        if (CvMcm *m = getMCM(id)) set |= m->cpuBArray();
    set -= taken;
    const PCoreReq *core = req.owner() != nullptr ? &req.owner()->pcoreReq() : nullptr;
    const bool core_search =
        core != nullptr && core->present() && (smt(_owner) == SMT_ENABLED || core->cpus_per_core != 0);
    int n = countOneModule(req, limit, multi, &set, when, core_search);
    std::vector<int> ids;
    for (CpuUsage *u : multi) {
        // Records the modules each usage really touches, which may be fewer than the combination
        // holds.
        getMcmIds(u, ids);
        u->addMcmIds(ids);
    }
    return n;
}

// Takes up to n tasks out of the lists, first those inside one module, then those in `multi`. Only
// with `when` 0 are result objects built; otherwise the counts alone go down. `multi` is empty
// afterwards in both cases, and its usages are either taken over or deleted.
int cmMcmManager::collectMcmUsages(std::vector<RSetUsage *> &usages, std::vector<int> &cpu_counts,
                                   CpuUsageLists &cpu_usages, std::vector<CpuUsage *> &multi, BitArray &taken,
                                   std::vector<int> &adp_counts, AdapterUsageLists &adp_usages,
                                   const std::vector<int> &combination, const McmReq &req, int n,
                                   int when) const {
    const bool build = when == 0;
    const bool cons = req.owner() != nullptr && req.owner()->cpuReq() > 0 && consumable(_owner);
    const bool with_adapters =
        req.sni_affinity != McmReq::mcm_sni_none && req.sni_affinity != McmReq::mcm_not_given;

    long cpu_sum = 0, adp_sum = 0;
    for (int id : combination) {
        int i = indexOf(id);
        if (i < 0) continue;
        if (static_cast<size_t>(i) < cpu_counts.size()) cpu_sum += cpu_counts[static_cast<size_t>(i)];
        if (static_cast<size_t>(i) < adp_counts.size()) adp_sum += adp_counts[static_cast<size_t>(i)];
    }
    // With n 4, 3 tasks by CPU and 2 by adapter, 2 are taken if the adapter is required, since
    // each task then needs both; if it is only preferred, 3 are taken.
    long take = std::min<long>(n, cpu_sum);
    if (req.sni_affinity == McmReq::mcm_sni_req) take = std::min(take, adp_sum);

    std::vector<CpuUsage *> chosen_cpu;
    std::vector<CvAdapterUsage *> chosen_adp;
    long cpu_chosen = 0, adp_chosen = 0;
    for (int id : combination) {
        int i = indexOf(id);
        if (i < 0 || static_cast<size_t>(i) >= cpu_counts.size()) continue;
        size_t ix = static_cast<size_t>(i);
        while (cpu_chosen < take && cpu_counts[ix] > 0) {
            if (build) {
                if (cpu_usages[ix].empty()) break;
                CpuUsage *u = cpu_usages[ix].front();
                cpu_usages[ix].erase(cpu_usages[ix].begin());
                // A CPU already given to a task of this search (through a
                // usage spanning modules) is never given twice.
                if (cons && meets(u->cpuBArray(), taken)) {
                    // The count drops although nothing was chosen, so the loop moves on to the
                    // next usage and a later module can still fill the gap.
                    delete u;
                    --cpu_counts[ix];
                    continue;
                }
                u->addMcmIds(std::vector<int>(1, id));
                if (cons) taken |= u->cpuBArray();
                chosen_cpu.push_back(u);
            }
            ++cpu_chosen;
            --cpu_counts[ix];
        }
        // Adapters are drawn from the same module as the CPUs, so that the pairs made below stay
        // together where the counts allow it.
        if (with_adapters && ix < adp_counts.size()) {
            while (adp_chosen < take && adp_counts[ix] > 0) {
                if (build) {
                    if (adp_usages[ix].empty()) break;
                    chosen_adp.push_back(adp_usages[ix].front());
                    adp_usages[ix].erase(adp_usages[ix].begin());
                }
                ++adp_chosen;
                --adp_counts[ix];
            }
        }
    }

    // Usages across modules fill what is still missing up to n; the surplus is deleted, as is one
    // that meets a CPU already taken.
    for (CpuUsage *u : multi) {
        if (cpu_chosen >= n || (cons && meets(u->cpuBArray(), taken))) {
            delete u;
            continue;
        }
        if (build)
            chosen_cpu.push_back(u);
        else
            delete u;
        ++cpu_chosen;
    }
    multi.clear();

    // Tasks from `multi` have no adapter yet, so whatever the modules of the combination still
    // offer is added, up to n.
    if (with_adapters && adp_chosen < n) {
        for (int id : combination) {
            int i = indexOf(id);
            if (i < 0 || static_cast<size_t>(i) >= adp_counts.size()) continue;
            size_t ix = static_cast<size_t>(i);
            while (adp_chosen < n && adp_counts[ix] > 0) {
                if (build) {
                    if (adp_usages[ix].empty()) break;
                    chosen_adp.push_back(adp_usages[ix].front());
                    adp_usages[ix].erase(adp_usages[ix].begin());
                }
                ++adp_chosen;
                --adp_counts[ix];
            }
        }
    }

    // A required adapter limits the tasks to complete pairs; for a preferred one, tasks beyond the
    // adapters found are still placed, without an adapter.
    long placed = cpu_chosen;
    if (req.sni_affinity == McmReq::mcm_sni_req) placed = std::min(cpu_chosen, adp_chosen);

    if (build) {
        long made = 0;
        for (long i = 0; i < placed && static_cast<size_t>(i) < chosen_cpu.size(); ++i, ++made) {
            RSetUsage *r = new RSetUsage();
            CpuUsage *u = chosen_cpu[static_cast<size_t>(i)];
            // Usages from single modules were marked when chosen; this marks those from `multi`,
            // so that the next round leaves their CPUs out.
            if (cons) taken |= u->cpuBArray();
            r->setCpuUsage(u);
            // The result object now owns the usage. The null entry keeps the clean-up loop below
            // from deleting it, while usages without a partner are still deleted there.
            chosen_cpu[static_cast<size_t>(i)] = nullptr;
            if (with_adapters && static_cast<size_t>(i) < chosen_adp.size())
                r->setAdapterUsage(chosen_adp[static_cast<size_t>(i)]);
            usages.push_back(r);
        }
        for (CpuUsage *u : chosen_cpu) delete u;
        for (CvAdapterUsage *a : chosen_adp) a->rel_ref(__PRETTY_FUNCTION__);
        // The caller counts placed tasks by this figure, so it must equal the number of objects
        // added to `usages`.
        placed = made;
    }
    return static_cast<int>(placed);
}

void cmMcmManager::deleteSingleMcmUsages(CpuUsageLists &cpu_usages, AdapterUsageLists &adp_usages) {
    for (auto &l : cpu_usages) delete_usages(l);
    cpu_usages.clear();
    for (auto &l : adp_usages)
        for (CvAdapterUsage *a : l) a->rel_ref(__PRETTY_FUNCTION__);
    adp_usages.clear();
}

// Places tasks module by module, starting with the strictest reading of the request and relaxing
// one preference at a time until `limit` is reached or nothing is left to relax. Returns 0 when
// the machine can be used, including when just a preference fails, and a nonzero code when a
// requirement fails. `met` gets the number of tasks placed.
int cmMcmManager::check_usage(const McmReq &req, const int &needed, const int &limit,
                              std::vector<RSetUsage *> &usages, int when, int &met, int &pref_level) const {
    static const char *const fn = "cmMcmManager::check_usage";
    dprintfx(D_PERF_DETAIL, "%s: Entered\n", fn);
    const char *mname = owner_name(_owner);
    const SmtStateType smt_state = smt(_owner);
    const PCoreReq *core = req.owner() != nullptr ? &req.owner()->pcoreReq() : nullptr;
    const bool has_core = core != nullptr && core->present();

    // An idle machine without a required affinity: the count alone.
    if (when == 1 && req.mem_affinity != McmReq::mcm_mem_req && req.sni_affinity != McmReq::mcm_sni_req) {
        if (!consumable(_owner)) {
            met = limit;
        } else {
            // Only the count matters here: the usages are built and thrown away. `usages` and
            // `pref_level` keep what the caller passed in on this path.
            std::vector<CpuUsage *> scratch;
            bool core_search = has_core && (smt_state != SMT_NOT_SUPPORTED || core->cpus_per_core != 0);
            met = countOneModule(req, limit, scratch, nullptr, when, core_search);
            delete_usages(scratch);
        }
        dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", fn, 1);
        return met > 0 ? 0 : -1;
    }

    std::vector<int> cpu_counts, adp_counts;
    CpuUsageLists cpu_usages;
    AdapterUsageLists adp_usages;
    // Done once for the whole search. The rounds below use up these counts and lists, so a task
    // placed at a strict level is not offered again at a relaxed one.
    createSingleMcmUsages(cpu_counts, cpu_usages, adp_counts, adp_usages, req, limit, when);
    long total_l = 0;
    for (int c : cpu_counts) total_l += c;
    // Taken before any round consumes the counts; the failure branch uses it to tell a shortage of
    // CPUs from other causes.
    const int total = total_l > 2147483647L ? 2147483647 : static_cast<int>(total_l);

    std::vector<int> module_order;
    for (CvMcm *m : _mcms) module_order.push_back(m->mcmId());
    std::vector<int> all_ids = module_order;
    const int modules = static_cast<int>(all_ids.size());
    std::vector<int> combination;
    if (!all_ids.empty()) combination.push_back(all_ids[0]);

    // The working request starts at the strictest level and is relaxed one
    // preference at a time.
    McmReq work = req;
    // A preferred adapter affinity is treated as required at first; if none was asked for, that
    // stays as it is.
    work.sni_affinity =
        (req.sni_affinity == McmReq::mcm_sni_none || req.sni_affinity == McmReq::mcm_not_given)
            ? req.sni_affinity
            : McmReq::mcm_sni_req;
    work.mem_affinity =
        ((req.mem_affinity == McmReq::mcm_mem_none && req.sni_affinity == McmReq::mcm_sni_none) ||
         (req.mem_affinity == McmReq::mcm_not_given && req.sni_affinity == McmReq::mcm_not_given))
            ? req.mem_affinity
            : McmReq::mcm_mem_req;

    int placed = 0;
    int relaxed_placed = 0;
    int misses = 0;
    bool done = false;
    std::vector<CpuUsage *> multi;
    BitArray taken(0);
    int rounds = 0;
    while (!combination.empty()) {
        const bool preferring =
            work.mem_affinity == McmReq::mcm_mem_pref || work.sni_affinity == McmReq::mcm_sni_pref;
        int met_now = checkSingleMcmUsages(cpu_counts, adp_counts, combination, work);
        // CPU sets across modules are tried only when a preference has been relaxed, the
        // combination has several modules and their own tasks do not cover the rest.
        if (preferring && met_now < limit - placed && combination.size() > 1)
            met_now += check_createMultiMcmsUsages(multi, taken, combination, work, limit, when);

        int collected = 0;
        if (met_now >= 1) {
            // Distribution places one task per module and round: 5 tasks on 3 modules go 1, 1, 1
            // and then 1, 1. Without it a module is filled as far as it goes before the next is
            // tried.
            int take =
                (work.task_distribution == McmReq::mcm_distribute && combination.size() == 1) ? 1 : met_now;
            take = std::min(take, limit - placed);
            collected = collectMcmUsages(usages, cpu_counts, cpu_usages, multi, taken, adp_counts, adp_usages,
                                         combination, work, take, when);
        } else {
            delete_usages(multi);
        }
        // A combination that offers tasks but yields none (its usages ran
        // out) counts as a miss, so that the walk cannot circle forever.
        if (collected < 1) {
            ++misses;
        } else {
            placed += collected;
            if (preferring ||
                (req.sni_affinity == McmReq::mcm_sni_pref && work.sni_affinity == McmReq::mcm_sni_none))
                relaxed_placed += collected;
            // May go below zero; it is set back to 0 whenever the walk starts again at the first
            // module.
            --misses;
        }

        if (placed >= limit) {
            done = true;
            break;
        }
        if (++rounds > MAX_ITERATIONS) {
            dprintfx(D_FULLDEBUG,
                     "AFNT:#McmManager# The maximum iterations over mcm combinations reached on %s.\n",
                     mname);
            break;
        }

        bool found = false;
        if (combination.size() == 1) found = getNextSingleMcmCombination(all_ids, combination);
        if (!found && work.task_distribution == McmReq::mcm_distribute && misses < modules &&
            combination.size() == 1) {
            // Another round over the modules for distributed tasks. It is skipped when every
            // module missed in the last round (3 misses with 3 modules), because a further round
            // would find nothing either.
            combination.assign(1, all_ids[0]);
            misses = 0;
            found = true;
        } else if (!found && preferring && modules > 1) {
            // Keeps the number of combinations low: after the single modules come all pairs, then
            // the first group of three, then all modules at once. With 5 modules, the other groups
            // of three and all groups of four are left out.
            if (combination.size() < 3) {
                found = getNextMultiMcmCombination(all_ids, combination);
            } else if (combination.size() < static_cast<size_t>(modules)) {
                combination = all_ids;
                found = true;
            }
        }
        if (found) continue;

        // If both affinities are preferred, the levels are: both required, adapter preferred, both
        // preferred, and finally memory preferred with the adapter ignored. A request with only
        // required affinities has nothing to relax and ends here.
        if (work.sni_affinity == McmReq::mcm_sni_req && req.sni_affinity == McmReq::mcm_sni_pref) {
            work.sni_affinity = McmReq::mcm_sni_pref;
        } else if (work.mem_affinity == McmReq::mcm_mem_req && req.mem_affinity == McmReq::mcm_mem_pref) {
            work.mem_affinity = McmReq::mcm_mem_pref;
        } else if (work.sni_affinity == McmReq::mcm_sni_pref && req.sni_affinity == McmReq::mcm_sni_pref) {
            work.sni_affinity = McmReq::mcm_sni_none;
        } else {
            break;
        }
        // The walk over several modules may have sorted all_ids, so the module order is restored
        // before the next level starts at the first module.
        all_ids = module_order;
        combination.assign(1, all_ids[0]);
        misses = 0;
    }
    delete_usages(multi);

    // Deletes what no task took. The counts are kept, as determineLackingResource reads what
    // remains of them below.
    deleteSingleMcmUsages(cpu_usages, adp_usages);
    // 0 when each task met the strict level; if 1 of 4 tasks was placed only after relaxing, the
    // level is -1.
    pref_level = -relaxed_placed;

    if (!done && placed < needed) {
        const string reason = determineLackingResource(req, cpu_counts, adp_counts);
        pref_level = reason == "memory/adapter affinity" ? static_cast<int>(combination.size()) : 0;
        // True if any affinity is required, if none is a preference, or if cores were requested.
        // Only a request made of preferences alone gets past this with fewer tasks than needed.
        const bool requirement =
            (req.mem_affinity != McmReq::mcm_mem_pref && req.sni_affinity != McmReq::mcm_sni_pref) ||
            req.mem_affinity == McmReq::mcm_mem_req || req.sni_affinity == McmReq::mcm_sni_req || has_core;
        if (requirement) {
            // A failed requirement leaves no partial placement behind: the usages are deleted and
            // `met` is 0.
            for (RSetUsage *u : usages) delete u;
            usages.clear();
            StepScheduleResult::storeMachineResult(826,
                                                   "The \" %s \"  requirement of this job step cannot be "
                                                   "satisfied by this machine. The resource "
                                                   "requirement can be satisfied for only %d of the %d tasks "
                                                   "requested. The SMT status for this machine "
                                                   "is \" %s \". \n",
                                                   reason.chars(), 0, needed, enum_to_string(smt_state));
            met = 0;
            int rc;
            const char *network = req.adpReq() != nullptr ? req.adpReq()->networkName() : nullptr;
            if (total < needed && total < 1) {
                dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", mname);
                // -2 means that no module could take a single task, -1 that there were too few
                // CPUs.
                rc = -2;
            } else if (total < needed) {
                dprintfx(D_NEGOTIATE,
                         "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can "
                         "provid) < %d "
                         "(minimal required).\n",
                         mname, placed, needed);
                rc = -1;
            } else if (network != nullptr && strcmpx(network, "kz_single") == 0) {
                dprintfx(
                    D_NEGOTIATE,
                    "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next fabric.\n",
                    mname);
                // The modules' CPU counts would have been enough, so the caller is told that
                // another network may still work on this machine.
                rc = 1;
            } else {
                dprintfx(D_NEGOTIATE,
                         "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", mname,
                         network != nullptr ? network : "<NULL>");
                rc = -1;
            }
            dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", fn, 2);
            return rc;
        }
        StepScheduleResult::storeMachineResult(
            825,
            "The \" %s \"  preference of this job step cannot be satisfied on this machine. The resource "
            "preference "
            "can be satisfied for only %d of the %d tasks requested. This job step can run on this machine "
            "because "
            "the request is a preference. The SMT status for this machine is \" %s \". \n",
            reason.chars(), 0, needed, enum_to_string(smt_state));
    }

    dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
             mname, placed);
    // After a missed preference this can be below `needed` although the return value is 0, so the
    // caller has to look at both.
    met = placed;
    dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", fn, 3);
    return 0;
}

// ============================================================================
// cmPCore
// ============================================================================

namespace {

// A task is bound to its cores when it names a core mode and allows no fallback; such tasks are
// counted in _bound_tasks as well as in _tasks.
bool strict(const PCoreReq &req) { return req.mode != PCoreReq::PCORE_NONE && req.fallback == 0; }

}  // namespace

cmPCore::operator string() const {
    if (cm_consumable_cpus_scheduled()) {
        string s;
        s.sprintf("Tasks Running = %d", _tasks.getReal());
        return s;
    }
    return used_within(_owner, _cpus);
}

bool cmPCore::meets(const CpuUsage *usage) const {
    return usage != nullptr && ::meets(usage->cpuBArray(), _cpus);
}

void cmPCore::initializeRequirementsOnResources() {
    _tasks.resetRequirement();
    _bound_tasks.resetRequirement();
}

// The usage is not looked at: cmPCoreManager calls this only for cores the usage meets. Booking
// and giving back must pass the same request, or the two counters drift apart.
void cmPCore::increaseRequirementsOnResources(CpuUsage *, const PCoreReq &req) {
    _tasks.increaseRequirement(1);
    if (strict(req)) _bound_tasks.increaseRequirement(1);
}

void cmPCore::decreaseRequirementsOnResources(CpuUsage *, const PCoreReq &req) {
    _tasks.decreaseRequirement(1);
    if (strict(req)) _bound_tasks.decreaseRequirement(1);
}

void cmPCore::decreaseRealResources(CpuUsage *, const PCoreReq &req) {
    _tasks.increaseReal(1, vs().rangeLast);
    if (strict(req)) _bound_tasks.increaseReal(1, vs().rangeLast);
}

void cmPCore::increaseRealResources(CpuUsage *, const PCoreReq &req) {
    _tasks.decreaseReal(1, vs().rangeLast);
    if (strict(req)) _bound_tasks.decreaseReal(1, vs().rangeLast);
}

void cmPCore::decreaseRealResourcesByRequirements() {
    _tasks.decreaseRealResourcesByRequirements();
    _bound_tasks.decreaseRealResourcesByRequirements();
}

void cmPCore::decreaseVirtualResourcesByRequirements() {
    _tasks.decreaseVirtualResourcesByRequirements();
    _bound_tasks.decreaseVirtualResourcesByRequirements();
}

void cmPCore::increaseVirtualResourcesByRequirements() {
    _tasks.increaseVirtualResourcesByRequirements();
    _bound_tasks.increaseVirtualResourcesByRequirements();
}

void cmPCore::initializeVirtualResources(int i) {
    _tasks.resetVirtual(i);
    _bound_tasks.resetVirtual(i);
}

// ============================================================================
// cmPCoreManager
// ============================================================================

#define CM_FOR_EACH_CORE(call) \
    for (CvPCore * c : _cores) \
        if (cmPCore *cm_c = dynamic_cast<cmPCore *>(c)) cm_c->call
// A null usage reaches no core. A usage that covers CPUs of two cores counts as one task on each
// of them.
#define CM_FOR_EACH_CORE_MEETING(u, call)                   \
    if ((u) != nullptr)                                     \
        for (CvPCore * c : _cores)                          \
            if (cmPCore *cm_c = dynamic_cast<cmPCore *>(c)) \
                if (cm_c->meets(u)) cm_c->call

void cmPCoreManager::initializeRequirementsOnResources() {
    CM_FOR_EACH_CORE(initializeRequirementsOnResources());
}
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage *u, const PCoreReq &r) {
    CM_FOR_EACH_CORE_MEETING(u, increaseRequirementsOnResources(u, r));
}
void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage *u, const PCoreReq &r) {
    CM_FOR_EACH_CORE_MEETING(u, decreaseRequirementsOnResources(u, r));
}
void cmPCoreManager::decreaseRealResources(CpuUsage *u, const PCoreReq &r) {
    CM_FOR_EACH_CORE_MEETING(u, decreaseRealResources(u, r));
}
void cmPCoreManager::increaseRealResources(CpuUsage *u, const PCoreReq &r) {
    CM_FOR_EACH_CORE_MEETING(u, increaseRealResources(u, r));
}
void cmPCoreManager::decreaseRealResourcesByRequirements() {
    CM_FOR_EACH_CORE(decreaseRealResourcesByRequirements());
}
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    CM_FOR_EACH_CORE(decreaseVirtualResourcesByRequirements());
}
void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    CM_FOR_EACH_CORE(increaseVirtualResourcesByRequirements());
}
void cmPCoreManager::initializeVirtualResources(int i) { CM_FOR_EACH_CORE(initializeVirtualResources(i)); }

#undef CM_FOR_EACH_CORE
#undef CM_FOR_EACH_CORE_MEETING

// Takes the first c offered CPUs of each core and nothing from a core with fewer. With c 1, cores
// {0,1} and {2,3} and CPU 0 in use, the result is {1,2}. With `when` 1, CPUs in use are offered
// too; a c of 0 or less gives an empty set.
BitArray cmPCoreManager::getCpusPerPCoreMask(const int &c, const int &when) const {
    const cmCpuManager *cpu = cpu_mgr(_owner);
    BitArray offered = cpu != nullptr ? cpu->availCpusBArray() : BitArray(0);
    if (when != 1 && cpu != nullptr) offered -= cpu->windowUsed();
    BitArray result(offered.size());
    if (c <= 0) return result;
    for (CvPCore *core : _cores) {
        BitArray got(offered.size());
        int n = 0;
        const BitArray &cpus = core->cpuBArray();
        for (int k = cpus.next_set(0); k >= 0 && n < c; k = cpus.next_set(k + 1)) {
            if (offered.test(k)) {
                got.set(k);
                ++n;
            }
        }
        if (n == c) result |= got;
    }
    return result;
}

// Places tasks on groups of whole or partly used cores and returns their number, or 0 when the
// request fails. The first checks refuse requests that the SMT state rules out. `met` is written
// only when the search itself ends with too few tasks, so the caller has to initialise it.
int cmPCoreManager::check_usage(const PCoreReq &req, int needed, int limit, std::vector<CpuUsage *> &usages,
                                const BitArray *mask, int when, int &met) const {
    static const char *const fn = "cmPCoreManager::check_usage";
    dprintfx(D_PERF_DETAIL, "%s: Entered\n", fn);
    static const char *const req_fmt =
        "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the "
        "following "
        "reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks "
        "requested.\n";
    const SmtStateType smt_state = smt(_owner);
    const cmCpuManager *cpu = cpu_mgr(_owner);

    if (req.fallback == 0 && smt_state == SMT_NOT_SUPPORTED) {
        StepScheduleResult::storeMachineResult(807, req_fmt, "processor core affinity",
                                               "SMT is not support on this machine", 0, needed);
        return exit_trace(fn, 1, 0);
    }
    if (mask != nullptr && mask->ones() == 0) {
        StepScheduleResult::storeMachineResult(826,
                                               "This machine cannot meet the \" %s \" request of this step. "
                                               "The number of tasks meeting the requirement "
                                               "= %d, needed = %d .\n",
                                               "processor core affinity", 0, needed);
        return exit_trace(fn, 2, 0);
    }
    // Applies even if a fallback is allowed: a fixed number of CPUs per core has no meaning here
    // unless SMT is enabled.
    if (req.cpus_per_core != 0 && smt_state != SMT_ENABLED) {
        StepScheduleResult::storeMachineResult(807,
                                               "The \" %s \"  requirement of this job step cannot be "
                                               "satisfied on this machine because of  the following "
                                               "reason : \" %s \". The resource requirement can be satisfied "
                                               "for only %d of the %d tasks requested.\n",
                                               "processor core affinity",
                                               "SMT is not enabled on this machine", 0, needed);
        return exit_trace(fn, 3, 0);
    }

    int mode = req.mode;
    // With SMT disabled a core counts as one CPU, so asking for n CPUs is the same as asking for n
    // cores.
    if (mode == PCoreReq::PCORE_CPUS_PER_TASK && smt_state == SMT_DISABLED)
        mode = PCoreReq::PCORE_CORES_PER_TASK;
    BitArray free(cpu != nullptr ? cpu->cpuCount() : 0);
    free.set_all();
    if (cpu != nullptr) free -= cpu->windowUsed();

    // On an idle machine only consumable CPUs without a fallback can limit the count; any other
    // request gets the full limit without building usages.
    if (when == 1 && (!consumable(_owner) || req.fallback != 0)) return exit_trace(fn, 4, limit);

    // The arithmetic below reckons with two CPUs per core under SMT, so three or more cannot be
    // met.
    if (req.cpus_per_core >= 3 && req.fallback == 0) {
        dprintfx(D_FULLDEBUG, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        StepScheduleResult::storeMachineResult(807, req_fmt, "processor core affinity",
                                               "The number of cpus per core requested cannot be met", 0,
                                               needed);
        return exit_trace(fn, 5, 0);
    }

    const int per_task = req.per_task;
    if (smt_state != SMT_NOT_SUPPORTED) {
        // With SMT enabled, 2 per task gives 4 CPUs, so 5 parallel threads are refused; with SMT
        // disabled the bound is 2.
        const int threads = smt_state == SMT_ENABLED ? 2 * per_task : per_task;
        if (req.parallel_threads > threads) {
            dprintfx(
                D_FULLDEBUG,
                "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all Parallel "
                "Threads. \n");
            StepScheduleResult::storeMachineResult(
                802, req_fmt, "Parallel Threads",
                "The number of cpus from requested Cores are not enough to bind requested Parallel Threads",
                0, needed);
            return exit_trace(fn, 6, 0);
        }
    }

    // k is the number of cores one task needs at first. In core mode it equals per_task.
    // Otherwise, 5 CPUs per task need 5 cores at one CPU per core, and 3 cores (2.5 rounded up) at
    // two per core or with no number given.
    const int c = std::max(per_task, 1);
    int k;
    int cpt = c;
    if (mode == PCoreReq::PCORE_CORES_PER_TASK) {
        k = c;
    } else if (req.cpus_per_core != 0) {
        k = static_cast<int>(
            std::ceil(static_cast<float>(c) / static_cast<float>(std::min(req.cpus_per_core, 2))));
    } else {
        k = static_cast<int>(std::ceil(static_cast<float>(c) * 0.5f));
    }
    if (k < 1) k = 1;

    // Candidate cores, in list order.
    const int min_cpus = std::max(req.cpus_per_core, 1);
    std::vector<CvPCore *> candidates;
    for (CvPCore *core : _cores) {
        BitArray b = core->cpuBArray();
        if (when != 1) b &= free;
        if (mask != nullptr) b &= *mask;
        if (b.ones() >= min_cpus) candidates.push_back(core);
    }

    int total = 0;
    if (static_cast<int>(candidates.size()) >= k && cpu != nullptr) {
        // The counter belongs to one search, so values left by an earlier one are cleared first.
        for (CvPCore *core : candidates) core->setTasksRunningAcc(0);
        std::vector<CvPCore *> combination(candidates.begin(), candidates.begin() + k);
        // Empty when no number of CPUs per core is given, which is why it is applied only under
        // that condition below.
        const BitArray pmask = getCpusPerPCoreMask(req.cpus_per_core, when);
        bool done = false;
        bool have = true;
        int iterations = 0;
        while (!done && have) {
            BitArray set(cpu->cpuCount());
            for (CvPCore *core : combination) set |= core->cpuBArray();
            if (req.cpus_per_core != 0) set &= pmask;
            // Set before the module mask is applied. With cores {0,1} and {2,3} and mask {0,1,2},
            // a task needs 4 CPUs but finds 3, so a core that lies partly outside the module is
            // not accepted as whole.
            if (mode == PCoreReq::PCORE_CORES_PER_TASK) cpt = set.ones();
            if (mask != nullptr) set &= *mask;

            int n = 0;
            if (cpt >= 1 && set.ones() >= cpt) {
                n = cpu->check_usage(cpt, 1, limit, usages, &set, when);
                total += n;
                if (total >= limit) done = true;
            }
            if (n > 0) {
                for (CvPCore *core : combination) {
                    // Cores that served a task leave the candidates, so later tasks get other
                    // cores; the search starts again with the first k that remain.
                    core->setTasksRunningAcc(core->tasksRunningAcc() + 1);
                    candidates.erase(std::find(candidates.begin(), candidates.end(), core));
                }
                if (static_cast<int>(candidates.size()) < k)
                    have = false;
                else
                    combination.assign(candidates.begin(), candidates.begin() + k);
            } else {
                have = next_combination(candidates.begin(), candidates.end(), combination.begin(),
                                        combination.end(), k);
                if (!have && mode == PCoreReq::PCORE_CPUS_PER_TASK &&
                    k < static_cast<int>(candidates.size())) {
                    // CPUs may be scattered: with 2 CPUs per task, cores {0,1} and {2,3}, and CPUs
                    // 0 and 3 in use, no single core fits, but two cores together offer {1,2}. In
                    // core mode the number of cores is fixed, so k does not grow.
                    ++k;
                    combination.assign(candidates.begin(), candidates.begin() + k);
                    have = true;
                }
            }
            if (iterations++ > MAX_ITERATIONS) {
                dprintfx(
                    D_FULLDEBUG,
                    "AFNT:#cmPCoreManager# The maximium iterations over processor core combinations reached. "
                    "Could not find enough processor cores.\n");
                break;
            }
        }
        if (done) return exit_trace(fn, 7, total);
    }

    if (total < needed) {
        // Deletes everything in the list, so callers have to pass in an empty one.
        delete_usages(usages);
        if (req.fallback != 0 && cpu != nullptr) {
            // The fallback ignores core boundaries and asks the CPU manager directly, but still
            // within the module mask.
            const int fb_cpt = smt_state == SMT_ENABLED ? req.cpuReq() : per_task;
            std::vector<CpuUsage *> list;
            int n = cpu->check_usage(fb_cpt, needed, limit, list, mask, when);
            usages.insert(usages.end(), list.begin(), list.end());
            if (n >= needed) return exit_trace(fn, 8, n);
            // The usages of the failed fallback were added to the list just above, so this deletes
            // them too; only their count is kept for the message.
            delete_usages(usages);
            total = n;
        }
    }
    if (total < needed) {
        // The caller learns through `met` how many tasks would have fitted, although the return
        // value is 0.
        met = total;
        StepScheduleResult::storeMachineResult(807, req_fmt, "processor core affinity",
                                               "not enough processor cores available on this machine", total,
                                               needed);
        return exit_trace(fn, 9, 0);
    }
    return exit_trace(fn, 10, total);
}
