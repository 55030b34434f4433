// The execution daemon's outbound transactions and peer checks (see
// StartdTransactions.h).
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/streams/CvMemStream.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

// ---- peer checks -------------------------------------------------------------------

int startd_peer_is_root_or_daemon_user(const CvIdentity &id) {
    // An identity that is not valid ends here, so the uid comparisons below never run on one.
    if (!id.valid()) return 0;
    // Both the effective and the real uid count as the daemon's own, so a peer running under
    // either is accepted even where the two differ.
    if (id.uid() == 0 || id.uid() == geteuid() || id.uid() == getuid()) return 1;
    // The two uid tests need no configuration. The name test does, so before the cluster is
    // configured daemon_user stays "" and only the uids can match.
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const char *daemon_user = c != nullptr ? c->get_string(KW_CORV_USER) : "";
    // An empty daemon user name must match nobody. Without the test for '\0', an identity whose
    // userName() is empty would compare equal to it.
    return daemon_user != nullptr && *daemon_user != '\0' && id.userName() == daemon_user;
}

// The valid() test is repeated because the first check returns 0 for an invalid identity, and the
// administrator question must not be put to one either.
int startd_peer_is_daemon_or_admin(const CvIdentity &id) {
    return startd_peer_is_root_or_daemon_user(id) || (id.valid() && id.isCorvaneAdministrator());
}

// Only peer credentials will do here, since the proof is the pid that the kernel reports for the
// local socket. StarterPid must be above 1 because the field can hold -1:
// SendJobOutboundTransaction stores that when the pid could not be read. With StarterPid 4711, a
// peer of pid 4711 passes and one of pid 4712 does not.
int startd_peer_is_starter(const CvIdentity &id, StartdStep *step) {
    return step != nullptr && id.method() == CvIdentity::PEERCRED && step->StarterPid > 1 &&
           (int)id.pid() == step->StarterPid;
}

// A report may also arrive under a MUNGE credential. No pid is compared then, so the peer has to
// be root or the daemon's user instead. A peer-credential connection gets no such second chance:
// its pid must be the starter's.
int startd_peer_is_reporting_starter(const CvIdentity &id, StartdStep *step) {
    if (startd_peer_is_starter(id, step)) return 1;
    return step != nullptr && id.method() == CvIdentity::MUNGE && startd_peer_is_root_or_daemon_user(id);
}

int startd_peer_is_owner_or_root(const CvIdentity &id, StartdStep *step) {
    if (!id.valid() || step == nullptr) return 0;
    // Root passes for every step. The unmapped uid is compared only when it is above 0, so a step
    // that carries 0 or a negative value there adds no second owner.
    return id.uid() == 0 || (int)id.uid() == step->ownerUid ||
           (step->unmappedOwnerUid > 0 && (int)id.uid() == step->unmappedOwnerUid);
}

// ---- starter-bound transactions ------------------------------------------------------

StartdOutboundTransaction::StartdOutboundTransaction(int code, int socketType, StartdStep *step)
    : OutboundTransAction(code, socketType), _step(step) {
    setDestination(CV_KIND_STARTER);
    // The queue handles the transaction after the caller has moved on, so the step's job is
    // referenced from here until the destructor. The null test is the same in both places, which
    // keeps the two calls paired.
    if (_step != nullptr)
        _step->getJobRef(
            "StartdOutboundTransaction::StartdOutboundTransaction(int, SocketType, StartdStep*)");
}

StartdOutboundTransaction::~StartdOutboundTransaction() {
    // This runs after the destructors of the derived classes, so the step can still be used in
    // those.
    if (_step != nullptr) _step->relJobRef("StartdOutboundTransaction::~StartdOutboundTransaction()");
}

// Nothing is routed before the end of record, so the order adds no data of its own. No answer is
// read either: a status other than 0 tells that the order was sent, not that the starter has acted
// on it.
int StarterOrderOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (s == nullptr || !s->endofrecord(true)) setStatus(0);
    return status();
}

int StarterOrderOutboundTransaction::reInit(int failures) {
    // The count is tested before it is lowered. With _retries at 2, the first two failures return
    // REINIT_AGAIN and the third calls onGiveUp() and drops the transaction.
    if (_retries-- > 0) return REINIT_AGAIN;
    onGiveUp();
    return REINIT_DROP;
}

