// Availability spaces and the negotiator's timeline (AvailabilitySpace.h).
#include "cm/sched/AvailabilitySpace.h"

#include <algorithm>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Placement.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {
// The backfill scheduler's placement of the step in the current window.
Accumulator *schedule_in_window(Hard *scheduler, cmStep *step) { return scheduler->schedule_step(step, 0); }
}  // namespace

// A replaceable function pointer, so the index walk can be tested without a real scheduler. A null
// pointer is tolerated: solutionExistsAtCurrentIndex() then reports no solution.
ClusterAvailabilitySpace::PlacementFcn ClusterAvailabilitySpace::placement = schedule_in_window;

namespace {

// The allocations at position `from` move to `to`.
void renumber_allocations(int from, int to) {
    // The rewrite goes one way. Allocations that already name `to` are left alone, so a second
    // call with the arguments exchanged would move both groups instead of undoing this one.
    if (cm::thecm == nullptr) return;
    SimpleVector<ResourceAllocation *> &list = cm::thecm->_resource_allocations;
    for (int i = 0; i < list.size(); ++i)
        if (list[i] != nullptr && list[i]->virtualSpace == from) list[i]->virtualSpace = to;
}

// A fast-path arrival while the backfill pass may be interrupted: the
// spaces return at once.
bool fastpath_interrupted() {
    cm *p = cm::thecm;
    return p != nullptr && p->dispatch_interruptible && p->fastpath_interrupt;
}

// The first node of the step that has machines.
bool holds_machines(cmStep *s) {
    // Machines may be recorded on a node or on the step itself. The nodes are asked first, and the
    // step's own machine list decides when no node has a usage.
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c))
        if (!n->machineUsages().empty()) return true;
    return s->machineListCount() > 0;
}

// Context handed through the scan's void pointer. `out` is borrowed from the collecting method,
// and `now` is read once before the scan so that all steps are measured against the same instant.
struct Collect {
    std::vector<ResourceUpdatingContainer *> *out;
    long now;
};

// Scan callback for global_steppath: turns a step that holds resources into a container ending at
// its expected end, and drops the others. It runs while the path's read lock is held.
void collect_step(cmStep *s, void *a, void *) {
    Collect *c = static_cast<Collect *>(a);
    switch (s->state()) {
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
        case 22:
            break;
        default:
            return;
    }
    if (!holds_machines(s)) {
        dprintfx(D_FULLDEBUG, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
                 s->id().chars(), Step::stateName(s->state()));
        return;
    }
    // A step whose preemption has given its resources back holds nothing
    // on the timeline.
    if (s->_resources_preempted != 0) return;
    // The end is padded by the step's fudge plus 5. With an expected end of 1000 and a fudge of 0
    // the holder ends at 1005, and from 1005 on it counts as overdue.
    long end = static_cast<long>(s->_expected_end_time) + s->_top_dog_fudge + 5;
    if (c->now >= end) {
        dprintfx(D_ALWAYS, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                 s->id().chars(), static_cast<int>(end), c->now > end ? "earlier than" : "equal to",
                 static_cast<int>(c->now));
        // An overdue holder must still end strictly after now. The timeline's setCurrentIndex()
        // does nothing when the target time equals the present one, so an end equal to now would
        // leave the holder's resources unreleased when the walk leaves time 0.
        end = c->now + 1;
        dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", s->id().chars(),
                 static_cast<int>(end));
    }
    c->out->push_back(new ResourceUpdatingCMStepContainer(s, end, c->now, BF_TERMINATE));
}

}  // namespace

// ---- the iterator ---------------------------------------------------------------------

bool ClusterAvailabilitySpaceIter::operator*() const {
    // Although const, this moves the space and may run a full placement. The move has to come
    // first because the test reads the current index. A binary search over these answers assumes
    // that once an index has a solution, the higher ones have one too.
    space->setCurrentIndex(*this);
    return space->solutionExistsAtCurrentIndex();
}

// ---- the base -------------------------------------------------------------------------

