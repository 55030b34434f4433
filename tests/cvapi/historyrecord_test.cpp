// The job history record: what the writer produces is what the reader
// gives back, one step per record, framed as the record-marking standard
// says; damaged files are refused with the record's offset, never a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Job.h"
#include "tests/support/HistoryJobs.h"

namespace {

using pool::HistoryStepSpec;

// Reads four bytes, most significant first: 80 00 00 10 gives 0x80000010. The unsigned cast keeps
// bytes from 0x80 up from being sign-extended. The caller must make sure that at + 4 lies within
// the string.
uint32_t be32(const std::string &b, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Offsets of the records of well-framed bytes.
std::vector<size_t> record_offsets(const std::string &b) {
    std::vector<size_t> at;
    size_t p = 0;
    bool start = true;
    while (p + 4 <= b.size()) {
        if (start) at.push_back(p);
        uint32_t h = be32(b, p);
        p += 4 + (h & 0x7fffffff);
        start = (h & 0x80000000u) != 0;
    }
    return at;
}

// The third step has no machine and no dispatch time, and its spec ends with the state 10; the
// others leave the state at its default. The caller gives the job back with
// rel_ref("history_job").
Job *three_step_job() {
    return pool::history_job(
        "sub.example.com.7", "alice", 1700000000,
        {{"sub.example.com.7.0", "batch", "node01", 1700000060, 1700000160, 30},
         {"sub.example.com.7.1", "small", "node02", 1700000100, 1700000400, 5, "grpA", "acct9"},
         {"sub.example.com.7.2", "batch", nullptr, 0, 1700000050, 0, "No_Group", "", 10}});
}

TEST(HistoryRecord, EachStepBecomesOneRecordHoldingTheJobWithOnlyThatStep) {
    Job *job = three_step_job();
    std::string bytes;
    ASSERT_EQ(cv_history_encode_job(*job, bytes), 1);
    EXPECT_EQ(record_offsets(bytes).size(), 3u);

    CvHistoryReader r("mem", bytes.data(), bytes.size());
    const char *ids[] = {"sub.example.com.7.0", "sub.example.com.7.1", "sub.example.com.7.2"};
    for (int i = 0; i < 3; ++i) {
        Job *got = nullptr;
        // next() gives 1 with a job the caller must release, 0 at a clean end and -1 for damage.
        ASSERT_EQ(r.next(got), 1) << r.why().chars();
        EXPECT_EQ(got->id(), "sub.example.com.7");
        EXPECT_EQ(got->owner(), "alice");
        EXPECT_EQ(got->queueDate(), 1700000000);
        EXPECT_EQ(got->credential()->groupName(), "staff");
        ASSERT_EQ(got->stepCount(), 1);
        UiLink<Step> *c = nullptr;
        Step *s = got->getFirstStep(c);
        EXPECT_EQ(s->id(), ids[i]);
        JobStep *js = dynamic_cast<JobStep *>(s);
        ASSERT_TRUE(js);
        if (i == 1) {
            EXPECT_EQ(js->stepVars()->_step_class, "small");
            EXPECT_EQ(js->stepVars()->_group, "grpA");
            EXPECT_EQ(js->stepVars()->_account, "acct9");
            EXPECT_EQ(s->dispatch_time(), 1700000100);
            EXPECT_EQ(cv_history_step_completion(s), 1700000400);
            // This step's spec names no state, and it is read back as 8.
            EXPECT_EQ(cv_history_step_state(s), 8);
            Status *st = s->machineStatus("node02");
            ASSERT_TRUE(st);
            EXPECT_EQ(st->jobRusage().utime_sec, 5);
        }
        if (i == 2) {
            // A step specified without a machine comes back with no machine status at all.
            EXPECT_EQ(s->machineStatusCount(), 0);
            EXPECT_EQ(cv_history_step_state(s), 10);
        }
        got->rel_ref("test");
    }
    Job *none = nullptr;
    EXPECT_EQ(r.next(none), 0);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.records(), 3);
    job->rel_ref("history_job");
}

TEST(HistoryRecord, LongRecordsAreSplitIntoFragmentsOfOneBuffer) {
    Job *job = pool::history_job("h.1", "bob", 1, {{"h.1.0", "batch", "n1", 2, 3, 1}});
    // A text of 20000 bytes is far longer than one fragment can hold.
    job->set_cmdFileText(string(std::string(20000, 'x').c_str()));  // travels with the job
    std::string bytes;
    ASSERT_EQ(cv_history_encode_job(*job, bytes), 1);
    size_t p = 0, fragments = 0;
    bool last = false;
    while (!last) {
        uint32_t h = be32(bytes, p);
        last = (h & 0x80000000u) != 0;
        // 4092 bytes of data and the 4-byte header make 4096. The text alone needs 20000 / 4092,
        // rounded up to 5 fragments, which is the lower bound checked below.
        EXPECT_LE(h & 0x7fffffff, 4092u);
        p += 4 + (h & 0x7fffffff);
        ++fragments;
    }
    EXPECT_EQ(p, bytes.size());
    EXPECT_GE(fragments, 5u);
    CvHistoryReader r("mem", bytes.data(), bytes.size());
    Job *got = nullptr;
    ASSERT_EQ(r.next(got), 1) << r.why().chars();
    EXPECT_EQ(got->cmdFileText().length(), 20000u);
    got->rel_ref("test");
    job->rel_ref("history_job");
}

// Two good records, then the damage: the reader gives the two jobs, then
// -1 naming the third record's offset.
TEST(HistoryRecord, DamagedRecordsAreReportedWithTheirOffset) {
    // Two steps give two records, hence the two good jobs expected before each kind of damage.
    Job *a = pool::history_job("h.1", "u", 1, {{"h.1.0", "c", "n", 2, 3, 1}, {"h.1.1", "c", "n", 2, 3, 1}});
    std::string good;
    cv_history_encode_job(*a, good);
    std::string one_more;
    Job *b = pool::history_job("h.2", "u", 1, {{"h.2.0", "c", "n", 2, 3, 1}});
    cv_history_encode_job(*b, one_more);

    // The reverse of be32(): writes a number as a four-byte header. mark(0x80000010) announces a
    // last fragment of 16 bytes, and the case using it supplies just three.
    auto mark = [](uint32_t h) {
        std::string m(4, '\0');
        m[0] = char(h >> 24), m[1] = char(h >> 16), m[2] = char(h >> 8), m[3] = char(h);
        return m;
    };
    struct Case {
        const char *what;
        std::string tail;
    } cases[] = {
        {"header cut short", std::string("\x80\x00", 2)},
        {"fragment past the end", mark(0x80000010) + "abc"},
        {"length beyond any record", mark(0xffffffff)},
        {"not an element", mark(0x80000004) + std::string("\x00\x00\x00\x63", 4)},
        {"an integer, not a job", mark(0x80000008) + std::string("\x00\x00\x00\x1d\x00\x00\x00\x07", 8)},
        {"bytes after the job",
         [&] {
             // The old header is dropped and a new one written for the longer body. The framing is
             // then correct, so the four extra bytes can be noticed only after the job is decoded.
             std::string body = one_more.substr(4);
             body += std::string(4, '\0');
             return mark(0x80000000u | uint32_t(body.size())) + body;
         }()},
        {"job cut inside its last fragment",
         [&] {
             // Starts after the header and stops 8 bytes before the end. The new header matches
             // the shortened body, so it is the job that is cut and not the fragment.
             std::string body = one_more.substr(4, one_more.size() - 12);
             return mark(0x80000000u | uint32_t(body.size())) + body;
         }()},
        {"record that never ends", mark(0x00000004) + std::string("\x00\x00\x00\x11", 4)},
    };
    for (const Case &c : cases) {
        std::string bytes = good + c.tail;
        CvHistoryReader r("hist", bytes.data(), bytes.size());
        Job *j = nullptr;
        int n = 0;
        int rc;
        while ((rc = r.next(j)) == 1) {
            ++n;
            j->rel_ref("test");
        }
        EXPECT_EQ(n, 2) << c.what;
        EXPECT_EQ(rc, -1) << c.what;
        // The offset is where the damaged record starts, not where in it the damage was met.
        EXPECT_EQ(r.recordOffset(), int64_t(good.size())) << c.what;
        std::string why = r.why().chars();
        EXPECT_NE(why.find("hist"), std::string::npos) << why;
        EXPECT_NE(why.find("byte offset " + std::to_string(good.size())), std::string::npos) << why;
        // A refusal is final: asking again does not skip ahead to some later record.
        EXPECT_EQ(r.next(j), -1) << c.what;
    }
    a->rel_ref("history_job");
    b->rel_ref("history_job");
}

// Every cut and every flipped byte of a small file ends in records or a
// refusal, never in a crash or an endless read.
TEST(HistoryRecord, NoCutOrFlippedByteBreaksTheReader) {
    Job *a = three_step_job();
    std::string bytes;
    cv_history_encode_job(*a, bytes);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        CvHistoryReader r("cut", bytes.data(), cut);
        Job *j = nullptr;
        int rc, n = 0;
        while ((rc = r.next(j)) == 1) {
            ++n;
            j->rel_ref("test");
        }
        bool at_boundary = false;
        // A cut at a record's start leaves whole records, or nothing at cut 0, and must end with
        // 0. Every other cut falls inside a record and must end with -1.
        for (size_t o : record_offsets(bytes)) at_boundary |= o == cut;
        EXPECT_EQ(rc, at_boundary ? 0 : -1) << cut;
    }
    // The fixed seed makes the same flips come up on each run with the same C library.
    srand(7);
    for (int round = 0; round < 400; ++round) {
        std::string b = bytes;
        // The mask is between 1 and 255, never 0, so the byte really changes.
        b[size_t(rand()) % b.size()] ^= char(1 + rand() % 255);
        CvHistoryReader r("flip", b.data(), b.size());
        Job *j = nullptr;
        // No result is checked, because a flipped byte may still decode. The guard bounds the
        // calls should the reader keep returning jobs.
        for (int guard = 0; guard < 10 && r.next(j) == 1; ++guard) j->rel_ref("test");
    }
    a->rel_ref("history_job");
}

TEST(HistoryRecord, AppendAddsWholeRecordsToAFile) {
    // mkdtemp() replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/cvhistXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/history";
    Job *a = three_step_job();
    std::string bytes;
    cv_history_encode_job(*a, bytes);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(cv_history_append(fd, bytes), 0);
    ASSERT_EQ(cv_history_append(fd, bytes), 0);
    close(fd);
    CvHistoryReader r(path.c_str());
    Job *j = nullptr;
    int n = 0;
    while (r.next(j) == 1) {
        ++n;
        j->rel_ref("test");
    }
    EXPECT_FALSE(r.failed()) << r.why().chars();
    // Two appends of three records each; the second must follow the first, not overwrite it.
    EXPECT_EQ(n, 6);

    // The constructor reports nothing about a file it cannot open. The first next() does, and its
    // text names the path.
    CvHistoryReader missing((std::string(dir) + "/none").c_str());
    EXPECT_EQ(missing.next(j), -1);
    EXPECT_NE(std::string(missing.why().chars()).find("none"), std::string::npos);
    a->rel_ref("history_job");
    // The file goes first, as rmdir() removes empty directories only.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
