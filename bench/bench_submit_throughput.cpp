// Submission throughput of the real cvsubmit: a pool of its own (munged,
// Corv_negotiator, Corv_schedd from the build tree, on free loopback
// ports, in a temporary directory) takes N runs of `cvsubmit -q` on a
// one-step job command file, first one after the other, then from
// concurrent loops. Each of the two runs has a fresh pool (all removed at
// the end). Prints jobs per second (each run timed from the command's
// start to its exit, which
// follows the daemon's acknowledgement of the stored job), the p50 and p99
// of one submission, and per job: the CPU milliseconds of the job queue
// daemon and of the negotiator (from /proc while the run lasts) and of
// cvsubmit (from the resource usage of the waited-for runs), their
// context switches (of every thread over the daemon's life, from its
// resource usage at its end) and the job queue daemon's syncs of its spool
// (from its log at the end). With --tmpfs the same two runs follow with
// the installation on /dev/shm, and the disk to tmpfs ratios.
//
//   bench_submit_throughput [runs (1000)] [loops (8)] [--tmpfs] [--background]
//   bench_submit_throughput [runs (1000)] [loops (8)] --queued N[,N...]
//
// With --background, the disk runs follow again under bench::BackgroundLoad
// (two busy loops per core), and each figure is printed beside its goal.
//
// With --queued, one pool on disk: the queue is filled (by the same loops)
// up to each N in turn, and `runs` submissions from `loops` loops are
// measured there; each level's figures are printed with its rate's ratio
// to the first level's.
//
// Before and after the runs, a line gives the machine's own speed, which
// varies on a shared host by half and more from hour to hour, in every
// figure alike: the median start of a bare program (fork, exec /bin/true,
// wait) and of a wake-up round trip (one byte to another process and back
// over a socket pair, each side asleep until its byte comes).
//
// BENCH_KEEP=1 keeps the installations. On an ext4 file system without a
// journal, files created within minutes after thousands were deleted (a
// test run, this program's own clean-up) cost far more to create, and the
// job queue daemon's CPU with them: figures want a few quiet minutes
// before the run, and runs in a row want BENCH_KEEP=1 (removing the
// installations afterwards).
#include <sys/resource.h>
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
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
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

