// The library's texts of times, sizes and limits.
#include "cvapi/api/Formatters.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/process/CvUser.h"

namespace {

// The order of the calls matters. A formatter that reused its last text would have to notice both
// a new second and a new zone: 1798329600 is midnight on the 27th in UTC but 19:00 on the 26th in
// EST5, five hours behind.
TEST(FormattersTest, Times) {
    setenv("TZ", "UTC", 1);
    // Changing the variable is not enough, since localtime_r need not read TZ again. tzset makes
    // the new zone take effect.
    tzset();
    // Zero stands for a time that is not known and is not printed as a date in 1970.
    EXPECT_EQ(std::string(NLS_Time_r(0).chars()), "UNKNOWN");
    // The same time again, another, the first again, and in another zone.
    for (const char *want : {"Sun Dec 27 00:00:00 2026", "Sun Dec 27 00:00:00 2026"})
        EXPECT_EQ(std::string(NLS_Time_r(1798329600).chars()), want);
    EXPECT_EQ(std::string(NLS_Time_r(1798329601).chars()), "Sun Dec 27 00:00:01 2026");
    EXPECT_EQ(std::string(NLS_Time_r(1798329600).chars()), "Sun Dec 27 00:00:00 2026");
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(std::string(NLS_Time_r(1798329600).chars()), "Sat Dec 26 19:00:00 2026");
    // The environment belongs to the whole process, so the zone goes back to UTC here and later
    // tests do not run in EST5.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(std::string(NLS_Time_r(1798329600).chars()), "Sun Dec 27 00:00:00 2026");
    // The clock text drops fractions and puts days before a plus sign only once there is a full
    // day: 93784 is 86400 + 7200 + 180 + 4, hence "1+02:03:04". The short text leaves out parts
    // that are zero, so 300 is just "5m", but zero itself still prints "0s". Negative input counts
    // as zero in both.
    struct T {
        double s;
        const char *clock;
        const char *abbreviated;
    } cases[] = {
        {0, "00:00:00", "0s"},
        {59.9, "00:00:59", "59s"},
        {3600, "01:00:00", "1h"},
        {93784, "1+02:03:04", "1d 2h 3m 4s"},
        {86399, "23:59:59", "23h 59m 59s"},
        {8640000000.5, "100000+00:00:00", "100000d"},
        {-5, "00:00:00", "0s"},
        {300, "00:05:00", "5m"},
    };
    for (const T &c : cases) {
        EXPECT_EQ(std::string(format_time(c.s).chars()), c.clock) << c.s;
        // The cast cuts 59.9 to 59 before the call. It goes to 64 bits because the 100000-day row
        // does not fit in 32.
        EXPECT_EQ(std::string(AbbreviatedTimeFormat((int64_t)c.s).chars()), c.abbreviated) << c.s;
    }
}

// Units step by 1024, so 1536 is 1.5 kb, with three decimals in the first format and one in the
// second. Plain bytes have no decimals.
TEST(FormattersTest, SizesAndLimits) {
    struct B {
        int64_t bytes;
        const char *two, *three;
    } sizes[] = {
        {0, "0 b", "0 b"},
        {512, "512 b", "512 b"},
        {1536, "1.500 kb", "1.5 kb"},
        {2LL << 30, "2.000 gb", "2.0 gb"},
        {-4, "0 b", "0 b"},
    };
    for (const B &c : sizes) {
        EXPECT_EQ(std::string(AbbreviatedByteFormat2(c.bytes).chars()), c.two);
        EXPECT_EQ(std::string(AbbreviatedByteFormat3(c.bytes).chars()), c.three);
    }
    // The two special values print as words without a unit. Other values print raw and then in
    // readable form: 3600 / 1024 is 3.516 kb, while 1023 is still below one kb. The last row
    // passes 32 bits: 104166666 days leave 57600 seconds, which is 16:00:00.
    struct L {
        int64_t v;
        const char *time, *bytes, *unit;
    } limits[] = {
        {-1, "undefined", "undefined", "undefined"},
        {CV_RLIM_INFINITY, "unlimited", "unlimited", "unlimited"},
        {3600, "3600 seconds (01:00:00)", "3600 bytes (3.516 kb)", "3600"},
        {0, "0 seconds (00:00:00)", "0 bytes (0 b)", "0"},
        {1023, "1023 seconds (00:17:03)", "1023 bytes (1023 b)", "1023"},
        {9000000000000LL, "9000000000000 seconds (104166666+16:00:00)", "9000000000000 bytes (8.185 tb)",
         "9000000000000"},
    };
    for (const L &c : limits) {
        string t, b, u;
        EXPECT_EQ(std::string(FormatTimeLimit(t, c.v).chars()), c.time);
        EXPECT_EQ(std::string(FormatByteLimit(b, c.v).chars()), c.bytes);
        EXPECT_EQ(std::string(FormatUnitLimit(u, c.v).chars()), c.unit);
    }
    // Each half is formatted on its own, so an undefined limit still keeps its place in the pair.
    string pair;
    EXPECT_EQ(std::string(FormatUnitLimits(pair, 10, -1).chars()), "10, undefined");
}

// Only the soft value may change. Under a hard limit of 100, a soft 200 comes down to 100 and an
// undefined soft (-1) takes the 100 as well. An undefined hard limit caps nothing, so 50 stays 50.
TEST(FormattersTest, SoftLimitsNeverExceedTheHardOne) {
    struct A {
        int64_t hard, soft, soft_after;
    } cases[] = {{100, 200, 100}, {100, 50, 50}, {100, -1, 100}, {-1, 50, 50}, {-1, -1, -1}};
    for (const A &c : cases) {
        // The adjusters change their arguments in place, so they get copies and the row stays
        // intact for the checks and the 32-bit round.
        int64_t h = c.hard, s = c.soft;
        AdjustSoftLimit64(h, s);
        EXPECT_EQ(h, c.hard);
        EXPECT_EQ(s, c.soft_after) << c.hard << " " << c.soft;
        int h32 = (int)c.hard, s32 = (int)c.soft;
        AdjustSoftLimit32(h32, s32);
        EXPECT_EQ(s32, (int)c.soft_after);
    }
}

}  // namespace
