// Multi-cluster records (see CvMCluster.h).
#include "cvapi/model/CvMCluster.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

// Holds the record of one cluster and delivers transactions to its central manager. The flag word
// is guarded by a semaphore, the contact and its queue by one mutex, the settings by another, and
// no two of these are held together. queueCM and forceQueueCM share queueToCM, which makes the
// queue on first use and replaces it when the port or the kind of link has changed. Users of the
// queue take a reference under the mutex and work on it after unlocking, so setCMContact can
// detach it meanwhile.
static const char *const kClusterLock = "cluster_cm_lock";

CV_FIELD_TABLE(CvMCluster, Context, CV_FIELD(CvMCluster, _name, CV_MCLUSTER_NAME, "Name"))

CvMCluster *(*CvMCluster::_locateFcn)(const string &, const char *) = nullptr;

int CvMCluster::matches(Element *key) {
    return key != nullptr && key->type() == CV_STRING &&
           strcmpx(static_cast<ElementString *>(key)->value().chars(), _name.chars()) == 0;
}

int CvMCluster::routeFastPath(CvStream &s) { return s.route(_name); }

CvMCluster *CvMCluster::locate(Element &key) {
    // The type test must come before the cast, which is not checked at run time.
    if (_locateFcn == nullptr || key.type() != CV_STRING) return nullptr;
    return _locateFcn(static_cast<ElementString &>(key).value(), "CvMCluster::locate");
}

int CvClusterAttribute::matches(Element *key) {
    return key != nullptr && key->type() == CV_INTEGER && key->to_int() == 0;
}

CvMCluster::CvMCluster(const string &name)
    : _name(name), _cluster_cm_lock(1, 0), _usage(std::make_shared<CvMClusterUsage>()), _flags(0), _refs(1) {}

// The returned pointer keeps its settings alive even if setUsage replaces them while the caller is
// still reading.
std::shared_ptr<const CvMClusterUsage> CvMCluster::usage() const {
    _usage_lock.lock();
    std::shared_ptr<const CvMClusterUsage> u = _usage;
    _usage_lock.unlock();
    return u;
}

void CvMCluster::setUsage(std::shared_ptr<const CvMClusterUsage> u) {
    // Keeps _usage non-null, which isLocal and queueToCM rely on when they dereference it without
    // a test.
    if (!u) u = std::make_shared<CvMClusterUsage>();
    _usage_lock.lock();
    // After the swap u holds the old settings, so if this was their last reference they are
    // destroyed on return, outside the lock.
    _usage.swap(u);
    _usage_lock.unlock();
}

// Host and port are copied under one lock, so a caller cannot get the host of one contact with the
// port of another.
void CvMCluster::cmContact(string &host, int &port) {
    _cm_queue_lock.lock();
    host = _cm_host;
    port = _cm_port;
    _cm_queue_lock.unlock();
}

int CvMCluster::set_cluster_up(bool up) {
    static const char *const fn = "bool_t CvMCluster::set_cluster_up(Boolean)";
    cv_lock_write(_cluster_cm_lock, kClusterLock, fn);
    // Test and change share one exclusive lock: when two threads mark the cluster up at once, just
    // one of them gets 1 and can act on the change.
    const int was = (_flags & MC_MARKED_UP) != 0;
    // The word is written only when the flag changes.
    if (was != int(up)) {
        if (up)
            _flags |= MC_MARKED_UP;
        else
            _flags &= ~MC_MARKED_UP;
    }
    cv_lock_release(_cluster_cm_lock, kClusterLock, fn);
    return was != int(up);
}

void CvMCluster::drainCMQueue() {
    _cm_queue_lock.lock();
    MachineQueue *q = _cm_queue;
    // Taken before unlocking; otherwise setCMContact could drop the last reference before drain
    // runs.
    if (q) q->get_ref("CvMCluster::drainCMQueue");
    _cm_queue_lock.unlock();
    if (q) {
        q->drain();
        q->rel_ref("CvMCluster::drainCMQueue");
    }
}

void CvMCluster::unBlockCMQueue() {
    _cm_queue_lock.lock();
    MachineQueue *q = _cm_queue;
    if (q) q->get_ref("CvMCluster::unBlockCMQueue");
    _cm_queue_lock.unlock();
    if (q) {
        q->unBlockQueue();
        q->rel_ref("CvMCluster::unBlockCMQueue");
    }
}

CvMCluster::~CvMCluster() {
    // The queue is used without the mutex here, so no other thread may still be using the record
    // when it is destroyed.
    if (_cm_queue) {
        _cm_queue->shutdown();
        _cm_queue->rel_ref("CvMCluster");
    }
}

void CvMCluster::setCMContact(const string &host, int port) {
    _cm_queue_lock.lock();
    MachineQueue *old = _cm_queue;
    // Detached under the lock, so no new user can pick up the old queue while it is shut down
    // below. The next queueToCM makes one for the new contact.
    _cm_queue = nullptr;
    _cm_host = host;
    _cm_port = port;
    _cm_queue_lock.unlock();
    if (old) {
        old->shutdown();
        old->rel_ref("CvMCluster");
    }
}

std::atomic<int> CvMCluster::_follows_states{0};

