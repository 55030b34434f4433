// noop_jobs: one-step jobs of /bin/true down the whole road on one machine.
// A one-machine cluster (munged, negotiator, job queue daemon, execution
// daemon with 16 starter slots and the real Corv_starter) takes the jobs
// from 8 concurrent loops of the real cvsubmit, run as an unprivileged
// user; the time runs from the first submission to the last completion.
// It prints jobs/s end to end and the median and p99 of submit-to-start
// (the submission began to the execution daemon starting the step's
// starter) and start-to-completion (that start to the negotiator filing the
// step completed) and of completion-to-report (the execution daemon taking
// the step's COMPLETED to the job queue daemon filing it), with the sample
// configuration's cycle delays and with the shortest the configuration
// allows, under the default scheduler and under BACKFILL. Then the medians
// of the stages of a step's start to end, each from the one before: the
// execution daemon takes the start order, starts the starter, hears the
// task running, hears it ended; the negotiator files the completion.
//
//   bench_noop_jobs [jobs (1000)] [loops (8)] [sample|shortest|both (both)]
//                   [default|backfill|both (both)] [quiet|background|both (both)]
//
// Each run is made quiet and then beside the fixed background of two busy
// loops per core (bench::BackgroundLoad, started before the daemons and
// ended after them); the background line ends with its figures against
// their goals: start-to-completion p50 at most twice the quiet one, its p99
// at most 200 ms, and at least 100 jobs/s.
//
// Needs root (the steps run as the submitting user, corvtest, made by
// scripts/install-deps). BENCH_KEEP=1 keeps the installations; BENCH_CONF
// adds its text to the configuration (a daemon's debug flags, say).
//
// BENCH_BUSY=1 loads the road as the sanitizer check runs it
// (scripts/test-sanitize thread): a cvq loop and a cvstatus loop beside the
// submissions, and the negotiator killed (SIGKILL) once half the jobs are
// in and started again. The completions are then waited for in the job
// queue daemon's log (the negotiator started again knows no step that
// ended while it was away), and a run in which a step did not complete
// or the negotiator did not come back ends the program with 1. A command
// that has not ended after 5 minutes, a failed submission (with the job
// queue daemon's stacks) or 3 minutes with no step completed end the run
// as failed, with what shows where it stopped.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSetup.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

using Clock = std::chrono::system_clock;

// Seconds since the local midnight, as the daemons' log headers show time.
double day_seconds(Clock::time_point t) {
    const time_t s = Clock::to_time_t(t);
    struct tm tm;
    localtime_r(&s, &tm);
    const double frac = std::chrono::duration<double>(t.time_since_epoch()).count() - double(s);
    return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + frac;
}

// "12/27 04:57:15.635 [...] text": the time of day of the line.
bool line_time(const std::string &l, double &t) {
    int h, m;
    double s;
    if (l.size() < 18 || sscanf(l.c_str() + 6, "%d:%d:%lf", &h, &m, &s) != 3) return false;
    t = h * 3600.0 + m * 60.0 + s;
    return true;
}

// The lines of `path` that hold `key`, with the word after it (the step id).
std::map<std::string, double> times_of(const std::string &path, const std::string &key) {
    std::map<std::string, double> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        size_t p = l.find(key);
        double t;
        if (p == std::string::npos || !line_time(l, t)) continue;
        p += key.size();
        size_t e = l.find_first_of(" :\n", p);
        out.emplace(l.substr(p, e == std::string::npos ? std::string::npos : e - p), t);
    }
    return out;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// cvsubmit as the user, its standard output captured: the job id, "" on a
