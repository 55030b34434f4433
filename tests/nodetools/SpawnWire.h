// The execution daemon's side of a remote task start, for tests that play
// the daemon: reading one XDR record and answering one int.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace spawnwire {

// Reads one XDR record (all its fragments) from the socket.
inline bool record(int c) {
    for (;;) {
        unsigned char h[4];
        if (recv(c, h, 4, MSG_WAITALL) != 4) return false;
        const uint32_t mark = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        std::string body(mark & 0x7fffffffu, '\0');
        if (!body.empty() && recv(c, &body[0], body.size(), MSG_WAITALL) != ssize_t(body.size()))
            return false;
        if (mark & 0x80000000u) return true;
    }
}

// Writes one record of the int `v`.
inline bool answer(int c, int v) {
    const uint32_t words[2] = {htonl(0x80000004u), htonl(uint32_t(v))};
    return write(c, words, sizeof words) == ssize_t(sizeof words);
}

}  // namespace spawnwire
