// A checkpoint of a step of cluster B asked for on cluster A (the library's
// checkpoint call with CV_CLUSTER_LIST=B, as the step's owner): A's job
// queue daemon sends the request over the certificate link to B's inbound
// job queue daemon, which orders the checkpoint of its own step; B's
// execution daemon hands the order to the step's starter (the stand-in,
// which takes it at once and reports it started and ended with return
// code 0); the end comes back to B's job queue daemon, goes as a remote
// checkpoint update (146) to the daemon that took the request in, and from
// there as a return record to A, where the waiting call gets the result.
// Every daemon is real; the step then restarts from its checkpoint. A user
// of A who does not own the step is refused by B with the reason; a request
// that does not wait is answered once B took the order.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"
#include "RoadPool.h"
#include "StartdPool.h"

namespace {

using pool::count_of;

class RemoteCkpt : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!owner.why.empty()) GTEST_SKIP() << owner.why;
        if (!other.why.empty()) GTEST_SKIP() << other.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) chmod(mc.pool(n).dir.c_str(), 0755);
    }
    void TearDown() override { unsetenv("CV_STANDIN_SCRIPT"); }

    // B's machine runs an execution daemon whose stand-in starters report
    // their step running and take every checkpoint order at once.
    std::string prepareB() {
        pool::Pool &b = mc.pool("B");
        struct passwd *admin = getpwnam("corvane");
        if (!admin) return "the account corvane (CORV_USER) does not exist (scripts/install-deps makes it)";
        for (const char *d : {"log", "execute", "comm"}) {
            const std::string path = b.dir + "/" + d;
            if (chown(path.c_str(), admin->pw_uid, admin->pw_gid) != 0 || chmod(path.c_str(), 0755) != 0)
                return "cannot give " + path + " to corvane";
        }
        jobs = b.dir + "/jobs";
        mkdir(jobs.c_str(), 0755);
        if (chown(jobs.c_str(), owner.uid, owner.gid) != 0)
            return "cannot give the job directory to the owner";
        const std::string bin = b.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        const std::string standin = std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter";
        std::string why = testutil::place_for_users(standin, bin + "/cv_standin_starter",
                                                    {{admin->pw_uid, admin->pw_gid}, {owner.uid, owner.gid}});
        if (!why.empty()) return why;
        pool::write_file(b.dir + "/script", "fetch\nreport 2\nckpt-auto\nreport 4\npause\n");
        chmod((b.dir + "/script").c_str(), 0644);
        startd_port = pool::free_port();
        startd_dgram_port = pool::free_port();
        bExtra =
            "RELEASEDIR = " + b.dir + "\nBIN = " + bin + "\nSTARTER = " + bin +
            "/cv_standin_starter\nSTARTD_STREAM_PORT = " + std::to_string(startd_port) +
            "\nSTARTD_DGRAM_PORT = " + std::to_string(startd_dgram_port) +
            "\nSTARTD_LOG = $(LOG)/StartdLog\nSTARTER_LOG = $(LOG)/StarterLog\n"
            "STARTD_DEBUG = D_FULLDEBUG D_CKPT\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD D_CKPT D_PERF\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_PERF\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\nPOLLING_FREQUENCY = 1\n";
        return "";
    }

    void start() {
        const std::string why = prepareB();
        ASSERT_EQ(why, "");
        const std::string common = "REMOTE_CMD_TIMEOUT = 60\nSAVOPLEX_ENABLEMENT = TRUE\n";
        mc.writeConfig("A", common + "SCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD D_CKPT\n");
        // The execution daemon's initiators are those of the class stanzas.
        mc.writeConfig("B", common + bExtra, "SSL", "", "No_Class: type = class\n");
        for (const std::string &n : mc.names()) ASSERT_EQ(mc.startNegotiatorAndSchedd(n), "");
        pool::Pool &b = mc.pool("B");
        startd = &b.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", b.dir + "/comm"},
                          mc.env("B", {{"CV_STANDIN_SCRIPT", b.dir + "/script"}}));
        ASSERT_TRUE(mc.waitListening("B", startd_port)) << pool::read_file(startd->log);
        ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator("B"), "STARTD update for", 20000))
            << pool::read_file(mc.negotiator("B").log);
    }

    pool::CommandResult run(const std::string &n, const std::string &cmd,
                            const std::vector<std::string> &args, const std::string &user,
                            std::vector<std::string> env = {}, int ms = 60000) {
        env.push_back("CV_MACHINE_NAME=" + mc.cluster(n).address);
        return pool::run(mc.pool(n), cmd, args, "", user, env, ms);
    }

    // A checkpointing job of the owner on B, running: its step id.
    std::string runningStep() {
        const std::string path = jobs + "/ck.cmd";
        pool::write_file(path, "# @ initialdir = " + jobs + "\n# @ checkpoint = yes\n# @ ckpt_dir = " + jobs +
                                   "\n# @ executable = /bin/sleep\n# @ arguments = 600\n# @ queue\n");
        if (chown(path.c_str(), owner.uid, owner.gid) != 0) {
        }
        pool::CommandResult r = run("B", "cvsubmit", {path}, owner.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("B").log);
        const std::string id = pool::RoadPool::submittedId(r);
        if (id.empty()) return "";
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "->RUNNING(new)", 60000))
            << pool::read_file(mc.schedd("B").log) << pool::read_file(startd->log);
        return id + ".0";
    }

    std::string restartFromCkpt(const std::string &step) {
        pool::CommandResult r = run("B", "cvq", {"-x", "-l", step}, owner.name);
        const std::string key = "Restart From Ckpt: ";
        const size_t at = r.out.find(key);
        return at == std::string::npos
                   ? r.out + r.err
                   : r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
    }

    pool::ThrowawayUser owner{"o"};
    pool::ThrowawayUser other{"p"};
    pool::MultiClusterPool mc{{"A", "B"}, 45};
    pool::Daemon *startd = nullptr;
    std::string jobs, bExtra;
    int startd_port = 0, startd_dgram_port = 0;
};

