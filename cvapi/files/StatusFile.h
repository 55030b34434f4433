// The status file of a job step: "job_status.<step id>" in the execute
// directory. The execution daemon and the step's starter both keep the
// step's numbered records in it (owner, usages, the starter's process id,
// limits, dispatch time, tree data ...); each record holds one value.
//
// Several processes write the file at once, so:
//   - every save appends one record while holding an exclusive lock on the
//     file (flock) and is on disk (fdatasync) before it returns, unless a
//     StatusFileSyncGroup is open on the calling thread: then the group's
//     close makes it durable, together with the group's other saves;
//   - a reader takes a shared lock and keeps, for each number, the last
//     complete record: a record cut short by a crash (or one whose check
//     sum does not match) ends the scan and everything before it stands;
//   - when the file grows past COMPACT_SIZE a save rewrites it with the
//     last record of each number (a new file renamed over the old one
//     under the lock); a process that locked the old file sees that its
//     descriptor no longer names the path and opens the file again.
//
// Format (all numbers XDR, big-endian): the 4 bytes "CVSF" and a version
// int (1); then records: int number, int length, `length` bytes holding one
// element of the object model's wire form (WIRE_FORM.md: an integer, a
// 64-bit integer, a string or an object), int check sum (FNV-1a over the
// number, the length and the bytes).
//
// Results: 0 success; 1 (create only) the file exists; 2 an I/O error or a
// missing file; 4 (restore only) no record of that number, or one whose
// value is of another kind.
#ifndef CVAPI_FILES_STATUSFILE_H
#define CVAPI_FILES_STATUSFILE_H

#include <cstdint>

#include "cvapi/base/cvstring.h"

#include <string>
#include <vector>

class Context;
class Element;
class StatusFile;

// Records saved together (StatusFile::save(const StatusRecords&)): under one
// lock, in one write and one sync, in the order added. A crash keeps a
// prefix of them, as it would of single saves one after the other.
class StatusRecords {
  public:
    void add(int record, int value);
    void add(int record, int64_t value);
    void add(int record, const string &value);
    void add(int record, const char *value) { add(record, string(value)); }

  private:
    friend class StatusFile;
    void add_element(int record, Element &e);
    std::string _frames;
    int _failed = 0;
};

// Syncs shared by the saves of one piece of work (a status report acted
// on, a start order taken). While a group is open on the calling thread,
// every save and create of a status file writes as always, under the
// file's lock, but leaves its sync to the group: close() syncs each file
// that the group's saves wrote, once, and answers 0, or 2 when a sync
// failed. A crash before the close keeps of each file a prefix of its
// records, as any crash does; so a group is closed before what its saves
// promise is acknowledged. The destructor closes a group left open. Groups
// nest: an inner group syncs its own saves.
class StatusFileSyncGroup {
  public:
    StatusFileSyncGroup();
    ~StatusFileSyncGroup();
    StatusFileSyncGroup(const StatusFileSyncGroup &) = delete;
    StatusFileSyncGroup &operator=(const StatusFileSyncGroup &) = delete;
    int close();
    // The group open on the calling thread, or null.
    static StatusFileSyncGroup *current();

  private:
    friend class StatusFile;
    // Keeps a descriptor of the file at `path` (the one open on `fd`) for
    // the close's sync, once per file. A descriptor of its own: one shared
    // with `fd` would keep the file's lock.
    int keep(const char *path, int fd);

    std::vector<int> _fds;
    StatusFileSyncGroup *_outer;
    bool _open;
    int _failed;
};

class StatusFile {
  public:
    enum { OK = 0, EXISTS = 1, IO_ERROR = 2, ABSENT = 4 };
    enum { COMPACT_SIZE = 256 * 1024 };

    // "<dir>/job_status.<step id>".
    static string fileName(const string &dir, const string &stepId);
    // The status file of a step in the directory.
    StatusFile(const string &dir, const string &stepId);
    // A status file opened by its path; the step id is the text after
    // "job_status." in the file's name.
    explicit StatusFile(const string &path);

    const string &path() const { return _path; }
    const string &stepId() const { return _step_id; }
    // From the step id "<host>.<job number>.<step number>": the step
    // number, the job number (-1 when the id has no such part) and the host.
    int stepNumber() const;
    int jobNumber() const;
    string host() const;

    // Creates the file (exclusively, mode 0644): 0, 1 when it exists, 2.
    int create();
    int fileExists() const;
    // Removes the file: 0, or 2 when it cannot be removed (a missing file
    // is 0).
    int remove();

    int save(int record, int value);
    int save(int record, int64_t value);
    int save(int record, const string &value);
    int save(int record, const char *value) { return save(record, string(value)); }
    int save(int record, Context &value);
    // All the records at once: 0 or 2.
    int save(const StatusRecords &records);

    int restore(int record, int &value);
    int restore(int record, int64_t &value);
    int restore(int record, string &value);
    // Decodes the record into the object (which must be of the record's
    // class).
    int restore(int record, Context &value);

  private:
    int append(int record, const char *bytes, size_t len);
    // Appends framed records under the lock, synced once.
    int append_frames(const std::string &frames);
    // The bytes of the last complete record of that number: 0, 2 or 4.
    int read_record(int record, string &bytes);
    int restore_element(int record, Element *&value);

    string _path;
    string _step_id;
};

#endif
