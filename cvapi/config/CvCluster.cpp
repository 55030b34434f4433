// Cluster record and local machine settings (see CvCluster.h,
// CvLocalSettings.h).
#include "cvapi/config/CvCluster.h"

#include "cvapi/api/DrevisaVipClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>

#include "cvapi/base/Printer.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Step.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/config/Expr.h"

// ------------------------------------------------------------- CvCluster

CvCluster::CvCluster() : _values(KW_COUNT), _given(KW_COUNT, 0) {}

// The cluster owns its two priority expressions and the resources in its list. The clients in
// _vip_clients are reference counted, so only the cluster's own reference is given up.
CvCluster::~CvCluster() {
    free_expr(_machprio);
    free_expr(_sysprio);
    while (CvResource *r = _resources.delete_first()) delete r;
    for (DrevisaVipClient *c : _vip_clients) c->rel_ref("CvCluster");
}

CvResource *CvCluster::getResource(const char *name) { return cv_find_resource(_resources, name); }

// The words are compared without regard to case, and KEEP_ADAPTER is a second spelling with the
// same code as NO_ADAPTER. An unset or unknown word counts as NONE.
int CvCluster::adapter_mode() const {
    static const struct {
        const char *name;
        int code;
    } kModes[] = {{"NONE", CV_PREEMPT_SUPPORT_NONE},
                  {"FULL", CV_PREEMPT_SUPPORT_FULL},
                  {"NO_ADAPTER", CV_PREEMPT_SUPPORT_NO_ADAPTER},
                  {"KEEP_ADAPTER", CV_PREEMPT_SUPPORT_NO_ADAPTER}};
    const char *v = get_string(KW_PREEMPTION_SUPPORT);
    for (const auto &m : kModes)
        if (v != nullptr && strcasecmp(v, m.name) == 0) return m.code;
    return CV_PREEMPT_SUPPORT_NONE;
}

// Releases what the node's step holds on this one machine, with kind 0. The cluster's own
// resources are left alone; the overload for a whole step covers those.
void CvCluster::releaseResources(Node *node, CvMachine *machine, int) {
    if (node == nullptr || machine == nullptr || node->step() == nullptr) return;
    cv_release_resources(machine->resources(), node->step()->id(), 0);
}

// Goes through the cluster's resources first and then those of each machine that the step's nodes
// use, with the same step id and kind.
void CvCluster::releaseResources(Step *step, int kind) {
    if (step == nullptr) return;
    const string &id = step->id();
    cv_release_resources(_resources, id, kind);
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n != nullptr; n = step->getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages())
            if (u->machine() != nullptr) cv_release_resources(u->machine()->resources(), id, kind);
}

// ---- resolution of consumable resource requirements

