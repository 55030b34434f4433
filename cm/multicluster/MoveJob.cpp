// Moving an idle job to another cluster: MoveJob (143) from cvmovejob and
// the order to the job's job queue daemon (see MetaCmd.h).
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Two separate bits, tested with & against the value of sv_flags, so a step can carry both, one or
// neither.
enum { SV_SCALE_ACROSS = 0x200, SV_DISTRIBUTED = 0x2000 };
const char kCommand[] = "cvmovejob";

// One result for the waiting command (return type 2, data 1, 143).
void tell_command(CvMoveJobParms *request, int rc, const string &text) {
    // Without a request, its command parameters or the process object the result is dropped in
    // silence. Callers therefore log the text themselves and go on in the same way whether or not
    // a command is waiting.
    if (request != nullptr && request->remote_cmd_parms != nullptr && cm::thecm != nullptr)
        cm::thecm->sendCmdReturnData(request->remote_cmd_parms, 2, 1, 143, rc, text);
}

// A step without StepVars reads as 0, so it counts as neither scale-across nor distributed.
int sv_flags(cmStep *step) {
    StepVars *sv = step->stepVars();
    return sv != nullptr ? sv->_flags : 0;
}

// The step's move mark goes, and the step is scheduled again as a released
// one is.
void unmark(cmStep *step) {
    cm *p = cm::thecm;
    CV_STEP_WRITE_LOCK(step);
    // Released already (the job queue daemon's release of a failed move).
    if (!step->testFlag(cmStep::SF_SYSTEM_HOLD_2)) {
        CV_STEP_UNLOCK(step);
        return;
    }
    // The step is out of the queue while its mark, its reasons and its user's share change, and
    // goes back in once they are final. The step's write lock covers the whole change.
    p->dequeue_step(step);
    step->clearFlag(cmStep::SF_SYSTEM_HOLD_2);
    // A step that is still held for another reason, or is not IDLE, loses the mark alone: its
    // reasons for not being queued stay, and it is not added to its user.
    if (!step->isHeld() && step->state() == Step::IDLE) {
        cm_queues::take_from_class_not_queued(step);
        step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
        p->add_to_user(step);
    }
    p->enqueue_step(step);
    // This only notes that a cycle is wanted; reInit taps the negotiator thread once after the
    // last step.
    p->cycle_requested = 1;
    CV_STEP_UNLOCK(step);
}

}  // namespace

// ---- MoveJob served

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    // Gives back the references on the steps gathered by do_command. An ordered move goes on
    // without them, since MoveJobOutboundTransaction takes its own.
    release_refs(&_steps);
    cm::tapNegotiatorThread();
}

int MoveJobInboundTransaction::check_step(cmStep *) {
    _found = 1;
    return 1;
}

int MoveJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    dprintfx(D_PERF, "@@@ MoveJob\n");
    // Belongs to this method until it is handed to the MoveJobOutboundTransaction, whose
    // destructor deletes it. Each return before that point has to delete it here.
    CvMoveJobParms *request = new CvMoveJobParms();
    // The request is validated whatever the configuration says; the
    // requester is the connection's identity, never the request's name.
    if (!take_request(*request, {nullptr, nullptr, nullptr, nullptr},
                      "Error found processing MoveJob command\n")) {
        delete request;
        return status();
    }
    if (request->job_id.length() == 0 || request->job_id.length() > 1024 ||
        request->cluster_name.length() == 0) {
        dprintfx(D_ALWAYS,
                 "Error found processing MoveJob command: the job \"%s\" or the cluster \"%s\" is not "
                 "valid.\n",
                 request->job_id.chars(), request->cluster_name.chars());
        delete request;
        return status();
    }
    _jobs.insert(request->job_id);
    if (!isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue MoveJob command\n");
        delete request;
        answer(-1);
        return status();
    }
    _found = 0;
    scan_cmdjoblist(&_steps);
    if (_steps.size() == 0) {
        dprintfx(D_ALWAYS, "Job %s does not exist.\n", request->job_id.chars());
        delete request;
        answer(-2);
        return status();
    }
    // Goes out before the steps are checked, so 0 means that the request was accepted, not that
    // the job can be moved. A later refusal reaches the command through tell_command, in
    // process_step_list or in reInit.
    answer(0);
    dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", requester().chars(),
             request->job_id.chars(), request->cluster_name.chars());
    int rc;
    {
        // Checking and marking happen under one hold of the queue lock, which ends with this
        // block, before the order is queued to the daemon.
        CmQueuesLock l(cm::thecm, "MoveCommand::do_command");
        rc = process_step_list(&_steps, request);
    }
    if (rc != 0) {
        delete request;
        return status();
    }
    // The list is not empty here, as an empty one was answered with -2 above. The first step's
    // daemon gets the order for the whole job.
    cmMachine *schedd = _steps[0]->scheddMachine();
    MoveJobOutboundTransaction *tx = new MoveJobOutboundTransaction(request, schedd, _steps);
    tx->setDelivery(3, 2);
    if (schedd != nullptr) {
        cm_queue_order(schedd, tx, 1);
    } else {
        // No job queue daemon to order: the move fails at once.
        tx->get_ref("MoveJobInboundTransaction");
        // With a null target reInit skips its retry branch: it tells the command -2, takes the
        // marks off again and returns REINIT_DROP. The reference around the call keeps the
        // transaction alive until reInit is through.
        tx->reInit(0);
        tx->rel_ref("MoveJobInboundTransaction");
    }
    if (cm::thecm->cycle_requested) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        cm::tapNegotiatorThread();
    }
    return status();
}

