// The system's own character string (see cvstring.h).
//
// Invariants: the text is inline (capacity INLINE_CAPACITY) or in a heap
// buffer of capacity() + 1 bytes; chars()[length()] == '\0' always;
// length() <= capacity().
#include "cvapi/base/cvstring.h"

#include "cvapi/base/LogBuffer.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

// Just these four characters count as blank, whatever the locale; strip() leaves other control
// characters such as a form feed in place.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Formats an integer into `out` (at least 24 bytes); answers the length.
template <typename T>
int format_signed(char *out, T value) {
    // The longest results fit: 19 digits with a sign, or 20 unsigned digits, plus the terminator.
    char tmp[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the smallest value, whose negation would
    // overflow its own type. For -5 the cast wraps to 2^64 - 5, and subtracting that from 0 gives
    // 5.
    unsigned long long u = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    // The digits come out lowest first, so 120 is stored as "021" and copied out backwards below.
    // The do loop makes 0 yield one digit instead of an empty text.
    do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int len = 0;
    if (value < 0) out[len++] = '-';
    while (n > 0) out[len++] = tmp[--n];
    out[len] = '\0';
    return len;
}

int format_unsigned(char *out, unsigned long long u) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int len = 0;
    while (n > 0) out[len++] = tmp[--n];
    out[len] = '\0';
    return len;
}

int format_double(char *out, size_t size, double value) {
    // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06". snprintf answers the
    // length it wanted, hence the clamp to what fits in `out`.
    int n = snprintf(out, size, "%g", value);
    return n < 0 ? 0 : (n >= (int)size ? (int)size - 1 : n);
}

}  // namespace

// ---------------------------------------------------------------- storage

void string::take_heap(char *p, int len, int cap) {
    // The old buffer must go before the fields are overwritten, since they hold the only pointer
    // to it. Callers copy what they still need first: for an inline string, the writes below land
    // on the text itself. `p` comes from new[] with cap + 1 bytes and passes to this string.
    if (on_heap()) delete[] _u.h.text;
    _u.h.text = p;
    _u.h.len = len;
    _u.h.cap = (unsigned)cap;
    _u.h.mark = HEAP_MARK;
}

// Grows the capacity only; text and length stay the same. A reallocation invalidates pointers
// taken earlier from chars() or text(), so callers fetch them afterwards.
void string::reserve(size_t len) {
    const size_t old_cap = (size_t)capacity();
    if (len <= old_cap) return;
    if (len > (size_t)INT_MAX - 1) abort();  // a string never exceeds int range
    // Doubling keeps repeated appends cheap, and a larger request is met exactly: from capacity
    // 100, asking for 101 gives 200 and asking for 500 gives 500.
    size_t cap = old_cap * 2;
    if (cap < len) cap = len;
    if (cap > (size_t)INT_MAX - 1) cap = (size_t)INT_MAX - 1;
    const int n = length();
    char *p = new char[cap + 1];
    // The extra byte carries the terminator along.
    memcpy(p, chars(), (size_t)n + 1);
    take_heap(p, n, (int)cap);
}

// Replaces the text with `len` bytes, which need no terminator of their own. A heap buffer that is
// large enough is kept, even for a much shorter text.
void string::assign(const char *from, size_t len) {
    if (len > (size_t)capacity()) {
        // Fresh buffer: the old text is not needed (`from` may point into
        // it, so copy before freeing).
        if (len > (size_t)INT_MAX - 1) abort();
        char *p = new char[len + 1];
        memcpy(p, from, len);
        p[len] = '\0';
        take_heap(p, (int)len, (int)len);
        return;
    }
    char *t = text();
    // memmove, because `from` may be a part of this very text, as when a string is assigned its
    // own tail.
    memmove(t, from, len);
    t[len] = '\0';
    set_length((int)len);
}

// ---------------------------------------------------------------- construction

string::string() { reset(); }

// The delegated constructor sets up a valid empty string first, because assign() reads the current
// capacity. A null `from` leaves it empty.
string::string(const char *from) : string() {
    if (from) assign(from, strlen(from));
}

string::string(const char *from, size_t len) : string() {
    if (from) assign(from, len);
}

