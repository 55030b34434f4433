// Move-job requests (see CvMoveJob.h).
#include "cvapi/api/CvMoveJob.h"

#include <unistd.h>

#include <cstring>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/api/CvReturnPort.h"
#include "cvapi/base/Printer.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/process/ReturnData.h"

namespace {

const size_t kMaxText = 1024;

// The answers of the move, in the order they come, until one tells how it
// ended: a failure (data type 1: refused by the central manager or the
// job's job queue daemon, or the job could not reach the other cluster),
// or the job taken by an inbound job queue daemon of that cluster (137,
// result 0, or that daemon's own answer: 143, flags 1, result 0). Their
// texts are what the command prints.
int wait_for_move(CvReturnPort &port, const CV_MOVE_JOB_REQUEST &in, CvError **err) {
    const int seconds = cv_remote_cmd_timeout();
    string texts;
    int rc = CV_MOVE_JOB_NOT_SENT;
    for (;;) {
        Element *got = nullptr;
        const int w = port.waitNew(136, got, seconds * 1000);
        ReturnData *rd = w == 1 ? dynamic_cast<ReturnData *>(got) : nullptr;
        if (!rd) {
            if (got) got->deallocate();
            string line;
            line.sprintf("%s: No result of the move of job %s to cluster %s came within %d seconds.\n",
                         dprintf_command(), in.job_id, in.cluster_name, seconds);
            texts += line;
            break;
        }
        texts += rd->_messages;
        // The other cluster's own answer that it took the job in (143,
        // flags 1, result 0) ends the move as well.
        const bool taken = (rd->_cmd == 137 || (rd->_cmd == 143 && rd->_flags == 1)) && rd->_rc == 0;
        const bool failed = !taken && (rd->_datatype == 1 || rd->_rc < 0);
        got->deallocate();
        if (failed) {
            rc = CV_MOVE_JOB_REFUSED;
            break;
        }
        if (taken) {
            rc = 0;
            break;
        }
    }
    if (texts.length() > 0)
        cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s", texts.chars()));
    return rc;
}

}  // namespace

int cv_move_job(int version, CvError **err, CV_MOVE_JOB_REQUEST **records) {
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || !records || !records[0]) {
        cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 45,
                                      "%1$s: 2512-954 The move request is not valid: %2$s.\n",
                                      dprintf_command(), "no request record"));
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
        // The results of the move come back as return data, on a port of
        // this command's own; the configuration says which cluster this is.
        Printer *user_printer = Printer::setDefPrinter(nullptr);
        ApiProcess::create(1);
        Printer::setDefPrinter(user_printer);
        CvReturnPort port;
        if (!port.ok()) {
            cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr,
                                          "%1$s: Cannot open a port for the results of the move: %2$s.\n",
                                          dprintf_command(), port.why().chars()));
            return CV_MOVE_JOB_NOT_SENT;
        }
        CvMoveJobParms parms;
        parms.cluster_name = in.cluster_name;
        parms.job_id = in.job_id;
        getpwuid_cv(getuid(), parms.user_name);
        RemoteCmdParms *back = new RemoteCmdParms();
        CvMCluster *local = CvMClusterDirectory::local("cv_move_job");
        back->origcluster = local ? local->name() : string();
        if (local) local->rel_ref("cv_move_job");
        back->remotecluster = in.cluster_name;
        back->orighostname = cv_local_hostname();
        back->origsocketport = port.port();
        back->origusername = parms.user_name;
        parms.remote_cmd_parms = back;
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
            cv_set_error(err,
                         new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 47,
                                     "%1$s: 2512-952 The central manager refused to move job %2$s to cluster "
                                     "%3$s (%4$d).\n",
                                     dprintf_command(), in.job_id, in.cluster_name, tx.answer));
            return CV_MOVE_JOB_REFUSED;
        }
        const int rc = wait_for_move(port, in, err);
        if (rc != 0) return rc;
    }
    return 0;
}
