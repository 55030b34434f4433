// The status of a step on one machine and its usage records (see Status.h).
#include "cvapi/model/Status.h"

#include <ctime>

#include "cvapi/files/StatusFile.h"
#include "cvapi/files/UsageFile.h"
#include "cvapi/objects/ListCodec.h"
#include "cvapi/streams/CvStream.h"

// ---- Rusage ------------------------------------------------------------------

CV_FIELD_TABLE(
    Rusage, Context, CV_FIELD(Rusage, utime_sec, CV_RUSAGE_UTIME_SEC, "UtimeSec"),
    CV_FIELD(Rusage, utime_usec, CV_RUSAGE_UTIME_USEC, "UtimeUsec"),
    CV_FIELD(Rusage, stime_sec, CV_RUSAGE_STIME_SEC, "StimeSec"),
    CV_FIELD(Rusage, stime_usec, CV_RUSAGE_STIME_USEC, "StimeUsec"),
    CV_FIELD(Rusage, maxrss, CV_RUSAGE_MAXRSS, "Maxrss"), CV_FIELD(Rusage, ixrss, CV_RUSAGE_IXRSS, "Ixrss"),
    CV_FIELD(Rusage, idrss, CV_RUSAGE_IDRSS, "Idrss"), CV_FIELD(Rusage, isrss, CV_RUSAGE_ISRSS, "Isrss"),
    CV_FIELD(Rusage, minflt, CV_RUSAGE_MINFLT, "Minflt"),
    CV_FIELD(Rusage, majflt, CV_RUSAGE_MAJFLT, "Majflt"), CV_FIELD(Rusage, nswap, CV_RUSAGE_NSWAP, "Nswap"),
    CV_FIELD(Rusage, inblock, CV_RUSAGE_INBLOCK, "Inblock"),
    CV_FIELD(Rusage, oublock, CV_RUSAGE_OUBLOCK, "Oublock"),
    CV_FIELD(Rusage, msgsnd, CV_RUSAGE_MSGSND, "Msgsnd"),
    CV_FIELD(Rusage, msgrcv, CV_RUSAGE_MSGRCV, "Msgrcv"),
    CV_FIELD(Rusage, nsignals, CV_RUSAGE_NSIGNALS, "Nsignals"),
    CV_FIELD(Rusage, nvcsw, CV_RUSAGE_NVCSW, "Nvcsw"), CV_FIELD(Rusage, nivcsw, CV_RUSAGE_NIVCSW, "Nivcsw"),
    CV_FIELD(Rusage, ckpt_cpu, CV_RUSAGE_CKPT_CPU, "CkptCpu"))

Rusage::Rusage() { zero(); }

// Called by the constructor, so a new record starts at zero. A counter added to the class has to
// be cleared here as well.
void Rusage::zero() {
    utime_sec = utime_usec = stime_sec = stime_usec = 0;
    maxrss = ixrss = idrss = isrss = minflt = majflt = nswap = inblock = oublock = msgsnd = msgrcv =
        nsignals = nvcsw = nivcsw = 0;
    ckpt_cpu = 0;
}

struct rusage Rusage::get() const {
    // The braces zero the whole structure first, so members that are not assigned below do not
    // hold leftover values. ckpt_cpu has no counterpart in struct rusage and is not passed on.
    struct rusage ru {};
    ru.ru_utime.tv_sec = utime_sec;
    ru.ru_utime.tv_usec = utime_usec;
    ru.ru_stime.tv_sec = stime_sec;
    ru.ru_stime.tv_usec = stime_usec;
    ru.ru_maxrss = maxrss;
    ru.ru_ixrss = ixrss;
    ru.ru_idrss = idrss;
    ru.ru_isrss = isrss;
    ru.ru_minflt = minflt;
    ru.ru_majflt = majflt;
    ru.ru_nswap = nswap;
    ru.ru_inblock = inblock;
    ru.ru_oublock = oublock;
    ru.ru_msgsnd = msgsnd;
    ru.ru_msgrcv = msgrcv;
    ru.ru_nsignals = nsignals;
    ru.ru_nvcsw = nvcsw;
    ru.ru_nivcsw = nivcsw;
    return ru;
}

