// The power policy's mode changes: the timed policy events and their
// threads, the mode thread of the set-up, the change thread, the wait for
// an outstanding change and the job-end change back to saving. A running
// step always wins: nothing switches the machine to saving while a step is
// active.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/PowerInternal.h"
#include "startd/step/StartdStep.h"

namespace {

// Changes the machine's power mode on three occasions: a timed event (process, then
// PowerPolicyThread), the set-up (PowerModeThread, then ChangeModeThread) and a step's end
// (power_job_end, then powerJobThread). All three end in requestModeChange, which records the
// change in pending_mode under mode_change_lock before sending it. Before that they wait for an
// earlier change to clear pending_mode and look again for active steps, since the wait can last
// two minutes. Modes are 1 for normal, 2 for saving and 32 for unknown.
int active_jobs() {
    Startd *d = Startd::theStartd;
    return d != nullptr ? d->starterTable().ActiveJobCount() : 0;
}

// Without a machine the mode counts as unknown, so a wait for a known mode keeps polling.
int machine_mode() {
    StartdMachine *m = power_machine();
    return m != nullptr ? m->energy.power_mode.load() : 32;
}

const char *change_text(int to_mode) {
    return to_mode == 1 ? "SAVING ---> NORMAL" : to_mode == 2 ? "NORMAL ---> SAVING" : "UNKNOWN";
}

// A thread whose argument is a heap int.
int start_with_mode(void (*fn)(void *), int mode, const char *name) {
    // Once the thread has started, the int belongs to it and take_mode frees it; only a failed
    // start frees it here. -12 tells the callers that memory ran out.
    int *arg = (int *)malloc(sizeof(int));
    if (arg == nullptr) return -12;
    *arg = mode;
    const int rc = Thread::start(fn, arg, 0, name);
    if (rc < 0) free(arg);
    return rc;
}

// Frees the argument as well, so a thread may call it only once; a null argument gives 0.
int take_mode(void *arg) {
    int mode = 0;
    if (arg != nullptr) {
        mode = *(int *)arg;
        free(arg);
    }
    return mode;
}

}  // namespace

// Compares instead of subtracting, since a time_t difference may not fit the int result. An entry
// of another type counts as time 0.
int PowerPolicyStartTimeCompare(Context *a, Context *b) {
    PowerPolicyManager *x = dynamic_cast<PowerPolicyManager *>(a);
    PowerPolicyManager *y = dynamic_cast<PowerPolicyManager *>(b);
    const time_t ta = x != nullptr ? x->time : 0, tb = y != nullptr ? y->time : 0;
    return ta < tb ? -1 : ta > tb ? 1 : 0;
}

// Takes the test clock's offset off the event's time: 1000 with an offset of 200 gives 800. An
// entry of another type gets the largest value, a time that is not reached.
int64_t PowerPolicyQueue::get_timestamp(Context *entry) {
    PowerPolicyManager *p = dynamic_cast<PowerPolicyManager *>(entry);
    if (p == nullptr) return INT64_MAX;
    return (int64_t)p->time - Timer::test_clock_offset();
}

// ---- waiting ------------------------------------------------------------------------

int Startd::PowerWaitUntil(int what, int mode, int count) {
    // Returns 1 when the condition holds, 0 when the polls run out and -1 for arguments it cannot
    // use. With what 0 it waits for pending_mode to be 0 and ignores mode; with what 1 it waits
    // for the machine's mode.
    if ((what != 0 && what != 1) || (what == 1 && mode == 0)) return -1;
    dprintfx(D_STARTD, "ENERGY: PowerWaitUntil(%d,%d,%d)\n", what, mode, count);
    const int polls = count < 0 ? 120 : count;
    Startd *d = theStartd;
    auto holds = [&]() {
        if (what == 0) return d == nullptr || d->pending_mode.load() == 0;
        const int now = machine_mode();
        // Mode 32 turns the test round: the wait is for the unknown mode to end, so (1, 32, 20)
        // succeeds as soon as 1 or 2 is read.
        return mode == 32 ? now != 32 : now == mode;
    };
    int rc = 0;
    for (int i = 0;; i++) {
        if (holds()) {
            rc = 1;
            break;
        }
        // Tested after the condition and before the sleep: a count of 0 checks once without
        // sleeping, and 120 checks up to 121 times with 120 sleeps.
        if (i >= polls) break;
        sleep(1);
    }
    dprintfx(D_STARTD, "ENERGY: PowerWaitUntil(%d,%d,%d) return %d\n", what, mode, count, rc);
    return rc;
}