ClusterAvailabilitySpace::ClusterAvailabilitySpace(Hard *s)
    : containers(nullptr),
      empty(1),
      step(nullptr),
      currentIndex(-1),
      testedIndex(-1),
      bestIndex(NO_SOLUTION),
      bestEndTime(0),
      bestAccumulator(nullptr),
      scheduler(s),
      containerCount(0) {}

// The qualified call names the version that runs here, since the derived part of the object is
// already gone at this point.
ClusterAvailabilitySpace::~ClusterAvailabilitySpace() { ClusterAvailabilitySpace::freeAllocatedData(); }

// Calls a pure virtual method, so it must run after construction. The index is set directly and
// not through reset(), which would take resources back on behalf of new containers that had given
// none.
void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    currentIndex = -1;
}

// Out-of-range indexes answer null, which lets callers pass -1 (before the first holder) or
// containerCount (past the last) and skip the result.
ResourceUpdatingContainer *ClusterAvailabilitySpace::containerAt(int i) const {
    return containers != nullptr && i >= 0 && i < static_cast<int>(containers->size()) ? (*containers)[i]
                                                                                       : nullptr;
}

// Keeps the rule that exactly holders 0 to currentIndex have given their resources back. From -1
// to 2, holders 0, 1 and 2 are released; from 2 down to 0, holders 1 and 2 are charged again and 0
// stays released.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
    const int n = it.index;
    dprintfx(D_NEGOTIATE, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", n, currentIndex);
    if (n == currentIndex || empty) return;
    dprintfx(D_PERF, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
    if (n > currentIndex) {
        for (int i = currentIndex + 1; i <= n; ++i)
            if (ResourceUpdatingContainer *c = containerAt(i)) c->increaseVirtualResources();
    } else {
        // Covers the same half-open span as the upward loop with the ends exchanged, so going up
        // and back down cancels out.
        for (int i = n + 1; i <= currentIndex; ++i)
            if (ResourceUpdatingContainer *c = containerAt(i)) c->decreaseVirtualResources();
    }
    currentIndex = n;
    dprintfx(D_PERF, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", 1);
}

// Needed before searching for a different step: setStep() just stores the pointer, and a leftover
// bestIndex would make the test answer true for the new step without trying a placement. The
// current index and the virtual amounts are not touched.
void ClusterAvailabilitySpace::resetSchedulingState() {
    delete bestAccumulator;
    bestAccumulator = nullptr;
    bestIndex = NO_SOLUTION;
}

bool ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (empty) return false;
    // The best index was already tested and its accumulator kept, so the costly placement is not
    // repeated.
    if (currentIndex == bestIndex) return true;
    testedIndex = currentIndex;
    // Here false means that no placement was tried, not that none exists. testedIndex has already
    // been updated.
    if (fastpath_interrupted()) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before "
                 "schedule_step)\n");
        return false;
    }
    Accumulator *acc = nullptr;
    if (step != nullptr && placement != nullptr) acc = placement(scheduler, step);
    dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0,
             currentIndex, containerCount - 1, acc != nullptr ? "T" : "F");
    if (acc == nullptr) return false;
    // A solution at a higher index is confirmed but its accumulator is dropped. With bestIndex 3,
    // a hit at 5 returns true and changes nothing, while a hit at 1 replaces the kept accumulator.
    // NO_SOLUTION is large so that the first hit is taken.
    if (currentIndex >= bestIndex) {
        delete acc;
        return true;
    }
    delete bestAccumulator;
    bestIndex = currentIndex;
    bestAccumulator = acc;
    // At index -1 there is no holder to wait for, so the end time becomes 0.
    ResourceUpdatingContainer *c = containerAt(currentIndex);
    bestEndTime = c != nullptr ? c->getExpectedEndTime() : 0;
    return true;
}

// Deletes the holders and the vector. containerCount and empty keep their old values; the
// collection that follows sets them again.
void ClusterAvailabilitySpace::deleteContainers() {
    if (containers != nullptr) {
        for (ResourceUpdatingContainer *c : *containers) delete c;
        delete containers;
    }
    containers = nullptr;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    delete bestAccumulator;
    bestAccumulator = nullptr;
    deleteContainers();
}

