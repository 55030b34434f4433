// Scale-across dispatch on the scale-across main cluster: the main
// cluster's start order (110) names the clusters that take part, each local
// cluster's central manager sends the machines of its part (109), in any
// order. The step starts once the order is in and every cluster has
// machines (with one dispatch time everywhere), and is vacated when they
// do not all arrive within SCALE_ACROSS_CLUSTER_TIMEOUT seconds.
//
// The time-out: the step's timer posts its event with code 0 when it runs
// out; cancelling it posts code 1, so the waiting thread tells an expiry
// from a cancel by the event's code.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "schedd/completion/ScaleAcross.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {

const char *const kDispatchFn =
    "int LmDaemon::dispatchScaleAcross(CvStream&, ScheddStep*, LmStep*, Vector<String>&)";
const char *const kReceiveFn =
    "int LmDaemon::receiveLocalResources(CvStream&, CvMachine*, LocalResourcesInboundTransaction*)";
const char *const kStartFn = "int LmDaemon::startScaleAcrossStep(ScheddStep*, LmStep*)";
const char *const kTimerFn = "void LmStep::scaleAcrossTimer(ScheddStep*)";

enum { TIMER_EXPIRED = 0, TIMER_CANCELLED = 1 };

bool in_list(const Vector<string> &names, const string &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}

// 1 when every cluster of the step (up to the first without an attribute)
// has machines.
int every_cluster_has_machines(LmStep *st) {
    LmStep::ClusterCursor c = nullptr;
    int any = 0;
    for (CvMCluster *cl = st->firstStepCluster(c); cl != nullptr; cl = st->nextStepCluster(c)) {
        LmClusterAttribute *a = st->clusterAttribute(c);
        if (!a) break;
        if (a->machines.count() == 0) return 0;
        any = 1;
    }
    return any;
}

// The configured clusters other than this one.
int configured_remote_cluster(const string &name) {
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (!cl || name.length() == 0 || name == cl->name()) return 0;
    for (const string &c : cl->clusters())
        if (c == name) return 1;
    return 0;
}

// 1 when `addr` is an address of a central manager of cluster `name`.
int from_cluster_negotiator(const string &name, const string &addr) {
    CvMCluster *c = CvMClusterDirectory::find(name, kReceiveFn);
    if (!c) return 0;
    std::shared_ptr<const CvMClusterUsage> u = c->usage();
    int yes = 0;
    if (u)
        for (const string &cm : u->central_managers)
            if (!yes && schedd_address_is_host(addr, cm)) yes = 1;
    c->rel_ref(kReceiveFn);
    return yes;
}

// What the main cluster's daemon tells another cluster's central manager:
// the step is not known here (176), or the cluster's negotiator is to reset
// its view of this daemon (180). Nothing goes to a cluster that is not
// configured.
void tell_cluster(const string &cluster, int code, const string &stepId) {
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    CvMCluster *c = cl ? cl->getRemoteCluster(cluster) : nullptr;
    if (!c) return;
    OutboundTransAction *tx =
        code == 176 ? static_cast<OutboundTransAction *>(new JobStatusOutboundTransaction(176, stepId))
                    : new ResetCMOutboundTransaction(180);
    c->queueCM(tx);  // logs when the cluster's central manager is not known
    c->rel_ref("CvCluster::getRemoteCluster");
}

// The step is removed on that cluster (its general report, 10).
void tell_cluster_removed(ScheddStep *step, const string &cluster) {
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    CvMCluster *c = cl ? cl->getRemoteCluster(cluster) : nullptr;
    if (!c) return;
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->tellCM(step, Step::REMOVED, c);
    c->rel_ref("CvCluster::getRemoteCluster");
}

