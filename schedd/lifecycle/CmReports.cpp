// Reports to the central manager (see CmReports.h).
#include "schedd/lifecycle/CmReports.h"

#include <ctime>
#include <mutex>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The report of new jobs that waits in the job-update queue and still
// takes jobs (queueNewJob), or none.
std::mutex g_open_report_lock;
// This pointer holds no reference of its own, so both the destructor and do_command clear it.
// Every read and write happens under g_open_report_lock.
JobArrivedOutboundTransaction *g_open_report = nullptr;

}  // namespace

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(Job *job, ScheddJob *sj)
    : OutboundTransAction(7, STREAM) {
    setDestination(CV_KIND_CM);
    setRetryLimit(RETRIES);
    // A null sj is allowed: the job is then carried without a reference, and the destructor skips
    // it.
    if (sj) sj->get_ref("JobArrivedOutboundTransaction");
    _jobs.push_back({job, sj});
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    {
        // A report can end without ever being sent, for example when no central manager is
        // configured. Without this reset queueNewJob would push the next job into a destroyed
        // object. The comparison matters because a newer report may be the open one by then.
        std::lock_guard<std::mutex> g(g_open_report_lock);
        if (g_open_report == this) g_open_report = nullptr;
    }
    // Gives back the one reference taken for each job, by the constructor for the first and by
    // queueNewJob for those that joined. It runs after the lock is dropped, so no wrapper is
    // released while g_open_report_lock is held.
    for (const Carried &c : _jobs)
        if (c.sj) c.sj->rel_ref("JobArrivedOutboundTransaction");
}

int JobArrivedOutboundTransaction::queueNewJob(LmDaemon *d, Job *job, ScheddJob *sj) {
    {
        // The test and the push share one lock with do_command, so a report cannot start sending
        // between them. A job therefore gets either into the list before it is fixed or into a new
        // report.
        std::lock_guard<std::mutex> g(g_open_report_lock);
        if (g_open_report) {
            if (sj) sj->get_ref("JobArrivedOutboundTransaction");
            g_open_report->_jobs.push_back({job, sj});
            dprintfx(D_SCHEDD, "JOB_NEW: Job %s joins a report to the central manager (%lu jobs).\n",
                     job->id().chars(), static_cast<unsigned long>(g_open_report->_jobs.size()));
            // Answers 1 as a fresh enqueue would: the report it joined takes the job along, and
            // nothing more is queued.
            return 1;
        }
    }
    dprintfx(D_SCHEDD, "JOB_NEW: Job %s opens a report to the central manager.\n", job->id().chars());
    JobArrivedOutboundTransaction *tx = new JobArrivedOutboundTransaction(job, sj);
    {
        // Open before it is queued: its sender closes it first thing.
        std::lock_guard<std::mutex> g(g_open_report_lock);
        // Two arrivals can both have found no open report and each have built one. The later
        // assignment then wins; the earlier report is still queued and goes out with the jobs it
        // has, it just takes no more.
        g_open_report = tx;
    }
    // Must run without g_open_report_lock: a report that cannot be queued is released inside this
    // call, and its destructor takes the same non-recursive mutex. For the same reason tx is not
    // touched afterwards.
    return d->queueJobUpdateToNegotiator(tx);
}

