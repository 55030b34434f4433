// The negotiator's orders to job queue daemons (see ScheddOrders.h).
#include "cm/tx/ScheddOrders.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/Vector.h"
#include "cm/core/CoreTransactions.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

// Hook asked by cm_queue_order and cm_queue_cluster_order before an order goes to a queue. A
// non-zero answer means the hook took the order, which is then not queued. It is atomic so that it
// can be exchanged while other threads are queueing.
std::atomic<CmOrderObserver> g_observer{nullptr};

// Job flag word bit of a job the daemon sent again in a resynchronisation.
const int kJobResent = cmJob::RECEIVED_IN_FULL_LIST;

// Shared by the constructors of the orders below except CmEmptyOrder, which sets its delivery pair
// itself and names neither origin nor destination.
void to_schedd(OutboundTransAction *tx) {
    tx->setOrigin(CV_KIND_CM);
    tx->setDestination(CV_KIND_SCHEDD);
    tx->setDelivery(3, 2);
}

// Common end of an order with a one-int reply: the end of the request
// record, then the ack. `judge` makes any ack but 1 a failure. The two
// texts are the cannot-send and error-receiving messages (one %s: the
// peer's host). Answers the status it stores.
int finish(OutboundTransAction *tx, CvStream *s, int rc, bool judge, const char *cannot_send,
           const char *error_receiving, int *ack_out = nullptr) {
    const char *host = order_peer_host(tx);
    // A failed route skips the end of the record, so both kinds of send failure end in the same
    // message and status 0, and no ack is waited for.
    if (rc) rc = order_end_record(*s);
    if (!rc) {
        dprintfx(D_ALWAYS, cannot_send, host);
        tx->setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, error_receiving, host);
        tx->setStatus(0);
        return 0;
    }
    // The ack is handed out before the not-served test because JobFlagsCommand::do_command
    // compares the value itself after a return of 1.
    if (ack_out) *ack_out = ack;
    // A reply recognised as not served returns 1 here, even with judge set, and this function
    // stores no status for it.
    if (cv_reply_not_served(tx, ack)) return 1;
    // With judge set, an ack of 1 stores 1 while 0 or 2 stores 0. Without it whatever ack was read
    // stores 1, and the caller decides from ack_out.
    tx->setStatus(judge && ack != 1 ? 0 : 1);
    return tx->status();
}

// Null when the order has no machine yet or its machine is not a cmMachine, so callers test the
// result before using it.
cmMachine *order_machine(OutboundTransAction *tx) {
    return tx ? dynamic_cast<cmMachine *>(tx->getMachine()) : nullptr;
}

// For messages: the host of the queue serving the order is preferred, and the machine's name
// stands in when the order is on no queue.
const char *machine_host(OutboundTransAction *tx) {
    cmMachine *m = order_machine(tx);
    const char *h = order_peer_host(tx);
    return (h && *h) || !m ? h : m->name().chars();
}

}  // namespace

// ---- helpers --------------------------------------------------------------------

const char *order_peer_host(OutboundTransAction *tx) {
    MachineQueue *q = tx ? tx->queue() : nullptr;
    return q ? q->host().chars() : "";
}

// Tries the version of the open connection first, then the last one the machine record holds, read
// under its protocol lock. When neither is above 0 the peer counts as speaking this program's own
// version, so route_flags then picks its fields by CV_PROTOCOL_VERSION.
int order_peer_version(OutboundTransAction *tx) {
    CvStream *s = tx ? tx->getStream() : nullptr;
    if (s && s->peer_version() > 0) return s->peer_version();
    cmMachine *m = order_machine(tx);
    if (m) {
        CV_READ_LOCK(m->_protocol_lock, "protocol lock");
        int v = m->_last_known_version;
        CV_UNLOCK(m->_protocol_lock, "protocol lock");
        if (v > 0) return v;
    }
    return CV_PROTOCOL_VERSION;
}

int order_end_record(CvStream &s) {
    int rc = s.endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    return rc;
}

