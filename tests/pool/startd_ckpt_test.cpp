// Checkpoints through Corv_startd with the stand-in starter: orders (94)
// from a job queue daemon's identity are checked against the step's state
// and its checkpoint in progress, their limits fixed, and forwarded to the
// starter; refusals reach the fake job queue daemon as checkpoint reports
// (93, event 4); the starter's reports keep the timers and go on to the
// fake; a step that checkpoints at intervals is ordered by the daemon
// itself, the interval doubling.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "StartdPoolTest.h"
#include "cvapi/model/CmdRecords.h"
#include "tests/TestUser.h"

namespace {

struct Order {
    int kind = CkptParms::CKPT_AND_CONTINUE;
    int cmd_type = CmdParms::CMD_FROM_SCHEDD;
    int authority = 0;
    int64_t hard = -1, soft = -1;
};

class StartdCkpt : public StartdPoolTest {
  protected:
    void SetUp() override {
        StartdPoolTest::SetUp();
        if (IsSkipped()) return;
        if (!user.why.empty()) GTEST_SKIP() << user.why;
    }

    // Starts a step that checkpoints (3 yes, 5 at intervals) with its own
    // checkpoint time limit, and waits until it runs.
    void startCkptStep(const std::string &step, int checkpoint = 3, int64_t hard = 1200, int64_t soft = 1100,
                       const std::string &cls = "") {
        // The step's master task runs here: this is its primary node.
        Job *job =
            pool::makeRunnableJob(pool.host, atoi(step.c_str() + pool.host.size() + 1), step, user.name,
                                  user.uid, user.gid, "/bin/true", "", pool.dir, 1700000000);
        UiLink<Step> *c = nullptr;
        JobStep *js = dynamic_cast<JobStep *>(job->getFirstStep(c));
        js->stepVars()->_checkpoint = checkpoint;
        js->stepVars()->_ckpt_time_limit.set_hard(hard);
        js->stepVars()->_ckpt_time_limit.set_soft(soft);
        if (!cls.empty()) js->stepVars()->_step_class = cls.c_str();
        job->get_ref("test");
        ASSERT_EQ(startJob(job), 1);
        job->rel_ref("test");
        ASSERT_TRUE(schedd->waitFor([&](const std::vector<pool::Received> &got) {
            for (const pool::Received &r : got)
                if (r.code == 63 && r.step == step && r.state == 4) return true;
            return false;
        })) << pool::read_file(pool.dir + "/log/StartdLog");
    }

    bool order(const std::string &step, const Order &o) {
        return pool::send_ckpt_order(startd_port, step, o.kind, o.cmd_type, o.authority, o.hard, o.soft);
    }

    // The checkpoint reports of `step` that reached the fake job queue
    // daemon, in order.
    std::vector<pool::Received> reports(const std::string &step) {
        std::vector<pool::Received> out;
        for (const pool::Received &r : schedd->received())
            if (r.code == 93 && r.step == step) out.push_back(r);
        return out;
    }
    bool waitReports(const std::string &step, size_t n, int ms = 10000) {
        return schedd->waitFor(
            [&](const std::vector<pool::Received> &got) {
                size_t k = 0;
                for (const pool::Received &r : got) k += r.code == 93 && r.step == step;
                return k >= n;
            },
            ms);
    }
    // How often the stand-in of `step` logged `text`.
    int standinCount(const std::string &step, const std::string &text) {
        const std::string log = pool::read_file(pool.dir + "/comm/standin." + step + ".log");
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }

    // The daemon on the stand-in driven by `script`, with checkpoint
    // messages in its log, `extra` configuration, `admin` stanzas and
    // `env` in its environment.
    pool::Daemon &startd(const std::string &script, const std::string &extra = "",
                         const std::string &admin = "",
                         const std::vector<std::pair<std::string, std::string>> &env = {}) {
        pool::write_file(pool.dir + "/script", script);
        setenv("CV_STANDIN_SCRIPT", (pool.dir + "/script").c_str(), 1);
        pool.writeConfig(
            "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_CKPT\nPOLLS_PER_UPDATE = 30\nSTARTD_STREAM_PORT = " +
                std::to_string(startd_port) + "\nSCHEDD_STATUS_PORT = " + std::to_string(schedd_port) +
                "\nSTARTER = " + pool::standin() + "\n" + extra,
            admin);
        pool::Daemon &d =
            pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"}, env);
        EXPECT_TRUE(pool::Pool::waitPort(startd_port));
        return d;
    }

