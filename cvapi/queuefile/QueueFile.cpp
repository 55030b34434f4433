// Queue files (see QueueFile.h).
#include "cvapi/queuefile/QueueFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <ndbm.h>
}

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"

namespace {

const uint32_t kMagic = 0xC0A1E5CEu;
const size_t kHeader = 20;  // magic, op, key, length, crc
const int COUNTER_KEY_OF_QUEUE = QueueFile::COUNTER_KEY;

uint32_t crc_table[8][256];  // slicing by eight (little-endian words)
std::once_flag crc_once;

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The writers wait without the daemon-wide thread control: for the disk,
// for a sync another writer leads, for the queue's lock another holds. A
// change that only lands in the page cache keeps the control, so that a
// writer that never waits hands nothing over. The control is given up
// (give_up_control) before the first wait and taken back when the writer
// is done; never while it holds the queue's lock.
struct ControlOff;
thread_local ControlOff *t_control_off = nullptr;

struct ControlOff {
    ControlOff() : released(0), off(false), outer(t_control_off) { t_control_off = this; }
    ~ControlOff() {
        t_control_off = outer;
        if (off) Thread::regainControlAfterBlock(released);
    }
    void now() {
        if (off) return;
        released = Thread::releaseControlForBlock();
        off = true;
    }
    int released;
    bool off;
    ControlOff *outer;
};

// Before a wait of the writer in progress on this thread.
void give_up_control() {
    if (t_control_off) t_control_off->now();
}

// The queue's lock, waited for without the control.
void lock_queue(std::mutex &m) {
    if (m.try_lock()) return;
    give_up_control();
    m.lock();
}

size_t padded(size_t n) { return (n + 3) & ~size_t(3); }
// The journal bytes of a change whose data is `len` bytes long.
size_t record_bytes(size_t len) { return kHeader + padded(len); }

// An existing path must be a regular file (never a link); 1 when absent or
// regular, 0 (with why) otherwise.
int check_regular(const string &path, string &why) {
    struct stat st;
    if (lstat(path.chars(), &st) != 0) {
        if (errno == ENOENT) return 1;
        why.sprintf("%s: %s", path.chars(), strerror(errno));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        why.sprintf("%s is not a regular file", path.chars());
        return 0;
    }
    return 1;
}

// Creates (or opens) a regular file with exactly `mode`, never through a
// link: the descriptor, or -1 with why.
int open_exact(const string &path, int flags, int mode, string &why) {
    if (!check_regular(path, why)) return -1;
    int fd = open(path.chars(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why.sprintf("%s: %s", path.chars(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why.sprintf("%s is not a regular file", path.chars());
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != static_cast<mode_t>(mode) && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        why.sprintf("%s: cannot set mode %03o: %s", path.chars(), mode, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `len` bytes at `off`: 1, or 0 (errno tells why).
int cv_write_at(int fd, const void *data, size_t len, uint64_t off) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        ssize_t w = pwrite(fd, p, len, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        off += uint64_t(w);
        len -= size_t(w);
    }
    return 1;
}

// Writes zeros over [from, to): 1, or 0 (errno tells why). The zeros come
// from one small block written again and again: a chunk-sized buffer would
// stay resident for the daemon's life.
int zero_fill(int fd, uint64_t from, uint64_t to) {
    static const unsigned char zeros[64 * 1024] = {};
    static_assert(QueueFile::JOURNAL_CHUNK % sizeof zeros == 0, "a chunk is whole blocks of zeros");
    for (uint64_t at = from; at < to; at += sizeof zeros) {
        const size_t n = to - at < sizeof zeros ? size_t(to - at) : sizeof zeros;
        if (!cv_write_at(fd, zeros, n, at)) return 0;
    }
    return 1;
}

// The journal's zeroed space that holds `need` bytes: whole chunks.
uint64_t chunks_for(uint64_t need) {
    const uint64_t c = QueueFile::JOURNAL_CHUNK;
    return (need + c - 1) / c * c;
}

// Reads all of `len` bytes at `off`: 1, or 0 (errno tells why; 0 for a
// file that ends before them).
int read_at(int fd, void *data, size_t len, uint64_t off) {
    unsigned char *p = static_cast<unsigned char *>(data);
    while (len > 0) {
        ssize_t r = pread(fd, p, len, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = 0;
            return 0;
        }
        p += r;
        off += uint64_t(r);
        len -= size_t(r);
    }
    return 1;
}

datum key_datum(int key, unsigned char *buf) {
    put32(buf, static_cast<uint32_t>(key));
    datum d;
    d.dptr = reinterpret_cast<char *>(buf);
    d.dsize = 4;
    return d;
}

long long file_size(const string &path) {
    struct stat st;
    return lstat(path.chars(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Reads up to `len` bytes from the start of the file: the number read.
size_t read_whole(int fd, unsigned char *buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        ssize_t r = pread(fd, buf + have, len - have, static_cast<off_t>(have));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += size_t(r);
    }
    return have;
}

// The base opened for reading, fetched from key by key. gdbm gives up on
// a handle after it met a damaged part of the file; the other records are
// still read through a new one.
class BaseFetcher {
  public:
    BaseFetcher(const string &path, int mode) : _path(path), _mode(mode) {}
    ~BaseFetcher() { close(); }
    BaseFetcher(const BaseFetcher &) = delete;
    BaseFetcher &operator=(const BaseFetcher &) = delete;
    // The value of `key` (its checksum first), or one of no bytes.
    datum fetch(int key) {
        unsigned char kb[4];
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!_db && !_failed) {
                _db = file_size(_path + ".pag") > 0
                          ? dbm_open(const_cast<char *>(_path.chars()), O_RDONLY, _mode)
                          : nullptr;
                _failed = _db == nullptr;
            }
            if (!_db) break;
            datum v = dbm_fetch(_db, key_datum(key, kb));
            if (v.dptr != nullptr || dbm_error(_db) == 0) return v;
            close();
        }
        return datum{nullptr, 0};
    }
    void close() {
        if (_db) dbm_close(_db);
        _db = nullptr;
    }

  private:
    string _path;
    int _mode;
    DBM *_db = nullptr;
    bool _failed = false;
};

// A checksummed value of the base (checksum, then the record's bytes):
// true when it matches.
bool base_value_ok(const datum &v) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(v.dptr);
    return p && v.dsize >= 4 && get32(p) == cv_crc32(p + 4, size_t(v.dsize) - 4);
}

// What reading a base found wrong.
struct BaseDamage {
    int dropped = 0;           // records whose checksum did not match
    std::vector<int> bad;      // their keys, where the key could be read
    bool walk_failed = false;  // the walk over the keys ended on an error
    std::string walk_error;    // gdbm's word for it
};

// Calls fn(key, bytes, length) for every record of the base `path` (.pag
// and .dir) whose checksum matches, then for each key of `listed` that the
// walk over the base did not meet (a damaged part of the file ends the
// walk, while records elsewhere can still be fetched by their key): 0, or
// -1 (with why) when the base cannot be opened.
int read_base(const string &path, int mode, string &why, const std::vector<int> &listed, BaseDamage &damage,
              const std::function<void(int, const unsigned char *, size_t)> &fn) {
    if (file_size(path + ".pag") == 0) return 0;  // created just now: no records
    DBM *db = dbm_open(const_cast<char *>(path.chars()), O_RDONLY, mode);
    if (db == nullptr) {
        why.sprintf("cannot open the database %s.pag: %s", path.chars(), strerror(errno));
        return -1;
    }
    std::set<int> met;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
        if (k.dsize != 4) {
            ++damage.dropped;
            continue;
        }
        int key = static_cast<int>(get32(reinterpret_cast<unsigned char *>(k.dptr)));
        met.insert(key);
        datum v = dbm_fetch(db, k);
        if (!base_value_ok(v)) {
            ++damage.dropped;
            damage.bad.push_back(key);
            continue;
        }
        fn(key, reinterpret_cast<unsigned char *>(v.dptr) + 4, size_t(v.dsize) - 4);
    }
    if (dbm_error(db) != 0) {
        damage.walk_failed = true;
        damage.walk_error = gdbm_strerror(static_cast<gdbm_error>(dbm_error(db)));
    }
    dbm_close(db);
    if (!damage.walk_failed) return 0;  // the walk saw every key there is
    BaseFetcher base(path, mode);
    for (int key : listed) {
        if (met.count(key)) continue;
        datum v = base.fetch(key);
        if (v.dptr == nullptr) continue;  // not there (or unreadable): the caller tells
        if (!base_value_ok(v)) {
            ++damage.dropped;
            damage.bad.push_back(key);
            continue;
        }
        fn(key, reinterpret_cast<unsigned char *>(v.dptr) + 4, size_t(v.dsize) - 4);
    }
    return 0;
}

// The list of the base's keys a journal begins with: the record of the
// counter's key written first into each new journal, the counter's
// reservation (as a record of the counter always was) followed by a mark,
// the number of keys and the keys as runs of consecutive numbers (first,
// length). A reader that knows no list takes the record for the counter.
const uint32_t kListMark = 0x4B455953u;  // "KEYS"

void encode_key_list(std::vector<unsigned char> &out, int counter, const std::vector<int> &keys) {
    std::vector<std::pair<int, int>> runs;
    for (int k : keys) {
        if (!runs.empty() && runs.back().first + runs.back().second == k)
            ++runs.back().second;
        else
            runs.push_back({k, 1});
    }
    out.assign(16 + 8 * runs.size(), 0);
    put32(out.data(), static_cast<uint32_t>(counter));
    put32(out.data() + 4, kListMark);
    put32(out.data() + 8, static_cast<uint32_t>(keys.size()));
    put32(out.data() + 12, static_cast<uint32_t>(runs.size()));
    for (size_t i = 0; i < runs.size(); ++i) {
        put32(out.data() + 16 + 8 * i, static_cast<uint32_t>(runs[i].first));
        put32(out.data() + 20 + 8 * i, static_cast<uint32_t>(runs[i].second));
    }
}

// The keys of a list the journal begins with (value p[0, len) of its first
// record, a put of the counter's key): false when it is no such list or it
// lists more than `most` keys.
bool decode_key_list(const unsigned char *p, size_t len, size_t most, std::vector<int> &keys) {
    keys.clear();
    if (len < 16 || get32(p + 4) != kListMark) return false;
    const uint32_t count = get32(p + 8), runs = get32(p + 12);
    if (runs > (len - 16) / 8 || len != 16 + 8 * size_t(runs) || count > most) return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < runs; ++i) total += get32(p + 20 + 8 * i);
    if (total != count) return false;
    keys.reserve(count);
    long long last = LLONG_MIN;
    for (uint32_t i = 0; i < runs; ++i) {
        const long long first = static_cast<int>(get32(p + 16 + 8 * i)), n = get32(p + 20 + 8 * i);
        if (first <= last || first + n - 1 > INT_MAX) {
            keys.clear();
            return false;
        }
        for (long long k = first; k < first + n; ++k) keys.push_back(static_cast<int>(k));
        last = first + n - 1;
    }
    return true;
}

// The record of buf[at, have) when it is whole and matches its checksum:
// its data length, or -1.
long long whole_record(const unsigned char *buf, size_t have, size_t at) {
    if (at + kHeader > have) return -1;
    const unsigned char *h = buf + at;
    if (get32(h) != kMagic) return -1;
    const uint32_t op = get32(h + 4), len = get32(h + 12), crc = get32(h + 16);
    if (op < 1 || op > 5 || len > have - at - kHeader || padded(len) > have - at - kHeader) return -1;
    uint32_t c = cv_crc32(h + 4, 12);
    c = cv_crc32(h + kHeader, len, c);
    return c == crc ? static_cast<long long>(len) : -1;
}

// A damaged piece of a journal that whole records follow: where it starts,
// its length, and the change its header seems to name (op 0 when the
// header is not one).
struct SkippedChange {
    size_t at, len;
    int op, key;
};

// Calls fn(op, key, bytes, length) for every whole, matching journal record
// of buf[0, have). A record that is damaged or cut short ends the records
// when nothing whole follows it (a change being written when the process
// died, followed by the journal's zeros); one that whole records follow
// is damage, passed over and told in `skipped`. Answers the offset after
// the last whole record.
size_t parse_journal(const unsigned char *buf, size_t have,
                     const std::function<void(int, int, const unsigned char *, size_t)> &fn,
                     std::vector<SkippedChange> *skipped = nullptr) {
    size_t nonzero = have;
    while (nonzero > 0 && buf[nonzero - 1] == 0) --nonzero;
    size_t at = 0, end = 0;
    while (at + kHeader <= have) {
        long long len = whole_record(buf, have, at);
        if (len < 0) {
            if (at >= nonzero) break;  // the journal's zeros
            // The next whole record: where this one's header says it ends,
            // else the first whole one after (records start at multiples of
            // four bytes).
            size_t next = 0;
            const unsigned char *h = buf + at;
            const bool header = get32(h) == kMagic && get32(h + 4) >= 1 && get32(h + 4) <= 5;
            if (header && get32(h + 12) <= have - at - kHeader) {
                const size_t after = at + record_bytes(get32(h + 12));
                if (after < nonzero && whole_record(buf, have, after) >= 0) next = after;
            }
            for (size_t c = at + 4; next == 0 && c < nonzero && c + kHeader <= have; c += 4)
                if (get32(buf + c) == kMagic && whole_record(buf, have, c) >= 0) next = c;
            if (next == 0) break;  // a change cut short at the end
            if (skipped)
                skipped->push_back({at, next - at, header ? static_cast<int>(get32(h + 4)) : 0,
                                    header ? static_cast<int>(get32(h + 8)) : 0});
            at = next;
            continue;
        }
        const unsigned char *h = buf + at;
        fn(static_cast<int>(get32(h + 4)), static_cast<int>(get32(h + 8)), h + kHeader, size_t(len));
        at += record_bytes(size_t(len));
        end = at;
    }
    return end;
}

// The keys a journal's first record lists for the base `path`: false when
// it lists none (a journal of an earlier build, or one whose first record
// is damaged), or more than any real queue holds and the base's size could
// hold (a record takes at least its key and its checksum there), so that
// damage cannot make it claim gigabytes of keys.
bool journal_key_list(const std::vector<unsigned char> &buf, const string &path, std::vector<int> &keys) {
    keys.clear();
    const long long len = whole_record(buf.data(), buf.size(), 0);
    if (len < 0 || get32(buf.data() + 4) != 1 || get32(buf.data() + 8) != uint32_t(COUNTER_KEY_OF_QUEUE))
        return false;
    const size_t most = std::max(size_t(file_size(path + ".pag") / 8), size_t(1) << 24);
    return decode_key_list(buf.data() + kHeader, size_t(len), most, keys);
}

// A spool file of the journal: its record's key, where its name and its
// bytes are in the journal's buffer.
struct JournalFile {
    int key;
    size_t name_at, name_len, data_at, data_len;
};

// The spool files of a journal as it is read, in its order: a whole file
// record (op 4) and a reference back to one (op 5) each give the file they
// name.
struct JournalFiles {
    std::vector<JournalFile> files;
    std::map<size_t, size_t> whole;  // a whole file's record start -> its index in files

    // Takes the file record at p[0, len) of `buf`; one that names no file
    // is passed over (a reference to no whole record is logged).
    void add(const unsigned char *buf, int op, int key, const unsigned char *p, size_t len,
             const char *journal) {
        if (len < 4) return;
        const uint32_t n = get32(p);
        if (n == 0 || n > len - 4) return;
        const size_t self = size_t(p - buf) - kHeader;
        JournalFile f;
        f.key = key;
        f.name_at = size_t(p + 4 - buf);
        f.name_len = n;
        if (op == 4) {
            f.data_at = f.name_at + n;
            f.data_len = len - 4 - n;
            whole[self] = files.size();
            files.push_back(f);
            return;
        }
        if (len - 4 - n != 8) return;
        const uint64_t back = (uint64_t(get32(p + 4 + n)) << 32) | get32(p + 8 + n);
        auto w = back <= self ? whole.find(size_t(self - back)) : whole.end();
        if (w == whole.end()) {
            dprintfx(D_ALWAYS, "%s: a spool file record of %s for %d refers to no file record; ignored.\n",
                     __PRETTY_FUNCTION__, journal, key);
            return;
        }
        f.data_at = files[w->second].data_at;
        f.data_len = files[w->second].data_len;
        files.push_back(f);
    }
};

// The entry of `entries` (Written or Journaled) that holds `bytes`, whose
// checksum is `crc`, or the end.
template <class Entries>
typename Entries::iterator same_bytes(Entries &entries, uint32_t crc, const std::string &bytes) {
    return std::find_if(entries.begin(), entries.end(), [&](const typename Entries::value_type &e) {
        return e.crc == crc && e.bytes == bytes;
    });
}

}  // namespace

std::atomic<long> QueueFile::_syncs{0};

int QueueFile::sync(int fd, bool data_only) {
    _syncs.fetch_add(1, std::memory_order_relaxed);
    return data_only ? fdatasync(fd) : fsync(fd);
}

// CRC-32 (the reflected polynomial 0xEDB88320): runs of 64 bytes or more
// by carry-less multiplication where the processor has it, the rest eight
// bytes a step: the table k gives the CRC of a byte followed by k zero
// bytes. Every record of an arrival is checked once as it is written, so
// the byte-at-a-time form was a fifth of the daemon's CPU under load; the
// values are the same.
namespace {

#if defined(__x86_64__)
#define CV_CLMUL __attribute__((target("pclmul,sse4.1")))

CV_CLMUL inline __m128i load16(const unsigned char *q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

// A 128-bit remainder folded onto the next 16 bytes: k holds the powers of
// x (modulo the polynomial, bit reflected) for the distance of the fold.
CV_CLMUL inline __m128i fold16(__m128i x, __m128i next, __m128i k) {
    __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
    x = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(x, a), next);
}

// The same CRC by carry-less multiplication: 64 bytes a step folded into
// four 128-bit remainders, these folded into one, which is reduced to 64
// bits and then to 32 (Barrett, with the polynomial and its quotient).
// `crc` is the running (inverted) value and len at least 64; answers the
// running value after the whole 16-byte blocks, the bytes left in *rest.
CV_CLMUL uint32_t crc32_fold(const unsigned char *p, size_t len, uint32_t crc, size_t *rest) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold16(x1, load16(p), k1k2);
        x2 = fold16(x2, load16(p + 16), k1k2);
        x3 = fold16(x3, load16(p + 32), k1k2);
        x4 = fold16(x4, load16(p + 48), k1k2);
        p += 64;
        len -= 64;
    }
    x1 = fold16(x1, x2, k3k4);
    x1 = fold16(x1, x3, k3k4);
    x1 = fold16(x1, x4, k3k4);
    while (len >= 16) {
        x1 = fold16(x1, load16(p), k3k4);
        p += 16;
        len -= 16;
    }
    // 128 bits to 64, then to 32.
    __m128i a = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), a);
    a = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
    x1 = _mm_xor_si128(x1, a);
    a = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    a = _mm_clmulepi64_si128(_mm_and_si128(a, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, a);
    *rest = len;
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#undef CV_CLMUL
#endif

}  // namespace

