// Adapters and adapter usages (see Adapter.h).
#include "cvapi/model/Adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/AdapterInfo.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/ListCodec.h"

// Keeps account of which job steps use a network adapter and its switch windows, and matches the
// steps' requirements against what is left. canService() marks the requirements an adapter can
// meet and counts tasks, service() turns a requirement into recorded usages, and releaseUsage()
// gives them back. The base class counts uses per owner; the switch adapter adds a table of held
// windows, keyed by window and MPL, and cached lists of free ones that are dropped whenever the
// table changes. A manager groups switch adapters by reference and merges fresh reports into them.
// Usages are tracked by address, so they must be released before they are deleted.
int CvSwitchAdapter::_use_fabric_global = 0;

namespace {
// The predicates here are passed to CV_FIELD_IF in the table below. They cast the Context without
// a check, so they fit only a table of CvAdapterUsage.
int usage_has_interface_address(Context *c, CvStream &) {
    return !static_cast<CvAdapterUsage *>(c)->_interface_address.empty();
}
int usage_has_interface_netmask(Context *c, CvStream &) {
    return !static_cast<CvAdapterUsage *>(c)->_interface_netmask.empty();
}
int usage_has_virtual_address(Context *c, CvStream &) {
    return !static_cast<CvAdapterUsage *>(c)->_virtual_address.empty();
}
// Window 0 is a real window and -1 means none, hence the test for >= 0. The network and adapter
// ids depend on it because service() fills them in only along with a window.
int usage_has_switch_window(Context *c, CvStream &) {
    return static_cast<CvAdapterUsage *>(c)->_window_id >= 0;
}
}  // namespace

CV_FIELD_TABLE(CvAdapterUsage, Context,
               CV_FIELD(CvAdapterUsage, _adapter_name, CV_ADAPTER_USAGE_NAME, "Adapter"),
               CV_FIELD(CvAdapterUsage, _protocol, CV_ADAPTER_USAGE_PROTOCOL, "Protocol"),
               CV_FIELD(CvAdapterUsage, _mode, CV_ADAPTER_USAGE_MODE, "Mode"),
               CV_FIELD(CvAdapterUsage, _exclusive, CV_ADAPTER_USAGE_EXCLUSIVE, "Exclusive"),
               CV_FIELD(CvAdapterUsage, _window_id, CV_ADAPTER_USAGE_WINDOW, "Window"),
               CV_FIELD(CvAdapterUsage, _mpl, CV_ADAPTER_USAGE_MPL, "Mpl"),
               CV_FIELD(CvAdapterUsage, _window_memory, CV_ADAPTER_USAGE_WINDOW_MEMORY, "WindowMemory"),
               CV_FIELD(CvAdapterUsage, _instance, CV_ADAPTER_USAGE_INSTANCE, "Instance"),
               CV_FIELD(CvAdapterUsage, _owner, CV_ADAPTER_USAGE_OWNER, "Owner"),
               CV_FIELD_IF(CvAdapterUsage, _interface_address, CV_ADAPTER_USAGE_INTERFACE_ADDRESS,
                           "InterfaceAddress", usage_has_interface_address),
               CV_FIELD_IF(CvAdapterUsage, _interface_netmask, CV_ADAPTER_USAGE_INTERFACE_NETMASK,
                           "InterfaceNetmask", usage_has_interface_netmask),
               CV_FIELD_IF(CvAdapterUsage, _virtual_address, CV_ADAPTER_USAGE_VIRTUAL_ADDRESS,
                           "VirtualAddress", usage_has_virtual_address),
               CV_FIELD_IF(CvAdapterUsage, _network_id, CV_ADAPTER_USAGE_NETWORK_ID, "NetworkId",
                           usage_has_switch_window),
               CV_FIELD_IF(CvAdapterUsage, _adapter_id, CV_ADAPTER_USAGE_ADAPTER_ID, "AdapterId",
                           usage_has_switch_window))