    // Starts a step of an interactive SavoPlex job (its launcher on
    // 127.0.0.1), parallel and checkpointing, whose checkpoints are its
    // master's, with `vars` set; waits until it runs.
    void startInteractiveSavoPlexStep(int number, const std::string &step,
                                      const std::function<void(StepVars &)> &vars) {
        Job *job = pool::makeRunnableJob(pool.host, number, step, user.name, user.uid, user.gid, "/bin/true",
                                         "", pool.dir, 1700000000);
        job->set_kind(1);
        job->set_submit_host("127.0.0.1");
        UiLink<Step> *c = nullptr;
        JobStep *js = dynamic_cast<JobStep *>(job->getFirstStep(c));
        js->set_stepType(1);
        js->stepVars()->_checkpoint = 3;
        js->stepVars()->_flags |= 0x100;
        vars(*js->stepVars());
        job->get_ref("test");
        ASSERT_EQ(startJob(job), 1);
        job->rel_ref("test");
        ASSERT_TRUE(schedd->waitCode(63, 4)) << pool::read_file(pool.dir + "/log/StartdLog");
    }

    testutil::TestUser user;
};

TEST_F(StartdCkpt, AnOrderIsForwardedOnceAndASecondOneWhileItRunsIsRefused) {
    pool::Daemon &d = startd("fetch\nreport 2\nreport 4\npause\n", "POLLING_FREQUENCY = 1\n");
    const std::string step = pool.host + ".1.0";
    startCkptStep(step);
    ASSERT_TRUE(order(step, Order()));
    ASSERT_TRUE(waitStandin(step, "ckpt 1 command 2")) << pool::read_file(d.log);

    // The checkpoint is pending: a second order is refused and told.
    ASSERT_TRUE(order(step, Order()));
    ASSERT_TRUE(waitReports(step, 1)) << pool::read_file(d.log);
    pool::Received r = reports(step).back();
    EXPECT_EQ(r.state, 4);
    EXPECT_NE(r.messages.back().find("Request to checkpoint job step " + step +
                                     " is ignored, a checkpoint is pending or already in progress."),
              std::string::npos)
        << r.messages.back();
    EXPECT_EQ(standinCount(step, "ckpt 1 command"), 1);

    // The abort of the pending checkpoint goes to the starter, and the
    // starter's start and end reports reach the job queue daemon.
    Order abort;
    abort.kind = CkptParms::CKPT_ABORT;
    ASSERT_TRUE(order(step, abort));
    ASSERT_TRUE(waitStandin(step, "ckpt 6 command 2"));

    // This daemon's own checkpoint-and-flush, come back through the job
    // queue daemon while the checkpoint runs: the step is vacated at once
    // (SIGTSTP to its starter), nothing is told.
    Order flush;
    flush.cmd_type = 3;
    flush.kind = CkptParms::CKPT_AND_FLUSH;
    ASSERT_TRUE(order(step, flush));
    ASSERT_TRUE(waitStandin(step, "signal 20")) << pool::read_file(d.log);
    EXPECT_EQ(reports(step).size(), 1u);
}

// The job queue daemon seals its orders: one changed after its sealing is
// ignored and logged; the sealed one is served.
TEST_F(StartdCkpt, AnOrderChangedAfterItsSealingIsIgnored) {
    pool::Daemon &d = startd("fetch\nreport 2\nreport 4\npause\n", "POLLING_FREQUENCY = 1\n");
    const std::string step = pool.host + ".9.0";
    startCkptStep(step);
    Order o;
    ASSERT_TRUE(pool::send_ckpt_order(startd_port, step, o.kind, o.cmd_type, o.authority, o.hard, o.soft,
                                      pool::ORDER_CHANGED_AFTER_SEALING));
    ASSERT_TRUE(pool::Pool::waitLog(d, "CkptOrder: the order for step " + step + " from "))
        << pool::read_file(d.log);
    EXPECT_NE(pool::read_file(d.log).find("does not match its seal and is ignored."), std::string::npos);
    ASSERT_TRUE(pool::send_ckpt_order(startd_port, step, o.kind, o.cmd_type, o.authority, o.hard, o.soft,
                                      pool::ORDER_SEALED));
    ASSERT_TRUE(waitStandin(step, "ckpt 1 command 2")) << pool::read_file(d.log);
    EXPECT_EQ(standinCount(step, "ckpt 1 command"), 1);
}

TEST_F(StartdCkpt, AnEndReportMeantForTheStarterGoesBackToItAndChangesNothingHere) {
    pool::Daemon &d =
        startd("fetch\nreport 2\nreport 4\nckpt-update 3 1035181\npause\n", "POLLING_FREQUENCY = 1\n");
    const std::string step = pool.host + ".5.0";
    startCkptStep(step);
    ASSERT_TRUE(waitStandin(step, "update 3 rc -1")) << pool::read_file(d.log);
    // A normal end afterwards is passed on: the first one was not.
    ASSERT_TRUE(order(step, Order()));
    ASSERT_TRUE(waitStandin(step, "ckpt 1 command 2"));
    EXPECT_TRUE(reports(step).empty());
    EXPECT_EQ(pool::read_file(d.log).find("accounting event checkpoint_end recorded for step " + step),
              std::string::npos);
}

TEST_F(StartdCkpt, AnInteractiveSavoPlexStepsOrderGoesToAMasterAndIsReportedWhenItCannotBeSent) {
    // No master listens on the launcher's machine.
    pool::Daemon &d =
        startd("fetch\nreport 2\nreport 4\npause\n",
               "POLLING_FREQUENCY = 1\nMASTER_STREAM_PORT = " + std::to_string(pool::free_port()) + "\n");
    const std::string step = pool.host + ".6.0";
    startInteractiveSavoPlexStep(6, step, [](StepVars &v) {
        v.seldomPart()._ckpt_dir = "/ckpt";
        v.seldomPart()._ckpt_file = "state";
    });
    ASSERT_TRUE(order(step, Order()));
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "Send CkptOrder to Corv_master on 127.0.0.1 for interactive job step " + step));
    ASSERT_TRUE(waitReports(step, 1, 30000)) << pool::read_file(d.log);
    pool::Received r = reports(step).back();
    EXPECT_EQ(r.state, 4);
    EXPECT_NE(r.messages.back().find(
                  "2512-839 Request to checkpoint job step " + step +
                  " failed because the checkpoint order cannot be sent to the Corv_master daemon "
                  "on node 127.0.0.1."),
              std::string::npos)
        << r.messages.back();
    EXPECT_EQ(standinCount(step, "ckpt "), 0) << "the starter has no part in it";
}

