// The central manager's host cut off on the cluster of test hosts: host00
// the central manager, host01 the alternate named in the administration
// file, host02 the submitting machine and 8 execution machines
// (CV_TEST_HOSTS). Cut off, host00's heartbeats stop and the alternate
// takes over: jobs submitted then are scheduled by its negotiator and
// complete. Joined again, there is one central manager, not two, and jobs
// still complete, each once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostsTest.h"

namespace {

class HostsCmFailover : public hosts::HostsTest {
  protected:
    int defaultMachines() override { return 8; }
    bool alternate() override { return true; }
    std::string extraConfig() override {
        return "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2\nCENTRAL_MANAGER_TIMEOUT = 3\n";
    }

    // Submits `n` jobs of one step: their ids, once each completed (the
    // completions counted in host `cm`'s negotiator log).
    std::vector<std::string> road(const std::string &tag, int n, int cm) {
        std::vector<std::string> files;
        for (int i = 0; i < n; ++i)
            files.push_back(cluster->jobFile(
                user, tag + std::to_string(i) + ".cmd",
                "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n" + stepScript()));
        const std::vector<std::string> ids = submitAll(files);
        const pool::Daemon log = cluster->negotiatorLog(cm);
        EXPECT_TRUE(waitFor(
            [&] {
                const std::string text = pool::read_file(log.log);
                for (const std::string &id : ids)
                    if (text.find("Step " + id + ".0 enqueued COMPLETED; completion code 0\n") ==
                        std::string::npos)
                        return false;
                return true;
            },
            180000))
            << tag << ": " << cluster->run(submitter(), "cvq", {}).out;
        return ids;
    }

    // The negotiators running on the hosts: host -> their count.
    std::map<int, int> negotiators() {
        std::map<int, int> out;
        for (int i = 0; i < 2; ++i) {
            const size_t n = cluster->set.processes(i, "Corv_negotiator").size();
            if (n) out[i] = int(n);
        }
        return out;
    }
};

TEST_F(HostsCmFailover, TheAlternateTakesOverAndOneCentralManagerRemains) {
    const std::string a1 = hosts::HostCluster::name(1);
    ASSERT_TRUE(pool::Pool::waitLog(cluster->logOf(1, "MasterLog"), "In stand-by state", 30000));
    const std::vector<std::string> before = road("a", 8, 0);
    EXPECT_EQ(negotiators(), (std::map<int, int>{{0, 1}}));

    ASSERT_TRUE(cluster->set.cut({0}));
    EXPECT_TRUE(pool::Pool::waitLog(
        cluster->logOf(1, "MasterLog"),
        "Alternate central manager " + a1 + " will become an active central manager", 60000));
    EXPECT_TRUE(pool::Pool::waitLog(cluster->logOf(1, "MasterLog"), "Corv_negotiator started, pid", 30000));
    // The execution machines report to the alternate; jobs are scheduled.
    for (int i = firstMachine(); i < cluster->count; ++i)
        EXPECT_TRUE(pool::Pool::waitLog(cluster->negotiatorLog(1),
                                        "STARTD update for \"" + hosts::HostCluster::name(i) + "\"", 60000))
            << hosts::HostCluster::name(i);
    const std::vector<std::string> during = road("b", 8, 1);

    ASSERT_TRUE(cluster->set.join({0}));
    // One central manager again: the alternate steps back (or the primary
    // gives way), and one negotiator runs.
    std::map<int, int> n;
    EXPECT_TRUE(waitFor(
        [&] {
            n = negotiators();
            return n.size() == 1 && n.begin()->second == 1;
        },
        90000))
        << "negotiators on host00: " << n[0] << ", on host01: " << n[1];
    // It stays so over several heartbeats.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    n = negotiators();
    EXPECT_EQ(n.size(), 1u) << "negotiators on host00: " << n[0] << ", on host01: " << n[1];
    const int cm = n.empty() ? 0 : n.begin()->first;
    for (int i = firstMachine(); i < cluster->count; ++i)
        EXPECT_TRUE(pool::Pool::waitLog(cluster->negotiatorLog(cm),
                                        "STARTD update for \"" + hosts::HostCluster::name(i) + "\"", 60000,
                                        0))
            << hosts::HostCluster::name(i);
    const std::vector<std::string> after = road("c", 8, cm);
    // Each step ran once.
    std::map<std::string, std::vector<std::string>> w = runs();
    for (const std::vector<std::string> *ids : {&before, &during, &after})
        for (const std::string &id : *ids) EXPECT_EQ(w[id + ".0"].size(), 1u) << id;
}

}  // namespace
