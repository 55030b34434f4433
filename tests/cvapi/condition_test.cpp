// Condition and SeqCondition: a notification is never lost between the
// waiter's look at its predicate and its sleep, timed waits end, and
// waiters that come and go while others broadcast all return.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cvapi/threads/Mutex.h"
#include "threads_testutil.h"

using cvtest::eventually;

namespace {

TEST(Condition, ATimedWaitEndsOnItsTimeOrOnASignal) {
    Mutex m;
    Condition c;
    m.lock();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.timedwait(m, 50), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    m.unlock();

    bool posted = false;
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
        m.lock();
        int r = 0;
        while (!posted && r == 0) r = c.timedwait(m, 20000);
        m.unlock();
        rc = r;
    });
    m.lock();
    posted = true;
    c.signal();
    m.unlock();
    waiter.join();
    EXPECT_EQ(rc.load(), 0);
}

// Many waiters for a sequence that notifiers move on one step at a time,
// each waiting for a number ahead of the last it saw, new waits beginning
// while broadcasts are under way (the queue file's writers wait so for
// their syncs). Every one of them must return. `lock`, `unlock` and `wait`
// are the condition's own calls.
struct Crowd {
    long seq = 0;
    const long last = 20000;
    std::atomic<int> finished{0};

    template <class Lock, class Unlock, class Wait, class Notify>
    void run(Lock lock, Unlock unlock, Wait wait, Notify notify_all) {
        std::vector<std::thread> th;
        for (int t = 0; t < 6; ++t)
            th.emplace_back([&, t] {
                for (long want = t; want < last; want += 7) {
                    lock();
                    while (seq < want) wait();
                    unlock();
                }
                ++finished;
            });
        for (int t = 0; t < 2; ++t)
            th.emplace_back([&] {
                for (bool more = true; more;) {
                    lock();
                    more = seq < last;
                    if (more) ++seq;
                    notify_all();
                    unlock();
                }
                ++finished;
            });
        EXPECT_TRUE(eventually([&] { return finished.load() == 8; }, 60000)) << "a waiter never returned";
        // Stuck ones (the fault) are let out so that the threads can end.
        for (int k = 0; k < 100 && finished.load() != 8; ++k) {
            lock();
            seq = last;
            notify_all();
            unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (std::thread &x : th) x.join();
    }
};

TEST(SeqCondition, WaitersThatComeAndGoWhileOthersBroadcastAllReturn) {
    std::mutex m;
    SeqCondition c;
    // Each thread's own hold of the lock, as SeqCondition::wait takes it.
    thread_local std::unique_lock<std::mutex> *mine = nullptr;
    Crowd crowd;
    crowd.run([&] { mine = new std::unique_lock<std::mutex>(m); }, [&] { delete mine; },
              [&] { c.wait(*mine); }, [&] { c.notify_all(); });
}

TEST(Condition, WaitersThatComeAndGoWhileOthersBroadcastAllReturn) {
    Mutex m;
    Condition c;
    Crowd crowd;
    crowd.run([&] { m.lock(); }, [&] { m.unlock(); }, [&] { c.wait(m); }, [&] { c.broadcast(); });
}

TEST(SeqCondition, APredicateWaitReturnsOnceItHolds) {
    std::mutex m;
    SeqCondition c;
    bool ready = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> g(m);
        c.wait(g, [&] { return ready; });
    });
    {
        std::lock_guard<std::mutex> g(m);
        ready = true;
    }
    c.notify_one();
    waiter.join();
}

}  // namespace
