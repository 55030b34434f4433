// The end of a job step and of its job: the machines' completions of a
// step, the ordered completion of a step, the job-end thread (a recurring
// job stays for its next occurrence), the whole-job completion an API
// client or the heartbeat orders, non-restartable steps, coscheduled steps
// and the made-up statuses of orders that cannot be delivered.
#include <cstring>
#include <ctime>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/completion/Heartbeat.h"
#include "schedd/completion/Notices.h"
#include "schedd/orders/StepOrders.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/CopyOutputFiles.h"
#include "schedd/records/EndedJobTrace.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "schedd/lifecycle/CmReports.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Looks the machine up by its name at position i of step->machines. Null means there is no LmStep,
// the index is out of range, or the lookup gave nothing, so callers must test for it.
Status *status_at(ScheddStep *step, int i) {
    if (!step->step || i < 0 || i >= step->machineCount()) return nullptr;
    return step->step->machineStatus(step->machines[size_t(i)].chars());
}

// A machine without a status reads as Status::NONE. In handleCompletion that is not COMPLETED, so
// such a machine keeps the step open.
int code_at(ScheddStep *step, int i) {
    Status *s = status_at(step, i);
    return s ? int(s->state()) : int(Status::NONE);
}

// Kind 1 is the same test completeJobCommand makes for its api flag. A step without its LmStep or
// job counts as not interactive.
bool interactive(ScheddStep *step) {
    return step->step && step->step->job() && step->step->job()->kind() == 1;
}

}  // namespace

// ---- a step's machines complete ------------------------------------------------

void LmDaemon::handleCompletion(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    Status *first = status_at(step, 0);
    // The step's exit code is that of machine 0 alone; the exit statuses of the other machines are
    // not looked at. completeStep later passes it on with the COMPLETED report.
    if (first && first->state() == Status::COMPLETED) st->exitCode = first->exitStatus();
    // For a step of type 1 the end of the first machine ends the whole step, so the others are
    // ordered to complete. The test for COMPLETE_PENDING keeps a later call from sending the
    // orders again.
    if (st->stepType() == 1 && first && first->state() == Status::COMPLETED &&
        st->state() != Step::COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                 step->stepId.chars(), step->machineCount() - 1);
        sendCommands(step, st, 89);
        requeueStep(step, Step::COMPLETE_PENDING);
    }
    // Starts true, so a step with no machines completes at once.
    bool done = true;
    for (int i = 0; i < step->machineCount(); ++i) {
        int code = code_at(step, i);
        // A machine still IDLE or REMOVED is requeued as COMPLETED and counts with the code
        // requeueStep returns. The loop does not stop at the first unfinished machine: with codes
        // NONE, IDLE, COMPLETED the first clears done, yet the second is still requeued.
        if (code == Status::IDLE || code == Status::REMOVED) code = step->requeueStep(i, Status::COMPLETED);
        if (code != Status::COMPLETED) done = false;
    }
    if (done) completeStep(step, Step::COMPLETED);
}

