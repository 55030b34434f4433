// A cluster on many test hosts of this machine: each host a network
// namespace on one bridge with its own address, host name (a UTS
// namespace), /etc/hosts and directories, made and removed by
// scripts/hosts. Every host runs the real Corv_master, which starts the
// daemons the host runs: host00 is the central manager (the negotiator)
// and the submitting machine (the job queue daemon), the other hosts are
// execution machines (each its execution daemon, which starts the real
// Corv_starter). One munged of the project's serves every host through
// its socket in the test's directory (one key, as in a cluster).
//
//   hosts::HostCluster c(33);                   // needs root
//   if (!c.why.empty()) GTEST_SKIP() << c.why;
//   ASSERT_EQ(c.start(user), "");
//   pool::CommandResult r = c.run(0, "cvq", {"-r", "%id", "%st"});
//
// A set left over by a test program that was killed is removed by the next
// one (scripts/hosts cleanup: sets whose owner process has ended).
#ifndef TESTS_HOSTS_HOSTCLUSTER_H
#define TESTS_HOSTS_HOSTCLUSTER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/pool/CommandRun.h"
#include "tests/pool/PoolHarness.h"
#include "tests/pool/RoadPool.h"
#include "tests/pool/StartdPool.h"

namespace hosts {

using pool::read_file;
using pool::write_file;

// The test hosts themselves: namespaces, links, fault rules.
class HostSet {
  public:
    static std::string script() { return std::string(CV_SOURCE_DIR) + "/scripts/hosts"; }

