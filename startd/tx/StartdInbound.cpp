// The transactions the execution daemon serves, and its command table (see
// StartdTransactions.h for who may send what).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/LogOrders.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "startd/ckpt/StartdCkpt.h"
#include "startd/core/Startd.h"
#include "startd/hier/FanIn.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

// ---- the bases --------------------------------------------------------------------

int InboundStartd::shuttingDown() {
    // Without a daemon object the answer is 0, so a null theStartd counts as not shutting down.
    // Every filter in this file that tests for a shutdown goes through here, and each passes a
    // nonzero answer on as a refusal.
    return Startd::theStartd != nullptr && Startd::theStartd->shuttingDownFlag();
}

// A nonzero result turns the transaction away and 0 lets do_command() run. Shutdown is tested
// first, so a peer that comes during a shutdown is turned away without a log line. Commands that
// serve other peers, such as starters or ordinary users, override this and check the peer
// themselves.
int InboundStartd::commandFilter() {
    if (shuttingDown()) return 1;
    // The daemon's transactions come from the daemons of this system
    // (root, CORV_USER) or administrators.
    if (!startd_peer_is_daemon_or_admin(identity())) {
        dprintfx(D_ALWAYS, "Transaction %d refused from %s (uid %d): not a daemon or an administrator.\n",
                 transactionCode(), identity().userName().chars(), (int)identity().uid());
        return 1;
    }
    // What protocol the peer's daemons speak decides where reports to it go
    // (a starter on the unix socket speaks for no job queue daemon).
    StartdMachine *m = dynamic_cast<StartdMachine *>(getMachine());
    // The version has to be stored before do_command() runs: MoveSpoolJobsInboundTransaction
    // compares it with 160 to decide whether one more field is to be read. A machine that is not a
    // StartdMachine makes the cast null and is passed over.
    if (m != nullptr && getStream() != nullptr && identity().method() != CvIdentity::PEERCRED)
        m->setLastKnownVersion(getStream()->peer_version());
    return 0;
}

// This looks only at the shutdown state, because which user may act depends on the step, and the
// step is not known until its id has been read. A command built on this base must therefore check
// identity() in its own do_command().
int InboundUserCmd::commandFilter() { return shuttingDown(); }

// Switches the stream to decoding and reads one string, but does not end the record, so a caller
// may go on with route() for further fields, as VerifyJobCommand does for the dispatch time. A
// missing stream gives 0, the same as a failed read.
int InboundStartd::readString(string &v) {
    CvStream *s = getStream();
    if (s == nullptr) return 0;
    s->decode();
    return s->route(v);
}

// Sends a single integer as a whole record. The result is nonzero only if both the value and the
// end of the record went out. The stream is left encoding, so a command that wants to read after
// its reply must call decode() first.
int InboundStartd::reply(int v) {
    CvStream *s = getStream();
    if (s == nullptr) return 0;
    s->encode();
    return s->route(v) && s->endofrecord(true);
}

