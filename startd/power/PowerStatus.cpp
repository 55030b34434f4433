// Power status reporting: every tick of the PowerStatusUpdateTimer (10 s
// while energy management is on) the machine's mode may be queried; a mode
// other than the one last reported is stored on the machine record and
// sent to the central manager (189), and closes one outstanding change.
// Every 31st tick a job-end change back to saving that failed is retried
// once.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/PowerInternal.h"

// Follows the machine's power mode and reports each change of it to the central manager. On a
// tick, Startd::updatePowerStatus first settles a failed change left from a job's end, then
// decides whether this tick queries, and compares the answer with last_power_mode. Only a
// differing mode reaches the machine record and is handed on, normally as a
// SendPowerStatusOutboundTransaction that carries this one int and reads one int back. The locks
// on the request count and on the URL are held for short stretches and not across the query.
SendPowerStatusOutboundTransaction::SendPowerStatusOutboundTransaction(int status)
    : OutboundTransAction(189, STREAM), power_status(status), retries(3) {
    setOrigin(CV_KIND_STARTD);
    setDestination(CV_KIND_CM);
}

int SendPowerStatusOutboundTransaction::do_command() {
    static const char *const fn = "virtual int SendPowerStatusOutboundTransaction::do_command()";
    CvStream *s = getStream();
    dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: send status to central manager.\n");
    if (s == nullptr) {
        setStatus(0);
        return 0;
    }
    s->encode();
    if (!s->route(power_status)) {
        dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: Failed to send power status to central manager.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: power_status = %d\n", power_status);
    if (!s->endofrecord(true)) {
        dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: Failed to send endofrecord to central manager.\n");
        setStatus(0);
        return 0;
    }
    s->decode();
    int ack = -1;
    const int got = s->route(ack);
    if (got) s->skiprecord();
    if (!got)
        dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: %s: Error receiving acknowledgement.\n", fn);
    else if (ack == -1)
        dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: %s: Negative acknowledgement received.\n", fn);
    else
        dprintfx(D_STARTD, "ENERGY: SEND_POWER_STATUS: acknowledgement received.\n");
    // Only a missing answer counts as a failure here: an ack of -1 is logged, yet the status
    // becomes 1 because the exchange itself was completed.
    setStatus(got ? 1 : 0);
    return status();
}

// Starting from 3, three calls count retries down to 0 and return REINIT_AGAIN; the fourth returns
// REINIT_DROP. During shutdown the transaction is dropped at once, however many retries are left.
int SendPowerStatusOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shuttingDownFlag()) return REINIT_DROP;
    if (retries > 0) {
        retries--;
        return REINIT_AGAIN;
    }
    return REINIT_DROP;
}

