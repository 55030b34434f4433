// CopyOutputFilesCmd, 58, at both ends (see CopyOutputFiles.h).
#include "schedd/multicluster/CopyOutputFiles.h"

#include <sys/socket.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteLink.h"
#include "schedd/multicluster/RemoteOutputs.h"
#include "schedd/records/EndedJobTrace.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The most cluster output files one job may name on the way home.
const int kMaxOutputFiles = 1024;

// The name is copied before the reference is released. Without a local cluster record the result
// is an empty string.
string local_cluster() {
    CvMCluster *me = CvMClusterDirectory::local("CopyOutputFiles");
    const string name = me ? me->name() : string();
    if (me) me->rel_ref("CopyOutputFiles");
    return name;
}

// Reads an int reply. Each record read is moved past once, by the next
// read (the user proxy's exchange reads that way too).
int read_int(CvStream &s, int &v, bool first) {
    // Pass first as true only for the first reply on the stream, when there is no earlier record
    // to move past. Later reads must pass false, or they would still stand in the previous record.
    s.decode();
    return (first || s.skiprecord()) && s.route(v);
}

// Nonzero only when both the value and the end of record went out; the receiver uses this result
// as its transaction status.
int answer(CvStream &s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(true);
}

// The owner's name on the cluster the job came from.
string submitting_user(LmJob *job) {
    if (job->owner().length() > 0) return job->owner();
    return job->credential()->userName();
}

// Shuts down both directions but leaves the descriptor open, so the stream still owns and closes
// it. A peer waiting in a read on this connection is woken instead of waiting for more data.
void drop_connection(CvStream &s) {
    if (s.get_fd() >= 0) ::shutdown(s.get_fd(), SHUT_RDWR);
}

}  // namespace

// ---- the sender -----------------------------------------------------------------------

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob *job, const std::vector<string> &schedds)
    : OutboundTransAction(CODE, STREAM),
      _schedds(schedds),
      _sj(job),
      _job(job ? job->job : nullptr),
      _info(_job ? _job->clusterInfo() : nullptr),
      _jobId(_job ? _job->id() : string()) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
    // The reference keeps the job alive while the transaction waits in a queue or is retried; the
    // destructor gives it back.
    if (_sj) _sj->get_ref("CopyOutputFilesOutboundTx");
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
    schedd_release_job(_sj, "CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()");
}

MachineQueue *CopyOutputFilesOutboundTx::queueOf(size_t i) {
    // Null stands for a host that cannot be used: an index past the list, or a job without cluster
    // information. Callers then go on to another host or give up.
    if (i >= _schedds.size() || !_info) return nullptr;
    return schedd_cluster_queue(_info->_submitting_cluster, _schedds[i]);
}

void CopyOutputFilesOutboundTx::mailOwner(const string &text) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    // Without a daemon, a job or cluster information no mail is sent, and the caller is not told.
    if (!d || !_job || !_info) return;
    string user = submitting_user(_job), host = _job->submitHost(), subject = _jobId, body = text,
           cluster = _info->_submitting_cluster;
    d->sendRemoteMail(user, host, subject, body, &cluster);
}

// Ends the job on this cluster. The callers in this class hold the job's lock. terminateJob comes
// last because the spool clean-up and the trace still need the job.
int CopyOutputFilesOutboundTx::cleanupJob() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !_job) return -1;
    d->clearSpoolDirectory(_job, 1);
    // The job ran here: its end is traced, as every job's end is.
    schedd_note_job_ended(_job);
    return d->terminateJob(_job, 0);
}

// A nonzero result means that the exchange is over, whether the files arrived or not. _ended
// records this so that reInit drops the transaction instead of repeating it on a job that was
// already cleaned up.
int CopyOutputFilesOutboundTx::do_command() {
    const int rc = exchange();
    if (rc != 0) _ended = 1;
    return rc;
}

