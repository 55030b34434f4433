// Serving stream connections (see CvConnServer.h).
//
// Lock order: the "Configuration" lock (shared, only around a handler) is
// never held while a listener's or the pool's Mutex is; those two are
// leaves, never held across a wait for a peer.
#include "cvapi/process/CvConnServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvListener.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/RemoteCodes.h"
#include "cvapi/process/SslSecurity.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"

thread_local CvConnContext *t_cv_conn = nullptr;

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The longest first record a peer that has not authenticated may send
// (a code record with the longest credential and its record marks).
const size_t kMaxFirstRecord = CV_MAX_CREDENTIAL + 256;
// The most of a request record read before its handler runs; the rest of
// a longer one is read as the handler decodes it.
const size_t kMaxPrefetch = 64u << 20;
// How long a worker that has answered a transaction waits on the same
// connection for the next one before it hands the connection back to the
// listener: a client with several requests in turn sends the next one as
// soon as it has read its answer.
const int kLingerMs = 3;

// ---- settings

Mutex g_settings_lock;
CvConnSettings g_settings;

int keyword_int(CvCluster *cl, CvKeyword kw, int fallback) {
    if (cl == nullptr) return fallback;
    int v = cl->get_int(kw);
    return v > 0 ? v : fallback;
}

// ---- refusal logs: at most a burst of lines per kWindowMs, then one count

const long long kWindowMs = 10000;

struct RefusalBudget {
    const int burst;
    Mutex lock;
    long long window_start = 0;
    int logged = 0;
    int suppressed = 0;
    explicit RefusalBudget(int b) : burst(b) {}
};

RefusalBudget g_refusals(5);
// Refused secure links (rare, and each one matters to the administrator)
// have a budget of their own.
RefusalBudget g_link_refusals(20);

void vlog_refusal(RefusalBudget &b, const char *format, va_list ap) {
    long long now = now_ms();
    int left_out = 0;
    b.lock.lock();
    if (now - b.window_start >= kWindowMs) {
        left_out = b.suppressed;
        b.window_start = now;
        b.logged = 0;
        b.suppressed = 0;
    }
    int log_it = b.logged < b.burst;
    if (log_it)
        ++b.logged;
    else
        ++b.suppressed;
    b.lock.unlock();
    if (left_out > 0)
        dprintfx(D_ALWAYS, "%s: %d more refused or timed-out connections were not logged.\n",
                 dprintf_command(), left_out);
    if (!log_it) return;
    char text[1024];
    vsnprintf(text, sizeof text, format, ap);
    dprintfx(D_ALWAYS, "%s", text);
}

}  // namespace

CvConnSettings::CvConnSettings() {
    long ms = NetRecordStream::DEFAULT_TIMEOUT_MS / Timer::test_divisor();
    idle_timeout_ms = ms > 0 ? static_cast<int>(ms) : 1;
}

CvConnSettings cv_conn_settings() {
    g_settings_lock.lock();
    CvConnSettings s = g_settings;
    g_settings_lock.unlock();
    return s;
}

void cv_conn_configure() {
    CvConnSettings s;
    CvCluster *cl = CvConfigTree::cluster();
    s.auth_timeout_ms = keyword_int(cl, KW_CONNECTION_AUTH_TIMEOUT, s.auth_timeout_ms / 1000) * 1000;
    s.max_unauthenticated = keyword_int(cl, KW_MAX_UNAUTHENTICATED_CONNECTIONS, s.max_unauthenticated);
    s.transaction_timeout_ms =
        keyword_int(cl, KW_TRANSACTION_TIMEOUT, s.transaction_timeout_ms / 1000) * 1000;
    s.threads = keyword_int(cl, KW_CONNECTION_THREADS, s.threads);
    g_settings_lock.lock();
    g_settings = s;
    g_settings_lock.unlock();
    cv_forget_cached_names();
}

void cv_log_refusal(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_refusal(g_refusals, format, ap);
    va_end(ap);
}

void cv_log_link_refusal(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_refusal(g_link_refusals, format, ap);
    va_end(ap);
}

