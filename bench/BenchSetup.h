// What every benchmark does before it measures: a temporary installation
// with its own munged, and loopback ports for the daemons it starts.
#ifndef BENCH_BENCHSETUP_H
#define BENCH_BENCHSETUP_H

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>
#include <cstdlib>
#include <string>

#include "cvapi/process/CvMungeDaemon.h"

namespace bench {

// A port no one listens on, never one this program was given before. The
// port stays bound (not listening) by this program until it ends: closed,
// the kernel could hand it to one of the run's own outgoing connections
// before the daemon that was given it binds it (seen: "Address already in
// use" at the start of a second run). Daemons bind it beside the
// reservation (their listeners set SO_REUSEADDR, as the reservation does
// once it is bound).
inline int free_port() {
    static std::set<int> given;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &l);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int port = ntohs(a.sin_port);
        if (given.insert(port).second) return port;  // fd is kept open on purpose
        close(fd);
    }
}

// The queue sizes to measure at: "1000,10000" gives 1000 then 10000. Empty
// when the list is not increasing positive numbers.
inline std::vector<int> parse_levels(const char *text) {
    std::vector<int> levels;
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        long n = strtol(p, &end, 10);
        if (end == p || n < 1 || n > 10000000 || (!levels.empty() && n <= levels.back())) return {};
        levels.push_back(static_cast<int>(n));
        if (*end == ',')
            ++end;
        else if (*end)
            return {};
        p = end;
    }
    return levels;
}

