// Answers to waiting commands (see ReturnData.h).
#include "cvapi/process/ReturnData.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/CvStream.h"

CV_FIELD_TABLE(ReturnData, Context, CV_FIELD(ReturnData, _rc, CV_RD_RC, "rc"),
               CV_FIELD(ReturnData, _desthostname, CV_RD_DEST_HOST, "desthostname"),
               CV_FIELD(ReturnData, _socketport, CV_RD_SOCKET_PORT, "socketport"),
               CV_FIELD(ReturnData, _type, CV_RD_TYPE, "type"),
               CV_FIELD(ReturnData, _datatype, CV_RD_DATA_TYPE, "datatype"),
               CV_FIELD(ReturnData, _cmd, CV_RD_CMD, "cmd"),
               CV_FIELD(ReturnData, _flags, CV_RD_FLAGS, "flags"),
               CV_FIELD(ReturnData, _timestamp, CV_RD_TIMESTAMP, "timestamp"),
               CV_FIELD(ReturnData, _messages, CV_RD_MESSAGES, "messages"))

ReturnData::ReturnData() : _timestamp(static_cast<int>(time(nullptr))) {}

// The derived tables list just the members their own class adds. ReturnDataList has no plain
// field: its objects go through encodeObjects and decodeObject.
CV_FIELD_TABLE(MoveReturnData, ReturnData, CV_FIELD(MoveReturnData, jobId, CV_RD_MOVED_JOB_ID, "jobId"),
               CV_FIELD(MoveReturnData, scheddHost, CV_RD_MOVED_JOB_SCHEDD, "scheddHost"))

CV_FIELD_TABLE(ModifyReturnData, ReturnData, CV_FIELD(ModifyReturnData, stepIds, CV_RD_STEP_IDS, "stepIds"),
               CV_FIELD(ModifyReturnData, acks, CV_RD_ACKS, "acks"),
               CV_FIELD(ModifyReturnData, errorMessages, CV_RD_ERROR_MESSAGES, "errorMessages"))

CV_FIELD_TABLE(ReturnDataList, ReturnData,
               CV_FIELD_CODE(ReturnDataList, CV_RD_OBJECTS, nullptr, encodeObjects, decodeObject))

CV_FIELD_TABLE(QMclusterReturnData, ReturnDataList,
               CV_FIELD(QMclusterReturnData, scheddVersion, CV_RD_SCHEDD_VERSION, "scheddVersion"))

ReturnDataList::~ReturnDataList() { clearObjects(); }

// Takes charge of the element in each case: null is ignored, an element that is not a Context is
// deallocated, and a Context gets the list's reference, which clearObjects releases. The caller
// must not use a rejected element afterwards.
void ReturnDataList::append(Element *e) {
    if (!e) return;
    Context *c = dynamic_cast<Context *>(e);
    if (!c) {
        e->deallocate();
        return;
    }
    c->get_ref("ReturnDataList");
    _objects.push_back(c);
}

void ReturnDataList::clearObjects() {
    for (Context *c : _objects) c->rel_ref("ReturnDataList");
    _objects.clear();
}

// Writes the field's spec in front of each object, so three objects give three spec and object
// pairs, and an empty list writes nothing and still succeeds. The first failed write stops the
// loop.
int ReturnDataList::encodeObjects(CvStream &s, const CvField &f) {
    for (Context *c : _objects)
        if (!Context::route_spec(s, f.spec) || !Element::route_encode(s, c)) return 0;
    return 1;
}

// Reads a single object and appends it, so a list of three takes three calls. The spec written
// before each object is not read here; it has to be consumed before the call.
int ReturnDataList::decodeObject(CvStream &s, const CvField &) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    // A decoded object starts with the count its allocation gives; the
    // list's reference is the one that keeps it.
    Context *c = dynamic_cast<Context *>(e);
    // append would also discard the wrong type, but silently. Testing first lets the stream be
    // marked bad, so the sender's record is not taken as valid.
    if (!c) {
        e->deallocate();
        s.set_good(false);
        return 0;
    }
    append(c);
    return 1;
}

// Picks the record type that matches a query's transaction code. The new object is returned
// without a reference being taken on it here, and an unlisted code gives null, which callers have
// to check.
ReturnData *cv_new_query_return_data(int queryCode) {
    switch (queryCode) {
        case 18:
            return new QclusterReturnData();
        case 31:
            return new QJobReturnData();
        case 32:
            return new QmachineReturnData();
        case 141:
            return new QMclusterReturnData();
        case 150:
            return new QvqReturnData();
        case 119:
            return new QclassReturnData();
        default:
            return nullptr;
    }
}

