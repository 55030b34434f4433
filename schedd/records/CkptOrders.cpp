// Checkpoint orders in the job queue daemon (see CkptOrders.h).
#include "schedd/records/CkptOrders.h"

#include <ctime>

#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Takes a checkpoint order through the job queue daemon: the inbound transaction reads and
// acknowledges it, checks it against the step and the sender, and hands the record to a thread
// that queues an outbound order to the execution daemon on the step's first machine. A refusal
// with a text, or a delivery that is given up, goes back to the requester's port as a
// start-failure update. These paths share the step's checkpoint marks, such as ckpting and
// ckptRequester, which the inbound, start and failure paths change under the step's lock. The
// parameter record is reference counted, and whoever keeps it across a thread or a queue holds a
// reference of its own.
const char *const kOrderTag = "ScheddCkptOrder";
// Bits of StepVars::_flags, tested with a mask, so other bits do not disturb them: 0x120 has both
// set, 0x20 only the first.
enum { SV_COSCHEDULE = 0x20, SV_SAVOPLEX = 0x100 };

// A step without a job counts as not interactive.
bool interactive(LmStep *st) { return st->job() && st->job()->kind() == 1; }

// A catalog text for the requester.
#define CKPT_TEXT(buf, set, number, ...) dprintfToBuf((buf), D_NOHEADER | D_NLS, (set), (number), __VA_ARGS__)

// The job's owner: the credential's user, else the job's owner name.
string owner_of(LmStep *st) {
    // Without a job the owner is the empty string. A credential that carries no user name falls
    // back to the job's own owner name.
    Job *job = st->job();
    if (!job) return string();
    const Credential *cred = job->credentialIfAny();
    return cred && cred->userName().length() ? cred->userName() : job->owner();
}

}  // namespace

// 1 when the connection is an execution daemon of one of the step's
// machines: a daemon identity whose peer is one of them.
int schedd_peer_is_step_machine(const CvIdentity &who, ScheddStep *step) {
    // Both conditions are needed: a peer on the right host that has no daemon identity gets 0, and
    // so does a null step.
    if (!cv_is_daemon_identity(who) || !step) return 0;
    // An entry may match as a host name or, character for character, as the peer's address, so a
    // step whose machines are recorded by address is matched too.
    for (const string &m : step->machines)
        if (cv_same_host(m, who.peerHost()) || m == who.peerAddress()) return 1;
    return 0;
}

// ---- the record -----------------------------------------------------------------

ScheddCkptParms::ScheddCkptParms() : CkptParms(CMD_FROM_COMMAND) {}

// For orders that the daemon itself originates, so the origin is fixed here and not taken from a
// connection.
ScheddCkptParms::ScheddCkptParms(const string &stepId, int kind) : CkptParms(CMD_FROM_SCHEDD) {
    step_id = stepId;
    ckpt_kind = kind;
    origin = ORIGIN_SCHEDD;
    command_code = CkptOrderOutboundTransaction::CODE;
}

// Thread entry that consumes the reference passed with the record, whether or not the step still
// exists. The step is looked up again by its id because it may be gone by the time the thread
// runs; then nothing is queued.
void ScheddCkptParms::runCkptOrder(void *record) {
    ScheddCkptParms *p = static_cast<ScheddCkptParms *>(record);
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(p->step_id, kOrderTag) : nullptr;
    if (step) {
        // findStep's reference keeps the step alive while this waits for the lock; it is given
        // back only after the unlock.
        step->Lock(kOrderTag);
        p->startCkpt(step);
        step->UnLock(kOrderTag);
        step->rel_stepRef(kOrderTag);
    }
    p->rel_ref("ScheddCkptParms::runCkptOrder");
}

