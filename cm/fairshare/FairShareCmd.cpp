// Fair-share data, orders and query (see FairShareCmd.h for the exchanges).
#include "cm/fairshare/FairShareCmd.h"
#include "cm/tx/NegotiatorCmd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// The negotiator's global table (null before the process object exists).
cmFairShareHashtable *global_table() { return cm::thecm ? cm::thecm->_fair_share_table : nullptr; }

// Name of the machine object of a connection, else the peer's host.
string peer_machine_name(TransAction *tx) {
    // A connection without a machine object, or with a nameless one, falls back to the host name
    // from the peer's identity. In the usage report this name is also the one receiveNewData gets
    // for the sender, so it is more than log text.
    Machine *m = tx->getMachine();
    if (m && !m->name().empty()) return m->name();
    return tx->identity().peerHost();
}

// The security identity of the requester, for the log.
string security_id(const CvIdentity &id) {
    // The form is name(uid n)@host: user "ann" with uid 501 on host "n1" gives "ann(uid 501)@n1".
    string s;
    s.sprintf("%s(uid %d)@%s", id.userName().chars(), static_cast<int>(id.uid()), id.peerHost().chars());
    return s;
}

// Also 0 while no cluster configuration is loaded, so queries and orders are then answered with
// -39 instead of reaching the fair-share table.
int backfill_in_use() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl && cl->scheduler_type() == CV_SCHED_BACKFILL;
}

// With no cluster configuration the default scheduler is named. This agrees with backfill_in_use,
// which returns 0 in the same case, so the refusal of an order has a name to print.
const char *scheduler_type_name() {
    CvCluster *cl = CvConfigTree::cluster();
    switch (cl ? cl->scheduler_type() : CV_SCHED_DEFAULT) {
        case CV_SCHED_BACKFILL:
            return "BACKFILL";
        case CV_SCHED_API:
            return "API";
        default:
            return "CV_DEFAULT";
    }
}

// Used for log text only. Any value other than RESTORE gives the name at index 0, so a new kind of
// order would be logged under that name until it gets a branch here.
const char *order_name(int order) {
    return order == FairShare::RESTORE ? FairShare::fair_share_orders[1] : FairShare::fair_share_orders[0];
}

// Passes over a request record the handler will not read (a refusal
// answered before the request), so that the connection stays in step.
void skip_request(CvStream &s) {
    // The stream has to be turned to reading before the record can be passed over. Callers turn it
    // back with encode before they answer.
    s.decode();
    s.skiprecord();
}

}  // namespace

// Closes the query's reply with 1 for an administrator and 0 for anyone else, then ends the
// record. It returns 0 if either step failed and leaves it to the caller to set the transaction's
// status.
int fair_share_send_ending_integer(TransAction *tx, CvStream &s) {
    s.encode();
    ElementInt flag(tx->isCorvaneAdministrator() ? 1 : 0);
    int ok = flag.route(s);
    if (!ok) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    // The record is ended even when the integer could not be routed. An end of record that
    // succeeds does not hide the earlier failure, because ok is only ever lowered here.
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        ok = 0;
    }
    return ok;
}

// ---- 153 -------------------------------------------------------------------

SendFairShareDataInboundTransaction::SendFairShareDataInboundTransaction(CvStream *s, Machine *m)
    : InboundTransAction(s, m), _table(nullptr) {}

// The transaction owns the received table up to this point, also after receiveNewData has been
// given the pointer. After a refused request the pointer is still null and the delete does
// nothing.
SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() { delete _table; }

// The decision rests on the connection's identity and not on the machine name, which do_command
// uses for the log and the merge.
int SendFairShareDataInboundTransaction::mayReportUsage(const CvIdentity &peer) {
    return cm_peer_is_daemon(peer);
}

