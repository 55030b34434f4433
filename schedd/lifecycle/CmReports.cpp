// Reports to the central manager (see CmReports.h).
#include "schedd/lifecycle/CmReports.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(Job *job, ScheddJob *sj)
    : OutboundTransAction(7, STREAM), _job(job), _sj(sj) {
    setDestination(CV_KIND_CM);
    setRetryLimit(RETRIES);
    if (_sj) _sj->get_ref("JobArrivedOutboundTransaction");
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    if (_sj) _sj->rel_ref("JobArrivedOutboundTransaction");
}

int JobArrivedOutboundTransaction::do_command() {
    CvStream &s = *getStream();
    s.encode();
    Element *end = Element::allocate_int(9);
    int ok = Element::route_encode(s, _job) && Element::route_encode(s, end) && s.endofrecord(true);
    end->deallocate();
    int answer = 0;
    if (ok) {
        s.decode();
        ok = s.route(answer);
        s.skiprecord();
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot send job %s to the central manager.\n", _job->id().chars());
        setStatus(0);
        return 0;
    }
    dprintfx(D_SCHEDD, "JOB_NEW: Job %s sent to the central manager, answer %d.\n", _job->id().chars(), answer);
    setStatus(1);
    return 1;
}

int JobArrivedOutboundTransaction::reInit(int failures) {
    if (failures <= RETRIES) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "JOB_NEW: Job %s could not be sent to the central manager %d times. Giving up.\n",
             _job->id().chars(), failures);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resetCM();
    return REINIT_DROP;
}

int LmDaemon::queueJobUpdateToNegotiator(OutboundTransAction *tx) {
    if (centralManagerName().empty() || cmStreamQueue == nullptr) {
        dprintfx(D_ALWAYS | D_NLS, 28, 62,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n",
                 dprintf_command(), tx->code());
        dprintfx(D_ALWAYS | D_NLS, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        tx->get_ref("queueJobUpdateToNegotiator");
        tx->rel_ref("queueJobUpdateToNegotiator");
        return 0;
    }
    cmStreamQueue->enQueue(tx);
    return 1;
}
