// Move-job requests (see CvMoveJob.h).
#include "cvapi/api/CvMoveJob.h"

#include <unistd.h>

#include <cstring>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/model/MoveJobParms.h"

namespace {

const size_t kMaxText = 1024;

}  // namespace

int cv_move_job(int version, CvError **err, CV_MOVE_JOB_REQUEST **records)
{
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || !records || !records[0]) {
        cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 45,
                                      "%1$s: 2512-954 The move request is not valid: %2$s.\n", dprintf_command(),
                                      "no request record"));
        return CV_MOVE_JOB_INVALID;
    }
    for (CV_MOVE_JOB_REQUEST **r = records; *r; ++r) {
        const CV_MOVE_JOB_REQUEST &in = **r;
        if (!in.cluster_name || !*in.cluster_name || !in.job_id || !*in.job_id ||
            strlen(in.cluster_name) > kMaxText || strlen(in.job_id) > kMaxText) {
            cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 45,
                                          "%1$s: 2512-954 The move request is not valid: %2$s.\n",
                                          dprintf_command(), "an empty or overlong cluster name or job id"));
            return CV_MOVE_JOB_INVALID;
        }
        CvMoveJobParms parms;
        parms.cluster_name = in.cluster_name;
        parms.job_id = in.job_id;
        getpwuid_cv(getuid(), parms.user_name);
        CvElementRequest tx(143, CV_KIND_CM, &parms);
        CvError *e = nullptr;
        if (cv_send_request(&tx, CV_DAEMON_CM, nullptr, &e) != CV_REQUEST_OK) {
            cv_set_error(err, e);
            return CV_MOVE_JOB_NOT_SENT;
        }
        if (tx.answer == CV_REPLY_NOT_SERVED) {
            cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 46,
                                          "%1$s: 2512-953 The central manager does not move jobs between "
                                          "clusters; job %2$s was not moved to cluster %3$s.\n",
                                          dprintf_command(), in.job_id, in.cluster_name));
            return CV_MOVE_JOB_NOT_SERVED;
        }
        if (tx.answer != 0) {
            cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 47,
                                          "%1$s: 2512-952 The central manager refused to move job %2$s to cluster "
                                          "%3$s (%4$d).\n",
                                          dprintf_command(), in.job_id, in.cluster_name, tx.answer));
            return CV_MOVE_JOB_REFUSED;
        }
    }
    return 0;
}
