// The holders of the backfill timeline.
//
// A resource-updating container wraps something that holds, or will hold,
// resources for a known span of time: a running or starting step (now until
// its expected end), a top dog, an advance reservation or a data-staging
// window (from their start until their end). It gives its holder's
// resources back to (increase) or takes them from (decrease) the virtual
// amounts of a range of virtual spaces through the resource tracker.
//
// Type codes: 0 list (one coscheduled set), 1 running step, 2 starting
// step, 3 top dog, 4 reservation, 5 data-staging window.
//
// The unranged operations charge the holder over its whole remaining life:
// from the container's first position (0 for steps, the allocation's
// virtual space otherwise) through the last space that begins before the
// holder's expected end (V0 at least). The ranged operations narrow the
// process-wide window to (first, last) around the tracker call and put it
// back; a container whose `active` mark is clear charges nothing.
//
// A ResourceAllocation is a planned future holder (top dog, reservation
// allocation, data-staging window allocation); the negotiator keeps every
// one in cm::_resource_allocations, and `virtualSpace` follows its space
// when spaces are added, moved or removed (Hard, VirtualSpaces.cpp).
//
// Ownership: an availability space owns the containers it collected; a list
// container owns its members; a reservation container owns its allocation
// only when `ownsAllocation` is set; a step container holds one reference
// on its step for its whole life. Top dogs, starting containers and window
// allocations outlive their containers.
//
// Threads: the negotiator thread, inside a pass (the window is process-wide
// state, saved and restored around each ranged call).
#ifndef CM_SCHED_RESOURCEALLOCATION_H
#define CM_SCHED_RESOURCEALLOCATION_H

#include <list>
#include <vector>

#include "cvapi/base/cvstring.h"

class ReservationAllocation;
class SchedWindowAllocation;
class TopDog;
class cmStep;
class cmReservation;

// The tracker's preempt methods (PreemptResourcesTracker::_backfill_preempt_method).
enum _backfill_preempt_method_t {
    BF_SUSPEND = 0,
    BF_TERMINATE = 1,
    BF_ASSIGN_STEP = 2,
    BF_ASSIGN_SUSPENDED_STEP = 3
};

class ResourceUpdatingContainer {
  public:
    enum { LIST = 0, CMSTEP = 1, STARTING_CMSTEP = 2, TOPDOG = 3, CMRESERVATION = 4, SCHEDWINDOW = 5 };

    ResourceUpdatingContainer() : active(true) {}
    virtual ~ResourceUpdatingContainer() {}
    ResourceUpdatingContainer(const ResourceUpdatingContainer &) = delete;
    ResourceUpdatingContainer &operator=(const ResourceUpdatingContainer &) = delete;

    virtual long getStartTime() = 0;
    virtual long getExpectedEndTime() = 0;
    virtual void increaseVirtualResources();
    virtual void decreaseVirtualResources();
    virtual void increaseVirtualResources(int first, int last) = 0;
    virtual void decreaseVirtualResources(int first, int last) = 0;
    virtual string name() = 0;
    virtual int type() = 0;
    virtual void dprintfMe() = 0;

    // The position the unranged operations start from.
    virtual int firstPosition() { return 0; }
    // The last position of the holder's remaining life: the space before the
    // first one that begins at or after the expected end (0 at least; the
    // last space when none does).
    int lastPosition();

    bool active;
};

// 0: the containers of one coscheduled set.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingContainerList() : startTime(0), expectedEndTime(0) {}
    ~ResourceUpdatingContainerList() override;

    long getStartTime() override { return startTime; }
    long getExpectedEndTime() override { return expectedEndTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override { return string("ResourceUpdatingContainerList"); }
    int type() override { return LIST; }
    void dprintfMe() override;

    std::list<ResourceUpdatingContainer *> members;  // owned
    long startTime;
    long expectedEndTime;
};

// 1: a running (or otherwise active) step.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
  public:
    // Takes a reference on the step.
    ResourceUpdatingCMStepContainer(cmStep *step, long end, long start, int method);
    ~ResourceUpdatingCMStepContainer() override;

    long getStartTime() override { return startTime; }
    long getExpectedEndTime() override { return expectedEndTime; }
    using ResourceUpdatingContainer::decreaseVirtualResources;
    using ResourceUpdatingContainer::increaseVirtualResources;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return CMSTEP; }
    void dprintfMe() override;

    cmStep *step;  // one reference
    long expectedEndTime;
    long startTime;
    int method;
};

class StartingCMStepContainer;

// 2: a step being started.
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
  public:
    // `method` is copied from the starting container.
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer *container, long start, long end);

    long getStartTime() override { return startTime; }
    long getExpectedEndTime() override { return expectedEndTime; }
    using ResourceUpdatingContainer::decreaseVirtualResources;
    using ResourceUpdatingContainer::increaseVirtualResources;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return STARTING_CMSTEP; }
    void dprintfMe() override;

    StartingCMStepContainer *startingContainer;  // not owned
    long startTime;
    long expectedEndTime;
    int method;
};