// The machines of a cluster's share as its central manager sends it: the
// step's machine list, else (a negotiator's start order) the machines its
// nodes were given, each once, in order.
std::vector<string> shared_machines(Step *sent) {
    std::vector<string> names;
    std::set<std::string> seen;
    StepMachineCursor mc = nullptr;
    for (CvMachine *m = sent->getFirstMachine(mc); m != nullptr; m = sent->getNextMachine(mc))
        if (seen.insert(m->name().chars()).second) names.push_back(m->name());
    if (!names.empty()) return names;
    UiLink<Node> *nc = nullptr;
    for (Node *n = sent->getFirstNode(nc); n != nullptr; n = sent->getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages())
            if (!u->machineName().empty() && seen.insert(u->machineName().chars()).second)
                names.push_back(u->machineName());
    return names;
}

// The step's node takes the machines the clusters delivered, in the order
// of the step's machine list, in place of those the start order from the
// central manager gave it: each execution daemon then finds its
// node in the start order, and the master task runs on the machine the
// start goes to first. A vacate drops them with the step's dispatch data.
void give_node_machines(LmStep *st) {
    // The main cluster's own booking of the step (its central manager's
    // machine, which runs no task) is not a machine of the start.
    st->Step::removeDispatchData();
    UiLink<Node> *nc = nullptr;
    Node *node = st->getFirstNode(nc);
    if (!node) return;
    StepMachineCursor mc = nullptr;
    for (CvMachine *m = st->getFirstMachine(mc); m != nullptr; m = st->getNextMachine(mc))
        if (!node->findMachineUsage(m)) node->addMachine(m, 1);
    string names;
    for (NodeMachineUsage *u : node->machineUsages()) names += " " + u->machineName();
    dprintfx(D_TESSEL, "%s: The node of step %s runs on%s.\n", kStartFn, st->id().chars(), names.chars());
}

int timeout_seconds() { return schedd_config_int("SCALE_ACROSS_CLUSTER_TIMEOUT", 300, 1, 0x7fffffff); }

}  // namespace

// ---- 110 ----------------------------------------------------------------------------

int LmDaemon::dispatchScaleAcross(CvStream &s, ScheddStep *step, LmStep *st, Vector<string> &names) {
    st->_flags |= LmStep::SA_DISPATCH;
    int result = 1;
    std::vector<CvMCluster *> removed;
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *cl = st->firstStepCluster(c); cl != nullptr; cl = st->nextStepCluster(c)) {
        if (!st->clusterAttribute(c)) break;
        if (in_list(names, cl->name())) {
            dprintfx(D_TESSEL, "%s: Dispatching step %s on cluster %s.\n", kDispatchFn, step->stepId.chars(),
                     cl->name().chars());
        } else {
            dprintfx(D_TESSEL, "%s: Removing cluster %s from step %s.\n", kDispatchFn, cl->name().chars(),
                     step->stepId.chars());
            cl->get_ref(kDispatchFn);
            removed.push_back(cl);
        }
    }
    if (!removed.empty()) {
        st->removeStepClusters(removed);
        for (CvMCluster *cl : removed) {
            dprintfx(D_TESSEL, "%s: Sending REMOVED status to cluster %s for step %s.\n", kDispatchFn,
                     cl->name().chars(), step->stepId.chars());
            tell_cluster_removed(step, cl->name());
            cl->rel_ref(kDispatchFn);
        }
    }
    if (every_cluster_has_machines(st)) {
        cancelSATimer(st);
        const unsigned saved = s.route_flag();
        s.set_route_flag(0);
        result = startScaleAcrossStep(step, st);
        s.set_route_flag(saved);
    } else {
        startSATimer(step);
        storeStep(step, kDispatchFn);
    }
    return result;
}

// ---- the start ---------------------------------------------------------------------

int LmDaemon::startScaleAcrossStep(ScheddStep *step, LmStep *st) {
    bool same = true;
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *cl = st->firstStepCluster(c); cl != nullptr; cl = st->nextStepCluster(c)) {
        LmClusterAttribute *a = st->clusterAttribute(c);
        if (!a) break;
        if (a->dispatchTime != st->dispatch_time()) {
            dprintfx(D_ALWAYS,
                     "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step "
                     "dispatch "
                     "time (%s).\n",
                     "bool_t LmStep::matchingDispatchTimes()", schedd_time_text(a->dispatchTime).chars(),
                     cl->name().chars(), step->stepId.chars(), schedd_time_text(st->dispatch_time()).chars());
            same = false;
        }
    }
    if (!same) {
        vacateStep(step);
        return -1;
    }
    dprintfx(D_TESSEL, "%s: All clusters are ready to start step %s.\n", kStartFn, step->stepId.chars());
    st->generateMachineList();
    give_node_machines(st);
    st->moveMasterMachineToFront();
    int rc = initiateStepStart(step, st);
    st->_flags &= ~LmStep::SA_DISPATCH;
    if (rc == 1) tellCM(step, Step::PENDING);
    return rc;
}

