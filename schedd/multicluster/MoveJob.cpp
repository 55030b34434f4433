// Moving a job to another cluster at the daemon that owns it, the end of a
// move and a duplicate remote job (see MoveJob.h).
#include "schedd/multicluster/MoveJob.h"

#include <ctime>
#include <memory>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/RemoteLink.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Bit in a step's _flags that says a move is under way. MoveJobInboundTransaction sets it,
// unmark_locked clears it, and schedd_end_move acts only on a job that has a live step carrying
// it.
enum { BEING_MOVED = 0x2 };

string own_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// Sends one int as a record of its own. The result is 1 only when both the value and the end of
// record went out, so it can serve directly as a transaction status.
int reply(CvStream &s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(true);
}

// The job's steps, each with its wrapper and one reference (label `tag`).
std::vector<ScheddStep *> job_steps(LmDaemon *d, LmJob *job, const char *tag) {
    // A step for which findStep gives no wrapper is left out, so the list may be shorter than the
    // job. The caller must hand the list to release_steps with the same tag.
    std::vector<ScheddStep *> out;
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c))
        if (ScheddStep *s = d->findStep(st->id(), tag)) out.push_back(s);
    return out;
}

void release_steps(std::vector<ScheddStep *> &steps, const char *tag) {
    for (ScheddStep *s : steps) s->rel_stepRef(tag);
    // Emptying the list keeps a second call from dropping the references twice.
    steps.clear();
}

// Takes the mark off one step (its flags as before the move) and stores
// it; the caller holds the step's lock.
void unmark_locked(LmDaemon *d, ScheddStep *s, const char *fn) {
    LmStep *st = s->step;
    // A step without the mark is left alone, which makes a repeated call harmless and avoids a
    // needless store.
    if (!st || !(st->_flags & BEING_MOVED)) return;
    StepVars *sv = st->stepVars();
    // The saved word was stored with the mark in it, so it is nonzero even when the step had no
    // flags: flags 0 are saved as 0x2 and come back as 0, flags 0x10 are saved as 0x12 and come
    // back as 0x10. A saved 0 therefore means nothing was saved, and then just the mark is
    // cleared. Restoring the saved word also discards other flag changes made during the move.
    st->_flags = sv && sv->seldom()._moved_flags ? (sv->seldom()._moved_flags & ~BEING_MOVED)
                                                 : (st->_flags & ~BEING_MOVED);
    if (sv && sv->seldom()._moved_flags != 0) sv->seldomPart()._moved_flags = 0;
    // A failed store is only logged: the flags in memory are already restored and stay so.
    if (d->storeStep(s, fn) < 0)
        dprintfx(D_ALWAYS, "(TESSEL) %s: Step %s cannot store its flags after the move failed.\n", fn,
                 s->stepId.chars());
}

// The mail to the owner of a job that leaves this cluster: to the first
// step's notify user when set, else to the user recorded for the move (the
// owner) at the job's submitting host.
void mail_owner(LmJob *job, const std::vector<string> &lines, const char *fn) {
    // The way the mail travels and its addressee are chosen separately. A submitting cluster other
    // than this one takes RemoteMailer, even when a notify address is set; otherwise an address
    // takes LocalMailer, and no address takes ForwardMailer to the submitting host.
    ClusterInfo *ci = job->clusterInfo();
    UiLink<Step> *c = nullptr;
    Step *first = job->getFirstStep(c);
    JobStep *js = dynamic_cast<JobStep *>(first);
    // A job without steps, or whose first step is no JobStep, leaves js null and counts as having
    // no notify address.
    const string notify = js && js->stepVars()
                              ? LmDaemon::usableNotifyAddress(first->id(), js->stepVars()->_notify_user)
                              : string();
    const string cluster = ci ? ci->_submitting_cluster : string();
    const bool remote = cluster.length() > 0 && !isThisMyLocalCluster(cluster);
    std::unique_ptr<LocalMailer> m;
    string to = notify;
    if (remote)
        m.reset(new RemoteMailer(cluster));
    else if (notify.length() > 0)
        m.reset(new LocalMailer());
    else
        m.reset(new ForwardMailer(job->submitHost(), cluster));
    // The fallback order is notify address, recorded _move_user, job owner. The last also covers a
    // job without a cluster record.
    if (to.length() == 0) to = ci && ci->_move_user.length() > 0 ? ci->_move_user : job->owner();
    m->initialize(to, "", job->name());
    // Each line must bring its own newline, since it goes unchanged into both the mail and the
    // log.
    for (const string &l : lines) {
        m->append_text(l.chars());
        dprintfx(D_TESSEL, "(TESSEL) %s: %s", fn, l.chars());
    }
    m->send();
}

