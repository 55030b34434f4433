// A job's spool files are put under their names after its submission is
// answered, from the bytes its journal record holds. Jobs answered just
// before the job queue daemon is killed (SIGKILL) come back with both
// files as they were sent when it starts again, and every one of them runs.
// Queue files damaged while the daemon is down lose only the damaged
// records, which the log names.
// A job restored so that ran and ended before its submitter, whose answer
// was lost, asks again whether it was taken, is named as taken.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RoadPool.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/Job.h"

namespace {

// The job queue daemon's answer to a query for the job `id` (`ended`: with
// the extra flag for ended jobs, as a submitter whose answer was lost asks):
// -1 no answer, 0 it names no such job, else 1 + the steps of the job it
// names.
int ask_for_job(const std::string &id, bool ended) {
    CvQueryJobs q;
    std::string text = id;
    char *list[] = {&text[0], nullptr};
    q.setRequest(CvQuery::QUERY_JOBID, list, 0, 0);
    if (ended) q.request().extra_flags |= QueryParms::EXTRA_ENDED;
    for (int i = 0; i < 100; ++i) {
        int count = 0, err = 0;
        Job *found = q.getObjs(CV_DAEMON_SCHEDD, "localhost", &count, &err);
        for (; found; found = q.nextObj())
            if (std::string(found->id().chars()) == id) break;
        const int steps = found ? found->stepCount() : -1;
        q.freeObjs();
        if (err == 0 && steps >= 0) return 1 + steps;
        if (err == 0 || err == CvQuery::NOTHING_TO_REPORT) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
}

class SpoolKillRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        // No machine yet: nothing runs before the kill.
        pool.localStartd = false;
        const std::string why = pool.start(user);
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    std::string spoolFile(const std::string &job, const char *suffix) {
        char b[64];
        snprintf(b, sizeof b, "/spool/job%06d%s", atoi(job.substr(job.rfind('.') + 1).c_str()), suffix);
        return pool.dir + b;
    }
    void killAndStartSchedd() {
        kill(pool.schedd->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
        pool.startSchedd();
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    }
    pool::ThrowawayUser user{"w"};
    pool::RoadPool pool;
};

TEST_F(SpoolKillRoad, JobsAnsweredRightBeforeAKillKeepTheirFilesAndRun) {
    const int jobs = 12, loops = 4;
    std::vector<std::string> texts(jobs), ids(jobs);
    for (int i = 0; i < jobs; ++i) {
        // Each job's file is its own executable, its bytes its own.
        const std::string n = std::to_string(i);
        pool.jobFile(user, "j" + n + ".cmd", "# @ queue\necho ran " + n + " > out" + n + ".txt\n");
        texts[i] = pool::read_file(pool.jobs + "/j" + n + ".cmd");
    }
    std::atomic<int> next(0);
    std::vector<std::thread> submitters;
    for (int l = 0; l < loops; ++l)
        submitters.emplace_back([&] {
            for (int i; (i = next++) < jobs;) {
                pool::CommandResult r = pool::run(
                    pool, "cvsubmit", {pool.jobs + "/j" + std::to_string(i) + ".cmd"}, "", user.name);
                ids[i] = pool::RoadPool::submittedId(r);
            }
        });
    for (auto &t : submitters) t.join();
    // The last answer has just come: kill at once.
    kill(pool.schedd->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    for (int i = 0; i < jobs; ++i) ASSERT_NE(ids[i], "") << "job " << i << " was not submitted";

    pool.startSchedd();
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    for (int i = 0; i < jobs; ++i) {
        EXPECT_EQ(pool::read_file(spoolFile(ids[i], ".ickpt.0")), texts[i]) << ids[i];
        EXPECT_EQ(pool::read_file(spoolFile(ids[i], ".jcf")), texts[i]) << ids[i];
    }
    // Now a machine: every job runs.
    pool.startStartd();
    for (int i = 0; i < jobs; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out" + n + ".txt", "ran " + n + "\n", 120000))
            << ids[i] << " never ran";
    }
}

// The queue files damaged on disk while the daemon is down: one byte
// flipped in the base (job_queue.pag) at a few offsets of its records, and
// one in a journal record that whole records follow. When the daemon starts
// again every acknowledged job whose own record is not the damaged one is
// restored, the log names the jobs that could not be read, and new jobs
// get numbers never given before.
class QueueDamageRoad : public SpoolKillRoad {
  protected:
    void SetUp() override {
        SpoolKillRoad::SetUp();
        spool = pool.dir + "/spool";
    }

    // Submits `n` jobs, four cvsubmit at a time: their ids.
    std::vector<std::string> submit(int n, const std::string &tag) {
        std::vector<std::string> ids(n);
        for (int i = 0; i < n; ++i)
            pool.jobFile(user, tag + std::to_string(i) + ".cmd",
                         "# @ queue\necho " + tag + std::to_string(i) + "\n");
        std::atomic<int> next(0);
        std::vector<std::thread> loops;
        for (int l = 0; l < 4; ++l)
            loops.emplace_back([&] {
                for (int i; (i = next++) < n;)
                    ids[i] = pool.submitAs(user, pool.jobs + "/" + tag + std::to_string(i) + ".cmd");
            });
        for (auto &t : loops) t.join();
        for (const std::string &id : ids) EXPECT_NE(id, "");
        return ids;
    }
    static int number(const std::string &id) { return atoi(id.substr(id.rfind('.') + 1).c_str()); }

    void stopSchedd() {
        kill(pool.schedd->pid, SIGKILL);
        ASSERT_TRUE(pool::Pool::waitExit(*pool.schedd, 5000));
    }
    // Starts the daemon: the log from its start on, once it serves.
    std::string startSchedd() {
        const size_t from = pool::Pool::logSize(*pool.schedd);
        pool.startSchedd();
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT"), 30000));
        return pool::read_file(pool.schedd->log).substr(from);
    }
    void flip(const std::string &file, off_t at) {
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << file;
        unsigned char b = 0;
        ASSERT_EQ(pread(fd, &b, 1, at), 1) << file << " " << at;
        b ^= 0xFF;
        ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
        close(fd);
    }
    // The numbers of "the jobs numbered 3, 5-7 could not be read" lines.
    static std::set<int> namedLost(const std::string &log) {
        std::set<int> out;
        const std::string mark = "the jobs numbered ";
        for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) {
            const char *s = log.c_str() + p + mark.size();
            while (*s >= '0' && *s <= '9') {
                char *e = nullptr;
                const long a = strtol(s, &e, 10);
                long b = a;
                if (*e == '-') b = strtol(e + 1, &e, 10);
                for (long k = a; k <= b; ++k) out.insert(int(k));
                s = e;
                if (s[0] == ',' && s[1] == ' ') s += 2;
            }
        }
        return out;
    }
    // Every job of `ids` is either restored (the log of the start says so)
    // or named lost.
    void expectRestored(const std::string &log, const std::vector<std::string> &ids,
                        const std::string &what) {
        const std::set<int> lost = namedLost(log);
        for (const std::string &id : ids) {
            const bool restored = log.find("Job " + id + " of ") != std::string::npos;
            const bool named = lost.count(number(id)) > 0;
            EXPECT_TRUE(restored != named)
                << what << ": " << id
                << (restored ? " restored and named lost" : " neither restored nor named lost");
        }
    }
    // New jobs get numbers above every number given before.
    void expectFresh(int given, const std::string &what) {
        for (const std::string &id : submit(2, "new")) EXPECT_GT(number(id), given) << what << ": " << id;
    }

    std::string spool;
};

TEST_F(QueueDamageRoad, AByteDamagedInTheBaseLosesOnlyTheJobsWhoseRecordsItHitsAndNamesThem) {
    const std::vector<std::string> ids = submit(20, "b");
    int given = 0;
    for (const std::string &id : ids) given = std::max(given, number(id));
    // A start writes the base anew from the journal: the jobs are in the
    // base when the daemon is stopped again.
    stopSchedd();
    startSchedd();
    stopSchedd();
    const std::string saved = pool.dir + "/saved";
    ASSERT_EQ(system(("cp -a '" + spool + "' '" + saved + "'").c_str()), 0);
    const off_t size = [&] {
        struct stat st;
        return stat((spool + "/job_queue.pag").c_str(), &st) == 0 ? st.st_size : 0;
    }();
    for (off_t at : {off_t(9000), off_t(size / 3), off_t(size / 2), off_t(size - 3000)}) {
        const std::string what = "byte " + std::to_string(at) + " of " + std::to_string(size);
        ASSERT_EQ(system(("rm -rf '" + spool + "' && cp -a '" + saved + "' '" + spool + "'").c_str()), 0);
        flip(spool + "/job_queue.pag", at);
        const std::string log = startSchedd();
        // One flipped byte damages the record it falls in, or the structure
        // around a few records.
        const std::set<int> lost = namedLost(log);
        EXPECT_LE(lost.size(), 4u) << what << "\n" << log;
        std::printf("%s: %zu of %zu jobs named lost\n", what.c_str(), lost.size(), ids.size());
        expectRestored(log, ids, what);
        expectFresh(given, what);
        stopSchedd();
    }
}

TEST_F(QueueDamageRoad, ADamagedJournalRecordIsSkippedAndTheRecordsAfterItAreKept) {
    const std::vector<std::string> ids = submit(20, "j");
    int given = 0;
    for (const std::string &id : ids) given = std::max(given, number(id));
    stopSchedd();
    // The journal's records: magic, op, key, length, checksum (4 bytes
    // each, big-endian), the data padded to four bytes. The arrival of the
    // job numbered 10 (the first put of its key) is damaged in its data.
    const std::string journal = pool::read_file(spool + "/journal.job_queue");
    auto get32 = [&](size_t at) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(journal.data()) + at;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    const int victim = 10;
    size_t damaged = 0, after = 0;
    for (size_t at = 0; at + 20 <= journal.size() && get32(at) == 0xC0A1E5CEu;) {
        const uint32_t op = get32(at + 4), key = get32(at + 8), len = get32(at + 12);
        if (damaged && op == 1) ++after;
        if (!damaged && op == 1 && key == uint32_t(victim)) damaged = at;
        at += 20 + ((len + 3) & ~3u);
    }
    ASSERT_GT(damaged, 0u) << "no record of job " << victim;
    ASSERT_GE(after, 5u) << "records after it";
    flip(spool + "/journal.job_queue", off_t(damaged + 20 + 40));
    const std::string log = startSchedd();
    EXPECT_NE(log.find("damaged bytes at offset " + std::to_string(damaged) +
                       " (seemingly the record of key " + std::to_string(victim) + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("of an unfinished change"), std::string::npos) << log;
    // Only the damaged job may be missing; it is then named in the log line
    // of the damaged record.
    for (const std::string &id : ids) {
        if (number(id) == victim) continue;
        EXPECT_NE(log.find("Job " + id + " of "), std::string::npos) << id << " not restored";
    }
    expectFresh(given, "after the skipped record");
    // What was kept is final: it is all there after another start.
    stopSchedd();
    const std::string again = startSchedd();
    for (const std::string &id : ids) {
        if (number(id) == victim) continue;
        EXPECT_NE(again.find("Job " + id + " of "), std::string::npos) << id << " lost later";
    }
    EXPECT_EQ(again.find("damaged bytes"), std::string::npos) << again;
}

// The submitter asks the daemon by the job's identifier, with the flag for
// ended jobs: the job restored after a kill ran and ended before the
// question came, and the daemon names it without steps from its trace of
// ended jobs (also after another kill). A plain query (cvq) does not list
// it, and a job the daemon never had is not named.
TEST_F(SpoolKillRoad, AJobRestoredThatEndedBeforeTheQuestionIsNamedAsTaken) {
    const std::string id =
        pool.submitAs(user, pool.jobFile(user, "quick.cmd", "# @ queue\necho ran > out.txt\n"));
    ASSERT_NE(id, "");
    setenv("CORV_CONFIG", (pool.dir + "/corv.conf").c_str(), 1);
    EXPECT_EQ(ask_for_job(id, true), 2) << "held, with its one step";

    killAndStartSchedd();
    pool.startStartd();
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out.txt", "ran\n", 120000))
        << pool::read_file(pool.schedd->log);
    ASSERT_TRUE(pool::Pool::waitLog(*pool.schedd, "TERMINATE_JOB: Job " + id + " is terminating.", 60000))
        << pool::read_file(pool.schedd->log);

    EXPECT_EQ(ask_for_job(id, true), 1);
    EXPECT_EQ(ask_for_job(id, false), 0);
    killAndStartSchedd();
    EXPECT_EQ(ask_for_job(id, true), 1);
    EXPECT_EQ(ask_for_job(id.substr(0, id.rfind('.') + 1) + "9999", true), 0);
    unsetenv("CORV_CONFIG");
}

}  // namespace
