// cvq -s (see CvqWhy.h).
#include "commands/lib/cvq/CvqWhy.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/StepStatus.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqLong.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

// Asks the negotiator for jobs, turns each returned job into display records, and prints for its
// steps what keeps them waiting, or that no reason was sought. Process_CVQDS_Query drives the run
// and cvq_why_step picks the diagnosis by step state. Idle and not queued steps go through
// waiting_analysis, where NegotiatorFlagCheck prints the reason that GetNegotiatorMessage derives
// from the step's flag bits. Two file-level variables carry state: scheduler_is_api, set before
// the query, and current_record, set only while NegotiatorFlagCheck runs. The reasons live in
// CvQueryStep, so a step of another class gets only the general statements.
int scheduler_is_api = 0;

namespace {

// What the analysis reads of a job and its steps when no long listing is
// asked for (and the objects that hold those fields).
const int kWhyFields[] = {
    CV_JOB_ID,
    CV_JOB_NAME,
    CV_JOB_NUMBER,
    CV_JOB_OWNER,
    CV_JOB_CREDENTIAL,
    CV_CRED_USER_NAME,
    CV_CRED_GROUP_NAME,
    CV_JOB_QUEUE_DATE,
    CV_JOB_STEP,
    CV_STEP_ID,
    CV_STEP_NUMBER,
    CV_STEP_STATE,
    CV_STEP_FLAGS,
    CV_STEP_STEP_VARS,
    CV_SV_CLASS,
    CV_SV_GROUP,
    CV_SV_DEPENDENCY,
    CV_SV_START_DATE,
    CV_SV_FLAGS,
    CV_SV_DSTG_FLAGS,
    CV_SV_CLUSTER_OPTION,
    CV_STEP_RESERVATION_ID,
    CV_STEP_REQUESTED_RES_ID,
    CV_STEP_PREEMPTING_STEP,
    CV_STEP_PREEMPT_WAIT_LIST,
    CV_STEP_SCHEDULE_MESSAGES,
    CV_STEP_CONSIDERED_AT,
    CV_STEP_TOP_DOG,
    CV_STEP_TOP_DOG_START,
};

// Null for a null step as well as for a step of another class, so callers test the result once and
// need no check of their own argument.
CvQueryStep *query_step(Step *step) { return dynamic_cast<CvQueryStep *>(step); }

// The step variables are reached through JobStep only; a step that is not a JobStep, or is null,
// gives null.
StepVars *vars_of(Step *step) {
    JobStep *js = dynamic_cast<JobStep *>(step);
    return js ? js->stepVars() : nullptr;
}

const char *text_or_empty(const char *t) { return t ? t : ""; }

// The owner of the step's job, its group and its class.
string owner_of(Step *step) {
    // The job's own owner name wins; the credential's user name is used only when that is empty.
    // Without a job or a credential the result is the empty string, never a failure.
    Job *job = step ? step->job() : nullptr;
    if (!job) return string();
    const Job *cjob = job;
    if (cjob->owner().length() > 0) return cjob->owner();
    if (const Credential *cred = cjob->credentialIfAny()) return cred->userName();
    return string();
}

// The data-staging expression of a step: the record's text (the step
// variables' data-staging indicator says whether it counts).
const char *dstg_expression(Step *step, const _cvq_step *record) {
    // Both sources must agree: bit 0x4 of the step variables' indicator has to be set and the
    // record has to hold a text that is not empty. Every other case gives null, so callers can use
    // the result as a yes or no test.
    StepVars *sv = vars_of(step);
    if (!sv || !(sv->seldom()._dstg_flags & 0x4)) return nullptr;
    if (!record || !record->dstg_dependency || !*record->dstg_dependency) return nullptr;
    return record->dstg_dependency;
}

// The step record whose library step is `step`, for the texts only the
// record keeps; null when none is current.
const _cvq_step *current_record = nullptr;

// The two counters are passed because GetStepStatus takes them; their values are not used here. A
// record without a preempting step passes an empty string, since the pointer may be null.
void state_line(const _cvq_step *s) {
    int active = 0, idle = 0;
    const char *name = GetStepStatus(s->state, s->flags, 1, &active, &idle,
                                     s->preempting_step ? *s->preempting_step : string());
    dprintfx(CMD_PLAIN, "Step state                       : %1$s\n", name);
}

// Counts the steps that must be preempted first; 0 also when the step is not a CvQueryStep, so a
// positive result guarantees that query_step succeeds for it.
int preempt_wait_count(Step *step) {
    CvQueryStep *q = query_step(step);
    return q ? q->_preempt_wait_list.size() : 0;
}

// The bits GetNegotiatorMessage reads for a step in `state`.
int reason_bits(int state) {
    // These masks must name the same bits as the branches of GetNegotiatorMessage. A bit tested
    // only there would be dropped, because NegotiatorFlagCheck returns before asking for the text;
    // a bit named only here would report a reason and print none. Data staging is absent because
    // it is not a bit of this word.
    if (state == Step::NOTQUEUED)
        return CVQ_NEG_SCHEDD_DOWN | CVQ_NEG_DEPENDENCY | CVQ_NEG_USER_MAXQUEUED | CVQ_NEG_GROUP_MAXQUEUED |
               CVQ_NEG_USER_CLASS_MAXQUEUED | CVQ_NEG_USER_GROUP_MAXQUEUED;
    if (state == Step::IDLE)
        return CVQ_NEG_MAX_JOBS_SCHEDULED | CVQ_NEG_CLASS_MAXJOBS | CVQ_NEG_USER_MAXJOBS |
               CVQ_NEG_GROUP_MAXJOBS | CVQ_NEG_USER_CLASS_RUNNING | CVQ_NEG_CLASS_TASKS | CVQ_NEG_USER_TASKS |
               CVQ_NEG_GROUP_TASKS | CVQ_NEG_USER_CLASS_TASKS;
    // Any other state has no negotiator reasons, whatever bits are set in its flags.
    return 0;
}

}  // namespace

