// Query requests and the class query client (see QueryParms.h).
#include "cvapi/model/QueryParms.h"

#include <openssl/sha.h>

#include "cvapi/process/SslCalls.h"

#include "cvapi/api/CvRequest.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"

namespace {
// A user id of 0 counts as set; only negative values keep the field off the wire.
int cmd_has_uid(Context *c, CvStream &) { return static_cast<CmdParms *>(c)->uid >= 0; }
// The digest code relies on this condition: emptying encrypted_data is what keeps the digest out
// of the bytes it is computed over.
int cmd_has_digest(Context *c, CvStream &) { return static_cast<CmdParms *>(c)->encrypted_data.size() > 0; }
// A checkpoint record carries its origin under a code of its own (83010).
int cmd_has_remote(Context *c, CvStream &) {
    CmdParms *p = static_cast<CmdParms *>(c);
    return p->remote_cmd_parms != nullptr && p->sub_type() != CV_CKPT_PARMS;
}
}  // namespace

// The three conditional fields are tested against the record at hand, so a record without uid,
// digest or origin carries only the first three fields of this table.
CV_FIELD_TABLE(CmdParms, Context, CV_FIELD(CmdParms, cmd_type, CV_CMD_PARMS_TYPE, "CmdType"),
               CV_FIELD(CmdParms, user_name, CV_CMD_PARMS_USER, "UserName"),
               CV_FIELD(CmdParms, command_code, CV_CMD_PARMS_COMMAND_CODE, "CommandCode"),
               CV_FIELD_IF(CmdParms, uid, CV_CMD_PARMS_UID, "Uid", cmd_has_uid),
               CV_FIELD_IF(CmdParms, encrypted_data, CV_CMD_PARMS_ENCRYPTED_DATA, nullptr, cmd_has_digest),
               CV_FIELD_IF(CmdParms, remote_cmd_parms, CV_CMD_PARMS_REMOTE_PARMS, nullptr, cmd_has_remote))

CmdParms::~CmdParms() { delete remote_cmd_parms; }

// Encodes the record into a memory stream and hashes the bytes. Since out is cleared first, it is
// empty after any failure. Because the fields are routed through the object's own table, a
// QueryParms is digested with its lists and flags, and command_code must already hold the code of
// the coming send.
int enCryptData(CmdParms *parms, Vector<int> &out) {
    out.clear();
    if (!parms) return 0;
    std::string why;
    // The SSL library is checked before the record is touched, so this failure leaves
    // encrypted_data as it was.
    if (!cv_ssl_library(&why)) {
        dprintfx(D_ALWAYS, "%s: the digest of a remote command cannot be made: %s.\n", dprintf_command(),
                 why.c_str());
        return 0;
    }
    // The digest covers every field but itself: the record is encoded with
    // its digest emptied, then the digest is put back.
    Vector<int> saved = parms->encrypted_data;
    // The record itself is changed for the length of the encoding, so no other thread may use it
    // meanwhile, even when the caller only wants to check a digest.
    parms->encrypted_data.clear();
    CvMemStream m;
    m.encode();
    const int ok = parms->route(m);
    // Put back before the result is tested, so a failed encoding does not cost the record its
    // digest.
    parms->encrypted_data = saved;
    if (!ok) return 0;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(m.data()), m.size(), md);
    // Packs four bytes into one int, highest byte first, independent of the machine's byte order:
    // bytes 1, 2, 3, 4 give 0x01020304. The casts to uint32_t matter because a byte of 128 or more
    // shifted by 24 would not fit a signed int. The 32 bytes give eight ints.
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i += 4)
        out.insert(static_cast<int>(uint32_t(md[i]) << 24 | uint32_t(md[i + 1]) << 16 |
                                    uint32_t(md[i + 2]) << 8 | uint32_t(md[i + 3])));
    return 1;
}

// Computes the digest anew from the present fields and compares it int by int. A record without a
// digest answers 0, as does one whose digest cannot be computed, so 0 does not tell a mismatch
// from a failure.
int cv_check_encrypted_data(CmdParms *parms) {
    if (!parms || parms->encrypted_data.size() == 0) return 0;
    Vector<int> digest;
    if (!enCryptData(parms, digest) || digest.size() != parms->encrypted_data.size()) return 0;
    for (int i = 0; i < digest.size(); ++i)
        if (digest[i] != parms->encrypted_data[i]) return 0;
    return 1;
}

