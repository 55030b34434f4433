// The queue files: what survives a process that dies in the middle of a
// change, the job-number counter across reopenings, compression, and the
// files the daemon refuses to use.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <signal.h>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/base/CvError.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/queuefile/QueueFile.h"

namespace {

class QueueFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-queue.XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0700);
        path = dir + "/job_queue";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    QueueFile *open_queue() {
        try {
            return new QueueFile(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        } catch (CvError *e) {
            ADD_FAILURE() << e->explanation().chars();
            throw;
        }
    }
    std::map<int, std::string> records(QueueFile &q) {
        std::map<int, std::string> out;
        q.forEachRecord([&](int k, const std::string &v) { out[k] = v; });
        return out;
    }
    std::string journal() { return dir + "/journal.job_queue"; }
    // Runs fn(queue, fd) in a child process on the queue, fd the write end
    // of a pipe whose read end `from` the parent gets: the child's pid. The
    // child ends with fn (exit 0) or is killed.
    pid_t forkWriter(int &from, const std::function<void(QueueFile &, int)> &fn) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            QueueFile q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            fn(q, fds[1]);
            _exit(0);
        }
        close(fds[1]);
        from = fds[0];
        return pid;
    }
    off_t size_of(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // Bytes of the journal's records (the zeros after them left out).
    std::string journal_records() {
        std::string all;
        int fd = open(journal().c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
        close(fd);
        size_t end = all.size();
        while (end > 0 && all[end - 1] == 0) --end;
        return all.substr(0, (end + 3) & ~size_t(3));
    }
    void write_journal(const std::string &bytes) {
        int fd = open(journal().c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    std::string dir, path;
};

// The records' checksum is the standard CRC-32, whatever the length, the
// alignment or the split of the bytes over calls: files written before keep
// their checksums.
TEST(QueueFileCrc, TheChecksumIsTheStandardCrc32AtEveryLengthAndSplit) {
    EXPECT_EQ(cv_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(cv_crc32("", 0), 0u);
    EXPECT_EQ(cv_crc32("a", 1), 0xE8B7BE43u);
    // Byte at a time, as the checksum was first computed.
    auto bytewise = [](const unsigned char *p, size_t n) {
        uint32_t c = ~0u;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    std::vector<unsigned char> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 7));
    for (size_t off : {0, 1, 3, 7})
        for (size_t n : {0,  1,   7,   8,   9,   15,  16,  17,  63,  64,   65,   79,
                         80, 100, 127, 128, 129, 191, 192, 255, 256, 1000, 4096, 4993}) {
            const unsigned char *p = bytes.data() + off;
            EXPECT_EQ(cv_crc32(p, n), bytewise(p, n)) << off << " " << n;
            const size_t cut = n / 3;
            EXPECT_EQ(cv_crc32(p + cut, n - cut, cv_crc32(p, cut)), bytewise(p, n)) << off << " " << n;
        }
}

TEST_F(QueueFileTest, ChangesSurviveReopeningWithAndWithoutTheJournal) {
    {
        std::unique_ptr<QueueFile> q(open_queue());
        EXPECT_EQ(q->putRecord(7, "seven", 5), 0);
        EXPECT_EQ(q->putRecord(9, "nine", 4), 0);
        EXPECT_EQ(q->putRecord(7, "SEVEN", 5), 0);
        EXPECT_EQ(q->removeRecord(9), 0);
        EXPECT_EQ(q->removeRecord(11), 0);  // nothing there: nothing to do
        EXPECT_EQ(q->putRecord(12, "", 0), 0);
    }
    // The process that wrote them is gone without compressing: the journal
    // holds every change; opening replays it and writes the base anew.
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_GE(q->replayedRecords(), 5);
    EXPECT_EQ(records(*q), (std::map<int, std::string>{{7, "SEVEN"}, {12, ""}}));
    q.reset();
    q.reset(open_queue());
    EXPECT_EQ(q->replayedRecords(), 0);  // all in the base by now
    EXPECT_EQ(records(*q), (std::map<int, std::string>{{7, "SEVEN"}, {12, ""}}));
}

// A process killed while it wrote a change leaves the journal cut inside a
// record or with a record whose bytes do not match its checksum, followed
// by nothing but the journal's zeros: that change (never reported as done)
// is dropped, every change before it stays. A damaged record that whole
// records follow is damage on the disk, not a cut: it alone is skipped.
TEST_F(QueueFileTest, AJournalIsCutInItsLastChangeAndDamageBeforeWholeChangesIsSkipped) {
    // Records 1 and 2 in the base, 3 and 4 in the journal after the list
    // of the base's records it begins with.
    auto prepare = [this] {
        TearDown();
        SetUp();
        {
            std::unique_ptr<QueueFile> q(open_queue());
            ASSERT_EQ(q->putRecord(1, "first", 5), 0);
            ASSERT_EQ(q->putRecord(2, "second", 6), 0);
        }
        std::unique_ptr<QueueFile> q(open_queue());
        ASSERT_EQ(q->putRecord(3, "third record", 12), 0);
        ASSERT_EQ(q->putRecord(4, "fourth", 6), 0);
    };
    prepare();
    const std::string full = journal_records();
    ASSERT_GE(full.size(), 20u);
    const size_t list_len = 20 + ((uint8_t(full[15]) + 3) & ~3u);
    const size_t third = list_len, fourth = third + 20 + 12;  // header and the padded "third record"
    ASSERT_EQ(full.size(), fourth + 20 + 8);
    auto flip = [&](size_t at) {
        std::string b = full;
        b[at] = char(b[at] ^ 0x5A);
        return b;
    };
    const std::string zeros(4096, '\0');
    const std::map<int, std::string> all = {{1, "first"}, {2, "second"}, {3, "third record"}, {4, "fourth"}};
    const std::map<int, std::string> three = {{1, "first"}, {2, "second"}, {3, "third record"}};
    const std::map<int, std::string> without_third = {{1, "first"}, {2, "second"}, {4, "fourth"}};
    const std::map<int, std::string> base = {{1, "first"}, {2, "second"}};
    struct Case {
        const char *what;
        std::string bytes;
        std::map<int, std::string> want;
    } cases[] = {
        {"whole", full, all},
        {"cut in the last header", full.substr(0, fourth + 7), three},
        {"cut in the last value", full.substr(0, fourth + 22), three},
        {"cut in the last value, then the zeros", full.substr(0, fourth + 22) + zeros, three},
        {"last value damaged", flip(fourth + 21), three},
        {"last value damaged, then the zeros", flip(fourth + 21) + zeros, three},
        {"garbage after the records", full + std::string("\x01\x02\x03\x04", 4), all},
        // Damage that whole records follow.
        {"first value damaged", flip(third + 25), without_third},
        {"first length damaged", flip(third + 14), without_third},
        {"first header's mark damaged", flip(third + 1), without_third},
        {"first record zeros", full.substr(0, third) + std::string(32, '\0') + full.substr(fourth),
         without_third},
        {"the list damaged", flip(5), all},
        {"first value damaged, last cut", flip(third + 25).substr(0, fourth + 22) + zeros, base},
    };
    for (const Case &c : cases) {
        prepare();
        write_journal(c.bytes);
        std::unique_ptr<QueueFile> q(open_queue());
        EXPECT_EQ(records(*q), c.want) << c.what;
        EXPECT_TRUE(q->lostRecords().empty()) << c.what;
        EXPECT_GT(q->nextCounter(), c.want.rbegin()->first) << c.what;
        // What was kept is final: a later change lands after it, readable.
        ASSERT_EQ(q->putRecord(5, "fifth", 5), 0) << c.what;
        q.reset();
        q.reset(open_queue());
        std::map<int, std::string> want = c.want;
        want[5] = "fifth";
        EXPECT_EQ(records(*q), want) << c.what;
    }
    // The same skipped and kept while the daemon is down, as another
    // program reads the queue.
    prepare();
    write_journal(flip(third + 25) + zeros);
    QueueSnapshot snap;
    string why;
    ASSERT_EQ(cv_read_queue_snapshot(path.c_str(), snap, why), 0) << why.chars();
    EXPECT_EQ(snap.records, without_third);
    EXPECT_EQ(snap.skipped, 1);
}

// One byte damaged in the base can end gdbm's walk over its keys (every
// record after the damage went unseen, without a word) and takes the
// counter's record with it when it lies there. The journal lists the
// base's records and keeps the counter: every record but the damaged one
// is read by its key, the damaged one is named, and no number is given
// again.
TEST_F(QueueFileTest, ADamagedBaseLosesOnlyTheDamagedRecordsWhichAreNamed) {
    std::map<int, std::string> stored;
    int last = 0;
    {
        std::unique_ptr<QueueFile> q(open_queue());
        for (int i = 0; i < 20; ++i) {
            const int key = q->nextCounter();
            const std::string value(3000, char('a' + i));
            ASSERT_EQ(q->putRecord(key, value.data(), value.size()), 0);
            stored[key] = value;
            last = key;
        }
        // Numbers given for jobs that were refused afterwards.
        for (int i = 0; i < 5; ++i) last = q->nextCounter();
        ASSERT_EQ(q->compress(), 0);
    }
    const std::string pag = path + ".pag";
    const off_t size = size_of(pag);
    ASSERT_GT(size, 60000);
    const std::string saved = dir + "/saved";
    ASSERT_EQ(system(("mkdir '" + saved + "' && cp -p '" + dir + "'/job_queue.* '" + dir + "'/journal.* '" +
                      saved + "'")
                         .c_str()),
              0);
    for (off_t at : {off_t(9000), off_t(12000), off_t(16384), off_t(30000), off_t(size - 2000)}) {
        ASSERT_EQ(system(("cp -p '" + saved + "'/* '" + dir + "'").c_str()), 0);
        {
            int fd = open(pag.c_str(), O_RDWR);
            unsigned char b = 0;
            ASSERT_EQ(pread(fd, &b, 1, at), 1);
            b ^= 0xFF;
            ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
            close(fd);
        }
        std::unique_ptr<QueueFile> q(open_queue());
        const std::map<int, std::string> got = records(*q);
        const std::vector<int> lost = q->lostRecords();
        for (const auto &r : stored) {
            const bool named = std::find(lost.begin(), lost.end(), r.first) != lost.end();
            auto g = got.find(r.first);
            EXPECT_TRUE(named != (g != got.end()))
                << "offset " << at << ": record " << r.first
                << (named ? " named lost and read" : " neither read nor named");
            if (g != got.end()) {
                EXPECT_EQ(g->second, r.second) << "offset " << at << ": record " << r.first;
            }
        }
        EXPECT_LE(lost.size(), 2u) << "offset " << at;
        EXPECT_GT(q->nextCounter(), last) << "offset " << at;
        // The loss is told once: the base was written anew.
        q.reset();
        q.reset(open_queue());
        EXPECT_EQ(records(*q), got) << "offset " << at;
        EXPECT_TRUE(q->lostRecords().empty()) << "offset " << at;
        EXPECT_GT(q->nextCounter(), last) << "offset " << at;
    }
    // A base gone altogether: every record is named, no number comes again.
    ASSERT_EQ(system(("cp -p '" + saved + "'/* '" + dir + "'").c_str()), 0);
    unlink(pag.c_str());
    unlink((path + ".dir").c_str());
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_TRUE(records(*q).empty());
    std::vector<int> keys;
    for (const auto &r : stored) keys.push_back(r.first);
    EXPECT_EQ(q->lostRecords(), keys);
    EXPECT_GT(q->nextCounter(), last);
}

// A spool of an earlier build has a journal without the list of the
// base's records: it is read as before, and its journal gets the list,
// whose record an earlier build reads as the counter (a put of key 0 whose
// first four bytes are the counter, big-endian).
TEST_F(QueueFileTest, AQueueOfAnEarlierBuildIsReadAsBeforeAndGetsTheList) {
    {
        std::unique_ptr<QueueFile> q(open_queue());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q->putRecord(q->nextCounter(), "job", 3), 0);
        ASSERT_EQ(q->compress(), 0);
    }
    // The earlier build's journal after a rewrite of the base: empty.
    write_journal("");
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_EQ(records(*q), (std::map<int, std::string>{{1, "job"}, {2, "job"}, {3, "job"}}));
    EXPECT_EQ(q->replayedRecords(), 0);
    const int next = q->nextCounter();
    EXPECT_GT(next, 3);
    q.reset();
    const std::string j = journal_records();
    ASSERT_GE(j.size(), 24u);
    auto get32 = [&](size_t at) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(j.data()) + at;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    EXPECT_EQ(get32(4), 1u);  // a put
    EXPECT_EQ(get32(8), 0u);  // of the counter's key
    EXPECT_GE(get32(12), 16u);
    EXPECT_GE(int(get32(20)), 4);  // the counter an earlier build takes
    q.reset(open_queue());
    EXPECT_EQ(records(*q).size(), 3u);
    EXPECT_GT(q->nextCounter(), next);
}

TEST_F(QueueFileTest, JobNumbersAreNeverGivenTwiceAcrossReopenings) {
    std::vector<int> given;
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<QueueFile> q(open_queue());
        for (int i = 0; i < 5 + round * 70; ++i) given.push_back(q->nextCounter());
        if (round == 1) q->compress();
    }
    for (size_t i = 1; i < given.size(); ++i) EXPECT_GT(given[i], given[i - 1]);
    EXPECT_EQ(given.front(), 1);
    // A stored job's number is not given again either.
    std::unique_ptr<QueueFile> q(open_queue());
    ASSERT_EQ(q->putRecord(given.back() + 1000, "job", 3), 0);
    EXPECT_GT(q->nextCounter(), given.back() + 1000);
}

TEST_F(QueueFileTest, CompressionWritesTheLiveRecordsOnly) {
    std::unique_ptr<QueueFile> q(open_queue());
    std::string big(4000, 'x');
    for (int k = 1; k <= 40; ++k) ASSERT_EQ(q->putRecord(k, big.data(), big.size()), 0);
    for (int k = 1; k <= 36; ++k) ASSERT_EQ(q->removeRecord(k), 0);
    EXPECT_LT(q->efficiency(), 20);
    EXPECT_EQ(q->compress(), 0);
    EXPECT_GT(q->efficiency(), 40);
    EXPECT_EQ(q->recordCount(), 4);
    EXPECT_EQ(q->replayedRecords(), 0);
    q.reset();
    q.reset(open_queue());
    EXPECT_EQ(q->recordCount(), 4);
    EXPECT_EQ(q->replayedRecords(), 0);
}

TEST_F(QueueFileTest, FilesGetTheirModeWhateverTheUmask) {
    mode_t old = umask(077);
    std::unique_ptr<QueueFile> q(open_queue());
    umask(old);
    q->putRecord(1, "a", 1);
    q->compress();
    for (const std::string &f : {path + ".pag", path + ".dir", journal()}) {
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << f;
    }
}

TEST_F(QueueFileTest, UnsafeSpoolsAndFilesAndASecondUserAreRefused) {
    struct Case {
        const char *what;
        void (*make)(const std::string &dir, const std::string &path);
        const char *why;
    } cases[] = {
        {"a link as the database",
         [](const std::string &d, const std::string &p) {
             if (symlink((d + "/other").c_str(), (p + ".pag").c_str()) != 0) {
             }
         },
         "is not a regular file"},
        {"a directory as the journal",
         [](const std::string &d, const std::string &) { mkdir((d + "/journal.job_queue").c_str(), 0700); },
         "is not a regular file"},
        {"a spool writable by all", [](const std::string &d, const std::string &) { chmod(d.c_str(), 0777); },
         "writable by every user"},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        c.make(dir, path);
        try {
            delete new QueueFile(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            ADD_FAILURE() << c.what << ": opened";
        } catch (CvError *e) {
            EXPECT_NE(e->explanation().find(c.why), -1) << c.what << ": " << e->explanation().chars();
            delete e;
        }
    }
    TearDown();
    SetUp();
    std::unique_ptr<QueueFile> q(open_queue());
    // Another process holding the journal's lock.
    pid_t pid = fork();
    if (pid == 0) {
        try {
            delete new QueueFile(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            _exit(0);
        } catch (CvError *e) {
            _exit(e->explanation().find("in use by another process") != -1 ? 3 : 4);
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
}

}  // namespace

namespace {

std::string read_all(const std::string &p) {
    std::string out;
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return "<absent>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

void write_all(const std::string &p, const std::string &bytes) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

// A new record's spool files travel in its journal write: whatever the
// files on disk became (never synced, cut short, gone), opening writes
// them again from the journal for the records still there, and the files
// of a record that went, or whose record never got written, stay as they
// are.
TEST_F(QueueFileTest, ARecordsSpoolFilesAreWrittenAgainFromTheJournal) {
    std::vector<QueueFile::SpoolFile> files(2);
    files[0].name = "job000001.ickpt.0";
    files[0].bytes = std::string("#!/bin/sh\necho one\n") + std::string(3000, 'x');
    files[1].name = "job000001.jcf";
    files[1].bytes = "# @ queue\n";
    std::vector<QueueFile::SpoolFile> gone(1);
    gone[0].name = "job000002.jcf";
    gone[0].bytes = "removed later\n";
    {
        std::unique_ptr<QueueFile> q(open_queue());
        ASSERT_EQ(q->nextCounter(), 1);
        ASSERT_EQ(q->nextCounter(), 2);
        ASSERT_EQ(q->holdNewKey(1), 0);
        ASSERT_EQ(q->holdNewKey(1), -2);   // held by the first
        ASSERT_EQ(q->holdNewKey(77), -2);  // never given
        ASSERT_EQ(q->holdNewKey(2), 0);
        q->releaseNewKey(2);
        ASSERT_EQ(q->holdNewKey(2), 0);  // free again
        q->releaseNewKey(2);
        for (auto &f : files) write_all(dir + "/" + f.name.chars(), f.bytes);
        const long before = QueueFile::syncCount();
        ASSERT_EQ(q->putNewRecord(1, "job one", 7, files, false), 0);
        EXPECT_EQ(QueueFile::syncCount() - before, 1) << "one sync for the record and its files";
        EXPECT_EQ(q->holdNewKey(1), -2);  // stored now
        ASSERT_EQ(q->putNewRecord(1, "again", 5, files, false), -2);
        ASSERT_EQ(q->putNewRecord(2, "job two", 7, gone, true), 0);
        ASSERT_EQ(q->removeRecord(2), 0);
    }
    // The files' bytes as a crash of the machine could leave them.
    write_all(dir + "/" + files[0].name.chars(), "#!/bin/");
    unlink((dir + "/" + files[1].name.chars()).c_str());
    unlink((dir + "/" + gone[0].name.chars()).c_str());
    {
        std::unique_ptr<QueueFile> q(open_queue());
        EXPECT_EQ(records(*q), (std::map<int, std::string>{{1, "job one"}}));
    }
    for (auto &f : files) EXPECT_EQ(read_all(dir + "/" + f.name.chars()), f.bytes) << f.name;
    EXPECT_EQ(read_all(dir + "/" + gone[0].name.chars()), "<absent>");
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + files[0].name.chars()).c_str(), &st), 0);
    EXPECT_EQ(int(st.st_mode & 07777), 0700);
    // The journal is empty now; the files stay as they are.
    unlink((dir + "/" + files[1].name.chars()).c_str());
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_EQ(q->replayedRecords(), 0);
    EXPECT_EQ(read_all(dir + "/" + files[1].name.chars()), "<absent>");
}

}  // namespace

namespace {

// On a spool whose file system fills up: a file that cannot be written
// whole leaves nothing under its name (nor its temporary name), it is the
// queue's error (told once) until a write of it succeeds, and the queue
// writes it once there is room. A file that lost its bytes on disk is
// written again from the journal, under its own name alone: another name
// linked to the same file keeps the damaged one until it is mended too.
TEST_F(QueueFileTest, AFileThatCannotBeWrittenLeavesNoPartAndIsAnErrorUntilItIsWritten) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    struct Unmount {
        std::string d;
        ~Unmount() { umount2(d.c_str(), MNT_DETACH); }
    } unmount{dir};
    static std::atomic<int> told{0};
    told = 0;
    std::unique_ptr<QueueFile> q(new QueueFile(
        path.c_str(), O_RDWR | O_CREAT, 0660, [](void *, const char *) { ++told; }, nullptr));
    ASSERT_GT(q->nextCounter(), 0);  // the journal has its first chunk
    const std::string filler = dir + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) == ssize_t(block.size())) {
        }
        close(fd);
    }
    // The journal's chunk holds the record; the file system not the file.
    const std::string name = "job000001.ickpt.0";
    std::string bytes(1024 * 1024, 'x');
    for (size_t i = 0; i < bytes.size(); i += 97) bytes[i] = char('a' + i % 26);
    QueueFile::SpoolFile f;
    f.name = name.c_str();
    f.bytes = bytes;
    f.written = false;
    f.by_caller = true;
    ASSERT_EQ(q->putNewRecord(1, "one", 3, {f}, false), 0);
    EXPECT_EQ(q->settleFile(name.c_str()), 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_all(dir + "/" + name), "<absent>");
    EXPECT_EQ(read_all(dir + "/" + name + ".tmp"), "<absent>");
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(q->error());
    EXPECT_EQ(q->settleFile(name.c_str()), 0);
    EXPECT_TRUE(q->error());
    EXPECT_EQ(told.load(), 1);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_FALSE(q->error());
    EXPECT_TRUE(read_all(dir + "/" + name) == bytes);
    EXPECT_EQ(q->unwrittenFiles(), 0u);

    // Damaged on disk, with a second name on the same file.
    const std::string other = "job000002.ickpt.0";
    ASSERT_EQ(link((dir + "/" + name).c_str(), (dir + "/" + other).c_str()), 0);
    {
        int fd = open((dir + "/" + name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "Z", 1, 12345), 1);
        close(fd);
    }
    const uint32_t crc = cv_crc32(bytes.data(), bytes.size());
    EXPECT_EQ(q->restoreFile(name.c_str(), bytes.size() + 1, crc), 0);  // no such bytes
    EXPECT_EQ(q->restoreFile(name.c_str(), bytes.size(), crc), 1);
    EXPECT_TRUE(read_all(dir + "/" + name) == bytes);
    EXPECT_FALSE(read_all(dir + "/" + other) == bytes);
    EXPECT_EQ(q->restoreFile(other.c_str(), bytes.size(), crc), 1);
    EXPECT_TRUE(read_all(dir + "/" + other) == bytes);
    EXPECT_EQ(q->restoreFile("../escape", bytes.size(), crc), 0);
}