// The reverse of get(). ckpt_cpu keeps its earlier value, because the system structure does not
// carry it.
void Rusage::set(const struct rusage &ru) {
    utime_sec = ru.ru_utime.tv_sec;
    utime_usec = ru.ru_utime.tv_usec;
    stime_sec = ru.ru_stime.tv_sec;
    stime_usec = ru.ru_stime.tv_usec;
    maxrss = ru.ru_maxrss;
    ixrss = ru.ru_ixrss;
    idrss = ru.ru_idrss;
    isrss = ru.ru_isrss;
    minflt = ru.ru_minflt;
    majflt = ru.ru_majflt;
    nswap = ru.ru_nswap;
    inblock = ru.ru_inblock;
    oublock = ru.ru_oublock;
    msgsnd = ru.ru_msgsnd;
    msgrcv = ru.ru_msgrcv;
    nsignals = ru.ru_nsignals;
    nvcsw = ru.ru_nvcsw;
    nivcsw = ru.ru_nivcsw;
}

Rusage &Rusage::operator=(const Rusage &o) {
    // copy_fields() is handed a non-const record, hence the cast; assigning a record to itself
    // does nothing.
    if (this != &o) copy_fields(const_cast<Rusage &>(o));
    return *this;
}

// ---- EventUsage ----------------------------------------------------------------

CV_FIELD_TABLE(EventUsage, Context, CV_FIELD(EventUsage, kind, CV_EVENT_USAGE_KIND, "EventKind"),
               CV_FIELD(EventUsage, name, CV_EVENT_USAGE_NAME, "EventName"),
               CV_FIELD(EventUsage, time, CV_EVENT_USAGE_TIME, "EventTime"),
               CV_FIELD(EventUsage, starter, CV_EVENT_USAGE_STARTER, nullptr),
               CV_FIELD(EventUsage, job, CV_EVENT_USAGE_JOB, nullptr))

// ---- DispatchUsage -------------------------------------------------------------

CV_FIELD_TABLE(DispatchUsage, Context, CV_FIELD(DispatchUsage, _starter, CV_DISPATCH_USAGE_STARTER, nullptr),
               CV_FIELD(DispatchUsage, _job, CV_DISPATCH_USAGE_JOB, nullptr),
               CV_FIELD_CODE(DispatchUsage, CV_DISPATCH_USAGE_EVENT, nullptr, encodeEvents, decodeEvent))

DispatchUsage::DispatchUsage() : _usage_file(nullptr) {}

// The events and the usage file belong to this object, so both are freed here.
DispatchUsage::~DispatchUsage() {
    while (EventUsage *e = _events.delete_first()) delete e;
    delete _usage_file;
}

void DispatchUsage::set_usageFile(UsageFile *f) {
    // The object takes over the file passed in and frees the one it held. Setting the same pointer
    // again must not delete it, as it would then be kept dangling.
    if (f != _usage_file) delete _usage_file;
    _usage_file = f;
}

EventUsage *DispatchUsage::findEvent(const char *name) {
    EventUsage *found = nullptr;
    UiLink<EventUsage> *c = nullptr;
    // The walk goes on after a match, so of several events with the same name the one recorded
    // last is returned.
    for (EventUsage *e = _events.next(c); e != nullptr; e = _events.next(c))
        if (e->name == name) found = e;
    return found;
}

