// Operations the start code calls for every step: the machine list made
// again from the nodes' usages, the oldest daemon version among the step's
// machines (orders are encoded for the oldest peer) and the start data of
// Savoplex steps; and the scale-across
// operations of the main cluster: merging a received copy's clusters into
// the step's cluster states, the wait for the local clusters' answers and
// the clusters usable in the current dispatch cycle.
#include <algorithm>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/Distribute.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/AdapterInfo.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"

void cmStep::refreshMachineList() {
    static const char *const tag = "void cmStep::refreshMachineList()";
    std::vector<cmMachine *> used;
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages()) {
            cmMachine *m = dynamic_cast<cmMachine *>(u->machine());
            if (m != nullptr && std::find(used.begin(), used.end(), m) == used.end()) used.push_back(m);
        }
    if (used.empty()) return;
    // Held here while the list lets go of its own references.
    for (cmMachine *m : used) m->get_ref(tag);
    clearMachines();
    for (cmMachine *m : used) {
        addMachine(m);
        m->rel_ref(tag);
    }
}

void cmStep::updateOldestCVVersion() {
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) {
        CV_READ_LOCK(m->_protocol_lock, "protocol lock");
        const int version = m->_last_known_version;
        CV_UNLOCK(m->_protocol_lock, "protocol lock");
        if (version < _oldest_peer_version) {
            dprintfx(D_NEGOTIATE,
                     "The Oldest CV version of Step is %d  and the CV verison  on the machine (%s) assigned "
                     "to Step is "
                     "%d.\n",
                     _oldest_peer_version, m->name().chars(), version);
            _oldest_peer_version = version;
        }
    }
}

void cmStep::waitForDistribute() {
    ScaleAcrossStepData *d = getScaleAcross();
    if (d != nullptr) scale_across_wait_for_distribute(d->_arrival_states, id().chars());
}

void cmStep::getScaleAcrossActiveSynchronizedClusters(std::vector<CvMCluster *> &out) {
    ScaleAcrossStepData *d = getScaleAcross();
    if (d != nullptr && cm::thecm != nullptr)
        scale_across_synchronized_clusters(d->_arrival_states, cm::thecm->_scale_across_cycle_states, out);
}

void cmStep::reconcileStepClusters(cmStep *incoming) {
    if (incoming == nullptr) return;
    ScaleAcrossStepData *d = getScaleAcross();
    ScaleAcrossClusterStates &states = d->_arrival_states;
    const bool reset = incoming->_step_clusters.empty();
    // A held step that does not run is taken back from every cluster (its
    // job queue daemon does so as it holds it, and the hold here forgot
    // the clusters' states): a copy sent before the hold names clusters
    // that will never report it again, and waiting for them would keep
    // the release from distributing the step anew.
    const bool taken_back = !reset && isHeld() && (state() == Step::IDLE || state() == Step::HOLD);
    int sent = 0;

    // The arrival states are guarded by the step's _scale_across_lock (also
    // the lock isPending, timeout and the waits take). The traced lock name
    // is built only when lock tracing is on.
    string lock_trace;
    if (dprintf_flag_is_set(D_LOCKING)) lock_trace = string("_scale_across_lock, step=") + id();
    const char *lock_name = lock_trace.length() != 0 ? lock_trace.chars() : "_scale_across_lock";
    if (states.name().length() == 0) d->nameTables(id());
    if (reset) {
        states.resetAll();
    } else {
        CV_WRITE_LOCK(_scale_across_lock, lock_name);
        // The entries hold a reference on their cluster; the old ones give
        // theirs back as they go.
        states.clear();
        const std::vector<CvMCluster *> none;
        for (CvMCluster *c : taken_back ? none : incoming->_step_clusters.clusters()) {
            if (c->flagIsSet(CvMCluster::MC_MARKED_UP) && c->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) {
                states.state(c, ScaleAcross::SENT);
                sent++;
            } else {
                states.state(c, ScaleAcross::TIMEOUT);
            }
        }
        CV_UNLOCK(_scale_across_lock, lock_name);
        if (taken_back)
            dprintfx(D_FULLDEBUG, "SA: step %s is held: the clusters of its copy are not waited for.\n",
                     id().chars());
    }

    if (reset && !isHeld()) distribute_job(_cm_job);
    if (sent > 0) {
        const int wait = CvMCluster::scale_across_wait();
        states.timer().enable(static_cast<long>(wait) * 1000L, &states.event());
        dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", states.name().chars(),
                 wait);
    }
}

int cmStep::savoplexAddKyvZukAdapterInfo() {
    const StepVars *sv = stepVars();
    const int kSavoplex = 0x100;
    if (_job_type != JOB_TYPE_PARALLEL || sv == nullptr || (sv->_flags & kSavoplex) == 0 ||
        sv->_checkpoint == 2)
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
    if (host == nullptr) return -1;

    string name, address;
    const int failed = getPrimaryAdapterInfo(host, name, address);
    const string host_name = host->name();
    if (found != nullptr) found->rel_ref(tag);
    if (failed != 0) return -1;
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
        if (getPrimaryAdapterInfo(m, n, a) != 0) return -1;
        per_machine.emplace_back(n, a);
    }

    RunPart &r = runPart();
    r._savoplex_host = host_name;
    r._savoplex_adapter_name = name;
    r._savoplex_adapter_address = address;
    r._savoplex_network = network;
    r._savoplex_machine_adapters.swap(per_machine);
    return 0;
}
