// Checkpoint orders (94) to Corv_master: the helper program beside the
// configured starter runs as the job's owner, from an argument vector, in
// a process group of its own, and its start and end reach the reply host's
// execution daemon (a fake one, recording 93); orders the master must not
// run are answered with 2512-753; an abort interrupts the first helper of
// the step. The helper here is a script that acts by the job id it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../TestUser.h"
#include "tests/support/StartdPeers.h"
#include "MasterPool.h"
#include "cvapi/model/CkptParms.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "master/MasterCkpt.h"

using master_test::MasterPool;

namespace {

// ---------------------------------------------------------------- rules

TEST(MasterCkptRules, TheHelpersCommandLineByKindAndTheNewerCheckpoint) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/cvckpt.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = dir;
    SavoplexCkptParms p;
    p.savoplex_job_id = "ckjob.7";
    p.ckpt_path = path.c_str();
    struct Case {
        int kind;
        // Only the last case carries a content, and it has to stay last: nothing removes ckpt_1
        // between the cases, so a case after it would also find the file and be sent to ckpt_0.
        const char *newer;  // content of ckpt_1 before, null: none
        std::vector<std::string> argv;
    } cases[] = {
        {1, nullptr, {"/bin/dir/cv_kivo-checkpoint", "ckjob.7", path + "/ckpt_1"}},
        {0, nullptr, {"/bin/dir/cv_kivo-checkpoint", "ckjob.7", path + "/ckpt_1"}},
        {5, nullptr, {"/bin/dir/cv_kivo-checkpoint", "ckjob.7", path + "/ckpt_1", "-k"}},
        {2, nullptr, {"/bin/dir/cv_kivo-checkpoint", "ckjob.7", path + "/ckpt_1", "-k"}},
        // ckpt_1 holds the newer complete checkpoint: the next one goes to 0.
        {1, "time 100\n", {"/bin/dir/cv_kivo-checkpoint", "ckjob.7", path + "/ckpt_0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        if (c.newer) pool::write_file(path + "/ckpt_1", c.newer);
        p.ckpt_kind = c.kind;
        std::vector<string> got = master_ckpt_command(string("/bin/dir/cv_kivo-checkpoint"), p);
        std::vector<std::string> words;
        // The product's own string class is turned into std::string here so that the whole vector
        // can be compared, and printed on a failure, in one step.
        for (const string &w : got) words.push_back(w.chars());
        EXPECT_EQ(words, c.argv);
    }
    // rmdir takes an empty directory only, so the one file the last case wrote goes first.
    unlink((path + "/ckpt_1").c_str());
    rmdir(dir);
}

TEST(MasterCkptRules, OrdersThatCannotRunAreNamed) {
    Credential user, root;
    user.setUserName("corvtest");
    user.setUid(1234);
    root.setUserName("root");
    root.setUid(0);
    struct Case {
        const char *what;
        // Flags handed on to master_ckpt_check: whether the order could be read, and whether the
        // host to reply to is known. Each refused case spoils one thing against the first case, so
        // the reason found is the one that belongs to it; the abort without a job id changes the
        // kind as well.
        int received, known;
        const char *step, *jobid, *path;
        // Null stands for an order without an owner. That refuses a checkpoint of kind 1 but not
        // an abort (kind 6), which also passes without a path; an abort still needs its job id.
        const Credential *cred;
        int kind;
        const char *reason;  // empty: it runs
    } cases[] = {
        {"runs", 1, 1, "h.1.0", "ckjob.1", "/ck", &user, 1, ""},
        {"unreadable", 0, 1, "h.1.0", "ckjob.1", "/ck", &user, 1, "Unable to receive CkptParms object."},
        {"no step", 1, 1, "", "ckjob.1", "/ck", &user, 1, "Unable to receive job step id."},
        {"unknown reply host", 1, 0, "h.1.0", "ckjob.1", "/ck", &user, 1,
         "Unable to receive requesting machine."},
        {"no job id", 1, 1, "h.1.0", "", "/ck", &user, 1, "Unable to receive SavoPlex jobid."},
        {"no job id, abort", 1, 1, "h.1.0", "", "/ck", &user, 6, "Unable to receive SavoPlex jobid."},
        {"an option for a job id", 1, 1, "h.1.0", "-rf", "/ck", &user, 1,
         "The SavoPlex jobid is not a valid name."},
        {"a line break", 1, 1, "h.1.0", "a\nb", "/ck", &user, 1, "The SavoPlex jobid is not a valid name."},
        {"relative path", 1, 1, "h.1.0", "ckjob.1", "ck", &user, 1,
         "The checkpoint path is not an absolute path."},
        {"root", 1, 1, "h.1.0", "ckjob.1", "/ck", &root, 1, "The checkpoint helper is not run as root."},
        {"no owner", 1, 1, "h.1.0", "ckjob.1", "/ck", nullptr, 1,
         "Unable to receive the owner's credential."},
        {"an abort needs no owner", 1, 1, "h.1.0", "ckjob.1", "", nullptr, 6, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SavoplexCkptParms p;
        p.step_id = c.step;
        p.savoplex_job_id = c.jobid;
        p.ckpt_path = c.path;
        p.ckpt_kind = c.kind;
        p.setCredential(c.cred);
        EXPECT_STREQ(master_ckpt_check(c.received, p, c.known).chars(), c.reason);
    }
}

// ---------------------------------------------------------------- a master

// What the fake execution daemon was told.
struct Report {
    std::string step;
    // The state from the peer's record. The tests see 1 for a helper's start, 3 for its end and 4
    // for an order that was refused.
    int event = -1;
    // The helper's exit status, or -1 when a signal ended it; the signal's number is then found
    // only in the text.
    int rc = 0;
    std::string text;
};

// Runs a real Corv_master against a fake execution daemon that lives in the test's own process.
// Orders go to the master's stream port through order(), the helper script leaves its traces under
// `out`, and the master's answers are collected by `startd`, where reports() picks them out by
// step. Tests therefore wait for a report or a mark file before they look at anything, and use
// step ids of their own to keep the answers apart.
class MasterCkpt : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, but TearDown
        // still runs, so it must not count on `startd` or `master` being set.
        if (geteuid() != 0) GTEST_SKIP() << "Corv_master runs as root";
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // The orders are sent from this process, so it has to use the same munged as the master.
        // TearDown takes the setting back before the pool member is destroyed.
        cv_munge_set_socket(pool.munge.socketPath().chars());
        // The helper beside the starter program, where the job's owner
        // reaches it; what it saw goes to a directory every user may write.
        chmod(pool.dir.c_str(), 0755);
        kbin = pool.dir + "/kbin";
        out = pool.dir + "/out";
        mkdir(kbin.c_str(), 0755);
        mkdir(out.c_str(), 0777);
        // The mode given to mkdir is cut by the umask (0777 becomes 0755 under 022), and the
        // helper, running as the job's owner, could then not write here.
        chmod(out.c_str(), 0777);
        // The master looks for the helper in the directory of the configured starter, so a copy of
        // the fake daemon is put there under the starter's name to make kbin that directory.
        pool::write_file(kbin + "/Corv_starter", pool::read_file(MasterPool::bin("tests/cv_fakedaemon")));
        chmod((kbin + "/Corv_starter").c_str(), 0755);
        // The start of the job id selects the ending; an id that matches no pattern exits with 3.
        // The slow and late cases put sleep in the background and wait for it because a shell runs
        // a trap only after a foreground command ends, while wait is interrupted at once. They
        // touch the mark after the trap is set, so a signal sent once the mark exists is caught.
        // hold replaces the shell by sleep, so that SIGTERM kills the helper itself. orphan leaves
        // a sleep that still holds the output pipes.
        pool::write_file(kbin + "/cv_kivo-checkpoint",
                         "#!/bin/sh\n"
                         "o=" +
                             out +
                             "/$1\n"
                             "echo \"uid $(id -u)\" > $o.run\n"
                             "echo \"args $*\" >> $o.run\n"
                             "echo \"pid $$ pgid $(cut -d' ' -f5 /proc/$$/stat)\" >> $o.run\n"
                             "echo \"log ${CV_KIVO_LOG:-none}\" >> $o.run\n"
                             "case $1 in\n"
                             "ok*) exit 0;;\n"
                             "fail*) echo \"no checkpoint of $1\" >&2; exit 2;;\n"
                             "sig*) kill -KILL $$;;\n"
                             "slow*) trap 'kill $! 2>/dev/null; echo \"$1 interrupted\" >&2; exit 1' INT\n"
                             "  touch $o.waiting; sleep 60 & wait $!; exit 0;;\n"
                             "hold*) touch $o.waiting; exec sleep 60;;\n"
                             "late*) trap 'sleep 1; echo \"$1 stopped\" >&2; exit 9' TERM\n"
                             "  touch $o.waiting; sleep 60 & wait $!; exit 0;;\n"
                             "orphan*) echo \"$1 left a child\" >&2; sleep 60 & exit 4;;\n"
                             "esac\nexit 3\n");
        chmod((kbin + "/cv_kivo-checkpoint").c_str(), 0755);
        // configure() puts this text after its own STARTER line, so the test depends on the later
        // entry winning. With both daemons switched off, the master leaves the execution daemon's
        // port to the fake peer.
        pool.configure("STARTER = " + kbin +
                       "/Corv_starter\nSTARTD_RUNS_HERE = false\nSCHEDD_RUNS_HERE = false\n"
                       "MASTER_DEBUG = D_FULLDEBUG D_CKPT\n");
        // Started with -f by default, the master stays a child of the test, which lets the stop
        // test wait for its exit.
        master = &pool.startMaster();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("MASTER_STREAM_PORT"))) << pool.out();
        // The execution daemon of the reply host, listening only once the
        // master has checked its ports.
        startd.reset(new pool::FakePeer(pool.port("STARTD_STREAM_PORT")));
        ASSERT_TRUE(startd->ok());
    }
    void TearDown() override { cv_munge_set_socket(nullptr); }

    // True means that the order was sent, not that the master accepted it. `uid` counts only
    // together with a name: order("h.3.1", "-okdash", 1, 0, "") still goes out with the test
    // user's uid and gid, while the name "root" with uid 0 sends root's.
    bool order(const std::string &step, const std::string &jobid, int kind = 1, uid_t uid = 0,
               const std::string &name = "", int limit_exceeded = 0) {
        pool::StartdClient c(pool.port("MASTER_STREAM_PORT"));
        return c.send(94, [&](CvStream &s) {
            SavoplexCkptParms p(3);
            p.step_id = step.c_str();
            // The reply host is this machine, where the fake execution daemon listens, so the
            // reports come back to the test.
            p.origin_host = pool.host.c_str();
            p.ckpt_kind = kind;
            p.savoplex_job_id = jobid.c_str();
            p.ckpt_path = out.c_str();
            p.limit_exceeded = limit_exceeded != 0;
            // These two limits come back in the text of an abort for an overrun: "Soft limit 10,
            // Hard limit 20".
            p.step_ckpt_limit.set_hard(20);
            p.step_ckpt_limit.set_soft(10);
            Credential cred;
            cred.setUserName(string(name.empty() ? user.name.c_str() : name.c_str()));
            cred.setUid(name.empty() ? user.uid : uid);
            cred.setGid(name.empty() ? user.gid : 0);
            p.setCredential(&cred);
            Element *e = &p;
            return Element::route_encode(s, e) != 0;
        });
    }
    // Reports keep the order in which the peer recorded them, so for a step with a single helper
    // index 0 is the start and index 1 the end. Only the last message of a report is kept.
    std::vector<Report> reports(const std::string &step) {
        std::vector<Report> r;
        for (const pool::Received &x : startd->received())
            if (x.code == 93 && x.step == step)
                r.push_back({x.step, x.state, x.exit_status, x.messages.empty() ? "" : x.messages.back()});
        return r;
    }
    // Waits for at least n reports, so a test that needs an exact number checks it afterwards.
    // Only the sleeps are counted: 15000 ms makes 750 tries, 20 ms apart.
    bool waitReports(const std::string &step, size_t n, int ms = 15000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (reports(step).size() >= n) return true;
            usleep(20000);
        }
        return false;
    }
    std::string seen(const std::string &jobid) { return pool::read_file(out + "/" + jobid + ".run"); }
    // The process group the helper for `jobid` ran in, or -1.
    int group(const std::string &jobid) {
        const std::string run = seen(jobid);
        const size_t at = run.find("pid ");
        int pid = -1, pgid = -1;
        if (at != std::string::npos) sscanf(run.c_str() + at, "pid %d pgid %d", &pid, &pgid);
        // Callers signal the group only when this is above 1: kill(-pgid) with 1 would reach every
        // process that root may signal, and with 0 the test's own group.
        return pgid;
    }
    bool waitMark(const std::string &jobid) {
        const std::string mark = out + "/" + jobid + ".waiting";
        // 750 tries of 20 ms, about 15 seconds; the access after the loop tells a mark that came
        // from a wait that ran out.
        for (int i = 0; i < 750 && access(mark.c_str(), F_OK) != 0; i++) usleep(20000);
        return access(mark.c_str(), F_OK) == 0;
    }

    // Members are destroyed in reverse order, so the fake peer goes before the pool, whose
    // destructor ends a master that still runs.
    MasterPool pool;
    testutil::TestUser user;
    // A pointer because the peer must not take its port in the constructor: it is made in SetUp,
    // after the master is up.
    std::unique_ptr<pool::FakePeer> startd;
    // Points to an entry the pool keeps; the pool stops it, not the fixture.
    pool::Daemon *master = nullptr;
    std::string kbin, out;
};

