// Drain, flush, resume and the ordered shutdown of the job queue daemon
// (see Drain.h).
#include "schedd/core/Drain.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Semaphore.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Moves the daemon between its drain states and carries out its final teardown. Commands served
// from a stream and commands queued inside the process end in the same LmDaemon methods, which set
// drainState, record who asked for the drain and wake contextTimer. The outbound report shares a
// small flag object with the shutdown, which waits on it before it stops the services. The
// teardown then goes in a fixed order: configuration lock, network services, timers, trees, queue
// files, instance lock.
std::string full_name(const char *cls, const char *op) {
    return std::string("virtual void ") + cls + "::" + op + "()";
}

}  // namespace

// A value outside the five states gives "Unknown", so the result is never null and can go straight
// into a trace.
const char *schedd_drain_state_name(int state) {
    switch (state) {
        case LmDaemon::DRAIN_AVAILABLE:
            return "Avail";
        case LmDaemon::DRAIN_DRAINED:
            return "Drained";
        case LmDaemon::DRAIN_DRAINING:
            return "Draining";
        case LmDaemon::DRAIN_FLUSHED:
            return "Flushed";
        case LmDaemon::DRAIN_FLUSHING:
            return "Flushing";
        default:
            return "Unknown";
    }
}

// ---- the served and local forms -------------------------------------------------

int ScheddStateInboundTransaction::commandFilter() {
    // 0 lets the transaction run and 1 refuses it.
    const CvIdentity &who = identity();
    if (schedd_peer_is_daemon(who)) return 0;
    dprintfx(
        D_ALWAYS,
        "Transaction %d from %s (%s) refused: the peer is neither a Corvane daemon nor an administrator.\n",
        transactionCode(), who.userName().chars(), who.peerAddress().chars());
    return 1;
}

void ScheddStateInboundTransaction::log_trans_start() {
    TransAction::log_trans_start();
    // The base class's hook runs before the write hold is taken, and log_trans_end gives the hold
    // back before it calls the base class. The two must stay mirrored, so that just the body runs
    // under the write hold.
    schedd_config_write_hold(full_name(_name, "log_trans_start").c_str());
}

void ScheddStateInboundTransaction::log_trans_end() {
    schedd_config_read_hold(full_name(_name, "log_trans_end").c_str());
    TransAction::log_trans_end();
}

int DrainInboundTransaction::do_command() {
    getStream()->skiprecord();
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainCommand(false);
    return 0;
}

int ResumeInboundTransaction::do_command() {
    getStream()->skiprecord();
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resumeCommand();
    return 0;
}

int FlushInboundTransaction::do_command() {
    getStream()->skiprecord();
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->flushCommand();
    return 0;
}

void ScheddStateLocalCommand::log_trans_start() {
    TransAction::log_trans_start();
    schedd_config_write_hold(full_name(_name, "log_trans_start").c_str());
}

void ScheddStateLocalCommand::log_trans_end() {
    schedd_config_read_hold(full_name(_name, "log_trans_end").c_str());
    TransAction::log_trans_end();
}

int DrainLocalScheddCommand::do_command() {
    // The true marks the drain as the daemon's own, which is what later allows
    // ResumeLocalScheddCommand to undo it.
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainCommand(true);
    return 1;
}

int ResumeLocalScheddCommand::do_command() {
    // Only a drain of the daemon's own, for a spool error that is over.
    LmDaemon *d = LmDaemon::theLmDaemon;
    // An operator's drain leaves scheddDrainedBeforeSpoolError true, so the end of a spool error
    // does not reopen a daemon that was drained on purpose. Flushed and flushing are left alone
    // too. Example: a local drain with one running step gives DRAIN_DRAINING and a false flag;
    // once spoolError is false, this test passes and the daemon becomes available.
    if (d && (d->drainState == LmDaemon::DRAIN_DRAINED || d->drainState == LmDaemon::DRAIN_DRAINING) &&
        !d->scheddDrainedBeforeSpoolError && !d->spoolError)
        d->resumeCommand();
    return 1;
}

