// The reservations in a backfill pass. Until the reservation scheduler
// places occurrences on the timeline and opens a reservation's resources to
// its bound steps, the pass dispatches no bound steps (they wait in their
// reservation's queue), frees no reserved resources, rebuilds nothing at
// the start of a pass, and lets every step run in any occurrence.
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"

bool Hard::do_dispatching_reservation(long &deadline)
{
    (void)deadline;
    return false;
}

bool Hard::arrivedOccurrenceDispatchingTime(cmStep *step, cmReservation *reservation)
{
    (void)step;
    (void)reservation;
    return true;
}

void Hard::recover_alt_resource_reservation_occurrence(string *reservationId) { (void)reservationId; }

void Hard::reservation_prepare_schedule_step(cmStep *step, cmReservation *reservation,
                                             SimpleVector<ResourceAllocation *> &removed, cmReservation *&holder)
{
    (void)step;
    (void)reservation;
    (void)removed;
    holder = nullptr;
}

void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed, cmReservation *&holder)
{
    (void)removed;
    holder = nullptr;
}
