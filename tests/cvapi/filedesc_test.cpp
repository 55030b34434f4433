// FileDesc over real pipes, socket pairs and files: whole writes, EINTR,
// time-outs, closed peers, datagrams, ownership.
#include "cvapi/streams/FileDesc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handler raises this in the thread that receives the signal while the test thread reads it,
// hence the atomic.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals++; }

// Installs a SIGUSR1 handler without SA_RESTART, so blocked calls see EINTR.
struct InterruptingSignal {
    // A signal disposition belongs to the whole process, so the old one is kept here and put back
    // by the destructor for the tests that follow.
    struct sigaction old;
    InterruptingSignal() {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// Uses the steady clock, so a change of the system time cannot distort the limits checked by the
// time-out tests.
long elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

TEST(FileDesc, WriteSendsEveryByteThroughANonBlockingPipe) {
    FileDesc *ends[2];
    ASSERT_EQ(0, FileDesc::pipe(ends));
    EXPECT_NE(0, fcntl(ends[0]->fd(), F_GETFD) & FD_CLOEXEC);
    fcntl(ends[1]->fd(), F_SETFL, O_NONBLOCK);  // the pipe fills: write must wait, not give up
    // One MiB is far more than a pipe holds by default, so write() must meet a full pipe and carry
    // on as the reader drains it.
    const size_t n = 1 << 20;
    std::vector<char> data(n);
    // Neighbouring bytes differ and the pattern repeats only after 256 of them, so lost or swapped
    // pieces show up in the comparison.
    for (size_t k = 0; k < n; ++k) data[k] = (char)(k * 13 + 1);
    std::vector<char> got;
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            ssize_t r = ends[0]->read(buf, sizeof(buf));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
    });
    EXPECT_EQ((ssize_t)n, ends[1]->write(data.data(), n));
    // Must come before the join: the reader leaves its loop only when read() answers 0 or less,
    // and end of file needs the writing end closed.
    delete ends[1];  // end of file for the reader
    reader.join();
    EXPECT_EQ(data, got);
    delete ends[0];
}

