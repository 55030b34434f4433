// Machine groups (see cmMachineGroup.h).
#include "cm/model/cmMachineGroup.h"

#include <vector>

#include "cm/model/cmMachineSummary.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CpuManager.h"

// Gathers machines with matching attributes into one reference-counted group, so that the group's
// stored values and summaries describe every machine that passed its tests. A group is first
// filled from one machine by init, which copies the plain attributes and takes over the machine's
// summaries. After that canGroup compares an ungrouped machine with those values, and isIn checks
// whether a member still matches them. addMachine and delMachine keep the machine table, the
// ordered list, the member bits and the counts in step, all keyed by the machine's index.
int cmMachineGroup::_next_id = 1;

namespace {

// Used only in the traces: E for an exclusive machine, S for any other. delMachine spells out the
// same choice because it must read the flag before it lets the machine go.
char letter(const cmMachine *m) { return m->isExclusive() ? 'E' : 'S'; }

// One attribute compared: true (and traced) when the values differ. The
// value texts are built only when the trace is on.
bool differs_num(const char *attr, long long mine, long long theirs) {
    // The parameters are long long so that flags, enums, counts and memory sizes can all share
    // this one test. With mine 8 and theirs 16 the trace shows [8] vs. [16] and the result is
    // true, which the callers turn into "not groupable".
    if (mine == theirs) return false;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string a, b;
        a.sprintf("%lld", mine);
        b.sprintf("%lld", theirs);
        dprintfx(D_FULLDEBUG, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", attr, a.chars(),
                 b.chars(), 1);
    }
    return true;
}

bool differs_real(const char *attr, double mine, double theirs) {
    // The comparison is exact, with no tolerance, so a machine whose speed is NaN matches no
    // group, not even one started from itself.
    if (mine == theirs)  // NaN on either side compares unequal
        return false;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string a, b;
        // Seventeen significant digits are enough to tell any two different doubles apart, so the
        // trace never shows two equal texts for values that failed the test.
        a.sprintf("%.17g", mine);
        b.sprintf("%.17g", theirs);
        dprintfx(D_FULLDEBUG, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", attr, a.chars(),
                 b.chars(), 1);
    }
    return true;
}

bool differs_text(const char *attr, const string &mine, const string &theirs) {
    // No flag test is needed here as in the numeric versions: both texts already exist, so there
    // is nothing costly to build before the trace call.
    if (strcmpx(mine.chars(), theirs.chars()) == 0) return false;
    dprintfx(D_FULLDEBUG, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", attr, mine.chars(),
             theirs.chars(), 1);
    return true;
}

