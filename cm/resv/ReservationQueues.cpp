// The reservation side of the step queues: what cm::enqueue_step and
// cm::dequeue_step ask of the advance reservations first, and the
// reservation's own step trees.
//
// A step that asks for a reservation is bound to it when the reservation
// exists, fits the step (a Vel Quon step needs a partition reservation and
// the reverse) and admits the step's owner; otherwise it waits in the
// negotiator's orphan path (cm::reservation_steps) with a message the
// queries show, until the reservation is made or restored or the request
// changes. A step that arrives already bound is checked the same way: a
// reservation its owner may not use does not take it.
//
// A soft-bound step (method 8) is left alone: it runs outside the
// reservation when it must. Under a scheduler other than BACKFILL a step
// loses the reservation it names, as reservations work only with the
// backfill scheduler.
#include <ctime>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"

namespace {

// The same value bind_step stores as the default when the reservation lacks FLAG_FIRM_DEFAULT, so
// the two places must change together.
const int BINDING_SOFT = 8;

// States in which a bound step waits in its reservation.
bool idle_like(const cmStep *step) {
    // enqueue_step and dequeue_step of the reservation both choose the tree by this test. A state
    // added here moves its steps to reswaitpath in both, which keeps the two in agreement.
    switch (step->state()) {
        case Step::IDLE:
        case Step::NOTQUEUED:
        case Step::HOLD:
        case Step::DEFERRED:
            return true;
        default:
            return false;
    }
}

// True for a binding already made as well as for a request not yet met. A step with neither id
// passes through both entry points below untouched.
bool names_reservation(const cmStep *step) {
    return !step->_reservation_id.empty() || !step->_requested_reservation_id.empty();
}

const char *scheduler_name(int kind) {
    switch (kind) {
        // A kind that is neither BACKFILL nor API reads as HOLD_AND_DEFER, which is also the kind
        // assumed when there is no scheduler.
        case Scheduler::BACKFILL:
            return "BACKFILL";
        case Scheduler::API:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

void clear_message(cmStep *step) {
    CV_WRITE_LOCK(step->_messages_lock, "void Step::clearMessages()");
    step->_schedule_messages.clear();
    CV_UNLOCK(step->_messages_lock, "void Step::clearMessages()");
}

// A step without a job gives an empty owner name instead of failing, and canUse then judges that
// empty name.
string step_owner(cmStep *step) {
    cmJob *job = step->cmjob();
    return job != nullptr ? job->owner() : string("");
}

void to_orphan_path(cmStep *step) {
    // No null test is needed for thecm: the one caller gets here after the BACKFILL test, which
    // fails when there is no cm or no scheduler.
    cm::thecm->reservation_steps.enqueue(step);
    // An idle step counted as queued is no longer queued.
    if (step->state() == Step::IDLE && step->testCmFlag(cmStep::QUEUED_STEP)) {
        // Logged before changeState, because the line prints the present state as the current one
        // and "Not Queued" as the one to come.
        dprintfx(D_ALWAYS, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().chars(),
                 Step::stateName(step->previousState()), Step::stateName(step->state()), "Not Queued");
        step->changeState(Step::NOTQUEUED);
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
                 step->id().chars());
    }
}

}  // namespace

// Gives 0 when there is no cm or no step, otherwise what the tree's dequeue reports. Callers may
// try it on a step that might not be in the orphan path.
int remove_orphan_step(cmStep *step) {
    cm *p = cm::thecm;
    if (p == nullptr || step == nullptr) return 0;
    return p->reservation_steps.dequeue(step);
}

// Decides between three ends for the step: the orphan path with a message, the queues of the
// reservation it is already bound to, or a new binding. The soft-binding test comes first, so a
// soft-bound step keeps its ids even under a scheduler that would otherwise clear them.
void enqueue_step_reservation(cmStep *step) {
    if (step == nullptr || step->_reservation_binding == BINDING_SOFT || !names_reservation(step)) return;
    cm *p = cm::thecm;
    // Without a cm or a scheduler the kind falls back to HOLD_AND_DEFER, so the step loses both
    // ids just as it would under that scheduler.
    const int kind =
        (p != nullptr && p->scheduler() != nullptr) ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        step->_reservation_id = "";
        step->_requested_reservation_id = "";
        dprintfx(D_ALWAYS,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s "
                 "scheduler.\n",
                 step->id().chars(), scheduler_name(kind));
        return;
    }
    // This is logged without returning. A terminated step that passes the checks must still reach
    // cmReservation::enqueue_step, which takes its id off the bound list.
    if (step->state() == Step::TERMINATED)
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n",
                 step->id().chars());
    string id;
    // An open request takes precedence over an existing binding when both ids are set, so the
    // request decides which reservation is looked up and checked.
    if (step->_requested_reservation_id.length() > 0) {
        id = step->_requested_reservation_id;
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n",
                 step->id().chars(), id.chars());
    } else {
        id = step->_reservation_id;
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: reservation_id = %s\n",
                 step->id().chars(), id.chars());
    }
    int occ = -1;
    // The look-up uses the id without its occurrence, while id itself stays whole for the
    // messages. The reference that comes with r is held through the checks and the enqueue, and
    // given back at the end.
    cmReservation *r = find_reservation(cut_occurrence_id(id, occ));
    const bool vq_step = step->stepType() == 4;
    // Stays empty as long as nothing speaks against the step; any text sends it to the orphan
    // path. The checks run as one chain with the null test first, since the later ones read r.
    string text;
    if (r == nullptr) {
        text.sprintf("Reservation %s does not exist.\n", id.chars());
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the "
                 "orphanpath.\n",
                 id.chars(), step->id().chars());
    } else if (vq_step && r->_vq_partition == nullptr) {
        text.sprintf("This Vel Quon step cannot be bound to non-VQ reservation %s.\n", id.chars());
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: A VQ step can not be bound to non-VQ Reservation %s. Step "
                 "%s has been "
                 "added to the orphanpath.\n",
                 id.chars(), step->id().chars());
    } else if (!vq_step && r->_vq_partition != nullptr) {
        text.sprintf("This non-VQ step cannot be bound to Vel Quon reservation %s.\n", id.chars());
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: A non-VQ step can not be bound to VQ Reservation %s. Step "
                 "%s has been "
                 "added to the orphanpath.\n",
                 id.chars(), step->id().chars());
    } else if (!r->canUse(step_owner(step))) {
        // Checked for steps that arrive bound as well: a binding made
        // elsewhere does not open a reservation to a user it does not name.
        text.sprintf("The step owner %s has no permission to use reservation %s.\n", step_owner(step).chars(),
                     id.chars());
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. "
                 "Step %s "
                 "has been added to the orphanpath.\n",
                 step_owner(step).chars(), id.chars(), step->id().chars());
    }
    if (text.length() > 0) {
        set_step_message(step, text, false);
        // The ids are kept, so a later enqueue_step_reservation can try the same reservation again
        // and dequeue_step_reservation knows to look in the orphan path.
        to_orphan_path(step);
    } else if (step->_reservation_id.length() > 0) {
        // Already bound, so it just needs placing in the reservation's trees. Calling bind_step
        // here would overwrite _reservation_id from an empty request and could lose the occurrence
        // it names.
        setStepBindMessage(id, step, r);
        r->enqueue_step(step);
    } else {
        setStepBindMessage(id, step, r);
        // bind_step turns the request into a binding and calls enqueue_step itself, so a second
        // enqueue is not needed here.
        r->bind_step(step);
    }
    if (r != nullptr) r->rel_ref("void enqueue_step_reservation(cmStep*)");
}

