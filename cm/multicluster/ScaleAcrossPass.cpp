// Scale-across synchronization of the dispatch cycles of a scale-across set.
//
// Main cluster: once per dispatch cycle (right after the inventory) every
// local cluster of the dispatch-cycle table that is up is ordered to
// synchronize on the cycle, and before each scale-across step the clusters
// that hold the step are ordered to synchronize on it (the others stay on
// the cycle); each time the main cluster waits half the scale-across
// time-out (at least one second) for their MetaResponseSynchronize; the
// silent ones are handed to the cluster-down thread. After its last pass it
// orders UnSynchronize to those that answered.
//
// Local cluster: a synchronized pass that reaches one of its scale-across
// steps first serves the step the main cluster is synchronized on when that
// step stands higher, and at the end of its cycle the local cluster waits
// for the main cluster's next order until it is released or its timer runs
// out. The answer to a Synchronize goes out once, from whichever of these
// calls comes first.
//
// Scheduling a scale-across step. Main cluster: each cycle distributes the
// idle scale-across jobs, waits for the local clusters' StepArrived and
// lists the clusters that hold one (the dispatch-cycle table); a step's
// turn synchronizes the clusters that hold it, asks each for its max
// sub-step now, lets the meta scheduler choose and orders the chosen ones
// to assign and start their parts. Local cluster: while the main cluster
// is synchronized on the step its turn executes the main cluster's orders
// one by one (offers now or at proposed future times, scheduling aid,
// assignment now or as a future top dog, start); after the pass an order
// still queued is answered empty. A step that cannot start now gets the
// earliest common start the local clusters' futures allow: the main
// cluster gathers their scheduling aids, searches their release times and
// keeps that start as a persistent top dog, ordering each chosen local
// cluster to assign its part then.
#include <algorithm>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/MetaResources.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/Distribute.h"
#include "cm/multicluster/ScaleAcrossPass.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/multicluster/ScaleAcrossTopDogSearchSpace.h"
#include "cm/model/ClassRec.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/Placement.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/SavedWindow.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/NSearch.h"
#include "cvapi/model/StepVars.h"

namespace {

// One name for two kinds of lock: the process object's, which covers the synchronization flag, the
// synchronized step id and the cycle table, and each step's own, which covers that step's cluster
// states.
const char kSaLock[] = "_scale_across_lock";
const char kCollection[] = "JobStartPreemptCollection";

const char *target_of(const string &id) { return id.length() != 0 ? id.chars() : "[dispatch cycle]"; }

// Takes a reference on each cluster in the list. Where a state table is walked directly, this is
// done before its lock is given up, so that the pointers stay good afterwards.
void hold(std::vector<CvMCluster *> &v, const char *tag) {
    for (CvMCluster *c : v) c->get_ref(tag);
}

// Also empties the list, so calling it for a list that was never filled does nothing. The end of a
// step's turn on the main cluster relies on that when the turn was skipped before the clusters
// were gathered.
void release(std::vector<CvMCluster *> &v, const char *tag) {
    for (CvMCluster *c : v) c->rel_ref(tag);
    v.clear();
}

// One order in a MetaCmd of its own to the cluster.
void send_order(MetaData *order, CvMCluster *c) {
    // One order object may be passed here for several clusters in turn. The caller keeps its own
    // reference on it until the last of these calls has been made.
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->addMetaData(order);
    tx->queueTo(c);
}

// Flag and step id are read under one lock, so that they belong to the same moment. `on` is filled
// even when the answer is false. A true answer with an empty id means that the synchronization is
// on the dispatch cycle as a whole.
bool synchronized(cm *p, string *on = nullptr) {
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    const bool yes = p->_scale_across_synchronized;
    if (on != nullptr) *on = p->_scale_across_sync_step;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    return yes;
}

// Ends the synchronization in this process alone: no message goes out. Clearing flag and id under
// one lock keeps a reader from seeing a step id without its synchronization, and the loops that
// ask synchronized() after a wait then come to their end.
void free_synchronization(cm *p) {
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_synchronized = false;
    p->_scale_across_sync_step = string();
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
}

bool is_scale_across(cmStep *s) {
    return s != nullptr && (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0;
}

// The step this cycle already gave its turn under the current step
// synchronization (negotiator thread only): a later step of the same pass
// waits for the next order instead of serving it twice.
string &served_step() {
    // The value outlives the cycle, so it has to be cleared by hand:
    // initializeScaleAcrossIdleStepHash does it at the start, and waitScaleAcrossStepRelease when
    // the main cluster has moved on.
    static string id;
    return id;
}

// Answers every order still queued for the step, so that the main cluster
// waits for none of them: a ScheduleMaxSubStep with no offer, a
// SchedulingAid with an empty aid; any other order is only logged.
void answer_left_orders(cmStep *step, ScaleAcrossStepData *d, const char *fn);

}  // namespace

// ---- main cluster ------------------------------------------------------------------

void Hard::synchronizeWithLocalClusters(cmStep *step) {
    // A null step means the dispatch cycle itself. The caller is held here until the clusters
    // asked have answered or the wait is over. In both cases the synchronized flag is set at the
    // end, so a silent cluster delays the turn but does not prevent it.
    static const char *const fn = "void Hard::synchronizeWithLocalClusters(cmStep*)";
    cm *p = cm::thecm;
    if (p == nullptr) return;
    ScaleAcrossClusterStates &cycle = p->_scale_across_cycle_states;

    // 1.
    std::vector<CvMCluster *> arrived, toSync;
    // For a step two lists are needed. `toSync` takes the clusters that are in state RECEIVED in
    // the cycle table, which says who is asked; `arrived` takes those that hold the step, which
    // says what they are asked. The lists come from two tables under two locks, taken one after
    // the other and not nested.
    if (step != nullptr) {
        ScaleAcrossStepData *d = step->_scale_across_step_data;
        if (d != nullptr) {
            CV_READ_LOCK(step->_scale_across_lock, kSaLock);
            for (StepCluster *e : d->_arrival_states.entries())
                if (e->state() == ScaleAcross::RECEIVED) arrived.push_back(e->cluster());
            hold(arrived, fn);
            CV_UNLOCK(step->_scale_across_lock, kSaLock);
        }
        CV_READ_LOCK(p->_scale_across_lock, kSaLock);
        for (StepCluster *e : cycle.entries())
            if (e->state() == ScaleAcross::RECEIVED) toSync.push_back(e->cluster());
        hold(toSync, fn);
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
    } else {
        CV_READ_LOCK(p->_scale_across_lock, kSaLock);
        for (StepCluster *e : cycle.entries())
            if (e->cluster()->flagIsSet(CvMCluster::MC_MARKED_UP)) toSync.push_back(e->cluster());
        hold(toSync, fn);
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
    }

    // 2.
    if (toSync.empty()) {
        // Left before the timer, the step id or the flag is touched. `toSync` is empty here, so
        // only `arrived` has references to give back.
        dprintfx(D_NEGOTIATE, "SA: No synchronization required in this dispatch cycle\n");
        release(arrived, fn);
        return;
    }

    // 3.
    const string id = step != nullptr ? step->id() : string();
    MetaOrderSynchronize *cycle_order = new MetaOrderSynchronize();
    // Both orders are made even if one of them will not be needed. The references taken here keep
    // them through the sending loop, and giving them back after it also disposes of an order that
    // went to nobody.
    cycle_order->get_ref(fn);
    MetaOrderSynchronize *step_order = new MetaOrderSynchronize();
    step_order->_step_id = id;
    step_order->get_ref(fn);

    // 4.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_sync_step = id;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    dprintfx(D_NEGOTIATE, "SA: Synchronize with locals on %s\n", target_of(id));

    // 5.
    std::vector<MetaOrderSynchronize *> orders;
    for (CvMCluster *c : toSync) {
        // Suppose clusters A and B are in `toSync` and only A holds the step. A gets the order
        // with the step's id, B the one with an empty id, which keeps it on the cycle. Both are
        // waited for.
        const bool holds = std::find(arrived.begin(), arrived.end(), c) != arrived.end();
        orders.push_back(holds ? step_order : cycle_order);
        dprintfx(D_NEGOTIATE, "SA:     synchronizing with cluster %s on %s\n", c->name().chars(),
                 target_of(orders.back()->_step_id));
    }

    // 6.
    for (size_t i = 0; i < toSync.size(); ++i) {
        // The state has to be SENT before the order leaves. The other way round, a quick answer
        // could be recorded first and then be overwritten with SENT, and the wait below would go
        // on for an answer that is already here.
        CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
        cycle.state(toSync[i], ScaleAcross::SENT);
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
        send_order(orders[i], toSync[i]);
    }
    cycle_order->rel_ref(fn);
    step_order->rel_ref(fn);

    // 7. Half the time-out, but never less than a second (a time-out of
    // one second would otherwise give no time at all).
    const int wait = std::max(1, CvMCluster::scale_across_wait() / 2);
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    // Any earlier run is cancelled first, so that the full span counts from now. A time-out of 5
    // gives 2 seconds by whole-number division; a time-out of 1 gives 0, which is raised to 1.
    cycle.timer().cancel();
    cycle.timer().enable(static_cast<long>(wait) * 1000, &cycle.event());
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", cycle.name().chars(),
             wait);