// ---- the shutdown report --------------------------------------------------------

struct ScheddShutdownOutboundTransaction::Done {
    // Guards `done`. The waiter and the transaction each hold the object through a shared_ptr, so
    // a waiter that timed out may leave while the transaction can still signal.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

std::shared_ptr<ScheddShutdownOutboundTransaction::Done> ScheddShutdownOutboundTransaction::makeDone() {
    return std::make_shared<Done>();
}

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(std::shared_ptr<Done> done)
    : OutboundTransAction(24, STREAM), _done(std::move(done)) {
    setDestination(CV_KIND_CM);
}

// A report that is destroyed without having run still wakes the shutdown, which would otherwise
// sit out its whole time limit.
ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() { release(); }

// May run more than once for one report, for instance from do_command() and again from the
// destructor; setting the flag a second time changes nothing.
void ScheddShutdownOutboundTransaction::release() {
    if (!_done) return;
    {
        // The flag is set under the mutex so that a waiter between its test and its sleep cannot
        // miss the notification.
        std::lock_guard<std::mutex> g(_done->m);
        _done->done = true;
    }
    _done->cv.notify_all();
}

int ScheddShutdownOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    setStatus(s->endofrecord(true) ? 1 : 0);
    // Released whether or not the record went out: the waiter learns that the attempt is over, not
    // that it succeeded.
    release();
    return status();
}

// Called with the number of failures, which is ignored: the first one already drops the report and
// frees the waiter.
int ScheddShutdownOutboundTransaction::reInit(int) {
    release();
    return REINIT_DROP;
}

int ScheddShutdownOutboundTransaction::wait(const std::shared_ptr<Done> &done, int ms) {
    std::unique_lock<std::mutex> g(done->m);
    // The predicate covers a report that finished before the wait began, which returns 1 at once,
    // and wake-ups without cause. 0 means that the time ran out first.
    return done->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done->done; }) ? 1 : 0;
}

// ---- the daemon's side ------------------------------------------------------------

int LmDaemon::scheddIsIdle() {
    static const char *const fn = "LmDaemon::scheddIsIdle";
    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", fn, count_lock.value());
    count_lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", fn, count_lock.value());
    // The four counters are added under one share of the lock. Example: no running and one pending
    // step give busy = 1, so the result is 0, not idle. The answer may be out of date as soon as
    // the lock is released.
    const int busy = stepCounters[C_RUNNING] + stepCounters[C_PENDING] + stepCounters[C_STARTING] +
                     stepCounters[C_REMOVE_PENDING];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
    count_lock.v();
    return busy == 0 ? 1 : 0;
}

