// The reservations in a backfill pass. The pass over the active
// reservations is not built: it dispatches no bound steps (they wait in
// their reservation's queue), frees no reserved resources and lets every
// step run in any occurrence. Around one step's placement the reservation
// the step may use is opened (ReservationWindow.cpp) and closed again.
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/core/cm.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VirtualSpaces.h"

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
    holder = nullptr;
    if (step == nullptr)
        return;
    if (reservation == nullptr) {
        // Outside a reservation only a soft-bound step may use its own.
        if (step->_reservation_binding != 8)
            return;
        cmReservation *own = step->getReservation();
        if (own == nullptr)
            return;
        int occurrence = -1;
        cut_occurrence_id(step->_reservation_id, occurrence);
        removeReservationVirtualSpace(own, occurrence, removed, holder);
        own->rel_ref("cmStep::getReservation");
        return;
    }
    int occurrence = reservation->_occurrence_id;
    cut_occurrence_id(step->_reservation_id, occurrence);
    removeReservationVirtualSpace(reservation, occurrence, removed, holder);
}

void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed, cmReservation *&holder)
{
    if (holder != nullptr) {
        VirtualSpaceTable &vs = virtual_spaces();
        vs.rangeLast = reservation_window_end(holder->endTime());
        PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(holder);
        cm *p = cm::thecm;
        if (p != nullptr && p->_cluster_avail != nullptr) {
            ReservationAllocation *a = new ReservationAllocation(holder);
            p->_cluster_avail->addResourceContainer(
                new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
        }
        cmReservation::setIncludeFirstOccurrence(holder->baseId(), true);
        holder->rel_ref("Hard::removeReservationVirtualSpace");
        holder = nullptr;
    }
    addReservationVirtualSpace(removed, false);
    removed.clear();
}
