// road_memory: what the daemons keep of finished jobs. A one-machine
// cluster (munged, negotiator, job queue daemon, execution daemon with the
// real Corv_starter) runs rounds of one-step /bin/true jobs, submitted by
// the real cvsubmit as the unprivileged user corvtest from a few parallel
// submitters. After each round, once every job of it has completed and the
// queue is empty again, it prints each daemon's resident memory (VmRSS)
// and open descriptors, and the change since the first round.
//
//   bench_road_memory [rounds (10)] [jobs per round (100)] [submitters (8)]
//
// Needs root. BENCH_SMAPS=1 adds where the resident memory is (main heap,
// anonymous mappings, files). BENCH_KEEP=1 keeps the installation;
// BENCH_HEAPTRACK=1 runs the three daemons under heaptrack (its files land
// in the installation, which is then kept).
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSetup.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

struct Daemon {
    const char *name;
    const char *program;
    pid_t pid = -1;
    long first_kb = -1;
    int first_fds = -1;
};

// A number of /proc/<pid>/status ("VmRSS:" in kB, "Threads:").
long status_of(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; in >> key;) {
        if (key == field) {
            long n = -1;
            in >> n;
            return n;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

// Resident kB by kind of mapping: the main heap, anonymous mappings (the
// other threads' malloc arenas and the thread stacks) and files.
std::string rss_breakdown(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    long heap = 0, anon = 0, files = 0, *cur = &anon;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode [path]"
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode >> path;
            cur = path == "[heap]" ? &heap : path.empty() || path[0] == '[' ? &anon : &files;
        } else if (line.compare(0, 4, "Rss:") == 0) {
            *cur += atol(line.c_str() + 4);
        }
    }
    return "heap=" + std::to_string(heap) + " anon=" + std::to_string(anon) +
           " files=" + std::to_string(files);
}

