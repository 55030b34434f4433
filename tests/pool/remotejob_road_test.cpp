// A job of cluster A's user u1 (corvtest) sent to cluster B with cvsubmit
// -X B, with both clusters' real daemons: A's outbound job queue daemon
// sends it over the secure link to B's inbound one, which takes it in
// (B's own key, user proxy and negotiator) and tells the waiting command.
// And a job waiting on A that an administrator moves to B with cvmovejob:
// B takes it in as it was before the move, A lets its copy go and mails
// the owner.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "tests/support/mail_testutil.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"

namespace {

class RemoteJobRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) {
            mc.writeConfig(n, "REMOTE_CMD_TIMEOUT = 60\nBIN = " + std::string(CV_BINARY_DIR) +
                                  "/nodetools\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n");
            chmod(mc.pool(n).dir.c_str(), 0755);
            for (const char *f : {"/corv.conf", "/corv.admin"}) chmod((mc.pool(n).dir + f).c_str(), 0644);
            mc.startNegotiator(n);
            ASSERT_TRUE(mc.waitNegotiator(n)) << pool::read_file(mc.negotiator(n).log);
            mc.startSchedd(n);
            ASSERT_TRUE(mc.waitListening(n, mc.cluster(n).secure_schedd_port)) << log(n);
        }
    }
    std::string log(const std::string &n) { return pool::read_file(mc.schedd(n).log); }
    pool::CommandResult cmd(const std::string &n, const std::string &c, const std::vector<std::string> &args,
                            const std::string &user = "") {
        return pool::run(mc.pool(n), c, args, "", user, {"CV_MACHINE_NAME=" + mc.cluster(n).address});
    }
    // Waits until cluster `n`'s cvq lists `id`'s step (or no longer does).
    bool waitListed(const std::string &n, const std::string &id, bool listed) {
        for (int i = 0; i < 150; ++i) {
            if ((cmd(n, "cvq", {}).out.find(id + ".0") != std::string::npos) == listed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    static void kill9(pool::Daemon &d) {
        kill(d.pid, SIGKILL);
        pool::Pool::waitExit(d, 5000);
    }
    // With B's job queue daemon down, u1 submits a job for B on A (the
    // command runs in `submit`, its result in `r`); once A's daemon took the
    // job and tried to send it, that daemon is SIGKILLed. The job's id (empty
    // when A's daemon never took it).
    std::string takenByAWhileBIsDown(std::thread &submit, pool::CommandResult &r) {
        pool::Pool::stop(mc.schedd("B"));
        const std::string job = jobFile();
        submit = std::thread([this, job, &r] {
            r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", job}, "", u1.name,
                          {"CV_MACHINE_NAME=" + mc.cluster("A").address});
        });
        const std::string mark = "(TESSEL)JOB_ARRIVED: Processing remote job ";
        std::string id;
        if (pool::Pool::waitLog(mc.schedd("A"), mark, 20000)) {
            const std::string a = log("A");
            const size_t at = a.find(mark) + mark.size();
            id = a.substr(at, a.find(".\n", at) - at);
        }
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "transaction 137 to ", 20000)) << log("A");
        kill9(mc.schedd("A"));
        return id;
    }

    // A job B took in from A, sent again by A's daemon (played by putting
    // A's spool back as it was while the job waited to be sent); `between`
    // runs (with the job's id) once B holds the job and A let its copy go.
    // The job's id (empty on failure) and where the logs stood before A's
    // daemon was started again.
    struct Resend {
        std::string id;
        size_t from = 0, from_b = 0;
    };
    Resend sentAgain(const std::function<void(const std::string &)> &between) {
        Resend re;
        pool::CommandResult r;
        std::thread submit;
        const std::string id = takenByAWhileBIsDown(submit, r);
        const std::string spool = mc.pool("A").dir + "/spool", kept = mc.pool("A").dir + "/spool.kept";
        const bool copied = !id.empty() && system(("cp -a '" + spool + "' '" + kept + "'").c_str()) == 0;
        if (!copied) {
            submit.join();
            ADD_FAILURE() << "no job to send again" << log("A");
            return re;
        }
        mc.startSchedd("A");
        mc.startSchedd("B");
        EXPECT_TRUE(waitListed("B", id, true)) << log("A") << log("B");
        EXPECT_TRUE(waitListed("A", id, false)) << log("A");
        submit.join();
        EXPECT_NE((r.out + r.err).find("has been submitted to cluster \"B\""), std::string::npos)
            << r.out << r.err;
        if (between) between(id);

        kill9(mc.schedd("A"));
        if (system(("rm -rf '" + spool + "' && mv '" + kept + "' '" + spool + "'").c_str()) != 0) {
            ADD_FAILURE() << "A's spool cannot be put back";
            return re;
        }
        re.from = pool::Pool::logSize(mc.schedd("A"));
        re.from_b = pool::Pool::logSize(mc.schedd("B"));
        mc.startSchedd("A");
        EXPECT_TRUE(pool::Pool::waitLog(
            mc.schedd("A"), "Job " + id + " is waiting to be sent to cluster B; it is sent again.\n", 20000,
            re.from))
            << log("A");
        re.id = id;
        return re;
    }
    // A let its copy of the job sent again go, and told its owner so.
    void expectLetGoOnA(const Resend &re) {
        EXPECT_TRUE(
            pool::Pool::waitLog(mc.schedd("A"), "already; the copy kept here is let go.\n", 20000, re.from))
            << log("A");
        EXPECT_TRUE(waitListed("A", re.id, false)) << log("A");
        EXPECT_TRUE(waitMail("A", "Job " + re.id + " was taken in by the remote Schedd")) << log("A");
    }
    // Waits for a mail to A's or B's users that holds `text`.
    bool waitMail(const std::string &n, const std::string &text) {
        for (int i = 0; i < 150; ++i) {
            for (const std::string &m : testutil::captured_mails(mc.mailDir(n)))
                if (m.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // u1's job command file, its program (saying `words`) in u1's directory
    // of A.
    std::string jobFile(const std::string &words = "echo far away") {
        const std::string dir = mc.pool("A").dir + "/u1";
        mkdir(dir.c_str(), 0755);
        const std::string prog = dir + "/prog", path = dir + "/job.cmd";
        pool::write_file(prog, "#!/bin/sh\n" + words + "\n");
        chmod(prog.c_str(), 0755);
        pool::write_file(
            path, "# " + words + "\n# @ executable = " + prog + "\n# @ initialdir = /tmp\n# @ queue\n");
        if (chown(dir.c_str(), u1.uid, u1.gid) != 0 || chown(prog.c_str(), u1.uid, u1.gid) != 0 ||
            chown(path.c_str(), u1.uid, u1.gid) != 0) {
        }
        return path;
    }

    testutil::TestUser u1;
    pool::MultiClusterPool mc{{"A", "B"}, 71};
};

// An administrator moves u1's idle job from A to B: B's inbound daemon
// takes it in under u1, idle and not held (the move's mark does not come
// with it), A no longer holds it and its owner reads why.
TEST_F(RemoteJobRoad, AnAdministratorsMoveTakesAWaitingJobToBAndAFreesIt) {
    pool::CommandResult r = cmd("A", "cvsubmit", {jobFile()}, u1.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err << log("A");
    const std::string key = "The job \"";
    const size_t p = r.out.find(key);
    ASSERT_NE(p, std::string::npos) << r.out;
    const std::string id = r.out.substr(p + key.size(), r.out.find('"', p + key.size()) - p - key.size());
    ASSERT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "Step " + id + ".0 enqueued", 20000));

    // The administrator runs it on another host than the one the job came from.
    r = pool::run(mc.pool("A"), "cvmovejob", {"-j", id, "-C", "B"}, "", "", {"CV_MACHINE_NAME=127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << log("A") << log("B");

    EXPECT_TRUE(waitListed("B", id, true)) << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "JOB_NEW: Job " + id, 20000)) << log("B");
    const std::string onB = cmd("B", "cvq", {}).out;
    EXPECT_NE(onB.find("corvtest"), std::string::npos) << onB;
    // Idle, not held by the move's mark.
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("B"), "Step " + id + ".0 enqueued globalwait IDLE", 20000))
        << pool::read_file(mc.negotiator("B").log);

    EXPECT_TRUE(waitListed("A", id, false)) << log("A");
    bool mailed = false;
    for (int i = 0; i < 100 && !mailed; ++i) {
        for (const std::string &m : testutil::captured_mails(mc.mailDir("A")))
            mailed = mailed || (m.find("Your job has been moved to cluster B.") != std::string::npos &&
                                m.find("The job will be cancelled on cluster A.") != std::string::npos);
        if (!mailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(mailed) << log("A");
    // B's job stays B's after A let its copy go.
    EXPECT_TRUE(waitListed("B", id, true));
}

TEST_F(RemoteJobRoad, AJobSubmittedOnAIsTakenInByBsInboundDaemon) {
    pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jobFile()}, "", u1.name,
                                      {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 0) << said << log("A") << log("B");
    EXPECT_NE(said.find("has been submitted to cluster \"B\""), std::string::npos)
        << said << log("A") << log("B");
    // Where it went, before the word that ends the wait.
    const size_t assigned = said.find("assigned to remote inbound Schedd " + mc.cluster("B").address + ".");
    EXPECT_NE(assigned, std::string::npos) << said;
    EXPECT_LT(assigned, said.find("has been submitted to cluster")) << said;
    // B's negotiator holds it, as u1's.
    std::string q;
    for (int i = 0; i < 75; ++i) {
        q = pool::run(mc.pool("B"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("B").address}).out;
        if (q.find("1 job step(s)") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(q.find("corvtest"), std::string::npos) << q << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "JOB_NEW: Job ")) << log("B");
}

