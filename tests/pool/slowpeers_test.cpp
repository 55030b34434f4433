// Slow, silent and hostile peers against a running Corv_negotiator: a
// peer that stalls in the middle of a request delays neither a reread of
// the configuration nor anybody else's transaction; silent connections are
// closed after the authentication bound, a transaction that drags is ended
// after its own bound, and a flood of silent connections neither takes the
// descriptors legitimate clients need nor fills the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "PoolHarness.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A TCP connection to the port (blocking), or -1.
int connect_to(int port, bool nonblocking = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends an authenticated code record for `code` on the connection.
bool send_code_record(int fd, int port, int code) {
    string cred;
    if (cv_munge_encode(cred, port, nullptr) != CV_AUTH_OK) return false;
    FileDesc *f = new FileDesc(fd);
    NetRecordStream s(f, false);
    unsigned flag = (static_cast<unsigned>(CV_KIND_COMMAND) << 28) | static_cast<unsigned>(code);
    bool ok = cv_send_code_record(s, flag, &cred, 1) != 0;
    f->detach();
    delete f;
    return ok;
}

// Waits until the peer closes the connection: true within ms.
bool closed_within(int fd, int ms) {
    auto start = Clock::now();
    char buf[256];
    while (ms_since(start) < ms) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
    }
    return false;
}

// Waits until every non-blocking connect of `fds` has completed or failed
// (at most ms): the number still in progress.
size_t wait_connects(const std::vector<int> &fds, int ms) {
    std::vector<struct pollfd> pending;
    for (int fd : fds) pending.push_back({fd, POLLOUT, 0});
    auto start = Clock::now();
    while (!pending.empty() && ms_since(start) < ms) {
        if (poll(pending.data(), pending.size(), 100) < 0 && errno != EINTR) break;
        std::vector<struct pollfd> left;
        for (const struct pollfd &p : pending)
            if (p.revents == 0) left.push_back({p.fd, POLLOUT, 0});
        pending.swap(left);
    }
    return pending.size();
}

// The bytes on the wire of a class query: its code record (with a
// credential for `port` when asked) and its request.
std::string query_bytes(int port, bool credential) {
    string cred;
    if (credential && cv_munge_encode(cred, port, nullptr) != CV_AUTH_OK) return "";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "";
    FileDesc *f = new FileDesc(sv[0]);
    bool ok;
    {
        NetRecordStream s(f, false);
        unsigned flag = (static_cast<unsigned>(CV_KIND_COMMAND) << 28) | 119u;
        QueryParms request;
        request.query_flags = QueryParms::QUERY_ALL;
        ok = cv_send_code_record(s, flag, credential ? &cred : nullptr, 1) != 0;
        s.encode();
        ok = ok && request.route(s) && s.endofrecord(true);
    }
    delete f;  // closes our end: what was written is left to read
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    return ok ? out : "";
}

// Reads one record of an answer on fd within ms: true when it came.
bool answer_within(int fd, int ms) {
    FileDesc *f = new FileDesc(fd);
    f->set_timeout(ms);
    bool ok;
    {
        NetRecordStream s(f, false);
        s.decode();
        ok = s.skiprecord() != 0;
    }
    f->detach();
    delete f;
    return ok;
}

class SlowPeersPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
    }
    pool::Daemon &start(const std::string &extra = "",
                        const std::vector<std::pair<std::string, std::string>> &env = {}) {
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = 2\nCORV_ADMIN = root\n" +
            extra);
        pool::Daemon &d = pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                     {"-f", "-c", pool.dir + "/comm"}, env);
        EXPECT_TRUE(pool::Pool::waitPort(port()));
        return d;
    }
    int port() { return pool.port("NEGOTIATOR_STREAM_PORT"); }
    // One class query on a connection of its own: 1 when answered within ms.
    int query(int ms = 10000) {
        MachineQueue *q = new MachineStreamQueue(nullptr, port());
        q->setHost("127.0.0.1");
        QclassReturnData out;
        Vector<string> none(0, 5);
        int rc = cv_query_classes(q, QueryParms::QUERY_ALL, none, &out, ms);
        q->shutdown();
        q->rel_ref("test");
        return rc;
    }
    pool::Pool pool;
    std::vector<int> fds;
};

