// The orders about one step (see StepOrders.h) and the step's list of
// active orders.
#include "schedd/orders/StepOrders.h"

#include <cerrno>

#include "common/FirstUse.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

// Shared limit of the preempt, resume and wall-clock orders, which compare it with the failure
// count handed to reInit(). Vacate, completion and the API event count their own failures against
// limits of their own.
int OutboundStepTransAction::orderRetries = 100;

namespace {

const char kCtorTag[] =
    "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)";
const char kDtorTag[] = "virtual OutboundStepTransAction::~OutboundStepTransAction()";

void to_startd(OutboundTransAction *tx) {
    tx->setOrigin(CV_KIND_SCHEDD);
    tx->setDestination(CV_KIND_STARTD);
    tx->setDelivery(2, 4);
}

// The values logged before and after p() are only snapshots for the log: another thread may change
// the semaphore between the reading and the printing, so nothing may be decided on them.
void tx_lock(Semaphore &lock, const char *fn) {
    dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, lock.value());
    lock.p();
    dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, lock.value());
}

void tx_unlock(Semaphore &lock, const char *fn) {
    dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, lock.value());
    lock.v();
}

}  // namespace

// ---- the step's list of active orders ------------------------------------------

ScheddStep::Orders &ScheddStep::orders() { return made_on_first_use(_orders); }

// Each entry in the list owns one reference on its transaction. The matching release is in
// dequeued() or in purgeTransActions(), whichever takes the entry out. The reference is taken
// while the lock is still held, so that neither of them can find the entry and release it before
// it has been counted.
void ScheddStep::enqueued(OutboundTransAction *tx) {
    if (!tx) return;
    static const char *const fn = "void ScheddStep::enqueued(OutboundTransAction*)";
    Orders &o = orders();
    tx_lock(o.lock, fn);
    o.list.insert_last(tx);
    int n = tx->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, n);
    tx_unlock(o.lock, fn);
}

// A step without its list was never given an order.
void ScheddStep::dequeued(OutboundTransAction *tx) {
    // Reads the pointer directly instead of calling orders(), which would create a list just to
    // find it empty.
    Orders *o = _orders.load(std::memory_order_acquire);
    if (!tx || o == nullptr) return;
    static const char *const fn = "void ScheddStep::dequeued(OutboundTransAction*)";
    tx_lock(o->lock, fn);
    UiLink<OutboundTransAction> *c = nullptr;
    // Only the caller that really takes the entry out may release its reference. When
    // purgeTransActions() has already moved the entry to its private list, the search fails here
    // and the release is left to the purge; without the test the reference would be dropped twice.
    bool found = o->list.delete_elem(tx, c) != nullptr;
    tx_unlock(o->lock, fn);
    if (!found) return;
    // The count after the release, read before it: the release may free it.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, tx->display_ref() - 1);
    // Done after unlocking, because the last release runs the transaction's destructor, which in
    // turn gives back its reference on this step.
    tx->rel_ref(fn);
}

// A snapshot: orders may come or go as soon as the lock is released. A step that was never given
// an order counts 0, and asking does not create its list.
int ScheddStep::activeTransactionCount() {
    Orders *o = _orders.load(std::memory_order_acquire);
    if (o == nullptr) return 0;
    o->lock.p();
    int n = o->list.count();
    o->lock.v();
    return n;
}

