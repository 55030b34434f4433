// The requests the starter sends (see StarterOutbound.h).
#include "starter/tx/StarterOutbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"

namespace {

// Carries the starter's requests to the daemons and to other starters over a stream. A do_command
// writes its body in encode mode and ends the record; where an answer is due, start_reading turns
// the stream round before it is read. The return value is 0 on success and failure alike, so
// setStatus(0) is what marks an attempt as failed. The reInit methods then choose between another
// attempt and giving up, and the base version also leaves a request outcome in the Starter. One
// object serves all its attempts, so do_command must be able to start again from the stored
// fields.
const char *sid() { return Starter::step_id.chars(); }

// Without a Starter object there is nobody to tell, and the outcome is dropped.
void set_outcome(int o) {
    if (Starter::theStarter) Starter::theStarter->setRequestOutcome(o);
}

// The stream moves to reading the next record (the answer after what was
// just sent); 1 when it stands there.
int start_reading(CvStream *s) {
    // The direction has to change first, because both ways of moving on below work on the stream
    // as a reader.
    s->decode();
    // A connection stream moves to the answer with position(); for other stream classes skiprecord
    // does that job. Callers test either result as true or false.
    CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
    return cs ? cs->position() : s->skiprecord();
}

}  // namespace

// ------------------------------------------------- StarterOutboundTransaction

StarterOutboundTransaction::StarterOutboundTransaction(int code, int destination, int maxRetries)
    : OutboundTransAction(code, STREAM), _retries(0), _max_retries(maxRetries) {
    setOrigin(CV_KIND_STARTER);
    setDestination(destination);
}

// A path takes precedence over a port: a queue with path /a/b gives "path /a/b", one with an empty
// path and port 9000 gives "port 9000". Without a queue the bare word "path" is returned, so the
// log line still has some text.
string StarterOutboundTransaction::routeText() {
    MachineQueue *q = queue();
    if (!q) return string("path");
    string text;
    if (!q->path().empty())
        text = string("path ") + q->path();
    else
        text.sprintf("port %d", q->port());
    return text;
}

// The count is kept in _retries and the argument is ignored. With the default maximum of 3, the
// first three failures leave the count at 1, 2 and 3 and ask for another attempt; the fourth makes
// it 4 and gives the route up.
int StarterOutboundTransaction::reInit(int) {
    ++_retries;
    // A subclass may set its own wording; otherwise the name comes from the transaction code. The
    // give-up line below falls back to this same name.
    const char *name = _retry_name.empty() ? transaction_name(code()) : _retry_name.chars();
    dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", sid(), name, _retries);
    if (_retries <= _max_retries) return REINIT_AGAIN;
    string route = routeText();
    dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", sid(),
             _fail_name.empty() ? name : _fail_name.chars(), route.chars());
    MachineQueue *q = queue();
    if (q && !q->path().empty()) {
        // The unix route is given up: the daemon's port comes next, with a
        // fresh count.
        _retries = 0;
        set_outcome(Starter::OUTCOME_TRY_PORT);
    } else {
        // A queue without a path is already on a port, or there is no queue at all, so no further
        // route is left to try.
        set_outcome(Starter::OUTCOME_FAILED);
    }
    // The transaction is dropped in both cases. The difference between trying the port and final
    // failure is visible only in the outcome set above.
    return REINIT_DROP;
}

// The format must hold one %s and then one %d, in that order, since the step id and errno are the
// only arguments supplied. The constant 0 lets callers log, mark the failure and leave in one
// return statement.
int StarterOutboundTransaction::failed(const char *fmt) {
    dprintfx(D_ALWAYS, fmt, sid(), errno);
    setStatus(0);
    return 0;
}

// ---------------------------------------------------------------------- 88

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job *job, const string &stepId,
                                                               int destination)
    : StarterOutboundTransaction(88, destination), _job(job), _step_id(stepId) {}

