// Reports and requests about daemons and single steps: the adapter report
// (120) with its local order, the machine clean-up (21), the diagnostic
// dump (82), the list of active job queue daemons (14), wall-clock limits
// (90), checkpoint progress (93) and spool moves (156).
#include <cerrno>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/core/CoreTransactions.h"
#include "cm/tx/CollectorCmd.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

// Returns 0 to let the command run and 1 to refuse it, as the other filters here do.
// cm_peer_is_daemon also admits administrators, which cm_peer_is_daemon_account does not.
int refuse_unless_daemon(TransAction *tx, const char *what) {
    if (cm_peer_is_daemon(tx->identity())) return 0;
    dprintfx(D_ALWAYS, "Transaction %d (%s) from %s refused: %s is not a Corvane daemon or administrator.\n",
             tx->transactionCode(), what, tx->identity().peerHost().chars(),
             tx->identity().userName().chars());
    return 1;
}

// A step that is found comes back with a reference, which the caller must drop with
// rel_ref(nullptr). The result is null for an unknown id and when there is no cm.
cmStep *find_step(const string &id) {
    cm *p = cm::thecm;
    string key(id);
    return p ? p->global_steppath.find_r(&key) : nullptr;
}

// Writes the code as a plain int and the value after it as an int element. Either failure is
// logged and gives 0, so calls can be chained with &&.
int route_tag(CvStream &s, int code, int value) {
    int c = code;
    if (!s.route(c)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", dprintf_command(),
                 specification_to_string(static_cast<CV_Specification>(code)));
        return 0;
    }
    Element *e = Element::allocate_int(value);
    // The result is kept so that the element is deallocated whether or not the send worked.
    int ok = Element::route_encode(s, e);
    e->deallocate();
    if (!ok)
        dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", dprintf_command(),
                 specification_to_string(static_cast<CV_Specification>(code)));
    return ok;
}

}  // namespace

// Stricter than cm_peer_is_daemon: being an administrator is not enough. Uid 0 passes before the
// configuration is read; any other peer must carry the CORV_USER name. With CORV_USER unset or
// empty, the name compared is "corvane".
int cm_peer_is_daemon_account(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    if (peer.uid() == 0) return 1;
    char *daemon_user = CvConfigTree::param("CORV_USER");
    int same = strcmpx(peer.userName().chars(), daemon_user && *daemon_user ? daemon_user : "corvane") == 0;
    delete[] daemon_user;
    return same;
}

// ---- SendAllAdapters (120) ------------------------------------------------------------

void SendAllAdaptersInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Runs in two halves: the report is queued for the machine's local queue, then the peer is told
// the cluster's scheduler type and preemption support. The reply does not wait for the report to
// be applied and says nothing about how that went.
int SendAllAdaptersInboundTransaction::do_command() {
    datum *buffer = receiveReport();
    if (buffer == nullptr) {
        dprintfx(D_ALWAYS,
                 "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 reporterName());
        return 0;
    }
    dprintfx(D_PERF, "@@@ SendAllAdapters machine %s\n", reporterName());
    // No order has taken the buffer on this path, so its bytes and the datum are both freed here.
    if (reporter() == nullptr) {
        delete[] buffer->dptr;
        delete buffer;
        setStatus(0);
        return 0;
    }
    // From here on the order owns the buffer, and this method must not touch or free it.
    reporter()->queueLocal(new SendAllAdaptersLocalTransaction(reporter(), buffer));
    if (remoteVersion() < 91) return status();
    CvStream &s = *getStream();
    s.encode();
    // The cluster is asked for only once a configuration exists. Without one the peer still gets a
    // complete reply, with 0 and the default preemption support as values.
    const CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    // The && stops at the first pair that fails, so the closing 4001 goes out only after both
    // pairs. A full reply reads 17038, type, 17080, support, 4001, end of record.
    int ok = route_tag(s, 17038, cl ? cl->scheduler_type() : 0) &&
             route_tag(s, 17080, cl ? cl->adapter_mode() : CV_PREEMPT_SUPPORT_DEFAULT);
    if (ok) {
        int end = 4001;
        if (!s.route(end) || !s.endofrecord(true)) {
            dprintfx(D_ALWAYS, "%s: Unable to send data.\n", dprintf_command());
            ok = 0;
        }
    }
    // A failed reply sets the status to 0, but the report is already queued and is still applied.
    if (!ok) setStatus(0);
    return status();
}

void SendAllAdaptersLocalTransaction::set_thread_control() { Thread::loseControl(); }

// Unlike the StartdInfo and ScheddInfo orders, this one does not go through applyReport: it
// decodes straight into the live machine, so the locks must be held across the decode and the
// clean-up of the adapter list. The bytes stay with the order until its destructor frees them.
int SendAllAdaptersLocalTransaction::do_command() {
    static const char *const fn = "SendAllAdaptersInboundTransaction::do_command";
    cmMachine *m = _cm_machine;
    cm *p = cm::thecm;
    if (m == nullptr || _buffer == nullptr) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", m->name().chars());
    // serverpath is taken before the machine lock and released after it. Code that needs both must
    // keep this order, or two threads could each wait for the other.
    if (p != nullptr) CV_READ_LOCK(p->serverpath.lock(), "serverpath");
    dprintfx(D_LOCKING, " LOCK: Requested lock for cvmachine for machine %s in %s\n", m->name().chars(), fn);
    m->lock(fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cvmachine for machine %s in %s\n", m->name().chars(), fn);
    if (cmMachineGroup *g = m->machineGroup()) g->setPending(m);
    // The adapters the report carries are marked as reported by the decode;
    // those it does not carry are dropped afterwards (not current).
    int rc = 0;
    // An empty buffer leaves rc at 0 and so takes the same path as a failed decode: it is logged
    // and no adapter is dropped.
    if (_buffer->dptr != nullptr && _buffer->dsize > 0) {
        CvMemStream s(_buffer->dptr, static_cast<size_t>(_buffer->dsize));
        s.decode();
        // The machine keeps its own name (see cmMachine::decode).
        Element *e = m;
        rc = Element::route_decode(s, e);
    }
    if (rc) {
        m->scrubAdapterList();
    } else {
        dprintfx(D_ALWAYS,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd "
                 "at %s\n",
                 m->name().chars());
        // A decode that stopped half way may have marked some adapters already. The list is kept
        // as it is and the marks are cleared, so that they cannot pass for marks of the next
        // report.
        UiLink<CvAdapter> *c = nullptr;
        for (CvAdapter *a = m->adapters().next(c); a != nullptr; a = m->adapters().next(c)) a->_reported = 0;
    }
    setStatus(rc ? 1 : 0);
    m->unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cvmachine for machine %s in %s\n\n", m->name().chars(), fn);
    if (p != nullptr) CV_UNLOCK(p->serverpath.lock(), "serverpath");
    return status();
}

// ---- CleanMachCmd (21) ------------------------------------------------------------------

int CleanMachCommand::commandFilter() { return refuse_unless_daemon(this, "CleanMachCmd"); }

// The tap comes after do_command has returned, when its queues lock is already released. It also
// happens when the request was refused or could not be read.
CleanMachCommand::~CleanMachCommand() { cm::tapNegotiatorThread(); }

// Works in two passes. The first visits the named machines, notes each one in the down list of the
// steps running there and takes the machine down; the second queues one order per step. A step
// running on A and B, both named, thus gets a single MachineDownCommand that lists both.
int CleanMachCommand::do_command() {
    static const char *const fn = "CleanMachCommand";
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    dprintfx(D_PERF, "@@@ CleanMachCmd\n");
    CvStream *s = getStream();
    s->decode();
    Element *e = nullptr;
    Vector<string> names(0, 5);
    int rc = Element::route_decode(*s, e);
    // A well-formed element of another type is treated like a failed decode. The names are copied
    // out before free_decoded releases the element, which happens in either case.
    if (rc && (e == nullptr || e->type() != CV_STRING_ARRAY)) rc = 0;
    if (rc) insert_stringlist(e, names);
    Element::free_decoded(e);
    if (!rc) {
        dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());
    cm *p = cm::thecm;
    if (p == nullptr) return 0;
    // Held over both passes, until the method returns.
    CmQueuesLock q(p, fn);
    std::vector<cmStep *> to_be_added;
    for (int i = 0; i < names.size(); ++i) {
        cmMachine *m = cmMachine::find_machine(names[i], fn);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "Machine %s not found\n", names[i].chars());
            continue;
        }
        CM_MACHINE_LOCK(m);
        dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n",
                 m->name().chars(), m->machine_steps.count());
        // Steps are noted only when the execution daemon was still up. machine_down below is
        // called in either case.
        if (m->testFlag(cmMachine::STARTD_UP)) {
            for (void *x = m->machine_steps.first(); x != nullptr; x = m->machine_steps.next()) {
                cmStep *st = static_cast<cmStep *>(x);
                // Must be read before the append below. An empty list means that the step has not
                // been met in this command yet, which keeps it from entering to_be_added twice and
                // gives it exactly one reference.
                const bool first = st->run()._down_machines.size() == 0;
                // Writing at index size() appends: with one name in the list, the next goes to
                // index 1.
                st->runPart()._down_machines[st->runPart()._down_machines.size()] = m->name();
                cmMachine *sm = st->scheddMachine();
                if (sm != nullptr && sm->testFlag(cmMachine::SCHEDD_UP)) m->setFlag(cmMachine::VERIFY_STARTD);
                if (first) {
                    // Keeps the step alive between the release of this machine's lock and the
                    // second pass, which drops the reference.
                    st->get_ref(fn);
                    to_be_added.push_back(st);
                    dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", st->id().chars(),
                             st->jobType());
                }
            }
        }
        m->machine_down();
        CM_MACHINE_UNLOCK(m);
        // Gives back the reference that find_machine took under the same tag.
        m->rel_ref(fn);
    }
    for (cmStep *st : to_be_added) {
        cmMachine *sm = st->scheddMachine();
        // A step whose job queue daemon is unknown or not up gets no order, but its list is still
        // cleared and its reference dropped.
        if (sm != nullptr && sm->testFlag(cmMachine::SCHEDD_UP)) {
            cm_queue_order(sm, new MachineDownCommand(st, st->run()._down_machines), 1);
            dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", st->id().chars(),
                     sm->name().chars());
        }
        // The list has to end up empty even when no order was queued. A name left behind would
        // make `first` false in the next command, and the step would then be passed over.
        if (st->hasRunPart()) st->runPart()._down_machines.clear();
        st->rel_ref(fn);
    }
    return 0;
}

