// The job and step store of the job queue daemon: the two trees, their
// lock, the references the trees and the finders hold, the step counters
// and the job numbers (see LmDaemon.h and ScheddStore.h).
#include <cerrno>
#include <cstdlib>
#include <set>

#include "cvapi/base/dprintf.h"
#include "schedd/completion/Heartbeat.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Name of the tree lock as the log lines below show it. The lock itself is globalScheddTreeLock,
// and it guards both the job tree and the step tree, so one hold covers a lookup in either.
const char *kTree = "globalScheddTreeLock";

// Logs the count left after a release. Zero means the wrapper is gone, which is always logged; any
// other count shows only with lock tracing. The id comes in separately because after the last
// release it can no longer be read from the job.
void log_job_release(const char *label, const string &id, int n) {
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id.chars(),
                 n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", label, id.chars(), n);
}

}  // namespace

// Orders the step tree by step id; the key is a string and not another wrapper. A wrapper without
// a step is compared by its own stepId, so it can still be found under that id.
int LmDaemon::ss_compare(void *element, void *key) {
    ScheddStep *s = static_cast<ScheddStep *>(element);
    return strcmpx(s->step ? s->step->id().chars() : s->stepId.chars(),
                   static_cast<const string *>(key)->chars());
}

// Orders the job tree by job id. A wrapper without a job compares as the empty string.
int LmDaemon::sj_compare(void *element, void *key) {
    ScheddJob *j = static_cast<ScheddJob *>(element);
    return strcmpx(j->job ? j->job->id().chars() : "", static_cast<const string *>(key)->chars());
}

// Takes the lock exclusively, as anything that adds to or removes from either tree needs. The
// values logged before and after are only a trace, since other threads may change them in between.
void LmDaemon::tree_write_lock(const char *label) {
    dprintfx(D_LOCKING, "%s: Attempting to get %s, value = %d\n", label, kTree, globalScheddTreeLock.value());
    globalScheddTreeLock.p();
    dprintfx(D_LOCKING, "%s: Got %s lock, value = %d\n", label, kTree, globalScheddTreeLock.value());
}

// Takes a share, enough for a lookup that leaves the trees as they are. Taking a reference on the
// wrapper found is allowed under it.
void LmDaemon::tree_read_lock(const char *label) {
    dprintfx(D_LOCKING, "%s: Attempting to get share of %s, value = %d\n", label, kTree,
             globalScheddTreeLock.value());
    globalScheddTreeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of %s lock, value = %d\n", label, kTree, globalScheddTreeLock.value());
}

// Ends an exclusive hold and a share alike.
void LmDaemon::tree_unlock(const char *label) {
    dprintfx(D_LOCKING, "%s: Releasing %s, value = %d\n", label, kTree, globalScheddTreeLock.value());
    globalScheddTreeLock.v();
}

// ---- under the tree lock --------------------------------------------------------

ScheddStep *LmDaemon::doFindStep(const string &stepId, const char *) {
    // The lookup and the new reference belong to one hold of the tree lock. Were the lock dropped
    // between them, a deletion could free the wrapper before it is counted. The caller gives the
    // reference back with rel_stepRef.
    BT_Path path(&scheddStepTree);
    BT_Path::Path p(0, 5);
    ScheddStep *s = static_cast<ScheddStep *>(path.locate_value(p, const_cast<string *>(&stepId)));
    if (s) s->get_stepRef("virtual ScheddStep* LmDaemon::doFindStep(const string&, const char*)");
    return s;
}

// Looks the step up by its id, so the wrapper returned may belong to a different step object with
// the same id. Callers that care compare s->step with their own step, as insertStep does.
ScheddStep *LmDaemon::doFindStep(LmStep *step, const char *) {
    if (!step) return nullptr;
    BT_Path path(&scheddStepTree);
    BT_Path::Path p(0, 5);
    string id = step->id();
    ScheddStep *s = static_cast<ScheddStep *>(path.locate_value(p, &id));
    if (s) s->get_stepRef("virtual ScheddStep* LmDaemon::doFindStep(LmStep*, const char*)");
    return s;
}

// Finds or creates the wrapper and needs the exclusive lock. The one reference taken here belongs
// to the tree and is taken only on creation; the caller gets none of its own, unlike with
// doFindStep. A caller that uses the wrapper after the unlock must take one first.
ScheddStep *LmDaemon::doGetStep(LmStep *step, const char *) {
    BT_Path path(&scheddStepTree);
    BT_Path::Path p(0, 5);
    string id = step->id();
    ScheddStep *s = static_cast<ScheddStep *>(path.locate_value(p, &id));
    if (s) return s;
    s = new ScheddStep(step);
    // The failed lookup left p at the place for this id, so nothing may change the step tree
    // between locate_value and this call.
    path.insert_element(p, s);
    // Goes through doFindJob because the tree lock is already held here. That call also counts a
    // reference on the job wrapper for this link. The link stays null when the step has no job or
    // its job is not in the tree.
    s->job = step->job() ? doFindJob(step->job()->id()) : nullptr;
    s->get_stepRef("virtual ScheddStep* LmDaemon::doGetStep(LmStep*, const char*)");
    return s;
}