// Unlike the enqueue side, this does not skip soft-bound steps: bind_step may have set the soft
// method by default and then put the step in the reservation's trees, and it has to come out
// again. The ids must still be in place when this is called, as they tell where to look.
void dequeue_step_reservation(cmStep *step) {
    if (step == nullptr || !names_reservation(step)) return;
    // bind_step clears the request, so one that is still set marks a step waiting in the orphan
    // path. The result rc serves the log alone.
    if (step->_requested_reservation_id.length() > 0) {
        const int rc = remove_orphan_step(step);
        dprintfx(
            D_RESERVATION,
            "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
            "orphanpath (rc=%d).\n",
            step->id().chars(), step->_requested_reservation_id.chars(), rc);
    } else {
        dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n",
                 step->id().chars(), step->_reservation_id.chars());
        int occ = -1;
        cmReservation *r = find_reservation(cut_occurrence_id(step->_reservation_id, occ));
        if (r == nullptr) {
            const int rc = remove_orphan_step(step);
            dprintfx(D_RESERVATION,
                     "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed "
                     "from the "
                     "orphanpath (rc=%d).\n",
                     step->_reservation_id.chars(), step->id().chars(), rc);
        } else {
            // Both places are tried because an existing reservation does not prove the step is in
            // its trees: a bound step that failed the Vel Quon or owner check was put in the
            // orphan path.
            remove_orphan_step(step);
            r->dequeue_step(step);
            r->rel_ref("void dequeue_step_reservation(cmStep*)");
        }
    }
    // Drops the message set while enqueueing, so that a step out of the queues does not go on
    // showing an old reason for waiting.
    clear_message(step);
}

