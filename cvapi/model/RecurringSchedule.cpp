/*
 * Parses five-field crontab text and answers when such a schedule starts, which index a start has
 * and whether two schedules can meet. Text becomes a CV_crontab_time, which Compiled turns into
 * minutes of the day and day masks; at_or_after and at_or_before walk local days over these and
 * convert hits to real time. RecurringSchedule owns its crontab, shares the compiled index with
 * its copies and keeps a list of starts under a mutex, extended as indexes are asked for. The time
 * zone is refreshed before a search. -1 stands for no time or no index.
 */
#include "cvapi/model/RecurringSchedule.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---- crontab records

const int kFieldMin[5] = {0, 0, 1, 1, 0};
// Both tables are indexed by field in text order: minutes, hours, day of month, month, day of
// week. The last maximum is 6, although parse_field also takes 7 for Sunday.
const int kFieldMax[5] = {59, 23, 31, 12, 6};

// Maps a field's place in the text to its list, so parsing, copying, printing and freeing can loop
// over f from 0 to 4. The order must match kFieldMin and kFieldMax.
int **field_slot(CV_crontab_time *c, int f) {
    switch (f) {
        case 0:
            return &c->minutes;
        case 1:
            return &c->hours;
        case 2:
            return &c->dom;
        case 3:
            return &c->months;
        default:
            return &c->dow;
    }
}

// The cast only lets field_slot be reused; the list is handed back as const.
const int *field_list(const CV_crontab_time *c, int f) {
    return *field_slot(const_cast<CV_crontab_time *>(c), f);
}

// The list is allocated with malloc and belongs to the crontab record, whose free_crontab calls
// free on it. Values are never negative, so -1 can end the list; a list of just -1 means the field
// is "*".
int *list_from(const std::vector<int> &v) {
    int *out = static_cast<int *>(std::malloc(sizeof(int) * (v.size() + 1)));
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    out[v.size()] = -1;
    return out;
}

// Moves p past the digits, so the caller can look at what follows. v is written only on success.
bool parse_number(const char *&p, int &v) {
    if (*p < '0' || *p > '9') return false;
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Stops long before the value could overflow; every range check that follows uses far
        // smaller limits.
        if (n > 100000) return false;
        ++p;
    }
    v = static_cast<int>(n);
    return true;
}

// One field's text into its sorted values (empty for "*"); an error code.
int parse_field(const std::string &text, int f, std::vector<int> &out) {
    // Marking values instead of collecting them sorts them and drops duplicates: "5,1-3,2" gives
    // 1, 2, 3, 5. The largest index is 59.
    bool seen[64] = {false};
    bool star = false;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        const std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // One "*" item makes the whole field unrestricted, so "*,5" equals "*", though the other
        // items must still be valid. A full range such as "1-31" is kept as a list and does not
        // count as "*", which matters to the day rule in dayMatches.
        if (item == "*") {
            star = true;
        } else {
            const char *p = item.c_str();
            int a = 0, b = 0;
            // An empty item, as in "1,,2" or after a trailing comma, ends here as a syntax error.
            if (!parse_number(p, a)) return CRONTAB_SYNTAX;
            b = a;
            if (*p == '-') {
                ++p;
                if (!parse_number(p, b)) return CRONTAB_SYNTAX;
            }
            if (*p != '\0') return CRONTAB_SYNTAX;
            const int hi = f == 4 ? 7 : kFieldMax[f];
            if (a < kFieldMin[f] || a > hi || b < kFieldMin[f] || b > hi) return CRONTAB_RANGE;
            if (b < a) return CRONTAB_EMPTY_RANGE;
            // Day of week 7 is stored as 0 only after the range was checked, so "5-7" is a valid
            // range and gives 0, 5, 6.
            for (int v = a; v <= b; ++v) seen[f == 4 && v == 7 ? 0 : v] = true;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    out.clear();
    if (!star)
        for (int v = kFieldMin[f]; v <= kFieldMax[f]; ++v)
            if (seen[v]) out.push_back(v);
    return CRONTAB_OK;
}

// Null text gives no words, so callers need no null test of their own.
std::vector<std::string> split_words(const char *text) {
    std::vector<std::string> words;
    const char *p = text != nullptr ? text : "";
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char *s = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        if (p > s) words.emplace_back(s, p - s);
    }
    return words;
}

// ---- the calendar

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, which puts the leap day at the end of the year and makes month
    // lengths follow one formula. January 1970 thus belongs to year 1969: era 4, year 369 of the
    // era, day 306 of the year, which sums to 719468 and gives day 0.
    y -= m <= 2;
    // Rounds down for negative years too, since C++ division rounds toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same years from March. Running a date through both
