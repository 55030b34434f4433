// Files over record streams: sizes around the block size arrive whole and
// byte for byte over a real socket, a cut transfer and a block that does
// not add up fail with their errno, and a file that cannot be read fails
// the sender.
#include "cvapi/streams/NetFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"

namespace {

// Owns a file under /tmp from construction to destruction and opens it by path for each read. Pass
// it by reference: a copy would unlink the same path when it goes.
struct TmpFile {
    std::string path;
    explicit TmpFile(const std::string &content) {
        char t[] = "/tmp/netfile.XXXXXX";
        // mkstemp writes the final name over the X characters, so t must be a writable array and
        // path can be taken only after the call.
        int fd = mkstemp(t);
        path = t;
        if (!content.empty() && write(fd, content.data(), content.size()) != (ssize_t)content.size()) abort();
        close(fd);
    }
    ~TmpFile() { unlink(path.c_str()); }
    // Inside this member the name read means the method itself, hence the :: on the system call.
    std::string read() const {
        std::string s;
        int fd = ::open(path.c_str(), O_RDONLY);
        char b[4096];
        ssize_t n;
        while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
        close(fd);
        return s;
    }
};

// Fills n bytes with a repeatable sequence: the first three are 7, 138 and 13 (269 & 0xff). As 131
// is odd, 256 bytes pass before it repeats, so lost or swapped neighbours show up.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

TEST(NetFile, FilesOfEverySizeArriveWholeOverASocket) {
    // An empty file, a single byte, one byte either side of the block size, the block size itself,
    // and three full blocks with a short one behind them.
    const size_t sizes[] = {
        0, 1, 4095, NetFile::CHUNK - 1, NetFile::CHUNK, NetFile::CHUNK + 1, 3 * NetFile::CHUNK + 17};
    for (size_t n : sizes) {
        std::string content = pattern(n);
        TmpFile src(content), dst("");
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        // -2 is neither a length nor the failure value -1, so a sender that never stored its
        // result is noticed.
        int64_t sent = -2;
        // The sender needs its own thread: a file larger than the socket buffer blocks the writer
        // until the other end reads.
        std::thread sender([&] {
            NetRecordStream out(new FileDesc(sv[0]), true);
            FileDesc *f = FileDesc::open(src.path.c_str(), O_RDONLY);
            NetFile nf(src.path.c_str(), f, &out);
            sent = nf.sendFile();
            delete f;
        });
        NetRecordStream in(new FileDesc(sv[1]), true);
        in.decode();
        // Moves to the first record before receiveFile reads from the socket. The in-memory
        // receiver further down has no such step.
        ASSERT_EQ(1, in.skiprecord());
        FileDesc *f = FileDesc::open(dst.path.c_str(), O_WRONLY | O_TRUNC);
        NetFile nf(dst.path.c_str(), f, &in);
        int64_t got = nf.receiveFile();
        delete f;
        // sent is written by the other thread and may be read only after the join.
        sender.join();
        EXPECT_EQ((int64_t)n, sent) << n;
        EXPECT_EQ((int64_t)n, got) << n;
        EXPECT_EQ((int64_t)n, nf.bytes());
        EXPECT_TRUE(content == dst.read()) << "size " << n;
    }
}

// The bytes the sender writes, in memory, so a test can spoil them.
std::string sent_bytes(const std::string &content) {
    TmpFile src(content);
    CvMemStream out;
    FileDesc *f = FileDesc::open(src.path.c_str(), O_RDONLY);
    NetFile nf(src.path.c_str(), f, &out);
    // The result counts file content only, while the stream also holds the size and the block
    // lengths.
    EXPECT_EQ((int64_t)content.size(), nf.sendFile());
    delete f;
    return std::string(out.data(), out.size());
}

int64_t receive(const std::string &bytes, TmpFile &dst, int &err) {
    CvMemStream in(bytes.data(), bytes.size());
    FileDesc *f = FileDesc::open(dst.path.c_str(), O_WRONLY | O_TRUNC);
    NetFile nf(dst.path.c_str(), f, &in);
    errno = 0;
    int64_t rc = nf.receiveFile();
    // errno is saved before the delete, which could change it.
    err = errno;
    delete f;
    return rc;
}

TEST(NetFile, CutTransfersAndBlocksThatDoNotAddUpFail) {
    std::string good = sent_bytes(pattern(10000));
    // The size takes 8 bytes and a block's length 4. Cutting at 4 splits the size, at 8 leaves no
    // block, and at 100 leaves 88 bytes of content. Missing bytes give EIO; numbers that cannot be
    // right, such as a size of -2, give EPROTO.
    struct Case {
        const char *what;
        // Literals with zero bytes need an explicit length. "abcd" stands apart because its
        // letters are hex digits and would otherwise be read as part of the \x04 escape.
        std::string bytes;
        int err;
    } cases[] = {
        {"nothing", "", EIO},
        {"half the size", good.substr(0, 4), EIO},
        {"size only", good.substr(0, 8), EIO},
        {"cut inside the block", good.substr(0, 100), EIO},
        {"negative size", std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8), EPROTO},
        // Size 2, then a block of 4 bytes.
        {"block longer than the size",
         std::string("\0\0\0\0\0\0\0\x02\0\0\0\x04"
                     "abcd",
                     16),
         EPROTO},
    };
    for (const Case &k : cases) {
        TmpFile dst("");
        int err = 0;
        EXPECT_EQ(-1, receive(k.bytes, dst, err)) << k.what;
        EXPECT_EQ(k.err, err) << k.what;
    }
}