// Reads a table name and then a table from a daemon, acknowledges them, and merges the table
// afterwards. The ack is -1 for a refused or unreadable report, 0 when fair share is off, and the
// configured interval otherwise.
int SendFairShareDataInboundTransaction::do_command() {
    static const char *const me = __PRETTY_FUNCTION__;
    CvStream &s = *getStream();
    _machine_name = peer_machine_name(this);
    dprintfx(D_PERF | D_ALWAYS, "@@@ sendFairShareData machine %s\n", _machine_name.chars());

    if (!mayReportUsage(identity())) {
        // Only daemons report usage: a user could otherwise wipe the usage
        // recorded for a machine's users.
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: %s: Data from %s is rejected: %s is not a Corvane daemon or administrator.\n",
            me, _machine_name.chars(), userName().chars());
        // The unread report is consumed before the answer is written. The refusal uses the same -1
        // as a failed transfer, so the sender cannot tell the two apart by the ack alone.
        skip_request(s);
        int refused = -1;
        s.encode();
        if (!s.route(refused) || !s.endofrecord(true)) setStatus(0);
        return status();
    }

    // The ack is settled before anything is read and later changed only by a failed transfer. With
    // fair share on and an interval of 30 the daemon gets 30; with it off the data are still read,
    // and the answer is 0.
    int ack = FairShare::isOn ? FairShare::fair_share_interval : 0;
    string received_name;
    s.decode();
    // The result is kept because the table follows the name in the same record: without the name,
    // the table is not read at all and the transfer counts as failed.
    int got_name = s.route(received_name);
    if (got_name) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
                     static_cast<long>(CV_FAIR_SHARE_TABLE_NAME), me);
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), "table_name", static_cast<long>(CV_FAIR_SHARE_TABLE_NAME), me);
    }
    // The prefix marks this process's copy in the log: a table sent as "T1" is held here as
    // "CM::T1". The messages below print the name as it was received.
    string table_name = string("CM::") + received_name;
    _table = new FairShareHashtable(table_name.chars());
    int received = got_name && _table->routeFastPath(s, "SendFairShareDataInboundTransaction");
    if (!received) {
        ack = -1;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", me,
                 received_name.chars(), _machine_name.chars());
        // Back in step with the peer (a failed read leaves the stream
        // unusable until the record is passed), so that the ack goes out.
        s.skiprecord();
    }

    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", me, ack, _machine_name.chars());
    // The ack goes out before the merge, so it tells the daemon that its data arrived, not that
    // they were merged. A failed send sets the status to 0 but does not stop the merge of data
    // received in full.
    s.encode();
    if (!s.route(ack) || !s.endofrecord(true)) setStatus(0);

    if (!received) {
        // A cut transfer would be taken as the daemon's whole contribution
        // and replace the usage it reported before.
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The partial data in %s from %s are not merged.\n", me,
                 received_name.chars(), _machine_name.chars());
    } else if (FairShare::isOn) {
        // The table pointer is null before the process object exists; the received data are then
        // dropped with the transaction, without a message.
        cmFairShareHashtable *global = global_table();
        if (global) global->receiveNewData(_machine_name, _table, "SendFairShareDataInboundTransaction");
    } else {
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n", me,
            received_name.chars(), _machine_name.chars());
    }
    return status();
}

// ---- 154 -------------------------------------------------------------------

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m),
      _query_flags(0),
      _users(0, 5),
      _groups(0, 5),
      current_time(static_cast<long>(time(nullptr))),
      fair_share_total_shares(FairShare::fair_share_total_shares),
      fair_share_interval(FairShare::fair_share_interval),
      number_of_entries(0),
      entry_names(0, 5),
      entry_types(0, 5),
      allocated_shares(0, 5),
      used_shares(0, 5),
      used_vq_shares(0, 5) {}

