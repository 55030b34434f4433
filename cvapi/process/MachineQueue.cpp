// Outbound queues (see MachineQueue.h).
//
// Lock order: _lock is a plain Mutex; it is never held while a transaction
// runs, while connecting, or while the thread control or the
// "Configuration" lock is taken.
#include "cvapi/process/MachineQueue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/SslSecurity.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"

namespace {
const char kTag[] = "MachineQueue";

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

MachineQueue::MachineQueue(const char *name, int port, int socketType)
    : _kind(ADDR_PORT), _service(name), _port(port) {
    _name = string("port ") + port;
    init(socketType);
}

MachineQueue::MachineQueue(const char *path, int socketType) : _kind(ADDR_PATH), _port(0), _path(path) {
    _name = string("path ") + _path;
    init(socketType);
}

MachineQueue::MachineQueue() : _kind(ADDR_LOCAL), _port(0) {
    _name = "local";
    init(STREAM);
}

void MachineQueue::init(int socketType) {
    _refcount = 0;
    _blocked = 0;
    _stopping = 0;
    _sender_running = 0;
    _in_flight = 0;
    _synchronous = 0;
    _socket_type = socketType == DGRAM ? DGRAM : STREAM;
    _machine = nullptr;
    _retry_delay_ms = DEFAULT_RETRY_DELAY_MS;
    _connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT_MS;
    _timeout_ms = DEFAULT_TIMEOUT_MS;
    _conn = nullptr;
    _conn_fd = -1;
    _conn_fresh = 0;
    _conn_stale = 0;
    _linger_ms = 0;
    _eot = new EOTCmd(_socket_type);
    int n = _eot->get_ref(nullptr);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n",
                 "MachineQueue::MachineQueue(const char*, int, SocketType)", n);
    get_ref(kTag);
    initQueue();
}

MachineQueue::~MachineQueue() {
    shutdown();
    // The sender has left; nothing else touches the queue any more.
    closeConnection(1);
    purge();
    _eot->rel_ref(nullptr);
}

void MachineQueue::initQueue() {
    _lock.lock();
    _stopping = 0;
    _lock.unlock();
}

void MachineQueue::setHost(const char *host) {
    _lock.lock();
    if (_conn && _host != string(host)) _conn_stale = 1;
    _host = host;
    _lock.unlock();
}

void MachineQueue::setLinger(int ms) {
    _lock.lock();
    _linger_ms = ms > 0 ? ms : 0;
    _cond.broadcast();
    _lock.unlock();
}

void MachineQueue::setQueueParameters(const char *service, int port, int socketType) {
    _lock.lock();
    if (_conn && (_port != port || _kind != ADDR_PORT)) _conn_stale = 1;
    _service = service;
    _port = port;
    _kind = ADDR_PORT;
    _socket_type = socketType == DGRAM ? DGRAM : STREAM;
    _name = string("port ") + port;
    _lock.unlock();
}

int MachineQueue::get_ref(const char *) {
    _lock.lock();
    int n = ++_refcount;
    _lock.unlock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 _name.chars(), n);
    return n;
}

int MachineQueue::rel_ref(const char *) {
    _lock.lock();
    int n = --_refcount;
    _lock.unlock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 _name.chars(), n);
    if (n == 0) delete this;
    return n;
}

int MachineQueue::display_ref() const {
    _lock.lock();
    int n = _refcount;
    _lock.unlock();
    return n;
}

int MachineQueue::enQueue(OutboundTransAction *tx, Machine *machine) {
    return enQueueBefore(tx, nullptr, machine);
}

int MachineQueue::enQueueBefore(OutboundTransAction *tx, OutboundTransAction *before, Machine *machine) {
    return insertAt(tx, machine, [this, before]() {
        auto at = _queue.end();
        if (before)
            for (auto it = _queue.begin(); it != _queue.end(); ++it)
                if (*it == before) {
                    // The head may be on its way already.
                    if (!(_in_flight && it == _queue.begin())) at = it;
                    break;
                }
        return at;
    });
}

int MachineQueue::enQueueAhead(OutboundTransAction *tx,
                               const std::function<bool(OutboundTransAction *)> &may_pass, Machine *machine) {
    return insertAt(tx, machine, [this, &may_pass]() {
        auto at = _queue.end();
        // The head may be on its way already.
        const auto first = _queue.begin() + (_in_flight && !_queue.empty() ? 1 : 0);
        while (at != first && may_pass(*(at - 1))) --at;
        return at;
    });
}

