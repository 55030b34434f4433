// The user commands' records and their client call (see CmdRecords.h).
#include "cvapi/model/CmdRecords.h"

#include <type_traits>

#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

// Defines how the user commands' records are laid out on the wire, fills some of them from command
// input, and sends them to the central manager. A caller builds a record and passes it to
// cv_user_command or cv_modify_command, which wraps it in a transaction, queues it and waits. The
// transaction's do_command writes the record, turns the stream round and calls read_answer, which
// the modify variant overrides to read a longer reply. Success is judged by the transaction's
// answered mark, not by its having been sent. Values that a plain table entry does not cover, the
// modify values and memory amounts, are written as repeated fields and read back one per call.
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

CV_FIELD_TABLE(CvModifyParms, CmdParms, CV_FIELD(CvModifyParms, types, CV_CMD_MODIFY_TYPES, "ModifyTypes"),
               CV_FIELD_CODE(CvModifyParms, CV_CMD_MODIFY_VALUE, nullptr, encodeValues, decodeValue),
               CV_FIELD(CvModifyParms, step_list, CV_QUERY_STEP_LIST, "StepList"))

CV_FIELD_TABLE(StartParms, CmdParms, CV_FIELD(StartParms, step_id, CV_CMD_START_STEP, "StepId"),
               CV_FIELD(StartParms, machines, CV_CMD_START_MACHINES, "Machines"),
               CV_FIELD(StartParms, devices, CV_CMD_START_DEVICES, "Devices"),
               CV_FIELD(StartParms, protocols, CV_CMD_START_PROTOCOLS, "Protocols"),
               CV_FIELD(StartParms, subsystems, CV_CMD_START_SUBSYSTEMS, "Subsystems"),
               CV_FIELD(StartParms, windows, CV_CMD_START_WINDOWS, "Windows"),
               CV_FIELD_CODE(StartParms, CV_CMD_START_MEMORY, nullptr, encodeMemories, decodeMemory))

StartParms::StartParms(CmdType type)
    : CmdParms(type),
      machines(0, 5),
      devices(0, 5),
      protocols(0, 5),
      subsystems(0, 5),
      windows(0, 5),
      memories(0, 5) {}

// Writes per entry the field code, the element type and the value, the layout decodeMemory expects
// after the code has been consumed. No entries means nothing is written, and that is a success.
int StartParms::encodeMemories(CvStream &s, const CvField &f) {
    for (int i = 0; i < memories.size(); i++) {
        int t = CV_INT64;
        // The unsigned amount travels as a signed 64-bit integer and decodeMemory casts it back.
        // An amount of 2^64-1 goes out as -1 and arrives as 2^64-1 again.
        int64_t v = static_cast<int64_t>(memories[i]);
        if (!Context::route_spec(s, f.spec) || !s.route(t) || !s.route(v)) return 0;
    }
    return 1;
}

// Takes one amount per call and appends it. The type word comes first and decides how many bytes
// the value has, so it must be read and checked before the value.
int StartParms::decodeMemory(CvStream &s, const CvField &) {
    int t = 0;
    int64_t v = 0;
    if (!s.route(t)) return 0;
    // Another type or an entry beyond MAX_ENTRIES marks the stream bad as well as returning 0;
    // entry 65536 is still taken, the next one is not.
    if ((t != CV_INT64 && t != CV_INTEGER) || memories.size() >= MAX_ENTRIES) {
        s.set_good(false);
        return 0;
    }
    // A peer may send a plain integer too. It has to be read into an int, as reading 64 bits would
    // run into the data that follows.
    if (t == CV_INTEGER) {
        int small = 0;
        if (!s.route(small)) return 0;
        v = small;
    } else if (!s.route(v)) {
        return 0;
    }
    memories.insert(static_cast<uint64_t>(v));
    return 1;
}

CV_FIELD_TABLE(CtlParms, CmdParms, CV_FIELD(CtlParms, operation, CV_CTL_OPERATION, "Operation"),
               CV_FIELD(CtlParms, names, CV_CTL_NAMES, "Names"), CV_FIELD(CtlParms, uid, CV_CTL_UID, "Uid"))