// These fields come on top of those of CmdParms, which the table names as its base. None has a
// condition, unlike the last three of CmdParms.
CV_FIELD_TABLE(QueryParms, CmdParms, CV_FIELD(QueryParms, query_flags, CV_QUERY_FLAGS, "QueryFlags"),
               CV_FIELD(QueryParms, first_int, CV_QUERY_FIRST_INT, "QueryFirstInt"),
               CV_FIELD(QueryParms, user_list, CV_QUERY_USER_LIST, "UserList"),
               CV_FIELD(QueryParms, host_list, CV_QUERY_HOST_LIST, "HostList"),
               CV_FIELD(QueryParms, group_list, CV_QUERY_GROUP_LIST, "GroupList"),
               CV_FIELD(QueryParms, class_list, CV_QUERY_CLASS_LIST, "ClassList"),
               CV_FIELD(QueryParms, step_list, CV_QUERY_STEP_LIST, "StepList"),
               CV_FIELD(QueryParms, job_list, CV_QUERY_JOB_LIST, "JobList"),
               CV_FIELD(QueryParms, spare_list, CV_QUERY_SPARE_LIST, "SpareList"),
               CV_FIELD(QueryParms, reservation_list, CV_QUERY_RESERVATION_LIST, "ReservationList"),
               CV_FIELD(QueryParms, vq_list, CV_QUERY_VQ_LIST, "VqList"),
               CV_FIELD(QueryParms, bp_list, CV_QUERY_BP_LIST, "BpList"),
               CV_FIELD(QueryParms, int_1, CV_QUERY_INT_1, "QueryInt1"),
               CV_FIELD(QueryParms, int_2, CV_QUERY_INT_2, "QueryInt2"),
               CV_FIELD(QueryParms, int_3, CV_QUERY_INT_3, "QueryInt3"),
               CV_FIELD(QueryParms, int_4, CV_QUERY_INT_4, "QueryInt4"),
               CV_FIELD(QueryParms, extra_flags, CV_QUERY_EXTRA_FLAGS, "ExtraQueryFlags"),
               CV_FIELD(QueryParms, specifications, CV_QUERY_SPECIFICATIONS, "Specifications"))

QueryParms::QueryParms(CmdType type)
    : CmdParms(type),
      query_flags(0),
      first_int(0),
      user_list(0, 5),
      host_list(0, 5),
      group_list(0, 5),
      class_list(0, 5),
      step_list(0, 5),
      job_list(0, 5),
      spare_list(0, 5),
      reservation_list(0, 5),
      vq_list(0, 5),
      bp_list(0, 5),
      int_1(-1),
      int_2(-1),
      int_3(-1),
      int_4(-1),
      extra_flags(0),
      specifications(0, 5) {}

CV_FIELD_TABLE(QclassReturnData, ReturnData,
               CV_FIELD(QclassReturnData, classNames, CV_RD_CLASS_NAMES, "classNames"),
               CV_FIELD(QclassReturnData, maximumSlots, CV_RD_MAXIMUM_SLOTS, "maximumSlots"),
               CV_FIELD(QclassReturnData, freeSlots, CV_RD_FREE_SLOTS, "freeSlots"),
               CV_FIELD(QclassReturnData, classConstraints, CV_RD_CLASS_CONSTRAINTS, "classConstraints"),
               CV_FIELD(QclassReturnData, configuredClassNames, CV_RD_CONFIGURED_CLASS_NAMES,
                        "configuredClassNames"))

QclassReturnData::QclassReturnData()
    : classNames(0, 5),
      maximumSlots(0, 5),
      freeSlots(0, 5),
      classConstraints(0, 5),
      ending_integer(-1),
      configuredClassNames(0, 5) {}

