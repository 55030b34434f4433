// Pieces of scale-across scheduling (ScaleAcrossPass.cpp) that keep no
// state of the pass: the main cluster's filing of an offer and a local
// cluster's scheduling-aid deltas.
#ifndef CM_MULTICLUSTER_SCALEACROSSPASS_H
#define CM_MULTICLUSTER_SCALEACROSSPASS_H

#include <ctime>
#include <utility>
#include <vector>

#include "common/Vector.h"

class ClusterMetaResourceAllocations;
class MetaResourceAllocation;
class ScaleAcrossStepData;
class ScaleAcrossLocalAccumulator;

// Files an offer of the entry's cluster (a reference taken): one with the
// same start-time delta is replaced (its reference given back), otherwise
// the offer goes in so that the offers stay ascending by delta.
void scale_across_save_offer(ClusterMetaResourceAllocations *entry, MetaResourceAllocation *offer);

// The scheduling aid of a local cluster at time origin `t_now`: for each
// holder (start, expected end) of the availability timeline, in order, a
// start after the horizon gives the consume delta start - t_now - fudge
// (when not negative), and its end (the horizon when it ends by then)
// gives the release delta end - t_now; each delta listed once, in the
// order of first appearance. The horizon is `top_dog_start` when it lies
// strictly between t_now and t_now + 120, else t_now + 120.
void scale_across_aid_deltas(time_t t_now, time_t top_dog_start, int fudge,
                             const std::vector<std::pair<long, long>> &holders, Vector<int> &consume,
                             Vector<int> &release);

// The local placement made for the start time `key` (0: now), or null.
ScaleAcrossLocalAccumulator *scale_across_local_placement(ScaleAcrossStepData *d, time_t key);
// Deletes the step's local placements.
void scale_across_clear_local_placements(ScaleAcrossStepData *d);

#endif
