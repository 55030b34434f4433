// The transactions the starter serves (see StarterServed.h).
#include "starter/tx/StarterServed.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvStream.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/jobmgr/StatusMgr.h"

namespace {

// Answers the requests that reach the starter from daemons, clients, local processes and other
// starters. Apart from the ping, a handler first calls manager(), and a null result ends it with
// status 0 before the body is touched. It then reads its arguments in decode mode, passes them to
// the JobMgr, StatusMgr or Starter, and, where the peer expects a reply, turns to encode mode and
// closes the record. The fields are read by position, so their order must match the sender's.
// Failures are reported with setStatus(0), as the return value is usually 0 in either case.
const char *sid() { return Starter::step_id.chars(); }

}  // namespace

// ------------------------------------------------------------------- frame

JobMgr *StarterInboundTransaction::manager(const char *name) {
    Starter *st = Starter::theStarter;
    // Covers both a missing Starter and a Starter that has no job manager yet. The name is used
    // only in the log line; on null the caller just returns, since the status is already set.
    JobMgr *m = st ? st->jobMgr() : nullptr;
    if (!m) {
        // Nothing of the body is read: the connection ends unanswered.
        dprintfx(D_ALWAYS, "%s %s received before a job manager exists; it is ignored.\n", sid(), name);
        setStatus(0);
    }
    return m;
}

int StarterInboundTransaction::endRecord() {
    CvStream *s = getStream();
    // The result is kept across the log call and returned, so callers can join it to the last
    // route call in one condition.
    int rc = s->endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s->get_fd());
    return rc;
}

// --------------------------------------------------------------------- 75

int PingInboundTransaction::do_command() {
    // Needs no job manager, so a ping is answered even before the starter has a job.
    dprintfx(D_PERF, "@@@ Ping\n");
    CvStream *s = getStream();
    s->encode();
    int one = 1;
    if (!s->route(one) || !endRecord()) setStatus(0);
    return 0;
}

// --------------------------------------------------------------------- 88

int SendJobInboundTransaction::do_command() {
    JobMgr *m = manager("SendJob");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received SEND JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ SendJob stepid %s\n", sid());
    CvStream *s = getStream();
    // Must be set before the job is routed, as the flag governs how the job is written.
    s->set_route_flag(0x54000058u);
    s->encode();
    Element *job = m->job();
    // A manager without a job ends in the same way as a failed send: status 0 and no complete
    // record.
    if (!job || !job->route(*s)) {
        dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    // The pid of this process follows the job in the same record, so the peer has to read the job
    // first. The record is closed once, after both.
    int pid = static_cast<int>(getpid());
    if (!s->route(pid)) {
        dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", sid(), pid, errno);
        setStatus(0);
        return 0;
    }
    if (!endRecord()) {
        dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", sid(), errno);
        setStatus(0);
    }
    return 0;
}

// ------------------------------------------------------- 64, 89, 95 and 96

int InitiateExecInboundTransaction::do_command() {
    JobMgr *m = manager("InitiateExecutable");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", sid());
    dprintfx(D_PERF, "@@@ InitiateExecutable stepid %s\n", sid());
    // The request has no body and gets no answer; its arrival is the whole order. The complete
    // order below works the same way.
    m->initiateExecOrder();
    return 0;
}

int CompleteJobInboundTransaction::do_command() {
    JobMgr *m = manager("CompleteJob");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ CompleteJob %s\n", sid());
    m->completeOrder();
    return 0;
}

int PreemptInboundTransaction::do_command() {
    JobMgr *m = manager("JobPreempt");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ JobPreempt stepid %s\n", sid());
    // Without a status manager there is nothing to update, and the request ends quietly with its
    // status unchanged. The resume request below follows the same rule.
    if (StatusMgr *sm = m->statusMgr()) sm->stepPreempt();
    return 0;
}

int UnpreemptInboundTransaction::do_command() {
    JobMgr *m = manager("JobResume");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received UNPREEMPT JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ JobResume stepid %s\n", sid());
    if (StatusMgr *sm = m->statusMgr()) sm->stepUnpreempt();
    return 0;
}

// -------------------------------------------------------------------- 122

int TaskInstancePidsUpdateInboundTransAction::do_command() {
    JobMgr *m = manager("TaskInstancePidsUpdateCmd");
    if (!m) return 0;
    dprintfx(D_PERF, "@@@ TaskInstancePidsUpdateCmd stepid %s\n", sid());
    CvStream *s = getStream();
    s->decode();
    int count = 0;
    if (!s->route(count)) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from zuk, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    // The peer names how many ids follow: never more than the step's task
    // instances, never a negative number.
    int bound = m->taskInstanceCount();
    // Tested before the vector is made, because a count of -1 cast to size_t would ask for an
    // enormous allocation. With four task instances, counts 0 to 4 are accepted and 5 is refused.
    if (count < 0 || count > bound) {
        dprintfx(D_ALWAYS, "%s Refused %d task instance pids from zuk: the step has %d task instances.\n",
                 sid(), count, bound);
        setStatus(0);
        return 0;
    }
    // A count of 0 is valid: the vector is empty, the loop does not run and the manager is called
    // with count 0.
    std::vector<int> pids(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!s->route(pids[static_cast<size_t>(i)])) {
            dprintfx(D_ALWAYS, "%s Could not receive process id from zuk, errno=%d.\n", sid(), errno);
            setStatus(0);
            return 0;
        }
    }
    // Called only after every pid has arrived, so a connection that breaks halfway leaves the
    // manager's pids unchanged. It also comes before the acknowledgement, so the peer hears back
    // once the update has been made.
    m->updateTaskPids(pids.data(), count);
    s->encode();
    int one = 1;
    if (!s->route(one) || !endRecord()) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp zuk, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    // The text is built only when it will be logged. Pids 812 and 813 give " Task[0]=812
    // Task[1]=813".
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string text, one_id;
        for (int i = 0; i < count; ++i)
            text += one_id.sprintf(" Task[%d]=%d", i, pids[static_cast<size_t>(i)]);
        dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from zuk.\n", sid(), text.chars());
    }
    return 0;
}

