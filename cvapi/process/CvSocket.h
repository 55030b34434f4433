// Socket helpers of the transaction framework: listening sockets for the
// listeners, connected sockets for the outbound queues. Every descriptor is
// close-on-exec. Failures answer -1 with errno set and, when `err` is not
// null, a text for the log line.
#ifndef CVAPI_PROCESS_CVSOCKET_H
#define CVAPI_PROCESS_CVSOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <set>
#include <string>

#include "cvapi/base/cvstring.h"

// Address the TCP and UDP listeners bind: CV_LISTEN_ADDRESS when set (a
// numeric address such as 127.0.0.1), else the machine's address when
// CV_MACHINE_NAME names it, else every address.
string cv_listen_address();
// The machine a daemon runs as: CV_MACHINE_NAME (environment), else ""
// (the host name). Several execution daemons share one host as 127.0.0.2,
// 127.0.0.3 ...: each is known by that name, its listeners bind that
// address and its outgoing TCP connections leave from it.
string cv_machine_name();
// The IPv4 address of that name ("" when unset or unresolvable).
string cv_machine_address();
// Every address (numeric text, IPv4 and IPv6) the name resolves to; none
// when it does not resolve.
std::set<std::string> cv_host_addresses(const char *host);

// Listening TCP (SOCK_STREAM) or UDP (SOCK_DGRAM) socket on `port` (0: a
// free port). The bound port is stored in *bound_port. Answers the
// descriptor.
int cv_open_inet_listener(int port, int socktype, int *bound_port, string *err);
// Listening unix-domain socket at `path` (an old socket file there is
// removed first; any other file is left alone and the call fails). The
// file gets mode 0777 (peers are authenticated by the kernel's peer
// credentials, not by the file's mode) and, when not -1, the owner and
// group given.
int cv_open_unix_listener(const char *path, int socktype, uid_t uid, gid_t gid, string *err);

// A socket of `socktype` connected to host:port (every address the host
// resolves to is tried) or to a unix-domain path, within timeout_ms
// (negative: no bound). For datagram sockets "connected" fixes the peer.
int cv_connect_inet(const char *host, int port, int socktype, int timeout_ms, string *err);
int cv_connect_unix(const char *path, int socktype, int timeout_ms, string *err);

// Addresses of host:port for `socktype`, at most `max`: the count (0 when
// the host does not resolve).
int cv_resolve_inet(const char *host, int port, int socktype, struct sockaddr_storage *out, socklen_t *lens,
                    int max, string *err);

// Finishes a connect on a socket made by the caller (so that another
// thread can interrupt it with shutdown(2)). 0 or -1.
int cv_connect_fd(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms);

// Sets up a connected TCP socket for the daemons' conversations: records
// are small and answered one by one, so none is held back for the
// acknowledgement of the last.
void cv_stream_options(int fd);

#endif
