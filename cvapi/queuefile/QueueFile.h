// The job queue daemon's queue files: a store of records by int key that
// survives a crash of the daemon at any moment.
//
// On disk (spool directory, base name `name`, e.g. "job_queue"):
//   <name>.dir, <name>.pag   the base: a gdbm database opened through its
//                            ndbm interface, keys 4-byte big-endian ints,
//                            values a CRC-32 (4 bytes, big-endian) then the
//                            record's bytes
//   journal.<name>           every change since the base was last written,
//                            as checksummed records one after the other,
//                            followed by zeros (the file grows by whole
//                            chunks of written zeros, so that the sync of
//                            a change writes data blocks only); its first
//                            record lists the keys of the base it was begun
//                            with and the counter (a put of COUNTER_KEY,
//                            read as the counter by a build that knows no
//                            list)
// A change (put, remove, counter) is appended to the journal and the
// journal is fsynced before the call returns, so a change the caller was
// told about is on disk. Changes of concurrent callers share one fsync
// (group commit); none returns before the fsync that covers it.
//
// The base is never updated in place (gdbm writes one change in several
// writes, and a process killed between them would leave it damaged): it is
// rewritten whole into "rebuild.<name>.pag/.dir", fsynced and renamed over
// the old files, and only then is the journal replaced by one that holds
// only the changes made after the point the new base was written from
// ("rejournal.<name>", synced and renamed over the journal). Replaying a
// journal onto a base that already holds some of its changes changes
// nothing, so a crash at any point between the renames loses nothing.
// That happens when the file is opened with a non-empty journal, on
// compress() (before it returns, the writers going on meanwhile), and on a
// thread of its own while the writers go on: when the journal's changes (the bytes of spool files left
// out) outgrow the live records, or the whole journal outgrows twice
// them, JOURNAL_LIMIT (or the queue's own floor, setJournalLimit) being
// the least either is measured against. A rewrite then costs in proportion
// to the changes it folds in.
//
// Opening reads the base (records whose checksum does not match are
// dropped and logged; where a damaged part of the base ends the walk over
// its keys, the keys the journal lists are fetched one by one), then the
// journal. A record of the journal that is cut short or does not match its
// checksum ends it when no whole record follows (a change that was being
// written when the process died, never reported as done, followed by the
// zeros): the journal is cut there. One that whole records follow is
// damage: it is skipped and logged, and the records after it are kept.
// The records the journal's list and its changes call for that neither
// file gives are logged by key as lost (lostRecords()). The counter is the
// highest of the base's, the list's and the journal's reservations and
// above every key; after a skipped change, a block higher. Any damage
// makes opening write the base anew from what could be read.
//
// Files: the spool must be a directory, not a link and not writable by
// others; the queue files must be regular files (no link is followed).
// They are created with mode `mode` whatever the process umask. The
// journal is locked (flock) while the object exists: a second process on
// the same spool cannot open the queue.
//
// Spool files in the journal: a new record may bring files of the spool
// directory (a job's executables and job command file) whose bytes travel
// in the same journal write, just before the record, so that one fsync of
// the journal makes the record and its files durable together (the files
// themselves are written but not synced). Opening writes them again from
// the journal (and syncs them) for every record that is still there (one
// that cannot be written waits as a file whose write failed, below);
// before the journal is emptied every such file is synced. A record's
// files that are too large for the journal are synced by the caller, who
// then asks for one sync of the directory: the sync that covers the
// record syncs the directory first, once for all records it covers.
//
// A record's file may also come unwritten (SpoolFile::written false): its
// bytes are then only in the journal record, and a thread of the queue's
// puts the file under its name soon after (written, not synced: the
// journal keeps its bytes until the file is synced), or, for a file the
// caller writes itself (SpoolFile::by_caller), the caller does with
// settleFile once its answer is out, and no thread is woken for it.
// Whoever reads such a file asks for it first (settleFile); whoever removes
// it drops it first (forgetFile). Before the journal is emptied, and when
// the queue is closed, every such file is written.
// A file of the same bytes as one the writer wrote shortly before (every
// job of a run sent the same executable) is made a link to that file: the
// spool then holds those bytes once, whatever the number of jobs. Nothing
// writes a spool file in place: its bytes go to "<name>.tmp", renamed over
// the name once written whole (a failed write leaves nothing under the
// name, and the other links keep their file); opening makes a file anew
// where it does not hold the journal's bytes, and restoreFile where a
// reader found other bytes there.
// A failed write of such a file keeps its bytes (here and in the journal)
// and is the queue's error: the error callback hears of the first failure
// since every file could be written, and error() stays true until a later
// write of each failed file succeeded.
// In the journal too such a file's bytes are written once: a file of the
// same bytes as one an earlier record of the same journal carries travels
// as a reference to that record (its distance back from the reference, so
// that both move together when a rewrite copies the journal's tail). The
// reference is only ever made to a record the journal keeps, and opening
// takes the bytes from the record it names, whatever became of the job
// that brought them. A journal with references cannot be read by a
// version that knows none.
//
// The journal's zeroed space is grown by a chunk ahead of need, by a writer
// that then waits for its change anyway, with the queue unlocked: the
// other writers go on appending into the space left meanwhile.
//
// A put of a record that exists already, made while a sync of the journal
// is running, waits in memory until that sync ends and is then appended
// with the others that came meanwhile, in one write: of several such puts
// of one key only the last is written (replay keeps only a key's last put,
// and none of them was answered yet). Each is answered once the sync that
// covers that write ends. Any other change appends them first, so that the
// journal keeps the order of the changes.
//
// Errors: a failed write or fsync calls the error callback (once per
// failure, with the failing function's name) and makes error() true until
// a probe that writes new blocks to the disk succeeds; the change is not
// made and the caller is told (negative result).
#ifndef CVAPI_QUEUEFILE_QUEUEFILE_H
#define CVAPI_QUEUEFILE_QUEUEFILE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <atomic>
#include <thread>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Mutex.h"