namespace {

Startd *daemon() { return Startd::theStartd; }

// Dereferences theStartd without a test, unlike shuttingDown(), so it may be called only while the
// daemon object exists.
StarterTable &table() { return Startd::theStartd->starterTable(); }

// A refusal of the peer, logged once (the transaction then does nothing).
int refuse(TransAction *t, const char *what) {
    dprintfx(D_ALWAYS, "%s: refused from %s (uid %d).\n", what, t->identity().userName().chars(),
             (int)t->identity().uid());
    // Status 0 is also what the commands set after a failed read. The function itself returns 0,
    // which in a commandFilter() would mean acceptance, so filters must return 1 on their own
    // after calling it.
    t->setStatus(0);
    return 0;
}

// An order of a daemon or an administrator (the base's filter).
typedef InboundStartd StartdOrder;

// A valid step id, or a line and 0 (ids from the network name files).
int checked_id(const string &id, const char *what) {
    // The commands put the id into file names such as job_status.<id>, so they call this before
    // they build a path from it or hand it on for files to be deleted. A refused id ends those
    // commands without a reply.
    if (Startd::validStepId(id.chars())) return 1;
    dprintfx(D_ALWAYS, "%s: refused step id \"%s\".\n", what, id.chars());
    return 0;
}

// The step's status file in the terminated directory, where a step that
// ended here leaves it.
string terminated_path(const string &id) {
    // The directory is joined with a slash and a fixed prefix: with a directory /d and the id
    // h.7.0 the result is /d/job_status.h.7.0. The id goes in unchanged, so it must have passed
    // checked_id() before.
    string path = daemon()->terminatedDir();
    path += "/job_status.";
    path += id;
    return path;
}

int terminated_exists(const string &path) {
    struct stat st;
    // Whatever makes stat() fail counts as absent, so a directory that cannot be searched looks
    // the same as a step that never ended here.
    return stat(path.chars(), &st) == 0;
}

// ---- 3: the start order ------------------------------------------------------------

class JobStartInboundTransaction : public InboundStartd {
  public:
    JobStartInboundTransaction(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    // Reads the whole Job from the stream, prepares its first step, answers, and only then puts
    // the step into the starter table and starts it. The answer 1 means accepted. A record that
    // cannot be decoded gets no answer at all, only status 0, while a job without a usable step is
    // answered with 0.
    int do_command() override {
        CvStream *s = getStream();
        const char *peer = identity().peerHost().chars();
        dprintfx(D_ALWAYS, "JOB_START: Received start order from %s.\n", peer);
        dprintfx(D_PERF, "@@@ JobStartInboundTransaction machine %s\n", peer);
        s->decode();
        s->set_route_flag(0x24000003u);
        // The pointer starts as null because the decoding is to create the object, which this
        // method then owns. If the decoding fails halfway, or yields something other than a Job,
        // whatever was made is deleted here. The cast of a null pointer is null too, so an empty
        // result takes the same exit.
        Element *e = nullptr;
        if (!Element::route_decode(*s, e) || dynamic_cast<Job *>(e) == nullptr) {
            if (e != nullptr) delete e;
            setStatus(0);
            return 0;
        }
        Job *job = static_cast<Job *>(e);
        // From here on the job is held by reference and no longer deleted directly, and both exits
        // below release it under the same name. The step belongs to the job, so it must not be
        // touched after the release.
        job->get_ref("JobStartInboundTransaction");
        // The step's reports go to the job queue daemon that sent it.
        StartdMachine *schedd =
            dynamic_cast<StartdMachine *>(Startd::machineNamed(job->scheddHost().chars()));
        // The version is stored for the machine the job names as its job queue daemon, which need
        // not be the machine object of this connection. An unknown host name gives null and
        // nothing is stored.
        if (schedd != nullptr) schedd->setLastKnownVersion(s->peer_version());
        UiLink<Step> *c = nullptr;
        // Only the first step of the job is used. The cast gives null both for a job without steps
        // and for a step of another type, and both are answered with 0.
        StartdStep *step = dynamic_cast<StartdStep *>(job->getFirstStep(c));
        if (step == nullptr || !checked_id(step->id(), "JOB_START")) {
            if (step == nullptr) dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
            reply(0);
            job->rel_ref("JobStartInboundTransaction");
            return status();
        }
        char b[64];
        dprintfx(D_STARTD, "JOB_START: Step %s (dispatched at %s) received from schedd.\n",
                 step->id().chars(), Startd::timeText(step->dispatch_time(), b, sizeof b));
        if (step->jobKey() != -1)
            dprintfx(D_STARTD, "JOB_START: Step %s, is assigned job key %d.\n", step->id().chars(),
                     step->jobKey());
        // initialize() returning 1 means failure: the answer becomes 0 and
        // accept_start_job_request() is not called. Otherwise its result is sent as it stands. A
        // result of 1 starts the step, whereas a result of 2, for example, would be sent to the
        // peer and start nothing.
        int result = step->initialize() == 1 ? 0 : step->accept_start_job_request();
        // The answer goes out before the step is started, so a step whose sender could not be told
        // never runs. Its files are deleted only for result 1, since only then had the request
        // been accepted.
        if (!reply(result)) {
            if (result == 1) step->delete_files();
            dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
                     step->id().chars(), errno);
        } else if (result == 1) {
            // The step must be in the table before it is started, because the starter's later
            // requests find it there by its id. If addEntry() does not return 1, nothing is
            // started.
            if (table().addEntry(step) == 1) table().start_job_request(step);
        }
        job->rel_ref("JobStartInboundTransaction");
        return status();
    }
};

// ---- 63 and 117: the starter's status and the end of its tasks ------------------------

class StatusUpdateInboundTransaction : public InboundUserCmd {
  public:
    StatusUpdateInboundTransaction(CvStream *s, Machine *m) : InboundUserCmd(s, m) {}
    // Starters still report their last states while the daemon shuts down.
    int commandFilter() override { return 0; }
    // Reads the step id and an opaque buffer, decodes the buffer into the step held in the table,
    // saves the new status and lets the table act on it. The answer is -1 if the step is unknown
    // or the peer was refused, and 1 otherwise, also when the buffer could not be decoded.
    int do_command() override {
        static const char *const fn = "virtual int StatusUpdateInboundTransaction::do_command()";
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
            setStatus(0);
            return 0;
        }
        // A step that find() returns comes with a reference on its job under the given name, which
        // relJobRef() must drop under the same name on each way out. The other commands here that
        // call find() keep the same pairing. Without the reference the step could go away while it
        // is being used.
        StartdStep *step = table().find(id.chars(), "StatusUpdateInboundTransaction");
        if (step == nullptr)
            dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", fn, id.chars());
        CvStream *s = getStream();
        // The buffer is read even if no step was found, so that the record has been taken in
        // before the answer -1 is written on the same stream. The memory behind dptr is freed at
        // the end of the method.
        datum buffer{nullptr, 0};
        if (!s->route(buffer)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", fn, id.chars());
            if (step != nullptr) step->relJobRef("StatusUpdateInboundTransaction");
            setStatus(0);
            return 0;
        }
        int answer = step != nullptr ? 1 : -1;
        // Since commandFilter() lets every peer through, this is where the sender is checked, and
        // it needs the step to do so. A refused peer still gets an answer: the reference is
        // dropped, step becomes null so that the update below is skipped, and -1 is sent.
        if (step != nullptr && !((identity().method() == CvIdentity::PEERCRED &&
                                  startd_peer_is_root_or_daemon_user(identity())) ||
                                 startd_peer_is_reporting_starter(identity(), step))) {
            // Only a starter (as root or CORV_USER, on the unix socket or
            // over TCP) reports a step's status.
            refuse(this, "JobStatus");
            answer = -1;
            step->relJobRef("StatusUpdateInboundTransaction");
            step = nullptr;
        }
        if (step != nullptr) {
            // statusLock is taken before the step's write lock and held until the table has
            // finished with the report, so two reports for one step cannot interleave.
            // VerifyJobCommand takes the same lock around processStatus(). The write lock covers
            // only the decoding and the save, and is given up before receive_status().
            step->statusLock.p();
            CV_STEP_WRITE_LOCK(step);
            Status *st = step->status;
            if (st == nullptr) {
                dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", fn, id.chars());
                CV_STEP_UNLOCK(step);
            } else {
                // The state held before the report is needed twice: as the previous state after
                // decoding, and to put the status back if the decoding fails.
                const int before = st->state();
                st->set_prevState(before);
                // The stream works on the received buffer, which is freed only after this block
                // has ended. Keep that order if the block is changed.
                CvMemStream in(buffer.dptr, (size_t)buffer.dsize);
                in.decode();
                in.set_route_flag(0x5400003fu);
                // The dispatch time is the job queue daemon's, not the
                // starter's: a starter that reports before it has its job
                // sends none, and the step would no longer know its
                // children's reports (nor be known by its job queue daemon).
                const int64_t dispatched = step->dispatch_time();
                // Here the pointer is preset to the existing step, unlike in the start order, so
                // the record is decoded into that step and its Status changes in place. That is
                // why st shows the new state after the call.
                Element *target = step;
                const int decoded = Element::route_decode(in, target);
                // The dispatch time is put back whether or not the decoding worked, because a
                // record that breaks off midway may already have overwritten it.
                step->set_dispatch_time(dispatched);
                // The previous state is the one this daemon held before the
                // report, whatever the starter's record says: the status
                // processing routes by the change it sees.
                st->set_prevState(before);
                // If the daemon held state 4 and the report brings 5, the status now has previous
                // state 4 and state 5, even if the starter's record named another previous state.
                if (decoded) {
                    dprintfx(D_STARTD, "JOB_STATUS: Status %s, received from Step id %s.\n",
                             Status::stateName(st->state()), id.chars());
                    dprintfx(D_STARTD, "Receive status for the step\n");
                    dprintfx(D_PERF, "@@@ JobStatus %s stepid %s\n", Status::stateName(st->state()),
                             id.chars());
                    // Kept in the status file, so a restarted daemon knows it.
                    // The status and what acting on it writes there are
                    // synced together, before the starter's answer.
                    StatusFileSyncGroup syncs;
                    // The save happens under the write lock, so the file gets the state just
                    // decoded and not a mixture with a later change. The sync group is opened
                    // first so that this write belongs to it.
                    st->save();
                    CV_STEP_UNLOCK(step);
                    table().receive_status(step);
                    // The group is closed explicitly, after receive_status() and before the reply,
                    // so that a failed sync can be logged. The failure does not change the answer.
                    if (syncs.close() != 0)
                        dprintfx(D_ALWAYS, "%s: Cannot sync the status file of step %s.\n", fn, id.chars());
                } else {
                    dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", fn, id.chars());
                    // The decoding may have stopped after changing the state or adding messages.
                    // State and previous state both go back to the value held before, the messages
                    // are dropped, and neither the file nor the table sees this report.
                    st->state(before);
                    st->clearMessages();
                    CV_STEP_UNLOCK(step);
                }
            }
            step->statusLock.v();
            step->relJobRef("StatusUpdateInboundTransaction");
        }
        // The pointer was set to null when the buffer was declared, and deleting a null array does
        // nothing, so an empty buffer needs no test.
        delete[] buffer.dptr;
        if (!reply(answer))
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, id.chars());
        return status();
    }
};