// shows whether it exists, which cvt_string_to_time uses.
void civil_from_days(int64_t z, int &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// 0 Sunday.
int weekday(int64_t days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

// Seconds to add to UTC to get local time, positive east of Greenwich. A time that cannot be
// converted counts as UTC.
long offset_at(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

// The local day (days since the epoch) of time t.
int64_t local_day(time_t t) {
    const int64_t l = static_cast<int64_t>(t) + offset_at(t);
    // Rounds down before the epoch: local second -1 belongs to day -1, where plain division would
    // give day 0.
    return l >= 0 ? l / 86400 : (l - 86399) / 86400;
}

const int64_t kFar = 14 * 3600 + 3600;  // beyond any offset from UTC

// Re-reads the time zone when TZ changed since the last query (tzset()
// itself looks at the zone file on every call).
void refresh_zone() {
    // The three statics are shared by the whole process and guarded by the lock, as queries can
    // come from several threads.
    static std::mutex lock;
    static std::string seen;
    static bool known = false;
    const char *tz = getenv("TZ");
    // The leading "=" keeps a TZ set to nothing apart from a TZ that is not set.
    const std::string now = tz != nullptr ? std::string("=") + tz : std::string();
    std::lock_guard<std::mutex> g(lock);
    if (known && now == seen) return;
    seen = now;
    known = true;
    tzset();
}

// The real time of local second `l` (seconds of the local calendar since the
// epoch) by the daylight saving rules: the first of two, or the first
// minute after a gap.
time_t real_time(int64_t l) {
    // Samples the offset well before and well after l, then tries both. A candidate holds when the
    // offset in force at that time is the one it was computed with. On a day without a change both
    // give the same time.
    const long before = offset_at(static_cast<time_t>(l - kFar - 86400));
    const long after = offset_at(static_cast<time_t>(l + kFar + 86400));
    const time_t t_before = static_cast<time_t>(l - before);
    const time_t t_after = static_cast<time_t>(l - after);
    const bool ok_before = offset_at(t_before) == before;
    const bool ok_after = offset_at(t_after) == after;
    // Both hold when an hour is repeated. With offsets +2 h before and +1 h after, local 02:30 is
    // 00:30 or 01:30 UTC, and the earlier one is taken.
    if (ok_before && ok_after) return std::min(t_before, t_after);
    if (ok_before) return t_before;
    if (ok_after) return t_after;
    // In a gap: the first real time whose local time has passed l.
    time_t lo = static_cast<time_t>(l - kFar - 86400), hi = static_cast<time_t>(l + kFar + 86400);
    // lo keeps a local time not past l and hi one past it, until they are one second apart. For
    // local 02:30 in a gap from 02:00 to 03:00, hi ends at the second that reads 03:00.
    while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(mid) + offset_at(mid) > l)
            hi = mid;
        else
            lo = mid;
    }
    const int64_t local_after = static_cast<int64_t>(hi) + offset_at(hi);
    // Rounds up to a full local minute in case the clock does not resume on one.
    const int64_t rem = ((local_after % 60) + 60) % 60;
    return rem == 0 ? hi : hi + static_cast<time_t>(60 - rem);
}

// What a query needs of a crontab, in a form fast to test.
struct Compiled {
    // Every start's hour * 60 + minute, so 08:30 is 510. The searches below use binary search on
    // it and need it in ascending order.
    std::vector<int> minutes_of_day;  // sorted
    uint64_t dom_mask = 0;            // bit d
    unsigned month_mask = 0;          // bit m
    unsigned dow_mask = 0;            // bit w
    // An empty mask would match no day, so these flags tell an unrestricted field from a
    // restricted one.
    bool dom_star = true, dow_star = true, month_star = true;

    // All five lists must be present and end with -1. The values are copied, so the compiled form
    // stays valid after the crontab is freed.
    explicit Compiled(const CV_crontab_time *c) {
        std::vector<int> mins, hours;
        for (const int *p = c->minutes; *p >= 0; ++p) mins.push_back(*p);
        for (const int *p = c->hours; *p >= 0; ++p) hours.push_back(*p);
        // An empty minute or hour list means every one, so it is written out in full here; the day
        // fields use flags instead.
        if (mins.empty())
            for (int i = 0; i < 60; ++i) mins.push_back(i);
        if (hours.empty())
            for (int i = 0; i < 24; ++i) hours.push_back(i);
        for (int h : hours)
            for (int m : mins) minutes_of_day.push_back(h * 60 + m);
        std::sort(minutes_of_day.begin(), minutes_of_day.end());
        for (const int *p = c->dom; *p >= 0; ++p) {
            dom_mask |= uint64_t(1) << *p;
            dom_star = false;
        }
        for (const int *p = c->months; *p >= 0; ++p) {
            month_mask |= 1u << *p;
            month_star = false;
        }
        for (const int *p = c->dow; *p >= 0; ++p) {
            dow_mask |= 1u << *p;
            dow_star = false;
        }
    }

    // The month must match in any case. When day of month and day of week are both restricted, one
    // match is enough: "0 0 13 * 5" starts on each 13th and on each Friday, not only on a Friday
    // the 13th.
    bool dayMatches(int64_t days) const {
        int y, m, d;
        civil_from_days(days, y, m, d);
        if (!month_star && (month_mask & (1u << m)) == 0) return false;
        const bool in_dom = (dom_mask & (uint64_t(1) << d)) != 0;
        const bool in_dow = (dow_mask & (1u << weekday(days))) != 0;
        if (!dom_star && !dow_star) return in_dom || in_dow;
        if (!dom_star) return in_dom;
        if (!dow_star) return in_dow;
        return true;
    }
};

}  // namespace