namespace {

class ListenerLoop;

// One accepted connection.
struct CvConnection {
    NetProcess *proc = nullptr;
    ListenerLoop *loop = nullptr;  // null when served in one thread
    ListenInfo *info = nullptr;
    int fd = -1;
    int unix_domain = 0;
    int tls = 0;  // the near end of a secure link: the identity is the peer cluster's
    int port = 0;
    string listener;
    CvConnStream *s = nullptr;
    CvIdentity id;
    int authenticated = 0;  // its first code record was read and accepted
    // It counts against MAX_UNAUTHENTICATED_CONNECTIONS: it waits in its
    // listener for its first record (once that record is whole and the
    // connection waits for a worker, it no longer does).
    int counted = 0;
    int first = 1;
    // Its code record was read and accepted; its handler waits until the
    // request's first record is whole (the stream's deadline is the
    // transaction's).
    int pending = 0;
    int code = 0;              // the transaction's code, while pending
    long long wait_until = 0;  // while it waits for its next record
    TransActionCounter *counter = nullptr;
};

enum ServeResult { SERVE_CLOSE, SERVE_PARK };

// ---- the listener's side

class ListenerLoop {
  public:
    ListenerLoop(CvListener *l) : l_(l), p_(l->proc) { wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~ListenerLoop() {
        if (wake_ >= 0) close(wake_);
    }
    void run();
    // A worker hands back a connection that waits for its next record.
    void park(CvConnection *c);
    void authenticated(CvConnection *c) {
        c->authenticated = 1;
        uncount(c);
    }
    void finish(CvConnection *c);

    // Connections served now or waiting; the loop ends once it is 0 after
    // the listener stopped.
    std::atomic<int> live_{0};

  private:
    void uncount(CvConnection *c) {
        if (c->counted) {
            c->counted = 0;
            --unauth_;
        }
    }
    void accept_some(int lfd, long long now, const CvConnSettings &st);
    // Reads what a waiting connection has sent: 0 when it left the loop
    // (handed to a worker with a whole record, or closed), 1 when it waits
    // on.
    int take_input(CvConnection *c, long long now, const CvConnSettings &st);
    // Closes the unauthenticated connection that has waited longest.
    void evict_oldest(const CvConnSettings &st);
    CvListener *l_;
    NetProcess *p_;
    int wake_;
    Mutex m_;
    std::vector<CvConnection *> inbox_;
    int closed_ = 0;
    std::atomic<int> unauth_{0};
    std::vector<CvConnection *> waiting_;  // only the loop's thread touches it
};

void close_connection(CvConnection *c);

// ---- the worker pool

class Workers {
  public:
    void dispatch(CvConnection *c);
    // True when no connection waits for a worker.
    bool noneWaiting() {
        m_.lock();
        const bool none = q_.empty();
        m_.unlock();
        return none;
    }