// Expects the step's lock to be held, as runCkptOrder does, because it reads and clears the
// checkpoint marks.
void ScheddCkptParms::startCkpt(ScheddStep *step) {
    LmStep *st = step->step;
    LmDaemon *d = LmDaemon::theLmDaemon;
    command_code = CkptOrderOutboundTransaction::CODE;
    StepMachineCursor c;
    // Only the first machine of the step gets the order.
    CvMachine *first = st ? st->getFirstMachine(c) : nullptr;
    if (!first || first->name().empty() || !d) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 step->stepId.chars());
        // With no machine to send to, the marks are taken back; otherwise the next request would
        // be refused as already in progress.
        if (st) {
            st->ckptRequester = -1;
            st->ckpting = 0;
        }
        return;
    }
    // Kept in the record because ckptOrderFailure names this machine to the requester, and set
    // before the constructor below seals the record.
    queued_machine = first->name();
    origin_host = cv_local_hostname();
    // The transaction takes its own reference on this record, so the record outlives the thread
    // that called here.
    d->machineNamed(first->name())->queueStartd(new CkptOrderOutboundTransaction(step, this, first->name()));
    dprintfx(D_SCHEDD, "%s Queuing checkpoint order to Startd on machine %s.\n", step->stepId.chars(),
             first->name().chars());
    // Writes the step's status with its state unchanged; it is done only when a checkpoint is
    // marked or somebody waits for one.
    if (st->ckpting == 1 || st->ckptRequester >= 0) d->storeCompleteStepStatus(step, st->state());
}

// Does nothing when the port is negative, which is how the record says that nobody waits for an
// answer.
void ScheddCkptParms::sendStartError(const string &text) {
    if (reply_port < 0) return;
    CkptUpdateData *u = new CkptUpdateData();
    // Held until the end of the method, since the log lines after a send still read the update's
    // remote parameters.
    u->get_ref("ScheddCkptParms::sendStartError");
    u->_step_id = step_id;
    u->_event = CkptUpdateData::START_FAILURE;
    u->_error_text = text;
    // The remote route needs both the remote parameters and a flag of 1; with parameters but a
    // flag of 0 the update still goes to requester_host and reply_port.
    if (!remote_cmd_parms || flag != 1) {
        if (!schedd_send_ckpt_update(u, requester_host, reply_port))
            dprintfx(D_ALWAYS,
                     "%s Unable to send checkpoint startup failure transaction to host %s, machine object "
                     "not found.\n",
                     step_id.chars(), requester_host.chars());
    } else {
        // The update gets a copy, so that it and this record do not share one object.
        u->_remote_parms = remote_cmd_parms->copy();
        dprintfx(
            D_TESSEL,
            "(TESSEL) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s. remoteparms=%p\n",
            u->_remote_parms->remoteinboundschedd.chars(), static_cast<void *>(u->_remote_parms));
        if (!schedd_send_remote_ckpt_update(u))
            dprintfx(D_ALWAYS,
                     "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                     step_id.chars(), u->_remote_parms->remoteinboundschedd.chars());
    }
    u->rel_ref("ScheddCkptParms::sendStartError");
}

// Takes the step's lock and may wait for it, so it is run from failureThread and not from the
// queue's thread. A step that has gone in the meantime needs no clean-up.
void ScheddCkptParms::ckptOrderFailure() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(step_id, kOrderTag) : nullptr;
    if (!step) return;
    step->Lock(kOrderTag);
    LmStep *st = step->step;
    // A failed abort leaves the marks alone: they belong to the checkpoint it was meant to stop.
    if (st && ckpt_kind != CKPT_ABORT) {
        // The inbound transaction leaves ORIGIN_STARTD only on an order whose peer is one of the
        // step's machines; for a flush from there, the vacate matters more than the checkpoint.
        if (origin == ORIGIN_STARTD && ckpt_kind == CKPT_AND_FLUSH) {
            // The flush goes on without a checkpoint. The step is not left
            // checkpointing: once it runs again it takes orders.
            st->ckpting = 0;
            st->ckptOrderType = 0;
            d->vacateStep(step);
        } else {
            if (reply_port >= 0) {
                string text;
                CKPT_TEXT(text, 6, 14,
                          "%s: Request to checkpoint job step %s failed because the checkpoint order cannot "
                          "be sent to "
                          "the %s on node %s.\n",
                          dprintf_command(), step_id.chars(), "Startd", queued_machine.chars());
                sendStartError(text);
            }
            // Also with nobody waiting: the marks are cleared, or every
            // later order would be refused as in progress.
            st->ckpting = 0;
            st->ckptRequester = -1;
            st->ckptOrderType = 0;
            // Stores the status after the marks are cleared, with the step's state as it is.
            d->storeCompleteStepStatus(step, st->state());
        }
    }
    step->UnLock(kOrderTag);
    step->rel_stepRef(kOrderTag);
}

