// The execution daemon's power policy schedule: the window checks of the
// crontab, the window running when the policy is set up (the daemon's
// energy clock placed by CV_TEST_CLOCK_OFFSET) and the time-range test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include <memory>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/RecurringSchedule.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"

namespace {

time_t local(int y, int mo, int d, int h, int mi) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A daemon object with an energy policy on its machine (the library
// loaded, the control point settings complete, the mode known).
//
// The members go in reverse order: the daemon first, its timers stopped for
// good, then the machine they use.
struct PolicyDaemon {
    std::unique_ptr<StartdMachine> owned{new StartdMachine()};
    StartdMachine *machine = owned.get();
    Startd daemon{1};

    PolicyDaemon(const char *crontab, int duration) {
        daemon.setLocalMachine(machine);
        CvEnergySettings &e = machine->energy;
        e.policy_enable = true;
        e.power_policy = crontab;
        e.power_crontab = cvt_string_to_crontab(crontab, nullptr);
        e.policy_duration = duration;
        e.hcp = "127.0.0.1";
        e.hcp_username = "energy";
        e.hcp_password = "secret";
        e.hcp_protocol = "http";
        e.hcp_port = 9;
        e.cecname = "node1";
        e.release_dir = CV_BINARY_DIR;
        e.power_mode = 1;
    }
    ~PolicyDaemon() {
        daemon.power_policy_queue.update_interval(0);
        daemon.CleanupTimerQueue();
    }
    // The set-up run with the energy clock at `at`, taken within one real
    // second.
    void setUpAt(time_t at) {
        for (int tries = 0; tries < 5; tries++) {
            const time_t before = time(nullptr);
            setenv("CV_TEST_CLOCK_OFFSET", std::to_string((long)(at - before)).c_str(), 1);
            daemon.CleanupTimerQueue();
            machine->energy.policy_changed = false;
            daemon.init_power_management();
            if (time(nullptr) == before) break;
        }
        unsetenv("CV_TEST_CLOCK_OFFSET");
    }
    std::vector<time_t> queued() {
        std::vector<time_t> times;
        daemon.power_policy_queue.scan(
            [](Context *e, void *out, void *) {
                static_cast<std::vector<time_t> *>(out)->push_back(
                    dynamic_cast<PowerPolicyManager *>(e)->time);
                return 1;
            },
            &times, nullptr);
        return times;
    }
};

TEST(StartdPowerSchedule, WindowsThatOverlapOrComeTooCloseAreRefused) {
    struct Case {
        const char *what;
        const char *crontab;
        int duration;
        time_t from;
        int expected;
    } cases[] = {
        {"a window reaching the next start", "0 10,11 * * *", 3600, local(2026, 6, 1, 0, 0), 1},
        {"a gap of 600 seconds", "0 10,11 * * *", 3000, local(2026, 6, 1, 0, 0), 2},
        {"a gap of 601 seconds", "0 10,11 * * *", 2999, local(2026, 6, 1, 0, 0), 0},
        // 29 February 2028 to 1 March: the only windows a day apart.
        {"overlap only between windows 61 and 62", "0 0 29,1 * *", 129600, local(2025, 7, 28, 12, 0), 0},
        {"overlap between windows 60 and 61", "0 0 29,1 * *", 129600, local(2025, 7, 30, 12, 0), 1},
    };
    for (const Case &c : cases) {
        PolicyDaemon p(c.crontab, c.duration);
        p.daemon.power_schedule.initialize(p.machine->energy.power_crontab, c.from);
        EXPECT_EQ(p.daemon.check_crontab(), c.expected) << c.what;
    }
    PolicyDaemon off("0 10 * * *", 60);
    off.machine->energy.policy_enable = false;
    EXPECT_EQ(off.daemon.check_crontab(), -2);
}

TEST(StartdPowerSchedule, ASetUpTurnsEnergyManagementOffForABadSchedule) {
    testutil::LogCapture log(D_ALWAYS | D_STARTD, true);
    PolicyDaemon p("0 10,11 * * *", 3000);
    p.setUpAt(local(2026, 6, 1, 0, 0));
    EXPECT_FALSE(p.machine->energy.policy_enable);
    EXPECT_EQ(p.machine->energy.power_crontab, nullptr);
    EXPECT_TRUE(p.queued().empty());
    EXPECT_EQ(log.count("ENERGY: ERROR: The time slot too closely! disable power function"), 1);
}

TEST(StartdPowerSchedule, TheWindowRunningAtTheSetUpIsKeptUnlessItIsAboutToEnd) {
    struct Case {
        const char *what;
        const char *last_check;
        int minute;
        int end_durr;
        time_t last_end;
    } cases[] = {
        {"10 minutes in", nullptr, 10, 3000, local(2026, 6, 1, 11, 0)},
        {"55 minutes in: about to end", nullptr, 55, 300, 0},
        {"55 minutes in, POWER_LAST_CHECK 200", "200", 55, 300, local(2026, 6, 1, 11, 0)},
    };
    for (const Case &c : cases) {
        if (c.last_check) setenv("POWER_LAST_CHECK", c.last_check, 1);
        PolicyDaemon p("0 10 * * *", 3600);
        p.setUpAt(local(2026, 6, 1, 10, c.minute));
        unsetenv("POWER_LAST_CHECK");
        EXPECT_TRUE(p.machine->energy.policy_enable) << c.what;
        EXPECT_EQ(p.daemon.end_durr, c.end_durr) << c.what;
        EXPECT_EQ(p.daemon.last_end_time, c.last_end) << c.what;
        // Either way the first entry is the next window's start.
        EXPECT_EQ(p.queued(), std::vector<time_t>({local(2026, 6, 2, 10, 0)})) << c.what;
    }
}

TEST(StartdPowerSchedule, TheTimeRangeFollowsTheWindows) {
    PolicyDaemon p("0 10 * * *", 3600);
    p.setUpAt(local(2026, 6, 1, 10, 10));
    struct Case {
        time_t t;
        int expected;
    } cases[] = {
        {local(2026, 6, 1, 10, 30), 1}, {local(2026, 6, 1, 11, 0), 1},  {local(2026, 6, 1, 11, 1), 0},
        {local(2026, 6, 2, 9, 59), 0},  {local(2026, 6, 2, 10, 20), 1},
    };
    for (const Case &c : cases) EXPECT_EQ(p.daemon.check_power_time_range(c.t), c.expected) << c.t;
    // Before the first window the schedule knows: not in one.
    PolicyDaemon q("0 10 * * *", 3600);
    q.setUpAt(local(2026, 6, 1, 8, 0));
    EXPECT_EQ(q.daemon.check_power_time_range(local(2026, 6, 1, 8, 0)), 0);
    q.machine->energy.policy_enable = false;
    EXPECT_EQ(q.daemon.check_power_time_range(local(2026, 6, 1, 10, 30)), -1);
    // The window of a crontab that runs at a time, from a year back.
    EXPECT_EQ(q.daemon.check_curr_timerange(p.machine->energy.power_crontab, 3600, local(2026, 6, 1, 10, 30)),
              local(2026, 6, 1, 10, 0));
    EXPECT_EQ(q.daemon.check_curr_timerange(p.machine->energy.power_crontab, 3600, local(2026, 6, 1, 11, 30)),
              0);
}

}  // namespace