// Works in two passes. All entries move to a private list under the lock, and are purged only
// after it is released, since purging an order may lead back to dequeued(), which takes the same
// lock. Orders enqueued after the first pass are not touched.
void ScheddStep::purgeTransActions() {
    static const char *const fn = "void ScheddStep::purgeTransActions()";
    Orders *o = _orders.load(std::memory_order_acquire);
    if (o == nullptr) return;
    UiList<OutboundTransAction> mine;
    tx_lock(o->lock, fn);
    while (OutboundTransAction *tx = o->list.delete_first()) mine.insert_last(tx);
    tx_unlock(o->lock, fn);
    while (OutboundTransAction *tx = mine.delete_first()) {
        // Orders about a step must leave their machine queue and run their own cancel handling;
        // any other transaction gets the plain purge(). The inner o is the order and hides the
        // list pointer, which is no longer needed here.
        if (OutboundStepTransAction *o = dynamic_cast<OutboundStepTransAction *>(tx))
            o->purgeFromStep();
        else
            tx->purge();
        // This gives back the reference taken by enqueued(). It is kept until the purge is over,
        // so that the transaction stays alive while it is being cancelled.
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, tx->display_ref() - 1);
        tx->rel_ref(fn);
    }
}

// ---- the machine's queue to its execution daemon ----------------------------------

int ScheddMachine::startdStreamPort = 9611;
// Zero or less leaves the queue's own retry delay in place. Like the port, the value is read when
// a machine's queue is created, so a later change does not reach queues that already exist.
int ScheddMachine::startdRetryDelayMs = 0;

// The queue is shut down while this object's reference still keeps it alive, and only then
// released; another holder of a reference may outlive the machine.
ScheddMachine::~ScheddMachine() {
    _queued.destroy();
    if (_startd_queue) {
        _startd_queue->shutdown();
        _startd_queue->rel_ref("ScheddMachine");
    }
}

// Creates the queue on the first call. The lock keeps two threads from each making one. The
// pointer returned carries no reference for the caller: the machine owns the single one taken at
// creation and drops it in its destructor, so use the queue only while the machine exists.
MachineQueue *ScheddMachine::startdQueue() {
    _startd_queue_lock.lock();
    if (!_startd_queue) {
        _startd_queue = new MachineStreamQueue(StartdService, startdStreamPort);  // one reference
        // Host and delay are set before the lock is released, so no other caller gets a queue that
        // has no host yet.
        _startd_queue->setHost(name().chars());
        if (startdRetryDelayMs > 0) _startd_queue->setRetryDelay(startdRetryDelayMs);
    }
    MachineQueue *q = _startd_queue;
    _startd_queue_lock.unlock();
    return q;
}

int ScheddMachine::queueStartd(OutboundTransAction *tx) { return startdQueue()->enQueue(tx, this); }

// ---- the base ----------------------------------------------------------------------

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType socket, ScheddStep *step, Requeue mode)
    : OutboundTransAction(code, socket), _step(step), _failures(0), _limit(0), _requeue(mode) {
    // Keeps the step alive as long as the order exists. While the order is listed the two hold
    // each other: the step's list has a reference on the order, and the order has one on the step.
    // Taking the order off the list, by dequeued() or purgeTransActions(), breaks that circle.
    if (_step) _step->get_stepRef(kCtorTag);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (_step) _step->rel_stepRef(kDtorTag);
    _step = nullptr;
}

// Enters the order both with the base class and in the step's own list, which is what lets
// purgeTransActions() find it later. The result is the base class's alone.
int OutboundStepTransAction::enqueued(MachineQueue *queue) {
    int rc = OutboundTransAction::enqueued(queue);
    if (_step) _step->enqueued(this);
    return rc;
}

// The step's list gives up its reference first, and the base call still uses this object
// afterwards. The caller must therefore hold a reference of its own across this call.
void OutboundStepTransAction::dequeued() {
    if (_step) _step->dequeued(this);
    OutboundTransAction::dequeued();
}

// The atomic exchange lets only the first call through. Two threads cancelling the same vacate
// order thus lead to one purgeIdle call, not two.
void OutboundStepTransAction::cancel() {
    if (_cancelled.exchange(1)) return;
    cancel_requeue();
}

// By default a cancelled order has nothing to undo. The vacate order overrides this to tell the
// daemon.
void OutboundStepTransAction::cancel_requeue() {}

// Takes the order out of its queue first, then marks it cancelled. The mark also covers an order
// that is already being worked on: its reInit() then answers REINIT_DROP instead of asking for
// another try.
void OutboundStepTransAction::purgeFromStep() {
    MachineQueue *q = queue();
    if (q) q->remove(this);
    cancel();
}