CtlParms::CtlParms(CmdType type) : CmdParms(type), operation(-1), names(0, 5), uid(-1) {}

// Works by keyword groups: words without operands from a table, then start, drain and resume,
// purge and capture. For "drain startd a b" with index at "drain", rest is 3, the operation
// becomes DRAIN_CLASS and the names are a and b. The uid is not touched. Callers must go by the
// result, since the "allclasses" refusal returns with operation and names already filled.
int CtlParms::setCtlParms(int argc, char **argv, int index) {
    // Reset first, so that a reused record does not carry names or an operation over from an
    // earlier call.
    names.clear();
    operation = -1;
    if (!argv || index < 0 || index >= argc || !argv[index]) return SET_BAD_KEYWORD;
    const string kw(argv[index]);
    // Counts the words after the keyword: with argc 4 and index 1 it is 2.
    const int rest = argc - index - 1;
    char **more = argv + index + 1;
    // Gives "" past the last word, so a comparison with a keyword simply fails there.
    auto word = [&](int i) { return string(i < rest && more[i] ? more[i] : ""); };
    // Appends the words from position `from` to the end; with nothing left it adds none.
    auto take_names = [&](int from) {
        for (int i = from; i < rest; ++i) names.insert(string(more[i]));
    };
    // The keywords without operands.
    static const struct {
        const char *word;
        int code;
    } kPlain[] = {{"stop", STOP},       {"recycle", RECYCLE}, {"reconfig", RECONFIG}, {"flush", FLUSH},
                  {"suspend", SUSPEND}, {"version", VERSION}, {"dumplogs", DUMPLOGS}};
    for (const auto &p : kPlain)
        if (kw == p.word) {
            // These keywords take no operand, so "stop now" is refused before the operation is
            // set.
            if (rest != 0) return SET_BAD_KEYWORD;
            operation = p.code;
            return SET_OK;
        }
    if (kw == "start") {
        if (rest == 0)
            operation = START;
        else if (rest == 1 && word(0) == "drained")
            operation = START_DRAINED;
        else
            return SET_BAD_KEYWORD;
        return SET_OK;
    }
    // Both keywords share one grammar, and `drain` picks the member of each operation pair.
    if (kw == "drain" || kw == "resume") {
        const bool drain = kw == "drain";
        if (rest == 0) {
            operation = drain ? DRAIN : RESUME;
        } else if (word(0) == "schedd" && rest == 1) {
            // A word after "schedd" makes this test fail; the words then match no later branch and
            // are refused.
            operation = drain ? DRAIN_SCHEDD : RESUME_SCHEDD;
        } else if (word(0) == "startd") {
            // "startd" alone addresses the whole daemon; with further words it becomes the class
            // operation and those words are the class names.
            operation =
                rest == 1 ? (drain ? DRAIN_STARTD : RESUME_STARTD) : (drain ? DRAIN_CLASS : RESUME_CLASS);
            // Starts at 1 to leave out the word "startd" itself. With "startd" alone the list
            // stays empty.
            take_names(1);
            // "allclasses" stands alone.
            if (names.size() > 1)
                for (int i = 0; i < names.size(); ++i)
                    if (names[i] == "allclasses") return SET_BAD_KEYWORD;
        } else {
            return SET_BAD_KEYWORD;
        }
        return SET_OK;
    }
    if (kw == "purge") {
        // An empty purge has its own result, so the caller can tell a missing machine list from a
        // bad keyword.
        if (rest == 0) return SET_NO_MACHINES;
        operation = PURGE;
        take_names(0);
        return SET_OK;
    }
    if (kw == "capture") {
        // A missing event and too many words are told apart: "capture" gives SET_NO_EVENT,
        // "capture a b" gives SET_BAD_KEYWORD.
        if (rest == 0) return SET_NO_EVENT;
        if (rest != 1) return SET_BAD_KEYWORD;
        operation = CAPTURE;
        take_names(0);
        return SET_OK;
    }
    return SET_BAD_KEYWORD;
}

