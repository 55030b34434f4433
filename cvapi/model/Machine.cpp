// Machines (see Machine.h).
#include "cvapi/model/Machine.h"

#include "cvapi/model/CvRunpolicy.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/ListCodec.h"

// Finds, names and counts references on machines, and keeps the state that a CvMachine sends and
// receives. Lookups go through hooks that the process installs, with the configuration's stanzas
// as the fallback in get_machine; a locked table maps extra addresses to their machines. Most
// machine data travels as plain entries of the field tables, while adapters, resources and query
// values have their own encode and decode methods. Adapter reports work in two passes:
// decodeAdapter marks what arrives and scrubAdapterList then drops what was not marked. Runpolicy
// text is likewise received first and takes effect only when applyRunpolicyText parses it.
CV_ALLOC_HOOK_DEFINE(Machine, CvMachine)

CvMachine *(*Machine::_findFcn)(const string &, const char *) = nullptr;
Semaphore *Machine::MachineSync = nullptr;
CvMachine *(*Machine::_doFindFcn)(const char *) = nullptr;

CvMachine *Machine::do_find_machine(const char *name) {
    // Without an installed hook no machine is ever found; an empty name is turned away before the
    // hook sees it.
    if (_doFindFcn == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    return _doFindFcn(name);
}

CV_FIELD_TABLE(Machine, CvConfig, CV_FIELD(Machine, _name, CV_MACHINE_NAME, "Machine"))

namespace {

// Both flags must be set before a trace is made; the lines themselves then go out under D_ALWAYS.
bool machine_traces() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

}  // namespace

int Machine::get_ref(const char *label) {
    const bool trace = machine_traces();
    string name;
    if (trace) name = _name;
    const int n = change_ref(1);
    if (trace)
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name.chars(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

int Machine::rel_ref(const char *label) {
    const bool trace = machine_traces();
    string name;
    // The name is copied while the machine surely exists: the release below may delete it, and the
    // trace still needs the name. Without tracing the copy is saved.
    if (trace) name = _name;
    const int n = change_ref(-1);
    if (n < 0) abort();
    // From here on no member may be touched; only the local copies are used.
    if (n == 0) delete this;
    if (trace)
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.chars(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

namespace {

// The extra addresses (network order) with their machine and filing count.
std::mutex g_aux_lock;
// Callers hold g_aux_lock while they use the table. It is allocated once and not destroyed, so it
// can still be used while static objects are torn down at exit.
std::map<uint32_t, std::pair<Machine *, int>> &aux_addresses() {
    static std::map<uint32_t, std::pair<Machine *, int>> *table =
        new std::map<uint32_t, std::pair<Machine *, int>>();
    return *table;
}

const char *const kAuxLabel = "Machine aux addresses";

}  // namespace

int Machine::add_aux_in_addr(const struct in_addr &addr) {
    std::lock_guard<std::mutex> g(g_aux_lock);
    auto &table = aux_addresses();
    auto it = table.find(addr.s_addr);
    if (it != table.end()) {
        // An address belongs to one machine at a time; a second machine asking for it is refused
        // and the entry stays as it was.
        if (it->second.first != this) return -1;
        // Filing an address again only raises its count. Two filings need two removals before the
        // entry goes, yet they hold a single reference on the machine.
        ++it->second.second;
        return 0;
    }
    get_ref(kAuxLabel);
    table[addr.s_addr] = std::make_pair(static_cast<Machine *>(this), 1);
    return 0;
}

int Machine::remove_aux_in_addr(const struct in_addr &addr) {
    Machine *gone = nullptr;
    {
        std::lock_guard<std::mutex> g(g_aux_lock);
        auto &table = aux_addresses();
        auto it = table.find(addr.s_addr);
        if (it == table.end()) return -1;
        // Earlier filings still stand, so the entry and its reference stay: a count of 2 becomes 1
        // and nothing is released.
        if (--it->second.second > 0) return 0;
        gone = it->second.first;
        table.erase(it);
    }
    // Released after the lock is dropped, since this can delete the machine. That may be the very
    // object this method runs on, so nothing of it is used afterwards.
    gone->rel_ref(kAuxLabel);
    return 0;
}

Machine *Machine::find_aux_in_addr(const struct in_addr &addr, const char *label) {
    std::lock_guard<std::mutex> g(g_aux_lock);
    auto &table = aux_addresses();
    auto it = table.find(addr.s_addr);
    if (it == table.end()) return nullptr;
    // The reference is taken while the lock is held; otherwise a removal on another thread could
    // free the machine between the lookup and this call. The caller drops it.
    it->second.first->get_ref(label);
    return it->second.first;
}

int Machine::matches(Element *key) {
    // Only a string key can name a machine; a null key or another type is no match rather than an
    // error.
    if (key == nullptr || key->type() != CV_STRING) return 0;
    string k;
    key->to_string(k);
    return strcmpx(k.chars(), _name.chars()) == 0;
}

Element *Machine::key() { return Element::allocate_string(_name); }

CvMachine *CvMachine::locate(Element &key) {
    // Null stands both for a key that is not a string and for a process without a find hook,
    // besides whatever the hook itself answers.
    if (_findFcn == nullptr || key.type() != CV_STRING) return nullptr;
    string k;
    key.to_string(k);
    return _findFcn(k, "CvMachine::locate");
}

int Machine::nameCompare(const string &host) {
    // The machine's own name is tried first, so the usual match needs no configuration lookup.
    if (strcmpx(host.chars(), _name.chars()) == 0) return 0;
    // The stanza is that of this machine, not of host: host is looked for among this machine's
    // aliases. The result is 0 for a match and 1 otherwise, and gives no sort order.
    CvStanza *stanza = CvConfigTree::find_stanza(_name.chars(), CV_MACHINE);
    if (stanza == nullptr) return 1;
    int rc = 1;
    // The loop runs to its end instead of returning at a match, so that the stanza's reference is
    // dropped below in either case.
    for (const string &alias : stanza->get_list(KW_ALIAS))
        if (strcmpx(host.chars(), alias.chars()) == 0) rc = 0;
    stanza->rel_ref("Machine::nameCompare");
    return rc;
}

Machine *Machine::get_machine(const char *host) {
    if (host == nullptr || *host == '\0') return nullptr;
    if (_findFcn != nullptr) {
        // A machine the process already knows is preferred; only when the hook is absent or finds
        // nothing is a new one made.
        if (CvMachine *m = _findFcn(string(host), "Machine::get_machine")) return m;
    }
    string name(host);
    if (CvStanza *stanza = CvConfigTree::find_stanza(host, CV_MACHINE)) {
        // The new machine takes the name its stanza has, which need not be spelled as host was.
        // Without a stanza it keeps the given name.
        name = stanza->name();
        stanza->rel_ref("Machine::get_machine");
    }
    CvMachine *m = new CvMachine(name);
    // Handed out with this reference for the caller to drop. The machine is not filed anywhere
    // here, so a second call can make a second object for the same host.
    m->get_ref("Machine::get_machine");
    return m;
}

// ---- CvMachine ------------------------------------------------------------

CvMachine *CvMachine::default_values = nullptr;

// This table extends that of Machine, which carries the name. The query values at the end share
// one pair of methods that choose by the entry's specification, so a new one needs a row here and
// a case in both encodeQueryValue and decodeQueryValue.
CV_FIELD_TABLE(
    CvMachine, Machine, CV_FIELD(CvMachine, _architecture, CV_MACHINE_ARCHITECTURE, "Arch"),
    CV_FIELD(CvMachine, _opsys, CV_MACHINE_OPSYS, "OpSys"),
    CV_FIELD(CvMachine, _subnet, CV_MACHINE_SUBNET, "Subnet"),
    CV_FIELD(CvMachine, _startd_state, CV_MACHINE_STARTD_STATE, "State"),
    CV_FIELD(CvMachine, _startd_cvversion, CV_MACHINE_STARTD_CVVERSION, "CvVersion"),
    CV_FIELD(CvMachine, _level, CV_MACHINE_LEVEL, "Level"),
    CV_FIELD(CvMachine, _cpus, CV_MACHINE_CPUS, "Cpus"),
    CV_FIELD(CvMachine, _custom_metric, CV_MACHINE_CUSTOM_METRIC, "CustomMetric"),
    CV_FIELD(CvMachine, _master_node_exclusive, CV_MACHINE_MASTER_NODE_EXCLUSIVE, "MasterNodeExclusive"),
    CV_FIELD(CvMachine, _mach_operating_system, CV_MACHINE_MACH_OPERATING_SYSTEM, "MachOperatingSystem"),
    CV_FIELD(CvMachine, _startd_configtime, CV_MACHINE_STARTD_CONFIGTIME, "ConfigTime"),
    CV_FIELD(CvMachine, _startd_microsec_time, CV_MACHINE_STARTD_MICROSEC_TIME, "ConfigMicroseconds"),
    CV_FIELD(CvMachine, _startd_enteredstate, CV_MACHINE_STARTD_ENTEREDSTATE, "EnteredCurrentState"),
    CV_FIELD(CvMachine, _startd_running, CV_MACHINE_STARTD_RUNNING, "StartersRunning"),
    CV_FIELD(CvMachine, _startd_ckptversion, CV_MACHINE_STARTD_CKPTVERSION, "CkptVersion"),
    CV_FIELD(CvMachine, _keyboard_idle, CV_MACHINE_KEYBOARD_IDLE, "KeyboardIdle"),
    CV_FIELD(CvMachine, _disk, CV_MACHINE_DISK, "Disk"),
    CV_FIELD(CvMachine, _free_real_memory, CV_MACHINE_FREE_REAL_MEMORY, "FreeRealMemory"),
    CV_FIELD(CvMachine, _large_page_size, CV_MACHINE_LARGE_PAGE_SIZE, "LargePageSize"),
    CV_FIELD(CvMachine, _large_page_count, CV_MACHINE_LARGE_PAGE_COUNT, "LargePageCount"),
    CV_FIELD(CvMachine, _large_page_free, CV_MACHINE_LARGE_PAGE_FREE, "LargePageFree"),
    CV_FIELD(CvMachine, _large_page_real_memory, CV_MACHINE_LARGE_PAGE_REAL_MEMORY, "LargePageMemory"),
    CV_FIELD(CvMachine, _total_real_memory, CV_MACHINE_TOTAL_REAL_MEMORY, "TotalMemory"),
    CV_FIELD(CvMachine, _pages_freed, CV_MACHINE_PAGES_FREED, "PagesFreed"),
    CV_FIELD(CvMachine, _pages_paged_in, CV_MACHINE_PAGES_PAGED_IN, "PagesPagedIn"),
    CV_FIELD(CvMachine, _pages_paged_out, CV_MACHINE_PAGES_PAGED_OUT, "PagesPagedOut"),
    CV_FIELD(CvMachine, _pages_scanned, CV_MACHINE_PAGES_SCANNED, "PagesScanned"),
    CV_FIELD(CvMachine, _real_memory, CV_MACHINE_REAL_MEMORY, "Memory"),
    CV_FIELD(CvMachine, _swap_space, CV_MACHINE_SWAP_SPACE, "VirtualMemory"),
    CV_FIELD(CvMachine, _tmp, CV_MACHINE_TMP, "Tmp"),
    CV_FIELD(CvMachine, _load_average, CV_MACHINE_LOAD_AVERAGE, "LoadAvg"),
    CV_FIELD(CvMachine, _machine_speed, CV_MACHINE_MACHINE_SPEED, "Speed"),
    CV_FIELD(CvMachine, _hierarchical_level_delay, CV_MACHINE_HIERARCHICAL_LEVEL_DELAY,
             "HierarchicalLevelDelay"),
    CV_FIELD(CvMachine, _feature_list, CV_MACHINE_FEATURE_LIST, "Feature"),
    CV_FIELD(CvMachine, _pool_list, CV_MACHINE_POOL_LIST, "Pool"),
    CV_FIELD(CvMachine, _step_list, CV_MACHINE_STEP_LIST, "Steps"),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_ADAPTER_LIST, nullptr, encodeAdapters, decodeAdapter),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_RESOURCE_LIST, nullptr, encodeResources, decodeResource),
    CV_FIELD(CvMachine, _runpolicy_text, CV_MACHINE_RUNPOLICY, "Runpolicy"),
    CV_FIELD(CvMachine, _suspend_text, CV_MACHINE_SUSPEND_EXPR, "SuspendExpr"),
    CV_FIELD(CvMachine, _continue_text, CV_MACHINE_CONTINUE_EXPR, "ContinueExpr"),
    CV_FIELD(CvMachine, _vacate_text, CV_MACHINE_VACATE_EXPR, "VacateExpr"),
    CV_FIELD(CvMachine, _kill_text, CV_MACHINE_KILL_EXPR, "KillExpr"),
    CV_FIELD(CvMachine, _prestarted_starters, CV_MACHINE_PRESTARTED_STARTERS, "PrestartedStarters"),
    CV_FIELD(CvMachine, _schedd_running, CV_MACHINE_SCHEDD_RUNNING, "ScheddRunning"),
    CV_FIELD(CvMachine, _schedd_pending, CV_MACHINE_SCHEDD_PENDING, "Pending"),
    CV_FIELD(CvMachine, _schedd_starting, CV_MACHINE_SCHEDD_STARTING, "Starting"),
    CV_FIELD(CvMachine, _schedd_idle, CV_MACHINE_SCHEDD_IDLE, "Idle"),
    CV_FIELD(CvMachine, _schedd_unexpanded, CV_MACHINE_SCHEDD_UNEXPANDED, "Unexpanded"),
    CV_FIELD(CvMachine, _schedd_held, CV_MACHINE_SCHEDD_HELD, "Held"),
    CV_FIELD(CvMachine, _schedd_removed, CV_MACHINE_SCHEDD_REMOVED, "Removed"),
    CV_FIELD(CvMachine, _schedd_remove_pending, CV_MACHINE_SCHEDD_REMOVE_PENDING, "RemovedPending"),
    CV_FIELD(CvMachine, _schedd_completed, CV_MACHINE_SCHEDD_COMPLETED, "Completed"),
    CV_FIELD(CvMachine, _schedd_notrun, CV_MACHINE_SCHEDD_NOTRUN, "NotRun"),
    CV_FIELD(CvMachine, _schedd_drain_state, CV_MACHINE_SCHEDD_STATE, "ScheddState"),
    CV_FIELD(CvMachine, _schedd_total_jobs, CV_MACHINE_SCHEDD_TOTAL_JOBS, "TotalJobs"),
    CV_FIELD(CvMachine, _startd_runs_here, CV_MACHINE_STARTD_RUNS_HERE, "StartdRunsHere"),
    CV_FIELD(CvMachine, _schedd_runs_here, CV_MACHINE_SCHEDD_RUNS_HERE, "ScheddRunsHere"),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_SCHEDD_AVAILABILITY, "ScheddAvailability", encodeScheddAvailability,
                  decodeScheddAvailability),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_STATUS_TIME, "TimeStamp", encodeQueryValue, decodeQueryValue),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_MACHINE_MODE, "MachineMode", encodeQueryValue, decodeQueryValue),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_POWER_POLICY, "PowerMgmtPolicy", encodeQueryValue, decodeQueryValue),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_POWER_MODE, "PowerMode", encodeQueryValue, decodeQueryValue),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_RESERVATION_PERMITTED, "ReservationPermitted", encodeQueryValue,
                  decodeQueryValue),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_SMT_STATE, "SMT", encodeQueryValue, decodeQueryValue),
    CV_FIELD_CODE(CvMachine, CV_MACHINE_RESERVATION_LIST, "Reservations", encodeQueryValue, decodeQueryValue))

