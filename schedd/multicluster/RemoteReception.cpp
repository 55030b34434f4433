// Jobs that another cluster submits or moves to this one (see
// RemoteReception.h): 137 received, the mapping of the sender's user to a
// user of this cluster and the taking in of the received job.
#include "schedd/multicluster/RemoteReception.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/RemoteLink.h"
#include "schedd/multicluster/UserProxy.h"
#include "schedd/records/EndedJobTrace.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Besides opening the log lines, this text is the tag for taking and giving back references, locks
// and store records. receive() and its helpers use it too, so their log lines also name
// do_command().
const char kFn[] = "virtual void RemoteJobInboundTransaction::do_command()";
const char kList[] = "RemoteJobInboundTransaction::InboundRemoteJobList";

string own_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// Takes a null job. The result is also null when the job has no step or its first step is not a
// JobStep, so receive() tests it before use. The variables stay the step's own.
StepVars *first_vars(Job *job) {
    UiLink<Step> *c = nullptr;
    JobStep *st = job ? dynamic_cast<JobStep *>(job->getFirstStep(c)) : nullptr;
    return st ? st->stepVars() : nullptr;
}

// Moves a decoding stream to the start of the next record.
int next_record(CvStream &s) {
    // The switch to decoding is needed because reply() leaves the stream encoding, and the files
    // of a job are read right after an ack. Callers take 0 as failure.
    s.decode();
    CvConnStream *cs = dynamic_cast<CvConnStream *>(&s);
    return cs ? cs->position() : s.skiprecord();
}

// The local cluster's multi-cluster flags (0 without a multi-cluster set
// or record) and, in `name`, the record's name ("unknown" without one).
int local_cluster_flags(string &name) {
    name = "unknown";
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || !cl->multicluster_enabled()) return 0;
    CvMCluster *me = cl->getMCluster();
    if (!me) return 0;
    // The name and both flags are read before the reference goes back. A record with neither flag
    // set still gives 0x100, so a caller can tell it from 0, which means that there is no record.
    name = me->name();
    int flags = 0;
    if (me->flagIsSet(CvMCluster::MC_MAIN)) flags |= CvMCluster::MC_MAIN;
    if (me->flagIsSet(CvMCluster::MC_SCALE_ACROSS)) flags |= CvMCluster::MC_SCALE_ACROSS;
    me->rel_ref("RemoteJobInboundTransaction::do_command");
    return flags | 0x100;  // 0x100: a record exists
}

bool same_name(const string &a, const string &b) { return strcasecmp(a.chars(), b.chars()) == 0; }

// 1 when the numeric address `addr` is one of the addresses of `host`
// (exactly: another cluster's daemon is never "this machine").
int address_of_host(const string &addr, const string &host) {
    std::string a = addr.chars();
    // An IPv4 peer on an IPv6 socket shows up as "::ffff:" followed by the dotted form. Without
    // those seven characters it can equal the text inet_ntop gives for an AF_INET entry below.
    if (a.compare(0, 7, "::ffff:") == 0) a.erase(0, 7);
    if (a.empty() || host.length() == 0) return 0;
    if (a == host.chars()) return 1;
    struct addrinfo hints = {}, *res = nullptr;
    // With a socket type given, the resolver lists an address once instead of once for each socket
    // type. A name that does not resolve counts as no match, so the sender is then not admitted on
    // its account.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.chars(), nullptr, &hints, &res) != 0) return 0;
    int yes = 0;
    // The loop ends at the first match. It has no return inside, so freeaddrinfo is reached on
    // each path once the lookup succeeded.
    for (struct addrinfo *r = res; r && !yes; r = r->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        const void *p =
            r->ai_family == AF_INET
                ? static_cast<const void *>(&reinterpret_cast<struct sockaddr_in *>(r->ai_addr)->sin_addr)
                : static_cast<const void *>(&reinterpret_cast<struct sockaddr_in6 *>(r->ai_addr)->sin6_addr);
        if (inet_ntop(r->ai_family, p, buf, sizeof buf)) yes = a == buf;
    }
    freeaddrinfo(res);
    return yes;
}

string local_cluster_name() {
    CvMCluster *me = CvMClusterDirectory::local("RemoteJobInboundTransaction");
    const string n = me ? me->name() : string();
    if (me) me->rel_ref("RemoteJobInboundTransaction");
    return n;
}

