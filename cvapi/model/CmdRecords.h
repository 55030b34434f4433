// The records of the user commands that change steps, and the client call
// that sends one to the negotiator.
//
//   record         sub-type  fields (besides CmdParms: type, user, code)
//   CvPrioParms    42        request type (0 set, 1 add), value, step and
//                            job lists
//   CvCancelParms  15        user, host, step and job lists, cancel text
//   CvHoldParms    28        request type (0 user hold, 1 system hold,
//                            2 release, 3 release the daemon's own hold),
//                            user, host, step and job lists
//   CvFavoruserParms 31      request type (0 favour, 1 unfavour), user list
//   CvFavorjobParms  32      request type (0 favour, 1 unfavour), step and
//                            job lists
//   CvPreemptParms   89      request type (0 preempt, 1 resume, 2 preempt
//                            for the system), method (0 suspend, 1 vacate,
//                            2 remove, 3 vacate and system hold, 4 vacate
//                            and user hold), single step id and its flag,
//                            user, host, step and job lists
//   CvBindParms      114     job and step lists, reservation id (maybe with
//                            an occurrence), unbind flag, bind mode (0, 4
//                            firm, 8 soft)
//
// Wire form: the generic object form (WIRE_FORM.md). The lists use the
// query record's codes (43002 users, 43004 hosts, 43006 steps, 43007
// jobs); 91001 is the request type, 91002 the value, 91003 the text,
// 91004 the preempt method, 91005 and 91006 the single step id and its
// flag, 91007 the reservation id, 91008 the unbind flag, 91009 the bind
// mode. The
// negotiator decides by the connection's identity, never by the user name
// a record carries.
//
// cv_user_command(queue, code, record, &answer): sends the record as
// transaction `code` on the queue (to the negotiator's stream port) and
// reads the one-int answer. 1 when an answer was read (in *answer), 0 when
// none came (the negotiator answers some refusals with nothing).
#ifndef CVAPI_MODEL_CMDRECORDS_H
#define CVAPI_MODEL_CMDRECORDS_H

#include "cvapi/model/QueryParms.h"

class CvPrioParms : public CmdParms {
  public:
    CV_FIELDS(CvPrioParms);
    enum { SET = 0, ADD = 1 };
    explicit CvPrioParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_PRIO_PARMS; }
    const char *type_name() const override { return "CvPrioParms"; }

    int request_type;
    int value;
    Vector<string> step_list;
    Vector<string> job_list;
};

class CvCancelParms : public CmdParms {
  public:
    CV_FIELDS(CvCancelParms);
    explicit CvCancelParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_CANCEL_PARMS; }
    const char *type_name() const override { return "CvCancelParms"; }

    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> step_list;
    Vector<string> job_list;
    string text;
};

class CvHoldParms : public CmdParms {
  public:
    CV_FIELDS(CvHoldParms);
    enum { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2, RELEASE_SCHEDD_HOLD = 3 };
    explicit CvHoldParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_HOLD_PARMS; }
    const char *type_name() const override { return "CvHoldParms"; }

    int request_type;
    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> step_list;
    Vector<string> job_list;
};

class CvFavoruserParms : public CmdParms {
  public:
    CV_FIELDS(CvFavoruserParms);
    enum { FAVOR = 0, UNFAVOR = 1 };
    explicit CvFavoruserParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_FAVORUSER_PARMS; }
    const char *type_name() const override { return "CvFavoruserParms"; }

    int request_type;
    Vector<string> user_list;
};

class CvFavorjobParms : public CmdParms {
  public:
    CV_FIELDS(CvFavorjobParms);
    enum { FAVOR = 0, UNFAVOR = 1 };
    explicit CvFavorjobParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_FAVORJOB_PARMS; }
    const char *type_name() const override { return "CvFavorjobParms"; }

    int request_type;
    Vector<string> step_list;
    Vector<string> job_list;
};

class CvPreemptParms : public CmdParms {
  public:
    CV_FIELDS(CvPreemptParms);
    enum { PREEMPT = 0, RESUME = 1, PREEMPT_SYSTEM = 2 };
    enum { SUSPEND = 0, VACATE = 1, REMOVE = 2, VACATE_SYSTEM_HOLD = 3, VACATE_USER_HOLD = 4 };
    explicit CvPreemptParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_CVPREEMPT_PARMS; }
    const char *type_name() const override { return "CvPreemptParms"; }

    int request_type;
    int method;
    string single_step;
    int single_step_flag;  // above 0: only single_step is named
    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> step_list;
    Vector<string> job_list;
};

// "SUSPEND", "VACATE", "REMOVE", "SYSTEM_HOLD", "USER_HOLD"; "UNKNOWN".
const char *preemptMethodName(int method);

// The name of a reservation request's result code ("RESERVATION_OK" for
// 0, "RESERVATION_ERROR" for a code without a name of its own).
const char *reservation_rc(int code);

class CvBindParms : public CmdParms {
  public:
    CV_FIELDS(CvBindParms);
    enum { MODE_DEFAULT = 0, MODE_FIRM = 4, MODE_SOFT = 8 };
    explicit CvBindParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_CVBIND_PARMS; }
    const char *type_name() const override { return "CvBindParms"; }

    Vector<string> job_list;
    Vector<string> step_list;
    string reservation_id;
    int unbind;
    int bind_mode;
};

int cv_user_command(MachineQueue *queue, int code, CmdParms *record, int *answer, int timeout_ms = 10000);

#endif