// failure.
std::string submit(const std::string &dir, const std::string &file, const struct passwd &pw) {
    // The pipe is closed in every other program this one starts (a
    // daemon started again, a listing): its end of file is the
    // submission's own end.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(p[1], 1);
        dup2(null, 2);
        close(p[0]);
        if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0)
            _exit(126);
        if (chdir((dir + "/jobs").c_str()) != 0) _exit(126);
        std::string path = std::string(CV_BINARY_DIR) + "/commands/cvsubmit";
        execl(path.c_str(), path.c_str(), file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (bool killed = false;;) {
        struct pollfd pf = {p[0], POLLIN, 0};
        if (poll(&pf, 1, 1000) == 0) {
            if (!killed && std::chrono::steady_clock::now() > limit) {
                bench::show_and_kill_stuck(pid, "cvsubmit", 300);
                killed = true;
            }
            continue;
        }
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    const int rc = bench::wait_program(pid, "cvsubmit");
    size_t a = out.find("The job \"");
    if (rc != 0 || a == std::string::npos) return "";
    a += 9;
    return out.substr(a, out.find('"', a) - a);
}

struct Figures {
    int done = 0;
    double seconds = -1;
    std::vector<double> to_start, to_end, to_report;
    // Order taken to starter started, to task running, to task ended, to
    // completion filed; and order taken to completion filed.
    std::vector<double> stages[4], taken_to_filed;
    // BENCH_BUSY: every step completed at the job queue daemon and the
    // negotiator came back.
    bool busy = false, busy_ok = true;
};

// A "<key><step id><end>" line (holding `also` too): its step id and time
// into `out` unless the step has one already.
void take_step_time(const std::string &l, const std::string &key, const std::string &end,
                    const std::string &also, std::map<std::string, double> &out) {
    size_t p = l.find(key), e = l.find(end);
    double t;
    if (p == std::string::npos || e == std::string::npos || e < p ||
        (!also.empty() && l.find(also) == std::string::npos) || !line_time(l, t))
        return;
    out.emplace(l.substr(p + key.size(), e - p - key.size()), t);
}

// "<key><step id><end>" lines of a log and of the log it was renamed to
// when it grew too large: the step id and the line's time (the first such
// line of each step).
std::map<std::string, double> step_times(const std::string &path, const std::string &key,
                                         const std::string &end, const std::string &also = "") {
    std::map<std::string, double> out;
    for (const std::string &name : {path + ".old", path}) {
        std::ifstream in(name);
        for (std::string l; std::getline(in, l);) take_step_time(l, key, end, also, out);
    }
    return out;
}

// Follows a growing log: each call reads what was added since the last
// one (whole lines) and keeps the step times of take_step_time. A full
// reading of a log of a hundred megabytes every tenth of a second would
// load the machine under measure.
struct LogFollower {
    std::ifstream in;
    std::string partial;
    std::map<std::string, double> times;
    void poll(const std::string &path, const std::string &key, const std::string &end,
              const std::string &also) {
        if (!in.is_open()) in.open(path);
        if (!in.is_open()) return;
        in.clear();
        char buf[65536];
        for (;;) {
            in.read(buf, sizeof buf);
            const std::streamsize n = in.gcount();
            if (n <= 0) break;
            partial.append(buf, static_cast<size_t>(n));
        }
        size_t from = 0;
        for (size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1)
            take_step_time(partial.substr(from, nl - from), key, end, also, times);
        partial.erase(0, from);
    }
};

Figures run(int jobs, int loops, int min_delay, int max_delay, bool backfill, const struct passwd &user) {
    Figures f;
    const bool busy = getenv("BENCH_BUSY") != nullptr && std::string(getenv("BENCH_BUSY")) == "1";
    CvMungeDaemon munge;
    std::string dir = bench::make_installation("/tmp/corvane-bench-noop", munge);
    struct passwd *admin = getpwnam("corvane");
    chmod(dir.c_str(), 0711);
    for (const char *d : {"log", "execute", "comm"}) {
        const std::string p = dir + "/" + d;
        if (admin && chown(p.c_str(), admin->pw_uid, admin->pw_gid) != 0) perror(p.c_str());
        chmod(p.c_str(), 0755);
    }
    mkdir((dir + "/jobs").c_str(), 0755);
    mkdir((dir + "/bin").c_str(), 0755);
    if (chown((dir + "/jobs").c_str(), user.pw_uid, user.pw_gid) != 0) perror("jobs");
    if (symlink((std::string(CV_BINARY_DIR) + "/starter/Corv_starter").c_str(),
                (dir + "/bin/Corv_starter").c_str()) != 0 ||
        symlink((std::string(CV_BINARY_DIR) + "/nodetools/cvcheckpriv").c_str(),
                (dir + "/bin/cvcheckpriv").c_str()) != 0)
        perror("symlink");
    const int schedd_port = bench::free_port(), cm_port = bench::free_port(),
              startd_port = bench::free_port();
    {
        std::ofstream c(dir + "/corv.conf");
        c << "HOME_DIR = " << dir << "\nRELEASEDIR = " << dir << "\nBIN = " << dir << "/bin\n"
          << "LOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\nEXECUTE = $(HOME_DIR)/execute\n"
          << "COMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\nCORV_ADMIN = root\n"
          << "STARTER = $(BIN)/Corv_starter\nMAX_STARTERS = 16\n"
          << "SCHEDD_STREAM_PORT = " << schedd_port << "\nSCHEDD_STATUS_PORT = " << bench::free_port() << "\n"
          << "STARTD_STREAM_PORT = " << startd_port << "\nSTARTD_DGRAM_PORT = " << bench::free_port() << "\n"
          << "NEGOTIATOR_STREAM_PORT = " << cm_port << "\nNEGOTIATOR_COLLECTOR_PORT = " << bench::free_port()
          << "\nMASTER_STREAM_PORT = " << bench::free_port() << "\n"
          << "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\nSCHEDD_LOG = $(LOG)/ScheddLog\nSTARTD_LOG = "
             "$(LOG)/StartdLog\n"
          << "STARTER_LOG = $(LOG)/StarterLog\nSTARTD_DEBUG = D_STARTD\n"
          // Each negotiation cycle logs every idle step it passes over:
          // the logs keep the whole run.
          << "MAX_NEGOTIATOR_LOG = 1073741824\nMAX_SCHEDD_LOG = 1073741824\nMAX_STARTD_LOG = 1073741824\n"
          << "NEGOTIATOR_MIN_CYCLE_DELAY = " << min_delay << "\nNEGOTIATOR_MAX_CYCLE_DELAY = " << max_delay
          << "\nPOLLING_FREQUENCY = 1\n"
          << (backfill ? "SCHEDULER_TYPE = BACKFILL\n" : "")
          << (getenv("BENCH_CONF") ? getenv("BENCH_CONF") : "");
        std::ofstream a(dir + "/corv.admin");
        a << "default: type = machine\nlocalhost: type = machine\n    central_manager = true\n"
          << "    schedd_host = true\ndefault: type = class\nNo_Class: type = class\ndefault: type = user\n"
          << "default: type = group\n";
        std::ofstream j(dir + "/jobs/true.cmd");
        // BACKFILL plans every step by its wall clock limit.
        j << "# @ executable = /bin/true\n# @ notification = never\n"
          << (backfill ? "# @ wall_clock_limit = 00:10:00\n" : "") << "# @ queue\n";
    }
    if (chown((dir + "/jobs/true.cmd").c_str(), user.pw_uid, user.pw_gid) != 0) perror("true.cmd");
    // Every program runs as the machine "localhost", the name its peers
    // know it by from its loopback address.
    setenv("CV_MACHINE_NAME", "localhost", 1);
    pid_t cm = bench::start_daemon(dir, "cm/Corv_negotiator", "negotiator.out");
    pid_t schedd = bench::start_daemon(dir, "schedd/Corv_schedd", "schedd.out");
    pid_t startd = bench::start_daemon(dir, "startd/Corv_startd", "startd.out");
    const std::string neglog = dir + "/log/NegotiatorLog";
    // A run whose daemons did not start keeps its directory for the logs it names.
    bool keep = getenv("BENCH_KEEP") != nullptr;
    if (!bench::wait_listening(cm, cm_port) || !bench::wait_listening(schedd, schedd_port) ||
        !bench::wait_listening(startd, startd_port)) {
        fprintf(stderr, "the daemons did not start; see %s/log\n", dir.c_str());
        keep = true;
    } else {
        // The machine is usable once its first report is in.
        for (int i = 0; i < 200 && times_of(neglog, "STARTD update for ").empty(); ++i) usleep(50000);
        std::mutex mu;
        std::map<std::string, double> submitted;
        std::atomic<int> next(0), failed(0), listed(0), listings_failed(0);
        std::atomic<bool> listing(true), submissions_over(false);
        const auto t0 = Clock::now();
        std::vector<std::thread> th, beside;
        std::thread restarter;
        if (busy) {
            // The listings run until the last completion (both ask the
            // negotiator, which is away a while: they may fail then).
            for (const std::vector<std::string> &cmd :
                 std::vector<std::vector<std::string>>{{"commands/cvq"}, {"commands/cvstatus"}})
                beside.emplace_back([&, cmd] {
                    while (listing.load()) {
                        if (bench::run_program(dir, cmd, true) != 0) ++listings_failed;
                        ++listed;
                    }
                });
            restarter = std::thread([&] {
                while (next.load() < jobs / 2 && !submissions_over.load()) usleep(20000);
                if (next.load() < jobs / 2) return;
                kill(cm, SIGKILL);
                waitpid(cm, nullptr, 0);
                printf("the negotiator was killed after %d submissions; it starts again\n", next.load());
                fflush(stdout);
                cm = bench::start_daemon(dir, "cm/Corv_negotiator", "negotiator.out");
                if (!bench::wait_listening(cm, cm_port))
                    fprintf(stderr, "the negotiator did not start again; see %s/log\n", dir.c_str());
            });
        }
        for (int l = 0; l < loops; ++l)
            th.emplace_back([&] {
                // A program that did not end, or a failed submission for
                // every loop (a daemon that no longer answers: cvsubmit
                // gives up on it after a minute or two), ends the
                // submissions: the others would wait as long.
                while (bench::programs_stuck() == 0 && failed.load() < loops && next.fetch_add(1) < jobs) {
                    const double at = day_seconds(Clock::now());
                    const auto began = std::chrono::steady_clock::now();
                    const std::string id = submit(dir, "true.cmd", user);
                    if (id.empty()) {
                        if (failed.fetch_add(1) == 0) {
                            std::lock_guard<std::mutex> g(mu);
                            fprintf(stderr,
                                    "a submission failed after %.1f s; the job queue daemon's stacks:\n",
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                                        .count());
                            bench::show_stacks(schedd);
                        }
                        continue;
                    }
                    std::lock_guard<std::mutex> g(mu);
                    submitted[id + ".0"] = at;
                }
            });
        for (auto &t : th) t.join();
        submissions_over = true;
        if (restarter.joinable()) restarter.join();
        // Wait for every submitted step's completion (at most 10 minutes).
        LogFollower follow;
        const std::string filed = busy ? dir + "/log/ScheddLog" : neglog;
        // A run in which no step completes for 3 minutes has stopped.
        size_t had = 0;
        for (int i = 0, still = 0; i < 6000 && still < 1800; ++i, ++still) {
            // "CV: Step <id>: state change ...->COMPLETED(new)"
            follow.poll(filed, "CV: Step ", ": state change ", "->COMPLETED(new)");
            const std::map<std::string, double> &ended = follow.times;
            size_t have = 0;
            for (auto &e : submitted) have += ended.count(e.first);
            if (have == submitted.size()) break;
            if (have != had) still = 0;
            had = have;
            // A daemon that ended files nothing more.
            bool ended_early = false;
            for (pid_t *p : {&cm, &schedd, &startd})
                if (*p > 0 && waitpid(*p, nullptr, WNOHANG) == *p) {
                    fprintf(stderr, "a daemon (pid %d) ended during the run; see %s/log\n", *p, dir.c_str());
                    *p = -1;
                    ended_early = true;
                    keep = true;
                }
            if (ended_early) break;
            usleep(100000);
        }
        listing = false;
        for (auto &t : beside) t.join();
        const std::map<std::string, double> ended =
            step_times(neglog, "CV: Step ", ": state change ", "->COMPLETED(new)");
        // "JOB_START: Step <id>: Starting. Starter process id = <pid>"
        const std::map<std::string, double> started =
            step_times(dir + "/log/StartdLog", "JOB_START: Step ", ": Starting. Starter process id");
        // The execution daemon takes the step's COMPLETED ("JOB_STATUS: Job
        // <id> Status = COMPLETED"), the job queue daemon files it ("CV:
        // Step <id>: state change ...->COMPLETED(new)").
        const std::map<std::string, double> node_done =
            step_times(dir + "/log/StartdLog", "JOB_STATUS: Job ", " Status = COMPLETED");
        const std::map<std::string, double> schedd_done =
            step_times(dir + "/log/ScheddLog", "CV: Step ", ": state change ", "->COMPLETED(new)");
        // "JOB_START: Step <id> (dispatched at ...) received from schedd."
        // and "JOB_STATUS: Job <id> Status = RUNNING".
        const std::map<std::string, double> taken =
            step_times(dir + "/log/StartdLog", "JOB_START: Step ", " (dispatched at ");
        const std::map<std::string, double> running =
            step_times(dir + "/log/StartdLog", "JOB_STATUS: Job ", " Status = RUNNING");
        double last = -1;
        for (auto &e : submitted) {
            auto s = started.find(e.first);
            auto c = ended.find(e.first);
            if (c == ended.end()) continue;
            ++f.done;
            last = std::max(last, c->second);
            if (s != started.end()) {
                f.to_start.push_back(s->second - e.second);
                f.to_end.push_back(c->second - s->second);
            }
            auto n = node_done.find(e.first);
            auto r = schedd_done.find(e.first);
            if (n != node_done.end() && r != schedd_done.end()) f.to_report.push_back(r->second - n->second);
            const std::map<std::string, double> *points[] = {&taken, &started, &running, &node_done, &ended};
            double at[5];
            bool all = true;
            for (int k = 0; k < 5 && all; ++k) {
                auto w = points[k]->find(e.first);
                all = w != points[k]->end();
                if (all) at[k] = w->second;
            }
            if (!all) continue;
            for (int k = 0; k < 4; ++k) f.stages[k].push_back(at[k + 1] - at[k]);
            f.taken_to_filed.push_back(at[4] - at[0]);
        }
        if (f.done > 0) f.seconds = last - day_seconds(t0);
        if (failed.load() > 0) fprintf(stderr, "%d submissions failed\n", failed.load());
        if (busy) {
            size_t have = 0;
            for (auto &e : submitted) have += follow.times.count(e.first);
            printf(
                "beside the road: %d listings (%d failed, most while the negotiator was away); %zu of %d "
                "steps "
                "completed at the job queue daemon\n",
                listed.load(), listings_failed.load(), have, jobs);
            f.busy = true;
            f.busy_ok = cm > 0 && have == static_cast<size_t>(jobs) && bench::programs_stuck() == 0 &&
                        failed.load() == 0;
            if (!f.busy_ok) {
                // What a run elsewhere (CI) leaves to read: the steps that
                // did not complete and the ends of the daemons' logs.
                int shown = 0;
                for (auto &e : submitted)
                    if (!follow.times.count(e.first) && shown++ < 10)
                        fprintf(stderr, "   not completed: %s\n", e.first.c_str());
                for (const char *log : {"NegotiatorLog", "ScheddLog", "StartdLog"}) {
                    fprintf(stderr, "--- the end of %s:\n", log);
                    fflush(stderr);
                    const std::string tail = "tail -n 30 '" + dir + "/log/" + log + "' >&2";
                    if (system(tail.c_str()) != 0) fprintf(stderr, "   (not there)\n");
                }
            }
        }
    }
    bench::stop_daemon(cm);
    bench::stop_daemon(schedd);
    bench::stop_daemon(startd);
    unsetenv("CV_MACHINE_NAME");
    munge.stop();
    if (!keep) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    } else {
        printf("kept %s\n", dir.c_str());
    }
    return f;
}

