// Intake and queries at Corv_negotiator, side by side with the floor:
//
//   floor     an authenticated one-shot echo over loopback (connect, the
//             library's MUNGE credential, a 64-byte request and reply),
//             served by a small server in this program
//   query     the class query (119), one connection each
//   jobnew    JobNew (7) of one-step jobs with a job queue daemon's ids
//             (host.1, host.2, ...), one connection each
//
// Each runs one sender after the other and with 8 senders, and prints
// jobs (or requests) per second, the latency percentiles p50, p99 and
// p99.9, the worst, how many took over 20 ms, and the 1-minute load
// average when the run ended; then JobNew's rate with 8 senders once 0,
// 10,000 and 100,000 steps are queued, each beside a floor measured just
// before it (the machine's load moves while the queue fills). The
// negotiator runs twice: with D_FULLDEBUG (and D_JOB, whose line of each
// filed step lets the program check that every job was filed) and without
// debug flags.
//
//   bench_negotiator_intake [requests per run (4000)] [largest queue (100000)] [on|off|both]
//
// It starts its own munged and Corv_negotiator (from the build tree) in a
// temporary directory on free loopback ports, and removes the directory at
// the end (CV_BENCH_KEEP=1 keeps it). Run it as root (JobNew is taken from
// daemons only).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "BenchSetup.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"

namespace {

using bench::can_connect;
using bench::free_port;

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Figures {
    double rate = 0;  // per second
    double p50 = 0, p99 = 0, p999 = 0, worst = 0;
    int slow = 0;  // over 20 ms
    int failed = 0;
    std::string load;  // 1-minute load average at the end
};

std::string load_now() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// Runs `one(i)` for i in [0, n) from `senders` threads; one answers true on
// success.
Figures run(int n, int senders, const std::function<bool(int)> &one) {
    std::atomic<int> next(0);
    std::mutex m;
    std::vector<double> lat;
    int failed = 0;
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < senders; ++s)
        th.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < n;) {
                auto a = Clock::now();
                bool ok = one(i);
                double ms = ms_between(a, Clock::now());
                std::lock_guard<std::mutex> g(m);
                if (ok)
                    lat.push_back(ms);
                else
                    ++failed;
            }
        });
    for (auto &t : th) t.join();
    double secs = ms_between(t0, Clock::now()) / 1000.0;
    Figures f;
    f.rate = secs > 0 ? lat.size() / secs : 0;
    f.p50 = percentile(lat, 50);
    f.p99 = percentile(lat, 99);
    f.p999 = percentile(lat, 99.9);
    f.worst = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
    f.slow = static_cast<int>(std::count_if(lat.begin(), lat.end(), [](double ms) { return ms > 20.0; }));
    f.failed = failed;
    f.load = load_now();
    return f;
}

void print(const char *what, int senders, const Figures &f, const Figures *floor) {
    printf("  %-26s %2d  %7.0f/s  p50 %6.3f  p99 %6.3f  p99.9 %6.3f  max %6.3f ms  >20ms %3d  load %5s", what,
           senders, f.rate, f.p50, f.p99, f.p999, f.worst, f.slow, f.load.c_str());
    if (floor && f.rate > 0) printf("  %4.2fx floor", floor->rate / f.rate);
    if (f.failed) printf("  (%d failed)", f.failed);
    printf("\n");
    fflush(stdout);
}

// ---- the floor: an authenticated one-shot echo

struct EchoServer {
    int fd = -1;
    int port = 0;
    std::atomic<int> stop{0};
    std::vector<std::thread> workers;

    void start() {
        string err;
        fd = cv_open_inet_listener(0, SOCK_STREAM, &port, &err);
        for (int i = 0; i < 8; ++i)
            workers.emplace_back([this] {
                while (!stop.load()) {
                    struct pollfd p = {fd, POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0) continue;
                    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) continue;
                    fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
                    NetRecordStream s(new FileDesc(c), true);
                    s.set_timeout(10000);
                    unsigned flag = 0;
                    int version = 0;
                    string cred;
                    CvIdentity who;
                    char body[64];
                    if (!s.skiprecord() || cv_read_code_record(s, flag, version, 1, cred) != 1 ||
                        cv_munge_decode(cred.chars(), port, who) != CV_AUTH_OK || !s.skiprecord() ||
                        !s.route_bytes(body, sizeof body))
                        continue;
                    s.encode();
                    if (s.route_bytes(body, sizeof body)) s.endofrecord(true);
                }
            });
    }
    void end() {
        stop.store(1);
        for (auto &t : workers) t.join();
        close(fd);
    }
};

