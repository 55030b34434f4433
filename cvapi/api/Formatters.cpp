// Texts of times, sizes and limits (see Formatters.h).
#include "cvapi/api/Formatters.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CvUser.h"

// strftime takes the day and month names from the current locale. A time that cannot be converted
// or written gives the same "UNKNOWN" as 0, so the answer is never empty.
string NLS_Time_r(time_t t) {
    if (t == 0) return string("UNKNOWN");
    // A listing gives many steps the same times: the last text is kept
    // (with the time zone it was made in).
    thread_local time_t last_time = 0;
    thread_local long last_zone = 0;
    thread_local const char *last_zone_name = nullptr;
    thread_local char last_text[64] = "";
    // The empty text marks a cache with nothing in it yet. The zone is part of the key because the
    // same t gives another local time after a zone change.
    if (t == last_time && last_text[0] && last_zone == timezone && last_zone_name == tzname[0])
        return string(last_text);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return string("UNKNOWN");
    // The text is made in a buffer of its own and reaches the cache only after strftime has
    // succeeded, so a failure leaves the last good text and its key together.
    char buf[64];
    if (strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm) == 0) return string("UNKNOWN");
    last_time = t;
    last_zone = timezone;
    last_zone_name = tzname[0];
    memcpy(last_text, buf, sizeof buf);
    return string(buf);
}

namespace {

// Writes "%02d" of 0 <= v < 100 at p; where it ends.
char *two_digits(char *p, int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    // The answer points just behind the second digit, with no terminator written, so calls and
    // separators can follow each other in one buffer.
    return p;
}

string decimal_text(int64_t v) { return string(static_cast<long long>(v)); }

}  // namespace

// The days are split off first, then the rest is cut into hours, minutes and seconds: 93784 is 1
// day and 7384 seconds, which gives "1+02:03:04". The test for above 0 also turns a NaN into 0,
// since that comparison is false.
string format_time(double seconds) {
    int64_t s = seconds > 0 ? (int64_t)seconds : 0;
    int64_t days = s / 86400;
    s %= 86400;
    // "[days+]HH:MM:SS"; the hours of a day are below 24.
    string out;
    if (days > 0) {
        out = decimal_text(days);
        out += '+';
    }
    // Eight characters and the terminator are written here; the days go straight into out because
    // their length varies.
    char buf[12];
    char *p = two_digits(buf, static_cast<int>(s / 3600));
    *p++ = ':';
    p = two_digits(p, static_cast<int>(s / 60 % 60));
    *p++ = ':';
    p = two_digits(p, static_cast<int>(s % 60));
    *p = '\0';
    out += buf;
    return out;
}

string AbbreviatedTimeFormat(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // The sizes must stay in descending order: each unit takes what it can and leaves the
    // remainder to the next, and the final size of 1 leaves nothing over.
    const struct {
        int64_t size;
        const char *unit;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    string out;
    for (const auto &u : units) {
        int64_t n = seconds / u.size;
        seconds %= u.size;
        if (n == 0) continue;
        if (!out.empty()) out += " ";
        out += string((long long)n);
        out += u.unit;
    }
    // An empty text here means that every unit was zero.
    return out.empty() ? string("0s") : out;
}

namespace {

string abbreviated_bytes(int64_t bytes, int decimals) {
    static const char *const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    string out;
    // Small values are written as whole numbers whatever decimals says, and negative ones become
    // "0 b".
    if (bytes < 1024) {
        out = decimal_text(bytes < 0 ? 0 : bytes);
        out += " b";
        return out;
    }
    double v = (double)bytes;
    int u = 0;
    // The bound on u keeps the index inside the seven units. For 1536 one division gives 1.5 and u
    // = 1, so three decimals print "1.500 kb".
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    out.sprintf("%.*f %s", decimals, v, units[u]);
    return out;
}

// "undefined" or "unlimited" for the special values; null otherwise.
const char *special_limit(int64_t limit) {
    // A limit of 0 is neither special value and is printed as a number.
    if (limit < 0) return "undefined";
    if (limit >= CV_RLIM_INFINITY) return "unlimited";
    return nullptr;
}

}  // namespace

string AbbreviatedByteFormat2(int64_t bytes) { return abbreviated_bytes(bytes, 3); }

string AbbreviatedByteFormat3(int64_t bytes) { return abbreviated_bytes(bytes, 1); }

// Replaces what out held and answers the same string, so a call can stand directly in an
// expression.
string &FormatTimeLimit(string &out, int64_t limit) {
    if (const char *s = special_limit(limit)) return out = s;
    out = decimal_text(limit);
    out += " seconds (";
    out += format_time((double)limit);
    out += ")";
    return out;
}

// For example, 2048 gives "2048 bytes (2.000 kb)".
string &FormatByteLimit(string &out, int64_t limit) {
    if (const char *s = special_limit(limit)) return out = s;
    out = decimal_text(limit);
    out += " bytes (";
    out += AbbreviatedByteFormat2(limit);
    out += ")";
    return out;
}

string &FormatUnitLimit(string &out, int64_t limit) {
    if (const char *s = special_limit(limit)) return out = s;
    return out = decimal_text(limit);
}

namespace {
string &pair_of(string &out, int64_t hard, int64_t soft, string &(*one)(string &, int64_t)) {
    // Each formatter overwrites its target, so the two texts are made apart and joined afterwards:
    // a hard limit of 10 with an unset soft one gives "10, undefined" for units.
    string h, s;
    one(h, hard);
    one(s, soft);
    out = h + ", " + s;
    return out;
}
}  // namespace

string &FormatTimeLimits(string &out, int64_t hard, int64_t soft) {
    return pair_of(out, hard, soft, FormatTimeLimit);
}

string &FormatByteLimits(string &out, int64_t hard, int64_t soft) {
    return pair_of(out, hard, soft, FormatByteLimit);
}

string &FormatUnitLimits(string &out, int64_t hard, int64_t soft) {
    return pair_of(out, hard, soft, FormatUnitLimit);
}

// Only soft is ever changed. With hard 100, a soft limit of 200 or -1 becomes 100 and one of 50
// stays; with hard unset, soft is left as it is, even when it is set.
void AdjustSoftLimit64(int64_t &hard, int64_t &soft) {
    if (hard < 0) return;
    if (soft < 0 || soft > hard) soft = hard;
}

void AdjustSoftLimit32(int &hard, int &soft) {
    int64_t h = hard, s = soft;
    AdjustSoftLimit64(h, s);
    // The result is either the old soft or hard, both of which came from an int, so narrowing
    // loses nothing. hard needs no copying back.
    soft = (int)s;
}

void DisplayClusterFiles(Job *job) {
    if (!job) return;
    Vector<string> &in = job->clusterInputFiles();
    for (int i = 0; i < in.size(); ++i)
        dprintfx(D_ALWAYS | D_NOHEADER, " Cluster Input File: %s\n", in[i].chars());
    Vector<string> &out = job->clusterOutputFiles();
    for (int i = 0; i < out.size(); ++i)
        dprintfx(D_ALWAYS | D_NOHEADER, "Cluster Output File: %s\n", out[i].chars());
}
