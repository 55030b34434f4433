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
//   CvModifyParms    86      modify type vector, value vector, step list
//                            (the negotiator reads element 0 of each)
//   StartParms       87      step id, machine names (one per task), the
//                            adapter windows of the tasks (five vectors)
//   CtlParms         119     control operation, names (classes, machines
//                            or the event name), the requester's uid
//
// Wire form: the generic object form (WIRE_FORM.md). The lists use the
// query record's codes (43002 users, 43004 hosts, 43006 steps, 43007
// jobs); 91001 is the request type, 91002 the value, 91003 the text,
// 91004 the preempt method, 91005 and 91006 the single step id and its
// flag, 91007 the reservation id, 91008 the unbind flag, 91009 the bind
// mode; 91100 the modify types, 91101 one modify value (repeated, one
// element each: integer, 64-bit integer or string); 91102 to 91108 the
// start request's step id, machines, devices, protocols, subsystems,
// windows and memory amounts (one 64-bit integer element per entry). The
// negotiator decides by the connection's identity, never by the user name
// a record carries.
//
// cv_user_command(queue, code, record, &answer): sends the record as
// transaction `code` on the queue (to the negotiator's stream port) and
// reads the one-int answer. 1 when an answer was read (in *answer), 0 when
// none came (the negotiator answers some refusals with nothing).
#ifndef CVAPI_MODEL_CMDRECORDS_H
#define CVAPI_MODEL_CMDRECORDS_H

#include "cvapi/model/CvLimit.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"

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

