// The status file of a job step (see StatusFile.h).
#include "cvapi/files/StatusFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cvapi/files/FileBytes.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Thread.h"

namespace {

using cvfile::get32;
using cvfile::put32;
using cvfile::write_all;

const char kMagic[4] = {'C', 'V', 'S', 'F'};
const uint32_t kVersion = 1;
// The magic takes 4 bytes and the version 4, so the first record begins at offset 8. A file whose
// good part is shorter than this has no usable header, and append_frames refuses to write to it.
const size_t kHeader = 8;
// A record's bytes are bounded so that a damaged length cannot make a
// reader allocate without limit.
const uint32_t kMaxRecordBytes = 16u * 1024 * 1024;

// Number and length are laid out big-endian before hashing, so the sum does not depend on the
// machine's byte order: a length of 0x01020304 is hashed as 01 02 03 04. The second fnv1a call
// continues from the first one's result, which gives one sum over head and bytes together.
uint32_t checksum(uint32_t number, uint32_t len, const char *bytes) {
    unsigned char head[8];
    for (int i = 0; i < 4; i++) {
        head[i] = (unsigned char)(number >> (24 - 8 * i));
        head[4 + i] = (unsigned char)(len >> (24 - 8 * i));
    }
    return cvfile::fnv1a(cvfile::fnv1a(cvfile::FNV_START, head, 8), bytes, len);
}

// One record in the file's form.
std::string frame(uint32_t number, const char *bytes, size_t len) {
    // A record costs 12 bytes beyond its value: number, length and check sum at 4 bytes each, so a
    // 5-byte value takes 17. The length is cast to 32 bits, so callers must have held it to
    // kMaxRecordBytes first.
    std::string out;
    put32(out, number);
    put32(out, (uint32_t)len);
    out.append(bytes, len);
    put32(out, checksum(number, (uint32_t)len, bytes));
    return out;
}

// The rewind makes the result cover the file from its first byte wherever the offset stood;
// SIZE_MAX means no limit on the size.
bool read_all(int fd, std::string &out) {
    return ::lseek(fd, 0, SEEK_SET) == 0 && cvfile::read_rest(fd, out, SIZE_MAX);
}

// The last complete record of each number, in the order of their numbers;
// parsing stops at the first record that is cut short or damaged. `valid`
// gets the length of the good part of the file.
std::map<uint32_t, std::string> parse(const std::string &content, size_t *valid = nullptr) {
    std::map<uint32_t, std::string> records;
    // Set before the header test, so that a file with a wrong or short header reports 0 good
    // bytes.
    if (valid != nullptr) *valid = 0;
    if (content.size() < kHeader || std::memcmp(content.data(), kMagic, 4) != 0) return records;
    size_t pos = kHeader;
    // pos never passes the end of content, so the unsigned subtraction cannot wrap. 12 bytes is
    // the smallest record, one with an empty value.
    while (content.size() - pos >= 12) {
        const uint32_t number = get32(content.data() + pos);
        const uint32_t len = get32(content.data() + pos + 4);
        // The length comes from the file, so it is tested before any byte it covers is touched.
        // With 20 bytes left, 12 remain after number and length: len 8 plus its 4-byte sum just
        // fits, len 9 needs 13 and ends the scan.
        if (len > kMaxRecordBytes || content.size() - pos - 8 < (size_t)len + 4) break;
        const char *bytes = content.data() + pos + 8;
        if (get32(bytes + len) != checksum(number, len, bytes)) break;
        // A later record replaces an earlier one of the same number, which is what makes an append
        // act as an update.
        records[number].assign(bytes, len);
        pos += 12 + len;
    }
    // pos stands just behind the last record that passed its tests, or at 8 when there is none;
    // append_frames cuts the file off here.
    if (valid != nullptr) *valid = pos;
    return records;
}

// The file's work blocks (a lock the step's starter may hold, a sync):
// the daemon-wide control is given up meanwhile, as around any blocking
// call. The file itself is guarded by its lock; callers guard the step.
class ControlGivenUp {
  public:
    // The value from the release is kept and handed back on regaining, so the pair must stay in
    // one scope. Methods that declare this object before opening the file regain control only
    // after the descriptor is closed.
    ControlGivenUp() : _released(Thread::releaseControlForBlock()) {}
    ~ControlGivenUp() { Thread::regainControlAfterBlock(_released); }
    ControlGivenUp(const ControlGivenUp &) = delete;
    ControlGivenUp &operator=(const ControlGivenUp &) = delete;

