// Outbound queues: retries through reInit while the peer is down and
// in-order delivery once it is up; reInit's drop answers and the retry
// limit; drain and unBlockQueue; purge on the last reference; synchronous
// queues.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "tests/support/process_testutil.h"

using namespace cvtest;

namespace {

class MachineQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (munge_.start(dir_.path.c_str()) != 0) GTEST_SKIP() << munge_.error().chars();
        recorder().clear();
        log_.reset(new LogCapture(dir_.path));
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->shutdown(0);
            daemon_->waitForConnections(5000);
            daemon_.reset();
        }
        log_.reset();
    }
    void start_daemon(int port) {
        daemon_.reset(new TestDaemon);
        daemon_->want_port = port;
        ASSERT_EQ(daemon_->startHere(), 0);
        ASSERT_EQ(daemon_->port, port == 0 ? daemon_->port : port);
    }
    MachineQueue *queue(int port) {
        MachineQueue *q = new MachineStreamQueue(nullptr, port);
        q->setHost("127.0.0.1");
        q->setRetryDelay(20);
        q->setConnectTimeout(2000);
        q->setTimeout(10000);
        return q;
    }
    EchoOutboundTransaction *tx(int v, std::vector<EchoOutboundTransaction *> &keep) {
        EchoOutboundTransaction *t = new EchoOutboundTransaction(v, "q");
        t->get_ref("test");
        keep.push_back(t);
        return t;
    }
    static void release(std::vector<EchoOutboundTransaction *> &keep) {
        for (auto *t : keep) t->rel_ref("test");
        keep.clear();
    }

    TempDir dir_;
    CvMungeDaemon munge_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<TestDaemon> daemon_;
};

// The descriptors of this process that are TCP sockets with `port` at one
// end (a listener on it is not counted): the connections to a daemon of
// this process, both of their ends. Other descriptors a listener or a
// worker pool opens on first use are not counted.
int open_connections(int port, std::set<unsigned long> *held = nullptr) {
    std::set<unsigned long> inodes;
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        FILE *f = fopen(table, "r");
        if (!f) continue;
        char line[512];
        if (!fgets(line, sizeof line, f)) {
            fclose(f);
            continue;
        }
        while (fgets(line, sizeof line, f)) {
            char local[128], remote[128];
            unsigned state = 0;
            unsigned long inode = 0;
            if (sscanf(line, "%*d: %127s %127s %x %*s %*s %*s %*d %*d %lu", local, remote, &state, &inode) !=
                4)
                continue;
            if (state == 0x0A || inode == 0) continue;  // listening, or no descriptor behind it
            const char *lp = strrchr(local, ':'), *rp = strrchr(remote, ':');
            if ((lp && strtol(lp + 1, nullptr, 16) == port) || (rp && strtol(rp + 1, nullptr, 16) == port))
                inodes.insert(inode);
        }
        fclose(f);
    }
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char path[320], target[64];
            snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
            ssize_t len = readlink(path, target, sizeof target - 1);
            if (len <= 0) continue;
            target[len] = 0;
            unsigned long inode = 0;
            if (sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
                ++n;
                if (held) held->insert(inode);
            }
        }
        closedir(d);
    }
    return n;
}

// Waits until no connection to `port` is open: true within ms.
bool wait_no_connections(int port, int ms) {
    for (int waited = 0; open_connections(port) > 0; waited += 20) {
        if (waited >= ms) return false;
        usleep(20000);
    }
    return true;
}

// The sockets of this process's connections to `port`.
std::set<unsigned long> connection_sockets(int port) {
    std::set<unsigned long> held;
    open_connections(port, &held);
    return held;
}

// Counts reInit calls without looking at the Thread of the caller.
std::atomic<int> first_reinits{0};
int count_reinits(EchoOutboundTransaction *, int failures) {
    first_reinits.store(failures);
    return OutboundTransAction::REINIT_AGAIN;
}

TEST_F(MachineQueueTest, RetriesWhileThePeerIsDownThenDeliversInOrder) {
    int port = free_port();
    MachineQueue *q = queue(port);
    std::vector<EchoOutboundTransaction *> keep;
    first_reinits.store(0);
    EchoOutboundTransaction *first = tx(1, keep);
    first->reinit_answer_fn = &count_reinits;
    q->enQueue(first);
    q->enQueue(tx(2, keep));
    q->enQueue(tx(3, keep));
    // Wait until the queue has failed a few times against the closed port.
    for (int i = 0; i < 500 && first_reinits.load() < 3; ++i) usleep(10000);
    ASSERT_GE(first_reinits.load(), 3);
    EXPECT_EQ(q->pending(), 3);
    EXPECT_EQ(recorder().count(), 0u);

    start_daemon(port);
    ASSERT_EQ(q->waitIdle(10000), 1);
    std::vector<Seen> seen = recorder().copy();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].value, 1);
    EXPECT_EQ(seen[1].value, 2);
    EXPECT_EQ(seen[2].value, 3);
    EXPECT_EQ(keep[0]->reply, 2);
    EXPECT_EQ(keep[2]->reply, 4);
    EXPECT_GE(keep[0]->retryCount(), 3);
    EXPECT_EQ(keep[1]->retryCount(), 0);  // later ones waited behind it
    EXPECT_EQ(keep[0]->cancelled, 0);
    release(keep);
    q->rel_ref("owner");
}

