// Jobs moved from another job queue daemon's spool (see MoveSpool.h).
#include "schedd/records/MoveSpool.h"

#include <mutex>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

const char *const kCmd = "cvmovespool";
const char *const kRecvFn = "virtual int MoveSpoolJobsInboundTransaction::do_command()";

string local_host() {
    // Without local settings the name is an empty string, which then goes into the messages and
    // onto the wire as it is.
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// One int answer in a record of its own; the end-of-record result.
int reply(CvStream &s, int value) {
    // The stream is left in encode mode, so do_command calls decode() again before it reads the
    // next field itself.
    s.encode();
    return s.route(value) && s.endofrecord(true);
}

// What an execution daemon of a step in this state needs: 0 nothing (the
// step is not active on machines), else the recovery when it cannot be
// told: 1 reject there, 2 force idle, 3 force remove.
int update_kind(int state) {
    // The value serves twice: sendMoveSpoolStartdUpdates only asks whether it is nonzero, to
    // decide if the step's machines must hear of the new host, and moveSpoolStartdRecovery picks
    // the forced transition from it. A RUNNING step on two machines gives 2: two updates go out,
    // and a machine that cannot be told has the step forced idle. A state not listed here needs no
    // contact at all.
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
            return 1;
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return 2;
        case Step::REMOVE_PENDING:
            return 3;
        default:
            return 0;
    }
}

std::mutex &reset_cm_lock() {
    // Allocated once and never destroyed, so a thread still running while the process exits cannot
    // meet a destroyed mutex.
    static std::mutex *m = new std::mutex();
    return *m;
}

}  // namespace

// The text has to bring its own newline, since none is added for the log. The job may be null, as
// when jobLost finds no record left; the text is then only logged. Otherwise it goes to the port
// and host that do_command stored in the job.
void schedd_move_spool_return(const char *fn, LmJob *job, int rc, int final, const string &text) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text.chars());
    if (job) sendMoveSpoolReturnData(job, 1, rc, text, job->api_port, job->api_host, final);
}

// ---- the sendResetCM flag --------------------------------------------------------------------

void LmDaemon::pleaseSendResetCM() {
    // The request belongs to the daemon and not to one job, so it outlives the job that made it.
    // If the first of three moved jobs is unknown to the central manager, the flag stays set until
    // checkMoveSpoolStartdCompletion finishes a job sent with last == 1.
    std::lock_guard<std::mutex> g(reset_cm_lock());
    sendResetCM = true;
}

int LmDaemon::doISendResetCM() {
    std::lock_guard<std::mutex> g(reset_cm_lock());
    return sendResetCM ? 1 : 0;
}

void LmDaemon::resetSendResetCM() {
    std::lock_guard<std::mutex> g(reset_cm_lock());
    sendResetCM = false;
}

// ---- receiving --------------------------------------------------------------------------------

