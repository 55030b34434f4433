// Queries another cluster asks of this one, and this cluster's own
// multi-cluster query (141) (see RemoteCommands.h).
#include <cstdarg>

#include "cvapi/api/CvQueryMCluster.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteCommands.h"
#include "schedd/multicluster/RemoteLink.h"

// Shows the path of a request as a prefix for messages. Origin host n1, cluster A through s1, and
// cluster B through s2 give "[n1]->[A:s1]->[B:s2]"; a target host h adds "->[h]". Null gives an
// empty text.
string makeQueryDebugHeader(const RemoteCmdParms *r) {
    string h;
    if (!r) return h;
    if (r->targethostname.empty())
        h.sprintf("[%s]->[%s:%s]->[%s:%s]", r->orighostname.chars(), r->origcluster.chars(),
                  r->localoutboundschedd.chars(), r->remotecluster.chars(), r->remoteinboundschedd.chars());
    else
        h.sprintf("[%s]->[%s:%s]->[%s:%s]->[%s]", r->orighostname.chars(), r->origcluster.chars(),
                  r->localoutboundschedd.chars(), r->remotecluster.chars(), r->remoteinboundschedd.chars(),
                  r->targethostname.chars());
    return h;
}

// ---- the common frame -------------------------------------------------------------------

RemoteQueryOutboundTransaction::RemoteQueryOutboundTransaction(int code, QueryParms *p, int retries,
                                                               const char *target, const char *name)
    : OutboundTransAction(code, STREAM), parms(p), maxRetries(retries), _target(target), _name(name) {
    // The default destination by command code: 141 is answered by a job queue daemon, the others
    // by the central manager. The job query may change it afterwards in its own constructor.
    setDestination(code == 141 ? CV_KIND_SCHEDD : CV_KIND_CM);
    setRetryLimit(-1);  // reInit decides
}

// The transaction gives up its query parameters here, so they stay usable through all attempts and
// for the reply that reInit sends.
RemoteQueryOutboundTransaction::~RemoteQueryOutboundTransaction() {
    if (parms) parms->deallocate();
    parms = nullptr;
}

// Logs a failure and also adds it to `errorText`, which sendReply passes to the requester.
// `_header` must have been set before, as do_command and reInit do at their start.
void RemoteQueryOutboundTransaction::message(const char *fn, const char *format, ...) {
    string body;
    va_list ap;
    va_start(ap, format);
    body.vsprintf(format, ap);
    va_end(ap);
    string text;
    text.sprintf("%s: %s", _header.chars(), body.chars());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.chars());
    errorText += text;
}

