// Queue files (see QueueFile.h): the journal. Its records and their
// checksums, the list of keys a journal begins with, reading a journal at
// opening, and the changes (put, remove, the counter) appended and synced
// under group commit.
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

// Calls fn(op, key, bytes, length) for every whole, matching journal record
// of buf[0, have). A record that is damaged or cut short ends the records
// when nothing whole follows it (a change being written when the process
// died, followed by the journal's zeros); one that whole records follow
// is damage, passed over and told in `skipped`. Answers the offset after
// the last whole record.
size_t parse_journal(const unsigned char *buf, size_t have,
                     const std::function<void(int, int, const unsigned char *, size_t)> &fn,
                     std::vector<SkippedChange> *skipped) {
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

}  // namespace cv_queuefile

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

bool QueueFile::encodeRecord(std::vector<unsigned char> &out, int op, int key,
                             std::initializer_list<std::pair<const void *, size_t>> parts) {
    size_t len = 0;
    for (const auto &p : parts) len += p.second;
    if (len > 0x7FFFFFF0u) return false;
    const size_t at = out.size();
    // The data is copied in, not zeroed first (a record of a large job is
    // a quarter of a megabyte); the header and the padding are zeroed.
    const size_t need = at + record_bytes(len);
    if (out.capacity() < need) out.reserve(need > 2 * out.capacity() ? need : 2 * out.capacity());
    out.resize(at + kHeader, 0);
    for (const auto &p : parts) {
        const unsigned char *b = static_cast<const unsigned char *>(p.first);
        if (p.second) out.insert(out.end(), b, b + p.second);
    }
    out.resize(at + record_bytes(len), 0);
    unsigned char *rec = out.data() + at;
    put32(rec, kMagic);
    put32(rec + 4, static_cast<uint32_t>(op));
    put32(rec + 8, static_cast<uint32_t>(key));
    put32(rec + 12, static_cast<uint32_t>(len));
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
    flushParked(function);
    return appendPieces({{rec.data(), rec.size()}}, function);
}

void QueueFile::flushParked(const char *function) {
    if (_parked.empty()) return;
    // One after the other from their own buffers (no copy of them all).
    std::vector<std::pair<const unsigned char *, size_t>> pieces;
    size_t total = 0;
    for (const auto &p : _parked) {
        pieces.push_back({p.second.rec.data(), p.second.rec.size()});
        total += p.second.rec.size();
    }
    const uint64_t end = appendPieces(pieces, function);
    if (end != 0) {
        uint64_t at = end - total;
        for (const auto &p : _parked) {
            apply(OP_PUT, p.first, p.second.rec.data() + kHeader, p.second.len, at + 1);
            at += p.second.rec.size();
        }
    }
    _parked.clear();
    _batch->done = true;
    _batch->end = end;
    _batch->epoch = _jepoch;
    _batch.reset();
    _synced_cv.notify_all();
}

