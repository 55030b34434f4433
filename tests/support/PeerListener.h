// The listener of a daemon played by a test: a loopback port (a free one
// when none is given), one thread per connection, and for every
// transaction on it the code from its code record handed to the handler
// with the stream positioned at the body record. The handler reads the
// body and answers; false ends the connection. The end of transmission
// (code 0) ends it too. A listener made with a CredentialHandler also gets
// the MUNGE credential of the connection's first code record (empty when
// it carried none), for peers that decide by the sender's identity.
#ifndef TESTS_SUPPORT_PEERLISTENER_H
#define TESTS_SUPPORT_PEERLISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"

namespace pool {

// What played daemons say and take: one int reply (end of record), and
// one file transfer into `out` (its bytes).
inline bool peer_reply(CvConnStream &s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(true);
}
inline bool peer_receive_file(CvConnStream &s, std::string &out) {
    s.decode();
    if (!s.position()) return false;
    char tmpl[] = "/tmp/corvane-peerfile.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    FileDesc f(fd);
    NetFile nf(tmpl, &f, &s);
    bool ok = nf.receiveFile() >= 0;
    out.clear();
    lseek(fd, 0, SEEK_SET);
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    unlink(tmpl);
    return ok;
}

// Accepts connections on the listening socket `fd` until `stop`, each
// served by `serve(fd)` in a thread of its own; joins them at the end.
inline void accept_connections(int fd, const std::atomic<bool> &stop, const std::function<void(int)> &serve) {
    std::vector<std::thread> conns;
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) conns.emplace_back([&serve, c] { serve(c); });
    }
    for (std::thread &t : conns) t.join();
}

// The transactions of one connection (the stream owns `fd`): each code
// record read (the first one's credential too when `credentials`), then
// the handler with the code, the stream at the body record and that
// credential; ends at the end of transmission, a false answer, an idle
// `timeout_ms` or `stop`.
inline void serve_connection(
    int fd, const std::function<bool(int code, CvConnStream &s, const string &credential)> &handler,
    bool credentials, const std::atomic<bool> &stop, int timeout_ms = 2000) {
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(timeout_ms);
    string first;  // the connection's credential
    bool have_first = false;
    while (!stop) {
        if (!s.position()) return;
        s.decode();
        unsigned flag = 0;
        int version = 0;
        string cred;
        if (cv_read_code_record(s, flag, version, credentials && !have_first ? 1 : 0, cred) != 1) return;
        s.skiprecord();
        if (!have_first) {
            first = cred;
            have_first = true;
        }
        const int code = static_cast<int>(flag & 0xffffff);
        if (code == 0 || !s.position()) return;  // the queue's end of transmission
        s.decode();
        if (!handler(code, s, first)) return;
    }
}

class PeerListener {
  public:
    typedef std::function<bool(int code, CvConnStream &s)> Handler;
    typedef std::function<bool(int code, CvConnStream &s, const string &credential)> CredentialHandler;

    // `address`: the loopback address to listen on (127.0.0.1 when null).
    PeerListener(int want_port, Handler handler, const char *address = nullptr)
        : PeerListener(want_port, CredentialHandler([handler](int code, CvConnStream &s, const string &) {
                           return handler(code, s);
                       }),
                       address, false) {}
    PeerListener(int want_port, CredentialHandler handler, const char *address = nullptr,
                 bool credentials = true)
        : _handler(std::move(handler)), _credentials(credentials) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (address) inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(want_port));
        bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(_fd, 16);
        _thread = std::thread([this] { acceptLoop(); });
    }
    ~PeerListener() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        close(_fd);
    }
    PeerListener(const PeerListener &) = delete;
    PeerListener &operator=(const PeerListener &) = delete;

    bool stopping() const { return _stop; }

    int port = 0;

  private:
    void acceptLoop() {
        accept_connections(_fd, _stop, [this](int c) { serve_connection(c, _handler, _credentials, _stop); });
    }

    CredentialHandler _handler;
    bool _credentials = false;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace pool

#endif
