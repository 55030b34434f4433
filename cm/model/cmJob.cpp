// cmJob: step counting, the inactive queue and the job tree (see cmJob.h).
#include "cm/model/cmJob.h"

#include <signal.h>
#include <unistd.h>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Takes the job lock exclusively through p(); the trace before and after it shows which caller is
// waiting and which one got through.
void lock_job(cmJob *job, const char *where) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in %s\n", job->name().chars(), where);
    job->job_lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in %s\n", job->name().chars(), where);
}

void unlock_job(cmJob *job, const char *where) {
    job->job_lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in %s\n\n", job->name().chars(), where);
}

// The minimum instances and initiators of the first node of the first step.
void first_node_counts(cmJob *job, int &min_instances, int &tasks) {
    // Both counts are zeroed first, so a job without steps, or whose first step has no nodes,
    // reports 0 and 0 instead of leaving the caller's variables unset.
    min_instances = 0;
    tasks = 0;
    UiLink<Step> *sc = nullptr;
    Step *s = job->getFirstStep(sc);
    if (s == nullptr) return;
    UiLink<Node> *nc = nullptr;
    Node *n = s->getFirstNode(nc);
    if (n == nullptr) return;
    min_instances = n->minInstances();
    tasks = n->initiatorCount(0);
}

bool finished_state(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED ||
           state == Step::NOTRUN;
}

}  // namespace

cmJob::cmJob() : _inactive_time(0), _step_total(0), _active_steps(0), _receive_mark(0), _job_lock(1, 0) {}

cmJob::~cmJob() {}

double cmJob::job_new() {
    if (cm::thecm != nullptr) cm::thecm->inactiveQueue.dequeue(this);
    lock_job(this, "cmJob::job_new");
    _step_total += 1;
    _active_steps += 1;
    // The count is copied while the lock is held, so the trace and the return value give the
    // figure this call produced even if another thread changes the counter after the unlock.
    const int active = _active_steps;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        int min_instances = 0, tasks = 0;
        first_node_counts(this, min_instances, tasks);
        dprintfx(D_FULLDEBUG, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", name().chars(),
                 active, min_instances, tasks);
    }
    unlock_job(this, "cmJob::job_new");
    return active;
}

int cmJob::job_completed() {
    lock_job(this, "cmJob::job_completed");
    _active_steps -= 1;
    const int active = _active_steps;
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", name().chars(), active);
    // A negative count means more completions than job_new calls: with one active step the first
    // completion gives 0 and a second would give -1, which is raised as an exception before the
    // queue is touched.
    if (active < 0)
        cvexcept("Invalid active job count of %d for Job %s., file %s, line %d\n", active, name().chars(),
                 "cmJob", __LINE__);
    // Only the move to exactly 0 queues the job: with two active steps the first completion leaves
    // 1 and does nothing more, the second leaves 0 and enqueues. A refused enqueue is an error,
    // since the job must not already be waiting there. Without a negotiator object the enqueue is
    // skipped.
    if (active == 0) {
        if (cm::thecm != nullptr && !cm::thecm->inactiveQueue.enqueue(this))
            cvexcept("Job %s already in inactive queue., file %s, line %d\n", name().chars(), "cmJob",
                     __LINE__);
        dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", name().chars());
    }
    unlock_job(this, "cmJob::job_completed");
    return active;
}

void cmJob::job_terminated() {
    lock_job(this, "cmJob::job_terminated");
    // The total before the decrement decides: with three steps the calls see 3, 2 and 1, and only
    // the one that sees 1 takes the job apart.
    const int before = _step_total;
    _step_total -= 1;
    if (before == 1) {
        cm *p = cm::thecm;
        if (p != nullptr) {
            p->inactiveQueue.dequeue(this);
            // Keep the job alive across the tree's release: the caller (a
            // step) still holds its own reference, but the tree's may be
            // the last one the job lock's holder relies on.
            get_ref(nullptr);
            string key = id();
            if (!p->global_jobpath.dequeue(&key)) {
                dprintfx(D_ALWAYS, "Job %s, at location %x, not in jobpath queue.\n", name().chars(),
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
                // The process signals itself first, so unless SIGBUS is handled, ignored or
                // blocked it ends here; the exception below covers the case where execution goes
                // on.
                kill(getpid(), SIGBUS);
                cvexcept("Job %s not in jobpath queue, file %s, line %d\n", name().chars(), "cmJob",
                         __LINE__);
            }
            dprintfx(D_FULLDEBUG, "Job %s terminated\n", name().chars());
            // Every step of the job has ended: the job lets go of its steps.
            // Each step holds a reference on its job until it is destroyed,
            // so a job that kept its list would keep itself and all its
            // steps for good.
            UiList<Step> ended;
            while (Step *s = _steps.delete_first()) ended.insert_last(s);
            // The steps now sit in a local list, so they are released without the job lock held.
            // Those releases may drop the steps' references on this job; the one taken above keeps
            // it alive until the loop is done.
            unlock_job(this, "cmJob::job_terminated");
            while (Step *s = ended.delete_first()) s->rel_ref("cmJob::job_terminated");
            // This may destroy the job, so nothing after it may touch a member; the return also
            // skips the second unlock at the end.
            rel_ref(nullptr);
            return;
        }
        dprintfx(D_FULLDEBUG, "Job %s terminated\n", name().chars());
    }
    unlock_job(this, "cmJob::job_terminated");
}

int cmJob::forgetStep(Step *step) {
    // The step's job pointer is cleared only if the step was really in this list; a null or
    // unlisted step is left as it was and gives 0.
    if (step == nullptr || _steps.delete_elem(step) == nullptr) return 0;
    step->setJob(nullptr);
    return 1;
}

JobStep *cmJob::getFirstCoscheduleStep(UiLink<Step> *&cursor) {
    // A null cursor makes the next call start at the head of the list, so first and next share one
    // set of filters.
    cursor = nullptr;
    return getNextCoscheduleStep(cursor);
}

JobStep *cmJob::getNextCoscheduleStep(UiLink<Step> *&cursor) {
    for (Step *s = _steps.next(cursor); s != nullptr; s = _steps.next(cursor)) {
        JobStep *js = dynamic_cast<JobStep *>(s);
        if (js == nullptr || (js->stepVars()->_flags & StepVars::SV_COSCHEDULE) == 0) continue;
        cmStep *cs = dynamic_cast<cmStep *>(s);
        // The state test applies only to steps that are cmStep objects; another kind of JobStep
        // with the flag is returned whatever its state.
        if (cs != nullptr && finished_state(cs->state())) continue;
        return js;
    }
    return nullptr;
}

int cmJob::routeShared(CvStream &s, const char *fn) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", fn, name().chars(),
                 _job_lock.value());
    _job_lock.pr();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", fn, _job_lock.value());
    // The result is kept rather than returned at once, so that the read lock is given back after a
    // failed routing too.
    const int ok = route(s);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", fn, name().chars(),
                 _job_lock.value());
    _job_lock.v();
    return ok;
}

