// A start order is not held behind a mass release, with every program real
// (cvsubmit, cvhold, the negotiator, the job queue daemon, the execution
// daemon and Corv_starter), under the default scheduler and under BACKFILL.
//
// Jobs of many held steps and an urgent job (a higher user priority) wait
// for a machine. The job queue daemon is stopped, the held steps are
// released (one release order per job waits for it at the negotiator),
// then the machine comes and the negotiator starts the urgent step and a
// released one. Once the daemon goes on, the urgent step's start order
// reaches it right behind the release that was being sent when the daemon
// stopped, before the releases of the other jobs; each released step's
// start order still reaches it after that step's own release.
//
// The start orders of several steps go to the daemon at once, each on a
// connection of its own: while the daemon is stopped, the orders of the two
// steps the machine takes wait for it side by side.
//
// A hold and a release of a job of several steps each reach the daemon as
// one order for the job, and tell it each step's change once.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

const int kJobs = 4;
const int kHeld = 50;  // steps a job

class StartAhead : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        pool.localStartd = false;
        const std::string why =
            pool.start(user, std::string(GetParam()) +
                                 "MAX_STARTERS = 2\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
                                 "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_PERF\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    void TearDown() override {
        // A daemon left stopped by a failed check would not stop.
        if (pool.schedd && pool.schedd->pid > 0) kill(pool.schedd->pid, SIGCONT);
    }

    pool::ThrowawayUser user{"a"};
    pool::RoadPool pool;
};

// Where each line that starts with `key` and names a step appears in the
// job queue daemon's log: step id -> offset of its first such line.
std::map<std::string, size_t> first_lines(const std::string &log, const std::string &key) {
    std::map<std::string, size_t> at;
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + key.size())) {
        const size_t id = p + key.size();
        const size_t end = log.find_first_of(" \n", id);
        at.emplace(log.substr(id, end - id), p);
    }
    return at;
}

// Waits until the negotiator has made a step whose id starts with `step`
// pending (started it): true when it did within ms.
bool wait_started(const pool::Daemon &negotiator, const std::string &step, int ms) {
    const std::string key = "CV: Step " + step;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        const std::string log = pool::read_file(negotiator.log);
        for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + key.size())) {
            const std::string line = log.substr(p, log.find('\n', p) - p);
            if (line.find(": state change ") != std::string::npos &&
                line.find("->PENDING(new)") != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

TEST_P(StartAhead, AnUrgentStartOrderPassesTheReleasesOfOtherSteps) {
    const std::string limit = "# @ wall_clock_limit = 00:05:00\n";
    std::string held = "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n" + limit +
                       "# @ hold = user\n";
    for (int i = 0; i < kHeld; ++i) held += "# @ queue\n";
    std::vector<std::string> jobs;
    for (int j = 0; j < kJobs; ++j)
        jobs.push_back(pool.submitAs(user, pool.jobFile(user, "held" + std::to_string(j) + ".cmd", held)));
    const std::string urgent =
        pool.submitAs(user, pool.jobFile(user, "urgent.cmd",
                                         "# @ executable = /bin/true\n# @ output = /dev/null\n"
                                         "# @ error = /dev/null\n# @ user_priority = 100\n" +
                                             limit + "# @ queue\n"));
    for (const std::string &job : jobs) ASSERT_NE(job, "");
    ASSERT_NE(urgent, "");
    for (const std::string &job : jobs)
        ASSERT_TRUE(pool::Pool::waitLog(
            *pool.negotiator, "Step " + job + "." + std::to_string(kHeld - 1) + " enqueued", 60000));
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + urgent + ".0 enqueued", 60000));

    // The daemon stops; every release waits for it at the negotiator.
    const int schedd = pool.schedd->pid;
    ASSERT_EQ(kill(schedd, SIGSTOP), 0);
    ASSERT_TRUE(pool::wait_proc_stopped(schedd, true, 10000));
    std::vector<std::string> args{"-r"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const pool::CommandResult r = pool::run(pool, "cvhold", args, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Got Hold command", 30000));

    // The machine comes: the urgent step and a released one are started.
    pool.startStartd();
    EXPECT_TRUE(wait_started(*pool.negotiator, urgent + ".0:", 60000)) << "the urgent step was never started";
    std::string released;  // the job of a released step the negotiator started
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (released.empty() && std::chrono::steady_clock::now() < end) {
        for (const std::string &job : jobs)
            if (released.empty() && wait_started(*pool.negotiator, job + ".", 0)) released = job;
    }
    EXPECT_NE(released, "") << "no released step was started";
    ASSERT_EQ(kill(schedd, SIGCONT), 0);

    for (const std::string &job : jobs)
        EXPECT_TRUE(pool::Pool::waitLog(
            *pool.schedd, "@@@ JobFlags stepid " + job + "." + std::to_string(kHeld - 1) + "\n", 120000));
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "@@@ JOB_START: Step id " + urgent + ".0 ", 60000));
    if (!released.empty()) {
        EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "@@@ JOB_START: Step id " + released + ".", 60000));
    }
    const std::string log = pool::read_file(pool.schedd->log);
    const std::map<std::string, size_t> flags = first_lines(log, "@@@ JobFlags stepid ");
    const std::map<std::string, size_t> starts = first_lines(log, "@@@ JOB_START: Step id ");
    ASSERT_EQ(flags.size(), static_cast<size_t>(kJobs * kHeld));
    ASSERT_EQ(starts.count(urgent + ".0"), 1u);
    // Before the urgent start order: at most the release that was on its
    // way when the daemon stopped (one job's).
    const size_t urgent_at = starts.at(urgent + ".0");
    std::set<std::string> before;
    for (const auto &f : flags)
        if (f.second < urgent_at) before.insert(f.first.substr(0, f.first.rfind('.')));
    EXPECT_LE(before.size(), 1u) << "releases of other jobs reached the daemon before the urgent start order";
    // A released step's start order comes after its own release.
    int released_started = 0;
    for (const auto &s : starts) {
        if (s.first == urgent + ".0") continue;
        ++released_started;
        ASSERT_EQ(flags.count(s.first), 1u) << s.first;
        EXPECT_LT(flags.at(s.first), s.second)
            << "the start order of " << s.first << " came before its release";
    }
    EXPECT_GE(released_started, 1);
}