// ---- requesting a change ---------------------------------------------------------------

int Startd::requestModeChange(int to_mode, int *failure_counter) {
    // A result of 0 or more means that the request was sent, not that the mode has changed. Active
    // steps and the time range are for the caller to check.
    static const char *const fn = "int Startd::requestModeChange(int, int*)";
    StartdMachine *m = localMachine();
    // Copied under hcpurl_lock because the text is used after the lock is given up, and the
    // operation takes a writable buffer.
    std::string url;
    power_lock_take(hcpurl_lock, "hcpurl_lock", fn);
    const char *u = PopulateHcpURL();
    if (u != nullptr) url = u;
    power_lock_release(hcpurl_lock, "hcpurl_lock", fn);
    if (m == nullptr || url.empty() || !verifyPowerConf()) return -1;
    string cec = m->energy.cecname;
    power_lock_take(mode_change_lock, "mode_change_lock", fn);
    // Recorded before the request goes out, so a thread that polls pending_mode cannot take the
    // machine for settled in between. A change to saving (2) shows as 8, one to normal (1) as 16.
    power_count_locked(mode_change_request, "mode change request", +1);
    pending_mode = to_mode == 2 ? 8 : to_mode == 1 ? 16 : 0;
    power_lock_release(mode_change_lock, "mode_change_lock", fn);
    setEuid(0);
    const int rc = PowerModeOperation(&url[0], const_cast<char *>(cec.chars()),
                                      const_cast<char *>(cec.chars()), 1, to_mode == 2 ? 1 : 0, 1);
    std::fill(url.begin(), url.end(), '\0');
    // A failed request clears its mark, or threads waiting for pending_mode 0 would run into their
    // timeouts. failure_counter serves as a switch: non-null has the failure counted, and its int
    // is not written.
    if (rc < 0) {
        power_lock_take(mode_change_lock, "mode_change_lock", fn);
        power_count_locked(mode_change_request, "mode change request", -1);
        pending_mode = 0;
        if (failure_counter != nullptr) power_count_locked(failure_job_threads, "failure job threads", +1);
        power_lock_release(mode_change_lock, "mode_change_lock", fn);
    }
    return rc;
}

// ---- the policy queue and its thread ----------------------------------------------------

int PowerPolicyQueue::process(Context *entry) {
    static const char *const fn = "virtual int PowerPolicyQueue::process(Context*)";
    PowerPolicyManager *p = dynamic_cast<PowerPolicyManager *>(entry);
    Startd *d = Startd::theStartd;
    dprintfx(D_STARTD, "ENERGY: enter PowerPolicyQueue::process(), (%p, %d, %d)\n", (void *)entry,
             p != nullptr ? p->phase : -1, delay());
    // An entry that cannot be dequeued is neither acted on nor deleted; after a successful dequeue
    // it belongs to this method, which deletes it at the end.
    if (p == nullptr || d == nullptr || !dequeue(entry)) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't dequeue %p from the queue\n", (void *)entry);
        return 0;
    }
    const int phase = p->phase;
    const int rc = start_with_mode(PowerPolicyThread, phase, "PowerPolicyThread");
    if (rc == -12)
        dprintfx(D_ALWAYS, "ENERGY: ERROR: %s: no memory space~\n", fn);
    else if (rc < 0)
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't spawn new thread for the policy timer!\n");
    // Runs even when the thread could not start, so a failed start does not hold back the next
    // event.
    d->queueNextPolicyEvent(phase);
    delete p;
    return 0;
}

