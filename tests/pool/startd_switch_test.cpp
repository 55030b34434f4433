// Switch tables on a real execution daemon over the stand-in adapter
// driver: a step's tables are loaded when it is accepted and unloaded when
// it ends, a refused load rejects the step with its reason, a starter's
// report of failed windows marks them, and a failed adapter mails the
// administrators, runs the configured program once and drains the daemon
// until its last bad adapter recovers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "MailCapture.h"
#include "StartdPoolTest.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/SwitchTable.h"

namespace {

class StartdSwitchTest : public StartdPoolTest {
  protected:
    // The daemon under BACKFILL with switch adapters sw0 and sw1 (network
    // 7, adapter ids 1 and 2, 16 windows each).
    pool::Daemon &startSwitch(const std::string &extra = "") {
        collector->setSchedulerAnswer(1, 2);
        mail.reset(new pool::MailCapture(pool.dir));
        pool::write_file(pool.dir + "/script", "fetch\nreport 2\nreport 4\npause\nexit 0\n");
        setenv("CV_STANDIN_SCRIPT", (pool.dir + "/script").c_str(), 1);
        writeStartdConfig(
            "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_SWITCH\nSCHEDULER_TYPE = BACKFILL\n"
            "PREEMPTION_SUPPORT = FULL\nCORV_ADMIN = root\nMAIL_PROGRAM = " +
            std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail\n" + extra);
        std::string admin = pool::read_file(pool.dir + "/corv.admin");
        const std::string cm = "central_manager = true\n";
        admin.insert(admin.find(cm) + cm.size(), "    adapter_stanzas = sw0 sw1\n");
        for (int i = 0; i < 2; ++i)
            admin +=
                "sw" + std::to_string(i) + ": type = adapter\n    adapter_name = sw" + std::to_string(i) +
                "\n    network_type = switch\n    network_id = 7\n    adapter_id = " + std::to_string(i + 1) +
                "\n    adapter_windows = 16\n";
        pool::write_file(pool.dir + "/corv.admin", admin);
        pool::Daemon &d =
            pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(startd_port));
        return d;
    }
    std::string adapters() { return pool.dir + "/execute/adapters/"; }
    // The start order of a step with one table on sw0 (windows 3 and 4).
    int startWithTable(const std::string &step, const pool::ThrowawayUser &u) {
        Job *job = pool::makeStartJob(pool.host, step, u.name, u.uid, u.gid, 1700000000);
        job->get_ref("test");
        UiLink<Step> *c = nullptr;
        Step *s = job->getFirstStep(c);
        CvSwitchTable *t = new CvSwitchTable();
        t->setProtocol(string("MPI"));
        t->networkIds().insert(7);
        t->adapterIds().insert(1);
        t->windowIds().insert(3);
        t->windowIds().insert(4);
        s->addSwitchTable(t);
        const int answer = startJob(job);
        job->rel_ref("test");
        return answer;
    }
    bool waitFile(const std::string &path, const std::string &text, int ms = 10000) {
        pool::Daemon f;
        f.log = path;
        return pool::Pool::waitLog(f, text, ms);
    }
    std::unique_ptr<pool::MailCapture> mail;
};

TEST_F(StartdSwitchTest, AStepsTablesAreLoadedUnloadedAndARefusedLoadRejectsIt) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = startSwitch();
    const std::string a = pool.host + ".1.0", b = pool.host + ".2.0";
    ASSERT_EQ(startWithTable(a, u), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4)) << pool::read_file(d.log);
    EXPECT_TRUE(waitFile(adapters() + "sw0.windows", "3 loaded " + a + "\n4 loaded " + a + "\n"));
    // The step ends: its windows are free again.
    ASSERT_TRUE(order(53, a, true));
    ASSERT_TRUE(schedd->waitCode(63, 13));
    EXPECT_TRUE(waitFile(adapters() + "sw0.windows", "3 free -\n4 free -\n")) << pool::read_file(d.log);

    pool::write_file(adapters() + "sw0.control", "fail load 1 window 3 cannot be loaded\n");
    ASSERT_EQ(startWithTable(b, u), 1);
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "Load switch table failed for step " + b + ", reason window 3 cannot be loaded."))
        << pool::read_file(d.log);
    EXPECT_TRUE(schedd->waitCode(63, 12));
    EXPECT_EQ(starterPid(b), 0);
}

TEST_F(StartdSwitchTest, AStartersReportMarksTheWindowsOfItsAdapter) {
    pool::Daemon &d = startSwitch();
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus"));
    pool::StartdClient c(pool.dir + "/comm/corv_startd_stream");
    string name("sw1");
    Vector<int> ids(0, 5);
    for (int w : {3, 7, 12, 99}) ids.insert(w);
    ASSERT_TRUE(c.send(92, [&](CvStream &s) { return s.route(name) && s.route(ids); }));
    int ack = -1;
    ASSERT_TRUE(c.readInt(ack));
    EXPECT_EQ(ack, 0);
    EXPECT_TRUE(pool::Pool::waitLog(
        d, "Received Switch Table error ( adapter sw1, windows 3 7 12 99 ) from starter."));
    EXPECT_TRUE(waitFile(adapters() + "sw1.windows", "3 bad -\n")) << pool::read_file(d.log);
    const std::string w = pool::read_file(adapters() + "sw1.windows");
    EXPECT_NE(w.find("7 bad -\n"), std::string::npos);
    EXPECT_NE(w.find("12 bad -\n"), std::string::npos);
    EXPECT_EQ(w.find("99 "), std::string::npos) << "no window past the adapter's";
}

