// Job lists and the performance record for central managers: SendAllJobs
// (25), RemoteSendAllJobs (181), RefetchJobs (116) and the record of
// DaemonInfo (82). See core/CmLink.h for the wire forms.
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/PerfData.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/RemoteCMContact.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

void refused(TransAction *tx, const char *why) {
    const CvIdentity &who = tx->identity();
    dprintfx(D_ALWAYS, "Transaction %d from %s (%s) refused: %s.\n", tx->transactionCode(),
             who.userName().chars(), who.peerAddress().chars(), why);
}

CvMCluster *sending_cluster(const CvIdentity &who) { return schedd_proven_cluster(who); }

// After a job routed to cluster `cluster`'s central manager: the job map
// mark (41503, or 0 without one) and its block, then the credential map
// mark (41504 or 0) and its block, as that cluster's attribute of the
// first step keeps them, under the step's read lock.
int route_job_maps(CvStream &s, LmJob *job, const string &cluster) {
    UiLink<Step> *c = nullptr;
    LmStep *first = dynamic_cast<LmStep *>(job->getFirstStep(c));
    LmStep::ClusterCursor cc = nullptr;
    LmClusterAttribute *attr =
        first && first->stepCluster(cluster, cc) ? first->clusterAttribute(cc) : nullptr;
    if (first) CV_STEP_READ_LOCK(first);
    int rc = 1;
    const struct {
        int code;
        datum *block;
    } slots[] = {{41503, attr ? attr->jobMap : nullptr}, {41504, attr ? attr->credentialMap : nullptr}};
    for (const auto &slot : slots) {
        int mark = slot.block ? slot.code : 0;
        rc = rc && s.route(mark) && (!slot.block || s.route(*slot.block));
    }
    if (first) CV_STEP_UNLOCK(first);
    return rc;
}

// Routes the jobs, each under its read lock and its steps', and gives
// their references back: the number routed. With `cluster`, each job is
// followed by its map slots for that cluster; the first failure stops the
// routing.
int route_jobs(CvStream &s, std::vector<ScheddJob *> &jobs, unsigned flag, const char *fn,
               const string *cluster = nullptr) {
    s.encode();
    const unsigned was = s.route_flag();
    int n = 0;
    bool failed = false;
    for (ScheddJob *j : jobs) {
        if (!failed) {
            j->ShareLock(fn);
            s.set_route_flag(flag);
            Element *e = j->job;
            if (e) {
                if (cluster)
                    dprintfx(D_TESSEL, "%s: Routing job %s to cluster %s.\n", fn, j->job->id().chars(),
                             cluster->chars());
                // The map slots take the first step's lock themselves.
                j->ShareLockSteps(fn);
                const bool routed = Element::route_encode(s, e);
                j->UnLockSteps(fn);
                if (!cluster) {
                    ++n;
                } else if (routed && route_job_maps(s, j->job, *cluster)) {
                    ++n;
                } else {
                    dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", fn,
                             j->job->id().chars(), cluster->chars());
                    failed = true;
                }
            }
            j->UnLock(fn);
        }
        schedd_release_job(j, fn);
    }
    s.set_route_flag(was);
    return n;
}

// Contact with a remote cluster's central manager: its configured first
// central manager at its configured port (the negotiator's default when
// none is set), unless a contact is known already; a cluster whose stanza
// names none is asked for it (one of its inbound daemons answers).
void request_remote_cm_contact(CvMCluster *m) {
    if (m->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) return;
    std::shared_ptr<const CvMClusterUsage> u = m->usage();
    if (u->central_managers.empty()) {
        cv_request_remote_cm_contact(m);
        return;
    }
    m->setCMContact(u->central_managers.front(), u->cm_port > 0 ? u->cm_port : 9614);
    m->setFlag(CvMCluster::MC_CONTACT_KNOWN);
}

// A scale-across job with a part in `cluster`: its first step is a
// scale-across step whose cluster list holds that cluster with its
// attribute (the maps sent after the job are that attribute's).
bool has_part_in(LmJob *job, const string &cluster) {
    UiLink<Step> *c = nullptr;
    LmStep *first = dynamic_cast<LmStep *>(job->getFirstStep(c));
    if (!first || !first->stepVars() || (first->stepVars()->_flags & LmStep::SCALE_ACROSS) == 0) return false;
    LmStep::ClusterCursor cc = nullptr;
    return first->stepCluster(cluster, cc) && first->clusterAttribute(cc);
}

}  // namespace