// Removes every step of the job: the cancellation line in its messages;
// with `notRun` its end is not reported to the central manager.
void remove_steps(LmDaemon *d, ScheddJob *sj, bool notRun, const char *fn) {
    // The references taken here keep the wrappers usable while the steps are being removed; they
    // are dropped only after the last one.
    std::vector<ScheddStep *> steps = job_steps(d, sj->job, fn);
    for (ScheddStep *s : steps) {
        s->Lock(fn);
        char when[64] = "";
        const time_t now = time(nullptr);
        ctime_r(&now, when);
        string line;
        line.sprintf("The job step was cancelled by %s at: %s", "corv", when);
        // ctime_r normally ends its text with a newline, so usually nothing is added. When it
        // fails and leaves the buffer empty, this test still closes the line.
        if (line.length() == 0 || line.chars()[line.length() - 1] != '\n') line += "\n";
        if (s->step) s->step->appendMessages(line);
        dprintfx(D_TESSEL, "(TESSEL) %s: %s", fn, line.chars());
        // Must be set before doJobRemoveCommand, which starts the step's end; both happen under
        // the same hold of the step's lock.
        if (notRun) s->flags |= ScheddStep::NO_REPORT;
        d->doJobRemoveCommand(s);
        s->UnLock(fn);
    }
    release_steps(steps, fn);
}

// The body of 144 (`withResult`) or 148: the job id (and the result),
// answered 1, or -1 when it cannot be read (the transaction `tx` ends as
// that answer did); then the job this daemon holds (one reference), or
// null (logged).
ScheddJob *read_job_end(TransAction &tx, bool withResult, int &result, const char *fn) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *tx.getStream();
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", fn);
        tx.setStatus(reply(s, -1));
        return nullptr;
    }
    // Without withResult the caller's result is left untouched and nothing more is read than the
    // id.
    if (withResult && !s.route(result)) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", fn);
        tx.setStatus(reply(s, -1));
        return nullptr;
    }
    s.skiprecord();
    // The answer goes out before the job is looked up, so 1 means that the message was read, not
    // that the job exists. A sender whose job is already gone here still gets 1 and need not try
    // again.
    tx.setStatus(reply(s, 1));
    ScheddJob *sj = d ? d->findJob(id) : nullptr;
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", fn, id.chars());
        // A wrapper without a job still carries the reference from findJob. It is dropped here
        // because the callers release only a non-null result.
        if (sj) schedd_release_job(sj, fn);
        return nullptr;
    }
    return sj;
}

}  // namespace

// Takes each step's lock itself, so the caller must not hold one. Steps without the mark pass
// through unchanged.
void schedd_unmark_moved_job(ScheddJob *sj) {
    static const char *const fn = "schedd_unmark_moved_job";
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !sj || !sj->job) return;
    std::vector<ScheddStep *> steps = job_steps(d, sj->job, fn);
    for (ScheddStep *s : steps) {
        s->Lock(fn);
        unmark_locked(d, s, fn);
        s->UnLock(fn);
    }
    release_steps(steps, fn);
}

// Returns 0 without queueing when there is no daemon object or the host is empty; otherwise the
// result is that of enQueue. The order then runs on the queue for that host, and its outcome is
// not known here.
int schedd_queue_moved_job_end(const string &host, const string &jobId, int result) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || host.length() == 0) return 0;
    return cv_peer_queue("Corv_schedd", host, d->netprocessStreamPort())
        ->enQueue(new RemoveMovedJobOutboundTransaction(jobId, result));
}

