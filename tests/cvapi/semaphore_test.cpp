// Semaphore: exclusion, shared holders, fairness, promotion, starting
// states, and the named-lock traces.
#include "cvapi/threads/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/threads/Thread.h"
#include "threads_testutil.h"

using cvtest::eventually;
using cvtest::stays_false;

namespace {

// Records the order in which threads got through.
struct Order {
    // Guards seen, which the test's threads append to while the main thread polls its size.
    std::mutex m;
    std::vector<std::string> seen;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(s);
    }
    size_t size() {
        std::lock_guard<std::mutex> l(m);
        return seen.size();
    }
    // Returns a copy made under the lock, so the caller compares a vector that no thread can still
    // change.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
};

}  // namespace

TEST(Semaphore, StartingStatesAndTexts) {
    struct Row {
        // The constructor's first argument; the other three fields are what the new semaphore must
        // report. A negative count stands for that many shared holders, so -3 gives value -3 and
        // shared_count 3.
        int count;
        int value;
        int shared;
        const char *state;
    };
    const Row rows[] = {
        {1, 1, 0, "Unlocked (value = 1)"},
        {0, 0, 0, "Locked Exclusive (value = 0)"},
        {-3, -3, 3, "Shared Lock (value = -3)"},
        {5, 1, 0, "Unlocked (value = 1)"},  // a lock has one holder at most
    };
    for (const Row &r : rows) {
        Semaphore s(r.count, 0);
        EXPECT_EQ(r.value, s.value()) << r.count;
        EXPECT_EQ(r.shared, s.shared_count()) << r.count;
        EXPECT_STREQ(r.state, s.state()) << r.count;
    }
}

TEST(Semaphore, StateTextsOfOneThreadDoNotOverwriteEachOther) {
    Semaphore a(1, 0), b(0, 0);
    // Both texts are fetched before either is compared. If state() reused one buffer per thread,
    // ta would read as b's text and the first check would fail.
    const char *ta = a.state();
    const char *tb = b.state();
    EXPECT_STREQ("Unlocked (value = 1)", ta);
    EXPECT_STREQ("Locked Exclusive (value = 0)", tb);
}

TEST(Semaphore, ReaderBlockedByWriterIsReleasedByV) {
    Semaphore s(1, 0);
    s.p();
    EXPECT_STREQ("Locked Exclusive (value = 0)", s.state());
    std::atomic<bool> in{false};
    std::thread reader([&] {
        s.pr();
        in = true;
        // The reader gives back its own hold, so the value after the join is 1 and not -1.
        s.v();
    });
    EXPECT_TRUE(stays_false([&] { return in.load(); }));
    s.v();
    EXPECT_TRUE(eventually([&] { return in.load(); }));
    reader.join();
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, ZeroCountStartsTakenAndFirstVReleasesIt) {
    Semaphore s(0, 0);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        s.p();
        got = true;
    });
    EXPECT_TRUE(stays_false([&] { return got.load(); }));
    s.v();
    EXPECT_TRUE(eventually([&] { return got.load(); }));
    waiter.join();
    EXPECT_EQ(0, s.value());  // the waiter holds it now
    // This thread releases a hold that the finished waiter took, so v() is not tied to the thread
    // that called p().
    s.v();
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, ReleaseOfAnUnlockedSemaphoreChangesNothing) {
    Semaphore s(0, 0);
    // The semaphore starts taken, so this call moves the value from 0 to 1 and the next one leaves
    // it at 1. If releases were added up, the value would be 2 and the p() below would leave 1
    // instead of 0.
    s.v();
    s.v();  // a second wake-up coalesces
    EXPECT_EQ(1, s.value());
    s.p();
    EXPECT_EQ(0, s.value());
}

TEST(Semaphore, SharedHoldersAreCountedAndKeepTheWriterOut) {
    Semaphore s(1, 0);
    s.pr();
    s.pr();
    s.pr();
    EXPECT_EQ(3, s.shared_count());
    EXPECT_STREQ("Shared Lock (value = -3)", s.state());
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        s.p();
        writer_in = true;
    });
    // left is the number of read holds still out. The writer must stay outside at 3, 2 and 1, and
    // gets in only after the third v(): the value goes -3, -2, -1 and then 0 for the writer.
    for (int left = 3; left > 0; left--) {
        EXPECT_TRUE(stays_false([&] { return writer_in.load(); }, 20)) << left;
        s.v();
    }
    EXPECT_TRUE(eventually([&] { return writer_in.load(); }));
    writer.join();
    EXPECT_EQ(0, s.value());
    // The writer thread ended without releasing, so its hold is given back here.
    s.v();
}

