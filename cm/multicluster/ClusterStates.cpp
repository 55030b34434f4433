// The other clusters' states on this central manager: the threads that mark
// a cluster up, down or reset it, the repair of the scale-across steps'
// arrival states that goes with it, the polling of the local central
// managers, and the transactions 184-187 (see ClusterStates.h).
#include "cm/multicluster/ClusterStates.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/CoreTransactions.h"
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

const char *const kLock = "_scale_across_lock";

// Without a configured cluster this answers false, as does its counterpart for local clusters, so
// neither role's work is done then.
bool this_cluster_is_main() {
    CvCluster *c = CvConfigTree::cluster();
    return c != nullptr && c->isScaleAcrossMain();
}

bool this_cluster_is_local() {
    CvCluster *c = CvConfigTree::cluster();
    return c != nullptr && c->isScaleAcrossLocal();
}

// Every step of the negotiator's step tree, one reference each; the tree's
// lock is held only while they are collected.
std::vector<cmStep *> collect_steps(cm *p, const char *fn) {
    // The reference lets a step outlive its removal from the tree while the caller works through
    // the list. The caller has to release each one under the same tag.
    std::vector<cmStep *> steps;
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    BTreePath path(&p->global_steppath.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmStep *s = static_cast<cmStep *>(e);
        // Taken while the tree is still locked; after the unlock the step could be gone.
        s->get_ref(fn);
        steps.push_back(s);
    }
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
    return steps;
}

// Runs body(step, data) for every scale-across step of the step tree, under
// the step's lock (shared) and its "_scale_across_lock" (exclusive).
template <class Body>
void for_each_scale_across_step(cm *p, const char *fn, Body body) {
    // The tree's lock is already free when the first step is locked, so the two are not held
    // together here. A return inside body ends only that step's turn: the unlocks and the release
    // still follow. Body must not take either of the step's two locks itself.
    for (cmStep *step : collect_steps(p, fn)) {
        CV_STEP_READ_LOCK(step);
        CV_WRITE_LOCK(step->_scale_across_lock, kLock);
        // The data pointer is read under the exclusive lock, and steps without scale-across data
        // pass through untouched.
        if (step->_scale_across_step_data != nullptr) body(step, step->_scale_across_step_data);
        CV_UNLOCK(step->_scale_across_lock, kLock);
        CV_STEP_UNLOCK(step);
        step->rel_ref(fn);
    }
}

// The configured wait is in seconds and the timer takes milliseconds, so 30 becomes 30000. Both
// callers run inside for_each_scale_across_step and thus hold the step's _scale_across_lock.
void arm_step_timer(cmStep *step, ScaleAcrossStepData *d) {
    const int wait = CvMCluster::scale_across_wait();
    d->_timer.enable(static_cast<long>(wait) * 1000L, &d->_event);
    dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", step->id().chars(), wait);
}

// Tells for which steps a change of the cluster matters. Marking up rearms their timers, and
// marking down leaves a step alone when its state for that cluster is none of these three.
bool outstanding(ScaleAcross::ArrivalState s) {
    return s == ScaleAcross::SENT || s == ScaleAcross::RECEIVED || s == ScaleAcross::TIMEOUT;
}

// The contact of `c`'s central manager: the configuration gives it (its
// stanza's central_managers); for a cluster whose stanza names none, one of
// its inbound job queue daemons tells it (104).
void request_remote_cm_contact(CvMCluster *c) { cm_request_remote_cm_contact(c); }

// The peer's host for messages.
const char *peer_name(TransAction *tx) {
    const string &h = tx->identity().peerHost();
    return h.length() != 0 ? h.chars() : "unknown";
}

const char *queue_host(OutboundTransAction *tx) {
    // Used for log text only; a transaction without a queue, or with a queue that has no host, is
    // shown as unknown.
    MachineQueue *q = tx->queue();
    return q != nullptr && q->host().length() != 0 ? q->host().chars() : "unknown";
}

}  // namespace

// ---- 104 the contact of another cluster's central manager

FirstRemoteCMContactOutboundTransaction::FirstRemoteCMContactOutboundTransaction(CvMCluster *target,
                                                                                 const string &requester)
    : RemoteCMContactOutboundTransaction(target, requester) {}

