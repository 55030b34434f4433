// Job CPU limits and accounting of the starter table's steps: the limit
// check cycle (LimitTimer, JobAcctLimitTimer), the step events of the
// accounting, and the periodic accounting to the job queue daemons
// (AcctTimer, JobAcctLimitTimer).
//
// Each operation on many steps copies the step list under the table lock
// (a job reference on each), releases it, and then takes one step lock at
// a time.
#include <cstdint>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/UsageFile.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

// A job CPU limit value that is a limit: 1 up to 2^63 - 2.
int is_limit(int64_t v) { return v >= 1 && v <= INT64_MAX - 1; }

}  // namespace

// ---- the table ------------------------------------------------------------------------

int StarterTable::jobLimits() {
    // The limits are read under the table lock alone, with no step lock. The answer lets the check
    // cycle end before it copies the step list when no step has a limit.
    int any = 0;
    lock(__PRETTY_FUNCTION__);
    for (StartdStep *s : step_list)
        if (s->jobLimits()) {
            any = 1;
            break;
        }
    unlock(__PRETTY_FUNCTION__);
    return any;
}

// Usage is calculated before any limit is looked at, so a failure ends the cycle with no step
// checked and no limit fired; the next cycle starts afresh.
void StarterTable::job_limit_check() {
    static const char *const tag = "StarterTable::job_limit_check";
    if (count() == 0) return;
    if (calc_job_usage(0, nullptr) < 0) {
        dprintfx(D_ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
        return;
    }
    if (!jobLimits()) return;
    std::vector<StartdStep *> steps;
    lock(tag);
    // The job reference has to be taken while the table lock still keeps the step in the list.
    // After the unlock, removeEntry may drop the table's own reference, and only this one keeps
    // the pointer in steps usable.
    for (StartdStep *s : step_list)
        if (s->StarterPid > 0) {
            s->getJobRef(tag);
            steps.push_back(s);
        }
    unlock(tag);
    for (StartdStep *s : steps) {
        // A write lock, because the step's check sets bits in Flags.
        CV_STEP_WRITE_LOCK(s);
        s->job_limit_check();
        CV_STEP_UNLOCK(s);
        s->relJobRef(tag);
    }
}

void StarterTable::send_acct_totals() {
    static const char *const tag = "StarterTable::send_acct_totals";
    for (StartdStep *s : snapshot(tag)) {
        CV_STEP_READ_LOCK(s);
        // Without a starter there is nothing to send, but the step still goes through the release
        // at the end of the loop, since snapshot() took a reference on it.
        Status *tree = s->StarterPid > 0 ? s->send_acct_totals() : nullptr;
        CV_STEP_UNLOCK(s);
        if (tree != nullptr) {
            // The totals are merged after the step lock is released, under childrenStatusLock
            // alone. The tree is a separate object that this loop owns and deletes.
            s->childrenStatusLock.p();
            s->updateHierarchicalAcct(*tree);
            s->childrenStatusLock.v();
            delete tree;
        }
        s->relJobRef(tag);
    }
}

// The event goes one of two ways. With detailed accounting calc_job_usage measures the step's
// processes and records it, and is called with no step lock held. Otherwise the event is put
// straight into the step's dispatchUsage under its write lock. A failed calculation or a step
// without usage leaves no message.
void StarterTable::recordAcctingEvent(StartdStep *step, const char *event) {
    int recorded = 0;
    if (Startd::detailAccounting()) {
        recorded = calc_job_usage(step, 1, event) == 0;
    } else {
        CV_STEP_WRITE_LOCK(step);
        if (step->dispatchUsage != nullptr) {
            step->dispatchUsage->update_usage(1, event, nullptr, nullptr);
            recorded = 1;
        }
        CV_STEP_UNLOCK(step);
    }
    if (recorded)
        dprintfx(D_STARTD, "%s: accounting event %s recorded for step %s.\n", __PRETTY_FUNCTION__, event,
                 step->id().chars());
}

// ---- one step -------------------------------------------------------------------------

int64_t StartdStep::limitsFactor(int64_t limit) {
    const int count = taskCount;
    // One task needs no scaling, and a negative limit or INT64_MAX is not an amount to multiply,
    // so these pass unchanged.
    if (count == 1 || count <= 0 || limit < 0 || limit == INT64_MAX) return limit;
    // Dividing first finds the overflow without causing it. With 4 tasks a limit of 3600 becomes
    // 14400, while one above INT64_MAX / 4 becomes INT64_MAX, which is_limit does not take for a
    // limit.
    if (limit > INT64_MAX / count) return INT64_MAX;
    return limit * count;
}

int StartdStep::jobLimits() { return is_limit(cpuHardLimit) || is_limit(cpuSoftLimit); }

int64_t StartdStep::jobCpuUsed(const Rusage &job) {
    // Whole seconds are summed, and the two microsecond parts add one second only if together they
    // reach it: 10.6 s user and 5.5 s system give 15 + 1 = 16, but 10.4 s and 5.5 s give 15. The
    // rest of the fraction is dropped.
    int64_t used = job.utime_sec + job.stime_sec;
    if (job.utime_usec + job.stime_usec > 999999) used += 1;
    return used + job.ckpt_cpu;
}

// Returns 1 for the hard limit, 2 for the soft one, 3 for both, and marks each in flags so that it
// fires once. With hard 100 and soft 80, a use of 85 returns 2, a later 120 returns 1, and every
// check after that returns 0.
int StartdStep::limitsToFire(int64_t used, int64_t hard, int64_t soft, int &flags) {
    int fire = 0;
    if (!(flags & FLAG_HARD_CPU) && is_limit(hard) && used >= hard) {
        flags |= FLAG_HARD_CPU;
        fire |= 1;
    }
    if (!(flags & FLAG_SOFT_CPU) && is_limit(soft) && used >= soft) {
        flags |= FLAG_SOFT_CPU;
        fire |= 2;
    }
    return fire;
}

// The caller holds the step's write lock. Usage is that of the last calculation; nothing is
// measured here.
int StartdStep::job_limit_check() {
    if (dispatchUsage == nullptr) return 0;
    const int64_t used = jobCpuUsed(dispatchUsage->jobUsage());
    StepVars *sv = stepVars();
    CvLimit limit(CvLimit::LIMIT_JOB_CPU);
    if (sv != nullptr) {
        limit.set_hard(sv->_job_cpu_limit.hard());
        limit.set_soft(sv->_job_cpu_limit.soft());
    }
    // Both flags are set before the first redline_cpu call. If that call gives the step lock up,
    // another check finds the limits marked and does not fire them again, while the local copy in
    // fire still brings the soft limit its turn.
    const int fire = limitsToFire(used, cpuHardLimit, cpuSoftLimit, Flags);
    // The hard limit first; redline_cpu may give the step lock up a while.
    if (fire & 1) redline_cpu(0, "task cpu hard", cpuHardLimit, limit);
    if (fire & 2) redline_cpu(1, "task cpu soft", cpuSoftLimit, limit);
    return 0;
}

void StartdStep::last_acct_event() {
    const int now = (int)time(nullptr);
    if (status == nullptr) return;
    const int s = status->state();
    dprintfx(D_STARTD, "LAST_EVENT: Job %s Process %d Status = %s\n", id().chars(), StarterPid.load(),
             Status::stateName(s));
    // A final state without a name here is recorded by its number, so the event is not lost.
    const char *name = s == Status::COMPLETED  ? "completed"
                       : s == Status::REJECTED ? "rejected"
                       : s == Status::REMOVED  ? "removed"
                       : s == Status::VACATED  ? "vacated"
                                               : nullptr;
    const string number(s);
    if (dispatchUsage != nullptr)
        dispatchUsage->update_event(1, name != nullptr ? name : number.chars(), now);
}

Status *StartdStep::send_acct_totals() {
    Startd *d = Startd::theStartd;
    if (d == nullptr || isTerminated() || dispatchUsage == nullptr) return nullptr;
    // The usage file is written before the destination is known, so it is also brought up to date
    // when no schedd or status object is found below.
    if (dispatchUsage->usageFile() != nullptr) dispatchUsage->usageFile()->fileWrite(*dispatchUsage);
    const char *local = d->localMachine() != nullptr ? d->localMachine()->name().chars() : "";
    Status *mine = machineStatus(local);
    if (hierarchical()) {
        if (mine == nullptr) return nullptr;
        // The caller uses the result after it has released the step lock, so it gets a new Status
        // with a duplicate of the usage, and must delete it.
        Status *acct = new Status();
        *acct = *mine;
        acct->dispatchUsage(dispatchUsage->dup());
        return acct;
    }
    const string host = scheddHost();
    // An empty host is not looked up and ends in the same message as an unknown one.
    CvMachine *schedd = host.empty() ? nullptr : Startd::machineNamed(host.chars());
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", id().chars(),
                 host.chars());
        return nullptr;
    }
    if (mine == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id().chars(), local);
        return nullptr;
    }
    // Unlike the hierarchical case, only the state and the usage are carried over, not the whole
    // status.
    Status *copy = new Status();
    copy->state(mine->state());
    copy->dispatchUsage(dispatchUsage->dup());
    AcctUpdateCommand *tx = new AcctUpdateCommand(id(), copy);
    d->queueSchedd(host.chars(), tx, nullptr, scheddLane());
    return nullptr;
}