class UserTasksTerminatedInboundTransaction : public InboundStartd {
  public:
    UserTasksTerminatedInboundTransaction(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    // Tasks may end while the daemon shuts down, so nothing is refused at this point. The sender
    // is compared with the step's starter in do_command(), once the step has been found.
    int commandFilter() override { return 0; }
    int do_command() override {
        static const char *const fn = "virtual int UserTasksTerminatedInboundTransaction::do_command()";
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ UserTasksTerminatedTx stepid %s\n", id.chars());
        // The answer is sent before the step is looked up, so 1 tells the starter only that the id
        // arrived. An unknown step or a refused sender shows up in this daemon's log and not in
        // the reply.
        if (!reply(1)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", fn);
        StartdStep *step = table().find(id.chars(), "UserTasksTerminatedInboundTransaction");
        if (step == nullptr) return status();
        if (startd_peer_is_reporting_starter(identity(), step)) {
            dprintfx(D_ALWAYS,
                     "Notification of user tasks termination received from Starter for job step %s\n",
                     id.chars());
            CV_STEP_WRITE_LOCK(step);
            step->change_state(StartdStep::STARTD_JOB_TERMINATING);
            CV_STEP_UNLOCK(step);
        } else {
            refuse(this, "UserTasksTerminatedTx");
        }
        step->relJobRef("UserTasksTerminatedInboundTransaction");
        return status();
    }
};

// ---- 88: the starter asks for its job ------------------------------------------------

class SendJobStepInboundTransaction : public InboundStartd {
  public:
    SendJobStepInboundTransaction(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    // A conversation in four parts: the starter sends the step id, gets 1 or 0, after a 1 receives
    // the job as a second record, and confirms it with an integer of its own. A failure at any
    // point is logged and ends the exchange.
    int do_command() override {
        static const char *const fn = "virtual int SendJobStepInboundTransaction::do_command()";
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ SendJobStepCmd stepid %s\n", id.chars());
        StartdStep *step = table().find(id.chars(), "SendJobStepInboundTransaction");
        // A starter asks at once: its start path (which runs without the
        // control) may not have named it to the step yet, if it was held
        // up between the spawn and that. A live step that names no starter
        // is given a moment.
        for (int waited = 0; step != nullptr && step->StarterPid <= 1 && !step->isTerminated() &&
                             waited < 2000 && identity().method() == CvIdentity::PEERCRED;
             ++waited) {
            // The control is given up around the sleep so that other threads can go on meanwhile.
            // With at most 2000 rounds of 1000 microseconds, the wait is about two seconds. The
            // value returned by the release must be handed to the matching regain call.
            const int released = Thread::releaseControlForBlock();
            usleep(1000);
            Thread::regainControlAfterBlock(released);
        }
        // This has to come after the wait: until the start path has named the starter to the step,
        // there is no starter to compare the peer with.
        if (step != nullptr && !startd_peer_is_starter(identity(), step)) {
            // The job (its owner's credential among it) goes to the step's
            // own starter only.
            refuse(this, "SendJobStepCmd");
            step->relJobRef("SendJobStepInboundTransaction");
            step = nullptr;
        }
        // A terminated step counts as not found and gets the answer 0, although step is not null.
        // Its reference is still held and is dropped at the end, which is why the release there
        // tests step and not found.
        const int found = step != nullptr && !step->isTerminated();
        if (!found) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.chars());
        if (!reply(found ? 1 : 0)) {
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, id.chars());
        } else if (found) {
            CvStream *s = getStream();
            // The write lock is held from the encoding until the starter's confirmation has been
            // read, so the job cannot change while it is being sent, and the flag is set under the
            // same lock. Other users of the step wait as long as the starter takes to answer.
            CV_STEP_WRITE_LOCK(step);
            s->encode();
            s->set_route_flag(0x45000058u);
            Element *e = step->job();
            if (!Element::route_encode(*s, e) || !s->endofrecord(true)) {
                dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, id.chars(),
                         errno);
            } else {
                // The acknowledgement is the starter's next record.
                s->decode();
                CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
                int ack = 0;
                // A connection stream moves on to the starter's next record with position(), other
                // streams with skiprecord(). Only after that can the integer be read. Its value is
                // not looked at: having received it is what marks the job as sent.
                if ((cs != nullptr ? cs->position() : s->skiprecord()) && s->route(ack)) {
                    step->Flags |= StartdStep::FLAG_JOB_SENT;
                } else {
                    dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                             id.chars(), errno);
                }
            }
            CV_STEP_UNLOCK(step);
        }
        if (step != nullptr) step->relJobRef("SendJobStepInboundTransaction");
        return status();
    }
};

// ---- per-step orders -------------------------------------------------------------------

class KillJobCommand : public InboundStartd {
  public:
    KillJobCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "TERMINATE_JOB: Cannot read sid\n");
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ KillJob stepid %s\n", id.chars());
        if (!checked_id(id, "TERMINATE_JOB")) return status();
        // The answer tells whether the step has a status file in the execute directory, 1 if so
        // and 0 if not. It does not decide what happens next: terminate_job() is called in both
        // cases, and also when the answer could not be sent.
        StatusFile f(daemon()->executeDir(), id);
        if (!reply(f.fileExists() ? 1 : 0))
            dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
        table().terminate_job(1, id);
        return status();
    }
};