namespace {

// Multiplies but stops at UINT64_MAX instead of wrapping. With a = 2^33 and b = 2^31 the product
// 2^64 would wrap to 0 and a huge requirement would seem to fit; here UINT64_MAX / a is 2^31 - 1,
// b is larger, and the result is UINT64_MAX. Testing a first avoids the division by zero.
uint64_t times(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// Calls f(task, req) for every requirement of the node's tasks.
template <class F>
void each_req(Node *node, F f) {
    // A null cursor starts a list at its head, so `rc` has to be fresh for each task. The walk
    // cannot be stopped by f; a callback that wants to stop early keeps a flag of its own and
    // returns at once, as resolveResources does.
    UiLink<Task> *tc = nullptr;
    for (Task *t = node->getFirstTask(tc); t != nullptr; t = node->getNextTask(tc)) {
        UiLink<CvResourceReq> *rc = nullptr;
        for (CvResourceReq *r = t->resourceReqs().next(rc); r != nullptr; r = t->resourceReqs().next(rc))
            f(t, r);
    }
}

// A negative count becomes 0, as a plain cast would turn it into an enormous unsigned number.
uint64_t task_count(Task *t) { return t->num_tasks() > 0 ? uint64_t(t->num_tasks()) : 0; }

// Free in every virtual space of the scheduler's current window (outside
// a pass the window is V0 alone, which follows the real use), less what
// is set aside.
uint64_t free_in_window(CvResource *res) {
    // Both differences are unsigned, so each is guarded and ends at 0 instead of wrapping. With a
    // total of 100, 70 used and 20 being set aside the answer is 10; with 40 being set aside it is
    // 0.
    const uint64_t used = res->used().getVirtual();
    const uint64_t free = used >= res->total() ? 0 : res->total() - used;
    return free > res->resolving() ? free - res->resolving() : 0;
}

// How many tasks of the node `free_of` each resource can serve: the
// machine's resource of a requirement's name, else the cluster's (see
// resolveHowManyResources).
template <class Free>
int how_many_tasks(CvCluster &cluster, Node *node, CvMachine *machine, Free free_of) {
    // Starts at the largest int and only goes down, so the final cast always fits. A node without
    // requirements, or no node at all, gets 2147483647, meaning that no resource sets a limit.
    int64_t most = 2147483647;
    if (node == nullptr) return int(most);
    each_req(node, [&](Task *, CvResourceReq *r) {
        // A requirement of nothing sets no limit, and skipping it keeps the division below from
        // dividing by zero.
        if (r->amount() == 0) return;
        CvResource *res = machine != nullptr ? machine->getResource(r->name().chars()) : nullptr;
        if (res == nullptr) res = cluster.getResource(r->name().chars());
        if (res == nullptr) {
            // With a machine given, a resource found neither there nor in the cluster can serve no
            // task. Without one the name may belong to a machine, so it is passed over.
            if (machine != nullptr) most = 0;
            return;
        }
        // The scarcest resource decides: needs of 4 and 3 per task against 10 and 9 free give 2
        // and 3, so the answer is 2.
        const uint64_t n = free_of(res) / r->amount();
        if (n < uint64_t(most)) most = int64_t(n);
    });
    return int(most);
}

// Compares pointers and not names, since a machine and the cluster may each have a resource of the
// same name.
bool holds(UiList<CvResource> &list, const CvResource *r) {
    UiLink<CvResource> *c = nullptr;
    for (CvResource *e = list.next(c); e != nullptr; e = list.next(c))
        if (e == r) return true;
    return false;
}

}  // namespace

// Resets only the node's requirements. Nothing is given back to the resources here: amounts
// already set aside stay on them until undoResolveResources or initResolveResources.
void CvCluster::initializeResourceReqState(Node *node, int mpl) {
    if (node == nullptr) return;
    each_req(node, [mpl](Task *, CvResourceReq *r) {
        r->set_mpl_id(mpl);
        r->set_state(CvResourceReq::REQ_UNRESOLVED);
        r->setResolved(nullptr, 0);
    });
}

void CvCluster::initResolveResources() {
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = _resources.next(c); r != nullptr; r = _resources.next(c)) r->resetResolving();
}

void CvCluster::initFuture() {
    // Future and present resolutions set aside on the same books.
    initResolveResources();
}

// Sets aside amount times tasks for each unresolved requirement, on the machine's resource of that
// name or else on the cluster's. The answer is the number resolved by this call, so a repeated
// call that finds them all resolved gives 0. On -1 the requirements resolved before the failure
// keep their amounts, and the caller has to give them back with undoResolveResources.
int CvCluster::resolveResources(Node *node, int, CvMachine *machine, int mpl, int) {
    if (node == nullptr) return 0;
    int resolved = 0;
    bool failed = false;
    each_req(node, [&](Task *t, CvResourceReq *r) {
        if (failed) return;
        // The id is selected before the state is read or set, here as in the reset and undo
        // methods.
        r->set_mpl_id(mpl);
        if (r->state() != CvResourceReq::REQ_UNRESOLVED) return;
        CvResource *res = machine != nullptr ? machine->getResource(r->name().chars()) : nullptr;
        if (res == nullptr) res = getResource(r->name().chars());
        const uint64_t need = times(r->amount(), task_count(t));
        if (res == nullptr || !res->setAside(need)) {
            failed = true;
            return;
        }
        r->setResolved(res, need);
        // The resource and the amount are recorded along with the state because
        // undoResolveResources gives back exactly these, without working them out again.
        r->set_state(CvResourceReq::REQ_RESOLVED);
        ++resolved;
    });
    return failed ? -1 : resolved;
}

