// Timer, TimerMgr, IntervalTimer and TimeDelayQueue.
#include "cvapi/threads/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "cvapi/threads/Event.h"
#include "cvapi/threads/IntervalTimer.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/model/Status.h"
#include "cvapi/threads/TimeDelayQueue.h"
#include "threads_testutil.h"

using cvtest::eventually;
using cvtest::stays_false;

namespace {

// Records the order of the posts it receives.
struct Recorder : SynchronizationEvent {
    Recorder(std::mutex &m, std::vector<int> &order, int id) : m(m), order(order), id(id) {}
    void post_ready() override {
        std::lock_guard<std::mutex> l(m);
        order.push_back(id);
    }
    std::mutex &m;
    std::vector<int> &order;
    int id;
};

size_t locked_size(std::mutex &m, std::vector<int> &v) {
    std::lock_guard<std::mutex> l(m);
    return v.size();
}

}  // namespace

// ---- Timer

TEST(Timer, FiresOncePostsItsEventAndIsNoLongerArmed) {
    Event ev;
    Timer t;
    EXPECT_EQ(0, t.armed());
    EXPECT_EQ(1, t.enable(20, ev));
    EXPECT_EQ(1, t.armed());
    EXPECT_EQ(0, t.enable(20, &ev));  // armed already: left as it is
    EXPECT_EQ(0, ev.wait());          // post_ready posts 0
    EXPECT_EQ(0, t.armed());
    EXPECT_EQ(0, t.cancel());
}

TEST(Timer, RefusesWhatItCannotArm) {
    Event ev;
    Timer t;
    EXPECT_EQ(-1, t.enable(0, ev));
    EXPECT_EQ(-1, t.enable(-5, ev));
    EXPECT_EQ(-1, t.enable(10, nullptr));
    EXPECT_EQ(0, t.armed());
}

TEST(Timer, CancelledAndDestroyedTimersDoNotFire) {
    Event ev;
    Timer t;
    ASSERT_EQ(1, t.enable(30, ev));
    EXPECT_EQ(1, t.cancel());
    EXPECT_EQ(0, t.armed());
    Timer *gone = new Timer;
    ASSERT_EQ(1, gone->enable(30, ev));
    delete gone;
    int code = -100;
    EXPECT_EQ(0, ev.wait(150, &code));
    // A cancelled timer can be armed again.
    EXPECT_EQ(1, t.enable(10, ev));
    EXPECT_EQ(0, ev.wait());
}

TEST(Timer, TimersFireInTheOrderOfTheirDueTimes) {
    std::mutex m;
    std::vector<int> order;
    Recorder r1(m, order, 60), r2(m, order, 20), r3(m, order, 40);
    Timer t1, t2, t3;
    ASSERT_EQ(1, t1.enable(60, r1));
    ASSERT_EQ(1, t2.enable(20, r2));
    ASSERT_EQ(1, t3.enable(40, r3));
    EXPECT_TRUE(eventually([&] { return locked_size(m, order) == 3; }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ((std::vector<int>{20, 40, 60}), order);
}

// A held timer keeps its event and the time it had left; it does not run
// down until it is resumed; adjust moves the expiry of an armed or a held
// timer; cancel forgets a held one.
TEST(Timer, SuspendHoldsTheTimeLeftResumeAndAdjustMoveTheExpiry) {
    Event ev;
    Timer t;
    struct timeval left;
    EXPECT_EQ(0, t.suspend(left));  // neither armed nor held
    EXPECT_EQ(0, left.tv_sec);
    EXPECT_EQ(0, t.resume(left));
    EXPECT_EQ(0, t.adjust(5));
    EXPECT_EQ(-1, t.remaining_ms());
    EXPECT_EQ(0, t.get_remaining_time());  // whole seconds; 0 when not armed
    ASSERT_EQ(1, t.enable(60000, ev));
    EXPECT_GE(t.get_remaining_time(), 59);  // rounded up: a part of a second counts
    EXPECT_LE(t.get_remaining_time(), 60);
    EXPECT_EQ(3, t.suspend(left));
    EXPECT_GE(left.tv_sec, 58);
    EXPECT_LE(left.tv_sec, 60);
    EXPECT_EQ(0, t.armed());
    EXPECT_EQ(2, t.suspend(left));   // held already
    EXPECT_EQ(0, t.enable(10, ev));  // a held timer is not armed again
    EXPECT_EQ(1, t.adjust(-59));     // held: only its time left changes
    EXPECT_LE(t.remaining_ms(), 1000);
    EXPECT_TRUE(stays_false([&] { return ev.posted() != 0; }, 100));
    EXPECT_EQ(1, t.resume(left));
    EXPECT_EQ(1, t.armed());
    EXPECT_EQ(0, ev.wait());  // the second it had left
    // Armed: adjust brings a far expiry to now.
    ev.reset();
    ASSERT_EQ(1, t.enable(60000, ev));
    EXPECT_EQ(1, t.adjust(-60));
    EXPECT_TRUE(eventually([&] { return ev.posted() != 0; }));
    // A held timer that is cancelled never fires.
    ev.reset();
    ASSERT_EQ(1, t.enable(30, ev));
    EXPECT_EQ(3, t.suspend(left));
    EXPECT_EQ(1, t.cancel());
    EXPECT_EQ(0, t.resume(left));
    EXPECT_TRUE(stays_false([&] { return ev.posted() != 0; }, 100));
}

TEST(Timer, CancelWaitsForAPostUnderWay) {
    struct Slow : SynchronizationEvent {
        std::atomic<bool> entered{false}, go{false};
        void post_ready() override {
            entered = true;
            while (!go) std::this_thread::yield();
        }
    } slow;
    Timer t;
    ASSERT_EQ(1, t.enable(1, slow));
    EXPECT_TRUE(eventually([&] { return slow.entered.load(); }));
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        t.cancel();
        cancelled = true;
    });
    EXPECT_TRUE(stays_false([&] { return cancelled.load(); }));
    slow.go = true;
    canceller.join();
    EXPECT_TRUE(cancelled.load());
}