// Turns the stream round to reading, so it must follow the end of the request record. The ack is
// preset to -1 for callers that log it after a failure, and the rest of the record is skipped only
// when the integer was read.
int order_read_ack(CvStream &s, int *ack) {
    s.decode();
    *ack = -1;
    int rc = s.route(*ack);
    if (rc) {
        s.skiprecord();
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.get_fd());
    }
    return rc;
}

string order_local_cluster_name() {
    CvCluster *c = CvConfigTree::cluster();
    if (!c || !c->multicluster()) return string("");
    return c->name();
}

string order_time_text(int64_t when) {
    time_t t = static_cast<time_t>(when);
    // ctime_r needs at least 26 bytes. Its text ends in a newline, which is cut off below so that
    // the result can stand inside a message line.
    char buf[64];
    if (!ctime_r(&t, buf)) return string("UNKNOWN");
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    return string(buf);
}

// Narrows a time to the signed 32-bit integer of the wire by clamping: -5 becomes 0, and
// 3000000000 becomes 2147483647 instead of wrapping to a negative number.
int wire_time(int64_t t) {
    if (t <= 0) return 0;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

// Unlike wire_time this keeps the full unsigned 32-bit range in the int's bits: 3000000000 goes
// out as -1294967296, which the reader gets back by taking the word as unsigned. Larger times than
// UINT32_MAX are clamped to it, and zero or negative ones become 0.
int wire_hold_time(int64_t t) {
    if (t <= 0) return 0;
    const uint32_t word = t > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(t);
    return static_cast<int>(word);
}

// ---- orders about a step ----------------------------------------------------------

JobPrioCommand::JobPrioCommand(cmStep *step) : OutboundStepTransAction(CODE, STREAM, step) {
    to_schedd(this);
}

int JobPrioCommand::do_command() {
    CvStream *s = getStream();
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    s->encode();
    // Id and priority are copied under the step's lock and sent after it is released, so a slow
    // peer does not keep other threads off the step.
    CV_STEP_READ_LOCK(_step);
    string id = _step->id();
    int prio = _step->_user_prio;
    CV_STEP_UNLOCK(_step);
    int rc = s->route(id) && s->route(prio);
    if (rc) dprintfx(D_FULLDEBUG, "Sent JOB_PRIO (%d) for %s\n", CODE, id.chars());
    return finish(this, s, rc, true, "Cannot send JOB_PRIO data to schedd on %s\n",
                  "Error receiving JOB_PRIO ack from %s\n");
}

JobFlagsCommand::JobFlagsCommand(cmStep *step) : OutboundStepTransAction(CODE, STREAM, step) {
    to_schedd(this);
}

// Gives back the references addStep took. The first step is not in _more and is left to the base
// class.
JobFlagsCommand::~JobFlagsCommand() {
    for (cmStep *s : _more) s->rel_ref(nullptr);
}

// Null steps and steps the order already covers are ignored, so a step is sent once. Add steps
// before the order is queued: enqueued() tells just the steps listed at that moment, while
// dequeued() tells those listed later too, and the two calls would no longer pair up.
void JobFlagsCommand::addStep(cmStep *step) {
    if (step == nullptr || isAbout(step)) return;
    step->get_ref(nullptr);
    _more.push_back(step);
}

// Covers the first step as well as the added ones. Besides keeping out duplicates, it tells
// start_may_pass whether a start order would overtake flags for its own step.
bool JobFlagsCommand::isAbout(const cmStep *step) const {
    return step != nullptr && (step == _step || std::find(_more.begin(), _more.end(), step) != _more.end());
}

// The base class is given the call first, then each added step is told, so that the added steps
// know of this order too. dequeued() undoes this in the opposite order.
int JobFlagsCommand::enqueued(MachineQueue *queue) {
    int rc = OutboundStepTransAction::enqueued(queue);
    for (cmStep *s : _more) s->enqueued(this);
    return rc;
}

void JobFlagsCommand::dequeued() {
    for (cmStep *s : _more) s->dequeued(this);
    OutboundStepTransAction::dequeued();
}

namespace {

// One step's part of a flags order, read under the step's read lock.
int route_flags(CvStream &s, cmStep *step, int version) {
    // All values come from one hold of the lock, so the flags and hold times sent belong together.
    // The lock is released before the first route, which may wait on the network.
    CV_STEP_READ_LOCK(step);
    string id = step->id();
    // Only the bits in FLAGS_SENT leave this process; the step's other flag bits are masked off.
    int flags = static_cast<int>(static_cast<unsigned>(step->flags()) & JobFlagsCommand::FLAGS_SENT);
    int user_hold_time = wire_hold_time(step->_user_hold_time);
    int user_hold_start = wire_hold_time(step->_user_hold_start);
    int system_hold_start = wire_hold_time(step->_system_hold_start);
    CV_STEP_UNLOCK(step);
    dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", flags, id.chars());
    int rc = s.route(id) && s.route(flags);
    // The fields sent must match what the peer's version reads, or the rest of the record is
    // misread. Version 159 gets id and flags, 160 also the two user hold values, and 161 the
    // system hold start after them.
    if (rc && version >= 160) rc = s.route(user_hold_time) && s.route(user_hold_start);
    if (rc && version >= 161) rc = s.route(system_hold_start);
    return rc;
}

}  // namespace

// An order about one step is written without a count. With more steps, the first step's part is
// followed by the number of further steps and then their parts, in the order they were added. The
// ack tells how many steps were taken, and when it was the first one alone the rest are queued
// again as single orders.
int JobFlagsCommand::do_command() {
    CvStream *s = getStream();
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    s->encode();
    const int version = order_peer_version(this);
    int rc = route_flags(*s, _step, version);
    if (rc && !_more.empty()) {
        int more = static_cast<int>(_more.size());
        rc = s->route(more);
        for (size_t i = 0; rc && i < _more.size(); ++i) rc = route_flags(*s, _more[i], version);
    }
    if (rc) {
        if (_more.empty())
            dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", CODE, _step->id().chars());
        else
            dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s and %d more steps of its job\n", CODE,
                     _step->id().chars(), static_cast<int>(_more.size()));
    }
    int ack = -1;
    // Judging is switched off because an ack other than 1 can be a success here: the value is
    // compared with the step count below.
    if (!finish(this, s, rc, false, "Cannot send JOB_FLAGS data to schedd on %s\n",
                "Error receiving JOB_FLAGS ack from %s\n", &ack))
        return 0;
    // With two further steps in the order, an ack for all three ends it well, an ack of 1 leads to
    // the two being sent singly, and 0 or 2 makes the order fail.
    if (ack == CV_REPLY_NOT_SERVED || ack == stepCount()) return status();
    if (ack != 1 || _more.empty()) {
        setStatus(0);
        return 0;
    }
    // The daemon took the first step alone: the others follow one by one,
    // in their order, ahead of what was queued after this order.
    dprintfx(D_FULLDEBUG, "The schedd on %s took one step of the JOB_FLAGS order for %s; sending %d more.\n",
             order_peer_host(this), _step->id().chars(), static_cast<int>(_more.size()));
    MachineQueue *q = queue();
    std::vector<OutboundTransAction *> sent;
    for (cmStep *step : _more) {
        JobFlagsCommand *one = new JobFlagsCommand(step);
        one->setMachine(getMachine());
        if (q == nullptr) {
            cmMachine *m = order_machine(this);
            if (m != nullptr) {
                cm_queue_order(m, one, 1);
            } else {
                // No queue will own this order, so taking and dropping one reference disposes of
                // it through its reference count.
                one->get_ref(nullptr);
                one->rel_ref(nullptr);
            }
            continue;
        }
        // The test lets the new order pass whatever is queued except the orders this loop placed
        // before it. With X and Y waiting and steps B and C left, the queue becomes B, X, Y and
        // then B, C, X, Y. The pointers in sent are only compared, not followed.
        q->enQueueAhead(
            one,
            [&sent](OutboundTransAction *queued) {
                return std::find(sent.begin(), sent.end(), queued) == sent.end();
            },
            getMachine());
        sent.push_back(one);
    }
    // Still the 1 that finish stored: this order is done, and each single order reports its own
    // outcome.
    return status();
}