JobListingStream::~JobListingStream() { releasePlaces(); }

int JobListingStream::writeStep(CvStream &, int spec, Step *step) {
    // The reference keeps the step valid after the job lock is released, when the job may already
    // have let go of it.
    step->get_ref("JobListingStream::writeStep");
    // Nothing is written for the step here; size() records how many job bytes precede it, which is
    // where its encoding is inserted later.
    places.push_back({size(), spec, step});
    return 1;
}

void JobListingStream::releasePlaces() {
    for (Place &p : places) p.step->rel_ref("JobListingStream::writeStep");
    // Emptying the list makes a repeated call harmless: the destructor can run after routeCopied
    // without dropping the references twice.
    places.clear();
}

namespace {

// The buffers must encode under the same route flag, peer version and overrides as the real
// stream, or the copied bytes would differ from a direct routing.
void take_settings(CvStream &to, CvStream &from) {
    to.set_route_flag(from.route_flag());
    to.set_peer_version(from.peer_version());
    to.setUpdateMode(from.updateMode());
    to.setLocateElementsOverride(from.locateElementsOverride());
    to.setDeleteElementsOverride(from.deleteElementsOverride());
}

int send_bytes(CvStream &s, const char *data, size_t len) {
    return s.route_bytes(const_cast<char *>(data), static_cast<unsigned>(len));
}

}  // namespace

int cmJob::routeCopied(CvStream &s, JobListingStream &scratch, const char *fn) {
    scratch.releasePlaces();
    scratch.reset();
    take_settings(scratch, s);
    int ok = routeShared(scratch, fn);
    CvMemStream &one = scratch.step_bytes;
    size_t from = 0;
    // Job bytes and steps are interleaved by position. With places at 100 and 160 and 200 bytes in
    // all, the stream gets bytes 0 to 99, the first step, 100 to 159, the second step, then 160 to
    // 199.
    for (JobListingStream::Place &p : scratch.places) {
        if (!ok) break;
        ok = send_bytes(s, scratch.data() + from, p.at - from);
        from = p.at;
        one.reset();
        take_settings(one, s);
        // The spec goes ahead of the step's own data, and a failure of either stops the copy
        // before any of this step's bytes are sent.
        if (ok) ok = Context::route_spec(one, p.spec) && p.step->route(one);
        if (ok) ok = send_bytes(s, one.data(), one.size());
    }
    // Sends what follows the last step, or the whole job when no step was recorded.
    if (ok) ok = send_bytes(s, scratch.data() + from, scratch.size() - from);
    // Reached on failure as well, so steps that were not sent also lose their reference.
    scratch.releasePlaces();
    return ok;
}

datum *cmJob::prepareMap(RouteFlag_t flag) {
    const char *fn = "datum* cmJob::prepareMap(RouteFlag_t)";
    // Only the low 24 bits pick the name used in the messages: 0x5000012 would look up 0x12. The
    // stream below gets the full flag.
    const string tx_name(transaction_name(static_cast<int>(flag & 0xffffffu)));
    datum *out = new (std::nothrow) datum{nullptr, 0};
    if (out == nullptr) {
        dprintfx(D_ALWAYS, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n", fn,
                 tx_name.chars(), name().chars());
        return nullptr;
    }
    CvMemStream s;
    s.set_route_flag(flag);
    s.set_peer_version(194);
    const int ok = routeShared(s, fn);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.\n", fn, tx_name.chars(),
                 name().chars());
        // The datum still holds a null pointer here, so only the struct needs freeing; the partial
        // encoding belongs to the local stream.
        delete out;
        return nullptr;
    }
    *out = s.take_datum();
    return out;
}