// Winds the step up in a fixed order: totals and fair share usage are taken from the step first,
// then the final status is stored, the user and the CM are told, the step is requeued in its final
// state, and the machines get their order. The usage is merged into the daemon's table last.
void LmDaemon::completeStep(ScheddStep *step, int final) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    // Read before anything else because stepsHaveTerminated sets the dispatch time of a recurring
    // job's steps back to 0, while the order to the machines further down must carry the dispatch
    // that ended.
    const long dispatch = static_cast<long>(st->dispatch_time());
    st->completionTime = static_cast<int64_t>(time(nullptr));
    // The energy of the dispatch: what each machine's status reported.
    double power = 0.0, saving = 0.0;
    // Counts the machines that had a status, which the sums alone cannot show. Energies 1.5, no
    // status and 2.5 give power 4.0 and reported 2; with no status at all the power is 0.0 and
    // energyReport becomes 0 instead of 3.
    int reported = 0;
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *s = status_at(step, i);
        dprintfx(D_SCHEDD, "ENERGY: [%d] status = %p, power = %f\n", i, static_cast<void *>(s),
                 s ? s->energy() : 0.0);
        if (!s) continue;
        power += s->energy();
        saving += s->energySaving();
        ++reported;
    }
    st->energyConsumed = power;
    st->energySaving = saving;
    st->energyReport = reported > 0 ? 3 : 0;
    dprintfx(D_SCHEDD, "ENERGY: step: %s, power = %f\n", step->stepId.chars(), power);
    // Null when fair share is off, which also skips the whole block at the end. The table belongs
    // to this method, which deletes it after the merge.
    FairShareHashtable *usage = FairShare::on() ? schedd_step_fair_share_data(st, "completeStep") : nullptr;
    schedd_release_virtual_addresses(st);
    // A negative ckptRequester means there is no one to tell.
    if (st->ckptRequester >= 0) tellCkptAPI(step);
    storeCompleteStepStatus(step, final);
    // NO_REPORT silences only the messages to the CM; the user's notice goes out regardless. A
    // NOTRUN step is not reported to the CM here in either case.
    const bool report = !(step->flags & ScheddStep::NO_REPORT);
    switch (final) {
        case Step::REMOVED:
            notifyUser(step, 1, final);
            if (report) tellCM(step, Step::REMOVED);
            break;
        case Step::COMPLETED:
            notifyUser(step, 1, final);
            if (report) {
                dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n", "completeStep",
                         step->stepId.chars());
                tellCMCompleted(step, Step::COMPLETED, st->exitCode);
            }
            break;
        case Step::NOTRUN:
            notifyUser(step, 2, final);
            break;
        default:
            break;
    }
    requeueStep(step, final);
    // One order goes out per group that getStartdNodes forms. A step without machines, such as one
    // completeJobCommand ends directly, has no one to send it to.
    if (step->machineCount() > 0) {
        std::vector<std::vector<string>> groups;
        getStartdNodes(step, groups);
        for (const std::vector<string> &g : groups) sendHierJobCmd(step->stepId, 17, g, dispatch);
    }
    if (interactive(step) && !(st->_flags & LmStep::NO_API_NOTICE)) tellAPI(step);
    recordCkptFileName(step);
    if (usage) {
        // The negotiator gets the daemon's record of each user and group
        // the step used, which replaces the one it had from this daemon.
        FairShareHashtable *changed =
            fairShareTable ? schedd_add_fair_share_data(fairShareTable, usage, "LmDaemon::completeStep")
                           : nullptr;
        // The merge hands back a table of its own in changed, so the step's usage can go now,
        // whether or not anything changed.
        delete usage;
        if (changed) {
            // Stored in the queue before it is sent. After the transaction has been given the
            // table, this method no longer touches it.
            schedd_store_fair_share(fairShareQueue, changed, false);
            queueNegotiator(new SendFairShareDataOutboundTransaction(changed));
        }
    }
}

// ---- the end of a job ----------------------------------------------------------

namespace {
// Thread::start passes a single pointer, so the daemon and the job travel together. The thread
// deletes the record, or the starter does when the thread could not be started.
struct JobEnd {
    LmDaemon *daemon;
    ScheddJob *job;
};
}  // namespace

// Runs stepsHaveTerminated in a thread of its own. The job reference and the thread count are both
// taken before the start, so neither can be missing when the thread begins. Returns the thread's
// number, or a negative value when job is null or the start fails.
int LmDaemon::startStepsTerminatedThread(ScheddJob *job) {
    static const char *const fn = "int LmDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (!job) return -1;
    string id = job->job ? job->job->id() : string();
    int n = job->get_ref(fn);
    if (id.length()) dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, id.chars(), n);
    {
        // Counted under the lock and ahead of the start: counting inside the thread would leave a
        // moment in which the count is 0 although a thread is about to use the daemon.
        std::lock_guard<std::mutex> g(_job_end_lock);
        ++_job_end_threads;
    }
    JobEnd *end = new JobEnd{this, job};
    int rc = Thread::start(Thread::default_attrs, stepsTerminatedThread, end, 0, "stepsTerminatedThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn,
                 id.chars(), rc);
        // No thread will run to do this, so the record, the reference and the count are given back
        // here.
        delete end;
        schedd_release_job(job, fn);
        std::lock_guard<std::mutex> g(_job_end_lock);
        --_job_end_threads;
    } else {
        dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
                 fn, rc, id.chars());
    }
    return rc;
}