TEST(FileDesc, SignalsDoNotBreakReadOrWrite) {
    InterruptingSignal guard;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc a(fds[0]), b(fds[1]);
    std::atomic<bool> done{false};
    // `got` and `buf` are plain variables because the main thread looks at them only after the
    // join. `done` is read while the reader still runs and so has to be atomic.
    ssize_t got = 0;
    char buf[16] = {0};
    std::thread reader([&] {
        got = b.read(buf, sizeof(buf));
        done = true;
    });
    pthread_t th = reader.native_handle();
    // Interrupt the blocked reader a few times before data arrives.
    int before = g_signals;
    while (g_signals - before < 5) {
        pthread_kill(th, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Five handler calls have interrupted the reader by now, and read() must still be waiting, not
    // back with EINTR.
    EXPECT_FALSE(done);
    ASSERT_EQ(5, a.write("hello", 5));
    reader.join();
    EXPECT_EQ(5, got);
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
}

TEST(FileDesc, ReadTimeOutHoldsAcrossSignals) {
    InterruptingSignal guard;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc a(fds[0]), b(fds[1]);
    // Signals come about every 10 ms. If each one restarted the full 150 ms, the read would never
    // time out and the loop below would not end.
    b.set_timeout(150);
    std::atomic<bool> done{false};
    ssize_t got = 0;
    int err = 0;
    long ms = 0;
    std::thread reader([&] {
        char buf[4];
        auto t0 = std::chrono::steady_clock::now();
        got = b.read(buf, sizeof(buf));
        // errno belongs to the thread, so it is copied here, in the reader, before another call
        // can change it.
        err = errno;
        ms = elapsed_ms(t0);
        done = true;
    });
    // The join comes after this loop, so the thread handle stays valid for each pthread_kill().
    while (!done) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_EQ(-1, got);
    EXPECT_EQ(ETIMEDOUT, err);
    EXPECT_GE(ms, 140);   // the signals did not cut the wait short
    EXPECT_LT(ms, 5000);  // nor restart it without end
}

TEST(FileDesc, WaitReadyAndEndOfFile) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc a(fds[0]);
    FileDesc *b = new FileDesc(fds[1]);
    // With nothing sent yet, the wait for input runs out after 20 ms and answers 0. The empty send
    // buffer makes the socket writable at once, even with a time-out of 0.
    EXPECT_EQ(0, a.wait_ready(FileDesc::READABLE, 20));
    EXPECT_EQ(1, a.wait_ready(FileDesc::WRITABLE, 0));
    ASSERT_EQ(1, b->write("x", 1));
    EXPECT_EQ(1, a.wait_ready(FileDesc::READABLE, -1));
    char c;
    EXPECT_EQ(1, a.read(&c, 1));
    delete b;  // peer gone: readable, and the read says end of file
    EXPECT_EQ(1, a.wait_ready(FileDesc::READABLE, 1000));
    EXPECT_EQ(0, a.read(&c, 1));
}

TEST(FileDesc, WritingToAClosedSocketFailsWithoutSigpipe) {
    // Default SIGPIPE disposition: a raised SIGPIPE would end this test.
    struct sigaction old, dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc a(fds[0]);
    ::close(fds[1]);
    std::vector<char> data(100000, 'p');
    EXPECT_EQ(-1, a.write(data.data(), data.size()));
    EXPECT_EQ(EPIPE, errno);
    // send() has its own path to the socket, so it is checked for SIGPIPE as well as write().
    EXPECT_EQ(-1, a.send(data.data(), 10, 0));
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(FileDesc, WriteTimeOutOnAFullSocket) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc a(fds[0]), b(fds[1]);  // b never reads
    a.set_timeout(100);
    std::vector<char> data(16 << 20, 'f');  // far beyond the socket buffers
    auto t0 = std::chrono::steady_clock::now();
    // The first part of the data does fit into the socket buffers, yet the answer is -1 and not a
    // partial count. After a time-out the caller cannot tell how much was sent.
    EXPECT_EQ(-1, a.write(data.data(), data.size()));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_LT(elapsed_ms(t0), 5000);
}

TEST(FileDesc, DatagramsWithAddresses) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
    FileDesc a(fds[0]), b(fds[1]);
    EXPECT_EQ(3, a.send("one", 3, 0));
    // A null address sends to the connected peer, so this works like the send() above.
    EXPECT_EQ(3, a.sendto("two", 3, 0, nullptr, 0));
    char buf[16];
    struct sockaddr_storage from;
    socklen_t len = sizeof(from);
    // Two datagrams are queued, and each receive answers exactly one: 3 bytes, not 6, although the
    // buffer has room for both.
    EXPECT_EQ(3, b.recvfrom(buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len));
    EXPECT_EQ(0, memcmp(buf, "one", 3));
    EXPECT_EQ(3, b.recvfrom(buf, sizeof(buf), 0, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(buf, "two", 3));
    // Both datagrams have been taken, so the next receive finds nothing and must end by time-out.
    b.set_timeout(30);
    EXPECT_EQ(-1, b.recvfrom(buf, sizeof(buf), 0, nullptr, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
}

TEST(FileDesc, CloseDetachAndOwnership) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    FileDesc *a = new FileDesc(fds[0]);
    EXPECT_EQ(0, a->close());
    EXPECT_EQ(-1, a->fd());
    // Asks the kernel about the old number directly, which shows that the descriptor is closed and
    // not merely forgotten by the object.
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    EXPECT_EQ(-1, a->close());
    EXPECT_EQ(EBADF, errno);
    char c;
    EXPECT_EQ(-1, a->read(&c, 1));
    EXPECT_EQ(-1, a->write(&c, 1));
    delete a;

    FileDesc *b = new FileDesc(fds[1]);
    // detach() hands out the descriptor and leaves the object with -1, so the delete below has
    // nothing to close.
    EXPECT_EQ(fds[1], b->detach());
    EXPECT_EQ(-1, b->fd());
    delete b;
    EXPECT_NE(-1, fcntl(fds[1], F_GETFD));  // the caller owns it now
    ::close(fds[1]);

    // A FileDesc without a descriptor answers -1 to calls and does not touch any other descriptor.
    FileDesc none;
    EXPECT_EQ(-1, none.detach());
    EXPECT_EQ(-1, none.wait_ready(FileDesc::READABLE, 0));
}

TEST(FileDesc, FilesOpenSeekTruncateSync) {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/cv_filedesc_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/f";
    EXPECT_EQ(nullptr, FileDesc::open((std::string(dir) + "/missing").c_str(), O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
    FileDesc *f = FileDesc::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(nullptr, f);
    EXPECT_NE(0, fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(10, f->write("0123456789", 10));
    EXPECT_EQ(0, f->sync());
    // Reading from offset 4 of the ten bytes leaves six, "456789"; the read after that is at the
    // end and answers 0.
    EXPECT_EQ(4, f->lseek(4, SEEK_SET));
    char buf[16] = {0};
    EXPECT_EQ(6, f->read(buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "456789", 6));
    EXPECT_EQ(0, f->read(buf, sizeof(buf)));
    EXPECT_EQ(0, f->ftruncate(0));
    // Seeking to the end answers the file size, so 0 confirms that ftruncate() emptied the file.
    EXPECT_EQ(0, f->lseek(0, SEEK_END));
    delete f;
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