// The return codes of the reservation requests (make, change, remove,
// bind, query), one table for the negotiator, the job queue daemons and the
// library:
//      0  RESERVATION_OK                        success; also a repeated make
//                                               request for an existing id
//     -1  RESERVATION_LIMIT_EXCEEDED            the cluster's MAX_RESERVATIONS
//     -2  RESERVATION_TOO_CLOSE                 inside RESERVATION_MIN_ADVANCE_TIME,
//                                               or the set-up would begin in the past
//     -3  RESERVATION_NO_STORAGE                the reservation could not be made
//                                               or kept (the negotiator)
//     -4  RESERVATION_CONFIG_ERR                no configuration (library)
//     -5  RESERVATION_API_NO_REPLY              the request was sent and no answer
//                                               came (library), or the negotiator
//                                               could not read it: its outcome
//                                               is not known
//     -6  RESERVATION_GROUP_LIMIT_EXCEEDED      the group's max_reservations
//     -7  RESERVATION_USER_LIMIT_EXCEEDED       the user's max_reservations
//     -8  RESERVATION_SCHEDD_CANT_CONNECT_CM    the job queue daemon got no answer
//                                               from the central manager
//     -9  RESERVATION_NO_ID                     the job queue daemon could not draw
//                                               a reservation number
//    -10  RESERVATION_API_CANT_CONNECT          the library could not reach the
//                                               daemon (nothing was sent)
//    -11  RESERVATION_HOST_NOT_IN_CLUSTER       a host of the list is no machine of
//                                               the cluster
//    -12  RESERVATION_HOST_NOT_PERMITTED        a host does not permit reservations
//    -13  RESERVATION_NO_RESOURCES              no resources could be chosen
//    -14  RESERVATION_WRONG_SCHEDULER           the scheduler is not BACKFILL
//    -15  RESERVATION_JOBSTEP_NOT_EXIST         the named job step does not exist
//    -16  RESERVATION_JOBSTEP_NOT_IDLE          the named job step is not idle
//    -17  RESERVATION_NOT_EXIST                 the reservation (or occurrence)
//                                               does not exist
//    -18  RESERVATION_REQUEST_DATA_NOT_VALID    a request field is not valid
//    -19  RESERVATION_NO_PERMISSION             the requester may not do this
//    -20  RESERVATION_TOO_LONG                  the duration is over the limit
//    -21  RESERVATION_WRONG_STATE               the reservation's state does not
//                                               allow it
//    -32  RESERVATION_COSCHEDULED_STEP          the named job step is coscheduled
//    -37  RESERVATION_EXPIRE_TOO_LONG           the expiration is over the limit
//    -38  RESERVATION_OCCURRENCE_BEFORE_TIMELINE  a later occurrence falls before
//                                               the availability timeline
//    -39  RESERVATION_OCCURRENCE_OVERLAP        an occurrence would overlap the next
//    -40  RESERVATION_SOFT_BIND_RECURRING_STEP  soft binding for a recurring step
//    -41  RESERVATION_SCALE_ACROSS_STEP         the named job step is scale-across
enum ReservationReturnCode {
    RESERVATION_OK = 0,
    RESERVATION_LIMIT_EXCEEDED = -1,
    RESERVATION_TOO_CLOSE = -2,
    RESERVATION_NO_STORAGE = -3,
    RESERVATION_CONFIG_ERR = -4,
    RESERVATION_API_NO_REPLY = -5,
    RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
    RESERVATION_USER_LIMIT_EXCEEDED = -7,
    RESERVATION_SCHEDD_CANT_CONNECT_CM = -8,
    RESERVATION_NO_ID = -9,
    RESERVATION_API_CANT_CONNECT = -10,
    RESERVATION_HOST_NOT_IN_CLUSTER = -11,
    RESERVATION_HOST_NOT_PERMITTED = -12,
    RESERVATION_NO_RESOURCES = -13,
    RESERVATION_WRONG_SCHEDULER = -14,
    RESERVATION_JOBSTEP_NOT_EXIST = -15,
    RESERVATION_JOBSTEP_NOT_IDLE = -16,
    RESERVATION_NOT_EXIST = -17,
    RESERVATION_REQUEST_DATA_NOT_VALID = -18,
    RESERVATION_NO_PERMISSION = -19,
    RESERVATION_TOO_LONG = -20,
    RESERVATION_WRONG_STATE = -21,
    RESERVATION_COSCHEDULED_STEP = -32,
    RESERVATION_EXPIRE_TOO_LONG = -37,
    RESERVATION_OCCURRENCE_BEFORE_TIMELINE = -38,
    RESERVATION_OCCURRENCE_OVERLAP = -39,
    RESERVATION_SOFT_BIND_RECURRING_STEP = -40,
    RESERVATION_SCALE_ACROSS_STEP = -41
};
// The name of a return code (the table above); "RESERVATION_ERROR" for a
// code the table does not hold.
const char *reservation_rc(int code);

// A checkpoint order (CkptOrder, 94): the step, the host that asked (and
// the port it waits on for updates, -1 none), where it comes from (0 a
// user, 2 a job queue daemon, 3 an execution daemon), the authority of
// its checkpoint-time limit and the limit, the kind of order, a flag (1:
// the requester waits for the result), the administrator mark and, for a
// request another cluster forwarded, its origin (83010, RemoteCmdParms).
// Reference counted (the Context's count).
class CkptParms : public CmdParms {
  public:
    CV_FIELDS(CkptParms);
    // Kinds: 0 and 1 checkpoint and continue, 2 checkpoint and remove, 3
    // checkpoint and hold, 4 checkpoint and vacate, 5 checkpoint and flush,
    // 6 abort the running checkpoint.
    enum ckpt_type {
        CKPT_AND_CONTINUE_USER = 0,
        CKPT_AND_CONTINUE = 1,
        CKPT_AND_TERMINATE = 2,
        CKPT_AND_HOLD = 3,
        CKPT_AND_VACATE = 4,
        CKPT_AND_FLUSH = 5,
        CKPT_ABORT = 6
    };
    enum { ORIGIN_USER = 0, ORIGIN_SCHEDD = 2, ORIGIN_STARTD = 3 };
    explicit CkptParms(CmdType type = CMD_FROM_COMMAND);
    ~CkptParms() override;
    int sub_type() const override { return CV_CKPT_PARMS; }
    const char *type_name() const override { return "CkptParms"; }
    // The kind's name ("CKPT_AND_FLUSH"); "UNKNOWN" outside 0..6.
    const char *typeName() const;
    static const char *typeName(int kind);
    // Called when a queued order could not be delivered; nothing here.
    virtual void ckptOrderFailure() {}

