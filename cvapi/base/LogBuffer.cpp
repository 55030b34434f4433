#include "cvapi/base/LogBuffer.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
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

namespace {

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

bool LogFormat::split(const char *fmt) {
    // Numbered or plain: not yet known (-1), plain (0), numbered (1); the
    // numbered arguments are taken in the order given, each once.
    int numbered = -1;
    int next = 1;
    count = 0;
    const char *p = fmt;
    for (;;) {
        if (count == kMaxPieces) return false;
        Piece &piece = pieces[count++];
        const char *pc = strchrnul(p, '%');
        piece.text = p;
        piece.len = static_cast<unsigned>(pc - p);
        piece.conv = 0;
        if (!*pc) return true;
        const char *q = pc + 1;
        if (*q == '%') {
            ++piece.len;  // the text and its '%'
            p = q + 1;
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
        int longs = 0;
        while (*q == 'l' && longs < 2) {
            ++longs;
            ++q;
        }
        if (*q == 's' && longs == 0)
            piece.conv = 's';
        else if (*q == 'd')
            piece.conv = longs == 0 ? 'i' : longs == 1 ? 'l' : 'q';
        else
            return false;
        p = q + 1;
    }
}

namespace {

// Copies the first and the last sizeof(W) bytes of n (sizeof(W) <= n <=
// 2 sizeof(W)): the whole of them, in two fixed-size moves.
template <class W>
inline void copy_ends(char *to, const char *from, size_t n) {
    W first, last;
    memcpy(&first, from, sizeof first);
    memcpy(&last, from + n - sizeof last, sizeof last);
    memcpy(to, &first, sizeof first);
    memcpy(to + n - sizeof last, &last, sizeof last);
}

struct Bytes16 {
    uint64_t a, b;
};

// Copies n bytes (a short text mostly) without a call for the short ones;
// never reads past the n bytes.
inline void copy_text(char *to, const char *from, size_t n) {
    if (n > 32)
        memcpy(to, from, n);
    else if (n >= 16)
        copy_ends<Bytes16>(to, from, n);
    else if (n >= 8)
        copy_ends<uint64_t>(to, from, n);
    else if (n >= 4)
        copy_ends<uint32_t>(to, from, n);
    else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

}  // namespace

void LogBuffer::vformat(const LogFormat::Piece *pieces, int count, va_list ap) {
    for (int i = 0; i < count; ++i) {
        const LogFormat::Piece &piece = pieces[i];
        const char *arg = nullptr;
        size_t arg_len = 0;
        char digits[24];
        switch (piece.conv) {
            case 's':
                arg = va_arg(ap, const char *);
                if (!arg) arg = "(null)";
                arg_len = strlen(arg);
                break;
            case 'i':
            case 'l':
            case 'q': {
                const long long v = piece.conv == 'i'   ? va_arg(ap, int)
                                    : piece.conv == 'l' ? va_arg(ap, long)
                                                        : va_arg(ap, long long);
                arg = decimal(digits + sizeof digits, v);
                arg_len = static_cast<size_t>(digits + sizeof digits - arg);
                break;
            }
            default:
                break;
        }
        // The piece's text and its argument, and room for the end.
        const size_t need = _len + piece.len + arg_len;
        if (need >= _cap) grow(need);
        copy_text(_p + _len, piece.text, piece.len);
        copy_text(_p + _len + piece.len, arg, arg_len);
        _len = need;
    }
    _p[_len] = '\0';
}

bool LogBuffer::simple_format(const char *fmt, va_list ap) {
    LogFormat f;
    if (!f.split(fmt)) return false;
    vformat(f, ap);
    return true;
}

void LogBuffer::vformat(const char *fmt, va_list ap) {
    if (!fmt) return;
    {
        // Formatted here when it can be; else what was added goes and the
        // C library formats the message from the arguments' start.
        va_list mine;
        va_copy(mine, ap);
        const size_t start = _len;
        const bool done = simple_format(fmt, mine);
        va_end(mine);
        if (done) return;
        _len = start;
        _p[_len] = '\0';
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
