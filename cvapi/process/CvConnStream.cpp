#include "cvapi/process/CvConnStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cvapi/threads/Thread.h"

namespace {

thread_local int t_hold_bound_ms = 0;

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1 when the descriptor is ready for `events` right now.
int ready_now(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

// One read from the socket: what recv answers, errno kept.
const size_t kReadChunk = 65536;

}  // namespace

int cv_conn_set_hold_bound(int ms) {
    int old = t_hold_bound_ms;
    t_hold_bound_ms = ms > 0 ? ms : 0;
    return old;
}

CvConnStream::CvConnStream(FileDesc *fdesc)
    : NetRecordStream(fdesc, true),
      _rec_ops(_xdr.x_ops),
      _at_start(0),
      _in_pos(0),
      _handed(0),
      _received(0),
      _hdr_have(0),
      _frag_left(0),
      _frag_last(0),
      _in_fragment(0),
      _rec_bytes(0),
      _deadline_ms(0),
      _hold_next(0),
      _sent_since_read(0) {
    // Interpose on the record layer's reads, which tell that the current
    // record is no longer untouched; output and the rest go straight
    // through. The inline access needs no watch: after a skip to the next
    // record the record layer has not read that record's first fragment
    // header, so it serves no inline bytes until a read through getlong or
    // getbytes has fetched it. The XDR handle's user field leads back here.
    _ops = *_rec_ops;
    _ops.x_getlong = &CvConnStream::getlong;
    _ops.x_getbytes = &CvConnStream::getbytes;
    _xdr.x_ops = &_ops;
    _xdr.x_public = reinterpret_cast<char *>(this);
}

CvConnStream::~CvConnStream() {
    // Held bytes left (a write not followed by another) go out if the
    // socket takes them at once.
    const int fd = get_fd();
    if (!_held_out.empty() && fd >= 0) {
        ssize_t n = ::send(fd, _held_out.data(), _held_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)n;
    }
    // The record layer's destroy runs in ~NetStream through the handle.
    _xdr.x_ops = _rec_ops;
}

bool_t CvConnStream::getlong(XDR *x, long *v) {
    CvConnStream *s = self(x);
    s->_at_start = 0;
    return s->_rec_ops->x_getlong(x, v);
}

bool_t CvConnStream::getbytes(XDR *x, char *p, u_int n) {
    CvConnStream *s = self(x);
    s->_at_start = 0;
    return s->_rec_ops->x_getbytes(x, p, n);
}

int CvConnStream::skiprecord() {
    int rc = NetRecordStream::skiprecord();
    _at_start = rc ? 1 : 0;
    return rc;
}

int CvConnStream::position() {
    if (_at_start) return 1;
    return skiprecord();
}

// ---- bounds

int CvConnStream::waitBound() const {
    long long bound = -1;
    FileDesc *f = filedesc();
    if (f && f->timeout() > 0) bound = f->timeout();
    if (t_hold_bound_ms > 0 && (bound < 0 || t_hold_bound_ms < bound)) bound = t_hold_bound_ms;
    if (_deadline_ms > 0) {
        long long left = _deadline_ms - monotonic_ms();
        if (left < 0) left = 0;
        if (bound < 0 || left < bound) bound = left;
    }
    return bound > 0x7fffffff ? 0x7fffffff : static_cast<int>(bound);
}

int CvConnStream::waitFor(short events) {
    int fd = get_fd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Called after a read or write that would have blocked: the control
    // goes at once, with no second look at the socket first.
    int released = Thread::hasControl() ? Thread::releaseControlForBlock() : 0;
    int rc;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, waitBound());
        if (r > 0) {
            rc = (p.revents & POLLNVAL) ? -1 : 1;
            if (rc < 0) errno = EBADF;
            break;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            rc = 0;
            break;
        }
        if (errno != EINTR) {
            rc = -1;
            break;
        }
    }
    Thread::regainControlAfterBlock(released);
    return rc;
}

// ---- input

void CvConnStream::take(const char *p, size_t n) {
    if (_in_pos > 0 && _in_pos == _in.size()) {
        _in.clear();
        _in_pos = 0;
    } else if (_in_pos > 65536 && _in_pos * 2 > _in.size()) {
        _in.erase(_in.begin(), _in.begin() + static_cast<long>(_in_pos));
        _in_pos = 0;
    }
    _in.insert(_in.end(), p, p + n);
    // Follow the record marks: a 4-byte header (last-fragment bit and
    // length) before each fragment's bytes.
    size_t i = 0;
    while (i < n) {
        if (!_in_fragment) {
            _hdr[_hdr_have++] = static_cast<unsigned char>(p[i++]);
            ++_rec_bytes;
            if (_hdr_have < 4) continue;
            uint32_t h =
                (uint32_t(_hdr[0]) << 24) | (uint32_t(_hdr[1]) << 16) | (uint32_t(_hdr[2]) << 8) | _hdr[3];
            _hdr_have = 0;
            _frag_last = (h & 0x80000000u) != 0;
            _frag_left = h & 0x7fffffffu;
            _in_fragment = 1;
        } else {
            size_t k = std::min<size_t>(_frag_left, n - i);
            i += k;
            _frag_left -= static_cast<uint32_t>(k);
            _rec_bytes += k;
        }
        if (_in_fragment && _frag_left == 0) {
            _in_fragment = 0;
            if (_frag_last) {
                _ends.push_back(_received + i);
                _rec_bytes = 0;
            }
        }
    }
    _received += n;
}

