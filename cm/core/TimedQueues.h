// The negotiator's six timed queues: entries that must be acted on at a
// known time. Each is a TimeDelayQueue (the library's tree of entries on an
// interval timer) whose entries are ordered by the comparison function named
// beside it; the process object owns one of each (cm.h).
//
//   queue               entries            due time                 order
//   InactiveQueue       completed cmJobs   completion + "CM Remove  job_date_compare
//                                          Completed Interval"
//   RejectQueue         RejectedStepMach   rejection + "CM Reject   step_rejected_date_compare
//                                          Defer Interval"
//   DeferredQueue       DEFERRED cmSteps   the step's start date    step_date_compare
//   AssignedQueue       IDLE cmSteps that  assignment + "Negotiator step_assigned_date_compare
//                       hold machines      Parallel Hold Interval"
//   WallClockHardQueue  running cmSteps    _expected_end_time       step_wallclock_hard_date_compare
//   WallClockSoftQueue  running cmSteps    _soft_limit_end_time     step_wallclock_soft_date_compare
//
// Stamps: the inactive, reject and assigned queues stamp an entry when it is
// enqueued with now plus the queue's delay (the delay at that moment: a
// reconfiguration affects only later entries); the other three read a due
// time their producers set on the step.
//
// process(entry) runs in the queue's timer thread with the queue's lock
// released; it does nothing for an entry its owner took out meanwhile (the
// dequeue fails), except that a reject record missing from its queue is a
// broken invariant and ends the process. Each process answers 0.
//
// Lock order: the queue's own lock ("interval timer") is never held while
// the "Update Queues lock" is requested; inside the "Update Queues lock" the
// step's write lock is taken, and inside that the queue's lock (enqueue and
// dequeue). Producers call enqueue/dequeue under the "Update Queues lock".
//
// The comparison functions compare due seconds as 32-bit signed integers
// and answer -1, 0 or 1; ties fall to step_compare (job ids for the inactive
// queue), then, for the reject queue, the machine names and, for the
// wall-clock queues, the step ids.
#ifndef CM_CORE_TIMEDQUEUES_H
#define CM_CORE_TIMEDQUEUES_H

#include "cvapi/threads/TimeDelayQueue.h"

int job_date_compare(Context *a, Context *b);
int step_rejected_date_compare(Context *a, Context *b);
int step_date_compare(Context *a, Context *b);
int step_assigned_date_compare(Context *a, Context *b);
int step_wallclock_hard_date_compare(Context *a, Context *b);
int step_wallclock_soft_date_compare(Context *a, Context *b);

// Completed jobs; when one falls due its steps are made TERMINATED (and so
// leave the step tree). Its own action holds the "Update Queues lock" across
// all the entries due in one run and sleeps at most one day.
class InactiveQueue : public TimeDelayQueue {
  public:
    InactiveQueue() : TimeDelayQueue(job_date_compare) {}
    ~InactiveQueue() override { stop_and_wait(); }
    void IntervalAction() override;
    void set_timestamp(Context *job) override;
    int64_t get_timestamp(Context *job) override;
    // Caller holds the "Update Queues lock".
    int process(Context *job) override;
};

// Step-and-machine rejections; when one expires the machine may be tried
// again for the step (an IDLE step is marked for rescan and a pass is
// requested). The queue owns its records: the producer hands a record over
// without keeping a reference, and process frees it (with it goes the
// record's reference on its step).
class RejectQueue : public TimeDelayQueue {
  public:
    RejectQueue() : TimeDelayQueue(step_rejected_date_compare) {}
    ~RejectQueue() override { stop_and_wait(); }
    void set_timestamp(Context *record) override;
    int64_t get_timestamp(Context *record) override;
    int process(Context *record) override;
};

// A queue of cmSteps. A due step is held (a reference of its own) from
// before the queue lets go of it until its process returned: one that ends
// and is let go meanwhile stays valid while process waits for the "Update
// Queues lock" and finds it no longer queued.
class StepTimedQueue : public TimeDelayQueue {
  public:
    explicit StepTimedQueue(Compare compare) : TimeDelayQueue(compare) {}
    void hold_entry(Context *step) override;
    void release_entry(Context *step) override;
};

// DEFERRED steps; at their start date they become IDLE and are queued.
class DeferredQueue : public StepTimedQueue {
  public:
    DeferredQueue() : StepTimedQueue(step_date_compare) {}
    ~DeferredQueue() override { stop_and_wait(); }
    int64_t get_timestamp(Context *step) override;
    int process(Context *step) override;
};

// IDLE parallel steps that hold assigned machines; at the end of the hold
// interval the machines are released.
class AssignedQueue : public StepTimedQueue {
  public:
    AssignedQueue() : StepTimedQueue(step_assigned_date_compare) {}
    ~AssignedQueue() override { stop_and_wait(); }
    void set_timestamp(Context *step) override;
    int64_t get_timestamp(Context *step) override;
    int process(Context *step) override;
};

// Running steps whose hard wall-clock limit ends: the execution daemon of
// the step's first machine is told (StepLimit, kind 2).
class WallClockHardQueue : public StepTimedQueue {
  public:
    WallClockHardQueue() : StepTimedQueue(step_wallclock_hard_date_compare) {}
    ~WallClockHardQueue() override { stop_and_wait(); }
    int64_t get_timestamp(Context *step) override;
    int process(Context *step) override;
};

// Running steps whose soft wall-clock limit ends: the step is marked past
// its soft limit and its execution daemon is told (StepLimit, kind 3).
class WallClockSoftQueue : public StepTimedQueue {
  public:
    WallClockSoftQueue() : StepTimedQueue(step_wallclock_soft_date_compare) {}
    ~WallClockSoftQueue() override { stop_and_wait(); }
    int64_t get_timestamp(Context *step) override;
    int process(Context *step) override;
};

#endif
