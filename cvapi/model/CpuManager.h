// Processor accounting for task affinity: the processor manager, the
// multi-chip-module manager and its modules, the processor-core manager and
// its cores, one task instance's use of processors, and the processor parts
// of a step's resource-set request.
//
// An execution daemon reports its machine's processor layout as these
// objects; each daemon installs its own subclasses through the allocation
// hooks (CV_ALLOC_HOOK), so that the managers of its machines are its own
// (cmCpuManager ... in the negotiator, cm/model/cmCpuManagers.h). The
// library keeps the data; the scheduling operations belong to the daemon's
// subclasses.
//
// The managers of one machine reach each other and the machine's settings
// through their owner (CpuOwner). CpuTopology is a ready-made owner that
// holds the three managers; a machine may embed one or implement CpuOwner
// itself.
//
// Locking: none here. The owning machine's lock guards its managers, their
// modules and cores; CpuUsage has its own lock for its reference count.
#ifndef CVAPI_MODEL_CPUMANAGER_H
#define CVAPI_MODEL_CPUMANAGER_H

#include <list>
#include <memory>
#include <vector>

#include "common/ResourceAmount.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/threads/Mutex.h"

class CpuManager;
class McmManager;
class PCoreManager;
class CvMcm;
class CvPCore;
class CvSwitchAdapter;

// SMT state of a machine as its execution daemon reports it.
enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORTED = 2 };
// "SMT_DISABLED", "SMT_ENABLED", "SMT_NOT_SUPPORTED" ("SMT_UNKNOWN" else).
const char *enum_to_string(SmtStateType state);

// Bound on the CPUs of one machine that a peer may describe.
enum { CV_MAX_MACHINE_CPUS = 65536 };

// ---- the machine side -------------------------------------------------------
// What the processor managers ask of the machine that owns them.
class CpuOwner {
  public:
    virtual ~CpuOwner() {}
    virtual const char *cpuOwnerName() const = 0;
    // CPUs are a consumable resource of the machine (tasks get CPUs of
    // their own); otherwise tasks share CPUs.
    virtual bool isConsumableCpusEnabled() const = 0;
    virtual SmtStateType smtState() const = 0;
    virtual CpuManager *cpuManager() const = 0;
    virtual McmManager *mcmManager() const = 0;
    virtual PCoreManager *pcoreManager() const = 0;
    // How many tasks the given switch adapters (a module's) can serve for
    // an adapter requirement; candidate usages are appended to `usages`
    // (new, count 0, the caller's). The default has no adapters: 0.
    virtual int checkAffinityAdapterUsage(AdapterReq *req, int limit, std::vector<CvAdapterUsage *> &usages,
                                          const std::list<CvSwitchAdapter *> &adapters, int when) const;
};

// ---- one task instance's processors ---------------------------------------
// A CPU set, optionally with the ids of the modules it lies on. Reference
// counted (get_ref/rel_ref under its own lock); a new usage has count 0 and
// belongs to its creator, who deletes it unless someone took a reference.
class CpuUsage {
  public:
    CpuUsage() : _refcount(0) {}
    explicit CpuUsage(const BitArray &cpus) : _refcount(0), _cpus(cpus) {}
    virtual ~CpuUsage() {}
    CpuUsage(const CpuUsage &) = delete;
    CpuUsage &operator=(const CpuUsage &) = delete;

    BitArray &cpuBArray() { return _cpus; }
    const BitArray &cpuBArray() const { return _cpus; }
    void addMcmIds(const std::vector<int> &ids) { _mcm_ids.insert(_mcm_ids.end(), ids.begin(), ids.end()); }
    const std::vector<int> &mcmIds() const { return _mcm_ids; }

    int get_ref(const char *label);
    // Under the usage's lock: count - 1. Below 0 aborts the process; at 0
    // the usage frees itself. Answers the new count.
    int rel_ref(const char *label);
    int display_ref();

  private:
    Mutex _lock;
    int _refcount;
    BitArray _cpus;
    std::vector<int> _mcm_ids;
};