const char *OutboundStepTransAction::stepId() const { return _step ? _step->stepId.chars() : ""; }

// Gives an empty string, never null, for a missing step or an index out of range, because callers
// pass the result straight to %s. With two machines, 0 and 1 are valid, and -1 and 2 give the
// empty string.
const char *OutboundStepTransAction::machineName(int index) const {
    if (!_step || index < 0 || index >= _step->machineCount()) return "";
    return _step->machines[static_cast<size_t>(index)].chars();
}

// The trace line is written whether or not the call succeeded; the caller must test the result.
int OutboundStepTransAction::endRecord(CvStream &s) {
    int rc = s.endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    return rc;
}

// Sets status 0 and returns 0, so that a do_command() can end with a single return statement. Call
// it directly after the failed route(), since errno is read here and another library call in
// between could overwrite it.
int OutboundStepTransAction::sendFailed(const char *kw, const char *what, const char *mach) {
    dprintfx(D_ALWAYS, "%s: Step %s cannot send %s to %s.  errno = %d.\n", kw, stepId(), what, mach, errno);
    setStatus(0);
    return 0;
}

int OutboundStepTransAction::eorFailed(const char *kw, const char *mach) {
    dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", kw, mach, errno);
    setStatus(0);
    return 0;
}

// Turns the stream round to reading, so the request must be complete, with its record ended,
// before this is called. On 0 the value must not be used. The status is left to the caller, as
// each order judges the answer differently.
int OutboundStepTransAction::readReply(CvStream &s, int &value) {
    s.decode();
    if (!s.route(value)) return 0;
    s.skiprecord();
    cv_reply_not_served(this, value);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.get_fd());
    return 1;
}

// ---- 56: vacate ------------------------------------------------------------------------

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep *step, int machineIndex,
                                                                 LmDaemon *daemon)
    : OutboundStepTransAction(CODE, STREAM, step, REQUEUE), _machine_index(machineIndex), _daemon(daemon) {
    // The limit is the number of failures that are still retried: with a limit of 3, failures one
    // to three ask for another try and the fourth gives up.
    _limit = LIMIT;
    to_startd(this);
}

int StartdVacateOutboundTransaction::do_command() {
    CvStream *s = getStream();
    const char *mach = machineName(_machine_index);
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", stepId(), mach);
    s->encode();
    // route() takes a reference that it can also write to, as readReply() shows, so a copy is sent
    // and the step's own id stays out of its reach.
    string id = _step->stepId;
    if (!s->route(id)) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", stepId(), mach,
                 errno);
        setStatus(0);
        return 0;
    }
    // -2 marks that no answer has arrived. The && skips the read when the record could not be
    // ended. An answer of -2 would itself count as a failure, so the execution daemon cannot use
    // that value as an ack.
    int reply = -2;
    int rc = endRecord(*s) && readReply(*s, reply);
    if (!rc || reply == -2) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
                 stepId(), mach);
        setStatus(0);
        return 0;
    }
    if (reply == -1 && !cancelled()) {
        // The execution daemon does not have the step: it is off that
        // machine, and the step was rejected there.
        _step->Lock("StartdVacateOutboundTransaction::do_command");
        // The step lock spans both calls, so that no other thread that takes it sees the step
        // requeued but not yet rejected. The cancelled() test above keeps a withdrawn order from
        // changing the step.
        _step->requeueStep(_machine_index, 15);
        if (_daemon) _daemon->rejectStep(_step, _machine_index);
        _step->UnLock("StartdVacateOutboundTransaction::do_command");
    }
    // An answer of -1 also ends here with status 1: the machine has replied, so there is nothing
    // left to send.
    setStatus(1);
    return 1;
}