// The table is indexed by the method number, so its order must follow the method values of
// CvPreemptParms: 3 gives "SYSTEM_HOLD", and 5 or -1 gives "UNKNOWN".
const char *preemptMethodName(int method) {
    static const char *const kNames[] = {"SUSPEND", "VACATE", "REMOVE", "SYSTEM_HOLD", "USER_HOLD"};
    return method >= 0 && method < 5 ? kNames[method] : "UNKNOWN";
}

// The codes are negative and have gaps (-21 is followed by -32), hence a switch and not an indexed
// table. A code added to the enum needs a case here too, or it reads as "RESERVATION_ERROR".
const char *reservation_rc(int code) {
    switch (code) {
        case RESERVATION_OK:
            return "RESERVATION_OK";
        case RESERVATION_LIMIT_EXCEEDED:
            return "RESERVATION_LIMIT_EXCEEDED";
        case RESERVATION_TOO_CLOSE:
            return "RESERVATION_TOO_CLOSE";
        case RESERVATION_NO_STORAGE:
            return "RESERVATION_NO_STORAGE";
        case RESERVATION_CONFIG_ERR:
            return "RESERVATION_CONFIG_ERR";
        case RESERVATION_API_NO_REPLY:
            return "RESERVATION_API_NO_REPLY";
        case RESERVATION_GROUP_LIMIT_EXCEEDED:
            return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case RESERVATION_USER_LIMIT_EXCEEDED:
            return "RESERVATION_USER_LIMIT_EXCEEDED";
        case RESERVATION_SCHEDD_CANT_CONNECT_CM:
            return "RESERVATION_SCHEDD_CANT_CONNECT_CM";
        case RESERVATION_NO_ID:
            return "RESERVATION_NO_ID";
        case RESERVATION_API_CANT_CONNECT:
            return "RESERVATION_API_CANT_CONNECT";
        case RESERVATION_HOST_NOT_IN_CLUSTER:
            return "RESERVATION_HOST_NOT_IN_CLUSTER";
        case RESERVATION_HOST_NOT_PERMITTED:
            return "RESERVATION_HOST_NOT_PERMITTED";
        case RESERVATION_NO_RESOURCES:
            return "RESERVATION_NO_RESOURCES";
        case RESERVATION_WRONG_SCHEDULER:
            return "RESERVATION_WRONG_SCHEDULER";
        case RESERVATION_JOBSTEP_NOT_EXIST:
            return "RESERVATION_JOBSTEP_NOT_EXIST";
        case RESERVATION_JOBSTEP_NOT_IDLE:
            return "RESERVATION_JOBSTEP_NOT_IDLE";
        case RESERVATION_NOT_EXIST:
            return "RESERVATION_NOT_EXIST";
        case RESERVATION_REQUEST_DATA_NOT_VALID:
            return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case RESERVATION_NO_PERMISSION:
            return "RESERVATION_NO_PERMISSION";
        case RESERVATION_TOO_LONG:
            return "RESERVATION_TOO_LONG";
        case RESERVATION_WRONG_STATE:
            return "RESERVATION_WRONG_STATE";
        case RESERVATION_COSCHEDULED_STEP:
            return "RESERVATION_COSCHEDULED_STEP";
        case RESERVATION_EXPIRE_TOO_LONG:
            return "RESERVATION_EXPIRE_TOO_LONG";
        case RESERVATION_OCCURRENCE_BEFORE_TIMELINE:
            return "RESERVATION_OCCURRENCE_BEFORE_TIMELINE";
        case RESERVATION_OCCURRENCE_OVERLAP:
            return "RESERVATION_OCCURRENCE_OVERLAP";
        case RESERVATION_SOFT_BIND_RECURRING_STEP:
            return "RESERVATION_SOFT_BIND_RECURRING_STEP";
        case RESERVATION_SCALE_ACROSS_STEP:
            return "RESERVATION_SCALE_ACROSS_STEP";
        default:
            return "RESERVATION_ERROR";
    }
}

namespace {
// Condition of the origin field in the table below: the field is present only while the pointer is
// set. The cast holds because this function is used in the CkptParms table alone.
int ckpt_has_remote_parms(Context *c, CvStream &) {
    return static_cast<CkptParms *>(c)->remote_cmd_parms != nullptr;
}
}  // namespace

// The checkpoint record's origin is the base's remote_cmd_parms, under the
// checkpoint record's own code.

