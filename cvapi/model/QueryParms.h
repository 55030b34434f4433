// Query requests and the class query's reply.
//
// CmdParms is the base of the parameter records that commands send to the
// daemons (the command type: 0 from a command or the negotiator, 2 from a
// job queue daemon; the requester's user name, informational only: the
// daemons decide by the connection's authenticated identity). QueryParms
// (sub-type 43) is the record every query sends: its query flags and the
// name lists that select what is asked for.
//
// Wire form: the generic object form (WIRE_FORM.md) with the field codes
// of CvCodes.h (43001 flags, 43002 users, 43003 groups, 43004 hosts, 43005
// classes ...); the fair-share query's own request record uses the same
// codes for its three fields, so either reads the other.
//
// The class query (transaction 119 "QueryClasses"): a command sends one
// QueryParms (QUERY_CLASS with a class list, or QUERY_ALL) to the
// negotiator's main port; the reply is four vectors (class names, maximum
// slots, free slots, constraint bits) and the ending integer element (1 when
// the negotiator counts the requester as an administrator), then the end of
// the record. cv_query_classes() is that exchange.
#ifndef CVAPI_MODEL_QUERYPARMS_H
#define CVAPI_MODEL_QUERYPARMS_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/process/ReturnData.h"

class MachineQueue;
class RemoteCmdParms;

typedef int CmdType;

class CmdParms : public Context {
  public:
    CV_FIELDS(CmdParms);
    enum { CMD_FROM_COMMAND = 0, CMD_FROM_SCHEDD = 2 };
    // The one-int answers of the commands that change steps (Prio, Remove,
    // Hold, OrderJob, PreemptJob): done; refused (not the steps' owner, or
    // an administrators' command); no step matched the lists; refused
    // because only an administrator may (a system hold, its release);
    // steps matched, but none could be changed (completed or removed, or
    // already as asked); a request for a distributed copy of a scale-across
    // step that could not be handed on to the main cluster, or that the main
    // cluster did not take.
    enum {
        REPLY_DONE = 0,
        REPLY_REFUSED = -1,
        REPLY_NOT_FOUND = -2,
        REPLY_NEEDS_ADMIN = -3,
        REPLY_UNCHANGED = -4,
        REPLY_NOT_FORWARDED = -5
    };

    explicit CmdParms(CmdType type = CMD_FROM_COMMAND)
        : cmd_type(type), command_code(0), uid(-1), encrypted_data(0, 8), remote_cmd_parms(nullptr) {}
    // Deletes the remote command parameters.
    ~CmdParms() override;
    const char *type_name() const override { return "CmdParms"; }

    int cmd_type;
    string user_name;
    // The transaction code under which the record is being sent (set before
    // each send under a new code, with encrypted_data refilled).
    int command_code;
    // The requester's user id (-1 unset; travels only when set).
    int uid;
    // The record's digest (enCryptData); travels only when filled.
    Vector<int> encrypted_data;
    // Present (owned) on a record that travels between clusters: where it
    // comes from and where its answer goes. Travels only then.
    RemoteCmdParms *remote_cmd_parms;
};

// Fills `out` with the digest of `parms`: SHA-256 over the record's
// encoded fields (its digest itself left out), as eight ints. 1, or 0 when
// the record cannot be encoded. Called right after command_code is set for
// a new send.
int enCryptData(CmdParms *parms, Vector<int> &out);
// 1 when the record's encrypted_data is the digest of its fields.
int cv_check_encrypted_data(CmdParms *parms);

class QueryParms : public CmdParms {
  public:
    CV_FIELDS(QueryParms);

    // Query flags.
    enum {
        QUERY_ALL = 0x1,
        QUERY_JOB_TEXTS = 0x2,
        QUERY_STEPID = 0x4,
        QUERY_USER = 0x8,
        QUERY_GROUP = 0x10,
        QUERY_CLASS = 0x20,
        QUERY_HOST = 0x40,
        QUERY_PERF = 0x80,
        QUERY_PROCID = 0x400,
        QUERY_RESERVATION_ID = 0x800,
        QUERY_REMOTE = 0x1000,
        QUERY_VQ = 0x2000,
        QUERY_VQ_BASE_PARTITION = 0x4000,
        QUERY_TOP_DOG = 0x10000
    };

