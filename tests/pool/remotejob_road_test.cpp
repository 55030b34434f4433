// A job of cluster A's user u1 (corvtest) sent to cluster B with cvsubmit
// -X B, with both clusters' real daemons: A's outbound job queue daemon
// sends it over the secure link to B's inbound one, which takes it in
// (B's own key, user proxy and negotiator) and tells the waiting command.
// And a job waiting on A that an administrator moves to B with cvmovejob:
// B takes it in as it was before the move, A lets its copy go and mails
// the owner.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "../cvapi/mail_testutil.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"

namespace {

class RemoteJobRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) {
            mc.writeConfig(n, "REMOTE_CMD_TIMEOUT = 60\nBIN = " + std::string(CV_BINARY_DIR) +
                                  "/nodetools\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n");
            chmod(mc.pool(n).dir.c_str(), 0755);
            for (const char *f : {"/corv.conf", "/corv.admin"}) chmod((mc.pool(n).dir + f).c_str(), 0644);
            mc.startNegotiator(n);
            ASSERT_TRUE(mc.waitNegotiator(n)) << pool::read_file(mc.negotiator(n).log);
            mc.startSchedd(n);
            ASSERT_TRUE(mc.waitListening(n, mc.cluster(n).secure_schedd_port)) << log(n);
        }
    }
    std::string log(const std::string &n) { return pool::read_file(mc.schedd(n).log); }
    pool::CommandResult cmd(const std::string &n, const std::string &c, const std::vector<std::string> &args,
                            const std::string &user = "") {
        return pool::run(mc.pool(n), c, args, "", user, {"CV_MACHINE_NAME=" + mc.cluster(n).address});
    }
    // Waits until cluster `n`'s cvq lists `id`'s step (or no longer does).
    bool waitListed(const std::string &n, const std::string &id, bool listed) {
        for (int i = 0; i < 150; ++i) {
            if ((cmd(n, "cvq", {}).out.find(id + ".0") != std::string::npos) == listed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // u1's job command file, its program in u1's directory of A.
    std::string jobFile() {
        const std::string dir = mc.pool("A").dir + "/u1";
        mkdir(dir.c_str(), 0755);
        const std::string prog = dir + "/prog", path = dir + "/job.cmd";
        pool::write_file(prog, "#!/bin/sh\necho far away\n");
        chmod(prog.c_str(), 0755);
        pool::write_file(path, "# @ executable = " + prog + "\n# @ initialdir = /tmp\n# @ queue\n");
        if (chown(dir.c_str(), u1.uid, u1.gid) != 0 || chown(prog.c_str(), u1.uid, u1.gid) != 0 ||
            chown(path.c_str(), u1.uid, u1.gid) != 0) {
        }
        return path;
    }

    testutil::TestUser u1;
    pool::MultiClusterPool mc{{"A", "B"}, 71};
};

// An administrator moves u1's idle job from A to B: B's inbound daemon
// takes it in under u1, idle and not held (the move's mark does not come
// with it), A no longer holds it and its owner reads why.
TEST_F(RemoteJobRoad, AnAdministratorsMoveTakesAWaitingJobToBAndAFreesIt) {
    pool::CommandResult r = cmd("A", "cvsubmit", {jobFile()}, u1.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err << log("A");
    const std::string key = "The job \"";
    const size_t p = r.out.find(key);
    ASSERT_NE(p, std::string::npos) << r.out;
    const std::string id = r.out.substr(p + key.size(), r.out.find('"', p + key.size()) - p - key.size());
    ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "Step " + id + ".0 enqueued", 20000));

    // The administrator runs it on another host than the one the job came from.
    r = pool::run(mc.pool("A"), "cvmovejob", {"-j", id, "-C", "B"}, "", "", {"CV_MACHINE_NAME=127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << log("A") << log("B");

    EXPECT_TRUE(waitListed("B", id, true)) << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "JOB_NEW: Job " + id, 20000)) << log("B");
    const std::string onB = cmd("B", "cvq", {}).out;
    EXPECT_NE(onB.find("corvtest"), std::string::npos) << onB;
    // Idle, not held by the move's mark.
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("B"), "Step " + id + ".0 enqueued globalwait IDLE", 20000))
        << pool::read_file(mc.negotiator("B").log);

    EXPECT_TRUE(waitListed("A", id, false)) << log("A");
    bool mailed = false;
    for (int i = 0; i < 100 && !mailed; ++i) {
        for (const std::string &m : testutil::captured_mails(mc.mailDir("A")))
            mailed = mailed || (m.find("Your job has been moved to cluster B.") != std::string::npos &&
                                m.find("The job will be cancelled on cluster A.") != std::string::npos);
        if (!mailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(mailed) << log("A");
    // B's job stays B's after A let its copy go.
    EXPECT_TRUE(waitListed("B", id, true));
}

TEST_F(RemoteJobRoad, AJobSubmittedOnAIsTakenInByBsInboundDaemon) {
    pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jobFile()}, "", u1.name,
                                      {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    EXPECT_NE((r.out + r.err).find("has been submitted to cluster \"B\""), std::string::npos)
        << r.out << r.err << log("A") << log("B");
    // B's negotiator holds it, as u1's.
    std::string q;
    for (int i = 0; i < 75; ++i) {
        q = pool::run(mc.pool("B"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("B").address}).out;
        if (q.find("1 job step(s)") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(q.find("corvtest"), std::string::npos) << q << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "JOB_NEW: Job ")) << log("B");
}

// A job for B that A's job queue daemon took while B's inbound daemon was
// down is kept over a kill of A's daemon: started again, it sends the job
// once B is up, B takes it in once, and neither A nor A's negotiator holds
// anything of it, also after A's daemon is killed and started once more.
TEST_F(RemoteJobRoad, AJobForBThatAsDaemonTookSurvivesItsKillAndArrivesOnce) {
    pool::Pool::stop(mc.schedd("B"));
    const std::string job = jobFile();
    pool::CommandResult r;
    std::thread submit([&] {
        r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", job}, "", u1.name,
                      {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    });
    auto kill9 = [](pool::Daemon &d) {
        kill(d.pid, SIGKILL);
        pool::Pool::waitExit(d, 5000);
    };
    const std::string mark = "(TESSEL)JOB_ARRIVED: Processing remote job ";
    std::string id;
    if (pool::Pool::waitLog(mc.schedd("A"), mark, 20000)) {
        const std::string a = log("A");
        const size_t at = a.find(mark) + mark.size();
        id = a.substr(at, a.find(".\n", at) - at);
    }
    EXPECT_FALSE(id.empty()) << log("A");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "transaction 137 to ", 20000)) << log("A");
    kill9(mc.schedd("A"));

    size_t from = pool::Pool::logSize(mc.schedd("A"));
    mc.startSchedd("A");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"),
                                    "Job " + id + " is waiting to be sent to cluster B; it is sent again.\n",
                                    20000, from))
        << log("A");
    mc.startSchedd("B");
    EXPECT_TRUE(waitListed("B", id, true)) << log("A") << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "JOB_NEW: Job " + id, 20000)) << log("B");
    EXPECT_TRUE(waitListed("A", id, false)) << log("A");
    submit.join();
    EXPECT_NE((r.out + r.err).find("has been submitted to cluster \"B\""), std::string::npos)
        << r.out << r.err;

    kill9(mc.schedd("A"));
    from = pool::Pool::logSize(mc.schedd("A"));
    mc.startSchedd("A");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "init_wakeup_timers:", 20000, from)) << log("A");
    EXPECT_TRUE(waitListed("B", id, true));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string b = log("B"), line = "JOB_NEW: Job " + id + " queued to CM.";
    EXPECT_EQ(b.find(line, b.find(line) + 1), std::string::npos) << b;
    EXPECT_EQ(log("A").find("it is sent again", from), std::string::npos) << log("A");
    EXPECT_EQ(pool::read_file(mc.negotiator("A").log).find("Step " + id + ".0"), std::string::npos)
        << pool::read_file(mc.negotiator("A").log);
}

}  // namespace
