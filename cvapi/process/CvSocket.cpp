/*
 * Opens listening and connected sockets for IPv4, IPv6 and unix-domain addresses. The listener
 * functions choose an address, bind and, for streams, listen; the connect functions build or
 * resolve an address and pass each new descriptor to cv_connect_fd, which bounds the wait.
 * Functions that return a descriptor give it to the caller, or close it and return -1 with errno
 * kept from the step that failed. CV_LISTEN_ADDRESS and CV_MACHINE_NAME steer which local address
 * is used, so that one host can act as several machines.
 */
#include "cvapi/process/CvSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Formatting may change errno, so it is saved and put back; callers go on to read it after this
// call. A null err asks for no text.
void set_err(string *err, const char *what) {
    if (!err) return;
    int e = errno;
    err->sprintf("%s: %s", what, strerror(e));
    errno = e;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Accepts a path only if it fits with its terminating NUL; null, empty and too long all give
// ENAMETOOLONG. The length covers the family field, the path and the NUL: on Linux "/tmp/s" gives
// 2 + 6 + 1 = 9.
int fill_unix_addr(const char *path, struct sockaddr_un &sun, socklen_t &len) {
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    size_t n = path ? strlen(path) : 0;
    if (n == 0 || n >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sun.sun_path, path, n);
    len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
    return 0;
}

}  // namespace

// An explicit CV_LISTEN_ADDRESS wins over the machine's own address. An empty result makes
// cv_open_inet_listener bind to all IPv4 interfaces.
string cv_listen_address() {
    const char *a = getenv("CV_LISTEN_ADDRESS");
    if (a && *a) return string(a);
    return cv_machine_address();
}

string cv_machine_name() {
    const char *n = getenv("CV_MACHINE_NAME");
    return string(n && *n ? n : "");
}

// Answers the host's numeric addresses, IPv4 and IPv6, each once; the set is empty for a null,
// empty or unresolvable name.
std::set<std::string> cv_host_addresses(const char *host) {
    std::set<std::string> out;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (host == nullptr || *host == '\0' || getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (struct addrinfo *p = res; p != nullptr; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        const void *a = p->ai_family == AF_INET
                            ? (const void *)&((struct sockaddr_in *)p->ai_addr)->sin_addr
                            : (const void *)&((struct sockaddr_in6 *)p->ai_addr)->sin6_addr;
        if (inet_ntop(p->ai_family, a, buf, sizeof buf) != nullptr) out.insert(buf);
    }
    freeaddrinfo(res);
    return out;
}

// Takes the first IPv4 address the resolver gives for the machine name; empty when no name is set
// or it does not resolve.
string cv_machine_address() {
    const string name = cv_machine_name();
    if (name.empty()) return string();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name.chars(), nullptr, &hints, &res) != 0 || res == nullptr) return string();
    char text[INET6_ADDRSTRLEN] = "";
    getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(res);
    return string(text);
}

int cv_open_inet_listener(int port, int socktype, int *bound_port, string *err) {
    string addr_text = cv_listen_address();
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len = 0;
    int family = AF_INET;
    if (!addr_text.empty()) {
        struct sockaddr_in *in4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        // Both views share the zeroed storage. inet_pton writes nothing when the text does not
        // parse, so the IPv6 attempt still starts from zeros.
        if (inet_pton(AF_INET, addr_text.chars(), &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof *in4;
        } else if (inet_pton(AF_INET6, addr_text.chars(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof *in6;
            family = AF_INET6;
        } else {
            errno = EINVAL;
            set_err(err, "bad CV_LISTEN_ADDRESS");
            return -1;
        }
    } else {
        struct sockaddr_in *in4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in4;
    }
    int fd = socket(family, socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket");
        return -1;
    }
    // A stream listener takes its port again at once after a stop or a
    // kill (connections of the last run may linger in TIME_WAIT); the bind
    // still fails when another process listens there. Not on a datagram
    // port, where the option would let two daemons share it silently.
    if (socktype == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        set_err(err, "bind");
        // close may overwrite errno, so the bind error is carried across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (socktype == SOCK_STREAM && ::listen(fd, 128) != 0) {
        set_err(err, "listen");
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    struct sockaddr_storage got;
    socklen_t glen = sizeof got;
    // With port 0 the kernel picks a free port, and this is how the caller learns which one.
    if (bound_port && getsockname(fd, reinterpret_cast<struct sockaddr *>(&got), &glen) == 0) {
        if (got.ss_family == AF_INET)
            *bound_port = ntohs(reinterpret_cast<struct sockaddr_in *>(&got)->sin_port);
        else
            *bound_port = ntohs(reinterpret_cast<struct sockaddr_in6 *>(&got)->sin6_port);
    }
    return fd;
}

int cv_open_unix_listener(const char *path, int socktype, uid_t uid, gid_t gid, string *err) {
    struct sockaddr_un sun;
    socklen_t len;
    if (fill_unix_addr(path, sun, len) != 0) {
        set_err(err, "socket path");
        return -1;
    }
    struct stat st;
    // bind fails on a path that exists, so a socket left by an earlier run is removed first. lstat
    // does not follow links, so a symbolic link counts as "not a socket" and is left alone.
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            set_err(err, "path exists and is not a socket");
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket");
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sun), len) != 0) {
        set_err(err, "bind");
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // The umask may have narrowed the mode bind gave the socket, and on Linux connecting needs
    // write permission on it. Mode and owner are set before listen, so no stream peer gets in
    // earlier.
    chmod(path, 0777);
    // chown leaves an id of -1 unchanged, so either one can be set alone.
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
        if (chown(path, uid, gid) != 0) {
            // Not fatal: peers are authenticated by their credentials.
        }
    }
    if (socktype == SOCK_STREAM && ::listen(fd, 128) != 0) {
        set_err(err, "listen");
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Makes the kernel attach the sender's pid, uid and gid to each datagram received; a datagram
    // socket has no connection whose peer could be asked.
    if (socktype == SOCK_DGRAM) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    }
    return fd;
}

// Fills out and lens in the resolver's order and returns how many were stored, at most max; both
// arrays need room for that many. 0 means failure. Resolver errors have their own codes, so errno
// is set to EHOSTUNREACH for callers that look only there.
int cv_resolve_inet(const char *host, int port, int socktype, struct sockaddr_storage *out, socklen_t *lens,
                    int max, string *err) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    struct addrinfo *res = nullptr;
    char portbuf[16];
    snprintf(portbuf, sizeof portbuf, "%d", port);
    int rc = getaddrinfo(host && *host ? host : "localhost", portbuf, &hints, &res);
    if (rc != 0) {
        if (err) err->sprintf("cannot resolve %s: %s", host ? host : "", gai_strerror(rc));
        errno = EHOSTUNREACH;
        return 0;
    }
    int n = 0;
    for (struct addrinfo *ai = res; ai && n < max; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
        memcpy(&out[n], ai->ai_addr, ai->ai_addrlen);
        lens[n] = ai->ai_addrlen;
        ++n;
    }
    freeaddrinfo(res);
    return n;
}