string::string(const string &other) : string() { assign(other.chars(), (size_t)other.length()); }

string::string(string &&other) noexcept {
    // Copying the raw representation serves both forms: inline text travels with the bytes, and a
    // heap buffer changes owner. The reset of `other` then keeps its destructor from freeing that
    // buffer.
    memcpy(&_u, &other._u, sizeof _u);
    other.reset();
}

// A fresh string is inline, so the digits are written straight into its storage without an
// allocation. The length has to be set separately because assign() is bypassed.
string::string(int value) : string() { set_length(format_signed(_u.s, value)); }
string::string(unsigned value) : string() { set_length(format_unsigned(_u.s, value)); }
string::string(long value) : string() { set_length(format_signed(_u.s, value)); }
string::string(unsigned long value) : string() { set_length(format_unsigned(_u.s, value)); }
string::string(long long value) : string() { set_length(format_signed(_u.s, value)); }
string::string(unsigned long long value) : string() { set_length(format_unsigned(_u.s, value)); }

string::string(double value) : string() {
    char tmp[64];
    int n = format_double(tmp, sizeof tmp, value);
    assign(tmp, (size_t)n);
}

string::~string() {
    if (on_heap()) delete[] _u.h.text;
}

string &string::operator=(const string &other) {
    if (this != &other) assign(other.chars(), (size_t)other.length());
    return *this;
}

string &string::operator=(string &&other) noexcept {
    // Without this test a self-move would free the buffer and then keep a pointer to it.
    if (this == &other) return *this;
    if (on_heap()) delete[] _u.h.text;
    memcpy(&_u, &other._u, sizeof _u);
    other.reset();
    return *this;
}

string &string::operator=(const char *from) {
    if (from)
        assign(from, strlen(from));
    else
        clear();
    return *this;
}

// The capacity is kept, so refilling a cleared string needs no new allocation up to the old size.
void string::clear() {
    text()[0] = '\0';
    set_length(0);
}

// ---------------------------------------------------------------- concatenation

string &string::operator+=(const string &other) {
    // Read before anything changes: in s += s, `other` is this string, and its length must be the
    // old one.
    const size_t n = (size_t)other.length();
    if (n == 0) return *this;
    const int len = length();
    reserve((size_t)len + n);
    char *t = text();
    // After the reserve: other may be this string.
    memmove(t + len, other.chars(), n);
    t[len + (int)n] = '\0';
    set_length(len + (int)n);
    return *this;
}

string &string::operator+=(const char *more) {
    if (!more || !*more) return *this;
    size_t n = strlen(more);
    const int len = length();
    if (more >= chars() && more <= chars() + len) {
        // Appending a fragment of ourselves: copy it before a reallocation.
        string tmp(more, n);
        // `tmp` lies outside this buffer, so the nested call takes the plain path below.
        return *this += tmp;
    }
    reserve((size_t)len + n);
    char *t = text();
    memcpy(t + len, more, n);
    t[len + (int)n] = '\0';
    set_length(len + (int)n);
    return *this;
}

// Appends one character; numeric arguments have overloads of their own that append decimal text.
string &string::operator+=(char c) {
    const int len = length();
    reserve((size_t)len + 1);
    char *t = text();
    t[len] = c;
    t[len + 1] = '\0';
    set_length(len + 1);
    return *this;
}

string &string::operator+=(int value) {
    char tmp[24];
    format_signed(tmp, value);
    return *this += tmp;
}

string &string::operator+=(long value) {
    char tmp[24];
    format_signed(tmp, value);
    return *this += tmp;
}

string &string::operator+=(long long value) {
    char tmp[24];
    format_signed(tmp, value);
    return *this += tmp;
}

string &string::operator+=(unsigned value) {
    char tmp[24];
    format_unsigned(tmp, value);
    return *this += tmp;
}

string &string::operator+=(unsigned long value) {
    char tmp[24];
    format_unsigned(tmp, value);
    return *this += tmp;
}

// Uses the same %g form as the constructor from double, so both give the same text for a value.
string &string::operator+=(double value) {
    char tmp[64];
    format_double(tmp, sizeof tmp, value);
    return *this += tmp;
}

