// The top-dog search of the backfill scheduler: the earliest future start at
// which a blocked step fits. The timeline is walked in sub-intervals cut at
// the starts of the planned allocations; within one the free resources only
// grow with the position, so a lower bound finds its first solution.
//
// Threads: the negotiator thread, inside a backfill pass, the step held by
// the caller.
#include <algorithm>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/config/CvConfigTree.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

// Plans a blocked step at the earliest point on the availability timeline where it fits. The
// container ends serve as candidate start times; they are split into sub-intervals and each is
// searched by bisection until one yields a solution. The result is passed through the timeline
// object's best index and accumulator and the current window of the virtual space table, which
// then drive the assignment, the new records and the charges. The timeline is tied to the step for
// the length of the search and is reset before returning.
typedef PreemptResourcesTracker PRT;

// A strict comparison, as std::sort requires: steps with equal expected ends count as equivalent.
bool CmStepEndTimeLessThan(cmStep *a, cmStep *b) { return a->_expected_end_time < b->_expected_end_time; }

// With containers present this is a point in time: the last container's expected end plus the
// longest wall-clock limit. An end of 5000 and a limit of 3600 give 8600.
long Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace &space) {
    if (space.containerCount == 0) return longest_wall_clock_limit;
    ResourceUpdatingContainer *last = space.containerAt(space.containerCount - 1);
    return (last != nullptr ? last->getExpectedEndTime() : 0) + longest_wall_clock_limit;
}