// Runs two exchanges on one connection: the step id goes out and an int comes back, then the Job
// comes in and int 1 goes out. The Job is decoded into the object the sender passed to the
// constructor, so that is where the result is found.
int SendJobStepOutboundTransaction::do_command() {
    CvStream *s = getStream();
    dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", sid(), _step_id.chars());
    s->encode();
    if (!s->route(_step_id) || !s->endofrecord(true))
        return failed("%s GetStep failed, could not send job step id, errno=%d.\n");
    int answer = 0;
    if (!start_reading(s) || !s->route(answer))
        return failed("%s Could not receive ack of step id from the Startd, errno=%d.\n");
    // The answer has a record to itself, which must be finished before the Job can be read from
    // the next one.
    s->skiprecord();
    // Zero is a refusal by the daemon and not a broken connection. It is reported through the
    // request outcome, and the status is left as it is.
    if (answer == 0) {
        dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", sid());
        set_outcome(Starter::OUTCOME_FAILED);
        return 0;
    }
    // The flag must be in place before the decode and must match the sender: a destination of
    // CV_KIND_SCHEDD takes the first value, any other destination the second.
    s->set_route_flag(destination() == CV_KIND_SCHEDD ? 0x25000058u : 0x45000058u);
    Element *e = _job;
    // A null _job counts as a failed decode, and nothing is read for it.
    int ok = _job && Element::route_decode(*s, e);
    s->skiprecord();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", sid());
        return 0;
    }
    // The stream turns back to writing for the closing acknowledgement.
    s->encode();
    int one = 1;
    // By now the Job is in the caller's hands, so an acknowledgement that cannot be sent is logged
    // without failing the attempt.
    if (!s->route(one) || !s->endofrecord(true))
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
    return 0;
}

// --------------------------------------------------------------------- 129

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(129, CV_KIND_STARTD) {}

// No answer is read, so success here means that the pid was sent, not that the daemon has acted on
// it.
int AvailableStarterOutboundTransaction::do_command() {
    setDestination(CV_KIND_STARTD);
    CvStream *s = getStream();
    int pid = static_cast<int>(getpid());
    dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
    s->encode();
    if (!s->route(pid) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
        setStatus(0);
    }
    return 0;
}

// ---------------------------------------------------------------------- 59

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(JobMgr *mgr, Step *step,
                                                                   const string &unused,
                                                                   const string &localPath, string *error)
    : StarterOutboundTransaction(59, CV_KIND_SCHEDD),
      _mgr(mgr),
      _step(step),
      _unused(unused),
      _local_path(localPath),
      _error(error),
      _open_failed(0),
      _target(nullptr) {}

// The local file is touched only after the daemon has answered with a nonzero int. A refusal or a
// connection lost before that point leaves an existing file as it was.
int GetExecutableOutboundTransaction::do_command() {
    CvStream *s = getStream();
    dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", sid());
    // Without a step an empty id is sent, and the daemon's answer decides what follows.
    string id = _step ? _step->id() : string();
    s->encode();
    if (!s->route(id) || !s->endofrecord(true))
        return failed("%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n");
    int answer = 0;
    if (!start_reading(s) || !s->route(answer))
        return failed("%s Could not receive ack of step id from the Schedd, errno=%d.\n");
    s->skiprecord();
    // Here a refusal does mark the attempt failed, so it is counted by reInit like a connection
    // error.
    if (answer == 0) {
        dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", sid(), id.chars());
        setStatus(0);
        return 0;
    }
    // Flags 65 (write-only, create) as the message shows them; the file is
    // also emptied and never reached through a link, so no stale bytes of
    // an older file stay behind.
    const int flags = O_WRONLY | O_CREAT;
    FileDesc *f = nullptr;
    // The caller's file may hold bytes from an earlier attempt, so it is emptied and rewound
    // first; emptying alone would leave the write offset where that attempt stopped. The duplicate
    // keeps the caller's descriptor open when f is deleted. Both descriptors share one offset, so
    // the caller's position moves with the data written. A failure of any of the three calls
    // leaves f null and takes the open error path below.
    if (_target) {
        int d = ftruncate(_target->fd(), 0) == 0 && lseek(_target->fd(), 0, SEEK_SET) == 0
                    ? dup(_target->fd())
                    : -1;
        if (d >= 0) f = new FileDesc(d);
    } else {
        // The mode applies only when the file is created, and the umask reduces it: with umask 022
        // the file gets 0755. An existing file keeps the mode it has.
        f = FileDesc::open(_local_path.chars(), flags | O_TRUNC | O_NOFOLLOW, 0775);
    }
    if (!f) {
        // Saved at once, because the formatting calls that follow may change errno.
        int e = errno;
        // The error string is optional. The flags are printed in octal, so 65 appears as 101, and
        // the two extra open flags are not part of the text.
        if (_error)
            _error->sprintf("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", dprintf_command(),
                            _local_path.chars(), flags, e, strerror(e));
        // Lets the caller tell a local file problem from a connection problem through
        // openFailed(), since both end with status 0.
        _open_failed = 1;
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", sid(), _local_path.chars());
    NetFile nf(_local_path.chars(), f, s);
    int64_t n = nf.receiveFile();
    // Only a negative count is an error; 0 is a valid result for an empty file.
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", sid(), errno);
        setStatus(0);
    } else {
        string count;
        count.sprintf("%lld", static_cast<long long>(n));
        dprintfx(D_FULLDEBUG, "%s Received executable file, received %s bytes.\n", sid(), count.chars());
        setStatus(1);
        // Moves past the end of the file's record, so the stream does not stop inside it.
        s->skiprecord();
    }
    // Reached after success and after a failed transfer, so the descriptor is released either way.
    delete f;
    return 0;
}