CV_FIELD_TABLE(CkptParms, CmdParms, CV_FIELD(CkptParms, step_id, CV_CKPTP_STEP_ID, "StepId"),
               CV_FIELD(CkptParms, origin_host, CV_CKPTP_ORIGIN_HOST, "OriginHost"),
               CV_FIELD(CkptParms, reply_port, CV_CKPTP_REPLY_PORT, "ReplyPort"),
               CV_FIELD(CkptParms, origin, CV_CKPTP_ORIGIN, "Origin"),
               CV_FIELD(CkptParms, limit_authority, CV_CKPTP_LIMIT_AUTHORITY, "LimitAuthority"),
               CV_FIELD(CkptParms, ckpt_limit, CV_CKPTP_LIMIT, nullptr),
               CV_FIELD(CkptParms, ckpt_kind, CV_CKPTP_KIND, "CkptKind"),
               CV_FIELD(CkptParms, flag, CV_CKPTP_FLAG, "Flag"),
               CV_FIELD(CkptParms, admin, CV_CKPTP_ADMIN, "Admin"),
               CV_FIELD_IF(CkptParms, remote_cmd_parms, CV_CKPTP_REMOTE_PARMS, nullptr,
                           ckpt_has_remote_parms))

CkptParms::CkptParms(CmdType type)
    : CmdParms(type),
      reply_port(-1),
      origin(ORIGIN_USER),
      limit_authority(0),
      ckpt_limit(CvLimit::LIMIT_CKPT_TIME),
      ckpt_kind(CKPT_AND_CONTINUE),
      flag(1),
      admin(0) {}

// Releases nothing itself; remote_cmd_parms is the base's member and is not freed here.
CkptParms::~CkptParms() {}

// Indexed by ckpt_type, so a new kind needs its name at the matching place and a higher bound in
// the check.
const char *CkptParms::typeName(int kind) {
    static const char *const names[] = {
        "CKPT_AND_CONTINUE_USER", "CKPT_AND_CONTINUE", "CKPT_AND_TERMINATE", "CKPT_AND_HOLD",
        "CKPT_AND_VACATE",        "CKPT_AND_FLUSH",    "CKPT_ABORT"};
    return kind >= 0 && kind <= 6 ? names[kind] : "UNKNOWN";
}

// Names this order's own kind through the static lookup, so an out-of-range ckpt_kind from the
// wire is harmless to print.
const char *CkptParms::typeName() const { return typeName(ckpt_kind); }

// The zeros mean PREEMPT by SUSPEND, with the single step flag off so that the lists name the
// steps.
CvPreemptParms::CvPreemptParms(CmdType type)
    : CmdParms(type),
      request_type(0),
      method(0),
      single_step_flag(0),
      user_list(0, 5),
      host_list(0, 5),
      step_list(0, 5),
      job_list(0, 5) {}

// Starts as a bind, not an unbind, in MODE_DEFAULT.
CvBindParms::CvBindParms(CmdType type)
    : CmdParms(type), job_list(0, 5), step_list(0, 5), unbind(0), bind_mode(0) {}

// Request type 0 is FAVOR; a caller that wants the opposite must set UNFAVOR.
CvFavoruserParms::CvFavoruserParms(CmdType type) : CmdParms(type), request_type(0), user_list(0, 5) {}

// Starts as FAVOR with no steps or jobs named.
CvFavorjobParms::CvFavorjobParms(CmdType type)
    : CmdParms(type), request_type(0), step_list(0, 5), job_list(0, 5) {}

// Starts as SET with value 0, so a caller must fill in both for an ADD.
CvPrioParms::CvPrioParms(CmdType type)
    : CmdParms(type), request_type(0), value(0), step_list(0, 5), job_list(0, 5) {}

// There is no request type here; the lists and the text are the whole request.
CvCancelParms::CvCancelParms(CmdType type)
    : CmdParms(type), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

// Request type 0 is USER_HOLD, so a release has to be asked for explicitly.
CvHoldParms::CvHoldParms(CmdType type)
    : CmdParms(type), request_type(0), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