// Holders ending at 100, 200 and 300 with duration 50 and limit 240 give index 1, because 200 + 50
// is the first sum past 240. A sum equal to the limit does not interfere. A negative start is
// treated as 0, and the result for none equals the index of end().
int ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter from, long duration, long limit) {
    for (int i = from.index < 0 ? 0 : from.index; i < containerCount; ++i)
        if (ResourceUpdatingContainer *c = containerAt(i))
            if (c->getExpectedEndTime() + duration > limit) return i;
    return containerCount;
}

// ---- the timeline ---------------------------------------------------------------------

ClusterAvailabilityVSpace::ClusterAvailabilityVSpace(Hard *s)
    : ClusterAvailabilitySpace(s), storedCount(0), collectedCount(0) {}

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() { futureContainers.clear(); }

// The future list points into the containers that the base deletes next, so it is emptied first to
// leave no dangling pointers.
void ClusterAvailabilityVSpace::freeAllocatedData() {
    futureContainers.clear();
    ClusterAvailabilitySpace::freeAllocatedData();
}

// Takes ownership of the container and inserts it in end order: with ends 10, 20, 20, 30, a new
// end of 20 lands at index 3. Just the lists change; no virtual amount is charged and currentIndex
// is not shifted.
void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer *c) {
    const VirtualSpaceTable &vs = virtual_spaces();
    // A holder that begins later than now must also be on the future list, because the walk looks
    // there for holders to charge when it passes their start.
    if (c->getStartTime() > vs.timeOf(0)) futureContainers.push_back(c);
    if (containers == nullptr) containers = new std::vector<ResourceUpdatingContainer *>();
    containers->push_back(c);
    ++containerCount;
    empty = 0;
    dprintfx(D_NEGOTIATE, "BF PR: CAS addResourceContainer():\n");
    c->dprintfMe();
    // After every container with an equal or smaller end.
    for (size_t i = containers->size() - 1;
         i > 0 && (*containers)[i - 1]->getExpectedEndTime() > c->getExpectedEndTime(); --i)
        std::swap((*containers)[i - 1], (*containers)[i]);
}

// Accepts the -1 of a failed find and returns false. On success the container is deleted, so
// pointers to it and indexes above i are no longer valid.
bool ClusterAvailabilityVSpace::removeResourceContainer(int i) {
    if (i < 0 || i >= containerCount || containers == nullptr) return false;
    ResourceUpdatingContainer *c = (*containers)[i];
    if (c->getStartTime() > virtual_spaces().timeOf(0)) {
        auto f = std::find(futureContainers.begin(), futureContainers.end(), c);
        // The last entry fills the gap. The order of this list does not matter, since the walk
        // checks each entry's times, whereas `containers` must stay sorted and is erased in place.
        if (f != futureContainers.end()) {
            *f = futureContainers.back();
            futureContainers.pop_back();
        }
    }
    containers->erase(containers->begin() + i);
    delete c;
    --containerCount;
    return true;
}