// ---- 94 to the execution daemon ------------------------------------------------

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(ScheddStep *step, ScheddCkptParms *parms,
                                                           const string &machine)
    : OutboundStepTransAction(CODE, STREAM, step, NO_REQUEUE), _parms(parms), _machine(machine) {
    // Paired with the release in the destructor, so the record stays valid for every retry while
    // the order is queued.
    _parms->get_ref("CkptOrderOutboundTransaction");
    // Sealed for the execution daemon's check: a record changed on its way
    // no longer matches its digest.
    _parms->command_code = CODE;
    // The seal is made once, here, and do_command sends the same record on each try. A field that
    // the digest covers must therefore have its final value before the transaction is constructed.
    enCryptData(_parms, _parms->encrypted_data);
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_STARTD);
    setDelivery(2, 4);
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
    _parms->rel_ref("CkptOrderOutboundTransaction");
}

// Sends the record and reads no reply, so a status of 1 means only that the order was sent, not
// that a checkpoint has begun.
int CkptOrderOutboundTransaction::do_command() {
    static const char *const kw = "CKPT_ORDER";
    CvStream *s = getStream();
    if (!s || !_step) {
        setStatus(0);
        return 0;
    }
    s->encode();
    // sendFailed and eorFailed log the error, set the status to 0 and return 0, so a failure at
    // either step ends the try the same way.
    if (!Element::route_encode(*s, _parms)) return sendFailed(kw, "checkpoint order", _machine.chars());
    if (!endRecord(*s)) return eorFailed(kw, _machine.chars());
    dprintfx(D_SCHEDD, "%s: Step %s, %s order sent to the Startd on %s.\n", kw, stepId(), _parms->typeName(),
             _machine.chars());
    setStatus(1);
    return 1;
}

// Decides after a failed send: below LIMIT failures the order is tried again, and at LIMIT it is
// dropped and the step's marks are dealt with by failureThread.
int CkptOrderOutboundTransaction::reInit(int failures) {
    // A cancelled order is dropped without a failure report, since it may act on its step no more.
    if (cancelled()) return REINIT_DROP;
    if (failures < LIMIT) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "CKPT_ORDER: Step %s cannot contact Startd on %s. Giving up after %d tries.\n",
             stepId(), _machine.chars(), failures);
    // Comes before the thread is started, so that a later cancel of this order does nothing.
    giveUp();
    // The step's lock is taken in a thread of its own: the queue's thread
    // may not wait for it.
    _parms->get_ref("CkptOrderOutboundTransaction::reInit");
    // The reference taken above belongs to the new thread; when no thread starts, nobody else
    // would release it.
    if (Thread::start(Thread::default_attrs, &CkptOrderOutboundTransaction::failureThread, _parms, 0,
                      "ScheddCkptParms::ckptOrderFailure") < 0)
        _parms->rel_ref("CkptOrderOutboundTransaction::reInit");
    return REINIT_DROP;
}

// Thread entry; releases the reference that reInit took for it once the failure has been handled.
void CkptOrderOutboundTransaction::failureThread(void *record) {
    ScheddCkptParms *p = static_cast<ScheddCkptParms *>(record);
    p->ckptOrderFailure();
    p->rel_ref("CkptOrderOutboundTransaction::reInit");
}

// Queues an abort to the step's first machine and returns 1, or returns 0 with nothing queued or
// changed when there is no named machine or no daemon. The caller must pass a step whose inner
// step is set, as it is used without a check.
int schedd_queue_ckpt_abort(ScheddStep *step) {
    LmStep *st = step->step;
    StepMachineCursor c;
    CvMachine *first = st->getFirstMachine(c);
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!first || first->name().empty() || !d) return 0;
    ScheddCkptParms *parms = new ScheddCkptParms(step->stepId, CkptParms::CKPT_ABORT);
    // Keeps the record alive until the transaction has taken its own reference; after the release
    // below the transaction holds it.
    parms->get_ref("schedd_queue_ckpt_abort");
    parms->queued_machine = first->name();
    ScheddMachine *m = d->machineNamed(first->name());
    m->queueStartd(new CkptOrderOutboundTransaction(step, parms, first->name()));
    parms->rel_ref("schedd_queue_ckpt_abort");
    dprintfx(D_SCHEDD, "%s Queuing checkpoint abort order to Startd on machine %s.\n", step->stepId.chars(),
             first->name().chars());
    // Set only when the abort has been queued; the return of 0 above leaves the mark as it was.
    st->removeAfterCkpt = 1;
    return 1;
}