// Tells the sender whether a particular run of a step is known here. The answer is 1 for a step in
// the table with the same dispatch time, 2 for one that ended here with that time, and 0 for
// anything else. The follow-up work starts only after the answer has gone out.
class VerifyJobCommand : public InboundStartd {
  public:
    VerifyJobCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read step id\n");
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ VerifyJob stepid %s\n", id.chars());
        if (!checked_id(id, "VERIFY_JOB")) return status();
        int dispatched = 0;
        if (!getStream()->route(dispatched)) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", id.chars());
            setStatus(0);
            return 0;
        }
        StartdStep *step = table().find(id.chars(), "VerifyJobCommand");
        int answer = 0;
        int stale = 0;
        if (step != nullptr) {
            // The id alone does not identify a run, since the same step can be dispatched again,
            // so the dispatch times must match too. The 64-bit time is cut to its low 32 bits to
            // fit the order's int: 4294967301, which is 2 to the power 32 plus 5, compares equal
            // to 5.
            answer = (int32_t)step->dispatch_time() == dispatched ? 1 : 0;
            stale = !answer;
        }
        const string path = terminated_path(id);
        // The terminated directory counts only if the table has no such step, so a live step hides
        // a file left by an earlier run. restore() returns 0 when the record was read, and a file
        // without a matching time leaves the answer at 0.
        if (step == nullptr && terminated_exists(path)) {
            StatusFile t(path);
            int64_t v = 0;
            // The order carries the time as an int: its low 32 bits count.
            if (t.restore(StartdStep::REC_DISPATCH_TIME, v) == 0 && (int32_t)v == dispatched) answer = 2;
        }
        if (!reply(answer)) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
        } else if (answer == 1) {
            // For the right run the status is processed again, under the same lock that a
            // starter's report takes, so that the two cannot mix.
            step->statusLock.p();
            step->processStatus();
            step->statusLock.v();
        } else if (answer == 2) {
            daemon()->reconstruct_terminated_step(path.chars(), 0, nullptr);
        } else {
            char b[64];
            dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.chars(),
                     Startd::timeText(dispatched, b, sizeof b));
            // A step with this id but another dispatch time is a different run from the one the
            // sender knows, so it is terminated here after the 0 has been sent. If no step was
            // found at all there is nothing to end.
            if (stale) table().terminate_job(0, id);
        }
        if (step != nullptr) step->relJobRef("VerifyJobCommand");
        return status();
    }
};

// Answers 1 if the step is in the table or has ended here, and -1 if it is neither, and acts only
// after the complete answer has been sent. When sending fails, the status becomes 0 and the step
// is left as it is.
class VacateJobCommand : public InboundStartd {
  public:
    VacateJobCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Can't receive sid\n");
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ VacateJob stepid %s\n", id.chars());
        if (!checked_id(id, "VACATE_JOB")) return status();
        StartdStep *step = table().find(id.chars(), "VacateJobCommand");
        const string path = terminated_path(id);
        const int ended = step == nullptr && terminated_exists(path);
        int answer = step != nullptr || ended ? 1 : -1;
        CvStream *s = getStream();
        s->encode();
        if (!s->route(answer)) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", id.chars(), errno);
            setStatus(0);
        } else if (!s->endofrecord(true)) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
            setStatus(0);
        } else {
            dprintfx(D_STARTD, "VACATE_JOB: Received vacate order for step %s.\n", id.chars());
            if (step != nullptr) {
                table().vacate_order(step);
            } else {
                dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n",
                         id.chars());
                // An ended step has no starter left to vacate, so it is rebuilt from its status
                // file instead.
                if (ended) daemon()->reconstruct_terminated_step(path.chars(), 0, nullptr);
            }
        }
        if (step != nullptr) step->relJobRef("VacateJobCommand");
        return status();
    }
};

class CompleteJobInboundCommand : public InboundStartd {
  public:
    CompleteJobInboundCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", errno);
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ CompleteJob stepid %s\n", id.chars());
        dprintfx(D_STARTD, "COMPLETE_JOB: received transaction from schedd for step %s.\n", id.chars());
        if (!checked_id(id, "COMPLETE_JOB")) return status();
        StartdStep *step = table().find(id.chars(), "CompleteJobInboundCommand");
        const string path = terminated_path(id);
        // The outcome is also the answer: 1 for a step in the table, 2 for one that left a file in
        // the terminated directory, and 0 for one that is unknown here.
        int outcome = 1;
        if (step == nullptr) {
            if (!terminated_exists(path)) {
                outcome = 0;
                dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", id.chars());
            } else {
                outcome = 2;
                dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", id.chars());
            }
        }
        if (!reply(outcome))
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot send ack for step %s. errno = %d\n", id.chars(), errno);
        if (step != nullptr) {
            // The order is passed on to the starter through the step's own queue and is not
            // carried out here. It is queued even if the answer could not be sent, and before the
            // reference is dropped, while the step is still certain to exist.
            step->unixStreamQueue()->enQueue(new CompleteJobOutboundTransaction(step),
                                             daemon()->localMachine());
            step->relJobRef("CompleteJobInboundCommand");
        } else if (outcome == 2) {
            daemon()->reconstruct_terminated_step(path.chars(), 0, nullptr);
        }
        return status();
    }
};

// One body serves two commands, and CODE is the command number: 95 preempts and 96 resumes. It
// must match the number the class is registered under in the command table. The sender gets no
// reply, so a failure is seen only in the log or through the vacate that may follow.
template <int CODE>
class PreemptResumeCommand : public InboundStartd {
  public:
    PreemptResumeCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int do_command() override {
        const char *kw = CODE == 95 ? "JOB_PREEMPT" : "JOB_RESUME";
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "%s: Cannot read step_id\n", kw);
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, CODE == 95 ? "@@@ JobPreempt stepid %s\n" : "@@@ JobResume stepid %s\n", id.chars());
        StartdStep *step = table().find(id.chars(), "PreemptResumeCommand");
        if (step == nullptr) {
            dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", kw, id.chars());
            return status();
        }
        dprintfx(D_STARTD,
                 CODE == 95 ? "JOB_PREEMPT: received preemption order for %s\n"
                            : "JOB_RESUME: received resume order for %s\n",
                 id.chars());
        CV_STEP_WRITE_LOCK(step);
        // Both calls return 0 on success. The write lock covers only this call and is given up
        // before the accounting event and a possible vacate.
        const int rc = CODE == 95 ? step->preempt() : step->unpreempt();
        CV_STEP_UNLOCK(step);
        // The event is recorded whatever rc says, so a failed preemption also leaves a
        // preempt_start and a failed resume a preempt_end.
        table().recordAcctingEvent(step, CODE == 95 ? "preempt_start" : "preempt_end");
        // A failed resume vacates the step; a failed preemption only one
        // whose adapter windows cannot be left (type 32).
        if (rc != 0 && (CODE == 96 || step->adapterType() == 32)) table().vacate_order(step);
        step->relJobRef("PreemptResumeCommand");
        return status();
    }
};
typedef PreemptResumeCommand<95> JobPreemptCommand;
typedef PreemptResumeCommand<96> JobResumeCommand;