// The background run against its goals, beside the quiet run of the same
// delays and scheduler.
void print_goals(const char *what, const Figures &quiet, const Figures &loaded) {
    if (loaded.seconds <= 0) return;
    const double p50 = 1000 * percentile(loaded.to_end, 0.5), p99 = 1000 * percentile(loaded.to_end, 0.99);
    const double rate = loaded.done / loaded.seconds;
    printf("noop_jobs %-17s goals: start_to_completion_p50=%.1f ms", what, p50);
    if (quiet.seconds > 0) {
        const double q50 = 1000 * percentile(quiet.to_end, 0.5);
        printf(" (%.2fx quiet %.1f ms; goal <= 2x: %s)", q50 > 0 ? p50 / q50 : 0.0, q50,
               p50 <= 2 * q50 ? "met" : "NOT met");
    }
    printf(" p99=%.1f ms (goal <= 200: %s) jobs_per_s=%.1f (goal >= 100: %s)\n", p99,
           p99 <= 200 ? "met" : "NOT met", rate, rate >= 100 ? "met" : "NOT met");
}

void print(const char *what, int jobs, const Figures &f) {
    if (f.seconds <= 0) {
        printf("noop_jobs %-8s %d of %d jobs completed\n", what, f.done, jobs);
        return;
    }
    printf(
        "noop_jobs %-17s jobs=%d completed=%d seconds=%.1f jobs_per_s=%.1f submit_to_start_p50=%.3f p99=%.3f "
        "start_to_completion_p50=%.3f p99=%.3f completion_to_report_p50=%.3f\n",
        what, jobs, f.done, f.seconds, f.done / f.seconds, percentile(f.to_start, 0.5),
        percentile(f.to_start, 0.99), percentile(f.to_end, 0.5), percentile(f.to_end, 0.99),
        percentile(f.to_report, 0.5));
    printf(
        "noop_jobs %-17s stage medians (ms): order_taken_to_starter_started=%.1f to_task_running=%.1f "
        "to_task_ended=%.1f to_completion_filed=%.1f; order_taken_to_completion_filed p50=%.1f p99=%.1f (%zu "
        "steps)\n",
        what, 1000 * percentile(f.stages[0], 0.5), 1000 * percentile(f.stages[1], 0.5),
        1000 * percentile(f.stages[2], 0.5), 1000 * percentile(f.stages[3], 0.5),
        1000 * percentile(f.taken_to_filed, 0.5), 1000 * percentile(f.taken_to_filed, 0.99),
        f.taken_to_filed.size());
}

}  // namespace

