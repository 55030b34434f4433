// Printer: where the log messages of this process go.
//
// The process has a default printer (Printer::defPrinter()) through which
// dprintfx writes. At start it is the process printer: enabled flags
// D_ALWAYS, output standard error. A daemon points it at its log file:
//
//   Printer *p = Printer::defPrinter();
//   p->init_log("/var/cv/log/NegotiatorLog", D_ALWAYS | D_LOCKING,
//               64 * 1024 * 1024, 0);             // path, flags, max size, truncate
//   p->set_debug_flags("D_LOCKING D_FULLDEBUG");   // from configuration text
//
// A message is written when it carries D_ALWAYS or any category bit that is
// enabled on the printer. Each message is one write(2) on the output, under
// the printer's mutex, so the lines of concurrent threads never mix. When a
// log file with a maximum size is set and a message would take the file over
// that size, the file is renamed to "<name>.old" (replacing an older one) and
// a fresh file is opened. D_TERMLOG copies the message to standard error as
// well.
//
// Commands may build printers of their own over an open descriptor (their
// standard output) or an output object (PrinterObj, for example the
// commands' PrinterToFile, cvapi/api/CvPrinters.h) and make one the default
// with setDefPrinter. A printer must stay alive while it is the default and
// until no thread still prints through it; setDefPrinter(null) silences the
// process. Printers are reference counted: get_ref/rel_ref, and the last
// rel_ref deletes the printer (a printer nobody referenced is deleted by
// its owner as before).
#ifndef CVAPI_BASE_PRINTER_H
#define CVAPI_BASE_PRINTER_H

#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"

#include <atomic>
#include <nl_types.h>
#include <cstdarg>
#include <mutex>
#include <string>

// Where a printer built over an output object writes; owned by the
// printer, deleted with it.
class PrinterObj {
  public:
    virtual ~PrinterObj() {}
    // The descriptor written to; -1 writes nothing.
    virtual int fd() const = 0;
};

class Printer {
  public:
    // Writes to standard error; flag word D_ALWAYS.
    Printer();
    // Writes to `fd` (not owned, never closed by the printer).
    explicit Printer(int fd, dflags_t flags = D_ALWAYS);
    // Writes to `out`'s descriptor; takes ownership of `out`.
    Printer(PrinterObj *out, dflags_t flags);
    virtual ~Printer();

    // Reference count (0 at construction). rel_ref deletes the printer when
    // the count reaches 0; both answer the new count.
    int get_ref() { return _refs.fetch_add(1) + 1; }
    int rel_ref();
    PrinterObj *output() const { return _out; }

    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    // The default printer (null after setDefPrinter(null)).
    static Printer *defPrinter();
    static Printer *getDefPrinter() { return defPrinter(); }
    // Makes `p` the default; answers the previous default.
    static Printer *setDefPrinter(Printer *p);
    // The built-in printer the process starts with; never deleted.
    static Printer *processPrinter();

    // ---- categories
    dflags_t debug_flags() const { return _flags.load(std::memory_order_relaxed); }
    // Enables exactly these categories (D_ALWAYS is always honoured).
    void set_debug_flags(dflags_t flags) { _flags.store(flags, std::memory_order_relaxed); }
    // Enables the categories named in `text` ("D_LOCKING D_FULLDEBUG", blank
    // or comma separated, case-insensitive, the "D_" optional; "D_ALWAYS"
    // and the like are accepted). 0 when every word was known, -1 when some
    // was not (the known ones are still applied).
    int set_debug_flags(const char *text);
    // The flag bit of a category name; 0 when unknown.
    static dflags_t flag_by_name(const char *name);
    // 1 when a message with these flags would be written.
    int flag_is_set(dflags_t flags) const {
        if (_disabled.load(std::memory_order_relaxed)) return 0;
        if (flags & D_ALWAYS) return 1;
        return (flags & ~(D_NOHEADER | D_NLS | D_TERMLOG) & debug_flags()) != 0;
    }