TEST(TimerMgr, HooksCopyTheWindowAndRefreshTheTimeOfDay) {
    TimerMgr mgr;
    Timer::window_time.tv_sec = 5;
    Timer::window_time.tv_usec = 7;
    mgr.ready();
    EXPECT_EQ(5, Timer::select_timer.tv_sec);
    EXPECT_EQ(7, Timer::select_timer.tv_usec);
    Timer::tod.tv_sec = 0;
    mgr.refetchTod();
    EXPECT_LE(std::abs(Timer::tod.tv_sec - time(nullptr)), 1);
    mgr.init();
    mgr.lock();
    mgr.unlock();
    mgr.cancelPost(nullptr);
}

// ---- IntervalTimer

namespace {

// Each test ends with only the threads it found (a timer's thread ends on
// its own after the timer is destroyed). The timer thread of the one-shot
// timers is made first: it stays for good.
class SettledThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        Event e;
        Timer t;
        t.enable(1000000, e);
        t.cancel();
        before = Thread::running_count();
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([&] { return Thread::running_count() == before; }));
    }
    int before = 0;
};

class CountingTimer : public IntervalTimer {
  public:
    ~CountingTimer() { stop_and_wait(); }
    void IntervalAction() override {
        runs++;
        had_control = Thread::hasControl();
        config_shared = SemaphoreConfig::instance().shared_count();
        lock_free = timer_lock().value() == 1;
        if (stop_after && runs.load() == stop_after) update_interval(0);
    }
    std::atomic<int> runs{0};
    std::atomic<int> had_control{-1};
    std::atomic<int> config_shared{-1};
    std::atomic<bool> lock_free{false};
    int stop_after = 0;
};

// Its action waits for the gate's `release`. It uses no member of its own
// (the gate is reached through a global), so that the base destructor alone
// has to wait for it.
struct Gate {
    Event release;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};
Gate *g_gate = nullptr;

class BlockingTimer : public IntervalTimer {
  public:
    void IntervalAction() override {
        g_gate->entered = true;
        g_gate->release.wait();
        g_gate->finished = true;
    }
};

class IntervalTimerTest : public SettledThreads {};

}  // namespace

