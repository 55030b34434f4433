// The transaction frame: the command-table driver's contract (count,
// filter, run until done, status, references and their traces), the route
// flag of outbound transactions, the defaults of the transaction roots,
// the counters and the command table; output held back to travel with the
// next record.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"
#include "tests/support/process_testutil.h"

using namespace cvtest;

namespace {

struct Probe {
    int constructed = 0;
    int destroyed = 0;
    int runs = 0;
    int filter_asked = 0;
    int refuse = 0;
    int again = 0;     // how many extra passes to ask for
    int fail = 0;      // set the status to 0
    int keep_ref = 0;  // the body keeps a reference
    void *data = nullptr;
    InboundTransAction *kept = nullptr;
};
Probe probe;

class ProbeTransaction : public InboundTransAction {
  public:
    ProbeTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) { ++probe.constructed; }
    ~ProbeTransaction() override { ++probe.destroyed; }
    int commandFilter() override {
        ++probe.filter_asked;
        return probe.refuse;
    }
    int do_command() override {
        ++probe.runs;
        probe.data = getData();
        if (probe.again > 0) {
            --probe.again;
            requestReExecute();
        }
        if (probe.fail) setStatus(0);
        if (probe.keep_ref && !probe.kept) {
            get_ref("kept");
            probe.kept = this;
        }
        return status();
    }
};

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        probe = Probe();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        stream_.reset(new CvConnStream(new FileDesc(sv_[0])));
        close_other_ = true;
        log_.reset(new LogCapture(dir_.path));
        counter_ = &TransActionCounter::processCounter();
        in0_ = counter_->getCount(TransActionCounter::INBOUND);
        fail0_ = counter_->getCount(TransActionCounter::FAILED_INBOUND);
    }
    void TearDown() override {
        Printer::defPrinter()->set_debug_flags(static_cast<dflags_t>(D_ALWAYS));
        log_.reset();
        stream_.reset();
        if (close_other_) close(sv_[1]);
    }
    int run() { return CommandDriver<ProbeTransaction>::run(*stream_, nullptr, &marker_); }
    long inbound() { return counter_->getCount(TransActionCounter::INBOUND) - in0_; }
    long failed() { return counter_->getCount(TransActionCounter::FAILED_INBOUND) - fail0_; }

    TempDir dir_;
    int sv_[2];
    bool close_other_;
    std::unique_ptr<CvConnStream> stream_;
    std::unique_ptr<LogCapture> log_;
    TransActionCounter *counter_;
    long in0_, fail0_;
    int marker_ = 0;
};

TEST_F(DriverTest, RunsOnceCountsAndReleases) {
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(probe.constructed, 1);
    EXPECT_EQ(probe.filter_asked, 1);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.data, &marker_);
    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_EQ(inbound(), 1);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(Thread::hasControl(), 0);  // control given up after the run
}

TEST_F(DriverTest, ReExecutesUntilTheBodySaysDone) {
    probe.again = 2;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(probe.runs, 3);
}

TEST_F(DriverTest, RefusedByFilterIsLoggedNotRunAndNotAFailure) {
    probe.refuse = 1;
    Printer::defPrinter()->set_debug_flags(D_DAEMON);
    EXPECT_EQ(run(), 1);  // status untouched, stream still connected
    EXPECT_EQ(probe.runs, 0);
    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_EQ(inbound(), 1);
    EXPECT_EQ(failed(), 0);
    std::string want = std::string(dprintf_command()) + ": Filter prevented transaction from executing.\n";
    std::string text = log_->text();
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.find(want), text.rfind(want));  // once
}

TEST_F(DriverTest, ZeroStatusCountsAFailureAndAnswersZero) {
    probe.fail = 1;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(inbound(), 1);
    EXPECT_EQ(failed(), 1);
}

TEST_F(DriverTest, DisconnectedStreamAnswersZeroWithoutAFailure) {
    int fd = stream_->detach_fd();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(failed(), 0);
    close(fd);
}