    // ---- the log file
    // Opens `path` for appending (emptied first when `truncate_on_open`),
    // mode 0644; messages go there from now on. 0 on success; -1 when it
    // cannot be opened (errno set), the output is then unchanged.
    int set_log_file(const char *path, int truncate_on_open = 0);
    // Back to the printer's initial output (standard error or its fd).
    void close_log_file();
    // Path of the log file; empty when none.
    string log_file() const;
    // Maximum size of the log file in bytes; 0 or less: no limit.
    void set_max_size(long long bytes);
    // The daemon log settings at once: file, categories, maximum size,
    // truncate-on-open. Answers set_log_file's result.
    int init_log(const char *path, dflags_t flags, long long max_size, int truncate_on_open);

    // Opens the message catalog `name` ("corv.cat", found through
    // CV_CATALOG) as the process catalog unless one is open already.
    // `program` and `flags` are accepted for the callers' sake. 0 when a
    // catalog is available afterwards, -1 when messages use their defaults.
    int catalog(const char *name, const char *program, int flags);
    // The process catalog's descriptor for catgets ((nl_catd)-1 when none
    // is open: catgets then answers its default).
    nl_catd catd() const;

    // Output in blocks: with `bytes` > 0 messages are kept until that many
    // are waiting (then written in one write), until flush(), or until the
    // printer goes; 0 writes each message at once again (after a flush).
    void set_buffered(size_t bytes);
    void flush();
    // flush() with its outcome: 0 when held messages were written, -3 when
    // the printer holds none back (unbuffered), -4 when none were waiting.
    int dumpLogsToFile();

    // Stops (and resumes) all output of this printer, e.g. before a child
    // process closes and reassigns descriptors.
    void disablePrint() { _disabled.store(true, std::memory_order_relaxed); }
    void enablePrint() { _disabled.store(false, std::memory_order_relaxed); }

    // ---- writing
    // Formats and writes one message; the caller has tested flag_is_set.
    // `set` < 0: `fmt` is used as is; otherwise the catalog text for
    // (set, number) when there is a fitting one, else `fmt`.
    void vprint(dflags_t flags, int set, int number, const char *fmt, va_list ap);
    // The same for a catalog line kept at its place (see CvMsgLine).
    void vprint(dflags_t flags, CvMsgLine &line, va_list ap);
    // Writes an already formatted message (header added unless D_NOHEADER).
    void print_text(dflags_t flags, const char *text);
    // Messages without a header that the calling thread prints through this
    // printer between beginBatch and endBatch are formatted into one text,
    // written (one write_message) at endBatch, at flush, before any other
    // message of the thread through this printer and whenever 64 KB are
    // waiting: a listing of many short lines pays for the writing once per
    // block. D_TERMLOG messages are not batched. A thread has one batch at
    // a time: beginning one on another printer ends the first.
    void beginBatch();
    void endBatch();

  protected:
    // Writes `len` bytes of a complete message to the output (and to
    // standard error for D_TERMLOG) with one write(2) each. Overridable by
    // printers with another kind of output.
    virtual void write_message(dflags_t flags, const char *text, size_t len);

  private:
    // Writes the calling thread's batch when it is open on this printer.
    void write_batch();
    void rotate_locked(size_t incoming);
    int open_locked(const char *path, int truncate_on_open);

    static std::atomic<Printer *> _default;  // null: see _default_set
    static std::atomic<bool> _default_set;   // false: the process printer

    std::atomic<dflags_t> _flags;
    std::atomic<bool> _disabled{false};
    std::atomic<int> _refs{0};
    PrinterObj *_out = nullptr;  // owned
    mutable std::mutex _mutex;   // guards everything below; leaf lock
    size_t _buffer_limit = 0;    // 0: unbuffered
    std::string _buffer;         // messages not written yet
    int _base_fd;                // output when no log file is set
    int _fd;                     // current output
    bool _own_fd = false;        // _fd is the log file, closed by the printer
    string _path;                // log file, empty when none
    long long _max_size = 0;
    long long _size = 0;  // bytes in the log file
};

#endif
