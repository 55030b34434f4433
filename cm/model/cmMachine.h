// The negotiator's machine (installed as Machine::_allocFcn).
#ifndef CM_MODEL_CMMACHINE_H
#define CM_MODEL_CMMACHINE_H

#include "cvapi/model/Machine.h"

class cmMachine : public CvMachine {
public:
    cmMachine() {}
    ~cmMachine() override {}
};

#endif