void cmReservation::bind_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
                 _id.chars());
        return;
    }
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n",
             step->id().chars(), _id.chars());
    // A method already chosen is kept; 0 means none was. With FLAG_FIRM_DEFAULT set, 0 becomes 4,
    // otherwise 8. Once it is 8, later calls of enqueue_step_reservation return at once for this
    // step.
    if (step->_reservation_binding == 0) {
        step->_reservation_binding = (_flags & FLAG_FIRM_DEFAULT) != 0 ? 4 : 8;
        dprintfx(D_RESERVATION, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 reservation_mode(step->_reservation_binding));
    }
    int occ = -1;
    const string base = cut_occurrence_id(step->_requested_reservation_id, occ);
    // A request for occurrence 3 of this reservation keeps its full id, so the binding stays with
    // that occurrence. A request without an occurrence, or with another base id, gets the plain
    // _id.
    step->_reservation_id = (base == _id && occ >= 0) ? step->_requested_reservation_id.get() : _id;
    // Cleared after it has been copied and before enqueue_step runs. Left set, it would make
    // dequeue_step_reservation search the orphan path instead of this reservation.
    step->_requested_reservation_id.clear();
    enqueue_step(step);
    sendJobBindInfo(step);
}

// Records the step's id in the bound list once, then places the step in a tree according to its
// state. It can be called again for a bound step, for example after dequeue_step, which leaves the
// id on the list.
void cmReservation::enqueue_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n",
                 _id.chars());
        return;
    }
    int occ = -1;
    // Base ids are compared, so a step bound to one occurrence still belongs here. The occurrence
    // number cut off into occ is stored beside the step id further down.
    if (cut_occurrence_id(step->_reservation_id, occ) != baseId()) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to "
                 "reservation %s.\n",
                 step->id().chars(), step->_reservation_id.chars(), _id.chars());
        return;
    }
    // Held from the look-up to the last tree change, so that no other writer can add or remove the
    // same step between the test and the insertion.
    CV_WRITE_LOCK(resv_lock, "Reservation");
    const bool bound = locate_bound_step(step->id()) >= 0;
    bool place = true;
    if (!bound) {
        insert_bound_step(step->id(), occ);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
                 step->id().chars(), _id.chars());
    } else if (step->state() == Step::TERMINATED) {
        remove_bound_step(step->id());
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n",
            step->id().chars(), _id.chars());
        place = false;
    }
    if (place) {
        if (idle_like(step)) {
            // The result affects the log alone; the step goes into bound_steps either way. The
            // same holds for the running branch.
            if (reswaitpath.enqueue(step))
                dprintfx(D_RESERVATION | D_QUEUE,
                         "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of "
                         "reservation %s.\n",
                         step->id().chars(), _id.chars());
            bound_steps.enqueue(step);
        } else if (step->isRunningLike()) {
            if (resrunningstepspath.enqueue(step))
                dprintfx(D_RESERVATION | D_QUEUE,
                         "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of "
                         "reservation "
                         "%s.\n",
                         step->id().chars(), _id.chars());
            bound_steps.enqueue(step);
        } else {
            // In a state that is neither waiting nor running the step stays on the bound list but
            // is added to no tree.
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of "
                     "reservation "
                     "%s.\n",
                     step->id().chars(), Step::stateName(step->state()), _id.chars());
        }
    }
    CV_UNLOCK(resv_lock, "Reservation");
}

