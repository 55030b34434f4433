#include "cvapi/base/LogBuffer.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

LogBuffer::~LogBuffer() {
    if (_p != _inline) free(_p);
}

void LogBuffer::grow(size_t need) {
    // need: bytes of text to hold, without the terminator.
    if (need + 1 <= _cap) return;
    size_t cap = _cap * 2;
    if (cap < need + 1) cap = need + 1;
    char *p;
    if (_p == _inline) {
        p = static_cast<char *>(malloc(cap));
        if (!p) abort();
        memcpy(p, _inline, _len + 1);
    } else {
        p = static_cast<char *>(realloc(_p, cap));
        if (!p) abort();
    }
    _p = p;
    _cap = cap;
}

void LogBuffer::append(const char *text, size_t len) {
    grow(_len + len);
    memcpy(_p + _len, text, len);
    _len += len;
    _p[_len] = '\0';
}

void LogBuffer::append(const char *text) {
    if (text) append(text, strlen(text));
}

namespace {

// One conversion of a format the buffer formats by itself: "%s", "%d",
// "%ld" or "%lld", plain or numbered ("%2$s"), without flags, width or
// precision.
struct Conversion {
    char kind;   // 's', 'd' or '%'
    int longs;   // 0, 1 or 2 'l's before a 'd'
    size_t at;   // where the '%' is
    size_t end;  // just past the conversion
};

// The conversions of `fmt` in order, when every one is of that simple kind
// and the arguments come in the order given: all plain, or all numbered 1,
// 2, 3 ... each once. Messages of the catalog are mostly such (a listing
// prints many of them); anything else is the C library's.
bool simple_conversions(const char *fmt, Conversion *out, int room, int &count) {
    count = 0;
    int numbered = -1;  // unknown, 0 plain, 1 numbered
    int next = 1;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') continue;
        if (count == room) return false;
        Conversion &c = out[count++];
        c.at = static_cast<size_t>(p - fmt);
        const char *q = p + 1;
        if (*q == '%') {
            c.kind = '%';
            c.longs = 0;
            c.end = static_cast<size_t>(q + 1 - fmt);
            p = q;
            continue;
        }
        int index = 0;
        const char *d = q;
        while (*d >= '0' && *d <= '9' && index < 1000) index = index * 10 + (*d++ - '0');
        const bool has_index = d != q && *d == '$';
        if (d != q && !has_index) return false;  // a width
        if (numbered >= 0 && numbered != (has_index ? 1 : 0)) return false;
        numbered = has_index ? 1 : 0;
        if (has_index) {
            if (index != next) return false;
            ++next;
            q = d + 1;
        }
        c.longs = 0;
        while (*q == 'l' && c.longs < 2) {
            ++c.longs;
            ++q;
        }
        if (*q == 'd')
            c.kind = 'd';
        else if (*q == 's' && c.longs == 0)
            c.kind = 's';
        else
            return false;
        c.end = static_cast<size_t>(q + 1 - fmt);
        p = q;
    }
    return true;
}

// The decimal text of v into the end of buf; where it starts.
char *decimal(char *end, long long v) {
    unsigned long long u =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char *p = end;
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    return p;
}

}  // namespace

void LogBuffer::vformat(const char *fmt, va_list ap) {
    if (!fmt) return;
    Conversion conv[16];
    int count = 0;
    if (simple_conversions(fmt, conv, 16, count)) {
        size_t from = 0;
        for (int i = 0; i < count; ++i) {
            const Conversion &c = conv[i];
            append(fmt + from, c.at - from);
            from = c.end;
            if (c.kind == '%') {
                append("%", 1);
            } else if (c.kind == 's') {
                const char *text = va_arg(ap, const char *);
                append(text ? text : "(null)");
            } else {
                long long v = c.longs == 0   ? va_arg(ap, int)
                              : c.longs == 1 ? va_arg(ap, long)
                                             : va_arg(ap, long long);
                char digits[24];
                char *start = decimal(digits + sizeof digits, v);
                append(start, static_cast<size_t>(digits + sizeof digits - start));
            }
        }
        append(fmt + from, strlen(fmt + from));
        return;
    }
    va_list again;
    va_copy(again, ap);
    size_t room = _cap - _len;
    int n = vsnprintf(_p + _len, room, fmt, ap);
    if (n < 0) {
        // An encoding error: keep what was there.
        _p[_len] = '\0';
        va_end(again);
        return;
    }
    if ((size_t)n >= room) {
        grow(_len + (size_t)n);
        vsnprintf(_p + _len, _cap - _len, fmt, again);
    }
    _len += (size_t)n;
    va_end(again);
}

namespace {
// The header's process and thread ids, taken once per thread (a system
// call each otherwise); a fork makes the child's threads take them again.
std::atomic<int> g_fork_generation{0};
void forked_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
struct HeaderIds {
    int generation = -1;
    long pid = 0;
    long tid = 0;
};
thread_local HeaderIds t_ids;

const HeaderIds &header_ids() {
    static const int registered = pthread_atfork(nullptr, nullptr, forked_child);
    (void)registered;
    const int gen = g_fork_generation.load(std::memory_order_relaxed);
    if (t_ids.generation != gen) {
        t_ids.pid = (long)getpid();
        t_ids.tid = (long)syscall(SYS_gettid);
        t_ids.generation = gen;
    }
    return t_ids;
}
}  // namespace

void LogBuffer::header() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char h[96];
    int n =
        snprintf(h, sizeof h, "%02d/%02d %02d:%02d:%02d.%03ld [%ld:%ld] ", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L, header_ids().pid, header_ids().tid);
    if (n > 0) append(h, (size_t)n < sizeof h ? (size_t)n : sizeof h - 1);
}
