// MetaCmd (172) at both ends (see MetaCmd.h).
#include "cm/multicluster/MetaCmd.h"

#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"

namespace {

// The lock names go to the lock macros. kSaLock stands for two different locks, the negotiator's
// own and that of each step. kTag labels the reference an outbound transaction holds on its
// destination.
const char kOutLock[] = "MetaOutboundTransaction";
const char kSaLock[] = "_scale_across_lock";
const char kTag[] = "MetaCmd";

// The step of that id with a reference for the caller, or null.
cmStep *find_step(const string &id, const char *fn) {
    // An empty id is answered without a search. The reference is counted under `fn`, so callers
    // pass the same name to rel_ref.
    cm *p = cm::thecm;
    if (p == nullptr || id.length() == 0) return nullptr;
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    string key = id;
    cmStep *s = p->global_steppath.find_r(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    return s;
}

// The step's scale-across data, or null for a step that has none (a step
// that is not scale-across: a peer may name any step).
ScaleAcrossStepData *step_data(cmStep *s) { return s != nullptr ? s->_scale_across_step_data : nullptr; }

const char *cluster_name(CvMCluster *c) { return c != nullptr ? c->name().chars() : ""; }

void log_unknown_step(MetaData *m, CvMCluster *sender) {
    dprintfx(D_FULLDEBUG, "SA: receive %s for non-existing step %s from %s\n", m->type_name(),
             m->_step_id.chars(), cluster_name(sender));
}

// The scale-across step a message names, with a reference for the caller;
// null (logged) when there is none.
cmStep *find_message_step(MetaData *m, CvMCluster *sender, const char *fn) {
    // A step without scale-across data is treated like an unknown one. As the caller then gets
    // null, the reference find_step took is given back here.
    cmStep *step = find_step(m->_step_id, fn);
    if (step_data(step) != nullptr) return step;
    log_unknown_step(m, sender);
    if (step != nullptr) step->rel_ref(fn);
    return nullptr;
}

int timeout_seconds() { return CvMCluster::scale_across_wait(); }

// The cluster that sent the transaction: the one whose certificate the
// link proved. Any other connection names no cluster.
CvMCluster *sending_cluster(const CvIdentity &id) {
    // The connection must be TLS and name a cluster, otherwise the result is null and do_command
    // refuses the message. The reference on the cluster found here is released at the end of
    // do_command.
    if (id.method() != CvIdentity::TLS || id.clusterName().length() == 0) return nullptr;
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr ? cl->getRemoteCluster(id.clusterName()) : nullptr;
}

// Restarts a timer for the whole time-out.
void arm(Timer &t, Event &e, const string &name, int seconds) {
    // Cancelling first makes a running timer start over. The timer counts milliseconds, so 30
    // seconds become 30000; the cast makes the multiplication run in long. Callers hold the write
    // lock that guards the timer.
    t.cancel();
    t.enable(static_cast<long>(seconds) * 1000, &e);
    dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", name.chars(), seconds);
}

void cancel(Timer &t, const string &name) {
    t.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", name.chars());
}

// Ends a step's synchronization: its timer cancelled, its waiter woken.
void release_step(cmStep *s) {
    // Takes the step's lock itself, so the caller must not hold it. A step without scale-across
    // data has no timer or waiter and is left alone.
    ScaleAcrossStepData *d = step_data(s);
    if (d == nullptr) return;
    CV_WRITE_LOCK(s->_scale_across_lock, kSaLock);
    cancel(d->_timer, d->_scheduling_states.name());
    d->_scheduling_states.post(nullptr);
    CV_UNLOCK(s->_scale_across_lock, kSaLock);
}

void post_cycle(cm *p) {
    // Takes the negotiator's lock, so synchronize calls it only after letting that lock go. The
    // null post names no cluster, unlike the one for a MetaResponseSynchronize, which names the
    // sender.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    p->_scale_across_cycle_states.post(nullptr);
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
}

// Moves the synchronization to the dispatch cycle (empty step id) or to one step. An empty
// _scale_across_sync_step with _scale_across_synchronized set means the cycle. The cycle has to
// come first: a request for step A is ignored until a cycle request was taken; a later one for
// step B then replaces A and releases A's waiter.
void synchronize(MetaData *m, CvMCluster *sender) {
    static const char *const fn = "MetaInboundTransaction::synchronize";
    cm *p = cm::thecm;
    const int T = timeout_seconds();
    const bool on_step = m->_step_id.length() != 0;

    // 1.
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    // Copied under the lock and used after it. The step searches below then run without the
    // negotiator's lock, so it is not held while the step path lock is taken.
    const bool synchronized = p->_scale_across_synchronized;
    const string previous_id = p->_scale_across_sync_step;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    if (on_step && !synchronized) {
        dprintfx(
            D_NEGOTIATE,
            "%s: ERROR - synchronization on step %s requested, but no general synchonization established. "
            "Ignoring request.\n",
            fn, m->_step_id.chars());
        return;
    }

    // 2.
    cmStep *step = on_step ? find_step(m->_step_id, fn) : nullptr;
    // Looked up before the state changes, since the new state overwrites the id. Null when the
    // synchronization was on the cycle or not established.
    cmStep *previous = previous_id.length() != 0 ? find_step(previous_id, fn) : nullptr;

    if (!on_step) {
        // 3.
        dprintfx(D_NEGOTIATE, "SA: synchronization requested on [dispatch cycle]\n");
        // State and timer change under one lock, so no reader holding it sees a synchronized cycle
        // whose timer has not started.
        CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
        p->_scale_across_sync_response_pending = true;
        p->_scale_across_synchronized = true;
        p->_scale_across_sync_step = string();
        arm(p->_scale_across_cycle_states.timer(), p->_scale_across_cycle_states.event(),
            p->_scale_across_cycle_states.name(), T);
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
    } else if (step != nullptr && step_data(step) != nullptr) {
        // 4.
        dprintfx(D_NEGOTIATE, "SA: synchronization requested on step %s\n", m->_step_id.chars());
        // The negotiator's lock is released before the step's lock is taken. None of the functions
        // here holds both at once; keep it so, or two threads taking them in opposite order could
        // deadlock.
        CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
        p->_scale_across_sync_response_pending = true;
        p->_scale_across_synchronized = true;
        p->_scale_across_sync_step = m->_step_id;
        CV_UNLOCK(p->_scale_across_lock, kSaLock);
        ScaleAcrossStepData *d = step_data(step);
        CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
        arm(d->_timer, d->_event, d->_scheduling_states.name(), T);
        CV_UNLOCK(step->_scale_across_lock, kSaLock);
    } else {
        // 5.
        log_unknown_step(m, sender);
    }

    // 6.
    if (previous != nullptr) {
        dprintfx(D_NEGOTIATE,
                 "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on step %s\n",
                 previous_id.chars(), m->_step_id.chars());
        // Comes after the new state was stored, so a waiter woken here that reads the state finds
        // the new target and not the old one.
        release_step(previous);
    }
    if (step != nullptr) step->rel_ref(fn);
    if (previous != nullptr) previous->rel_ref(fn);

    // 7.
    post_cycle(p);

    // 8.
    if (!on_step) {
        // Only a request for the cycle asks for a new cycle and wakes the negotiator thread. A
        // request for a step just posts to the waiters.
        p->cycle_requested = 1;
        cm::tapNegotiatorThread();
    }
}

void unsynchronize() {
    static const char *const fn = "MetaInboundTransaction::unsynchronize";
    cm *p = cm::thecm;
    // 1.
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    // The id must be copied before it is cleared below, or the step to release could no longer be
    // found.
    const string id = p->_scale_across_sync_step;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    cmStep *step = id.length() != 0 ? find_step(id, fn) : nullptr;

    // 2.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    // All three fields are reset together and before any waiter is posted, so a woken thread finds
    // the synchronization already ended.
    p->_scale_across_sync_response_pending = false;
    p->_scale_across_synchronized = false;
    p->_scale_across_sync_step = string();
    CV_UNLOCK(p->_scale_across_lock, kSaLock);

    // 3.
    if (step != nullptr) {
        dprintfx(D_NEGOTIATE, "SA: unsynchronize the step %s\n", id.chars());
        // release_step takes the step's lock, which is why the negotiator's lock is not held here
        // and is taken again afterwards.
        release_step(step);
        step->rel_ref(fn);
    } else {
        dprintfx(D_NEGOTIATE, "SA: unsynchronize the [dispatch cycle]\n");
    }

    // 4.
    CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
    // Done whether the synchronization was on a step or on the cycle: the step branch of
    // synchronize starts the step's timer but does not cancel the one of the cycle.
    cancel(p->_scale_across_cycle_states.timer(), p->_scale_across_cycle_states.name());
    p->_scale_across_cycle_states.post(nullptr);
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
}

void step_arrived(MetaData *m, CvMCluster *sender) {
    static const char *const fn = "MetaInboundTransaction::step_arrived";
    cm *p = cm::thecm;
    cmStep *step = find_message_step(m, sender, fn);
    if (step == nullptr) return;
    ScaleAcrossStepData *d = step_data(step);
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    // Posting the sender changes only that cluster's entry, and so needs the step's write lock.
    // The sender comes from the connection and not from the message.
    d->_arrival_states.post(sender);
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    step->rel_ref(fn);
    // Runs after the step's lock and reference are gone. With Max_CM_cycle_delay below 1 the
    // arrival is only recorded and no cycle event is posted.
    if (p->Max_CM_cycle_delay >= 1) p->postCycleEvent();
}

// Serves both directions, the main cluster's order and a local cluster's response. The message
// counts only while the synchronization is on exactly the step it names; the checks run from
// general to particular so that each refusal logs its own reason. `carried` is the data inside the
// message and may be null.
void for_scheduling(MetaData *m, MetaData *carried, CvMCluster *sender) {
    static const char *const fn = "MetaInboundTransaction::for_scheduling";
    cm *p = cm::thecm;
    const char *who = "SA: MetaInboundTransaction";
    if (m->_step_id.length() == 0) {
        dprintfx(D_NEGOTIATE,
                 "%s: ERROR - receive ForScheduling request but no step id received. Request ignored.\n",
                 who);
        return;
    }
    // Both values are read under one lock so that they belong together. The tests then work on the
    // copies, without holding the lock during logging.
    CV_READ_LOCK(p->_scale_across_lock, kSaLock);
    const bool synchronized = p->_scale_across_synchronized;
    const string on = p->_scale_across_sync_step;
    CV_UNLOCK(p->_scale_across_lock, kSaLock);
    if (!synchronized) {
        dprintfx(D_NEGOTIATE,
                 "%s: ERROR - receive ForScheduling request for step %s but not synchronized. Request "
                 "ignored.\n",
                 who, m->_step_id.chars());
        return;
    }
    if (on.length() == 0) {
        dprintfx(
            D_NEGOTIATE,
            "%s: ERROR - receive ForScheduling request for step %s but synchronized on [dispatch cycle]. "
            "Request ignored.\n",
            who, m->_step_id.chars());
        return;
    }
    // With the synchronization on step "a.5.0", a message for "a.5.1" ends here and leaves neither
    // data nor a post behind.
    if (on.cmp(m->_step_id) != 0) {
        dprintfx(
            D_NEGOTIATE,
            "%s: ERROR - receive ForScheduling request for step %s but synchronized on different step %s. "
            "Request ignored.\n",
            who, m->_step_id.chars(), on.chars());
        return;
    }
    cmStep *step = find_message_step(m, sender, fn);
    if (step == nullptr) return;
    ScaleAcrossStepData *d = step_data(step);
    CV_WRITE_LOCK(step->_scale_across_lock, kSaLock);
    if (carried != nullptr) {
        // The origin is set before the data goes into the list, so whoever takes it out can tell
        // which cluster it came from.
        carried->setOriginCluster(sender);
        // The list keeps the data after this transaction and its own message list are gone, so it
        // needs a reference of its own.
        carried->get_ref(fn);
        d->pushMetaData(carried);
    }
    // Posted after the data was pushed and under the same lock, so a woken waiter finds it. A
    // response names its cluster; an order posts null. As apply refuses orders on the main cluster
    // and responses on local ones, each side sees just one of the two.
    d->_scheduling_states.post(m->isResponse() ? sender : nullptr);
    CV_UNLOCK(step->_scale_across_lock, kSaLock);
    step->rel_ref(fn);
}

}  // namespace

// ---- the sender -------------------------------------------------------------------

MetaOutboundTransaction::MetaOutboundTransaction()
    : OutboundTransAction(CODE, STREAM), _lock(1, 0), _acceptance_check(0), _destination(nullptr) {
    setOrigin(CV_KIND_CM);
    setDestination(CV_KIND_CM);
    setRetryLimit(RETRY_LIMIT);
}

MetaOutboundTransaction::~MetaOutboundTransaction() {
    // Gives back the reference queueTo took. It is null when the transaction was never given a
    // cluster.
    if (_destination != nullptr) _destination->rel_ref(kTag);
}

// The status works as a gate: each stage runs only if the ones before it succeeded, and all paths
// past the lock meet at the single unlock near the end. A new early return after the lock would
// leave it held.
int MetaOutboundTransaction::do_command() {
    const char *fn = __PRETTY_FUNCTION__;
    CvStream *s = getStream();
    if (s == nullptr) {
        setStatus(0);
        return 0;
    }
    // Held for the whole exchange, so that the message list cannot be changed by a writer between
    // sending it and logging what was sent.
    CV_READ_LOCK(_lock, kOutLock);
    setStatus(1);
    // 2., 3.
    s->encode();
    if (!_meta_data_list.routeFastPath(*s)) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the MetaData ContextList\n", fn);
        setStatus(0);
    } else if (!s->endofrecord(true)) {
        dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", fn);
        setStatus(0);
    }
    // 4.
    int ack = 0;
    if (status()) {
        s->decode();
        if (!s->route(ack) || !s->skiprecord()) {
            dprintfx(D_FULLDEBUG, "%s: unable to receive ack for MetaData ContextList\n", fn);
            setStatus(0);
        }
    }
    // 5.
    if (remoteVersion() > 180) {
        if (status() && _acceptance_check && ack == -1) {
            dprintfx(D_ALWAYS, "SA: Receiving cluster was unable to accept the transaction.\n");
            setStatus(0);
        }
    } else if (status() && !s->skiprecord()) {
        dprintfx(D_FULLDEBUG, "%s: unable to send skiprecord\n", fn);
        setStatus(0);
    }
    // 6.
    if (!status()) {
        dprintfx(D_ALWAYS, "SA: Could not send the MetaOutboundTransaction\n");
    } else if (dprintf_flag_is_set(D_FULLDEBUG)) {
        // The flag is tested first so that the list is walked only when the lines will be written.
        ContextList<MetaData>::cursor_t c = nullptr;
        for (MetaData *m = _meta_data_list.next(c); m != nullptr; m = _meta_data_list.next(c))
            dprintfx(D_FULLDEBUG, "SA: MetaOutboundTransaction: sent %s for %s\n", m->type_name(),
                     m->target().chars());
    }
    // 7.
    CV_UNLOCK(_lock, kOutLock);
    return status();
}