  private:
    static void thread_main(void *arg);
    Mutex m_;
    Condition cv_;
    std::deque<CvConnection *> q_;
    int threads_ = 0;
    int idle_ = 0;
};

Workers &workers() {
    static Workers *w = new Workers();  // lives as long as the process
    return *w;
}

ServeResult serve(CvConnection *c, int blocking);

void serve_in_worker(CvConnection *c) {
    ServeResult r = serve(c, 0);
    if (r == SERVE_PARK && c->loop)
        c->loop->park(c);
    else
        close_connection(c);
}

void Workers::dispatch(CvConnection *c) {
    CvConnSettings st = cv_conn_settings();
    m_.lock();
    q_.push_back(c);
    int start = idle_ == 0 && threads_ < st.threads;
    if (start) ++threads_;
    const bool wake = idle_ > 0;
    m_.unlock();
    // Woken after the mutex is free, so the worker does not wait for it.
    if (wake) cv_.signal();
    if (start && Thread::start(Thread::default_attrs, &Workers::thread_main, this, 0, "connection") < 0) {
        m_.lock();
        --threads_;
        int none = threads_ == 0;
        m_.unlock();
        TransActionCounter::processCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
        // Without any worker the connection is served here.
        if (none) {
            m_.lock();
            auto it = std::find(q_.begin(), q_.end(), c);
            int mine = it != q_.end();
            if (mine) q_.erase(it);
            m_.unlock();
            if (mine) serve_in_worker(c);
        }
    }
}

void Workers::thread_main(void *arg) {
    Workers *w = static_cast<Workers *>(arg);
    w->m_.lock();
    for (;;) {
        while (w->q_.empty()) {
            ++w->idle_;
            w->cv_.wait(w->m_);
            --w->idle_;
        }
        CvConnection *c = w->q_.front();
        w->q_.pop_front();
        w->m_.unlock();
        serve_in_worker(c);
        w->m_.lock();
    }
}

// ---- one connection

void close_connection(CvConnection *c) {
    int fd = c->fd;
    delete c->s;  // closes the socket unless a handler took it over
    c->s = nullptr;
    c->proc->unregisterConnection(fd);
    if (c->loop)
        c->loop->finish(c);
    else
        delete c;
}

// Names the peer of a new connection: the kernel's credentials on a unix
// socket (refused before anything is read when they cannot be had: the
// socket is closed and the connection deleted, answer 0), the address
// otherwise (with the daemons' socket options; `addr` is the peer's
// address when accept gave it).
int name_peer(CvConnection *c, const struct sockaddr *addr = nullptr, socklen_t addr_len = 0) {
    if (!c->unix_domain) {
        cv_stream_options(c->fd);
        cv_peer_address(c->fd, c->id, addr, addr_len);
        return 1;
    }
    if (cv_peercred(c->fd, c->id) == CV_AUTH_OK) return 1;
    cv_log_refusal("%s: Refused connection on %s: the peer's credentials cannot be read.\n",
                   dprintf_command(), c->listener.chars());
    close(c->fd);
    delete c;
    return 0;
}

const char *peer_host(CvConnection *c) { return c->id.peerHost().chars(); }
const char *peer_addr(CvConnection *c) { return c->id.peerAddress().chars(); }

// What reading the next code record came to.
enum NextStep { NEXT_RUN, NEXT_SKIP, NEXT_PARK, NEXT_CLOSE };

// Reads the connection's next code record and judges it: NEXT_RUN when its
// transaction may run (the connection is then pending with its code),
// NEXT_SKIP after an empty record skipped, NEXT_PARK when the record is not
// whole yet and the listener is to watch for it, NEXT_CLOSE when the
// connection ends.
NextStep next_transaction(CvConnection *c, int blocking, const CvConnSettings &st) {
    NetProcess *p = c->proc;
    CvConnStream &s = *c->s;
    if (!s.recordReady() && !blocking) {
        // After a transaction the next request of the same client is
        // awaited here a little while (without the control) when no
        // other connection waits for a worker; else, or when it does
        // not come, the listener watches the connection.
        if (c->first || !workers().noneWaiting()) return NEXT_PARK;
        s.setDeadline(now_ms() + kLingerMs);
        errno = 0;
        if (!s.prefetchRecord(kMaxPrefetch)) return errno == ETIMEDOUT ? NEXT_PARK : NEXT_CLOSE;
    } else if (!s.recordReady()) {
        // The first record within the authentication bound; later
        // ones within the idle bound, then the transaction's.
        long long now = now_ms();
        int bound = c->first ? st.auth_timeout_ms : st.idle_timeout_ms;
        s.setDeadline(now + bound);
        if (!s.prefetchRecord(c->first ? kMaxFirstRecord : kMaxPrefetch)) {
            if (c->first && !c->unix_domain && s.partialRecordBytes() == 0 && s.heldBytes() == 0 &&
                errno == ETIMEDOUT)
                cv_log_refusal(
                    "%s: Refused connection from %s (%s) on %s: no credential within %d seconds.\n",
                    dprintf_command(), peer_host(c), peer_addr(c), c->listener.chars(),
                    st.auth_timeout_ms / 1000);
            else if (c->first && !c->unix_domain)
                cv_log_refusal("%s: Refused connection from %s (%s) on %s: %s.\n", dprintf_command(),
                               peer_host(c), peer_addr(c), c->listener.chars(), "no credential");
            return NEXT_CLOSE;
        }
        if (c->first && !s.recordReady()) return NEXT_CLOSE;  // longer than any first record
    }
    s.setDeadline(now_ms() + st.transaction_timeout_ms);

    const int want_cred = c->first && !c->unix_domain && !c->tls;
    unsigned flag = 0;
    int version = 0;
    string cred;
    int rc = cv_read_code_record(s, flag, version, want_cred, cred);
    if (rc <= 0) {
        if (want_cred) {
            const char *why = rc < 0 ? "no valid code record with a credential" : "no credential";
            cv_log_refusal("%s: Refused connection from %s (%s) on %s: %s.\n", dprintf_command(),
                           peer_host(c), peer_addr(c), c->listener.chars(), why);
            return NEXT_CLOSE;
        }
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Protocol error from %s on %s: not a transaction code record; closing.\n",
                     dprintf_command(), peer_host(c), c->listener.chars());
            return NEXT_CLOSE;
        }
        // A record too short to be a code record (an empty body the
        // handler did not read): skip it.
        if (!s.position()) return NEXT_CLOSE;
        return NEXT_SKIP;
    }
    if (want_cred) {
        CvIdentity who;
        string err;
        int arc = cv_munge_decode(cred.chars(), c->port, who, &err);
        if (arc != CV_AUTH_OK) {
            cv_log_refusal("%s: Refused connection from %s (%s) on %s: %s (%s).\n", dprintf_command(),
                           peer_host(c), peer_addr(c), c->listener.chars(), cv_auth_result_text(arc),
                           err.chars());
            return NEXT_CLOSE;
        }
        who.setPeer(c->id.peerHost().chars(), c->id.peerAddress().chars());
        c->id = who;
    }
    if (c->loop)
        c->loop->authenticated(c);
    else
        c->authenticated = 1;
    if (!s.position()) return NEXT_CLOSE;  // to the body's first record
    int code = static_cast<int>(flag & 0xFFFFFF);
    s.set_route_flag(flag);
    s.set_peer_version(version);
    if (c->first) {
        c->counter = TransActionCounter::of(NetProcess::peerMachine(c->id));
        c->counter->incrData(TransActionCounter::CONNECTIONS);
        if (c->tls && dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_FULLDEBUG, "%s: Secure connection from cluster %s (%s) on %s.\n", dprintf_command(),
                     c->id.clusterName().chars(), peer_addr(c), c->listener.chars());
        else if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_FULLDEBUG, "%s: Connection from %s (%s) on %s, user %s (uid %d).\n", dprintf_command(),
                     peer_host(c), peer_addr(c), c->listener.chars(), c->id.userName().chars(),
                     static_cast<int>(c->id.uid()));
    }
    c->first = 0;
    if (code == 0) return NEXT_CLOSE;  // end of transmission
    CommandTable *table = p->commandTable();
    if (!table || !table->handler(code)) {
        dprintfx(D_ALWAYS,
                 "%s: No handler for transaction code %d from %s (%s) on %s; closing the connection.\n",
                 dprintf_command(), code, peer_host(c), peer_addr(c), c->listener.chars());
        return NEXT_CLOSE;
    }
    // Codes of other clusters come only over the secure link, and the
    // link carries nothing else.
    CvNetProcess *np = dynamic_cast<CvNetProcess *>(p);
    const int remote = cv_remote_code(np ? np->transactionOrigin() : 0, code);
    if (c->tls && !remote) {
        dprintfx(D_ALWAYS,
                 "%s: Refused transaction %d from cluster %s (%s) on %s: another cluster may not send it.\n",
                 dprintf_command(), code, c->id.clusterName().chars(), peer_addr(c), c->listener.chars());
        return NEXT_CLOSE;
    }
    if (!c->tls && remote) {
        dprintfx(D_ALWAYS,
                 "%s: Refused transaction %d from %s (%s) on %s: it is taken from another cluster's secure "
                 "link only.\n",
                 dprintf_command(), code, c->unix_domain ? "localhost" : peer_host(c), peer_addr(c),
                 c->listener.chars());
        return NEXT_CLOSE;
    }
    ListenInfo *info = c->info;
    if (info && info->admit && !info->admit(c->id, code, info->admit_arg)) {
        dprintfx(D_ALWAYS, "%s: Refused transaction %d from uid %d (%s) on %s.\n", dprintf_command(), code,
                 static_cast<int>(c->id.uid()), c->id.userName().chars(), c->listener.chars());
        return NEXT_CLOSE;
    }
    c->pending = 1;
    c->code = code;
    return NEXT_RUN;
}