int CvMCluster::queueCM(OutboundTransAction *tx) { return queueToCM(tx, 0); }

int CvMCluster::forceQueueCM(OutboundTransAction *tx) { return queueToCM(tx, 1); }

int CvMCluster::queueToCM(OutboundTransAction *tx, int force) {
    if (tx == nullptr) return 0;
    const char *why = nullptr;
    // flagIsSet takes the cluster lock, so this check is made before _cm_queue_lock is taken.
    // Forced sends skip it.
    if (!force && _follows_states.load() && !flagIsSet(MC_MARKED_UP)) why = "the cluster is not marked up";
    // The set asks for SSL: the central manager is reached over the secure
    // link on its secure port, never in the clear.
    CvCluster *cl = CvConfigTree::cluster();
    const int secure = cl != nullptr && cl->multicluster_ssl();
    const int secure_port = usage()->secure_cm_port;
    MachineQueue *q = nullptr;
    if (!why) {
        _cm_queue_lock.lock();
        const int port = secure ? secure_port : _cm_port;
        // A plain queue on port 5000 is dropped once SSL is on with secure port 5001, and a new
        // one is made for 5001. The host needs no comparison, because setCMContact discards the
        // queue with every contact it sets.
        if (_cm_queue && (_cm_queue_secure != secure || _cm_queue->port() != port)) {
            _cm_queue->shutdown();
            _cm_queue->rel_ref("CvMCluster");
            _cm_queue = nullptr;
        }
        if (!_cm_queue && !_cm_host.empty() && port > 0) {
            _cm_queue = new MachineStreamQueue(NegotiatorService, port);  // one reference
            _cm_queue->setHost(_cm_host.chars());
            // Set while the mutex is still held, before any other thread can fetch the queue and
            // send on it.
            if (secure) _cm_queue->setSecureLink(_name);
            _cm_queue_secure = secure;
        }
        q = _cm_queue;
        if (q)
            q->get_ref("CvMCluster::queueCM");
        else
            why = secure && !_cm_host.empty() && port <= 0
                      ? "its secure_central_manager_port is not configured"
                      : "its contact is not known";
        _cm_queue_lock.unlock();
    }
    // Whenever q is null, why has been set, either by the state check or in the block above.
    if (!q) {
        dprintfx(D_ALWAYS, "Cannot queue transaction %d to the central manager of cluster %s: %s.\n",
                 tx->code(), _name.chars(), why);
        // Taking and giving back a reference releases a transaction that nobody else holds. It may
        // be gone afterwards, so its code is logged first.
        tx->get_ref("CvMCluster::queueCM");
        tx->rel_ref("CvMCluster::queueCM");
        return 0;
    }
    int rc = q->enQueue(tx);
    q->rel_ref("CvMCluster::queueCM");
    return rc;
}

int CvMCluster::flagIsSet(int bits) {
    CV_READ_LOCK(_cluster_cm_lock, kClusterLock);
    // All bits must be set: with _flags 0x1, asking for 0x3 answers 0. Asking for 0 answers 1.
    const int set = (_flags & bits) == bits;
    CV_UNLOCK(_cluster_cm_lock, kClusterLock);
    return set;
}

void CvMCluster::setFlag(int bits) {
    CV_WRITE_LOCK(_cluster_cm_lock, kClusterLock);
    _flags |= bits;
    CV_UNLOCK(_cluster_cm_lock, kClusterLock);
}

void CvMCluster::clearFlag(int bits) {
    CV_WRITE_LOCK(_cluster_cm_lock, kClusterLock);
    _flags &= ~bits;
    CV_UNLOCK(_cluster_cm_lock, kClusterLock);
}

int CvMCluster::get_ref(const char *tag) {
    const int n = ++_refs;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_ALWAYS, "+REF(MCLUSTER): %s: count incremented to %d, label %s.\n", _name.chars(), n,
                 tag != nullptr ? tag : "NULL");
    return n;
}

int CvMCluster::rel_ref(const char *tag) {
    // The name is copied before the change: the record may be gone after it.
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string name;
    if (trace) name = _name;
    const int n = --_refs;
    if (trace)
        dprintfx(D_ALWAYS, "-REF(MCLUSTER): %s: count decremented to %d, label %s.\n", name.chars(), n,
                 tag != nullptr ? tag : "NULL");
    // Tests the local count, not _refs: only the thread whose decrement reached 0 deletes, and
    // after any other decrement another thread may already have deleted the record.
    if (n == 0) delete this;
    return n;
}

int CvMCluster::scale_across_wait() {
    CvCluster *c = CvConfigTree::cluster();
    return c != nullptr ? c->get_int(KW_SCALE_ACROSS_SCHEDULING_TIMEOUT) : 300;
}

// Null is ignored. Duplicates are kept: a cluster added twice holds two references, and clear
// gives back both.
void CvMClusterList::add(CvMCluster *c) {
    if (c == nullptr) return;
    c->get_ref("CvMClusterList::add");
    _clusters.push_back(c);
}

void CvMClusterList::clear() {
    // This may delete a record, leaving its pointer in the vector dangling until the list is
    // emptied below.
    for (CvMCluster *c : _clusters) c->rel_ref("CvMClusterList::clear");
    _clusters.clear();
}