// Works on one list at a time, the machine's or, with no machine, the cluster's. A requirement
// that resolveResources could place only on a cluster resource is therefore passed over when a
// machine is given, and takes a second call with a null machine.
void CvCluster::undoResolveResources(Node *node, CvMachine *machine, int mpl, int) {
    if (node == nullptr) return;
    UiList<CvResource> &list = machine != nullptr ? machine->resources() : _resources;
    each_req(node, [&](Task *, CvResourceReq *r) {
        r->set_mpl_id(mpl);
        if (r->state() != CvResourceReq::REQ_RESOLVED || !holds(list, r->resolvedOn())) return;
        r->resolvedOn()->giveBackAside(r->resolvedAmount());
        // Cleared together with the state, so that a second undo finds nothing to give back.
        r->setResolved(nullptr, 0);
        r->set_state(CvResourceReq::REQ_UNRESOLVED);
    });
}

// Only counts and sets nothing aside. For any other `when` the amount is what is available now,
// less what earlier resolutions have set aside.
int CvCluster::resolveHowManyResources(Node *node, int when, CvMachine *machine, int, int) {
    // Asked whether the resources could serve the node at all (service
    // time 1), the whole amount counts, whatever running steps hold now.
    if (when == SERVICE_AT_ALL)
        return how_many_tasks(*this, node, machine, [](CvResource *res) { return res->total(); });
    return how_many_tasks(*this, node, machine, [](CvResource *res) {
        const uint64_t avail = res->available();
        return avail > res->resolving() ? avail - res->resolving() : 0;
    });
}

// The same count, but measured against the scheduler's whole window through free_in_window. For
// SERVICE_AT_ALL the window does not matter, as totals are compared, so the question is passed on.
int CvCluster::resolveHowManyResourcesAllMpls(Node *node, int when, CvMachine *machine) {
    if (when == SERVICE_AT_ALL) return resolveHowManyResources(node, when, machine, 0, 0);
    return how_many_tasks(*this, node, machine, free_in_window);
}

// A pure check: unlike resolveResources it sets nothing aside and leaves the requirement states as
// they are. The answer is 0 when each requirement fits and -1 when one does not.
int CvCluster::resolveResourcesAllMpls(Node *node, int, CvMachine *machine) {
    if (node == nullptr) return 0;
    bool fits = true;
    each_req(node, [&](Task *t, CvResourceReq *r) {
        CvResource *res = machine != nullptr ? machine->getResource(r->name().chars()) : nullptr;
        if (res == nullptr) res = getResource(r->name().chars());
        const uint64_t need = times(r->amount(), task_count(t));
        // A need of 0 fits even if no resource of that name exists.
        if (need == 0) return;
        if (res == nullptr || free_in_window(res) < need) fits = false;
    });
    return fits ? 0 : -1;
}

// Books the real use under the step's id, going from each requirement to its resource. Two units
// per task, three tasks and a count of 4 consume 24; a count of 0 or less consumes nothing.
// Requirements without a resource are passed over and the answer is still 0, so -1 means only that
// there is no node or no step.
int CvCluster::useResources(Node *node, int count, CvMachine *machine, int) {
    if (node == nullptr || node->step() == nullptr) return -1;
    const string &id = node->step()->id();
    const uint64_t instances = count > 0 ? uint64_t(count) : 0;
    each_req(node, [&](Task *t, CvResourceReq *r) {
        CvResource *res = machine != nullptr ? machine->getResource(r->name().chars()) : nullptr;
        if (res == nullptr) res = getResource(r->name().chars());
        if (res == nullptr) return;
        const uint64_t need = times(times(r->amount(), task_count(t)), instances);
        if (need != 0) res->consume(need, id);
    });
    return 0;
}

// Goes the other way round from useResources: it walks the resources and asks the node what it
// requires of each name. The cluster's list and the machine's are both charged, whereas
// useResources looks to the cluster only for names the machine does not have.
int CvCluster::mustUseResources(Node *node, int count, CvMachine *machine) {
    if (node == nullptr || node->step() == nullptr) return -1;
    const string &id = node->step()->id();
    const uint64_t instances = count > 0 ? uint64_t(count) : 0;
    auto take = [&](UiList<CvResource> &list) {
        UiLink<CvResource> *c = nullptr;
        for (CvResource *r = list.next(c); r != nullptr; r = list.next(c)) {
            const uint64_t need = times(node->resourceRequirement(r->name().chars()), instances);
            if (need != 0) r->consume(need, id);
        }
    };
    take(resources());
    if (machine != nullptr) take(machine->resources());
    return 0;
}