TEST_F(MasterCkpt, TheHelperRunsAsTheOwnerInItsOwnGroupAndItsEndIsReported) {
    ASSERT_TRUE(order("h.1.0", "ok1"));
    ASSERT_TRUE(waitReports("h.1.0", 2)) << pool::read_file(master->log);
    std::vector<Report> r = reports("h.1.0");
    EXPECT_EQ(r[0].event, 1);
    EXPECT_EQ(r[1].event, 3);
    EXPECT_EQ(r[1].rc, 0);
    const std::string run = seen("ok1");
    EXPECT_NE(run.find("uid " + std::to_string(user.uid) + "\n"), std::string::npos) << run;
    // `out` holds no ckpt_1 yet, so the first slot is chosen.
    EXPECT_NE(run.find("args ok1 " + out + "/ckpt_1\n"), std::string::npos) << run;
    size_t at = run.find("pid ");
    ASSERT_NE(at, std::string::npos);
    int pid = 0, pgid = 0;
    sscanf(run.c_str() + at, "pid %d pgid %d", &pid, &pgid);
    // A process whose pid equals its group id leads that group.
    EXPECT_EQ(pid, pgid) << "a process group of its own";
    // The log file's name ends in the helper's own pid, so it can only be checked with the pid the
    // script wrote down.
    EXPECT_NE(run.find("log " + pool.dir + "/log/ckptlog." + std::to_string(pid) + "\n"), std::string::npos)
        << run;
    EXPECT_NE(pool::read_file(master->log)
                  .find("CKPT: Invoking \"" + kbin + "/cv_kivo-checkpoint ok1 " + out + "/ckpt_1\"."),
              std::string::npos);
}

