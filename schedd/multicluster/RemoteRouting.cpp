// Where a job for another cluster goes: sendRemoteJob picks the
// destination's inbound job queue daemons and queues the job to the first
// of them; a job that asks for a cluster_metric decision first has the
// installation exit (CLUSTER_METRIC) choose its cluster, in a thread of
// its own.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/RemoteCMContact.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "schedd/completion/Monitor.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "schedd/multicluster/RemoteCommands.h"
#include "schedd/multicluster/MoveJob.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"
#include "cvapi/model/StepVars.h"

namespace {

// The result is an empty string when no local settings are loaded.
string local_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// The names are copied out before the machines are released, so a caller keeps plain strings and
// must neither use nor release the list afterwards.
std::vector<string> machine_names(SimpleVector<CvMachine *> &machines) {
    std::vector<string> out;
    for (int i = 0; i < machines.size(); ++i) out.push_back(machines[i]->name());
    cv_release_machines(machines, "RemoteRouting");
    return out;
}

// The job's spool files and the job itself, without history (a job that
// never became this cluster's).
void drop_job(LmDaemon *d, LmJob *job) {
    // The spool files go first, while the job that identifies them still exists. Callers finish
    // their messages about the job before calling this and do not use the job afterwards.
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0);
}

}  // namespace

// Takes the exit's first line. Output "east\nwest\n" has its newline at offset 4 and gives "east";
// output that starts with a newline gives an empty string, which metricProcess refuses. The cut to
// 8192 bytes comes before the search, so a newline further on is not seen and the whole head is
// the answer. Blanks are kept, and would make the name differ from a requested one.
string metric_answer(const string &out) {
    string head = out.length() > 8192 ? string(out.chars(), 8192) : out;
    const char *nl = strchr(head.chars(), '\n');
    return nl ? string(head.chars(), static_cast<size_t>(nl - head.chars())) : head;
}

// Returns 1 when the exit's choice may be used. "any" is a wildcard only as the sole entry: with
// {"any", "east"} the choice "west" matches nothing and gives 0, while "east" gives 1.
int metric_choice_allowed(const Vector<string> &requested, const string &chosen) {
    if (chosen.empty()) return 0;
    if (requested.size() == 1 && requested[0] == "any") {
        // For the wildcard the name must be one the directory knows, and not this cluster itself.
        // The lookup's reference is dropped at once; after that the pointer is only compared with
        // null, not followed.
        CvMCluster *c = CvMClusterDirectory::find(chosen, "metric_choice_allowed");
        if (c) c->rel_ref("metric_choice_allowed");
        return c != nullptr && !isThisMyLocalCluster(chosen);
    }
    // Names are compared exactly, without a look into the directory. An empty list allows nothing.
    for (int i = 0; i < requested.size(); ++i)
        if (requested[i] == chosen) return 1;
    return 0;
}