// Sends the job, reads whether the receiver takes it, sends the files and reads a closing
// acknowledgement. It returns 0 when a retry makes sense, with the job left as it was, and 1 when
// the outcome is final. A retry starts again from the job itself, not from the step that failed.
int CopyOutputFilesOutboundTx::exchange() {
    static const char *const fn = "virtual int CopyOutputFilesOutboundTx::do_command()";
    CvStream &s = *getStream();
    _peer = _index < _schedds.size() ? _schedds[_index] : string();
    s.set_route_flag(routeFlag());
    dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL) %s: Sending job %s to remote Schedd %s.\n", fn, _jobId.chars(),
             _peer.chars());
    if (!_sj || !_job || !_info) {
        // There is nothing to send or to clean up, so this counts as done rather than as a reason
        // to retry.
        setStatus(1);
        return 1;
    }
    // The lock is held across the whole network exchange. The returns below must release it, which
    // the two lambdas do for all but the failed-copy branch, which unlocks by itself.
    _sj->Lock(fn);
    // Formats used here may name up to three strings, in the order function, job id, peer; the
    // end-of-record message uses just the first.
    auto failed = [&](const char *fmt) {
        dprintfx(D_ALWAYS, fmt, fn, _jobId.chars(), _peer.chars());
        setStatus(0);
        _sj->UnLock(fn);
        return 0;
    };
    // Cleans up while the lock is still held, then unlocks. Use it only for a final outcome, since
    // it ends the job on this cluster.
    auto end = [&]() {
        cleanupJob();
        _sj->UnLock(fn);
        setStatus(1);
        return 1;
    };
    const string here = local_cluster(), home = _info->_submitting_cluster;
    s.encode();
    if (!Element::route_encode(s, _job))
        return failed("(TESSEL) %s: Error sending remote job %s to remote Schedd %s.\n");
    if (!s.endofrecord(true)) return failed("(TESSEL) %s: Error sending endofrecord.\n");
    int ack = 0;
    if (!read_int(s, ack, true))
        return failed("(TESSEL) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n");
    // Prepared before the acknowledgement is judged because two different failures below start
    // with this sentence.
    string notAll;
    notAll.sprintf(
        "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
        _jobId.chars(), here.chars(), home.chars(), _peer.chars());
    // The receiver in this file answers 2 for a job it refuses, so the mail then ends in "(2)".
    // The job is ended here all the same, since asking again would bring the same refusal.
    if (ack != 1) {
        // The receiver does not take the files: no exchange that must fail.
        _message.sprintf("%sThe Schedd %s does not take them (%d).\n", notAll.chars(), _peer.chars(), ack);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, _message.chars());
        mailOwner(_message);
        return end();
    }
    // Clears text left by an earlier attempt, so that it cannot turn up in this attempt's log or
    // mail.
    _message = "";
    const int rc = _job->sendClusterOutputFiles(s, _message);
    if (rc == -1) {
        // The receiver's proxy was not ready: the receiver tells the owner.
        dprintfx(D_ALWAYS, "%s: %s\n", fn, _message.chars());
        return end();
    }
    if (rc != 0) {
        const string why = _message;
        _message = notAll + why;
        dprintfx(D_ALWAYS, "%s: %s\n", fn, _message.chars());
        mailOwner(_message);
        cleanupJob();
        _sj->UnLock(fn);
        // The receiver may still be waiting for file data, so the connection is cut rather than
        // left to a normal end. This comes after the unlock, as it no longer needs the job.
        drop_connection(s);
        setStatus(1);
        return 1;
    }
    // False, because the record of the first acknowledgement must be moved past before this one
    // can be read.
    if (!read_int(s, ack, false))
        return failed("(TESSEL) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n");
    // Nonzero is success and is mailed to the owner. Zero is only logged here, and the job is
    // ended in both cases.
    if (ack != 0) {
        _message.sprintf(
            "The output files for job %s have been successfully copied from cluster %s to cluster %s "
            "Schedd %s.\n",
            _jobId.chars(), here.chars(), home.chars(), _peer.chars());
        dprintfx(D_TESSEL, "(TESSEL) %s: %s", fn, _message.chars());
        mailOwner(_message);
    } else {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Received an ack indicating the remote Schedd %s is not able to copy files for "
                 "job %s.\n",
                 fn, _peer.chars(), _jobId.chars());
    }
    return end();
}

