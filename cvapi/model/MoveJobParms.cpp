// The move-job request (see MoveJobParms.h).
#include "cvapi/model/MoveJobParms.h"

// Binds the target cluster and the job identifier to their wire specifications, after CmdParms's
// fields.
CV_FIELD_TABLE(CvMoveJobParms, CmdParms,
               CV_FIELD(CvMoveJobParms, cluster_name, CV_MOVE_JOB_CLUSTER, "ClusterName"),
               CV_FIELD(CvMoveJobParms, job_id, CV_MOVE_JOB_ID, "JobId"))