    string step_id;
    string origin_host;
    int reply_port;
    int origin;
    int limit_authority;
    CvLimit ckpt_limit;
    int ckpt_kind;
    int flag;
    int admin;
    // remote_cmd_parms (the base's) travels as 83010 here.
};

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

// One change of one step (ModifyJob, 35). Element 0 of `types` is the
// modify type (1 to 19); the negotiator ORs the flags below into it before
// it hands the record on to the step's job queue daemon. Element 0 of
// `values` is the new value (an int, a 64-bit int or a text, as the type
// reads it); element 0 of `step_list` the step id ("host.job.step"). The
// record owns its values.
class CvModifyParms : public CmdParms {
  public:
    CV_FIELDS(CvModifyParms);
    enum {
        CONSUMABLE_CPUS = 1,
        CONSUMABLE_MEMORY = 2,
        WCLIMIT_ADD_MIN = 3,
        JOB_CLASS = 4,
        ACCOUNT_NO = 5,
        PREEMPTABLE = 6,
        SYSPRIO = 7,
        VQ_SIZE = 8,
        VQ_SHAPE = 9,
        VQ_CONNECTION = 10,
        VQ_PARTITION = 11,
        VQ_ROTATE = 12,
        VQ_REQUIREMENTS = 13,
        RESOURCES = 14,
        NODE_RESOURCES = 15,
        CLUSTER_OPTION = 16,
        DSTG_RESOURCES = 17,
        VQ_PARTITION_TYPE = 18,
        VQ_USER_LIST = 19,
        FIRST_TYPE = CONSUMABLE_CPUS,
        LAST_TYPE = VQ_USER_LIST
    };
    // Flags the negotiator adds to the type word it forwards: its scheduler
    // is the external API scheduler; it extended the hard, the soft
    // wall-clock limit.
    enum { FLAG_API_SCHEDULER = 0x1000, FLAG_HARD_WCLIMIT = 0x10000, FLAG_SOFT_WCLIMIT = 0x100000 };
    enum { TYPE_MASK = 0xfff };
    // The per-step result codes of a refused change.
    enum {
        RC_NOT_IDLE = -12,
        RC_NOT_ADMIN = -13,
        RC_NOT_OWNER = -14,
        RC_NO_STEP = -15,
        RC_NOT_RUNNING = -16,
        RC_CLASS_USER = -17,
        RC_CLASS_GROUP = -18,
        RC_WCLIMIT_RESERVATION = -19,
        RC_TERMINATING = -20,
        RC_PREEMPT_RESERVATION = -21,
        RC_BAD_VQ_SHAPE = -22,
        RC_NOT_VQ = -23,
        RC_BAD_VQ_SIZE = -24,
        RC_BAD_VQ_VALUE = -25,
        RC_EMPTY_VQ_PARTITION = -26,
        RC_VQ_PARTITION_SET = -27,
        RC_RESOURCES = -28,
        RC_CLUSTER_OPTION = -30,
        RC_SCALE_ACROSS = -31,
        RC_TOP_DOG = -32,
        RC_DATA_STAGE_CLASS = -33,
        RC_DATA_STAGE_PREEMPT = -34
    };
    // At most this many values travel in one record.
    enum { MAX_VALUES = 64 };

    explicit CvModifyParms(CmdType type = CMD_FROM_COMMAND);
    ~CvModifyParms() override;
    int sub_type() const override { return CV_MODIFY_PARMS; }
    const char *type_name() const override { return "CvModifyParms"; }

    // Sets the one change: type, value (taken over) and step id.
    void set(int type, Element *value, const string &step);
    // Element 0 of each vector: the type (with its flags), 0 when none; the
    // value, null when none; the step id, "" when none.
    int modify_type() const;
    Element *value() const;
    string step() const;
    void clearValues();

