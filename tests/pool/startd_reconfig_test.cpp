// Corv_startd's settings at work: a prolog that cannot be executed ends
// the start but only drains the daemon after a reread (with mail to the
// administrators), the custom metric command's exit code in the machine
// report, reports to a job queue daemon that speaks protocol version 2 on
// its stream port, and an ended starter's own log merged into the starter
// log.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "StartdPoolTest.h"

namespace {

// The mails the capture program kept in `dir`, each as its whole text.
std::vector<std::string> mails_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "mail.", 5) == 0 && !strstr(e->d_name, ".tmp"))
            out.push_back(pool::read_file(dir + "/" + e->d_name));
    closedir(d);
    return out;
}

TEST_F(StartdPoolTest, ABadPrologEndsTheStartButOnlyDrainsAfterAReread) {
    const std::string prolog = pool.dir + "/prolog";
    pool::write_file(prolog, "#!/bin/sh\nexit 0\n");
    chmod(prolog.c_str(), 0644);
    const std::string epilog = pool.dir + "/epilog";
    pool::write_file(epilog, "#!/bin/sh\nexit 0\n");
    chmod(epilog.c_str(), 0755);
    const std::string mail_dir = pool.dir + "/mail";
    mkdir(mail_dir.c_str(), 0700);
    setenv("CV_MAIL_CAPTURE_DIR", mail_dir.c_str(), 1);
    const std::string extra = "JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog +
                              "\nCORV_ADMIN = root\nMAIL_PROGRAM = " + std::string(CV_SOURCE_DIR) +
                              "/tests/tools/capture-mail\n";
    writeStartdConfig(extra);
    pool::Daemon &refused =
        pool.start("refused", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitExit(refused));
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 1) << refused.status;
    EXPECT_NE(pool::read_file(refused.log)
                  .find("Access error for prolog program, " + prolog +
                        ". errno = 13: Permission denied, aborting."),
              std::string::npos)
        << pool::read_file(refused.log);

    chmod(prolog.c_str(), 0755);
    pool::Daemon &d = start("", extra);
    ASSERT_TRUE(pool::Pool::waitLog(d, "CORV_STARTD STARTING UP"));
    EXPECT_TRUE(mails_in(mail_dir).empty());
    // Both programs bad on a reread: each is reported and mailed.
    chmod(prolog.c_str(), 0644);
    chmod(epilog.c_str(), 0644);
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "Access error for prolog program, " + prolog + ". errno = 13: Permission denied, draining node."));
    ASSERT_TRUE(pool::Pool::waitLog(
        d, "Access error for epilog program, " + epilog + ". errno = 13: Permission denied, draining node."));
    EXPECT_TRUE(pool::Pool::waitLog(d, "Got DRAIN command"));
    std::vector<std::string> mails;
    for (int i = 0; i < 250 && mails.size() < 2; i++) {
        usleep(20000);
        mails = mails_in(mail_dir);
    }
    ASSERT_EQ(mails.size(), 2u);
    const std::string both = mails[0] + mails[1];
    for (const std::string &m : mails) {
        EXPECT_NE(m.find("Corvane Reconfig Problem"), std::string::npos) << m;
        EXPECT_NE(m.find("is being drained."), std::string::npos) << m;
    }
    EXPECT_NE(both.find("Error accessing job_prolog file: \"" + prolog + "\""), std::string::npos) << both;
    EXPECT_NE(both.find(epilog + "\""), std::string::npos) << both;
    EXPECT_EQ(waitpid(d.pid, nullptr, WNOHANG), 0) << "the daemon keeps running, drained";
    unsetenv("CV_MAIL_CAPTURE_DIR");
}

TEST_F(StartdPoolTest, TheMachineReportCarriesTheCustomMetric) {
    const std::string metric = pool.dir + "/metric";
    pool::write_file(metric, "#!/bin/sh\nexit 7\n");
    chmod(metric.c_str(), 0755);
    pool::Daemon &d = start("", "CUSTOM_METRIC_COMMAND = " + metric + " an argument\n");
    EXPECT_TRUE(collector->waitFor([](const std::vector<pool::Received> &v) {
        for (const pool::Received &r : v)
            if (r.code == 20 && r.custom_metric == 7) return true;
        return false;
    })) << pool::read_file(d.log);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Setting Custom Metric Value to 7"));
}

// The job queue daemon's protocol version decides its report port: below 3
// its stream port, from 3 on its status port.
TEST_F(StartdPoolTest, ReportsToAJobQueueDaemonBelowVersionThreeUseItsStreamPort) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const int stream_port = pool::free_port();
    pool::FakePeer stream(stream_port);
    ASSERT_TRUE(stream.ok());
    pool::Daemon &d = start("fetch\nreport 2\nreport 11\nexit 0\n",
                            "SCHEDD_STREAM_PORT = " + std::to_string(stream_port) + "\n");
    const std::string old_step = pool.host + ".20.0";
    ASSERT_EQ(startStep(old_step, u.uid, u.gid, u.name, 2), 1);
    ASSERT_TRUE(stream.waitCode(63, 11)) << pool::read_file(d.log);
    EXPECT_EQ(schedd->count(63), 0) << "nothing on the status port of a version 2 daemon";

    const std::string new_step = pool.host + ".21.0";
    ASSERT_EQ(startStep(new_step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 11)) << pool::read_file(d.log);
    for (const pool::Received &r : schedd->received()) {
        if (r.code == 63) {
            EXPECT_EQ(r.step, new_step);
        }
    }
}

TEST_F(StartdPoolTest, AnEndedStartersOwnLogJoinsTheStarterLog) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const std::string starter_log = pool.dir + "/log/StarterLog";
    setenv("CV_STANDIN_STARTER_LOG", starter_log.c_str(), 1);
    pool::Daemon &d = start("fetch\nlog a line of the starter's own log\nreport 2\nreport 11\nexit 0\n",
                            "STARTER_LOG = " + starter_log + "\n");
    const std::string step = pool.host + ".22.0";
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 11));
    const int pid = starterPid(step);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(
        pool::Pool::waitLog(d, "Initiating merge of starter log " + starter_log + "." + std::to_string(pid)));
    pool::Daemon common;
    common.log = starter_log;
    EXPECT_TRUE(pool::Pool::waitLog(common, "a line of the starter's own log"));
    struct stat st;
    for (int i = 0; i < 100 && stat((starter_log + "." + std::to_string(pid)).c_str(), &st) == 0; i++)
        usleep(20000);
    EXPECT_NE(stat((starter_log + "." + std::to_string(pid)).c_str(), &st), 0) << "a merged file is removed";
    EXPECT_TRUE(pool::Pool::waitLog(d, "Log file " + starter_log + "." + std::to_string(pid) +
                                           ".old does not exist, cannot merge with " + starter_log +
                                           ". Retry count = 0"));
    unsetenv("CV_STANDIN_STARTER_LOG");
}

}  // namespace
