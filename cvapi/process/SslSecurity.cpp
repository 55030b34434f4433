// The links between clusters (see SslSecurity.h).
#include "cvapi/process/SslSecurity.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "cvapi/process/SslCalls.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "cvapi/api/CvClusterAuth.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

// One authorized certificate as load() found it. The name and the common name are kept apart
// because load() does not compare them: open_link does so after the handshake, so a wrongly named
// file costs only that peer its links and not the whole set-up.
struct SslPeer {
    string name;  // the authorized file's name without its suffix
    string cn;    // the certificate's common name
    std::vector<unsigned char> der;
};

// A snapshot of the keys that load() fills and nobody changes after it is published. Handshakes
// hold it through a shared_ptr, so readKeys can put a new one in effect while an old one is still
// in use. Pointers to elements of peers stay valid only while the snapshot lives.
struct SslKeys {
    SSL_CTX *ctx = nullptr;
    string own;                      // this cluster
    std::vector<string> configured;  // the other clusters of the configuration
    std::vector<SslPeer> peers;
    // This drops only the snapshot's own reference to the context. OpenSSL counts references and
    // every SSL made by SSL_new holds one, so links whose pump still runs outlive the keys they
    // were opened with.
    ~SslKeys() {
        if (ctx) SSL_CTX_free(ctx);
    }
    const SslPeer *match(X509 *cert) const;
    int configuredCluster(const string &name) const;
};

namespace {

// Guards just the pointer g_active, for the moment of a copy or a swap. Files are read and
// handshakes run without it, so a slow peer does not hold up a reconfiguration.
std::mutex g_active_lock;
std::shared_ptr<SslKeys> g_active;  // the environment in effect

// Returns a counted copy and not a reference: the caller's keys stay alive even if readKeys or the
// destructor replaces g_active a moment later.
std::shared_ptr<SslKeys> active_keys() {
    std::lock_guard<std::mutex> g(g_active_lock);
    return g_active;
}

// The monotonic clock keeps deadlines right when the wall clock is set forward or back during a
// handshake.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first OpenSSL error's text (the queue is emptied).
string ssl_error_text() {
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return string(e ? buf : "no detail");
}

// i2d_X509 runs twice: with a null target it only reports the length, then it writes. The second
// call advances the pointer it is given, hence the separate p. An empty result means the
// certificate could not be encoded, and match() treats that as no match.
std::vector<unsigned char> der_of(X509 *cert) {
    std::vector<unsigned char> out;
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    unsigned char *p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Gives an empty string when the subject has no common name. Text longer than 255 bytes is cut to
// fit the buffer. The X509_NAME belongs to the certificate and must not be freed here.
string common_name(X509 *cert) {
    char buf[256] = "";
    X509_NAME *n = X509_get_subject_name(cert);
    if (!n || X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf) < 0) return string();
    return string(buf);
}

// Reads the first certificate of a PEM file; the caller must release it with X509_free. Null
// stands both for a file that cannot be opened and for one that holds no readable certificate.
X509 *read_certificate(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) return nullptr;
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

// What one handshake learnt, reached from the verification callback.
struct Handshake {
    // Borrowed from the shared_ptr in open_link, which outlives this object; peer below points
    // into the same snapshot.
    const SslKeys *keys;
    const SslPeer *peer = nullptr;  // the authorized certificate presented
    int presented = 0;              // the peer presented a certificate
    string cn;                      // the presented certificate's common name
};

// The slot in which an SSL carries its Handshake. It is allocated once per process, by the first
// open_link that finds keys in effect, and must exist before a handshake starts because
// verify_peer looks it up.
int g_handshake_index = -1;
std::once_flag g_index_once;

// OpenSSL calls this during the handshake, and 0 makes the handshake fail. The unnamed first
// argument is the library's own verdict on the chain; it is not consulted, so the answer rests on
// match() alone. What is stored in the Handshake later lets open_link tell an unknown certificate
// from a key that was not proven.
int verify_peer(int, X509_STORE_CTX *store) {
    // Only the peer's own certificate counts: it must be one of the
    // authorized files (the chain and its issuers are never trusted).
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Handshake *h = ssl ? static_cast<Handshake *>(SSL_get_ex_data(ssl, g_handshake_index)) : nullptr;
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (!h || !cert) return 0;
    h->presented = 1;
    h->cn = common_name(cert);
    h->peer = h->keys->match(cert);
    return h->peer ? 1 : 0;
}

// Waits until the socket is ready for what the TLS call asked: 1, or 0
// when the deadline passed or the call failed otherwise.
int wait_for_ssl(SSL *ssl, int rc, int fd, long long deadline) {
    // rc must be the result of the latest TLS call on this SSL, as SSL_get_error interprets it
    // together with the connection's state. The direction can differ from what the caller was
    // doing, since TLS may have to read before it can write.
    int e = SSL_get_error(ssl, rc);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!ev) return 0;
    // The deadline is absolute, so repeated waits share one budget: with 5000 ms allowed and 1200
    // ms already spent, this poll gets at most 3800 ms.
    long long left = deadline - now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {fd, ev, 0};
    int pr = poll(&p, 1, static_cast<int>(left));
    return pr > 0 ? 1 : 0;
}

