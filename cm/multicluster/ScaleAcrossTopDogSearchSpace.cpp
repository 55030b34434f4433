// The main cluster's top-dog search space (see ScaleAcrossTopDogSearchSpace.h).
#include "cm/multicluster/ScaleAcrossTopDogSearchSpace.h"

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/MetaResources.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossPass.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {
// Tags the references this code takes and gives back on clusters and placeholders, so each get_ref
// made with it is matched by a rel_ref with the same tag.
const char kTag[] = "ScaleAcrossTopDogSearchSpace";
}  // namespace

// Copies the cluster list and takes a reference per entry, so the search does not depend on the
// caller's vector staying alive. The step and the scheduler are plain pointers without a reference
// here and must outlive the search.
ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(
    cmStep *step, const std::vector<CvMCluster *> &clusters, int best_start_time_delta,
    ContextList<MetaResourceAllocation> *best_allocations, int virtual_space, Hard *scheduler)
    : _step(step),
      _clusters(clusters),
      _best_start_time_delta(best_start_time_delta),
      _best_allocations(best_allocations),
      _virtual_space(virtual_space),
      _scheduler(scheduler) {
    for (CvMCluster *c : _clusters) c->get_ref(kTag);
}

ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() {
    // Whatever list is still the best goes with the search, be it the one handed in or one found
    // since. A caller that wants to keep the result must take the pointer and set the member to
    // null first.
    delete _best_allocations;
    for (CvMCluster *c : _clusters) c->rel_ref(kTag);
}

// Tests one release delta by moving the search's virtual space to that moment and running the
// global resource check over the spaces the step would touch from there. It changes _virtual_space
// even when the check fails, so it is not a pure query. The index must be valid for the release
// deltas, which lowestCandidate makes sure of before it calls.
bool ScaleAcrossTopDogSearchSpace::checkMainResources(int index) {
    dprintfx(D_PERF_DETAIL, "checkMainResources: Entered\n");
    const std::vector<int> &L = _step->getScaleAcross()->_release_time_deltas;
    VirtualSpaceTable &vs = virtual_spaces();
    SavedWindow saved;
    // Release deltas are relative, while the virtual space is moved to an absolute time. With a
    // cycle time of 1000000 and a delta of 600 the target is 1000600. Both operands are widened
    // first so that the sum is formed as a long.
    const long t = static_cast<long>(L[static_cast<size_t>(index)]) +
                   static_cast<long>(cm::thecm != nullptr ? cm::thecm->_scale_across_cycle_time : 0);
    const int n = _scheduler->moveVirtualSpace(_virtual_space, t);
    if (n < 0) {
        dprintfx(D_ALWAYS,
                 "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space "
                 "%d to time %d\n",
                 _virtual_space, static_cast<int>(t));
        dprintfx(D_PERF_DETAIL, "checkMainResources: Exiting(%d)\n", 1);
        return false;
    }
    // The next check starts from the space this one ended in, so the returned number has to be
    // kept. After a failed move the early return leaves the old number in place.
    _virtual_space = n;
    vs.rangeFirst = n;
    vs.rangeLast = _scheduler->computeLastInterferingVirtualSpace(_step);
    int max_nodes = 2147483647, max_tasks = 2147483647;
    // globalResource_check returns non-zero when the step does not fit, hence the negation. It is
    // run after the range is set, because the range tells it which virtual spaces to consider.
    const bool pass = !_scheduler->globalResource_check(_step, max_nodes, max_tasks);
    dprintfx(D_FULLDEBUG,
             "SA: %senough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, "
             "maxTasks = %d\n",
             pass ? "" : "not ", _step->id().chars(), vs.rangeFirst, vs.rangeLast, static_cast<int>(t),
             max_nodes, max_tasks);
    dprintfx(D_PERF_DETAIL, "checkMainResources: Exiting(%d)\n", pass ? 2 : 3);
    return pass;
}

// True as soon as one cluster entry has an empty slot at one of the candidates. It is given the
// unscreened candidates, so an empty slot at a candidate the main cluster has just refused also
// leads to an exchange. Negative indexes are ignored.
bool ScaleAcrossTopDogSearchSpace::needToCheckCandidates(const std::vector<int> &candidates) {
    dprintfx(D_PERF_DETAIL, "needToCheckCandidates: Entered\n");
    ScaleAcrossStepData *d = _step->getScaleAcross();
    for (int c : candidates)
        for (ClusterMetaResourceAllocations *e : d->_cluster_resources.entries())
            if (c >= 0 && (static_cast<size_t>(c) >= e->_offers_by_release_index.size() ||
                           e->_offers_by_release_index[static_cast<size_t>(c)] == nullptr)) {
                dprintfx(D_PERF_DETAIL, "needToCheckCandidates: Exiting(%d)\n", 1);
                return true;
            }
    dprintfx(D_PERF_DETAIL, "needToCheckCandidates: Exiting(%d)\n", 0);
    return false;
}