// Counts attempts in _retries and ignores the framework's count. When one host's attempts are used
// up, the work moves to the next usable host in the list. With hosts A, B and C, a failure at A
// tries B, or C if B has no queue. Earlier hosts are not tried again, so the chain ends with the
// list.
int CopyOutputFilesOutboundTx::reInit(int) {
    static const char *const fn = "virtual int CopyOutputFilesOutboundTx::reInit(int)";
    if (_ended) return REINIT_DROP;
    if (++_retries <= RETRIES) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "(TESSEL) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", fn,
             _jobId.chars(), _index < _schedds.size() ? _schedds[_index].chars() : "", _retries);
    for (size_t next = _index + 1; next < _schedds.size(); ++next) {
        MachineQueue *q = queueOf(next);
        if (!q) continue;
        // The new transaction takes its own job reference in its constructor, so the job outlives
        // the end of this one.
        CopyOutputFilesOutboundTx *tx = new CopyOutputFilesOutboundTx(_sj, _schedds);
        tx->_index = next;
        // The job now belongs to the queued transaction, so it must be neither mailed about nor
        // cleaned up here.
        if (q->enQueue(tx)) return REINIT_DROPPED;
    }
    _message.sprintf(
        "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
        "%s.\n",
        _jobId.chars(), _info ? _info->_submitting_cluster.chars() : "");
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, _message.chars());
    // No host is left. cleanupJob needs the job's lock, which exchange released before it
    // returned, so it is taken again here.
    if (_sj) _sj->Lock(fn);
    mailOwner(_message);
    cleanupJob();
    if (_sj) _sj->UnLock(fn);
    return REINIT_DROP;
}

// Returns 1 when a transaction was queued. It returns 0 both for a job without cluster
// information, where nothing is done, and when no host could be used, where the owner is mailed
// and the job is not cleaned up.
int schedd_send_output_files_home(ScheddJob *sj) {
    static const char *const fn = "int schedd_send_output_files_home(ScheddJob*)";
    LmJob *job = sj ? sj->job : nullptr;
    ClusterInfo *ci = job ? job->clusterInfo() : nullptr;
    if (!ci) return 0;
    SimpleVector<CvMachine *> list;
    const int rc = getRemoteScheddList(ci->_submitting_cluster, list);
    std::vector<string> hosts;
    // The names are copied first because the machines are released on the next line; the
    // transaction keeps only names.
    for (int i = 0; i < list.size(); ++i) hosts.push_back(list[i]->name());
    cv_release_machines(list, fn);
    CopyOutputFilesOutboundTx *tx =
        rc == 0 && !hosts.empty() ? new CopyOutputFilesOutboundTx(sj, hosts) : nullptr;
    MachineQueue *q = tx ? tx->queueOf(0) : nullptr;
    if (q && q->enQueue(tx)) return 1;
    // Reached with a null pointer when no transaction was built. Otherwise the destructor gives
    // back its job reference, so the caller must hold one of its own: the job is still read below.
    delete tx;
    const string here = local_cluster();
    string text;
    text.sprintf(
        "Corvane cannot copy output files from cluster %s to cluster %s for job %s because a machine could "
        "not "
        "be found to send the CopyOutput transaction to in cluster %s.\nOutput files for job %s have not "
        "been "
        "removed from cluster %s.",
        here.chars(), ci->_submitting_cluster.chars(), job->id().chars(), ci->_submitting_cluster.chars(),
        job->id().chars(), here.chars());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s\n", fn, text.chars());
    LmDaemon *d = LmDaemon::theLmDaemon;
    string user = submitting_user(job), host = job->submitHost(), subject = job->id();
    if (d) d->sendRemoteMail(user, host, subject, text, nullptr);
    return 0;
}

// ---- the receiver ---------------------------------------------------------------------

int CopyOutputFilesInboundTx::commandFilter() {
    // An empty link name means that the caller did not come over another cluster's link. Returning
    // 0 lets the command run, 1 refuses it before do_command reads anything.
    if (!schedd_link_cluster(identity()).empty()) return 0;
    dprintfx(D_ALWAYS,
             "(TESSEL) CopyOutputFilesCmd from %s refused: it is taken over another cluster's link only.\n",
             identity().peerHost().chars());
    return 1;
}

