// The negotiator's job (installed as Job::_allocFcn).
#ifndef CM_MODEL_CMJOB_H
#define CM_MODEL_CMJOB_H

#include "cvapi/model/Job.h"

class cmJob : public Job {
public:
    cmJob() {}
    ~cmJob() override {}
};

#endif
