// The execution daemon's checkpoint timing rules: the successive intervals
// between a machine's minimum and maximum, deadlines that never come for
// an unlimited time, and the order of the timer queues (deadline, then the
// step id) on real queues.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "startd/ckpt/StartdCkpt.h"
#include "startd/step/StartdStep.h"

namespace {

TEST(CkptIntervals, DoubleFromTheMinimumUpToTheMaximum) {
    struct Case {
        int minimum, maximum;
        std::vector<int> intervals;
    } cases[] = {
        {600, 3600, {600, 1200, 2400, 3600, 3600}},
        {3600, 600, {600, 600, 600}},  // a minimum above the maximum: the maximum
        {600, 600, {600, 600}},
        // Doubling past the 32-bit range lands below the minimum.
        {1500000000, 2147483647, {1500000000, 2147483647, 2147483647}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.minimum) + "/" + std::to_string(c.maximum));
        int last = 0;
        std::vector<int> got;
        for (size_t i = 0; i < c.intervals.size(); i++)
            got.push_back(last = ckpt_next_interval(last, c.minimum, c.maximum));
        EXPECT_EQ(got, c.intervals);
    }
}

TEST(CkptIntervals, DeadlinesAre64BitAndAnUnlimitedOneNeverComes) {
    const int64_t after2038 = int64_t(2147483647) + 1000;
    EXPECT_EQ(ckpt_deadline(after2038, 600), after2038 + 600) << "no wrap past 2038";
    EXPECT_EQ(ckpt_deadline(1700000000, 2147483647), int64_t(1700000000) + 2147483647) << "no clamp";
    const int64_t never = ckpt_deadline(1700000000, -1);
    EXPECT_GT(never, int64_t(1) << 40);
    EXPECT_LT(never, INT64_MAX / 1000) << "still fits a wait in milliseconds";
    EXPECT_EQ(ckpt_deadline(1700000000, 0), 1700000000);
}

TEST(CkptQueues, EqualDeadlinesComeOutInStepIdOrder) {
    struct Case {
        const char *id;
        int64_t deadline;
    } cases[] = {{"h.3.0", 5000}, {"h.1.0", 5000}, {"h.2.0", 4000}, {"h.10.0", 5000}, {"h.0.0", 9000}};
    const char *expected[] = {"h.2.0", "h.1.0", "h.10.0", "h.3.0", "h.0.0"};
    for (CkptTimerQueue::Kind kind : {CkptTimerQueue::INTERVAL, CkptTimerQueue::SOFT, CkptTimerQueue::HARD}) {
        SCOPED_TRACE(kind);
        // Far in the future: the queue's timer never acts during the test.
        const int64_t base = int64_t(time(nullptr)) + 100000;
        CkptTimerQueue q(kind);
        std::vector<StartdStep *> steps;
        for (const Case &c : cases) {
            StartdStep *s = new StartdStep(0);
            s->set_id(string(c.id));
            s->ckptIntervalDeadline = s->ckptSoftDeadline = s->ckptHardDeadline = base + c.deadline;
            steps.push_back(s);
            EXPECT_EQ(q.enqueue(s), 1);
        }
        EXPECT_EQ(q.enqueue(steps[0]), 0) << "an entry is queued once";
        std::vector<std::string> order;
        q.scan(
            [](Context *e, void *out, void *) {
                static_cast<std::vector<std::string> *>(out)->push_back(
                    static_cast<StartdStep *>(e)->id().chars());
                return 0;
            },
            &order, nullptr);
        EXPECT_EQ(order, std::vector<std::string>(std::begin(expected), std::end(expected)));
        EXPECT_EQ(q.get_timestamp(steps[2]), base + 4000);
        for (StartdStep *s : steps) {
            EXPECT_EQ(q.dequeue(s), 1);
            delete s;
        }
    }
    EXPECT_EQ(ckpt_deadline_compare(5, "a", 5, "a"), 0);
    EXPECT_EQ(ckpt_deadline_compare(4, "b", 5, "a"), -1);
}

}  // namespace