// B's user mapper exit fails for u1: B's inbound daemon refuses the job
// after it came over the link, the waiting command on A prints B's reason
// and fails, and neither cluster keeps the job.
TEST_F(RemoteJobRoad, AJobBRefusesAfterItArrivedIsToldToTheCommandAndKeptNowhere) {
    const std::string mapper = mc.pool("B").dir + "/mapper";
    pool::write_file(mapper, "#!/bin/sh\nexit 255\n");
    chmod(mapper.c_str(), 0755);
    pool::Pool::stop(mc.schedd("B"));
    mc.writeConfig(
        "B", "REMOTE_CMD_TIMEOUT = 60\nBIN = " + std::string(CV_BINARY_DIR) +
                 "/nodetools\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\nCLUSTER_USER_MAPPER = " + mapper +
                 "\nCLUSTER_EXIT_TIMEOUT = 5\n");
    for (const char *f : {"/corv.conf", "/corv.admin"}) chmod((mc.pool("B").dir + f).c_str(), 0644);
    mc.startSchedd("B");
    ASSERT_TRUE(mc.waitListening("B", mc.cluster("B").secure_schedd_port)) << log("B");

    pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jobFile()}, "", u1.name,
                                      {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    // B's own reason, not only A's word that B refused it.
    EXPECT_NE(
        said.find("2539-831 The Schedd did not receive the mapped user name from the user mapper program " +
                  mapper),
        std::string::npos)
        << said << log("A") << log("B");
    EXPECT_NE(said.find("2512-051 This job has not been submitted"), std::string::npos) << said;
    EXPECT_EQ(said.find("has been submitted to cluster"), std::string::npos) << said;
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "is terminating.", 10000)) << log("B");
    EXPECT_EQ(cmd("A", "cvq", {}).out.find("job step(s) in queue"), std::string::npos)
        << cmd("A", "cvq", {}).out;
    EXPECT_EQ(cmd("B", "cvq", {}).out.find("job step(s) in queue"), std::string::npos)
        << cmd("B", "cvq", {}).out;
}

