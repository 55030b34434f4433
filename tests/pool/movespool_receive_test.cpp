// A stopped job queue daemon's spool moved with cvmovespool to another real
// Corv_schedd: the jobs are taken over (kept across its restart), a job
// moved twice is refused with the final record, the central manager is
// told of the new owner and its refusal fails the move, and a step that
// runs on a machine has that machine's execution daemon told too.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CmPeer.h"
#include "CommandRun.h"
#include "tests/support/PeerListener.h"
#include "ScheddPool.h"
#include "tests/support/StartdPeers.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/SubmitClient.h"
#include "tests/TestUser.h"
#include "cvapi/hier/HierarchicalCommunique.h"

namespace {

class MoveSpoolReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        setenv("CV_MUNGE_SOCKET", pool.munge.socketPath().chars(), 1);
        collector.reset(new pool::FakePeer(pool.port("NEGOTIATOR_COLLECTOR_PORT")));
        negotiator.reset(new pool::FakeNegotiator(pool.port("NEGOTIATOR_STREAM_PORT"),
                                                  [this](int code, CvConnStream &s, bool *keep) {
                                                      if (code != 156) return 0;
                                                      string id, from, to;
                                                      s.route(id) && s.route(from) && s.route(to);
                                                      s.skiprecord();
                                                      moves.add(156, id.chars());
                                                      origins.add(156, from.chars());
                                                      s.encode();
                                                      int a = cmAnswer;
                                                      *keep = s.route(a) && s.endofrecord(true);
                                                      return 1;
                                                  }));
        // The execution daemon of machine 127.0.0.1: start orders answered,
        // and its part of a move (the step id and the new host) kept.
        startd.reset(new pool::PeerListener(0, [this](int code, CvConnStream &s) {
            if (code == 156) {
                string step, host;
                s.route(step) && s.route(host);
                startdMoves.add(156, step.chars());
            }
            s.skiprecord();
            s.encode();
            int one = 1;
            return s.route(one) && s.endofrecord(true);
        }));
        pool.writeScheddConfig("STARTD_STREAM_PORT = " + std::to_string(startd->port) + "\n");
        schedd = pool.startScheddForCm();
        ASSERT_NE(schedd, nullptr);
        for (int i = 0; i < 2; ++i) {
            auto o = submit::submit_job_direct(pool.scheddPort(), 1);
            ASSERT_EQ(o->arrived, 1);
            jobs.push_back(o->host + "." + std::to_string(o->jobid));
        }
    }

    // The old daemon stops, its spool is set aside, and a new daemon with
    // an empty spool takes its place.
    void replaceDaemon() {
        pool::ScheddPool::kill9(*schedd);
        old = pool.dir + "/old-spool";
        ASSERT_EQ(rename((pool.dir + "/spool").c_str(), old.c_str()), 0);
        ASSERT_EQ(mkdir((pool.dir + "/spool").c_str(), 0755), 0);
        schedd = pool.startScheddForCm();
        ASSERT_NE(schedd, nullptr);
    }

    pool::CommandResult move() { return pool::run(pool, "cvmovespool", {"-h", "127.0.0.1", "-d", old}); }

    std::string transferred(const std::string &job) {
        return "The records for job " + job + " were successfully transferred.\n";
    }

    pool::ScheddPool pool;
    pool::ReportLog moves, origins, startdMoves;
    std::atomic<int> cmAnswer{1};
    pool::Daemon *schedd = nullptr;
    std::vector<std::string> jobs;
    std::string old;
    // Last, so that they go first: their connection threads use the above.
    std::unique_ptr<pool::FakePeer> collector;
    std::unique_ptr<pool::FakeNegotiator> negotiator;
    std::unique_ptr<pool::PeerListener> startd;
};

