// A scale-across top dog with every daemon real (ScaleAcrossRoad.h): B's
// and C's one machine each run a job of u1's own there; u1's step of two
// nodes submitted on A cannot start now, so A searches the earliest start
// both local clusters' futures allow, holds the step there as a top dog and
// orders B and C to keep their parts for it. When the local jobs end, the
// step starts on B and C and runs its task on each.
//
// A's negotiator killed and started again while the step waits gets the
// step back from A's job queue daemon with the clusters that hold it: it
// keeps them and waits for their reports again instead of distributing
// the job anew, and the step still starts on B and C.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScaleAcrossRoad.h"

namespace {

using pool::count_of;

class ScaleAcrossTopDogRoad : public ScaleAcrossRoad {
  protected:
    pool::CommandResult command(const std::string &n, const std::string &program,
                                const std::vector<std::string> &args, const std::string &user = "") {
        return pool::run(mc.pool(n), program, args, "", user,
                         {env(n), "CV_MUNGE_SOCKET=" + mc.mungeSocket(n)});
    }

    // u1's job of cluster n's own: it sleeps `seconds` on the cluster's
    // machine. Its id ("" when refused).
    std::string submitLocal(const std::string &n, int seconds) {
        const std::string path = jobs + "/local-" + n + ".cmd";
        pool::write_file(path, "# @ class = batch\n# @ executable = /bin/sleep\n# @ arguments = " +
                                   std::to_string(seconds) +
                                   "\n# @ wall_clock_limit = " + std::to_string(seconds + 30) +
                                   "\n# @ output = local-" + n + ".out\n# @ error = local-" + n +
                                   ".err\n# @ notification = never\n"
                                   "# @ initialdir = " +
                                   jobs + "\n# @ queue\n");
        EXPECT_EQ(chown(path.c_str(), u1.uid, u1.gid), 0);
        pool::CommandResult r = command(n, "cvsubmit", {path}, u1.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return pool::RoadPool::submittedId(r);
    }

    // Waits until cvq on cluster n shows the step in state `want`.
    bool waitState(const std::string &n, const std::string &step, const std::string &want, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            std::istringstream in(command(n, "cvq", {}).out);
            for (std::string l; std::getline(in, l);) {
                std::istringstream w(l);
                std::string id, owner, date, time, st;
                if (w >> id >> owner >> date >> time >> st && id == step && st == want) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
};

TEST_F(ScaleAcrossTopDogRoad, BusyLocalClustersHoldTheStepAsATopDogUntilTheirJobsEnd) {
    // B's and C's machines are taken for some seconds.
    std::map<std::string, std::string> local;
    for (const char *n : {"B", "C"}) {
        local[n] = submitLocal(n, 20) + ".0";
        ASSERT_NE(local[n], ".0");
        ASSERT_TRUE(waitState(n, local[n], "R", 60000)) << nlog(n);
    }
    const std::string job = submit();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";

    EXPECT_TRUE(
        seen("A", "SA: schedule_scale_across_top_dog_main(" + step + "): Solution found for top-dog.\n"))
        << logs();
    for (const char *n : {"B", "C"})
        EXPECT_TRUE(seen(n, "SA: MetaOrderAssignResources(" + step + ") SCALE_ACROSS_TOP_DOG in V", 0, 30000))
            << nlog(n);
    const pool::CommandResult why = command("A", "cvq", {"-s", step});
    EXPECT_NE(why.out.find("This step is top-dog."), std::string::npos) << why.out << why.err;
    EXPECT_NE(why.out.find("Will start by: "), std::string::npos) << why.out << why.err;

    // The local jobs end; the step starts on B and C, and each machine
    // runs its task.
    for (const char *n : {"B", "C"}) {
        const std::string start = "SA: MetaOrderStartStep(" + step + ") dispatch_time = ";
        ASSERT_TRUE(seen(n, start, 0, 90000)) << nlog(n);
        const std::string l = nlog(n);
        const size_t ended = l.find("CV: Step " + local[n] + ": COMPLETED from Schedd\n");
        EXPECT_NE(ended, std::string::npos) << l;
        EXPECT_LT(ended, l.find(start)) << n << " started the step before its own job ended";
    }
    std::string text;
    waitOutputOfBAndC(step, text);
    if (HasFatalFailure()) return;
    EXPECT_EQ(count_of(text, "partask step=" + step + " "), 2) << text;
}

// While u1's step waits for B's and C's machines, A's negotiator is killed
// (kill -9) and started again. A's job queue daemon sends it the step with
// B and C, which hold its job map: A waits for their reports again (its job
// queue daemon has B and C ask for its jobs, and each reports the step
// anew) and sends the job to no cluster a second time. When the local jobs
// end, the step starts on B and C and completes once.
TEST_F(ScaleAcrossTopDogRoad, AfterAsNegotiatorRestartsTheStepKeepsItsClustersAndStartsOnThem) {
    std::map<std::string, std::string> local;
    for (const char *n : {"B", "C"}) {
        local[n] = submitLocal(n, 30) + ".0";
        ASSERT_NE(local[n], ".0");
        ASSERT_TRUE(waitState(n, local[n], "R", 60000)) << nlog(n);
    }
    const std::string job = submit();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    const std::string distributed = "SA: Distribute: job " + job + " to clusters ";
    const std::string arrived =
        "SA: MetaInboundTransaction: receive MetaResponseStepArrived for step " + step + " from cluster ";
    ASSERT_TRUE(seen("A", distributed)) << logs();
    for (const char *n : {"B", "C"}) ASSERT_TRUE(seen("A", arrived + n + "\n")) << nlog("A");

    pool::Daemon &aneg = mc.negotiator("A");
    ASSERT_EQ(kill(aneg.pid, SIGKILL), 0);
    ASSERT_TRUE(pool::Pool::waitExit(aneg));
    const size_t from = nlog("A").size();
    mc.startNegotiator("A");
    ASSERT_TRUE(mc.waitNegotiator("A")) << nlog("A");
    for (const char *n : {"B", "C"}) {
        EXPECT_TRUE(seen("A", std::string("Cluster ") + n + " is marked UP.", from))
            << nlog("A").substr(from);
        EXPECT_TRUE(seen("A", arrived + n + "\n", from)) << nlog("A").substr(from);
    }

    for (const char *n : {"B", "C"}) {
        const std::string start = "SA: MetaOrderStartStep(" + step + ") dispatch_time = ";
        ASSERT_TRUE(seen(n, start, 0, 120000)) << nlog(n);
    }
    std::string text;
    waitOutputOfBAndC(step, text);
    if (HasFatalFailure()) return;
    EXPECT_EQ(count_of(text, "partask step=" + step + " "), 2) << text;
    expectCompletedOnce(step);
    const std::string after = nlog("A").substr(from);
    EXPECT_EQ(after.find(distributed), std::string::npos) << after;
    EXPECT_EQ(count_of(after, "timeout waiting for StepArrived"), 0) << after;
    EXPECT_EQ(count_of(after, "is marked DOWN."), 0) << after;
}

}  // namespace
