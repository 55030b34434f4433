// Machines run by the real Corv_master on one host: machine i is
// 127.0.0.<2+i> (CV_MACHINE_NAME), with log, spool, execute and comm
// directories of its own ("<pool>/m<i>/..."), the pool's ports shared; its
// master starts the real negotiator (when it is the active central
// manager), job queue daemon and execution daemon. Mail goes to the pool's
// capture directory; munged is the pool's. The starter runs from
// "<pool>/bin" with its privilege check beside it, as installed.
#ifndef TESTS_POOL_MASTERMACHINES_H
#define TESTS_POOL_MASTERMACHINES_H

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MailCapture.h"
#include "cvapi/process/CvSocket.h"
#include "PoolHarness.h"
#include "tests/TestUser.h"

namespace pool {

class MasterMachines {
  public:
    // `count` machines; the first `candidates` are the central-manager list
    // in order (the first the primary).
    MasterMachines(Pool &pool, int count, int candidates = 1)
        : _pool(pool), _count(count), _candidates(candidates), mail(pool.dir) {
        for (const char *kw :
             {"SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT"})
            _pool.ports[kw] = free_port();
        for (int i = 0; i < count; ++i)
            for (const char *d : {"", "/log", "/spool", "/execute", "/comm"})
                mkdir((home(i) + d).c_str(), 0755);
    }
    ~MasterMachines() {
        // The daemons a master started are its children, not the test's:
        // each master ends them on SIGTERM. The central managers last, so
        // that the other daemons' shutdown reports find a negotiator.
        for (int i = _count - 1; i >= 0; --i) stop(i);
    }

    static std::string name(int i) { return "127.0.0." + std::to_string(2 + i); }
    std::string home(int i) const { return _pool.dir + "/m" + std::to_string(i); }
    std::string log(int i, const std::string &file) const { return home(i) + "/log/" + file; }
    Daemon logOf(int i, const std::string &file) const { return Daemon{-1, log(i, file)}; }

    // The starter and its privilege check side by side in "<pool>/bin",
    // where root and the users given reach them (the pool's directory
    // opened for passing through): empty, or why they cannot be placed.
    std::string placeStarter(const std::vector<std::pair<uid_t, gid_t>> &users = {}) {
        if (!users.empty()) chmod(_pool.dir.c_str(), 0711);
        const std::string bin = _pool.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        std::vector<std::pair<uid_t, gid_t>> all = {{0, 0}};
        all.insert(all.end(), users.begin(), users.end());
        for (const char *prog : {"starter/Corv_starter", "nodetools/cvcheckpriv"}) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            const std::string why = testutil::place_for_users(from, bin + from.substr(from.rfind('/')), all);
            if (!why.empty()) return why;
        }
        _starter = bin + "/Corv_starter";
        return "";
    }

    // The global configuration (`extra` after the rest) and the
    // administration file; machine i's own file adds its directories.
    void configure(const std::string &extra = "", const std::string &stanzas = "") {
        if (_starter.empty()) {
            const std::string why = placeStarter();
            if (!why.empty()) ADD_FAILURE() << why;
        }
        _pool.writeConfig(
            Pool::masterConfig() + "CORV_ADMIN = root\nCORV_USER = root\nMAIL_PROGRAM = " +
                std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n" +
                "SCHEDD_LOG = $(LOG)/ScheddLog\nSTARTD_LOG = $(LOG)/StartdLog\n"
                "MASTER_DEBUG = D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = D_FULLDEBUG\n"
                "NEGOTIATOR_DEBUG = D_FULLDEBUG\nPOLLING_FREQUENCY = 1\nSTARTER = " +
                _starter + "\nSTARTER_LOG = $(LOG)/StarterLog\n" + extra,
            "", false);
        std::string admin = "default: type = machine\n";
        for (int i = 0; i < _count; ++i) {
            admin += name(i) + ": type = machine\n    schedd_host = true\n";
            if (i == 0 && _candidates > 0)
                admin += "    central_manager = true\n";
            else if (i < _candidates)
                admin += "    central_manager = alternate\n";
        }
        admin += "default: type = class\ndefault: type = user\ndefault: type = group\n" + stanzas;
        write_file(_pool.dir + "/corv.admin", admin);
        const std::string global = read_file(_pool.dir + "/corv.conf");
        for (int i = 0; i < _count; ++i)
            write_file(conf(i), global + "LOG = " + home(i) + "/log\nSPOOL = " + home(i) +
                                    "/spool\nEXECUTE = " + home(i) + "/execute\nCOMM = " + home(i) +
                                    "/comm\n");
    }
    std::string conf(int i) const { return _pool.dir + "/corv.m" + std::to_string(i) + ".conf"; }

    // Starts machine i's master in the foreground (the test's child).
    Daemon &start(int i, std::vector<std::pair<std::string, std::string>> env = {}) {
        env.push_back({"CORV_CONFIG", conf(i)});
        env.push_back({"CV_MACHINE_NAME", name(i)});
        return _pool.start(key(i), "master/Corv_master", "../m" + std::to_string(i) + "/log/MasterLog",
                           {"-f"}, env);
    }
    Daemon &master(int i) { return _pool.daemons[key(i)]; }
    bool running(int i) { return _pool.daemons.count(key(i)) && master(i).pid > 0 && master(i).status < 0; }

    // SIGTERM to machine i's master and the wait for its end (it stops its
    // daemons first).
    void stop(int i) {
        if (_pool.daemons.count(key(i)) && master(i).pid > 0) {
            Daemon &m = master(i);
            kill(m.pid, SIGTERM);
            if (!Pool::waitExit(m, 15000)) {
                kill(m.pid, SIGKILL);
                Pool::waitExit(m, 5000);
            }
        }
        // Whatever a killed master left running.
        for (const char *d : {"Corv_negotiator", "Corv_schedd", "Corv_startd"}) {
            const std::string t = read_file(home(i) + "/comm/" + d + ".pid");
            const int pid = t.empty() ? -1 : atoi(t.c_str());
            char exe[4096] = {0};
            if (pid > 0 &&
                readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
                std::string(exe).find(CV_BINARY_DIR) == 0)
                kill(pid, SIGKILL);
        }
    }

    // Waits until machine i's master accepts connections on its stream port.
    bool waitListening(int i, int ms = 20000) {
        return waitListeningOn(i, _pool.port("MASTER_STREAM_PORT"), ms);
    }
    // Waits until something on machine i accepts connections on `port`.
    bool waitListeningOn(int i, int port, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            string err;
            int fd = cv_connect_inet(name(i).c_str(), port, SOCK_STREAM, 1000, &err);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Waits for a mail holding every one of `texts`; the mail, or empty.
    std::string waitMail(const std::vector<std::string> &texts, int ms = 20000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            for (const std::string &m : mail.mails()) {
                bool all = true;
                for (const std::string &t : texts) all = all && m.find(t) != std::string::npos;
                if (all) return m;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }

    // The environment of a command run as machine i.
    std::vector<std::string> commandEnv(int i) const {
        return {"CORV_CONFIG=" + conf(i), "CV_MACHINE_NAME=" + name(i)};
    }

  private:
    static std::string key(int i) { return "master" + std::to_string(i); }

    Pool &_pool;
    int _count;
    int _candidates;
    std::string _starter;  // the STARTER program, once placed

  public:
    MailCapture mail;
};

}  // namespace pool

#endif