// 1 when the request's first record is whole (or so long that the handler
// reads the rest as it decodes it), 0 when the listener is to watch for the
// rest (not blocking), -1 when the connection ends (its end, a failure, or
// the transaction's deadline passed).
int await_request(CvConnection *c, int blocking) {
    CvConnStream &s = *c->s;
    if (!blocking) {
        // What the socket holds now is taken without waiting.
        while (!s.recordReady() && s.partialRecordBytes() < kMaxPrefetch) {
            const int r = s.fillNow();
            if (r == -2) return 0;
            if (r <= 0) return -1;
        }
        return 1;
    }
    return s.prefetchRecord(kMaxPrefetch) ? 1 : -1;
}

// Runs the connection's transactions while their records are at hand.
// Blocking: waits for each next record (the connection's own thread);
// else parks the connection when its next code record, or the first record
// of its request, is not whole yet.
//
// A handler runs only once the request's first record is whole: it holds
// the lock that a reread of the configuration waits for, and a peer that
// stops in the middle of its request must keep nobody else waiting (every
// request carries that record, an empty one when it has nothing to say).
ServeResult serve(CvConnection *c, int blocking) {
    NetProcess *p = c->proc;
    CvConnStream &s = *c->s;
    const CvConnSettings st = cv_conn_settings();
    CvConnContext ctx = {&c->id, 0};
    for (;;) {
        if (p->shuttingDown()) return SERVE_CLOSE;
        if (!c->pending) {
            const NextStep next = next_transaction(c, blocking, st);
            if (next == NEXT_PARK) return SERVE_PARK;
            if (next == NEXT_CLOSE) return SERVE_CLOSE;
            if (next == NEXT_SKIP) continue;
        }
        const int whole = await_request(c, blocking);
        if (whole == 0) return SERVE_PARK;
        if (whole < 0) {
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(D_FULLDEBUG,
                         "%s: Transaction %d from %s on %s: the request did not arrive in time.\n",
                         dprintf_command(), c->code, peer_host(c), c->listener.chars());
            return SERVE_CLOSE;
        }
        c->pending = 0;
        CommandHandler handler = p->commandTable()->handler(c->code);
        Machine *machine = NetProcess::peerMachine(c->id);
        ctx.refused = 0;
        t_cv_conn = &ctx;
        cv_set_current_identity(&c->id);
        SemaphoreConfig::instance().pr();
        int old_bound = cv_conn_set_hold_bound(st.auth_timeout_ms);
        int hrc = handler(s, machine, nullptr);
        cv_conn_set_hold_bound(old_bound);
        SemaphoreConfig::instance().v();
        cv_set_current_identity(nullptr);
        t_cv_conn = nullptr;
        Thread::loseControl();
        if (ctx.refused || hrc == 0) return SERVE_CLOSE;
        if (s.get_fd() < 0) return SERVE_CLOSE;  // the handler took the descriptor over
        if (!s.position()) return SERVE_CLOSE;   // past what the handler left of its record
    }
}

