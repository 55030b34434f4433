// The one way a command's request reaches a daemon.
//
//   RunSchedulerOut tx;                                  // an OutboundTransAction
//   CvError *err = nullptr;
//   if (cv_send_request(&tx, CV_DAEMON_CM, nullptr, &err) != 0) ... err says why
//
// A request is one synchronous connection (CvRequestLink carries several in
// turn over one): the daemon's address is taken from the configuration
// (read once per process, through ApiProcess), the
// socket is connected within CV_REQUEST_CONNECT_MS, the first code record
// carries this user's MUNGE credential for the daemon's port, the
// transaction's do_command routes the body and reads the answer, every wait
// for the daemon is bounded by CV_REQUEST_REPLY_MS, and the connection is
// closed with the end-of-transmission record. Nothing is queued or tried
// again: a failure is reported at once.
//
// Daemon codes: CV_DAEMON_SCHEDD (1, the job queue daemon of `host`, the
// local machine when null), CV_DAEMON_CM (2, the central manager: the first
// central manager of the configuration), CV_DAEMON_MASTER (3, the master of
// `host`).
//
// CV_CLUSTER_LIST is read at each request: unset, empty, or naming only the
// local cluster directs the request to the local cluster; a request object
// that can go to another cluster does so through its cluster's outbound
// job queue daemon (CvRemoteCommand.h); cv_send_request itself refuses the
// other clusters.
//
// Failures answer a negative value and one CvError (the caller owns it) whose
// text names the program, the daemon, its host and port and the system's
// reason; a munged that cannot be reached has a line of its own.
#ifndef CVAPI_API_CVREQUEST_H
#define CVAPI_API_CVREQUEST_H

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class Element;

enum CvDaemonCode { CV_DAEMON_STARTD = 0, CV_DAEMON_SCHEDD = 1, CV_DAEMON_CM = 2, CV_DAEMON_MASTER = 3 };

enum { CV_REQUEST_CONNECT_MS = 10000, CV_REQUEST_REPLY_MS = 60000 };

// Results of cv_send_request (apart from the daemons' own answer codes,
// which the request functions pass on).
enum CvRequestResult {
    CV_REQUEST_OK = 0,
    CV_REQUEST_NO_CONFIG = -101,   // no configuration, or no address for the daemon
    CV_REQUEST_CLUSTER = -102,     // CV_CLUSTER_LIST names another cluster
    CV_REQUEST_CONNECT = -103,     // the daemon cannot be reached
    CV_REQUEST_CREDENTIAL = -104,  // no MUNGE credential
    CV_REQUEST_TRANSFER = -105     // the exchange failed or timed out
};

// Where a request to `daemon` goes.
struct CvDaemonAddress {
    const char *daemon_name = "";  // "Corv_negotiator" ...
    string host;
    int port = 0;
};

// Fills `a` for `daemon` and `host` (see above). 0, or a CvRequestResult
// with *err set.
int cv_daemon_address(int daemon, const char *host, CvDaemonAddress &a, CvError **err);

// Sends `tx` (the caller keeps it) to the daemon and lets it read its
// answer. CV_REQUEST_OK when the transaction ran to its end with status 1;
// otherwise a CvRequestResult with *err set (when err is not null).
int cv_send_request(OutboundTransAction *tx, int daemon, const char *host, CvError **err);

// The same to a known address (tests, and callers that found the address
// themselves).
int cv_send_request_to(OutboundTransAction *tx, const CvDaemonAddress &a, CvError **err);
// The same, whatever CV_CLUSTER_LIST names: a daemon of this cluster that
// carries a request to another one (CvRemoteCommand.h).
int cv_send_request_here(OutboundTransAction *tx, const CvDaemonAddress &a, CvError **err);

// Requests in turn over one connection to the daemon at `a`, whatever
// CV_CLUSTER_LIST names (as cv_send_request_here): one credential and one
// connection for an exchange of several transactions, such as a
// submission's job number request and its job. The connection is made at
// the first send and closed with the end-of-transmission record by end()
// or the destructor; a send that fails closes it, and a later send makes a
// new one.
class CvRequestLink {
  public:
    explicit CvRequestLink(const CvDaemonAddress &a);
    ~CvRequestLink();
    CvRequestLink(const CvRequestLink &) = delete;
    CvRequestLink &operator=(const CvRequestLink &) = delete;

    // As cv_send_request_here.
    int send(OutboundTransAction *tx, CvError **err);
    void end();

  private:
    CvDaemonAddress _a;
    class CvConnStream *_conn;
};

// A request whose body is one element (a parameter record, a job; not
// owned) and whose answer is one int, to a daemon of `destination` kind
// (CvProcessKind).
class CvElementRequest : public OutboundTransAction {
  public:
    CvElementRequest(int code, int destination, Element *body);
    int do_command() override;
    int answer;

  private:
    Element *_body;
};

// Hands `e` to the caller through `err`, or deletes it when err is null.
void cv_set_error(CvError **err, CvError *e);

// The local cluster check of CV_CLUSTER_LIST: 1 when the request stays in
// the local cluster; else 0 with the first other cluster's name in `other`.
int cv_cluster_list_is_local(string &other);

#endif