int MachineQueue::insertAt(OutboundTransAction *tx, Machine *machine,
                           const std::function<std::deque<OutboundTransAction *>::iterator()> &find) {
    if (!tx) return 0;
    tx->get_ref(kTag);
    // The transaction learns of its queue before the sender can see it: once
    // it is on the queue the sender may send it, dequeue it and release the
    // queue's reference (the last one) at any moment.
    tx->enqueued(this);
    _lock.lock();
    if (_stopping) {
        _lock.unlock();
        tx->purge();
        tx->dequeued();
        tx->rel_ref(kTag);
        return 0;
    }
    if (machine) _machine = machine;
    _queue.insert(find(), tx);
    int sync = _synchronous;
    _lock.unlock();
    if (sync) return runQueue(tx);
    // The sender is woken with the lock free, so that it does not wait for it.
    _cond.broadcast();
    startSender();
    return 1;
}

void MachineQueue::startSender() {
    _lock.lock();
    if (_sender_running || _stopping) {
        _lock.unlock();
        return;
    }
    _sender_running = 1;
    _lock.unlock();
    get_ref(kTag);  // the sender's own reference, dropped when it ends
    string tname = string("MachineQueue ") + _name;
    if (Thread::start(Thread::default_attrs, &MachineQueue::senderThread, this, 0, tname.chars()) < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the sender thread of queue %s.\n", __PRETTY_FUNCTION__,
                 _name.chars());
        _lock.lock();
        _sender_running = 0;
        _cond.broadcast();
        _lock.unlock();
        rel_ref(kTag);
    }
}

void MachineQueue::senderThread(void *arg) {
    MachineQueue *q = static_cast<MachineQueue *>(arg);
    q->runQueue(nullptr);
    // runQueue cleared _sender_running under the lock when it decided to
    // leave; only the sender's own reference is left to drop.
    q->rel_ref(kTag);
}

int MachineQueue::retryWait(int ms) {
    // Called with _lock held.
    long long deadline = now_ms() + ms;
    while (!_stopping) {
        long long left = deadline - now_ms();
        if (left <= 0) return 1;
        _cond.timedwait(_lock, static_cast<long>(left));
    }
    return 0;
}

int MachineQueue::runQueue(OutboundTransAction *sync_tx) {
    int sync_result = 0;
    int sync_done = 0;
    int lingered = 0;
    _lock.lock();
    if (sync_tx) {
        // One sender at a time, also among synchronous callers.
        int released = 0;
        if (_sender_running) {
            _lock.unlock();
            released = Thread::releaseControlForBlock();
            _lock.lock();
            while (_sender_running && !_stopping) _cond.wait(_lock);
        }
        if (released) {
            _lock.unlock();
            Thread::regainControlAfterBlock(released);
            _lock.lock();
        }
        _sender_running = 1;
    }
    for (;;) {
        if (_stopping) break;
        int idle = _queue.empty() || _blocked;
        if (sync_tx && sync_done && !idle) break;  // the next caller sends on
        if (idle) {
            // An asynchronous sender with a linger waits that long on its
            // open connection for the next transaction (once per idle
            // spell); a synchronous caller ends the connection at once.
            if (_conn && !sync_tx && !lingered && _linger_ms > 0 && !_blocked) {
                lingered = 1;
                const long long deadline = now_ms() + _linger_ms;
                _lock.unlock();
                int released = Thread::releaseControlForBlock();
                _lock.lock();
                while (!_stopping && !_blocked && _queue.empty() && !_conn_stale) {
                    const long long left = deadline - now_ms();
                    if (left <= 0 || _linger_ms == 0) break;
                    _cond.timedwait(_lock, static_cast<long>(left));
                }
                if (released) {
                    _lock.unlock();
                    Thread::regainControlAfterBlock(released);
                    _lock.lock();
                }
                continue;
            }
            if (_conn) {
                _lock.unlock();
                closeConnection(1);
                _lock.lock();
                continue;
            }
            // Nothing to send (or held back): the sender leaves; enQueue
            // and unBlockQueue start a new one. A synchronous caller whose
            // transaction is held back leaves it queued.
            break;
        }
        OutboundTransAction *tx = _queue.front();
        _in_flight = 1;
        lingered = 0;
        _lock.unlock();

        int drop = 0;
        if (tx->retryCount() > 0 && tx->outdated()) {
            dprintfx(D_ALWAYS,
                     "%s: transaction %d to %s is out of date after %d failed attempt(s); dropped.\n",
                     __PRETTY_FUNCTION__, tx->code(), _name.chars(), tx->retryCount());
            drop = 1;
        } else if (!sendOne(tx)) {
            closeConnection(0);
            tx->incrRetryCount();
            int rc = tx->reInit(tx->retryCount());
            int again = rc == OutboundTransAction::REINIT_AGAIN &&
                        (tx->retryLimit() < 0 || tx->retryCount() <= tx->retryLimit());
            if (again) {
                int delay = tx->retryDelay() > 0 ? tx->retryDelay() : _retry_delay_ms;
                if (dprintf_flag_is_set(D_FULLDEBUG))
                    dprintfx(D_FULLDEBUG, "%s: transaction %d to %s failed %d time(s); retrying in %d ms.\n",
                             __PRETTY_FUNCTION__, tx->code(), _name.chars(), tx->retryCount(), delay);
                int released = Thread::releaseControlForBlock();
                _lock.lock();
                _in_flight = 0;
                retryWait(delay);
                if (released) {
                    _lock.unlock();
                    Thread::regainControlAfterBlock(released);
                    _lock.lock();
                }
                continue;
            }
            dprintfx(D_ALWAYS, "%s: transaction %d to %s dropped after %d failed attempt(s).\n",
                     __PRETTY_FUNCTION__, tx->code(), _name.chars(), tx->retryCount());
            if (rc != OutboundTransAction::REINIT_DROPPED) tx->cancel();
            drop = 1;
        }
        _lock.lock();
        if (!_queue.empty() && _queue.front() == tx) _queue.pop_front();
        _in_flight = 0;
        _cond.broadcast();
        _lock.unlock();
        tx->dequeued();
        if (tx == sync_tx) {
            sync_result = drop ? 0 : 1;
            sync_done = 1;
        }
        tx->rel_ref(kTag);
        _lock.lock();
    }
    _sender_running = 0;
    _cond.broadcast();
    _lock.unlock();
    return sync_result;
}