// The step cannot go on without its start order, so it is vacated once the retries are used up.
void InitiateExecOutboundTransaction::onGiveUp() {
    dprintfx(D_STARTD, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
             _step->id().chars());
    if (Startd::theStartd) Startd::theStartd->starterTable().vacate_order(_step);
}

// When the completion order cannot be delivered, the starter table ends the job itself, found by
// the step's id.
void CompleteJobOutboundTransaction::onGiveUp() {
    if (Startd::theStartd) Startd::theStartd->starterTable().terminate_job(0, _step->id());
}

int JobStepOutboundTransaction::do_command() {
    static const char *const fn = "virtual int JobStepOutboundTransaction::do_command()";
    CvStream *s = getStream();
    // The lock is held from the encoding to the acknowledgement, so the job cannot change under
    // the encoder and Flags is written under the same hold. Each failure below sets the status and
    // falls through to the unlock; an early return would leave the step locked.
    CV_STEP_WRITE_LOCK(_step);
    s->encode();
    // The flag has to be in place before route_encode(), which works on the stream as it is set up
    // at that moment.
    s->set_route_flag(0x45000080u);
    Element *e = _step->job();
    if (e == nullptr || !Element::route_encode(*s, e) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn,
                 _step->id().chars(), errno);
        setStatus(0);
    } else {
        s->decode();
        int ack = 0;
        // Only the arrival of the acknowledgement counts, its value is not examined. FLAG_JOB_SENT
        // is therefore set after the read has succeeded, and a failed exchange leaves the flag as
        // it was.
        if (!s->route(ack)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                     _step->id().chars(), errno);
            setStatus(0);
        } else {
            s->skiprecord();
            _step->Flags |= StartdStep::FLAG_JOB_SENT;
        }
    }
    CV_STEP_UNLOCK(_step);
    return status();
}

// The failures are counted in _failures and the argument is ignored. With a _limit of 2, failures
// 1 and 2 try again and failure 3 drops the transaction. During a shutdown the first failure is
// already the last.
int JobStepOutboundTransaction::reInit(int) {
    if (Startd::theStartd && Startd::theStartd->shuttingDownFlag()) return REINIT_DROP;
    _failures++;
    dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", _failures);
    return _failures <= _limit ? REINIT_AGAIN : REINIT_DROP;
}

PingOutboundTransaction::PingOutboundTransaction(StartdStep *step, Semaphore *done)
    : StartdOutboundTransaction(75, STREAM, step), _done(done) {}

// The semaphore is posted on destruction, so a waiter is released whether the ping was answered,
// failed or was dropped. The base destructor runs afterwards, so the waiter may wake while this
// object still holds its job reference.
PingOutboundTransaction::~PingOutboundTransaction() {
    if (_done != nullptr) _done->v();
}

int PingOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (!s->endofrecord(true)) {
        setStatus(0);
        return 0;
    }
    s->decode();
    int answer = -1;
    // Any answer that can be read shows that the starter is there; its value is not used.
    if (!s->route(answer)) {
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // The rebuilt step counts among the starters that a shutdown waits
    // for, as a step started here does.
    Startd *d = Startd::theStartd;
    if (d != nullptr) {
        // The flag is tested and the count raised under one hold of the lock. A shutdown that
        // raises its flag under this lock cannot slip in between and miss the step in its count.
        d->shutdownLock().pr();
        const int down = d->shuttingDownFlag();
        if (!down) d->starterTable().incrShutdownActiveCount();
        d->shutdownLock().v();
        // With a shutdown under way the step is neither counted nor asked to report. The status
        // stays as it was, so this is not treated as a failed ping.
        if (down) return status();
    }
    reportAgain();
    return status();
}

// A collection that was open when the daemon stopped is built again from
// new reports of this node and its children; without one the step's
// status is processed again.
void PingOutboundTransaction::reportAgain() {
    // The new collection and ownStatusOwed are set under one hold of the lock, so a report that
    // takes this lock sees both or neither. A step that is not hierarchical gives asked = 0
    // without starting a collection.
    _step->childrenStatusLock.p();
    const int asked = _step->hierarchical() ? _step->reCollectHierStatus() : 0;
    _step->ownStatusOwed = asked;
    _step->childrenStatusLock.v();
    // Once a collection has been started, the status is left to the reports that will come in, and
    // processing it here as well would act before they arrive. The children's lock is already
    // released, so the two locks are never nested here.
    if (asked) return;
    _step->statusLock.p();
    _step->processStatus();
    _step->statusLock.v();
}