int MoveSpoolJobsInboundTransaction::do_command() {
    // The dialogue alternates records and one-int answers: the header (last, port, original host)
    // is answered 1, the job record 1, the executables 1, and after the optional job command file
    // a final 1 follows once the job is stored. An interactive job skips both file stages.
    // Refusals are -1 for unreadable or forbidden, 2 for a draining or drained daemon, 3 when the
    // insert fails and 4 when the inserted job cannot be found.
    static const char *const fn = kRecvFn;
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    const string sender = identity().peerHost();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", fn);
    s.decode();
    int last = 0, port = 0;
    string original;
    if (!s.route(last)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        // On a refusal the status tells whether the answer could be written, not whether a job was
        // moved.
        setStatus(reply(s, -1));
        return 0;
    }
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd lastjob %d\n", last);
    if (last == 1) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", fn);
    if (!s.route(port)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        setStatus(reply(s, -1));
        return 0;
    }
    if (!s.route(original)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        setStatus(reply(s, -1));
        return 0;
    }
    s.skiprecord();
    // A moved job runs as whatever owner its record names: only an
    // administrator (or a daemon's own identity) may hand jobs over.
    const CvIdentity &who = identity();
    // A missing daemon object refuses the request as well, so the code after this check may use d
    // without testing it.
    const bool allowed =
        d && who.valid() && (who.uid() == 0 || who.uid() == d->processUid() || isCorvaneAdministrator());
    if (!allowed) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s on %s may not move jobs to this daemon; refused.\n", fn,
                 who.userName().chars(), sender.chars());
        setStatus(reply(s, -1));
        return 0;
    }
    if (!reply(s, 1)) {
        setStatus(0);
        return 0;
    }

    s.decode();
    // The job is decoded in its job queue form. The previous flag is put back right after, whether
    // or not the decode worked, because the same stream carries the later stages.
    const unsigned flag = s.route_flag();
    s.set_route_flag(LmJobStructure::JOB_QUEUE_ROUTE_FLAG);
    Element *e = nullptr;
    const int decoded = Element::route_decode(s, e);
    s.set_route_flag(flag);
    LmJob *job = decoded ? dynamic_cast<LmJob *>(e) : nullptr;
    // An object of another type, a job without an id and a job without steps are turned down like
    // a failed decode. No reference has been taken yet, so whatever was built is simply deleted.
    if (!job || job->id().empty() || job->stepCount() <= 0) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from cv_move_spool API %s.\n", fn,
                 sender.chars());
        if (e) delete e;
        setStatus(reply(s, -1));
        return 0;
    }
    // This reference keeps the job alive through the insert and the refusals below; each early
    // return has to give it back.
    job->get_ref(fn);
    const string jobId = job->id();
    const string host = local_host();
    // The port from the header and the sender's host are where schedd_move_spool_return sends its
    // messages, so they must be set before the first call that passes this job.
    job->api_port = port;
    job->api_host = sender;
    // A job the old daemon held only to send it to another cluster is
    // sent on from here once its move ended, never this cluster's.
    job->leavingCluster = job->clusterInfo() != nullptr && (job->clusterFileFlags & LmJob::TO_BE_SENT);
    string text;
    // The drain state is looked at only now because the return message needs the job with its port
    // and host filled in.
    if (d->drainState == LmDaemon::DRAIN_DRAINED || d->drainState == LmDaemon::DRAIN_DRAINING) {
        setStatus(reply(s, 2));
        dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 7,
                     "%1$s: 2512-726 The Corv_schedd on host %2$s is in the drained state.\n", kCmd,
                     host.chars());
        schedd_move_spool_return(fn, job, -38, 0, text);
        job->rel_ref(fn);
        return 0;
    }
    // Nothing has been added to the store when this fails, so the refusal only drops the local
    // reference. Any nonzero result is reported as a job with the same identifier.
    if (d->insertJob(job, 0) != 0) {
        setStatus(reply(s, 3));
        dprintfToBuf(
            text, D_ALWAYS | D_NLS, 58, 11,
            "%1$s: 2512-731 The Corv_schedd on host %2$s is already managing a job that has the same job "
            "identifier as job %3$s.\n",
            kCmd, host.chars(), jobId.chars());
        schedd_move_spool_return(fn, job, -1, 1, text);
        job->rel_ref(fn);
        return 0;
    }
    ScheddJob *sj = d->findJob(jobId);
    if (!sj) {
        setStatus(reply(s, 4));
        dprintfToBuf(
            text, D_ALWAYS | D_NLS, 56, 18,
            "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
            "processing of the job will occur.\n",
            "cvmovespool: ", jobId.chars());
        schedd_move_spool_return(fn, job, -33, 0, text);
        // The insert did succeed, so it has to be taken back here, before the local reference
        // goes.
        d->deleteJob(job);
        job->rel_ref(fn);
        return 0;
    }
    job->rel_ref(fn);  // the store keeps its own
    // The lock is held through the file transfer and the store, and is released on both ways out
    // below. The reference from findJob must be released on both as well.
    sj->Lock(fn);
    job->set_number(d->createCluster());
    job->set_schedd_host(host);
    const bool interactive = job->kind() == 1;
    s.skiprecord();
    // From here two variables steer the stages. rc is the result of the last answer, and 0 means
    // the sender can no longer be reached; failure is the return code of a stage that went wrong.
    // Each stage runs only while rc is set and failure is 0. With executables that do not arrive,
    // failure becomes -6, the store is skipped and the job is removed at the end.
    int rc = reply(s, 1);
    int failure = 0;  // the return code of a failed stage
    if (rc && !interactive) {
        if (!d->receiveSubmitExecutables(s, job)) {
            failure = -6;
            dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 14,
                         "%1$s: 2512-727 The Corv_schedd on host %2$s cannot receive the executables for job "
                         "%3$s into "
                         "the spool directory %4$s.\n",
                         kCmd, host.chars(), jobId.chars(), d->spoolDirectory().chars());
        } else {
            s.skiprecord();
            rc = reply(s, 1);
            // The int tells whether a job command file follows. With 0 nothing more is read and
            // the job goes straight to being stored.
            int jcf = 0;
            s.decode();
            if (rc && !s.route(jcf)) {
                failure = -6;
                dprintfToBuf(
                    text, D_ALWAYS | D_NLS, 58, 9,
                    "%1$s: 2512-728 The Corv_schedd on host %2$s cannot receive the user's job command file "
                    "for job %3$s.\n",
                    kCmd, host.chars(), jobId.chars());
            } else if (rc && jcf) {
                s.skiprecord();
                if (!d->receiveSubmitUsersJCF(s, job)) {
                    failure = -6;
                    dprintfToBuf(
                        text, D_ALWAYS | D_NLS, 58, 9,
                        "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file for job "
                        "%3$s.\n",
                        kCmd, host.chars(), jobId.chars());
                }
            }
        }
    }
    // The job is written to the queue file only after its files have arrived, so a transfer that
    // breaks off leaves no queue record from this step. A daemon without a queue file counts as a
    // failed store, -34.
    if (rc && failure == 0 && (!d->jobQueue || d->jobQueue->store(job, 1) < 0)) {
        failure = -34;
        dprintfToBuf(text, D_ALWAYS | D_NLS, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n",
                     kCmd, jobId.chars());
    }
    if (rc && failure == 0) {
        // The job is stored by now, so the move goes on even if this last answer cannot be
        // written; only the status shows it.
        setStatus(reply(s, 1));
        // The job is unlocked before the announcement is queued, since continueMove takes the same
        // lock. The transaction takes a reference of its own, so the one from findJob can go
        // afterwards.
        sj->UnLock(fn);
        d->queueJobUpdateToNegotiator(new MoveSpoolJobsCMOutboundTransaction(sj, original, last));
        schedd_release_job(sj, fn);
        return 0;
    }
    // A half-moved job does not stay.
    if (failure != 0) {
        // A broken stream leaves failure at 0, and then nothing is sent back: the job is just
        // cleaned up below.
        reply(s, -1);
        schedd_move_spool_return(fn, job, failure, 0, text);
    }
    setStatus(0);
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0);
    sj->UnLock(fn);
    schedd_release_job(sj, fn);
    return 0;
}

