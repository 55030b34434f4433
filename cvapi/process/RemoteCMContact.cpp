// Contact requests to another cluster's inbound job queue daemons (see
// RemoteCMContact.h).
#include "cvapi/process/RemoteCMContact.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"

// A null target is allowed: no reference is taken and the destructor releases none. The list of
// inbound daemons starts empty, so a derived class has to fill it before firstInboundQueue() can
// give a queue.
RemoteOutboundTransaction::RemoteOutboundTransaction(int code, CvMCluster *target)
    : OutboundTransAction(code, STREAM), _target(target) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
    if (_target != nullptr) _target->get_ref("RemoteOutboundTransaction");
}

RemoteOutboundTransaction::~RemoteOutboundTransaction() {
    if (_target != nullptr) _target->rel_ref("RemoteOutboundTransaction");
}

int RemoteOutboundTransaction::reInit(int) {
    // The count lives in the object and the argument is ignored. With maxRetries at 6, failures 1
    // to 6 ask for another attempt; the seventh raises retries to 7 and ends the request.
    if (++retries <= maxRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "(TESSEL) Transaction %d to cluster %s failed %d times. Giving up.\n", code(),
             _target != nullptr ? _target->name().chars() : "", retries);
    transactionFailed();
    return REINIT_DROP;
}

void RemoteOutboundTransaction::transactionFailed() {}

// Uses the front entry only; later hosts in the list are not tried here. The result can still be
// null with a host present, because cv_cluster_schedd_queue looks the cluster up by name and needs
// a positive port.
MachineQueue *RemoteOutboundTransaction::firstInboundQueue() const {
    if (_target == nullptr || _inbound.empty()) return nullptr;
    return cv_cluster_schedd_queue(_target->name(), _inbound.front());
}

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(CvMCluster *target, const string &req)
    : RemoteOutboundTransaction(CODE, target), requester(req) {
    if (_target != nullptr) _inbound = CvMClusterUsage::hostsFor(_target->usage()->inbound_hosts, requester);
}

namespace {

// The clusters with a contact request under way.
std::mutex g_contact_lock;
// Holds cluster names and is guarded by g_contact_lock. A name enters in
// cv_request_remote_cm_contact and leaves in the destructor of the transaction made for it.
std::set<std::string> g_contact_requests;

}  // namespace

RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction() {
    // A transaction built directly never had _under_way set, so it must not erase an entry that
    // belongs to another request. The name can still be read here because the base destructor,
    // which releases the target, runs afterwards.
    if (!_under_way || _target == nullptr) return;
    std::lock_guard<std::mutex> g(g_contact_lock);
    g_contact_requests.erase(_target->name().chars());
}

void cv_request_remote_cm_contact(CvMCluster *c, RemoteCMContactMaker make) {
    static const char *const fn = "cv_request_remote_cm_contact";
    if (c == nullptr || c->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) return;
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *me = cl != nullptr ? cl->getMCluster() : nullptr;
    // getMCluster() hands over a reference, so every way out from here on has to release `me`.
    if (me == nullptr || me == c) {
        if (me != nullptr) me->rel_ref(fn);
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_contact_lock);
        // Test and insertion are one step under the lock, so of two threads asking about the same
        // cluster only one gets true and goes on.
        if (!g_contact_requests.insert(c->name().chars()).second) {
            me->rel_ref(fn);
            return;
        }
    }
    RemoteCMContactOutboundTransaction *tx =
        make != nullptr ? make(c, me->name()) : new RemoteCMContactOutboundTransaction(c, me->name());
    me->rel_ref(fn);
    tx->_under_way = true;
    // Keeps the transaction valid through the calls below: once queued it may run and be released
    // by the queue before the log line reads inboundSchedds().
    tx->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, tx->display_ref());
    MachineQueue *q = tx->firstInboundQueue();
    if (q == nullptr)
        dprintfx(D_ALWAYS,
                 "(TESSEL): No inbound schedd is configured for remote cluster %s. Cannot queue the "
                 "RemoteCMContact transaction.\n",
                 c->name().chars());
    else if (q->enQueue(tx))
        dprintfx(D_TESSEL, "SA: Asking an inbound Schedd of cluster %s (%s) for its central manager.\n",
                 c->name().chars(), tx->inboundSchedds().front().chars());
    // Logged ahead of the release, with the count worked out as one less, because tx may no longer
    // exist after rel_ref.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, tx->display_ref() - 1);
    tx->rel_ref(fn);
}

void cv_request_remote_cm_contacts(RemoteCMContactMaker make) {
    static const char *const fn = "cv_request_remote_cm_contacts";
    std::vector<CvMCluster *> members;
    CvMClusterDirectory::members(members, fn);
    for (CvMCluster *c : members)
        if (!c->isLocal()) cv_request_remote_cm_contact(c, make);
    CvMClusterDirectory::release(members, fn);
}

int RemoteCMContactOutboundTransaction::do_command() {
    CvStream *s = getStream();
    const char *name = _target != nullptr ? _target->name().chars() : "";
    string host;
    int port = 0;
    // Reset for each attempt, so a retry that fails early does not show the answer of the one
    // before.
    answer = -1;
    s->encode();
    int ok = s->route(requester) && s->route(second) && s->route(third) && s->endofrecord(true);
    if (ok) {
        s->decode();
        // The three values are read in the order the daemon sends them, and a refusal must carry
        // host and port as well, or it counts as no answer.
        ok = s->route(answer) && s->route(host) && s->route(port);
        s->skiprecord();
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "(TESSEL) RemoteCMContact: No answer from the inbound Schedd of cluster %s.\n",
                 name);
        setStatus(0);
        return 0;
    }
    // The exchange itself worked, so status is 1 even when the answer turns out to be a refusal.
    // Only a broken exchange reports 0.
    setStatus(1);
    // Answer 2 is refused, and so is answer 0 with an empty host or with port 70000: a contact
    // that cannot be used is never stored.
    if (answer != ANSWER_CONTACT || host.empty() || port <= 0 || port > 65535) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) RemoteCMContact: The inbound Schedd of cluster %s refused the contact request "
                 "(answer %d).\n",
                 name, answer);
        transactionFailed();
        return 1;
    }
    // The contact is stored before the flag, since the flag is what tells others that the contact
    // can be used and stops further requests.
    _target->setCMContact(host, port);
    _target->setFlag(CvMCluster::MC_CONTACT_KNOWN);
    dprintfx(D_TESSEL, "(TESSEL) RemoteCMContact: The central manager of cluster %s is %s, port %d.\n", name,
             host.chars(), port);
    return 1;
}