// ---- 94 served --------------------------------------------------------------------

int ScheddCkptOrderInboundTransaction::do_command() {
    // The marks are written before the later checks, so each refusal must leave through `end`,
    // which puts them back, sends any error text and releases the record, the lock and the step.
    // The exceptions are an unreadable order, which returns before a step is found, and the
    // hand-over to the thread, which does its own releases.
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddCkptParms *parms = new ScheddCkptParms();
    parms->get_ref(kOrderTag);
    if (receiveData(parms) != 0) {
        // An order that cannot be read is not answered.
        getStream()->skiprecord();
        parms->rel_ref(kOrderTag);
        return 0;
    }
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    // The sender learns that the order was read; what becomes of it comes
    // as an update on its port.
    CvStream *s = getStream();
    // A failed acknowledgement only sets the status to 0; the order is still carried on.
    s->encode();
    int one = 1;
    if (!s->route(one) || !s->endofrecord(true)) setStatus(0);
    // A job queue daemon of this cluster that performs the request of a
    // user of another cluster sends it with the local user it mapped that
    // user to: the order is that user's (never root's).
    CvIdentity forwarded = identity();
    // Replaces the sender's identity only when both the remote parameters and the daemon account
    // are there. A uid of 1001 makes the order that of user 1001; a uid of 0 or below ends with
    // the identity cleared.
    if (parms->remote_cmd_parms && schedd_peer_is_daemon_account(identity())) {
        forwarded.set(CvIdentity::MUNGE, static_cast<uid_t>(parms->uid > 0 ? parms->uid : -1),
                      static_cast<gid_t>(-1), 0);
        if (parms->uid <= 0) forwarded.clear();
    }
    const CvIdentity &who = forwarded;
    // The requester waits on the machine the order came from.
    parms->requester_host = who.peerHost();
    const int kind = parms->ckpt_kind;
    const bool abort = kind == CkptParms::CKPT_ABORT;
    string error;
    // The port that waited before this order, to be restored if the order is not carried out.
    int savedPort = -1;
    // True once an earlier checkpoint is found pending: the marks are then not this order's to
    // reset at `end`.
    bool duringCkpt = false;
    ScheddStep *step = d ? d->findStep(parms->step_id, kOrderTag) : nullptr;
    LmStep *st = nullptr;
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", parms->typeName(),
                 parms->step_id.chars());
        // A refused abort is only logged; the error text stays empty, so no update is sent for it.
        if (!abort)
            CKPT_TEXT(error, 6, 11, "%s: Request to checkpoint job step %s is ignored, job step not found.\n",
                      dprintf_command(), parms->step_id.chars());
        // The step's lock has not been taken yet, so the reference is returned here and the
        // pointer cleared; otherwise `end` would unlock a lock that is not held.
        if (step) {
            step->rel_stepRef(kOrderTag);
            step = nullptr;
        }
        goto end;
    }
    step->Lock(kOrderTag);
    st = step->step;
    savedPort = st->ckptRequester;
    // Where the order comes from is the connection's, not the record's.
    if (parms->origin == CkptParms::ORIGIN_STARTD && schedd_peer_is_step_machine(who, step)) {
        parms->origin = CkptParms::ORIGIN_STARTD;
    } else if (parms->origin == CkptParms::ORIGIN_SCHEDD && who.method() == CvIdentity::LOCAL) {
        parms->origin = CkptParms::ORIGIN_SCHEDD;
    } else {
        // A claimed origin that the connection does not bear out becomes a user's order and has to
        // pass the owner check below.
        parms->origin = CkptParms::ORIGIN_USER;
    }
    {
        const int vars = st->stepVars()->_flags;
        // All three must hold: the step's flag, an order from one of its machines, and the flush
        // kind. Flags of 0x120 pass the first test, 0x20 do not.
        const bool flush = (vars & SV_SAVOPLEX) && parms->origin == CkptParms::ORIGIN_STARTD &&
                           kind == CkptParms::CKPT_AND_FLUSH;
        if (abort) {
            if (st->ckpting == 0) {
                dprintfx(D_ALWAYS,
                         "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
                         step->stepId.chars());
                goto end;
            }
        } else {
            // Either mark is enough: a checkpoint that nobody waits for has a negative port and is
            // seen by ckpting alone.
            if (st->ckptRequester != -1 || st->ckpting == 1) {
                duringCkpt = true;
                // A flush is let through during a checkpoint unless a vacate is already due after
                // it; a second flush is therefore refused like any other request.
                if (!(flush && !st->vacateAfterCkpt)) {
                    dprintfx(D_ALWAYS,
                             "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                             "checkpointing = %d).\n",
                             step->stepId.chars(), st->ckptRequester, st->ckpting);
                    CKPT_TEXT(error, 6, 12,
                              "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or "
                              "already in "
                              "progress.\n",
                              dprintf_command(), parms->step_id.chars());
                    goto end;
                }
                // The running checkpoint of an interactive step is left to finish with the vacate
                // noted for afterwards. For other steps the flush goes on below and queues an
                // order of its own.
                if (interactive(st)) {
                    st->vacateAfterCkpt = 1;
                    goto end;
                }
            }
            // From here the step carries this order's marks, although the checks below may still
            // refuse it; `end` then resets them, unless an earlier checkpoint was pending.
            st->ckptRequesterHost = parms->requester_host;
            st->ckpting = 1;
            st->ckptRequester = parms->reply_port;
            st->ckptOrderType = kind;
            // The step owns its copy, so the old one is deleted first, and the new one is separate
            // from the record, which is released on its own.
            delete st->ckptRemoteParms;
            st->ckptRemoteParms = parms->remote_cmd_parms ? parms->remote_cmd_parms->copy() : nullptr;
            // Leaving is put off until after the next check, so that a step failing both has both
            // reasons logged.
            bool refused = false;
            if (st->stepVars()->_checkpoint == 2) {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                         step->stepId.chars());
                CKPT_TEXT(error, 6, 15,
                          "%s: Request to checkpoint job step %s is ignored because checkpointing is not "
                          "enabled for "
                          "the job step.\n",
                          dprintf_command(), parms->step_id.chars());
                refused = true;
            }
            if (kind == CkptParms::CKPT_AND_HOLD && (vars & SV_COSCHEDULE)) {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a "
                         "coschedule "
                         "step.\n",
                         step->stepId.chars());
                CKPT_TEXT(error, 6, 22,
                          "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and "
                          "hold option "
                          "is not allowed for a coschedule step.\n",
                          dprintf_command(), parms->step_id.chars());
                goto end;
            }
            if (refused) goto end;
        }
        // Aborts are checked here as well. Orders from a step's machine or from the local daemon
        // skip the user check.
        if (parms->origin == CkptParms::ORIGIN_USER) {
            // The connection's user, whatever name the record carries.
            const string &user = who.userName();
            // Replaces the name that came with the record, so the log, the step's message and the
            // outgoing order carry the checked one.
            parms->user_name = user;
            int uid = -1, gid = -1;
            if (!who.valid() || cv_getUserID(user.chars(), uid, gid) != 0) {
                dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", step->stepId.chars(),
                         user.chars());
                if (!abort)
                    CKPT_TEXT(error, 1, 34, "%s: User %s is not valid on host %s.\n", dprintf_command(),
                              user.chars(), cv_local_hostname().chars());
                goto end;
            }
            // Root and administrators may act on any step; everyone else must have exactly the
            // owner's name.
            const bool admin = who.uid() == 0 || who.isCorvaneAdministrator();
            if (!admin && user != owner_of(st)) {
                dprintfx(D_ALWAYS,
                         "%s User %s is not authorized to request checkpoint operation for this job.\n",
                         step->stepId.chars(), user.chars());
                if (!abort)
                    CKPT_TEXT(error, 6, 10, "%s: User %s is not authorized to checkpoint the job.\n",
                              dprintf_command(), user.chars());
                goto end;
            }
            if (admin) parms->admin = 1;
            dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", step->stepId.chars(),
                     parms->typeName(), user.chars());
        }
        // An abort goes on whatever the step's state is; other kinds need a running step.
        if (!abort && st->state() != Step::RUNNING) {
            if (flush) {
                // There is nothing running to checkpoint, so the flush turns into a plain vacate
                // and no order is queued.
                d->vacateStep(step);
                goto end;
            }
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n",
                     step->stepId.chars(), Step::stateName(st->state()));
            CKPT_TEXT(error, 6, 13,
                      "%s: Request to checkpoint job step %s is ignored because the job step is not running, "
                      "current "
                      "state = %s.\n",
                      dprintf_command(), parms->step_id.chars(), Step::stateName(st->state()));
            goto end;
        }
        // The step's messages keep who ended it: a full sentence with the time for an interactive
        // step, only the user name for others.
        if (kind == CkptParms::CKPT_AND_TERMINATE) {
            string text;
            if (interactive(st)) {
                char when[32];
                time_t now = time(nullptr);
                // ctime_r needs room for 26 characters, its newline and ending null included,
                // which the 32 here give.
                ctime_r(&now, when);
                CKPT_TEXT(text, 20, 47, "The job step was cancelled by %s at: %s\n", parms->user_name.chars(),
                          when);
            } else {
                text = parms->user_name;
            }
            st->appendMessages(text);
        }
        // Set only after all the checks, so that a refused flush leaves no vacate behind.
        if (flush) st->vacateAfterCkpt = 1;
        // The thread owns the transaction's reference from here.
        if (Thread::start(Thread::default_attrs, &ScheddCkptParms::runCkptOrder, parms, 0,
                          "ScheddCkptParms::runCkptOrder") < 0) {
            dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
            // Nothing will queue the order: the marks go back.
            if (!abort) {
                st->ckpting = 0;
                st->ckptOrderType = 0;
                st->ckptRequester = savedPort;
            }
            // No thread took over the reference, so it is released here.
            parms->rel_ref(kOrderTag);
        }
        // runCkptOrder takes this same lock, so the new thread works on the step only after the
        // marks above are complete.
        step->UnLock(kOrderTag);
        step->rel_stepRef(kOrderTag);
        return 0;
    }
