// A personal pool for tests that run the real daemons: a temporary
// directory with a configuration, a private munged, free loopback ports
// picked at run time, daemons started as child processes, waits on their
// logs (never fixed sleeps), and the logs kept beside the test output when a
// test fails.
#ifndef TESTS_POOL_POOLHARNESS_H
#define TESTS_POOL_POOLHARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/process/CvMungeDaemon.h"

namespace pool {

// A port no other test can be given: the port stays bound (not listening)
// by this test program until it ends, so that a pick made by another test
// running at the same time never lands on it, and two picks of one pool
// never meet. The reservation holds the port on every address: a socket
// bound to 127.0.0.2 or .3 (a second machine of a pool) is then never
// handed it either. Daemons bind it beside the reservation (their
// listeners set SO_REUSEADDR, as the reservation does once it is bound).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &l);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ntohs(a.sin_port);  // fd is kept open on purpose
}

// A socket listening on `port` of `address` (loopback by default), so that
// the port is taken; the caller closes it. -1 when it cannot be had.
inline int listen_on(int port, uint32_t address = INADDR_LOOPBACK) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How many times `what` occurs in `text` (overlapping ones counted).
inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A job's spool files are written just after its arrival is answered:
// the file's bytes once they are `want`, waiting up to ms (else the last
// bytes read).
inline std::string read_file_when(const std::string &path, const std::string &want, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string got = read_file(path);
    while (got != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = read_file(path);
    }
    return got;
}

