// Distribution of scale-across jobs (see Distribute.h).
#include "cm/multicluster/Distribute.h"

#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"

namespace {

// The same label goes to the lock and unlock macros of one semaphore, so both calls of a pair must
// name the same constant.
const char kSaLock[] = "_scale_across_lock";
const char kCollection[] = "JobStartPreemptCollection";
// A step whose job queue daemon could not deliver it to a cluster is sent
// there again at most this many times (a delivery that fails for good, a
// spool file gone or inbound daemons that never answer, is then given up).
const int kDistributeResends = 3;

// Distribution state is kept on a job's first step. The result is null for a null job, for a job
// without steps, and when the first step is not a cmStep, so callers must test it.
cmStep *first_step(cmJob *job) {
    UiLink<Step> *c = nullptr;
    Step *s = job != nullptr ? job->getFirstStep(c) : nullptr;
    return s != nullptr ? dynamic_cast<cmStep *>(s) : nullptr;
}

// A null step or one without step variables yields 0, so the flag tests below come out false
// without null checks of their own.
int flags_of(cmStep *s) { return s != nullptr && s->stepVars() != nullptr ? s->stepVars()->_flags : 0; }

bool is_main() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->isScaleAcrossMain();
}

// `fmt` must contain exactly one %s, which is filled with the name. The step's _scale_across_lock
// must be held for writing, as distribute_job does, because the text is extended in place.
void append_reason(cmStep *step, const char *fmt, const string &name) {
    string line;
    dprintfToBuf(line, D_NOHEADER, fmt, name.chars());
    step->_distribution_reasons += line;
}

// Puts the listed clusters that are SENT for `job`'s first step back to
// NOT_SENT and wakes the waiter; a cluster put back more than
// kDistributeResends times (a job queue daemon that keeps refusing the
// order) is given up instead (TIMEOUT).
void retry_clusters(cmJob *job, const Vector<string> &names, const char *fn) {
    // This takes the step's _scale_across_lock itself, so distribute_job has let go of it before
    // calling here.
    cmStep *step = first_step(job);
    if (step == nullptr || step->_scale_across_step_data == nullptr) {
        dprintfx(D_FULLDEBUG, "SA: %s failed\n", fn);
        return;
    }
    ScaleAcrossClusterStates &arrivals = step->_scale_across_step_data->_arrival_states;
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    for (int i = 0; i < names.size(); ++i) {
        CvMCluster *c = CvMClusterDirectory::find(names[i], fn);
        // A name the directory no longer knows is skipped and the remaining clusters are still
        // handled.
        if (c == nullptr) continue;
        arrivals.postBoundedRetry(c, kDistributeResends);
        // CvMClusterDirectory::find hands out a reference, which is given back in the same round
        // of the loop.
        c->rel_ref(fn);
    }
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
}

}  // namespace

// ---- distribution on the main cluster ----------------------------------------------

void insert_sending_list(cmStep *step, CvMCluster *cluster, Vector<string> &list) {
    // The caller holds _scale_across_lock and has made sure that the scale-across data exists.
    // Neither is checked here.
    ScaleAcrossClusterStates &arrivals = step->getScaleAcross()->_arrival_states;
    // 1.
    const ScaleAcross::ArrivalState state = arrivals.lookup(cluster);
    const bool up = cluster->flagIsSet(CvMCluster::MC_MARKED_UP);
    const bool known = cluster->flagIsSet(CvMCluster::MC_CONTACT_KNOWN);
    // 2.
    if (up && known) {
        // These states mean the cluster was already dealt with, so running distribute_job again
        // for the same job does not order a second delivery. A cluster without an entry or in
        // NOT_SENT goes on to be sent.
        if (state == ScaleAcross::SENT || state == ScaleAcross::RECEIVED || state == ScaleAcross::TIMEOUT)
            return;
        list.insert(cluster->name());
        // SENT is recorded before the order is queued, still under the lock, so a second pass
        // cannot pick the same cluster. The price is that a later failure has to put the state
        // back, which retry_clusters does.
        arrivals.state(cluster, ScaleAcross::SENT);
        return;
    }
    // 3.
    append_reason(step, up ? "Cluster %s: CM contact is unknown.\n" : "Cluster %s: cluster is down\n",
                  cluster->name());
    // Only a missing entry is filled in. A cluster that goes down while it is SENT or RECEIVED
    // keeps that state. Example: a cluster that is up, has no known contact and no entry gets a
    // reason line and NOT_SENT, and a later pass with both flags set sends to it.
    if (state == ScaleAcross::NOT_FOUND) arrivals.state(cluster, ScaleAcross::NOT_SENT);
}