// Returns 0 once a transaction for the job is queued, which does not yet mean that the other
// cluster has it. Any other result (1 without a job or cluster record, 5 without a usable queue,
// or the code of the inbound lookup) leaves the job in place: dropping it is up to the caller, as
// sendLeavingJob and metricProcess do.
int LmDaemon::sendRemoteJob(ClusterInfo *ci, ScheddJob *sj, const string &name) {
    LmJob *job = sj ? sj->job : nullptr;
    // A move speaks for the move command, also when the daemon that owns
    // the job forwarded it here and it arrived as a submission does.
    const string command =
        ci && ci->_request_kind == 1 && name != "DistributeJob" ? string("cvmovejob") : name;
    if (!ci || !job) {
        string text;
        text.sprintf(
            "%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote "
            "job.\n",
            command.chars());
        dprintfx(D_ALWAYS, "(TESSEL)sendRemoteJob: %s", text.chars());
        return 1;
    }
    const string dest = ci->destination();
    const string me = local_host();
    // A move that cannot go on from here ends failed; the daemon that owns
    // the job (when another one forwarded it here) keeps it and has it
    // released. The owner here ends its own move.
    auto unsent_move = [&] {
        if (ci->_request_kind == 1 && !cv_same_host(job->scheddHost(), me)) schedd_move_ended(sj, -1);
    };
    dprintfx(D_TESSEL, "(TESSEL)Received request to send job to cluster %s\n", dest.chars());
    // This host is entered before the destination is looked up, so it stays in the record even
    // when the routing fails further down.
    ci->_outbound_schedds.insert(me);
    SimpleVector<CvMachine *> list;
    string text;
    // On failure the text comes from the lookup and the list is released here; on success
    // machine_names releases it. A zero result has to stand for at least one machine, because
    // front() below needs an element.
    const int rc = getRemoteInboundScheddList(dest, list, text);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "(TESSEL)sendRemoteJob: %s", text.chars());
        sendSubmitReturnData(job, 1, 1, -1, -4, text);
        cv_release_machines(list, "RemoteRouting");
        unsent_move();
        return rc;
    }
    std::vector<string> inbound = machine_names(list);
    // Only the first name decides. With inbound daemons {a, b} and this host being b, the job
    // still goes over the network to a.
    if (cv_same_host(inbound.front(), me)) {
        // The destination's first inbound daemon is this one: the job is
        // taken in here.
        RemoteOnLocalOutboundTransaction *tx = new RemoteOnLocalOutboundTransaction(sj, command, me);
        // The flag is set before the transaction is queued, since from then on the queue decides
        // when it runs.
        if (command == "DistributeJob") tx->setDistributing(1);
        RemoteOnLocalOutboundTransaction::localQueue()->enQueue(tx);
    } else {
        // The transaction carries the whole list of inbound daemons, though only the queue of the
        // first one is used here.
        SubmitRemoteJobOutboundTransaction *tx =
            new SubmitRemoteJobOutboundTransaction(sj, inbound, dest, command);
        if (command == "DistributeJob") tx->setDistributing(1);
        MachineQueue *q = tx->candidateQueue(0);
        if (!q || !q->enQueue(tx)) {
            // Without a queue nothing else ever got hold of the transaction, so it is deleted
            // here. Once enQueue was called, this function leaves it alone.
            if (!q) delete tx;
            text.sprintf("%s: 2539-837 The job %s failed to connect to the remote Schedd.\n", command.chars(),
                         remote_job_label(job).chars());
            sendSubmitReturnData(job, 1, 1, -1, -2, text);
            unsent_move();
            return 5;
        }
    }
    text.sprintf("Job %s assigned to local outbound Schedd %s.\n", remote_job_label(job).chars(), me.chars());
    sendSubmitReturnData(job, 1, 0, -1, 0, text);
    return 0;
}

// Sends a job on its way out of this cluster, or first starts the exit's decision when the job has
// a metric request. A failure found here drops the job. Once processClusterMetric returned 0, the
// decision thread answers the user and drops the job if need be, so neither may be done here as
// well.
void LmDaemon::sendLeavingJob(ScheddJob *sj) {
    static const char *const fn = "void LmDaemon::sendLeavingJob(ScheddJob*)";
    LmJob *job = sj ? sj->job : nullptr;
    ClusterInfo *ci = job ? job->clusterInfo() : nullptr;
    if (!ci) return;
    if (!ci->_metric_request) {
        if (sendRemoteJob(ci, sj, string("cvsubmit")) != 0) drop_job(this, job);
        return;
    }
    dprintfx(D_TESSEL,
             "(TESSEL) JOB_ARRIVED: Job has made a metric request, calling processClusterMetric.\n");
    string text;
    if (processClusterMetric(sj, text) != 0) {
        // The answer carries the code of the command that waits for it: 143 for a move, 34 for a
        // submission. It is sent and logged before the job is dropped.
        sendSubmitReturnData(job, 1, 1, ci->_metric_reply_move ? 143 : 34, -1, text);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s.", fn, text.chars());
        drop_job(this, job);
    }
}

void LmDaemon::resendRestoredLeavingJobs() {
    static const char *const fn = "void LmDaemon::resendRestoredLeavingJobs()";
    std::vector<string> ids;
    // The swap empties the member, so a second call does not send the same jobs again, and the
    // loop runs over a list that nothing else can change.
    ids.swap(restoredLeavingJobs);
    for (const string &id : ids) {
        ScheddJob *sj = findJob(id);
        // An identifier whose job has gone in the meantime is passed over; no reference was
        // obtained, so there is none to release.
        if (!sj) continue;
        LmJob *job = sj->job;
        ClusterInfo *ci = job ? job->clusterInfo() : nullptr;
        // The flag is tested again because processRemoteJob clears it for a job taken in here;
        // such a job must not be sent away.
        if (job && ci && job->leavingCluster) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: Job %s is waiting to be sent to cluster %s; it is sent again.\n",
                     fn, id.chars(), ci->destination().chars());
            sendLeavingJob(sj);
        }
        // Gives back the reference from findJob. It comes last because sendLeavingJob may have
        // dropped the job, and the reference is held across that call.
        schedd_release_job(sj, fn);
    }
}