void CvCluster::add_network_id(uint64_t id) {
    std::lock_guard<std::mutex> g(_network_ids_lock);
    _network_ids.push_back(id);
}

// Copies under the lock, so the caller can go through the ids while add_network_id adds more.
void CvCluster::get_networkid_list_copy(std::vector<uint64_t> &out) const {
    std::lock_guard<std::mutex> g(_network_ids_lock);
    out = _network_ids;
}

void CvCluster::scrubResourceList() {
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = _resources.next(c); r != nullptr; r = _resources.next(c)) r->scrub();
}

// The range check keeps a keyword outside the table from indexing past _values; such a keyword
// gets whatever cv_keyword_default answers for it.
const CvKwValue &CvCluster::value(CvKeyword kw) const {
    if (kw < 0 || kw >= KW_COUNT) return cv_keyword_default(kw);
    return _values[size_t(kw)];
}

// Tells whether the value was stored as given, which the value alone cannot show: a keyword may be
// given with the same value as its default.
int CvCluster::is_set(CvKeyword kw) const { return kw >= 0 && kw < KW_COUNT && _given[size_t(kw)]; }

// One keyword value carries both limits, the hard one in `i` and the soft one in `soft`. Either
// pointer may be null when only the other limit is wanted.
void CvCluster::get_limit(CvKeyword kw, int64_t *hard, int64_t *soft) const {
    const CvKwValue &v = value(kw);
    if (hard) *hard = v.i;
    if (soft) *soft = v.soft;
}

// Takes ownership of `e` and frees the expression held before. The test for the same pointer keeps
// it from freeing the very tree it is about to store.
void CvCluster::set_machprio(EXPR *e) {
    if (e == _machprio) return;
    free_expr(_machprio);
    _machprio = e;
}

void CvCluster::set_sysprio(EXPR *e) {
    if (e == _sysprio) return;
    free_expr(_sysprio);
    _sysprio = e;
}

// `kw` must lie between 0 and KW_COUNT - 1, as it indexes both arrays directly. `given` is what
// is_set reports afterwards.
void CvCluster::set_value(CvKeyword kw, const CvKwValue &v, bool given) {
    _values[size_t(kw)] = v;
    _given[size_t(kw)] = given;
}

// Role 1 is a central manager and role 2 an alternate; with any other value the name joins only
// the machine list. Alternates wait in their own list until finish(), so they come after the
// central managers whatever order the stanzas have.
void CvCluster::add_machine(const string &name, int cm_role) {
    _machines.push_back(name);
    if (cm_role == 1) _central_managers.push_back(name);
    if (cm_role == 2) _alternates.push_back(name);
}

void CvCluster::add_cluster(const CvMClusterUsage &usage) {
    const string &name = usage.name;
    _clusters.push_back(name);
    // The first stanza with main set names the main cluster; later ones do not replace it.
    if (usage.main && _main_cluster.empty()) _main_cluster = name;
    // The first stanza with local set gives this cluster its name, and with it whether this
    // cluster is the main one for scale-across.
    if (usage.local && _name.empty()) {
        _name = name;
        _scale_across_main = usage.main;
    }
    _cluster_stanzas.push_back(usage);
    CvMClusterUsage &u = _cluster_stanzas.back();
    // A second stanza saying local = true describes another cluster.
    u.local = usage.local && _name == name;
}

// Goes through the overload above, so the first local and the first main cluster win here too.
void CvCluster::add_cluster(const string &name, bool local, bool main) {
    CvMClusterUsage u;
    u.name = name;
    u.local = local;
    u.main = main;
    add_cluster(u);
}

// The answer carries a reference that the caller must release when done, as isScaleAcrossMain
// does. It is null when multicluster() is false.
CvMCluster *CvCluster::getMCluster() const {
    return multicluster() ? CvMClusterDirectory::local("CvCluster::getMCluster") : nullptr;
}

CvMCluster *CvCluster::getMainCluster() const {
    return multicluster() ? CvMClusterDirectory::main("CvCluster::getMainCluster") : nullptr;
}