// Kind 1 is a move and other kinds count as a submission, also when the job or its cluster
// information is null. receive() makes the same choice for _cmd (143 or 34) and _prefix, and the
// two must agree.
const char *program_of(LmJob *job) {
    ClusterInfo *ci = job ? job->clusterInfo() : nullptr;
    return ci && ci->_request_kind == 1 ? "cvmovejob" : "cvsubmit";
}

}  // namespace

// ---- the list of receptions -------------------------------------------------------

Semaphore *RemoteJobInboundTransaction::InboundRemoteJobList::sem = nullptr;
// Holds the identifiers whose reception is going on now, not the jobs taken in. It is read and
// changed only under sem.
std::list<std::string> *RemoteJobInboundTransaction::InboundRemoteJobList::list = nullptr;

// The methods that use the list call this first, so neither pointer is null when they take the
// lock. A set sem stands for both objects, which are made together.
bool RemoteJobInboundTransaction::InboundRemoteJobList::init() {
    if (!sem) {
        sem = new Semaphore(1, 0);
        list = new std::list<std::string>;
    }
    return sem != nullptr;
}

// Building the guard blocks until no other reception holds the identifier, and its destructor
// frees it. A scope that holds a guard is thus closed to a second reception of the same job,
// whichever return ends it.
RemoteJobInboundTransaction::InboundRemoteJobList::InboundRemoteJobList(string &id) : _id(id) { addJob(_id); }

RemoteJobInboundTransaction::InboundRemoteJobList::~InboundRemoteJobList() { removeJob(_id); }

// The search and the insertion happen under one write lock, so of two threads that bring the same
// identifier just one gets true. The other gets false at once, without waiting.
bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(string &id) {
    static const char *const fn =
        "static bool RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(string&)";
    init();
    cv_lock_write(sem, fn, fn);
    const std::string key(id.chars(), static_cast<size_t>(id.length()));
    const bool present = std::find(list->begin(), list->end(), key) != list->end();
    if (!present) list->push_back(key);
    cv_lock_release(sem, fn, fn);
    return !present;
}

// Tries again until the identifier is free, with no time limit, so false is never returned.
// Waiters have no order among them: the first to try after the release wins.
bool RemoteJobInboundTransaction::InboundRemoteJobList::addJob(string &id) {
    while (!tryAddJob(id)) {
        // The wait gives the daemon-wide control up: the reception that
        // holds the identifier, and every other one, goes on meanwhile.
        const int released = Thread::releaseControlForBlock();
        // The identifier is tried once a second. If it is freed 0.3 seconds into a pause, the
        // waiter notices about 0.7 seconds later.
        sleep(1);
        Thread::regainControlAfterBlock(released);
    }
    return true;
}

// Removing an identifier that is not listed changes nothing and still returns true. One erase is
// enough, because tryAddJob() never lists an identifier twice.
bool RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(string &id) {
    static const char *const fn =
        "static bool RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(string&)";
    init();
    cv_lock_write(sem, fn, fn);
    const std::string key(id.chars(), static_cast<size_t>(id.length()));
    auto it = std::find(list->begin(), list->end(), key);
    if (it != list->end()) list->erase(it);
    cv_lock_release(sem, fn, fn);
    return true;
}

int RemoteJobInboundTransaction::InboundRemoteJobList::count() {
    init();
    CV_READ_LOCK(sem, kList);
    const int n = static_cast<int>(list->size());
    CV_UNLOCK(sem, kList);
    return n;
}

// The answer may be out of date as soon as the lock is released. To reserve an identifier use
// tryAddJob(), which tests and inserts in one step.
bool RemoteJobInboundTransaction::InboundRemoteJobList::contains(const string &id) {
    init();
    CV_READ_LOCK(sem, kList);
    const bool yes = std::find(list->begin(), list->end(), std::string(id.chars())) != list->end();
    CV_UNLOCK(sem, kList);
    return yes;
}

// ---- the reception -------------------------------------------------------------------

RemoteJobInboundTransaction::RemoteJobInboundTransaction(CvStream *s, Machine *m)
    : InboundTransAction(s, m), _localHost(own_host()) {}

// Whether the number went out is left in the transaction's status: 1 for sent, 0 for not.
// receive() tests it after the two acks it must not go on without. The refusals do not test it,
// since they end the reception anyway.
void RemoteJobInboundTransaction::reply(int n) {
    CvStream &s = *getStream();
    s.encode();
    // A reply is a record of its own: a read that failed before it (files
    // that did not arrive) does not keep it from going out.
    s.set_good(true);
    const int ok = s.route(n) && s.endofrecord(true);
    if (!ok) dprintfx(D_FULLDEBUG, "(TESSEL) %s: Cannot send reply %d for job %s.\n", kFn, n, _jobId.chars());
    setStatus(ok ? 1 : 0);
}

