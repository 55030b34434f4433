// A partition on the cluster of test hosts: 1 + 16 hosts (CV_TEST_HOSTS),
// one step held on each execution machine, then half of the machines cut
// off (nftables) for 45 s, longer than the machine update interval and the
// job queue daemon's orders to end the old runs keep trying. The
// negotiator takes them for down and their steps go back to Idle; they
// run again on the machines still there and complete. Joined again, the
// cut machines' old runs are ended: every machine comes back Idle, no step
// completes twice or is left Running, and no job is lost. Run with the job
// queue daemon reporting as seldom as by default (far less often than the
// machine update interval) and as often as every half interval: either
// way the daemon is never taken for down.
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostsTest.h"

namespace {

const int kUpdate = 8;
const int kCutSeconds = 45;

struct Intervals {
    const char *what;
    int schedd_interval;  // 0: the default
};

class HostsPartition : public hosts::HostsTest, public ::testing::WithParamInterface<Intervals> {
  protected:
    int defaultMachines() override { return 16; }
    // The execution daemons report every 2 seconds.
    std::string extraConfig() override {
        std::string c = "MACHINE_UPDATE_INTERVAL = " + std::to_string(kUpdate) + "\nPOLLS_PER_UPDATE = 2\n";
        if (GetParam().schedd_interval > 0)
            c += "SCHEDD_INTERVAL = " + std::to_string(GetParam().schedd_interval) + "\n";
        return c;
    }
};

TEST_P(HostsPartition, CutMachinesStepsRunOnceElsewhereAndTheMachinesComeBackIdle) {
    // A step's program that runs until its own run is released
    // ("<run file>.go").
    std::vector<std::string> files;
    for (int i = 0; i < machines; ++i)
        files.push_back(cluster->jobFile(user, "p" + std::to_string(i) + ".cmd",
                                         "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n"
                                         "f=" +
                                             ran +
                                             "/$CORV_STEP_ID.$(hostname).$$\necho ran > $f\n"
                                             "while [ ! -e $f.go ]; do sleep 0.2; done\n"));
    const std::vector<std::string> ids = submitAll(files);
    ASSERT_TRUE(waitFor([&] { return runs().size() == size_t(machines); }, 120000));
    // The machines of the first half of the steps are cut off.
    std::map<std::string, std::vector<std::string>> first = runs();
    std::set<std::string> cut_names;
    std::vector<int> cut;
    for (auto &r : first) {
        ASSERT_EQ(r.second.size(), 1u) << r.first;
        if (cut.size() < size_t(machines / 2)) {
            cut_names.insert(r.second[0]);
            cut.push_back(atoi(r.second[0].c_str() + 4));
        }
    }
    ASSERT_EQ(cut_names.size(), size_t(machines / 2));
    ASSERT_TRUE(cluster->set.cut(cut));
    const auto cut_at = std::chrono::steady_clock::now();
    // The negotiator takes each for down; their steps are Idle again.
    for (const std::string &m : cut_names)
        EXPECT_TRUE(
            pool::Pool::waitLog(cluster->negotiatorLog(), "cm_machine " + m + " down\n", 12 * kUpdate * 1000))
            << m;
    // The steps still running there are released one by one as they run
    // on the machines not cut off, until each step has completed.
    auto release_reachable = [&] {
        DIR *d = opendir(ran.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n[0] == '.' || (n.size() > 3 && n.compare(n.size() - 3, 3, ".go") == 0)) continue;
            const size_t last = n.rfind('.'), host = n.rfind('.', last - 1);
            if (!cut_names.count(n.substr(host + 1, last - host - 1)))
                pool::write_file(ran + "/" + n + ".go", "");
        }
        if (d) closedir(d);
    };
    const bool all_done = waitFor(
        [&] {
            release_reachable();
            for (const std::string &id : ids)
                if (completions(id + ".0") == 0) return false;
            return true;
        },
        180000);
    EXPECT_TRUE(all_done) << cluster->run(submitter(), "cvq", {}).out;
    // The cut lasts longer than the job queue daemon's orders to end the
    // old runs keep trying (HIERARCHICAL_TIMEOUT, 30 s): joined, the
    // machines are verified from their own reports.
    std::this_thread::sleep_until(cut_at + std::chrono::seconds(kCutSeconds));
    ASSERT_TRUE(cluster->set.join(cut));
    // Joined: every machine is Idle again, with no step running, and the
    // old runs have been ended (their program is gone, never released).
    std::map<std::string, std::string> ms;
    const bool idle = waitFor(
        [&] {
            ms = machineStates();
            int n = 0;
            for (auto &m : ms) n += m.first != hosts::HostCluster::name(0) && m.second == "Idle/0";
            return n == machines;
        },
        120000);
    EXPECT_TRUE(idle) << [&] {
        std::string s;
        for (auto &m : ms) s += m.first + " " + m.second + "\n";
        return s;
    }();
    for (auto &r : first) {
        if (!cut_names.count(r.second[0])) continue;
        // The run file's name ends in the program's pid.
        DIR *d = opendir(ran.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n.rfind(r.first + "." + r.second[0] + ".", 0) == 0 && n.find(".go") == std::string::npos) {
                const int pid = atoi(n.c_str() + n.rfind('.') + 1);
                EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; }, 60000))
                    << "the run of " << r.first << " on the cut machine " << r.second[0] << " still goes on";
            }
        }
        if (d) closedir(d);
    }
    // Each step completed once; none is left in the queue.
    std::this_thread::sleep_for(std::chrono::seconds(2 * kUpdate));
    for (const std::string &id : ids) {
        EXPECT_EQ(completions(id + ".0"), 1) << id;
        const std::vector<std::string> &w = runs()[id + ".0"];
        EXPECT_LE(w.size(), 2u) << id;
    }
    EXPECT_TRUE(waitQueueEmpty(30000)) << cluster->run(submitter(), "cvq", {}).out;
    EXPECT_EQ(pool::read_file(cluster->negotiatorLog().log)
                  .find("Schedd on machine " + cluster->host(cluster->submitter) + " is down"),
              std::string::npos)
        << "the job queue daemon, never cut off, was taken for down";
}

INSTANTIATE_TEST_SUITE_P(ScheddReports, HostsPartition,
                         ::testing::Values(Intervals{"Seldom", 0}, Intervals{"Often", kUpdate / 2}),
                         [](const ::testing::TestParamInfo<Intervals> &i) {
                             return std::string(i.param.what);
                         });

}  // namespace