void DispatchUsage::assign(DispatchUsage &target) const {
    // Without this test, assigning to itself would delete the events before they could be copied.
    if (&target == this) return;
    // scoped_lock takes both locks with deadlock avoidance, so two threads assigning in opposite
    // directions do not block each other for good.
    std::scoped_lock both(_lock, target._lock);
    target._starter = _starter;
    target._job = _job;
    while (EventUsage *e = target._events.delete_first()) delete e;
    UiLink<EventUsage> *c = nullptr;
    UiList<EventUsage> &events = const_cast<UiList<EventUsage> &>(_events);
    for (EventUsage *e = events.next(c); e != nullptr; e = events.next(c)) {
        // The target gets event objects of its own, since each side deletes its events. The usage
        // file is not copied: the target keeps the one it has.
        EventUsage *copy = new EventUsage();
        copy->kind = e->kind;
        copy->name = e->name;
        copy->time = e->time;
        copy->starter = e->starter;
        copy->job = e->job;
        target._events.insert_last(copy);
    }
}

// Returns a new object for the caller to look after, with the totals and events but no usage file.
DispatchUsage *DispatchUsage::dup() const {
    DispatchUsage *d = new DispatchUsage();
    assign(*d);
    return d;
}

int DispatchUsage::update_usage(int kind, const char *name, const Rusage *starter, const Rusage *job) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // A null argument leaves the previous totals in place, so one side can be updated alone.
    if (starter != nullptr) _starter = *starter;
    if (job != nullptr) _job = *job;
    const int now = (int)::time(nullptr);
    // The totals are stored before the event is made, because update_event() copies them into it.
    // Kind 0 refreshes the totals without recording an event. The nested call locks again, which
    // the recursive mutex permits.
    if (kind != 0) update_event(kind, name, now);
    return now;
}

void DispatchUsage::update_event(int kind, const char *name, int time) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    EventUsage *e = new EventUsage();
    e->kind = kind;
    // A null name is stored as an empty text.
    e->name = name != nullptr ? name : "";
    e->time = time;
    e->starter = _starter;
    e->job = _job;
    _events.insert_last(e);
}

int DispatchUsage::encode(CvStream &s) {
    // Held for the whole encoding, so that the totals and the events written belong to the same
    // moment. encodeEvents() can take the lock again on the same thread.
    std::lock_guard<std::recursive_mutex> g(_lock);
    return Context::encode(s);
}

int DispatchUsage::encodeEvents(CvStream &s, const CvField &f) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    return cv_encode_list(s, f.spec, _events);
}

int DispatchUsage::decodeEvent(CvStream &s, const CvField &) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Bounds how many events a stream can make this object hold. At the limit the stream is marked
    // bad and the event is not read.
    if (_events.count() >= MAX_EVENTS) {
        s.set_good(false);
        return 0;
    }
    EventUsage *e = cv_decode_item<EventUsage>(s);
    if (e == nullptr) return 0;
    // The list takes over the decoded event, and the destructor frees it later.
    _events.insert_last(e);
    return 1;
}

// ---- Status --------------------------------------------------------------------

CV_FIELD_TABLE(Status, Context, CV_FIELD(Status, _state, CV_STATUS_STATE, "State"),
               CV_FIELD(Status, _prev_state, CV_STATUS_PREV_STATE, "PrevState"),
               CV_FIELD(Status, _marker, CV_STATUS_MARKER, nullptr),
               CV_FIELD(Status, _exit_status, CV_STATUS_EXIT_STATUS, "ExitStatus"),
               CV_FIELD(Status, _start_time, CV_STATUS_START_TIME, "StartTime"),
               CV_FIELD(Status, _unprocessed, CV_STATUS_UNPROCESSED, nullptr),
               CV_FIELD(Status, _messages, CV_STATUS_MESSAGES, "Messages"),
               CV_FIELD(Status, _message_levels, CV_STATUS_MESSAGE_LEVELS, nullptr),
               CV_FIELD(Status, _reserved, CV_STATUS_RESERVED, nullptr),
               CV_FIELD(Status, _smt_state, CV_STATUS_SMT_STATE, "SmtState"),
               CV_FIELD(Status, _starter_rusage, CV_STATUS_STARTER_RUSAGE, nullptr),
               CV_FIELD(Status, _job_rusage, CV_STATUS_JOB_RUSAGE, nullptr),
               CV_FIELD_CODE(Status, CV_STATUS_DISPATCH_USAGE, nullptr, encodeDispatchUsage,
                             decodeDispatchUsage),
               CV_FIELD(Status, _energy, CV_STATUS_ENERGY, "Energy"),
               CV_FIELD(Status, _energy_saving, CV_STATUS_ENERGY_SAVING, nullptr))