TEST(Semaphore, NegativeCountStartsSharedAndAnyThreadMayRelease) {
    // Two shared holds exist before any thread has called pr(). Each v() takes one off, whoever
    // calls it: -2, then -1, then 1, because a lock with no holder left reads 1 and not 0.
    Semaphore s(-2, 0);
    std::thread a([&] { s.v(); });
    a.join();
    EXPECT_EQ(1, s.shared_count());
    std::thread b([&] { s.v(); });
    b.join();
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, WaitingWriterIsNotStarvedByNewReaders) {
    Semaphore s(1, 0);
    Order order;
    s.pr();  // the first reader
    std::thread writer([&] {
        s.p();
        order.add("writer");
        s.v();
    });
    EXPECT_TRUE(eventually([&] { return s.value() == -1; }));
    EXPECT_TRUE(stays_false([&] { return order.size() > 0; }, 20));  // writer queued
    std::thread late_reader([&] {
        s.pr();
        order.add("reader");
        s.v();
    });
    // The late reader queues behind the writer although only readers hold.
    EXPECT_TRUE(stays_false([&] { return order.size() > 0; }));
    // Only the first reader's hold is out. A late reader that had slipped past the writer would
    // make this 2.
    EXPECT_EQ(1, s.shared_count());
    // Ends the last read hold, so the writer goes first; its own v() then admits the late reader.
    // That gives the order checked below.
    s.v();
    writer.join();
    late_reader.join();
    EXPECT_EQ((std::vector<std::string>{"writer", "reader"}), order.get());
}

TEST(Semaphore, ConsecutiveQueuedReadersEnterTogether) {
    Semaphore s(1, 0);
    // Held exclusively while the readers start, so that they pile up in the queue instead of
    // entering one by one.
    s.p();
    std::atomic<int> inside{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            s.pr();
            // Each reader counts itself in and then keeps its hold until go is set, so inside
            // reaches 3 only if the single v() below leads to all three being admitted together.
            inside++;
            while (!go) std::this_thread::yield();
            s.v();
        });
    EXPECT_TRUE(stays_false([&] { return inside.load() > 0; }, 30));
    s.v();
    // All three hold at once: none leaves before `go`.
    EXPECT_TRUE(eventually([&] { return inside.load() == 3; }));
    EXPECT_EQ(3, s.shared_count());
    // Must come before the joins, since the readers spin on it while they hold the lock.
    go = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, PromotionWaitsForOtherReadersAndGoesBeforeQueuedRequests) {
    Semaphore s(1, 0);
    Order order;
    s.pr();  // a plain reader (this thread)
    // release_promoter keeps the promoter in its read hold after the demotion, which gives the
    // main thread time to check that the queue behind it has not moved.
    std::atomic<bool> promoter_has_read{false}, release_promoter{false};
    std::thread promoter([&] {
        s.pr_promote();
        promoter_has_read = true;
        // Waits until the other read hold is gone. The promoter's own hold is converted, so it
        // does not wait for itself.
        s.promote();
        order.add("promoted");
        EXPECT_EQ(0, s.value());
        // Goes from exclusive to shared without letting go in between, so the queued writer finds
        // no gap to enter.
        s.demote();
        order.add("demoted");
        while (!release_promoter) std::this_thread::yield();
        s.v();
    });
    // The writer may start only after this. If it came first, the promoter could end up queued
    // behind it and the recorded order would change.
    EXPECT_TRUE(eventually([&] { return promoter_has_read.load(); }));
    EXPECT_EQ(2, s.shared_count());  // a promotable hold is a shared hold

    std::thread writer([&] {
        s.p();
        order.add("writer");
        s.v();
    });
    // Gives the writer time to queue before the reader starts, which settles the last two entries
    // of the expected order.
    EXPECT_TRUE(stays_false([&] { return order.size() > 0; }, 30));
    std::thread reader([&] {
        s.pr();
        order.add("reader");
        s.v();
    });
    // The promotion waits for this thread's read hold; the writer and the
    // new reader wait too.
    EXPECT_TRUE(stays_false([&] { return order.size() > 0; }));
    // Two read holds were out; this leaves just the promoter's, and promote() can go through.
    s.v();
    EXPECT_TRUE(eventually([&] { return order.size() >= 2; }));
    // After the demotion the promoter reads again: the queued writer (first
    // in line) still waits, and the reader behind it too.
    EXPECT_TRUE(stays_false([&] { return order.size() > 2; }, 30));
    EXPECT_EQ(1, s.shared_count());
    release_promoter = true;
    promoter.join();
    writer.join();
    reader.join();
    EXPECT_EQ((std::vector<std::string>{"promoted", "demoted", "writer", "reader"}), order.get());
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, OnlyOnePromotableHolderPlainReadersStillEnter) {
    Semaphore s(1, 0);
    s.pr_promote();
    std::atomic<bool> second{false}, plain{false};
    std::thread t2([&] {
        s.pr_promote();
        second = true;
        s.v();
    });
    EXPECT_TRUE(stays_false([&] { return second.load(); }));
    // A plain reader arriving behind the queued promotable one waits its turn.
    std::thread t3([&] {
        s.pr();
        plain = true;
        s.v();
    });
    EXPECT_TRUE(stays_false([&] { return plain.load(); }, 20));
    // Frees the one promotable place. The second promotable request gets in, and the plain reader,
    // no longer stuck behind it, follows.
    s.v();
    EXPECT_TRUE(eventually([&] { return second.load() && plain.load(); }));
    t2.join();
    t3.join();
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, PromoteWithoutPromotableHoldStillEndsExclusive) {
    Semaphore s(1, 0);
    // An ordinary read hold, not a promotable one. The value runs through -1 here, 0 after
    // promote(), -1 after demote() and 1 after v().
    s.pr();
    s.promote();  // gives up the read hold, takes the lock
    EXPECT_EQ(0, s.value());
    s.demote();
    EXPECT_EQ(-1, s.value());
    s.v();
    EXPECT_EQ(1, s.value());
}