void LmDaemon::drainCommand(bool local) {
    dprintfx(D_PERF, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    withdrawScaleAcrossSteps();
    // With work under way the state is DRAIN_DRAINING, and checkDrainIdle() completes the change
    // later; an idle daemon is drained at once.
    drainState = scheddIsIdle() ? DRAIN_DRAINED : DRAIN_DRAINING;
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n", local ? "false" : "true");
    // True for a served command, false for the spool check's own drain. ResumeLocalScheddCommand
    // reads it to decide whether it may resume.
    scheddDrainedBeforeSpoolError = !local;
    contextTimer.wakeup();
}

void LmDaemon::withdrawScaleAcrossSteps() {
    static const char *const fn = "void LmDaemon::drainCommand(bool)";
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (c == nullptr || !c->multicluster_enabled()) return;
    CvMCluster *own = c->getMCluster();
    if (own == nullptr) return;
    // The multicluster object serves just as a test that one exists, so its reference is given
    // back at once.
    own->rel_ref(fn);
    if (!c->isScaleAcrossMain()) return;
    // The steps that are not under way leave every local cluster: the
    // steps first (with a reference each), then each under its lock.
    std::vector<ScheddStep *> steps;
    // The tree lock is held just while the steps are collected, so no step lock is waited for
    // under it. The reference keeps each step alive if it leaves the tree before its turn comes.
    tree_read_lock(fn);
    BT_Path bp(&scheddStepTree);
    BT_Path::Path p(0, 5);
    for (void *e = bp.locate_first(p); e != nullptr; e = bp.locate_next(p)) {
        ScheddStep *s = static_cast<ScheddStep *>(e);
        s->get_stepRef(fn);
        steps.push_back(s);
    }
    tree_unlock(fn);
    for (ScheddStep *s : steps) {
        s->Lock(fn);
        LmStep *st = s->step;
        // -1 stands for an entry without a step; the null test below leaves such an entry out.
        const int state = st != nullptr ? st->state() : -1;
        // "Active" here means "leave alone": besides the steps under way it takes in those already
        // over. Example: a COMPLETED scale-across step is skipped, while one in a state not listed
        // here is withdrawn.
        const bool active = state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
                            state == Step::COMPLETE_PENDING || state == Step::REJECT_PENDING ||
                            state == Step::REMOVE_PENDING || state == Step::VACATE_PENDING ||
                            state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED ||
                            state == Step::NOTQUEUED;
        if (st != nullptr && (st->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) && !active) {
            dprintfx(D_SCHEDD, "Remove scale-across step %s from all local clusters.\n", s->stepId.chars());
            // The clusters are told before the step's own list of them is emptied.
            tellClusterCMs(s, Step::REMOVED);
            st->removeAllStepClusters();
        }
        // The lock goes before the reference, since releasing the last reference may end the step
        // that holds the lock.
        s->UnLock(fn);
        s->rel_stepRef(fn);
    }
}

void LmDaemon::flushCommand() {
    dprintfx(D_PERF, "@@@ FlushSchedd\n");
    dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is flushing.\n");
    // Unlike a drain, a flush withdraws no scale-across steps and leaves
    // scheddDrainedBeforeSpoolError as it was.
    drainState = scheddIsIdle() ? DRAIN_FLUSHED : DRAIN_FLUSHING;
    contextTimer.wakeup();
}

void LmDaemon::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_PERF, "@@@ ResumeSchedd\n");
    // Forgets an earlier operator's drain, so that it has no bearing on a later local one.
    scheddDrainedBeforeSpoolError = false;
    drainState = DRAIN_AVAILABLE;
    contextTimer.wakeup();
}

// Returns 1 just when this call made the change, and 0 when there was nothing to do.
int LmDaemon::checkDrainIdle() {
    // A draining daemon becomes drained once idle; a flushing one stays
    // flushing until the next drain, flush or resume.
    if (drainState != DRAIN_DRAINING || !scheddIsIdle()) return 0;
    drainState = DRAIN_DRAINED;
    dprintfx(D_SCHEDD, "%s: the daemon is idle now: %s.\n", myName(), schedd_drain_state_name(drainState));
    contextTimer.wakeup();
    return 1;
}

MachineQueue *LmDaemon::localQueue() {
    std::lock_guard<std::mutex> g(_local_queue_lock);
    // The queue is made on first use, and the lock keeps two first callers from making two. No
    // reference is taken for the caller; the destructor releases the queue.
    if (!_local_queue) _local_queue = new MachineLocalQueue();
    return _local_queue;
}

int LmDaemon::main(int argc, char **argv) {
    const int rc = CvNetProcess::main(argc, argv);
    // The ordered shutdown wakes this thread half-way (once the listeners
    // and queues are stopped) and ends the process itself once the trees
    // are emptied and the queue files closed: returning now would end the
    // process under it.
    while (shuttingDown) std::this_thread::sleep_for(std::chrono::seconds(1));
    return rc;
}

