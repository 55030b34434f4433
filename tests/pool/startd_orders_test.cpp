// The per-step orders of a real Corv_startd (kill 53, verify 55, vacate
// 56, complete 89, spool move 156) for a step that runs, a step that ended
// on the machine (its status file in <execute>/terminated) and a step the
// daemon never saw: the reply of each, and what the daemon does after it
// (the final status of an ended step reported again to the fake job queue
// daemon, another run of the step ended, the new host written into the
// ended step's status file).
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "StartdPoolTest.h"
#include "cvapi/files/StatusFile.h"

namespace {

const int kDispatched = 1700000000;

class StartdOrders : public StartdPoolTest {
  protected:
    void SetUp() override {
        StartdPoolTest::SetUp();
        if (IsSkipped()) return;
        if (!user.why.empty()) GTEST_SKIP() << user.why;
    }

    // Sends order `code` for `id` (then the ints of `more`, the new host
    // `host` of 156 first when not empty) as a peer of protocol `version`
    // (0: this build's); the daemon's one-int reply, or -100.
    int ask(int code, const std::string &id, const std::vector<int> &more = {}, const std::string &host = "",
            int version = 0) {
        pool::StartdClient c(startd_port);
        c.setVersion(version);
        string sid(id.c_str()), h(host.c_str());
        bool sent = c.send(code, [&](CvStream &s) {
            if (!s.route(sid)) return false;
            if (!host.empty() && !s.route(h)) return false;
            for (int v : more) {
                int x = v;
                if (!s.route(x)) return false;
            }
            return true;
        });
        int answer = -100;
        if (sent) c.readInt(answer);
        return answer;
    }

    // How many final statuses (63 with 11) of `step` came to the job queue
    // daemon.
    static int finals(const std::vector<pool::Received> &got, const std::string &step) {
        int n = 0;
        for (const pool::Received &r : got) n += r.code == 63 && r.state == 11 && r.step == step;
        return n;
    }
    int finals(const std::string &step) { return finals(schedd->received(), step); }
    bool waitFinals(const std::string &step, int n) {
        return schedd->waitFor([&](const std::vector<pool::Received> &got) { return finals(got, step) >= n; },
                               10000);
    }

    // Runs `step` to its end (11): its status file is then in the
    // terminated directory and its starter gone.
    void runToTheEnd(pool::Daemon &d, const std::string &step) {
        ASSERT_EQ(startStep(step, user.uid, user.gid, user.name), 1);
        ASSERT_TRUE(waitFinals(step, 1)) << pool::read_file(d.log);
        struct stat st;
        const std::string file = pool.dir + "/execute/terminated/job_status." + step;
        for (int i = 0; i < 500 && stat(file.c_str(), &st) != 0; i++) usleep(20000);
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        ASSERT_TRUE(pool::Pool::waitLog(d, "exited with status 0"));
    }