    // Why test hosts (with the programs `more` besides) cannot be made
    // here; empty when they can.
    static std::string unavailable(const std::vector<std::string> &more = {}) {
        if (geteuid() != 0) return "test hosts need root (network namespaces, a bridge)";
        std::vector<std::string> tools = {"ip", "nft", "unshare", "ping"};
        tools.insert(tools.end(), more.begin(), more.end());
        for (const std::string &tool : tools)
            if (system(("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + tool + " >/dev/null 2>&1").c_str()) !=
                0)
                return std::string(tool) + " is not installed (scripts/install-deps installs it)";
        const std::string probe = "cvhprobe" + std::to_string(getpid());
        if (system(("PATH=\"$PATH:/usr/sbin:/sbin\" ip netns add " + probe + " >/dev/null 2>&1").c_str()) !=
            0)
            return "network namespaces are not available here (ip netns add failed)";
        if (system(("PATH=\"$PATH:/usr/sbin:/sbin\" ip netns del " + probe + " >/dev/null 2>&1").c_str()) !=
            0) {
        }
        return "";
    }

    // Makes `count` hosts (after removing the sets of ended owners); `why`
    // says what failed. Without `make`, nothing is made: the hosts are this
    // machine itself (loopback addresses, for a comparison).
    explicit HostSet(int count, bool make = true) : count(count) {
        if (!make) return;
        why = unavailable();
        if (!why.empty()) return;
        sh("cleanup");
        if (sh("create -o " + std::to_string(getpid()) + " " + std::to_string(count) + " >/dev/null") != 0) {
            why = "scripts/hosts could not make the test hosts";
            sh("destroy " + tagFor(getpid()));
            return;
        }
        tag = tagFor(getpid());
    }
    ~HostSet() { destroy(); }
    HostSet(const HostSet &) = delete;
    HostSet &operator=(const HostSet &) = delete;

    // Ends every process left on the hosts and removes what the set made.
    void destroy() {
        if (!tag.empty()) sh("destroy " + tag);
        tag.clear();
    }

    static std::string tagFor(pid_t owner) { return "cvh" + std::to_string(owner); }
    static std::string name(int i) {
        char b[16];
        snprintf(b, sizeof b, "host%02d", i);
        return b;
    }
    static std::string address(int i) {
        return "10.231." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200);
    }
    std::string netns(int i) const { return tag + "n" + std::to_string(i); }

    // scripts/hosts with `args`: its exit status.
    int sh(const std::string &args) const {
        const int st = system((script() + " " + args).c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    static std::string list(const std::vector<int> &hosts) {
        std::string s;
        for (int h : hosts) s += " " + std::to_string(h);
        return s;
    }
    bool cut(const std::vector<int> &hosts) const { return sh("cut " + tag + list(hosts)) == 0; }
    bool join(const std::vector<int> &hosts) const { return sh("join " + tag + list(hosts)) == 0; }
    bool loss(int percent) const { return sh("loss " + tag + " " + std::to_string(percent)) == 0; }
    bool delay(int ms, int jitter) const {
        return sh("delay " + tag + " " + std::to_string(ms) + " " + std::to_string(jitter)) == 0;
    }
    // ping's "min/avg/max/mdev = ..." from host i to host j.
    std::string rtt(int i, int j, int count = 20) const {
        std::string out;
        FILE *f = popen((script() + " rtt " + tag + " " + std::to_string(i) + " " + std::to_string(j) + " " +
                         std::to_string(count) + " 2>&1")
                            .c_str(),
                        "r");
        if (!f) return "";
        char b[512];
        while (fgets(b, sizeof b, f)) out += b;
        pclose(f);
        return out;
    }

    // The processes on host i whose program is `program` (a base name).
    std::vector<int> processes(int i, const std::string &program) const {
        std::vector<int> out;
        FILE *f =
            popen(("PATH=\"$PATH:/usr/sbin:/sbin\" ip netns pids " + netns(i) + " 2>/dev/null").c_str(), "r");
        if (!f) return out;
        int pid;
        while (fscanf(f, "%d", &pid) == 1) {
            char exe[4096] = {0};
            if (readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0) {
                const std::string e = exe;
                if (e.size() >= program.size() + 1 &&
                    e.compare(e.size() - program.size() - 1, std::string::npos, "/" + program) == 0)
                    out.push_back(pid);
            }
        }
        pclose(f);
        return out;
    }

    // In a child just forked: moves it onto host i (its network, its
    // /etc/hosts, its host name). False when that failed.
    bool enter(int i) const {
        if (tag.empty()) return true;
        const std::string ns = netns(i);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return false;
        close(fd);
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return false;
        if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
        if (mount(("/etc/netns/" + ns + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return false;
        const std::string n = name(i);
        return sethostname(n.c_str(), n.size()) == 0;
    }

    int count;
    std::string tag;
    std::string why;
};

// A process started on a host: the program, its arguments, NAME=value
// settings, its standard output and error into `out` (or pipes, with
// `pipes`), as uid/gid when uid is not 0. The child's pid.
inline pid_t start_on(const HostSet &set, int host, const std::string &path,
                      const std::vector<std::string> &args, const std::vector<std::string> &env,
                      const std::string &out, uid_t uid = 0, gid_t gid = 0, int *pipes = nullptr) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (pipes) {
        dup2(pipes[0], 0);
        dup2(pipes[1], 1);
        dup2(pipes[2], 2);
    } else {
        int in = open("/dev/null", O_RDONLY);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) dup2(in, 0);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (!set.enter(host)) _exit(125);
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
}

// The cluster: host 0 the central manager and submitting machine, the
// others execution machines; with `alternate`, host 1 is the alternate
// central manager and host 2 the submitting machine (neither central
// manager then runs the job queue daemon, and neither runs an execution
// daemon).
class HostCluster : public pool::Pool {
  public:
    static const int kNegotiatorPort = 9611;
    static const int kStartdPort = 9615;

    // With `loopback`, the machines are localhost, 127.0.0.2, .3 ... of
    // this host instead (no namespaces; for a comparison).
    explicit HostCluster(int count, bool alternate = false, bool loopback = false)
        : own(new HostSet(count, !loopback)),
          set(*own),
          count(count),
          alternate(alternate),
          submitter(alternate ? 2 : 0),
          loopback(loopback) {
        why = set.why;
        jobs = dir + "/jobs";
        bin = dir + "/bin";
    }
    // A cluster on hosts first .. first + count - 1 of a set it shares with
    // other clusters (which outlives it).
    HostCluster(HostSet &shared, int first, int count)
        : set(shared), count(count), alternate(false), submitter(0), loopback(false), first(first) {
        why = set.why;
        jobs = dir + "/jobs";
        bin = dir + "/bin";
    }
    ~HostCluster() {
        stop();
        if (own) own->destroy();
    }

    static std::string name(int i) { return HostSet::name(i); }
    // The name machine i goes by.
    // On loopback the submitting machine is "localhost" (job ids without
    // the dots of an address), the others 127.0.0.2, .3 ...
    std::string host(int i) const {
        if (!loopback) return name(first + i);
        return i == submitter ? "localhost" : "127.0.0." + std::to_string(1 + i + (i < submitter));
    }
    std::string home(int i) const { return dir + "/" + name(i); }
    std::string conf(int i) const { return home(i) + "/corv.conf"; }
    pool::Daemon logOf(int i, const std::string &file) const {
        return pool::Daemon{-1, home(i) + "/log/" + file};
    }
    pool::Daemon negotiatorLog(int i = 0) const { return logOf(i, "NegotiatorLog"); }
    pool::Daemon scheddLog() const { return logOf(submitter, "ScheddLog"); }
    bool executes(int i) const { return i > submitter; }

    // The configuration, munged, the programs the users run and Corv_master
    // on every host; empty once every execution machine has reported to
    // the negotiator, the reason otherwise. `extra` adds to the global
    // configuration, `env` to every master's environment.
    std::string start(const pool::ThrowawayUser &user, const std::string &extra = "",
                      const std::vector<std::string> &env = {}, bool machines = true) {
        if (!why.empty()) return why;
        std::string w = startMunge();
        if (!w.empty()) return "munged is not available: " + w;
        chmod(dir.c_str(), 0711);
        struct passwd *admin = getpwnam("corvane");
        if (!admin) return "the account corvane (CORV_USER) does not exist (scripts/install-deps makes it)";
        mkdir(jobs.c_str(), 0755);
        if (chown(jobs.c_str(), user.uid, user.gid) != 0) return "cannot give the job directory to the user";
        mkdir(bin.c_str(), 0755);
        for (const std::string prog :
             {"starter/Corv_starter", "nodetools/cvcheckpriv", "commands/cvstepnotify", "commands/cvsubmit",
              "commands/cvq", "commands/cvstatus", "commands/cvcancel", "commands/cvhold",
              "tests/cv_parlaunch", "tests/cv_partask", "nodetools/cvspawn", "nodetools/cvspawn.stdio",
              "nodetools/cvuserproxy"}) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            w = testutil::place_for_users(from, bin + from.substr(from.rfind('/')),
                                          {{admin->pw_uid, admin->pw_gid}, {user.uid, user.gid}});
            if (!w.empty()) return w;
        }
        w = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/corv.cat", bin + "/corv.cat",
                                      {{user.uid, user.gid}}, R_OK);
        if (!w.empty()) return w;
        const std::string b = CV_BINARY_DIR;
        std::string global =
            "LOG = " + dir + "/log\nSPOOL = " + dir + "/spool\nEXECUTE = " + dir + "/execute\nCOMM = " + dir +
            "/comm\nADMIN_FILE = " + dir + "/corv.admin\n" + "RELEASEDIR = " + dir + "\nBIN = " + bin +
            "\nSTARTER = " + bin + "/Corv_starter\n" + "CORV_ADMIN = root\n" + masterConfig() +
            "MASTER_LOG = $(LOG)/MasterLog\nSCHEDD_LOG = $(LOG)/ScheddLog\n"
            "STARTD_LOG = $(LOG)/StartdLog\nSTARTER_LOG = $(LOG)/StarterLog\n"
            "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n"
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTER_DEBUG = D_FULLDEBUG\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\nPOLLING_FREQUENCY = 1\n"
            "PRESTARTED_STARTERS = 0\n" +
            ports() + extra;
        write_file(dir + "/corv.conf", global);
        std::string admin_file = "default: type = machine\n    schedd_runs_here = false\n";
        for (int i = 0; i < count; ++i) {
            admin_file += host(i) + ": type = machine\n";
            if (i == 0)
                admin_file += "    central_manager = true\n";
            else if (i == 1 && alternate)
                admin_file += "    central_manager = alternate\n";
            if (i == submitter) admin_file += "    schedd_host = true\n    schedd_runs_here = true\n";
            if (!executes(i)) admin_file += "    startd_runs_here = false\n";
        }
        admin_file += adminExtra;
        admin_file +=
            "default: type = class\nNo_Class: type = class\ndefault: type = user\ndefault: type = group\n";
        write_file(dir + "/corv.admin", admin_file);
        for (int i = 0; i < count; ++i) {
            const std::string h = home(i);
            mkdir(h.c_str(), 0755);
            for (const char *d : {"/log", "/spool", "/execute", "/comm"}) {
                const std::string path = h + d;
                mkdir(path.c_str(), 0755);
                if (strcmp(d, "/spool") != 0 && chown(path.c_str(), admin->pw_uid, admin->pw_gid) != 0)
                    return "cannot give " + path + " to corvane";
            }
            write_file(conf(i), global + "LOG = " + h + "/log\nSPOOL = " + h + "/spool\nEXECUTE = " + h +
                                    "/execute\nCOMM = " + h + "/comm\n");
        }
        _env = env;
        for (int i = 0; i < count; ++i)
            if (!executes(i)) startMasterOn(i);
        // The negotiator logs the job queue daemon up at its own start,
        // before that daemon listens: its port tells.
        if (!waitListening(submitter, scheddPort, 60000))
            return "the job queue daemon of " + host(submitter) + " never listened";
        return machines ? startMachines() : "";
    }

    // Starts the execution machines' masters (after start without them):
    // empty once each has reported to the negotiator.
    std::string startMachines() {
        for (int i = 0; i < count; ++i)
            if (executes(i)) startMasterOn(i);
        for (int i = 0; i < count; ++i)
            if (executes(i) && !waitLog(negotiatorLog(), "STARTD update for \"" + host(i) + "\"", 60000))
                return host(i) + " never reached the negotiator";
        return "";
    }

    // The daemons' ports: fixed on the hosts (each has its own), free ones
    // on loopback.
    std::string ports() {
        static const char *const kw[] = {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT",
                                         "MASTER_STREAM_PORT",     "MASTER_DGRAM_PORT",
                                         "STARTD_STREAM_PORT",     "STARTD_DGRAM_PORT",
                                         "SCHEDD_STREAM_PORT",     "SCHEDD_STATUS_PORT"};
        std::string out;
        for (int k = 0; k < 8; ++k) {
            const int port = loopback ? pool::free_port() : kNegotiatorPort + k;
            if (k == 4) startdPort = port;
            if (k == 6) scheddPort = port;
            out += std::string(kw[k]) + " = " + std::to_string(port) + "\n";
        }
        return out;
    }

    // Until a daemon of host i listens on `port`, connecting from the host
    // itself: true within ms.
    bool waitListening(int i, int port, int ms) {
        if (loopback || set.tag.empty()) return waitPort(port, ms);
        const std::string ns = "/run/netns/" + set.netns(first + i);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, HostSet::address(first + i).c_str(), &a.sin_addr) != 1) return false;
        // The child enters the host's network and tries until the deadline;
        // it exits 0 once a connection was accepted.
        const pid_t pid = fork();
        if (pid == 0) {
            const int nfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) _exit(2);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            do {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool ok =
                    fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
                if (fd >= 0) close(fd);
                if (ok) _exit(0);
                usleep(50000);
            } while (std::chrono::steady_clock::now() < end);
            _exit(1);
        }
        int st = 0;
        return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

    // Starts host i's Corv_master (again).
    void startMasterOn(int i) {
        std::vector<std::string> env = {"CORV_CONFIG=" + conf(i), "CV_MACHINE_NAME=" + host(i),
                                        "CV_MUNGE_SOCKET=" + std::string(munge.socketPath().chars())};
        env.insert(env.end(), _env.begin(), _env.end());
        masters[i] = start_on(set, first + i, std::string(CV_BINARY_DIR) + "/master/Corv_master", {"-f"}, env,
                              home(i) + "/log/master.out");
    }

    // SIGTERM to the masters of `hosts` at once (each stops its daemons),
    // SIGKILL to those not gone within 20 s.
    void stopMasters(const std::vector<int> &hosts) {
        std::vector<pool::Daemon> ds;
        for (int i : hosts) {
            auto it = masters.find(i);
            if (it == masters.end() || it->second <= 0) continue;
            pool::Daemon d;
            d.pid = it->second;
            kill(d.pid, SIGTERM);
            ds.push_back(d);
            masters.erase(it);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (pool::Daemon &d : ds) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!waitExit(d, std::max(0, int(left.count())))) {
                kill(d.pid, SIGKILL);
                waitExit(d, 5000);
            }
        }
    }
    void stopMaster(int i) { stopMasters({i}); }

