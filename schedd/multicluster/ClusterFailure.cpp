// Cluster failures between the job queue daemon and the central manager
// (see ClusterFailure.h).
#include "schedd/multicluster/ClusterFailure.h"

#include <vector>

#include "common/Vector.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"

// ---- 183 DistributeFail

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string &step_id,
                                                                     const string &cluster, int reason)
    : OutboundTransAction(CODE, STREAM), _step_id(step_id), _cluster_name(cluster), _reason(reason) {
    // The constructor only stores the body's values and the destination; nothing is sent until
    // do_command runs with a stream.
    setDestination(CV_KIND_CM);
    setRetryLimit(RETRY_LIMIT);
}

int DistributeFailOutboundTransaction::do_command() {
    static const char *const fn = "virtual int DistributeFailOutboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "SA:%s:Distributing Step %s failed, report main CM.\n", fn, _step_id.chars());
    CvStream *s = getStream();
    // Status starts at 0, so the early returns below leave the transaction marked as failed; only
    // a reply that was actually read sets it to 1.
    setStatus(0);
    if (s == nullptr) return 0;
    s->encode();
    // The order on the wire is step id, reason, cluster name, and the end of record goes out with
    // the last one.
    if (!s->route(_step_id)) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send step id\n", fn);
        return 0;
    }
    if (!s->route(_reason)) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send failed reason\n", fn);
        return 0;
    }
    if (!s->route(_cluster_name) || !s->endofrecord(true)) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send cluster name\n", fn);
        return 0;
    }
    s->decode();
    int ack = 0;
    if (!s->route(ack)) {
        dprintfx(D_FULLDEBUG, "%s:can't receive ack\n", fn);
        return 0;
    }
    s->skiprecord();
    setStatus(1);
    return 1;
}

int DistributeFailOutboundTransaction::reInit(int failures) {
    static const char *const fn = "virtual int DistributeFailOutboundTransaction::reInit(int)";
    // The limit is inclusive: 5 failures still ask for another attempt, the 6th logs and drops the
    // report.
    if (failures <= RETRY_LIMIT) return REINIT_AGAIN;
    dprintfx(
        D_ALWAYS,
        "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. Giving "
        "up.\n",
        fn, _step_id.chars(), failures);
    return REINIT_DROP;
}

// ---- 187 ClusterFailure

int ClusterFailureInboundTransaction::do_command() {
    static const char *const fn = "virtual int ClusterFailureInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ ClusterFailure\n");
    CvStream *s = getStream();
    const char *cm_host = identity().peerHost().chars();
    string name;
    Vector<string> ids(0, 5);
    s->decode();
    // A request that cannot be read in full is not acted on: no answer goes out, no cluster is
    // marked and no step is vacated.
    if (!s->route(name) || !ids.route(*s)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, cm_host);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_SCHEDD, "%s: Received cluster name %s from Central Manager on %s.\n", fn, name.chars(),
             cm_host);
    s->encode();
    int one = 1;
    // The order is carried out whether or not its answer got through; the
    // transaction ends as its answer did.
    const int answered = s->route(one) && s->endofrecord(true);
    if (!answered)
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, name.chars());

    // Either a missing configuration or an unknown name gives null here. That skips only the up
    // mark; the step ids are still handed to the vacating thread.
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *c = cl != nullptr ? cl->getRemoteCluster(name) : nullptr;
    if (c != nullptr) {
        // The mark is cleared before the thread starts, so the cluster already counts as down when
        // its steps are vacated. The reference from getRemoteCluster is given back right after.
        c->set_cluster_up(false);
        c->rel_ref(fn);
    }

    // The ids are copied to the heap because the local vector ends with this call, while the
    // thread may run on after it.
    std::vector<string> *list = new std::vector<string>();
    for (int i = 0; i < ids.size(); ++i) list->push_back(ids[i]);
    const int rc = Thread::start(Thread::default_attrs, LmDaemon::forceVacatesThread, list, 0,
                                 "LmDaemon::forceVacatesThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
        // With no thread started nobody else will free the list, so it is freed here. After a
        // successful start it must not be touched any more.
        delete list;
    }
    setStatus(answered);
    return 1;
}