    // 8.
    while (cycle.isPending()) {
        dprintfx(D_FULLDEBUG, "SA: Synchronize: not all synchronize responses arrived\n");
        cycle.wait();
        // The wait can end for one answer while others are still out, hence the loop. The timer
        // tells the cases apart: still armed means that something came and isPending is asked
        // again; no longer armed means that the time is up, and timeout() deals with the clusters
        // still pending.
        if (!cycle.timer().armed()) {
            dprintfx(D_FULLDEBUG, "SA: Synchronize: timeout waiting for synchronize responses\n");
            cycle.timeout();
            break;
        }
    }
    if (!cycle.isPending()) dprintfx(D_FULLDEBUG, "SA: Synchronize: all synchronize responses arrived\n");

    // 9.
    if (step == nullptr) p->_scale_across_cycle_time = time(nullptr);

    // 10.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_synchronized = true;
    cycle.timer().cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", cycle.name().chars());
    // Posting the event if it is not yet posted wakes a thread that still waits on it. The reset
    // after that makes the next wait start afresh instead of returning at once on a leftover post.
    Event &ev = cycle.event();
    ev.lock();
    if (!ev.posted()) ev.do_post(0);
    ev.reset();
    ev.unlock();
    CV_UNLOCK(p->_scale_across_lock, kSaLock);

    release(arrived, fn);
    release(toSync, fn);
}

void Hard::unsynchronizeWithLocalClusters() {
    static const char *const fn = "void Hard::unsynchronizeWithLocalClusters()";
    cm *p = cm::thecm;
    if (p == nullptr) return;
    // 1.
    MetaOrderUnSynchronize *order = new MetaOrderUnSynchronize();
    // One order serves the transactions to all the clusters answered. This reference keeps it
    // until the last is queued, and disposes of it when there was none to send it to.
    order->get_ref(fn);
    // 2.
    std::vector<CvMCluster *> answered;
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    for (StepCluster *e : p->_scale_across_cycle_states.entries())
        if (e->state() == ScaleAcross::RECEIVED) answered.push_back(e->cluster());
    hold(answered, fn);
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    // 3.
    for (size_t i = 0; i < answered.size(); ++i) {
        dprintfx(D_NEGOTIATE, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i),
                 answered[i]->name().chars());
        send_order(order, answered[i]);
    }
    release(answered, fn);
    // 4.
    order->rel_ref(fn);
    // Clears the main cluster's own flag and step id, also when no cluster was told, so that no
    // synchronization is left standing from a cycle nobody answered in.
    free_synchronization(p);
}

// ---- local cluster -----------------------------------------------------------------

bool Hard::synchronizedWithMainCluster() {
    cm *p = cm::thecm;
    return p != nullptr && synchronized(p);
}

// Builds this cycle's table from step id to step, in which getScaleAcrossSynchronizeStep finds the
// step the main cluster names. The old table goes first, with its references. served_step is
// cleared as well, so that a step served in the last cycle can have a turn in this one.
void Hard::initializeScaleAcrossIdleStepHash() {
    static const char *const fn = "void Hard::initializeScaleAcrossIdleStepHash()";
    cm *p = cm::thecm;
    if (p == nullptr) return;
    p->clearScaleAcrossIdleSteps();
    served_step() = string();
    BTreeManager<cmStep, cmStep> &queue = p->global_wait_queue;
    queue.lock().pr();
    {
        // The walk has a block of its own so that the path into the tree is gone before the
        // queue's lock is given up.
        BTreePath walk(&queue.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            // An id that is already in the table is passed over, so that each table entry stands
            // for exactly one reference.
            if (!is_scale_across(s) || p->_scale_across_idle_steps.contains(s->id())) continue;
            s->get_ref(fn);
            p->_scale_across_idle_steps.insert(s->id(), s);
        }
    }
    queue.lock().v();
}

