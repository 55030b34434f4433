// Corv_schedd as a process: start-up in a spool, refusals of spools it
// cannot use, job arrival, and every acknowledged job back after a kill.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "ScheddPool.h"

namespace {

class ScheddPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeScheddConfig();
    }
    std::string spool() { return pool.dir + "/spool"; }
    static int mode_of(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    pool::ScheddPool pool;
};

TEST_F(ScheddPoolTest, StartsUnderAStrictUmaskWithGroupReadableQueueFiles) {
    mode_t old = umask(077);
    pool::Daemon *d = pool.startSchedd();
    umask(old);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "**          CORV_SCHEDD STARTING UP          **\n"));
    for (const char *f : {"job_queue.dir", "job_queue.pag", "reservation_queue.pag", "fair_share_queue.pag"})
        EXPECT_EQ(mode_of(spool() + "/" + f), 0660) << f;
    EXPECT_TRUE(pool::Pool::waitLog(*d, "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.\n"));
}

// Spools the daemon cannot or must not use end it with status 1 before it
// opens a listener.
TEST_F(ScheddPoolTest, ASpoolThatCannotHoldTheQueueFilesEndsTheDaemon) {
    struct Case {
        const char *what;
        void (*make)(const std::string &spool, const std::string &dir);
    } cases[] = {
        {"missing", [](const std::string &s, const std::string &) { rmdir(s.c_str()); }},
        {"a plain file",
         [](const std::string &s, const std::string &) {
             rmdir(s.c_str());
             pool::write_file(s, "x");
         }},
        {"a link to a directory",
         [](const std::string &s, const std::string &dir) {
             rmdir(s.c_str());
             mkdir((dir + "/real").c_str(), 0700);
             if (symlink((dir + "/real").c_str(), s.c_str()) != 0) {
             }
         }},
        {"writable by everybody", [](const std::string &s, const std::string &) { chmod(s.c_str(), 0777); }},
        {"a queue file that is a link",
         [](const std::string &s, const std::string &dir) {
             if (symlink((dir + "/elsewhere").c_str(), (s + "/reservation_queue.pag").c_str()) != 0) {
             }
         }},
    };
    for (const Case &c : cases) {
        std::string cmd = "rm -rf '" + spool() + "' '" + pool.dir + "/real'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        mkdir(spool().c_str(), 0700);
        c.make(spool(), pool.dir);
        size_t from = pool::Pool::logSize(pool.daemons["schedd"]);
        pool::Daemon *d = pool.startSchedd("schedd", false);
        ASSERT_TRUE(pool::Pool::waitExit(*d)) << c.what;
        EXPECT_TRUE(WIFEXITED(d->status) && WEXITSTATUS(d->status) == 1) << c.what;
        EXPECT_TRUE(pool::Pool::waitLog(
            *d, "RES: LmDaemon::createReservationQueue: Cannot create reservation queue.", 1000, from))
            << c.what;
        EXPECT_FALSE(pool::can_connect(pool.scheddPort())) << c.what;
    }
}

TEST_F(ScheddPoolTest, ASecondDaemonOnTheSameSpoolDoesNotStart) {
    pool::Daemon *first = pool.startSchedd();
    ASSERT_NE(first, nullptr);
    pool.ports["SCHEDD_STREAM_PORT"] = pool::free_port();
    pool.ports["SCHEDD_STATUS_PORT"] = pool::free_port();
    pool.writeScheddConfig();
    // Its own communication directory: only the spool is shared.
    mkdir((pool.dir + "/comm2").c_str(), 0700);
    pool::Daemon *second = pool.startSchedd("second", false, {"-f", "-c", pool.dir + "/comm2"});
    ASSERT_TRUE(pool::Pool::waitExit(*second));
    EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 1);
    EXPECT_TRUE(
        pool::Pool::waitLog(*second, "/spool/journal.reservation_queue is in use by another process", 1000));
    EXPECT_TRUE(pool::Pool::waitLog(
        *second, "RES: LmDaemon::createReservationQueue: Cannot create reservation queue.", 1000));
    EXPECT_EQ(waitpid(first->pid, nullptr, WNOHANG), 0) << "the first daemon went on";
}

