// LogBuffer: builds one log message (header and text) for the printers and
// for dprintfToBuf. Messages up to about 1 KiB are built without touching
// the heap.
#ifndef CVAPI_BASE_LOGBUFFER_H
#define CVAPI_BASE_LOGBUFFER_H

#include <cstdarg>
#include <cstddef>
#include <cstring>

// A format split into its texts and conversions, for the formats
// LogBuffer formats without the C library: "%s", "%d", "%ld", "%lld" and
// "%%", plain or numbered in order ("%1$s", "%2$d", ...), no flags, width
// or precision. Formatting a split format copies each text and argument.
struct LogFormat {
    enum { kMaxPieces = 12 };
    struct Piece {
        const char *text;  // the text before the conversion (in the format)
        unsigned len;
        char conv;  // 0 none, 's' text, 'i' int, 'l' long, 'q' long long
    };
    int count = 0;
    Piece pieces[kMaxPieces];
    // Splits `fmt` (which must outlive the split); false for a format of
    // another kind or of more pieces.
    bool split(const char *fmt);
};

class LogBuffer {
  public:
    LogBuffer() : _p(_inline), _len(0), _cap(sizeof _inline) { _inline[0] = '\0'; }
    ~LogBuffer();
    LogBuffer(const LogBuffer &) = delete;
    LogBuffer &operator=(const LogBuffer &) = delete;

    // The line header: "MM/DD HH:MM:SS.mmm [pid:tid] " in local time.
    void header();
    void append(const char *text, size_t len) {
        if (_len + len >= _cap) grow(_len + len);
        memcpy(_p + _len, text, len);
        _len += len;
        _p[_len] = '\0';
    }
    void append(const char *text) {
        if (text) append(text, strlen(text));
    }
    // printf-style; `ap` is consumed.
    void vformat(const char *fmt, va_list ap);
    // The same text as vformat of the format that was split (its pieces).
    void vformat(const LogFormat &f, va_list ap) { vformat(f.pieces, f.count, ap); }
    void vformat(const LogFormat::Piece *pieces, int count, va_list ap);

    // Empties the buffer (keeping its room).
    void clear() {
        _len = 0;
        _p[0] = '\0';
    }
    const char *data() const { return _p; }
    size_t size() const { return _len; }

  private:
    void grow(size_t need);
    // vformat for the formats it can do without the C library; false (with
    // part of the text appended) for the others.
    bool simple_format(const char *fmt, va_list ap);

    char *_p;
    size_t _len;
    size_t _cap;
    char _inline[1024];
};

#endif