// The heading names the step as host.job.step, for example "nodea.12.0"; a null host prints as
// empty text.
void Print_CVQDS_SimpleBanner(_cvq_step *step) {
    if (!step) return;
    NewLine();
    dprintfx(CMD_MSG, 14, 590, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n",
             text_or_empty(step->host), step->job_number, step->step_number);
}

// Returns one sentence for the step, as a heap text the caller must free. The result is never
// null: "\n" stands for "no reason found", which also covers other states and steps that are not a
// CvQueryStep. The data staging branch reads current_record, so it can only apply while
// NegotiatorFlagCheck has set it.
char *GetNegotiatorMessage(Step *step) {
    string text;
    CvQueryStep *q = query_step(step);
    if (q) {
        const int flags = q->_flags;
        const int state = q->state();
        StepVars *sv = vars_of(step);
        const string user = owner_of(step);
        // Without step variables the group and class print as empty text in the messages below.
        const char *group = sv ? sv->_group.chars() : "";
        const char *cls = sv ? sv->_step_class.chars() : "";
        const dflags_t f = D_NOHEADER | D_NLS;
        if (state == Step::NOTQUEUED) {
            // The first match wins, so the order is a ranking. With both CVQ_NEG_SCHEDD_DOWN and
            // CVQ_NEG_USER_MAXQUEUED set, only the daemon being down is told.
            if (flags & CVQ_NEG_SCHEDD_DOWN)
                dprintfToBuf(text, f, 14, 182,
                             "The Corv_schedd daemon of the machine that schedules this job step is down.\n");
            else if (flags & CVQ_NEG_DEPENDENCY)
                dprintfToBuf(text, f, 14, 184, "This job step has a dependency which is not yet resolved.\n");
            else if (dstg_expression(step, current_record))
                dprintfToBuf(text, f, 14, 184,
                             "This job step has a data staging dependency which is not yet resolved.\n");
            else if (flags & CVQ_NEG_USER_MAXQUEUED)
                dprintfToBuf(
                    text, f, 14, 733,
                    "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                    user.chars());
            else if (flags & CVQ_NEG_GROUP_MAXQUEUED)
                dprintfToBuf(
                    text, f, 14, 734,
                    "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                    group);
            else if (flags & CVQ_NEG_USER_CLASS_MAXQUEUED)
                dprintfToBuf(
                    text, f, 14, 735,
                    "User = %1$s has reached the maximum number of job steps allowed in the queue for class "
                    "%2$s.\n",
                    user.chars(), cls);
            else if (flags & CVQ_NEG_USER_GROUP_MAXQUEUED)
                dprintfToBuf(
                    text, f, 14, 186,
                    "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
                    user.chars(), group);
        } else if (state == Step::IDLE) {
            // Ranked in the same way: a step with CVQ_NEG_CLASS_MAXJOBS and CVQ_NEG_USER_TASKS set
            // reports the class limit alone.
            if (flags & CVQ_NEG_MAX_JOBS_SCHEDULED)
                dprintfToBuf(
                    text, f, 14, 189,
                    "The scheduling machine associated with this job step is at the max_jobs_scheduled "
                    "limit.\n");
            else if (flags & CVQ_NEG_CLASS_MAXJOBS)
                dprintfToBuf(text, f, 14, 188,
                             "Class = %1$s has reached the maximum number jobs allowed running.\n", cls);
            else if (flags & CVQ_NEG_USER_MAXJOBS)
                dprintfToBuf(text, f, 14, 190,
                             "User = %1$s has reached the maximum number jobs allowed running.\n",
                             user.chars());
            else if (flags & CVQ_NEG_GROUP_MAXJOBS)
                dprintfToBuf(text, f, 14, 191,
                             "Group = %1$s has reached the maximum number jobs allowed running.\n", group);
            else if (flags & CVQ_NEG_USER_CLASS_RUNNING)
                dprintfToBuf(
                    text, f, 14, 736,
                    "User = %1$s has reached the maximum number of job steps allowed running in class "
                    "%2$s.\n",
                    user.chars(), cls);
            else if (flags & CVQ_NEG_CLASS_TASKS)
                dprintfToBuf(text, f, 14, 737,
                             "Class = %1$s has reached the maximum number of total tasks allowed running.\n",
                             cls);
            else if (flags & CVQ_NEG_USER_TASKS)
                dprintfToBuf(text, f, 14, 738,
                             "User = %1$s has reached the maximum number of total tasks allowed running.\n",
                             user.chars());
            else if (flags & CVQ_NEG_GROUP_TASKS)
                dprintfToBuf(text, f, 14, 739,
                             "Group = %1$s has reached the maximum number of total tasks allowed running.\n",
                             group);
            else if (flags & CVQ_NEG_USER_CLASS_TASKS)
                dprintfToBuf(
                    text, f, 14, 740,
                    "User = %1$s has reached the maximum number of total tasks allowed running in class "
                    "%2$s.\n",
                    user.chars(), cls);
        }
    }
    // NegotiatorFlagCheck compares against exactly this text to tell "no sentence" from a real
    // one, so the two places must change together.
    if (text.length() == 0) text = "\n";
    char *out = strdup(text.chars());
    if (!out) OutOfMemory();
    return out;
}

// Prints the step's state and then its reasons. Returns -1 for a null record, 0 when no reason was
// found and 1 when there was one; waiting_analysis uses the 0 to decide on its closing statement.
// The state line is printed even when the result is 0.
int NegotiatorFlagCheck(_cvq_step *s) {
    if (!s) return -1;
    state_line(s);
    Step *step = s->step;
    CvQueryStep *q = query_step(step);
    if (!q) return 0;
    // Must precede GetNegotiatorMessage, which takes only the library step and finds the record's
    // data staging text through this pointer.
    current_record = s;
    // A step has negotiator reasons when any bit the message reads for its
    // state is set (the data-staging dependency of a step not queued
    // included), or when it waits for steps to be preempted.
    const bool dstg = q->state() == Step::NOTQUEUED && dstg_expression(step, s);
    // The pointer is cleared on this early way out too, so that it does not outlive the record.
    if (!(q->_flags & reason_bits(q->state())) && !dstg && preempt_wait_count(step) == 0) {
        current_record = nullptr;
        return 0;
    }
    char *text = GetNegotiatorMessage(step);
    int rc = 1;
    // A flag reason takes precedence over the preemption list: a step that has both prints the
    // sentence and not the steps it waits for.
    if (strcmp(text, "\n") != 0) {
        dprintfx(CMD_PLAIN, "%s", text);
        StepVars *sv = vars_of(step);
        // Tested on its own rather than by the sentence chosen, so the expression is still shown
        // when a higher ranked reason, such as the daemon being down, supplied the sentence.
        if ((q->_flags & CVQ_NEG_DEPENDENCY) && sv && sv->_dependency.length() > 0)
            dprintfx(CMD_MSG, 14, 185,
                     "The following dependency expression is associated with this job step: %1$s\n",
                     sv->_dependency.chars());
        if (const char *e = dstg_expression(step, s))
            dprintfx(
                CMD_MSG, 14, 819,
                "The following data staging dependency expression is associated with this job step: %1$s\n",
                e);
    } else if (preempt_wait_count(step) > 0) {
        // Reached only without a sentence. The positive count also proves that the step's wait
        // list can be read through q.
        dprintfx(CMD_MSG, 14, 640,
                 "This job step is scheduled to run but is waiting for the following job steps to be "
                 "preempted:\n");
        for (int i = 0; i < q->_preempt_wait_list.size(); ++i)
            dprintfx(CMD_PLAIN, "\t%s\n", q->_preempt_wait_list[i].chars());
    }
    free(text);
    // The record is freed by Process_CVQDS_Query after its job is done; a pointer left here would
    // then dangle.
    current_record = nullptr;
    return rc;
}

void ShowNonWaitingDiag(_cvq_step *s) {
    if (!s) return;
    state_line(s);
    dprintfx(CMD_MSG, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to "
             "determine why "
             "this job step has not been started.\n");
}

// Tells the hold time only when it still lies ahead.
void ShowDeferredDiag(_cvq_step *s) {
    if (!s) return;
    state_line(s);
    // A hold_until of 0 means no date to show, and a date already past no longer explains the
    // state; both get the general message instead.
    if (s->hold_until > 0 && s->hold_until > static_cast<int64_t>(time(nullptr)))
        dprintfx(CMD_MSG, 14, 181, "The job is being held until %1$s\n",
                 NLS_Time_r(static_cast<time_t>(s->hold_until)).chars());
    else
        dprintfx(CMD_MSG, 14, 179,
                 "The cvq command is unable to determine the reason why this job step is in this state.\n");
}

// Returns 1 when it has printed the whole statement and 0 when it printed nothing, so cvq_why_step
// can try the next explanation. It words the status itself and does not use state_line.
int PrintConsResModifyHold(_cvq_step *s) {
    CvQueryStep *q = s ? query_step(s->step) : nullptr;
    if (!q || !(q->_flags & CVQ_NEG_CONSUMABLE_HOLD)) return 0;
    int active = 0, idle = 0;
    dprintfx(CMD_MSG, 14, 177, "The status of job step is : %1$s\n",
             GetStepStatus(s->state, s->flags, 1, &active, &idle,
                           s->preempting_step ? *s->preempting_step : string()));
    NewLine();
    dprintfx(CMD_MSG, 14, 821,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required "
             "consumable "
             "resources defined in either the\nresources or node_resources job command file "
             "keywords.\n\nIssue the "
             "cvmodify -k command to define the required consumable resources for those keywords.\n");
    NewLine();
    return 1;
}

// Same contract as PrintConsResModifyHold: 1 means the step is fully explained, 0 means nothing
// was printed.
int PrintSpoolHold(_cvq_step *s) {
    CvQueryStep *q = s ? query_step(s->step) : nullptr;
    if (!q || !(q->_flags & CVQ_SPOOL_HOLD)) return 0;
    state_line(s);
    dprintfx(
        CMD_PLAIN,
        "This job step is on system hold: the job queue daemon cannot write a spool file of its job (its "
        "executable or job command file; the spool file system may be full). The job step is released "
        "once the file is written.\n");
    return 1;
}

namespace {

// The statement of a waiting step (idle or not queued).
void waiting_analysis(_cvq_step *s) {
    // Only a caution; the analysis below still runs.
    if (scheduler_is_api) {
        NewLine();
        dprintfx(CMD_MSG, 14, 699,
                 "The configuration keyword SCHEDULER_TYPE is set to API. cvq -s analysis may not be able to "
                 "provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    CvQueryStep *q = query_step(s->step);
    // Empty when q is null, which is what lets the branch for messages below use q without a test.
    const string messages = q ? q->_messages : string();
    // Called before any branch because it prints the state line and the flag reasons that head
    // each of the statements below.
    const int found = NegotiatorFlagCheck(s);
    StepVars *sv = vars_of(s->step);
    CvCluster *local = CvConfigTree::cluster();
    // A scale-across step of a local cluster is explained on the main cluster, so nothing further
    // is told here, even when messages or a reservation exist. The step's own flag must be set as
    // well as the option text.
    if (s->cluster_option && strcasecmp(s->cluster_option, "scale_across") == 0 && local &&
        local->isScaleAcrossLocal() && sv && (sv->_flags & StepVars::SV_SCALE_ACROSS)) {
        if (local->main_cluster().length() > 0)
            dprintfx(CMD_MSG, 14, 823,
                     "This is a scale-across step: look on the main cluster %s for more information.\n",
                     local->main_cluster().chars());
        return;
    }
    // One statement at most, in falling order of detail: the scheduler's messages, a requested
    // reservation, a reservation held, and last the plain waiting text. That last one appears only
    // when no reason was printed above.
    if (messages.length() > 0) {
        dprintfx(CMD_PLAIN, "Considered for scheduling at     : %s\n",
                 NLS_Time_r(static_cast<time_t>(q->_considered_at)).chars());
        // The estimated start is shown only for a step marked as top dog.
        if (q->_top_dog)
            dprintfx(CMD_PLAIN, "Top dog estimated start time     : %s\n",
                     NLS_Time_r(static_cast<time_t>(q->_top_dog_start)).chars());
        dprintfx(CMD_PLAIN, "\n%s\n", messages.chars());
    } else if (s->requested_res_id) {
        dprintfx(CMD_PLAIN, "Requested reservation ID         : %s\n", s->requested_res_id);
        dprintfx(CMD_PLAIN,
                 "The reservation does not exist or cannot be used by the step due to permission or resource "
                 "type mismatch related to Vel Quon.\n");
    } else if (s->reservation_id) {
        dprintfx(CMD_PLAIN, "Reservation ID                   : %s\n", s->reservation_id);
        dprintfx(CMD_PLAIN, "The step can only start after the reservation becomes active.\n");
    } else if (found == 0) {
        dprintfx(CMD_MSG, 14, 832, "This step is waiting to be scheduled.\n");
    }
}

}  // namespace

// Each step gets the banner and then one diagnosis chosen by its state.
void cvq_why_step(_cvq_step *s) {
    if (!s) return;
    Print_CVQDS_SimpleBanner(s);
    if (s->state == Step::IDLE || s->state == Step::NOTQUEUED)
        waiting_analysis(s);
    else if (s->state == Step::DEFERRED)
        ShowDeferredDiag(s);
    else if (!((s->flags & CVQ_FLAG_SYSTEM_HOLD) && (PrintConsResModifyHold(s) || PrintSpoolHold(s))))
        ShowNonWaitingDiag(s);
}

void Process_CVQDS_Query(char **jobs, int jobCount, char **steps, int stepCount, int withLong) {
    CvCluster *local = CvConfigTree::cluster();
    // Set before the query so that waiting_analysis sees it for every step; without a cluster
    // configuration it is 0.
    scheduler_is_api = local && local->scheduler_type() == CV_SCHED_API ? 1 : 0;
    CmdFrame *frame = CmdFrame::current();
    // Errors raised while the query object is built go to the frame's error printer; useOut below
    // switches once that has succeeded.
    if (frame && frame->err()) Printer::setDefPrinter(frame->err());
    CvQueryJobs *q = nullptr;
    try {
        q = new CvQueryJobs();
    } catch (CvError *e) {
        e->explain(1);
        if (frame) frame->finish(1);
        exit(1);
    }
    if (frame) frame->useOut();
    if (jobCount >= 1) q->setRequest(CvQuery::QUERY_JOBID, jobs, 0, 0);
    if (stepCount >= 1) q->setRequest(CvQuery::QUERY_STEPID, steps, 0, 0);
    // Without the long listing only the fields in kWhyFields are requested. A new field read by
    // the analysis must be added to that table, or it will be absent from the reply here while
    // present with the long listing.
    if (!withLong)
        for (int code : kWhyFields) q->request().specifications.insert(code);
    int count = 0, err = 0;
    Job *job = q->getObjs(CV_DAEMON_CM, activeCM, &count, &err);
    // NOTHING_TO_REPORT is an empty answer rather than a failure, so it falls through to the
    // message below and the command does not exit with 1.
    if (!job && err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
        if (q->lastError()) cv_error(q->lastError(), 1);
        CvDaemonAddress a;
        CvError *why = nullptr;
        // The configured name serves as a fallback; the daemon's address replaces it when the
        // lookup succeeds. Otherwise the lookup's error object is discarded, as the receive error
        // is the one to report.
        string host = activeCM ? activeCM : "";
        if (cv_daemon_address(CV_DAEMON_CM, nullptr, a, &why) == 0)
            host = a.host;
        else
            delete why;
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 cmdName, "Corv_negotiator", host.chars());
        delete q;
        if (frame) frame->finish(1);
        exit(1);
    }
    if (!job || count == 0) {
        dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", cmdName);
        delete q;
        return;
    }
    for (; job; job = q->nextObj()) {
        _cvq_job *rec = Create_CVQ_JOB(job);
        if (!rec) continue;
        for (int i = 0; i < rec->step_count && rec->steps[i]; ++i) {
            _cvq_step *s = rec->steps[i];
            // The long listing of a step comes directly before its analysis, so the two stay
            // together in the output.
            if (withLong) DisplayStepLong(4, s, 4, job);
            cvq_why_step(s);
        }
        // Free_CVQ_JOB releases what the record owns but not the record itself, hence the separate
        // free.
        Free_CVQ_JOB(rec);
        free(rec);
    }
    // Done after the loop, since each record's steps refer to library objects while they are
    // analysed.
    q->freeObjs();
    delete q;
}