// A named type outside the unnamed namespace, which RecurringSchedule can hold through a shared
// pointer to const.
struct CrontabIndex : Compiled {
    explicit CrontabIndex(const CV_crontab_time *c) : Compiled(c) {}
};

namespace {

// A crontab with no day in eight years (the 29th of February included)
// never occurs.
const int kSearchDays = 8 * 366 + 2;

// Whether the local day has one offset from before its start to after its
// end; that offset in `off`.
bool uniform_day(int64_t days, long &off) {
    const int64_t l = days * 86400;
    // off is set even when the answer is false. The samples lie 15 hours outside the day on both
    // sides, so a change close to midnight also sends the caller down the slower path.
    off = offset_at(static_cast<time_t>(l - kFar));
    return offset_at(static_cast<time_t>(l + 86400 + kFar)) == off;
}

// The first start at or after t; -1 when none.
time_t at_or_after(const Compiled &c, time_t t) {
    // Begins one local day early, since a clock change can move a start of the day before to t or
    // later. On ordinary days this costs one more look.
    const int64_t d0 = local_day(t) - 1;
    const std::vector<int> &mod = c.minutes_of_day;
    for (int64_t days = d0; days <= d0 + kSearchDays; ++days) {
        if (!c.dayMatches(days)) continue;
        long off = 0;
        if (uniform_day(days, off)) {
            // Local seconds of the day at which a start is at or after t.
            const int64_t need = static_cast<int64_t>(t) + off - days * 86400;
            auto it = mod.begin();
            if (need > 0)
                it =
                    std::lower_bound(mod.begin(), mod.end(),
                                     static_cast<int>((need + 59) / 60 > 100000 ? 100000 : (need + 59) / 60));
            if (it != mod.end()) return static_cast<time_t>(days * 86400 + int64_t(*it) * 60 - off);
            continue;
        }
        // On a day near a clock change each minute is converted by itself, because no single
        // offset fits them all. Several minutes in a gap can give the same real time.
        for (int m : mod) {
            const time_t r = real_time(days * 86400 + int64_t(m) * 60);
            if (r >= t) return r;
        }
    }
    return -1;
}

// The last start at or before t; -1 when none.
time_t at_or_before(const Compiled &c, time_t t) {
    // The mirror of at_or_after: begins one local day late and walks backwards.
    const int64_t d0 = local_day(t) + 1;
    const std::vector<int> &mod = c.minutes_of_day;
    for (int64_t days = d0; days >= d0 - kSearchDays; --days) {
        if (!c.dayMatches(days)) continue;
        long off = 0;
        if (uniform_day(days, off)) {
            // Negative when the day begins after t. Otherwise the minute is rounded down: 08:00:59
            // gives 480, so a start at 08:00 still counts.
            const int64_t have = static_cast<int64_t>(t) + off - days * 86400;
            if (have < 0) continue;
            const int limit = have / 60 > 100000 ? 100000 : static_cast<int>(have / 60);
            // Finds the first minute past the limit; the one before it, if there is one, is the
            // last start of the day that fits.
            auto it = std::upper_bound(mod.begin(), mod.end(), limit);
            if (it != mod.begin()) return static_cast<time_t>(days * 86400 + int64_t(*(it - 1)) * 60 - off);
            continue;
        }
        for (auto it = mod.rbegin(); it != mod.rend(); ++it) {
            const time_t r = real_time(days * 86400 + int64_t(*it) * 60);
            if (r <= t) return r;
        }
    }
    return -1;
}

// A negative expiration, or one from 0x7fffffff up, means that the schedule does not end. 0 is a
// real limit.
bool no_limit(time_t expiration) { return expiration < 0 || expiration >= 0x7fffffff; }

// Start-time lists are kept up to this many entries; later occurrences are
// walked to each time.
const size_t kMaxKept = 1 << 18;

}  // namespace

// ---- crontab records

