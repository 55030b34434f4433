// Submissions cut by a crash of the job queue daemon, every program real:
// batches of cvsubmit run at once while the daemon is killed with SIGKILL
// a few milliseconds after it received the first job file of the batch,
// and started again. What each cvsubmit said holds: a job it said was not
// submitted never runs and is not in the queue, a job it said was
// submitted runs, and one whose outcome it could not learn is named with
// the way to look for it and ends with an exit code of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"

namespace {

class SubmitCrashLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the pool needs a throwaway user: " << user.why;
        const std::string why = pool.start(user, "MAX_STARTERS = 8\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    pool::ThrowawayUser user{"k"};
    pool::RoadPool pool;
};

// What one cvsubmit said.
struct Said {
    enum Kind { SUBMITTED, NOT_SUBMITTED, UNKNOWN } kind;
    int index;       // the job's marker: the step writes ran-<index>
    std::string id;  // the job's identifier when the command named it
    std::string text;
};

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Waits until the file, from byte `from` on, holds `text` (read as it
// grows, every millisecond): true when it did within ms.
bool wait_text(const std::string &path, size_t from, const std::string &text, int ms) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return false;
    fseek(f, static_cast<long>(from), SEEK_SET);
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < end) {
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) seen.append(buf, n);
        clearerr(f);
        found = contains(seen, text);
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fclose(f);
    return found;
}

