// The job queue daemon's two accounting files and their transfer.
//
// The job history holds one record per finished step: an XDR record of the
// record-marking standard (fragments of at most 4096 bytes with their
// header) holding the step's job with only that step, as the library's
// history record writer makes it (cvapi/model/HistoryRecord.h). The
// reservation history holds one text per ended or removed reservation
// occurrence, each ending with a newline.
//
// Crash safety: a record is built in memory and appended with one write,
// then flushed to disk before the caller stores the step's
// written-to-history flag. A kill can still cut a write short, so every
// open of a file that changed since this object last left it checks the
// tail: a torn record (or an unterminated reservation line) is cut with a
// log line, and records go on after the last whole one.
//
// Locks: each file has its own lock ("Job History File Lock",
// "Reservation History File Lock" at construction and destruction,
// "History File Lock" for appends and transfers). A transfer holds it from
// init() to complete(), across the network.
//
// GetHistory (49), from cvacctmrg:
//   request: (peer protocol version above 89) int, 0 job history, other
//            values the reservation history
//   reply:   int -3 not an administrator, -2 no history file, -1 empty; end
//            of record. Or int 1 and the file as NetFile sends it (one
//            record).
//   request: (sender version 7..69 or above 70) int acknowledgement in a
//            new record; nonzero empties the file. Versions below 7 and 70
//            send none: they get the file, and it is kept.
// The requester's identity is the connection's: only a Corvane
// administrator is served.
#ifndef SCHEDD_RECORDS_HISTORYFILES_H
#define SCHEDD_RECORDS_HISTORYFILES_H

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/threads/Semaphore.h"

class Context;
class Job;
class Reservation;
class Step;

class HistoryFile {
  public:
    HistoryFile(const char *path, const char *lock_name);
    // Closes the file under its lock.
    virtual ~HistoryFile();
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;

    // Closes, then opens the file again for appending (not while the daemon
    // shuts down), with its tail checked. 0, or -1 (no open file).
    virtual int open();
    virtual void close();
    // Takes the lock and leaves it held: -2 no open file, -1 the file is
    // empty, 1 it holds data (positioned at its start).
    virtual int init();
    // Ends what init began: empties the file when `truncate`, closes it when
    // its accounting is off, releases the lock.
    virtual void complete(int truncate);
    // 1 while this file's accounting bit is set.
    virtual int acctEnabled() = 0;

    int fd() const { return _fd; }
    const string &path() const { return _path; }
    // The mode files are given: 0660, or the HISTORY_PERMISSION setting.
    static int fileMode();

  protected:
    // The name appends and transfers trace the lock under.
    static const char *useLockName() { return "History File Lock"; }
    // The constructors' open, under the file's construction lock name.
    void firstOpen();
    // The length of the whole records at the start of the open file of
    // `size` bytes.
    virtual int64_t wholeLength(int64_t size) = 0;
    // Cuts a torn tail when the file is not as this object left it.
    void checkTail();
    // The file is as an append or a transfer left it.
    void noteLength();
    // Mails the administrators: `what` (the append's line), then the
    // accounting and re-enable lines of `kind` (0 jobs, 1 reservations).
    static void mailFailure(const string &what, int kind);

    string _path;
    string _lock_name;
    Semaphore _lock;
    int _fd;
    // What the file was when this object last left it.
    dev_t _dev = 0;
    ino_t _ino = 0;
    int64_t _length = -1;
};

class JobHistoryFile : public HistoryFile {
  public:
    explicit JobHistoryFile(const char *path);
    // Writes the step's record (its job with only this step) and marks the
    // step written. A failure clears the job accounting bit, is logged and
    // mailed to the administrators.
    void append(Step *step);
    int acctEnabled() override;
    // The usage a record of the job carries, under D_ACCOUNT and
    // D_ACCOUNT_DETAIL.
    static void display_job_usage(Job *job);
    static void display_step_usage(Step *step);

  protected:
    int64_t wholeLength(int64_t size) override;
};

class ReservationHistoryFile : public HistoryFile {
  public:
    explicit ReservationHistoryFile(const char *path);
    // One line per occurrence the reservation's pending list names
    // (records/ReservationCopies.cpp). A failed line clears the
    // reservation accounting bit and is mailed; the other lines are still
    // attempted.
    void append(Reservation *reservation);
    int acctEnabled() override;

  protected:
    int64_t wholeLength(int64_t size) override;
};

// The current transaction of the thread that writes one job record: the
// library's encoders route every element but the steps other than the one
// recorded (`name` holds its id).
class HistoryFileTransaction : public TransAction {
  public:
    explicit HistoryFileTransaction(const string &stepId) : _name(stepId) {}
    int enableRoute(Element *e) override;
    int do_command() override { return 0; }

  private:
    string _name;
};

class GetHistoryInboundTransaction : public InboundTransAction {
  public:
    GetHistoryInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
    int validateFailure() override;
};

// The steps (id and dispatch time) that a job history file holds records
// of, read once at the first question: at start-up a step restored in a
// final state without its written-to-history flag may have had its record
// written just before a crash, and must not be written twice.
class HistoryRecordedSteps {
  public:
    explicit HistoryRecordedSteps(const char *path) : _path(path ? path : "") {}
    bool holds(const string &stepId, int64_t dispatch);

  private:
    std::string _path;
    bool _loaded = false;
    std::set<std::pair<std::string, int64_t>> _steps;
};

#endif