// ---- taking a job of another cluster in ------------------------------------------

void LmDaemon::restoreMovedFlags(LmStep *st) {
    // A saved value of 0 means that nothing was saved. Saved flags 0x12 become 0x10 in the step,
    // and the saved value is reset, so a second call cannot bring old flags back over newer ones.
    // With nothing saved, only the bit 0x2 goes: 0x6 becomes 0x4.
    StepVars *sv = st->stepVars();
    if (sv && sv->seldom()._moved_flags != 0) {
        st->_flags = sv->seldom()._moved_flags & ~0x2;
        sv->seldomPart()._moved_flags = 0;
    } else {
        st->_flags &= ~0x2;
    }
}

// Names the daemon a move has to be ended with: the home daemon if the record has one, otherwise
// the first inbound daemon entered, otherwise an empty string.
string LmDaemon::movedFrom(const ClusterInfo *ci) {
    if (!ci) return string();
    if (ci->_home_schedd.length() > 0) return ci->_home_schedd;
    return ci->_inbound_schedds.size() > 0 ? ci->_inbound_schedds[0] : string();
}

// Makes a received job one of this cluster's: class and group checks, flags, job queue file,
// answer to the user, then the negotiator. Every return of -1 comes before the answer, the update
// to the negotiator and the counter, so the caller has only the job and its files to remove.
// Without a job or cluster record, -1 comes back with the message untouched.
int LmDaemon::processRemoteJob(ScheddJob *sj, string &message, const string &assigned) {
    static const char *const fn = "int LmDaemon::processRemoteJob(ScheddJob*, string&)";
    LmJob *job = sj ? sj->job : nullptr;
    ClusterInfo *ci = job ? job->clusterInfo() : nullptr;
    if (!job || !ci) return -1;
    const string name = remote_job_label(job);
    UiLink<Step> *c = nullptr;
    Step *first = job->getFirstStep(c);
    JobStep *fs = dynamic_cast<JobStep *>(first);
    // The first step speaks for the whole job. A job without steps gives a null pointer here and
    // counts as not distributed.
    const bool distributed = fs && fs->stepVars() && (fs->stepVars()->_flags & StepVars::SV_DISTRIBUTED_COPY);
    dprintfx(D_TESSEL | D_SCHEDD, "(TESSEL) processRemoteJob: Checking job %s for submission.\n",
             name.chars());
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    CvMCluster *me = cl ? cl->getMCluster() : nullptr;
    const string local = me ? me->name() : string();
    if (me) me->rel_ref(fn);
    const bool move = ci->_request_kind == 1;
    const int code = move ? 143 : 34;
    // These checks run before any flag or file is changed, so a refusal leaves nothing to undo.
    if (checkClusterClassExcludeInclude(job, message) != 0 ||
        checkClusterGroupExcludeInclude(job, message) != 0)
        return -1;
    // A distributed copy skips the flags, the job queue file and the answers to the user. It is
    // still announced to the negotiator and counted below.
    if (!distributed) {
        // A moved job's steps get the flags they had before the move marked
        // them (being moved, 0x2, means nothing here and would hold them).
        UiLink<Step> *sc = nullptr;
        // For a plain submission the loop starts with a null step and does nothing.
        for (Step *st = move ? job->getFirstStep(sc) : nullptr; st != nullptr; st = job->getNextStep(sc)) {
            // The flags are changed in the step record of the daemon's store, under that record's
            // lock. findStep's reference is given back on each pass; a step the store does not
            // know is skipped.
            ScheddStep *ss = findStep(st->id(), fn);
            if (!ss) continue;
            ss->Lock(fn);
            if (LmStep *ls = ss->step) restoreMovedFlags(ls);
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
        const bool spool = dprintf_flag_is_set(D_SPOOL) && jobQueue;
        // The sizes are taken before the store so that the trace can show the growth: 1000 before
        // and 1400 after is printed as +400(1400). Without D_SPOOL they stay 0 and unused.
        const long long d0 = spool ? jobQueue->dataSize() : 0, f0 = spool ? jobQueue->fileSize() : 0;
        // Taken in here: no longer a job waiting to be sent.
        job->clusterFileFlags |= 0x1;
        // Both bits are changed before store() so that the written record carries them. The mask
        // is widened to 64 bits before it is inverted, which keeps the upper half of the flags
        // intact.
        job->clusterFileFlags &= ~int64_t(LmJob::TO_BE_SENT);
        if (!jobQueue || jobQueue->store(job, 0) != 0) {
            // The job did not reach the file, so the bit set above is taken back.
            job->clusterFileFlags &= ~int64_t(0x1);
            dprintfx(D_ALWAYS,
                     "(TESSEL) processRemoteJob: Cannot store job %s in JobQueue. No further processing "
                     "will occur.\n",
                     name.chars());
            message.sprintf("%s: 2512-373 Failure storing job %s in JobQueue.\n", "cvsubmit", name.chars());
            return -1;
        }
        if (spool) {
            const long long d1 = jobQueue->dataSize(), f1 = jobQueue->fileSize();
            dprintfx(D_SPOOL,
                     "%s: Job %s[%s] stored in Job Queue -- Data size changed by +%lld(%lld), File size "
                     "changed by "
                     "+%lld(%lld)\n",
                     fn, job->id().chars(), job->name().chars(), d1 - d0, d1, f1 - f0, f1);
        }
    }
    // The user hears of the assignment only after the job is stored, and before the message that
    // it was submitted. An empty text means there is nothing to announce.
    if (!distributed && assigned.length() > 0) sendSubmitReturnData(job, 1, 0, -1, 0, assigned);
    message.sprintf("Job %s has been submitted to cluster \"%s\"\n", name.chars(), local.chars());
    if (distributed)
        dprintfx(D_FULLDEBUG, "SA: Job %s has been submitted to cluster \"%s\"\n", name.chars(),
                 local.chars());
    else if (move)
        // The answer of a move also names the daemon that still holds the
        // job in the cluster it leaves: the move ends there.
        sendMoveReturnData(job, 1, 0, message, movedFrom(ci));
    else
        sendSubmitReturnData(job, 0, 1, code, 0, message);
    // From here on resendRestoredLeavingJobs passes this job over.
    job->leavingCluster = false;
    queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(job, sj));
    // The counter is changed under count_lock, and by steps rather than jobs: a job of three steps
    // adds 3.
    count_lock.p();
    stepCounters[C_SUBMITTED] += job->stepCount();
    count_lock.v();
    contextTimer.wakeup();
    return 0;
}

