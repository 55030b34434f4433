// The synchronous request path of the commands (see CvRequest.h).
#include "cvapi/api/CvRequest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"

namespace {

// These ports are fallbacks: cv_daemon_address uses one when there are no local settings or when
// the configured stream port is zero or negative.
const int kDefaultNegotiatorPort = 9614;
const int kDefaultScheddPort = 9605;
const int kDefaultMasterPort = 9616;
const int kDefaultStartdPort = 9611;
// Where libmunge looks when no socket is configured.
const char kDefaultMungeSocket[] = "/run/munge/munge.socket.2";

// Integer division drops any part of a second: CV_REQUEST_CONNECT_MS, 10000, reads "10 seconds"
// and CV_REQUEST_REPLY_MS, 60000, reads "60 seconds".
string no_answer_within(int ms) {
    string t;
    t.sprintf("no answer within %d seconds", ms / 1000);
    return t;
}

CvError *no_config_error() {
    return new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 1, 21,
                       "%1$s: 2512-023 Could not obtain configuration data.\n", dprintf_command());
}

}  // namespace

// The body is kept as a bare pointer and is first read in do_command, so the element must stay
// alive until the send has returned.
CvElementRequest::CvElementRequest(int code, int destination, Element *body)
    : OutboundTransAction(code, STREAM), answer(0), _body(body) {
    setDestination(destination);
    setRetryLimit(0);
}

// Runs inside executeCommand, called by CvRequestLink::send. The stream carries one direction at a
// time: encode the body and end its record, then switch to decode and read the int. Each failure
// sets status 0, which send reports as CV_REQUEST_TRANSFER. As answer starts at 0, a caller must
// look at the send result before it trusts a 0 here.
int CvElementRequest::do_command() {
    CvStream &s = *getStream();
    s.encode();
    if (!Element::route_encode(s, _body) || !s.endofrecord(true)) {
        setStatus(0);
        return 0;
    }
    s.decode();
    if (!s.route(answer)) {
        setStatus(0);
        return 0;
    }
    // Moves past the rest of the answer's record, so that the next transaction on a shared
    // CvRequestLink does not start reading in the middle of it.
    s.skiprecord();
    return status();
}

// Takes ownership of `e` in both cases. An earlier error in *err is overwritten, not deleted, so
// the caller must have released it before.
void cv_set_error(CvError **err, CvError *e) {
    if (err)
        *err = e;
    else
        delete e;
}

int cv_cluster_list_is_local(string &other) {
    other.clear();
    const char *env = getenv("CV_CLUSTER_LIST");
    if (!env || !*env) return 1;
    CvCluster *cl = CvConfigTree::cluster();
    // With no cluster object the local name is empty, and then the first name in the list counts
    // as another cluster, whatever it is.
    const char *local = cl ? cl->name().chars() : "";
    const char *p = env;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        // Reached after trailing separators: a list such as "alpha, " ends here and yields no
        // empty word. A list of separators alone is therefore local.
        if (!*p) break;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
        string word(b, (size_t)(p - b));
        // Local names are passed over and the scan goes on, so one foreign name anywhere decides.
        // With local cluster alpha, "alpha beta gamma" stores beta in `other` and returns 0.
        if (*local && word == local) continue;
        other = word;
        return 0;
    }
    return 1;
}

