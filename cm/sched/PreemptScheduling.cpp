// Placing a step by preempting running steps. The backfill scheduler does
// not preempt yet: no placement is made this way.
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"

bool Hard::schedule_step_using_preemption(cmStep *step)
{
    (void)step;
    return false;
}