namespace {

// The slot vector grows only when something is projected, so an index past its end counts as
// empty, just like a null slot. Callers must rule out negative indexes first: -1 cast to size_t is
// huge and would read as empty, and the release deltas would then be indexed with -1.
bool slot_empty(ClusterMetaResourceAllocations *e, int index) {
    return static_cast<size_t>(index) >= e->_offers_by_release_index.size() ||
           e->_offers_by_release_index[static_cast<size_t>(index)] == nullptr;
}

// The order proposes `delta`; a placeholder (no groups) marks every slot
// its answer will cover as asked.
void propose(ClusterMetaResourceAllocations *e, MetaOrderScheduleMaxSubStep *order, int delta,
             std::vector<int> &L, long wall) {
    order->_proposed_start_time_deltas.insert(delta);
    MetaResourceAllocation *placeholder = new MetaResourceAllocation();
    placeholder->_start_time_delta = delta;
    placeholder->_index_start_time_delta = delta;
    placeholder->_cluster_name = e->_cluster->name();
    // This reference keeps the placeholder alive while it is projected. Afterwards the slots that
    // took it hold references of their own, and the one taken here is given back.
    placeholder->get_ref(kTag);
    dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", delta,
             e->_cluster->name().chars());
    e->projectMetaResourceAllocation(placeholder, L, wall);
    placeholder->rel_ref(kTag);
}

}  // namespace

void ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(std::vector<int> &screened,
                                                                  MetaOrderScheduleMaxSubStep *order,
                                                                  CvMCluster *cluster) {
    dprintfx(D_PERF_DETAIL, "computeProposedStartTimeDeltas: Entered\n");
    ScaleAcrossStepData *d = _step->getScaleAcross();
    std::vector<int> &L = d->_release_time_deltas;
    const long wall = _step->expectedWallClockRemaining();
    ClusterMetaResourceAllocations *e = d->_cluster_resources.do_get(cluster);
    // An entry adds at most one delta to the order. Since propose() fills slots at once, an
    // earlier entry can cover a later one: if the placeholder for index 0 also fills slot 1, then
    // index 1 is no longer empty and falls through to the search for a substitute.
    for (int c : screened) {
        // 1.
        if (c >= 0 && slot_empty(e, c)) {
            dprintfx(D_FULLDEBUG, "SA: proposedStartTimeDelta = %5d, will check\n",
                     L[static_cast<size_t>(c)]);
            propose(e, order, L[static_cast<size_t>(c)], L, wall);
            continue;
        }
        // 2. Something else this cluster has not been asked for: the first
        // release delta of its own aid whose slot is still empty.
        dprintfx(D_FULLDEBUG,
                 "SA: proposedStartTimeDelta = %5d, will not check. Looking for something else.\n",
                 c >= 0 ? L[static_cast<size_t>(c)] : -1);
        const Vector<int> &own = e->aid()->_resource_release_time_deltas;
        // Values missing from the step's release deltas are skipped, since they have no slot. For
        // example, with own deltas 0 and 600, step deltas 0, 300 and 600, and slot 0 filled, the
        // loop passes over 0 and proposes 600 if slot 2 is empty. When nothing qualifies, this
        // entry proposes nothing.
        for (int i = 0; i < own.size(); ++i) {
            const int v = own[i];
            const auto at = std::find(L.begin(), L.end(), v);
            if (at == L.end() || !slot_empty(e, static_cast<int>(at - L.begin()))) continue;
            dprintfx(D_FULLDEBUG, "SA: proposedStartTimeDelta = %5d, will check instead.\n", v);
            propose(e, order, v, L, wall);
            break;
        }
    }
    dprintfx(D_PERF_DETAIL, "computeProposedStartTimeDeltas: Exiting(%d)\n",
             order->_proposed_start_time_deltas.size());
}

