// The status of one job step on one machine, and the usage records it
// carries.
//
//   Rusage         a `struct rusage` and the CPU time spent in checkpoints
//                  (sub-type 65); every member travels as a 64-bit integer
//   EventUsage     one accounting event of a dispatch: its kind, name, time
//                  and the two usages at that moment (sub-type 66)
//   DispatchUsage  the usage of one dispatch of a step on one machine: the
//                  starter's and the job's usage and the accounting events
//                  (sub-type 59); reference counted, shared by the step and
//                  its status record; it may own the step's UsageFile
//   Status         the step's state on this machine and what goes with it
//                  (sub-type 58): the record that the starter, the execution
//                  daemon and the job queue daemon pass along (transactions
//                  63, 60, 158) and keep (status file, job queue)
//
// State codes (Status::state_code): 1 to 5 and 18 to 20 are active, every
// other code means the step has ended on the machine (isTerminated); only
// an active one can be preempted or resumed (isPreemptable).
//
// A Status may be linked to the step's StatusFile (local only, never
// travels): state(), startTime() and save() then write the record into the
// file (record STATUS_FILE_RECORD) and restoreStatus() reads it back.
//
// Wire forms: WIRE_FORM.md, "Step status records".
#ifndef CVAPI_MODEL_STATUS_H
#define CVAPI_MODEL_STATUS_H

#include <sys/resource.h>

#include <cstdint>
#include <mutex>

#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/objects/Context.h"

class StatusFile;
class UsageFile;

class Rusage : public Context {
  public:
    CV_FIELDS(Rusage);

    Rusage();
    ~Rusage() override {}

    int sub_type() const override { return CV_RUSAGE; }
    const char *type_name() const override { return "Rusage"; }

    // The values as a struct rusage, and from one.
    struct rusage get() const;
    void set(const struct rusage &ru);
    void zero();
    Rusage &operator=(const Rusage &other);

    int64_t utime_sec, utime_usec, stime_sec, stime_usec;
    int64_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals,
        nvcsw, nivcsw;
    int64_t ckpt_cpu;  // CPU seconds spent in checkpoints
};

class EventUsage : public Context {
  public:
    CV_FIELDS(EventUsage);

    EventUsage() : kind(0), time(0) {}
    ~EventUsage() override {}

    int sub_type() const override { return CV_EVENT_USAGE; }
    const char *type_name() const override { return "EventUsage"; }

    int kind;
    string name;  // "started", "completed", "vacated" ...
    int time;     // seconds since the epoch
    Rusage starter;
    Rusage job;
};

class DispatchUsage : public Context {
  public:
    CV_FIELDS(DispatchUsage);

    DispatchUsage();
    // Deletes the events and the usage file object (the file stays).
    ~DispatchUsage() override;

    int sub_type() const override { return CV_DISPATCH_USAGE; }
    const char *type_name() const override { return "DispatchUsage"; }

    Rusage &starterUsage() { return _starter; }
    Rusage &jobUsage() { return _job; }
    int eventCount() const { return _events.count(); }
    // The events in order (the list keeps them).
    EventUsage *firstEvent(UiLink<EventUsage> *&cursor) {
        cursor = nullptr;
        return _events.next(cursor);
    }
    EventUsage *nextEvent(UiLink<EventUsage> *&cursor) { return _events.next(cursor); }
    // The last event of that name, or null.
    EventUsage *findEvent(const char *name);

    // A new record (count 0) with the same usages and copies of the events;
    // the usage file is not shared.
    DispatchUsage *dup() const;
    // Copies the usages and events into target (its usage file stays).
    void assign(DispatchUsage &target) const;

    // Records an accounting event of `kind` and `name` now; starter and job
    // replace the usages when given. Answers the event's time (seconds).
    // Kind 0 is a plain refresh: the usages are replaced, no event is kept.
    int update_usage(int kind, const char *name, const Rusage *starter, const Rusage *job);
    // Records an event at `time` with the usages as they stand.
    void update_event(int kind, const char *name, int time);

    // The usage file this record owns (may be null); set_usageFile takes it
    // over and deletes the previous one.
    UsageFile *usageFile() const { return _usage_file; }
    void set_usageFile(UsageFile *f);

    // The record is shared (a step's status and its copies hold it): an
    // encode, a copy and a new event each hold the record's lock, so that a
    // report sent on one thread never walks events another thread replaces.
    int encode(CvStream &s) override;
    int encodeEvents(CvStream &s, const CvField &f);
    int decodeEvent(CvStream &s, const CvField &f);

    // Events kept per dispatch; a decoder refuses more.
    enum { MAX_EVENTS = 10000 };

  private:
    Rusage _starter;
    Rusage _job;
    UiList<EventUsage> _events;  // owned
    UsageFile *_usage_file;      // owned, local
    mutable std::recursive_mutex _lock;
};

class Status : public Context {
  public:
    CV_FIELDS(Status);

