// Machine summaries: building, comparing and freeing them (see
// cmMachineSummary.h). Every build runs under the machine's lock held by
// the caller.
#include "cm/model/cmMachineSummary.h"

#include <algorithm>

#include "cm/tx/CollectorCmd.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/EnergySettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Resource.h"

namespace {

// Reduces a machine's lists to ordered summaries, compares two summaries of one kind, and frees
// them. Each summary getter builds its value when its pointer is null, stores it and returns a
// reference to it; doAllSummary fills them together and cleanAllSummary drops them through
// cm_free_summaries. Lists are sorted while they are built, because the sameSummary overloads walk
// both sides in step and would otherwise report a difference for the same items in another order.
// The remaining cmMachine methods answer from the run policy, the processor managers and the
// configuration.
bool text_less(const string &a, const string &b) { return strcmpx(a.chars(), b.chars()) < 0; }
bool text_equal(const string &a, const string &b) { return strcmpx(a.chars(), b.chars()) == 0; }

}  // namespace

// ---- order and comparison ---------------------------------------------------

bool operator<(const CvMcmSummary &a, const CvMcmSummary &b) {
    // This order looks at the same fields as sameSummary does, so records that tie here are also
    // equal there and their relative order after sorting cannot matter. With equal processor
    // counts, {5:1} sorts before {5:2}, and {5:2} before {5:2, 9:1}.
    if (a.numCpus != b.numCpus) return a.numCpus < b.numCpus;
    // Lexicographic over (netId, numPorts) pairs; a shorter prefix first.
    return std::lexicographical_compare(a.numPorts.begin(), a.numPorts.end(), b.numPorts.begin(),
                                        b.numPorts.end());
}

bool sameSummary(const ResourceListSummary_t &a, const ResourceListSummary_t &b) {
    // The sizes must match before the walk, since the loop tests only i against its end and j
    // would run past a shorter b.
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!text_equal(i->first, j->first) || i->second != j->second) return false;
    return true;
}

// Names are compared by position, so a repeated name counts. Ready and not ready adapters are
// compared separately: a network with (2, 0) differs from one with (1, 1), though both have two
// adapters.
bool sameSummary(const AdapterSummary_t &a, const AdapterSummary_t &b) {
    if (a.names.size() != b.names.size()) return false;
    for (size_t k = 0; k < a.names.size(); ++k)
        if (!text_equal(a.names[k], b.names[k])) return false;
    if (a.networks.size() != b.networks.size()) return false;
    for (auto i = a.networks.begin(), j = b.networks.begin(); i != a.networks.end(); ++i, ++j)
        if (i->first != j->first || i->second.first != j->second.first ||
            i->second.second != j->second.second)
            return false;
    return true;
}

bool sameSummary(const McmMgrSummary_t &a, const McmMgrSummary_t &b) {
    if (a.size() != b.size()) return false;
    // Modules are matched by index, which relies on getMcmMgrSummary having sorted both vectors.
    // The port maps need their own size check for the inner loop to stay within b.
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].numCpus != b[k].numCpus || a[k].numPorts.size() != b[k].numPorts.size()) return false;
        for (auto i = a[k].numPorts.begin(), j = b[k].numPorts.begin(); i != a[k].numPorts.end(); ++i, ++j)
            if (i->first != j->first || i->second != j->second) return false;
    }
    return true;
}

bool sameSummary(const FeatureListSummary_t &a, const FeatureListSummary_t &b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!text_equal(a[k], b[k])) return false;
    return true;
}

// Plain equality is enough because getPoolListSummary sorts the numbers. Repeats are kept, so
// pools 1, 3, 3 differ from 1, 3.
bool sameSummary(const PoolListSummary_t &a, const PoolListSummary_t &b) { return a == b; }

bool sameSummary(const RunclassSummary_t &a, const RunclassSummary_t &b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!text_equal(i->first, j->first) || i->second.first != j->second.first ||
            i->second.second != j->second.second)
            return false;
    return true;
}

// ---- adapter counting ---------------------------------------------------------

namespace {
// One more ready (or not ready) switch adapter on the network.
void count_on_network(AdapterSummary_t &summary, unsigned long long netId, bool ready) {
    std::pair<int, int> &counts = summary.networks[netId];  // absent: (0, 0)
    if (ready)
        counts.first += 1;
    else
        counts.second += 1;
}
}  // namespace

