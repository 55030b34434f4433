// The system's own character string. Lives beside std::string: never
// `using namespace std` in a header that includes this.
//
// Texts of up to 23 characters live in the object itself; longer texts in a
// heap buffer owned by the string (freed by the destructor). A string is 24
// bytes: a job or a step holds dozens of them, most short or empty.
#ifndef CVAPI_BASE_CVSTRING_H
#define CVAPI_BASE_CVSTRING_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

class string {
  public:
    enum { INLINE_CAPACITY = 23 };

    string();
    string(const char *text);  // null text gives the empty string
    string(const char *text, size_t len);
    string(const string &other);
    string(string &&other) noexcept;
    explicit string(int value);  // decimal text
    explicit string(unsigned value);
    explicit string(long value);
    explicit string(unsigned long value);
    explicit string(long long value);
    explicit string(unsigned long long value);
    explicit string(double value);  // "%f"-free shortest form ("%g")
    ~string();

    string &operator=(const string &other);
    string &operator=(string &&other) noexcept;
    string &operator=(const char *text);

    string &operator+=(const string &other);
    string &operator+=(const char *text);
    string &operator+=(char c);
    string &operator+=(int value);
    string &operator+=(long value);
    string &operator+=(long long value);
    string &operator+=(unsigned value);
    string &operator+=(unsigned long value);
    string &operator+=(double value);

    const char *chars() const { return on_heap() ? _u.h.text : _u.s; }
    const char *c_str() const { return chars(); }
    operator const char *() const { return chars(); }
    int length() const { return on_heap() ? _u.h.len : INLINE_CAPACITY - _u.s[INLINE_CAPACITY]; }
    int len() const { return length(); }
    bool empty() const { return length() == 0; }
    int capacity() const {
        return on_heap() ? static_cast<int>(_u.h.cap) : static_cast<int>(INLINE_CAPACITY);
    }
    bool on_heap() const { return (_u.h.mark & HEAP_MARK) != 0; }
    char operator[](int i) const { return chars()[i]; }

    void clear();
    // printf-style formatting into this string (replaces the text).
    string &sprintf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    string &vsprintf(const char *fmt, va_list ap);

    // Removes leading and trailing blanks (space, tab, newline, CR).
    string &strip();
    // Replaces every occurrence of `from` by `to`; answers the count.
    int replace(const char *from, const char *to);
    // Cuts at the last occurrence of `c` (the text before it remains);
    // nothing when `c` does not occur.
    string &strtrunc(char c);
    // Keeps the text before the n-th (1-based) occurrence of `c`.
    string &strcut(char c, int n);
    // Pads with blanks on the right to `width` characters.
    string &margin(int width);
    string &tolower();
    string &toupper();
    string substr(int start, int count = -1) const;
    int find(char c, int from = 0) const;  // -1 when absent
    int find(const char *text, int from = 0) const;
    bool starts_with(const char *prefix) const;
    bool ends_with(const char *suffix) const;

    // 1 when the text is an optionally signed decimal integer.
    int isint() const;
    int toint() const;
    long long toint64() const;

    // Comparison: <0, 0, >0 as strcmp; `icmp` ignores case.
    int cmp(const string &other) const;
    int cmp(const char *other) const;
    int icmp(const char *other) const;

    unsigned hash() const;  // h = h * 5 + byte over the text

  private:
    void assign(const char *text, size_t len);
    void reserve(size_t len);
    char *text() { return on_heap() ? _u.h.text : _u.s; }
    // The length becomes n (the caller writes the terminator at text()[n]).
    void set_length(int n) {
        if (on_heap())
            _u.h.len = n;
        else
            _u.s[INLINE_CAPACITY] = static_cast<char>(INLINE_CAPACITY - n);
    }
    // The string takes over `text` (a new[] buffer of cap + 1 bytes holding
    // len characters and the terminator); the heap buffer it had is freed.
    void take_heap(char *text, int len, int cap);
    // Empty and inline, nothing freed.
    void reset() {
        _u.s[0] = '\0';
        _u.s[INLINE_CAPACITY] = static_cast<char>(INLINE_CAPACITY);
    }

    enum { HEAP_MARK = 0x80 };
    // Inline: the text and its terminator in s, and in the last byte the
    // room left (23 - length: 0 for a full buffer, when it is the
    // terminator). On the heap: the buffer, the length and the capacity
    // (characters that fit without the terminator), and HEAP_MARK in the
    // last byte.
    union {
        char s[INLINE_CAPACITY + 1];
        struct {
            char *text;
            int len;
            unsigned cap;
            char unused[INLINE_CAPACITY - 16];
            unsigned char mark;
        } h;
    } _u;
};

string operator+(const string &a, const string &b);
string operator+(const string &a, const char *b);
string operator+(const char *a, const string &b);
string operator+(const string &a, int value);
string operator+(const string &a, long value);
string operator+(const string &a, long long value);
string operator+(const string &a, unsigned value);
string operator+(const string &a, unsigned long value);
string operator+(const string &a, double value);

inline bool operator==(const string &a, const string &b) { return a.cmp(b) == 0; }
inline bool operator==(const string &a, const char *b) { return a.cmp(b) == 0; }
inline bool operator==(const char *a, const string &b) { return b.cmp(a) == 0; }
inline bool operator!=(const string &a, const string &b) { return a.cmp(b) != 0; }
inline bool operator!=(const string &a, const char *b) { return a.cmp(b) != 0; }
inline bool operator!=(const char *a, const string &b) { return b.cmp(a) != 0; }
inline bool operator<(const string &a, const string &b) { return a.cmp(b) < 0; }
inline bool operator>(const string &a, const string &b) { return a.cmp(b) > 0; }
inline bool operator<=(const string &a, const string &b) { return a.cmp(b) <= 0; }
inline bool operator>=(const string &a, const string &b) { return a.cmp(b) >= 0; }

// 0 when equal; a null text compares equal only to another null or to "".
int strcmpx(const char *a, const char *b);
// Case-insensitive strcmp, null-tolerant like strcmpx.
int stricmp(const char *a, const char *b);
// Heap copy (new[]) of the text; null for null.
char *strdupx(const char *text);

#endif
