// A whole one-machine cluster for the road of a job: munged, the
// negotiator, the job queue daemon and the execution daemon, which starts
// the real Corv_starter (beside it cvcheckpriv, as installed) for each
// step. Jobs are submitted by the real cvsubmit as a throwaway user, from a
// job directory that user owns.
//
// Every program of the pool runs as the machine "localhost"
// (CV_MACHINE_NAME), the name its peers know it by from its address.
#ifndef TESTS_POOL_ROADPOOL_H
#define TESTS_POOL_ROADPOOL_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CommandRun.h"
#include "PoolHarness.h"
#include "StartdPool.h"

namespace pool {

class RoadPool : public Pool {
  public:
    RoadPool() {
        host = "localhost";
        setenv("CV_MACHINE_NAME", host.c_str(), 1);
        for (const char *kw :
             {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT"})
            ports[kw] = free_port();
        jobs = dir + "/jobs";
    }
    ~RoadPool() { unsetenv("CV_MACHINE_NAME"); }

    // Starts munged and the three daemons for `user`'s jobs (with
    // `through_master`, Corv_master starts them); empty when the pool runs,
    // the reason otherwise. `extra` adds to the configuration, `stanzas` to
    // the administration file.
    std::string start(const ThrowawayUser &user, const std::string &extra = "", bool through_master = false,
                      const std::string &stanzas = "") {
        std::string why = startMunge();
        if (!why.empty()) return "munged is not available: " + why;
        // The user reaches the job directory and the munge socket; the
        // starter (running as CORV_USER) writes its log, socket and status
        // files.
        chmod(dir.c_str(), 0711);
        struct passwd *admin = getpwnam("corvane");
        if (!admin) return "the account corvane (CORV_USER) does not exist (scripts/install-deps makes it)";
        for (const char *d : {"log", "execute", "comm"}) {
            const std::string path = dir + "/" + d;
            if (chown(path.c_str(), admin->pw_uid, admin->pw_gid) != 0 || chmod(path.c_str(), 0755) != 0)
                return "cannot give " + path + " to corvane";
        }
        mkdir(jobs.c_str(), 0755);
        if (chown(jobs.c_str(), user.uid, user.gid) != 0) return "cannot give the job directory to the user";
        const std::string bin = dir + "/bin";
        mkdir(bin.c_str(), 0755);
        // Linked, or copied where the build is private to root.
        // The starter with its privilege check beside it, and the
        // step-notification program cvsubmit -s finds in BIN.
        std::vector<std::string> progs = {"starter/Corv_starter", "nodetools/cvcheckpriv",
                                          "commands/cvstepnotify"};
        if (!starter.empty()) progs.push_back(starter);
        for (const std::string &prog : progs) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            std::string why =
                testutil::place_for_users(from, bin + from.substr(from.rfind('/')),
                                          {{admin->pw_uid, admin->pw_gid}, {user.uid, user.gid}});
            if (!why.empty()) return why;
        }
        const std::string program = starter.empty() ? "Corv_starter" : starter.substr(starter.rfind('/') + 1);
        writeConfig(
            "RELEASEDIR = " + dir + "\nBIN = " + bin + "\nSTARTER = " + bin + "/" + program +
                "\nCORV_ADMIN = root\n"
                "SCHEDD_LOG = $(LOG)/ScheddLog\nSTARTD_LOG = $(LOG)/StartdLog\n"
                "STARTER_LOG = $(LOG)/StarterLog\n"
                "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\nSTARTD_DEBUG = "
                "D_FULLDEBUG\n"
                "STARTER_DEBUG = D_FULLDEBUG\n"
                "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\nPOLLING_FREQUENCY = 1\n" +
                (through_master ? masterConfig() : "") + extra,
            "    schedd_host = true\ndefault: type = class\nNo_Class: type = class\ndefault: type = user\n"
            "default: type = group\n" +
                stanzas,
            false);
        if (through_master) {
            master = &startMaster();
            negotiator = &startedByMaster("negotiator", "NegotiatorLog");
            schedd = &startedByMaster("schedd", "ScheddLog");
            startd = &startedByMaster("startd", "StartdLog");
        } else {
            negotiator = &Pool::start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                      {"-f", "-c", dir + "/comm"});
            startSchedd();
            if (localStartd) startStartd();
        }
        if (!waitPort(port("NEGOTIATOR_STREAM_PORT")) || !waitPort(port("SCHEDD_STREAM_PORT")))
            return "the daemons did not open their ports";
        // The machine is usable once the negotiator has its first report.
        if (localStartd && !waitLog(*negotiator, "STARTD update for", 15000))
            return "the execution daemon's machine never reached the negotiator";
        return "";
    }
    Daemon &startSchedd() {
        schedd = &Pool::start("schedd", "schedd/Corv_schedd", "ScheddLog", {"-f", "-c", dir + "/comm"});
        return *schedd;
    }
    Daemon &startStartd() {
        startd = &Pool::start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", dir + "/comm"});
        return *startd;
    }