// Takes the step out of the trees but keeps its id on the bound list, so the binding outlasts a
// requeue. The tree is chosen by the present state, so call this before changing the state: an
// idle step made running first would be sought in resrunningstepspath and remain in reswaitpath.
void cmReservation::dequeue_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n",
                 _id.chars());
        return;
    }
    int occ = -1;
    if (cut_occurrence_id(step->_reservation_id, occ) != baseId()) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to "
                 "reservation %s.\n",
                 step->id().chars(), step->_reservation_id.chars(), _id.chars());
        return;
    }
    CV_WRITE_LOCK(resv_lock, "Reservation");
    if (locate_bound_step(step->id()) < 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
                 step->id().chars(), _id.chars());
    } else if (idle_like(step)) {
        if (reswaitpath.dequeue(step))
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation "
                     "%s.\n",
                     step->id().chars(), _id.chars());
    } else if (resrunningstepspath.dequeue(step)) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of "
                 "reservation %s.\n",
                 step->id().chars(), _id.chars());
    }
    // Runs whichever branch was taken, even when the step's id was not on the bound list.
    bound_steps.dequeue(step);
    CV_UNLOCK(resv_lock, "Reservation");
}

// The counterpart of dequeue_step: it drops the id and leaves the trees alone. To take a step out
// fully, call dequeue_step first, since that skips the waiting and running trees once the id is
// gone. The step must not be null.
void cmReservation::unbind_step(cmStep *step) {
    CV_WRITE_LOCK(resv_lock, "Reservation");
    if (remove_bound_step(step->id()))
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                 step->id().chars(), _id.chars());
    else
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                 step->id().chars(), _id.chars());
    CV_UNLOCK(resv_lock, "Reservation");
}

// Works in two stages: it collects the steps and empties the id lists under the reservation's
// lock, then releases each step without that lock. Waiting steps go back through the general
// queues, while running ones just lose their binding.
void cmReservation::unbind_all_steps() {
    cm *p = cm::thecm;
    dprintfx(
        D_RESERVATION,
        "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
        "resrunningstepspath.count()=%d.\n",
        _id.chars(), reswaitpath.count(), resrunningstepspath.count());
    // The steps are copied out because the later loops remove them from the very trees being
    // walked, and because dequeueing a step can call back into dequeue_step, which takes resv_lock
    // for writing.
    std::vector<cmStep *> waiting, running;
    CV_WRITE_LOCK(resv_lock, "Reservation");
    for (int pass = 0; pass < 2; ++pass) {
        BTreeManager<cmStep, cmStep> &tree = pass == 0 ? reswaitpath : resrunningstepspath;
        CV_READ_LOCK(tree.lock(), pass == 0 ? "reswaitpath.lock" : "resrunningstepspath.lock");
        BTreePath path(&tree.tree());
        for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            // This reference keeps the step alive after the tree locks are released; the loops
            // below give it back once they are done with the step.
            s->get_ref("cmReservation::unbind_all_steps");
            (pass == 0 ? waiting : running).push_back(s);
        }
        CV_UNLOCK(tree.lock(), pass == 0 ? "reswaitpath.lock" : "resrunningstepspath.lock");
    }
    // With the ids gone, dequeue_step no longer finds these steps, so each loop below takes its
    // steps out of the trees itself.
    _bound_step_ids = Vector<string>(0, 5);
    _bound_step_occurrences = Vector<int>(0, 5);
    CV_UNLOCK(resv_lock, "Reservation");
    for (cmStep *s : waiting) {
        CV_STEP_WRITE_LOCK(s);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
                 s->id().chars(), Step::stateName(s->state()));
        // The order matters: the step leaves the queues while it still names the reservation, then
        // loses the id, and is queued again as a step without this binding. Clearing the id first
        // would hide from dequeue_step_reservation where the step belongs.
        if (p != nullptr) p->dequeue_step(s);
        s->_reservation_id.clear();
        clear_message(s);
        if (p != nullptr) p->enqueue_step(s);
        sendJobBindInfo(s);
        CV_STEP_UNLOCK(s);
        reswaitpath.dequeue(s);
        bound_steps.dequeue(s);
        s->rel_ref("cmReservation::unbind_all_steps");
    }
    for (cmStep *s : running) {
        CV_STEP_WRITE_LOCK(s);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
                 s->id().chars(), Step::stateName(s->state()));
        // A running step is not dequeued and enqueued again through cm; it goes on running and
        // simply no longer names the reservation.
        s->_reservation_id.clear();
        sendJobBindInfo(s);
        CV_STEP_UNLOCK(s);
        resrunningstepspath.dequeue(s);
        bound_steps.dequeue(s);
        // Comes last, as the step may go away with this reference.
        s->rel_ref("cmReservation::unbind_all_steps");
    }
}