CvMachine::CvMachine()
    : _cpus(0),
      _custom_metric(0),
      _master_node_exclusive(0),
      _mach_operating_system(0),
      _startd_configtime(0),
      _startd_microsec_time(0),
      _startd_enteredstate(0),
      _startd_running(0),
      _startd_ckptversion(0),
      _keyboard_idle(0),
      _disk(0),
      _free_real_memory(0),
      _large_page_size(0),
      _large_page_count(0),
      _large_page_free(0),
      _large_page_real_memory(0),
      _total_real_memory(0),
      _pages_freed(0),
      _pages_paged_in(0),
      _pages_paged_out(0),
      _pages_scanned(0),
      _real_memory(0),
      _swap_space(0),
      _tmp(0),
      _load_average(0.0),
      _machine_speed(0.0),
      _hierarchical_level_delay(0.0),
      _feature_list(0, 5),
      _pool_list(0, 5),
      _step_list(0, 5),
      _reservation_list(0, 5) {}

// The name is assigned in the body because it belongs to Machine, and a constructor that delegates
// can initialize nothing else in its list.
CvMachine::CvMachine(const string &host) : CvMachine() { _name = host; }

// Adapters are counted and may live on with another holder, so only the list's reference is
// dropped; resources and the run policy belong to the machine and are deleted.
CvMachine::~CvMachine() {
    delete _run_policy;
    while (CvAdapter *a = _adapters.delete_first()) a->rel_ref("CvMachine adapter list");
    while (CvResource *r = _resources.delete_first()) delete r;
}