int main(int argc, char **argv) {
    const int jobs = argc > 1 ? atoi(argv[1]) : 1000;
    const int loops = argc > 2 ? atoi(argv[2]) : 8;
    const std::string which = argc > 3 ? argv[3] : "both";
    const std::string sched = argc > 4 ? argv[4] : "both";
    const std::string load = argc > 5 ? argv[5] : "both";
    if (jobs < 1 || loops < 1 || (which != "both" && which != "sample" && which != "shortest") ||
        (sched != "both" && sched != "default" && sched != "backfill") ||
        (load != "both" && load != "quiet" && load != "background")) {
        fprintf(stderr,
                "usage: %s [jobs] [loops] [sample|shortest|both] [default|backfill|both] "
                "[quiet|background|both]\n",
                argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "%s: needs root (the steps run as the user corvtest)\n", argv[0]);
        return 2;
    }
    struct passwd *pw = getpwnam("corvtest");
    if (pw == nullptr) {
        fprintf(stderr, "%s: the account corvtest is missing (scripts/install-deps makes it)\n", argv[0]);
        return 2;
    }
    const struct passwd user = *pw;
    signal(SIGPIPE, SIG_IGN);
    bench::print_load("before");
    // The sample configuration's delays (etc/corv.conf), then the shortest;
    // each under the default scheduler, then BACKFILL.
    int rc = 0;
    for (const char *delays : {"sample", "shortest"}) {
        if (which != "both" && which != delays) continue;
        for (const char *scheduler : {"default", "backfill"}) {
            if (sched != "both" && sched != scheduler) continue;
            const bool sample = std::string(delays) == "sample";
            Figures quiet;
            for (const char *loading : {"quiet", "background"}) {
                if (load != "both" && load != loading) continue;
                const bool loaded = std::string(loading) == "background";
                bench::BackgroundLoad background;
                if (loaded) background.start();
                const Figures f = run(jobs, loops, sample ? 5 : 0, sample ? 60 : 1,
                                      std::string(scheduler) == "backfill", user);
                bench::print_load((std::string("at the end of the ") + loading + " run").c_str());
                background.stop();
                const std::string what = std::string(delays) + "/" + scheduler + (loaded ? "/bg" : "");
                print(what.c_str(), jobs, f);
                if (loaded) print_goals(what.c_str(), quiet, f);
                if (!loaded) quiet = f;
                fflush(stdout);
                if (f.busy ? !f.busy_ok : f.done != jobs) rc = 1;
            }
        }
    }
    bench::print_load("after");
    return rc;
}