// A peer that sends its code record and then a part of its request, or
// nothing: a reread and another client's query both go through at once,
// whether the daemon read the code record before or after the rest began
// to come. A transaction that waited for such a peer while it held the
// configuration would hold both up for the authentication bound (20 s
// here, so that the bound below leaves a loaded host room).
TEST_F(SlowPeersPool, AStallMidRecordDelaysNoRereadAndNoOtherClient) {
    const std::string conf =
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
        "CORV_ADMIN = root\nCONNECTION_AUTH_TIMEOUT = 20\n";
    pool.writeConfig(conf + "NEGOTIATOR_MAX_CYCLE_DELAY = 2\n");
    pool::Daemon &d =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(port()));
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));
    struct Case {
        const char *what;
        bool after_read;  // the rest only once the daemon has read the code record
        bool part;        // the record mark of a 100-byte request, none of its bytes
    } const cases[] = {
        {"a part right behind the code record", false, true},
        {"a part after the code record was read", true, true},
        {"nothing after the code record", true, false},
    };
    int delay = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = pool::Pool::logSize(d);
        int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(send_code_record(fd, port(), 119));
        if (c.after_read) {
            ASSERT_TRUE(pool::Pool::waitLog(d, "Connection from", 10000, from));
        }
        const unsigned char part[] = {0x80, 0, 0, 100};
        if (c.part) {
            ASSERT_EQ(send(fd, part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
        }

        pool.writeConfig(conf + "NEGOTIATOR_MAX_CYCLE_DELAY = " + std::to_string(delay) + "\n");
        from = pool::Pool::logSize(d);
        auto start_time = Clock::now();
        kill(d.pid, SIGHUP);
        EXPECT_TRUE(
            pool::Pool::waitLog(d, "Max_CM_cycle_delay = " + std::to_string(delay) + "\n", 10000, from));
        EXPECT_EQ(query(10000), 1);
        EXPECT_LT(ms_since(start_time), 10000);
        ++delay;
    }
}

// Peers that stop in the middle of their requests, more of them than the
// daemon has threads for connections: none of them keeps a thread while
// it waits, and another client's query is answered at once (a thread that
// waited for such a request would wait its transaction's bound, 120 s).
TEST_F(SlowPeersPool, StalledRequestsKeepNoThreadFromOtherClients) {
    pool::Daemon &d = start("CONNECTION_THREADS = 2\n");
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("stalled peer " + std::to_string(i + 1));
        size_t from = pool::Pool::logSize(d);
        int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(send_code_record(fd, port(), 119));
        const unsigned char part[] = {0x80, 0, 0, 100};
        ASSERT_EQ(send(fd, part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
        // Its code record is read (and so a thread took it up).
        ASSERT_TRUE(pool::Pool::waitLog(d, "Connection from", 10000, from));
    }
    auto start_time = Clock::now();
    EXPECT_EQ(query(10000), 1);
    EXPECT_LT(ms_since(start_time), 10000);
}

// Bounds on a connection's time: a silent one is closed after the
// authentication bound; an authenticated one that drags its request out
// byte by byte is closed after the transaction bound.
TEST_F(SlowPeersPool, SilentAndDraggingConnectionsAreClosedAtTheirBound) {
    start("CONNECTION_AUTH_TIMEOUT = 1\nTRANSACTION_TIMEOUT = 2\n");
    struct Case {
        const char *what;
        bool authenticate;
        int within_ms;
    } const cases[] = {
        {"silent", false, 3000},
        {"dragging", true, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        auto t0 = Clock::now();
        if (c.authenticate) {
            ASSERT_TRUE(send_code_record(fd, port(), 119));
            const unsigned char mark[] = {0x80, 0, 0, 100};
            ASSERT_EQ(send(fd, mark, sizeof mark, 0), 4);
            // One byte every 400 ms: each wait is short, the whole is not.
            bool closed = false;
            for (int i = 0; i < 20 && !closed; ++i) {
                closed = closed_within(fd, 400);
                const unsigned char b = 0;
                if (!closed && send(fd, &b, 1, MSG_NOSIGNAL) != 1) closed = true;
            }
            EXPECT_TRUE(closed);
        } else {
            EXPECT_TRUE(closed_within(fd, c.within_ms));
        }
        EXPECT_LT(ms_since(t0), c.within_ms);
    }
    EXPECT_EQ(query(), 1);
}

// A class query that reads no more of its answer than the record.
class BareQuery : public OutboundTransAction {
  public:
    BareQuery() : OutboundTransAction(119, STREAM) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        QueryParms request;
        request.query_flags = QueryParms::QUERY_ALL;
        int ok = request.route(s) && s.endofrecord(true);
        if (ok) {
            s.decode();
            ok = s.skiprecord();
        }
        setStatus(ok ? 1 : 0);
        return status();
    }
};

// Holds its queue's sender (and so the queue's connection, idle) until it
// is let go.
class Holder : public OutboundTransAction {
  public:
    Holder() : OutboundTransAction(119, STREAM) { setRetryLimit(0); }
    void start() override {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(30), [&] { return let_go; });
    }
    int do_command() override { return 0; }
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        let_go = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
};

