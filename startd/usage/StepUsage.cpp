// Step usage: each step's starter and job usage kept current from the
// process table. One walk of /proc serves every step of a refresh; a step
// is computed at most once per pass (flag 0x10), from its starter's entry,
// and a step whose starter is not in the snapshot keeps its usage.
//
// Lock order: the starter table's lock only while the step list is
// copied; then the process table's lock; then one step lock at a time.
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "startd/core/Startd.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/usage/ProcessTable.h"

namespace {

const char *const kWalkFailed =
    "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n";

// -1, 0, 1 as a's job user time is below, equal to or above b's.
int compare_user(const Rusage &a, const Rusage &b) {
    if (a.utime_sec != b.utime_sec) return a.utime_sec < b.utime_sec ? -1 : 1;
    if (a.utime_usec != b.utime_usec) return a.utime_usec < b.utime_usec ? -1 : 1;
    return 0;
}

}  // namespace

void StartdStep::calc_job_usage(int kind, const char *name, ProcessTableEntry *starter) {
    if (Flags & FLAG_TERMINATE_REQUESTED) return;
    Startd *d = Startd::theStartd;
    if (d == nullptr || dispatchUsage == nullptr) return;
    Rusage starter_usage, job_usage;
    starter_usage.zero();
    job_usage.zero();
    dprintfx(D_ACCOUNT_DETAIL, "STARTD: collecting job usage for %s\n", id().chars());
    d->starterTable().processTable().collect_job_usage(starter, &starter_usage, &job_usage);
    dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL,
             "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n "
             "job stime = "
             "%d.%06d, utime = %d.%06d\n",
             id().chars(), StarterPid.load(), (int)starter_usage.stime_sec, (int)starter_usage.stime_usec,
             (int)starter_usage.utime_sec, (int)starter_usage.utime_usec, (int)job_usage.stime_sec,
             (int)job_usage.stime_usec, (int)job_usage.utime_sec, (int)job_usage.utime_usec);
    dispatchUsage->update_usage(kind, name, &starter_usage, &job_usage);
}

int StarterTable::calc_job_usage(int kind, const char *name) {
    std::vector<StartdStep *> steps = snapshot("StarterTable::calc_job_usage");
    auto release = [&] {
        for (StartdStep *s : steps) s->relJobRef("StarterTable::calc_job_usage");
    };
    CV_WRITE_LOCK(process_table.lock, "process table");
    if (!process_table.walk_tree()) {
        dprintfx(D_ALWAYS, "%s", kWalkFailed);
        CV_UNLOCK(process_table.lock, "process table");
        release();
        return -1;
    }
    for (ProcessTableEntry *e = process_table.begin(); e != process_table.end(); ++e) {
        for (StartdStep *s : steps) {
            int matched = 0;
            CV_STEP_WRITE_LOCK(s);
            if (!(s->Flags & StartdStep::FLAG_USAGE_COLLECTED) && s->StarterPid > 0 &&
                (unsigned)s->StarterPid == e->pid) {
                s->calc_job_usage(kind, name, e);
                s->Flags |= StartdStep::FLAG_USAGE_COLLECTED;
                matched = 1;
            }
            CV_STEP_UNLOCK(s);
            if (matched) break;
        }
    }
    process_table.freeNodes();
    CV_UNLOCK(process_table.lock, "process table");
    for (StartdStep *s : steps) {
        CV_STEP_WRITE_LOCK(s);
        if (s->StarterPid > 0) s->Flags &= ~StartdStep::FLAG_USAGE_COLLECTED;
        CV_STEP_UNLOCK(s);
    }
    release();
    return 0;
}

int StarterTable::calc_job_usage(StartdStep *step, int kind, const char *name) {
    CV_WRITE_LOCK(process_table.lock, "process table");
    if (!process_table.walk_tree()) {
        dprintfx(D_ALWAYS, "%s", kWalkFailed);
        CV_UNLOCK(process_table.lock, "process table");
        return -1;
    }
    CV_STEP_WRITE_LOCK(step);
    for (ProcessTableEntry *e = process_table.begin(); e != process_table.end(); ++e) {
        if (step->StarterPid > 0 && (unsigned)step->StarterPid == e->pid) {
            step->calc_job_usage(kind, name, e);
            break;
        }
    }
    CV_STEP_UNLOCK(step);
    process_table.freeNodes();
    CV_UNLOCK(process_table.lock, "process table");
    return 0;
}

void StarterTable::job_usage(int kind, const char *name) {
    if (count() < 1 || !Startd::detailAccounting()) return;
    if (calc_job_usage(kind, name) < 0)
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

int StartdStep::save_usage() {
    if (dispatchUsage == nullptr) return 0;
    if (savedUsage == nullptr) savedUsage = new DispatchUsage();
    savedUsage->starterUsage() = dispatchUsage->starterUsage();
    savedUsage->jobUsage() = dispatchUsage->jobUsage();
    return 0;
}

void StartdStep::set_best_usage() {
    if (dispatchUsage == nullptr) return;
    if (savedUsage != nullptr && compare_user(savedUsage->jobUsage(), dispatchUsage->jobUsage()) > 0) {
        dispatchUsage->jobUsage() = savedUsage->jobUsage();
        dispatchUsage->starterUsage() = savedUsage->starterUsage();
    }
    if (compare_user(usageRecord2, dispatchUsage->jobUsage()) > 0) {
        dispatchUsage->jobUsage() = usageRecord2;
        dispatchUsage->starterUsage() = usageRecord3;
    }
}