// ---------------------------------------------------------------------- 81

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(JobMgr *mgr, Credential *credential,
                                                                     const string &stepId)
    : StarterOutboundTransaction(81, CV_KIND_SCHEDD), _mgr(mgr), _credential(credential), _step_id(stepId) {}

// No int answer comes first in this exchange: the record that follows the step id is the
// credential itself, decoded into the caller's object.
int GetCredentialsOutboundTransaction::do_command() {
    CvStream *s = getStream();
    dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", _step_id.chars());
    s->encode();
    if (!s->route(_step_id) || !s->endofrecord(true))
        return failed("%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n");
    Element *e = _credential;
    // The order of the tests matters: a null credential stops before the stream is turned round,
    // and the decode runs only once the stream stands at the answer.
    if (!_credential || !start_reading(s) || !Element::route_decode(*s, e)) {
        dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", _step_id.chars(), errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_FULLDEBUG, "%s Received credentials.\n", _step_id.chars());
    return 0;
}

// ---------------------------------------------------------------------- 87

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const string &message)
    : OutboundTransAction(87, STREAM), _attempts_left(3), _message(message) {
    // Origin and destination are both starters, because the child process reports to the starter
    // that is its parent.
    setOrigin(CV_KIND_STARTER);
    setDestination(CV_KIND_STARTER);
}

