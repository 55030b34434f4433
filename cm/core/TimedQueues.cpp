// The six timed queues of the negotiator (see TimedQueues.h).
#include "cm/core/TimedQueues.h"

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "cm/core/CoreTransactions.h"
#include "cm/core/QueueOrder.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/threads/Thread.h"

namespace {

const char *const kQueueLock = "interval timer";
const int kOneDaySeconds = 86400;
const int kOneDayMs = 86400000;

inline int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Due seconds as 32-bit signed values; -1, 0 or 1.
inline int compare_seconds(int64_t a, int64_t b) {
    int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

inline cmStep *as_step(Context *c) { return static_cast<cmStep *>(static_cast<Step *>(c)); }
inline cmJob *as_job(Context *c) { return static_cast<cmJob *>(static_cast<Job *>(c)); }
inline RejectedStepMach *as_reject(Context *c) { return static_cast<RejectedStepMach *>(c); }

void uq_lock(const char *fn) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    cm::thecm->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void uq_unlock(const char *fn) {
    cm::thecm->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

// Logs the operation's request line and wakes the negotiator loop when
// passes run on their own (a maximum cycle delay above 0).
void request_pass(const char *line) {
    dprintfx(D_NEGOTIATE, "%s", line);
    cm *p = cm::thecm;
    if (p && p->maxCycleDelay() > 0) p->postCycleEvent();
}

// Microseconds since the negotiator started: the rescan stamp of a step.
double rescan_stamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t start = cm::thecm ? cm::thecm->startTime() : 0;
    return static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
}

void state_change(cmStep *step, int new_state) { step->changeState(new_state); }

// The class-user and class-group not-queued queues of a step that leaves
// DEFERRED: it must be in both.
void leave_not_queued_queues(cmStep *step) {
    cm_queues::take_from_class_not_queued(step);
    step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
}

// The scale-across main cluster: multi-cluster configured, the local
// cluster's record found and marked main.
bool scale_across_main() {
    CvCluster *c = CvConfigTree::cluster();
    return c && c->multicluster() && !c->name().empty() && c->scale_across_main();
}

// Common part of the two wall-clock queues after the dequeue: the limit
// order to the execution daemon of the step's first machine.
void send_step_limit(cmStep *step, int kind, const char *queue) {
    if (step->stepVars() && (step->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) && scale_across_main())
        return;
    cmMachine *m = step->firstAssignedMachine();
    if (!m) {
        dprintfx(D_ALWAYS, "%s::process: Step %s has no machine; no StepLimitOutboundTransaction is sent.\n",
                 queue, step->id().chars());
        return;
    }
    m->queueStartd(new StepLimitOutboundTransaction(kind, step->id()));
    dprintfx(D_FULLDEBUG,
             "%s::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n", queue,
             step->id().chars(), m->name().chars());
}

// What the two wall-clock queues do with a step whose limit passed (`kind`):
// under the "Update Queues lock" and the step's lock, take it off `q` and,
// when it was there, mark a soft limit passed and send the limit order.
int wallclock_expired(TimeDelayQueue *q, cmStep *step, const char *fn, const char *queue, int kind) {
    uq_lock(fn);
    // A step that ended since the queue offered it left the queue under the
    // "Update Queues lock" and may be gone: it is not touched unless it is
    // still queued.
    if (!q->dequeue(step)) {
        uq_unlock(fn);
        return 0;
    }
    // The step lock's traces name the queue's process, not this helper.
    cv_step_write_lock(step, fn, __LINE__);
    dprintfx(D_FULLDEBUG, "%s::process: Step %s removed from the queue\n", queue, step->id().chars());
    if (kind == StepLimitOutboundTransaction::SOFT_LIMIT) step->_soft_limit_passed = 1;
    send_step_limit(step, kind, queue);
    cv_step_unlock(step, fn, __LINE__);
    uq_unlock(fn);
    return 0;
}

}  // namespace

// ---- orderings --------------------------------------------------------------

int job_date_compare(Context *a, Context *b) {
    int c = compare_seconds(as_job(a)->_inactive_time, as_job(b)->_inactive_time);
    if (c) return c;
    return sign(job_compare(a, b));
}

int step_rejected_date_compare(Context *a, Context *b) {
    RejectedStepMach *x = as_reject(a), *y = as_reject(b);
    int c = compare_seconds(x->_due_sec, y->_due_sec);
    if (c) return c;
    c = sign(step_compare(x->_step, y->_step));
    if (c) return c;
    const char *mx = x->_machine ? x->_machine->name().chars() : "";
    const char *my = y->_machine ? y->_machine->name().chars() : "";
    return sign(strcmpx(mx, my));
}

int step_date_compare(Context *a, Context *b) {
    int c = compare_seconds(as_step(a)->_deferred_until, as_step(b)->_deferred_until);
    return c ? c : sign(step_compare(as_step(a), as_step(b)));
}

int step_assigned_date_compare(Context *a, Context *b) {
    int c = compare_seconds(as_step(a)->_assigned_time.tv_sec, as_step(b)->_assigned_time.tv_sec);
    return c ? c : sign(step_compare(as_step(a), as_step(b)));
}

int step_wallclock_hard_date_compare(Context *a, Context *b) {
    cmStep *x = as_step(a), *y = as_step(b);
    int c = compare_seconds(x->_expected_end_time, y->_expected_end_time);
    if (!c) c = sign(step_compare(x, y));
    return c ? c : sign(strcmpx(x->id().chars(), y->id().chars()));
}

int step_wallclock_soft_date_compare(Context *a, Context *b) {
    cmStep *x = as_step(a), *y = as_step(b);
    int c = compare_seconds(x->_soft_limit_end_time, y->_soft_limit_end_time);
    if (!c) c = sign(step_compare(x, y));
    return c ? c : sign(strcmpx(x->id().chars(), y->id().chars()));
}

// ---- InactiveQueue ------------------------------------------------------------

void InactiveQueue::set_timestamp(Context *job) {
    as_job(job)->_inactive_time = static_cast<int64_t>(time(nullptr)) + delay();
}

int64_t InactiveQueue::get_timestamp(Context *job) { return static_cast<int>(as_job(job)->_inactive_time); }

// Runs with the queue's lock held. The lock is given up before the "Update
// Queues lock" is requested, and around each process; the "Update Queues
// lock" is kept across all the entries due in this run.
void InactiveQueue::IntervalAction() {
    static const char *const fn = "InactiveQueue::IntervalAction";
    Thread::loseControl();
    time_t now = time(nullptr);
    bool queues_locked = false;
    for (Context *e = first_entry(); e && now >= get_timestamp(e); e = first_entry()) {
        CV_UNLOCK(timer_lock(), kQueueLock);
        if (!queues_locked) {
            uq_lock(fn);
            queues_locked = true;
        }
        process(e);
        CV_WRITE_LOCK(timer_lock(), kQueueLock);
        if (first_entry() == e) break;  // never offer one entry twice in a run
    }
    if (queues_locked) uq_unlock(fn);

    // At most a day; an entry already due (one that came in during this
    // run with a delay of 0) is looked at again a second later instead of
    // arming a timer of 0 ms.
    long long ms = kOneDayMs;
    if (Context *next = first_entry()) {
        long long diff = static_cast<long long>(get_timestamp(next)) - time(nullptr);
        if (diff >= 0 && diff <= kOneDaySeconds) ms = diff > 0 ? diff * 1000 : 1000;
    }
    update_interval(static_cast<int>(ms));
}

int InactiveQueue::process(Context *entry) {
    static const char *const fn = "virtual int InactiveQueue::process(Context*)";
    cm *p = cm::thecm;
    cmJob *job = as_job(entry);
    if (!dequeue(job)) return 0;
    // Terminating the last step may dispose of the job: hold it meanwhile,
    // and work from copies of the step ids.
    job->get_ref(fn);
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", job->id().chars());
    std::vector<string> ids;
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c)) ids.push_back(s->id());
    if (ids.empty())
        dprintfx(D_ALWAYS, "Job %s was not terminated because no steps could be found.\n", job->id().chars());
    for (string &id : ids) {
        cmStep *step = p->global_steppath.find(&id);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.chars());
            continue;
        }
        CV_STEP_WRITE_LOCK(step);
        p->dequeue_step(step);
        if (step->state() != Step::TERMINATED) state_change(step, Step::TERMINATED);
        p->enqueue_step(step);
        CV_STEP_UNLOCK(step);
        step->rel_ref(fn);
    }
    p->remember_finished_job(job);
    job->rel_ref(fn);
    return 0;
}

