// The change-reservation request (see ChangeReservationParms.h).
#include "cvapi/model/ChangeReservationParms.h"

#include <cinttypes>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/objects/Element.h"
#include "cvapi/objects/FieldTable.h"

namespace {

// The text comes back by value, so a chars() pointer taken from it inside a dprintfx call stays
// valid until that call has returned, and must not be kept longer.
string joined(const Vector<string> &v) { return reservation_names_text(v); }

}  // namespace

// Ties each member to its field code and its name. The recurrence is the one entry with its own
// encode and decode methods: it is a pointer to an owned object, which travels as schedule text
// and may be absent, so it cannot be routed like the plain members. A new member needs an entry
// here as well as a start value in the constructor.
CV_FIELD_TABLE(CvChangeReservationParms, Context,
               CV_FIELD(CvChangeReservationParms, reservation_id, CV_CHRES_RESERVATION_ID, "ReservationId"),
               CV_FIELD(CvChangeReservationParms, start_time_type, CV_CHRES_START_TIME_TYPE, "StartTimeType"),
               CV_FIELD(CvChangeReservationParms, start_time, CV_CHRES_START_TIME, "StartTime"),
               CV_FIELD(CvChangeReservationParms, duration_type, CV_CHRES_DURATION_TYPE, "DurationType"),
               CV_FIELD(CvChangeReservationParms, duration, CV_CHRES_DURATION, "Duration"),
               CV_FIELD(CvChangeReservationParms, resource_type, CV_CHRES_RESOURCE_TYPE, "ResourceType"),
               CV_FIELD(CvChangeReservationParms, number_of_nodes, CV_CHRES_NODES, "Nodes"),
               CV_FIELD(CvChangeReservationParms, number_of_vq_cnodes, CV_CHRES_VQ_CNODES, "VqCnodes"),
               CV_FIELD(CvChangeReservationParms, node_list_input, CV_CHRES_NODE_LIST, "NodeList"),
               CV_FIELD(CvChangeReservationParms, job_step, CV_CHRES_JOB_STEP, "JobStep"),
               CV_FIELD(CvChangeReservationParms, shared_mode, CV_CHRES_SHARED_MODE, "SharedMode"),
               CV_FIELD(CvChangeReservationParms, remove_on_idle_mode, CV_CHRES_REMOVE_ON_IDLE,
                        "RemoveOnIdle"),
               CV_FIELD(CvChangeReservationParms, user_list_type, CV_CHRES_USER_LIST_TYPE, "UserListType"),
               CV_FIELD(CvChangeReservationParms, user_list, CV_CHRES_USERS, "Users"),
               CV_FIELD(CvChangeReservationParms, group_list_type, CV_CHRES_GROUP_LIST_TYPE, "GroupListType"),
               CV_FIELD(CvChangeReservationParms, group_list, CV_CHRES_GROUPS, "Groups"),
               CV_FIELD(CvChangeReservationParms, owner_change, CV_CHRES_OWNER_CHANGE, "OwnerChange"),
               CV_FIELD(CvChangeReservationParms, new_owner, CV_CHRES_NEW_OWNER, "NewOwner"),
               CV_FIELD(CvChangeReservationParms, group_change, CV_CHRES_GROUP_CHANGE, "GroupChange"),
               CV_FIELD(CvChangeReservationParms, new_group, CV_CHRES_NEW_GROUP, "NewGroup"),
               CV_FIELD(CvChangeReservationParms, binding_method, CV_CHRES_BINDING_METHOD, "BindingMethod"),
               CV_FIELD(CvChangeReservationParms, expiration, CV_CHRES_EXPIRATION, "Expiration"),
               CV_FIELD(CvChangeReservationParms, single_occurrence, CV_CHRES_SINGLE_OCCURRENCE,
                        "SingleOccurrence"),
               CV_FIELD_CODE(CvChangeReservationParms, CV_CHRES_RECURRENCE, "Recurrence", encodeRecurrence,
                             decodeRecurrence))

CvChangeReservationParms::CvChangeReservationParms()
    : start_time_type(NOT_ASKED),
      start_time(0),
      duration_type(NOT_ASKED),
      duration(0),
      resource_type(NOT_ASKED),
      number_of_nodes(0),
      number_of_vq_cnodes(0),
      node_list_input(0, 5),
      shared_mode(NOT_ASKED),
      remove_on_idle_mode(NOT_ASKED),
      user_list_type(NOT_ASKED),
      user_list(0, 5),
      group_list_type(NOT_ASKED),
      group_list(0, 5),
      owner_change(NOT_ASKED),
      group_change(NOT_ASKED),
      binding_method(0),
      expiration(0),
      single_occurrence(false),
      recurrence(nullptr) {}

