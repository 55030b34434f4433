// Logging: one log per program, categories as 64-bit flags.
//
//   dprintfx(D_ALWAYS, "fmt", ...)                      plain message
//   dprintfx(D_NLS|D_x, set, number, "default", ...)    catalog message;
//       the catalog text for (set, number) is used when a catalog is loaded,
//       otherwise the default; positional arguments ("%1$s") are allowed.
//
// A message is written when D_ALWAYS is among its flags or when any of its
// category bits (everything but D_NOHEADER, D_NLS and D_TERMLOG) is enabled.
// Formatting happens only then, so a disabled category costs one test.
#ifndef CVAPI_BASE_DPRINTF_H
#define CVAPI_BASE_DPRINTF_H

#include <atomic>
#include <cstdarg>
#include <cstdint>

typedef unsigned long long dflags_t;

#define D_ALWAYS 0x1ULL
#define D_NOHEADER 0x2ULL
#define D_TERMLOG 0x4ULL
#define D_DAEMON 0x8ULL
#define D_THREAD 0x10ULL
#define D_LOCKING 0x20ULL
#define D_STREAM 0x40ULL
#define D_NLS 0x80ULL
#define D_SYSCALLS 0x100ULL
#define D_CKPT 0x200ULL
#define D_XDR 0x400ULL
#define D_SDO 0x400ULL
#define D_MALLOC 0x800ULL
#define D_LOAD 0x1000ULL
#define D_EXPR 0x2000ULL
#define D_PROC 0x4000ULL
#define D_JOB 0x8000ULL
#define D_MACHINE 0x10000ULL
#define D_FULLDEBUG 0x20000ULL
#define D_FILES 0x40000ULL
#define D_STANZAS 0x80000ULL
#define D_NEGOTIATE 0x100000ULL
#define D_SCHEDD 0x100000ULL
#define D_STARTD 0x100000ULL
#define D_STARTER 0x100000ULL
#define D_GUI_DEBUG 0x100000ULL
#define D_HIERARCHICAL 0x200000ULL
#define D_DEVELOPMENT 0x400000ULL
#define D_SWITCH 0x800000ULL
#define D_SPOOL 0x1000000ULL
#define D_ADAPTER 0x2000000ULL
#define D_QUEUE 0x4000000ULL
#define D_KERNEL 0x8000000ULL
#define D_AFS 0x10000000ULL
#define D_ACCOUNT 0x20000000ULL
#define D_SECURITY 0x40000000ULL
#define D_DCE 0x40000000ULL
#define D_SEVERE 0x80000000ULL
#define D_RESERVATION 0x100000000ULL
#define D_REFCOUNT 0x200000000ULL
#define D_RESOURCE 0x400000000ULL
#define D_TESSEL 0x800000000ULL
#define D_PCRED 0x1000000000ULL
#define D_FAIRSHARE 0x2000000000ULL
#define D_LXCPUAFNT 0x4000000000ULL
#define D_ACCOUNT_DETAIL 0x8000000000ULL
#define D_VELQUON 0x10000000000ULL
#define D_PERF 0x20000000000ULL
#define D_PERF_DETAIL 0x40000000000ULL
#define D_SANDBOX 0x2000000000000000ULL
#define D_RESERVED1 0x4000000000000000ULL
#define D_RESERVED2 0x8000000000000000ULL

// Where messages go (log file, categories, maximum size, rotation) is the
// default printer's business: see cvapi/base/Printer.h.

class string;

// Writes a message (see above).
void dprintfx(dflags_t flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Catalog message: set and number of the message catalog, then the default
// text used when no catalog provides one.
void dprintfx(dflags_t flags, int set, int number, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vdprintfx(dflags_t flags, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void vdprintfx(dflags_t flags, int set, int number, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// A catalog message printed from one place again and again (a listing's
// lines): its text is looked up in the catalog and split once, at its first
// print and again after the catalog changes, so that a print through a
// batch (Printer::beginBatch) only copies its pieces. Prints as
// dprintfx(flags, set, number, text, ...) would. Made once per place and
// kept (a function's static); several threads may print through one.
class CvMsgLine {
  public:
    struct Split;
    CvMsgLine(int set, int number, const char *text) : _set(set), _number(number), _text(text) {}
    CvMsgLine(const CvMsgLine &) = delete;
    CvMsgLine &operator=(const CvMsgLine &) = delete;
    void print(dflags_t flags, ...);
    int set() const { return _set; }
    int number() const { return _number; }
    const char *text() const { return _text; }
    // The split text for the catalog texts named `texts`, made when the
    // one kept was made for others.
    const Split &split(const void *texts);

  private:
    const int _set, _number;
    const char *const _text;
    std::atomic<const Split *> _split{nullptr};
};

// Prints a catalog line given as CV_CAT(set, number, text) with its
// arguments through a CvMsgLine of its own place; the compiler checks the
// arguments against the text as for dprintfx.
#ifndef CV_CAT
#define CV_CAT(set, number, text) set, number, text
#endif
#define CV_LINE(flags, catalog, ...)                    \
    do {                                                \
        static CvMsgLine cv_line_(catalog);             \
        if (0) dprintfx(flags, catalog, ##__VA_ARGS__); \
        cv_line_.print(flags, ##__VA_ARGS__);           \
    } while (0)

// Formats a message into `buf` (replacing its text) whatever categories are
// enabled: texts for users and replies. The header is included unless the
// flags carry D_NOHEADER; the catalog form works as dprintfx's. Answers buf.
string &dprintfToBuf(string &buf, dflags_t flags, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
string &dprintfToBuf(string &buf, dflags_t flags, int set, int number, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
string &vdprintfToBuf(string &buf, dflags_t flags, int set, int number, const char *fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));

// The program's name for message prefixes (default: the name it was run
// under); set once at start-up by the process framework.
const char *dprintf_command();
void dprintf_set_command(const char *name);

// 1 when a message with these flags would be written.
int dprintf_flag_is_set(dflags_t flags);

#endif
