// Recurring schedules in crontab form: "minute hour day_of_month month
// day_of_week", each field "*", a number, a range "a-b" or a list of them
// separated by commas ("0,30 8-17 * * 1-5"). Minutes 0-59, hours 0-23,
// days of the month 1-31, months 1-12, days of the week 0-6 (0 Sunday; 7 is
// read as Sunday too). As in cron, when both the day of the month and the
// day of the week are given (neither is "*"), a day matches when either
// does.
//
// Times are local times of the process's time zone (TZ honoured, read at
// each query). Daylight saving rules:
//   - a local time that a change skips (02:30 on the day clocks jump from
//     02:00 to 03:00) happens at the first minute after the gap (03:00);
//   - a local time that happens twice (02:30 on the day clocks fall back
//     from 03:00 to 02:00) happens once, the first time.
//
// A schedule numbers its occurrences from its first time: occurrence 0
// starts at the first time, occurrence i + 1 at the next start after
// occurrence i. It also carries an expiration (-1 none), the end of the
// reservation or policy that owns it; the calendar queries below take their
// limit as an argument. Start times already computed are kept (the
// "start-time list"); reanchor() resets them.
//
// Thread safety: the queries may be called from several threads; the
// start-time list has a lock of its own.
#ifndef CVAPI_MODEL_RECURRINGSCHEDULE_H
#define CVAPI_MODEL_RECURRINGSCHEDULE_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "cvapi/base/cvstring.h"

// A parsed crontab: five lists, each ended by -1. An empty list (only the
// -1) stands for "*". Values are sorted and unique.
struct CV_crontab_time {
    int *minutes;
    int *hours;
    int *dom;
    int *months;
    int *dow;
};

// Error codes of cvt_string_to_crontab.
enum {
    CRONTAB_OK = 0,
    CRONTAB_FIELD_COUNT = 1,  // not five fields
    CRONTAB_SYNTAX = 2,       // a field is not "*", a number, a range or a list
    CRONTAB_RANGE = 3,        // a value outside its field's range
    CRONTAB_EMPTY_RANGE = 4,  // a range whose end is below its start
};

// Parses crontab text; null with *err set when it is not valid (err may be
// null). The record is freed with free_crontab.
CV_crontab_time *cvt_string_to_crontab(const char *text, int *err);
// Frees a record of cvt_string_to_crontab or copy_crontab (null is fine).
void free_crontab(CV_crontab_time *crontab);
CV_crontab_time *copy_crontab(const CV_crontab_time *crontab);
// The canonical text of a record ("0,30 8-17 * * 1-5").
string crontab_to_string(const CV_crontab_time *crontab);

// The start-time argument of a reservation command: 1 when `text` is a
// recurring schedule (crontab text, maybe followed by a first-occurrence
// time), 0 when it is a one-time "[mm/dd[/[cc]yy] ]HH:MM", -1 when it is
// neither.
int isRecurringReservation(const char *text);
// Splits recurring start-time text into its crontab part (the first five
// fields) and the rest (the first occurrence's time, maybe empty); 0, or -1
// when there are fewer than five fields.
int parseCmdTimeInput(string &crontab, string &first, const char *text);
// A one-time time "[mm/dd[/[cc]yy] ]HH:MM" (24-hour clock, local time): the
// time, or -1 when the text is not valid. Without a date it is today's;
// without a year this year's.
time_t cvt_string_to_time(const char *text);
// 0 when the time text names a time at which the schedule occurs, else 1
// (also for text that is no time).
int compareFirstOccurrence(const char *first, const CV_crontab_time *crontab);

struct CrontabIndex;

class RecurringSchedule {
  public:
    // How far a schedule's description goes: every day, some days of the
    // week, some days of the month, some months.
    enum Period { PERIOD_DAY = 0, PERIOD_WEEK = 1, PERIOD_MONTH = 2, PERIOD_YEAR = 3 };

    RecurringSchedule();
    // initialize(crontab, now).
    explicit RecurringSchedule(const CV_crontab_time *crontab);
    RecurringSchedule(const RecurringSchedule &other);
    RecurringSchedule &operator=(const RecurringSchedule &other);
    ~RecurringSchedule();

    // Takes a copy of the crontab; the first time becomes the first start at
    // or after `from` (0: the system clock; a daemon with a clock of its
    // own passes its "now"). The expiration stays.
    void initialize(const CV_crontab_time *crontab, time_t from = 0);
    // From crontab text; false (nothing changed) when it is not valid.
    bool initialize(const char *crontab_text, time_t from = 0);
    bool valid() const { return _crontab != nullptr; }
    const CV_crontab_time *crontab() const { return _crontab; }
    string crontabText() const { return crontab_to_string(_crontab); }
    Period period() const;