// With the vectors empty, modify_type() gives 0, value() null and step() "" until set() is called
// or a record is decoded.
CvModifyParms::CvModifyParms(CmdType type) : CmdParms(type), types(0, 5), values(0, 5), step_list(0, 5) {}

// The vector would drop only the pointers, so the owned elements are freed through clearValues.
CvModifyParms::~CvModifyParms() { clearValues(); }

// Frees the elements before emptying the vector. Pointers obtained earlier from value() are
// invalid afterwards.
void CvModifyParms::clearValues() {
    for (int i = 0; i < values.size(); i++) Element::free_elem(values[i]);
    values.clear();
}

// Replaces whatever the record held, so that element 0 of the three vectors describes one change.
// The value must not be the one the record already holds, because the old values are freed before
// the new one is stored.
void CvModifyParms::set(int type, Element *value, const string &step) {
    types.clear();
    types.insert(type);
    clearValues();
    // A null value is left out, so the record then has a type and a step but value() returns null.
    if (value) values.insert(value);
    step_list.clear();
    step_list.insert(step);
}

int CvModifyParms::modify_type() const { return types.size() > 0 ? types[0] : 0; }

// The element stays owned by the record; a caller must not free it.
Element *CvModifyParms::value() const { return values.size() > 0 ? values[0] : nullptr; }

string CvModifyParms::step() const { return step_list.size() > 0 ? step_list[0] : string(); }

// Repeats the field code before each value, the counterpart of decodeValue, which reads one value
// per call.
int CvModifyParms::encodeValues(CvStream &s, const CvField &f) {
    for (int i = 0; i < values.size(); i++)
        if (!Context::route_spec(s, f.spec) || !Element::route_encode(s, values[i])) return 0;
    return 1;
}

// A value is a plain integer, 64-bit integer or text; anything else (an
// object, an array) and a record with too many values are refused.
int CvModifyParms::decodeValue(CvStream &s, const CvField &) {
    int t = 0;
    if (!s.route(t)) return 0;
    // The type is checked before the value is built, so a refused object is not constructed at
    // all. The 64th value is taken and the 65th refused.
    if ((t != CV_INTEGER && t != CV_INT64 && t != CV_STRING) || values.size() >= MAX_VALUES) {
        s.set_good(false);
        return 0;
    }
    // The type word is already consumed, so it is passed along for the reader to know what
    // follows.
    Element *v = Element::read_value(s, t);
    if (v == nullptr) return 0;
    values.insert(v);
    return 1;
}

// Strips the flags, then looks up the number less one, because types start at 1. For 0x10003 the
// mask leaves 3 and the name is kNames[2], "WCLIMIT_ADD_MIN". The table order must match the enum.
const char *modifyTypeName(int type) {
    static const char *const kNames[] = {
        "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",   "JOB_CLASS",   "ACCOUNT_NO",
        "PREEMPTABLE",     "SYSPRIO",           "VQ_SIZE",           "VQ_SHAPE",    "VQ_CONNECTION",
        "VQ_PARTITION",    "VQ_ROTATE",         "VQ_REQUIREMENTS",   "RESOURCES",   "NODE_RESOURCES",
        "CLUSTER_OPTION",  "DSTG_RESOURCES",    "VQ_PARTITION_TYPE", "VQ_USER_LIST"};
    int t = type & CvModifyParms::TYPE_MASK;
    return t >= CvModifyParms::FIRST_TYPE && t <= CvModifyParms::LAST_TYPE ? kNames[t - 1] : "UNKNOWN";
}

