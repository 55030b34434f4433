// Jobs that leave this cluster (see RemoteJobs.h).
#include "schedd/multicluster/RemoteJobs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/files/FileBytes.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/multicluster/RemoteLink.h"
#include "schedd/multicluster/RemoteOutputs.h"
#include "schedd/multicluster/MoveJob.h"
#include "schedd/multicluster/RemoteTransactions.h"
#include "schedd/multicluster/UserProxy.h"
#include "schedd/store/ScheddStore.h"

namespace {

string local_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// Reads one int reply and moves past its record.
int read_ack(CvStream &s, int &ack) {
    s.decode();
    if (!s.route(ack)) return 0;
    s.skiprecord();
    return 1;
}

int send_spool_file(CvStream &s, const string &path) {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->spoolFileReady(path);
    FileDesc *f = FileDesc::open(path.chars(), O_RDONLY | O_NOFOLLOW);
    if (!f) return -1;
    s.encode();
    NetFile nf(path.chars(), f, &s);
    const int64_t n = nf.sendFile();
    delete f;
    return n < 0 ? -1 : 0;
}

}  // namespace

string remote_job_identity(const LmJob *job, const string &spool) {
    if (!job) return string();
    string path, text;
    path.sprintf("%s/job%06d.jcf", spool.chars(), job->number());
    uint32_t sum = cvfile::FNV_START;
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->spoolFileReady(path);
    const int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string bytes;
    const bool read = fd >= 0 && cvfile::read_rest(fd, bytes, 64u << 20);
    if (fd >= 0) close(fd);
    if (read) sum = cvfile::fnv1a(sum, bytes.data(), bytes.size());
    text.sprintf("%d.%u.%08x", job->queueDate(), job->arrivalStepCount(), read ? sum : 0u);
    return text;
}

string remote_job_label(const LmJob *job) {
    if (!job) return string();
    return job->name().length() > 0 ? job->name() : job->id();
}

// ---- the shared part ----------------------------------------------------------

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, ScheddJob *job,
                                                           const std::vector<string> &candidates,
                                                           const string &cluster, int port,
                                                           const string &command)
    : OutboundTransAction(code, STREAM),
      _candidates(candidates),
      _cluster(cluster),
      _port(port),
      _sj(job),
      _job(job ? job->job : nullptr),
      _info(_job ? _job->clusterInfo() : nullptr),
      _command(command),
      _jobName(remote_job_label(_job)),
      _returnCode(_info && _info->_request_kind == 1 ? 143 : 34) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
    if (_sj) _sj->get_ref("RemoteJobOutboundTransaction");
}

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, const RemoteJobOutboundTransaction &o)
    : RemoteJobOutboundTransaction(code, o._sj, o._candidates, o._cluster, o._port, o._command) {
    _index = o._index;
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
    schedd_release_job(_sj, "RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()");
}

MachineQueue *RemoteJobOutboundTransaction::candidateQueue(int i) {
    const string &host = _candidates[static_cast<size_t>(i)];
    if (_cluster.empty()) return cv_peer_queue("Corv_schedd", host, _port);
    return schedd_cluster_queue(_cluster, host);
}

void RemoteJobOutboundTransaction::returnData(int dataType, int cmd, int rc, const string &text) {
    if (_distributing) return;
    sendSubmitReturnData(_job, 1, dataType, cmd, rc, text);
}

int RemoteJobOutboundTransaction::reInit(int failures) {
    if (_ended) {
        dprintfx(D_TESSEL,
                 "(TESSEL) RemoteJobOutboundTransaction: The exchange of job %s with %s has ended.\n",
                 _jobName.chars(), _peer.chars());
        return REINIT_DROP;
    }
    if (failures <= ATTEMPTS) return REINIT_AGAIN;
    dprintfx(
        D_ALWAYS,
        "(TESSEL) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
        _jobName.chars(), _index < int(_candidates.size()) ? _candidates[size_t(_index)].chars() : "",
        failures);
    const int rc = reQueueTx();
    if (rc == 0) {
        _returnMessage.sprintf("%s: 2539-837 The job %s failed to connect to the remote Schedd.\n",
                               _command.chars(), _jobName.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual int RemoteJobOutboundTransaction::reInit(int)",
                 _returnMessage.chars());
        returnData(1, _returnCode, -2, _returnMessage);
        if (!_distributing) {
            mailUnsent();
            cleanupJob(-1);
        } else {
            // No inbound daemon of that cluster answered: the next
            // distribution tries them again (the central manager bounds how
            // often).
            dprintfx(D_FULLDEBUG, "SA: distributing scale across job failed\n");
            retryDistribution("virtual int RemoteJobOutboundTransaction::reInit(int)");
        }
        return REINIT_DROP;
    }
    return REINIT_DROPPED;
}