// Runs one batch: screen on the main cluster, ask the local clusters if slots are missing, project
// the answers, then try the survivors. The result is a position in `candidates`, not an index into
// the release deltas. For candidates 4, 2, 7 where the main cluster refuses 4 and the step fits at
// 2, the result is 1.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int> &candidates) {
    static const char *const fn =
        "int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>&)";
    dprintfx(D_PERF_DETAIL, "lowestCandidate: Entered\n");
    ScaleAcrossStepData *d = _step->getScaleAcross();
    std::vector<int> &L = d->_release_time_deltas;
    const char *sid = _step->id().chars();

    // 1. The main cluster's own limits at each candidate.
    std::vector<int> screened;
    bool any = false;
    for (size_t p = 0; p < candidates.size(); ++p) {
        const int c = candidates[p];
        if (c < 0 || static_cast<size_t>(c) >= L.size()) {
            screened.push_back(-1);
            continue;
        }
        const int delta = L[static_cast<size_t>(c)];
        if (checkMainResources(c)) {
            screened.push_back(c);
            any = true;
            dprintfx(D_NEGOTIATE, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n",
                     static_cast<int>(p), delta);
        } else {
            screened.push_back(-1);
            dprintfx(D_NEGOTIATE,
                     "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass "
                     "resource check for it\n",
                     static_cast<int>(p), delta);
        }
    }
    // 2.
    if (!any) {
        // With no survivor the local clusters are not asked at all, and the slots stay as they
        // were for later batches.
        dprintfx(D_NEGOTIATE,
                 "SA: TD solution not found at any time proposed so far due to MAIN resource "
                 "constraints\n");
        dprintfx(D_PERF_DETAIL, "lowestCandidate: Exiting(%d)\n", 1);
        return -1;
    }

    // 3.-4.
    if (needToCheckCandidates(candidates)) {
        // Armed once ahead of all the sends, so one timer covers the whole round of orders instead
        // of one per cluster.
        scale_across_arm_timer(_step);
        for (size_t i = 0; i < _clusters.size(); ++i)
            dprintfx(D_NEGOTIATE, "SA: active_cluster[%d] = %s\n", static_cast<int>(i),
                     _clusters[i]->name().chars());
        for (size_t i = 0; i < _clusters.size(); ++i) {
            CvMCluster *cluster = _clusters[i];
            MetaOrderScheduleMaxSubStep *order = new MetaOrderScheduleMaxSubStep();
            MetaOrderForScheduling *env = scale_across_order_for(_step, order);
            // The order is filled after it was wrapped in its envelope, and must be complete
            // before the envelope is sent. An empty order is not sent, but its envelope is still
            // released below.
            computeProposedStartTimeDeltas(screened, order, cluster);
            if (order->_proposed_start_time_deltas.size() == 0)
                dprintfx(D_FULLDEBUG,
                         "SA: active_cluster[%d] = %s will not be checked this iteration - no start "
                         "times to check\n",
                         static_cast<int>(i), cluster->name().chars());
            else
                scale_across_send(_step, cluster, env);
            env->rel_ref(fn);
        }
    } else {
        dprintfx(D_NEGOTIATE, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
    }

    // 5. Every answer goes into each slot it stays valid for.
    const long wall = _step->expectedWallClockRemaining();
    scale_across_collect(_step, [&](MetaData *m) {
        scale_across_each_offer(d, m, [&](ClusterMetaResourceAllocations *e, MetaResourceAllocation *a) {
            dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n",
                     a->_start_time_delta, a->_cluster_name.chars());
            // Projecting a real answer overwrites the placeholder in the slots it covers. Where no
            // answer arrives the placeholder stays, so the slot still counts as filled and is not
            // asked for again.
            e->projectMetaResourceAllocation(a, L, wall);
        });
    });

    // 6.
    for (size_t p = 0; p < candidates.size(); ++p) {
        const int c = screened[p];
        if (c < 0) continue;
        ContextList<MetaResourceAllocation> offers(0, 0, true);
        // Collects at most one offer per cluster entry of the step. Entries with an empty slot at
        // this candidate are left out, so the meta scheduler may be given fewer offers than there
        // are clusters.
        for (ClusterMetaResourceAllocations *e : d->_cluster_resources.entries())
            if (!slot_empty(e, c)) offers.insert_last(e->_offers_by_release_index[static_cast<size_t>(c)]);
        const int delta = L[static_cast<size_t>(c)];
        dprintfx(D_NEGOTIATE, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(p), delta);
        ContextList<MetaResourceAllocation> *solution = new ContextList<MetaResourceAllocation>(0, 0, true);
        if (MetaScheduler::schedule_step(_step, offers, *solution)) {
            dprintfx(D_FULLDEBUG, "SA: TD solution found for step %s at %d\n", sid, delta);
            // With a best of 900, a solution at 600 replaces it and the old list is deleted. A
            // solution at 900 or later is discarded, so a tie keeps the earlier list, yet the
            // position is returned all the same.
            if (delta < _best_start_time_delta) {
                _best_start_time_delta = delta;
                delete _best_allocations;
                _best_allocations = solution;
            } else {
                delete solution;
            }
            dprintfx(D_PERF_DETAIL, "lowestCandidate: Exiting(%d)\n", 2);
            return static_cast<int>(p);
        }
        delete solution;
    }
    // 7.
    dprintfx(D_FULLDEBUG, "SA: TD solution not found for step %s\n", sid);
    dprintfx(D_PERF_DETAIL, "lowestCandidate: Exiting(%d)\n", 3);
    return -1;
}
