// The served transactions of Served.h.
#include "schedd/completion/Served.h"

#include <cerrno>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Encoders ask the transaction that runs in the thread which objects may
// travel (SendJobStep sends one step of its job).
int route_filter(CvStream &, Element *e) {
    TransAction *t = static_cast<TransAction *>(Thread::current()->transaction());
    // A thread that runs no transaction filters nothing, so each element it encodes travels.
    return t ? t->enableRoute(e) : 1;
}

// The constructor of the one static object below runs during static initialization and puts
// route_filter into Context. A filter that is already there stays.
struct InstallFilter {
    InstallFilter() {
        if (!Context::element_filter) Context::element_filter = route_filter;
    }
} install_filter;

// Only logs: the peer hears nothing from here, so each caller must still send its own answer or
// return without one.
void refuse(TransAction *tx, const char *what, const char *why) {
    const CvIdentity &who = tx->identity();
    dprintfx(D_ALWAYS, "%s from %s (%s) refused: %s.\n", what, who.userName().chars(),
             who.peerAddress().chars(), why);
}

}  // namespace

// Two tests must pass: a daemon identity, then a peer address that belongs to one of the step's
// machines. A step that has no machines fails the second. The caller keeps its reference to the
// step whatever the answer.
int schedd_peer_is_step_machine(TransAction *tx, ScheddStep *step, const char *what) {
    const CvIdentity &who = tx->identity();
    if (!schedd_peer_is_daemon(who)) {
        refuse(tx, what, "the peer is not a Corvane daemon");
        return 0;
    }
    for (int i = 0; i < step->machineCount(); ++i)
        if (schedd_address_is_host(who.peerAddress(), step->machines[size_t(i)])) return 1;
    refuse(tx, what, "the peer is not one of the step's machines");
    return 0;
}

// ---- 89 -------------------------------------------------------------------------

int CompleteJobInboundTransaction::do_command() {
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s->decode();
    string jobId;
    int result = -1;
    // Captures result by reference, so it sends the value at the time of the call: -1 on each
    // early exit, the outcome of completeJobCommand at the end. A failed send shows through
    // setStatus(0), not through the return value, which stays 0.
    auto answer = [&] {
        s->encode();
        if (!s->route(result) || !s->endofrecord(true)) setStatus(0);
        return 0;
    };
    if (!s->route(jobId)) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
        return answer();
    }
    dprintfx(D_PERF, "@@@ COMPLETE_JOB order from API stepid %s\n", jobId.chars());
    int when = 0;
    // A peer below version 80 sends no submission time, so none is read and completeJobCommand
    // gets 0 for it.
    if (remoteVersion() < 80) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s from API.\n", jobId.chars());
    } else if (!s->route(when)) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
        return answer();
    } else {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n", jobId.chars(),
                 schedd_time_text(when).chars());
    }
    // Drops what is left of the request before answer() turns the stream round to encode.
    s->skiprecord();
    if (!d) return answer();
    // Only the job's owner, a daemon or an administrator ends a job.
    ScheddJob *job = d->findJob(jobId);
    // Starts true for an id that findJob does not know: the owner test is skipped and
    // completeJobCommand settles the result.
    bool allowed = true;
    if (job) {
        const CvIdentity &who = identity();
        allowed =
            schedd_peer_is_daemon(who) || (who.valid() && job->job && job->job->owner() == who.userName());
        // completeJobCommand is handed the id and not this pointer, so the reference can go back
        // first.
        job->rel_ref("CompleteJobCmd");
    }
    if (!allowed) {
        refuse(this, "CompleteJobCmd", "the peer does not own the job");
        return answer();
    }
    result = d->completeJobCommand(jobId, when);
    return answer();
}

// ---- 88 -------------------------------------------------------------------------

int SendJobStepInboundTransaction::enableRoute(Element *e) {
    // Elements that are not steps pass, and a step passes only when its id equals the requested
    // one: a job with three steps, asked for the second, gives 0, 1, 0. route_filter calls this in
    // the encoding thread, so _step_id must be read before the job is routed.
    Step *st = dynamic_cast<Step *>(e);
    if (!st) return 1;
    if (!(st->id() == _step_id)) return 0;
    Machine *m = getMachine();
    dprintfx(D_SCHEDD, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", _step_id.chars(),
             m ? m->name().chars() : identity().peerHost().chars());
    return 1;
}