// ---- the announcing transactions --------------------------------------------------------------

MoveSpoolOutbound::MoveSpoolOutbound(ScheddJob *job, int last)
    : OutboundTransAction(CODE, STREAM), _job(job), _last(last) {
    // The reference lasts as long as the transaction, so _job stays usable in the handlers even
    // after the job has left the store. The id is copied for the same reason: lookups and messages
    // do not depend on the record.
    _job->get_ref("MoveSpoolOutbound");
    _jobId = _job->job ? _job->job->id() : string();
}

MoveSpoolOutbound::~MoveSpoolOutbound() {
    schedd_release_job(_job, "virtual MoveSpoolOutbound::~MoveSpoolOutbound()");
}

int MoveSpoolOutbound::reInit(int) {
    // The count is raised before the test. With a limit of 3, the first three calls return
    // REINIT_AGAIN and the fourth runs giveUp and drops the transaction.
    ++_attempts;
    if (_attempts <= _max) return REINIT_AGAIN;
    giveUp();
    return REINIT_DROP;
}

ScheddJob *MoveSpoolOutbound::jobInStore() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    // A job found under the same id counts only if it is the very object this transaction was made
    // for; another one is released and treated as lost. A non-null result carries a reference
    // which the caller must release.
    ScheddJob *sj = d ? d->findJob(_jobId) : nullptr;
    if (sj && sj != _job) {
        schedd_release_job(sj, "MoveSpoolOutbound::jobInStore");
        return nullptr;
    }
    return sj;
}

