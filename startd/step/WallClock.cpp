// The step's wall-clock limits on its primary node (see StartdStep.h): one
// timer and one waiting thread for each limit that is set; the thread
// reports an expiry to the central manager, whose StepLimit order back
// (StepLimitCommand, 90) passes the limit on to the starter through
// redline_cpu. The timers are held while the step is stopped.
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "startd/ckpt/StartdCkpt.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

enum { HARD_WALL = 2, SOFT_WALL = 3, SOFT_CKPT_TIME = 5 };

const char *limit_text(int type) {
    return type == SOFT_WALL   ? "WALL_CLOCK_LIMIT_SOFT"
           : type == HARD_WALL ? "WALL_CLOCK_LIMIT_HARD"
                               : "Unknown";
}

// The argument record of one waiting thread.
struct WallClockArgs {
    StartdStep *step;
    int type;
    Timer *timer;
    Event *event;
};

// A limit in seconds brought into 32 bits (saturating).
int limit32(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A value that is a limit to time: set, above 0 and short of "unlimited".
int timed(int64_t v) { return v > 0 && v < INT_MAX; }

}  // namespace

int StartdStep::timesWallClock() { return stepType() == 0 || isPrimaryNode(); }

void StartdStep::setupWallClock() {
    static const char *const fn = "void StartdStep::setupWallClock()";
    if (!timesWallClock()) return;
    StepVars *sv = stepVars();
    if (sv == nullptr) return;
    struct Arm {
        int type;
        int64_t limit;
        Timer **timer;
        Event **event;
        const char *refText;
    } arms[2] = {
        {SOFT_WALL, sv->_wall_clock_limit.soft(), &softWallTimer, &softWallEvent,
         "getting  ref count on step for waitForWallClock \n"},
        {HARD_WALL, sv->_wall_clock_limit.hard(), &hardWallTimer, &hardWallEvent,
         "getting  ref count on step for wait for wallclock limit\n"},
    };
    for (Arm &a : arms) {
        if (!timed(a.limit) || *a.timer != nullptr) continue;
        Timer *timer = new Timer();
        Event *event = new Event();
        *a.timer = timer;
        *a.event = event;
        timer->enable(static_cast<long>(a.limit) * 1000L, event);
        WallClockArgs *args = new WallClockArgs{this, a.type, timer, event};
        dprintfx(D_STARTD, "%s", a.refText);
        getJobRef(fn);
        const int rc = Thread::start(Thread::default_attrs, &StartdStep::waitForWallClock, args, 0,
                                     "StartdStep::waitForWallClock");
        if (rc < 0) {
            // The library logged it; the timer runs without a watcher.
            relJobRef(fn);
            delete args;
        }
    }
}

void StartdStep::waitForWallClock(void *arg) {
    static const char *const fn = "static void StartdStep::waitForWallClock(void*)";
    WallClockArgs *args = static_cast<WallClockArgs *>(arg);
    StartdStep *step = args->step;
    const int type = args->type;
    Timer *timer = args->timer;
    Event *event = args->event;
    delete args;
    if (step == nullptr || timer == nullptr || event == nullptr) {
        dprintfx(D_ALWAYS, "%s: internal error: wall-clock thread without step, timer or event.\n", fn);
        return;
    }
    const string stepId = step->id();
    dprintfx(D_STARTD, "releasing  ref count on step for waitForWallClock \n");
    step->relJobRef(fn);
    // From here on only the copied id, the timer and the event are used.
    dprintfx(D_FULLDEBUG, "%s: Waiting on %s limit\n", fn, type == SOFT_WALL ? "soft" : "hard");
    for (;;) {
        int rc = event->wait();
        // The step's end posts 1 under the event's lock: seen here, or
        // after the reset by the next wait.
        event->lock();
        if (event->code() > 0) rc = 1;
        if (rc <= 0) event->reset();
        event->unlock();
        if (rc > 0) break;
        if (rc < 0) continue;
        Startd *d = Startd::theStartd;
        if (d != nullptr) d->queueNegotiator(new StepLimitOutboundTransaction(stepId, type));
        dprintfx(D_DAEMON, "%s: %s exceeded for step %s\n", fn, limit_text(type), stepId.chars());
    }
    dprintfx(D_FULLDEBUG, "%s: %s timer for step %s is being deleted\n", fn, limit_text(type),
             stepId.chars());
    timer->cancel();
    delete timer;
    delete event;
}

