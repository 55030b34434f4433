// Commands of users of another cluster: the forwarding (135, 142), the
// return path (136), the receiving end (142) and the sends that perform
// cancel, hold, priority, modify and checkpoint requests (see
// RemoteCommands.h).
#include "schedd/multicluster/RemoteCommands.h"

#include <pwd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/MoveJob.h"
#include "schedd/multicluster/RemoteLink.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The colon and blank are part of the prefix, so formats put the message number straight after
// "%s". Messages that pass the bare word "RemoteCmd" instead must write ": " themselves.
const char kPrefix[] = "RemoteCmd: ";

// Empty when the configuration has no local settings; callers use the result without testing it,
// so an empty name can end up in a record or a message.
string own_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// The name is copied before rel_ref because the cluster object may go away with that reference.
// The label given to local() and to rel_ref must be the same. Empty when there is no local
// cluster.
string own_cluster() {
    CvMCluster *c = CvMClusterDirectory::local("RemoteCommands");
    const string name = c ? c->name() : string();
    if (c) c->rel_ref("RemoteCommands");
    return name;
}

// Reads one element that must be a parameter record: the record, or null.
CmdParms *read_parms(CvStream &s) {
    s.decode();
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    // Any other kind of element is deallocated here, since the caller gets only null and could not
    // free it. The rest of the record is skipped in that case too, so the stream stands at a
    // record boundary when the refusal is written.
    CmdParms *p = dynamic_cast<CmdParms *>(e);
    if (!p) e->deallocate();
    s.skiprecord();
    return p;
}

// One int and the end of the record.
int reply(CvStream &s, int value) {
    // Turns the stream round to sending, so it may be called straight after a read. Nonzero only
    // when both the value and the end of the record went out.
    s.encode();
    return s.route(value) && s.endofrecord(true);
}

// Reads one int answer and the rest of its record.
int read_int(CvStream &s, int &value) {
    // Leaves the stream in decode mode. When 0 is returned, the caller must not use `value` as an
    // answer, whatever it holds.
    s.decode();
    if (!s.route(value)) return 0;
    s.skiprecord();
    return 1;
}

// Logs a text as "(TESSEL) <fn>: <text>".
void log_text(dflags_t flags, const char *fn, const string &text) {
    // The text goes in as an argument and not as the format, so a percent sign in a host or
    // cluster name does no harm. The text has to bring its own newline.
    dprintfx(flags, "(TESSEL) %s: %s", fn, text.chars());
}

// The answer of the cluster that performs a request (type 0, data 1, 135).
void answer_here(RemoteCmdParms *r, int rc, const string &text) {
    // Does nothing without a daemon or a record, so the give-up paths may pass a null from
    // remote(). The return data is addressed from the record, which must therefore still be alive:
    // callers answer first and free afterwards.
    if (LmDaemon::theLmDaemon && r) LmDaemon::theLmDaemon->sendCmdReturnData(r, 0, 1, 135, rc, text);
}

// The answer of the issuing cluster's outbound daemon (type 1, data 1, -9,
// -2).
void answer_outbound(RemoteCmdParms *r, const string &text) {
    // Used for failures found before the other cluster has taken the request. The result is fixed
    // at -2, so the text alone tells the user which failure it was. As with answer_here, the
    // record must outlive the call.
    if (LmDaemon::theLmDaemon && r) LmDaemon::theLmDaemon->sendCmdReturnData(r, 1, 1, -9, -2, text);
}

// For records with a single owner, which it destroys outright without regard to other references.
// The checkpoint send shares its record by reference count and uses rel_ref instead.
void free_parms(CmdParms *p) {
    if (p) p->deallocate();
}

}  // namespace

// ---- the records' carriers -------------------------------------------------------

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int code, CmdParms *parms)
    : OutboundTransAction(code, STREAM), _parms(parms) {
    // Takes the record over. The digest is made anew because the handlers change the record (user,
    // clusters, hosts) after checking the digest it arrived with. The command code is set first,
    // and anything changed after this constructor would go out under a digest made before the
    // change.
    if (_parms) {
        _parms->command_code = code;
        enCryptData(_parms, _parms->encrypted_data);
    }
}

// Frees the record only if it is still held here; after takeParms there is nothing left to free.
RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction() { free_parms(_parms); }

// Null when the record has been taken away or has no remote part. The reInit methods allow for
// that, while UserCmdOutboundTransaction::do_command relies on a record that has one.
RemoteCmdParms *RemoteParmsOutboundTransaction::remote() const {
    return _parms ? _parms->remote_cmd_parms : nullptr;
}

// Hands ownership to the caller. Clearing the member is what keeps the destructor from freeing a
// record that another transaction now carries.
CmdParms *RemoteParmsOutboundTransaction::takeParms() {
    CmdParms *p = _parms;
    _parms = nullptr;
    return p;
}

// ---- 135 ---------------------------------------------------------------------------------

int RemoteCmdInboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoteCmdInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ RemoteCmd\n");
    CvStream &s = *getStream();
    CmdParms *parms = read_parms(s);
    // The record must be whole: its digest is checked before anything of it
    // is taken.
    if (parms && (!parms->remote_cmd_parms || !cv_check_encrypted_data(parms))) {
        dprintfx(D_ALWAYS,
                 "(TESSEL)RemoteCmdInbound: The command parameters from %s do not match their digest.\n",
                 identity().peerHost().chars());
        // Clearing the pointer sends a record that fails the check down the same path as one that
        // could not be read, so both are answered -1 in one place.
        free_parms(parms);
        parms = nullptr;
    }
    if (!parms) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: Cannot receive command parameters.\n");
        if (!reply(s, -1))
            dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: Error sending ack to command process.\n");
        return 0;
    }
    dprintfx(D_TESSEL,
             "(TESSEL) RemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
             parms->sub_type());
    dprintfx(D_TESSEL, "(TESSEL)RemoteCmdInbound: send ack back to command process. ack = %d\n", 0);
    // The command gets its 0 before any inbound host is looked up. From here on a failure can
    // reach the user only as return data, which is why the steps below use answer_outbound and no
    // longer write to this stream. A lost ack is logged and the request still goes on.
    if (!reply(s, 0)) dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: Error sending ack to command process.\n");

    // Who asks and from where is what this daemon knows, not what the
    // command wrote.
    RemoteCmdParms *r = parms->remote_cmd_parms;
    parms->user_name = identity().userName();
    parms->uid = static_cast<int>(identity().uid());
    r->origusername = identity().userName();
    r->origcluster = own_cluster();
    // The performing cluster hands this host, together with origcluster, to sendReturnData when it
    // returns modify results and query errors. An answer therefore comes back through the daemon
    // that sent the request out.
    r->localoutboundschedd = own_host();
    dprintfx(D_TESSEL, "(TESSEL)RemoteCmdInbound: get remoteCluster = %s.\n", r->remotecluster.chars());

    SimpleVector<CvMachine *> list;
    string text;
    const int rc = getRemoteInboundScheddList(r->remotecluster, list, text);
    std::vector<string> hosts;
    // Only the names are kept, copied before the machines are released, because the list entries
    // may not be used after cv_release_machines. The order is kept too: index 0 is the host tried
    // first.
    for (int i = 0; i < list.size(); ++i) hosts.push_back(list[i]->name());
    cv_release_machines(list, fn);
    // Result 3, or result 0 with an empty list, gets this message. Any other nonzero result keeps
    // the text that getRemoteInboundScheddList was given to fill. Both kinds then meet in the next
    // test, so rc 0 with no hosts is answered as a failure as well.
    if (rc == 3 || (rc == 0 && hosts.empty())) {
        text.sprintf("%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\".\n",
                     "RemoteCmd", r->remotecluster.chars());
        log_text(D_ALWAYS, fn, text);
    }
    if (rc != 0 || hosts.empty()) {
        answer_outbound(r, text);
        free_parms(parms);
        return 0;
    }
    dprintfx(D_TESSEL, "(TESSEL)RemoteCmdInbound: got remote inboundScheddList = %s.\n",
             hosts.front().chars());
    // The transaction built next owns the record, and queueIt may delete that transaction at once.
    // Neither `parms` nor `r` may be used after that statement.
    dprintfx(D_TESSEL,
             "(TESSEL) RemoteCmdInboundTransaction::do_command: Create RemoteCmdOutboundTransaction to "
             "remote inbound Schedd.\n");
    (new RemoteCmdOutboundTransaction(parms, hosts, 0))->queueIt();
    return 0;
}

// ---- 142 sent ---------------------------------------------------------------------------

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms *parms, const std::vector<string> &hosts,
                                                           int index)
    : RemoteParmsOutboundTransaction(CODE, parms), hostIndex(index), inboundScheddList(hosts) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
}

// Works only on an object made with new, because it deletes itself when no queue can be had. After
// a return of 0 the caller must not touch the object again; both callers in this file ignore the
// result and let go of the pointer.
int RemoteCmdOutboundTransaction::queueIt() {
    RemoteCmdParms *r = remote();
    const string cluster = r ? r->remotecluster : string();
    // An index past the end gives no queue, so an empty list (0 < 0 is false) takes the same path
    // as a host for which no link queue exists.
    MachineQueue *q = hostIndex < int(inboundScheddList.size())
                          ? schedd_cluster_queue(cluster, inboundScheddList[size_t(hostIndex)])
                          : nullptr;
    if (q && q->enQueue(this)) return 1;
    if (!q) {
        string text;
        text.sprintf(
            "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
            kPrefix, cluster.chars());
        log_text(D_ALWAYS, "int RemoteCmdOutboundTransaction::queueIt()", text);
        // The answer has to come before the delete: `r` points into the record, which the
        // destructor frees.
        answer_outbound(r, text);
        delete this;
    }
    return 0;
}

int RemoteCmdOutboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoteCmdOutboundTransaction::do_command()";
    CvStream &s = *getStream();
    s.encode();
    // Failing to send the record, to end it or to read the ack leaves with status 0, so that the
    // exchange is tried again. Once an ack has been read the method returns 1 whatever its value,
    // since the other side has then decided.
    if (!_parms || !Element::route_encode(s, _parms)) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
        setStatus(0);
        return 0;
    }
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound: Error sending endofrecord.\n");
        setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!read_int(s, ack)) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
        setStatus(0);
        return 0;
    }
    // The acks come from ScheddRemoteCmdInboundTransaction: 0 the record was taken, 2 that host
    // does not receive commands from this cluster, -1 the record was unreadable or did not match
    // its digest. Anything except 0 and 2 is reported with the general text 2539-851.
    if (ack == 0) return 1;
    dprintfx(D_ALWAYS,
             "(TESSEL) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound "
             "Schedd.\n",
             ack);
    string text;
    if (ack == 2)
        text.sprintf(
            "%s: 2512-258 Remote Schedd %s is not configured as an inbound_hosts for this cluster.\n",
            "RemoteCmd", LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->myName() : "");
    else
        text.sprintf("%s2539-851 An error occurred processing the remote command in this cluster.\n",
                     kPrefix);
    log_text(D_ALWAYS, fn, text);
    // A refusal ends the request: the user is told and the remaining hosts of the list are not
    // tried. Only failed sends move on to another host, in reInit.
    answer_outbound(remote(), text);
    return 1;
}

int RemoteCmdOutboundTransaction::reInit(int) {
    static const char *const fn = "virtual int RemoteCmdOutboundTransaction::reInit(int)";
    // The count rises before the test, so the first maxRetries failures are tried again and the
    // next one gives up. With a limit of 2, failures one and two return REINIT_AGAIN, and the
    // third goes on below and logs "3 times".
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS,
             "(TESSEL)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d "
             "times. Giving up.\n",
             retryCount);
    // With two hosts, a give-up at index 0 passes on to index 1 (1 < 2); a give-up at index 1
    // finds no further host (2 < 2 is false) and the user is told. Each host is thus given its
    // turn once, in list order.
    if (hostIndex + 1 < int(inboundScheddList.size())) {
        // The next inbound host gets the record, on a transaction of its
        // own (this one ends with its queue).
        RemoteCmdOutboundTransaction *next =
            new RemoteCmdOutboundTransaction(takeParms(), inboundScheddList, hostIndex + 1);
        // The record now belongs to `next`, which may already have answered the user and deleted
        // itself. This object must neither answer nor look at the record any more, hence the
        // return straight away.
        next->queueIt();
        return REINIT_DROPPED;
    }
    string text;
    text.sprintf(
        "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
        kPrefix, remote() ? remote()->remotecluster.chars() : "");
    log_text(D_ALWAYS, fn, text);
    // The answer reads the record, so it is sent while this transaction still holds it.
    answer_outbound(remote(), text);
    return REINIT_DROP;
}

// ---- 136 -----------------------------------------------------------------------------------

int RemoteReturnInboundTransaction::commandFilter() {
    // 0 lets the command through and 1 refuses it. Return data is accepted from another cluster's
    // proven link or from a daemon of this cluster; a plain user is turned away, as this command
    // makes the daemon connect to a host and port that the sender names.
    if (!schedd_link_cluster(identity()).empty() || schedd_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS,
             "(TESSEL) RemoteReturnCmd from %s (%s) refused: neither another cluster's link nor a daemon "
             "of this cluster.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

int RemoteReturnInboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoteReturnInboundTransaction::do_command()";
    dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL) %s: Received RemoteReturnCmd.\n", fn);
    CvStream &s = *getStream();
    s.decode();
    Element *e = nullptr;
    // `e` is looked at again when this gives null: an element of another type, or one left over
    // from a failed decode, must still be deallocated.
    ReturnData *rd = Element::route_decode(s, e) ? dynamic_cast<ReturnData *>(e) : nullptr;
    if (!rd) {
        if (e) e->deallocate();
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot returnData object.\n", fn);
        s.skiprecord();
        // The acks here run the other way from those of 135 and 142: 1 means the return data was
        // taken, 0 that it could not be read.
        if (!reply(s, 0)) dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack = %d.\n", fn, 0);
        return 0;
    }
    s.skiprecord();
    // This reference keeps the object alive to the end of the method. The relay is queued with the
    // same object and may be finished with it before the fields are read again for the end of a
    // move.
    rd->get_ref(fn);
    dprintfx(D_TESSEL,
             "(TESSEL) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = "
             "%d flags = "
             "%d timestamp = %d\nmessages = %s\n",
             rd->_rc, rd->_desthostname.chars(), rd->_socketport, rd->_type, rd->_cmd, rd->_flags,
             rd->_timestamp, rd->_messages.chars());
    if (!reply(s, 1)) dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack %d.\n", fn, 1);
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending return data to host %s.\n", fn, rd->_desthostname.chars());
    // Without a host name, or with a port outside 1 to 65535, there is nobody to relay to. That
    // skips the relay alone: the end of a move below is still dealt with.
    if (rd->_desthostname.empty() || rd->_socketport < 1 || rd->_socketport > 65535) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Could not obtain machine object for host %s.\n", fn,
                 rd->_desthostname.chars());
    } else {
        RemoteReturnDataOutboundTransaction *tx = new RemoteReturnDataOutboundTransaction(rd);
        // The relay to the waiting command is tried four times.
        tx->setRetryLimit(3);
        cv_peer_queue("API", rd->_desthostname, rd->_socketport)->enQueue(tx);
    }
    // The other cluster took a moved job in, or could not: the daemon of
    // this cluster that holds it hears it (only an answer that came over
    // the link ends a move).
    MoveReturnData *moved = dynamic_cast<MoveReturnData *>(rd);
    // The tests run from left to right and the last one does the work: 144 is queued only for a
    // move answer (143, flag 1, of the move type) that came over a link. The message is logged
    // only when that queuing returned 0. The result goes on unchanged, so 0 tells the owning
    // daemon that the other cluster holds the job.
    if (rd->_cmd == 143 && rd->_flags == 1 && moved && !schedd_link_cluster(identity()).empty() &&
        !schedd_queue_moved_job_end(moved->scheddHost, moved->jobId, rd->_rc))
        dprintfx(D_ALWAYS, "(TESSEL) %s: Could not obtain machine object for host %s.\n", fn,
                 moved->scheddHost.chars());
    // Pairs with the get_ref above under the same label; `rd` and `moved` are the same object and
    // must not be used after this.
    rd->rel_ref(fn);
    return 0;
}