// A peer that keeps its connection after a transaction and sends nothing
// more is closed after the idle bound (300 s, here shortened by the
// daemon's timer divisor to 3 s).
TEST_F(SlowPeersPool, AConnectionIdleAfterItsTransactionIsClosedAfterTheIdleBound) {
    pool::Daemon &d = start("", {{"CV_TEST_TIMER_DIVISOR", "100"}});
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));
    size_t from = pool::Pool::logSize(d);
    MachineQueue *q = new MachineStreamQueue(nullptr, port());
    q->setHost("127.0.0.1");
    Holder *hold = new Holder;
    hold->get_ref("test");
    ASSERT_EQ(q->enQueue(new BareQuery), 1);
    ASSERT_EQ(q->enQueue(hold), 1);
    auto t0 = Clock::now();
    EXPECT_TRUE(pool::Pool::waitLog(d, "idle since its last transaction", 20000, from));
    // Not before the bound (less a little for the timer's rounding).
    EXPECT_GE(ms_since(t0), 2500);
    hold->letGo();
    q->waitIdle(10000);
    hold->rel_ref("test");
    q->shutdown();
    q->rel_ref("test");
    EXPECT_EQ(query(), 1);
}

// A client that begins its next request as soon as it has its answer and
// sends the rest after more than the idle bound (3 s here), within a
// transaction's time, is answered: a record begun has a transaction's
// time, whichever thread read its beginning.
TEST_F(SlowPeersPool, ARequestBegunRightAfterAnAnswerHasATransactionsTime) {
    pool::Daemon &d = start("", {{"CV_TEST_TIMER_DIVISOR", "100"}});
    ASSERT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));
    const std::string first = query_bytes(port(), true), next = query_bytes(port(), false);
    ASSERT_FALSE(first.empty());
    ASSERT_GT(next.size(), 8u);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    size_t from = pool::Pool::logSize(d);
    ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(answer_within(fd, 10000));
    ASSERT_EQ(send(fd, next.data(), 6, 0), 6);
    usleep(4000 * 1000);
    ASSERT_EQ(send(fd, next.data() + 6, next.size() - 6, MSG_NOSIGNAL),
              static_cast<ssize_t>(next.size() - 6));
    EXPECT_TRUE(answer_within(fd, 10000));
    EXPECT_FALSE(pool::Pool::waitLog(d, "its record did not come whole in time", 100, from));
}

// Thousands of silent connections against a negotiator with 1024
// descriptors: a legitimate query is answered at once, and the
// log holds a bounded number of refusal lines.
TEST_F(SlowPeersPool, AFloodOfSilentConnectionsLeavesRoomForRealPeers) {
    struct rlimit mine;
    getrlimit(RLIMIT_NOFILE, &mine);
    const int flood = 2000;
    if (mine.rlim_max < static_cast<rlim_t>(flood + 200))
        GTEST_SKIP() << "the descriptor limit is too low for the flood";
    struct rlimit raised = mine;
    raised.rlim_cur = flood + 200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    pool::Daemon &d = start();
    struct rlimit small = {1024, 1024};
    ASSERT_EQ(prlimit(d.pid, RLIMIT_NOFILE, &small, nullptr), 0);
    size_t from = pool::Pool::logSize(d);
    for (int i = 0; i < flood; ++i) {
        int fd = connect_to(port(), true);
        if (fd >= 0) fds.push_back(fd);
    }
    ASSERT_GE(fds.size(), static_cast<size_t>(flood / 2));
    // The connects the full backlog dropped are retried by the kernel a
    // second or more later; they must not arrive in a burst just behind the
    // query (at the bound, the connection that waited longest makes room,
    // and on a loaded host the query's credential may take a moment).
    EXPECT_EQ(wait_connects(fds, 20000), 0u);
    // Well under a second on a quiet machine; the bound leaves room for a
    // test host that runs many suites at once (the flood is still in the
    // listener's backlog ahead of the query).
    auto t0 = Clock::now();
    EXPECT_EQ(query(3000), 1);
    EXPECT_LT(ms_since(t0), 3000);
    std::string log = pool::read_file(d.log).substr(from);
    size_t lines = 0;
    for (size_t at = log.find("Refused connection"); at != std::string::npos;
         at = log.find("Refused connection", at + 1))
        ++lines;
    EXPECT_LE(lines, 20u);
    setrlimit(RLIMIT_NOFILE, &mine);
}

}  // namespace