    Vector<int> types;
    Vector<Element *> values;
    Vector<string> step_list;

    int encodeValues(CvStream &s, const CvField &f);
    int decodeValue(CvStream &s, const CvField &f);
};

// The keyword of a modify type ("CONSUMABLE_CPUS" ... "VQ_USER_LIST");
// "UNKNOWN" for another number. Flag bits are ignored.
const char *modifyTypeName(int type);

// The negotiator's answer to a modify request: 0 done; -1 refused, with one
// result code and one step id per refused step and the messages of the
// refusals that carry one.
struct CvModifyReply {
    int rc = 0;
    Vector<int> codes;
    Vector<string> step_ids;
    Vector<string> messages;
};

// The start of one step on machines an external scheduler chose (Start,
// 84): the step id, one machine name per task (node after node) and, when
// the scheduler picked adapter windows, five parallel vectors with one
// entry per window of a task, tasks in the order of the machine names.
class StartParms : public CmdParms {
  public:
    CV_FIELDS(StartParms);
    // Bound on the entries of each vector a reader takes.
    enum { MAX_ENTRIES = 65536 };
    explicit StartParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_START_PARMS; }
    const char *type_name() const override { return "StartParms"; }

    string step_id;
    Vector<string> machines;
    Vector<string> devices;
    Vector<string> protocols;
    Vector<string> subsystems;
    Vector<int> windows;
    Vector<uint64_t> memories;

    int encodeMemories(CvStream &s, const CvField &f);
    int decodeMemory(CvStream &s, const CvField &f);
};

// The record of cvctl: one control operation for a master daemon (Control
// 71) or a job queue daemon (Purge 71), with the names it takes (classes of
// a class drain or resume, machines of a purge, the event of a capture).
// Wire form: 91300 operation, 91301 names, 91302 uid.
class CtlParms : public CmdParms {
  public:
    CV_FIELDS(CtlParms);
    enum {
        START = 0,
        STOP = 1,
        RECYCLE = 2,
        RECONFIG = 3,
        DRAIN = 4,
        DRAIN_STARTD = 5,
        DRAIN_SCHEDD = 6,
        DRAIN_CLASS = 7,
        FLUSH = 8,
        PURGE = 9,
        SUSPEND = 10,
        RESUME = 11,
        RESUME_STARTD = 12,
        RESUME_SCHEDD = 13,
        RESUME_CLASS = 14,
        CAPTURE = 15,
        VERSION = 16,
        START_DRAINED = 18,
        DUMPLOGS = 19
    };
    // Results of setCtlParms.
    enum { SET_OK = 0, SET_NO_MACHINES = -1, SET_BAD_KEYWORD = -2, SET_NO_EVENT = -3 };

    explicit CtlParms(CmdType type = CMD_FROM_COMMAND);
    int sub_type() const override { return CV_CTL_PARMS; }
    const char *type_name() const override { return "CtlParms"; }

    // Sets the operation and the names from the keyword argv[index] and
    // the words after it (see the results above). A keyword followed by
    // words it does not take is not valid.
    int setCtlParms(int argc, char **argv, int index);

    int operation;
    Vector<string> names;
    int uid;
};

int cv_user_command(MachineQueue *queue, int code, CmdParms *record, int *answer, int timeout_ms = 10000);

// Reads the negotiator's answer to a modify request from a decoding
// stream into `reply`: 1 when it was read whole, else 0.
int cv_read_modify_reply(CvStream &s, CvModifyReply &reply);

// cv_modify_command(queue, record, &reply): sends the record as ModifyJob
// (35) to the negotiator and reads its answer. 1 when an answer was read
// (in *reply), 0 when none came (an unknown type, a record the negotiator
// could not read).
int cv_modify_command(MachineQueue *queue, CvModifyParms *record, CvModifyReply *reply,
                      int timeout_ms = 10000);

#endif
