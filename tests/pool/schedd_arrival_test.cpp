// A job's whole arrival at a running Corv_schedd: its executables and job
// command file land in the spool under their names, the job is announced
// to a running Corv_negotiator, and a submitter that goes away in the
// middle of its files leaves neither files nor a job behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "CommandRun.h"
#include "ScheddPool.h"

namespace {

class ScheddArrivalPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeScheddConfig("NEGOTIATOR_DEBUG = D_FULLDEBUG D_QUEUE D_JOB\nSCHEDULER_TYPE = API\n");
    }
    std::string spool() { return pool.dir + "/spool"; }
    std::string name(int n, const char *suffix) {
        char b[64];
        snprintf(b, sizeof b, "/job%06d%s", n, suffix);
        return spool() + b;
    }
    static int mode_of(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    // Starts the job queue daemon and cvsubmit of a job with a large
    // executable, stops the submitter (SIGSTOP) as soon as the executable
    // has begun to arrive, kills the daemon in the middle of the file
    // (SIGKILL) and lets the submitter go on; `partial` and `whole` are the
    // file's names.
    void submitCutInTheFile(pool::RunningCommand &cmd, std::string &partial, std::string &whole) {
        pool::Daemon *d = pool.startSchedd();
        ASSERT_NE(d, nullptr);
        const std::string big = pool.dir + "/big.prog";
        {
            std::ofstream out(big, std::ios::binary);
            std::string block(1 << 20, 'p');
            for (int i = 0; i < 96; ++i) out << block;
        }
        chmod(big.c_str(), 0755);
        pool::write_file(pool.dir + "/big.cmd", "# @ executable = " + big + "\n# @ queue\n");
        cmd = pool::start_command(pool, "cvsubmit", {pool.dir + "/big.cmd"});
        ASSERT_GT(cmd.pid, 0) << cmd.result.err;
        bool arriving = false;
        for (int i = 0; i < 3000 && !arriving; ++i) {
            for (int n = 1; n < 100 && !arriving; ++n) {
                partial = name(n, ".ickpt.0.tmp");
                whole = name(n, ".ickpt.0");
                struct stat st;
                arriving = lstat(partial.c_str(), &st) == 0 && st.st_size > 0;
            }
            if (!arriving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(cmd.pid, SIGSTOP);
        ASSERT_TRUE(arriving) << "the executable never began to arrive";
        ASSERT_EQ(mode_of(whole), -1) << "the executable arrived whole before the daemon could be killed";
        pool::ScheddPool::kill9(*d);
        kill(cmd.pid, SIGCONT);
    }
    pool::ScheddPool pool;
};

TEST_F(ScheddArrivalPool, TheJobsFilesAreSpooledAndTheNegotiatorHearsOfIt) {
    pool::Daemon &cm =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    pool::Daemon *d = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(d, nullptr);
    auto o = std::make_shared<submit::Outcome>();
    o->executables = {"first program\n", std::string(200000, 'x'), "third\n"};
    o->jcf = "# @ executable = first\n# @ queue\n";
    submit::submit_job(pool.scheddPort(), 2, 10000, "", false, o);
    ASSERT_EQ(o->first, 1);
    ASSERT_EQ(o->arrived, 1);
    for (int i = 0; i < 3; ++i) {
        std::string f = name(o->jobid, (".ickpt." + std::to_string(i)).c_str());
        EXPECT_EQ(pool::read_file_when(f, o->executables[i]), o->executables[i]) << f;
        EXPECT_EQ(mode_of(f), 0700) << f;
        EXPECT_EQ(mode_of(f + ".tmp"), -1) << f;
    }
    EXPECT_EQ(pool::read_file_when(name(o->jobid, ".jcf"), o->jcf), o->jcf);
    EXPECT_EQ(mode_of(name(o->jobid, ".jcf")), 0700);
    std::string id = o->host + "." + std::to_string(o->jobid);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "JOB_NEW: Job " + id + " sent to the central manager, answer 1.\n"));
    EXPECT_TRUE(pool::Pool::waitLog(cm, "Job " + id + " is to be put in jobpath Btree\n"));
}