int MachineQueue::openConnection() {
    _lock.lock();
    AddressKind kind = _kind;
    string host = _host;
    string path = _path;
    int port = _port;
    int stype = _socket_type;
    Machine *machine = _machine;
    _lock.unlock();
    TransActionCounter *counter = TransActionCounter::of(machine);
    int socktype = stype == DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    string err;
    int fd = -1;
    if (kind == ADDR_PATH) {
        fd = cv_connect_unix(path.chars(), socktype, _connect_timeout_ms, &err);
    } else if (host.empty()) {
        err = "no host known for the queue";
    } else {
        struct sockaddr_storage addrs[8];
        socklen_t lens[8];
        int n = cv_resolve_inet(host.chars(), port, socktype, addrs, lens, 8, &err);
        for (int i = 0; i < n && fd < 0; ++i) {
            int s = socket(addrs[i].ss_family, socktype | SOCK_CLOEXEC, 0);
            if (s < 0) continue;
            _lock.lock();
            _conn_fd = s;
            int stopping = _stopping;
            _lock.unlock();
            if (!stopping && cv_connect_fd(s, reinterpret_cast<struct sockaddr *>(&addrs[i]), lens[i],
                                           _connect_timeout_ms) == 0) {
                fd = s;
                if (socktype == SOCK_STREAM) cv_stream_options(fd);
            } else {
                err.sprintf("connect to %s port %d: %s", host.chars(), port, strerror(errno));
                _lock.lock();
                _conn_fd = -1;
                _lock.unlock();
                close(s);
            }
        }
    }
    if (fd < 0) {
        counter->incrData(TransActionCounter::FAILED_CONNECTIONS);
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_FULLDEBUG, "%s: cannot connect queue %s: %s\n", __PRETTY_FUNCTION__, _name.chars(),
                     err.chars());
        return 0;
    }
    _lock.lock();
    const string link = _link_cluster;
    _lock.unlock();
    if (!link.empty() && stype == STREAM) {
        // Another cluster: the secure link, whose certificates name both
        // ends; the code records then carry no credential.
        string why;
        int released = Thread::releaseControlForBlock();
        int near = SslSecurity::connectLink(fd, link, _connect_timeout_ms, why);
        Thread::regainControlAfterBlock(released);
        if (near < 0) {
            _lock.lock();
            _conn_fd = -1;
            _lock.unlock();
            counter->incrData(TransActionCounter::FAILED_CONNECTIONS);
            dprintfx(D_ALWAYS, "%s: no secure link to cluster %s (queue %s, host %s): %s.\n",
                     __PRETTY_FUNCTION__, link.chars(), _name.chars(), host.chars(), why.chars());
            return 0;
        }
        fd = near;
    }
    counter->incrData(TransActionCounter::CONNECTIONS);
    FileDesc *fdesc = new FileDesc(fd);
    CvStream *conn;
    if (stype == STREAM) {
        CvConnStream *cs = new CvConnStream(fdesc);
        cs->set_timeout(_timeout_ms);
        conn = cs;
    } else {
        NetRecordStream *ns = new NetRecordStream(fdesc, true);
        ns->set_timeout(_timeout_ms);
        conn = ns;
    }
    _lock.lock();
    _conn = conn;
    _conn_fd = fd;
    _conn_fresh = 1;
    _lock.unlock();
    return 1;
}

