// Plain locks: a pthread mutex and condition variables. They know nothing
// of the daemon-wide control; hold a Mutex only for short stretches and
// never across Thread::gainControl or a Semaphore wait.
//
// The condition variables sleep on a futex of their own: a sequence number
// that every signal or broadcast moves on. A waiter reads it while it holds
// the lock, lets the lock go and sleeps only while the number is unchanged,
// so a notification between the two is never lost. They do not use the C
// library's condition variable: the one of this platform's glibc (2.36)
// can leave a broadcast waiting for ever on a waiter it never woke, when
// waiters come and go under load (the queue file's writers met it: a
// broadcast stuck in the library while every waiter slept). Spurious
// wake-ups happen: wait in a loop on the predicate.
#ifndef CVAPI_THREADS_MUTEX_H
#define CVAPI_THREADS_MUTEX_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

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

// The sequence number both condition variables sleep on.
class FutexWord {
  public:
    FutexWord() = default;
    FutexWord(const FutexWord &) = delete;
    FutexWord &operator=(const FutexWord &) = delete;

    // Read while the caller holds its lock, before letting it go.
    uint32_t ticket() const { return _seq.load(std::memory_order_seq_cst); }
    // Sleeps while the number is still `ticket`, at most `ms` milliseconds
    // when ms >= 0: false when that time passed.
    bool sleep(uint32_t ticket, long ms = -1);
    // Moves the number on and wakes up to `n` sleepers.
    void wake(int n);

  private:
    std::atomic<uint32_t> _seq{0};
};

// Over a Mutex.
class Condition {
  public:
    Condition() = default;
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;

    // The caller holds `m`; it is released while waiting and held again on
    // return: 0.
    int wait(Mutex &m);
    // As wait, at most `ms` milliseconds (measured on the monotonic clock):
    // 0 when woken (or spuriously), ETIMEDOUT.
    int timedwait(Mutex &m, long ms);
    int signal() {
        _w.wake(1);
        return 0;
    }
    int broadcast() {
        _w.wake(-1);
        return 0;
    }

  private:
    FutexWord _w;
};

// Over a std::mutex, for the places that take std::unique_lock: the calls
// of std::condition_variable they use.
class SeqCondition {
  public:
    SeqCondition() = default;
    SeqCondition(const SeqCondition &) = delete;
    SeqCondition &operator=(const SeqCondition &) = delete;

    void wait(std::unique_lock<std::mutex> &g);
    template <class Predicate>
    void wait(std::unique_lock<std::mutex> &g, Predicate done) {
        while (!done()) wait(g);
    }
    void notify_one() { _w.wake(1); }
    void notify_all() { _w.wake(-1); }

  private:
    FutexWord _w;
};

#endif