namespace {

// Indexed by state code, so the order must follow the enum. The array size is fixed by
// STATE_COUNT: too many names do not compile, but a missing one would leave a null pointer that
// stateName() hands out.
const char *const kStateNames[Status::STATE_COUNT] = {
    "IDLE",           "PENDING",          "READY",          "SOME_RUNNING",   "RUNNING",
    "SUSPENDED",      "COMPLETE_PENDING", "REJECT_PENDING", "REMOVE_PENDING", "DEFERRED",
    "VACATE_PENDING", "COMPLETED",        "REJECTED",       "REMOVED",        "FAILED",
    "VACATED",        "CANCELED",         "NONE",           "PREEMPTED",      "PREEMPT_PENDING",
    "RESUME_PENDING"};

}  // namespace

// A new status has no file, so state() and startTime() change memory only until one is attached.
Status::Status()
    : _state(IDLE),
      _prev_state(IDLE),
      _marker(0),
      _exit_status(0),
      _start_time(0),
      _unprocessed(0),
      _status_file(nullptr),
      _reserved(0),
      _smt_state(0),
      _dispatch_usage(nullptr),
      _energy(0.0),
      _energy_saving(0.0) {}

// Setting null drops the reference held on the usage object, which other holders may still be
// using.
Status::~Status() { dispatchUsage(nullptr); }

const char *Status::stateName(int code) {
    // The range check covers negative codes and codes past the table, so callers get a printable
    // text for any number.
    if (code < 0 || code >= STATE_COUNT) return "UNKNOWN";
    return kStateNames[code];
}

int Status::isTerminated(int code) {
    switch (code) {
        case PENDING:
        case READY:
        case SOME_RUNNING:
        case RUNNING:
        case SUSPENDED:
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING:
            return 0;
        // Every code not listed above answers 1, among them IDLE, COMPLETE_PENDING and numbers
        // outside the enum. A state added to the enum falls here unless it is listed.
        default:
            return 1;
    }
}

int Status::state(int code) {
    _state = code;
    // Having no file is not an error here and gives 0, whereas save() called directly answers
    // IO_ERROR. With a file, the new state is already set in memory when the save runs, and stays
    // set if the save fails.
    if (_status_file == nullptr) return 0;
    return save();
}

int Status::startTime(int t) {
    _start_time = t;
    if (_status_file == nullptr) return 0;
    return save();
}

void Status::setMessage(const string &text, int level) {
    _messages.insert(text);
    // Brings the levels to one fewer than the messages before the new level goes in, so that both
    // lists end up equally long even if they differed before. With 3 messages and 1 level, the
    // insert makes 4 messages, the resize gives 3 levels and the new one is the fourth.
    _message_levels.resize(_messages.size() - 1);
    _message_levels.insert(level);
}

string Status::message(int i) const {
    // An index out of range gives an empty text, the same as a stored empty message; the caller
    // needs the count to tell them apart.
    if (i < 0 || i >= _messages.size()) return string();
    return const_cast<Vector<string> &>(_messages)[i];
}

int Status::messageLevel(int i) const {
    // A message without a stored level counts as level 0.
    if (i < 0 || i >= _message_levels.size()) return 0;
    return const_cast<Vector<int> &>(_message_levels)[i];
}

