// The checkpoint record (see CkptUpdateData.h).
#include "cvapi/model/CkptUpdateData.h"

#include "cvapi/model/Step.h"

namespace {
int update_has_remote_parms(Context *c, CvStream &) {
    // The cast holds because this test is used only in the CkptUpdateData table below. With no
    // forwarded origin set, the field is left out of the record.
    return static_cast<CkptUpdateData *>(c)->_remote_parms != nullptr;
}
}  // namespace

CV_FIELD_TABLE(CkptUpdateData, Context, CV_FIELD(CkptUpdateData, _step_id, CV_CKPT_STEP_ID, "StepId"),
               CV_FIELD(CkptUpdateData, _event, CV_CKPT_EVENT, "CkptEvent"),
               CV_FIELD(CkptUpdateData, _start_time, CV_CKPT_START_TIME, "CkptStartTime"),
               CV_FIELD(CkptUpdateData, _end_time, CV_CKPT_END_TIME, "CkptEndTime"),
               CV_FIELD(CkptUpdateData, _error_text, CV_CKPT_ERROR_TEXT, "CkptErrorText"),
               CV_FIELD(CkptUpdateData, _ckpt_info, CV_CKPT_INFO, nullptr),
               CV_FIELD(CkptUpdateData, _return_code, CV_CKPT_RETURN_CODE, "CkptReturnCode"),
               CV_FIELD(CkptUpdateData, _signal, CV_CKPT_SIGNAL, "CkptSignal"),
               CV_FIELD(CkptUpdateData, _flags, CV_CKPT_FLAGS, "CkptFlags"),
               CV_FIELD(CkptUpdateData, _primary_error, CV_CKPT_PRIMARY_ERROR, "CkptPrimaryError"),
               CV_FIELD(CkptUpdateData, _secondary_error1, CV_CKPT_SECONDARY_ERROR1, "CkptSecondaryError1"),
               CV_FIELD(CkptUpdateData, _secondary_error2, CV_CKPT_SECONDARY_ERROR2, "CkptSecondaryError2"),
               CV_FIELD(CkptUpdateData, _accepted, CV_CKPT_ACCEPTED, "CkptAccepted"),
               CV_FIELD(CkptUpdateData, _wait, CV_CKPT_WAIT, "CkptWait"),
               CV_FIELD(CkptUpdateData, _wall_clock, CV_CKPT_WALL_CLOCK, "CkptWallClock"),
               CV_FIELD_IF(CkptUpdateData, _remote_parms, CV_CKPT_REMOTE_PARMS, nullptr,
                           update_has_remote_parms))

CkptUpdateData::CkptUpdateData()
    : _event(1),
      _start_time(0),
      _end_time(0),
      _ckpt_info(nullptr),
      _return_code(0),
      _signal(0),
      _flags(0),
      _primary_error(0),
      _secondary_error1(0),
      _secondary_error2(0),
      _accepted(0),
      _wait(0),
      _wall_clock(0),
      _remote_parms(nullptr) {}

CkptUpdateData::~CkptUpdateData() {
    // Both objects belong to the record, so whoever sets these pointers must hand over objects
    // made with new and not delete them afterwards. Null is fine for either.
    delete _ckpt_info;
    delete _remote_parms;
}

const char *CkptUpdateData::eventName(int event) {
    switch (event) {
        case REQUEST:
            return "REQUEST";
        case START:
            return "START";
        case FAILURE:
            return "FAILURE";
        case END:
            return "END";
        case START_FAILURE:
            return "START_FAILURE";
        default:
            return "UNKNOWN";
    }
}

int CkptUpdateData::processData(Step *step) {
    switch (_event) {
        case REQUEST:
            // The answer is stored as well as returned, since _accepted is the field a requester
            // reads.
            return _accepted = requestCkpt(step);
        case START:
            return processCkptStart(step);
        case START_FAILURE:
            return processCkptStartFail(step);
        // A failure and an end share one handler, which looks at _event again to tell a good
        // checkpoint from a failed one.
        case FAILURE:
        case END:
            return processCkptEnd(step);
        default:
            return 0;
    }
}

int CkptUpdateData::processCkptStart(Step *step) {
    if (step == nullptr) return 1;
    // An equal time passes, so a repeated report of the same start is accepted. With 1000 stored,
    // 900 is refused while 1000 and 1100 are taken; with nothing stored, any time is taken.
    if (step->ckptStartTime > 0 && _start_time < step->ckptStartTime) return 1;
    step->ckpting = 1;
    step->ckptStartTime = _start_time;
    return 0;
}

int CkptUpdateData::processCkptEnd(Step *step) {
    if (step == nullptr) return 0;
    step->ckpting = 0;
    // The report's own start time comes first; without one, the time kept by processCkptStart is
    // used.
    const int start = _start_time > 0 ? _start_time : step->ckptStartTime;
    // Without a known start, or with an end before it, the elapsed and accumulated times stay
    // unchanged. A start of 1000 and an end of 1060 set the elapsed time to 60 and add 60 to the
    // total, for a failed checkpoint as well.
    if (start > 0 && _end_time >= start) {
        step->ckptElapseTime = _end_time - start;
        step->ckptAccumTime += step->ckptElapseTime;
    }
    // Success needs both an END event and return code 0, so a FAILURE with code 0 still counts as
    // failed. The good time recorded is when the checkpoint started, not when it ended.
    if (_return_code == 0 && _event == END) {
        if (start > 0) step->set_goodCkptTime(start);
    } else {
        // A report without an end time is stamped with the receiver's current time.
        step->failCkptTime = _end_time > 0 ? _end_time : static_cast<int>(time(nullptr));
    }
    return 0;
}

int CkptUpdateData::processCkptStartFail(Step *step) {
    if (step != nullptr) {
        step->ckpting = 0;
        // Zero switches off the earlier-report test in processCkptStart, so the next start is
        // accepted whatever its time. processCkptEnd leaves the start time in place, so older
        // starts are still refused after an end.
        step->ckptStartTime = 0;
        step->failCkptTime = _end_time > 0 ? _end_time : static_cast<int>(time(nullptr));
    }
    return 0;
}

// Grants without looking at the step, so null is fine here. A subclass that has to refuse
// overrides this and returns 0, which processData then stores in _accepted.
int CkptUpdateData::requestCkpt(Step *) { return 1; }
