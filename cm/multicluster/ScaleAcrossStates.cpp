// Per-cluster states of scale-across exchanges and the scale-across
// bookkeeping of a step (see ScaleAcrossStates.h).
//
// The post operations, by the cluster's state (every case posts the event):
//
//   operation     SENT          TIMEOUT                 other state / none
//   post          RECEIVED      RECEIVED ("after        logged only
//                               timeout")
//   postRetry     NOT_SENT      NOT_SENT ("after        logged only
//                               timeout": sent again)
//   postFailure   TIMEOUT       stays TIMEOUT           logged only
//                               ("after timeout")
#include "cm/multicluster/ScaleAcrossStates.h"

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaResources.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMCluster.h"

namespace {
// Lock name handed to CV_READ_LOCK, CV_WRITE_LOCK and CV_UNLOCK. It matches the step member that
// ScaleAcrossStepData passes in, though a table built without a lock uses the same name for its
// own.
const char *const kLock = "_scale_across_lock";
// References are taken and given back under the same tag, so the two calls of a pair must be
// changed together.
const char *const kEntryTag = "StepCluster";
const char *const kResourceTag = "ClusterMetaResourceAllocations";

const char *clusterName(CvMCluster *c) { return c != nullptr ? c->name().chars() : ""; }
}  // namespace

const char *ScaleAcross::stateName(int state) {
    switch (state) {
        case NOT_SENT:
            return "NOT_SENT";
        case SENT:
            return "SENT";
        case RECEIVED:
            return "RECEIVED";
        case TIMEOUT:
            return "TIMEOUT";
        default:
            return "NOT_FOUND";
    }
}

// ---- StepCluster

StepCluster::StepCluster(CvMCluster *cluster, ScaleAcross::ArrivalState state)
    : _cluster(cluster), _state(state) {
    // The entry keeps its cluster referenced, so the pointer handed out by cluster() stays good
    // until the entry is deleted.
    if (_cluster != nullptr) _cluster->get_ref(kEntryTag);
}

StepCluster::~StepCluster() {
    if (_cluster != nullptr) _cluster->rel_ref(kEntryTag);
}

// ---- ScaleAcrossClusterStates

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Semaphore *lock, Event *event, Timer *timer,
                                                   const string &name)
    : _lock(lock != nullptr ? lock : &_own_lock),
      _event(event != nullptr ? event : &_own_event),
      _timer(timer != nullptr ? timer : &_own_timer),
      _name(name),
      _own_lock(1, 0) {}

ScaleAcrossClusterStates::ScaleAcrossClusterStates()
    : ScaleAcrossClusterStates(nullptr, nullptr, nullptr, string()) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() {
    // Only the table's own timer is cancelled here. A timer passed to the constructor belongs to
    // the caller, who must cancel it; ~ScaleAcrossStepData does so for the one its two tables
    // share.
    _own_timer.cancel();
    clear();
}

// Takes no lock, and neither do state(), lookup(), clear() and the post operations built on it, so
// callers need to hold the table's lock where other threads may use the table. isPending(),
// timeout(), stateOf(), clustersIn() and resetAll() take it themselves.
StepCluster *ScaleAcrossClusterStates::find(CvMCluster *c) const {
    if (c == nullptr) return nullptr;
    for (StepCluster *e : _entries)
        if (e->cluster() == c) return e;
    return nullptr;
}

void ScaleAcrossClusterStates::change(StepCluster *e, ScaleAcross::ArrivalState s) {
    const ScaleAcross::ArrivalState old = e->state();
    if (!(old == ScaleAcross::NOT_SENT && s == ScaleAcross::NOT_SENT))
        dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", _name.chars(),
                 clusterName(e->cluster()), ScaleAcross::stateName(old), ScaleAcross::stateName(s));
    e->setState(s);
}