CV_crontab_time *cvt_string_to_crontab(const char *text, int *err) {
    int dummy = 0;
    // Lets the rest of the function write an error code whether or not the caller gave a place for
    // it.
    int &code = err != nullptr ? *err : dummy;
    const std::vector<std::string> words = split_words(text);
    if (words.size() != 5) {
        code = CRONTAB_FIELD_COUNT;
        return nullptr;
    }
    // All five fields are parsed before the record is allocated, so an error return has nothing to
    // free. The record returned belongs to the caller, who releases it with free_crontab.
    std::vector<int> lists[5];
    for (int f = 0; f < 5; ++f) {
        const int rc = parse_field(words[f], f, lists[f]);
        if (rc != CRONTAB_OK) {
            code = rc;
            return nullptr;
        }
    }
    CV_crontab_time *c = static_cast<CV_crontab_time *>(std::calloc(1, sizeof(CV_crontab_time)));
    for (int f = 0; f < 5; ++f) *field_slot(c, f) = list_from(lists[f]);
    code = CRONTAB_OK;
    return c;
}

void free_crontab(CV_crontab_time *c) {
    if (c == nullptr) return;
    for (int f = 0; f < 5; ++f) std::free(*field_slot(c, f));
    std::free(c);
}

// A deep copy. A null list in the source becomes an empty one ending in -1, so the copy has the
// five lists that Compiled reads without a null test.
CV_crontab_time *copy_crontab(const CV_crontab_time *c) {
    if (c == nullptr) return nullptr;
    CV_crontab_time *out = static_cast<CV_crontab_time *>(std::calloc(1, sizeof(CV_crontab_time)));
    for (int f = 0; f < 5; ++f) {
        std::vector<int> v;
        for (const int *p = field_list(c, f); p != nullptr && *p >= 0; ++p) v.push_back(*p);
        *field_slot(out, f) = list_from(v);
    }
    return out;
}

// Writes text that cvt_string_to_crontab reads back to the same lists. Runs of three or more
// become ranges while pairs stay apart: 1, 2, 3, 5, 6 gives "1-3,5,6". A null or empty list is
// written as "*".
string crontab_to_string(const CV_crontab_time *c) {
    string out;
    if (c == nullptr) return out;
    for (int f = 0; f < 5; ++f) {
        if (f > 0) out += ' ';
        const int *p = field_list(c, f);
        if (p == nullptr || *p < 0) {
            out += '*';
            continue;
        }
        bool first = true;
        while (*p >= 0) {
            const int a = *p;
            int b = a;
            // p is at a value, not at the closing -1, so p[1] can be read.
            while (p[1] >= 0 && p[1] == b + 1) {
                ++p;
                ++b;
            }
            ++p;
            if (!first) out += ',';
            first = false;
            out += a;
            if (b == a + 1) {
                out += ',';
                out += b;
            } else if (b > a) {
                out += '-';
                out += b;
            }
        }
    }
    return out;
}

// ---- start-time text