void AdapterMgrSum::count(const char *member, unsigned long long netId, bool ready) {
    // Either name may be null here; an empty string takes its place because %s needs a valid
    // pointer.
    dprintfx(D_FULLDEBUG, "\taggFabric %s->%s, netId = %llu, isReady = %c\n", _manager ? _manager : "",
             member ? member : "", netId, ready ? 'T' : 'F');
    count_on_network(_summary, netId, ready);
}

int AdapterMgrSum::operator()(CvSwitchAdapter *member) {
    CV_ASSERT(member != nullptr);
    count(member->adapterName().chars(), member->networkId(), member->isReady());
    return 1;
}

// ---- freeing ----------------------------------------------------------------

void cm_free_summaries(const char *owner, const char *name, ResourceListSummary_t *&resources,
                       AdapterSummary_t *&adapters, McmMgrSummary_t *&mcms, FeatureListSummary_t *&features,
                       PoolListSummary_t *&pools, RunclassSummary_t *&runclasses) {
    // The pointers come in by reference, so setting them to null reaches the owner's own members.
    // For a machine, null is what makes the getter build again, and it makes a second call do
    // nothing. Each trace precedes its delete, while the address still belongs to a live object.
    if (resources != nullptr) {
        dprintfx(D_FULLDEBUG, "clean ResourceListSummary %p on %s %s\n", static_cast<void *>(resources),
                 owner, name);
        delete resources;
        resources = nullptr;
    }
    if (adapters != nullptr) {
        dprintfx(D_FULLDEBUG, "clean AdapterSummary %p on %s %s\n", static_cast<void *>(adapters), owner,
                 name);
        delete adapters;
        adapters = nullptr;
    }
    if (mcms != nullptr) {
        dprintfx(D_FULLDEBUG, "clean McmMgrSummary %p on %s %s\n", static_cast<void *>(mcms), owner, name);
        // Testing the flag first spares the walk over the modules when nothing would be printed.
        // The walk has to precede the delete because the records live inside the vector.
        if (dprintf_flag_is_set(D_FULLDEBUG))
            for (CvMcmSummary &rec : *mcms)
                dprintfx(D_FULLDEBUG, "delete CvMcmSummary %p\n", static_cast<void *>(&rec));
        delete mcms;
        mcms = nullptr;
    }
    if (features != nullptr) {
        dprintfx(D_FULLDEBUG, "clean FeatureListSummary %p on %s %s\n", static_cast<void *>(features), owner,
                 name);
        delete features;
        features = nullptr;
    }
    if (pools != nullptr) {
        dprintfx(D_FULLDEBUG, "clean PoolListSummary %p on %s %s\n", static_cast<void *>(pools), owner, name);
        delete pools;
        pools = nullptr;
    }
    if (runclasses != nullptr) {
        dprintfx(D_FULLDEBUG, "clean RunclassSummary %p on %s %s\n", static_cast<void *>(runclasses), owner,
                 name);
        delete runclasses;
        runclasses = nullptr;
    }
}

// ---- the machine's run policy ------------------------------------------------------

int cmMachine::get_max_tasks_per_machine() const {
    // Without a run policy the answer is -1 and not a limit, so a caller has to test for it before
    // using the number as a count.
    return _run_policy != nullptr ? _run_policy->max_starters : -1;
}

int cmMachine::get_dstg_max_tasks_per_machine() const {
    return _run_policy != nullptr ? _run_policy->max_dstg_starters : -1;
}

void cmMachine::summaryRunclasses(std::vector<const SummaryRunclass *> &out) const {
    // Clearing comes before the policy test, so a machine that no longer has a policy keeps no old
    // classes here. The caller's vector is only appended to, never cleared.
    policy_runclasses.clear();
    if (_run_policy == nullptr) return;
    for (const CvRunclass &rc : _run_policy->runclasses)
        policy_runclasses.push_back({rc.name, rc.flags, rc.max_initiators});
    // Addresses are taken in a second loop, after the last push_back, since growing a container
    // such as a vector can move its elements. The pointers handed out refer to policy_runclasses
    // and hold only until the next call refills it.
    for (const SummaryRunclass &rc : policy_runclasses) out.push_back(&rc);
}

// ---- the machine's summaries ------------------------------------------------------