// ---- 25 and 181 -------------------------------------------------------------------

int SendAllJobsInboundTransaction::commandFilter() {
    if (transactionCode() != 181) return InboundCmTransAction::commandFilter();
    CvMCluster *from = sending_cluster(identity());
    if (!from) {
        refused(this, "the peer is not the central manager of a configured remote cluster");
        return 1;
    }
    from->rel_ref("SendAllJobsInboundTransaction::commandFilter");
    return 0;
}

void SendAllJobsInboundTransaction::log_trans_start() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (transactionCode() != 181) {
        if (d) d->drainNegotiator();
    } else if (CvMCluster *from = sending_cluster(identity())) {
        // What is queued for that cluster's central manager waits until
        // it has the list (its 182 releases it).
        from->drainCMQueue();
        from->rel_ref("SendAllJobsInboundTransaction::log_trans_start");
    }
    TransAction::log_trans_start();
}

int SendAllJobsInboundTransaction::enableRoute(Element *e) {
    if (transactionCode() != 181 || !e || e->sub_type() != CV_MACHINE) return 1;
    Machine *m = dynamic_cast<Machine *>(e);
    for (const string &name : _machines)
        if (m && m->name() == name) return 1;
    return 0;
}

int SendAllJobsInboundTransaction::do_command() {
    static const char *const fn = "virtual int SendAllJobsInboundTransaction::do_command()";
    CvStream &s = *getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    const int code = transactionCode();
    const char *name = code == 181 ? "RemoteSendAllJobs" : "SendAllJobs";
    dprintfx(D_PERF, "@@@ SEND_ALL_JOBS from CM\n");
    int n = 0;
    s.decode();
    if (code == 181) {
        string cluster;
        if (!s.route(cluster)) {
            dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", fn);
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        // The jobs of the cluster the link proved, whatever name it sent.
        CvMCluster *from = sending_cluster(identity());
        const string proven = from ? from->name() : string();
        if (from) from->rel_ref(fn);
        if (proven != cluster)
            dprintfx(D_ALWAYS,
                     "%s: The link of cluster %s asked for the jobs of cluster %s; it gets its own.\n", fn,
                     proven.chars(), cluster.chars());
        n = d && !proven.empty() ? d->remoteSendAllJobs(s, proven) : 0;
    } else {
        s.skiprecord();
        n = d ? d->sendAllJobs(s) : 0;
    }
    s.encode();
    Element *count = Element::allocate_int(n);
    int ok = Element::route_encode(s, count);
    count->deallocate();
    int started = d ? d->startedAt : 0;
    if (ok) ok = s.route(started);
    if (ok) ok = s.endofrecord(true);
    if (ok)
        dprintfx(D_SCHEDD, "%s: %s completed, sent %d jobs.\n", fn, name, n);
    else
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
                 identity().peerHost().chars(), name);
    setStatus(ok ? 1 : 0);
    return 0;
}

int LmDaemon::sendAllJobs(CvStream &s) {
    static const char *const fn = "int LmDaemon::sendAllJobs(CvStream&)";
    std::vector<ScheddJob *> all, jobs;
    collectJobs(all, fn);
    // A job on its way to another cluster is none of this cluster's
    // central manager's: it would stay queued there for ever.
    for (ScheddJob *j : all) {
        j->ShareLock(fn);
        const bool leaving = j->job && j->job->leavingCluster;
        j->UnLock(fn);
        if (!leaving)
            jobs.push_back(j);
        else
            schedd_release_job(j, fn);
    }
    const int n = route_jobs(s, jobs, SendAllJobsInboundTransaction::JOBS_ROUTE_FLAG, fn);
    sendFairShareData();
    return n;
}

int LmDaemon::remoteSendAllJobs(CvStream &s, const string &cluster) {
    static const char *const fn = "int LmDaemon::remoteSendAllJobs(CvStream&, string&)";
    std::vector<ScheddJob *> all, jobs;
    collectJobs(all, fn);
    for (ScheddJob *j : all) {
        j->ShareLock(fn);
        const bool wanted = j->job && has_part_in(j->job, cluster);
        j->UnLock(fn);
        if (wanted)
            jobs.push_back(j);
        else
            schedd_release_job(j, fn);
    }
    return route_jobs(s, jobs, LmStep::REMOTE_ALL_JOBS_ROUTE_FLAG, fn, &cluster);
}