class CvError;

class QueueFile {
  public:
    typedef void (*ErrorCallback)(void *arg, const char *function);

    enum { JOURNAL_LIMIT = 32 * 1024 * 1024, JOURNAL_CHUNK = 4 * 1024 * 1024 };
    // The largest file that travels in the journal.
    enum { JOURNAL_FILE_LIMIT = 256 * 1024 };

    // A spool file that comes with a record: its base name in the queue's
    // directory and its bytes.
    struct SpoolFile {
        string name;
        std::string bytes;
        // False: not in the directory yet; the queue writes it after the
        // record is appended.
        bool written = true;
        // With written false: the caller writes it (settleFile) after the
        // record is stored, on its own thread, and the queue's writer
        // leaves it; a reader, the rewrite of the base and the close still
        // write it as any file that came unwritten.
        bool by_caller = false;
        // The bytes' cv_crc32 when the caller took it already (crc_known).
        uint32_t crc = 0;
        bool crc_known = false;
    };
    // Key 0 holds the job-number counter of the job queue.
    enum { COUNTER_KEY = 0 };

    // `path` is the spool directory plus "/" plus the base name. Throws a
    // CvError* when the files cannot be created, opened or locked.
    QueueFile(const char *path, int flags, int mode, ErrorCallback cb, void *arg);
    virtual ~QueueFile();
    QueueFile(const QueueFile &) = delete;
    QueueFile &operator=(const QueueFile &) = delete;

    const string &path() const { return _path; }

