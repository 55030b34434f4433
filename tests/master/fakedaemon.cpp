// A daemon for the master's tests. Started by Corv_master in place of a real
// daemon (argv[0] is the daemon's name), it takes the first line out of
// $FAKEDAEMON_DIR/<name>.mode (its mode, below), sets its signal handlers
// for it, and writes what it was given into $FAKEDAEMON_DIR/<name>.<pid>:
//   ARG <word>          one line per argument, argv[0] first
//   ENV <name=value>    one line per environment variable
//   FD <n> <target>     one line per open descriptor
//   PPID <pid>
// appends "<name> started pid <pid>" to $FAKEDAEMON_DIR/<name>.log, then
// acts by its mode (none: run). With the single argument -v it prints
// "<name> fake 1.0" and ends before any of that. The modes:
//   run            wait; SIGHUP appends "<name> hup" to the log; SIGTERM ends
//                  it with status 0 (also when its parent started it with
//                  signals blocked)
//   exit <n>       exit with status n at once
//   signal <n>     die of signal n at once (no core file)
//   ignoreterm     as run, but SIGTERM is ignored
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

volatile sig_atomic_t g_hup = 0;
volatile sig_atomic_t g_term = 0;

void on_hup(int) { g_hup = 1; }
void on_term(int) { g_term = 1; }

std::string take_mode(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "run";
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    in.close();
    if (lines.empty()) return "run";
    std::ofstream out(path + ".new", std::ios::trunc);
    for (size_t i = 1; i < lines.size(); ++i) out << lines[i] << "\n";
    out.close();
    rename((path + ".new").c_str(), path.c_str());
    return lines[0].empty() ? "run" : lines[0];
}

void append(const std::string &path, const std::string &line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

}  // namespace

int main(int argc, char **argv) {
    // No core files, whatever kills it.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const char *dir = getenv("FAKEDAEMON_DIR");
    if (!dir || !*dir) return 2;
    std::string name = argc > 0 && argv[0] ? argv[0] : "fakedaemon";
    // The version question of the master's -V: one line, nothing recorded.
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s fake 1.0\n", name.c_str());
        return 0;
    }
    std::string base = std::string(dir) + "/" + name;
    // The handlers are in place before the start is recorded: a test that
    // signals the fake (or its master) once it sees the record finds them.
    std::string mode = take_mode(base + ".mode");
    const bool runs = mode.rfind("exit ", 0) != 0 && mode.rfind("signal ", 0) != 0;
    if (runs) {
        struct sigaction sa = {};
        sa.sa_handler = on_hup;
        sigaction(SIGHUP, &sa, nullptr);
        sa.sa_handler = mode == "ignoreterm" ? SIG_IGN : on_term;
        sigaction(SIGTERM, &sa, nullptr);
    }
    // Signals its starter blocked stay blocked across exec: the execution
    // daemon starts a starter with its orders (SIGTERM ...) blocked until
    // the starter takes them. The fake takes them once its handlers are
    // set, or a SIGTERM would wait forever and the fake outlive its test.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    std::ostringstream rec;
    for (int i = 0; i < argc; ++i) rec << "ARG " << argv[i] << "\n";
    for (char **e = environ; e && *e; ++e) rec << "ENV " << *e << "\n";
    if (DIR *d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
            char target[512] = {0};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            rec << "FD " << e->d_name << " " << (n > 0 ? target : "?") << "\n";
        }
        closedir(d);
    }
    rec << "PPID " << getppid() << "\n";
    {
        std::string tmp = base + "." + std::to_string(getpid()) + ".tmp";
        std::ofstream out(tmp, std::ios::trunc);
        out << rec.str();
        out.close();
        rename(tmp.c_str(), (base + "." + std::to_string(getpid())).c_str());
    }
    append(base + ".log", name + " started pid " + std::to_string(getpid()));
    if (mode.rfind("exit ", 0) == 0) return atoi(mode.c_str() + 5);
    if (mode.rfind("signal ", 0) == 0) {
        int sig = atoi(mode.c_str() + 7);
        signal(sig, SIG_DFL);
        raise(sig);
        return 3;
    }
    while (!g_term) {
        pause();
        if (g_hup) {
            g_hup = 0;
            append(base + ".log", name + " hup");
        }
    }
    append(base + ".log", name + " ends");
    return 0;
}