// Ends a move at the daemon that owns the job. Result 0 mails the owner and removes the steps
// here; any other result takes the marks off and keeps the job.
void schedd_end_move(ScheddJob *sj, int result) {
    static const char *const fn = "schedd_end_move";
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d || !sj || !sj->job) return;
    const string id = sj->job->id();
    ClusterInfo *ci = sj->job->clusterInfo();
    const string dest = ci ? ci->destination() : string();
    // Only a job whose move is under way ends one (a second end of the same
    // move finds its steps no longer marked, or removed).
    bool moving = false;
    std::vector<ScheddStep *> steps = job_steps(d, sj->job, fn);
    for (ScheddStep *s : steps) {
        // A shared lock is enough for looking. One marked step that has not ended makes the whole
        // job count as moving: with one marked step COMPLETED and another marked and IDLE the move
        // is ended, with both COMPLETED nothing changes. A wrapper without a step is treated as
        // REMOVED.
        s->ShareLock(fn);
        const int st = s->step ? s->step->state() : Step::REMOVED;
        if (s->step && (s->step->_flags & BEING_MOVED) && st != Step::REMOVED && st != Step::REMOVE_PENDING &&
            st != Step::COMPLETED && st != Step::NOTRUN)
            moving = true;
        s->UnLock(fn);
    }
    release_steps(steps, fn);
    if (!moving) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Job %s is not being moved; the end of its move (%d) changes nothing.\n", fn,
                 id.chars(), result);
        return;
    }
    if (result != 0) {
        dprintfx(D_TESSEL, "%s: Remove job failed for job %s. The job will be released from hold.\n", fn,
                 id.chars());
        // The marks go first, so that the steps have their earlier flags back by the time holdJob
        // is called for the job.
        schedd_unmark_moved_job(sj);
        d->holdJob(id, 3);
        return;
    }
    CvMCluster *me = CvMClusterDirectory::local(fn);
    const string here = me ? me->name() : string();
    if (me) me->rel_ref(fn);
    string a, b, c;
    a.sprintf("\nCorvane Job step: %s\n", sj->job->name().chars());
    b.sprintf("Your job has been moved to cluster %s.\n", dest.chars());
    c.sprintf("The job will be cancelled on cluster %s.\n", here.chars());
    // The mail is sent before the removal because mail_owner takes the addressee from the first
    // step and the cluster record.
    mail_owner(sj->job, {a, b, c}, fn);
    dprintfx(D_TESSEL, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", fn, id.chars(),
             dest.chars());
    // Passing false lets the central manager hear of the steps' end, unlike the removal of a
    // duplicate job.
    remove_steps(d, sj, false, fn);
}

void schedd_move_ended(ScheddJob *sj, int result) {
    if (!sj || !sj->job) return;
    // The job's scheddHost decides who ends the move. When it is this host the work is done
    // directly; otherwise the result travels there as a RemoveMovedJobOutboundTransaction, whose
    // receiver calls schedd_end_move in turn.
    if (cv_same_host(sj->job->scheddHost(), own_host()))
        schedd_end_move(sj, result);
    else if (!schedd_queue_moved_job_end(sj->job->scheddHost(), sj->job->id(), result))
        dprintfx(D_ALWAYS, "(TESSEL) %s: Could not obtain machine object for host %s.\n", "schedd_move_ended",
                 sj->job->scheddHost().chars());
}

// ---- 143 ---------------------------------------------------------------------------