// ---- 142 received --------------------------------------------------------------------

namespace {

// Shared by the helpers below, which log under the method's name. It is also the label for the
// references they take on return data, so get_ref and rel_ref must both use it.
const char kDo[] = "virtual int ScheddRemoteCmdInboundTransaction::do_command()";

// Every entry of the list in this cluster's form.
void adjust_hosts(Vector<string> &hosts) {
    // Changes the entries in place, in the record itself, so it has to run before a send that
    // makes a digest over the record.
    for (int i = 0; i < hosts.size(); ++i) adjustHostName(hosts[i]);
}

// The host a request names, when it is a machine of this cluster.
int known_host(const string &host) {
    // The stanza is wanted only as proof that the machine exists, so the reference that came with
    // it is given back at once. An empty name counts as unknown without a lookup.
    if (host.empty()) return 0;
    CvStanza *m = CvConfigTree::find_stanza(host.chars(), CV_MACHINE);
    if (!m) return 0;
    m->rel_ref("ScheddRemoteCmdInbound");
    return 1;
}

// The query branches (the record is the query's from here on).
void dispatch_query(QueryParms *q) {
    // Every way out of this function must dispose of `q` exactly once: either a transaction takes
    // it or free_parms is called. The caller does nothing with the record after this call.
    RemoteCmdParms *r = q->remote_cmd_parms;
    LmDaemon *d = LmDaemon::theLmDaemon;
    adjust_hosts(q->host_list);
    // Only a job query (31) goes through the user list mapping; for the other queries the mapper
    // is not even called. A nonzero result ends the query before anything is sent.
    if (r->queryorigcmd == 31 && ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(q) != 0) {
        free_parms(q);
        return;
    }
    // Set before the header is built from the record and before a send takes it, so that both
    // carry this daemon's host.
    r->remoteinboundschedd = own_host();
    const string header = makeQueryDebugHeader(r);
    switch (r->queryorigcmd) {
        case 32:
            dprintfx(D_TESSEL,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending "
                     "QueryMachinesCmdOutboundTransaction to CM for status request.\n",
                     header.chars());
            d->queueNegotiator(new QueryMachinesCmdOutboundTransaction(q));
            return;
        case 18:
            dprintfx(D_TESSEL,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending "
                     "QueryClustersCmdOutboundTransaction to CM for status request.\n",
                     header.chars());
            d->queueNegotiator(new QueryClustersCmdOutboundTransaction(q));
            return;
        case 119:
            dprintfx(D_TESSEL,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending "
                     "QueryClassesCmdOutboundTransaction to CM.\n",
                     header.chars());
            d->queueNegotiator(new QueryClassesCmdOutboundTransaction(q));
            return;
        case 150:
            dprintfx(D_TESSEL,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryVqCmd: Sending "
                     "QueryVqCmdOutboundTransaction to CM for status request.\n",
                     header.chars());
            d->queueNegotiator(new QueryVqCmdOutboundTransaction(q));
            return;
        case 141:
        case 31: {
            // A copy, because the name is still needed to choose the queue after the record has
            // been given to a transaction.
            const string target = r->targethostname;
            // A summary is a job query with the QUERY_REMOTE flag. It is answered by this daemon
            // itself through cvqsProcess, with no other daemon asked; a 141 query never takes that
            // way, whatever its flags.
            const int summary = r->queryorigcmd == 31 && (q->query_flags & QueryParms::QUERY_REMOTE);
            if (summary) {
                string steps;
                // Jobs come first, then steps, each followed by a blank. A job "h.5" and a step
                // "h.6.0" give "h.5 h.6.0 ", and with both lists empty the text is empty.
                for (int i = 0; i < q->job_list.size(); ++i) steps += q->job_list[i] + " ";
                for (int i = 0; i < q->step_list.size(); ++i) steps += q->step_list[i] + " ";
                dprintfx(D_TESSEL,
                         "(TESSEL) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: cvq -s %s\n",
                         header.chars(), steps.chars());
                string output;
                const int rc = d->cvqsProcess(steps, r->remotecluster, output);
                dprintfx(D_TESSEL,
                         "(TESSEL)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send cvq -s output to the "
                         "local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                         r->orighostname.chars(), r->origsocketport, r->origcluster.chars());
                // The output travels as the message text of an ordinary answer and the result as
                // its code. The record is freed afterwards because the answer is addressed from
                // it.
                answer_here(r, rc, output);
                free_parms(q);
                return;
            }
            // A named host must be a machine of this cluster.
            if (!target.empty() && !known_host(target)) {
                // The return data is created for the kind of query asked. It is addressed by hand
                // here, and not through answer_here, which would send it as an answer to 135.
                ReturnData *rd = cv_new_query_return_data(r->queryorigcmd);
                rd->get_ref(kDo);
                string text;
                text.sprintf(
                    "%s:ScheddRemoteCmdInbound::do_command: %s: Host %s could not be found in cluster %s.\n",
                    header.chars(), r->queryorigcmd == 141 ? "QueryMClusterCmd" : "QueryJobsCmd",
                    target.chars(), r->remotecluster.chars());
                log_text(D_ALWAYS, kDo, text);
                rd->_flags = 1;
                rd->_rc = -3;
                // A job query keeps its own code, 31, while a 141 query is answered with -1 as its
                // command. Both carry result -3 for the unknown host.
                rd->_cmd = r->queryorigcmd == 31 ? 31 : -1;
                rd->_messages += text;
                rd->_desthostname = r->orighostname;
                rd->_socketport = r->origsocketport;
                d->sendReturnData(rd, r->origcluster, r->localoutboundschedd);
                // The reference is held across the send and dropped only after it. `q` goes last,
                // because `r` inside it supplied the cluster and the host for the return.
                rd->rel_ref(kDo);
                free_parms(q);
                return;
            }
            if (r->queryorigcmd == 141) {
                dprintfx(D_TESSEL,
                         "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending "
                         "QueryMClusterCmdOutboundTransaction to Schedd for status request.\n",
                         header.chars());
                // Without a named host this daemon queues the query to its own stream port, so the
                // local case runs through the same transaction as one for another machine.
                const string host = target.empty() ? own_host() : target;
                cv_peer_queue("Corv_schedd", host, d->netprocessStreamPort())
                    ->enQueue(new QueryMClusterCmdOutboundTransaction(q));
                return;
            }
            // Takes the record whichever queue it is put on below: the daemon of the named host,
            // already known to be a machine of this cluster, or the central manager when no host
            // was named.
            QueryRemoteJobOutboundTransaction *tx = new QueryRemoteJobOutboundTransaction(q);
            if (!target.empty()) {
                dprintfx(D_TESSEL,
                         "(TESSEL) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                         "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                         header.chars(), target.chars());
                cv_peer_queue("Corv_schedd", target, d->netprocessStreamPort())->enQueue(tx);
            } else {
                dprintfx(D_TESSEL,
                         "(TESSEL) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                         "QueryRemoteJobOutboundTransaction to CM.\n",
                         header.chars());
                d->queueNegotiator(tx);
            }
            return;
        }
        default:
            dprintfx(D_TESSEL, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
                     header.chars());
            // No send has taken the record on this path, so it is freed here.
            free_parms(q);
            return;
    }
}

// 1 when a send took the record.
int dispatch_ckpt(CmdParms *parms) {
    RemoteCmdParms *r = parms->remote_cmd_parms;
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for "
             "checkpoint request.\n");
    // Must come before the CkptCmdOutboundTransaction is made, as its constructor computes the
    // digest of the record.
    r->remoteinboundschedd = own_host();
    const string target = r->targethostname;
    // An empty host name and a name that is no machine of this cluster both fail here, and both
    // are answered -9 with the same text.
    if (known_host(target)) {
        dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
        CkptCmdOutboundTransaction *tx = new CkptCmdOutboundTransaction(parms);
        cv_peer_queue("Corv_schedd", target, LmDaemon::theLmDaemon->netprocessStreamPort())->enQueue(tx);
        // The send holds a reference of its own by now and will drop the record with it, so the
        // caller must not free it. On a return of 0 the record is still the caller's.
        return 1;
    }
    dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
    dprintfx(D_TESSEL,
             "(TESSEL)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to "
             "the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             r->orighostname.chars(), r->origsocketport, r->origcluster.chars());
    string text;
    text.sprintf("%s2539-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                 kPrefix, r->remotecluster.chars());
    log_text(D_ALWAYS, kDo, text);
    answer_here(r, -9, text);
    return 0;
}

}  // namespace

int ScheddRemoteCmdInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ ScheddRemoteCmd\n");
    CvStream &s = *getStream();
    // Until the ack of 0 further down, a problem is told to the sending daemon on this stream: -1
    // for a bad record, 2 for a refusal. After it, the result goes to the waiting command as
    // return data. Each branch of the switch at the end either gives the record to a send or frees
    // it.
    CmdParms *parms = read_parms(s);
    if (parms && (!parms->remote_cmd_parms || !cv_check_encrypted_data(parms))) {
        dprintfx(D_ALWAYS,
                 "(TESSEL)ScheddRemoteCmdInbound: The command parameters from %s do not match their "
                 "digest.\n",
                 identity().peerHost().chars());
        free_parms(parms);
        parms = nullptr;
    }
    if (!parms) {
        dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        if (!reply(s, -1))
            dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        return 0;
    }
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = "
             "%d\n",
             parms->sub_type());
    RemoteCmdParms *r = parms->remote_cmd_parms;
    // The issuing cluster is the one the link proved; a record that names
    // another is not taken.
    const string issuer = schedd_link_cluster(identity());
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's "
             "cluster %s.\n",
             issuer.chars());
    // amIInboundMachine is asked only once the link has proved a cluster and the record names the
    // same one. A record of cluster B arriving over the link of cluster A is refused, even if this
    // host receives commands from both.
    if (issuer.empty() || r->origcluster != issuer || !amIInboundMachine(issuer)) {
        if (!issuer.empty() && r->origcluster != issuer)
            dprintfx(D_ALWAYS,
                     "(TESSEL) ScheddRemoteCmdInbound: The link of cluster %s sent a command of cluster %s; "
                     "it is refused.\n",
                     issuer.chars(), r->origcluster.chars());
        dprintfx(
            D_ALWAYS,
            "(TESSEL) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command "
            "from cluster %s\n",
            own_host().chars(), issuer.empty() ? r->origcluster.chars() : issuer.chars());
        // The sender turns a 2 into message 2512-258 for the user and does not send again. The
        // result of this reply is not tested, as only freeing the record remains either way.
        reply(s, 2);
        free_parms(parms);
        return 0;
    }
    dprintfx(D_TESSEL, "(TESSEL)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
    if (!reply(s, 0))
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    // Runs for every kind of record and before the switch, so no branch can pass on a request
    // whose user was not mapped. The central manager and the other daemons see the record as the
    // mapper left it.
    if (RemoteCmdUserMapper(parms) != 0) {
        free_parms(parms);
        return 0;
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    switch (parms->sub_type()) {
        case CV_PRIO_PARMS:
            dprintfx(
                D_TESSEL,
                "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                "prio request.\n");
            // The constructor overwrites the record's command code, so 38 goes out in place of the
            // code it arrived with; cancel and hold likewise become 39 and 40.
            d->queueNegotiator(new UserCmdOutboundTransaction(38, parms));
            return 0;
        case CV_CANCEL_PARMS:
        case CV_HOLD_PARMS: {
            const int cancel = parms->sub_type() == CV_CANCEL_PARMS;
            // Cancel and hold records are separate types, each with a host list of its own, so the
            // cast has to follow sub_type. A new kind added to this case would need its own cast.
            adjust_hosts(cancel ? static_cast<CvCancelParms *>(parms)->host_list
                                : static_cast<CvHoldParms *>(parms)->host_list);
            // Needed on top of the mapping above because these records can also name users in a
            // list. It has to succeed before the send is made, since the digest is computed there.
            if (RemoteCmdUserListMapper(parms) != 0) {
                free_parms(parms);
                return 0;
            }
            dprintfx(
                D_TESSEL,
                "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                "%s request.\n",
                cancel ? "cancel" : "hold");
            d->queueNegotiator(new UserCmdOutboundTransaction(cancel ? 39 : 40, parms));
            return 0;
        }
        case CV_MODIFY_PARMS:
            dprintfx(
                D_TESSEL,
                "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM "
                "for modify request.\n");
            // The transaction frees the record in its destructor; the handler must not touch it
            // after this.
            d->queueNegotiator(new ModifyCmdOutboundTransaction(parms));
            return 0;
        case CV_CKPT_PARMS:
            // The checkpoint send holds its own reference on the record.
            if (!dispatch_ckpt(parms)) free_parms(parms);
            return 0;
        case CV_QUERY_PARMS:
            // The cast rests on the sub_type just tested, and the record belongs to dispatch_query
            // from here, on its error paths too.
            dispatch_query(static_cast<QueryParms *>(parms));
            return 0;
        default:
            dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n",
                     parms->sub_type());
            free_parms(parms);
            return 0;
    }
}

// ---- user commands to the central manager ----------------------------------------------

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int code, CmdParms *parms)
    : RemoteParmsOutboundTransaction(code, parms) {
    setDestination(CV_KIND_CM);
    // As for the other sends here, the built-in limit is switched off and reInit counts the
    // failures, because giving up has to send an answer as well.
    setRetryLimit(-1);
}