void CvAdapterUsage::evaluateAdapterPhysnet(string &net) const {
    EvaluateAdapterPhysnet(_adapter_name, _interface_address, net);
}

CV_FIELD_TABLE(CvAdapter, Context, CV_FIELD(CvAdapter, _name, CV_ADAPTER_NAME, "AdapterName"),
               CV_FIELD(CvAdapter, _network_type, CV_ADAPTER_NETWORK_TYPE, "NetworkType"),
               CV_FIELD(CvAdapter, _interface_address, CV_ADAPTER_INTERFACE_ADDRESS, "InterfaceAddress"),
               CV_FIELD(CvAdapter, _ready, CV_ADAPTER_READY, "Ready"))

CV_FIELD_TABLE(CvSwitchAdapter, CvAdapter,
               CV_FIELD(CvSwitchAdapter, _network_id, CV_ADAPTER_NETWORK_ID, "NetworkId"),
               CV_FIELD(CvSwitchAdapter, _adapter_id, CV_ADAPTER_ID, "AdapterId"),
               CV_FIELD(CvSwitchAdapter, _total_windows, CV_ADAPTER_TOTAL_WINDOWS, "Windows"),
               CV_FIELD(CvSwitchAdapter, _connectivity, CV_ADAPTER_CONNECTIVITY, "Connectivity"))

CV_FIELD_TABLE(CvAdapterManager, CvSwitchAdapter,
               CV_FIELD_CODE(CvAdapterManager, CV_ADAPTER_MEMBER, nullptr, encodeMembers, decodeMember))

namespace {
// Taking and dropping a member's reference use this same tag, so the two can be paired.
const char *const kMemberTag = "CvAdapterManager member";
}  // namespace

// ---- CvAdapter ----------------------------------------------------------------

std::string CvAdapter::ownerKey(const CvAdapterUsage &usage) {
    // Usages of one step share a key and so count as one owner, while a usage without an owner
    // stands alone under its address. The differing prefixes keep the two kinds apart. The key is
    // built again on release, so _owner must not change while the usage is recorded.
    if (!usage._owner.empty()) return std::string("step ") + usage._owner.chars();
    char own[32];
    snprintf(own, sizeof own, "usage %p", static_cast<const void *>(&usage));
    return own;
}

CvError *CvAdapter::recordUsage(CvAdapterUsage &usage) {
    // Exclusive use keeps the other owners off the adapter; the tasks of
    // one step share it.
    const std::string key = ownerKey(usage);
    // Each owner's pair is (uses, exclusive uses). If step A holds (1,0), step B may join shared
    // but not exclusively; if A holds (1,1), B is refused either way. A's own entry is skipped, so
    // A may always add more. Refusal comes before any count changes.
    for (const auto &o : _owners) {
        if (o.first == key || o.second.first <= 0) continue;
        if (usage._exclusive || o.second.second > 0)
            return new CvError(D_ALWAYS, 1, nullptr,
                               "Adapter %s is in exclusive use; usage of %s not recorded.\n", _name.chars(),
                               usage._adapter_name.chars());
    }
    ++_use_count;
    std::pair<int, int> &mine = _owners[key];
    ++mine.first;
    if (usage._exclusive) {
        ++_exclusive_uses;
        ++mine.second;
    }
    // Stores the address, not a copy; it lets releaseUsage() tell a recorded usage from one
    // already given back.
    _recorded.insert(&usage);
    return nullptr;
}

void CvAdapter::releaseWindow(CvAdapterUsage &usage, int mpl) {
    (void)usage;
    (void)mpl;
}