// ---- adapters ---------------------------------------------------------------

void CvMachine::addAdapter(CvAdapter *adapter) {
    // No search for an adapter of the same name is made here; decodeAdapter settles that before it
    // calls.
    if (adapter == nullptr) return;
    adapter->get_ref("CvMachine adapter list");
    _adapters.insert_last(adapter);
}

// The result is borrowed: no reference is taken, so it lasts only as long as the list or another
// holder keeps the adapter.
CvAdapter *CvMachine::get_adapter_by_name(const string &name) {
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = _adapters.next(c); a != nullptr; a = _adapters.next(c))
        if (strcmpx(a->adapterName(), name) == 0) return a;
    return nullptr;
}

CvAdapter *CvMachine::get_adapter_by_ifname(const string &ifname) {
    // An empty name would otherwise match the first adapter whose interface name is empty.
    if (ifname.empty()) return nullptr;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = _adapters.next(c); a != nullptr; a = _adapters.next(c))
        if (strcmpx(a->interfaceName(), ifname) == 0) return a;
    return nullptr;
}

// The request's network name is compared with each adapter's network type, and the first match in
// list order wins; nothing else in the request is looked at.
CvAdapter *CvMachine::get_adapter(const AdapterReq &req) {
    const char *net = req.networkName();
    if (net == nullptr) return nullptr;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = _adapters.next(c); a != nullptr; a = _adapters.next(c))
        if (strcmpx(a->networkType(), net) == 0) return a;
    return nullptr;
}