int RemoteQueryOutboundTransaction::do_command() {
    // The code is reset for each attempt but `errorText` is not: a query that succeeds on its
    // third attempt replies with 0 and still carries the messages of the two before it.
    transaction_rc = 0;
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    _header = makeQueryDebugHeader(r);
    string fn;
    fn.sprintf("virtual int %s::do_command()", _name);
    // The switch does nothing but trace; a code without a case, such as 18, runs the same exchange
    // below without a line of its own.
    switch (code()) {
        case 32:
            dprintfx(
                D_TESSEL,
                "(TESSEL)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request "
                "to CM.\n");
            break;
        case 119:
            dprintfx(
                D_TESSEL,
                "(TESSEL)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to "
                "CM.\n");
            break;
        case 141:
            dprintfx(
                D_TESSEL,
                "(TESSEL)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request "
                "to Schedd.\n");
            break;
        case 150:
            dprintfx(D_TESSEL, "(TESSEL)%s: Sending query Vel Quon request to CM.\n", fn.chars());
            break;
        default:
            break;
    }
    CvStream &s = *getStream();
    s.encode();
    // A failure to send leaves `transaction_rc` at 0, so reInit later reports -9 if this was the
    // last attempt. Failed reads in readAnswer mostly set -5, which reInit keeps.
    if (!parms || !parms->route(s)) {
        message(fn.chars(), "2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                _target);
        setStatus(0);
        return 0;
    }
    if (!s.endofrecord(true)) {
        message(fn.chars(), "2539-854 An error occurred sending endofrecord. Will Retry.\n");
        setStatus(0);
        return 0;
    }
    s.decode();
    // Each attempt starts with a fresh reply, so nothing read by a failed one can get into the
    // next. The reference taken here keeps the reply alive until rel_ref below, even if the queue
    // that sendReply hands it to is done with it sooner.
    ReturnData *reply = newReply();
    reply->get_ref(fn.chars());
    const int complete = readAnswer(s, reply);
    // An incomplete answer is not passed on: the requester hears nothing until an attempt
    // completes or reInit gives up.
    if (complete) sendReply(reply);
    reply->rel_ref(fn.chars());
    if (!complete) setStatus(0);
    return complete;
}

// Addresses the reply from the parameters the request brought: back to the origin cluster through
// the daemon that sent the request out, with the host and port of the waiting requester inside.
// Without those parameters there is no address, and nothing is sent.
void RemoteQueryOutboundTransaction::sendReply(ReturnData *reply) {
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    if (!r) return;
    reply->_flags = 1;
    reply->_rc = transaction_rc;
    // Added to, not replaced: the job query puts its text into the reply before calling this.
    reply->_messages += errorText;
    reply->_desthostname = r->orighostname;
    reply->_socketport = r->origsocketport;
    if (LmDaemon::theLmDaemon)
        LmDaemon::theLmDaemon->sendReturnData(reply, r->origcluster, r->localoutboundschedd);
}

// Counts the attempts and decides whether to go on. With `maxRetries` 5, the first five calls ask
// for another attempt and the sixth gives up, with 6 as the number in the message.
int RemoteQueryOutboundTransaction::reInit(int) {
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    // A code left by the last attempt is kept, so -9 stands for a failure that set none.
    if (transaction_rc == 0) transaction_rc = -9;
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    _header = makeQueryDebugHeader(r);
    string fn;
    fn.sprintf("virtual OutboundTransAction::_reinit_rc %s::reInit(int)", _name);
    message(fn.chars(),
            "2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
            _target, retryCount);
    // An empty reply of the right kind still goes out with the code and the messages, so that the
    // requester is told of the end instead of waiting for an answer.
    ReturnData *reply = newReply();
    reply->get_ref(fn.chars());
    sendReply(reply);
    reply->rel_ref(fn.chars());
    return REINIT_DROP;
}

// Reads elements into the reply until an integer element marks the end. There is no count in
// front, so an answer without elements is just the marker. The reply must be a ReturnDataList, as
// those made by the callers' newReply are.
int RemoteQueryOutboundTransaction::readElementList(CvStream &s, ReturnData *reply, const char *word) {
    ReturnDataList *list = dynamic_cast<ReturnDataList *>(reply);
    string fn;
    fn.sprintf("virtual int %s::do_command()", _name);
    const string cm = LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->centralManagerName() : string();
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            // A failed decode may leave an element behind, which is released here because it has
            // not reached the list.
            if (e) e->deallocate();
            transaction_rc = -5;
            if (code() == 31)
                dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive data from CM or Schedd.\n", fn.chars());
            else
                message(fn.chars(), "2539-859 The %s route from the %s failed. Will retry.\n", word, _target);
            // The elements read so far are dropped, so a partial list cannot pass for an answer.
            list->clearObjects();
            return 0;
        }
        if (e->type() == CV_INTEGER) {
            // The end marker; its value tells nothing here.
            e->deallocate();
            break;
        }
        // Cluster records are marked with the central manager this daemon knows, which tells the
        // requester who served them.
        if (CvClusterRecord *c = dynamic_cast<CvClusterRecord *>(e)) c->serving_cm = cm;
        if (Job *j = dynamic_cast<Job *>(e))
            dprintfx(D_TESSEL, "(TESSEL) %s: Received Job %s.\n", fn.chars(), j->id().chars());
        // From here the list holds the element, so it is not deallocated in this loop.
        list->append(e);
    }
    s.skiprecord();
    return 1;
}

// ---- the members -------------------------------------------------------------------------

QueryMachinesCmdOutboundTransaction::QueryMachinesCmdOutboundTransaction(QueryParms *p)
    : RemoteQueryOutboundTransaction(32, p, 5, "central manager", "QueryMachinesCmdOutboundTransaction") {}
int QueryMachinesCmdOutboundTransaction::readAnswer(CvStream &s, ReturnData *reply) {
    return readElementList(s, reply, "Machine");
}
ReturnData *QueryMachinesCmdOutboundTransaction::newReply() { return new QmachineReturnData(); }

QueryClustersCmdOutboundTransaction::QueryClustersCmdOutboundTransaction(QueryParms *p)
    : RemoteQueryOutboundTransaction(18, p, 5, "central manager", "QueryClustersCmdOutboundTransaction") {}
int QueryClustersCmdOutboundTransaction::readAnswer(CvStream &s, ReturnData *reply) {
    return readElementList(s, reply, "Cluster");
}
ReturnData *QueryClustersCmdOutboundTransaction::newReply() { return new QclusterReturnData(); }

QueryVqCmdOutboundTransaction::QueryVqCmdOutboundTransaction(QueryParms *p)
    : RemoteQueryOutboundTransaction(150, p, 5, "central manager", "QueryVqCmdOutboundTransaction") {}