  private:
    int _released;
};

std::string header() {
    std::string h(kMagic, 4);
    put32(h, kVersion);
    return h;
}

// Opens the file at path and locks it (LOCK_EX or LOCK_SH); makes sure the
// locked descriptor still names the path (a compaction may have renamed a
// new file over it while we waited). -1 when the file cannot be had.
int open_locked(const char *path, int lock) {
    // Each further round means the path changed between the open and the lock, or could not be
    // checked. The bound keeps a steadily replaced file from holding the caller here for ever.
    for (int tries = 0; tries < 100; tries++) {
        // An exclusive lock comes with read and write access because append_frames reads the
        // content through the same descriptor before it writes. O_CLOEXEC matters for the lock
        // too: a flock belongs to the open file, so a program started with an inherited descriptor
        // would go on holding it.
        int fd = ::open(path, (lock == LOCK_EX ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return -1;
        int rc;
        do {
            rc = ::flock(fd, lock);
        } while (rc < 0 && errno == EINTR);
        struct stat by_fd, by_path;
        // Inode numbers are unique only within one device, so both are compared. If the file was
        // removed while we waited, stat fails, the next round's open fails as well, and the caller
        // gets -1.
        if (rc == 0 && ::fstat(fd, &by_fd) == 0 && ::stat(path, &by_path) == 0 &&
            by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev)
            return fd;
        // close may overwrite errno, so the value flock left is put back for the caller.
        const int saved = errno;
        ::close(fd);
        if (rc != 0) {
            errno = saved;
            return -1;
        }
    }
    return -1;
}

// Rewrites the file with one record per number (the file is locked through
// fd). false leaves the file as it was.
bool compact(const string &path, const std::string &content) {
    // Parsing drops the superseded records and anything after the good part, so the new file holds
    // just what a reader would have seen.
    std::map<uint32_t, std::string> records = parse(content);
    std::string out = header();
    for (const auto &r : records) out += frame(r.first, r.second.data(), r.second.size());
    string tmp = path;
    tmp += ".compact";
    // The fixed name does not clash between processes because the caller holds the exclusive lock.
    // O_TRUNC clears what an interrupted compaction may have left under it.
    int fd = ::open(tmp.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    // The new file takes over the old one's mode, which the umask could otherwise narrow, and its
    // owner when running as root. Failures here are ignored and do not stop the compaction.
    if (::stat(path.chars(), &st) == 0) {
        (void)::fchmod(fd, st.st_mode & 07777);
        if (geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the path naming a
    // file whose content was never written.
    const bool ok = write_all(fd, out.data(), out.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // Until the rename succeeds the path still names the old file, so removing the temporary file
    // is all the undoing needed.
    if (!ok || ::rename(tmp.chars(), path.chars()) != 0) {
        ::unlink(tmp.chars());
        return false;
    }
    return true;
}

}  // namespace

// ---- shared syncs --------------------------------------------------------------

namespace {

// The innermost open group of each thread. Being thread-local it needs no lock, and a group never
// collects the saves of another thread.
thread_local StatusFileSyncGroup *t_sync_group = nullptr;

}  // namespace

// Opening a group pushes it on the thread's stack of groups, linked through _outer. Groups must be
// closed on the thread that opened them and in reverse order, since close puts _outer back as the
// current one.
StatusFileSyncGroup::StatusFileSyncGroup() : _outer(t_sync_group), _open(true), _failed(0) {
    t_sync_group = this;
}

// The result is lost here; whoever has to know whether the records reached the disk calls close()
// first. The second close then does no work.
StatusFileSyncGroup::~StatusFileSyncGroup() { close(); }

StatusFileSyncGroup *StatusFileSyncGroup::current() { return t_sync_group; }

// Answers 1 when the sync is left to close() or was done at once, and 0 on failure, which makes
// the save or create that called it fail.
int StatusFileSyncGroup::keep(const char *path, int fd) {
    struct stat mine;
    if (::fstat(fd, &mine) != 0) return 0;
    // Files are compared by inode and device, not by path, so two saves to one file add one
    // descriptor even when their paths are spelled differently.
    for (int kept : _fds) {
        struct stat st;
        if (::fstat(kept, &st) == 0 && st.st_ino == mine.st_ino && st.st_dev == mine.st_dev) return 1;
    }
    // Reading rights are enough: fdatasync flushes the file's data whichever descriptor wrote it.
    const int own = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The path may name a newer file by now (a compaction): then this one
    // is synced here and now.
    if (own < 0 || ::fstat(own, &st) != 0 || st.st_ino != mine.st_ino || st.st_dev != mine.st_dev) {
        if (own >= 0) ::close(own);
        return ::fdatasync(fd) == 0;
    }
    _fds.push_back(own);
    return 1;
}

int StatusFileSyncGroup::close() {
    // A repeated close answers with the stored result and touches no descriptor again.
    if (!_open) return _failed ? StatusFile::IO_ERROR : StatusFile::OK;
    _open = false;
    // The outer group becomes current again before the syncs start. The test leaves the pointer
    // alone when another group is on top.
    if (t_sync_group == this) t_sync_group = _outer;
    ControlGivenUp blocking;
    for (int fd : _fds) {
        // One failed sync does not end the loop: the other files are still synced and every
        // descriptor is closed, while _failed keeps the error for the answer.
        if (::fdatasync(fd) != 0) _failed = 1;
        ::close(fd);
    }
    _fds.clear();
    return _failed ? StatusFile::IO_ERROR : StatusFile::OK;
}

// ---- the file ---------------------------------------------------------------

string StatusFile::fileName(const string &dir, const string &stepId) {
    string p = dir;
    p += "/job_status.";
    p += stepId;
    return p;
}

StatusFile::StatusFile(const string &dir, const string &stepId)
    : _path(fileName(dir, stepId)), _step_id(stepId) {}

StatusFile::StatusFile(const string &path) : _path(path) {
    const char *base = std::strrchr(path.chars(), '/');
    base = base != nullptr ? base + 1 : path.chars();
    static const char kPrefix[] = "job_status.";
    // sizeof counts the closing NUL, hence the -1: 11 characters are compared and skipped, and
    // "job_status.a.5.0" gives "a.5.0". A name without the prefix leaves the step id unset.
    if (std::strncmp(base, kPrefix, sizeof kPrefix - 1) == 0) _step_id = base + sizeof kPrefix - 1;
}

int StatusFile::stepNumber() const {
    const char *dot = std::strrchr(_step_id.chars(), '.');
    // An id ending in a dot is refused here, because strtol would read the empty rest as 0 and
    // report a step number that is not there.
    if (dot == nullptr || dot[1] == '\0') return -1;
    char *end = nullptr;
    long n = std::strtol(dot + 1, &end, 10);
    // The whole rest must be digits strtol accepts: "node.12.3" gives 3, "node.12.3x" gives -1.
    // The upper bound keeps the cast to int from changing the value.
    return (*end == '\0' && n >= 0 && n <= 0x7fffffff) ? (int)n : -1;
}

int StatusFile::jobNumber() const {
    const char *last = std::strrchr(_step_id.chars(), '.');
    if (last == nullptr) return -1;
    // p walks back from the last dot to the character after the dot before it. For "node.a.12.3"
    // it stops at "12.3", and strtol must then end exactly at the last dot, giving 12.
    const char *p = last;
    while (p > _step_id.chars() && p[-1] != '.') p--;
    // The start of the id was reached without a second dot, so there is no job part, as in "12.3".
    if (p == _step_id.chars()) return -1;
    char *end = nullptr;
    long n = std::strtol(p, &end, 10);
    return (end == last && n >= 0 && n <= 0x7fffffff) ? (int)n : -1;
}

string StatusFile::host() const {
    string h = _step_id;
    h.strtrunc('.');
    h.strtrunc('.');
    return h;
}

int StatusFile::create() {
    ControlGivenUp blocking;
    // O_EXCL makes the test for an existing file and its creation one step, so of two processes
    // creating it at once only one gets OK.
    int fd = ::open(_path.chars(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? EXISTS : IO_ERROR;
    const std::string h = header();
    StatusFileSyncGroup *group = StatusFileSyncGroup::current();
    const bool ok = write_all(fd, h.data(), h.size()) &&
                    (group != nullptr ? group->keep(_path.chars(), fd) : ::fsync(fd) == 0);
    ::close(fd);
    // Without the removal a later create would answer EXISTS for a file that may lack its header,
    // and no save to it could succeed.
    if (!ok) {
        ::unlink(_path.chars());
        return IO_ERROR;
    }
    return OK;
}

int StatusFile::fileExists() const {
    struct stat st;
    // Anything but a regular file counts as absent, and so does a path that stat cannot examine.
    return ::stat(_path.chars(), &st) == 0 && S_ISREG(st.st_mode);
}

int StatusFile::remove() {
    if (::unlink(_path.chars()) == 0 || errno == ENOENT) return OK;
    return IO_ERROR;
}

int StatusFile::append(int record, const char *bytes, size_t len) {
    // Refused before framing: parse stops at a length above this bound, so such a record would
    // hide itself and all that follow.
    if (len > kMaxRecordBytes) return IO_ERROR;
    return append_frames(frame((uint32_t)record, bytes, len));
}

int StatusFile::append_frames(const std::string &rec) {
    ControlGivenUp blocking;
    // The one lock covers reading, cutting, writing and compacting, so the end found below cannot
    // move before the write.
    int fd = open_locked(_path.chars(), LOCK_EX);
    if (fd < 0) return IO_ERROR;
    // Whatever follows the last good record (a writer died in the middle
    // of one) would hide this record from readers: cut it off first.
    std::string content;
    // Only the length of the good part matters here, the records themselves are dropped. With a
    // header, one 20-byte record and 5 stray bytes the file has 33 bytes, valid becomes 28, and
    // the file is cut to 28.
    size_t valid = 0;
    bool ok = read_all(fd, content);
    if (ok) parse(content, &valid);
    ok = ok && valid >= kHeader && (valid == content.size() || ::ftruncate(fd, (off_t)valid) == 0);
    const off_t end = (off_t)valid;
    // Reading left the offset at the old end and ftruncate does not move it; writing there would
    // leave a gap of zero bytes that ends every later scan.
    if (ok) ok = ::lseek(fd, end, SEEK_SET) == end;
    if (ok) {
        StatusFileSyncGroup *group = StatusFileSyncGroup::current();
        ok = write_all(fd, rec.data(), rec.size()) &&
             (group != nullptr ? group->keep(_path.chars(), fd) : ::fdatasync(fd) == 0);
        // A half-written record would hide every later one: cut it off.
        if (!ok) (void)::ftruncate(fd, end);
    }
    // The record is already in the file, so a failed compaction does not fail the save, and the
    // next save above the limit tries again. The lock is released only after the rename, which
    // lets waiting processes notice the replaced file.
    if (ok && end + (off_t)rec.size() > COMPACT_SIZE) {
        // Brings the copy in memory to what the file now holds, which spares a second read.
        content.resize(valid);
        content.append(rec);
        (void)compact(_path, content);
    }
    ::close(fd);
    return ok ? OK : IO_ERROR;
}

int StatusFile::read_record(int record, string &bytes) {
    ControlGivenUp blocking;
    int fd = open_locked(_path.chars(), LOCK_SH);
    if (fd < 0) return IO_ERROR;
    std::string content;
    const bool ok = read_all(fd, content);
    ::close(fd);
    if (!ok) return IO_ERROR;
    // Works on the copy in memory, so the lock is already released and writers do not wait for the
    // parsing.
    std::map<uint32_t, std::string> records = parse(content);
    auto it = records.find((uint32_t)record);
    // A file that can be read but has a bad header ends here too, as it yields no records; a
    // missing file was answered with IO_ERROR above.
    if (it == records.end()) return ABSENT;
    // The length is passed because the encoded bytes may contain NULs.
    bytes = string(it->second.data(), it->second.size());
    return OK;
}

namespace {

// Frees an element that route_decode made.
void drop(Element *e) {
    if (e != nullptr && Element::is_object_type(e->type()))
        delete e;
    else
        Element::free_elem(e);
}

}  // namespace

void StatusRecords::add_element(int record, Element &e) {
    CvMemStream s;
    // One value that cannot be encoded marks the whole batch as failed. save then writes none of
    // it, rather than a batch with a gap.
    if (!e.route(s) || s.size() > kMaxRecordBytes) {
        _failed = 1;
        return;
    }
    _frames += frame((uint32_t)record, s.data(), s.size());
}

void StatusRecords::add(int record, int value) {
    ElementInt e(value);
    add_element(record, e);
}

void StatusRecords::add(int record, int64_t value) {
    ElementInt64 e(value);
    add_element(record, e);
}

void StatusRecords::add(int record, const string &value) {
    ElementString e(value);
    add_element(record, e);
}

int StatusFile::save(const StatusRecords &records) {
    // Tested before emptiness: a batch whose only value failed has no frames either and must not
    // pass for a success.
    if (records._failed) return IO_ERROR;
    // Nothing to write, so the file is not opened, and a missing one goes unnoticed.
    if (records._frames.empty()) return OK;
    return append_frames(records._frames);
}

int StatusFile::save(int record, int value) {
    CvMemStream s;
    ElementInt e(value);
    if (!e.route(s)) return IO_ERROR;
    return append(record, s.data(), s.size());
}

int StatusFile::save(int record, int64_t value) {
    CvMemStream s;
    ElementInt64 e(value);
    if (!e.route(s)) return IO_ERROR;
    return append(record, s.data(), s.size());
}

int StatusFile::save(int record, const string &value) {
    CvMemStream s;
    ElementString e(value);
    if (!e.route(s)) return IO_ERROR;
    return append(record, s.data(), s.size());
}

int StatusFile::save(int record, Context &value) {
    CvMemStream s;
    if (!value.route(s)) return IO_ERROR;
    return append(record, s.data(), s.size());
}

// On OK the caller owns the element and frees it with drop(); on any other result value is null.
// Bytes that pass the check sum but cannot be decoded count as ABSENT.
int StatusFile::restore_element(int record, Element *&value) {
    value = nullptr;
    string bytes;
    const int rc = read_record(record, bytes);
    if (rc != OK) return rc;
    CvMemStream s(bytes.chars(), (size_t)bytes.length());
    s.decode();
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return ABSENT;
    value = e;
    return OK;
}

int StatusFile::restore(int record, int &value) {
    Element *e = nullptr;
    int rc = restore_element(record, e);
    if (rc != OK) return rc;
    // The caller's value is set only when the kind matches. A record saved as a 64-bit integer is
    // not narrowed into an int but answered with ABSENT.
    if (e->type() == CV_INTEGER)
        value = e->to_int();
    else
        rc = ABSENT;
    drop(e);
    return rc;
}

int StatusFile::restore(int record, int64_t &value) {
    Element *e = nullptr;
    int rc = restore_element(record, e);
    if (rc != OK) return rc;
    // Either integer kind is taken, since widening an int loses nothing.
    if (e->type() == CV_INT64 || e->type() == CV_INTEGER)
        value = e->to_int64();
    else
        rc = ABSENT;
    drop(e);
    return rc;
}

int StatusFile::restore(int record, string &value) {
    Element *e = nullptr;
    int rc = restore_element(record, e);
    if (rc != OK) return rc;
    if (e->type() == CV_STRING)
        value = static_cast<ElementString *>(e)->value();
    else
        rc = ABSENT;
    drop(e);
    return rc;
}

int StatusFile::restore(int record, Context &value) {
    string bytes;
    const int rc = read_record(record, bytes);
    if (rc != OK) return rc;
    CvMemStream s(bytes.chars(), (size_t)bytes.length());
    s.decode();
    // The pointer starts at the caller's object, unlike the null one in restore_element, so the
    // record is decoded into it and nothing has to be freed here.
    Element *target = &value;
    return Element::route_decode(s, target) ? OK : ABSENT;
}
