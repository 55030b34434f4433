// Crontab schedules: the text form, the local calendar with its daylight
// saving changes, occurrence numbering and the reservation queries.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/model/RecurringSchedule.h"

namespace {

// Runs a test in a time zone and restores the process's afterwards.
class InZone {
  public:
    // The old value is copied into old_ before setenv runs, because the pointer getenv returns may
    // not survive a change to the environment. tzset then makes the C library read TZ again, so
    // that local-time conversions after this point use the new zone.
    explicit InZone(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Runs at the end of the enclosing scope, also when a failed ASSERT returns early from the
    // test. A variable that was unset before is removed again, not left behind with an empty
    // value, and the second tzset is needed because changing TZ alone need not reach the library's
    // cached zone data.
    ~InZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Tells a variable that was not set at all from one that was set, which old_ alone could not
    // do.
    bool had_ = false;
    std::string old_;
};

// Uses EXPECT and not ASSERT because a gtest ASSERT can only be used in a function returning void.
// A refused text is therefore recorded as a failure and the caller goes on with a schedule that is
// not valid.
RecurringSchedule schedule(const char *text, time_t from) {
    RecurringSchedule s;
    EXPECT_TRUE(s.initialize(text, from)) << text;
    return s;
}

TEST(Crontab, TextIsParsedIntoListsAndWrittenBackCanonically) {
    struct Case {
        const char *text;
        const char *canonical;
    } cases[] = {
        {"0 9 * * *", "0 9 * * *"},
        {"  30\t2 * *   * ", "30 2 * * *"},
        {"0,15,30,45 8-17 * * 1-5", "0,15,30,45 8-17 * * 1-5"},
        {"5,3,4,3 0 1 1 *", "3-5 0 1 1 *"},
        {"0 0 * * 7", "0 0 * * 0"},  // 7 is Sunday
        {"0 0 * * 0,7,6", "0 0 * * 0,6"},
        {"1,2 * 31 12 *", "1,2 * 31 12 *"},
        {"* 1,* * * *", "* * * * *"},  // "*" in a list is every value
    };
    // Parsing sorts a list and drops duplicates, and writing joins runs: "5,3,4,3" becomes 3, 4, 5
    // and is written "3-5". A run of only two values stays a list, as in "1,2". Weekday 7 is
    // folded into 0 before duplicates go, so "0,7,6" ends as "0,6".
    for (const Case &c : cases) {
        int err = -1;
        CV_crontab_time *ct = cvt_string_to_crontab(c.text, &err);
        ASSERT_NE(ct, nullptr) << c.text;
        EXPECT_EQ(err, CRONTAB_OK);
        EXPECT_STREQ(crontab_to_string(ct).chars(), c.canonical) << c.text;
        // The copy has storage of its own: it is written out like the original, and each of the
        // two is then freed separately.
        CV_crontab_time *copy = copy_crontab(ct);
        EXPECT_STREQ(crontab_to_string(copy).chars(), c.canonical);
        free_crontab(ct);
        free_crontab(copy);
    }
    int err = 0;
    CV_crontab_time *ct = cvt_string_to_crontab("0,30 8-9 * * *", &err);
    // A field is held as a list of single values ended by -1, so the range 8-9 is expanded to 8,
    // 9, -1. The loop compares the end mark as well, which proves that no further value follows.
    const int want_minutes[] = {0, 30, -1}, want_hours[] = {8, 9, -1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ct->minutes[i], want_minutes[i]);
        EXPECT_EQ(ct->hours[i], want_hours[i]);
    }
    EXPECT_EQ(ct->dom[0], -1) << "\"*\" is an empty list";
    free_crontab(ct);
    // Freeing a null pointer is allowed and does nothing that the test could notice.
    free_crontab(nullptr);
}

TEST(Crontab, BadTextIsRefusedWithItsReason) {
    struct Case {
        const char *text;
        int err;
    } cases[] = {
        {"", CRONTAB_FIELD_COUNT},
        {nullptr, CRONTAB_FIELD_COUNT},
        {"0 9 * *", CRONTAB_FIELD_COUNT},
        {"0 9 * * * *", CRONTAB_FIELD_COUNT},
        {"60 9 * * *", CRONTAB_RANGE},
        {"0 24 * * *", CRONTAB_RANGE},
        {"0 9 0 * *", CRONTAB_RANGE},
        {"0 9 32 * *", CRONTAB_RANGE},
        {"0 9 * 13 *", CRONTAB_RANGE},
        {"0 9 * * 8", CRONTAB_RANGE},
        {"0 17-8 * * *", CRONTAB_EMPTY_RANGE},
        {"a 9 * * *", CRONTAB_SYNTAX},
        {"0 9 * * mon", CRONTAB_SYNTAX},
        {"0,,1 9 * * *", CRONTAB_SYNTAX},
        {"0- 9 * * *", CRONTAB_SYNTAX},
        {"-1 9 * * *", CRONTAB_SYNTAX},
        {"*/5 9 * * *", CRONTAB_SYNTAX},
        {"99999999999 9 * * *", CRONTAB_SYNTAX},
    };
    // A refusal gives a null result and leaves the reason in err. A number outside its field is a
    // range error, but one as long as 99999999999 counts as a syntax error, and so do names, steps
    // and a sign in front. The null text is replaced in the messages because streaming a null char
    // pointer is undefined.
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_EQ(cvt_string_to_crontab(c.text, &err), nullptr) << (c.text ? c.text : "(null)");
        EXPECT_EQ(err, c.err) << (c.text ? c.text : "(null)");
    }
    // A schedule whose text was refused remains usable as an object: it reports that it is not
    // valid and answers time queries with -1.
    RecurringSchedule s;
    EXPECT_FALSE(s.initialize("0 25 * * *"));
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(s.nextOccurrence(1000000), -1);
    EXPECT_EQ(s.timeAtIndex(0), -1);
}