// One task's placement under a resource-set request: a CPU usage and an
// adapter usage, each held with a reference (either may be absent).
class RSetUsage {
  public:
    RSetUsage() : _cpu(nullptr), _adapter(nullptr) {}
    ~RSetUsage();
    RSetUsage(const RSetUsage &) = delete;
    RSetUsage &operator=(const RSetUsage &) = delete;

    // Take a reference on the new usage and drop the one on the old.
    void setCpuUsage(CpuUsage *u);
    void setAdapterUsage(CvAdapterUsage *u);
    CpuUsage *cpuUsage() const { return _cpu; }
    CvAdapterUsage *adapterUsage() const { return _adapter; }

  private:
    CpuUsage *_cpu;
    CvAdapterUsage *_adapter;
};

// ---- the request ----------------------------------------------------------
class RSetReq;

// The processor-core part of a resource-set request.
class PCoreReq {
  public:
    enum { PCORE_NONE = 0, PCORE_CORES_PER_TASK = 1, PCORE_CPUS_PER_TASK = 2 };

    PCoreReq() : mode(PCORE_NONE), per_task(0), cpus_per_core(0), fallback(0), parallel_threads(0) {}

    bool present() const { return mode != PCORE_NONE; }
    // The CPUs per task the request amounts to on a machine with SMT on:
    // whole cores take cpus_per_core CPUs each (both hardware threads when
    // not given); a CPU request is its own count.
    int cpuReq() const;
    string to_string() const;

    int mode;              // PCORE_*
    int per_task;          // cores or CPUs per task, as mode says
    int cpus_per_core;     // 0: not given
    int fallback;          // non-zero: plain CPUs may be given instead
    int parallel_threads;  // threads per task that must each get a CPU
};

// The multi-chip-module part of a resource-set request.
class McmReq {
  public:
    enum {
        mcm_mem_req = 0,
        mcm_mem_pref = 1,
        mcm_mem_none = 2,
        mcm_sni_req = 3,
        mcm_sni_pref = 4,
        mcm_sni_none = 5,
        mcm_accumulate = 6,
        mcm_distribute = 7,
        mcm_not_given = 8
    };

    McmReq()
        : mem_affinity(mcm_not_given),
          sni_affinity(mcm_not_given),
          task_distribution(mcm_accumulate),
          _owner(nullptr),
          _adapter(nullptr) {}

    // CPUs per task (the owning request's; 1 without an owner).
    int cpuReq() const;
    AdapterReq *adpReq() const { return _adapter; }
    void setAdpReq(AdapterReq *a) { _adapter = a; }  // not owned
    const RSetReq *owner() const { return _owner; }

    int mem_affinity;       // mcm_mem_* or mcm_not_given
    int sni_affinity;       // mcm_sni_* or mcm_not_given
    int task_distribution;  // mcm_distribute: one task per module in turn

  private:
    friend class RSetReq;
    const RSetReq *_owner;
    AdapterReq *_adapter;
};

// A node's resource-set request: what kind of affinity the machine must
// support, the module and core parts, and the CPUs per task.
class RSetReq {
  public:
    // One numbering for the request, the machine's support type and every
    // text that names them.
    enum RSetSupportType {
        RSET_MCM_AFFINITY = 0,
        RSET_CONSUMABLE_CPUS = 1,
        RSET_USER_DEFINED = 2,
        RSET_NONE = 3
    };

    RSetReq() : support(RSET_NONE), cpus_per_task(1) { mcm._owner = this; }
    RSetReq(const RSetReq &o)
        : support(o.support), name(o.name), cpus_per_task(o.cpus_per_task), mcm(o.mcm), pcore(o.pcore) {
        mcm._owner = this;
    }
    RSetReq &operator=(const RSetReq &o) {
        support = o.support;
        name = o.name;
        cpus_per_task = o.cpus_per_task;
        mcm = o.mcm;
        mcm._owner = this;
        pcore = o.pcore;
        return *this;
    }

    int cpuReq() const { return cpus_per_task; }
    McmReq &mcmReq() { return mcm; }
    const McmReq &mcmReq() const { return mcm; }
    PCoreReq &pcoreReq() { return pcore; }
    const PCoreReq &pcoreReq() const { return pcore; }
    bool needsMemAffinity() const { return mcm.mem_affinity == McmReq::mcm_mem_req; }
    bool needsSniAffinity() const { return mcm.sni_affinity == McmReq::mcm_sni_req; }