TEST_F(ScheddArrivalPool, ASubmitterThatGoesAwayMidTransferLeavesNothing) {
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto o = std::make_shared<submit::Outcome>();
    o->executables = {"one\n", "two\n", "three\n"};
    o->cut_after = 1;
    submit::submit_job(pool.scheddPort(), 1, 10000, "", false, o);
    EXPECT_EQ(o->first, 1);
    EXPECT_NE(o->arrived, 1);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "JOB_ARRIVED: Cannot receive executables from request.\n"));
    for (const char *suffix : {".ickpt.0", ".ickpt.1", ".ickpt.1.tmp", ".jcf"})
        EXPECT_EQ(mode_of(name(o->jobid, suffix)), -1) << suffix;
    // Still serving; the refused job is gone from the queue file too.
    auto next = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_EQ(next->arrived, 1);
    pool::Pool::stop(*d);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> steps = pool.restoredSteps(*d);
    EXPECT_EQ(steps, std::vector<std::string>{next->host + "." + std::to_string(next->jobid) + ".0"});
}

// A job is stored only with its whole spool: the daemon killed while
// cvsubmit's large executable is still arriving comes back without the
// job and without its files, and cvsubmit said the job was not submitted.
TEST_F(ScheddArrivalPool, KilledWhileALargeExecutableArrivesTheJobIsAbsentAndCvsubmitSaysSo) {
    pool::RunningCommand cmd;
    std::string partial, whole;
    ASSERT_NO_FATAL_FAILURE(submitCutInTheFile(cmd, partial, whole));
    // The submitter, its answer lost, asks the daemon started again, which
    // does not hold the job.
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    pool::CommandResult r = pool::finish_command(cmd, 90000);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("asked again, does not hold the job"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cvsubmit: 2512-051 This job has not been submitted to Corvane.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.out;
    EXPECT_TRUE(pool.restoredSteps(*d).empty());
    EXPECT_EQ(mode_of(partial), -1);
    EXPECT_EQ(mode_of(whole), -1);
    // The daemon goes on taking jobs, under numbers it never gave.
    auto next = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_EQ(next->arrived, 1);
}

// The same with a daemon that does not come back: the submitter cannot
// learn what became of the job, says so, names it and how to look for it,
// and ends with its own exit code, not 2512-051.
TEST_F(ScheddArrivalPool, AnAnswerLostWithTheDaemonGoneIsOfUnknownOutcome) {
    pool::RunningCommand cmd;
    std::string partial, whole;
    ASSERT_NO_FATAL_FAILURE(submitCutInTheFile(cmd, partial, whole));
    pool::CommandResult r = pool::finish_command(cmd, 120000);
    EXPECT_EQ(r.status, 110) << r.err;
    EXPECT_NE(r.err.find("could not be asked again within 60 seconds: the job "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("may or may not have been submitted. Look for it with \"cvq "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("2512-051"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.out;
}

// A job stored without its executable (written by an older daemon, or
// whose spool was damaged) is dropped at start-up with a line of its own.
TEST_F(ScheddArrivalPool, AStoredJobWithoutItsExecutableIsDiscardedAtStartUp) {
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto kept = submit::submit_job(pool.scheddPort(), 1);
    auto lost = submit::submit_job(pool.scheddPort(), 1);
    ASSERT_EQ(kept->arrived, 1);
    ASSERT_EQ(lost->arrived, 1);
    // A start replays the journal (which holds the small files too) and
    // empties it; only then is the file gone for good.
    pool::Pool::stop(*d);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    pool::Pool::stop(*d);
    ASSERT_EQ(unlink(name(lost->jobid, ".ickpt.0").c_str()), 0);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    const std::string lost_id = lost->host + "." + std::to_string(lost->jobid);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Job " + lost_id + " is stored without its spool file " +
                                            name(lost->jobid, ".ickpt.0") + "; the job is discarded.\n"));
    EXPECT_EQ(pool.restoredSteps(*d),
              std::vector<std::string>{kept->host + "." + std::to_string(kept->jobid) + ".0"});
    EXPECT_EQ(mode_of(name(lost->jobid, ".jcf")), -1);
    // Gone for good: not there after the next start either.
    pool::Pool::stop(*d);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pool.restoredSteps(*d),
              std::vector<std::string>{kept->host + "." + std::to_string(kept->jobid) + ".0"});
}

// A job may only take a number this daemon gave and no stored job holds:
// another job's number would overwrite that job's record.
TEST_F(ScheddArrivalPool, AJobNumberIsNotTakenTwice) {
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto first = submit::submit_job(pool.scheddPort(), 2);
    ASSERT_EQ(first->arrived, 1);
    for (int number : {first->jobid, first->jobid + 5000}) {
        auto thief = std::make_shared<submit::Outcome>();
        thief->force_number = number;
        submit::submit_job(pool.scheddPort(), 1, 10000, "", false, thief);
        EXPECT_EQ(thief->first, 0) << number;
    }
    EXPECT_TRUE(pool::Pool::waitLog(*d, "which this daemon did not give or another job holds"));
    pool::Pool::stop(*d);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    std::string id = first->host + "." + std::to_string(first->jobid);
    std::vector<std::string> steps = pool.restoredSteps(*d);
    EXPECT_EQ(steps, (std::vector<std::string>{id + ".0", id + ".1"}));
}

TEST_F(ScheddArrivalPool, WithoutACentralManagerTheJobStaysAndTheReportIsDropped) {
    pool.writeScheddConfig("", false);
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto o = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_EQ(o->arrived, 1);
    EXPECT_TRUE(pool::Pool::waitLog(
        *d, "2539-436 Cannot find central manager.\n\tUnable to queue command (7) to central manager.\n"));
}

}  // namespace

namespace {

// A job's cluster input files are copied as its owner before the job is
// answered; a copy that fails ends the arrival with 2 and the reason, and
// leaves no job behind. The jobs here are root's (the test's connection),
// and the user proxy does no work as root: the copy is refused before any
// file is opened. (The copies themselves: tests/schedd/userproxy_test.cpp.)
class ClusterInputFilesPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeScheddConfig("BIN = " + std::string(CV_BINARY_DIR) + "/nodetools\n");
        d = pool.startSchedd();
        ASSERT_NE(d, nullptr);
    }
    std::shared_ptr<submit::Outcome> submit(const std::vector<std::string> &files) {
        auto o = std::make_shared<submit::Outcome>();
        o->routing.input_files = files;
        submit::submit_job(pool.scheddPort(), 1, 10000, "", false, o);
        return o;
    }
    pool::ScheddPool pool;
    pool::Daemon *d = nullptr;
};

