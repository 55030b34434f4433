// What the road leaves behind: one-step jobs through the real daemons must
// not cost descriptors, and a daemon stopped or killed binds its ports
// again when it is started at once.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "StartupHarness.h"

namespace {

// Open descriptors of a process.
int fd_count(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// What the descriptors are, for the message of a failed check.
std::string fd_list(pid_t pid) {
    std::string out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {0};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0)
            out += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
    // And the daemon's sockets as the kernel sees them.
    if (FILE *ss = popen(("ss -tanp 2>/dev/null | grep 'pid=" + std::to_string(pid) + ",'").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, ss)) out += line;
        pclose(ss);
    }
    return out;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

class RoadLeaks : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        const std::string why = pool.start(user, "MAX_STARTERS = 8\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        file = pool.jobFile(user, "true.cmd",
                            "# @ executable = /bin/true\n# @ notification = never\n# @ queue\n");
    }

    // Submits `n` one-step jobs from a few parallel submitters and waits
    // until the negotiator has filed every one completed.
    void runJobs(int n, int ms) {
        const size_t before = count_of(pool::read_file(pool.negotiator->log), " enqueued COMPLETED");
        std::atomic<int> next(0), failed(0);
        std::mutex mu;
        std::string why;  // what the first failed cvsubmit said
        std::vector<std::thread> submitters;
        for (int i = 0; i < 4; ++i)
            submitters.emplace_back([&] {
                while (next.fetch_add(1) < n) {
                    pool::CommandResult r = pool::run(pool, "cvsubmit", {file}, "", user.name);
                    if (r.status != 0 && ++failed == 1) {
                        std::lock_guard<std::mutex> g(mu);
                        why = "status " + std::to_string(r.status) + ": " + r.out + r.err;
                    }
                }
            });
        for (auto &t : submitters) t.join();
        ASSERT_EQ(failed.load(), 0) << why;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t done = 0;
        do {
            done = count_of(pool::read_file(pool.negotiator->log), " enqueued COMPLETED") - before;
            if (done >= static_cast<size_t>(n)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        ASSERT_EQ(done, static_cast<size_t>(n)) << "not every job completed";
    }

    pool::ThrowawayUser user{"l"};
    pool::RoadPool pool;
    std::string file;
};

TEST_F(RoadLeaks, OneStepJobsLeaveEveryDaemonsDescriptorCountWhereItWas) {
    const int jobs = getenv("CV_ROAD_LEAK_JOBS") ? atoi(getenv("CV_ROAD_LEAK_JOBS")) : 200;
    // The first job opens what a daemon keeps for good (its queues' first
    // connections, log files); the count after it is the base.
    runJobs(1, 60000);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pool::Daemon *daemons[] = {pool.negotiator, pool.schedd, pool.startd};
    int base[3];
    for (int i = 0; i < 3; ++i) base[i] = fd_count(daemons[i]->pid);
    runJobs(jobs, 600000);
    if (HasFatalFailure()) return;
    // Counted at rest, as the base was: a connection that carried the last
    // reports is let go a moment after its queue empties.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const char *names[] = {"negotiator", "schedd", "startd"};
    for (int i = 0; i < 3; ++i) {
        int now = fd_count(daemons[i]->pid);
        fprintf(stderr, "%s: %d descriptors after the first job, %d after %d more\n", names[i], base[i], now,
                jobs);
        EXPECT_LE(now, base[i] + 6) << names[i] << " holds:\n" << fd_list(daemons[i]->pid);
    }
}

// Each daemon, killed or stopped after jobs went through it, is started
// again at once and listens again; while a foreign process holds its port
// it refuses to start and says why.
TEST_F(RoadLeaks, ADaemonStartedAgainAtOnceBindsItsPortsUnlessAnotherProcessHoldsThem) {
    runJobs(5, 60000);
    if (HasFatalFailure()) return;
    struct Case {
        const char *name;
        const char *port;
        pool::Daemon *&daemon;
        std::function<pool::Daemon &()> start;
    } cases[] = {
        {"negotiator", "NEGOTIATOR_STREAM_PORT", pool.negotiator,
         [&]() -> pool::Daemon & {
             return pool.Pool::start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                     {"-f", "-c", pool.dir + "/comm"});
         }},
        {"schedd", "SCHEDD_STREAM_PORT", pool.schedd, [&]() -> pool::Daemon & { return pool.startSchedd(); }},
        {"startd", "STARTD_STREAM_PORT", pool.startd, [&]() -> pool::Daemon & { return pool.startStartd(); }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = pool.port(c.port);
        const std::string out = pool.dir + "/log/" + c.name + ".out";
        // Killed, then started at once.
        kill(c.daemon->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*c.daemon, 5000));
        c.daemon = &c.start();
        EXPECT_TRUE(pool::Pool::waitPort(port)) << pool::read_file(out);
        // Stopped; a foreign listener takes the port before the restart.
        pool::Pool::stop(*c.daemon);
        std::unique_ptr<pool::BusyPort> holder(new pool::BusyPort(port));
        ASSERT_GE(holder->fd, 0) << strerror(errno);
        c.daemon = &c.start();
        EXPECT_TRUE(pool::Pool::waitExit(*c.daemon, 10000)) << "it ran beside the port's holder";
        EXPECT_TRUE(WIFEXITED(c.daemon->status) && WEXITSTATUS(c.daemon->status) == 1);
        EXPECT_NE(pool::read_file(out).find("Address already in use"), std::string::npos)
            << pool::read_file(out);
        holder.reset();
        c.daemon = &c.start();
        EXPECT_TRUE(pool::Pool::waitPort(port)) << pool::read_file(out);
        EXPECT_EQ(pool::read_file(out).find("cannot start"), std::string::npos) << pool::read_file(out);
    }
    // The road still works with the three new daemons.
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "STARTD update for", 15000));
    runJobs(2, 60000);
}

}  // namespace