// A local time that a change skips happens at the first minute after the
// gap; one that happens twice happens once, the first time.
TEST(RecurringScheduleCalendar, DaylightSavingChangesInBerlinAndNewYork) {
    struct Case {
        const char *tz;
        const char *crontab;
        time_t after;
        time_t next;
        const char *what;
    } cases[] = {
        {"Europe/Berlin", "0 9 * * *", 1774684800, 1774767600, "spring: 23 h to the next 09:00"},
        {"Europe/Berlin", "0 9 * * *", 1792825200, 1792915200, "autumn: 25 h to the next 09:00"},
        {"Europe/Berlin", "30 2 * * *", 1774684800 - 86400, 1774661400, "02:30 CET the day before"},
        {"Europe/Berlin", "30 2 * * *", 1774684800, 1774746000, "skipped 02:30 is 03:00 CEST"},
        {"Europe/Berlin", "30 2 * * *", 1774746000, 1774746000 + 86400 - 1800, "02:30 CEST the day after"},
        {"Europe/Berlin", "30 2 * * *", 1792888200 - 60, 1792888200, "twice: the first 02:30 (CEST)"},
        {"Europe/Berlin", "30 2 * * *", 1792888200, 1792978200, "the second 02:30 (CET) is no start"},
        {"Europe/Berlin", "0 3 * * *", 1774746000 - 60, 1774746000, "03:00 on the spring day"},
        {"Europe/Berlin", "0,30 2 29 3 *", 1774742400, 1774746000, "both skipped starts fall on 03:00, once"},
        {"Europe/Berlin", "0,30 2 29 3 *", 1774746000, 1806278400, "then next year's 02:00 (CEST)"},
        {"America/New_York", "0 9 * * *", 1772892000, 1772974800, "spring: 23 h to the next 09:00"},
        {"America/New_York", "0 9 * * *", 1793451600, 1793541600, "autumn: 25 h to the next 09:00"},
        {"America/New_York", "30 2 * * *", 1772892000, 1772953200, "skipped 02:30 is 03:00 EDT"},
        {"America/New_York", "30 1 * * *", 1793511000 - 60, 1793511000, "twice: the first 01:30 (EDT)"},
        {"America/New_York", "30 1 * * *", 1793511000, 1793601000, "next: 01:30 EST a day later"},
    };
    // The times are seconds since the epoch, so the length of a local day shows in the
    // differences: 1774767600 - 1774684800 is 82800, or 23 hours, and 1792915200 - 1792825200 is
    // 90000, or 25 hours.
    for (const Case &c : cases) {
        // Declared before the schedule so that it is destroyed after it; each row gets its own
        // zone, and the previous one is back before the next row starts.
        InZone zone(c.tz);
        RecurringSchedule s = schedule(c.crontab, c.after);
        EXPECT_EQ(s.nextOccurrence(c.after), c.next) << c.tz << " " << c.crontab << ": " << c.what;
        // Both searches exclude the time they are given. Were prevOccurrence to return c.next
        // itself, the step forward would land one occurrence too late and the comparison would
        // fail.
        EXPECT_EQ(s.nextOccurrence(s.prevOccurrence(c.next)), c.next) << c.what;
        // Backing off by zero occurrences from a time that is a start gives that same time.
        EXPECT_EQ(s.backOffFirst(c.next, 0), c.next) << c.what;
    }
}

