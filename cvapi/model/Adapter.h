// Network adapters of a machine and what steps use of them.
//
// The class tree and its type test. Every adapter answers isType(code) for
// the codes of its own class and of every base class:
//
//   CvAdapter               CV_ADAPTER (92)            any adapter (IP only)
//   CvSwitchAdapter         + CV_SWITCH_ADAPTER (67)   has windows on a switch network
//   CvStripedAdapter        + CV_STRIPED_ADAPTER (99)  one adapter over several links
//   CvAdapterManager        + CV_ADAPTER_MANAGER (95)  groups member switch adapters
//
// Windows. A switch adapter has a number of windows (its execution daemon
// reports how many); a task that uses the adapter in user space holds one
// window at one multiprogramming level (MPL). The adapter keeps, on the
// negotiator's side, which (window, MPL) pairs are held and by which usage:
// recordUsage takes the pair of a usage, releaseWindow gives it back,
// releaseUsage drops the usage's share of the adapter (its use count and
// exclusive use). A release gives back only what that usage object holds,
// and only once: a second release of the same usage, or one after its
// window went to another usage, changes nothing. A usage whose window was
// kept (releaseUsage with keep_window 1) may be recorded again.
// cacheUsableWindows(space) remembers the free windows for one resource
// space, which check_affinity_usage then hands out.
//
// Reports. An adapter travels with its machine (CvMachine's adapter list).
// A machine that is decoded again keeps its adapter objects: the reported
// values are copied into the adapter of the same name (takeReport), so that
// held windows and references survive the report, and the adapters the
// report no longer carries are dropped by CvMachine::scrubAdapterList.
//
// Reference counts: adapters and usages are Contexts (get_ref/rel_ref; a new
// object has count 0 and belongs to its creator; rel_ref to 0 deletes it).
// A machine holds one reference on each of its adapters; a node's machine
// usage holds one on each adapter and adapter usage it lists.
//
// Locking: none here; the owning machine's lock guards its adapters.
#ifndef CVAPI_MODEL_ADAPTER_H
#define CVAPI_MODEL_ADAPTER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Hashtable.h"
#include "common/ResourceAmount.h"
#include "common/UiList.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/SwitchTable.h"
#include "cvapi/objects/Context.h"

class CvAdapter;
class CvAdapter_Allocation;
class CvError;
class CvSwitchAdapter;
class Node;
class NodeMachineUsage;
class Step;

// A step's adapter requirement: the network it asks for, how (protocol,
// user space or IP), whether the adapter is shared, and how many adapter
// instances each task wants.
class AdapterReq {
  public:
    enum { MODE_IP = 0, MODE_US = 1 };
    enum { SHARED = 1, NOT_SHARED = 2 };
    // The service class (communication level) the network statement asks.
    enum { COMM_LOW = 0, COMM_AVERAGE = 1, COMM_HIGH = 2 };

    AdapterReq() {}
    explicit AdapterReq(const string &network) : _network(network) {}
    AdapterReq(const string &network, const string &protocol, int sharing, int mode, int instances)
        : _network(network), _protocol(protocol), _sharing(sharing), _mode(mode), _instances(instances) {}
    virtual ~AdapterReq() {}
    // The requirement of one network statement of a step's variables
    // ("PROTOCOL:type[,shared|not_shared][,us|ip][,low|average|high]
    // [,instances=N|max][,rcxtblocks=N]", as the job command file parser
    // keeps it); null for a text not of that form. "instances=max" asks
    // for one instance.
    static AdapterReq *fromNetworkStatement(const string &entry);

    // Null when the requirement names no network.
    const char *networkName() const { return _network.empty() ? nullptr : _network.chars(); }
    const string &protocol() const { return _protocol; }
    int sharing() const { return _sharing; }
    bool exclusive() const { return _sharing == NOT_SHARED; }
    int mode() const { return _mode; }
    int instances() const { return _instances; }
    int commLevel() const { return _comm_level; }
    void setCommLevel(int level) { _comm_level = level; }
    // Set by the adapter tests: non-zero once an adapter of the machine
    // under test serves the requirement (reset to 0 before each test).
    int satisfied() const { return _satisfied; }
    void setSatisfied(int n) { _satisfied = n; }
    // Set around one serve call (CvAdapter::service) of a "kz_all"
    // requirement whose step's class asks for it, and cleared right after.
    bool kzAllMarked() const { return _kz_all_mark; }
    void setKzAllMark(bool on) { _kz_all_mark = on; }