void LmDaemon::stepsTerminatedThread(void *arg) {
    // Copied to the stack and freed at once, so nothing later in the thread has to remember the
    // record.
    JobEnd end = *static_cast<JobEnd *>(arg);
    delete static_cast<JobEnd *>(arg);
    // As a transaction, the job's end holds the configuration shared: a
    // reread or the shutdown (which frees the job queue the end writes)
    // waits for it.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_READ_LOCK(cfg, SemaphoreConfig::name());
    end.daemon->stepsHaveTerminated(end.job);
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    // The tag repeats the text of fn in startStepsTerminatedThread, under which the reference was
    // taken. Change both together.
    schedd_release_job(end.job, "int LmDaemon::startStepsTerminatedThread(ScheddJob*)");
    // The last touch of the daemon: it may be deleted from here on.
    std::lock_guard<std::mutex> g(end.daemon->_job_end_lock);
    // The decrement and the notification share one hold of the lock, and only the thread that
    // brings the count to 0 notifies.
    if (--end.daemon->_job_end_threads == 0) end.daemon->_job_end_done.notify_all();
}

// The cluster output files of an ended job: those of a job of another
// cluster go home (true: the copy home, or its failure here, ends the job),
// those of a job of this cluster are copied here and the owner told.
bool LmDaemon::outputFilesHandled(ScheddJob *job) {
    // Carries the caller's name, so messages from here appear in the log under
    // stepsHaveTerminated.
    static const char *const fn = "void LmDaemon::stepsHaveTerminated(ScheddJob*)";
    LmJob *lj = job->job;
    ClusterInfo *ci = lj->clusterInfo();
    // An empty submitting cluster counts as local, just like a name that isThisMyLocalCluster
    // accepts.
    if (ci && ci->_submitting_cluster.length() > 0 && !isThisMyLocalCluster(ci->_submitting_cluster)) {
        // On 0 the job is ended here; on another result its end is left to the copy home. The
        // return is true both ways, so that the caller does not end the job a second time.
        if (schedd_send_output_files_home(job) == 0) {
            clearSpoolDirectory(lj, 1);
            schedd_note_job_ended(lj);
            terminateJob(lj, 1);
        }
        return true;
    }
    string error;
    string user = lj->credential()->userName(), host = lj->submitHost(), subject = lj->id();
    if (lj->copyLocalClusterOutputFiles(error) == 0) {
        string text("All output files specified in the cluster_output_file statements have been copied.");
        dprintfx(D_TESSEL, "%s: %s\n", fn, text.chars());
        // Success is mailed only when the job asks for notification; a failed copy is mailed in
        // any case.
        if (lj->jobNotification()) sendRemoteMail(user, host, subject, text, nullptr);
    } else {
        dprintfx(D_ALWAYS, "%s: %s\n", fn, error.chars());
        sendRemoteMail(user, host, subject, error, nullptr);
    }
    // The files are dealt with, but the job is not ended: the caller goes on to do that, even
    // after a failed copy.
    return false;
}

