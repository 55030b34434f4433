// File descriptors (see FileDesc.h).
#include "cvapi/streams/FileDesc.h"

#include "cvapi/process/SingleThread.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A monotonic clock keeps deadlines right when the system time is set. 12 s and 345678901 ns give
// 12345.
long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

FileDesc::FileDesc(int fd) : _fd(fd), _timeout_ms(0), _kind(KIND_UNKNOWN) {}

// After close() or detach() _fd is -1, so nothing is closed twice and a descriptor handed over
// stays open.
FileDesc::~FileDesc() {
    if (_fd >= 0) close();
}

FileDesc *FileDesc::open(const char *path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    // A path never opens a socket: writes go straight to write(2).
    FileDesc *f = new FileDesc(fd);
    f->_kind = KIND_OTHER;
    return f;
}

int FileDesc::pipe(FileDesc *fds[2]) {
    fds[0] = fds[1] = nullptr;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return -1;
    // The kind stays KIND_UNKNOWN, so the first write tries send(2), gets ENOTSOCK and settles on
    // write(2).
    fds[0] = new FileDesc(p[0]);
    fds[1] = new FileDesc(p[1]);
    return 0;
}

int FileDesc::wait_ready(int what, int timeout_ms) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd pfd;
    pfd.fd = _fd;
    pfd.events = (short)(((what & READABLE) ? POLLIN : 0) | ((what & WRITABLE) ? POLLOUT : 0));
    // Fixed once, so that interrupted polls do not restart the bound: with 500 ms and a signal
    // after 200, the next poll gets 300.
    long long deadline = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : 0;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            long long left = deadline - monotonic_ms();
            // Once the deadline has passed, poll still looks once without blocking, so a ready
            // descriptor is reported as ready.
            wait = left > 0 ? (int)left : 0;
        }
        pfd.revents = 0;
        int r = ::poll(&pfd, 1, wait);
        if (r > 0) {
            // poll counts an invalid descriptor as an event, so it has to be told apart from real
            // readiness.
            if (pfd.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The caller keeps deadline_ms across its retries. With a bound of 1000, a first wait at 5000 sets
// 6000, and a second at 5700 may last only 300. Without a bound, wait stays -1 and deadline_ms is
// not touched.
int FileDesc::wait_for(int what, long long &deadline_ms) {
    int wait = -1;
    if (_timeout_ms > 0) {
        long long now = monotonic_ms();
        if (deadline_ms == 0) deadline_ms = now + _timeout_ms;
        long long left = deadline_ms - now;
        wait = left > 0 ? (int)left : 0;
    }
    int r = wait_ready(what, wait);
    if (r > 0) return 1;
    // poll sets no errno when its time runs out.
    if (r == 0) errno = ETIMEDOUT;
    return -1;
}

ssize_t FileDesc::read(void *buf, size_t len) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    long long deadline = 0;
    bool waited = false;
    for (;;) {
        // With a bound set, the wait comes first, because read(2) on a blocking descriptor would
        // wait without limit. With no bound, poll is used only after EAGAIN.
        if (_timeout_ms > 0 && !waited) {
            if (wait_for(READABLE, deadline) < 0) return -1;
            waited = true;
        }
        ssize_t n = ::read(_fd, buf, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (!would_block(errno)) return -1;
        // Readiness can be gone by the time of the read; the new wait counts against the same
        // deadline.
        if (wait_for(READABLE, deadline) < 0) return -1;
        waited = true;
    }
}

// Same loop as read(): wait first when bounded, restart after EINTR, and hold all waits to one
// deadline.
ssize_t FileDesc::recvfrom(void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    long long deadline = 0;
    bool waited = false;
    for (;;) {
        if (_timeout_ms > 0 && !waited) {
            if (wait_for(READABLE, deadline) < 0) return -1;
            waited = true;
        }
        ssize_t n = ::recvfrom(_fd, buf, len, flags, from, fromlen);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (!would_block(errno)) return -1;
        if (wait_for(READABLE, deadline) < 0) return -1;
        waited = true;
    }
}

// One write attempt: send(2) on sockets (no SIGPIPE; no blocking when a
// time-out bounds the call), write(2) on everything else.
ssize_t FileDesc::write_some(const void *buf, size_t len, int flags) {
    if (_kind != KIND_OTHER) {
        // MSG_DONTWAIT makes a full socket buffer answer EAGAIN, which brings the caller back to
        // wait_for, where the bound applies.
        int f = flags | MSG_NOSIGNAL | (_timeout_ms > 0 ? MSG_DONTWAIT : 0);
        ssize_t n = ::send(_fd, buf, len, f);
        // The first attempt settles the kind, and later calls rely on it. ENOTSOCK is the one
        // error that leads on to write(2).
        if (n >= 0 || errno != ENOTSOCK) {
            _kind = KIND_SOCKET;
            return n;
        }
        if (flags != 0) return -1;  // socket flags on a non-socket: ENOTSOCK
        _kind = KIND_OTHER;
    }
    return ::write(_fd, buf, len);
}

ssize_t FileDesc::write(const void *buf, size_t len) { return send(buf, len, 0); }

// Continues after partial writes: if 4000 of 10000 bytes are taken, the next attempt offers 6000
// from p + 4000. Progress does not renew the deadline. With len 0 the loop never runs, so no
// system call is made and the answer is 0.
ssize_t FileDesc::send(const void *buf, size_t len, int flags) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    long long deadline = 0;
    while (done < len) {
        ssize_t n = write_some(p + done, len - done, flags);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) {
            if (wait_for(WRITABLE, deadline) < 0) return -1;
            continue;
        }
        // A count of 0 sets no errno, so one is supplied; trying again could loop forever.
        if (n == 0) errno = EIO;
        return -1;
    }
    return (ssize_t)len;
}

ssize_t FileDesc::sendto(const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!to || tolen == 0) {
        to = nullptr;
        tolen = 0;
    }
    long long deadline = 0;
    // Loops only to retry, not to send a remainder: the first count that sendto(2) gives is
    // returned, even if it is below len.
    for (;;) {
        int f = flags | MSG_NOSIGNAL | (_timeout_ms > 0 ? MSG_DONTWAIT : 0);
        ssize_t n = ::sendto(_fd, buf, len, f, to, tolen);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (!would_block(errno)) return -1;
        if (wait_for(WRITABLE, deadline) < 0) return -1;
    }
}

off_t FileDesc::lseek(off_t offset, int whence) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::lseek(_fd, offset, whence);
}

int FileDesc::ftruncate(off_t length) {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    int r;
    do {
        r = ::ftruncate(_fd, length);
    } while (r < 0 && errno == EINTR);
    return r;
}

int FileDesc::sync() {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fsync(_fd);
}

int FileDesc::close() {
    if (_fd < 0) {
        errno = EBADF;
        return -1;
    }
    int fd = _fd;
    // Cleared before close(2), so whatever that answers, a second close() gets EBADF instead of
    // hitting a reused number.
    _fd = -1;
    _kind = KIND_UNKNOWN;
    // A readiness registration dies with the descriptor (its number may be
    // reused at once).
    if (SingleThread::enabled()) SingleThread::unregister_fd(fd);
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return ::close(fd);
}

// Unlike close(), this does not call unregister_fd, so a registration made through register_fd is
// left as it is.
int FileDesc::detach() {
    int fd = _fd;
    _fd = -1;
    _kind = KIND_UNKNOWN;
    return fd;
}

int FileDesc::register_fd(void (*callback)(void *), void *arg) {
    return SingleThread::register_fd(_fd, callback, arg);
}