string operator+(const string &a, const string &b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string &a, const char *b) {
    string r(a);
    r += b;
    return r;
}

// A null `a` counts as empty, through the constructor.
string operator+(const char *a, const string &b) {
    string r(a);
    r += b;
    return r;
}

// The number is added as decimal text: "job" + 7 gives "job7".
string operator+(const string &a, int value) {
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, long value) {
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, long long value) {
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, unsigned value) {
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, unsigned long value) {
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, double value) {
    string r(a);
    r += value;
    return r;
}

// ---------------------------------------------------------------- formatting

string &string::sprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsprintf(fmt, ap);
    va_end(ap);
    return *this;
}

string &string::vsprintf(const char *fmt, va_list ap) {
    if (!fmt) {
        clear();
        return *this;
    }
    // The arguments may point into this string: the text is formatted
    // apart first (the log buffer's formatting, quick for plain %s and %d).
    LogBuffer text;
    text.vformat(fmt, ap);
    // Replaces the old text, never appends to it. As the result was built apart,
    // s.sprintf("%s.old", s.chars()) works.
    assign(text.data(), text.size());
    return *this;
}

// ---------------------------------------------------------------- editing

string &string::strip() {
    const int len = length();
    char *t = text();
    int b = 0, e = len;
    while (b < e && is_blank(t[b])) ++b;
    while (e > b && is_blank(t[e - 1])) --e;
    if (b > 0 || e < len) {
        // Source and target can overlap. For "  ab " b is 2 and e is 4, so two bytes move to the
        // front; an all-blank text ends with b == e and becomes empty.
        memmove(t, t + b, (size_t)(e - b));
        t[e - b] = '\0';
        set_length(e - b);
    }
    return *this;
}

// Replaces matches from left to right without overlap and answers their number; inserted text is
// not searched again. The result is built in a second string, so `from` and `to` may point into
// this one.
int string::replace(const char *from, const char *to) {
    const int len = length();
    if (!from || !*from || len == 0) return 0;
    if (!to) to = "";
    size_t flen = strlen(from), tlen = strlen(to);
    int count = 0;
    for (const char *p = strstr(chars(), from); p; p = strstr(p + flen, from)) ++count;
    if (count == 0) return 0;
    string out;
    // The exact final size: "a.b.c" with "." replaced by "::" needs 5 - 2 + 4 = 7. Since nothing
    // grows `out` after this, the pointer taken next stays valid through the raw copies.
    out.reserve((size_t)len - (size_t)count * flen + (size_t)count * tlen);
    char *o = out.text();
    size_t olen = 0;
    const char *src = chars();
    for (const char *p = strstr(src, from); p; p = strstr(src, from)) {
        size_t keep = (size_t)(p - src);
        memcpy(o + olen, src, keep);
        olen += keep;
        memcpy(o + olen, to, tlen);
        olen += tlen;
        src = p + flen;
    }
    size_t rest = strlen(src);
    memcpy(o + olen, src, rest);
    olen += rest;
    o[olen] = '\0';
    // The copies went around the string's own methods, so the length must be recorded before the
    // move.
    out.set_length((int)olen);
    *this = static_cast<string &&>(out);
    return count;
}

// Cuts at the last `c`, dropping it and what follows: "a.b.c" with '.' becomes "a.b". Without a
// match the text is unchanged.
string &string::strtrunc(char c) {
    char *t = text();
    for (int i = length() - 1; i >= 0; --i) {
        if (t[i] == c) {
            t[i] = '\0';
            set_length(i);
            break;
        }
    }
    return *this;
}

// Cuts at the n-th `c` counted from the front: "a.b.c" with '.' and n = 1 becomes "a". With fewer
// than n matches nothing changes.
string &string::strcut(char c, int n) {
    if (n <= 0) return *this;
    int seen = 0;
    char *t = text();
    const int len = length();
    for (int i = 0; i < len; ++i) {
        if (t[i] == c && ++seen == n) {
            t[i] = '\0';
            set_length(i);
            break;
        }
    }
    return *this;
}