  private:
    string _network;
    string _protocol = "NOT SPECIFIED";
    int _sharing = SHARED;
    int _mode = MODE_IP;
    int _instances = 1;
    int _comm_level = COMM_AVERAGE;
    int _satisfied = 0;
    bool _kz_all_mark = false;
};

// One task's use of one adapter: the adapter's name, protocol and mode, the
// window it holds (-1: none, IP use) at an MPL, whether the use is
// exclusive, and the step it belongs to (exclusive use keeps other steps
// off the adapter, not the other tasks of the same step; "" stands for the
// usage alone).
class CvAdapterUsage : public Context {
  public:
    CV_FIELDS(CvAdapterUsage);

    CvAdapterUsage() {}
    ~CvAdapterUsage() override {}

    int sub_type() const override { return CV_ADAPTER_USAGE; }
    const char *type_name() const override { return "CvAdapterUsage"; }

    string _adapter_name;
    string _protocol;
    int _mode = AdapterReq::MODE_IP;
    int _exclusive = 0;
    int _window_id = -1;
    int _mpl = 0;
    int64_t _window_memory = 0;
    int _instance = 0;
    string _owner;

    // The interface of an IP usage (address and netmask; both empty for a
    // usage without interface data) and, for a SavoPlex step, the virtual
    // address the task uses on it. Each travels only when set.
    string _interface_address;
    string _interface_netmask;
    string _virtual_address;
    // The switch network and the adapter id of the adapter whose window
    // the usage holds (travel with a window only).
    int64_t _network_id = 0;
    int _adapter_id = 0;
    const string &interfaceAddress() const { return _interface_address; }
    const string &interfaceNetmask() const { return _interface_netmask; }
    const string &interfaceAddressVirtual() const { return _virtual_address; }
    void interfaceAddressVirtual(const string &a) { _virtual_address = a; }
    // The physnet of the interface (the network of the adapter stanza of
    // its adapter and address, else DEFAULT_NETWORK) into `net`.
    void evaluateAdapterPhysnet(string &net) const;
};

class CvAdapter : public Context {
  public:
    CV_FIELDS(CvAdapter);

    CvAdapter() {}
    ~CvAdapter() override {}

    int sub_type() const override { return CV_ADAPTER; }
    const char *type_name() const override { return "CvAdapter"; }
    // Whether the adapter is of the type `code` (see the head of the file).
    virtual bool isType(int code) const { return code == CV_ADAPTER; }

    const string &adapterName() const { return _name; }
    void setAdapterName(const string &n) { _name = n; }
    const string &networkType() const { return _network_type; }
    void setNetworkType(const string &n) { _network_type = n; }
    const string &interfaceAddress() const { return _interface_address; }
    void setInterfaceAddress(const string &a) { _interface_address = a; }
    // The host name the adapter answers to on its network (the label of
    // its adapter stanza); empty when not known. Kept where it was set: a
    // report does not carry it.
    const string &interfaceName() const { return _interface_name; }
    void setInterfaceName(const string &n) { _interface_name = n; }
    bool isReady() const { return _ready != 0; }
    void setReady(int r) { _ready = r; }

    // Usages recorded and not released; whether one of them is exclusive.
    int useCount() const { return _use_count; }
    int exclusiveUse() const { return _exclusive_uses; }

    // Takes a task's usage: its share of the adapter (and its window, for
    // a switch adapter). Null on success; otherwise an error the caller
    // explains and deletes, and nothing is taken.
    virtual CvError *recordUsage(CvAdapterUsage &usage);
    // Gives back the window the usage holds at `mpl` (switch adapters).
    virtual void releaseWindow(CvAdapterUsage &usage, int mpl);
    // Drops the usage's share of the adapter. `keep_window` 1 leaves the
    // usage's window held (a preempted step that keeps its windows).
    virtual void releaseUsage(CvAdapterUsage &usage, int keep_window);
    // How many of `instances` tasks the adapter can serve for `req` in
    // resource space `space`; appends one new usage per task served.
    virtual int check_affinity_usage(AdapterReq *req, int instances, std::vector<CvAdapterUsage *> &usages,
                                     int n, int space);
    virtual void cacheUsableWindows(int space) { (void)space; }