// ---- 109 ----------------------------------------------------------------------------

int LmDaemon::receiveLocalResources(CvStream &s, CvMachine *sender, LocalResourcesInboundTransaction *tx) {
    const char *cm = sender ? sender->name().chars() : tx->identity().peerHost().chars();
    string stepId, clusterId;
    int when = 0;
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", kReceiveFn, cm);
        return 0;
    }
    if (!s.route(clusterId)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", kReceiveFn, cm);
        return 0;
    }
    if (!s.route(when)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n",
                 kReceiveFn, cm, clusterId.chars(), stepId.chars());
        return 0;
    }
    const string shown = schedd_time_text(when);
    int answer = -1;
    // A cluster that is not configured is refused: nothing of its message
    // is applied to the step.
    int known = configured_remote_cluster(clusterId);
    // Only that cluster's negotiator speaks for it.
    const string peer = tx ? tx->identity().peerAddress() : string();
    const int impostor = known && !from_cluster_negotiator(clusterId, peer);
    if (impostor) known = 0;
    ScheddStep *step = known ? findStep(stepId, kReceiveFn) : nullptr;
    LmStep *st = step ? step->step : nullptr;
    if (st) step->Lock(kReceiveFn);
    LmClusterAttribute *attr = nullptr;
    if (impostor) {
        dprintfx(
            D_ALWAYS,
            "%s: Transaction for cluster %s from %s refused: the sender is not a central manager of that "
            "cluster.\n",
            kReceiveFn, clusterId.chars(), peer.chars());
    } else if (!known) {
        dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n",
                 kReceiveFn, clusterId.chars());
    } else if (!st) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n",
                 kReceiveFn, stepId.chars(), cm, clusterId.chars());
        tell_cluster(clusterId, 176, stepId);
    } else if (st->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n",
                 kReceiveFn, stepId.chars(), Step::stateName(st->state()));
        tell_cluster(clusterId, 180, stepId);
    } else {
        LmStep::ClusterCursor c = nullptr;
        if (!st->stepCluster(clusterId, c)) {
            dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", kReceiveFn,
                     clusterId.chars(), stepId.chars());
            tell_cluster_removed(step, clusterId);
        } else if (!(attr = st->clusterAttribute(c))) {
            dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", kReceiveFn,
                     clusterId.chars(), stepId.chars());
            tell_cluster_removed(step, clusterId);
        } else if (attr->machines.count() > 0) {
            dprintfx(
                D_ALWAYS,
                "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). %d "
                "machines have already been received from cluster %s.\n",
                kReceiveFn, cm, clusterId.chars(), stepId.chars(), shown.chars(), attr->machines.count(),
                clusterId.chars());
            attr = nullptr;
        } else {
            answer = 1;
        }
    }
    // The step as the cluster's central manager sends it: its machines.
    const unsigned saved = s.route_flag();
    s.set_route_flag(0x3200006du);
    Element *e = nullptr;
    int decoded = Element::route_decode(s, e) && dynamic_cast<Step *>(e) != nullptr;
    s.set_route_flag(saved);
    if (!decoded) {
        dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", kReceiveFn,
                 stepId.chars(), cm, clusterId.chars());
        if (st) st->removeDispatchData();
    } else if (answer == 1) {
        s.skiprecord();
        dprintfx(D_SCHEDD,
                 "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 kReceiveFn, cm, clusterId.chars(), stepId.chars(), shown.chars());
        for (const string &name : shared_machines(static_cast<Step *>(e))) {
            ScheddMachine *machine = machineNamed(name);
            tx->machines.push_back(machine);
            AttributedSet<CvMachine, Status>::cursor_t at = nullptr;
            if (attr->machines.find(*machine, at)) continue;  // a machine delivered twice counts once
            attr->machines.getList().insert_last(
                new AttributedSet<CvMachine, Status>::AttributedAssociation(*machine));
            st->addMachineStatus(name.chars());
        }
        attr->resourcesReceived = 1;
        attr->dispatchTime = when;
        if ((st->_flags & LmStep::SA_DISPATCH) && every_cluster_has_machines(st)) {
            cancelSATimer(st);
            step->createMachineList();
            answer = startScaleAcrossStep(step, st);
        }
    }
    Element::free_decoded(e);
    s.encode();
    int rc = s.route(answer) && s.endofrecord(true);
    if (!rc)
        dprintfx(
            D_SCHEDD,
            "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
            kReceiveFn, cm, clusterId.chars(), stepId.chars(), shown.chars());
    if (step) {
        if (st) step->UnLock(kReceiveFn);
        step->rel_stepRef(kReceiveFn);
    }
    return rc;
}