TEST_F(MasterCkpt, TheHelpersEndingsGiveTheirReturnCodesAndTexts) {
    struct Case {
        const char *jobid;
        int kind;
        int rc;
        const char *text;
    } cases[] = {
        {"fail1", 1, 2, "no checkpoint of fail1"},
        {"sig1", 5, -1,
         "2512-841 Checkpoint operation failed because the process initiating the checkpoint "
         "terminated abnormally (exit code = 0 signal = 9)."},
        {"other", 1, 3, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jobid);
        // A step id for each case, h.2.0 to h.2.2, so that index 1 below is this case's end and
        // not a report of the case before.
        const std::string step = "h.2." + std::to_string(n++);
        ASSERT_TRUE(order(step, c.jobid, c.kind));
        ASSERT_TRUE(waitReports(step, 2)) << pool::read_file(master->log);
        Report end = reports(step)[1];
        EXPECT_EQ(end.event, 3);
        EXPECT_EQ(end.rc, c.rc);
        EXPECT_NE(end.text.find(c.text), std::string::npos) << end.text;
    }
    EXPECT_NE(seen("sig1").find(" -k\n"), std::string::npos) << "kind 5 adds -k";
}

// The execution daemon serves its connections side by side and needs a
// checkpoint's start before its end (the start sets its time limits going,
// the end stops them): both reach it in that order also when it is slow to
// serve the connection the start came on.
TEST_F(MasterCkpt, TheStartReachesThePeerBeforeTheEndWhateverItServesFirst) {
    // fail7 exits at once, so its end is due while the peer still holds the connection that
    // brought the start.
    startd->holdFirstConnection(2000);
    ASSERT_TRUE(order("h.7.0", "fail7"));
    ASSERT_TRUE(waitReports("h.7.0", 2)) << pool::read_file(master->log);
    std::vector<int> events;
    for (const Report &r : reports("h.7.0")) events.push_back(r.event);
    EXPECT_EQ(events, (std::vector<int>{1, 3}));
}