void LmDaemon::sendFairShareData() {
    static const char *const fn = "void LmDaemon::sendFairShareData()";
    if (!FairShare::on()) {
        if (!fairShareWaitToBeSent.exchange(true))
            dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                     fairShareTable ? fairShareTable->name().chars() : "");
        return;
    }
    if (!fairShareTable) return;
    SendFairShareDataOutboundTransaction *tx =
        new SendFairShareDataOutboundTransaction(schedd_copy_fair_share_table(fairShareTable, fn), true);
    queueNegotiator(tx);
}

// ---- 116 ----------------------------------------------------------------------------

int RefetchJobsInboundTx::do_command() {
    static const char *const fn = "virtual int RefetchJobsInboundTx::do_command()";
    CvStream &s = *getStream();
    dprintfx(D_PERF, "@@@ RefetchJobsTx\n");
    s.decode();
    int listed = 0;
    Vector<string> names(0, 5);
    if (!s.route(listed) || (listed == 1 && !s.route(names))) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    CvMCluster *local = cl && cl->multicluster_enabled() ? cl->getMCluster() : nullptr;
    if (!local) {
        dprintfx(D_FULLDEBUG, "%s: Multi-cluster environment is not configured.\n", fn);
    } else {
        std::vector<CvMCluster *> members;
        CvMClusterDirectory::members(members, fn);
        for (CvMCluster *m : members) {
            if (m != local && !m->isLocal()) {
                bool reset = false;
                if (listed != 1) {
                    reset = m->flagIsSet(CvMCluster::MC_SCALE_ACROSS) &&
                            m->flagIsSet(CvMCluster::MC_MARKED_UP) &&
                            m->flagIsSet(CvMCluster::MC_CONTACT_KNOWN);
                } else {
                    bool named = false;
                    for (int i = 0; i < names.size() && !named; ++i) named = names[i] == m->name();
                    if (named) {
                        const bool wasUp = m->flagIsSet(CvMCluster::MC_MARKED_UP);
                        m->setFlag(CvMCluster::MC_MARKED_UP);
                        if (!wasUp) request_remote_cm_contact(m);
                        reset = m->flagIsSet(CvMCluster::MC_MARKED_UP) &&
                                m->flagIsSet(CvMCluster::MC_CONTACT_KNOWN);
                    }
                }
                if (reset) {
                    dprintfx(D_TESSEL, "%s: Queuing reset to cluster %s.\n", fn, m->name().chars());
                    m->queueCM(new ResetCMOutboundTransaction(180));
                }
            }
            m->rel_ref(fn);
        }
        local->rel_ref(fn);
    }
    int one = 1;
    s.encode();
    if (!s.route(one) || !s.endofrecord(true)) setStatus(0);
    return 0;
}

// ---- 82 -------------------------------------------------------------------------------

int LmDaemon::performanceDataRequest(CvStream &s) {
    static const char *const fn = "LmDaemon::performanceDataRequest";
    ScheddPerfData r;
    // Every transaction of this process is counted on the process's
    // counter (no per-machine counters are kept).
    TransActionCounter &c = TransActionCounter::processCounter();
    for (int i = 0; i < ScheddPerfData::TX_COUNTS; ++i)
        r.txCounts[i] = c.getCount(ScheddPerfData::txKinds[i]);
    r.totalSteps = stepTreeCount();
    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", fn, count_lock.value());
    count_lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", fn, count_lock.value());
    r.idleSteps = stepCounters[C_IDLE] + stepCounters[C_UNEXPANDED];
    r.pendingSteps = stepCounters[C_PENDING];
    r.startingSteps = stepCounters[C_STARTING];
    r.runningSteps = stepCounters[C_RUNNING];
    r.submittedSteps = stepCounters[C_SUBMITTED];
    r.completedSteps = performanceCounters[0];
    r.rejectedSteps = performanceCounters[1];
    r.removedSteps = performanceCounters[2];
    r.vacatedSteps = performanceCounters[3];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
    count_lock.v();
    s.encode();
    return r.encode(s) ? s.endofrecord(true) : 0;
}
