// The job history record: one finished step of a job as the job queue
// daemon appends it to its history file, cvacctmrg moves it into a global
// history file and cvsummary reads it back. Writer and reader live here
// together, so that what the daemon writes is what the commands read.
//
// Form (WIRE_FORM.md, "Job history records"): each record is one XDR record
// of the record-marking standard (RFC 5531: fragments of at most
// CV_HISTORY_FRAGMENT bytes after a 4-byte big-endian header whose high bit
// marks the last fragment of the record), holding exactly one element: the
// job, routed under the history route flag 0x27000000, with only the step
// being recorded among its steps.
//
//   std::string bytes;
//   cv_history_encode_step(*job, *step, bytes);   // one record
//   cv_history_encode_job(*job, bytes);           // one per step, in order
//   cv_history_append(fd, bytes);                 // one write, then fsync
//
//   CvHistoryReader r(path);
//   Job *job;
//   while (r.next(job) == 1) { ...; job->rel_ref(nullptr) or delete }
//   if (r.failed()) r.why() names the file and the byte offset
//
// The reader trusts nothing in the file: a fragment longer than what is
// left of the file or than CV_HISTORY_MAX_RECORD, a record that is not one
// whole job, or bytes after the job inside the record, make the record
// damaged; the reader then stops (the rest of the file cannot be framed)
// and says so with the file's name and the record's byte offset.
//
// Steps decoded by the reader are HistoryStep objects unless the process
// installed its own step class (Step::_allocFcn): the accounting values a
// daemon's step carries (state, the time of its last state change, the
// completion date and code) are read into them; the cv_history_* accessors
// below answer them for any step (their initial values when absent).
#ifndef CVAPI_MODEL_HISTORYRECORD_H
#define CVAPI_MODEL_HISTORYRECORD_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "cvapi/base/cvstring.h"
#include "cvapi/model/Step.h"

class Job;

enum {
    // Payload bytes of one fragment: with the header, a fragment fills one
    // 4096-byte buffer of the daemon's record stream.
    CV_HISTORY_FRAGMENT = 4092,
    // Longest record a reader accepts.
    CV_HISTORY_MAX_RECORD = 16 * 1024 * 1024
};

// The step as a history record carries it.
class HistoryStep : public JobStep {
  public:
    CV_FIELDS(HistoryStep);
    HistoryStep() {}
    const char *type_name() const override { return "HistoryStep"; }

    int _state = -1;                 // 40006
    int64_t _state_change_time = 0;  // 40151, seconds
    int64_t _completion_date = 0;    // 40168, seconds
    int _completion_code = 0;        // 40169
};

// Appends one record of `job` with only `step` to `out`. 1, or 0 when the
// job could not be routed (out is then unchanged).
int cv_history_encode_step(Job &job, Step &step, std::string &out);
// One record per step of the job, in the job's order. 1, or 0 (out unchanged).
int cv_history_encode_job(Job &job, std::string &out);
// Writes the bytes to the descriptor (opened with O_APPEND) in one piece and
// flushes them to disk. 0, or -1 with errno (a short write is undone where
// the file allows it).
int cv_history_append(int fd, const std::string &bytes);

// The mode of a history file for a HISTORY_PERMISSION setting: three or
// four octal digits ("640", "0640") or nine letters ("rw-r-----"); only
// read and write bits count. 0660 for an empty or unreadable setting.
int cv_history_permission_mode(const char *setting);

// Accounting values of a decoded step (a HistoryStep or a step class that
// does not carry them: -1 and 0).
int cv_history_step_state(Step *step);
// The completion date: 40168 when the record carries it, else the time of
// the last state change.
int64_t cv_history_step_completion(Step *step);
int cv_history_step_completion_code(Step *step);

class CvHistoryReader {
  public:
    // Reads the file at `path` (opened here, closed by the destructor).
    explicit CvHistoryReader(const char *path);
    // Reads `len` bytes held by the caller (kept unchanged while reading);
    // `name` names them in messages.
    CvHistoryReader(const char *name, const char *data, size_t len);
    ~CvHistoryReader();
    CvHistoryReader(const CvHistoryReader &) = delete;
    CvHistoryReader &operator=(const CvHistoryReader &) = delete;

    // 1 and the next job (the caller's: one reference, rel_ref it), 0 at
    // the end of the records, -1 when the file cannot be read or a record
    // is damaged (failed() and why() then tell; every later call answers
    // -1 again).
    int next(Job *&job);
    // 1 after a failure.
    int failed() const { return _failed; }
    // "<file>: ... at byte offset <n>" for a damaged record, or why the
    // file cannot be opened or read.
    const string &why() const { return _why; }
    // Byte offset of the record last read (or found damaged).
    int64_t recordOffset() const { return _record_offset; }
    // Records read so far.
    int records() const { return _records; }

  private:
    int fail(const char *what);
    // Reads exactly n bytes at the current position: 1, 0 at a clean end
    // (nothing read), -1 on a short read or an error.
    int read_bytes(char *buf, size_t n);

    string _name;
    FILE *_file = nullptr;
    const char *_data = nullptr;
    size_t _len = 0;
    int64_t _pos = 0;
    int64_t _size = -1;  // of the file, when known
    int64_t _record_offset = 0;
    int _records = 0;
    int _failed = 0;
    string _why;
};

#endif
