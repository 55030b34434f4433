// Served transactions of the job life cycle: step starts and their
// dispatch, executables and credentials for the starters, step status from
// the execution daemons, completion, job maps and local resources. Job
// arrival (30, 34) is in JobArrival.h,
// the starters' executable and credentials (59, 81) in SpoolTransfers.h.
#ifndef SCHEDD_LIFECYCLE_LIFECYCLETRANSACTIONS_H
#define SCHEDD_LIFECYCLE_LIFECYCLETRANSACTIONS_H

#include "schedd/core/CmLink.h"
#include "schedd/completion/ScaleAcross.h"
#include "schedd/completion/Served.h"
#include "schedd/dispatch/JobStart.h"
#include "schedd/dispatch/StatusUpdates.h"
#include "schedd/lifecycle/SpoolTransfers.h"

#endif