TEST_F(SubmitCrashLoop, AJobSaidNotSubmittedNeverRunsAndEveryJobSaidSubmittedRuns) {
    const int kRounds = 30, kBatch = 8;
    std::mt19937 rng(20261229);
    // Each kill comes a few milliseconds after the daemon received the
    // first job file of the batch: about when it stores that job and
    // answers, while other submissions of the batch are on their way.
    std::uniform_int_distribution<int> after_file(0, 4), down(0, 300);
    std::vector<Said> said;
    int lost_answers = 0, kept_anyway = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pool::RunningCommand> running;
        std::vector<int> indexes;
        const size_t from = pool::Pool::logSize(*pool.schedd);
        for (int b = 0; b < kBatch; ++b) {
            const int i = round * kBatch + b;
            const std::string file = pool.jobFile(user, "s" + std::to_string(i) + ".cmd",
                                                  "# @ queue\ntouch ran-" + std::to_string(i) + "\n");
            running.push_back(pool::start_command(pool, "cvsubmit", {file}, "", user.name));
            indexes.push_back(i);
        }
        wait_text(pool.schedd->log, from, "RECEIVE_EXECUTABLES: Received file", 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_file(rng)));
        kill(pool.schedd->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(down(rng)));
        pool.startSchedd();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT"))) << "round " << round;
        for (size_t k = 0; k < running.size(); ++k) {
            pool::CommandResult r = pool::finish_command(running[k], 120000);
            Said s{Said::UNKNOWN, indexes[k], "", r.out + r.err};
            if (r.status == 0 && contains(r.out, "has been submitted")) {
                s.kind = Said::SUBMITTED;
                s.id = pool::RoadPool::submittedId(r);
            } else if (r.status != 0 && contains(r.err, "2512-051 This job has not been submitted")) {
                s.kind = Said::NOT_SUBMITTED;
                EXPECT_FALSE(contains(r.err, "may or may not")) << s.text;
            } else {
                // Only the unknown outcome is left: its own exit code, the
                // job named with the command that finds it, never 2512-051.
                EXPECT_EQ(r.status, 110) << s.text;
                EXPECT_TRUE(contains(r.err, "may or may not have been submitted")) << s.text;
                EXPECT_TRUE(contains(r.err, "\"cvq " + pool.host + ".")) << s.text;
            }
            if (contains(s.text, "asked again")) ++lost_answers;
            if (contains(s.text, "asked again, it holds")) ++kept_anyway;
            said.push_back(s);
        }
    }
    std::printf("%d submissions, %d with a lost answer asked again, %d of them kept\n", int(said.size()),
                lost_answers, kept_anyway);

    // Every job said submitted runs (and leaves the queue).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (const Said &s : said) {
        if (s.kind != Said::SUBMITTED) continue;
        const std::string marker = pool.jobs + "/ran-" + std::to_string(s.index);
        while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << s.id << " was said to be submitted and never ran";
    }
    // The queue empties: no job said not submitted waits there (on hold or
    // otherwise).
    pool::CommandResult q;
    for (int tries = 0; tries < 100; ++tries) {
        q = pool::run(pool, "cvq", {"-r", "%id", "%st"});
        if (q.status >= 0 && !contains(q.out, pool.host + ".")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Jobs of unknown outcome may be there; none other.
    for (const Said &s : said) {
        if (s.kind != Said::NOT_SUBMITTED) continue;
        EXPECT_NE(access((pool.jobs + "/ran-" + std::to_string(s.index)).c_str(), F_OK), 0)
            << "said not submitted, and ran:\n"
            << s.text;
    }
    size_t listed = 0;
    for (size_t p = q.out.find(pool.host + "."); p != std::string::npos;
         p = q.out.find(pool.host + ".", p + 1))
        ++listed;
    size_t unknown = 0;
    for (const Said &s : said) unknown += s.kind == Said::UNKNOWN;
    EXPECT_LE(listed, unknown) << q.out;
}

// Jobs submitted while the negotiator cannot take the report of the first:
// the reports of the others wait together, and one record takes them all
// once it can. `kill_first`: the job queue daemon is killed (SIGKILL) with
// those reports still unsent and started again. Either way every job said
// submitted runs.
void submit_while_the_negotiator_waits(pool::RoadPool &pool, const pool::ThrowawayUser &user,
                                       bool kill_first) {
    const int kJobs = 8;
    const size_t from = pool::Pool::logSize(*pool.negotiator),
                 schedd_from = pool::Pool::logSize(*pool.schedd);
    ASSERT_EQ(kill(pool.negotiator->pid, SIGSTOP), 0);
    ASSERT_TRUE(pool::wait_proc_stopped(pool.negotiator->pid, true, 5000));
    std::vector<pool::RunningCommand> running;
    for (int i = 0; i < kJobs; ++i) {
        const std::string file = pool.jobFile(user, "w" + std::to_string(i) + ".cmd",
                                              "# @ queue\ntouch waited-" + std::to_string(i) + "\n");
        running.push_back(pool::start_command(pool, "cvsubmit", {file}, "", user.name));
    }
    for (pool::RunningCommand &r : running) {
        pool::CommandResult res = pool::finish_command(r, 60000);
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        EXPECT_TRUE(contains(res.out, "has been submitted")) << res.out << res.err;
    }
    // A job's report is queued just after its submitter has its answer.
    const auto queued_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t queued = 0;
    while (std::chrono::steady_clock::now() < queued_by) {
        const std::string log = pool::read_file(pool.schedd->log).substr(schedd_from);
        queued = 0;
        for (size_t p = log.find("a report to the central manager"); p != std::string::npos;
             p = log.find("a report to the central manager", p + 1))
            ++queued;
        if (queued >= size_t(kJobs)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(queued, size_t(kJobs));
    if (kill_first) {
        kill(pool.schedd->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
        pool.startSchedd();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    }
    ASSERT_EQ(kill(pool.negotiator->pid, SIGCONT), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < kJobs; ++i) {
        const std::string marker = pool.jobs + "/waited-" + std::to_string(i);
        while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(access(marker.c_str(), F_OK), 0)
            << "job " << i << " was said to be submitted and never ran";
    }
    if (kill_first) return;
    // The first report was on its way when the others came: they went in
    // one more.
    const std::string log = pool::read_file(pool.negotiator->log).substr(from);
    size_t reports = 0;
    for (size_t p = log.find("Got JobNewCmd command from"); p != std::string::npos;
         p = log.find("Got JobNewCmd command from", p + 1))
        ++reports;
    EXPECT_LE(reports, 2u) << "the reports of " << kJobs << " jobs that waited together";
}

TEST_F(SubmitCrashLoop, ReportsOfJobsThatWaitTogetherGoInOneAndEveryJobRuns) {
    submit_while_the_negotiator_waits(pool, user, false);
}

TEST_F(SubmitCrashLoop, JobsWhoseReportsWaitedRunAfterAKillOfTheJobQueueDaemon) {
    submit_while_the_negotiator_waits(pool, user, true);
}

}  // namespace