ReturnData *QueryVqCmdOutboundTransaction::newReply() { return new QvqReturnData(); }
// The answer has two records: a count, then the machine. Just a count of 1 brings a machine; with
// any other the second record is skipped and an empty reply counts as complete.
int QueryVqCmdOutboundTransaction::readAnswer(CvStream &s, ReturnData *reply) {
    const char *fn = "virtual int QueryVqCmdOutboundTransaction::do_command()";
    int count = 0;
    if (!s.route(count)) {
        transaction_rc = -5;
        message(fn, "2539-859 The %s route from the %s failed. Will retry.\n", "VQA machine count", _target);
        return 0;
    }
    s.skiprecord();
    // A machine line that is not active there sends no machine: an empty
    // answer at once.
    if (count != 1) {
        s.skiprecord();
        return 1;
    }
    Element *e = nullptr;
    // An element of another type is treated like a failed decode: it is released and the attempt
    // fails with -5.
    if (!Element::route_decode(s, e) || !dynamic_cast<VqMachine *>(e)) {
        if (e) e->deallocate();
        transaction_rc = -5;
        message(fn, "2539-859 The %s route from the %s failed. Will retry.\n", "VQA", _target);
        return 0;
    }
    static_cast<ReturnDataList *>(reply)->append(e);
    s.skiprecord();
    return 1;
}

QueryMClusterCmdOutboundTransaction::QueryMClusterCmdOutboundTransaction(QueryParms *p)
    : RemoteQueryOutboundTransaction(141, p, 5, "Schedd", "QueryMClusterCmdOutboundTransaction") {}
ReturnData *QueryMClusterCmdOutboundTransaction::newReply() { return new QMclusterReturnData(); }
// Distinguishes two bad counts. One that cannot be read returns 0, so the attempt failed and may
// be repeated. A negative one was received properly, so it returns 1 and the requester gets -5 at
// once, without further attempts.
int QueryMClusterCmdOutboundTransaction::readAnswer(CvStream &s, ReturnData *reply) {
    const char *fn = "virtual int QueryMClusterCmdOutboundTransaction::do_command()";
    QMclusterReturnData *m = static_cast<QMclusterReturnData *>(reply);
    int count = 0;
    if (!s.route(count)) {
        message(fn,
                "2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n");
        return 0;
    }
    s.skiprecord();
    if (count < 0) {
        transaction_rc = -5;
        message(fn,
                "2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n");
        return 1;
    }
    // The count comes from the peer, so it is bounded before it drives the loop.
    if (count > CvQueryMCluster::kMaxClusters) count = CvQueryMCluster::kMaxClusters;
    for (int i = 0; i < count; ++i) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            if (e) e->deallocate();
            message(fn, "2539-859 The %s route from the %s failed. Will retry.\n", "CvMCluster", _target);
            m->clearObjects();
            return 0;
        }
        m->append(e);
    }
    if (count > 0) {
        // The version text, from a daemon that sends one.
        Element *v = nullptr;
        // Matches the end of LmDaemon::queryMClusterCommand, which adds the version after the
        // clusters for newer peers. A missing or different element is no error; `scheddVersion` is
        // then left as it was.
        if (Element::route_decode(s, v) && v && v->type() == CV_STRING) v->to_string(m->scheddVersion);
        if (v) Element::free_decoded(v);
        // Trying to read a version that was not sent can leave the stream marked as failed. The
        // clusters are complete by now, so the mark is cleared before the record is skipped.
        s.set_good(true);
    }
    s.skiprecord();
    return 1;
}

QueryClassesCmdOutboundTransaction::QueryClassesCmdOutboundTransaction(QueryParms *p)
    : RemoteQueryOutboundTransaction(119, p, 5, "central manager", "QueryClassesCmdOutboundTransaction") {}