// ---- RejectQueue --------------------------------------------------------------

void RejectQueue::set_timestamp(Context *record) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    as_reject(record)->_due_sec = now.tv_sec + delay();
    as_reject(record)->_due_usec = now.tv_usec;
}

int64_t RejectQueue::get_timestamp(Context *record) { return static_cast<int>(as_reject(record)->_due_sec); }

int RejectQueue::process(Context *entry) {
    static const char *const fn = "virtual int RejectQueue::process(Context*)";
    RejectedStepMach *r = as_reject(entry);
    uq_lock(fn);
    r->get_ref(nullptr);
    cmStep *step = r->_step;
    const char *mach = r->_machine ? r->_machine->name().chars() : "";
    if (!dequeue(r))
        cvexcept(
            "Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s , file %s, line "
            "%d\n",
            step ? step->id().chars() : "", mach, __FILE__, __LINE__);
    CV_STEP_WRITE_LOCK(step);
    dprintfx(D_FULLDEBUG,
             "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
             step->id().chars(), mach);
    while (step->hasRunPart() && step->runPart()._rejections.delete_elem(r)) {
    }
    if (step->state() == Step::IDLE) {
        if (step->_class_rec) step->_class_rec->flags |= ClassRec::CLASS_RESCAN;
        step->_rescan_time = rescan_stamp();
        request_pass("RejectQueue::process requests NEGOTIATOR CYCLE\n");
    }
    CV_STEP_UNLOCK(step);
    r->rel_ref(nullptr);
    uq_unlock(fn);
    return 0;
}

