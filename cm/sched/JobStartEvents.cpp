// Events of the backfill scheduler's start-and-preempt collection (see
// Scheduler.h). The collection holds no starting, preempting or top-dog
// containers yet, so no step waits on another: each event has nothing to
// release and a terminated step has no starting container.
#include "cm/sched/Scheduler.h"

#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

void JobStartPreemptCollection::startSuccessEventHandler(cmStep *step)
{
    dprintfx(D_FULLDEBUG, "JobStartPreemptCollection: step %s started; no step waits for it.\n",
             step ? step->id().chars() : "");
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep *step)
{
    dprintfx(D_FULLDEBUG, "JobStartPreemptCollection: step %s preempted; no start waits for it.\n",
             step ? step->id().chars() : "");
}

int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep *)
{
    return -1;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep *, int) {}