void Hard::respondToMainWithSynchronization() {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    // 1.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    if (p->_scale_across_sync_step.length() != 0)
        dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized on %s\n", p->_scale_across_sync_step.chars());
    else
        dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized on [dispatch cycle]\n");
    // 2. Cleared under the lock: the answer goes out once per order.
    const bool pending = p->_scale_across_sync_response_pending;
    p->_scale_across_sync_response_pending = false;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    // With no order pending nothing is sent, which is why the waiting loops can call this on each
    // round: the first call after an order answers it, later ones only log. The message is built
    // and queued without the lock.
    if (!pending) return;
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->addMetaData(new MetaResponseSynchronize());
    tx->queueMainCM();
    dprintfx(D_FULLDEBUG, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
}

// Gives null in three cases: no synchronization, synchronization on the cycle as a whole, and a
// step that is not in this cycle's table. Callers tell them apart by asking synchronized() again.
cmStep *Hard::getScaleAcrossSynchronizeStep() {
    cm *p = cm::thecm;
    if (p == nullptr) return nullptr;
    string on;
    if (!synchronized(p, &on) || on.length() == 0) return nullptr;
    cmStep **found = p->_scale_across_idle_steps.lookup(on);
    if (found != nullptr) return *found;
    dprintfx(
        D_FULLDEBUG,
        "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing synchronization.\n",
        on.chars());
    // A step that is not in the table cannot get a turn here, so the cluster lets go of the
    // synchronization at once rather than sit on it until the timer runs out.
    free_synchronization(p);
    return nullptr;
}

// Waits only while the synchronization is on the cycle. If there is none, or it already names a
// step, the method returns at once and the caller's loop looks again.
void Hard::waitNextScaleAcrossSynchronizeStep() {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    string on;
    if (!synchronized(p, &on)) {
        dprintfx(D_NEGOTIATE, "SA: unsynchronize [dispatch cycle]\n");
        return;
    }
    if (on.length() != 0) return;
    dprintfx(D_NEGOTIATE, "SA: synchronize requested on [dispatch cycle]\n");
    ScaleAcrossClusterStates &cycle = p->_scale_across_cycle_states;
    cycle.wait();
    // An UnSynchronize cancels the timer too: only a timer that ran out
    // while the cycle synchronization stands is a time-out.
    if (!cycle.timer().armed() && synchronized(p, &on) && on.length() == 0) {
        dprintfx(D_FULLDEBUG, "SA: timed out waiting for synchronize order\n");
        free_synchronization(p);
    }
}

// Finds out whether the step the main cluster is on must come before `current`. A lower
// queuePosition stands higher. With `current` at 7, a synchronized step at 3 is returned, one at 9
// gives null, and one at 7 gives `current`. Null also means that the synchronization is over.
cmStep *Hard::getNextScaleAcrossSynchronizeStep(cmStep *current) {
    cm *p = cm::thecm;
    // 1.
    dprintfx(D_FULLDEBUG, "SA: cm_step = %s queuePosition = %d\n", current->id().chars(),
             current->queuePosition);
    // 2.
    cmStep *sync = nullptr;
    // The answer goes out first in each round, because the main cluster is waiting for it. If the
    // named step turns out to be unknown, getScaleAcrossSynchronizeStep has ended the
    // synchronization, the wait returns at once, and the next round leaves through the null
    // return.
    for (;;) {
        respondToMainWithSynchronization();
        if (!synchronized(p)) return nullptr;
        sync = getScaleAcrossSynchronizeStep();
        if (sync != nullptr) break;
        waitNextScaleAcrossSynchronizeStep();
    }
    // 3.
    dprintfx(D_FULLDEBUG, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
             sync->id().chars(), sync->queuePosition, current->id().chars(), current->queuePosition);
    // 4.
    if (sync->queuePosition < current->queuePosition) {
        dprintfx(D_FULLDEBUG,
                 "SA: synchronizing on step %s queue_position %d which is above current step %s "
                 "queue_position %d\n",
                 sync->id().chars(), sync->queuePosition, current->id().chars(), current->queuePosition);
        return sync;
    }
    if (sync->queuePosition > current->queuePosition) {
        dprintfx(D_FULLDEBUG,
                 "SA: synchronizing on step %s queue_position %d which is below current step %s "
                 "queue_position %d\n",
                 sync->id().chars(), sync->queuePosition, current->id().chars(), current->queuePosition);
        return nullptr;
    }
    dprintfx(D_FULLDEBUG, "SA: synchronizing on step %s queue_position %d which is the current step\n",
             sync->id().chars(), sync->queuePosition);
    return current;
}

// Gives the steps the main cluster asks for and that stand above `step` their turns first, and
// returns when the pass may go on with `step` itself. It may stay here for several steps and for
// as long as the main cluster keeps the synchronization.
void Hard::processScaleAcrossSynchronization(cmStep *step, int &index, cmReservation *reservation) {
    cm *p = cm::thecm;
    if (p == nullptr || step == nullptr) return;
    // 1.
    if (!synchronized(p)) {
        dprintfx(D_FULLDEBUG, "SA: LOCAL is not synchronized\n");
        return;
    }
    // 2.
    respondToMainWithSynchronization();
    if (!is_scale_across(step)) {
        dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized, step %s is not scale-across\n", step->id().chars());
        return;
    }
    dprintfx(D_FULLDEBUG,
             "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
             step->id().chars());
    // 3.
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    for (;;) {
        cmStep *s = getNextScaleAcrossSynchronizeStep(step);
        // The main cluster is still on a step that has had its turn. The step is not scheduled
        // again; orders still coming for it get empty answers until the main cluster moves on, and
        // then the next named step is asked for.
        if (s != nullptr && s != step && served_step().cmp(s->id()) == 0) {
            waitScaleAcrossStepRelease(s);
            continue;
        }
        if (s != nullptr) served_step() = s->id();
        // A top dog left from an earlier cycle still holds resources for this step. They are given
        // up before the step is scheduled anew, so that it does not compete with its own
        // reservation.
        if (s != nullptr && s->_top_dog != nullptr) {
            dprintfx(D_NEGOTIATE,
                     "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization on "
                     "step.\n",
                     s->id().chars());
            TopDog *td = nullptr;
            for (int i = 0; i < p->_resource_allocations.size() && td == nullptr; ++i) {
                TopDog *t = dynamic_cast<TopDog *>(p->_resource_allocations[i]);
                if (t != nullptr && t->step == s) td = t;
            }
            if (td != nullptr)
                removeTopDogConsumer(td);
            else
                dprintfx(
                    D_ALWAYS,
                    "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                    __PRETTY_FUNCTION__, s->id().chars());
        } else if (s != nullptr) {
            // For a step that is no top dog the planned starts of other work are reported 120
            // seconds early: a start 500 seconds ahead becomes 380 in scale_across_aid_deltas.
            // Setting _previous_t_now to 0 makes the next scheduling aid count from this cluster's
            // own clock.
            s->_top_dog_fudge = 120;
            if (s->_scale_across_step_data != nullptr) s->_scale_across_step_data->_previous_t_now = 0;
        }
        if (s == nullptr || s == step) return;
        // The collection's lock is taken before the step's, and they are given up in the opposite
        // order. The step's lock is taken in a form that can later be promoted to write.
        CV_READ_LOCK(jc->lock(), kCollection);
        s->step_lock().pr_promote();
        // A copy, so that the turn of the step served in between does not move the index of the
        // pass that is under way.
        int at = index;
        do_dispatching_schedule_step(s, at, reservation);
        do_dispatching_post_schedule_step(s);
        CV_STEP_UNLOCK(s);
        CV_UNLOCK(jc->lock(), kCollection);
        waitScaleAcrossStepRelease(s);
    }
}

// Keeps serving the main cluster for as long as the synchronization stands. On the cycle it waits
// for the next order; on a named step it gives that step one turn and then waits for its release.
// The loop ends when the synchronization is freed, by order or by time-out.
void Hard::serveScaleAcrossSynchronization(long deadline) {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    while (synchronizedWithMainCluster()) {
        respondToMainWithSynchronization();
        cmStep *named = getScaleAcrossSynchronizeStep();
        if (named == nullptr) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        // A step that had its turn in the pass before is not dispatched a second time; what
        // remains is to answer its late orders and wait.
        if (served_step().cmp(named->id()) != 0) {
            // The step goes through the normal dispatching code by way of a queue that holds
            // nothing else, sorted by the same rule as the global queue. It is taken out again
            // before this queue goes out of scope.
            BTreeManager<cmStep, cmStep> one(p->global_wait_queue.tree().compare());
            one.enqueue(named);
            do_dispatching(one, deadline, nullptr);
            one.dequeue(named);
        }
        waitScaleAcrossStepRelease(named);
    }
}

// Returns when the main cluster ends the synchronization or turns to another step, or when the
// step's timer runs out. A step without scale-across data has no state to wait on and returns at
// once.
void Hard::waitScaleAcrossStepRelease(cmStep *step) {
    static const char *const fn = "void Hard::waitScaleAcrossStepRelease(cmStep*)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step != nullptr ? step->_scale_across_step_data : nullptr;
    if (p == nullptr || d == nullptr) return;
    for (;;) {
        string on;
        // The id is compared on each round, because the main cluster can go from one step straight
        // to the next without an UnSynchronize in between.
        if (!synchronized(p, &on) || on.cmp(step->id()) != 0) break;
        // The step had its turn: an order that comes after it gets an
        // empty answer.
        answer_left_orders(step, d, fn);
        d->_scheduling_states.wait();
        if (!d->_timer.armed() && synchronized(p, &on) && on.cmp(step->id()) == 0) {
            dprintfx(D_FULLDEBUG, "SA: timed out waiting for orders on step %s. Releasing synchronization.\n",
                     step->id().chars());
            free_synchronization(p);
            break;
        }
    }
    // From here on the same step may be named again, and it will then get a real turn rather than
    // empty answers.
    served_step() = string();
}

void cm::clearScaleAcrossIdleSteps() {
    static const char *const fn = "void cm::clearScaleAcrossIdleSteps()";
    // The references go before the table is cleared, since afterwards nothing here leads to the
    // steps any more.
    for (auto it = _scale_across_idle_steps.begin(); it != _scale_across_idle_steps.end(); ++it)
        it->value->rel_ref(fn);
    _scale_across_idle_steps.clear();
}

// ---- pieces without pass state --------------------------------------------------------

ScaleAcrossLocalAccumulator::~ScaleAcrossLocalAccumulator() { delete _accumulator; }

// Keeps a cluster's offers in ascending order of _start_time_delta with one offer for each delta;
// a later offer for the same delta takes the place of the earlier one.
void scale_across_save_offer(ClusterMetaResourceAllocations *entry, MetaResourceAllocation *offer) {
    static const char *const fn =
        "void scale_across_save_offer(ClusterMetaResourceAllocations*, MetaResourceAllocation*)";
    // Taken before the old offer is given back, so that saving the same object twice does not
    // destroy it on the way.
    offer->get_ref(fn);
    std::vector<MetaResourceAllocation *> &offers = entry->_offers;
    for (MetaResourceAllocation *&held : offers)
        if (held->_start_time_delta == offer->_start_time_delta) {
            dprintfx(D_FULLDEBUG, "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                     offer->_start_time_delta);
            held->rel_ref(fn);
            held = offer;
            return;
        }
    offers.push_back(offer);
    // The new offer moves down from the end until its left neighbour is not later. With offers at
    // 0 and 600, one at 300 is appended as 0, 600, 300 and needs one swap to give 0, 300, 600.
    for (size_t i = offers.size() - 1;
         i > 0 && offers[i - 1]->_start_time_delta > offers[i]->_start_time_delta; --i)
        std::swap(offers[i - 1], offers[i]);
}

namespace {

// Keeps the order in which values were first seen. Sorting is left to the main cluster, which
// merges the lists of several clusters anyway.
void append_once(Vector<int> &v, int x) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == x) return;
    v.insert(x);
}

}  // namespace

void scale_across_aid_deltas(time_t t_now, time_t top_dog_start, int fudge,
                             const std::vector<std::pair<long, long>> &holders, Vector<int> &consume,
                             Vector<int> &release) {
    // The nearest time that is of use for planning: 120 seconds from now, or the step's own
    // top-dog start if that comes sooner. With t_now 1000 and a top-dog start of 0 it is 1120;
    // with a start of 1050 it is 1050.
    const long horizon = (top_dog_start > t_now && top_dog_start < t_now + 120) ? top_dog_start : t_now + 120;
    for (const auto &h : holders) {
        if (h.first > horizon) {
            // With t_now 1000, horizon 1120 and fudge 120, work that starts at 1300 gives a
            // consumption at 180. With the horizon at 1050, a start at 1100 gives -20, and such a
            // time before now is left out.
            const long d = h.first - t_now - fudge;
            if (d >= 0) append_once(consume, static_cast<int>(d));
        }
        // A release earlier than the horizon is moved up to it. With t_now 1000 and horizon 1120,
        // an end at 1050 is reported as 120, an end at 2000 as 1000. So each holder yields a
        // release time, whether or not it yields a consumption.
        const long e = h.second > horizon ? h.second : horizon;
        append_once(release, static_cast<int>(e - t_now));
    }
}

// The key must match exactly: 0 stands for a start now, other keys are absolute times. The
// placement returned still belongs to the step's list and is gone after
// scale_across_clear_local_placements.
ScaleAcrossLocalAccumulator *scale_across_local_placement(ScaleAcrossStepData *d, time_t key) {
    for (ScaleAcrossLocalAccumulator *a : d->_local_accumulators)
        if (a->_start_time == key) return a;
    return nullptr;
}

void scale_across_clear_local_placements(ScaleAcrossStepData *d) {
    for (ScaleAcrossLocalAccumulator *a : d->_local_accumulators) delete a;
    d->_local_accumulators.clear();
}

namespace {

// Which MAX_TOP_DOGS limit keeps the step from becoming a top dog: 0 none,
// 1 the global one, 2 its class's.
int top_dog_limit(cmStep *step) {
    // The global limit is asked first, so a step that is stopped by both gets 1. A limit counts as
    // reached at equality: with MAX_TOP_DOGS at 2 and two top dogs present, a third is refused. A
    // step without a class record is bound by the global limit alone.
    cm *p = cm::thecm;
    if (p != nullptr && p->countOfTopDogs() >= p->MAX_TOP_DOGS) return 1;
    ClassRec *c = step->_class_rec;
    if (c != nullptr && c->top_dogs >= c->max_top_dogs) return 2;
    return 0;
}

// The limit's text with `lead` before it ("" for the limit alone).
string top_dog_limit_text(cmStep *step, int limit, const char *lead) {
    string text;
    cm *p = cm::thecm;
    ClassRec *c = step->_class_rec;
    // Limit 2 comes from top_dog_limit only when the step has a class record, so `c` can be used
    // in that branch without a test. Limit 0 leaves the text empty.
    if (limit == 1)
        dprintfToBuf(text, D_NOHEADER, "%sGlobal MAX_TOP_DOGS limit of %d reached.\n", lead, p->MAX_TOP_DOGS);
    else if (limit == 2)
        dprintfToBuf(text, D_NOHEADER, "%sMAX_TOP_DOGS limit of %d reached for class \"%s\".\n", lead,
                     c->max_top_dogs, c->name());
    return text;
}

// Under the process object's "_scale_across_lock": the role of this
// cluster in scale-across scheduling.
bool role_main() {
    CvCluster *cl = CvConfigTree::cluster();
    // A cluster on which scale-across is not configured has neither role;
    // schedule_scale_across_step then logs that it skips the step.
    return cl != nullptr && cl->scale_across_configured() && cl->isScaleAcrossMain();
}

bool role_local() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->scale_across_configured() && cl->isScaleAcrossLocal();
}

// Wakes whoever waits on the step's event and leaves it unposted.
void settle_event(Event &ev) {
    ev.lock();
    if (!ev.posted()) ev.do_post(0);
    ev.reset();
    ev.unlock();
}

// An envelope for the main cluster in a MetaCmd of its own.
void answer_main(cmStep *step, MetaData *answer) {
    MetaResponseForScheduling *env = new MetaResponseForScheduling();
    // The answers built by the callers are not given a step id, so it is the envelope that says
    // which step they are about.
    env->_step_id = step->id();
    env->setMetaData(answer);
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->addMetaData(env);
    tx->queueMainCM();
}

void answer_left_orders(cmStep *step, ScaleAcrossStepData *d, const char *fn) {
    // Takes orders until the queue is empty and gives back each one's reference. An assignment or
    // a start found here is not carried out, because the step's turn is over.
    while (MetaData *m = d->popMetaData(d->_scheduling_states)) {
        dprintfx(D_FULLDEBUG, "SA: processing %s for %s\n", m->type_name(), step->id().chars());
        if (m->sub_type() == MetaOrderScheduleMaxSubStep::TYPE)
            answer_main(step, new MetaResponseMaxSubStep());
        else if (m->sub_type() == MetaOrderSchedulingAid::TYPE)
            answer_main(step, new MetaResponseSchedulingAid());
        else
            dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", fn,
                     m->type_name(), step->id().chars());
        m->rel_ref(fn);
    }
}