// A write into a connection the peer has closed fails with EPIPE and never
// raises SIGPIPE in the calling thread while this lives (a signal raised
// meanwhile is taken back before the thread's mask is restored).
class NoSigpipe {
  public:
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Only the calling thread's mask changes. The old one is kept to learn whether the caller
        // had SIGPIPE blocked already.
        pthread_sigmask(SIG_BLOCK, &pipe, &_old);
        _was_blocked = sigismember(&_old, SIGPIPE);
    }
    ~NoSigpipe() {
        // If SIGPIPE was blocked before, the mask is already as the caller had it and a pending
        // signal may be the caller's own, so neither is touched.
        if (_was_blocked) return;
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        struct timespec zero = {0, 0};
        // A zero timeout makes sigtimedwait return at once when nothing is pending. The signal has
        // to be taken before the mask is restored, otherwise it would be delivered at that very
        // moment.
        while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }

  private:
    sigset_t _old;
    int _was_blocked;
};

// ---- the pump between the socket pair and the TLS connection

const size_t kChunk = 16384;
// Checked before a read, not after it, so a buffer can pass it by almost one chunk: 262143 bytes
// held plus 16384 read gives 278527. At the limit that side is no longer read, which slows its
// sender down instead of using more memory.
const size_t kHoldMax = 256 * 1024;

// Links this process opened (connectLink) whose pump still runs.
std::atomic<int> g_client_links{0};

