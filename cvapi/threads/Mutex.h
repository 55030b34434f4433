// Plain locks: a pthread mutex and a condition variable over it. They know
// nothing of the daemon-wide control; hold a Mutex only for short stretches
// and never across Thread::gainControl or a Semaphore wait.
#ifndef CVAPI_THREADS_MUTEX_H
#define CVAPI_THREADS_MUTEX_H

#include <pthread.h>

class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    // 0 on success, else the pthread error.
    int lock() { return pthread_mutex_lock(&_m); }
    int unlock() { return pthread_mutex_unlock(&_m); }
    pthread_mutex_t *native() { return &_m; }

  private:
    pthread_mutex_t _m;
};

class Condition {
  public:
    Condition();  // waits measured on the monotonic clock
    ~Condition();
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;

    // The caller holds `m`; it is released while waiting and held again on
    // return. Spurious wake-ups happen: wait in a loop on the predicate.
    int wait(Mutex &m) { return pthread_cond_wait(&_c, m.native()); }
    // As wait, at most `ms` milliseconds: 0 when woken, ETIMEDOUT.
    int timedwait(Mutex &m, long ms);
    int signal() { return pthread_cond_signal(&_c); }
    int broadcast() { return pthread_cond_broadcast(&_c); }

  private:
    pthread_cond_t _c;
};

#endif