// Ignores the count it is handed and keeps its own in _failures, which grows only in REQUEUE mode,
// the mode the constructor sets. A cancelled order is dropped before it is counted, so it never
// reaches forceIdle().
int StartdVacateOutboundTransaction::reInit(int) {
    if (cancelled()) return REINIT_DROP;
    if (_requeue == REQUEUE) ++_failures;
    const char *mach = machineName(_machine_index);
    if (_failures > _limit) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
                 stepId(), mach);
        giveUp();
        if (_daemon) _daemon->forceIdle(_step, _machine_index);
        return REINIT_DROP;
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", stepId(), mach);
    return REINIT_AGAIN;
}

// Reached through cancel(), hence at most once for each order. It is separate from giving up,
// where reInit() calls forceIdle() instead.
void StartdVacateOutboundTransaction::cancel_requeue() {
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", stepId());
    if (_daemon && _step) _daemon->purgeIdle(_step, _machine_index);
}

// ---- 95 and 96: preempt and resume ---------------------------------------------------

StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep *step, int machineIndex)
    : StartdPreemptOutboundTransaction(CODE, step, machineIndex) {}

// Common to both orders. The code passed in is the only thing that tells a resume from a preempt
// later on, when do_command() and reInit() compare code() with the preempt value.
StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(int code, ScheddStep *step,
                                                                   int machineIndex)
    : OutboundStepTransAction(code, STREAM, step, NO_REQUEUE), _machine_index(machineIndex) {
    to_startd(this);
}

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep *step, int machineIndex)
    : StartdPreemptOutboundTransaction(CODE, step, machineIndex) {}

int StartdPreemptOutboundTransaction::do_command() {
    // The code chooses only the keyword for the log. The body is the same for both orders: the
    // step id, then the end of the record.
    const bool preempt = code() == StartdPreemptOutboundTransaction::CODE;
    const char *kw = preempt ? "PREEMPT_JOB" : "RESUME_JOB";
    CvStream *s = getStream();
    const char *mach = machineName(_machine_index);
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", kw, stepId(), mach);
    s->encode();
    string id = _step->stepId;
    if (!s->route(id)) return sendFailed(kw, "id", mach);
    if (!endRecord(*s)) return eorFailed(kw, mach);
    // No answer is read, so status 1 means that the record was sent, not that the execution daemon
    // has acted on it.
    setStatus(1);
    return 1;
}

// Relies on the caller's failure count, unlike vacate, and leaves _failures alone. With
// orderRetries at 100, a count of 99 still asks for another try and 100 gives up.
int StartdPreemptOutboundTransaction::reInit(int failures) {
    if (cancelled()) return REINIT_DROP;
    if (failures < orderRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "%s: Step %s cannot contact Startd on %s. Giving up after %d tries.\n",
             code() == StartdPreemptOutboundTransaction::CODE ? "PREEMPT_JOB" : "RESUME_JOB", stepId(),
             machineName(_machine_index), failures);
    giveUp();
    return REINIT_DROP;
}

// ---- 35: wall-clock extension ------------------------------------------------------------

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep *step,
                                                                                   int64_t incSec,
                                                                                   int incHard, int incSoft,
                                                                                   const string &mach)
    : OutboundStepTransAction(CODE, STREAM, step, NO_REQUEUE),
      inc_sec(incSec),
      inc_hard(incHard),
      inc_soft(incSoft),
      machine(mach) {
    // This order is given its machine by name instead of by index, so its log lines do not depend
    // on the step's machine list.
    to_startd(this);
}

