// Job maps of scale-across jobs on a local cluster (see JobMap.h).
#include "cm/multicluster/JobMap.h"

#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

enum { SV_SCALE_ACROSS = 0x200, SV_DISTRIBUTED = 0x2000 };
// Job flag word bit of a job a daemon sent again (resynchronisation).
const int kJobResent = 0x2;
const unsigned kJobMapFlag = 0x3A000069u;
const unsigned kSecondMapFlag = 0x3A00006Au;

void free_map(datum *&d)
{
    if (!d)
        return;
    delete[] d->dptr;
    delete d;
    d = nullptr;
}

int route_map(CvStream &s, datum *d)
{
    int present = d ? 1 : 0;
    if (!s.route(present))
        return 0;
    return present ? s.route(*d) : 1;
}

int first_step_flags(cmJob *job)
{
    UiLink<Step> *c = nullptr;
    Step *first = job->getFirstStep(c);
    cmStep *s = first ? dynamic_cast<cmStep *>(first) : nullptr;
    StepVars *sv = s ? s->stepVars() : nullptr;
    return sv ? sv->_flags : 0;
}

// The job's job queue daemon is up from now on, as a reset makes it.
void mark_remote_schedd_up(cmMachine *m)
{
    CM_MACHINE_LOCK(m);
    if (!m->testFlag(cmMachine::SCHEDD_UP)) {
        m->setFlag(cmMachine::SCHEDD_UP);
        m->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
        m->_last_contact = time(nullptr);
        dprintfx(D_TESSEL, "Remote Schedd on machine %s is up\n", m->name().chars());
    }
    CM_MACHINE_UNLOCK(m);
}

}  // namespace

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(const string &job_id, datum *job_map,
                                                             datum *second_map)
    : OutboundTransAction(CODE, STREAM), _job_id(job_id), _job_map(job_map), _second_map(second_map)
{
    setOrigin(CV_KIND_CM);
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
    setRetryLimit(RETRY_LIMIT);
}

SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction()
{
    free_map(_job_map);
    free_map(_second_map);
}

int SendJobMapOutboundTransaction::do_command()
{
    CvStream *s = getStream();
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    string cluster = order_local_cluster_name();
    int rc = s->route(cluster) && s->route(_job_id) && route_map(*s, _job_map) && route_map(*s, _second_map) &&
             order_end_record(*s);
    if (!rc) {
        dprintfx(D_ALWAYS, "SA: Cannot send SendJobMap for job %s to schedd on %s\n", _job_id.chars(),
                 order_peer_host(this));
        setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "SA: Error receiving SendJobMap ack for job %s from %s\n", _job_id.chars(),
                 order_peer_host(this));
        setStatus(0);
        return 0;
    }
    setStatus(1);
    return 1;
}

int scale_across_local_cluster()
{
    CvCluster *cl = CvConfigTree::cluster();
    return cl && cl->multicluster() && cl->name().length() > 0 && !cl->scale_across_main();
}

void send_job_maps(Vector<cmJob *> *jobs)
{
    static const char *const fn = "void send_job_maps(Vector<cmJob*>*)";
    cm *p = cm::thecm;
    if (!p || !jobs || !scale_across_local_cluster())
        return;
    for (int i = 0; i < jobs->size(); ++i) {
        cmJob *received = (*jobs)[i];
        if (!received || (received->_receive_mark & kJobResent) || !(first_step_flags(received) & SV_SCALE_ACROSS))
            continue;
        string id = received->id();
        dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in %s\n", fn);
        cmJob *job = p->global_jobpath.find_r(&id);
        dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in %s\n", fn);
        if (!job) {
            dprintfx(D_ALWAYS, "%s: Unable to find new job, %s, in jobpath.\n", fn, id.chars());
            continue;
        }
        if (first_step_flags(job) & SV_DISTRIBUTED) {
            datum *map = job->prepareMap(kJobMapFlag);
            datum *second = job->prepareMap(kSecondMapFlag);
            cmMachine *m = job->_schedd_host.length() ? cmMachine::get_machine(job->_schedd_host, fn) : nullptr;
            if (map && second && m) {
                mark_remote_schedd_up(m);
                cm_queue_order(m, new SendJobMapOutboundTransaction(id, map, second), 1);
                map = second = nullptr;
            }
            free_map(map);
            free_map(second);
            if (m)
                m->rel_ref(fn);
        }
        job->rel_ref(fn);
    }
}