TEST_F(IntervalTimerTest, RunsRepeatedlyWithControlAndConfigurationAndStopsAtZero) {
    CountingTimer t;
    EXPECT_EQ(0, t.lock_needed());
    t.update_interval(10);
    EXPECT_EQ(10, t.interval());
    EXPECT_TRUE(eventually([&] { return t.runs.load() >= 3; }));
    EXPECT_EQ(1, t.had_control.load());
    EXPECT_GE(t.config_shared.load(), 1);
    EXPECT_TRUE(t.lock_free.load());  // lock_needed() is 0
    t.update_interval(0);
    t.wait_till_inactive();
    int runs = t.runs.load();
    EXPECT_TRUE(stays_false([&] { return t.runs.load() != runs; }, 100));
    EXPECT_EQ(0, Thread::hasControl());
}

TEST_F(IntervalTimerTest, WakeupRunsTheActionAtOnceWhileStopped) {
    CountingTimer t;
    t.wakeup();
    EXPECT_TRUE(eventually([&] { return t.runs.load() == 1; }));
    EXPECT_TRUE(stays_false([&] { return t.runs.load() > 1; }));
    t.wakeup();
    EXPECT_TRUE(eventually([&] { return t.runs.load() == 2; }));
}

TEST_F(IntervalTimerTest, ActionMayStopItsOwnTimer) {
    CountingTimer t;
    t.stop_after = 2;
    t.update_interval(5);
    EXPECT_TRUE(eventually([&] { return t.runs.load() == 2; }));
    EXPECT_TRUE(stays_false([&] { return t.runs.load() > 2; }, 100));
    EXPECT_EQ(0, t.interval());
}

TEST_F(IntervalTimerTest, DestructorWaitsForTheRunningAction) {
    cvtest::LogCapture log(D_ALWAYS | D_LOCKING);
    Gate gate;
    g_gate = &gate;
    BlockingTimer *t = new BlockingTimer;
    t->update_interval(60000);
    t->wakeup();
    EXPECT_TRUE(eventually([&] { return gate.entered.load(); }));
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        delete t;
        deleted = true;
    });
    EXPECT_TRUE(stays_false([&] { return deleted.load(); }));
    EXPECT_FALSE(gate.finished.load());
    gate.release.do_post(0);
    deleter.join();
    EXPECT_TRUE(gate.finished.load());
    // The timer's thread ends on its own; it traces until then.
    EXPECT_TRUE(eventually([&] { return Thread::running_count() == before; }));
    EXPECT_NE(std::string::npos,
              log.text().find("LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on "
                              "interval timer synch.  state = "))
        << log.text();
}

TEST_F(IntervalTimerTest, DestroyingWhileItsThreadWaitsForTheControlDoesNotWaitForIt) {
    Gate gate;
    g_gate = &gate;
    gate.release.do_post(0);  // the action would not block
    Thread::gainControl();
    BlockingTimer *t = new BlockingTimer;
    t->wakeup();  // its thread now queues for the control this thread holds
    EXPECT_TRUE(eventually([&] { return Thread::running_count() == before + 1; }));
    delete t;  // must not wait for that thread
    Thread::loseControl();
    // The thread takes the control, sees the timer gone and ends without
    // running the action.
    EXPECT_TRUE(eventually([&] { return Thread::running_count() == before; }));
    EXPECT_FALSE(gate.entered.load());
}

// ---- TimeDelayQueue

namespace {

class TimeDelayQueueTest : public SettledThreads {};

struct Item {
    int due;
    int id;
};

Context *ctx(Item *i) { return reinterpret_cast<Context *>(i); }
Item *item(Context *c) { return reinterpret_cast<Item *>(c); }

int item_compare(Context *a, Context *b) {
    Item *x = item(a), *y = item(b);
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}

class TestQueue : public TimeDelayQueue {
  public:
    TestQueue() : TimeDelayQueue(item_compare) {}
    ~TestQueue() { stop_and_wait(); }

    void set_timestamp(Context *c) override {
        stamps++;
        if (stamp_with_delay) item(c)->due = static_cast<int>(time(nullptr)) + delay();
    }
    int64_t get_timestamp(Context *c) override { return item(c)->due; }
    int process(Context *c) override {
        {
            std::lock_guard<std::mutex> l(m);
            order.push_back(item(c)->id);
            if (timer_lock().value() != 1) lock_held_in_process = true;
        }
        if (item(c)->id == keep_id) return 0;  // left in place
        dequeue(c);
        if (item(c)->id == chain_id && chained) enqueue(ctx(chained));
        return 0;
    }
    std::vector<int> processed() {
        std::lock_guard<std::mutex> l(m);
        return order;
    }