void CvAdapter::releaseUsage(CvAdapterUsage &usage, int keep_window) {
    (void)keep_window;
    auto it = _recorded.find(&usage);
    if (it == _recorded.end()) return;  // not recorded, or given back already
    _recorded.erase(it);
    if (_use_count > 0) --_use_count;
    // _exclusive is read again here, so it must still hold the value recordUsage() saw, or the
    // counts drift apart.
    if (usage._exclusive && _exclusive_uses > 0) --_exclusive_uses;
    auto o = _owners.find(ownerKey(usage));
    if (o != _owners.end()) {
        if (o->second.first > 0) --o->second.first;
        if (usage._exclusive && o->second.second > 0) --o->second.second;
        // An owner leaves the map with its last use: (2,1) becomes (1,0) when the exclusive usage
        // goes, and the next release erases the entry.
        if (o->second.first <= 0) _owners.erase(o);
    }
}

int CvAdapter::check_affinity_usage(AdapterReq *req, int instances, std::vector<CvAdapterUsage *> &usages,
                                    int n, int space) {
    (void)req;
    (void)instances;
    (void)usages;
    (void)n;
    (void)space;
    return 0;
}

bool CvAdapter::usedByOthers(const string &owner, bool exclusive_only) const {
    // An empty owner gives an empty key. Stored keys begin with "step " or "usage ", so it matches
    // none and every recorded owner counts as another.
    const std::string mine = owner.empty() ? std::string() : std::string("step ") + owner.chars();
    for (const auto &o : _owners) {
        if (o.first == mine || o.second.first <= 0) continue;
        if (!exclusive_only || o.second.second > 0) return true;
    }
    return false;
}

// With count_use false only readiness and network type decide, which answers whether the adapter
// could ever serve the requirement. A requirement without a network name fits any type.
bool CvAdapter::admits(const AdapterReq &req, const string &owner, bool count_use) const {
    if (!isReady()) return false;
    if (req.networkName() != nullptr && strcmpx(req.networkName(), _network_type.chars()) != 0) return false;
    if (!count_use) return true;
    // Exclusive use keeps others off; the tasks of one step share it.
    if (usedByOthers(owner, true)) return false;
    return !(req.exclusive() && usedByOthers(owner, false));
}

int CvAdapter::capacityFor(const AdapterReq &req, const string &owner, int when) const {
    // User space needs a window, which only a switch adapter has.
    if (!admits(req, owner, when != 1) || req.mode() == AdapterReq::MODE_US) return 0;
    // The largest int stands for no limit; canService() tests for exactly this value.
    return 2147483647;
}

// Answers how many tasks the adapter can serve, the smallest count over the requirements it meets.
// With 8 free windows, a user space requirement of 2 instances allows 4 tasks and an IP one has no
// limit, so the answer is 4. Requirements it meets are marked on the step itself, and ones already
// marked are passed over.
int CvAdapter::canService(Node &node, CvAdapter_Allocation *alloc, int, int when, CvError **err) {
    Step *step = node.step();
    if (alloc != nullptr) alloc->clearSatisfiedReqs();
    if (step == nullptr) return 0;
    // Without an owner in the allocation the step's own id is used, so that what the step already
    // holds is not counted against it.
    const string owner = alloc != nullptr && !alloc->owner().empty() ? alloc->owner() : step->id();
    if (!isReady()) {
        // The earlier *err is passed into the new error, so the caller must set *err, to null or
        // to an error, before the call.
        if (err != nullptr)
            *err = new CvError(D_ALWAYS, 1, *err, "Adapter %s is not ready.\n", _name.chars());
        return 0;
    }
    int served = 2147483647;
    int matched = 0;
    UiLink<AdapterReq> *c = nullptr;
    for (AdapterReq *r = step->adapterReqs().next(c); r != nullptr; r = step->adapterReqs().next(c)) {
        if (r->satisfied() != 0) continue;
        const int cap = capacityFor(*r, owner, when);
        if (cap <= 0) continue;
        const int per = r->instances() > 0 ? r->instances() : 1;
        // No limit is kept undivided. Otherwise the division rounds down: 5 windows at 2 instances
        // a task serve 2 tasks, and 1 window serves none, which leaves the requirement unmarked.
        const int tasks = cap == 2147483647 ? cap : cap / per;
        if (tasks <= 0) continue;
        r->setSatisfied(1);
        if (alloc != nullptr) alloc->addSatisfiedReq(r);
        served = std::min(served, tasks);
        ++matched;
    }
    // Without a match served still holds its starting value, the largest int, and must not be
    // answered.
    return matched > 0 ? served : 0;
}

