// The system's own character string (see cvstring.h).
//
// Invariants: _text points at _buf (capacity INLINE_CAPACITY) or at a heap
// buffer of _cap + 1 bytes; _text[_len] == '\0' always; _len <= _cap.
#include "cvapi/base/cvstring.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Formats an integer into `out` (at least 24 bytes); answers the length.
template <typename T>
int format_signed(char *out, T value)
{
    char tmp[24];
    int n = 0;
    unsigned long long u = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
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

int format_unsigned(char *out, unsigned long long u)
{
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

int format_double(char *out, size_t size, double value)
{
    int n = snprintf(out, size, "%g", value);
    return n < 0 ? 0 : (n >= (int)size ? (int)size - 1 : n);
}

}  // namespace

// ---------------------------------------------------------------- storage

void string::reserve(size_t len)
{
    if (len <= (size_t)_cap) return;
    if (len > (size_t)INT_MAX - 1) abort();  // a string never exceeds int range
    size_t cap = (size_t)_cap * 2;
    if (cap < len) cap = len;
    if (cap > (size_t)INT_MAX - 1) cap = (size_t)INT_MAX - 1;
    char *p = new char[cap + 1];
    memcpy(p, _text, (size_t)_len + 1);
    if (_text != _buf) delete[] _text;
    _text = p;
    _cap = (int)cap;
}

void string::assign(const char *text, size_t len)
{
    if (len > (size_t)_cap) {
        // Fresh buffer: the old text is not needed (text may point into it,
        // so copy before freeing).
        if (len > (size_t)INT_MAX - 1) abort();
        char *p = new char[len + 1];
        memcpy(p, text, len);
        if (_text != _buf) delete[] _text;
        _text = p;
        _cap = (int)len;
    } else {
        memmove(_text, text, len);
    }
    _text[len] = '\0';
    _len = (int)len;
}

// ---------------------------------------------------------------- construction

string::string() : _text(_buf), _len(0), _cap(INLINE_CAPACITY) { _buf[0] = '\0'; }

string::string(const char *text) : string()
{
    if (text) assign(text, strlen(text));
}

string::string(const char *text, size_t len) : string()
{
    if (text) assign(text, len);
}

string::string(const string &other) : string() { assign(other._text, (size_t)other._len); }

string::string(string &&other) noexcept : _text(_buf), _len(other._len), _cap(INLINE_CAPACITY)
{
    if (other._text != other._buf) {
        _text = other._text;
        _cap = other._cap;
        other._text = other._buf;
        other._cap = INLINE_CAPACITY;
    } else {
        memcpy(_buf, other._buf, (size_t)other._len + 1);
    }
    other._len = 0;
    other._buf[0] = '\0';
}

string::string(int value) : string() { _len = format_signed(_buf, value); }
string::string(unsigned value) : string() { _len = format_unsigned(_buf, value); }
string::string(long value) : string() { _len = format_signed(_buf, value); }
string::string(unsigned long value) : string() { _len = format_unsigned(_buf, value); }
string::string(long long value) : string() { _len = format_signed(_buf, value); }
string::string(unsigned long long value) : string() { _len = format_unsigned(_buf, value); }

string::string(double value) : string()
{
    char tmp[64];
    int n = format_double(tmp, sizeof tmp, value);
    assign(tmp, (size_t)n);
}

string::~string()
{
    if (_text != _buf) delete[] _text;
}

string &string::operator=(const string &other)
{
    if (this != &other) assign(other._text, (size_t)other._len);
    return *this;
}

string &string::operator=(string &&other) noexcept
{
    if (this == &other) return *this;
    if (other._text != other._buf) {
        if (_text != _buf) delete[] _text;
        _text = other._text;
        _cap = other._cap;
        _len = other._len;
        other._text = other._buf;
        other._cap = INLINE_CAPACITY;
    } else {
        // other's text fits in the inline buffer, so it fits in ours too.
        memcpy(_text, other._buf, (size_t)other._len + 1);
        _len = other._len;
    }
    other._len = 0;
    other._buf[0] = '\0';
    return *this;
}

string &string::operator=(const char *text)
{
    if (text)
        assign(text, strlen(text));
    else
        clear();
    return *this;
}

void string::clear()
{
    _len = 0;
    _text[0] = '\0';
}

// ---------------------------------------------------------------- concatenation

string &string::operator+=(const string &other)
{
    size_t n = (size_t)other._len;
    if (n == 0) return *this;
    if (&other == this) {
        reserve((size_t)_len * 2);
        memcpy(_text + _len, _text, n);
    } else {
        reserve((size_t)_len + n);
        memcpy(_text + _len, other._text, n);
    }
    _len += (int)n;
    _text[_len] = '\0';
    return *this;
}

string &string::operator+=(const char *text)
{
    if (!text || !*text) return *this;
    size_t n = strlen(text);
    if (text >= _text && text <= _text + _len) {
        // Appending a fragment of ourselves: copy it before a reallocation.
        string tmp(text, n);
        return *this += tmp;
    }
    reserve((size_t)_len + n);
    memcpy(_text + _len, text, n);
    _len += (int)n;
    _text[_len] = '\0';
    return *this;
}

string &string::operator+=(char c)
{
    reserve((size_t)_len + 1);
    _text[_len++] = c;
    _text[_len] = '\0';
    return *this;
}

string &string::operator+=(int value)
{
    char tmp[24];
    format_signed(tmp, value);
    return *this += tmp;
}

string &string::operator+=(long value)
{
    char tmp[24];
    format_signed(tmp, value);
    return *this += tmp;
}

string &string::operator+=(long long value)
{
    char tmp[24];
    format_signed(tmp, value);
    return *this += tmp;
}

string &string::operator+=(unsigned value)
{
    char tmp[24];
    format_unsigned(tmp, value);
    return *this += tmp;
}

string &string::operator+=(unsigned long value)
{
    char tmp[24];
    format_unsigned(tmp, value);
    return *this += tmp;
}

string &string::operator+=(double value)
{
    char tmp[64];
    format_double(tmp, sizeof tmp, value);
    return *this += tmp;
}

string operator+(const string &a, const string &b)
{
    string r(a);
    r += b;
    return r;
}

string operator+(const string &a, const char *b)
{
    string r(a);
    r += b;
    return r;
}

string operator+(const char *a, const string &b)
{
    string r(a);
    r += b;
    return r;
}

string operator+(const string &a, int value)
{
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, long value)
{
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, long long value)
{
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, unsigned value)
{
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, unsigned long value)
{
    string r(a);
    r += value;
    return r;
}

string operator+(const string &a, double value)
{
    string r(a);
    r += value;
    return r;
}

// ---------------------------------------------------------------- formatting

string &string::sprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsprintf(fmt, ap);
    va_end(ap);
    return *this;
}