int JobArrivedOutboundTransaction::do_command() {
    {
        // From now on the jobs it carries are fixed (also for its retries).
        std::lock_guard<std::mutex> g(g_open_report_lock);
        // A retry may run while a newer report is already open, so only a pointer to this very
        // report is cleared.
        if (g_open_report == this) g_open_report = nullptr;
    }
    CvStream &s = *getStream();
    s.encode();
    // No lock is needed here, since a closed report gets no more jobs. The list is not changed by
    // sending: if the second of three jobs fails, the next attempt routes all three again from the
    // first.
    for (const Carried &c : _jobs) {
        dprintfx(D_PERF | D_SCHEDD, "JOB_NEW: Job %s queued to CM.\n", c.job->id().chars());
        if (!Element::route_encode(s, c.job)) {
            dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", c.job->id().chars());
            setStatus(0);
            return 0;
        }
    }
    // The list is never empty, as the constructor puts in the first job and nothing takes jobs
    // out. The last job stands for the whole report in the failure messages below.
    const char *last = _jobs.back().job->id().chars();
    Element *end = Element::allocate_int(9);
    int ok = Element::route_encode(s, end) && s.endofrecord(true);
    // Released before ok is tested, so that the failure path does not leak the element.
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", last);
        setStatus(0);
        return 0;
    }
    int answer = 0;
    s.decode();
    if (!s.route(answer)) {
        dprintfx(D_ALWAYS,
                 "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 last);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    for (const Carried &c : _jobs)
        dprintfx(D_SCHEDD, "JOB_NEW: Job %s sent to the central manager, answer %d.\n", c.job->id().chars(),
                 answer);
    // Any integer that arrives counts as delivery; its value is only logged.
    setStatus(1);
    return 1;
}

int JobArrivedOutboundTransaction::reInit(int failures) {
    // With RETRIES at 5, a count of 5 still asks for another attempt and a count of 6 gives up.
    if (failures <= RETRIES) return REINIT_AGAIN;
    const char *fn = "virtual int JobArrivedOutboundTransaction::reInit(int)";
    for (const Carried &c : _jobs)
        dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
                 c.job->id().chars(), failures);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    // Dropping the report loses its jobs for the negotiator, so the reset has to be asked for
    // before REINIT_DROP is returned. It makes up for all the jobs carried, not just one.
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resetCM();
    return REINIT_DROP;
}

// Takes over tx in both outcomes: 1 means it is in the stream queue, 0 that it was released here.
// Callers must not use tx after a 0.
int LmDaemon::queueJobUpdateToNegotiator(OutboundTransAction *tx) {
    if (centralManagerName().empty() || cmStreamQueue == nullptr) {
        dprintfx(D_ALWAYS | D_NLS, 28, 62,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central "
                 "manager.\n",
                 dprintf_command(), tx->code());
        dprintfx(D_ALWAYS | D_NLS, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        // No queue holds this transaction, so taking and giving back one reference lets the
        // reference count dispose of it.
        tx->get_ref("queueJobUpdateToNegotiator");
        tx->rel_ref("queueJobUpdateToNegotiator");
        return 0;
    }
    cmStreamQueue->enQueue(tx);
    return 1;
}

// ---- step state reports -----------------------------------------------------------

string schedd_time_text(int64_t t) {
    // Zero stands for no dispatch time, as in a report built from a step id alone; formatting it
    // would print a date in 1970.
    if (t == 0) return string("UNKNOWN");
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64];
    // localtime_r fills the local tmv, so threads that log at the same time do not share a buffer.
    // In the C locale the text has 24 characters, such as "Thu Jan 01 00:00:00 1970", well within
    // buf.
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", localtime_r(&tt, &tmv));
    return string(buf);
}

// The same state maps to unrelated numbers in the two columns: RUNNING gives 9 locally and 175 for
// another cluster. Callers must test for a negative result before they build a transaction.
int cv_tell_cm_code(int state, bool remote) {
    switch (state) {
        case Step::PENDING:
            return remote ? 179 : 114;
        case Step::RUNNING:
            return remote ? 175 : 9;
        case Step::COMPLETED:
            return remote ? 178 : 10;
        case Step::REJECTED:
            return remote ? 174 : 11;
        case Step::REMOVED:
            return remote ? 176 : 8;
        case Step::VACATED:
            return remote ? 177 : 12;
        case Step::PREEMPTED:
            // Preemption is reported to the local central manager only, so tellCM sends nothing to
            // another cluster for it.
            return remote ? -1 : 98;
        default:
            return -1;
    }
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string &stepId,
                                                           int64_t dispatchTime, int vacateHold)
    : OutboundTransAction(code, STREAM),
      _step_id(stepId),
      _dispatch_time(dispatchTime),
      _vacate_hold(vacateHold) {
    setDestination(CV_KIND_CM);
    dprintfx(
        D_SCHEDD,
        "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
        _step_id.chars(), schedd_time_text(_dispatch_time).chars());
}

// The dispatch time goes out as 0 and appears as UNKNOWN in the log lines.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string &stepId)
    : OutboundTransAction(code, STREAM), _step_id(stepId), _dispatch_time(0), _vacate_hold(0) {
    setDestination(CV_KIND_CM);
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
             _step_id.chars());
}