// ---- ListenerLoop

void ListenerLoop::park(CvConnection *c) {
    m_.lock();
    int closed = closed_;
    if (!closed) inbox_.push_back(c);
    m_.unlock();
    if (closed) {
        close_connection(c);
        return;
    }
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    }
}

void ListenerLoop::finish(CvConnection *c) {
    uncount(c);
    delete c;
    --live_;
}

void ListenerLoop::evict_oldest(const CvConnSettings &st) {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (!(*it)->authenticated && (oldest == waiting_.end() || (*it)->wait_until < (*oldest)->wait_until))
            oldest = it;
    if (oldest == waiting_.end()) return;
    CvConnection *c = *oldest;
    waiting_.erase(oldest);
    cv_log_refusal(
        "%s: Closed connection from %s (%s) on %s: it did not authenticate while %d others waited.\n",
        dprintf_command(), c->unix_domain ? "localhost" : peer_host(c), peer_addr(c), c->listener.chars(),
        st.max_unauthenticated);
    TransActionCounter::processCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
    close_connection(c);
}

void ListenerLoop::accept_some(int lfd, long long now, const CvConnSettings &st) {
    for (int i = 0; i < 64; ++i) {
        struct sockaddr_storage peer;
        socklen_t peer_len = sizeof peer;
        int fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                cv_log_refusal("%s: accept on %s failed: %s\n", dprintf_command(),
                               l_->info->identity().chars(), strerror(errno));
                // Let the descriptors of the connections served now go.
                usleep(100000);
                return;
            }
            if (l_->state.load() == 0)
                dprintfx(D_ALWAYS, "%s: accept on %s failed: %s; the listener stops.\n", dprintf_command(),
                         l_->info->identity().chars(), strerror(errno));
            l_->state.store(2);
            return;
        }
        CvConnection *c = new CvConnection;
        c->proc = p_;
        c->loop = this;
        c->info = l_->info;
        c->fd = fd;
        c->unix_domain = l_->kind == CvListener::UNIX_STREAM;
        c->port = l_->port;
        c->listener = l_->info->identity();
        if (!name_peer(c, reinterpret_cast<struct sockaddr *>(&peer), peer_len)) continue;
        // At the bound the connection that has waited longest to
        // authenticate makes room: a real peer sends its first record at
        // once, so a flood of silent ones never keeps it out.
        if (unauth_.load() >= st.max_unauthenticated) evict_oldest(st);
        c->s = new CvConnStream(new FileDesc(fd));
        c->s->position();  // a fresh record stream starts with a skip (reads nothing)
        c->wait_until = now + st.auth_timeout_ms;
        c->counted = 1;
        ++unauth_;
        ++live_;
        p_->registerConnection(fd);
        // A peer sends its first record as soon as it is connected: when it
        // is here already, the connection goes to a worker at once instead
        // of after another round of the loop.
        if (!take_input(c, now, st)) continue;
        waiting_.push_back(c);
    }
}