template <class S>
bool summary_differs(const char *summ, const S &mine, const S &theirs) {
    // The type of the summary selects the sameSummary overload. Only the name of the summary is
    // traced, not its contents.
    if (sameSummary(mine, theirs)) return false;
    dprintfx(D_FULLDEBUG, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", summ, 1);
    return true;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

cmMachineGroup::cmMachineGroup()
    : lock(1, 0),
      _name("UNKNOWN"),
      _id(0),
      _members(32),
      _pending(32),
      _machines(19, 0.75f),
      _countAll(0),
      _countExclusive(0),
      _ref_lock(1, 0),
      _refcount(0),
      _enforceResources(0),
      _enforceCpu(0),
      _enforceMemory(0),
      _enforceVMemory(0),
      _enforceLargePageMemory(0),
      _rset_support_type(RSetReq::RSET_NONE),
      _architecture("UNKNOWN"),
      _cpus(0),
      _machine_speed(1.0),
      _master_node_exclusive(0),
      _opsys("UNKNOWN"),
      _real_memory(0),
      _state_avail(0),
      _large_page_size(0),
      _large_page_count(0),
      _total_real_memory(0),
      _smt_state(SMT_NOT_SUPPORTED),
      _level("UNKNOWN"),
      _machine_mode("UNKNOWN"),
      _max_tasks_per_machine(0),
      _dstg_max_tasks_per_machine(0),
      _start_expr(""),
      _pcore_sibling_count(0),
      _resource_list_summary(nullptr),
      _adapter_summary(nullptr),
      _mcm_mgr_summary(nullptr),
      _feature_list_summary(nullptr),
      _pool_list_summary(nullptr),
      _runclass_summary(nullptr) {
    // A new group has id 0, no references and null summaries. It has to go through init before the
    // tests can use it, because the summary getters assert on a null pointer.
    dprintfx(D_FULLDEBUG, "new cmMachineGroup %p\n", static_cast<void *>(this));
}

cmMachineGroup::~cmMachineGroup() {
    // Members normally left before the last reference went (each holds
    // one); remove any that are still here.
    std::vector<cmMachine *> left;
    // The members are copied out first because delMachine erases from _machines, which must not
    // happen while this loop is walking it.
    for (iterator it = _machines.begin(); it != _machines.end(); ++it) left.push_back(it.value());
    // Each member's release of its own reference must not count this group
    // down a second time: balance those releases first.
    _ref_lock.p();
    _refcount += static_cast<int>(left.size());
    _ref_lock.v();
    for (cmMachine *m : left) delMachine(m);
    _machines.clear();
    _order.clear();
    // After init the group owns the summaries it took from its first machine, so they have to be
    // freed here.
    cleanAllSummary();
    dprintfx(D_FULLDEBUG, "destroy cmMachineGroup %s\n", _name.chars());
}

int cmMachineGroup::get_ref(const char *label) {
    _ref_lock.p();
    // The new count is kept in a local while the lock is held, so the trace and the return value
    // show the result of this call even if another thread changes the count straight afterwards.
    const int n = ++_refcount;
    _ref_lock.v();
    dprintfx(D_REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n", _name.chars(), n,
             label != nullptr ? label : "NULL");
    return n;
}

int cmMachineGroup::rel_ref(const char *label) {
    // The name is copied for the trace: the group may be gone after it.
    string name_copy = _name;
    _ref_lock.p();
    // Only the thread whose own decrement gives 0 goes on to delete the group. Reading _refcount
    // again after the unlock could let two threads see 0, or touch a group that is already gone.
    const int n = --_refcount;
    _ref_lock.v();
    dprintfx(D_REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n", name_copy.chars(),
             n, label != nullptr ? label : "NULL");
    // The count starts at 0, so a release without a matching get_ref gives -1 and stops the
    // process instead of leaving a wrong count behind.
    if (n < 0) abort();
    // The delete comes after _ref_lock is released because the lock is itself a member of the
    // group. A return value of 0 tells the caller that its pointer is no longer valid.
    if (n == 0) delete this;
    return n;
}

int cmMachineGroup::display_ref() {
    _ref_lock.p();
    // This is a snapshot for display: the count may have changed by the time the caller looks at
    // it.
    const int n = _refcount;
    _ref_lock.v();
    return n;
}

void cmMachineGroup::init(cmMachine &m) {
    // Only an empty group may be filled, since members already present were matched against the
    // old values. The id 0 means "not numbered yet", which is why _next_id starts at 1: the first
    // group becomes 1, the next 2.
    CV_ASSERT(_countAll == 0);
    // A group emptied and taken again for a machine keeps its number.
    if (_id == 0) _id = _next_id++;
    _name.sprintf("machGroup_%d[%p]", _id, static_cast<void *>(this));
    dprintfx(D_FULLDEBUG, "name cmMachineGroup %s\n", _name.chars());

    // This has to come before the copying below. It frees summaries left from an earlier use,
    // whose pointers are about to be overwritten, and it resets the sibling count and start
    // expression, which would otherwise wipe the new values.
    cleanAllSummary();
    // The machine brings its summaries up to date before their pointers are taken over further
    // down.
    m.doAllSummary();

    _enforceResources = m.enforceResources();
    _enforceCpu = m.enforceCpu();
    _enforceMemory = m.enforceMemory();
    _enforceVMemory = m.enforceVMemory();
    _enforceLargePageMemory = m.enforceLargePageMemory();
    _rset_support_type = m.get_rset_support_type();
    _architecture = m.architecture();
    _cpus = m.cpus();
    _machine_speed = m.machine_speed();
    _master_node_exclusive = m.master_node_exclusive();
    _opsys = m.opsys();
    _real_memory = m.real_memory();
    _state_avail = m.check_state_avail();
    _large_page_size = m.large_page_size();
    _large_page_count = m.large_page_count();
    _total_real_memory = m.total_real_memory();
    _smt_state = m.get_smt_state();
    _level = m.level();
    // These three values are read only from a machine that has a run policy. The dynamic and
    // static tests refuse a machine without one, so they never compare these fields on its behalf.
    if (m.hasRunPolicy()) {
        _machine_mode = m._machine_mode;
        _max_tasks_per_machine = m.get_max_tasks_per_machine();
        _dstg_max_tasks_per_machine = m.get_dstg_max_tasks_per_machine();
    }
    _pcore_sibling_count = m.getPCoreMgrSiblingCnt();
    _start_expr = m.getSTARTExpr();

    // The summaries move: the machine builds new ones when next asked.
    _resource_list_summary = m.resource_list_summary;
    _adapter_summary = m.adapter_summary;
    _mcm_mgr_summary = m.mcm_mgr_summary;
    _feature_list_summary = m.feature_list_summary;
    _pool_list_summary = m.pool_list_summary;
    _runclass_summary = m.runclass_summary;
    // Clearing the machine's pointers completes the transfer. If they stayed set, the machine and
    // the group would both own the same summaries and both free them. The machine itself is not
    // yet a member: that takes a separate addMachine call.
    m.resource_list_summary = nullptr;
    m.adapter_summary = nullptr;
    m.mcm_mgr_summary = nullptr;
    m.feature_list_summary = nullptr;
    m.pool_list_summary = nullptr;
    m.runclass_summary = nullptr;

    dprintfx(D_FULLDEBUG, "initialize cmMachineGroup %s, initial machine %s\n", _name.chars(),
             m.name().chars());
}

// ---- the tests ------------------------------------------------------------------

bool cmMachineGroup::isGroupable_config(cmMachine *m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name().chars(), _name.chars());
    // The enforcement flags matter only when the cluster enforces resources. Otherwise machines
    // with different flags may share a group.
    if (!cmMachine::clusterEnforcesResources()) return true;
    if (differs_num("enforceResources()", m->enforceResources(), _enforceResources)) return false;
    if (differs_num("enforceCpu()", m->enforceCpu(), _enforceCpu)) return false;
    if (differs_num("enforceMemory()", m->enforceMemory(), _enforceMemory)) return false;
    if (differs_num("enforceVMemory()", m->enforceVMemory(), _enforceVMemory)) return false;
    if (differs_num("enforceLargePageMemory()", m->enforceLargePageMemory(), _enforceLargePageMemory))
        return false;
    return true;
}

bool cmMachineGroup::isGroupable_static(cmMachine *m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name().chars(), _name.chars());
    // The tests stop at the first difference, so the trace names one mismatch even if several
    // exist. The order does not change the answer, and the quoted names are only labels for the
    // trace.
    if (summary_differs("getResourceListSummary()", m->getResourceListSummary(), getResourceListSummary()))
        return false;
    if (differs_num("get_smt_state()", m->get_smt_state(), _smt_state)) return false;
    if (differs_num("get_cpus()", m->cpus(), _cpus)) return false;
    if (summary_differs("getMcmMgrSummary()", m->getMcmMgrSummary(), getMcmMgrSummary())) return false;
    if (differs_num("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), _pcore_sibling_count))
        return false;
    if (differs_num("get_real_memory()", m->real_memory(), _real_memory)) return false;
    if (differs_num("get_large_page_size()", m->large_page_size(), _large_page_size)) return false;
    if (differs_num("get_large_page_count()", m->large_page_count(), _large_page_count)) return false;
    if (differs_num("get_total_real_memory()", m->total_real_memory(), _total_real_memory)) return false;
    if (differs_num("check_state_avail()", m->check_state_avail(), _state_avail)) return false;
    if (summary_differs("getFeatureListSummary()", m->getFeatureListSummary(), getFeatureListSummary()))
        return false;
    if (summary_differs("getPoolListSummary()", m->getPoolListSummary(), getPoolListSummary())) return false;
    if (differs_num("get_rset_support_type()", m->get_rset_support_type(), _rset_support_type)) return false;
    if (differs_real("get_machine_speed()", m->machine_speed(), _machine_speed)) return false;
    if (differs_num("get_master_node_exclusive()", m->master_node_exclusive(), _master_node_exclusive))
        return false;
    if (differs_text("get_opsys()", m->opsys(), _opsys)) return false;
    if (differs_text("get_architecture()", m->architecture(), _architecture)) return false;
    if (differs_text("level()", m->level(), _level)) return false;
    // Checked again here, although the dynamic test does it too, so that the machine mode below is
    // compared only for a machine with a run policy, whichever test is called first.
    if (!m->hasRunPolicy()) return false;
    if (differs_text("get_machine_mode()", m->_machine_mode, _machine_mode)) return false;
    if (differs_text("getSTARTExpr()", m->getSTARTExpr(), _start_expr)) return false;
    return true;
}

bool cmMachineGroup::isGroupable_dynamic(cmMachine *m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name().chars(), _name.chars());
    // Without a run policy there are no task limits to compare, so the machine cannot match any
    // group.
    if (!m->hasRunPolicy()) return false;
    if (differs_num("get_max_tasks_per_machine()", m->get_max_tasks_per_machine(), _max_tasks_per_machine))
        return false;
    if (differs_num("get_dstg_max_tasks_per_machine()", m->get_dstg_max_tasks_per_machine(),
                    _dstg_max_tasks_per_machine))
        return false;
    if (summary_differs("getRunclassSummary()", m->getRunclassSummary(), getRunclassSummary())) return false;
    if (summary_differs("getAdapterSummary()", m->getAdapterSummary(), getAdapterSummary())) return false;
    return true;
}

bool cmMachineGroup::canGroup(cmMachine *m) {
    // A machine belongs to at most one group, so it must have left its old one before it is
    // offered to another.
    CV_ASSERT(m->machineGroup() == nullptr);
    // The dynamic test runs first and the others are skipped once one fails. Nothing is changed
    // here: on true the caller still has to call addMachine.
    const bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    dprintfx(D_FULLDEBUG, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n",
             m->name().chars(), letter(m), _name.chars(), _countAll, _countExclusive, rc ? "true" : "false");
    return rc;
}

bool cmMachineGroup::isIn(cmMachine *m) {
    CV_ASSERT(m->machineGroup() != nullptr);
    // Membership comes first, so a machine that is in some other group gets false without any
    // attribute being compared. Unlike canGroup, this leaves out the enforcement flags, so a
    // change in those alone does not make a member stop matching.
    const bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(D_FULLDEBUG, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name().chars(),
             letter(m), _name.chars(), _countAll, _countExclusive, rc ? "true" : "false");
    return rc;
}

bool cmMachineGroup::isGrouped(cmMachine *m) const {
    // A negative index means the machine has no place in the bit vector, so it is tested before
    // the index is used.
    return m->machineIndex() >= 0 && _members.test(m->machineIndex()) != 0;
}

// ---- membership ---------------------------------------------------------------

void cmMachineGroup::addMachine(cmMachine *m) {
    // Adding a member again does nothing, which keeps the counts and the reference from being
    // taken twice. The attributes are not checked here, so the caller should have had true from
    // canGroup, or have just run init with this machine.
    if (isGrouped(m)) return;
    CV_ASSERT(m->machineIndex() >= 0);
    m->setMachineGroup(this);
    _machines.insert(m->machineIndex(), m);
    reorder();
    // The group's own reference keeps the machine alive while _machines and _order point to it.
    // delMachine gives it back.
    m->get_ref("void cmMachineGroup::addMachine(cmMachine*)");
    _members.set(m->machineIndex());
    // The traces show both counts after the name: a group of three members, one of them exclusive,
    // ends in :3:1. The second count stays right only if isExclusive gives the same answer when
    // the machine is removed.
    _countAll += 1;
    if (m->isExclusive()) _countExclusive += 1;
    dprintfx(D_FULLDEBUG, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name().chars(),
             letter(m), _name.chars(), _countAll, _countExclusive);
}

void cmMachineGroup::delMachine(cmMachine *m) {
    if (!isGrouped(m)) return;
    // The index and the exclusive flag are read now because releasing the reference below may
    // destroy the machine, and both are still needed after that.
    const int index = m->machineIndex();
    const bool exclusive = m->isExclusive();
    // The trace names the machine after the group has let it go.
    string mname = m->name();
    m->setMachineGroup(nullptr);
    _machines.erase(index);
    // Done before the reference is released, so that _order does not hold a pointer to a machine
    // that may be gone.
    reorder();
    m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
    _members.clear(index);
    // The pending mark goes with the membership. If it stayed, a machine added later under the
    // same index would appear pending at once.
    _pending.clear(index);
    _countAll -= 1;
    if (exclusive) _countExclusive -= 1;
    dprintfx(D_FULLDEBUG, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", mname.chars(),
             exclusive ? 'E' : 'S', _name.chars(), _countAll, _countExclusive);
}

void cmMachineGroup::setPending(cmMachine *m) {
    // Only members can be pending. The mark does not affect either count, so a pending machine is
    // still counted in the group.
    CV_ASSERT(isGrouped(m));
    _pending.set(m->machineIndex());
    dprintfx(D_FULLDEBUG, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().chars(),
             letter(m), _name.chars(), _countAll, _countExclusive);
}

void cmMachineGroup::unsetPending(cmMachine *m) {
    CV_ASSERT(isGrouped(m));
    _pending.clear(m->machineIndex());
    dprintfx(D_FULLDEBUG, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name().chars(),
             letter(m), _name.chars(), _countAll, _countExclusive);
}

bool cmMachineGroup::isPending(cmMachine *m) const {
    // Unlike the two setters this does not assert membership: a machine that is not in the group,
    // or has a negative index, simply gets false.
    return m->machineIndex() >= 0 && _pending.test(m->machineIndex()) != 0;
}

void cmMachineGroup::reorder() {
    // The list is rebuilt from the table on every add and remove, so it always holds exactly the
    // members, in the table's own iteration order.
    _order.clear();
    for (iterator it = _machines.begin(); it != _machines.end(); ++it) _order.push_back(it.value());
}

cmMachine *cmMachineGroup::getFirstMachine(iterator &it) {
    // The caller owns the iterator and passes the same one to getNextMachine. An empty group gives
    // nullptr at once.
    it = _machines.begin();
    return getNextMachine(it);
}

cmMachine *cmMachineGroup::getNextMachine(iterator &it) {
    if (it == _machines.end()) return nullptr;
    cmMachine *m = it.value();
    // The iterator moves on before the machine is returned, so it always stands at the next one to
    // hand out. With two members the calls give the first, the second, then nullptr, and nullptr
    // again if repeated.
    ++it;
    return m;
}

// ---- summaries ------------------------------------------------------------------

void cmMachineGroup::cleanAllSummary() {
    cm_free_summaries("machineGroup", _name.chars(), _resource_list_summary, _adapter_summary,
                      _mcm_mgr_summary, _feature_list_summary, _pool_list_summary, _runclass_summary);
    // These two values are derived from the machine like the summaries, so they are dropped along
    // with them until init sets them again.
    _pcore_sibling_count = -1;
    _start_expr = "";
}

const ResourceListSummary_t &cmMachineGroup::getResourceListSummary() const {
    // This getter and the five below return a reference into the group's own summary, so it must
    // not be kept past the next cleanAllSummary or the end of the group. The pointer is null until
    // init has run.
    CV_ASSERT(_resource_list_summary != nullptr);
    return *_resource_list_summary;
}

const AdapterSummary_t &cmMachineGroup::getAdapterSummary() const {
    CV_ASSERT(_adapter_summary != nullptr);
    return *_adapter_summary;
}

const McmMgrSummary_t &cmMachineGroup::getMcmMgrSummary() const {
    CV_ASSERT(_mcm_mgr_summary != nullptr);
    return *_mcm_mgr_summary;
}

const FeatureListSummary_t &cmMachineGroup::getFeatureListSummary() const {
    CV_ASSERT(_feature_list_summary != nullptr);
    return *_feature_list_summary;
}

const PoolListSummary_t &cmMachineGroup::getPoolListSummary() const {
    CV_ASSERT(_pool_list_summary != nullptr);
    return *_pool_list_summary;
}

const RunclassSummary_t &cmMachineGroup::getRunclassSummary() const {
    CV_ASSERT(_runclass_summary != nullptr);
    return *_runclass_summary;
}