bool echo_once(int port) {
    string err;
    int fd = cv_connect_inet("127.0.0.1", port, SOCK_STREAM, 10000, &err);
    if (fd < 0) return false;
    NetRecordStream s(new FileDesc(fd), true);
    s.set_timeout(10000);
    string cred;
    if (cv_munge_encode(cred, port) != CV_AUTH_OK) return false;
    char body[64] = {1};
    if (!cv_send_code_record(s, 1u << 28 | 99u, &cred, 1) || !s.route_bytes(body, sizeof body) ||
        !s.endofrecord(true))
        return false;
    s.decode();
    return s.skiprecord() && s.route_bytes(body, sizeof body);
}

// ---- the negotiator

struct Negotiator {
    std::string dir;
    pid_t pid = -1;
    int port = 0, collector = 0, master = 0;

    bool start(const char *debug) {
        std::ofstream(dir + "/corv.conf", std::ios::trunc)
            << "HOME_DIR = " << dir << "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\n"
            << "EXECUTE = $(HOME_DIR)/execute\nCOMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\n"
            << "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\nMAX_NEGOTIATOR_LOG = 4000000000\n"
            << "NEGOTIATOR_STREAM_PORT = " << port << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector
            << "\nMASTER_STREAM_PORT = " << master << "\nNEGOTIATOR_DEBUG = " << debug
            << "\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 5\nCORV_ADMIN = root\n"
            << "SCHEDULER_TYPE = BACKFILL\n";
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        std::ofstream(dir + "/corv.admin", std::ios::trunc)
            << "default: type = machine\n"
            << host << ": type = machine\n    central_manager = true\n"
            << "default: type = class\ndefault: type = user\ndefault: type = group\nbatch: type = class\n";
        unlink((dir + "/log/NegotiatorLog").c_str());
        pid = fork();
        if (pid == 0) {
            setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
            int fd = open((dir + "/log/negotiator.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::string path = std::string(CV_BINARY_DIR) + "/cm/Corv_negotiator";
            std::string comm = dir + "/comm";
            execl(path.c_str(), path.c_str(), "-f", "-c", comm.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            string err;
            int fd = cv_connect_inet("127.0.0.1", port, SOCK_STREAM, 200, &err);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;  // reaped: nothing of ours to stop
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) usleep(20000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// JobNew as a job queue daemon sends it: the job, the end marker, the reply.
class JobNewOut : public OutboundTransAction {
  public:
    explicit JobNewOut(const std::string &body) : OutboundTransAction(7, STREAM), _body(body) {
        setRetryLimit(0);
        setDestination(CV_KIND_CM);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int ok = s.route_bytes(const_cast<char *>(_body.data()), _body.size()) && s.endofrecord(true);
        s.decode();
        ok = ok && s.route(value);
        if (ok) s.skiprecord();
        setStatus(ok ? 1 : 0);
        return ok;
    }
    int value = -1;

  private:
    std::string _body;
};

std::string job_bytes(const std::string &host, int n) {
    Job job;
    job.set_id(string((host + "." + std::to_string(n)).c_str()));
    job.set_number(n);
    JobStep *s = new JobStep();
    s->set_id(job.id() + ".0");
    s->stepVars()->_step_class = "batch";
    s->stepVars()->_group = "staff";
    // Under BACKFILL a step without a wall clock limit is turned away at
    // once; with one it stays queued.
    s->stepVars()->_wall_clock_limit.set_hard(3600);
    s->stepVars()->_wall_clock_limit.set_soft(3600);
    Node *node = new Node();
    node->addTask(new Task());
    s->addNode(node);
    job.addStep(s);
    job.stampArrival();
    CvMemStream ms;
    ms.encode();
    Element::route_encode(ms, &job);
    Element *end = Element::allocate_int(9);
    Element::route_encode(ms, end);
    end->deallocate();
    return std::string(ms.data(), ms.size());
}

MachineQueue *queue_to(int port) {
    MachineQueue *q = new MachineStreamQueue(nullptr, port);
    q->setHost("127.0.0.1");
    q->setSynchronous(1);
    return q;
}

bool jobnew_once(int port, const std::string &host, int n) {
    MachineQueue *q = queue_to(port);
    JobNewOut *tx = new JobNewOut(job_bytes(host, n));
    tx->get_ref("bench");
    q->enQueue(tx);
    bool ok = tx->value == 1;
    tx->rel_ref("bench");
    q->shutdown();
    q->rel_ref("bench");
    return ok;
}

bool query_once(int port) {
    MachineQueue *q = queue_to(port);
    QclassReturnData out;
    Vector<string> none(0, 5);
    int rc = cv_query_classes(q, QueryParms::QUERY_ALL, none, &out, 10000);
    q->shutdown();
    q->rel_ref("bench");
    return rc == 1;
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 4000;
    const int largest = argc > 2 ? atoi(argv[2]) : 100000;
    const std::string which = argc > 3 ? argv[3] : "both";
    if (n <= 0 || largest < 0 || (which != "on" && which != "off" && which != "both")) {
        fprintf(stderr, "usage: %s [requests per run] [largest queue] [on|off|both]\n", argv[0]);
        return 1;
    }
    CvMungeDaemon munge;
    std::string dir = bench::make_installation("/tmp/bench-negotiator", munge);
    EchoServer echo;
    echo.start();
    int status = 0;
    int next_job = 1;
    const std::string host = "bench-schedd";
    for (const char *debug : {"D_FULLDEBUG D_JOB", ""}) {
        if (which == (*debug ? "off" : "on")) continue;
        Negotiator neg;
        neg.dir = dir;
        // A port handed out free may be taken by another program before the
        // negotiator binds it: then it starts again on others.
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            neg.port = free_port();
            neg.collector = free_port();
            neg.master = free_port();
            started = neg.start(debug);
            if (!started) neg.stop();
        }
        if (!started) {
            fprintf(stderr, "Corv_negotiator does not start (see %s/log)\n", dir.c_str());
            echo.end();
            munge.stop();
            return 1;
        }
        printf("negotiator debug flags: %s\n", *debug ? debug : "(none)");
        bench::print_load("before");
        const int first_job = next_job;
        Figures floor1 = run(n, 1, [&](int) { return echo_once(echo.port); });
        print("floor", 1, floor1, nullptr);
        Figures floor8 = run(n, 8, [&](int) { return echo_once(echo.port); });
        print("floor", 8, floor8, nullptr);
        print("class query (119)", 1, run(n, 1, [&](int) { return query_once(neg.port); }), &floor1);
        print("class query (119)", 8, run(n, 8, [&](int) { return query_once(neg.port); }), &floor8);
        std::atomic<int> job(next_job);
        auto jobnew = [&](int) { return jobnew_once(neg.port, host, job.fetch_add(1)); };
        // With 8 senders first, on an empty queue; one sender after.
        print("JobNew (7), 0 queued", 8, run(n, 8, jobnew), &floor8);
        print("JobNew (7)", 1, run(n, 1, jobnew), &floor1);
        // The rate with steps already queued, beside a floor of its own.
        int queued = job.load() - first_job;
        for (int target : {10000, largest}) {
            if (target <= queued) continue;
            run(target - queued, 8, jobnew);
            queued = target;
            Figures here = run(n, 8, [&](int) { return echo_once(echo.port); });
            print("floor", 8, here, nullptr);
            char label[64];
            snprintf(label, sizeof label, "JobNew (7), %d queued", queued);
            print(label, 8, run(n, 8, jobnew), &here);
            queued += n;
        }
        // The class query with the largest queue: it runs under the
        // daemon-wide control, which the negotiator thread holds through
        // its pass.
        char label[64];
        snprintf(label, sizeof label, "class query (119), %d", queued);
        print(label, 8, run(n, 8, [&](int) { return query_once(neg.port); }), &floor8);
        next_job = job.load();
        bench::print_load("after");
        if (*debug) {
            // Every job taken must have been filed.
            const int sent = next_job - first_job;
            // The log is read on from where the last look ended.
            size_t filed = 0;
            std::ifstream log(dir + "/log/NegotiatorLog");
            std::string carry;
            const std::string mark = " added to global_steppath.\n";
            for (int i = 0; i < 600 && filed < static_cast<size_t>(sent); ++i) {
                std::string chunk(1 << 20, '\0');
                log.read(&chunk[0], chunk.size());
                chunk.resize(static_cast<size_t>(log.gcount()));
                log.clear();
                if (chunk.empty()) {
                    usleep(100000);
                    continue;
                }
                // Whole lines only; a cut one waits for its end.
                std::string text = carry + chunk;
                size_t end = text.rfind('\n');
                if (end == std::string::npos) {
                    carry = text;
                    continue;
                }
                filed += count_of(text.substr(0, end + 1), mark);
                carry = text.substr(end + 1);
            }
            printf("  filed %zu of %d jobs\n", filed, sent);
            if (filed < static_cast<size_t>(sent)) status = 2;
        }
        neg.stop();
    }
    echo.end();
    munge.stop();
    // CV_BENCH_KEEP=1 keeps the directory (the negotiator's log) for a look.
    const char *keep = getenv("CV_BENCH_KEEP");
    if (keep && strcmp(keep, "1") == 0) {
        printf("kept %s\n", dir.c_str());
    } else {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    return status;
}