// ---- the contacts of the other clusters' central managers ---------------------

void LmDaemon::requestRemoteCMContacts() {
    // The main cluster of a scale-across setup asks in any case. In another cluster only a daemon
    // that is an inbound machine for the main cluster asks, and without a main cluster nobody
    // does.
    static const char *const fn = "void LmDaemon::requestRemoteCMContacts()";
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (!cl) return;
    if (cl->isScaleAcrossMain()) {
        cv_request_remote_cm_contacts();
        return;
    }
    CvMCluster *main = cl->getMainCluster();
    if (!main) return;
    if (amIInboundMachine(main->name())) cv_request_remote_cm_contacts();
    main->rel_ref(fn);
}

// ---- the cluster metric exit --------------------------------------------------

int LmDaemon::processClusterMetric(ScheddJob *sj, string &text) {
    // A result of 0 says only that the decision thread was started; its outcome is reported by
    // metricProcess. With 3 no thread runs, the text is filled, and the caller has to answer the
    // user and drop the job.
    LmJob *job = sj ? sj->job : nullptr;
    CvCluster *cl = CvConfigTree::cluster();
    const string path = cl ? string(cl->get_string(KW_CLUSTER_METRIC)) : string();
    dprintfx(D_TESSEL, "(TESSEL) processClusterMetric: CLUSTER_METRIC=%s\n", path.chars());
    const string id = job ? job->id() : string();
    if (path.empty()) {
        text.sprintf(
            "%s2539-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
            "cvsubmit: ", id.chars(), "cluster_metric", "CLUSTER_METRIC");
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "int LmDaemon::processClusterMetric(ScheddJob*, string&)",
                 text.chars());
        return 3;
    }
    struct stat st;
    // The tests stop at the first call that fails, so errno belongs to that call. It is copied at
    // once, because the trace call could change it before the user's text is made.
    if (stat(path.chars(), &st) != 0 || access(path.chars(), R_OK) != 0 || access(path.chars(), X_OK) != 0) {
        const int e = errno;
        dprintfx(D_ALWAYS,
                 "(TESSEL) processClusterMetric: Cannot access cluster metric installation exit %s. Job not "
                 "submitted, errno=%d [%s].\n",
                 path.chars(), e, strerror(e));
        text.sprintf("%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                     "cvsubmit: ", "cluster_metric", path.chars(), e, strerror(e));
        return 3;
    }
    dprintfx(D_TESSEL, "(TESSEL) processClusterMetric: Invoking cluster metric\n");
    if (invokeClusterMetric(sj) == 0) {
        dprintfx(D_TESSEL, "(TESSEL) processClusterMetric: invokeClusterMetric returned 0.\n");
        return 0;
    }
    text.sprintf(
        "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation "
        "exit.\n",
        "cvsubmit: ", id.chars(), "cluster_metric", "cluster_metric");
    return 3;
}