void RemoteJobOutboundTransaction::mailUnsentSubmission() {
    if (!_distributing) mailUnsent();
}

void RemoteJobOutboundTransaction::mailUnsent() {
    // A move that fails leaves the job with its owning daemon.
    if (!LmDaemon::theLmDaemon || !_job || (_info && _info->_request_kind != 0)) return;
    const string to = _cluster.length() > 0 ? _cluster : _info ? _info->destination() : string();
    string removed;
    removed.sprintf("The job %s was not sent to cluster %s; it has been removed from the Schedd on %s.\n",
                    _jobName.chars(), to.chars(), local_host().chars());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "void RemoteJobOutboundTransaction::mailUnsent()", removed.chars());
    mailOwner(_returnMessage + removed);
}

void RemoteJobOutboundTransaction::mailOwner(const string &text) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !_job || (_info && _info->_request_kind != 0)) return;
    string user = _job->owner().length() > 0 ? _job->owner() : _job->credential()->userName();
    string host = _job->submitHost(), subject = _job->id(), body = text, cluster;
    if (_info) cluster = _info->_submitting_cluster;
    d->sendRemoteMail(user, host, subject, body, &cluster);
}

void RemoteJobOutboundTransaction::cleanupJob(int rc) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !_job || _distributing) return;
    const string me = local_host();
    const bool owned_here = cv_same_host(_job->scheddHost(), me);
    // A move ends here (the other cluster took the job, or not): the
    // daemon that owns the job removes it or schedules it again.
    if (_info && _info->_request_kind == 1) schedd_move_ended(_sj, rc);
    if (_info && _info->_request_kind != 0 && owned_here) return;
    d->clearSpoolDirectory(_job, 1);
    d->terminateJob(_job, 0);
}

void RemoteJobOutboundTransaction::reportDistributeFail(const string &cluster, int retry) {
    if (!_distributing || !_job) return;
    UiLink<Step> *c = nullptr;
    Step *first = _job->getFirstStep(c);
    if (!first) return;
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (d) d->queueNegotiator(new DistributeFailOutboundTransaction(first->id(), cluster, retry));
}

void RemoteJobOutboundTransaction::retryDistribution(const char *fn) {
    if (!_distributing) return;
    dprintfx(D_ALWAYS,
             "SA: %s: Job %s did not reach cluster %s; the central manager is asked to send it again.\n", fn,
             _jobName.chars(), _distributionCluster.chars());
    reportDistributeFail(_distributionCluster, 1);
}

int RemoteJobOutboundTransaction::sendSpoolFiles(CvStream &s, bool executables, bool withFlag) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    const string &spool = d->spoolDirectory();
    const int n = executables ? _job->executables().size() : 0;
    for (int i = 0; i < n; ++i) {
        string path;
        path.sprintf("%s/job%06d.ickpt.%d", spool.chars(), _job->number(), i);
        if (send_spool_file(s, path) < 0) return -1;
    }
    if (withFlag) {
        int one = 1;
        s.encode();
        if (!s.route(one) || !s.endofrecord(true)) return -3;
        dprintfx(D_TESSEL, "%s: Sending the user's JCF.\n",
                 "virtual int ForwardRemoteJobOutboundTransaction::do_command()");
    }
    string jcf;
    jcf.sprintf("%s/job%06d.jcf", spool.chars(), _job->number());
    dprintfx(D_FULLDEBUG, "(TESSEL) %s: fname =%s\n", "RemoteJobOutboundTransaction::sendSpoolFiles",
             jcf.chars());
    return send_spool_file(s, jcf) < 0 ? -2 : 0;
}

