// Daemons of another cluster played by a test over the secure link.
//
// LinkPump joins one TLS connection to a local socket: what either side
// writes reaches the other, until either ends. The test then speaks the
// plain record streams of the transaction framework on the local end, as a
// daemon does on the near end of its link.
//
// LinkServer listens where a cluster's job queue daemon takes the link
// (its address and secure_schedd_port), presents that cluster's
// certificate, takes only a client presenting `peer`'s certificate, and
// hands each transaction to a PeerListener's handler (code, stream at the
// body record).
//
// link_connect() is the client side: a connection to another cluster's
// secure listener with a certificate of the test's choice, answered with
// the local end of its pump (the caller closes it).
#ifndef TESTS_POOL_LINKPEER_H
#define TESTS_POOL_LINKPEER_H

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MultiClusterPool.h"
#include "tests/support/PeerListener.h"

namespace pool {

class LinkPump {
  public:
    // Takes `ssl` (and its socket and context) over.
    LinkPump(SSL_CTX *ctx, SSL *ssl, int net, int local) : _ctx(ctx), _ssl(ssl), _net(net), _local(local) {
        // A record that carries no data (a session ticket the server sends
        // after the handshake) makes the socket readable: a read of it
        // returns then, so that the pump goes back to the local side
        // instead of waiting in the read for data that comes only after
        // what the local side has to send.
        SSL_clear_mode(_ssl, SSL_MODE_AUTO_RETRY);
        _thread = std::thread([this] { run(); });
    }
    ~LinkPump() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        SSL_free(_ssl);
        SSL_CTX_free(_ctx);
        ::close(_net);
        ::close(_local);
    }
    LinkPump(const LinkPump &) = delete;
    LinkPump &operator=(const LinkPump &) = delete;

  private:
    void run() {
        char buf[16384];
        for (;;) {
            if (SSL_pending(_ssl) == 0) {
                struct pollfd p[2] = {{_net, POLLIN, 0}, {_local, POLLIN, 0}};
                const int r = poll(p, 2, 200);
                if (r < 0 || _stop) break;
                if (r == 0) continue;
                if (p[1].revents) {
                    ssize_t n = ::read(_local, buf, sizeof buf);
                    if (n <= 0 || SSL_write(_ssl, buf, static_cast<int>(n)) != n) break;
                    continue;
                }
            }
            int n = SSL_read(_ssl, buf, sizeof buf);
            if (n <= 0 && SSL_get_error(_ssl, n) == SSL_ERROR_WANT_READ) continue;
            if (n <= 0 || !write_all(_local, buf, static_cast<size_t>(n))) break;
        }
        SSL_shutdown(_ssl);
        ::shutdown(_local, SHUT_RDWR);
    }
    static bool write_all(int fd, const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    SSL_CTX *_ctx;
    SSL *_ssl;
    int _net, _local;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

inline bool link_load_keys(SSL_CTX *ctx, const TestKeys &keys) {
    BIO *b = BIO_new_mem_buf(keys.cert_pem.data(), static_cast<int>(keys.cert_pem.size()));
    X509 *cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(keys.key_pem.data(), static_cast<int>(keys.key_pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// The certificate's PEM text.
inline std::string link_peer_pem(SSL *ssl) {
    X509 *c = SSL_get1_peer_certificate(ssl);
    if (!c) return "";
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    std::string pem = bio_string(b);
    BIO_free(b);
    X509_free(c);
    return pem;
}

inline int link_accept_any(int, X509_STORE_CTX *) { return 1; }

// A connection to `address`:`port` presenting `keys`: the local end of its
// pump (kept in `pumps`), or -1.
inline int link_connect(const std::string &address, int port, const TestKeys &keys,
                        std::vector<std::unique_ptr<LinkPump>> &pumps) {
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    SSL *ssl = nullptr;
    if (!link_load_keys(ctx, keys) || ::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        !(ssl = SSL_new(ctx)) || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
        if (ssl) SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
        return -1;
    }
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    pumps.emplace_back(new LinkPump(ctx, ssl, fd, sp[0]));
    return sp[1];
}

class LinkServer {
  public:
    LinkServer(const std::string &address, int port, const TestKeys &mine, const TestKeys &peer,
               PeerListener::Handler handler)
        : _peer_pem(peer.cert_pem), _port(port), _plain(0, std::move(handler)) {
        signal(SIGPIPE, SIG_IGN);
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        _bound = bind(_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 && listen(_fd, 16) == 0;
        _mine = mine;
        _thread = std::thread([this] { acceptLoop(); });
    }
    ~LinkServer() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        ::close(_fd);
        std::lock_guard<std::mutex> g(_m);
        _pumps.clear();
    }
    bool bound() const { return _bound; }
    int port() const { return _port; }
    // Connections refused for another certificate.
    int refused() const { return _refused; }
    int accepted() const { return _accepted; }

  private:
    void acceptLoop() {
        while (!_stop) {
            struct pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(_fd, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }
    void serve(int c) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, link_accept_any);
        struct timeval tv = {10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const bool keys = link_load_keys(ctx, _mine);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (!keys || SSL_accept(ssl) != 1 || link_peer_pem(ssl) != _peer_pem) {
            ++_refused;
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(c);
            return;
        }
        ++_accepted;
        struct timeval none = {0, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        // The plain side: a connection to the handler's listener.
        int local = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(_plain.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(local, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        std::lock_guard<std::mutex> g(_m);
        _pumps.emplace_back(new LinkPump(ctx, ssl, c, local));
    }
    std::string _peer_pem;
    int _port;
    TestKeys _mine;
    PeerListener _plain;
    int _fd = -1;
    bool _bound = false;
    std::atomic<bool> _stop{false};
    std::atomic<int> _refused{0}, _accepted{0};
    std::mutex _m;
    std::vector<std::unique_ptr<LinkPump>> _pumps;
    std::thread _thread;
};

}  // namespace pool

#endif
