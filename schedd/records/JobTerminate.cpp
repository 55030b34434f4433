// The central manager's removal orders (6 JobRemove, 133 JobTerminate):
// the body read, the step found and locked, the cancel recorded in the
// step's messages, then the removal engine (or a vacate) under the step's
// write lock, and the one-int answer.
#include "schedd/records/JobTerminate.h"

#include <time.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/CmReports.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The step variables' mark of a SavoPlex job.
const int kSavoPlexJob = 0x100;

const char *const kRemoveTag = "jobRemoveCommand->findStep";
const char *const kTerminateTag = "JobTerminateInboundTransaction::do_command->findStep";

// The answer record; the D_STREAM line only once it was written.
void answer(CvStream &s, int value, const char *what) {
    s.encode();
    if (s.route(value) && s.endofrecord(true)) dprintfx(D_STREAM, "%s, fd = %d.\n", what, s.get_fd());
}

// What a step the daemon does not hold gets: the central manager is told
// it is removed (code 8, the step id alone), so that both daemons drop it.
void report_unknown(LmDaemon *d, const string &stepId) {
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
             stepId.chars());
    d->queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, stepId));
}

// Records who cancelled the step in its messages; `none` is the line
// logged when no user name came with the order.
void record_cancel(ScheddStep *step, const string &user, const char *none) {
    LmStep *st = step->step;
    if (st->job() && st->job()->kind() == 1) {
        time_t now = time(nullptr);
        char when[64] = "";
        ctime_r(&now, when);
        for (char *p = when; *p; ++p)
            if (*p == '\n') *p = '\0';
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 20, 47, "The job step was cancelled by %s at: %s\n",
                     user.chars(), when);
        st->appendMessages(text);
    } else if (user.empty()) {
        dprintfx(D_SCHEDD, none, step->stepId.chars());
    } else {
        st->appendMessages(user);
    }
}

// Reads the step id and the user name; -1 logged and answered when one is
// missing or the step id is empty.
int read_step_and_user(CvStream &s, string &stepId, string &user, const char *prefix, const char *perf) {
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving step id from CM.\n", prefix);
        answer(s, -1, prefix);
        return 0;
    }
    dprintfx(D_PERF, perf, stepId.chars());
    if (!s.route(user)) {
        dprintfx(D_ALWAYS, "%s: Error receiving user name from CM.\n", prefix);
        answer(s, -1, prefix);
        return 0;
    }
    return 1;
}

}  // namespace

const char *enum_to_string(TerminateType_t type) {
    switch (type) {
        case TERMINATE_REMOVE:
            return "REMOVE";
        case TERMINATE_VACATE:
            return "VACATE";
        case TERMINATE_VACATE_USER_HOLD:
            return "VACATE_AND_USER_HOLD";
        case TERMINATE_VACATE_SYSTEM_HOLD:
            return "VACATE_AND_SYSTEM_HOLD";
        default:
            return "UNKNOWN";
    }
}

int JobRemoveInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobRemoveCommand(*getStream());
    return 0;
}

void LmDaemon::jobRemoveCommand(CvStream &s) {
    static const char *const fn = "void LmDaemon::jobRemoveCommand(CvStream&)";
    string stepId, user;
    if (!read_step_and_user(s, stepId, user, "REMOVE_STEP", "@@@ JobRemove stepid %s\n")) return;
    s.skiprecord();
    if (stepId.empty()) {
        dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(s, -1, "REMOVE_STEP");
        return;
    }
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", stepId.chars());
    ScheddStep *step = findStep(stepId, kRemoveTag);
    if (!step || !step->step) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: No ScheddStep found for step %s.\n", stepId.chars());
        dprintfx(D_SCHEDD, "REMOVE_STEP: Assuming step %s already removed.\n", stepId.chars());
        if (step) step->rel_stepRef(fn);
        answer(s, 1, "REMOVE_STEP");
        report_unknown(this, stepId);
        return;
    }
    step->Lock(kRemoveTag);
    record_cancel(step, user, "REMOVE_STEP: No user name stored for cancelled step %s.\n");
    doJobRemoveCommand(step);
    step->UnLock(kRemoveTag);
    step->rel_stepRef(fn);
    answer(s, 1, "REMOVE_STEP");
}

int JobTerminateInboundTransaction::do_command() {
    static const char *const fn = "int JobTerminateInboundTransaction::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    string stepId, user;
    if (!read_step_and_user(s, stepId, user, "TERMINATE_STEP", "@@@ TERMINATE_JOB from CM stepid %s\n"))
        return 0;
    int type = 0;
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        answer(s, -1, "TERMINATE_STEP");
        return 0;
    }
    s.skiprecord();
    if (stepId.empty()) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(s, -1, "TERMINATE_STEP");
        return 0;
    }
    if (!d) {
        answer(s, -1, "TERMINATE_STEP");
        return 0;
    }
    dprintfx(D_SCHEDD, "TERMINATE_STEP: Step %s will be terminated by %s.\n", stepId.chars(),
             terminate_type_name(type));
    ScheddStep *step = d->findStep(stepId, kTerminateTag);
    if (!step || !step->step) {
        dprintfx(D_SCHEDD, "TERMINATE_STEP: No ScheddStep found for step %s.\n", stepId.chars());
        dprintfx(D_SCHEDD, "TERMINATE_STEP: Assuming step %s already removed.\n", stepId.chars());
        if (step) step->rel_stepRef(fn);
        answer(s, 1, "TERMINATE_STEP");
        report_unknown(d, stepId);
        return 0;
    }
    step->Lock(kTerminateTag);
    record_cancel(step, user, "TERMINATE_STEP: No user name stored for terminated step %s.\n");
    LmStep *st = step->step;
    if (st->job() && st->job()->kind() == 1 && type != 0) {
        // An interactive step is never vacated by this order.
        type = 0;
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n",
                 stepId.chars());
    }
    const long now = static_cast<long>(time(nullptr));
    switch (type) {
        case TERMINATE_REMOVE:
            // A running checkpoint of an interactive SavoPlex step ends
            // first: the removal follows when it does. A step without a
            // machine to take the abort has no checkpoint to wait for.
            if (st->job() && st->job()->kind() == 1 && (st->stepVars()->_flags & kSavoPlexJob) &&
                st->ckpting == 1 && schedd_queue_ckpt_abort(step))
                break;
            d->doJobRemoveCommand(step);
            break;
        case TERMINATE_VACATE:
            d->vacateStep(step);
            break;
        case TERMINATE_VACATE_USER_HOLD:
            d->requeueStepFlags(step, st->_flags | 0x10, st->holdTime(0), now, st->holdTime(2));
            d->vacateStep(step);
            break;
        case TERMINATE_VACATE_SYSTEM_HOLD:
            d->requeueStepFlags(step, st->_flags | 0x8, st->holdTime(0), st->holdTime(1), now);
            d->vacateStep(step);
            break;
        default:
            break;
    }
    step->UnLock(kTerminateTag);
    step->rel_stepRef(fn);
    answer(s, 1, "TERMINATE_STEP");
    return 0;
}