// Returns the wrapper with a reference added for the caller, or null when no job has that id. The
// caller must release it.
ScheddJob *LmDaemon::doFindJob(const string &jobId) {
    BT_Path path(&scheddJobTree);
    BT_Path::Path p(0, 5);
    ScheddJob *j = static_cast<ScheddJob *>(path.locate_value(p, const_cast<string *>(&jobId)));
    if (j) {
        int n = j->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
                 "virtual ScheddJob* LmDaemon::doFindJob(string&)", jobId.chars(), n);
    }
    return j;
}

// Finds or creates the job wrapper under the exclusive lock. As in doGetStep, the reference
// counted here is the tree's and not the caller's, which is why insertJob takes another before it
// unlocks.
ScheddJob *LmDaemon::doGetJob(LmJob *job) {
    BT_Path path(&scheddJobTree);
    BT_Path::Path p(0, 5);
    string id = job->id();
    ScheddJob *j = static_cast<ScheddJob *>(path.locate_value(p, &id));
    if (j) return j;
    j = new ScheddJob(job);
    // Reached only for a new wrapper, so asking again for a stored job does not start a second
    // heartbeat.
    startHeartbeat(j);
    path.insert_element(p, j);
    int n = j->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* LmDaemon::doGetJob(LmJob*)", id.chars(), n);
    return j;
}

// Takes the job and its steps out of both trees and drops the references the trees held. It needs
// the exclusive lock. A wrapper that somebody else still references lives on outside the tree
// until that reference is released.
void LmDaemon::doDeleteJob(Job *job) {
    static const char *const label = "virtual void LmDaemon::doDeleteJob(Job*)";
    BT_Path jpath(&scheddJobTree);
    BT_Path::Path jp(0, 5);
    // A copy, since the release at the end may free the job while the log line still needs the id.
    string id = job->id();
    ScheddJob *j = static_cast<ScheddJob *>(jpath.locate_value(jp, &id));
    if (!j) return;
    BT_Path spath(&scheddStepTree);
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        BT_Path::Path sp(0, 5);
        string sid = st->id();
        ScheddStep *s = static_cast<ScheddStep *>(spath.locate_value(sp, &sid));
        // Only the wrapper of this very step: a step of another job that
        // shares the id stays.
        if (s && s->step == st) {
            // Removes the element at the place sp was just set to, so each step is located with a
            // fresh path before its deletion. The tree entry goes first and the reference after
            // it, so the tree never points at a freed wrapper.
            spath.delete_element(sp);
            s->rel_stepRef(label);
        }
    }
    // Sets jp again right before the deletion, which works on the place the path holds.
    jpath.locate_value(jp, &id);
    jpath.delete_element(jp);
    int n = j->rel_ref(nullptr);
    log_job_release(label, id, n);
}

// ---- public forms ---------------------------------------------------------------

ScheddStep *LmDaemon::findStep(const string &stepId, const char *label) {
    tree_read_lock(label);
    ScheddStep *s = doFindStep(stepId, label);
    tree_unlock(label);
    return s;
}

ScheddStep *LmDaemon::findStep(LmStep *step, const char *label) {
    tree_read_lock(label);
    ScheddStep *s = doFindStep(step, label);
    tree_unlock(label);
    return s;
}

// Returns the stored or new wrapper without a reference for the caller, in contrast to both
// findStep forms.
ScheddStep *LmDaemon::getStep(LmStep *step, const char *label) {
    tree_write_lock(label);
    ScheddStep *s = doGetStep(step, label);
    tree_unlock(label);
    return s;
}

ScheddJob *LmDaemon::findJob(const string &jobId) {
    // A lookup and a reference: a share of the lock is enough.
    tree_read_lock("LmDaemon::findJob");
    ScheddJob *j = doFindJob(jobId);
    tree_unlock("LmDaemon::findJob");
    return j;
}

