// The job history on the road of a job, every program real: finished steps
// reach the job queue daemon's history file once each, cvacctmrg moves the
// file into a global history (the daemon's file is emptied only after that)
// and cvsummary reads it; a non-administrator fetches nothing. The file
// stays whole records only when the daemon is killed at random moments
// while steps finish, and a torn record left from before a start is cut.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Job.h"

namespace {

// Step id -> records of it in the file; `why` says what was damaged.
struct HistoryCount {
    std::map<std::string, int> steps;
    std::map<std::string, int> states;  // step id -> state in its last record
    int records = 0;
    std::string why;
};

HistoryCount count_history(const std::string &path) {
    HistoryCount c;
    CvHistoryReader r(path.c_str());
    Job *job = nullptr;
    int rc;
    while ((rc = r.next(job)) == 1) {
        ++c.records;
        UiLink<Step> *cur = nullptr;
        for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
            ++c.steps[s->id().chars()];
            c.states[s->id().chars()] = cv_history_step_state(s);
        }
        job->rel_ref("CvHistoryReader");
    }
    if (rc < 0 && access(path.c_str(), F_OK) == 0) c.why = r.why().chars();
    return c;
}

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

class HistoryRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        history = pool.dir + "/spool/history";
        prepare();
        // A step whose start a killed job queue daemon never passed on is
        // rejected by the restarted daemon; the kill rounds do not wait the
        // default two minutes before it is tried on the one machine again.
        const std::string why = pool.start(user, "ACCT = A_ON\nNEGOTIATOR_REJECT_DEFER_INTERVAL = 2\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    // Before the daemons start.
    virtual void prepare() {}

    std::string submit(const std::string &name, const std::string &text) {
        return pool.submitAs(user, pool.jobFile(user, name, text));
    }

    // Waits until the history holds `n` records (a step's record is written
    // as it is filed in its final state, just before its job may leave).
    bool waitRecords(int n, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (count_history(history).records >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static bool waitSize(const std::string &path, long size, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (file_size(path) == size) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    pool::ThrowawayUser user{"h"};
    pool::RoadPool pool;
    std::string history;
};

TEST_F(HistoryRoad, EachStepIsRecordedOnceAndCvacctmrgMovesTheHistoryOnlyForAnAdministrator) {
    const std::string job = submit("three.cmd",
                                   "# @ executable = /bin/true\n# @ step_name = a\n# @ queue\n"
                                   "# @ step_name = b\n# @ queue\n# @ step_name = c\n# @ queue\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 90000)) << "the job never completed";
    ASSERT_TRUE(waitRecords(3, 10000));
    HistoryCount before = count_history(history);
    EXPECT_EQ(before.why, "");
    EXPECT_EQ(before.records, 3) << "one record per step, each with its step alone";
    for (const char *n : {".0", ".1", ".2"}) {
        EXPECT_EQ(before.steps[job + n], 1) << job + n;
        EXPECT_EQ(before.states[job + n], 8) << "recorded Completed";
    }
    const long size = file_size(history);

    // A user who is not an administrator, even one whose own configuration
    // names him one, gets nothing from the daemon, and the file stays.
    std::string conf = pool::read_file(pool.dir + "/corv.conf");
    const size_t at = conf.find("CORV_ADMIN = root");
    ASSERT_NE(at, std::string::npos);
    conf.insert(at + std::string("CORV_ADMIN = root").size(), " " + user.name);
    pool::write_file(pool.dir + "/user.conf", conf);
    chmod((pool.dir + "/user.conf").c_str(), 0644);
    const std::string out = pool.dir + "/global";
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    pool::CommandResult r = pool::run(pool, "cvacctmrg", {"-h", "localhost", "-d", out}, "", user.name,
                                      {"CORV_CONFIG=" + pool.dir + "/user.conf"});
    EXPECT_EQ(r.out.find("History transferred successfully"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(
        pool::Pool::waitLog(*pool.schedd, "GET_HISTORY: Username failed to match admin names.\n", 5000));
    EXPECT_EQ(file_size(history), size);
    // Under the pool's own configuration the command refuses by itself.
    r = pool::run(pool, "cvacctmrg", {"-h", "localhost", "-d", out}, "", user.name);
    EXPECT_NE(r.out.find("2512-025"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(file_size(history), size);

    r = pool::run(pool, "cvacctmrg", {"-h", "localhost", "-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cvacctmrg: History transferred successfully from localhost (" +
                         std::to_string(size) + " bytes)\n"),
              std::string::npos)
        << r.out << r.err;
    // The daemon empties its file once the acknowledgement arrived.
    EXPECT_TRUE(waitSize(history, 0, 10000)) << file_size(history);
    std::vector<std::string> merged;
    if (DIR *d = opendir(out.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("globalhist.", 0) == 0) merged.push_back(out + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_EQ(merged.size(), 1u);
    r = pool::run(pool, "cvsummary", {"-l", "-x", merged[0]});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *n : {".0", ".1", ".2"}) {
        const std::string line = "Step Id: " + job + n + "\n";
        size_t first = r.out.find(line);
        EXPECT_NE(first, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(line, first + 1), std::string::npos) << "listed twice: " << job + n;
    }

    // Nothing is left to fetch.
    r = pool::run(pool, "cvacctmrg", {"-h", "localhost", "-d", out});
    EXPECT_NE(r.out.find("cvacctmrg: History file has a length of 0 on host localhost.\n"), std::string::npos)
        << r.out << r.err;
}

TEST_F(HistoryRoad, ARunningStepCancelledIsRecordedOnceAsRemoved) {
    const std::string job = submit("long.cmd", "# @ queue\necho $$ > shell.pid\nsleep 120\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/shell.pid", "\n", 60000)) << "the step never ran";
    pool::CommandResult c = pool::run(pool, "cvcancel", {job + ".0"}, "", user.name);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    ASSERT_TRUE(pool.waitJobGone(user, job, 30000)) << "the cancelled job stayed in the queue";
    ASSERT_TRUE(waitRecords(1, 10000));
    HistoryCount h = count_history(history);
    EXPECT_EQ(h.why, "");
    EXPECT_EQ(h.records, 1);
    EXPECT_EQ(h.steps[job + ".0"], 1);
    EXPECT_EQ(h.states[job + ".0"], 10) << "recorded Removed";
}

// Each way a step ends is recorded once with the state it ended in: a step
// that completes (with a failing program), one its dependency keeps from
// running (Not Run) and one cancelled while it is held (Removed without
// ever running).
TEST_F(HistoryRoad, EachWayAStepEndsIsRecordedOnceWithItsState) {
    const std::string job =
        submit("ends.cmd",
               "# @ step_name = first\n# @ executable = /bin/false\n# @ queue\n"
               "# @ step_name = second\n# @ dependency = (first == 0)\n"
               "# @ executable = /bin/true\n# @ queue\n"
               "# @ step_name = third\n# @ hold = user\n# @ executable = /bin/true\n# @ queue\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(waitRecords(2, 90000)) << "the first two steps did not end";
    pool::CommandResult c = pool::run(pool, "cvcancel", {job + ".2"}, "", user.name);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    ASSERT_TRUE(pool.waitJobGone(user, job, 30000)) << "the job stayed in the queue";
    ASSERT_TRUE(waitRecords(3, 10000));
    HistoryCount h = count_history(history);
    EXPECT_EQ(h.why, "");
    EXPECT_EQ(h.records, 3);
    const struct {
        const char *step;
        int state;
    } ends[] = {{".0", 8}, {".1", 13}, {".2", 10}};
    for (const auto &e : ends) {
        EXPECT_EQ(h.steps[job + e.step], 1) << job + e.step;
        EXPECT_EQ(h.states[job + e.step], e.state) << job + e.step;
    }
}

// Half a record at the end of the file, as a kill in the middle of a write
// leaves it: the daemon cuts it at start-up, and new records follow the
// last whole one.
class TornHistoryRoad : public HistoryRoad {
  protected:
    void prepare() override {
        Job *job = new Job();
        job->get_ref("test");
        job->set_id("old.1");
        job->set_owner("old");
        HistoryStep *s = new HistoryStep();
        s->set_id("old.1.0");
        s->_state = 8;
        job->addStep(s);
        std::string bytes;
        cv_history_encode_job(*job, bytes);
        wholeBytes = bytes.size();
        cv_history_encode_job(*job, bytes);
        job->rel_ref("test");
        pool::write_file(history, bytes.substr(0, wholeBytes + (bytes.size() - wholeBytes) / 2));
    }
    size_t wholeBytes = 0;
};

TEST_F(TornHistoryRoad, TheTornTailIsCutWithALogLineAndRecordsGoOnAfterTheLastWholeOne) {
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "ends in a torn record", 5000));
    EXPECT_EQ(file_size(history), long(wholeBytes));
    const std::string job = submit("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 90000));
    ASSERT_TRUE(waitRecords(2, 10000));
    HistoryCount h = count_history(history);
    EXPECT_EQ(h.why, "");
    EXPECT_EQ(h.records, 2);
    EXPECT_EQ(h.steps["old.1.0"], 1);
    EXPECT_EQ(h.steps[job + ".0"], 1);
}

// Steps finish continually while the job queue daemon is killed with
// SIGKILL at random moments and started again: the history holds whole
// records only (several fragments each: the steps carry long arguments),
// and every step exactly once.
TEST_F(HistoryRoad, KillsWhileStepsFinishLeaveWholeRecordsAndEveryStepOnce) {
    const std::string args(6000, 'x');
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += "# @ executable = /bin/true\n# @ arguments = " + args + "\n# @ queue\n";
    std::vector<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
        const std::string job = submit("many" + std::to_string(i) + ".cmd", text);
        ASSERT_NE(job, "");
        jobs.push_back(job);
    }
    std::mt19937 rng(20261228);
    std::uniform_int_distribution<int> pause(100, 800);
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        kill(pool.schedd->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
        pool.startSchedd();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT"))) << "round " << round;
        HistoryCount h = count_history(history);
        ASSERT_EQ(h.why, "") << "round " << round;
    }
    for (const std::string &job : jobs) {
        const bool gone = pool.waitJobGone(user, job, 90000);
        // A daemon that ended by itself is named: its end, not the road,
        // is then the fault.
        const pid_t pid = pool.schedd->pid;
        ASSERT_TRUE(gone || !pool::Pool::waitExit(*pool.schedd, 0))
            << "the job queue daemon (pid " << pid << ") ended by itself, wait status " << pool.schedd->status
            << (WIFSIGNALED(pool.schedd->status)
                    ? " (signal " + std::to_string(WTERMSIG(pool.schedd->status)) + ")"
                    : std::string());
        ASSERT_TRUE(gone) << job << " never completed";
    }
    ASSERT_TRUE(waitRecords(8, 10000));
    HistoryCount h = count_history(history);
    EXPECT_EQ(h.why, "");
    EXPECT_EQ(h.records, 8);
    for (const std::string &job : jobs)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(h.steps[job + "." + std::to_string(i)], 1) << job << "." << i;
    EXPECT_GT(file_size(history), 8L * 4096) << "each record spans several fragments";
}

}  // namespace