int MoveJobInboundTransaction::do_command() {
    // Acknowledges the order, marks the job's idle steps and fills in its cluster record, then
    // sends the job itself or forwards it to an outbound daemon. A failure in any of these stages
    // sets rc and text, which the common failure path near the end reports and undoes.
    static const char *const fn = "virtual int MoveJobInboundTransaction::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    Element *e = nullptr;
    // An element of another type leaves request null while e is still set, so e has to be freed
    // separately.
    CvMoveJobParms *request = Element::route_decode(s, e) ? dynamic_cast<CvMoveJobParms *>(e) : nullptr;
    if (!request) {
        if (e) e->deallocate();
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        return 0;
    }
    s.skiprecord();
    // Here -1 is the plain acknowledgement of the order. It goes out before the job is examined,
    // so later errors reach the command through sendCmdReturnData and not over this stream.
    if (!reply(s, -1)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        request->deallocate();
        setStatus(0);
        return 0;
    }
    // The command's parameters may be absent. The destination then comes from cluster_name, and no
    // return data is sent.
    RemoteCmdParms *r = request->remote_cmd_parms;
    const string id = request->job_id;
    const string dest = r && r->remotecluster.length() > 0 ? r->remotecluster : request->cluster_name;
    string text;
    int rc = 0;
    bool already = false;
    ScheddJob *sj = d ? d->findJob(id) : nullptr;
    std::vector<ScheddStep *> marked;
    std::vector<ScheddStep *> steps;
    if (!sj || !sj->job) {
        text.sprintf("%s: Cannot move job %s because the job was not found.\n", scheddName, id.chars());
        rc = -33;
    } else {
        steps = job_steps(d, sj->job, fn);
        ClusterInfo *ci = sj->job->clusterInfo();
        // Steps are locked one at a time and the loop stops at the first that cannot be moved.
        // With step 0 IDLE and step 1 in another state, step 0 is marked, step 1 sets rc to -32,
        // and the failure path unmarks step 0 through the marked list.
        for (ScheddStep *ss : steps) {
            ss->Lock(fn);
            LmStep *st = ss->step;
            if (st && st->state() == Step::IDLE && !(st->_flags & BEING_MOVED)) {
                // Saved before the flags change, with the mark included so that the saved word is
                // never 0; unmark_locked depends on that.
                st->stepVars()->seldomPart()._moved_flags = st->_flags | BEING_MOVED;
                st->_flags |= BEING_MOVED;
                if (!ci) {
                    ci = new ClusterInfo();
                    sj->job->setClusterInfo(ci);
                    // Read back from the job, so the writes below go to the record the job holds.
                    // Later steps find ci set and reuse it.
                    ci = sj->job->clusterInfo();
                    ci->_move_user = sj->job->owner();
                    ci->_submitting_cluster = r ? r->origcluster : string();
                    ci->_inbound_schedds.insert(sj->job->scheddHost());
                }
                // This daemon owns the job now (also one that came from a
                // third cluster): the other cluster's answer names it.
                ci->_home_schedd = sj->job->scheddHost();
                ci->_requested_clusters.clear();
                ci->_requested_clusters.insert(dest);
                ci->_scheduling_cluster = dest;
                if (r) {
                    ci->_submitting_cluster = r->origcluster;
                    ci->_sending_cluster = r->origcluster;
                    if (r->localoutboundschedd.length() > 0)
                        ci->_outbound_schedds.insert(r->localoutboundschedd);
                    ci->_return_port = r->origsocketport;
                    // The command may run on another host than the one
                    // the job was submitted from.
                    ci->_return_host = r->orighostname;
                }
                ci->_metric_request = 0;
                ci->_request_kind = 1;
                // Entered before the store, so a step whose store fails is unmarked as well.
                marked.push_back(ss);
                if (d->storeStep(ss, fn) < 0) {
                    text.sprintf("%s: Cannot move job %s because update of job queue on %s failed.\n",
                                 scheddName, id.chars(), own_host().chars());
                    rc = -34;
                }
            } else if (st && st->state() == Step::IDLE) {
                text.sprintf(
                    "%s: 2512-388 Cannot move job %s because the job is already in the process of being "
                    "moved.\n",
                    scheddName, id.chars());
                rc = -32;
                // Another move set this mark. The step is not added to the marked list, so that
                // move keeps its mark, and the flag stops the failure path from calling holdJob.
                already = true;
            } else {
                text.sprintf(
                    "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. Current state "
                    "is %s\n",
                    scheddName, id.chars(), ss->stepId.chars(),
                    Step::stateName(st ? st->state() : Step::IDLE));
                rc = -32;
            }
            if (rc != 0) dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.chars());
            ss->UnLock(fn);
            if (rc != 0) break;
        }
    }
    if (rc == 0) {
        ClusterInfo *ci = sj->job->clusterInfo();
        // When this daemon is itself an outbound machine for the destination it submits the job
        // directly. Otherwise the job goes to a local daemon that is one.
        if (amIOutboundMachine(dest)) {
            rc = d->sendRemoteJob(ci, sj, string("cvmovejob"));
            if (rc != 0)
                text.sprintf("%s: 2512-374 Error occured processing remote job %s.\n", "cvmovejob",
                             id.chars());
        } else {
            SimpleVector<CvMachine *> outbound;
            const int found = getLocalOutboundScheddList(dest, outbound);
            if (found != 0) {
                cv_release_machines(outbound, fn);
                text.sprintf("%s: 2512-256 An outbound schedd for cluster %s is not configured.\n",
                             "cvmovejob", dest.chars());
                rc = -4;
            } else {
                std::vector<string> hosts;
                // The names are copied out because the machines are released right after; the
                // transaction works from the host names alone.
                for (int i = 0; i < outbound.size(); ++i) hosts.push_back(outbound[i]->name());
                cv_release_machines(outbound, fn);
                ForwardRemoteJobOutboundTransaction *tx = new ForwardRemoteJobOutboundTransaction(
                    sj, hosts, d->netprocessStreamPort(), string("cvmovejob"));
                tx->candidateQueue(0)->enQueue(tx);
                text.sprintf("Job %s assigned to local outbound Schedd %s.\n", id.chars(),
                             hosts.front().chars());
                dprintfx(D_TESSEL, "(TESSEL) %s: %s", fn, text.chars());
                if (r) d->sendCmdReturnData(r, 1, 0, 143, 0, text);
            }
        }
        if (rc != 0) dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.chars());
    }
    if (rc != 0) {
        // The failure path: the command is told; the marks this move set
        // go (the job is scheduled here again), and the central manager
        // releases the job, unless another move of it is under way.
        if (r && d) d->sendCmdReturnData(r, 1, 1, 143, rc, text);
        // The step locks were given up in the loop above and are taken again here. The wrappers
        // are still valid, since the references in steps are dropped only further down.
        for (ScheddStep *ss : marked) {
            ss->Lock(fn);
            unmark_locked(d, ss, fn);
            ss->UnLock(fn);
        }
        // Works by id, so it is called even when the job was not found.
        if (!already && d) d->holdJob(id, 3);
    }
    release_steps(steps, fn);
    request->deallocate();
    if (sj) schedd_release_job(sj, fn);
    return 0;
}