// Holds its own reference on the record, because senders such as sendCmdReturnData release theirs
// as soon as the transaction is queued, possibly long before do_command runs.
RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData *rd)
    : OutboundTransAction(CODE, STREAM), _rd(rd) {
    // The default receiver is the waiting command. sendReturnData changes this to the job queue
    // daemon before queueing, when the record travels through another cluster.
    setDestination(CV_KIND_API);
    setRetryLimit(RETRIES);
    setDelivery(2, 8);
    if (_rd) _rd->get_ref("RemoteReturnDataOutboundTransaction");
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
    if (_rd) _rd->rel_ref("RemoteReturnDataOutboundTransaction");
}

// Sends the record, then waits for an integer from the receiver. Either half failing sets status 0
// and returns 0.
int RemoteReturnDataOutboundTransaction::do_command() {
    CvStream &s = *getStream();
    s.encode();
    if (!_rd || !Element::route_encode(s, _rd) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "RemoteReturnData: Cannot send return data to %s port %d.\n",
                 _rd ? _rd->_desthostname.chars() : "", _rd ? _rd->_socketport : 0);
        setStatus(0);
        return 0;
    }
    int ack = 0;
    s.decode();
    // The arrival of the integer is what confirms delivery; its value is not examined.
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "RemoteReturnData: No acknowledgement of return data from %s port %d.\n",
                 _rd->_desthostname.chars(), _rd->_socketport);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    setStatus(1);
    return 1;
}

namespace {

// The queues shared by all senders of this process, one per service, host and port. The mutex
// guards the map itself, not the work done on a queue after it is handed out.
struct PeerQueues {
    std::mutex m;
    std::map<std::string, MachineQueue *> queues;
};

PeerQueues &peer_queues() {
    // Created on first use and never destroyed, so threads that still send while the process exits
    // do not find the map or its mutex gone.
    static PeerQueues *p = new PeerQueues();
    return *p;
}

// Service "API" with host "nodea" and port 5000 gives "API@nodea:5000". With the service in the
// key, a plain queue and a link queue to the same host and port stay separate.
std::string peer_queue_key(const char *service, const string &host, int port) {
    return std::string(service) + "@" + host.chars() + ":" + std::to_string(port);
}

}  // namespace

void cv_drop_peer_queue(const char *service, const string &host, int port) {
    PeerQueues &p = peer_queues();
    MachineQueue *q = nullptr;
    {
        std::lock_guard<std::mutex> g(p.m);
        auto it = p.queues.find(peer_queue_key(service, host, port));
        if (it == p.queues.end()) return;
        q = it->second;
        // Once the entry is gone, the next cv_peer_queue call for this address builds a new queue
        // instead of handing out the one being dropped. The release itself waits until the lock is
        // free, so no queue teardown runs under the map's mutex.
        p.queues.erase(it);
    }
    // A sender still at work holds the queue until it ends.
    if (q) q->rel_ref("cv_drop_peer_queue");
}

// Finds or creates the queue for an address. The two timeouts take effect only on creation: a
// later call with other values gets the existing queue unchanged. No reference is taken for the
// caller, so the pointer relies on the map's entry staying in place.
MachineQueue *cv_peer_queue(const char *service, const string &host, int port, int connectTimeout,
                            int timeout) {
    PeerQueues &p = peer_queues();
    std::lock_guard<std::mutex> g(p.m);
    // operator[] adds a null entry for a new key, and q refers to that slot, so the assignment
    // below also stores the queue in the map.
    MachineQueue *&q = p.queues[peer_queue_key(service, host, port)];
    if (!q) {
        q = new MachineStreamQueue(service, port);
        q->setHost(host.chars());
        q->setConnectTimeout(connectTimeout);
        q->setTimeout(timeout);
        q->setRetryDelay(1000);
    }
    return q;
}

// Gives null for an empty host, a cluster the directory does not know, or a port that is not
// configured. Callers treat null as nowhere to send.
MachineQueue *cv_cluster_schedd_queue(const string &cluster, const string &host) {
    if (host.empty()) return nullptr;
    CvMCluster *c = CvMClusterDirectory::find(cluster, "cv_cluster_schedd_queue");
    if (!c) return nullptr;
    // A set that asks for SSL speaks between clusters over the secure link
    // only, to the gateway's SSL listener.
    CvCluster *cl = CvConfigTree::cluster();
    const int secure = cl && cl->multicluster_ssl();
    // The port is copied out while the directory's reference is held, since c must not be used
    // after rel_ref. There is no fallback: with SSL asked for and no secure port set, the result
    // is null even if a plain port exists.
    const int port = secure ? c->usage()->secure_schedd_port : c->usage()->inbound_schedd_port;
    c->rel_ref("cv_cluster_schedd_queue");
    if (port <= 0) return nullptr;
    if (!secure) return cv_peer_queue("Corv_schedd", host, port);
    // The distinct service name gives the link its own entry, so setSecureLink never alters a
    // plain queue that is in use for the same address.
    MachineQueue *q = cv_peer_queue("Corv_schedd link", host, port);
    q->setSecureLink(cluster);
    return q;
}

