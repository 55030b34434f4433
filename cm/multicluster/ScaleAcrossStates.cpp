// Per-cluster states of scale-across distribution (see MetaResources.h).
#include "cm/multicluster/MetaResources.h"

#include "cvapi/base/dprintf.h"

const char *StepCluster::stateName(int state)
{
    switch (state) {
    case NOT_SENT: return "NOT_SENT";
    case SENT: return "SENT";
    case RECEIVED: return "RECEIVED";
    case TIMEOUT: return "TIMEOUT";
    default: return "NOT_FOUND";
    }
}

ScaleAcrossClusterStates::ScaleAcrossClusterStates()
    : _own_lock(1, 0), _lock(&_own_lock), _event(&_own_event), _timer(&_own_timer)
{
}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates()
{
    _own_timer.cancel();
    for (StepCluster *e : _entries)
        delete e;
}

void ScaleAcrossClusterStates::attach(Semaphore *lock, Event *event, Timer *timer)
{
    if (lock != nullptr)
        _lock = lock;
    if (event != nullptr)
        _event = event;
    if (timer != nullptr)
        _timer = timer;
}

void ScaleAcrossClusterStates::clear()
{
    for (StepCluster *e : _entries)
        delete e;
    _entries.clear();
}

StepCluster *ScaleAcrossClusterStates::entry(CvMCluster *cluster, const string &name, bool create)
{
    for (StepCluster *e : _entries)
        if (e->cluster == cluster)
            return e;
    if (!create)
        return nullptr;
    StepCluster *e = new StepCluster(cluster, name);
    _entries.push_back(e);
    return e;
}

void ScaleAcrossClusterStates::setState(StepCluster *e, int state)
{
    dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", _owner.chars(), e->name.chars(),
             StepCluster::stateName(e->state), StepCluster::stateName(state));
    e->state = state;
}

int ScaleAcrossClusterStates::stateOf(CvMCluster *cluster)
{
    CV_READ_LOCK(*_lock, "_scale_across_lock");
    StepCluster *e = entry(cluster, string(), false);
    const int st = e != nullptr ? e->state : StepCluster::NOT_FOUND;
    CV_UNLOCK(*_lock, "_scale_across_lock");
    return st;
}

std::vector<CvMCluster *> ScaleAcrossClusterStates::clustersIn(int state)
{
    std::vector<CvMCluster *> out;
    CV_READ_LOCK(*_lock, "_scale_across_lock");
    for (StepCluster *e : _entries)
        if (e->state == state)
            out.push_back(e->cluster);
    CV_UNLOCK(*_lock, "_scale_across_lock");
    return out;
}

void ScaleAcrossClusterStates::resetAll()
{
    CV_WRITE_LOCK(*_lock, "_scale_across_lock");
    for (StepCluster *e : _entries)
        setState(e, StepCluster::NOT_SENT);
    CV_UNLOCK(*_lock, "_scale_across_lock");
}

bool ScaleAcrossClusterStates::isPending()
{
    CV_READ_LOCK(*_lock, "_scale_across_lock");
    bool pending = false;
    for (StepCluster *e : _entries)
        if (e->state == StepCluster::SENT)
            pending = true;
    CV_UNLOCK(*_lock, "_scale_across_lock");
    return pending;
}

void ScaleAcrossClusterStates::wait()
{
    _event->wait();
    _event->lock();
    _event->reset();
    _event->unlock();
}

void ScaleAcrossClusterStates::timeout()
{
    CV_WRITE_LOCK(*_lock, "_scale_across_lock");
    for (StepCluster *e : _entries)
        if (e->state == StepCluster::SENT)
            setState(e, StepCluster::TIMEOUT);
    CV_UNLOCK(*_lock, "_scale_across_lock");
}

void scale_across_synchronized_clusters(ScaleAcrossClusterStates &step, ScaleAcrossClusterStates &cycle,
                                        std::vector<CvMCluster *> &out)
{
    const std::vector<CvMCluster *> a = step.clustersIn(StepCluster::RECEIVED);
    const std::vector<CvMCluster *> b = cycle.clustersIn(StepCluster::RECEIVED);
    for (CvMCluster *c : b)
        for (CvMCluster *x : a)
            if (x == c) {
                out.push_back(c);
                break;
            }
}

void scale_across_wait_for_distribute(ScaleAcrossClusterStates &states, const char *step_id)
{
    for (;;) {
        if (!states.isPending()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s all StepArrived responses received\n", step_id);
            break;
        }
        states.wait();
        if (!states.timer().armed()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s timeout waiting for StepArrived\n", step_id);
            states.timeout();
            break;
        }
    }
    states.timer().cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", states.ownerName().chars());
    Event &ev = states.event();
    ev.lock();
    if (!ev.posted())
        ev.do_post(0);
    ev.reset();
    ev.unlock();
    dprintfx(D_FULLDEBUG, "SA: Distribute: step %s is ready\n", step_id);
}