JobTerminateCommand::JobTerminateCommand(cmStep *step, const string &requester, int kind)
    : OutboundStepTransAction(CODE, STREAM, step), _requester(requester), _kind(kind) {
    to_schedd(this);
}

// Sends and reads the ack itself instead of through finish, because its messages name the kind as
// well as the host and finish supplies a single string to its texts.
int JobTerminateCommand::do_command() {
    CvStream *s = getStream();
    const char *host = order_peer_host(this);
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    s->encode();
    string id = _step->id();
    int kind = _kind;
    int rc = s->route(id) && s->route(_requester) && s->route(kind) && order_end_record(*s);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", kindName(), host);
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", kindName(), CODE, id.chars(), _requester.chars());
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", kindName(), host);
        setStatus(0);
        return 0;
    }
    // As in finish, a not-served reply returns 1 before the rule that an ack other than 1 is a
    // failure is applied.
    if (cv_reply_not_served(this, ack)) return 1;
    setStatus(ack == 1 ? 1 : 0);
    return status();
}

// ---- orders by step id --------------------------------------------------------------

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(Element *request)
    : OutboundTransAction(CODE, STREAM), _request(request) {
    to_schedd(this);
}

// The order owns the request element from construction on and deallocates it here, so whoever
// passed it in must not free it as well.
ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
    if (_request) _request->deallocate();
}

