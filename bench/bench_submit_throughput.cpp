// Submission throughput of the real cvsubmit: a pool of its own (munged,
// Corv_negotiator, Corv_schedd from the build tree, on free loopback
// ports, in a temporary directory) takes N runs of `cvsubmit -q` on a
// one-step job command file, first one after the other, then from
// concurrent loops. Prints jobs per second (each run timed from the
// command's start to its exit, which follows the daemon's acknowledgement
// of the stored job) and the p50 and p99 of one submission.
//
//   bench_submit_throughput [runs (1000)] [loops (8)]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSetup.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

using bench::can_connect;
using bench::free_port;

using Clock = std::chrono::steady_clock;

void stop_daemon(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) usleep(20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One `cvsubmit -q file`: its exit status.
int submit_once(const std::string &dir, const std::string &file)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::string path = std::string(CV_BINARY_DIR) + "/commands/cvsubmit";
        execl(path.c_str(), path.c_str(), "-q", file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Run {
    double seconds = 0;
    std::vector<double> ms;
    int failed = 0;
};

Run run(const std::string &dir, const std::string &file, int runs, int loops)
{
    Run r;
    std::mutex m;
    std::atomic<int> next(0);
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int l = 0; l < loops; ++l)
        th.emplace_back([&] {
            while (next.fetch_add(1) < runs) {
                auto a = Clock::now();
                int rc = submit_once(dir, file);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
                std::lock_guard<std::mutex> g(m);
                if (rc == 0)
                    r.ms.push_back(ms);
                else
                    ++r.failed;
            }
        });
    for (auto &t : th) t.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void print(const char *what, int loops, const Run &r)
{
    printf("%-8s loops %2d  jobs %5zu  failed %d  %8.1f jobs/s  per submission p50 %.2f ms  p99 %.2f ms\n", what,
           loops, r.ms.size(), r.failed, r.ms.size() / (r.seconds > 0 ? r.seconds : 1), percentile(r.ms, 50),
           percentile(r.ms, 99));
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 1000;
    int loops = argc > 2 ? atoi(argv[2]) : 8;
    if (runs < 1 || loops < 1) {
        fprintf(stderr, "usage: %s [runs] [loops]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    CvMungeDaemon munge;
    std::string dir = bench::make_installation("/tmp/corvane-bench", munge);
    int schedd_port = free_port(), cm_port = free_port();
    bench::write_pool_config(dir, schedd_port, cm_port);
    pid_t cm = bench::start_daemon(dir, "cm/Corv_negotiator", "negotiator.out");
    pid_t schedd = bench::start_daemon(dir, "schedd/Corv_schedd", "schedd.out");
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = can_connect(schedd_port) && can_connect(cm_port);
        if (!up) usleep(20000);
    }
    int rc = 1;
    if (!up) {
        fprintf(stderr, "the daemons did not start; see %s/log\n", dir.c_str());
    } else {
        printf("cvsubmit -q on a one-step file: %d runs each\n", runs);
        Run serial = run(dir, dir + "/one.cmd", runs, 1);
        print("serial", 1, serial);
        Run parallel = run(dir, dir + "/one.cmd", runs, loops);
        print("parallel", loops, parallel);
        rc = serial.failed == 0 && parallel.failed == 0 ? 0 : 1;
    }
    stop_daemon(schedd);
    stop_daemon(cm);
    munge.stop();
    std::string cmd = "rm -rf '" + dir + "'";
    if (getenv("BENCH_KEEP"))
        printf("kept %s\n", dir.c_str());
    else if (system(cmd.c_str()) != 0) {
    }
    return rc;
}
