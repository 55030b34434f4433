// The job queue daemon's spool on a small file system of its own (a tmpfs
// with a size limit the test mounts over the pool's spool directory and
// takes away again), filled while jobs arrive, and spool files damaged on
// disk. Every program is real: cvsubmit as a throwaway user, the daemons,
// the starter that runs the job file.
//
// A job acknowledged while its files cannot be written is held, with the
// reason in cvq -s, and runs its own bytes once there is room again; the
// administrators get one mail when the spool becomes unusable and one
// when it is usable again, whatever the number of arrivals meanwhile. A
// spool executable whose bytes differ from the ones it arrived with is
// written again from the journal while the journal has them (several jobs
// share one file of the same bytes), and otherwise never runs: its step
// is held.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MailCapture.h"
#include "RoadPool.h"

namespace {

// The output of `cksum` for the file: what the job writes of its own file.
std::string cksum_of(const std::string &path) {
    FILE *p = popen(("cksum < '" + path + "'").c_str(), "r");
    if (!p) return "";
    char buf[128] = {0};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    return out;
}

size_t count_with(const std::vector<std::string> &mails, const std::string &part) {
    size_t n = 0;
    for (const std::string &m : mails) n += m.find(part) != std::string::npos;
    return n;
}

class SpoolRoad : public ::testing::Test {
  protected:
    // `room`: the size of the spool's own file system ("" for the pool's
    // directory as it is).
    void startPool(const std::string &room, bool startd = true, const std::string &extra = "") {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        spool = pool.dir + "/spool";
        if (!room.empty()) {
            if (mount("tmpfs", spool.c_str(), "tmpfs", 0, ("size=" + room + ",mode=0700").c_str()) != 0)
                GTEST_SKIP() << "cannot mount a tmpfs on the spool: " << strerror(errno);
            mounted = true;
        }
        pool.localStartd = startd;
        const std::string why =
            pool.start(user, "SCHEDD_INTERVAL = 120\nMAIL_PROGRAM = " + std::string(CV_SOURCE_DIR) +
                                 "/tests/tools/capture-mail\n" + extra);
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        // Again with its timers divided: its spool check comes every 3
        // seconds, and two spool mails are at least 15 seconds apart.
        restartSchedd();
    }
    void restartSchedd() {
        pool::Pool::stop(*pool.schedd);
        pool.schedd = &pool.Pool::start("schedd", "schedd/Corv_schedd", "ScheddLog",
                                        {"-f", "-c", pool.dir + "/comm"}, {{"CV_TEST_TIMER_DIVISOR", "40"}});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("SCHEDD_STREAM_PORT")));
    }
    void TearDown() override {
        if (!filler.empty()) unlink(filler.c_str());
        for (auto &d : pool.daemons) pool::Pool::stop(d.second);
        if (mounted) umount2(spool.c_str(), MNT_DETACH);
    }
    // Fills the spool's file system to the last byte.
    void fill() {
        filler = spool + "/filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(1 << 20, 'f');
        for (size_t n = block.size(); n > 0; n /= 2)
            while (write(fd, block.data(), n) == ssize_t(n)) {
            }
        close(fd);
    }
    // A job file of its own bytes (about `pad` bytes long) that writes
    // "ran <cksum of itself>" to out<n>.txt.
    std::string jobFile(const std::string &n, size_t pad) {
        std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>()(n + pool.dir)));
        std::string text =
            "# @ wall_clock_limit = 10:00\n# @ queue\necho ran $(cksum < \"$0\") > out" + n + ".txt\n# ";
        for (size_t i = 0; i < pad; ++i) text += static_cast<char>('a' + rng() % 26);
        text += "\n";
        return pool.jobFile(user, "j" + n + ".cmd", text);
    }
    std::string submit(const std::string &file) {
        pool::CommandResult r = pool::run(pool, "cvsubmit", {file}, "", user.name);
        return pool::RoadPool::submittedId(r);
    }
    std::string spoolName(const std::string &id, const char *suffix) {
        char b[64];
        snprintf(b, sizeof b, "/job%06d%s", atoi(id.substr(id.rfind('.') + 1).c_str()), suffix);
        return spool + b;
    }
    // Ticks of the job queue daemon's spool check after `from`.
    int ticks(size_t from) {
        const std::string log = pool::read_file(pool.schedd->log);
        int n = 0;
        for (size_t p = log.find("check spool for LmDaemon", from); p != std::string::npos;
             p = log.find("check spool for LmDaemon", p + 1))
            ++n;
        return n;
    }
    bool waitTicks(size_t from, int n, int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (ticks(from) < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ticks(from) >= n;
    }

    pool::ThrowawayUser user{"p"};
    pool::RoadPool pool;
    pool::MailCapture mail{pool.dir};
    std::string spool, filler;
    bool mounted = false;
};

// The hold and its release go through the central manager: under the
// default scheduler and under BACKFILL.
class SpoolRoadSchedulers : public SpoolRoad, public ::testing::WithParamInterface<const char *> {};