    enum state_code {
        IDLE = 0,
        PENDING = 1,  // start order received, the starter not yet ready
        READY = 2,
        SOME_RUNNING = 3,
        RUNNING = 4,
        SUSPENDED = 5,
        COMPLETE_PENDING = 6,
        REJECT_PENDING = 7,
        REMOVE_PENDING = 8,
        DEFERRED = 9,
        VACATE_PENDING = 10,
        COMPLETED = 11,
        REJECTED = 12,
        REMOVED = 13,
        FAILED = 14,
        VACATED = 15,
        CANCELED = 16,
        NONE = 17,  // no state (hierarchical fields with nothing collected)
        PREEMPTED = 18,
        PREEMPT_PENDING = 19,
        RESUME_PENDING = 20,
        STATE_COUNT = 21
    };
    enum msg_level_code { MSG_INFO = 0, MSG_WARNING = 1, MSG_ERROR = 2 };
    // The status file record that holds the whole status.
    enum { STATUS_FILE_RECORD = 1 };
    // Messages kept per status; a decoder refuses more.
    enum { MAX_MESSAGES = 1000 };

    Status();
    // Drops the reference on the dispatch usage.
    ~Status() override;

    int sub_type() const override { return CV_STATUS; }
    const char *type_name() const override { return "Status"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    // "RUNNING", "COMPLETED" ...; "UNKNOWN" outside 0..20. Never null.
    static const char *stateName(int code);
    // 1 unless the code is 1 to 5 or 18 to 20.
    static int isTerminated(int code);
    int isTerminated() const { return isTerminated(_state); }
    // Whether the step may be preempted or resumed on the machine: it holds
    // the step (one of the active codes) and has not ended there.
    static int isPreemptable(int code) { return code != 0 && !isTerminated(code); }
    int isPreemptable() const { return isPreemptable(_state); }

    state_code state() const { return (state_code)_state; }
    // Sets the state and, when linked to a status file, saves the record:
    // 0, or 2 when the file cannot be written.
    int state(int code);
    state_code prevState() const { return (state_code)_prev_state; }
    void set_prevState(int code) { _prev_state = code; }

    int exitStatus() const { return _exit_status; }
    void exitStatus(int s) { _exit_status = s; }
    int startTime() const { return _start_time; }
    // Sets the start time and saves like state(): 0 or 2.
    int startTime(int t);
    int unprocessed() const { return _unprocessed; }
    void set_unprocessed(int v) { _unprocessed = v; }
    int smtState() const { return _smt_state; }
    void set_smtState(int s) { _smt_state = s; }
    double energy() const { return _energy; }
    double energySaving() const { return _energy_saving; }
    void set_energy(double consumed, double saving) {
        _energy = consumed;
        _energy_saving = saving;
    }

    // Messages with their levels (MSG_ERROR marks an error text).
    void setMessage(const string &text, int level);
    int messageCount() const { return _messages.size(); }
    // The text and level of message i (empty and 0 outside the list).
    string message(int i) const;
    int messageLevel(int i) const;
    // The highest level of the messages (-1 when there are none).
    int messageLevel() const;
    // Empties the messages and resets the marker beside them.
    void clearMessages();
    int marker() const { return _marker; }

    Rusage &starterRusage() { return _starter_rusage; }
    Rusage &jobRusage() { return _job_rusage; }
    void setStarterRusage(const Rusage &r) { _starter_rusage = r; }

    // The dispatch usage (one reference held by the status, may be null);
    // setting takes a reference on the new one and drops the old.
    DispatchUsage *dispatchUsage() const { return _dispatch_usage; }
    void dispatchUsage(DispatchUsage *u);

    // The status file link (local; not owned).
    StatusFile *statusFile() const { return _status_file; }
    void set_statusFile(StatusFile *f) { _status_file = f; }

    // Copies everything but the status file link; the dispatch usage is
    // shared (a reference taken).
    Status &operator=(const Status &other);
    // Takes the values of another record (a newer report of the same
    // status) and keeps its own status-file link and dispatch usage object:
    // the other's usage values are copied into that object (or the other's
    // object is shared when this record has none).
    void update(const Status &other);

    // Writes the record into the linked status file: 0, 2 on an I/O error
    // or without a file.
    int save();
    // Reads the record back from the linked status file: 0; 2 on an I/O
    // error or without a file; 4 when the file holds no status record. The
    // link and the dispatch usage object stay (the usage's values are
    // read into it).
    int restoreStatus();

    int encodeDispatchUsage(CvStream &s, const CvField &f);
    int decodeDispatchUsage(CvStream &s, const CvField &f);

  private:
    int _state;
    int _prev_state;
    int _marker;  // reset with the messages
    int _exit_status;
    int _start_time;
    int _unprocessed;
    StatusFile *_status_file;  // local, not owned
    Vector<string> _messages;
    Vector<int> _message_levels;
    int _reserved;
    int _smt_state;
    Rusage _starter_rusage;
    Rusage _job_rusage;
    DispatchUsage *_dispatch_usage;  // one reference
    double _energy;
    double _energy_saving;
};

#endif
