// The execution daemon's checks of its settings and of step ids from the
// network, the run policy a reread leaves, where its reports go, and the
// bounded wait for the Configuration lock at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cvapi/threads/Semaphore.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"

namespace {

TEST(StartdConfig, PrestartedStartersAgainstTheLimits) {
    struct Case {
        int value, max, dstg, result;
    } cases[] = {{-2, 4, 0, 1}, {9, 4, 2, 6}, {-3, 0, 0, 0}, {2, 4, 0, 2}, {6, 4, 2, 6}};
    for (const Case &c : cases)
        EXPECT_EQ(Startd::checkPrestarted(c.value, c.max, c.dstg), c.result)
            << c.value << " " << c.max << " " << c.dstg;
}

TEST(StartdConfig, StepIdsThatMayNameFiles) {
    struct Case {
        const char *id;
        int ok;
    } cases[] = {{"node1.example.com.12.0", 1},
                 {"h.1.0", 1},
                 {"host_a-b.3.2", 1},
                 {"h.1", 0},  // no step part
                 {"../etc.1.0", 0},
                 {"h/x.1.0", 0},
                 {"h..1.0", 0},
                 {".h.1.0", 0},
                 {"h.1.0.", 0},
                 {"h.1.0 x", 0},
                 {"", 0},
                 {nullptr, 0}};
    for (const Case &c : cases) EXPECT_EQ(Startd::validStepId(c.id), c.ok) << (c.id ? c.id : "(null)");
}

}  // namespace

namespace {

TEST(StartdConfig, ReportsGoToTheStreamPortOfDaemonsBelowVersionThree) {
    struct Case {
        int version, kind;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {194, 0}, {-1, 0}};
    for (const Case &c : cases) EXPECT_EQ(Startd::scheddQueueKind(c.version), c.kind) << c.version;
}

// The end of the shutdown takes the Configuration lock, but a transaction
// that keeps its shared hold cannot keep the daemon from ending; once the
// shutdown gave up, the lock is not held on its behalf later.
TEST(StartdShutdown, ConfigurationLockIsTakenWithinABound) {
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    cfg.pr();  // a transaction at work
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Startd::takeConfigurationForShutdown(300), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(3));
    cfg.v();
    // The abandoned request is granted and given back at once: a writer
    // gets the lock again.
    std::atomic<int> got{0};
    std::thread w([&] {
        cfg.p();
        got = 1;
        cfg.v();
    });
    w.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(Startd::takeConfigurationForShutdown(5000), 1) << "a free lock is taken";
    EXPECT_EQ(cfg.value(), 0) << "held exclusively";
    cfg.v();
}

TEST(StartdConfig, ANewRunPolicyTakesOverTheClassesInUse) {
    StartdMachine m;
    m.lock("test");
    m.setCurrentRunpolicy(4, {CvRunclass(string("a"), 4, 0), CvRunclass(string("b"), 4, 0),
                              CvRunclass(string("gone_busy"), 4, 0), CvRunclass(string("gone_idle"), 4, 0)});
    m.runclass("a")->starters_inuse = 3;
    m.runclass("b")->flags |= CvRunclass::FLAG_DRAINED;
    m.runclass("gone_busy")->starters_inuse = 1;
    m.setCurrentRunpolicy(
        2, {CvRunclass(string("a"), 2, 0), CvRunclass(string("b"), 4, 0), CvRunclass(string("new"), 2, 0)});
    m.unlock("test");
    struct Case {
        const char *name;
        int max, inuse, flags;
    } cases[] = {
        {"a", 2, 3, CvRunclass::FLAG_DRAINING},  // more in use than its new maximum
        {"b", 4, 0, CvRunclass::FLAG_DRAINED},   // a drain survives the reread
        {"new", 2, 0, 0},
        {"gone_busy", 0, 1, CvRunclass::FLAG_CLOSED},  // kept for its running step only
    };
    for (const Case &c : cases) {
        CvRunclass *rc = m.runclass(c.name);
        ASSERT_NE(rc, nullptr) << c.name;
        EXPECT_EQ(rc->max_initiators, c.max) << c.name;
        EXPECT_EQ(rc->starters_inuse, c.inuse) << c.name;
        EXPECT_EQ(rc->flags, c.flags) << c.name;
    }
    EXPECT_EQ(m.runclass("gone_idle"), nullptr) << "an unused class no longer configured goes";
    EXPECT_EQ(m.runpolicy().max_starters, 2);
}

}  // namespace
