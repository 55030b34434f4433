// Per-cluster states of scale-across exchanges, and the bookkeeping every
// scale-across step carries.
//
// A ScaleAcrossClusterStates table says, for each cluster that was sent
// something, whether its answer is still awaited. A sender marks the
// clusters SENT (state(), under the table's lock) and arms the timer; the
// transaction threads that receive the answers queue them and post()
// (under the same lock); the waiting thread sleeps in wait() until a post
// or the timer's expiry, takes the queued answers and, on an expiry,
// timeout() turns the silent clusters into TIMEOUT and reports them down.
//
// A step's two tables (_arrival_states: the distribution's StepArrived
// answers; _scheduling_states: the scheduling exchanges of one attempt)
// share the step's "_scale_across_lock" and its record's timer and event;
// the negotiator's dispatch-cycle table has the process object's
// "_scale_across_lock" and a timer and event of its own.
//
// Locks: state(), clear(), lookup() and the post operations take no lock
// (callers hold the table's lock for writing, or reading for lookup());
// isPending() takes it shared; timeout(), stateOf(), clustersIn() and
// resetAll() take it themselves; wait() holds none while it sleeps.
#ifndef CM_MULTICLUSTER_SCALEACROSSSTATES_H
#define CM_MULTICLUSTER_SCALEACROSSSTATES_H

#include <ctime>
#include <deque>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"

class Accumulator;
class CvMCluster;
class MetaData;
class MetaResourceAllocation;
class MetaResponseSchedulingAid;
class cmStep;

namespace ScaleAcross {
// The state of one cluster in a table. NOT_FOUND is never stored: it is
// what a cluster without an entry reads as.
enum ArrivalState { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
// "NOT_SENT" ... "NOT_FOUND"; any other value prints as "NOT_FOUND".
const char *stateName(int state);
}  // namespace ScaleAcross

// One entry of a table: a counted reference on the cluster (taken when the
// entry is made, given back when it is deleted) and the cluster's state.
class StepCluster {
  public:
    StepCluster(CvMCluster *cluster, ScaleAcross::ArrivalState state);
    ~StepCluster();
    StepCluster(const StepCluster &) = delete;
    StepCluster &operator=(const StepCluster &) = delete;

    CvMCluster *cluster() const { return _cluster; }
    ScaleAcross::ArrivalState state() const { return _state; }
    void setState(ScaleAcross::ArrivalState s) { _state = s; }
    // How often the step's job queue daemon asked for the step to be sent
    // to the cluster again.
    int countResend() { return ++_resends; }

  private:
    CvMCluster *_cluster;  // one reference
    ScaleAcross::ArrivalState _state;
    int _resends = 0;
};

class ScaleAcrossClusterStates {
  public:
    // A table on an owner's lock, event and timer, named `name` in every
    // message.
    ScaleAcrossClusterStates(Semaphore *lock, Event *event, Timer *timer, const string &name);
    // A table with a lock, event and timer of its own and no name.
    ScaleAcrossClusterStates();
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates &) = delete;
    ScaleAcrossClusterStates &operator=(const ScaleAcrossClusterStates &) = delete;

    // Sets `c`'s state (appending an entry, whose old state reads as
    // NOT_FOUND, when it has none), logging "SA:
    // ScaleAcrossStepCluster::state(%s, %s) %s->%s\n" (D_FULLDEBUG) unless
    // it was and stays NOT_SENT. No lock.
    void state(CvMCluster *c, ScaleAcross::ArrivalState s);
    // `c`'s state, NOT_FOUND without an entry. No lock.
    ScaleAcross::ArrivalState lookup(CvMCluster *c) const;
    // Deletes every entry. No lock.
    void clear();

    // True while some entry is SENT (under the lock, shared).
    bool isPending();
    // Every SENT entry becomes TIMEOUT (under the lock) and its cluster is
    // treated as down (the process object's startClusterDownThread).
    void timeout();
    // Sleeps until the event is posted (a post operation, or the timer),
    // then re-arms it. No table lock. The caller tells an expiry from a
    // post by asking the timer whether it is still armed.
    void wait();

    // What happened to `c`'s exchange (see ScaleAcrossStates.cpp for the
    // table of states); each ends by posting the event. No lock: callers
    // hold it while they also queue the message. A null `c` only wakes the
    // waiter.
    void post(CvMCluster *c);
    void postRetry(CvMCluster *c);
    void postFailure(CvMCluster *c);
    // A failed delivery to `c` that its job queue daemon asks to be sent
    // again: postRetry while `c` was asked for fewer than `limit` times
    // for this step (true), else postFailure (false), so that a failure
    // that lasts ends in TIMEOUT. No lock.
    bool postBoundedRetry(CvMCluster *c, int limit);

    // Under the lock: `c`'s state; the clusters in `s`, in table order;
    // every entry set to NOT_SENT (each logged, even when it was).
    ScaleAcross::ArrivalState stateOf(CvMCluster *c);
    std::vector<CvMCluster *> clustersIn(ScaleAcross::ArrivalState s);
    void resetAll();

    const std::vector<StepCluster *> &entries() const { return _entries; }
    int count() const { return static_cast<int>(_entries.size()); }
    const string &name() const { return _name; }
    void setName(const string &n) { _name = n; }

    Semaphore &lock() { return *_lock; }
    Event &event() { return *_event; }
    Timer &timer() { return *_timer; }

  private:
    StepCluster *find(CvMCluster *c) const;
    void change(StepCluster *e, ScaleAcross::ArrivalState s);
    // A post operation named `op`: a SENT entry becomes `from_sent`, a
    // TIMEOUT one `from_timeout`; logged; the event posted.
    void postAs(CvMCluster *c, const char *op, ScaleAcross::ArrivalState from_sent,
                ScaleAcross::ArrivalState from_timeout);
    void postEvent();