const ResourceListSummary_t &cmMachine::getResourceListSummary() {
    // Null means "not built yet". A machine without resources gets an empty summary, not a null
    // one, so it is not walked again on the next request.
    if (resource_list_summary == nullptr) {
        dprintfx(D_FULLDEBUG, "Summary ResourceList on machine %s.\n", name().chars());
        ResourceListSummary_t *sum = new ResourceListSummary_t;
        // A null cursor starts the walk at the first element; next() advances it through the
        // reference.
        UiLink<CvResource> *c = nullptr;
        for (CvResource *r = resources().next(c); r != nullptr; r = resources().next(c)) {
            // RDMA is left out, so machines that differ only in that resource have equal resource
            // summaries.
            if (text_equal(r->name(), string("RDMA"))) continue;
            const unsigned long long initial = r->initial();
            (*sum)[r->name()] = initial;  // a later one of the same name wins
            dprintfx(D_FULLDEBUG, "\t%s(%llu)\n", r->name().chars(), initial);
        }
        // The member is set only after the walk, so it never points to a half-filled summary.
        resource_list_summary = sum;
    }
    return *resource_list_summary;
}

const AdapterSummary_t &cmMachine::getAdapterSummary() {
    if (adapter_summary == nullptr) {
        dprintfx(D_FULLDEBUG, "Summary Adapter on machine %s.\n", name().chars());
        AdapterSummary_t *sum = new AdapterSummary_t;
        UiLink<CvAdapter> *c = nullptr;
        for (CvAdapter *a = adapters().next(c); a != nullptr; a = adapters().next(c)) {
            // The order of the tests matters. Non-switch and striped adapters are kept by name,
            // and a striped one goes here even if it is also a switch adapter. The manager test
            // must precede the last branch, which would count the manager as a single adapter.
            if (!a->isType(CV_SWITCH_ADAPTER) || a->isType(CV_STRIPED_ADAPTER)) {
                sum->names.push_back(a->adapterName());
                dprintfx(D_FULLDEBUG, "\tnonSwitchAdp/striped %s\n", a->adapterName().chars());
            } else if (a->isType(CV_ADAPTER_MANAGER)) {
                CvAdapterManager *mgr = dynamic_cast<CvAdapterManager *>(a);
                CV_ASSERT(mgr != nullptr);
                // The functor writes straight into *sum, and the manager itself is not counted,
                // only the members it visits. Two ready members and one not ready on network 7
                // give networks[7] = (2, 1); a separate ready switch adapter on 7 makes it (3, 1).
                AdapterMgrSum count(*sum, mgr->adapterName().chars());
                mgr->traverse(count);
            } else {
                CvSwitchAdapter *sw = dynamic_cast<CvSwitchAdapter *>(a);
                CV_ASSERT(sw != nullptr);
                const unsigned long long net = sw->networkId();
                const bool ready = sw->isReady();
                dprintfx(D_FULLDEBUG, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n",
                         sw->adapterName().chars(), net, ready ? 'T' : 'F');
                count_on_network(*sum, net, ready);
            }
        }
        // Only the names need sorting; the networks are keyed by network id and come out in that
        // order.
        std::sort(sum->names.begin(), sum->names.end(), text_less);
        adapter_summary = sum;
    }
    return *adapter_summary;
}

