// The daemons' threads at a raised priority (DAEMON_NICE) and the jobs
// they run at the normal one. The daemons of the pool run as root: by
// default every one on a step's road (negotiator, job queue and execution
// daemons) runs its threads at nice -10, and a job's task still begins at
// nice 0 and takes its class's nice value from there, never from the
// daemons'. With DAEMON_NICE = 0 the daemons keep the priority they were
// started with.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

// The nice value of each thread of the process `pid` (/proc/<pid>/task/*/stat,
// field 19).
std::vector<int> thread_nices(int pid) {
    std::vector<int> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string stat = pool::read_file(tasks + "/" + e->d_name + "/stat");
        const size_t rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        // Fields after the name: state (3), ppid (4), ... nice (19).
        std::istringstream in(stat.substr(rp + 2));
        std::string field;
        for (int i = 3; i <= 19 && in >> field; ++i)
            if (i == 19) out.push_back(std::stoi(field));
    }
    closedir(d);
    return out;
}

struct PriorityCase {
    const char *name;
    const char *settings;  // added to the configuration
    int daemons;           // the nice value of the daemons' main threads; kAsStarted: this test's own
};
const int kAsStarted = 100;

class RoadPriority : public ::testing::TestWithParam<PriorityCase> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        if (geteuid() != 0) GTEST_SKIP() << "the daemons raise their priority only as root";
        const std::string why =
            pool.start(user, GetParam().settings, false, "low: type = class\n    nice = 5\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    pool::ThrowawayUser user{"np"};
    pool::RoadPool pool;
};

// The job's task writes its own nice value and scheduling policy (fields
// 19 and 41 of its stat), that of the program it runs and its starter's;
// the daemons' threads are looked at before.
TEST_P(RoadPriority, TheDaemonsRunRaisedAndAJobsTaskAtTheNormalPriorityWithItsClasssNice) {
    // Not raised, the daemons and the task keep the nice value they were
    // started with (this program's); raised, the task begins at 0.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    const int want = GetParam().daemons == kAsStarted ? own : GetParam().daemons;
    const int task = GetParam().daemons == kAsStarted ? own : 0;
    for (pool::Daemon *d : {pool.negotiator, pool.schedd, pool.startd}) {
        const std::vector<int> nices = thread_nices(d->pid);
        ASSERT_FALSE(nices.empty()) << d->log;
        // The main thread, which reads the configuration and starts the
        // others, and the threads the library starts for it.
        EXPECT_EQ(nices[0], want) << d->log;
        int raised = 0;
        for (int n : nices) raised += n == want;
        EXPECT_GE(raised, 2) << d->log << ": only the main thread runs at " << want;
    }
    const std::string script =
        "# @ queue\n"
        "awk '{print \"task\", $19, $41}' /proc/self/stat\n"
        "echo \"shell $(awk '{print $19}' /proc/$$/stat)\"\n"
        "awk '{print \"starter\", $2, $19}' /proc/$PPID/stat\n";
    struct Job {
        const char *name;
        const char *keywords;
        int nice;  // the class's increment
    };
    for (const Job &j : {Job{"plain", "", 0}, Job{"low", "# @ class = low\n", 5}}) {
        SCOPED_TRACE(j.name);
        const std::string out = std::string(j.name) + ".out";
        const std::string job = pool.submitAs(
            user, pool.jobFile(user, std::string(j.name) + ".cmd",
                               std::string(j.keywords) + "# @ output = " + out + "\n" + script));
        ASSERT_NE(job, "");
        ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the job never left the queue";
        // Nice as the class gives it from the normal priority, policy 0
        // (SCHED_OTHER); the starter that runs it (its parent) raised like
        // the daemons.
        const std::string nice = std::to_string(std::min(task + j.nice, 19));
        EXPECT_EQ(
            pool::read_file(pool.jobs + "/" + out),
            "task " + nice + " 0\nshell " + nice + "\nstarter (Corv_starter) " + std::to_string(want) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, RoadPriority,
                         ::testing::Values(PriorityCase{"Default", "", -10},
                                           PriorityCase{"Off", "DAEMON_NICE = 0\n", kAsStarted},
                                           PriorityCase{"Highest", "DAEMON_NICE = -20\n", -20}),
                         [](const ::testing::TestParamInfo<PriorityCase> &i) { return i.param.name; });

}  // namespace
