// The central manager of another cluster played by the test over the
// secure link: a TLS listener on the cluster's machine and secure port
// that presents the cluster's certificate, and for every transaction on a
// connection hands the code and the stream (positioned at the body record)
// to the handler, as PeerListener does for plain connections. The TLS
// session is moved through a local socket pair, so the handler reads and
// writes records with the ordinary stream classes.
//
//   pool::ClusterLinkListener b(mc.cluster("B").address, mc.cluster("B").secure_cm_port,
//                               mc.cluster("B").keys, handler);
#ifndef TESTS_POOL_CLUSTERLINKPEER_H
#define TESTS_POOL_CLUSTERLINKPEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MultiClusterPool.h"
#include "tests/support/PeerListener.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"

namespace pool {

class ClusterLinkListener {
  public:
    typedef std::function<bool(int code, CvConnStream &s)> Handler;

    ClusterLinkListener(const std::string &address, int port, const TestKeys &keys, Handler handler)
        : _handler(std::move(handler)) {
        signal(SIGPIPE, SIG_IGN);
        _ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        // The client's certificate is asked for (the link is mutual) but
        // not judged: the test trusts its negotiator.
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
        BIO *cb = BIO_new_mem_buf(keys.cert_pem.data(), static_cast<int>(keys.cert_pem.size()));
        X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO *kb = BIO_new_mem_buf(keys.key_pem.data(), static_cast<int>(keys.key_pem.size()));
        EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        _ok =
            cert && key && SSL_CTX_use_certificate(_ctx, cert) == 1 && SSL_CTX_use_PrivateKey(_ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);

        _fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        _ok = _ok && bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(_fd, 16) == 0;
        _thread = std::thread([this] { acceptLoop(); });
    }
    ~ClusterLinkListener() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        close(_fd);
        SSL_CTX_free(_ctx);
    }
    ClusterLinkListener(const ClusterLinkListener &) = delete;
    ClusterLinkListener &operator=(const ClusterLinkListener &) = delete;

    // The certificate was loaded and the port is ours.
    bool ok() const { return _ok; }

  private:
    void acceptLoop() {
        accept_connections(_fd, _stop, [this](int c) { link(c); });
    }

    // The TLS session of one connection, its plain bytes through a socket
    // pair whose near end the transactions are read from.
    void link(int net) {
        SSL *ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, net);
        int pair[2] = {-1, -1};
        if (SSL_accept(ssl) != 1 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            SSL_free(ssl);
            close(net);
            return;
        }
        std::atomic<bool> done{false};
        std::thread served([&] {
            serve(pair[0]);  // the stream closes the near end
            done = true;
        });
        char buf[16384];
        while (!done && !_stop) {
            pollfd p[2] = {{net, POLLIN, 0}, {pair[1], POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && poll(p, 2, 50) <= 0) continue;
            if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                if (write(pair[1], buf, static_cast<size_t>(n)) != n) break;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(pair[1], buf, sizeof buf);
                if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
            }
        }
        shutdown(pair[1], SHUT_RDWR);
        served.join();
        close(pair[1]);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(net);
    }

    void serve(int fd) {
        serve_connection(
            fd, [this](int code, CvConnStream &st, const string &) { return _handler(code, st); }, false,
            _stop, 5000);
    }

    Handler _handler;
    SSL_CTX *_ctx = nullptr;
    int _fd = -1;
    bool _ok = false;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace pool

#endif