int cv_daemon_address(int daemon, const char *host, CvDaemonAddress &a, CvError **err) {
    // The configuration reader's own log lines are for daemons' logs; a
    // command says 2512-023 when it has no configuration.
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    // The default printer is taken away just for this call and put back before any return, so the
    // caller's printer is in place again when the error is built.
    ApiProcess *proc = ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    if (!proc || !CvConfigTree::is_configured()) {
        cv_set_error(err, no_config_error());
        return CV_REQUEST_NO_CONFIG;
    }
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    // Cleared because the struct may be reused: the check for an empty host below must not see the
    // host of an earlier call.
    a.host.clear();
    switch (daemon) {
        case CV_DAEMON_CM: {
            a.daemon_name = cmName;
            a.port = ls && ls->negotiator_stream_port() > 0 ? ls->negotiator_stream_port()
                                                            : kDefaultNegotiatorPort;
            // The central manager has no fallback to the local machine, unlike the other daemons:
            // without a given host and without a configured central manager the host stays empty
            // and the call fails below.
            if (host && *host) {
                a.host = host;
            } else {
                CvCluster *cl = CvConfigTree::cluster();
                if (cl && !cl->central_managers().empty()) a.host = cl->central_managers()[0];
            }
            break;
        }
        case CV_DAEMON_SCHEDD:
            a.daemon_name = scheddName;
            a.port = ls && ls->schedd_stream_port() > 0 ? ls->schedd_stream_port() : kDefaultScheddPort;
            a.host = host && *host ? string(host) : cv_local_hostname();
            break;
        case CV_DAEMON_STARTD:
            a.daemon_name = startdName;
            a.port = ls && ls->startd_stream_port() > 0 ? ls->startd_stream_port() : kDefaultStartdPort;
            a.host = host && *host ? string(host) : cv_local_hostname();
            break;
        case CV_DAEMON_MASTER:
            a.daemon_name = masterName;
            a.port = ls && ls->master_stream_port() > 0 ? ls->master_stream_port() : kDefaultMasterPort;
            a.host = host && *host ? string(host) : cv_local_hostname();
            break;
        // An unknown daemon code leaves the host empty even when the caller gave one, so it ends
        // in the error below, worded with "the daemon" because the name is empty.
        default:
            a.daemon_name = "";
            break;
    }
    if (a.host.empty()) {
        cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 5,
                                      "%1$s: 2512-994 No host is known for %2$s.\n", dprintf_command(),
                                      *a.daemon_name ? a.daemon_name : "the daemon"));
        return CV_REQUEST_NO_CONFIG;
    }
    return CV_REQUEST_OK;
}

// The cluster check comes before the link is built, so a refused request makes no credential and
// opens no connection.
int cv_send_request_to(OutboundTransAction *tx, const CvDaemonAddress &a, CvError **err) {
    string other;
    if (!cv_cluster_list_is_local(other)) {
        cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 4,
                                      "%1$s: 2512-993 Requests to the cluster %2$s are not supported by this "
                                      "installation.\n",
                                      dprintf_command(), other.chars()));
        return CV_REQUEST_CLUSTER;
    }
    return cv_send_request_here(tx, a, err);
}

int cv_send_request_here(OutboundTransAction *tx, const CvDaemonAddress &a, CvError **err) {
    // The link lives for this one request. Its destructor sends the end-of-transmission record and
    // closes the connection after send has produced the result.
    CvRequestLink link(a);
    return link.send(tx, err);
}

CvRequestLink::CvRequestLink(const CvDaemonAddress &a) : _a(a), _conn(nullptr) {}

CvRequestLink::~CvRequestLink() { end(); }

// May be called repeatedly: once _conn is null it returns at once, which is what the destructor
// finds after an explicit end().
void CvRequestLink::end() {
    if (!_conn) return;
    // End of transmission, so that the daemon ends the connection
    // quietly; its loss changes nothing for the requests.
    int had_control = Thread::hasControl();
    EOTCmd eot;
    if (_conn->position() && cv_send_code_record(*_conn, eot.routeFlag(), nullptr, 1)) {
        eot.executeCommand(_conn);
        // The command object is local and the stream is deleted next, so the two are separated
        // first.
        eot.setStream(nullptr);
        if (!had_control) Thread::loseControl();
    }
    delete _conn;
    _conn = nullptr;
}