// Works in two phases. Under _scale_across_lock it picks the clusters and marks them SENT; after
// unlocking it queues a single order with all their names to the job's queue daemon and starts the
// timer. It can be called again for the same job, since clusters already sent to are passed over.
void distribute_job(cmJob *job) {
    static const char *const fn = "void cm::distribute_job(cmJob*)";
    if (job == nullptr) return;
    // 1.
    ClusterInfo *info = job->clusterInfo();
    if (info == nullptr) {
        dprintfx(D_ALWAYS, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n",
                 job->id().chars());
        return;
    }
    cmStep *step = first_step(job);
    if (step == nullptr) return;
    // The data is created on first use. If it is still null afterwards, the step is not a
    // scale-across step and nothing is distributed.
    if (step->_scale_across_step_data == nullptr) step->initializeScaleAcrossStepData();
    ScaleAcrossStepData *d = step->_scale_across_step_data;
    if (d == nullptr) {
        dprintfx(D_ALWAYS, "SA: Distribute: step %s of job %s is not a scale-across step.\n",
                 step->id().chars(), job->id().chars());
        return;
    }
    if (d->_arrival_states.name().length() == 0) d->nameTables(step->id());

    // 2.
    std::vector<string> requested;
    for (int i = 0; i < info->_requested_clusters.size(); ++i)
        requested.push_back(info->_requested_clusters[i]);
    Vector<string> sending(0, 5);
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    // The reasons describe the latest pass, so the text of an earlier one is cleared first.
    step->_distribution_reasons = string();

    // "any" selects all members only when it stands alone. In a list such as "any", "c1" it is
    // looked up like a cluster name.
    if (requested.empty() || (requested.size() == 1 && requested[0].cmp("any") == 0)) {
        // 3.
        dprintfx(D_FULLDEBUG, "SA: Distribute: request cluster list is empty or 'any'.\n");
        std::vector<CvMCluster *> members;
        // The directory returns referenced clusters, so the pointers stay valid in the loop until
        // release() gives them back.
        CvMClusterDirectory::members(members, fn);
        for (CvMCluster *c : members)
            if (c->flagIsSet(CvMCluster::MC_SCALE_ACROSS) && !c->flagIsSet(CvMCluster::MC_MAIN))
                insert_sending_list(step, c, sending);
        CvMClusterDirectory::release(members, fn);
    } else {
        // 4.
        for (const string &name : requested) {
            // Each requested name ends either in insert_sending_list or in a reason line that says
            // why it was left out. An unknown name does not stop the others.
            CvMCluster *c = CvMClusterDirectory::find(name, fn);
            if (c == nullptr)
                append_reason(step, "Cluster %s: unknown cluster\n", name);
            else if (c->flagIsSet(CvMCluster::MC_MAIN))
                append_reason(step, "Cluster %s: the main cluster\n", name);
            else if (c->flagIsSet(CvMCluster::MC_SCALE_ACROSS))
                insert_sending_list(step, c, sending);
            else
                append_reason(step, "Cluster %s: does not allow scale-across jobs\n", name);
            if (c != nullptr) c->rel_ref(fn);
        }
    }

    // 6.
    if (step->_distribution_reasons.length() != 0)
        dprintfx(D_NEGOTIATE, "SA: Distribute: %s", step->_distribution_reasons.chars());
    // The lock must be free from here on, because retry_clusters and the timer block below both
    // take it again.
    CV_UNLOCK(step->_scale_across_lock, kSaLock);

    // 7.
    if (sending.size() == 0) return;
    string names;
    for (int i = 0; i < sending.size(); ++i) names += sending[i] + " ";
    dprintfx(D_FULLDEBUG, "SA: Distribute: job %s to clusters %s\n", job->id().chars(), names.chars());
    cmMachine *schedd = cmMachine::find_machine(job->_schedd_host, fn);
    if (schedd == nullptr) {
        dprintfx(D_FULLDEBUG, "SA: Distribute: schedd_machine(%s)==NULL\n", job->_schedd_host.chars());
        // The clusters were not sent anything after all.
        retry_clusters(job, sending, fn);
        // No order was queued, so no timer is started either.
        return;
    }
    // The transaction copies the names and takes its own reference on the job, so it does not
    // depend on `sending` or on the caller's pointer.
    schedd->queueScaleAcrossSchedd(new DistributeJobOutboundTransaction(job, sending));
    schedd->rel_ref(fn);
    const int wait = CvMCluster::scale_across_wait();
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    // A timer still running from an earlier pass is stopped first, so the wait counts from the
    // newest order.
    d->_timer.cancel();
    // The wait is in seconds and the timer takes milliseconds: 60 becomes 60000. The cast comes
    // before the multiplication so that it is done in long.
    d->_timer.enable(static_cast<long>(wait) * 1000L, &d->_event);
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", step->id().chars(), wait);
}

