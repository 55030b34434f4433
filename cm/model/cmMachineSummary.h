// Machine summaries: the parts of a machine that are lists or trees
// (consumable resources, adapters, multi-chip modules, features, pools and
// run classes) reduced to six ordered values that compare in one pass.
//
// A cmMachine builds each summary on first request (its getters, declared
// in cmMachine.h, defined in cmMachineSummary.cpp) and keeps it until
// cleanAllSummary(); a machine group takes over the summaries of its first
// machine (cmMachineGroup::init) and compares every candidate with them.
// Summaries are snapshots: they do not follow later changes of the machine.
//
// Locking: none of their own. The thread that holds the machine's lock
// builds and cleans the machine's summaries.
#ifndef CM_MODEL_CMMACHINESUMMARY_H
#define CM_MODEL_CMMACHINESUMMARY_H

#include "cm/model/cmMachine.h"
#include "cvapi/model/Adapter.h"

// The order of module records: by processor count, then by the map from
// network id to port count, entry by entry (network id, then port count).
bool operator<(const CvMcmSummary &a, const CvMcmSummary &b);

// Equality of two summaries of one kind; the first difference decides.
bool sameSummary(const ResourceListSummary_t &a, const ResourceListSummary_t &b);
bool sameSummary(const AdapterSummary_t &a, const AdapterSummary_t &b);
bool sameSummary(const McmMgrSummary_t &a, const McmMgrSummary_t &b);
bool sameSummary(const FeatureListSummary_t &a, const FeatureListSummary_t &b);
bool sameSummary(const PoolListSummary_t &a, const PoolListSummary_t &b);
bool sameSummary(const RunclassSummary_t &a, const RunclassSummary_t &b);

// The functor that the adapter summary hands to an adapter manager's
// traversal: counts each member switch adapter on its network (ready or
// not) and answers 1 so that the traversal goes on.
class AdapterMgrSum : public AdapterFunctor {
  public:
    AdapterMgrSum(AdapterSummary_t &summary, const char *manager) : _summary(summary), _manager(manager) {}
    int operator()(CvSwitchAdapter *member) override;
    // The counting itself: one more ready (or not ready) adapter on netId.
    void count(const char *member, unsigned long long netId, bool ready);

  private:
    AdapterSummary_t &_summary;
    const char *_manager;
};

// Frees the six summaries in table order with their traces ("clean %s %p on
// <owner> <name>"; "delete CvMcmSummary %p" per module record) and sets the
// pointers to null. Shared by the machine and the machine group.
void cm_free_summaries(const char *owner, const char *name, ResourceListSummary_t *&resources,
                       AdapterSummary_t *&adapters, McmMgrSummary_t *&mcms, FeatureListSummary_t *&features,
                       PoolListSummary_t *&pools, RunclassSummary_t *&runclasses);

#endif