TEST_F(ClusterInputFilesPool, ARootJobsFilesAreNotCopied) {
    const std::string src = pool.dir + "/input.dat", dst = pool.dir + "/staged.dat";
    pool::write_file(src, "input bytes\n");
    chmod(src.c_str(), 0640);
    auto o = submit({src + ", " + dst});
    ASSERT_EQ(o->first, 1);
    ASSERT_EQ(o->arrived, 2) << o->error_text;
    EXPECT_NE(o->error_text.find("2539-887 The cvuserproxy child process cannot continue on"),
              std::string::npos)
        << o->error_text;
    EXPECT_NE(o->error_text.find("the proxy does not work as root"), std::string::npos) << o->error_text;
    struct stat st;
    EXPECT_NE(stat(dst.c_str(), &st), 0);
}

TEST_F(ClusterInputFilesPool, AFileThatCannotBeCopiedEndsTheArrivalWithTheReason) {
    const std::string missing = pool.dir + "/no-such-input";
    auto o = submit({missing + "," + pool.dir + "/staged.dat"});
    ASSERT_EQ(o->first, 1);
    ASSERT_EQ(o->arrived, 2);
    EXPECT_NE(o->error_text.find("2539-887 The cvuserproxy child process cannot continue on"),
              std::string::npos)
        << o->error_text;
    char b[64];
    snprintf(b, sizeof b, "/spool/job%06d.jcf", o->jobid);
    EXPECT_TRUE(pool::Pool::waitLog(
        *d, "TERMINATE_JOB: Job " + o->host + "." + std::to_string(o->jobid) + " is terminating.\n"));
    struct stat st;
    EXPECT_NE(stat((pool.dir + b).c_str(), &st), 0);
}

}  // namespace