// A record's files may come unwritten: the queue's own thread puts them
// under their names after the record, a reader that asks first gets them
// at once, a file whose record goes is dropped unwritten, and the journal
// that holds their bytes is never emptied before they are written. A
// directory in a file's place keeps the writer from writing it.
TEST_F(QueueFileTest, FilesThatComeUnwrittenAreWrittenBeforeTheyAreRead) {
    auto unwritten = [](const char *name, const std::string &bytes) {
        QueueFile::SpoolFile f;
        f.name = name;
        f.bytes = bytes;
        f.written = false;
        return f;
    };
    auto mode_of = [&](const char *name) {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const std::string exe = "#!/bin/sh\necho one\n" + std::string(5000, 'e'), jcf = "# @ queue\n";
    {
        std::unique_ptr<QueueFile> q(open_queue());
        for (int i = 0; i < 3; ++i) ASSERT_GT(q->nextCounter(), 0);
        // Asked for at once, or written by the queue soon after.
        ASSERT_EQ(
            q->putNewRecord(1, "one", 3,
                            {unwritten("job000001.ickpt.0", exe), unwritten("job000001.jcf", jcf)}, false),
            0);
        EXPECT_EQ(q->settleFile("job000001.ickpt.0"), 1);
        EXPECT_EQ(read_all(dir + "/job000001.ickpt.0"), exe);
        EXPECT_EQ(mode_of("job000001.ickpt.0"), 0700);
        for (int i = 0; i < 500 && q->unwrittenFiles() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(q->unwrittenFiles(), 0u);
        EXPECT_EQ(read_all(dir + "/job000001.jcf"), jcf);
        EXPECT_EQ(mode_of("job000001.jcf"), 0700);
        EXPECT_EQ(q->settleFile("job000001.jcf"), 1);  // nothing left to write
        EXPECT_EQ(q->settleFile("job000009.jcf"), 1);  // never came
        EXPECT_FALSE(q->forgetFile("job000001.jcf"));

        // A file the writer cannot write stays to be written: a reader's
        // request fails, and so does the rewrite of the base (the journal
        // keeps the bytes), until the file can be written.
        ASSERT_EQ(mkdir((dir + "/job000002.jcf").c_str(), 0700), 0);
        ASSERT_EQ(q->putNewRecord(2, "two", 3, {unwritten("job000002.jcf", "two's\n")}, false), 0);
        EXPECT_EQ(q->settleFile("job000002.jcf"), 0);
        EXPECT_EQ(q->unwrittenFiles(), 1u);
        EXPECT_EQ(q->compress(), -1);
        ASSERT_EQ(rmdir((dir + "/job000002.jcf").c_str()), 0);
        EXPECT_EQ(q->compress(), 0);
        EXPECT_EQ(q->unwrittenFiles(), 0u);
        EXPECT_EQ(read_all(dir + "/job000002.jcf"), "two's\n");

        // A file whose job goes before it is written is never written.
        ASSERT_EQ(mkdir((dir + "/job000003.jcf").c_str(), 0700), 0);
        ASSERT_EQ(q->putNewRecord(3, "three", 5, {unwritten("job000003.jcf", "three's\n")}, false), 0);
        EXPECT_EQ(q->settleFile("job000003.jcf"), 0);
        EXPECT_TRUE(q->forgetFile("job000003.jcf"));
        ASSERT_EQ(rmdir((dir + "/job000003.jcf").c_str()), 0);
        ASSERT_EQ(q->removeRecord(3), 0);
        EXPECT_EQ(q->settleFile("job000003.jcf"), 1);
        EXPECT_EQ(q->unwrittenFiles(), 0u);
    }
    EXPECT_EQ(read_all(dir + "/job000003.jcf"), "<absent>");
    // The journal was emptied by the rewrite: the files are in the spool
    // by themselves.
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_EQ(records(*q), (std::map<int, std::string>{{1, "one"}, {2, "two"}}));
    EXPECT_EQ(read_all(dir + "/job000001.ickpt.0"), exe);
    EXPECT_EQ(read_all(dir + "/job000002.jcf"), "two's\n");
    EXPECT_EQ(read_all(dir + "/job000003.jcf"), "<absent>");
}

// A file its caller writes itself (the arriving job's thread, after its
// answer) is left by the queue's writer: it waits for the caller's
// settleFile, or for the close of the queue, which writes it too.
TEST_F(QueueFileTest, AFileTheCallerWritesWaitsForTheCallerOrTheClose) {
    auto by_caller = [](const char *name, const std::string &bytes) {
        QueueFile::SpoolFile f;
        f.name = name;
        f.bytes = bytes;
        f.written = false;
        f.by_caller = true;
        return f;
    };
    auto inode = [&](const char *name) {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const std::string jcf = "# @ executable = /bin/true\n# @ queue\n";
    {
        std::unique_ptr<QueueFile> q(open_queue());
        for (int i = 0; i < 2; ++i) ASSERT_GT(q->nextCounter(), 0);
        ASSERT_EQ(q->putNewRecord(1, "one", 3, {by_caller("job000001.jcf", jcf)}, false), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(q->unwrittenFiles(), 1u);
        EXPECT_EQ(read_all(dir + "/job000001.jcf"), "<absent>");
        EXPECT_EQ(q->settleFile("job000001.jcf"), 1);
        EXPECT_EQ(read_all(dir + "/job000001.jcf"), jcf);
        EXPECT_EQ(q->unwrittenFiles(), 0u);
        // Never asked for: the close writes it, a link to the same bytes.
        ASSERT_EQ(q->putNewRecord(2, "two", 3, {by_caller("job000002.jcf", jcf)}, false), 0);
    }
    EXPECT_EQ(read_all(dir + "/job000002.jcf"), jcf);
    EXPECT_EQ(inode("job000002.jcf"), inode("job000001.jcf"));
}

// Files of the same bytes (every job of a run sends the same executable)
// are one file in the spool under each job's name; each name stays whole
// when another goes, and opening the queue never writes through a name to
// the file another name shares.
TEST_F(QueueFileTest, FilesOfTheSameBytesAreOneFileUnderEveryName) {
    auto unwritten = [](const std::string &name, const std::string &bytes) {
        QueueFile::SpoolFile f;
        f.name = name.c_str();
        f.bytes = bytes;
        f.written = false;
        return f;
    };
    auto inode = [&](const std::string &name) {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const std::string exe = "#!/bin/sh\necho same\n" + std::string(4000, 's');
    {
        std::unique_ptr<QueueFile> q(open_queue());
        for (int i = 0; i < 4; ++i) ASSERT_GT(q->nextCounter(), 0);
        struct Case {
            int key;
            std::string bytes;
            int like;  // the job whose file it shares (0: a file of its own)
        } cases[] = {{1, exe, 0}, {2, exe, 1}, {3, exe + "x", 0}, {4, exe, 1}};
        for (const Case &c : cases) {
            const std::string name = "job00000" + std::to_string(c.key) + ".ickpt.0";
            ASSERT_EQ(q->putNewRecord(c.key, "j", 1, {unwritten(name, c.bytes)}, false), 0);
            ASSERT_EQ(q->settleFile(name.c_str()), 1);
            EXPECT_EQ(read_all(dir + "/" + name), c.bytes) << name;
            if (c.like)
                EXPECT_EQ(inode(name), inode("job00000" + std::to_string(c.like) + ".ickpt.0")) << name;
            else
                for (int k = 1; k < c.key; ++k)
                    EXPECT_NE(inode(name), inode("job00000" + std::to_string(k) + ".ickpt.0")) << name;
        }
        // The first name goes; the others keep the bytes, and a new job of
        // those bytes still gets them.
        ASSERT_EQ(unlink((dir + "/job000001.ickpt.0").c_str()), 0);
        EXPECT_EQ(read_all(dir + "/job000002.ickpt.0"), exe);
        ASSERT_GT(q->nextCounter(), 0);
        ASSERT_EQ(q->putNewRecord(5, "j", 1, {unwritten("job000005.ickpt.0", exe)}, false), 0);
        ASSERT_EQ(q->settleFile("job000005.ickpt.0"), 1);
        EXPECT_EQ(read_all(dir + "/job000005.ickpt.0"), exe);
        // A record whose journal bytes differ from the file its name
        // shares (as a crash of the machine could leave them) gets a file
        // of its own at the next opening; the other names keep theirs.
        std::vector<QueueFile::SpoolFile> other(1);
        other[0].name = "job000006.ickpt.0";
        other[0].bytes = "other bytes\n";
        ASSERT_GT(q->nextCounter(), 0);
        ASSERT_EQ(link((dir + "/job000002.ickpt.0").c_str(), (dir + "/job000006.ickpt.0").c_str()), 0);
        ASSERT_EQ(q->putNewRecord(6, "j", 1, other, false), 0);
    }
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_EQ(read_all(dir + "/job000006.ickpt.0"), "other bytes\n");
    for (const char *name : {"job000002.ickpt.0", "job000004.ickpt.0", "job000005.ickpt.0"})
        EXPECT_EQ(read_all(dir + "/" + name), exe) << name;
    EXPECT_EQ(read_all(dir + "/job000003.ickpt.0"), exe + "x");
}

// A file of the same bytes as one an earlier record of the journal carries
// costs the journal a reference to that record, not its bytes again: the
// files come back from the journal after a crash (and to a reader of the
// queue on disk) whatever became of the job whose record holds the bytes;
// small files, and files of other bytes, travel whole.
TEST_F(QueueFileTest, AFileTheJournalHoldsAlreadyTravelsAsAReference) {
    const std::string exe = "\177ELF" + std::string(20000, 'e');
    const std::string jcf = "# @ queue\n";
    struct Case {
        int key;
        std::string exe;
        bool whole;  // the executable's bytes go into the journal
    } cases[] = {
        {1, exe, true}, {2, exe, false}, {3, exe + "3", true}, {4, exe, false}, {5, exe + "3", false}};
    auto name_of = [](int key, const char *ext) { return "job00000" + std::to_string(key) + ext; };
    {
        std::unique_ptr<QueueFile> q(open_queue());
        for (const Case &c : cases) {
            ASSERT_EQ(q->nextCounter(), c.key);
            std::vector<QueueFile::SpoolFile> files(2);
            files[0].name = name_of(c.key, ".ickpt.0").c_str();
            files[0].bytes = c.exe;
            files[1].name = name_of(c.key, ".jcf").c_str();
            files[1].bytes = jcf;
            for (auto &f : files) f.written = false;
            const size_t before = journal_records().size();
            ASSERT_EQ(q->putNewRecord(c.key, "job", 3, files, false), 0);
            const size_t grew = journal_records().size() - before;
            if (c.whole)
                EXPECT_GT(grew, c.exe.size()) << c.key;
            else
                EXPECT_LT(grew, 200u) << c.key;
        }
        // The job whose record holds the bytes goes first.
        ASSERT_EQ(q->removeRecord(1), 0);
    }
    auto expect_files = [&](const std::map<std::string, std::string> &got, const char *when) {
        std::map<std::string, std::string> want;
        for (const Case &c : cases) {
            if (c.key == 1) continue;
            want[name_of(c.key, ".ickpt.0")] = c.exe;
            want[name_of(c.key, ".jcf")] = jcf;
        }
        EXPECT_EQ(got.size(), want.size()) << when;
        for (const auto &w : want)
            EXPECT_TRUE(got.count(w.first) && got.at(w.first) == w.second) << when << " " << w.first;
    };
    QueueSnapshot snap;
    string why;
    ASSERT_EQ(cv_read_queue_snapshot(path.c_str(), snap, why), 0) << why.chars();
    expect_files(snap.files, "the queue read on disk");
    // As a crash of the machine could leave the files: gone, or cut short.
    for (const Case &c : cases) unlink((dir + "/" + name_of(c.key, ".jcf")).c_str());
    for (int key : {2, 4}) unlink((dir + "/" + name_of(key, ".ickpt.0")).c_str());
    write_all(dir + "/" + name_of(5, ".ickpt.0"), "\177EL");
    unlink((dir + "/" + name_of(1, ".ickpt.0")).c_str());
    std::unique_ptr<QueueFile> q(open_queue());
    std::map<std::string, std::string> got;
    for (int key = 1; key <= 5; ++key)
        for (const char *ext : {".ickpt.0", ".jcf"}) {
            const std::string bytes = read_all(dir + "/" + name_of(key, ext));
            if (bytes != "<absent>") got[name_of(key, ext)] = bytes;
        }
    expect_files(got, "after reopening");
}

// A process killed right after its changes were answered, while the files
// that came unwritten with them may still be unwritten (by the queue's
// writer or by their caller): opening the queue again puts every answered
// record's files in the spool, whole.
TEST_F(QueueFileTest, UnwrittenFilesOfAnsweredRecordsSurviveAKill) {
    const int jobs = 300;
    auto bytes_of = [](int job) {
        return "#!/bin/sh\necho " + std::to_string(job) + "\n" + std::string(job * 7, 'b');
    };
    int from = -1;
    pid_t pid = forkWriter(from, [&](QueueFile &q, int to) {
        for (int i = 0; i < jobs; ++i) {
            const int job = q.nextCounter();
            char name[64];
            snprintf(name, sizeof name, "job%06d.ickpt.0", job);
            std::vector<QueueFile::SpoolFile> files(2);
            files[0].name = name;
            files[0].bytes = bytes_of(job);
            snprintf(name, sizeof name, "job%06d.jcf", job);
            files[1].name = name;
            files[1].bytes = std::to_string(job);
            // Half of them are the caller's to write, and never are.
            for (auto &f : files) {
                f.written = false;
                f.by_caller = job % 2 == 0;
            }
            if (q.putNewRecord(job, "job", 3, std::move(files), false) != 0) _exit(5);
            if (write(to, &job, sizeof job) != ssize_t(sizeof job)) _exit(6);
        }
        raise(SIGKILL);
    });
    ASSERT_GT(pid, 0);
    std::set<int> answered;
    int job;
    while (read(from, &job, sizeof job) == ssize_t(sizeof job)) answered.insert(job);
    close(from);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself: " << st;
    ASSERT_EQ(answered.size(), size_t(jobs));
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_EQ(q->recordCount(), jobs);
    for (int j : answered) {
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", j);
        ASSERT_EQ(read_all(dir + name), bytes_of(j)) << name;
        snprintf(name, sizeof name, "/job%06d.jcf", j);
        ASSERT_EQ(read_all(dir + name), std::to_string(j)) << name;
    }
}

// Changes that wait for their sync while another writer's change makes the
// journal outgrow its limit (the base is written anew and the journal's
// offsets start again) are durable with the new base: none waits for an
// offset of the old journal.
TEST_F(QueueFileTest, WaitersAcrossARewriteOfTheBaseAllReturn) {
    std::unique_ptr<QueueFile> q(open_queue());
    const std::string big(1 << 20, 'b');
    std::atomic<bool> done(false);
    std::vector<std::thread> th;
    std::atomic<int> numbers(0), puts(0);
    for (int t = 0; t < 4; ++t)
        th.emplace_back([&] {
            while (!done.load())
                if (q->nextCounter() > 0) ++numbers;
        });
    for (int t = 0; t < 4; ++t)
        th.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                if (q->putRecord(1000 + t * 100 + i, big.data(), big.size()) == 0) ++puts;
        });
    for (size_t i = 4; i < th.size(); ++i) th[i].join();
    done = true;
    for (size_t i = 0; i < 4; ++i) th[i].join();
    EXPECT_EQ(puts.load(), 80);
    EXPECT_GT(numbers.load(), 0);
    q->waitForRewrite();
    EXPECT_GE(q->baseRewrites(), 1);
    // The journal holds at most as many changes as the live records.
    EXPECT_LT(size_of(journal()), off_t(80 * big.size()) + off_t(QueueFile::JOURNAL_CHUNK));
    q.reset();
    q.reset(open_queue());
    EXPECT_EQ(records(*q).size(), 80u);
}

}  // namespace

namespace {

// A write that nothing answered depends on waits for no sync of its own:
// the next change that waits (or the close) makes it durable too.
TEST_F(QueueFileTest, AWriteLaterRidesOnTheNextSync) {
    {
        std::unique_ptr<QueueFile> q(open_queue());
        ASSERT_EQ(q->putRecord(1, "one", 3), 0);
        long before = QueueFile::syncCount();
        ASSERT_EQ(q->putRecordLater(1, "ONE", 3), 0);
        ASSERT_EQ(q->putRecordLater(2, "two", 3), 0);
        EXPECT_EQ(QueueFile::syncCount(), before);
        ASSERT_EQ(q->putRecord(3, "three", 5), 0);
        EXPECT_EQ(QueueFile::syncCount(), before + 1);
        ASSERT_EQ(q->putRecordLater(4, "four", 4), 0);
    }
    std::unique_ptr<QueueFile> q(open_queue());
    EXPECT_EQ(records(*q), (std::map<int, std::string>{{1, "ONE"}, {2, "two"}, {3, "three"}, {4, "four"}}));
}

// The live records are read where they stand, in the journal or in the
// base, before and after rewrites of the base and across a reopening.
TEST_F(QueueFileTest, LiveRecordsAreReadFromTheJournalOrTheBaseAcrossRewrites) {
    using Records = std::map<int, std::string>;
    std::unique_ptr<QueueFile> q(open_queue());
    ASSERT_EQ(q->putRecord(1, "a", 1), 0);
    ASSERT_EQ(q->putRecord(2, "b", 1), 0);
    ASSERT_EQ(q->putRecordLater(3, "c", 1), 0);
    EXPECT_EQ(records(*q), (Records{{1, "a"}, {2, "b"}, {3, "c"}}));
    ASSERT_EQ(q->compress(), 0);
    EXPECT_EQ(records(*q), (Records{{1, "a"}, {2, "b"}, {3, "c"}}));
    ASSERT_EQ(q->putRecord(2, "BB", 2), 0);
    ASSERT_EQ(q->removeRecord(3), 0);
    ASSERT_EQ(q->putRecord(4, "", 0), 0);
    ASSERT_EQ(q->putRecord(2, "BBB", 3), 0);
    const Records after = {{1, "a"}, {2, "BBB"}, {4, ""}};
    EXPECT_EQ(records(*q), after);
    q.reset();
    q.reset(open_queue());
    EXPECT_EQ(records(*q), after);
    ASSERT_EQ(q->compress(), 0);
    EXPECT_EQ(records(*q), after);
}

// A writer keeps the daemon-wide control through changes that never wait
// (a later write, a job number already covered on disk) and gives it up
// for a change whose sync it waits for: a thread waiting for the control
// runs during the last only.
TEST_F(QueueFileTest, TheControlIsGivenUpOnlyForAWait) {
    std::unique_ptr<QueueFile> q(open_queue());
    ASSERT_GT(q->nextCounter(), 0);  // the counter's block is on disk
    ASSERT_EQ(1, Thread::gainControl());
    std::atomic<int> ran(0);
    std::atomic<bool> waiting(false);
    std::thread other([&] {
        waiting = true;
        Thread::gainControl();
        ++ran;
        Thread::loseControl();
    });
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in its wait for the control
    EXPECT_EQ(q->putRecordLater(1, "one", 3), 0);
    EXPECT_GT(q->nextCounter(), 0);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(1, Thread::hasControl());
    EXPECT_EQ(q->putRecord(2, "two", 3), 0);
    EXPECT_GE(ran.load(), 1);
    EXPECT_EQ(1, Thread::hasControl());
    Thread::loseControl();
    other.join();
    EXPECT_EQ(records(*q), (std::map<int, std::string>{{1, "one"}, {2, "two"}}));
}

}  // namespace

namespace {

// A queue whose rewrites of the base wait, once, until they are let go.
class HeldRewrites : public QueueFile {
  public:
    explicit HeldRewrites(const std::string &path)
        : QueueFile(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr) {}
    ~HeldRewrites() override {
        letGo();
        waitForRewrite();
    }
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        held = false;
        cv.notify_all();
    }
    bool started() {
        std::lock_guard<std::mutex> g(m);
        return began;
    }
    std::mutex m;
    std::condition_variable cv;
    bool held = true, began = false;

  protected:
    void writingBase() override {
        std::unique_lock<std::mutex> g(m);
        began = true;
        cv.wait(g, [this] { return !held; });
    }
};

// The journal outgrowing its limit has the base written anew beside the
// writers: a change is stored and answered while the rewrite is still
// writing, and the rewrite then folds in what came meanwhile.
TEST_F(QueueFileTest, WritersGoOnWhileTheBaseIsRewritten) {
    std::unique_ptr<HeldRewrites> q(new HeldRewrites(path));
    const std::string big(1 << 20, 'r');
    std::atomic<int> key(1);
    // The writer that fills the journal: its last change may start the
    // rewrite; it stops once the rewrite has begun.
    std::thread writer([&] {
        while (!q->started() && key < 200) {
            if (q->putRecord(key, big.data(), big.size()) != 0) break;
            ++key;
        }
    });
    for (int i = 0; i < 6000 && !q->started(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!q->started()) {
        q->letGo();
        writer.join();
        FAIL() << "no rewrite after " << key - 1 << " MB";
    }
    auto later = std::async(std::launch::async, [&] {
        int rc = q->putRecord(1000, "meanwhile", 9);
        return rc == 0 ? q->putRecord(1, "one again", 9) : rc;
    });
    const bool answered = later.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    q->letGo();
    EXPECT_TRUE(answered) << "a change waited for the rewrite of the base";
    EXPECT_EQ(later.get(), 0);
    writer.join();
    q->waitForRewrite();
    EXPECT_EQ(q->baseRewrites(), 1);
    std::map<int, std::string> want;
    for (int k = 2; k < key; ++k) want[k] = big;
    want[1] = "one again";
    want[1000] = "meanwhile";
    EXPECT_EQ(records(*q), want);
    q.reset();
    std::unique_ptr<QueueFile> again(open_queue());
    EXPECT_EQ(records(*again), want);
}

// While the base is rewritten, the journal's changes from the rewrite's
// start on move to a journal of their own: a file that arrives meanwhile
// with the bytes of a file from before that point travels whole, so that
// the files after it that refer to it find it in the new journal.
TEST_F(QueueFileTest, AReferenceMadeDuringARewriteIsToARecordTheRewriteKeeps) {
    const std::string exe = "\177ELF" + std::string(30000, 'r');
    auto put_job = [&](QueueFile &q, int key) {
        std::vector<QueueFile::SpoolFile> files(1);
        files[0].name = ("job" + std::to_string(key) + ".ickpt.0").c_str();
        files[0].bytes = exe;
        files[0].written = false;
        return q.putNewRecord(key, "job", 3, files, false);
    };
    std::vector<int> jobs;
    {
        std::unique_ptr<HeldRewrites> q(new HeldRewrites(path));
        jobs.push_back(q->nextCounter());
        ASSERT_EQ(put_job(*q, jobs.back()), 0);
        const std::string big(1 << 20, 'r');
        for (int k = 100000; k < 100200 && !q->started(); ++k)
            ASSERT_EQ(q->putRecord(k, big.data(), big.size()), 0);
        ASSERT_TRUE(q->started()) << "no rewrite of the base";
        for (int i = 0; i < 3; ++i) {
            jobs.push_back(q->nextCounter());
            ASSERT_EQ(put_job(*q, jobs.back()), 0);
        }
        q->letGo();
        q->waitForRewrite();
        ASSERT_EQ(q->baseRewrites(), 1);
        // And one after it, in the new journal's offsets.
        jobs.push_back(q->nextCounter());
        ASSERT_EQ(put_job(*q, jobs.back()), 0);
    }
    for (int job : jobs) unlink((dir + "/job" + std::to_string(job) + ".ickpt.0").c_str());
    std::unique_ptr<QueueFile> q(open_queue());
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string name = "job" + std::to_string(jobs[i]) + ".ickpt.0";
        // The first one's bytes went with the old journal, its file synced.
        EXPECT_EQ(read_all(dir + "/" + name), i == 0 ? "<absent>" : exe) << name;
    }
}

// Spool files' bytes in the journal are not changes the base needs: a
// stream of new records with large files has the base rewritten about
// once per twice the live records' size of journal, not once per limit.
TEST_F(QueueFileTest, TheBaseIsRewrittenInProportionToTheLiveRecords) {
    std::unique_ptr<QueueFile> q(open_queue());
    const std::string big(1 << 20, 'l');
    const int live = 40;  // 40 MB live, above the journal's limit
    for (int k = 1; k <= live; ++k) ASSERT_EQ(q->putRecord(k, big.data(), big.size()), 0);
    q->waitForRewrite();
    ASSERT_EQ(q->compress(), 0);
    const long before = q->baseRewrites();
    std::vector<QueueFile::SpoolFile> files(1);
    files[0].bytes.assign(QueueFile::JOURNAL_FILE_LIMIT, 'f');
    const int arrivals = 400;  // 100 MB of files, each of bytes of its own
    for (int i = 0; i < arrivals; ++i) {
        const int k = q->nextCounter();
        ASSERT_GT(k, 0);
        files[0].name = ("job" + std::to_string(k) + ".ickpt").c_str();
        memcpy(&files[0].bytes[0], &i, sizeof i);
        ASSERT_EQ(q->putNewRecord(k, "job", 3, files, false), 0);
        ASSERT_LE(size_of(journal()), off_t(3 * live * big.size()));
    }
    q->waitForRewrite();
    const long rewrites = q->baseRewrites() - before;
    EXPECT_GE(rewrites, 1);
    EXPECT_LE(rewrites, 2) << "a rewrite of 40 MB for every 32 MB of files";
    EXPECT_EQ(q->recordCount(), live + arrivals);
    q.reset();
    q.reset(open_queue());
    EXPECT_EQ(q->recordCount(), live + arrivals);
}

// A process killed at any moment, in or out of a rewrite of the base in
// the background, keeps every change it was told about, and the spool
// files of every new record it was told about.
TEST_F(QueueFileTest, EveryAnsweredChangeSurvivesAKillDuringRewrites) {
    const int live = 36;
    const std::string filler(1 << 20, 'k');
    std::map<int, long> last;  // key -> last answered sequence number
    std::set<int> arrived;     // new records answered
    long seq = 0;
    for (int round = 0; round < 4; ++round) {
        int from = -1;
        pid_t pid = forkWriter(from, [&](QueueFile &q, int to) {
            // The updated records take the first numbers; the new ones come after.
            if (q.recordCount() == 0)
                for (int i = 0; i < live; ++i) q.nextCounter();
            long n = seq;
            std::vector<QueueFile::SpoolFile> files(1);
            for (;;) {
                ++n;
                // An update of a live record (the base's changes) ...
                const int k = int(n % live) + 1;
                std::string v = std::to_string(n) + ":" + filler;
                if (q.putRecord(k, v.data(), v.size()) != 0) _exit(5);
                long msg[2] = {k, n};
                if (write(to, msg, sizeof msg) != ssize_t(sizeof msg)) _exit(6);
                // ... and a new record with its file.
                const int job = q.nextCounter();
                files[0].name = ("job" + std::to_string(job) + ".jcf").c_str();
                files[0].bytes = std::string(100000, char('a' + job % 26));
                write_all(dir + "/" + files[0].name.chars(), files[0].bytes);
                if (q.putNewRecord(job, "new", 3, files, false) != 0) _exit(7);
                long made[2] = {-job, n};
                if (write(to, made, sizeof made) != ssize_t(sizeof made)) _exit(8);
            }
        });
        ASSERT_GT(pid, 0);
        // Kill it after a number of answers that moves through the rewrites.
        const int answers = 90 + round * 37;
        long msg[2];
        int got = 0;
        while (got < answers && read(from, msg, sizeof msg) == ssize_t(sizeof msg)) {
            if (msg[0] < 0)
                arrived.insert(int(-msg[0]));
            else
                last[int(msg[0])] = msg[1];
            seq = std::max(seq, msg[1]);
            ++got;
        }
        kill(pid, SIGKILL);
        while (read(from, msg, sizeof msg) == ssize_t(sizeof msg)) {
            if (msg[0] < 0)
                arrived.insert(int(-msg[0]));
            else
                last[int(msg[0])] = msg[1];
            seq = std::max(seq, msg[1]);
        }
        close(from);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself: " << st;
        ASSERT_EQ(got, answers);
        std::unique_ptr<QueueFile> q(open_queue());
        std::map<int, std::string> now = records(*q);
        for (const auto &l : last) {
            ASSERT_TRUE(now.count(l.first)) << "round " << round << " key " << l.first;
            EXPECT_GE(atol(now[l.first].c_str()), l.second) << "round " << round << " key " << l.first;
        }
        for (int job : arrived) {
            ASSERT_TRUE(now.count(job)) << "round " << round << " job " << job;
            const std::string f = read_all(dir + "/job" + std::to_string(job) + ".jcf");
            EXPECT_EQ(f, std::string(100000, char('a' + job % 26))) << "round " << round << " job " << job;
        }
        seq += 1000;  // the next writer's numbers come after any in flight
    }
}

}  // namespace

namespace {

// Changes of existing records that come while a sync runs wait for it and
// are then written together; of several changes of one record only the
// last is written. Every writer is answered, the journal holds fewer
// records than changes were made, and what the queue reads, before and
// after a reopening, is each record's last change.
TEST_F(QueueFileTest, ChangesOfARecordDuringASyncAreWrittenOnceAsItsLast) {
    const int threads = 8, changes = 40, keys = 2;
    const std::string filler(256 * 1024, 'c');
    std::unique_ptr<QueueFile> q(open_queue());
    for (int k = 1; k <= keys; ++k) ASSERT_EQ(q->putRecord(k, "0", 1), 0);
    std::atomic<int> answered(0);
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
        th.emplace_back([&, t] {
            for (int i = 0; i < changes; ++i) {
                const std::string v = std::to_string(t) + ":" + std::to_string(i) + ":" + filler;
                if (q->putRecord(1 + (t + i) % keys, v.data(), v.size()) == 0) ++answered;
            }
        });
    for (std::thread &t : th) t.join();
    EXPECT_EQ(answered.load(), threads * changes);
    EXPECT_GT(q->parkedPuts(), 0);
    EXPECT_GT(q->replacedPuts(), 0);
    EXPECT_LE(q->replacedPuts(), q->parkedPuts());
    // The journal's records: the list, the first puts and one per change
    // written; the replaced ones are not there.
    const size_t written = std::string(journal_records()).size();
    const size_t all = size_t(threads * changes) * (filler.size() + 20);
    EXPECT_LT(written, all - size_t(q->replacedPuts()) * filler.size() + filler.size());
    const std::map<int, std::string> before = records(*q);
    ASSERT_EQ(before.size(), size_t(keys));
    for (const auto &r : before) EXPECT_NE(r.second, "0") << "key " << r.first;
    q.reset();
    q.reset(open_queue());
    EXPECT_EQ(records(*q), before);
}

// Writers that share a queue, each changing records of its own while the
// others' syncs run (so that most changes wait for a sync in memory), are
// each told of a change only once it is on disk: after a kill, every record
// holds at least its last answered change.
TEST_F(QueueFileTest, ChangesThatWaitedForASyncSurviveAKill) {
    const int threads = 8, per = 3;
    const std::string filler(64 * 1024, 'w');
    std::map<int, long> last;  // key -> last answered change
    long parked = 0;
    int from = -1;
    pid_t pid = forkWriter(from, [&](QueueFile &q, int to) {
        for (int k = 1; k <= threads * per; ++k)
            if (q.putRecord(k, "0", 1) != 0) _exit(5);
        std::mutex out;
        std::vector<std::thread> th;
        for (int t = 0; t < threads; ++t)
            th.emplace_back([&, t] {
                for (long n = 1;; ++n) {
                    const int k = 1 + t * per + int(n % per);
                    const std::string v = std::to_string(n) + ":" + filler;
                    if (q.putRecord(k, v.data(), v.size()) != 0) _exit(6);
                    long msg[3] = {k, n, q.parkedPuts()};
                    std::lock_guard<std::mutex> g(out);
                    if (write(to, msg, sizeof msg) != ssize_t(sizeof msg)) _exit(7);
                }
            });
        for (std::thread &t : th) t.join();
    });
    ASSERT_GT(pid, 0);
    long msg[3];
    int got = 0;
    while (got < 600 && read(from, msg, sizeof msg) == ssize_t(sizeof msg)) {
        last[int(msg[0])] = std::max(last[int(msg[0])], msg[1]);
        parked = std::max(parked, msg[2]);
        ++got;
    }
    kill(pid, SIGKILL);
    while (read(from, msg, sizeof msg) == ssize_t(sizeof msg)) {
        last[int(msg[0])] = std::max(last[int(msg[0])], msg[1]);
        parked = std::max(parked, msg[2]);
    }
    close(from);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself: " << st;
    ASSERT_EQ(got, 600);
    EXPECT_GT(parked, 0) << "no change waited for a sync";
    std::unique_ptr<QueueFile> q(open_queue());
    std::map<int, std::string> now = records(*q);
    for (const auto &l : last) {
        ASSERT_TRUE(now.count(l.first)) << "key " << l.first;
        EXPECT_GE(atol(now[l.first].c_str()), l.second) << "key " << l.first;
    }
}

}  // namespace

namespace {

// The journal's floor of a queue decides when its base is rewritten: with
// a floor below the default the base is rewritten sooner, with one above
// it the journal holds more changes first (and the next opening still
// reads every change).
TEST_F(QueueFileTest, TheBaseIsRewrittenOnceTheJournalOutgrowsTheQueuesFloor) {
    const std::string big(1 << 20, 'f');
    struct Case {
        uint64_t floor;
        int puts;
        bool rewritten;
    };
    const Case cases[] = {{8u << 20, 20, true}, {64u << 20, 40, false}};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        std::unique_ptr<QueueFile> q(open_queue());
        q->setJournalLimit(c.floor);
        for (int i = 0; i < c.puts; ++i) {
            std::string v = std::to_string(i) + ":" + big;
            ASSERT_EQ(q->putRecord(1 + i % 2, v.data(), v.size()), 0);
        }
        q->waitForRewrite();
        EXPECT_EQ(q->baseRewrites() > 0, c.rewritten) << "floor " << (c.floor >> 20) << " MB";
        q.reset();
        q.reset(open_queue());
        std::map<int, std::string> now = records(*q);
        EXPECT_EQ(atoi(now[1].c_str()), c.puts - 2) << "floor " << (c.floor >> 20) << " MB";
        EXPECT_EQ(atoi(now[2].c_str()), c.puts - 1) << "floor " << (c.floor >> 20) << " MB";
    }
}

}  // namespace
