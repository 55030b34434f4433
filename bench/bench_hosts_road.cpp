// hosts_road: the first scheduling pass, the start rate of a released queue
// and the submit-to-start time of urgent steps sent during the release, on
// a cluster of test hosts (tests/hosts/HostCluster.h: network namespaces on
// one bridge, Corv_master on each, the real daemons and starters) with
// 10,000 steps queued, on 1 + 32 and 1 + 64 hosts, beside the same
// cluster on loopback addresses of this host (localhost, 127.0.0.2 ...); the
// bridge's round trip under that load.
//
//   bench_hosts_road [machines (32,64)] [queued steps (10000)] [probes (20)] [bridge|loopback|both]
//
// For each size: the steps (jobs of 100 steps of /bin/true, held) are
// queued while only the central manager's host runs, the execution
// machines are started, and once all have reported the steps are released
// at once. Right after the release, while the released steps are being
// started, probe jobs (a higher user priority) are submitted one after the
// other, each once the one before has started. Then the bench waits for
// every released step to be started. One line per run:
//   hosts_road net=<bridge|loopback> machines=<n> queued=<steps>
//     first_pass_s=<the first pass after the release (Do_negotiations)>
//     first_pass_started=<steps it started> release_to_first_start_s=<s>
//     released_started=<released steps whose start order reached the job
//       queue daemon> release_to_all_started_s=<s to the last of them>
//     start_rate_per_s=<released_started / release_to_all_started_s>
//     submit_to_start_median_ms=<ms> submit_to_start_max_ms=<ms>
//     probes=<n> probes_during_release=<probes started before the last
//       released step>
//     probe_to_negotiator_ms=<ms> probe_to_assigned_ms=<ms>
//     probe_order_ms=<ms> probe_to_running_ms=<ms>
//     released_order_median_s=<s> released_order_max_s=<s> (a released
//       step's wait from the pass that assigned it a machine to the job
//       queue daemon's receipt of its start order)
//     start_gap_max_s=<the longest time without a released step's start
//       order> start_gap_at_s=<when it began, after the release>
//     schedd_cpu_s=<the job queue daemon's user and system CPU from the
//       release to the end of the wait> schedd_cpu_per_step_ms=<that per
//       released step started>
//     schedd_written_per_step_kb=<what the job queue daemon wrote (its
//       queue files, their zeroed space and rewrites, its logs) over the
//       same time, per released step started>
//     rtt_ms=<min/avg/max/mdev of ping host00 - the last host, under load>
//     load=<1-minute load average at the end>
// Goals: behind 10,000 released steps a probe's submit-to-start is at most
// 3 s (median) and 10 s (max); 10,000 released steps start at 100 a second
// or more on 32 hosts.
// The probe_ figures are medians of where a probe's wait went, from the
// daemons' logs: from its submission to the negotiator's arrival of its
// job, from there to the pass that assigned its step a machine, from that
// to the job queue daemon's receipt of the start order, and from that to
// the negotiator's report of the step running.
//
// The second form, the road of short jobs:
//
//   bench_hosts_road jobs [machines (32,64)] [jobs (2000)] [loops (8)]
//
// On the same cluster (bridge only), each execution machine with 15
// starters (MAX_STARTERS = 15), every machine having reported, the jobs (one
// step each, /bin/sleep 1) are submitted from `loops` loops at once, each
// its share, one cvsubmit per job as a user would. The bench then waits
// until the negotiator has logged every step's completion. One line per run:
//   hosts_jobs net=bridge machines=<n> jobs=<n> loops=<n>
//     first_submit_to_last_end_s=<from the first cvsubmit to the last
//       completion the negotiator logged> submit_s=<s the loops took>
//     goal_s=8 load=<1-minute load average at the start>/<at the end>
// Goal: 2,000 one-second jobs from 8 loops on 32 hosts (and on 64) end
// within 8 s of the first submission at a load under 10 (the floor is
// about 5 s: five waves of one second on 480 starters).
//
// Run it as root (namespaces, a throwaway user); with CV_BENCH_KEEP=1 the
// central manager's logs are copied to a directory the bench names; with
// CV_BENCH_PERF=<file> `perf record -g -F 250` profiles the job queue daemon from
// the release to the end of the wait into that file.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosts/HostCluster.h"