// The destructor serves as the end-of-request hook, so it runs whether the request succeeded or
// not, and the contact flag tells which it was. requestMainCMContact counts on this when it can
// only ask for the contact.
FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction() {
    if (_target == nullptr) return;
    // A local central manager that has learnt MAIN's contact announces its
    // (re)start to MAIN.
    if (_target->flagIsSet(CvMCluster::MC_MAIN) && _target->flagIsSet(CvMCluster::MC_CONTACT_KNOWN) &&
        this_cluster_is_local())
        cm_force_queue_cm(_target, new LocalCMResetOutboundTransaction());
}

// Does nothing for a cluster that is not marked up. It matters after markClusterUp, which asks for
// the contact as its last step: if that request fails, the cluster goes down again here.
void FirstRemoteCMContactOutboundTransaction::transactionFailed() {
    dprintfx(D_ALWAYS, "SA: The contact of the central manager of cluster %s could not be learnt.\n",
             _target != nullptr ? _target->name().chars() : "");
    if (_target != nullptr && cm::thecm != nullptr) cm::thecm->startClusterDownThread(_target);
}

namespace {

// Handed to the cv_ request functions as a factory, so that the requests they create are of the
// class above and bring its destructor and failure handling with them.
RemoteCMContactOutboundTransaction *first_contact_request(CvMCluster *target, const string &requester) {
    return new FirstRemoteCMContactOutboundTransaction(target, requester);
}

}  // namespace

void cm_request_remote_cm_contact(CvMCluster *c) { cv_request_remote_cm_contact(c, first_contact_request); }

void cm_request_remote_cm_contacts() { cv_request_remote_cm_contacts(first_contact_request); }

int cm_force_queue_cm(CvMCluster *c, OutboundTransAction *tx) {
    if (c == nullptr) {
        if (tx != nullptr) {
            // With no cluster there is no queue to own the transaction. Taking a reference and
            // dropping it lets the reference count dispose of an object nobody else holds.
            tx->get_ref("cm_force_queue_cm");
            tx->rel_ref("cm_force_queue_cm");
        }
        return 0;
    }
    return c->forceQueueCM(tx);
}

// ---- the three threads

namespace {

// Starts `body` in the thread `name` with a reference on the cluster, which
// the thread gives back when it ends; a thread that cannot start is logged
// (`what`: "change" or "reset") and its reference given back at once.
void start_cluster_thread(CvMCluster *cluster, void (*body)(void *), const char *name, const char *fn,
                          const char *what) {
    // The reference must exist before the thread does, because the thread may finish and release
    // it before start returns.
    cluster->get_ref(fn);
    const int rc = Thread::start(Thread::default_attrs, body, cluster, Thread::START_WITH_CONTROL, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Can not start new thread to %s cluster state. rc = %d\n", fn, what, rc);
        cluster->rel_ref(fn);
    }
}

}  // namespace

// Starts a thread only for a cluster that is not yet up and whose contact is known.
void cm::startClusterUpThread(CvMCluster *cluster) {
    static const char *const fn = "virtual void cm::startClusterUpThread(CvMCluster*)";
    if (cluster == nullptr || cluster->flagIsSet(CvMCluster::MC_MARKED_UP)) return;
    // The cluster stays as it is while its contact is asked for, so a later call has to mark it
    // up.
    if (!cluster->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) {
        request_remote_cm_contact(cluster);
        return;
    }
    dprintfx(D_TESSEL, "SA: Starting thread to mark cluster %s to UP state.\n", cluster->name().chars());
    start_cluster_thread(cluster, cm::markClusterUpThread, "cm::markClusterUpThread", fn, "change");
}

// A cluster that is not up needs no repair, so repeated failure reports for it start no further
// threads.
void cm::startClusterDownThread(CvMCluster *cluster) {
    static const char *const fn = "virtual void cm::startClusterDownThread(CvMCluster*)";
    if (cluster == nullptr || !cluster->flagIsSet(CvMCluster::MC_MARKED_UP)) return;
    dprintfx(D_TESSEL, "SA: Starting thread to mark cluster %s to DOWN state.\n", cluster->name().chars());
    start_cluster_thread(cluster, cm::markClusterDownThread, "cm::markClusterDownThread", fn, "change");
}

// Makes no test of the up flag, unlike its two neighbours: a restarted cluster has to be gone
// through whether it was held up or down, and the thread sorts out which.
void cm::startResetClusterThread(CvMCluster *cluster) {
    static const char *const fn = "void cm::startResetClusterThread(CvMCluster*)";
    if (cluster == nullptr) return;
    dprintfx(D_TESSEL, "SA: Starting thread to reset cluster %s state.\n", cluster->name().chars());
    start_cluster_thread(cluster, cm::resetClusterThread, "cm::resetClusterThread", fn, "reset");
}