int LmDaemon::invokeClusterMetric(ScheddJob *sj) {
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    // The reference for the thread is taken before the start, as the thread may run to its end
    // before start() returns. metricThread gives it back; when the start fails, this function
    // does, after its last use of the job.
    int n = sj->get_ref("invokeClusterMetric");
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "int LmDaemon::invokeClusterMetric(ScheddJob*)", sj->job->id().chars(), n);
    const int rc = Thread::start(Thread::default_attrs, metricThread, sj, 0, "metricThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
                 sj->job->id().chars(), rc);
        schedd_release_job(sj, "int LmDaemon::invokeClusterMetric(ScheddJob*)");
        return 1;
    }
    // Only the thread number is traced here. The thread may already have dropped the job, so
    // nothing of it is read any more.
    dprintfx(D_TESSEL, "(TESSEL) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
    return 0;
}

void LmDaemon::metricThread(void *arg) {
    ScheddJob *sj = static_cast<ScheddJob *>(arg);
    dprintfx(D_TESSEL, "(TESSEL) metricThread: Calling metricProcess.\n");
    // As a transaction, the decision holds the configuration shared: a
    // reread or the shutdown (which frees the job queue) waits for it.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    // metricProcess gives this lock up while the exit runs and takes it again, so it must come
    // back with the lock held on every path, or the unlock below would have no match.
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    if (theLmDaemon) theLmDaemon->metricProcess(sj);
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    schedd_release_job(sj, "static void LmDaemon::metricThread(void*)");
}