// Call once after a full report has been decoded. With adapters a and b listed and only b
// reported, a is dropped and b stays with its mark cleared for the next round. A second call
// without a report in between would therefore empty the list.
void CvMachine::scrubAdapterList() {
    // Collected first and removed afterwards, so that the cursor never stands on a link being
    // deleted.
    std::vector<CvAdapter *> gone;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = _adapters.next(c); a != nullptr; a = _adapters.next(c)) {
        if (a->_reported == 0) gone.push_back(a);
        a->_reported = 0;
    }
    for (CvAdapter *a : gone) {
        // Logged before the release, which may delete the adapter and its name with it.
        dprintfx(D_MACHINE, "Adapter %s of %s is no longer reported.\n", a->adapterName().chars(),
                 _name.chars());
        _adapters.delete_elem(a);
        a->rel_ref("CvMachine adapter list");
    }
}

int CvMachine::encodeAdapters(CvStream &s, const CvField &f) { return cv_encode_list(s, f.spec, _adapters); }

int CvMachine::decodeAdapter(CvStream &s, const CvField &) {
    // One call handles one entry. The decoded adapter is this method's to dispose of until
    // addAdapter puts it in the list.
    CvAdapter *fresh = cv_decode_item<CvAdapter>(s);
    if (fresh == nullptr) return 0;
    CvAdapter *mine = get_adapter_by_name(fresh->adapterName());
    if (mine != nullptr && mine->sub_type() == fresh->sub_type()) {
        // An adapter of the same name and kind is updated in place, so pointers to it held
        // elsewhere stay good and see the new values.
        mine->takeReport(*fresh);
        mine->_reported = 1;
        delete fresh;
        return 1;
    }
    // The limit is tested only for a new name: a replacement first takes the old adapter out, so
    // the list does not grow and a full one still accepts it.
    if (mine != nullptr) {
        // Same name, another kind of adapter: the new one replaces it.
        _adapters.delete_elem(mine);
        mine->rel_ref("CvMachine adapter list");
    } else if (_adapters.count() >= kMaxAdapters) {
        delete fresh;
        s.set_good(false);
        return 0;
    }
    // Marked as reported, or the next scrubAdapterList would remove the adapter that has just
    // arrived.
    fresh->_reported = 1;
    addAdapter(fresh);
    return 1;
}

