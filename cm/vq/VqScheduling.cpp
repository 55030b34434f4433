// The Vel Quon partition of a placed step. The partition manager does not
// run in this negotiator yet: no step gets a partition.
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"

int Hard::schedule_velquon(cmStep *step, Accumulator *acc, int whatfor)
{
    (void)step;
    (void)acc;
    (void)whatfor;
    return -1;
}
