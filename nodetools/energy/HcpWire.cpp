// The energy stand-ins' line protocol (see HcpWire.h).
#include "HcpWire.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string hcp_encode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '~' || c == '-') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hcp_decode(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int a = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int b = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (a < 0 || b < 0) return false;
        out += char(a * 16 + b);
        i += 2;
    }
    return true;
}

bool hcp_parse_url(const char *url, HcpUrl &out) {
    if (url == nullptr) return false;
    const std::string u(url);
    const size_t sep = u.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    out.scheme = u.substr(0, sep);
    const std::string rest = u.substr(sep + 3);
    // The user and password are encoded: the first '@' ends them.
    const size_t at = rest.find('@');
    if (at == std::string::npos) return false;
    const std::string cred = rest.substr(0, at);
    const size_t colon = cred.find(':');
    if (colon == std::string::npos) return false;
    if (!hcp_decode(cred.substr(0, colon), out.user) || !hcp_decode(cred.substr(colon + 1), out.password))
        return false;
    const std::string hostport = rest.substr(at + 1);
    const size_t pc = hostport.rfind(':');
    if (pc == std::string::npos || pc == 0 || pc + 1 >= hostport.size()) return false;
    out.host = hostport.substr(0, pc);
    char *end = nullptr;
    const long port = strtol(hostport.c_str() + pc + 1, &end, 10);
    if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) return false;
    out.port = int(port);
    return true;
}

bool hcp_read_line(int fd, std::string &line, size_t max) {
    line.clear();
    char c;
    while (line.size() < max) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

bool hcp_write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}
