// Job arrival (see JobArrival.h).
#include "schedd/lifecycle/JobArrival.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/spool/JobQueue.h"

namespace {

string own_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string("localhost");
}

// Sends reply n: 1 when it went out.
int reply(CvStream &s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(true);
}

}  // namespace

int GetJobidInboundTransaction::do_command() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    string host;
    int jobid;
    if (d->drainState == 1 || d->drainState == 2) {
        host = "Drained";
        jobid = -1;
    } else {
        host = own_host();
        jobid = d->createCluster();
    }
    s.encode();
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.chars(), jobid);
        setStatus(0);
        return 0;
    }
    if (!s.route(jobid) || !s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", jobid);
        setStatus(0);
        return 0;
    }
    if (d->drainState == 1 || d->drainState == 2) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", jobid);
        dprintfx(D_PERF, "@@@ GetJobid jobid %d\n", jobid);
    }
    return 0;
}

int JobArrivedInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ JobArrived\n");
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    s.decode();
    Element *e = nullptr;
    int ok = Element::route_decode(s, e);
    LmJob *job = ok ? dynamic_cast<LmJob *>(e) : nullptr;
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        if (e) delete e;
        setStatus(0);
        return 0;
    }
    job->get_ref("JOB_ARRIVED");
    dprintfx(D_PERF, "@@@ JOB_ARRIVED from cvsubmit jobid %d sched %s\n", job->number(), job->scheddHost().chars());
    // The job runs for whoever submitted it.
    job->set_owner(identity().userName());
    bool sane = job->number() > 0 && !job->id().empty() && job->stepCount() > 0;
    if (!sane) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d has no valid job number, id or step. No further processing will occur.\n",
                 job->scheddHost().chars(), job->number());
        reply(s, 0);
        job->rel_ref("JOB_ARRIVED");
        return 0;
    }
    if (d->insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->scheddHost().chars(), job->number());
        reply(s, 0);
        job->rel_ref("JOB_ARRIVED");
        return 0;
    }
    const bool spool = dprintf_flag_is_set(D_SPOOL);
    long long d0 = 0, f0 = 0;
    if (spool && d->jobQueue) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", "Store new job");
        d0 = d->jobQueue->dataSize();
        f0 = d->jobQueue->fileSize();
    }
    int rc = d->jobQueue ? d->jobQueue->store(job, 1) : -1;
    if (spool && d->jobQueue) {
        long long d1 = d->jobQueue->dataSize(), f1 = d->jobQueue->fileSize();
        dprintfx(D_SPOOL,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n",
                 "void LmDaemon::jobArrivedFromSubmit(CvStream&)", "Store new job", d1 - d0, d1, f1 - f0, f1);
    }
    if (rc < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().chars());
        reply(s, 0);
        d->deleteJob(job);
        job->rel_ref("JOB_ARRIVED");
        return 0;
    }
    if (!reply(s, 1)) {
        // The submitter never learnt of the job: it goes again.
        if (d->jobQueue) d->jobQueue->remove(job->number());
        d->deleteJob(job);
        setStatus(0);
    } else {
        d->count_lock.p();
        d->stepCounters[LmDaemon::C_SUBMITTED] += job->stepCount();
        d->count_lock.v();
    }
    job->rel_ref("JOB_ARRIVED");
    return 0;
}
