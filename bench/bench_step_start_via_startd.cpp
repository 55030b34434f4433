// One step's road through the execution daemon: a fake job queue daemon
// sends the start order (3) to a real Corv_startd, which runs the real
// Corv_starter, which fetches the step (88) and its executable (59, the
// program steptick) and runs it as the step's owner. For each of N trivial
// serial steps, one after the other:
//   t0  the start order is sent (CLOCK_MONOTONIC),
//   t1  the time steptick takes first in its main (its standard output),
//   t2  the final status (63, completed) reaches the fake job queue daemon;
// it prints the count, the median and the p99 in ms of t1-t0, t2-t1 and
// t2-t0. `step_start --via-startd` runs this program.
//
//   bench_step_start_via_startd [steps (200)] [quiet|background|both (both)]
//
// The steps run quiet, then beside the fixed background of two busy loops
// per core (bench::BackgroundLoad); the background figures end with the
// goals: t2-t0 median at most twice the quiet one and p99 at most 200 ms.
//
// With CV_BENCH_KEEP set the installation and its logs stay; BENCH_CONF
// adds its text to the configuration (DAEMON_NICE = 0, say).
//
// Run as root with the accounts of scripts/install-deps (corvane, the
// administrative user; corvtest, the steps' owner). It starts its own
// munged and Corv_startd (from the build tree) in a temporary directory on
// free loopback ports and removes the directory at the end.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSetup.h"
#include "tests/support/StartdPeers.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

