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
//
// The destructor cancels. The event must outlive the arming (cancel first).
// Expiries are measured on the monotonic clock.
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

    static struct timeval window_time;
    static struct timeval select_timer;
    static struct timeval tod;  // cached time of day

  private:
    friend struct TimerQueue;
    long long _due;                // monotonic nanoseconds while armed, else 0
    SynchronizationEvent *_event;  // while armed, else null
    int _id;                       // arming number while armed, else -1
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