uint32_t cv_crc32(const void *data, size_t len, uint32_t crc) {
    std::call_once(crc_once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 8; ++t)
                crc_table[t][i] = crc_table[0][crc_table[t - 1][i] & 0xFF] ^ (crc_table[t - 1][i] >> 8);
    });
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
#if defined(__x86_64__)
    if (len >= 64 && have_clmul()) {
        size_t rest = 0;
        crc = crc32_fold(p, len, crc, &rest);
        p += len - rest;
        len = rest;
    }
#endif
    while (len >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = crc_table[7][lo & 0xFF] ^ crc_table[6][(lo >> 8) & 0xFF] ^ crc_table[5][(lo >> 16) & 0xFF] ^
              crc_table[4][lo >> 24] ^ crc_table[3][hi & 0xFF] ^ crc_table[2][(hi >> 8) & 0xFF] ^
              crc_table[1][(hi >> 16) & 0xFF] ^ crc_table[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) crc = crc_table[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

QueueFile::QueueFile(const char *path, int flags, int mode, ErrorCallback cb, void *arg)
    : _path(path),
      _mode(mode),
      _cb(cb),
      _cb_arg(arg),
      _jfd(-1),
      _jsize(0),
      _jsynced(0),
      _jalloc(0),
      _syncing(false),
      _error(false),
      _dir_wanted(false),
      _jfailed(0),
      _jepoch(0),
      _jfloor(0),
      _data_size(0),
      _base_size(0),
      _counter_next(1),
      _counter_high(1),
      _counter_end(0),
      _replayed(0),
      _jfile_bytes(0),
      _rewriting(false),
      _rewrite_retry(0),
      _rewrites(0) {
    int slash = _path.length() - 1;
    while (slash >= 0 && _path[slash] != '/') --slash;
    _dir = slash > 0 ? _path.substr(0, slash) : string(slash == 0 ? "/" : ".");
    _name = _path.substr(slash + 1);
    _journal_path = _dir + "/journal." + _name;
    string why;
    // The journal first: its first record lists the records the base
    // should hold.
    std::vector<unsigned char> journal;
    std::vector<int> listed;
    bool ok = openFiles(flags, mode, why) == 0 && loadJournal(journal, why) == 0;
    const bool has_list = ok && journal_key_list(journal, _path, listed);
    if (!ok || readBase(listed, has_list, why) != 0 ||
        readJournal(journal, has_list ? &listed : nullptr, why) != 0) {
        if (_jfd >= 0) close(_jfd);
        _jfd = -1;
        throw new CvError(D_ALWAYS, 1, nullptr, "%s: %s.", _path.chars(), why.chars());
    }
    journal = std::vector<unsigned char>();
    std::unique_lock<std::mutex> g(_lock);
    if (_replayed > 0 || _rewrite_now) {
        if (rebuild(g, false, __PRETTY_FUNCTION__) != 0) {
            // The journal stays; the next opening replays it again.
            dprintfx(D_ALWAYS, "%s: the journal of %s stays in use.\n", __PRETTY_FUNCTION__, _path.chars());
        }
    } else if (_jsize == 0) {
        // An empty journal (of a new queue, or of an earlier build) gets
        // the list of the base's records.
        std::vector<unsigned char> rec;
        keyListRecord(rec);
        const uint64_t end = appendRecords(rec, __PRETTY_FUNCTION__);
        if (end == 0 || waitDurable(end, __PRETTY_FUNCTION__) != 0)
            dprintfx(D_ALWAYS, "%s: the list of the records of %s cannot be written.\n", __PRETTY_FUNCTION__,
                     _path.chars());
    }
}

void QueueFile::keyListRecord(std::vector<unsigned char> &rec) {
    std::vector<int> keys;
    keys.reserve(_records.size());
    for (const auto &r : _records) keys.push_back(r.first);
    keyListRecord(rec, keys, std::max(_counter_next, _counter_high));
}

void QueueFile::keyListRecord(std::vector<unsigned char> &rec, const std::vector<int> &keys, int counter) {
    std::vector<unsigned char> list;
    encode_key_list(list, counter, keys);
    rec.clear();
    encodeRecord(rec, OP_PUT, COUNTER_KEY, {{list.data(), list.size()}});
}

QueueFile::~QueueFile() {
    waitForRewrite();
    {
        // Files still to be written are written now (their bytes would
        // also come back from the journal at the next opening).
        std::unique_lock<std::mutex> fg(_files_lock);
        _writer_stop = true;
        _to_write.clear();
        for (;;) {
            auto at = _unwritten.begin();
            while (at != _unwritten.end() && (at->second.writing || at->second.failed)) ++at;
            if (at == _unwritten.end()) break;
            writeUnwritten(fg, at);
        }
        fg.unlock();
        _files_cv.notify_all();
        if (_writer.joinable()) _writer.join();
    }
    std::unique_lock<std::mutex> g(_lock);
    _synced_cv.wait(g, [this] { return !_syncing; });
    if (_jfd >= 0) {
        if (_jsynced < _jsize) sync(_jfd);
        close(_jfd);  // also drops the flock
    }
    _jfd = -1;
}

int QueueFile::openFiles(int flags, int mode, string &why) {
    struct stat st;
    if (lstat(_dir.chars(), &st) != 0) {
        why.sprintf("the spool directory %s cannot be used: %s", _dir.chars(), strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        why.sprintf("the spool %s is not a directory (links are not followed)", _dir.chars());
        return -1;
    }
    if (st.st_mode & S_IWOTH) {
        why.sprintf("the spool directory %s is writable by every user", _dir.chars());
        return -1;
    }
    _jfd = open_exact(_journal_path, O_RDWR | (flags & O_CREAT), mode, why);
    if (_jfd < 0) return -1;
    if (flock(_jfd, LOCK_EX | LOCK_NB) != 0) {
        why.sprintf("%s is in use by another process (%s)", _journal_path.chars(), strerror(errno));
        return -1;
    }
    for (const char *ext : {".pag", ".dir"}) {
        int fd = open_exact(_path + ext, O_RDWR | (flags & O_CREAT), mode, why);
        if (fd < 0) return -1;
        close(fd);
    }
    return 0;
}

int QueueFile::readBase(const std::vector<int> &listed, bool has_list, string &why) {
    BaseDamage damage;
    if (read_base(_path, _mode, why, listed, damage,
                  [this](int key, const unsigned char *p, size_t n) { apply(OP_PUT, key, p, n, 0); }) != 0)
        return -1;
    if (damage.dropped) {
        std::sort(damage.bad.begin(), damage.bad.end());
        dprintfx(D_ALWAYS, "%s: %d damaged records of %s.pag were dropped (keys %s).\n", __PRETTY_FUNCTION__,
                 damage.dropped, _path.chars(),
                 damage.bad.empty() ? "unknown" : cv_key_list(damage.bad).chars());
    }
    if (damage.walk_failed)
        dprintfx(D_ALWAYS, "%s: %s.pag is damaged (%s): %s\n", __PRETTY_FUNCTION__, _path.chars(),
                 damage.walk_error.c_str(),
                 has_list ? "the records the journal lists were read by their keys."
                          : "its records after the damage cannot be found, and the journal lists none.");
    // A damaged base is written anew now, from what could be read.
    if (damage.dropped || damage.walk_failed) _rewrite_now = true;
    return 0;
}

int QueueFile::loadJournal(std::vector<unsigned char> &buf, string &why) {
    struct stat st;
    if (fstat(_jfd, &st) != 0) {
        why.sprintf("%s: %s", _journal_path.chars(), strerror(errno));
        return -1;
    }
    buf.assign(static_cast<size_t>(st.st_size), 0);
    buf.resize(read_whole(_jfd, buf.data(), buf.size()));
    return 0;
}

int QueueFile::readJournal(const std::vector<unsigned char> &buf, const std::vector<int> *listed,
                           string &why) {
    const size_t have = buf.size();
    // The keys the journal removes: a listed key that is not one of them
    // is called for, as is every key the journal puts (and holds).
    std::set<int> removed;
    // Spool files that came with records: written again once the journal
    // is read, for the records that are still there.
    JournalFiles files;
    std::vector<SkippedChange> skipped;
    size_t at = parse_journal(
        buf.data(), have,
        [&](int op, int key, const unsigned char *p, size_t len) {
            const size_t start = size_t(p - buf.data()) - kHeader;
            if (op == OP_FILE || op == OP_FILE_SAME) {
                _jfile_bytes += record_bytes(len);
                files.add(buf.data(), op, key, p, len, _journal_path.chars());
            } else {
                apply(op, key, p, len, uint64_t(start) + 1);
                if (op == OP_REMOVE) removed.insert(key);
            }
            // The list the journal begins with is no change.
            if (!(listed && start == 0)) ++_replayed;
        },
        &skipped);
    for (const SkippedChange &c : skipped) {
        string what;
        if (c.op == OP_FILE || c.op == OP_FILE_SAME)
            what.sprintf("seemingly a spool file of the record of key %d", c.key);
        else if (c.op == OP_REMOVE)
            what.sprintf("seemingly the removal of the record of key %d", c.key);
        else if (c.op == OP_COUNTER || (c.op == OP_PUT && c.key == COUNTER_KEY))
            what = "seemingly the counter";
        else if (c.op == OP_PUT)
            what.sprintf("seemingly the record of key %d", c.key);
        else
            what = "no change can be told";
        dprintfx(D_ALWAYS,
                 "%s: %s holds %lu damaged bytes at offset %lu (%s) followed by whole changes: the damaged "
                 "change is skipped, the changes after it are kept.\n",
                 __PRETTY_FUNCTION__, _journal_path.chars(), static_cast<unsigned long>(c.len),
                 static_cast<unsigned long>(c.at), what.chars());
        // A reservation of the counter may be among the skipped bytes
        // (their header is not to be trusted): the numbers it could have
        // covered are not given again.
        const long long n = std::max(_counter_next, _counter_high) + static_cast<long long>(COUNTER_BLOCK);
        _counter_next = static_cast<int>(std::min<long long>(n, INT_MAX));
        _rewrite_now = true;
    }
    size_t nonzero = have;
    while (nonzero > at && buf[nonzero - 1] == 0) --nonzero;
    _jalloc = have;
    if (nonzero > at) {
        dprintfx(D_ALWAYS, "%s: %s ends with %lu bytes of an unfinished change; they are dropped.\n",
                 __PRETTY_FUNCTION__, _journal_path.chars(), static_cast<unsigned long>(nonzero - at));
        _jalloc = at;
        if (ftruncate(_jfd, static_cast<off_t>(at)) != 0 || sync(_jfd) != 0) {
            why.sprintf("%s: %s", _journal_path.chars(), strerror(errno));
            return -1;
        }
        _rewrite_now = true;  // rewrite the base so the cut is final
    }
    _jsize = _jsynced = at;
    _base_size = file_size(_path + ".pag");
    // Records the list and the changes call for that neither file gave.
    if (listed)
        for (int key : *listed)
            if (!_records.count(key) && !removed.count(key)) _lost.push_back(key);
    if (!_lost.empty()) {
        dprintfx(D_ALWAYS,
                 "%s: %lu records that %s lists cannot be read from %s.pag (keys %s): they are lost.\n",
                 __PRETTY_FUNCTION__, static_cast<unsigned long>(_lost.size()), _journal_path.chars(),
                 _path.chars(), cv_key_list(_lost).chars());
        _rewrite_now = true;
    }
    for (const JournalFile &f : files.files) {
        if (!_records.count(f.key)) continue;  // its record never came, or went since
        string name(std::string(reinterpret_cast<const char *>(buf.data() + f.name_at), f.name_len).c_str());
        if (rewriteFile(name, buf.data() + f.data_at, f.data_len)) continue;
        // No room (or no write) now: the file waits to be written as one
        // whose write failed, its bytes here and in the journal, which
        // stays until it is written.
        dprintfx(D_ALWAYS, "%s: cannot write the spool file %s/%s again: %s; it is written once it can be.\n",
                 __PRETTY_FUNCTION__, _dir.chars(), name.chars(), strerror(errno));
        Unwritten &u = _unwritten[name.chars()];
        u.bytes.assign(reinterpret_cast<const char *>(buf.data() + f.data_at), f.data_len);
        u.crc = cv_crc32(u.bytes.data(), u.bytes.size());
        u.failed = true;
        _files_failing = true;
        _journal_files.push_back(name);
    }
    return 0;
}

int QueueFile::rewriteFile(const string &name, const unsigned char *data, size_t len) {
    // Only a plain name in the queue's own directory.
    if (name.empty() || strchr(name.chars(), '/') != nullptr || name == "." || name == "..") {
        dprintfx(D_ALWAYS, "%s: the journal of %s names the spool file \"%s\"; ignored.\n",
                 __PRETTY_FUNCTION__, _path.chars(), name.chars());
        return 1;
    }
    // A file that already holds the bytes is only synced; any other is made
    // anew, never written through: its name may be one of several links to
    // a file of the same bytes (see writeUnwritten).
    const string path = _dir + "/" + name;
    int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) == len &&
                    (st.st_mode & 07777) == 0700;
        if (same && len > 0) {
            std::vector<unsigned char> have(len);
            same = read_at(fd, have.data(), len, 0) && memcmp(have.data(), data, len) == 0;
        }
        const int ok = same && sync(fd) == 0;
        close(fd);
        if (ok) return 1;
    }
    return write_spool_file(path, data, len, true);
}

int QueueFile::write_spool_file(const string &path, const void *data, size_t len, bool synced) {
    const string tmp = path + ".tmp";
    unlink(tmp.chars());  // left by a write that was cut short
    int fd = open(tmp.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return 0;
    int ok = fchmod(fd, 0700) == 0 && cv_write_at(fd, data, len, 0) && (!synced || sync(fd) == 0);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (ok && rename(tmp.chars(), path.chars()) != 0) {
        ok = 0;
        err = errno;
    }
    if (!ok) unlink(tmp.chars());
    errno = err;
    return ok;
}

int QueueFile::writeUnwritten(std::unique_lock<std::mutex> &g, UnwrittenAt at) {
    at->second.writing = true;
    const std::string &name = at->first;
    const std::string &bytes = at->second.bytes;
    // The same bytes written here before under a name that may still be
    // there: the new name is a link to that file (no new file to make).
    // Nothing writes a spool file in place, and opening makes a file
    // anew where it differs from the journal's bytes.
    const uint32_t crc = at->second.crc;
    auto written = same_bytes(_written, crc, bytes);
    const std::string same = written != _written.end() ? written->name : std::string();
    g.unlock();
    // The file system may block: other threads run meanwhile.
    give_up_control();
    int ok = 1, linked = 0;
    // Only a plain name in the queue's own directory (as rewriteFile).
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
        const string path = _dir + "/" + name.c_str();
        linked = !same.empty() && link((_dir + "/" + same.c_str()).chars(), path.chars()) == 0;
        // A file left under the name is replaced, never written through.
        if (!linked && !same.empty() && errno == EEXIST) unlink(path.chars());
        if (!linked) ok = write_spool_file(path, bytes.data(), bytes.size(), false);
    }
    const int err = errno;
    g.lock();
    at->second.writing = false;
    bool tell = false;
    if (ok) {
        // Kept as the file of these bytes in place of the oldest; one
        // that could not be linked to (gone, or too many links) gives way.
        if (!linked) {
            auto w = same_bytes(_written, crc, bytes);
            if (w == _written.end() && _written.size() >= WRITTEN_KEPT) w = _written.begin();
            if (w != _written.end()) _written.erase(w);
            _written.push_back({crc, at->first, std::move(at->second.bytes)});
        }
        _unwritten.erase(at);
    } else {
        if (!at->second.failed)
            dprintfx(D_ALWAYS, "%s: cannot write the spool file %s/%s: %s\n", __PRETTY_FUNCTION__,
                     _dir.chars(), at->first.c_str(), strerror(err));
        at->second.failed = true;
        // The first failure since the spool files could all be written is
        // the queue's error: its bytes stay here and in the journal until
        // a later write (error(), a reader) succeeds.
        tell = !_files_failing;
        _files_failing = true;
    }
    _files_cv.notify_all();
    if (tell) {
        g.unlock();
        callBack(__PRETTY_FUNCTION__);
        g.lock();
    }
    errno = err;
    return ok;
}

void QueueFile::writeFiles() {
    std::unique_lock<std::mutex> g(_files_lock);
    for (;;) {
        _files_cv.wait(g, [this] { return _writer_stop || !_to_write.empty(); });
        if (_to_write.empty()) return;
        const std::string name = std::move(_to_write.front());
        _to_write.pop_front();
        auto at = _unwritten.find(name);
        // Written by a reader meanwhile, dropped, or failed (left to the
        // next reader or the rewrite of the base, which try again).
        if (at == _unwritten.end() || at->second.writing || at->second.failed) continue;
        writeUnwritten(g, at);
    }
}

int QueueFile::settleFile(const char *name) {
    ControlOff off;
    std::unique_lock<std::mutex> g(_files_lock);
    for (;;) {
        auto at = _unwritten.find(name);
        if (at == _unwritten.end()) return 1;
        if (!at->second.writing) return writeUnwritten(g, at);
        give_up_control();
        _files_cv.wait(g);
    }
}

bool QueueFile::forgetFile(const char *name) {
    ControlOff off;
    std::unique_lock<std::mutex> g(_files_lock);
    for (;;) {
        auto at = _unwritten.find(name);
        if (at == _unwritten.end()) return false;
        if (!at->second.writing) {
            _unwritten.erase(at);
            return true;
        }
        give_up_control();
        _files_cv.wait(g);
    }
}

size_t QueueFile::unwrittenFiles() {
    std::lock_guard<std::mutex> g(_files_lock);
    return _unwritten.size();
}

bool QueueFile::retryFailedFiles() {
    std::unique_lock<std::mutex> g(_files_lock);
    if (!_files_failing) return true;
    bool left = false;
    std::vector<std::string> names;
    for (auto &u : _unwritten)
        if (u.second.failed) names.push_back(u.first);
    for (const std::string &name : names) {
        auto at = _unwritten.find(name);
        if (at == _unwritten.end() || at->second.writing) continue;  // written or dropped meanwhile
        if (!writeUnwritten(g, at)) left = true;
    }
    for (auto &u : _unwritten) left = left || u.second.failed;
    if (!left) _files_failing = false;
    return !left;
}

bool QueueFile::probeWrite() {
    // Enough to hold a job's small files: a spool that takes it takes them.
    static const unsigned char block[64 * 1024] = {};
    const string path = _dir + "/.probe." + _name;
    unlink(path.chars());
    int fd = open(path.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = cv_write_at(fd, block, sizeof block, 0) && sync(fd) == 0;
    close(fd);
    unlink(path.chars());
    return ok;
}

int QueueFile::restoreFile(const char *name, uint64_t size, uint32_t crc) {
    ControlOff off;
    off.now();
    const std::string want(name);
    if (want.empty() || want.find('/') != std::string::npos || want == "." || want == "..") return 0;
    const string path = _dir + "/" + name;
    // Bytes the writer wrote lately (kept by their checksum).
    std::string bytes;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(_files_lock);
        for (const Written &w : _written)
            if (w.crc == crc && w.bytes.size() == size) {
                bytes = w.bytes;
                found = true;
                break;
            }
    }
    // Else the journal's: read from a descriptor of its own, so that a
    // rewrite that replaces the journal meanwhile leaves these bytes.
    int fd = -1;
    uint64_t upto = 0;
    if (!found) {
        std::lock_guard<std::mutex> g(_lock);
        if (_jfd >= 0) fd = dup(_jfd);
        upto = _jsize;
    }
    if (fd >= 0) {
        std::vector<unsigned char> buf(static_cast<size_t>(upto));
        const bool read = upto == 0 || read_at(fd, buf.data(), buf.size(), 0);
        close(fd);
        JournalFiles files;
        if (read)
            parse_journal(buf.data(), buf.size(), [&](int op, int key, const unsigned char *p, size_t len) {
                if (op == OP_FILE || op == OP_FILE_SAME)
                    files.add(buf.data(), op, key, p, len, _journal_path.chars());
            });
        // The latest record of the name whose bytes are the ones asked for.
        for (auto f = files.files.rbegin(); f != files.files.rend() && !found; ++f) {
            if (f->name_len != want.size() ||
                memcmp(buf.data() + f->name_at, want.data(), want.size()) != 0 || f->data_len != size ||
                cv_crc32(buf.data() + f->data_at, f->data_len) != crc)
                continue;
            bytes.assign(reinterpret_cast<const char *>(buf.data() + f->data_at), f->data_len);
            found = true;
        }
    }
    if (!found) {
        errno = ENOENT;
        return 0;
    }
    return write_spool_file(path, bytes.data(), bytes.size(), true);
}

int QueueFile::syncJournalFiles(const std::vector<string> &names, string &why) {
    if (names.empty()) return 1;
    for (const string &name : names)
        if (!settleFile(name.chars())) {
            why.sprintf("cannot write the spool file %s/%s: %s", _dir.chars(), name.chars(), strerror(errno));
            return 0;
        }
    // One sync of the spool's file system covers them all (and what else
    // is pending there); where that cannot be had, one sync per file.
    int dfd = open(_dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        _syncs.fetch_add(1, std::memory_order_relaxed);
        int r = syncfs(dfd);
        close(dfd);
        if (r == 0) return 1;
    }
    for (const string &name : names) {
        const string path = _dir + "/" + name;
        int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // its job is gone
            why.sprintf("%s: %s", path.chars(), strerror(errno));
            return 0;
        }
        int r = sync(fd);
        int err = errno;
        close(fd);
        if (r != 0) {
            why.sprintf("fsync of %s: %s", path.chars(), strerror(err));
            return 0;
        }
    }
    return 1;
}