TopDog *Hard::compute_top_dog_start_time(cmStep *step) {
    ClusterAvailabilityVSpace *space = cm::getClusterAvailabilityVSpace();
    dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Entered\n");
    if (space == nullptr) return nullptr;
    space->printResourceContainers();
    VirtualSpaceTable &vs = virtual_spaces();
    SavedWindow saved;
    // With no containers there is no future release of resources to wait for. This return comes
    // before the step is set and before any space is added, so there is nothing to undo.
    if (space->containerCount == 0) return nullptr;

    space->setStep(step);
    space->resetSchedulingState();
    const long L = compute_top_dog_search_interval(*space);
    const long NOW = vs.timeOf(0);
    const long R = step->expectedWallClockRemaining();
    // The reservation occurrences and data-staging windows that start
    // within the search come onto the timeline, so that the step is planned
    // around them and the search is cut at their starts.
    insert_reservation_virtual_space(NOW, R + L, string(""), -1, 0);
    DstgSchedHelper *dstg = DstgSchedHelper::instance();
    if (dstg->countOfSchedWindows() > 0) dstg->insertSchedWindowVirtualSpaces(step, NOW, R + L);
    const bool preempted = step->state() == Step::PREEMPTED;
    dprintfx(D_NEGOTIATE, "BF PR: compute_top_dog_start_time(%s) now = %d\n", step->id().chars(),
             static_cast<int>(NOW));

    // A working space for the search. It is removed again when the search is interrupted or finds
    // nothing.
    const int candidate = addVirtualSpace(NOW);
    vs.rangeFirst = vs.rangeLast = candidate;

    // Collected after the reservations and staging windows are inserted, so that their starts can
    // cut the search too. Sorting lets k move forward only, which relies on later containers not
    // ending earlier.
    std::vector<long> starts;
    cm *p = cm::thecm;
    if (p != nullptr)
        for (int i = 0; i < p->_resource_allocations.size(); ++i)
            if (p->_resource_allocations[i] != nullptr)
                starts.push_back(p->_resource_allocations[i]->getStartTime());
    std::sort(starts.begin(), starts.end());

    const int end = space->containerCount;
    size_t k = 0;
    for (int lo = 0; lo != end;) {
        ResourceUpdatingContainer *c = space->containerAt(lo);
        const long T = c != nullptr ? c->getExpectedEndTime() : 0;
        // Containers from here on lie beyond the search limit, so the walk ends without a
        // solution.
        if (T > L) {
            dprintfx(D_NEGOTIATE,
                     "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution "
                     "exist.\n",
                     step->id().chars());
            break;
        }
        dprintfx(D_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(T));
        while (k < starts.size() && starts[k] <= T + R) ++k;
        // Starts up to T + R have been passed over, because a step begun at T would already run
        // into them. With T 100, R 50 and starts 120, 150 and 200, the cut is made at 200. With no
        // start left, the sub-interval runs to the end.
        int hi;
        if (k == starts.size()) {
            hi = end;
            dprintfx(D_RESERVATION, "RES: This is the last sub-interval.\n");
        } else {
            hi = space->nextInterference(ClusterAvailabilitySpaceIter(lo, space), R, starts[k]);
            dprintfx(D_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(k),
                     static_cast<int>(starts[k]));
        }
        // Guarantees at least one candidate per round; without it an empty sub-interval would
        // repeat forever.
        if (hi <= lo) hi = lo + 1;
        dprintfx(D_NEGOTIATE, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        // Bisects [lo, hi). For 0 to 5 it tests 2; if that fails it tests 4, and if that fits it
        // tests 3. The outcome is read from bestAccumulator and bestIndex, not from first.
        int first = lo, count = hi - lo;
        while (count > 0) {
            const int half = count / 2;
            if (!*ClusterAvailabilitySpaceIter(first + half, space)) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        // Sub-intervals are walked in timeline order, so the first one with a solution holds the
        // earliest start.
        if (space->bestAccumulator != nullptr) break;
        lo = hi;
    }

    TopDog *made = nullptr;
    if (p != nullptr && p->dispatch_interruptible && p->fastpath_interrupt) {
        // A fast-path arrival: the solution is dropped, the step is tried
        // again once the arrivals are dispatched.
        dprintfx(
            D_NEGOTIATE,
            "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after schedule_step, "
            "before virtual_assign)\n");
        space->resetSchedulingState();
        p->dispatch_interrupted = 1;
        removeVirtualSpace(candidate);
    } else if (space->bestAccumulator == nullptr) {
        removeVirtualSpace(candidate);
    } else {
        // Goes back to the best candidate, as the last one tested may be another. This must come
        // before the assignment and before rangeFirst is read for the new top dogs.
        space->setCurrentIndex(ClusterAvailabilitySpaceIter(space->bestIndex, space));
        if (!preempted) virtual_assign_step(step, space->bestAccumulator);
        cm *vqp = cm::thecm;
        CvCluster *vqc = CvConfigTree::cluster();
        if (step->jobType() == cmStep::JOB_TYPE_VELQUON && vqp && vqp->_vq_partition_manager && vqc &&
            vqc->vq_enabled()) {
            CV_READ_LOCK(&vqp->_vq_partition_manager->lock, "vq_part_manager.lock");
            vqp->_vq_partition_manager->setReusablePartitionTopDogInterference(step);
            CV_UNLOCK(&vqp->_vq_partition_manager->lock, "vq_part_manager.lock");
        }
        std::vector<cmStep *> members = PRT::chargedSteps(step, true);
        // Each charged step gets its own top dog, all with the same space and start. The caller
        // receives the last one; the others can be reached through their steps' _top_dog.
        for (cmStep *s : members) {
            TopDog *td = new TopDog(s);
            td->virtualSpace = vs.rangeFirst;
            td->setStartTime(vs.timeOf(vs.rangeFirst));
            td->recordUsage();
            // rangeLast is worked out per member because their expected ends can differ, and is
            // put back afterwards. The charge follows recordUsage, which zeroes the amounts.
            const int saved_last = vs.rangeLast;
            vs.rangeLast = computeLastInterferingVirtualSpace(s);
            PRT::lockMachinesOf(s, nullptr, false);
            PRT::decreaseVirtualResourcesBy(s, s->state() == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE,
                                            false);
            PRT::unlockMachinesOf(s);
            vs.rangeLast = saved_last;
            made = td;
        }
    }
    // Unties the timeline from the step on all outcomes, so the next search does not start from
    // this one's state.
    space->setStep(nullptr);
    space->resetSchedulingState();

    // An interrupted search also returns null; dispatch_interrupted is what tells the caller that
    // this does not mean no solution.
    if (p != nullptr && p->dispatch_interrupted) {
        dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 2);
        return nullptr;
    }
    if (made != nullptr) {
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", step->id().chars(),
                 static_cast<int>(NOW), static_cast<int>(made->getStartTime()), made->virtualSpace);
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 1);
        return made;
    }
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", step->id().chars(),
             static_cast<int>(NOW));
    dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 3);
    return nullptr;
}