// The body is the step id, inc_sec as a 64-bit integer, then inc_hard and inc_soft as ints. The
// fields carry no labels in this code, so a change of order or width must be made on the receiving
// side too. As with preempt, no answer is read.
int ExtendWallClockLimitsOutboundTransaction::do_command() {
    static const char *const kw = "EXTEND_WALLCLOCK_LIMIT";
    CvStream *s = getStream();
    const char *mach = machine.chars();
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    s->encode();
    string id = _step->stepId;
    dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", kw, stepId(), mach);
    if (!s->route(id)) return sendFailed(kw, "id", mach);
    dprintfx(D_SCHEDD, "%s: inc_sec %lld enqueued to Startd on %s.\n", kw, static_cast<long long>(inc_sec),
             mach);
    int64_t sec = inc_sec;
    if (!s->route(sec)) return sendFailed(kw, "inc_sec", mach);
    dprintfx(D_SCHEDD, "%s: inc_hard %d enqueued to Startd on %s.\n", kw, inc_hard, mach);
    int hard = inc_hard;
    if (!s->route(hard)) return sendFailed(kw, "inc_hard", mach);
    dprintfx(D_SCHEDD, "%s: inc_soft %d enqueued to Startd on %s.\n", kw, inc_soft, mach);
    int soft = inc_soft;
    if (!s->route(soft)) return sendFailed(kw, "inc_soft", mach);
    if (!endRecord(*s)) return eorFailed(kw, mach);
    setStatus(1);
    return 1;
}

// Same rule as for preempt and resume: the caller's count is compared with the shared
// orderRetries.
int ExtendWallClockLimitsOutboundTransaction::reInit(int failures) {
    if (cancelled()) return REINIT_DROP;
    if (failures < orderRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS,
             "EXTEND_WALLCLOCK_LIMIT: Step %s cannot contact Startd on %s. Giving up after %d tries.\n",
             stepId(), machine.chars(), failures);
    giveUp();
    return REINIT_DROP;
}

// ---- 29: the step's state to the job's interactive process ---------------------------------

KyvEventOutboundTransaction::KyvEventOutboundTransaction(ScheddStep *step, LmDaemon &daemon)
    : OutboundStepTransAction(CODE, STREAM, step, NO_REQUEUE),
      _daemon(&daemon),
      _job(step ? step->job : nullptr),
      _sends_failed(0),
      _send_limit(LIMIT) {
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_API);
    // The job gets a reference of its own, besides the base class's one on the step, because
    // do_command(), reInit() and the destructor all read it.
    if (_job)
        _job->get_ref("KyvEventOutboundTransaction::KyvEventOutboundTransaction(ScheddStep*, LmDaemon&)");
}

KyvEventOutboundTransaction::~KyvEventOutboundTransaction() {
    static const char *const fn = "virtual KyvEventOutboundTransaction::~KyvEventOutboundTransaction()";
    if (_job) {
        // The id is copied before the release, because the release may delete the job and the log
        // line below still needs it.
        string id = _job->job ? _job->job->id() : string();
        int n = _job->rel_ref(fn);
        if (n == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.chars(),
                     n);
        else
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.chars(), n);
    }
    _job = nullptr;
}

namespace {

// For log lines only; the connection does not depend on it. A missing job or an empty host gives
// "unknown", so the result can always be printed with %s.
const char *submit_host(ScheddJob *j) {
    return j && j->job && !j->job->submitHost().empty() ? j->job->submitHost().chars() : "unknown";
}

}  // namespace

int KyvEventOutboundTransaction::do_command() {
    CvStream *s = getStream();
    // Without the step, the job or their data there is nothing to report. This returns 1 before
    // the stream is even looked at, and leaves the status as it was.
    if (!_step || !_job || !_job->job || !_step->step) return 1;
    if (!s) {
        setStatus(0);
        return 0;
    }
    const char *host = submit_host(_job);
    s->encode();
    string job_id = _job->job->id();
    if (!s->route(job_id)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", job_id.chars(), host);
        setStatus(0);
        return 0;
    }
    string step_id = _step->stepId;
    if (!s->route(step_id)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", step_id.chars(), host);
        setStatus(0);
        return 0;
    }
    s->set_route_flag(routeFlag());
    // A shared lock is enough, since the step is only read: it keeps writers from changing the
    // data halfway through the encoding. It is released before the result is judged, so no failure
    // path can leave the step locked.
    _step->ShareLock("KyvEventOutboundTransaction::do_command");
    int rc = Element::route_encode(*s, _step->step);
    _step->UnLock("KyvEventOutboundTransaction::do_command");
    if (!rc) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", step_id.chars(), host);
        setStatus(0);
        return 0;
    }
    if (!endRecord(*s)) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", step_id.chars(), host);
    // Any integer that arrives counts as success; its value is not judged. Only a failed read sets
    // status 0.
    int reply = -1;
    setStatus(readReply(*s, reply) ? 1 : 0);
    return status();
}

