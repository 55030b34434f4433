// Resource-updating containers, the planned holders (top dogs, reservation
// allocations), step positions and the end-time order (ResourceAllocation.h).
#include "cm/sched/ResourceAllocation.h"

#include <ctime>

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"

// Turns each kind of holder into calls on the resource tracker for a range of virtual spaces. An
// unranged call works out a first and last position and passes them to the container's ranged
// override; that override checks its active mark, narrows the shared window and calls the tracker,
// which gets no range as an argument. Lists instead forward to their members. Planned holders
// build their own containers, and StepPosition reduces a container to a step and a kind for
// ordering. The window is process-wide state, so these calls must not overlap between threads.
typedef PreemptResourcesTracker PRT;

namespace {

// The constructor and destructor of the running-step container both pass this tag, so the
// reference is taken and released under one name.
const char *const kRefTag = "ResourceUpdatingCMStepContainer";

// An unchecked conversion: the int stored in a container must already be one of the tracker's
// method values.
PRT::_backfill_preempt_method as_method(int m) { return static_cast<PRT::_backfill_preempt_method>(m); }

// The window narrowed to (first, last) for the life of the object.
struct Window {
    // The old bounds are copied before the body overwrites them. Because each object keeps its own
    // copy, nested windows unwind correctly: an inner (2, 4) inside an outer (0, 6) puts back (0,
    // 6).
    Window(int first, int last) : vs(virtual_spaces()), f(vs.rangeFirst), l(vs.rangeLast) {
        vs.rangeFirst = first;
        vs.rangeLast = last;
    }
    // Runs on each way out of the enclosing scope, so a tracker call that leaves early cannot
    // leave the narrowed range behind for later users of the table.
    ~Window() {
        vs.rangeFirst = f;
        vs.rangeLast = l;
    }
    // Must stay declared ahead of f and l: members are initialised in declaration order, and both
    // read their values through this reference.
    VirtualSpaceTable &vs;
    int f, l;
};

// A step's share given back to (taken from) the window (first, last).
void charge_step(cmStep *step, int method, int first, int last, bool take) {
    if (step == nullptr) return;
    Window w(first, last);
    if (take)
        PRT::decreaseVirtualResourcesWithLockingBy(step, as_method(method));
    else
        PRT::increaseVirtualResourcesWithLockingBy(step, as_method(method));
}

}  // namespace

// ---- the base ---------------------------------------------------------------------

int ResourceUpdatingContainer::lastPosition() {
    const VirtualSpaceTable &vs = virtual_spaces();
    // Read once ahead of the loop, as some containers compute their end on each call. With spaces
    // beginning at 100, 200 and 300, an end of 250 or 300 gives position 1, an end of 350 gives 2,
    // and an end of 100 gives 0.
    const long end = getExpectedEndTime();
    for (int k = 0; k < vs.spaceCount; ++k)
        if (vs.timeOf(k) >= end) return k > 0 ? k - 1 : 0;
    return vs.spaceCount - 1;
}

void ResourceUpdatingContainer::increaseVirtualResources() {
    // Both positions are found at call time, so the range charged follows the timeline as it
    // stands now. An increase undoes an earlier decrease exactly only if the spaces and the
    // holder's times have not moved in between.
    increaseVirtualResources(firstPosition(), lastPosition());
}

void ResourceUpdatingContainer::decreaseVirtualResources() {
    decreaseVirtualResources(firstPosition(), lastPosition());
}

// ---- 0: list ------------------------------------------------------------------------

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    // Members are deleted through the base's virtual destructor, so a running-step member also
    // drops its step reference here. A container placed in a list must not be deleted elsewhere.
    for (ResourceUpdatingContainer *c : members) delete c;
}

// Overrides the base version so that each member covers its own span; the list's own
// expectedEndTime plays no part. A clear mark on the list silences the whole set, while a set mark
// still leaves each member's own mark to decide.
void ResourceUpdatingContainerList::increaseVirtualResources() {
    if (!active) return;
    for (ResourceUpdatingContainer *c : members) c->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!active) return;
    for (ResourceUpdatingContainer *c : members) c->decreaseVirtualResources();
}