void MoveSpoolOutbound::jobLost(const char *fn, bool prefix) {
    // This works on the transaction's own reference, as the store no longer has the job. When the
    // record is still there, its spool files are cleared and it is terminated under the job's
    // lock.
    LmDaemon *d = LmDaemon::theLmDaemon;
    string text;
    if (prefix)
        dprintfToBuf(
            text, D_ALWAYS | D_NLS, 56, 18,
            "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
            "processing of the job will occur.\n",
            "cvmovespool: ", _jobId.chars());
    else
        dprintfToBuf(
            text, D_ALWAYS | D_NLS, 56, 18,
            "2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
            "processing of the job will occur.\n",
            _jobId.chars());
    LmJob *job = _job->job;
    schedd_move_spool_return(fn, job, -33, 0, text);
    if (!d || !job) return;
    _job->Lock(fn);
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0);
    _job->UnLock(fn);
}

int MoveSpoolOutbound::readReply(CvStream &s, int &value) {
    // The value is left as the caller set it when the read fails, so callers must test the result
    // before they look at it.
    s.decode();
    if (!s.route(value)) return 0;
    s.skiprecord();
    return 1;
}

// -- the central manager

MoveSpoolJobsCMOutboundTransaction::MoveSpoolJobsCMOutboundTransaction(ScheddJob *job,
                                                                       const string &originalHost, int last)
    : MoveSpoolOutbound(job, last), _original(originalHost) {
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_CM);
}

void MoveSpoolJobsCMOutboundTransaction::continueMove() {
    static const char *const fn = "void MoveSpoolJobsCMOutboundTransaction::continueMove()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d) return;
    // Both calls run under one hold of the job lock. The completion check is needed right here
    // because a job without active steps queues no updates, so no later answer would finish it.
    // With updates outstanding the check returns at once and the last machine's answer completes
    // the move.
    _job->Lock(fn);
    d->sendMoveSpoolStartdUpdates(_job, _last);
    d->checkMoveSpoolStartdCompletion(_job, _last);
    _job->UnLock(fn);
}