namespace {

// "HH:MM" into minutes of the day; false when not valid.
bool parse_hhmm(const std::string &w, int &minutes) {
    const char *p = w.c_str();
    int h = 0, m = 0;
    if (!parse_number(p, h) || *p != ':') return false;
    ++p;
    const char *ms = p;
    // Minutes need two digits while the hour may have one: "8:05" gives 485 and "8:5" is refused.
    if (!parse_number(p, m) || *p != '\0' || p - ms != 2 || h > 23 || m > 59) return false;
    minutes = h * 60 + m;
    return true;
}

// "mm/dd[/[cc]yy]"; year -1 when not given.
bool parse_date(const std::string &w, int &month, int &day, int &year) {
    const char *p = w.c_str();
    if (!parse_number(p, month) || *p != '/') return false;
    ++p;
    if (!parse_number(p, day)) return false;
    year = -1;
    if (*p == '/') {
        ++p;
        const char *ys = p;
        if (!parse_number(p, year)) return false;
        const long len = p - ys;
        // Two digits below 69 fall in the 2000s, the others in the 1900s: 68 is 2068 and 69 is
        // 1969. Other lengths than two or four are refused.
        if (len == 2)
            year += year < 69 ? 2000 : 1900;
        else if (len != 4)
            return false;
    }
    // Checks only the widest ranges; whether the month has that day is left to cvt_string_to_time.
    // The outputs may have been written even when the answer is false.
    return *p == '\0' && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

// Answers 1 for a crontab, 0 for a single date or time, -1 for neither. Five words or more are
// judged as a crontab alone; the words after the fifth are not checked here.
int isRecurringReservation(const char *text) {
    const std::vector<std::string> words = split_words(text);
    if (words.size() >= 5) {
        string cron, first;
        if (parseCmdTimeInput(cron, first, text) == 0) {
            int err = 0;
            CV_crontab_time *c = cvt_string_to_crontab(cron.chars(), &err);
            // Runs after a failed parse as well, where c is null and nothing happens.
            free_crontab(c);
            if (err == 0) return 1;
        }
        return -1;
    }
    int m = 0, d = 0, y = 0, mins = 0;
    if (words.size() == 1 && (parse_hhmm(words[0], mins) || parse_date(words[0], m, d, y))) return 0;
    if (words.size() == 2 && parse_date(words[0], m, d, y) && parse_hhmm(words[1], mins)) return 0;
    return -1;
}

// The first five words go to crontab and the rest to first, joined by single blanks. With fewer
// than five words both outputs stay as they were.
int parseCmdTimeInput(string &crontab, string &first, const char *text) {
    const std::vector<std::string> words = split_words(text);
    if (words.size() < 5) return -1;
    crontab = "";
    first = "";
    for (size_t i = 0; i < words.size(); ++i) {
        string &to = i < 5 ? crontab : first;
        if (!to.empty()) to += ' ';
        to += words[i].c_str();
    }
    return 0;
}

time_t cvt_string_to_time(const char *text) {
    const std::vector<std::string> words = split_words(text);
    int minutes = 0;
    // The time comes last and is required; a date may stand before it.
    if (words.empty() || words.size() > 2 || !parse_hhmm(words.back(), minutes)) return -1;
    refresh_zone();
    const time_t now = time(nullptr);
    int y = 0, m = 0, d = 0;
    // Today's local date fills in what the text leaves out: all of it for a time alone, the year
    // for a date without one. The result may therefore lie in the past.
    civil_from_days(local_day(now), y, m, d);
    if (words.size() == 2) {
        int year = -1;
        if (!parse_date(words[0], m, d, year)) return -1;
        if (year >= 0) y = year;
        // No 31st of April.
        int yy, mm, dd;
        // A day the month lacks comes back as another date: 4/31 returns as 5/1 and is refused.
        civil_from_days(days_from_civil(y, m, d), yy, mm, dd);
        if (mm != m || dd != d) return -1;
    }
    return real_time(days_from_civil(y, m, d) * 86400 + int64_t(minutes) * 60);
}

// Answers 0 when the time is one of the crontab's starts, otherwise 1, also for unusable input.
// The first start at or after t equals t only if t is a start itself.
int compareFirstOccurrence(const char *first, const CV_crontab_time *crontab) {
    const time_t t = cvt_string_to_time(first);
    if (t < 0 || crontab == nullptr) return 1;
    RecurringSchedule s(crontab);
    return s.backOffFirst(t, 0) == t ? 0 : 1;
}

// ---- RecurringSchedule

RecurringSchedule::RecurringSchedule() : _crontab(nullptr), _first(-1), _expiration(-1), _base(0) {}

// The 0 makes initialize search from the present time.
RecurringSchedule::RecurringSchedule(const CV_crontab_time *crontab) : RecurringSchedule() {
    initialize(crontab, 0);
}

RecurringSchedule::RecurringSchedule(const RecurringSchedule &other) : RecurringSchedule() {
    copyFrom(other);
}

RecurringSchedule &RecurringSchedule::operator=(const RecurringSchedule &other) {
    if (this != &other) copyFrom(other);
    return *this;
}

RecurringSchedule::~RecurringSchedule() { free_crontab(_crontab); }

void RecurringSchedule::copyFrom(const RecurringSchedule &other) {
    std::vector<time_t> times;
    int base = 0;
    {
        // The other's list is copied and its lock released before this object's lock is taken. The
        // two are never held together, so two schedules assigned to each other in two threads
        // cannot block one another here.
        std::lock_guard<std::mutex> g(other._lock);
        times = other._times;
        base = other._base;
    }
    free_crontab(_crontab);
    _crontab = copy_crontab(other._crontab);
    // Shared, not rebuilt: the index is const and holds no pointer into the crontab it was made
    // from.
    _index = other._index;
    _first = other._first;
    _expiration = other._expiration;
    std::lock_guard<std::mutex> g(_lock);
    _times = std::move(times);
    _base = base;
}

// The argument is copied and stays the caller's. It must not be this schedule's own record, which
// is freed first. _index has to be built before backOffFirst, which searches with it.
void RecurringSchedule::initialize(const CV_crontab_time *crontab, time_t from) {
    free_crontab(_crontab);
    _crontab = copy_crontab(crontab);
    _index = _crontab != nullptr ? std::make_shared<const CrontabIndex>(_crontab) : nullptr;
    setFirstTime(backOffFirst(from > 0 ? from : time(nullptr), 0));
}

bool RecurringSchedule::initialize(const char *text, time_t from) {
    int err = 0;
    CV_crontab_time *c = cvt_string_to_crontab(text, &err);
    // Invalid text leaves the schedule as it was, unlike setCrontab.
    if (c == nullptr) return false;
    initialize(c, from);
    free_crontab(c);
    return true;
}

bool RecurringSchedule::setCrontab(const char *text) {
    int err = 0;
    CV_crontab_time *c = cvt_string_to_crontab(text, &err);
    free_crontab(_crontab);
    // Invalid text leaves the schedule without a crontab, so later queries answer -1.
    _crontab = c;
    _index = _crontab != nullptr ? std::make_shared<const CrontabIndex>(_crontab) : nullptr;
    // Keeps the first time but empties the list of starts, which was computed from the old
    // crontab.
    setFirstTime(_first);
    return c != nullptr;
}

namespace {

int list_length(const int *list) {
    int n = 0;
    while (list[n] >= 0) ++n;
    return n;
}

// The values of a crontab list joined by ", ", each through `name` (or as
// a number when it is null).
string joined_values(const int *list, const char *const *name, int modulo) {
    string out;
    for (int i = 0; list[i] >= 0; ++i) {
        if (i > 0) out += ", ";
        if (name != nullptr) {
            // Only reached with a name table, so callers that print numbers can pass a modulo of
            // 0. The modulo keeps the index inside the table; a day of 7 would give Sunday.
            out += name[list[i] % modulo];
        } else {
            string n;
            n.sprintf("%d", list[i]);
            out += n;
        }
    }
    return out;
}

const char *const kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
// The empty entry at 0 lets month numbers 1 to 12 index the table directly, hence the modulo of
// 13.
const char *const kMonthNames[] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                   "July", "August",  "September", "October", "November", "December"};

}  // namespace

string RecurringSchedule::timesOfDay() const {
    if (_crontab == nullptr) return string();
    const int minutes = list_length(_crontab->minutes), hours = list_length(_crontab->hours);
    if (minutes == 0 && hours == 0) return string("every minute");
    if (minutes == 0) return string("every minute of hours ") + joined_values(_crontab->hours, nullptr, 0);
    if (hours == 0)
        return string("minutes ") + joined_values(_crontab->minutes, nullptr, 0) + " of every hour";
    // Up to 24 times are written out singly: minutes 0, 30 and hours 8, 9 give "08:00, 08:30,
    // 09:00, 09:30". Beyond that the two lists are named instead.
    if (minutes * hours > 24)
        return string("minutes ") + joined_values(_crontab->minutes, nullptr, 0) + " of hours " +
               joined_values(_crontab->hours, nullptr, 0);
    string out;
    for (int h = 0; h < hours; ++h)
        for (int m = 0; m < minutes; ++m) {
            string t;
            t.sprintf("%s%02d:%02d", out.empty() ? "" : ", ", _crontab->hours[h], _crontab->minutes[m]);
            out += t;
        }
    return out;
}

string RecurringSchedule::daysOfWeek() const {
    return _crontab == nullptr ? string() : joined_values(_crontab->dow, kDayNames, 7);
}

string RecurringSchedule::daysOfMonth() const {
    return _crontab == nullptr ? string() : joined_values(_crontab->dom, nullptr, 0);
}

string RecurringSchedule::monthsOfYear() const {
    return _crontab == nullptr ? string() : joined_values(_crontab->months, kMonthNames, 13);
}

// The longest cycle that a restricted field implies wins, so a crontab with both a month and a
// weekday has the period of a year.
RecurringSchedule::Period RecurringSchedule::period() const {
    if (_crontab == nullptr) return PERIOD_DAY;
    if (_crontab->months[0] >= 0) return PERIOD_YEAR;
    if (_crontab->dom[0] >= 0) return PERIOD_MONTH;
    if (_crontab->dow[0] >= 0) return PERIOD_WEEK;
    return PERIOD_DAY;
}

// Makes first index 0 without testing that it is a start of the crontab. A negative value leaves
// the list empty, and the index queries then answer -1.
void RecurringSchedule::setFirstTime(time_t first) {
    _first = first;
    std::lock_guard<std::mutex> g(_lock);
    _times.clear();
    _base = 0;
    if (first >= 0) _times.push_back(first);
}

// Gives the first start at or after start the number index, and moves _first that many starts
// back. With index 3 the list holds one time and _base is 3; indexes 0 to 2 are filled in when
// asked for.
void RecurringSchedule::reanchor(time_t start, int index) {
    if (index < 0) index = 0;
    const time_t at = backOffFirst(start, 0);
    _first = at < 0 ? -1 : backOffFirst(at, index);
    std::lock_guard<std::mutex> g(_lock);
    _times.clear();
    _base = index;
    if (at >= 0) _times.push_back(at);
}

time_t RecurringSchedule::nextOccurrence(time_t t) const {
    if (_crontab == nullptr) return -1;
    refresh_zone();
    // The added second makes the search strict: t itself is not an answer.
    return at_or_after(*_index, t + 1);
}

time_t RecurringSchedule::prevOccurrence(time_t t) const {
    if (_crontab == nullptr) return -1;
    refresh_zone();
    return at_or_before(*_index, t - 1);
}

// Takes the first start at or after t, then steps back index starts. With index 0 it is a plain
// search forward that includes t.
time_t RecurringSchedule::backOffFirst(time_t t, int index) const {
    if (_crontab == nullptr) return -1;
    refresh_zone();
    const Compiled &c = *_index;
    time_t s = at_or_after(c, t);
    for (int i = 0; i < index && s >= 0; ++i) s = at_or_before(c, s - 1);
    return s;
}

// The caller holds _lock and has refreshed the time zone. _times holds consecutive starts, the
// front one having index _base, and grows at either end as needed.
time_t RecurringSchedule::timeAtIndexLocked(int i) const {
    if (i < 0 || _crontab == nullptr || _times.empty()) return -1;
    const Compiled &c = *_index;
    while (i < _base) {
        // Prepending lowers _base by one each time, so the entries already there keep their
        // indexes.
        const time_t p = at_or_before(c, _times.front() - 1);
        if (p < 0) return -1;
        _times.insert(_times.begin(), p);
        --_base;
    }
    // Position in the list: with _base 3, index 5 is at position 2.
    const size_t k = static_cast<size_t>(i - _base);
    while (_times.size() <= k && _times.size() < kMaxKept) {
        const time_t n = at_or_after(c, _times.back() + 1);
        if (n < 0) return -1;
        _times.push_back(n);
    }
    if (k < _times.size()) return _times[k];
    // Past the kept entries the rest is walked from the last one and not stored, so such a query
    // costs the same each time.
    time_t t = _times.back();
    for (size_t j = _times.size() - 1; j < k && t >= 0; ++j) t = at_or_after(c, t + 1);
    return t;
}

time_t RecurringSchedule::timeAtIndex(int i) const {
    if (i < 0 || _crontab == nullptr) return -1;
    refresh_zone();
    std::lock_guard<std::mutex> g(_lock);
    return timeAtIndexLocked(i);
}

int RecurringSchedule::indexAtTime(time_t t) const {
    if (_crontab == nullptr || _first < 0 || t < _first) return -1;
    refresh_zone();
    std::lock_guard<std::mutex> g(_lock);
    // Asking for index 0 fills the list back to the first start, so the search below covers all
    // earlier ones. It also ensures that back() has an entry to return.
    if (timeAtIndexLocked(0) < 0) return -1;
    // Extend the list until it reaches t, then search it.
    while (_times.back() < t && _times.size() < kMaxKept) {
        // The index just past the end makes the list grow by one start; -1 means the crontab has
        // no more.
        if (timeAtIndexLocked(_base + static_cast<int>(_times.size())) < 0) return -1;
    }
    if (_times.back() >= t) {
        // Only an exact start has an index; a time between two starts answers -1.
        auto it = std::lower_bound(_times.begin(), _times.end(), t);
        return *it == t ? _base + static_cast<int>(it - _times.begin()) : -1;
    }
    const Compiled &c = *_index;
    // Counted in 64 bits so that passing INT_MAX can be noticed before the value is returned as an
    // int.
    int64_t index = _base + static_cast<int64_t>(_times.size()) - 1;
    time_t s = _times.back();
    while (s >= 0 && s < t) {
        s = at_or_after(c, s + 1);
        if (++index > INT_MAX) return -1;
    }
    return s == t ? static_cast<int>(index) : -1;
}

int RecurringSchedule::indexFromStart(time_t s, time_t expiration) const {
    if (_first < 0 || s < 0) return -1;
    // A start before the first one is moved up to it, so a search that began too early yields
    // index 0, given that the first time is a start.
    if (s < _first) s = _first;
    if (!no_limit(expiration) && s > expiration) return -1;
    return indexAtTime(s);
}

// The search is strict: with t at 10:00 and a duration of 3600, a start at 09:00 ends just at t
// and is not counted.
int RecurringSchedule::getFirstInterruptID(time_t t, time_t expiration, int duration) const {
    // s + duration > t: the first start after t - duration.
    return _first < 0 ? -1 : indexFromStart(nextOccurrence(t - duration), expiration);
}

// Differs from getFirstInterruptID only at the edge: a start at exactly t - duration is counted
// here.
int RecurringSchedule::getFirstIncludeInterruptID(time_t t, time_t expiration, int duration) const {
    return _first < 0 ? -1 : indexFromStart(backOffFirst(t - duration, 0), expiration);
}

int RecurringSchedule::getLastInterruptID(time_t t, time_t expiration, int setup) const {
    if (_first < 0) return -1;
    // An occurrence already takes up its setup time before the start, so with t at 10:00 and a
    // setup of 600 starts up to 10:10 count.
    time_t limit = t + setup;
    if (!no_limit(expiration) && expiration < limit) limit = expiration;
    if (limit < _first) return -1;
    // prevOccurrence is strict, so the added second lets a start at the limit itself count.
    const time_t s = prevOccurrence(limit + 1);
    return s < _first ? -1 : indexAtTime(s);
}

bool RecurringSchedule::isInterruptRecurringReservation(time_t begin, time_t end, time_t expiration,
                                                        int duration, int setup) const {
    if (_first < 0) return false;
    // Earlier starts have ended before begin. Of those left only the first needs a test, as later
    // ones begin later still. Both edges are inclusive: an occurrence that ends at begin or whose
    // setup starts at end counts.
    time_t from = begin - duration;
    if (from < _first) from = _first;
    const time_t s = backOffFirst(from, 0);
    if (s < 0 || (!no_limit(expiration) && s > expiration)) return false;
    return s - setup <= end;
}

// ---- two schedules

namespace {

// The minutes of the day that some occurrence's span covers, with `slack`
// seconds on both sides.
std::vector<bool> daily_cover(const RecurringSchedule &s, int setup, int duration, int slack) {
    std::vector<bool> cover(1440, false);
    const int64_t before = int64_t(setup) + slack, after = int64_t(duration) + slack;
    // Spans of a day or more cover every minute, whatever the start times.
    if (before + after >= 86400) {
        cover.assign(1440, true);
        return cover;
    }
    const Compiled c(s.crontab());
    for (int m : c.minutes_of_day) {
        const int64_t from = int64_t(m) * 60 - before;
        const int64_t to = int64_t(m) * 60 + after;
        // Rounds outward to whole minutes, down at the start and up at the end. A start at 00:10
        // with no setup and 3600 seconds of slack begins at second -3000, minute -50, which wraps
        // to 1390, or 23:10 of the evening before.
        const int64_t first = from >= 0 ? from / 60 : -((-from + 59) / 60);
        const int64_t last = (to + 59) / 60;
        for (int64_t k = first; k <= last; ++k) cover[static_cast<size_t>(((k % 1440) + 1440) % 1440)] = true;
    }
    return cover;
}

enum DayKind { DAYS_EVERY, DAYS_WEEK, DAYS_DATE, DAYS_MIXED };

// A restricted month counts as a date even when the day of month is "*".
DayKind day_kind(const CV_crontab_time *c) {
    const bool dow = c->dow[0] >= 0;
    const bool date = c->dom[0] >= 0 || c->months[0] >= 0;
    if (dow && date) return DAYS_MIXED;
    if (dow) return DAYS_WEEK;
    return date ? DAYS_DATE : DAYS_EVERY;
}

// Looks at month and day of month only. An unrestricted field allows the leap day as well.
bool can_be_leap_day(const CV_crontab_time *c) {
    const Compiled k(c);
    return (k.month_star || (k.month_mask & (1u << 2)) != 0) &&
           (k.dom_star || (k.dom_mask & (uint64_t(1) << 29)) != 0);
}

}  // namespace

// Compares times of day only and ignores on which days the schedules run. A schedule that is not
// valid counts as overlapping. Each side gets an hour of slack, so spans up to two hours apart are
// reported too.
bool checkHourOverlap(const RecurringSchedule &a, int setup_a, int duration_a, const RecurringSchedule &b,
                      int setup_b, int duration_b) {
    if (!a.valid() || !b.valid()) return true;
    const std::vector<bool> ca = daily_cover(a, setup_a, duration_a, 3600);
    const std::vector<bool> cb = daily_cover(b, setup_b, duration_b, 3600);
    for (size_t i = 0; i < ca.size(); ++i)
        if (ca[i] && cb[i]) return true;
    return false;
}

// Compares the kinds of day rule, not the days themselves. "0 8 * * 1" against "0 8 1 * *" sets
// weekdays against dates and answers true; two weekday rules, or any rule against one for every
// day, answer false. Two date rules answer true only if one of them can fall on the 29th of
// February.
bool checkMismatch(const RecurringSchedule &a, const RecurringSchedule &b) {
    if (!a.valid() || !b.valid()) return true;
    const DayKind ka = day_kind(a.crontab()), kb = day_kind(b.crontab());
    if (ka == DAYS_EVERY || kb == DAYS_EVERY) return false;
    if (ka == DAYS_WEEK && kb == DAYS_WEEK) return false;
    if (ka == DAYS_DATE && kb == DAYS_DATE)
        return can_be_leap_day(a.crontab()) || can_be_leap_day(b.crontab());
    return true;
}