TEST_F(MoveSpoolReceive, TheJobsAreTakenOverAndAJobMovedTwiceIsRefused) {
    replaceDaemon();
    pool::CommandResult r = move();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &j : jobs)
        EXPECT_NE(r.out.find(transferred(j)), std::string::npos) << r.out << r.err;
    // The central manager heard of each job's new owner.
    for (const std::string &j : jobs) {
        EXPECT_TRUE(moves.waitFor(156, j)) << j;
        EXPECT_EQ(origins.count(156, j.substr(0, j.rfind('.'))), 2) << j;
    }
    // The new daemon keeps them, also across a restart.
    pool::ScheddPool::kill9(*schedd);
    schedd = pool.startScheddForCm();
    ASSERT_NE(schedd, nullptr);
    const std::vector<std::string> restored = pool.restoredSteps(*schedd);
    for (const std::string &j : jobs)
        EXPECT_EQ(std::count(restored.begin(), restored.end(), j + ".0"), 1) << j;

    // Again: the daemon holds the jobs already (reply 3, result -1, the
    // final record), and the jobs it holds stay as they are.
    r = move();
    for (const std::string &j : jobs)
        EXPECT_NE(r.out.find("The records for job " + j + " were not transferred."), std::string::npos)
            << r.out;
    EXPECT_NE(r.err.find("2512-731"), std::string::npos) << r.err;
    EXPECT_EQ(moves.count(156), 2);
}

TEST_F(MoveSpoolReceive, ARefusalOfTheCentralManagerFailsTheMoveAndTheJobIsNotKept) {
    replaceDaemon();
    cmAnswer = 3;  // no machine object for the new daemon
    pool::CommandResult r = move();
    for (const std::string &j : jobs)
        EXPECT_NE(r.out.find("The records for job " + j + " were not transferred."), std::string::npos)
            << r.out;
    EXPECT_NE(r.err.find("2512-200"), std::string::npos) << r.err;
    // Refused jobs leave the new daemon: moved again, they are taken.
    cmAnswer = 1;
    r = move();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &j : jobs)
        EXPECT_NE(r.out.find(transferred(j)), std::string::npos) << r.out << r.err;
}

// A central manager that does not know the jobs: the move goes on, and
// after the last job the daemon resets its state there once.
TEST_F(MoveSpoolReceive, JobsTheCentralManagerDidNotKnowEndWithOneResetAfterTheLastJob) {
    replaceDaemon();
    cmAnswer = 2;
    pool::CommandResult r = move();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &j : jobs)
        EXPECT_NE(r.out.find(transferred(j)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "Processed last job now calling resetCM."));
    const std::string log = pool::read_file(schedd->log);
    size_t n = 0;
    for (size_t at = log.find("Processed last job now calling resetCM."); at != std::string::npos;
         at = log.find("Processed last job now calling resetCM.", at + 1))
        ++n;
    EXPECT_EQ(n, 1u);
}

// A moved job runs as whatever owner its record names: a user who is no
// administrator cannot hand jobs to the daemon, even from a spool he can read.
TEST_F(MoveSpoolReceive, AUserWhoIsNoAdministratorCannotMoveJobs) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    replaceDaemon();
    ASSERT_EQ(system(("chmod -R a+rX '" + old + "'").c_str()), 0);
    chmod(pool.dir.c_str(), 0755);
    if (!testutil::user_reaches(old + "/job_queue.pag", u.uid, u.gid, R_OK))
        GTEST_SKIP() << u.name << " cannot reach " << old << " (a private directory above it)";
    pool::CommandResult r = pool::run(pool, "cvmovespool", {"-h", "127.0.0.1", "-d", old}, "", u.name);
    for (const std::string &j : jobs)
        EXPECT_NE(r.out.find("The records for job " + j + " were not transferred."), std::string::npos)
            << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "may not move jobs to this daemon; refused."));
    EXPECT_EQ(moves.count(156), 0);
    EXPECT_TRUE(pool.restoredSteps(*schedd).empty());
}

TEST_F(MoveSpoolReceive, TheExecutionDaemonOfARunningStepIsToldTheNewHost) {
    const std::string step = jobs[0] + ".0";
    ASSERT_EQ(pool.cmOrder(3, pool::start_order_body(step, {"127.0.0.1"})), 1);
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "->PENDING(new)"));
    replaceDaemon();
    pool::CommandResult r = move();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The success record of the job on a machine follows its execution
    // daemon's answer.
    EXPECT_NE(r.out.find(transferred(jobs[0])), std::string::npos) << r.out << r.err;
    EXPECT_EQ(startdMoves.count(156, step), 1);
    EXPECT_EQ(startdMoves.count(156), 1);
}

}  // namespace