// The pool for a test, which ends there when the pool could not start or
// was skipped (a skip in startPool does not leave the test by itself).
#define START_POOL(...)                                  \
    do {                                                 \
        ASSERT_NO_FATAL_FAILURE(startPool(__VA_ARGS__)); \
        if (IsSkipped()) return;                         \
    } while (0)

TEST_P(SpoolRoadSchedulers, AJobWhoseFilesCannotBeWrittenIsHeldAndRunsItsOwnBytesWhenThereIsRoom) {
    START_POOL("24m", true, GetParam());
    // A first job: the journal has its room from now on.
    const std::string first = jobFile("0", 10);
    ASSERT_NE(submit(first), "");
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out0.txt", "ran " + cksum_of(first), 60000));

    ASSERT_NO_FATAL_FAILURE(fill());
    // Each job's files are about 160 kB: their journal record fits, the
    // files do not. The first one acknowledged drains the daemon: later
    // ones may be refused before their answer.
    std::vector<std::string> files, ids;
    for (int i = 1; i <= 4; ++i) {
        files.push_back(jobFile(std::to_string(i), 80000));
        ids.push_back(submit(files.back()));
    }
    ASSERT_NE(ids[0], "") << "the journal's record should fit";
    const std::string held = ids[0] + ".0!S\n";
    pool::CommandResult q;
    EXPECT_TRUE(pool.waitCvq(held, 60000, &q)) << q.out << q.err;
    pool::CommandResult why = pool::run(pool, "cvq", {"-s", ids[0] + ".0"});
    EXPECT_NE(why.out.find("the job queue daemon cannot write a spool file of its job"), std::string::npos)
        << why.out << why.err;
    EXPECT_EQ(access(spoolName(ids[0], ".ickpt.0").c_str(), F_OK), -1) << "a file under its name";
    EXPECT_EQ(access(spoolName(ids[0], ".jcf").c_str(), F_OK), -1) << "a file under its name";
    // The spool stays unusable for some checks: one mail said so, none
    // that it is usable.
    const size_t from = pool::Pool::logSize(*pool.schedd);
    ASSERT_TRUE(waitTicks(from, 4));
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Problem"), 1u);
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Recovery"), 0u);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(access((pool.jobs + "/out" + std::to_string(i + 1) + ".txt").c_str(), F_OK), -1) << ids[i];

    // Room again: every acknowledged job runs its own bytes, none other.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    filler.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].empty()) continue;
        EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out" + std::to_string(i + 1) + ".txt",
                                             "ran " + cksum_of(files[i]), 90000))
            << ids[i];
    }
    for (int i = 0; i < 3000 && count_with(mail.mails(), "Subject: Corvane Recovery") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Recovery"), 1u);
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Problem"), 1u);
    // The daemon takes jobs again.
    const std::string after = jobFile("9", 10);
    EXPECT_NE(submit(after), "");
    EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out9.txt", "ran " + cksum_of(after), 60000));
}

// The daemon started again while the spool is still full comes up with
// the file it cannot write yet: the job stays held (its bytes are in the
// journal) and runs them once there is room.
TEST_F(SpoolRoad, AJobHeldForItsFilesStaysHeldAcrossARestartAndRunsItsOwnBytesLater) {
    START_POOL("24m");
    const std::string first = jobFile("0", 10);
    ASSERT_NE(submit(first), "");
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out0.txt", "ran " + cksum_of(first), 60000));
    ASSERT_NO_FATAL_FAILURE(fill());
    const std::string file = jobFile("1", 80000);
    const std::string id = submit(file);
    ASSERT_NE(id, "");
    pool::CommandResult q;
    ASSERT_TRUE(pool.waitCvq(id + ".0!S\n", 60000, &q)) << q.out << q.err;

    const size_t from = pool::Pool::logSize(*pool.schedd);
    ASSERT_NO_FATAL_FAILURE(restartSchedd());
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "cannot write the spool file " + spoolName(id, ".ickpt.0"),
                                    10000, from));
    const size_t restarted = pool::Pool::logSize(*pool.schedd);
    ASSERT_TRUE(waitTicks(restarted, 2));
    EXPECT_TRUE(pool.waitCvq(id + ".0!S\n", 60000, &q)) << q.out << q.err;
    EXPECT_EQ(access((pool.jobs + "/out1.txt").c_str(), F_OK), -1);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    filler.clear();
    EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out1.txt", "ran " + cksum_of(file), 90000)) << id;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, SpoolRoadSchedulers,
                         ::testing::Values("", "SCHEDULER_TYPE = BACKFILL\n"));