// ---- 137 ---------------------------------------------------------------------------

// The first ack's refusals: the line logged (with the operation, the peer
// and the job) and the retry value of a failed distribution. Any other
// value outside 0-6 reads as 0 (ACK_HELD_ALREADY is no refusal).
const char *RemoteJobOutboundTransaction::firstAckLine(int ack) {
    switch (ack) {
        case 2:
            return "(TESSEL) %s: Remote Schedd %s received an invalid copy of Job %s.\n";
        case 3:
            return "(TESSEL) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n";
        case 4:
            return "(TESSEL) %s: Remote Schedd %s was unable to find recently arrived job %s in its job "
                   "tree.\n";
        case 5:
            return "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this "
                   "cluster.\n";
        case 6:
            return "(TESSEL) %s: Remote Schedd %s is in the drained state.\n";
        default:
            return nullptr;
    }
}

int RemoteJobOutboundTransaction::firstAckRetry(int ack) { return ack == 3 || ack == 6 ? 1 : 0; }

// A refusal of the first ack: logged, the command told, the distribution's
// failure reported, the local copy dropped.
int SubmitRemoteJobOutboundTransaction::refused(int ack, const char *fn) {
    const char *line = firstAckLine(ack);
    if (ack == 5) {
        dprintfx(D_ALWAYS, line, "cvsubmit", _peer.chars());
        _returnMessage.sprintf(line, _command.chars(), _peer.chars());
    } else if (line) {
        dprintfx(D_ALWAYS, line, fn, _peer.chars(), _jobName.chars());
        // The command reads the same words after its own name.
        string text;
        text.sprintf(line, _command.chars(), _peer.chars(), _jobName.chars());
        _returnMessage = text.chars() + strlen("(TESSEL) ");
    } else {
        _returnMessage.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", _command.chars(),
                               _jobName.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: Remote Schedd %s refused job %s (%d).\n", fn, _peer.chars(),
                 _jobName.chars(), ack);
    }
    returnData(1, _returnCode, -1, _returnMessage);
    reportDistributeFail(_distributionCluster, firstAckRetry(ack));
    if (!_distributing) {
        mailUnsent();
        cleanupJob(-1);
    }
    return 1;
}

// The receiver says it took the job in from an earlier send whose end this
// daemon did not see through (it was stopped between the receiver's last
// answer and letting its copy go). `shown`: it named the identity this
// daemon gave the job. Then the copy here goes as after a delivery;
// otherwise (a receiver that does not name it, or another one) this may be
// another job of that identifier: it is not sent, as after a refusal.
// Either way the command and the owner are told what became of the job.
int SubmitRemoteJobOutboundTransaction::heldAlready(const char *fn, bool shown) {
    if (!shown) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Remote Schedd %s says that it holds Job %s already, but not that it is this "
                 "job; the job is not sent.\n",
                 fn, _peer.chars(), _jobName.chars());
        _returnMessage.sprintf(
            "%s: The remote Schedd %s holds a job %s already, which may be another job of that identifier; "
            "this job is not sent.\n",
            _command.chars(), _peer.chars(), _jobName.chars());
        returnData(1, _returnCode, -1, _returnMessage);
        reportDistributeFail(_distributionCluster, 0);
        if (!_distributing) {
            mailUnsent();
            cleanupJob(-1);
        }
        return 1;
    }
    dprintfx(D_ALWAYS, "(TESSEL) %s: Remote Schedd %s holds Job %s already; the copy kept here is let go.\n",
             fn, _peer.chars(), _jobName.chars());
    _returnMessage.sprintf(
        "%s: Job %s was taken in by the remote Schedd %s before; the copy kept on %s has been removed.\n",
        _command.chars(), _jobName.chars(), _peer.chars(), local_host().chars());
    returnData(1, _returnCode, 0, _returnMessage);
    if (!_distributing) mailOwner(_returnMessage);
    recordOutputs();
    cleanupJob(0);
    return 1;
}

int SubmitRemoteJobOutboundTransaction::do_command() {
    const int rc = exchange();
    if (rc != 0) _ended = 1;
    return rc;
}

