// Orders about queued steps on a whole one-machine cluster, every program
// real: a hold and a release reach the job queue daemon and leave the road
// open for the next job; a hold and a priority change are in the job queue
// daemon's file when it is killed; a daemon's code that it does not serve
// is answered at once and the next order on the same queue goes through.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <vector>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// One empty request and a one-int answer; the answer and the attempts are
// kept. Any answer but the not-served one counts as a failure, so that a
// daemon that does not answer makes the queue try again (at most twice).
class Probe : public OutboundTransAction {
  public:
    explicit Probe(int code) : OutboundTransAction(code, STREAM) {
        setRetryLimit(2);
        setRetryDelay(100);
    }
    int do_command() override {
        ++attempts;
        CvStream &s = *getStream();
        s.encode();
        if (!s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        if (!s.route(reply)) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        if (!cv_reply_not_served(this, reply)) setStatus(0);
        return status();
    }
    int attempts = 0;
    int reply = 0;
};

// A report that reads no answer: one empty record.
class Report : public OutboundTransAction {
  public:
    explicit Report(int code) : OutboundTransAction(code, STREAM) { setRetryLimit(0); }
    int do_command() override {
        getStream()->encode();
        setStatus(getStream()->endofrecord(true) ? 1 : 0);
        return status();
    }
};

// GetJobid (30): an empty request; the daemon's host and a job number.
class GetJobid : public OutboundTransAction {
  public:
    GetJobid() : OutboundTransAction(30, STREAM) { setRetryLimit(0); }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        if (!s.route(host) || !s.route(number)) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        return status();
    }
    string host;
    int number = -1;
};