// A job B took in from A is the same job after a restart of B's job queue
// daemon, and its owner on A still cancels it there.
TEST_F(RemoteJobRoad, AJobTakenInFromAIsTheSameAfterARestartOfB) {
    pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jobFile()}, "", u1.name,
                                      {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    const std::string said = r.out + r.err, key = "The job \"";
    const size_t at = said.find(key);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string id = said.substr(at + key.size(), said.find('"', at + key.size()) - at - key.size());
    ASSERT_NE(said.find("has been submitted to cluster \"B\""), std::string::npos) << said << log("B");
    ASSERT_TRUE(waitListed("B", id, true)) << log("B");

    const std::string before = cmd("B", "cvq", {"-l", id + ".0"}).out;
    const size_t from = pool::Pool::logSize(mc.negotiator("B"));
    pool::Pool::stop(mc.schedd("B"));
    mc.startSchedd("B");
    ASSERT_TRUE(mc.waitListening("B", mc.cluster("B").secure_schedd_port)) << log("B");
    EXPECT_TRUE(waitListed("B", id, true)) << log("B");
    // Until B's negotiator has the restarted daemon's jobs again, it holds
    // the step not queued, its daemon down: the listing is compared after.
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.negotiator("B"), "Jobs of the schedd on " + mc.cluster("B").address + " taken in", 30000, from))
        << pool::read_file(mc.negotiator("B").log).substr(from);
    EXPECT_EQ(before, cmd("B", "cvq", {"-l", id + ".0"}).out);

    r = cmd("A", "cvcancel", {"-X", "B", id + ".0"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << log("B");
    EXPECT_TRUE(waitListed("B", id, false)) << log("B");
}

// A job for B that A's job queue daemon took while B's inbound daemon was
// down is kept over a kill of A's daemon: started again, it sends the job
// once B is up, B takes it in once, and neither A nor A's negotiator holds
// anything of it, also after A's daemon is killed and started once more.
TEST_F(RemoteJobRoad, AJobForBThatAsDaemonTookSurvivesItsKillAndArrivesOnce) {
    pool::CommandResult r;
    std::thread submit;
    const std::string id = takenByAWhileBIsDown(submit, r);
    EXPECT_FALSE(id.empty()) << log("A");

    size_t from = pool::Pool::logSize(mc.schedd("A"));
    mc.startSchedd("A");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"),
                                    "Job " + id + " is waiting to be sent to cluster B; it is sent again.\n",
                                    20000, from))
        << log("A");
    mc.startSchedd("B");
    EXPECT_TRUE(waitListed("B", id, true)) << log("A") << log("B");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "JOB_NEW: Job " + id, 20000)) << log("B");
    EXPECT_TRUE(waitListed("A", id, false)) << log("A");
    submit.join();
    EXPECT_NE((r.out + r.err).find("has been submitted to cluster \"B\""), std::string::npos)
        << r.out << r.err;

    kill9(mc.schedd("A"));
    from = pool::Pool::logSize(mc.schedd("A"));
    mc.startSchedd("A");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "init_wakeup_timers:", 20000, from)) << log("A");
    EXPECT_TRUE(waitListed("B", id, true));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string b = log("B"), line = "JOB_NEW: Job " + id + " queued to CM.";
    EXPECT_EQ(b.find(line, b.find(line) + 1), std::string::npos) << b;
    EXPECT_EQ(log("A").find("it is sent again", from), std::string::npos) << log("A");
    EXPECT_EQ(pool::read_file(mc.negotiator("A").log).find("Step " + id + ".0"), std::string::npos)
        << pool::read_file(mc.negotiator("A").log);
}

