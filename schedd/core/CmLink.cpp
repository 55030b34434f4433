// The central-manager link of the job queue daemon (see CmLink.h): who may
// send the central manager's orders, the periodic report with its
// fair-share answer, resets, CM_Notify, the time-out report to the master,
// the held negotiator queues and the send-all-jobs answer.
#include "schedd/core/CmLink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Semaphore.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The numeric addresses a host name resolves to ("" when it does not).
std::set<std::string> addresses_of(const std::string &host) {
    std::set<std::string> out;
    if (host.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type; asking
    // for streams gives one entry per address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // A failed lookup gives the same empty set as an empty name, so a caller that tests for
    // membership simply finds no match.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo *a = res; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        // NI_NUMERICHOST prints the address itself without a reverse lookup, so the text can be
        // compared with a peer's numeric address. An address that cannot be printed is left out.
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.insert(text);
    }
    freeaddrinfo(res);
    return out;
}

int is_loopback(const std::string &addr) {
    if (addr == "::1") return 1;
    if (addr.rfind("127.", 0) == 0) return 1;
    if (addr.rfind("::ffff:127.", 0) == 0) return 1;
    return 0;
}

// Resolutions are kept a short while: the filter runs for every order.
struct ResolveCache {
    // Guards `entries`. It is not held while a name is being resolved, so a slow name server does
    // not stop threads whose answer is already cached.
    std::mutex m;
    struct Entry {
        std::set<std::string> addrs;
        // The time just before the lookup began, so the 30 seconds include the lookup itself.
        time_t when = 0;
    };
    std::map<std::string, Entry> entries;
    std::set<std::string> get(const std::string &host) {
        time_t now = time(nullptr);
        {
            std::lock_guard<std::mutex> g(m);
            auto it = entries.find(host);
            // The set is copied out before the guard is released. Empty results are cached too: a
            // name that could not be resolved is not tried again for 30 seconds.
            if (it != entries.end() && now - it->second.when < 30) return it->second.addrs;
        }
        // Two threads that miss at the same time both resolve the name, and the later one's result
        // stays in the map.
        std::set<std::string> a = addresses_of(host);
        std::lock_guard<std::mutex> g(m);
        // Bounds the map in the simplest way: with 65 names stored, the next store drops them all
        // and starts again with one. Callers hold copies, so clearing does not disturb them.
        if (entries.size() > 64) entries.clear();
        entries[host] = Entry{a, now};
        return a;
    }
};

ResolveCache &resolve_cache() {
    // The cache is allocated once and never destroyed, so threads that are still running at
    // process exit do not meet a dead map or mutex.
    static ResolveCache *c = new ResolveCache();
    return *c;
}

// The configured host name wins; the system's name serves when there is no configuration or it
// names no host.
std::string own_host_name() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    if (ls && !ls->host_name().empty()) return ls->host_name().chars();
    char buf[256] = "";
    // The buffer is zeroed and its last byte is kept from gethostname, so even a truncated name
    // ends in a null byte.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// 1 when the address is one of this machine's.
int address_is_local(const std::string &addr) {
    if (is_loopback(addr)) return 1;
    std::set<std::string> own = resolve_cache().get(own_host_name());
    return own.count(addr) ? 1 : 0;
}

// Sends the integer 1 as a record of its own and leaves the outcome in the transaction's status. A
// failure is only logged: the callers carry on with their work.
void send_ack(TransAction *tx, const char *fn) {
    CvStream *s = tx->getStream();
    s->encode();
    int one = 1;
    int rc = s->route(one);
    if (rc) rc = s->endofrecord(true);
    tx->setStatus(rc ? 1 : 0);
    // The machine may be null, in which case the log names the host from the connection's
    // identity.
    Machine *m = tx->getMachine();
    if (rc <= 0)
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", fn,
                 m ? m->name().chars() : tx->identity().peerHost().chars());
}

// Only writes the reason to the log; the filter that calls it must still return non-zero to turn
// the order away.
void refuse(TransAction *tx, const char *why) {
    const CvIdentity &who = tx->identity();
    dprintfx(D_ALWAYS, "Transaction %d from %s (%s) refused: %s.\n", tx->transactionCode(),
             who.userName().chars(), who.peerAddress().chars(), why);
}