// Files a job with all its steps, or none of them: returns 0 when filed and 1 when refused. The
// checks and the job's entry happen under one exclusive hold, so two threads cannot both enter the
// same job id. The steps follow after the unlock, because insertStep takes the lock itself.
int LmDaemon::insertJob(LmJob *job, int restored) {
    static const char *const label = "int LmDaemon::insertJob(LmJob*, int)";
    if (job == nullptr) return 1;
    // A job whose steps share an id cannot be kept: one step would hide the
    // other in the step tree.
    std::set<std::string> ids;
    UiLink<Step> *c;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        if (!ids.insert(std::string(st->id().chars())).second) {
            dprintfx(D_ALWAYS, "insertJob: Job %s holds step id %s more than once; the job is refused.\n",
                     job->id().chars(), st->id().chars());
            return 1;
        }
    }
    tree_write_lock("LmDaemon::insertJob");
    ScheddJob *found = doFindJob(job->id());
    if (found) {
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().chars());
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the release may free the job
        string id = job->id();
        // Gives back only the reference doFindJob just added; the job stored earlier keeps its
        // place.
        int n = found->rel_ref(nullptr);
        log_job_release(label, id, n);
        tree_unlock("LmDaemon::insertJob");
        return 1;
    }
    // A step id that another job's step holds already: refused as well.
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        ScheddStep *other = doFindStep(st->id(), label);
        if (other) {
            // Only the existence of the wrapper matters here, so its reference is returned at
            // once.
            other->rel_stepRef(label);
            dprintfx(D_ALWAYS, "insertJob: Step %s of job %s is held by another job; the job is refused.\n",
                     st->id().chars(), job->id().chars());
            tree_unlock("LmDaemon::insertJob");
            return 1;
        }
    }
    ScheddJob *sj = doGetJob(job);
    // A job whose steps all arrive ended leaves the store in a thread of its
    // own: the job and its wrapper stay while the steps are filed here.
    sj->get_ref(label);
    job->get_ref(label);
    tree_unlock("LmDaemon::insertJob");
    int rc = 0;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        if (ls == nullptr || insertStep(ls, restored) == nullptr) {
            // Another insertion raced in with one of the ids: undo this job.
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", st->id().chars());
            // Takes out the job and the steps filed so far. The step that failed is left alone if
            // its id belongs to another step object, since doDeleteJob compares the objects.
            deleteJob(job);
            rc = 1;
            break;
        }
    }
    // These two references kept both objects valid through the loop, even after deleteJob dropped
    // those of the trees.
    schedd_release_job(sj, label);
    job->rel_ref(label);
    return rc;
}

// Files one step and returns null if its id is taken. The first lookup needs only a share, but
// another thread may insert the id before the exclusive lock is held. So doGetStep looks again,
// and the comparison of s->step tells whose step won.
ScheddStep *LmDaemon::insertStep(LmStep *step, int restored) {
    static const char *const label = "ScheddStep* LmDaemon::insertStep(LmStep*, int)";
    ScheddStep *s = findStep(step, label);
    if (s) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().chars());
        s->rel_stepRef(label);
        return nullptr;
    }
    tree_write_lock(label);
    s = doGetStep(step, label);
    // Held while it is filed: a step that arrives ended may leave the store
    // in the job-end thread before this returns.
    s->get_stepRef(label);
    tree_unlock(label);
    if (s->step != step) {  // another thread's step of that id
        s->rel_stepRef(label);
        return nullptr;
    }
    if (restored) s->flags |= ScheddStep::RESTORED;
    // The step's own lock spans both calls, so a thread that waits for it sees the step only after
    // it is queued and synced.
    s->Lock(label);
    enqueueStep(s);
    syncNewStep(s);
    dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", step->id().chars(),
             s->display_ref());
    s->UnLock(label);
    s->rel_stepRef(label);
    // Not null tells the step was filed; it may have left the store since.
    return s;
}

// Stops the heartbeat and then removes the job from the trees. The lock is free between findJob
// and the removal, so another thread may delete the job first; doDeleteJob looks it up again and
// does nothing if it is gone.
void LmDaemon::deleteJob(Job *job) {
    if (!job) return;
    ScheddJob *j = findJob(job->id());
    if (j) {
        // A thread may hold the wrapper a while yet: the job it beats for
        // is gone from now on.
        stopHeartbeat(j);
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the release may free the job
        string id = job->id();
        int n = j->rel_ref(nullptr);
        log_job_release("void LmDaemon::deleteJob(Job*)", id, n);
    }
    tree_write_lock("LmDaemon::deleteJob");
    doDeleteJob(job);
    tree_unlock("LmDaemon::deleteJob");
}

// Returns a new job number, or -1 when there is no job queue. The sizes are read before and after
// only when spool tracing is on.
int LmDaemon::createCluster() {
    static const char *const label = "int LmDaemon::createCluster()";
    const bool spool = dprintf_flag_is_set(D_SPOOL);
    long long d0 = 0, f0 = 0;
    if (spool && jobQueue) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", "Generate ClusterID");
        d0 = jobQueue->dataSize();
        f0 = jobQueue->fileSize();
    }
    // The job queue gives each number once under its own lock; the tree
    // lock is not held while the counter may wait for the disk.
    int n = jobQueue ? jobQueue->getCluster() : -1;
    if (spool && jobQueue) {
        long long d1 = jobQueue->dataSize(), f1 = jobQueue->fileSize();
        dprintfx(D_SPOOL,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 label, "Generate ClusterID", d1 - d0, d1, f1 - f0, f1);
    }
    return n;
}