void LmDaemon::stepsHaveTerminated(ScheddJob *job) {
    static const char *const fn = "void LmDaemon::stepsHaveTerminated(ScheddJob*)";
    if (!job || !job->job) return;
    // Held until the method is done; each return below has to unlock first. The ScheddJob can
    // still be unlocked after terminateJob because the thread running this holds a reference to
    // it.
    job->Lock(fn);
    LmJob *lj = job->job;
    if (lj->clusterOutputFiles().size() > 0 && outputFilesHandled(job)) {
        job->UnLock(fn);
        return;
    }
    UiLink<Step> *c = nullptr;
    LmStep *first = dynamic_cast<LmStep *>(lj->getFirstStep(c));
    // A job its owner or an administrator removed ends, whatever its
    // reservation holds in store.
    bool removed = false;
    // One removed step is enough, and the walk stops there.
    for (Step *s = lj->getFirstStep(c); s != nullptr && !removed; s = lj->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(s);
        removed = ls != nullptr && ls->state() == Step::REMOVED;
    }
    if (removed && first && first->recurring)
        dprintfx(D_SCHEDD, "%s: Job %s was removed: it does not run again in its reservation.\n", fn,
                 lj->id().chars());
    // The first step speaks for the whole job. recurringJobStays is asked only for a recurring job
    // without a removed step; otherwise the job ends.
    int stays = first && first->recurring && !removed ? recurringJobStays(first) : 0;
    clearSpoolDirectory(lj, stays ? 0 : 1);
    if (!stays) {
        schedd_note_job_ended(lj);
        terminateJob(lj, 1);
        job->UnLock(fn);
        return;
    }
    // The job waits for its reservation's next occurrence with every step
    // idle, and the negotiator hears of it again.
    for (Step *s = lj->getFirstStep(c); s != nullptr; s = lj->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(s);
        if (!ls) continue;
        // A step found comes with a reference, given back at the end of the round. Without a
        // ScheddStep the LmStep's fields are still reset, but it is neither requeued nor written
        // to the job queue.
        ScheddStep *ss = findStep(ls, fn);
        if (ss) ss->Lock(fn);
        // What the last occurrence left behind is cleared before the queue update below, so that
        // the stored step starts afresh too.
        ls->historyRecorded = 0;
        ls->completionTime = 0;
        ls->exitCode = 0;
        ls->set_dispatch_time(0);
        if (ss) {
            // With COUNTED left set, the step's next end would be taken as already counted;
            // completeJobCommand skips the count for such a step.
            ss->flags &= ~ScheddStep::COUNTED;
            requeueStep(ss, Step::IDLE);
            if (jobQueue && jobQueue->update(*ls) < 0)
                dprintfx(D_ALWAYS, "%s: Cannot update step %s in the job queue.\n", fn, ss->stepId.chars());
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    job->restoreJobToIdle();
    // The queue date moves to now, and completeJobCommand compares it with the submission time it
    // is given. An order that still carries the earlier time is therefore refused from here on.
    lj->set_queue_date(static_cast<int>(time(nullptr)));
    queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(lj, job));
    job->UnLock(fn);
}

// ---- the whole job, ordered by its client ---------------------------------------

int LmDaemon::completeJobCommand(const string &jobId, long submissionTime) {
    // Returns 0 when the steps have been handled, or -1 when the job is refused or a step is
    // missing. findJob's reference is given back on each way out.
    static const char *const fn = "int LmDaemon::completeJobCommand(string&, long)";
    ScheddJob *job = findJob(jobId);
    if (!job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.chars());
        return -1;
    }
    // The mark is set further down and not cleared in this method, so a repeated order for the
    // same job ends here with -1.
    if (job->beingCompleted) {
        dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.chars());
        job->rel_ref(fn);
        return -1;
    }
    LmJob *lj = job->job;
    if (!lj) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.chars());
        job->rel_ref(fn);
        return -1;
    }
    // A job id alone may name a different job than the client means. With a queue date of 1000, an
    // order giving 900 is refused and one giving 1000 is accepted; 0 skips the comparison.
    if (submissionTime != 0 && submissionTime != lj->queueDate()) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.chars(),
                 schedd_time_text(submissionTime).chars());
        job->rel_ref(fn);
        return -1;
    }
    if (submissionTime != 0)
        dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.chars(),
                 schedd_time_text(submissionTime).chars());
    job->beingCompleted = 1;
    stopHeartbeat(job);
    int result = 0;
    const bool api = lj->kind() == 1;
    // The steps are gathered first because the loop below removes steps and may end the job, which
    // a walk along the job's own list would not survive.
    std::vector<LmStep *> steps;
    UiLink<Step> *c = nullptr;
    for (Step *s = lj->getFirstStep(c); s != nullptr && int(steps.size()) < job->stepCount;
         s = lj->getNextStep(c))
        if (LmStep *ls = dynamic_cast<LmStep *>(s)) steps.push_back(ls);
    for (LmStep *ls : steps) {
        ScheddStep *ss = findStep(ls, fn);
        if (!ss) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", ls->id().chars());
            // The loop stops at the missing step: steps before it have already been handled, those
            // after it are left as they were.
            result = -1;
            break;
        }
        bool ended = false;
        const int state = ls->state();
        if (state == Step::REMOVED || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
            state == Step::NOTRUN) {
            if (api && (state == Step::NOTRUN || state == Step::REMOVED)) tellAPI(ss);
            if (state == Step::REMOVED) {
                // Filing counted it unless it ended before the job was
                // being completed (an interactive job's step).
                if (!(ss->flags & ScheddStep::COUNTED)) {
                    // The flag is set together with the count, so that a step is counted once. A
                    // result of 0 or less from incrementCompletedCount means no step is left to
                    // wait for, and the job ends here.
                    ss->flags |= ScheddStep::COUNTED;
                    if (job->incrementCompletedCount() <= 0) {
                        clearSpoolDirectory(lj, 1);
                        schedd_note_job_ended(lj);
                        terminateJob(lj, 1);
                        // Stops the loop, since the remaining pointers in steps belong to the job
                        // just terminated.
                        ended = true;
                    }
                }
            } else {
                // REMOVE_PENDING, COMPLETED and NOTRUN steps have no completion to wait for; they
                // go straight to removeStep, under the step's lock.
                ss->Lock(fn);
                removeStep(ss);
                ss->UnLock(fn);
            }
        } else {
            ss->Lock(fn);
            // The step becomes COMPLETE_PENDING before an order goes out, so an answer from a
            // machine finds it in that state.
            requeueStep(ss, Step::COMPLETE_PENDING);
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", ss->stepId.chars(),
                     ss->machineCount());
            // With no machine there would be no answer to finish the step, so it is completed on
            // the spot as REMOVED.
            if (ss->machineCount() == 0) {
                completeStep(ss, Step::REMOVED);
            } else {
                for (int i = 0; i < ss->machineCount(); ++i) {
                    const string &m = ss->machines[size_t(i)];
                    ScheddMachine *sm = ss->machineData[size_t(i)];
                    // machineData runs parallel to machines, and an entry may be null. An order
                    // that cannot be queued is only logged: the other machines still get theirs
                    // and the result stays 0.
                    if (!sm || !sm->queueStartd(new CompleteJobOutboundTransaction(ss, i, this)))
                        dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                                 m.chars());
                    else
                        dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m.chars());
                }
            }
            ss->UnLock(fn);
        }
        ss->rel_stepRef(fn);
        if (ended) break;  // the job is gone
    }
    job->rel_ref(fn);
    return result;
}

