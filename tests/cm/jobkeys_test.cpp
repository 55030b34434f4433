// The negotiator's job key allocator: issuing, recording keys that steps
// bring back after a restart (with duplicates), returning, exhaustion.
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cm/core/JobKeys.h"
#include "cm/core/cm.h"
#include "cm/model/cmStep.h"

namespace {

// One process object for the whole program, as in the daemon.
cm &theProcess() {
    static cm *p = new cm();
    return *p;
}

// The allocator's state is the process object's: every test starts from a
// clean key set and "no key issued yet".
class JobKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        cm &c = theProcess();
        c._job_keys.clear_all();
        c._last_job_key = -1;
        while (cm::JobKeyDuplicate *d = c._job_key_duplicates.delete_first()) delete d;
    }
    // Distinct step identities; the allocator only compares them.
    static cmStep *step(int n) { return reinterpret_cast<cmStep *>(static_cast<uintptr_t>(0x1000 + 16 * n)); }
    static int inUse(int key) { return theProcess()._job_keys.test(key - 1); }
};

TEST_F(JobKeys, FirstKeyComesFromTheClockThenKeysClimbAndWrap) {
    cm &c = theProcess();
    time_t before = time(nullptr);
    int first = c.createJobKey();
    time_t after = time(nullptr);
    int seeds[2] = {static_cast<int>(before & 0xFFEF), static_cast<int>(after & 0xFFEF)};
    // A seed of 0 is not a key: the search wraps to 1.
    for (int &s : seeds)
        if (s == 0) s = 1;
    EXPECT_TRUE(first == seeds[0] || first == seeds[1]) << first;
    EXPECT_EQ(c.createJobKey(), first + 1 > CM_JOB_KEY_MAX ? 1 : first + 1);

    // After 65519 comes 1; keys in use are skipped.
    c._last_job_key = CM_JOB_KEY_MAX - 2;
    c._job_keys.set(CM_JOB_KEY_MAX - 2);  // key 65518 in use
    c._job_keys.set(0);                   // key 1 in use
    EXPECT_EQ(c.createJobKey(), CM_JOB_KEY_MAX);
    EXPECT_EQ(c.createJobKey(), 2);
    EXPECT_TRUE(inUse(CM_JOB_KEY_MAX) && inUse(2));
}

TEST_F(JobKeys, RecordingAFreeKeyMovesTheLastKey) {
    cm &c = theProcess();
    c.recordJobKey(step(1), 500);
    EXPECT_TRUE(inUse(500));
    EXPECT_EQ(c.createJobKey(), 501);
    c.recordJobKey(step(2), 502);
    EXPECT_EQ(c.createJobKey(), 503);
    EXPECT_EQ(c._job_key_duplicates.count(), 0);
}

// Steps A, B and C recover the same key: each record of the key shows the
// number of holders, and the key is free only after all three gave it
// back, whatever the order.
TEST_F(JobKeys, SharedKeyIsFreedByItsLastHolderInAnyOrder) {
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto &order : orders) {
        SetUp();
        cm &c = theProcess();
        for (int i = 0; i < 3; ++i) c.recordJobKey(step(i), 5);
        ASSERT_EQ(c._job_key_duplicates.count(), 2);
        UiList<cm::JobKeyDuplicate>::cursor_t cur = nullptr;
        for (cm::JobKeyDuplicate *d = c._job_key_duplicates.next(cur); d; d = c._job_key_duplicates.next(cur))
            EXPECT_EQ(d->count, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(inUse(5)) << "order " << order[0] << order[1] << order[2] << " after " << i;
            c.returnJobKey(step(order[i]), 5);
        }
        EXPECT_FALSE(inUse(5)) << "order " << order[0] << order[1] << order[2];
        EXPECT_EQ(c._job_key_duplicates.count(), 0);
    }
}

TEST_F(JobKeys, ReturningAFreeKeyKeepsItFree) {
    cm &c = theProcess();
    c.returnJobKey(step(1), 77);
    EXPECT_FALSE(inUse(77));
    int k = c.createJobKey();
    c.returnJobKey(step(1), k);
    EXPECT_FALSE(inUse(k));
}

