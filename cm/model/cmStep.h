// The negotiator's job step: every step decoded or made inside the
// negotiator is a cmStep (installed as Step::_allocFcn).
#ifndef CM_MODEL_CMSTEP_H
#define CM_MODEL_CMSTEP_H

#include "cvapi/model/Step.h"

class cmStep : public JobStep {
public:
    cmStep() {}
    ~cmStep() override {}
};

#endif
