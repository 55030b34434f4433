// The start order (see JobStartCommand.h).
#include "cm/tx/JobStartCommand.h"

#include <cstdio>
#include <ctime>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Step-variable flag of a local cluster's copy of a scale-across step.
const int kDistributedCopy = 0x2000;

// A null step, or one without step variables, counts as no such copy, so the constructor and
// reInit can ask before they have tested the step.
bool is_distributed_copy(cmStep *step) {
    StepVars *sv = step ? step->stepVars() : nullptr;
    return sv && (sv->_flags & kDistributedCopy) != 0;
}

}  // namespace

const char *JobStartCommand::codeName(int code) {
    switch (code) {
        case LOCAL_RESOURCES_CODE:
            return "LocalResourcesTx";
        case SCALE_ACROSS_CODE:
            return "ScaleAcrossDispatch";
        default:
            return "JobStart";
    }
}

// The dispatch count is noted when the order is made, so that takenBack can later tell this
// dispatch from a newer one. A retry limit of -1 means no bound, because reInit reads a limit
// below 0 that way.
JobStartCommand::JobStartCommand(cmStep *step, int code)
    : OutboundStepTransAction(code, STREAM, step),
      _name(codeName(code)),
      _run_clusters(nullptr),
      _dispatch(step ? step->_dispatch_count : 0) {
    setOrigin(CV_KIND_CM);
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
    // A local cluster's copy of a scale-across step is tried a bounded
    // number of times; any other start order is sent again for as long as
    // its job queue daemon is up (reInit gives it up once it is down).
    setRetryLimit(is_distributed_copy(step) ? int(RETRY_LIMIT) : -1);
}

JobStartCommand::~JobStartCommand() {
    if (_run_clusters) {
        _run_clusters->clear();
        delete _run_clusters;
    }
}

void JobStartCommand::addRunCluster(const string &name) {
    if (!_run_clusters) _run_clusters = new Vector<string>(0, 5);
    _run_clusters->insert(name);
}

// The step is locked while it is written and let go before the reply is awaited, so waiting for
// the ack does not hold it up. A failure to write the order or to read the ack gives status 0 and
// returns 0; once an ack has been read the result is 1, whatever its value.
int JobStartCommand::do_command() {
    static const char *const fn = "virtual int JobStartCommand::do_command()";
    CvStream *s = getStream();
    const char *host = order_peer_host(this);
    cmStep *step = _step;
    CV_STEP_WRITE_LOCK(step);
    if (!s || !step) {
        if (step) CV_STEP_UNLOCK(step);
        setStatus(0);
        return 0;
    }
    s->encode();

    char key[16];
    // Sixteen characters hold any 32-bit int: -2147483648 takes 11 and the closing null one more.
    snprintf(key, sizeof key, "%d", step->jobKey());
    step->_job_key_text = key;
    step->savoplexAddKyvZukAdapterInfo();

    // Both are copied under the lock because the log lines after the unlock still need them.
    string id = step->id();
    const int64_t dispatched = step->dispatch_time();
    int rc = s->route(id);
    if (rc && _code == LOCAL_RESOURCES_CODE) {
        string cluster = order_local_cluster_name();
        // An empty name is logged but still sent, so the dispatch time keeps its place in the
        // record.
        if (cluster.length() == 0)
            dprintfx(
                D_ALWAYS,
                "%s: Unable to find local cluster information to send with transaction %s for step %s to "
                "schedd at %s.\n",
                fn, _name.chars(), id.chars(), host);
        int when = wire_time(dispatched);
        rc = s->route(cluster) && s->route(when);
    }
    if (rc && _code == SCALE_ACROSS_CODE) {
        if (!_run_clusters) _run_clusters = new Vector<string>(0, 5);
        rc = _run_clusters->route(*s);
    }
    if (rc) {
        // For code 109 (0x6d) the flag is 0x3200006d. It goes back to 0 whether or not the step
        // was written, so that later writes on this stream do not carry it.
        s->set_route_flag(0x32000000u | (static_cast<unsigned>(_code) & 0xffffffu));
        rc = step->route(*s);
        s->set_route_flag(0);
    }
    CV_STEP_UNLOCK(step);
    if (rc) rc = order_end_record(*s);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", _name.chars(), host,
                 id.chars());
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", _name.chars(),
             _code, host, id.chars(), dispatched == 0 ? "UNKNOWN" : order_time_text(dispatched).chars());

    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", _name.chars(), host);
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from %s for %s\n", ack, host, _name.chars());
    // The lock was free while the ack was awaited, so the state is read again: a step that has
    // left PENDING meanwhile keeps its new state.
    if (ack == 1 && _code == CODE) {
        CV_STEP_WRITE_LOCK(step);
        if (step->state() == Step::PENDING) step->changeState(Step::STARTING);
        CV_STEP_UNLOCK(step);
    }
    setStatus(1);
    return 1;
}

