// The reservation side of the step queues: what cm::enqueue_step and
// cm::dequeue_step ask of the advance reservations first.
//
// This is the part that holds without reservation records: a step that
// names no reservation (or whose binding method is 8, queued like a step
// without one) is left alone, and under a scheduler other than BACKFILL a
// step loses the reservation it names, as reservations work only with the
// backfill scheduler. Binding a step to a reservation, the reservations' own
// step trees and the orphan path belong to the reservation records; until
// they exist no step is ever put on the orphan path, so taking one off it
// finds nothing.
#include "cm/core/Queues.h"

#include "cm/core/cm.h"
#include "cvapi/base/dprintf.h"

namespace {

const int BINDING_AS_UNRESERVED = 8;

bool names_reservation(const cmStep *step)
{
    return !step->_reservation_id.empty() || !step->_requested_reservation_id.empty();
}

const char *scheduler_name(int kind)
{
    switch (kind) {
    case Scheduler::BACKFILL: return "BACKFILL";
    case Scheduler::API: return "API";
    default: return "HOLD_AND_DEFER";
    }
}

}  // namespace

void enqueue_step_reservation(cmStep *step)
{
    if (step == nullptr || step->_reservation_binding == BINDING_AS_UNRESERVED || !names_reservation(step))
        return;
    cm *p = cm::thecm;
    const int kind = (p != nullptr && p->scheduler() != nullptr) ? p->scheduler()->kind() : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        step->_reservation_id = "";
        step->_requested_reservation_id = "";
        dprintfx(D_ALWAYS,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
                 step->id().chars(), scheduler_name(kind));
    }
}

void dequeue_step_reservation(cmStep *step)
{
    if (step == nullptr || step->_reservation_binding == BINDING_AS_UNRESERVED || !names_reservation(step))
        return;
    // No reservation record holds the step and the orphan path is empty.
}

int remove_orphan_step(cmStep *step)
{
    (void)step;
    return 0;
}
