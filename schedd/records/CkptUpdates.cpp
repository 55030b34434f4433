// Checkpoint updates in the job queue daemon (see CkptOrders.h).
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/CkptOrders.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

// Decides for the 93 handler below whether a report's sender runs on one of the step's machines; a
// nonzero answer lets the update through.
int schedd_peer_is_step_machine(const CvIdentity &who, ScheddStep *step);

namespace {

const char *const kUpdateTag = "ScheddCkptUpDate";
// Bits of the step variables' _flags: 0x2 is set once a checkpoint ends with return code 0, 0x100
// is what deferredAction requires before it vacates or removes a step.
enum { SV_RESTART_FROM_CKPT = 0x2, SV_SAVOPLEX = 0x100 };

// An unset or empty setting gives 9605; a text that does not start with a number gives 0 through
// atoi. The setting's buffer belongs to the caller, hence the delete[], which does nothing on
// null.
int schedd_port() {
    char *v = CvConfigTree::param("SCHEDD_STREAM_PORT");
    int port = v && *v ? atoi(v) : 9605;
    delete[] v;
    return port;
}

}  // namespace

// ---- sending ------------------------------------------------------------------------

int schedd_send_ckpt_update(CkptUpdateData *data, const string &host, int port) {
    // A requester port of 0 gets past answerRequester, which stops only negative ones, and ends
    // here with 0, so the caller logs it as unsent.
    if (host.empty() || port <= 0) return 0;
    cv_peer_queue("API", host, port, 5000, 30000)
        ->enQueue(new CkptUpdateOutboundTransaction(data, CV_KIND_SCHEDD, CV_KIND_API));
    // 1 means the update was put on the queue, not that the requester has received it.
    return 1;
}

int schedd_send_remote_ckpt_update(CkptUpdateData *data) {
    // A record without remote parameters and one with an empty daemon name both end as an empty
    // name, so one test covers them.
    const string name = data->_remote_parms ? data->_remote_parms->remoteinboundschedd : string();
    if (name.empty()) return 0;
    cv_peer_queue("Corv_schedd", name, schedd_port())->enQueue(new RemoteCkptUpdateOutboundTransaction(data));
    return 1;
}

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData *data)
    : OutboundTransAction(CODE, STREAM), _data(data) {
    // The handler that queues this transaction drops its own reference on the record as soon as it
    // returns, so the queued transaction needs one until its destructor runs.
    _data->get_ref("RemoteCkptUpdateOutboundTransaction");
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(RETRIES);
}

RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction() {
    _data->rel_ref("RemoteCkptUpdateOutboundTransaction");
}

// Sends the record and then waits for the peer's int. Both failing paths set the status to 0 and
// return 0; on success the status is returned as it stands.
int RemoteCkptUpdateOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    Element *e = _data;
    if (!Element::route_encode(*s, e) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s Unable to send RemoteCkptUpdate, errno=%d.\n", _data->_step_id.chars(), errno);
        setStatus(0);
        return 0;
    }
    s->decode();
    CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
    int ack = 0;
    // The stream must be moved to the reply record before the int can be read, and a CvConnStream
    // does that with position() instead of skiprecord(). Only the arrival of the int counts; its
    // value is not compared with anything.
    if (!(cs ? cs->position() : s->skiprecord()) || !s->route(ack)) {
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    return status();
}

// With RETRIES at 3, failure counts 1 and 2 give another try and a count of 3 drops the
// transaction.
int RemoteCkptUpdateOutboundTransaction::reInit(int failures) {
    return failures < RETRIES ? REINIT_AGAIN : REINIT_DROP;
}

CkptReturnData::CkptReturnData(CkptUpdateData *data, int type) {
    _type = type;
    // The outcome's code: the checkpoint's own at its end, a failure to
    // start is one (never 0) for the waiting command.
    _rc = 0;
    // A start failure with code 0 becomes -1 and one with code 12 stays 12, while an end with code
    // 0 stays 0. Other events, or no record, keep the 0 set above.
    if (data && data->_event == CkptUpdateData::START_FAILURE)
        _rc = data->_return_code ? data->_return_code : -1;
    if (data && data->_event == CkptUpdateData::END) _rc = data->_return_code;
    _flags = 1;
    // The waiting command's host and port come from the remote parameters; without them both
    // fields stay as the base class left them.
    if (data && data->_remote_parms) {
        _desthostname = data->_remote_parms->orighostname;
        _socketport = data->_remote_parms->origsocketport;
    }
}

// ---- applying an update -------------------------------------------------------------

void ScheddCkptUpdateData::runProcessData() {
    // findStep hands back a referenced step, which is released on the way out. The handlers run
    // under the step's lock and reach the daemon's step record through _sstep, which is set only
    // for the length of this call.
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddStep *step = d ? d->findStep(_step_id, kUpdateTag) : nullptr;
    if (!step) return;
    _sstep = step;
    step->Lock(kUpdateTag);
    if (step->step) processData(step->step);
    step->UnLock(kUpdateTag);
    // Cleared before the reference goes, because the update record may live on in a send queue and
    // must not keep a pointer to a step it no longer holds.
    _sstep = nullptr;
    step->rel_stepRef(kUpdateTag);
}