const McmMgrSummary_t &cmMachine::getMcmMgrSummary() {
    if (mcm_mgr_summary == nullptr) {
        dprintfx(D_FULLDEBUG, "Summary McmMgr on machine %s.\n", name().chars());
        McmMgrSummary_t *sum = new McmMgrSummary_t;
        // A machine without a module manager gets an empty summary, which equals that of a machine
        // whose manager has no modules.
        if (_mcm_manager != nullptr) {
            McmManager::iterator it;
            for (CvMcm *mcm = _mcm_manager->getFirstMCM(it); mcm != nullptr;
                 mcm = _mcm_manager->getNextMCM(it)) {
                CvMcmSummary rec;
                // The processor count is the number of bits set in the module's processor array.
                rec.numCpus = mcm->cpuBArray().ones();
                // Every adapter of the module counts as one port whether it is ready or not,
                // unlike in the adapter summary. Two adapters on network 5 and one on 9 give {5:2,
                // 9:1}.
                for (CvSwitchAdapter *a : mcm->adapters()) {
                    CV_ASSERT(a != nullptr);
                    const unsigned long long net = a->networkId();
                    int &ports = rec.numPorts[net];  // 0 when first seen
                    ports += 1;
                    dprintfx(D_FULLDEBUG,
                             "\tCvMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                             rec.numCpus, net, ports, a->adapterName().chars());
                }
                sum->push_back(std::move(rec));
            }
        }
        // Sorting with the operator< above makes the result independent of the order in which the
        // manager lists its modules.
        std::sort(sum->begin(), sum->end());
        mcm_mgr_summary = sum;
    }
    return *mcm_mgr_summary;
}

const FeatureListSummary_t &cmMachine::getFeatureListSummary() {
    if (feature_list_summary == nullptr) {
        dprintfx(D_FULLDEBUG, "Summary FeatureList on machine %s.\n", name().chars());
        const Vector<string> &features = feature_list();
        FeatureListSummary_t *sum = new FeatureListSummary_t;
        sum->reserve(features.size());
        for (int i = 0; i < features.size(); ++i) sum->push_back(features[i]);
        // Sorting makes the order of the feature list irrelevant; repeated features stay and count
        // in the comparison.
        std::sort(sum->begin(), sum->end(), text_less);
        feature_list_summary = sum;
    }
    return *feature_list_summary;
}

const PoolListSummary_t &cmMachine::getPoolListSummary() {
    if (pool_list_summary == nullptr) {
        dprintfx(D_FULLDEBUG, "Summary PoolList on machine %s.\n", name().chars());
        const Vector<int> &pools = pool_list();
        PoolListSummary_t *sum = new PoolListSummary_t;
        sum->reserve(pools.size());
        for (int i = 0; i < pools.size(); ++i) sum->push_back(pools[i]);
        std::sort(sum->begin(), sum->end());
        pool_list_summary = sum;
    }
    return *pool_list_summary;
}

const RunclassSummary_t &cmMachine::getRunclassSummary() {
    if (runclass_summary == nullptr) {
        dprintfx(D_FULLDEBUG, "Summary Runclass on machine %s.\n", name().chars());
        RunclassSummary_t *sum = new RunclassSummary_t;
        // Without a run policy the summary stays empty, the same as for a policy that lists no
        // classes.
        if (hasRunPolicy()) {
            std::vector<const SummaryRunclass *> classes;
            summaryRunclasses(classes);
            // Name, flags and initiators are copied into the map, so the summary does not depend
            // on policy_runclasses afterwards. If a name occurs twice, the later class replaces
            // the earlier one.
            for (const SummaryRunclass *rc : classes) {
                CV_ASSERT(rc != nullptr);
                (*sum)[rc->name] = std::make_pair(rc->flags, rc->initiators);
                dprintfx(D_FULLDEBUG, "\trunpolicy, <%s, %d, %d>\n", rc->name.chars(), rc->flags,
                         rc->initiators);
            }
        }
        runclass_summary = sum;
    }
    return *runclass_summary;
}

void cmMachine::doAllSummary() {
    // The returned references are ignored; the calls are made so that later readers find the
    // summaries already built.
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    // The expression is fetched only while its text is empty, which is the value cleanAllSummary
    // gives it.
    if (start_expr_text.empty()) getSTARTExpr();
}

void cmMachine::cleanAllSummary() {
    // References obtained earlier from the six getters dangle after this call, so no reader may
    // still hold one.
    cm_free_summaries("machine", name().chars(), resource_list_summary, adapter_summary, mcm_mgr_summary,
                      feature_list_summary, pool_list_summary, runclass_summary);
    // These two are plain values, not pointers, so cm_free_summaries does not cover them and they
    // are reset here.
    pcore_sibling_count = -1;
    start_expr_text = "";
}

int cmMachine::get_smt_state() const {
    // The processor manager's owner is asked first and the module manager's only if that is
    // missing. Both the manager and its owner may be null.
    if (_cpu_manager != nullptr && _cpu_manager->owner() != nullptr) return _cpu_manager->owner()->smtState();
    if (_mcm_manager != nullptr && _mcm_manager->owner() != nullptr) return _mcm_manager->owner()->smtState();
    return SMT_NOT_SUPPORTED;
}

string cmMachine::machineModeText() const {
    // A mode set on the machine itself wins over the configuration stanza, and "general" is used
    // when neither gives one.
    if (!_machine_mode.empty()) return _machine_mode;
    CvStanza *stanza = CvConfigTree::get_stanza(name().chars(), CV_MACHINE);
    if (stanza == nullptr) return string("general");  // the keyword's default
    const char *mode = stanza->get_string(KW_MACHINE_MODE);
    string text(mode ? mode : "general");
    // The reference is released only after text has been made, because mode comes from the stanza
    // and may not outlive it. The early return above has no stanza to release.
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return text;
}

string cmMachine::powerModeText() const { return string(cv_power_mode_name(_power_mode)); }

Vector<string> cmMachine::reservationIds() {
    // The list built here belongs to this method: it is copied, then deleted, and the caller gets
    // a vector of its own.
    Vector<string> *list = build_reservation_list();
    Vector<string> ids(*list);
    delete list;
    return ids;
}