int UserCmdOutboundTransaction::do_command() {
    static const char *const fn = "virtual int UserCmdOutboundTransaction::do_command()";
    // Reset on each attempt, because the same object is used again after a failure and would
    // otherwise still carry the -1 of the attempt before.
    transaction_rc = 0;
    CvStream &s = *getStream();
    s.encode();
    // The chain stops at the first step that fails and keeps its message: no end of record is sent
    // after a failed encode, and no ack is awaited after a failed end. All three are handled
    // alike, with status 0 for another try.
    const char *failure = nullptr;
    int ack = 0;
    if (!_parms || !Element::route_encode(s, _parms))
        failure = "(TESSEL)UserCmdOutbound: Cannot send parameters to CM.\n";
    else if (!s.endofrecord(true))
        failure = "(TESSEL)UserCmdOutbound: Error sending endofrecord.\n";
    else if (!read_int(s, ack))
        failure =
            "(TESSEL)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n";
    if (failure) {
        transaction_rc = -1;
        dprintfx(D_ALWAYS, "%s", failure);
        setStatus(0);
        return 0;
    }
    // Used without a null test: the 142 handler turns away records without a remote part before it
    // makes this transaction. Any other creator has to keep to that.
    RemoteCmdParms *r = remote();
    dprintfx(D_TESSEL, "(TESSEL) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    dprintfx(D_TESSEL,
             "(TESSEL)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. "
             "OrigHostName = %s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             r->orighostname.chars(), r->origsocketport, r->origcluster.chars(), transaction_rc);
    string text;
    if (ack == 0) {
        text.sprintf("The remote command has been sent to the central manager in cluster %s.\n",
                     r->remotecluster.chars());
        log_text(D_TESSEL, fn, text);
        // The 1 here means that the central manager took the request, not that the cancel, hold or
        // priority change has been carried out.
        answer_here(r, 1, text);
    } else {
        // A refusal is answered as one, with the central manager's result
        // (a reply no central manager gives, as a plain refusal: 1 would
        // read as delivered).
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: The central manager in cluster %s refused the remote command of %s, result "
                 "%d.\n",
                 fn, r->remotecluster.chars(), _parms->user_name.chars(), ack);
        // Passes on negative results down to and including REPLY_UNCHANGED. Everything else
        // becomes REPLY_REFUSED: an ack of 5 does, and so does one below REPLY_UNCHANGED. `text`
        // is still empty, so the user's command gets the code alone.
        const int refused = ack < 0 && ack >= CmdParms::REPLY_UNCHANGED ? ack : CmdParms::REPLY_REFUSED;
        answer_here(r, refused, text);
    }
    // Accepted or refused, the central manager has answered, so the request is not sent again.
    return 1;
}