namespace {
// One vector of the query's reply, logged as sent or as failed.
int send_reply_vector(CvStream &s, GenericVector &v, const char *name) {
    // The stream must already be encoding. A result of 0 makes the caller's chain of sends stop at
    // this vector.
    if (!v.route(s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", name);
        return 0;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", name);
    return 1;
}
}  // namespace

// Answers a query in one record. number_of_entries serves as both count and error code: a negative
// value means that only the ending integer follows, while zero or more is followed by the time,
// two settings, five vectors and the ending integer.
int QueryFairShareInboundTransaction::do_command() {
    CvStream &s = *getStream();
    string from = peer_machine_name(this);
    dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: Got QueryFairShareCmd from %s\n", from.chars());
    dprintfx(D_PERF, "@@@ QueryFairShare\n");

    {
        // The decoded object lives only in this block. What the query needs is copied into members
        // before the delete, since the lookup further down works from those members.
        QueryParms *q = new QueryParms(CmdParms::CMD_FROM_COMMAND);
        Element *target = q;
        s.decode();
        if (Element::route_decode(s, target)) {
            _query_flags = q->query_flags;
            _users = q->user_list;
            _groups = q->group_list;
        } else {
            // Passes what is left of a record that could not be decoded, so that the reply starts
            // with the stream in step.
            s.skiprecord();
        }
        delete q;
    }

    // The flag applies to this reply alone. Every return below sets it back to 0, and a new exit
    // path must do the same, or the flag stays set on the stream.
    s.set_route_flag(COMMAND_WORD);
    s.encode();

    int admin = isCorvaneAdministrator();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isCVadmin=%s, securityId=%s\n",
             userName().chars(), admin ? "true" : "false", security_id(identity()).chars());
    // Permission is tested first, so a user without it gets -41 whatever the scheduler or the
    // fair-share setting. If no test fails, number_of_entries keeps the 0 from the constructor,
    // and that 0 is what opens the lookup below.
    if (!admin) {
        number_of_entries = -41;
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Corvane administrator.\n",
            userName().chars());
    } else if (!backfill_in_use()) {
        number_of_entries = -39;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
    } else if (!FairShare::isOn) {
        number_of_entries = -40;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
    }

    cmFairShareHashtable *table = global_table();
    // Without a global table the count stays 0 and the vectors stay empty, and the query is
    // answered as a success with no entries.
    if (number_of_entries == 0 && table) {
        // QUERY_ALL takes precedence: if it is set together with the user or group flag, the name
        // lists are not used.
        if (_query_flags & QueryParms::QUERY_ALL) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            number_of_entries =
                table->getQueryData(entry_names, entry_types, allocated_shares, used_shares, used_vq_shares);
        } else {
            // The user and group flags decide only what is logged here. Both lists go to
            // getQueryData in either case, so an unset flag does not keep its list out of the
            // lookup.
            if (_query_flags & QueryParms::QUERY_USER)
                dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                         _users.size());
            if (_query_flags & QueryParms::QUERY_GROUP)
                dprintfx(D_FAIRSHARE,
                         "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                         _groups.size());
            number_of_entries = table->getQueryData(_users, _groups, entry_names, entry_types,
                                                    allocated_shares, used_shares, used_vq_shares);
        }
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n",
             number_of_entries);

    // The count or error code goes first because it tells the reader how much follows.
    if (!s.route(number_of_entries)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
        s.set_route_flag(0);
        setStatus(0);
        return 0;
    }
    // A refused query is complete after this: a requester who is not an administrator receives
    // -41, then 0 as the ending integer, then the end of the record.
    if (number_of_entries < 0) {
        if (!fair_share_send_ending_integer(this, s)) setStatus(0);
        s.set_route_flag(0);
        return status();
    }

    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
    // The time goes out as an int, through a local copy, while the log text below is made from the
    // long member.
    int now = static_cast<int>(current_time);
    int ok = 1;
    // From here on ok carries the first failure forward: once a send fails, the later sends and
    // their success messages are skipped. The order of the sends is the order in which the
    // requester has to read them, so a change here needs the same change there.
    if (ok && !(ok = s.route(now)))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
    else if (ok && dprintf_flag_is_set(D_FAIRSHARE)) {
        string when = fair_share_time_text(current_time);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", now, when.chars());
    }
    if (ok && !(ok = s.route(fair_share_total_shares)))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_total_shares\n");
    else if (ok)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n",
                 fair_share_total_shares);
    if (ok && !(ok = s.route(fair_share_interval)))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_interval\n");
    else if (ok)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n",
                 fair_share_interval);
    ok = ok && send_reply_vector(s, entry_names, "entry_names");
    ok = ok && send_reply_vector(s, entry_types, "entry_types");
    ok = ok && send_reply_vector(s, allocated_shares, "allocated_shares");
    ok = ok && send_reply_vector(s, used_shares, "used_shares");
    ok = ok && send_reply_vector(s, used_vq_shares, "used_vq_shares");
    // After a failed send neither the ending integer nor the end of the record is attempted. The
    // reply is broken off and the status is set to 0.
    if (!ok) {
        s.set_route_flag(0);
        setStatus(0);
        return 0;
    }
    if (!fair_share_send_ending_integer(this, s)) setStatus(0);
    s.set_route_flag(0);
    return status();
}

