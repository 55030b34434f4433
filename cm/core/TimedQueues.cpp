#include "cm/core/TimedQueues.h"

// Until the step and job records carry their dates, entries order by
// address, which keeps every queue a consistent total order.
static int address_compare(Context *a, Context *b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

int job_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int step_rejected_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int step_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int step_assigned_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int step_wallclock_hard_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int step_wallclock_soft_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int reservation_start_date_compare(Context *a, Context *b) { return address_compare(a, b); }
int reservation_end_date_compare(Context *a, Context *b) { return address_compare(a, b); }
