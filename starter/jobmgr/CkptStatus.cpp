// The step-status manager's side of checkpointing: the checks before a
// checkpoint, the request to the execution daemon, the updates that report
// a checkpoint's start failure, failure and end, its status-file records
// (19 to 22), the updates the starter serves, and the mounted virtual
// interfaces (records 29 and 110). See StatusMgr.h.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/FileDesc.h"
#include "starter/CkptProcess.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/jobmgr/StatusMgr.h"
#include "starter/tx/CkptTransactions.h"

namespace {

const char *sid() { return Starter::step_id.chars(); }
const char *program() { return dprintf_command(); }

int now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}

// Returns an empty string when ctime_r fails. Otherwise the text keeps the newline that ctime_r
// puts at its end, which is why the log formats that use it run straight on from "start time=%s"
// to the tabs of the next field.
string time_text(int t) {
    char buf[64];
    time_t tt = t;
    if (!ctime_r(&tt, buf)) return string("");
    return string(buf);
}

// Null for a null step and for a step that is not a JobStep, since dynamic_cast gives null for
// both. Callers must test the result before reading the checkpoint settings.
StepVars *vars_of(Step *s) {
    JobStep *js = dynamic_cast<JobStep *>(s);
    return js ? js->stepVars() : nullptr;
}

// Builds the text into a string instead of logging it, because the caller both logs it and sends
// it to Startd as the update's error text. A null step gives an empty step name.
string not_running(Step *step, const char *state) {
    string m;
    dprintfToBuf(
        m, D_NLS | D_NOHEADER, 6, 13,
        "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
        "state = %s.\n",
        program(), step ? step->id().chars() : "", state);
    return m;
}

string in_progress(Step *step) {
    string m;
    dprintfToBuf(
        m, D_NLS | D_NOHEADER, 6, 12,
        "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
        program(), step ? step->id().chars() : "");
    return m;
}

// (19, 49) and (19, 50): the checkpoint-time limit's messages.
string limit_message(Step *step, int hard) {
    StepVars *sv = vars_of(step);
    // Without step variables both limits are reported as -1, so the message reads "Soft limit -1,
    // Hard limit -1" instead of a null pointer being followed.
    const CvLimit *l = sv ? &sv->_ckpt_time_limit.view() : nullptr;
    long long soft = l ? static_cast<long long>(l->soft()) : -1,
              hardv = l ? static_cast<long long>(l->hard()) : -1;
    string m;
    if (hard)
        dprintfToBuf(m, D_NLS | D_NOHEADER, 19, 49,
                     "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program(), "CKPT_TIME",
                     soft, hardv);
    else
        dprintfToBuf(m, D_NLS | D_NOHEADER, 19, 50,
                     "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program(), "CKPT_TIME",
                     soft, hardv);
    return m;
}

// The end of a checkpoint process killed or failed: the hard limit's
// message after its SIGKILL, else (6, 16), with its message number for the
// library's program.
string abnormal_end(Step *step, int hardLimit, int code, int sig, int numbered) {
    if (hardLimit) return limit_message(step, 1);
    string m;
    if (numbered)
        dprintfToBuf(
            m, D_NLS | D_NOHEADER, 6, 16,
            "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
            "terminated abnormally (exit code = %2$d signal = %3$d).\n",
            program(), code, sig);
    else
        dprintfToBuf(
            m, D_NLS | D_NOHEADER, 6, 16,
            "%s: Checkpoint operation failed because the process initiating the checkpoint terminated "
            "abnormally (exit code = %d signal = %d).\n",
            program(), code, sig);
    return m;
}

// What an ended process left in its output pipe, read without waiting (a
// child of the helper may still hold the pipe open), bounded as the
// checkpoint starter's message is.
string left_output(StarterProcess *p) {
    FileDesc *in = p ? p->processPipe(0) : nullptr;
    string text;
    if (!in || in->fd() < 0) return text;
    const int fd = in->fd();
    // The read loop relies on this: with a writer still holding the pipe, a blocking read would
    // hang the starter once the data ran out. Or-ing into the current flags keeps the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file and a negative count is an error, including EAGAIN when the pipe is
        // empty but still open. Either way what has been gathered so far is the result.
        if (n <= 0) break;
        buf[n] = '\0';
        // A chunk that would take the text past the limit is dropped whole, not cut, so the result
        // never exceeds MAX_MESSAGE.
        if (text.length() + n > CkptStarterProcess::MAX_MESSAGE) break;
        text += buf;
    }
    return text;
}