TEST_F(StartdCkpt, OrdersForStepsThatDoNotRunAreRefusedWithTheirState) {
    pool::Daemon &d = startd("fetch\nreport 2\npause\n", "POLLING_FREQUENCY = 1\n");
    const std::string step = pool.host + ".2.0";
    Job *job = pool::makeStartJob(pool.host, step, user.name, user.uid, user.gid, 1700000000);
    job->get_ref("test");
    ASSERT_EQ(startJob(job), 1);
    job->rel_ref("test");
    ASSERT_TRUE(schedd->waitCode(63, 2)) << pool::read_file(d.log);

    struct Case {
        std::string step;
        const char *state;
    } cases[] = {{step, Status::stateName(2)}, {pool.host + ".99.0", "<unknown>"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(order(c.step, Order()));
        ASSERT_TRUE(waitReports(c.step, 1)) << pool::read_file(d.log);
        pool::Received r = reports(c.step).back();
        EXPECT_EQ(r.state, 4);
        EXPECT_NE(r.messages.back().find("is ignored because the job step is not running, current state = " +
                                         std::string(c.state) + "."),
                  std::string::npos)
            << r.messages.back();
    }
    EXPECT_EQ(standinCount(step, "ckpt "), 0) << "nothing reached the starter";

    // An abort for a step that is not checkpointing is only logged.
    Order abort;
    abort.kind = CkptParms::CKPT_ABORT;
    ASSERT_TRUE(order(step, abort));
    ASSERT_TRUE(
        pool::Pool::waitLog(d, step + " Request to abort checkpoint operation is ignored, job step is not "
                                      "currently checkpointing."));
    EXPECT_EQ(reports(step).size(), 1u);
}

TEST_F(StartdCkpt, TheOrdersLimitsAreCappedByTheClassUnlessTheOrderHasAuthority) {
    pool::Daemon &d = startd("fetch\nreport 2\nckpt-auto\nreport 4\npause\n", "POLLING_FREQUENCY = 1\n",
                             "short: type = class\n    ckpt_time_limit = 600\n");
    const std::string step = pool.host + ".3.0";
    startCkptStep(step, 3, 1200, 1100, "short");
    struct Case {
        int authority;
        int64_t asked;
        int hard;
    } cases[] = {{0, 300, 300}, {0, 900, 1200}, {1, 900, 900}, {0, 0, 1200}};
    int done = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.authority) + " " + std::to_string(c.asked));
        Order o;
        o.authority = c.authority;
        o.hard = c.asked;
        ASSERT_TRUE(order(step, o));
        done++;
        // Each checkpoint is started and ended by the stand-in; the daemon
        // passes the end on.
        ASSERT_TRUE(schedd->waitFor([&](const std::vector<pool::Received> &got) {
            int ends = 0;
            for (const pool::Received &r : got) ends += r.code == 93 && r.step == step && r.state == 3;
            return ends >= done;
        })) << pool::read_file(d.log);
        EXPECT_TRUE(
            pool::Pool::waitLog(d, step + " Timer for hard checkpoint time limit started, hard limit = " +
                                       std::to_string(c.hard) + ".\n"))
            << pool::read_file(d.log);
    }
    // Every end came with the return code the starter gave.
    for (const pool::Received &r : reports(step)) {
        if (r.state == 3) {
            EXPECT_EQ(r.exit_status, 0);
        }
    }
}

