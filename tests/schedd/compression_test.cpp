// When the queue files are compressed and how the compression timer's next
// interval follows from what it found.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedd/core/LmDaemon.h"

namespace {

struct FakeQueue : JobQueueTimer::QueueFigures {
    FakeQueue(int e, long long f, int *compressions) : eff(e), file(f), count(compressions) {}
    const char *name() override { return "fake"; }
    int efficiency() override { return eff; }
    long long fileSize() override { return file; }
    // Derived from the percentage so the three figures agree: 30000 bytes at 40 % give 12000 bytes
    // of data, the other 60 % being empty.
    long long dataSize() override { return file * eff / 100; }
    int compress() override {
        ++*count;
        return 0;
    }
    int eff;
    long long file;
    // Points at the test's own counter, shared by the queues of one case, so the total covers them
    // together.
    int *count;
};

// One hour in milliseconds.
const int H = 3600000;

TEST(CompressionTest, IntervalsAndCompressions) {
    struct Q {
        int efficiency;
        long long file;
    };
    struct Case {
        const char *what;
        std::vector<Q> queues;
        // Intervals are int milliseconds: one and a half times 1500000000 is 2250000000, past the
        // int maximum, hence the expected 2147483647.
        int interval, want_interval, want_compressions;
    } cases[] = {
        {"40 % of 30000 bytes: compressed, same interval", {{40, 30000}}, 12 * H, 12 * H, 1},
        {"20 % of 30000 bytes: compressed, two thirds", {{20, 30000}}, 12 * H, 8 * H, 1},
        {"10 % of 15000 bytes: too small, not clean", {{10, 15000}}, 12 * H, 12 * H, 0},
        {"all at least 76 %: one and a half times", {{76, 30000}, {90, 100}, {100, 0}}, 12 * H, 18 * H, 0},
        {"one of three not clean", {{76, 30000}, {60, 100}, {100, 0}}, 12 * H, 12 * H, 0},
        {"shortened never below one hour", {{5, 90000}}, H, H, 1},
        {"grown at most to the largest interval", {{99, 100}}, 1500000000, 2147483647, 0},
        {"50 % empty is not above the threshold", {{50, 90000}}, 12 * H, 12 * H, 0},
    };
    for (const Case &c : cases) {
        JobQueueTimer t(75);
        // Replaces the 75 set by the constructor: 60 % empty is now above the threshold, while
        // exactly 50 % is not.
        t.threshold = 50;
        int compressions = 0;
        for (const Q &q : c.queues) t.addQueue(new FakeQueue(q.efficiency, q.file, &compressions));
        // A single call both compresses and returns the next interval, so the count is read only
        // afterwards.
        EXPECT_EQ(t.examine(c.interval), c.want_interval) << c.what;
        EXPECT_EQ(compressions, c.want_compressions) << c.what;
    }
}

// One value below the range 10 to 90, one above it and one inside, which is kept.
TEST(CompressionTest, ThresholdIsClamped) {
    EXPECT_EQ(JobQueueTimer(3).threshold, 10);
    EXPECT_EQ(JobQueueTimer(95).threshold, 90);
    EXPECT_EQ(JobQueueTimer(75).threshold, 75);
}

}  // namespace