// No ack is read for this order: status 1 says that the record was sent, not that the daemon made
// the change.
int ModifyJobOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    int rc = Element::route_encode(*s, _request) && order_end_record(*s);
    if (!rc) dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
    setStatus(rc ? 1 : 0);
    return status();
}

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string &step_id,
                                                             const string &preempting_step_id)
    : OutboundTransAction(CODE, STREAM), _step_id(step_id), _preempting_step_id(preempting_step_id) {
    to_schedd(this);
}

// Works on the two ids held by the order, without a step object, so no step lock is needed while
// sending. An ack other than 1 is a failure.
int PreemptJobOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    int rc = s->route(_step_id) && s->route(_preempting_step_id);
    return finish(this, s, rc, true, "Cannot send Preempt command data to schedd on %s\n",
                  "Error receiving Preempt command ack from %s\n");
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string &step_id)
    : OutboundTransAction(CODE, STREAM), _step_id(step_id) {
    to_schedd(this);
}

int ResumeJobOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    int rc = s->route(_step_id);
    return finish(this, s, rc, true, "Cannot send Resume command data to schedd on %s\n",
                  "Error receiving Resume command ack from %s\n");
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string &step_id, const string &reservation_id,
                                                       int method)
    : OutboundTransAction(CODE, STREAM), _step_id(step_id), _reservation_id(reservation_id), _method(method) {
    to_schedd(this);
}

int JobBindOutboundTransaction::do_command() {
    static const char *const fn = "RES: JobBindOutboundTransaction::do_command";
    CvStream *s = getStream();
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    dprintfx(D_RESERVATION, "%s: step %s: Update Schedd with reservation_id=%s.\n", fn, _step_id.chars(),
             _reservation_id.chars());
    // The chain stops at the first part that cannot be sent and keeps its name for the message;
    // the parts go out in this order.
    const char *failed = nullptr;
    if (!s->route(_step_id))
        failed = "stepid";
    else if (!s->route(_reservation_id))
        failed = "reservation_id";
    else if (!s->route(_method))
        failed = "step reservation_binding_method";
    else if (!order_end_record(*s))
        failed = "endofrecord";
    if (failed) {
        dprintfx(D_ALWAYS, "%s: Error routing %s.\n", fn, failed);
        setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from Schedd. ack=%d.\n", fn, ack);
        setStatus(0);
        return 0;
    }
    // Being able to read the ack is what counts here; its value is not examined.
    setStatus(1);
    return 1;
}

// ---- resynchronisation with a job queue daemon ---------------------------------------

namespace {

typedef CmQueuesLock QueuesLock;

}  // namespace

SendAllJobsCommand::SendAllJobsCommand(int code) : OutboundTransAction(code, STREAM) { to_schedd(this); }