void cv_stream_options(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects in non-blocking mode so that poll can bound the wait, then restores the old flags. A
// negative timeout_ms waits without limit; with 0 only a connect that completes at once succeeds.
// On failure the descriptor may still be non-blocking, and the callers here close it.
int cv_connect_fd(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms) {
    if (addr->sa_family == AF_INET) {
        // A machine named by CV_MACHINE_NAME speaks from its own address.
        static const string source = cv_machine_address();
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        if (!source.empty() && inet_pton(AF_INET, source.chars(), &from.sin_addr) == 1) {
            from.sin_family = AF_INET;
            // Port 0 lets the kernel choose the source port. The result is ignored: if the bind
            // fails, the kernel picks the source address as well.
            bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from);
        }
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc = connect(fd, addr, len);
    // After EINTR the connection attempt goes on in the background, just as with EINPROGRESS, so
    // both are waited for below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return -1;
    if (rc != 0) {
        long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
        for (;;) {
            struct pollfd p = {fd, POLLOUT, 0};
            int wait = -1;
            if (timeout_ms >= 0) {
                // Recomputed on every round, so interruptions do not stretch the limit: with 5000
                // ms and a signal after 2000, the next poll waits 3000. A poll that times out
                // comes back here to get ETIMEDOUT.
                long long left = deadline - now_ms();
                if (left <= 0) {
                    errno = ETIMEDOUT;
                    return -1;
                }
                wait = static_cast<int>(left);
            }
            int pr = poll(&p, 1, wait);
            if (pr < 0 && errno == EINTR) continue;
            if (pr < 0) return -1;
            if (pr == 0) continue;
            // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return -1;
            if (soerr != 0) {
                errno = soerr;
                return -1;
            }
            if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLOUT)) {
                errno = ECONNREFUSED;
                return -1;
            }
            break;
        }
    }
    return fcntl(fd, F_SETFL, flags);
}

// Tries up to 8 resolved addresses in order and returns the first that connects. timeout_ms
// applies to each address, so three silent ones at 5000 ms take about 15 s. Text in err may come
// from an earlier failed address even when a descriptor is returned, so only -1 signals failure.
int cv_connect_inet(const char *host, int port, int socktype, int timeout_ms, string *err) {
    struct sockaddr_storage addrs[8];
    socklen_t lens[8];
    int n = cv_resolve_inet(host, port, socktype, addrs, lens, 8, err);
    if (n == 0) return -1;
    for (int i = 0; i < n; ++i) {
        int fd = socket(addrs[i].ss_family, socktype | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (cv_connect_fd(fd, reinterpret_cast<struct sockaddr *>(&addrs[i]), lens[i], timeout_ms) == 0) {
            if (socktype == SOCK_STREAM) cv_stream_options(fd);
            return fd;
        }
        set_err(err, "connect");
        int e = errno;
        close(fd);
        errno = e;
    }
    return -1;
}

int cv_connect_unix(const char *path, int socktype, int timeout_ms, string *err) {
    struct sockaddr_un sun;
    socklen_t len;
    if (fill_unix_addr(path, sun, len) != 0) {
        set_err(err, "socket path");
        return -1;
    }
    int fd = socket(AF_UNIX, socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_err(err, "socket");
        return -1;
    }
    if (cv_connect_fd(fd, reinterpret_cast<struct sockaddr *>(&sun), len, timeout_ms) != 0) {
        set_err(err, "connect");
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