// Linear search in end-time order, shared by the find methods. The index it returns holds until
// the next insertion, removal or collection; -1 means no match.
template <class Pred>
int ClusterAvailabilityVSpace::findFirst(Pred pred) {
    for (int i = 0; i < containerCount; ++i)
        if (ResourceUpdatingContainer *c = containerAt(i))
            if (pred(c)) return i;
    return -1;
}

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep *s) {
    return findFirst([s](ResourceUpdatingContainer *c) {
        // The type is checked before the cast, because the downcast is static and would misread
        // another kind of container.
        if (c->type() != ResourceUpdatingContainer::STARTING_CMSTEP) return false;
        StartingCMStepContainer *sc =
            static_cast<ResourceUpdatingStartingCMStepContainer *>(c)->startingContainer;
        return sc != nullptr && sc->step == s;
    });
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep *s) {
    return findFirst([s](ResourceUpdatingContainer *c) {
        return c->type() == ResourceUpdatingContainer::CMSTEP &&
               static_cast<ResourceUpdatingCMStepContainer *>(c)->step == s;
    });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(ReservationAllocation *a) {
    return findFirst([a](ResourceUpdatingContainer *c) {
        return c->type() == ResourceUpdatingContainer::CMRESERVATION &&
               static_cast<ResourceUpdatingCMReservationContainer *>(c)->allocation == a;
    });
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog *td) {
    return findFirst([td](ResourceUpdatingContainer *c) {
        return c->type() == ResourceUpdatingContainer::TOPDOG &&
               static_cast<ResourceUpdatingTopDogContainer *>(c)->topDog == td;
    });
}

// Matches by value, unlike the overload that compares allocation pointers. The start time must
// agree as well as the id, so allocations with one id but different starts are told apart.
int ClusterAvailabilityVSpace::findCMReservationContainer(cmReservation *r) {
    return findFirst([r](ResourceUpdatingContainer *c) {
        if (c->type() != ResourceUpdatingContainer::CMRESERVATION) return false;
        ReservationAllocation *a = static_cast<ResourceUpdatingCMReservationContainer *>(c)->allocation;
        return a != nullptr && r != nullptr && a->reservation_id == r->id() &&
               a->startTime == static_cast<long>(r->_start_time);
    });
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation *a) {
    const void *key = a;
    return findFirst([key](ResourceUpdatingContainer *c) {
        return c->type() == ResourceUpdatingContainer::SCHEDWINDOW &&
               static_cast<const void *>(
                   static_cast<ResourceUpdatingSchedWindowAllocationContainer *>(c)->allocation) == key;
    });
}

// Searches downward so that the last of several equal ends is found. For ends 100, 200, 200, 300,
// a time of 200 or 250 gives 2, and 50 gives -1.
int ClusterAvailabilityVSpace::computeIndexAtTime(long t) {
    for (int i = containerCount - 1; i >= 0; --i)
        if (ResourceUpdatingContainer *c = containerAt(i))
            if (c->getExpectedEndTime() <= t) return i;
    return -1;
}

void ClusterAvailabilityVSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    for (int i = 0; i < containerCount; ++i)
        if (ResourceUpdatingContainer *c = containerAt(i)) c->dprintfMe();
    dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", collectedCount,
             storedCount);
}

