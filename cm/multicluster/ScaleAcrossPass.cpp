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
// Scheduling a scale-across step itself (schedule_scale_across_step and
// post_schedule_scale_across_step) is not done here yet: its turn in a pass
// places nothing (the pass gives it its reasons).
#include <algorithm>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/MetaResources.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/StepVars.h"

namespace {

const char kSaLock[] = "_scale_across_lock";
const char kCollection[] = "JobStartPreemptCollection";

const char *target_of(const string &id)
{
    return id.length() != 0 ? id.chars() : "[dispatch cycle]";
}

void hold(std::vector<CvMCluster *> &v, const char *tag)
{
    for (CvMCluster *c : v)
        c->get_ref(tag);
}

void release(std::vector<CvMCluster *> &v, const char *tag)
{
    for (CvMCluster *c : v)
        c->rel_ref(tag);
    v.clear();
}

// One order in a MetaCmd of its own to the cluster.
void send_order(MetaData *order, CvMCluster *c)
{
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->addMetaData(order);
    tx->queueTo(c);
}

bool synchronized(cm *p, string *on = nullptr)
{
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    const bool yes = p->_scale_across_synchronized;
    if (on != nullptr)
        *on = p->_scale_across_sync_step;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    return yes;
}

void free_synchronization(cm *p)
{
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_synchronized = false;
    p->_scale_across_sync_step = string();
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
}

bool is_scale_across(cmStep *s)
{
    return s != nullptr && (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0;
}

// The step this cycle already gave its turn under the current step
// synchronization (negotiator thread only): a later step of the same pass
// waits for the next order instead of serving it twice.
string &served_step()
{
    static string id;
    return id;
}

}  // namespace

// ---- main cluster ------------------------------------------------------------------

void Hard::synchronizeWithLocalClusters(cmStep *step)
{
    static const char *const fn = "void Hard::synchronizeWithLocalClusters(cmStep*)";
    cm *p = cm::thecm;
    if (p == nullptr)
        return;
    ScaleAcrossClusterStates &cycle = p->_scale_across_cycle_states;

    // 1.
    std::vector<CvMCluster *> arrived, toSync;
    if (step != nullptr) {
        ScaleAcrossStepData *d = step->_scale_across_step_data;
        if (d != nullptr) {
            CV_READ_LOCK(step->_scale_across_lock, kSaLock);
            for (StepCluster *e : d->_arrival_states.entries())
                if (e->state() == ScaleAcross::RECEIVED)
                    arrived.push_back(e->cluster());
            hold(arrived, fn);
            CV_UNLOCK(step->_scale_across_lock, kSaLock);
        }
        CV_READ_LOCK(p->_scale_across_lock, kSaLock);
        for (StepCluster *e : cycle.entries())
            if (e->state() == ScaleAcross::RECEIVED)
                toSync.push_back(e->cluster());
        hold(toSync, fn);
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
    } else {
        CV_READ_LOCK(p->_scale_across_lock, kSaLock);
        for (StepCluster *e : cycle.entries())
            if (e->cluster()->flagIsSet(CvMCluster::MC_MARKED_UP))
                toSync.push_back(e->cluster());
        hold(toSync, fn);
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
    }

    // 2.
    if (toSync.empty()) {
        dprintfx(D_NEGOTIATE, "SA: No synchronization required in this dispatch cycle\n");
        release(arrived, fn);
        return;
    }

    // 3.
    const string id = step != nullptr ? step->id() : string();
    MetaOrderSynchronize *cycle_order = new MetaOrderSynchronize();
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
        const bool holds = std::find(arrived.begin(), arrived.end(), c) != arrived.end();
        orders.push_back(holds ? step_order : cycle_order);
        dprintfx(D_NEGOTIATE, "SA:     synchronizing with cluster %s on %s\n", c->name().chars(),
                 target_of(orders.back()->_step_id));
    }

