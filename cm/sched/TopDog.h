// Future reservations of the backfill scheduler. A top dog is a step the
// scheduler plans to start at a later virtual space; each machine keeps the
// top dogs planned on it (cmMachine::topdogs) so that the node checks keep
// the machine's START_CLASS room for them.
#ifndef CM_SCHED_TOPDOG_H
#define CM_SCHED_TOPDOG_H

#include "common/ResourceAmount.h"

class cmStep;

class TopDog {
public:
    TopDog() : virtualSpace(0), step(nullptr), amount(AMOUNT_USED) {}
    virtual ~TopDog() {}

    int virtualSpace;          // the virtual space the planned start falls in
    cmStep *step;              // the planned step (not owned)
    ResourceAmount<int> amount;  // what the top dog holds on the machine, per space
};

class ResourceAllocation {
public:
    virtual ~ResourceAllocation() {}
};

#endif