int MoveSpoolJobsCMOutboundTransaction::do_command() {
    static const char *const fn = "virtual int MoveSpoolJobsCMOutboundTransaction::do_command()";
    CvStream *s = getStream();
    const string host = local_host();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn,
             _jobId.chars(), _original.chars(), host.chars());
    string id = _jobId, orig = _original, mine = host;
    int answer = 0;
    s->encode();
    // The order of the fields is the wire order: job id, original host, this host. The chain stops
    // at the first failure, and a missing answer is treated like a failed send.
    if (!s->route(id) || !s->route(orig) || !s->route(mine) || !s->endofrecord(true) ||
        !readReply(*s, answer)) {
        setStatus(0);
        return 0;
    }
    // The exchange itself is complete, so the status is good even if the answer refuses the move.
    setStatus(1);
    ScheddJob *sj = jobInStore();
    if (!sj) {
        jobLost(fn, true);
        return 1;
    }
    LmJob *job = sj->job;
    string text;
    switch (answer) {
        case 2:
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n",
                     fn);
            // Not knowing the job does not stop the move: the reset is asked for and the execution
            // daemons are told as usual.
            LmDaemon::theLmDaemon->pleaseSendResetCM();
            continueMove();
            break;
        case 1:
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n", fn);
            continueMove();
            break;
        default: {
            int rc = 0;
            if (answer == 4) {
                rc = -44;
                dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 10,
                             "%1$s: 2512-730 The Corv_schedd on host %2$s is not fenced.\n", kCmd,
                             _original.chars());
            } else if (answer == 5) {
                rc = -1;
                dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 12,
                             "%1$s: 2512-732 The Corv_schedd on host %2$s is fenced.\n", kCmd, host.chars());
            } else {
                dprintfToBuf(text, D_ALWAYS | D_NLS, 9, 11,
                             "%1$s: 2512-200 Errors encountered, processing halted.\n", kCmd);
            }
            schedd_move_spool_return(fn, job, rc, 0, text);
            LmDaemon *d = LmDaemon::theLmDaemon;
            // The central manager did not accept the move, so the copy received here is dropped:
            // its spool files are cleared and the job is terminated under its lock.
            sj->Lock(fn);
            d->clearSpoolDirectory(job, 1);
            d->terminateJob(job, 0);
            sj->UnLock(fn);
            break;
        }
    }
    schedd_release_job(sj, fn);
    return 1;
}

void MoveSpoolJobsCMOutboundTransaction::giveUp() {
    static const char *const fn = "virtual int MoveSpoolJobsCMOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n",
             _jobId.chars());
    ScheddJob *sj = jobInStore();
    if (!sj) {
        jobLost(fn, true);
        return;
    }
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", fn);
    // An unreachable central manager is handled like one that does not know the job: the move goes
    // on, and the reset is left to the completion of the last job.
    LmDaemon::theLmDaemon->pleaseSendResetCM();
    continueMove();
    schedd_release_job(sj, fn);
}

// -- one execution daemon

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(
    ScheddJob *job, const string &stepId, int64_t dispatchTime, const string &machine, int last)
    : MoveSpoolOutbound(job, last), _stepId(stepId), _dispatch(dispatchTime), _machine(machine) {
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_STARTD);
    setDelivery(2, 4);
}

int MoveSpoolJobsStartdOutboundTransaction::do_command() {
    static const char *const fn = "virtual int MoveSpoolJobsStartdOutboundTransaction::do_command()";
    CvStream *s = getStream();
    string id = _stepId, host = local_host();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, id.chars(),
             host.chars());
    s->encode();
    int ok = s->route(id) && s->route(host);
    // The dispatch time is a third field only for peers of version 160 or higher; older ones get a
    // record that ends after the two strings.
    if (ok && remoteVersion() >= 160) {
        int dispatched = static_cast<int>(_dispatch);
        ok = s->route(dispatched);
    }
    if (ok && !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
        ok = 0;
    }
    int answer = 0;
    if (!ok || !readReply(*s, answer)) {
        setStatus(0);
        return 0;
    }
    setStatus(1);
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddJob *sj = jobInStore();
    if (!sj) {
        jobLost(fn, false);
        return 1;
    }
    if (answer == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery "
                 "function.\n",
                 fn, _machine.chars(), id.chars());
        // The recovery takes the job's lock itself and lowers the counts, so it is called before
        // the lock here, and only the completion check remains to be done.
        d->moveSpoolStartdRecovery(_stepId, _machine);
        sj->Lock(fn);
        d->checkMoveSpoolStartdCompletion(sj, _last);
        sj->UnLock(fn);
    } else {
        if (answer == 3)
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already "
                     "terminated.\n",
                     fn, _machine.chars(), id.chars());
        // The job is locked before the step, the same order as in sendMoveSpoolStartdUpdates and
        // moveSpoolStartdRecovery; reversing it here could deadlock with them.
        sj->Lock(fn);
        ScheddStep *step = d->findStep(_stepId, fn);
        if (step && step->step) {
            step->Lock(fn);
            // Two counts track the answers: machines per step and steps per job. With step A on
            // two machines and step B on one, the job's count starts at 2. A's first answer lowers
            // only A from 2 to 1, its second takes A to 0 and the job to 1, and B's answer takes
            // the job to 0, which completes the move.
            step->step->decrementMoveSpoolMachineCount();
            if (step->step->movespool_machine_count == 0) {
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
                sj->job->decrementMoveSpoolStepCount();
                d->checkMoveSpoolStartdCompletion(sj, _last);
            }
            step->UnLock(fn);
        }
        if (step) step->rel_stepRef(fn);
        sj->UnLock(fn);
    }
    schedd_release_job(sj, fn);
    return 1;
}

