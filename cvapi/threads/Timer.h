// One-shot timers.
//
//   enable(ms, event)  arms the timer: after `ms` milliseconds the library's
//                      timer thread posts the event (event->post_ready()).
//                      Answers 1 when armed now, 0 when the timer was armed
//                      already (left as it was), -1 when it cannot arm (no
//                      event, ms <= 0, no timer thread).
//   cancel()           disarms it; when it returns, this arming will not post
//                      (a post already under way has finished). Answers 1
//                      when the timer was armed.
//   armed()            1 from enable until expiry or cancel: after a wait on
//                      the event, armed() == 0 tells an expiry from another
//                      post.
//   suspend(left)      holds an armed timer: it keeps its event and the time
//                      it had left (in `left`) but does not run down. 3 when
//                      held now, 2 when it was held already, 0 when it is
//                      neither armed nor held (left zeroed).
//   resume(left)       lets a held timer run down again from where it was
//                      held (`left` the time it still has): 1, or 0 when it
//                      was not held.
//   adjust(sec)        moves the expiry of an armed or held timer by `sec`
//                      seconds (negative: sooner; an expiry in the past is
//                      due at once): 1, or 0 when neither armed nor held.
//   remaining_ms()     milliseconds until an armed timer is due, or left to
//                      a held one; -1 when neither.
//
// The destructor cancels. The event must outlive the arming (cancel first).
// Expiries are measured on the monotonic clock. A test may shorten every
// timer of a process it starts with CV_TEST_TIMER_DIVISOR (see
// test_divisor).
//
// Dispatched timers: in a process that runs the single-threaded dispatcher
// (set_dispatched), no timer thread runs: the dispatcher waits until the
// earliest due time (ms_until_due) and posts the due events in its own
// thread (fire_due), so an event's post_ready runs there. A timer armed
// before the dispatcher runs fires once it does.
//
// TimerMgr holds the hooks of the single-threaded dispatcher's timer
// manager; window_time, select_timer and tod are that dispatcher's statics.
#ifndef CVAPI_THREADS_TIMER_H
#define CVAPI_THREADS_TIMER_H

#include <sys/time.h>

#include "cvapi/threads/Semaphore.h"

class Timer {
  public:
    Timer();
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    int enable(long ms, SynchronizationEvent *event);
    int enable(long ms, SynchronizationEvent &event) { return enable(ms, &event); }
    int cancel();
    int armed() const;
    int suspend(struct timeval &left);
    int resume(struct timeval &left);
    int adjust(long sec);
    long remaining_ms() const;
    // Whole seconds until the timer is due, rounded up (0 when it is not
    // armed or due now).
    long get_remaining_time() const;

    // Dispatched mode: `wake` (called when a new earliest timer is armed
    // from another thread) tells the dispatcher to recompute its wait.
    static void set_dispatched(void (*wake)());
    // Milliseconds until the earliest armed timer is due (0: due now), -1
    // when none is armed.
    static long ms_until_due();
    // Posts the events of every due timer, earliest first: the number posted.
    static int fire_due();

    // Tests only: every arming is divided by the whole number in the
    // process's CV_TEST_TIMER_DIVISOR (2 to 10000; otherwise 1).
    static long test_divisor();
    // Tests only: seconds added to the wall clock of the process's energy
    // management (its "now", the power policy queue and schedule), from the
    // whole number, possibly negative, in CV_TEST_CLOCK_OFFSET (otherwise
    // 0), so that a test can place a daemon just before a saving window.
    static long test_clock_offset();
    // time() plus that offset.
    static long long test_now();

    static struct timeval window_time;
    static struct timeval select_timer;
    static struct timeval tod;  // cached time of day

  private:
    friend struct TimerQueue;
    long long _due;                     // monotonic nanoseconds while armed, else 0
    SynchronizationEvent *_event;       // while armed, else null
    int _id;                            // arming number while armed, else -1
    long long _held_left;               // nanoseconds left while held, else -1
    SynchronizationEvent *_held_event;  // while held, else null
};

class TimerMgr {
  public:
    virtual ~TimerMgr() {}
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    virtual void cancelPost(SynchronizationEvent *) {}
    // Copies Timer::window_time into Timer::select_timer.
    virtual void ready() { Timer::select_timer = Timer::window_time; }
    // Refreshes Timer::tod.
    virtual void refetchTod() { gettimeofday(&Timer::tod, nullptr); }
};

#endif