// ---- consumable resources ---------------------------------------------------

void CvMachine::addResource(CvResource *resource) {
    if (resource == nullptr) return;
    // The machine takes the argument over in both cases: a new name is linked, while for a known
    // one the settings are copied into the listed object and the argument is deleted. The caller
    // must not use it afterwards.
    if (CvResource *mine = getResource(resource->name().chars())) {
        mine->setTotal(resource->total());
        mine->initial(resource->initial());
        mine->setConfiguredAll(resource->configuredAll());
        mine->setKind(resource->kind());
        delete resource;
        return;
    }
    _resources.insert_last(resource);
}

CvResource *CvMachine::getResource(const char *name) { return cv_find_resource(_resources, name); }

void CvMachine::initResolveResources() {
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = _resources.next(c); r != nullptr; r = _resources.next(c)) r->resetResolving();
}

// Unlike scrubAdapterList, this takes no resource out of the list; each one only has its own scrub
// called.
void CvMachine::scrubResourceList() {
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = _resources.next(c); r != nullptr; r = _resources.next(c)) r->scrub();
}

int CvMachine::encodeScheddAvailability(CvStream &s, const CvField &f) {
    // Under any other route flag the field is left out, and 1 is returned so that the rest of the
    // machine is still encoded.
    if (s.route_flag() != 0x38000020u) return 1;
    // The specification, the type and the value are written one by one, in the order of an integer
    // element; decodeScheddAvailability reads the last two back with route_decode_int.
    int t = CV_INTEGER, v = scheddAvailability();
    return route_spec(s, f.spec) && s.route(t) && s.route(v);
}

