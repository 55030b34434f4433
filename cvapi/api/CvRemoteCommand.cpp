// Requests performed by another cluster (see CvRemoteCommand.h).
#include "cvapi/api/CvRemoteCommand.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvReturnPort.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/ReturnData.h"

namespace {

// Messages with catalog numbers add D_NLS to these flags; those given as plain text use them
// alone.
const dflags_t kFlags = D_ALWAYS | D_NOHEADER;

// The outbound job queue daemon for `cluster`: this machine when it is
// one, else the first. 0, or a CvRequestResult with *err set.
int outbound_schedd(const string &cluster, string &host, CvError **err) {
    SimpleVector<CvMachine *> list;
    const int rc = getLocalOutboundScheddList(cluster, list);
    if (rc == 0 && list.size() > 0) {
        const string me = cv_local_hostname();
        // The first machine is the default, and the loop replaces it when this host is in the
        // list. `host` keeps its own copy of the name, as the machines are released before it is
        // used.
        host = list[0]->name();
        for (int i = 0; i < list.size(); ++i)
            if (cv_same_host(list[i]->name(), me)) host = list[i]->name();
    }
    cv_release_machines(list, "cv_remote_request");
    if (rc == 0 && !host.empty()) return CV_REQUEST_OK;
    // A result of 3 has its own message. Other failures, and a successful lookup that gave no
    // host, get the general one.
    if (rc == 3)
        cv_set_error(
            err, new CvError(kFlags | D_NLS, 1, nullptr, 1, 136,
                             "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                             dprintf_command(), cluster.chars()));
    else
        cv_set_error(err, new CvError(kFlags | D_NLS, 1, nullptr, 60, 4,
                                      "%1$s: 2512-993 Requests to the cluster %2$s are not supported by this "
                                      "installation.\n",
                                      dprintf_command(), cluster.chars()));
    return CV_REQUEST_CLUSTER;
}

}  // namespace

int cv_remote_cmd_timeout() {
    CvCluster *cl = CvConfigTree::cluster();
    const int t = cl ? cl->get_int(KW_REMOTE_CMD_TIMEOUT) : 0;
    // A missing cluster record, 0 and negative settings all give 300 seconds.
    return t > 0 ? t : 300;
}

string cv_remote_cluster() {
    string other;
    if (cv_cluster_list_is_local(other)) return string();
    return other;
}

int cv_remote_request(CmdParms *parms, const string &cluster, int queryCode, const char *targetHost,
                      ReturnData **answer, CvError **err) {
    // Cleared first, so that every later failure leaves null and the caller has a reference to
    // release only after CV_REQUEST_OK.
    if (answer) *answer = nullptr;
    if (!parms || !answer) return CV_REQUEST_NO_CONFIG;
    // The default printer is taken away while the process object is created and put back right
    // after, before any return, so the caller keeps its own printer.
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    ApiProcess *proc = ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    if (!proc || !CvConfigTree::is_configured()) {
        cv_set_error(err,
                     new CvError(kFlags | D_NLS, 1, nullptr, 1, 21,
                                 "%1$s: 2512-023 Could not obtain configuration data.\n", dprintf_command()));
        return CV_REQUEST_NO_CONFIG;
    }
    string host;
    int rc = outbound_schedd(cluster, host, err);
    // outbound_schedd has already set *err.
    if (rc != CV_REQUEST_OK) return rc;
    CvMCluster *local = CvMClusterDirectory::local("cv_remote_request");
    // The name is copied before the reference is given back; it stays empty when there is no local
    // record.
    const string here = local ? local->name() : string();
    if (local) local->rel_ref("cv_remote_request");

    // Opened before the request is built, because the port number travels in it. It must stay open
    // until the answer has come, so it lives to the end of the function.
    CvReturnPort port;
    if (!port.ok()) {
        cv_set_error(err, new CvError(kFlags, 1, nullptr,
                                      "%1$s: Cannot open a port for the answer of cluster %2$s: %3$s.\n",
                                      dprintf_command(), cluster.chars(), port.why().chars()));
        return CV_REQUEST_CONNECT;
    }
    string user;
    getpwuid_cv(getuid(), user);
    RemoteCmdParms *r = new RemoteCmdParms();
    r->origcluster = here;
    r->remotecluster = cluster;
    r->orighostname = cv_local_hostname();
    r->origsocketport = port.port();
    r->queryorigcmd = queryCode;
    r->targethostname = targetHost ? targetHost : "";
    r->origusername = user;
    // The record owns its remote parameters. Deleting the earlier ones lets the same record be
    // sent again.
    delete parms->remote_cmd_parms;
    parms->remote_cmd_parms = r;
    parms->user_name = user;
    parms->uid = static_cast<int>(getuid());
    parms->command_code = 135;
    // A checkpoint request that waits for its outcome names the port it
    // waits on: the job's job queue daemon answers only a requester with
    // one, and then through the clusters' return path.
    if (CkptParms *ckpt = dynamic_cast<CkptParms *>(parms))
        ckpt->reply_port = ckpt->flag == 1 ? port.port() : -1;
    // Done once the user, id, code and reply port have their final values. New assignments to the
    // record belong above this line.
    enCryptData(parms, parms->encrypted_data);

    CvDaemonAddress a;
    rc = cv_daemon_address(CV_DAEMON_SCHEDD, host.chars(), a, err);
    if (rc != CV_REQUEST_OK) return rc;
    CvElementRequest tx(135, CV_KIND_SCHEDD, parms);
    rc = cv_send_request_here(&tx, a, err);
    if (rc != CV_REQUEST_OK) return rc;
    // The transfer worked but the daemon did not take the request, so waiting on the port would be
    // pointless.
    if (tx.answer != 0) {
        cv_set_error(err,
                     new CvError(kFlags, 1, nullptr,
                                 "%1$s: The Schedd on %2$s could not take the request for cluster %3$s.\n",
                                 dprintf_command(), host.chars(), cluster.chars()));
        return CV_REQUEST_TRANSFER;
    }
    const int seconds = cv_remote_cmd_timeout();
    Element *got = nullptr;
    // The wait is in milliseconds: the default of 300 seconds becomes 300000.
    const int w = port.waitNew(136, got, seconds * 1000);
    ReturnData *rd = w == 1 ? dynamic_cast<ReturnData *>(got) : nullptr;
    if (!rd) {
        // Something arrived that is not a ReturnData. It is released here, since the caller is
        // never given it.
        if (got) got->deallocate();
        // A wrong object (1) and a failed wait (negative) are both reported as unreadable; what
        // remains is the timeout.
        if (w == 1 || w < 0)
            cv_set_error(
                err, new CvError(kFlags, 1, nullptr, "%1$s: The answer of cluster %2$s could not be read.\n",
                                 dprintf_command(), cluster.chars()));
        else
            cv_set_error(err, new CvError(kFlags, 1, nullptr,
                                          "%1$s: No answer came from cluster %2$s within %3$d seconds.\n",
                                          dprintf_command(), cluster.chars(), seconds));
        return CV_REQUEST_TRANSFER;
    }
    // This reference goes to the caller, who releases it under the same label.
    rd->get_ref("cv_remote_request");
    *answer = rd;
    return CV_REQUEST_OK;
}

string cv_late_remote_reason(CvReturnPort &port, int ms) {
    string texts;
    // The end is fixed once for all notices together. With 5000 ms, a notice after 1200 ms leaves
    // about 3800 for the next. The steady clock keeps changes of the system time out of this.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return texts;
        Element *got = nullptr;
        const int w = port.waitNew(136, got, static_cast<int>(left));
        ReturnData *rd = w == 1 ? dynamic_cast<ReturnData *>(got) : nullptr;
        // A timeout, a failed wait or an object of another type ends the collection, and the texts
        // gathered so far are returned.
        if (!rd) {
            if (got) got->deallocate();
            return texts;
        }
        rd->get_ref("cv_late_remote_reason");
        // The type, the final mark and the text are all read before rel_ref, after which the
        // record may be gone.
        const int theirs = rd->_type == 0;
        const int final = rd->_datatype == 1;
        if (theirs) texts += rd->_messages;
        rd->rel_ref("cv_late_remote_reason");
        // A final mark on a record of another type does not end the wait, because the other
        // cluster's reason may still be on its way.
        if (theirs && final) return texts;
    }
}
