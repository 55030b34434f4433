// Scheduling windows of data staging. When a job stages its data just in
// time, the backfill scheduler plans the job's application step in the
// future, at the time its inbound staging step is expected to end, and
// keeps that plan from one pass to the next: a SchedWindow (the step, the
// chosen start, the end and the placement found at the start).
//
// In a pass a window comes onto the timeline through a window allocation
// (SchedWindowAllocation, a ResourceAllocation with its type-5 container),
// which holds the window's resources from its start on so that other steps
// and top dogs are planned around it. Window allocations live for one pass
// at most (the pass's closing stage deletes them); windows live in the
// process-wide list of DstgSchedHelper (Scheduler.h) until their step
// starts or ends.
//
// References: a window holds one reference on its step while assigned and
// is itself reference counted (the list holds one); it is destroyed with
// its last reference. An allocation does not own its window: a window's
// allocation is always deleted before the window leaves the list.
//
// Threads: the negotiator thread, inside a backfill pass (which holds
// "serverpath" and the "Update Queues lock"); `lock` guards only the count.
#ifndef CM_SCHED_SCHEDWINDOW_H
#define CM_SCHED_SCHEDWINDOW_H

#include "cm/sched/ResourceAllocation.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Semaphore.h"

class Accumulator;
class cmStep;

class SchedWindow {
  public:
    // A window for `step` from `start`; its end is the start plus the
    // step's expected remaining wall-clock time, fixed here for good.
    SchedWindow(cmStep *step, long start);
    virtual ~SchedWindow();
    SchedWindow(const SchedWindow &) = delete;
    SchedWindow &operator=(const SchedWindow &) = delete;

    // The new count. A count below 0 aborts; the window is destroyed when
    // its count drops from 1 to 0.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    virtual int display_ref();

    // 1 when attached (a reference taken on the step, the step's window
    // pointer set); 0 when the window already has a step (logged).
    int assignStep(cmStep *s);
    // 1 when detached; 0 without a step.
    int unassignStep();

    Semaphore lock;  // guards refCount
    int refCount;
    cmStep *step;  // one reference while assigned
    string name;   // the step's id, "No Name" without a step
    long start;    // planned start, seconds since the epoch
    long end;      // set at construction only
    long consideredAt;
    Accumulator *accumulator;  // owned: the latest placement, or null
};

class SchedWindowAllocation : public ResourceAllocation {
  public:
    explicit SchedWindowAllocation(SchedWindow *w);
    // Takes the allocation off the timeline (removeUsage).
    ~SchedWindowAllocation() override;

    // The window's end (0 without a window).
    long expectedEndTime() override;
    // The window's start (the current time without a window).
    long getStartTime() override;
    // A type-5 container with the end as it is now.
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    // Plans the window's step at the window's start in a virtual space of
    // its own: 1 with a placement (kept in the window), 0 without.
    int computeNewStartTime();
    // Onto the timeline: the machines of the step's nodes, the negotiator's
    // allocation list and its availability space. removeUsage undoes each
    // and gives the allocation's virtual space back.
    void recordUsage();
    void removeUsage();

    SchedWindow *window;  // not owned
};

#endif
