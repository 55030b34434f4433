// The start of a serial step by Corv_starter: the benchmark plays the
// execution daemon (the communication directory's unix socket: 88 the job,
// 63 the statuses, 117) and the job queue daemon (a loopback port: 59 the
// executable) and runs trivial serial steps one after the other, each the
// program steptick as the test user "corvtest". Per step:
//   t0  the starter is started, "-p 195 -s <id> -c <comm>" (the order)
//   t1  the CLOCK_MONOTONIC time steptick takes first in its main (the
//       user's process is running)
//   t2  the step's final status (63) arrives
// and it prints the count, median and 99th percentile in milliseconds of
// t1-t0, t2-t1 and t2-t0.
//
//   step_start [steps (200)] [keep]
//   step_start --via-startd [steps (200)]
//
// With "keep" the installation stays, its starter logs with the pipeline
// traces (they show where the time goes), and its path is printed.
//
// Runs as root (the task runs as corvtest, scripts/install-deps makes the
// accounts); it starts its own munged in a temporary directory and removes
// the directory at the end. With --via-startd a real Corv_startd starts
// each step from a start order (3), t0 being the sending of the order:
// that is bench_step_start_via_startd, which this program then runs.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSetup.h"
#include "tests/support/FakeStartd.h"
#include "tests/support/PeerListener.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/NetFile.h"

