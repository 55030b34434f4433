// What binding asks of the reservations besides the queues: the look-up by
// id, taking a step off the reservation it asks for, the JobBind order that
// tells the step's job queue daemon, the message a bound step shows while
// its reservation is not active, and the binding of the steps a make or
// change request names.
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/StepVars.h"

// Moves steps onto and off reservations and keeps their queues, messages and job queue daemon in
// line with it. bind_request_steps() decides whether a request covers one step or the whole job,
// and bind_one_step() then does the work under the step's write lock: out of the queues, off the
// old reservation where needed, new id set, back into the queues, daemon told last. A reservation
// obtained from find_reservation() carries a reference that the caller gives back, and null comes
// back for an empty or unknown id or without a process object.
cmReservation *find_reservation(const string &id) {
    cm *p = cm::thecm;
    if (p == nullptr || id.length() == 0) return nullptr;
    string key = id;
    return p->global_reservation_path.find_r(&key);
}

// Drops both the step's request and its binding, and wipes its messages, which may speak of the
// old reservation. It takes only the messages lock itself; bind_one_step() calls it with the
// step's write lock held. A step that is not bound just has its fields cleared.
void unbind_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    CV_WRITE_LOCK(step->_messages_lock, "void Step::clearMessages()");
    step->_schedule_messages.clear();
    CV_UNLOCK(step->_messages_lock, "void Step::clearMessages()");
    step->_requested_reservation_id.clear();
    if (step->_reservation_id.length() > 0) {
        int occ = -1;
        // The step may be bound to a single occurrence, while the look-up goes by the
        // reservation's own id, so the occurrence part is cut off first.
        cmReservation *r = find_reservation(cut_occurrence_id(step->_reservation_id, occ));
        if (r == nullptr) {
            dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n",
                     step->id().chars(), step->_reservation_id.chars());
        } else {
            dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n",
                     step->id().chars(), step->_reservation_id.chars());
            r->unbind_step(step);
            r->rel_ref("void unbind_step(cmStep*)");
        }
    }
    // Cleared last, because the look-up and the logs above still need it. It is cleared even if
    // the reservation no longer exists, so that no step keeps a dead id.
    step->_reservation_id.clear();
}

void sendJobBindInfo(cmStep *step) {
    cmMachine *schedd = step ? step->scheddMachine() : nullptr;
    if (schedd == nullptr) return;
    // The order is built from the step's current id and binding, so both must be set before this
    // is called.
    cm_queue_order(
        schedd, new JobBindOutboundTransaction(step->id(), step->_reservation_id, step->_reservation_binding),
        1);
}

// Sets a message only while something holds the step back; otherwise the existing messages stay
// untouched. `id` is the id the step is bound to and may name an occurrence, whereas `r` must be
// the reservation itself, since an occurrence object is ignored.
void setStepBindMessage(const string &id, cmStep *step, cmReservation *r) {
    if (step == nullptr || r == nullptr || r->_is_occurrence) return;
    int n = -1;
    cut_occurrence_id(id, n);
    string text;
    if (!r->_recurring) {
        if (!r->isActive())
            text.sprintf(
                "The reservation ID of this job step is %s. The job step can not start since the reservation "
                "is not active yet.\n",
                id.chars());
    } else {
        // For a step bound to occurrence 3 while occurrence 1 is current, 1 < 3 gives the "has not
        // arrived" text. Once 3 is current, only its being active matters. Without a current
        // occurrence the step gets the "not active" text.
        const cmReservation *c = r->_current_occurrence;
        if (c != nullptr && c->_occurrence_id < n)
            text.sprintf(
                "The reservation ID of this job step is %s. The job step can not start since the occurrence "
                "has not arrived yet.\n",
                id.chars());
        else if (c == nullptr || !c->isActive())
            text.sprintf(
                "The reservation ID of this job step is %s. The job step can not start since the reservation "
                "is not active yet.\n",
                id.chars());
    }
    if (text.length() > 0) set_step_message(step, text, false);
}

// ---- the steps a make or change request names ------------------------------------

bool step_asks_for_makeres(cmStep *s) {
    // Either field is enough, which is why bind_one_step() clears both: a leftover in one would
    // make the bound step look as if it were still asking.
    return s->_requested_reservation_id == "MAKERES" || s->_requested_reservation == "MAKERES";
}

bool step_is_coscheduled(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0; }
bool step_is_scale_across(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0; }