int CvConnStream::fill(int wait) {
    int fd = get_fd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The peer may wait for what is held before it answers.
    if (!_held_out.empty() && !flushHeld()) return -1;
    // Right after a send the peer's answer is hardly ever there yet: the
    // wait comes first, not a receive that finds nothing.
    if (wait && _sent_since_read && waitFor(POLLIN) <= 0) return -1;
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        _sent_since_read = 0;
        if (n > 0) {
            take(buf, static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait) return -2;
        int r = waitFor(POLLIN);
        if (r <= 0) return -1;
    }
}

int CvConnStream::fillNow() { return fill(0); }

int CvConnStream::recordReady() {
    while (!_ends.empty() && _ends.front() <= _handed) _ends.pop_front();
    return _ends.empty() ? 0 : 1;
}

int CvConnStream::prefetchRecord(size_t max_bytes) {
    while (!recordReady()) {
        if (_rec_bytes >= max_bytes) return 1;
        int r = fill(1);
        if (r <= 0) return 0;
    }
    return 1;
}

int CvConnStream::inputPending() { return heldBytes() > 0 || fillNow() != -2; }

int CvConnStream::read(void *buf, int len) {
    if (len <= 0) return 0;
    if (heldBytes() == 0) {
        int r = fill(1);
        if (r == 0) return 0;
        if (r < 0) return -1;
    }
    // Never past the end of the record being read: the bytes of the next
    // record stay here, where inputPending and recordReady see them.
    size_t n = std::min(static_cast<size_t>(len), heldBytes());
    while (!_ends.empty() && _ends.front() <= _handed) _ends.pop_front();
    if (!_ends.empty()) n = std::min<uint64_t>(n, _ends.front() - _handed);
    memcpy(buf, _in.data() + _in_pos, n);
    _in_pos += n;
    _handed += n;
    return static_cast<int>(n);
}

int CvConnStream::write(const void *buf, int len) {
    const bool hold = _hold_next && len > 0;
    if (hold) _hold_next = 0;
    if (!hold && (_held_out.empty() || len <= 0 || get_fd() < 0)) return writeOut(buf, len);
    // Behind what is held: the next write takes it along, else these bytes
    // and what is held go out together.
    const char *p = static_cast<const char *>(buf);
    _held_out.insert(_held_out.end(), p, p + len);
    if (hold) return len;
    return flushHeld() ? len : -1;
}

int CvConnStream::writeFragment(const void *buf, int len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    if (len > 4 && !(p[0] & 0x80) && !_hold_next &&
        _held_out.size() + static_cast<size_t>(len) <= kGatherBytes && get_fd() >= 0) {
        // Copied as chars: the vector's own type lets the copy be one move.
        const char *c = static_cast<const char *>(buf);
        if (_held_out.capacity() < kGatherBytes) _held_out.reserve(kGatherBytes);
        _held_out.insert(_held_out.end(), c, c + len);
        return len;
    }
    return write(buf, len);
}

int CvConnStream::flushHeld() {
    if (_held_out.empty()) return 1;
    std::vector<char> held;
    held.swap(_held_out);
    const int n = static_cast<int>(held.size());
    const int rc = writeOut(held.data(), n) == n ? 1 : 0;
    // The buffer comes back with its room: a long answer fills it again
    // and again, and grown afresh each time it would be copied as it grows.
    held.clear();
    if (_held_out.empty()) _held_out.swap(held);
    return rc;
}

int CvConnStream::writeOut(const void *buf, int len) {
    FileDesc *f = filedesc();
    int fd = get_fd();
    if (!f || fd < 0) return NetRecordStream::write(buf, len);
    // The descriptor's own wait bound becomes the tighter of ours for this
    // call.
    const int own = f->timeout();
    const int bound = waitBound();
    if (bound >= 0) f->set_timeout(bound > 0 ? bound : 1);
    int n;
    if (!Thread::hasControl()) {
        n = NetRecordStream::write(buf, len);
    } else {
        // Holding the control, the bytes go out without a wait when the
        // socket takes them all; the rest is written with the control
        // given up (also on a descriptor that is no socket and not ready).
        const char *p = static_cast<const char *>(buf);
        ssize_t first = len > 0 ? ::send(fd, p, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
        const int sent = first > 0 ? static_cast<int>(first) : 0;
        if (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK) {
            n = -1;
        } else if (sent == len) {
            n = len;
        } else {
            const int wait = first >= 0 || errno != ENOTSOCK || !ready_now(fd, POLLOUT);
            int released = wait ? Thread::releaseControlForBlock() : 0;
            n = NetRecordStream::write(p + sent, len - sent);
            if (wait) Thread::regainControlAfterBlock(released);
            if (n >= 0) n += sent;
        }
    }
    f->set_timeout(own);
    if (n > 0) _sent_since_read = 1;
    return n;
}