void QueueFile::apply(int op, int key, const unsigned char *bytes, size_t len, uint64_t at) {
    if (op == OP_COUNTER) {
        int high = len >= 4 ? static_cast<int>(get32(bytes)) : 0;
        if (high > _counter_high) _counter_high = high;
        if (_counter_next < _counter_high) _counter_next = _counter_high;
        return;
    }
    if (key == COUNTER_KEY) {  // the counter as the base stores it
        if (op == OP_PUT) apply(OP_COUNTER, key, bytes, len, 0);
        return;
    }
    auto it = _records.find(key);
    if (it != _records.end()) {
        _data_size -= static_cast<long long>(it->second.size) + 4;
        _records.erase(it);
    }
    if (op == OP_PUT) {
        _data_size += static_cast<long long>(len) + 4;
        _records.emplace(key, Live{static_cast<uint32_t>(len), at});
        if (key >= _counter_next && key < INT_MAX) _counter_next = key + 1;
    }
}

void QueueFile::callBack(const char *function) {
    if (!_cb) return;
    give_up_control();
    _cb(_cb_arg, function);
}

void QueueFile::fail(const char *function, const char *what, int err) {
    dprintfx(D_ALWAYS, "%s: %s of %s failed: %s\n", function, what, _path.chars(), strerror(err));
    _error = true;
}

