// The road on a cluster of many test hosts (tests/hosts/HostCluster.h):
// the central manager and submitting machine host00 and 32 execution
// machines (CV_TEST_HOSTS sets another number), every program real. First
// one step is held on each machine: cvq's machine of each step, the host
// name the step itself saw and cvstatus's running steps of each machine
// agree. Then jobs of two serial steps and jobs of a parallel step over 16
// machines (its start order fanned down their tree) run to their end: every
// step ran once, on the machine cvq named, and the queue is empty.
// CV_TEST_HOSTS_JOBS sets the number of jobs (500 by default; the
// benchmark under bench/ takes thousands).
#include <dirent.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostCluster.h"

namespace {

using pool::count_of;

int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

class HostsRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string no = hosts::HostSet::unavailable();
        if (!no.empty())
            GTEST_SKIP() << no;
        if (!user.why.empty())
            GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        machines = env_int("CV_TEST_HOSTS", 32);
        cluster.reset(new hosts::HostCluster(1 + machines));
        const std::string why = cluster->start(user);
        if (why.rfind("munged", 0) == 0)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ran = cluster->jobs + "/ran";
        mkdir(ran.c_str(), 0777);
        chmod(ran.c_str(), 0777);
    }

    // Submits the file as the user: the job id.
    std::string submit(const std::string &file)
    {
        pool::CommandResult r = cluster->run(0, "cvsubmit", {file}, user.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return pool::RoadPool::submittedId(r);
    }

    // Submits several files at once (`width` cvsubmit at a time): the ids.
    std::vector<std::string> submitAll(const std::vector<std::string> &files, size_t width = 6)
    {
        std::vector<std::string> ids;
        for (size_t at = 0; at < files.size(); at += width) {
            std::vector<pool::RunningCommand> rcs;
            for (size_t i = at; i < files.size() && i < at + width; ++i)
                rcs.push_back(cluster->startCommand(0, "cvsubmit", {files[i]}, user.name));
            for (pool::RunningCommand &rc : rcs) {
                pool::CommandResult r = pool::finish_command(rc, 60000);
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                ids.push_back(pool::RoadPool::submittedId(r));
            }
        }
        return ids;
    }

    // Until cvq lists no step of the user's: true within ms.
    bool waitQueueEmpty(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            pool::CommandResult q = cluster->run(0, "cvq", {"-r", "%id", "%st"});
            if (q.status == 0 && q.out.find('!') == std::string::npos &&
                (q.out + q.err).find("There is currently no job status to report.") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The runs of each step: step id -> the hosts it ran on (one file per
    // run in `ran`, "<step>.<host>.<pid>").
    std::map<std::string, std::vector<std::string>> runs()
    {
        std::map<std::string, std::vector<std::string>> out;
        DIR *d = opendir(ran.c_str());
        if (!d)
            return out;
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] == '.')
                continue;
            const size_t last = n.rfind('.');
            const size_t host = n.rfind('.', last - 1);
            out[n.substr(0, host)].push_back(n.substr(host + 1, last - host - 1));
        }
        closedir(d);
        return out;
    }

    // A step's program: notes its run (the step id, the host it ran on),
    // then waits for `release` when it is given.
    std::string stepScript(const std::string &release = "")
    {
        std::string s = "echo ran > " + ran + "/$CORV_STEP_ID.$(hostname).$$\n";
        if (!release.empty())
            s += "while [ ! -e " + release + " ]; do sleep 0.2; done\n";
        return s;
    }

    std::string parallelFile(const std::string &name, int nodes)
    {
        const std::string args = "76 " + std::to_string(hosts::HostCluster::kStartdPort) + " " +
                                 std::string(cluster->munge.socketPath().chars()) + " " + cluster->bin +
                                 "/cv_partask";
        return cluster->jobFile(user, name + ".cmd",
                                "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) +
                                    "\n# @ tasks_per_node = 1\n# @ executable = " + cluster->bin +
                                    "/cv_parlaunch\n# @ arguments = " + args + "\n# @ output = " + name +
                                    ".out\n# @ error = " + name + ".err\n# @ queue\n");
    }

    pool::ThrowawayUser user{"h"};
    std::unique_ptr<hosts::HostCluster> cluster;
    int machines = 0;
    std::string ran;
};

TEST_F(HostsRoad, EveryJobCompletesOnceWhereCvqAndCvstatusSayItRan)
{
    const int jobs = env_int("CV_TEST_HOSTS_JOBS", 500);
    const int nodes = std::min(16, machines);
    // One held step on every machine.
    const std::string release = cluster->jobs + "/release";
    std::vector<std::string> held_files;
    for (int i = 0; i < machines; ++i)
        held_files.push_back(cluster->jobFile(user, "held" + std::to_string(i) + ".cmd",
                                              "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n" +
                                                  stepScript(release)));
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
        for (const std::vector<std::string> &row : cluster->rows("cvstatus", {"-r", "%n", "%sts", "%r"}, &s)) {
            ASSERT_EQ(row.size(), 3u) << s.out << s.err;
            const std::string m = row[0].substr(0, row[0].find('.'));
            if (m == hosts::HostCluster::name(0))
                continue;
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
    ASSERT_TRUE(waitQueueEmpty(600000)) << cluster->run(0, "cvq", {}).out;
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
                for (const std::string &h : where[step])
                    used.insert(h);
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
