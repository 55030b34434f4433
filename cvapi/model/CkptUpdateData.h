// The checkpoint record a starter sends about a step's checkpoint: the
// step, the event, its start and end times and outcome.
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
};

#endif
