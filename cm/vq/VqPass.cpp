// The parallel machine at the start of a backfill pass. The machine model
// holds no state yet: nothing is loaded.
#include "cm/sched/Scheduler.h"

void Hard::initializeVelQuonResources(string *reservationId) { (void)reservationId; }