    std::mutex m;
    std::vector<int> order;
    std::atomic<int> stamps{0};
    bool lock_held_in_process = false;
    bool stamp_with_delay = false;
    int keep_id = -1;
    int chain_id = -1;
    Item *chained = nullptr;
};

int now() { return static_cast<int>(time(nullptr)); }

}  // namespace

TEST_F(TimeDelayQueueTest, ProcessesDueEntriesEarliestFirstAndKeepsTheRest) {
    TestQueue q;
    EXPECT_EQ(1, q.lock_needed());
    int t = now();
    Item i1{t - 3, 1}, i2{t - 1, 2}, i3{t - 2, 3}, later{t + 1000, 4};
    // The action runs under the control: holding it lets all four go in
    // before the first run.
    Thread::gainControl();
    for (Item *i : {&later, &i2, &i1, &i3}) EXPECT_EQ(1, q.enqueue(ctx(i)));
    EXPECT_EQ(4, q.count());
    Thread::loseControl();
    EXPECT_TRUE(eventually([&] { return q.processed().size() == 3; }));
    EXPECT_EQ((std::vector<int>{1, 3, 2}), q.processed());
    EXPECT_EQ(1, q.count());
    EXPECT_FALSE(q.lock_held_in_process);
    EXPECT_TRUE(stays_false([&] { return q.processed().size() > 3; }));
}

TEST_F(TimeDelayQueueTest, ProcessMayEnqueueAnotherEntryWithoutDeadlock) {
    TestQueue q;
    int t = now();
    Item first{t - 1, 1}, second{t, 2};
    q.chain_id = 1;
    q.chained = &second;
    ASSERT_EQ(1, q.enqueue(ctx(&first)));
    EXPECT_TRUE(eventually([&] { return q.processed().size() == 2; }));
    EXPECT_EQ((std::vector<int>{1, 2}), q.processed());
    EXPECT_EQ(0, q.count());
    EXPECT_FALSE(q.lock_held_in_process);
}

TEST_F(TimeDelayQueueTest, EnqueueStampsOnceDequeueAnswersPresence) {
    TestQueue q;
    q.stamp_with_delay = true;
    q.set_delay(3600);
    Item a{0, 1};
    EXPECT_EQ(1, q.enqueue(ctx(&a)));
    EXPECT_EQ(0, q.enqueue(ctx(&a)));  // queued already: not stamped again
    EXPECT_EQ(1, q.stamps.load());
    EXPECT_NEAR(now() + 3600, a.due, 1);
    EXPECT_EQ(1, q.dequeue(ctx(&a)));
    EXPECT_EQ(0, q.dequeue(ctx(&a)));
    EXPECT_EQ(0, q.count());
    // Entries that compare equal coexist.
    Item b{now() + 100, 7}, c{now() + 100, 7};
    EXPECT_EQ(1, q.enqueue(ctx(&b)));
    EXPECT_EQ(1, q.enqueue(ctx(&c)));
    EXPECT_EQ(2, q.count());
    EXPECT_EQ(1, q.dequeue(ctx(&c)));
    EXPECT_EQ(1, q.count());
}

TEST_F(TimeDelayQueueTest, FutureEntryIsProcessedAtItsTimeAndADequeuedOneNever) {
    TestQueue q;
    int t = now();
    Item soon{t + 1, 1}, removed{t + 1, 2};
    ASSERT_EQ(1, q.enqueue(ctx(&soon)));
    ASSERT_EQ(1, q.enqueue(ctx(&removed)));
    ASSERT_EQ(1, q.dequeue(ctx(&removed)));
    EXPECT_TRUE(q.processed().empty());
    EXPECT_TRUE(eventually([&] { return q.processed().size() == 1; }, 5000));
    EXPECT_GE(now(), soon.due);
    EXPECT_TRUE(stays_false([&] { return q.processed().size() > 1; }, 100));
    EXPECT_EQ((std::vector<int>{1}), q.processed());
}