// ---- 173 --------------------------------------------------------------------------

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(cmJob *job, const Vector<string> &clusters)
    : OutboundTransAction(CODE, STREAM), _job(job), _clusters(0, 5) {
    setOrigin(CV_KIND_CM);
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(RETRY_LIMIT);
    // The reference keeps the job alive while the transaction is queued or being retried. The
    // destructor gives it back.
    if (_job != nullptr) _job->get_ref("DistributeJobOutboundTransaction");
    for (int i = 0; i < clusters.size(); ++i) _clusters.insert(clusters[i]);
}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction() {
    if (_job != nullptr) _job->rel_ref("DistributeJobOutboundTransaction");
}

// Sends the job id and the cluster names as one record, then waits for an int as answer. The
// status stays 0 on each early return and becomes 1 once the answer has been read completely.
int DistributeJobOutboundTransaction::do_command() {
    static const char *const fn = "virtual int DistributeJobOutboundTransaction::do_command()";
    CvStream *s = getStream();
    setStatus(0);
    if (s == nullptr || _job == nullptr) return 0;
    // 1.
    s->encode();
    string id = _job->id();
    if (!s->route(id)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't send job id\n", fn);
        return 0;
    }
    // 2.
    SimpleVector<string> names(0, 5);
    for (int i = 0; i < _clusters.size(); ++i) names.insert(_clusters[i]);
    Element *list = Element::allocate_array(CV_STRING_ARRAY, names);
    const int sent = list != nullptr && Element::route_encode(*s, list);
    // The element is freed before the result is examined, so the failure return below does not
    // leak it.
    Element::free_elem(list);
    if (!sent) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't send cluster list\n", fn);
        return 0;
    }
    // 3.
    int ack = 0;
    // The record has to be closed and sent before the stream turns to decoding, since the daemon
    // answers the complete order.
    if (!s->endofrecord(true)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't send cluster list\n", fn);
        return 0;
    }
    s->decode();
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive ack\n", fn);
        return 0;
    }
    // A nonzero answer still counts as a completed exchange. The refusal is handled through the
    // arrival states, not by repeating this transaction.
    setStatus(1);
    // 4.
    if (ack != 0) {
        dprintfx(D_FULLDEBUG, "SA: %s:get ack=%d\n", fn, ack);
        // The whole list goes back, as the answer does not tell which cluster was refused.
        retry_clusters(_job, _clusters, fn);
    }
    return 1;
}

int DistributeJobOutboundTransaction::reInit(int failures) {
    // The limit itself still allows another attempt: with a limit of 3, failures 1 to 3 return
    // REINIT_AGAIN and the fourth drops the order.
    if (failures <= RETRY_LIMIT) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n",
             "virtual int DistributeJobOutboundTransaction::reInit(int)",
             _job != nullptr ? _job->id().chars() : "", queue() != nullptr ? queue()->host().chars() : "");
    return REINIT_DROP;
}

// ---- 183 ----------------------------------------------------------------------------

int DistributeFailInboundTransaction::commandFilter() {
    // A job queue daemon of this cluster: never another cluster's link.
    if (identity().method() != CvIdentity::TLS && cm_peer_is_daemon_account(identity())) return 0;
    dprintfx(D_ALWAYS,
             "SA: DistributeFailCmd from %s refused: it does not come from a job queue daemon of this "
             "cluster.\n",
             identity().peerHost().chars());
    // Nonzero refuses the command; the 0 above lets it through.
    return 1;
}