// A ping is never repeated, as every path returns REINIT_DROP. What differs is the follow-up: a
// terminated step has its status handled again, a step already marked with FLAG_RECOVERY_STARTER
// is left alone, and otherwise a recovery starter is asked for unless the daemon is shutting down.
int PingOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    if (_step->isTerminated()) {
        reportAgain();
        return REINIT_DROP;
    }
    if (_step->Flags & StartdStep::FLAG_RECOVERY_STARTER) return REINIT_DROP;
    if (d != nullptr && !d->shuttingDownFlag()) {
        // recover_starter() changes the step and runs under its write lock. reportAgain() above is
        // called without that lock and takes its own.
        CV_STEP_WRITE_LOCK(_step);
        _step->recover_starter();
        CV_STEP_UNLOCK(_step);
    }
    return REINIT_DROP;
}

SendJobOutboundTransaction::SendJobOutboundTransaction(StartdStep *step, Semaphore *done)
    : StartdOutboundTransaction(88, STREAM, step), _done(done) {}

// Posted on every outcome, as for the ping. After a successful exchange the fresh step is already
// in the starter table when the waiter wakes.
SendJobOutboundTransaction::~SendJobOutboundTransaction() {
    if (_done != nullptr) _done->v();
}

int SendJobOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n",
                 "SendJobOutboundTransaction:", errno);
        setStatus(0);
        return 0;
    }
    s->decode();
    // The stream is turned to decoding and given its flag before the job is read, since
    // route_decode() depends on both.
    s->set_route_flag(0x54000058u);
    Element *e = nullptr;
    // The decoded element must really be a Job. The cast of a null pointer gives null, so an empty
    // result is refused along with an element of another type, and whatever was built is deleted
    // before the return.
    if (!Element::route_decode(*s, e) || dynamic_cast<Job *>(e) == nullptr) {
        if (e != nullptr) delete e;
        dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n",
                 "SendJobOutboundTransaction:", errno);
        setStatus(0);
        return 0;
    }
    Job *job = static_cast<Job *>(e);
    // This reference keeps the job, and with it the fresh step, usable until insertStep() has
    // returned. The matching rel_ref() comes last for that reason.
    job->get_ref("SendJobOutboundTransaction");
    UiLink<Step> *c = nullptr;
    StartdStep *fresh = dynamic_cast<StartdStep *>(job->getFirstStep(c));
    int pid = -1;
    // A missing pid does not fail the transaction, as the job itself has arrived. The step is then
    // stored with -1, which startd_peer_is_starter() never matches because it wants a pid above 1.
    if (!s->route(pid)) pid = -1;
    s->skiprecord();
    if (fresh != nullptr) {
        // The step held so far gives up its files before the fresh one goes into the table. The
        // lock covers only the old step; the fresh one has not been inserted yet.
        CV_STEP_WRITE_LOCK(_step);
        _step->detachFiles();
        CV_STEP_UNLOCK(_step);
        Startd *d = Startd::theStartd;
        if (d != nullptr) {
            // Pid, flag and state are all set before insertStep(), so a lookup in the table never
            // finds the fresh step half filled in.
            fresh->StarterPid = pid;
            fresh->Flags |= StartdStep::FLAG_STARTER_STARTED;
            fresh->change_state(StartdStep::STARTD_JOB_RUNNING);
            d->starterTable().insertStep(fresh);
        }
    }
    job->rel_ref("SendJobOutboundTransaction");
    return status();
}

// There is no second try. The step kept by this transaction goes into the table in place of the
// one the starter should have sent, and only then is failedRecovery() called on it.
int SendJobOutboundTransaction::reInit(int) {
    if (Startd::theStartd) {
        Startd::theStartd->starterTable().insertReconStep(_step);
        _step->failedRecovery();
    }
    return REINIT_DROP;
}