void MachineQueue::closeConnection(int send_eot) {
    if (!_conn) return;
    if (send_eot && _socket_type == STREAM && _conn->good()) {
        CvConnStream *cs = static_cast<CvConnStream *>(_conn);
        cs->position();
        if (cv_send_code_record(*cs, _eot->routeFlag(), nullptr, 1)) {
            _eot->executeCommand(cs);
            _eot->setStream(nullptr);
        }
    }
    _lock.lock();
    CvStream *c = _conn;
    _conn = nullptr;
    _conn_fd = -1;
    _conn_stale = 0;
    _lock.unlock();
    delete c;
}

int MachineQueue::sendOne(OutboundTransAction *tx) {
    if (tx->retryCount() == 0) tx->start();
    // Hold the "Configuration" lock shared while the transaction works,
    // as every daemon thread does (not in a synchronous caller, which
    // already holds what it holds).
    int take_config = !_synchronous;
    int ok = 0;
    int had_control = Thread::hasControl();
    TransActionCounter *counter = nullptr;
    if (take_config && !holdConfig()) {
        take_config = 0;
        goto done;
    }
    if (_kind == ADDR_LOCAL) {
        ok = tx->executeCommand(nullptr) != 0;
        if (!had_control) Thread::loseControl();
        goto done;
    }
    if (_conn && _conn_stale) {
        // Re-aimed since it was opened: the next transaction goes to the
        // new peer.
        closeConnection(1);
    }
    if (_conn && _socket_type == STREAM && !_conn_fresh) {
        // A kept connection the peer has ended, or on which it sent what no
        // transaction asked for (a daemon that answers a code it does not
        // serve and closes), is not used again: the transaction goes on a
        // new connection rather than failing on the old one.
        CvConnStream *cs = static_cast<CvConnStream *>(_conn);
        if (!cs->position() || cs->inputPending()) {
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(D_FULLDEBUG,
                         "%s: the connection of queue %s was ended by its peer; connecting again.\n",
                         __PRETTY_FUNCTION__, _name.chars());
            closeConnection(0);
        }
    }
    if (!_conn && !openConnection()) goto done;
    {
        // The address is changed under the lock (a new central manager).
        _lock.lock();
        Machine *machine = _machine;
        int fresh = _conn_fresh;
        const int kind = _kind, socket_type = _socket_type, port = _port;
        const string name = _name;
        _lock.unlock();
        counter = TransActionCounter::of(machine);
        string cred;
        const string *credp = nullptr;
        if (kind == ADDR_PORT && (socket_type == DGRAM || fresh) && !secureLink()) {
            string err;
            if (cv_munge_encode(cred, port, &err) != CV_AUTH_OK) {
                dprintfx(D_ALWAYS, "%s: cannot make a credential for %s: %s\n", __PRETTY_FUNCTION__,
                         name.chars(), err.chars());
                goto done;
            }
            credp = &cred;
        }
        if (socket_type == STREAM) {
            CvConnStream *cs = static_cast<CvConnStream *>(_conn);
            if (!cs->position()) goto done;
            // The code record goes out with the transaction's first record.
            cs->holdNextWrite();
            if (!cv_send_code_record(*cs, tx->routeFlag(), credp, 1)) goto done;
            _conn_fresh = 0;
            ok = tx->executeCommand(cs) != 0 && cs->flushHeld();
            tx->setStream(nullptr);
            if (!had_control) Thread::loseControl();
            if (ok && !cs->good()) ok = 0;
        } else {
            CvMemStream mem;
            if (!cv_send_code_record(mem, tx->routeFlag(), credp, 0)) goto done;
            ok = tx->executeCommand(&mem) != 0;
            tx->setStream(nullptr);
            if (!had_control) Thread::loseControl();
            if (ok) ok = static_cast<NetRecordStream *>(_conn)->send_datagram(mem);
        }
    }
done:
    if (take_config) SemaphoreConfig::instance().v();
    if (!counter) {
        _lock.lock();
        Machine *machine = _machine;
        _lock.unlock();
        counter = TransActionCounter::of(machine);
    }
    counter->incrData(ok ? TransActionCounter::OUTBOUND : TransActionCounter::FAILED_OUTBOUND);
    return ok;
}