void ScheddCkptUpdateData::answerRequester(LmStep *st, const char *tessel) {
    // The handlers set ckptRequester to -1 after answering, so a second report for the same
    // request answers nobody.
    if (st->ckptRequester < 0) return;
    if (st->ckptRemoteParms) {
        // The update record owns its remote parameters, so the old ones are freed and a copy is
        // taken. The copy must be in place before the send, which reads the daemon's name from it,
        // and it outlives the step's own parameters deleted below.
        delete _remote_parms;
        _remote_parms = st->ckptRemoteParms->copy();
        dprintfx(D_TESSEL, tessel, _remote_parms->remoteinboundschedd.chars(),
                 static_cast<void *>(_remote_parms));
        if (!schedd_send_remote_ckpt_update(this))
            dprintfx(D_ALWAYS,
                     "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                     _step_id.chars(), _remote_parms->remoteinboundschedd.chars());
        // Dropped whether or not the send was queued, so these parameters serve for one answer
        // only.
        delete st->ckptRemoteParms;
        st->ckptRemoteParms = nullptr;
        return;
    }
    if (!schedd_send_ckpt_update(this, st->ckptRequesterHost, st->ckptRequester))
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 _step_id.chars(), st->ckptRequesterHost.chars());
}

void ScheddCkptUpdateData::deferredAction(LmStep *st) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !_sstep || !st->job() || st->job()->kind() != 1 || !(st->stepVars()->_flags & SV_SAVOPLEX))
        return;
    // Removal wins when both marks are set, and its mark is cleared before the step is handed to
    // removeStep.
    if (st->removeAfterCkpt) {
        st->removeAfterCkpt = 0;
        d->removeStep(_sstep);
    } else if (st->vacateAfterCkpt) {
        d->vacateStep(_sstep);
    }
}

namespace {

void tell_negotiator(CkptUpdateData *data) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d) d->queueJobUpdateToNegotiator(new CkptUpdateOutboundTransaction(data, CV_KIND_SCHEDD, CV_KIND_CM));
}

}  // namespace

int ScheddCkptUpdateData::processCkptStart(Step *step) {
    LmStep *st = static_cast<LmStep *>(step);
    const int rc = CkptUpdateData::processCkptStart(step);
    // The negotiator hears of the start whatever the base handler answered; only the store below
    // depends on that answer.
    tell_negotiator(this);
    // The base stores the start on the step only for the step's current
    // checkpoint (its answer 0).
    if (rc == 0 && LmDaemon::theLmDaemon && _sstep)
        LmDaemon::theLmDaemon->storeCompleteStepStatus(_sstep, st->state());
    return rc;
}

// Unlike the start and end handlers this one does not call the base class; it clears the step's
// checkpoint marks itself.
int ScheddCkptUpdateData::processCkptStartFail(Step *step) {
    LmStep *st = static_cast<LmStep *>(step);
    const int started = st->ckptStartTime;
    st->appendMessages(_error_text);
    // Must come before ckptRequester is reset, or answerRequester would return at once and the
    // requester would go on waiting.
    answerRequester(
        st,
        "(TESSEL) ScheddCkptUpdateData::processCkptStartFail: for remoteckptcommand. sname = %s.  "
        "remoteparms=%p\n");
    st->ckptRequester = -1;
    st->ckpting = 0;
    st->ckptOrderType = 0;
    // A reported end time above 0 is kept; with 0 or less the current time stands in.
    st->failCkptTime = _end_time > 0 ? _end_time : static_cast<int>(time(nullptr));
    // A checkpoint never reported as started is not reported as failed.
    if (started != 0) {
        tell_negotiator(this);
        st->ckptStartTime = 0;
    }
    if (LmDaemon::theLmDaemon && _sstep) LmDaemon::theLmDaemon->storeCompleteStepStatus(_sstep, st->state());
    // Comes last because it may remove the step, which by now has been answered for, reset and
    // stored.
    deferredAction(st);
    return 0;
}