    // The kind a job command file's rset value asks for: "rset_mcm_affinity"
    // and "rset_consumable_cpus" (any case) name theirs, an empty value
    // none, any other text the name of a user-defined set.
    static RSetSupportType fromKeyword(const char *value);
    // Fills the kind from the value; a user-defined set keeps its name.
    void setFromKeyword(const char *value);

    RSetSupportType support;
    string name;  // the user-defined set's name (RSET_USER_DEFINED only)
    int cpus_per_task;
    McmReq mcm;
    PCoreReq pcore;
};

// "RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED",
// "RSET_NONE" ("RSET_UNKNOWN" else).
const char *enum_to_string(RSetReq::RSetSupportType type);

// ---- per-space CPU sets -----------------------------------------------------
// The used-CPU amount of a CPU manager: the real used set, one used set per
// virtual space (by slot, made on first use) and the requirement set of the
// step under test. Spaces whose set was never made "do not exist" and are
// skipped by window unions.
class ResourceAmountDiscrete {
  public:
    ResourceAmountDiscrete() : _spaces(&virtual_spaces()), _real(0), _requirement(0) {}

    BitArray &real() { return _real; }
    const BitArray &real() const { return _real; }
    BitArray &requirement() { return _requirement; }
    const BitArray &requirement() const { return _requirement; }
    // The set of position n, made (empty, of the real set's size) when
    // missing.
    BitArray &space(int n);
    // The set of position n, or null when it was never made.
    const BitArray *findSpace(int n) const;
    // Union of the existing sets of positions first .. last.
    BitArray windowUnion(int first, int last) const;
    // Grows every set to at least nbits.
    void grow(int nbits);
    // Empties the real set and every space set.
    void clearAll();
    int size() const { return _real.size(); }

  private:
    VirtualSpaceTable *_spaces;
    BitArray _real;
    BitArray _requirement;
    std::vector<std::unique_ptr<BitArray>> _by_slot;
};

// ---- managers ---------------------------------------------------------------
class CpuManager : public Context {
  public:
    CV_ALLOC_HOOK(CpuManager);
    CV_FIELDS(CpuManager);

    CpuManager() : _configured_count(-1), _owner(nullptr) {}
    ~CpuManager() override {}
    int sub_type() const override { return CV_CPU_MANAGER; }
    const char *type_name() const override { return "CpuManager"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    // The machine's CPUs offered for binding; its size is the CPU count.
    const BitArray &availCpusBArray() const { return _avail_cpus; }
    void availCpusBArray(const BitArray &cpus);
    int cpuCount() const { return _avail_cpus.size(); }
    ResourceAmountDiscrete &usedCpusBArray() { return _used_cpus; }
    const ResourceAmountDiscrete &usedCpusBArray() const { return _used_cpus; }
    // Configured CPU set and count (0 or -1: no limit).
    const BitArray &configuredCpus() const { return _configured_cpus; }
    void configuredCpus(const BitArray &cpus) { _configured_cpus = cpus; }
    int configuredCount() const { return _configured_count; }
    void configuredCount(int n) { _configured_count = n; }

    CpuOwner *owner() const { return _owner; }
    void setOwner(CpuOwner *o) { _owner = o; }

    // "<available CPUs> used <real used CPUs>".
    virtual operator string() const;

    // Wire form of the CPU sets (code fields).
    int encodeAvail(CvStream &s, const CvField &f);
    int decodeAvail(CvStream &s, const CvField &f);
    int encodeConfigured(CvStream &s, const CvField &f);
    int decodeConfigured(CvStream &s, const CvField &f);

  protected:
    BitArray _avail_cpus;
    ResourceAmountDiscrete _used_cpus;
    BitArray _configured_cpus;
    int _configured_count;
    CpuOwner *_owner;
};

class CvMcm : public Context {
  public:
    CV_ALLOC_HOOK(CvMcm);
    CV_FIELDS(CvMcm);

