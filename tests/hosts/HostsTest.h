// The fixture of the tests on many test hosts: a HostCluster of
// CV_TEST_HOSTS execution machines (the test's own number by default) and
// a throwaway user whose jobs note each run of a step in the job
// directory's "ran" (one file "<step>.<host>.<pid>" per run, the host name
// being the one the step itself saw).
#ifndef TESTS_HOSTS_HOSTSTEST_H
#define TESTS_HOSTS_HOSTSTEST_H

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostCluster.h"

namespace hosts {

inline int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

class HostsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string no = hosts::HostSet::unavailable(tools());
        if (!no.empty()) GTEST_SKIP() << no;
        if (!user.why.empty()) GTEST_SKIP() << "the cluster's jobs need a throwaway user: " << user.why;
        machines = env_int("CV_TEST_HOSTS", defaultMachines());
        cluster.reset(new hosts::HostCluster(firstMachine() + machines, alternate()));
        const std::string why = cluster->start(user, extraConfig());
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        makeRanDir();
    }

    // The job directory's "ran", where every user's step may note its run.
    void makeRanDir() {
        ran = cluster->jobs + "/ran";
        mkdir(ran.c_str(), 0777);
        chmod(ran.c_str(), 0777);
    }

    // What a test changes: its execution machines (CV_TEST_HOSTS), the
    // programs it needs beside the hosts' own, an alternate central
    // manager, the global configuration's additions.
    virtual int defaultMachines() { return 32; }
    virtual std::vector<std::string> tools() { return {}; }
    virtual bool alternate() { return false; }
    virtual std::string extraConfig() { return ""; }
    // The first execution machine's host.
    int firstMachine() { return alternate() ? 3 : 1; }
    int submitter() { return cluster->submitter; }

    // Submits the file as the user: the job id.
    std::string submit(const std::string &file) {
        pool::CommandResult r = cluster->run(submitter(), "cvsubmit", {file}, user.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return pool::RoadPool::submittedId(r);
    }

    // Submits several files at once (`width` cvsubmit at a time): the ids.
    std::vector<std::string> submitAll(const std::vector<std::string> &files, size_t width = 6) {
        std::vector<std::string> ids;
        for (size_t at = 0; at < files.size(); at += width) {
            std::vector<pool::RunningCommand> rcs;
            for (size_t i = at; i < files.size() && i < at + width; ++i)
                rcs.push_back(cluster->startCommand(submitter(), "cvsubmit", {files[i]}, user.name));
            for (pool::RunningCommand &rc : rcs) {
                pool::CommandResult r = pool::finish_command(rc, 60000);
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                ids.push_back(pool::RoadPool::submittedId(r));
            }
        }
        return ids;
    }

    // Until cvq lists no step of the user's: true within ms.
    bool waitQueueEmpty(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            pool::CommandResult q = cluster->run(submitter(), "cvq", {"-r", "%id", "%st"});
            if (q.status == 0 && q.out.find('!') == std::string::npos &&
                (q.out + q.err).find("There is currently no job status to report.") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The runs of each step: step id -> the hosts it ran on (one file per
    // run in `ran`, "<step>.<host>.<pid>").
    std::map<std::string, std::vector<std::string>> runs() {
        std::map<std::string, std::vector<std::string>> out;
        DIR *d = opendir(ran.c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] == '.') continue;
            const size_t last = n.rfind('.');
            const size_t host = n.rfind('.', last - 1);
            out[n.substr(0, host)].push_back(n.substr(host + 1, last - host - 1));
        }
        closedir(d);
        return out;
    }

    // A step's program: notes its run (the step id, the host it ran on),
    // then waits for `release` when it is given.
    std::string stepScript(const std::string &release = "") {
        std::string s = "echo ran > " + ran + "/$CORV_STEP_ID.$(hostname).$$\n";
        if (!release.empty()) s += "while [ ! -e " + release + " ]; do sleep 0.2; done\n";
        return s;
    }

    std::string parallelFile(const std::string &name, int nodes) {
        const std::string args = "76 " + std::to_string(cluster->startdPort) + " " +
                                 std::string(cluster->munge.socketPath().chars()) + " " + cluster->bin +
                                 "/cv_partask";
        return cluster->jobFile(user, name + ".cmd",
                                "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) +
                                    "\n# @ tasks_per_node = 1\n# @ executable = " + cluster->bin +
                                    "/cv_parlaunch\n# @ arguments = " + args + "\n# @ output = " + name +
                                    ".out\n# @ error = " + name + ".err\n# @ queue\n");
    }

    // Until `done` holds (tried every 300 ms): true within ms.
    template <class F>
    static bool waitFor(F done, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        return done();
    }

    // Each step's state letter as cvq lists it.
    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> out;
        for (const std::vector<std::string> &row : cluster->rows("cvq", {"-r", "%id", "%st"}))
            if (row.size() == 2) out[row[0]] = row[1];
        return out;
    }

    // Each execution machine's state and running steps as cvstatus lists
    // them ("Idle/0"), by its short name.
    std::map<std::string, std::string> machineStates() {
        std::map<std::string, std::string> out;
        for (const std::vector<std::string> &row : cluster->rows("cvstatus", {"-r", "%n", "%sts", "%r"}))
            if (row.size() == 3) out[row[0].substr(0, row[0].find('.'))] = row[1] + "/" + row[2];
        return out;
    }

    // The times the negotiator logged the step's completion.
    int completions(const std::string &step) {
        return pool::count_of(pool::read_file(cluster->negotiatorLog().log),
                              "Step " + step + " enqueued COMPLETED; completion code 0\n");
    }

    pool::ThrowawayUser user{"h"};
    std::unique_ptr<hosts::HostCluster> cluster;
    int machines = 0;
    std::string ran;
};

}  // namespace hosts

#endif