// Reads step id, reason and cluster name in that order, which the sender must match, and
// acknowledges before checking any of them. The acknowledgement therefore confirms receipt, not
// that the report was applied; later rejections are only logged here.
int DistributeFailInboundTransaction::do_command() {
    static const char *const fn = "virtual int DistributeFailInboundTransaction::do_command()";
    CvStream *s = getStream();
    setStatus(0);
    if (s == nullptr) return 0;
    // 1.
    s->decode();
    string step_id, cluster_name;
    int reason = 0;
    if (!s->route(step_id)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive step id\n", fn);
        return 0;
    }
    dprintfx(D_PERF, "@@@ DistributeFailCmd stepid %s\n", step_id.chars());
    if (!s->route(reason)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive failed reason\n", fn);
        return 0;
    }
    if (!s->route(cluster_name)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster name\n", fn);
        return 0;
    }
    s->skiprecord();
    // 2.
    s->encode();
    int one = 1;
    if (!s->route(one) || !s->endofrecord(true)) return 0;
    setStatus(1);
    // 3.
    dprintfx(D_FULLDEBUG, "SA: %s:receive step %s from cluster %s\n", fn, step_id.chars(),
             cluster_name.chars());
    // 4.
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr || !cl->scale_across_configured()) {
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not accept "
                 "DistributeFailInboundTransaction.\n");
        return 1;
    }
    // 5.
    CvMCluster *cluster = CvMClusterDirectory::find(cluster_name, fn);
    if (cluster == nullptr) {
        dprintfx(
            D_ALWAYS,
            "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with cluster name %s\n",
            cluster_name.chars());
        return 1;
    }
    // 6.
    cm *p = cm::thecm;
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    // The step comes back with a reference, which has to be released on each path below, as does
    // the one on `cluster`.
    cmStep *step = p != nullptr ? p->global_steppath.find_r(&step_id) : nullptr;
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    ScaleAcrossStepData *d = step != nullptr ? step->_scale_across_step_data : nullptr;
    if (d == nullptr) {
        dprintfx(D_FULLDEBUG,
                 "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 step_id.chars(), cluster_name.chars());
        // The step may exist without scale-across data, so its reference is released here too.
        if (step != nullptr) step->rel_ref(fn);
        cluster->rel_ref(fn);
        return 1;
    }
    // Only the step's own job queue daemon speaks for its distribution.
    cmMachine *peer = cmMachine::find_machine(identity().peerHost(), fn);
    cmMachine *own = step->scheddMachine();
    // The null test matters: if neither machine were known, two null pointers would otherwise
    // compare equal. The reference on `peer` can go right after this, as only the result is used
    // later.
    const bool its_daemon = peer != nullptr && peer == own;
    if (peer != nullptr) peer->rel_ref(fn);
    // 7.
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    // NOT_FOUND means that the distribution has no entry for this cluster, so there is nothing to
    // change. Otherwise reason 1 asks for another delivery within the resend limit, and any other
    // value records a failure.
    const bool sent_to = d->_arrival_states.lookup(cluster) != ScaleAcross::NOT_FOUND;
    if (!its_daemon)
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailCmd for step %s from %s ignored: the step's job queue daemon is on %s.\n",
                 step_id.chars(), identity().peerHost().chars(), own != nullptr ? own->name().chars() : "");
    else if (!sent_to)
        dprintfx(D_ALWAYS,
                 "SA: DistributeFailCmd for step %s ignored: the step was not sent to cluster %s.\n",
                 step_id.chars(), cluster_name.chars());
    else if (reason == 1)
        d->_arrival_states.postBoundedRetry(cluster, kDistributeResends);
    else
        d->_arrival_states.postFailure(cluster);
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    // Released after the unlock, because the lock is a member of the step and must not outlive it.
    step->rel_ref(fn);
    cluster->rel_ref(fn);
    return 1;
}

// ---- the local cluster's report ---------------------------------------------------

