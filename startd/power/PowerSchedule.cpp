// The power policy's schedule (the library's RecurringSchedule over the
// machine's crontab, on the energy clock): the windows checked, the window
// a time lies in, the set-up's policy steps and the policy event that
// follows a due one.
#include <cstdlib>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/RecurringSchedule.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/PowerInternal.h"

namespace {

// Equals 365 * 86400, a year without a leap day. check_curr_timerange looks back this far for the
// latest start, which bounds how rarely a policy may start and still be found running.
const int kYear = 31536000;

// Gives 0 while there is no Startd object or no local machine.
int policy_duration() {
    StartdMachine *m = power_machine();
    return m != nullptr ? m->energy.policy_duration : 0;
}

// The listing of one crontab field, up to its first value out of range.
void log_field(const char *name, const int *values, int lo, int hi) {
    // The list ends at -1. Formatting runs twice: the first pass puts in the name and turns %%d
    // into %d, the second fills in index and value, so {0, 30, -1} for minutes logs minutes[0] = 0
    // and minutes[1] = 30.
    for (int i = 0; values != nullptr && values[i] != -1; i++) {
        if (values[i] < lo || values[i] > hi) break;
        string fmt;
        fmt.sprintf("ENERGY: %s[%%d] = %%d\n", name);
        dprintfx(D_STARTD, fmt.chars(), i, values[i]);
    }
}

}  // namespace

// Walks up to 60 pairs of neighbouring starts, so a daily policy is checked about 60 days ahead.
// Returns 0 when the windows fit, 1 when one reaches the next start, 2 when the gap is too short,
// -1 when the schedule yields no start and -2 without an enabled policy. It takes power_lock
// itself, so callers must have released it.
int Startd::check_crontab() {
    static const char *const fn = "int Startd::check_crontab()";
    StartdMachine *m = localMachine();
    if (m == nullptr || !m->energy.policy_enable) return -2;
    const int duration = m->energy.policy_duration;
    power_lock_take(power_lock, "power_lock", fn);
    time_t a = power_schedule.firstTime();
    // Crontab times have minute resolution, so searching from a + 60 leaves the minute of a
    // behind. If there is no first start, b becomes -1 and the loop ends at once with -1.
    time_t b = a > 0 ? power_schedule.nextOccurrence(a + 60) : -1;
    int rc = 0;
    for (int i = 0; i < 60; i++) {
        if (a <= 0 || b <= 0) {
            rc = -1;
            break;
        }
        const time_t end = a + duration;
        // With a duration of 3600 and a start at 08:00, a next start at 09:00 gives 1, one at
        // 09:10 leaves exactly 600 seconds and gives 2, and one at 09:11 passes.
        if (end >= b) {
            rc = 1;
            break;
        }
        if (b - end <= 600) {
            rc = 2;
            break;
        }
        a = b;
        b = power_schedule.nextOccurrence(b + 60);
    }
    power_lock_release(power_lock, "power_lock", fn);
    return rc;
}

// Returns 1 when t lies in a window, 0 when it lies outside and -1 without an enabled policy or on
// a schedule error. The window is found from the latest start up to t, under power_lock, which the
// caller must not hold.
int Startd::check_power_time_range(time_t t) {
    static const char *const fn = "int Startd::check_power_time_range(time_t)";
    StartdMachine *m = localMachine();
    // Read without power_management_lock: callers may hold it.
    if (m == nullptr || !m->energy.policy_enable) return -1;
    const int duration = m->energy.policy_duration;
    power_lock_take(power_lock, "power_lock", fn);
    const int id = power_schedule.getLastInterruptID(t, 0x7fffffff, 0);
    int rc;
    if (id < 0) {
        const time_t first = power_schedule.firstTime();
        // A time before the first start has no earlier occurrence to look up; that is a plain
        // "outside", not an error.
        if (first > 0 && first >= t) {
            rc = 0;
        } else {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: Check time range error! %s: %u\n", fn, (unsigned)t);
            rc = -1;
        }
    } else {
        const time_t start = power_schedule.timeAtIndex(id);
        // The end second still counts: a start at 1000 with duration 300 gives 1 for t = 1300 and
        // 0 for t = 1301.
        rc = start <= 0 ? -1 : start + duration >= t ? 1 : 0;
    }
    power_lock_release(power_lock, "power_lock", fn);
    return rc;
}

