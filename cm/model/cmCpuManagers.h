// The negotiator's processor, multi-chip-module and core managers.
#ifndef CM_MODEL_CMCPUMANAGERS_H
#define CM_MODEL_CMCPUMANAGERS_H

#include "cvapi/model/CpuManager.h"

class cmCpuManager : public CpuManager {
public:
    static CpuManager *allocCpuMgr() { return new cmCpuManager(); }
};

class cmMcmManager : public McmManager {
public:
    static McmManager *allocMcmMgr() { return new cmMcmManager(); }
};

class cmPCoreManager : public PCoreManager {
public:
    static PCoreManager *allocPCoreMgr() { return new cmPCoreManager(); }
};

class cmMcm : public CvMcm {
public:
    static CvMcm *allocMcm() { return new cmMcm(); }
};

class cmPCore : public CvPCore {
public:
    static CvPCore *allocPCore() { return new cmPCore(); }
};

#endif
