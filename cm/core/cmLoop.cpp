// The negotiator loop: one scheduling pass at least every
// Max_CM_cycle_delay seconds, and on request no sooner than
// Min_CM_cycle_delay seconds after the previous pass (unless immediate or
// fast-path steps wait, or the default negotiation's cycle started
// something: it runs again at once). Transaction threads never change the step queues
// for step reports: they queue a pending status update, which this thread
// applies under the "Update Queues lock" before each pass.
//
// Lock order in processPendingWork: "new_jobs_list" and
// "pending_status_update_lock" only briefly to read counts; then "Update
// Queues lock" (write); inside it the job-start collection's lock
// (BACKFILL), and inside that, briefly, "pending_status_update_lock".
#include <atomic>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"

void cm::negotiateThread(void *process) {
    // Every thread of the process works with the configuration lock held
    // shared; the loop gives it up around a reconfiguration.
    CV_READ_LOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
    static_cast<cm *>(process)->startNegotiations();
}

void cm::postCycleEvent() {
    cycle_event.lock();
    if (!cycle_event.posted()) cycle_event.do_post(1);
    cycle_event.unlock();
}

void cm::rearmCycleEvent() {
    cycle_event.lock();
    if (!cycle_event.posted()) cycle_event.do_post(0);
    cycle_event.reset();
    cycle_event.unlock();
}

// Pending work applied on request while passes do not run on their own
// (maximum cycle delay below 1). The callers of tapNegotiatorThread are
// transaction destructors and handlers at their end, and may still hold
// locks that order after the "Update Queues lock" (a step's, a machine's,
// "pending_status_update_lock", even the "Update Queues lock" itself):
// applying the work in their thread could deadlock. So the work is handed
// to one short-lived thread that holds nothing else; requests that arrive
// while it runs make it go round once more, and never start a second one.
namespace {

std::atomic<int> g_work_requested(0);
std::atomic<int> g_worker_running(0);

void pending_work_thread(void *process) {
    cm *p = static_cast<cm *>(process);
    for (;;) {
        CV_READ_LOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
        g_work_requested.store(0);
        p->processPendingWork();
        CV_UNLOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
        if (g_work_requested.load()) continue;
        // Nothing of the process is touched once the worker says it is gone.
        g_worker_running.store(0);
        // A request that came in between the test and the store above
        // finds the worker gone and would start none: take it over.
        if (g_work_requested.load() && g_worker_running.exchange(1) == 0) continue;
        break;
    }
}

}  // namespace

void cm::applyPendingWorkSoon() {
    g_work_requested.store(1);
    if (g_worker_running.exchange(1) != 0) return;
    int rc = Thread::start(Thread::default_attrs, pending_work_thread, this, Thread::START_WITH_CONTROL,
                           "pendingWorkThread");
    if (rc < 0) {
        // No thread: the work waits for the next pass of the loop.
        g_worker_running.store(0);
        dprintfx(D_ALWAYS, "Cannot start a thread to apply pending work. rc = %d.\n", rc);
    }
}

int cm::pendingWorkActive() { return g_worker_running.load() || g_work_requested.load(); }

void cm::tapNegotiatorThread() {
    cm *p = thecm;
    if (!p || !p->cycle_requested.exchange(0)) return;
    dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (p->Max_CM_cycle_delay < 1)
        p->applyPendingWorkSoon();
    else
        p->postCycleEvent();
}

// Waits on the cycle event without the configuration lock, so that a
// reread (which takes it exclusively) never waits for an idle loop.
static int wait_for_cycle(Event &e) {
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    int code = e.wait();
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    return code;
}