TEST_F(DriverTest, ReferenceTracesAndAKeptTransactionOutlivesTheDriver) {
    Printer::defPrinter()->set_debug_flags(D_LOCKING);
    probe.keep_ref = 1;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(probe.destroyed, 0);
    std::string text = log_->text();
    EXPECT_NE(text.find("Transaction reference count incremented to 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Transaction reference count decremented to 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CommandDriver"), std::string::npos) << text;
    ASSERT_NE(probe.kept, nullptr);
    EXPECT_EQ(probe.kept->rel_ref("kept"), 0);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(DriverTest, InboundRouteFlagIsThePeersFlag) {
    stream_->set_route_flag(0x2300000Au);
    ProbeTransaction t(stream_.get(), nullptr);
    EXPECT_EQ(t.routeFlag(), 0x2300000Au);
    EXPECT_EQ(t.transactionCode(), 10);
    EXPECT_EQ(t.commandFilter(), 0 + probe.refuse);
    t.setStatus(0);
    EXPECT_EQ(t.validateFailure(), 1);
    EXPECT_EQ(t.status(), 1);
    stream_->set_peer_version(140);
    EXPECT_EQ(t.remoteVersion(), 140);
}

// ---- outbound transactions

class Plain : public OutboundTransAction {
  public:
    Plain(int code, int socket) : OutboundTransAction(code, socket) {}
    int do_command() override { return 1; }
};

TEST(OutboundTransaction, RouteFlagPacksOriginDestinationAndCode) {
    struct Case {
        int origin, dest, code;
        unsigned flag;
    } cases[] = {
        {2, 3, 7, 0x23000007u},         // job queue daemon to negotiator, JobNew
        {3, 2, 3, 0x32000003u},         // start order
        {4, 5, 88, 0x45000058u},        // execution daemon to starter
        {9, 0, 0, 0x90000000u},         // EOT from the master
        {3, 0x1F, 67, 0x3F000043u},     // destination limited to four bits
        {1, 3, 0x1234567, 0x13234567u}  // code limited to 24 bits
    };
    for (const Case &c : cases) {
        Plain p(c.code, OutboundTransAction::STREAM);
        p.setOrigin(c.origin);
        p.setDestination(c.dest);
        EXPECT_EQ(p.routeFlag(), c.flag) << c.origin << " " << c.dest << " " << c.code;
    }
}

TEST(OutboundTransaction, DefaultsAndTheOriginOfTheProcess) {
    cv_set_transaction_origin(CV_KIND_SCHEDD);
    Plain p(63, OutboundTransAction::DGRAM);
    EXPECT_EQ(p.origin(), CV_KIND_SCHEDD);
    EXPECT_EQ(p.socketType(), OutboundTransAction::DGRAM);
    EXPECT_EQ(p.code(), 63);
    EXPECT_EQ(p.reInit(1), OutboundTransAction::REINIT_AGAIN);
    EXPECT_EQ(p.retryCount(), 0);
    EXPECT_LT(p.retryLimit(), 0);
    EXPECT_EQ(p.status(), 1);
    EXPECT_EQ(p.identity().uid(), geteuid());
    cv_set_transaction_origin(CV_KIND_NONE);

    EOTCmd eot;
    EXPECT_EQ(eot.code(), 0);
    EXPECT_EQ(eot.routeFlag() & 0xFFFFFF, 0u);
}

TEST(OutboundTransaction, EotEndsTheRecordOnly) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CvConnStream out(new FileDesc(sv[0]));
    EOTCmd eot;
    EXPECT_EQ(eot.executeCommand(&out), 1);
    unsigned char buf[8];
    ASSERT_EQ(read(sv[1], buf, sizeof buf), 4);
    EXPECT_EQ(buf[0], 0x80);  // an empty last fragment
    EXPECT_EQ(buf[3], 0x00);
    close(sv[1]);
}

// What the socket pair's other end receives within ms (all of it, until
// nothing comes for that long).
std::string drain(int fd, int ms) {
    std::string got;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return got;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// One record of an int, as the stream writes it: mark and value.
std::string int_record(int v) {
    const unsigned char b[] = {0x80,
                               0,
                               0,
                               4,
                               static_cast<unsigned char>(v >> 24),
                               static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8),
                               static_cast<unsigned char>(v)};
    return std::string(reinterpret_cast<const char *>(b), sizeof b);
}

bool send_int(CvConnStream &s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(true);
}

// A held record goes out with the next one in one send; before a read, on
// a flush and when the stream goes, it goes out alone; nothing is held
// twice or lost.
TEST(HeldOutput, TravelsWithTheNextRecordOrBeforeTheStreamWaits) {
    enum Then { NEXT_WRITE, FLUSH, READ, DESTROY };
    for (Then then : {NEXT_WRITE, FLUSH, READ, DESTROY}) {
        SCOPED_TRACE(then);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto *out = new CvConnStream(new FileDesc(sv[0]));
        out->holdNextWrite();
        ASSERT_TRUE(send_int(*out, 7));
        EXPECT_EQ(drain(sv[1], 50), "");  // held
        std::string got;
        switch (then) {
            case NEXT_WRITE: {
                ASSERT_TRUE(send_int(*out, 8));
                // Both in one read: they left together.
                char buf[64];
                ssize_t n = read(sv[1], buf, sizeof buf);
                got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                EXPECT_EQ(got, int_record(7) + int_record(8));
                break;
            }
            case FLUSH:
                EXPECT_EQ(out->flushHeld(), 1);
                EXPECT_EQ(out->flushHeld(), 1);  // nothing left: nothing sent again
                EXPECT_EQ(drain(sv[1], 50), int_record(7));
                break;
            case READ: {
                // The peer answers only what it received: the read must not
                // wait with the record still held.
                std::thread peer([&] {
                    got = drain(sv[1], 200);
                    const std::string answer = int_record(9);
                    EXPECT_EQ(write(sv[1], answer.data(), answer.size()), 8);
                });
                out->set_timeout(5000);
                out->decode();
                int v = 0;
                EXPECT_TRUE(out->skiprecord());
                EXPECT_TRUE(out->route(v));
                EXPECT_EQ(v, 9);
                peer.join();
                EXPECT_EQ(got, int_record(7));
                break;
            }
            case DESTROY:
                delete out;
                out = nullptr;
                EXPECT_EQ(drain(sv[1], 50), int_record(7));
                break;
        }
        delete out;
        close(sv[1]);
    }
}