// The string from param() is released here with delete[]. A missing or empty keyword gives `dflt`,
// but text that is no number gives atoi's 0, so callers that need a positive value must check for
// it.
int param_int(const char *keyword, int dflt) {
    char *v = CvConfigTree::param(keyword);
    int n = dflt;
    if (v && *v) n = atoi(v);
    delete[] v;
    return n;
}

}  // namespace

// ---- who may send what ----------------------------------------------------------

int schedd_peer_is_daemon(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    return peer.isCorvaneAdministrator() || schedd_peer_is_daemon_account(peer);
}

CvMCluster *schedd_proven_cluster(const CvIdentity &peer) {
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (!cl || !cl->multicluster_enabled()) return nullptr;
    // The reference that comes with the cluster passes to the caller, who must give it back with
    // rel_ref.
    return cl->getRemoteCluster(peer);
}

int schedd_peer_is_daemon_account(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    if (peer.uid() == 0) return 1;
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d && peer.uid() == d->processUid()) return 1;
    char *daemon_user = CvConfigTree::param("CORV_USER");
    // The comparison must come before the delete[], since it reads the configured name in place.
    // An unset or empty CORV_USER is compared as "corvane".
    int same = strcmp(peer.userName().chars(), daemon_user && *daemon_user ? daemon_user : "corvane") == 0;
    delete[] daemon_user;
    return same;
}

int schedd_peer_is_local(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    // Either of these methods settles the matter without looking at an address; for others the
    // peer's address must be one of this machine's.
    if (peer.method() == CvIdentity::PEERCRED || peer.method() == CvIdentity::LOCAL) return 1;
    return address_is_local(peer.peerAddress().chars());
}

int schedd_address_is_host(const string &addr, const string &host) {
    if (host.length() == 0 || addr.length() == 0) return 0;
    const std::string a = addr.chars();
    std::set<std::string> addrs = resolve_cache().get(host.chars());
    if (addrs.count(a)) return 1;
    // The loopback and this machine's own addresses are one machine.
    if (!address_is_local(a)) return 0;
    for (const std::string &h : addrs)
        if (address_is_local(h)) return 1;
    return 0;
}

int InboundCmTransAction::commandFilter() {
    // The identity is tested first, so a peer that is no daemon is turned away without a name
    // lookup.
    const CvIdentity &who = identity();
    if (!schedd_peer_is_daemon(who)) {
        refuse(this, "the peer is not a Corvane daemon");
        return 1;
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    // Without a daemon object or a known central manager the name stays empty.
    // schedd_address_is_host matches nothing then, so orders are refused until a central manager
    // is known.
    string cm = d ? d->centralManagerName() : string();
    if (!schedd_address_is_host(who.peerAddress(), cm)) {
        string why;
        why.sprintf("the peer is not the central manager %s", cm.length() ? cm.chars() : "(none known)");
        refuse(this, why.chars());
        return 1;
    }
    return 0;
}

int MachineFailureInboundTransaction::commandFilter() {
    if (!schedd_peer_is_daemon(identity())) {
        refuse(this, "the peer is not a Corvane daemon");
        return 1;
    }
    // On the scale-across main cluster the negotiators of the set's
    // clusters report failed machines of their part of a step too; nobody
    // else does.
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (cl && cl->multicluster_enabled() && cl->scale_across_main()) {
        std::vector<CvMCluster *> set;
        // `set` is filled with clusters that must be given back by release() under the same label.
        // That is why the loop records a match in `known` instead of returning from the middle.
        CvMClusterDirectory::members(set, "MachineFailureInboundTransaction::commandFilter");
        int known = 0;
        for (CvMCluster *c : set) {
            // The shared pointer keeps this usage record alive while its list is read, even if the
            // cluster gets a newer one meanwhile. A cluster without a record is passed over.
            std::shared_ptr<const CvMClusterUsage> u = c->usage();
            if (!u) continue;
            // Once `known` is set, the test stops before the address comparison, which saves
            // further lookups.
            for (const string &cm : u->central_managers)
                if (!known && schedd_address_is_host(identity().peerAddress(), cm)) known = 1;
        }
        CvMClusterDirectory::release(set, "MachineFailureInboundTransaction::commandFilter");
        if (known) return 0;
    }
    // Without a match among the set's clusters, the ordinary rule applies: only this cluster's own
    // central manager may report.
    return InboundCmTransAction::commandFilter();
}

// ---- the Configuration lock around a state change ------------------------------

void schedd_config_write_hold(const char *fn) {
    if (!LmDaemon::theLmDaemon) return;
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    // The caller must hold the lock for read. That hold is given up before the write lock is
    // requested, because waiting for the write lock while holding a shared one would block on
    // itself. Another thread may change the configuration in between, so nothing read from it
    // earlier may be relied on afterwards.
    cfg.v();
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             cfg.state(), cfg.shared_count());
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             cfg.state());
    cfg.p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, cfg.state());
}