CvMCluster *CvCluster::getRemoteCluster(const string &name) const {
    if (!multicluster()) return nullptr;
    CvMCluster *c = CvMClusterDirectory::find(name, "CvCluster::getRemoteCluster");
    // The local cluster is not a remote one, so the reference just obtained from the directory is
    // released before null is answered. Any other cluster is handed to the caller together with
    // its reference.
    if (c && c->isLocal()) {
        c->rel_ref("CvCluster::getRemoteCluster");
        return nullptr;
    }
    return c;
}

CvMCluster *CvCluster::getRemoteCluster(const CvIdentity &peer) const {
    // The cluster name counts only when the peer was identified by TLS. Every other method gives
    // null, even if a name is present.
    if (peer.method() != CvIdentity::TLS || peer.clusterName().empty()) return nullptr;
    return getRemoteCluster(peer.clusterName());
}

int CvCluster::isScaleAcrossMain() const {
    if (!scale_across_configured() || !multicluster_enabled()) return 0;
    CvMCluster *me = getMCluster();
    // The flag is read before the reference is released, since the object may be gone afterwards.
    const int yes = me && me->flagIsSet(CvMCluster::MC_MAIN);
    if (me) me->rel_ref("CvCluster::isScaleAcrossMain");
    return yes;
}

// Excludes the main cluster, so isScaleAcrossMain and this one do not both hold for the same
// flags: with MC_MAIN set the answer here is 0 even if MC_SCALE_ACROSS is set too.
int CvCluster::isScaleAcrossLocal() const {
    if (!scale_across_configured() || !multicluster_enabled()) return 0;
    CvMCluster *me = getMCluster();
    const int yes = me && me->flagIsSet(CvMCluster::MC_SCALE_ACROSS) && !me->flagIsSet(CvMCluster::MC_MAIN);
    if (me) me->rel_ref("CvCluster::isScaleAcrossLocal");
    return yes;
}

// ------------------------------------------------------ CvMClusterUsage

namespace {

// "host" or "host(cluster)": the host, and the cluster ("" for every one).
void split_entry(const string &entry, string &host, string &cluster) {
    // "cm1(east)" gives the host "cm1" and the cluster "east". Without a closing ")" at the very
    // end, as in "cm1(east", the whole entry is taken as the host and the cluster is empty.
    const char *e = entry.chars();
    const char *open = strchr(e, '(');
    const size_t len = strlen(e);
    if (open == nullptr || len == 0 || e[len - 1] != ')') {
        host = entry;
        cluster = string();
        return;
    }
    host = string(e, size_t(open - e));
    cluster = string(open + 1, size_t(e + len - 1 - (open + 1)));
}

size_t short_length(const char *s) {
    const char *dot = strchr(s, '.');
    return dot ? size_t(dot - s) : strlen(s);
}

}  // namespace