    // Stores (replaces) the record of `key`: 0 once it is on disk, -1 when
    // it could not be written.
    int putRecord(int key, const void *data, size_t len);
    // The same without waiting for the disk: the change is durable with the
    // next change that waits (or when the file is closed). For writes that
    // nothing answered depends on.
    int putRecordLater(int key, const void *data, size_t len);
    // The same for a new record: -2 (nothing written) when a record of
    // `key` exists already or `key` is not a number nextCounter gave.
    int putNewRecord(int key, const void *data, size_t len);
    // The same, with the record's spool files (already written under their
    // names) and, when `sync_dir`, one sync of the directory before the
    // journal's: the record and its files are durable together, or the
    // answer is negative and the record is not kept.
    int putNewRecord(int key, const void *data, size_t len, std::vector<SpoolFile> files, bool sync_dir);
    // Makes sure a spool file that came unwritten with a record is in the
    // directory under its base name `name`: written now on the caller's
    // thread when the queue's writer has not begun it, else waited for.
    // 1 (also for a name that is not waiting to be written), or 0 when it
    // cannot be written (errno; it stays to be written).
    int settleFile(const char *name);
    // Drops a spool file that came unwritten and is still to be written
    // (its record is going): true when one was dropped. One being written
    // is waited for: it is then in the directory.
    bool forgetFile(const char *name);
    // Spool files still to be written (for tests and logs).
    size_t unwrittenFiles();
    // Writes the spool file `name` again from the bytes the journal (or
    // the queue's memory of files it wrote lately) holds for that name,
    // when they are `size` bytes long with the cv_crc32 `crc`: 1 when the
    // file was made anew (synced), 0 when no such bytes are at hand or the
    // write failed (errno). The new file replaces only this name: other
    // names linked to the old file keep it.
    int restoreFile(const char *name, uint64_t size, uint32_t crc);
    // Holds `key` for one new record that is still being made: 0, or -2
    // when putNewRecord would not take it now or another holder has it.
    // putNewRecord of the key ends the hold; releaseNewKey ends it without
    // a record.
    int holdNewKey(int key);
    void releaseNewKey(int key);
    // Removes the record of `key` (none there: nothing to do): 0 or -1.
    int removeRecord(int key);
    // Calls fn(key, bytes) for every record but the counter, in key order,
    // on a copy taken under the lock.
    void forEachRecord(const std::function<void(int, const std::string &)> &fn);
    int recordCount();

    // Bytes of live records (keys and values) and of the files.
    long long dataSize();
    long long fileSize();
    // Percent of the files that holds live data (100 for empty files).
    int efficiency();
    // The least size the journal's changes are measured against before the
    // base is rewritten (JOURNAL_LIMIT unless set): a queue whose records
    // are large and change often rewrites its base less often with a
    // higher floor, the journal then holding up to that much.
    void setJournalLimit(uint64_t bytes);
    // Rewrites the base from the live records (after a rewrite in the
    // background has ended) and keeps in the journal only the changes made
    // meanwhile: 0, or -1 (logged; the old files stay in use).
    int compress();
    // True while the queue cannot be written; probes again: the spool
    // files whose write failed are written, and after a failure of the
    // journal its zeroed space is grown by a chunk (or a file of the spool
    // written and synced): only a write that succeeded ends the error.
    bool error();

    // Next number of the counter (1, 2, ...; never given twice, also across
    // a crash: numbers are reserved on disk in blocks before they are
    // handed out). -1 when the counter cannot be written or is exhausted.
    int nextCounter();
    // Makes nextCounter give only numbers above `number` from now on, also
    // after a crash: 0, or -1 when the counter cannot be written.
    int raiseCounter(int number);

    // Journal records read at opening (for tests and logs).
    int replayedRecords() const { return _replayed; }
    // The keys of records that the journal's list and changes call for and
    // that could not be read at opening, in order (for callers' logs and
    // tests).
    const std::vector<int> &lostRecords() const { return _lost; }
    // Rewrites of the base since opening, and a wait for the end of one in
    // the background (for tests and logs).
    long baseRewrites();
    void waitForRewrite();
    // Puts that waited for a running sync, and those of them a later put
    // of the same key made unwritten (for tests and logs).
    long parkedPuts();
    long replacedPuts();

    // fsync/fdatasync calls of the process's queue files and of the spool
    // writers that count theirs here; sync() is fsync(2) (fdatasync when
    // `data_only`) counted.
    static long syncCount() { return _syncs.load(std::memory_order_relaxed); }
    static int sync(int fd, bool data_only = false);

  protected:
    // A live record: its size, and where the journal holds it (its offset
    // plus 1; 0 when the base holds it).
    struct Live {
        uint32_t size;
        uint64_t at;
    };
    // OP_FILE: name length (4), name, bytes. OP_FILE_SAME: name length,
    // name, then the distance (8) from the start of the OP_FILE record
    // whose bytes the file has to the start of this one.
    enum Op { OP_PUT = 1, OP_REMOVE = 2, OP_COUNTER = 3, OP_FILE = 4, OP_FILE_SAME = 5 };
    enum { COUNTER_BLOCK = 64 };

