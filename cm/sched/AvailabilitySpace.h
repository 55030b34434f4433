// Availability spaces: "if the first k holders (in the space's order) gave
// their resources back, could this step be placed?"
//
// A space collects holders as resource-updating containers
// (ResourceAllocation.h) and walks a current index through them: raising
// the index gives the next holders' resources back to the virtual amounts
// (over each holder's whole remaining life), lowering it takes them again.
// At each index it can run the scheduler's placement of the step and keep
// the lowest index with a placement (bestIndex, bestAccumulator).
//
//   ClusterAvailabilitySpace   the base: index walk, placement test, memory
//   ClusterAvailabilityVSpace  the negotiator's timeline: every running and
//                              starting step, planned allocation and active
//                              reservation, in end-time order; the top-dog
//                              search walks it by moving one virtual space
//                              (the top dog's) through time instead
//   ClusterAvailabilityPreemptSpace
//                              what one blocked step may push aside: the
//                              interfering top dogs, then the starting and
//                              the active steps its class's preempt rules
//                              let it preempt (a coscheduled set as one
//                              list), in collection order
//
// ClusterAvailabilitySpaceIter names one index, so that std::lower_bound
// over [begin(), end()) finds the lowest index with a solution:
// dereferencing moves the index there and tests.
//
// Lock order of the timeline's collection: "global_steppath" (read), then
// "JobStartPreemptCollection" (write), then the tested step's lock;
// "global_reservation_path.lock" (read) alone while reservations are read.
// The spaces run on the negotiator thread inside a pass.
#ifndef CM_SCHED_AVAILABILITYSPACE_H
#define CM_SCHED_AVAILABILITYSPACE_H

#include <cstddef>
#include <iterator>
#include <vector>

class Accumulator;
class Hard;
class ReservationAllocation;
class ResourceUpdatingContainer;
class SchedWindowAllocation;
class TopDog;
class cmReservation;
class cmStep;
class ClusterAvailabilitySpace;

class ClusterAvailabilitySpaceIter {
  public:
    typedef std::random_access_iterator_tag iterator_category;
    typedef bool value_type;
    typedef int difference_type;
    typedef const bool *pointer;
    typedef bool reference;

    ClusterAvailabilitySpaceIter() : index(0), space(nullptr) {}
    ClusterAvailabilitySpaceIter(int i, ClusterAvailabilitySpace *s) : index(i), space(s) {}

    // Moves the space's current index here and answers whether a solution
    // exists there.
    bool operator*() const;
    ClusterAvailabilitySpaceIter &operator++() {
        ++index;
        return *this;
    }
    ClusterAvailabilitySpaceIter &operator--() {
        --index;
        return *this;
    }
    ClusterAvailabilitySpaceIter &operator+=(int n) {
        index += n;
        return *this;
    }
    ClusterAvailabilitySpaceIter operator+(int n) const {
        return ClusterAvailabilitySpaceIter(index + n, space);
    }
    int operator-(const ClusterAvailabilitySpaceIter &o) const { return index - o.index; }
    bool operator==(const ClusterAvailabilitySpaceIter &o) const { return index == o.index; }
    bool operator!=(const ClusterAvailabilitySpaceIter &o) const { return index != o.index; }

    int index;
    ClusterAvailabilitySpace *space;
};

class ClusterAvailabilitySpace {
  public:
    enum { NO_SOLUTION = 100000000 };

    explicit ClusterAvailabilitySpace(Hard *scheduler);
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace &) = delete;
    ClusterAvailabilitySpace &operator=(const ClusterAvailabilitySpace &) = delete;

    // Collects; no charge is made and the index is -1.
    virtual void initialize();
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) { currentIndex = it.index; }
    virtual void setStep(cmStep *s) { step = s; }
    virtual cmStep *getStep() { return step; }
    virtual void reset() { setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this)); }
    virtual void resetSchedulingState();
    virtual bool solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer *) {}

    // From `from` upward, the first index whose holder's end plus
    // `duration` is past `limit`; containerCount when none.
    int nextInterference(ClusterAvailabilitySpaceIter from, long duration, long limit);

    ClusterAvailabilitySpaceIter begin() { return ClusterAvailabilitySpaceIter(0, this); }
    ClusterAvailabilitySpaceIter end() { return ClusterAvailabilitySpaceIter(containerCount, this); }
    ResourceUpdatingContainer *containerAt(int i) const;

    // The placement test: Hard::schedule_step in mode 0 (the caller holds
    // the step's lock); null when the step cannot be placed. Tests install
    // their own.
    typedef Accumulator *(*PlacementFcn)(Hard *scheduler, cmStep *step);
    static PlacementFcn placement;

    std::vector<ResourceUpdatingContainer *> *containers;  // owned, with the containers
    int empty;
    cmStep *step;  // not owned
    int currentIndex;
    int testedIndex;
    int bestIndex;
    long bestEndTime;
    Accumulator *bestAccumulator;  // owned
    Hard *scheduler;
    int containerCount;

  protected:
    void deleteContainers();
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityVSpace(Hard *scheduler);
    ~ClusterAvailabilityVSpace() override;

    using ClusterAvailabilitySpace::setCurrentIndex;
    // The two-argument form with time -1.
    void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
    // Moves the top dog's virtual space (rangeFirst) to the time of index
    // n's holder's end (or `time` when not -1), charging and releasing the
    // holders that end or begin on the way.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it, int time);
    virtual bool removeResourceContainer(int i);
    virtual int findStartingCMStepContainer(cmStep *s);
    virtual int findCMStepContainer(cmStep *s);
    virtual int findCMReservationContainer(ReservationAllocation *a);
    virtual int findTopDogContainer(TopDog *td);
    virtual int findCMReservationContainer(cmReservation *r);
    virtual int findSchedWindowAllocationContainer(SchedWindowAllocation *a);
    // The largest index whose holder ends at or before t; -1 when none.
    virtual int computeIndexAtTime(long t);
    void retrieveResourceContainers() override;
    void freeAllocatedData() override;
    void addResourceContainer(ResourceUpdatingContainer *c) override;
    void printResourceContainers();

    std::vector<ResourceUpdatingContainer *> futureContainers;  // not owned
    int storedCount;
    int collectedCount;

  private:
    int widened(int index);
    template <class Pred>
    int findFirst(Pred pred);
};

// The holders a step (the preemptor, `step`) may preempt, P_s. Collected
// by initialize(); the caller holds the "JobStartPreemptCollection" lock
// and the preemptor's lock and gets both back (the collection's for
// writing), having had "global_steppath" (read) taken and released in
// between, in the timeline's lock order.
class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityPreemptSpace(Hard *scheduler) : ClusterAvailabilitySpace(scheduler) {}
    void retrieveResourceContainers() override;
};

#endif