void schedd_config_read_hold(const char *fn) {
    if (!LmDaemon::theLmDaemon) return;
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    // The counterpart of schedd_config_write_hold: gives up the write hold and takes a shared one,
    // so the thread ends with the kind of hold it began with. Here too the lock is free for a
    // moment between the two steps.
    cfg.v();
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             cfg.state(), cfg.shared_count());
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
             cfg.state());
    cfg.pr();
    dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
             cfg.state(), cfg.shared_count());
}

// ---- CM_Notify (67) --------------------------------------------------------------

int CMnotifyInboundTransaction::commandFilter() {
    // Only the master of this machine names the central manager.
    if (!schedd_peer_is_daemon(identity())) {
        refuse(this, "the peer is not a Corvane daemon");
        return 1;
    }
    if (!schedd_peer_is_local(identity())) {
        refuse(this, "the peer is not on this machine");
        return 1;
    }
    return 0;
}

void CMnotifyInboundTransaction::log_trans_start() {
    TransAction::log_trans_start();
    // Taken before do_command, which changes the central manager's name; log_trans_end gives it
    // back. The two must stay paired, or the thread would go on with the wrong kind of hold.
    schedd_config_write_hold("virtual void CMnotifyInboundTransaction::log_trans_start()");
}

void CMnotifyInboundTransaction::log_trans_end() {
    schedd_config_read_hold("virtual void CMnotifyInboundTransaction::log_trans_end()");
    TransAction::log_trans_end();
}

int CMnotifyInboundTransaction::do_command() {
    CvStream *s = getStream();
    s->decode();
    int rc = s->route(_cm_name);
    setStatus(rc ? 1 : 0);
    // An empty name counts as a failed receive even when the stream delivered it, so the status
    // set just above is put back to 0 and the current central manager stays.
    if (!rc || _cm_name.length() == 0) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_PERF, "@@@ CM_Notify\n");
    dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", _cm_name.chars());
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d) {
        // The change comes first, so that the report queued by updateCentralManager is meant for
        // the new central manager.
        d->cmChange(_cm_name);
        d->updateCentralManager();
    }
    return 0;
}

// ---- DaemonInfo (82) -------------------------------------------------------------

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction() { delete _request; }

int DaemonInfoInboundTransaction::commandFilter() {
    if (schedd_peer_is_daemon(identity())) return 0;
    refuse(this, "the peer is neither a Corvane daemon nor an administrator");
    return 1;
}

int DaemonInfoInboundTransaction::do_command() {
    CvStream *s = getStream();
    s->decode();
    // The request is decoded into a record of its type.
    _request = new QueryParms();
    Element *e = _request;
    // route_decode takes the pointer by reference and may put another element in its place. Only a
    // decode that filled the QueryParms itself counts as success.
    int rc = Element::route_decode(*s, e) && e == _request;
    // A replacement element is freed here; `_request` still belongs to the transaction and goes
    // with its destructor.
    if (e != _request) Element::free_decoded(e);
    setStatus(rc ? 1 : 0);
    if (!rc) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        return 0;
    }
    s->skiprecord();
    dprintfx(D_PERF, "@@@ DaemonInfo\n");
    LmDaemon *d = LmDaemon::theLmDaemon;
    // Performance data is the one kind of request served. Any other flag, or a missing daemon
    // object, ends in the log message below with no answer written.
    if ((_request->query_flags & QueryParms::QUERY_PERF) && d) {
        setStatus(d->performanceDataRequest(*s));
    } else {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    }
    return 0;
}

// ---- EnableNegotiatorQueue (118, 182) --------------------------------------------