// A top dog of the step at virtual space `space` that outlives the
// dispatch cycle, made effective (listed, counted, on the timeline).
TopDog *persistent_top_dog(cmStep *step, int space) {
    // Space, start time and the persistent mark are filled in, and the step is linked to its top
    // dog, before recordUsage makes it effective. The start is the time the space stands for, so
    // the space must have been moved to its final place beforehand.
    TopDog *td = new TopDog(step);
    td->virtualSpace = space;
    td->setStartTime(virtual_spaces().timeOf(space));
    td->persistent = true;
    step->_top_dog = td;
    td->recordUsage();
    return td;
}

// Searches the process object's list of allocations, as that list is what removeTopDogConsumer's
// callers work from. Null means that it has no top dog for this step.
TopDog *top_dog_of(cmStep *step) {
    cm *p = cm::thecm;
    for (int i = 0; i < p->_resource_allocations.size(); ++i) {
        TopDog *t = dynamic_cast<TopDog *>(p->_resource_allocations[i]);
        if (t != nullptr && t->step == step) return t;
    }
    return nullptr;
}

}  // namespace

// ---- main cluster: the cycle --------------------------------------------------------

void Hard::schedule_scale_across_step(cmStep *step) {
    if (role_main()) {
        dprintfx(D_NEGOTIATE, "SA: This cluster is the MAIN cluster.\n");
        schedule_scale_across_step_main(step);
    } else if (role_local()) {
        dprintfx(D_NEGOTIATE, "SA: This cluster is a LOCAL cluster.\n");
        schedule_scale_across_step_local(step);
    } else {
        dprintfx(D_ALWAYS, "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
                 step->id().chars());
    }
}

// Prepares the main cluster's cycle in stages: empty the cycle table, collect the waiting
// scale-across steps, hand out their jobs, wait for the arrivals, and enter the clusters that hold
// a step. synchronizeWithLocalClusters(nullptr) then works on the table this leaves behind.
void Hard::initializeScaleAcrossStepsMain() {
    static const char *const fn = "void Hard::initializeScaleAcrossStepsMain()";
    cm *p = cm::thecm;
    if (p == nullptr) return;
    // 1.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_cycle_states.clear();
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    // 2.
    std::vector<cmStep *> steps;
    BTreeManager<cmStep, cmStep> &queue = p->global_wait_queue;
    // The queue is locked only while the steps are collected. The references taken here let the
    // handing out and the waiting, which can take long, run without that lock.
    queue.lock().pr();
    {
        BTreePath walk(&queue.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            if (!is_scale_across(s)) continue;
            s->get_ref(fn);
            steps.push_back(s);
        }
    }
    queue.lock().v();
    // Every job is sent on its way before the first wait begins, so that the waits for the
    // different steps overlap instead of adding up.
    for (cmStep *s : steps) {
        if (s->_scale_across_step_data == nullptr) s->initializeScaleAcrossStepData();
        distribute_job(s->cmjob());
    }
    // 3.
    for (cmStep *s : steps)
        if (s->_scale_across_step_data != nullptr) s->waitForDistribute();
    // 4.
    for (cmStep *s : steps) {
        prepare_scale_across_step_main(s);
        s->rel_ref(fn);
    }
}

// Enters the clusters on which this step has arrived in the cycle table, as NOT_SENT. A cluster
// that holds none of the steps stays out of the table and is not asked to synchronize.
void Hard::prepare_scale_across_step_main(cmStep *step) {
    static const char *const fn = "void Hard::prepare_scale_across_step_main(cmStep*)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->_scale_across_step_data;
    if (p == nullptr || d == nullptr) return;
    // 1.
    std::vector<CvMCluster *> arrived = d->_arrival_states.clustersIn(ScaleAcross::RECEIVED);
    hold(arrived, fn);
    // 2.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    for (CvMCluster *c : arrived) p->_scale_across_cycle_states.state(c, ScaleAcross::NOT_SENT);
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    release(arrived, fn);
}

// ---- main cluster: one exchange ------------------------------------------------------

void scale_across_send(cmStep *step, CvMCluster *c, MetaData *env) {
    ScaleAcrossClusterStates &states = step->getScaleAcross()->_scheduling_states;
    // Marked SENT before the order is queued, so that an answer or a failure that comes quickly is
    // not overwritten. If queueTo fails, postFailure records it, and scale_across_collect does not
    // have to wait for a cluster that got no order.
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    states.state(c, ScaleAcross::SENT);
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->addMetaData(env);
    if (!tx->queueTo(c)) {
        CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
        states.postFailure(c);
        CV_UNLOCK(step->_scale_across_lock, kSaLock);
    }
}

// Belongs between two exchanges: after the states of the old one are cleared and before the first
// order of the new one goes out. Later it could throw away answers that are wanted.
void scale_across_drop_left_answers(cmStep *step) {
    static const char *const fn = "void scale_across_drop_left_answers(cmStep*)";
    ScaleAcrossStepData *d = step->getScaleAcross();
    while (MetaData *m = d->popMetaData(d->_scheduling_states)) {
        dprintfx(D_FULLDEBUG, "SA: drop %s for %s: it came after its exchange ended\n", m->type_name(),
                 step->id().chars());
        m->rel_ref(fn);
    }
}

MetaOrderForScheduling *scale_across_order_for(cmStep *step, MetaData *order) {
    MetaOrderForScheduling *env = new MetaOrderForScheduling();
    env->_step_id = step->id();
    env->setMetaData(order);
    // This reference belongs to the caller. The one envelope is sent to several clusters, and the
    // caller gives the reference back after the last of them.
    env->get_ref("scale_across_order_for");
    return env;
}

// Passes the offers in an answer to `use`, one after another, with the entry of the cluster they
// came from. An answer of another kind, or one without an origin, is passed over. Each offer gets
// its cluster's name first, so that it can be told apart once the offers of several clusters are
// mixed.
void scale_across_each_offer(
    ScaleAcrossStepData *d, MetaData *answer,
    const std::function<void(ClusterMetaResourceAllocations *, MetaResourceAllocation *)> &use) {
    MetaResponseMaxSubStep *offers = dynamic_cast<MetaResponseMaxSubStep *>(answer);
    CvMCluster *origin = answer->originCluster();
    if (offers == nullptr || origin == nullptr) return;
    ClusterMetaResourceAllocations *entry = d->_cluster_resources.do_get(origin);
    ContextList<MetaResourceAllocation>::cursor_t c = nullptr;
    for (MetaResourceAllocation *a = offers->_max_sub_steps.next(c); a != nullptr;
         a = offers->_max_sub_steps.next(c)) {
        a->_cluster_name = origin->name();
        use(entry, a);
    }
}

