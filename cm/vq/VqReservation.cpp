// Partitions for reservations on the massively parallel machine: until the
// machine's partitions are modelled, no partition is free for any window,
// so a reservation request that asks for one ends with no resources.
#include "cm/vq/cmVq.h"

#include "cvapi/base/dprintf.h"

cmVqPartition *selectVelQuonResourcesForReservation(cmStep *, int begin, int end, cmReservation *, int who_can_reserve)
{
    dprintfx(D_RESERVATION | D_VELQUON,
             "RES: selectVelQuonResourcesForReservation: no partition for a job step, begin_time = %d, end_time = %d, "
             "who_can_reserve = %d\n",
             begin, end, who_can_reserve);
    return nullptr;
}

cmVqPartition *selectVelQuonResourcesForReservation(int cnodes, int begin, int end, cmReservation *,
                                                   int who_can_reserve)
{
    dprintfx(D_RESERVATION | D_VELQUON,
             "RES: selectVelQuonResourcesForReservation: no partition of %d c-nodes, begin_time = %d, end_time = %d, "
             "who_can_reserve = %d\n",
             cnodes, begin, end, who_can_reserve);
    return nullptr;
}