void cm::startNegotiations() {
    Timer timer;
    time_t last_orphan_check = 0;
    for (;;) {
        // 1. top of the loop
        int M = Max_CM_cycle_delay;
        if (M != 0) {
            performPendingReconfig();
            dprintfx(D_NEGOTIATE, "Dispatching.\n");
        } else {
            wait_for_cycle(cycle_event);
            rearmCycleEvent();
            dprintfx(D_NEGOTIATE, "Dispatching.\n");
        }

        // 2. orphan check
        time_t start = time(nullptr);
        if (start - last_orphan_check >= M) {
            last_orphan_check = start;
            check_orphan();
        }

        // 3., 4. pending work, then one pass. Fast-path steps that arrive
        // after this point interrupt the pass; those taken in now are
        // dispatched by its fast-path queue.
        fastpath_interrupt = 0;
        negotiate_again = 0;
        processPendingWork();
        if (_scheduler) _scheduler->do_dispatching();

        // A default negotiation that started something asks for the next
        // cycle at once: its request is taken here, not left to the
        // minimum-delay wait below.
        if (negotiate_again) {
            negotiate_again = 0;
            // With passes only on request the top of the loop takes it.
            if (Max_CM_cycle_delay != 0) rearmCycleEvent();
            continue;
        }

        // 5.
        M = Max_CM_cycle_delay;
        if (M <= 0) continue;

        // 6. wait for the rest of the maximum delay
        time_t end = time(nullptr);
        long remaining = M - (end - start);
        if (remaining > Min_CM_cycle_delay) {
            dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n",
                     static_cast<int>(remaining));
            if (timer.enable(remaining * 1000, cycle_event) <= 0) continue;
            int code = wait_for_cycle(cycle_event);
            timer.cancel();
            rearmCycleEvent();
            dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", code ? "was interrupted" : "timed out");
            if (code == 0) continue;
        }

        // 7. inner wait: a request arrived, or the rest is short
        for (;;) {
            processPendingWork();
            performPendingReconfig();
            if (immediate_steps_list.size() > 0) break;
            if (fastpath_arrived) {
                fastpath_arrived = 0;
                break;
            }
            long wait = Min_CM_cycle_delay - (time(nullptr) - end);
            dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", static_cast<int>(wait));
            if (wait <= 0 || timer.enable(wait * 1000, cycle_event) <= 0) break;
            int code = wait_for_cycle(cycle_event);
            timer.cancel();
            rearmCycleEvent();
            dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", code ? "was interrupted" : "timed out");
            if (code == 0) break;
        }
    }
}

void cm::pendingStatusUpdate(cmStep *step, AllCommands code) {
    CV_WRITE_LOCK(pending_status_update_lock, "pending_status_update_lock");
    // Updates of fast-path steps are applied first.
    if (step && step->_fastpath) {
        _pending_fastpath_steps.insert(step);
        _pending_fastpath_codes.insert(code);
    } else {
        _pending_steps.insert(step);
        _pending_codes.insert(code);
    }
    CV_UNLOCK(pending_status_update_lock, "pending_status_update_lock");
}

int cm::pendingStatusUpdates() {
    CV_READ_LOCK(pending_status_update_lock, "pending_status_update_lock");
    int n = _pending_fastpath_steps.size() + _pending_steps.size();
    CV_UNLOCK(pending_status_update_lock, "pending_status_update_lock");
    return n;
}

void cm::takeNewJobs(Vector<cmJob *> &batch) {
    CV_WRITE_LOCK(new_jobs_list_lock, "new_jobs_list");
    for (int i = 0; i < new_jobs_list.size(); ++i) batch.insert(new_jobs_list[i]);
    new_jobs_list.clear();
    CV_UNLOCK(new_jobs_list_lock, "new_jobs_list");
}

void cm::processPendingWork() {
    CV_READ_LOCK(new_jobs_list_lock, "new_jobs_list");
    int jobs = new_jobs_list.size();
    CV_UNLOCK(new_jobs_list_lock, "new_jobs_list");
    int updates = pendingStatusUpdates();
    if (jobs == 0 && updates == 0) return;

    const char *fn = "void cm::processPendingWork()";
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);

    if (updates > 0) {
        JobStartPreemptCollection *c = nullptr;
        if (_scheduler && _scheduler->kind() == Scheduler::BACKFILL) {
            c = JobStartPreemptCollection::theInstance();
            CV_WRITE_LOCK(c->lock(), "JobStartPreemptCollection");
        }
        processPendingStatusUpdates();
        if (c) CV_UNLOCK(c->lock(), "JobStartPreemptCollection");
    }
    if (jobs > 0 && _scheduler) _scheduler->processNewJobs(nullptr);

    update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