// Sends the text to the submitter only; unlike report() it neither logs it nor keeps it in _error.
// A distributed copy sends nothing, as with giveInfo() and report().
void RemoteJobInboundTransaction::giveError(const string &text) {
    if (!_distributing) sendSubmitReturnData(_job, 0, 1, _cmd, -1, text);
}

void RemoteJobInboundTransaction::giveInfo(const string &text) {
    if (!_distributing) sendSubmitReturnData(_job, 0, 0, _cmd, 0, text);
}

// The command is a parameter because report() is also needed before _cmd is known, and -1 is
// passed then. `spaced` changes only the log format. The formats add no newline, as the texts
// passed in bring their own.
void RemoteJobInboundTransaction::report(const string &text, int cmd, bool spaced) {
    _error = text;
    dprintfx(D_ALWAYS, spaced ? "(TESSEL) %s %s" : "(TESSEL) %s: %s", kFn, text.chars());
    if (!_distributing) sendSubmitReturnData(_job, 0, 1, cmd, -1, text);
}

// Undoes the insertion while the job has no files here yet; cleanupJob() is for the time after the
// key is set. The record's lock and reference are left alone, so a caller that holds them must
// call end() afterwards.
void RemoteJobInboundTransaction::terminate() {
    if (!_job) return;
    // Before its key is drawn the job has no record in the job queue file
    // (and key 0 is the file's counter): it only leaves the store.
    if (_job->number() > 0)
        LmDaemon::theLmDaemon->terminateJob(_job, 0);
    else
        LmDaemon::theLmDaemon->deleteJob(_job);
}

// For a job that has its key and may have files in the spool. The spool directory is cleared
// first, while the job is still in the store. Lock and record remain the caller's to give back.
void RemoteJobInboundTransaction::cleanupJob() {
    if (!_job) return;
    LmDaemon::theLmDaemon->clearSpoolDirectory(_job, 1);
    LmDaemon::theLmDaemon->terminateJob(_job, 0);
}

// May be called twice: _locked makes the second call do nothing. This lets the end() lambda run
// whether or not the lock was given up before.
void RemoteJobInboundTransaction::unlock() {
    if (_sj && _locked) _sj->UnLock(kFn);
    _locked = false;
}

// Must come after unlock(). Once _sj is null, unlock() has no record to work on and the lock would
// stay taken.
void RemoteJobInboundTransaction::releaseRecord() {
    if (_sj) schedd_release_job(_sj, kFn);
    _sj = nullptr;
}

// Sets the caller's pointer to null, so a second call does nothing. A null proxy is accepted, as
// when the start failed before one was made.
void RemoteJobInboundTransaction::releaseProxy(UserProxyProcess *&proxy) {
    if (!proxy) return;
    const int n = proxy->rel_ref(kFn);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", kFn, n);
    proxy = nullptr;
}

// Serves both refusals with reply 5 that concern the sending cluster: a sender that is not
// admitted, and a cluster this daemon does not receive for. _prefix and _cmd must be set before.
void RemoteJobInboundTransaction::reportNotInbound(const string &cluster) {
    string text;
    dprintfToBuf(
        text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 20,
        "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster "
        "%s.\n",
        _prefix.chars(), _localHost.chars(), cluster.chars());
    report(text, _cmd);
}

// For log lines and _sending_host, where a name is easier to read. Admission does not rely on it:
// senderAdmitted() compares the numeric address.
string RemoteJobInboundTransaction::peerName() {
    return identity().peerHost().length() ? identity().peerHost() : identity().peerAddress();
}