// Phase 0 asks for saving, phases 1 and 2 ask for normal; another phase changes nothing.
void PowerPolicyThread(void *arg) {
    const int phase = take_mode(arg);
    Startd *d = Startd::theStartd;
    if (d == nullptr) return;
    int jobs = active_jobs();
    dprintfx(D_STARTD, "ENERGY: PowerPolicyThread(): power_phase = %d, hasJob = %d, pending_mode = %d\n",
             phase, jobs, d->pending_mode.load());
    if (jobs != 0) {
        dprintfx(D_STARTD, "ENERGY: INFO: There is running job at present, will not change power mode!\n");
        return;
    }
    int can = 1;
    if (d->pending_mode != 0) {
        if (Startd::PowerWaitUntil(0, 0, 120) != 1) {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: The last mode change can't finish, will not change mode!\n");
            can = 0;
        } else {
            // A step may have started during the wait, so the count taken above is too old to
            // decide on.
            jobs = active_jobs();
        }
    }
    const int mode = machine_mode();
    // Drops a change the machine does not need, such as phase 0 in mode 2. The unknown mode
    // passes, so phase 0 in mode 32 still asks for saving.
    if (jobs != 0 || (phase == 0 && mode == 2) || ((phase == 1 || phase == 2) && mode == 1) ||
        (phase != 0 && phase != 1 && phase != 2))
        can = 0;
    dprintfx(D_STARTD, "ENERGY: PowerPolicyThread(): hasJob = %d, can_change_mode = %d, mode = %d\n", jobs,
             can, mode);
    if (!can || jobs != 0) return;
    if (d->ChangePowerMode == nullptr) return;
    const int to = phase == 0 ? 2 : 1;
    const int rc = d->requestModeChange(to, nullptr);
    if (rc >= 0)
        dprintfx(D_STARTD, "ENERGY: Mode change request send successed! %s\n", change_text(to));
    else if (!d->verifyPowerConf())
        dprintfx(D_ALWAYS, "ENERGY: ERROR: power configration info is incorrect, can't change power mode\n");
    else
        dprintfx(D_ALWAYS, "ENERGY: ERROR: change mode failure! %s (%p:%d,%d)\n", change_text(to),
                 d->ChangePowerMode, rc, d->pending_mode.load());
}

// ---- the set-up's mode thread and the change thread -------------------------------------

void Startd::PowerModeThread(void *) {
    // Waits until the mode is known, then corrects it at once or queues the phase 2 event that
    // returns the machine to normal at last_end_time.
    static const char *const fn = "static void Startd::PowerModeThread()";
    Startd *d = theStartd;
    if (d == nullptr) return;
    dprintfx(D_STARTD, "ENERGY: %s\n", fn);
    int ok = 1;
    // The outstanding change comes first, since a mode read before it settles could soon be out of
    // date. Each wait has its own 120 polls, so both together can take four minutes.
    if (d->pending_mode != 0) {
        ok = PowerWaitUntil(0, 0, 120) == 1;
        if (ok && machine_mode() == 32) ok = PowerWaitUntil(1, 32, 120) == 1;
    } else if (machine_mode() == 32) {
        ok = PowerWaitUntil(1, 32, 120) == 1;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: %s: wait time out\n", fn);
        return;
    }
    if (active_jobs() != 0) return;
    char buf[64];
    const int mode = machine_mode();
    dprintfx(D_STARTD, "ENERGY: %s: curr_mode = %d, end_durr = %d, last_end_time = %u, %s", fn, mode,
             d->end_durr, (unsigned)d->last_end_time, power_ctime(d->last_end_time, buf));
    const time_t now = powerNow();
    if (mode == 2) {
        if (d->last_end_time != 0) {
            d->power_policy_queue.enqueue(new PowerPolicyManager(d->last_end_time, d->end_durr, 2));
            dprintfx(
                D_STARTD,
                "ENERGY: %s: now is saving mode, last_end_time = %u, interval = %d, enqueue last_end_obj\n",
                fn, (unsigned)d->last_end_time, d->end_durr);
        } else if (d->check_power_time_range(now) != 1 && active_jobs() == 0) {
            // ChangeModeThread runs directly on this thread but frees its argument through
            // take_mode, so it needs a malloc'ed int and not the address of a local.
            int *to = (int *)malloc(sizeof(int));
            if (to == nullptr) {
                dprintfx(D_ALWAYS, "ENERGY: ERROR: no memory space! %s, %d\n", fn, 1);
            } else {
                *to = 1;
                ChangeModeThread(to);
            }
        }
    } else if (mode == 1 && d->last_end_time != 0 && d->last_end_time > now) {
        if (d->check_power_time_range(now) == 1 && active_jobs() == 0) {
            int *to = (int *)malloc(sizeof(int));
            if (to == nullptr) {
                dprintfx(D_ALWAYS, "ENERGY: ERROR: no memory space! %s, %d\n", fn, 2);
            } else {
                *to = 2;
                ChangeModeThread(to);
            }
        }
        // Queued whether or not saving was requested above, so that the machine also returns to
        // normal if it enters saving later. process() deletes the entry.
        d->power_policy_queue.enqueue(new PowerPolicyManager(d->last_end_time, d->end_durr, 2));
        dprintfx(D_STARTD,
                 "ENERGY: %s: now is normal mode, last_end_time = %u, interval = %d, enqueue last_end_obj\n",
                 fn, (unsigned)d->last_end_time, d->end_durr);
    }
    d->power_policy_queue.scan(printqueue, nullptr, nullptr);
}

