// The make-reservation request (see MakeReservationParms.h).
#include "cvapi/model/MakeReservationParms.h"

#include <cinttypes>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/FieldTable.h"

namespace {

// The schedule travels only for a recurring reservation.
int has_schedule(Context *obj, CvStream &) {
    // The cast is unchecked. It holds because this condition is attached only to the schedule
    // entry of the CvMakeReservationParms table below.
    return static_cast<CvMakeReservationParms *>(obj)->isRecurring() ? 1 : 0;
}

string joined(const Vector<string> &v) { return reservation_names_text(v); }

}  // namespace

// Puts one space between names and none at either end: "a", "b", "c" give "a b c", and an empty
// vector gives an empty string. Names are not quoted, so one that contains a space can't be told
// from two names in the result.
string reservation_names_text(const Vector<string> &v) {
    string out;
    for (int i = 0; i < v.size(); i++) {
        // The test is on the index, not on whether `out` is still empty, so an empty first name
        // still gets its separator: "" and "b" give " b".
        if (i > 0) out += " ";
        out += v[i];
    }
    return out;
}

// Each row ties a member to its CV_MKRES_ identifier and a display name. Only schedule has a
// condition; the other rows are unconditional, so their values are listed even when they don't
// apply to the chosen data_type.
CV_FIELD_TABLE(CvMakeReservationParms, Context,
               CV_FIELD(CvMakeReservationParms, start_time, CV_MKRES_START_TIME, "StartTime"),
               CV_FIELD(CvMakeReservationParms, duration, CV_MKRES_DURATION, "Duration"),
               CV_FIELD(CvMakeReservationParms, data_type, CV_MKRES_DATA_TYPE, "DataType"),
               CV_FIELD(CvMakeReservationParms, number_of_vq_cnodes, CV_MKRES_VQ_CNODES, "VqCnodes"),
               CV_FIELD(CvMakeReservationParms, number_of_nodes, CV_MKRES_NODES, "Nodes"),
               CV_FIELD(CvMakeReservationParms, node_list, CV_MKRES_NODE_LIST, "NodeList"),
               CV_FIELD(CvMakeReservationParms, job_step, CV_MKRES_JOB_STEP, "JobStep"),
               CV_FIELD(CvMakeReservationParms, mode, CV_MKRES_MODE, "Mode"),
               CV_FIELD(CvMakeReservationParms, userlist, CV_MKRES_USERS, "Users"),
               CV_FIELD(CvMakeReservationParms, grouplist, CV_MKRES_GROUPS, "Groups"),
               CV_FIELD(CvMakeReservationParms, cv_group, CV_MKRES_GROUP, "Group"),
               CV_FIELD(CvMakeReservationParms, submit_host, CV_MKRES_SUBMIT_HOST, "SubmitHost"),
               CV_FIELD(CvMakeReservationParms, expiration, CV_MKRES_EXPIRATION, "Expiration"),
               CV_FIELD_IF(CvMakeReservationParms, schedule, CV_MKRES_SCHEDULE, "Schedule", has_schedule),
               CV_FIELD(CvMakeReservationParms, reservation_number, CV_MKRES_NUMBER, "Number"),
               CV_FIELD(CvMakeReservationParms, schedd_host, CV_MKRES_SCHEDD_HOST, "ScheddHost"),
               CV_FIELD(CvMakeReservationParms, is_administrator, CV_MKRES_ADMINISTRATOR, "Administrator"),
               CV_FIELD(CvMakeReservationParms, owner, CV_MKRES_OWNER, "Owner"),
               CV_FIELD(CvMakeReservationParms, bind_job, CV_MKRES_BIND_JOB, "BindJob"))

CvMakeReservationParms::CvMakeReservationParms()
    : start_time(0),
      duration(0),
      data_type(0),
      number_of_vq_cnodes(0),
      number_of_nodes(0),
      node_list(0, 5),
      mode(0),
      userlist(0, 5),
      grouplist(0, 5),
      expiration(0),
      reservation_number(-1),
      is_administrator(0),
      bind_job(0) {}

// Joins host, number and a fixed suffix: host "c1n1" with number 12 gives "c1n1.12.r". Nothing is
// checked, so a request still holding the constructor's -1 gives "c1n1.-1.r".
string CvMakeReservationParms::reservationId() const {
    string id(schedd_host);
    id += ".";
    id += string(reservation_number);
    id += ".r";
    return id;
}

// The result is a string literal, never null, so callers may pass it straight to %s and must not
// free it.
const char *CvMakeReservationParms::dataTypeName(int type) {
    switch (type) {
        case RESERVATION_BY_NODE:
            return "RESERVATION_BY_NODE";
        case RESERVATION_BY_HOSTLIST:
            return "RESERVATION_BY_HOSTLIST";
        case RESERVATION_BY_JOBSTEP:
            return "RESERVATION_BY_JOBSTEP";
        case RESERVATION_BY_JCF:
            return "RESERVATION_BY_JCF";
        case RESERVATION_BY_VQ_CNODE:
            return "RESERVATION_BY_VQ_CNODE";
        case RESERVATION_BY_HOSTFILE:
            return "RESERVATION_BY_HOSTFILE";
        default:
            return "UNKNOWN";
    }
}

void CvMakeReservationParms::printData(const char *caller) const {
    // Leaving here spares the id and the joined lists from being built when the trace is off.
    if (!dprintf_flag_is_set(D_RESERVATION)) return;
    const char *who = caller != nullptr ? caller : "CvMakeReservationParms::printData";
    // reservationId() returns a temporary that lives until the end of this statement, which keeps
    // its chars() pointer valid for the call. The same goes for the joined() lists below; don't
    // store such a pointer for later use.
    dprintfx(D_RESERVATION, "RES: %s: reservation %s: owner=%s administrator=%d group=%s submit_host=%s\n",
             who, reservationId().chars(), owner.chars(), is_administrator, cv_group.chars(),
             submit_host.chars());
    dprintfx(D_RESERVATION,
             "RES: %s: start_time=%" PRId64 " duration=%d expiration=%" PRId64 " schedule=%s\n", who,
             start_time, duration, expiration, isRecurring() ? schedule.chars() : "(one-time)");
    // The number is printed beside its name so that a value shown as UNKNOWN can still be
    // identified. The parentheses make an empty node list visible as "()".
    dprintfx(D_RESERVATION,
             "RES: %s: data_type=%d(%s) number_of_nodes=%d number_of_vq_cnodes=%d node_list=(%s) job_step=%s "
             "bind_job=%d\n",
             who, data_type, dataTypeName(data_type), number_of_nodes, number_of_vq_cnodes,
             joined(node_list).chars(), job_step.chars(), bind_job);
    dprintfx(D_RESERVATION, "RES: %s: mode=%d userlist=(%s) grouplist=(%s)\n", who, mode,
             joined(userlist).chars(), joined(grouplist).chars());
}