int EnableNegotiatorQueueInboundTransaction::commandFilter() {
    if (transactionCode() != 182 && !schedd_peer_is_daemon(identity())) {
        refuse(this, "the peer is not a Corvane daemon");
        return 1;
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (transactionCode() == 182) {
        // Only over the secure link of a configured remote cluster, which
        // proved the cluster's name.
        if (CvMCluster *from = schedd_proven_cluster(identity())) {
            // The filter needs to know only that the cluster exists, so it gives the reference
            // back at once; do_command looks the cluster up again with a reference of its own.
            from->rel_ref("EnableNegotiatorQueueInboundTransaction::commandFilter");
            return 0;
        }
        refuse(this, "the peer is not the central manager of a configured remote cluster");
        return 1;
    }
    if (d && schedd_address_is_host(identity().peerAddress(), d->centralManagerName())) return 0;
    refuse(this, "the peer is not the central manager");
    return 1;
}

int EnableNegotiatorQueueInboundTransaction::do_command() {
    static const char *const fn = "virtual int EnableNegotiatorQueueInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ EnableNegotiatorQueue\n");
    getStream()->skiprecord();
    // The acknowledgement goes out before the queues are released, and a failure to send it does
    // not prevent the release.
    send_ack(this, fn);
    // 182 releases only the queue to the central manager of the cluster
    // the link proved; the local negotiator's queues stay as they are.
    if (transactionCode() == 182) {
        if (CvMCluster *from = schedd_proven_cluster(identity())) {
            from->unBlockCMQueue();
            from->rel_ref(fn);
        }
        return 0;
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d) d->enableNegotiatorQueues();
    return 0;
}

// ---- outbound: ResetCM (22), CMtimeout (66), the report (19) -------------------

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int code, int started)
    : OutboundTransAction(code, STREAM), _started(started) {
    setDestination(CV_KIND_CM);
}

int ResetCMOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    // With a start time of 0 the test succeeds without routing anything, which leaves the record
    // empty. The end of record is written only when the routing succeeded.
    int rc = _started == 0 || s->route(_started);
    setStatus(rc && s->endofrecord(true) ? 1 : 0);
    return status();
}

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string &cm_name)
    : OutboundTransAction(66, STREAM), _cm_name(cm_name) {
    setDestination(CV_KIND_MASTER);
}

int CMtimeoutOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    int rc = s->route(_cm_name);
    if (rc) rc = s->endofrecord(true);
    setStatus(rc ? 1 : 0);
    return status();
}

SendCvMachineOutboundTransaction::SendCvMachineOutboundTransaction(CvMachine *machine)
    : OutboundTransAction(19, STREAM), _cv_machine(machine), _buffer{nullptr, 0} {
    setDestination(CV_KIND_CM);
    // Without a machine the buffer stays null, and encoded() lets the creator see that there is no
    // report.
    if (!machine) {
        dprintfx(D_ALWAYS, "SendCvMachine: Failed to buffer machine context.\n");
        return;
    }
    CvMemStream ms;
    ms.encode();
    // Must be set before the encoding: ScheddMachine::encode looks at this flag to choose the
    // short report instead of the full machine record.
    ms.set_route_flag(REPORT_ROUTE_FLAG);
    // No connection exists yet while the report is encoded into memory, so this daemon's own
    // protocol version stands in for the peer's.
    ms.set_peer_version(CV_PROTOCOL_VERSION);
    Element *e = machine;
    if (Element::route_encode(ms, e)) {
        // The stream hands its bytes over to `_buffer`, and the destructor frees them.
        _buffer = ms.take_datum();
    } else {
        dprintfx(D_ALWAYS, "SendCvMachine: Failed to buffer machine context.\n");
    }
}

SendCvMachineOutboundTransaction::~SendCvMachineOutboundTransaction() { delete[] _buffer.dptr; }

int SendCvMachineOutboundTransaction::reInit(int) { return REINIT_DROP; }

int SendCvMachineOutboundTransaction::do_command() {
    static const char *const fn = "virtual void SendCvMachineOutboundTransaction::do_command()";
    CvStream *s = getStream();
    s->encode();
    int rc = s->route(_buffer);
    if (!rc) {
        dprintfx(D_ALWAYS, "SendCvMachine: Failed to send machine context to central manager.\n");
    } else {
        rc = s->endofrecord(true);
        if (!rc) dprintfx(D_ALWAYS, "SendCvMachine: Failed to send endofrecord to central manager.\n");
    }
    int value = -1;
    int got = 0;
    // The answer is read only after the whole report went out, and it counts only when its end of
    // record was reached as well.
    if (rc) {
        s->decode();
        got = s->route(value);
        if (got) got = s->skiprecord();
    }
    setStatus(rc && got ? 1 : 0);
    LmDaemon *d = LmDaemon::theLmDaemon;
    // Only a complete exchange counts as a sign of life. A report that was sent but not answered
    // leaves the time-out clock running.
    if (d && rc && got) d->noteCmContact();
    // Called after a failed exchange too, so that the missing answer is logged; the settings then
    // stay as they are and `send_data` is 0.
    FairShareAnswer a = apply_fair_share_answer(rc && got, value, fn);
    // A table that waited while fair share was off goes out now.
    if (a.send_data && d && d->fairShareWaitToBeSent.load()) d->sendFairShareData();
    return status();
}