// Here each member gets the same range, whatever its own end time.
void ResourceUpdatingContainerList::increaseVirtualResources(int first, int last) {
    if (!active) return;
    for (ResourceUpdatingContainer *c : members) c->increaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int first, int last) {
    if (!active) return;
    for (ResourceUpdatingContainer *c : members) c->decreaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer *c : members) c->dprintfMe();
}

// ---- 1: running step ------------------------------------------------------------------

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep *s, long end, long start, int m)
    : step(s), expectedEndTime(end), startTime(start), method(m) {
    // The destructor releases whatever step points to at that time, so the public field must not
    // be reassigned after construction or the references no longer balance.
    if (step != nullptr) step->get_ref(kRefTag);
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
    if (step != nullptr) step->rel_ref(kRefTag);
}

void ResourceUpdatingCMStepContainer::increaseVirtualResources(int first, int last) {
    if (active) charge_step(step, method, first, last, false);
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources(int first, int last) {
    if (active) charge_step(step, method, first, last, true);
}

string ResourceUpdatingCMStepContainer::name() { return step != nullptr ? step->id() : string(""); }

void ResourceUpdatingCMStepContainer::dprintfMe() {
    // The cast matches the %d conversion, because long may be wider than int in a variadic call.
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %d\n", name().chars(),
             static_cast<int>(expectedEndTime));
}

// ---- 2: starting step -----------------------------------------------------------------

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer *c,
                                                                                 long start, long end)
    : startingContainer(c),
      startTime(start),
      expectedEndTime(end),
      method(c != nullptr ? c->method : BF_TERMINATE) {}

void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources(int first, int last) {
    if (!active || startingContainer == nullptr) return;
    Window w(first, last);
    // Uses the method copied at construction; a later change to the starting container's own
    // method is not seen here.
    PRT::increaseVirtualResourcesWithLockingByExtra(startingContainer, as_method(method), nullptr);
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources(int first, int last) {
    if (!active || startingContainer == nullptr) return;
    Window w(first, last);
    PRT::decreaseVirtualResourcesWithLockingByExtra(startingContainer, as_method(method), nullptr);
}

string ResourceUpdatingStartingCMStepContainer::name() {
    return startingContainer != nullptr && startingContainer->step != nullptr ? startingContainer->step->id()
                                                                              : string("");
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %d\n", name().chars(),
             static_cast<int>(expectedEndTime));
}

// ---- 3: top dog ---------------------------------------------------------------------

long ResourceUpdatingTopDogContainer::getStartTime() {
    // Read from the top dog on each call and not stored, so a top dog that is moved shows its new
    // start, end and position through an existing container.
    return topDog != nullptr ? topDog->getStartTime() : 0;
}

long ResourceUpdatingTopDogContainer::getExpectedEndTime() {
    return topDog != nullptr ? topDog->expectedEndTime() : 0;
}

long ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep *s) {
    // A null step yields the start itself, a span of zero length.
    return s != nullptr ? s->expectedEndTime(getStartTime()) : getStartTime();
}

// Starts the unranged charge at the planned space: with virtualSpace 3 and a last position of 5,
// spaces 3 to 5 are charged and the earlier ones are left alone.
int ResourceUpdatingTopDogContainer::firstPosition() { return topDog != nullptr ? topDog->virtualSpace : 0; }

void ResourceUpdatingTopDogContainer::increaseVirtualResources(int first, int last) {
    if (active && topDog != nullptr) charge_step(topDog->step, method, first, last, false);
}

void ResourceUpdatingTopDogContainer::decreaseVirtualResources(int first, int last) {
    if (active && topDog != nullptr) charge_step(topDog->step, method, first, last, true);
}

string ResourceUpdatingTopDogContainer::name() {
    return topDog != nullptr && topDog->step != nullptr ? topDog->step->id() : string("");
}

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name().chars(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

long TopDog::expectedEndTime() { return step != nullptr ? step->expectedEndTime(startTime) : startTime; }

ResourceUpdatingContainer *TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this);
}

// ---- 4: reservation ---------------------------------------------------------------------

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
    // The flag separates a container that was handed its allocation from one that merely refers to
    // it; setting it for an allocation deleted elsewhere would free it twice.
    if (ownsAllocation) delete allocation;
}

long ResourceUpdatingCMReservationContainer::getStartTime() {
    return allocation != nullptr ? allocation->getStartTime() : 0;
}