int CvAdapter::canServiceStartedJob(CvAdapterUsage *usage, int when, int mpl) {
    (void)when;
    (void)mpl;
    return usage != nullptr && isReady() ? 1 : 0;
}

// Makes one usage per round, count in all. An error ends the call at that round; usages from
// earlier rounds stay recorded and attached.
CvError *CvAdapter::service(AdapterReq &req, NodeMachineUsage *usage, int count, CvAdapter_Allocation *alloc,
                            int, int) {
    const string owner = alloc != nullptr ? alloc->owner() : string();
    const bool user_space = req.mode() == AdapterReq::MODE_US;
    for (int i = 0; i < count; ++i) {
        // Asked anew in each round: on a switch adapter the usage recorded in the round before
        // holds its window by now, so the next round gets a different one.
        const int window = user_space ? takeableWindow(1) : -1;
        if (user_space && window < 0)
            return new CvError(D_ALWAYS, 1, nullptr, "Adapter %s has no free window for step %s.\n",
                               _name.chars(), owner.chars());
        CvAdapterUsage *u = new CvAdapterUsage();
        u->_adapter_name = _name;
        u->_protocol = req.protocol();
        u->_mode = req.mode();
        u->_exclusive = req.exclusive() ? 1 : 0;
        u->_window_id = window;
        u->_instance = i;
        u->_owner = owner;
        if (window >= 0)
            if (const CvSwitchAdapter *sw = dynamic_cast<const CvSwitchAdapter *>(this)) {
                u->_network_id = static_cast<int64_t>(sw->networkId());
                u->_adapter_id = sw->adapterId();
            }
        // A refused usage was never recorded, so it can be deleted directly.
        if (CvError *e = recordUsage(*u)) {
            delete u;
            return e;
        }
        if (usage != nullptr) {
            usage->addAdapter(this, u);
        } else {
            // With no NodeMachineUsage to attach to, the usage is recorded only to see whether
            // that works. It must be released before the delete, because the adapter's tables hold
            // its address.
            releaseUsage(*u, 0);
            delete u;
        }
    }
    return nullptr;
}

CvAdapter_Allocation *CvAdapter_Allocation::createAdapterAllocation(CvAdapter *adapter,
                                                                    CvAdapterAllocationTable *table) {
    return new CvAdapter_Allocation(adapter, table);
}

// Compares kind, name and network type; the interface address and readiness do not count.
bool CvAdapter::equals(const CvAdapter &other) const {
    return sub_type() == other.sub_type() && strcmpx(_name, other._name) == 0 &&
           strcmpx(_network_type, other._network_type) == 0;
}

// Takes over only what a report describes. Use counts, owners and recorded usages stay, since they
// are this object's own bookkeeping.
void CvAdapter::takeReport(const CvAdapter &reported) {
    _network_type = reported._network_type;
    _interface_address = reported._interface_address;
    _ready = reported._ready;
}

// ---- CvSwitchAdapter ----------------------------------------------------------

void CvSwitchAdapter::setTotalWindows(int n) { _total_windows = std::max(0, std::min(n, int(kMaxWindows))); }

int CvSwitchAdapter::windowCount(int which) const {
    // Limited here as well as in setTotalWindows(), because the field table names _total_windows
    // directly and a decoded value need not have passed through the setter.
    const int total = std::max(0, std::min(_total_windows, int(kMaxWindows)));
    if (which == 0) return total;
    return static_cast<int>(freeWindows().size());
}

