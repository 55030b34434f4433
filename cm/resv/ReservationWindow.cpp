// What a step's placement asks of the reservations: whether a firm-bound
// step outlasts its reservation, and the virtual spaces of the reservation
// occurrences in the step's run. Until the reservation scheduler places
// occurrences in the timeline, no occurrence adds a space and no bound
// step is refused.
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"

bool Hard::stepWCLLessThanReservationDuration(cmStep *step, int mode)
{
    (void)step;
    (void)mode;
    return false;
}

int Hard::insert_reservation_virtual_space(long from, long to, const string &reservation, int occurrence, int flag)
{
    (void)from;
    (void)to;
    (void)reservation;
    (void)occurrence;
    (void)flag;
    return 0;
}