// Ends in one of three ways: the order is dropped and the step left alone because its start was
// already taken back, the order is sent again, or the start is given up and the step returned by
// giveUp.
int JobStartCommand::reInit(int) {
    static const char *const fn = "virtual int JobStartCommand::reInit(int)";
    const char *host = order_peer_host(this);
    const char *id = _step ? _step->id().chars() : "";
    // The queue has counted this failure already.
    const int count = retryCount();
    if (cmMachine *m = _step ? _step->scheddMachine() : nullptr) m->_schedd_lost_at = time(nullptr);

    // A distributed copy skips the daemon test and is bounded by its retry count alone. For other
    // orders a missing machine counts as down.
    bool up = true;
    if (!is_distributed_copy(_step)) {
        cmMachine *m = _step ? _step->scheddMachine() : nullptr;
        up = false;
        if (m) {
            const char *mname = m->name().chars();
            dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, mname);
            m->machine_lock.pr();
            dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, mname);
            up = m->testFlag(cmMachine::SCHEDD_UP);
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, mname);
            m->machine_lock.v();
        }
        if (!up)
            dprintfx(D_ALWAYS,
                     "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be "
                     "retried.\n",
                     _name.chars(), id, host);
    }
    if (up) {
        // With a limit of 5, a count of 5 is sent again and a count of 6 gives up.
        const bool bounded = retryLimit() >= 0;
        if ((!bounded || count <= retryLimit()) && takenBack()) {
            dprintfx(D_ALWAYS,
                     "%s: Step %s is no longer pending from this dispatch; the %s order to %s is dropped.\n",
                     fn, id, _name.chars(), host);
            return REINIT_DROP;
        }
        if (!bounded || count <= retryLimit()) {
            dprintfx(
                D_TESSEL,
                "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = "
                "%d.\n",
                fn, _name.chars(), host, id, count);
            return REINIT_AGAIN;
        }
        dprintfx(D_TESSEL,
                 "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n", fn,
                 _name.chars(), host, id, count);
    }
    giveUp();
    return REINIT_DROP;
}

bool JobStartCommand::takenBack() {
    if (!_step) return false;
    CV_STEP_READ_LOCK(_step);
    // The state alone does not tell: a step given back and dispatched anew is PENDING again, but
    // with a count of 5, say, where the order noted 4.
    const bool back = _step->state() != Step::PENDING || _step->_dispatch_count != _dispatch;
    CV_STEP_UNLOCK(_step);
    return back;
}

// Takes the queues lock before the step's lock, the order ModifyJob keeps too; mixing the two
// orders could deadlock. The state is tested again under both locks, since neither was held when
// reInit decided.
void JobStartCommand::giveUp() {
    static const char *const label = "JobStartCommand::reInit";
    cm *p = cm::thecm;
    if (!_step || !p) return;
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
    p->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
    cmStep *step = _step;
    CV_STEP_WRITE_LOCK(step);
    if (step->state() == Step::PENDING) {
        takeBack(step);
        if (p->maxCycleDelay() > 0) {
            dprintfx(D_NEGOTIATE, "%s: requests NEGOTIATOR CYCLE\n", label);
            p->postCycleEvent();
        }
    } else {
        dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", step->id().chars(),
                 _name.chars());
    }
    CV_STEP_UNLOCK(step);
    p->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", label);
}

// The step leaves the queues while its state is still the old one and comes back once it is IDLE,
// so it is not queued under a state it has left. In states other than PENDING and STARTING the
// call does nothing.
void JobStartCommand::takeBack(cmStep *step) {
    cm *p = cm::thecm;
    if (!p || !step || (step->state() != Step::PENDING && step->state() != Step::STARTING)) return;
    p->dequeue_step(step);
    cm_queues::take_from_class_queued(step);
    step->changeState(Step::IDLE);
    p->add_to_user(step);
    if (p->scheduler()) p->scheduler()->manage_wallclockqueue(step);
    p->enqueue_step(step);
    step->dispatched(0);
}

bool JobStartCommand::hasStartOrder(cmStep *step) {
    return step && (step->hasPendingOrder(CODE) || step->hasPendingOrder(LOCAL_RESOURCES_CODE) ||
                    step->hasPendingOrder(SCALE_ACROSS_CODE));
}