// Passes the start of the executable on to the step's starter. The answer is 1 if the step is in
// the table and -1 if not.
class InitiateExecInboundCommand : public StartdOrder {
  public:
    InitiateExecInboundCommand(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "EXEC_START: Cannot read Step id. errno = %d\n", errno);
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ InitiateExec stepid %s\n", id.chars());
        dprintfx(D_STARTD, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n",
                 id.chars());
        int answer = -1;
        StartdStep *step = table().find(id.chars(), "InitiateExecInboundCommand");
        if (step != nullptr) {
            answer = 1;
            // The order is queued before the answer is sent, so the 1 means that it waits in the
            // queue for the starter, not that the starter has acted on it. A lost answer does not
            // take it back.
            step->unixStreamQueue()->enQueue(new InitiateExecOutboundTransaction(step),
                                             daemon()->localMachine());
            step->relJobRef("InitiateExecInboundCommand");
        } else {
            dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                     id.chars());
        }
        if (!reply(answer)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
        return status();
    }
};

// ---- machine-wide orders -------------------------------------------------------------

class RmStartdFilesInboundTransaction : public StartdOrder {
  public:
    RmStartdFilesInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "REMOVE_FILES: Cannot read step id\n");
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ RmStartdFilesTx stepid %s\n", id.chars());
        if (!checked_id(id, "REMOVE_FILES")) return status();
        // The files to be removed are found by the id, so it must have passed the check above
        // first. No answer is sent.
        daemon()->delete_status_files(id);
        return status();
    }
};

// The drain, resume, flush, suspend and verify orders read no fields and send no reply. Each
// passes the work to one call on the starter table, and the base filter is what limits them to
// daemons and administrators.
class DrainInboundTransaction : public StartdOrder {
  public:
    DrainInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ DrainStartd\n");
        table().drain(0);
        return status();
    }
};

class ResumeInboundTransaction : public StartdOrder {
  public:
    ResumeInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ ResumeStartd\n");
        table().resume();
        return status();
    }
};

class FlushInboundTransaction : public StartdOrder {
  public:
    FlushInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ FlushStartd\n");
        table().flush();
        return status();
    }
};

class SuspendInboundTransaction : public StartdOrder {
  public:
    SuspendInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ SuspendStartd\n");
        table().suspend();
        return status();
    }
};

class VerifyActiveInboundTransaction : public StartdOrder {
  public:
    VerifyActiveInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ VerifyStartdCmd\n");
        dprintfx(D_STARTD, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
        dprintfx(D_STARTD, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
        table().verifySteps();
        return status();
    }
};

// The name comes from the master and is used as received. The peer gets no reply: the result is
// the traffic that this daemon then sends itself.
class CMnotifyCommand : public StartdOrder {
  public:
    CMnotifyCommand(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        string cm;
        if (!readString(cm)) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ CMnotifyStartd cm %s\n", cm.chars());
        dprintfx(D_STARTD, "CM_NOTIFY: Received new central manager %s.\n", cm.chars());
        // The new name is set before anything is queued or prompted, so that the adapter data and
        // the report prepared next already find the new central manager in place.
        daemon()->setCentralManager(cm.chars());
        daemon()->queueCollector(new SendAllAdaptersOutboundTransaction());
        daemon()->promptReport();
        return status();
    }
};

class RequestUpdateInboundTransaction : public StartdOrder {
  public:
    RequestUpdateInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ SendContextCmd\n");
        StartdMachine *m = daemon()->localMachine();
        if (m != nullptr) {
            // The bits are set under the machine's lock, since other threads may be working on the
            // same machine object, and before the report is prompted, so that the report finds
            // them set. Without a local machine the report is prompted all the same.
            m->lock(__PRETTY_FUNCTION__);
            m->setChangebits();
            m->unlock(__PRETTY_FUNCTION__);
        }
        daemon()->promptReport();
        return status();
    }
};

// One body for both class commands: DRAIN is 1 to drain the named classes and 0 to resume them. It
// selects the log texts and the call on the machine, while reading and checking the list are
// shared.
template <int DRAIN>
class ClassControlTransaction : public StartdOrder {
  public:
    ClassControlTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, DRAIN ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
        // The control parameters the master sends on: the class names.
        CvStream *s = getStream();
        s->decode();
        CtlParms parms;
        // The pointer is preset to the local object, so the decoding fills parms and there is
        // nothing to delete afterwards.
        Element *e = &parms;
        if (!Element::route_decode(*s, e)) {
            dprintfx(D_ALWAYS,
                     DRAIN ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                           : "Startd: Cannot receive resume class parameters, command not executed.\n");
            setStatus(0);
            return 0;
        }
        s->skiprecord();
        Vector<string> classes;
        // Empty names are dropped before the list is judged. A list of an empty name and "small"
        // leaves one class, while a list of nothing but empty names counts as no list and changes
        // nothing.
        for (int i = 0; i < parms.names.size(); i++)
            if (!parms.names[i].empty()) classes.insert(parms.names[i]);
        if (classes.size() == 0) {
            dprintfx(D_ALWAYS, DRAIN ? "Startd: No drain class list specified, command not executed.\n"
                                     : "Startd: No resume class list specified, command not executed.\n");
            return status();
        }
        StartdMachine *m = daemon()->localMachine();
        if (m != nullptr) {
            if (DRAIN)
                m->drain_class(classes);
            else
                m->resume_class(classes);
        }
        daemon()->promptReport();
        return status();
    }
};
typedef ClassControlTransaction<1> DrainClassInboundTransaction;
typedef ClassControlTransaction<0> ResumeClassInboundTransaction;

