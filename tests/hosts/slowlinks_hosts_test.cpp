// The road over slow, lossy links on the cluster of test hosts: 1 + 16
// hosts (CV_TEST_HOSTS), every host's link delayed 50 ms with 20 ms of
// jitter both ways (vde_switch and wirefilter) and 5% of the packets each
// host receives lost (nftables). Jobs of two serial steps and parallel
// steps over 8 machines complete, every step once. With the central
// manager's host then cut off, the commands run on another host end with
// their messages rather than hang.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostsTest.h"

namespace {

using pool::count_of;

class HostsSlowLinks : public hosts::HostsTest {
  protected:
    int defaultMachines() override { return 16; }
    std::vector<std::string> tools() override { return {"vde_switch", "wirefilter"}; }
};

TEST_F(HostsSlowLinks, TheRoadCompletesEveryStepOnceAndCommandsEndWithTheirMessages) {
    ASSERT_TRUE(cluster->set.delay(50, 20));
    ASSERT_TRUE(cluster->set.loss(5));
    // The round trip between two hosts crosses four delayed links.
    const std::string rtt = cluster->set.rtt(0, machines, 10);
    printf("round trip host00 - %s: %s", hosts::HostCluster::name(machines).c_str(), rtt.c_str());
    EXPECT_NE(rtt.find("min/avg/max"), std::string::npos) << rtt;
    const int nodes = std::min(8, machines);
    std::vector<std::string> files;
    for (int j = 0; j < 24; ++j) {
        const std::string name = "s" + std::to_string(j);
        if (j % 8 == 7)
            files.push_back(parallelFile(name, nodes));
        else
            files.push_back(cluster->jobFile(
                user, name + ".cmd",
                "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n# @ queue\n" + stepScript()));
    }
    const std::vector<std::string> ids = submitAll(files, 3);
    EXPECT_TRUE(waitQueueEmpty(400000)) << cluster->run(submitter(), "cvq", {}).out;
    std::map<std::string, std::vector<std::string>> where = runs();
    for (size_t j = 0; j < ids.size(); ++j) {
        ASSERT_NE(ids[j], "");
        const bool par = j % 8 == 7;
        for (int s = 0; s < (par ? 1 : 2); ++s) {
            const std::string step = ids[j] + "." + std::to_string(s);
            EXPECT_EQ(completions(step), 1) << step;
            if (!par) {
                EXPECT_EQ(where[step].size(), 1u) << step;
            }
        }
        if (par) {
            const std::string out = pool::read_file(cluster->jobs + "/s" + std::to_string(j) + ".out");
            EXPECT_EQ(count_of(out, "answer host"), nodes) << out;
            EXPECT_EQ(count_of(out, "partask step=" + ids[j] + ".0 "), nodes) << out;
        }
    }
    // The central manager's host (the negotiator, the job queue daemon)
    // cut off: each command asked from an execution machine ends, with its
    // message, instead of waiting for ever.
    ASSERT_TRUE(cluster->set.cut({0}));
    for (const std::vector<std::string> &cmd :
         std::vector<std::vector<std::string>>{{"cvq"}, {"cvstatus"}, {"cvcancel", ids[0]}}) {
        std::vector<std::string> args(cmd.begin() + 1, cmd.end());
        const pool::CommandResult r = cluster->run(1, cmd[0], args, "", 300000);
        printf("%s with the central manager cut off: exit %d after %ld ms: %s%s", cmd[0].c_str(), r.status,
               r.ms, r.out.c_str(), r.err.c_str());
        EXPECT_GT(r.status, 0) << cmd[0] << " did not end by itself within 300 s";
        EXPECT_NE(r.out.find(cmd[0] + ": 2512-990 Cannot connect to Corv_negotiator on host " +
                             hosts::HostCluster::name(0) + " port "),
                  std::string::npos)
            << r.out << r.err;
    }
    EXPECT_TRUE(cluster->set.join({0}));
}

}  // namespace