    // The parts of a listing's description of the schedule, each empty
    // when the crontab leaves its field open ("*") or there is no crontab:
    //   timesOfDay()    "08:00, 17:30"; "minutes 0, 30 of every hour";
    //                   "every minute of hours 8, 9"; "minutes 0, 30 of
    //                   hours 8, 9, 10, ..." beyond 24 times; "every minute"
    //                   (never empty with a crontab)
    //   daysOfWeek()    "Monday, Friday"
    //   daysOfMonth()   "1, 15"
    //   monthsOfYear()  "January, July"
    string timesOfDay() const;
    string daysOfWeek() const;
    string daysOfMonth() const;
    string monthsOfYear() const;

    // The first occurrence's start (-1 when the schedule has none). Every
    // query below answers -1 for "none".
    time_t firstTime() const { return _first; }
    time_t expiration() const { return _expiration; }
    void setExpiration(time_t t) { _expiration = t; }
    // Re-anchors the schedule so that occurrence `index` is the first start
    // at or after `start` (start itself when it is one): the start-time list
    // becomes that single time and the first time becomes
    // backOffFirst(start, index).
    void reanchor(time_t start, int index);
    // Replaces the crontab, keeping the first time; false (the schedule left
    // without a crontab) when the text is not valid.
    bool setCrontab(const char *crontab_text);
    // Sets the first time (occurrence 0) and empties the start-time list.
    void setFirstTime(time_t first);

    // The next start strictly after t; -1 when the crontab never occurs.
    time_t nextOccurrence(time_t t) const;
    // The last start strictly before t; -1 when none.
    time_t prevOccurrence(time_t t) const;
    // With index 0: the first start at or after t. With index n > 0: the
    // start n occurrences before that one. -1 when there is none.
    time_t backOffFirst(time_t t, int index) const;
    // Start of occurrence i; -1 when i < 0 or the schedule has no first time.
    time_t timeAtIndex(int i) const;
    // The occurrence that starts exactly at t; -1 when t is no start (or
    // lies before the first time).
    int indexAtTime(time_t t) const;

    // The occurrence queries of reservations. An occurrence i with start s
    // holds its resources over [s - setup, s + duration]. `expiration` (-1
    // or 0x7fffffff: none) is the last time at which an occurrence may
    // start.
    //
    // The first occurrence that has not ended at t (s + duration > t).
    int getFirstInterruptID(time_t t, time_t expiration, int duration) const;
    // The first occurrence that includes t or begins after it
    // (s + duration >= t); -1 when none starts before the expiration.
    int getFirstIncludeInterruptID(time_t t, time_t expiration, int duration) const;
    // The last occurrence whose set-up begins at or before t
    // (s - setup <= t); -1 when none.
    int getLastInterruptID(time_t t, time_t expiration, int setup) const;
    // Whether an occurrence's [s - setup, s + duration] meets [begin, end].
    bool isInterruptRecurringReservation(time_t begin, time_t end, time_t expiration, int duration,
                                         int setup) const;

  private:
    void copyFrom(const RecurringSchedule &other);
    // The start of occurrence i from the start-time list, extending it;
    // the caller holds _lock.
    time_t timeAtIndexLocked(int i) const;
    // The index of the first start at or after s (not before the first
    // time, not after the expiration); -1 when none.
    int indexFromStart(time_t s, time_t expiration) const;

    CV_crontab_time *_crontab;
    std::shared_ptr<const CrontabIndex> _index;  // the crontab in a form fast to test
    time_t _first;
    time_t _expiration;
    // Occurrence _base + k starts at _times[k].
    mutable std::mutex _lock;
    mutable std::vector<time_t> _times;
    mutable int _base;
};

// Whether occurrences of the two schedules can meet in the hours of the
// day: the daily spans [start - setup, start + duration] of a (its hours and
// minutes) and of b meet, an hour of slack added for daylight saving
// changes. false means they can never overlap.
bool checkHourOverlap(const RecurringSchedule &a, int setup_a, int duration_a, const RecurringSchedule &b,
                      int setup_b, int duration_b);
// Whether the two schedules drift against each other over more than a
// year, so that a year's walk over both cannot show that they never meet:
// one picks days by the day of the week and the other by the date, or both
// pick dates and both can fall on 29 February. A schedule that runs every
// day never mismatches.
bool checkMismatch(const RecurringSchedule &a, const RecurringSchedule &b);

#endif