// Gives the exchange the full scale-across time-out from now, whatever was left of an earlier run.
// Synchronizing uses half of it, on the cycle's timer rather than the step's.
void scale_across_arm_timer(cmStep *step) {
    ScaleAcrossStepData *d = step->getScaleAcross();
    const int wait = CvMCluster::scale_across_wait();
    d->_timer.cancel();
    d->_timer.enable(static_cast<long>(wait) * 1000L, &d->_event);
}

// Runs until no cluster is pending or the step's timer has run out, and hands each answer to
// `take`. The timer must be armed beforehand, because a wait that ends with the timer unarmed
// counts as a time-out. `take` needs a reference of its own for what it keeps, since the answer is
// given back right after it.
void scale_across_collect(cmStep *step, const std::function<void(MetaData *)> &take) {
    static const char *const fn = "void scale_across_collect(cmStep*, std::function<void(MetaData*)>)";
    ScaleAcrossStepData *d = step->getScaleAcross();
    ScaleAcrossClusterStates &states = d->_scheduling_states;
    const char *sid = step->id().chars();
    for (;;) {
        MetaData *m = d->popMetaData(states);
        if (m == nullptr) {
            if (!states.isPending()) {
                // Looked at a second time on purpose: the last answer may have been queued after
                // the first look and before isPending turned false. Without this it would be lost
                // to the exchange.
                m = d->popMetaData(states);
                if (m == nullptr) {
                    dprintfx(D_FULLDEBUG, "SA: everything arrived for %s\n", sid);
                    return;
                }
            } else {
                states.wait();
                // A time-out ends the exchange but does not undo it. What was taken so far stays,
                // and the caller works with the clusters that answered in time.
                if (!d->_timer.armed()) {
                    dprintfx(D_FULLDEBUG, "SA: timeout waiting on %s\n", sid);
                    states.timeout();
                    return;
                }
                continue;
            }
        }
        dprintfx(D_FULLDEBUG, "SA: save %s for later processing\n", m->type_name());
        take(m);
        m->rel_ref(fn);
    }
}

// Splits the possible starts into regions within which a later start meets no further consumption
// during a run of `wc` seconds. Both lists must be sorted upwards. `first` holds the index at
// which each region begins, `boundary` the consumption that separates it from the next, so it is
// one shorter. An empty release list gives two empty lists.
void scale_across_regions(const std::vector<int> &release, const std::vector<int> &consume, long wc,
                          std::vector<int> &first, std::vector<int> &boundary) {
    first.clear();
    boundary.clear();
    if (release.empty()) return;
    first.push_back(0);
    for (size_t i = 0; i + 1 < release.size(); ++i)
        for (size_t k = 0; k < consume.size(); ++k) {
            const long c = consume[k];
            // With releases 0, 100, 300, a consumption at 250 and wc 200, a run from 0 ends at
            // 200, before it, while a run from 100 ends at 300 and meets it. So a new region
            // begins at index 1, and the regions are 0 to 0 and 1 to 2.
            if (release[i] + wc <= c && c < release[i + 1] + wc) {
                first.push_back(static_cast<int>(i + 1));
                boundary.push_back(static_cast<int>(k));
                // One boundary between two neighbouring starts is enough, even if several
                // consumptions fall between them.
                break;
            }
        }
}

// ---- main cluster: one step ---------------------------------------------------------