void cm::markClusterUpThread(void *arg) {
    CvMCluster *c = static_cast<CvMCluster *>(arg);
    if (cm::thecm != nullptr) cm::thecm->markClusterUp(c);
    // This may be the last reference, so c is not touched after it.
    c->rel_ref("cm::markClusterUpThread");
}

void cm::markClusterDownThread(void *arg) {
    CvMCluster *c = static_cast<CvMCluster *>(arg);
    if (cm::thecm != nullptr) cm::thecm->markClusterDown(c);
    c->rel_ref("cm::markClusterDownThread");
}

void cm::resetClusterThread(void *arg) {
    CvMCluster *c = static_cast<CvMCluster *>(arg);
    if (cm::thecm != nullptr) {
        // Down has to come first, because markClusterUp returns without action for a cluster that
        // is up. For an idle step waiting on c in SENT, the down turns the entry to TIMEOUT and
        // the up turns it back to SENT with a fresh timer.
        if (c->flagIsSet(CvMCluster::MC_MARKED_UP)) cm::thecm->markClusterDown(c);
        cm::thecm->markClusterUp(c);
    }
    c->rel_ref("cm::resetClusterThread");
}

// ---- marking up and down

void cm::markClusterUp(CvMCluster *c) {
    static const char *const fn = "void cm::markClusterUp(CvMCluster*)";
    if (c == nullptr) return;
    dprintfx(D_TESSEL, "%s: Attempting to mark cluster %s UP.\n", fn, c->name().chars());
    // False means the flag already had this value. When two threads were started for the same
    // change, the second ends here and does not repeat the repair.
    if (!c->set_cluster_up(true)) {
        dprintfx(D_TESSEL, "%s: Cluster %s is already up. No action taken.\n", fn, c->name().chars());
        return;
    }
    dprintfx(D_TESSEL, "%s: Cluster %s is marked UP.\n", fn, c->name().chars());

    // Only the main cluster repairs arrival states; a local one goes straight on to the contact
    // request.
    if (this_cluster_is_main()) {
        // Read once before the walk, so that the steps are treated alike even if the contact is
        // learnt meanwhile.
        const bool known = c->flagIsSet(CvMCluster::MC_CONTACT_KNOWN);
        for_each_scale_across_step(this, fn, [&](cmStep *step, ScaleAcrossStepData *d) {
            const ScaleAcross::ArrivalState st = d->_arrival_states.lookup(c);
            const bool idle = step->_state == Step::IDLE;
            // Of the steps still counting on this cluster, the idle ones go back to SENT, while
            // the others keep their state; both get a new timer. Without a known contact, idle
            // steps are put to NOT_SENT whatever they held.
            if (known && outstanding(st)) {
                if (idle) d->_arrival_states.state(c, ScaleAcross::SENT);
                arm_step_timer(step, d);
            } else if (!known && idle) {
                d->_arrival_states.state(c, ScaleAcross::NOT_SENT);
            }
        });
        // Comes after the walk, when the states are repaired and the step locks are free. The flag
        // is read anew and not taken from the copy above.
        if (c->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) send_status(cm::sendRefetchTx, c);
    }
    // Reached on main and local clusters alike, and also when the contact is known already.
    request_remote_cm_contact(c);
}