// Counts every failed try itself and ignores the argument. With a send limit of 2, the third
// failure cancels the notification. Giving up ends only the notification: the step is not changed,
// unlike with vacate and completion, which call the daemon.
int KyvEventOutboundTransaction::reInit(int) {
    if (cancelled()) return REINIT_DROP;
    ++_sends_failed;
    const char *host = submit_host(_job);
    // Used for the log lines only; -1 stands for a job whose data is missing.
    int port = _job && _job->job ? _job->job->replyPort() : -1;
    if (_sends_failed > _send_limit) {
        dprintfx(
            D_ALWAYS,
            "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
            stepId(), host, port);
        giveUp();
        return REINIT_DROP;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n",
             stepId(), host, port);
    return REINIT_AGAIN;
}

// ---- 89: completion ----------------------------------------------------------------------

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep *step, int machineIndex,
                                                               LmDaemon *daemon)
    : OutboundStepTransAction(CODE, STREAM, step, REQUEUE),
      _daemon(daemon),
      _machine_index(machineIndex),
      _step_again(step) {
    // _step_again is the same pointer as the base class's _step and has no reference of its own;
    // it stays valid only through the one the base class holds.
    _limit = LIMIT;
    to_startd(this);
}

int CompleteJobOutboundTransaction::do_command() {
    CvStream *s = getStream();
    MachineQueue *q = queue();
    // Prefers the host the queue is set to, and falls back to the step's machine name when there
    // is no queue or its host is empty.
    const char *at = q && !q->host().empty() ? q->host().chars() : machineName(_machine_index);
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", stepId(), at);
    s->encode();
    string id = _step->stepId;
    if (!s->route(id)) {
        dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", stepId(), at);
        setStatus(0);
        return 0;
    }
    if (!endRecord(*s)) {
        setStatus(0);
        return 0;
    }
    int reply = -1;
    if (!readReply(*s, reply)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", stepId(), at);
        setStatus(0);
        return 0;
    }
    // Here 0 is the answer for an unknown step, whereas vacate uses -1 for that. Any other answer
    // is taken as an ack. A cancelled order leaves the step alone.
    if (reply == 0 && !cancelled() && _daemon) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
                 stepId(), at);
        // An index outside the step's machines gives a null pointer, which forceRemoveByMachine()
        // accepts, instead of reading past the end of machineData.
        ScheddMachine *m = _machine_index >= 0 && _machine_index < _step->machineCount()
                               ? _step->machineData[static_cast<size_t>(_machine_index)]
                               : nullptr;
        _daemon->forceRemoveByMachine(_step_again, m);
    }
    // Also reached after an answer of 0: the machine has replied, so sending the completion again
    // would gain nothing.
    setStatus(1);
    return 1;
}

// Uses its own count, not the argument. With a limit of 2, failures one and two ask for another
// try; the third gives up and hands the step to forceRemove(), where vacate would call
// forceIdle().
int CompleteJobOutboundTransaction::reInit(int) {
    if (cancelled()) return REINIT_DROP;
    ++_failures;
    if (_failures <= _limit) return REINIT_AGAIN;
    MachineQueue *q = queue();
    const char *at = q && !q->host().empty() ? q->host().chars() : machineName(_machine_index);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", stepId(),
             at, _failures);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    giveUp();
    // The step is still valid after giveUp(), because this order keeps its reference on it until
    // it is destroyed.
    if (_daemon) _daemon->forceRemove(_step, _machine_index);
    return REINIT_DROP;
}