// ---- 155 served --------------------------------------------------------------

FairShareOrderInboundTransaction::FairShareOrderInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m), _request(nullptr) {}

// The tap does nothing unless a cycle has been requested, and it copes with a missing process
// object, so refused orders may pass through here as well. For those refused before the decode,
// _request is still null.
FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
    cm::tapNegotiatorThread();
    delete _request;
}

// Each path through do_command calls this exactly once, after the request record has been read or
// skipped. A failed send changes the transaction's status, not the outcome of the order.
void FairShareOrderInboundTransaction::reply(int result) {
    CvStream &s = *getStream();
    s.encode();
    if (!s.route(result) || !s.endofrecord(true)) setStatus(0);
}

// The tests run from permission to scheduler to fair-share setting, and the request is decoded
// only when all three pass. The result of save or resetOrRestore is then sent back as the reply.
int FairShareOrderInboundTransaction::do_command() {
    CvStream &s = *getStream();
    dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(D_PERF, "@@@ FairShareOrder\n");

    int admin = isCorvaneAdministrator();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isCVadmin=%s, securityId=%s\n",
             userName().chars(), admin ? "true" : "false", security_id(identity()).chars());
    // Every order, SAVE to a path of the requester's choice above all, is
    // an administrator's: the connection's authenticated identity decides.
    if (!admin) {
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Corvane administrator.\n",
            userName().chars());
        // The request is still unread at each of the three refusals, so each passes over the
        // record before it replies.
        skip_request(s);
        reply(-41);
        return status();
    }
    if (!backfill_in_use()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not "
                 "support the "
                 "%s scheduler.\n",
                 scheduler_type_name());
        skip_request(s);
        reply(-39);
        return status();
    }
    if (!FairShare::isOn) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned "
                 "on.\n");
        skip_request(s);
        reply(-40);
        return status();
    }

    s.decode();
    // The member keeps the request for save and resetOrRestore, which read it from there; the
    // destructor deletes it on every path.
    _request = new CvFairShareParms();
    Element *target = _request;
    if (!Element::route_decode(s, target)) {
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
        s.skiprecord();
        reply(-6);
        return status();
    }
    _request->printData("FairShareOrderCmd");

    cmFairShareHashtable *table = global_table();
    int result;
    if (!table) {
        // The same -38 is used by resetOrRestore when a job queue daemon is down, none is known,
        // or the restore order cannot be queued.
        result = -38;
    } else if (_request->operation == CvFairShareParms::SAVE) {
        result = save(table);
    } else if (_request->operation == CvFairShareParms::RESET_OR_RESTORE) {
        result = resetOrRestore(table);
    } else {
        // Answering 0 would tell the administrator that something was done.
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Unknown fair share operation %d.\n",
            _request->operation);
        result = -6;
    }
    // For a reset or restore, 0 is sent once the orders have been handed to the queue. The
    // daemons' own answers come later, in the outbound transactions, and do not reach this
    // requester.
    reply(result);
    return status();
}

// Writes the global table to the path in savefile. savedir is only tested for being filled in and
// is not joined to the name, so savefile has to arrive as the complete path.
int FairShareOrderInboundTransaction::save(cmFairShareHashtable *table) {
    if (_request->savedir.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
        return -43;
    }
    if (_request->savefile.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
        return -43;
    }
    const char *file = _request->savefile.chars();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", file);
    int err = 0;
    // All failures give the requester the same -43; the cause, with errno where it applies, is
    // found only in the log.
    switch (table->saveToPath(file, &err)) {
        case cmFairShareHashtable::SAVE_OK:
            return 0;
        case cmFairShareHashtable::SAVE_OPEN_FAILED:
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for "
                     "write, errno=%d\n",
                     file, err);
            return -43;
        case cmFairShareHashtable::SAVE_LINK_REFUSED:
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s is a symbolic link, "
                     "which is not "
                     "followed.\n",
                     file);
            return -43;
        default:
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, "
                     "errno=%d\n",
                     file, err);
            return -43;
    }
}