// Body of the link's thread, which owns ssl, net and near and releases them at the end. Each turn
// tries the four moves without blocking and sleeps in poll only when none of them got anywhere.
// net was made non-blocking by open_link; near is used with MSG_DONTWAIT instead.
void pump(SSL *ssl, int net, int near, int client) {
    NoSigpipe quiet;
    std::vector<char> to_near;  // decrypted, not yet written to the pair
    std::vector<char> to_net;   // from the pair, not yet encrypted
    char buf[kChunk];
    int net_done = 0, near_done = 0;
    for (;;) {
        int progress = 0;
        short net_ev = 0, near_ev = 0;
        // Pair -> TLS.
        if (!to_net.empty()) {
            // A write may take just part of the buffer, and to_net may move in memory or grow
            // before a retry. OpenSSL accepts this only because load() enabled partial writes and
            // moving write buffers on the context.
            int n = SSL_write(ssl, to_net.data(), static_cast<int>(to_net.size()));
            if (n > 0) {
                to_net.erase(to_net.begin(), to_net.begin() + n);
                progress = 1;
            } else {
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_WRITE)
                    net_ev |= POLLOUT;
                else if (e == SSL_ERROR_WANT_READ)
                    net_ev |= POLLIN;
                else
                    break;
            }
        }
        // TLS -> buffer.
        if (!net_done && to_near.size() < kHoldMax) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                to_near.insert(to_near.end(), buf, buf + n);
                progress = 1;
            } else {
                // An end or a failure only sets net_done: bytes already decrypted are still
                // delivered to the pair before the loop stops.
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_READ)
                    net_ev |= POLLIN;
                else if (e == SSL_ERROR_WANT_WRITE)
                    net_ev |= POLLOUT;
                else
                    net_done = 1;  // closed by the peer, or failed
            }
        }
        // Buffer -> pair.
        if (!to_near.empty()) {
            ssize_t n = send(near, to_near.data(), to_near.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                to_near.erase(to_near.begin(), to_near.begin() + n);
                progress = 1;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                near_ev |= POLLOUT;
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        // Pair -> buffer.
        if (!near_done && to_net.size() < kHoldMax) {
            ssize_t n = recv(near, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                to_net.insert(to_net.end(), buf, buf + n);
                progress = 1;
            } else if (n == 0) {
                // Zero means the near end was closed. What was read before stays in to_net and is
                // still encrypted and sent, so a process may close its end right after its last
                // write.
                near_done = 1;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                near_ev |= POLLIN;
            } else if (errno != EINTR) {
                near_done = 1;
            }
        }
        if (net_done && to_near.empty()) break;  // the peer ended: end the near side
        if (near_done && to_net.empty()) break;  // the process ended the link
        // Polling now could stall: TLS may hold decrypted bytes that the network socket no longer
        // reports as readable. The moves are therefore repeated until all of them come to a stop.
        if (progress) continue;
        struct pollfd p[2] = {{net, net_ev, 0}, {near, near_ev, 0}};
        // The one-second limit brings the loop round again even when no awaited event arrives, for
        // example after a call was interrupted and no event was noted for it.
        if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
    }
    // Tells the peer that the stream ended on purpose. It is left out when the peer's side has
    // already ended or failed.
    if (!net_done) SSL_shutdown(ssl);
    // SSL_set_fd does not hand the descriptor over to the SSL, so net has to be closed separately,
    // after the SSL is gone.
    SSL_free(ssl);
    close(net);
    close(near);
    // Counted down last, so waitClientLinksEnded does not see zero before the remaining bytes have
    // been handed to the network socket.
    if (client) --g_client_links;
}

// Beyond the TLS role, SERVER looks for peers that leave silently, while CLIENT checks for a late
// refusal, compares the peer with the expected cluster and is counted in g_client_links.
enum Side { SERVER, CLIENT };

