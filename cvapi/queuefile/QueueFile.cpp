// Queue files (see QueueFile.h): opening and closing a queue, the live
// records in memory, the queries and the error probe, the file helpers the
// other parts share, and the read of a queue as it stands on disk
// (cv_read_queue_snapshot). The journal's changes are in
// QueueFileJournal.cpp, the spool files in QueueFileSpool.cpp, the base and
// its rewrite in QueueFileBase.cpp, the checksum in QueueFileChecksum.cpp.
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

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/queuefile/QueueFileInternal.h"

using namespace cv_queuefile;

namespace cv_queuefile {

thread_local ControlOff *t_control_off = nullptr;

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

}  // namespace cv_queuefile

std::atomic<long> QueueFile::_syncs{0};

int QueueFile::sync(int fd, bool data_only) {
    _syncs.fetch_add(1, std::memory_order_relaxed);
    return data_only ? fdatasync(fd) : fsync(fd);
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
    endGrowth();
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
    endGrowth();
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