// Returns the start time of the window that now lies in, 0 when the latest window is over and -1
// on failure, so callers test for a result above 0. It works on a schedule of its own and leaves
// power_schedule and power_lock alone.
int Startd::check_curr_timerange(CV_crontab_time *crontab, int duration, time_t now) {
    static const char *const fn = "int Startd::check_curr_timerange(CV_crontab_time*, int, time_t)";
    char buf[64];
    dprintfx(D_STARTD, "ENERGY: %s (%p, %d, %u)\n", fn, (void *)crontab, duration, (unsigned)now);
    if (crontab == nullptr) return -1;
    // A schedule anchored at now would hold no past starts, so this one begins a year back. If the
    // latest start is older still, as can happen with 29 February, no id is found and the result
    // is -1.
    const time_t anchor = now - kYear;
    RecurringSchedule s;
    s.initialize(crontab, anchor);
    s.reanchor(anchor, 0);
    dprintfx(D_STARTD, "ENERGY: %s: back_time = %d, %s", fn, (int)anchor, power_ctime(anchor, buf));
    const int id = s.getLastInterruptID(now, 0x7fffffff, 0);
    dprintfx(D_STARTD, "ENERGY: %s: id = %d\n", fn, id);
    if (id < 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: check_curr_timerange() error!\n");
        return -1;
    }
    const time_t start = s.timeAtIndex(id);
    dprintfx(D_STARTD, "ENERGY: %s: id_st_time = %u,%s", fn, (unsigned)start, power_ctime(start, buf));
    const int rc = start + duration < now ? 0 : (int)start;
    dprintfx(D_STARTD, "ENERGY: %s: rc = %d\n", fn, rc);
    return rc;
}

void Startd::freePowerCrontab() {
    StartdMachine *m = localMachine();
    if (m == nullptr) return;
    free_crontab(m->energy.power_crontab);
    // applyPowerPolicy takes a null crontab to mean there is nothing to apply, so the freed
    // pointer must not stay behind.
    m->energy.power_crontab = nullptr;
}