ReturnData *QueryClassesCmdOutboundTransaction::newReply() { return new QclassReturnData(); }
int QueryClassesCmdOutboundTransaction::readAnswer(CvStream &s, ReturnData *reply) {
    const char *fn = "virtual int QueryClassesCmdOutboundTransaction::do_command()";
    QclassReturnData *q = static_cast<QclassReturnData *>(reply);
    // The initialisers run from left to right, so this table is also the order of the fields on
    // the stream: moving an entry changes what is read. The four reads are done before the loop
    // looks at them, and the loop reports the first that failed.
    struct {
        const char *word;
        bool ok;
    } parts[] = {{"classNames", q->classNames.route(s) != 0},
                 {"maximumSlots", q->maximumSlots.route(s) != 0},
                 {"freeSlots", q->freeSlots.route(s) != 0},
                 {"classConstraints", q->classConstraints.route(s) != 0}};
    for (const auto &p : parts)
        if (!p.ok) {
            transaction_rc = -5;
            message(fn, "2539-859 The %s route from the %s failed. Will retry.\n", p.word, _target);
            return 0;
        }
    s.skiprecord();
    // The classes configured here, whatever the central manager returned.
    if (!CvConfigTree::is_configured()) {
        RemoteCmdParms *r = parms->remote_cmd_parms;
        message(fn, "2539-857 The remote Schedd failed to find the configuration in cluster %s.\n",
                r->remotecluster.chars());
        if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->sendCmdReturnData(r, 0, 1, 135, -9, errorText);
        return 1;
    }
    // These names come from this daemon's configuration and are kept apart from `classNames`,
    // which the central manager sent. The stanza "default" is left out.
    for (const string &name : CvConfigTree::stanza_names(CV_CLASS_STANZA))
        if (name != "default") q->configuredClassNames.insert(name);
    return 1;
}

// Counts like the common reInit, but reports the final failure as a command result through
// sendCmdReturnData instead of an empty class reply.
int QueryClassesCmdOutboundTransaction::reInit(int) {
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    if (transaction_rc == 0) transaction_rc = -9;
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    _header = makeQueryDebugHeader(r);
    message("virtual OutboundTransAction::_reinit_rc QueryClassesCmdOutboundTransaction::reInit(int)",
            "2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
            _target, retryCount);
    if (LmDaemon::theLmDaemon)
        LmDaemon::theLmDaemon->sendCmdReturnData(r, 0, 1, 135, transaction_rc, errorText);
    return REINIT_DROP;
}

// Allows three retries, so reInit gives up on its fourth call. The query goes to the central
// manager unless the request names a target host; then a job queue daemon is asked. That is why
// the messages say "Schedd or CM".
QueryRemoteJobOutboundTransaction::QueryRemoteJobOutboundTransaction(QueryParms *p)
    : RemoteQueryOutboundTransaction(31, p, 3, "Schedd or CM", "QueryRemoteJobOutboundTransaction") {
    if (p && p->remote_cmd_parms && !p->remote_cmd_parms->targethostname.empty())
        setDestination(CV_KIND_SCHEDD);
}
ReturnData *QueryRemoteJobOutboundTransaction::newReply() { return new QJobReturnData(); }

// Runs the same exchange as the common do_command, but failures to send are just logged and set
// -5. If the last attempt fails that way, the requester gets -5, where the other queries give -9.
int QueryRemoteJobOutboundTransaction::do_command() {
    const char *fn = "virtual int QueryRemoteJobOutboundTransaction::do_command()";
    transaction_rc = 0;
    _header = makeQueryDebugHeader(parms ? parms->remote_cmd_parms : nullptr);
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending remote query job request to CM or Schedd.\n", fn);
    CvStream &s = *getStream();
    s.encode();
    if (!parms || !parms->route(s) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot send cmdparm to CM or Schedd.\n", fn);
        transaction_rc = -5;
        setStatus(0);
        return 0;
    }
    s.decode();
    ReturnData *reply = newReply();
    reply->get_ref(fn);
    const int complete = readAnswer(s, reply);
    if (complete) sendReply(reply);
    reply->rel_ref(fn);
    if (!complete) setStatus(0);
    return complete;
}

int QueryRemoteJobOutboundTransaction::readAnswer(CvStream &s, ReturnData *reply) {
    return readElementList(s, reply, "Job");
}

void QueryRemoteJobOutboundTransaction::sendReply(ReturnData *reply) {
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    // The reply carries the command the requester originally issued, not the 31 used between the
    // daemons.
    if (r) reply->_cmd = r->queryorigcmd;
    // The job query keeps no error text of its own attempts.
    errorText.clear();
    // With `errorText` empty the common part adds nothing to the messages, so a text that reInit
    // has already placed in the reply arrives unchanged.
    RemoteQueryOutboundTransaction::sendReply(reply);
}

// Builds its text directly instead of through message(), because sendReply clears `errorText` and
// the text would be lost.
int QueryRemoteJobOutboundTransaction::reInit(int) {
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    if (transaction_rc == 0) transaction_rc = -9;
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    _header = makeQueryDebugHeader(r);
    string text;
    text.sprintf(
        "%s: 2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
        _header.chars(), _target, retryCount);
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s",
             "virtual OutboundTransAction::_reinit_rc QueryRemoteJobOutboundTransaction::reInit(int)",
             text.chars());
    // The text is in the reply before it is sent: the queue that carries the
    // reply may encode it at once, in its own thread.
    ReturnData *reply = newReply();
    reply->get_ref("QueryRemoteJobOutboundTransaction::reInit");
    reply->_messages += text;
    sendReply(reply);
    reply->rel_ref("QueryRemoteJobOutboundTransaction::reInit");
    return REINIT_DROP;
}