int LocalResourcesInboundTransaction::commandFilter() {
    if (schedd_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "LocalResourcesTx from %s (%s) refused: the peer is not a Corvane daemon.\n",
             identity().userName().chars(), identity().peerAddress().chars());
    return 1;
}

int LocalResourcesInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ LocalResourcesTx\n");
    LmDaemon *d = LmDaemon::theLmDaemon;
    setStatus(d ? d->receiveLocalResources(*getStream(), dynamic_cast<CvMachine *>(getMachine()), this) : 0);
    return 0;
}

// ---- the time-out ---------------------------------------------------------------------

namespace {

struct SaTimer {
    Timer timer;
    Event event;
};

}  // namespace

void LmDaemon::startSATimer(ScheddStep *step) {
    LmStep *st = step->step;
    if (!st->saTimer) st->saTimer = new SaTimer();
    SaTimer *t = static_cast<SaTimer *>(st->saTimer);
    t->event.reset();
    if (t->timer.enable(static_cast<long>(timeout_seconds()) * 1000, t->event) != 1) return;
    step->get_stepRef("void LmStep::startSATimer(ScheddStep*)");
    string name = string("Scale across timer for step ") + step->stepId;
    int rc = Thread::start(Thread::default_attrs, scaleAcrossTimerThread, step, 0, name.chars());
    if (rc < 0) {
        t->timer.cancel();
        dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n",
                 "void LmStep::startSATimer(ScheddStep*)", step->stepId.chars());
        step->rel_stepRef("void LmStep::startSATimer(ScheddStep*)");
    }
}

void LmDaemon::cancelSATimer(LmStep *st) {
    SaTimer *t = st ? static_cast<SaTimer *>(st->saTimer) : nullptr;
    if (!t) return;
    if (t->timer.cancel() == 1) {
        // The waiting thread learns of the cancel from the code.
        t->event.lock();
        if (!t->event.posted()) t->event.do_post(TIMER_CANCELLED);
        t->event.unlock();
    }
}

int LmDaemon::saTimerArmed(LmStep *st) {
    SaTimer *t = st ? static_cast<SaTimer *>(st->saTimer) : nullptr;
    return t && t->timer.armed() ? 1 : 0;
}

void LmDaemon::scaleAcrossTimerThread(void *arg) {
    ScheddStep *step = static_cast<ScheddStep *>(arg);
    SaTimer *t = step->step ? static_cast<SaTimer *>(step->step->saTimer) : nullptr;
    if (t) {
        int code = t->event.wait();
        step->Lock(kTimerFn);
        t->event.reset();
        LmStep *st = step->step;
        if (code == TIMER_EXPIRED && st && (st->_flags & LmStep::SA_DISPATCH) &&
            !every_cluster_has_machines(st)) {
            dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", kTimerFn,
                     step->stepId.chars());
            if (theLmDaemon) theLmDaemon->vacateStep(step);
        }
        step->UnLock(kTimerFn);
    }
    step->rel_stepRef("static void LmStep::scaleAcrossTimerThread(void*)");
}