// Keys that steps bring back come from a peer: out-of-range values must
// never reach the key set.
TEST_F(JobKeys, OutOfRangeKeysAreIgnored) {
    cm &c = theProcess();
    for (int bad : {0, -1, CM_JOB_KEY_MAX + 1, 0x7fffffff, static_cast<int>(0x80000000)}) {
        c.recordJobKey(nullptr, bad);
        c.returnJobKey(nullptr, bad);
    }
    EXPECT_EQ(c._last_job_key, -1);
    EXPECT_EQ(c._job_keys.count(), 0);
    EXPECT_EQ(c._job_keys.size(), CM_JOB_KEY_MAX);
}

// With every key in use the allocator answers -1 at once instead of
// searching forever under "job key lock"; a returned key is issued next.
TEST_F(JobKeys, ExhaustionAnswersMinusOneAndRecovers) {
    cm &c = theProcess();
    std::set<int> issued;
    for (int i = 0; i < CM_JOB_KEY_MAX; ++i) {
        int k = c.createJobKey();
        ASSERT_TRUE(k >= 1 && k <= CM_JOB_KEY_MAX) << k;
        ASSERT_TRUE(issued.insert(k).second) << "key " << k << " issued twice";
    }
    EXPECT_EQ(c.createJobKey(), -1);
    EXPECT_EQ(c.createJobKey(), -1);
    c.returnJobKey(step(1), 4242);
    EXPECT_EQ(c.createJobKey(), 4242);
    EXPECT_EQ(c.createJobKey(), -1);
}

// Issuing from several threads at once never hands one key out twice.
TEST_F(JobKeys, ConcurrentIssuersGetDistinctKeys) {
    cm &c = theProcess();
    const int threads = 4, each = 2000;
    std::vector<std::vector<int>> got(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) got[t].push_back(c.createJobKey());
        });
    for (auto &t : ts) t.join();
    std::set<int> all;
    for (auto &v : got)
        for (int k : v) {
            ASSERT_GT(k, 0);
            ASSERT_TRUE(all.insert(k).second) << "key " << k << " issued twice";
        }
    EXPECT_EQ(static_cast<int>(all.size()), threads * each);
}

}  // namespace

// A scale-across step keeps its pool key shifted left 16 bits. With the
// largest key the shifted key has its sign bit set: the accounting key must
// still carry the queue date in its upper half, and the pool must get the
// very key back.
TEST_F(JobKeys, ScaleAcrossKeysKeepTheQueueDateAndComeBackUnchanged) {
    cm &c = theProcess();
    struct Case {
        const char *what;
        int flags;
        int pool_key;
        uint32_t job_key;
    };
    const Case cases[] = {
        {"plain step, largest key", 0, CM_JOB_KEY_MAX, uint32_t(CM_JOB_KEY_MAX)},
        {"scale-across, largest key", StepVars::SV_SCALE_ACROSS, CM_JOB_KEY_MAX,
         uint32_t(CM_JOB_KEY_MAX) << 16},
        {"scale-across, key 1", StepVars::SV_SCALE_ACROSS, 1, 0x10000u},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SetUp();
        // Every key but the one wanted is in use.
        for (int key = 1; key <= CM_JOB_KEY_MAX; ++key)
            if (key != k.pool_key) c._job_keys.set(key - 1);
        cmStep *s = new cmStep();
        s->get_ref("test");
        s->stepVars()->_flags |= k.flags;
        s->_queue_date = 0x7abcdef1;
        s->_acct_key = 0;
        s->dispatched(1000);
        EXPECT_EQ(static_cast<uint32_t>(s->_job_key), k.job_key);
        EXPECT_EQ(static_cast<uint64_t>(s->_acct_key), (uint64_t(0x7abcdef1) << 32) | k.job_key);
        EXPECT_TRUE(inUse(k.pool_key));
        s->returnJobKey();
        EXPECT_FALSE(inUse(k.pool_key)) << "the pool key comes back unchanged";
        s->rel_ref("test");
    }
}