// The connection must prove the cluster that sends the job (its link
// certificate), come from a host that cluster names as an outbound job
// queue daemon for this cluster, and the job's record must name that
// cluster as its sender. The cluster proved in `cluster`.
bool RemoteJobInboundTransaction::senderAdmitted(string &cluster) {
    cluster = schedd_link_cluster(identity());
    const string &claimed = _info->_sending_cluster;
    if (cluster.empty()) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Job %s did not come over the link of another cluster; it is refused.\n", kFn,
                 _jobId.chars());
        // Nothing was proved here. The claimed name is filled in only so that the refusal text can
        // name a cluster; the false result is what counts.
        cluster = claimed;
        return false;
    }
    if (!same_name(claimed, cluster)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: The link of cluster %s sent job %s of sending cluster %s; it is refused.\n",
                 kFn, cluster.chars(), _jobId.chars(), claimed.chars());
        return false;
    }
    CvMCluster *peer = CvMClusterDirectory::find(cluster, kFn);
    if (!peer) return false;
    // The shared pointer keeps the host lists alive after the cluster record is given back, so the
    // record is not held during the name lookups below.
    std::shared_ptr<const CvMClusterUsage> u = peer->usage();
    peer->rel_ref(kFn);
    const string here = local_cluster_name();
    const string &addr = identity().peerAddress();
    // One matching host is enough. Each host may cost a resolver lookup, and the loop stops at the
    // first match.
    for (const string &h : CvMClusterUsage::hostsFor(u->outbound_hosts, here))
        if (address_of_host(addr, h)) return true;
    dprintfx(D_ALWAYS,
             "(TESSEL) %s: Job %s came from %s, which is not an outbound Schedd of cluster %s; it is "
             "refused.\n",
             kFn, _jobId.chars(), addr.chars(), cluster.chars());
    return false;
}

// Tells whether the store holds no job of this identifier, the very same one, or another one.
// receive() answers the second case with replyHeld() and leaves the third to be refused at the
// insertion.
int RemoteJobInboundTransaction::heldAlready(const string &sending, const string &identity) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    ScheddJob *sj = d ? d->findJob(_jobId) : nullptr;
    if (!sj) return HELD_NONE;
    LmJob *held = sj->job;
    const ClusterInfo *ci = held ? held->clusterInfo() : nullptr;
    // All the conditions must hold. The length test matters because two jobs without an identity
    // would otherwise compare as equal: such a job is HELD_OTHER, even from the same cluster.
    const bool same = ci && (held->clusterFileFlags & 0x1) && same_name(ci->_sending_cluster, sending) &&
                      identity.length() > 0 && ci->_job_identity == identity;
    // The result is worked out before this line, since the held job is reached through the record
    // that is given back here.
    schedd_release_job(sj, kFn);
    return same ? HELD_SAME : HELD_OTHER;
}

// The code and the identity must travel in one record, which reply() cannot do as it ends the
// record after its number. The copy is there because the stream is given a string it may change.
void RemoteJobInboundTransaction::replyHeld(const string &identity) {
    CvStream &s = *getStream();
    s.encode();
    s.set_good(true);
    int n = RemoteJobOutboundTransaction::ACK_HELD_ALREADY;
    string shown = identity;
    const int ok = s.route(n) && s.route(shown) && s.endofrecord(true);
    if (!ok) dprintfx(D_FULLDEBUG, "(TESSEL) %s: Cannot send reply %d for job %s.\n", kFn, n, _jobId.chars());
    setStatus(ok ? 1 : 0);
}

// Reads the opening of the exchange, then lets receive() do the rest under the guard for the job's
// identifier. The result is 0 on every path; how the exchange went is seen in the status and the
// replies.
int RemoteJobInboundTransaction::do_command() {
    CvStream &s = *getStream();
    const string peer = peerName();
    dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL) %s: Receiving remote job from %s.\n", kFn, peer.chars());
    s.decode();
    const bool newer = remoteVersion() > 179;
    // Senders at version 179 or below do not send the flag. Reading it from them would take the
    // start of the job for the flag and shift everything after it.
    if (newer && !s.route(_distributing)) {
        dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kFn,
                 peer.chars());
        setStatus(0);
        return 0;
    }
    Element *e = nullptr;
    const int decoded = Element::route_decode(s, e);
    LmJob *job = decoded ? dynamic_cast<LmJob *>(e) : nullptr;
    if (!job || job->id().empty()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive job from outbound Schedd %s.\n", kFn, peer.chars());
        // Covers an element that is not a job and a job without an identifier. Neither has reached
        // the store, so it is freed here.
        if (e) delete e;
        setStatus(0);
        return 0;
    }
    // This transaction's own reference: the job lives until the end, also
    // once the store let it go.
    job->get_ref(kFn);
    _job = job;
    _jobId = job->id();
    // The sender's key is not this daemon's: until one is drawn here the
    // job carries none.
    job->set_number(0);
    dprintfx(D_PERF, "@@@ RemoteJobCmd stepid %s\n", _jobId.chars());
    dprintfx(D_TESSEL | D_FULLDEBUG | D_JOB, "RemoteJobCmd: job %s is received.\n", _jobId.chars());
    {
        // _jobId must be set before this. The guard lasts to the end of the block, so each early
        // return in receive() frees the identifier, and that happens before the job's reference is
        // given back.
        InboundRemoteJobList guard(_jobId);
        dprintfx(D_TESSEL | D_FULLDEBUG | D_JOB,
                 "RemoteJobCmd: remote job submitting operation will be synchronized.\n");
        receive(s);
    }
    _job = nullptr;
    job->rel_ref(kFn);
    return 0;
}

