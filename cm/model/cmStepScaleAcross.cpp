// Operations the start code calls for every step: the oldest daemon
// version among the step's machines (orders are encoded for the oldest
// peer) and the start data of Savoplex steps; and the scale-across
// operations of the main cluster: merging a received copy's clusters into
// the step's cluster states, the wait for the local clusters' answers and
// the clusters usable in the current dispatch cycle.
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/Distribute.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/AdapterInfo.h"
#include "cvapi/model/StepVars.h"

void cmStep::updateOldestCVVersion()
{
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) {
        CV_READ_LOCK(m->_protocol_lock, "protocol lock");
        const int version = m->_last_known_version;
        CV_UNLOCK(m->_protocol_lock, "protocol lock");
        if (version < _oldest_peer_version) {
            dprintfx(D_NEGOTIATE,
                     "The Oldest CV version of Step is %d  and the CV verison  on the machine (%s) assigned to Step is "
                     "%d.\n",
                     _oldest_peer_version, m->name().chars(), version);
            _oldest_peer_version = version;
        }
    }
}

void cmStep::waitForDistribute()
{
    ScaleAcrossStepData *d = getScaleAcross();
    if (d != nullptr)
        scale_across_wait_for_distribute(d->_cluster_states, id().chars());
}

void cmStep::getScaleAcrossActiveSynchronizedClusters(std::vector<CvMCluster *> &out)
{
    ScaleAcrossStepData *d = getScaleAcross();
    if (d != nullptr && cm::thecm != nullptr)
        scale_across_synchronized_clusters(d->_cluster_states, cm::thecm->_cluster_states, out);
}

void cmStep::reconcileStepClusters(cmStep *incoming)
{
    if (incoming == nullptr)
        return;
    ScaleAcrossStepData *d = getScaleAcross();
    ScaleAcrossClusterStates &states = d->_cluster_states;
    const bool reset = incoming->_step_clusters.empty();
    int sent = 0;

    // Lock order: the step's _scale_across_lock, then the states' own lock
    // (which also serves their readers: isPending, timeout, the waits).
    // The traced lock name is built only when lock tracing is on.
    string lock_trace;
    if (dprintf_flag_is_set(D_LOCKING))
        lock_trace = string("_scale_across_lock, step=") + id();
    const char *lock_name = lock_trace.length() != 0 ? lock_trace.chars() : "_scale_across_lock";
    CV_WRITE_LOCK(_scale_across_lock, lock_name);
    if (states.ownerName().length() == 0)
        states.setOwnerName(id());
    if (reset) {
        states.resetAll();
    } else {
        CV_WRITE_LOCK(states.lock(), "_scale_across_lock");
        states.clear();
        // Entries hold a reference on their cluster (taken here, given back
        // when the entries go: the next reconcile or the step's end).
        CvMClusterList refs;
        for (CvMCluster *c : incoming->_step_clusters.clusters()) {
            StepCluster *e = states.entry(c, c->name(), true);
            if (e->state == StepCluster::NOT_FOUND)
                refs.add(c);
            if (c->flagIsSet(CvMCluster::MC_MARKED_UP) && c->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) {
                states.setState(e, StepCluster::SENT);
                sent++;
            } else {
                states.setState(e, StepCluster::TIMEOUT);
            }
        }
        _scale_across_cluster_refs.clear();
        for (CvMCluster *c : refs.clusters())
            _scale_across_cluster_refs.add(c);
        CV_UNLOCK(states.lock(), "_scale_across_lock");
    }
    CV_UNLOCK(_scale_across_lock, lock_name);

    if (reset && !isHeld())
        distribute_job(_cm_job);
    if (sent > 0) {
        const int wait = CvMCluster::scale_across_wait();
        states.timer().enable(static_cast<long>(wait) * 1000L, &states.event());
        dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", states.ownerName().chars(),
                 wait);
    }
}

int cmStep::savoplexAddKyvZukAdapterInfo()
{
    const StepVars *sv = stepVars();
    const int kSavoplex = 0x100;
    if (_job_type != JOB_TYPE_PARALLEL || sv == nullptr || (sv->_flags & kSavoplex) == 0 || sv->_checkpoint == 2)
        return 0;

    static const char *const tag = "int cmStep::savoplexAddKyvZukAdapterInfo()";
    // The primary host: for a job of kind 1 the host it was submitted on,
    // else the first machine of the step (the step's nodes name none of
    // their own).
    UiLink<Node> *nc = nullptr;
    UiLink<cmMachine> *mc = nullptr;
    cmMachine *host = nullptr;
    cmMachine *found = nullptr;  // a reference to give back
    cmJob *job = cmjob();
    if (job != nullptr && job->kind() == 1) {
        found = cmMachine::find_machine(job->submitHost(), tag);
        if (found == nullptr) {
            dprintfx(D_ALWAYS, "Cannot find machine %s.\n", job->submitHost().chars());
            return -1;
        }
        host = found;
    } else {
        host = getFirstNode(nc) != nullptr ? getFirstMachine(mc) : nullptr;
    }
    if (host == nullptr)
        return -1;

    string name, address;
    const int failed = getPrimaryAdapterInfo(host, name, address);
    const string host_name = host->name();
    if (found != nullptr)
        found->rel_ref(tag);
    if (failed != 0)
        return -1;
    string network;
    if (name.length() == 0 || address.length() == 0) {
        CvCluster *c = CvConfigTree::cluster();
        network = string(c != nullptr ? c->get_string(KW_DEFAULT_NETWORK) : "");
    } else {
        EvaluateAdapterPhysnet(name, address, network);
    }

    // Every machine's primary adapter, gathered before anything is stored
    // so that a failure leaves the step as it was.
    std::vector<std::pair<string, string> > per_machine;
    for (cmMachine *m = getFirstMachine(mc); m != nullptr; m = getNextMachine(mc)) {
        string n, a;
        if (getPrimaryAdapterInfo(m, n, a) != 0)
            return -1;
        per_machine.emplace_back(n, a);
    }

    _savoplex_host = host_name;
    _savoplex_adapter_name = name;
    _savoplex_adapter_address = address;
    _savoplex_network = network;
    _savoplex_machine_adapters.swap(per_machine);
    return 0;
}