int ListenerLoop::take_input(CvConnection *c, long long now, const CvConnSettings &st) {
    const size_t held_before = c->s->partialRecordBytes();
    int r = c->s->fillNow();
    if (r == 0 || r == -1) {
        if (!c->authenticated && !c->unix_domain && c->s->heldBytes() == 0)
            cv_log_refusal("%s: Refused connection from %s (%s) on %s: %s.\n", dprintf_command(),
                           peer_host(c), peer_addr(c), c->listener.chars(), "no credential");
        close_connection(c);
        return 0;
    }
    if (c->s->recordReady() || (c->pending && c->s->partialRecordBytes() >= kMaxPrefetch)) {
        // A peer that sent its first record whole has done what the bound
        // asks of it: while it waits for a worker (all of them busy with
        // long answers, say) it makes no one else's connection wait. (A
        // request longer than what is read ahead goes to its handler with
        // its beginning.)
        uncount(c);
        workers().dispatch(c);
        return 0;
    }
    if (!c->authenticated && c->s->partialRecordBytes() > kMaxFirstRecord) {
        cv_log_refusal("%s: Refused connection from %s (%s) on %s: %s.\n", dprintf_command(), peer_host(c),
                       peer_addr(c), c->listener.chars(), "no valid code record with a credential");
        close_connection(c);
        return 0;
    }
    // A record begun: it must come whole within a transaction's time (a
    // pending request keeps the deadline its code record set).
    if (c->authenticated && !c->pending && held_before == 0) c->wait_until = now + st.transaction_timeout_ms;
    return 1;
}