void ScaleAcrossClusterStates::state(CvMCluster *c, ScaleAcross::ArrivalState s) {
    if (c == nullptr) return;
    StepCluster *e = find(c);
    if (e == nullptr) {
        // A new entry starts as NOT_FOUND so that change() logs the first transition as, for
        // example, NOT_FOUND->SENT. Going through find() first keeps one entry per cluster.
        e = new StepCluster(c, ScaleAcross::NOT_FOUND);
        _entries.push_back(e);
    }
    change(e, s);
}

ScaleAcross::ArrivalState ScaleAcrossClusterStates::lookup(CvMCluster *c) const {
    StepCluster *e = find(c);
    return e != nullptr ? e->state() : ScaleAcross::NOT_FOUND;
}

void ScaleAcrossClusterStates::clear() {
    for (StepCluster *e : _entries) delete e;
    _entries.clear();
}

// Only SENT counts as outstanding. An empty table, or one holding just NOT_SENT, RECEIVED and
// TIMEOUT entries, is not pending.
bool ScaleAcrossClusterStates::isPending() {
    CV_READ_LOCK(*_lock, kLock);
    bool pending = false;
    for (StepCluster *e : _entries)
        if (e->state() == ScaleAcross::SENT) pending = true;
    CV_UNLOCK(*_lock, kLock);
    return pending;
}

void ScaleAcrossClusterStates::timeout() {
    std::vector<CvMCluster *> down;  // a reference each
    CV_WRITE_LOCK(*_lock, kLock);
    for (StepCluster *e : _entries)
        if (e->state() == ScaleAcross::SENT) {
            change(e, ScaleAcross::TIMEOUT);
            // Once the lock is released the entry may be deleted along with its reference, so each
            // cluster gets one of its own until the loop below is done with it.
            e->cluster()->get_ref("ScaleAcrossClusterStates::timeout");
            down.push_back(e->cluster());
        }
    CV_UNLOCK(*_lock, kLock);
    // The cluster-down thread takes steps' locks of its own: it is started
    // with none of ours held.
    for (CvMCluster *c : down) {
        if (cm::thecm != nullptr) cm::thecm->startClusterDownThread(c);
        c->rel_ref("ScaleAcrossClusterStates::timeout");
    }
}

// Returning does not mean that an answer came: the timer can post the same event, and so can a
// post that changed no state. Callers must check isPending() and the timer again after each
// return.
void ScaleAcrossClusterStates::wait() {
    dprintfx(D_FULLDEBUG, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n",
             _name.chars(), static_cast<int>(_timer->get_remaining_time()));
    _event->wait();
    // The event is left reset so that the next wait() blocks again. It is posted first when it is
    // found unposted, so the reset always starts from a posted event.
    _event->lock();
    if (!_event->posted()) _event->do_post(0);
    _event->reset();
    _event->unlock();
    dprintfx(D_FULLDEBUG, "SA: wait(), woke up %s\n", _name.chars());
}

void ScaleAcrossClusterStates::postEvent() {
    _event->lock();
    // Posting only when not yet posted folds several posts into one wake-up, so the woken thread
    // has to look at all entries rather than count wake-ups.
    if (!_event->posted()) _event->do_post(0);
    _event->unlock();
}

void ScaleAcrossClusterStates::postAs(CvMCluster *c, const char *op, ScaleAcross::ArrivalState from_sent,
                                      ScaleAcross::ArrivalState from_timeout) {
    StepCluster *e = c != nullptr ? find(c) : nullptr;
    const ScaleAcross::ArrivalState st = e != nullptr ? e->state() : ScaleAcross::NOT_FOUND;
    // A null cluster takes the same branch as SENT but changes no entry: it just wakes the waiter.
    if (c == nullptr || st == ScaleAcross::SENT) {
        if (e != nullptr) change(e, from_sent);
        dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s\n", op, _name.chars());
    } else if (st == ScaleAcross::TIMEOUT) {
        // Skipped for postFailure, where the change would only log TIMEOUT->TIMEOUT.
        if (from_timeout != ScaleAcross::TIMEOUT) change(e, from_timeout);
        dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s after timeout\n", op, _name.chars());
    } else {
        dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n",
                 op, _name.chars(), ScaleAcross::stateName(st));
    }
    postEvent();
}

