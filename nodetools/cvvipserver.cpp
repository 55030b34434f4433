// cvvipserver: the virtual IP address server of one physical network. The
// job queue daemons ask it for the addresses of parallel SavoPlex steps,
// give them back when the steps end and take them again when a step
// restarts from a checkpoint (cvapi/api/DrevisaVipClient.h has the
// requests and their wire form).
//
//   cvvipserver <file>
//
// The file (one "keyword = value" per line, "#" begins a comment):
//   network    the network's name (for the log)
//   netmask    the netmask of its addresses
//   addresses  the pool: addresses and ranges "a.b.c.d-a.b.c.e", blank or
//              comma separated, handed out in this order
//   state      the state file: one "address step-id" line per address
//              held; rewritten after every change (a new file, synced,
//              renamed over the old one), read back at start-up
//   listen     the address to listen on (default: every address)
//   port       the port (default: SAVOPLEX_VIPSERVER_PORT of the
//              configuration that CORV_CONFIG names)
//
// Only daemon identities are served (root, the server's own user and
// CORV_USER), each proved by a MUNGE credential made for this port. An
// address is released or used again only for the step that holds it, so
// that a second release, or a VIP file edited to name other addresses,
// cannot take another step's addresses.
//
// Exit status: 1 when the file is unusable or the port cannot be opened;
// the server otherwise runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvapi/api/CvReturnPort.h"
#include "cvapi/api/DrevisaVipClient.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"

namespace {

struct Settings {
    std::string network;
    std::string netmask;
    std::vector<std::string> pool;
    std::string state;
    std::string listen;
    int port = 0;
};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char when[32];
    time_t t = time(nullptr);
    struct tm tm;
    strftime(when, sizeof when, "%m/%d %H:%M:%S", localtime_r(&t, &tm));
    fprintf(stderr, "%s cvvipserver: ", when);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_ipv4(const std::string &s, uint32_t &out) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

std::string ipv4_text(uint32_t v) {
    in_addr a;
    a.s_addr = htonl(v);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// The pool's addresses from "a", "a-b" words; false with the word at fault.
bool expand_pool(const std::string &value, std::vector<std::string> &pool, std::string &bad) {
    std::string v = value;
    for (char &c : v)
        if (c == ',') c = ' ';
    std::istringstream in(v);
    for (std::string w; in >> w;) {
        size_t dash = w.find('-');
        uint32_t lo, hi;
        if (dash == std::string::npos) {
            if (!parse_ipv4(w, lo)) {
                bad = w;
                return false;
            }
            hi = lo;
        } else if (!parse_ipv4(w.substr(0, dash), lo) || !parse_ipv4(w.substr(dash + 1), hi) || hi < lo ||
                   hi - lo >= CV_VIP_MAX_ADDRESSES) {
            bad = w;
            return false;
        }
        for (uint64_t a = lo; a <= hi; ++a) pool.push_back(ipv4_text(static_cast<uint32_t>(a)));
    }
    return true;
}

bool read_settings(const char *path, Settings &s, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            why = std::string(path) + " line " + std::to_string(n) + ": no \"=\"";
            return false;
        }
        const std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
        std::string bad;
        if (k == "network") {
            s.network = v;
        } else if (k == "netmask") {
            uint32_t m;
            if (!parse_ipv4(v, m)) {
                why = std::string(path) + " line " + std::to_string(n) + ": not a netmask: " + v;
                return false;
            }
            s.netmask = v;
        } else if (k == "addresses") {
            if (!expand_pool(v, s.pool, bad)) {
                why = std::string(path) + " line " + std::to_string(n) + ": not an address or range: " + bad;
                return false;
            }
        } else if (k == "state") {
            s.state = v;
        } else if (k == "listen") {
            s.listen = v;
        } else if (k == "port") {
            char *end = nullptr;
            long p = strtol(v.c_str(), &end, 10);
            if (!end || *end || p <= 0 || p > 65535) {
                why = std::string(path) + " line " + std::to_string(n) + ": not a port: " + v;
                return false;
            }
            s.port = static_cast<int>(p);
        } else {
            why = std::string(path) + " line " + std::to_string(n) + ": unknown keyword " + k;
            return false;
        }
    }
    if (s.netmask.empty() || s.pool.empty() || s.state.empty()) {
        why = std::string(path) + ": netmask, addresses and state must be given";
        return false;
    }
    return true;
}

// ---- the allocations ---------------------------------------------------------

class Pool {
  public:
    explicit Pool(const Settings &s) : _s(s) {
        for (const std::string &a : s.pool) _holder.emplace(a, std::string());
    }