    CvMcm() : _id(-1), _physical_id(-1), _tasks(AMOUNT_USED), _owner(nullptr) {}
    ~CvMcm() override {}
    int sub_type() const override { return CV_MCM; }
    const char *type_name() const override { return "CvMcm"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    int mcmId() const { return _id; }
    void mcmId(int id) { _id = id; }
    int getPhysicalId() const { return _physical_id; }
    void setPhysicalId(const int &id) { _physical_id = id; }
    BitArray &cpuBArray() { return _cpus; }
    const BitArray &cpuBArray() const { return _cpus; }
    std::list<CvSwitchAdapter *> &adapters() { return _adapters; }
    const std::list<CvSwitchAdapter *> &adapters() const { return _adapters; }
    // The tasks placed on the module (connotation used).
    ResourceAmount<int> &tasks() { return _tasks; }
    const ResourceAmount<int> &tasks() const { return _tasks; }

    // The library's module order: by id.
    bool operator<(const CvMcm &o) const { return _id < o._id; }
    // Resets the task amount (all spaces and the requirement to 0).
    void fresh();
    // Fills virtual space n of the task amount from the previous one.
    void fresh(int n) { _tasks.resetVirtual(n); }
    // "MCM<id> CPUs <set>".
    virtual string to_string() const;

    CpuOwner *owner() const { return _owner; }
    void setOwner(CpuOwner *o) { _owner = o; }

    int encodeCpus(CvStream &s, const CvField &f);
    int decodeCpus(CvStream &s, const CvField &f);

  protected:
    int _id;
    int _physical_id;
    BitArray _cpus;
    std::list<CvSwitchAdapter *> _adapters;  // not owned
    ResourceAmount<int> _tasks;
    CpuOwner *_owner;
};

class McmManager : public Context {
  public:
    CV_ALLOC_HOOK(McmManager);
    CV_FIELDS(McmManager);
    typedef std::list<CvMcm *>::const_iterator iterator;

    McmManager() : _owner(nullptr) {}
    // Deletes its modules.
    ~McmManager() override;
    // McmManager shares the CPU manager's sub-type: it only travels as a
    // field of its machine, never through the factory.
    int sub_type() const override { return CV_CPU_MANAGER; }
    const char *type_name() const override { return "McmManager"; }

    // Modules in ascending id order.
    CvMcm *getFirstMCM(iterator &it) const;
    CvMcm *getNextMCM(iterator &it) const;
    CvMcm *getMCM(int id) const;
    int mcmCount() const { return static_cast<int>(_mcms.size()); }
    const std::list<CvMcm *> &mcms() const { return _mcms; }
    // Takes the module (kept in id order; a module of the same id is
    // replaced and deleted).
    void addMCM(CvMcm *mcm);
    // The ids of the modules the usage's CPUs lie on, ascending.
    void getMcmIds(const CpuUsage *usage, std::vector<int> &ids) const;
    // The module of a device; the base knows no devices (-1). The
    // execution daemon's subclass overrides it.
    virtual int getDeviceMcmId(const char *device) const;

    CpuOwner *owner() const { return _owner; }
    // Also sets the owner of every module.
    void setOwner(CpuOwner *o);

    int encodeMcms(CvStream &s, const CvField &f);
    int decodeMcm(CvStream &s, const CvField &f);

  protected:
    std::list<CvMcm *> _mcms;
    CpuOwner *_owner;
};

class CvPCore : public Context {
  public:
    CV_ALLOC_HOOK(CvPCore);
    CV_FIELDS(CvPCore);

    CvPCore()
        : _id(-1),
          _present(1),
          _tasks(AMOUNT_USED),
          _bound_tasks(AMOUNT_USED),
          _tasks_running_acc(0),
          _owner(nullptr) {}
    ~CvPCore() override {}
    int sub_type() const override { return CV_PCORE; }
    const char *type_name() const override { return "CvPCore"; }