// Rebuilds the whole timeline from starting steps, steps on the path, planned allocations and
// reservations, then sorts it. The caller enters with the collection's lock held, and it is
// released and taken again on the way, so nothing read under it beforehand can be relied on
// afterwards.
void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    futureContainers.clear();
    deleteContainers();
    const long now = virtual_spaces().timeOf(0);
    std::vector<ResourceUpdatingContainer *> found;
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();

    for (StartingCMStepContainer *sc : jc->startingList) {
        // A step awaiting removal gets no container here, so the walk expects no release from it.
        if (sc == nullptr || sc->step == nullptr || sc->step->state() == Step::REMOVE_PENDING) continue;
        ResourceUpdatingStartingCMStepContainer *c =
            new ResourceUpdatingStartingCMStepContainer(sc, now, sc->step->expectedEndTime(now));
        c->method = BF_TERMINATE;
        found.push_back(c);
    }

    // Lock order: the caller's step lock and the collection's lock go, then
    // "global_steppath" (read), the collection (write), the step again, as
    // the caller held it: read, promotable (the caller promotes it around
    // its changes; a write hold would make that promotion wait on itself).
    if (step != nullptr) CV_STEP_UNLOCK(step);
    CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
    cm *p = cm::thecm;
    if (p != nullptr) CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    CV_WRITE_LOCK(jc->lock(), "JobStartPreemptCollection");
    if (step != nullptr) step->step_lock().pr_promote();
    if (p != nullptr) {
        Collect c{&found, now};
        BTreeManager<cmStep, string>::Path path(0, 5);
        p->global_steppath.do_scan(path, collect_step, &c);
        CV_UNLOCK(p->global_steppath.lock(), "global_steppath");

        // Planned allocations go on both lists without a start check, unlike in
        // addResourceContainer(). That is harmless, since the walk compares each start with the
        // span it crosses.
        for (int i = 0; i < p->_resource_allocations.size(); ++i) {
            ResourceAllocation *a = p->_resource_allocations[i];
            if (a == nullptr) continue;
            if (ResourceUpdatingContainer *rc = a->createResourceUpdatingContainer()) {
                found.push_back(rc);
                futureContainers.push_back(rc);
            }
        }

        CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
        BTreeManager<cmReservation, string>::Path rpath(0, 5);
        struct ResvCollect {
            std::vector<ResourceUpdatingContainer *> *out;
        } rcoll{&found};
        p->global_reservation_path.do_scan(
            rpath,
            [](cmReservation *r, void *a, void *) {
                // A recurring reservation holds its machines through its
                // current occurrence.
                cmReservation *parent = r->currentOccurrence();
                // Reservations in other states contribute no container, and for them no allocation
                // is created.
                if (parent->_state != cmReservation::SETUP && parent->_state != cmReservation::ACTIVE) return;
                ReservationAllocation *alloc = new ReservationAllocation(parent);
                static_cast<ResvCollect *>(a)->out->push_back(
                    new ResourceUpdatingCMReservationContainer(alloc, alloc->expectedEndTime(), true));
            },
            &rcoll);
        CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    }

    containers = new std::vector<ResourceUpdatingContainer *>();
    if (found.empty()) {
        empty = 1;
        containerCount = collectedCount = storedCount = 0;
        return;
    }
    empty = 0;
    // Holders with equal ends may come out in any order. The walk does not depend on it, because
    // widened() treats them as one group.
    std::sort(found.begin(), found.end(), ResourceUpdatingContainerEndTimeLessThan);
    *containers = found;
    collectedCount = storedCount = containerCount = static_cast<int>(found.size());
    printResourceContainers();
}

// Extends an index to the last holder with the same end. For ends 100, 200, 200, 300, index 1
// becomes 2, while 3 and -1 stay. Moving to time 200 must release both holders that end then,
// whichever one was named.
int ClusterAvailabilityVSpace::widened(int index) {
    if (index < 0) return index;
    ResourceUpdatingContainer *c = containerAt(index);
    if (c == nullptr) return index;
    const long end = c->getExpectedEndTime();
    int k = index;
    while (k + 1 < containerCount && containerAt(k + 1)->getExpectedEndTime() == end) ++k;
    return k;
}