    int put(int key, const void *data, size_t len, bool only_new, std::vector<SpoolFile> *files = nullptr,
            bool sync_dir = false, bool wait = true);
    // put's steps for a record's spool files. planFiles finds the files
    // an earlier record of the journal carries (they go as references)
    // and answers the bytes the others take; encodeWholeFiles adds the
    // others' records to `recs` before the lock is taken; under the lock,
    // encodeReferences puts the references ahead of them (a reference
    // whose record is gone becomes a whole file), noteAppendedFiles
    // counts the appended files (`start` where their records begin) and
    // queueUnwrittenFiles hands the unwritten ones to their writer.
    struct FileRec;
    // Under _lock, a change appended up to `end`: waits until it is durable
    // (when `wait`), considers a rewrite and lets go of _lock: 0, or -1
    // (callback called).
    int endChange(uint64_t end, bool wait, const char *fn);
    size_t planFiles(const std::vector<SpoolFile> &files, std::vector<FileRec> &frecs);
    bool encodeFile(std::vector<unsigned char> &out, int key, const SpoolFile &f);
    bool encodeWholeFiles(int key, const std::vector<SpoolFile> &files, std::vector<FileRec> &frecs,
                          std::vector<unsigned char> &recs);
    bool encodeReferences(int key, const std::vector<SpoolFile> &files, std::vector<FileRec> &frecs,
                          std::vector<unsigned char> &recs);
    void noteAppendedFiles(const std::vector<SpoolFile> &files, const std::vector<FileRec> &frecs,
                           uint64_t start);
    void queueUnwrittenFiles(std::vector<SpoolFile> &files, const std::vector<FileRec> &frecs);
    // Appends one change under _lock; answers the journal offset after it,
    // or 0 on failure (callback called).
    uint64_t append(int op, int key, const void *data, size_t len, const char *function);
    // Adds one change's record, its data the parts one after the other, to
    // `out`: false when the data is too large for a record.
    static bool encodeRecord(std::vector<unsigned char> &out, int op, int key,
                             std::initializer_list<std::pair<const void *, size_t>> parts);
    // Appends records made by encodeRecord in one write (the parked puts
    // first): as append.
    uint64_t appendRecords(const std::vector<unsigned char> &rec, const char *function);
    // Appends records lying in pieces, written one after the other.
    uint64_t appendPieces(const std::vector<std::pair<const unsigned char *, size_t>> &pieces,
                          const char *function);
    // Under _lock: a put of an existing record that waits for the running
    // sync (see above), parked until then: 0 once durable, or -1 (callback
    // called); lets go of _lock.
    int parkPut(int key, std::vector<unsigned char> &rec, size_t len, const char *fn);
    // Under _lock: appends the parked puts in one write and applies them.
    void flushParked(const char *function);
    // Grows the journal's zeroed space to at least `need` bytes: 1 or 0.
    int preallocate(uint64_t need, const char *function);
    // With `g` (on _lock) held: when less than half a chunk of zeroed
    // space is left, grows it by a chunk with _lock let go meanwhile, so that the
    // writers that come in the meantime append into the space left rather
    // than wait for the growth (one growth at a time; a failure is left to
    // preallocate, which reports it).
    void growAhead(std::unique_lock<std::mutex> &g);
    // Under _lock: waits (keeping _lock, which the growth does not need
    // before its zeros are written) for a growth ahead of need to have
    // written its zeros, and takes its space.
    void endGrowth();
    // Waits until the journal is synced up to `end`: 0, or -1 (callback).
    int waitDurable(uint64_t end, const char *function);
    // Applies a change to the in-memory view; `at` is where the change's
    // record starts in the journal, plus 1 (0: a record of the base).
    void apply(int op, int key, const unsigned char *bytes, size_t len, uint64_t at);
    int openFiles(int flags, int mode, string &why);
    // The journal's bytes (its zeros too): 0, or -1 with why.
    int loadJournal(std::vector<unsigned char> &buf, string &why);
    // The base, and the journal `buf` on top of it; `listed` the keys the
    // journal lists (has_list false, or null, for a journal without a
    // list): 0, or -1 with why.
    int readBase(const std::vector<int> &listed, bool has_list, string &why);
    int readJournal(const std::vector<unsigned char> &buf, const std::vector<int> *listed, string &why);
    // The journal record that lists `keys` (by default those of the live
    // records, under _lock) and the counter.
    void keyListRecord(std::vector<unsigned char> &rec);
    static void keyListRecord(std::vector<unsigned char> &rec, const std::vector<int> &keys, int counter);
    // Writes a spool file again from the journal and syncs it: 1 or 0.
    int rewriteFile(const string &name, const unsigned char *data, size_t len);
    // Writes a spool file (mode 0700, no link followed), synced when
    // `synced`: 1, or 0 (errno). The bytes go to "<path>.tmp", which is
    // then renamed over the path: the name never holds a part of them,
    // and a file the name was linked to is left as it is.
    static int write_spool_file(const string &path, const void *data, size_t len, bool synced);
    // Writes the spool files whose last write failed: true when none is
    // left failed.
    bool retryFailedFiles();
    // A write and a sync in the spool directory: true when both succeed.
    bool probeWrite();
    // A spool file still to be written, by name.
    struct Unwritten {
        std::string bytes;
        uint32_t crc = 0;      // of the bytes
        bool writing = false;  // by a thread without _files_lock
        bool failed = false;   // its last write failed
    };
    typedef std::map<std::string, Unwritten>::iterator UnwrittenAt;
    // A file the writer wrote, by its bytes: a later file of the same
    // bytes becomes a link to it.
    struct Written {
        uint32_t crc;
        std::string name;
        std::string bytes;
    };
    enum { WRITTEN_KEPT = 8 };
    // A spool file of the journal, by its bytes: a later file of the same
    // bytes travels as a reference to its record while the journal holds
    // it. Files smaller than JOURNALED_LEAST travel whole.
    struct Journaled {
        uint32_t crc;
        uint64_t at;     // the start of its record
        uint64_t epoch;  // _jepoch when it was appended
        std::string bytes;
    };
    enum { JOURNALED_KEPT = 8, JOURNALED_LEAST = 512 };
    // Under _lock: the whole record of a file of these bytes starts at `at`.
    void noteJournaled(uint32_t crc, uint64_t at, const std::string &bytes);
    // With `g` (on _files_lock) held: writes the file at `at` (let go
    // meanwhile) and drops it when written: 1, or 0 (errno).
    int writeUnwritten(std::unique_lock<std::mutex> &g, UnwrittenAt at);
    // The queue's writer of unwritten files.
    void writeFiles();
    // Syncs the spool files whose bytes are only in the journal (writing
    // first those still to be written): 1 or 0.
    int syncJournalFiles(const std::vector<string> &names, string &why);
    // fn(key, bytes, length) for every record of `records` (key, Live),
    // read back from the base or the journal: 0, or -1 with why. Under
    // _lock, or by the rewrite (the only one that replaces the files).
    template <class Records>
    int forEachLive(const Records &records, const std::function<void(int, const unsigned char *, size_t)> &fn,
                    string &why);
    // Under _lock: reserves counter numbers on disk up to past `next`
    // when the reservation does not cover it yet; 0 or -1 (callback).
    int reserveCounter(long long next, const char *fn);
    // With `g` (on _lock) held: writes the base anew from the live records
    // and replaces the journal by the changes made since. With `background`
    // the lock is let go while the base is written and synced; the caller
    // then holds _rewriting (one rewrite at a time). 0, or -1 (logged; the
    // old files stay in use).
    int rebuild(std::unique_lock<std::mutex> &g, bool background, const char *function);
    // The base's rewrite files from `live` and the counter, synced: 0 or -1
    // with why. Reads the journal and the base without _lock.
    int writeBase(const std::vector<std::pair<int, Live>> &live, int counter, string &why);
    // Under _lock: starts a rewrite in the background when the journal has
    // outgrown the live records (see above).
    void considerRewrite();
    // Called on the thread that writes the base, before it writes (a
    // subclass that overrides it calls waitForRewrite in its destructor).
    virtual void writingBase() {}
    void fail(const char *function, const char *what, int err);
    // Tells the error callback (if any) of a failed change, without the
    // thread control.
    void callBack(const char *function);