// Ends the step as REMOVED without passing through completeStep: the user and the CM are told
// first, then doJobRemoveCommand takes the step away. The caller chooses the kind of notice
// through mail.
void LmDaemon::completeNonRestartableJob(ScheddStep *step, int mail) {
    if (!step || !step->step) return;
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", step->stepId.chars());
    step->step->completionTime = static_cast<int64_t>(time(nullptr));
    notifyUser(step, mail, Step::REMOVED);
    tellCM(step, Step::REMOVED);
    doJobRemoveCommand(step);
}

// ---- coscheduled steps ----------------------------------------------------------

namespace {
// The step pointer carries the reference findStep took; it passes to the thread, which gives it
// back when finished.
struct CoscheduleArg {
    ScheddStep *step;
    int code;
};
}  // namespace

// Carries the fate of one coscheduled step over to the job's others. Each is handled in its own
// thread, which takes that step's lock, so this call does not wait for their locks.
void LmDaemon::terminateCoscheduleSteps(ScheddStep *step, int code) {
    static const char *const fn = "void LmDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)";
    if (!step || !step->job || !step->job->job) return;
    ScheddJob *job = step->job;
    // Keeps the job in place while its steps are walked, as the threads started on the way may
    // already be removing some of them.
    job->get_ref(fn);
    UiLink<Step> *c = nullptr;
    for (Step *s = job->job->getFirstStep(c); s != nullptr; s = job->job->getNextStep(c)) {
        LmStep *ls = dynamic_cast<LmStep *>(s);
        if (!ls || !(ls->stepVars()->_flags & StepVars::SV_COSCHEDULE)) continue;
        ScheddStep *other = findStep(ls, fn);
        if (!other) continue;
        // The step that set this off is being dealt with by its caller; only the reference from
        // findStep has to go back.
        if (other == step) {
            other->rel_stepRef(fn);
            continue;
        }
        CoscheduleArg *arg = new CoscheduleArg{other, code};
        int rc = Thread::start(Thread::default_attrs, terminateCoscheduleStepThread, arg, 0,
                               "terminateCoscheduleStepThread");
        // The step keeps running in this case. The loop goes on with the others.
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", fn,
                     other->stepId.chars(), rc);
            other->rel_stepRef(fn);
            delete arg;
        }
    }
    schedd_release_job(job, fn);
}