// ---- connection hand-overs --------------------------------------------------------------

template <int CODE>
class PassSocketCommand : public InboundUserCmd {
  public:
    PassSocketCommand(CvStream *s, Machine *m) : InboundUserCmd(s, m) {}
    // Takes a user's connection for a step and hands it to the starter table together with the id
    // and the command number. CODE is 76, 130 or 167, selects the log text, and decides whether
    // the caller gets a reply from this daemon.
    int do_command() override {
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
            setStatus(0);
            return 0;
        }
        if (CODE == 76) dprintfx(D_PERF, "@@@ PassOpenSocketStartd stepid %s\n", id.chars());
        if (CODE == 130) dprintfx(D_PERF, "@@@ SpawnParallelTaskManager stepid %s\n", id.chars());
        CvStream *s = getStream();
        // The rest of the request is skipped so that the stream stands at the end of this record
        // before it is handed on. Bytes left over would otherwise be taken for the start of the
        // next message.
        s->skiprecord();
        dprintfx(D_STARTD,
                 CODE == 76    ? "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n"
                 : CODE == 130 ? "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n"
                               : "PASS_SOCKET: received SPAWN_MPICH_TASK for job step %s.\n",
                 id.chars());
        StartdStep *step = table().find(id.chars(), "PassSocketCommand");
        // The base filter lets every user in, so the owner is checked here, where the step is
        // known. Root and CORV_USER pass for steps they do not own as well.
        if (step != nullptr && !startd_peer_is_owner_or_root(identity(), step) &&
            !startd_peer_is_root_or_daemon_user(identity())) {
            // Only the step's owner (or root) reaches the step's starter.
            refuse(this, "PassOpenSocket");
            step->relJobRef("PassSocketCommand");
            return status();
        }
        // The reference can go before the hand-over because pass_open_socket() is given the id and
        // not the step.
        if (step != nullptr) step->relJobRef("PassSocketCommand");
        // Only command 76 is answered here, and it must be answered before the connection is
        // handed over, because afterwards the stream is no longer this command's to write on. For
        // 130 and 167 no reply is sent from this method.
        if (CODE == 76) reply(1);
        table().pass_open_socket(*s, id, CODE);
        return status();
    }
};
typedef PassSocketCommand<76> PassOpenSocketCommand;
typedef PassSocketCommand<130> SpawnParallelTaskManagerInboundTransaction;
typedef PassSocketCommand<167> SpawnMpichParallelTaskInboundTransaction;

// ---- 28: keyboard or mouse activity --------------------------------------------------------

class XEventCommand : public InboundStartd {
  public:
    XEventCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int commandFilter() override {
        if (shuttingDown()) return 1;
        // This is narrower than the base filter: an administrator who is neither root nor
        // CORV_USER is turned away. refuse() returns 0, which would mean acceptance in a filter,
        // so the comma expression discards it and returns 1.
        if (!startd_peer_is_root_or_daemon_user(identity())) return refuse(this, "XEvent"), 1;
        return 0;
    }
    int do_command() override {
        dprintfx(D_PERF, "@@@ XEvent\n");
        dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Starting.\n");
        daemon()->xEvent();
        dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Completed.\n");
        return status();
    }
};

// ---- queries -----------------------------------------------------------------------

// A user sees his own steps only; daemons and administrators all.
int may_see(const CvIdentity &id, StartdStep *step) {
    // The uid is compared only if the identity is valid. Otherwise a peer that was never
    // identified could match an owner by whatever number its uid field happens to hold.
    return startd_peer_is_daemon_or_admin(id) || (id.valid() && (int)id.uid() == step->ownerUid);
}

// Built directly on InboundTransAction and not on InboundStartd, so ordinary users can ask. What
// they may see is settled step by step with may_see(). The permitted steps are collected first and
// then sent as a series of jobs followed by an end marker.
class QueryJobInboundTransaction : public InboundTransAction {
  public:
    QueryJobInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override {
        CvStream *s = getStream();
        dprintfx(D_STARTD, "Startd received QUERY JOB command.\n");
        dprintfx(D_PERF, "@@@ queryJobs\n");
        QueryParms parms;
        s->decode();
        Element *target = &parms;
        std::vector<StartdStep *> found;
        if (!Element::route_decode(*s, target)) {
            dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        } else if (parms.query_flags == 4) {
            for (int i = 0; i < parms.step_list.size(); i++) {
                dprintfx(D_STARTD, "QUERY: Starting QUERY_STEPID.\n");
                dprintfx(D_STARTD, "QUERY: Looking for stepid %s.\n", parms.step_list[i].chars());
                StartdStep *st = table().find(parms.step_list[i].chars(), "QueryJobInboundTransaction");
                if (st == nullptr) continue;
                // A step the caller may not see is left out in the same way as one that does not
                // exist, so the reply does not tell the two apart. Its reference has to be dropped
                // here, because the loop below releases only the steps in found.
                if (!may_see(identity(), st)) {
                    st->relJobRef("QueryJobInboundTransaction");
                    continue;
                }
                dprintfx(D_STARTD, "QUERY: Found job %s.\n", st->id().chars());
                found.push_back(st);
            }
        }
        s->encode();
        // Each step has kept its reference since it was found, which keeps its job alive until it
        // has been encoded. The reference is dropped right after that, whether or not the encoding
        // worked.
        for (StartdStep *st : found) {
            s->set_route_flag(0x4100001Fu);
            Element *e = st->job();
            Element::route_encode(*s, e);
            st->relJobRef("QueryJobInboundTransaction");
        }
        // The reply carries no count of jobs, so this integer is what tells the reader that no
        // more follow. It is sent for an empty result too, so the caller does not wait in vain.
        ElementInt end(9);
        if (!end.route(*s) || !s->endofrecord(true))
            dprintfx(D_ALWAYS, "Cannot send ending integer indicator, errno=%d.\n", errno);
        return status();
    }
};

