// The backfill scheduler's virtual spaces: adding, moving and removing
// points of the timeline (cvapi/model/VirtualSpaces.h) while every planned
// allocation's `virtualSpace` follows its space.
//
// A new space starts as a copy of the space before it (the tracker's
// initializeVirtualResourcesFromVirtualSpace) and is then moved to its own
// time through the negotiator's availability timeline, which brings its
// amounts up to date with the holders that end or begin on the way. V0 is
// never moved or removed, and a space some allocation begins at is neither
// moved nor removed.
//
// Threads: the negotiator thread, inside a backfill pass or a reservation
// request (both under "serverpath" and the "Update Queues lock").
#include <cstdlib>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Adds `delta` to the position of every allocation at or after `from`.
void shift_allocations(int from, int delta) {
    if (cm::thecm == nullptr) return;
    SimpleVector<ResourceAllocation *> &list = cm::thecm->_resource_allocations;
    for (int i = 0; i < list.size(); ++i)
        if (list[i] != nullptr && list[i]->virtualSpace >= from) list[i]->virtualSpace += delta;
}

bool in_use(int n) {
    if (cm::thecm == nullptr) return false;
    SimpleVector<ResourceAllocation *> &list = cm::thecm->_resource_allocations;
    for (int i = 0; i < list.size(); ++i)
        if (list[i] != nullptr && list[i]->virtualSpace == n) return true;
    return false;
}

}  // namespace

void Hard::resetVirtualSpaces(long now) {
    VirtualSpaceTable &vs = virtual_spaces();
    vs.order.resize(0);
    vs.freeSlots.resize(0);
    vs.setSpaceCount(1);
    vs.rangeFirst = vs.rangeLast = 0;
    vs.setSpaceCount(2);
    for (int k = 0; k < vs.order.size(); ++k) vs.order[k] = k;
    vs.setTime(0, now);
    vs.setTime(1, 2147483647L);
    vs.setSpaceCount(1);
    // A new timeline: the starters index reads every machine again.
    cmMachine::noteStartersChange(nullptr);
}

int Hard::addVirtualSpace(long t) {
    VirtualSpaceTable &vs = virtual_spaces();
    if (t < vs.timeOf(0)) return -1;
    dprintfx(D_PERF_DETAIL, "addVirtualSpace: Entered\n");
    cm::getClusterAvailabilityVSpace();
    const int saved = vs.rangeFirst;

    vs.setSpaceCount(vs.spaceCount + 1);
    int p = vs.spaceCount - 1;
    while (p > 1 && t < vs.timeOf(p - 1)) {
        vs.swapPositions(p, p - 1);
        --p;
    }
    vs.rangeFirst = vs.rangeLast = p;
    shift_allocations(p, 1);

    vs.setTime(p, vs.timeOf(p - 1));
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(p);

    const int q = moveVirtualSpace(p, t);
    if (q == -1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity "
                 "violation. Aborting.\n");
        abort();
    }
    vs.rangeFirst = vs.rangeLast = saved;
    dprintfx(D_FULLDEBUG, "BF PR: VR add  V%d at time %d\n", q, static_cast<int>(t));
    dprintfx(D_PERF_DETAIL, "addVirtualSpace: Exiting(%d)\n", 1);
    return q;
}

int Hard::moveVirtualSpace(int n, long t) {
    VirtualSpaceTable &vs = virtual_spaces();
    if (n < 0 || n > vs.spaceCount - 1) {
        dprintfx(
            D_ALWAYS,
            "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently allocated range "
            "[V%d, V%d]\n",
            n, static_cast<int>(t), 0, vs.spaceCount - 1);
        return -1;
    }
    if (n == 0) {
        dprintfx(
            D_ALWAYS,
            "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to be moved\n", n,
            static_cast<int>(t));
        return -1;
    }
    if (in_use(n)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at this virtual "
                 "space\n",
                 n, static_cast<int>(t));
        return -1;
    }
    if (t < vs.timeOf(0)) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, %d\n",
                 n, static_cast<int>(t), static_cast<int>(vs.timeOf(0)));
        return -1;
    }
    dprintfx(D_PERF_DETAIL, "moveVirtualSpace: Entered\n");
    const int saved_first = vs.rangeFirst;
    const int saved_last = vs.rangeLast;
    const long old = vs.timeOf(n);
    vs.rangeFirst = vs.rangeLast = n;
    int m = n;
    if (ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace()) {
        const int from = cas->computeIndexAtTime(old);
        const int to = cas->computeIndexAtTime(t);
        cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(from, cas));
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter(to, cas), static_cast<int>(t));
        m = vs.rangeFirst;
    }
    vs.setTime(m, t);
    vs.rangeFirst = saved_first;
    vs.rangeLast = saved_last;
    dprintfx(D_FULLDEBUG, "BF PR: VR move V%d at time %d to V%d at time %d\n", n, static_cast<int>(old), m,
             static_cast<int>(t));
    dprintfx(D_PERF_DETAIL, "moveVirtualSpace: Exiting(%d)\n", 1);
    return m;
}

int Hard::removeVirtualSpace(int n) {
    VirtualSpaceTable &vs = virtual_spaces();
    if (n < 0 || n > vs.spaceCount - 1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range "
                 "[V%d, V%d]\n",
                 n, 0, vs.spaceCount - 1);
        return 1;
    }
    if (n == 0) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", n);
        return 1;
    }
    if (in_use(n)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n",
                 n);
        return 1;
    }
    dprintfx(D_PERF_DETAIL, "removeVirtualSpace: Entered\n");
    shift_allocations(n + 1, -1);
    for (int k = n; k <= vs.spaceCount - 2; ++k) vs.swapPositions(k, k + 1);
    vs.setSpaceCount(vs.spaceCount - 1);
    dprintfx(D_FULLDEBUG, "BF PR: VR remove V%d\n", n);
    dprintfx(D_PERF_DETAIL, "removeVirtualSpace: Exiting(%d)\n", 1);
    return 1;
}

bool Hard::isEmptyVirtualSpace(int n) {
    const VirtualSpaceTable &vs = virtual_spaces();
    if (n <= 0 || n >= vs.spaceCount) return false;
    return !in_use(n);
}

int Hard::computeLastInterferingVirtualSpace(cmStep *step) {
    const VirtualSpaceTable &vs = virtual_spaces();
    const long e = vs.timeOf(vs.rangeFirst) + step->expectedWallClockRemaining();
    int result = vs.spaceCount - 1;
    for (int k = 0; k < vs.spaceCount; ++k) {
        if (vs.timeOf(k) >= e) {
            result = k > 0 ? k - 1 : 0;
            break;
        }
    }
    dprintfx(D_FULLDEBUG, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n",
             step->id().chars(), static_cast<int>(e), vs.rangeFirst, result);
    return result;
}