// The request owns its schedule. A request without one holds null, which delete accepts.
CvChangeReservationParms::~CvChangeReservationParms() { delete recurrence; }

// Stores a copy, so the caller keeps ownership of its own schedule and may change or delete it
// afterwards. Null clears the recurrence, and the request then encodes none.
void CvChangeReservationParms::setRecurrence(const RecurringSchedule *schedule) {
    delete recurrence;
    recurrence = schedule != nullptr ? new RecurringSchedule(*schedule) : nullptr;
}

// Sends the schedule as its crontab text. A missing or invalid schedule writes nothing and still
// answers 1, because having no recurrence is a normal request and must not fail the encoding of
// the other fields.
int CvChangeReservationParms::encodeRecurrence(CvStream &s, const CvField &f) {
    if (recurrence == nullptr || !recurrence->valid()) return 1;
    Element *e = Element::allocate_string(recurrence->crontabText());
    // The field's spec goes first and the value second; if the spec fails, the value is not
    // attempted. The result is kept in rc so that the element is given back on success and on
    // failure alike.
    const int rc = Context::route_spec(s, f.spec) && e->route(s);
    e->deallocate();
    return rc;
}

// Reads the text that encodeRecurrence wrote and builds a new schedule from it. Answers 1 only
// when a schedule was parsed and stored; on each path that answers 0 the recurrence held before is
// left as it was.
int CvChangeReservationParms::decodeRecurrence(CvStream &s, const CvField &f) {
    Element *e = nullptr;
    // Nothing usable was read here, so 0 is answered without touching the stream's state. The two
    // refusals further down come after an element was read, and they mark the stream bad
    // themselves.
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    // The type is checked before the conversion, so that an element of another type is refused and
    // not turned into text and parsed as a schedule. The element is freed on this path too.
    if (e->type() != CV_STRING) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    string text;
    e->to_string(text);
    // The text has been filled by now and the parse below works from it alone, so the element can
    // go before the outcome is known and the later returns need not free it.
    Element::free_decoded(e);
    // The parse runs on a separate object, so a text that is refused costs only that object and
    // not the schedule already held.
    RecurringSchedule *schedule = new RecurringSchedule();
    if (!schedule->initialize(text.chars())) {
        // A request whose schedule cannot be read is not a request.
        delete schedule;
        s.set_good(false);
        return 0;
    }
    // Reached only with a schedule that parsed. The old one is deleted first, so decoding into a
    // request that already has a recurrence replaces it without a leak, and the request then owns
    // the new object.
    delete recurrence;
    recurrence = schedule;
    return 1;
}

