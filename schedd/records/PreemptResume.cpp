// JobPreempt (95) and JobResume (96) from the central manager (see
// PreemptResume.h), and the resume's end once the machines reported
// (LmDaemon::resumeStep).
#include "schedd/records/PreemptResume.h"

#include <time.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The states in which neither order applies.
int not_running(int state) {
    // Every state not listed lets the order through, RUNNING, PENDING and PREEMPT_PENDING among
    // them. A state added to Step later does the same unless it gets a case here.
    switch (state) {
        case Step::IDLE:
        case Step::COMPLETE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
            return 1;
        default:
            return 0;
    }
}

// The order down the tree to every machine of the step.
void send_order(LmDaemon *d, ScheddStep *step, int code) {
    // The code picks the keyword for the trace only; the machines get the number itself, 95 or 96,
    // through sendHierJobCmd.
    const char *kw = code == 95 ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    static const char *const fn = "void send_order(LmDaemon*, ScheddStep*, int)";
    dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", kw, fn,
             step->stepId.chars());
    std::vector<string> machines;
    for (int i = 0; i < step->machineCount(); ++i) {
        machines.push_back(step->machines[size_t(i)]);
        dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", kw, fn,
                 step->machines[size_t(i)].chars(), step->stepId.chars());
    }
    // A step without machines sends nothing, yet its caller still changes and stores the state.
    // The dispatch time goes along with the step id and the code.
    if (!machines.empty())
        d->sendHierJobCmd(step->stepId, code, machines, static_cast<long>(step->step->dispatch_time()));
}

// The one-int acknowledgement, at once.
void acknowledge(CvStream &s, const char *failed, const string &stepId) {
    // The stream was decoding the order, so it has to be turned round before the answer. A failed
    // answer is just logged and the order is still carried out. The text in failed is a format and
    // must hold exactly one %s, for the step id.
    s.encode();
    int one = 1;
    if (!s.route(one) || !s.endofrecord(true)) dprintfx(D_ALWAYS, failed, stepId.chars());
}

// As in acknowledge, text is a format with one %s. Callers release any step reference first,
// because the report needs the id alone.
void report_unknown(LmDaemon *d, const char *text, const string &stepId) {
    dprintfx(D_ALWAYS, text, stepId.chars());
    d->queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, stepId));
}

}  // namespace

// Without a daemon object the order is neither read nor answered.
int JobPreemptInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobPreemptCommand(*getStream());
    return 0;
}

int JobResumeInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobResumeCommand(*getStream());
    return 0;
}

// Reads both fields, acknowledges, then looks the step up and changes it under its lock. The
// acknowledgement therefore says that the order arrived, not that the step could be preempted.
void LmDaemon::jobPreemptCommand(CvStream &s) {
    static const char *const tag = "jobPreemptCommand->findStep";
    dprintfx(D_SCHEDD, "PREEMPT command received.\n");
    string stepId, preemptor;
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        return;
    }
    if (!s.route(preemptor)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", stepId.chars());
        return;
    }
    s.skiprecord();
    dprintfx(D_PERF, "@@@ JobPreempt stepid %s", stepId.chars());
    acknowledge(s, "PREEMPT: Error sending ack to CM for step %s.\n", stepId);
    dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", stepId.chars(),
             preemptor.chars());
    ScheddStep *step = findStep(stepId, tag);
    // A wrapper without a step inside counts as unknown too, but it came with a reference that has
    // to be given back under the same tag.
    if (!step || !step->step) {
        if (step) step->rel_stepRef(tag);
        report_unknown(this, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", stepId);
        return;
    }
    step->Lock(tag);
    LmStep *st = step->step;
    // The state is read only once the lock is held, so that the check and the change below it
    // belong together.
    if (not_running(st->state())) {
        dprintfx(D_SCHEDD, "PREEMPT: Step %s not running.  Unable to preempt.\n", stepId.chars());
    } else {
        requeueStep(step, Step::PREEMPT_PENDING);
        send_order(this, step, 95);
        // Both fields are set before storeStep so that the stored step carries them. resumeStep
        // later subtracts preemptTime from the clock to find how long the step was preempted.
        st->preemptingStep = preemptor;
        st->preemptTime = static_cast<int64_t>(time(nullptr));
        storeStep(step, "void LmDaemon::jobPreemptCommand(CvStream&)");
    }
    step->UnLock(tag);
    step->rel_stepRef(tag);
}

// Follows the same course as jobPreemptCommand with one field less. preemptTime is left alone
// here, as resumeStep still needs it.
void LmDaemon::jobResumeCommand(CvStream &s) {
    static const char *const tag = "jobResumeCommand->findStep";
    dprintfx(D_SCHEDD, "RESUME command received.\n");
    string stepId;
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    s.skiprecord();
    dprintfx(D_PERF, "@@@ JobResume stepid %s\n", stepId.chars());
    acknowledge(s, "RESUME: Error sending ack to CM for step %s.\n", stepId);
    dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", stepId.chars());
    ScheddStep *step = findStep(stepId, tag);
    if (!step || !step->step) {
        if (step) step->rel_stepRef(tag);
        report_unknown(this, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", stepId);
        return;
    }
    step->Lock(tag);
    LmStep *st = step->step;
    if (not_running(st->state())) {
        dprintfx(D_SCHEDD, "RESUME: Step %s not running or preempted.  Unable to resume.\n", stepId.chars());
    } else {
        requeueStep(step, Step::RESUME_PENDING);
        send_order(this, step, 96);
        // The step no longer has a preemptor from here on, even though its machines have yet to
        // report.
        st->preemptingStep = "";
        storeStep(step, "void LmDaemon::jobResumeCommand(CvStream&)");
    }
    step->UnLock(tag);
    step->rel_stepRef(tag);
}

// Judges the step by the states of all its machines together and changes nothing while they
// disagree. It takes neither the step's lock nor a reference itself.
void LmDaemon::resumeStep(ScheddStep *step) {
    if (!step || !step->step) return;
    LmStep *st = step->step;
    bool starting = true, running = true;
    for (int i = 0; i < step->machineCount() && (starting || running); ++i) {
        Status *s = st->machineStatus(step->machines[size_t(i)].chars());
        // A machine without a status gets -1, which rules out both outcomes, so one silent machine
        // holds the step where it is.
        int c = s ? s->state() : -1;
        if (c != Status::PENDING && c != Status::READY) starting = false;
        if (c != Status::READY && c != Status::RUNNING) running = false;
    }
    // READY fits both outcomes. READY with PENDING means starting, READY with RUNNING means
    // running, and PENDING with RUNNING ends here.
    if (!starting && !running) return;
    // When all machines are READY both flags are still true, and starting wins because it is
    // tested first.
    if (starting) {
        requeueStep(step, Step::PENDING);
        tellCM(step, Step::PENDING);
        if (st->job() && st->job()->kind() == 1)
            markStepRunning(step);
        else
            tryToEnqueue(step);
    } else {
        // Running again on every machine: a resume, also for a step still
        // filed as preempted.
        requeueStep(step, Step::RUNNING);
        tellCMRunning(step, Step::RUNNING, Step::RESUME_PENDING);
    }
    // With preemptTime 1000 and the clock at 1600, 600 seconds are added. A zero preemptTime would
    // add the whole time since the epoch, and a clock set back would give a negative span, so both
    // are left out.
    const int64_t preempted = static_cast<int64_t>(time(nullptr)) - st->preemptTime;
    if (st->preemptTime > 0 && preempted > 0) st->timePreempted += static_cast<int>(preempted);
    storeStep(step, "void LmDaemon::resumeStep(ScheddStep*)");
}