void ListenerLoop::run() {
    int lfd = l_->info->fd();
    int fl = fcntl(lfd, F_GETFL);
    if (fl >= 0) fcntl(lfd, F_SETFL, fl | O_NONBLOCK);
    std::vector<CvConnection *> &waiting = waiting_;
    std::vector<struct pollfd> fds;
    while (l_->state.load() == 0 && !p_->shuttingDown()) {
        const CvConnSettings st = cv_conn_settings();
        long long now = now_ms();
        // Connections handed back (and, from accept_some, new ones).
        m_.lock();
        for (CvConnection *c : inbox_) {
            // A record begun must come whole within a transaction's time;
            // a pending request within what is left of its transaction's.
            const bool begun = c->s->partialRecordBytes() > 0 || c->s->heldBytes() > 0;
            if (c->pending)
                c->wait_until = c->s->deadline();
            else if (c->authenticated)
                c->wait_until = now + (begun ? st.transaction_timeout_ms : st.idle_timeout_ms);
            if (!c->authenticated && !c->counted) {
                c->counted = 1;
                ++unauth_;
            }
            waiting.push_back(c);
        }
        inbox_.clear();
        m_.unlock();
        int timeout = 250;
        for (CvConnection *c : waiting) {
            long long left = c->wait_until - now;
            if (left < timeout) timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        fds.clear();
        fds.push_back({lfd, POLLIN, 0});
        fds.push_back({wake_, POLLIN, 0});
        for (CvConnection *c : waiting) fds.push_back({c->fd, POLLIN, 0});
        int pr = poll(fds.data(), fds.size(), timeout);
        if (l_->state.load() != 0) break;
        now = now_ms();
        if (pr > 0 && (fds[1].revents & POLLIN)) {
            uint64_t n;
            while (read(wake_, &n, sizeof n) > 0) {
            }
        }
        std::vector<CvConnection *> still;
        still.reserve(waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i) {
            CvConnection *c = waiting[i];
            short ev = pr > 0 ? fds[i + 2].revents : 0;
            if (ev && !take_input(c, now, st)) continue;
            if (now >= c->wait_until) {
                if (!c->authenticated && !c->unix_domain)
                    cv_log_refusal(
                        "%s: Refused connection from %s (%s) on %s: no credential within %d seconds.\n",
                        dprintf_command(), peer_host(c), peer_addr(c), c->listener.chars(),
                        st.auth_timeout_ms / 1000);
                else if (c->pending && dprintf_flag_is_set(D_FULLDEBUG))
                    dprintfx(D_FULLDEBUG,
                             "%s: Transaction %d from %s on %s: the request did not arrive in time.\n",
                             dprintf_command(), c->code, c->unix_domain ? "localhost" : peer_host(c),
                             c->listener.chars());
                else if (c->authenticated && dprintf_flag_is_set(D_FULLDEBUG))
                    dprintfx(D_FULLDEBUG, "%s: Closed connection from %s on %s: %s.\n", dprintf_command(),
                             c->unix_domain ? "localhost" : peer_host(c), c->listener.chars(),
                             c->s->heldBytes() == 0 && c->s->partialRecordBytes() == 0
                                 ? "idle since its last transaction"
                                 : "its record did not come whole in time");
                close_connection(c);
                continue;
            }
            still.push_back(c);
        }
        waiting.swap(still);
        if (pr > 0 && (fds[0].revents & POLLIN)) accept_some(lfd, now, st);
    }
    m_.lock();
    closed_ = 1;
    for (CvConnection *c : inbox_) waiting.push_back(c);
    inbox_.clear();
    m_.unlock();
    for (CvConnection *c : waiting) close_connection(c);
    // Connections still served end through park (closed_) or close.
    while (live_.load() > 0) usleep(10000);
}

}  // namespace

void cv_serve_stream_listener(CvListener *l) {
    ListenerLoop loop(l);
    loop.run();
}

