// The recurring-job announcement (171) and the notices to an interactive
// job's process (29); see Notices.h.
#include "schedd/completion/Notices.h"

#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/completion/Heartbeat.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Queues the notice to the job's interactive process: 0 when the job names
// no submitting host or reply port.
int queue_notice(ScheddStep *step, KyvEventOutboundTransaction *tx, string *host) {
    LmJob *job = step->job && step->job->job ? step->job->job : nullptr;
    *host = job ? job->submitHost() : string();
    int port = job ? job->replyPort() : 0;
    if (host->length() == 0 || port <= 0) {
        tx->get_ref("queue_notice");
        tx->rel_ref("queue_notice");
        return 0;
    }
    // One queue per interactive process, dropped with its job.
    cv_peer_queue("API", *host, port, 5000, 30000)->enQueue(tx);
    return 1;
}

}  // namespace

// ---- 171 ----------------------------------------------------------------------

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(LmJob *job, ScheddJob *sj)
    : OutboundTransAction(171, STREAM), _job(job), _sj(sj) {
    setDestination(CV_KIND_CM);
    setRetryLimit(RETRIES);
    if (_sj) _sj->get_ref("RecurringJobArrivedOutboundTransaction");
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction() {
    schedd_release_job(
        _sj, "virtual RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()");
}

string RecurringJobArrivedOutboundTransaction::newReservationId(const string &old, int binding) {
    std::string s = old.chars();
    size_t loc = s.rfind('r');
    std::string head = loc == std::string::npos ? std::string() : s.substr(0, loc);
    head += "r." + std::to_string(binding);
    return string(head.c_str());
}

int RecurringJobArrivedOutboundTransaction::do_command() {
    CvStream &s = *getStream();
    const char *id = _job->id().chars();
    UiLink<Step> *c = nullptr;
    LmStep *first = dynamic_cast<LmStep *>(_job->getFirstStep(c));
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    dprintfx(D_RESERVATION,
             "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             first ? first->reservationId.chars() : "");
    s.encode();
    s.set_route_flag(routeFlag());
    if (!Element::route_encode(s, _job)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
        setStatus(0);
        return 0;
    }
    Element *end = Element::allocate_int(9);
    int ok = Element::route_encode(s, end) && s.endofrecord(true);
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
        setStatus(0);
        return 0;
    }
    s.decode();
    int binding = 0;
    int rc = s.route(binding);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", binding, rc);
    if (!rc) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n",
                 id);
        setStatus(0);
        return 0;
    }
    if (first) {
        std::string old = first->reservationId.chars();
        size_t loc = old.rfind('r');
        dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc == std::string::npos ? -1 : int(loc));
        string fresh = newReservationId(first->reservationId, binding);
        dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", fresh.chars());
        LmDaemon *d = LmDaemon::theLmDaemon;
        for (Step *st = _job->getFirstStep(c); st != nullptr; st = _job->getNextStep(c)) {
            LmStep *ls = dynamic_cast<LmStep *>(st);
            if (!ls) continue;
            ls->reservationId = fresh;
            if (d && d->jobQueue && d->jobQueue->update(*ls) < 0)
                dprintfx(D_ALWAYS,
                         "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                         ls->id().chars());
        }
    }
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS,
                 "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n", id);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    setStatus(1);
    return 1;
}

int RecurringJobArrivedOutboundTransaction::reInit(int failures) {
    if (failures <= RETRIES) return REINIT_AGAIN;
    const char *fn = "int RecurringJobArrivedOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS,
             "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
             _job->id().chars(), failures);
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n",
             fn);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resetCM();
    return REINIT_DROP;
}

// ---- 29 -----------------------------------------------------------------------

APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !_step) return;
    for (int i = 0; i < _step->machineCount(); ++i) {
        if (_step->machines[size_t(i)] != _machine) continue;
        if (_job) {
            _job->apiNotified = 1;
            stopHeartbeat(_job);
        }
        d->forceRemove(_step, i);
        break;
    }
}

// ---- LmDaemon's notices --------------------------------------------------------

void LmDaemon::tellAPI(ScheddStep *step) {
    if (!step || !step->step) return;
    const char *state = Step::stateName(step->step->state());
    KyvEventOutboundTransaction *tx = new KyvEventOutboundTransaction(step, *this);
    string host;
    if (!queue_notice(step, tx, &host)) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, host.chars());
        return;
    }
    dprintfx(D_SCHEDD, "tellAPI: Sent state %s to %s.\n", state, host.chars());
}

void LmDaemon::tellISS(ScheddStep *step) {
    if (!step || !step->step) return;
    LmJob *job = step->job && step->job->job ? step->job->job : nullptr;
    string host = job ? job->submitHost() : string();
    APINotifyOutboundTransaction *tx = new APINotifyOutboundTransaction(step, *this, host);
    if (!queue_notice(step, tx, &host)) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host.chars());
        return;
    }
    dprintfx(D_SCHEDD, "tellISS: Sending APINotifyOutboundTx to %s.\n", host.chars());
}