    Semaphore *_lock;
    Event *_event;
    Timer *_timer;
    std::vector<StepCluster *> _entries;  // owned
    string _name;
    Semaphore _own_lock;  // used by a table made without an owner
    Event _own_event;
    Timer _own_timer;
};

// What one local cluster offered for a step and its last scheduling aid.
class ClusterMetaResourceAllocations {
  public:
    explicit ClusterMetaResourceAllocations(CvMCluster *cluster);  // takes a reference
    // Gives back the cluster, every offer, every slot and the aid.
    ~ClusterMetaResourceAllocations();
    ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations &) = delete;
    ClusterMetaResourceAllocations &operator=(const ClusterMetaResourceAllocations &) = delete;

    // Puts `a` (a reference taken per slot) into every slot of
    // _offers_by_release_index whose release delta of `release_deltas`
    // the offer stays valid for: a start between the same two releases of
    // this cluster's aid as the offer's own start, and an end (start plus
    // `wall`) between the same two of its consumes. Without an aid every
    // slot is in bounds. The slot vector grows to the deltas' count.
    void projectMetaResourceAllocation(MetaResourceAllocation *a, std::vector<int> &release_deltas,
                                       long wall);
    // Gives back every slot and makes `count` empty ones.
    void resetSlots(size_t count);
    // The aid, an empty one (flags 0) made and kept when there is none.
    MetaResponseSchedulingAid *aid();

    std::vector<MetaResourceAllocation *> _offers;                   // a reference each
    std::vector<MetaResourceAllocation *> _offers_by_release_index;  // a reference each, or null
    CvMCluster *_cluster;                                            // one reference
    MetaResponseSchedulingAid *_scheduling_aid;                      // one reference, or null
};

class ScaleAcrossClusterResources {
  public:
    ScaleAcrossClusterResources() {}
    ~ScaleAcrossClusterResources() { clear(); }
    ScaleAcrossClusterResources(const ScaleAcrossClusterResources &) = delete;
    ScaleAcrossClusterResources &operator=(const ScaleAcrossClusterResources &) = delete;

    // The entry of `c`, appended (empty, a reference on `c`) when missing.
    // No lock: the negotiator thread only.
    ClusterMetaResourceAllocations *do_get(CvMCluster *c);
    // Drops every entry.
    void clear();
    const std::vector<ClusterMetaResourceAllocations *> &entries() const { return _entries; }

  private:
    std::vector<ClusterMetaResourceAllocations *> _entries;  // owned
};

// A local cluster's placement of a step for one proposed start time (0:
// now), kept until the main cluster orders one of them.
class ScaleAcrossLocalAccumulator {
  public:
    ScaleAcrossLocalAccumulator(time_t start, Accumulator *acc) : _start_time(start), _accumulator(acc) {}
    ~ScaleAcrossLocalAccumulator();  // deletes the accumulator
    ScaleAcrossLocalAccumulator(const ScaleAcrossLocalAccumulator &) = delete;
    ScaleAcrossLocalAccumulator &operator=(const ScaleAcrossLocalAccumulator &) = delete;

    time_t _start_time;
    Accumulator *_accumulator;  // owned
};

// The scale-across bookkeeping of one step; lives as long as the step.
// Everything below is guarded by the step's "_scale_across_lock".
class ScaleAcrossStepData {
  public:
    explicit ScaleAcrossStepData(cmStep *step);
    virtual ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData &) = delete;
    ScaleAcrossStepData &operator=(const ScaleAcrossStepData &) = delete;

    // Under `table`'s lock (write): the oldest queued message (its
    // reference passes to the caller), or null.
    MetaData *popMetaData(ScaleAcrossClusterStates &table);
    // Appends a message (its reference passes to the queue). The caller
    // holds the step's "_scale_across_lock".
    void pushMetaData(MetaData *m) { _received.push_back(m); }
    // Names both tables after the step (a step named after the record was
    // made).
    void nameTables(const string &id);

    cmStep *_step;                     // the owner, no reference
    std::deque<MetaData *> _received;  // a reference each, oldest first
    Timer _timer;
    Event _event;
    bool _independent;
    ScaleAcrossClusterStates _arrival_states;
    ScaleAcrossClusterStates _scheduling_states;
    ScaleAcrossClusterResources _cluster_resources;
    std::vector<int> _release_time_deltas;
    std::vector<int> _consume_time_deltas;
    std::vector<string> _run_clusters;
    time_t _top_dog_start_time;
    time_t _previous_t_now;
    time_t _dispatch_time;
    std::vector<ScaleAcrossLocalAccumulator *> _local_accumulators;  // not owned here
    int _total_nodes;                                                // also specification 40123
    int _total_tasks;                                                // also specification 40124
};

// The clusters a scale-across step may use in the current dispatch cycle:
// those RECEIVED in the cycle's table (`cycle`), in its order, that are
// also RECEIVED in the step's table; appended to `out`. Each table is read
// under its own lock.
void scale_across_synchronized_clusters(ScaleAcrossClusterStates &step, ScaleAcrossClusterStates &cycle,
                                        std::vector<CvMCluster *> &out);
// The distribution wait of a step: until no cluster is SENT, or the timer
// expired (timeout()); then cancels the timer and re-arms the event.
// `step_id` names the step in the logs.
void scale_across_wait_for_distribute(ScaleAcrossClusterStates &states, const char *step_id);

#endif
