// The job queue daemon's jobs and steps (see LmJob.h).
#include "schedd/store/LmJob.h"

#include "schedd/core/LmDaemon.h"

#include "common/FirstUse.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Node.h"
#include "cvapi/streams/CvStream.h"

#include <cstdio>
#include <cstring>

namespace {
// Condition for fields that stay in the daemon's own job queue file. It looks only at the stream's
// route, so the field tables can use it for jobs and steps alike.
int only_in_job_queue(Context *, CvStream &s) {
    return s.route_flag() == LmJobStructure::JOB_QUEUE_ROUTE_FLAG;
}
// The job queue file and a job query's answer.
int in_queue_or_answer(Context *, CvStream &s) {
    const unsigned route = s.route_flag();
    return route == LmJobStructure::JOB_QUEUE_ROUTE_FLAG || route == LmStep::QUERY_ROUTE_FLAG;
}
// The job queue file, a job query's answer and the jobs sent to a
// negotiator that asks for all of them (a local or a remote one): a
// negotiator that starts again keeps what an administrator marked.
int kept_for_negotiator(Context *c, CvStream &s) {
    const unsigned route = s.route_flag();
    return in_queue_or_answer(c, s) || route == LmStep::ALL_JOBS_ROUTE_FLAG ||
           route == LmStep::REMOTE_ALL_JOBS_ROUTE_FLAG;
}
// The job queue file and a job query's answer; left out before the step
// was first started.
int fan_out_kept(Context *c, CvStream &s) {
    const unsigned route = s.route_flag();
    return (route == LmJobStructure::JOB_QUEUE_ROUTE_FLAG || route == LmStep::QUERY_ROUTE_FLAG) &&
           static_cast<LmStep *>(c)->hierFanOut != 0;
}
}  // namespace

// All three fields depend on the job queue route, so a job sent over another route arrives without
// them.
CV_FIELD_TABLE(LmJobStructure, Job,
               CV_FIELD_IF(LmJobStructure, clusterFileFlags, CV_JOB_CLUSTER_FILE_FLAGS, "ClusterFileFlags",
                           only_in_job_queue),
               CV_FIELD_IF(LmJobStructure, movespool_step_count, CV_JOB_MOVESPOOL_STEP_COUNT,
                           "MoveSpoolStepCount", only_in_job_queue),
               CV_FIELD_IF(LmJobStructure, spoolSums, SPOOL_SUMS_SPEC, "SpoolSums", only_in_job_queue))

CV_FIELD_TABLE(
    LmStep, JobStep, CV_FIELD(LmStep, _state, CV_STEP_STATE, "State"),
    CV_FIELD(LmStep, _prev_state, CV_STEP_PREV_STATE, "PrevState"),
    CV_FIELD(LmStep, _state_change_time, CV_STEP_STATE_CHANGE_TIME, "StateChangeTime"),
    CV_FIELD(LmStep, _flags, CV_STEP_FLAGS, "Flags"),
    CV_FIELD(LmStep, _hold_times, CV_STEP_HOLD_TIMES, "HoldTimes"),
    CV_FIELD(LmStep, reservationId, CV_STEP_RESERVATION_ID, "ReservationId"),
    CV_FIELD(LmStep, requestedReservationId, CV_STEP_REQUESTED_RES_ID, "RequestedReservationId"),
    CV_FIELD(LmStep, reservationBinding, CV_STEP_RESERVATION_BINDING, "ReservationBinding"),
    CV_FIELD_IF(LmStep, recurring, CV_STEP_RECURRING, "Recurring", only_in_job_queue),
    CV_FIELD(LmStep, preemptingStep, CV_STEP_PREEMPTING_STEP, "PreemptingStep"),
    CV_FIELD(LmStep, preemptTime, CV_STEP_PREEMPT_TIME, "PreemptTime"),
    CV_FIELD(LmStep, timePreempted, CV_STEP_TIME_PREEMPTED, "TimePreempted"),
    CV_FIELD_IF(LmStep, qSysprio, CV_STEP_Q_SYSPRIO, "QSysprio", only_in_job_queue),
    CV_FIELD_IF(LmStep, prevQSysprio, CV_STEP_PREV_Q_SYSPRIO, "PrevQSysprio", only_in_job_queue),
    CV_FIELD_IF(LmStep, classSysprio, CV_STEP_CLASS_SYSPRIO, "ClassSysprio", only_in_job_queue),
    CV_FIELD_IF(LmStep, preemptable, CV_STEP_PREEMPTABLE, "Preemptable", kept_for_negotiator),
    CV_FIELD_IF(LmStep, historyRecorded, CV_STEP_HISTORY_RECORDED, "HistoryRecorded", only_in_job_queue),
    CV_FIELD_IF(LmStep, ckpting, CV_STEP_CKPTING, "Ckpting", in_queue_or_answer),
    CV_FIELD_IF(LmStep, ckptOrderType, CV_STEP_CKPT_ORDER_TYPE, "CkptOrderType", only_in_job_queue),
    CV_FIELD_IF(LmStep, ckptStartTime, CV_STEP_CKPT_START_TIME, "CkptStartTime", in_queue_or_answer),
    CV_FIELD_IF(LmStep, ckptElapseTime, CV_STEP_CKPT_ELAPSE_TIME, "CkptElapseTime", in_queue_or_answer),
    CV_FIELD_IF(LmStep, failCkptTime, CV_STEP_FAIL_CKPT_TIME, "FailCkptTime", in_queue_or_answer),
    CV_FIELD_IF(LmStep, ckptAccumTime, CV_STEP_CKPT_ACCUM_TIME, "CkptAccumTime", in_queue_or_answer),
    CV_FIELD_IF(LmStep, ckptRequester, CV_STEP_CKPT_REQUESTER_PORT, "CkptRequesterPort", only_in_job_queue),
    CV_FIELD_IF(LmStep, ckptRequesterHost, CV_STEP_CKPT_REQUESTER_HOST, "CkptRequesterHost",
                only_in_job_queue),
    CV_FIELD_IF(LmStep, vacateAfterCkpt, CV_STEP_VACATE_AFTER_CKPT, "VacateAfterCkpt", only_in_job_queue),
    CV_FIELD_IF(LmStep, removeAfterCkpt, CV_STEP_REMOVE_AFTER_CKPT, "RemoveAfterCkpt", only_in_job_queue),
    CV_FIELD_IF(LmStep, hierFanOut, CV_STEP_HIER_FANOUT, "HierFanOut", fan_out_kept),
    CV_FIELD_CODE(LmStep, CV_STEP_CLUSTER_ATTRIBUTED_LIST, "StepClusters", encodeStepClusters,
                  decodeStepClusters))

