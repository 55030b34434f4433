// Printer (see Printer.h).
#include "cvapi/base/Printer.h"

#include "cvapi/base/LogBuffer.h"
#include "cvapi/base/MsgCatalog.h"

#include <cerrno>
#include <cstdint>
#include <link.h>
#include <memory>
#include <vector>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<Printer *> Printer::_default{nullptr};
std::atomic<bool> Printer::_default_set{false};

namespace {

struct FlagName {
    const char *name;  // without "D_"
    dflags_t bit;
};

const FlagName kFlagNames[] = {
    {"ALWAYS", D_ALWAYS},
    {"NOHEADER", D_NOHEADER},
    {"TERMLOG", D_TERMLOG},
    {"DAEMON", D_DAEMON},
    {"THREAD", D_THREAD},
    {"LOCKING", D_LOCKING},
    {"STREAM", D_STREAM},
    {"NLS", D_NLS},
    {"SYSCALLS", D_SYSCALLS},
    {"CKPT", D_CKPT},
    {"XDR", D_XDR},
    {"SDO", D_SDO},
    {"MALLOC", D_MALLOC},
    {"LOAD", D_LOAD},
    {"EXPR", D_EXPR},
    {"PROC", D_PROC},
    {"JOB", D_JOB},
    {"MACHINE", D_MACHINE},
    {"FULLDEBUG", D_FULLDEBUG},
    {"FILES", D_FILES},
    {"STANZAS", D_STANZAS},
    {"NEGOTIATE", D_NEGOTIATE},
    {"SCHEDD", D_SCHEDD},
    {"STARTD", D_STARTD},
    {"STARTER", D_STARTER},
    {"GUI_DEBUG", D_GUI_DEBUG},
    {"HIERARCHICAL", D_HIERARCHICAL},
    {"DEVELOPMENT", D_DEVELOPMENT},
    {"SWITCH", D_SWITCH},
    {"SPOOL", D_SPOOL},
    {"ADAPTER", D_ADAPTER},
    {"QUEUE", D_QUEUE},
    {"KERNEL", D_KERNEL},
    {"AFS", D_AFS},
    {"ACCOUNT", D_ACCOUNT},
    {"SECURITY", D_SECURITY},
    {"DCE", D_DCE},
    {"SEVERE", D_SEVERE},
    {"RESERVATION", D_RESERVATION},
    {"REFCOUNT", D_REFCOUNT},
    {"RESOURCE", D_RESOURCE},
    {"TESSEL", D_TESSEL},
    {"PCRED", D_PCRED},
    {"FAIRSHARE", D_FAIRSHARE},
    {"LXCPUAFNT", D_LXCPUAFNT},
    {"ACCOUNT_DETAIL", D_ACCOUNT_DETAIL},
    {"VELQUON", D_VELQUON},
    {"PERF", D_PERF},
    {"PERF_DETAIL", D_PERF_DETAIL},
    {"SANDBOX", D_SANDBOX},
    {"RESERVED1", D_RESERVED1},
    {"RESERVED2", D_RESERVED2},
};

// Writes all of `len` bytes; one write(2) unless the kernel takes less.
// False when the output failed (the caller may have nowhere to say so).
bool write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- default printer

Printer *Printer::processPrinter() {
    // Never destroyed: threads may log while the process exits.
    static Printer *p = []() {
        Printer *pp = new Printer();
        // A child forked while another thread was writing would inherit a
        // locked mutex: hold it across fork so both sides start unlocked.
        pthread_atfork([]() { processPrinter()->_mutex.lock(); }, []() { processPrinter()->_mutex.unlock(); },
                       []() { processPrinter()->_mutex.unlock(); });
        return pp;
    }();
    return p;
}

Printer *Printer::defPrinter() {
    Printer *p = _default.load(std::memory_order_acquire);
    if (p) return p;
    if (_default_set.load(std::memory_order_acquire)) return nullptr;
    return processPrinter();
}

Printer *Printer::setDefPrinter(Printer *p) {
    bool was_set = _default_set.exchange(true, std::memory_order_acq_rel);
    Printer *old = _default.exchange(p, std::memory_order_acq_rel);
    if (!old && !was_set) old = processPrinter();
    return old;
}

// ---------------------------------------------------------------- construction

Printer::Printer() : _flags(D_ALWAYS), _base_fd(2), _fd(2) {}

Printer::Printer(int fd, dflags_t flags) : _flags(flags), _base_fd(fd), _fd(fd) {}

Printer::Printer(PrinterObj *out, dflags_t flags)
    : _flags(flags), _out(out), _base_fd(out ? out->fd() : -1), _fd(_base_fd) {}

namespace {

// The program's read-only segments: a format there is a literal of the
// program, whose text never changes (a format in writable memory may be
// rewritten between two messages at the same address).
struct ReadOnlyRanges {
    enum { kMax = 8 };
    uintptr_t from[kMax] = {}, to[kMax] = {};
    int count = 0;
    ReadOnlyRanges() {
        dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) {
                ReadOnlyRanges *r = static_cast<ReadOnlyRanges *>(data);
                for (int i = 0; i < info->dlpi_phnum && r->count < kMax; ++i) {
                    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
                    r->from[r->count] = info->dlpi_addr + ph.p_vaddr;
                    r->to[r->count] = r->from[r->count] + ph.p_memsz;
                    ++r->count;
                }
                return 1;  // the program alone: the first object
            },
            this);
    }
    bool holds(const void *p) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        for (int i = 0; i < count; ++i)
            if (a >= from[i] && a < to[i]) return true;
        return false;
    }
};

