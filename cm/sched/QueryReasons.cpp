// What the queries show of a step: the backfill scheduler clears a step's
// reason bits, sets its messages (static reasons, or a text that replaces
// or extends them) and its considered-at time. For a coscheduled step the
// operation is applied to every step of its set: the caller's lock on the
// step is released first, each member is locked for writing alone, and the
// caller's lock is taken again at the end. The messages lock is taken
// inside the step lock.
#include <functional>

#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Semaphore.h"

namespace {

const int kReasonMask = static_cast<int>(0xE3FFD0FFu);

void with_messages(cmStep *s, const std::function<void(string &)> &f) {
    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", s->id().chars(),
             s->_messages_lock.value());
    s->_messages_lock.p();
    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", s->id().chars(), s->_messages_lock.value());
    f(s->_schedule_messages);
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", s->id().chars(),
             s->_messages_lock.value());
    s->_messages_lock.v();
}

// f on the step, or on every member of its coscheduled set.
void each_member(cmStep *step, const std::function<void(cmStep *)> &f) {
    cmJob *job = step->cmjob();
    if ((step->stepVars()->_flags & StepVars::SV_COSCHEDULE) == 0 || job == nullptr) {
        f(step);
        return;
    }
    CV_STEP_UNLOCK(step);
    UiLink<Step> *c = nullptr;
    for (JobStep *js = job->getFirstCoscheduleStep(c); js != nullptr; js = job->getNextCoscheduleStep(c)) {
        cmStep *m = static_cast<cmStep *>(js);
        CV_STEP_WRITE_LOCK(m);
        f(m);
        CV_STEP_UNLOCK(m);
    }
    CV_STEP_READ_LOCK(step);
}

}  // namespace

void Hard::clearQueryData(cmStep *step) {
    // A job listing reads the flag word and the considered-at time under a
    // shared hold: the pass's own shared hold becomes exclusive for the
    // change.
    each_member(step, [](cmStep *s) {
        cmStep::ExclusiveHold hold(s);
        s->clearFlag(~kReasonMask);
    });
}

void Hard::addStaticReasons(cmStep *step) {
    each_member(step, [](cmStep *s) { with_messages(s, [s](string &m) { m = s->_static_reasons; }); });
}

void Hard::setQueryMessage(cmStep *step, string &text, bool clearFirst) {
    each_member(step, [&](cmStep *s) {
        with_messages(s, [&](string &m) {
            if (clearFirst) m = "";
            m += text;
        });
    });
}

void Hard::setConsideredAt(cmStep *step, time_t &when) {
    each_member(step, [&](cmStep *s) {
        cmStep::ExclusiveHold hold(s);
        s->_considered_at = static_cast<long>(when);
    });
}
