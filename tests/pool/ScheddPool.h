// The pool harness for Corv_schedd: a pool whose configuration names the
// job queue daemon's ports, the daemon started from the build tree, and
// the lines its log shows for the jobs it restored at start-up.
#ifndef TESTS_POOL_SCHEDDPOOL_H
#define TESTS_POOL_SCHEDDPOOL_H

#include <set>
#include <string>
#include <vector>

#include "tests/support/DaemonConnection.h"
#include "PoolHarness.h"
#include "tests/support/SubmitClient.h"

namespace pool {

class ScheddPool : public Pool {
  public:
    ScheddPool() {
        ports["SCHEDD_STREAM_PORT"] = free_port();
        ports["SCHEDD_STATUS_PORT"] = free_port();
    }

    int scheddPort() { return port("SCHEDD_STREAM_PORT"); }

    // `with_cm`: the pool's machine is the central manager.
    void writeScheddConfig(const std::string &extra = "", bool with_cm = true) {
        if (!with_cm) {
            writeConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\nCORV_ADMIN = root\n" + extra);
            std::string a = read_file(dir + "/corv.admin");
            size_t at = a.find("    central_manager = true\n");
            if (at != std::string::npos) a.erase(at, std::string("    central_manager = true\n").size());
            write_file(dir + "/corv.admin", a);
            return;
        }
        writeConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\nCORV_ADMIN = root\nMAIL_PROGRAM = " +
                    std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n" + extra);
    }

    // Starts the daemon and waits until it serves: its daemon record, or
    // null when it did not come up (it may have ended: see its status).
    Daemon *startSchedd(const char *name = "schedd", bool wait = true,
                        std::vector<std::string> args = {"-f"}) {
        Daemon &d = start(name, "schedd/Corv_schedd", "ScheddLog", args);
        if (!wait) return &d;
        if (!waitLog(d, "init_wakeup_timers:", 10000, logStart(d)) || !waitPort(scheddPort())) return nullptr;
        return &d;
    }

    // startSchedd with the pool's communication directory, then the
    // daemon's queues released to it as the central manager does (118).
    Daemon *startScheddForCm() {
        Daemon *d = startSchedd("schedd", true, {"-f", "-c", dir + "/comm"});
        if (!d) return nullptr;
        DaemonConnection c(scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        return c.send(118, "") && c.send(0, "") ? d : nullptr;
    }

    // One order to the daemon as the central manager sends it: its one-int
    // answer (-100 when none came).
    int cmOrder(int code, const std::string &body) {
        DaemonConnection c(scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        int answer = -100;
        if (c.send(code, body)) c.readInt(answer);
        c.send(0, "");
        return answer;
    }

    // Where the log of the daemon's latest start begins.
    size_t logStart(const Daemon &d) {
        std::string s = read_file(d.log);
        size_t at = s.rfind("**          CORV_SCHEDD STARTING UP          **");
        if (at == std::string::npos) return 0;
        size_t line = s.rfind('\n', at);
        return line == std::string::npos ? 0 : line;
    }

    // The step ids the latest start restored ("doScanQueueJob: Step %s is
    // marked %s."), in log order.
    std::vector<std::string> restoredSteps(const Daemon &d) {
        std::vector<std::string> out;
        std::string s = read_file(d.log);
        const std::string mark = "doScanQueueJob: Step ";
        for (size_t at = s.find(mark, logStart(d)); at != std::string::npos; at = s.find(mark, at + 1)) {
            size_t b = at + mark.size();
            size_t e = s.find(" is marked ", b);
            if (e != std::string::npos) out.push_back(s.substr(b, e - b));
        }
        return out;
    }

    static void kill9(Daemon &d) {
        if (d.pid > 0) {
            kill(d.pid, SIGKILL);
            waitExit(d, 5000);
        }
    }
};

}  // namespace pool

#endif
