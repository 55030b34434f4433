// The checkpoint record (see CkptUpdateData.h).
#include "cvapi/model/CkptUpdateData.h"

CV_FIELD_TABLE(CkptUpdateData, Context, CV_FIELD(CkptUpdateData, _step_id, CV_CKPT_STEP_ID, "StepId"),
               CV_FIELD(CkptUpdateData, _event, CV_CKPT_EVENT, "CkptEvent"),
               CV_FIELD(CkptUpdateData, _start_time, CV_CKPT_START_TIME, "CkptStartTime"),
               CV_FIELD(CkptUpdateData, _end_time, CV_CKPT_END_TIME, "CkptEndTime"),
               CV_FIELD(CkptUpdateData, _error_text, CV_CKPT_ERROR_TEXT, "CkptErrorText"),
               CV_FIELD(CkptUpdateData, _ckpt_info, CV_CKPT_INFO, nullptr),
               CV_FIELD(CkptUpdateData, _return_code, CV_CKPT_RETURN_CODE, "CkptReturnCode"),
               CV_FIELD(CkptUpdateData, _signal, CV_CKPT_SIGNAL, "CkptSignal"),
               CV_FIELD(CkptUpdateData, _flags, CV_CKPT_FLAGS, "CkptFlags"))

CkptUpdateData::CkptUpdateData()
    : _event(1), _start_time(0), _end_time(0), _ckpt_info(nullptr), _return_code(0), _signal(0), _flags(0) {}

CkptUpdateData::~CkptUpdateData() { delete _ckpt_info; }