// Runs the exit and acts on its answer. Nobody waits for a result, so each failure fills the error
// text and then calls failed() exactly once, which answers the user and drops the job. The only
// thing that may follow is the return.
void LmDaemon::metricProcess(ScheddJob *sj) {
    static const char *const fn = "void LmDaemon::metricProcess(ScheddJob*)";
    LmJob *job = sj->job;
    ClusterInfo *ci = job->clusterInfo();
    CvCluster *cl = CvConfigTree::cluster();
    // The path is copied because the configuration may be reread while the exit runs; the copy
    // still serves the messages afterwards, whereas the cluster pointer has to be fetched again.
    const string path = cl ? string(cl->get_string(KW_CLUSTER_METRIC)) : string();
    const string id = job->id();
    string error;
    auto failed = [&] {
        sendSubmitReturnData(job, 1, 1, -1, -1, error);
        drop_job(this, job);
    };
    auto invoke_error = [&] {
        error.sprintf(
            "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s "
            "installation exit.\n",
            "cvsubmit: ", id.chars(), "cluster_metric", "cluster_metric");
    };
    if (!ci) {
        error.sprintf(
            "(TESSEL) metricProcess: Cannot prepare arguments for cluster metric installation exit %s.\n",
            path.chars());
        dprintfx(D_ALWAYS, "%s", error.chars());
        failed();
        return;
    }
    // The exit gets each value as one argument of its own; no shell reads
    // them.
    std::vector<string> args{path, id};
    // The number of names goes ahead of the names. For a job that requests east and west the
    // arguments are the path, the job identifier, "2", "east" and "west".
    string count;
    count.sprintf("%d", ci->_requested_clusters.size());
    args.push_back(count);
    for (int i = 0; i < ci->_requested_clusters.size(); ++i) args.push_back(ci->_requested_clusters[i]);
    if (dprintf_flag_is_set(D_TESSEL)) {
        string list;
        for (int i = 0; i < ci->_requested_clusters.size(); ++i) list += ci->_requested_clusters[i] + " ";
        dprintfx(D_TESSEL,
                 "(TESSEL) metricProcess: invoked program %s with jobid %s, size %s, cluster list : %s\n",
                 path.chars(), id.chars(), count.chars(), list.chars());
    }
    // Standard input closed, both outputs read to their end (what the exit
    // writes after its answer is dropped), killed past the exits' time-out.
    ScheddExitRun run;
    const int timeout = schedd_exit_timeout();
    // Not while the exit runs: the configuration is taken again after it,
    // and the cluster record read anew.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    const bool ran = schedd_run_installation_exit(fn, args, timeout, run);
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    cl = CvConfigTree::cluster();
    if (!ran) {
        invoke_error();
        failed();
        return;
    }
    // The answer: at most 8192 bytes, up to the first newline.
    string chosen = metric_answer(run.out);
    if (!run.out.empty())
        dprintfx(D_TESSEL, "(TESSEL) metricProcess: metric returned cluster %s.\n", chosen.chars());
    // The exit's error output is logged before the time-out and the return code are looked at, so
    // it is also there for a run that failed. A newline is added only when the text does not end
    // in one.
    if (!run.err.empty()) {
        dprintfx(D_ALWAYS, "Cluster Metric:\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "\t%s%s", run.err.chars(),
                 run.err.chars()[run.err.length() - 1] == '\n' ? "" : "\n");
    }
    if (run.timedOut) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) metricProcess: metric program %s did not end within %d seconds and was "
                 "killed.\n",
                 path.chars(), timeout);
        invoke_error();
        failed();
        return;
    }
    const int code = user_mapper_return_code(run.status);
    dprintfx(code == 0 ? D_TESSEL : D_ALWAYS, "(TESSEL) metricProcess: metric program exited with %d\n",
             code);
    // A non-zero code discards the answer, even when the exit printed a cluster the job had asked
    // for.
    if (code != 0) {
        invoke_error();
        failed();
        return;
    }
    // This is reached by an exit that wrote nothing and also by one whose first line is blank:
    // "\neast\n" fails here.
    if (chosen.empty()) {
        error.sprintf("%s The %s installation exit returned NULL cluster name.\n",
                      "cvsubmit: ", "cluster_metric");
        dprintfx(D_ALWAYS, "%s", error.chars());
        failed();
        return;
    }
    // The exit chooses among the clusters the job asked for (any configured
    // cluster for "any"); another name fails the job.
    if (!metric_choice_allowed(ci->_requested_clusters, chosen)) {
        // The refused name goes to the log only; the user gets the general text about an error
        // invoking the exit.
        dprintfx(D_ALWAYS,
                 "(TESSEL) metricProcess: metric program %s chose cluster %s, which job %s did not "
                 "request.\n",
                 path.chars(), chosen.chars(), id.chars());
        invoke_error();
        failed();
        return;
    }
    // The decision: the job now goes to the chosen cluster alone.
    CvMCluster *me = cl ? cl->getMCluster() : nullptr;
    const string local = me ? me->name() : string();
    if (me) me->rel_ref(fn);
    // The fields change together under the job's lock, so that another holder of the lock does not
    // meet a half-made decision. With the metric request cleared, sendLeavingJob would send the
    // job straight on instead of running the exit again.
    sj->Lock(fn);
    ci->_metric_request = 0;
    ci->_scheduling_cluster = chosen;
    ci->_submitting_cluster = local;
    ci->_sending_cluster = local;
    ci->_requested_clusters.clear();
    ci->_requested_clusters.insert(chosen);
    sj->UnLock(fn);
    if (amIOutboundMachine(chosen)) {
        // sendRemoteJob leaves the job in place when it fails, so it is dropped here.
        if (sendRemoteJob(ci, sj, string("cvsubmit")) != 0) {
            error.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", "cvsubmit", id.chars());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, error.chars());
            failed();
        }
        return;
    }
    SimpleVector<CvMachine *> outbound;
    // The machine list is released on both ways out: here after a failure, by machine_names after
    // a success.
    if (getLocalOutboundScheddList(chosen, outbound) != 0) {
        cv_release_machines(outbound, fn);
        error.sprintf("%s: 2512-256 An outbound schedd for cluster \"%s\" is not configured.\n", "cvsubmit",
                      chosen.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, error.chars());
        failed();
        return;
    }
    std::vector<string> hosts = machine_names(outbound);
    // This daemon does not send to the chosen cluster itself, so the job is forwarded to one of
    // this cluster's daemons that does.
    ForwardRemoteJobOutboundTransaction *tx =
        new ForwardRemoteJobOutboundTransaction(sj, hosts, netprocessStreamPort(), string("cvsubmit"));
    tx->candidateQueue(0)->enQueue(tx);
}