TEST_F(StartdSwitchTest, AFailedAdapterMailsRunsTheActionOnceAndDrainsUntilTheLastRecovers) {
    const std::string out = pool.dir + "/action.out";
    const std::string action = pool.dir + "/action.sh";
    pool::write_file(action, "#!/bin/sh\necho \"action $1\" >> " + out + "\necho from the action\n");
    chmod(action.c_str(), 0755);
    pool::Daemon &d = startSwitch(
        "DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_ADAPTER_RECOVERY = true\n"
        "ACTION_ON_SWITCH_TABLE_ERROR = " +
        action + " sw\n");
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus"));
    pool::write_file(adapters() + "sw0.control", "failed\n");
    ASSERT_TRUE(pool::Pool::waitLog(d, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.")) << pool::read_file(d.log);
    ASSERT_TRUE(waitFile(out, "action sw\n"));
    EXPECT_TRUE(pool::Pool::waitLog(d, "action_on_switch_table_error: from the action"));
    pool::write_file(adapters() + "sw1.control", "failed\n");
    // The second failure is taken (the poll after it) but changes nothing.
    const size_t from = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus", 10000, from));
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus", 10000, pool::Pool::logSize(d)));
    EXPECT_EQ(pool::read_file(out), "action sw\n") << "the action runs once";
    std::vector<std::string> mails = mail->mails();
    ASSERT_EQ(mails.size(), 1u);
    const std::string body = mails[0].substr(mails[0].find("--\n"));
    EXPECT_NE(body.find("Error unloading the switch table on \"" + pool.host + "\""), std::string::npos)
        << body;
    EXPECT_NE(body.find("is being drained."), std::string::npos);

    // One of two recovers (taken by the poll after it): still drained; the
    // last: resumed.
    pool::write_file(adapters() + "sw0.control", "recovered\n");
    const size_t before = pool::Pool::logSize(d);
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus", 10000, before));
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus", 10000, pool::Pool::logSize(d)));
    EXPECT_EQ(pool::read_file(d.log).find("Resume Startd on Adapter Recovery."), std::string::npos);
    pool::write_file(adapters() + "sw1.control", "recovered\n");
    EXPECT_TRUE(pool::Pool::waitLog(d, "Resume Startd on Adapter Recovery.")) << pool::read_file(d.log);
}

// A resume loads the step's windows again before its processes go on: a
// load that fails twice never lets them go on (the step is vacated from
// where it stands), and the administrators hear of it.
TEST_F(StartdSwitchTest, AResumeWhoseWindowsCannotBeLoadedNeverContinuesTheProcesses) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon &d = startSwitch();
    pool::write_file(pool.dir + "/script", "fetch\nreport 2\nreport 4\nrun exec sleep 60\npause\nexit 0\n");
    const std::string a = pool.host + ".3.0";
    ASSERT_EQ(startWithTable(a, u), 1);
    ASSERT_TRUE(schedd->waitCode(63, 4)) << pool::read_file(d.log);
    ASSERT_TRUE(waitStandin(a, "run "));
    const std::string seen = pool::read_file(pool.dir + "/comm/standin." + a + ".log");
    const int job = atoi(seen.c_str() + seen.find("run ") + 4);
    ASSERT_GT(job, 1);
    auto stopped_within = [&](int ms) {
        for (int i = 0; i < ms / 20; i++, usleep(20000))
            if (pool::proc_state(job) == 'T') return true;
        return false;
    };
    ASSERT_TRUE(order(95, a, false));
    ASSERT_TRUE(pool::Pool::waitLog(d, "stop: Suspended Starter"));
    ASSERT_TRUE(stopped_within(4000)) << "the job's processes are stopped";

    pool::write_file(adapters() + "sw0.control",
                     "fail load 1 window 3 is busy\nfail load 1 window 3 is busy\n");
    const size_t from = pool::Pool::logSize(d);
    ASSERT_TRUE(order(96, a, false));
    EXPECT_TRUE(
        pool::Pool::waitLog(d, "Step " + a + " encountered an error during resume on machine", 10000, from))
        << pool::read_file(d.log);
    EXPECT_TRUE(schedd->waitCode(63, 15)) << "the step whose windows failed is vacated";
    const std::string after = pool::read_file(d.log).substr(from);
    EXPECT_EQ(after.find("process tracking: signal 18 sent"), std::string::npos) << after;
    EXPECT_EQ(after.find("resume: Resumed Starter"), std::string::npos);
    std::vector<std::string> mails = mail->mails();
    for (int i = 0; i < 100 && mails.empty(); i++, usleep(50000)) mails = mail->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("The job step's adapter windows could not be enabled."), std::string::npos)
        << mails[0];

    kill(job, SIGKILL);  // the stand-in leaves its program behind
}

}  // namespace
