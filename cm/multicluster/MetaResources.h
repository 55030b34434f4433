// Objects exchanged between the central managers of several clusters
// (scale-across steps, their placements, orders and responses). Each type
// is made by the context factory from its type code.
#ifndef CM_MULTICLUSTER_METARESOURCES_H
#define CM_MULTICLUSTER_METARESOURCES_H

#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"

#include <vector>

class CvMCluster;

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

// Per-cluster states of a scale-across step being distributed (or of the
// negotiator's current dispatch cycle): one StepCluster per cluster, read
// and changed under the table's lock; the table's event is posted by the
// local clusters' answers and by the wait timer's expiry.
//
// A table made with the default constructor uses a lock, event and timer of
// its own; attach() binds it to an owner's (the process object's
// "_scale_across_lock", scale-across event and timer).
class StepCluster {
public:
    enum State { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
    StepCluster(CvMCluster *c, const string &n) : cluster(c), name(n), state(NOT_FOUND) {}
    // "NOT_SENT" ... "NOT_FOUND"; any other value prints as NOT_FOUND.
    static const char *stateName(int state);

    CvMCluster *cluster;  // not owned
    string name;          // the cluster's name for the logs
    int state;
};

class ScaleAcrossClusterStates {
public:
    ScaleAcrossClusterStates();
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates &) = delete;
    ScaleAcrossClusterStates &operator=(const ScaleAcrossClusterStates &) = delete;

    void attach(Semaphore *lock, Event *event, Timer *timer);
    // `owner` names the table in the logs (the step's name).
    void setOwnerName(const string &owner) { _owner = owner; }
    const string &ownerName() const { return _owner; }

    // Deletes every entry.
    void clear();
    // The entry of a cluster (made, state NOT_FOUND, when missing and
    // `create`); callers hold lock().
    StepCluster *entry(CvMCluster *cluster, const string &name, bool create);
    // Sets a cluster's state, logging "SA: ScaleAcrossStepCluster::state(%s,
    // %s) %s->%s\n" (D_FULLDEBUG); callers hold lock().
    void setState(StepCluster *e, int state);
    // The state of a cluster (NOT_FOUND when absent), under the lock.
    int stateOf(CvMCluster *cluster);
    // Clusters in `state`, in table order, under the lock.
    std::vector<CvMCluster *> clustersIn(int state);
    // Every entry back to NOT_SENT (logged), under the lock.
    void resetAll();
    int count() const { return static_cast<int>(_entries.size()); }

    // True while any cluster is SENT (read under the lock).
    bool isPending();
    // Waits on the event until a post or the timer's expiry, then re-arms it.
    void wait();
    // Every SENT state becomes TIMEOUT (logged), under the lock.
    void timeout();

    Semaphore &lock() { return *_lock; }
    Event &event() { return *_event; }
    Timer &timer() { return *_timer; }

private:
    Semaphore _own_lock;
    Event _own_event;
    Timer _own_timer;
    Semaphore *_lock;
    Event *_event;
    Timer *_timer;
    string _owner;
    std::vector<StepCluster *> _entries;  // owned
};

// The clusters a scale-across step may use in the current dispatch cycle:
// those RECEIVED in the cycle's table (`cycle`), in its order, that are
// also RECEIVED in the step's table; appended to `out`.
void scale_across_synchronized_clusters(ScaleAcrossClusterStates &step, ScaleAcrossClusterStates &cycle,
                                        std::vector<CvMCluster *> &out);
// The distribution wait of a step: until no cluster is SENT, or the timer
// expired (SENT states become TIMEOUT); then cancels the timer and re-arms
// the event. `step_id` names the step in the logs.
void scale_across_wait_for_distribute(ScaleAcrossClusterStates &states, const char *step_id);

#endif