// Hands out the daemon's performance data, and only if the query asks for it. A query without that
// flag is logged and gets no reply from this method.
class DaemonInfoCommand : public InboundStartd {
  public:
    DaemonInfoCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    // Anyone may ask (it shows no steps).
    int commandFilter() override { return shuttingDown(); }
    int do_command() override {
        dprintfx(D_PERF, "@@@ DaemonInfoCmd\n");
        QueryParms parms;
        CvStream *s = getStream();
        s->decode();
        Element *target = &parms;
        if (!Element::route_decode(*s, target)) {
            dprintfx(D_ALWAYS, "DaemonInfoCommand: Failure routing QueryParms.\n");
            setStatus(0);
            return 0;
        }
        // Only the one bit counts, so flags of 132, which are 128 plus 4, pass and flags of 4 do
        // not.
        if (!(parms.query_flags & 128)) {
            dprintfx(D_ALWAYS, "DaemonInfoCommand: Query flag was not QUERY_PERF.\n");
            dprintfx(D_ALWAYS, "DaemonInfoCommand: Transaction not performed.\n");
            return status();
        }
        if (!daemon()->performanceDataRequest(*s)) setStatus(0);
        return status();
    }
};

// Answers with a fixed number, since resources are not enforced on this platform: 3 if the flags
// contain the bit 4, and 1 for any other query. Both cases are answered, while a query that cannot
// be decoded just ends with status 0.
class KrpStatCommand : public InboundStartd {
  public:
    KrpStatCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int commandFilter() override { return shuttingDown(); }
    int do_command() override {
        dprintfx(D_FULLDEBUG, "KRP(KrpStatCommand): Processing KrpStatCommand.\n");
        dprintfx(D_PERF, "@@@ QueryKrpStatCmd\n");
        QueryParms parms;
        CvStream *s = getStream();
        s->decode();
        Element *target = &parms;
        if (!Element::route_decode(*s, target)) {
            dprintfx(D_ALWAYS, "KRP(KrpStatCommand): Failure routing QueryParms.\n");
            setStatus(0);
            return 0;
        }
        int answer = 1;
        if (parms.query_flags & 4) {
            answer = 3;
            dprintfx(D_FULLDEBUG, "KRP(KrpStatCommand): Resources are not enforced for Linux machines.\n");
        } else {
            dprintfx(D_ALWAYS,
                     "KRP(KrpStatCommand): The query flag specified for this transaction is not valid.\n");
            dprintfx(D_ALWAYS, "KRP(KrpStatCommand): Transaction not performed.\n");
        }
        s->encode();
        if (!s->route(answer) || !s->endofrecord(true) || !s->endofrecord(true))
            dprintfx(D_ALWAYS, "KRP(KrpStatCommand): Cannot send ack.\n");
        return status();
    }
};

// ---- 156: a spool moved to another job queue daemon ---------------------------------------

class MoveSpoolJobsInboundTransaction : public StartdOrder {
  public:
    MoveSpoolJobsInboundTransaction(CvStream *s, Machine *m) : StartdOrder(s, m) {}
    // Reads the step id, the new host and, from newer peers, the dispatch time, then redirects the
    // step's reports to that host. The answer is 1 for a running step, 2 if this run is not here,
    // and 3 for one that has ended and whose final status is still to be delivered.
    int do_command() override {
        static const char *const fn = "virtual int MoveSpoolJobsInboundTransaction::do_command()";
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", fn);
        string id, host;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", fn, errno);
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd stepid %s\n", id.chars());
        CvStream *s = getStream();
        if (!s->route(host)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", fn, errno);
            setStatus(0);
            return 0;
        }
        // Peers from version 160 on send the dispatch time of the run.
        StartdMachine *peer = dynamic_cast<StartdMachine *>(getMachine());
        // An older peer does not send the third field, so it must not be read. With version 159
        // timed is 0 and dispatched stays 0, while with 160 the field is expected and a failed
        // read ends the command.
        const int timed = peer != nullptr && peer->getLastKnownVersion() >= 160;
        int dispatched = 0;
        if (timed && !s->route(dispatched)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", fn, errno);
            setStatus(0);
            return 0;
        }
        // An empty host is refused like a bad id, because it would become the address for all
        // further reports of the step. The sender gets no reply.
        if (!checked_id(id, "MOVE_SPOOL_JOBS") || host.empty()) {
            dprintfx(D_ALWAYS, "%s: refused new schedd host \"%s\" for step %s.\n", fn, host.chars(),
                     id.chars());
            return status();
        }
        const string path = terminated_path(id);
        int answer = 1;
        StartdStep *step = table().find(id.chars(), "MoveSpoolJobsInboundTransaction");
        if (step != nullptr) {
            // A dispatch time of 0 means that none was sent, and the step is then accepted by its
            // id alone. A different time means another run is active under the same id: that run
            // is terminated and the sender is told 2.
            if (dispatched != 0 && dispatched != (int32_t)step->dispatch_time()) {
                char b[64];
                dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", fn, id.chars(),
                         Startd::timeText(dispatched, b, sizeof b));
                table().terminate_job(0, id);
                answer = 2;
            } else {
                if (step->isTerminated()) {
                    dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", fn, id.chars());
                    answer = 3;
                }
                CV_STEP_WRITE_LOCK(step);
                if (step->job() != nullptr) step->job()->set_schedd_host(host);
                // Only a step at level 0 reports directly to the job queue daemon, so only there
                // does the new host become the parent. Steps at other levels keep the parent they
                // have. Both changes are made under one write lock, so no reader sees the new host
                // together with the old parent.
                if (step->hierLevel == 0) step->parentName = host;
                CV_STEP_UNLOCK(step);
                // The starter has to learn the new host too, and it is told through the step's
                // queue. This is also done for a step already in terminated state, which is
                // answered with 3.
                step->unixStreamQueue()->enQueue(new MoveSpoolJobsOutboundTransaction(step, host),
                                                 daemon()->localMachine());
            }
            step->relJobRef("MoveSpoolJobsInboundTransaction");
        } else {
            answer = 2;
            // The file is used only if the peer sent a dispatch time, because otherwise nothing
            // would show that it belongs to the run in question.
            if (timed && terminated_exists(path)) {
                StatusFile t(path);
                int64_t v = 0;
                if (t.restore(StartdStep::REC_DISPATCH_TIME, v) == 0 && (int32_t)v == dispatched) {
                    dprintfx(D_STARTD, "%s: step %s is in terminated state.\n", fn, id.chars());
                    // The new host is written to the status file before the step is rebuilt from
                    // it further down, so that the file already names the right receiver.
                    t.save(StartdStep::REC_SCHEDD_HOST, host);
                    answer = 3;
                }
            }
            if (answer == 2)
                dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, id.chars());
        }
        if (!reply(answer)) dprintfx(D_ALWAYS, "%s: Can't send ack.\n", fn);
        // The ended step is rebuilt and its final status goes to the new host.
        if (answer == 3) daemon()->reconstruct_terminated_step(path.chars(), 0, host.chars());
        return status();
    }
};

