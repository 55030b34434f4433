// The road of scale-across steps over three clusters, every daemon real: the
// main cluster A and the local clusters B and C, each with its negotiator
// and its job queue daemon on a machine of its own (127.0.0.91, .92, .93),
// B and C each with an execution daemon that runs the real starter. The
// clusters share one munged key and the job queue and execution daemons'
// ports, as the machines of one scale-across set do. Each cluster's release
// directory holds the starter, its helpers, the tests' launcher and task,
// and the cancel and hold commands (which a local cluster runs to hand a
// request on to A). u1 (tests/TestUser.h) submits on A.
#ifndef TESTS_POOL_SCALEACROSSROAD_H
#define TESTS_POOL_SCALEACROSSROAD_H

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "tests/support/mail_testutil.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"
#include "RoadPool.h"
#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Job.h"

class ScaleAcrossRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the user's job";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        admin = getpwnam("corvane");
        ASSERT_NE(admin, nullptr) << "the account corvane (CORV_USER) does not exist";
        mc.authorizeAll();
        mc.shareKeyAndDaemonPorts();
        for (const std::string &n : mc.names()) prepare(n);
        jobs = mc.pool("A").dir + "/u1";
        mkdir(jobs.c_str(), 0755);
        ASSERT_EQ(chown(jobs.c_str(), u1.uid, u1.gid), 0);
        for (const std::string &n : mc.names()) {
            mc.startNegotiator(n);
            ASSERT_TRUE(mc.waitNegotiator(n)) << nlog(n);
            mc.startSchedd(n);
            ASSERT_TRUE(mc.waitListening(n, mc.cluster(n).secure_schedd_port)) << slog(n);
        }
        // B and C each run one execution machine (their central manager's).
        for (const char *n : {"B", "C"}) {
            pool::Pool &p = mc.pool(n);
            p.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", p.dir + "/comm"}, mc.env(n));
            ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator(n), "STARTD update for", 20000)) << nlog(n);
        }
        for (const char *n : {"B", "C"})
            ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator("A"),
                                            std::string("Cluster ") + n + " is marked UP.", 30000))
                << nlog("A");
    }

    // Cluster n's directories, programs and files: the log, execute and
    // comm directories belong to the administrative user; the starter, the
    // privilege check and the user proxy are in the release's bin.
    void prepare(const std::string &n) {
        pool::Pool &p = mc.pool(n);
        chmod(p.dir.c_str(), 0755);
        for (const char *d : {"log", "execute", "comm"}) {
            const std::string path = p.dir + "/" + d;
            ASSERT_EQ(chown(path.c_str(), admin->pw_uid, admin->pw_gid), 0) << path;
            chmod(path.c_str(), 0755);
        }
        const std::string bin = p.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        for (const char *prog :
             {"starter/Corv_starter", "nodetools/cvcheckpriv", "nodetools/cvuserproxy", "nodetools/cvacctval",
              "tests/cv_parlaunch", "tests/cv_partask", "commands/cvcancel", "commands/cvhold"}) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            const std::string why = testutil::place_for_users(
                from, bin + from.substr(from.rfind('/')), {{admin->pw_uid, admin->pw_gid}, {u1.uid, u1.gid}});
            ASSERT_EQ(why, "") << prog;
        }
        mc.writeConfig(
            n,
            "RELEASEDIR = " + p.dir + "\nBIN = " + bin + "\nSTARTER = " + bin +
                "/Corv_starter\nSTARTD_LOG = $(LOG)/StartdLog\nSTARTER_LOG = $(LOG)/StarterLog\n"
                "SCHEDD_DEBUG = " +
                schedd_debug +
                "\nSTARTD_DEBUG = D_FULLDEBUG\n"
                "NEGOTIATOR_DEBUG = D_FULLDEBUG D_TESSEL D_NEGOTIATE\nSTARTER_DEBUG = D_FULLDEBUG D_STARTER\n"
                "SCHEDULER_TYPE = BACKFILL\nSCALE_ACROSS_SCHEDULING_TIMEOUT = " +
                std::to_string(timeout) +
                "\nLOCAL_CM_POLLING_INTERVAL = 1\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
                "NEGOTIATOR_MAX_CYCLE_DELAY = 2\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 4\nMAX_STARTERS = "
                "1\n"
                "ACCT = A_ON\nREMOTE_CMD_TIMEOUT = 60\n" +
                extra_config[n],
            "SSL", "", "batch: type = class\n    allow_scale_across = true\n");
        // The cluster's one machine also keeps jobs.
        const std::string path = p.dir + "/corv.admin";
        std::string text = pool::read_file(path);
        const std::string cm = "    central_manager = true\n";
        ASSERT_NE(text.find(cm), std::string::npos) << text;
        text.insert(text.find(cm) + cm.size(), "    schedd_host = true\n");
        pool::write_file(path, text);
        for (const char *f : {"/corv.conf", "/corv.admin"}) chmod((p.dir + f).c_str(), 0644);
    }

    std::string nlog(const std::string &n) { return pool::read_file(mc.negotiator(n).log); }
    std::string slog(const std::string &n) { return pool::read_file(mc.schedd(n).log); }
    std::string startdLog(const std::string &n) { return pool::read_file(mc.pool(n).dir + "/log/StartdLog"); }
    std::string logs() {
        std::string s;
        for (const std::string &n : mc.names())
            s += "==== " + n + " negotiator\n" + nlog(n) + "==== " + n + " schedd\n" + slog(n);
        return s;
    }
    bool seen(const std::string &n, const std::string &text, size_t from = 0, int ms = 60000) {
        return pool::Pool::waitLog(mc.negotiator(n), text, ms, from);
    }
    std::string env(const std::string &n) { return "CV_MACHINE_NAME=" + mc.cluster(n).address; }

    // u1's scale-across job, submitted on A: its id ("" when refused).
    // By default the launcher as the master task asks each machine of the
    // step for a task, which writes one line; `text` is another command
    // file.
    std::string submit(const std::string &text = "") {
        const std::string bin = mc.pool("A").dir + "/bin";
        const std::string path = jobs + "/sa.cmd";
        pool::write_file(
            path, !text.empty()
                      ? text
                      : "# @ job_type = parallel\n# @ class = batch\n# @ node = 2\n# @ tasks_per_node = 1\n"
                        "# @ executable = " +
                            bin + "/cv_parlaunch\n# @ arguments = 76 " +
                            std::to_string(mc.pool("A").port("STARTD_STREAM_PORT")) + " '" +
                            mc.mungeSocket("A") + "' " + bin +
                            "/cv_partask\n# @ output = sa.out\n# @ error = sa.err\n"
                            "# @ notification = complete\n# @ wall_clock_limit = 600\n# @ initialdir = " +
                            jobs + "\n# @ queue\n");
        EXPECT_EQ(chown(path.c_str(), u1.uid, u1.gid), 0);
        pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {"-S", path}, "", u1.name, {env("A")});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return pool::RoadPool::submittedId(r);
    }

    // The dispatch times with which B and C start their shares of `step`
    // (false when one does not start it).
    bool startTimes(const std::string &step, std::string (&times)[2]) {
        const std::string start = "SA: MetaOrderStartStep(" + step + ") dispatch_time = ";
        int i = 0;
        for (const char *n : {"B", "C"}) {
            EXPECT_TRUE(seen(n, start)) << nlog(n);
            const std::string l = nlog(n);
            const size_t at = l.find(start);
            if (at == std::string::npos) return false;
            const size_t from = at + start.size();
            times[i++] = l.substr(from, l.find('\n', from) - from);
        }
        return true;
    }

    // B and C start their shares of `step` with one dispatch time, and the
    // step's output (`text`) holds the answer of each machine's task.
    void runsOnBAndC(const std::string &step, std::string &text) {
        std::string times[2];
        ASSERT_TRUE(startTimes(step, times));
        EXPECT_EQ(times[0], times[1]);
        waitOutputOfBAndC(step, text);
    }

    // The step's output (`text`) holds the answer of each machine's task
    // (waited for).
    void waitOutputOfBAndC(const std::string &step, std::string &text) {
        // The launcher prints a machine's answer before it copies that
        // task's line: the output is complete with both answers and both
        // task lines.
        const std::string out = jobs + "/sa.out";
        auto complete = [&] {
            text = pool::read_file(out);
            return pool::count_of(text, "answer " + mc.cluster("B").address) > 0 &&
                   pool::count_of(text, "answer " + mc.cluster("C").address) > 0 &&
                   pool::count_of(text, "partask step=" + step + " ") >= 2;
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!complete() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(complete()) << text << logs();
        for (const char *n : {"B", "C"})
            EXPECT_EQ(pool::count_of(text, "answer " + mc.cluster(n).address + " 0"), 1) << text;
    }

    // The step ends once: one completion mail to the owner from A (none
    // from B or C) and one history record on A.
    void expectCompletedOnce(const std::string &step) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (historyRecords(step) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(historyRecords(step), 1) << slog("A");
        int to_owner = 0;
        for (const std::string &m : testutil::captured_mails(mc.mailDir("A")))
            if (m.find(step) != std::string::npos) ++to_owner;
        EXPECT_EQ(to_owner, 1) << slog("A");
        for (const char *n : {"B", "C"})
            for (const std::string &m : testutil::captured_mails(mc.mailDir(n)))
                EXPECT_EQ(m.find(step), std::string::npos) << n << " mailed:\n" << m;
    }

    // The records of the step in A's history file.
    int historyRecords(const std::string &step) {
        CvHistoryReader r((mc.pool("A").dir + "/spool/history").c_str());
        Job *job = nullptr;
        int n = 0;
        while (r.next(job) == 1) {
            UiLink<Step> *cur = nullptr;
            for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
                if (step == s->id().chars()) ++n;
            job->rel_ref("CvHistoryReader");
        }
        return n;
    }

    testutil::TestUser u1;
    int timeout = 20;
    std::string schedd_debug = "D_FULLDEBUG D_TESSEL D_SCHEDD";
    // More of a cluster's global configuration, by cluster name.
    std::map<std::string, std::string> extra_config;
    pool::MultiClusterPool mc{{"A", "B", "C"}, 91};
    struct passwd *admin = nullptr;
    std::string jobs;
};

#endif