// -------------------------------------------------------------------- 156

int MoveSpoolJobsInboundTransaction::do_command() {
    JobMgr *m = manager("MoveSpoolJobsCmd");
    if (!m) return 0;
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd stepid %s\n", sid());
    CvStream *s = getStream();
    s->decode();
    string host;
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", sid());
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG,
             "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n", sid(),
             host.chars());
    // The new host goes to two places: the job in memory here, and the status file through the
    // status manager below. Either part is skipped with a log line when its object is missing, and
    // the other is still done.
    if (Job *job = m->job())
        job->set_schedd_host(host);
    else
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", sid(), sid());
    if (StatusMgr *sm = m->statusMgr()) {
        // A nonzero result means that the file was not updated; it is logged and the request goes
        // on.
        if (sm->saveScheddHost(&host) != 0)
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n",
                     sid());
    } else {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n", sid(),
                 sid());
    }
    s->encode();
    // The int 1 confirms that the host was received. It is sent whatever the two updates above
    // gave.
    int one = 1;
    if (!s->route(one) || !endRecord()) {
        dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n",
                 "virtual void MoveSpoolJobsInboundTransaction::do_command()", sid());
        setStatus(0);
    }
    return 0;
}

// --------------------------------------------------------------------- 31

int QueryJobInboundTransaction::do_command() {
    JobMgr *m = manager("QueryJob");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", sid());
    dprintfx(D_PERF, "@@@ QueryJob %s\n", sid());
    CvStream *s = getStream();
    s->decode();
    // Decoded into a local object, which takes the query off the stream before the direction
    // changes. The reply below is the full job whatever the query holds.
    QueryParms parms;
    Element *e = &parms;
    if (!Element::route_decode(*s, e)) {
        dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    s->encode();
    // Without a full job this part is left out, and the client receives only the ending int.
    if (Job *full = m->fullJob()) {
        s->set_route_flag(0x5100001fu);
        if (!full->route(*s)) {
            dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", sid(), errno);
            setStatus(0);
            return 0;
        }
    }
    // Closes the reply, so the client knows that no job follows. It is sent as an Element through
    // route_encode, not as a plain int like the acknowledgements of the other handlers.
    Element *nine = Element::allocate_int(9);
    int ok = Element::route_encode(*s, nine) && endRecord();
    // Released before the result is tested, so the success and failure paths both give it back.
    nine->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", sid(), errno);
        setStatus(0);
    }
    return 0;
}