    // Writes a job command file into the job directory (the steps run
    // there), owned by the user.
    std::string jobFile(const ThrowawayUser &user, const std::string &name, const std::string &text) {
        const std::string path = jobs + "/" + name;
        write_file(path, "# @ initialdir = " + jobs + "\n" + text);
        if (chown(path.c_str(), user.uid, user.gid) != 0) {
        }
        return path;
    }

    // Submits the file with cvsubmit as the user: the job id ("" when it
    // did not submit; the command's failure is a test failure).
    std::string submitAs(const ThrowawayUser &user, const std::string &path) {
        CommandResult r = run(*this, "cvsubmit", {path}, "", user.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return submittedId(r);
    }

    // Waits until the file holds the text: true when it did within ms.
    static bool waitFile(const std::string &path, const std::string &text, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (read_file(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The job id of cvsubmit's message ("" when it did not submit).
    static std::string submittedId(const CommandResult &r) {
        const std::string key = "The job \"";
        size_t p = r.out.find(key);
        if (p == std::string::npos) return "";
        p += key.size();
        return r.out.substr(p, r.out.find('"', p) - p);
    }

    // Waits until cvq, as the user, no longer lists the job: true when it
    // is gone within ms. cvsubmit returns once the job queue daemon has the
    // job, which passes it on to the negotiator a moment later: until the
    // negotiator has queued its first step, cvq would not list it either.
    bool waitJobGone(const ThrowawayUser &user, const std::string &job, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (!waitLog(*negotiator, "Step " + job + ".0 enqueued", ms)) return false;
        do {
            CommandResult q = run(*this, "cvq", {}, "", user.name);
            if (q.status >= 0 && q.out.find(job + ".") == std::string::npos &&
                q.err.find("2512-301") == std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Until "cvq -r %id %st" prints `what` (e.g. "host.1.0!R\n"): true
    // within ms; `last` receives the last answer.
    bool waitCvq(const std::string &what, int ms = 60000, CommandResult *last = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        CommandResult r;
        do {
            r = run(*this, "cvq", {"-r", "%id", "%st"});
            if (r.out.find(what) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        if (last) *last = r;
        return r.out.find(what) != std::string::npos;
    }

    // Set before start: the build's program (path below the build tree)
    // the execution daemon starts in place of Corv_starter.
    std::string starter;
    // Cleared before start: the machine runs no execution daemon (a test
    // starts its own, e.g. on other loopback addresses).
    bool localStartd = true;
    std::string jobs;
    Daemon *negotiator = nullptr, *schedd = nullptr, *startd = nullptr, *master = nullptr;
};

// The state letter /proc shows for the process ('?' when it is gone).
inline char proc_state(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() ? stat[rp + 2] : '?';
}

// Waits until the process is stopped (or, with `stopped` false, no longer
// stopped): true when it was within ms.
inline bool wait_proc_stopped(int pid, bool stopped, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        const char c = proc_state(pid);
        if (stopped ? c == 'T' : c != 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace pool

#endif