TEST(RecurringScheduleCalendar, OccurrencesAreNumberedFromTheFirstTimeAcrossTheChanges) {
    InZone zone("Europe/Berlin");
    // From 2026-03-28 09:00 CET, daily over the spring change: the first
    // start is the skipped 02:30 of the 29th, at 03:00 CEST.
    RecurringSchedule s = schedule("30 2 * * *", 1774684800);
    // The anchor is 09:00, after that day's 02:30, so numbering starts with the next day's
    // occurrence. Index 0 is the moved start itself.
    const time_t first = s.firstTime();
    EXPECT_EQ(first, 1774746000);
    EXPECT_EQ(s.timeAtIndex(0), first);
    // From 03:00 to 02:30 on the next day is 23.5 hours, hence a day less 1800 seconds. Adding a
    // plain 86400 gives 03:00, which the check on indexAtTime below refuses.
    EXPECT_EQ(s.timeAtIndex(1), 1774746000 + 86400 - 1800);
    EXPECT_EQ(s.indexAtTime(first), 0);
    EXPECT_EQ(s.indexAtTime(1774746000 + 86400), -1) << "03:00 on the 30th is no start";
    EXPECT_EQ(s.indexAtTime(1774746000 + 86400 - 1800), 1);
    EXPECT_EQ(s.indexAtTime(first - 86400), -1) << "before the first time";
    // indexAtTime must undo timeAtIndex. The loop tries 0, 37 and so on up to 370, and since these
    // are days, it runs past the autumn change and the following spring change.
    for (int i = 0; i < 400; i += 37) EXPECT_EQ(s.indexAtTime(s.timeAtIndex(i)), i);

    // Over the autumn change the doubled 02:30 counts once.
    RecurringSchedule a = schedule("30 2 * * *", 1792888200 - 86400);
    // The starting time given to the schedule is a start itself and counts as occurrence 0, so the
    // first time is searched at or after it, unlike nextOccurrence. The steps that follow are 24
    // hours and then 25 hours long.
    EXPECT_EQ(a.timeAtIndex(0), 1792888200 - 86400);
    EXPECT_EQ(a.timeAtIndex(1), 1792888200);
    EXPECT_EQ(a.timeAtIndex(2), 1792978200);
    EXPECT_EQ(a.indexAtTime(1792888200 + 3600), -1) << "the second 02:30";

    // Re-anchoring: occurrence 2 at a later start, the first time backs off.
    RecurringSchedule copy = a;
    // Occurrence 2 is placed on the 27th of October at 02:30. Counting back gives the 26th as
    // index 1 and the 25th as index 0, where the earlier of the two 02:30s is taken, so firstTime
    // becomes 1792888200.
    copy.reanchor(1792978200 + 86400, 2);
    EXPECT_EQ(copy.firstTime(), 1792888200);
    EXPECT_EQ(copy.timeAtIndex(2), 1792978200 + 86400);
    EXPECT_EQ(copy.timeAtIndex(1), 1792978200);
    EXPECT_EQ(copy.timeAtIndex(0), 1792888200);
    EXPECT_EQ(copy.indexAtTime(1792978200), 1);
    EXPECT_EQ(a.timeAtIndex(1), 1792888200) << "the copy's anchor is its own";
    // Three occurrences before the 27th is the 24th. A time that is no start is first moved
    // forward to the next one: one second after 1792888200 yields 1792978200.
    EXPECT_EQ(a.backOffFirst(1792978200 + 86400, 3), 1792888200 - 86400);
    EXPECT_EQ(a.backOffFirst(1792888200 + 1, 0), 1792978200) << "at or after";
    EXPECT_EQ(a.backOffFirst(1792888200, 0), 1792888200);
}