int drop_now(EchoOutboundTransaction *, int) { return OutboundTransAction::REINIT_DROP; }
int dropped_by_replacement(EchoOutboundTransaction *, int) { return OutboundTransAction::REINIT_DROPPED; }

TEST_F(MachineQueueTest, ReInitAnswersAndTheRetryLimitDecideTheDrop) {
    int port = free_port();
    MachineQueue *q = queue(port);
    std::vector<EchoOutboundTransaction *> keep;
    EchoOutboundTransaction *dropped = tx(1, keep);
    dropped->reinit_answer_fn = &drop_now;
    EchoOutboundTransaction *replaced = tx(2, keep);
    replaced->reinit_answer_fn = &dropped_by_replacement;
    EchoOutboundTransaction *limited = tx(3, keep);
    limited->setRetryLimit(2);
    q->enQueue(dropped);
    q->enQueue(replaced);
    q->enQueue(limited);
    ASSERT_EQ(q->waitIdle(10000), 1);

    EXPECT_EQ(dropped->retryCount(), 1);
    EXPECT_EQ(dropped->cancelled, 1);
    EXPECT_EQ(replaced->retryCount(), 1);
    EXPECT_EQ(replaced->cancelled, 0);    // a replacement carries it: no cancel
    EXPECT_EQ(limited->retryCount(), 3);  // tried while retries <= 2
    EXPECT_EQ(limited->cancelled, 1);
    EXPECT_TRUE(log_->contains("dropped after 3 failed attempt(s)")) << log_->text();
    release(keep);
    q->rel_ref("owner");
}

// A transaction that has gone out of date while it waited for its retry
// (its step was rejected meanwhile, say) is dropped unsent and quietly;
// the ones behind it are sent.
class Outdating : public EchoOutboundTransaction {
  public:
    using EchoOutboundTransaction::EchoOutboundTransaction;
    bool outdated() override { return stale.load(); }
    std::atomic<bool> stale{false};
};

TEST_F(MachineQueueTest, ATransactionOutOfDateAtItsRetryIsDroppedUnsent) {
    int port = free_port();
    MachineQueue *q = queue(port);
    std::vector<EchoOutboundTransaction *> keep;
    Outdating *old = new Outdating(1, "q");
    old->get_ref("test");
    keep.push_back(old);
    first_reinits.store(0);
    old->reinit_answer_fn = &count_reinits;
    q->enQueue(old);
    q->enQueue(tx(2, keep));
    for (int i = 0; i < 500 && first_reinits.load() < 1; ++i) usleep(10000);
    ASSERT_GE(first_reinits.load(), 1);
    old->stale = true;
    start_daemon(port);
    ASSERT_EQ(q->waitIdle(10000), 1);
    std::vector<Seen> seen = recorder().copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, 2);
    EXPECT_EQ(old->reply, -1);
    EXPECT_EQ(old->cancelled, 0);
    EXPECT_TRUE(log_->contains("is out of date after")) << log_->text();
    release(keep);
    q->rel_ref("owner");
}

TEST_F(MachineQueueTest, DrainHoldsBackUntilUnblocked) {
    start_daemon(0);
    MachineQueue *q = queue(daemon_->port);
    std::vector<EchoOutboundTransaction *> keep;
    q->drain();
    EXPECT_TRUE(q->isBlocked());
    q->enQueue(tx(1, keep));
    q->enQueue(tx(2, keep));
    EXPECT_EQ(q->waitIdle(200), 0);  // held back
    EXPECT_EQ(recorder().count(), 0u);
    q->unBlockQueue();
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(recorder().count(), 2u);
    release(keep);
    q->rel_ref("owner");
}