namespace {

// Queues one order for a machine's job queue daemon; the transaction is
// released here when the queue did not take it. 1 queued.
int queue_order(cmMachine *m, FairShareOrderOutboundTransaction *tx) {
    const char *tag = "FairShareOrderInboundTransaction::queue_order";
    // This reference keeps the transaction alive across the call, because the message below still
    // reads its order and machine name. If the queue kept no reference of its own, the release at
    // the end destroys the transaction and, with it, any restored table it carries.
    tx->get_ref(tag);
    // The inner name is a replaceable hook. While it is not set, the order counts as not queued.
    int queued = cmFairShareSchedds::queue_order ? cmFairShareSchedds::queue_order(m, tx) : 0;
    if (!queued)
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: The %s order could not be queued for Schedd %s.\n",
                 order_name(tx->order()), tx->machineName().chars());
    tx->rel_ref(tag);
    return queued;
}

// Gives back the references held on the listed machines. The emptied vector makes a second call
// harmless. Every return of resetOrRestore that can leave machines in the list has to come through
// here.
void release_machines(Vector<cmMachine *> &up) {
    for (int i = 0; i < up.size(); ++i) up[i]->rel_ref("cmFairShareHashtable::checkSchedds");
    up.resize(0);
}

}  // namespace

// An empty savefile means reset, a filled one means restore from that file. Both need the full set
// of known job queue daemons up, since each of them has to be given an order.
int FairShareOrderInboundTransaction::resetOrRestore(cmFairShareHashtable *table) {
    const char *me = "FairShareOrderCmd";
    Vector<cmMachine *> up(0, 5);
    Vector<string> down(0, 5);
    int ndown = table->checkSchedds(up, down);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", me,
             up.size(), ndown);
    // One machine down is enough to refuse: with three up and one down the answer is -38, and
    // neither the global table nor any daemon has been changed.
    if (ndown > 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The "
                 "request can't "
                 "be processed.\n",
                 ndown);
        release_machines(up);
        return -38;
    }
    // No job queue daemon has sent its data yet: any that is up keeps the
    // data as well, so that a table saved before is restored at once.
    if (up.size() == 0 && cmFairShareSchedds::schedds_up) {
        // The hook fills the same vector, so its machines are released by the same calls and under
        // the same tag as those from checkSchedds.
        cmFairShareSchedds::schedds_up(up);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: No Schedd has sent its data yet; %d Schedd machines are up.\n",
                 me, up.size());
    }
    if (up.size() == 0) {
        // Nothing was done: a success code would mislead the administrator.
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The "
                 "request "
                 "can't be processed.\n");
        return -38;
    }

    if (_request->savefile.empty()) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
        // For a reset the global records go at once, before any daemon has answered, unlike a
        // restore, where they stay until the data are accepted.
        table->clear(me);
        for (int i = 0; i < up.size(); ++i) {
            const string &name = up[i]->name();
            if (queue_order(up[i],
                            new FairShareOrderOutboundTransaction(FairShare::RESET, nullptr, name, table)))
                dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n", me,
                         name.chars());
        }
        release_machines(up);
        return 0;
    }

    const char *file = _request->savefile.chars();
    // The file is opened and read in full before any order is queued, so a missing or unreadable
    // file ends the request with -42 and leaves the table and the daemons as they were.
    FILE *fp = fopen(file, "r");
    if (!fp) {
        // errno is saved first because the logging call may change it.
        int err = errno;
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, "
                 "errno=%d\n",
                 file, err);
        release_machines(up);
        return -42;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", file);
    string restored_name = string("FairShareHashtableWithDataRestoredFrom") + _request->savefile;
    // The data are read into a separate table, not into the global one. It belongs to this method
    // until it is handed to the RESTORE transaction.
    FairShareHashtable *restored = table->restoreFromFile(fp, restored_name);
    fclose(fp);
    if (!restored) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                 file);
        release_machines(up);
        return -42;
    }
    // The global table keeps its records until the daemon that takes the
    // restored data accepts them (FairShareOrderOutboundTransaction).
    const string &first = up[0]->name();
    // The new transaction takes over the restored table and deletes it in its destructor, so there
    // is no delete here even when queueing fails. The restore is queued before the resets: if it
    // fails, no other daemon has been told to drop its data.
    if (!queue_order(up[0],
                     new FairShareOrderOutboundTransaction(FairShare::RESTORE, restored, first, table))) {
        release_machines(up);
        return -38;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESTORE order has been sent to Schedd %s\n", me, first.chars());
    // The first machine has the restored data, so the loop starts at 1. With three machines up,
    // number 0 gets RESTORE and numbers 1 and 2 get RESET, which keeps old usage on the others
    // from being added to the restored usage.
    for (int i = 1; i < up.size(); ++i) {
        const string &name = up[i]->name();
        if (queue_order(up[i], new FairShareOrderOutboundTransaction(FairShare::RESET, nullptr, name, table)))
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n", me,
                     name.chars());
    }
    release_machines(up);
    return 0;
}

