// Wake-up event: a posted mark with a code.
//
//   do_post(code)  marks the event posted with `code` and wakes every waiter
//   wait()         blocks until the event is posted; answers the code. It
//                  does not clear the mark: a posted event stays posted
//                  (later waits return at once) until reset().
//   reset()        clears the mark (re-arms the event)
//
// The event's own lock (lock()/unlock(), a Semaphore with one holder)
// serialises check-and-post and re-arming among the users of an event:
//
//   ev.lock(); if (!ev.posted()) ev.do_post(1); ev.unlock();
//
// post_ready() does exactly that with code 0 (so a timer expiry never
// overwrites an earlier post); do not call it while holding the lock. The
// destructor posts -1 to waiters when the event is not posted and returns
// once every waiter has left wait(). A waiting thread gives up the
// daemon-wide control while it blocks.
#ifndef CVAPI_THREADS_EVENT_H
#define CVAPI_THREADS_EVENT_H

#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Semaphore.h"

class Event : public SynchronizationEvent {
  public:
    Event();
    virtual ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    virtual void post_ready();

    void lock() { _lock.p(); }
    void unlock() { _lock.v(); }

    int posted() const;
    int code() const;     // the last posted code
    int waiting() const;  // threads inside wait()
    void do_post(int code);
    void reset();

    int wait();
    // Waits at most `ms` milliseconds: 1 when posted (the code in *code when
    // code is not null), 0 when the time ran out.
    int wait(long ms, int *code);

  private:
    Semaphore _lock;
    mutable Mutex _m;  // guards the fields below
    Condition _c;
    int _posted;
    int _code;
    int _waiters;
    bool _dying;
};

#endif