// Checks the mode, the time range and the steps itself, as they may have changed since the caller
// looked.
void Startd::ChangeModeThread(void *arg) {
    static const char *const fn = "static void Startd::ChangeModeThread(void*)";
    const int to_mode = take_mode(arg);
    Startd *d = theStartd;
    if (d == nullptr) return;
    int ok = 1;
    if (d->pending_mode != 0 && PowerWaitUntil(0, 0, 120) != 1) {
        ok = 0;
    } else if (machine_mode() == to_mode) {
        dprintfx(D_STARTD, "ENERGY: INFO: already in %d, needn't change mode\n", to_mode);
        ok = 0;
    }
    // The range overrules the target: inside it (1) a saving machine is not brought to normal, and
    // otherwise a normal one is not put into saving. With r 0, mode 1 and to_mode 2, ok becomes 0.
    // Mode 32 passes both tests.
    const int r = d->check_power_time_range(powerNow());
    const int mode = machine_mode();
    if ((r == 1 && mode == 2 && to_mode == 1) || (r != 1 && mode == 1 && to_mode == 2)) ok = 0;
    const int jobs = active_jobs();
    if (!ok || jobs != 0) {
        if (jobs != 0)
            dprintfx(D_STARTD, "ENERGY: INFO: %s: has running job! (%d)\n", fn, jobs);
        else
            dprintfx(D_STARTD, "ENERGY: INFO: %s: change mode command will not be sent!\n", fn);
        return;
    }
    if ((to_mode != 1 && to_mode != 2) || !d->verifyPowerConf()) return;
    const int value = to_mode == 2 ? 1 : 0;
    const int rc = d->requestModeChange(to_mode, nullptr);
    if (rc >= 0)
        dprintfx(D_STARTD, "ENERGY: change mode command send successful! (%d,%d) %s\n", to_mode, value,
                 change_text(to_mode));
    else
        dprintfx(D_ALWAYS, "ENERGY: ERROR: change mode to %d failure! (%p:%d) %s\n", to_mode,
                 d->ChangePowerMode, rc, change_text(to_mode));
}

// ---- the end of a step -------------------------------------------------------------------

void StartdStep::power_job_end(int to_mode) {
    static const char *const fn = "static void StartdStep::power_job_end(int)";
    Startd *d = Startd::theStartd;
    StartdMachine *m = power_machine();
    if (d == nullptr || m == nullptr) return;
    power_lock_take(m->power_management_lock, "power_management_lock", fn);
    if (m->energy.policy_enable) {
        const int r = d->check_power_time_range(Startd::powerNow());
        if (r == -1) {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: Check time range error! (%s)\n", fn);
        } else if (r == 0) {
            dprintfx(D_STARTD, "ENERGY: INFO: Current is not in the time range\n");
        } else {
            // The waiting is left to the new thread, as it would otherwise hold up the caller with
            // power_management_lock taken.
            const int rc = start_with_mode(powerJobThread, to_mode, "StartdStep::powerJobThread");
            if (rc == -12)
                dprintfx(D_ALWAYS, "ENERGY: ERROR: no memory space! (%s)\n", fn);
            else if (rc < 0)
                dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't create the new thread! rc = %d\n", rc);
        }
    }
    power_lock_release(m->power_management_lock, "power_management_lock", fn);
}