bool program_literal(const void *p) {
    static const ReadOnlyRanges ranges;
    return ranges.holds(p);
}

// The formats a thread's batches used, each looked up in the catalog and
// split once: a listing prints the same few hundred messages again and
// again. A slot is known by the call's format, set and number and the
// catalog texts it was looked up in; only formats that are literals of the
// program are kept.
struct SplitFormats {
    // Small, so that the slots of a listing's messages stay in the cache;
    // the pieces of the split formats are kept together apart from them.
    struct Slot {
        const char *given = nullptr;
        const void *texts = nullptr;
        const char *fmt = nullptr;  // the text to format with
        int set = 0, number = 0;
        int first = 0;   // the first of its pieces
        int count = -1;  // how many; -1: not split, through vformat
    };
    enum { kSlots = 512, kMostKept = 384 };
    Slot slots[kSlots];
    int kept = 0;
    std::vector<LogFormat::Piece> pieces;
    MsgCatalog &catalog = MsgCatalog::process();

    // The slot of a message; null when its format is not kept. A message
    // is looked for from its hash on, up to its slot or the first empty one.
    const Slot *find(int set, int number, const char *given) {
        const void *texts = set >= 0 ? catalog.texts_key() : nullptr;
        const uint64_t h = (reinterpret_cast<uintptr_t>(given) ^ static_cast<uint64_t>(number) << 20) *
                           0x9E3779B97F4A7C15ull;
        size_t i = static_cast<size_t>(h >> 55);  // 0 .. kSlots - 1
        for (; slots[i].given; i = (i + 1) % kSlots) {
            const Slot &s = slots[i];
            if (s.given == given && s.set == set && s.number == number) {
                if (s.texts == texts) return &s;
                break;  // looked up in other texts: again
            }
        }
        if (!program_literal(given)) return nullptr;
        if (!slots[i].given) {
            if (kept == kMostKept) {
                // Full enough to slow the look: emptied, kept afresh.
                for (Slot &s : slots) s.given = nullptr;
                pieces.clear();
                kept = 0;
                i = static_cast<size_t>(h >> 55);
            }
            ++kept;
        }
        Slot &s = slots[i];
        s.given = given;
        s.set = set;
        s.number = number;
        s.texts = texts;
        s.fmt = set >= 0 ? catalog.text(set, number, given) : given;
        s.count = -1;
        LogFormat f;
        if (s.fmt && f.split(s.fmt)) {
            s.first = static_cast<int>(pieces.size());
            s.count = f.count;
            pieces.insert(pieces.end(), f.pieces, f.pieces + f.count);
        }
        return &s;
    }
};

// The calling thread's batch: the printer it is open on (null: none) and
// the messages formatted since.
struct Batch {
    Printer *printer = nullptr;
    LogBuffer text;
    std::unique_ptr<SplitFormats> formats;
};
thread_local Batch t_batch;