int SendMasterPortOutboundTransaction::do_command() {
    static const char *const fn = "virtual int SendMasterPortOutboundTransaction::do_command()";
    CvStream *s = getStream();
    dprintfx(D_STARTD, "%s: Sending Master port to Starter.\n", fn);
    s->encode();
    // Port and host travel in one record, the port first. The port is routed on its own so that
    // the log can tell which of the two failed; a failure to end the record is logged with the
    // host.
    if (!s->route(_port)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", fn, errno);
        setStatus(0);
    } else if (!s->route(_host) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", fn, errno);
        setStatus(0);
    }
    return status();
}

// The first failure already vacates the step, unlike the start order, which is retried before it
// gives up.
int SendMasterPortOutboundTransaction::reInit(int) {
    dprintfx(D_STARTD, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
             _step->id().chars());
    if (Startd::theStartd) Startd::theStartd->starterTable().vacate_order(_step);
    return REINIT_DROP;
}

int MoveSpoolJobsOutboundTransaction::do_command() {
    static const char *const fn = "virtual int MoveSpoolJobsOutboundTransaction::do_command()";
    CvStream *s = getStream();
    s->encode();
    if (!s->route(_host) || !s->endofrecord(true))
        dprintfx(D_ALWAYS, "%s: Cannot send schedd_host to Starter\n", fn);
    s->decode();
    int ack = -1;
    if (!s->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter.\n", fn);
        setStatus(0);
    } else {
        s->skiprecord();
    }
    return status();
}

// One failure ends the attempt. It is logged only, and the step is not vacated for it.
int MoveSpoolJobsOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n", _step->id().chars());
    return REINIT_DROP;
}

// ---- reports to the job queue daemon -----------------------------------------------------

namespace {

const char *time_text(int64_t t, char *buf, size_t len) { return Startd::timeText(t, buf, len); }

}  // namespace

SendStatusOutboundTransaction::SendStatusOutboundTransaction(const string &stepId, int64_t dispatchTime,
                                                             Status *status, int removed)
    : OutboundTransAction(63, STREAM),
      _step_id(stepId),
      _dispatch_time(dispatchTime),
      _status(nullptr),
      _ack(0),
      _removed(removed) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);
    if (status != nullptr) {
        // Sent on the queue's thread: with a dispatch usage of its own, not
        // the step's, which the next report replaces.
        _status = new Status();
        *_status = *status;
        _status->dispatchUsage(status->dispatchUsage() != nullptr ? status->dispatchUsage()->dup() : nullptr);
    }
}

// The shutdown count is lowered on destruction and not on delivery, so a removed step keeps
// counting until its report has been acknowledged or dropped.
SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
    delete _status;
    if (_removed && Startd::theStartd) Startd::theStartd->starterTable().decrShutdownActiveCount();
}

int SendStatusOutboundTransaction::do_command() {
    static const char *const fn = "virtual int SendStatusOutboundTransaction::do_command()";
    // Without a status there is nothing to report. The transaction ends with its status unchanged,
    // so this is not taken as a failure.
    if (_status == nullptr) return status();
    Startd *d = Startd::theStartd;
    CvStream *s = getStream();
    char b[64];
    const char *host = queue() != nullptr ? queue()->host().chars() : "";
    dprintfx(
        D_STARTD, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
        Status::stateName(_status->state()), host, _step_id.chars(), time_text(_dispatch_time, b, sizeof b));
    s->encode();
    // Dispatch times travel in 32 bits.
    int dispatched = (int)_dispatch_time;
    Element *e = _status;
    // The first record holds the step id, the dispatch time and the status, in that order. Each
    // failure returns at once, because what follows would be out of step with what has been sent.
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(),
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    if (!s->route(dispatched)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", fn, _step_id.chars());
        setStatus(0);
        return 0;
    }
    if (!Element::route_encode(*s, e)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s status.\n", fn, _step_id.chars());
        setStatus(0);
        return 0;
    }
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", fn, _step_id.chars());
        setStatus(0);
        return 0;
    }
    // Nothing is routed between the two calls, so the second record is empty. The acknowledgement
    // is read only after both have gone out.
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", fn,
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    s->decode();
    if (!s->route(_ack)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 dprintf_command(), _step_id.chars());
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_STARTD,
             "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
             Status::stateName(_status->state()), host, _step_id.chars(),
             time_text(_dispatch_time, b, sizeof b));
    const int ended = _status->isTerminated();
    // Counted only once the acknowledgement is in. Attempts that failed earlier and were repeated
    // through reInit() therefore do not count the same ended step again.
    if (ended && d != nullptr) d->incrJobCount(_status->state());
    dprintfx(D_STARTD, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", _ack,
             host, _step_id.chars());
    // A negative answer means that the schedd does not know the step. An ended step then only
    // loses its status files, while one that has not ended is removed from this node. With an
    // answer of 0 or more nothing is cleaned up here.
    if (_ack < 0 && d != nullptr) {
        if (ended) {
            dprintfx(D_STARTD,
                     "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for "
                     "this job "
                     "step will be removed from the Corvane execute directory.\n",
                     host, _step_id.chars());
            d->delete_status_files(_step_id);
        } else {
            dprintfx(D_STARTD,
                     "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be "
                     "removed from "
                     "this node.\n",
                     host, _step_id.chars());
            // The id is copied to the heap because the thread may still be running after this
            // transaction and its _step_id are gone. The same pointer goes to removeJob whether it
            // runs on the thread or here, and this function does not delete it.
            string *arg = new string(_step_id);
            int rc = Thread::start(Thread::default_attrs, &Startd::removeJob, arg, 0, "Startd::removeJob");
            if (rc < 0) {
                // A peer's answer never ends the daemon: the removal runs
                // here instead.
                dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
                Startd::removeJob(arg);
            }
        }
    }
    return status();
}