// The file system is full: arrivals fail once the journal's chunk ahead
// (which its own thread may have grown before the fill) has no room left,
// and the spool check between them finds it still full.
TEST_F(SpoolRoad, AFullSpoolMailsOnceWhenUnusableAndOnceWhenUsableAgain) {
    START_POOL("16m");
    ASSERT_NO_FATAL_FAILURE(fill());
    int refused = 0;
    for (int i = 1; i <= 200 && refused < 4; ++i) {
        if (!submit(jobFile(std::to_string(i), 10)).empty()) continue;
        ++refused;
        const size_t from = pool::Pool::logSize(*pool.schedd);
        ASSERT_TRUE(waitTicks(from, 2));
    }
    ASSERT_EQ(refused, 4) << "the full spool took every job";
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Problem"), 1u);
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Recovery"), 0u);
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "DrainSchedd: This CorV_schedd will be drained now.\n"));

    ASSERT_EQ(unlink(filler.c_str()), 0);
    filler.clear();
    for (int i = 0; i < 3000 && count_with(mail.mails(), "Subject: Corvane Recovery") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Recovery"), 1u);
    EXPECT_EQ(count_with(mail.mails(), "can be accessed again"), 1u);
    EXPECT_EQ(count_with(mail.mails(), "Subject: Corvane Problem"), 1u);
    const std::string after = jobFile("9", 10);
    std::string id;
    // The resume follows the recovery.
    for (int i = 0; i < 100 && id.empty(); ++i) {
        id = submit(after);
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(id, "");
    EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out9.txt", "ran " + cksum_of(after), 60000));
}

// Flips one byte of the file in place (every name linked to it sees it).
void flip(const std::string &path, off_t at) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, at), 1);
    c = c == 'x' ? 'y' : 'x';
    ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
    close(fd);
}

TEST_F(SpoolRoad, ADamagedSpoolExecutableIsWrittenAgainFromTheJournalOrNeverRuns) {
    START_POOL("", false);
    // A job whose bytes only its file holds: the start replays the journal
    // and empties it.
    const std::string lost_file = jobFile("lost", 2000);
    const std::string lost = submit(lost_file);
    ASSERT_NE(lost, "");
    ASSERT_EQ(pool::read_file_when(spoolName(lost, ".ickpt.0"), pool::read_file(lost_file)),
              pool::read_file(lost_file));
    ASSERT_NO_FATAL_FAILURE(restartSchedd());
    ASSERT_NO_FATAL_FAILURE(flip(spoolName(lost, ".ickpt.0"), 1000));
    // One too large for the journal, written before the answer: its
    // checksum is taken too, and its damage found.
    const std::string large_file = jobFile("large", 300 * 1024);
    const std::string large = submit(large_file);
    ASSERT_NE(large, "");
    ASSERT_NO_FATAL_FAILURE(flip(spoolName(large, ".ickpt.0"), 200 * 1024));

    // Three jobs of the same bytes share one file; the journal has them.
    const std::string same_file = pool.jobFile(
        user, "same.cmd",
        "# @ queue\necho ran $(cksum < \"$0\") > out-$CORV_STEP_ID.txt\n# " + std::string(3000, 's') + "\n");
    std::vector<std::string> same;
    for (int i = 0; i < 3; ++i) {
        same.push_back(submit(same_file));
        ASSERT_NE(same.back(), "");
        ASSERT_EQ(pool::read_file_when(spoolName(same.back(), ".ickpt.0"), pool::read_file(same_file)),
                  pool::read_file(same_file));
    }
    struct stat st;
    ASSERT_EQ(stat(spoolName(same[0], ".ickpt.0").c_str(), &st), 0);
    EXPECT_GE(st.st_nlink, 3u) << "the files of the same bytes are not links to one file";
    ASSERT_NO_FATAL_FAILURE(flip(spoolName(same[0], ".ickpt.0"), 2000));

    pool.startStartd();
    for (const std::string &id : same)
        EXPECT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/out-" + id + ".0.txt",
                                             "ran " + cksum_of(same_file), 90000))
            << id;
    EXPECT_TRUE(pool::Pool::waitLog(*pool.schedd, "is written again from the journal.\n"));
    // The damaged file the journal no longer has: never run, held.
    pool::CommandResult q;
    EXPECT_TRUE(pool.waitCvq(lost + ".0!S\n", 60000, &q)) << q.out << q.err;
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.schedd, "SEND_EXECUTABLE: Step " + lost + ".0 is not started: its executable " +
                          spoolName(lost, ".ickpt.0") + " does not hold the bytes it arrived with"));
    EXPECT_EQ(access((pool.jobs + "/outlost.txt").c_str(), F_OK), -1) << "the damaged bytes ran";
    EXPECT_TRUE(pool.waitCvq(large + ".0!S\n", 60000, &q)) << q.out << q.err;
    EXPECT_TRUE(pool::Pool::waitLog(
        *pool.schedd, "SEND_EXECUTABLE: Step " + large + ".0 is not started: its executable " +
                          spoolName(large, ".ickpt.0") + " does not hold the bytes it arrived with"));
    EXPECT_EQ(access((pool.jobs + "/outlarge.txt").c_str(), F_OK), -1) << "the damaged large file ran";
}

}  // namespace
