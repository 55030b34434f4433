// The distribution of a scale-across job to local clusters (see
// DistributeJob.h).
#include "schedd/multicluster/DistributeJob.h"

#include <memory>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

const char kDo[] = "virtual void DistributeJobInboundTransaction::do_command()";
const char kDistribute[] = "int DistributeJobInboundTransaction::distributeJob(CvMCluster*)";

// The first remote cluster of that name (compared as the library
// compares names), with one reference; null when none.
CvMCluster *remote_cluster(const string &name) {
    // members() is paired with the release() below, which gives the whole list back. The match
    // therefore takes a reference of its own first, and the caller must drop it with rel_ref. Once
    // found is set the other members are passed over, so of two remote clusters with an equal name
    // the earlier one wins.
    std::vector<CvMCluster *> all;
    CvMClusterDirectory::members(all, kDistribute);
    CvMCluster *found = nullptr;
    for (CvMCluster *c : all)
        if (!found && !c->isLocal() && strcmpx(c->name().chars(), name.chars()) == 0) {
            found = c;
            found->get_ref(kDistribute);
        }
    CvMClusterDirectory::release(all, kDistribute);
    return found;
}

}  // namespace

// Reads the whole body before it touches the job, then runs distributeJob under the job's lock and
// answers only after that lock is given up, so the sender waits until the submissions are queued.
int DistributeJobInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    if (!s.route(_jobId)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive job id\n", kDo);
        setStatus(0);
        return 0;
    }
    Element *e = nullptr;
    GenericVector *names = nullptr;
    // The element must be a vector of at most MAX_CLUSTERS entries and hold strings: 256 names
    // pass, 257 are refused. The dynamic_cast here is what permits the static_cast further down,
    // and the names are copied to _clusters before e is deallocated.
    if (!Element::route_decode(s, e) || !e || !(names = e->to_vector()) || names->size() > MAX_CLUSTERS ||
        !dynamic_cast<Vector<string> *>(names)) {
        if (e && names && names->size() > MAX_CLUSTERS)
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                     dprintf_command(), "cluster list", static_cast<long>(names->size()), kDo);
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", kDo);
        if (e) e->deallocate();
        setStatus(0);
        return 0;
    }
    _clusters = *static_cast<Vector<string> *>(names);
    e->deallocate();
    _sj = d->findJob(_jobId);
    dprintfx(D_PERF, "@@@ DistributeJobCmd jobid %s\n", _jobId.chars());
    int result = 0;
    if (!_sj || !_sj->job) {
        if (_sj) _sj->Lock(kDo);  // the null-job trace
        result = 1;
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", kDo, _jobId.chars());
    } else {
        _sj->Lock(kDo);
        _job = _sj->job;
        ClusterInfo *ci = _job->clusterInfo();
        CvCluster *cl = CvConfigTree::cluster();
        CvMCluster *local = cl ? cl->getMCluster() : nullptr;
        // The job's own record is tested first, so a job without one is answered 2 even when the
        // local cluster record is missing as well. distributeJob can thus rely on both.
        if (!ci) {
            result = 2;
            dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", kDo, _jobId.chars());
        } else if (!local) {
            result = 3;
            dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n",
                     "DistributeJob");
        } else {
            // Set before any submission is built, so the job's record already names the sender
            // when the transactions are queued.
            ci->_sending_cluster = local->name();
            result = distributeJob(local);
        }
        if (local) local->rel_ref(kDo);
        _sj->UnLock(kDo);
    }
    s.encode();
    int ok = s.route(result);
    if (ok) {
        ok = s.endofrecord(true);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", -1);
    }
    // The status tells whether the answer went out, not what it said: result 1 for an unknown job
    // still ends with status 1.
    setStatus(ok ? 1 : 0);
    if (_sj) {
        schedd_release_job(_sj, kDo);
        _sj = nullptr;
    }
    return 0;
}