    string _path;  // spool + "/" + name
    string _dir;   // the spool directory
    string _name;  // base name
    string _journal_path;
    int _mode;
    ErrorCallback _cb;
    void *_cb_arg;

    std::mutex _lock;  // everything below
    SeqCondition _synced_cv;
    int _jfd;
    uint64_t _jsize;    // bytes appended to the journal
    uint64_t _jsynced;  // bytes known to be on disk
    uint64_t _jalloc;   // bytes of the file (written zeros past _jsize)
    bool _syncing;
    bool _growing = false;  // growAhead is writing zeros past _jalloc
    uint64_t _grow_from = 0, _grow_epoch = 0, _grow_gen = 0;
    // The growth's zeros are written (_grown: and synced) — under
    // _grow_lock, which is taken alone or under _lock.
    std::mutex _grow_lock;
    SeqCondition _grow_cv;
    bool _grow_done = false, _grown = false;
    bool _error;
    bool _dir_wanted;   // a waiter asks for a sync of the directory
    uint64_t _jfailed;  // changes up to here were in a failed sync
    uint64_t _jepoch;   // rewrites of the base (journal offsets restart)
    // A rewrite in progress keeps the journal from here on: no reference
    // is made to a record before it.
    uint64_t _jfloor;
    // Spool files written since the journal was last emptied whose bytes
    // are on disk only in the journal.
    std::vector<string> _journal_files;
    static std::atomic<long> _syncs;
    // The parked puts, by key (the record made by encodeRecord and its
    // data's length), and what became of the batch they join: the
    // journal's end after their write (0: it failed) in `epoch`.
    struct ParkedBatch {
        bool done = false;
        uint64_t end = 0;
        uint64_t epoch = 0;
    };
    struct Parked {
        std::vector<unsigned char> rec;
        size_t len = 0;
    };
    std::map<int, Parked> _parked;
    std::shared_ptr<ParkedBatch> _batch;
    long _parked_puts = 0;  // puts parked, and those a later one replaced
    long _parked_replaced = 0;
    // The live records (the base with the journal applied).
    std::map<int, Live> _records;
    std::set<int> _held;  // keys held for new records (holdNewKey)
    long long _data_size;
    long long _base_size;
    int _counter_next;
    int _counter_high;      // numbers below it are reserved on disk
    uint64_t _counter_end;  // journal offset of the last reservation
    int _replayed;
    std::vector<int> _lost;     // records that could not be read at opening
    bool _rewrite_now = false;  // opening found damage: the base is written anew
    uint64_t _jfile_bytes;      // journal bytes of spool files
    bool _rewriting;            // a rewrite runs in the background
    uint64_t _rewrite_retry;    // after a failed one: not before this size
    uint64_t _journal_limit = JOURNAL_LIMIT;
    long _rewrites;
    SeqCondition _rewrite_cv;
    std::thread _rewriter;

