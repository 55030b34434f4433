// cvq -l -x of a parallel step that runs on two real execution daemons:
// the negotiator and the job queue daemon as the machine "localhost", two
// Corv_startd as 127.0.0.2 and 127.0.0.3 (StartdTree.h) whose stand-in
// starters fetch the step, report it and wait; the job submitted by the
// real cvsubmit as a throwaway user. The long listing with the node section.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

class CvqTwoMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!user.why.empty())
            GTEST_SKIP() << user.why;
        for (const char *a : {"127.0.0.2", "127.0.0.3"})
            if (!pool::StartdTree::addressUsable(a))
                GTEST_SKIP() << a << " cannot be bound on this host";
        p.localStartd = false;
        std::string why = p.start(user, "MAX_STARTERS = 1\n", false,
                                  "127.0.0.2: type = machine\n127.0.0.3: type = machine\n");
        if (!why.empty())
            GTEST_SKIP() << why;
        tree.reset(new pool::StartdTree(p, 2, p.port("STARTD_STREAM_PORT")));
        tree->start(std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter", "fetch\nreport 2\nreport 4\npause\n");
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(tree->waitListening(i)) << pool::StartdTree::name(i);
            ASSERT_TRUE(p.waitLog(*p.negotiator, "STARTD update for \"" + pool::StartdTree::name(i) + "\"", 15000))
                << pool::StartdTree::name(i);
        }
    }

    bool waitState(const std::string &step, const std::string &st)
    {
        for (int i = 0; i < 300; ++i) {
            pool::CommandResult r = pool::run(p, "cvq", {"-r", "%id", "%st", step});
            if (r.out.find("!" + st + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    pool::ThrowawayUser user{"t"};
    pool::RoadPool p;
    std::unique_ptr<pool::StartdTree> tree;
};

TEST_F(CvqTwoMachines, TheLongListingOfAStepRunningOnTwoMachines)
{
    const std::string cmd = p.jobFile(user, "par.cmd",
                                      "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                      "# @ executable = /bin/sleep\n# @ arguments = 300\n# @ queue\n");
    const std::string job = p.submitAs(user, cmd);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(waitState(step, "R")) << pool::run(p, "cvq", {"-l", "-x", step}).out;
    pool::CommandResult r = pool::run(p, "cvq", {"-l", "-x", step});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string &out = r.out;
    EXPECT_NE(out.find("             Status: Running\n"), std::string::npos) << out;
    EXPECT_NE(out.find("          Step Type: General Parallel\n"), std::string::npos) << out;
    EXPECT_NE(out.find("       Running Host: 127.0.0.2\n"), std::string::npos) << out;
    // The node section: the machines in order, the master task on the
    // first, the tasks on both (the machines' states of the moment written
    // as <state>), then the summary.
    const std::string got = std::regex_replace(out, std::regex("(127\\.0\\.0\\.[23]):[A-Z_]+:-1"), "$1:<state>:-1");
    const std::string rule(80, '-');
    const std::string tail = "     Cluster Option: \n" + rule +
                             "\nNode\n----\n\n   Name            : \n   Requirements    : \n   Preferences     : \n"
                             "   Node minimum    : 2\n   Node maximum    : 2\n   Node actual     : 2\n"
                             "   Allocated Hosts : 127.0.0.2:<state>:-1\n                   + 127.0.0.3:<state>:-1\n\n"
                             "   Master Task\n   -----------\n\n      Executable   : /bin/sleep\n      Exec Args    : 300\n"
                             "      Num Task Inst: 1\n      Task Instance: 127.0.0.2:0,\n\n"
                             "   Task\n   ----\n\n      Num Task Inst: 2\n      Task Instance: 127.0.0.2:1,\n"
                             "      Task Instance: 127.0.0.3:2,\n" +
                             rule + "\n\n1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n";
    ASSERT_GE(got.size(), tail.size()) << out;
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << out;
}

}  // namespace