namespace {

double now_s() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// The time of the first line of `log` that holds `key` (the daemons'
// "MM/DD HH:MM:SS.mmm" prefix, local time, this year): -1 when none.
double log_time(const std::string &log, const std::string &key) {
    const size_t at = log.find(key);
    if (at == std::string::npos) return -1;
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    int mon = 0, day = 0, h = 0, m = 0;
    double sec = 0;
    if (sscanf(log.c_str() + line, "%d/%d %d:%d:%lf", &mon, &day, &h, &m, &sec) != 5) return -1;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return double(mktime(&tm)) + sec;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The first time each step id follows `key` in `log` after `from` (the
// step id ends at the next space).
std::map<std::string, double> first_times(const std::string &log, size_t from, const std::string &key) {
    std::map<std::string, double> at;
    for (size_t k = log.find(key, from); k != std::string::npos; k = log.find(key, k + key.size())) {
        const size_t id_at = k + key.size();
        const std::string step = log.substr(id_at, log.find(' ', id_at) - id_at);
        if (at.count(step)) continue;
        const size_t line = log.rfind('\n', k);
        const double t = log_time(log.substr(line == std::string::npos ? 0 : line + 1, 40), "/");
        if (t > 0) at[step] = t;
    }
    return at;
}

// The pid of the process named `comm` below `ancestor` (0 when none).
pid_t descendant(pid_t ancestor, const std::string &comm) {
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
    DIR *d = opendir("/proc");
    for (struct dirent *e; d && (e = readdir(d)) != nullptr;) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string st = pool::read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = st.find('('), close = st.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        procs[pid] = {atoi(st.c_str() + close + 4), st.substr(open + 1, close - open - 1)};
    }
    if (d) closedir(d);
    for (const auto &p : procs) {
        if (p.second.second != comm) continue;
        for (pid_t up = p.second.first; up > 1 && procs.count(up); up = procs[up].first)
            if (up == ancestor) return p.first;
    }
    return 0;
}

// User plus system CPU seconds of `pid` so far (-1 when it is gone).
double cpu_s(pid_t pid) {
    const std::string st = pool::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = st.rfind(')');
    if (pid <= 0 || close == std::string::npos) return -1;
    std::stringstream fields(st.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i >= 14) ticks += atof(f.c_str());
    return ticks / sysconf(_SC_CLK_TCK);
}

// Bytes the process has written through write(2) and its kin (wchar of
// /proc/<pid>/io), -1 when unknown.
double written_bytes(pid_t pid) {
    const std::string io = pool::read_file("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("wchar: ");
    return pid <= 0 || at == std::string::npos ? -1 : atof(io.c_str() + at + 7);
}

std::string load1() {
    std::string l = pool::read_file("/proc/loadavg");
    return l.substr(0, l.find(' '));
}

// "Do_negotiations time = <s> seconds" of the first pass logged after
// `from` that started steps, and how many it started.
bool first_pass(const std::string &log, size_t from, double &seconds, int &started) {
    const std::string key = "Do_negotiations time = ";
    size_t at = from;
    int assigned = 0;
    for (;;) {
        const size_t next = log.find(key, at);
        if (next == std::string::npos) return false;
        assigned = pool::count_of(log.substr(at, next - at), " assigned to step ");
        if (assigned > 0) {
            seconds = atof(log.c_str() + next + key.size());
            started = assigned;
            return true;
        }
        at = next + key.size();
    }
}

// With CV_BENCH_KEEP set, the central manager's logs copied beside the
// cluster's directory (which goes with the cluster).
void keep_logs(const hosts::HostCluster &c, const char *bench) {
    if (!getenv("CV_BENCH_KEEP")) return;
    const std::string kept = c.dir + ".logs";
    if (system(("cp -a '" + c.dir + "/" + hosts::HostCluster::name(0) + "/log' '" + kept + "'").c_str()) == 0)
        fprintf(stderr, "%s: the central manager's logs are in %s\n", bench, kept.c_str());
}

void run(int machines, int steps, int probes, bool loopback) {
    pool::ThrowawayUser user("b");
    if (!user.why.empty()) {
        fprintf(stderr, "hosts_road: %s\n", user.why.c_str());
        return;
    }
    hosts::HostCluster c(1 + machines, false, loopback);
    std::string why = c.start(user,
                              "NEGOTIATOR_DEBUG = D_NEGOTIATE D_PERF\nSCHEDD_DEBUG =\nSTARTD_DEBUG =\n"
                              "STARTER_DEBUG =\nMASTER_DEBUG =\n",
                              {}, false);
    if (!why.empty()) {
        fprintf(stderr, "hosts_road: %s\n", why.c_str());
        return;
    }
    // The queue: held jobs of 100 steps each.
    const int per_job = 100;
    std::vector<std::string> files;
    for (int j = 0; j * per_job < steps; ++j) {
        std::string text =
            "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n"
            "# @ hold = user\n";
        for (int s = 0; s < per_job && j * per_job + s < steps; ++s) text += "# @ queue\n";
        files.push_back(c.jobFile(user, "q" + std::to_string(j) + ".cmd", text));
    }
    std::vector<std::string> ids;
    for (size_t at = 0; at < files.size(); at += 6) {
        std::vector<pool::RunningCommand> rcs;
        for (size_t i = at; i < files.size() && i < at + 6; ++i)
            rcs.push_back(c.startCommand(0, "cvsubmit", {files[i]}, user.name));
        for (pool::RunningCommand &rc : rcs) {
            pool::CommandResult r = pool::finish_command(rc, 120000);
            const std::string id = pool::RoadPool::submittedId(r);
            if (id.empty())
                fprintf(stderr, "hosts_road: cvsubmit: %s%s\n", r.out.c_str(), r.err.c_str());
            else
                ids.push_back(id);
        }
    }
    why = c.startMachines();
    if (!why.empty()) {
        fprintf(stderr, "hosts_road: %s\n", why.c_str());
        return;
    }
    // Every step queued (held) at the negotiator.
    for (int t = 0; t < 300; ++t) {
        pool::CommandResult q = c.run(0, "cvq", {"-r", "%id"}, "", 120000);
        if (pool::count_of(q.out, "\n") >= steps) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string neg = c.negotiatorLog().log, sched = c.scheddLog().log;
    const size_t from = pool::read_file(neg).size(), sfrom = pool::read_file(sched).size();
    std::vector<std::string> release = {"-r"};
    release.insert(release.end(), ids.begin(), ids.end());
    // The job queue daemon's CPU over the release, and (CV_BENCH_PERF=file)
    // its profile meanwhile.
    const pid_t schedd = descendant(c.masters[c.submitter], "Corv_schedd");
    pid_t perf = 0;
    if (getenv("CV_BENCH_PERF") && schedd > 0 && (perf = fork()) == 0) {
        const std::string p = std::to_string(schedd);
        execlp("perf", "perf", "record", "-q", "-g", "-F", "250", "-o", getenv("CV_BENCH_PERF"), "-p",
               p.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const double cpu0 = cpu_s(schedd), written0 = written_bytes(schedd);
    const double released = now_s();
    pool::CommandResult r = c.run(0, "cvhold", release, user.name, 120000);
    if (r.status != 0) fprintf(stderr, "hosts_road: cvhold -r: %s%s\n", r.out.c_str(), r.err.c_str());
    // The probes, right away while the released steps are being started:
    // one at a time, each started before the next goes in.
    const std::string marks = c.jobs + "/marks";
    mkdir(marks.c_str(), 0777);
    chmod(marks.c_str(), 0777);
    std::vector<double> waits, probe_started;
    std::vector<std::pair<std::string, double>> sent;  // probe job, submitted
    for (int p = 0; p < probes; ++p) {
        const std::string mark = marks + "/" + std::to_string(p);
        const std::string file =
            c.jobFile(user, "probe" + std::to_string(p) + ".cmd",
                      "# @ output = /dev/null\n# @ error = /dev/null\n# @ user_priority = 100\n# @ queue\n"
                      "date +%s.%N > " +
                          mark + ".new && mv " + mark + ".new " + mark + "\n");
        const double submitted = now_s();
        r = c.run(0, "cvsubmit", {file}, user.name, 120000);
        if (r.status != 0) {
            fprintf(stderr, "hosts_road: probe: %s%s\n", r.out.c_str(), r.err.c_str());
            continue;
        }
        std::string t;
        for (int i = 0; i < 1200 && (t = pool::read_file(mark)).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!t.empty()) {
            waits.push_back((atof(t.c_str()) - submitted) * 1000);
            probe_started.push_back(atof(t.c_str()));
        }
        sent.push_back({pool::RoadPool::submittedId(r), submitted});
    }
    // The bridge's round trip while the queue is worked.
    std::string rtt;
    if (loopback) {
        FILE *f = popen("ping -n -q -c 20 -i 0.2 127.0.0.2 2>&1 | sed -n 's/^rtt //p'", "r");
        char b[256];
        while (f && fgets(b, sizeof b, f)) rtt += b;
        if (f) pclose(f);
    } else {
        rtt = c.set.rtt(0, machines, 20);
    }
    if (!rtt.empty() && rtt.back() == '\n') rtt.pop_back();
    if (rtt.rfind("min/avg/max/mdev = ", 0) == 0) rtt = rtt.substr(19);
    // Every released step's start order at the job queue daemon (the
    // probes' own left out), waited for while they keep coming.
    const std::string key = "@@@ JOB_START: Step id ";
    std::vector<double> starts;
    int seen = -1;
    for (double last_new = now_s(); now_s() - last_new < 60;) {
        const std::string log = pool::read_file(sched);
        starts.clear();
        for (size_t at = log.find(key, sfrom); at != std::string::npos; at = log.find(key, at + key.size())) {
            const size_t id_at = at + key.size();
            const std::string step = log.substr(id_at, log.find(' ', id_at) - id_at);
            bool probe = false;
            for (const auto &p : sent) probe = probe || (!p.first.empty() && step == p.first + ".0");
            if (probe) continue;
            const size_t line = log.rfind('\n', at);
            const double t = log_time(log.substr(line == std::string::npos ? 0 : line + 1, 40), "/");
            if (t > 0) starts.push_back(t);
        }
        if (static_cast<int>(starts.size()) >= steps) break;
        if (static_cast<int>(starts.size()) != seen) last_new = now_s();
        seen = static_cast<int>(starts.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double cpu1 = cpu_s(schedd), written1 = written_bytes(schedd);
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }
    std::sort(starts.begin(), starts.end());
    const double first_start = starts.empty() ? -1 : starts.front() - released;
    const double all_started = starts.empty() ? -1 : starts.back() - released;
    int during = 0;
    for (double t : probe_started) during += !starts.empty() && t < starts.back();
    double pass = -1;
    int started = 0;
    first_pass(pool::read_file(neg), from, pass, started);
    std::sort(waits.begin(), waits.end());
    // Where each probe's wait went.
    const std::string nlog = pool::read_file(neg), slog = pool::read_file(sched);
    // The released steps' wait in the negotiator, from the pass that
    // assigned a step its machine to the job queue daemon's receipt of its
    // start order.
    std::vector<double> released_order;
    {
        const std::map<std::string, double> assigned_at = first_times(nlog, from, " assigned to step ");
        std::set<std::string> probe_steps;
        for (const auto &p : sent) probe_steps.insert(p.first + ".0");
        for (const auto &o : first_times(slog, sfrom, key)) {
            const auto a = assigned_at.find(o.first);
            if (a != assigned_at.end() && !probe_steps.count(o.first))
                released_order.push_back(o.second - a->second);
        }
        std::sort(released_order.begin(), released_order.end());
    }
    // The longest time without a released step's start order, and when it
    // began (after the release).
    double gap = -1, gap_at = -1;
    for (size_t i = 1; i < starts.size(); ++i)
        if (starts[i] - starts[i - 1] > gap) {
            gap = starts[i] - starts[i - 1];
            gap_at = starts[i - 1] - released;
        }
    std::vector<double> to_neg, to_assigned, order, to_running;
    for (const auto &p : sent) {
        if (p.first.empty()) continue;
        const std::string step = p.first + ".0";
        const double arrived = log_time(nlog, "@@@ JobNew jobid " + p.first + "\n");
        const double assigned = log_time(nlog, " assigned to step " + step + " ");
        const double ordered = log_time(slog, key + step + " received");
        const double running = log_time(nlog, "Step " + step + ": RUNNING from Schedd");
        if (arrived > 0) to_neg.push_back((arrived - p.second) * 1000);
        if (arrived > 0 && assigned > 0) to_assigned.push_back((assigned - arrived) * 1000);
        if (assigned > 0 && ordered > 0) order.push_back((ordered - assigned) * 1000);
        if (ordered > 0 && running > 0) to_running.push_back((running - ordered) * 1000);
    }
    printf(
        "hosts_road net=%s machines=%d queued=%d first_pass_s=%.4f first_pass_started=%d "
        "release_to_first_start_s=%.1f released_started=%zu release_to_all_started_s=%.1f "
        "start_rate_per_s=%.0f submit_to_start_median_ms=%.0f submit_to_start_max_ms=%.0f "
        "probes=%zu probes_during_release=%d probe_to_negotiator_ms=%.0f probe_to_assigned_ms=%.0f "
        "probe_order_ms=%.0f probe_to_running_ms=%.0f released_order_median_s=%.2f released_order_max_s=%.2f "
        "start_gap_max_s=%.1f start_gap_at_s=%.1f schedd_cpu_s=%.1f schedd_cpu_per_step_ms=%.2f "
        "schedd_written_per_step_kb=%.0f rtt_ms=%s "
        "load=%s\n",
        loopback ? "loopback" : "bridge", machines, steps, pass, started, first_start, starts.size(),
        all_started, all_started > 0 ? starts.size() / all_started : -1.0,
        waits.empty() ? -1.0 : waits[waits.size() / 2], waits.empty() ? -1.0 : waits.back(), waits.size(),
        during, median(to_neg), median(to_assigned), median(order), median(to_running),
        median(released_order), released_order.empty() ? -1.0 : released_order.back(), gap, gap_at,
        cpu1 - cpu0, starts.empty() ? -1.0 : (cpu1 - cpu0) * 1000 / starts.size(),
        starts.empty() || written0 < 0 || written1 < 0 ? -1.0 : (written1 - written0) / 1024 / starts.size(),
        rtt.c_str(), load1().c_str());
    fflush(stdout);
    keep_logs(c, "hosts_road");
}

// The road of short jobs: `jobs` one-step jobs of /bin/sleep 1 from
// `loops` cvsubmit loops at once, waited for to the last completion.
void run_jobs(int machines, int jobs, int loops) {
    pool::ThrowawayUser user("b");
    if (!user.why.empty()) {
        fprintf(stderr, "hosts_jobs: %s\n", user.why.c_str());
        return;
    }
    hosts::HostCluster c(1 + machines, false, false);
    std::string why = c.start(user,
                              "NEGOTIATOR_DEBUG = D_PERF\nSCHEDD_DEBUG =\nSTARTD_DEBUG =\n"
                              "STARTER_DEBUG =\nMASTER_DEBUG =\nMAX_STARTERS = 15\n");
    if (!why.empty()) {
        fprintf(stderr, "hosts_jobs: %s\n", why.c_str());
        return;
    }
    const std::string file = c.jobFile(user, "sleep1.cmd",
                                       "# @ executable = /bin/sleep\n# @ arguments = 1\n"
                                       "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
    const std::string neg = c.negotiatorLog().log;
    const size_t from = pool::read_file(neg).size();
    const std::string load_start = load1();
    // The loops: loop l submits jobs l, l + loops, ... one after the other.
    std::mutex forking;  // one command started at a time (getpwnam, pipes)
    std::vector<int> submitted(loops, 0), failed(loops, 0);
    const double first = now_s();
    std::vector<std::thread> threads;
    for (int l = 0; l < loops; ++l)
        threads.emplace_back([&, l] {
            for (int j = l; j < jobs; j += loops) {
                pool::RunningCommand rc;
                {
                    std::lock_guard<std::mutex> hold(forking);
                    rc = c.startCommand(0, "cvsubmit", {file}, user.name);
                }
                pool::CommandResult r = pool::finish_command(rc, 120000);
                if (pool::RoadPool::submittedId(r).empty()) {
                    if (failed[l]++ == 0)
                        fprintf(stderr, "hosts_jobs: cvsubmit: %s%s\n", r.out.c_str(), r.err.c_str());
                } else {
                    ++submitted[l];
                }
            }
        });
    for (std::thread &t : threads) t.join();
    const double submit_s = now_s() - first;
    int expected = 0, failures = 0;
    for (int l = 0; l < loops; ++l) expected += submitted[l], failures += failed[l];
    // Every step's completion as the negotiator logged it, waited for while
    // completions keep coming.
    const std::string key = "@@@ JobCompleted stepid ";
    std::set<std::string> ended;
    double last_end = -1;
    for (double last_new = now_s(); now_s() - last_new < 120;) {
        const std::string log = pool::read_file(neg);
        const size_t before = ended.size();
        ended.clear();
        for (size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + key.size())) {
            const size_t id_at = at + key.size();
            if (!ended.insert(log.substr(id_at, log.find('\n', id_at) - id_at)).second) continue;
            const size_t line = log.rfind('\n', at);
            const double t = log_time(log.substr(line == std::string::npos ? 0 : line + 1, 40), "/");
            last_end = std::max(last_end, t);
        }
        if (static_cast<int>(ended.size()) >= expected) break;
        if (ended.size() != before) last_new = now_s();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The queue is empty once the negotiator has every completion: a last
    // look tells if anything was left behind (each step a line of its id;
    // an empty queue prints one sentence).
    pool::CommandResult q = c.run(0, "cvq", {"-r", "%id"}, "", 120000);
    int left = 0;
    std::stringstream lines(q.out);
    for (std::string l; std::getline(lines, l);) left += !l.empty() && l.find(' ') == std::string::npos;
    if (failures > 0 || static_cast<int>(ended.size()) < expected || left > 0)
        fprintf(stderr, "hosts_jobs: %d cvsubmit failed, %zu of %d jobs ended, %d left in the queue\n",
                failures, ended.size(), expected, left);
    printf(
        "hosts_jobs net=bridge machines=%d jobs=%d loops=%d first_submit_to_last_end_s=%.1f submit_s=%.1f "
        "goal_s=8 load=%s/%s\n",
        machines, expected, loops, last_end > 0 ? last_end - first : -1.0, submit_s, load_start.c_str(),
        load1().c_str());
    fflush(stdout);
    keep_logs(c, "hosts_jobs");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "jobs") {
        std::vector<int> sizes;
        std::stringstream list(argc > 2 ? argv[2] : "32,64");
        for (std::string n; std::getline(list, n, ',');) sizes.push_back(atoi(n.c_str()));
        const int jobs = argc > 3 ? atoi(argv[3]) : 2000;
        const int loops = argc > 4 ? atoi(argv[4]) : 8;
        const std::string no = hosts::HostSet::unavailable();
        if (!no.empty()) {
            fprintf(stderr, "hosts_jobs: %s\n", no.c_str());
            return 1;
        }
        if (jobs < 1 || loops < 1) {
            fprintf(stderr, "usage: bench_hosts_road jobs [machines (32,64)] [jobs (2000)] [loops (8)]\n");
            return 2;
        }
        for (int n : sizes) run_jobs(n, jobs, loops);
        return 0;
    }
    std::vector<int> sizes;
    std::stringstream list(argc > 1 ? argv[1] : "32,64");
    for (std::string n; std::getline(list, n, ',');) sizes.push_back(atoi(n.c_str()));
    const int steps = argc > 2 ? atoi(argv[2]) : 10000;
    const int probes = argc > 3 ? atoi(argv[3]) : 20;
    const std::string nets = argc > 4 ? argv[4] : "both";
    const std::string no = hosts::HostSet::unavailable();
    if (nets != "loopback" && !no.empty()) {
        fprintf(stderr, "hosts_road: %s\n", no.c_str());
        return 1;
    }
    for (int n : sizes) {
        if (nets != "loopback") run(n, steps, probes, false);
        if (nets != "bridge") run(n, steps, probes, true);
    }
    return 0;
}
