// Event: post and wait, re-arming, post_ready, destruction, timed waits.
#include "cvapi/threads/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cvapi/threads/Thread.h"
#include "threads_testutil.h"

using cvtest::eventually;
using cvtest::stays_false;

// The start value -100 stands for "no answer yet". It differs from the posted 5 and from the -1 of
// a destroyed event, so `got` tells whether the waiter has returned.
TEST(Event, WaitBlocksUntilPostedAndAnswersTheCode) {
    Event ev;
    std::atomic<int> got{-100};
    std::thread waiter([&] { got = ev.wait(); });
    // Posting before the waiter has gone to sleep would let the test pass without a blocked wait,
    // so it first needs waiting() to reach 1.
    EXPECT_TRUE(eventually([&] { return ev.waiting() == 1; }));
    EXPECT_TRUE(stays_false([&] { return got.load() != -100; }, 20));
    ev.lock();
    ev.do_post(5);
    ev.unlock();
    waiter.join();
    EXPECT_EQ(5, got.load());
    EXPECT_EQ(1, ev.posted());
}

TEST(Event, EveryWaiterWakes) {
    Event ev;
    std::atomic<int> sum{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) ts.emplace_back([&] { sum += ev.wait(); });
    EXPECT_TRUE(eventually([&] { return ev.waiting() == 4; }));
    // One post serves all four waiters: each adds the code 3 to the sum, which gives 12. A post
    // that woke a single thread would leave the joins below hanging.
    ev.do_post(3);
    for (auto &t : ts) t.join();
    EXPECT_EQ(12, sum.load());
}

TEST(Event, StaysPostedUntilReset) {
    Event ev;
    ev.do_post(2);
    EXPECT_EQ(2, ev.wait());
    EXPECT_EQ(2, ev.wait());  // still posted
    ev.lock();
    ev.reset();
    ev.unlock();
    EXPECT_EQ(0, ev.posted());
    int code = -100;
    // A wait that times out answers 0 and leaves `code` alone, so -100 survives.
    EXPECT_EQ(0, ev.wait(30, &code));  // re-armed: times out
    EXPECT_EQ(-100, code);
}

TEST(Event, PostReadyPostsZeroOnlyWhenNotPosted) {
    Event fresh;
    fresh.post_ready();
    EXPECT_EQ(1, fresh.posted());
    EXPECT_EQ(0, fresh.wait());

    Event posted;
    posted.do_post(7);
    posted.post_ready();  // changes nothing
    EXPECT_EQ(7, posted.code());
    EXPECT_EQ(7, posted.wait());
}

TEST(Event, TimedWaitAnswersPostedOrTimedOut) {
    Event ev;
    int code = -100;
    EXPECT_EQ(0, ev.wait(20, &code));
    // The poster holds back until the main thread is inside its wait. The 10000 below is only an
    // upper limit, as the post ends the wait early.
    std::thread poster([&] {
        EXPECT_TRUE(eventually([&] { return ev.waiting() == 1; }));
        ev.do_post(9);
    });
    EXPECT_EQ(1, ev.wait(10000, &code));
    EXPECT_EQ(9, code);
    poster.join();
}

TEST(Event, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
    Event *ev = new Event;
    std::atomic<int> got{-100};
    std::thread waiter([&] { got = ev->wait(); });
    EXPECT_TRUE(eventually([&] { return ev->waiting() == 1; }));
    delete ev;  // returns once the waiter has left wait()
    waiter.join();
    EXPECT_EQ(-1, got.load());
}

TEST(Event, DestroyingAPostedEventKeepsItsCode) {
    Event *ev = new Event;
    ev->do_post(4);
    // Here the event is posted before the waiter starts, and the waiter is joined before the
    // delete, so the code 4 comes from the post and not from the destructor.
    std::atomic<int> got{-100};
    std::thread waiter([&] { got = ev->wait(); });
    waiter.join();
    delete ev;
    EXPECT_EQ(4, got.load());
}

TEST(Event, WaiterGivesUpTheControlWhileBlocked) {
    struct Arg {
        Event ev;
        std::atomic<int> code{-100};
        std::atomic<int> control_after{0};
    } arg;
    // The thread works on `arg`, which lives in this stack frame. The frame must therefore outlast
    // the thread, which the final check for running_count() == 0 waits for.
    ASSERT_GE(Thread::start(
                  [](void *p) {
                      Arg *a = static_cast<Arg *>(p);
                      a->code = a->ev.wait();
                      a->control_after = Thread::hasControl();
                  },
                  &arg, Thread::START_WITH_CONTROL, "event waiter"),
              1);
    EXPECT_TRUE(eventually([&] { return arg.ev.waiting() == 1; }));
    EXPECT_EQ(1, Thread::gainControl());  // possible only because the waiter let go
    arg.ev.do_post(1);
    // The post has ended the wait, but the waiter must regain the control before wait() returns.
    // While this thread holds it, `code` stays at -100.
    EXPECT_TRUE(stays_false([&] { return arg.code.load() != -100; }, 30));  // it waits for the control
    Thread::loseControl();
    EXPECT_TRUE(eventually([&] { return arg.code.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return arg.control_after.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return Thread::running_count() == 0; }));
}