void StartdStep::powerJobThread(void *arg) {
    static const char *const fn = "static void StartdStep::powerJobThread(void*)";
    const int to_mode = take_mode(arg);
    Startd *d = Startd::theStartd;
    StartdMachine *m = power_machine();
    if (d == nullptr || m == nullptr) return;
    // Values outside 1 to 240, such as 0 or 300, give 120 seconds.
    const int wait = power_env_int("POWER_JOBEND_WAIT_TIME", 1, 240, 120);
    d->powerCount(d->active_job_threads, "active job threads", +1);
    // A step that follows at once finds the machine as it was.
    sleep((unsigned)wait);
    // The loop runs once; break leads to the powerCount at the end that takes back the +1, which a
    // return would skip.
    do {
        int jobs = active_jobs();
        dprintfx(D_STARTD, "ENERGY: Now current job number = %d\n", jobs);
        if (jobs != 0) {
            dprintfx(D_STARTD, "ENERGY: %s: There is running job, will not change power mode!\n", fn);
            break;
        }
        dprintfx(D_STARTD, "ENERGY: There is no running job, may need change power mode\n");
        // Noted before the wait for a pending change, so the range is tested for the moment the
        // machine was found idle and not up to two minutes later.
        const time_t noted = Startd::powerNow();
        power_lock_take(m->power_management_lock, "power_management_lock", fn);
        const bool on = m->energy.policy_enable;
        power_lock_release(m->power_management_lock, "power_management_lock", fn);
        if (!on) break;
        if (d->pending_mode != 0 && Startd::PowerWaitUntil(0, 0, 120) != 1) break;
        if (active_jobs() != 0) break;
        const int r = d->check_power_time_range(noted);
        if (r == 0) {
            dprintfx(D_STARTD, "ENERGY: %s: The time is not in the range!\n", fn);
        } else if (r == -1) {
            // A range error counts as a failure, while being outside the range or already in
            // to_mode ends the thread without one.
            d->powerCount(d->failure_job_threads, "failure job threads", +1);
        } else if (m->energy.power_mode != to_mode) {
            dprintfx(D_STARTD, "ENERGY: %s: The time is in the range!\n", fn);
            if (d->ChangePowerMode == nullptr) {
                dprintfx(D_ALWAYS, "ENERGY: ERROR: The function is NULL!\n");
                d->powerCount(d->failure_job_threads, "failure job threads", +1);
                break;
            }
            if (m->energy.cecname.empty()) {
                dprintfx(D_ALWAYS, "ENERGY: ERROR: cecname is NULL, can't change power mode\n");
                d->powerCount(d->failure_job_threads, "failure job threads", +1);
                break;
            }
            // requestModeChange makes this test too, but its early -1 adds nothing to
            // failure_job_threads, so the failure is counted here.
            if (!d->verifyPowerConf()) {
                dprintfx(D_ALWAYS,
                         "ENERGY: ERROR: power configration info is incorrect, can't query power mode\n");
                d->powerCount(d->failure_job_threads, "failure job threads", +1);
                break;
            }
            int failed = 0;
            // The non-null pointer has a failed operation counted inside requestModeChange, so the
            // branch below only logs it.
            const int rc = d->requestModeChange(to_mode, &failed);
            if (rc >= 0)
                dprintfx(D_STARTD, "ENERGY: Change mode after job finish successed! %s\n",
                         change_text(to_mode));
            else
                dprintfx(D_ALWAYS, "ENERGY: ERROR: change mode failure after job finish! (%p:%d:%d)\n",
                         d->ChangePowerMode, to_mode, rc);
        }
    } while (0);
    d->powerCount(d->active_job_threads, "active job threads", -1);
}