void MoveSpoolJobsStartdOutboundTransaction::giveUp() {
    static const char *const fn = "virtual int MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Corv_Schedd failed to contact the Startd on host %s.\n", fn,
             _machine.chars());
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d) return;
    // A machine that cannot be reached is treated as one that does not find the step. The recovery
    // also lowers the counts, so the job can still complete without this machine's answer.
    d->moveSpoolStartdRecovery(_stepId, _machine);
    _job->Lock(fn);
    d->checkMoveSpoolStartdCompletion(_job, _last);
    _job->UnLock(fn);
}

// -- the KYV process of an interactive job

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(ScheddJob *job)
    : MoveSpoolOutbound(job, 0) {
    setOrigin(CV_KIND_SCHEDD);
    setDestination(CV_KIND_API);
}

int MoveSpoolJobsAPIOutboundTransaction::do_command() {
    static const char *const fn = "virtual int MoveSpoolJobsAPIOutboundTransaction::do_command()";
    CvStream *s = getStream();
    string id = _jobId, host = local_host();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, id.chars(), host.chars());
    s->encode();
    int answer = 0;
    if (!s->route(id) || !s->route(host) || !s->endofrecord(true) || !readReply(*s, answer)) {
        setStatus(0);
        return 0;
    }
    // An error answer is only logged. The status is still good, because the process was reached
    // and has the new host name.
    if (answer != 1)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound "
                 "transaction. status "
                 "= %d\n",
                 fn, answer);
    setStatus(1);
    return 1;
}

void MoveSpoolJobsAPIOutboundTransaction::giveUp() {
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to KYV process %d times. Forcing "
             "interactive "
             "job to complete.\n",
             _jobId.chars(), _attempts);
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d && _job->job) d->completeJobCommand(_jobId, _job->job->queueDate());
}

// ---- the daemon's side of the announcement ----------------------------------------------------

void LmDaemon::sendMoveSpoolStartdUpdates(ScheddJob *sj, int last) {
    // The caller holds the job's lock over the whole loop. Without it, the only machine of a first
    // step could answer before the second step was counted, and the job's count would reach 0 too
    // early.
    static const char *const fn = "void LmDaemon::sendMoveSpoolStartdUpdates(LmJob*, int)";
    LmJob *job = sj ? sj->job : nullptr;
    if (!job) return;
    // The ids are collected first, so the list cursor is no longer in use while steps are looked
    // up and locked.
    std::vector<string> ids;
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) ids.push_back(st->id());
    for (const string &id : ids) {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, id.chars());
        ScheddStep *step = findStep(id, fn);
        if (!step || !step->step) {
            if (step) step->rel_stepRef(fn);
            continue;
        }
        step->Lock(fn);
        const int state = step->step->state();
        const int kind = update_kind(state);
        if (kind == 0 && state < Step::STATE_COUNT)
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
                     id.chars());
        int queued = 0;
        if (kind != 0) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn,
                     step->machineCount(), id.chars());
            for (const string &m : step->machines) {
                if (m.empty()) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn,
                             m.chars());
                    continue;
                }
                // Counted before the order is queued, so that an answer always finds its machine
                // in the count.
                step->step->incrementMoveSpoolMachineCount();
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n",
                         fn, m.chars());
                machineNamed(m)->queueStartd(
                    new MoveSpoolJobsStartdOutboundTransaction(sj, id, step->step->dispatch_time(), m, last));
                ++queued;
            }
        }
        // The job counts steps, not machines: a step with three updates adds 1 here and 3 to its
        // own count. A step for which nothing was queued must not be counted, since no answer
        // would ever lower the job's count again.
        if (queued > 0) job->incrementMoveSpoolStepCount();
        step->UnLock(fn);
        step->rel_stepRef(fn);
    }
}