TEST(RecurringScheduleCalendar, DaysOfMonthAndWeekAndMonths) {
    InZone zone("UTC");
    const time_t jan1_2027 = 1798761600;  // a Friday
    struct Case {
        const char *crontab;
        time_t after;
        time_t next;
        const char *what;
    } cases[] = {
        {"0 12 * * 1", jan1_2027, jan1_2027 + 3 * 86400 + 43200, "the Monday after"},
        {"0 12 13 * 5", jan1_2027, jan1_2027 + 43200, "date or weekday: Friday the 1st"},
        {"0 12 13 * 5", jan1_2027 + 43200, jan1_2027 + 7 * 86400 + 43200, "then the next Friday"},
        {"0 12 5 * 5", jan1_2027 + 7 * 86400 + 43200, jan1_2027 + 14 * 86400 + 43200, "next Friday the 15th"},
        {"0 0 31 * *", jan1_2027 + 31 * 86400, jan1_2027 + (31 + 28 + 30) * 86400, "no 31st in Feb"},
        {"0 0 29 2 *", jan1_2027, 1835395200, "29 February 2028"},
        {"0 0 * 3 1", jan1_2027, jan1_2027 + (31 + 28) * 86400, "first Monday of March 2027"},
        {"59 23 31 12 *", jan1_2027, jan1_2027 + 365 * 86400 - 60, "last minute of the year"},
    };
    // When both day fields are restricted, a day matches if either does: "13 * 5" starts on Friday
    // the 1st. The month must match as well, so "* 3 1" waits until March. Months too short for
    // the wanted date are passed over, which takes "31 * *" from the 1st of February to the 31st
    // of March, 89 days into the year.
    for (const Case &c : cases) {
        RecurringSchedule s = schedule(c.crontab, c.after);
        EXPECT_EQ(s.nextOccurrence(c.after), c.next) << c.crontab << ": " << c.what;
        // One second is added because prevOccurrence looks strictly before its argument.
        EXPECT_EQ(s.prevOccurrence(c.next + 1), c.next) << c.what;
    }
    // Each field of this text is in range, so it is accepted although no year has a 30th of
    // February. The search has to give up with -1 and must not run on forever, and the index
    // queries have to pass that answer on.
    RecurringSchedule never = schedule("0 0 30 2 *", jan1_2027);
    EXPECT_EQ(never.firstTime(), -1);
    EXPECT_EQ(never.nextOccurrence(jan1_2027), -1);
    EXPECT_EQ(never.getFirstInterruptID(jan1_2027, -1, 60), -1);
    EXPECT_EQ(never.indexAtTime(jan1_2027), -1);
}

TEST(RecurringScheduleCalendar, EveryMinuteCrontabStepsByMinutes) {
    InZone zone("UTC");
    // Five seconds past midnight is no start, so the first occurrence is the next full minute.
    // From there one index is 60 seconds: 1440 of them make a day, and three days are index 4320.
    RecurringSchedule s = schedule("* * * * *", 1798761600 + 5);
    EXPECT_EQ(s.firstTime(), 1798761660);
    EXPECT_EQ(s.timeAtIndex(1440), 1798761660 + 86400);
    EXPECT_EQ(s.indexAtTime(1798761660 + 86400 * 3), 1440 * 3);
    EXPECT_EQ(s.indexAtTime(1798761660 + 30), -1);
}