std::vector<int> CvSwitchAdapter::freeWindows() const {
    const int total = std::max(0, std::min(_total_windows, int(kMaxWindows)));
    // A window held at any MPL counts as held. With 4 windows and (1,0), (1,1) and (3,0) held, the
    // free ones are 0 and 2. The range test skips windows that lie beyond a total lowered since
    // they were taken.
    std::vector<char> held(static_cast<size_t>(total), 0);
    for (const auto &p : _held)
        if (p.first.first >= 0 && p.first.first < total) held[static_cast<size_t>(p.first.first)] = 1;
    std::vector<int> out;
    for (int w = 0; w < total; ++w)
        if (!held[static_cast<size_t>(w)]) out.push_back(w);
    return out;
}

// Checks the window first, then lets the base class check the owners, and enters the window last,
// so a refusal at either stage leaves counts and tables as they were.
CvError *CvSwitchAdapter::recordUsage(CvAdapterUsage &usage) {
    if (usage._window_id >= 0) {
        if (usage._window_id >= windowCount(0))
            return new CvError(D_ALWAYS, 1, nullptr, "Window %d of adapter %s does not exist (%d windows).\n",
                               usage._window_id, _name.chars(), windowCount(0));
        // The MPL is part of the key, so different usages may hold the same window at different
        // MPLs.
        auto h = _held.find(std::make_pair(usage._window_id, usage._mpl));
        // The holder itself may take its kept window again, once.
        if (h != _held.end() && (h->second != &usage || _recorded.count(&usage) != 0))
            return new CvError(D_ALWAYS, 1, nullptr, "Window %d of adapter %s is already in use at MPL %d.\n",
                               usage._window_id, _name.chars(), usage._mpl);
    }
    if (CvError *e = CvAdapter::recordUsage(usage)) return e;
    if (usage._window_id >= 0) {
        auto key = std::make_pair(usage._window_id, usage._mpl);
        // A window kept by releaseUsage() is still in the table and still counted. Only a new
        // entry raises the counters, so retaking a kept window does not count it twice.
        if (_held.find(key) == _held.end()) {
            _windows_used.increaseReal(1);
            _window_memory_used.increaseReal(uint64_t(usage._window_memory > 0 ? usage._window_memory : 0));
        }
        _held[key] = &usage;
        _usable.clear();
    }
    return nullptr;
}

// Gives back (window, mpl) when `usage` holds it.
void CvSwitchAdapter::giveBackWindow(const CvAdapterUsage &usage, int mpl) {
    if (usage._window_id < 0) return;
    auto h = _held.find(std::make_pair(usage._window_id, mpl));
    // Only the holder can give a window back, and a second call finds no entry, so the counters go
    // down once. The memory subtracted is read from the usage, which must not have changed since
    // it was recorded.
    if (h == _held.end() || h->second != &usage) return;
    _held.erase(h);
    _windows_used.decreaseReal(1);
    _window_memory_used.decreaseReal(uint64_t(usage._window_memory > 0 ? usage._window_memory : 0));
    _usable.clear();
}

// Frees the window at the given MPL, which may differ from the usage's own; the usage itself stays
// recorded with its owner.
void CvSwitchAdapter::releaseWindow(CvAdapterUsage &usage, int mpl) { giveBackWindow(usage, mpl); }

void CvSwitchAdapter::releaseUsage(CvAdapterUsage &usage, int keep_window) {
    CvAdapter::releaseUsage(usage, keep_window);
    // With keep_window set the owner's use ends but the window stays held. A later call with 0
    // still frees it, although the base class no longer finds the usage.
    if (!keep_window) giveBackWindow(usage, usage._mpl);
}

// The list lasts until a window is next taken or given back, or a new report arrives; each of
// these clears the cache.
void CvSwitchAdapter::cacheUsableWindows(int space) { _usable[space] = freeWindows(); }

int CvSwitchAdapter::capacityFor(const AdapterReq &req, const string &owner, int when) const {
    // A when of 1 asks what the adapter could serve if idle, so it counts all windows and ignores
    // present owners. Other values count only the free ones.
    const bool at_all = when == 1;
    if (!admits(req, owner, !at_all)) return 0;
    if (req.mode() != AdapterReq::MODE_US) return 2147483647;
    return at_all ? windowCount(0) : static_cast<int>(freeWindows().size());
}

