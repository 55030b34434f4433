// Store wrappers (see ScheddStore.h).
#include "schedd/store/ScheddStore.h"

#include <cstdlib>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Status.h"
#include "cvapi/process/GetDceProcess.h"
#include "cvapi/process/ReturnData.h"
#include "schedd/completion/Heartbeat.h"
#include "schedd/core/LmDaemon.h"

// ---- ScheddJob ----------------------------------------------------------------

ScheddJob::ScheddJob(LmJob *j)
    : job(j),
      stepCount(j ? j->stepCount() : 0),
      completedStepCount(0),
      apiNotified(0),
      heartbeatTimer(nullptr),
      _ref_lock(1, 0),
      _refcount(0),
      _completed_lock(1, 0) {
    // The wrapper keeps the LmJob alive from here until its destructor gives this reference back.
    // The wrapper's own count starts at 0, so whoever creates one must take a reference with
    // get_ref before any rel_ref.
    if (job) job->get_ref("ScheddJob::ScheddJob(LmJob*)");
}

// The order matters: the submit host and reply port are read from the job, so its reference is
// given back last. That release may be the one that ends the LmJob.
ScheddJob::~ScheddJob() {
    destroyHeartbeat(this);
    // The notices to an interactive job's process went out on a queue of
    // its own; the process ends with the job.
    if (job && job->submitHost().length() > 0 && job->replyPort() > 0)
        cv_drop_peer_queue("API", job->submitHost(), job->replyPort());
    if (job) job->rel_ref("ScheddJob::~ScheddJob()");
    job = nullptr;
}

int ScheddJob::get_ref(const char *) {
    _ref_lock.p();
    int n = ++_refcount;
    _ref_lock.v();
    return n;
}

// The new count is kept in a local because `this` may be gone by the return. The lock is a member
// as well, so it is released before the delete. With a count of 2, the first call returns 1 and
// the second deletes the wrapper and returns 0.
int ScheddJob::rel_ref(const char *) {
    _ref_lock.p();
    int n = --_refcount;
    _ref_lock.v();
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

// Reads the count without the lock, so the answer is a snapshot that another thread may already
// have changed.
int ScheddJob::display_ref() { return _refcount; }

namespace {
const char *job_id(ScheddJob *j) { return j->job ? j->job->id().chars() : ""; }
}  // namespace

// Takes the wrapped job's object_lock exclusively. Without a job it only logs and returns, holding
// nothing; UnLock skips a null job in the same way, so the pair stays balanced.
void ScheddJob::Lock(const char *) {
    static const char *const fn = "void ScheddJob::Lock(const char*)";
    if (!job) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job exclusive at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore &l = job->object_lock();
    dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", fn, job_id(this), l.value());
    l.p();
    dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", fn, l.value());
}

void ScheddJob::ShareLock(const char *) {
    static const char *const fn = "void ScheddJob::ShareLock(const char*)";
    if (!job) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job shared at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore &l = job->object_lock();
    dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", fn, job_id(this), l.value());
    l.pr();
    dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", fn, l.value());
}

// Gives back either kind of hold: Lock's p() and ShareLock's pr() are both undone by the same v().
void ScheddJob::UnLock(const char *) {
    static const char *const fn = "void ScheddJob::UnLock(const char*)";
    if (!job) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Job at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore &l = job->object_lock();
    dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", fn, job_id(this), l.value());
    l.v();
}

// Walks the job's step list from a null cursor and read-locks each step in list order. UnLockSteps
// makes its own walk, so the list must not change in between: a step added meanwhile would be
// unlocked without having been locked, and one removed would keep its lock.
void ScheddJob::ShareLockSteps(const char *caller) {
    if (!job) return;
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c))
        cv_step_read_lock(s, caller, __LINE__);
}

void ScheddJob::UnLockSteps(const char *caller) {
    if (!job) return;
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c))
        cv_step_unlock(s, caller, __LINE__);
}