// Daily at 09:00 UTC from 2027-01-01, an hour of set-up, two hours long.
TEST(RecurringScheduleQueries, InterruptIdsOfAReservation) {
    InZone zone("UTC");
    const time_t d0 = 1798761600 + 9 * 3600;
    RecurringSchedule s = schedule("0 9 * * *", d0);
    ASSERT_EQ(s.firstTime(), d0);
    const int dur = 7200, setup = 3600;
    struct Case {
        const char *query;
        time_t t;
        time_t expiration;
        int want;
    } cases[] = {
        {"first", d0 - 100000, -1, 0},
        {"first", d0 + dur - 1, -1, 0},
        {"first", d0 + dur, -1, 1},
        {"first", d0 + 86400 * 5 + 10, -1, 5},
        {"first", d0 + 86400 * 5 + 10, d0 + 86400 * 5 - 1, -1},
        {"include", d0 + dur, -1, 0},
        {"include", d0 + dur + 1, -1, 1},
        {"include", d0 + dur + 1, d0 + 86400, 1},
        {"include", d0 + dur + 1, d0 + 86399, -1},
        {"last", d0 - setup - 1, -1, -1},
        {"last", d0 - setup, -1, 0},
        {"last", d0 + 86400 - setup - 1, -1, 0},
        {"last", d0 + 86400 - setup, -1, 1},
        {"last", d0 + 86400 * 10, d0 + 86400 * 3, 3},
        {"last", d0 + 86400 * 10, 0x7fffffff, 10},
    };
    // The boundaries differ by query. "first" wants an occurrence that has not ended, so d0 + 7199
    // gives 0 and d0 + 7200 gives 1. "include" still accepts the moment of the end. "last" counts
    // an occurrence from the beginning of its set-up, 3600 seconds early. An occurrence may start
    // exactly at the expiration but not a second later, and -1 sets no limit.
    for (const Case &c : cases) {
        int got = -2;
        if (std::string(c.query) == "first")
            got = s.getFirstInterruptID(c.t, c.expiration, dur);
        else if (std::string(c.query) == "include")
            got = s.getFirstIncludeInterruptID(c.t, c.expiration, dur);
        else
            got = s.getLastInterruptID(c.t, c.expiration, setup);
        EXPECT_EQ(got, c.want) << c.query << " at d0" << (c.t - d0 >= 0 ? "+" : "") << (c.t - d0);
    }
    // A window meets an occurrence's [start - setup, start + duration].
    EXPECT_TRUE(s.isInterruptRecurringReservation(d0 + dur, d0 + dur + 10, -1, dur, setup));
    // The window fills the gap between two occurrences to the second, from one past the end to one
    // before the next set-up. Lengthening it by a single second, as in the next check, makes it
    // meet occurrence 1.
    EXPECT_FALSE(s.isInterruptRecurringReservation(d0 + dur + 1, d0 + 86400 - setup - 1, -1, dur, setup));
    EXPECT_TRUE(s.isInterruptRecurringReservation(d0 + dur + 1, d0 + 86400 - setup, -1, dur, setup));
    // The window reaches the start of occurrence 1, but the expiration lies one second before that
    // start, so this occurrence does not exist.
    EXPECT_FALSE(s.isInterruptRecurringReservation(d0 + dur + 1, d0 + 86400, d0 + 86399, dur, setup));
    EXPECT_FALSE(s.isInterruptRecurringReservation(0, d0 - setup - 1, -1, dur, setup));
    // The power policy's form: anchored a year back at a time that is no
    // start, the last start at or before now.
    const time_t now = d0 + 86400 * 400 + 30;
    // 31536000 seconds are 365 days, so the anchor falls 30 seconds after the start of day 35 and
    // the first time is day 36. The start of day 400 is then index 400 - 36 = 364. At the anchor
    // itself nothing has started yet, which gives -1.
    RecurringSchedule back = s;
    back.reanchor(now - 31536000, 0);
    EXPECT_EQ(back.firstTime(), d0 + 86400 * 36);
    const int id = back.getLastInterruptID(now, 0x7fffffff, 0);
    EXPECT_EQ(id, 364);
    EXPECT_EQ(back.timeAtIndex(id), now - 30);
    EXPECT_EQ(back.getLastInterruptID(now - 31536000, 0x7fffffff, 0), -1);
}