// Asks the daemon for its jobs and reads them on the same connection, takes them in under the
// update queues lock if the daemon is still up, then lets the received copies go. Reading happens
// before the lock is taken, so a slow daemon does not hold up other users of the queues.
int SendAllJobsCommand::do_command() {
    static const char *const fn = "virtual int SendAllJobsCommand::do_command()";
    cm *p = cm::thecm;
    CvStream *s = getStream();
    cmMachine *m = order_machine(this);
    const char *host = machine_host(this);
    if (!s || !p || !m) {
        setStatus(0);
        return 0;
    }
    s->encode();
    int rc = 1;
    if (_code == REMOTE_CODE) {
        string cluster = order_local_cluster_name();
        if (cluster.length() == 0)
            dprintfx(
                D_ALWAYS,
                "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n",
                fn, "RemoteSendAllJobs", host);
        rc = s->route(cluster);
    }
    if (!rc || !order_end_record(*s)) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Sent SEND_ALL_JOBS (%d) to %s\n", _code, host);

    // The daemon's jobs; those that name no job queue daemon are its own.
    s->decode();
    Vector<cmJob *> jobs(0, 5);
    Thread *self = Thread::current();
    void *was_peer = self->peer();
    self->set_peer(static_cast<Machine *>(m));
    int result = p->receive_steps(*s, &jobs, _code);
    // The peer is put back before the result is looked at, so a failed read also leaves the thread
    // as it was found.
    self->set_peer(was_peer);
    // After the count, the daemon's start time (a daemon that sends none
    // ends the record there).
    int started = 0;
    // The start time is looked for only after a complete job list, when the stream stands just
    // behind it. If it cannot be read it counts as 0, and the remainder of the record is skipped
    // in both cases.
    if (result == 1) {
        if (!s->route(started)) started = 0;
        s->skiprecord();
    }
    // The mark is set before process_received_steps runs, so it is already there when the jobs are
    // taken in. Entries can be null and are passed over.
    for (int i = 0; i < jobs.size(); ++i)
        if (jobs[i]) jobs[i]->_receive_mark |= kJobResent;

    bool processed = false;
    {
        // The check that the daemon is up and the taking in of its jobs happen under one hold of
        // the lock, which reInit and cm_resync_configured_schedds also take before they change the
        // daemon's state.
        QueuesLock l(p, "SendAllJobs::do_command");
        if (!m->check_schedd()) {
            dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", host);
            // With the daemon down, even a failed read ends the order with status 1. processed
            // stays false, so the copies are dropped without having been taken in.
            result = 1;
        } else if (result == 1) {
            if (dprintf_flag_is_set(D_QUEUE)) {
                dprintfx(D_QUEUE, "User and group queues before send all jobs\n");
                p->show_queues_usergroup();
            }
            p->process_received_steps(&jobs);
            // Comes after the received jobs are taken in and under the same lock; run earlier, it
            // would work on the machine's steps as they were before this answer.
            m->verify_steps();
            processed = true;
            // The machine lock is taken inside the update queues lock, here as in reInit and
            // cm_resync_configured_schedds. Keep that order, since taking them the other way round
            // could deadlock.
            CM_MACHINE_LOCK(m);
            m->_schedd_started = started;
            CM_MACHINE_UNLOCK(m);
            dprintfx(D_FULLDEBUG, "Jobs of the schedd on %s taken in; it started at %d.\n", host, started);
            if (dprintf_flag_is_set(D_QUEUE)) {
                dprintfx(D_QUEUE, "User and group queues after send all jobs\n");
                p->show_queues_usergroup();
            }
        }
    }

    // A daemon asked by a starting negotiator has not reported to it yet:
    // its answer counts as hearing from it, or every walk over the daemons
    // that have reported (machine queries, a cluster marked up that has
    // them refetch its jobs) would pass it over until its next report.
    if (processed && startup) {
        CM_MACHINE_LOCK(m);
        m->setFlag(cmMachine::TRANSACTION_SEEN);
        CM_MACHINE_UNLOCK(m);
    }

    // On the scale-across main cluster the daemon is asked to send its
    // jobs of the active scale-across clusters again.
    CvCluster *cl = CvConfigTree::cluster();
    if (processed && cl && cl->multicluster() && cl->scale_across_main()) {
        RefetchJobsOutboundTx *tx = new RefetchJobsOutboundTx();
        // This reference keeps the transaction alive while it is queued and still read for the
        // message below. When no cluster was added it is not queued, and dropping the reference is
        // what disposes of it.
        tx->get_ref(fn);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, tx->display_ref());
        RefetchJobsOutboundTx::addActiveScaleAcrossClusters(tx->_clusters);
        if (tx->_clusters.size() > 0) {
            tx->setMachine(m);
            m->queueSchedd(tx);
        }
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, tx->display_ref() - 1);
        tx->rel_ref(fn);
    }

    // The received copies are let go of: once taken in, only the read's
    // own reference (the negotiator holds the jobs it keeps, and a copy of
    // a job it knew already goes with it); otherwise the jobs themselves.
    for (int i = 0; i < jobs.size(); ++i) {
        if (!jobs[i]) continue;
        if (processed)
            dprintfx(D_FULLDEBUG, "SendAllJobsCommand: Releasing the received copy of job %s\n",
                     jobs[i]->id().chars());
        else
            dprintfx(D_FULLDEBUG, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n",
                     jobs[i]->id().chars());
        jobs[i]->rel_ref(fn);
        jobs[i] = nullptr;
    }
    jobs.clear();
    // Done on success and failure alike once the request was sent, and after the copies have been
    // released.
    cm::tapNegotiatorThread();
    setStatus(result == 1 ? 1 : 0);
    return status();
}

