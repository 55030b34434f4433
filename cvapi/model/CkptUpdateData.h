// The checkpoint record a starter sends about a step's checkpoint: the
// step, the event (0 request, 1 start, 2 failure, 3 end, 4 start failure),
// its start and end times and outcome (return code, primary error and two
// secondary error words, the message), the answer to a request (accepted,
// non-zero) and, for an end, whether the step's processes end by
// themselves (wait).
#ifndef CVAPI_MODEL_CKPTUPDATEDATA_H
#define CVAPI_MODEL_CKPTUPDATEDATA_H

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
    virtual int processCkptStart(Step *step) { return 0; }
    virtual int processCkptEnd(Step *step) { return 0; }
    virtual int processCkptStartFail(Step *step) { return 0; }
    virtual int requestCkpt(Step *step) { return 1; }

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
};

#endif