TEST_F(RemoteCkpt, AStepOfBCheckpointedFromAAnswersTheWaitingCallWithItsEnd) {
    start();
    const std::string step = runningStep();
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(restartFromCkpt(step), "no");

    // Not the owner: B refuses it, nothing is queued, A hears why.
    pool::CommandResult r = run("A", "tests/cv_ckptcall", {step}, other.name, {"CV_CLUSTER_LIST=B"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("User " + other.name + " is not authorized to checkpoint the job."),
              std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("A").log) << pool::read_file(mc.schedd("B").log);
    EXPECT_EQ(count_of(pool::read_file(mc.schedd("B").log), "Queuing checkpoint order to Startd"), 0);

    // The owner waits for the outcome and gets the end's result.
    r = run("A", "tests/cv_ckptcall", {step}, owner.name, {"CV_CLUSTER_LIST=B"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("A").log)
                           << pool::read_file(mc.schedd("B").log);
    EXPECT_NE(r.out.find("cv_ckpt 0 result 0"), std::string::npos) << r.out << r.err;
    const std::string logB = pool::read_file(mc.schedd("B").log);
    EXPECT_EQ(count_of(logB, step + " Queuing checkpoint order to Startd on machine " +
                                 mc.cluster("B").address + "."),
              1)
        << logB;
    EXPECT_EQ(
        count_of(pool::read_file(mc.pool("B").dir + "/comm/standin." + step + ".log"), "ckpt 1 command 0 "),
        1);
    // The end went back as a remote update, and B's negotiator had both
    // reports.
    EXPECT_NE(logB.find("@@@ RemoteCkptUpdate"), std::string::npos) << logB;
    for (int i = 0;
         i < 300 && count_of(pool::read_file(mc.negotiator("B").log), "@@@ CkptUpdate machine " + step) < 2;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(pool::read_file(mc.negotiator("B").log), "@@@ CkptUpdate machine " + step), 2);
    EXPECT_EQ(restartFromCkpt(step), "yes");

    // A request that does not wait is answered once B's job queue daemon
    // took the order; the checkpoint still reaches the starter.
    r = run("A", "tests/cv_ckptcall", {step, "continue", "nowait"}, owner.name, {"CV_CLUSTER_LIST=B"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cv_ckpt 0 result 0"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"),
                                    "The remote command has been sent to the Schedd in cluster B.", 20000));
    const std::string standin = mc.pool("B").dir + "/comm/standin." + step + ".log";
    for (int i = 0; i < 300 && count_of(pool::read_file(standin), "ckpt 1 command 0 ") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(pool::read_file(standin), "ckpt 1 command 0 "), 2) << pool::read_file(standin);

    // A step of a host that is no machine of B: B has no job queue daemon
    // to order, and says so.
    r = run("A", "tests/cv_ckptcall", {"127.0.0.99.1.0"}, owner.name, {"CV_CLUSTER_LIST=B"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2539-846 A host name is missing from the remote checkpoint request in cluster B."),
              std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("B").log);

    r = run("B", "cvcancel", {step}, owner.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
