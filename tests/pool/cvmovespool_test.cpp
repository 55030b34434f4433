// cvmovespool as administrators run it: its options, a spool that its own
// job queue daemon still holds, and the jobs of a spool written by a real
// job queue daemon, moved to a receiving daemon played by the test, the old
// spool left as it was.
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "CommandRun.h"
#include "tests/support/FakeSchedd.h"
#include "ScheddPool.h"

namespace {

// The options test compares only the beginning of the output with this, which lets the same text
// serve for errors, -? and the longer -H.
const char *kUsage = "Usage: cvmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";

// Every file of a directory and its bytes.
std::map<std::string, std::string> files_of(const std::string &dir) {
    // A map sorts by name, so two snapshots compare equal whatever order readdir returned, and a
    // file added, removed or altered makes them differ.
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty map, without an error; callers have to
    // check that a snapshot holds something.
    for (struct dirent *e; d && (e = readdir(d));) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out[n] = pool::read_file(dir + "/" + n);
    }
    if (d) closedir(d);
    return out;
}

// The journal record of the queue files for a put of `bytes` under `key`.
std::string journal_put(int key, const std::string &bytes) {
    // A bitwise CRC-32. Inverting on entry and on return lets calls be chained: the result for the
    // head, passed in as c, continues over the bytes as if both were one block.
    auto crc = [](uint32_t c, const unsigned char *p, size_t n) {
        c = ~c;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    // Four bytes, most significant first: 0x01020304 becomes 01 02 03 04, whatever the byte order
    // of the machine.
    auto be = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
        return s;
    };
    // The length stored is that of the bytes before padding; a reader has to round it up to find
    // the next record.
    std::string head = be(1) + be(static_cast<uint32_t>(key)) + be(static_cast<uint32_t>(bytes.size()));
    // The checksum covers these twelve bytes and the data, but neither the leading marker nor the
    // padding.
    uint32_t c = crc(0, reinterpret_cast<const unsigned char *>(head.data()), head.size());
    c = crc(c, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // Marker at 0, head at 4 (so key at 8 and length at 12), checksum at 16, data from 20. The
    // damaged-record test walks the journal with the same offsets.
    std::string rec = be(0xC0A1E5CEu) + head + be(c) + bytes;
    // Pads to a multiple of four: 5 bytes get 3 zeros, 8 bytes get none. The outer remainder turns
    // a 4 into 0.
    rec.append((4 - bytes.size() % 4) % 4, '\0');
    return rec;
}

// Needs no daemon and no munged, because each case ends before a connection is made.
TEST(CvMoveSpool, Options) {
    pool::Pool p;
    p.writeConfig();
    // The last row has complete options but a directory that does not exist. It shows that the
    // opening line is printed even with -q, and its text stops before the system's reason, which
    // is not fixed.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 1, kUsage},
        {{"-d", "/tmp"}, 1, kUsage},
        {{"-h"}, 1, kUsage},
        {{"-z", "-h", "x"}, 1, kUsage},
        {{"-?"}, 0, kUsage},
        {{"-H"}, 0, std::string(kUsage) + "\nOptions:\n\n -?  Provides a short usage message.\n\n"},
        {{"-v"}, 0, "cvmovespool      "},
        {{"-q", "-h", "x", "-d", p.dir + "/none"},
         1,
         "The job spool records in " + p.dir +
             "/none are being moved to x.\ncvmovespool: 2512-948 The job queue in " + p.dir +
             "/none cannot be read: "},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        pool::CommandResult r = pool::run(p, "cvmovespool", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Only the beginning is compared, so text after it, such as the version or the option
        // list, is free to differ.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    }
    pool::CommandResult h = pool::run(p, "cvmovespool", {"-H"});
    EXPECT_NE(h.out.find(" -h hostname\n\n     Specifies a single hostname.\n\n"), std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find(" -d directory\n\n     Specifies a directory name.\n\n"), std::string::npos)
        << h.out;
}

// A real job queue daemon writes the spool with two jobs, and the fake takes the place of the
// daemon that receives them. The tests must kill the real one before a move can succeed.
class MoveSpool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // Sets the socket for this process and for children started later. The 1 replaces a value
        // left by an earlier test, whose pool had its own munged.
        setenv("CV_MUNGE_SOCKET", pool.munge.socketPath().chars(), 1);
        pool.writeScheddConfig();
        schedd = pool.startSchedd();
        ASSERT_NE(schedd, nullptr);
        jcf = "# @ executable = /bin/true\n# @ queue\n";
        pool::write_file(pool.dir + "/job.cmd", jcf);
        // Two jobs, so that the tests can tell the last one from the others and see the second
        // move after the first is refused. The ids are kept in the order of submission.
        for (int i = 0; i < 2; ++i) {
            pool::CommandResult r = pool::run(pool, "cvsubmit", {pool.dir + "/job.cmd"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.out, m, std::regex("The job \"(\\S+)\"")));
            jobs.push_back(m[1].str());
        }
    }
    // The command against the fake as the target's job queue daemon.
    pool::CommandResult move(const std::vector<std::string> &args) {
        // Done here and not in SetUp: the real daemon must first start on its own port. From now
        // on the configuration leads the command to the fake.
        pool.ports["SCHEDD_STREAM_PORT"] = fake.port;
        pool.writeScheddConfig();
        return pool::run(pool, "cvmovespool", args);
    }
    pool::ScheddPool pool;
    pool::Daemon *schedd = nullptr;
    pool::FakeSchedd fake;
    std::string jcf;
    std::vector<std::string> jobs;
};

