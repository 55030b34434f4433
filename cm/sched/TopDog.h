// Future reservations of the backfill scheduler.
#ifndef CM_SCHED_TOPDOG_H
#define CM_SCHED_TOPDOG_H

class TopDog {
public:
    virtual ~TopDog() {}
};

class ResourceAllocation {
public:
    virtual ~ResourceAllocation() {}
};

#endif