void distributed_step_arrived(const string &step_id) {
    // 1.
    dprintfx(D_FULLDEBUG, "SA: Step %s arrived\n", step_id.chars());
    // 2.
    MetaResponseStepArrived *m = new MetaResponseStepArrived();
    m->_step_id = step_id;
    MetaOutboundTransaction *tx = new MetaOutboundTransaction();
    tx->setAcceptanceCheck(1);
    tx->addMetaData(m);
    // 3.
    tx->queueMainCM();
}

// ---- the step intake ---------------------------------------------------------------

void processNewScaleAcrossStep(cmStep *step) {
    // A step that arrives for the first time is handled by role: MAIN sets up and reconciles its
    // cluster data, while a local cluster holding a distributed copy reports the arrival. Other
    // steps pass through unchanged.
    if (step == nullptr) return;
    // 1.
    CV_STEP_WRITE_LOCK(step);
    // 2.
    const int f = flags_of(step);
    if (f & StepVars::SV_SCALE_ACROSS) {
        if (is_main()) {
            // The data must exist before the step is reconciled.
            if (step->_scale_across_step_data == nullptr) step->initializeScaleAcrossStepData();
            // With no earlier version to compare, the step is passed as its own counterpart;
            // processDuplicateScaleAcrossStep passes the received one instead.
            step->reconcileStepClusters(step);
            const int st = step->state();
            if (st == 1 || st == 2 || st == 3 || st == 7) MetaScheduler::reassign_step_main_node(step);
        } else if (f & StepVars::SV_DISTRIBUTED_COPY) {
            distributed_step_arrived(step->id());
        }
    }
    // 3.
    CV_STEP_UNLOCK(step);
}

void processDuplicateScaleAcrossStep(cmStep *existing, cmStep *received) {
    // Handles a step that is already known. Locks are taken in a fixed order, the start/preempt
    // collection first and then the step, and are released in reverse.
    if (existing == nullptr) return;
    // 1.
    cm *p = cm::thecm;
    // Stays null unless the running scheduler is BACKFILL, which turns release_start below into a
    // no-op.
    JobStartPreemptCollection *jc = nullptr;
    bool taken = false;
    // The scheduler that runs: the configured one takes effect only at
    // start-up.
    if (p != nullptr && p->scheduler() != nullptr && p->scheduler()->kind() == Scheduler::BACKFILL) {
        jc = JobStartPreemptCollection::theInstance();
        // A dispatching pass that takes in the jobs received meanwhile
        // holds the collection already: it is not taken a second time.
        const Semaphore::TryResult held = jc->lock().pr_try();
        // TRY_SHARED means the attempt itself obtained a shared hold. It has to be given back
        // before the write lock is requested, or this thread would wait for itself.
        if (held == Semaphore::TRY_SHARED) jc->lock().v();
        if (held != Semaphore::TRY_OWN) {
            CV_WRITE_LOCK(jc->lock(), kCollection);
            // Remembers that the lock was taken here, as opposed to being held by the caller
            // already.
            taken = true;
        }
    }
    // 2.
    CV_STEP_WRITE_LOCK(existing);
    // 3.
    const int f = flags_of(existing);
    // Runs the collection's terminate-success handling for a step that is IDLE. It expects both
    // the collection and the step to be locked, so it is called only between the lock and unlock
    // below.
    auto release_start = [&]() {
        if (jc != nullptr && existing->state() == Step::IDLE)
            jc->postTerminateSuccessEventHandler(existing, jc->terminateSuccessEventHandler(existing));
    };
    if (f & StepVars::SV_SCALE_ACROSS) {
        if (is_main()) {
            release_start();
            if (existing->_scale_across_step_data == nullptr) existing->initializeScaleAcrossStepData();
            // Here the known step is matched against the received copy, which may carry different
            // data.
            existing->reconcileStepClusters(received);
        } else if (f & StepVars::SV_DISTRIBUTED_COPY) {
            // The arrival is reported again for a duplicate, so MAIN hears of it even if it sent
            // the step a second time.
            distributed_step_arrived(existing->id());
            release_start();
        }
    }
    // 4.
    CV_STEP_UNLOCK(existing);
    // Unlocking without `taken` would strip the lock from the dispatching pass that called this.
    if (taken) CV_UNLOCK(jc->lock(), kCollection);
}
