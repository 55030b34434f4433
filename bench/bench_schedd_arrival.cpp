// Job arrival at Corv_schedd: jobs submitted as the submit command does
// (GetJobid, then JobArrived, each job on a new authenticated connection),
// first one after the other, then from concurrent senders; prints the
// jobs per second and the latency percentiles of each run, then restarts
// the daemon and checks that every acknowledged job came back.
//
//   bench_schedd_arrival [jobs per run (2000)] [senders (8)] [steps per job (1)] [direct|queue]
//
// It starts its own munged and Corv_schedd (from the build tree) in a
// temporary directory, on free loopback ports, and removes the directory
// at the end.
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SubmitClient.h"
#include "BenchSetup.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

using bench::can_connect;
using bench::free_port;

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One Corv_schedd process. `dir` and `port` must be set before start(), and the port must be the
// one written to corv.conf in `dir`. The same object is started, stopped and started again, so the
// second process finds what the first left in the directory.
struct Daemon {
    pid_t pid = -1;
    std::string dir;
    int port = 0;

    // The parent returns only once bench::wait_listening has its answer for the child's port, so a
    // true result means jobs can be submitted.
    bool start() {
        pid = fork();
        if (pid == 0) {
            // Set after the fork, so the variable reaches the daemon but not the bench's own
            // environment.
            setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
            // O_APPEND keeps the output of the first start when the daemon is started again.
            int fd = open((dir + "/log/schedd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::string path = std::string(CV_BINARY_DIR) + "/schedd/Corv_schedd";
            execl(path.c_str(), path.c_str(), "-f", static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit leaves without flushing the stdio buffers
            // copied from the parent, which would print pending output twice.
            _exit(127);
        }
        return bench::wait_listening(pid, port);
    }
    void stop() { bench::stop_daemon(pid, 5000); }
};

// The figures of one submit_all call. The three vectors get an entry per acknowledged job only, so
// failed submissions count in `failed` but do not shift the percentiles.
struct Run {
    double seconds = 0;
    std::vector<double> latency_ms;
    std::vector<double> jobid_ms, arrive_ms;  // the two exchanges of each job
    int acked = 0;
    int failed = 0;
};

// Nearest rank on a sorted copy, hence `v` by value. With 10 values, p 90 gives 0.9 * 9 + 0.5 =
// 8.6, so index 8, the ninth smallest; p 100 gives 9.5, so index 9, the maximum. The empty check
// comes first because size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The senders draw from one shared counter, so a quick sender submits more jobs than a slow one.
// `acked` is added to, not reset, and so gathers the jobs of several runs.
Run submit_all(int port, int jobs, int senders, int steps, bool direct, std::set<std::string> &acked,
               std::mutex &m) {
    Run r;
    std::atomic<int> next(0);
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < senders; ++s)
        th.emplace_back([&] {
            // Each sender stops at its first number past the end: with 2000 jobs and 8 senders the
            // counter finishes at 2008, yet exactly 2000 jobs are submitted.
            while (next.fetch_add(1) < jobs) {
                auto a = Clock::now();
                auto o =
                    direct ? submit::submit_job_direct(port, steps) : submit::submit_job(port, steps, 30000);
                // Taken before the lock, so waiting for another sender's bookkeeping is not
                // counted as latency.
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
                std::lock_guard<std::mutex> g(m);
                if (o->arrived == 1) {
                    r.latency_ms.push_back(ms);
                    r.jobid_ms.push_back(std::chrono::duration<double, std::milli>(o->t_jobid - a).count());
                    r.arrive_ms.push_back(
                        std::chrono::duration<double, std::milli>(o->t_done - o->t_jobid).count());
                    ++r.acked;
                    // Must have the form the daemon logs after "doScanQueueJob: Job ", since main
                    // compares the two as strings.
                    acked.insert(o->host + "." + std::to_string(o->jobid));
                } else {
                    ++r.failed;
                }
            }
        });
    // The threads hold references to `r`, `next` and the parameters, so all must end before the
    // function returns.
    for (auto &t : th) t.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

void print(const char *what, int senders, const Run &r) {
    printf(
        "%-22s senders %2d  jobs %6d  failed %d  %8.1f jobs/s  latency ms p50 %.2f  p90 %.2f  p99 %.2f  max "
        "%.2f\n",
        what, senders, r.acked, r.failed, r.acked / (r.seconds > 0 ? r.seconds : 1),
        percentile(r.latency_ms, 50), percentile(r.latency_ms, 90), percentile(r.latency_ms, 99),
        percentile(r.latency_ms, 100));
    printf("%-22s GetJobid (with connecting) p50 %.2f ms, JobArrived p50 %.2f ms\n", "",
           percentile(r.jobid_ms, 50), percentile(r.arrive_ms, 50));
}

}  // namespace

int main(int argc, char **argv) {
    int jobs = argc > 1 ? atoi(argv[1]) : 2000;
    int senders = argc > 2 ? atoi(argv[2]) : 8;
    int steps = argc > 3 ? atoi(argv[3]) : 1;
    // "queue": both transactions on one connection of an outbound queue;
    // "direct" (the default): each on a synchronous connection of its own,
    // as the command programs send their requests.
    bool direct = !(argc > 4 && std::string(argv[4]) == "queue");
    if (jobs < 1 || senders < 1 || steps < 1) {
        fprintf(stderr, "usage: %s [jobs per run] [senders] [steps per job]\n", argv[0]);
        return 2;
    }
    // Writing to a connection the daemon has closed then fails with an error instead of ending the
    // bench.
    signal(SIGPIPE, SIG_IGN);
    CvMungeDaemon munge;
    std::string dir = bench::make_installation("/tmp/corvane-bench", munge);
    char host[256] = {0};
    // One byte less than the buffer, so the name stays terminated even if it is cut.
    gethostname(host, sizeof host - 1);
    Daemon d;
    d.dir = dir;
    d.port = free_port();
    {
        // Both streams close at the end of this block, which puts the files on disk before the
        // daemon reads them.
        std::ofstream c(dir + "/corv.conf");
        c << "HOME_DIR = " << dir << "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\n"
          << "EXECUTE = $(HOME_DIR)/execute\nCOMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\n"
          << "SCHEDD_STREAM_PORT = " << d.port << "\nSCHEDD_STATUS_PORT = " << free_port() << "\n"
          << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\nSCHEDD_DEBUG = D_SCHEDD "
          << (getenv("BENCH_SCHEDD_DEBUG") ? getenv("BENCH_SCHEDD_DEBUG") : "") << "\n";
        std::ofstream a(dir + "/corv.admin");
        a << "default: type = machine\n"
          << host << ": type = machine\n    central_manager = true\n"
          << "default: type = class\ndefault: type = user\ndefault: type = group\n";
    }
    if (!d.start()) {
        fprintf(stderr, "Corv_schedd did not start; see %s/log\n", dir.c_str());
        return 1;
    }
    std::set<std::string> acked;
    std::mutex m;
    printf("Corv_schedd job arrival: %d jobs per run, %d step(s) per job, %s connections\n", jobs, steps,
           direct ? "synchronous" : "queued");
    Run serial = submit_all(d.port, jobs, 1, steps, direct, acked, m);
    print("serial", 1, serial);
    Run parallel = submit_all(d.port, jobs, senders, steps, direct, acked, m);
    print("concurrent", senders, parallel);

    // Every acknowledged job is there after a restart.
    d.stop();
    // The log's length before the restart. Searching from here keeps lines of the first start from
    // ending the wait early or counting as recovered jobs.
    size_t from = read_file(dir + "/log/ScheddLog").size();
    auto t0 = Clock::now();
    if (!d.start()) {
        fprintf(stderr, "Corv_schedd did not start again; see %s/log\n", dir.c_str());
        return 1;
    }
    std::string log;
    std::set<std::string> back;
    // Waits up to 500 * 20 ms = 10 s of sleep for the line taken as the end of recovery. If it
    // never comes, the count goes ahead with what was logged.
    for (int i = 0; i < 500; ++i) {
        log = read_file(dir + "/log/ScheddLog");
        if (log.find("init_wakeup_timers:", from) != std::string::npos) break;
        usleep(20000);
    }
    double restart_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string mark = "doScanQueueJob: Job ";
    // The id runs from the mark to the next space: "doScanQueueJob: Job h1.7 ..." gives "h1.7".
    // The set absorbs a job logged twice.
    for (size_t at = log.find(mark, from); at != std::string::npos; at = log.find(mark, at + 1)) {
        size_t b = at + mark.size(), e = log.find(' ', b);
        back.insert(log.substr(b, e - b));
    }
    // Compared one way only: a job that came back without having been acknowledged is not an
    // error.
    size_t missing = 0;
    for (const std::string &j : acked)
        if (!back.count(j)) ++missing;
    printf("restart                %zu of %zu acknowledged jobs back in %.2f s; %zu missing\n",
           acked.size() - missing, acked.size(), restart_s, missing);
    d.stop();
    munge.stop();
    std::string cmd = "rm -rf '" + dir + "'";
    if (getenv("BENCH_KEEP"))
        printf("kept %s\n", dir.c_str());
    else if (system(cmd.c_str()) != 0) {
    }
    // Lost jobs and failed submissions both give exit status 1, so a script can use the bench as a
    // check.
    return missing == 0 && serial.failed == 0 && parallel.failed == 0 ? 0 : 1;
}