    // Every master, the execution machines' first, so that their
    // daemons' last reports find a negotiator.
    void stop() {
        std::vector<int> machines, others;
        for (int i = 0; i < count; ++i) (executes(i) ? machines : others).push_back(i);
        stopMasters(machines);
        stopMasters(others);
        // The logs stay beside the output of a test that failed.
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        if (t && t->result() && t->result()->Failed() && !_dumped) {
            _dumped = true;
            fprintf(stderr, "cluster kept in %s\n", dir.c_str());
        }
    }

    // A command of the build (cvq, cvsubmit, ...) run on host i as `user`
    // (empty: root), killed after timeout_ms.
    pool::CommandResult run(int i, const std::string &program, const std::vector<std::string> &args = {},
                            const std::string &user = "", int timeout_ms = 60000) {
        pool::RunningCommand rc = startCommand(i, program, args, user);
        return pool::finish_command(rc, timeout_ms);
    }
    pool::RunningCommand startCommand(int i, const std::string &program,
                                      const std::vector<std::string> &args = {},
                                      const std::string &user = "") {
        pool::RunningCommand rc;
        uid_t uid = 0;
        gid_t gid = 0;
        if (!user.empty()) {
            struct passwd *pw = getpwnam(user.c_str());
            if (!pw) {
                rc.result.err = "no user " + user;
                return rc;
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
            rc.result.err = "pipe failed";
            return rc;
        }
        rc.start = std::chrono::steady_clock::now();
        int fds[3] = {in[0], out[1], err[1]};
        std::vector<std::string> env = {"CORV_CONFIG=" + conf(i), "CV_CATALOG=" + bin + "/corv.cat",
                                        "CV_MUNGE_SOCKET=" + std::string(munge.socketPath().chars())};
        if (loopback) env.push_back("CV_MACHINE_NAME=" + host(i));
        rc.pid = start_on(set, first + i, program[0] == '/' ? program : bin + "/" + program, args, env, "",
                          uid, gid, fds);
        close(in[0]);
        close(in[1]);
        close(out[1]);
        close(err[1]);
        rc.out = out[0];
        rc.err = err[0];
        return rc;
    }

    // Writes a job command file into the job directory, owned by the user.
    std::string jobFile(const pool::ThrowawayUser &user, const std::string &file, const std::string &text) {
        const std::string path = jobs + "/" + file;
        write_file(path, "# @ initialdir = " + jobs + "\n" + text);
        if (chown(path.c_str(), user.uid, user.gid) != 0) {
        }
        return path;
    }

    // Each line of a command's "-r" listing on the submitting machine,
    // split at '!'.
    std::vector<std::vector<std::string>> rows(const std::string &program,
                                               const std::vector<std::string> &args,
                                               pool::CommandResult *last = nullptr) {
        pool::CommandResult r = run(submitter, program, args);
        if (last) *last = r;
        std::vector<std::vector<std::string>> out;
        size_t at = 0;
        while (at < r.out.size()) {
            size_t nl = r.out.find('\n', at);
            if (nl == std::string::npos) nl = r.out.size();
            std::vector<std::string> row;
            const std::string line = r.out.substr(at, nl - at);
            size_t f = 0;
            for (;;) {
                size_t bang = line.find('!', f);
                row.push_back(line.substr(f, bang == std::string::npos ? std::string::npos : bang - f));
                if (bang == std::string::npos) break;
                f = bang + 1;
            }
            out.push_back(row);
            at = nl + 1;
        }
        return out;
    }

    std::unique_ptr<HostSet> own;  // the set, when not shared
    HostSet &set;
    int count;
    bool alternate;
    int submitter;  // the host of the job queue daemon
    bool loopback;
    int startdPort = kStartdPort;
    int scheddPort = kNegotiatorPort + 6;
    int first = 0;           // the set's host of machine 0
    std::string adminExtra;  // added to the administration file (cluster stanzas)
    std::string why;
    std::string jobs, bin;
    std::map<int, pid_t> masters;

  private:
    std::vector<std::string> _env;
    bool _dumped = false;
};

}  // namespace hosts

#endif