// Works in two passes, so that a refusal leaves no step marked: the first only checks, the second
// marks. If the third of three steps is running, -32 is returned and the first two are as they
// were. The caller holds the queue lock.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep *> *steps, CvMoveJobParms *request) {
    const char *job = request->job_id.chars();
    CvCluster *cl = CvConfigTree::cluster();
    const bool main = cl != nullptr && cl->isScaleAcrossMain();
    // Read from the first step but applied to each scale-across step of the job; false for an
    // empty list.
    const bool first_distributed = steps->size() > 0 && (sv_flags((*steps)[0]) & SV_DISTRIBUTED) != 0;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep *step = (*steps)[i];
        string text;
        int rc = 0;
        CV_STEP_READ_LOCK(step);
        const int state = step->state();
        const bool moving = step->testFlag(cmStep::SF_SYSTEM_HOLD_2);
        const Job *base = step->cmjob();
        const bool interactive = base != nullptr && base->kind() == 1;
        const bool scale_across = (sv_flags(step) & SV_SCALE_ACROSS) != 0;
        CV_STEP_UNLOCK(step);
        // The first condition that holds decides the answer. An interactive step that is already
        // running gives -1 for being interactive, not -32 for its state.
        if (interactive) {
            text.sprintf("%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n",
                         kCommand, job);
            rc = -1;
        } else if (state != Step::IDLE && state != Step::HOLD && state != Step::NOTQUEUED) {
            text.sprintf(
                "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is "
                "%s.\n",
                kCommand, job, step->id().chars(), Step::stateName(state));
            rc = -32;
        } else if (moving) {
            text.sprintf(
                "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                kCommand, job);
            rc = -32;
        } else if (scale_across && (main || first_distributed)) {
            text.sprintf(
                "%s: 2512-390 Cannot move job %s because it is a scale_across job on the main cluster.\n",
                kCommand, job);
            rc = -1;
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.chars());
            tell_command(request, rc, text);
            return rc;
        }
    }
    cm *p = cm::thecm;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep *step = (*steps)[i];
        CV_STEP_WRITE_LOCK(step);
        // The mark set between the two queue calls is what the `moving` check above finds on a
        // second request, and what unmark takes away when the order fails.
        p->dequeue_step(step);
        step->setFlag(cmStep::SF_SYSTEM_HOLD_2);
        p->enqueue_step(step);
        CV_STEP_UNLOCK(step);
    }
    p->cycle_requested = 1;
    return 0;
}

// ---- MoveJob ordered

MoveJobOutboundTransaction::MoveJobOutboundTransaction(CvMoveJobParms *request, cmMachine *target,
                                                       Vector<cmStep *> &steps)
    : OutboundTransAction(CODE, STREAM), _request(request), _target(target), _steps(0, 5) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
    // These references are apart from those of the inbound transaction, which may be gone long
    // before the daemon answers.
    for (int i = 0; i < steps.size(); ++i) {
        steps[i]->get_ref("MoveJobOutboundTransaction");
        _steps.insert(steps[i]);
    }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    for (int i = 0; i < _steps.size(); ++i) _steps[i]->rel_ref("MoveJobOutboundTransaction");
    delete _request;
}

int MoveJobOutboundTransaction::do_command() {
    static const char *const fn = "virtual int MoveJobOutboundTransaction::do_command()";
    const char *host = order_peer_host(this);
    dprintfx(D_TESSEL, "%s: Sending MoveJob data to Schedd on %s.\n", fn, host);
    CvStream &s = *getStream();
    s.encode();
    if (!Element::route_encode(s, _request)) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", fn, host);
        setStatus(0);
        return 0;
    }
    // A failure here is only logged, because the read of the acknowledgement that follows settles
    // whether the order got through.
    if (!s.endofrecord(true)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", fn, host);
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", fn, host);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    setStatus(1);
    return 1;
}

// The counter goes up before it is compared. With a _limit of 3 and the daemon up, calls one to
// three return REINIT_AGAIN and the fourth gives up. A missing target or a daemon that is down
// gives up at the first call.
int MoveJobOutboundTransaction::reInit(int) {
    static const char *const fn = "virtual int MoveJobOutboundTransaction::reInit(int)";
    const char *host = _target != nullptr ? _target->name().chars() : "";
    ++_retries;
    if (_retries <= _limit && _target != nullptr && _target->testFlag(cmMachine::SCHEDD_UP)) {
        dprintfx(D_TESSEL, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n",
                 fn, host, _retries);
        return REINIT_AGAIN;
    }
    string text;
    text.sprintf("%s: 2512-021 Cannot connect to Corv_schedd on host %s.\n", cmName, host);
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", fn,
             _request != nullptr ? _request->job_id.chars() : "", host);
    tell_command(_request, -2, text);
    {
        // Without this the steps would keep their system hold although no move is under way.
        // unmark passes over a step that was released in the meantime. The thread is tapped after
        // the lock is given up.
        CmQueuesLock l(cm::thecm, fn);
        for (int i = 0; i < _steps.size(); ++i) unmark(_steps[i]);
    }
    cm::tapNegotiatorThread();
    return REINIT_DROP;
}