// Takes only the id, the number of files and the presence of cluster information from the job
// received. The owner, the paths and the expected cluster come from this cluster's own record of
// sending the job away.
int CopyOutputFilesInboundTx::do_command() {
    static const char *const fn = "virtual int CopyOutputFilesInboundTx::do_command()";
    CvStream &s = *getStream();
    const string link = schedd_link_cluster(identity());
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const string me = ls ? ls->host_name() : string();
    dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL) %s: Receiving remote job from %s.\n", fn, link.chars());
    // Set to 1 at the start because a refused or failed copy is still a finished transaction;
    // below, only an answer that could not be sent turns it to 0.
    setStatus(1);
    s.decode();
    Element *e = nullptr;
    const int decoded = Element::route_decode(s, e);
    // An element of another type gives null here. It is still released through e, not through
    // carried.
    Job *carried = decoded ? dynamic_cast<Job *>(e) : nullptr;
    if (!carried) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive job from Schedd %s.\n", fn, link.chars());
        Element::free_decoded(e);
        return 0;
    }
    // Everything needed later is copied out here, since the next call frees the decoded job.
    const string id = carried->id();
    const int named = carried->clusterOutputFiles().size();
    const bool routed = carried->clusterInfo() != nullptr;
    Element::free_decoded(e);
    dprintfx(D_PERF, "@@@ CopyOutputFilesCmd jobid %s\n", id.chars());
    // Only a job sent from here to that cluster, with the files recorded
    // then, for the owner recorded then.
    RemoteOutputs rec;
    string why;
    CvPasswd pw;
    // The first test that fails gives the reason, and an empty reason means accepted. The order
    // matters: the link and owner tests read rec, which remote_outputs_find fills. A list of 1024
    // files passes, 1025 is refused, and so is an owner whose account here has uid 0.
    if (!routed || named > kMaxOutputFiles)
        why = "it is no job of another cluster with a bounded list of output files";
    else if (remote_outputs_find(id, rec) != 0)
        why = "this cluster did not send it away with output files";
    else if (rec.destination != link)
        why.sprintf("it was sent to cluster %s, not to cluster %s", rec.destination.chars(), link.chars());
    else if (cv_getpwnam(rec.owner.chars(), pw) != 0 || pw.uid == 0)
        why.sprintf("its owner %s is not a user who may own the files here", rec.owner.chars());
    if (why.length() > 0) {
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s: %s.\n", id.chars(),
                 me.chars(), why.chars());
        // 2 is the refusal that the sender reports to the owner; it sends no files after it.
        setStatus(answer(s, 2));
        return 0;
    }
    if (!answer(s, 1)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 id.chars());
        setStatus(0);
        return 0;
    }
    // The files are written as the recorded owner, to the recorded paths.
    LmJob job;
    // A temporary job that carries just the id, owner, credential and paths for the copy. The uid
    // and gid are those of the owner's account on this machine, not values from the sender.
    job.set_id(id);
    job.set_owner(rec.owner);
    job.credential()->setUserName(rec.owner);
    job.credential()->setUid(pw.uid);
    job.credential()->setGid(pw.gid);
    CvGroup gr;
    // A gid without a group entry only leaves the group name unset; the copy goes on with the
    // numeric gid.
    if (cv_getgrgid(pw.gid, gr) == 0) job.credential()->setGroupName(gr.name);
    for (const string &f : rec.files) job.clusterOutputFiles().insert(f);
    string message;
    const int rc = job.receiveClusterOutputFiles(s, message);
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s\n", fn, message.chars());
        return 0;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", fn, message.chars());
        string user = rec.owner, host = me, subject = id;
        LmDaemon::theLmDaemon->sendRemoteMail(user, host, subject, message, nullptr);
        // Cut so that a sender still writing file data does not go on sending to a receiver that
        // has stopped reading.
        drop_connection(s);
        return 0;
    }
    if (!answer(s, 1)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 id.chars());
        setStatus(0);
    }
    // Makes the copy a one-time matter: a later transaction for the same id finds no record and is
    // answered 2. The returns above come before this line and leave the record in place.
    remote_outputs_remove(id);
    dprintfx(D_TESSEL, "(TESSEL) %s: The %d output files of job %s are in place for %s.\n", fn,
             job.clusterOutputFiles().size(), id.chars(), rec.owner.chars());
    return 0;
}