// Checks that need no stored job come first, then the insertion, the checks that need the record,
// the first ack, the files, the re-parse, the second ack, the input files and the hand-over. A
// failure is normally answered with a reply before the job is removed. What must be undone depends
// on how far it got: nothing before the insertion, terminate() before the key is set, cleanupJob()
// after.
void RemoteJobInboundTransaction::receive(CvStream &s) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    LmJob *job = _job;
    // Only the distributing flag makes a distributed copy: a mark the job
    // brought in its variables does not.
    StepVars *vars = first_vars(job);
    if (vars) {
        if (_distributing)
            vars->_flags |= StepVars::SV_DISTRIBUTED_COPY;
        else
            vars->_flags &= ~StepVars::SV_DISTRIBUTED_COPY;
    }
    string text;
    _info = job->clusterInfo();
    if (!_info) {
        // Without cluster information the kind of request is unknown. _cmd and _prefix are not set
        // yet, so the report goes out with command -1 and no program name.
        reply(2);
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 15,
                     "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                     _jobId.chars(), _localHost.chars());
        report(text, -1, true);
        return;
    }
    _info->_sending_host = peerName();
    _cmd = _info->_request_kind == 1 ? 143 : 34;
    _prefix = string(_cmd == 143 ? "cvmovejob" : "cvsubmit") + ": ";
    const string sending = _info->_sending_cluster;
    // The sender must be the cluster the link proved, from one of its
    // outbound hosts: nothing is kept otherwise.
    string proved;
    if (!senderAdmitted(proved)) {
        reply(5);
        reportNotInbound(proved);
        return;
    }
    string localName;
    const int localFlags = local_cluster_flags(localName);
    // Concerns submissions only. A job marked scale-across that arrives with 34 and without the
    // distributing flag is refused with 2 unless this cluster's record has MC_MAIN. With no record
    // the flags are 0, so it is refused too. A move (143) passes.
    if (_cmd == 34 && !_distributing && vars && (vars->_flags & StepVars::SV_SCALE_ACROSS) &&
        !(localFlags & CvMCluster::MC_MAIN)) {
        reply(2);
        dprintfToBuf(
            text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 70,
            "%1$s2539-895 Cluster %2$s and cluster %3$s do not have the same main scale-across cluster "
            "configured.\n",
            "", sending.chars(), _info->destination().chars());
        report(text, -1, true);
        return;
    }
    // The very job taken in here already, sent again: its sender was
    // stopped after the exchange and before it let its copy go. It is known
    // by its identifier, its sending cluster and the identity its sender
    // gave it, held here or traced as ended here. The sender hears that
    // this daemon took it (with that identity), and nothing changes here.
    // Another job of that identifier (a sender started on an empty spool
    // numbers from 1 again; one that gives no identity), and one still
    // arriving, are refused as any duplicate is.
    const string identity = _distributing ? string() : _info->_job_identity;
    const int held = heldAlready(sending, identity);
    EndedJobTrace *ended = EndedJobTrace::ofDaemon();
    if (held == HELD_SAME || (held == HELD_NONE && identity.length() > 0 && ended &&
                              ended->endedRemote(_jobId.chars(), sending.chars(), identity.chars()))) {
        if (held == HELD_SAME)
            dprintfx(D_ALWAYS,
                     "(TESSEL) %s: Job %s of cluster %s was taken in here before; the sender is told so.\n",
                     kFn, _jobId.chars(), sending.chars());
        else
            dprintfx(
                D_ALWAYS,
                "(TESSEL) %s: Job %s of cluster %s was taken in here before and has ended; the sender is "
                "told so.\n",
                kFn, _jobId.chars(), sending.chars());
        replyHeld(identity);
        return;
    }
    // Only logs. The flow goes on to insertJob(), whose nonzero result for a duplicate brings
    // reply 3.
    if (held == HELD_OTHER)
        dprintfx(
            D_ALWAYS,
            "(TESSEL) %s: Job %s of cluster %s is not known here as the job of that identifier held here; "
            "it is refused.\n",
            kFn, _jobId.chars(), sending.chars());
    // The user mapper runs before the job is stored; its answer is used
    // once the job's files are here.
    int mapperRc = 0;
    string mapped, message;
    CvCluster *cl = CvConfigTree::cluster();
    const bool mapper = cl && cl->get_string(KW_CLUSTER_USER_MAPPER)[0] != '\0';
    if (mapper) {
        string user = job->credential()->userName();
        string from = _info->_submitting_cluster;
        mapperRc = d->userMapperProcess(user, from, mapped, message);
    }
    // On failure neither terminate() nor end() is called: the job did not get into the store and
    // no record is held yet.
    if (d->insertJob(job, 0) != 0) {
        reply(3);
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 16,
                     "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n", _prefix.chars(),
                     _jobId.chars());
        report(text, _cmd, true);
        return;
    }
    _sj = d->findJob(_jobId);
    if (!_sj) {
        reply(4);
        dprintfToBuf(
            text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 18,
            "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
            "processing of the job will occur.\n",
            _prefix.chars(), _jobId.chars());
        report(text, _cmd);
        // The job is in the store but there is no record to unlock or give back, so terminate() is
        // enough here.
        terminate();
        return;
    }
    _sj->Lock(kFn);
    _locked = true;
    // Gives the lock back before the record, the order releaseRecord() relies on. The returns
    // after this point must pass through it or do the same steps themselves.
    auto end = [&] {
        unlock();
        releaseRecord();
    };
    dprintfx(D_TESSEL, "(TESSEL) %s: Checking if this Schedd is in the drained state.\n", kFn);
    if (d->drainState == LmDaemon::DRAIN_DRAINED || d->drainState == LmDaemon::DRAIN_DRAINING) {
        reply(6);
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 19,
                     "%s2539-844 The selected inbound Schedd %s is in the drained state.\n", _prefix.chars(),
                     _localHost.chars());
        report(text, _cmd);
        terminate();
        end();
        return;
    }
    dprintfx(D_TESSEL,
             "(TESSEL) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, %s, of job "
             "%s.\n",
             kFn, sending.chars(), _jobId.chars());
    // The outcome of both checks is collected, so that the sender gets a single reply 5 and the
    // job is removed once, even if both fail.
    bool refused = false;
    if (!amIInboundMachine(sending)) {
        refused = true;
        reportNotInbound(sending);
    }
    if (_distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", kFn,
                 _jobId.chars());
        // A copy is accepted only where a record exists, has MC_SCALE_ACROSS and lacks MC_MAIN.
        // Flags of 0x100 alone are refused, and so is a record with both flags, since the main
        // cluster does not take distributed copies.
        const bool local_sa = (localFlags & 0x100) && (localFlags & CvMCluster::MC_SCALE_ACROSS) &&
                              !(localFlags & CvMCluster::MC_MAIN);
        if (!local_sa) {
            dprintfx(D_ALWAYS, "%s This cluster %s is not configured to allow scale-across jobs.\n", kFn,
                     localName.chars());
            refused = true;
        }
    }
    if (refused) {
        reply(5);
        terminate();
        end();
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending first ack.\n", kFn);
    reply(_ack);
    // If the ack did not go out, the sender cannot know that it may send the files, so the job is
    // removed rather than waited for.
    if (!status()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
                 _jobId.chars());
        terminate();
        end();
        return;
    }
    // The key is drawn only now, so a job refused by the checks above uses none up. Zero and
    // negative results count as failure. From set_number() on, a failure must go through
    // cleanupJob().
    const int key = d->createCluster();
    if (key <= 0) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: No job queue key can be drawn for job %s.\n", kFn, _jobId.chars());
        reply(0);
        terminate();
        end();
        return;
    }
    job->set_number(key);
    dprintfx(D_TESSEL, "(TESSEL) %s: Setting the jobqueue_key for job, %s, to %d.\n", kFn, _jobId.chars(),
             key);
    auto clean = [&] {
        cleanupJob();
        end();
    };
    if (!_distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Receiving executables.\n", kFn);
        // The stream still stands at the encoded ack, so next_record() has to turn it round before
        // the executables are read. If that fails, the read is not tried.
        if (!next_record(s) || !d->receiveSubmitExecutables(s, job)) {
            reply(0);
            dprintfToBuf(
                text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 13,
                "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for "
                "job %s.\n",
                _prefix.chars(), _localHost.chars(), _jobId.chars());
            report(text, _cmd);
            clean();
            return;
        }
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Receiving users JCF.\n", kFn);
    if (!next_record(s) || !d->receiveSubmitUsersJCF(s, job)) {
        reply(0);
        dprintfToBuf(
            text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 14,
            "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job "
            "%s.\n",
            _prefix.chars(), _localHost.chars(), _jobId.chars());
        report(text, _cmd);
        clean();
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Calling mapUserCredential.\n", kFn);
    // A null result means success. Otherwise the returned string belongs to this caller, and the
    // unique_ptr frees it at the end of the block. Without a mapper the code passed is 0, which
    // mapUserCredential() does not use then.
    if (std::unique_ptr<string> err{d->mapUserCredential(_sj, mapper ? mapperRc : 0, mapped, message)}) {
        reply(0);
        _error = *err;
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, err->chars());
        giveError(*err);
        clean();
        return;
    }
    // Comes after the mapping, so the job's credential already holds the user of this cluster.
    // Nonzero refuses the job, with the reason in _error.
    if (checkClusterUserExcludeInclude(job, _error) != 0) {
        reply(0);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, _error.chars());
        giveError(_error);
        clean();
        return;
    }
    _info->_inbound_schedds.insert(_localHost);
    _info->_inbound_host = _localHost;
    if (!_distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Calling resolvePathNames.\n", kFn);
        _sj->resolvePathNames();
    }
    // The record is not locked during the re-parse. The reference in _sj is kept, so the record
    // can be locked again afterwards, before the second ack.
    unlock();
    dprintfx(D_TESSEL, "(TESSEL) %s: Executing cvuserproxy to reparse user's JCF.\n", kFn);
    UserProxyProcess *proxy = nullptr;
    // The re-parse gives the job new step objects: the store's records of
    // the steps are moved to them once it ended (the old ones stay alive
    // until then, so that nothing meanwhile meets a freed step).
    std::vector<Step *> before = schedd_hold_steps(job, kFn);
    const int started = job->startUserProxy(s, _error, &proxy, string("-w"));
    // Done before the result is tested, so that on the failure path too the store's step records
    // are moved before cleanupJob() removes the job.
    rebindSteps(before);
    if (started != 0) {
        _ack = 0;
        dprintfx(D_TESSEL, "(TESSEL) %s: Sending ack %d to sender.\n", kFn, _ack);
        reply(0);
        if (_distributing) {
            dprintfx(D_ALWAYS, "%s: %s Job %s is not accepted on this cluster.\n", kFn, _error.chars(),
                     _jobId.chars());
        } else {
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s\n", kFn, _error.chars());
            giveError(_error);
        }
        // clean() is not needed here because the lock was already given up before the re-parse;
        // only the job, the record and the proxy remain.
        cleanupJob();
        releaseRecord();
        releaseProxy(proxy);
        return;
    }
    // The parser's notes for the submitter.
    if (proxy && proxy->message().length() > 0) {
        giveInfo(proxy->message());
        // The same proxy is used again for the input files, and its message is sent once more
        // after them. Without this the submitter would get the parser's notes twice.
        proxy->clearMessage();
    }
    _sj->Lock(kFn);
    _locked = true;
    if (!_distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Setting job's scheddHost to %s.\n", kFn, _localHost.chars());
        job->set_schedd_host(_localHost);
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending second ack.\n", kFn);
    reply(_ack);
    if (!status()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
                 _jobId.chars());
        clean();
        releaseProxy(proxy);
        return;
    }
    if (!_distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Receiving cluster input files.\n", kFn);
        const int rc = job->receiveClusterInputFiles(proxy, s, _error);
        // With -1 the submitter is told nothing and the connection is left as it is. Any other
        // nonzero result sends the error text and closes the descriptor after the job is removed.
        if (rc == -1) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s\n", kFn, _error.chars());
            clean();
            releaseProxy(proxy);
            return;
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s\n", kFn, _error.chars());
            giveError(_error);
            clean();
            NetRecordStream *ns = dynamic_cast<NetRecordStream *>(&s);
            if (ns && ns->filedesc()) ns->filedesc()->close();
            releaseProxy(proxy);
            return;
        }
        if (proxy && proxy->message().length() > 0) giveInfo(proxy->message());
    }
    const bool newer = remoteVersion() > 179;
    // Zero is success. The job then stays in the store, except for a distributed copy, which is
    // deleted right after it was handed over. The reference do_command() took keeps the object
    // valid until that method ends.
    if (d->processRemoteJob(_sj, _error) == 0) {
        if (_distributing) {
            d->deleteJob(job);
            dprintfx(D_TESSEL, "SA: delete the distributing SA job %s\n", _jobId.chars());
        }
        end();
        releaseProxy(proxy);
        if (newer) {
            dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", kFn);
            // In this third ack 0 means success and 1 failure, the reverse of the second ack,
            // where 0 is the refusal. Only senders above version 179 are sent it, the same limit
            // as for the distributing flag.
            reply(0);
        }
        return;
    }
    giveError(_error);
    unlock();
    cleanupJob();
    releaseRecord();
    releaseProxy(proxy);
    if (newer) {
        dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", kFn);
        reply(1);
    }
}