bool MachineQueue::holdConfig() {
    // A daemon's shutdown takes the lock for write and then waits for this
    // sender to leave (shutdown()): the sender of a stopping queue stops
    // waiting for the lock, and its transaction fails (the shutdown drops
    // what is left). Else the lock is waited for as long as another thread
    // holds it for write (a reconfiguration).
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    for (;;) {
        if (cfg.pr_try() == Semaphore::TRY_SHARED) return true;
        _lock.lock();
        if (!_stopping) _cond.timedwait(_lock, 5);
        const int stop = _stopping;
        _lock.unlock();
        if (stop) return false;
    }
}

void MachineQueue::drain() {
    _lock.lock();
    _blocked = 1;
    _lock.unlock();
}

void MachineQueue::unBlockQueue() {
    _lock.lock();
    _blocked = 0;
    int have = !_queue.empty();
    _cond.broadcast();
    _lock.unlock();
    if (have && !_synchronous) startSender();
}

int MachineQueue::isBlocked() const {
    _lock.lock();
    int b = _blocked;
    _lock.unlock();
    return b;
}

int MachineQueue::pending() const {
    _lock.lock();
    int n = static_cast<int>(_queue.size());
    _lock.unlock();
    return n;
}

int MachineQueue::waitIdle(long ms) {
    long long deadline = ms >= 0 ? now_ms() + ms : 0;
    // A waiting thread gives up the daemon-wide control, as every blocking
    // primitive of the library does.
    int released = Thread::releaseControlForBlock();
    _lock.lock();
    while (!_queue.empty()) {
        if (ms < 0) {
            _cond.wait(_lock);
            continue;
        }
        long long left = deadline - now_ms();
        if (left <= 0) break;
        _cond.timedwait(_lock, static_cast<long>(left));
    }
    int empty = _queue.empty();
    _lock.unlock();
    Thread::regainControlAfterBlock(released);
    return empty ? 1 : 0;
}

void MachineQueue::purge() {
    std::deque<OutboundTransAction *> dropped;
    _lock.lock();
    if (_in_flight && !_queue.empty()) {
        OutboundTransAction *head = _queue.front();
        _queue.pop_front();
        dropped.swap(_queue);
        _queue.push_back(head);
    } else {
        dropped.swap(_queue);
    }
    _cond.broadcast();
    _lock.unlock();
    for (OutboundTransAction *tx : dropped) {
        tx->purge();
        tx->dequeued();
        tx->rel_ref(kTag);
    }
}

int MachineQueue::remove(OutboundTransAction *tx) {
    if (!tx) return 0;
    _lock.lock();
    int found = 0;
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        if (*it != tx) continue;
        if (_in_flight && it == _queue.begin()) break;
        _queue.erase(it);
        found = 1;
        break;
    }
    if (found) _cond.broadcast();
    _lock.unlock();
    if (!found) return 0;
    tx->dequeued();
    tx->rel_ref(kTag);
    return 1;
}

void MachineQueue::shutdown() {
    int released = Thread::releaseControlForBlock();
    _lock.lock();
    _stopping = 1;
    if (_conn_fd >= 0) ::shutdown(_conn_fd, SHUT_RDWR);
    _cond.broadcast();
    // Wait for the sender to leave; never call this from one of the
    // queue's own transactions.
    while (_sender_running) _cond.wait(_lock);
    _lock.unlock();
    Thread::regainControlAfterBlock(released);
    purge();
}

void MachineQueue::setSecureLink(const string &cluster) {
    _lock.lock();
    _link_cluster = cluster;
    _lock.unlock();
}

int MachineQueue::secureLink() const {
    _lock.lock();
    int on = !_link_cluster.empty();
    _lock.unlock();
    return on;
}