int ResourceUpdatingCMReservationContainer::firstPosition() {
    return allocation != nullptr ? allocation->virtualSpace : 0;
}

// A reservation has no single step or preempt method, so this goes to the tracker's allocation
// overload and repeats the guard and window that charge_step supplies for steps.
void ResourceUpdatingCMReservationContainer::increaseVirtualResources(int first, int last) {
    if (!active || allocation == nullptr) return;
    Window w(first, last);
    PRT::increaseVirtualResourcesWithLockingBy(allocation);
}

void ResourceUpdatingCMReservationContainer::decreaseVirtualResources(int first, int last) {
    if (!active || allocation == nullptr) return;
    Window w(first, last);
    PRT::decreaseVirtualResourcesWithLockingBy(allocation);
}

string ResourceUpdatingCMReservationContainer::name() {
    return allocation != nullptr ? allocation->reservation_id : string("");
}

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (res) is at %d\n", name().chars(),
             static_cast<int>(expectedEndTime));
}

// With a null reservation no reference is taken, the start stays 0 and the id stays empty. The id
// and start are copied, so later changes to the reservation's start do not reach this object.
ReservationAllocation::ReservationAllocation(cmReservation *r) : reservation(r), partition(nullptr) {
    if (r == nullptr) return;
    r->get_ref("ReservationAllocation");
    reservation_id = r->id();
    startTime = static_cast<long>(r->_start_time);
    partition = r->_vq_partition;
    // An allocation with a partition keeps its machine lists empty; users must look at partition
    // before reading an empty list as no machines.
    if (partition != nullptr) return;
    for (void *e = r->machines.path().locate_first(); e != nullptr; e = r->machines.path().locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        // One reference for each entry pushed to machine_list, which is the list the destructor
        // walks to release them. The name set holds no references.
        m->get_ref("ReservationAllocation");
        machine_list.push_back(m);
        machines.insert(m->name());
    }
}

ReservationAllocation::~ReservationAllocation() {
    for (cmMachine *m : machine_list) m->rel_ref("ReservationAllocation");
    if (reservation != nullptr) reservation->rel_ref("ReservationAllocation");
}

long ReservationAllocation::expectedEndTime() {
    if (reservation == nullptr) return startTime;
    // 2147483647 is the timeline's end: an end past it (as a 32-bit time)
    // stands there.
    const int64_t end = static_cast<int64_t>(startTime) + reservation->_duration;
    return end > 2147483647LL ? 2147483647L : static_cast<long>(end);
}

long ReservationAllocation::getStartTime() {
    // Setup time brings the start forward without moving the end. With startTime 1000, setup 300
    // and duration 600, the holder spans 700 to 1600, because expectedEndTime counts from the raw
    // startTime.
    return reservation != nullptr ? startTime - reservation->_setup_time : startTime;
}

ResourceUpdatingContainer *ReservationAllocation::createResourceUpdatingContainer() {
    // Passing false leaves this allocation alive when the container is deleted, so it must outlive
    // the container. The end is fixed at this moment while the start is read live; after a change
    // of start, a new container is needed for a matching end.
    return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

// ---- 5: data-staging window -------------------------------------------------------------

long ResourceUpdatingSchedWindowAllocationContainer::getStartTime() {
    // Without an allocation the clock is read on each call, so two calls can return different
    // times.
    return allocation != nullptr ? allocation->getStartTime() : static_cast<long>(time(nullptr));
}

void ResourceUpdatingSchedWindowAllocationContainer::increaseVirtualResources(int first, int last) {
    // The charge depends on the step and not on the allocation: a container with a step but no
    // allocation still charges, and its unranged range then begins at position 0.
    if (active) charge_step(step, method, first, last, false);
}

void ResourceUpdatingSchedWindowAllocationContainer::decreaseVirtualResources(int first, int last) {
    if (active) charge_step(step, method, first, last, true);
}

string ResourceUpdatingSchedWindowAllocationContainer::name() {
    return step != nullptr ? step->id() : string("");
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name().chars(),
             static_cast<int>(expectedEndTime), static_cast<int>(getStartTime()));
}

// ---- the job-start collection's records -------------------------------------------------