int cm::processPendingStatusUpdates() {
    SimpleVector<cmStep *> steps(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    CV_WRITE_LOCK(pending_status_update_lock, "pending_status_update_lock");
    for (int i = 0; i < _pending_fastpath_steps.size(); ++i) {
        steps.insert(_pending_fastpath_steps[i]);
        codes.insert(_pending_fastpath_codes[i]);
    }
    for (int i = 0; i < _pending_steps.size(); ++i) {
        steps.insert(_pending_steps[i]);
        codes.insert(_pending_codes[i]);
    }
    _pending_fastpath_steps.clear();
    _pending_fastpath_codes.clear();
    _pending_steps.clear();
    _pending_codes.clear();
    CV_UNLOCK(pending_status_update_lock, "pending_status_update_lock");

    for (int i = 0; i < steps.size(); ++i) processPendingStatusUpdate(steps[i], codes[i]);
    return steps.size();
}

namespace {

// The reports a pass may file between two of its steps: a start and a
// completion move a step that is not waiting out of the way of the pass.
// A vacated, rejected or preempted step would wait again (and could be
// placed a second time in the same pass); a removal may be a whole job's.
bool filed_during_pass(cm::AllCommands code) { return code == 9 || code == 10; }

// Moves out of `steps`/`codes` (in order) the reports the pass may file,
// into `take_steps`/`take_codes`. A step with a report that stays keeps
// every later report of it in place, so that its reports are applied in
// the order they came.
void split_reports(SimpleVector<cmStep *> &steps, SimpleVector<cm::AllCommands> &codes,
                   SimpleVector<cmStep *> &take_steps, SimpleVector<cm::AllCommands> &take_codes,
                   SimpleVector<cmStep *> &kept) {
    SimpleVector<cmStep *> stay_steps(0, 5);
    SimpleVector<cm::AllCommands> stay_codes(0, 5);
    for (int i = 0; i < steps.size(); ++i) {
        cmStep *s = steps[i];
        bool behind = false;
        for (int k = 0; k < kept.size() && !behind; ++k) behind = kept[k] == s;
        if (!behind && filed_during_pass(codes[i])) {
            take_steps.insert(s);
            take_codes.insert(codes[i]);
        } else {
            stay_steps.insert(s);
            stay_codes.insert(codes[i]);
            if (!behind) kept.insert(s);
        }
    }
    steps.clear();
    codes.clear();
    for (int i = 0; i < stay_steps.size(); ++i) {
        steps.insert(stay_steps[i]);
        codes.insert(stay_codes[i]);
    }
}

}  // namespace

int cm::fileReportsDuringPass() {
    if (pendingStatusUpdates() == 0) return 0;
    SimpleVector<cmStep *> steps(0, 5), kept(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    CV_WRITE_LOCK(pending_status_update_lock, "pending_status_update_lock");
    split_reports(_pending_fastpath_steps, _pending_fastpath_codes, steps, codes, kept);
    split_reports(_pending_steps, _pending_codes, steps, codes, kept);
    CV_UNLOCK(pending_status_update_lock, "pending_status_update_lock");
    if (steps.size() == 0) return 0;

    dprintfx(D_NEGOTIATE, "Filing %d step reports during the scheduling pass.\n", steps.size());
    JobStartPreemptCollection *c = nullptr;
    if (_scheduler && _scheduler->kind() == Scheduler::BACKFILL) {
        c = JobStartPreemptCollection::theInstance();
        CV_WRITE_LOCK(c->lock(), "JobStartPreemptCollection");
    }
    // What a step takes or gives back now changes the real amounts and V0
    // only: the later spaces of the pass's timeline already hold each
    // running step until its planned end and no longer after it, and
    // would count a completion twice.
    VirtualSpaceTable &vs = virtual_spaces();
    const int first = vs.rangeFirst, last = vs.rangeLast;
    vs.rangeFirst = 0;
    vs.rangeLast = 0;
    for (int i = 0; i < steps.size(); ++i) processPendingStatusUpdate(steps[i], codes[i]);
    vs.rangeFirst = first;
    vs.rangeLast = last;
    if (c) CV_UNLOCK(c->lock(), "JobStartPreemptCollection");
    return steps.size();
}

void cm::processPendingStatusUpdate(cmStep *step, AllCommands code) {
    switch (code) {
        case 8:
            JobRemovedCommand::do_work(step);
            break;
        case 9:
            JobStartedCommand::do_work(step);
            break;
        case 10:
            JobCompletedCommand::do_work(step);
            break;
        case 11:
            JobRejectedCommand::do_work(step);
            break;
        case 12:
            JobVacatedCommand::do_work(step);
            break;
        case 98:
            JobPreemptedInboundTransaction::do_work(step);
            break;
        case 99:
            JobResumedInboundTransaction::do_work(step);
            break;
        case 114:
            JobStartingInboundTransaction::do_work(step);
            break;
        default:
            dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n", code,
                     step ? step->id().chars() : "");
            break;
    }
    if (step) step->rel_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}