int MetaOutboundTransaction::reInit(int failures) {
    // The limit counts retries, so there is one more send than RETRY_LIMIT. Only the failure after
    // the last of them drops the transaction and reports the cluster as down.
    if (failures <= RETRY_LIMIT) return REINIT_AGAIN;
    // The transaction may have no queue, in which case the line is written with an empty host
    // name.
    const char *host = queue() != nullptr ? queue()->host().chars() : "";
    dprintfx(D_ALWAYS, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", __PRETTY_FUNCTION__,
             host);
    cm *p = cm::thecm;
    if (_destination != nullptr && p != nullptr) p->startClusterDownThread(_destination);
    return REINIT_DROP;
}

int MetaOutboundTransaction::queueTo(CvMCluster *cluster) {
    if (cluster == nullptr) {
        // Taking and dropping a reference disposes of a transaction nobody else holds, so a
        // freshly made one does not leak. The caller must not use it after a 0 from here.
        get_ref(kTag);
        rel_ref(kTag);
        return 0;
    }
    // Keeps exactly one reference on the current destination. Queueing to the same cluster again
    // takes no second one; for another cluster the new reference is taken before the old one is
    // dropped.
    if (cluster != _destination) {
        cluster->get_ref(kTag);
        if (_destination != nullptr) _destination->rel_ref(kTag);
        _destination = cluster;
    }
    return cluster->queueCM(this);
}

