// The user commands' records and their client call (see CmdRecords.h).
#include "cvapi/model/CmdRecords.h"

#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

CV_FIELD_TABLE(CvPrioParms, CmdParms, CV_FIELD(CvPrioParms, request_type, CV_CMD_REQUEST_TYPE, "RequestType"),
               CV_FIELD(CvPrioParms, value, CV_CMD_REQUEST_VALUE, "RequestValue"),
               CV_FIELD(CvPrioParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(CvPrioParms, job_list, CV_QUERY_JOB_LIST, "JobList"))

CV_FIELD_TABLE(CvCancelParms, CmdParms, CV_FIELD(CvCancelParms, user_list, CV_QUERY_USER_LIST, "UserList"),
               CV_FIELD(CvCancelParms, host_list, CV_QUERY_HOST_LIST, "HostList"),
               CV_FIELD(CvCancelParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(CvCancelParms, job_list, CV_QUERY_JOB_LIST, "JobList"),
               CV_FIELD(CvCancelParms, text, CV_CMD_REQUEST_TEXT, "CancelText"))

CV_FIELD_TABLE(CvHoldParms, CmdParms, CV_FIELD(CvHoldParms, request_type, CV_CMD_REQUEST_TYPE, "RequestType"),
               CV_FIELD(CvHoldParms, user_list, CV_QUERY_USER_LIST, "UserList"),
               CV_FIELD(CvHoldParms, host_list, CV_QUERY_HOST_LIST, "HostList"),
               CV_FIELD(CvHoldParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(CvHoldParms, job_list, CV_QUERY_JOB_LIST, "JobList"))

CV_FIELD_TABLE(CvFavoruserParms, CmdParms,
               CV_FIELD(CvFavoruserParms, request_type, CV_CMD_REQUEST_TYPE, "RequestType"),
               CV_FIELD(CvFavoruserParms, user_list, CV_QUERY_USER_LIST, "UserList"))

CV_FIELD_TABLE(CvFavorjobParms, CmdParms,
               CV_FIELD(CvFavorjobParms, request_type, CV_CMD_REQUEST_TYPE, "RequestType"),
               CV_FIELD(CvFavorjobParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(CvFavorjobParms, job_list, CV_QUERY_JOB_LIST, "JobList"))

CV_FIELD_TABLE(CvPreemptParms, CmdParms,
               CV_FIELD(CvPreemptParms, request_type, CV_CMD_REQUEST_TYPE, "RequestType"),
               CV_FIELD(CvPreemptParms, method, CV_CMD_REQUEST_METHOD, "Method"),
               CV_FIELD(CvPreemptParms, single_step, CV_CMD_SINGLE_STEP, "SingleStep"),
               CV_FIELD(CvPreemptParms, single_step_flag, CV_CMD_SINGLE_STEP_FLAG, "SingleStepFlag"),
               CV_FIELD(CvPreemptParms, user_list, CV_QUERY_USER_LIST, "UserList"),
               CV_FIELD(CvPreemptParms, host_list, CV_QUERY_HOST_LIST, "HostList"),
               CV_FIELD(CvPreemptParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(CvPreemptParms, job_list, CV_QUERY_JOB_LIST, "JobList"))

CV_FIELD_TABLE(CvBindParms, CmdParms, CV_FIELD(CvBindParms, job_list, CV_QUERY_JOB_LIST, "JobList"),
               CV_FIELD(CvBindParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(CvBindParms, reservation_id, CV_CMD_RESERVATION_ID, "ReservationId"),
               CV_FIELD(CvBindParms, unbind, CV_CMD_UNBIND, "Unbind"),
               CV_FIELD(CvBindParms, bind_mode, CV_CMD_BIND_MODE, "BindMode"))

const char *preemptMethodName(int method) {
    static const char *const kNames[] = {"SUSPEND", "VACATE", "REMOVE", "SYSTEM_HOLD", "USER_HOLD"};
    return method >= 0 && method < 5 ? kNames[method] : "UNKNOWN";
}

const char *reservation_rc(int code) {
    switch (code) {
        case 0: return "RESERVATION_OK";
        case -5: return "RESERVATION_INVALID_REQUEST";
        case -14: return "RESERVATION_WRONG_SCHEDULER";
        case -17: return "RESERVATION_NOT_FOUND";
        case -19: return "RESERVATION_NO_PERMISSION";
        case -21: return "RESERVATION_NOT_USABLE";
        default: return "RESERVATION_ERROR";
    }
}

CvPreemptParms::CvPreemptParms(CmdType type)
    : CmdParms(type), request_type(0), method(0), single_step_flag(0), user_list(0, 5), host_list(0, 5),
      step_list(0, 5), job_list(0, 5) {}

CvBindParms::CvBindParms(CmdType type)
    : CmdParms(type), job_list(0, 5), step_list(0, 5), unbind(0), bind_mode(0) {}

CvFavoruserParms::CvFavoruserParms(CmdType type) : CmdParms(type), request_type(0), user_list(0, 5) {}

CvFavorjobParms::CvFavorjobParms(CmdType type) : CmdParms(type), request_type(0), step_list(0, 5), job_list(0, 5) {}

CvPrioParms::CvPrioParms(CmdType type) : CmdParms(type), request_type(0), value(0), step_list(0, 5), job_list(0, 5) {}

CvCancelParms::CvCancelParms(CmdType type)
    : CmdParms(type), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

CvHoldParms::CvHoldParms(CmdType type)
    : CmdParms(type), request_type(0), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

namespace {

// One record out, one int back.
class UserCommandOut : public OutboundTransAction {
  public:
    UserCommandOut(int code, CmdParms *record) : OutboundTransAction(code, STREAM), record(record) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!record->route(s) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        if (s.route(answer)) {
            answered = 1;
            s.skiprecord();
        }
        setStatus(1);
        return 1;
    }
    CmdParms *record;
    int answer = 0;
    int answered = 0;
};

}  // namespace

int cv_user_command(MachineQueue *queue, int code, CmdParms *record, int *answer, int timeout_ms) {
    if (!queue || !record) return 0;
    UserCommandOut *tx = new UserCommandOut(code, record);
    tx->get_ref("cv_user_command");
    int ok = queue->enQueue(tx) && queue->waitIdle(timeout_ms) && tx->answered;
    if (ok && answer) *answer = tx->answer;
    tx->rel_ref("cv_user_command");
    return ok ? 1 : 0;
}