string &string::vsprintf(const char *fmt, va_list ap)
{
    if (!fmt) {
        clear();
        return *this;
    }
    // The arguments may point into this string: format into a fresh buffer
    // when the text is on the heap or might not fit.
    char local[256];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(local, sizeof local, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        clear();
        return *this;
    }
    if ((size_t)n < sizeof local) {
        assign(local, (size_t)n);
        return *this;
    }
    char *big = new char[(size_t)n + 1];
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    if (_text != _buf) delete[] _text;
    _text = big;
    _len = n;
    _cap = n;
    return *this;
}

// ---------------------------------------------------------------- editing

string &string::strip()
{
    int b = 0, e = _len;
    while (b < e && is_blank(_text[b])) ++b;
    while (e > b && is_blank(_text[e - 1])) --e;
    if (b > 0 || e < _len) {
        memmove(_text, _text + b, (size_t)(e - b));
        _len = e - b;
        _text[_len] = '\0';
    }
    return *this;
}

int string::replace(const char *from, const char *to)
{
    if (!from || !*from || _len == 0) return 0;
    if (!to) to = "";
    size_t flen = strlen(from), tlen = strlen(to);
    int count = 0;
    for (const char *p = strstr(_text, from); p; p = strstr(p + flen, from)) ++count;
    if (count == 0) return 0;
    string out;
    out.reserve((size_t)_len - (size_t)count * flen + (size_t)count * tlen);
    const char *src = _text;
    for (const char *p = strstr(src, from); p; p = strstr(src, from)) {
        size_t keep = (size_t)(p - src);
        memcpy(out._text + out._len, src, keep);
        out._len += (int)keep;
        memcpy(out._text + out._len, to, tlen);
        out._len += (int)tlen;
        src = p + flen;
    }
    size_t rest = strlen(src);
    memcpy(out._text + out._len, src, rest);
    out._len += (int)rest;
    out._text[out._len] = '\0';
    *this = static_cast<string &&>(out);
    return count;
}

