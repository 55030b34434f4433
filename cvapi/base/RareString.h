// A text that is empty for nearly every object that holds it: one pointer
// (8 bytes, against a string's 24), null while the text is empty, to a
// string made when the text is first set. A queued job and its steps hold
// dozens of such texts (a checkpoint file, a preemption history, a tracker
// program) that only some jobs ever set.
//
// Reading gives a const string& (a shared empty one while unset), so most
// code reads a RareString as it reads a string. Changing it goes through
// assignment, +=, sprintf, clear, or text() for the code that edits the
// string in place. Setting an empty text frees the string.
#ifndef CVAPI_BASE_RARESTRING_H
#define CVAPI_BASE_RARESTRING_H

#include <cstdarg>

#include "cvapi/base/cvstring.h"

class RareString {
  public:
    RareString() = default;
    RareString(const RareString &other) { set(other.get()); }
    RareString(RareString &&other) noexcept : _s(other._s) { other._s = nullptr; }
    RareString(const string &t) { set(t); }
    RareString(const char *t) {
        if (t != nullptr && *t != '\0') _s = new string(t);
    }
    ~RareString() { delete _s; }

    RareString &operator=(const RareString &other) {
        if (this != &other) set(other.get());
        return *this;
    }
    RareString &operator=(RareString &&other) noexcept {
        if (this != &other) {
            delete _s;
            _s = other._s;
            other._s = nullptr;
        }
        return *this;
    }
    RareString &operator=(const string &t) {
        set(t);
        return *this;
    }
    RareString &operator=(const char *t) {
        if (t == nullptr || *t == '\0')
            clear();
        else
            text() = t;
        return *this;
    }

    const string &get() const { return _s != nullptr ? *_s : none(); }
    operator const string &() const { return get(); }
    const char *chars() const { return get().chars(); }
    const char *c_str() const { return get().chars(); }
    int length() const { return _s != nullptr ? _s->length() : 0; }
    int len() const { return length(); }
    bool empty() const { return length() == 0; }
    char operator[](int i) const { return get()[i]; }
    string substr(int start, int count = -1) const { return get().substr(start, count); }
    int find(char c, int from = 0) const { return get().find(c, from); }
    int find(const char *t, int from = 0) const { return get().find(t, from); }
    bool starts_with(const char *prefix) const { return get().starts_with(prefix); }
    bool ends_with(const char *suffix) const { return get().ends_with(suffix); }

    // The string itself, made empty on first use, for editing in place.
    string &text() {
        if (_s == nullptr) _s = new string();
        return *_s;
    }
    void clear() {
        delete _s;
        _s = nullptr;
    }
    template <class T>
    RareString &operator+=(const T &more) {
        text() += more;
        return *this;
    }
    RareString &sprintf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        text().vsprintf(fmt, ap);
        va_end(ap);
        return *this;
    }

  private:
    static const string &none() {
        static const string empty;
        return empty;
    }
    void set(const string &t) {
        if (t.empty())
            clear();
        else if (_s != nullptr)
            *_s = t;
        else
            _s = new string(t);
    }

    string *_s = nullptr;
};

inline bool operator==(const RareString &a, const char *b) { return a.get() == b; }
inline bool operator!=(const RareString &a, const char *b) { return a.get() != b; }
inline bool operator==(const RareString &a, const string &b) { return a.get() == b; }
inline bool operator!=(const RareString &a, const string &b) { return a.get() != b; }
inline bool operator==(const string &a, const RareString &b) { return a == b.get(); }
inline bool operator!=(const string &a, const RareString &b) { return a != b.get(); }
inline bool operator==(const RareString &a, const RareString &b) { return a.get() == b.get(); }
inline bool operator!=(const RareString &a, const RareString &b) { return a.get() != b.get(); }
inline string operator+(const RareString &a, const char *b) { return a.get() + b; }
inline string operator+(const RareString &a, const string &b) { return a.get() + b; }
inline string operator+(const char *a, const RareString &b) { return a + b.get(); }
inline string operator+(const string &a, const RareString &b) { return a + b.get(); }

#endif
