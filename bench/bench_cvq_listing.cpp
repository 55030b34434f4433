// cvq_listing: the seconds cvq takes to list a large queue. A pool with a
// negotiator and a job queue daemon and no execution daemon takes one-step
// jobs submitted by the real cvsubmit (8 loops in parallel); then cvq, cvq
// -r %id %o %st, cvq -x, cvq -l, cvq -u root (a filtered answer of every
// job) and cvq -s naming every step (one request)
// each run three times with their output to /dev/null: the seconds
// of each run, the best, and cvq's peak resident
// size are printed, with cvq -l over cvq; and the resident size per queued
// job of the two daemons (their VmRSS with the jobs queued less their VmRSS
// before the first job, over the jobs), beside its goal. Beside the seconds each listing
// prints the user+sys CPU seconds of cvq's best-CPU run and of the daemon
// that answered it in that run (the negotiator, or the job queue daemon
// for -x): figures a loaded machine moves much less than the wall time. With several queue sizes the queue
// is filled up to each in turn and measured there; at the end each best
// figure is printed with its ratio to the first size's.
//
//   bench_cvq_listing [jobs[,jobs...] (1000,10000)] [loops (8)]
//
// BENCH_KEEP=1 keeps the installation. BENCH_HOLD=1 keeps the daemons up
// after the last size, with the queue, until the file <installation>/hold
// is removed (for profiling cvq or a daemon against the full queue).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "BenchSetup.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

using Clock = std::chrono::steady_clock;

// The resident memory each daemon may hold per queued job with 50,000
// jobs queued.
constexpr double kPerJobGoalKb = 2.5;

// Resident kilobytes of a live process (VmRSS).
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return -1;
}

// Runs a program of the build tree with the installation's configuration,
// its output to /dev/null; its exit status (and, with `ru`, its resource
// usage).
int run_program(const std::string &dir, const std::string &program, const std::vector<std::string> &args,
                struct rusage *ru = nullptr, const char *out = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(null, 2);
        std::string path = std::string(CV_BINARY_DIR) + "/" + program;
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    struct rusage own = {};
    wait4(pid, &st, 0, ru ? ru : &own);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The user+sys CPU seconds a live process has used (/proc/<pid>/stat).
double cpu_secs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state, then fields 4 .. 13, then utime and stime.
    const char *p = text.c_str() + close + 2;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ru_secs(const struct rusage &ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds of one listing run: cvq's own and the answering daemon's.
struct RunCpu {
    double cvq = -1, daemon = -1;
};

// Three runs: the seconds of each, cvq's peak resident kilobytes and the
// CPU of the run whose cvq used least; false when a run failed.
bool three_runs(const std::string &dir, const std::vector<std::string> &args, pid_t daemon, double secs[3],
                long &peak_kb, RunCpu &cpu) {
    peak_kb = 0;
    cpu = RunCpu();
    for (int i = 0; i < 3; ++i) {
        const double d0 = cpu_secs(daemon);
        auto t0 = Clock::now();
        struct rusage ru = {};
        int rc = run_program(dir, "commands/cvq", args, &ru);
        secs[i] = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rc != 0) return false;
        if (ru.ru_maxrss > peak_kb) peak_kb = ru.ru_maxrss;
        const double mine = ru_secs(ru);
        if (cpu.cvq < 0 || mine < cpu.cvq) {
            cpu.cvq = mine;
            cpu.daemon = cpu_secs(daemon) - d0;
        }
    }
    return true;
}

// Submits jobs `from` .. `to` - 1 with the real cvsubmit from `loops`
// loops; the failures.
int submit(const std::string &dir, int from, int to, int loops, double &secs) {
    std::atomic<int> next(from), failed(0);
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int l = 0; l < loops; ++l)
        th.emplace_back([&] {
            while (next.fetch_add(1) < to)
                if (run_program(dir, "commands/cvsubmit", {"-q", dir + "/one.cmd"}) != 0) ++failed;
        });
    for (auto &t : th) t.join();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed.load();
}