class Orders : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        // Two steps at a time: the rest of the jobs stay queued. A step
        // whose start a killed job queue daemon never saw through is
        // rejected by the restarted daemon; it is tried again after two
        // seconds, not the default two minutes.
        const std::string why = pool.start(user, "MAX_STARTERS = 2\nNEGOTIATOR_REJECT_DEFER_INTERVAL = 2\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    std::string submit(const std::string &path) {
        pool::CommandResult r = pool::run(pool, "cvsubmit", {path}, "", user.name);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return pool::RoadPool::submittedId(r);
    }

    // A job of two steps: "gate" waits for the file `name`.go in the job
    // directory, "after" runs once the gate ended well (it stays queued
    // until then).
    std::string submitGated(const std::string &name) {
        const std::string file = pool.jobFile(
            user, name + ".cmd",
            "# @ step_name = gate\n# @ executable = /bin/sh\n# @ arguments = -c \"while [ ! -e " + name +
                ".go ]; do sleep 0.2; done\"\n# @ queue\n"
                "# @ step_name = after\n# @ dependency = (gate == 0)\n# @ executable = /bin/sh\n"
                "# @ arguments = -c \"echo after >> " +
                name + "-after.txt\"\n# @ queue\n");
        return submit(file);
    }

    // submitGated, then waits until the negotiator queued the "after" step:
    // its id ("" on failure).
    std::string queuedAfterStep(const std::string &name, std::string &job) {
        job = submitGated(name);
        if (job.empty() || !pool::Pool::waitLog(*pool.negotiator, "Step " + job + ".1 enqueued", 30000))
            return "";
        return job + ".1";
    }

    // Runs a job-control command as the user; it must succeed.
    void control(const std::string &cmd, const std::vector<std::string> &args) {
        pool::CommandResult r = pool::run(pool, cmd, args, "", user.name);
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.out << r.err;
    }

    void openGate(const std::string &name) { pool::write_file(pool.jobs + "/" + name + ".go", "go\n"); }

    // Submits `n` one-step jobs that each note their run in `name`-<i>.runs
    // and wait for `name`.go; their ids, in order.
    std::vector<std::string> submitWaiting(const std::string &name, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            const std::string tag = name + "-" + std::to_string(i);
            const std::string file =
                pool.jobFile(user, tag + ".cmd",
                             "# @ executable = /bin/sh\n# @ arguments = -c \"echo run >> " + tag +
                                 ".runs; while [ ! -e " + name + ".go ]; do sleep 0.2; done\"\n# @ queue\n");
            ids.push_back(submit(file));
        }
        return ids;
    }

    // The first step of each job into `steps`; every submission must have
    // succeeded.
    static void firstSteps(const std::vector<std::string> &jobs, std::vector<std::string> *steps) {
        for (const std::string &j : jobs) {
            ASSERT_NE(j, "");
            steps->push_back(j + ".0");
        }
    }

    // The negotiator's listing (cvq as the user): the row of each step.
    std::map<std::string, std::string> cmRows() {
        std::map<std::string, std::string> rows;
        pool::CommandResult r = pool::run(pool, "cvq", {}, "", user.name);
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            size_t sp = line.find(' ');
            if (sp != std::string::npos && line.compare(0, pool.host.size() + 1, pool.host + ".") == 0)
                rows[line.substr(0, sp)] = line;
        }
        return rows;
    }

    // Waits until the negotiator lists every step of `steps` and `ok`
    // holds for the rows; the last rows seen otherwise.
    bool waitCmRows(const std::vector<std::string> &steps,
                    const std::function<bool(const std::map<std::string, std::string> &)> &ok, int ms,
                    std::map<std::string, std::string> &rows) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            rows = cmRows();
            bool all = true;
            for (const std::string &s : steps) all = all && rows.count(s);
            if (all && ok(rows)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static std::string state(const std::string &row) {
        std::istringstream in(row);
        std::string id, owner, date, time, st;
        in >> id >> owner >> date >> time >> st;
        return st;
    }

    static std::string dump(const std::map<std::string, std::string> &rows) {
        std::string out;
        for (const auto &r : rows) out += r.second + "\n";
        return out;
    }

    void restartNegotiator() {
        kill(pool.negotiator->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
        pool.negotiator = &pool.Pool::start("negotiator2", "cm/Corv_negotiator", "NegotiatorLog",
                                            {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    }

    // The row of `step` in cvq -x (the job queue daemon's listing), "" when
    // it is not listed.
    std::string scheddRow(const std::string &step) {
        pool::CommandResult r = pool::run(pool, "cvq", {"-x"}, "", user.name);
        size_t at = r.out.find("\n" + step + " ");
        if (at == std::string::npos) return "";
        size_t end = r.out.find('\n', at + 1);
        return r.out.substr(at + 1, end - at - 1);
    }

    // Waits until the row matches `re` (or, with `absent`, is listed and no
    // longer matches it).
    bool waitRow(const std::string &step, const std::regex &re, int ms, std::string *last = nullptr,
                 bool absent = false) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string row;
        do {
            row = scheddRow(step);
            if (!row.empty() && std::regex_search(row, re) != absent) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        if (last) *last = row;
        return false;
    }

    // Lines of a log holding `text`.
    static int count(const pool::Daemon &d, const std::string &text) {
        const std::string log = pool::read_file(d.log);
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    void expectNoRepeatedNotServed() {
        for (pool::Daemon *d : {pool.negotiator, pool.schedd, pool.startd}) {
            const std::string log = pool::read_file(d->log);
            // Each code is logged as not served at most once per process.
            std::regex re("\\(transaction (\\d+)\\) is not served");
            std::map<std::string, int> seen;
            for (std::sregex_iterator it(log.begin(), log.end(), re), e; it != e; ++it)
                EXPECT_EQ(++seen[(*it)[1].str()], 1) << d->log << " repeats " << (*it)[0].str();
            EXPECT_EQ(log.find("JobFlags (transaction 4)"), std::string::npos) << d->log;
        }
    }

    pool::ThrowawayUser user{"o"};
    pool::RoadPool pool;
};

TEST_F(Orders, HoldThenReleaseOfAQueuedStepThenTheNextJobRunsToCompletion) {
    std::string job;
    const std::string after = queuedAfterStep("hr", job);
    ASSERT_NE(after, "");
    control("cvhold", {after});
    // The job queue daemon's own listing shows the hold, then the release.
    std::string row;
    ASSERT_TRUE(waitRow(after, std::regex(" H +\\d+ "), 15000, &row)) << row;

    control("cvhold", {"-r", after});
    ASSERT_TRUE(waitRow(after, std::regex(" H +\\d+ "), 15000, &row, true)) << row;

    openGate("hr");
    ASSERT_TRUE(pool.waitJobGone(user, job, 60000)) << "the released job never completed";
    EXPECT_EQ(pool::read_file(pool.jobs + "/hr-after.txt"), "after\n");

    // The road is still open: a new job runs to completion.
    const std::string file = pool.jobFile(user, "next.cmd", "# @ output = next.out\n# @ queue\necho next\n");
    const std::string next = submit(file);
    ASSERT_NE(next, "");
    ASSERT_TRUE(pool.waitJobGone(user, next, 60000)) << "the job after the release never completed";
    EXPECT_EQ(pool::read_file(pool.jobs + "/next.out"), "next\n");
    // The negotiator sent each order once: nothing was sent again.
    EXPECT_EQ(count(*pool.negotiator, "Sent JOB_FLAGS (4) for " + after), 2);
    expectNoRepeatedNotServed();
}

TEST_F(Orders, AHoldAndAPriorityAreInTheJobQueueDaemonsFileWhenItIsKilled) {
    std::string job;
    const std::string after = queuedAfterStep("kp", job);
    ASSERT_NE(after, "");
    control("cvhold", {after});
    control("cvprio", {"-p", "77", after});
    // The negotiator logs the ack only after the daemon stored the change
    // and answered.
    std::string row;
    ASSERT_TRUE(waitRow(after, std::regex(" H +77 "), 15000, &row)) << row;

    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    EXPECT_TRUE(waitRow(after, std::regex(" H +77 "), 20000, &row)) << "after the restart: '" << row << "'";

    // Released, the step runs once the gate is open.
    control("cvhold", {"-r", after});
    openGate("kp");
    ASSERT_TRUE(pool.waitJobGone(user, job, 90000)) << pool::read_file(pool.negotiator->log);
    EXPECT_EQ(pool::read_file(pool.jobs + "/kp-after.txt"), "after\n");
}

// A negotiator killed with twenty jobs queued (five held, two running)
// learns every job again from the job queue daemon: all are listed, the held
// ones still held, the running ones still on their machine, and every job
// runs once.
TEST_F(Orders, ARestartedNegotiatorLearnsEveryQueuedJob) {
    const std::vector<std::string> jobs = submitWaiting("nr", 20);
    std::vector<std::string> steps;
    ASSERT_NO_FATAL_FAILURE(firstSteps(jobs, &steps));
    std::map<std::string, std::string> rows;
    auto running = [](const std::map<std::string, std::string> &rows, const std::string &st) {
        int n = 0;
        for (const auto &r : rows) n += state(r.second) == st;
        return n;
    };
    ASSERT_TRUE(waitCmRows(
        steps, [&](const std::map<std::string, std::string> &r) { return running(r, "R") == 2; }, 60000,
        rows))
        << dump(rows);
    std::vector<std::string> held, was_running;
    for (const std::string &s : steps) {
        if (state(rows[s]) == "R")
            was_running.push_back(s);
        else if (held.size() < 5)
            held.push_back(s);
    }
    for (const std::string &s : held) control("cvhold", {s});
    auto held_ok = [&](const std::map<std::string, std::string> &r) {
        for (const std::string &s : held)
            if (state(r.at(s)) != "H") return false;
        for (const std::string &s : was_running)
            if (state(r.at(s)) != "R") return false;
        return true;
    };
    ASSERT_TRUE(waitCmRows(steps, held_ok, 15000, rows)) << dump(rows);
    // The holds reached the job queue daemon.
    for (const std::string &s : held) {
        std::string row;
        EXPECT_TRUE(waitRow(s, std::regex(" H +\\d+ "), 15000, &row)) << row;
    }

    restartNegotiator();
    EXPECT_TRUE(waitCmRows(steps, held_ok, 60000, rows)) << "after the restart:\n" << dump(rows);

    for (const std::string &s : held) control("cvhold", {"-r", s});
    openGate("nr");
    for (const std::string &j : jobs) EXPECT_TRUE(pool.waitJobGone(user, j, 120000)) << j;
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(pool::read_file(pool.jobs + "/nr-" + std::to_string(i) + ".runs"), "run\n") << jobs[i];
}

// Orders a command was told were accepted while the job queue daemon was
// down are carried out once it is back: the cancelled step is removed and
// never runs, the held one stays held with its new priority, the others
// run.
TEST_F(Orders, OrdersAcceptedWhileTheJobQueueDaemonIsDownAreCarriedOut) {
    // Two steps take the machine; the others wait.
    std::vector<std::string> jobs = submitWaiting("cd", 4);
    std::vector<std::string> steps;
    ASSERT_NO_FATAL_FAILURE(firstSteps(jobs, &steps));
    std::map<std::string, std::string> rows;
    std::vector<std::string> idle;
    ASSERT_TRUE(waitCmRows(
        steps,
        [&](const std::map<std::string, std::string> &r) {
            idle.clear();
            int running = 0;
            for (const std::string &s : steps) {
                running += state(r.at(s)) == "R";
                if (state(r.at(s)) == "I") idle.push_back(s);
            }
            return running == 2 && idle.size() == 2;
        },
        60000, rows))
        << dump(rows);
    const std::string cancelled = idle[0], held = idle[1];

    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    control("cvcancel", {cancelled});
    control("cvhold", {held});
    control("cvprio", {"-p", "66", held});
    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));

    std::string row;
    EXPECT_TRUE(waitRow(held, std::regex(" H +66 "), 60000, &row)) << "'" << row << "'";
    const std::string cancelled_job = cancelled.substr(0, cancelled.rfind('.'));
    EXPECT_TRUE(pool.waitJobGone(user, cancelled_job, 60000)) << pool::read_file(pool.negotiator->log);
    // The job queue daemon no longer has it either.
    pool::CommandResult x = pool::run(pool, "cvq", {"-x"}, "", user.name);
    EXPECT_EQ(x.out.find(cancelled + " "), std::string::npos) << x.out;

    control("cvhold", {"-r", held});
    openGate("cd");
    for (const std::string &j : jobs) {
        if (j != cancelled_job) {
            EXPECT_TRUE(pool.waitJobGone(user, j, 90000)) << j;
        }
    }
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(pool::read_file(pool.jobs + "/cd-" + std::to_string(i) + ".runs"),
                  jobs[i] == cancelled_job ? "" : "run\n")
            << jobs[i];
}

// The three daemons killed at once and started again at once: every job is
// still there, the held one still held, the running ones complete once and
// the queued ones run.
TEST_F(Orders, AllThreeDaemonsRestartedAtOnceLoseNoJob) {
    std::vector<std::string> jobs = submitWaiting("all", 5);
    std::vector<std::string> steps;
    ASSERT_NO_FATAL_FAILURE(firstSteps(jobs, &steps));
    std::map<std::string, std::string> rows;
    std::string held;
    ASSERT_TRUE(waitCmRows(
        steps,
        [&](const std::map<std::string, std::string> &r) {
            int running = 0;
            for (const std::string &s : steps) {
                running += state(r.at(s)) == "R";
                if (state(r.at(s)) == "I") held = s;
            }
            return running == 2 && !held.empty();
        },
        60000, rows))
        << dump(rows);
    control("cvhold", {held});
    std::string row;
    ASSERT_TRUE(waitRow(held, std::regex(" H +\\d+ "), 15000, &row)) << row;

    for (pool::Daemon *d : {pool.negotiator, pool.schedd, pool.startd}) kill(d->pid, SIGKILL);
    for (pool::Daemon *d : {pool.negotiator, pool.schedd, pool.startd})
        ASSERT_TRUE(pool::Pool::waitExit(*d, 5000));
    pool.negotiator = &pool.Pool::start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                        {"-f", "-c", pool.dir + "/comm"});
    pool.startSchedd();
    pool.startStartd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));

    EXPECT_TRUE(waitCmRows(
        steps, [&](const std::map<std::string, std::string> &r) { return state(r.at(held)) == "H"; }, 60000,
        rows))
        << "after the restart:\n"
        << dump(rows);
    control("cvhold", {"-r", held});
    openGate("all");
    for (const std::string &j : jobs)
        EXPECT_TRUE(pool.waitJobGone(user, j, 120000)) << j << "\n" << dump(cmRows());
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(pool::read_file(pool.jobs + "/all-" + std::to_string(i) + ".runs"), "run\n") << jobs[i];
    expectNoRepeatedNotServed();
}

}  // namespace
