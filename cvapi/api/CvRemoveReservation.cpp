// The remove-reservation request of the commands (see CvReservation.h): the
// command's lists and time texts become a CvRemoveReservationParms (ids
// completed to "host.rid.r[.oid]", times in seconds) sent to the central
// manager.
#include <unistd.h>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/api/CvReservationRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RemoveReservationParms.h"

namespace {

const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

int refuse(CvError **err, CvError *e) {
    cv_set_error(err, e);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
}

void take_words(Vector<string> &to, char **from) {
    for (char **w = from; w != nullptr && *w != nullptr; ++w) to.insert(string(*w));
}

// A time text of the request into `to` (0 when not given); false when the
// text is not a time.
bool take_time(int64_t &to, const char *text) {
    to = 0;
    if (text == nullptr) return true;
    to = cvt_dateTime_to_utc(text, dprintf_command());
    return to > 0;
}

}  // namespace

int cv_init_remove_reservation_param(int version, CV_REMOVE_RESERVATION_PARAM *rec) {
    if (version != CV_API_VERSION || rec == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
    *rec = CV_REMOVE_RESERVATION_PARAM{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return 0;
}

int cv_remove_reservation_xtnd(int version, CvError **err, CV_REMOVE_RESERVATION_PARAM *rec) {
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || rec == nullptr)
        return refuse(err, new CvError(kMsg, 1, nullptr, 45, 40,
                                       "%1$s: 2512-879 The reservation request is not valid: %2$s.\n",
                                       dprintf_command(), "no request record"));
    CvRemoveReservationParms req;
    if (!take_time(req.begin_time, rec->begin_time) || !take_time(req.end_time, rec->end_time))
        return refuse(err, new CvError(kMsg, 1, nullptr, 49, 4,
                                       "%1$s: 2512-891  The time must be specified using the format:  "
                                       "[mm/dd[/[cc]yy] ]HH:MM.\n",
                                       dprintf_command()));
    for (char **w = rec->ids; w != nullptr && *w != nullptr; ++w) {
        // "all" stands alone; any other word is an id to complete.
        if (strcmpx(*w, "all") == 0 && w == rec->ids && w[1] == nullptr) {
            req.reservation_ids.insert(string("all"));
            break;
        }
        const string full = formFullRid(*w);
        if (full.length() == 0)
            return refuse(
                err, new CvError(kMsg, 1, nullptr, 47, 6,
                                 "%1$s: 2512-885 The ID of an existing reservation to which job steps are "
                                 "bound must be in the format [host.]rid[r[.oid]].\n",
                                 dprintf_command()));
        req.reservation_ids.insert(full);
    }
    take_words(req.user_list, rec->users);
    take_words(req.group_list, rec->groups);
    take_words(req.host_list, rec->hosts);
    take_words(req.bp_list, rec->bps);
    // The name is for the central manager's log only: it decides by the
    // connection's identity.
    getpwuid_cv(getuid(), req.user_name);
    CvReservationRequest tx(125, CV_KIND_CM, &req, 1);
    return cv_send_reservation_request(tx, CV_DAEMON_CM, nullptr, err);
}