void RemoteJobInboundTransaction::rebindSteps(std::vector<Step *> &before) {
    // A moved step's flags from before the move are the sender's, not the
    // file's: they come through the re-parse (processRemoteJob gives them
    // back).
    if (_cmd == 143) {
        UiLink<Step> *c = nullptr;
        size_t i = 0;
        // Old and new steps are paired by position, so the third held step gives its flags to the
        // third step of the re-parsed job. The loop ends with the shorter of the two sequences.
        for (Step *st = _job->getFirstStep(c); st != nullptr && i < before.size();
             st = _job->getNextStep(c), ++i) {
            LmStep *old = dynamic_cast<LmStep *>(before[i]);
            LmStep *fresh = dynamic_cast<LmStep *>(st);
            // A pair is skipped when either side is not an LmStep or has no variables, and when
            // both are the same object, which then has its flags already.
            if (!old || !fresh || old == fresh || !old->stepVars() || !fresh->stepVars()) continue;
            const int moved = old->stepVars()->seldom()._moved_flags;
            if (moved != fresh->stepVars()->seldom()._moved_flags)
                fresh->stepVars()->seldomPart()._moved_flags = moved;
            fresh->_flags = old->_flags;
        }
    }
    schedd_rebind_steps(_job, before, kFn);
}

