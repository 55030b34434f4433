// Record streams over a descriptor (see NetRecordStream.h).
#include "cvapi/streams/NetRecordStream.h"

#include <cerrno>
#include <cstring>

#include "cvapi/streams/CvMemStream.h"

NetRecordStream::NetRecordStream(FileDesc *fdesc, bool owns_fdesc, int sendsize, int recvsize)
    : NetStream(sendsize, recvsize), _fdesc(fdesc), _owns_fdesc(owns_fdesc), _peer_len(0) {
    memset(&_peer, 0, sizeof(_peer));
    if (_fdesc) _timeout_ms = _fdesc->timeout();
}

NetRecordStream::~NetRecordStream() {
    if (_owns_fdesc) delete _fdesc;
    _fdesc = nullptr;
}

int NetRecordStream::get_fd() { return _fdesc ? _fdesc->fd() : -1; }

int NetRecordStream::detach_fd() { return _fdesc ? _fdesc->detach() : -1; }

void NetRecordStream::set_timeout(int ms) {
    _timeout_ms = ms;
    if (_fdesc) _fdesc->set_timeout(ms);
}

namespace {
// Lengths come from callers as int; a negative one moves nothing.
inline bool bad_len(int len) {
    if (len >= 0) return false;
    errno = EINVAL;
    return true;
}
}  // namespace

int NetRecordStream::read(void *buf, int len) {
    if (!_fdesc || bad_len(len)) return -1;
    return (int)_fdesc->read(buf, (size_t)len);
}

int NetRecordStream::write(const void *buf, int len) {
    if (!_fdesc || bad_len(len)) return -1;
    return (int)_fdesc->write(buf, (size_t)len);
}

int NetRecordStream::send(const void *buf, int len) {
    if (!_fdesc || bad_len(len)) return -1;
    return (int)_fdesc->send(buf, (size_t)len, 0);
}

int NetRecordStream::recvfrom(void *buf, int len) {
    if (!_fdesc || bad_len(len)) return -1;
    // The length field is in and out: room first, the sender's length after.
    _peer_len = sizeof(_peer);
    ssize_t n =
        _fdesc->recvfrom(buf, (size_t)len, 0, reinterpret_cast<struct sockaddr *>(&_peer), &_peer_len);
    if (n < 0) _peer_len = 0;
    return (int)n;
}

int NetRecordStream::sendto(const void *buf, int len) {
    if (!_fdesc || bad_len(len)) return -1;
    return (int)_fdesc->sendto(buf, (size_t)len, 0, peer(), _peer_len);
}

void NetRecordStream::set_peer(const struct sockaddr *addr, socklen_t len) {
    if (!addr || len == 0 || len > sizeof(_peer)) {
        _peer_len = 0;
        return;
    }
    memcpy(&_peer, addr, len);
    _peer_len = len;
}

int NetRecordStream::send_datagram(const CvMemStream &record) {
    if (!_fdesc || record.size() > (size_t)0x7fffffff) return 0;
    ssize_t n = _fdesc->sendto(record.data(), record.size(), 0, peer(), _peer_len);
    return n >= 0 && (size_t)n == record.size() ? 1 : 0;
}

int NetRecordStream::receive_datagram(CvMemStream &record, size_t max_len) {
    if (!_fdesc) return 0;
    if (max_len == 0 || max_len > (size_t)0x7fffffff) max_len = MAX_DATAGRAM;
    // One byte of room beyond the limit, and MSG_TRUNC for the real length:
    // a longer datagram is seen as such and refused.
    char *buf = record.prepare_load(max_len + 1);
    if (!buf) return 0;
    _peer_len = sizeof(_peer);
    ssize_t n = _fdesc->recvfrom(buf, max_len + 1, MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&_peer),
                                 &_peer_len);
    if (n < 0 || (size_t)n > max_len) {
        if (n < 0) _peer_len = 0;
        record.finish_load(0);
        record.set_good(false);
        return 0;
    }
    record.finish_load((size_t)n);
    return 1;
}