// Decides whether a failed request is sent again. The attempt limit of a starting negotiator is
// tested before check_schedd, so a daemon still flagged as up is also given up once failures
// reaches STARTUP_ATTEMPTS.
int SendAllJobsCommand::reInit(int failures) {
    cm *p = cm::thecm;
    cmMachine *m = order_machine(this);
    if (!p || !m) return REINIT_DROP;
    QueuesLock l(p, "SendAllJobsCommand::reInit");
    if (startup && failures >= STARTUP_ATTEMPTS) {
        // Not reached since this negotiator started: the daemon is taken as
        // down until it reports itself.
        CM_MACHINE_LOCK(m);
        if (m->testFlag(cmMachine::SCHEDD_UP)) {
            dprintfx(D_ALWAYS,
                     "Schedd on %s did not answer SendAllJobs after %d attempts; taken as down until it "
                     "reports.\n",
                     m->name().chars(), failures);
            m->_schedd_state = cmMachine::SCHEDD_STATE_DOWN;
            m->clearFlag(cmMachine::SCHEDD_UP);
        }
        // Cleared even if the daemon was not flagged up. With both flags off,
        // cm_resync_configured_schedds will ask this daemon again when it is next called.
        m->clearFlag(cmMachine::SEND_ALL_ACTIVE);
        CM_MACHINE_UNLOCK(m);
        return REINIT_DROP;
    }
    if (m->check_schedd()) {
        // The verify mark is set on the machine's steps before the resend, because do_command
        // calls verify_steps after taking in the next answer.
        m->schedd_steppath.scan(cmMachine::set_verify_on);
        dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", m->name().chars());
        return REINIT_AGAIN;
    }
    dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", m->name().chars());
    return REINIT_DROP;
}

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(int code)
    : OutboundTransAction(code, STREAM) {
    to_schedd(this);
}

// The request is an empty record. A readable ack is success whatever its value, and a failure to
// send or to read stores status 0.
int EnableNegotiatorQueueOutboundTransaction::do_command() {
    static const char *const fn = "virtual int EnableNegotiatorQueueOutboundTransaction::do_command()";
    CvStream *s = getStream();
    const char *host = machine_host(this);
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    if (!order_end_record(*s)) {
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", fn, host);
        setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", fn, host);
        setStatus(0);
        return 0;
    }
    setStatus(1);
    return 1;
}

// The failure count is ignored: the order is repeated for as long as check_schedd finds the daemon
// up, and dropped otherwise or when it has no machine.
int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    cmMachine *m = order_machine(this);
    if (m && m->check_schedd()) {
        dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", m->name().chars());
        return REINIT_AGAIN;
    }
    dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             m ? m->name().chars() : order_peer_host(this));
    return REINIT_DROP;
}