// Instead of updating a range of spaces, this slides one virtual space along the time-ordered
// table and corrects its amounts for the holders whose start or end it crosses. On the interrupted
// path neither the space nor currentIndex moves.
void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, int time) {
    VirtualSpaceTable &vs = virtual_spaces();
    const int n = it.index;
    const int cvs = vs.rangeFirst;
    const long old_time = vs.timeOf(cvs);
    if (fastpath_interrupted()) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before "
                 "setCurrentIndex)\n");
        return;
    }
    dprintfx(D_PERF, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
    // An explicit time wins; otherwise a negative index means now, and a valid one means its
    // holder's end. An index without a holder keeps the old time and so moves nothing.
    long new_time;
    if (time != -1)
        new_time = time;
    else if (n < 0)
        new_time = vs.timeOf(0);
    else
        new_time = containerAt(n) != nullptr ? containerAt(n)->getExpectedEndTime() : old_time;
    dprintfx(D_NEGOTIATE,
             "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             currentIndex, n, cvs, static_cast<int>(old_time), static_cast<int>(new_time));
    // Moving between holders with equal ends stops here with currentIndex unchanged. Nothing is
    // lost, because the whole group was released on arrival and widened() finds it again on the
    // next move.
    if (new_time == old_time) {
        dprintfx(D_PERF, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 1);
        return;
    }
    const int o = widened(currentIndex);
    if (o != currentIndex) dprintfx(D_FULLDEBUG, "BF PR: _index %d adjusted to %d\n", currentIndex, o);
    const int m = widened(n);
    if (m != n) dprintfx(D_FULLDEBUG, "BF PR: index %d adjusted to %d\n", n, m);

    int b = cvs;
    if (old_time < new_time) {
        // Keeps the table sorted. With times 0, 100, 200, 300 and the space at position 1, a move
        // to 250 passes 200 and stops before 300, at position 2. Each allocation of a passed space
        // has to follow it to its new position, or it would name the moving space.
        while (b + 1 < vs.spaceCount && vs.timeOf(b + 1) <= new_time) {
            vs.swapPositions(b, b + 1);
            renumber_allocations(b + 1, b);
            ++b;
        }
        vs.rangeFirst = vs.rangeLast = b;
        vs.setTime(b, new_time);
        dprintfx(D_FULLDEBUG, "BF PR: moving forward in time. TD VS old=%d new=%d\n", cvs, b);
        // Releases the holders that end on the way, provided they had begun by the old time. One
        // that begins later was not charged at the old time, and releasing it would add resources
        // that do not exist.
        for (int i = o + 1; i <= m; ++i)
            if (ResourceUpdatingContainer *c = containerAt(i))
                if (c->getStartTime() <= old_time) c->increaseVirtualResources(b, b);
        // Charges holders that begin on the way and are still there at the new time. Going from
        // 100 to 250, a holder from 150 to 300 is charged, one from 50 to 200 was released above,
        // and one from 150 to 200 cancels out and is skipped by both loops.
        if (b != cvs)
            for (ResourceUpdatingContainer *c : futureContainers)
                if (c->getStartTime() > old_time && c->getStartTime() <= new_time &&
                    c->getExpectedEndTime() > new_time)
                    c->decreaseVirtualResources(b, b);
    } else {
        // Position 0 stands for now and is not displaced. The strict comparison here and the
        // inclusive one going forward both leave the moving space behind another space with the
        // same time.
        while (b - 1 > 0 && vs.timeOf(b - 1) > new_time) {
            vs.swapPositions(b - 1, b);
            renumber_allocations(b - 1, b);
            --b;
        }
        vs.rangeFirst = vs.rangeLast = b;
        vs.setTime(b, new_time);
        dprintfx(D_FULLDEBUG, "BF PR: moving back in time. TD VS old=%d new=%d\n", cvs, b);
        // Mirrors the forward move with old and new time exchanged: holders that had begun in the
        // span are uncharged first, then those that ended in it are charged again. Both directions
        // raise amounts before lowering them.
        if (b != cvs)
            for (ResourceUpdatingContainer *c : futureContainers)
                if (c->getStartTime() > new_time && c->getStartTime() <= old_time &&
                    c->getExpectedEndTime() > old_time)
                    c->increaseVirtualResources(b, b);
        for (int j = m + 1; j <= o; ++j)
            if (ResourceUpdatingContainer *c = containerAt(j))
                if (c->getStartTime() <= new_time) c->decreaseVirtualResources(b, b);
    }
    // Stores the requested index, not the widened one, so that bestIndex and the iterators refer
    // to the position the caller asked for.
    currentIndex = n;
    vs.rangeFirst = vs.rangeLast = b;
    dprintfx(D_PERF, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 2);
}

// Builds the shared timeline on first use; later calls return it as it is, without collecting
// again. The result is null while there is no cm object.
ClusterAvailabilityVSpace *cm::getClusterAvailabilityVSpace() {
    cm *p = cm::thecm;
    if (p == nullptr) return nullptr;
    if (p->_cluster_avail == nullptr) {
        Hard *h = dynamic_cast<Hard *>(p->_scheduler);
        p->_cluster_avail = new ClusterAvailabilityVSpace(h);
        // The collection is entered with the job-start collection's lock
        // and leaves it held.
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        // No step has been set yet, so the collection takes and releases no step lock here. The
        // unlock below matches the lock that initialize() took again, not this one.
        CV_WRITE_LOCK(jc->lock(), "JobStartPreemptCollection");
        p->_cluster_avail->initialize();
        CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
        p->_cluster_avail_start = static_cast<int64_t>(time(nullptr));
    }
    return p->_cluster_avail;
}
