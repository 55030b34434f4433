// The negotiator's model of the massively parallel machine.
#ifndef CM_VQ_CMVQ_H
#define CM_VQ_CMVQ_H

class cmVqManager {
public:
    virtual ~cmVqManager() {}
};

class cmVqMachine {
public:
    virtual ~cmVqMachine() {}
};

class cmVqPartitionManager {
public:
    virtual ~cmVqPartitionManager() {}
};

class cmReservation;
class cmStep;
class cmVqPartition;

// The partition a reservation of the window [begin, end) would hold on the
// machine, for a step's shape or a number of c-nodes, at the requester's
// level (RESPrio 3 or 4), or null when none. `existing` is the reservation
// being changed (its partition counts as free). Without partitions in this
// model no partition is ever chosen (VqReservation.cpp).
cmVqPartition *selectVelQuonResourcesForReservation(cmStep *step, int begin, int end, cmReservation *existing,
                                                   int who_can_reserve);
cmVqPartition *selectVelQuonResourcesForReservation(int cnodes, int begin, int end, cmReservation *existing,
                                                   int who_can_reserve);

#endif