    // ---- serving a step's adapter requirements
    // `when`: 0 now (the placement being built), other codes a later test
    // of the same placement. How many task instances of the node the
    // adapter can serve for the requirements of the node's step it
    // matches (<= 0: none); the matched requirements are recorded in
    // `alloc` (emptied first) and marked satisfied. A refusal of an adapter
    // that is not ready is also returned in `err` (chained in front of what
    // it holds) when `err` is given.
    virtual int canService(Node &node, CvAdapter_Allocation *alloc, int unused, int when, CvError **err);
    // Whether the adapter can still serve a step that runs with `usage`.
    virtual int canServiceStartedJob(CvAdapterUsage *usage, int when, int mpl);
    // Serves `req` for `count` tasks of the node on this machine: makes
    // their usages (a window each for user space on a switch adapter),
    // records them and lists them in `usage` (which takes its references).
    // Null on success, else an error (nothing of that task is taken).
    virtual CvError *service(AdapterReq &req, NodeMachineUsage *usage, int count, CvAdapter_Allocation *alloc,
                             int unused1, int unused2);
    // Task instances of `req` the adapter can take for the owner `owner`
    // (0: none); 2147483647 when not bounded. Service time 1 asks whether
    // it could serve them at all: what other steps use does not count, as
    // for the processors; any other time counts what is free now.
    virtual int capacityFor(const AdapterReq &req, const string &owner, int when) const;
    // Windows in all (0) or free now (1); connectivity of the windows.
    virtual int windowCount(int which) const {
        (void)which;
        return 0;
    }
    virtual double windowConnectivity() const { return 1.0; }

    // The adapter's one-line description, written into `out` and answered:
    // "name(network type,interface name,interface address,READY|NOT READY"
    // then, for a switch adapter, ",NetworkId=n,Windows=free/total", and ")".
    virtual string &describe(string &out) const;

    // The same adapter: same type, name and network.
    virtual bool equals(const CvAdapter &other) const;
    // Copies what a report says of the adapter into this one (same name).
    virtual void takeReport(const CvAdapter &reported);

    // The machine's scrub mark: set when a report carried the adapter.
    int _reported = 0;

    // ---- the resource tracker's requirement family
    // The adapter's windows in use and their window memory are resource
    // amounts: the real value follows the windows held (recordUsage and the
    // window releases move it), the virtual values are the backfill
    // timeline's, and the requirement is one step's share. The requirement
    // also lists the usages that make it up, which the real charge records.
    void resetRequirementsOnResources();
    void increaseRequirementsOnResources(CvAdapterUsage &usage);
    void decreaseRequirementsOnResources(CvAdapterUsage &usage);
    // Records the usages of the requirement (an error is explained and the
    // usage skipped) and forgets them.
    void decreaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    // Space `space` from the space before it (space 0 from the real value).
    void initializeVirtualResources(int space);
    // A resumed step whose adapters kept their windows: `take` 0 records
    // nothing again; any other value records the usages as the real charge.
    void heldWindowsByRequirements(int take);
    ResourceAmount<int> &windowsInUse() { return _windows_used; }
    ResourceAmountUnsigned<uint64_t, int64_t> &windowMemoryInUse() { return _window_memory_used; }

  protected:
    string _name;
    string _network_type;
    string _interface_address;
    string _interface_name;
    int _ready = 1;
    int _use_count = 0;
    int _exclusive_uses = 0;
    // The usages recorded and not released (one recorded twice is there
    // twice). Compared only, never followed.
    std::multiset<const CvAdapterUsage *> _recorded;
    // Per owner (see CvAdapterUsage::_owner): usages and exclusive usages
    // recorded and not released.
    std::map<std::string, std::pair<int, int>> _owners;
    static std::string ownerKey(const CvAdapterUsage &usage);
    // Whether another owner than `owner` uses the adapter (exclusively).
    bool usedByOthers(const string &owner, bool exclusive_only) const;
    // Ready, on the requirement's network, and (when `count_use`) not kept
    // from `owner` by exclusive use.
    bool admits(const AdapterReq &req, const string &owner, bool count_use = true) const;
    ResourceAmount<int> _windows_used{AMOUNT_USED};
    ResourceAmountUnsigned<uint64_t, int64_t> _window_memory_used{AMOUNT_USED};
    std::vector<CvAdapterUsage *> _required;  // the usages of the requirement; not owned
    // The window for a new user-space usage (-1: none free).
    virtual int takeableWindow(int when) const {
        (void)when;
        return -1;
    }
};

