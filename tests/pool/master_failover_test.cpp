// Central-manager failover between real masters: the machines 127.0.0.2
// (the primary), 127.0.0.3 and 127.0.0.4 (alternates in that order), each
// master starting its real negotiator when it is the active central
// manager, with a heartbeat of 1 second and a timeout of 2 heartbeats.
// The notice rules are driven by CMnotify records sent from the addresses
// of configured machines.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CommandRun.h"
#include "tests/support/DaemonConnection.h"
#include "FakeMaster.h"
#include "MasterMachines.h"
#include "PoolHarness.h"
#include "StartdPool.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"

namespace {

using pool::MasterMachines;

class MasterFailover : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "Corv_master runs only as root";
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        cv_munge_set_socket(pool.munge.socketPath().chars());
    }
    void TearDown() override { cv_munge_set_socket(nullptr); }

    void configure(int timeout) {
        machines.configure("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = " +
                           std::to_string(timeout) + "\n");
    }

    pool::Daemon log(int i) { return machines.logOf(i, "MasterLog"); }
    std::string record(int i) { return pool::read_file(machines.log(i, "Corv_CM")); }

    // Waits until machine i's record file names `cm`.
    bool waitRecord(int i, const std::string &cm, int ms = 30000) {
        for (int t = 0; t < ms / 50; ++t) {
            if (record(i) == cm) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The pid of machine i's running negotiator, or -1.
    int negotiator(int i) {
        const std::string t = pool::read_file(machines.home(i) + "/comm/Corv_negotiator.pid");
        const int pid = t.empty() ? -1 : atoi(t.c_str());
        char exe[4096] = {0};
        if (pid <= 0 || readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) <= 0)
            return -1;
        return std::string(exe) == std::string(CV_BINARY_DIR) + "/cm/Corv_negotiator" ? pid : -1;
    }

    // Waits until machine i runs a negotiator (`running`) or none; the
    // pid, or -1. The master logs the start before the negotiator has
    // written its pid file, and a slow negotiator writes it late.
    int waitNegotiator(int i, bool running, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int pid = negotiator(i);
        while ((pid > 0) != running && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pid = negotiator(i);
        }
        return pid;
    }

    // One CMnotify naming `cm`, sent to machine `to`'s master from the
    // address of machine `from`.
    bool notify(int to, int from, const std::string &cm) {
        pool::DaemonConnection c(pool.port("MASTER_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_MASTER,
                                 MasterMachines::name(to).c_str(), MasterMachines::name(from).c_str());
        return c.send(67, pool::xdr_string(cm)) && c.send(0, "");
    }

    pool::Pool pool;
    MasterMachines machines{pool, 4, 3};
};

TEST_F(MasterFailover, AnAlternateTakesOverAndGivesTheRoleBack) {
    configure(2);
    const std::string p = MasterMachines::name(0), a1 = MasterMachines::name(1), a2 = MasterMachines::name(2);
    // The primary first: its heartbeats flow when the alternates start.
    machines.start(0);
    ASSERT_TRUE(pool::Pool::waitLog(log(0), "Queuing heartbeats.", 20000));
    machines.start(1);
    machines.start(2);
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(pool::Pool::waitLog(log(i), "In stand-by state", 20000)) << i;
    // They follow the primary, from the configuration (no record yet: it
    // is written at the first change).
    EXPECT_EQ(negotiator(1), -1);

    machines.stop(0);
    ASSERT_TRUE(pool::Pool::waitLog(
        log(1), "Alternate central manager " + a1 + " will become an active central manager", 30000));
    EXPECT_TRUE(pool::Pool::waitLog(log(1), "Corv_negotiator started, pid", 20000));
    EXPECT_FALSE(machines.waitMail({"Central manager recovery took place"}).empty());
    EXPECT_TRUE(waitRecord(1, a1));
    EXPECT_TRUE(waitRecord(2, a1));
    // The second alternate follows the first, whose heartbeats keep it in
    // stand-by.
    EXPECT_EQ(pool::read_file(log(2).log).find("will become an active central manager"), std::string::npos);
    EXPECT_GT(waitNegotiator(1, true), 0);
    // cvq on the second alternate finds the serving negotiator by the
    // record file, not the silent primary of the configuration.
    const pool::CommandResult q = pool::run(pool, "cvq", {}, "", "", machines.commandEnv(2));
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_EQ(q.err.find(p), std::string::npos) << q.err;

    // The primary returns: the alternate steps back, its negotiator ends.
    const size_t from = pool::Pool::logSize(log(1));
    machines.start(0);
    EXPECT_TRUE(pool::Pool::waitLog(
        log(1), "Alternate central manager " + a1 + " will return to stand-by state", 30000, from));
    EXPECT_TRUE(pool::Pool::waitLog(log(0), "Received CM_retiring from machine = " + a1, 20000));
    EXPECT_EQ(waitNegotiator(1, false), -1);
    // The primary runs its negotiator (it may have started it again for
    // the retiring notice when that came more than a heartbeat late).
    EXPECT_GT(waitNegotiator(0, true), 0);
    EXPECT_TRUE(waitRecord(1, p));
    EXPECT_TRUE(waitRecord(2, p));
    EXPECT_FALSE(machines.waitMail({"Alternate central manager returned to stand-by state"}).empty());
}

// Jobs of a throwaway user across a take-over: the user's job directory
// in the pool and the starter with its privilege check where the user
// reaches them, machines 0 (the primary), 1 (the alternate) and 2 started.
class MasterFailoverJobs : public MasterFailover {
  protected:
    void SetUp() override {
        MasterFailover::SetUp();
        if (IsSkipped()) return;
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        ASSERT_EQ(machines.placeStarter({{user.uid, user.gid}}), "");
        machines.configure(
            "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 2\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 1\n"
            "STARTER_DEBUG = D_FULLDEBUG\n",
            "No_Class: type = class\n");
        jobs = pool.dir + "/jobs";
        mkdir(jobs.c_str(), 0755);
        ASSERT_EQ(chown(jobs.c_str(), user.uid, user.gid), 0);
        machines.start(0);
        ASSERT_TRUE(pool::Pool::waitLog(log(0), "Queuing heartbeats.", 20000));
        machines.start(1);
        machines.start(2);
        for (int i = 1; i < 3; ++i) ASSERT_TRUE(pool::Pool::waitLog(log(i), "In stand-by state", 20000)) << i;
    }
    // The primary stopped and the alternate serving.
    void takeOver() {
        machines.stop(0);
        const std::string a1 = MasterMachines::name(1);
        ASSERT_TRUE(pool::Pool::waitLog(
            log(1), "Alternate central manager " + a1 + " will become an active central manager", 30000));
        ASSERT_GT(waitNegotiator(1, true), 0);
    }
    // Writes a file of the user's in the job directory.
    void userFile(const std::string &name, const std::string &text, mode_t mode = 0644) {
        const std::string path = jobs + "/" + name;
        pool::write_file(path, text);
        ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // cvsubmit of the job file as the user on machine 2.
    void submit(const std::string &name) {
        const pool::CommandResult r =
            pool::run(pool, "cvsubmit", {jobs + "/" + name}, "", user.name, machines.commandEnv(2));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Waits until the user's file holds the text.
    bool waitJobFile(const std::string &name, const std::string &text, int ms) {
        for (int t = 0; t < ms / 100; ++t) {
            if (pool::read_file(jobs + "/" + name).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The starters' logs of the machines that stay.
    std::string starterLogs() {
        std::string all;
        for (int i = 1; i < 3; ++i) all += pool::read_file(machines.log(i, "StarterLog"));
        return all;
    }

    pool::ThrowawayUser user{"f"};
    std::string jobs;
};

// A job submitted while the primary is down: the alternate's negotiator
// takes it from the job queue daemon and dispatches its step, whose
// starter checks the owner's standard files with the privilege check
// installed beside it and runs the step to its end.
TEST_F(MasterFailoverJobs, AJobSubmittedAfterATakeOverRunsUnderTheAlternate) {
    takeOver();
    userFile("after.cmd", "# @ initialdir = " + jobs +
                              "\n# @ executable = /bin/echo\n# @ arguments = after the take-over\n"
                              "# @ output = after.out\n# @ error = after.err\n# @ queue\n");
    submit("after.cmd");
    EXPECT_TRUE(waitJobFile("after.out", "after the take-over", 90000)) << starterLogs();
    EXPECT_EQ(starterLogs().find("Unable to validate privileges for stdio"), std::string::npos)
        << starterLogs();
}

// A job that runs while the primary goes down ends under the alternate:
// its step, started by the primary's negotiator on machine 2, completes,
// and the alternate's negotiator, which took the running step from the
// job queue daemon, sees it end (the job leaves the queue).
TEST_F(MasterFailoverJobs, AJobRunningAcrossATakeOverEndsUnderTheAlternate) {
    const std::string m2 = MasterMachines::name(2);
    userFile("across.sh", "#!/bin/sh\necho started > " + jobs + "/across.mark\nsleep 6\necho across\n", 0755);
    userFile("across.cmd", "# @ initialdir = " + jobs + "\n# @ executable = " + jobs +
                               "/across.sh\n# @ output = across.out\n# @ error = across.err\n"
                               "# @ requirements = (Machine == \"" +
                               m2 + "\")\n# @ queue\n");
    submit("across.cmd");
    ASSERT_TRUE(waitJobFile("across.mark", "started", 60000)) << starterLogs();
    takeOver();
    EXPECT_TRUE(waitJobFile("across.out", "across", 60000)) << starterLogs();
    bool gone = false;
    pool::CommandResult q;
    for (int t = 0; t < 60 && !gone; ++t) {
        q = pool::run(pool, "cvq", {}, "", user.name, machines.commandEnv(2));
        gone = q.status == 0 && q.out.find(m2 + ".1.") == std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(gone) << q.out << q.err;
}

TEST_F(MasterFailover, TheLastAlternateMovesOneCandidateAtEachCheck) {
    configure(2);
    const std::string p = MasterMachines::name(0), a1 = MasterMachines::name(1), a2 = MasterMachines::name(2);
    machines.start(2);
    ASSERT_TRUE(pool::Pool::waitLog(
        log(2), "Alternate central manager " + a2 + " will become an active central manager", 30000));
    const std::string text = pool::read_file(log(2).log);
    const size_t first = text.find("NOT receiving heartbeat from central manager " + p + "\n");
    const size_t second = text.find("NOT receiving heartbeat from central manager " + a1 + "\n");
    const size_t active = text.find("will become an active central manager");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, active);
    // Two checks: one for each silent machine above it.
    int checks = 0;
    for (size_t at = text.find("Checking for heartbeat."); at < active;
         at = text.find("Checking for heartbeat.", at + 1))
        ++checks;
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(waitRecord(2, a2));
    EXPECT_TRUE(pool::Pool::waitLog(log(2), "Corv_negotiator started, pid", 20000));

    // SIGHUP on an active alternate: the role is given back before the
    // configuration is read; with everyone above still silent it is taken
    // again, after the checks.
    const size_t from = pool::Pool::logSize(log(2));
    kill(machines.master(2).pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(
        log(2), "Alternate central manager " + a2 + " will return to stand-by state", 20000, from));
    EXPECT_TRUE(pool::Pool::waitLog(
        log(2), "Alternate central manager " + a2 + " will become an active central manager", 30000, from));
}

TEST_F(MasterFailover, NoticesCountOnlyFromHigherCandidates) {
    // A long timeout: nobody takes over during the test.
    configure(60);
    const std::string p = MasterMachines::name(0), a1 = MasterMachines::name(1), a2 = MasterMachines::name(2),
                      plain = MasterMachines::name(3);
    machines.start(1);
    ASSERT_TRUE(machines.waitListening(1));
    ASSERT_TRUE(pool::Pool::waitLog(log(1), "127.0.0.3 is an alternate CM machine", 20000));

    // A name that is no candidate, and a lower candidate claiming the role:
    // both ignored by the alternate.
    size_t from = pool::Pool::logSize(log(1));
    ASSERT_TRUE(notify(1, 3, plain));
    EXPECT_TRUE(pool::Pool::waitLog(
        log(1), "CM_NOTIFY: " + plain + " is not a central manager of this cluster", 10000, from));
    from = pool::Pool::logSize(log(1));
    ASSERT_TRUE(notify(1, 2, a2));
    EXPECT_TRUE(pool::Pool::waitLog(log(1), "Received CM_NOTIFY from machine = " + a2, 10000, from));
    // A notice from an address that is no configured machine is refused.
    {
        pool::DaemonConnection c(pool.port("MASTER_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_MASTER,
                                 a1.c_str(), "127.0.0.9");
        ASSERT_TRUE(c.send(67, pool::xdr_string(p)));
    }
    EXPECT_TRUE(pool::Pool::waitLog(log(1), "Transaction 67 from 127.0.0.9 (root) refused", 10000));
    EXPECT_EQ(record(1), "");

    // The primary, from any machine, is followed.
    ASSERT_TRUE(notify(1, 3, p));
    EXPECT_TRUE(waitRecord(1, p, 10000));

    // A local daemon's timeout report: about another central manager it
    // only brings the daemons up to date; about the known one, the
    // candidates are asked. From another machine it is refused.
    auto timeout = [&](int from_machine, const std::string &cm) {
        pool::DaemonConnection c(pool.port("MASTER_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_STARTD,
                                 a1.c_str(), MasterMachines::name(from_machine).c_str());
        return c.send(66, pool::xdr_string(cm)) && c.send(0, "");
    };
    from = pool::Pool::logSize(log(1));
    ASSERT_TRUE(timeout(1, "127.0.0.9"));
    EXPECT_TRUE(pool::Pool::waitLog(
        log(1), "A daemon's central manager \"127.0.0.9\" does not match master's \"" + p + "\"", 10000,
        from));
    ASSERT_TRUE(timeout(1, p));
    EXPECT_TRUE(
        pool::Pool::waitLog(log(1), "Sending CM_REQUEST to 3 potential central managers", 10000, from));
    // Refused as soon as its code record is read: the master may close the
    // connection before the rest of the report is written, so only its log
    // tells.
    timeout(3, p);
    EXPECT_TRUE(pool::Pool::waitLog(log(1), "CMtimeout from " + plain + " refused", 10000, from));

    // The primary ignores every notice, also one from an alternate.
    machines.start(0);
    ASSERT_TRUE(machines.waitListening(0));
    ASSERT_TRUE(pool::Pool::waitLog(log(0), "Corv_negotiator started, pid", 20000));
    from = pool::Pool::logSize(log(0));
    ASSERT_TRUE(notify(0, 1, a1));
    EXPECT_TRUE(pool::Pool::waitLog(log(0), "Received CM_NOTIFY from machine = " + a1, 10000, from));
    EXPECT_EQ(pool::read_file(log(0).log).find("Switching central manager to " + a1, from),
              std::string::npos);
    EXPECT_EQ(record(0), "");
}

// The active central manager's master asks its negotiator for the active
// job queue daemons and hands them out in turn (GetScheddListTx). Timers
// run ten times faster here, the daemons' polling scaled up for it.
TEST_F(MasterFailover, TheActiveCentralManagerListsThePublicJobQueueDaemonsInTurn) {
    pool::MasterMachines two(pool, 2, 1);
    two.configure("POLLING_FREQUENCY = 10\n");
    for (int i = 0; i < 2; ++i) two.start(i, {{"CV_TEST_TIMER_DIVISOR", "10"}});
    const std::string m0 = MasterMachines::name(0), m1 = MasterMachines::name(1);
    ASSERT_TRUE(two.waitListening(0));
    auto ask = [&] {
        pool::DaemonConnection c(pool.port("MASTER_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_COMMAND,
                                 m0.c_str());
        std::string out;
        if (!c.send(15, "")) return std::string();
        CvConnStream *s = c.stream();
        s->decode();
        Element *e = nullptr;
        if (!Element::route_decode(*s, e)) return std::string();
        s->skiprecord();
        if (ElementStringArray *a = dynamic_cast<ElementStringArray *>(e))
            for (int i = 0; i < a->value().size(); ++i)
                out += std::string(i ? " " : "") + a->value()[i].chars();
        Element::free_decoded(e);
        c.send(0, "");
        return out;
    };
    // Both job queue daemons reach the negotiator; the list follows at the
    // timer's next request.
    std::string first;
    for (int t = 0; t < 600; ++t) {
        first = ask();
        if (first.find(' ') != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(first == m0 + " " + m1 || first == m1 + " " + m0) << first;
    const std::string second = ask(), third = ask();
    EXPECT_NE(second, first);
    EXPECT_EQ(third, first);
}

}  // namespace