int UserCmdOutboundTransaction::reInit(int) {
    // Counts like the other sends: maxRetries failures are tried again and the one after that
    // gives up. There is no second central manager to move on to, so giving up answers the user at
    // once.
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "(TESSEL)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
             retryCount);
    string text;
    text.sprintf(
        "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kPrefix, remote() ? remote()->remotecluster.chars() : "");
    log_text(D_ALWAYS, "virtual int UserCmdOutboundTransaction::reInit(int)", text);
    // -9 tells that the request never got an answer from the central manager, as against a
    // refusal, which carries the manager's own code or REPLY_REFUSED.
    answer_here(remote(), -9, text);
    return REINIT_DROP;
}

// ---- modify ------------------------------------------------------------------------------

CmdRecordOutboundTransaction::CmdRecordOutboundTransaction(int code, int destination, CmdParms *p)
    : OutboundTransAction(code, STREAM), parms(p) {
    // Only stores the pointer. Who ends the record is left to the derived classes: the modify send
    // owns and frees it, the checkpoint send counts a reference.
    setDestination(destination);
    setRetryLimit(-1);  // reInit decides
}

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(CmdParms *p)
    : CmdRecordOutboundTransaction(35, CV_KIND_CM, p) {}

// Sole owner of the record, whether the request was answered or given up.
ModifyCmdOutboundTransaction::~ModifyCmdOutboundTransaction() { free_parms(parms); }