// The end report follows the helper's end, not the end of its output: a
// child the helper left behind still holds the pipes.
TEST_F(MasterCkpt, AHelperThatLeavesAChildIsReportedWhenItEnds) {
    ASSERT_TRUE(order("h.5.0", "orphan1"));
    // The child sleeps for 60 seconds, so a master that waited for the pipes to close would miss
    // these 10. The result is asserted only after the child is killed, so that a failure leaves no
    // process behind.
    const bool ended = waitReports("h.5.0", 2, 10000);
    const int pgid = group("orphan1");
    // The helper has ended by now, but its child is still in the group and can be reached through
    // the group's id.
    if (pgid > 1) kill(-pgid, SIGKILL);
    ASSERT_TRUE(ended) << pool::read_file(master->log);
    Report end = reports("h.5.0")[1];
    EXPECT_EQ(end.event, 3);
    EXPECT_EQ(end.rc, 4);
    EXPECT_NE(end.text.find("orphan1 left a child"), std::string::npos) << end.text;
}

// A master that stops sends SIGTERM to the running helpers and reports
// their ends before it exits: one the signal ends, one that takes a second
// to end on its own.
TEST_F(MasterCkpt, AStoppingMasterEndsTheHelpersAndReportsTheirEnds) {
    ASSERT_TRUE(order("h.6.0", "hold1"));
    ASSERT_TRUE(order("h.6.1", "late1"));
    // Without the marks SIGTERM could come before late1 has set its trap, and it would then die of
    // the signal instead of exiting with 9.
    for (const char *id : {"hold1", "late1"}) ASSERT_TRUE(waitMark(id)) << pool::read_file(master->log);
    ASSERT_TRUE(waitReports("h.6.0", 1));
    ASSERT_TRUE(waitReports("h.6.1", 1));
    kill(master->pid, SIGTERM);
    ASSERT_TRUE(pool::Pool::waitExit(*master, 20000));
    const int pgid = group("late1");
    // late1's trap does not end the sleep it started in the background, so the rest of its group
    // is cleared here.
    if (pgid > 1) kill(-pgid, SIGKILL);
    ASSERT_TRUE(waitReports("h.6.0", 2, 5000)) << pool::read_file(master->log);
    Report end = reports("h.6.0")[1];
    EXPECT_EQ(end.event, 3);
    // hold1 has become sleep and dies of signal 15, which gives -1; late1 catches the same signal,
    // takes a second and gives its own status, 9.
    EXPECT_EQ(end.rc, -1);
    EXPECT_NE(end.text.find("2512-841"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("signal = 15"), std::string::npos) << end.text;
    ASSERT_TRUE(waitReports("h.6.1", 2, 5000)) << pool::read_file(master->log);
    end = reports("h.6.1")[1];
    EXPECT_EQ(end.event, 3);
    EXPECT_EQ(end.rc, 9);
    EXPECT_NE(end.text.find("late1 stopped"), std::string::npos) << end.text;
}

TEST_F(MasterCkpt, OrdersForRootOrWithAnUnsafeIdRunNothingAndAreAnswered) {
    struct Case {
        const char *step, *jobid;
        uid_t uid;
        const char *name;
    } cases[] = {{"h.3.0", "okroot", 0, "root"}, {"h.3.1", "-okdash", 0, ""}};
    // The first order is refused for its owner, root. The second goes out for the test user, so it
    // is the leading dash of the job id that refuses it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(order(c.step, c.jobid, 1, c.uid, c.name));
        ASSERT_TRUE(waitReports(c.step, 1)) << pool::read_file(master->log);
        Report r = reports(c.step)[0];
        EXPECT_EQ(r.event, 4);
        EXPECT_NE(r.text.find("2512-753 Checkpoint of job step " + std::string(c.step) + " failed"),
                  std::string::npos)
            << r.text;
        EXPECT_EQ(seen(c.jobid), "") << "nothing ran";
    }
    // A refused abort is not answered at all.
    ASSERT_TRUE(order("h.3.2", "", 6));
    // An order that does run, sent after the abort: once its start and end are in, the master has
    // had time to answer the abort as well.
    ASSERT_TRUE(order("h.3.3", "okafter"));
    ASSERT_TRUE(waitReports("h.3.3", 2));
    EXPECT_TRUE(reports("h.3.2").empty());
    EXPECT_EQ(reports("h.3.1").size(), 1u);
}