// An end update of the step's checkpoint: its times (the end time as the
// start when none was recorded).
void end_record(Step *step, CkptUpdateData &data) {
    data._step_id = step->id();
    data._event = CkptUpdateData::END;
    data._end_time = now_seconds();
    data._start_time = step->ckptStartTime > 0 ? step->ckptStartTime : data._end_time;
}

}  // namespace

// --------------------------------------------------------------- the checks

int StatusMgr::okayToCkpt() {
    if (!_step) return 0;
    string message;
    const int s = state();
    if (s != Status::SOME_RUNNING && s != Status::RUNNING)
        message = not_running(_step, Status::stateName(s));
    else if (_step->ckpting == 1 || ckptProcessActive == 1)
        message = in_progress(_step);
    if (message.empty()) return 1;
    reportCkptStartFailure(message);
    dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", sid(),
             message.chars());
    return 0;
}

// Returns 1 only when Startd accepts. On a refusal or a failed send the reason is left in message
// for the caller, and no failure update is sent from here. Without a step it returns 0 and leaves
// message untouched.
int StatusMgr::requestCkpt(int time, string &message) {
    if (!_step) return 0;
    StepVars *sv = vars_of(_step);
    int ok = 0;
    // A step without step variables skips this test and goes on to the next ones.
    if (sv && sv->_checkpoint == 2) {
        dprintfToBuf(
            message, D_NLS | D_NOHEADER, 6, 15,
            "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
            "job step.\n",
            program(), _step->id().chars());
    } else if (_step->ckpting == 1) {
        message = in_progress(_step);
    } else {
        CkptUpdateData data;
        data._step_id = _step->id();
        data._event = CkptUpdateData::REQUEST;
        data._start_time = time;
        // Two separate outcomes: a nonzero result means the order could not be sent, while a zero
        // result still needs _accepted, which holds Startd's answer.
        if (sendCkptUpdate(data) != 0) {
            dprintfToBuf(
                message, D_NLS | D_NOHEADER, 6, 14,
                "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                "the %s on node %s.\n",
                program(), _step->id().chars(), "Startd", JobMgr::localMachineName().chars());
        } else if (data._accepted != 0) {
            dprintfx(D_CKPT, "%s Request to checkpoint was accepted by Startd.\n", sid());
            // The step is marked only after acceptance, so a denied or unsent request leaves these
            // fields as they were. The limit flags are reset because the completion methods read
            // them to choose the error text, and a flag left from an earlier checkpoint would
            // blame a limit for this one.
            _step->ckpting = 1;
            _step->ckptStartTime = time;
            softCkptLimitFlag = 0;
            hardCkptLimitFlag = 0;
            ok = 1;
        } else {
            dprintfx(D_CKPT, "%s Request to checkpoint was denied by Startd.\n", sid());
            message = in_progress(_step);
        }
    }
    if (!ok)
        dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", sid(),
                 message.chars());
    return ok;
}

// ------------------------------------------------------------ the records

void StatusMgr::saveCkptStartData() {
    if (!_status_file || !_step) return;
    _status_file->save(CKPTING_RECORD, _step->ckpting);
    _status_file->save(CKPT_START_RECORD, _step->ckptStartTime);
    _status_file->save(CKPT_END_RECORD, 0);
    _status_file->save(CKPT_RC_RECORD, 0);
}

// Takes the in-progress mark from the step, so callers run clearCkpting first; otherwise the file
// would go on showing a checkpoint under way after its end was recorded.
void StatusMgr::saveCkptEndData(int endTime, int returnCode) {
    if (!_status_file || !_step) return;
    _status_file->save(CKPTING_RECORD, _step->ckpting);
    _status_file->save(CKPT_END_RECORD, endTime);
    _status_file->save(CKPT_RC_RECORD, returnCode);
}

// Also drops the start time, so anything that needs it, such as an end or failure update, must
// copy it out beforehand.
void StatusMgr::clearCkpting() {
    if (!_step) return;
    _step->ckpting = 0;
    _step->ckptStartTime = 0;
}

// ---------------------------------------------------------------- reports

int StatusMgr::sendCkptUpdate(CkptUpdateData &data) {
    Starter *st = Starter::theStarter;
    if (!st) return 1;
    dprintfx(D_CKPT, "%s Sending checkpoint update (%s) to Startd.\n", sid(),
             CkptUpdateData::eventName(data._event));
    return st->enqueueToStartd(new StarterCkptUpdateOutboundTransaction(&data));
}