int fds_of(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The daemon itself: `pid`, or under heaptrack the descendant whose
// command is the daemon's.
pid_t measured_pid(pid_t pid, const char *program) {
    if (!getenv("BENCH_HEAPTRACK")) return pid;
    const std::string want = std::string(program).substr(std::string(program).rfind('/') + 1).substr(0, 15);
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        std::string comm;
        std::ifstream("/proc/" + std::to_string(p) + "/comm") >> comm;
        if (comm == want) return p;
        std::ifstream in("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        for (pid_t c; in >> c;) todo.push_back(c);
    }
    return pid;
}

// How often `text` occurs in the file.
long occurrences(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    long n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
}

pid_t launch(const std::string &dir, const Daemon &d) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("CORV_CONFIG", (dir + "/corv.conf").c_str(), 1);
    FILE *out = freopen((dir + "/log/" + d.name + ".out").c_str(), "a", stdout);
    if (out) dup2(fileno(out), 2);
    const std::string program = std::string(CV_BINARY_DIR) + "/" + d.program;
    if (getenv("BENCH_HEAPTRACK")) {
        const std::string file = dir + "/heaptrack." + d.name;
        execlp("heaptrack", "heaptrack", "-o", file.c_str(), program.c_str(), "-f",
               static_cast<char *>(nullptr));
    } else {
        execl(program.c_str(), program.c_str(), "-f", static_cast<char *>(nullptr));
    }
    _exit(127);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 10;
    const int per_round = argc > 2 ? atoi(argv[2]) : 100;
    const int submitters = argc > 3 ? atoi(argv[3]) : 8;
    if (rounds < 1 || per_round < 1 || submitters < 1) {
        fprintf(stderr, "usage: %s [rounds] [jobs per round] [submitters]\n", argv[0]);
        return 2;
    }
    struct passwd *user = getpwnam("corvtest");
    struct passwd *admin = getpwnam("corvane");
    if (geteuid() != 0 || user == nullptr || admin == nullptr) {
        fprintf(stderr, "%s: needs root and the accounts corvtest and corvane (scripts/install-deps)\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bench::print_load("before");
    CvMungeDaemon munge;
    const std::string dir = bench::make_installation("/tmp/corvane-bench-memory", munge);
    chmod(dir.c_str(), 0711);
    const std::string jobs = dir + "/jobs", bin = dir + "/bin";
    mkdir(jobs.c_str(), 0755);
    mkdir(bin.c_str(), 0755);
    int owned = chown(jobs.c_str(), user->pw_uid, user->pw_gid);
    for (const char *sub : {"/log", "/execute", "/comm"}) {
        owned |= chown((dir + sub).c_str(), admin->pw_uid, admin->pw_gid);
        chmod((dir + sub).c_str(), 0755);
    }
    for (const char *tool : {"starter/Corv_starter", "nodetools/cvcheckpriv"})
        owned |= symlink((std::string(CV_BINARY_DIR) + "/" + tool).c_str(),
                         (bin + std::string(tool).substr(std::string(tool).rfind('/'))).c_str());
    const int cm_port = bench::free_port(), schedd_port = bench::free_port(),
              startd_port = bench::free_port();
    std::ofstream(dir + "/corv.conf")
        << "HOME_DIR = " << dir << "\nRELEASEDIR = " << dir << "\nBIN = " << bin
        << "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\nEXECUTE = $(HOME_DIR)/execute\n"
        << "COMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\nCORV_ADMIN = root\nSTARTER = "
           "$(BIN)/Corv_starter\n"
        << "MAX_STARTERS = 16\nNEGOTIATOR_STREAM_PORT = " << cm_port
        << "\nNEGOTIATOR_COLLECTOR_PORT = " << bench::free_port() << "\nSCHEDD_STREAM_PORT = " << schedd_port
        << "\nSCHEDD_STATUS_PORT = " << bench::free_port() << "\nSTARTD_STREAM_PORT = " << startd_port
        << "\nSTARTD_DGRAM_PORT = " << bench::free_port() << "\nMASTER_STREAM_PORT = " << bench::free_port()
        << "\nNEGOTIATOR_LOG = $(LOG)/NegotiatorLog\nSCHEDD_LOG = $(LOG)/ScheddLog\nSTARTD_LOG = "
           "$(LOG)/StartdLog\n"
        << "STARTER_LOG = $(LOG)/StarterLog\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\n"
        << "POLLING_FREQUENCY = 1\n";
    std::ofstream(dir + "/corv.admin")
        << "default: type = machine\nlocalhost: type = machine\n    central_manager = true\n    schedd_host "
           "= true\n"
        << "default: type = class\nNo_Class: type = class\ndefault: type = user\ndefault: type = group\n";
    std::ofstream(jobs + "/true.cmd") << "# @ executable = /bin/true\n# @ notification = never\n# @ queue\n";
    owned |= chown((jobs + "/true.cmd").c_str(), user->pw_uid, user->pw_gid);
    if (owned != 0) perror("setting up the installation");

    setenv("CV_MACHINE_NAME", "localhost", 1);
    Daemon daemons[3] = {{"negotiator", "cm/Corv_negotiator"},
                         {"schedd", "schedd/Corv_schedd"},
                         {"startd", "startd/Corv_startd"}};
    const int ports[3] = {cm_port, schedd_port, startd_port};
    int rc = 0;
    for (int i = 0; i < 3; ++i) {
        daemons[i].pid = launch(dir, daemons[i]);
        if (!bench::wait_listening(daemons[i].pid, ports[i]) &&
            !(getenv("BENCH_HEAPTRACK") && bench::can_connect(ports[i]))) {
            fprintf(stderr, "the %s did not start; see %s/log\n", daemons[i].name, dir.c_str());
            rc = 1;
        }
    }
    const std::string neglog = dir + "/log/NegotiatorLog";
    for (int i = 0; i < 300 && rc == 0 && occurrences(neglog, "STARTD update for ") == 0; ++i) usleep(100000);
    const std::string submit = "cd " + jobs + " && CORV_CONFIG=" + dir +
                               "/corv.conf runuser -u corvtest -- " + CV_BINARY_DIR +
                               "/commands/cvsubmit true.cmd >/dev/null 2>&1";
    long completed = 0;
    for (int round = 1; round <= rounds && rc == 0; ++round) {
        std::atomic<int> next(0), failed(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < submitters; ++t)
            threads.emplace_back([&] {
                while (next.fetch_add(1) < per_round)
                    if (system(submit.c_str()) != 0) ++failed;
            });
        for (std::thread &t : threads) t.join();
        const long want = completed + per_round - failed.load();
        long have = 0;
        for (int i = 0; i < 6000 && (have = occurrences(neglog, "->COMPLETED(new)")) < want; ++i)
            usleep(100000);
        completed = have;
        // The queue is empty; what a finished job leaves for a moment (the
        // terminated directory, the status file, the history line) goes.
        sleep(3);
        printf("round %d: %ld jobs completed (%d submissions failed)", round, completed, failed.load());
        for (Daemon &d : daemons) {
            const pid_t pid = measured_pid(d.pid, d.program);
            const long kb = status_of(pid, "VmRSS:");
            const int fds = fds_of(pid);
            if (d.first_kb < 0) {
                d.first_kb = kb;
                d.first_fds = fds;
            }
            printf("  %s rss=%ldkB (%+ld) fds=%d (%+d) threads=%ld", d.name, kb, kb - d.first_kb, fds,
                   fds - d.first_fds, status_of(pid, "Threads:"));
            if (getenv("BENCH_SMAPS")) printf(" [%s]", rss_breakdown(pid).c_str());
        }
        printf("\n");
        fflush(stdout);
        if (have < want) {
            fprintf(stderr, "round %d: only %ld of %ld jobs completed\n", round, have, want);
            rc = 1;
        }
    }
    for (Daemon &d : daemons) {
        // Under heaptrack the daemon is told to stop, and heaptrack is given
        // the time to write its file.
        const pid_t self = measured_pid(d.pid, d.program);
        if (self != d.pid) {
            kill(self, SIGTERM);
            for (int i = 0; i < 1200 && waitpid(d.pid, nullptr, WNOHANG) != d.pid; ++i) usleep(100000);
        }
        bench::stop_daemon(d.pid, 20000);
    }
    unsetenv("CV_MACHINE_NAME");
    munge.stop();
    bench::print_load("after");
    if (getenv("BENCH_KEEP") || getenv("BENCH_HEAPTRACK")) {
        printf("kept %s\n", dir.c_str());
    } else if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    return rc;
}