int ModifyCmdOutboundTransaction::do_command() {
    static const char *const fn = "virtual int ModifyCmdOutboundTransaction::do_command()";
    transaction_rc = 0;
    dprintfx(D_TESSEL, "(TESSEL)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    CvStream &s = *getStream();
    s.encode();
    CvModifyReply answer;
    // The last step of the chain uses the comma operator to turn the stream round to reading,
    // which happens only once the record and its end have gone out. The reply is a whole structure
    // here and not the single int that the other commands read.
    const char *failure = nullptr;
    if (!parms || !Element::route_encode(s, parms))
        failure = "(TESSEL)ModifyCmdOutbound: Cannot send parameters to CM.\n";
    else if (!s.endofrecord(true))
        failure = "(TESSEL)ModifyCmdOutbound: Error sending endofrecord.\n";
    else if ((s.decode(), !cv_read_modify_reply(s, answer)))
        failure =
            "(TESSEL)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n";
    if (failure) {
        transaction_rc = -1;
        dprintfx(D_ALWAYS, "%s", failure);
        setStatus(0);
        return 0;
    }
    dprintfx(D_TESSEL, "(TESSEL) ModifyCmdOutbound::do_command: Received ack = %d.\n", answer.rc);
    RemoteCmdParms *r = parms->remote_cmd_parms;
    ModifyReturnData *rd = new ModifyReturnData();
    rd->get_ref(fn);
    // Any nonzero result becomes -2 for the waiting command; the central manager's own codes
    // travel in the lists below. transaction_rc is thus 0 accepted, -1 nothing received (tried
    // again, not answered here), -2 refused.
    if (answer.rc != 0) transaction_rc = -2;
    rd->_flags = 1;
    rd->_rc = transaction_rc;
    rd->_desthostname = r->orighostname;
    rd->_socketport = r->origsocketport;
    if (transaction_rc == 0) {
        dprintfx(D_TESSEL,
                 "(TESSEL)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        string text;
        text.sprintf("The remote command has been sent to the central manager in cluster %s.\n",
                     r->remotecluster.chars());
        rd->_messages += text;
    } else {
        dprintfx(D_TESSEL,
                 "(TESSEL)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. "
                 "transaction_rc = %d\n",
                 transaction_rc);
        // A refusal carries the codes, step ids and messages from the reply, so the user's command
        // can report on single steps. The general text is left out in that case.
        rd->acks = answer.codes;
        rd->stepIds = answer.step_ids;
        rd->errorMessages = answer.messages;
    }
    if (LmDaemon::theLmDaemon)
        LmDaemon::theLmDaemon->sendReturnData(rd, r->origcluster, r->localoutboundschedd);
    // Ends the hold taken right after the object was made, once sendReturnData is done with it.
    rd->rel_ref(fn);
    return 1;
}

int ModifyCmdOutboundTransaction::reInit(int) {
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "(TESSEL)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
             retryCount);
    // A null here is tolerated all the way down: the message then has an empty cluster name and
    // answer_here sends nothing.
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    string text;
    text.sprintf(
        "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
        kPrefix, r ? r->remotecluster.chars() : "");
    log_text(D_ALWAYS, "virtual int ModifyCmdOutboundTransaction::reInit(int)", text);
    // Giving up is -1 here, where the user and checkpoint sends use -9, so it stays apart from the
    // -2 of a refusal.
    answer_here(r, -1, text);
    return REINIT_DROP;
}

// ---- checkpoint -------------------------------------------------------------------------

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CmdParms *p)
    : CmdRecordOutboundTransaction(94, CV_KIND_SCHEDD, p) {
    if (parms) {
        // The reference makes the record live as long as this transaction, through all its
        // attempts, and the destructor gives it back under the same label. The code is set before
        // the digest is made, and the record must not be changed after that.
        parms->get_ref("CkptCmdOutboundTransaction");
        parms->command_code = 94;
        enCryptData(parms, parms->encrypted_data);
    }
}