void LmDaemon::moveSpoolStartdRecovery(const string &stepId, const string &machine) {
    static const char *const fn = "void LmDaemon::moveSpoolStartdRecovery(const String&, LlMachine*)";
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, stepId.chars());
    ScheddStep *step = findStep(stepId, fn);
    if (!step || !step->step) {
        dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
        if (step) step->rel_stepRef(fn);
        return;
    }
    // A machine that is not in the step's list leaves the index at -1. No transition is forced
    // then, but the counts below still go down, because an update had been counted for it.
    int index = -1;
    for (int i = 0; i < step->machineCount(); ++i)
        if (step->machines[static_cast<size_t>(i)] == machine) index = i;
    if (index >= 0) {
        // The forced transitions lock the step in threads of their own.
        switch (update_kind(step->step->state())) {
            case 1: {
                string why;
                why.sprintf("The update of schedd_host for step %s on %s failed.", stepId.chars(),
                            machine.chars());
                forceReject(step, machine, why);
                break;
            }
            case 2:
                forceIdle(step, index);
                break;
            case 3:
                forceRemove(step, index);
                break;
            default:
                break;
        }
    }
    ScheddJob *sj = step->job;
    // The locks are taken only after the forced transition, job first and then step.
    if (sj) sj->Lock(fn);
    step->Lock(fn);
    step->step->decrementMoveSpoolMachineCount();
    // The completion check is left to the callers, which make it under the job's lock right after
    // this returns.
    if (step->step->movespool_machine_count == 0 && sj && sj->job) sj->job->decrementMoveSpoolStepCount();
    step->UnLock(fn);
    if (sj) sj->UnLock(fn);
    step->rel_stepRef(fn);
}

void LmDaemon::checkMoveSpoolStartdCompletion(ScheddJob *sj, int last) {
    static const char *const fn = "void LmDaemon::checkMoveSpoolStartdCompletion(LmJob*, int)";
    LmJob *job = sj ? sj->job : nullptr;
    // Callers hold the job's lock. While any step still waits for machines nothing happens, so the
    // call may be repeated after each answer.
    if (!job || job->movespool_step_count != 0) return;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    // The reset waits for the job marked as last, so several jobs that asked for it share one. The
    // request is cleared once the reset has been made.
    if (last == 1 && doISendResetCM()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
        resetCM();
        resetSendResetCM();
    }
    if (job->kind() == 1) {
        // Without a submit host or port the interactive process cannot be told; this is logged and
        // the move still ends as successful.
        if (job->submitHost().empty() || job->replyPort() <= 0) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to "
                     "contact KYV "
                     "process.\n",
                     fn);
        } else {
            dprintfx(D_FULLDEBUG,
                     "(MOVE_SPOOL_JOBS)%s: Sending transaction to KYV on port %d on machine %s \n", fn,
                     job->replyPort(), job->submitHost().chars());
            cv_peer_queue("API", job->submitHost(), job->replyPort(), 5000, 30000)
                ->enQueue(new MoveSpoolJobsAPIOutboundTransaction(sj));
        }
    }
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 2, "The records for job %1$s were successfully transferred.\n",
                 job->id().chars());
    schedd_move_spool_return(fn, job, 0, 1, text);
    // Sending the job on to another cluster waits until here, when its steps' updates have all
    // been settled.
    if (job->leavingCluster) sendLeavingJob(sj);
}
