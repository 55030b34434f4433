// The execution daemon's timer intervals: the defaults that a setting of 0
// gets, and when the limit check and the accounting share one timer.
#include <gtest/gtest.h>

#include "startd/core/Startd.h"

namespace {

TEST(StartdTimers, IntervalTable) {
    // The limit defaults to polling times polls: 5 s x 24 gives 120000 ms, and 2 s x 7 gives
    // 14000. Without detail there is one limit timer at the shorter of acct and limit. With
    // detail, an acct no longer than the limit gives one combined timer at acct (300 and 600 give
    // 300000); a longer one keeps two timers.
    struct Case {
        const char *what;
        // Settings: polling, acct and limit are in seconds, polls is a count, and kept is the
        // count used when polls is 0.
        int polling, polls, acct, limit, kept, detail, power;
        // Expected results in milliseconds, apart from polls_after; 0 means that the timer is not
        // used.
        int context, acct_ms, limit_ms, combined, polls_after, power_ms;
    } cases[] = {
        {"all defaults from 0", 0, 0, 0, 0, 24, 0, 0, 5000, 0, 120000, 0, 24, 0},
        {"no detail, acct 300: only the limit timer at the shorter", 0, 0, 300, 0, 24, 0, 0, 5000, 0, 120000,
         0, 24, 0},
        {"detail, 60 and 60: one combined timer", 5, 24, 60, 60, 24, 1, 0, 5000, 0, 0, 60000, 24, 0},
        {"detail, 300 and 60: apart", 5, 24, 300, 60, 24, 1, 0, 5000, 300000, 60000, 0, 24, 0},
        {"detail, limit longer than acct: combined at acct", 5, 24, 60, 600, 24, 1, 0, 5000, 0, 0, 60000, 24,
         0},
        {"polls 0 keeps the value so far", 2, 0, 300, 0, 7, 0, 0, 2000, 0, 14000, 0, 7, 0},
        {"energy policy on", 1, 10, 300, 30, 24, 0, 1, 1000, 0, 30000, 0, 10, 10000},
        {"no detail, acct shorter than limit: the limit timer at the shorter", 5, 24, 60, 600, 24, 0, 0, 5000,
         0, 60000, 0, 24, 0},
        {"detail, 300 and 600: one combined timer at 300", 5, 24, 300, 600, 24, 1, 0, 5000, 0, 0, 300000, 24,
         0},
        {"detail, 600 and 300: apart", 5, 24, 600, 300, 24, 1, 0, 5000, 600000, 300000, 0, 24, 0},
    };
    for (const Case &c : cases) {
        StartdTimerIntervals t =
            Startd::timerIntervals(c.polling, c.polls, c.acct, c.limit, c.kept, c.detail, c.power);
        EXPECT_EQ(t.context, c.context) << c.what;
        EXPECT_EQ(t.acct, c.acct_ms) << c.what;
        EXPECT_EQ(t.limit, c.limit_ms) << c.what;
        EXPECT_EQ(t.job_acct_limit, c.combined) << c.what;
        EXPECT_EQ(t.polls_per_update, c.polls_after) << c.what;
        // The same in every row: 3600000 ms is 60 minutes, and neither this nor the status
        // interval follows the settings.
        EXPECT_EQ(t.terminated_job, 3600000) << c.what;
        EXPECT_EQ(t.status, 2000) << c.what;
        EXPECT_EQ(t.power_status, c.power_ms) << c.what;
    }
}

}  // namespace