    // The state file read back: addresses of the pool with their steps.
    bool load(std::string &why) {
        std::ifstream in(_s.state);
        if (!in) {
            if (errno == ENOENT) return true;
            why = "cannot read the state file " + _s.state + ": " + strerror(errno);
            return false;
        }
        for (std::string line; std::getline(in, line);) {
            std::istringstream l(line);
            std::string addr, step;
            if (!(l >> addr >> step)) continue;
            auto it = _holder.find(addr);
            if (it == _holder.end()) {
                say("the state file names %s, which is not in the pool; it is forgotten.\n", addr.c_str());
                continue;
            }
            it->second = step;
        }
        return true;
    }

    int freeCount() const {
        int n = 0;
        for (const auto &h : _holder)
            if (h.second.empty()) ++n;
        return n;
    }
    void held(SimpleVector<string> &out) const {
        for (const std::string &a : _s.pool)
            if (!_holder.at(a).empty()) out.insert(string(a.c_str()));
    }

    int get(int count, const std::string &step, SimpleVector<string> &out, std::string &why) {
        if (step.empty() || count < 0 || count > freeCount()) {
            why = step.empty() ? "no step id" : "only " + std::to_string(freeCount()) + " addresses are free";
            return -1;
        }
        std::vector<std::string> taken;
        for (const std::string &a : _s.pool) {
            if (static_cast<int>(taken.size()) == count) break;
            if (_holder[a].empty()) taken.push_back(a);
        }
        for (const std::string &a : taken) _holder[a] = step;
        if (!save(why)) {
            for (const std::string &a : taken) _holder[a].clear();
            return -2;
        }
        for (const std::string &a : taken) out.insert(string(a.c_str()));
        say("%d addresses for step %s.\n", count, step.c_str());
        return 0;
    }

    int release(const SimpleVector<string> &list, const std::string &step, int &released, std::string &why) {
        released = 0;
        std::vector<std::string> mine;
        for (int i = 0; i < list.size(); ++i) {
            auto it = _holder.find(list[i].chars());
            if (it == _holder.end() || it->second != step || step.empty()) {
                if (it != _holder.end() && !it->second.empty() && it->second != step)
                    say("step %s may not release %s, which step %s holds.\n", step.c_str(), list[i].chars(),
                        it->second.c_str());
                continue;
            }
            it->second.clear();
            mine.push_back(it->first);
        }
        if (mine.empty()) return 0;
        if (!save(why)) {
            for (const std::string &a : mine) _holder[a] = step;
            return -2;
        }
        released = static_cast<int>(mine.size());
        say("%d addresses released by step %s.\n", released, step.c_str());
        return 0;
    }

    int use(const SimpleVector<string> &list, const std::string &step, std::string &why) {
        if (step.empty()) {
            why = "no step id";
            return -1;
        }
        for (int i = 0; i < list.size(); ++i) {
            auto it = _holder.find(list[i].chars());
            if (it == _holder.end()) {
                why = std::string(list[i].chars()) + " is not an address of network " + _s.network;
                return -1;
            }
            if (!it->second.empty() && it->second != step) {
                why = std::string(list[i].chars()) + " is held by step " + it->second;
                return -1;
            }
        }
        std::map<std::string, std::string> before;
        for (int i = 0; i < list.size(); ++i) {
            before.emplace(list[i].chars(), _holder[list[i].chars()]);
            _holder[list[i].chars()] = step;
        }
        if (!save(why)) {
            for (const auto &b : before) _holder[b.first] = b.second;
            return -2;
        }
        say("%d addresses used again by step %s.\n", list.size(), step.c_str());
        return 0;
    }

  private:
    // The state as one new file, synced, then renamed over the old one.
    bool save(std::string &why) {
        std::string text;
        for (const std::string &a : _s.pool)
            if (!_holder[a].empty()) text += a + " " + _holder[a] + "\n";
        const std::string tmp = _s.state + ".new";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool ok = fd >= 0;
        ok = ok && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = ok && fsync(fd) == 0;
        if (fd >= 0) ok = close(fd) == 0 && ok;
        ok = ok && rename(tmp.c_str(), _s.state.c_str()) == 0;
        if (!ok) {
            why = "cannot write the state file " + _s.state + ": " + strerror(errno);
            say("%s\n", why.c_str());
            unlink(tmp.c_str());
            return false;
        }
        const size_t slash = _s.state.rfind('/');
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : _s.state.substr(0, slash);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        return true;
    }

    const Settings &_s;
    std::map<std::string, std::string> _holder;  // address -> step ("" free)
};

// ---- serving -------------------------------------------------------------------

struct Conn {
    CvConnStream *s;
    int fd;
    bool authenticated;
    std::string peer;
};