void ScaleAcrossClusterStates::post(CvMCluster *c) {
    postAs(c, "post", ScaleAcross::RECEIVED, ScaleAcross::RECEIVED);
}

// A cluster that timed out before its refusal came is to be sent again all
// the same.
void ScaleAcrossClusterStates::postRetry(CvMCluster *c) {
    postAs(c, "postRetry", ScaleAcross::NOT_SENT, ScaleAcross::NOT_SENT);
}

void ScaleAcrossClusterStates::postFailure(CvMCluster *c) {
    postAs(c, "postFailure", ScaleAcross::TIMEOUT, ScaleAcross::TIMEOUT);
}

bool ScaleAcrossClusterStates::postBoundedRetry(CvMCluster *c, int limit) {
    StepCluster *e = find(c);
    // The comparison is strict: with a limit of 3, a count of 3 still goes to postRetry() and a
    // count of 4 to postFailure(). A cluster without an entry is not counted; it goes to
    // postRetry(), which only logs and posts the event, and true is returned.
    if (e != nullptr && e->countResend() > limit) {
        dprintfx(D_ALWAYS,
                 "SA: %s was sent to cluster %s again %d times without arriving; it is not sent again.\n",
                 _name.chars(), clusterName(c), limit);
        postFailure(c);
        return false;
    }
    postRetry(c);
    return true;
}

ScaleAcross::ArrivalState ScaleAcrossClusterStates::stateOf(CvMCluster *c) {
    CV_READ_LOCK(*_lock, kLock);
    const ScaleAcross::ArrivalState s = lookup(c);
    CV_UNLOCK(*_lock, kLock);
    return s;
}

// A snapshot in table order. The pointers carry no reference of their own; they rely on the
// entries, so a caller that outlives a clear() must take references first.
std::vector<CvMCluster *> ScaleAcrossClusterStates::clustersIn(ScaleAcross::ArrivalState s) {
    std::vector<CvMCluster *> out;
    CV_READ_LOCK(*_lock, kLock);
    for (StepCluster *e : _entries)
        if (e->state() == s) out.push_back(e->cluster());
    CV_UNLOCK(*_lock, kLock);
    return out;
}

// Entries stay in the table and only their state goes back. The line is logged here rather than
// through change(), which would leave out NOT_SENT->NOT_SENT.
void ScaleAcrossClusterStates::resetAll() {
    CV_WRITE_LOCK(*_lock, kLock);
    for (StepCluster *e : _entries) {
        dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", _name.chars(),
                 clusterName(e->cluster()), ScaleAcross::stateName(e->state()),
                 ScaleAcross::stateName(ScaleAcross::NOT_SENT));
        e->setState(ScaleAcross::NOT_SENT);
    }
    CV_UNLOCK(*_lock, kLock);
}

// ---- cluster resources

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(CvMCluster *cluster)
    : _cluster(cluster), _scheduling_aid(nullptr) {
    if (_cluster != nullptr) _cluster->get_ref(kResourceTag);
}

ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations() {
    // One offer may sit in the list and in several slots at once. Each place holds its own
    // reference, so each gives one back.
    for (MetaResourceAllocation *a : _offers)
        if (a != nullptr) a->rel_ref(kResourceTag);
    for (MetaResourceAllocation *a : _offers_by_release_index)
        if (a != nullptr) a->rel_ref(kResourceTag);
    if (_scheduling_aid != nullptr) _scheduling_aid->rel_ref(kResourceTag);
    if (_cluster != nullptr) _cluster->rel_ref(kResourceTag);
}

