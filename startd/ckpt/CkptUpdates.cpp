// Checkpoint updates and timers in the execution daemon (see StartdCkpt.h):
// serving 93, the handling of each report, the step's interval and time
// limit timers and their queues.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "startd/ckpt/StartdCkpt.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

const char *const kUpdateTag = "StartdCkptUpdate";
const char *const kTimerTag = "CkptTimerQueue::process";
// A deadline that never comes (far enough that milliseconds still fit).
const int64_t kNever = int64_t(1) << 50;

Startd *daemon() { return Startd::theStartd; }

Machine *own_machine() {
    Startd *d = daemon();
    return d != nullptr ? d->localMachine() : nullptr;
}

const CvCluster *cluster() { return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr; }

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// On the step's lane, behind its statuses.
void to_schedd(const string &host, CkptUpdateData *data, const StartdStep *step) {
    Startd *d = daemon();
    if (d == nullptr || host.empty()) {
        dprintfx(D_ALWAYS, "CKPT: %s No job queue daemon to report the checkpoint (%s) to.\n",
                 data->_step_id.chars(), CkptUpdateData::eventName(data->_event));
        // Deleted only if nobody holds a reference: the start report made in processCkptStart
        // comes here with none taken, while the record do_command hands over is still held and is
        // released there.
        if (data->display_ref() == 0) delete data;
        return;
    }
    d->queueSchedd(host.chars(), new CkptUpdateOutboundTransaction(data, CV_KIND_STARTD, CV_KIND_SCHEDD),
                   nullptr, step->scheddLane());
}

// A checkpointing step of the interval kind.
int interval_step(StartdStep *s) {
    StepVars *v = s->stepVars();
    // The four interval methods all turn on this test, so a step of another _checkpoint kind, or
    // on a node that is not the primary one, does not enter the interval queue.
    return v != nullptr && v->_checkpoint == 5 && s->isPrimaryNode();
}

// One slot per Kind, null until ckpt_queue makes the queue. The kind is the index, so a new kind
// needs a larger array and a longer loop in ckptForget.
std::atomic<CkptTimerQueue *> g_queues[3];

CkptTimerQueue *queue_if_made(CkptTimerQueue::Kind k) { return g_queues[k].load(); }