// The connections to local port `port` whose bytes the listening process
// has not read yet.
int unread_connections(int port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    int n = 0;
    while (std::getline(f, line)) {
        unsigned ip = 0, lport = 0, rip = 0, rport = 0, st = 0, tx = 0, rx = 0;
        if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %x:%x", &ip, &lport, &rip, &rport, &st, &tx, &rx) ==
                7 &&
            static_cast<int>(lport) == port && st == 1 && rx > 0)
            ++n;
    }
    return n;
}

TEST_P(StartAhead, TheStartOrdersOfSeveralStepsWaitForTheDaemonSideBySide) {
    const std::string job = pool.submitAs(
        user, pool.jobFile(user, "two.cmd",
                           "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n"
                           "# @ wall_clock_limit = 00:05:00\n# @ queue\n# @ queue\n"));
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".1 enqueued", 60000));
    const int schedd = pool.schedd->pid;
    ASSERT_EQ(kill(schedd, SIGSTOP), 0);
    ASSERT_TRUE(pool::wait_proc_stopped(schedd, true, 10000));
    pool.startStartd();
    EXPECT_TRUE(wait_started(*pool.negotiator, job + ".0:", 60000));
    EXPECT_TRUE(wait_started(*pool.negotiator, job + ".1:", 60000));
    const int port = pool.port("SCHEDD_STREAM_PORT");
    int side_by_side = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((side_by_side = unread_connections(port)) < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(schedd, SIGCONT), 0);
    EXPECT_GE(side_by_side, 2) << "the second start order waited for the answer to the first";
    for (const char *n : {".0 ", ".1 "})
        EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "@@@ JOB_START: Step id " + job + n, 60000)) << n;
}

// A hold and a release of a job of several steps: the job queue daemon
// learns each step's hold and then its release exactly once, from one order
// for the whole job each time, and every released step then runs once.
const int kSteps = 6;

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// Waits until `done` holds for the daemon's log: true when it did within ms.
bool wait_log(const pool::Daemon &d, const std::function<bool(const std::string &)> &done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (done(pool::read_file(d.log))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return done(pool::read_file(d.log));
}

// Every step of `job` is named by `what` exactly `times` times in the log.
bool every_step(const std::string &log, const std::string &job, const std::string &what, int times) {
    for (int i = 0; i < kSteps; ++i)
        if (count(log, what + job + "." + std::to_string(i) + "\n") != times) return false;
    return true;
}

TEST_P(StartAhead, EveryStepOfAJobIsHeldAndReleasedOnceByOneOrder) {
    std::string cmd =
        "# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n"
        "# @ wall_clock_limit = 00:05:00\n";
    for (int i = 0; i < kSteps; ++i) cmd += "# @ queue\n";
    const std::string job = pool.submitAs(user, pool.jobFile(user, "steps.cmd", cmd));
    ASSERT_NE(job, "");
    const std::string last = job + "." + std::to_string(kSteps - 1);
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Step " + last + " enqueued", 60000));

    const std::string flags = "@@@ JobFlags stepid ";
    const std::string one_order =
        "Sent JOB_FLAGS (4) for " + job + ".0 and " + std::to_string(kSteps - 1) + " more steps of its job\n";
    pool::CommandResult r = pool::run(pool, "cvhold", {job}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(wait_log(
        *pool.schedd, [&](const std::string &log) { return every_step(log, job, flags, 1); }, 60000))
        << "every step's hold reaches the job queue daemon once";
    EXPECT_EQ(count(pool::read_file(pool.negotiator->log), one_order), 1);

    r = pool::run(pool, "cvhold", {"-r", job}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(wait_log(
        *pool.schedd, [&](const std::string &log) { return every_step(log, job, flags, 2); }, 60000))
        << "every step's release reaches the job queue daemon once";
    EXPECT_EQ(count(pool::read_file(pool.negotiator->log), one_order), 2);

    // The released steps run, each once.
    pool.startStartd();
    const std::string started = "@@@ JOB_START: Step id ";
    EXPECT_TRUE(wait_log(
        *pool.schedd,
        [&](const std::string &log) {
            for (int i = 0; i < kSteps; ++i)
                if (count(log, started + job + "." + std::to_string(i) + " ") != 1) return false;
            return true;
        },
        120000))
        << "every released step starts once";
    const std::string log = pool::read_file(pool.schedd->log);
    EXPECT_TRUE(every_step(log, job, flags, 2)) << "no step is told its flags again";
}

INSTANTIATE_TEST_SUITE_P(Schedulers, StartAhead, ::testing::Values("", "SCHEDULER_TYPE = BACKFILL\n"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "Backfill" : "Default");
                         });

}  // namespace