// 3: a top dog's planned placement.
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
  public:
    explicit ResourceUpdatingTopDogContainer(TopDog *td) : topDog(td), method(BF_TERMINATE) {}

    long getStartTime() override;
    long getExpectedEndTime() override;
    using ResourceUpdatingContainer::decreaseVirtualResources;
    using ResourceUpdatingContainer::increaseVirtualResources;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return TOPDOG; }
    void dprintfMe() override;
    // The step's expected end if it started at the top dog's start.
    virtual long getExpectedEndTime(cmStep *step);
    int firstPosition() override;

    TopDog *topDog;  // not owned
    int method;
};

// 4: an advance reservation.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingCMReservationContainer(ReservationAllocation *a, long end, bool owns)
        : allocation(a), expectedEndTime(end), ownsAllocation(owns) {}
    ~ResourceUpdatingCMReservationContainer() override;

    long getStartTime() override;
    long getExpectedEndTime() override { return expectedEndTime; }
    using ResourceUpdatingContainer::decreaseVirtualResources;
    using ResourceUpdatingContainer::increaseVirtualResources;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return CMRESERVATION; }
    void dprintfMe() override;
    int firstPosition() override;

    ReservationAllocation *allocation;
    long expectedEndTime;
    bool ownsAllocation;
};

// The planned future holders. The window allocation (data staging) derives
// from this with its own container of type 5.
class ResourceAllocation {
  public:
    ResourceAllocation() : virtualSpace(0), startTime(0) {}
    virtual ~ResourceAllocation() {}

    virtual long expectedEndTime() = 0;
    virtual long getStartTime() { return startTime; }
    virtual void setStartTime(long t) { startTime = t; }
    // A new container the caller owns (null: nothing to charge).
    virtual ResourceUpdatingContainer *createResourceUpdatingContainer() = 0;
    // A reservation's alternate-resource occurrence marked to be kept
    // across passes: the pass's closing stage leaves it in the list.
    virtual bool keptAcrossPasses() const { return false; }

    int virtualSpace;  // position Vn at which the holder's use begins
    long startTime;
};

// 5: a data-staging window.
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
  public:
    // `start`, `name` and `step` are the window's (the window code fills
    // them in); `start` -1 means no window: the current time stands in.
    ResourceUpdatingSchedWindowAllocationContainer(ResourceAllocation *a, cmStep *window_step, long end)
        : allocation(a), step(window_step), expectedEndTime(end), method(BF_TERMINATE) {}

    long getStartTime() override;
    long getExpectedEndTime() override { return expectedEndTime; }
    using ResourceUpdatingContainer::decreaseVirtualResources;
    using ResourceUpdatingContainer::increaseVirtualResources;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return SCHEDWINDOW; }
    void dprintfMe() override;
    int firstPosition() override { return allocation != nullptr ? allocation->virtualSpace : 0; }

    ResourceAllocation *allocation;  // not owned (a SchedWindowAllocation)
    cmStep *step;                    // the window's step, not owned
    long expectedEndTime;
    int method;
};

// The job-start collection's two records (the collection's behaviour lives
// with it, cm/sched/JobStartCollection.cpp). Dependencies are pointers to
// the collection's own entries, each valid until that entry leaves the
// collection (its dependants drop it first).
class StartingCMStepContainer;

class PreemptPendingCMStepContainer {
  public:
    PreemptPendingCMStepContainer()
        : step(nullptr), directPreemptor(nullptr), preempted(false), method(0), onToBePreemptedList(false) {}
    virtual ~PreemptPendingCMStepContainer() {}
    // 1 (a terminating method) when `method` is non-zero, else 0 (suspend).
    virtual int getPreemptMethod() { return method != 0 ? 1 : 0; }
    virtual bool isPreempted();
    virtual bool isPreemptable();
    // Sends the step's preempt order by `method` (a step still starting
    // goes on the to-be-preempted list instead).
    void preempt(const char *preemptor);
    void print();

    cmStep *step;                              // not owned
    StartingCMStepContainer *directPreemptor;  // null: none
    std::list<StartingCMStepContainer *> indirectPreemptors;
    bool preempted;
    int method;
    bool onToBePreemptedList;
};

class StartingCMStepContainer {
  public:
    StartingCMStepContainer() : step(nullptr), method(BF_TERMINATE), createdAt(0) {}

    // The steps preempted for this start (the direct dependencies).
    std::list<PreemptPendingCMStepContainer *> &pending() { return directDeps; }
    // Write-locks every direct dependency's step except `held`; the release.
    void lock_p_steps(cmStep *held);
    void unlock_p_steps(cmStep *held);
    // Nothing holds the start back any more.
    bool isIndependent();
    bool isIndependentDirectly();
    bool isIndependentIndirectly();
    void print();

    cmStep *step;  // one reference held by the collection
    std::list<PreemptPendingCMStepContainer *> directDeps;
    std::list<PreemptPendingCMStepContainer *> indirectDeps;
    int method;  // BF_TERMINATE, or BF_SUSPEND for a preempted step to resume
    long createdAt;
};

// A container seen as a step by the candidate orderings: kind 1 running,
// 2 starting, 3 top dog; `step` null for any other container.
class StepPosition {
  public:
    StepPosition(ResourceUpdatingContainer *container, int position);

    ResourceUpdatingContainer *container;
    cmStep *step;
    int kind;
    int position;
    bool selected;
};

// End-time order of containers (the sort is not stable).
bool ResourceUpdatingContainerEndTimeLessThan(ResourceUpdatingContainer *a, ResourceUpdatingContainer *b);

#endif