// Passes the record to a job queue daemon of the originating cluster, which is not its final
// receiver: the command's address stays in the record. A result of 1 means queued, not delivered.
// The reference held throughout keeps the record valid up to the end, including for the log line.
int CvNetProcess::sendReturnData(ReturnData *rd, const string &origCluster,
                                 const string &localOutboundSchedd) {
    if (!rd) return 0;
    rd->get_ref("CvNetProcess::sendReturnData");
    int rc = 0;
    MachineQueue *q = cv_cluster_schedd_queue(origCluster, localOutboundSchedd);
    if (!q) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: No job queue daemon %s of cluster %s to return data to: %s",
                 "int CvNetProcess::sendReturnData(ReturnData*, string, string)", localOutboundSchedd.chars(),
                 origCluster.chars(), rd->_messages.chars());
    } else {
        RemoteReturnDataOutboundTransaction *tx = new RemoteReturnDataOutboundTransaction(rd);
        tx->setDestination(CV_KIND_SCHEDD);
        rc = q->enQueue(tx) ? 1 : 0;
    }
    rd->rel_ref("CvNetProcess::sendReturnData");
    return rc;
}

// Builds a record from the origin stored with the remote command. Types 1 and 2 go straight to the
// issuing command's host and port; any other type goes through the originating cluster's outbound
// daemon. An unusable address for types 1 and 2 leaves sent at 0.
int CvNetProcess::sendCmdReturnData(RemoteCmdParms *remote, int type, int dataType, int cmd, int rc,
                                    const string &text) {
    if (!remote) return 0;
    ReturnData *rd = new ReturnData();
    rd->get_ref("CvNetProcess::sendCmdReturnData");
    rd->_rc = rc;
    rd->_desthostname = remote->orighostname;
    rd->_socketport = remote->origsocketport;
    rd->_type = type;
    rd->_datatype = dataType;
    rd->_cmd = cmd;
    rd->_messages = text;
    int sent = 0;
    if (type == 1 || type == 2) {
        // The issuing cluster's outbound daemon, or its central manager,
        // answers its command itself.
        if (!remote->orighostname.empty() && remote->origsocketport > 0 && remote->origsocketport <= 65535)
            sent = cv_peer_queue("API", remote->orighostname, remote->origsocketport)
                       ->enQueue(new RemoteReturnDataOutboundTransaction(rd));
    } else {
        sent = sendReturnData(rd, remote->origcluster, remote->localoutboundschedd);
    }
    // From here a queued transaction's own reference keeps the record; if nothing was queued, this
    // was the last one taken here.
    rd->rel_ref("CvNetProcess::sendCmdReturnData");
    return sent ? 1 : 0;
}

namespace {

// A return record for the command at host:port (one reference, label fn).
ReturnData *new_return_data(const char *fn, const string &host, int port, int type, int dataType, int cmd,
                            int rc, const string &text, int flags) {
    ReturnData *rd = new ReturnData();
    // The caller has to release this reference with the same label.
    rd->get_ref(fn);
    rd->_rc = rc;
    rd->_desthostname = host;
    rd->_socketport = port;
    rd->_type = type;
    rd->_datatype = dataType;
    rd->_cmd = cmd;
    rd->_flags = flags;
    rd->_messages = text;
    return rd;
}

// One return record queued to the command at host:port.
int queue_return_data(const char *fn, const string &host, int port, int type, int dataType, int cmd, int rc,
                      const string &text, int flags) {
    ReturnData *rd = new_return_data(fn, host, port, type, dataType, cmd, rc, text, flags);
    OutboundTransAction *tx = new RemoteReturnDataOutboundTransaction(rd);
    // The transaction took its own reference when constructed, so this one can go before the queue
    // even sees the transaction.
    rd->rel_ref(fn);
    return cv_peer_queue("API", host, port)->enQueue(tx);
}

}  // namespace