int QueueFile::parkPut(int key, std::vector<unsigned char> &rec, size_t len, const char *fn) {
    std::unique_lock<std::mutex> g(_lock, std::adopt_lock);
    if (!_batch) _batch = std::make_shared<ParkedBatch>();
    std::shared_ptr<ParkedBatch> batch = _batch;
    Parked &p = _parked[key];
    if (!p.rec.empty()) ++_parked_replaced;
    ++_parked_puts;
    p.rec.swap(rec);
    p.len = len;
    give_up_control();
    // The sync's leader appends the batch when its sync ends (a change
    // that comes first appends it sooner).
    _synced_cv.wait(g, [&] { return batch->done; });
    g.release();
    if (batch->end == 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    // A rewrite of the base since made the batch durable.
    if (batch->epoch != _jepoch) {
        considerRewrite();
        _lock.unlock();
        return 0;
    }
    return endChange(batch->end, true, fn);
}

long QueueFile::parkedPuts() {
    std::lock_guard<std::mutex> g(_lock);
    return _parked_puts;
}

long QueueFile::replacedPuts() {
    std::lock_guard<std::mutex> g(_lock);
    return _parked_replaced;
}

uint64_t QueueFile::appendPieces(const std::vector<std::pair<const unsigned char *, size_t>> &pieces,
                                 const char *function) {
    size_t total = 0;
    for (const auto &p : pieces) total += p.second;
    if (_jfd < 0 || total == 0) return 0;
    if (!preallocate(_jsize + total, function)) return 0;
    size_t done = 0;
    for (const auto &p : pieces) {
        for (size_t at = 0; at < p.second;) {
            ssize_t w = pwrite(_jfd, p.first + at, p.second - at, static_cast<off_t>(_jsize + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int err = errno;
                // Zeros over the part written, so that later records stay
                // readable after it.
                std::vector<unsigned char> zeros(done, 0);
                if (done) cv_write_at(_jfd, zeros.data(), done, _jsize);
                fail(function, "write", err);
                return 0;
            }
            at += size_t(w);
            done += size_t(w);
        }
    }
    _jsize += total;
    return _jsize;
}

void QueueFile::growAhead(std::unique_lock<std::mutex> &g) {
    if (_growing || _jfd < 0 || _error || _jalloc - _jsize >= uint64_t(JOURNAL_CHUNK / 2)) return;
    _growing = true;
    const int fd = _jfd;
    _grow_from = _jalloc;
    _grow_epoch = _jepoch;
    const uint64_t from = _grow_from, gen = ++_grow_gen;
    {
        std::lock_guard<std::mutex> gg(_grow_lock);
        _grow_done = _grown = false;
    }
    give_up_control();
    g.unlock();
    // The zeros go past every byte appended meanwhile: appends stay below
    // `from` until the growth's space is taken (endGrowth).
    const bool ok = zero_fill(fd, from, from + JOURNAL_CHUNK) && sync(fd) == 0;
    {
        std::lock_guard<std::mutex> gg(_grow_lock);
        _grow_done = true;
        _grown = ok;
    }
    _grow_cv.notify_all();
    g.lock();
    // Unless a writer that needed the space took it already.
    if (_grow_gen == gen) endGrowth();
}

void QueueFile::endGrowth() {
    if (!_growing) return;
    bool ok;
    {
        std::unique_lock<std::mutex> gg(_grow_lock);
        _grow_cv.wait(gg, [this] { return _grow_done; });
        ok = _grown;
    }
    if (ok && _jepoch == _grow_epoch && _jalloc == _grow_from) _jalloc = _grow_from + JOURNAL_CHUNK;
    _growing = false;
    _synced_cv.notify_all();
}

int QueueFile::preallocate(uint64_t need, const char *function) {
    if (need <= _jalloc) return 1;
    // A growth ahead of need under way writes zeros where this one would:
    // it ends first.
    if (_growing) {
        give_up_control();
        endGrowth();
        if (need <= _jalloc) return 1;
    }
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
        // The puts that waited for this sync go to the journal now, for
        // the next one.
        flushParked(function);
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

// A spool file of a record being put, as it travels in the journal: whole,
// or as a reference (to `at` of `epoch`) to an earlier record of the same
// bytes.
struct QueueFile::FileRec {
    size_t file;
    uint32_t crc = 0;
    bool same = false;
    uint64_t at = 0, epoch = 0;
    size_t offset = 0;     // where its whole record starts in the records appended
    bool in_head = false;  // a whole record after all, in the head
};

int QueueFile::put(int key, const void *data, size_t len, bool only_new, std::vector<SpoolFile> *files,
                   bool sync_dir, bool wait) {
    ControlOff off;
    static const char *const fn = "int QueueFile::putRecord(int, const void*, size_t)";
    // The record's files first, all in one write with the record (made
    // before the queue is locked): a journal cut short before the record
    // leaves files of no record, which opening ignores.
    std::vector<FileRec> frecs;
    std::vector<unsigned char> recs;
    bool encoded = true;
    if (files) {
        recs.reserve(record_bytes(len) + planFiles(*files, frecs));
        encoded = encodeWholeFiles(key, *files, frecs, recs);
    } else {
        recs.reserve(record_bytes(len));
    }
    encoded = encoded && encodeRecord(recs, OP_PUT, key, {{data, len}});
    lock_queue(_lock);
    if (only_new && (key <= COUNTER_KEY || key >= _counter_next || _records.count(key))) {
        _lock.unlock();
        return -2;
    }
    if (encoded && files) encoded = encodeReferences(key, *files, frecs, recs);
    // While a sync runs, a change of an existing record waits for it in
    // memory, where a later change of the same record can take its place.
    if (encoded && wait && !files && !only_new && _syncing && _jfd >= 0 && _records.count(key))
        return parkPut(key, recs, len, fn);
    const uint64_t end = encoded ? appendRecords(recs, fn) : 0;
    if (end == 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    if (only_new) _held.erase(key);
    if (files) {
        noteAppendedFiles(*files, frecs, end - recs.size());
        queueUnwrittenFiles(*files, frecs);
    }
    if (sync_dir) _dir_wanted = true;
    apply(OP_PUT, key, static_cast<const unsigned char *>(data), len, end - record_bytes(len) + 1);
    return endChange(end, wait, fn);
}

int QueueFile::endChange(uint64_t end, bool wait, const char *fn) {
    if (wait && !_growing && _jalloc - _jsize < uint64_t(JOURNAL_CHUNK / 2)) {
        std::unique_lock<std::mutex> g(_lock, std::adopt_lock);
        growAhead(g);
        g.release();
    }
    if (wait && waitDurable(end, fn) != 0) {
        _lock.unlock();
        callBack(fn);
        return -1;
    }
    considerRewrite();
    _lock.unlock();
    return 0;
}

size_t QueueFile::planFiles(const std::vector<SpoolFile> &files, std::vector<FileRec> &frecs) {
    // A file whose bytes an earlier record of the journal carries (the
    // latest few such) goes as a reference to it, made under the lock once
    // that record is known to be still there.
    size_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const SpoolFile &f = files[i];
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
    return total;
}

bool QueueFile::encodeFile(std::vector<unsigned char> &out, int key, const SpoolFile &f) {
    const size_t n = static_cast<size_t>(f.name.length());
    unsigned char name_len[4];
    put32(name_len, static_cast<uint32_t>(n));
    return encodeRecord(out, OP_FILE, key,
                        {{name_len, 4}, {f.name.chars(), n}, {f.bytes.data(), f.bytes.size()}});
}

bool QueueFile::encodeWholeFiles(int key, const std::vector<SpoolFile> &files, std::vector<FileRec> &frecs,
                                 std::vector<unsigned char> &recs) {
    for (FileRec &r : frecs) {
        if (r.same) continue;
        r.offset = recs.size();
        if (!encodeFile(recs, key, files[r.file])) return false;
    }
    return true;
}

bool QueueFile::encodeReferences(int key, const std::vector<SpoolFile> &files, std::vector<FileRec> &frecs,
                                 std::vector<unsigned char> &recs) {
    // The references (and the files that cannot be one) go first, where
    // their own offsets are known now. A file whose earlier record the
    // journal no longer keeps goes whole after all.
    size_t refs = 0;
    for (const FileRec &r : frecs) refs += r.same;
    if (!refs) return true;
    std::vector<unsigned char> head;
    head.reserve(recs.size() + refs * record_bytes(64));
    for (FileRec &r : frecs) {
        if (!r.same) continue;
        const SpoolFile &f = files[r.file];
        if (r.epoch != _jepoch || r.at < _jfloor) {
            r.same = false;
            r.in_head = true;
            r.offset = head.size();
            if (!encodeFile(head, key, f)) return false;
            continue;
        }
        const size_t n = static_cast<size_t>(f.name.length());
        unsigned char name_len[4], back[8];
        put32(name_len, static_cast<uint32_t>(n));
        const uint64_t distance = _jsize + head.size() - r.at;
        put32(back, static_cast<uint32_t>(distance >> 32));
        put32(back + 4, static_cast<uint32_t>(distance));
        if (!encodeRecord(head, OP_FILE_SAME, key, {{name_len, 4}, {f.name.chars(), n}, {back, 8}}))
            return false;
    }
    for (FileRec &r : frecs)
        if (!r.same && !r.in_head) r.offset += head.size();
    head.insert(head.end(), recs.begin(), recs.end());
    recs.swap(head);
    return true;
}

void QueueFile::noteAppendedFiles(const std::vector<SpoolFile> &files, const std::vector<FileRec> &frecs,
                                  uint64_t start) {
    // The whole files appended (from `start` on) are the ones later files
    // refer to.
    for (const FileRec &r : frecs) {
        const SpoolFile &f = files[r.file];
        _journal_files.push_back(f.name);
        if (r.same) {
            _jfile_bytes += record_bytes(4 + f.name.length() + 8);
        } else {
            _jfile_bytes += record_bytes(4 + f.name.length() + f.bytes.size());
            if (f.bytes.size() >= JOURNALED_LEAST) noteJournaled(r.crc, start + r.offset, f.bytes);
        }
    }
}

void QueueFile::queueUnwrittenFiles(std::vector<SpoolFile> &files, const std::vector<FileRec> &frecs) {
    // Files that came unwritten wait to be written (from now on a reader
    // finds them waiting, also before the record is durable): by the
    // writer, or by the caller, whose thread is not woken.
    bool unwritten = false;
    for (const SpoolFile &f : files) unwritten = unwritten || !f.written;
    if (!unwritten) return;
    std::unique_lock<std::mutex> fg(_files_lock);
    bool to_writer = false;
    for (const FileRec &r : frecs) {
        SpoolFile &f = files[r.file];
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
    return endChange(end, true, fn);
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
