// The main cluster's search space of a scale-across top dog: the candidate
// start times of one step are its release time deltas (seconds after the
// dispatch cycle's reference time), and testing a batch of them checks
// each against the main cluster's own global limits, asks the local
// clusters in one exchange what they could give at the survivors, keeps
// every answer for each candidate it stays valid for, and lets the meta
// scheduler try the candidates in the order given. Offers already known to
// be valid at a candidate are used again, so that later tests may need no
// exchange at all.
//
// Negotiator thread only; built for one top-dog search and gone after it.
#ifndef CM_MULTICLUSTER_SCALEACROSSTOPDOGSEARCHSPACE_H
#define CM_MULTICLUSTER_SCALEACROSSTOPDOGSEARCHSPACE_H

#include <algorithm>
#include <vector>

#include "common/ContextList.h"
#include "cvapi/model/NSearch.h"

class CvMCluster;
class Hard;
class MetaOrderScheduleMaxSubStep;
class MetaResourceAllocation;
class cmStep;

// Appends `value` to `list` unless the list holds it already.
template <class T, class L>
void insert_unique(const T &value, L &list) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
  public:
    // A reference is taken on each cluster; `best_allocations` (may be
    // null) is taken over.
    ScaleAcrossTopDogSearchSpace(cmStep *step, const std::vector<CvMCluster *> &clusters,
                                 int best_start_time_delta,
                                 ContextList<MetaResourceAllocation> *best_allocations, int virtual_space,
                                 Hard *scheduler);
    ~ScaleAcrossTopDogSearchSpace() override;
    ScaleAcrossTopDogSearchSpace(const ScaleAcrossTopDogSearchSpace &) = delete;
    ScaleAcrossTopDogSearchSpace &operator=(const ScaleAcrossTopDogSearchSpace &) = delete;

    // `candidates` index the step's release time deltas, in the order to be
    // tried: the position of the first one at which the step can be
    // scheduled, or -1. A solution at a delta lower than the best so far
    // becomes the best.
    int lowestCandidate(const std::vector<int> &candidates) override;
    // Fills the order's proposed start-time deltas for `cluster`: each
    // screened index (-1: failed the main cluster's check) whose slot of
    // the cluster is still empty, else the first release delta of the
    // cluster's own aid whose slot is empty; a placeholder is projected for
    // each delta proposed so that it is not asked for again.
    void computeProposedStartTimeDeltas(std::vector<int> &screened, MetaOrderScheduleMaxSubStep *order,
                                        CvMCluster *cluster);

    cmStep *_step;
    std::vector<CvMCluster *> _clusters;  // a reference each
    int _best_start_time_delta;
    ContextList<MetaResourceAllocation> *_best_allocations;  // owned, or null
    int _virtual_space;
    Hard *_scheduler;

  private:
    // Whether the main cluster's global limits allow the step at the
    // release delta of index `index` (the search's space moved there).
    bool checkMainResources(int index);
    bool needToCheckCandidates(const std::vector<int> &candidates);
};

#endif
