// Moving a job of a multi-cluster set to another cluster.
//
//   CV_MOVE_JOB_REQUEST r = {cluster, job};        // both as typed
//   CV_MOVE_JOB_REQUEST *list[] = {&r, nullptr};
//   CvError *err = nullptr;
//   int rc = cv_move_job(CV_API_VERSION, &err, list);  // 0 moved
//
// Each record goes to the central manager as one MoveJob (143) request, a
// CvMoveJobParms (MoveJobParms.h) holding the cluster name and the job
// identifier unchanged, and the return address of a port the call opens;
// the central manager answers one int, 0 when it took the move. The call
// then waits (at most REMOTE_CMD_TIMEOUT seconds for each) for the move's
// results, which come as return data (RemoteReturnCmd 136): a refusal or
// failure ends it (CV_MOVE_JOB_REFUSED), the job taken by an inbound job
// queue daemon of the other cluster ends it with 0. The error chain holds
// their texts, also after a success.
#ifndef CVAPI_API_CVMOVEJOB_H
#define CVAPI_API_CVMOVEJOB_H

#include "cvapi/base/CvError.h"

struct CV_MOVE_JOB_REQUEST {
    char *cluster_name;
    char *job_id;
};

// Results besides 0: the request is not valid (nothing sent), it could not
// be sent or got no answer, the central manager does not move jobs, it
// refused the move.
enum {
    CV_MOVE_JOB_INVALID = -1,
    CV_MOVE_JOB_NOT_SENT = -2,
    CV_MOVE_JOB_NOT_SERVED = -3,
    CV_MOVE_JOB_REFUSED = -4
};

int cv_move_job(int version, CvError **err, CV_MOVE_JOB_REQUEST **records);

#endif