TEST_F(MoveSpool, EveryStoredJobMovesAndTheOldSpoolStaysAsItWas) {
    const std::string spool = pool.dir + "/spool";
    // Its own daemon still holds the spool.
    pool::CommandResult r = move({"-h", "127.0.0.1", "-d", spool});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("is in use by another process"), std::string::npos) << r.out;
    // The refusal has to come before any job is sent, otherwise a spool in use could be moved in
    // part.
    EXPECT_TRUE(fake.moved().empty());

    pool::ScheddPool::kill9(*schedd);
    // Taken after the kill, so that the daemon cannot change a file between the two snapshots.
    const auto before = files_of(spool);
    // Guards the comparisons below, since two empty maps would be equal too.
    ASSERT_TRUE(before.count("job_queue.pag"));
    r = move({"-h", "127.0.0.1", "-d", spool});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so this also fixes the order of the jobs as the order of
    // submission.
    EXPECT_EQ(r.out, "The job spool records in " + spool +
                         " are being moved to 127.0.0.1.\n"
                         "The records for job " +
                         jobs[0] +
                         " were successfully transferred.\n"
                         "The records for job " +
                         jobs[1] +
                         " were successfully transferred.\n"
                         "The transfer is complete.\n");
    const auto moved = fake.moved();
    // The loop below indexes both entries, so a wrong count must end the test here.
    ASSERT_EQ(moved.size(), 2u);
    const std::string exe = pool::read_file("/bin/true");
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(moved[i].job_id);
        EXPECT_EQ(moved[i].job_id, jobs[i]);
        // Only the final job carries the mark, here the one at index 1.
        EXPECT_EQ(moved[i].last_job, i == 1 ? 1 : 0);
        EXPECT_GT(moved[i].api_port, 0);
        // The host is the job id without its last part: "node.dom.7" gives "node.dom".
        EXPECT_EQ(moved[i].original_host, jobs[i].substr(0, jobs[i].rfind('.')));
        ASSERT_EQ(moved[i].executables.size(), 1u);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary.
        EXPECT_TRUE(moved[i].executables[0] == exe);
        EXPECT_EQ(moved[i].jcf_flag, 1);
        EXPECT_EQ(moved[i].jcf, jcf);
    }
    EXPECT_TRUE(files_of(spool) == before);

    // Second: the receiver holds the first job already. Its refusal on
    // standard error, the job's line, and the rest still moves.
    fake.setMoveAnswer(jobs[0], 3);
    // The same spool can be sent again because the first move left it unchanged.
    r = move({"-q", "-h", "127.0.0.1", "-d", spool});
    // One refused job does not make the command fail; the status remains 0 and the outcome is told
    // per job.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        r.err,
        "cvmovespool: 2512-731 The Corv_schedd on host fake is already managing a job that has the same "
        "job identifier as job " +
            jobs[0] + ".\n");
    EXPECT_EQ(r.out, "The job spool records in " + spool +
                         " are being moved to 127.0.0.1.\n"
                         "The records for job " +
                         jobs[0] +
                         " were not transferred.\n"
                         "The records for job " +
                         jobs[1] +
                         " were successfully transferred.\n"
                         "The transfer is complete.\n");
    EXPECT_TRUE(files_of(spool) == before);
}

TEST_F(MoveSpool, ADamagedRecordIsReportedAndSkipped) {
    // Stopped first, so that the copy is taken from files nobody is writing.
    pool::ScheddPool::kill9(*schedd);
    // A copy of the spool with a record that is no job, in the journal, and
    // the command run from inside it (no -d).
    const std::string copy = pool.dir + "/copy";
    ASSERT_EQ(system(("cp -a '" + pool.dir + "/spool' '" + copy + "'").c_str()), 0);
    // The journal is edited as raw bytes in memory, then written back whole.
    std::string journal = pool::read_file(copy + "/journal.job_queue");
    // After its last change (each a 20-byte head holding the length at 12,
    // then the padded bytes).
    size_t end = 0;
    // Reads a big-endian word at an offset. The loop below calls it only while a full 20-byte head
    // fits. It then steps by head and padded length: data of 5 bytes moves end by 20 + 8 = 28.
    auto get32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(journal[at + i]);
        return v;
    };
    while (end + 20 <= journal.size() && get32(end) == 0xC0A1E5CEu) end += 20 + ((get32(end + 12) + 3) & ~3u);
    // Cuts off whatever follows the last record, so the new one is next in line for a reader. The
    // length 8 is given explicitly because the bytes contain zeros, at which a plain C string
    // would end. The checksum is valid, so the record is read and fails only as a job.
    journal = journal.substr(0, end) + journal_put(999, std::string("\0\0\0\x1d\0\0\0\x07", 8));
    pool::write_file(copy + "/journal.job_queue", journal);
    pool.ports["SCHEDD_STREAM_PORT"] = fake.port;
    pool.writeScheddConfig();
    // The shell changes directory first, and exec then replaces it with the command, so the status
    // checked below is that of cvmovespool.
    pool::CommandResult r = pool::run(pool, "/bin/sh",
                                      {"-c", "cd '" + copy + "' && exec '" + std::string(CV_BINARY_DIR) +
                                                 "/commands/cvmovespool' -h 127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The record is named by its key and the spool by its full path, although no directory was
    // given.
    EXPECT_EQ(r.err, "cvmovespool: 2512-947 The record 999 of the job queue in " + copy +
                         " is damaged; it is skipped.\n");
    // The damaged record has no readable job id, so its line uses a name made from the key, 999
    // giving job000999. Both good jobs still move.
    EXPECT_EQ(r.out, "The job spool records in " + copy +
                         " are being moved to 127.0.0.1.\n"
                         "The records for job job000999 were not transferred.\n"
                         "The records for job " +
                         jobs[0] +
                         " were successfully transferred.\n"
                         "The records for job " +
                         jobs[1] +
                         " were successfully transferred.\n"
                         "The transfer is complete.\n");
}

}  // namespace