TEST(Semaphore, DemoteOfWriteLockLetsQueuedReadersIn) {
    Semaphore s(1, 0);
    s.p();
    std::atomic<bool> in{false};
    std::thread reader([&] {
        s.pr();
        in = true;
        s.v();
    });
    EXPECT_TRUE(stays_false([&] { return in.load(); }, 30));
    // The demotion itself has to wake the queued reader, because no v() comes before the check
    // that it got in.
    s.demote();
    EXPECT_TRUE(eventually([&] { return in.load(); }));
    reader.join();
    // The reader's hold has come and gone; the one left is the shared hold that demote() kept for
    // this thread.
    EXPECT_EQ(-1, s.value());
    s.v();
}

TEST(Semaphore, CountingSemaphoreHandsOutItsUnits) {
    Semaphore s(2, 0, Semaphore::SEM_COUNTING);
    // In counting mode p() and pr() each take one unit, so the value goes 2, 1, 0 and shared use
    // gets no special treatment.
    s.p();
    s.pr();
    EXPECT_EQ(0, s.value());
    std::atomic<bool> third{false};
    std::thread t([&] {
        s.p();
        third = true;
    });
    EXPECT_TRUE(stays_false([&] { return third.load(); }));
    // The returned unit goes to the waiting thread, which never gives it back. The value is 0
    // again until the two releases below bring it to 2.
    s.v();
    EXPECT_TRUE(eventually([&] { return third.load(); }));
    t.join();
    s.v();
    s.v();
    EXPECT_EQ(2, s.value());
}

