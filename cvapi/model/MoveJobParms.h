// The request that moves a job of a multi-cluster set to another cluster
// (MoveJob, 143, to the central manager): CmdParms's fields, then the
// target cluster's name and the job's identifier, both as the user typed
// them.
//
// Wire form: the generic object form (WIRE_FORM.md), sub-type 178.
#ifndef CVAPI_MODEL_MOVEJOBPARMS_H
#define CVAPI_MODEL_MOVEJOBPARMS_H

#include "cvapi/model/QueryParms.h"

class CvMoveJobParms : public CmdParms {
  public:
    CV_FIELDS(CvMoveJobParms);
    explicit CvMoveJobParms(CmdType type = CMD_FROM_COMMAND) : CmdParms(type) {}
    int sub_type() const override { return CV_MOVE_JOB_PARMS; }
    const char *type_name() const override { return "CvMoveJobParms"; }

    string cluster_name;
    string job_id;
};

#endif
