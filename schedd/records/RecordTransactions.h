// Served transactions of job control and records: the negotiator's orders
// about jobs (flags, priority, remove, modify, preempt, resume, terminate,
// not run), queries and history, accounting, reservations, checkpoints,
// fair share and spool moves.
#ifndef SCHEDD_RECORDS_RECORDTRANSACTIONS_H
#define SCHEDD_RECORDS_RECORDTRANSACTIONS_H

#include "schedd/core/CmLink.h"
#include "schedd/orders/HoldOrders.h"
#include "schedd/records/CkptOrders.h"
#include "schedd/records/ControlOrders.h"
#include "schedd/records/HistoryFiles.h"
#include "schedd/records/JobModify.h"
#include "schedd/records/JobTerminate.h"
#include "schedd/records/MoveSpool.h"
#include "schedd/records/PreemptResume.h"
#include "schedd/records/QueryTransaction.h"
#include "schedd/records/ReservationCopies.h"

#endif