// Writers must be alone; readers may overlap each other but never a writer.
TEST(Semaphore, MixedLoadKeepsExclusion) {
    Semaphore s(1, 0);
    // Counts of the threads inside each kind of section, raised after acquiring and lowered before
    // releasing. Seeing the other kind above zero therefore proves an overlap.
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> bad{false};
    // Not atomic: it is changed only under the exclusive hold, so broken exclusion can also show
    // up as a lost increment in the final sum.
    long long counter = 0;
    auto work = [&](int id) {
        for (int i = 0; i < 2000; i++) {
            // The offset by id makes the threads do different kinds of work in the same round.
            // Over 2000 rounds each kind comes up 500 times, and kinds 0 and 1 both add to
            // counter, so each of the 6 threads adds 1000.
            int kind = (i + id) % 4;
            if (kind == 0) {
                s.p();
                // fetch_add returns the count before the addition, so anything but 0 means another
                // writer was already inside.
                if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
                counter++;
                writers--;
                s.v();
            } else if (kind == 1) {
                s.pr_promote();
                readers++;
                if (writers.load() != 0) bad = true;
                // Lowered before promote(), because the check after it demands zero readers and
                // this thread's own entry would fail it.
                readers--;
                s.promote();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
                counter++;
                writers--;
                // One v() is enough: the promotion changed the read hold and did not add a second
                // one.
                s.v();
            } else {
                s.pr();
                readers++;
                if (writers.load() != 0) bad = true;
                readers--;
                s.v();
            }
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; i++) ts.emplace_back(work, i);
    for (auto &t : ts) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(6 * 1000, counter);
    EXPECT_EQ(1, s.value());
}

TEST(SemaphoreConfig, IsOneNamedProcessWideLock) {
    EXPECT_EQ(&SemaphoreConfig::instance(), &SemaphoreConfig::instance());
    EXPECT_STREQ("Configuration", SemaphoreConfig::name());
    Semaphore &config = SemaphoreConfig::instance();
    config.pr();
    EXPECT_EQ(1, config.shared_count());
    // The instance is shared by the whole process, so a hold left here would still be there for
    // later users of the lock.
    config.v();
    EXPECT_EQ(1, config.value());
}

namespace {

// Uses the macros with a reference and with a pointer, as both forms must work. This function's
// signature is part of the trace text, so renaming it or changing its parameter breaks the
// expected string below.
void take_and_release(Semaphore &s) {
    CV_WRITE_LOCK(s, "test lock");
    CV_UNLOCK(s, "test lock");
    CV_READ_LOCK(&s, "test lock");
    CV_UNLOCK(&s, "test lock");
}

}  // namespace

TEST(LockTrace, WrittenOnlyWithDLocking) {
    Semaphore s(1, 0);
    {
        cvtest::LogCapture log(D_ALWAYS);
        take_and_release(s);
        EXPECT_EQ(std::string::npos, log.text().find("LOCK")) << log.text();
    }
    cvtest::LogCapture log(D_ALWAYS | D_LOCKING);
    take_and_release(s);
    // GCC's spelling of a function in an unnamed namespace; another compiler may write it
    // differently.
    const char *fn = "void {anonymous}::take_and_release(Semaphore&)";
    // Each lock and unlock pair gives three lines: attempt, got, release. The attempt shows the
    // state before the lock is taken, and the release line shows it while the lock is still held.
    std::string expected =
        std::string("LOCK: (") + fn +
        ") Attempting to lock test lock for write.  Current state is Unlocked (value = 1), 0 shared locks\n" +
        fn + " : Got test lock write lock.  state = Locked Exclusive (value = 0), 0 shared locks\n" +
        "LOCK: (" + fn +
        ") Releasing lock on test lock.  state = Locked Exclusive (value = 0), 0 shared locks\n" + "LOCK: (" +
        fn +
        ") Attempting to lock test lock for read.  Current state is Unlocked (value = 1), 0 shared locks\n" +
        fn + " : Got test lock read lock.  state = Shared Lock (value = -1), 1 shared locks\n" + "LOCK: (" +
        fn + ") Releasing lock on test lock.  state = Shared Lock (value = -1), 1 shared locks\n";
    EXPECT_EQ(expected, log.text());
    EXPECT_EQ(1, s.value());
}

TEST(SemaphoreControl, BlockedAcquireGivesUpTheControl) {
    Semaphore s(1, 0);
    s.p();
    struct Arg {
        Semaphore *s;
        // 1 means the thread is about to block in p(), 2 that it has released the semaphore again.
        std::atomic<int> stage{0};
        std::atomic<int> had_control_after{0};
    } arg;
    // The thread works on this local object through a pointer, so the test must not return before
    // the thread is done with it; the waits at the end see to that.
    arg.s = &s;
    int rc = Thread::start(
        [](void *p) {
            Arg *a = static_cast<Arg *>(p);
            a->stage = 1;
            a->s->p();  // blocks while holding the control
            a->had_control_after = Thread::hasControl();
            a->s->v();
            a->stage = 2;
        },
        &arg, Thread::START_WITH_CONTROL, "blocked holder");
    ASSERT_GE(rc, 1);
    EXPECT_TRUE(eventually([&] { return arg.stage.load() == 1; }));
    // The blocked thread let the control go: this thread can take it.
    Thread::gainControl();
    EXPECT_TRUE(Thread::hasControl());
    // The semaphore is free now, but the other thread's p() must also take back the control before
    // it returns, and this thread still has that.
    s.v();
    EXPECT_TRUE(stays_false([&] { return arg.stage.load() == 2; }, 30));  // waits for the control
    Thread::loseControl();
    EXPECT_TRUE(eventually([&] { return arg.stage.load() == 2; }));
    EXPECT_EQ(1, arg.had_control_after.load());
    EXPECT_TRUE(eventually([&] { return Thread::gainControl() == 1; }));  // released at thread end
    Thread::loseControl();
}

// pr_try never waits: a shared hold unless a thread is inside exclusively,
// and then whether that thread is the caller.
TEST(Semaphore, TryTakesASharedHoldUnlessAnotherThreadHoldsItExclusively) {
    // Runs fn on another thread and joins it before returning, so the steps stay in order while
    // the caller of the semaphore changes.
    auto in_thread = [](const std::function<void()> &fn) {
        std::thread t(fn);
        t.join();
    };
    {
        Semaphore s(1, 0);
        EXPECT_EQ(Semaphore::TRY_SHARED, s.pr_try());
        // A second try by the same thread adds another hold, so two v() calls are due.
        EXPECT_EQ(Semaphore::TRY_SHARED, s.pr_try());
        EXPECT_EQ(2, s.shared_count());
        s.v();
        s.v();
        EXPECT_EQ(1, s.value());
    }
    {
        // Exclusive: the holder's own try takes nothing; any other is refused.
        Semaphore s(1, 0);
        s.p();
        // TRY_OWN takes nothing and needs no v() of its own; the value below is still 0.
        EXPECT_EQ(Semaphore::TRY_OWN, s.pr_try());
        in_thread([&] { EXPECT_EQ(Semaphore::TRY_BUSY, s.pr_try()); });
        EXPECT_EQ(0, s.value());
        // Released by another thread, then taken by one more: no longer own.
        in_thread([&] { s.v(); });
        // This thread ends without releasing, so the lock stays exclusive under someone other than
        // the caller. TRY_OWN below would mean that the owner from the first p() was still
        // remembered.
        in_thread([&] { s.p(); });
        EXPECT_EQ(Semaphore::TRY_BUSY, s.pr_try());
        s.v();
    }
    {
        // The exclusive hold of a promotion is its promoter's; demoted, it is
        // shared again.
        Semaphore s(1, 0);
        s.pr_promote();
        s.promote();
        EXPECT_EQ(Semaphore::TRY_OWN, s.pr_try());
        in_thread([&] { EXPECT_EQ(Semaphore::TRY_BUSY, s.pr_try()); });
        s.demote();
        in_thread([&] {
            EXPECT_EQ(Semaphore::TRY_SHARED, s.pr_try());
            s.v();
        });
        s.v();
        EXPECT_EQ(1, s.value());
    }
    {
        // A writer queued behind a reader: the try still enters, and the
        // writer gets in once both holds are given back.
        Semaphore s(1, 0);
        s.pr();
        std::atomic<bool> wrote{false};
        std::thread writer([&] {
            s.p();
            wrote = true;
            s.v();
        });
        EXPECT_TRUE(stays_false([&] { return wrote.load(); }, 30));
        EXPECT_EQ(Semaphore::TRY_SHARED, s.pr_try());
        // The first pr() and the try each hold once, so one release still leaves a reader inside
        // and the writer waiting.
        s.v();
        EXPECT_TRUE(stays_false([&] { return wrote.load(); }, 30));
        s.v();
        writer.join();
        EXPECT_TRUE(wrote.load());
    }
    {
        Semaphore s(1, 0, Semaphore::SEM_COUNTING);
        EXPECT_EQ(Semaphore::TRY_SHARED, s.pr_try());
        // The only unit is taken, and counting mode answers TRY_BUSY even to the thread that took
        // it. The refused try took nothing, so a single v() restores the value to 1.
        EXPECT_EQ(Semaphore::TRY_BUSY, s.pr_try());
        s.v();
        EXPECT_EQ(1, s.value());
    }
}
