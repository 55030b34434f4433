// The single-threaded dispatcher: descriptor callbacks (once per
// registration, gone with the descriptor), one-shot timers, child ends and
// signals, each served in the dispatching thread and nowhere else.
#include "cvapi/process/SingleThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"

namespace {

struct Enable : ::testing::Environment {
    void SetUp() override { SingleThread::enable(); }
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new Enable);

// Turns the dispatcher until `done` holds or 5 s passed.
bool turn_until(const std::function<bool()> &done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        SingleThread::dispatchOnce(100);
    }
    return true;
}

struct Calls {
    int n = 0;
    bool in_dispatcher = true;
    pthread_t dispatcher = pthread_self();
    void hit() {
        ++n;
        if (!pthread_equal(dispatcher, pthread_self())) in_dispatcher = false;
    }
};

void on_ready(void *arg) { static_cast<Calls *>(arg)->hit(); }

TEST(Dispatcher, DescriptorCallbackRunsOncePerRegistration) {
    FileDesc *p[2];
    ASSERT_EQ(0, FileDesc::pipe(p));
    Calls c;
    ASSERT_EQ(0, p[0]->register_fd(on_ready, &c));
    ASSERT_EQ(1, p[1]->write("x", 1));
    ASSERT_TRUE(turn_until([&] { return c.n == 1; }));
    // Still readable, but not registered again: no second call.
    for (int i = 0; i < 3; ++i) SingleThread::dispatchOnce(20);
    EXPECT_EQ(1, c.n);
    ASSERT_EQ(0, p[0]->register_fd(on_ready, &c));
    ASSERT_TRUE(turn_until([&] { return c.n == 2; }));
    EXPECT_TRUE(c.in_dispatcher);
    // A registration dies with its descriptor.
    ASSERT_EQ(0, p[0]->register_fd(on_ready, &c));
    delete p[0];
    delete p[1];
    FileDesc *q[2];
    ASSERT_EQ(0, FileDesc::pipe(q));  // likely the same numbers again
    ASSERT_EQ(1, q[1]->write("y", 1));
    for (int i = 0; i < 3; ++i) SingleThread::dispatchOnce(20);
    EXPECT_EQ(2, c.n);
    delete q[0];
    delete q[1];
}

struct Posted : SynchronizationEvent {
    std::vector<int> *order;
    int tag;
    Calls *calls;
    void post_ready() override {
        order->push_back(tag);
        calls->hit();
    }
};

TEST(Dispatcher, TimersFireInTheDispatcherInDueOrderAndNotAfterCancel) {
    std::vector<int> order;
    Calls c;
    Posted a, b, x;
    a.order = b.order = x.order = &order;
    a.tag = 1, b.tag = 2, x.tag = 3;
    a.calls = b.calls = x.calls = &c;
    Timer ta, tb, tx;
    ASSERT_EQ(1, tb.enable(60, b));
    ASSERT_EQ(1, ta.enable(20, a));
    ASSERT_EQ(1, tx.enable(40, x));
    EXPECT_EQ(1, tx.cancel());
    // No timer thread: nothing fires while nobody dispatches.
    usleep(100000);
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(turn_until([&] { return order.size() == 2; }));
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    EXPECT_TRUE(c.in_dispatcher);
    EXPECT_EQ(-1, Timer::ms_until_due());
}

class Child : public Process {
  public:
    Calls *calls;
    void terminated() override { calls->hit(); }
};

TEST(Dispatcher, ChildEndsAreReportedInTheDispatcher) {
    Calls c;
    Child kids[3];
    for (Child &k : kids) {
        k.calls = &c;
        ASSERT_EQ(0, k.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "exit 4", (char *)nullptr));
    }
    ASSERT_TRUE(turn_until([&] { return c.n == 3; }));
    EXPECT_TRUE(c.in_dispatcher);
    for (Child &k : kids) EXPECT_EQ(4 << 8, k.status());
}

// A child that ended before a descriptor became readable is served first
// when both are seen in one turn (a dispatcher that came late): the owner
// answers what comes in on the descriptor knowing of the end.
class OrderedChild : public Process {
  public:
    std::vector<const char *> *order;
    void terminated() override { order->push_back("child"); }
};

void on_request(void *arg) { static_cast<std::vector<const char *> *>(arg)->push_back("descriptor"); }

TEST(Dispatcher, AChildEndIsServedBeforeADescriptorReadyInTheSameTurn) {
    std::vector<const char *> order;
    OrderedChild kid;
    kid.order = &order;
    ASSERT_EQ(0, kid.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "exit 0", (char *)nullptr));
    // The child has ended (still unreaped) before the descriptor is written.
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(kid.pid()), &info, WEXITED | WNOWAIT));
    FileDesc *p[2];
    ASSERT_EQ(0, FileDesc::pipe(p));
    ASSERT_EQ(0, p[0]->register_fd(on_request, &order));
    ASSERT_EQ(1, p[1]->write("x", 1));
    ASSERT_TRUE(turn_until([&] { return order.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"child", "descriptor"}),
              std::vector<std::string>(order.begin(), order.end()));
    delete p[0];
    delete p[1];
}

Calls *g_signal_calls = nullptr;
int g_last_signal = 0;
void on_signal(int sig) {
    g_last_signal = sig;
    g_signal_calls->hit();
}

TEST(Dispatcher, SignalsRunTheirHandlerInTheDispatcher) {
    Calls c;
    g_signal_calls = &c;
    SingleThread::set_signal_handler(on_signal);
    ASSERT_EQ(0, Thread::register_signal_handler(SIGUSR2, &CvSingleNetProcess::sigHandler));
    ASSERT_EQ(0, kill(getpid(), SIGUSR2));
    ASSERT_TRUE(turn_until([&] { return c.n == 1; }));
    EXPECT_EQ(SIGUSR2, g_last_signal);
    EXPECT_TRUE(c.in_dispatcher);
    SingleThread::post_signal(SIGHUP);
    ASSERT_TRUE(turn_until([&] { return c.n == 2; }));
    EXPECT_EQ(SIGHUP, g_last_signal);
    SingleThread::set_signal_handler(nullptr);
}

}  // namespace