namespace {

// Holds or resumes one timer: the seconds of the limit used when the timer
// answered `expect`, else -1.
int wall_figure(Timer *t, int64_t limit, int hold) {
    if (t == nullptr) return -1;
    struct timeval left;
    const int rc = hold ? t->suspend(left) : t->resume(left);
    if (rc != (hold ? 3 : 1)) return -1;
    return limit32(limit) - static_cast<int>(left.tv_sec);
}

}  // namespace

int StartdStep::ignoreWallClock() {
    if (!timesWallClock() || stepVars() == nullptr) return 0;
    const int soft = wall_figure(softWallTimer, stepVars()->_wall_clock_limit.soft(), 1);
    const int hard = wall_figure(hardWallTimer, stepVars()->_wall_clock_limit.hard(), 1);
    return hard >= 0 ? hard : soft >= 0 ? soft : 0;
}

int StartdStep::monitorWallClock() {
    if (!timesWallClock() || stepVars() == nullptr) return 0;
    const int soft = wall_figure(softWallTimer, stepVars()->_wall_clock_limit.soft(), 0);
    const int hard = wall_figure(hardWallTimer, stepVars()->_wall_clock_limit.hard(), 0);
    return hard >= 0 ? hard : soft >= 0 ? soft : 0;
}

void StartdStep::adjustWallClock(int64_t inc_sec, int inc_hard, int inc_soft) {
    if (!timesWallClock() || stepVars() == nullptr) return;
    dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
             (long long)inc_sec, inc_hard, inc_soft);
    auto &l = stepVars()->_wall_clock_limit;
    struct Change {
        int wanted;
        int hard;
        Timer *timer;
        const char *current, *expired, *prolonged;
    } changes[2] = {
        {inc_hard, 1, hardWallTimer, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
         "_hard_wall_clock_timer is already expired.\n", "_hard_wall_clock_timer prolonged by %lld sec.\n"},
        {inc_soft, 0, softWallTimer, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
         "_soft_wall_clock_timer is already expired.\n", "_soft_wall_clock_timer prolonged by %lld sec.\n"},
    };
    for (const Change &c : changes) {
        if (!c.wanted) continue;
        const int64_t old = c.hard ? l.hard() : l.soft();
        const int64_t now = limit32(old + inc_sec);
        if (c.hard)
            l.set_hard(now);
        else
            l.set_soft(now);
        dprintfx(D_FULLDEBUG, c.current, (long long)old, (long long)now);
        if (c.timer == nullptr) continue;
        if (c.timer->remaining_ms() < 1000) {
            dprintfx(D_FULLDEBUG, "%s", c.expired);
        } else {
            c.timer->adjust(static_cast<long>(inc_sec));
            dprintfx(D_FULLDEBUG, c.prolonged, (long long)inc_sec);
        }
    }
}

void StartdStep::redline_cpu(int type, const char *name, int64_t value, const CvLimit &limit) {
    Startd *d = Startd::theStartd;
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", StarterPid.load(),
             name, (long long)value);
    if (StarterPid <= 0) {
        dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", id().chars());
        if (status != nullptr && !isTerminated()) status->state(Status::REMOVED);
        processStatusOutsideLock();
        return;
    }
    save_usage();
    if (type == 0 || type == HARD_WALL) Flags |= FLAG_TERMINATE_REQUESTED;
    // The soft checkpoint time limit of an interactive parallel SavoPlex
    // step: its checkpoint runs under its launcher's master, which aborts it.
    if (type == SOFT_CKPT_TIME && ckpt_through_master(this)) {
        ckpt_abort_at_master(this, limit);
        return;
    }
    unixStreamQueue()->enQueue(new JobLimitOutboundTransaction(this, type, limit),
                               d != nullptr ? d->localMachine() : nullptr);
}