CkptCmdOutboundTransaction::~CkptCmdOutboundTransaction() {
    if (parms) parms->rel_ref("CkptCmdOutboundTransaction");
}

int CkptCmdOutboundTransaction::do_command() {
    static const char *const fn = "virtual int CkptCmdOutboundTransaction::do_command()";
    // Null when the record is absent or is not a checkpoint record. The log lines then use an
    // empty step and "UNKNOWN", and the send fails before anything is written.
    CkptParms *c = dynamic_cast<CkptParms *>(parms);
    const char *step = c ? c->step_id.chars() : "";
    transaction_rc = 0;
    dprintfx(D_TESSEL, "(TESSEL)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
             step, c ? c->typeName() : "UNKNOWN");
    CvStream &s = *getStream();
    s.encode();
    if (!c || !Element::route_encode(s, c)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                 step, errno);
        transaction_rc = -1;
        setStatus(0);
        return 0;
    }
    // Ending the record and reading the ack share one test and one message, so the log does not
    // tell which of the two failed. Both lead to another try.
    int ack = 0;
    if (!s.endofrecord(true) || !read_int(s, ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, "
                 "errno=%d.\n",
                 step, errno);
        transaction_rc = -1;
        setStatus(0);
        return 0;
    }
    dprintfx(D_TESSEL, "(TESSEL) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    // Only a record with flag 0 gets an answer; for any other value the send ends quietly. The
    // ack's value is logged and does not change the answer, whose 0 says that the order was
    // delivered, not that a checkpoint was taken.
    if (c->flag == 0) {
        RemoteCmdParms *r = c->remote_cmd_parms;
        dprintfx(D_TESSEL,
                 "(TESSEL)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local "
                 "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s, "
                 "transaction_return_code = %d\n",
                 r->orighostname.chars(), r->origsocketport, r->origcluster.chars(), transaction_rc);
        string text;
        text.sprintf("The remote command has been sent to the Schedd in cluster %s.\n",
                     r->remotecluster.chars());
        log_text(D_TESSEL, fn, text);
        answer_here(r, 0, text);
    }
    return 1;
}

int CkptCmdOutboundTransaction::reInit(int) {
    CkptParms *c = dynamic_cast<CkptParms *>(parms);
    const char *step = c ? c->step_id.chars() : "";
    dprintfx(D_ALWAYS, "(TESSEL)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
             step);
    // The failure is logged before this test, so each failed attempt leaves a line with its step,
    // unlike the other sends, which log in reInit only when they give up.
    if (++retryCount <= maxRetries) return REINIT_AGAIN;
    dprintfx(
        D_ALWAYS,
        "(TESSEL)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. "
        "Giving up.\n",
        step, retryCount);
    transaction_rc = -1;
    RemoteCmdParms *r = parms ? parms->remote_cmd_parms : nullptr;
    string text;
    text.sprintf(
        "%s: 2512-839 Request to checkpoint job step %s failed because the checkpoint order cannot be sent "
        "to the %s on node %s.\n",
        "CkptCmd", step, "Schedd", r ? r->remoteinboundschedd.chars() : "");
    log_text(D_ALWAYS, "virtual int CkptCmdOutboundTransaction::reInit(int)", text);
    // Sent whatever the record's flag is, unlike the answer after a delivery. With a null `r`
    // nothing is sent.
    answer_here(r, -9, text);
    return REINIT_DROP;
}