// A transaction queued ahead passes only the run at the end of the queue
// that it may pass, so that those queued ahead keep their order among
// themselves; one that may pass nothing, or whose first refusal is the last
// one queued, goes at the end.
TEST_F(MachineQueueTest, QueuedAheadPassesOnlyTheRunAtTheEndThatItMayPass) {
    start_daemon(0);
    MachineQueue *q = queue(daemon_->port);
    std::vector<EchoOutboundTransaction *> keep;
    // Values 40..49 are the ones queued ahead may pass (all but 42, the
    // one of their own step).
    auto may_pass = [](OutboundTransAction *t) {
        const int v = static_cast<EchoOutboundTransaction *>(t)->value;
        return v >= 40 && v < 50 && v != 42;
    };
    q->drain();
    for (int v : {1, 40, 2, 41, 42, 43, 44}) q->enQueue(tx(v, keep));
    q->enQueueAhead(tx(10, keep), may_pass);  // behind 42
    q->enQueueAhead(tx(11, keep), may_pass);  // behind 10
    q->enQueue(tx(45, keep));
    q->enQueueAhead(tx(12, keep), [](OutboundTransAction *) { return false; });  // at the end
    q->enQueueAhead(tx(13, keep), may_pass);                                     // behind 12
    q->unBlockQueue();
    ASSERT_EQ(q->waitIdle(10000), 1);
    std::vector<int> order;
    for (const Seen &s : recorder().copy()) order.push_back(s.value);
    EXPECT_EQ(order, (std::vector<int>{1, 40, 2, 41, 42, 10, 11, 43, 44, 45, 12, 13}));
    release(keep);
    q->rel_ref("owner");
}

TEST_F(MachineQueueTest, LastReferencePurgesWhatIsLeftAndShutDownRefuses) {
    int port = free_port();
    MachineQueue *q = queue(port);
    std::vector<EchoOutboundTransaction *> keep;
    q->drain();
    q->enQueue(tx(1, keep));
    q->enQueue(tx(2, keep));
    q->get_ref("second owner");
    q->shutdown();
    EXPECT_EQ(q->enQueue(tx(3, keep)), 0);  // refused after shutdown
    EXPECT_EQ(keep[2]->purged, 1);
    EXPECT_EQ(keep[0]->purged, 1);
    EXPECT_EQ(keep[1]->purged, 1);
    EXPECT_EQ(q->pending(), 0);
    q->rel_ref("second owner");
    q->rel_ref("owner");
    for (auto *t : keep) EXPECT_EQ(t->display_ref(), 1);  // only the test's own
    release(keep);
}

// A daemon's shutdown takes the "Configuration" lock for write, then shuts
// its queues down, which waits for their senders: a sender that was waiting
// for that lock to send its transaction gives up (seen as a job queue
// daemon that never ended on SIGTERM). The transaction is not sent.
TEST_F(MachineQueueTest, AShutdownHoldingTheConfigurationEndsASenderWaitingForIt) {
    start_daemon(0);
    MachineQueue *q = queue(daemon_->port);
    std::vector<EchoOutboundTransaction *> keep;
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    cfg.p();
    q->enQueue(tx(1, keep));
    usleep(100000);  // the sender is waiting for the lock
    std::promise<void> ended;
    std::future<void> shut = ended.get_future();
    std::thread t([&] {
        q->shutdown();
        ended.set_value();
    });
    const bool in_time = shut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    cfg.v();  // lets a stuck sender (and the shutdown) end either way
    t.join();
    EXPECT_TRUE(in_time) << "the shutdown waited for a sender that waited for it";
    EXPECT_EQ(recorder().count(), 0u);
    release(keep);
    q->rel_ref("owner");
}

TEST_F(MachineQueueTest, SynchronousQueueSendsInsideEnQueue) {
    start_daemon(0);
    MachineQueue *q = queue(daemon_->port);
    q->setSynchronous(1);
    std::vector<EchoOutboundTransaction *> keep;
    EchoOutboundTransaction *t = tx(20, keep);
    EXPECT_EQ(q->enQueue(t), 1);
    EXPECT_EQ(t->reply, 21);  // already answered when enQueue returned
    EXPECT_EQ(q->pending(), 0);
    // With nothing more to send the connection is ended (both of its ends
    // are in this process), though the queue lives on.
    EXPECT_TRUE(wait_no_connections(daemon_->port, 5000)) << open_connections(daemon_->port) << " still open";

    // A synchronous send that fails for good answers 0.
    MachineQueue *down = queue(free_port());
    down->setSynchronous(1);
    EchoOutboundTransaction *lost = tx(1, keep);
    lost->setRetryLimit(0);
    EXPECT_EQ(down->enQueue(lost), 0);
    EXPECT_EQ(lost->cancelled, 1);
    release(keep);
    q->rel_ref("owner");
    down->rel_ref("owner");
}