string &string::strtrunc(char c)
{
    for (int i = _len - 1; i >= 0; --i) {
        if (_text[i] == c) {
            _len = i;
            _text[i] = '\0';
            break;
        }
    }
    return *this;
}

string &string::strcut(char c, int n)
{
    if (n <= 0) return *this;
    int seen = 0;
    for (int i = 0; i < _len; ++i) {
        if (_text[i] == c && ++seen == n) {
            _len = i;
            _text[i] = '\0';
            break;
        }
    }
    return *this;
}

string &string::margin(int width)
{
    if (width <= _len) return *this;
    reserve((size_t)width);
    memset(_text + _len, ' ', (size_t)(width - _len));
    _len = width;
    _text[_len] = '\0';
    return *this;
}

string &string::tolower()
{
    for (int i = 0; i < _len; ++i) _text[i] = (char)::tolower((unsigned char)_text[i]);
    return *this;
}

string &string::toupper()
{
    for (int i = 0; i < _len; ++i) _text[i] = (char)::toupper((unsigned char)_text[i]);
    return *this;
}

string string::substr(int start, int count) const
{
    if (start < 0) start = 0;
    if (start >= _len) return string();
    int avail = _len - start;
    if (count < 0 || count > avail) count = avail;
    return string(_text + start, (size_t)count);
}

int string::find(char c, int from) const
{
    if (from < 0) from = 0;
    for (int i = from; i < _len; ++i)
        if (_text[i] == c) return i;
    return -1;
}

int string::find(const char *text, int from) const
{
    if (!text) return -1;
    if (from < 0) from = 0;
    if (from > _len) return -1;
    const char *p = strstr(_text + from, text);
    return p ? (int)(p - _text) : -1;
}

bool string::starts_with(const char *prefix) const
{
    if (!prefix) return true;
    size_t n = strlen(prefix);
    return n <= (size_t)_len && memcmp(_text, prefix, n) == 0;
}

bool string::ends_with(const char *suffix) const
{
    if (!suffix) return true;
    size_t n = strlen(suffix);
    return n <= (size_t)_len && memcmp(_text + _len - n, suffix, n) == 0;
}

// ---------------------------------------------------------------- numbers

int string::isint() const
{
    int i = 0;
    if (i < _len && (_text[i] == '-' || _text[i] == '+')) ++i;
    if (i >= _len) return 0;
    for (; i < _len; ++i)
        if (_text[i] < '0' || _text[i] > '9') return 0;
    return 1;
}

int string::toint() const
{
    long long v = toint64();
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

long long string::toint64() const
{
    return strtoll(_text, nullptr, 10);
}

// ---------------------------------------------------------------- comparison

int string::cmp(const string &other) const { return strcmp(_text, other._text); }

int string::cmp(const char *other) const { return strcmp(_text, other ? other : ""); }

int string::icmp(const char *other) const { return stricmp(_text, other); }

unsigned string::hash() const
{
    unsigned h = 0;
    for (int i = 0; i < _len; ++i) h = h * 5 + (unsigned char)_text[i];
    return h;
}

// ---------------------------------------------------------------- C texts

int strcmpx(const char *a, const char *b)
{
    return strcmp(a ? a : "", b ? b : "");
}

int stricmp(const char *a, const char *b)
{
    return strcasecmp(a ? a : "", b ? b : "");
}

char *strdupx(const char *text)
{
    if (!text) return nullptr;
    size_t n = strlen(text);
    char *p = new char[n + 1];
    memcpy(p, text, n + 1);
    return p;
}
