// Distribution of scale-across jobs (see Distribute.h).
#include "cm/multicluster/Distribute.h"

#include "cm/model/cmJob.h"
#include "cvapi/base/dprintf.h"

void distribute_job(cmJob *job)
{
    if (job == nullptr)
        return;
    dprintfx(D_ALWAYS, "SA: distribute_job: job %s not distributed: the multi-cluster exchange is not available\n",
             job->name().chars());
}

void distributed_step_arrived(const string &step_id)
{
    dprintfx(D_ALWAYS,
             "SA: distributed_step_arrived: step %s not reported: the multi-cluster exchange is not available\n",
             step_id.chars());
}