FairShareAnswer apply_fair_share_answer(int received, int value, const char *fn) {
    FairShareAnswer a{FairShareAnswer::UNCHANGED, 0, 0};
    if (!received) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        return a;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, value);
    // Example: the interval here is 10, fair share is off and the answer is 20. The interval
    // becomes 20, fair share is turned on, and the result is TURNED_ON with `interval_changed` and
    // `send_data` both 1. The same answer next time gives KEPT_ON with `interval_changed` 0.
    if (value > 0) {
        const int old = FairShare::interval();
        if (old != value) {
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                "with the CM.\n",
                fn, old, value);
            // The interval is set before fair share is turned on, so fair share does not start
            // with the old value.
            FairShare::setInterval(value);
            a.interval_changed = 1;
        }
        if (!FairShare::on()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
            FairShare::setOn(true);
            a.effect = FairShareAnswer::TURNED_ON;
        } else {
            a.effect = FairShareAnswer::KEPT_ON;
        }
        a.send_data = 1;
    } else if (value == 0) {
        // Only the switch is changed: the interval keeps its last value. When fair share is
        // already off, the effect stays UNCHANGED and nothing is logged.
        if (FairShare::on()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
            FairShare::setOn(false);
            a.effect = FairShareAnswer::TURNED_OFF;
        }
    } else {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        // Fair share keeps its setting; while it is on, the data goes out.
        a.send_data = FairShare::on() ? 1 : 0;
    }
    return a;
}

// ---- the daemon's side -----------------------------------------------------------

void LmDaemon::resetCM(bool started) {
    ResetCMOutboundTransaction *tx = new ResetCMOutboundTransaction(22, started ? startedAt : 0);
    if (started)
        dprintfx(D_SCHEDD, "resetCM: %s tells the central manager %s that it started at %d.\n", myName(),
                 centralManagerName().chars(), startedAt);
    else
        dprintfx(D_SCHEDD, "resetCM: %s tells the central manager %s that it (re)started.\n", myName(),
                 centralManagerName().chars());
    queueNegotiator(tx);
}

void LmDaemon::updateCentralManager() {
    // Runs before the tests below because it creates `localMachine` on first use, and it keeps the
    // counts current even while no central manager is known.
    updateCvMachine();
    // Without a central manager there is no one to report to.
    if (!localMachine || centralManagerName().length() == 0) return;
    // The constructor encodes the machine at once, so later changes to the counts do not alter a
    // report that is waiting in the queue.
    queueCollector(new SendCvMachineOutboundTransaction(localMachine));
}

void LmDaemon::updateCvMachine() {
    static const char *const fn = "LmDaemon::updateCvMachine";
    // The record is built on the first call and reused afterwards; the reference taken here keeps
    // it for the daemon.
    if (!localMachine) {
        const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
        string name(ls && !ls->host_name().empty() ? ls->host_name().chars() : own_host_name().c_str());
        localMachine = new ScheddMachine();
        localMachine->init(name);
        localMachine->get_ref(fn);
    }
    // The tree's lock is given back before `count_lock` is taken, so the two are not held together
    // here. The total and the counts by state may therefore differ slightly when a step changes in
    // between.
    tree_read_lock(fn);
    const int total = scheddStepTree.count();
    tree_unlock(fn);
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", fn, count_lock.value());
    // The ten counters are copied under one hold, so that a step moving from one state to another
    // is not seen halfway.
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", fn, count_lock.value());
    CvMachine *m = localMachine;
    m->_schedd_running = stepCounters[C_RUNNING];
    m->_schedd_pending = stepCounters[C_PENDING];
    m->_schedd_starting = stepCounters[C_STARTING];
    m->_schedd_idle = stepCounters[C_IDLE];
    m->_schedd_unexpanded = stepCounters[C_UNEXPANDED];
    m->_schedd_held = stepCounters[C_HELD];
    m->_schedd_removed = stepCounters[C_REMOVED];
    m->_schedd_remove_pending = stepCounters[C_REMOVE_PENDING];
    m->_schedd_completed = stepCounters[C_COMPLETED];
    m->_schedd_notrun = stepCounters[C_NOTRUN];
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
    count_lock.v();
    m->_schedd_drain_state = drainState;
    m->_schedd_total_jobs = total;
    if (total != 0) {
        dprintfx(D_SCHEDD, "updateCvMachine: Total job steps in ScheddTree: %d\n", total);
        displayScheddStepTree("updateCvMachine");
    }
}