TEST_F(MasterCkpt, AnAbortInterruptsOnlyTheFirstHelperOfTheStep) {
    for (const char *id : {"slowA", "slowB"}) {
        ASSERT_TRUE(order("h.4.0", id));
        // slowA has to be running before slowB is ordered, or it would not be certain which helper
        // is the first of the step.
        ASSERT_TRUE(waitMark(id)) << pool::read_file(master->log);
    }
    // The first, for an overrun of the time limit: the soft-limit text.
    ASSERT_TRUE(order("h.4.0", "slowA", 6, 0, "", 1));
    ASSERT_TRUE(waitReports("h.4.0", 3)) << pool::read_file(master->log);
    // Two helpers share this step: the first two reports are their starts, and index 2 is the
    // first end.
    std::vector<Report> r = reports("h.4.0");
    EXPECT_EQ(r[2].event, 3);
    EXPECT_EQ(r[2].rc, 1);
    EXPECT_NE(r[2].text.find("Soft"), std::string::npos) << r[2].text;
    EXPECT_NE(r[2].text.find("limit exceeded. Soft limit 10, Hard limit 20"), std::string::npos) << r[2].text;
    // Gives a wrongly interrupted slowB time to report its end; its trap would exit at once.
    usleep(300000);
    EXPECT_EQ(reports("h.4.0").size(), 3u) << "the second still runs";
    // The second, without the mark: its own standard error.
    ASSERT_TRUE(order("h.4.0", "slowB", 6));
    ASSERT_TRUE(waitReports("h.4.0", 4)) << pool::read_file(master->log);
    r = reports("h.4.0");
    EXPECT_EQ(r[3].rc, 1);
    // The text comes from the script's INT trap, which also exits with the 1 checked above.
    EXPECT_NE(r[3].text.find("slowB interrupted"), std::string::npos) << r[3].text;
}

}  // namespace