int CvSwitchAdapter::takeableWindow(int when) const {
    // A cached window list may be stale: the first of it still free.
    const std::vector<int> now = freeWindows();
    // The cached list sets the order of preference. When it is missing or none of its windows is
    // free, the lowest free window is taken, or -1 when there is none.
    auto cached = _usable.find(when);
    if (cached != _usable.end())
        for (int w : cached->second)
            if (std::find(now.begin(), now.end(), w) != now.end()) return w;
    return now.empty() ? -1 : now.front();
}

// Only proposes usages: they are appended for the caller, which must dispose of them, and neither
// recorded nor given an owner, so no window is held yet. The answer may be less than asked: 4
// instances in user space with 3 free windows give 3 usages, while in IP mode they give 4 with
// window -1.
int CvSwitchAdapter::check_affinity_usage(AdapterReq *req, int instances,
                                          std::vector<CvAdapterUsage *> &usages, int n, int space) {
    (void)n;
    if (req == nullptr || instances <= 0 || !isReady()) return 0;
    if (req->networkName() != nullptr && strcmpx(req->networkName(), _network_type.chars()) != 0) return 0;
    // Tests the plain use count and not the owners, so an earlier use by the same step also stops
    // an exclusive request.
    if (req->exclusive() && _use_count > 0) return 0;
    if (_exclusive_uses > 0) return 0;
    const bool user_space = req->mode() == AdapterReq::MODE_US;
    std::vector<int> free_now;
    if (user_space) {
        auto cached = _usable.find(space);
        free_now = cached != _usable.end() ? cached->second : freeWindows();
    }
    const int can = user_space ? std::min(instances, static_cast<int>(free_now.size())) : instances;
    for (int i = 0; i < can; ++i) {
        CvAdapterUsage *u = new CvAdapterUsage();
        u->_adapter_name = _name;
        u->_protocol = req->protocol();
        u->_mode = req->mode();
        u->_exclusive = req->exclusive() ? 1 : 0;
        u->_window_id = user_space ? free_now[static_cast<size_t>(i)] : -1;
        u->_instance = i;
        usages.push_back(u);
    }
    return can;
}

void CvSwitchAdapter::takeReport(const CvAdapter &reported) {
    CvAdapter::takeReport(reported);
    const CvSwitchAdapter *s = dynamic_cast<const CvSwitchAdapter *>(&reported);
    // A report that is not a switch adapter updates only the base part.
    if (s == nullptr) return;
    _network_id = s->_network_id;
    _adapter_id = s->_adapter_id;
    setTotalWindows(s->_total_windows);
    _connectivity = s->_connectivity;
    // The window total may have changed, so lists made under the old one are dropped.
    _usable.clear();
}

// ---- CvAdapterManager -----------------------------------------------------------

CvAdapterManager::~CvAdapterManager() {
    while (CvSwitchAdapter *m = _members.delete_first()) m->rel_ref(kMemberTag);
}

void CvAdapterManager::addMember(CvSwitchAdapter *member) {
    if (member == nullptr) return;
    // The list holds a reference of its own, which the destructor or a later report drops.
    member->get_ref(kMemberTag);
    _members.insert_last(member);
}

int CvAdapterManager::traverse(AdapterFunctor &f) {
    int rc = 1;
    UiLink<CvSwitchAdapter> *c = nullptr;
    for (CvSwitchAdapter *m = _members.next(c); m != nullptr; m = _members.next(c)) {
        rc = f(m);
        if (rc == 0) break;
    }
    // Called also when the functor stopped the walk by answering 0. An empty manager answers 1.
    traverseDone();
    return rc;
}