void LmDaemon::destroySATimer(LmStep *st) {
    SaTimer *t = st ? static_cast<SaTimer *>(st->saTimer) : nullptr;
    if (!t) return;
    st->saTimer = nullptr;
    t->timer.cancel();
    delete t;
}

// ---- 108 ----------------------------------------------------------------------------

int SendJobMapInboundTransaction::commandFilter() {
    // Another cluster's central manager is no daemon of this machine's
    // users: its link names it, and the map must name the same cluster.
    if (identity().method() == CvIdentity::TLS && identity().clusterName().length() > 0) return 0;
    return InboundCmTransAction::commandFilter();
}

int SendJobMapInboundTransaction::do_command() {
    static const char *const fn = "virtual void SendJobMapInboundTransaction::do_command()";
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    const char *cm = identity().peerHost().chars();
    string cluster, jobId;
    datum jobMap{nullptr, 0}, credMap{nullptr, 0};
    int jobFlag = 0, credFlag = 0;
    auto drop = [&] {
        delete[] jobMap.dptr;
        delete[] credMap.dptr;
        setStatus(0);
        return 0;
    };
    s->decode();
    if (!s->route(cluster)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", fn, cm);
        return drop();
    }
    if (!s->route(jobId)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", fn, cm,
                 jobId.chars());
        return drop();
    }
    dprintfx(D_PERF, "@@@ SendJobMapCmd jobid %s\n", jobId.chars());
    if (!s->route(jobFlag)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n", fn, cm,
                 jobId.chars());
        return drop();
    }
    if (jobFlag && !s->route(jobMap)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n", fn, cm,
                 jobId.chars());
        return drop();
    }
    if (!s->route(credFlag)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n", fn, cm,
                 jobId.chars());
        return drop();
    }
    if (credFlag && !s->route(credMap)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n", fn, cm,
                 jobId.chars());
        return drop();
    }
    s->skiprecord();
    int answer = 0;
    // Another cluster speaks for itself only: the name must be the one its
    // secure link proved.
    const string proven = identity().method() == CvIdentity::TLS ? identity().clusterName() : string();
    ScheddJob *job = d && proven == cluster ? d->findJob(jobId) : nullptr;
    if (!(proven == cluster)) {
        dprintfx(D_ALWAYS, "%s: SA: Job map for job %s names cluster %s but comes from %s: refused.\n", fn,
                 jobId.chars(), cluster.chars(), proven.length() ? proven.chars() : cm);
    } else if (!job || !job->job) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn, jobId.chars(),
                 cluster.chars());
    } else {
        job->Lock(fn);
        UiLink<Step> *c = nullptr;
        LmStep *st = dynamic_cast<LmStep *>(job->job->getFirstStep(c));
        ScheddStep *ss = st ? d->findStep(st, fn) : nullptr;
        if (ss) ss->Lock(fn);
        LmStep::ClusterCursor cc = nullptr;
        LmClusterAttribute *attr = nullptr;
        if (!st || !st->stepCluster(cluster, cc)) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn,
                     st ? st->id().chars() : "", cluster.chars());
        } else if (!(attr = st->clusterAttribute(cc))) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", fn,
                     st->id().chars(), cluster.chars());
        } else {
            // Without a job map the attribute keeps none; the credential
            // map is replaced only by a new one.
            attr->setJobMap(jobFlag ? jobMap.dptr : nullptr, jobFlag ? jobMap.dsize : 0);
            if (credFlag) attr->setCredentialMap(credMap.dptr, credMap.dsize);
            if (ss) d->storeStep(ss, fn);
            answer = 1;
        }
        if (ss) {
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
        job->UnLock(fn);
    }
    if (job) schedd_release_job(job, fn);
    delete[] jobMap.dptr;
    delete[] credMap.dptr;
    s->encode();
    if (!s->route(answer) || !s->endofrecord(true))
        dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, cm, jobId.chars());
    return 0;
}