// Works in two phases on the main cluster: the arrival states are repaired under each step's locks
// while the affected step ids are gathered by machine, and the orders are queued only after the
// walk, when those locks are free.
void cm::markClusterDown(CvMCluster *c) {
    static const char *const fn = "void cm::markClusterDown(CvMCluster*)";
    if (c == nullptr) return;
    dprintfx(D_TESSEL, "%s: Attempting to mark cluster %s DOWN.\n", fn, c->name().chars());
    if (!c->set_cluster_up(false)) {
        dprintfx(D_TESSEL, "%s: Cluster %s is already down. No action taken.\n", fn, c->name().chars());
        return;
    }
    dprintfx(D_TESSEL, "%s: Cluster %s is marked DOWN.\n", fn, c->name().chars());
    if (!this_cluster_is_main()) return;

    // The reopened steps of each job queue daemon, in order of first
    // appearance; a reference on each machine.
    std::vector<std::pair<cmMachine *, std::vector<string> > > groups;
    for_each_scale_across_step(this, fn, [&](cmStep *step, ScaleAcrossStepData *d) {
        // A step that does not count on this cluster is left entirely alone, including its entries
        // for other clusters.
        if (!outstanding(d->_arrival_states.lookup(c))) return;
        const int code = step->_state;
        bool reopened = false;
        // The entries are walked by cluster: state() adds none here, every
        // cluster named has its entry already.
        std::vector<CvMCluster *> clusters;
        // The clusters are copied out first, so that changing states below does not disturb a walk
        // over the entries themselves.
        for (StepCluster *e : d->_arrival_states.entries()) clusters.push_back(e->cluster());
        for (CvMCluster *other : clusters) {
            if (other == c) {
                // Steps that are neither idle nor pending keep their entry for the lost cluster.
                if (code == Step::IDLE || code == Step::PENDING)
                    d->_arrival_states.state(c, ScaleAcross::TIMEOUT);
            } else if (code == Step::PENDING && d->_arrival_states.lookup(other) == ScaleAcross::RECEIVED) {
                // A pending step has to be answered for afresh. With the lost cluster in SENT,
                // another in RECEIVED and a third in TIMEOUT, the result is TIMEOUT, SENT and
                // TIMEOUT, and the step counts as reopened because of the second.
                d->_arrival_states.state(other, ScaleAcross::SENT);
                reopened = true;
            }
        }
        // An idle step gets this far with only its TIMEOUT entry changed; it needs neither an
        // order nor a new timer.
        if (!reopened) return;
        cmMachine *m = step->scheddMachine();
        // A step without such a machine is in no order, but its timer is still armed below.
        if (m != nullptr) {
            size_t g = 0;
            while (g < groups.size() && groups[g].first != m) ++g;
            if (g == groups.size()) {
                // One reference per group, not per step; it is given back after the group's order
                // is queued.
                m->get_ref(fn);
                groups.emplace_back(m, std::vector<string>());
            }
            groups[g].second.push_back(step->id());
        }
        arm_step_timer(step, d);
    });
    // One order per machine carries its whole list: three reopened steps on two machines make two
    // transactions.
    for (auto &g : groups) {
        ClusterDownOutboundTx *tx = new ClusterDownOutboundTx(c->name(), g.second);
        cm_queue_order(g.first, tx, 1);
        g.first->rel_ref(fn);
    }
}

// ---- polling

void cm::pollingLocalCM() {
    static const char *const fn = "void cm::pollingLocalCM()";
    dprintfx(D_FULLDEBUG, "SA: polling local CMs.\n");
    CvCluster *cl = CvConfigTree::cluster();
    // The result comes with a reference, given back at the end of the method; with null there is
    // nothing to release yet.
    CvMCluster *me = cl != nullptr ? cl->getMCluster() : nullptr;
    if (me == nullptr) return;
    std::vector<CvMCluster *> members;
    CvMClusterDirectory::members(members, fn);
    for (CvMCluster *c : members) {
        // Polling serves only to find clusters that could be marked up, so those already up are
        // left out. Skipped members keep their reference until the release after the loop.
        if (c == me || c->flagIsSet(CvMCluster::MC_MAIN) || c->flagIsSet(CvMCluster::MC_MARKED_UP)) continue;
        // The transaction takes its own reference on the cluster, so the list can be released
        // while the request is still queued.
        PollingLocalCMOutboundTransaction *tx = new PollingLocalCMOutboundTransaction(c);
        dprintfx(D_TESSEL, "SA: queue polling request for local CM, %s.\n", c->name().chars());
        cm_force_queue_cm(c, tx);
    }
    CvMClusterDirectory::release(members, fn);
    me->rel_ref(fn);
}

// ---- a local cluster's start

void cm::requestMainCMContact() {
    // Does nothing when this machine's own cluster or a main cluster is not configured. Both
    // lookups hand over a reference, so each non-null result is released on the way out.
    static const char *const fn = "void cm::requestMainCMContact()";
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *me = cl != nullptr ? cl->getMCluster() : nullptr;
    if (me == nullptr) return;
    CvMCluster *main = cl->getMainCluster();
    if (main != nullptr) {
        // Once MAIN's contact is known, this central manager announces its
        // (re)start: MAIN resets the cluster (down when it was up, then up).
        // Otherwise the contact request's end announces it.
        if (main->flagIsSet(CvMCluster::MC_MAIN) && main->flagIsSet(CvMCluster::MC_CONTACT_KNOWN))
            cm_force_queue_cm(main, new LocalCMResetOutboundTransaction());
        else
            request_remote_cm_contact(main);
        main->rel_ref(fn);
    }
    me->rel_ref(fn);
}