    int coreId() const { return _id; }
    void coreId(int id) { _id = id; }
    BitArray &cpuBArray() { return _cpus; }
    const BitArray &cpuBArray() const { return _cpus; }
    int present() const { return _present; }
    void present(int p) { _present = p; }
    // Tasks placed on the core, and tasks bound to it by a strict core
    // request (both connotation used).
    ResourceAmount<int> &tasks() { return _tasks; }
    ResourceAmount<int> &boundTasks() { return _bound_tasks; }
    const ResourceAmount<int> &tasks() const { return _tasks; }
    const ResourceAmount<int> &boundTasks() const { return _bound_tasks; }
    // Accumulated task count of a core search (stores the value).
    void setTasksRunningAcc(int n) { _tasks_running_acc = n; }
    int tasksRunningAcc() const { return _tasks_running_acc; }

    CpuOwner *owner() const { return _owner; }
    void setOwner(CpuOwner *o) { _owner = o; }

    int encodeCpus(CvStream &s, const CvField &f);
    int decodeCpus(CvStream &s, const CvField &f);

  protected:
    int _id;
    BitArray _cpus;
    int _present;
    ResourceAmount<int> _tasks;
    ResourceAmount<int> _bound_tasks;
    int _tasks_running_acc;
    CpuOwner *_owner;
};

class PCoreManager : public Context {
  public:
    CV_ALLOC_HOOK(PCoreManager);
    CV_FIELDS(PCoreManager);

    PCoreManager() : _owner(nullptr) {}
    // Deletes its cores.
    ~PCoreManager() override;
    int sub_type() const override { return CV_PCORE_MANAGER; }
    const char *type_name() const override { return "PCoreManager"; }

    // Cores in list (report) order.
    const std::vector<CvPCore *> &cores() const { return _cores; }
    // Takes the core (appended).
    void addPCore(CvPCore *core);
    int coreCount() const { return static_cast<int>(_cores.size()); }

    CpuOwner *owner() const { return _owner; }
    // Also sets the owner of every core.
    void setOwner(CpuOwner *o);

    int encodeCores(CvStream &s, const CvField &f);
    int decodeCore(CvStream &s, const CvField &f);

  protected:
    std::vector<CvPCore *> _cores;
    CpuOwner *_owner;
};

// A ready-made owner: holds one manager of each kind (made through the
// allocation hooks, so they are the daemon's subclasses) and the machine's
// settings.
class CpuTopology : public CpuOwner {
  public:
    explicit CpuTopology(const string &name = string());
    ~CpuTopology() override;
    CpuTopology(const CpuTopology &) = delete;
    CpuTopology &operator=(const CpuTopology &) = delete;

    const char *cpuOwnerName() const override { return _name.chars(); }
    bool isConsumableCpusEnabled() const override { return _consumable; }
    SmtStateType smtState() const override { return _smt; }
    CpuManager *cpuManager() const override { return _cpu; }
    McmManager *mcmManager() const override { return _mcm; }
    PCoreManager *pcoreManager() const override { return _pcore; }

    void setName(const string &n) { _name = n; }
    void setConsumableCpus(bool on) { _consumable = on; }
    void setSmtState(SmtStateType s) { _smt = s; }
    // Replace a manager (the old one is deleted; the new one is owned and
    // gets this owner).
    void setCpuManager(CpuManager *m);
    void setMcmManager(McmManager *m);
    void setPCoreManager(PCoreManager *m);

    // Builds a regular layout: `cpus` CPUs numbered 0 .. cpus - 1, split in
    // `mcms` modules of consecutive CPUs and in cores of `threads_per_core`
    // consecutive CPUs (no modules when mcms is 0, no cores when
    // threads_per_core is 0). The managers are replaced.
    void buildRegular(int cpus, int mcms, int threads_per_core);

  private:
    string _name;
    bool _consumable;
    SmtStateType _smt;
    CpuManager *_cpu;
    McmManager *_mcm;
    PCoreManager *_pcore;
};

// Wire form of a CPU set inside an object: an integer array element holding
// the set's size, then its set positions in ascending order. A size or a
// position outside 0 .. CV_MAX_MACHINE_CPUS fails the decode.
int cv_encode_cpu_set(CvStream &s, int spec, const BitArray &set);
int cv_decode_cpu_set(CvStream &s, BitArray &set);

#endif