// ---- 129: a prestarted starter is ready ----------------------------------------------

// Only from root or CORV_USER; on the unix socket the pid of the body must
// be the sender's own.
class AvailableStarterInboundTransaction : public InboundStartd {
  public:
    AvailableStarterInboundTransaction(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    // Like the filter for keyboard activity, this refuses administrators who are not root or
    // CORV_USER, and it returns 1 itself because refuse() returns 0.
    int commandFilter() override {
        if (shuttingDown()) return 1;
        if (!startd_peer_is_root_or_daemon_user(identity())) {
            refuse(this, "AvailableStarterCmd");
            return 1;
        }
        return 0;
    }
    int do_command() override {
        CvStream *s = getStream();
        int pid = 0;
        s->decode();
        if (!s->route(pid)) {
            dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n",
                     errno);
            setStatus(0);
            return 0;
        }
        s->skiprecord();
        // On a unix socket the kernel supplies the sender's pid, so a starter can announce only
        // itself. For example, process 500 announcing 501 is logged and ignored. Other connection
        // methods give no such pid to compare, and there the filter alone decides.
        if (identity().method() == CvIdentity::PEERCRED && (int)identity().pid() != pid) {
            dprintfx(D_ALWAYS, "SEND_STARTER_STATE: process %d announced starter %d; ignored.\n",
                     (int)identity().pid(), pid);
            return 0;
        }
        dprintfx(D_PERF, "@@@ AvailableStarterCmd starterpid %d\n", pid);
        // No reply is sent in this method, whether the starter is accepted or ignored.
        table().makeAvailable(pid);
        return 0;
    }
};

}  // namespace

// Ties each command number to the function that runs its transaction. The numbers are what peers
// send, so changing one breaks the exchange with them. Where a class takes its number as a
// template argument, as for 76, 95, 96, 130 and 167, the entry and the argument must agree,
// because the class chooses its behaviour by it.
void startd_fill_command_table(CommandTable &t) {
    t.setEntry(3, "JobStart", &CommandDriver<JobStartInboundTransaction>::run);
    t.setEntry(17, "RmStartdFilesTx", &CommandDriver<RmStartdFilesInboundTransaction>::run);
    t.setEntry(28, "XEvent", &CommandDriver<XEventCommand>::run);
    t.setEntry(31, "queryJobs", &CommandDriver<QueryJobInboundTransaction>::run);
    t.setEntry(45, "DrainStartd", &CommandDriver<DrainInboundTransaction>::run);
    t.setEntry(46, "ResumeStartd", &CommandDriver<ResumeInboundTransaction>::run);
    t.setEntry(47, "FlushStartd", &CommandDriver<FlushInboundTransaction>::run);
    t.setEntry(48, "SuspendStartd", &CommandDriver<SuspendInboundTransaction>::run);
    t.setEntry(50, "VerifyStartdCmd", &CommandDriver<VerifyActiveInboundTransaction>::run);
    t.setEntry(53, "KillJob", &CommandDriver<KillJobCommand>::run);
    t.setEntry(55, "VerifyJob", &CommandDriver<VerifyJobCommand>::run);
    t.setEntry(56, "VacateJob", &CommandDriver<VacateJobCommand>::run);
    t.setEntry(63, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run);
    t.setEntry(64, "InitiateExec", &CommandDriver<InitiateExecInboundCommand>::run);
    t.setEntry(67, "CMnotifyStartd", &CommandDriver<CMnotifyCommand>::run);
    t.setEntry(76, "PassOpenSocketStartd", &CommandDriver<PassOpenSocketCommand>::run);
    t.setEntry(80, "SendContextCmd", &CommandDriver<RequestUpdateInboundTransaction>::run);
    t.setEntry(82, "DaemonInfoCmd", &CommandDriver<DaemonInfoCommand>::run);
    t.setEntry(85, "DrainClass", &CommandDriver<DrainClassInboundTransaction>::run);
    t.setEntry(86, "ResumeClass", &CommandDriver<ResumeClassInboundTransaction>::run);
    t.setEntry(88, "SendJobStepCmd", &CommandDriver<SendJobStepInboundTransaction>::run);
    t.setEntry(89, "CompleteJob", &CommandDriver<CompleteJobInboundCommand>::run);
    t.setEntry(92, "SwitchTableFailureCmd", &CommandDriver<SwitchTableFailureInboundTransaction>::run);
    t.setEntry(93, "CkptUpdate", &CommandDriver<StartdCkptUpdateInboundTransaction>::run);
    t.setEntry(94, "CkptOrder", &CommandDriver<StartdCkptOrderInboundTransaction>::run);
    t.setEntry(95, "JobPreempt", &CommandDriver<JobPreemptCommand>::run);
    t.setEntry(96, "JobResume", &CommandDriver<JobResumeCommand>::run);
    t.setEntry(97, "QueryKrpStatCmd", &CommandDriver<KrpStatCommand>::run);
    t.setEntry(103, "HierarchicalMessageCmd", &CommandDriver<HierarchicalMessageIn>::run);
    // The three log commands, 111, 112 and 170, share one class template, which is given the peer
    // test as its argument. Passing another predicate here would change who may send them.
    t.setEntry(111, "ControlLogging", &CommandDriver<LogOrder<startd_peer_is_root_or_daemon_user>>::run);
    t.setEntry(112, "ControlSavelogs", &CommandDriver<LogOrder<startd_peer_is_root_or_daemon_user>>::run);
    t.setEntry(117, "UserTasksTerminatedTx", &CommandDriver<UserTasksTerminatedInboundTransaction>::run);
    t.setEntry(129, "AvailableStarterCmd", &CommandDriver<AvailableStarterInboundTransaction>::run);
    t.setEntry(130, "SpawnParallelTaskManager",
               &CommandDriver<SpawnParallelTaskManagerInboundTransaction>::run);
    t.setEntry(156, "MoveSpoolJobsCmd", &CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    t.setEntry(158, "HierarchicalStatusCmd", &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    t.setEntry(160, "HierarchicalAcctCmd", &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run);
    t.setEntry(167, "SpawnMpichParallelTaskCmd",
               &CommandDriver<SpawnMpichParallelTaskInboundTransaction>::run);
    t.setEntry(170, "Dumplogs", &CommandDriver<LogOrder<startd_peer_is_root_or_daemon_user>>::run);
    startd_fill_limit_commands(t);
}