    // Spool files still to be written; never waited for under it while
    // _lock is wanted (lock order: _lock, then _files_lock).
    std::mutex _files_lock;
    SeqCondition _files_cv;
    std::map<std::string, Unwritten> _unwritten;
    std::deque<std::string> _to_write;  // names in arrival order, for the writer
    std::vector<Written> _written;      // the last few distinct files written, oldest first
    // The last few distinct files of the journal, the latest used last;
    // taken alone, or under _lock (lock order: _lock, then this).
    std::mutex _journaled_lock;
    std::vector<Journaled> _journaled;
    bool _writer_stop = false;
    // A failed write of a spool file was told to the error callback;
    // cleared once every failed file is written (under _files_lock).
    bool _files_failing = false;
    std::thread _writer;
};

// A queue as it stands on disk, read without writing anything (a spool of
// a job queue daemon that is down, read by another program): the records
// of the base whose checksum matches with the journal's whole changes
// applied as opening reads them (damage stays on disk as it is), and the
// spool files that journal records carry for records still there.
struct QueueSnapshot {
    std::map<int, std::string> records;        // key -> bytes (the counter left out)
    std::map<std::string, std::string> files;  // spool file name -> bytes
    int dropped = 0;                           // base records that did not match their checksum
    int skipped = 0;                           // damaged journal changes whole records follow
    std::vector<int> lost;                     // keys the journal lists or puts that neither file gives
};

// Reads the queue `path` (spool + "/" + name) into `out`: 0, or -1 with
// why. Refused when the spool is not a directory or is writable by every
// user, when a queue file is not a regular file (links are not followed),
// when the base is missing, and while another process (its job queue
// daemon) holds the queue's lock. The journal is locked shared while it is
// read, so that the daemon cannot open the queue meanwhile.
int cv_read_queue_snapshot(const char *path, QueueSnapshot &out, string &why);

// Keys in order as a text for logs: "3, 5-17, 20".
string cv_key_list(const std::vector<int> &keys);

// CRC-32 (IEEE 802.3) of a byte run, continuing from `crc`.
uint32_t cv_crc32(const void *data, size_t len, uint32_t crc = 0);

#endif