// ---- the step queues ------------------------------------------------------------

void StepTimedQueue::hold_entry(Context *step) { as_step(step)->get_ref("StepTimedQueue::due"); }

void StepTimedQueue::release_entry(Context *step) { as_step(step)->rel_ref("StepTimedQueue::due"); }

// ---- DeferredQueue ------------------------------------------------------------

int64_t DeferredQueue::get_timestamp(Context *step) {
    return static_cast<int>(as_step(step)->_deferred_until);
}

int DeferredQueue::process(Context *entry) {
    static const char *const fn = "virtual int DeferredQueue::process(Context*)";
    cm *p = cm::thecm;
    cmStep *step = as_step(entry);
    uq_lock(fn);
    CV_STEP_WRITE_LOCK(step);
    bool released = dequeue(step) != 0;
    if (released) {
        dprintfx(D_FULLDEBUG, "Released step %s\n", step->id().chars());
        // Out of the deferred queue as cm::dequeue_step takes a step out:
        // the enqueue below counts the step on the Vel Quon machine again.
        if (step->jobType() == cmStep::JOB_TYPE_VELQUON && p->_vq_manager)
            p->_vq_manager->decrementVqJobCounts(step->state());
        if (step->state() != Step::IDLE) state_change(step, Step::IDLE);
        leave_not_queued_queues(step);
        p->add_to_user(step);
        p->enqueue_step(step);
    }
    CV_STEP_UNLOCK(step);
    uq_unlock(fn);
    if (released) request_pass("DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    return 0;
}

// ---- AssignedQueue ------------------------------------------------------------

void AssignedQueue::set_timestamp(Context *step) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    as_step(step)->_assigned_time.tv_sec = now.tv_sec + delay();
    as_step(step)->_assigned_time.tv_usec = now.tv_usec;
}

int64_t AssignedQueue::get_timestamp(Context *step) {
    return static_cast<int>(as_step(step)->_assigned_time.tv_sec);
}

int AssignedQueue::process(Context *entry) {
    static const char *const fn = "virtual int AssignedQueue::process(Context*)";
    cm *p = cm::thecm;
    cmStep *step = as_step(entry);
    uq_lock(fn);
    CV_STEP_WRITE_LOCK(step);
    bool released = dequeue(step) != 0;
    if (released) {
        step->decrement_count();
        step->removeMachines();
        p->dequeue_step(step);
        dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", step->id().chars());
        p->enqueue_step(step);
    }
    CV_STEP_UNLOCK(step);
    uq_unlock(fn);
    if (released) request_pass("AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    return 0;
}

// ---- the wall-clock queues ----------------------------------------------------

int64_t WallClockHardQueue::get_timestamp(Context *step) { return as_step(step)->_expected_end_time; }

int WallClockHardQueue::process(Context *entry) {
    dprintfx(D_ALWAYS, "Step %s exceeded the hard wallclock limit\n", as_step(entry)->id().chars());
    return wallclock_expired(this, as_step(entry), "virtual int WallClockHardQueue::process(Context*)",
                             "WallClockHardQueue", StepLimitOutboundTransaction::HARD_LIMIT);
}

int64_t WallClockSoftQueue::get_timestamp(Context *step) { return as_step(step)->_soft_limit_end_time; }

int WallClockSoftQueue::process(Context *entry) {
    dprintfx(D_ALWAYS, "Step %s has reached soft wallclock limit\n", as_step(entry)->id().chars());
    return wallclock_expired(this, as_step(entry), "virtual int WallClockSoftQueue::process(Context*)",
                             "WallClockSoftQueue", StepLimitOutboundTransaction::SOFT_LIMIT);
}