namespace {

// One record out, one int back.
class UserCommandOut : public OutboundTransAction {
  public:
    // Keeps the caller's record by pointer, neither copied nor freed, so the record must outlive
    // the transaction's run.
    UserCommandOut(int code, CmdParms *record) : OutboundTransAction(code, STREAM), record(record) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    // Status 0 means that the request could not be sent. Once it is out, the status is 1 even if
    // no answer follows; `answered` tells the difference.
    int do_command() override {
        CvStream &s = *getStream();
        // The direction is set before routing, since the same route calls serve for both writing
        // and reading.
        s.encode();
        if (!record->route(s) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        read_answer(s);
        setStatus(1);
        return 1;
    }
    // Virtual so that a request with a longer reply can replace the reading and keep the sending.
    // A failed read leaves answered at 0.
    virtual void read_answer(CvStream &s) {
        if (s.route(answer)) {
            answered = 1;
            s.skiprecord();
        }
    }
    CmdParms *record;
    int answer = 0;
    int answered = 0;
};

// The modify request out; 0, or -1 and a record of the result codes, the
// step ids and (from a negotiator that sends them) the messages, back.
class ModifyCommandOut : public UserCommandOut {
  public:
    ModifyCommandOut(CvModifyParms *record, CvModifyReply *reply)
        : UserCommandOut(35, record), reply(reply) {}
    // Puts the reply in the caller's structure and mirrors its rc in answer. Answered is set only
    // when the reply was read whole.
    void read_answer(CvStream &s) override {
        answered = cv_read_modify_reply(s, *reply);
        answer = reply->rc;
    }
    // Decodes one array element and appends its entries to `out` if its type matches T: an int
    // array for int, a string array otherwise. With another type `out` is unchanged and the result
    // is 0.
    template <class T>
    static int readList(CvStream &s, Vector<T> &out) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        int ok = e->type() == (std::is_same<T, int>::value ? CV_INT_ARRAY : CV_STRING_ARRAY);
        if (ok) {
            // Decided at compile time, so the insert call for the other element type is not
            // instantiated with this vector.
            if constexpr (std::is_same<T, int>::value)
                insert_intlist(e, out);
            else
                insert_stringlist(e, out);
        }
        // The decoder created the element, so it is freed here whether or not its type matched.
        Element::free_decoded(e);
        return ok;
    }
    CvModifyReply *reply;
};

}  // namespace

// Reads the result code, then for a refusal the lists in their fixed order: codes, step ids,
// messages. It does not empty the reply; cv_modify_command does that beforehand.
int cv_read_modify_reply(CvStream &s, CvModifyReply &reply) {
    if (!s.route(reply.rc) || !s.skiprecord()) return 0;
    // Done, or a negotiator that does not serve the request: one record.
    if (reply.rc == 0 || reply.rc == CV_REPLY_NOT_SERVED) return 1;
    // The second record; older negotiators send no messages.
    int ok = ModifyCommandOut::readList(s, reply.codes) && ModifyCommandOut::readList(s, reply.step_ids);
    // The result is ignored on purpose: codes and step ids already make a complete answer, and
    // messages may be absent.
    if (ok) ModifyCommandOut::readList(s, reply.messages);
    s.skiprecord();
    return ok;
}

// The reply is emptied first, so rc is 0 even when nothing came back; a caller must check the
// return value before reading rc as "done".
int cv_modify_command(MachineQueue *queue, CvModifyParms *record, CvModifyReply *reply, int timeout_ms) {
    if (!queue || !record || !reply) return 0;
    reply->rc = 0;
    reply->codes.clear();
    reply->step_ids.clear();
    reply->messages.clear();
    ModifyCommandOut *tx = new ModifyCommandOut(record, reply);
    // Holds a reference of its own, because `answered` is read after the queue has finished with
    // the transaction.
    tx->get_ref("cv_modify_command");
    // The order matters: the wait starts only if the transaction was queued, and the answer is
    // looked at only if the wait succeeded.
    int ok = queue->enQueue(tx) && queue->waitIdle(timeout_ms) && tx->answered;
    tx->rel_ref("cv_modify_command");
    return ok ? 1 : 0;
}

// Returns 1 only when an int was read back, whatever its value, so a refusal code still counts as
// an answer. The caller's *answer is left untouched on 0, and `answer` may be null if the code is
// of no interest.
int cv_user_command(MachineQueue *queue, int code, CmdParms *record, int *answer, int timeout_ms) {
    if (!queue || !record) return 0;
    UserCommandOut *tx = new UserCommandOut(code, record);
    tx->get_ref("cv_user_command");
    int ok = queue->enQueue(tx) && queue->waitIdle(timeout_ms) && tx->answered;
    // Copied before the reference is released, as the transaction may be gone after that.
    if (ok && answer) *answer = tx->answer;
    tx->rel_ref("cv_user_command");
    return ok ? 1 : 0;
}
