// The checkpoint record a starter sends about a step's checkpoint: the
// step, the event (0 request, 1 start, 2 failure, 3 end, 4 start failure),
// its start and end times and outcome (return code, primary error and two
// secondary error words, the message), the answer to a request (accepted,
// non-zero) and, for an end, whether the step's processes end by
// themselves (wait); in a start report to the job queue daemon, the
// wall-clock figure of the step's suspended wall-clock limit.
//
// processData(step) hands the record to the handler of its event:
// requestCkpt for a request (its answer kept in _accepted, the response a
// requester reads), processCkptStart for a start, processCkptEnd for a
// failure or an end, processCkptStartFail for a start failure; answers
// what the handler answers (0 for an unknown event). The base handlers are
// the handling every receiver shares, and subclasses call them first:
//   processCkptStart      1 (do not act on the report) without a step or
//                         when the report is about an earlier checkpoint
//                         than the one the step has started; otherwise
//                         the step's checkpointing mark becomes 1 and its
//                         checkpoint start time the report's; 0
//   processCkptEnd        the step's checkpointing mark back to 0; 0
//   processCkptStartFail  the mark and the start time back to 0; 0
//   requestCkpt           1 (granted)
#ifndef CVAPI_MODEL_CKPTUPDATEDATA_H
#define CVAPI_MODEL_CKPTUPDATEDATA_H

#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/objects/Context.h"

class Step;

class CkptUpdateData : public Context {
  public:
    CV_FIELDS(CkptUpdateData);

    CkptUpdateData();
    // Deletes the owned object.
    ~CkptUpdateData() override;

    int sub_type() const override { return CV_CKPT_UPDATE_DATA; }
    const char *type_name() const override { return "CkptUpdateData"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    enum Event { REQUEST = 0, START = 1, FAILURE = 2, END = 3, START_FAILURE = 4 };
    // "REQUEST", "START", "FAILURE", "END", "START_FAILURE"; "UNKNOWN".
    static const char *eventName(int event);

    // The handler of the record's event (request, start, start failure or
    // end; a failure is an end); answers what it answers.
    int processData(Step *step);
    virtual int processCkptStart(Step *step);
    virtual int processCkptEnd(Step *step);
    virtual int processCkptStartFail(Step *step);
    virtual int requestCkpt(Step *step);

    string _step_id;
    int _event;
    int _start_time;  // seconds
    int _end_time;    // seconds
    string _error_text;
    Context *_ckpt_info;  // owned
    int _return_code;
    int _signal;
    int _flags;
    int _primary_error;
    int _secondary_error1;
    int _secondary_error2;
    int _accepted;
    int _wait;
    int _wall_clock;
    // The origin of a request another cluster forwarded (owned; 84016,
    // travels only when set).
    RemoteCmdParms *_remote_parms;
};

#endif
