// A machine for the master's tests: a pool directory whose configuration
// names tests/master/fakedaemon as every daemon's program, so Corv_master
// starts real child processes that record their command line, environment
// and descriptors and then run, exit or die as the test asks. Mail goes to
// tests/tools/capture-mail.
#ifndef TESTS_MASTER_MASTERPOOL_H
#define TESTS_MASTER_MASTERPOOL_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../pool/MailCapture.h"
#include "../pool/PoolHarness.h"

namespace master_test {

// What one start of a fake daemon recorded.
struct Start {
    int pid = -1;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> fds;  // "<n> <target>"
    int ppid = -1;

    bool hasEnv(const std::string &entry) const {
        return std::find(env.begin(), env.end(), entry) != env.end();
    }
};

class MasterPool : public pool::Pool {
  public:
    MasterPool() : fake(dir + "/fd"), mail(dir) {
        mkdir(fake.c_str(), 0755);
        for (const char *kw : {"SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "MASTER_DGRAM_PORT"})
            ports[kw] = pool::free_port();
        chmod((dir + "/comm").c_str(), 0755);
    }

    // A master that forked itself and its daemons are not the test's
    // children: they are ended here.
    ~MasterPool() {
        auto it = daemons.find("master");
        if (it != daemons.end()) stop(it->second);
        int pid = masterPid();
        if (runs(pid, bin("master/Corv_master"))) {
            kill(pid, SIGTERM);
            if (!waitGone(pid, 10000)) kill(pid, SIGKILL);
        }
        for (const char *n : {"Corv_negotiator", "Corv_schedd", "Corv_startd", "Corv_kbdd"})
            for (const Start &s : starts(n))
                if (runs(s.pid, bin("tests/cv_fakedaemon"))) kill(s.pid, SIGKILL);
    }

    // The pid in the master's single-instance lock file (-1: none).
    int masterPid() const {
        std::string t = pool::read_file(dir + "/comm/Corv_master.pid");
        return t.empty() ? -1 : atoi(t.c_str());
    }

    static std::string bin(const std::string &rel) { return std::string(CV_BINARY_DIR) + "/" + rel; }

    // The configuration: every daemon is the fake one; `extra` last;
    // `machine_extra` in this machine's stanza.
    void configure(const std::string &extra = "", const std::string &machine_extra = "") {
        std::string c = "ADMIN_FILE = corv.admin\nLOG = " + dir + "/log\nCOMM = " + dir + "/comm\n" +
                        "CORV_ADMIN = root\nCORV_USER = root\n" +
                        "MAIL_PROGRAM = " + std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n" +
                        "BIN = " + bin("commands") + "\n" + "MASTER = " + bin("master/Corv_master") +
                        "\nMASTER_LOG = $(LOG)/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\n";
        for (const char *d : {"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "KBDD"})
            c += std::string(d) + " = " + bin("tests/cv_fakedaemon") + "\n";
        for (const char *d : {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD"})
            c += std::string(d) + "_LOG = " + logOf(d) + "\n";
        for (auto &p : ports) c += p.first + " = " + std::to_string(p.second) + "\n";
        // A real execution daemon starts no fake starter ahead of a step
        // unless a test asks for it.
        c += "PRESTARTED_STARTERS = 0\n";
        c += extra;
        pool::write_file(dir + "/corv.conf", c);
        pool::write_file(dir + "/corv.admin",
                         "default: type = machine\n" + host +
                             ": type = machine\n    central_manager = true\n" + machine_extra +
                             "default: type = class\ndefault: type = user\ndefault: type = "
                             "group\n");
    }

    // The log file the fake daemon of a configuration block writes.
    std::string logOf(const std::string &block) const {
        static const std::pair<const char *, const char *> names[] = {{"NEGOTIATOR", "Corv_negotiator"},
                                                                      {"SCHEDD", "Corv_schedd"},
                                                                      {"STARTD", "Corv_startd"},
                                                                      {"KBDD", "Corv_kbdd"}};
        for (auto &n : names)
            if (block == n.first) return fake + "/" + n.second + ".log";
        return fake + "/" + block + ".log";
    }

    // Corv_master with `args` (the master stays this test's child with -f).
    pool::Daemon &startMaster(std::vector<std::string> args = {"-f"},
                              std::vector<std::pair<std::string, std::string>> env = {}) {
        env.push_back({"FAKEDAEMON_DIR", fake});
        return start("master", "master/Corv_master", "MasterLog", args, env);
    }
    std::string out() const { return pool::read_file(dir + "/log/master.out"); }

    // The modes the fake daemon `name` takes at its next starts, one a start.
    void modes(const std::string &name, const std::vector<std::string> &lines) {
        std::string text;
        for (auto &l : lines) text += l + "\n";
        pool::write_file(fake + "/" + name + ".mode", text);
    }

    // Every recorded start of `name`, oldest first.
    std::vector<Start> starts(const std::string &name) const {
        std::vector<Start> out;
        DIR *d = opendir(fake.c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d)) {
            std::string f = e->d_name;
            const std::string prefix = name + ".";
            if (f.rfind(prefix, 0) != 0) continue;
            std::string rest = f.substr(prefix.size());
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
            Start s;
            s.pid = std::stoi(rest);
            std::string text = pool::read_file(fake + "/" + f);
            size_t at = 0;
            while (at < text.size()) {
                size_t nl = text.find('\n', at);
                std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                at = nl == std::string::npos ? text.size() : nl + 1;
                if (line.rfind("ARG ", 0) == 0)
                    s.args.push_back(line.substr(4));
                else if (line.rfind("ENV ", 0) == 0)
                    s.env.push_back(line.substr(4));
                else if (line.rfind("FD ", 0) == 0)
                    s.fds.push_back(line.substr(3));
                else if (line.rfind("PPID ", 0) == 0)
                    s.ppid = std::stoi(line.substr(5));
            }
            out.push_back(s);
        }
        closedir(d);
        // Start order: the fake daemon appends each start to its log.
        const std::string log = pool::read_file(fake + "/" + name + ".log");
        auto pos = [&](const Start &s) { return log.find("started pid " + std::to_string(s.pid) + "\n"); };
        std::sort(out.begin(), out.end(), [&](const Start &a, const Start &b) { return pos(a) < pos(b); });
        return out;
    }

    // Waits until `name` has started `n` times.
    bool waitStarts(const std::string &name, size_t n, int ms = 10000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (starts(name).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

    // 1 when process `pid` runs the program at `path` (a pid taken over by
    // another process is never signalled).
    static bool runs(int pid, const std::string &path) {
        if (pid <= 0) return false;
        char target[4096] = {0};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
        return n > 0 && path == target;
    }

    // Waits until the process (not a child of the test) is gone.
    static bool waitGone(int pid, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (!alive(pid)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The mails whose text holds `text`.
    std::vector<std::string> mailsWith(const std::string &text) const {
        std::vector<std::string> out;
        for (const std::string &m : mail.mails())
            if (m.find(text) != std::string::npos) out.push_back(m);
        return out;
    }

    const std::string fake;
    pool::MailCapture mail;
};

inline std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (auto &w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace master_test

#endif