void LmDaemon::terminateCoscheduleStepThread(void *p) {
    static const char *const fn = "static void LmDaemon::terminateCoscheduleStepThread(void*, void*)";
    CoscheduleArg *arg = static_cast<CoscheduleArg *>(p);
    ScheddStep *step = arg->step;
    const int code = arg->code;
    delete arg;
    LmDaemon *d = theLmDaemon;
    step->Lock(fn);
    // Read under the lock, since the step may have moved on since the thread was started. Without
    // an LmStep the state is -1, which falls in neither group below, and nothing happens.
    const int s = step->step ? step->step->state() : -1;
    const bool active = s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING ||
                        s == Step::PREEMPTED || s == Step::PREEMPT_PENDING || s == Step::RESUME_PENDING;
    const bool waiting = s == Step::IDLE || s == Step::REJECT_PENDING || s == Step::VACATE_PENDING ||
                         s == Step::HOLD || s == Step::NOTQUEUED;
    // Removal reaches active and waiting steps alike, while VACATED touches only active ones: an
    // IDLE step is removed on REMOVED but left alone on VACATED. Other codes change nothing.
    if (d && code == Status::REMOVED && (active || waiting)) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being removed because a coschedule step was removed by a Corv_startd or "
                 "Corv_starter "
                 "process\n",
                 fn, step->stepId.chars());
        d->removeStep(step);
    } else if (d && code == Status::VACATED && active) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a "
                 "Corv_startd or "
                 "Corv_starter process\n",
                 fn, step->stepId.chars());
        d->vacateStep(step);
    }
    step->UnLock(fn);
    step->rel_stepRef(fn);
}

// ---- orders that cannot be delivered ---------------------------------------------

namespace {

// The tag is kept as a bare pointer and used after start_purge has returned, so it must be a
// string literal, as both callers pass.
struct PurgeArg {
    ScheddStep *step;
    int code;
    int index;
    const char *tag;
};

void purge_thread(void *p) {
    PurgeArg *a = static_cast<PurgeArg *>(p);
    // The reference is dropped last, after the unlock, because the step may not outlive it.
    a->step->Lock(a->tag);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->updateJobStatus(a->step, a->code, a->index);
    a->step->UnLock(a->tag);
    a->step->rel_stepRef(a->tag);
    delete a;
}

// The made-up status is applied under the step's lock in a thread of its
// own: the orders' cancels come from their queue's thread, and from a
// purge of the step's orders that holds the lock already.
void start_purge(ScheddStep *step, int code, int index, const char *tag) {
    if (!step) return;
    // Taken before the start, so the step cannot vanish before the thread locks it; the thread
    // gives it back under the same tag.
    step->get_stepRef(tag);
    PurgeArg *a = new PurgeArg{step, code, index, tag};
    int rc = Thread::start(Thread::default_attrs, purge_thread, a, 0, tag);
    if (rc < 0) {
        // The made-up status is then not applied at all; the log line is the only trace.
        dprintfx(D_ALWAYS, "%s: Cannot start thread for step %s.  rc = %d\n", tag, step->stepId.chars(), rc);
        step->rel_stepRef(tag);
        delete a;
    }
}

}  // namespace

// An order that did not reach machine index is treated as if that machine had reported VACATED.
// The call returns before the status is applied.
void LmDaemon::purgeIdle(ScheddStep *step, int index) {
    start_purge(step, Status::VACATED, index, "purgeIdle");
}

// As purgeIdle, but the machine counts as having rejected the step.
void LmDaemon::purgeReject(ScheddStep *step, int index) {
    start_purge(step, Status::REJECTED, index, "purgeReject");
}