// The number of failures is ignored: whether to go on depends on the step alone. A step still in
// the starter table is tried again without limit, and one that has left it is judged by its status
// files.
int SendStatusOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    dprintfx(D_ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    if (d == nullptr || d->shuttingDownFlag()) return REINIT_DROP;
    StartdStep *step = d->starterTable().find(_step_id.chars(), "SendStatusOutboundTransaction::reInit");
    if (step != nullptr) {
        // Only the step's presence matters. The job reference that came with find() is given back
        // at once, or the job would be held once more for each failed attempt.
        step->relJobRef("SendStatusOutboundTransaction::reInit");
        return REINIT_AGAIN;
    }
    // The status may be in the execute directory or in the directory for terminated steps. There
    // the name is built from the id: for step "a.1.0" it is the directory followed by
    // "/job_status.a.1.0". Either file is enough to go on.
    StatusFile f(d->executeDir(), _step_id);
    string terminated = d->terminatedDir();
    terminated += "/job_status.";
    terminated += _step_id;
    StatusFile t(terminated);
    if (!f.fileExists() && !t.fileExists()) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n",
                 _step_id.chars());
        return REINIT_DROP;
    }
    // The step is out of the table but a file remains, so a report that it is still active would
    // be out of date. Only a terminating status is worth sending from here on.
    if (_status != nullptr && !_status->isTerminated()) {
        dprintfx(D_STARTD,
                 "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating "
                 "status %s.\n",
                 _step_id.chars(), Status::stateName(_status->state()));
        return REINIT_DROP;
    }
    return REINIT_AGAIN;
}

// The status is taken over and not copied, and the destructor deletes it. The caller must not
// delete it or go on using it.
AcctUpdateCommand::AcctUpdateCommand(const string &stepId, Status *status)
    : OutboundTransAction(60, STREAM), _step_id(stepId), _status(status) {
    setOrigin(CV_KIND_STARTD);
    setDestination(CV_KIND_SCHEDD);
}

AcctUpdateCommand::~AcctUpdateCommand() { delete _status; }

int AcctUpdateCommand::do_command() {
    static const char *const fn = "virtual int AcctUpdateCommand::do_command()";
    CvStream *s = getStream();
    if (s == nullptr) return setStatus(0), 0;
    s->encode();
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s.\n", fn, _step_id.chars());
        setStatus(0);
        return 0;
    }
    s->set_route_flag(routeFlag());
    Element *e = _status;
    // A null status is handled like a failed encoding: the status becomes 0, and the
    // acknowledgement is still awaited below.
    if (_status == nullptr || !Element::route_encode(*s, e)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s.\n", fn, _step_id.chars());
        setStatus(0);
    } else if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s.\n", fn, _step_id.chars());
        setStatus(0);
    }
    // The acknowledgement is read whatever became of the body.
    int ack = -1;
    s->decode();
    if (!s->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", fn, _step_id.chars());
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // A refusal is logged but does not set the status to 0, so it does not count as a failure to
    // send. A failure noted for the body above still stands, since the status is returned as it
    // was left.
    if (ack == -1)
        dprintfx(D_ALWAYS, "%s: Negative acknowledgement received for step %s.\n", fn, _step_id.chars());
    else
        dprintfx(D_STARTD, "%s: ACCT_UPDATE: %s acknowledgement received.\n", fn, _step_id.chars());
    return status();
}

