// Machine groups: machines alike enough that the backfill scheduler tests
// a step against one member and copies the answer to every member that is
// not pending.
//
// A group takes its signature from its first machine (init): the
// enforcement settings, the hardware and configuration attributes, the run
// policy's limits and the six summaries of that machine, which move into
// the group. Three tests compare a machine with the signature, each
// stopping at the first difference: the configuration test (enforcement),
// the static test (hardware and configuration) and the dynamic test (run
// policy and adapters). canGroup runs all three for a machine without a
// group; isIn runs the dynamic and static tests for a member.
//
// Membership is a bit per machine index (members, pending) and a table of
// the member machines. Every member holds one reference on its group (the
// machine's setMachineGroup), and the group one on each member; whoever
// keeps the group in a table holds one too. rel_ref destroys the group when
// the last reference goes.
//
// Locking: the callers hold the machine's lock, then the group lock
// (`lock`: exclusive for add/delMachine and set/unsetPending, shared for
// isPending and iteration). A group not yet in the scheduler's table is
// used without it. The tests read only the signature, which init writes
// once, so they run without the group lock. init (and the process-wide id
// counter) runs under the scheduler's exclusive "globalMachineGroup_lock".
// Order: machine lock, "globalMachineGroup_lock", group lock. The reference
// count has a lock of its own.
#ifndef CM_MODEL_CMMACHINEGROUP_H
#define CM_MODEL_CMMACHINEGROUP_H

#include <cstdint>
#include <vector>

#include "cm/model/cmMachine.h"
#include "common/Hashtable.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/threads/Semaphore.h"

class cmMachineGroup {
  public:
    typedef Hashtable<int, cmMachine *>::iterator iterator;

    cmMachineGroup();
    virtual ~cmMachineGroup();
    cmMachineGroup(const cmMachineGroup &) = delete;
    cmMachineGroup &operator=(const cmMachineGroup &) = delete;

    // Reference count (traced under D_REFCOUNT); a count below 0 aborts the
    // process, and the release of the last reference deletes the group.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    virtual int display_ref();

    // Takes the signature from the group's first machine; the group must be
    // empty. Moves m's summaries into the group.
    void init(cmMachine &m);

    bool isGroupable_config(cmMachine *m);
    bool isGroupable_static(cmMachine *m);
    bool isGroupable_dynamic(cmMachine *m);
    // May a machine without a group join this one?
    bool canGroup(cmMachine *m);
    // Does a member of a group still belong here?
    bool isIn(cmMachine *m);
    bool isGrouped(cmMachine *m) const;

    // A member again is nothing; a non-member removed is nothing. A caller
    // of delMachine holds a reference of its own on the group: the
    // machine's release may be the group's last otherwise.
    void addMachine(cmMachine *m);
    void delMachine(cmMachine *m);
    void setPending(cmMachine *m);
    void unsetPending(cmMachine *m);
    bool isPending(cmMachine *m) const;

    // Iteration in the table's bucket order: getFirstMachine answers the
    // first member (null when none) and leaves `it` on the next one.
    cmMachine *getFirstMachine(iterator &it);
    cmMachine *getNextMachine(iterator &it);
    // The members in that same order, kept as the membership changes.
    const std::vector<cmMachine *> &machines() const { return _order; }

    void cleanAllSummary();

    // The summaries taken over by init (a fatal check when absent).
    const ResourceListSummary_t &getResourceListSummary() const;
    const AdapterSummary_t &getAdapterSummary() const;
    const McmMgrSummary_t &getMcmMgrSummary() const;
    const FeatureListSummary_t &getFeatureListSummary() const;
    const PoolListSummary_t &getPoolListSummary() const;
    const RunclassSummary_t &getRunclassSummary() const;

    const string &name() const { return _name; }
    int id() const { return _id; }
    int countAll() const { return _countAll; }
    int countExclusive() const { return _countExclusive; }

    // The group lock (taken by the callers; see above).
    Semaphore lock;

  private:
    string _name;
    int _id;
    BitArray _members;
    BitArray _pending;
    Hashtable<int, cmMachine *> _machines;
    std::vector<cmMachine *> _order;  // _machines in its iteration order
    void reorder();
    int _countAll;
    int _countExclusive;
    Semaphore _ref_lock;
    int _refcount;

    // The signature.
    int _enforceResources;
    int _enforceCpu;
    int _enforceMemory;
    int _enforceVMemory;
    int _enforceLargePageMemory;
    int _rset_support_type;  // RSetReq::RSetSupportType
    string _architecture;
    int _cpus;
    double _machine_speed;
    int _master_node_exclusive;
    string _opsys;
    int64_t _real_memory;
    int _state_avail;
    int64_t _large_page_size;
    int64_t _large_page_count;
    int64_t _total_real_memory;
    int _smt_state;  // SmtStateType
    string _level;
    string _machine_mode;
    int _max_tasks_per_machine;
    int _dstg_max_tasks_per_machine;
    string _start_expr;
    int _pcore_sibling_count;
    ResourceListSummary_t *_resource_list_summary;
    AdapterSummary_t *_adapter_summary;
    McmMgrSummary_t *_mcm_mgr_summary;
    FeatureListSummary_t *_feature_list_summary;
    PoolListSummary_t *_pool_list_summary;
    RunclassSummary_t *_runclass_summary;

    static int _next_id;
};

#endif
