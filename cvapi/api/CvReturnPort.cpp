// The commands' return port (see CvReturnPort.h).
#include "cvapi/api/CvReturnPort.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"

namespace {

// A peer has this long to send a whole transaction once it began one.
const int kRecordMs = 10000;

// A steady clock keeps the deadline in waitFor unmoved when the system's time of day is changed.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CvReturnPort::CvReturnPort() : _fd(-1), _port(0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so bind picks a free one and getsockname reads it back
    // into the same structure.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        // Taken before close, which may change errno.
        _why = strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    _fd = fd;
    _port = ntohs(a.sin_port);
}

CvReturnPort::~CvReturnPort() {
    while (!_conns.empty()) closeConn(_conns.size() - 1);
    if (_fd >= 0) close(_fd);
}

// Erasing moves every later connection down one index, so loops that call this count downwards.
void CvReturnPort::closeConn(size_t i) {
    delete _conns[i].s;  // closes the socket
    _conns.erase(_conns.begin() + static_cast<long>(i));
}

int cv_read_daemon_code_record(CvConnStream &s, bool &authenticated, int port, const char **refusal) {
    if (refusal) *refusal = nullptr;
    if (!s.position()) return -1;
    s.decode();
    unsigned flag = 0;
    int version = 0;
    string cred;
    // A credential is asked for only until the connection is authenticated; later records rely on
    // the flag that the caller keeps per connection.
    if (cv_read_code_record(s, flag, version, authenticated ? 0 : 1, cred) != 1) return -1;
    s.skiprecord();
    if (!authenticated) {
        CvIdentity id;
        const int rc = cv_munge_decode(cred.chars(), port, id);
        if (rc != CV_AUTH_OK || !cv_is_daemon_identity(id)) {
            if (refusal) *refusal = rc != CV_AUTH_OK ? cv_auth_result_text(rc) : "not a daemon identity";
            return -1;
        }
        authenticated = true;
    }
    // The low 24 bits are the transaction code and the kinds above them are dropped: 0x1200005d
    // gives 93. The result can't be negative, so -1 stays free for failure.
    return static_cast<int>(flag & 0xffffff);
}

int CvReturnPort::serve(Conn &c, int code, Element *into, Element **made) {
    CvConnStream &s = *c.s;
    const int got = cv_read_daemon_code_record(s, c.authenticated, _port, nullptr);
    if (got <= 0) return -1;  // refused, or the end of the peer's transmission
    if (!s.position()) return -1;
    s.decode();
    int decoded = 0;
    if (got == code && made) {
        Element *e = nullptr;
        decoded = Element::route_decode(s, e) && e;
        if (decoded)
            *made = e;
        else if (e)
            e->deallocate();
    } else {
        // A transaction of another code leaves the element null, so its body is skipped undecoded
        // and answered with 0.
        Element *e = got == code ? into : nullptr;
        // The decoder takes the pointer by reference, so success also requires that it still
        // points to the caller's element.
        decoded = e && Element::route_decode(s, e) && e == into;
    }
    s.skiprecord();
    s.encode();
    int ack = decoded ? 1 : 0;
    // A decoded answer counts even when its acknowledgement can't be sent. Without one, the failed
    // send closes the connection.
    if (!s.route(ack) || !s.endofrecord(true)) return decoded ? 1 : -1;
    return decoded ? 1 : 0;
}

int CvReturnPort::wait(int code, Element *into, int ms) { return waitFor(code, into, nullptr, ms); }

int CvReturnPort::waitNew(int code, Element *&out, int ms) {
    out = nullptr;
    return waitFor(code, nullptr, &out, ms);
}

int CvReturnPort::waitFor(int code, Element *into, Element **made, int ms) {
    if (_fd < 0) return -1;
    const long long end = now_ms() + (ms < 0 ? 0 : ms);
    for (;;) {
        // What a connection's buffer already holds is served before any wait.
        for (size_t i = _conns.size(); i-- > 0;) {
            // poll sees only the socket, so bytes already read into the stream's buffer would not
            // wake it.
            if (_conns[i].s->heldBytes() == 0) continue;
            int r = serve(_conns[i], code, into, made);
            if (r < 0)
                closeConn(i);
            else if (r == 1)
                return 1;
        }
        long long left = end - now_ms();
        if (left < 0) return 0;
        std::vector<pollfd> fds;
        fds.push_back({_fd, POLLIN, 0});
        for (const Conn &c : _conns) fds.push_back({c.fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0) {
            // An interrupted poll starts over, and the time left is worked out again from the
            // fixed end.
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        // Connections first, in the order they came, then new ones.
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Conn &c = _conns[i - 1];
            // poll promises only some bytes, so the timeout limits the wait for the rest of the
            // transaction.
            c.s->set_timeout(kRecordMs);
            int r = serve(c, code, into, made);
            if (r < 0) {
                closeConn(i - 1);
            } else if (r == 1) {
                return 1;
            }
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // The new connection starts unauthenticated and is first served in a later turn of the
            // loop.
            if (c >= 0) _conns.push_back({new CvConnStream(new FileDesc(c)), c, false});
        }
    }
}