int AcctUpdateCommand::reInit(int failures) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shuttingDownFlag()) return REINIT_DROP;
    // A running step's accounting goes again with the next period; the
    // final accounting is tried a bounded number of times.
    if (_status == nullptr || !_status->isTerminated()) return REINIT_DROP;
    // The limit is inclusive: a count equal to kFinalRetries still tries again, and the next one
    // drops the update.
    return failures <= kFinalRetries ? REINIT_AGAIN : REINIT_DROP;
}

// ---- reports to the central manager and the master ------------------------------------------

namespace {

// Encodes the local machine under the report's route flag into a buffer.
datum encode_machine(unsigned route_flag, const char *what) {
    // An empty datum is the sign of failure on each early return, and the callers test dptr for
    // it.
    datum d{nullptr, 0};
    Startd *sd = Startd::theStartd;
    StartdMachine *m = sd != nullptr ? sd->localMachine() : nullptr;
    if (m == nullptr) return d;
    CvMemStream ms;
    ms.encode();
    ms.set_route_flag(route_flag);
    // The buffer is filled before any connection exists, so no peer can supply a version and the
    // daemon's own protocol version is used.
    ms.set_peer_version(CV_PROTOCOL_VERSION);
    // The change bits are set and the machine encoded under one hold of the lock, so no other
    // change made under it can come between them. The result is kept in ok so that the unlock is
    // reached on failure too.
    m->lock(what);
    m->setChangebits();
    Element *e = m;
    const int ok = Element::route_encode(ms, e);
    m->unlock(what);
    if (!ok) return d;
    // The buffer passes to the caller, and both report transactions free it with delete[] in their
    // destructors.
    return ms.take_datum();
}

// The answer to the adapter report: tagged values (an int code, then an
// element) ended by the code 4001: 17038 the scheduler type, 17080 the
// preemption support; other codes are read and dropped. A peer of an older
// form answers one int, the type. 1 when the answer was read whole.
int read_scheduler_answer(CvStream &s, int &type, int &preempt, const char *fn) {
    int code = -1;
    if (!s.route(code)) {
        dprintfx(D_ALWAYS, "%s: Unable to route data specification.\n", fn);
        return 0;
    }
    // A first number that is none of the three codes is itself the type. An answer of 2, for
    // example, sets type to 2 and leaves preempt at the caller's value.
    if (code != 17038 && code != 17080 && code != 4001) {
        type = code;
        return 1;
    }
    // Each round reads the element for the code in hand and then the next code. For 17038, element
    // 1, 17080, element 3, 4001 the rounds set type = 1 and preempt = 3, and the loop stops on
    // 4001. The bound of 64 elements keeps a peer that never sends 4001 from holding the loop.
    for (int n = 0; n < 64 && code != 4001; n++) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, "%s: Unable to receive data (%s).\n", fn,
                     specification_to_string((CV_Specification)code));
            return 0;
        }
        // An element that is absent or not an integer counts as 0. The value is taken out before
        // free_decoded(), as the element must not be read after it.
        const int v = e != nullptr && e->type() == CV_INTEGER ? e->to_int() : 0;
        Element::free_decoded(e);
        if (code == 17038) type = v;
        if (code == 17080) preempt = v;
        if (!s.route(code)) {
            dprintfx(D_ALWAYS, "%s: Unable to route data specification.\n", fn);
            return 0;
        }
    }
    // The loop also ends when its bound is reached, so the last code decides: without 4001 the
    // answer was not read whole.
    return code == 4001 ? 1 : 0;
}

// These names serve the log only, since the comparison is made on the numbers. Two different
// values outside the list both print as UNKNOWN and still do not match.
const char *scheduler_type_name(int t) {
    switch (t) {
        case CV_SCHED_DEFAULT:
            return "CV_DEFAULT";
        case CV_SCHED_BACKFILL:
            return "BACKFILL";
        case CV_SCHED_API:
            return "API";
        default:
            return "UNKNOWN";
    }
}