// Waits until cvq lists `want` steps (the negotiator takes the jobs from
// the job queue daemon a little after their submission); the ids are left
// in count.out.
void wait_listed(const std::string &dir, int want) {
    for (int i = 0; i < 600; ++i) {
        std::string out = dir + "/count.out";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            std::string path = std::string(CV_BINARY_DIR) + "/commands/cvq";
            execl(path.c_str(), path.c_str(), "-r", "%id", static_cast<char *>(nullptr));
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
        std::ifstream in(out);
        int lines = 0;
        for (std::string l; std::getline(in, l);) ++lines;
        if (lines >= want) break;
        usleep(200000);
    }
}

struct Listing {
    const char *what;
    std::vector<std::string> args;
};

const Listing kListings[] = {
    {"cvq", {}},
    {"cvq -r %id %o %st", {"-r", "%id", "%o", "%st"}},
    {"cvq -x", {"-x"}},
    {"cvq -l", {"-l"}},
    {"cvq -u root", {"-u", "root"}},
};
const int kListingCount = sizeof kListings / sizeof kListings[0];
const int kWhy = kListingCount;  // the index of cvq -s among the figures

// Every listing at the present queue: the best seconds of each (and of cvq
// -s over every step) in `best`, negative for a failed one. False when one
// failed.
bool measure(const std::string &dir, pid_t cm, pid_t schedd, double best[kListingCount + 1]) {
    bool ok = true;
    RunCpu standard_cpu, long_cpu;
    for (int k = 0; k < kListingCount; ++k) {
        const Listing &l = kListings[k];
        double secs[3];
        long peak = 0;
        RunCpu cpu;
        const bool by_schedd = l.args.size() == 1 && l.args[0] == "-x";
        if (!three_runs(dir, l.args, by_schedd ? schedd : cm, secs, peak, cpu)) {
            printf("  %-20s failed\n", l.what);
            best[k] = -1;
            ok = false;
        } else {
            best[k] = std::min(secs[0], std::min(secs[1], secs[2]));
            printf(
                "  %-20s %7.3f %7.3f %7.3f s  best %7.3f s  cvq peak %6.1f MB  cpu: cvq %.3f s, %s %.3f s\n",
                l.what, secs[0], secs[1], secs[2], best[k], peak / 1024.0, cpu.cvq,
                by_schedd ? "Corv_schedd" : "Corv_negotiator", cpu.daemon);
            if (k == 0) standard_cpu = cpu;
            if (k == 3) long_cpu = cpu;
        }
    }
    if (best[0] > 0 && best[3] > 0) {
        printf("  cvq -l / cvq: %.2f", best[3] / best[0]);
        if (standard_cpu.cvq > 0 && long_cpu.cvq >= 0)
            printf("  (cpu: cvq %.2f, cvq + negotiator %.2f)", long_cpu.cvq / standard_cpu.cvq,
                   (long_cpu.cvq + long_cpu.daemon) / (standard_cpu.cvq + standard_cpu.daemon));
        printf("\n");
    }
    // cvq -s over every step, three times: the seconds of its runs
    // together, and how many steps the analysis evaluated.
    std::vector<std::vector<std::string>> why;
    size_t named = 0;
    {
        std::ifstream in(dir + "/count.out");
        for (std::string l; std::getline(in, l);) {
            if (l.empty()) continue;
            if (why.empty()) why.push_back({"-s"});
            why.back().push_back(l);
            ++named;
        }
    }
    double why_secs[3] = {0, 0, 0};
    long why_peak = 0;
    int evaluations = 0;
    bool why_ok = true;
    for (int rep = 0; rep < 3; ++rep) {
        for (size_t b = 0; b < why.size(); ++b) {
            const std::string why_out = dir + "/why.out";
            struct rusage ru = {};
            auto t0 = Clock::now();
            why_ok = run_program(dir, "commands/cvq", why[b], &ru, why_out.c_str()) == 0 && why_ok;
            why_secs[rep] += std::chrono::duration<double>(Clock::now() - t0).count();
            if (ru.ru_maxrss > why_peak) why_peak = ru.ru_maxrss;
            if (rep > 0) continue;
            std::ifstream in(why_out);
            for (std::string l; std::getline(in, l);)
                if (l.compare(0, 30, "===== EVALUATIONS FOR JOB STEP") == 0) ++evaluations;
        }
    }
    best[kWhy] = why_ok ? std::min(why_secs[0], std::min(why_secs[1], why_secs[2])) : -1;
    printf(
        "  %-20s %7.3f %7.3f %7.3f s  best %7.3f s  cvq peak %6.1f MB  (%zu runs, %d of %zu steps "
        "evaluated)\n",
        "cvq -s (every step)", why_secs[0], why_secs[1], why_secs[2], best[kWhy], why_peak / 1024.0,
        why.size(), evaluations, named);
    return ok && why_ok;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<int> levels = bench::parse_levels(argc > 1 ? argv[1] : "1000,10000");
    const int loops = argc > 2 ? atoi(argv[2]) : 8;
    if (levels.empty() || loops < 1) {
        fprintf(stderr, "usage: %s [jobs[,jobs...] (1000,10000)] [loops (8)]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    CvMungeDaemon munge;
    std::string dir = bench::make_installation("/tmp/corvane-bench", munge);
    const int schedd_port = bench::free_port(), cm_port = bench::free_port();
    bench::write_pool_config(dir, schedd_port, cm_port);
    pid_t cm = bench::start_daemon(dir, "cm/Corv_negotiator", "negotiator.out");
    pid_t schedd = bench::start_daemon(dir, "schedd/Corv_schedd", "schedd.out");
    int rc = 1;
    if (!bench::wait_listening(cm, cm_port) || !bench::wait_listening(schedd, schedd_port)) {
        fprintf(stderr, "the daemons did not start; see %s/log\n", dir.c_str());
    } else {
        bench::print_load("before");
        usleep(300000);
        const long cm0 = rss_kb(cm), schedd0 = rss_kb(schedd);
        rc = 0;
        int failed = 0, submitted = 0;
        std::vector<std::vector<double>> figures;
        for (int jobs : levels) {
            double submit_s = 0;
            const int f = submit(dir, submitted, jobs, loops, submit_s);
            printf(
                "cvq_listing: %d one-step jobs submitted by cvsubmit from %d loops in %.1f s (%d failed), %d "
                "queued\n",
                jobs - submitted, loops, submit_s, f, jobs - failed - f);
            failed += f;
            submitted = jobs;
            if (f) rc = 1;
            wait_listed(dir, jobs - failed);
            const long cm1 = rss_kb(cm), schedd1 = rss_kb(schedd);
            const double queued = jobs - failed > 0 ? jobs - failed : 1;
            printf(
                "resident per queued job: Corv_negotiator %.2f KB (%ld -> %ld KB), Corv_schedd %.2f KB (%ld "
                "-> %ld KB); goal at 50000 jobs: <= %.2f KB in each\n",
                (cm1 - cm0) / queued, cm0, cm1, (schedd1 - schedd0) / queued, schedd0, schedd1,
                kPerJobGoalKb);
            std::vector<double> best(kListingCount + 1);
            if (!measure(dir, cm, schedd, best.data())) rc = 1;
            figures.push_back(best);
            bench::print_load("after this size");
        }
        if (levels.size() > 1) {
            printf("best seconds by queued jobs, with the ratio to the %d figure:\n", levels[0]);
            for (int k = 0; k <= kListingCount; ++k) {
                printf("  %-20s", k == kWhy ? "cvq -s (every step)" : kListings[k].what);
                for (size_t i = 0; i < levels.size(); ++i) {
                    const double v = figures[i][static_cast<size_t>(k)],
                                 base = figures[0][static_cast<size_t>(k)];
                    if (v < 0 || base <= 0)
                        printf("  %d: failed", levels[i]);
                    else
                        printf("  %d: %.3f s (x%.2f)", levels[i], v, v / base);
                }
                printf("\n");
            }
        }
        bench::print_load("after");
        if (getenv("BENCH_HOLD")) {
            const std::string hold = dir + "/hold";
            std::ofstream(hold) << "remove to stop\n";
            printf("holding: CORV_CONFIG=%s/corv.conf, Corv_negotiator %d, Corv_schedd %d; rm %s to stop\n",
                   dir.c_str(), static_cast<int>(cm), static_cast<int>(schedd), hold.c_str());
            fflush(stdout);
            while (access(hold.c_str(), F_OK) == 0) sleep(1);
        }
    }
    bench::stop_daemon(schedd);
    bench::stop_daemon(cm);
    munge.stop();
    if (getenv("BENCH_KEEP")) {
        printf("kept %s\n", dir.c_str());
    } else {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    return rc;
}
