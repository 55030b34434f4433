// Preempt requests (see CvPreempt.h).
#include "cvapi/api/CvPreempt.h"

#include "cvapi/api/CvJobControl.h"

#include <unistd.h>

#include <cstring>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"

namespace {

const size_t kMaxName = 1024;

CvError *invalid(const char *what) {
    return new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 32,
                       "%1$s: 2512-986 The preempt request is not valid: %2$s.\n", dprintf_command(), what);
}

// Copies a null-terminated list; 0 when a name is empty or too long.
int copy_names(Vector<string> &to, char **names) {
    for (char **n = names; n && *n; ++n) {
        size_t len = strlen(*n);
        if (len == 0 || len > kMaxName) return 0;
        to.insert(string(*n));
    }
    return 1;
}

}  // namespace

int preemptMethodEnum(const char *text) {
    static const char *const kNames[] = {"su", "vc", "rm", "sh", "uh"};
    if (!text) return -1;
    for (int i = 0; i < 5; ++i)
        if (strcmp(text, kNames[i]) == 0) return i;
    return -1;
}

int cv_preempt_jobs(int version, CvError **err, CV_PREEMPT_PARMS **records) {
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || !records || !records[0]) {
        cv_set_error(err, invalid("no request record"));
        return CV_PREEMPT_INVALID;
    }
    for (CV_PREEMPT_PARMS **r = records; *r; ++r) {
        const CV_PREEMPT_PARMS &in = **r;
        if (in.method < -1 || in.method > CV_PREEMPT_USER_HOLD) {
            cv_set_error(err, invalid("unknown method"));
            return CV_PREEMPT_INVALID;
        }
        CvPreemptParms parms;
        parms.request_type = in.resume ? CvPreemptParms::RESUME : CvPreemptParms::PREEMPT;
        parms.method = in.method < 0 ? CvPreemptParms::SUSPEND : in.method;
        if (!copy_names(parms.user_list, in.users) || !copy_names(parms.host_list, in.hosts)) {
            cv_set_error(err, invalid("an empty or overlong name"));
            return CV_PREEMPT_INVALID;
        }
        if (!cv_split_job_steps(in.jobs, parms.step_list, parms.job_list, err)) return CV_PREEMPT_INVALID;
        if (parms.user_list.size() + parms.host_list.size() + parms.job_list.size() +
                parms.step_list.size() ==
            0) {
            cv_set_error(err, invalid("no job, user or host named"));
            return CV_PREEMPT_INVALID;
        }
        // The name is for the central manager's log only.
        getpwuid_cv(getuid(), parms.user_name);
        CvElementRequest tx(95, CV_KIND_CM, &parms);
        CvError *e = nullptr;
        if (cv_send_request(&tx, CV_DAEMON_CM, nullptr, &e) != CV_REQUEST_OK) {
            cv_set_error(err, e);
            return CV_PREEMPT_NOT_SENT;
        }
        const int result = cv_send_result_of_answer(tx.answer);
        if (result == CV_SEND_NOT_ALLOWED) {
            cv_set_error(err,
                         new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 1, 23,
                                     "%1$s: 2512-025 Only the Corvane administrator is permitted to issue "
                                     "this command.\n",
                                     dprintf_command()));
            return CV_PREEMPT_NOT_ALLOWED;
        }
        if (CvError *unmatched = cv_unmatched_error(result, parms.step_list, parms.job_list)) {
            cv_set_error(err, unmatched);
            return CV_PREEMPT_NOT_FOUND;
        }
        if (result != CV_SEND_DELIVERED) {
            cv_set_error(
                err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 33,
                                 "%1$s: 2512-985 The central manager refused the preempt request (%2$d).\n",
                                 dprintf_command(), tx.answer));
            return CV_PREEMPT_NOT_SENT;
        }
    }
    return 0;
}