// A job B took in from A is sent again by A: A's daemon stopped after B's
// last answer and before it let its copy go (played by putting A's spool
// back as it was while the job waited to be sent). B tells A that it holds
// that very job: A lets its copy go and tells its owner so (not that the
// job was not sent), B holds the job once, and A sends nothing more.
TEST_F(RemoteJobRoad, AJobSentAgainThatBHoldsAlreadyIsLetGoOnA) {
    Resend re = sentAgain(nullptr);
    ASSERT_FALSE(re.id.empty());
    const std::string &id = re.id;
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("B"), "Job " + id + " of cluster A was taken in here before; the sender is told so.\n",
        20000, re.from_b))
        << log("B");
    expectLetGoOnA(re);
    EXPECT_TRUE(waitListed("B", id, true)) << log("B");
    const std::string a = log("A");
    EXPECT_EQ(a.find("was not sent to cluster", re.from), std::string::npos) << a;
    const std::string b = log("B"), line = "JOB_NEW: Job " + id + " queued to CM.";
    EXPECT_NE(b.find(line), std::string::npos) << b;
    EXPECT_EQ(b.find(line, b.find(line) + 1), std::string::npos) << b;

    // Its copy is gone from A's queue: started once more, A sends nothing.
    kill9(mc.schedd("A"));
    const size_t from = pool::Pool::logSize(mc.schedd("A"));
    mc.startSchedd("A");
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "init_wakeup_timers:", 20000, from)) << log("A");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(log("A").find("it is sent again", from), std::string::npos) << log("A");
}