// One request of the connection: 1 served, -1 when the connection ends.
int serve(Conn &c, Pool &pool, const Settings &set) {
    CvConnStream &s = *c.s;
    const char *refusal = nullptr;
    const int code = cv_read_daemon_code_record(s, c.authenticated, set.port, &refusal);
    if (refusal) say("a connection from %s is refused: %s.\n", c.peer.c_str(), refusal);
    if (code < 0) return -1;
    if (code == 0) return -1;  // the end of the peer's transmission
    if (!s.position()) return -1;
    s.decode();
    int count = 0;
    string step;
    SimpleVector<string> list;
    int ok = 1;
    if (code == CV_VIP_GET) ok = s.route(count) && s.route(step);
    if (code == CV_VIP_RELEASE || code == CV_VIP_USE) ok = cv_vip_route_list(s, list) && s.route(step);
    s.skiprecord();
    if (!ok) {
        say("a %d request from %s cannot be read.\n", code, c.peer.c_str());
        return -1;
    }
    s.encode();
    int rc = 0, value = 0;
    std::string why;
    string text;
    SimpleVector<string> out;
    switch (code) {
        case CV_VIP_STATUS:
            value = pool.freeCount();
            pool.held(out);
            ok = s.route(rc) && s.route(value) && cv_vip_route_list(s, out);
            break;
        case CV_VIP_NETMASK:
            text = set.netmask.c_str();
            ok = s.route(rc) && s.route(text);
            break;
        case CV_VIP_GET:
            rc = pool.get(count, step.chars(), out, why);
            ok = s.route(rc) && cv_vip_route_list(s, out);
            break;
        case CV_VIP_RELEASE:
            rc = pool.release(list, step.chars(), value, why);
            ok = s.route(rc) && s.route(value);
            break;
        case CV_VIP_USE:
            rc = pool.use(list, step.chars(), why);
            ok = s.route(rc);
            break;
        default:
            rc = -3;
            why = "unknown request " + std::to_string(code);
            ok = s.route(rc);
            break;
    }
    if (rc != 0) say("request %d of step %s refused: %s\n", code, step.chars(), why.c_str());
    string w(why.c_str());
    if (!ok || !s.route(w) || !s.endofrecord(true)) return -1;
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <file>\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // The configuration, when there is one, gives CORV_USER, the MUNGE
    // socket and the default port.
    if (const char *conf = getenv("CORV_CONFIG")) {
        string why;
        if (CvConfigTree::read(conf, &why) != 0)
            say("the configuration %s is not read: %s\n", conf, why.chars());
    }
    char *ms = CvConfigTree::param("MUNGE_SOCKET");
    if (ms && *ms) cv_munge_set_socket(ms);
    delete[] ms;
    Settings set;
    std::string why;
    if (!read_settings(argv[1], set, why)) {
        say("%s\n", why.c_str());
        return 1;
    }
    if (set.port == 0) {
        char *p = CvConfigTree::param("SAVOPLEX_VIPSERVER_PORT");
        set.port = p ? atoi(p) : 0;
        delete[] p;
    }
    if (set.port <= 0 || set.port > 65535) {
        say("no port: give one in %s or SAVOPLEX_VIPSERVER_PORT in the configuration.\n", argv[1]);
        return 1;
    }
    Pool pool(set);
    if (!pool.load(why)) {
        say("%s\n", why.c_str());
        return 1;
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(set.port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!set.listen.empty() && inet_pton(AF_INET, set.listen.c_str(), &a.sin_addr) != 1) {
        say("cannot listen on %s: not an address.\n", set.listen.c_str());
        return 1;
    }
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) {
        say("cannot listen on %s port %d: %s\n", set.listen.empty() ? "*" : set.listen.c_str(), set.port,
            strerror(errno));
        return 1;
    }
    say("network %s: %d addresses, %d free, netmask %s, port %d.\n", set.network.c_str(),
        static_cast<int>(set.pool.size()), pool.freeCount(), set.netmask.c_str(), set.port);
    std::vector<Conn> conns;
    auto drop = [&](size_t i) {
        delete conns[i].s;
        conns.erase(conns.begin() + static_cast<long>(i));
    };
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({lfd, POLLIN, 0});
        for (const Conn &c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            say("poll: %s\n", strerror(errno));
            return 1;
        }
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Conn &c = conns[i - 1];
            c.s->set_timeout(10000);
            int r;
            // Every whole request the connection holds.
            do r = serve(c, pool, set);
            while (r == 1 && c.s->heldBytes() > 0);
            if (r < 0) drop(i - 1);
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int c = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (c >= 0) {
                char buf[INET_ADDRSTRLEN] = "?";
                inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
                conns.push_back({new CvConnStream(new FileDesc(c)), c, false, buf});
            }
        }
    }
}