int ScheddJob::incrementCompletedCount() {
    static const char *const fn = "int ScheddJob::incrementCompletedCount()";
    dprintfx(D_LOCKING, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn,
             _completed_lock.value());
    _completed_lock.p();
    dprintfx(D_LOCKING, "%s: Got completedStepCount_lock, value = %d\n", fn, _completed_lock.value());
    // Counting and subtracting happen under one hold of the lock, so two steps ending together get
    // different answers and just one of them sees 0. With stepCount 3 and one step already
    // counted, this call makes the count 2 and returns 1. A step counted twice would bring the 0
    // too early.
    int left = stepCount - ++completedStepCount;
    dprintfx(D_LOCKING, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn,
             _completed_lock.value());
    _completed_lock.v();
    return left;
}

void ScheddJob::restoreJobToIdle() {
    static const char *const fn = "void ScheddJob::restoreJobToIdle()";
    dprintfx(D_LOCKING, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn,
             _completed_lock.value());
    _completed_lock.p();
    dprintfx(D_LOCKING, "%s: Got completedStepCount_lock, value = %d\n", fn, _completed_lock.value());
    // The countdown starts over: for a job of 3 steps the next incrementCompletedCount returns 2
    // again, whatever was counted before.
    completedStepCount = 0;
    dprintfx(D_LOCKING, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn,
             _completed_lock.value());
    _completed_lock.v();
}

void schedd_release_job(ScheddJob *job, const char *fn) {
    if (!job) return;
    // The id is copied before the release, because the release may delete the wrapper and drop its
    // hold on the LmJob, and the message below still needs the name. After this call the caller
    // must not use `job` unless it holds another reference.
    string id = job->job ? job->job->id() : string();
    int n = job->rel_ref(fn);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.chars(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.chars(), n);
}

// ---- ScheddStep ---------------------------------------------------------------

ScheddStep::ScheddStep(LmStep *s)
    : step(s),
      stepId(s ? s->id() : string()),
      job(nullptr),
      flags(0),
      rejectCount(0),
      machineIndex(-1),
      dispatchIndex(-1) {
    // A step without machine statuses keeps empty arrays until createMachineList is called for it.
    if (step && step->machineStatusCount() > 0) createMachineList();
}

// The three arrays run in parallel: index i names the same machine in each, in the order of the
// step's machine walk. A rebuild discards the old counts and the old machineIndex, so an index
// kept from before it may point to another machine. For a null step the arrays are just emptied.
void ScheddStep::createMachineList() {
    machines.clear();
    machineData.clear();
    machineCounts.clear();
    machineIndex = -1;
    if (!step) return;
    StepMachineCursor c;
    for (CvMachine *m = step->getFirstMachine(c); m != nullptr; m = step->getNextMachine(c)) {
        machines.push_back(m->name());
        // The pair holds the daemon's own machine (the library's machine
        // look-up is the daemon's directory); a machine made before the
        // daemon was is looked up by its name.
        ScheddMachine *mine = dynamic_cast<ScheddMachine *>(m);
        if (mine == nullptr && LmDaemon::theLmDaemon) mine = LmDaemon::theLmDaemon->machineNamed(m->name());
        // Pushed even when no daemon machine was found, so that the arrays stay aligned; users of
        // machineData must expect null entries.
        machineData.push_back(mine);
        machineCounts.push_back(0);
    }
}

ScheddStep::~ScheddStep() {
    // Gives back the reference on the proxy process, if one is held.
    proxy(nullptr);
    // The step belongs to the job, which may go with this release, so `step` must not be used from
    // here on.
    if (job) schedd_release_job(job, "virtual ScheddStep::~ScheddStep()");
    job = nullptr;
    machines.clear();
    machineData.clear();
    machineCounts.clear();
    delete _orders.exchange(nullptr);
}

int ScheddStep::get_stepRef(const char *label) {
    int n = get_ref(label);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", label, stepId.chars(), n);
    return n;
}

