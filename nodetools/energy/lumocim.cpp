// Stand-in of the energy-management library: the two entry points the
// execution daemon looks up, each one call to the control point named by
// the URL (HcpWire.h). Results:
//   GetPowerMode     0 normal, 1 power saving
//   ChangePowerMode  0 the change is accepted (value 1 saving, 0 normal)
//   the control point's own number when it answers another one
//   -1 refused, -2 wrong user or password, -3 no connection, -4 bad URL
// A control point that drops the connection before it answers ends the
// calling process (abort), the way a faulty library does.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "HcpWire.h"

namespace {

int connect_to(const HcpUrl &u) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    const std::string port = std::to_string(u.port);
    if (getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (struct addrinfo *a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

int call(const char *url, const char *cec, const std::string &request_tail) {
    HcpUrl u;
    if (cec == nullptr || !hcp_parse_url(url, u)) return -4;
    const int fd = connect_to(u);
    if (fd < 0) return -3;
    const std::string hello = "HCP1 " + hcp_encode(u.user) + " " + hcp_encode(u.password) + "\n";
    if (!hcp_write_all(fd, hello) || !hcp_write_all(fd, request_tail)) {
        close(fd);
        return -3;
    }
    std::string answer;
    if (!hcp_read_line(fd, answer)) abort();
    close(fd);
    if (answer.compare(0, 3, "OK ") == 0) return atoi(answer.c_str() + 3);
    if (answer == "DENIED") return -2;
    return -1;
}

}  // namespace

extern "C" int GetPowerMode(char *url, char *cec, char *) {
    if (cec == nullptr) return -4;
    return call(url, cec, "GET " + hcp_encode(cec) + "\n");
}

// A build for tests leaves this entry point out.
#ifndef CV_LUMOCIM_NO_CHANGE
extern "C" int ChangePowerMode(char *url, char *cec, char *, int value) {
    if (cec == nullptr) return -4;
    return call(url, cec, "SET " + hcp_encode(cec) + " " + std::to_string(value ? 1 : 0) + "\n");
}
#endif