using bench::can_connect;
using bench::free_port;

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Startd {
    pid_t pid = -1;
    bool start(const std::string &dir, int port) {
        pid = fork();
        if (pid == 0) {
            setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
            int fd = open((dir + "/log/startd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::string path = std::string(CV_BINARY_DIR) + "/startd/Corv_startd";
            const std::string comm = dir + "/comm";
            execl(path.c_str(), path.c_str(), "-f", "-c", comm.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return bench::wait_listening(pid, port);
    }
    void stop() { bench::stop_daemon(pid, 10000); }
};

}  // namespace

int main(int argc, char **argv) {
    int steps = 200;
    std::string load = "both";
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--via-startd")) continue;  // the only road this program takes
        if (!strcmp(argv[i], "quiet") || !strcmp(argv[i], "background") || !strcmp(argv[i], "both"))
            load = argv[i];
        else
            steps = atoi(argv[i]);
    }
    if (steps < 1) {
        fprintf(stderr, "usage: %s [steps] [quiet|background|both]\n", argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "%s: must run as root (the starter switches to the step's owner)\n", argv[0]);
        return 1;
    }
    struct passwd *admin = getpwnam("corvane");
    if (admin == nullptr || getpwnam("corvtest") == nullptr) {
        fprintf(stderr, "%s: the accounts corvane and corvtest are missing (run scripts/install-deps)\n",
                argv[0]);
        return 1;
    }
    admin = getpwnam("corvane");
    const uid_t admin_uid = admin->pw_uid;
    const gid_t admin_gid = admin->pw_gid;
    struct passwd *owner_pw = getpwnam("corvtest");
    const uid_t uid = owner_pw->pw_uid;
    const gid_t gid = owner_pw->pw_gid;
    const std::string owner = owner_pw->pw_name;

    CvMungeDaemon munge;
    const std::string dir = bench::make_installation("/tmp/corvane-bench-step-start", munge);
    chmod(dir.c_str(), 0755);
    for (const char *d : {"comm", "log", "execute"}) {
        const std::string path = dir + "/" + d;
        chmod(path.c_str(), 0755);
        if (chown(path.c_str(), admin_uid, admin_gid) != 0) perror(path.c_str());
    }
    const std::string bin = dir + "/bin", work = dir + "/work";
    mkdir(bin.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    if (chown(work.c_str(), uid, gid) != 0) perror(work.c_str());
    if (symlink((std::string(CV_BINARY_DIR) + "/starter/Corv_starter").c_str(),
                (bin + "/Corv_starter").c_str()) != 0 ||
        symlink((std::string(CV_BINARY_DIR) + "/nodetools/cvcheckpriv").c_str(),
                (bin + "/cvcheckpriv").c_str()) != 0) {
        fprintf(stderr, "%s: cannot set up %s\n", argv[0], bin.c_str());
        return 1;
    }
    const std::string steptick = std::string(CV_BINARY_DIR) + "/bench/steptick";

    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    const std::string host = h;
    const int collector_port = free_port(), startd_port = free_port(), status_port = free_port(),
              stream_port = free_port();
    pool::FakePeer collector(collector_port), schedd(status_port), schedd_stream(stream_port);
    if (!collector.ok() || !schedd.ok() || !schedd_stream.ok()) {
        fprintf(stderr, "%s: cannot listen on the fake daemons' ports\n", argv[0]);
        return 1;
    }
    schedd_stream.setExecutable(steptick);
    std::ostringstream c;
    c << "HOME_DIR = " << dir
      << "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\nEXECUTE = $(HOME_DIR)/execute\n"
      << "COMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\n"
      << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port << "\nNEGOTIATOR_STREAM_PORT = " << free_port()
      << "\nMASTER_STREAM_PORT = " << free_port() << "\nSTARTD_STREAM_PORT = " << startd_port
      << "\nSCHEDD_STATUS_PORT = " << status_port << "\nSCHEDD_STREAM_PORT = " << stream_port
      << "\nSTARTER = " << bin << "/Corv_starter\n"
      << (getenv("BENCH_CONF") ? getenv("BENCH_CONF") : "");
    write_file(dir + "/corv.conf", c.str());
    write_file(dir + "/corv.admin",
               "default: type = machine\n" + host +
                   ": type = machine\n    central_manager = true\n"
                   "default: type = class\ndefault: type = user\ndefault: type = group\n");

    Startd startd;
    if (!startd.start(dir, startd_port)) {
        fprintf(stderr, "%s: Corv_startd did not start; see %s/log\n", argv[0], dir.c_str());
        return 1;
    }
    bench::print_load("before");
    int failed = 0, serial = 0;
    double quiet_p50 = -1;
    for (const char *loading : {"quiet", "background"}) {
        if (load != "both" && load != loading) continue;
        const bool loaded = !strcmp(loading, "background");
        bench::BackgroundLoad background;
        if (loaded) background.start();
        std::vector<double> order_to_task, task_to_end, order_to_end;
        int run_failed = 0;
        for (int i = 0; i < steps; ++i, ++serial) {
            const int number = 1000 + serial;
            const std::string step = host + "." + std::to_string(number) + ".0";
            const std::string out = "tick." + std::to_string(serial);
            Job *job = pool::makeRunnableJob(host, number, step, owner, uid, gid, steptick, "", work,
                                             1700000000 + serial);
            UiLink<Step> *cursor = nullptr;
            JobStep *js = dynamic_cast<JobStep *>(job->getFirstStep(cursor));
            js->stepVars()->_output = out.c_str();
            js->stepVars()->_error = "/dev/null";
            job->get_ref("bench");
            pool::StartdClient client(startd_port);
            const int64_t t0 = pool::monotonic_ns();
            int answer = -1;
            const bool sent = client.send(3, [&](CvStream &s) {
                Element *e = job;
                return Element::route_encode(s, e) != 0;
            });
            if (sent) client.readInt(answer);
            job->rel_ref("bench");
            int64_t t2 = 0;
            const bool ended = answer == 1 && schedd.waitFor(
                                                  [&](const std::vector<pool::Received> &v) {
                                                      for (const pool::Received &r : v)
                                                          if (r.code == 63 && r.step == step &&
                                                              r.state >= 11 && r.state != 18) {
                                                              t2 = r.at_ns;
                                                              return true;
                                                          }
                                                      return false;
                                                  },
                                                  20000);
            const int64_t t1 = atoll(read_file(work + "/" + out).c_str());
            if (!ended || t1 <= 0) {
                ++run_failed;
                fprintf(stderr, "step %s: %s\n", step.c_str(),
                        answer != 1 ? "start order not accepted"
                        : !ended    ? "no final status within 20 s (does Corv_starter run tasks?)"
                                    : "the step ended, but steptick wrote no time");
                if (run_failed >= 3) break;
                continue;
            }
            order_to_task.push_back((t1 - t0) / 1e6);
            task_to_end.push_back((t2 - t1) / 1e6);
            order_to_end.push_back((t2 - t0) / 1e6);
        }
        bench::print_load((std::string("at the end of the ") + loading + " run").c_str());
        background.stop();
        failed += run_failed;
        printf("step start via Corv_startd, %s%s: steps %zu  failed %d\n", loading,
               loaded ? " (two busy loops per core)" : "", order_to_end.size(), run_failed);
        printf("  t1-t0 order to task   median %8.2f ms  p99 %8.2f ms\n", percentile(order_to_task, 50),
               percentile(order_to_task, 99));
        printf("  t2-t1 task to status  median %8.2f ms  p99 %8.2f ms\n", percentile(task_to_end, 50),
               percentile(task_to_end, 99));
        printf("  t2-t0 order to status median %8.2f ms  p99 %8.2f ms\n", percentile(order_to_end, 50),
               percentile(order_to_end, 99));
        const double p50 = percentile(order_to_end, 50), p99 = percentile(order_to_end, 99);
        if (!loaded) quiet_p50 = p50;
        if (loaded && !order_to_end.empty()) {
            printf("  goals: t2-t0 median %.2f ms", p50);
            if (quiet_p50 > 0)
                printf(" = %.2fx quiet (goal <= 2x: %s)", p50 / quiet_p50,
                       p50 <= 2 * quiet_p50 ? "met" : "NOT met");
            printf(", p99 %.2f ms (goal <= 200 ms: %s)\n", p99, p99 <= 200 ? "met" : "NOT met");
        }
        fflush(stdout);
    }
    startd.stop();
    munge.stop();
    if (failed != 0 || getenv("CV_BENCH_KEEP") != nullptr) {
        fprintf(stderr, "the installation stays in %s for its logs\n", dir.c_str());
        return 1;
    }
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
    return 0;
}