// ---- DaemonInfo (82) ----------------------------------------------------------------------

int DaemonInfoInboundTransaction::commandFilter() { return refuse_unless_daemon(this, "DaemonInfo"); }

// Nothing is sent back: the result of the command is what the print calls write. A request without
// the QUERY_PERF bit only gets a log line.
int DaemonInfoInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DaemonInfo\n");
    CvStream *s = getStream();
    s->decode();
    // Decoded into a record of our own: the request's type is not one the
    // stream makes objects of.
    QueryParms request;
    QueryParms *req = &request;
    Element *e = req;
    // The second test makes sure that the decode filled `request` itself. If e pointed to another
    // object, the flags read below would not be the sender's.
    if (!Element::route_decode(*s, e) || e != req) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    if (!(req->query_flags & QueryParms::QUERY_PERF)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    } else {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
        // The printouts read the trees, machines and records a pass
        // changes: they run between passes, under the pass's own locks
        // in its order (the machines are read one at a time under their
        // own locks).
        cm *p = cm::thecm;
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        if (p != nullptr) {
            CV_READ_LOCK(p->serverpath.lock(), "serverpath");
            CV_WRITE_LOCK(p->update_queues_lock, "Update Queues lock");
            CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
        }
        // Taken last, inside the other three locks. Without a cm it is the only lock held during
        // the printouts.
        CV_WRITE_LOCK(jc->lock(), "JobStartPreemptCollection");
        PreemptResourcesTracker::printAnalysis();
        jc->print();
        PreemptResourcesTracker::printGlobalStepPath();
        CV_UNLOCK(jc->lock(), "JobStartPreemptCollection");
        // Released before the inventory is printed, while serverpath and the Update Queues lock
        // stay held until that is done.
        if (p != nullptr) CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
        PreemptResourcesTracker::printInventory();
        if (p != nullptr) {
            CV_UNLOCK(p->update_queues_lock, "Update Queues lock");
            CV_UNLOCK(p->serverpath.lock(), "serverpath");
        }
    }
    return 0;
}