bool PreemptPendingCMStepContainer::isPreempted() {
    // The mark outranks the step's state and holds even with a null step. An answer taken from the
    // state is not stored, so it can turn false again when the state changes.
    if (preempted) return true;
    if (step == nullptr) return false;
    switch (step->state()) {
        case 8:
        case 10:
        case 11:
        case 12:
        case 14:
        case 20:
            return true;
        default:
            return false;
    }
}

bool PreemptPendingCMStepContainer::isPreemptable() {
    return step != nullptr && (step->state() == Step::PENDING || step->state() == Step::RUNNING);
}

// Pairs with unlock_p_steps: directDeps, its entries' steps and the held argument must be the same
// in both calls, or a lock is left behind or one not taken here is released. A null held skips
// nothing.
void StartingCMStepContainer::lock_p_steps(cmStep *held) {
    for (PreemptPendingCMStepContainer *pp : directDeps)
        if (pp != nullptr && pp->step != nullptr && pp->step != held) CV_STEP_WRITE_LOCK(pp->step);
}

void StartingCMStepContainer::unlock_p_steps(cmStep *held) {
    // Walks the list backwards, so locks are released in the reverse of the order in which they
    // were taken.
    for (auto it = directDeps.rbegin(); it != directDeps.rend(); ++it)
        if (*it != nullptr && (*it)->step != nullptr && (*it)->step != held) CV_STEP_UNLOCK((*it)->step);
}

// ---- step positions and the order ---------------------------------------------------------

namespace {

// The casts rely on type() matching the object's real class, and c must not be null. For other
// types kind is left untouched, so the caller has to initialise it.
cmStep *step_of(ResourceUpdatingContainer *c, int &kind) {
    switch (c->type()) {
        case ResourceUpdatingContainer::CMSTEP:
            kind = 1;
            return static_cast<ResourceUpdatingCMStepContainer *>(c)->step;
        case ResourceUpdatingContainer::STARTING_CMSTEP: {
            // Set before the null test, so a starting container without a step still reports kind
            // 2 with a null step. Callers must test step separately; the top dog case behaves
            // alike.
            kind = 2;
            StartingCMStepContainer *s =
                static_cast<ResourceUpdatingStartingCMStepContainer *>(c)->startingContainer;
            return s != nullptr ? s->step : nullptr;
        }
        case ResourceUpdatingContainer::TOPDOG: {
            kind = 3;
            TopDog *t = static_cast<ResourceUpdatingTopDogContainer *>(c)->topDog;
            return t != nullptr ? t->step : nullptr;
        }
        default:
            return nullptr;
    }
}

}  // namespace

StepPosition::StepPosition(ResourceUpdatingContainer *c, int pos)
    : container(c), step(nullptr), kind(0), position(pos), selected(false) {
    // A null container is accepted quietly, leaving step null and kind 0.
    if (c == nullptr) return;
    const int t = c->type();
    if (t == ResourceUpdatingContainer::LIST) {
        ResourceUpdatingContainerList *list = static_cast<ResourceUpdatingContainerList *>(c);
        // The first member stands for the whole coscheduled set, while container still points to
        // the list. An empty list gives type -1 below, which matches neither accepted type and
        // ends in the error message.
        ResourceUpdatingContainer *first = list->members.empty() ? nullptr : list->members.front();
        const int ft = first != nullptr ? first->type() : -1;
        // Top dogs are accepted on their own further down but not as the first member of a list.
        if (ft == ResourceUpdatingContainer::CMSTEP || ft == ResourceUpdatingContainer::STARTING_CMSTEP) {
            step = step_of(first, kind);
            return;
        }
        dprintfx(D_ALWAYS,
                 "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
        return;
    }
    if (t == ResourceUpdatingContainer::CMSTEP || t == ResourceUpdatingContainer::STARTING_CMSTEP ||
        t == ResourceUpdatingContainer::TOPDOG) {
        step = step_of(c, kind);
        return;
    }
    // Reservations and data-staging windows end here: the object is still built, with a null step
    // and kind 0.
    dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
}

bool ResourceUpdatingContainerEndTimeLessThan(ResourceUpdatingContainer *a, ResourceUpdatingContainer *b) {
    // The comparison must stay strict. Two containers both ending at 500 compare false either way,
    // which sorting needs in order to treat them as equal; with <= both would come before each
    // other. Neither pointer may be null, and the end times must not change during the sort, as
    // they are read again at each comparison.
    return a->getExpectedEndTime() < b->getExpectedEndTime();
}