bool step_is_recurring(cmStep *s) {
    // Starts at -1 so that a bound id without an occurrence part, or an empty id, reads as not
    // recurring. Occurrence 0 counts.
    int occurrence = -1;
    cut_occurrence_id(s->_reservation_id, occurrence);
    return occurrence >= 0;
}

// Without `append` the text replaces what was there, so an empty text clears the messages. The
// time is set under the same lock, which keeps it in step with the text.
void set_step_message(cmStep *s, const string &text, bool append) {
    CV_WRITE_LOCK(s->_messages_lock, "void Step::setMessages(string)");
    if (append)
        s->_schedule_messages += text;
    else
        s->_schedule_messages = text;
    // The time the queries show beside the messages.
    s->_considered_at = static_cast<long>(time(nullptr));
    CV_UNLOCK(s->_messages_lock, "void Step::setMessages(string)");
}

namespace {

void bind_one_step(cmStep *step, cmReservation *r, bool job_case, const char *cmd) {
    cm *p = cm::thecm;
    if (job_case)
        dprintfx(D_RESERVATION, "RES: %s: Bind step %s to reservation %s\n", cmd, step->id().chars(),
                 r->id().chars());
    CV_STEP_WRITE_LOCK(step);
    // The step leaves the queue and the class trees before its binding changes and is queued again
    // only afterwards, so it is never queued while half changed.
    p->dequeue_step(step);
    cm_leave_class_trees(step);
    // Must come before the new id is set, because unbind_step() ends by clearing that field. In
    // the job case, a step that is not bound to an occurrence skips it.
    if (!job_case || step_is_recurring(step)) unbind_step(step);
    step->_reservation_id = r->id();
    step->_reservation_binding = (r->_flags & Reservation::MODE_FIRM) ? 4 : 8;
    if (job_case) {
        step->_requested_reservation_id.clear();
        step->_requested_reservation.clear();
    }
    p->add_to_user(step);
    p->enqueue_step(step);
    sendJobBindInfo(step);
    CV_STEP_UNLOCK(step);
}

}  // namespace

void bind_request_steps(cmStep *named, cmReservation *r, const char *cmd) {
    if (named == nullptr || r == nullptr) return;
    CV_STEP_READ_LOCK(named);
    const bool job_case = step_asks_for_makeres(named) || step_is_recurring(named);
    cmJob *job = named->cmjob();
    // The read lock has to be gone before bind_one_step() takes the write lock on the same step.
    CV_STEP_UNLOCK(named);
    if (!job_case || job == nullptr) {
        dprintfx(D_RESERVATION, "RES: %s: Bind step %s only to reservation %s\n", cmd, named->id().chars(),
                 r->id().chars());
        bind_one_step(named, r, false, cmd);
        return;
    }
    // Every step of the job, each looked up in the step tree.
    std::vector<string> ids;
    UiLink<Step> *cur = nullptr;
    // Ids are gathered first and each step is looked up afresh, so the job's list is not being
    // walked while steps are rebound. A step no longer in the tree is skipped. The named step gets
    // no special treatment and is handled as one of these.
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) ids.push_back(s->id());
    const bool vq_reservation = r->_vq_partition != nullptr;
    for (string &id : ids) {
        cmStep *s = cm::thecm->global_steppath.find_r(&id);
        if (s == nullptr) continue;
        CV_STEP_READ_LOCK(s);
        const bool makeres = step_asks_for_makeres(s);
        const bool wants = makeres || step_is_recurring(s);
        const bool vq_step = s->jobType() == cmStep::JOB_TYPE_VELQUON;
        CV_STEP_UNLOCK(s);
        if (!wants) {
            dprintfx(
                D_RESERVATION,
                "RES: %s: Not binding step %s to reservation %s; requested_reservation_id is not MAKERES\n",
                cmd, s->id().chars(), r->id().chars());
        } else if (vq_step != vq_reservation) {
            string text;
            if (makeres)
                text.sprintf(
                    vq_step
                        ? "The requested reservation ID of this job step is %s. This Vel Quon step cannot "
                          "be bound to non-VQ reservation %s.\n"
                        : "The requested reservation ID of this job step is %s. This non-VQ step cannot "
                          "be bound to Vel Quon reservation %s.\n",
                    "MAKERES", r->id().chars());
            set_step_message(s, text, false);
            dprintfx(D_RESERVATION, "RES: %s: Step %s: %s\n", cmd, s->id().chars(), text.chars());
        } else {
            bind_one_step(s, r, true, cmd);
        }
        // Gives back the look-up's reference, whichever branch was taken.
        s->rel_ref(nullptr);
    }
}