namespace {

// The bounds of a delta x in an ascending list: the last element not
// greater than x (lower) and the first greater than it (upper); either
// stays as given when the list has no such element.
void bounds_in(const Vector<int> &list, long x, long &lower, long &upper) {
    // For the list 0, 60, 300 and x = 100, lower becomes 60 and upper 300. For x = 400, lower
    // becomes 300 and upper keeps the caller's default.
    for (int i = 0; i < list.size(); ++i) {
        if (list[i] <= x)
            lower = list[i];
        else {
            upper = list[i];
            break;
        }
    }
}

}  // namespace

// Files the offer in each slot whose start d falls between the same local release deltas as the
// offer's start s, and whose end d + wall falls between the same consume deltas. With s = 120,
// wall = 200, local releases 0, 100, 300 and consume 400, the windows are [100, 300) and [0, 400).
// Of the deltas 0, 100, 150, 290, 310, only 100 and 150 get the offer: 290 would end at 490.
void ClusterMetaResourceAllocations::projectMetaResourceAllocation(MetaResourceAllocation *a,
                                                                   std::vector<int> &release_deltas,
                                                                   long wall) {
    if (a == nullptr || release_deltas.empty()) return;
    if (_offers_by_release_index.size() < release_deltas.size())
        _offers_by_release_index.resize(release_deltas.size(), nullptr);
    // 1.
    const long s = a->_start_time_delta;
    // The upper bounds are exclusive, hence the + 1: with a last delta of 300 and wall = 200 they
    // are 301 and 501, so 300 itself still passes when there is no aid to narrow the windows.
    long start_lower = 0, start_upper = static_cast<long>(release_deltas.back()) + 1;
    long end_lower = 0, end_upper = static_cast<long>(release_deltas.back()) + 1 + wall;
    // 2.
    if (_scheduling_aid != nullptr) {
        bounds_in(_scheduling_aid->_resource_release_time_deltas, s, start_lower, start_upper);
        bounds_in(_scheduling_aid->_resource_consume_time_deltas, s + wall, end_lower, end_upper);
    }
    // 3.
    for (size_t i = 0; i < release_deltas.size(); ++i) {
        const long d = release_deltas[i];
        if (d < start_lower || d >= start_upper || d + wall < end_lower || d + wall >= end_upper) continue;
        dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d to %5d\n", static_cast<int>(s),
                 static_cast<int>(d));
        // The new reference comes before the old one is given back, so projecting an offer onto a
        // slot it already fills cannot drop its last reference. A later offer replaces an earlier
        // one.
        a->get_ref(kResourceTag);
        if (_offers_by_release_index[i] != nullptr) _offers_by_release_index[i]->rel_ref(kResourceTag);
        _offers_by_release_index[i] = a;
    }
}

// Leaves exactly `count` empty slots, whatever the size before; the offers in _offers are
// untouched.
void ClusterMetaResourceAllocations::resetSlots(size_t count) {
    for (MetaResourceAllocation *a : _offers_by_release_index)
        if (a != nullptr) a->rel_ref(kResourceTag);
    _offers_by_release_index.assign(count, nullptr);
}

// The aid is made on first use and the entry holds the reference; the caller gets none.
// projectMetaResourceAllocation() tests the field directly, so projecting does not create an aid.
MetaResponseSchedulingAid *ClusterMetaResourceAllocations::aid() {
    if (_scheduling_aid == nullptr) {
        _scheduling_aid = new MetaResponseSchedulingAid();
        _scheduling_aid->get_ref(kResourceTag);
    }
    return _scheduling_aid;
}

// The table owns the entry returned, which is valid until clear().
ClusterMetaResourceAllocations *ScaleAcrossClusterResources::do_get(CvMCluster *c) {
    for (ClusterMetaResourceAllocations *e : _entries)
        if (e->_cluster == c) return e;
    ClusterMetaResourceAllocations *e = new ClusterMetaResourceAllocations(c);
    _entries.push_back(e);
    return e;
}

