// Future reservations of the backfill scheduler. A top dog is a step the
// scheduler plans to start at a later virtual space; each machine keeps the
// top dogs planned on it (cmMachine::topdogs) so that the node checks keep
// the machine's START_CLASS room for them.
//
// A top dog is a ResourceAllocation: `virtualSpace` is the space its planned
// start falls in, `startTime` that start. `amount` is raised by the resource
// tracker while the step's planned use is charged, so its virtual value is
// non-zero in the spaces the planned placement covers.
#ifndef CM_SCHED_TOPDOG_H
#define CM_SCHED_TOPDOG_H

#include "cm/sched/ResourceAllocation.h"
#include "common/ResourceAmount.h"

class cmStep;

// A time as ctime_r writes it (with its newline), as the scheduler's step
// texts show start times.
string ctime_text(long t);

class TopDog : public ResourceAllocation {
  public:
    TopDog() : step(nullptr), amount(AMOUNT_USED), persistent(false), holdsRef(false) {}
    // A top dog of `s`, holding a reference on it until destroyed.
    explicit TopDog(cmStep *s);
    // Clears the step's top-dog pointer (when it is this one) and releases
    // the reference.
    ~TopDog() override;

    // Makes the top dog effective: listed among the negotiator's
    // allocations, on each machine of the step, counted on its class,
    // its container on the availability timeline, the step's pointer set.
    void recordUsage();
    // The reverse of recordUsage.
    void removeUsage();
    // removeUsage, then the top dog's virtual space goes when nothing else
    // begins there.
    void preempt();

    // The start plus the step's expected remaining wall-clock time
    // (saturating at the largest int); the start itself without a step.
    long expectedEndTime() override;
    // A type-3 container, method TERMINATE.
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    cmStep *step;                // the planned step (not owned)
    ResourceAmount<int> amount;  // what the top dog holds, per space
    bool persistent;             // carried over to the next dispatch cycle

  private:
    bool holdsRef;  // the reference taken by TopDog(cmStep *)
    // Counted on its class's top dogs by recordUsage (a later member of a
    // coscheduled set is not), so that removeUsage takes back what it added.
    bool classCounted = false;
};

#endif