TEST_F(TimeDelayQueueTest, EntryLeftInPlaceIsNotOfferedAgainInTheSameRun) {
    TestQueue q;
    Item stays{now() - 1, 9};
    q.keep_id = 9;
    ASSERT_EQ(1, q.enqueue(ctx(&stays)));
    EXPECT_TRUE(eventually([&] { return q.processed().size() == 1; }));
    EXPECT_TRUE(stays_false([&] { return q.processed().size() > 1; }, 300));
    EXPECT_EQ(1, q.count());
    EXPECT_EQ(1, q.dequeue(ctx(&stays)));
}

namespace {

// A counted entry that says when it is destroyed.
class Watched : public Status {
  public:
    Watched(int due, std::atomic<bool> &gone) : due(due), gone(gone) {}
    ~Watched() override { gone = true; }
    int due;
    std::atomic<bool> &gone;
};

int watched_compare(Context *a, Context *b) {
    const int x = static_cast<Watched *>(a)->due, y = static_cast<Watched *>(b)->due;
    return x < y ? -1 : x > y ? 1 : (a < b ? -1 : a > b ? 1 : 0);
}

// Holds each due entry with a reference while process runs (as the
// negotiator's reservation queues do); process waits at a gate first.
class HoldingQueue : public TimeDelayQueue {
  public:
    HoldingQueue() : TimeDelayQueue(watched_compare) {}
    ~HoldingQueue() { stop_and_wait(); }
    int64_t get_timestamp(Context *c) override { return static_cast<Watched *>(c)->due; }
    void hold_entry(Context *c) override { c->get_ref("HoldingQueue"); }
    void release_entry(Context *c) override { c->rel_ref("HoldingQueue"); }
    int process(Context *c) override {
        Watched *w = static_cast<Watched *>(c);
        entered = true;
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        alive_after_gate = !w->gone;
        done = true;
        return 0;
    }
    std::atomic<bool> entered{false}, open{false}, done{false}, alive_after_gate{false};
};

}  // namespace

// While a due entry's process runs with the queue's lock released, another
// thread takes the entry out and drops the reference that kept it: the
// queue's hold keeps it valid until process returned, then lets it go.
TEST_F(TimeDelayQueueTest, AHeldDueEntryOutlivesADequeueWhileItsProcessRuns) {
    std::atomic<bool> gone{false};
    HoldingQueue q;
    Watched *w = new Watched(now() - 1, gone);
    w->get_ref("queued");
    ASSERT_EQ(1, q.enqueue(w));
    ASSERT_TRUE(eventually([&] { return q.entered.load(); }));
    // A remover: out of the queue, and the queue's reference dropped.
    EXPECT_EQ(1, q.dequeue(w));
    w->rel_ref("queued");
    EXPECT_FALSE(gone);
    q.open = true;
    ASSERT_TRUE(eventually([&] { return q.done.load(); }));
    EXPECT_TRUE(q.alive_after_gate);
    EXPECT_TRUE(eventually([&] { return gone.load(); }));
}

TEST_F(TimeDelayQueueTest, ScanVisitsEveryEntryInOrder) {
    TestQueue q;
    int t = now() + 1000;
    Item a{t + 2, 1}, b{t, 2}, c{t + 1, 3};
    for (Item *i : {&a, &b, &c}) q.enqueue(ctx(i));
    std::vector<int> seen;
    int tag = 42;
    int visited = q.scan(
        [](Context *e, void *list, void *extra) {
            static_cast<std::vector<int> *>(list)->push_back(item(e)->id * *static_cast<int *>(extra));
            return 1;
        },
        &seen, &tag);
    EXPECT_EQ(3, visited);
    EXPECT_EQ((std::vector<int>{2 * 42, 3 * 42, 1 * 42}), seen);
    // Under the lock a caller walks the entries itself.
    q.timer_lock().p();
    EXPECT_EQ(ctx(&b), q.first_entry());
    EXPECT_EQ(ctx(&c), q.next_entry(ctx(&b)));
    EXPECT_EQ(nullptr, q.next_entry(ctx(&a)));
    q.timer_lock().v();
}

TEST_F(TimeDelayQueueTest, DestroyingTheQueueLeavesTheEntriesAlone) {
    Item a{now() + 1000, 1}, b{now() + 2000, 2};
    {
        TestQueue q;
        q.enqueue(ctx(&a));
        q.enqueue(ctx(&b));
    }
    EXPECT_EQ(1, a.id);
    EXPECT_EQ(2, b.id);
}