// Runs under power_management_lock, held by init_power_management, whose name the log lines carry.
// It fills the schedule, checks it, takes over a window already running and queues the first
// timer. Mode threads are not started here: *run_mode_thread asks the caller to do so once the
// lock is released.
void Startd::applyPowerPolicy(int count, int *run_mode_thread) {
    static const char *const fn = "void Startd::init_power_management()";
    StartdMachine *m = localMachine();
    if (m == nullptr) return;
    CvEnergySettings &e = m->energy;
    auto disable = [&]() {
        e.policy_enable = false;
        freePowerCrontab();
        e.policy_duration = 0;
        e.policy_changed = false;
    };
    if (e.power_crontab == nullptr) return;
    if (count >= 2 && e.policy_changed) {
        dprintfx(D_STARTD, "ENERGY: The policy is changed by reconfig\n");
        CleanupTimerQueue();
    }
    // From the second configuration on, an unchanged policy keeps its schedule and queued timers.
    if (!(count <= 1 || e.policy_changed)) return;

    const CV_crontab_time *c = e.power_crontab;
    log_field("minutes", c->minutes, 0, 59);
    log_field("hours", c->hours, 0, 23);
    log_field("dom", c->dom, 1, 31);
    log_field("months", c->months, 1, 12);
    log_field("dow", c->dow, 0, 6);

    power_lock_take(power_lock, "power_lock", fn);
    power_schedule.initialize(e.power_crontab, powerNow());
    // Released before check_crontab, which takes the same lock.
    power_lock_release(power_lock, "power_lock", fn);
    // Zero means that no running window has been taken over; the choice of the first timer below
    // depends on it.
    last_end_time = 0;
    end_durr = 0;

    const int checked = check_crontab();
    if (checked != 0) {
        if (checked == 1) {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: The policy overlap! The power management is disabled!\n");
        } else if (checked == 2) {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: The time slot too closely! disable power function\n");
            dprintfx(D_STARTD,
                     "ENERGY: INFO: The time slot between policy end time and next start time should "
                     "greater than 10 minutes\n");
        } else {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: Check power policy failure! disable power function\n");
        }
        disable();
        return;
    }
    if (!verifyPowerConf()) {
        dprintfx(D_ALWAYS,
                 "ENERGY: ERROR: power configuration info is incorrect, disable power management!\n");
        disable();
        CleanupTimerQueue();
        return;
    }

    char buf[64];
    const time_t now = powerNow();
    const int start = check_curr_timerange(e.power_crontab, e.policy_duration, now);
    dprintfx(D_STARTD, "ENERGY: %s: curr = %d, %s", fn, (int)now, power_ctime(now, buf));
    dprintfx(D_STARTD, "ENERGY: %s: rtn_time = %d, %s", fn, start, power_ctime(start, buf));
    if (start > 0) {
        // With duration 3600 and now 1200 seconds after the start, remain is 2400 and end is the
        // start plus 3600. At the default limit of 600 that window is taken over, provided it ends
        // before the next start.
        const int remain = e.policy_duration - (int)(now - start);
        const time_t end = now + remain;
        dprintfx(D_STARTD, "ENERGY: gap_time = %d, remain_time = %d\n", (int)(now - start), remain);
        dprintfx(D_STARTD, "ENERGY: last_end_time = %u, %s", (unsigned)end, power_ctime(end, buf));
        end_durr = remain;
        const int limit = power_env_int("POWER_LAST_CHECK", 1, 3600, 600);
        power_lock_take(power_lock, "power_lock", fn);
        const time_t first = power_schedule.firstTime();
        // A window about to end is left alone.
        if (remain > limit && end < first) {
            last_end_time = end;
            // The new anchor, end minus the duration, is the start of the running window.
            power_schedule.reanchor(end - e.policy_duration, 0);
        }
        power_lock_release(power_lock, "power_lock", fn);
    }

    power_lock_take(power_lock, "power_lock", fn);
    const time_t first = power_schedule.firstTime();
    const time_t next = power_schedule.nextOccurrence(first + 60);
    power_lock_release(power_lock, "power_lock", fn);
    dprintfx(D_STARTD, "ENERGY: The power policy crontab = %s, cnt = %d\n", e.power_policy.chars(), count);
    dprintfx(D_STARTD, "ENERGY: The start timestamp = %u, next time = %u, duration = %d\n", (unsigned)first,
             (unsigned)next, e.policy_duration);
    dprintfx(D_STARTD, "ENERGY: string start time = %s", power_ctime(first, buf));
    dprintfx(D_STARTD, "ENERGY: string next  time = %s", power_ctime(next, buf));

    // After a takeover the schedule is anchored at the running window, so the timer is set for the
    // occurrence after it; otherwise the first start is still ahead and is used directly.
    PowerPolicyManager *entry =
        new PowerPolicyManager(last_end_time != 0 ? next : first, e.policy_duration, 0);
    power_policy_queue.enqueue(entry);
    dprintfx(D_STARTD, "ENERGY: enqueue the first power managment object(%p)\n", (void *)entry);
    dprintfx(D_STARTD, "ENERGY: The first timer stamp: %u, the interval = %d, %s", (unsigned)entry->time,
             power_policy_queue.delay(), power_ctime(entry->time, buf));

    if (count >= 2 && e.policy_changed) {
        dprintfx(D_STARTD, "ENERGY: %s: is policy changed\n", fn);
        *run_mode_thread = 1;
    }
    dprintfx(D_STARTD, "ENERGY: mode = %d, cnt = %d\n", e.power_mode.load(), count);
    if (e.power_mode == 32 && count <= 1) {
        dprintfx(D_STARTD, "ENERGY: %s: is first time startup\n", fn);
        // The pending mode and the request count change under one hold of the lock, so another
        // holder sees both or neither.
        power_lock_take(mode_change_lock, "mode_change_lock", fn);
        pending_mode = 32;
        power_count_locked(mode_change_request, "mode change request", +1);
        power_lock_release(mode_change_lock, "mode_change_lock", fn);
        *run_mode_thread = 1;
    }
    // Cleared last, because the tests above still read it.
    e.policy_changed = false;
}

// Keeps the chain of events going: phase 0, a start, queues the end of its window, and phase 1, an
// end, queues the next start. Other phases queue nothing. At now = 1000 with duration 3600 the end
// event is due at 4600.
void Startd::queueNextPolicyEvent(int phase) {
    static const char *const fn = "virtual int PowerPolicyQueue::process(Context*)";
    const int duration = policy_duration();
    char buf[64];
    power_lock_take(power_lock, "power_lock", fn);
    const time_t now = powerNow();
    if (phase == 0) {
        PowerPolicyManager *end = new PowerPolicyManager(now + duration, 1, 1);
        dprintfx(D_STARTD, "ENERGY: The duration end time = %u, %s", (unsigned)end->time,
                 power_ctime(end->time, buf));
        const int rc = power_policy_queue.enqueue(end);
        dprintfx(D_STARTD, "ENERGY: Enqueue duration timer, rc = %d (%p)\n", rc, (void *)end);
    } else if (phase == 1) {
        const time_t next = power_schedule.nextOccurrence(now);
        dprintfx(D_STARTD, "ENERGY: The next start time = %u, %s", (unsigned)next, power_ctime(next, buf));
        // Without a further start the chain stops here, until a configuration queues a new first
        // timer.
        if (next > 0) {
            PowerPolicyManager *start = new PowerPolicyManager(next, duration, 0);
            const int rc = power_policy_queue.enqueue(start);
            dprintfx(D_STARTD, "ENERGY: Enqueue next timer, rc = %d (%p)\n", rc, (void *)start);
        }
    }
    power_lock_release(power_lock, "power_lock", fn);
}