int SubmitRemoteJobOutboundTransaction::exchange() {
    static const char *const fn = "virtual int SubmitRemoteJobOutboundTransaction::do_command()";
    CvStream &s = *getStream();
    _peer = _candidates.empty() ? string() : _candidates[size_t(_index)];
    s.set_route_flag(routeFlag());
    dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL) %s: Sending job %s to remote Schedd %s.\n", fn, _jobName.chars(),
             _peer.chars());
    if (!_sj || !_job) {
        setStatus(1);
        return 1;
    }
    _sj->Lock(fn);
    auto fail_send = [&] {
        _sj->UnLock(fn);
        setStatus(0);
        return 0;
    };
    auto done = [&](int rc) {
        _sj->UnLock(fn);
        if (rc != 2) cleanupJob(rc);
        return 1;
    };
    const bool peer180 = remoteVersion() >= 180;
    // The job's identity here goes with it: a receiver that took this very
    // job in before recognises it by it (an older one skips it).
    string identity;
    if (!_distributing && _info) {
        identity = remote_job_identity(
            _job, LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->spoolDirectory() : string());
        _info->_job_identity = identity;
    }
    s.encode();
    if (peer180 && !s.route(_distributing)) {
        dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", fn, _distributing,
                 _peer.chars());
        return fail_send();
    }
    // A status update writes a step's machine statuses under the step's
    // lock, not the job's: the steps are read under their share locks.
    _sj->ShareLockSteps(fn);
    const int routed = Element::route_encode(s, _job);
    const int ended = routed && s.endofrecord(true);
    _sj->UnLockSteps(fn);
    if (!routed) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending remote job %s to remote Schedd %s.\n", fn,
                 _jobName.chars(), _peer.chars());
        return fail_send();
    }
    if (!ended) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending endofrecord.\n", fn);
        return fail_send();
    }
    dprintfx(D_TESSEL, "%s: Receiving first ack.\n", fn);
    int ack = 0;
    s.decode();
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", fn,
                 _jobName.chars());
        return fail_send();
    }
    // A receiver that holds the job already names the identity it holds it
    // by in the same record (one that does not, names none).
    string shown;
    if (ack == ACK_HELD_ALREADY && !s.route(shown)) shown = "";
    s.skiprecord();
    setStatus(1);
    if (ack == ACK_HELD_ALREADY) {
        _sj->UnLock(fn);
        return heldAlready(fn, identity.length() > 0 && shown == identity);
    }
    if (ack != 1) {
        _sj->UnLock(fn);
        return refused(ack, fn);
    }
    _returnMessage.sprintf("Job %s assigned to remote inbound Schedd %s.\n", _jobName.chars(), _peer.chars());
    if (!_distributing) {
        returnData(0, CODE, 0, _returnMessage);
        dprintfx(D_TESSEL, "%s: Sending executables.\n", fn);
    }
    dprintfx(D_TESSEL, "%s: Sending the user's JCF.\n", fn);
    const int sent = sendSpoolFiles(s, !_distributing, false);
    if (sent == -1) {
        _returnMessage.sprintf(
            "%s: 2539-838 The remote Schedd %s cannot receive the executables from the outbound "
            "Schedd for job %s.\n",
            _command.chars(), _peer.chars(), _jobName.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, _returnMessage.chars());
        returnData(1, _returnCode, -1, _returnMessage);
        mailUnsentSubmission();
        return done(-1);
    }
    if (sent == -2) {
        _returnMessage.sprintf(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
            "Schedd for job %s.\n",
            _command.chars(), _peer.chars(), _jobName.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, _returnMessage.chars());
        returnData(1, _returnCode, -1, _returnMessage);
        retryDistribution(fn);
        mailUnsentSubmission();
        return done(-1);
    }
    // The second ack's record is left to the next read (the user proxy's
    // exchange, or the third ack), which moves past it.
    s.decode();
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Cannot receive acknowledgement for job %s executables from remote inbound "
                 "Schedd.\n",
                 fn, _jobName.chars());
        _sj->UnLock(fn);
        retryDistribution(fn);
        // The receiver has the files and may have taken the job: a
        // submission is not sent again (a restart would), nor kept here.
        if (!_info || _info->_request_kind == 0) cleanupJob(0);
        return 1;
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Received an ack indicating the remote inbound Schedd encountered an error "
                 "during routing of data for remote job %s.\n",
                 fn, _jobName.chars());
        _returnMessage.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", _command.chars(),
                               _jobName.chars());
        returnData(1, _returnCode, -1, _returnMessage);
        retryDistribution(fn);
        mailUnsentSubmission();
        return done(-1);
    }
    if (!_distributing) {
        dprintfx(D_TESSEL, "%s: Sending cluster input files.\n", fn);
        _returnMessage = "";
        const int rc = _job->sendClusterInputFiles(s, _returnMessage);
        // The receiver does not take a job whose input files did not come:
        // a move ends failed (its owning daemon keeps the job).
        const int ended = _info && _info->_request_kind == 1 ? -1 : 0;
        if (rc == -1) {
            // The receiver's proxy was not ready for a file: it tells the
            // owner.
            dprintfx(D_ALWAYS, "%s: %s\n", fn, _returnMessage.chars());
            return done(ended);
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: %s\n", fn, _returnMessage.chars());
            returnData(1, _returnCode, -1, _returnMessage);
            _sj->UnLock(fn);
            mailUnsentSubmission();
            cleanupJob(ended);
            // The exchange is out of step: the connection goes.
            if (s.get_fd() >= 0) ::shutdown(s.get_fd(), SHUT_RDWR);
            return 1;
        }
    }
    if (peer180) {
        dprintfx(D_FULLDEBUG, "%s: Receiving third ack.\n", fn);
        // A move is over only once the receiver says it took the job in.
        const bool move = _info && _info->_request_kind == 1;
        s.decode();
        if (!s.skiprecord() || !s.route(ack)) {
            dprintfx(D_ALWAYS,
                     "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", fn,
                     _jobName.chars());
            if (move) return done(-1);
        } else if (ack != 0) {
            dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", fn,
                     _peer.chars(), _jobName.chars());
            // The receiver did not take the job in: the command hears it as
            // the failure it is.
            _returnMessage.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", _command.chars(),
                                   _jobName.chars());
            returnData(1, _returnCode, -1, _returnMessage);
            retryDistribution(fn);
            mailUnsentSubmission();
            return done(move ? -1 : 0);
        }
    }
    recordOutputs();
    return done(0);
}

