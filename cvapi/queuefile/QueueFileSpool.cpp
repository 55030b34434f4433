// Queue files (see QueueFile.h): the spool files that travel with
// records. Their write after the record (by the queue's writer or the
// caller), links for files of the same bytes, a rewrite from the journal
// where a reader found other bytes, the retry of failed writes, and the
// sync of the files whose bytes are only in the journal.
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