// One set of codes serves the start time, duration, resource, user list and group list types, so a
// single switch names them all for printData. The answers are string literals: they stay valid for
// the life of the process and must not be freed. A code without a case here still prints, as
// UNKNOWN, so a new change type needs its case added to be readable in the log.
const char *CvChangeReservationParms::changeTypeName(int type) {
    switch (type) {
        case NOT_ASKED:
            return "NOT_ASKED";
        case START_TIME:
            return "START_TIME";
        case START_TIME_SHIFT:
            return "START_TIME_SHIFT";
        case DURATION:
            return "DURATION";
        case DURATION_ADD:
            return "DURATION_ADD";
        case RESERVATION_BY_NODE:
            return "RESERVATION_BY_NODE";
        case RESERVATION_ADD_NUM_NODE:
            return "RESERVATION_ADD_NUM_NODE";
        case RESERVATION_BY_HOSTLIST:
            return "RESERVATION_BY_HOSTLIST";
        case RESERVATION_ADD_HOSTS:
            return "RESERVATION_ADD_HOSTS";
        case RESERVATION_DEL_HOSTS:
            return "RESERVATION_DEL_HOSTS";
        case RESERVATION_BY_JOBSTEP:
            return "RESERVATION_BY_JOBSTEP";
        case RESERVATION_BY_JCF:
            return "RESERVATION_BY_JCF";
        case RESERVATION_USERLIST:
            return "RESERVATION_USERLIST";
        case RESERVATION_ADD_USERS:
            return "RESERVATION_ADD_USERS";
        case RESERVATION_DEL_USERS:
            return "RESERVATION_DEL_USERS";
        case RESERVATION_GROUPLIST:
            return "RESERVATION_GROUPLIST";
        case RESERVATION_ADD_GROUPS:
            return "RESERVATION_ADD_GROUPS";
        case RESERVATION_DEL_GROUPS:
            return "RESERVATION_DEL_GROUPS";
        case RESERVATION_SHARED_MODE:
            return "RESERVATION_SHARED_MODE";
        case RESERVATION_REMOVE_ON_IDLE:
            return "RESERVATION_REMOVE_ON_IDLE";
        case RESERVATION_OWNER:
            return "RESERVATION_OWNER";
        case RESERVATION_GROUP:
            return "RESERVATION_GROUP";
        case RESERVATION_BY_VQ_CNODE:
            return "RESERVATION_BY_VQ_CNODE";
        case RESERVATION_BY_HOSTFILE:
            return "RESERVATION_BY_HOSTFILE";
        case RESERVATION_BINDING_METHOD:
            return "RESERVATION_BINDING_METHOD";
        case RESERVATION_EXPIRATION:
            return "RESERVATION_EXPIRATION";
        case RESERVATION_RECURRENCE:
            return "RESERVATION_RECURRENCE";
        case RESERVATION_SINGLE_OCCURRENCE:
            return "RESERVATION_SINGLE_OCCURRENCE";
        default:
            return "UNKNOWN";
    }
}

void CvChangeReservationParms::printData(const char *caller) const {
    // Leaving early when the flag is off spares building the joined lists and the schedule text,
    // which would otherwise be made for each call even if nothing were printed.
    if (!dprintf_flag_is_set(D_RESERVATION)) return;
    // A null caller is replaced here because who is passed to %s in each message below.
    const char *who = caller != nullptr ? caller : "CvChangeReservationParms::printData";
    dprintfx(D_RESERVATION, "RES: %s: change reservation %s single_occurrence=%d\n", who,
             reservation_id.chars(), single_occurrence ? 1 : 0);
    // The types are printed as number and name together, so a code that changeTypeName does not
    // know can still be identified by its number. A value counts only beside its type: a request
    // left as constructed shows start_time=0 with NOT_ASKED, which is no request for time 0.
    // PRId64 matches the 64-bit start time on platforms where long has another width.
    dprintfx(D_RESERVATION,
             "RES: %s: start_time_type=%d(%s) start_time=%" PRId64 " duration_type=%d(%s) duration=%d\n", who,
             start_time_type, changeTypeName(start_time_type), start_time, duration_type,
             changeTypeName(duration_type), duration);
    // All the resource values are printed whatever resource_type says, so a value left over from
    // another kind of change shows up here too.
    dprintfx(D_RESERVATION,
             "RES: %s: resource_type=%d(%s) number_of_nodes=%d number_of_vq_cnodes=%d node_list=(%s) "
             "job_step=%s\n",
             who, resource_type, changeTypeName(resource_type), number_of_nodes, number_of_vq_cnodes,
             joined(node_list_input).chars(), job_step.chars());
    // These print as bare numbers. The two modes start as NOT_ASKED, while binding_method starts
    // at 0.
    dprintfx(D_RESERVATION, "RES: %s: shared_mode=%d remove_on_idle_mode=%d binding_method=%d\n", who,
             shared_mode, remove_on_idle_mode, binding_method);
    dprintfx(D_RESERVATION,
             "RES: %s: user_list_type=%d(%s) user_list=(%s) group_list_type=%d(%s) group_list=(%s)\n", who,
             user_list_type, changeTypeName(user_list_type), joined(user_list).chars(), group_list_type,
             changeTypeName(group_list_type), joined(group_list).chars());
    dprintfx(D_RESERVATION, "RES: %s: owner_change=%d new_owner=%s group_change=%d new_group=%s\n", who,
             owner_change, new_owner.chars(), group_change, new_group.chars());
    // Only a null recurrence prints as (none). A schedule that is held but not valid is still
    // printed, although encodeRecurrence would leave it out, so this line shows what the object
    // holds and not what is sent.
    dprintfx(D_RESERVATION, "RES: %s: expiration=%" PRId64 " recurrence=%s\n", who, expiration,
             recurrence != nullptr ? recurrence->crontabText().chars() : "(none)");
}
