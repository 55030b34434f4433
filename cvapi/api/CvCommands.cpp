// Request functions (see CvCommands.h).
#include "cvapi/api/CvCommands.h"

#include <unistd.h>

#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Accepts an exact match with CV_API_VERSION (340), so 339 and 341 are both refused. On a mismatch
// it puts the message into err, and the caller turns the 0 into its own result.
int check_version(int version, CvError **err) {
    if (version == CV_API_VERSION) return 1;
    cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 6,
                                  "%1$s: 2512-995 Version %2$d of the interface is not supported.\n",
                                  dprintf_command(), version));
    return 0;
}

// The name of the user who runs the command, for the request records (the
// daemons decide by the connection's credential, never by this name).
string requester_name() {
    string name;
    getpwuid_cv(getuid(), name);
    return name;
}

}  // namespace

int cv_run_scheduler(int version, CvError **err) {
    // Cleared ahead of the first return, so that a pointer the caller left uninitialised is not
    // taken for an error.
    if (err) *err = nullptr;
    if (!check_version(version, err)) return -1;
    CmdParms parms(CmdParms::CMD_FROM_COMMAND);
    parms.user_name = requester_name();
    CvElementRequest tx(134, CV_KIND_CM, &parms);
    int rc = cv_send_request(&tx, CV_DAEMON_CM, nullptr, err);
    // Delivery and verdict are separate: rc says whether the exchange worked, and tx.answer means
    // something only once rc is CV_REQUEST_OK.
    if (rc != CV_REQUEST_OK) return rc;
    switch (tx.answer) {
        case 0:
            return 0;
        case -4:
            cv_set_error(
                err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 7,
                                 "%1$s: 2512-996 The central manager runs its scheduling cycles on a timer "
                                 "(its negotiator interval is not 0) and refused the request.\n",
                                 dprintf_command()));
            return -4;
        case -7:
            cv_set_error(err,
                         new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 8,
                                     "%1$s: 2512-997 Only a Corvane administrator may ask for a scheduling "
                                     "cycle.\n",
                                     dprintf_command()));
            return -7;
        default:
            cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 9,
                                          "%1$s: 2512-998 The central manager refused the request (%2$d).\n",
                                          dprintf_command(), tx.answer));
            // Callers expect a negative value for a refusal, so an unlisted answer of 5 becomes
            // -1, while -9 is passed on as it is.
            return tx.answer < 0 ? tx.answer : -1;
    }
}