int MetaOutboundTransaction::queueMainCM() {
    static const char *const tag = "void MetaOutboundTransaction::queueMainCM()";
    std::vector<CvMCluster *> members;
    CvMClusterDirectory::members(members, tag);
    CvMCluster *main = nullptr;
    for (CvMCluster *c : members)
        if (c->flagIsSet(CvMCluster::MC_MAIN)) {
            main = c;
            // The member list's references are dropped by the release below, so the chosen cluster
            // needs its own until queueTo has taken one.
            main->get_ref(tag);
            break;
        }
    CvMClusterDirectory::release(members, tag);
    // Without a MAIN member this passes null, which disposes of the transaction and returns 0.
    const int rc = queueTo(main);
    if (main != nullptr) main->rel_ref(tag);
    return rc;
}

// ---- the receiver ------------------------------------------------------------------

void MetaInboundTransaction::apply(MetaData *m, CvMCluster *sender) {
    dprintfx(D_FULLDEBUG, "SA: MetaInboundTransaction: receive %s for %s from cluster %s\n", m->type_name(),
             m->target().chars(), cluster_name(sender));
    // 1.
    CvCluster *cl = CvConfigTree::cluster();
    // Orders flow from the main cluster to the local ones and responses flow back. A message going
    // the wrong way is dropped with a log line; the ack has already been sent by then, so the
    // sender does not learn of it.
    if (cl != nullptr && m->isOrder() && cl->isScaleAcrossMain()) {
        dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
        return;
    }
    if (cl != nullptr && m->isResponse() && cl->isScaleAcrossLocal()) {
        dprintfx(D_ALWAYS, "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
        return;
    }
    // 2.
    cm *p = cm::thecm;
    // The sub type decides the concrete class, which makes the static_casts below valid. A type
    // not listed is only logged, and the rest of the list is still applied.
    switch (m->sub_type()) {
        case MetaResponseStepArrived::TYPE:
            step_arrived(m, sender);
            break;
        case MetaOrderForScheduling::TYPE:
            for_scheduling(m, static_cast<MetaOrderForScheduling *>(m)->_meta_data, sender);
            break;
        case MetaResponseForScheduling::TYPE:
            for_scheduling(m, static_cast<MetaResponseForScheduling *>(m)->_meta_data, sender);
            break;
        case MetaOrderSynchronize::TYPE:
            synchronize(m, sender);
            break;
        case MetaOrderUnSynchronize::TYPE:
            unsynchronize();
            break;
        case MetaResponseSynchronize::TYPE:
            CV_WRITE_LOCK(p->_scale_across_lock, kSaLock);
            // Names the sender, so that the cycle's states can tell which cluster has answered the
            // synchronization.
            p->_scale_across_cycle_states.post(sender);
            CV_UNLOCK(p->_scale_across_lock, kSaLock);
            break;
        default:
            dprintfx(D_FULLDEBUG, "SA: receive unkown MetaInboundTransaction\n");
            break;
    }
}

// Reads the whole message list, settles who sent it, answers, and only then applies the messages.
// An ack of 0 therefore means that the list was accepted, not that each message in it took effect.
int MetaInboundTransaction::do_command() {
    const char *fn = __PRETTY_FUNCTION__;
    CvStream *s = getStream();
    if (s == nullptr || cm::thecm == nullptr) {
        setStatus(0);
        return 0;
    }
    // 1.
    s->decode();
    dprintfx(D_PERF, "@@@ MetaCmd\n");
    if (status() && !_meta_data_list.routeFastPath(*s)) {
        dprintfx(D_FULLDEBUG, "%s: unable to receive the MetaData ContextList\n", fn);
        setStatus(0);
        return 0;
    }
    // 2.
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *sender = nullptr;
    // A refusal does not return at once: the peer is waiting for an ack and must get its -1 first.
    bool refused = false;
    if (cl == nullptr || !(cl->isScaleAcrossMain() || cl->isScaleAcrossLocal())) {
        dprintfx(D_ALWAYS,
                 "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept "
                 "MetaTransactions.\n");
        refused = true;
    } else {
        sender = sending_cluster(identity());
        if (sender == nullptr) {
            const char *machine = identity().peerHost().chars();
            dprintfx(D_ALWAYS,
                     "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine %s\n",
                     machine);
            refused = true;
        }
    }
    // 3.
    int sent = 0;
    if (status()) {
        s->encode();
        // -1 tells the peer that this cluster is not part of a scale-across set or could not
        // identify the sender. The sender checks for this value only above version 180 and with
        // its acceptance check on.
        int ack = refused ? -1 : 0;
        sent = s->route(ack) && s->endofrecord(true);
        if (!sent) dprintfx(D_FULLDEBUG, "%s: unable to send the ack for the MetaInboundTransaction\n", fn);
    }
    // 4.
    if (refused || !sent) {
        setStatus(0);
        if (sender != nullptr) sender->rel_ref(fn);
        return 0;
    }
    // 5.
    if (remoteVersion() <= 180 && !s->endofrecord(true)) {
        dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", fn);
        setStatus(0);
    }
    // 6.
    if (!sender->flagIsSet(CvMCluster::MC_MARKED_UP)) cm::thecm->startClusterUpThread(sender);
    // 7.
    ContextList<MetaData>::cursor_t c = nullptr;
    // Applied in list order, which matters: a request to synchronize on a step is ignored unless
    // the one for the cycle was applied before it.
    for (MetaData *m = _meta_data_list.next(c); m != nullptr; m = _meta_data_list.next(c)) apply(m, sender);
    // 8.
    sender->rel_ref(fn);
    return status();
}