// Sends one record in a fixed order: step id, dispatch time, the optional mark, the subclass's
// field, end of record. Then it turns the stream round for the answer. Any failure sets status 0
// and leaves the members untouched, so a new attempt sends the same record from its start.
int JobStatusOutboundTransaction::do_command() {
    CvStream &s = *getStream();
    const char *p = prefix();
    dprintfx(D_SCHEDD, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", p,
             _step_id.chars(), schedd_time_text(_dispatch_time).chars());
    s.encode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", p,
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    int dt = static_cast<int>(_dispatch_time);
    if (!s.route(dt)) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", p,
                 schedd_time_text(_dispatch_time).chars(), _step_id.chars());
        setStatus(0);
        return 0;
    }
    // The mark is routed only when both tests hold, and the order of the && keeps it off the wire
    // otherwise. An older negotiator, or any code but 12, gets a record without this field; 177,
    // the vacate code for other clusters, carries none either.
    if (code() == 12 && remoteVersion() >= 192 && !s.route(_vacate_hold)) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot send the vacate-and-hold mark for step id %s to central manager. Will retry.\n",
                 p, _step_id.chars());
        setStatus(0);
        return 0;
    }
    // No message here because the overrides log their own failure. The base version adds nothing
    // and returns 1.
    if (!routeExtra(s)) {
        setStatus(0);
        return 0;
    }
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", p,
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    int ack = 0;
    s.decode();
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n", p,
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    setStatus(1);
    return 1;
}

// Runs from the base do_command, which sets the status when this returns 0. The field must stay
// last in the record, after the dispatch time.
int CMCompletionOutboundTransaction::routeExtra(CvStream &s) {
    if (s.route(_completion)) return 1;
    dprintfx(
        D_ALWAYS,
        "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
        _completion, _step_id.chars());
    return 0;
}

int CMRejectOutboundTransaction::routeExtra(CvStream &s) {
    if (s.route(_machine)) return 1;
    dprintfx(
        D_ALWAYS,
        "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
        _machine.chars(), _step_id.chars());
    return 0;
}

// ---- LmDaemon's reports ------------------------------------------------------------

namespace {

// Tolerates a missing step or a wrapper without one and answers false for both.
bool scale_across(ScheddStep *step) {
    return step && step->step && (step->step->stepVars()->_flags & LmStep::SCALE_ACROSS) != 0;
}

}  // namespace

// With no cluster the report goes to this daemon's own central manager, with one to that
// cluster's. For a scale-across step the first form also fans out to the step's clusters.
void LmDaemon::tellCM(ScheddStep *step, int state, CvMCluster *cluster) {
    if (!step || !step->step) return;
    int code = cv_tell_cm_code(state, cluster != nullptr);
    if (code < 0) {
        // The negotiator serves no code for it: nothing is sent.
        dprintfx(D_ALWAYS,
                 "tellCM: Step %s state %s has no report to the central manager; nothing is sent.\n",
                 step->stepId.chars(), Step::stateName(state));
        return;
    }
    // The fan-out calls tellCM again with a cluster set, which skips this line, so the recursion
    // ends after one level. It comes after the code test: a state without a local code reaches no
    // cluster either.
    if (!cluster && scale_across(step)) tellClusterCMs(step, state);
    OutboundTransAction *tx;
    // No machine is known on this path, so the reject report carries an empty name; tellCMRejected
    // is the way to send one.
    if (state == Step::REJECTED)
        tx = new CMRejectOutboundTransaction(code, step->stepId, step->step->dispatch_time(), string());
    else
        tx = new JobStatusOutboundTransaction(code, step->stepId, step->step->dispatch_time(),
                                              (step->step->_flags & LmStep::VACATE_HOLD) ? 1 : 0);
    if (!cluster) {
        doTellCM(tx, step, state);
        return;
    }
    // A cluster that is down or not yet contacted gets no general report.
    if (cluster->flagIsSet(CvMCluster::MC_MARKED_UP) && cluster->flagIsSet(CvMCluster::MC_CONTACT_KNOWN)) {
        cluster->queueCM(tx);
    } else {
        dprintfx(D_FULLDEBUG, "tellCM: Step %s state %s is not reported to cluster %s: %s.\n",
                 step->stepId.chars(), Step::stateName(state), cluster->name().chars(),
                 cluster->flagIsSet(CvMCluster::MC_MARKED_UP)
                     ? "the contact of its central manager is not known"
                     : "the cluster is not marked up");
        // The transaction was built before the cluster's flags were tested and nobody has queued
        // it, so it is released here.
        tx->get_ref("tellCM");
        tx->rel_ref("tellCM");
    }
}