bool QueueFile::encodeRecord(std::vector<unsigned char> &out, int op, int key,
                             std::initializer_list<std::pair<const void *, size_t>> parts) {
    size_t len = 0;
    for (const auto &p : parts) len += p.second;
    if (len > 0x7FFFFFF0u) return false;
    const size_t at = out.size();
    out.resize(at + record_bytes(len), 0);
    unsigned char *rec = out.data() + at;
    put32(rec, kMagic);
    put32(rec + 4, static_cast<uint32_t>(op));
    put32(rec + 8, static_cast<uint32_t>(key));
    put32(rec + 12, static_cast<uint32_t>(len));
    size_t off = kHeader;
    for (const auto &p : parts) {
        if (p.second) memcpy(rec + off, p.first, p.second);
        off += p.second;
    }
    uint32_t c = cv_crc32(rec + 4, 12);
    c = cv_crc32(rec + kHeader, len, c);
    put32(rec + 16, c);
    return true;
}

uint64_t QueueFile::append(int op, int key, const void *data, size_t len, const char *function) {
    std::vector<unsigned char> rec;
    if (!encodeRecord(rec, op, key, {{data, len}})) return 0;
    return appendRecords(rec, function);
}

uint64_t QueueFile::appendRecords(const std::vector<unsigned char> &rec, const char *function) {
    if (_jfd < 0 || rec.empty()) return 0;
    if (!preallocate(_jsize + rec.size(), function)) return 0;
    size_t done = 0;
    while (done < rec.size()) {
        ssize_t w = pwrite(_jfd, rec.data() + done, rec.size() - done, static_cast<off_t>(_jsize + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int err = errno;
            // Zeros over the piece written, so that later records stay
            // readable after it.
            std::vector<unsigned char> zeros(done, 0);
            if (done) cv_write_at(_jfd, zeros.data(), done, _jsize);
            fail(function, "write", err);
            return 0;
        }
        done += size_t(w);
    }
    _jsize += rec.size();
    return _jsize;
}

int QueueFile::preallocate(uint64_t need, const char *function) {
    if (need <= _jalloc) return 1;
    give_up_control();
    // The journal grows by whole chunks of written zeros: a change then
    // overwrites blocks the file already has, and its sync needs no change
    // of the file's own metadata.
    uint64_t end = _jalloc;
    while (end < need) end += JOURNAL_CHUNK;
    if (!zero_fill(_jfd, _jalloc, end)) {
        fail(function, "growth of the journal", errno);
        return 0;
    }
    if (sync(_jfd) != 0) {
        fail(function, "fsync", errno);
        return 0;
    }
    _jalloc = end;
    return 1;
}

int QueueFile::waitDurable(uint64_t end, const char *function) {
    std::unique_lock<std::mutex> g(_lock, std::adopt_lock);
    int rc = 0;
    // A rewrite of the base made every change appended before it durable
    // and started the journal's offsets again from 0.
    const uint64_t epoch = _jepoch;
    while (_jsynced < end && _jepoch == epoch) {
        give_up_control();
        // A change in a sync that failed is failed, whoever led it: a
        // second sync would not say whether its bytes reached the disk.
        if (end <= _jfailed) {
            rc = -1;
            break;
        }
        if (_syncing) {
            _synced_cv.wait(g);
            continue;
        }
        // Lead one sync for every change appended so far (and one of the
        // directory when a waiter asked for it).
        _syncing = true;
        uint64_t upto = _jsize;
        int fd = _jfd;
        bool dir = _dir_wanted;
        _dir_wanted = false;
        g.unlock();
        int r = 0;
        const char *what = "fsync";
        if (dir) {
            int dfd = open(_dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            r = dfd < 0 ? -1 : sync(dfd);
            int err = errno;
            if (dfd >= 0) close(dfd);
            errno = err;
            what = "fsync of the spool directory";
        }
        if (r == 0) {
            r = sync(fd, true);
            what = "fsync";
        }
        int err = errno;
        g.lock();
        _syncing = false;
        if (r != 0) {
            fail(function, what, err);
            if (upto > _jfailed) _jfailed = upto;
            _synced_cv.notify_all();
            rc = -1;
            break;
        }
        if (upto > _jsynced) _jsynced = upto;
        _synced_cv.notify_all();
    }
    g.release();
    return rc;
}

int QueueFile::putRecord(int key, const void *data, size_t len) { return put(key, data, len, false); }

int QueueFile::putRecordLater(int key, const void *data, size_t len) {
    return put(key, data, len, false, nullptr, false, false);
}

int QueueFile::putNewRecord(int key, const void *data, size_t len) { return put(key, data, len, true); }

int QueueFile::putNewRecord(int key, const void *data, size_t len, std::vector<SpoolFile> files,
                            bool sync_dir) {
    return put(key, data, len, true, &files, sync_dir);
}

int QueueFile::holdNewKey(int key) {
    std::lock_guard<std::mutex> g(_lock);
    if (key <= COUNTER_KEY || key >= _counter_next || _records.count(key) || !_held.insert(key).second)
        return -2;
    return 0;
}

void QueueFile::releaseNewKey(int key) {
    std::lock_guard<std::mutex> g(_lock);
    _held.erase(key);
}

int QueueFile::put(int key, const void *data, size_t len, bool only_new, std::vector<SpoolFile> *files,
                   bool sync_dir, bool wait) {
    ControlOff off;
    static const char *const fn = "int QueueFile::putRecord(int, const void*, size_t)";
    // The record's files first, all in one write with the record (made
    // before the queue is locked): a journal cut short before the record
    // leaves files of no record, which opening ignores.
    // A file whose bytes an earlier record of the journal carries (the
    // latest few such) goes as a reference to it, made under the lock once
    // that record is known to be still there; a file that turns out to have
    // none there after all goes whole, encoded under the lock.
    struct FileRec {
        size_t file;
        uint32_t crc = 0;
        bool same = false;  // a reference, to `at` of `epoch`
        uint64_t at = 0, epoch = 0;
        size_t offset = 0;     // where its whole record starts in `recs`
        bool in_head = false;  // a whole record after all, in the head
    };
    std::vector<FileRec> frecs;
    std::vector<unsigned char> recs;
    size_t total = record_bytes(len);
    for (size_t i = 0; files && i < files->size(); ++i) {
        const SpoolFile &f = (*files)[i];
        FileRec r;
        r.file = i;
        r.crc = f.crc_known ? f.crc : cv_crc32(f.bytes.data(), f.bytes.size());
        if (f.bytes.size() >= JOURNALED_LEAST) {
            std::lock_guard<std::mutex> jg(_journaled_lock);
            auto j = same_bytes(_journaled, r.crc, f.bytes);
            if (j != _journaled.end()) {
                r.same = true;
                r.at = j->at;
                r.epoch = j->epoch;
                std::rotate(j, j + 1, _journaled.end());  // the latest used last
            }
        }
        if (!r.same) total += record_bytes(4 + f.name.length() + f.bytes.size());
        frecs.push_back(r);
    }
    recs.reserve(total);
    auto encode_file = [&](std::vector<unsigned char> &out, const FileRec &r) {
        const SpoolFile &f = (*files)[r.file];
        const size_t n = static_cast<size_t>(f.name.length());
        unsigned char name_len[4];
        put32(name_len, static_cast<uint32_t>(n));
        return encodeRecord(out, OP_FILE, key,
                            {{name_len, 4}, {f.name.chars(), n}, {f.bytes.data(), f.bytes.size()}});
    };
    bool encoded = true;
    for (FileRec &r : frecs) {
        if (r.same || !encoded) continue;
        r.offset = recs.size();
        encoded = encode_file(recs, r);
    }
    encoded = encoded && encodeRecord(recs, OP_PUT, key, {{data, len}});
    lock_queue(_lock);
    if (only_new && (key <= COUNTER_KEY || key >= _counter_next || _records.count(key))) {
        _lock.unlock();
        return -2;
    }
    // The references (and the files that cannot be one) go first, where
    // their own offsets are known now.
    size_t refs = 0;
    for (const FileRec &r : frecs) refs += r.same;
    if (encoded && refs) {
        std::vector<unsigned char> head;
        head.reserve(recs.size() + refs * record_bytes(64));
        for (FileRec &r : frecs) {
            if (!r.same || !encoded) continue;
            const SpoolFile &f = (*files)[r.file];
            if (r.epoch != _jepoch || r.at < _jfloor) {
                r.same = false;
                r.in_head = true;
                r.offset = head.size();
                encoded = encode_file(head, r);
                continue;
            }
            const size_t n = static_cast<size_t>(f.name.length());
            unsigned char name_len[4], back[8];
            put32(name_len, static_cast<uint32_t>(n));
            const uint64_t distance = _jsize + head.size() - r.at;
            put32(back, static_cast<uint32_t>(distance >> 32));
            put32(back + 4, static_cast<uint32_t>(distance));
            encoded = encodeRecord(head, OP_FILE_SAME, key, {{name_len, 4}, {f.name.chars(), n}, {back, 8}});
        }
        for (FileRec &r : frecs)
            if (!r.same && !r.in_head) r.offset += head.size();
        head.insert(head.end(), recs.begin(), recs.end());
        recs.swap(head);
    }
    const uint64_t end = encoded ? appendRecords(recs, fn) : 0;
    if (end == 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    if (only_new) _held.erase(key);
    if (files) {
        // The whole files appended are the ones later files refer to.
        const uint64_t start = end - recs.size();
        bool unwritten = false;
        for (const FileRec &r : frecs) {
            SpoolFile &f = (*files)[r.file];
            _journal_files.push_back(f.name);
            if (r.same) {
                _jfile_bytes += record_bytes(4 + f.name.length() + 8);
            } else {
                _jfile_bytes += record_bytes(4 + f.name.length() + f.bytes.size());
                if (f.bytes.size() >= JOURNALED_LEAST) noteJournaled(r.crc, start + r.offset, f.bytes);
            }
            unwritten = unwritten || !f.written;
        }
        // Files that came unwritten wait to be written (from now on a
        // reader finds them waiting, also before the record is durable):
        // by the writer, or by the caller, whose thread is not woken.
        if (unwritten) {
            std::unique_lock<std::mutex> fg(_files_lock);
            bool to_writer = false;
            for (const FileRec &r : frecs) {
                SpoolFile &f = (*files)[r.file];
                if (f.written) continue;
                // An older file of that name being written ends first.
                for (auto at = _unwritten.find(f.name.chars()); at != _unwritten.end() && at->second.writing;
                     at = _unwritten.find(f.name.chars()))
                    _files_cv.wait(fg);
                Unwritten &u = _unwritten[f.name.chars()];
                u.bytes = std::move(f.bytes);
                u.crc = r.crc;
                u.failed = false;
                if (f.by_caller) continue;
                _to_write.push_back(f.name.chars());
                to_writer = true;
            }
            if (to_writer && !_writer.joinable()) _writer = std::thread([this] { writeFiles(); });
            fg.unlock();
            if (to_writer) _files_cv.notify_all();
        }
    }
    if (sync_dir) _dir_wanted = true;
    apply(OP_PUT, key, static_cast<const unsigned char *>(data), len, end - record_bytes(len) + 1);
    if (wait && waitDurable(end, fn) != 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    considerRewrite();
    _lock.unlock();
    return 0;
}

void QueueFile::noteJournaled(uint32_t crc, uint64_t at, const std::string &bytes) {
    std::lock_guard<std::mutex> jg(_journaled_lock);
    auto j = same_bytes(_journaled, crc, bytes);
    if (j == _journaled.end()) {
        if (_journaled.size() >= JOURNALED_KEPT) _journaled.erase(_journaled.begin());
        _journaled.push_back({crc, at, _jepoch, bytes});
        return;
    }
    j->at = at;
    j->epoch = _jepoch;
    std::rotate(j, j + 1, _journaled.end());
}

int QueueFile::removeRecord(int key) {
    ControlOff off;
    static const char *const fn = "int QueueFile::removeRecord(int)";
    lock_queue(_lock);
    if (_records.find(key) == _records.end()) {
        _lock.unlock();
        return 0;
    }
    uint64_t end = append(OP_REMOVE, key, nullptr, 0, fn);
    if (end == 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    apply(OP_REMOVE, key, nullptr, 0, 0);
    if (waitDurable(end, fn) != 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    considerRewrite();
    _lock.unlock();
    return 0;
}

int QueueFile::nextCounter() {
    ControlOff off;
    static const char *const fn = "int QueueFile::nextCounter()";
    lock_queue(_lock);
    if (_counter_next >= INT_MAX) {
        _lock.unlock();
        dprintfx(D_ALWAYS, "%s: the job numbers of %s are used up.\n", fn, _path.chars());
        return -1;
    }
    if (reserveCounter(_counter_next, fn) != 0) {
        _lock.unlock();
        return -1;
    }
    int n = _counter_next++;
    // The reservation that covers n must be on disk before n is given.
    if (waitDurable(_counter_end, fn) != 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    _lock.unlock();
    return n;
}

int QueueFile::reserveCounter(long long next, const char *fn) {
    if (next < _counter_high) return 0;
    long long high = next + COUNTER_BLOCK;
    if (high > INT_MAX) high = INT_MAX;
    unsigned char b[4];
    put32(b, static_cast<uint32_t>(high));
    uint64_t end = append(OP_COUNTER, COUNTER_KEY, b, 4, fn);
    if (end == 0) {
        callBack(fn);
        return -1;
    }
    _counter_high = static_cast<int>(high);
    _counter_end = end;
    return 0;
}

int QueueFile::raiseCounter(int number) {
    ControlOff off;
    static const char *const fn = "int QueueFile::raiseCounter(int)";
    lock_queue(_lock);
    std::lock_guard<std::mutex> g(_lock, std::adopt_lock);
    if (number < 1 || number >= INT_MAX) return 0;
    if (number >= _counter_next) _counter_next = number + 1;
    if (reserveCounter(_counter_next, fn) != 0) return -1;
    if (waitDurable(_counter_end, fn) != 0) {
        callBack(fn);
        return -1;
    }
    return 0;
}

void QueueFile::forEachRecord(const std::function<void(int, const std::string &)> &fn) {
    std::map<int, std::string> copy;
    {
        std::lock_guard<std::mutex> g(_lock);
        string why;
        if (forEachLive(
                _records,
                [&](int key, const unsigned char *p, size_t n) {
                    copy[key].assign(reinterpret_cast<const char *>(p), n);
                },
                why) != 0)
            dprintfx(D_ALWAYS, "%s: the records of %s cannot be read: %s\n", __PRETTY_FUNCTION__,
                     _path.chars(), why.chars());
    }
    for (auto &r : copy) fn(r.first, r.second);
}

int QueueFile::recordCount() {
    std::lock_guard<std::mutex> g(_lock);
    return static_cast<int>(_records.size());
}

long long QueueFile::dataSize() {
    std::lock_guard<std::mutex> g(_lock);
    return _data_size;
}

long long QueueFile::fileSize() {
    std::lock_guard<std::mutex> g(_lock);
    return _base_size + static_cast<long long>(_jsize);
}

int QueueFile::efficiency() {
    std::lock_guard<std::mutex> g(_lock);
    long long file = _base_size + static_cast<long long>(_jsize);
    if (file <= 0) return 100;
    long long e = _data_size * 100 / file;
    return e > 100 ? 100 : static_cast<int>(e);
}

int QueueFile::compress() {
    ControlOff off;
    off.now();
    // Also here the writers go on while the base is written.
    std::unique_lock<std::mutex> g(_lock);
    _rewrite_cv.wait(g, [this] { return !_rewriting; });
    _rewriting = true;
    const int rc = rebuild(g, true, __PRETTY_FUNCTION__);
    _rewriting = false;
    _rewrite_cv.notify_all();
    return rc;
}

long QueueFile::baseRewrites() {
    std::lock_guard<std::mutex> g(_lock);
    return _rewrites;
}

void QueueFile::waitForRewrite() {
    std::unique_lock<std::mutex> g(_lock);
    _rewrite_cv.wait(g, [this] { return !_rewriting; });
    // The thread that ended it is joined (its last step lets go of _lock).
    std::thread ended(std::move(_rewriter));
    g.unlock();
    if (ended.joinable()) ended.join();
}

void QueueFile::considerRewrite() {
    if (_rewriting || _error || _jfd < 0 || _jsize < _rewrite_retry) return;
    const uint64_t live = _data_size > JOURNAL_LIMIT ? uint64_t(_data_size) : uint64_t(JOURNAL_LIMIT);
    if (_jsize - _jfile_bytes <= live && _jsize <= 2 * live) return;
    // Joining a thread whose rewrite ended does not wait for _lock.
    if (_rewriter.joinable()) _rewriter.join();
    _rewriting = true;
    try {
        _rewriter = std::thread([this] {
            static const char *const fn = "void QueueFile::rewriteInBackground()";
            std::unique_lock<std::mutex> g(_lock);
            rebuild(g, true, fn);
            _rewriting = false;
            _rewrite_cv.notify_all();
        });
    } catch (const std::system_error &e) {
        _rewriting = false;
        _rewrite_retry = _jsize + JOURNAL_LIMIT;
        dprintfx(D_ALWAYS, "%s: no thread to rewrite %s: %s\n", __PRETTY_FUNCTION__, _path.chars(), e.what());
    }
}

bool QueueFile::error() {
    ControlOff off;
    // The spool files first (their lock is never taken under _lock here).
    const bool files = retryFailedFiles();
    std::unique_lock<std::mutex> g(_lock);
    if (!_error) return !files;
    if (_syncing) return true;
    // A sync alone, or a directory open for writing, says nothing of the
    // room: a failure ends only with a write of new blocks that reaches
    // the disk. The journal's zeroed space is grown to a chunk beyond its
    // changes (the next changes fit); where it has that already, a file of
    // the spool is written.
    give_up_control();
    struct stat st;
    bool ok = _jfd >= 0 && fstat(_jfd, &st) == 0;
    if (ok && _jalloc < _jsize + JOURNAL_CHUNK) {
        const uint64_t end = chunks_for(_jsize + JOURNAL_CHUNK);
        ok = zero_fill(_jfd, _jalloc, end) && sync(_jfd) == 0;
        if (ok) _jalloc = end;
    } else if (ok) {
        ok = sync(_jfd) == 0 && probeWrite();
    }
    if (ok) {
        _jsynced = _jsize;
        _error = false;
    }
    return _error || !files;
}

template <class Records>
int QueueFile::forEachLive(const Records &records,
                           const std::function<void(int, const unsigned char *, size_t)> &fn, string &why) {
    // A record the journal holds is read back from where it was written
    // (and checked whole); every other live record is the base's.
    BaseFetcher base(_path, _mode);
    std::vector<unsigned char> rec;
    int rc = 0;
    for (const auto &r : records) {
        if (r.second.at != 0) {
            const size_t n = r.second.size;
            rec.resize(kHeader + n);
            const unsigned char *h = rec.data();
            if (!read_at(_jfd, rec.data(), rec.size(), r.second.at - 1) || get32(h) != kMagic ||
                get32(h + 4) != OP_PUT || get32(h + 8) != static_cast<uint32_t>(r.first) ||
                get32(h + 12) != n || get32(h + 16) != cv_crc32(h + kHeader, n, cv_crc32(h + 4, 12))) {
                why.sprintf("the record of key %d cannot be read back from %s", r.first,
                            _journal_path.chars());
                rc = -1;
                break;
            }
            fn(r.first, h + kHeader, n);
            continue;
        }
        datum v = base.fetch(r.first);
        if (!base_value_ok(v)) {
            why.sprintf("the record of key %d is in neither the base nor the journal", r.first);
            rc = -1;
            break;
        }
        fn(r.first, reinterpret_cast<const unsigned char *>(v.dptr) + 4, size_t(v.dsize) - 4);
    }
    return rc;
}

int QueueFile::writeBase(const std::vector<std::pair<int, Live>> &live, int counter, string &why) {
    const string tmp = _dir + "/rebuild." + _name;
    unlink((tmp + ".pag").chars());
    unlink((tmp + ".dir").chars());
    int fds[2] = {-1, -1};
    int i = 0;
    for (const char *ext : {".pag", ".dir"}) {
        fds[i] = open_exact(tmp + ext, O_RDWR | O_CREAT | O_EXCL, _mode, why);
        if (fds[i] < 0) break;
        ++i;
    }
    DBM *db = i == 2 ? dbm_open(const_cast<char *>(tmp.chars()), O_RDWR, _mode) : nullptr;
    bool ok = db != nullptr;
    if (!ok && why.empty()) why.sprintf("%s: %s", tmp.chars(), strerror(errno));
    unsigned char kb[4];
    std::vector<unsigned char> val;
    auto store = [&](int key, const unsigned char *bytes, size_t n) {
        val.resize(n + 4);
        put32(val.data(), cv_crc32(bytes, n));
        if (n) memcpy(val.data() + 4, bytes, n);
        datum v;
        v.dptr = reinterpret_cast<char *>(val.data());
        v.dsize = static_cast<int>(val.size());
        if (dbm_store(db, key_datum(key, kb), v, DBM_REPLACE) != 0) {
            why.sprintf("cannot store key %d in %s.pag", key, tmp.chars());
            ok = false;
        }
    };
    if (ok) {
        unsigned char cb[4];
        put32(cb, static_cast<uint32_t>(counter));
        store(COUNTER_KEY, cb, 4);
        // The live records are read back from the files one by one (memory
        // holds only their keys and sizes).
        if (ok && forEachLive(
                      live,
                      [&](int key, const unsigned char *p, size_t n) {
                          if (ok) store(key, p, n);
                      },
                      why) != 0)
            ok = false;
    }
    if (ok && (sync(dbm_pagfno(db)) != 0 || sync(dbm_dirfno(db)) != 0)) {
        why.sprintf("fsync of %s: %s", tmp.chars(), strerror(errno));
        ok = false;
    }
    if (db) dbm_close(db);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (!ok) {
        unlink((tmp + ".pag").chars());
        unlink((tmp + ".dir").chars());
        return -1;
    }
    return 0;
}

int QueueFile::rebuild(std::unique_lock<std::mutex> &g, bool background, const char *function) {
    give_up_control();
    if (_jfd < 0) return -1;
    // What the new base is written from: the live records as of `upto`.
    // The journal below `upto` and the base stay as they are until this
    // rewrite replaces them, so they are read without the lock.
    const std::vector<std::pair<int, Live>> live(_records.begin(), _records.end());
    const int counter = _counter_next > _counter_high ? _counter_next : _counter_high;
    const uint64_t upto = _jsize, files_upto = _jfile_bytes;
    const std::vector<string> names(_journal_files);
    // The new journal begins with the list of the new base's records.
    std::vector<unsigned char> head;
    {
        std::vector<int> keys;
        keys.reserve(live.size());
        for (const auto &r : live) keys.push_back(r.first);
        keyListRecord(head, keys, counter);
    }
    const uint64_t lead = head.size();
    // The new journal starts at `upto`: references made meanwhile are to
    // records it keeps.
    _jfloor = upto;
    if (background) g.unlock();
    writingBase();
    string why;
    bool ok = writeBase(live, counter, why) == 0;
    // The spool files of the records up to `upto` (written before their
    // records) are synced before the journal that holds their bytes goes.
    if (ok && !syncJournalFiles(names, why)) ok = false;
    const string tmp = _dir + "/rebuild." + _name;
    const string rejournal = _dir + "/rejournal." + _name;
    int nfd = -1;
    uint64_t nalloc = 0, copied = upto;
    if (ok) {
        unlink(rejournal.chars());
        nfd = open_exact(rejournal, O_RDWR | O_CREAT | O_EXCL, _mode, why);
        if (nfd < 0) {
            ok = false;
        } else if (flock(nfd, LOCK_EX | LOCK_NB) != 0) {
            why.sprintf("%s cannot be locked: %s", rejournal.chars(), strerror(errno));
            ok = false;
        }
    }
    // The journal's changes from `upto` on go to the new journal, into
    // zeroed space as the journal's own (see preallocate).
    // They follow the list: a change at `upto` + x lands at `lead` + x.
    std::vector<unsigned char> buf;
    auto copy_to = [&](uint64_t to) {
        if (nalloc == 0 || to - upto + lead > nalloc) {
            const uint64_t n = chunks_for(to - upto + lead + JOURNAL_CHUNK);
            if (!zero_fill(nfd, nalloc, n)) return false;
            nalloc = n;
        }
        buf.resize(1 << 20);
        while (copied < to) {
            const size_t n = to - copied < buf.size() ? size_t(to - copied) : buf.size();
            if (!read_at(_jfd, buf.data(), n, copied) ||
                !cv_write_at(nfd, buf.data(), n, copied - upto + lead))
                return false;
            copied += n;
        }
        return true;
    };
    if (ok && (!copy_to(upto) || !cv_write_at(nfd, head.data(), head.size(), 0))) {
        why.sprintf("%s: %s", rejournal.chars(), strerror(errno));
        ok = false;
    }
    // The new base first, durable (its name and with it the old base's
    // going) before a journal without the changes it holds can replace the
    // old one. Readers open the base by name under the lock.
    if (background) g.lock();
    if (ok && (rename((tmp + ".pag").chars(), (_path + ".pag").chars()) != 0 ||
               rename((tmp + ".dir").chars(), (_path + ".dir").chars()) != 0)) {
        why.sprintf("rename of %s: %s", tmp.chars(), strerror(errno));
        ok = false;
    }
    if (ok) _base_size = file_size(_path + ".pag");
    if (background) g.unlock();
    auto sync_dir = [&]() {
        int dfd = open(_dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool done = dfd >= 0 && sync(dfd) == 0;
        if (!done) why.sprintf("fsync of %s: %s", _dir.chars(), strerror(errno));
        if (dfd >= 0) close(dfd);
        return done;
    };
    if (ok && !sync_dir()) ok = false;
    // The changes made meanwhile are copied without the lock; the last ones
    // with it.
    if (ok && background) {
        g.lock();
        const uint64_t now = _jsize;
        g.unlock();
        if (!copy_to(now) || sync(nfd) != 0) {
            why.sprintf("%s: %s", rejournal.chars(), strerror(errno));
            ok = false;
        }
    }
    if (background) g.lock();
    // A sync led by another writer uses the old journal: it ends first.
    while (_syncing) _synced_cv.wait(g);
    if (ok && (!copy_to(_jsize) || sync(nfd) != 0)) {
        why.sprintf("%s: %s", rejournal.chars(), strerror(errno));
        ok = false;
    }
    // The directory's sync makes the new journal the one found after a
    // crash before any change in it is said to be durable.
    if (ok && rename(rejournal.chars(), _journal_path.chars()) != 0) {
        why.sprintf("rename of %s: %s", rejournal.chars(), strerror(errno));
        ok = false;
    } else if (ok) {
        close(_jfd);  // also drops its flock; the new journal holds one
        _jfd = nfd;
        nfd = -1;
        if (!sync_dir()) {
            // Its name may not be on disk: the next sync covers the directory.
            _dir_wanted = true;
            fail(function, "fsync of the spool directory", errno);
        }
        for (auto &r : _records)
            if (r.second.at != 0) r.second.at = r.second.at - 1 >= upto ? r.second.at - upto + lead : 0;
        _jsize = _jsize - upto + lead;
        _jsynced = _jsize;
        _jalloc = nalloc;
        _jfailed = 0;
        ++_jepoch;
        _jfloor = 0;
        _synced_cv.notify_all();
        _counter_end = 0;
        _jfile_bytes -= files_upto;
        _journal_files.erase(_journal_files.begin(), _journal_files.begin() + names.size());
        if (_journal_files.empty()) _journal_files.shrink_to_fit();
        ++_rewrites;
        _rewrite_retry = 0;
        return 0;
    }
    _jfloor = 0;
    if (nfd >= 0) close(nfd);
    unlink(rejournal.chars());
    unlink((tmp + ".pag").chars());
    unlink((tmp + ".dir").chars());
    _rewrite_retry = _jsize + JOURNAL_LIMIT;
    dprintfx(D_ALWAYS, "%s: cannot rewrite %s: %s\n", function, _path.chars(), why.chars());
    return -1;
}

string cv_key_list(const std::vector<int> &keys) {
    string out;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i;
        while (j + 1 < keys.size() && keys[j + 1] == keys[j] + 1) ++j;
        string part;
        if (j == i)
            part.sprintf("%s%d", i ? ", " : "", keys[i]);
        else
            part.sprintf("%s%d-%d", i ? ", " : "", keys[i], keys[j]);
        out += part;
        i = j + 1;
    }
    return out;
}

int cv_read_queue_snapshot(const char *path, QueueSnapshot &out, string &why) {
    out = QueueSnapshot();
    const string p(path);
    int slash = p.length() - 1;
    while (slash >= 0 && p[slash] != '/') --slash;
    const string dir = slash > 0 ? p.substr(0, slash) : string(slash == 0 ? "/" : ".");
    const string journal = dir + "/journal." + p.substr(slash + 1);
    struct stat st;
    if (lstat(dir.chars(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why.sprintf("the spool %s is not a directory (links are not followed)", dir.chars());
        return -1;
    }
    if (st.st_mode & S_IWOTH) {
        why.sprintf("the spool directory %s is writable by every user", dir.chars());
        return -1;
    }
    for (const char *ext : {".pag", ".dir"}) {
        struct stat f;
        if (lstat((p + ext).chars(), &f) != 0) {
            why.sprintf("%s%s: %s", p.chars(), ext, strerror(errno));
            return -1;
        }
        if (!check_regular(p + ext, why)) return -1;
    }
    if (!check_regular(journal, why)) return -1;
    int jfd = open(journal.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (jfd < 0 && errno != ENOENT) {
        why.sprintf("%s: %s", journal.chars(), strerror(errno));
        return -1;
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);  // also drops the lock
        }
    } closer{jfd};
    if (jfd >= 0 && flock(jfd, LOCK_SH | LOCK_NB) != 0) {
        why.sprintf("%s is in use by another process (%s)", journal.chars(), strerror(errno));
        return -1;
    }
    std::vector<unsigned char> buf;
    if (jfd >= 0 && fstat(jfd, &st) == 0 && st.st_size > 0) {
        buf.resize(static_cast<size_t>(st.st_size));
        buf.resize(read_whole(jfd, buf.data(), buf.size()));
    }
    // The base as the daemon reads it: the records the journal lists are
    // fetched by their keys where a damaged base ends the walk.
    std::vector<int> listed;
    const bool has_list = journal_key_list(buf, p, listed);
    BaseDamage damage;
    if (read_base(p, 0600, why, listed, damage, [&](int key, const unsigned char *b, size_t n) {
            if (key != COUNTER_KEY_OF_QUEUE)
                out.records[key] = std::string(reinterpret_cast<const char *>(b), n);
        }) != 0)
        return -1;
    out.dropped = damage.dropped;
    // The journal's changes (QueueFile::Op): a put, a removal, a spool file.
    enum { PUT = 1, REMOVE = 2, FILE_OF_RECORD = 4, SAME_FILE_OF_RECORD = 5 };
    std::set<int> removed;
    JournalFiles files;
    std::vector<SkippedChange> skipped;
    parse_journal(
        buf.data(), buf.size(),
        [&](int op, int key, const unsigned char *b, size_t len) {
            if (op == FILE_OF_RECORD || op == SAME_FILE_OF_RECORD) {
                files.add(buf.data(), op, key, b, len, journal.chars());
            } else if (key != COUNTER_KEY_OF_QUEUE && op == PUT) {
                out.records[key] = std::string(reinterpret_cast<const char *>(b), len);
            } else if (key != COUNTER_KEY_OF_QUEUE && op == REMOVE) {
                out.records.erase(key);
                removed.insert(key);
            }
        },
        &skipped);
    out.skipped = static_cast<int>(skipped.size());
    if (has_list)
        for (int key : listed)
            if (!out.records.count(key) && !removed.count(key)) out.lost.push_back(key);
    const char *bytes = reinterpret_cast<const char *>(buf.data());
    for (const JournalFile &f : files.files) {
        if (!out.records.count(f.key)) continue;
        std::string name(bytes + f.name_at, f.name_len);
        if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
        out.files[name] = std::string(bytes + f.data_at, f.data_len);
    }
    return 0;
}
