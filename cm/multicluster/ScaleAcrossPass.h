// Pieces of scale-across scheduling (ScaleAcrossPass.cpp) that keep no
// state of the pass: the main cluster's filing of an offer and a local
// cluster's scheduling-aid deltas.
#ifndef CM_MULTICLUSTER_SCALEACROSSPASS_H
#define CM_MULTICLUSTER_SCALEACROSSPASS_H

#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include "common/Vector.h"

class ClusterMetaResourceAllocations;
class CvMCluster;
class MetaData;
class MetaOrderForScheduling;
class MetaResourceAllocation;
class ScaleAcrossClusterStates;
class cmStep;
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

// The main cluster's side of one exchange with local clusters on a step.
// scale_across_send: `c` marked SENT in the step's scheduling states (under
// the step's "_scale_across_lock") and `env` queued to it in a MetaCmd of
// its own; a cluster the order cannot even be queued to is set TIMEOUT at
// once, so that it is not waited for. scale_across_collect: the answers
// queued on the step, taken one by one ("SA: save %s for later
// processing\n"), handed to `take` and released, until no cluster is SENT
// ("SA: everything arrived for %s\n") or the step's timer ran out ("SA:
// timeout waiting on %s\n", the silent clusters timed out).
void scale_across_send(cmStep *step, CvMCluster *c, MetaData *env);
// Before an exchange: the answers still queued on the step (late ones of
// an earlier exchange, which the main cluster took while it stayed
// synchronized on the step) are released unused.
void scale_across_drop_left_answers(cmStep *step);
// `order` in an envelope naming the step, one reference on the envelope
// for the caller.
MetaOrderForScheduling *scale_across_order_for(cmStep *step, MetaData *order);
// For a max sub-step answer that names its cluster: each offer of it, its
// cluster name set, with that cluster's entry (made when missing).
void scale_across_each_offer(
    ScaleAcrossStepData *d, MetaData *answer,
    const std::function<void(ClusterMetaResourceAllocations *, MetaResourceAllocation *)> &use);
// The step's timer armed afresh with the scale-across time-out: each
// exchange of a top-dog search gets the whole time-out.
void scale_across_arm_timer(cmStep *step);
void scale_across_collect(cmStep *step, const std::function<void(MetaData *)> &take);

// The regions of a top-dog search over the release deltas `release` (L)
// with the consume deltas `consume` (K) and the step's expected remaining
// wall-clock time `wc`: index i+1 starts a new region when some consume
// delta k has L[i] + wc <= k < L[i+1] + wc. `first` gets the first index of
// each region (always 0 first, for a non-empty L), `boundary` for each
// region boundary the position in K of the consume delta that made it.
void scale_across_regions(const std::vector<int> &release, const std::vector<int> &consume, long wc,
                          std::vector<int> &first, std::vector<int> &boundary);

// The local placement made for the start time `key` (0: now), or null.
ScaleAcrossLocalAccumulator *scale_across_local_placement(ScaleAcrossStepData *d, time_t key);
// Deletes the step's local placements.
void scale_across_clear_local_placements(ScaleAcrossStepData *d);

#endif
