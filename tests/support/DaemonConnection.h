// Talking to a running daemon as another daemon does: one connection on
// which every transaction is a code record (the sender's MUNGE credential on
// the first one) and the body in a record of its own, and the replies read
// back.
#ifndef TESTS_SUPPORT_DAEMONCONNECTION_H
#define TESTS_SUPPORT_DAEMONCONNECTION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"

namespace pool {

// One connection to a daemon's port as another daemon opens it: every
// transaction is a code record (the credential on the first one) with the
// sender's protocol version, then the body in a record of its own.
class DaemonConnection {
  public:
    // `sender`: the sender's process kind in the route flag; `address`: the
    // daemon's listening address; `source`: the address the connection
    // comes from (another machine of a loopback pool), else the system's
    // choice.
    DaemonConnection(int port, int version = CV_PROTOCOL_VERSION, int sender = CV_KIND_STARTD,
                     const char *address = "127.0.0.1", const char *source = nullptr)
        : _port(port), _version(version), _sender(sender) {
        string err;
        int fd = source ? connect_from(source, address, port)
                        : cv_connect_inet(address, port, SOCK_STREAM, 5000, &err);
        EXPECT_GE(fd, 0) << err.chars() << (source ? source : "");
        if (fd >= 0) {
            _s = new CvConnStream(new FileDesc(fd));
            _s->set_timeout(15000);
        }
    }
    ~DaemonConnection() { delete _s; }
    DaemonConnection(const DaemonConnection &) = delete;
    DaemonConnection &operator=(const DaemonConnection &) = delete;

    // Sends transaction `code` with `body` (raw XDR bytes) as its record.
    bool send(int code, const std::string &body) {
        if (!_s || !_s->position()) return false;
        unsigned flag = (static_cast<unsigned>(_sender) << 28) | (static_cast<unsigned>(CV_KIND_CM) << 24) |
                        static_cast<unsigned>(code);
        _s->encode();
        unsigned magic = CV_CODE_RECORD_MAGIC;
        int version = _version;
        if (!_s->route(magic) || !_s->route(flag) || !_s->route(version)) return false;
        if (_first) {
            string cred, err;
            if (cv_munge_encode(cred, _port, &err) != CV_AUTH_OK) {
                ADD_FAILURE() << "no credential: " << err.chars();
                return false;
            }
            if (!_s->route(cred)) return false;
            _first = false;
        }
        if (!_s->endofrecord(true)) return false;
        if (code == 0) return true;
        if (!body.empty() && !_s->route_bytes(const_cast<char *>(body.data()), body.size())) return false;
        return _s->endofrecord(true) != 0;
    }

    // Reads a reply record's first int; false when none comes (the
    // negotiator closed the connection).
    bool readInt(int &v) {
        if (!_s) return false;
        _s->decode();
        if (!_s->route(v)) return false;
        _s->skiprecord();
        return true;
    }

    // Ends the conversation and answers whether the negotiator wrote
    // nothing more before it closed the connection.
    bool endsWithoutReply() {
        if (!send(0, "")) return true;  // already closed by the negotiator
        int v = 0;
        return !readInt(v);
    }

    // The connection's stream, for replies of another form (null when the
    // connection failed).
    CvConnStream *stream() { return _s; }

  private:
    static int connect_from(const char *source, const char *address, int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }

    int _port;
    int _version;
    int _sender;
    bool _first = true;
    CvConnStream *_s = nullptr;
};

}  // namespace pool

#endif