// A queue with a linger keeps its connection open for the next
// transaction, closes it once the linger has passed, and opens a new one
// when it was re-aimed meanwhile.
TEST_F(MachineQueueTest, ALingerKeepsTheConnectionForTheNextTransactionUntilItPassesOrTheQueueIsReAimed) {
    start_daemon(0);
    MachineQueue *q = queue(daemon_->port);
    q->setLinger(3000);
    std::vector<EchoOutboundTransaction *> keep;
    q->enQueue(tx(1, keep));
    ASSERT_EQ(q->waitIdle(10000), 1);
    usleep(200000);
    const std::set<unsigned long> first = connection_sockets(daemon_->port);
    EXPECT_EQ(first.size(), 2u);  // both ends are in this process
    q->enQueue(tx(2, keep));
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(connection_sockets(daemon_->port), first);
    // Re-aimed (another name of the same daemon): the next transaction
    // goes on a new connection.
    q->setHost("localhost");
    q->enQueue(tx(3, keep));
    ASSERT_EQ(q->waitIdle(10000), 1);
    const std::set<unsigned long> second = connection_sockets(daemon_->port);
    EXPECT_EQ(second.size(), 2u);
    for (unsigned long inode : second) EXPECT_EQ(first.count(inode), 0u);
    EXPECT_EQ(recorder().count(), 3u);
    // Once the linger has passed with nothing to send, the connection ends.
    EXPECT_TRUE(wait_no_connections(daemon_->port, 8000)) << open_connections(daemon_->port) << " still open";
    // Without a linger the connection ends as soon as the queue is empty.
    q->setLinger(0);
    q->enQueue(tx(4, keep));
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_TRUE(wait_no_connections(daemon_->port, 2000)) << open_connections(daemon_->port) << " still open";
    release(keep);
    q->rel_ref("owner");
}

// A transaction of a queue whose peer is down (each attempt fails at once,
// no retry): the first one holds the sender in start() until it is let go;
// the second one lets it go from its enqueued() and then gives the sender
// a moment, noting whether dequeued() came before enqueued() had returned.
class Handover : public OutboundTransAction {
  public:
    Handover() : OutboundTransAction(CODE_ECHO, STREAM) { setRetryLimit(0); }
    int do_command() override { return 0; }
    void start() override {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(5), [&] { return let_go; });
    }
    int enqueued(MachineQueue *q) override {
        int rc = OutboundTransAction::enqueued(q);
        if (!other) return rc;
        {
            std::lock_guard<std::mutex> g(other->m);
            other->let_go = true;
            other->cv.notify_all();
        }
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::milliseconds(200), [&] { return dequeued_seen; });
        enqueued_done = true;
        return rc;
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        std::lock_guard<std::mutex> g(m);
        dequeued_seen = true;
        dequeued_early = !enqueued_done;
        cv.notify_all();
    }

    Handover *other = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    bool enqueued_done = false;
    bool dequeued_seen = false;
    bool dequeued_early = false;
};

// While a sender is running, a newly queued transaction is told of its queue
// before the sender can send, dequeue and release it.
TEST_F(MachineQueueTest, AQueuedTransactionKnowsItsQueueBeforeTheSenderTakesIt) {
    MachineQueue *q = queue(free_port());
    Handover *first = new Handover();
    Handover *second = new Handover();
    second->other = first;
    second->let_go = true;
    second->get_ref("test");  // the object outlives a too early release
    q->enQueue(first);
    q->enQueue(second);
    ASSERT_EQ(q->waitIdle(10000), 1);
    {
        // An empty queue is not yet a finished sender: it takes the
        // transaction off the queue before it calls dequeued() and releases
        // it.
        std::unique_lock<std::mutex> g(second->m);
        EXPECT_TRUE(second->cv.wait_for(g, std::chrono::seconds(10), [&] { return second->dequeued_seen; }));
        EXPECT_FALSE(second->dequeued_early);
    }
    for (int i = 0; i < 10000 && second->display_ref() > 1; ++i) usleep(1000);
    EXPECT_EQ(second->display_ref(), 1);  // only the test's own
    second->rel_ref("test");
    q->rel_ref("owner");
}

class LocalStep : public OutboundTransAction {
  public:
    LocalStep(int n, std::vector<int> *order) : OutboundTransAction(45, STREAM), n_(n), order_(order) {}
    int do_command() override {
        // In-process: no stream, run in the queue's own thread.
        if (getStream() != nullptr || Thread::current()->number() == 0) setStatus(0);
        order_->push_back(n_);
        return status();
    }

  private:
    int n_;
    std::vector<int> *order_;
};

TEST(MachineLocalQueueTest, RunsInProcessTransactionsInOrderInItsOwnThread) {
    std::vector<int> order;
    MachineQueue *q = new MachineLocalQueue();
    for (int i = 0; i < 4; ++i) q->enQueue(new LocalStep(i, &order));
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    q->rel_ref("owner");
}

}  // namespace
