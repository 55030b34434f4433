// What the queue file's sources share: the layout of a journal record,
// the file helpers, the reading of a base and of a journal that opening
// and cv_read_queue_snapshot both do, and the hand-over of the thread
// control while a writer waits. Only the queue file's own sources include
// it; everyone else takes QueueFile.h.
#ifndef CVAPI_QUEUEFILE_QUEUEFILEINTERNAL_H
#define CVAPI_QUEUEFILE_QUEUEFILEINTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/queuefile/QueueFile.h"
#include "cvapi/threads/Thread.h"

namespace cv_queuefile {

const uint32_t kMagic = 0xC0A1E5CEu;
const size_t kHeader = 20;  // magic, op, key, length, crc
const int COUNTER_KEY_OF_QUEUE = QueueFile::COUNTER_KEY;

inline void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The writers wait without the daemon-wide thread control: for the disk,
// for a sync another writer leads, for the queue's lock another holds. A
// change that only lands in the page cache keeps the control, so that a
// writer that never waits hands nothing over. The control is given up
// (give_up_control) before the first wait and taken back when the writer
// is done; never while it holds the queue's lock.
struct ControlOff;
extern thread_local ControlOff *t_control_off;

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
inline void give_up_control() {
    if (t_control_off) t_control_off->now();
}

// The queue's lock, waited for without the control.
inline void lock_queue(std::mutex &m) {
    if (m.try_lock()) return;
    give_up_control();
    m.lock();
}

inline size_t padded(size_t n) { return (n + 3) & ~size_t(3); }
// The journal bytes of a change whose data is `len` bytes long.
inline size_t record_bytes(size_t len) { return kHeader + padded(len); }

// Files (QueueFile.cpp).
// An existing path must be a regular file (never a link); 1 when absent or
// regular, 0 (with why) otherwise.
int check_regular(const string &path, string &why);
// Creates (or opens) a regular file with exactly `mode`, never through a
// link: the descriptor, or -1 with why.
int open_exact(const string &path, int flags, int mode, string &why);
// Writes all of `len` bytes at `off`: 1, or 0 (errno tells why).
int cv_write_at(int fd, const void *data, size_t len, uint64_t off);
// Writes zeros over [from, to): 1, or 0 (errno tells why).
int zero_fill(int fd, uint64_t from, uint64_t to);
// The journal's zeroed space that holds `need` bytes: whole chunks.
uint64_t chunks_for(uint64_t need);
// Reads all of `len` bytes at `off`: 1, or 0 (errno tells why; 0 for a
// file that ends before them).
int read_at(int fd, void *data, size_t len, uint64_t off);
// The size of the file at `path` (no link followed), 0 when there is none.
long long file_size(const string &path);
// Reads up to `len` bytes from the start of the file: the number read.
size_t read_whole(int fd, unsigned char *buf, size_t len);

// The base (QueueFileBase.cpp).
// What reading a base found wrong.
struct BaseDamage {
    int dropped = 0;           // records whose checksum did not match
    std::vector<int> bad;      // their keys, where the key could be read
    bool walk_failed = false;  // the walk over the keys ended on an error
    std::string walk_error;    // gdbm's word for it
};

// Calls fn(key, bytes, length) for every record of the base `path` whose
// checksum matches, then for each key of `listed` the walk did not meet:
// 0, or -1 (with why) when the base cannot be opened.
int read_base(const string &path, int mode, string &why, const std::vector<int> &listed, BaseDamage &damage,
              const std::function<void(int, const unsigned char *, size_t)> &fn);

// The journal (QueueFileJournal.cpp).
// The list of the base's keys a new journal begins with, as the value of
// its first record (a put of the counter's key).
void encode_key_list(std::vector<unsigned char> &out, int counter, const std::vector<int> &keys);
// The keys of such a list: false when it is none or lists more than `most`.
bool decode_key_list(const unsigned char *p, size_t len, size_t most, std::vector<int> &keys);
// The record of buf[at, have) when it is whole and matches its checksum:
// its data length, or -1.
long long whole_record(const unsigned char *buf, size_t have, size_t at);
// A damaged piece of a journal that whole records follow: where it starts,
// its length, and the change its header seems to name (op 0 when the
// header is not one).
struct SkippedChange {
    size_t at, len;
    int op, key;
};

// Calls fn(op, key, bytes, length) for every whole, matching journal record
// of buf[0, have); damage that whole records follow is passed over and told
// in `skipped`. Answers the offset after the last whole record.
size_t parse_journal(const unsigned char *buf, size_t have,
                     const std::function<void(int, int, const unsigned char *, size_t)> &fn,
                     std::vector<SkippedChange> *skipped = nullptr);
// The keys a journal's first record lists for the base `path`: false when
// it lists none, or more than the base could hold.
bool journal_key_list(const std::vector<unsigned char> &buf, const string &path, std::vector<int> &keys);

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

}  // namespace cv_queuefile

#endif