// ---- GetActiveScheddsCmd (14) ---------------------------------------------------------------

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine *m, void *data) {
    // A daemon that is not available returns 1, just as a name that was sent does; 0 is kept for a
    // failed send.
    if (m->_schedd_state != cmMachine::SCHEDD_STATE_AVAIL) return 1;
    // `data` is the transaction that do_command hands to send_status along with this callback.
    GetActiveScheddsInboundTransaction *tx = static_cast<GetActiveScheddsInboundTransaction *>(data);
    Element *e = Element::allocate_string(m->name());
    int ok = Element::route_encode(*tx->getStream(), e);
    e->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", m->name().chars());
        return 0;
    }
    return 1;
}

// The reply has no count in front: each available daemon is one string element, and the ending
// integer closes the list. Without a cm the ending integer is all the peer gets.
int GetActiveScheddsInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ GetActiveScheddsCmd\n");
    // No field is read from the request, so its record is skipped before the stream is turned
    // round to encode.
    getStream()->skiprecord();
    getStream()->encode();
    cm *p = cm::thecm;
    if (p != nullptr) p->send_status(send_schedd_list, this);
    send_ending_integer();
    return status();
}

// ---- StepLimitCmd (90) ------------------------------------------------------------------------

int StepLimitInboundTransaction::commandFilter() {
    // Administrators are not admitted as such: only root and the daemon account may report limits
    // and, by the same test below, checkpoints.
    if (cm_peer_is_daemon_account(identity())) return 0;
    dprintfx(D_ALWAYS, "Transaction 90 (StepLimitCmd) from %s refused: %s is not a Corvane daemon.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

// Reads the step id and the limit type, acknowledges, and only then passes the limit on to the
// step's first machine. A field that cannot be read ends the command without an acknowledgement.
int StepLimitInboundTransaction::do_command() {
    CvStream *s = getStream();
    s->decode();
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ StepLimit stepid %s\n", _step_id.chars());
    if (!s->route(_limit_type)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // Only 2 means the hard limit; every other value is handled as soft. A type of 1 or 7
    // therefore sets _soft_limit_passed and sends SOFT_LIMIT.
    const bool hard = _limit_type == 2;
    _limit_name = hard ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_FULLDEBUG,
             "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             _limit_name.chars(), _step_id.chars());
    // The lookup has to come before the reply, because the acknowledgement tells the sender
    // whether the step is known: 1 if found, 0 if not.
    cmStep *step = find_step(_step_id);
    if (step == nullptr) dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", _step_id.chars());
    s->encode();
    int ack = step != nullptr ? 1 : 0;
    int rc = s->route(ack);
    if (rc) rc = s->endofrecord(true);
    if (!rc) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    // The status tells only whether the acknowledgement went out. If it did not, a known step's
    // limit is still passed on below.
    setStatus(rc ? 1 : 0);
    if (step == nullptr) return 0;
    dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", _step_id.chars(), _limit_name.chars());
    StepLimitOutboundTransaction *tx = new StepLimitOutboundTransaction(
        hard ? StepLimitOutboundTransaction::HARD_LIMIT : StepLimitOutboundTransaction::SOFT_LIMIT, _step_id);
    // Covers both the soft limit mark and the search for the first machine, and is released before
    // the order is queued so that the step is not locked meanwhile.
    CV_STEP_WRITE_LOCK(step);
    if (!hard) step->_soft_limit_passed = 1;
    UiLink<cmMachine> *cur = nullptr;
    cmMachine *first = step->getFirstMachine(cur);
    CV_STEP_UNLOCK(step);
    if (first != nullptr) {
        cm_queue_order(first, tx, 0);
        dprintfx(D_FULLDEBUG,
                 "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on "
                 "machine %s\n",
                 _step_id.chars(), first->name().chars());
    } else {
        // No queue has taken the order, so one reference is taken and dropped again to dispose of
        // it.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
    // Drops the reference from find_step; the earlier return for an unknown step had none to drop.
    step->rel_ref(nullptr);
    return 0;
}

// ---- CkptUpdate (93) ------------------------------------------------------------------------------

int CmCkptUpdateInboundTransaction::commandFilter() {
    if (cm_peer_is_daemon_account(identity())) return 0;
    dprintfx(D_ALWAYS, "Transaction 93 (CkptUpdate) from %s refused: %s is not a Corvane daemon.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

// Applies one checkpoint record to its step. No reply is encoded, and a record for an unknown step
// changes nothing.
int CmCkptUpdateInboundTransaction::do_command() {
    CvStream *s = getStream();
    s->decode();
    CkptUpdateData *data = new CmCkptUpdateData();
    // This reference keeps the record alive while it is decoded and used. Both ways out below drop
    // it.
    data->get_ref(nullptr);
    Element *e = data;
    if (!Element::route_decode(*s, e)) {
        setStatus(0);
        data->rel_ref(nullptr);
        return 0;
    }
    s->skiprecord();
    cmStep *step = find_step(data->_step_id);
    dprintfx(D_PERF, "@@@ CkptUpdate machine %s\n", data->_step_id.chars());
    cm *p = cm::thecm;
    if (step != nullptr && p != nullptr) {
        {
            // The queues lock comes before the step lock, the same order as in cm_move_spool_job.
            // The inner block ends it before the step's reference is dropped.
            CmQueuesLock q(p, "CmCkptUpdate::do_command");
            CV_STEP_WRITE_LOCK(step);
            cm_apply_ckpt_update(step, *data);
            // The step's wall clock stops while it checkpoints.
            data->processData(step);
            CV_STEP_UNLOCK(step);
        }
        step->rel_ref(nullptr);
    }
    data->rel_ref(nullptr);
    return 0;
}

// The caller holds the step's write lock. Start 1000 with end 0 marks the step as in a checkpoint;
// a later record with start 1000 and end 1060 clears the mark and adds 60 to _time_in_ckpt. A
// record with neither time set is only logged.
void cm_apply_ckpt_update(cmStep *step, const CkptUpdateData &data) {
    // A checkpoint under way has a start and no end yet; an ended one adds
    // its duration to the step's time in checkpoints.
    if (data._start_time > 0 && data._end_time <= 0) {
        step->runPart()._in_checkpoint = 1;
        step->runPart()._ckpt_start_time = data._start_time;
    } else if (data._end_time > 0) {
        step->runPart()._in_checkpoint = 0;
        // The duration comes from this record's own times, not from the stored start. An end
        // without a start, or one before it, clears the mark but adds nothing, so the total cannot
        // shrink.
        if (data._start_time > 0 && data._end_time >= data._start_time)
            step->runPart()._time_in_ckpt += data._end_time - data._start_time;
    }
    dprintfx(D_FULLDEBUG, "CkptUpdate: step %s event %d start %d end %d rc %d\n", step->id().chars(),
             data._event, data._start_time, data._end_time, data._return_code);
}

// ---- MoveSpoolJobs (156) ---------------------------------------------------------------------------

int MoveSpoolJobsInboundTransaction::do_command() {
    // The three strings must be read in the order sent: job id, old host, new host. If one cannot
    // be read, the command ends without an acknowledgement; otherwise the sender always gets a
    // code from cm_move_spool_job.
    static const char *const fn = "MoveSpoolJobsInboundTransaction::do_command";
    const char *peer = identity().peerHost().chars();
    dprintfx(D_JOB, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peer);
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd machine %s\n", peer);
    CvStream *s = getStream();
    s->decode();
    string job_id, orig_host, new_host;
    if (!s->route(job_id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", fn);
        setStatus(0);
        return 0;
    }
    if (!s->route(orig_host)) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", fn);
        setStatus(0);
        return 0;
    }
    if (!s->route(new_host)) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", fn);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // The move is finished, and its locks released, before the reply is written.
    const int ack = cm_move_spool_job(job_id, orig_host, new_host, sender(), fn);
    s->encode();
    int a = ack;
    // The status is about sending, not about the move: a refusal such as 3 that goes out whole
    // still gives 1.
    setStatus(s->route(a) && s->endofrecord(true) ? 1 : 0);
    return 0;
}

// The result is the code for the sender: 1 moved, 2 no cm or no such job, 3 new host unknown, 4
// old daemon not fenced or new host not the sender's own machine, 5 new host fenced. The checks
// run in a fixed order and the first that fails decides, before anything is changed.
int cm_move_spool_job(const string &job_id, const string &orig_host, const string &new_host,
                      cmMachine *sender, const char *fn) {
    cm *p = cm::thecm;
    if (p == nullptr) return 2;
    if (cmMachine *orig = cmMachine::find_machine(orig_host, fn)) {
        // Copied out so that the machine's reference can be dropped before the test, on both
        // paths.
        const int fenced = orig->_fenced;
        orig->rel_ref(fn);
        if (!fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn,
                     orig_host.chars());
            dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 4);
            return 4;
        }
    }
    cmMachine *target = cmMachine::find_machine(new_host, fn);
    if (target == nullptr) {
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 new_host.chars());
        return 3;
    }
    if (target->_fenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, new_host.chars());
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 5);
        target->rel_ref(fn);
        return 5;
    }
    // The new daemon is the sender's own machine: a daemon cannot hand
    // another machine's jobs to a third one.
    if (target != sender) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s may not move job %s to %s.\n", fn,
                 sender ? sender->name().chars() : "an unknown machine", job_id.chars(), new_host.chars());
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 4);
        target->rel_ref(fn);
        return 4;
    }
    int ack;
    {
        // Locks nest as queues, then job, then one step at a time.
        CmQueuesLock q(p, "MoveSpoolJobsInboundCommand::do_command");
        string key(job_id);
        cmJob *job = p->global_jobpath.find_r(&key);
        if (job == nullptr) {
            dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.chars());
            ack = 2;
        } else {
            CV_WRITE_LOCK(job->job_lock(), "job lock");
            job->_schedd_host = new_host;
            // The ids are gathered first and each step is then looked up by id, so the walk over
            // the job's list is over before any step is moved. The lookup also gives each step a
            // reference for the time it is worked on.
            std::vector<string> ids;
            UiLink<Step> *c = nullptr;
            for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c))
                ids.push_back(st->id());
            for (const string &id : ids) {
                cmStep *step = find_step(id);
                if (step == nullptr) continue;
                CV_STEP_WRITE_LOCK(step);
                // The step has to leave its old places before _schedd_machine changes, because
                // scheddMachine() below must still give the old daemon's machine.
                p->dequeue_step(step);
                // The daemon's step list holds a reference on each step in it; a successful
                // dequeue hands that one over to be dropped.
                if (cmMachine *old = step->scheddMachine())
                    if (old->schedd_steppath.dequeue(step)) step->rel_ref(nullptr);
                // The step is taken out of the class figures that match its present state. Reasons
                // for not being queued are cleared only in the second case.
                if (step->isQueued()) {
                    cm_queues::take_from_class_queued(step);
                } else {
                    cm_queues::take_from_class_not_queued(step);
                    step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
                }
                step->clearFlag(cmStep::SF_SCHEDD_DOWN);
                // If the step already pointed at target, this release cannot destroy it, because
                // the reference from find_machine is held until the end of the block.
                if (step->_schedd_machine != nullptr) step->_schedd_machine->rel_ref(fn);
                target->get_ref(fn);
                step->_schedd_machine = target;
                // Taken in advance for the new daemon's list, and given back when the enqueue does
                // not accept the step.
                step->get_ref(nullptr);
                if (!target->schedd_steppath.enqueue(step)) step->rel_ref(nullptr);
                // Done only now that the step points to its new machine and is in that machine's
                // list.
                p->add_to_user(step);
                p->enqueue_step(step);
                CV_STEP_UNLOCK(step);
                step->rel_ref(nullptr);
            }
            CV_UNLOCK(job->job_lock(), "job lock");
            // Drops the reference that came with the job from find_r.
            job->rel_ref(nullptr);
            ack = 1;
        }
        target->rel_ref(fn);
    }
    // Called after the block has released the queues lock, both for a moved job and for one not
    // found; the refusals above return without it.
    cm::tapNegotiatorThread();
    return ack;
}