// The copy constructor also goes through here, so a field added to the class must be added to this
// list or copies will lose it. The base's values are copied one by one because its reference count
// belongs to each object.
QclassReturnData &QclassReturnData::operator=(const QclassReturnData &o) {
    if (this == &o) return *this;
    _rc = o._rc;
    _desthostname = o._desthostname;
    _socketport = o._socketport;
    _type = o._type;
    _datatype = o._datatype;
    _cmd = o._cmd;
    _flags = o._flags;
    _timestamp = o._timestamp;
    _messages = o._messages;
    classNames = o.classNames;
    maximumSlots = o.maximumSlots;
    freeSlots = o.freeSlots;
    classConstraints = o.classConstraints;
    ending_integer = o.ending_integer;
    configuredClassNames = o.configuredClassNames;
    return *this;
}

// A linear search that answers the first match. The index also serves maximumSlots, freeSlots and
// classConstraints when the four vectors have equal lengths, as a reply accepted below does.
int QclassReturnData::indexOf(const char *name) const {
    for (int i = 0; i < classNames.size(); ++i)
        if (strcmpx(classNames[i].chars(), name) == 0) return i;
    return -1;
}

namespace {

// QueryClasses (119) as a command sends it: the query record, then the
// reply of QueryParms.h. Done once; a failure is not retried.
class QueryClassesOutboundTransaction : public OutboundTransAction {
  public:
    // The request is filled in completely here, so do_command only has to send it. complete starts
    // at 0 and tells the callers whether result may be used.
    QueryClassesOutboundTransaction(int flags, const Vector<string> &classes)
        : OutboundTransAction(119, STREAM), complete(0) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
        _request.query_flags = flags;
        _request.class_list = classes;
    }

    // Sends the request as one record, then turns the stream round and reads the reply in its
    // fixed order. Each failure sets status 0 and leaves complete at 0, though result may by then
    // be partly filled.
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!_request.route(s) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        // The last value travels as an element, not as a plain int, so it is decoded through an
        // Element pointer aimed at this local.
        ElementInt ending(-1);
        Element *target = &ending;
        if (!(result.classNames.route(s) && result.maximumSlots.route(s) && result.freeSlots.route(s) &&
              result.classConstraints.route(s) && Element::route_decode(s, target))) {
            setStatus(0);
            return 0;
        }
        result.ending_integer = ending.to_int();
        // Four parallel vectors of other lengths are not a reply.
        const int n = result.classNames.size();
        // Checked so that an index into classNames is valid in the other three vectors as well.
        if (result.maximumSlots.size() != n || result.freeSlots.size() != n ||
            result.classConstraints.size() != n) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        // Set last, after the reply was read and its lengths compared, so a partly read result is
        // never handed out.
        complete = 1;
        return status();
    }

    QclassReturnData result;
    int complete;

  private:
    QueryParms _request;
};

}  // namespace

int cv_query_classes(MachineQueue *queue, int flags, const Vector<string> &classes, QclassReturnData *out,
                     int timeout_ms) {
    if (!queue || !out) return 0;
    QueryClassesOutboundTransaction *tx = new QueryClassesOutboundTransaction(flags, classes);
    // This reference keeps the transaction alive after the queue has finished with it, since
    // complete and result are read below. It is given back on success and failure alike.
    tx->get_ref("cv_query_classes");
    int ok = queue->enQueue(tx);
    // What the transaction read is copied only once its exchange ended.
    int idle = ok && queue->waitIdle(timeout_ms);
    // When the wait fails, idle is 0 and complete is not looked at, as the exchange may still be
    // running. *out is then left untouched.
    ok = idle && tx->complete;
    if (ok) *out = tx->result;
    tx->rel_ref("cv_query_classes");
    return ok ? 1 : 0;
}

int cv_request_classes(int flags, const Vector<string> &classes, QclassReturnData *out, CvError **err) {
    // The transaction can live on the stack because its result is read here, after cv_send_request
    // has returned.
    QueryClassesOutboundTransaction tx(flags, classes);
    int rc = cv_send_request(&tx, CV_DAEMON_CM, nullptr, err);
    if (rc != CV_REQUEST_OK) return rc;
    // The request path can report success although the reply was not read whole; complete catches
    // that case and turns it into a transfer error.
    if (!tx.complete) {
        cv_set_error(err,
                     new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                                 "%s: the central manager's class answer was cut.\n", dprintf_command()));
        return CV_REQUEST_TRANSFER;
    }
    // out may be null when the caller only wants to know whether the exchange works.
    if (out) *out = tx.result;
    return CV_REQUEST_OK;
}