int SendJobStepInboundTransaction::do_command() {
    static const char *const tag = "virtual void SendJobStepInboundTransaction::do_command()";
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s->decode();
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_PERF, "@@@ SEND_JOB_STEP to startd stepid %s\n", _step_id.chars());
    ScheddStep *step = d ? d->findStep(_step_id, tag) : nullptr;
    // A refused peer gets the same 0 as an unknown step; only the log tells the two apart.
    if (step && !schedd_peer_is_step_machine(this, step, "SEND_JOB_STEP")) {
        step->rel_stepRef(tag);
        step = nullptr;
    }
    ScheddJob *sj = step ? step->job : nullptr;
    int found = step && sj && sj->job ? 1 : 0;
    if (!found) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", _step_id.chars());
    s->encode();
    if (!s->route(found) || !s->endofrecord(true))
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", _step_id.chars());
    if (!found) {
        // The step can be known while its job or the job's data is absent; its reference has to go
        // back here too.
        if (step) step->rel_stepRef(tag);
        return 0;
    }
    // The job's lock is taken before the steps' locks and held until the starter's acknowledgement
    // has been read or has failed.
    sj->ShareLock(tag);
    s->encode();
    s->set_route_flag(0x25000058u);
    Element *e = sj->job;
    // A status update writes a step's machine statuses under the step's
    // lock: the job goes out under its steps' share locks too (after the
    // job's), given back before the starter's answer is waited for.
    sj->ShareLockSteps(tag);
    const int routed = Element::route_encode(*s, e);
    // The record is closed only after a complete encode. A failed encode also skips the wait for
    // the acknowledgement, while a failed close is logged and the read is still tried.
    const int sent = routed && s->endofrecord(true);
    sj->UnLockSteps(tag);
    if (!routed) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", _step_id.chars());
    } else {
        if (!sent)
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n",
                     _step_id.chars());
        s->decode();
        int ack = 0;
        if (!s->route(ack))
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n",
                     _step_id.chars());
        else
            s->skiprecord();
    }
    sj->UnLock(tag);
    step->rel_stepRef(tag);
    return 0;
}

// ---- 164 ------------------------------------------------------------------------

int MpichReadyInboundTransaction::do_command() {
    static const char *const tag = "virtual void MpichReadyInboundTransaction::do_command()";
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s->decode();
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        setStatus(0);
        return 0;
    }
    if (!s->route(_port)) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_SCHEDD | D_FULLDEBUG, "MPICH_READY: Received port %d for step %s.\n", _port, _step_id.chars());
    ScheddStep *step = d ? d->findStep(_step_id, "MpichReadyTx::do_command->findStep") : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", _step_id.chars());
        return 0;
    }
    if (schedd_peer_is_step_machine(this, step, "MPICH_READY")) {
        step->Lock(tag);
        // The port is stored before tryToSendMasterPort runs, under one hold of the step's lock,
        // so no other holder of that lock sees the step between the two.
        step->mpichMasterPort = _port;
        d->tryToSendMasterPort(step);
        step->UnLock(tag);
    }
    step->rel_stepRef(tag);
    return 0;
}

// ---- 166 ------------------------------------------------------------------------

int MpichTerminateStepInboundTransaction::do_command() {
    static const char *const tag = "virtual void MpichTerminateStepInboundTransaction::do_command()";
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s->decode();
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        setStatus(0);
        return 0;
    }
    if (!s->route(_error)) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_SCHEDD | D_FULLDEBUG, "%s: Received MPICH terminate message %s\n", _step_id.chars(),
             _error.chars());
    ScheddStep *step = d ? d->findStep(_step_id, "MpichTerm::do_command->findStep") : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", _step_id.chars());
        return 0;
    }
    if (schedd_peer_is_step_machine(this, step, "MPICH_TERMINATE")) {
        step->Lock(tag);
        // The text is appended before removeStep, so it is already among the step's messages when
        // the removal starts. Without step data the text is dropped and the removal goes on.
        if (step->step) step->step->appendMessages(_error);
        d->removeStep(step);
        step->UnLock(tag);
    }
    step->rel_stepRef(tag);
    return 0;
}