// Walks the configured machines and starts a job request for those whose stanza marks them as a
// job queue host. Returns how many were asked: with three such hosts, one of them already up, the
// answer is 2. Without a negotiator object or a cluster it is 0.
int cm_resync_configured_schedds() {
    static const char *const fn = "int cm_resync_configured_schedds()";
    cm *p = cm::thecm;
    CvCluster *cl = CvConfigTree::cluster();
    if (!p || !cl) return 0;
    int asked = 0;
    for (const string &name : cl->machines()) {
        CvStanza *st = CvConfigTree::find_stanza(name.chars(), CV_MACHINE);
        const bool host = st && st->get_bool(KW_SCHEDD_HOST);
        // The stanza is needed just for this one setting, so its reference goes back before the
        // skip below can leave the loop body.
        if (st) st->rel_ref(fn);
        if (!host) continue;
        cmMachine *m = cmMachine::get_machine(name, fn);
        if (!m) continue;
        {
            QueuesLock l(p, fn);
            CM_MACHINE_LOCK(m);
            // A daemon that reported itself already is being resynchronised.
            if (!m->testFlag(cmMachine::SCHEDD_UP) && !m->testFlag(cmMachine::SEND_ALL_ACTIVE)) {
                dprintfx(D_ALWAYS, "Asking the schedd on %s for its jobs.\n", m->name().chars());
                // State and reset are handled under the same two locks as the flag test, so
                // another thread using these locks cannot start a second request in between.
                m->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
                m->schedd_reset(22, 1);
                ++asked;
            }
            CM_MACHINE_UNLOCK(m);
        }
        // Returns the reference from get_machine, after the block has released both locks.
        m->rel_ref(fn);
    }
    return asked;
}

// ---- the empty order and queueing ------------------------------------------------------

CmEmptyOrder::CmEmptyOrder(int code, int to_schedd_daemon) : OutboundTransAction(code, STREAM) {
    // The flag picks the delivery pair alone; which queue the order joins depends on the separate
    // argument of cm_queue_order, so pass the same choice to both.
    if (to_schedd_daemon)
        setDelivery(3, 2);
    else
        setDelivery(2, 4);
}

CmEmptyOrder::~CmEmptyOrder() {}

// Nothing follows the end of the record and no reply is read, so status 1 means just that the
// record went out.
int CmEmptyOrder::do_command() {
    if (_stream == nullptr) {
        _status = 0;
        return 0;
    }
    _stream->encode();
    _status = _stream->endofrecord(true) ? 1 : 0;
    return _status;
}

// Returns the observer that was set before, so that a caller can put it back afterwards.
CmOrderObserver cm_set_order_observer(CmOrderObserver fn) { return g_observer.exchange(fn); }

// Waits until the lock is free. The process pointer must not be null, and the label text must
// outlive this object because the destructor prints it again.
CmQueuesLock::CmQueuesLock(cm *proc, const char *l) : label(l), p(proc) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
    p->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
}

CmQueuesLock::~CmQueuesLock() {
    p->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", label);
}

// Returns 0 for a null argument, 1 when the observer took the order, and otherwise the queue's own
// answer. A machine already set on the order is kept.
int cm_queue_order(cmMachine *machine, OutboundTransAction *tx, int to_schedd_daemon) {
    if (machine == nullptr || tx == nullptr) return 0;
    if (tx->getMachine() == nullptr) tx->setMachine(machine);
    CmOrderObserver obs = g_observer.load();
    if (obs != nullptr && obs(machine, tx, to_schedd_daemon)) return 1;
    if (!to_schedd_daemon) return machine->queueStartd(tx);
    // An order about a step whose start order (or an order behind it) is
    // on a start lane goes on that lane behind it: a step's orders reach
    // the daemon in the order they were made.
    OutboundStepTransAction *about = dynamic_cast<OutboundStepTransAction *>(tx);
    if (MachineQueue *lane = about != nullptr ? machine->startLaneOf(about->step()) : nullptr)
        return lane->enQueue(tx, machine);
    return machine->queueSchedd(tx);
}