// Does not return: both ways through it end in _exit().
void LmDaemon::shutdown() {
    static const char *const fn = "void LmDaemon::shutdown()";
    // A second call, such as another signal during the teardown, ends the process at once instead
    // of starting the teardown again.
    if (shuttingDown) {
        fflush(nullptr);
        ::_exit(exitCode);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    // Set before the first slow step, because main() and a repeated call both go by it.
    shuttingDown = 1;

    // The report to the central manager, waited for a bounded time.
    if (centralManagerName().length() && !starting()) {
        std::shared_ptr<ScheddShutdownOutboundTransaction::Done> done =
            ScheddShutdownOutboundTransaction::makeDone();
        // The wait is skipped if the report could not be queued, as the && stops there.
        if (queueCollector(new ScheddShutdownOutboundTransaction(done)) &&
            !ScheddShutdownOutboundTransaction::wait(done, shutdownReportWaitMs))
            dprintfx(D_ALWAYS, "%s: the shutdown report to %s did not go out within %d ms; going on.\n", fn,
                     centralManagerName().chars(), shutdownReportWaitMs);
    }

    // From here on no transaction and no reconfiguration runs.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    // A thread's own read hold has to go first: the write lock below would otherwise wait for it
    // forever.
    if (_shutdown_holds_config_read) {
        cfg.v();
        dprintfx(D_LOCKING,
                 "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
                 cfg.state(), cfg.shared_count());
    }
    if (_shutdown_takes_config) {
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
                 fn, cfg.state());
        // This hold is not given back; it lasts until the process ends.
        cfg.p();
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, cfg.state());
    }

    CvNetProcess::shutdown(exitCode);
    for (IntervalTimer *t :
         {static_cast<IntervalTimer *>(&contextTimer), static_cast<IntervalTimer *>(&jobQueueTimer),
          static_cast<IntervalTimer *>(&ckptCleanupTimer)}) {
        // The timers are brought to rest before the trees are emptied, so that no timer work runs
        // on entries being deleted.
        t->update_interval(0);
        t->wait_till_inactive();
    }

    // The trees, under their lock.
    tree_write_lock(fn);
    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", fn, scheddJobTree.count());
    dprintfx(D_ALWAYS, "%s: %ld syncs of the spool since the start.\n", fn, QueueFile::syncCount());
    // Each round looks up the first entry afresh, because the deletion makes the old path useless.
    // The loop ends only if doDeleteJob() takes the entry out of scheddJobTree.
    for (;;) {
        BT_Path bp(&scheddJobTree);
        BT_Path::Path p(0, 5);
        ScheddJob *j = static_cast<ScheddJob *>(bp.locate_first(p));
        if (!j) break;
        if (j->job) {
            doDeleteJob(j->job);
        } else {
            // An entry without a job has nothing for doDeleteJob() to work on, so it is unlinked
            // and released here.
            bp.delete_element(p);
            j->rel_ref(nullptr);
        }
    }
    tree_unlock(fn);

    if (jobQueue) {
        JobQueue *q = jobQueue;
        // The member is cleared before the delete, so that code testing it finds null and not an
        // object half destroyed. The other two queues are treated alike.
        jobQueue = nullptr;
        delete q;
    }
    globalScheddReservationTreeLock.p();
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", fn,
             scheddReservationTree.count());
    for (;;) {
        BT_Path bp(&scheddReservationTree);
        BT_Path::Path p(0, 5);
        Context *r = static_cast<Context *>(bp.locate_first(p));
        if (!r) break;
        bp.delete_element(p);
        r->rel_ref(fn);
    }
    globalScheddReservationTreeLock.v();
    if (reservationQueue) {
        ReservationQueue *q = reservationQueue;
        reservationQueue = nullptr;
        delete q;
    }
    if (fairShareQueue) {
        if (fairShareTable) {
            // The shares are brought up to date and stored while the queue is still open; without
            // a table there is nothing to store.
            fairShareTable->update_all(fn, 0);
            schedd_store_fair_share(fairShareQueue, fairShareTable, true);
        }
        FairShareQueue *q = fairShareQueue;
        fairShareQueue = nullptr;
        delete q;
    }
    closeHistoryFiles();
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    Printer *pr = Printer::defPrinter();
    if (pr) pr->disablePrint();
    // Released after the queue and history files are closed, so that a successor relying on this
    // lock does not open them too early.
    releaseInstanceLock();
    // _exit() does not flush stdio buffers, so it is done here.
    fflush(nullptr);
    ::_exit(exitCode);
}