void CvAdapterManager::takeReport(const CvAdapter &reported) {
    CvSwitchAdapter::takeReport(reported);
    // The const is cast away to walk the reported list. The list stays as it is, but members new
    // to this manager gain a reference and are then shared by both managers.
    CvAdapterManager *m = dynamic_cast<CvAdapterManager *>(const_cast<CvAdapter *>(&reported));
    if (m == nullptr) return;
    // Members of the same name keep their objects (and held windows).
    UiList<CvSwitchAdapter> next;
    UiLink<CvSwitchAdapter> *c = nullptr;
    for (CvSwitchAdapter *fresh = m->_members.next(c); fresh != nullptr; fresh = m->_members.next(c)) {
        CvSwitchAdapter *keep = nullptr;
        UiLink<CvSwitchAdapter> *k = nullptr;
        for (CvSwitchAdapter *mine = _members.next(k); mine != nullptr; mine = _members.next(k))
            if (strcmpx(mine->adapterName(), fresh->adapterName()) == 0 &&
                mine->sub_type() == fresh->sub_type())
                keep = mine;
        if (keep != nullptr) {
            keep->takeReport(*fresh);
            // Taken before the old list lets go of its members, so a kept one goes from 1
            // reference to 2 and back to 1 and never reaches 0. Members absent from the report get
            // no new reference and lose the old one. The move from next back to _members carries
            // the references along.
            keep->get_ref(kMemberTag);
            next.insert_last(keep);
        } else {
            fresh->get_ref(kMemberTag);
            next.insert_last(fresh);
        }
    }
    while (CvSwitchAdapter *old = _members.delete_first()) old->rel_ref(kMemberTag);
    while (CvSwitchAdapter *n = next.delete_first()) _members.insert_last(n);
}

int CvAdapterManager::encodeMembers(CvStream &s, const CvField &f) {
    return cv_encode_list(s, f.spec, _members);
}

int CvAdapterManager::decodeMember(CvStream &s, const CvField &) {
    CvSwitchAdapter *m = cv_decode_item<CvSwitchAdapter>(s);
    if (m == nullptr) return 0;
    // Accepts at most 1024 members. One more is deleted, as no list holds it yet, and the stream
    // is marked bad so that decoding fails as a whole.
    if (_members.count() >= 1024) {
        delete m;
        s.set_good(false);
        return 0;
    }
    addMember(m);
    return 1;
}

// ---- the resource tracker's requirement family --------------------------------

void CvAdapter::resetRequirementsOnResources() {
    _windows_used.resetRequirement();
    _window_memory_used.resetRequirement();
    _required.clear();
}

void CvAdapter::increaseRequirementsOnResources(CvAdapterUsage &usage) {
    _required.push_back(&usage);
    // A usage without a window is still listed, so that it gets recorded later, but it asks for no
    // window or memory.
    if (usage._window_id < 0) return;
    _windows_used.increaseRequirement(1);
    _window_memory_used.increaseRequirement(uint64_t(usage._window_memory > 0 ? usage._window_memory : 0));
}

void CvAdapter::decreaseRequirementsOnResources(CvAdapterUsage &usage) {
    // Removes one entry, so a usage added twice has to be taken off twice.
    auto it = std::find(_required.begin(), _required.end(), &usage);
    if (it != _required.end()) _required.erase(it);
    if (usage._window_id < 0) return;
    _windows_used.decreaseRequirement(1);
    _window_memory_used.decreaseRequirement(uint64_t(usage._window_memory > 0 ? usage._window_memory : 0));
}

// Turns the listed usages into recorded ones. A refused usage is logged and passed over while the
// rest go on; the error belongs to this method and is deleted here.
void CvAdapter::decreaseRealResourcesByRequirements() {
    for (CvAdapterUsage *u : _required) {
        if (CvError *err = recordUsage(*u)) {
            err->explain(D_ALWAYS);
            delete err;
        }
    }
    _required.clear();
}

void CvAdapter::decreaseVirtualResourcesByRequirements() {
    _windows_used.decreaseVirtualResourcesByRequirements();
    _window_memory_used.decreaseVirtualResourcesByRequirements();
}