// Works in three passes: build a submission for each usable cluster, enter those clusters in the
// steps' lists, then queue. Nothing is queued before the second pass, so a hold found there can
// still call off all submissions. With the names A (unknown) and B (one inbound host), A is
// reported to the central manager in the first pass and only B gets a submission.
int DistributeJobInboundTransaction::distributeJob(CvMCluster *local) {
    std::vector<CvMCluster *> accepted;
    std::vector<SubmitRemoteJobOutboundTransaction *> prepared;
    std::vector<string> preparedFor;
    string sentTo;
    UiLink<Step> *c = nullptr;
    Step *first = _job->getFirstStep(c);
    const string firstId = first ? first->id() : string();
    const string &here = local->name();
    for (int i = 0; i < _clusters.size(); ++i) {
        const string &name = _clusters[i];
        CvMCluster *peer = remote_cluster(name);
        bool failed = true;
        if (!peer) {
            dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob",
                     name.chars());
        } else {
            std::shared_ptr<const CvMClusterUsage> u = peer->usage();
            const std::vector<string> hosts = CvMClusterUsage::hostsFor(u->inbound_hosts, here);
            if (hosts.empty()) {
                dprintfx(D_ALWAYS | D_NLS, 1, 139,
                         "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                         "DistributeJob", name.chars());
            } else {
                failed = false;
                sentTo += name + "  ";
                SubmitRemoteJobOutboundTransaction *tx =
                    new SubmitRemoteJobOutboundTransaction(_sj, hosts, name, string("DistributeJob"));
                tx->setDistributing(1, name);
                // Keeps the transaction alive until the last pass has finished with it, whatever
                // the queue does after enQueue. It is dropped once, either in the held branch or
                // at the end of the queueing loop.
                const int n = tx->get_ref(nullptr);
                dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kDistribute, n);
                // A second reference, for the accepted list: the one from remote_cluster goes at
                // the end of this round, while the steps need the cluster later.
                peer->get_ref(kDistribute);
                accepted.push_back(peer);
                prepared.push_back(tx);
                preparedFor.push_back(name);
            }
            peer->rel_ref(kDistribute);
        }
        if (failed && first)
            LmDaemon::theLmDaemon->queueNegotiator(new DistributeFailOutboundTransaction(firstId, name, 0));
    }
    dprintfx(D_FULLDEBUG, "SA: %s:sending %s to: %s\n", kDistribute, _jobId.chars(), sentTo.chars());
    if (!accepted.empty()) {
        // The central manager may have ordered the distribution just before
        // the step went on hold: its hold took the copies back from every
        // local cluster, and its release distributes it anew. Checked
        // under the step's lock, which the hold takes too.
        bool held = false;
        UiLink<Step> *sc = nullptr;
        for (Step *st = _job->getFirstStep(sc); st != nullptr && !held; st = _job->getNextStep(sc)) {
            LmStep *ls = dynamic_cast<LmStep *>(st);
            if (!ls) continue;
            CV_STEP_WRITE_LOCK(ls);
            // Only the first step's hold counts. It is also the first one visited, so when it is
            // held no step has been given the clusters yet and there is nothing to undo.
            held = st == first && ls->held();
            if (!held) ls->addStepClusters(accepted);
            CV_STEP_UNLOCK(ls);
        }
        for (CvMCluster *a : accepted) a->rel_ref(kDistribute);
        accepted.clear();
        if (held) {
            dprintfx(D_ALWAYS, "SA: Step %s is on hold: job %s is not sent to the local clusters.\n",
                     firstId.chars(), _jobId.chars());
            // None of these was queued, so dropping the reference taken above is enough. The
            // caller still answers 0, and clusters reported as failed in the first pass stay
            // reported.
            for (SubmitRemoteJobOutboundTransaction *tx : prepared) tx->rel_ref(nullptr);
            return 0;
        }
    }
    for (size_t i = 0; i < prepared.size(); ++i) {
        SubmitRemoteJobOutboundTransaction *tx = prepared[i];
        MachineQueue *q = tx->candidateQueue(0);
        if (q)
            q->enQueue(tx);
        else
            dprintfx(D_ALWAYS,
                     "(TESSEL): No inbound schedd is configured for remote cluster %s. Cannot queue the "
                     "RemoteJob transaction.\n",
                     preparedFor[i].chars());
        // The count is read before the release, because tx may be gone after it; hence the
        // subtraction.
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", kDistribute,
                 tx->display_ref() - 1);
        tx->rel_ref(nullptr);
    }
    return 0;
}