TEST_F(StartdCkpt, ARunningCheckpointPastItsTimeLimitsIsToldToTheStarter) {
    // Each step's starter reports a checkpoint started and nothing more.
    pool::Daemon &d = startd("fetch\nreport 2\nreport 4\nckpt-update 1\npause\n", "POLLING_FREQUENCY = 1\n");
    struct Case {
        std::string step;
        int64_t hard, soft;
        int limit_orders;  // JobLimit (78) orders to the starter
        bool soft_timer;
    } cases[] = {{pool.host + ".7.0", 2, 1, 2, true}, {pool.host + ".8.0", 2, 2, 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        startCkptStep(c.step, 3, c.hard, c.soft);
        ASSERT_TRUE(
            pool::Pool::waitLog(d, c.step + " Timer for hard checkpoint time limit started, hard limit = " +
                                       std::to_string(c.hard) + ".\n"))
            << pool::read_file(d.log);
        for (int i = 0; i < 500 && standinCount(c.step, "order 78") < c.limit_orders; i++) usleep(20000);
        EXPECT_EQ(standinCount(c.step, "order 78"), c.limit_orders) << pool::read_file(d.log);
        EXPECT_EQ(pool::read_file(d.log).find(c.step + " Timer for soft checkpoint time limit started") !=
                      std::string::npos,
                  c.soft_timer);
        // The start went on to the job queue daemon.
        ASSERT_TRUE(waitReports(c.step, 1));
        EXPECT_EQ(reports(c.step)[0].state, 1);
    }
}

// The checkpoint of an interactive parallel SavoPlex step runs under the
// master of its launcher's machine: past its soft time limit that master is
// told to abort it, and the starter is not.
TEST_F(StartdCkpt, AnInteractiveSavoPlexStepPastItsSoftCheckpointLimitHasTheMasterAbortIt) {
    pool::Daemon &d =
        startd("fetch\nreport 2\nreport 4\nckpt-update 1\npause\n",
               "POLLING_FREQUENCY = 1\nMASTER_STREAM_PORT = " + std::to_string(pool::free_port()) + "\n");
    const std::string step = pool.host + ".9.0";
    startInteractiveSavoPlexStep(9, step, [](StepVars &v) {
        v._ckpt_time_limit.set_hard(600);
        v._ckpt_time_limit.set_soft(1);
    });
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "Sending CKPT_ABORT order for step " + step + " to master on 127.0.0.1.\n", 15000))
        << pool::read_file(d.log);
    usleep(300000);
    EXPECT_EQ(standinCount(step, "order 78"), 0) << "the starter is not told of the limit";
}

TEST_F(StartdCkpt, AStepThatCheckpointsAtIntervalsIsOrderedAtTheMinimumThenAtDoubleThat) {
    // 200 and 800 seconds shortened a hundred times: 2 s, then 4 s, then 8 s.
    pool::Daemon &dd = startd("fetch\nreport 2\nckpt-auto\nreport 4\npause\n",
                              "MIN_CKPT_INTERVAL = 200\nMAX_CKPT_INTERVAL = 800\nPOLLING_FREQUENCY = 100\n",
                              "", {{"CV_TEST_TIMER_DIVISOR", "100"}});
    const std::string step = pool.host + ".4.0";
    startCkptStep(step, 5);
    ASSERT_TRUE(pool::Pool::waitLog(dd, "Step " + step + " added to ckpt interval queue, interval = 200.\n"))
        << pool::read_file(dd.log);
    ASSERT_TRUE(waitStandin(step, "ckpt 1 command 0", 20000)) << pool::read_file(dd.log);
    ASSERT_TRUE(
        pool::Pool::waitLog(dd, "Step " + step + " added to ckpt interval queue, interval = 400.\n", 20000))
        << pool::read_file(dd.log);
    ASSERT_TRUE(
        pool::Pool::waitLog(dd, "Step " + step + " added to ckpt interval queue, interval = 800.\n", 20000))
        << pool::read_file(dd.log);
    EXPECT_GE(standinCount(step, "ckpt 1 command 0"), 2);
    // Each interval checkpoint's start and end went on to the job queue
    // daemon.
    ASSERT_TRUE(waitReports(step, 4));
    std::vector<pool::Received> got = reports(step);
    EXPECT_EQ(got[0].state, 1);
    EXPECT_EQ(got[1].state, 3);
}

}  // namespace
