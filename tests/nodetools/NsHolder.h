// A private mount namespace (and, when asked, a private network namespace)
// for a test: `unshare` makes it and runs a set-up shell command in it that
// ends by exec'ing the process that holds the namespace (an X server, a
// sleep); programs then run inside through `nsenter`. Root only: without
// root, or without the tools, `why` says so and the test skips.
#ifndef TESTS_NODETOOLS_NSHOLDER_H
#define TESTS_NODETOOLS_NSHOLDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nstest {

inline bool executable(const char *path) { return access(path, X_OK) == 0; }

// Forks and execs `argv` with `env` added and its output in `out`.
inline pid_t spawn(const std::vector<std::string> &argv,
                   const std::vector<std::pair<std::string, std::string>> &env, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Waits for `pid` at most `ms`: its wait status, or -1 when it still runs.
inline int wait_exit(pid_t pid, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

// Runs `path` with `argv` (its name first) in a clean environment (PATH,
// the sanitizers' options of a sanitizer build, then `env`), its
// descriptors 1 and 2 on the files `out` and `err`, and with `taken` > 0
// every descriptor from 3 below `taken` open (on /dev/null). Its wait status; -1 when it ran longer than a minute
// (it is killed then).
inline int run_clean(const std::string &path, const std::vector<std::string> &argv,
                     const std::vector<std::pair<std::string, std::string>> &env, const std::string &out,
                     const std::string &err, int taken = 0) {
    unlink(out.c_str());
    unlink(err.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *value = getenv(v)) kept.emplace_back(v, value);
        clearenv();
        setenv("PATH", "/usr/bin:/bin", 1);
        for (const auto &k : kept) setenv(k.first.c_str(), k.second.c_str(), 1);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        close(o);
        close(e);
        const int null = taken > 0 ? open("/dev/null", O_RDONLY) : -1;
        for (int fd = 3; fd < taken; ++fd)
            if (fd != null) dup2(null, fd);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(path.c_str(), a.data());
        _exit(127);
    }
    const int status = wait_exit(pid, 60000);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return status;
}

class NsHolder {
  public:
    // `setup`: shell commands run inside, the last of them an exec of the
    // holding process. `ready`: a path that exists inside once the holder
    // is ready (empty: none to wait for).
    NsHolder(const std::string &setup, bool net, const std::string &out, const std::string &ready = "")
        : network(net) {
        if (geteuid() != 0) {
            why = "a private mount namespace needs root";
            return;
        }
        for (const char *tool : {"/usr/bin/unshare", "/usr/bin/nsenter"})
            if (!executable(tool)) {
                why = std::string(tool) + " is not installed";
                return;
            }
        std::vector<std::string> argv = {"/usr/bin/unshare", "-m"};
        if (net) argv.push_back("-n");
        argv.insert(argv.end(), {"--propagation", "private", "/bin/sh", "-c", setup});
        pid = spawn(argv, {}, out);
        if (ready.empty()) return;
        // The holder's view of the file system, through its root.
        const std::string inside = "/proc/" + std::to_string(pid) + "/root" + ready;
        for (int i = 0; i < 500; ++i) {
            struct stat st;
            if (lstat(inside.c_str(), &st) == 0) return;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                why = "the namespace's set-up failed (see " + out + ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = "the namespace was not ready in 10 seconds (see " + out + ")";
    }

    ~NsHolder() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (wait_exit(pid, 5000) == -1) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }

    // Runs `argv` inside the namespace.
    pid_t run(const std::vector<std::string> &argv,
              const std::vector<std::pair<std::string, std::string>> &env, const std::string &out) {
        std::vector<std::string> a = {"/usr/bin/nsenter", "-t", std::to_string(pid), "-m"};
        if (network) a.push_back("-n");
        a.insert(a.end(), argv.begin(), argv.end());
        return spawn(a, env, out);
    }

    // Runs `argv` inside and waits for it: its wait status (-1 after 30 s).
    int runWait(const std::vector<std::string> &argv,
                const std::vector<std::pair<std::string, std::string>> &env, const std::string &out) {
        pid_t p = run(argv, env, out);
        int status = wait_exit(p, 30000);
        if (status == -1) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        return status;
    }

    std::string why;
    pid_t pid = -1;
    bool network = false;
};

}  // namespace nstest

#endif
