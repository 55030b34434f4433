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

#endif