void Startd::updatePowerStatus() {
    static const char *const fn = "void Startd::updatePowerStatus()";
    if (shuttingDownFlag()) return;
    StartdMachine *m = localMachine();
    if (m == nullptr) return;
    power_lock_take(mode_change_lock, "mode_change_lock", fn);
    const int requests = mode_change_request.load();
    power_lock_release(mode_change_lock, "mode_change_lock", fn);

    // The remedial check of a failed job-end change.
    if (power_failure_check == 30) {
        power_failure_check = 0;
        const int mode = m->energy.power_mode.load();
        if (mode == 1 && failure_job_threads > 0) {
            if (active_job_threads > 0) {
                // A job thread is active again, so the old failure is written off instead of
                // changing the mode under it.
                powerCount(failure_job_threads, "failure job threads", -1);
            } else {
                const int jobs = starterTable().ActiveJobCount();
                const int r = check_power_time_range(powerNow());
                if (r == 1 && jobs == 0) {
                    // The target mode travels in heap memory because the new thread may read it
                    // after this call has returned. If the allocation or the start fails,
                    // failure_job_threads keeps its count and the next check, 31 ticks on, tries
                    // again.
                    int *to = (int *)malloc(sizeof(int));
                    if (to == nullptr) {
                        dprintfx(D_ALWAYS, "ENERGY: ERROR: no memory space! %s, %d\n", fn, 2);
                    } else {
                        *to = 2;
                        const int rc = Thread::start(ChangeModeThread, to, 0, "Startd::ChangeModeThread");
                        if (rc < 0) {
                            // No thread exists to take the argument over, so it is freed here.
                            free(to);
                            dprintfx(D_ALWAYS, "ENERGY: ERROR: %s Can't create the new thread! rc = %d\n", fn,
                                     rc);
                        } else {
                            powerCount(failure_job_threads, "failure job threads", -1);
                            dprintfx(D_STARTD,
                                     "ENERGY: The new remedial thread to change mode is creatded! %s\n", fn);
                        }
                    }
                } else if (jobs != 0 || r == 0) {
                    // Jobs are running or the time range check gave 0, so saving is no longer
                    // wanted. With no jobs and any other result but 1, the count stays for the
                    // next check.
                    powerCount(failure_job_threads, "failure job threads", -1);
                }
            }
        } else if (mode == 2 && failure_job_threads > 0 && check_power_time_range(powerNow()) == 1) {
            powerCount(failure_job_threads, "failure job threads", -1);
        }
    } else {
        power_failure_check++;
    }

    // Query pacing: every 10th tick, every tick while a change is out.
    if (power_query_cnt == 10 || requests > 0) {
        // While no change is out, the counter goes from 10 to 9 on the querying tick, the next
        // nine ticks take it to 0 and back to 10, and the tenth queries again. A query made for an
        // outstanding change leaves the counter alone.
        if (requests <= 0) power_query_cnt--;
    } else {
        if (--power_query_cnt <= 0) power_query_cnt = 10;
        return;
    }

    if (GetPowerMode == nullptr) return;
    std::string url;
    power_lock_take(hcpurl_lock, "hcpurl_lock", fn);
    const char *u = PopulateHcpURL();
    // Copied under the lock, so the query below can run without holding it.
    if (u != nullptr) url = u;
    power_lock_release(hcpurl_lock, "hcpurl_lock", fn);
    if (url.empty()) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Populate HAC URL failure!\n");
        return;
    }
    string cec = m->energy.cecname;
    setEuid(0);
    const int rc = PowerModeOperation(&url[0], const_cast<char *>(cec.chars()),
                                      const_cast<char *>(cec.chars()), 0, -1, 1);
    // The URL holds a password, so the copy is overwritten as soon as the query is over.
    std::fill(url.begin(), url.end(), '\0');
    const int conf = verifyPowerConf();
    if (conf && rc >= 0) {
        // For example, a result of 1 gives mode 2 (saving), and a result of 5 gives 32 (unknown).
        const int mode = rc == 0 ? 1 : rc == 1 ? 2 : 32;
        // An unchanged mode leaves an outstanding request open, so the following ticks keep
        // querying until the mode differs.
        if (mode == last_power_mode) return;
        last_power_mode = mode;
        m->lock(fn);
        m->energy.power_mode = mode;
        m->energy.power_mode_name = cv_power_mode_name(mode);
        m->unlock(fn);
        if (requests > 0) {
            power_lock_take(mode_change_lock, "mode_change_lock", fn);
            power_count_locked(mode_change_request, "mode change request", -1);
            pending_mode = 0;
            power_lock_release(mode_change_lock, "mode_change_lock", fn);
        }
        if (powerStatusSink != nullptr)
            powerStatusSink(mode);
        else
            queueCollector(new SendPowerStatusOutboundTransaction(mode));
        return;
    }
    if (conf)
        dprintfx(D_ALWAYS, "ENERGY: ERROR: query power status failure! rtn = %d\n", rc);
    else
        dprintfx(D_ALWAYS, "ENERGY: ERROR: power configration info is incorrect, can't query power mode\n");
}