// The job lives in the other cluster now; its output files come back only
// for the record kept of it here.
void SubmitRemoteJobOutboundTransaction::recordOutputs() {
    if (!_distributing && _job->clusterOutputFiles().size() > 0 && _info)
        remote_outputs_record(_job, _info->destination());
}

int SubmitRemoteJobOutboundTransaction::reQueueTx() {
    const int next = _index + 1;
    if (next >= int(_candidates.size())) return 0;
    const string me = local_host();
    if (cv_same_host(_candidates[size_t(next)], me)) {
        // This daemon is the next inbound daemon: the job is taken in here.
        RemoteOnLocalOutboundTransaction *local = new RemoteOnLocalOutboundTransaction(*this, me);
        local->setDistributing(_distributing, _distributionCluster);
        return RemoteOnLocalOutboundTransaction::localQueue()->enQueue(local) ? 2 : 0;
    }
    SubmitRemoteJobOutboundTransaction *copy =
        new SubmitRemoteJobOutboundTransaction(_sj, _candidates, _cluster, _command);
    copy->_index = next;
    copy->setDistributing(_distributing, _distributionCluster);
    return candidateQueue(next)->enQueue(copy) ? 2 : 0;
}

// ---- 138 ---------------------------------------------------------------------------

void ForwardRemoteJobOutboundTransaction::fail() {
    _returnMessage.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", _command.chars(),
                           _jobName.chars());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual int ForwardRemoteJobOutboundTransaction::do_command()",
             _returnMessage.chars());
    returnData(1, -1, -1, _returnMessage);
    cleanupJob(-1);
}

int ForwardRemoteJobOutboundTransaction::do_command() {
    const int rc = exchange();
    if (rc != 0) _ended = 1;
    return rc;
}

