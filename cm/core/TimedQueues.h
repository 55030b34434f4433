// The negotiator's six timed queues: entries that must be acted on at a
// known time. Each is a TimeDelayQueue whose entries are ordered by the
// comparison function named beside it; the process object owns one of each.
//
//   InactiveQueue       completed jobs, forgotten after the remove-completed
//                       interval                       job_date_compare
//   RejectQueue         rejected step-and-machine pairs, held for the
//                       reject-defer interval          step_rejected_date_compare
//   DeferredQueue       deferred steps, until their start date
//                                                      step_date_compare
//   AssignedQueue       idle steps holding assigned machines, for the
//                       parallel hold interval         step_assigned_date_compare
//   WallClockHardQueue  running steps with a hard wall-clock limit
//                                                      step_wallclock_hard_date_compare
//   WallClockSoftQueue  running steps with a soft wall-clock limit
//                                                      step_wallclock_soft_date_compare
#ifndef CM_CORE_TIMEDQUEUES_H
#define CM_CORE_TIMEDQUEUES_H

#include "cvapi/threads/TimeDelayQueue.h"

int job_date_compare(Context *a, Context *b);
int step_rejected_date_compare(Context *a, Context *b);
int step_date_compare(Context *a, Context *b);
int step_assigned_date_compare(Context *a, Context *b);
int step_wallclock_hard_date_compare(Context *a, Context *b);
int step_wallclock_soft_date_compare(Context *a, Context *b);
// The reservations' timed queues order by start or end time.
int reservation_start_date_compare(Context *a, Context *b);
int reservation_end_date_compare(Context *a, Context *b);

class InactiveQueue : public TimeDelayQueue {
public:
    InactiveQueue() : TimeDelayQueue(job_date_compare) {}
    ~InactiveQueue() override { stop_and_wait(); }
};

class RejectQueue : public TimeDelayQueue {
public:
    RejectQueue() : TimeDelayQueue(step_rejected_date_compare) {}
    ~RejectQueue() override { stop_and_wait(); }
};

class DeferredQueue : public TimeDelayQueue {
public:
    DeferredQueue() : TimeDelayQueue(step_date_compare) {}
    ~DeferredQueue() override { stop_and_wait(); }
};

class AssignedQueue : public TimeDelayQueue {
public:
    AssignedQueue() : TimeDelayQueue(step_assigned_date_compare) {}
    ~AssignedQueue() override { stop_and_wait(); }
};

class WallClockHardQueue : public TimeDelayQueue {
public:
    WallClockHardQueue() : TimeDelayQueue(step_wallclock_hard_date_compare) {}
    ~WallClockHardQueue() override { stop_and_wait(); }
};

class WallClockSoftQueue : public TimeDelayQueue {
public:
    WallClockSoftQueue() : TimeDelayQueue(step_wallclock_soft_date_compare) {}
    ~WallClockSoftQueue() override { stop_and_wait(); }
};

#endif