// The trace comes before the release because rel_ref may delete this object, and stepId with it.
// The caller's pointer is good afterwards only if it holds another reference.
int ScheddStep::rel_stepRef(const char *label) {
    int left = display_ref() - 1;
    dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", label, stepId.chars(), left);
    if (left == 0)
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", label,
                 stepId.chars());
    return rel_ref(label);
}

// Locks the LmStep's own step_lock, not the wrapper, so code that reaches the same step by another
// way is excluded too. The messages use stepId, the copy made at construction.
void ScheddStep::Lock(const char *) {
    static const char *const fn = "void ScheddStep::Lock(const char*)";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore &l = step->step_lock();
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, __LINE__,
             stepId.chars(), l.value());
    l.p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, l.value());
}

void ScheddStep::ShareLock(const char *) {
    static const char *const fn = "void ScheddStep::ShareLock(const char*)";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore &l = step->step_lock();
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, __LINE__,
             stepId.chars(), l.value());
    l.pr();
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", fn, l.value());
}

void ScheddStep::UnLock(const char *) {
    static const char *const fn = "void ScheddStep::UnLock(const char*)";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
        return;
    }
    Semaphore &l = step->step_lock();
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, __LINE__, stepId.chars(),
             l.value());
    l.v();
}

// Changes the held proxy without taking a lock itself; startProxy calls it under the step's write
// lock.
void ScheddStep::proxy(GetDceProcess *p) {
    static const char *const fn = "void ScheddStep::proxy(GetDceProcess*)";
    // Setting the same proxy again must do nothing: releasing first could drop the last reference
    // on the very object about to be kept.
    if (_proxy == p) return;
    if (_proxy) {
        GetDceProcess *old = _proxy;
        _proxy = nullptr;
        int n = old->rel_ref();
        dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", fn, n);
    }
    if (p) {
        int n = p->get_ref();
        dprintfx(D_LOCKING, "%s: ProxyProcess reference count incremented to %d\n", fn, n);
        _proxy = p;
    }
}

// The check for a proxy and the start of one happen under the step's write lock, so two threads
// cannot both start one. The answer is 1 for a proxy already held as well as for a new one. A null
// step, a step without a job and a job without a credential all end in -1.
int ScheddStep::startProxy() {
    static const char *const fn = "int ScheddStep::startProxy()";
    Lock(fn);
    int rc = 1;
    if (!_proxy) {
        Job *j = step ? step->job() : nullptr;
        GetDceProcess *p = (j && j->credential()) ? j->credential()->startProxy(step) : nullptr;
        if (!p) {
            dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n",
                     stepId.chars());
            rc = -1;
        } else {
            // The step takes its reference before the maker's is given back, so the count goes 1,
            // 2, 1 and does not touch 0 on the way.
            proxy(p);
            p->rel_ref();  // the maker's reference: the step holds its own
        }
    }
    UnLock(fn);
    return rc;
}

// ---- ScheddMachine ------------------------------------------------------------

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep *)) {
    // The lock is held through the whole walk, so `fn` runs under it: it should be brief and must
    // not add to or take from this machine's queue.
    _queue_lock.lock();
    UiLink<ScheddStep> *c = nullptr;
    for (ScheddStep *s = _queued.next(c); s != nullptr; s = _queued.next(c)) fn(s);
    _queue_lock.unlock();
}

void ScheddMachine::enqueueStep(ScheddStep *step) {
    // Taken before the step goes on the list, so that a dequeueStep in another thread cannot
    // release a reference that is not there yet. Nothing checks for duplicates: each insertion
    // takes its own reference.
    step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    _queue_lock.lock();
    _queued.insert_last(step);
    _queue_lock.unlock();
}

void ScheddMachine::dequeueStep(ScheddStep *step) {
    _queue_lock.lock();
    UiLink<ScheddStep> *c = nullptr;
    ScheddStep *found = _queued.delete_elem(step, c);
    _queue_lock.unlock();
    // The entry's reference is given back only when an entry was really removed, so a call for a
    // step that is not queued here leaves its count alone. It comes after the unlock because it
    // may delete the step, and that destructor can go on to release the job.
    if (found) step->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}