end:
    // Sent while the record is still referenced; with an empty text the order ends without an
    // update.
    if (!error.empty()) parms->sendStartError(error);
    // Resets only what this order set. With nobody waiting before and a new order on port 5001,
    // ckpting returns to 0 and ckptRequester to -1; an abort, or an order that met a pending
    // checkpoint, leaves the earlier marks standing.
    if (step && !abort && !duringCkpt && st) {
        st->ckpting = 0;
        st->ckptOrderType = 0;
        st->ckptRequester = savedPort;
    }
    parms->rel_ref(kOrderTag);
    if (step) {
        step->UnLock(kOrderTag);
        step->rel_stepRef(kOrderTag);
    }
    return 0;
}

// ---- the requester told of the step's end ---------------------------------------

void LmDaemon::tellCkptAPI(ScheddStep *step) {
    // Only a step that still has a waiting requester goes further. The method takes no lock
    // itself.
    if (!step || !step->step || step->step->ckptRequester < 0) return;
    LmStep *st = step->step;
    // A record is built from the step's marks just so that sendStartError can choose the route and
    // send the text.
    ScheddCkptParms *p = new ScheddCkptParms();
    p->get_ref("LmDaemon::tellCkptAPI");
    p->step_id = step->stepId;
    p->reply_port = st->ckptRequester;
    p->requester_host = st->ckptRequesterHost;
    if (st->ckptRemoteParms) p->remote_cmd_parms = st->ckptRemoteParms->copy();
    string text;
    CKPT_TEXT(text, 6, 17, "%s: Step %s terminated before checkpoint status could be determined.\n",
              dprintf_command(), step->stepId.chars());
    p->sendStartError(text);
    p->rel_ref("LmDaemon::tellCkptAPI");
    delete st->ckptRemoteParms;
    st->ckptRemoteParms = nullptr;
    // With the port cleared, a second call for the same step sends nothing.
    st->ckptRequester = -1;
}