// Past this many bytes a batch is written before it goes on.
const size_t kBatchBytes = 64 * 1024;

}  // namespace

Printer::~Printer() {
    flush();
    if (t_batch.printer == this) t_batch.printer = nullptr;
    if (_own_fd) ::close(_fd);
    delete _out;
}

int Printer::rel_ref() {
    int n = _refs.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
}

// ---------------------------------------------------------------- categories

dflags_t Printer::flag_by_name(const char *name) {
    if (!name) return 0;
    if (strncasecmp(name, "D_", 2) == 0) name += 2;
    for (const FlagName &f : kFlagNames)
        if (strcasecmp(f.name, name) == 0) return f.bit;
    return 0;
}

int Printer::set_debug_flags(const char *text) {
    dflags_t flags = D_ALWAYS;
    int rc = 0;
    if (text) {
        const char *p = text;
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n') ++p;
            if (!*p) break;
            const char *b = p;
            while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n') ++p;
            string word(b, (size_t)(p - b));
            dflags_t bit = flag_by_name(word.c_str());
            if (bit)
                flags |= bit;
            else
                rc = -1;
        }
    }
    set_debug_flags(flags);
    return rc;
}

// ---------------------------------------------------------------- log file

int Printer::open_locked(const char *path, int truncate_on_open) {
    int oflags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate_on_open) oflags |= O_TRUNC;
    int fd = ::open(path, oflags, 0644);
    if (fd < 0) return -1;
    struct stat st;
    _size = fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
    if (_own_fd) ::close(_fd);
    _fd = fd;
    _own_fd = true;
    return 0;
}

int Printer::set_log_file(const char *path, int truncate_on_open) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    if (open_locked(path, truncate_on_open) < 0) return -1;
    _path = path;
    return 0;
}

void Printer::close_log_file() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_own_fd) ::close(_fd);
    _fd = _base_fd;
    _own_fd = false;
    _path.clear();
    _size = 0;
}

string Printer::log_file() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _path;
}

void Printer::set_max_size(long long bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    _max_size = bytes > 0 ? bytes : 0;
}

int Printer::init_log(const char *path, dflags_t flags, long long max_size, int truncate_on_open) {
    set_debug_flags(flags);
    set_max_size(max_size);
    return set_log_file(path, truncate_on_open);
}

void Printer::rotate_locked(size_t incoming) {
    if (_path.empty() || _max_size <= 0 || _size <= 0) return;
    if (_size + (long long)incoming <= _max_size) return;
    string old = _path + ".old";
    ::rename(_path.c_str(), old.c_str());
    if (open_locked(_path.c_str(), 1) < 0) {
        // Cannot reopen: keep logging somewhere rather than nowhere.
        if (_own_fd) ::close(_fd);
        _fd = _base_fd;
        _own_fd = false;
        _path.clear();
        _size = 0;
    }
}

// ---------------------------------------------------------------- catalog

int Printer::catalog(const char *name, const char *program, int flags) {
    MsgCatalog &cat = MsgCatalog::process();
    if (cat.loaded()) return 0;
    string path = MsgCatalog::locate(name ? name : "corv.cat");
    if (path.empty()) return -1;
    return cat.load(path.c_str());
}

nl_catd Printer::catd() const { return MsgCatalog::process().descriptor(); }

// ---------------------------------------------------------------- writing

void Printer::beginBatch() {
    if (t_batch.printer == this) return;
    if (t_batch.printer) t_batch.printer->endBatch();
    t_batch.printer = this;
}

void Printer::endBatch() {
    if (t_batch.printer != this) return;
    write_batch();
    t_batch.printer = nullptr;
}

void Printer::write_batch() {
    if (t_batch.printer != this || t_batch.text.size() == 0) return;
    write_message(D_ALWAYS | D_NOHEADER, t_batch.text.data(), t_batch.text.size());
    t_batch.text.clear();
}