int Status::messageLevel() const {
    // -1 means there are no messages. The loop runs over the messages, not the levels: three
    // messages with levels 1 and 3 stored give 1, 3 and 0, so the answer is 3.
    int level = -1;
    for (int i = 0; i < _messages.size(); i++)
        if (messageLevel(i) > level) level = messageLevel(i);
    return level;
}

void Status::clearMessages() {
    _messages.clear();
    _message_levels.clear();
    _marker = 0;
}

void Status::dispatchUsage(DispatchUsage *u) {
    if (u == _dispatch_usage) return;
    // The new object is referenced before the old one is released, so releasing the old one cannot
    // take the new one with it. Passing null just gives up the current object.
    if (u != nullptr) u->get_ref(__PRETTY_FUNCTION__);
    DispatchUsage *old = _dispatch_usage;
    _dispatch_usage = u;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

Status &Status::operator=(const Status &o) {
    if (this == &o) return *this;
    copy_fields(const_cast<Status &>(o));
    _starter_rusage = o._starter_rusage;
    _job_rusage = o._job_rusage;
    // Both records now share one usage object, and a later change through either is seen by both.
    // update() copies the values instead when both sides have an object.
    dispatchUsage(o._dispatch_usage);
    return *this;
}

void Status::update(const Status &o) {
    if (this == &o) return;
    copy_fields(const_cast<Status &>(o));
    _starter_rusage = o._starter_rusage;
    _job_rusage = o._job_rusage;
    // Values go into the existing object, so others that refer to it see the new figures. If this
    // record has none it shares the other's; if only the other lacks one, the existing object is
    // left as it was.
    if (_dispatch_usage != nullptr && o._dispatch_usage != nullptr)
        o._dispatch_usage->assign(*_dispatch_usage);
    else if (_dispatch_usage == nullptr)
        dispatchUsage(o._dispatch_usage);
}

int Status::save() {
    if (_status_file == nullptr) return StatusFile::IO_ERROR;
    return _status_file->save(STATUS_FILE_RECORD, *this);
}

int Status::restoreStatus() {
    if (_status_file == nullptr) return StatusFile::IO_ERROR;
    // Reading goes into a temporary record, so a failed restore returns its code with this status
    // unchanged.
    Status read;
    const int rc = _status_file->restore(STATUS_FILE_RECORD, read);
    if (rc != 0) return rc;
    StatusFile *file = _status_file;
    DispatchUsage *usage = _dispatch_usage;
    DispatchUsage *stored = read._dispatch_usage;
    // The stored values are copied into the usage object already held, which keeps its identity
    // for other holders.
    if (usage != nullptr && stored != nullptr) stored->assign(*usage);
    copy_fields(read);
    _starter_rusage = read._starter_rusage;
    _job_rusage = read._job_rusage;
    // With no usage object here, the one that was read is adopted. The reference is taken while
    // `read` is still alive, so the object survives when `read` releases its own at the end. If
    // none was stored this does nothing.
    if (usage == nullptr) dispatchUsage(stored);
    // Leaves the record attached to the file it was restored from, so that later changes go on
    // being saved there.
    _status_file = file;
    return 0;
}

int Status::encodeDispatchUsage(CvStream &s, const CvField &f) {
    // Leaving the field out counts as success; a return of 0 would report a failed encoding.
    if (_dispatch_usage == nullptr || !route_enabled(s, _dispatch_usage)) return 1;
    return route_spec(s, f.spec) && _dispatch_usage->route(s);
}

// A status decoded into an existing record keeps its dispatch usage object
// (the step shares it) and takes the values read.
int Status::decodeDispatchUsage(CvStream &s, const CvField &) {
    DispatchUsage *read = cv_decode_item<DispatchUsage>(s);
    if (read == nullptr) return 0;
    if (_dispatch_usage != nullptr) {
        read->assign(*_dispatch_usage);
        // Its values have been copied, so the decoded object is no longer needed. In the other
        // branch it is kept, and dispatchUsage() takes the reference.
        delete read;
    } else {
        dispatchUsage(read);
    }
    return 1;
}