// inet_pton answers 1 only for a well-formed address. The buffer has the size of an IPv6 address,
// which also holds the shorter IPv4 one.
int cv_numeric_address(const char *name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// A short name matches a full one by its first label, without regard to case: "node1" and
// "NODE1.site" are the same host. Two full names must be equal as a whole, so "node1.a" and
// "node1.b" differ although "node1" matches both. An empty name matches nothing, not even another
// empty one.
int cv_same_host(const string &a, const string &b) {
    const char *x = a.chars(), *y = b.chars();
    if (*x == '\0' || *y == '\0') return 0;
    if (strcasecmp(x, y) == 0) return 1;
    if (cv_numeric_address(x) || cv_numeric_address(y)) return 0;
    const bool xd = strchr(x, '.') != nullptr, yd = strchr(y, '.') != nullptr;
    if (xd && yd) return 0;
    const size_t n = short_length(x);
    return n == short_length(y) && strncasecmp(x, y, n) == 0;
}

int CvMClusterUsage::securityKind() const { return strcasecmp(security.chars(), "SSL") == 0 ? 1 : 0; }

// One stanza with SSL security is enough.
int CvCluster::multicluster_ssl() const {
    for (const CvMClusterUsage &u : _cluster_stanzas)
        if (u.securityKind() == 1) return 1;
    return 0;
}

// Collects the hosts meant for `peer`, each once and in the spelling of its first entry. For the
// peer "east", the entries "gw1(east)", "gw1.site" and "gw2(west)" give just "gw1": the second is
// the same host and the third is for another cluster. With an empty peer only entries without a
// cluster are left.
std::vector<string> CvMClusterUsage::hostsFor(const std::vector<string> &entries, const string &peer) {
    std::vector<string> out;
    for (const string &e : entries) {
        string host, cluster;
        split_entry(e, host, cluster);
        if (host.empty()) continue;
        if (!cluster.empty() && strcasecmp(cluster.chars(), peer.chars()) != 0) continue;
        bool seen = false;
        for (const string &h : out) seen = seen || cv_same_host(h, host);
        if (!seen) out.push_back(host);
    }
    return out;
}

// Here an empty `peer` means any cluster, so an entry limited to one cluster counts as well.
// hostsFor would leave that entry out.
int CvMClusterUsage::hostServes(const std::vector<string> &entries, const string &host, const string &peer) {
    for (const string &e : entries) {
        string h, cluster;
        split_entry(e, h, cluster);
        if (!cv_same_host(h, host)) continue;
        if (peer.empty() || cluster.empty() || strcasecmp(cluster.chars(), peer.chars()) == 0) return 1;
    }
    return 0;
}

int CvMClusterUsage::isCentralManager(const string &host) const {
    for (const string &cm : central_managers)
        if (cv_same_host(cm, host)) return 1;
    return 0;
}

// Derives the members that depend on the complete configuration, so the values and machines must
// be in place first. The expressions are copied because set_machprio and set_sysprio take
// ownership, while _values keeps its own.
void CvCluster::finish() {
    set_machprio(copy_expr(_values[KW_MACHPRIO].expr));
    set_sysprio(copy_expr(_values[KW_SYSPRIO].expr));
    // A machine "a" added as alternate before "b" as central manager still ends up behind it: b,
    // a. Clearing the list keeps a second call from appending the same names again.
    for (const string &a : _alternates) _central_managers.push_back(a);
    _alternates.clear();
    while (CvResource *r = _resources.delete_first()) delete r;
    // The parsed resources arrive as bare pointers. Each one must either go into _resources, which
    // the destructor empties, or be deleted here.
    std::vector<CvResource *> floating;
    cv_parse_resources(get_list(KW_FLOATING_RESOURCES), floating, "FLOATING_RESOURCES");
    for (CvResource *r : floating) {
        if (getResource(r->name().chars()) != nullptr) {
            delete r;  // the first entry of a name holds
            continue;
        }
        _resources.insert_last(r);
    }
}

// ------------------------------------------------------- CvLocalSettings

namespace {

// A category may be written with or without its prefix: if "ALWAYS" is not found as it stands,
// "D_ALWAYS" is tried. A flag value of 0 means not found, so one wrong word is logged and costs
// only itself.
dflags_t debug_flags(const std::vector<string> &names, const char *keyword) {
    dflags_t flags = 0;
    for (const string &n : names) {
        dflags_t f = Printer::flag_by_name(n.chars());
        if (!f && !n.starts_with("D_")) f = Printer::flag_by_name(("D_" + n).chars());
        if (!f) {
            dprintfx(D_ALWAYS, "%s: \"%s\" is not a debug category; it is ignored.\n", keyword, n.chars());
            continue;
        }
        flags |= f;
    }
    return flags;
}

}  // namespace

// Gathers the settings of this machine once from the cluster's values and the machine stanza. `c`
// must not be null, but the stanza may be. A default stanza supplies values yet does not make the
// machine a configured one.
CvLocalSettings::CvLocalSettings(const char *host_name, const CvCluster *c, CvStanza *machine_stanza)
    : _host(host_name),
      _stanza(machine_stanza),
      _configured(machine_stanza && !machine_stanza->is_default()) {
    // Keeps the stanza alive for as long as these settings use it; the destructor gives the
    // reference back.
    if (_stanza) _stanza->get_ref("CvLocalSettings");
    for (int d = 0; d < CV_DAEMON_COUNT; ++d) {
        CvDaemonLogSettings &s = _daemons[d];
        s.program = c->get_string(cv_daemon_keyword(CvDaemon(d), CV_DF_PROGRAM));
        s.log_file = c->get_string(cv_daemon_keyword(CvDaemon(d), CV_DF_LOG));
        s.max_log_size = c->get_int64(cv_daemon_keyword(CvDaemon(d), CV_DF_MAX_LOG));
        s.max_log_buffer = c->get_int64(cv_daemon_keyword(CvDaemon(d), CV_DF_LOG_BUFFER));
        CvKeyword dbg = cv_daemon_keyword(CvDaemon(d), CV_DF_DEBUG);
        s.debug_text = c->get_string(dbg);
        // The keyword is kept twice, as the text written and as the flags worked out from its
        // words.
        s.debug_flags = debug_flags(c->get_list(dbg), cv_keyword(dbg)->name);
        s.trunc_on_open = c->get_bool(cv_daemon_keyword(CvDaemon(d), CV_DF_TRUNC_LOG_ON_OPEN));
    }
    _release = c->get_string(KW_RELEASEDIR);
    _bin = c->get_string(KW_BIN);
    _log = c->get_string(KW_LOG);
    _spool = c->get_string(KW_SPOOL);
    _execute = c->get_string(KW_EXECUTE);
    _comm = c->get_string(KW_COMM);
    _history = c->get_string(KW_HISTORY);
    // The order is part of the meaning: the keyword at position i fills _ports[i], so a change
    // here has to be matched wherever _ports is read.
    static const CvKeyword ports[8] = {
        KW_NEGOTIATOR_STREAM_PORT, KW_NEGOTIATOR_COLLECTOR_PORT, KW_SCHEDD_STREAM_PORT, KW_SCHEDD_STATUS_PORT,
        KW_STARTD_STREAM_PORT,     KW_STARTD_DGRAM_PORT,         KW_MASTER_STREAM_PORT, KW_MASTER_DGRAM_PORT};
    for (int i = 0; i < 8; ++i) _ports[i] = c->get_int(ports[i]);

    // Global keywords that a machine stanza (its own or the default one) may
    // override.
    auto stanza_sets = [this](CvKeyword kw) {
        // Looks through the machine's stanza and then its chain of defaults. Without a stanza the
        // loop does not run and the answer is false, so the expressions below never follow a null
        // _stanza.
        for (const CvStanza *s = _stanza; s; s = s->defaults())
            if (s->is_set(kw)) return true;
        return false;
    };
    // A value from the stanza chain wins over the global one. If only the default machine stanza
    // sets the keyword, it is still read through _stanza; if no stanza sets it, the cluster's
    // value holds.
    _max_starters =
        stanza_sets(KW_MAX_STARTERS) ? _stanza->get_int(KW_MAX_STARTERS) : c->get_int(KW_MAX_STARTERS);
    _schedd_runs_here = stanza_sets(KW_SCHEDD_RUNS_HERE) ? _stanza->get_bool(KW_SCHEDD_RUNS_HERE)
                                                         : c->get_bool(KW_SCHEDD_RUNS_HERE);
    _startd_runs_here = stanza_sets(KW_STARTD_RUNS_HERE) ? _stanza->get_bool(KW_STARTD_RUNS_HERE)
                                                         : c->get_bool(KW_STARTD_RUNS_HERE);
}

CvLocalSettings::~CvLocalSettings() {
    if (_stanza) _stanza->rel_ref("CvLocalSettings");
}

// Without a stanza this and the two methods below use the keyword's built-in default and do not
// look at the global configuration.
int CvLocalSettings::max_jobs_scheduled() const {
    return _stanza ? _stanza->max_jobs_scheduled() : int(cv_keyword_default(KW_MAX_JOBS_SCHEDULED).i);
}

bool CvLocalSettings::master_node_exclusive() const {
    return _stanza ? _stanza->master_node_exclusive() : cv_keyword_default(KW_MASTER_NODE_EXCLUSIVE).i != 0;
}

bool CvLocalSettings::reservation_permitted() const {
    return _stanza ? _stanza->reservation_permitted() : cv_keyword_default(KW_RESERVATION_PERMITTED).i != 0;
}

// Answers from the configuration in force at the moment of the call, and is false as long as there
// is no cluster.
int isAdptPmpt() {
    CvCluster *c = CvConfigTree::cluster();
    return c != nullptr && cv_preemption_releases_adapters(c->adapter_mode());
}