void Printer::vprint(dflags_t flags, int set, int number, const char *fmt, va_list ap) {
    const bool batched = t_batch.printer == this && (flags & D_NOHEADER) && !(flags & D_TERMLOG);
    if (batched && fmt) {
        if (!t_batch.formats) t_batch.formats.reset(new SplitFormats);
        if (const SplitFormats::Slot *f = t_batch.formats->find(set, number, fmt)) {
            if (f->count >= 0)
                t_batch.text.vformat(t_batch.formats->pieces.data() + f->first, f->count, ap);
            else if (f->fmt)
                t_batch.text.vformat(f->fmt, ap);
            if (t_batch.text.size() >= kBatchBytes) write_batch();
            return;
        }
    }
    if (set >= 0) fmt = MsgCatalog::process().text(set, number, fmt);
    if (!fmt) return;
    if (batched) {
        t_batch.text.vformat(fmt, ap);
        if (t_batch.text.size() >= kBatchBytes) write_batch();
        return;
    }
    if (t_batch.printer == this) write_batch();  // what came before goes first
    LogBuffer buf;
    if (!(flags & D_NOHEADER)) buf.header();
    buf.vformat(fmt, ap);
    write_message(flags, buf.data(), buf.size());
}

struct CvMsgLine::Split {
    const void *texts = nullptr;  // the catalog texts it was made from
    const char *fmt = nullptr;    // the text to format with
    bool split = false;           // false: through vformat
    LogFormat format;
};

const CvMsgLine::Split &CvMsgLine::split(const void *texts) {
    const Split *kept = _split.load(std::memory_order_acquire);
    if (kept && kept->texts == texts) return *kept;
    Split *made = new Split;
    made->texts = texts;
    made->fmt = _set >= 0 ? MsgCatalog::process().text(_set, _number, _text) : _text;
    made->split = made->fmt && made->format.split(made->fmt);
    // Another thread may still read the one replaced: it is kept (a line
    // is split again only when the catalog changes).
    _split.store(made, std::memory_order_release);
    return *made;
}

void CvMsgLine::print(dflags_t flags, ...) {
    Printer *p = Printer::defPrinter();
    if (!p || !p->flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, flags);
    p->vprint(flags, *this, ap);
    va_end(ap);
}

void Printer::vprint(dflags_t flags, CvMsgLine &line, va_list ap) {
    const bool batched = t_batch.printer == this && (flags & D_NOHEADER) && !(flags & D_TERMLOG);
    if (!batched || !line.text()) {
        vprint(flags, line.set(), line.number(), line.text(), ap);
        return;
    }
    static MsgCatalog &catalog = MsgCatalog::process();
    const CvMsgLine::Split &s = line.split(line.set() >= 0 ? catalog.texts_key() : nullptr);
    if (s.split)
        t_batch.text.vformat(s.format, ap);
    else if (s.fmt)
        t_batch.text.vformat(s.fmt, ap);
    if (t_batch.text.size() >= kBatchBytes) write_batch();
}

void Printer::set_buffered(size_t bytes) {
    flush();
    std::lock_guard<std::mutex> lock(_mutex);
    _buffer_limit = bytes;
    if (bytes > 0) _buffer.reserve(bytes + 4096);
}

void Printer::flush() {
    write_batch();
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_buffer.empty()) write_all(_fd, _buffer.data(), _buffer.size());
    _buffer.clear();
}

int Printer::dumpLogsToFile() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_buffer_limit == 0) return -3;
    if (_buffer.empty()) return -4;
    const bool ok = write_all(_fd, _buffer.data(), _buffer.size());
    _buffer.clear();
    return ok ? 0 : -1;
}

void Printer::print_text(dflags_t flags, const char *text) {
    if (!text) return;
    write_batch();
    if (flags & D_NOHEADER) {
        write_message(flags, text, strlen(text));
        return;
    }
    LogBuffer buf;
    buf.header();
    buf.append(text);
    write_message(flags, buf.data(), buf.size());
}

void Printer::write_message(dflags_t flags, const char *text, size_t len) {
    if (len == 0) return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_disabled.load(std::memory_order_relaxed)) return;
    rotate_locked(len);
    if (_buffer_limit > 0) {
        _buffer.append(text, len);
        if (_buffer.size() >= _buffer_limit) {
            write_all(_fd, _buffer.data(), _buffer.size());
            _buffer.clear();
        }
    } else {
        write_all(_fd, text, len);
    }
    if (!_path.empty()) _size += (long long)len;
    if ((flags & D_TERMLOG) && _fd != 2) write_all(2, text, len);
}