int CvMachine::decodeScheddAvailability(CvStream &s, const CvField &) {
    return Element::route_decode_int(s, _schedd_availability);
}

int CvMachine::encodeQueryValue(CvStream &s, const CvField &f) {
    // As with the availability, these values travel under this one flag only; leaving them out
    // counts as success.
    if (s.route_flag() != 0x38000020u) return 1;
    Element *e = nullptr;
    switch (f.spec) {
        case CV_MACHINE_STATUS_TIME:
            e = Element::allocate_int(statusTimeStamp());
            break;
        case CV_MACHINE_MACHINE_MODE:
            e = Element::allocate_string(machineModeText());
            break;
        case CV_MACHINE_POWER_POLICY:
            e = Element::allocate_string(powerPolicyText());
            break;
        case CV_MACHINE_POWER_MODE:
            e = Element::allocate_string(powerModeText());
            break;
        case CV_MACHINE_RESERVATION_PERMITTED:
            e = Element::allocate_int(reservationPermittedValue());
            break;
        case CV_MACHINE_SMT_STATE:
            e = Element::allocate_int(smtStateValue());
            break;
        case CV_MACHINE_RESERVATION_LIST: {
            Vector<string> ids = reservationIds();
            e = Element::allocate_array(CV_STRING_ARRAY, ids);
            break;
        }
        default:
            return 1;
    }
    // The test for an element comes first, so that no specification is written without a value
    // behind it.
    const int ok = e != nullptr && route_spec(s, f.spec) && Element::route_encode(s, e);
    // Reached whether or not the routing worked, so the element is freed on failure too.
    Element::free_elem(e);
    return ok;
}