// ---- 155 sent ----------------------------------------------------------------

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order, FairShareHashtable *table,
                                                                     const string &machine,
                                                                     cmFairShareHashtable *global)
    : OutboundTransAction(155, STREAM),
      _order(order),
      _table(table),
      _machine(machine),
      _global(global),
      _ack(-1) {
    setDestination(CV_KIND_SCHEDD);
}

// The restored table lives as long as the transaction; for a RESET it is null. The global table is
// only borrowed and has to outlive the transaction.
FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() { delete _table; }

// Sends the order number, followed for a RESTORE by the table's name and contents, and then waits
// for the daemon's ack. A failure in transmission sets the status to 0 and returns with _ack still
// at -1.
int FairShareOrderOutboundTransaction::do_command() {
    static const char *const me = "FairShareOrderOutboundTransaction::do_command";
    CvStream &s = *getStream();
    const char *name = order_name(_order);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", me, name,
             _machine.chars());
    s.encode();
    int order = _order;
    if (!s.route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", me,
                 name, _machine.chars());
        setStatus(0);
        return 0;
    }
    if (_order == FairShare::RESTORE) {
        string table_name = _table ? _table->name() : string("");
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", me, table_name.chars(),
                 _machine.chars());
        int ok = s.route(table_name);
        if (ok) {
            if (dprintf_flag_is_set(D_XDR))
                dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
                         static_cast<long>(CV_FAIR_SHARE_TABLE_NAME), me);
        } else {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                     dprintf_command(), "table_name", static_cast<long>(CV_FAIR_SHARE_TABLE_NAME), me);
        }
        // A RESTORE without a table fails here, after its empty name was routed but before the
        // record is ended. The test order matters, since the table is reached only if the name
        // went out and the pointer is set.
        if (!ok || !_table || !_table->routeFastPath(s, nullptr)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", me,
                     table_name.chars(), _machine.chars());
            setStatus(0);
            return 0;
        }
    }
    // The request has to be completed before the stream is turned to reading, or the wait for the
    // ack would be for an answer to an unfinished record.
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", me, _machine.chars());
        setStatus(0);
        return 0;
    }
    s.decode();
    int ack = -1;
    // The ack counts only if the rest of its record can be passed too; otherwise _ack keeps its
    // -1.
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", me,
                 _machine.chars());
        setStatus(0);
        return 0;
    }
    _ack = ack;
    // Here 0 alone means accepted, unlike the usage report's ack, where a positive interval is a
    // normal answer. A refusal such as -1 is kept in _ack, leaves the transmission status alone
    // and does not touch the global table.
    if (ack != 0) return status();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", me, name, _machine.chars());
    // A RESET needs no work at this point, because resetOrRestore has already cleared the global
    // table or left the change to the RESTORE sent to another daemon.
    if (_order == FairShare::RESTORE && _global && _table) {
        // Only now, with the restored data accepted, does the global table
        // give up its records for them.
        _global->applyRestoredData(_machine, _table, "FairShareOrderOutboundTransaction");
    }
    return status();
}
