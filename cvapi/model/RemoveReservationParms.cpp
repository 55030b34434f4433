// The remove-reservation request (see RemoveReservationParms.h).
#include "cvapi/model/RemoveReservationParms.h"

#include <cinttypes>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/FieldTable.h"

// Maps the fields of a reservation cancel request to their wire codes, sets up an empty request
// and logs one. A new request has empty lists and zero times, which stand for no restriction
// given.
CV_FIELD_TABLE(CvRemoveReservationParms, CmdParms,
               CV_FIELD(CvRemoveReservationParms, host_list, CV_RMRES_HOSTS, "Hosts"),
               CV_FIELD(CvRemoveReservationParms, bp_list, CV_RMRES_BPS, "BasePartitions"),
               CV_FIELD(CvRemoveReservationParms, user_list, CV_RMRES_USERS, "Users"),
               CV_FIELD(CvRemoveReservationParms, group_list, CV_RMRES_GROUPS, "Groups"),
               CV_FIELD(CvRemoveReservationParms, reservation_ids, CV_RMRES_IDS, "ReservationIds"),
               CV_FIELD(CvRemoveReservationParms, begin_time, CV_RMRES_BEGIN, "BeginTime"),
               CV_FIELD(CvRemoveReservationParms, end_time, CV_RMRES_END, "EndTime"))

CvRemoveReservationParms::CvRemoveReservationParms(CmdType type)
    : CmdParms(type),
      host_list(0, 5),
      bp_list(0, 5),
      user_list(0, 5),
      group_list(0, 5),
      reservation_ids(0, 5),
      begin_time(0),
      end_time(0) {}

namespace {

// "(a b c)".
string words_of(const Vector<string> &v) {
    // An empty list gives "()", so the log still shows that the list was there and held nothing.
    string out("(");
    for (int i = 0; i < v.size(); i++) {
        if (i > 0) out += " ";
        out += v[i];
    }
    out += ")";
    return out;
}

}  // namespace

// Returns before any text is built when the debug flag is off, so a call costs little in normal
// running.
void CvRemoveReservationParms::printData(const char *caller) const {
    if (!dprintf_flag_is_set(D_RESERVATION)) return;
    const char *who = caller != nullptr ? caller : "CvRemoveReservationParms::printData";
    // The strings words_of returns are temporaries that live until the whole call ends, which
    // keeps the chars() pointers valid while the line is formatted. Don't store such a pointer for
    // a later statement.
    dprintfx(D_RESERVATION, "RES: %s: reservation_ids=%s user=%s\n", who, words_of(reservation_ids).chars(),
             user_name.chars());
    dprintfx(D_RESERVATION, "RES: %s: host_list=%s bp_list=%s user_list=%s group_list=%s\n", who,
             words_of(host_list).chars(), words_of(bp_list).chars(), words_of(user_list).chars(),
             words_of(group_list).chars());
    dprintfx(D_RESERVATION, "RES: %s: begin_time=%" PRId64 " end_time=%" PRId64 "\n", who, begin_time,
             end_time);
}
