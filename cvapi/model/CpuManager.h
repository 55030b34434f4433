// Processor accounting for task affinity: the processor manager, the
// multi-chip-module manager and its modules, the processor-core manager and
// its cores, and one task instance's use of processors. Each daemon
// installs its own subclasses through the allocation hooks, so that the
// managers of its machines are its own.
#ifndef CVAPI_MODEL_CPUMANAGER_H
#define CVAPI_MODEL_CPUMANAGER_H

#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/objects/CvCodes.h"

class CpuManager : public Context {
public:
    CV_ALLOC_HOOK(CpuManager);
    CpuManager() {}
    ~CpuManager() override {}
    int sub_type() const override { return CV_CPU_MANAGER; }
    const char *type_name() const override { return "CpuManager"; }
};

class McmManager : public Context {
public:
    CV_ALLOC_HOOK(McmManager);
    McmManager() {}
    ~McmManager() override {}
    int sub_type() const override { return CV_CPU_MANAGER; }
    const char *type_name() const override { return "McmManager"; }
};

class CvMcm : public Context {
public:
    CV_ALLOC_HOOK(CvMcm);
    CvMcm() {}
    ~CvMcm() override {}
    int sub_type() const override { return CV_MCM; }
    const char *type_name() const override { return "CvMcm"; }
};

class PCoreManager : public Context {
public:
    CV_ALLOC_HOOK(PCoreManager);
    PCoreManager() {}
    ~PCoreManager() override {}
    int sub_type() const override { return CV_PCORE_MANAGER; }
    const char *type_name() const override { return "PCoreManager"; }
};

class CvPCore : public Context {
public:
    CV_ALLOC_HOOK(CvPCore);
    CvPCore() {}
    ~CvPCore() override {}
    int sub_type() const override { return CV_PCORE; }
    const char *type_name() const override { return "CvPCore"; }
};

#endif