    pool::ThrowawayUser user;
};

const char *kEnds = "fetch\nreport 2\nreport 4\nreport 11\nexit 0\n";

TEST_F(StartdOrders, RepliesForAnEndedAndAnUnknownStepAndTheEndedStepReportedAgain) {
    pool::Daemon &d = start(kEnds);
    const std::string ended = pool.host + ".7.0";
    runToTheEnd(d, ended);
    const std::string unknown = pool.host + ".8.0";

    struct Case {
        int code;
        std::string id;
        std::vector<int> more;
        int reply;
        bool reported;  // the ended step's final status goes out again
        std::string line;
    };
    const std::vector<Case> cases = {
        {55, ended, {kDispatched}, 2, true, ""},
        {55, ended, {kDispatched + 1}, 0, false, "VERIFY_JOB: Step " + ended + " (dispatched at "},
        {55, ended, {0}, 0, false, "VERIFY_JOB: Step " + ended + " (dispatched at UNKNOWN) not found."},
        {56, ended, {}, 1, true, "VACATE_JOB: Step " + ended + " can not be found in the Starter table."},
        {89, ended, {}, 2, true, "COMPLETE_JOB: Step " + ended + " has already terminated."},
        {55, unknown, {kDispatched}, 0, false, "VERIFY_JOB: Step " + unknown + " (dispatched at "},
        {56,
         unknown,
         {},
         -1,
         false,
         "VACATE_JOB: Step " + unknown + " can not be found in the Starter table."},
        {89, unknown, {}, 0, false, "COMPLETE_JOB: Unable to locate job data for step " + unknown + "."},
        {53, unknown, {}, 0, false, "TERMINATE_JOB: Job " + unknown + " can not be found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.code) + " for " + c.id);
        const int before = finals(ended);
        EXPECT_EQ(ask(c.code, c.id, c.more), c.reply);
        if (!c.line.empty()) {
            EXPECT_TRUE(pool::Pool::waitLog(d, c.line, 5000));
        }
        if (c.reported) {
            EXPECT_TRUE(waitFinals(ended, before + 1)) << "the ended step's final status, again";
            EXPECT_TRUE(pool::Pool::waitLog(d, "Recontruct request is not from HIC", 5000));
        }
    }
    // Another run's time is named in the not-found line, as the daemon
    // writes times.
    time_t other = kDispatched + 1;
    struct tm tm;
    localtime_r(&other, &tm);
    char b[64];
    strftime(b, sizeof b, "%a %b %d %H:%M:%S %Y", &tm);
    EXPECT_NE(
        pool::read_file(d.log).find("VERIFY_JOB: Step " + ended + " (dispatched at " + b + ") not found."),
        std::string::npos);
}

TEST_F(StartdOrders, AVerifyOfAnotherRunEndsTheRunThatIsHere) {
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\npause\n");
    const std::string step = pool.host + ".9.0";
    ASSERT_EQ(startStep(step, user.uid, user.gid, user.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4)) << pool::read_file(d.log);
    EXPECT_EQ(ask(55, step, {kDispatched}), 1) << "the run the sender knows";
    EXPECT_EQ(ask(55, step, {kDispatched + 60}), 0);
    EXPECT_TRUE(pool::Pool::waitLog(d, "VERIFY_JOB: Step " + step + " (dispatched at "));
    EXPECT_TRUE(waitStandin(step, "signal 3")) << "the run here is killed (SIGQUIT)";
    EXPECT_TRUE(schedd->waitCode(63, 13)) << pool::read_file(d.log);
}

TEST_F(StartdOrders, ASpoolMoveReachesTheStarterOrRewritesTheEndedStepsFile) {
    pool::Daemon &d = start(kEnds);
    const std::string ended = pool.host + ".10.0";
    runToTheEnd(d, ended);
    const std::string file = pool.dir + "/execute/terminated/job_status." + ended;
    auto host_in_file = [&] {
        StatusFile f{string(file.c_str())};
        string h;
        f.restore(107, h);
        return std::string(h.chars());
    };
    const std::string before = host_in_file();

    // 156 per peer version: below 160 no dispatch time travels and an
    // ended step is not looked for.
    struct Case {
        int version;
        std::vector<int> more;
        int reply;
        std::string host;  // in the file afterwards
    };
    const std::vector<Case> cases = {
        {150, {}, 2, before},
        {0, {kDispatched + 5}, 2, before},
        {0, {kDispatched}, 3, "localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        const int reports = finals(ended);
        EXPECT_EQ(ask(156, ended, c.more, "localhost", c.version), c.reply);
        EXPECT_EQ(host_in_file(), c.host);
        if (c.reply == 3) {
            EXPECT_TRUE(waitFinals(ended, reports + 1)) << "reported again, to the new host";
        }
    }
    EXPECT_TRUE(pool::Pool::waitLog(d, "Schedd host of job " + pool.host + ".10 is changed to localhost"));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Unable to locate job data for step " + ended + "."));
}

TEST_F(StartdOrders, ASpoolMoveOfARunningStepGoesToItsStarter) {
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\npause\n");
    const std::string step = pool.host + ".11.0";
    ASSERT_EQ(startStep(step, user.uid, user.gid, user.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4)) << pool::read_file(d.log);
    EXPECT_EQ(ask(156, step, {kDispatched}, "localhost"), 1);
    EXPECT_TRUE(waitStandin(step, "order 156"));
    // Another run's notice ends the run that is here.
    EXPECT_EQ(ask(156, step, {kDispatched + 1}, "localhost"), 2);
    EXPECT_TRUE(waitStandin(step, "signal 3"));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Step " + step + " (dispatched at "));
}

// A preempt or resume order that comes down the tree for a step that is
// being killed leaves the step as it is: no vacate of the killed step (its
// forced end after 240 s is kept), no accounting event; the kill ends it.
TEST_F(StartdOrders, ATreesPreemptOrResumeLeavesAStepThatIsBeingKilled) {
    const std::string release = pool.dir + "/end-released";
    // The hold is taken before the reports: taken after them, a kill that
    // comes as soon as the running report is in could find the stand-in
    // not yet holding, and the step would end before the orders come.
    pool::Daemon &d = start("fetch\nhold-ends " + release + "\nreport 2\nreport 4\npause\n");
    const std::string step = pool.host + ".12.0";
    ASSERT_EQ(startStep(step, user.uid, user.gid, user.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4)) << pool::read_file(d.log);
    ASSERT_TRUE(order(53, step, true));
    ASSERT_TRUE(waitStandin(step, "signal 2"));
    for (int code : {95, 96}) {
        SCOPED_TRACE(code);
        const size_t before = pool::read_file(d.log).size();
        HierJobCmd *cmd = new HierJobCmd();
        cmd->set(string(step.c_str()), code, kDispatched);
        ASSERT_TRUE(pool::send_down_the_tree(startd_port, pool.host, cmd));
        EXPECT_TRUE(pool::Pool::waitLog(d,
                                        "Step " + step +
                                            " is either terminated or in the process of termination. "
                                            "Skipping " +
                                            (code == 95 ? "preemption." : "unpreemption."),
                                        10000, before));
        const std::string after = pool::read_file(d.log).substr(before);
        EXPECT_EQ(after.find("Called vacate_order() for step " + step), std::string::npos) << after;
        EXPECT_EQ(after.find("stop: Starter"), std::string::npos) << after;
        EXPECT_EQ(after.find("Sending preempt trans to starter"), std::string::npos) << after;
        EXPECT_EQ(after.find("Sending unpreempt trans to starter"), std::string::npos) << after;
    }
    { std::ofstream(release.c_str()) << "go\n"; }
    EXPECT_TRUE(schedd->waitCode(63, 13)) << pool::read_file(d.log);
}

}  // namespace