void LmDaemon::displayScheddStepTree(const char *label) {
    // Leaves early when nothing would be printed, which spares the walk through the tree and a
    // lock for each step.
    if (!dprintf_flag_is_set(D_JOB)) return;
    // The steps are taken under the tree's lock, each state read under the
    // step's own lock (which the state's writers hold) once the tree's is
    // given back: no step lock is waited for under the tree's.
    std::vector<ScheddStep *> steps;
    tree_read_lock(label);
    BT_Path bp(&scheddStepTree);
    BT_Path::Path p(0, 5);
    for (void *e = bp.locate_first(p); e != nullptr; e = bp.locate_next(p)) {
        ScheddStep *s = static_cast<ScheddStep *>(e);
        // The reference keeps the step alive after the tree's lock is given back, even if it is
        // taken out of the tree before it is printed.
        s->get_stepRef(label);
        steps.push_back(s);
    }
    tree_unlock(label);
    if (!steps.empty()) dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", label);
    for (ScheddStep *s : steps) {
        s->ShareLock(label);
        dprintfx(D_JOB, "Step id: %s, State: %s \n", s->stepId.chars(),
                 Step::stateName(s->step ? s->step->state() : -1));
        s->UnLock(label);
        // Comes after UnLock, because this may be the last reference and the lock is part of the
        // step.
        s->rel_stepRef(label);
    }
}

// Appends to `out` without clearing it. Each job carries a reference taken under `label`, which
// the caller must release; with it the jobs can be used after the tree's lock is gone.
void LmDaemon::collectJobs(std::vector<ScheddJob *> &out, const char *label) {
    tree_read_lock(label);
    BT_Path bp(&scheddJobTree);
    BT_Path::Path p(0, 5);
    for (void *e = bp.locate_first(p); e != nullptr; e = bp.locate_next(p)) {
        ScheddJob *j = static_cast<ScheddJob *>(e);
        j->get_ref(label);
        out.push_back(j);
    }
    tree_unlock(label);
}

void LmDaemon::drainNegotiator() {
    CvNetProcess::drainNegotiator();
    if (cmStreamQueue) cmStreamQueue->drain();
}

// Lifts the hold on both queues, the negotiator's and the one for step reports, and so undoes
// drainNegotiator as well as holdReportsUntilResynchronised. Either queue may not exist yet.
void LmDaemon::enableNegotiatorQueues() {
    MachineQueue *q = negotiatorQueue();
    if (q) q->unBlockQueue();
    if (cmStreamQueue) cmStreamQueue->unBlockQueue();
}

void LmDaemon::holdReportsUntilResynchronised() {
    // A queue that is already held is left alone, so repeated calls neither drain it again nor
    // repeat the message.
    if (!cmStreamQueue || cmStreamQueue->isBlocked()) return;
    dprintfx(D_SCHEDD,
             "Reports of steps to the central manager wait until it has taken the jobs of this daemon in.\n");
    cmStreamQueue->drain();
}

// The base class resets its own queues; the stream queue belongs to this class and must be pointed
// at the current central manager's host and port here, or it would keep the old ones.
void LmDaemon::reset_cm_queues() {
    CvNetProcess::reset_cm_queues();
    if (cmStreamQueue) {
        cmStreamQueue->setHost(centralManagerName().chars());
        cmStreamQueue->setQueueParameters(nullptr, negotiatorPort(), MachineQueue::STREAM);
    }
}