// ---- 144 ---------------------------------------------------------------------------

int RemoveMovedJobInboundTransaction::commandFilter() {
    // Both conditions must hold: the sender does not come over a link to another cluster, and it
    // is a daemon. Returning 0 lets the command through, 1 refuses it.
    if (schedd_link_cluster(identity()).empty() && schedd_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "(TESSEL) RemoveMovedJobCmd from %s (%s) refused: not a daemon of this cluster.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

int RemoveMovedJobInboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoveMovedJobInboundTransaction::do_command()";
    dprintfx(D_TESSEL, "%s: Received RemoveMovedJob command.\n", fn);
    int result = 0;
    ScheddJob *sj = read_job_end(*this, true, result, fn);
    // The answer and the status were already settled in read_job_end, so there is nothing left to
    // send.
    if (!sj) return 0;
    schedd_end_move(sj, result);
    schedd_release_job(sj, fn);
    return 0;
}

// ---- 148 ---------------------------------------------------------------------------

int RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoveDuplicateRemoteJobInboundTransaction::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D_TESSEL, "%s: Received RemoveDuplicateRemoteJob command.\n", fn);
    int unused = 0;
    // This message carries the id alone, hence false and a result that is not used.
    ScheddJob *sj = read_job_end(*this, false, unused, fn);
    if (!sj) return 0;
    ClusterInfo *ci = sj->job->clusterInfo();
    const string dest = ci ? ci->destination() : string();
    string a, b, c;
    a.sprintf("\nCorvane Job step: %s\n", sj->job->name().chars());
    b.sprintf(
        "This job has been submitted to cluster %s, but there is already a job with the same name on that "
        "cluster.\n",
        dest.chars());
    c.sprintf("The job will be cancelled on cluster %s.\n", dest.chars());
    dprintfx(D_ALWAYS, "%s%s%s", a.chars(), b.chars(), c.chars());
    mail_owner(sj->job, {a, b, c}, fn);
    // With true, each step gets NO_REPORT before it is removed. The mail comes first, as it reads
    // the job's first step.
    remove_steps(d, sj, true, fn);
    schedd_release_job(sj, fn);
    return 0;
}

// ---- 144 sent ----------------------------------------------------------------------

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string &id, int rc)
    : OutboundTransAction(CODE, STREAM), jobId(id), result(rc) {
    setDestination(CV_KIND_SCHEDD);
    setRetryLimit(-1);  // reInit decides
}

int RemoveMovedJobOutboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoveMovedJobOutboundTransaction::do_command()";
    MachineQueue *q = queue();
    const char *host = q && q->host().length() > 0 ? q->host().chars() : "";
    CvStream &s = *getStream();
    s.encode();
    if (!s.route(jobId) || !s.route(result) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, host);
        setStatus(0);
        return 0;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, host);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    // Only an answer of 1 counts as delivered. A receiver that could not read the message answers
    // -1, which gives status 0 just like a broken stream.
    setStatus(ack == 1 ? 1 : 0);
    return ack == 1;
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    // The count is raised before the comparison. Starting from 0 with a limit of 2, the first two
    // calls ask for another try and the third logs the failure and drops the order.
    if (++retryCount <= retryLimit) return REINIT_AGAIN;
    MachineQueue *q = queue();
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveMovedJobOutboundTransaction::reInit(int)", jobId.chars(),
             q && q->host().length() > 0 ? q->host().chars() : "");
    return REINIT_DROP;
}