// A receiver that keeps small files in memory: a file up to the limit
// arrives in memory alone (no file is opened), a longer one in the file
// opened once its size is known, and a file that cannot be opened fails
// with its errno.
TEST(NetFile, SmallFilesArriveInMemoryAloneAndLargerOnesInAFileOpenedForThem) {
    // Three blocks, so a file kept in memory may itself arrive in several pieces. Exactly limit
    // bytes stay in memory; one more opens the file.
    const int64_t limit = 3 * NetFile::CHUNK;
    struct Case {
        size_t size;
        bool opens;  // the file is opened
        bool fails;  // ... and cannot be
    } cases[] = {{0, false, false},
                 {100, false, false},
                 {size_t(limit), false, false},
                 {size_t(limit) + 1, true, false},
                 {size_t(limit) + 1, true, true}};
    for (const Case &c : cases) {
        const std::string content = pattern(c.size);
        const std::string bytes = sent_bytes(content);
        CvMemStream in(bytes.data(), bytes.size());
        TmpFile dst("");
        FileDesc *opened = nullptr;
        int opens = 0;
        NetFile nf(dst.path.c_str(), nullptr, &in);
        // The old text must go in every successful case, including the empty file and the one
        // written to disk.
        std::string copy = "old";
        errno = 0;
        const int64_t got = nf.receiveFile(copy, limit, [&]() -> FileDesc * {
            ++opens;
            if (c.fails) {
                errno = EACCES;
                return nullptr;
            }
            return opened = FileDesc::open(dst.path.c_str(), O_WRONLY | O_TRUNC);
        });
        EXPECT_EQ(opens, c.opens ? 1 : 0) << c.size;
        if (c.fails) {
            EXPECT_EQ(got, -1) << c.size;
            EXPECT_EQ(errno, EACCES) << c.size;
            continue;
        }
        EXPECT_EQ(got, int64_t(c.size)) << c.size;
        // Both are null when the file stayed in memory. Otherwise the descriptor is still the
        // test's to delete.
        EXPECT_EQ(nf.file(), opened) << c.size;
        delete opened;
        EXPECT_TRUE((c.opens ? dst.read() : copy) == content) << c.size;
        EXPECT_EQ(c.opens ? copy : dst.read(), "") << c.size;
    }
}

TEST(NetFile, UnreadableOrMissingDescriptorsFailTheSender) {
    CvMemStream out;
    NetFile none("x", nullptr, &out);
    errno = 0;
    EXPECT_EQ(-1, none.sendFile());
    EXPECT_EQ(EBADF, errno);
    TmpFile dst("");
    // With no content there is no block to read, so the write-only mode goes unnoticed; the
    // three-byte file below does need a read and fails.
    FileDesc *wo = FileDesc::open(dst.path.c_str(), O_WRONLY);
    NetFile nf("x", wo, &out);
    EXPECT_EQ(0, nf.sendFile()) << "an empty file sends its size only";
    delete wo;
    TmpFile src("abc");
    FileDesc *w = FileDesc::open(src.path.c_str(), O_WRONLY);
    NetFile bad("x", w, &out);
    errno = 0;
    EXPECT_EQ(-1, bad.sendFile());
    EXPECT_EQ(EBADF, errno) << "a write-only descriptor cannot be read";
    delete w;
}

}  // namespace