int ForwardRemoteJobOutboundTransaction::exchange() {
    CvStream &s = *getStream();
    _peer = _candidates.empty() ? string() : _candidates[size_t(_index)];
    dprintfx(D_TESSEL | D_SCHEDD,
             "(TESSEL) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n", _jobName.chars(),
             _peer.chars());
    s.set_route_flag(routeFlag());
    if (!_job) {
        setStatus(1);
        return 1;
    }
    s.encode();
    if (!Element::route_encode(s, _job)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
                 _jobName.chars(), _peer.chars());
        setStatus(0);
        return 0;
    }
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        setStatus(0);
        return 0;
    }
    int ack = 0;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s "
                 "from Schedd.\n",
                 _jobName.chars());
        setStatus(0);
        return 0;
    }
    setStatus(1);
    if (ack != 1) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the "
                 "Schedd.\n",
                 ack);
        fail();
        return 1;
    }
    const int sent = sendSpoolFiles(s, true, true);
    if (sent == -1) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
        fail();
        return 1;
    }
    if (sent == -3) {
        dprintfx(
            D_ALWAYS,
            "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
            _peer.chars());
        fail();
        return 1;
    }
    if (sent == -2) {
        _returnMessage.sprintf(
            "%s: 2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound "
            "Schedd for job %s.\n",
            _command.chars(), _peer.chars(), _jobName.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual int ForwardRemoteJobOutboundTransaction::do_command()",
                 _returnMessage.chars());
        returnData(1, -1, -1, _returnMessage);
        cleanupJob(-1);
        return 1;
    }
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s "
                 "executables from remote inbound Schedd.\n",
                 _jobName.chars());
        return 1;
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the "
                 "remote inbound Schedd.\n");
        fail();
        return 1;
    }
    // A submission is the outbound daemon's now: no copy of it stays here,
    // where nothing would ever end it. A move stays with the daemon that
    // owns it until the move ends.
    if (!_info || _info->_request_kind == 0) cleanupJob(0);
    return 1;
}

int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    int next = _index + 1;
    while (next < int(_candidates.size()) && cv_same_host(_candidates[size_t(next)], local_host())) ++next;
    if (next >= int(_candidates.size())) return 0;
    ForwardRemoteJobOutboundTransaction *copy =
        new ForwardRemoteJobOutboundTransaction(_sj, _candidates, _port, _command);
    copy->_index = next;
    return candidateQueue(next)->enQueue(copy) ? 2 : 0;
}

// ---- remote-on-local ----------------------------------------------------------------

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(ScheddJob *job, const string &command,
                                                                   const string &local)
    : RemoteJobOutboundTransaction(CODE, job, std::vector<string>(), string(), 0, command), _local(local) {}

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(const RemoteJobOutboundTransaction &from,
                                                                   const string &local)
    : RemoteJobOutboundTransaction(CODE, from), _local(local) {
    _candidates.clear();
    _index = 0;
}

MachineQueue *RemoteOnLocalOutboundTransaction::localQueue() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    return d ? d->localQueue() : nullptr;
}

void RemoteOnLocalOutboundTransaction::failed(int dataType, const string &text) {
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual int RemoteOnLocalOutboundTransaction::do_command()",
             text.chars());
    returnData(dataType, _returnCode, -1, text);
    // The job is dropped next: its owner hears why even when the command
    // stopped waiting, as for a job another cluster refused.
    if (&text != &_returnMessage) _returnMessage = text;
    mailUnsentSubmission();
}

int RemoteOnLocalOutboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoteOnLocalOutboundTransaction::do_command()";
    setStatus(1);
    _peer = _local;
    // Every way out below but the last is a refusal: a move ends failed
    // (its owning daemon keeps the job), a submission's copy goes.
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!_sj || !_job || !d) return 1;
    if (_info) _info->_inbound_host = _local;
    // The user mapper names the user the job runs as here, as for a job
    // that came over the link.
    int mapperRc = 0;
    string mapped, mapperMessage;
    CvCluster *cl = CvConfigTree::cluster();
    if (cl && cl->get_string(KW_CLUSTER_USER_MAPPER)[0] != '\0') {
        string user = _job->credential()->userName(), from = _info ? _info->_submitting_cluster : string();
        mapperRc = d->userMapperProcess(user, from, mapped, mapperMessage);
    }
    _sj->Lock(fn);
    if (!_info) {
        _returnMessage.sprintf("%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                               "", _jobName.chars(), _local.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, _returnMessage.chars());
        returnData(1, -1, -1, _returnMessage);
        mailUnsentSubmission();
        _sj->UnLock(fn);
        cleanupJob(-1);
        return 1;
    }
    if (std::unique_ptr<string> err{d->mapUserCredential(_sj, mapperRc, mapped, mapperMessage)}) {
        _sj->UnLock(fn);
        failed(1, *err);
        cleanupJob(-1);
        return 1;
    }
    // The destination's user lists, for the user the job runs as.
    _returnMessage = "";
    if (checkClusterUserExcludeInclude(_job, _returnMessage) != 0) {
        failed(1, _returnMessage);
        _sj->UnLock(fn);
        cleanupJob(-1);
        return 1;
    }
    _info->_inbound_schedds.insert(_local);
    if (_sj->resolvePathNames() != 0) {
        _returnMessage.sprintf(
            "%s2539-842 The Schedd %s cannot find the step for the recently arrived job %s in the "
            "job tree.\n",
            "", _local.chars(), _jobName.chars());
        failed(1, _returnMessage);
        _sj->UnLock(fn);
        cleanupJob(-1);
        return 1;
    }
    _sj->UnLock(fn);
    dprintfx(D_TESSEL, "(TESSEL) %s: Executing cvuserproxy to reparse user's JCF.\n", fn);
    CvMemStream none;
    UserProxyProcess *proxy = nullptr;
    _returnMessage = "";
    auto release_proxy = [&] {
        if (proxy) proxy->rel_ref(fn);
        proxy = nullptr;
    };
    std::vector<Step *> before = schedd_hold_steps(_job, fn);
    const int started = _job->startUserProxy(none, _returnMessage, &proxy, string("-rw"));
    schedd_rebind_steps(_job, before, fn);
    if (started != 0) {
        if (proxy) proxy->childTermination();
        failed(1, _returnMessage);
        cleanupJob(-1);
        release_proxy();
        return 1;
    }
    // What the proxy's parse wrote for the user.
    auto proxy_text = [&] {
        if (!proxy || proxy->message().length() == 0) return;
        returnData(0, _returnCode, 0, proxy->message());
        proxy->clearMessage();
    };
    proxy_text();
    _sj->Lock(fn);
    dprintfx(D_TESSEL, "(TESSEL) %s: Setting job's scheddHost to %s.\n", fn, _local.chars());
    _job->set_schedd_host(_local);
    dprintfx(D_TESSEL, "(TESSEL) %s: Copying local cluster input files.\n", fn);
    string error;
    if (_job->copyLocalClusterInputFiles(proxy, error) != 0) {
        failed(1, error);
        _sj->UnLock(fn);
        cleanupJob(-1);
        release_proxy();
        return 1;
    }
    if (proxy) proxy->childTermination();
    proxy_text();
    // Where the job went is told only once it is taken in, ahead of the
    // word that ends the command's wait.
    string assigned, refused;
    assigned.sprintf("Job %s assigned to remote inbound Schedd %s.\n", _jobName.chars(), _local.chars());
    if (d->processRemoteJob(_sj, refused, _distributing ? string() : assigned) < 0) {
        _returnMessage = refused;
        failed(1, _returnMessage);
        _sj->UnLock(fn);
        cleanupJob(-1);
        release_proxy();
        return 1;
    }
    _returnMessage = assigned;
    dprintfx(D_TESSEL, "%s: %s", fn, _returnMessage.chars());
    _sj->UnLock(fn);
    release_proxy();
    return 1;
}

// ---- 138 served --------------------------------------------------------------------

int ForwardRemoteJobInboundTransaction::commandFilter() {
    if (schedd_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "ForwardRemoteJob: %s is not a daemon; a forwarded job is taken only from daemons.\n",
             identity().userName().chars());
    return 1;
}

int ForwardRemoteJobInboundTransaction::do_command() {
    LmDaemon::theLmDaemon->jobArrivedFromSubmit(*getStream(), identity(), transactionCode());
    return 0;
}