// The handshake and the pair: the near end, or -1 with `why`.
int open_link(Side side, int fd, const string &expected, int timeout_ms, string &cluster, string &why) {
    NoSigpipe quiet;
    // Held until the return, so the whole handshake and the name checks use one set of keys even
    // if readKeys runs meanwhile.
    std::shared_ptr<SslKeys> keys = active_keys();
    if (!keys) {
        why = "the secure link is not set up";
        close(fd);
        return -1;
    }
    std::call_once(g_index_once,
                   [] { g_handshake_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    // Without O_NONBLOCK the handshake could block past its deadline, and the pump could get stuck
    // in one direction while the other has data.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        why = string("the socket cannot be used: ") + strerror(errno);
        close(fd);
        return -1;
    }
    SSL *ssl = SSL_new(keys->ctx);
    Handshake h;
    h.keys = keys.get();
    if (!ssl || !SSL_set_fd(ssl, fd) || !SSL_set_ex_data(ssl, g_handshake_index, &h)) {
        why = string("the link cannot be made: ") + ssl_error_text();
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    if (side == SERVER) {
        // A peer that connects and leaves without a byte is no refused
        // handshake (-2: the caller need not log it).
        struct pollfd pf = {fd, POLLIN, 0};
        char first;
        // MSG_PEEK leaves the byte in the socket for the handshake to read. Zero from recv after a
        // successful poll means the peer closed; a timeout or a waiting byte goes on to the
        // handshake. A timeout_ms of zero or less stands for 30000 ms.
        if (poll(&pf, 1, timeout_ms > 0 ? timeout_ms : 30000) == 1 && recv(fd, &first, 1, MSG_PEEK) == 0) {
            why = "closed before its handshake";
            SSL_free(ssl);
            close(fd);
            return -2;
        }
        SSL_set_accept_state(ssl);
    } else
        SSL_set_connect_state(ssl);
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a mere
    // wait for data look like a failure.
    ERR_clear_error();
    const long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 30000);
    int rc;
    int timed_out = 0;
    while ((rc = SSL_do_handshake(ssl)) != 1) {
        int e = SSL_get_error(ssl, rc);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) {
            if (wait_for_ssl(ssl, rc, fd, deadline)) continue;
            timed_out = 1;
        }
        break;
    }
    // With TLS 1.3 a client learns that the server refused its
    // certificate only at its first read; the server's refusal then comes
    // as an alert.
    if (rc == 1 && side == CLIENT) {
        char probe;
        // Peeking leaves application data for the pump. The socket does not block, so a wish to
        // read or write just means that no refusal has arrived yet; one that comes later ends the
        // link in the pump.
        int n = SSL_peek(ssl, &probe, 1);
        int e = SSL_get_error(ssl, n);
        if (n <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) rc = 0;
    }
    // h lives on this stack frame while the SSL goes on to the pump thread, so the pointer must be
    // taken out before this function returns.
    SSL_set_ex_data(ssl, g_handshake_index, nullptr);
    if (rc != 1) {
        // The order of the cases matters: a certificate that matched no file comes first, then one
        // that matched although the handshake failed, and only then the causes without any
        // certificate.
        string detail = ssl_error_text();
        if (h.presented && !h.peer)
            why = "unknown certificate (common name \"" + h.cn + "\")";
        else if (h.peer)
            why = "key not proven (the certificate of " + h.peer->name + ": " + detail + ")";
        else if (timed_out)
            why = "handshake failed (no answer in time)";
        else if (!h.presented && side == SERVER)
            why = "unknown certificate (none presented: " + detail + ")";
        else
            why = "handshake failed (" + detail + ")";
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    // A finished handshake proves the key, not the name. An authorized file east.pem with common
    // name EAST passes the first comparison, as case is ignored; with common name west it is
    // refused. Clearing p sends every mismatch to the shared clean-up below.
    const SslPeer *p = h.peer;
    if (!p) {
        why = "unknown certificate (none presented)";
    } else if (strcasecmp(p->name.chars(), p->cn.chars()) != 0) {
        why = "name mismatch (the authorized file " + p->name + " holds a certificate of \"" + p->cn + "\")";
        p = nullptr;
    } else if (!keys->configuredCluster(p->name)) {
        why = "name mismatch (" + p->name + " is no other cluster of the configuration)";
        p = nullptr;
    } else if (side == CLIENT && strcasecmp(p->name.chars(), expected.chars()) != 0) {
        why = "name mismatch (cluster " + p->name + " answered for cluster " + expected + ")";
        p = nullptr;
    }
    if (!p) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    int pair[2];
    // pair[0] goes to the caller and pair[1] to the pump. Close-on-exec keeps a program started by
    // this process from holding an end open, which would hide the close that ends the link.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = string("the link cannot be made: ") + strerror(errno);
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    cluster = p->name;
    const int client = side == CLIENT ? 1 : 0;
    // Counted before the thread starts: otherwise the pump could count down first, or a waiter
    // could see zero while the link is just beginning. The catch block takes it back.
    if (client) ++g_client_links;
    try {
        // From here on the detached thread owns ssl, fd and pair[1], and this function must not
        // use them again unless the start itself threw.
        std::thread(pump, ssl, fd, pair[1], client).detach();
    } catch (...) {
        if (client) --g_client_links;
        why = "the link cannot be made: no thread";
        SSL_free(ssl);
        close(fd);
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    return pair[0];
}

}  // namespace

// The first equal entry wins, so if two files hold the same certificate, the earlier one in the
// list gives the peer its name.
const SslPeer *SslKeys::match(X509 *cert) const {
    std::vector<unsigned char> d = der_of(cert);
    for (const SslPeer &p : peers)
        if (!d.empty() && p.der == d) return &p;
    return nullptr;
}

// This cluster's own name yields 0 as well, because load() leaves it out of the list.
int SslKeys::configuredCluster(const string &name) const {
    for (const string &c : configured)
        if (strcasecmp(c.chars(), name.chars()) == 0) return 1;
    return 0;
}

SslSecurity::~SslSecurity() {
    std::lock_guard<std::mutex> g(g_active_lock);
    // Only the keys this object put in effect are withdrawn. If A was set up and then B, deleting
    // A leaves B's environment in place.
    if (_mine && g_active == _mine) g_active.reset();
}

// Builds a complete new snapshot and does not touch g_active, so a failure leaves the keys in
// effect as they were. An early return frees the half-built one with its context. It uses
// _cipher_list, which initializeSsl must have stored before.
std::shared_ptr<SslKeys> SslSecurity::load(string &why) {
    CvClusterKeyPaths paths;
    if (cv_cluster_key_paths(paths) != 0) {
        why = "no key directory is configured (CLUSTER_KEY_DIR)";
        return nullptr;
    }
    struct stat st;
    if (stat(paths.private_key.chars(), &st) != 0 || stat(paths.certificate.chars(), &st) != 0) {
        why = "the key pair of this cluster is missing in \"" + paths.dir + "\" (cvclusterauth -k makes it)";
        return nullptr;
    }
    // Asked again because st describes the certificate after the check above, while the type and
    // mode tests are about the private key.
    if (stat(paths.private_key.chars(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the private key " + paths.private_key + " is no regular file";
        return nullptr;
    }
    // Any group or other bit is enough: mode 0640 is refused, while 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        string mode;
        mode.sprintf("%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = "the private key " + paths.private_key + " may be read by others than its owner (mode " + mode +
              "; it must be 0600)";
        return nullptr;
    }
    std::string no_library;
    if (!cv_ssl_library(&no_library)) {
        why = string(no_library.c_str());
        return nullptr;
    }
    auto keys = std::make_shared<SslKeys>();
    keys->ctx = SSL_CTX_new(TLS_method());
    if (!keys->ctx) {
        why = "the SSL library cannot be set up: " + ssl_error_text();
        return nullptr;
    }
    SSL_CTX *ctx = keys->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Without tickets and with the session cache off, each link makes a full handshake. A resumed
    // session would skip the certificate exchange, verify_peer would not run, and open_link would
    // find no peer.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    static const unsigned char sid[] = "corvane-link";
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    // The second flag matters on the server side, where SSL_VERIFY_PEER alone would let a client
    // without a certificate through.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
    // This call governs the suites up to TLS 1.2; OpenSSL configures those of TLS 1.3 separately,
    // so they do not follow this list.
    if (!_cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, _cipher_list.chars()) != 1) {
        why = "the cipher list \"" + _cipher_list + "\" names no usable cipher";
        return nullptr;
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_file(ctx, paths.certificate.chars(), SSL_FILETYPE_PEM) != 1) {
        why = "the certificate " + paths.certificate + " cannot be read: " + ssl_error_text();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, paths.private_key.chars(), SSL_FILETYPE_PEM) != 1) {
        why = "the private key " + paths.private_key + " cannot be read: " + ssl_error_text();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        why = "the private key " + paths.private_key + " does not belong to the certificate " +
              paths.certificate;
        return nullptr;
    }
    // Without a cluster configuration the list stays empty and the set-up still succeeds, but
    // open_link then refuses every peer with a name mismatch.
    CvCluster *cl = CvConfigTree::cluster();
    if (cl) {
        keys->own = cl->name();
        for (const CvMClusterUsage &u : cl->cluster_stanzas())
            if (!u.local && strcasecmp(u.name.chars(), keys->own.chars()) != 0)
                keys->configured.push_back(u.name);
    }
    _keys = cv_authorized_certificates(paths);
    for (const string &file : _keys) {
        X509 *c = read_certificate(file.chars());
        if (!c) {
            // One unreadable file does not fail the set-up; only the peer it stands for cannot
            // link.
            dprintfx(D_ALWAYS, "SslSecurity: the authorized certificate %s cannot be read; it is left out.\n",
                     file.chars());
            continue;
        }
        SslPeer p;
        const char *base = strrchr(file.chars(), '/');
        base = base ? base + 1 : file.chars();
        p.name = string(base);
        // Both suffixes are four characters long, so east.pem (8 characters) becomes east. This
        // relies on the list holding only files with such a suffix.
        p.name = p.name.substr(0, p.name.length() - 4);  // ".pem" or ".crt"
        p.cn = common_name(c);
        p.der = der_of(c);
        X509_free(c);
        keys->peers.push_back(p);
    }
    return keys;
}

// The new keys are published only after load() has succeeded. On failure an environment put in
// effect earlier, by this or another object, stays active although initialized() now gives 0.
int SslSecurity::initializeSsl(const string &security, const string &cipherList) {
    _security = security;
    _cipher_list = cipherList;
    _keys.clear();
    _initialized = 0;
    string why;
    std::shared_ptr<SslKeys> keys = load(why);
    if (!keys) {
        dprintfx(D_ALWAYS, "SslSecurity: the SSL security \"%s\" cannot be set up: %s.\n", security.chars(),
                 why.chars());
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_active_lock);
        g_active = keys;
    }
    _mine = keys;
    _initialized = 1;
    dprintfx(D_FULLDEBUG, "SslSecurity: the secure links are set up with %d authorized certificates.\n",
             static_cast<int>(keys->peers.size()));
    return 0;
}

// Uses the cipher list stored by initializeSsl. A failure leaves both g_active and _initialized
// unchanged, so new links go on with the previous keys.
int SslSecurity::readKeys() {
    if (!_initialized) return -1;
    string why;
    std::shared_ptr<SslKeys> keys = load(why);
    if (!keys) {
        dprintfx(D_ALWAYS, "SslSecurity: the keys cannot be read again: %s.\n", why.chars());
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_active_lock);
        g_active = keys;
    }
    _mine = keys;
    dprintfx(D_FULLDEBUG, "SslSecurity: %d authorized certificates read again.\n",
             static_cast<int>(keys->peers.size()));
    return 0;
}

int SslSecurity::active() { return active_keys() ? 1 : 0; }

int SslSecurity::acceptLink(int fd, int timeout_ms, string &cluster, string &why) {
    return open_link(SERVER, fd, string(), timeout_ms, cluster, why);
}

int SslSecurity::waitClientLinksEnded(int ms) {
    // Looks every 10 ms, so the wait is rounded up: ms = 25 sleeps three times, about 30 ms. With
    // ms of zero or less it only reports the present state. A near end that is still open keeps
    // its link counted.
    for (int waited = 0; g_client_links.load() > 0 && waited < ms; waited += 10) usleep(10000);
    return g_client_links.load() == 0;
}

int SslSecurity::connectLink(int fd, const string &cluster, int timeout_ms, string &why) {
    // The peer's name is not handed back, since open_link has already made sure that it equals
    // cluster apart from case.
    string got;
    return open_link(CLIENT, fd, cluster, timeout_ms, got, why);
}
