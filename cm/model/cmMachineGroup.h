// Machines alike enough that the scheduler treats them as one.
#ifndef CM_MODEL_CMMACHINEGROUP_H
#define CM_MODEL_CMMACHINEGROUP_H

class cmMachineGroup {
public:
    cmMachineGroup() {}
    virtual ~cmMachineGroup() {}
};

#endif