// The action after the checkpoint is enforced even when there is no step; only the update depends
// on one.
void StatusMgr::reportCkptStartFailure(string &message) {
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", sid(),
             message.chars());
    if (_step) {
        CkptUpdateData data;
        data._step_id = _step->id();
        data._event = CkptUpdateData::START_FAILURE;
        data._error_text = message;
        sendCkptUpdate(data);
    }
    clearCkpting();
    if (_job_mgr) _job_mgr->enforceActionAfterCkpt(-1, 0);
}

void StatusMgr::ckptFailed(string &message) {
    dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", sid(), message.chars());
    if (_step) {
        CkptUpdateData data;
        data._step_id = _step->id();
        data._event = CkptUpdateData::FAILURE;
        data._return_code = -1;
        data._error_text = message;
        // Copied before clearCkpting below sets it to 0, so that the update still tells when the
        // failed checkpoint began.
        data._start_time = _step->ckptStartTime;
        sendCkptUpdate(data);
    }
    clearCkpting();
    if (_job_mgr) _job_mgr->enforceActionAfterCkpt(-1, 0);
}

// The common end of a checkpoint process: the update, the step's marks,
// the records and the action the order asks for.
void StatusMgr::ckptEnded(CkptUpdateData &data, int recordRc) {
    sendCkptUpdate(data);
    clearCkpting();
    if (data._return_code == 0 && _step) _step->set_goodCkptTime(data._start_time);
    saveCkptEndData(data._end_time, recordRc);
    const int type = _step ? _step->ckptOrderType : 0;
    // The second argument is 1 for an order type above 1 and 0 otherwise, or when there is no
    // step.
    if (_job_mgr) _job_mgr->enforceActionAfterCkpt(data._return_code, type > 1);
}

void StatusMgr::kivoCkptCompleted(StarterProcess *p) {
    if (!_step || !p) return;
    const int status = p->status();
    // Splits a wait status: the low seven bits are the signal and the next byte the exit code.
    // Status 256 gives signal 0 and code 1; status 137 gives signal 9 and code 0, with bit 0x80
    // set, which the log prints as coredump = 128.
    const int sig = status & 0x7f, code = (status >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Savoplex checkpoint process exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), sig, status & 0x80, code);
    CkptUpdateData data;
    end_record(_step, data);
    dprintfx(D_CKPT, "%s Savoplex checkpoint process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n",
             sid(), time_text(data._start_time).chars(), time_text(data._end_time).chars(), code);
    if (sig) {
        // Signal 9 counts as the hard limit only when that flag is set; a SIGKILL from elsewhere
        // gets the general abnormal-end text.
        data._return_code = -1;
        data._error_text = abnormal_end(_step, sig == 9 && hardCkptLimitFlag == 1, code, sig, 1);
    } else {
        data._return_code = code;
        // Exit code 1 is put down to the soft limit only when that flag is set. In all other
        // cases, success included, the text is whatever the process left in its pipe.
        if (code == 1 && softCkptLimitFlag == 1) {
            data._error_text = limit_message(_step, 0);
        } else {
            data._error_text = left_output(p);
        }
    }
    terminatingCkpt = 0;
    ckptEnded(data, data._return_code);
}

void StatusMgr::ckptStarterCompleted(StarterProcess *p) {
    CkptStarterProcess *c = dynamic_cast<CkptStarterProcess *>(p);
    // A process of another class is ignored here: no update is sent and no marks are cleared.
    if (!_step || !c) return;
    const int status = c->status();
    const int sig = status & 0x7f, code = (status >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), sig, status & 0x80, code);
    CkptUpdateData data;
    end_record(_step, data);
    dprintfx(D_CKPT,
             "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
             "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
             sid(), time_text(data._start_time).chars(), time_text(data._end_time).chars(), c->rc,
             c->primaryError, c->secondaryError1, c->secondaryError2, c->messageText.chars());
    // Two results are in play: how the process itself ended, and the rc it reported in its
    // message. The reported values go into the update only after a clean exit; exit code 0 with rc
    // 5, for example, sends a return code of 5.
    if (sig || code != 0) {
        data._return_code = -1;
        data._error_text = abnormal_end(_step, sig == 9 && hardCkptLimitFlag == 1, code, sig, 0);
        terminatingCkpt = 0;
    } else {
        data._return_code = c->rc;
        data._primary_error = c->primaryError;
        data._secondary_error1 = c->secondaryError1;
        data._secondary_error2 = c->secondaryError2;
        data._error_text = c->messageText;
        if (c->primaryError == 4) {
            // The limit texts are added after the process's own message, and both are added when
            // both flags are set.
            if (softCkptLimitFlag == 1) data._error_text += limit_message(_step, 0);
            if (hardCkptLimitFlag == 1) data._error_text += limit_message(_step, 1);
        }
    }
    ckptEnded(data, c->rc);
}