Element *LmJobStructure::fetch(CV_Specification spec) {
    Element *e;
    switch (spec) {
        case CV_JOB_CLUSTER_FILE_FLAGS:
            e = Element::allocate_int64(clusterFileFlags);
            break;
        case CV_JOB_MOVESPOOL_STEP_COUNT:
            e = Element::allocate_int(movespool_step_count);
            break;
        default:
            e = Job::fetch(spec);
            break;
    }
    if (e == nullptr)
        dprintfx(D_FULLDEBUG | D_NLS, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), "virtual Element* LmJobStructure::fetch(CV_Specification)",
                 specification_to_string(spec), static_cast<long>(spec));
    return e;
}

// Sets a field from an element and returns 1 in every case. A null value leaves the field as it
// was. For the two fields handled here the element is used up and deallocated at the end; in the
// default case it is handed to Job::insert, and the early return keeps it from being deallocated
// here.
int LmJobStructure::insert(CV_Specification spec, Element *value) {
    switch (spec) {
        case CV_JOB_CLUSTER_FILE_FLAGS:
            if (value) clusterFileFlags = value->to_int64();
            break;
        case CV_JOB_MOVESPOOL_STEP_COUNT:
            if (value) movespool_step_count = value->to_int();
            break;
        default:
            Job::insert(spec, value);
            return 1;
    }
    if (value) value->deallocate();
    return 1;
}

// Appends one entry of the form name, size, checksum in eight hex digits, then a semicolon. Name
// "a", size 10 and checksum 0xff give "a 10 000000ff;". The space and the semicolon are the
// separators that spoolSum and spoolSumNames look for, so a name must contain neither. An earlier
// entry of the same name is not replaced.
void LmJobStructure::addSpoolSum(const char *name, uint64_t size, uint32_t crc) {
    string entry;
    entry.sprintf("%s %llu %08x;", name, static_cast<unsigned long long>(size), crc);
    spoolSums = spoolSums + entry;
}

// Walks the entries from the front and returns the first that matches. size and crc are written
// only on success. Text without a closing semicolon ends the search.
bool LmJobStructure::spoolSum(const char *name, uint64_t &size, uint32_t &crc) const {
    const size_t n = strlen(name);
    for (const char *p = spoolSums.chars(); p && *p;) {
        const char *end = strchr(p, ';');
        if (!end) break;
        unsigned long long sz = 0;
        unsigned int c = 0;
        // The space after the name makes the match exact: a search for "job1" does not take the
        // entry "job10 5 000000ff;", where the character after the four compared is '0'. The
        // semicolon ends the hex number for sscanf.
        if (strncmp(p, name, n) == 0 && p[n] == ' ' && sscanf(p + n + 1, "%llu %x", &sz, &c) == 2) {
            size = sz;
            crc = c;
            return true;
        }
        p = end + 1;
    }
    return false;
}