void cv_serve_connection_here(NetProcess *p, int fd, int unix_domain, int port, const char *listener,
                              ListenInfo *info) {
    CvConnection *c = new CvConnection;
    c->proc = p;
    c->info = info;
    c->fd = fd;
    c->unix_domain = unix_domain;
    c->port = port;
    c->listener = listener ? listener : "";
    if (!name_peer(c)) return;
    c->s = new CvConnStream(new FileDesc(fd));
    c->s->position();  // a fresh record stream starts with a skip (reads nothing)
    serve(c, 1);
    // The caller registered the descriptor and unregisters it.
    delete c->s;
    delete c;
}

// ---- the secure listener

namespace {

struct TlsListenerState {
    std::atomic<int> live{0};
};

struct TlsAccepted {
    CvListener *l;
    TlsListenerState *st;
    int fd;
};

void serve_tls_connection(void *arg) {
    TlsAccepted *a = static_cast<TlsAccepted *>(arg);
    CvListener *l = a->l;
    NetProcess *p = l->proc;
    CvIdentity id;
    cv_peer_address(a->fd, id);
    const string listener = l->info->identity();
    const CvConnSettings st = cv_conn_settings();
    string cluster, why;
    p->registerConnection(a->fd);
    const int net = a->fd;
    int near = SslSecurity::acceptLink(a->fd, st.auth_timeout_ms, cluster, why);
    p->unregisterConnection(net);
    if (near == -2) {
        // Connected and gone without a word (a port probe): nothing to refuse.
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_FULLDEBUG, "%s: Secure connection from %s on %s: %s.\n", dprintf_command(),
                     id.peerAddress().chars(), listener.chars(), why.chars());
    } else if (near < 0) {
        cv_log_link_refusal("%s: Refused the secure connection from %s on %s: %s.\n", dprintf_command(),
                            id.peerAddress().chars(), listener.chars(), why.chars());
        TransActionCounter::processCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
    } else {
        const string &host = id.peerHost();
        const string &addr = id.peerAddress();
        CvConnection *c = new CvConnection;
        c->proc = p;
        c->info = l->info;
        c->fd = near;
        c->tls = 1;
        c->port = l->port;
        c->listener = listener;
        c->id.setCluster(cluster);
        c->id.setPeer(host.chars(), addr.chars());
        c->authenticated = 1;
        p->registerConnection(near);
        c->s = new CvConnStream(new FileDesc(near));
        c->s->position();
        serve(c, 1);
        delete c->s;
        p->unregisterConnection(near);
        delete c;
    }
    --a->st->live;
    delete a;
}

}  // namespace

void cv_serve_tls_listener(CvListener *l) {
    NetProcess *p = l->proc;
    TlsListenerState state;
    int lfd = l->info->fd();
    int fl = fcntl(lfd, F_GETFL);
    if (fl >= 0) fcntl(lfd, F_SETFL, fl | O_NONBLOCK);
    while (l->state.load() == 0 && !p->shuttingDown()) {
        struct pollfd pf = {lfd, POLLIN, 0};
        int pr = poll(&pf, 1, 250);
        if (l->state.load() != 0) break;
        if (pr <= 0) continue;
        for (int i = 0; i < 64; ++i) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    cv_log_refusal("%s: accept on %s failed: %s\n", dprintf_command(),
                                   l->info->identity().chars(), strerror(errno));
                    usleep(100000);
                }
                break;
            }
            const CvConnSettings st = cv_conn_settings();
            if (state.live.load() >= st.max_unauthenticated) {
                CvIdentity who;
                cv_peer_address(fd, who);
                cv_log_link_refusal(
                    "%s: Refused the secure connection from %s on %s: %d others are being served.\n",
                    dprintf_command(), who.peerAddress().chars(), l->info->identity().chars(),
                    st.max_unauthenticated);
                close(fd);
                continue;
            }
            cv_stream_options(fd);
            TlsAccepted *a = new TlsAccepted{l, &state, fd};
            ++state.live;
            if (Thread::start(Thread::default_attrs, &serve_tls_connection, a, 0, "secure connection") < 0) {
                --state.live;
                close(fd);
                delete a;
                TransActionCounter::processCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
            }
        }
    }
    while (state.live.load() > 0) usleep(10000);
}