// ------------------------------------------------------ virtual interfaces

void StatusMgr::vipInterfaceMounted(const string &name) {
    if (vipMounted == 0) {
        vipMounted = 1;
        if (_status_file) _status_file->save(VIRTUAL_IF_RECORD, 1);
    }
    // Assigning at index size() appends, so this relies on the container growing when it is
    // subscripted one past its end.
    vipInterfaces[vipInterfaces.size()] = name;
    // The file keeps the last record of a number: each save holds every
    // interface so far, so that a restarted starter can take them all down.
    if (_status_file) {
        string names;
        // The names are joined by single spaces with none in front: "en0" and then "en1" give "en0
        // en1".
        for (int i = 0; i < vipInterfaces.size(); ++i) names += (i ? " " : "") + vipInterfaces[i];
        _status_file->save(VIRTUAL_IF_LIST_RECORD, names);
    }
}

// The 0 saved here replaces the 1 from the first mount, as the last record of a number is the one
// that counts.
void StatusMgr::vipInterfacesUnmounted() {
    vipMounted = 0;
    if (_status_file) _status_file->save(VIRTUAL_IF_RECORD, 0);
}

// ------------------------------------------------------- updates served

namespace {

// Null when the starter, its job manager or the status manager does not exist; callers must test
// for it.
StatusMgr *status_mgr() {
    Starter *st = Starter::theStarter;
    JobMgr *m = st ? st->jobMgr() : nullptr;
    return m ? m->statusMgr() : nullptr;
}

// Without a status manager the update is dropped silently, and the result of sending is not passed
// back.
void forward(CkptUpdateData &data) {
    if (StatusMgr *sm = status_mgr()) sm->sendCkptUpdate(data);
}

}  // namespace

// The answer is both returned and stored in _accepted. Without a status manager or a step the
// request is refused.
int StarterCkptUpdateData::requestCkpt(Step *step) {
    StatusMgr *sm = status_mgr();
    Starter *st = Starter::theStarter;
    JobMgr *m = st ? st->jobMgr() : nullptr;
    if (!sm || !step) return _accepted = 0;
    // The master task runs here: nobody else to ask.
    if (m && m->masterTask()) return _accepted = 1;
    string message;
    _accepted = sm->requestCkpt(_start_time, message);
    if (!_accepted) sm->clearCkpting();
    return _accepted;
}

int StarterCkptUpdateData::processCkptStart(Step *step) {
    StatusMgr *sm = status_mgr();
    // The record's own rule: a start older than the one the step holds
    // leaves the step's start alone.
    const int rc = CkptUpdateData::processCkptStart(step);
    // Runs after the base class method because it saves the step's fields, not this update's. The
    // file then agrees with the step even when an older start was ignored.
    if (sm) sm->saveCkptStartData();
    // A REQUEST is not passed on, since StatusMgr::requestCkpt sends its own to Startd.
    if (_event != REQUEST) forward(*this);
    return rc;
}

int StarterCkptUpdateData::processCkptStartFail(Step *) {
    StatusMgr *sm = status_mgr();
    if (!sm) return 0;
    sm->clearCkpting();
    forward(*this);
    if (JobMgr *m = sm->jobMgr()) m->enforceActionAfterCkpt(-1, 0);
    return 0;
}

int StarterCkptUpdateData::processCkptEnd(Step *step) {
    StatusMgr *sm = status_mgr();
    if (!sm) return 0;
    sm->terminatingCkpt = 0;
    // While a checkpoint process of this starter is active, the marks and records are left to its
    // completion method, which reaches them through ckptEnded. Clearing them here would lose the
    // start time that method still has to report.
    const int own_running = sm->ckptProcessActive != 0;
    if (!own_running) {
        sm->clearCkpting();
        if (_return_code == 0 && step) step->set_goodCkptTime(_start_time);
        sm->saveCkptEndData(_end_time, _return_code);
    }
    // An END is always passed on and acted upon, but any other event only when no own process is
    // active. A FAILURE that arrives with ckptProcessActive at 1, for instance, does no more than
    // reset terminatingCkpt.
    if (_event == END || !own_running) {
        forward(*this);
        if (JobMgr *m = sm->jobMgr()) m->enforceActionAfterCkpt(_return_code, _wait);
    }
    return 0;
}
