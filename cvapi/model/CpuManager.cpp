// Processor managers, modules, cores and usages (see CpuManager.h).
#include "cvapi/model/CpuManager.h"

#include <strings.h>
#include <cstdlib>

#include "cvapi/base/dprintf.h"
#include "cvapi/streams/CvStream.h"

// Models a machine's CPUs as bit sets, groups them into modules and cores, and moves them over a
// CvStream through the field tables below. The owner, CpuTopology, holds one manager of each kind;
// the module and core managers own the objects in their lists and hand the owner pointer down to
// them. Encoding and decoding of CPU sets all pass through one pair of helpers, so managers,
// modules and cores share one wire form. Decoded modules and cores are filled first and then enter
// their manager through the same add methods that buildRegular uses. Usages are shared by
// reference count under a lock, while requests and per-space sets are plain values beside this
// tree.
CV_ALLOC_HOOK_DEFINE(CpuManager, CpuManager)
CV_ALLOC_HOOK_DEFINE(McmManager, McmManager)
CV_ALLOC_HOOK_DEFINE(CvMcm, CvMcm)
CV_ALLOC_HOOK_DEFINE(PCoreManager, PCoreManager)
CV_ALLOC_HOOK_DEFINE(CvPCore, CvPCore)

CV_FIELD_TABLE(CpuManager, Context,
               CV_FIELD_CODE(CpuManager, CV_CPU_MANAGER_AVAILABLE_CPUS, "AvailableCpus", encodeAvail,
                             decodeAvail),
               CV_FIELD_CODE(CpuManager, CV_CPU_MANAGER_CONFIGURED_CPUS, "ConfiguredCpus", encodeConfigured,
                             decodeConfigured),
               CV_FIELD(CpuManager, _configured_count, CV_CPU_MANAGER_CONFIGURED_COUNT, "ConfiguredCpuCount"))

CV_FIELD_TABLE(CvMcm, Context, CV_FIELD(CvMcm, _id, CV_MCM_ID, "McmId"),
               CV_FIELD(CvMcm, _physical_id, CV_MCM_PHYSICAL_ID, "McmPhysicalId"),
               CV_FIELD_CODE(CvMcm, CV_MCM_CPUS, "McmCpus", encodeCpus, decodeCpus))

CV_FIELD_TABLE(McmManager, Context,
               CV_FIELD_CODE(McmManager, CV_MCM_MANAGER_MCM, nullptr, encodeMcms, decodeMcm))

CV_FIELD_TABLE(CvPCore, Context, CV_FIELD(CvPCore, _id, CV_PCORE_ID, "PCoreId"),
               CV_FIELD_CODE(CvPCore, CV_PCORE_CPUS, "PCoreCpus", encodeCpus, decodeCpus))

CV_FIELD_TABLE(PCoreManager, Context,
               CV_FIELD_CODE(PCoreManager, CV_PCORE_MANAGER_CORE, nullptr, encodeCores, decodeCore))

const char *enum_to_string(SmtStateType state) {
    switch (state) {
        case SMT_DISABLED:
            return "SMT_DISABLED";
        case SMT_ENABLED:
            return "SMT_ENABLED";
        case SMT_NOT_SUPPORTED:
            return "SMT_NOT_SUPPORTED";
    }
    // Reached only when the value matches no enumerator, for example an integer cast to the type,
    // so callers get printable text in each case.
    return "SMT_UNKNOWN";
}

namespace {

// Returns the count as it stood inside the lock. Callers must decide on this result and not read
// the field again, since another thread may have changed it by then. A delta of 0 makes it a
// locked read.
int change_count(Mutex &lock, int &count, int delta) {
    lock.lock();
    count += delta;
    int n = count;
    lock.unlock();
    return n;
}

}  // namespace

// ---- CPU sets on the wire -------------------------------------------------

int cv_encode_cpu_set(CvStream &s, int spec, const BitArray &set) {
    // The wire form is the set's width followed by the index of each set bit: a set 8 wide with
    // bits 1 and 3 on becomes 8, 1, 3. The width has to travel too, as the indexes alone would not
    // tell how many CPUs the set spans.
    SimpleVector<int> v(set.ones() + 1, 5);
    v.insert(set.size());
    for (int k = set.next_set(0); k >= 0; k = set.next_set(k + 1)) v.insert(k);
    ElementIntArray e(v);
    return Context::route_spec(s, spec) && Element::route_encode(s, &e);
}

