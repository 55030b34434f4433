// Queue of timed entries on an interval timer.
//
// Entries are Context pointers (the queue never owns, references or frees
// them), kept in the order of the comparison function given to the
// constructor (earliest due first; entries that compare equal may coexist).
// An entry is in the queue at most once.
//
//   enqueue(e)   when e is not queued: set_timestamp(e), insert it, and wake
//                the timer when e became the earliest entry. 1 when added,
//                0 when e was queued already (it is left as it was).
//   dequeue(e)   removes e; 1 when it was queued, 0 when not.
//   scan(fn,a,b) calls fn(entry, a, b) for every entry in order, under the
//                queue's lock (fn must not change this queue). Answers the
//                number of entries visited.
//
// The default IntervalAction (run with the queue's lock held) takes the due
// entries (get_timestamp(e) <= now, whole seconds), earliest first, and
// calls process(e) on each with the lock released, so that process may
// enqueue and dequeue (process is expected to dequeue the entry; one it
// leaves in place unchanged is not offered again in the same run). The
// timer's next interval is then the time until the earliest remaining
// entry (at most one day); with no entry the timer stops until the next
// enqueue.
//
// Between the release of the lock and the return of process(), another
// thread may dequeue the entry and drop what kept it alive: a subclass
// whose entries are reference-counted overrides hold_entry/release_entry
// (default: nothing), which the action calls on the due entry with the
// lock still held, and once process() returned, before it takes the lock
// again.
//
// The lock: timer_lock() ("interval timer" in traces), held by enqueue,
// dequeue, scan and the action around tree operations. first_entry() and
// next_entry() are for callers that hold it (a subclass's own action).
//
// The destructor stops the timer, waits for a running action and destroys
// the tree, not the entries. A subclass whose process uses its own members
// calls stop_and_wait() first in its destructor.
#ifndef CVAPI_THREADS_TIMEDELAYQUEUE_H
#define CVAPI_THREADS_TIMEDELAYQUEUE_H

#include <cstdint>

#include "cvapi/threads/IntervalTimer.h"

class Context;
struct TimeDelayTree;

class TimeDelayQueue : public IntervalTimer {
  public:
    // -1, 0 or 1 as a is due before, with or after b.
    typedef int (*Compare)(Context *a, Context *b);
    typedef int (*ScanFn)(Context *entry, void *a, void *b);

    explicit TimeDelayQueue(Compare compare);
    virtual ~TimeDelayQueue();

    virtual int lock_needed();  // 1
    virtual void IntervalAction();

    // Stamps an entry as it is enqueued (default: nothing).
    virtual void set_timestamp(Context *entry);
    // The entry's due time, seconds since the epoch (default: never due).
    virtual int64_t get_timestamp(Context *entry);
    // Acts on a due entry; called with the queue's lock released.
    virtual int process(Context *entry);
    // Keep a due entry alive while process() runs (see above).
    virtual void hold_entry(Context *) {}
    virtual void release_entry(Context *) {}

    int enqueue(Context *entry);
    int dequeue(Context *entry);
    int scan(ScanFn fn, void *a, void *b);
    int count() const;

    // Caller holds timer_lock(). Null at the end.
    Context *first_entry();
    Context *next_entry(Context *entry);

    // The queue's delay in whole seconds, for the subclasses' stamps; set
    // under timer_lock().
    int delay() const { return _delay; }
    void set_delay(int seconds) { _delay = seconds; }

  private:
    TimeDelayTree *_tree;
    int _delay;
};

#endif