// Lists the names in the order they were added, repeated ones included. The walk stops at the
// first malformed entry: "a 1 00000002;b" gives only "a", as nothing closes the second entry.
std::vector<string> LmJobStructure::spoolSumNames() const {
    std::vector<string> names;
    for (const char *p = spoolSums.chars(); p && *p;) {
        const char *end = strchr(p, ';');
        const char *space = strchr(p, ' ');
        // A space beyond the semicolon belongs to a later entry, so this one has no name and size
        // to split.
        if (!end || !space || space > end) break;
        names.push_back(string(p, static_cast<size_t>(space - p)));
        p = end + 1;
    }
    return names;
}

void LmJobStructure::incrementMoveSpoolStepCount() {
    ++movespool_step_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__, movespool_step_count);
}

void LmJobStructure::decrementMoveSpoolStepCount() {
    --movespool_step_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__, movespool_step_count);
}

Job *LmJob::createLmJob() { return new LmJob(); }

// Returns 0 only if each step has notification 1 or 3, and 1 as soon as one step has another
// value. A step that is not a JobStep counts as 0 and so gives 1. A job without steps gives 0.
int LmJob::jobNotification() {
    UiLink<Step> *c;
    for (Step *s = getFirstStep(c); s != nullptr; s = getNextStep(c)) {
        JobStep *js = dynamic_cast<JobStep *>(s);
        int n = js ? js->stepVars()->_notification : 0;
        if (n != 1 && n != 3) return 1;
    }
    return 0;
}

Step *LmStep::createLmStep() { return new LmStep(); }

LmStep::~LmStep() {
    // Comes first, while the members of the step are still in place.
    LmDaemon::destroySATimer(this);
    delete _clusters;
    _clusters = nullptr;
    delete ckptRemoteParms;
    delete _usage_totals;
    // The two locks are made on first use, so a slot may still be null, and deleting null does
    // nothing. Nobody may hold or wait for either lock by now.
    delete _executable_lock.exchange(nullptr);
    delete _messages_lock.exchange(nullptr);
}

// Returns the lock in the slot, making it first if the slot is empty. The step owns it, and the
// reference is good until the step is destroyed.
Semaphore &LmStep::made_lock(std::atomic<Semaphore *> &slot) {
    return made_on_first_use(slot, [] { return new Semaphore(1, 0); });
}

// Copies the completion code to the exit code for data staging steps alone. The mask is 0x1c00,
// and one of its bits is enough: flags of 0x0800 pass, flags of 0x0200 leave exitCode unchanged.
void LmStep::setExitCodeForDstgSteps() {
    const int dstg = 0x400 | 0x800 | 0x1000;  // application, inbound, outbound
    if (stepVars() != nullptr && (stepVars()->_flags & dstg) != 0) exitCode = completionCode;
}

// Limits the time to what 32 unsigned bits hold, and ignores a negative index. A negative time
// becomes 0, and 5000000000 becomes 4294967295.
void LmStep::setHoldTime(int i, int64_t seconds) {
    if (i < 0) return;
    if (seconds < 0) seconds = 0;
    if (seconds > static_cast<int64_t>(UINT32_MAX)) seconds = UINT32_MAX;
    // The unsigned value is kept in a signed slot: 3000000000 is stored as -1294967296. A reader
    // must cast it back to uint32_t to get the seconds.
    _hold_times[i] = static_cast<int>(static_cast<uint32_t>(seconds));
}

void LmStep::incrementMoveSpoolMachineCount() {
    ++movespool_machine_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, movespool_machine_count);
}

void LmStep::decrementMoveSpoolMachineCount() {
    --movespool_machine_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, movespool_machine_count);
}

// Appending reads the old text and then assigns the joined one. Without the lock, two threads
// could start from the same old text and one addition would be lost.
void LmStep::appendMessages(const string &text) {
    static const char *const fn = "void LmStep::appendMessages(const string&)";
    Semaphore &lock = messagesLock();
    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", fn, lock.value());
    lock.p();
    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", fn, lock.value());
    messages = messages + text;
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, lock.value());
    lock.v();
}

// Returns the first master task found on the nodes, in order. If there is none, it falls back to
// the first task seen, and to null for a null step or one without tasks.
Task *schedd_master_task(Step *st) {
    if (!st) return nullptr;
    Task *first = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = st->getFirstNode(nc); n != nullptr; n = st->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            // A master on a later node still wins over an ordinary task on an earlier one, so the
            // search cannot stop at the first task.
            if (t->task_type() == Task::TASK_MASTER) return t;
            if (!first) first = t;
        }
    }
    return first;
}