// The same, once B's copy ended: its owner cancelled it on B, and B's
// daemon was started again since. B's trace of ended jobs knows the job:
// it is not taken in (and run) a second time, A lets its copy go and says
// so to its owner.
TEST_F(RemoteJobRoad, AJobSentAgainAfterItEndedOnBIsNotTakenInAgain) {
    Resend re = sentAgain([this](const std::string &id) {
        pool::CommandResult c = cmd("A", "cvcancel", {"-X", "B", id + ".0"}, u1.name);
        EXPECT_EQ(c.status, 0) << c.out << c.err << log("B");
        EXPECT_TRUE(waitListed("B", id, false)) << log("B");
        EXPECT_TRUE(
            pool::Pool::waitLog(mc.schedd("B"), "TERMINATE_JOB: Job " + id + " is terminating.", 20000))
            << log("B");
        kill9(mc.schedd("B"));
        mc.startSchedd("B");
        EXPECT_TRUE(mc.waitListening("B", mc.cluster("B").secure_schedd_port)) << log("B");
    });
    ASSERT_FALSE(re.id.empty());
    const std::string &id = re.id;
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"),
                                    "Job " + id +
                                        " of cluster A was taken in here before and has ended; the sender is "
                                        "told so.\n",
                                    20000, re.from_b))
        << log("B");
    expectLetGoOnA(re);
    // B took it in once, and holds nothing of it now.
    const std::string b = log("B"), line = "JOB_NEW: Job " + id + " queued to CM.";
    EXPECT_NE(b.find(line), std::string::npos) << b;
    EXPECT_EQ(b.find(line, b.find(line) + 1), std::string::npos) << b;
    EXPECT_EQ(cmd("B", "cvq", {}).out.find(id + ".0"), std::string::npos) << cmd("B", "cvq", {}).out;
}

// A's job queue daemon is started on an empty spool and numbers its jobs
// from 1 again: its new job has the number of the job B holds, which A
// sent before. B does not take the new job for the one it holds: it
// refuses it, and the command and the owner hear at once that the new job
// was not sent; B's job is left as it was.
TEST_F(RemoteJobRoad, ANewJobOfANumberGivenAgainOnAnEmptySpoolIsNotDroppedOnBsWord) {
    pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jobFile()}, "", u1.name,
                                      {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    const std::string said = r.out + r.err, key = "The job \"";
    const size_t at = said.find(key);
    ASSERT_NE(at, std::string::npos) << said << log("A");
    const std::string id = said.substr(at + key.size(), said.find('"', at + key.size()) - at - key.size());
    ASSERT_NE(said.find("has been submitted to cluster \"B\""), std::string::npos) << said << log("B");
    ASSERT_TRUE(waitListed("B", id, true)) << log("B");
    const std::string before = cmd("B", "cvq", {"-l", id + ".0"}).out;

    kill9(mc.schedd("A"));
    const std::string spool = mc.pool("A").dir + "/spool";
    ASSERT_EQ(system(("find '" + spool + "' -mindepth 1 -delete").c_str()), 0);
    const size_t from_b = pool::Pool::logSize(mc.schedd("B"));
    mc.startSchedd("A");
    ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port)) << log("A");

    const auto t0 = std::chrono::steady_clock::now();
    r = pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jobFile("echo another one")}, "", u1.name,
                  {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string again = r.out + r.err;
    // B names the new job by the old one's identifier: the number again.
    EXPECT_NE(again.find("was unable to insert Job " + id + " into"), std::string::npos)
        << again << log("A") << log("B");
    EXPECT_NE(r.status, 0) << again;
    EXPECT_EQ(again.find("has been submitted to cluster"), std::string::npos) << again;
    EXPECT_LT(took, std::chrono::seconds(30)) << again;
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("B"), "is not known here as the job of that identifier held here", 20000, from_b))
        << log("B");
    EXPECT_TRUE(waitMail("A", "The job " + id + " was not sent to cluster B")) << log("A");
    EXPECT_TRUE(waitListed("A", id, false)) << log("A");
    // B's own job is the one it held.
    EXPECT_EQ(before, cmd("B", "cvq", {"-l", id + ".0"}).out);
}

}  // namespace