void Hard::schedule_scale_across_step_main(cmStep *step) {
    static const char *const fn = "void Hard::schedule_scale_across_step_main(cmStep*)";
    dprintfx(D_PERF_DETAIL, "schedule_scale_across_step_main: Entered\n");
    cm *p = cm::thecm;
    const char *sid = step->id().chars();
    ScaleAcrossStepData *d = step->getScaleAcross();

    // 1.
    if (step->_top_dog != nullptr) {
        dprintfx(
            D_NEGOTIATE,
            "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule it, releasing "
            "resources.\n",
            sid);
        // The reservation from the last cycle is given up before the step is looked at again, or
        // the step would find its own resources taken.
        if (TopDog *td = top_dog_of(step))
            removeTopDogConsumer(td);
        else
            dprintfx(D_ALWAYS,
                     "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                     fn, sid);
    } else {
        step->_top_dog_fudge = 0;
    }

    // 2.
    int max_nodes = 2147483647, max_tasks = 2147483647;
    // globalResource_check answers true when the step does not pass, hence the negation; it also
    // lowers the two maxima that are logged below.
    const bool now_possible = !globalResource_check(step, max_nodes, max_tasks);
    bool started = false, top_dog = false;
    std::vector<CvMCluster *> clusters;
    bool skip = false;
    if (!now_possible) {
        dprintfx(D_FULLDEBUG | D_NEGOTIATE,
                 "SA: global resources check did not pass for step %s. The maximum possible nodes = %d, max "
                 "possible "
                 "tasks = %d\n",
                 sid, max_nodes, max_tasks);
        // A step that can neither start now nor become a top dog gains nothing from an exchange.
        // The clusters are then not synchronized, `clusters` stays empty, and the turn goes
        // straight to its message and clean-up.
        skip = top_dog_limit(step) != 0;
    }

    if (!skip) {
        // 3.
        const int wait = CvMCluster::scale_across_wait();
        d->_timer.cancel();
        d->_timer.enable(static_cast<long>(wait) * 1000L, &d->_event);
        dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", sid, wait);
        // 4.
        synchronizeWithLocalClusters(step);
        step->getScaleAcrossActiveSynchronizedClusters(clusters);
        hold(clusters, fn);
        dprintfx(D_NEGOTIATE, "SA: Scheduling %s on following local clusters:\n", sid);
        for (CvMCluster *c : clusters) dprintfx(D_NEGOTIATE, "SA:     %s\n", c->name().chars());
        // 5.
        if (clusters.empty()) {
            string text;
            dprintfToBuf(text, D_NOHEADER, "No active clusters available for scale-across step %s\n", sid);
            dprintfx(D_ALWAYS, "SA: WARNING - %s", text.chars());
            SchedulingReasons::addReason(text);
        } else if (now_possible) {
            started = schedule_scale_across_now_main(step, clusters);
        }
    }

    if (!started) {
        // 6.
        SchedulingReasons::addReason(string("Not enough resources to start now.\n"));
        string text;
        for (const string &r : SchedulingReasons::reasons) text += r;
        SchedulingReasons::reasons.clear();
        dprintfx(D_LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", fn,
                 __LINE__, sid, 0);
        // The caller holds the step's lock in a form that can be promoted. Writing the message
        // needs the write lock, and the demotion right after it lets readers back in before the
        // long top-dog search.
        step->step_lock().promote();
        dprintfx(D_LOCKING, "%s: Promoted to Step write lock, value = %d\n", fn, 0);
        setQueryMessage(step, text, false);
        dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, __LINE__, sid, 0);
        step->step_lock().demote();
        // 7.
        const int limit = top_dog_limit(step);
        // Asked here again because the first time was only for a step that failed the global
        // check. A step that passed it but did not start can be at a limit as well.
        if (limit != 0) {
            const string why = top_dog_limit_text(step, limit, "This step can not become a top-dog. ");
            dprintfx(D_NEGOTIATE, "SA: TD %s", why.chars());
            SchedulingReasons::addReason(why);
        } else if (!clusters.empty()) {
            top_dog = schedule_scale_across_top_dog_main(step, clusters);
        }
        // 8.
        if (!top_dog) {
            dprintfx(D_NEGOTIATE, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", sid);
            // The 0 makes the next scheduling aid go out with a delta of -1, which tells the local
            // clusters to count from their own clocks, as there is no earlier top dog to refer to.
            d->_previous_t_now = 0;
        }
    }

    // 9.
    release(clusters, fn);
    // The timer is stopped before the event is settled. The other way round it could still run out
    // and post the event after the reset, and the next wait on this step would end too early.
    d->_timer.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", sid);
    settle_event(d->_event);
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    d->_scheduling_states.clear();
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    d->_cluster_resources.clear();
    dprintfx(D_FULLDEBUG, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
    dprintfx(D_PERF_DETAIL, "schedule_scale_across_step_main: Exiting(%d)\n", started ? 1 : 0);
    (void)p;
}

// Asks each cluster what it can give right now, lets the meta scheduler choose, and has the chosen
// parts assigned and started. False means either that the offers do not suffice or that the start
// failed; the caller then tries for a top dog.
bool Hard::schedule_scale_across_now_main(cmStep *step, std::vector<CvMCluster *> &clusters) {
    static const char *const fn =
        "bool Hard::schedule_scale_across_now_main(cmStep*, std::vector<CvMCluster*>&)";
    const char *sid = step->id().chars();
    ScaleAcrossStepData *d = step->getScaleAcross();
    ScaleAcrossClusterStates &states = d->_scheduling_states;

    // 1. An answer a local cluster sent too late for an earlier exchange
    // is no offer for this one.
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    states.clear();
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    d->_cluster_resources.clear();
    scale_across_drop_left_answers(step);

    // 2.
    MetaOrderScheduleMaxSubStep *order = new MetaOrderScheduleMaxSubStep();
    // A single delta of 0 asks for a start now; the local clusters need no virtual space for that.
    order->_proposed_start_time_deltas.insert(0);
    MetaOrderForScheduling *env = scale_across_order_for(step, order);

    // 3.
    for (CvMCluster *c : clusters) scale_across_send(step, c, env);
    // 4.
    env->rel_ref(fn);

    // 5.
    scale_across_collect(step, [&](MetaData *m) { scale_across_each_offer(d, m, scale_across_save_offer); });

    // 6.
    ContextList<MetaResourceAllocation> offers(0, 0, true), solution(0, 0, true);
    // Offers are kept by cluster and start time. Only those with delta 0 go into the choice, as an
    // offer for a later time says nothing about now.
    for (ClusterMetaResourceAllocations *e : d->_cluster_resources.entries())
        for (MetaResourceAllocation *a : e->_offers)
            if (a->_start_time_delta == 0) offers.insert_last(a);
    if (!MetaScheduler::schedule_step(step, offers, solution)) {
        dprintfx(D_NEGOTIATE, "SA: NO SOLUTION IN V0 :-(\n");
        return false;
    }
    dprintfx(D_NEGOTIATE, "SA: Solution found for step %s\n", sid);
    return MetaScheduler::assign_and_start_step_main(step, solution, 0);
}

// Gathers from each cluster when resources come free and when they are needed again, and leaves
// two sorted lists in the step data for the top-dog search. These are times relative to the cycle,
// so the clusters' clocks do not have to agree.
void Hard::get_scale_across_scheduling_aid_main(cmStep *step, std::vector<CvMCluster *> &clusters) {
    static const char *const fn =
        "void Hard::get_scale_across_scheduling_aid_main(cmStep*, std::vector<CvMCluster*>&)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->getScaleAcross();
    const char *sid = step->id().chars();
    // 1.
    const time_t cycle = p->_scale_across_cycle_time;
    // With the last top-dog attempt at 1000 and this cycle at 1060 the delta is 60. A local
    // cluster adds that to its own remembered time, and both sides then mean the same moment.
    // Without an earlier attempt -1 is sent.
    const int delta = d->_previous_t_now == 0 ? -1 : static_cast<int>(cycle - d->_previous_t_now);
    dprintfx(D_NEGOTIATE, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             static_cast<int>(cycle), static_cast<int>(d->_previous_t_now), delta,
             static_cast<int>(time(nullptr)));
    // 2.
    MetaOrderSchedulingAid *order = new MetaOrderSchedulingAid();
    order->_time_delta_to_prior_T_NOW = delta;
    MetaOrderForScheduling *env = scale_across_order_for(step, order);
    dprintfx(D_NEGOTIATE, "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
             sid);
    for (CvMCluster *c : clusters) dprintfx(D_NEGOTIATE, "SA:     %s\n", c->name().chars());
    // 3.
    scale_across_arm_timer(step);
    for (CvMCluster *c : clusters) scale_across_send(step, c, env);
    env->rel_ref(fn);
    // 4. An aid replaces the one its cluster sent before.
    scale_across_collect(step, [&](MetaData *m) {
        MetaResponseSchedulingAid *aid = dynamic_cast<MetaResponseSchedulingAid *>(m);
        CvMCluster *origin = m->originCluster();
        if (aid == nullptr || origin == nullptr) return;
        ClusterMetaResourceAllocations *e = d->_cluster_resources.do_get(origin);
        // The new aid is referenced before the old one is given back, and it outlives
        // scale_across_collect, which drops its own reference after this call.
        aid->get_ref(fn);
        if (e->_scheduling_aid != nullptr) e->_scheduling_aid->rel_ref(fn);
        e->_scheduling_aid = aid;
    });
    // 5.
    std::vector<int> releases, consumes;
    for (CvMCluster *c : clusters) {
        MetaResponseSchedulingAid *aid = d->_cluster_resources.do_get(c)->aid();
        const Vector<int> &r = aid->_resource_release_time_deltas;
        const Vector<int> &k = aid->_resource_consume_time_deltas;
        dprintfx(D_NEGOTIATE, "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
                 c->name().chars(), r.size(), k.size(),
                 (aid->_flags & MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED) != 0 ? "true" : "false");
        for (int i = 0; i < r.size(); ++i) {
            dprintfx(D_FULLDEBUG, "SA:     resource release time = %d\n", r[i]);
            // A time that several clusters name counts once. Releases of 120 and 600 from one
            // cluster and 120 and 900 from another give 120, 600, 900.
            insert_unique(r[i], releases);
        }
        for (int i = 0; i < k.size(); ++i) {
            dprintfx(D_FULLDEBUG, "SA:     resource consume time = %d\n", k[i]);
            insert_unique(k[i], consumes);
        }
    }
    // 6.
    std::sort(releases.begin(), releases.end());
    // Ascending order is what scale_across_regions requires, and what makes an index into the
    // release list stand for earlier or later in the search.
    std::sort(consumes.begin(), consumes.end());
    dprintfx(D_NEGOTIATE, "SA: Aggregate: %d releases, %d consumes\n", static_cast<int>(releases.size()),
             static_cast<int>(consumes.size()));
    for (int r : releases) dprintfx(D_FULLDEBUG, "SA:     release time delta = %d\n", r);
    for (int k : consumes) dprintfx(D_FULLDEBUG, "SA:     consume time delta = %d\n", k);
    // 7.
    for (ClusterMetaResourceAllocations *e : d->_cluster_resources.entries()) e->resetSlots(releases.size());
    // 8.
    d->_release_time_deltas.swap(releases);
    d->_consume_time_deltas.swap(consumes);
}

// Looks for the earliest release time at which the clusters together can run the step, and
// reserves it. The release times are cut into regions, the first promising region is picked, and
// n_search narrows that one down. True means that the reservation stands.
bool Hard::schedule_scale_across_top_dog_main(cmStep *step, std::vector<CvMCluster *> &clusters) {
    ScaleAcrossStepData *d = step->getScaleAcross();
    VirtualSpaceTable &vst = virtual_spaces();
    const char *sid = step->id().chars();
    // 1.
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    d->_scheduling_states.clear();
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    d->_cluster_resources.clear();
    scale_across_drop_left_answers(step);
    // 2.
    get_scale_across_scheduling_aid_main(step, clusters);
    // 3.
    size_t at_limit = 0;
    for (CvMCluster *c : clusters)
        if ((d->_cluster_resources.do_get(c)->aid()->_flags &
             MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED) != 0) {
            string text;
            dprintfToBuf(
                text, D_NOHEADER,
                "This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached on this "
                "cluster.\n",
                c->name().chars());
            SchedulingReasons::addReason(text);
            ++at_limit;
        }
    // A reference, not a copy: the indexes used from here on point into the list that
    // get_scale_across_scheduling_aid_main has just stored.
    const std::vector<int> &L = d->_release_time_deltas;
    const string not_enough("Not enough resources for this step as top-dog.\n");
    // 4.
    if (L.empty()) {
        string text;
        if (!clusters.empty() && at_limit == clusters.size())
            text = "MAX_TOP_DOGS limit reached on all local clusters.\n";
        text += not_enough;
        dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", sid, text.chars());
        SchedulingReasons::addReason(text);
        return false;
    }
    // 5.
    SavedWindow saved;
    // The space starts one second after now and is moved to the start times that are tried. It has
    // to be removed on each way out that does not end in a top dog.
    const int space = addVirtualSpace(vst.timeOf(0) + 1);
    if (space < 0) {
        dprintfx(D_ALWAYS,
                 "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new virtual space.\n",
                 sid);
        return false;
    }
    // 6.
    ScaleAcrossTopDogSearchSpace search(step, clusters, 1000000000, nullptr, space, this);
    const long wc = step->expectedWallClockRemaining();
    // 7. Inside a region a later start lets no further consumption into
    // the step's run.
    const int n = static_cast<int>(L.size());
    std::vector<int> first, boundary;
    scale_across_regions(L, d->_consume_time_deltas, wc, first, boundary);
    const int regions = static_cast<int>(first.size());
    // A region ends just before the next begins, the last one at the end of the list. With regions
    // starting at 0 and 1 and three release times, last_of(0) is 0 and last_of(1) is 2.
    auto last_of = [&](int r) { return r + 1 < regions ? first[static_cast<size_t>(r) + 1] - 1 : n - 1; };
    for (int r = 0; r < regions; ++r)
        dprintfx(D_NEGOTIATE,
                 "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d "
                 "[consume_time_delta = "
                 "%4d]\n",
                 r, L[static_cast<size_t>(first[static_cast<size_t>(r)])], L[static_cast<size_t>(last_of(r))],
                 r < static_cast<int>(boundary.size())
                     ? d->_consume_time_deltas[static_cast<size_t>(boundary[static_cast<size_t>(r)])]
                     : 1000000000);
    // 8. The first region whose latest start is feasible, batches of 3.
    int begin = -1, end = -1, rejected = 0;
    std::vector<int> batch;
    // The last region is left out because it is the fallback. For the others the latest start is
    // tried, as it has the most releases behind it; if even that one fails, the region is
    // rejected.
    for (int r = 0; r + 1 < regions && begin < 0; ++r) {
        batch.push_back(last_of(r));
        if (batch.size() < 3 && r != regions - 2) continue;
        const int at = search.lowestCandidate(batch);
        if (at >= 0) {
            // lowestCandidate answers with a place inside the batch, so the regions rejected
            // earlier are added. With five regions, 0 to 2 are tried first; if they fail, region 3
            // is tried alone, and a result of 0 then means region 3.
            const int q = rejected + at;
            begin = first[static_cast<size_t>(q)];
            end = last_of(q);
        } else {
            rejected += static_cast<int>(batch.size());
            batch.clear();
        }
    }
    // 9.
    if (begin < 0) {
        // No earlier region can hold the step, or there is only one region. The last one has not
        // been tried yet, so it is n_search that finds out whether it has a solution.
        begin = first[static_cast<size_t>(regions) - 1];
        end = n - 1;
    }
    dprintfx(
        D_NEGOTIATE,
        "SA: Binary search region with first_release_time_delta = %4d, last_release_time_time_delta = %4d\n",
        L[static_cast<size_t>(begin)], L[static_cast<size_t>(end)]);
    // 10.
    const int result = n_search(begin, end, 4, &search);
    dprintfx(D_NEGOTIATE, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", begin, end, 4, result);
    // 11.
    if (result < 0 || search._best_allocations == nullptr) {
        dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", sid, not_enough.chars());
        SchedulingReasons::addReason(not_enough);
        // The number is taken from the search and not from `space`, because moving a space can
        // give it another number.
        removeVirtualSpace(search._virtual_space);
        return false;
    }
    // 12.
    dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n", sid);
    // On failure the method called has already removed the space, so nothing is left to clean up
    // here.
    if (!keep_scale_across_top_dog_main(step, search)) return false;
    // 13. The window comes back with `saved`.
    return true;
}

// Turns the best start found into a reservation that outlives the cycle: move the space there,
// have the clusters assign their parts, then record the top dog. Each failure removes the space
// and sets _previous_t_now to 0, so that the next cycle begins without an earlier reference.
bool Hard::keep_scale_across_top_dog_main(cmStep *step, ScaleAcrossTopDogSearchSpace &search) {
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->getScaleAcross();
    VirtualSpaceTable &vst = virtual_spaces();
    const char *sid = step->id().chars();
    const long start = static_cast<long>(p->_scale_across_cycle_time) + search._best_start_time_delta;
    // Returns the number the space has after the move. Space 0 is now, so a value below 1 is no
    // place for a future start.
    const int moved = moveVirtualSpace(search._virtual_space, start);
    if (moved < 1) {
        // A top dog without its place in time is no solution.
        dprintfx(D_ALWAYS,
                 "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual space V%d to time "
                 "%d.\n",
                 sid, search._virtual_space, static_cast<int>(start));
        removeVirtualSpace(search._virtual_space);
        d->_previous_t_now = 0;
        return false;
    }
    // The assignment has to count in each space the step's run reaches into, so the window goes
    // from its start to the last space it interferes with. The caller's SavedWindow puts the old
    // window back.
    vst.rangeFirst = moved;
    vst.rangeLast = computeLastInterferingVirtualSpace(step);
    if (!MetaScheduler::assign_and_start_step_main(step, *search._best_allocations,
                                                   search._best_start_time_delta)) {
        removeVirtualSpace(moved);
        d->_previous_t_now = 0;
        return false;
    }
    TopDog *td = persistent_top_dog(step, moved);
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    // Remembered so that the next cycle can send the local clusters the distance between the two
    // cycles. They keep their own counterpart when they were given a part.
    d->_previous_t_now = p->_scale_across_cycle_time;
    // What the queries show of the step.
    const string considered = ctime_text(vst.timeOf(0)), starts = ctime_text(td->getStartTime());
    string text;
    dprintfToBuf(text, D_NOHEADER, "This step is top-dog.\nConsidered at: %sWill start by: %s",
                 considered.chars(), starts.chars());
    // The reasons gathered on the way no longer apply. The message below also replaces the one
    // about not starting now that was set before the search.
    SchedulingReasons::reasons.clear();
    static const char *const fn =
        "bool Hard::schedule_scale_across_top_dog_main(cmStep*, std::vector<CvMCluster*>&)";
    dprintfx(D_LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", fn, __LINE__,
             sid, 0);
    step->step_lock().promote();
    dprintfx(D_LOCKING, "%s: Promoted to Step write lock, value = %d\n", fn, 0);
    setQueryMessage(step, text, false);
    dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, __LINE__, sid, 0);
    step->step_lock().demote();
    return true;
}

// ---- local cluster --------------------------------------------------------------------

void Hard::schedule_scale_across_step_local(cmStep *step) {
    static const char *const fn = "void Hard::schedule_scale_across_step_local(cmStep*)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->getScaleAcross();
    const char *sid = step->id().chars();
    // 1.
    scale_across_clear_local_placements(d);
    // `vs` stays -1 until an order proposes a future start, and `future` stays false until such a
    // start is assigned. Both are passed to the order handlers by reference, since one order may
    // depend on what an earlier one in the same turn left.
    int vs = -1;
    bool future = false;
    // 2.
    for (;;) {
        while (MetaData *m = d->popMetaData(d->_scheduling_states)) {
            dprintfx(D_FULLDEBUG, "SA: processing %s for %s\n", m->type_name(), sid);
            switch (m->sub_type()) {
                case MetaOrderScheduleMaxSubStep::TYPE:
                    schedule_scale_across_step_local(step, static_cast<MetaOrderScheduleMaxSubStep *>(m), vs);
                    break;
                case MetaOrderAssignResources::TYPE:
                    assign_scale_across_step_local(step, static_cast<MetaOrderAssignResources *>(m), vs,
                                                   future);
                    break;
                case MetaOrderStartStep::TYPE:
                    start_scale_across_step_local(step, static_cast<MetaOrderStartStep *>(m));
                    break;
                case MetaOrderSchedulingAid::TYPE:
                    get_scale_across_scheduling_aid_local(step, static_cast<MetaOrderSchedulingAid *>(m));
                    break;
                default:
                    dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", fn,
                             m->type_name(), sid);
                    break;
            }
            m->rel_ref(fn);
        }
        // The synchronization is looked at only once the queue is empty, so orders that arrived
        // before an UnSynchronize are still carried out.
        string on;
        if (!synchronized(p, &on) || on.cmp(step->id()) != 0) break;
        d->_scheduling_states.wait();
        // An UnSynchronize cancels the timer too: only a timer that ran out
        // while the step's synchronization stands is a time-out.
        if (!d->_timer.armed() && synchronized(p, &on) && on.cmp(step->id()) == 0) {
            dprintfx(D_FULLDEBUG, "SA: timeout waiting for orders for step %s\n", sid);
            free_synchronization(p);
            break;
        }
    }
    // 3.
    if (vs > 0) {
        if (!future) {
            dprintfx(D_NEGOTIATE,
                     "SA: TD step %s attempted for TopDog but no future resources from this cluster are "
                     "required.\n",
                     sid);
            // The space was made for proposals, but the main cluster took nothing from here for a
            // later time. It is removed under its current number, which the handlers keep up to
            // date in `vs`.
            removeVirtualSpace(vs);
            d->_previous_t_now = 0;
        } else {
            // Kept as the counterpart of the main cluster's value: the next scheduling aid adds
            // the delta it is sent to this time.
            d->_previous_t_now = p->_scale_across_cycle_time;
        }
    }
    // 4.
    scale_across_clear_local_placements(d);
    d->_timer.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", sid);
    settle_event(d->_event);
    dprintfx(D_FULLDEBUG, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
}

void Hard::schedule_scale_across_step_local(cmStep *step, MetaOrderScheduleMaxSubStep *order,
                                            int &virtualSpace) {
    static const char *const fn =
        "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->getScaleAcross();
    VirtualSpaceTable &vst = virtual_spaces();
    const char *sid = step->id().chars();
    // 1.
    SavedWindow saved;
    MetaResponseMaxSubStep *answer = new MetaResponseMaxSubStep();
    // 2.
    std::vector<long> times;
    Vector<int> &deltas = order->_proposed_start_time_deltas;
    // An empty list or a leading 0 asks for a start now, and any further deltas are then not
    // looked at. Now is noted as time 0, which is also the key the placement is stored under.
    if (deltas.size() == 0 || deltas[0] == 0) {
        times.push_back(0);
    } else if (const int limit = top_dog_limit(step)) {
        const string why = top_dog_limit_text(step, limit, "This step can not become a top-dog. ");
        dprintfx(D_NEGOTIATE, "SA: TD %s", why.chars());
    } else {
        // Made once in the step's turn and used again by later orders, which only move it. With
        // the cycle time at 5000, a delta of 300 is then tried at 5300.
        if (virtualSpace < 0) virtualSpace = addVirtualSpace(vst.timeOf(0) + 1);
        if (virtualSpace < 1) {
            dprintfx(
                D_ALWAYS,
                "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new virtual space.\n",
                sid);
        } else {
            for (int i = 0; i < deltas.size(); ++i) {
                const long t = static_cast<long>(p->_scale_across_cycle_time) + deltas[i];
                dprintfx(D_FULLDEBUG, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %d\n", i, deltas[i],
                         static_cast<int>(t));
                times.push_back(t);
            }
        }
    }
    // 3.
    for (long t : times) {
        if (t > 0) {
            const int n = moveVirtualSpace(virtualSpace, t);
            if (n < 1) {
                dprintfx(D_ALWAYS,
                         "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual space V%d to "
                         "time %d.\n",
                         sid, virtualSpace, static_cast<int>(t));
                // The remaining times are given up, but the offers found so far are still sent.
                break;
            }
            virtualSpace = n;
            // The window is narrowed to the one space, so that schedule_step places the step at
            // that time alone. `saved` restores the window at the end.
            vst.rangeFirst = vst.rangeLast = n;
        }
        Accumulator *acc = schedule_step(step, 0);
        if (acc == nullptr) continue;
        // The placement is kept under its start time and now belongs to the list.
        // assign_scale_across_step_local looks it up there, so the main cluster needs to send back
        // only which offer it chose.
        d->_local_accumulators.push_back(new ScaleAcrossLocalAccumulator(t, acc));
        d->_independent = false;
        MetaResourceAllocation *offer = MetaResourceAllocation::createMap(step, acc);
        if (offer == nullptr) continue;
        const int delta = t > 0 ? static_cast<int>(t - p->_scale_across_cycle_time) : 0;
        offer->_start_time_delta = delta;
        // Both deltas are equal here, but they serve different ends later: _start_time_delta says
        // when the part starts, _index_start_time_delta finds the placement it was made from.
        offer->_index_start_time_delta = delta;
        answer->_max_sub_steps.insert_last(offer);
        if (dprintf_flag_is_set(D_FULLDEBUG) || dprintf_flag_is_set(D_NEGOTIATE)) {
            string text, indent("\t>>");
            offer->format(text, indent);
            dprintfx(D_FULLDEBUG | D_NEGOTIATE, "%s:\nResource Allocation is\n%s\n", fn, text.chars());
        }
    }
    // 4. Sent even without an offer, so that the main cluster waits no more.
    answer_main(step, answer);
}

// Reports when this cluster's resources come free and when they are needed again. Nothing is
// reserved; what stays is the cycle time set here, from which later orders turn deltas back into
// times.
void Hard::get_scale_across_scheduling_aid_local(cmStep *step, MetaOrderSchedulingAid *order) {
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->getScaleAcross();
    // 1.
    const time_t now = time(nullptr);
    const int delta = order->_time_delta_to_prior_T_NOW;
    // With an own earlier time of 2000 and a delta of 60, now is taken as 2060, whatever the clock
    // says. Without an earlier time, or with -1 from the main cluster, the clock decides.
    const time_t t_now = (d->_previous_t_now != 0 && delta >= 0) ? d->_previous_t_now + delta : now;
    dprintfx(D_NEGOTIATE, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             static_cast<int>(t_now), static_cast<int>(d->_previous_t_now), delta, static_cast<int>(now));
    p->_scale_across_cycle_time = t_now;
    // 2.
    MetaResponseSchedulingAid *answer = new MetaResponseSchedulingAid();
    // 3.
    const int limit = top_dog_limit(step);
    if (limit == 0) {
        std::vector<std::pair<long, long>> holders;
        ClusterAvailabilityVSpace *cas = cm::getClusterAvailabilityVSpace();
        // If there is no availability data, `holders` stays empty and the answer goes out with two
        // empty lists.
        if (cas != nullptr && cas->containers != nullptr)
            for (ResourceUpdatingContainer *c : *cas->containers)
                holders.push_back({c->getStartTime(), c->getExpectedEndTime()});
        scale_across_aid_deltas(t_now, d->_top_dog_start_time, step->_top_dog_fudge, holders,
                                answer->_resource_consume_time_deltas, answer->_resource_release_time_deltas);
    } else {
        // 4.
        const string why = top_dog_limit_text(step, limit, "SchedulingAid will be empty: ");
        dprintfx(D_NEGOTIATE, "SA: %s", why.chars());
        // Lets the main cluster tell an empty aid caused by the limit from one that has nothing to
        // report, and name the limit in the step's message.
        answer->_flags |= MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED;
    }
    // 5.
    answer_main(step, answer);
}

// Carries out the main cluster's choice. A part that starts now is assigned and nothing more; a
// part for later also becomes a persistent top dog in `virtualSpace`, and futureNeeded tells the
// caller to keep that space.
void Hard::assign_scale_across_step_local(cmStep *step, MetaOrderAssignResources *order, int &virtualSpace,
                                          bool &futureNeeded) {
    static const char *const fn =
        "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, bool&)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step->getScaleAcross();
    VirtualSpaceTable &vst = virtual_spaces();
    const char *sid = step->id().chars();
    MetaResourceAllocation *a = order->_meta_resource_allocation;
    if (a == nullptr) return;
    // 1.
    vst.rangeFirst = vst.rangeLast = 0;
    if (dprintf_flag_is_set(D_FULLDEBUG) || dprintf_flag_is_set(D_NEGOTIATE)) {
        string text, indent("\t>>");
        a->format(text, indent);
        dprintfx(D_FULLDEBUG | D_NEGOTIATE, "%s:\nResource Allocation is\n%s\n", fn, text.chars());
    }
    // 2.
    const time_t cycle = p->_scale_across_cycle_time;
    const time_t start = a->_start_time_delta > 0 ? cycle + a->_start_time_delta : a->_start_time_delta;
    // The start and the place of the offer are worked out apart. With an index delta of 300 and a
    // start delta of 600, the placement made for cycle + 300 is used for a start at cycle + 600. A
    // 0 stays 0 and finds the placement made for now.
    const time_t key =
        a->_index_start_time_delta > 0 ? cycle + a->_index_start_time_delta : a->_index_start_time_delta;
    // 3.
    ScaleAcrossLocalAccumulator *placed = scale_across_local_placement(d, key);
    if (placed == nullptr || placed->_accumulator == nullptr) {
        dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n",
                 static_cast<int>(start));
        return;
    }
    // 4.
    Accumulator *trimmed = a->trim(step, placed->_accumulator);
    // The trimmed copy holds just what the main cluster took of the offer. It belongs to this
    // method and is deleted once the step has been assigned from it.
    if (trimmed != nullptr) {
        virtual_assign_step(step, trimmed);
        delete trimmed;
    }
    // The placements were worked out before this assignment changed what is free, so none of them
    // is kept. Another assignment needs new offers first.
    scale_across_clear_local_placements(d);
    d->_independent = false;
    // 5.
    if (a->_start_time_delta == 0) {
        dprintfx(D_FULLDEBUG, "SA: MetaOrderAssignResources(%s) NOW\n", sid);
        return;
    }
    // 6.
    if (virtualSpace < 1) {
        dprintfx(D_ALWAYS,
                 "SA: ERROR: AssignResources received for a future start time but virtual_space = %d\n",
                 virtualSpace);
        return;
    }
    SavedWindow saved;
    const int n = moveVirtualSpace(virtualSpace, static_cast<long>(start));
    if (n < 1) {
        dprintfx(D_ALWAYS,
                 "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time %d.\n", sid,
                 virtualSpace, static_cast<int>(start));
        return;
    }
    // Written back so that the caller, which may have to remove the space, knows its number after
    // the move.
    virtualSpace = n;
    vst.rangeFirst = n;
    dprintfx(D_FULLDEBUG, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n", sid, n,
             static_cast<int>(vst.timeOf(n)));
    TopDog *td = persistent_top_dog(step, n);
    const long end = td->expectedEndTime();
    int last = vst.spaceCount - 1;
    // Finds the last space that begins before the step is expected to end. With V1 at 600, V2 at
    // 1200 and an end at 1000, V2 is the first at or after the end, so the window stops at V1. If
    // no space is that late, it runs to the last one.
    for (int i = 1; i < vst.spaceCount; ++i)
        if (vst.timeOf(i) >= end) {
            last = std::max(0, i - 1);
            break;
        }
    vst.rangeLast = last;
    // The machines are locked around the change, and the reduction applies to the window just set,
    // from the step's start to its expected end.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    futureNeeded = true;
}

void Hard::start_scale_across_step_local(cmStep *step, MetaOrderStartStep *order) {
    ScaleAcrossStepData *d = step->getScaleAcross();
    dprintfx(D_FULLDEBUG, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", step->id().chars(),
             static_cast<int>(order->_dispatch_time));
    d->_dispatch_time = static_cast<time_t>(order->_dispatch_time);
    // Offers and assignments set this to false; it turns true only with the order to start. The
    // step is added here to the collection of starting steps and is not started by this method.
    d->_independent = true;
    JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
}

void Hard::post_schedule_scale_across_step(cmStep *step) {
    static const char *const fn = "void Hard::post_schedule_scale_across_step(cmStep*)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step != nullptr ? step->_scale_across_step_data : nullptr;
    // The main cluster has no orders to wait for, and a step without scale-across data has no
    // queue to look in.
    if (p == nullptr || d == nullptr || role_main()) return;
    for (;;) {
        // 1.
        answer_left_orders(step, d, fn);
        // 2.
        string on;
        // Stays with the step until the main cluster lets go of it. In contrast to
        // waitScaleAcrossStepRelease, served_step is left as it is, so a synchronization still
        // standing on this step is known to have been served.
        if (!synchronized(p, &on) || on.cmp(step->id()) != 0) return;
        d->_scheduling_states.wait();
        if (!d->_timer.armed() && synchronized(p, &on) && on.cmp(step->id()) == 0) {
            dprintfx(D_FULLDEBUG, "SA: timeout waiting for orders for step %s\n", step->id().chars());
            // The step's timer ran out while the main cluster was still on this step. Freeing the
            // synchronization lets the rest of the pass go on without further orders.
            free_synchronization(p);
            return;
        }
    }
}