    // 6.
    for (size_t i = 0; i < toSync.size(); ++i) {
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
    cycle.timer().cancel();
    cycle.timer().enable(static_cast<long>(wait) * 1000, &cycle.event());
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", cycle.name().chars(), wait);

    // 8.
    while (cycle.isPending()) {
        dprintfx(D_FULLDEBUG, "SA: Synchronize: not all synchronize responses arrived\n");
        cycle.wait();
        if (!cycle.timer().armed()) {
            dprintfx(D_FULLDEBUG, "SA: Synchronize: timeout waiting for synchronize responses\n");
            cycle.timeout();
            break;
        }
    }
    if (!cycle.isPending())
        dprintfx(D_FULLDEBUG, "SA: Synchronize: all synchronize responses arrived\n");

    // 9.
    if (step == nullptr)
        p->_scale_across_cycle_time = time(nullptr);

    // 10.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_synchronized = true;
    cycle.timer().cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", cycle.name().chars());
    Event &ev = cycle.event();
    ev.lock();
    if (!ev.posted())
        ev.do_post(0);
    ev.reset();
    ev.unlock();
    CV_UNLOCK(p->_scale_across_lock, kSaLock);

    release(arrived, fn);
    release(toSync, fn);
}

void Hard::unsynchronizeWithLocalClusters()
{
    static const char *const fn = "void Hard::unsynchronizeWithLocalClusters()";
    cm *p = cm::thecm;
    if (p == nullptr)
        return;
    // 1.
    MetaOrderUnSynchronize *order = new MetaOrderUnSynchronize();
    order->get_ref(fn);
    // 2.
    std::vector<CvMCluster *> answered;
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    for (StepCluster *e : p->_scale_across_cycle_states.entries())
        if (e->state() == ScaleAcross::RECEIVED)
            answered.push_back(e->cluster());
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
    free_synchronization(p);
}

// ---- local cluster -----------------------------------------------------------------

bool Hard::synchronizedWithMainCluster()
{
    cm *p = cm::thecm;
    return p != nullptr && synchronized(p);
}

void Hard::initializeScaleAcrossIdleStepHash()
{
    static const char *const fn = "void Hard::initializeScaleAcrossIdleStepHash()";
    cm *p = cm::thecm;
    if (p == nullptr)
        return;
    p->clearScaleAcrossIdleSteps();
    served_step() = string();
    BTreeManager<cmStep, cmStep> &queue = p->global_wait_queue;
    queue.lock().pr();
    {
        BTreePath walk(&queue.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            if (!is_scale_across(s) || p->_scale_across_idle_steps.contains(s->id()))
                continue;
            s->get_ref(fn);
            p->_scale_across_idle_steps.insert(s->id(), s);
        }
    }
    queue.lock().v();
}

void Hard::respondToMainWithSynchronization()
{
    cm *p = cm::thecm;
    if (p == nullptr)
        return;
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
    if (!pending)
        return;
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->addMetaData(new MetaResponseSynchronize());
    tx->queueMainCM();
    dprintfx(D_FULLDEBUG, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
}

cmStep *Hard::getScaleAcrossSynchronizeStep()
{
    cm *p = cm::thecm;
    if (p == nullptr)
        return nullptr;
    string on;
    if (!synchronized(p, &on) || on.length() == 0)
        return nullptr;
    cmStep **found = p->_scale_across_idle_steps.lookup(on);
    if (found != nullptr)
        return *found;
    dprintfx(D_FULLDEBUG,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing synchronization.\n",
             on.chars());
    free_synchronization(p);
    return nullptr;
}

void Hard::waitNextScaleAcrossSynchronizeStep()
{
    cm *p = cm::thecm;
    if (p == nullptr)
        return;
    string on;
    if (!synchronized(p, &on)) {
        dprintfx(D_NEGOTIATE, "SA: unsynchronize [dispatch cycle]\n");
        return;
    }
    if (on.length() != 0)
        return;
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

cmStep *Hard::getNextScaleAcrossSynchronizeStep(cmStep *current)
{
    cm *p = cm::thecm;
    // 1.
    dprintfx(D_FULLDEBUG, "SA: cm_step = %s queuePosition = %d\n", current->id().chars(), current->queuePosition);
    // 2.
    cmStep *sync = nullptr;
    for (;;) {
        respondToMainWithSynchronization();
        if (!synchronized(p))
            return nullptr;
        sync = getScaleAcrossSynchronizeStep();
        if (sync != nullptr)
            break;
        waitNextScaleAcrossSynchronizeStep();
    }
    // 3.
    dprintfx(D_FULLDEBUG, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
             sync->id().chars(), sync->queuePosition, current->id().chars(), current->queuePosition);
    // 4.
    if (sync->queuePosition < current->queuePosition) {
        dprintfx(D_FULLDEBUG, "SA: synchronizing on step %s queue_position %d which is above current step %s "
                              "queue_position %d\n",
                 sync->id().chars(), sync->queuePosition, current->id().chars(), current->queuePosition);
        return sync;
    }
    if (sync->queuePosition > current->queuePosition) {
        dprintfx(D_FULLDEBUG, "SA: synchronizing on step %s queue_position %d which is below current step %s "
                              "queue_position %d\n",
                 sync->id().chars(), sync->queuePosition, current->id().chars(), current->queuePosition);
        return nullptr;
    }
    dprintfx(D_FULLDEBUG, "SA: synchronizing on step %s queue_position %d which is the current step\n",
             sync->id().chars(), sync->queuePosition);
    return current;
}

void Hard::processScaleAcrossSynchronization(cmStep *step, int &index, cmReservation *reservation)
{
    cm *p = cm::thecm;
    if (p == nullptr || step == nullptr)
        return;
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
    dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
             step->id().chars());
    // 3.
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    for (;;) {
        cmStep *s = getNextScaleAcrossSynchronizeStep(step);
        if (s != nullptr && s != step && served_step().cmp(s->id()) == 0) {
            waitScaleAcrossStepRelease(s);
            continue;
        }
        if (s != nullptr)
            served_step() = s->id();
        if (s != nullptr && s->_top_dog != nullptr) {
            dprintfx(D_NEGOTIATE,
                     "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization on step.\n",
                     s->id().chars());
            TopDog *td = nullptr;
            for (int i = 0; i < p->_resource_allocations.size() && td == nullptr; ++i) {
                TopDog *t = dynamic_cast<TopDog *>(p->_resource_allocations[i]);
                if (t != nullptr && t->step == s)
                    td = t;
            }
            if (td != nullptr)
                removeTopDogConsumer(td);
            else
                dprintfx(D_ALWAYS, "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                         __PRETTY_FUNCTION__, s->id().chars());
        } else if (s != nullptr) {
            s->_top_dog_fudge = 120;
            if (s->_scale_across_step_data != nullptr)
                s->_scale_across_step_data->_previous_t_now = 0;
        }
        if (s == nullptr || s == step)
            return;
        CV_READ_LOCK(jc->lock(), kCollection);
        s->step_lock().pr_promote();
        int at = index;
        do_dispatching_schedule_step(s, at, reservation);
        do_dispatching_post_schedule_step(s);
        CV_STEP_UNLOCK(s);
        CV_UNLOCK(jc->lock(), kCollection);
        waitScaleAcrossStepRelease(s);
    }
}

void Hard::serveScaleAcrossSynchronization(long deadline)
{
    cm *p = cm::thecm;
    if (p == nullptr)
        return;
    while (synchronizedWithMainCluster()) {
        respondToMainWithSynchronization();
        cmStep *named = getScaleAcrossSynchronizeStep();
        if (named == nullptr) {
            waitNextScaleAcrossSynchronizeStep();
            continue;
        }
        if (served_step().cmp(named->id()) != 0) {
            BTreeManager<cmStep, cmStep> one(p->global_wait_queue.tree().compare());
            one.enqueue(named);
            do_dispatching(one, deadline, nullptr);
            one.dequeue(named);
        }
        waitScaleAcrossStepRelease(named);
    }
}

void Hard::waitScaleAcrossStepRelease(cmStep *step)
{
    static const char *const fn = "void Hard::waitScaleAcrossStepRelease(cmStep*)";
    cm *p = cm::thecm;
    ScaleAcrossStepData *d = step != nullptr ? step->_scale_across_step_data : nullptr;
    if (p == nullptr || d == nullptr)
        return;
    for (;;) {
        string on;
        if (!synchronized(p, &on) || on.cmp(step->id()) != 0)
            break;
        // Orders for the step are not scheduled here yet: they are let go.
        while (MetaData *m = d->popMetaData(d->_scheduling_states)) {
            dprintfx(D_FULLDEBUG, "SA: %s for step %s is not served on this cluster\n", m->type_name(),
                     step->id().chars());
            m->rel_ref(fn);
        }
        d->_scheduling_states.wait();
        if (!d->_timer.armed() && synchronized(p, &on) && on.cmp(step->id()) == 0) {
            dprintfx(D_FULLDEBUG, "SA: timed out waiting for orders on step %s. Releasing synchronization.\n",
                     step->id().chars());
            free_synchronization(p);
            break;
        }
    }
    served_step() = string();
}

void cm::clearScaleAcrossIdleSteps()
{
    static const char *const fn = "void cm::clearScaleAcrossIdleSteps()";
    for (auto it = _scale_across_idle_steps.begin(); it != _scale_across_idle_steps.end(); ++it)
        it->value->rel_ref(fn);
    _scale_across_idle_steps.clear();
}

void Hard::initializeScaleAcrossStepsMain() {}
void Hard::post_schedule_scale_across_step(cmStep *step) { (void)step; }
void Hard::schedule_scale_across_step(cmStep *step) { (void)step; }