// Arrivals are answered 1 only for jobs the daemon keeps; the owner is the
// submitting identity (a job claiming another owner is refused); a job
// with two steps of one id is refused.
TEST_F(ScheddPoolTest, ArrivalsAreStoredUnderTheSubmittersIdentity) {
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto forged = submit::submit_job(pool.scheddPort(), 2, 10000, "mallory");
    EXPECT_EQ(forged->arrived, 0);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "failed security validation. Owner is mallory"));
    // The submitter's own name, as its credential would carry it.
    struct passwd *me = getpwuid(getuid());
    auto a = submit::submit_job(pool.scheddPort(), 2, 10000, me ? me->pw_name : "");
    EXPECT_EQ(a->arrived, 1);
    EXPECT_GT(a->jobid, 0);
    auto twins = submit::submit_job(pool.scheddPort(), 2, 10000, "", true);
    EXPECT_EQ(twins->arrived, 0);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "holds step id"));
    auto b = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_EQ(b->arrived, 1);
    EXPECT_NE(a->jobid, b->jobid);

    // Spool files of a stored job stay at the restart, those of other jobs
    // go, files that are not spool files stay.
    char mine[64], orphan[64];
    snprintf(mine, sizeof mine, "/job%06d.jcf", a->jobid);
    snprintf(orphan, sizeof orphan, "/job%06d.ickpt.0", a->jobid + 1000);
    for (const char *f :
         std::vector<const char *>{mine, orphan, "/jobnotes", "/job0001.jcf", "/job000123.jcf.old"})
        pool::write_file(spool() + f, "x");
    pool::Pool::stop(*d);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> steps = pool.restoredSteps(*d);
    std::set<std::string> got(steps.begin(), steps.end());
    std::string id = a->host + "." + std::to_string(a->jobid);
    EXPECT_EQ(got,
              (std::set<std::string>{id + ".0", id + ".1", b->host + "." + std::to_string(b->jobid) + ".0"}));
    EXPECT_TRUE(pool::Pool::waitLog(*d, "doScanQueueJob: Job " + id + " of root restored.\n"));
    EXPECT_NE(mode_of(spool() + mine), -1);
    EXPECT_EQ(mode_of(spool() + orphan), -1);
    for (const char *f : {"/jobnotes", "/job0001.jcf", "/job000123.jcf.old"})
        EXPECT_NE(mode_of(spool() + f), -1) << f;
    // Numbers given before the restart are not given again.
    auto c = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_GT(c->jobid, b->jobid);
}

// Four senders stream arrivals; the daemon is killed at a random moment
// and restarted on the same spool, twenty times. Every job it acknowledged
// comes back with all its steps, none twice, and no job comes back with
// only some of its steps.
TEST_F(ScheddPoolTest, EveryAcknowledgedJobSurvivesKills) {
    const int steps = 3;
    std::mt19937 rng(12345);
    std::map<std::string, int> acked;  // job id -> round acknowledged
    std::set<int> numbers;
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stop(false);
        std::mutex m;
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&] {
                while (!stop.load()) {
                    auto o = submit::submit_job(pool.scheddPort(), steps, 3000);
                    std::lock_guard<std::mutex> g(m);
                    if (o->jobid > 0) {
                        EXPECT_TRUE(numbers.insert(o->jobid).second)
                            << "job number " << o->jobid << " given twice";
                    }
                    if (o->arrived == 1) acked[o->host + "." + std::to_string(o->jobid)] = round;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 160));
        pool::ScheddPool::kill9(*d);
        stop = true;
        for (auto &t : senders) t.join();
        d = pool.startSchedd();
        ASSERT_NE(d, nullptr) << "round " << round;
        std::map<std::string, int> per_job;
        std::set<std::string> seen;
        for (const std::string &s : pool.restoredSteps(*d)) {
            EXPECT_TRUE(seen.insert(s).second) << "step " << s << " restored twice in round " << round;
            per_job[s.substr(0, s.rfind('.'))]++;
        }
        for (auto &j : per_job) {
            EXPECT_EQ(j.second, steps) << "job " << j.first << " came back partial in round " << round;
            // A job comes back only with its spool.
            char spool[64];
            snprintf(spool, sizeof spool, "/spool/job%06d.ickpt.0",
                     atoi(j.first.substr(j.first.rfind('.') + 1).c_str()));
            EXPECT_EQ(pool::read_file(pool.dir + spool), "#!/bin/sh\necho hello\n")
                << "job " << j.first << " came back without its executable in round " << round;
        }
        for (auto &a : acked)
            EXPECT_EQ(per_job.count(a.first), 1u)
                << "acknowledged job " << a.first << " lost in round " << round;
        if (HasFailure()) break;
    }
    EXPECT_GT(acked.size(), 20u);
}

}  // namespace
