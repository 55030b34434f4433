// Periodic timer: IntervalAction() runs in the timer's own thread every
// interval.
//
//   update_interval(ms)  sets the interval and re-arms the timer: the next
//                        action runs `ms` milliseconds from now, and one
//                        interval after each action ends. 0 (or less) stops
//                        it; an action already running finishes.
//   wakeup()             runs the action at once (also while stopped),
//                        without changing the interval.
//   wait_till_inactive() returns when no action is running (at once when
//                        called from the action itself).
//   lock_needed()        1: the action runs holding the timer's lock
//                        ("interval timer", timer_lock()); 0 here.
//
// The action runs holding the daemon-wide control and the "Configuration"
// lock shared, like every daemon thread's work; it may give them up around
// blocking calls. Wake-ups that arrive while an action runs make one more
// run right after it.
//
// Tear-down: the destructor stops the timer, waits until the action is no
// longer running, lets the thread go (it ends on its own, never touching the
// timer again) and cancels the one-shot timer. Because a subclass's members
// are destroyed before this destructor runs, a subclass whose action uses
// them calls stop_and_wait() first in its own destructor. Never destroy a
// timer from inside its own action, nor while holding its lock.
#ifndef CVAPI_THREADS_INTERVALTIMER_H
#define CVAPI_THREADS_INTERVALTIMER_H

#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"

struct IntervalTimerCore;

class IntervalTimer : public SynchronizationEvent {
  public:
    IntervalTimer();
    virtual ~IntervalTimer();
    IntervalTimer(const IntervalTimer &) = delete;
    IntervalTimer &operator=(const IntervalTimer &) = delete;

    // Wakes the timer's thread (the one-shot timer posts this at expiry).
    virtual void post_ready();
    virtual void update_interval(int ms);
    virtual int lock_needed();
    virtual void IntervalAction();

    void wakeup();
    void wait_till_inactive();

    int interval() const;  // configured interval, ms
    int active() const;    // 1 while the action runs
    Semaphore &timer_lock() { return _lock; }

  protected:
    // Stops the timer for good and waits for a running action: the start of
    // a subclass's destructor.
    void stop_and_wait();

  private:
    friend struct IntervalTimerCore;
    int ensure_thread();  // under the core's mutex
    void run_action();    // in the timer's thread

    int _wait;      // current wait, ms
    int _interval;  // configured interval, ms
    int _id;        // number of the timer's thread; -1 until it starts
    Semaphore _lock;
    Timer _timer;
    // State shared with the timer's thread (its mutex guards the fields
    // above that the thread reads); it holds the wake-up semaphore "interval
    // timer synch" (count 0). Freed by whichever of the two lets go last.
    IntervalTimerCore *_core;
};

#endif