// The three overloads walk the step's clusters alike and differ in the report they pass on. The
// cursor belongs to the walk and has to start as null.
void LmDaemon::tellClusterCMs(ScheddStep *step, int state) {
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *m = step->step->firstStepCluster(c); m != nullptr; m = step->step->nextStepCluster(c))
        tellCM(step, state, m);
}

void LmDaemon::tellClusterCMs(ScheddStep *step, int state, int completion) {
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *m = step->step->firstStepCluster(c); m != nullptr; m = step->step->nextStepCluster(c))
        tellCMCompleted(step, state, completion, m);
}

void LmDaemon::tellClusterCMs(ScheddStep *step, int state, const string &machine) {
    LmStep::ClusterCursor c = nullptr;
    for (CvMCluster *m = step->step->firstStepCluster(c); m != nullptr; m = step->step->nextStepCluster(c))
        tellCMRejected(step, state, machine, m);
}

void LmDaemon::tellCMRunning(ScheddStep *step, int state, int previous) {
    if (state != Step::RUNNING) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not "
                 "STATE_RUNNING.\n",
                 step ? step->stepId.chars() : "");
        return;
    }
    // A step that comes back from RESUME_PENDING is reported with 99 instead of 9. The code table
    // has no 99, which is why this method picks the code itself.
    int code = previous == Step::RESUME_PENDING ? 99 : 9;
    doTellCM(new JobStatusOutboundTransaction(code, step->stepId, step->step->dispatch_time(), 0), step,
             state);
}

void LmDaemon::tellCMCompleted(ScheddStep *step, int state, int completion, CvMCluster *cluster) {
    if (state != Step::COMPLETED) {
        dprintfx(
            D_ALWAYS,
            "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
            step ? step->stepId.chars() : "");
        return;
    }
    if (cluster) {
        // Reports to another cluster go straight to its queue and bypass doTellCM, so they do not
        // touch the performance counters. Here the cluster's flags are not tested, unlike in
        // tellCM.
        cluster->queueCM(
            new CMCompletionOutboundTransaction(178, step->stepId, step->step->dispatch_time(), completion));
        return;
    }
    if (scale_across(step)) tellClusterCMs(step, state, completion);
    doTellCM(new CMCompletionOutboundTransaction(10, step->stepId, step->step->dispatch_time(), completion),
             step, state);
}

void LmDaemon::tellCMRejected(ScheddStep *step, int state, const string &machine, CvMCluster *cluster) {
    if (state != Step::REJECTED) {
        dprintfx(
            D_ALWAYS,
            "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
            step ? step->stepId.chars() : "");
        return;
    }
    if (cluster) {
        cluster->queueCM(
            new CMRejectOutboundTransaction(174, step->stepId, step->step->dispatch_time(), machine));
        return;
    }
    // As in tellCMCompleted, the clusters' reports are queued first, each through a call with a
    // cluster set that returns above. The local report follows.
    if (scale_across(step)) tellClusterCMs(step, state, machine);
    doTellCM(new CMRejectOutboundTransaction(11, step->stepId, step->step->dispatch_time(), machine), step,
             state);
}

// A null step means only queueing: no counter moves and no status line is written.
void LmDaemon::doTellCM(OutboundTransAction *tx, ScheddStep *step, int state) {
    if (!step) {
        queueJobUpdateToNegotiator(tx);
        return;
    }
    count_lock.p();
    // The slot is the distance from COMPLETED, so COMPLETED itself counts in slot 0; this leans on
    // the order of the state values in Step. The step is counted before queueing, hence also when
    // no central manager is found.
    if (state >= Step::COMPLETED && state <= Step::VACATED) ++performanceCounters[state - Step::COMPLETED];
    count_lock.v();
    // The state alone cannot tell a resumed step from a started one, so the transaction's code
    // decides the logged text.
    const char *text = state == Step::RUNNING && tx->code() == 99 ? "JOB_RESUMED" : Step::stateName(state);
    dprintfx(D_PERF, "doTellCM: (%s)%s to CM\n", step->stepId.chars(), text);
    dprintfx(D_SCHEDD, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             step->stepId.chars(), schedd_time_text(step->step ? step->step->dispatch_time() : 0).chars(),
             text, step->machineCount());
    // Stays last, because tx may already be released when this returns and its code is read above.
    queueJobUpdateToNegotiator(tx);
}