// CPU seconds of a live process, all its threads (also those that ended).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// SIGTERM, then SIGKILL after 5 s: the daemon's resource usage.
struct rusage stop_daemon(pid_t pid) {
    struct rusage ru = {};
    if (pid <= 0) return ru;
    kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (wait4(pid, nullptr, WNOHANG, &ru) == pid) return ru;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    wait4(pid, nullptr, 0, &ru);
    return ru;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void print_machine_speed(const char *when) {
    std::vector<double> starts;
    for (int i = 0; i < 200; ++i) {
        auto a = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::vector<double> trips;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            char c;
            while (read(sv[1], &c, 1) == 1 && write(sv[1], &c, 1) == 1) {
            }
            _exit(0);
        }
        close(sv[1]);
        char c = 'x';
        for (int i = 0; i < 2000 && pid > 0; ++i) {
            auto a = Clock::now();
            if (write(sv[0], &c, 1) != 1 || read(sv[0], &c, 1) != 1) break;
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
        close(sv[0]);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    printf("machine speed %s: program start %.2f ms, wake-up round trip %.1f us (medians)\n", when,
           percentile(starts, 50), percentile(trips, 50));
    fflush(stdout);
}

// One `cvsubmit -q file`: its exit status.
int submit_once(const std::string &dir, const std::string &file) {
    return bench::run_program(dir, {"commands/cvsubmit", "-q", file});
}

struct Run {
    double seconds = 0;
    std::vector<double> ms;
    int failed = 0;
    // Per job.
    double schedd_cpu_ms = 0, cm_cpu_ms = 0, schedd_cs = 0, cm_cs = 0, schedd_ics = 0, syncs = -1;
    // Context switches and CPU milliseconds of the cvsubmit runs, per job.
    double submit_cs = 0, submit_cpu_ms = 0;
};

// CPU milliseconds of the waited-for children so far.
double children_cpu_ms() {
    struct rusage ru = {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Context switches of the waited-for children so far (the cvsubmit runs;
// the daemons are waited for only at their end).
long children_switches() {
    struct rusage ru = {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

Run run(const std::string &dir, const std::string &file, int runs, int loops) {
    Run r;
    std::mutex m;
    std::atomic<int> next(0);
    const long cs0 = children_switches();
    const double cpu0 = children_cpu_ms();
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
    r.submit_cs = double(children_switches() - cs0) / double(r.ms.empty() ? 1 : r.ms.size());
    r.submit_cpu_ms = (children_cpu_ms() - cpu0) / double(r.ms.empty() ? 1 : r.ms.size());
    return r;
}

void print(const char *what, int loops, const Run &r) {
    printf("%-8s loops %2d  jobs %5zu  failed %d  %8.1f jobs/s  p50 %.2f ms  p99 %.2f ms\n", what, loops,
           r.ms.size(), r.failed, r.ms.size() / (r.seconds > 0 ? r.seconds : 1), percentile(r.ms, 50),
           percentile(r.ms, 99));
    if (r.syncs < 0)  // a run measured on a pool that goes on: CPU only
        printf(
            "         per job: Corv_schedd %.2f CPU ms; Corv_negotiator %.2f CPU ms; cvsubmit %.2f CPU ms\n",
            r.schedd_cpu_ms, r.cm_cpu_ms, r.submit_cpu_ms);
    else
        printf(
            "         per job: Corv_schedd %.2f CPU ms, %.1f context switches (%.1f involuntary); "
            "Corv_negotiator "
            "%.2f CPU ms, %.1f context switches; %.2f syncs (%.2f jobs a sync); cvsubmit %.2f CPU ms, "
            "%.1f context switches; all three %.1f context switches\n",
            r.schedd_cpu_ms, r.schedd_cs, r.schedd_ics, r.cm_cpu_ms, r.cm_cs, r.syncs,
            r.syncs > 0 ? 1 / r.syncs : 0, r.submit_cpu_ms, r.submit_cs, r.schedd_cs + r.cm_cs + r.submit_cs);
    fflush(stdout);
}

double rate(const Run &r) { return r.ms.size() / (r.seconds > 0 ? r.seconds : 1); }

// The syncs the job queue daemon logged at its end.
long logged_syncs(const std::string &dir) {
    std::ifstream in(dir + "/log/ScheddLog");
    std::string line;
    long n = -1;
    const std::string mark = " syncs of the spool since the start.";
    while (std::getline(in, line)) {
        size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        size_t b = line.rfind(' ', at - 1);
        n = atol(line.substr(b + 1, at - b - 1).c_str());
    }
    return n;
}

std::vector<std::string> &finished_pools();

// A pool of its own under `prefix`: munged, the negotiator and the job
// queue daemon, up (or not) when start_pool returns.
struct Pool {
    CvMungeDaemon munge;
    std::string dir;
    pid_t cm = -1, schedd = -1;
    bool up = false;
};

void start_pool(const char *prefix, Pool &p) {
    p.dir = bench::make_installation(prefix, p.munge);
    int schedd_port = free_port(), cm_port = free_port();
    bench::write_pool_config(p.dir, schedd_port, cm_port);
    p.cm = bench::start_daemon(p.dir, "cm/Corv_negotiator", "negotiator.out");
    p.schedd = bench::start_daemon(p.dir, "schedd/Corv_schedd", "schedd.out");
    for (int i = 0; i < 500 && !p.up; ++i) {
        p.up = can_connect(schedd_port) && can_connect(cm_port);
        if (!p.up) usleep(20000);
    }
    if (!p.up)
        fprintf(stderr, "the daemons did not start; see %s/log\n", p.dir.c_str());
    else
        usleep(300000);  // let the start-up work end before the clock runs
}

// The daemons stopped, the installation kept or listed for removal.
void finish_pool(Pool &p) {
    p.munge.stop();
    if (getenv("BENCH_KEEP"))
        printf("kept %s\n", p.dir.c_str());
    else
        finished_pools().push_back(p.dir);
}

// `runs` submissions from `loops` loops with the daemons' CPU per job.
Run measured_run(const Pool &p, int runs, int loops) {
    double s0 = cpu_seconds(p.schedd), c0 = cpu_seconds(p.cm);
    Run r = run(p.dir, p.dir + "/one.cmd", runs, loops);
    double s1 = cpu_seconds(p.schedd), c1 = cpu_seconds(p.cm);
    double n = r.ms.empty() ? 1 : double(r.ms.size());
    r.schedd_cpu_ms = (s1 - s0) * 1000 / n;
    r.cm_cpu_ms = (c1 - c0) * 1000 / n;
    return r;
}

// One run on a fresh pool under `prefix`: 0 when the daemons came up.
int pool_run_once(const char *prefix, int runs, int loops, Run &out) {
    Pool p;
    start_pool(prefix, p);
    if (p.up) out = measured_run(p, runs, loops);
    struct rusage sr = stop_daemon(p.schedd), cr = stop_daemon(p.cm);
    double n = out.ms.empty() ? 1 : double(out.ms.size());
    out.schedd_cs = double(sr.ru_nvcsw + sr.ru_nivcsw) / n;
    out.schedd_ics = double(sr.ru_nivcsw) / n;
    out.cm_cs = double(cr.ru_nvcsw + cr.ru_nivcsw) / n;
    long syncs = logged_syncs(p.dir);
    out.syncs = syncs < 0 ? -1 : double(syncs) / n;
    finish_pool(p);
    return p.up ? 0 : 1;
}

// The runs at queue sizes `levels` on one pool under `prefix`: 0 when the
// daemons came up and every submission was stored.
int queued_runs(const char *prefix, int runs, int loops, const std::vector<int> &levels) {
    Pool p;
    start_pool(prefix, p);
    int rc = p.up ? 0 : 1;
    int queued = 0;
    std::vector<double> rates;
    for (size_t i = 0; p.up && i < levels.size() && rc == 0; ++i) {
        if (levels[i] > queued) {
            Run fill = run(p.dir, p.dir + "/one.cmd", levels[i] - queued, loops);
            queued += int(fill.ms.size());
            printf("filled to %d queued in %.1f s (%.1f jobs/s, %d failed)\n", queued, fill.seconds,
                   rate(fill), fill.failed);
            if (fill.failed) rc = 1;
        }
        bench::print_load("at this level");
        Run r = measured_run(p, runs, loops);
        queued += int(r.ms.size());
        rates.push_back(rate(r));
        printf("-- at %d queued\n", levels[i]);
        print("parallel", loops, r);
        printf("         rate / rate at %d queued: %.2f\n", levels[0], rates.back() / rates[0]);
        if (r.failed) rc = 1;
    }
    stop_daemon(p.schedd);
    stop_daemon(p.cm);
    finish_pool(p);
    return rc;
}

// A port taken from the free ones may be taken by another program before
// the daemon binds it (it says so in its log): a few fresh pools are tried.
int pool_run(const char *prefix, int runs, int loops, Run &out) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (pool_run_once(prefix, runs, loops, out) == 0) return 0;
    return 1;
}

// The installations of the runs, removed at the end: thousands of files
// deleted just before a run would make the files of that run slower to
// create (a file system may look past recently freed inodes for a while).
std::vector<std::string> &finished_pools() {
    static std::vector<std::string> dirs;
    return dirs;
}

void remove_pools() {
    for (const std::string &dir : finished_pools()) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

}  // namespace

// The rate from 8 loops under the background before the reports of new
// jobs to the negotiator were batched: the median of three --background
// runs on the shared 15-core development host (98.8, 185.2 and 234.7
// jobs/s at load averages 53-122 from other work beside the background).
// The goal under the background is 1.5 times it; on a host this busy the
// figure moves by half from run to run.
const double kBackgroundRateBefore = 185;

const char *met(bool yes) { return yes ? "met" : "NOT met"; }

// The disk runs again under the background load, and every figure beside
// its goal.
int background_runs(int runs, int loops, const Run &quiet_serial, const Run &quiet_parallel) {
    bench::BackgroundLoad load;
    load.start();
    printf("-- spool on disk under the background (%zu busy loops)\n", load.loops());
    bench::print_load("under the background");
    Run serial, parallel;
    int rc = pool_run("/tmp/corvane-bench", runs, 1, serial) != 0 ||
             pool_run("/tmp/corvane-bench", runs, loops, parallel) != 0;
    bench::print_load("at the end of the background");
    load.stop();
    if (rc) return 1;
    print("serial", 1, serial);
    print("parallel", loops, parallel);
    printf("         %d loops / serial: %.2f; background / quiet %d-loop rate: %.2f\n", loops,
           rate(parallel) / rate(serial), loops, rate(parallel) / rate(quiet_parallel));
    printf("goals:\n");
    printf("  %d loops quiet %.1f jobs/s        goal >= 2000 jobs/s: %s\n", loops, rate(quiet_parallel),
           met(rate(quiet_parallel) >= 2000));
    if (kBackgroundRateBefore > 0)
        printf("  %d loops background %.1f jobs/s   goal >= 1.5 x %.0f = %.0f jobs/s: %s\n", loops,
               rate(parallel), kBackgroundRateBefore, 1.5 * kBackgroundRateBefore,
               met(rate(parallel) >= 1.5 * kBackgroundRateBefore));
    else
        printf("  %d loops background %.1f jobs/s   (no earlier figure to compare)\n", loops, rate(parallel));
    printf("  serial quiet Corv_schedd %.2f CPU ms a job   goal <= 1.0: %s\n", quiet_serial.schedd_cpu_ms,
           met(quiet_serial.schedd_cpu_ms <= 1.0));
    printf("  serial background Corv_schedd %.2f CPU ms a job   goal <= 1.0: %s\n", serial.schedd_cpu_ms,
           met(serial.schedd_cpu_ms <= 1.0));
    printf("  jobs a sync from %d loops: quiet %.2f, background %.2f\n", loops,
           quiet_parallel.syncs > 0 ? 1 / quiet_parallel.syncs : 0,
           parallel.syncs > 0 ? 1 / parallel.syncs : 0);
    printf("  context switches a job of the three processes from %d loops: quiet %.1f, background %.1f\n",
           loops, quiet_parallel.schedd_cs + quiet_parallel.cm_cs + quiet_parallel.submit_cs,
           parallel.schedd_cs + parallel.cm_cs + parallel.submit_cs);
    fflush(stdout);
    return serial.failed || parallel.failed;
}

int main(int argc, char **argv) {
    int runs = 1000, loops = 8, pos = 0;
    bool tmpfs = false, background = false;
    std::vector<int> levels;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--tmpfs") == 0)
            tmpfs = true;
        else if (strcmp(argv[i], "--background") == 0)
            background = true;
        else if (strcmp(argv[i], "--queued") == 0 && i + 1 < argc &&
                 !(levels = bench::parse_levels(argv[++i])).empty())
            continue;
        else if (strcmp(argv[i], "--queued") == 0)
            runs = 0;
        else if (pos++ == 0)
            runs = atoi(argv[i]);
        else
            loops = atoi(argv[i]);
    }
    if (runs < 1 || loops < 1) {
        fprintf(stderr, "usage: %s [runs] [loops] [--tmpfs] [--background | --queued N[,N...]]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bench::print_load("before");
    print_machine_speed("before");
    if (!levels.empty()) {
        printf("cvsubmit -q on a one-step file: %d runs from %d loops at each queue size\n", runs, loops);
        int rc = queued_runs("/tmp/corvane-bench", runs, loops, levels);
        remove_pools();
        print_machine_speed("after");
        bench::print_load("after");
        return rc;
    }
    printf("cvsubmit -q on a one-step file: %d runs each\n", runs);
    struct Where {
        const char *name, *prefix;
        Run serial, parallel;
    } where[] = {{"disk", "/tmp/corvane-bench", {}, {}}, {"tmpfs", "/dev/shm/corvane-bench", {}, {}}};
    int rc = 0;
    for (Where &w : where) {
        if (&w != &where[0] && !tmpfs) break;
        printf("-- spool on %s (%s)\n", w.name, w.prefix);
        if (pool_run(w.prefix, runs, 1, w.serial) != 0 || pool_run(w.prefix, runs, loops, w.parallel) != 0) {
            rc = 1;
            break;
        }
        print("serial", 1, w.serial);
        print("parallel", loops, w.parallel);
        printf("         %d loops / serial: %.2f\n", loops, rate(w.parallel) / rate(w.serial));
        if (w.serial.failed || w.parallel.failed) rc = 1;
    }
    if (tmpfs && rc == 0)
        printf("tmpfs / disk serial rate: %.2f   tmpfs / disk %d-loop rate: %.2f\n",
               rate(where[1].serial) / rate(where[0].serial), loops,
               rate(where[1].parallel) / rate(where[0].parallel));
    if (background && rc == 0) rc = background_runs(runs, loops, where[0].serial, where[0].parallel);
    remove_pools();
    print_machine_speed("after");
    bench::print_load("after");
    return rc;
}