void ScaleAcrossClusterResources::clear() {
    for (ClusterMetaResourceAllocations *e : _entries) delete e;
    _entries.clear();
}

// ---- ScaleAcrossStepData

ScaleAcrossStepData::ScaleAcrossStepData(cmStep *step)
    : _step(step),
      _independent(false),
      _arrival_states(step != nullptr ? &step->_scale_across_lock : nullptr, &_event, &_timer,
                      step != nullptr ? step->id() : string()),
      _scheduling_states(step != nullptr ? &step->_scale_across_lock : nullptr, &_event, &_timer,
                         step != nullptr ? step->id() : string()),
      _top_dog_start_time(0),
      _previous_t_now(0),
      _dispatch_time(0),
      _total_nodes(0),
      _total_tasks(0) {}

// Both tables point at this object's event and timer and, given a step, at that step's lock, so
// the step must still exist while they are in use.
ScaleAcrossStepData::~ScaleAcrossStepData() {
    // The timer goes first: it must not post the event once that is gone.
    _timer.cancel();
    for (MetaData *m : _received)
        if (m != nullptr) m->rel_ref("ScaleAcrossStepData");
    _received.clear();
    _local_accumulators.clear();
    _run_clusters.clear();
    _release_time_deltas.clear();
    _consume_time_deltas.clear();
    _cluster_resources.clear();
    _arrival_states.clear();
    _scheduling_states.clear();
}

// Gives the oldest queued answer, or null when there is none. The queue's reference passes to the
// caller, who must release it. Given a step, both tables share one lock, so either may be passed.
MetaData *ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates &table) {
    CV_WRITE_LOCK(table.lock(), kLock);
    MetaData *m = nullptr;
    if (!_received.empty()) {
        m = _received.front();
        _received.pop_front();
    }
    CV_UNLOCK(table.lock(), kLock);
    return m;
}

void ScaleAcrossStepData::nameTables(const string &id) {
    _arrival_states.setName(id);
    _scheduling_states.setName(id);
}

// ---- waits of the main cluster

void scale_across_synchronized_clusters(ScaleAcrossClusterStates &step, ScaleAcrossClusterStates &cycle,
                                        std::vector<CvMCluster *> &out) {
    // The two lists are taken under separate lockings, so a state may change in between. Matches
    // are appended to `out` in the order of `cycle`: A, B, C in `step` and C, A in `cycle` add C,
    // then A.
    const std::vector<CvMCluster *> a = step.clustersIn(ScaleAcross::RECEIVED);
    const std::vector<CvMCluster *> b = cycle.clustersIn(ScaleAcross::RECEIVED);
    for (CvMCluster *c : b)
        for (CvMCluster *x : a)
            if (x == c) {
                out.push_back(c);
                break;
            }
}

// The timer must be armed beforehand, since an unarmed one after a wake-up is taken as the
// time-out. With nothing SENT the function does not wait at all.
void scale_across_wait_for_distribute(ScaleAcrossClusterStates &states, const char *step_id) {
    for (;;) {
        if (!states.isPending()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s all StepArrived responses received\n", step_id);
            break;
        }
        states.wait();
        if (!states.timer().armed()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s timeout waiting for StepArrived\n", step_id);
            // Affects only clusters still SENT, so an answer that arrived just as the timer ran
            // out keeps its RECEIVED state.
            states.timeout();
            break;
        }
    }
    // Cancelled before the event is reset below, so that the timer does not post it again
    // afterwards. A post left over from this exchange would end the first wait() of the next one
    // at once.
    states.timer().cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", states.name().chars());
    Event &ev = states.event();
    ev.lock();
    if (!ev.posted()) ev.do_post(0);
    ev.reset();
    ev.unlock();
    dprintfx(D_FULLDEBUG, "SA: Distribute: step %s is ready\n", step_id);
}