// Prints the machine's load averages: figures taken on a shared machine are
// read against them.
inline void print_load(const char *when) {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    printf("load average %s: %s %s %s\n", when, one.c_str(), five.c_str(), fifteen.c_str());
    fflush(stdout);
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

// Waits until the daemon `pid` listens on `port` (true) or has ended, at
// most 10 seconds.
inline bool wait_listening(pid_t pid, int port) {
    for (int i = 0; i < 500; ++i) {
        if (can_connect(port)) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        usleep(20000);
    }
    return false;
}

// SIGTERM, up to `ms` for the end, then SIGKILL; `pid` becomes -1.
inline void stop_daemon(pid_t &pid, int ms = 5000) {
    if (pid <= 0) return;
    // Under a profiler (BENCH_DAEMON_WRAP) the daemon is killed at once, so
    // that its profile ends with what it held while it ran.
    if (getenv("BENCH_DAEMON_WRAP") == nullptr) kill(pid, SIGTERM);
    for (int i = 0; i < ms / 20 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) usleep(20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A fresh directory "<tmpl>" with log, spool, execute and comm below it,
// and `munge` started there. Ends the program with 1 when munged cannot
// start.
inline std::string make_installation(const char *prefix, CvMungeDaemon &munge) {
    std::string tmpl = std::string(prefix) + ".XXXXXX";
    std::string dir = mkdtemp(&tmpl[0]);
    for (const char *d : {"log", "spool", "execute", "comm"}) mkdir((dir + "/" + d).c_str(), 0700);
    if (munge.start(dir.c_str()) != 0) {
        fprintf(stderr, "munged cannot be started: %s\n", munge.error().chars());
        exit(1);
    }
    return dir;
}

// Starts `program` (relative to the build tree) with "-f" and the
// installation's configuration, its output appended to log/<out>.
inline pid_t start_daemon(const std::string &dir, const std::string &program, const char *out) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
        int fd = open((dir + "/log/" + out).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::string path = std::string(CV_BINARY_DIR) + "/" + program;
        // BENCH_DAEMON_WRAP (words split at blanks, "{out}" in a word
        // replaced by `out`) runs the daemon under a profiler, e.g.
        // "env LD_PRELOAD=<profiler library> PROFILE_OUTPUT=/tmp/{out}.raw".
        std::vector<std::string> words;
        if (const char *wrap = getenv("BENCH_DAEMON_WRAP")) {
            std::istringstream in(wrap);
            for (std::string w; in >> w;) {
                const size_t at = w.find("{out}");
                if (at != std::string::npos) w.replace(at, 5, out);
                words.push_back(w);
            }
        }
        words.push_back(path);
        words.push_back("-f");
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status of the program `pid` (named `what` in messages), or -1.
// A program that has not ended after `seconds` is a fault of its own (a
// command waits on its peers with deadlines): its threads' stacks go to
// the standard error (gdb, when it is there), then it is killed and the
// count of such programs grows; a benchmark run with one fails.
inline std::atomic<int> &programs_stuck() {
    static std::atomic<int> stuck(0);
    return stuck;
}

// The stacks of every thread of `pid` on the standard error (gdb, when it
// is there).
inline void show_stacks(pid_t pid) {
    fflush(stderr);
    const std::string gdb =
        "command -v gdb >/dev/null && gdb -batch -nx -p " + std::to_string(pid) +
        " -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' |"
        " sed -E 's/^(#[0-9]+ +)(0x[0-9a-f]+ in )?([^ ]+) \\(.*\\) (at|from) /\\1\\3 \\4 /' >&2";
    if (system(gdb.c_str()) != 0) fprintf(stderr, "   (no stacks: gdb is not there or could not attach)\n");
}

inline void show_and_kill_stuck(pid_t pid, const std::string &what, int seconds) {
    fprintf(stderr, "%s (pid %d) did not end in %d s; its stacks:\n", what.c_str(), static_cast<int>(pid),
            seconds);
    show_stacks(pid);
    kill(pid, SIGKILL);
    ++programs_stuck();
}

inline int wait_program(pid_t pid, const std::string &what, int seconds = 300) {
    int st = 0;
    for (int waited = 0;; waited += 20) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (waited == seconds * 1000) show_and_kill_stuck(pid, what, seconds);
        usleep(20000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// `args` (the first a program relative to the build tree) with the
// installation's configuration, standard input and output on /dev/null,
// standard error too with `drop_errors`: its exit status, or -1.
inline int run_program(const std::string &dir, std::vector<std::string> args, bool drop_errors = false) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (drop_errors) dup2(null, 2);
        args[0] = std::string(CV_BINARY_DIR) + "/" + args[0];
        std::vector<char *> argv;
        for (std::string &w : args) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid < 0 ? -1 : wait_program(pid, args[0]);
}

// The configuration of a one-machine pool (this host the central manager,
// default class, user and group stanzas) with the given job queue daemon
// and negotiator ports, and the one-step job file "one.cmd".
inline void write_pool_config(const std::string &dir, int schedd_port, int cm_port) {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::ofstream c(dir + "/corv.conf");
    c << "HOME_DIR = " << dir << "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\n"
      << "EXECUTE = $(HOME_DIR)/execute\nCOMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\n"
      << "SCHEDD_STREAM_PORT = " << schedd_port << "\nSCHEDD_STATUS_PORT = " << free_port() << "\n"
      << "NEGOTIATOR_STREAM_PORT = " << cm_port << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\n"
      << "MASTER_STREAM_PORT = " << free_port() << "\nNEGOTIATOR_LOG = $(LOG)/NegotiatorLog\n";
    std::ofstream a(dir + "/corv.admin");
    a << "default: type = machine\n"
      << host << ": type = machine\n    central_manager = true\n"
      << "default: type = class\ndefault: type = user\ndefault: type = group\n";
    std::ofstream(dir + "/one.cmd") << "# @ executable = /bin/true\n# @ queue\n";
}

// The fixed background a benchmark measures beside its quiet figure: two
// busy loops per core at normal priority, each a child process of its own,
// so that the daemons compete for the processors as they do on an
// execution host running jobs. `stop` ends and reaps them.
class BackgroundLoad {
  public:
    BackgroundLoad() = default;
    BackgroundLoad(const BackgroundLoad &) = delete;
    BackgroundLoad &operator=(const BackgroundLoad &) = delete;
    ~BackgroundLoad() { stop(); }

    void start(int per_core = 2) {
        stop();
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores * per_core; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                // A benchmark killed before its stop leaves no loop behind.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() == 1) _exit(0);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    void stop() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        pids_.clear();
    }
    bool running() const { return !pids_.empty(); }
    size_t loops() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

}  // namespace bench

#endif
