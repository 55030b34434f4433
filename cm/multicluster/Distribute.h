// Distribution of scale-across jobs from the main cluster to the local
// clusters of a multi-cluster set.
#ifndef CM_MULTICLUSTER_DISTRIBUTE_H
#define CM_MULTICLUSTER_DISTRIBUTE_H

#include "cvapi/base/cvstring.h"

class cmJob;

// On the main cluster: chooses the local clusters for a scale-across job
// and sends it to them through its job queue daemon (DistributeJob, 173).
// Until the multi-cluster exchange exists it only logs
// "SA: distribute_job: job %s not distributed: the multi-cluster exchange is not available\n"
// (D_ALWAYS) and sends nothing. A null job does nothing.
void distribute_job(cmJob *job);

// On a scale-across local cluster: tells the main central manager that the
// distributed step arrived (vacated back to idle here). Until the
// multi-cluster exchange exists it only logs
// "SA: distributed_step_arrived: step %s not reported: the multi-cluster exchange is not available\n".
void distributed_step_arrived(const string &step_id);

#endif