// ---- the user of a received job ----------------------------------------------------

string *LmDaemon::mapUserCredential(ScheddJob *sj, int rc, const string &mapped, const string &message) {
    static const char *const fn = "char* LmDaemon::mapUserCredential(ScheddJob*, int, string, string)";
    LmJob *job = sj ? sj->job : nullptr;
    // Errors come back as a new string that the caller must delete, and null means that the job
    // now has its user. Until the checks below have passed, the job's credential and owner are not
    // touched.
    if (!job) return new string("No job to map a user for.\n");
    CvCluster *cl = CvConfigTree::cluster();
    const bool configured = cl && cl->get_string(KW_CLUSTER_USER_MAPPER)[0] != '\0';
    const string prefix = string(program_of(job)) + ": ";
    const string here = local_cluster_name();
    string name;
    // The mapper's code chooses the name. With no mapper, or with 1, the submitting user's name is
    // kept; 0 takes the mapped name; any other code refuses the job with the mapper's own message.
    if (!configured || rc == 1) {
        if (configured)
            dprintfx(D_TESSEL, "(TESSEL) %s: User mapper rc = %d, using submitting credential for job\n", fn,
                     rc);
        name = job->credential()->userName();
    } else if (rc == 0) {
        dprintfx(D_TESSEL, "(TESSEL) %s: mapped user name is %s, message is %s, rc = %d\n", fn,
                 mapped.chars(), message.chars(), rc);
        name = mapped;
    } else {
        return new string(message);
    }
    // The job runs as a user of this cluster: the ids are this cluster's
    // for that name, never root.
    Credential fresh;
    // Filling a separate credential looks the name up on this cluster, so ids that came with the
    // job are not relied on. An empty mapped name is refused here as well, before any lookup.
    if (name.empty() || fresh.fillFromUser(name.chars()) != Credential::CRED_OK) {
        string *text = new string;
        dprintfToBuf(*text, D_ALWAYS | D_NOHEADER,
                     "%s2539-829 The mapped user name %s for job %s is not a valid user on "
                     "cluster %s.\n",
                     prefix.chars(), name.chars(), job->id().chars(), here.chars());
        return text;
    }
    // Tested on the ids found for the name, not on the name itself, so another account name with
    // root's rights is caught too if it counts as privileged.
    if (fresh.isPrivileged()) {
        string *text = new string;
        text->sprintf(
            "%sThe user %s of job %s is root on cluster %s; a job of another cluster does not run as root.\n",
            prefix.chars(), name.chars(), job->id().chars(), here.chars());
        return text;
    }
    Credential *c = job->credential();
    c->copyUser(fresh);
    // A name the exit gave marks the credential mapped: the job's
    // credential map (a local cluster's negotiator) says so.
    if (configured && rc == 0) c->setFlags(c->flags() | Credential::CRED_MAPPED);
    job->set_owner(fresh.userName());
    return nullptr;
}