void CvAdapter::increaseVirtualResourcesByRequirements() {
    _windows_used.increaseVirtualResourcesByRequirements();
    _window_memory_used.increaseVirtualResourcesByRequirements();
}

void CvAdapter::initializeVirtualResources(int space) {
    _windows_used.resetVirtual(space);
    _window_memory_used.resetVirtual(space);
}

void CvAdapter::heldWindowsByRequirements(int take) {
    // Both ways leave _required empty: a nonzero take records the usages first, and 0 forgets
    // them.
    if (take != 0) {
        decreaseRealResourcesByRequirements();
        return;
    }
    _required.clear();
}

// Overwrites out and answers the same string, so the call can be used inside an expression.
string &CvAdapter::describe(string &out) const {
    out = _name;
    out += "(";
    out += _network_type;
    out += ",";
    out += _interface_name;
    out += ",";
    out += _interface_address;
    out += _ready ? ",READY" : ",NOT READY";
    out += ")";
    return out;
}

string &CvSwitchAdapter::describe(string &out) const {
    CvAdapter::describe(out);
    string extra;
    extra.sprintf(",NetworkId=%llu,Windows=%d/%d)", networkId(), windowCount(1), windowCount(0));
    // Cuts the closing parenthesis of the base text, so that the switch details go inside it:
    // "sw0(net,if0,,READY)" becomes "sw0(net,if0,,READY,NetworkId=7,Windows=3/4)", with 3 of 4
    // windows free.
    out = string(out.chars(), out.length() - 1);
    out += extra;
    return out;
}

// Reads "protocol:network,item,...", as in "mpi:net0,us,instances=2". The caller owns the result;
// null means that the protocol or network is missing or an item is unknown.
AdapterReq *AdapterReq::fromNetworkStatement(const string &entry) {
    const char *text = entry.chars();
    const char *colon = strchr(text, ':');
    if (colon == nullptr || colon == text) return nullptr;
    const std::string protocol(text, colon), rest(colon + 1);
    std::vector<std::string> items;
    size_t b = 0;
    for (;;) {
        // Items are not trimmed, so " us" with its blank is an unknown item. Two commas in a row
        // give an empty item, which is skipped below.
        const size_t e = rest.find(',', b);
        items.push_back(rest.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    if (items[0].empty()) return nullptr;
    // Starts from shared, IP and one instance. Items are applied in order, so the last of two that
    // conflict wins: "us,ip" ends as IP.
    AdapterReq *r = new AdapterReq(string(items[0].c_str()), string(protocol.c_str()), SHARED, MODE_IP, 1);
    for (size_t i = 1; i < items.size(); ++i) {
        const char *item = items[i].c_str();
        if (!strcasecmp(item, "shared"))
            r->_sharing = SHARED;
        else if (!strcasecmp(item, "not_shared"))
            r->_sharing = NOT_SHARED;
        else if (!strcasecmp(item, "us"))
            r->_mode = MODE_US;
        else if (!strcasecmp(item, "ip"))
            r->_mode = MODE_IP;
        else if (!strcasecmp(item, "low"))
            r->_comm_level = COMM_LOW;
        else if (!strcasecmp(item, "average"))
            r->_comm_level = COMM_AVERAGE;
        else if (!strcasecmp(item, "high"))
            r->_comm_level = COMM_HIGH;
        else if (!strncasecmp(item, "instances=", 10)) {
            // atoi gives 0 for text that is not a number, so "instances=x", "instances=0" and
            // "instances=-3" all become 1.
            const int n = atoi(item + 10);
            r->_instances = n > 0 ? n : 1;
        } else if (strncasecmp(item, "rcxtblocks=", 11) != 0 && *item != '\0') {
            // Reached only for an unknown item; empty items and "rcxtblocks=" are accepted without
            // effect. The half-built requirement is freed before null is answered.
            delete r;
            return nullptr;
        }
    }
    return r;
}