// The pid goes first and the message second, the order in which StartupFailureInboundTransaction
// reads them. The arrival of the acknowledgement is what counts; its value is not examined.
int StartupFailureOutboundTransaction::do_command() {
    CvStream *s = getStream();
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", sid());
    int pid = static_cast<int>(getpid());
    s->encode();
    if (!s->route(pid)) {
        dprintfx(D_ALWAYS, "%s Could not send process id to parent Starter, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    if (!s->route(_message) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n", sid(),
                 errno);
        setStatus(0);
        return 0;
    }
    int ack = 0;
    if (!start_reading(s) || !s->route(ack)) {
        dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", sid(),
                 errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    return 0;
}

// Counts down from 3: the first failure leaves 2 and the second leaves 1, so both try again, and
// the third leaves 0 and drops the message. That makes three attempts, and the Starter's request
// outcome is not touched.
int StartupFailureOutboundTransaction::reInit(int) {
    --_attempts_left;
    return _attempts_left > 0 ? REINIT_AGAIN : REINIT_DROP;
}

void StartupFailureOutboundTransaction::sendToParent(const char *message, const char *path) {
    // Without a path there is no listener to reach, and the message is dropped without a log line.
    if (!path || !*path) return;
    MachineQueue *q = new MachineStreamQueue(path);  // one reference, released below
    // Set before the transaction is queued, because the caller relies on this method returning
    // only after the message was sent or dropped.
    q->setSynchronous(1);
    q->setRetryDelay(200);
    // A null message is sent as an empty one, so the parent still learns the pid. The transaction
    // passes to the queue and is not used here again.
    q->enQueue(new StartupFailureOutboundTransaction(string(message ? message : "")));
    q->shutdown();
    // The queue must not be used after this line, as the reference taken at its creation is gone.
    q->rel_ref("startupFailure");
}

// ---------------------------------------------------------------------- 92

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(const string &adapter,
                                                                             const Vector<int> &windows)
    : StarterOutboundTransaction(92, CV_KIND_STARTD), _adapter(adapter), _windows(0, 5) {
    _windows = windows;
}

// The acknowledgement only has to arrive; its value is not examined. The adapter must be sent
// before the windows, in the same record.
int SwitchTableFailureOutboundTransaction::do_command() {
    CvStream *s = getStream();
    string list;
    // The text is built for the log line alone. Windows 3 and 7 give "3 7 " with a trailing blank,
    // and no windows give an empty list.
    for (int i = 0; i < _windows.size(); ++i) {
        string w;
        list += w.sprintf("%d ", _windows[i]);
    }
    dprintfx(D_ALWAYS, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n", sid(),
             _adapter.chars(), list.chars());
    s->encode();
    if (!s->route(_adapter) || !s->route(_windows) || !s->endofrecord(true)) {
        dprintfx(
            D_ALWAYS,
            "%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to startd, errno=%d.\n",
            sid(), _adapter.chars(), errno);
        setStatus(0);
        return 0;
    }
    int ack = 0;
    if (!start_reading(s) || !s->route(ack)) {
        dprintfx(D_ALWAYS,
                 "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) "
                 "acknowledgement from "
                 "the Startd, errno=%d.\n",
                 sid(), _adapter.chars(), errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    return 0;
}

// --------------------------------------------------------------------- 117

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const string &stepId)
    : StarterOutboundTransaction(117, CV_KIND_STARTD, 10), _step_id(stepId) {}

// The constructor allows 10 retries in place of the default 3, so one route gets eleven attempts
// before the base reInit gives it up. As with the other acknowledged requests, a reply of any
// value counts as success.
int UserTasksTerminatedOutboundTransaction::do_command() {
    CvStream *s = getStream();
    dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", _step_id.chars());
    s->encode();
    if (!s->route(_step_id) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", _step_id.chars(), errno);
        setStatus(0);
        return 0;
    }
    int ack = 0;
    if (!start_reading(s) || !s->route(ack)) {
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n",
                 _step_id.chars(), errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    return 0;
}

// --------------------------------------------------------------------- 168

SendTaskStatusOutboundTransaction::SendTaskStatusOutboundTransaction(int taskId, int exitStatus,
                                                                     int limitFlag)
    : StarterOutboundTransaction(168, CV_KIND_STARTER, 2),
      _task_id(taskId),
      _exit_status(exitStatus),
      _limit_flag(limitFlag) {}

// The three ints share one record and must keep this order, as SendTaskStatusInboundTransaction
// reads them by position. Nothing is read back.
int SendTaskStatusOutboundTransaction::do_command() {
    CvStream *s = getStream();
    dprintfx(D_FULLDEBUG, "%s Sending SendTaskStatusCmd to master Starter.\n", sid());
    s->encode();
    if (!s->route(_task_id)) {
        dprintfx(D_ALWAYS, "%s Could not send Task id to Starter, errno=%d.\n", sid(), errno);
        setStatus(0);
        return 0;
    }
    if (!s->route(_exit_status)) {
        dprintfx(D_ALWAYS, "%s Could not send task Exit Status  to Master Starter, errno=%d.\n", sid(),
                 errno);
        setStatus(0);
        return 0;
    }
    if (!s->route(_limit_flag) || !s->endofrecord(true)) {
        setStatus(0);
        return 0;
    }
    return 0;
}

// Replaces the base rule and sets no request outcome. A wait status of 256 (exit code 1) has low
// bits 0 and is dropped after its first failure. A status of 9 (killed by signal 9) is tried again
// after failures 1 and 2 and given up at the third, as the maximum is 2.
int SendTaskStatusOutboundTransaction::reInit(int) {
    ++_retries;
    dprintfx(D_ALWAYS, "%s Task Status Outbound transaction failed, retry_count=%d.\n", sid(), _retries);
    // A task ended by a signal (any of the low eight bits) is worth more
    // attempts; a normal end is not.
    if ((_exit_status & 0xff) == 0) return REINIT_DROP;
    if (_retries <= _max_retries) return REINIT_AGAIN;
    string route = routeText();
    dprintfx(D_ALWAYS, "%s Failed to transmit Task Status outbound transaction to %s.\n", sid(),
             route.chars());
    Starter *st = Starter::theStarter;
    // Reached only for a task that ended by a signal and whose status could not be delivered; the
    // job manager is then given its remove order.
    if (st && st->jobMgr()) st->jobMgr()->removeOrder();
    return REINIT_DROP;
}

// ---------------------------------------------------------------------- 63

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step *step, JobMgr *mgr)
    : StarterOutboundTransaction(63, CV_KIND_STARTD), _buffer(nullptr), _length(0), _ack(-1), _mgr(mgr) {
    // These replace the transaction's own name in the two log lines of the base reInit.
    _retry_name = "Status";
    _fail_name = "status";
    // Leaves the step id empty and the buffer null, which do_command recognises as nothing to
    // send.
    if (!step) return;
    _step_id = step->id();
    Status *st = step->machineStatus(JobMgr::localMachineName().chars());
    // A step with no status for the local machine is named as state 0. The name serves the log
    // lines; the states sent are those copied into the report below.
    _state_name = Status::stateName(st ? st->state() : 0);
    dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", sid(), _state_name.chars());
    // What the daemon takes from the report: the step's id, its dispatch
    // time and its machines' statuses. The rest it has already, and a
    // decode into its step would add the nodes and environment once more
    // with every report.
    JobStep report;
    report.set_id(step->id());
    report.set_number(step->number());
    report.set_dispatch_time(step->dispatch_time());
    StepMachineCursor c = nullptr;
    // The cursor belongs to the machine just returned, so its status has to be read before
    // getNextMachine moves on. The status is assigned by value into an entry of the report.
    for (CvMachine *m = step->getFirstMachine(c); m; m = step->getNextMachine(c))
        *report.addMachineStatus(m->name().chars()) = *Step::statusAt(c);
    CvMemStream ms;
    ms.encode();
    // The flag selects what the encode writes, so it is set before route_encode and cleared again
    // afterwards.
    ms.set_route_flag(ROUTE_FLAG);
    Element *e = &report;
    if (!Element::route_encode(ms, e)) dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", sid());
    ms.set_route_flag(0);
    // The encoded bytes are taken out of the memory stream, which ends with this constructor, and
    // belong to the transaction from here on.
    datum d = ms.take_datum();
    _buffer = d.dptr;
    _length = d.dsize;
}

// The bytes must outlive every attempt, so they are freed only here. For a null step the pointer
// is null, and delete[] does nothing.
StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction() { delete[] _buffer; }

// Sends the bytes encoded by the constructor, so a retry repeats the same snapshot even if the
// step has changed since.
int StarterStatusOutboundTransaction::do_command() {
    if (_step_id.empty()) return 0;
    CvStream *s = getStream();
    dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", sid(), _state_name.chars());
    s->encode();
    if (!s->route(_step_id)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(),
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    // The datum only points at the stored buffer; the transaction keeps it for a later attempt.
    datum d{_buffer, _length};
    if (!s->route(d)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 50, "%1$s: 2539-424 Cannot send step %2$s.\n", dprintf_command(),
                 _step_id.chars());
        setStatus(0);
        return 0;
    }
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 51, "%1$s: 2539-425 Cannot send end of record for step %2$s.\n",
                 dprintf_command(), _step_id.chars());
        setStatus(0);
        return 0;
    }
    // The answer replaces the initial -1 in _ack. Its arrival completes the request, and its value
    // is not examined here.
    if (!start_reading(s) || !s->route(_ack)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 dprintf_command(), _step_id.chars());
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    return 0;
}
