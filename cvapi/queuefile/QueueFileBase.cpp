// Queue files (see QueueFile.h): the base, the gdbm file of the records
// the journal's changes are applied to. Reading it at opening (damaged
// records dropped, keys the walk missed fetched one by one), reading live
// records back, and its rewrite whole, in the background or on compress(),
// with the journal replaced by the changes made meanwhile.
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

extern "C" {
#include <ndbm.h>
}

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/queuefile/QueueFileInternal.h"

using namespace cv_queuefile;

namespace {

datum key_datum(int key, unsigned char *buf) {
    put32(buf, static_cast<uint32_t>(key));
    datum d;
    d.dptr = reinterpret_cast<char *>(buf);
    d.dsize = 4;
    return d;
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

}  // namespace

namespace cv_queuefile {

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

}  // namespace cv_queuefile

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

void QueueFile::setJournalLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> g(_lock);
    _journal_limit = bytes > 0 ? bytes : uint64_t(JOURNAL_LIMIT);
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
    const uint64_t live = uint64_t(_data_size) > _journal_limit ? uint64_t(_data_size) : _journal_limit;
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
        _rewrite_retry = _jsize + _journal_limit;
        dprintfx(D_ALWAYS, "%s: no thread to rewrite %s: %s\n", __PRETTY_FUNCTION__, _path.chars(), e.what());
    }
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
    // A sync led by another writer, or a growth ahead of need, uses the
    // old journal: it ends first.
    while (_syncing || _growing) _synced_cv.wait(g);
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
    _rewrite_retry = _jsize + _journal_limit;
    dprintfx(D_ALWAYS, "%s: cannot rewrite %s: %s\n", function, _path.chars(), why.chars());
    return -1;
}
