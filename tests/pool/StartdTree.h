// Several Corv_startd on one host, as the machines 127.0.0.2, 127.0.0.3 ...
// (127/8 is loopback): each runs as its own machine (CV_MACHINE_NAME), binds
// its listeners to that address and connects from it, on the one stream
// port of the pool, with log, execute and comm directories of its own
// ("<pool>/m<i>/..."), and the stand-in starter driven by a script.
#ifndef TESTS_POOL_STARTDTREE_H
#define TESTS_POOL_STARTDTREE_H

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PoolHarness.h"

namespace pool {

class StartdTree {
  public:
    StartdTree(Pool &pool, int count, int port) : _pool(pool), _count(count), _port(port) {}

    // Whether this host lets a socket bind `address` (any of 127/8 on
    // Linux), as the machines' daemons do.
    static bool addressUsable(const char *address) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        const bool usable = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return usable;
    }

    // Machine i's name.
    static std::string name(int i) { return "127.0.0." + std::to_string(2 + i); }
    std::string home(int i) const { return _pool.dir + "/m" + std::to_string(i); }

    // Starts every daemon on the pool's configuration (already written),
    // each with `env` and `script` for its stand-in starters (`scripts`
    // overrides it per machine when not empty).
    void start(const std::string &starter, const std::string &script,
               const std::vector<std::string> &scripts = {},
               const std::vector<std::pair<std::string, std::string>> &env = {}) {
        const std::string global = read_file(_pool.dir + "/corv.conf");
        for (int i = 0; i < _count; ++i) {
            const std::string h = home(i);
            for (const char *d : {"", "/log", "/execute", "/comm"}) mkdir((h + d).c_str(), 0755);
            write_file(h + "/script", i < int(scripts.size()) && !scripts[i].empty() ? scripts[i] : script);
            const std::string conf = _pool.dir + "/corv.m" + std::to_string(i) + ".conf";
            write_file(conf, global + "LOG = " + h + "/log\nEXECUTE = " + h + "/execute\nCOMM = " + h +
                                 "/comm\nSTARTD_STREAM_PORT = " + std::to_string(_port) +
                                 "\nSTARTER = " + starter + "\n");
            std::vector<std::pair<std::string, std::string>> e = {
                {"CORV_CONFIG", conf}, {"CV_MACHINE_NAME", name(i)}, {"CV_STANDIN_SCRIPT", h + "/script"}};
            e.insert(e.end(), env.begin(), env.end());
            _env.push_back(e);
            _pool.start("startd" + std::to_string(i), "startd/Corv_startd",
                        "../m" + std::to_string(i) + "/log/StartdLog", {"-f", "-c", h + "/comm"}, e);
        }
    }

    // Makes each machine's home with its log, execute and comm
    // directories owned by `uid`/`gid` (the administrative user, as the
    // pool's own): empty, or the directory that could not be given.
    std::string ownHomes(uid_t uid, gid_t gid) {
        for (int i = 0; i < _count; ++i) {
            mkdir(home(i).c_str(), 0755);
            for (const char *d : {"/log", "/execute", "/comm"}) {
                const std::string path = home(i) + d;
                mkdir(path.c_str(), 0755);
                if (chown(path.c_str(), uid, gid) != 0) return path;
            }
        }
        return "";
    }

    // Starts every daemon with the pool's real Corv_starter (in its BIN),
    // the homes given to the administrative user corvane first; the slaves
    // of a parallel step end once the master's machine has waited for them
    // (30 s divided by 10 here). Empty once every machine listens and the
    // negotiator has its report, else what did not happen.
    std::string startRealStarters(Daemon &negotiator) {
        struct passwd *admin = getpwnam("corvane");
        if (admin == nullptr) return "the account corvane does not exist";
        const std::string home = ownHomes(admin->pw_uid, admin->pw_gid);
        if (!home.empty()) return "cannot give " + home + " to corvane";
        start(_pool.dir + "/bin/Corv_starter", "", {}, {{"CV_TEST_TIMER_DIVISOR", "10"}});
        return waitReported(negotiator, 20000);
    }

    // Waits until every machine listens and has reported to `negotiator`:
    // "", or what one of them did not do.
    std::string waitReported(const Daemon &negotiator, int ms) {
        for (int i = 0; i < _count; ++i) {
            if (!waitListening(i)) return name(i) + " does not listen";
            if (!Pool::waitLog(negotiator, "STARTD update for \"" + name(i) + "\"", ms))
                return name(i) + " never reported to the negotiator";
        }
        return "";
    }

    // Starts machine i's daemon again (after it ended), as start did.
    Daemon &restart(int i) {
        const std::string h = home(i);
        return _pool.start("startd" + std::to_string(i), "startd/Corv_startd",
                           "../m" + std::to_string(i) + "/log/StartdLog", {"-f", "-c", h + "/comm"},
                           _env[size_t(i)]);
    }

    Daemon &daemon(int i) { return _pool.daemons["startd" + std::to_string(i)]; }

    // Waits until machine i listens on its address.
    bool waitListening(int i, int ms = 10000) {
        return Pool::waitLog(daemon(i), "CORV_STARTD STARTING UP", ms) && waitAddress(name(i), ms);
    }
    bool waitAddress(const std::string &address, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            a.sin_port = htons(static_cast<uint16_t>(_port));
            bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The stand-in's log of a step on machine i.
    std::string standinLog(int i, const std::string &step) {
        return read_file(home(i) + "/comm/standin." + step + ".log");
    }
    bool waitStandin(int i, const std::string &step, const std::string &text, int ms = 10000) {
        Daemon d;
        d.log = home(i) + "/comm/standin." + step + ".log";
        return Pool::waitLog(d, text, ms);
    }

  private:
    Pool &_pool;
    std::vector<std::vector<std::pair<std::string, std::string>>> _env;  // each machine's
    int _count;
    int _port;
};

}  // namespace pool

#endif