    // The base with `type`, then an int 0, ten empty name lists
    // (increment 5), four ints -1, the extra flags 0 and an empty
    // specification list. The query flags are 0 until set or decoded.
    explicit QueryParms(CmdType type = CMD_FROM_COMMAND);
    ~QueryParms() override {}
    int sub_type() const override { return CV_QUERY_PARMS; }
    const char *type_name() const override { return "QueryParms"; }

    int query_flags;
    int first_int;
    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> group_list;
    Vector<string> class_list;
    Vector<string> step_list;
    Vector<string> job_list;
    Vector<string> spare_list;
    Vector<string> reservation_list;
    Vector<string> vq_list;
    Vector<string> bp_list;
    int int_1;
    int int_2;
    int int_3;
    int int_4;
    // Bits of extra_flags: 0x1 refresh each step's class-busy mark (the
    // negotiator); 0x2 each job of the answer carries its job command file
    // (a job queue daemon, cvq -x -d); 0x4 a job asked for by its
    // identifier that a job queue daemon no longer holds but that ended
    // there lately is answered as a job without steps (a submitter whose
    // answer was lost asks so; an older daemon leaves it out).
    enum { EXTRA_CLASS_BUSY = 0x1, EXTRA_CMD_FILE = 0x2, EXTRA_ENDED = 0x4 };
    int extra_flags;
    Vector<int> specifications;  // requested field specifications; empty: all
};

// The class query's reply as a command reads it; also the answer kind
// (sub-type 246, a ReturnData) of a class query another cluster performed,
// which adds the classes configured there (171015 to 171019).
class QclassReturnData : public ReturnData {
  public:
    CV_FIELDS(QclassReturnData);
    QclassReturnData();
    QclassReturnData(const QclassReturnData &o) : QclassReturnData() { *this = o; }
    // Copies the reply's values (not the reference count).
    QclassReturnData &operator=(const QclassReturnData &o);
    int sub_type() const override { return CV_QCLASS_RETURN_DATA; }
    const char *type_name() const override { return "QclassReturnData"; }

    Vector<string> classNames;  // one per class, in order of first appearance
    Vector<int> maximumSlots;   // parallel to classNames
    Vector<int> freeSlots;
    Vector<int> classConstraints;  // bits CLASS_*
    // 1 when the negotiator counts the requester as an administrator; -1
    // until read.
    int ending_integer;

    // Constraint bits.
    enum { FREE_LIMITED_BY_MAX_STARTERS = 1, MAX_LIMITED_BY_MAX_STARTERS = 2, FREE_LIMITED_BY_MAX_JOBS = 4 };
    // Index of a class in classNames, -1 when absent.
    int indexOf(const char *name) const;

    // The classes configured in the answering cluster, in its tree's order.
    Vector<string> configuredClassNames;
};

// Asks the negotiator that `queue` addresses (a stream queue to its main
// port or unix socket; the caller owns the queue) for its classes: `flags`
// QUERY_ALL, or QUERY_CLASS with `classes`. Waits at most timeout_ms. 1 when
// a whole reply was read into `out`; 0 when the negotiator could not be
// reached or the reply was cut (out then holds nothing new).
int cv_query_classes(MachineQueue *queue, int flags, const Vector<string> &classes, QclassReturnData *out,
                     int timeout_ms = 30000);

class CvError;
// The same exchange over the commands' request path (cvapi/api/CvRequest.h:
// one connection to the central manager of the configuration, with the
// user's credential): 0 with `out` filled, or a negative CvRequestResult
// with *err set.
int cv_request_classes(int flags, const Vector<string> &classes, QclassReturnData *out, CvError **err);

#endif