// Reads the width and indexes written by cv_encode_cpu_set. The result is built in a local set and
// copied at the end, so on failure the caller's set keeps its old content.
int cv_decode_cpu_set(CvStream &s, BitArray &set) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // The element's type comes from the stream, so it must be checked before the static_cast
    // below. Once decoding has succeeded, each way out has to release the element.
    if (e->type() != CV_INT_ARRAY) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    const Vector<int> &v = static_cast<ElementIntArray *>(e)->value();
    // The size test comes first because v[0] does not exist in an empty vector. The upper bound
    // keeps a number from the stream from deciding how much memory the set takes.
    int ok = v.size() >= 1 && v[0] >= 0 && v[0] <= CV_MAX_MACHINE_CPUS;
    BitArray out(ok ? v[0] : 0);
    // Index 0 holds the width, so CPU numbers start at 1. With width 8, an entry of 8 is refused
    // because valid bits are 0 to 7; a repeated entry just sets the same bit again. The first bad
    // entry ends the loop.
    for (int i = 1; ok && i < v.size(); ++i) {
        if (v[i] < 0 || v[i] >= out.size())
            ok = 0;
        else
            out.set(v[i]);
    }
    // v refers to data inside the element, so this must stay after the last use of v.
    Element::free_decoded(e);
    if (!ok) {
        s.set_good(false);
        return 0;
    }
    set = out;
    return 1;
}

// ---- adapters and the owner -----------------------------------------------

int CpuOwner::checkAffinityAdapterUsage(AdapterReq *, int, std::vector<CvAdapterUsage *> &,
                                        const std::list<CvSwitchAdapter *> &, int) const {
    return 0;
}

// ---- usages -------------------------------------------------------------------

int CpuUsage::get_ref(const char *) { return change_count(_lock, _refcount, 1); }

