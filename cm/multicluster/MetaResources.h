// Objects exchanged between the central managers of several clusters
// (scale-across steps, their placements, orders and responses). Each type
// is made by the context factory from its type code.
#ifndef CM_MULTICLUSTER_METARESOURCES_H
#define CM_MULTICLUSTER_METARESOURCES_H

#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"

class TaskAllocation : public Context {
public:
    enum { TYPE = 156 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "TaskAllocation"; }
    static Context *createNew() { return new TaskAllocation(); }
};

class TaskNodeAllocation : public Context {
public:
    enum { TYPE = 157 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "TaskNodeAllocation"; }
    static Context *createNew() { return new TaskNodeAllocation(); }
};

class MetaResourceAllocation : public Context {
public:
    enum { TYPE = 158 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResourceAllocation"; }
    static Context *createNew() { return new MetaResourceAllocation(); }
};

class MetaData : public Context {
public:
    enum { TYPE = 160 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaData"; }
    static Context *createNew() { return new MetaData(); }
};

class MetaOrder : public Context {
public:
    enum { TYPE = 161 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrder"; }
    static Context *createNew() { return new MetaOrder(); }
};

class MetaOrderForScheduling : public Context {
public:
    enum { TYPE = 162 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderForScheduling"; }
    static Context *createNew() { return new MetaOrderForScheduling(); }
};

class MetaOrderUnassignResources : public Context {
public:
    enum { TYPE = 163 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderUnassignResources"; }
    static Context *createNew() { return new MetaOrderUnassignResources(); }
};

class MetaOrderAssignResources : public Context {
public:
    enum { TYPE = 164 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderAssignResources"; }
    static Context *createNew() { return new MetaOrderAssignResources(); }
};

class MetaOrderStartStep : public Context {
public:
    enum { TYPE = 165 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderStartStep"; }
    static Context *createNew() { return new MetaOrderStartStep(); }
};

class MetaOrderScheduleMaxSubStep : public Context {
public:
    enum { TYPE = 166 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
    static Context *createNew() { return new MetaOrderScheduleMaxSubStep(); }
};

class MetaOrderSynchronize : public Context {
public:
    enum { TYPE = 167 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderSynchronize"; }
    static Context *createNew() { return new MetaOrderSynchronize(); }
};

class MetaOrderUnSynchronize : public Context {
public:
    enum { TYPE = 168 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderUnSynchronize"; }
    static Context *createNew() { return new MetaOrderUnSynchronize(); }
};

class MetaOrderSchedulingAid : public Context {
public:
    enum { TYPE = 169 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaOrderSchedulingAid"; }
    static Context *createNew() { return new MetaOrderSchedulingAid(); }
};

class MetaResponse : public Context {
public:
    enum { TYPE = 170 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponse"; }
    static Context *createNew() { return new MetaResponse(); }
};

class MetaResponseForScheduling : public Context {
public:
    enum { TYPE = 171 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseForScheduling"; }
    static Context *createNew() { return new MetaResponseForScheduling(); }
};

class MetaResponseStepArrived : public Context {
public:
    enum { TYPE = 172 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseStepArrived"; }
    static Context *createNew() { return new MetaResponseStepArrived(); }
};

class MetaResponseMaxSubStep : public Context {
public:
    enum { TYPE = 173 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseMaxSubStep"; }
    static Context *createNew() { return new MetaResponseMaxSubStep(); }
};

class MetaResponseSchedulingAid : public Context {
public:
    enum { TYPE = 174 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseSchedulingAid"; }
    static Context *createNew() { return new MetaResponseSchedulingAid(); }
};

class MetaResponseSynchronize : public Context {
public:
    enum { TYPE = 175 };
    int sub_type() const override { return TYPE; }
    const char *type_name() const override { return "MetaResponseSynchronize"; }
    static Context *createNew() { return new MetaResponseSynchronize(); }
};

// Per-cluster states of a scale-across step being distributed.
class ScaleAcrossClusterStates {
public:
    void clear() {}
};

// Availability of the local clusters over time.
class ClusterAvailabilityVSpace {
public:
    virtual ~ClusterAvailabilityVSpace() {}
};

#endif