const char *preempt_type_name(int t) {
    switch (t) {
        case CV_PREEMPT_SUPPORT_DEFAULT:
            return "DEFAULT";
        case CV_PREEMPT_SUPPORT_NONE:
            return "NONE";
        case CV_PREEMPT_SUPPORT_FULL:
            return "FULL";
        case CV_PREEMPT_SUPPORT_NO_ADAPTER:
            return "NO_ADAPTER";
        default:
            return "UNKNOWN";
    }
}

// 1 when the central manager's value matches ours (logged either way).
int types_match(const char *fn, const char *what, const char *cm, const char *local, int same) {
    if (same) {
        dprintfx(D_STARTD, "%s: Central Manager %s, %s, matches local %s, %s.\n", fn, what, cm, what, local);
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: Central Manager %s, %s, does not match local %s, %s.\n", fn, what, cm, what,
             local);
    // The shutdown is only announced here. The caller starts it when it sees the 0.
    dprintfx(D_ALWAYS, "%s: Initiating shutdown.\n", fn);
    return 0;
}

}  // namespace

SendContextOutboundTransaction::SendContextOutboundTransaction()
    : OutboundTransAction(20, STREAM), _buffer{nullptr, 0}, _ok(0), _retries(3) {
    setOrigin(CV_KIND_STARTD);
    setDestination(CV_KIND_CM);
    dprintfx(D_STARTD, "SEND_CONTEXT: Preparing machine context buffer to send to central manager.\n");
    // The machine is encoded once, at construction, so a repeated attempt sends the same picture
    // of it and not its later state.
    _buffer = encode_machine(StartdMachine::REPORT_ROUTE_FLAG, "SendContextOutboundTransaction");
    _ok = _buffer.dptr != nullptr;
    if (!_ok) dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
}

SendContextOutboundTransaction::~SendContextOutboundTransaction() { delete[] _buffer.dptr; }

int SendContextOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    if (!s->route(_buffer)) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context to central manager.\n");
        setStatus(0);
    } else if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord to central manager.\n");
        setStatus(0);
    }
    return status();
}

// The count starts at 3, so three failures ask for another attempt and the fourth drops the
// report.
int SendContextOutboundTransaction::reInit(int) { return _retries-- > 0 ? REINIT_AGAIN : REINIT_DROP; }

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction()
    : OutboundTransAction(120, STREAM), _buffer{nullptr, 0} {
    setOrigin(CV_KIND_STARTD);
    setDestination(CV_KIND_CM);
    dprintfx(D_STARTD,
             "SendAllAdapters: Preparing machine object buffer with adapter list only to Central Manager.\n");
    _buffer = encode_machine(StartdMachine::ADAPTER_ROUTE_FLAG, "SendAllAdaptersOutboundTransaction");
    if (_buffer.dptr == nullptr) dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
}

SendAllAdaptersOutboundTransaction::~SendAllAdaptersOutboundTransaction() { delete[] _buffer.dptr; }