// The object deletes itself when the count reaches zero, so it must have been created with new,
// and a caller must not touch it after giving up its reference. The result comes from a local,
// which is still valid after the delete. A count below zero means an unmatched release and ends
// the process.
int CpuUsage::rel_ref(const char *) {
    int n = change_count(_lock, _refcount, -1);
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int CpuUsage::display_ref() { return change_count(_lock, _refcount, 0); }

RSetUsage::~RSetUsage() {
    setCpuUsage(nullptr);
    setAdapterUsage(nullptr);
}

// The new reference is taken before the old one is dropped. If u is already the held usage and
// this is its last reference, the reverse order would delete it before it was stored again.
// Passing null just releases.
void RSetUsage::setCpuUsage(CpuUsage *u) {
    if (u != nullptr) u->get_ref(__PRETTY_FUNCTION__);
    if (_cpu != nullptr) _cpu->rel_ref(__PRETTY_FUNCTION__);
    _cpu = u;
}

void RSetUsage::setAdapterUsage(CvAdapterUsage *u) {
    if (u != nullptr) u->get_ref(__PRETTY_FUNCTION__);
    if (_adapter != nullptr) _adapter->rel_ref(__PRETTY_FUNCTION__);
    _adapter = u;
}

// ---- requests -------------------------------------------------------------

int PCoreReq::cpuReq() const {
    // Values of zero or less fall back to defaults: one per task, and two CPUs per core. In
    // cores-per-task mode, per_task 3 with cpus_per_core 4 gives 12, and with cpus_per_core 0
    // gives 6; in other modes the same request gives 3.
    int n = per_task > 0 ? per_task : 1;
    if (mode == PCORE_CORES_PER_TASK) return n * (cpus_per_core > 0 ? cpus_per_core : 2);
    return n;
}

string PCoreReq::to_string() const {
    string s;
    s.sprintf("mode=%d per_task=%d cpus_per_core=%d fallback=%d parallel_threads=%d", mode, per_task,
              cpus_per_core, fallback, parallel_threads);
    return s;
}

int McmReq::cpuReq() const { return _owner != nullptr ? _owner->cpuReq() : 1; }

// Null and empty both mean no request. The two keywords match in any letter case, and other text
// is taken as the name of a user-defined set, so a misspelt keyword is not reported here.
RSetReq::RSetSupportType RSetReq::fromKeyword(const char *value) {
    if (value == nullptr || *value == '\0') return RSET_NONE;
    if (strcasecmp(value, "rset_mcm_affinity") == 0) return RSET_MCM_AFFINITY;
    if (strcasecmp(value, "rset_consumable_cpus") == 0) return RSET_CONSUMABLE_CPUS;
    return RSET_USER_DEFINED;
}

void RSetReq::setFromKeyword(const char *value) {
    support = fromKeyword(value);
    // The name is kept only for a user-defined set and is otherwise emptied, so a name from an
    // earlier call can't linger. The support type must be assigned first because this test reads
    // it.
    name = support == RSET_USER_DEFINED ? string(value) : string();
}

const char *enum_to_string(RSetReq::RSetSupportType type) {
    switch (type) {
        case RSetReq::RSET_MCM_AFFINITY:
            return "RSET_MCM_AFFINITY";
        case RSetReq::RSET_CONSUMABLE_CPUS:
            return "RSET_CONSUMABLE_CPUS";
        case RSetReq::RSET_USER_DEFINED:
            return "RSET_USER_DEFINED";
        case RSetReq::RSET_NONE:
            return "RSET_NONE";
    }
    return "RSET_UNKNOWN";
}

// ---- per-space CPU sets ---------------------------------------------------

BitArray &ResourceAmountDiscrete::space(int n) {
    // Creates the set on first use, as wide as the real set. A space without a slot shares slot 0.
    // Growing the vector moves the owning pointers and not the sets, so references returned
    // earlier stay valid.
    int s = _spaces->slot(n);
    if (s < 0) s = 0;
    if (static_cast<size_t>(s) >= _by_slot.size()) _by_slot.resize(static_cast<size_t>(s) + 1);
    std::unique_ptr<BitArray> &p = _by_slot[static_cast<size_t>(s)];
    if (!p) p.reset(new BitArray(_real.size()));
    return *p;
}

// The lookup that never creates: it gives null for a space without a slot and for one whose set
// was not yet made. Unlike space(), it does not fall back to slot 0.
const BitArray *ResourceAmountDiscrete::findSpace(int n) const {
    int s = _spaces->slot(n);
    if (s < 0 || static_cast<size_t>(s) >= _by_slot.size()) return nullptr;
    return _by_slot[static_cast<size_t>(s)].get();
}

// Both ends of the window are included, and spaces with no set add nothing. If first is greater
// than last, the result is an empty set of full width.
BitArray ResourceAmountDiscrete::windowUnion(int first, int last) const {
    BitArray u(_real.size());
    for (int n = first; n <= last; ++n)
        if (const BitArray *b = findSpace(n)) u |= *b;
    return u;
}

// Widens the real, required and per-space sets together and never narrows one, so a smaller nbits
// has no effect.
void ResourceAmountDiscrete::grow(int nbits) {
    if (_real.size() < nbits) _real.resize(nbits);
    if (_requirement.size() < nbits) _requirement.resize(nbits);
    for (auto &p : _by_slot)
        if (p && p->size() < nbits) p->resize(nbits);
}

// The per-space sets are emptied but stay allocated, and the requirement is left as it is.
void ResourceAmountDiscrete::clearAll() {
    _real.clear_all();
    for (auto &p : _by_slot)
        if (p) p->clear_all();
}

// ---- CPU manager ----------------------------------------------------------

void CpuManager::availCpusBArray(const BitArray &cpus) {
    _avail_cpus = cpus;
    _used_cpus.grow(cpus.size());
}

CpuManager::operator string() const {
    string s = _avail_cpus.to_string();
    s += " used ";
    s += _used_cpus.real().to_string();
    return s;
}

int CpuManager::encodeAvail(CvStream &s, const CvField &f) {
    return cv_encode_cpu_set(s, f.spec, _avail_cpus);
}

// Decodes into a local and stores it through availCpusBArray, because that setter also widens the
// used sets to match. Decoding straight into the field would skip that step.
int CpuManager::decodeAvail(CvStream &s, const CvField &) {
    BitArray b;
    if (!cv_decode_cpu_set(s, b)) return 0;
    availCpusBArray(b);
    return 1;
}

int CpuManager::encodeConfigured(CvStream &s, const CvField &f) {
    return cv_encode_cpu_set(s, f.spec, _configured_cpus);
}

int CpuManager::decodeConfigured(CvStream &s, const CvField &) {
    return cv_decode_cpu_set(s, _configured_cpus);
}

// ---- modules --------------------------------------------------------------

void CvMcm::fresh() { _tasks = ResourceAmount<int>(AMOUNT_USED); }

string CvMcm::to_string() const {
    string s;
    // The temporary string behind chars() lives until the end of this statement, which is long
    // enough for sprintf.
    s.sprintf("MCM%d CPUs %s", _id, _cpus.to_string().chars());
    return s;
}

int CvMcm::encodeCpus(CvStream &s, const CvField &f) { return cv_encode_cpu_set(s, f.spec, _cpus); }
int CvMcm::decodeCpus(CvStream &s, const CvField &) { return cv_decode_cpu_set(s, _cpus); }

McmManager::~McmManager() {
    for (CvMcm *m : _mcms) delete m;
}

CvMcm *McmManager::getFirstMCM(iterator &it) const {
    it = _mcms.begin();
    return it != _mcms.end() ? *it : nullptr;
}

// The iterator must come from getFirstMCM on the same manager. Calling again after the end is
// harmless and gives null again.
CvMcm *McmManager::getNextMCM(iterator &it) const {
    if (it == _mcms.end()) return nullptr;
    ++it;
    return it != _mcms.end() ? *it : nullptr;
}

CvMcm *McmManager::getMCM(int id) const {
    for (CvMcm *m : _mcms)
        if (m->mcmId() == id) return m;
    return nullptr;
}

// Takes ownership of the module and inserts it before the first one it compares less than. A
// module with an id already in the list replaces the old one, which is deleted, so pointers to the
// old one become invalid. Adding the very same object again must not delete it, hence the pointer
// test.
void McmManager::addMCM(CvMcm *mcm) {
    if (mcm == nullptr) return;
    for (auto it = _mcms.begin(); it != _mcms.end(); ++it) {
        if ((*it)->mcmId() == mcm->mcmId()) {
            if (*it != mcm) delete *it;
            *it = mcm;
            mcm->setOwner(_owner);
            return;
        }
        if (*mcm < **it) {
            _mcms.insert(it, mcm);
            mcm->setOwner(_owner);
            return;
        }
    }
    _mcms.push_back(mcm);
    mcm->setOwner(_owner);
}

// Lists modules sharing at least one CPU with the usage, in list order. A module with CPUs 4 to 7
// is listed for a usage of CPUs 3 and 4, since 4 is common. The intersection is made in a copy
// because &= changes its left side. A null usage leaves the list empty.
void McmManager::getMcmIds(const CpuUsage *usage, std::vector<int> &ids) const {
    ids.clear();
    if (usage == nullptr) return;
    for (CvMcm *m : _mcms) {
        BitArray b = m->cpuBArray();
        b &= usage->cpuBArray();
        if (b.ones() > 0) ids.push_back(m->mcmId());
    }
}

int McmManager::getDeviceMcmId(const char *) const { return -1; }

// The owner is also remembered, so modules added later receive it in addMCM.
void McmManager::setOwner(CpuOwner *o) {
    _owner = o;
    for (CvMcm *m : _mcms) m->setOwner(o);
}

int McmManager::encodeMcms(CvStream &s, const CvField &f) {
    for (CvMcm *m : _mcms) {
        // A module not enabled for this stream is skipped without error. The others are each
        // preceded by the field's spec, with no count sent, which is why decodeMcm handles one
        // module per call.
        if (!Context::route_enabled(s, m)) continue;
        if (!Context::route_spec(s, f.spec) || !m->route(s)) return 0;
    }
    return 1;
}

// Each module is decoded into a module made by the hook, so a daemon's
// subclass comes out without a factory entry.
int McmManager::decodeMcm(CvStream &s, const CvField &) {
    // Caps how many modules a stream can make this manager hold. The test comes before decoding,
    // so a full list refuses even a module whose id would replace an existing one.
    if (_mcms.size() >= static_cast<size_t>(CV_MAX_MACHINE_CPUS)) {
        s.set_good(false);
        return 0;
    }
    CvMcm *m = CvMcm::allocate();
    Element *e = m;
    if (!Element::route_decode(s, e)) {
        delete m;
        return 0;
    }
    // Must follow the decoding, as the id read from the stream decides the module's place. From
    // here on the manager owns it; before this point a failure has to delete it.
    addMCM(m);
    return 1;
}

// ---- cores ----------------------------------------------------------------

int CvPCore::encodeCpus(CvStream &s, const CvField &f) { return cv_encode_cpu_set(s, f.spec, _cpus); }
int CvPCore::decodeCpus(CvStream &s, const CvField &) { return cv_decode_cpu_set(s, _cpus); }

PCoreManager::~PCoreManager() {
    for (CvPCore *c : _cores) delete c;
}

// Takes ownership and appends. Unlike addMCM, it neither sorts nor looks for an equal id, so
// adding the same core twice would make the destructor delete it twice.
void PCoreManager::addPCore(CvPCore *core) {
    if (core == nullptr) return;
    core->setOwner(_owner);
    _cores.push_back(core);
}

void PCoreManager::setOwner(CpuOwner *o) {
    _owner = o;
    for (CvPCore *c : _cores) c->setOwner(o);
}

int PCoreManager::encodeCores(CvStream &s, const CvField &f) {
    for (CvPCore *c : _cores) {
        if (!Context::route_enabled(s, c)) continue;
        if (!Context::route_spec(s, f.spec) || !c->route(s)) return 0;
    }
    return 1;
}

int PCoreManager::decodeCore(CvStream &s, const CvField &) {
    if (_cores.size() >= static_cast<size_t>(CV_MAX_MACHINE_CPUS)) {
        s.set_good(false);
        return 0;
    }
    CvPCore *c = CvPCore::allocate();
    Element *e = c;
    if (!Element::route_decode(s, e)) {
        delete c;
        return 0;
    }
    addPCore(c);
    return 1;
}

// ---- a ready-made owner -------------------------------------------------------

CpuTopology::CpuTopology(const string &name)
    : _name(name),
      _consumable(false),
      _smt(SMT_NOT_SUPPORTED),
      _cpu(nullptr),
      _mcm(nullptr),
      _pcore(nullptr) {
    // The setters compare with and delete the current pointer, so the three members must already
    // be null here.
    setCpuManager(CpuManager::allocate());
    setMcmManager(McmManager::allocate());
    setPCoreManager(PCoreManager::allocate());
}

CpuTopology::~CpuTopology() {
    delete _cpu;
    delete _mcm;
    delete _pcore;
}

// Takes ownership of the manager and deletes the previous one. Setting the current manager again
// returns early, as it would otherwise be deleted and then kept. Null is accepted and leaves the
// topology without a CPU manager.
void CpuTopology::setCpuManager(CpuManager *m) {
    if (m == _cpu) return;
    delete _cpu;
    _cpu = m;
    if (m != nullptr) m->setOwner(this);
}

void CpuTopology::setMcmManager(McmManager *m) {
    if (m == _mcm) return;
    delete _mcm;
    _mcm = m;
    if (m != nullptr) m->setOwner(this);
}

void CpuTopology::setPCoreManager(PCoreManager *m) {
    if (m == _pcore) return;
    delete _pcore;
    _pcore = m;
    if (m != nullptr) m->setOwner(this);
}

// Starts from three new managers, so earlier modules and cores are destroyed and pointers to them
// become invalid. A negative CPU count is treated as zero.
void CpuTopology::buildRegular(int cpus, int mcms, int threads_per_core) {
    if (cpus < 0) cpus = 0;
    setCpuManager(CpuManager::allocate());
    setMcmManager(McmManager::allocate());
    setPCoreManager(PCoreManager::allocate());
    BitArray all(cpus);
    for (int k = 0; k < cpus; ++k) all.set(k);
    _cpu->availCpusBArray(all);
    if (mcms > 0) {
        // Rounds up so that no CPU is left over. 10 CPUs in 4 modules gives 3 each: 0-2, 3-5, 6-8
        // and 9. With 4 CPUs in 3 modules the share is 2, and the last module exists but has no
        // CPUs.
        int per = (cpus + mcms - 1) / mcms;
        for (int id = 0; id < mcms; ++id) {
            CvMcm *m = CvMcm::allocate();
            // The id has to be set before addMCM, which uses it to find duplicates.
            m->mcmId(id);
            m->setPhysicalId(id);
            m->cpuBArray() = BitArray(cpus);
            for (int k = id * per; k < cpus && k < (id + 1) * per; ++k) m->cpuBArray().set(k);
            _mcm->addMCM(m);
        }
    }
    if (threads_per_core > 0) {
        // Cores are made until the CPUs run out, so none is empty, but the last may be short: 10
        // CPUs with 4 threads per core gives 0-3, 4-7 and 8-9.
        for (int id = 0; id * threads_per_core < cpus; ++id) {
            CvPCore *c = CvPCore::allocate();
            c->coreId(id);
            c->cpuBArray() = BitArray(cpus);
            for (int k = id * threads_per_core; k < cpus && k < (id + 1) * threads_per_core; ++k)
                c->cpuBArray().set(k);
            _pcore->addPCore(c);
        }
    }
}