// Each case checks the element's type before it stores anything, so a value of the wrong type
// leaves the member as it was and fails the stream.
int CvMachine::decodeQueryValue(CvStream &s, const CvField &f) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    bool ok = true;
    switch (f.spec) {
        case CV_MACHINE_STATUS_TIME:
        case CV_MACHINE_RESERVATION_PERMITTED:
        case CV_MACHINE_SMT_STATE: {
            ok = e->type() == CV_INTEGER;
            // This break leaves the switch, not the method, so that the element is still freed
            // below.
            if (!ok) break;
            const int v = e->to_int();
            if (f.spec == CV_MACHINE_STATUS_TIME)
                _status_time_stamp = v;
            else if (f.spec == CV_MACHINE_RESERVATION_PERMITTED)
                _reservation_permitted = v;
            else
                _smt_state_value = v;
            break;
        }
        case CV_MACHINE_MACHINE_MODE:
        case CV_MACHINE_POWER_POLICY:
        case CV_MACHINE_POWER_MODE: {
            ElementString *t = dynamic_cast<ElementString *>(e);
            ok = t != nullptr;
            if (!ok) break;
            // Three specifications share this case and differ only in the member the text goes to.
            string &to = f.spec == CV_MACHINE_MACHINE_MODE   ? _machine_mode_text
                         : f.spec == CV_MACHINE_POWER_POLICY ? _power_policy_text
                                                             : _power_mode_text_value;
            to = t->value();
            break;
        }
        case CV_MACHINE_RESERVATION_LIST: {
            ElementStringArray *a = dynamic_cast<ElementStringArray *>(e);
            ok = a != nullptr;
            if (ok) _reservation_list = a->value();
            break;
        }
        default:
            ok = false;
    }
    // Freed only now, because the cases above copy their values out of it.
    Element::free_decoded(e);
    if (!ok) s.set_good(false);
    return ok ? 1 : 0;
}

int CvMachine::encodeResources(CvStream &s, const CvField &f) {
    return cv_encode_list(s, f.spec, _resources);
}

int CvMachine::decodeResource(CvStream &s, const CvField &) {
    CvResource *fresh = cv_decode_item<CvResource>(s);
    if (fresh == nullptr) return 0;
    // The resource already listed wins and the arriving one is dropped, the reverse of
    // addResource. It still counts as success, and as the test comes before the limit, a full list
    // accepts a known name.
    if (getResource(fresh->name().chars()) != nullptr) {
        delete fresh;
        return 1;
    }
    if (_resources.count() >= kMaxResources) {
        delete fresh;
        // Going over the limit fails the whole stream, not just this entry.
        s.set_good(false);
        return 0;
    }
    _resources.insert_last(fresh);
    return 1;
}