class CvSwitchAdapter : public CvAdapter {
  public:
    CV_FIELDS(CvSwitchAdapter);

    CvSwitchAdapter() {}
    ~CvSwitchAdapter() override {}

    // Process-wide: whether the adapter tests may use any network fabric
    // of a switch adapter (set by placement; every vector-map build clears
    // it).
    static int _use_fabric_global;

    int sub_type() const override { return CV_SWITCH_ADAPTER; }
    const char *type_name() const override { return "CvSwitchAdapter"; }
    bool isType(int code) const override { return code == CV_SWITCH_ADAPTER || CvAdapter::isType(code); }

    unsigned long long networkId() const { return static_cast<unsigned long long>(_network_id); }
    void setNetworkId(unsigned long long id) { _network_id = static_cast<int64_t>(id); }
    int adapterId() const { return _adapter_id; }
    void setAdapterId(int id) { _adapter_id = id; }
    // Reported windows (bounded at kMaxWindows).
    void setTotalWindows(int n);
    void setWindowConnectivity(double c) { _connectivity = c; }
    // The adapter's connectivity entries (the adapter keeps one, from the
    // connectivity its execution daemon reports) and the state of entry i:
    // 1 connected, 0 not.
    int connectivityCount() const { return 1; }
    int connectivityState(int i) const { return i == 0 && _connectivity > 0.0 ? 1 : 0; }
    string &describe(string &out) const override;

    CvError *recordUsage(CvAdapterUsage &usage) override;
    void releaseWindow(CvAdapterUsage &usage, int mpl) override;
    void releaseUsage(CvAdapterUsage &usage, int keep_window) override;
    int check_affinity_usage(AdapterReq *req, int instances, std::vector<CvAdapterUsage *> &usages, int n,
                             int space) override;
    void cacheUsableWindows(int space) override;
    int windowCount(int which) const override;
    double windowConnectivity() const override { return _connectivity; }
    void takeReport(const CvAdapter &reported) override;
    int capacityFor(const AdapterReq &req, const string &owner, int when) const override;

    // ---- switch tables on the adapter (the stand-in driver, SwitchTable.h)
    // Each answers 0 on success, else non-zero with the reason in `error`.
    virtual int loadSwitchTable(Step &step, CvSwitchTable &table, string &error);
    virtual int unloadSwitchTable(Step &step, CvSwitchTable &table, string &error);
    virtual int cleanSwitchTable(CvSwitchTable &table, string &error);
    // The same for windows one by one: a load, unload or clean that the
    // adapter itself failed answers a negative value (its windows are then
    // among its bad windows), any other failure a positive one.
    virtual int unloadWindows(Step &step, const SimpleVector<int> &windows, string &error);
    virtual int unloadWindow(Step &step, int window, string &error);
    virtual int cleanWindow(int window, string &error);
    // Whether a step needs every one of its tables loaded (load mode 1).
    int requiresAllTables() { return loadMode() == 1; }
    // The table's windows: 3 enabled, 5 disabled, 6 checked to be disabled.
    virtual int windowOp(CvSwitchTable &table, int action, string &error);
    // How a failed load is taken: 1, the step cannot run (set by the driver).
    virtual int loadMode();
    // Windows a starter found failed: marked bad until restored.
    virtual int failedWindows(const Vector<int> &ids, string &error);
    // Bad windows made usable again.
    virtual int restoreWindows();
    // The adapter's state from its driver: 0 when it could be read. A
    // change between failed and working is told to the process
    // (CvNetProcess::adapterFailure / adapterRecovery).
    virtual int refreshStatus(string &error);
    // The free windows as the driver has them (under the adapter's window
    // list lock).
    Vector<int> availableWindows();
    CvWindowIds &windowIds() { return _window_ids; }

    // Whether window `w` is held at `mpl`.
    bool windowHeld(int w, int mpl) const { return _held.count(std::make_pair(w, mpl)) != 0; }
    int heldWindows() const { return static_cast<int>(_held.size()); }