void LmDaemon::cmChange(const string &name) {
    // Hearing the same name again changes nothing, and in particular does not restart the time-out
    // clock.
    if (name == centralManagerName()) return;
    dprintfx(D_ALWAYS, "%s: the central manager is now %s (was %s).\n", myName(), name.chars(),
             centralManagerName().length() ? centralManagerName().chars() : "none");
    setCentralManager(name.chars());
    // Gives the new central manager a full time-out period, instead of charging it with the
    // silence of the one before.
    noteCmContact();
}

void LmDaemon::noteCmContact() { _cm_contact.store(static_cast<long>(time(nullptr))); }

int LmDaemon::cmTimeoutThreshold() {
    const int beat = param_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
    const int missed = param_int("CENTRAL_MANAGER_TIMEOUT", 6);
    // The allowed silence in seconds. The defaults give 300 * 6 = 1800; a zero or negative setting
    // is replaced by its default, so an interval of -5 with a time-out of 4 gives 300 * 4 = 1200.
    return (beat > 0 ? beat : 300) * (missed > 0 ? missed : 6);
}

// The limit itself is still in time: with a threshold of 1800, 1800 seconds are not due and 1801
// are.
int LmDaemon::cmRecoveryDue(int threshold, int seconds) { return seconds > threshold; }

// Returns the silence that still counts: `seconds` unchanged when nothing was reported, 0 once the
// time-out was queued to the master.
int LmDaemon::recoverCM(const string &cmName, int seconds) {
    if (!cmRecoveryDue(cmTimeoutThreshold(), seconds)) return seconds;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cmName.chars(), seconds);
    // The clock is not restarted on this path, so the next check finds the time-out due again and
    // tries once more.
    if (!localMachine) {
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", own_host_name().c_str());
        return seconds;
    }
    queueStreamMaster(new CMtimeoutOutboundTransaction(cmName));
    // The master decides; the clock starts again so that one time-out is
    // reported once.
    noteCmContact();
    return 0;
}

void LmDaemon::cmRecovery(string name, int seconds) { recoverCM(name, seconds); }

void LmDaemon::checkCmContact() {
    long last = _cm_contact.load();
    // Zero means that no contact was noted yet. The first check only starts the clock; otherwise
    // the silence would be counted from 1970 and reported at once.
    if (last == 0) {
        noteCmContact();
        return;
    }
    const int silent = static_cast<int>(time(nullptr) - last);
    if (centralManagerName().length()) cmRecovery(centralManagerName(), silent);
}

void ContextTimer::IntervalAction() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    // Once shutdown has begun, a tick does nothing, so no new report is queued.
    if (!d || d->shuttingDown) return;
    d->check_orphan();
    // A draining or flushing daemon whose work ended is drained or flushed
    // by now, whatever ended the work.
    d->checkDrainIdle();
    // Comes after checkDrainIdle, so that the report carries the drain state as that check left
    // it.
    d->updateCentralManager();
    d->checkCmContact();
    LmDaemon::checkSpool(d);
}

int ScheddMachine::encode(CvStream &s) {
    // Under other route flags the machine is encoded in full by the base class.
    if (s.route_flag() != SendCvMachineOutboundTransaction::REPORT_ROUTE_FLAG) return CvMachine::encode(s);
    // The report carries the name and this daemon's own values only: what
    // the execution daemon reports of the machine is not this daemon's to
    // overwrite.
    static const CV_Specification codes[] = {CV_MACHINE_NAME,
                                             CV_MACHINE_SCHEDD_RUNNING,
                                             CV_MACHINE_SCHEDD_PENDING,
                                             CV_MACHINE_SCHEDD_STARTING,
                                             CV_MACHINE_SCHEDD_IDLE,
                                             CV_MACHINE_SCHEDD_UNEXPANDED,
                                             CV_MACHINE_SCHEDD_HELD,
                                             CV_MACHINE_SCHEDD_REMOVED,
                                             CV_MACHINE_SCHEDD_REMOVE_PENDING,
                                             CV_MACHINE_SCHEDD_COMPLETED,
                                             CV_MACHINE_SCHEDD_NOTRUN,
                                             CV_MACHINE_SCHEDD_STATE,
                                             CV_MACHINE_SCHEDD_TOTAL_JOBS};
    // The first value that fails ends the encoding with 0, and the report's constructor then logs
    // that it could not buffer the machine.
    for (CV_Specification c : codes)
        if (!route_variable(s, c)) return 0;
    return 1;
}