void CvMachine::set_runpolicy(CvRunpolicy *policy) {
    // Without this test, passing the current policy again would delete it and then keep a pointer
    // to it.
    if (policy == _run_policy) return;
    delete _run_policy;
    _run_policy = policy;
    // A null policy removes the current one and leaves the text empty.
    _runpolicy_text = policy != nullptr ? policy->format() : string();
    // Both texts are made equal, so that applyRunpolicyText does not parse again what was just set
    // from an object.
    _applied_runpolicy_text = _runpolicy_text;
}

int CvMachine::applyRunpolicyText() {
    // Nothing to do, answered with 0, when the text is empty or already in force. An empty text
    // thus does not remove a policy; set_runpolicy with null does.
    if (_runpolicy_text.length() == 0 || _runpolicy_text == _applied_runpolicy_text) return 0;
    CvRunpolicy *p = CvRunpolicy::parse(_runpolicy_text);
    // The old policy stays in force when the text cannot be parsed. The applied text is not
    // updated either, so a later call tries again and answers -1 until the text changes.
    if (p == nullptr) return -1;
    delete _run_policy;
    _run_policy = p;
    _applied_runpolicy_text = _runpolicy_text;
    return 1;
}

void CvMachine::init(const string &name) {
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): copy_fields may overwrite `name`
    const string own(name);  // `name` may be this machine's own name
    // The defaults object itself is skipped, as it has nothing to copy from but itself.
    if (default_values != nullptr && default_values != this) copy_fields(*default_values);
    // Put back after the copy, which may have brought in the name of the defaults.
    _name = own;
}

int CvMachine::reInit() {
    // A hybrid type is left untouched and reported as done; 0 means that there are no defaults to
    // start from.
    if (CvConfig::isHybrid(sub_type())) return 1;
    if (default_values == nullptr) return 0;
    init(_name);
    return 1;
}

void CvMachine::set_feature_list(Element *list) {
    // The old list is dropped even when the new one is null, so a null list leaves the machine
    // without features.
    _feature_list.clear();
    append_feature_list(list);
}

void CvMachine::append_feature_list(Element *list) {
    if (list == nullptr) return;
    // The names go to CvConfig as well as into the machine's own list; append_feature does the
    // same for a single name.
    CvConfig::add_stringlist(list, CV_FEATURE_LIST);
    insert_stringlist(list, _feature_list);
}

void CvMachine::append_feature(const string &name) {
    // A feature already listed was dealt with when it was added, so neither list nor configuration
    // is touched.
    if (_feature_list.find(name)) return;
    _feature_list.insert(name);
    CvConfig *c = CvConfig::add_stanza(name, CV_FEATURE_LIST);
    // The stanza is wanted in the configuration, not here, so the reference that came with it is
    // dropped at once.
    if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
}

void CvMachine::set_pool_list(Element *list) {
    // As with features, a null list just empties the pools.
    _pool_list.clear();
    append_pool_list(list);
}

void CvMachine::append_pool_list(Element *list) {
    if (list == nullptr) return;
    CvConfig::add_intlist(list, CV_POOL_LIST);
    insert_intlist(list, _pool_list);
}

void CvMachine::append_pool(int pool) {
    if (_pool_list.find(pool)) return;
    _pool_list.insert(pool);
    // Stanzas are looked up by text, so the pool number is passed as a string while the machine's
    // list keeps the integer.
    CvConfig *c = CvConfig::add_stanza(string(pool), CV_POOL_LIST);
    if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
}

void CvMachine::set_step_list(Element *list) {
    _step_list.clear();
    append_step_list(list);
}

// Steps stay with the machine alone: unlike features and pools, nothing is passed to CvConfig.
void CvMachine::append_step_list(Element *list) { insert_stringlist(list, _step_list); }

// There is no test for a step already listed, unlike append_feature and append_pool.
void CvMachine::append_step(const string &step) { _step_list.insert(step); }