    enum { kMaxWindows = 65536 };

  protected:
    int cleanWindows(const Vector<int> &ids, string &error);
    // The free window ids at MPL 0 (ids not held at any level), lowest first.
    std::vector<int> freeWindows() const;
    void giveBackWindow(const CvAdapterUsage &usage, int mpl);
    int takeableWindow(int when) const override;

    int64_t _network_id = 0;
    int _adapter_id = 0;
    int _total_windows = 0;
    double _connectivity = 1.0;
    std::map<std::pair<int, int>, const CvAdapterUsage *> _held;  // (window, mpl) -> holder
    std::map<int, std::vector<int>> _usable;                      // space -> cached free windows
    CvWindowIds _window_ids;
    int _load_mode = 0;
    int _failed = 0;
};

class CvStripedAdapter : public CvSwitchAdapter {
  public:
    CvStripedAdapter() {}
    ~CvStripedAdapter() override {}
    int sub_type() const override { return CV_STRIPED_ADAPTER; }
    const char *type_name() const override { return "CvStripedAdapter"; }
    bool isType(int code) const override {
        return code == CV_STRIPED_ADAPTER || CvSwitchAdapter::isType(code);
    }
};

// Walks member switch adapters; answers 0 to stop the walk.
class AdapterFunctor {
  public:
    virtual ~AdapterFunctor() {}
    virtual int operator()(CvSwitchAdapter *member) = 0;
};

class CvAdapterManager : public CvSwitchAdapter {
  public:
    CV_FIELDS(CvAdapterManager);

    CvAdapterManager() {}
    ~CvAdapterManager() override;

    int sub_type() const override { return CV_ADAPTER_MANAGER; }
    const char *type_name() const override { return "CvAdapterManager"; }
    bool isType(int code) const override {
        return code == CV_ADAPTER_MANAGER || CvSwitchAdapter::isType(code);
    }

    // The manager takes a reference on the member.
    void addMember(CvSwitchAdapter *member);
    int memberCount() const { return _members.count(); }
    // Calls f for each member in order until it answers 0; then the
    // follow-up. Answers the last result of f (1 for no members).
    int traverse(AdapterFunctor &f);
    virtual void traverseDone() {}
    void takeReport(const CvAdapter &reported) override;

    int encodeMembers(CvStream &s, const CvField &f);
    int decodeMember(CvStream &s, const CvField &f);

  protected:
    UiList<CvSwitchAdapter> _members;
};

// Hash of an adapter by its name (h * 5 + byte), for the tables below.
struct CvAdapterNameHash {
    unsigned long operator()(const CvAdapter *a) const {
        return a != nullptr ? cv_string_hash(a->adapterName().chars()) : 0;
    }
};
// A placement's adapter allocations, one per adapter (keys compared by
// pointer).
typedef Hashtable<CvAdapter *, CvAdapter_Allocation *, CvAdapterNameHash> CvAdapterAllocationTable;

// What one adapter of a machine does for the step of one placement: the
// requirements of the step it satisfies (not owned: the step's), the step
// it is made for (the owner of the usages it serves) and the table that
// holds it.
class CvAdapter_Allocation {
  public:
    static CvAdapter_Allocation *createAdapterAllocation(CvAdapter *adapter, CvAdapterAllocationTable *table);
    virtual ~CvAdapter_Allocation() {}

    CvAdapter *adapter() const { return _adapter; }
    CvAdapterAllocationTable *table() const { return _table; }
    void setTable(CvAdapterAllocationTable *t) { _table = t; }
    const string &owner() const { return _owner; }
    void setOwner(const string &o) { _owner = o; }

    void addSatisfiedReq(AdapterReq *req) { _satisfied.push_back(req); }
    int satisfiedCount() const { return static_cast<int>(_satisfied.size()); }
    std::vector<AdapterReq *> &satisfiedReqs() { return _satisfied; }
    void clearSatisfiedReqs() { _satisfied.clear(); }

  protected:
    CvAdapter_Allocation(CvAdapter *adapter, CvAdapterAllocationTable *table)
        : _adapter(adapter), _table(table) {}
    CvAdapter *_adapter;
    CvAdapterAllocationTable *_table;
    string _owner;
    std::vector<AdapterReq *> _satisfied;
};

#endif
