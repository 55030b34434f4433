// A job of cluster A's user u1 (corvtest) sent to cluster B with cvsubmit
// -X B, with both clusters' real daemons: A's outbound job queue daemon
// sends it over the secure link to B's inbound one, which takes it in
// (B's own key, user proxy and negotiator) and tells the waiting command.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"

namespace {

class RemoteJobRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) {
            mc.writeConfig(n, "REMOTE_CMD_TIMEOUT = 60\nBIN = " + std::string(CV_BINARY_DIR) +
                                  "/nodetools\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n");
            chmod(mc.pool(n).dir.c_str(), 0755);
            for (const char *f : {"/corv.conf", "/corv.admin"})
                chmod((mc.pool(n).dir + f).c_str(), 0644);
            mc.startNegotiator(n);
            ASSERT_TRUE(mc.waitNegotiator(n)) << pool::read_file(mc.negotiator(n).log);
            mc.startSchedd(n);
            ASSERT_TRUE(mc.waitListening(n, mc.cluster(n).secure_schedd_port)) << log(n);
        }
    }
    std::string log(const std::string &n) { return pool::read_file(mc.schedd(n).log); }

    // u1's job command file, its program in u1's directory of A.
    std::string jobFile()
    {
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

TEST_F(RemoteJobRoad, AJobSubmittedOnAIsTakenInByBsInboundDaemon)
{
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

}  // namespace