int ScheddCkptUpdateData::processCkptEnd(Step *step) {
    LmStep *st = static_cast<LmStep *>(step);
    const int rc = CkptUpdateData::processCkptEnd(step);
    // Saved because ckptOrderType is set to 0 before the final test below needs it.
    const int type = st->ckptOrderType;
    // A failed checkpoint leaves the bit alone, so one set by an earlier success remains.
    if (_return_code == 0) st->stepVars()->_flags |= SV_RESTART_FROM_CKPT;
    st->appendMessages(_error_text);
    if (type == CkptParms::CKPT_AND_HOLD) {
        // Held whatever became of the checkpoint.
        LmDaemon *d = LmDaemon::theLmDaemon;
        const long now = static_cast<long>(time(nullptr));
        // The daemon takes the new flags and the three hold times in one call; without a daemon or
        // step record only bit 0x10 is set and the times stay unchanged.
        if (d && _sstep)
            // The hold begins now; the first time is the user-hold seconds so far.
            d->requeueStepFlags(_sstep, st->_flags | 0x10, st->holdTime(0), now, st->holdTime(2));
        else
            st->_flags |= 0x10;
    }
    answerRequester(st,
                    "(TESSEL) ScheddCkptUpdateData::processCkptEnd: for remoteckpt command. sname = %s. "
                    "remoteparms=%p\n");
    st->ckptRequester = -1;
    st->ckptOrderType = 0;
    st->ckpting = 0;
    tell_negotiator(this);
    if (LmDaemon::theLmDaemon && _sstep) LmDaemon::theLmDaemon->storeCompleteStepStatus(_sstep, st->state());
    // A failed checkpoint of any kind, or a successful CKPT_AND_CONTINUE, lets a waiting vacate or
    // removal go ahead. A CKPT_AND_HOLD that ended with code 0 does not come here.
    if (_return_code != 0 || type == CkptParms::CKPT_AND_CONTINUE) deferredAction(st);
    return rc;
}

// ---- 93 served ----------------------------------------------------------------------

int ScheddCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    ScheddCkptUpdateData *data = new ScheddCkptUpdateData();
    data->get_ref("ScheddCkptUpdateInboundTransaction");
    if (receiveData(data) == 0) {
        LmDaemon *d = LmDaemon::theLmDaemon;
        // This lookup serves the permission check only; runProcessData finds the step again by its
        // id. An update for an unknown step matches neither branch below and is dropped without a
        // log line.
        ScheddStep *step = d ? d->findStep(data->_step_id, "ScheddCkptUpdateInboundTransaction") : nullptr;
        // Only the execution daemon of one of the step's machines reports
        // on its checkpoints.
        const int allowed = step && schedd_peer_is_step_machine(identity(), step);
        if (step) step->rel_stepRef("ScheddCkptUpdateInboundTransaction");
        if (step && !allowed) {
            dprintfx(D_ALWAYS,
                     "CkptUpdate for step %s from %s (%s) refused: not an execution daemon of the step.\n",
                     data->_step_id.chars(), identity().peerHost().chars(), identity().userName().chars());
        } else if (allowed) {
            dprintfx(D_TESSEL,
                     "(TESSEL) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call "
                     "runProcessData.\n");
            data->runProcessData();
        }
    } else {
        // An update that cannot be read is dropped unanswered; the
        // connection goes on with the next transaction.
        getStream()->skiprecord();
    }
    // Transactions queued while the update was applied hold references of their own, so the record
    // lasts until they are done.
    data->rel_ref("ScheddCkptUpdateInboundTransaction");
    return 0;
}

// ---- 146 served ---------------------------------------------------------------------

int ScheddRemoteCkptUpdateInboundTransaction::commandFilter() {
    // 0 lets the command through and 1 turns it away.
    return cv_is_daemon_identity(identity()) ? 0 : 1;
}

int ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    ScheddCkptUpdateData *data = new ScheddCkptUpdateData();
    data->get_ref("ScheddRemoteCkptUpdateInboundTransaction");
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    dprintfx(D_PERF, "@@@ RemoteCkptUpdate\n");
    if (receiveData(data) != 0) {
        dprintfx(
            D_ALWAYS,
            "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, "
            "errno=%d.\n",
            errno);
        getStream()->skiprecord();
        data->rel_ref("ScheddRemoteCkptUpdateInboundTransaction");
        return 0;
    }
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             data->_step_id.chars(), CkptUpdateData::eventName(data->_event));
    // The answer goes out before the update is handed on. If it fails, the sending daemon counts
    // the try as failed and may send again, so handing on now could answer the command twice.
    if (!sendResponse(1)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving "
                 "checkpoint "
                 "update data, errno=%d.\n",
                 errno);
        data->rel_ref("ScheddRemoteCkptUpdateInboundTransaction");
        return 0;
    }
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    sendCkptUpdateData(data);
    data->rel_ref("ScheddRemoteCkptUpdateInboundTransaction");
    return 0;
}

void ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(ScheddCkptUpdateData *data) {
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to "
             "waiting "
             "command.\n");
    RemoteCmdParms *r = data->_remote_parms;
    // Without remote parameters there is no cluster or daemon to return to, so the update ends
    // here although it was already acknowledged.
    if (!r) return;
    CkptReturnData *rd = new CkptReturnData(data, 0);
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to "
             "send return "
             "data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
             r->origcluster.chars(), r->localoutboundschedd.chars());
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 12,
                 "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                 r->localoutboundschedd.chars());
    // The waiting command gets the hand-over line first and the checkpoint's own error text after
    // it.
    rd->_messages += text;
    rd->_messages += data->_error_text;
    // To the originating cluster's outbound job queue daemon, over the link.
    rd->get_ref("sendCkptUpdateData");
    if (LmDaemon::theLmDaemon)
        LmDaemon::theLmDaemon->sendReturnData(rd, r->origcluster, r->localoutboundschedd);
    rd->rel_ref("sendCkptUpdateData");
}