// A held record and a write larger than the socket takes at once: the
// bytes arrive whole and in order while the peer reads slowly.
TEST(HeldOutput, ALargeWriteBehindAHeldRecordArrivesInOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
    std::string got;
    std::thread peer([&] {
        char buf[3000];
        for (;;) {
            struct pollfd p = {sv[1], POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return;
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    {
        CvConnStream out(new FileDesc(sv[0]));
        out.set_timeout(10000);
        out.holdNextWrite();
        ASSERT_TRUE(send_int(out, 7));
        ASSERT_EQ(out.write(body.data(), static_cast<int>(body.size())), static_cast<int>(body.size()));
    }
    peer.join();
    close(sv[1]);
    ASSERT_EQ(got.size(), 8 + body.size());
    EXPECT_EQ(got.substr(0, 8), int_record(7));
    EXPECT_TRUE(got.compare(8, body.size(), body) == 0);
}

// The fragments of a long record are gathered into sends of up to 64 KB:
// a record smaller than that leaves only when it ends, a larger one while
// it is still being written; either way the peer decodes it whole.
TEST(HeldOutput, ALongRecordsFragmentsLeaveTogether) {
    for (size_t bytes : {size_t(30000), size_t(120000)}) {
        SCOPED_TRACE(bytes);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string body(bytes, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
        std::string got;
        bool peer_ok = false;
        CvConnStream out(new FileDesc(sv[0]));
        out.set_timeout(5000);
        out.encode();
        datum d = {const_cast<char *>(body.data()), static_cast<int>(body.size())};
        ASSERT_TRUE(out.route(d));
        // The record's last fragment is still to come.
        char probe[16];
        const ssize_t seen = recv(sv[1], probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
        EXPECT_EQ(seen > 0, bytes > CvConnStream::kGatherBytes);
        std::thread peer([&] {
            CvConnStream in(new FileDesc(sv[1]));
            in.set_timeout(5000);
            in.decode();
            datum r = {nullptr, 0};
            peer_ok = in.skiprecord() && in.route(r);
            if (r.dptr) got.assign(r.dptr, static_cast<size_t>(r.dsize));
            delete[] r.dptr;
        });
        EXPECT_TRUE(out.endofrecord(true));
        peer.join();
        EXPECT_TRUE(peer_ok);
        EXPECT_TRUE(got == body);
    }
}

TEST(TransactionCounter, KindsHookAndBounds) {
    TransActionCounter c;
    for (int k = 0; k < TransActionCounter::NUM_KINDS; ++k)
        for (int i = 0; i <= k; ++i) c.incrData(k);
    c.accumData(TransActionCounter::OUTBOUND, 10);
    c.incrData(99);
    for (int k = 0; k < TransActionCounter::NUM_KINDS; ++k)
        EXPECT_EQ(c.getCount(k), k + 1 + (k == TransActionCounter::OUTBOUND ? 10 : 0)) << k;
    EXPECT_EQ(c.getCount(-1), 0);

    static TransActionCounter per_machine;
    TransActionCounter::setMachineHook([](Machine *) { return &per_machine; });
    Machine *fake = reinterpret_cast<Machine *>(&c);
    EXPECT_EQ(TransActionCounter::of(fake), &per_machine);
    EXPECT_EQ(TransActionCounter::of(nullptr), &TransActionCounter::processCounter());
    TransActionCounter::setMachineHook(nullptr);
    EXPECT_EQ(TransActionCounter::of(fake), &TransActionCounter::processCounter());
}

int handler_a(CvStream &, Machine *, void *) { return 1; }

TEST(CommandTableTest, HundredNinetyEmptyEntriesFilledByCode) {
    CommandTable t;
    ASSERT_EQ(t.size(), 190);
    for (int c = 0; c < 190; ++c) {
        EXPECT_EQ(t.handler(c), nullptr);
        EXPECT_STREQ(t.name(c), "");
    }
    EXPECT_EQ(t.setEntry(9, "JobStarted", &handler_a), 0);
    EXPECT_EQ(t.setEntry(175, "RemoteJobStarted", &handler_a), 0);
    EXPECT_EQ(t.setEntry(190, "TooFar", &handler_a), -1);
    EXPECT_EQ(t.setEntry(-1, "Negative", &handler_a), -1);
    EXPECT_EQ(t.handler(9), &handler_a);
    EXPECT_EQ(t.handler(175), &handler_a);
    EXPECT_STREQ(t.name(175), "RemoteJobStarted");
    EXPECT_EQ(t.handler(190), nullptr);
    EXPECT_EQ(t.entry(500), nullptr);
}

}  // namespace
