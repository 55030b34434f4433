// The central-manager probe's connection: a TCP stream to a host and port.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corv_monitor/xcorv.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"

int do_connect(const char *host, int port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        xcorv_dprintf(D_FULLDEBUG, "do_connect: Can't find host \"%s\".\n", host ? host : "");
        return -1;
    }
    struct sockaddr_in addr;
    memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        cvexcept("%s, file %s, line %d\n", "socket", __FILE__, __LINE__);
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        close(fd);
        cvexcept("%s, file %s, line %d\n", "setsockopt( SO_KEEPALIVE )", __FILE__, __LINE__);
    }
    int r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    if (r != 0) {
        xcorv_dprintf(D_FULLDEBUG, "do_connect: connect returns %d, errno = %d\n", r, errno);
        close(fd);
        return -1;
    }
    return fd;
}