namespace {

// The waiting command of a job: its host (the submitting host unless a
// move named the moving command's) and port; 0 (logged) when the job names
// none.
int submit_return_address(Job *job, const char *fn, const string &text, string &host, int &port) {
    // host and port are filled in even when the result is 0, and sendMoveReturnData relies on
    // that. A job without cluster information falls back to its submit host with port 0, which
    // always fails the range test.
    const ClusterInfo *ci = job->clusterInfo();
    host = ci && ci->_return_host.length() > 0 ? ci->_return_host : job->submitHost();
    port = ci ? ci->_return_port : 0;
    if (!host.empty() && port >= 1 && port <= 65535) return 1;
    dprintfx(D_FULLDEBUG, "%s: Job %s names no command to return data to (host \"%s\", port %d): %s", fn,
             job->id().chars(), host.chars(), port, text.chars());
    return 0;
}

// `rd` (addressed to the job's command) sent: for a job of another cluster
// (type 0) through that cluster's outbound daemon that sent the job, over
// the link, else to the command itself.
int route_submit_return(Job *job, ReturnData *rd) {
    const ClusterInfo *ci = job->clusterInfo();
    // All four conditions must hold for the way through the other cluster. If one fails, for
    // example an empty list of outbound daemons, the record goes directly to the command.
    if (rd->_type == 0 && ci && !ci->_submitting_cluster.empty() &&
        !isThisMyLocalCluster(ci->_submitting_cluster) && ci->_outbound_schedds.size() > 0) {
        CvNetProcess *np = dynamic_cast<CvNetProcess *>(NetProcess::theNetProcess);
        // The last entry is the daemon that sent the job here: with the list {a, b} the record
        // goes to b.
        const string outbound = ci->_outbound_schedds[ci->_outbound_schedds.size() - 1];
        return np ? np->sendReturnData(rd, ci->_submitting_cluster, outbound) : 0;
    }
    // Checked again because sendMoveReturnData comes here even when the job names no usable
    // command. Such a record can still take the route above, but not this one.
    if (rd->_desthostname.empty() || rd->_socketport < 1 || rd->_socketport > 65535) return 0;
    return cv_peer_queue("API", rd->_desthostname, rd->_socketport)
        ->enQueue(new RemoteReturnDataOutboundTransaction(rd));
}

}  // namespace

// Returns 0 without building a record when the job is null or names no valid command, even if the
// job came from another cluster. Otherwise the result tells whether the record was queued.
int sendSubmitReturnData(Job *job, int type, int dataType, int cmd, int rc, const string &text) {
    string host;
    int port = 0;
    if (!job || !submit_return_address(job, "sendSubmitReturnData", text, host, port)) return 0;
    ReturnData *rd = new_return_data("sendSubmitReturnData", host, port, type, dataType, cmd, rc, text, 0);
    const int sent = route_submit_return(job, rd);
    rd->rel_ref("sendSubmitReturnData");
    return sent;
}

int sendMoveReturnData(Job *job, int dataType, int rc, const string &text, const string &homeSchedd) {
    static const char *const fn = "sendMoveReturnData";
    string host;
    int port = 0;
    if (!job) return 0;
    // Without a waiting command the answer still goes: it ends the move at
    // the daemon that owned the job.
    submit_return_address(job, fn, text, host, port);
    MoveReturnData *rd = new MoveReturnData();
    rd->get_ref(fn);
    rd->_rc = rc;
    rd->_desthostname = host;
    rd->_socketport = port;
    // Type 0 is what lets route_submit_return choose the way through the submitting cluster.
    rd->_type = 0;
    rd->_datatype = dataType;
    rd->_cmd = 143;
    rd->_flags = 1;
    rd->_messages = text;
    rd->jobId = job->id();
    rd->scheddHost = homeSchedd;
    const int sent = route_submit_return(job, rd);
    rd->rel_ref(fn);
    return sent;
}

// The address comes from the arguments, not from the job, which serves only for the null test and
// the log line. The record goes directly to that address and never through another cluster's
// daemon.
int sendMoveSpoolReturnData(Job *job, int dataType, int rc, const string &text, int port, const string &host,
                            int final) {
    if (!job || host.empty() || port < 1 || port > 65535) {
        dprintfx(D_FULLDEBUG, "%s: Job %s names no command to return data to (host \"%s\", port %d): %s",
                 __PRETTY_FUNCTION__, job ? job->id().chars() : "", host.chars(), port, text.chars());
        return 0;
    }
    // Any nonzero final is stored as flag 1, so a caller passing 5 sends the same record as one
    // passing 1.
    return queue_return_data("sendMoveSpoolReturnData", host, port, 0, dataType, 156, rc, text,
                             final ? 1 : 0);
}