namespace {

long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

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

// The final statuses as they arrive: step id and arrival time.
struct Finals {
    std::mutex m;
    std::condition_variable cv;
    std::string step;
    long long at = 0;
};

void print_interval(const char *name, std::vector<double> v) {
    if (v.empty()) {
        printf("%-38s none\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2];
    double p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
    printf("%-38s count %zu  median %8.2f ms  p99 %8.2f ms\n", name, v.size(), median, p99);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--via-startd") {
        const std::string via = std::string(CV_BINARY_DIR) + "/bench/bench_step_start_via_startd";
        execv(via.c_str(), argv);
        perror(via.c_str());
        return 1;
    }
    int steps = argc > 1 ? atoi(argv[1]) : 200;
    if (steps <= 0) steps = 200;
    if (geteuid() != 0) {
        fprintf(stderr, "step_start runs as root (the step runs as corvtest)\n");
        return 1;
    }
    struct passwd *pw = getpwnam("corvtest");
    if (!pw) {
        fprintf(stderr, "needs the accounts corvtest and corvane (scripts/install-deps)\n");
        return 1;
    }
    const std::string user_name = pw->pw_name;
    const uid_t user_uid = pw->pw_uid;
    const gid_t user_gid = pw->pw_gid;
    pw = getpwnam("corvane");
    if (!pw) {
        fprintf(stderr, "needs the accounts corvtest and corvane (scripts/install-deps)\n");
        return 1;
    }
    const uid_t admin_uid = pw->pw_uid;
    const gid_t admin_gid = pw->pw_gid;
    const bool keep = argc > 2 && std::string(argv[2]) == "keep";

    CvMungeDaemon munge;
    std::string dir = bench::make_installation("/tmp/corvane-stepstart", munge);
    chmod(dir.c_str(), 0755);
    for (const char *d : {"comm", "log", "execute"}) {
        std::string path = dir + "/" + d;
        chmod(path.c_str(), 0755);
        if (chown(path.c_str(), admin_uid, admin_gid) != 0) {
        }
    }
    std::string work = dir + "/work";
    mkdir(work.c_str(), 0755);
    if (chown(work.c_str(), user_uid, user_gid) != 0) {
    }
    mkdir((dir + "/bin").c_str(), 0755);
    if (symlink((std::string(CV_BINARY_DIR) + "/nodetools/cvcheckpriv").c_str(),
                (dir + "/bin/cvcheckpriv").c_str()) != 0) {
    }
    const std::string steptick = std::string(CV_BINARY_DIR) + "/bench/steptick";
    char host[256] = {0};
    gethostname(host, sizeof host - 1);

    // The job queue daemon: 59 answers the bytes of steptick.
    pool::PeerListener schedd(0, [&](int code, CvConnStream &s) {
        string id;
        s.route(id);
        s.skiprecord();
        s.encode();
        int found = code == 59 ? 1 : 0;
        s.route(found);
        s.endofrecord(true);
        if (!found) return false;
        FileDesc *f = FileDesc::open(steptick.c_str(), O_RDONLY);
        if (!f) return false;
        NetFile nf(steptick.c_str(), f, &s);
        nf.sendFile();
        delete f;
        return true;
    });

    Finals finals;
    pool::FakeStartd startd(dir + "/comm/corv_startd_stream", false);
    startd.onOther([&](pool::FakeStartd::Request &r, CvConnStream &s) {
        string id;
        s.route(id);
        int terminated = 0;
        if (r.code == 63) {
            datum d{nullptr, 0};
            s.route(d);
            CvMemStream in(d.dptr, static_cast<size_t>(d.dsize));
            in.decode();
            in.set_route_flag(0x5400003fu);
            Element *e = nullptr;
            if (Element::route_decode(in, e) && e) {
                Step *st = dynamic_cast<Step *>(e);
                Status *status = st ? st->machineStatus(host) : nullptr;
                terminated = status && status->isTerminated();
                delete e;
            }
            delete[] d.dptr;
        }
        s.skiprecord();
        long long at = now_ns();
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(true);
        if (terminated) {
            std::lock_guard<std::mutex> g(finals.m);
            finals.step = id.chars();
            finals.at = at;
            finals.cv.notify_all();
        }
    });

    write_file(dir + "/corv.conf",
               "HOME_DIR = " + dir +
                   "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\nEXECUTE = $(HOME_DIR)/execute\n"
                   "COMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\nCORV_ADMIN = root\n"
                   "MAIL_PROGRAM = /bin/true\n" +
                   std::string(keep ? "STARTER_DEBUG = D_STARTER D_FULLDEBUG\n" : "") + "STARTER = " + dir +
                   "/bin/Corv_starter\nSTARTER_LOG = $(LOG)/StarterLog\n"
                   "SCHEDD_STREAM_PORT = " +
                   std::to_string(schedd.port) +
                   "\nSTARTD_STREAM_PORT = " + std::to_string(bench::free_port()) + "\n");
    write_file(dir + "/corv.admin",
               std::string("default: type = machine\n") + host +
                   ": type = machine\n    central_manager = true\n"
                   "default: type = class\ndefault: type = user\ndefault: type = group\n");

    // Starts the starter of one step at t0, as the execution daemon does: its pid.
    std::function<pid_t(const std::string &)> launch = [&](const std::string &step_id) {
        std::string path = std::string(CV_BINARY_DIR) + "/starter/Corv_starter";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
            std::string comm = dir + "/comm";
            execl(path.c_str(), path.c_str(), "-p", "195", "-s", step_id.c_str(), "-c", comm.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        return pid;
    };

    std::vector<double> exec_ms, report_ms, total_ms;
    int failed = 0;
    for (int i = 0; i < steps; ++i) {
        const std::string job_id = std::string("bench.") + std::to_string(1000 + i);
        const std::string step_id = job_id + ".0";
        Job *job = pool::starter_job(job_id, 1000 + i, step_id, 0);
        job->set_schedd_host("127.0.0.1");
        job->credential()->fillFromUser(user_name.c_str());
        UiLink<Step> *c = nullptr;
        JobStep *js = static_cast<JobStep *>(job->getFirstStep(c));
        js->stepVars()->_iwd = work.c_str();
        const std::string out = "tick." + std::to_string(i);
        js->stepVars()->_output = out.c_str();
        js->stepVars()->_error = "/dev/null";
        UiLink<Node> *nc = nullptr;
        UiLink<Task> *tc = nullptr;
        js->getFirstNode(nc)->getFirstTask(tc)->set_executable(steptick.c_str());
        startd.jobFor88(job);
        // The step's status file, as the execution daemon makes it.
        StatusFile sf{string((dir + "/execute").c_str()), string(step_id.c_str())};
        if (sf.create() == 0 && chown(sf.path().chars(), admin_uid, admin_gid) != 0) {
        }
        long long t0 = now_ns();
        pid_t pid = launch(step_id);
        long long t2 = 0;
        {
            std::unique_lock<std::mutex> g(finals.m);
            finals.cv.wait_for(g, std::chrono::seconds(30), [&] { return finals.step == step_id; });
            if (finals.step == step_id) t2 = finals.at;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        long long t1 = atoll(read_file(work + "/" + out).c_str());
        if (t2 == 0 || t1 <= 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            ++failed;
            continue;
        }
        exec_ms.push_back((t1 - t0) / 1e6);
        report_ms.push_back((t2 - t1) / 1e6);
        total_ms.push_back((t2 - t0) / 1e6);
    }
    printf("serial steps started by Corv_starter: %d run, %d failed\n", steps, failed);
    print_interval("order to user process (t1-t0)", exec_ms);
    print_interval("user process to exit report (t2-t1)", report_ms);
    print_interval("order to exit report (t2-t0)", total_ms);
    munge.stop();
    if (keep) {
        printf("installation kept in %s\n", dir.c_str());
    } else {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    return failed == steps ? 1 : 0;
}
