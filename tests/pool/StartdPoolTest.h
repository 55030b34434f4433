// The execution daemon's pool fixture: munged, a fake collector and a fake
// job queue daemon (its status port) on loopback ports, Corv_startd started
// on the pool's configuration with a starter program of the test's choice
// (the stand-in by default, driven by a script), and the client side of
// the start order (3) and the daemon's per-step orders.
#ifndef TESTS_POOL_STARTDPOOLTEST_H
#define TESTS_POOL_STARTDPOOLTEST_H

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "StartdPool.h"

namespace pool {

inline std::string standin() { return std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter"; }

// The process state letter of /proc/<pid>/stat ('T' stopped), or 0.
inline char proc_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    return p == std::string::npos || p + 2 >= all.size() ? 0 : all[p + 2];
}

}  // namespace pool

class StartdPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        schedd_port = pool::free_port();
        schedd.reset(new pool::FakePeer(schedd_port));
        startd_port = pool::free_port();
        ASSERT_TRUE(collector->ok() && schedd->ok());
        chmod(pool.dir.c_str(), 0711);
    }
    void TearDown() override {
        unsetenv("CV_STANDIN_SCRIPT");
        // The daemons end while their peers still listen: a shutdown report
        // to a vanished collector would wait out its retries.
        for (auto &d : pool.daemons) pool::Pool::stop(d.second);
    }

    // The pool's configuration for the daemon, with `extra` lines after it
    // (and machine_extra in the machine's stanza).
    void writeStartdConfig(const std::string &extra = "", const std::string &starter = pool::standin()) {
        writeConfigOnly(extra, starter);
        if (machine_extra.empty()) return;
        const std::string path = pool.dir + "/corv.admin";
        std::string admin = pool::read_file(path);
        const std::string head = pool.host + ": type = machine\n";
        const size_t at = admin.find(head);
        if (at != std::string::npos) admin.insert(at + head.size(), machine_extra);
        pool::write_file(path, admin);
    }
    void writeConfigOnly(const std::string &extra, const std::string &starter) {
        pool.writeConfig(
            "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_PERF\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 30\n"
            "STARTD_STREAM_PORT = " +
            std::to_string(startd_port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(schedd_port) +
            "\nSTARTER = " + starter + "\n" + extra);
    }

    // Starts the daemon; `script` drives the stand-in starter.
    pool::Daemon &start(const std::string &script = "", const std::string &extra = "",
                        const std::string &starter = pool::standin()) {
        if (!script.empty()) {
            pool::write_file(pool.dir + "/script", script);
            setenv("CV_STANDIN_SCRIPT", (pool.dir + "/script").c_str(), 1);
        }
        writeStartdConfig(extra, starter);
        pool::Daemon &d =
            pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(startd_port));
        return d;
    }

    // Sends the start order of one step and answers the daemon's reply;
    // `version` is the protocol version the order's code record names (0:
    // this build's).
    int startStep(const std::string &step_id, uid_t uid, gid_t gid, const std::string &user,
                  int version = 0) {
        Job *job = pool::makeStartJob(pool.host, step_id, user, uid, gid, 1700000000);
        job->get_ref("test");
        int answer = startJob(job, version);
        job->rel_ref("test");
        return answer;
    }
    int startJob(Job *job, int version = 0) {
        pool::StartdClient c(startd_port);
        c.setVersion(version);
        int answer = -100;
        bool sent = c.send(3, [&](CvStream &s) {
            Element *e = job;
            return Element::route_encode(s, e) != 0;
        });
        if (sent) c.readInt(answer);
        return answer;
    }

    bool order(int code, const std::string &step_id, bool with_reply) {
        pool::StartdClient c(startd_port);
        string id(step_id.c_str());
        if (!c.send(code, [&](CvStream &s) { return s.route(id) != 0; })) return false;
        int v = 0;
        return !with_reply || c.readInt(v);
    }

    // The stand-in's pid from its log, 0 until it started.
    int starterPid(const std::string &step_id) {
        std::string log = pool::read_file(pool.dir + "/comm/standin." + step_id + ".log");
        size_t p = log.find("started ");
        return p == std::string::npos ? 0 : atoi(log.c_str() + p + 8);
    }
    bool waitStandin(const std::string &step_id, const std::string &text, int ms = 10000) {
        pool::Daemon d;
        d.log = pool.dir + "/comm/standin." + step_id + ".log";
        return pool::Pool::waitLog(d, text, ms);
    }

    pool::Pool pool;
    std::unique_ptr<pool::FakePeer> collector, schedd;
    int schedd_port = 0;
    int startd_port = 0;
    // Keyword lines for the daemon's own machine stanza.
    std::string machine_extra;
};

#endif