// True once the path exists, waiting up to ms.
inline bool wait_exists(const std::string &path, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    struct stat st;
    while (lstat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

inline bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

struct Daemon {
    pid_t pid = -1;
    std::string log;
    int status = -1;  // wait status once reaped
};

class Pool {
  public:
    Pool() {
        char tmpl[] = "/tmp/corvane-pool.XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char *d : {"log", "spool", "execute", "comm"}) mkdir((dir + "/" + d).c_str(), 0700);
        host = hostname();
        ports["NEGOTIATOR_STREAM_PORT"] = free_port();
        ports["NEGOTIATOR_COLLECTOR_PORT"] = free_port();
        ports["MASTER_STREAM_PORT"] = free_port();
        ports["MASTER_DGRAM_PORT"] = free_port();
    }

    ~Pool() {
        for (auto &d : daemons) stop(d.second);
        stopStrays();
        munge.stop();
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        if (t && t->result() && t->result()->Failed()) {
            for (auto &d : daemons)
                fprintf(stderr, "==== %s (%s)\n%s\n", d.first.c_str(), d.second.log.c_str(),
                        read_file(d.second.log).c_str());
            fprintf(stderr, "pool kept in %s\n", dir.c_str());
        } else {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }

    static std::string hostname() {
        char h[256] = {0};
        gethostname(h, sizeof h - 1);
        return h;
    }

    // 0 when munged runs; the reason otherwise.
    std::string startMunge() {
        if (munge.start(dir.c_str()) != 0) return munge.error().chars();
        return "";
    }

    int port(const char *kw) { return ports[kw]; }

    // The global file: the pool's directories and ports, then `extra`.
    void writeConfig(const std::string &extra = "", const std::string &admin_extra = "",
                     bool with_defaults = true) {
        std::ostringstream c;
        c << "HOME_DIR = " << dir << "\n"
          << "LOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\nEXECUTE = $(HOME_DIR)/execute\n"
          << "COMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\n"
          << "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\n";
        for (auto &p : ports) c << p.first << " = " << p.second << "\n";
        // No prestarted starters unless a test asks for them.
        c << "PRESTARTED_STARTERS = 0\n";
        c << extra;
        write_file(dir + "/corv.conf", c.str());
        std::ostringstream a;
        a << "default: type = machine\n" << host << ": type = machine\n    central_manager = true\n";
        if (with_defaults) a << "default: type = class\ndefault: type = user\ndefault: type = group\n";
        a << admin_extra;
        write_file(dir + "/corv.admin", a.str());
    }

    // Starts a daemon from the build tree (path relative to it).
    // `env`: variables the daemon gets beside (or in place of) CORV_CONFIG.
    Daemon &start(const std::string &name, const std::string &program, const std::string &logname,
                  std::vector<std::string> args = {},
                  const std::vector<std::pair<std::string, std::string>> &env = {}) {
        Daemon &d = daemons[name];
        d.log = dir + "/log/" + logname;
        std::string path = std::string(CV_BINARY_DIR) + "/" + program;
        pid_t pid = fork();
        if (pid == 0) {
            setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
            for (auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
            std::string out = dir + "/log/" + name + ".out";
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(path.c_str()));
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        d.pid = pid;
        return d;
    }

    // The part of the configuration a pool started through Corv_master
    // needs: the master and the daemons' programs from the build tree.
    static std::string masterConfig() {
        const std::string b = CV_BINARY_DIR;
        return "MASTER = " + b +
               "/master/Corv_master\nMASTER_LOG = $(LOG)/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\n" +
               "NEGOTIATOR = " + b + "/cm/Corv_negotiator\nSCHEDD = " + b +
               "/schedd/Corv_schedd\nSTARTD = " + b + "/startd/Corv_startd\n";
    }

    // Starts Corv_master in the foreground (the test's child): it starts
    // the daemons this machine runs, with their command lines, as its own
    // children. The configuration holds masterConfig().
    Daemon &startMaster(std::vector<std::string> args = {"-f"},
                        const std::vector<std::pair<std::string, std::string>> &env = {}) {
        return start("master", "master/Corv_master", "MasterLog", args, env);
    }

    // A daemon the master started, known by its log (no pid of the test's).
    Daemon &startedByMaster(const std::string &name, const std::string &logname) {
        Daemon &d = daemons[name];
        d.pid = -1;
        d.log = dir + "/log/" + logname;
        return d;
    }

    // Waits until the log holds `text` (after `from` bytes): true when it
    // does within ms.
    static bool waitLog(const Daemon &d, const std::string &text, int ms = 10000, size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            std::string s = read_file(d.log);
            if (s.size() > from && s.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static size_t logSize(const Daemon &d) { return read_file(d.log).size(); }

    static bool waitPort(int port, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (can_connect(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Waits for the daemon to end: true when it did within ms.
    static bool waitExit(Daemon &d, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int st = 0;
            pid_t r = waitpid(d.pid, &st, WNOHANG);
            if (r == d.pid) {
                d.status = st;
                d.pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The pool's daemons this harness did not start itself (a master that
    // a command or the front end started, and that master's daemons) end
    // with the pool: each is known by the pool's configuration in its
    // environment.
    void stopStrays() {
        const std::string mark = "CORV_CONFIG=" + dir + "/corv.conf";
        auto strays = [&] {
            std::vector<pid_t> found;
            DIR *proc = opendir("/proc");
            if (!proc) return found;
            while (struct dirent *e = readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
                if (pid <= 0 || pid == getpid()) continue;
                const std::string base = std::string("/proc/") + e->d_name;
                if (read_file(base + "/comm").rfind("Corv_", 0) != 0) continue;
                const std::string stat = read_file(base + "/stat");
                const size_t close = stat.rfind(')');
                if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) continue;
                if (read_file(base + "/environ").find(mark + '\0') != std::string::npos) found.push_back(pid);
            }
            closedir(proc);
            return found;
        };
        for (int sig : {SIGTERM, SIGKILL}) {
            std::vector<pid_t> found = strays();
            if (found.empty()) return;
            for (pid_t pid : found) kill(pid, sig);
            for (int i = 0; i < 50 && !strays().empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    static void stop(Daemon &d) {
        if (d.pid <= 0) return;
        kill(d.pid, SIGTERM);
        if (!waitExit(d, 5000)) {
            kill(d.pid, SIGKILL);
            waitExit(d, 5000);
        }
    }

    std::string dir;
    std::string host;
    std::map<std::string, int> ports;
    std::map<std::string, Daemon> daemons;
    CvMungeDaemon munge;
};

}  // namespace pool

#endif