TEST(RecurringScheduleQueries, HourOverlapAndMismatchOfTwoSchedules) {
    InZone zone("UTC");
    struct Case {
        const char *a;
        int setup_a, dur_a;
        const char *b;
        int setup_b, dur_b;
        bool overlap;
        bool mismatch;
    } cases[] = {
        {"0 9 * * *", 0, 3600, "0 9 * * *", 0, 3600, true, false},
        {"0 9 * * *", 0, 3600, "0 15 * * *", 0, 3600, false, false},
        {"0 9 * * *", 0, 3600, "0 11 * * *", 0, 3600, true, false},  // within the hour of slack
        {"0 9 * * *", 0, 3600, "0 13 * * *", 0, 3600, false, false},
        {"0 9 * * *", 0, 3600, "0 13 * * *", 7200, 3600, true, false},  // set-up reaches back
        {"0 23 * * *", 0, 7200, "30 2 * * *", 0, 600, true, false},     // across midnight
        {"0 9 * * 1", 0, 3600, "0 15 * * 2", 0, 3600, false, false},
        {"0 9 * * 1", 0, 3600, "0 9 * * 2", 0, 3600, true, false},   // weekly both
        {"0 9 * * 1", 0, 3600, "0 9 13 * *", 0, 3600, true, true},   // weekday against date
        {"0 9 1 * *", 0, 3600, "0 9 15 * *", 0, 3600, true, false},  // dates, no 29 Feb
        {"0 9 29 2 *", 0, 3600, "0 9 1 3 *", 0, 3600, true, true},   // a leap day
        {"0 9 * 6 1", 0, 3600, "0 9 * * *", 0, 3600, true, false},   // every day never drifts
        {"0 0 * * *", 0, 86400 * 2, "0 12 * * 3", 0, 60, true, false},
    };
    // The overlap check compares hours of the day and disregards which days the schedules run on:
    // Monday and Tuesday at 09:00 overlap. A gap of one hour still counts, a gap of three does
    // not. A mismatch means that the distance between the two schedules changes over time, as
    // between weekdays and dates, or between dates on either side of a leap day. Both answers must
    // be the same with the arguments exchanged.
    for (const Case &c : cases) {
        RecurringSchedule a = schedule(c.a, 1798761600), b = schedule(c.b, 1798761600);
        EXPECT_EQ(checkHourOverlap(a, c.setup_a, c.dur_a, b, c.setup_b, c.dur_b), c.overlap)
            << c.a << " / " << c.b;
        EXPECT_EQ(checkHourOverlap(b, c.setup_b, c.dur_b, a, c.setup_a, c.dur_a), c.overlap) << "reversed";
        EXPECT_EQ(checkMismatch(a, b), c.mismatch) << c.a << " / " << c.b;
        EXPECT_EQ(checkMismatch(b, a), c.mismatch) << "reversed";
    }
}

TEST(ReservationStartText, RecurringOrOneTimeSplitAndFirstOccurrence) {
    InZone zone("Europe/Berlin");
    struct Case {
        const char *text;
        int kind;
    } cases[] = {
        {"0 9 * * 1-5", 1},
        {"0 9 * * 1-5 07/01/2027 09:00", 1},
        {"0 99 * * *", -1},
        {"0 9 * *", -1},
        {"09:00", 0},
        {"07/01", 0},
        {"07/01/27 09:00", 0},
        {"9:00", 0},
        {"09:0", -1},
        {"25:00", -1},
        {"13/01 09:00", -1},
        {"tomorrow", -1},
        {"", -1},
    };
    // The answer is 1 for a crontab, with or without a first start after it, 0 for a one-time
    // start and -1 for text that is neither. A date without a time passes here, while
    // cvt_string_to_time below refuses it.
    for (const Case &c : cases) EXPECT_EQ(isRecurringReservation(c.text), c.kind) << "\"" << c.text << "\"";

    string cron, first;
    // The first five fields are the crontab and what follows is the first start; runs of blanks
    // shrink to one in both parts.
    ASSERT_EQ(parseCmdTimeInput(cron, first, "  0  9 * * 1-5   07/01/2027 09:00 "), 0);
    EXPECT_STREQ(cron.chars(), "0 9 * * 1-5");
    EXPECT_STREQ(first.chars(), "07/01/2027 09:00");
    ASSERT_EQ(parseCmdTimeInput(cron, first, "0 9 * * *"), 0);
    // first still held the date from the previous call, so this shows that the call empties it
    // when the text has no such part.
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(parseCmdTimeInput(cron, first, "0 9 *"), -1);

    EXPECT_EQ(cvt_string_to_time("03/28/2026 09:00"), 1774684800);
    EXPECT_EQ(cvt_string_to_time("03/29/26 02:30"), 1774746000) << "a skipped time is the first minute after";
    EXPECT_EQ(cvt_string_to_time("02/30/2026 09:00"), -1);
    EXPECT_EQ(cvt_string_to_time("03/28/2026"), -1);

    int err = 0;
    CV_crontab_time *weekdays = cvt_string_to_crontab("0 9 * * 1-5", &err);
    // Zero means that the start falls on an occurrence of the crontab. A wrong day, a wrong minute
    // and text that is no time at all are alike answered with 1.
    EXPECT_EQ(compareFirstOccurrence("01/04/2027 09:00", weekdays), 0) << "a Monday";
    EXPECT_EQ(compareFirstOccurrence("01/03/2027 09:00", weekdays), 1) << "a Sunday";
    EXPECT_EQ(compareFirstOccurrence("01/04/2027 09:01", weekdays), 1);
    EXPECT_EQ(compareFirstOccurrence("garbage", weekdays), 1);
    free_crontab(weekdays);
}

}  // namespace