namespace {

// Whether a start order about `step` may be served before `queued`: a
// flag or priority order about another step.
bool start_may_pass(const cmStep *step, OutboundTransAction *queued) {
    // Orders other than flag and priority orders are not passed, nor is a null entry, whose code
    // counts as 0. A start order for step A may pass flags for B and C, but not flags for B and A,
    // since isAbout also looks at the added steps.
    const int code = queued ? queued->transactionCode() : 0;
    if (code != JobFlagsCommand::CODE && code != JobPrioCommand::CODE) return false;
    if (JobFlagsCommand *flags = dynamic_cast<JobFlagsCommand *>(queued)) return !flags->isAbout(step);
    OutboundStepTransAction *about = dynamic_cast<OutboundStepTransAction *>(queued);
    return about != nullptr && about->step() != nullptr && about->step() != step;
}

}  // namespace

int cm_queue_start_order(cmMachine *machine, OutboundStepTransAction *order) {
    if (machine == nullptr || order == nullptr) return 0;
    if (order->getMachine() == nullptr) order->setMachine(machine);
    cmStep *step = order->step();
    // A step with no other order on its way has its start order answered
    // on a start lane, beside the other start orders and the orders of the
    // main queue. One that has keeps its place behind that order: on its
    // start lane (an earlier start order waiting for its retry), else on
    // the main queue (its release, say).
    if (MachineQueue *lane = machine->startLaneOf(step)) return lane->enQueue(order, machine);
    if (step != nullptr && step->activeTransactionCount() == 0)
        return machine->startLane()->enQueue(order, machine);
    // With a release of A, flags for B and a priority for C waiting, a start order for A goes
    // behind the release and ahead of the other two.
    return machine->scheddQueue()->enQueueAhead(
        order, [step](OutboundTransAction *queued) { return start_may_pass(step, queued); }, machine);
}

// An unnamed cluster, the local one or a missing cluster configuration leads to the ordinary local
// queueing. Another cluster's daemon is reached through that cluster's own queue, without looking
// at the machine's start lanes.
int cm_queue_cluster_order(cmMachine *machine, OutboundTransAction *tx, const string &cluster) {
    if (machine == nullptr || tx == nullptr) return 0;
    CvCluster *cl = CvConfigTree::cluster();
    if (cluster.length() == 0 || cl == nullptr || cluster == cl->name())
        return cm_queue_order(machine, tx, 1);
    if (tx->getMachine() == nullptr) tx->setMachine(machine);
    // Asked here as well because this path does not go through cm_queue_order; the local path
    // above leaves the question to that function, so the observer sees an order once.
    CmOrderObserver obs = g_observer.load();
    if (obs != nullptr && obs(machine, tx, 1)) return 1;
    MachineQueue *q = cv_cluster_schedd_queue(cluster, machine->name());
    if (q == nullptr) {
        dprintfx(D_ALWAYS,
                 "Transaction %d to the job queue daemon on %s of cluster %s is dropped: that cluster's "
                 "daemon cannot be reached.\n",
                 tx->transactionCode(), machine->name().chars(), cluster.chars());
        // The order is disposed of by its reference count. After this return of 0 a caller without
        // a reference of its own must not touch it again.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }
    return q->enQueue(tx, machine);
}

// ---- the orders cmStep sends itself ---------------------------------------------------

namespace {

OutboundTransAction *make_terminate_order(cmStep *step, const string &requester, int kind) {
    return new JobTerminateCommand(step, requester, kind);
}

// The second argument is there to fit the factory's signature and is not used. Both ids are read
// from the step when the order is made, not when it is sent.
OutboundTransAction *make_preempt_order(cmStep *step, const string &) {
    return new PreemptJobOutboundTransaction(step->id(), step->preemptingStepId());
}

// The constructor of the one static object below fills in cmStep's factory pointers during static
// initialisation, so cmStep can have these orders made through the pointers. Code running in an
// earlier static constructor would not find them set yet.
struct InstallStepOrders {
    InstallStepOrders() {
        cmStep::terminate_order_factory = make_terminate_order;
        cmStep::preempt_order_factory = make_preempt_order;
    }
} install_step_orders;

}  // namespace