int SendAllAdaptersOutboundTransaction::do_command() {
    static const char *const fn = "virtual void SendAllAdaptersOutboundTransaction::do_command()";
    CvStream *s = getStream();
    dprintfx(D_STARTD,
             "SendAllAdapters: Sending machine object buffer with adapter list only to Central Manager.\n");
    s->encode();
    // A failed encoding in the constructor shows up here as a null dptr and counts as a failure to
    // send.
    if (_buffer.dptr == nullptr || !s->route(_buffer)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to Central Manager.\n");
        setStatus(0);
        return 0;
    }
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to Central Manager.\n");
        setStatus(0);
        return 0;
    }
    // The central manager answers with its scheduler type and preemption
    // support (peers of version 91 and later); another than ours ends this
    // daemon. An answer without a type compares as 0.
    s->decode();
    int type = 0, preempt = 0;
    // An answer that cannot be read whole leaves the status alone and skips the comparison, so it
    // neither fails the report nor shuts the daemon down.
    if (!read_scheduler_answer(*s, type, preempt, fn)) return status();
    s->skiprecord();
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (c == nullptr) return status();
    const int local = c->scheduler_type();
    int ok = types_match(fn, "scheduler type", scheduler_type_name(type), scheduler_type_name(local),
                         type == local);
    // The preemption support is compared only when the types agree and the local scheduler is
    // BACKFILL. Under other types a difference in it has no effect.
    if (ok && local == CV_SCHED_BACKFILL)
        ok = types_match(fn, "preempt support type", preempt_type_name(preempt),
                         preempt_type_name(c->adapter_mode()), preempt == c->adapter_mode());
    if (!ok && Startd::theStartd) Startd::theStartd->sigShutdown();
    return status();
}

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(Semaphore *sync)
    : OutboundTransAction(27, STREAM), _sync(sync) {
    setOrigin(CV_KIND_STARTD);
    setDestination(CV_KIND_CM);
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() { release(); }

void StartdShutdownOutboundTransaction::release() {
    // The semaphore is posted at most once, although do_command(), reInit() and the destructor can
    // all get here. The member is cleared before v() because the waiter may wake at once, and
    // nothing of this object is touched after the post.
    if (_sync != nullptr) {
        Semaphore *s = _sync;
        _sync = nullptr;
        s->v();
    }
}

int StartdShutdownOutboundTransaction::do_command() {
    CvStream *s = getStream();
    // The waiter goes on as soon as the message is sent, without waiting for the transaction to be
    // destroyed.
    if (s->endofrecord(true))
        release();
    else
        setStatus(0);
    return status();
}

// A failure releases the waiter as well and is not retried, so a shutdown is not held up by a
// central manager that cannot be reached.
int StartdShutdownOutboundTransaction::reInit(int) {
    release();
    return REINIT_DROP;
}

int CMtimeoutOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    // No answer is read, so the status tells only whether the name was sent.
    if (!s->route(_cm) || !s->endofrecord(true)) setStatus(0);
    return status();
}

// ---- 78: a passed limit to the starter -------------------------------------------------

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep *step, int type, const CvLimit &limit)
    : StartdOutboundTransaction(78, STREAM, step), _type(type), _limit(nullptr) {
    // The transaction builds a limit of its own because the caller's may be gone by the time the
    // queue sends it. Resource code, hard and soft value are what is carried over.
    _limit = new CvLimit(static_cast<CvLimit::resource>(limit.resource_code()));
    _limit->set_hard(limit.hard());
    _limit->set_soft(limit.soft());
}

JobLimitOutboundTransaction::~JobLimitOutboundTransaction() { delete _limit; }

int JobLimitOutboundTransaction::do_command() {
    static const char *const fn = "virtual int JobLimitOutboundTransaction::do_command()";
    CvStream *s = getStream();
    if (s == nullptr) return setStatus(0), 0;
    s->encode();
    // The limit type goes ahead of the limit itself, in the same record. No acknowledgement is
    // read, so the status covers the sending alone.
    if (!s->route(_type)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", fn, errno);
        setStatus(0);
        return 0;
    }
    Element *e = _limit;
    if (!Element::route_encode(*s, e)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", fn, errno);
        setStatus(0);
        return 0;
    }
    if (!s->endofrecord(true)) setStatus(0);
    return status();
}

int JobLimitOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shuttingDownFlag()) return REINIT_DROP;
    // The count is raised before it is tested: at 3 the limit is sent again, at 4 it is dropped. A
    // shutdown drops it without counting.
    ++_retries;
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", _retries);
    return _retries <= 3 ? REINIT_AGAIN : REINIT_DROP;
}

// ---- 90: a wall-clock limit ran out ---------------------------------------------------

StepLimitOutboundTransaction::StepLimitOutboundTransaction(const string &stepId, int type)
    : OutboundTransAction(90, STREAM), _step_id(stepId), _type(type) {
    setOrigin(CV_KIND_STARTD);
    setDestination(CV_KIND_CM);
}

int StepLimitOutboundTransaction::do_command() {
    CvStream *s = getStream();
    // The machine may not be known, so the log falls back to a general wording; the name has no
    // part in what is sent.
    const char *cm = getMachine() != nullptr ? getMachine()->name().chars() : "the central manager";
    if (s == nullptr) return setStatus(0), 0;
    s->encode();
    if (!s->route(_step_id) || !s->route(_type) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", cm);
        setStatus(0);
        return 0;
    }
    s->decode();
    int ack = 0;
    // The acknowledgement only has to arrive. Its value is not examined, so a readable answer of
    // any value completes the report.
    if (!s->route(ack)) {
        dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", cm);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    return status();
}