// Makes the connection if there is none, then runs one transaction on it. A later call on a live
// link skips the whole first block, so `cred` stays empty and its code record goes without a
// credential. After a failure _conn is null, so the next call starts again with a new credential
// and a new connection.
int CvRequestLink::send(OutboundTransAction *tx, CvError **err) {
    const CvDaemonAddress &a = _a;
    string cred, why;
    if (!_conn) {
        // The credential first: without munged there is nothing to send.
        int rc = cv_munge_encode(cred, a.port, &why);
        if (rc != CV_AUTH_OK) {
            // libmunge's text mostly names the socket; where it does not,
            // it is named here, so that the user knows which munged is meant.
            string sock = cv_munge_socket();
            // The default path serves the message alone; the credential has already been refused
            // at this point.
            if (sock.empty()) sock = kDefaultMungeSocket;
            string reason = why.empty() ? string(cv_auth_result_text(rc)) : why;
            // The socket is added just for an unreachable munged, and not when the text already
            // contains its path, which would otherwise appear twice.
            if (rc == CV_AUTH_NODAEMON && !strstr(reason.chars(), sock.chars())) {
                string named;
                named.sprintf("the socket %s: %s", sock.chars(), reason.chars());
                reason = named;
            }
            cv_set_error(
                err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 2,
                                 "%1$s: 2512-991 Cannot make a MUNGE credential for %2$s on host %3$s port "
                                 "%4$d (is munged running?): %5$s.\n",
                                 dprintf_command(), a.daemon_name, a.host.chars(), a.port, reason.chars()));
            return CV_REQUEST_CREDENTIAL;
        }

        int fd = cv_connect_inet(a.host.chars(), a.port, SOCK_STREAM, CV_REQUEST_CONNECT_MS, &why);
        if (fd < 0) {
            // errno is saved before the strings and the CvError are built, since those calls may
            // change it. A zero errno means that the text in `why` is used instead.
            int e = errno;
            string reason = e == ETIMEDOUT || e == EINPROGRESS || e == EAGAIN
                                ? no_answer_within(CV_REQUEST_CONNECT_MS)
                                : string(e ? strerror(e) : why.chars());
            cv_set_error(
                err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 1,
                                 "%1$s: 2512-990 Cannot connect to %2$s on host %3$s port %4$d: %5$s.\n",
                                 dprintf_command(), a.daemon_name, a.host.chars(), a.port, reason.chars()));
            return CV_REQUEST_CONNECT;
        }
        _conn = new CvConnStream(new FileDesc(fd));
        // Set once per connection, and so it also bounds the waits of later transactions on this
        // link.
        _conn->set_timeout(CV_REQUEST_REPLY_MS);
    }

    CvConnStream &conn = *_conn;
    int had_control = Thread::hasControl();
    // Cleared so that a nonzero value after the exchange comes from the exchange; zero then
    // selects the text about a closed connection.
    errno = 0;
    // position() readies a fresh stream's input side, as the queues do;
    // only the connection's first code record carries the credential.
    // The code record goes out with the request's first record.
    int ok = conn.position();
    // Must come before the code record is written, since it is that write which is to be held
    // back.
    if (ok) conn.holdNextWrite();
    ok = ok && cv_send_code_record(conn, tx->routeFlag(), cred.empty() ? nullptr : &cred, 1);
    // The order matters: the transaction runs first, then anything still held is flushed, and then
    // its status and the stream are examined. A transaction that returns nonzero still fails the
    // send if its status is 0 or the stream has gone bad.
    if (ok) ok = tx->executeCommand(&conn) != 0 && conn.flushHeld() && tx->status() != 0 && conn.good();
    // Saved before the stream is detached and control is given up, as both may change errno.
    int e = errno;
    // The caller keeps `tx` while the link keeps or deletes the stream, so the transaction must
    // not hold on to it, whether the send worked or not.
    tx->setStream(nullptr);
    // Gives control up just when the thread did not have it on entry, so the caller finds its
    // thread as it left it.
    if (!had_control) Thread::loseControl();
    if (ok) return CV_REQUEST_OK;
    // A broken exchange leaves the position in the stream unknown, so the connection is dropped
    // without the end-of-transmission record that end() would send.
    delete _conn;
    _conn = nullptr;
    string reason = e == ETIMEDOUT || e == EAGAIN
                        ? no_answer_within(CV_REQUEST_REPLY_MS)
                        : string(e ? strerror(e) : "the connection was closed before the answer came");
    cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, 3,
                                  "%1$s: 2512-992 The request to %2$s on host %3$s port %4$d failed: %5$s.\n",
                                  dprintf_command(), a.daemon_name, a.host.chars(), a.port, reason.chars()));
    return CV_REQUEST_TRANSFER;
}

// The address is worked out before CV_CLUSTER_LIST is looked at, so with no configuration the
// answer is CV_REQUEST_NO_CONFIG even when the list names another cluster.
int cv_send_request(OutboundTransAction *tx, int daemon, const char *host, CvError **err) {
    CvDaemonAddress a;
    int rc = cv_daemon_address(daemon, host, a, err);
    if (rc != CV_REQUEST_OK) return rc;
    return cv_send_request_to(tx, a, err);
}