// -------------------------------------------------------------- 163 and 168

int SendMasterPortInboundTransaction::do_command() {
    JobMgr *m = manager("SendMasterPortCmd");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received MPICH SEND PORT command.\n", sid());
    dprintfx(D_PERF, "@@@ SendMasterPortCmd stepid %s\n", sid());
    CvStream *s = getStream();
    s->decode();
    // The port comes first on the wire and the host second, while setMasterHostPort takes them the
    // other way round.
    int port = 0;
    if (!s->route(port)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master port number, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    string host;
    if (!s->route(host)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master Host name, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    // Called only when both values have arrived, so the manager never gets a port without its
    // host. No answer is sent.
    m->setMasterHostPort(host, port);
    return 0;
}

int SendTaskStatusInboundTransaction::do_command() {
    JobMgr *m = manager("SendTaskStatusCmd");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received MPICH SEND TASK STATUS command.\n", sid());
    CvStream *s = getStream();
    s->decode();
    // These are the three ints that SendTaskStatusOutboundTransaction writes, in the same order. A
    // failure at any of them returns before the manager is told.
    int task = 0, code = 0, limit = 0;
    if (!s->route(task)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Id, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ SendTaskStatusCmd stepid %s\n", sid());
    if (!s->route(code)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Exit code, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    if (!s->route(limit)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    // The host is taken from the identity of the connection and not from the message body. The
    // casts keep the bit pattern, so a negative int arrives as a large unsigned value. No answer
    // is sent, which matches the sending side.
    m->processTaskStatus(static_cast<unsigned>(task), static_cast<unsigned>(code), identity().peerHost(),
                         limit);
    return 0;
}

// --------------------------------------------------------------------- 87

int StartupFailureInboundTransaction::do_command() {
    JobMgr *m = manager("StarterFailure");
    if (!m) return 0;
    dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", sid());
    dprintfx(D_PERF, "@@@ StarterFailure %s\n", sid());
    CvStream *s = getStream();
    s->decode();
    // Reads what StartupFailureOutboundTransaction writes in the child: first its pid, then the
    // message text.
    int pid = 0;
    if (!s->route(pid)) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    string message;
    if (!s->route(message)) {
        dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n",
                 sid(), errno);
        setStatus(0);
        return 0;
    }
    // The child's record is finished before the stream turns to writing the acknowledgement.
    s->skiprecord();
    s->encode();
    int one = 1;
    // The child waits for this answer, so it is sent before the manager starts on the failure. If
    // it cannot be sent, the manager is not told, and a further attempt by the child brings the
    // message again.
    if (!s->route(one) || !endRecord()) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", sid(), pid);
    m->childStartupFailure(pid, message);
    return 0;
}

// --------------------------------------------------------------------- 78

int JobLimitInboundTransaction::do_command() {
    JobMgr *m = manager("JobLimit");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Received JOB LIMIT command.\n", sid());
    dprintfx(D_PERF, "@@@ JobLimit stepid %s\n", sid());
    CvStream *s = getStream();
    s->decode();
    // The kind and the limit are used separately: the kind is handed to jobLimitExceeded at the
    // end, while the limit's own resource code chooses which stored limit is updated.
    int kind = 0;
    if (!s->route(kind)) {
        dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    CvLimit limit;
    Element *e = &limit;
    if (!Element::route_decode(*s, e)) {
        dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // With no step, or a step of another class, no stored limit is updated, but the kind is still
    // reported to the Starter.
    JobStep *js = dynamic_cast<JobStep *>(m->step());
    if (js) {
        // Points into the step's own variables, so the setters below change the step itself. It
        // stays null for a resource code without a case here, and then nothing is stored.
        CvLimit *into = nullptr;
        switch (limit.resource_code()) {
            case CvLimit::LIMIT_JOB_CPU:
                into = &js->stepVars()->_job_cpu_limit.get();
                break;
            case CvLimit::LIMIT_WALL_CLOCK:
                into = &js->stepVars()->_wall_clock_limit.get();
                break;
            case CvLimit::LIMIT_CKPT_TIME:
                into = &js->stepVars()->_ckpt_time_limit.get();
                break;
            default:
                break;
        }
        if (into) {
            // Only the hard and soft values are taken over; the other fields of the stored limit
            // keep their contents.
            into->set_hard(limit.hard());
            into->set_soft(limit.soft());
        }
    }
    // Comes after the update, so the Starter acts with the new limits already in the step.
    if (Starter::theStarter) Starter::theStarter->jobLimitExceeded(kind);
    return 0;
}

// ---------------------------------------------------------------- 151, 188

namespace {

// The partition and step of the job manager's step to a local process: 1
// when its acknowledgement came back.
int send_vq_job_info(StarterInboundTransaction *t, JobMgr *m, CvStream *s, string &partition) {
    // A null cursor makes getFirstStep start at the beginning; only the job's first step is
    // reported.
    UiLink<Step> *c = nullptr;
    Step *step = m->job() ? m->job()->getFirstStep(c) : nullptr;
    JobStep *js = dynamic_cast<JobStep *>(step);
    // Filled before anything is sent, since the error handler needs it later for its message. A
    // missing step, or one that is not a JobStep, gives an empty partition.
    partition = js ? js->stepVars()->seldom()._vq_partition.get() : string();
    // Tests the plain step and not the cast, so a step of another class still sends its id.
    string name = step ? step->id() : string();
    s->encode();
    dprintfx(D_ALWAYS, "%s Vel Quon partition id %s.\n", sid(), partition.chars());
    if (!s->route(partition)) {
        dprintfx(D_ALWAYS, "%s Could not send Vel Quon partition id to API, errno=%d.\n", sid(), errno);
        t->setStatus(0);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s Vel Quon Job Name %s.\n", sid(), name.chars());
    if (!s->route(name)) {
        dprintfx(D_ALWAYS, "%s Could not send Vel Quon job name to API, errno=%d.\n", sid(), errno);
        t->setStatus(0);
        return 0;
    }
    int ack = 0;
    // Both strings must leave as a finished record before the stream turns to reading, or the
    // process would wait for the rest and never acknowledge.
    s->endofrecord(true);
    s->decode();
    CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
    // The three parts run in order: reach the answer, read the int, finish its record. A stream
    // that is not a CvConnStream needs no positioning and counts as ready. The value of the
    // acknowledgement is not examined.
    if (!(cs ? cs->position() : 1) || !s->route(ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", sid(), errno);
        t->setStatus(0);
        return 0;
    }
    return 1;
}

}  // namespace

int VqJobInfoInboundTransaction::do_command() {
    JobMgr *m = manager("VqJobInfoCmd");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Receiving request for Vel Quon job info.\n", sid());
    string partition;
    // The result can be ignored because a failure has already set this transaction's status, which
    // is returned next.
    send_vq_job_info(this, m, getStream(), partition);
    return status();
}

int VqJobErrorInboundTransaction::do_command() {
    JobMgr *m = manager("VqJobErrorCmd");
    if (!m) return 0;
    dprintfx(D_STARTER, "%s Receiving request for Vel Quon job error.\n", sid());
    string partition;
    // The job is rejected only after the process has acknowledged the partition and name. If that
    // exchange fails, the job is left alone.
    if (!send_vq_job_info(this, m, getStream(), partition)) return status();
    // For step a.1.0 and partition P1 the reason reads "Vel Quon Step a.1.0 is rejected because
    // partition P1 failed to boot."
    string why = string("Vel Quon Step ") + Starter::step_id + " is rejected because partition " + partition +
                 " failed to boot.";
    m->rejectOrder(why.chars());
    return status();
}