// Pads with blanks on the right up to `width`; a longer text is not cut.
string &string::margin(int width) {
    const int len = length();
    if (width <= len) return *this;
    reserve((size_t)width);
    char *t = text();
    memset(t + len, ' ', (size_t)(width - len));
    t[width] = '\0';
    set_length(width);
    return *this;
}

string &string::tolower() {
    char *t = text();
    // The cast matters because the C function is undefined for negative values other than EOF,
    // which a plain char above 127 may be. The :: selects that function over this member.
    for (int i = 0, n = length(); i < n; ++i) t[i] = (char)::tolower((unsigned char)t[i]);
    return *this;
}

string &string::toupper() {
    char *t = text();
    for (int i = 0, n = length(); i < n; ++i) t[i] = (char)::toupper((unsigned char)t[i]);
    return *this;
}

string string::substr(int start, int count) const {
    if (start < 0) start = 0;
    const int len = length();
    if (start >= len) return string();
    int avail = len - start;
    // A negative count means the rest, and a count too large is cut down: substr(4, 10) of
    // "abcdef" gives "ef".
    if (count < 0 || count > avail) count = avail;
    return string(chars() + start, (size_t)count);
}

int string::find(char c, int from) const {
    if (from < 0) from = 0;
    const char *t = chars();
    for (int i = from, n = length(); i < n; ++i)
        if (t[i] == c) return i;
    return -1;
}

int string::find(const char *text, int from) const {
    if (!text) return -1;
    if (from < 0) from = 0;
    // Starting exactly at the end is allowed; the search then sees an empty text, in which only an
    // empty `text` is found.
    if (from > length()) return -1;
    const char *p = strstr(chars() + from, text);
    return p ? (int)(p - chars()) : -1;
}

bool string::starts_with(const char *prefix) const {
    if (!prefix) return true;
    size_t n = strlen(prefix);
    return n <= (size_t)length() && memcmp(chars(), prefix, n) == 0;
}

bool string::ends_with(const char *suffix) const {
    if (!suffix) return true;
    size_t n = strlen(suffix);
    const size_t len = (size_t)length();
    // The length test must come first, as len - n would wrap around for a suffix longer than the
    // text.
    return n <= len && memcmp(chars() + len - n, suffix, n) == 0;
}

// ---------------------------------------------------------------- numbers

int string::isint() const {
    const char *t = chars();
    const int len = length();
    int i = 0;
    if (i < len && (t[i] == '-' || t[i] == '+')) ++i;
    // A sign alone, like an empty text, is not a number. The size of the number is not checked, so
    // a 1 here does not mean that toint() can represent it.
    if (i >= len) return 0;
    for (; i < len; ++i)
        if (t[i] < '0' || t[i] > '9') return 0;
    return 1;
}

int string::toint() const {
    long long v = toint64();
    // Out-of-range values are clamped, not wrapped: "3000000000" gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// strtoll reads as far as the digits go: "12ab" gives 12 and "abc" gives 0, so isint() is needed
// to tell a real 0 from no number.
long long string::toint64() const { return strtoll(chars(), nullptr, 10); }

// ---------------------------------------------------------------- comparison

int string::cmp(const string &other) const { return strcmp(chars(), other.chars()); }

int string::cmp(const char *other) const { return strcmp(chars(), other ? other : ""); }

int string::icmp(const char *other) const { return stricmp(chars(), other); }

unsigned string::hash() const {
    unsigned h = 0;
    const char *t = chars();
    // Unsigned overflow simply wraps. "ab" gives 97 * 5 + 98 = 583; the cast keeps the result
    // independent of whether char is signed.
    for (int i = 0, n = length(); i < n; ++i) h = h * 5 + (unsigned char)t[i];
    return h;
}

// ---------------------------------------------------------------- C texts

int strcmpx(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : ""); }

// Null compares equal to an empty text; icmp() relies on this.
int stricmp(const char *a, const char *b) { return strcasecmp(a ? a : "", b ? b : ""); }

char *strdupx(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    // Allocated with new[], so the caller must release the copy with delete[], not free().
    char *p = new char[n + 1];
    memcpy(p, text, n + 1);
    return p;
}
