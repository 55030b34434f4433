// The road on a cluster of many test hosts (tests/hosts/HostCluster.h):
// the central manager and submitting machine host00 and 32 execution
// machines (CV_TEST_HOSTS sets another number), every program real. First
// one step is held on each machine: cvq's machine of each step, the host
// name the step itself saw and cvstatus's running steps of each machine
// agree. Then jobs of two serial steps and jobs of a parallel step over 16
// machines (its start order fanned down their tree) run to their end: every
// step ran once, on the machine cvq named, and the queue is empty.
// CV_TEST_HOSTS_JOBS sets the number of jobs (2,000 by default: 3,750
// serial steps and 250 parallel ones).
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostsTest.h"

namespace {

using pool::count_of;
class HostsRoad : public hosts::HostsTest {};

TEST_F(HostsRoad, EveryJobCompletesOnceWhereCvqAndCvstatusSayItRan) {
    const int jobs = hosts::env_int("CV_TEST_HOSTS_JOBS", 2000);
    const int nodes = std::min(16, machines);
    // One held step on every machine.
    const std::string release = cluster->jobs + "/release";
    std::vector<std::string> held_files;
    for (int i = 0; i < machines; ++i)
        held_files.push_back(cluster->jobFile(
            user, "held" + std::to_string(i) + ".cmd",
            "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n" + stepScript(release)));
    const std::vector<std::string> held = submitAll(held_files);
    // Until every held step runs (its program noted its run).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (runs().size() < size_t(machines) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(runs().size(), size_t(machines));
    {
        std::map<std::string, std::vector<std::string>> where = runs();
        pool::CommandResult q;
        std::map<std::string, int> running_on;  // machine -> steps cvq shows Running there
        for (const std::vector<std::string> &row : cluster->rows("cvq", {"-r", "%id", "%st", "%h"}, &q)) {
            ASSERT_EQ(row.size(), 3u) << q.out << q.err;
            EXPECT_EQ(row[1], "R") << q.out;
            ASSERT_EQ(where[row[0]].size(), 1u) << row[0] << " ran " << where[row[0]].size() << " times";
            // cvq's machine is the one whose host name the step saw.
            EXPECT_EQ(row[2].substr(0, row[2].find('.')), where[row[0]][0]) << row[0];
            ++running_on[where[row[0]][0]];
        }
        pool::CommandResult s;
        int listed = 0;
        for (const std::vector<std::string> &row :
             cluster->rows("cvstatus", {"-r", "%n", "%sts", "%r"}, &s)) {
            ASSERT_EQ(row.size(), 3u) << s.out << s.err;
            const std::string m = row[0].substr(0, row[0].find('.'));
            if (m == hosts::HostCluster::name(0)) continue;
            ++listed;
            EXPECT_EQ(atoi(row[2].c_str()), running_on[m]) << s.out;
            EXPECT_EQ(row[1], running_on[m] > 0 ? "Running" : "Idle") << s.out;
        }
        EXPECT_EQ(listed, machines) << s.out;
    }
    pool::write_file(release, "");
    // The road: jobs of two serial steps, every eighth a parallel step.
    std::vector<std::string> files;
    std::vector<std::string> parallel;
    for (int j = 0; j < jobs; ++j) {
        const std::string name = "j" + std::to_string(j);
        if (j % 8 == 7) {
            files.push_back(parallelFile(name, nodes));
            parallel.push_back(name);
        } else {
            files.push_back(cluster->jobFile(user, name + ".cmd",
                                             "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n"
                                             "# @ queue\n" +
                                                 stepScript()));
        }
    }
    const std::vector<std::string> ids = submitAll(files);
    ASSERT_TRUE(waitQueueEmpty(600000)) << cluster->run(submitter(), "cvq", {}).out;
    // Every serial step ran once and completed once.
    const std::string neg = pool::read_file(cluster->negotiatorLog().log);
    std::map<std::string, std::vector<std::string>> where = runs();
    for (const std::string &id : held) {
        EXPECT_EQ(where[id + ".0"].size(), 1u) << id;
        EXPECT_EQ(count_of(neg, "Step " + id + ".0 enqueued COMPLETED; completion code 0\n"), 1) << id;
    }
    std::set<std::string> used;
    for (size_t j = 0; j < ids.size(); ++j) {
        ASSERT_NE(ids[j], "");
        const bool par = j % 8 == 7;
        for (int s = 0; s < (par ? 1 : 2); ++s) {
            const std::string step = ids[j] + "." + std::to_string(s);
            EXPECT_EQ(count_of(neg, "Step " + step + " enqueued COMPLETED; completion code 0\n"), 1) << step;
            if (!par) {
                EXPECT_EQ(where[step].size(), 1u) << step;
                for (const std::string &h : where[step]) used.insert(h);
            }
        }
        if (par) {
            // The master task asked each of the step's machines for its
            // task once, and each task ran.
            const std::string out = pool::read_file(cluster->jobs + "/j" + std::to_string(j) + ".out");
            EXPECT_EQ(count_of(out, "answer host"), nodes) << out;
            EXPECT_EQ(count_of(out, "answer "), nodes) << out;
            EXPECT_EQ(count_of(out, "partask step=" + ids[j] + ".0 "), nodes) << out;
        }
    }
    // The steps were spread over the machines.
    EXPECT_GT(used.size(), size_t(machines / 2));
    // Every machine is Idle again.
    for (const std::vector<std::string> &row : cluster->rows("cvstatus", {"-r", "%n", "%sts", "%r"})) {
        if (row.size() == 3 && row[0].substr(0, row[0].find('.')) != hosts::HostCluster::name(0)) {
            EXPECT_EQ(row[1] + "/" + row[2], "Idle/0") << row[0];
        }
    }
}

}  // namespace