// ---- 141 --------------------------------------------------------------------------------

int QueryMClusterCmdInboundTransaction::commandFilter() {
    // This cluster's users may ask; another cluster asks through 142.
    if (schedd_link_cluster(identity()).empty()) return 0;
    dprintfx(D_ALWAYS, "%s: Filter prevented transaction from executing.\n", "QueryMClusterCmd");
    return 1;
}

int QueryMClusterCmdInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ QueryMClusterCmd\n");
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->queryMClusterCommand(*getStream(), remoteVersion());
    return 0;
}

namespace {

// Puts a blank between the names and none at the ends: "a" and "b" give "a b", an empty list gives
// "".
string joined(const std::vector<string> &v) {
    string out;
    for (const string &x : v) {
        if (!out.empty()) out += " ";
        out += x;
    }
    return out;
}

// Copies a cluster's usage into a new object that the caller must delete. As it is a copy, the
// directory's clusters can be released before the settings are sent.
CvMClusterSettings *settings_of(const CvMClusterUsage &u) {
    CvMClusterSettings *c = new CvMClusterSettings();
    c->name = u.name;
    c->inbound_schedd_port = u.inbound_schedd_port;
    c->local = u.local ? 1 : 0;
    c->inbound_hosts = joined(u.inbound_hosts);
    c->outbound_hosts = joined(u.outbound_hosts);
    c->secure_schedd_port = u.secure_schedd_port;
    c->multicluster_security = u.security;
    c->ssl_cipher_list = u.ssl_cipher_list;
    c->allow_scale_across_jobs = u.scale_across ? 1 : 0;
    c->main_scale_across_cluster = u.main ? 1 : 0;
    return c;
}

}  // namespace

// Answers with two records: the count, then the settings and perhaps the version.
// QueryMClusterCmdOutboundTransaction::readAnswer reads them in this order, so both must change
// together.
void LmDaemon::queryMClusterCommand(CvStream &s, int peerVersion) {
    static const char *const fn = "void LmDaemon::queryMClusterCommand(CvStream&)";
    // The request is an empty record.
    s.decode();
    s.skiprecord();
    std::vector<CvMCluster *> members;
    CvMClusterDirectory::members(members, fn);
    CvMCluster *local = CvMClusterDirectory::local(fn);
    CvCluster *cl = CvConfigTree::cluster();
    std::vector<CvMClusterSettings *> out;
    if (local && cl && cl->multicluster_enabled()) {
        // The local cluster comes first, and the loop passes over it so that it is not listed
        // twice. When multi-cluster work is off, the list stays empty and the count sent is 0.
        out.push_back(settings_of(*local->usage()));
        for (CvMCluster *m : members)
            if (m != local && !m->flagIsSet(0x10)) out.push_back(settings_of(*m->usage()));
    }
    // local() and members() each take references under `fn`; both are given back before anything
    // is sent, so a slow peer does not hold the directory's clusters.
    if (local) local->rel_ref(fn);
    CvMClusterDirectory::release(members, fn);
    string version;
    version.sprintf("%s  %s  %s  %s  %d\n", CV_RELEASE_TEXT, CV_BUILD_LEVEL_TEXT, __DATE__, CV_SYSTEM_TEXT,
                    static_cast<int>(CV_PROTOCOL_VERSION));
    int count = static_cast<int>(out.size());
    s.encode();
    if (!s.route(count) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "RES: LmDaemon::queryMCLusterCommand: Error sending ack\n");
    } else if (count > 0) {
        int ok = 1;
        // Once one element fails, `ok` stays 0 and the rest are not encoded; the version is then
        // left out as well.
        for (CvMClusterSettings *c : out) ok = ok && Element::route_encode(s, c);
        // A peer at 131 gets no version text, one at 132 does. An older peer would find an element
        // it does not expect.
        if (ok && peerVersion > 131) {
            Element *v = Element::allocate_string(version);
            if (!Element::route_encode(s, v))
                dprintfx(D_ALWAYS, "(TESSEL)%s:  Error sending Schedd version \n", fn);
            v->deallocate();
        }
    }
    // Closes the second record even when it is empty, since the reader skips a second record after
    // a count of 0 too.
    s.endofrecord(true);
    for (CvMClusterSettings *c : out) delete c;
}