// ---- 184 PollingLocalCM

PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(CvMCluster *cluster)
    : OutboundTransAction(CODE, STREAM), _cluster(cluster) {
    setDestination(CV_KIND_CM);
    // Held until the destructor, since do_command reads the cluster's name and flags long after
    // the poll was queued.
    if (_cluster != nullptr) _cluster->get_ref("PollingLocalCMOutboundTransaction");
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() {
    if (_cluster != nullptr) _cluster->rel_ref("PollingLocalCMOutboundTransaction");
}

int PollingLocalCMOutboundTransaction::do_command() {
    CvStream *s = getStream();
    const char *name = _cluster != nullptr ? _cluster->name().chars() : "";
    int allows = 0;
    // The request has no body: ending an empty record sends it, and the answer is a single
    // integer. A failure at any of these points leaves rc at 0 and takes the common error path.
    int rc = s != nullptr && s->endofrecord(true);
    if (rc) {
        s->decode();
        rc = s->route(allows);
        if (rc) s->skiprecord();
    }
    if (!rc) {
        dprintfx(D_ALWAYS, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n", name, -1);
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG,
             "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across jobs.\n",
             name, allows == 1 ? "allows" : "does not allow");
    // Only an answer of exactly 1 brings the cluster up. The flag is tested again because the
    // cluster may have been marked up by other means since it was polled.
    if (allows == 1 && _cluster != nullptr && !_cluster->flagIsSet(CvMCluster::MC_MARKED_UP) &&
        cm::thecm != nullptr)
        cm::thecm->startClusterUpThread(_cluster);
    setStatus(1);
    return 1;
}

// A failed poll is not repeated, as the next call of pollingLocalCM asks again as long as the
// cluster is not up.
int PollingLocalCMOutboundTransaction::reInit(int) { return REINIT_DROP; }

int PollingLocalCMInboundTransaction::do_command() {
    static const char *const fn = "virtual int PollingLocalCMInboundTransaction::do_command()";
    CvStream *s = getStream();
    s->skiprecord();
    // Only the main cluster polls: another peer is not answered.
    CvCluster *cl = CvConfigTree::cluster();
    // The sender is looked up by the identity of the connection, not by anything in the message.
    // The flag is copied into from_main so that the reference can be given back before the answer.
    CvMCluster *sender = cl != nullptr ? cl->getRemoteCluster(identity()) : nullptr;
    const bool from_main = sender != nullptr && sender->flagIsSet(CvMCluster::MC_MAIN);
    if (sender != nullptr) sender->rel_ref(fn);
    if (!from_main) {
        dprintfx(D_ALWAYS, "SA: PollingLocalCMCmd from %s refused: it does not come from the main cluster.\n",
                 peer_name(this));
        setStatus(0);
        return 1;
    }
    // Goes back as 1 or 0; the main cluster starts its up thread for 1 only.
    const int local = this_cluster_is_local() ? 1 : 0;
    dprintfx(D_FULLDEBUG, "SA: get polling request from main CM.\n");
    dprintfx(D_PERF, "@@@ PollingLocalCMCmd\n");
    s->encode();
    int v = local;
    if (!(s->route(v) && s->endofrecord(true)))
        dprintfx(D_ALWAYS,
                 "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode = %d\n",
                 -1);
    if (local) {
        // A poll shows that the main cluster is running, so this side marks it up too, even when
        // the answer could not be sent. cl cannot be null here, because from_main was derived
        // through it.
        CvMCluster *main = cl->getMainCluster();
        if (main != nullptr) {
            if (!main->flagIsSet(CvMCluster::MC_MARKED_UP) && cm::thecm != nullptr)
                cm::thecm->startClusterUpThread(main);
            main->rel_ref(fn);
        }
    }
    return 1;
}

// ---- 185 LocalCMReset and 186 LocalCMShutdown

namespace {

// The sender's side of both: this cluster's name (when `name` is empty),
// routed and the record ended.
int send_cluster_name(OutboundTransAction *tx, string &name, bool always, const char *fn, const char *what) {
    // The reset passes true and looks its name up at each sending. The shutdown passes false and
    // keeps the name it was constructed with, looking one up only if that is empty.
    if (always || name.length() == 0) {
        CvCluster *cl = CvConfigTree::cluster();
        CvMCluster *me = cl != nullptr ? cl->getMCluster() : nullptr;
        if (me != nullptr) {
            name = me->name();
            me->rel_ref(fn);
        } else {
            dprintfx(D_ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction %s to main CM at "
                     "%s.\n",
                     fn, what, queue_host(tx));
        }
    }
    CvStream *s = tx->getStream();
    // No answer is read, so status 1 means that the record was sent, not that the main cluster
    // acted on it.
    const int rc = s != nullptr && s->route(name) && s->endofrecord(true);
    if (!rc) {
        dprintfx(D_ALWAYS, "%s: Failed to send %s transaction to %s.\n", fn, what, queue_host(tx));
        tx->setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Sent %s for cluster %s to %s.\n", fn, what, name.chars(), queue_host(tx));
    tx->setStatus(1);
    return 1;
}

// The receiver's side of both: the sending cluster's record (referenced)
// or null, having logged why. The sender is the cluster the secure link
// proved; the name in the body must be that cluster's.
CvMCluster *receive_cluster(InboundTransAction *tx, const char *fn, const char *what, bool log_unknown) {
    // On success the caller owns one reference on the result. On each failure path the references
    // taken so far are given back before null is returned.
    string name;
    CvStream *s = tx->getStream();
    if (!s->route(name)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive cluster name from %s.\n", fn, peer_name(tx));
        return nullptr;
    }
    s->skiprecord();
    dprintfx(D_PERF, "@@@ %s machine %s\n", what, peer_name(tx));
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *c = cl != nullptr ? cl->getRemoteCluster(name) : nullptr;
    if (c == nullptr) {
        // Asked for by the shutdown only; for a reset an unknown name is passed over silently.
        if (log_unknown) dprintfx(D_TESSEL, "%s: Cluster %s is not configured.\n", fn, name.chars());
        return nullptr;
    }
    CvMCluster *sender = cl->getRemoteCluster(tx->identity());
    // The two lookups are compared by record. A message naming cluster B over a connection from
    // cluster A is refused, and so is one whose connection belongs to no known cluster, since
    // sender is null then and c is not.
    if (sender != c) {
        dprintfx(D_ALWAYS, "%s: %s from %s names cluster %s, but the connection comes from %s%s; refused.\n",
                 fn, what, peer_name(tx), name.chars(),
                 sender != nullptr ? "cluster " : "no cluster of the set",
                 sender != nullptr ? sender->name().chars() : "");
        c->rel_ref(fn);
        c = nullptr;
    }
    // Each lookup gave its own reference, so sender is released even when it is the same record as
    // c; the one on c goes to the caller.
    if (sender != nullptr) sender->rel_ref(fn);
    return c;
}

}  // namespace

LocalCMResetOutboundTransaction::LocalCMResetOutboundTransaction() : OutboundTransAction(CODE, STREAM) {
    setDestination(CV_KIND_CM);
}

int LocalCMResetOutboundTransaction::do_command() {
    static const char *const fn = "virtual int LocalCMResetOutboundTransaction::do_command()";
    // The main cluster is marked up here only when the name went out: after a failure rc is 0, cl
    // stays null and the rest is skipped.
    const int rc = send_cluster_name(this, _cluster_name, true, fn, "LocalCMResetCmd");
    // MAIN took the announcement over its link: it is up, so this cluster
    // can report its steps to it at once (MAIN polls only a cluster it
    // holds down, and it holds this one up from now on).
    CvCluster *cl = rc ? CvConfigTree::cluster() : nullptr;
    CvMCluster *main = cl != nullptr ? cl->getMainCluster() : nullptr;
    if (main != nullptr) {
        if (!main->flagIsSet(CvMCluster::MC_MARKED_UP) && cm::thecm != nullptr)
            cm::thecm->startClusterUpThread(main);
        main->rel_ref(fn);
    }
    return rc;
}

// A lost announcement is not repeated. The main cluster's polling reaches this cluster only while
// it does not hold it up.
int LocalCMResetOutboundTransaction::reInit(int) { return REINIT_DROP; }

LocalCMShutdownOutboundTransaction::LocalCMShutdownOutboundTransaction(const string &name, Semaphore *wakeup)
    : OutboundTransAction(CODE, STREAM), _cluster_name(name), _wakeup(wakeup) {
    setDestination(CV_KIND_CM);
}

LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
    // Posted from the destructor, so that whoever waits for the shutdown notice wakes up after
    // success, failure or a dropped transaction alike. The semaphore therefore has to outlive this
    // object.
    if (_wakeup != nullptr) _wakeup->v();
}

int LocalCMShutdownOutboundTransaction::do_command() {
    return send_cluster_name(this, _cluster_name, false,
                             "virtual int LocalCMShutdownOutboundTransaction::do_command()",
                             "LocalCMShutdownCmd");
}

// No retries, which would keep the transaction alive and hold back the post in its destructor.
int LocalCMShutdownOutboundTransaction::reInit(int) { return REINIT_DROP; }

int LocalCMResetInboundTransaction::do_command() {
    static const char *const fn = "virtual int LocalCMResetInboundTransaction::do_command()";
    CvMCluster *c = receive_cluster(this, fn, "LocalCMResetCmd", false);
    if (c != nullptr) {
        // The work goes to a thread of its own, because it locks each step in turn and should not
        // hold up this connection. That thread has its own reference, so the one from
        // receive_cluster can be released at once.
        if (cm::thecm != nullptr) cm::thecm->startResetClusterThread(c);
        c->rel_ref(fn);
    }
    return 1;
}

int LocalCMShutdownInboundTransaction::do_command() {
    static const char *const fn = "virtual int LocalCMShutdownInboundTransaction::do_command()";
    CvMCluster *c = receive_cluster(this, fn, "LocalCMShutdownCmd", true);
    if (c != nullptr) {
        // Has no effect when the cluster is not marked up, so a repeated shutdown notice does no
        // harm.
        if (cm::thecm != nullptr) cm::thecm->startClusterDownThread(c);
        c->rel_ref(fn);
    }
    return 1;
}

// ---- 187 ClusterFailure

ClusterDownOutboundTx::ClusterDownOutboundTx(const string &cluster, const std::vector<string> &steps)
    : OutboundTransAction(CODE, STREAM), _cluster_name(cluster), _step_ids(0, 5) {
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
    // The ids are copied into the transaction, because the caller's groups are gone by the time
    // the order is sent or retried.
    for (const string &id : steps) _step_ids.insert(id);
    CvCluster *cl = CvConfigTree::cluster();
    // Without a configured cluster the limit is 10; reInit reads a negative limit as no limit.
    setRetryLimit(cl != nullptr ? cl->get_int(KW_CLUSTER_FAILURE_RETRIES) : 10);
}

int ClusterDownOutboundTx::do_command() {
    static const char *const fn = "virtual int ClusterDownOutboundTx::do_command()";
    CvStream *s = getStream();
    const char *host = queue_host(this);
    s->encode();
    // The receiver has to read the name and then the list of ids in this same order.
    if (!(s->route(_cluster_name) && _step_ids.route(*s) && s->endofrecord(true))) {
        dprintfx(D_ALWAYS, "%s: Cannot send ClusterDown command to schedd on %s\n", fn, host);
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Sent ClusterDown transaction for %s to %s.\n", fn, _cluster_name.chars(),
             host);
    // The value is only logged. An acknowledgement that can be read makes the order a success
    // whatever its number; one that cannot be read counts as a failure.
    int ack = -1;
    s->decode();
    if (!s->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ClusterDown ack from %s\n", fn, host);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_FULLDEBUG, "%s: Received ack=%d from MachineDown for cluster %s\n", fn, ack,
             _cluster_name.chars());
    setStatus(1);
    return 1;
}

// Unlike the three transactions between central managers, this order is repeated, since the schedd
// would otherwise not learn of the reopened steps from it.
int ClusterDownOutboundTx::reInit(int failures) {
    static const char *const fn = "virtual int ClusterDownOutboundTx::reInit(int)";
    const int limit = retryLimit();
    // With a limit of 10, failures 1 to 10 lead to another attempt and the 11th gives up; with 0
    // the first failure is final.
    if (limit < 0 || failures <= limit) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "%s: Giving up on ClusterDown for cluster %s to schedd on %s after %d attempts.\n", fn,
             _cluster_name.chars(), queue_host(this), failures);
    return REINIT_DROP;
}
