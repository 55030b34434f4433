// What every benchmark does before it measures: a temporary installation
// with its own munged, and loopback ports for the daemons it starts.
#ifndef BENCH_BENCHSETUP_H
#define BENCH_BENCHSETUP_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cvapi/process/CvMungeDaemon.h"

namespace bench {

// A loopback port no one listens on right now (bound, read back, closed).
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Waits until the daemon `pid` listens on `port` (true) or has ended, at
// most 10 seconds.
inline bool wait_listening(pid_t pid, int port)
{
    for (int i = 0; i < 500; ++i) {
        if (can_connect(port)) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        usleep(20000);
    }
    return false;
}

// SIGTERM, up to `ms` for the end, then SIGKILL; `pid` becomes -1.
inline void stop_daemon(pid_t &pid, int ms = 5000)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < ms / 20 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) usleep(20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A fresh directory "<tmpl>" with log, spool, execute and comm below it,
// and `munge` started there. Ends the program with 1 when munged cannot
// start.
inline std::string make_installation(const char *prefix, CvMungeDaemon &munge)
{
    std::string tmpl = std::string(prefix) + ".XXXXXX";
    std::string dir = mkdtemp(&tmpl[0]);
    for (const char *d : {"log", "spool", "execute", "comm"}) mkdir((dir + "/" + d).c_str(), 0700);
    if (munge.start(dir.c_str()) != 0) {
        fprintf(stderr, "munged cannot be started: %s\n", munge.error().chars());
        exit(1);
    }
    return dir;
}

}  // namespace bench

#endif
