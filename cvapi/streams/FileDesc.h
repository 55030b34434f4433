// An open file descriptor: file, pipe end or socket. The object owns the
// descriptor and closes it when it is deleted, unless it was detached.
//
// Results follow the system calls: a count or 0 on success, -1 on failure
// with errno set. Every call restarts after EINTR, and waits (poll) when a
// non-blocking descriptor is not ready, so callers see neither EINTR nor
// EAGAIN. With a time-out set, a wait that lasts longer fails with
// ETIMEDOUT.
//
// Writes to a socket never raise SIGPIPE (a closed peer gives EPIPE); on a
// pipe the process's SIGPIPE disposition applies.
//
// One thread at a time; closing while another thread reads is the caller's
// race to avoid.
#ifndef CVAPI_STREAMS_FILEDESC_H
#define CVAPI_STREAMS_FILEDESC_H

#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
  public:
    enum Readiness { READABLE = 1, WRITABLE = 2 };

    // Takes ownership of fd (-1: no descriptor).
    explicit FileDesc(int fd = -1);
    virtual ~FileDesc();
    FileDesc(const FileDesc &) = delete;
    FileDesc &operator=(const FileDesc &) = delete;

    // open(2) with O_CLOEXEC added; null on failure (errno set).
    static FileDesc *open(const char *path, int flags, mode_t mode = 0);
    // A pipe (close-on-exec): fds[0] the read end, fds[1] the write end.
    // 0 on success, -1 (both null) on failure.
    static int pipe(FileDesc *fds[2]);

    int fd() const { return _fd; }

    // One read of up to len bytes once the descriptor is readable: the
    // count, 0 at end of file, -1 on failure.
    ssize_t read(void *buf, size_t len);
    // Writes all len bytes: len, or -1 (some bytes may have gone out).
    ssize_t write(const void *buf, size_t len);
    // send(2) of all len bytes (one datagram on a datagram socket).
    ssize_t send(const void *buf, size_t len, int flags);
    // sendto(2) of one datagram: the count sent; a null or zero-length
    // address sends on a connected socket.
    ssize_t sendto(const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen);
    // recvfrom(2) once the descriptor is readable. from/fromlen may be null.
    ssize_t recvfrom(void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen);

    off_t lseek(off_t offset, int whence);
    int ftruncate(off_t length);
    int sync();  // fsync(2)

    // Waits until the descriptor is ready for `what` (READABLE, WRITABLE or
    // both): 1 ready (also on hang-up or error, which the next call then
    // reports), 0 when timeout_ms passed (negative: no bound), -1 on failure.
    int wait_ready(int what, int timeout_ms);

    // Has the single-threaded dispatcher call callback(arg) once, when the
    // descriptor becomes readable (SingleThread::register_fd): 0, or -1
    // when no descriptor is open.
    int register_fd(void (*callback)(void *), void *arg);

    // Closes the descriptor: close(2)'s result; -1 (EBADF) when none is open.
    int close();
    // Hands the descriptor to the caller, who closes it from now on.
    // Answers it (-1 when none).
    int detach();

    // Bound in milliseconds on each wait inside read, write, send, sendto and
    // recvfrom (0 or negative: wait as long as it takes). For write and send
    // the bound covers the whole call (on sockets; a write into a full pipe
    // in blocking mode waits in the kernel).
    void set_timeout(int ms) { _timeout_ms = ms; }
    int timeout() const { return _timeout_ms; }

  private:
    enum Kind { KIND_UNKNOWN, KIND_SOCKET, KIND_OTHER };

    // Waits for `what` within the per-operation bound, counted from
    // `deadline_ms` (a monotonic time in ms; 0: start a fresh bound).
    // 1 ready, -1 (errno ETIMEDOUT or the poll error) otherwise.
    int wait_for(int what, long long &deadline_ms);
    ssize_t write_some(const void *buf, size_t len, int flags);

    int _fd;
    int _timeout_ms;
    Kind _kind;
};

#endif