// ---- step counters ------------------------------------------------------------

namespace {}  // namespace

// Maps a step state to its index in stepCounters. A state without a counter gives -1, which must
// be tested before it is used as an index.
int cv_step_counter_of(int state) {
    switch (state) {
        case Step::IDLE:
            return LmDaemon::C_IDLE;
        case Step::PENDING:
            return LmDaemon::C_PENDING;
        case Step::STARTING:
            return LmDaemon::C_STARTING;
        case Step::RUNNING:
            return LmDaemon::C_RUNNING;
        case Step::REMOVE_PENDING:
            return LmDaemon::C_REMOVE_PENDING;
        case Step::COMPLETED:
            return LmDaemon::C_COMPLETED;
        case Step::REMOVED:
            return LmDaemon::C_REMOVED;
        case Step::NOTRUN:
            return LmDaemon::C_NOTRUN;
        case Step::UNEXPANDED:
            return LmDaemon::C_UNEXPANDED;
        case Step::PREEMPTED:
            return LmDaemon::C_PREEMPTED;
        case Step::PREEMPT_PENDING:
            return LmDaemon::C_PREEMPT_PENDING;
        case Step::RESUME_PENDING:
            return LmDaemon::C_RESUME_PENDING;
        default:
            return -1;
    }
}

namespace {

// Tells whether a step adds to the held counter: its hold type must be 1 or 2 and its state one of
// the six below. A completed or removed step is not counted as held, even if its hold type is
// still set.
bool counts_as_held(Step *step, int state) {
    LmStep *ls = dynamic_cast<LmStep *>(step);
    if (!ls) return false;
    int ht = ls->holdType();
    if (ht != 1 && ht != 2) return false;
    return state == Step::IDLE || state == Step::PENDING || state == Step::STARTING ||
           state == Step::RUNNING || state == Step::REMOVE_PENDING || state == Step::UNEXPANDED;
}

int state_of(Step *step) {
    LmStep *ls = dynamic_cast<LmStep *>(step);
    return ls ? ls->state() : -1;
}

}  // namespace

// Adds the step to the counters and never subtracts. A held step counts twice: an idle one with
// hold type 1 raises both C_IDLE and C_HELD, so the sum of all counters may exceed the number of
// steps.
void LmDaemon::setStepCounts(Step *step) {
    static const char *const label = "LmDaemon::setStepCounts";
    int state = state_of(step);
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    int c = cv_step_counter_of(state);
    if (c >= 0) ++stepCounters[c];
    if (counts_as_held(step, state)) ++stepCounters[C_HELD];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
}

// Reads one counter under a share of count_lock. The argument is used as an index directly, so it
// must be a real counter and not the -1 of cv_step_counter_of.
int LmDaemon::stepCount(Counter c) {
    count_lock.pr();
    int n = stepCounters[c];
    count_lock.v();
    return n;
}

// The count holds for the moment of the lock; jobs may come or go before the caller uses it.
int LmDaemon::jobCount() {
    globalScheddTreeLock.pr();
    int n = scheddJobTree.count();
    globalScheddTreeLock.v();
    return n;
}

int LmDaemon::stepTreeCount() {
    globalScheddTreeLock.pr();
    int n = scheddStepTree.count();
    globalScheddTreeLock.v();
    return n;
}

// ---- a step written to the job queue ------------------------------------------

int LmDaemon::writeStepToQueue(ScheddStep *step, const char *fn) {
    const bool spool = dprintf_flag_is_set(D_SPOOL);
    long long d0 = 0, f0 = 0;
    if (spool) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", step->stepId.chars());
        d0 = jobQueue->dataSize();
        f0 = jobQueue->fileSize();
    }
    int rc = jobQueue->updateAlone(*step->step);
    // Saved at once, because the size queries and the log calls below may overwrite it.
    const int err = errno;
    if (spool) {
        long long d1 = jobQueue->dataSize(), f1 = jobQueue->fileSize();
        dprintfx(D_SPOOL,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, step->stepId.chars(), d1 - d0, d1, f1 - f0, f1);
    }
    errno = err;
    return rc;
}

// Returns 0 when there is no queue or no step, as nothing has to be written then. A negative
// result is a failed write, and errno still holds its cause.
int LmDaemon::storeStep(ScheddStep *step, const char *fn) {
    if (!jobQueue || !step->step) return 0;
    int rc = writeStepToQueue(step, fn);
    const int err = errno;
    if (rc < 0) dprintfx(D_ALWAYS, "%s: Cannot update step %s in the job queue.\n", fn, step->stepId.chars());
    errno = err;  // the caller may report the cause
    return rc;
}

// ---- start-up examination ------------------------------------------------------