// The step a due entry stands for, with a job reference, while it is still
// in the starter table (the entry itself is only compared, never used,
// before that).
StartdStep *live_step(Context *entry) {
    Startd *d = daemon();
    if (d == nullptr) return nullptr;
    StartdStep *found = nullptr;
    // The snapshot comes with a reference on each step in it. All but the match are given back
    // here; process() gives back the last one under the same tag.
    for (StartdStep *s : d->starterTable().snapshot(kTimerTag)) {
        if (static_cast<Context *>(s) == entry && found == nullptr)
            found = s;
        else
            s->relJobRef(kTimerTag);
    }
    return found;
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------

int ckpt_next_interval(int last, int minimum, int maximum) {
    // With 900 and 7200 the intervals run 900, 1800, 3600, 7200 and then stay at 7200. The
    // doubling is unsigned because signed overflow is undefined: 1500000000 doubled turns negative
    // as an int, falls below the minimum and so becomes the maximum.
    int next = last == 0 ? minimum : static_cast<int>(static_cast<unsigned>(last) * 2u);
    if (next > maximum || next < minimum) next = maximum;
    return next;
}

int64_t ckpt_deadline(int64_t from, int seconds) {
    // A negative number of seconds means no deadline, while 0 is due at once, since from is
    // returned unchanged.
    if (seconds < 0) return kNever;
    const long divisor = Timer::test_divisor();
    int64_t delay = seconds;
    if (divisor > 1 && delay > 0) {
        // A test divisor shortens a wait but not to nothing: with 60, 900 seconds become 15, while
        // 30 would become 0 and is raised to 1.
        delay /= divisor;
        if (delay < 1) delay = 1;
    }
    return from + delay;
}

int ckpt_min_interval() {
    const CvCluster *c = cluster();
    return c != nullptr ? c->get_int(KW_MIN_CKPT_INTERVAL) : 900;
}

int ckpt_max_interval() {
    const CvCluster *c = cluster();
    return c != nullptr ? c->get_int(KW_MAX_CKPT_INTERVAL) : 7200;
}

int ckpt_preemption_active() {
    const CvCluster *c = cluster();
    return c != nullptr && c->get_bool(KW_PROCESS_TRACKING) && cv_preemption_enabled(c->adapter_mode());
}

// Equal deadlines are ordered by step id, so two different steps do not compare as equal; 0 is
// left for the same deadline and id. The strcmp result is brought to -1, 0 or 1: (100, "a.1")
// against (100, "a.2") gives -1.
int ckpt_deadline_compare(int64_t a, const char *aid, int64_t b, const char *bid) {
    if (a < b) return -1;
    if (a > b) return 1;
    const int c = strcmp(aid, bid);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ckptIntervalCompare(Context *a, Context *b) {
    StartdStep *x = static_cast<StartdStep *>(a), *y = static_cast<StartdStep *>(b);
    return ckpt_deadline_compare(x->ckptIntervalDeadline, x->id().chars(), y->ckptIntervalDeadline,
                                 y->id().chars());
}

int ckptSoftDateCompare(Context *a, Context *b) {
    StartdStep *x = static_cast<StartdStep *>(a), *y = static_cast<StartdStep *>(b);
    return ckpt_deadline_compare(x->ckptSoftDeadline, x->id().chars(), y->ckptSoftDeadline, y->id().chars());
}

int ckptHardDateCompare(Context *a, Context *b) {
    StartdStep *x = static_cast<StartdStep *>(a), *y = static_cast<StartdStep *>(b);
    return ckpt_deadline_compare(x->ckptHardDeadline, x->id().chars(), y->ckptHardDeadline, y->id().chars());
}

// ---- the queues ------------------------------------------------------------------------

namespace {

// Must pick the same field as get_timestamp for each kind, or the queue would be sorted by one
// deadline and wait for another.
TimeDelayQueue::Compare compare_of(CkptTimerQueue::Kind k) {
    switch (k) {
        case CkptTimerQueue::INTERVAL:
            return ckptIntervalCompare;
        case CkptTimerQueue::SOFT:
            return ckptSoftDateCompare;
        default:
            return ckptHardDateCompare;
    }
}

}  // namespace

CkptTimerQueue::CkptTimerQueue(Kind kind) : TimeDelayQueue(compare_of(kind)), _kind(kind) {}

CkptTimerQueue::~CkptTimerQueue() { stop_and_wait(); }

CkptTimerQueue &ckpt_queue(CkptTimerQueue::Kind kind) {
    static std::mutex lock;
    // A queue already made is found without the lock. The second load, under the lock, catches one
    // that another thread made in between. The pointer is stored after construction, so unlocked
    // readers do not see a half-built queue.
    CkptTimerQueue *q = g_queues[kind].load();
    if (q != nullptr) return *q;
    std::lock_guard<std::mutex> g(lock);
    q = g_queues[kind].load();
    if (q == nullptr) {
        // Lives as long as the process: the timer thread may still look at
        // it while the daemon exits.
        q = new CkptTimerQueue(kind);
        g_queues[kind].store(q);
    }
    return *q;
}

int64_t CkptTimerQueue::get_timestamp(Context *entry) {
    StartdStep *s = static_cast<StartdStep *>(entry);
    switch (_kind) {
        case INTERVAL:
            return s->ckptIntervalDeadline;
        case SOFT:
            return s->ckptSoftDeadline;
        default:
            return s->ckptHardDeadline;
    }
}

// The entry may point to a step that is already gone, so it is taken off the queue, matched
// against the starter table and locked, in that order, before this method reads a field of it.
int CkptTimerQueue::process(Context *entry) {
    // Taking the entry off first tells whether it was still queued: one
    // that another thread took off may be gone already.
    if (!dequeue(entry)) return 0;
    StartdStep *step = live_step(entry);
    if (step == nullptr) return 0;
    CV_STEP_WRITE_LOCK(step);
    if (_kind == INTERVAL) {
        dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", step->id().chars());
        int rc = 2;
        // Tested under the lock, since an order may have been served after the timer fired. The
        // step is out of the queue now; the end report of the running checkpoint puts it back
        // through startCkptInterval.
        if (step->ckpting == 1) {
            dprintfx(D_CKPT,
                     "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                     step->id().chars());
        } else if (ckpt_preemption_active() && (rc = step->can_checkpoint_with_preemption(3)) != 2) {
            dprintfx(D_CKPT,
                     "Checkpoint interval for step %s is ignored, can_checkpoint_with_preemption return code "
                     "= %d.\n",
                     step->id().chars(), rc);
        } else {
            step->ckpting = 1;
            step->reloadCkptLimit();
            // No origin host is set, so if the starter cannot be reached, ckptOrderFailure leaves
            // its message in the log and starts the interval again.
            StartdCkptParms *p = new StartdCkptParms(0);
            p->get_ref(kTimerTag);
            p->step_id = step->id();
            p->ckpt_kind = CkptParms::CKPT_AND_CONTINUE;
            p->flag = 1;
            p->origin = CkptParms::ORIGIN_STARTD;
            p->command_code = StartdCkptOrderOutboundTransaction::CODE;
            step->unixStreamQueue()->enQueue(new StartdCkptOrderOutboundTransaction(p, CV_KIND_STARTER, p),
                                             own_machine());
            p->rel_ref(kTimerTag);
        }
    } else {
        CvLimit limit(CvLimit::LIMIT_CKPT_TIME);
        limit.set_hard(step->ckptLimitHard);
        limit.set_soft(step->ckptLimitSoft);
        if (_kind == SOFT)
            step->redline_cpu(5, "CHECKPOINT TIME", step->ckptLimitSoft, limit);
        else
            step->redline_cpu(4, "CHECKPOINT TIME", step->ckptLimitHard, limit);
    }
    CV_STEP_UNLOCK(step);
    step->relJobRef(kTimerTag);
    return 0;
}

// ---- the step's timers ------------------------------------------------------------------

void StartdStep::reloadCkptLimit() {
    StepVars *v = stepVars();
    // Without step variables both limits become -1: startCkptTimers then queues a hard deadline
    // that never comes and no soft one.
    ckptLimitHard = v != nullptr ? v->_ckpt_time_limit.hard() : -1;
    ckptLimitSoft = v != nullptr ? v->_ckpt_time_limit.soft() : -1;
}

void StartdStep::startCkptInterval() {
    ckptIntervalStarted = 1;
    if (!interval_step(this)) return;
    CkptTimerQueue &q = ckpt_queue(CkptTimerQueue::INTERVAL);
    // The deadline is the entry's place in the queue: it changes only
    // while the step is out of it.
    q.dequeue(this);
    // ckptInterval is the length used last, 0 before the first start, so each start moves one
    // doubling up until the maximum. A start at 1000 with a length of 900 gives the deadline 1900,
    // if no test divisor applies.
    const int next = ckpt_next_interval(ckptInterval, ckpt_min_interval(), ckpt_max_interval());
    ckptInterval = next;
    ckptIntervalLeft = next;
    ckptIntervalDeadline = ckpt_deadline(now(), next);
    q.enqueue(this);
    dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", id().chars(), next);
}

void StartdStep::stopCkptInterval() {
    if (!interval_step(this)) return;
    // The deadline is left as it was. That is why resumeCkptInterval also tests ckpting: a stopped
    // interval must not come back while the checkpoint runs.
    if (CkptTimerQueue *q = queue_if_made(CkptTimerQueue::INTERVAL)) q->dequeue(this);
    dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", id().chars());
}

void StartdStep::suspendCkptInterval() {
    if (!interval_step(this) || ckptIntervalDeadline <= 0) return;
    CkptTimerQueue *q = queue_if_made(CkptTimerQueue::INTERVAL);
    // Only a running interval is suspended (not one already suspended or
    // stopped for a checkpoint).
    if (q == nullptr || !q->dequeue(this)) return;
    // A deadline of 1900 seen at 1300 leaves 600; one already past leaves 0, which falls due at
    // once when resumed.
    int64_t left = ckptIntervalDeadline - now();
    ckptIntervalLeft = left < 0 ? 0 : static_cast<int>(left);
    dprintfx(D_CKPT, "Ckpt interval timer suspended for step %s, interval left = %d.\n", id().chars(),
             ckptIntervalLeft);
}

void StartdStep::resumeCkptInterval() {
    if (!interval_step(this) || ckptIntervalDeadline <= 0 || ckpting == 1) return;
    CkptTimerQueue &q = ckpt_queue(CkptTimerQueue::INTERVAL);
    q.dequeue(this);
    // Counts on from what was left and does not touch ckptInterval, so a suspension does not
    // lengthen the interval: 600 left, resumed at 5000, is due at 5600.
    ckptIntervalDeadline = ckpt_deadline(now(), ckptIntervalLeft);
    q.enqueue(this);
    dprintfx(D_CKPT, "Ckpt interval timer resumed for step %s, interval left = %d.\n", id().chars(),
             ckptIntervalLeft);
}

void StartdStep::startCkptTimers() {
    if (!isPrimaryNode()) return;
    const int hard = static_cast<int>(ckptLimitHard);
    const int soft = static_cast<int>(ckptLimitSoft);
    const int64_t t = now();
    CkptTimerQueue &hq = ckpt_queue(CkptTimerQueue::HARD);
    hq.dequeue(this);
    ckptHardDeadline = ckpt_deadline(t, hard);
    hq.enqueue(this);
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", id().chars(),
             hard);
    CkptTimerQueue &sq = ckpt_queue(CkptTimerQueue::SOFT);
    sq.dequeue(this);
    // A soft limit of 300 under a hard one of 600 gets both timers; 600 and 600 get the hard one
    // alone, as the soft one would not come first. The 0 set otherwise tells stopCkptTimers that
    // no soft timer was queued.
    if (soft < hard) {
        ckptSoftDeadline = ckpt_deadline(t, soft);
        sq.enqueue(this);
        dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", id().chars(),
                 soft);
    } else {
        ckptSoftDeadline = 0;
    }
}

void StartdStep::stopCkptTimers() {
    if (CkptTimerQueue *q = queue_if_made(CkptTimerQueue::HARD)) {
        if (q->dequeue(this)) dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", id().chars());
    }
    if (ckptSoftDeadline > 0) {
        if (CkptTimerQueue *q = queue_if_made(CkptTimerQueue::SOFT)) {
            if (q->dequeue(this))
                dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", id().chars());
        }
    }
    ckptHardDeadline = 0;
    // Limits given by an order last for one checkpoint; the step's own come back here.
    reloadCkptLimit();
}

void StartdStep::ckptForget() {
    // A step that is about to go away must leave all three queues, since a timer would otherwise
    // still come due for it. Queues that were not made are passed over.
    for (int k = 0; k < 3; k++)
        if (CkptTimerQueue *q = queue_if_made(static_cast<CkptTimerQueue::Kind>(k))) q->dequeue(this);
}

// ---- the reports ------------------------------------------------------------------------

int StartdCkptUpdateData::requestCkpt(Step *step) {
    StartdStep *s = static_cast<StartdStep *>(step);
    // Here only -1 refuses, whereas serve_order and the interval timer turn down anything but 2. A
    // request from the starter is thus granted on 0 and 1 too.
    if (ckpt_preemption_active() && s->can_checkpoint_with_preemption(4) == -1) {
        dprintfx(D_ALWAYS,
                 "%s Request for checkpoint failed, can_checkpoint_with_preemption return code = -1.\n",
                 s->id().chars());
        return 0;
    }
    return 1;
}

int StartdCkptUpdateData::processCkptStart(Step *step) {
    StartdStep *s = static_cast<StartdStep *>(step);
    // A checkpoint no order of this daemon started (the starter's own, after
    // a granted request) runs under the step's own limits.
    const int ordered = step != nullptr && step->ckpting == 1;
    // ckpting is read before this call because the base class may change it. On a result of 1 the
    // report ends here: no timers, no accounting and no message to the schedd.
    const int rc = CkptUpdateData::processCkptStart(step);
    if (rc == 1) return 1;
    if (!ordered) s->reloadCkptLimit();
    acctEvent = 1;
    if (!s->stopped) s->startCkptTimers();
    s->stopCkptInterval();
    // Reporting from the primary node alone keeps the schedd from hearing of one start several
    // times. The record is a new one because it also carries the step's wall clock setting.
    if (s->isPrimaryNode()) {
        CkptUpdateData *start = new CkptUpdateData();
        start->_step_id = _step_id;
        start->_event = START;
        start->_start_time = _start_time;
        start->_wall_clock = s->ignoreWallClock();
        to_schedd(scheddHost, start, s);
    }
    return rc;
}

int StartdCkptUpdateData::processCkptEnd(Step *step) {
    StartdStep *s = static_cast<StartdStep *>(step);
    if (_return_code == 1035181) {
        // The starter's own business: it gets the report and nothing else
        // changes here.
        _return_code = -1;
        s->unixStreamQueue()->enQueue(
            new CkptUpdateOutboundTransaction(this, CV_KIND_STARTD, CV_KIND_STARTER), own_machine());
        return 0;
    }
    const int rc = CkptUpdateData::processCkptEnd(step);
    acctEvent = 2;
    // Also brings back the step's own limits, so it belongs after the checkpoint's last use of
    // them. The interval started next is the longer one, counted from the end of this checkpoint.
    s->stopCkptTimers();
    s->startCkptInterval();
    if (s->isPrimaryNode()) {
        s->monitorWallClock();
        forwardToSchedd = 1;
    }
    if (ckpt_preemption_active()) s->checkpoint_done_with_preemption();
    return rc;
}

int StartdCkptUpdateData::processCkptStartFail(Step *step) {
    StartdStep *s = static_cast<StartdStep *>(step);
    // Clearing the mark lets the next order or interval through. The limit timers are not touched
    // here: the start report starts them, not the order.
    s->ckpting = 0;
    s->ckptStartTime = 0;
    s->startCkptInterval();
    forwardToSchedd = 1;
    return 0;
}

// ---- 93 served --------------------------------------------------------------------------

// Starters report while the daemon shuts down; who may report on the step
// is checked once it is known.
int StartdCkptUpdateInboundTransaction::commandFilter() { return 0; }

int StartdCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    Startd *d = daemon();
    StartdCkptUpdateData *u = new StartdCkptUpdateData();
    u->get_ref(kUpdateTag);
    StartdStep *step = nullptr;
    if (d != nullptr && receiveData(u) == 0) step = d->starterTable().find(u->_step_id.chars(), kUpdateTag);
    if (step != nullptr && !startd_peer_is_reporting_starter(identity(), step)) {
        dprintfx(D_ALWAYS, "CkptUpdate: refused from %s (uid %d, pid %d) for step %s.\n",
                 identity().userName().chars(), (int)identity().uid(), (int)identity().pid(),
                 step->id().chars());
        // A refused peer ends like an unknown step: the reference goes back and the pointer is
        // cleared, so the common exit below releases the record.
        step->relJobRef(kUpdateTag);
        step = nullptr;
    }
    if (step == nullptr) {
        u->rel_ref(kUpdateTag);
        return status();
    }
    CV_STEP_WRITE_LOCK(step);
    // Filled in before processData because processCkptStart sends to this host, and kept in the
    // record so that it can be used after the unlock.
    u->scheddHost = step->scheddHost();
    u->processData(step);
    CV_STEP_UNLOCK(step);
    if (u->_event == CkptUpdateData::REQUEST) {
        dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", step->id().chars(),
                 u->_accepted);
        sendResponse(u->_accepted);
    }
    if (u->forwardToSchedd) {
        // A failure is reported a moment later, outside the step lock.
        if (u->_event == CkptUpdateData::FAILURE) {
            // Gives up control for the length of the pause so that it does not hold up other
            // threads; the value returned here has to go back to regainControlAfterBlock.
            const int released = Thread::releaseControlForBlock();
            sleep(1);
            Thread::regainControlAfterBlock(released);
        }
        to_schedd(u->scheddHost, u, step);
    }
    // d is not null here, because the step was found through its table. The step's reference is
    // held until the schedd report and the accounting are done, as both still use the step after
    // the unlock.
    if (u->acctEvent == 1) d->starterTable().recordAcctingEvent(step, "checkpoint_start");
    if (u->acctEvent == 2) d->starterTable().recordAcctingEvent(step, "checkpoint_end");
    step->relJobRef(kUpdateTag);
    u->rel_ref(kUpdateTag);
    return status();
}
