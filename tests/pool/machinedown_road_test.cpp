// A machine whose execution daemon died and was not started again: its
// reports stop, and once the machine update interval has passed twice (the
// execution daemon declared down at one run of the machine monitor, its
// steps reported to their job queue daemon at a later one) no step is left
// Running, Pending or Starting on it for ever. The one-machine road, every
// program real, with a short machine update interval; the machine's job
// queue daemon reports more often than that interval (the machine stays in
// contact through it, as with the sample's intervals) or less often (the
// job queue daemon is judged by its own interval and stays up; the
// execution daemon is taken for down on its own).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

const int kUpdate = 4;

struct Case {
    const char *what;
    int schedd_interval;
};

class MachineDownRoad : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why =
            pool.start(user, "MACHINE_UPDATE_INTERVAL = " + std::to_string(kUpdate) +
                                 "\nSCHEDD_INTERVAL = " + std::to_string(GetParam().schedd_interval) + "\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // The step's state letter as "cvq -r %id %st" lists it ("" when the
    // job is not listed).
    std::string stateOf(const std::string &step) {
        pool::CommandResult r = pool::run(pool, "cvq", {"-r", "%id", "%st"});
        const std::string key = step + "!";
        const size_t at = r.out.find(key);
        if (at == std::string::npos) return "";
        return r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
    }

    // Every process of the test's throwaway user (the step's program).
    void killUsersProcesses() {
        if (user.uid == 0) return;
        DIR *dir = opendir("/proc");
        if (dir == nullptr) return;
        while (struct dirent *e = readdir(dir)) {
            const int pid = atoi(e->d_name);
            struct stat st;
            if (pid > 1 && stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 &&
                st.st_uid == user.uid)
                kill(pid, SIGKILL);
        }
        closedir(dir);
    }

    pool::ThrowawayUser user{"d"};
    pool::RoadPool pool;
};

// A running step's machine dies whole (its execution daemon and starter
// killed, nothing restarted): once the execution daemon is down the step
// is no longer listed Running, Pending or Starting on it but goes back to
// Idle.
TEST_P(MachineDownRoad, AStepOnAMachineThatDiedIsNotLeftRunningOrPendingOnIt) {
    const std::string file = pool.jobFile(user, "down.cmd", "# @ queue\nsleep 600\n");
    const std::string job = pool.submitAs(user, file);
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    ASSERT_TRUE(pool.waitCvq(step + "!R\n")) << pool::read_file(pool.negotiator->log);
    const std::string key = "Starting. Starter process id = ";
    const std::string log = pool::read_file(pool.startd->log);
    const size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << log;
    const int starter = atoi(log.c_str() + at + key.size());
    ASSERT_GT(starter, 1);
    kill(pool.startd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.startd, 5000));
    // The starter leads its session; the step's program runs as the
    // test's own user.
    kill(-starter, SIGKILL);
    killUsersProcesses();
    // Declared down within two intervals, its step reported at a later run
    // once its job queue daemon is in contact: well within the bound.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(6 * kUpdate + 2 * GetParam().schedd_interval + 20);
    bool down = false;
    std::string state;
    while (std::chrono::steady_clock::now() < end) {
        down = pool::read_file(pool.negotiator->log).find("Startd on machine localhost is down\n") !=
               std::string::npos;
        state = stateOf(step);
        if (down && state != "R" && state != "P" && state != "ST") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(down) << "the negotiator never took the execution daemon for down";
    EXPECT_EQ(state, "I") << pool::read_file(pool.negotiator->log);
}

INSTANTIATE_TEST_SUITE_P(JobQueueDaemonReports, MachineDownRoad,
                         ::testing::Values(Case{"Often", 2}, Case{"Seldom", 10}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.what); });

}  // namespace
