// Named read/write locks of the system.
//   p()  exclusive acquire      pr() shared acquire      v() release
// Semaphore(1) is a lock with one holder; Semaphore(0) starts taken (the
// first v() releases it, which makes a count-0 semaphore a one-shot wake-up:
// the waiter blocks in p() until someone posts it); Semaphore(-N) starts held
// shared by N holders.
//
// Holders are not tied to threads: any thread may release a hold (that is
// how count-0 and -N semaphores are used). v() on an unlocked semaphore
// changes nothing, so repeated wake-ups of a count-0 semaphore coalesce.
//
// Fairness: requests are served in arrival order. A reader that arrives
// while a writer waits queues behind it, so a stream of readers never
// starves a writer; consecutive readers at the head of the queue enter
// together.
//
// Promotion: pr_promote() takes a shared hold in promotable mode (at most
// one promotable holder at a time; plain readers may hold beside it).
// promote() turns the promotable hold of the calling thread into the
// exclusive hold once the other readers have left; it goes before every
// queued request, and no new reader enters meanwhile. demote() turns an
// exclusive hold back into a shared one (promotable again when it came from
// promote()). A promote() by a thread that holds no promotable hold gives up
// its shared hold and queues for the exclusive one (not atomic).
//
// Trying: pr_try() never waits. It takes a shared hold unless a thread holds
// the lock exclusively (requests queued behind a holder do not stop it: such
// a hold is for a short read), and tells whether the exclusive holder is the
// calling thread. A thread that holds the lock exclusively is the thread
// that was granted it (p(), or promote()), until its release.
//
// A thread that blocks in p(), pr(), pr_promote() or promote() gives up the
// daemon-wide control (Thread::loseControl) while it waits and takes it back
// once it holds the lock.
//
// Named-lock traces (D_LOCKING): take and release named locks through
// CV_WRITE_LOCK(sem, name), CV_READ_LOCK(sem, name) and CV_UNLOCK(sem, name)
// (sem is a Semaphore or a Semaphore*): they trace the attempt, the grant and
// the release with the caller's function name, the lock's name, the state
// text and the shared-holder count. The texts are built only when D_LOCKING
// is on.
#ifndef CVAPI_THREADS_SEMAPHORE_H
#define CVAPI_THREADS_SEMAPHORE_H

#include <pthread.h>

#include "cvapi/base/dprintf.h"

class Thread;

// Base of everything a thread can wait on.
class SynchronizationEvent {
  public:
    virtual ~SynchronizationEvent() {}
    virtual void post_ready() = 0;
};

class Semaphore : public SynchronizationEvent {
  public:
    // SEM_DEFAULT: the read/write lock above. SEM_COUNTING: `count` units;
    // p() and pr() each take one (waiting while none is left), v() gives one
    // back.
    enum sem_type { SEM_DEFAULT = 0, SEM_COUNTING = 1 };

    Semaphore(int count = 1, int unused = 0, sem_type type = SEM_DEFAULT);
    virtual ~Semaphore();

    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    virtual void post_ready() { v(); }
    virtual void p();
    virtual void pr();
    virtual void v();
    // Release on behalf of `t` (a promotable hold of `t` ends with it);
    // null: as v().
    virtual void v(Thread *t);
    virtual void pr_promote();
    virtual void promote();
    virtual void demote();
    // TRY_SHARED: a shared hold was taken (give it back with v()); TRY_OWN:
    // the calling thread holds the lock exclusively (nothing taken);
    // TRY_BUSY: another thread holds it exclusively (nothing taken). A
    // counting semaphore answers TRY_SHARED when it took a unit, else
    // TRY_BUSY.
    enum TryResult { TRY_BUSY = 0, TRY_SHARED = 1, TRY_OWN = 2 };
    TryResult pr_try();

    // Text of the lock's state for traces: "Unlocked (value = 1)",
    // "Locked Exclusive (value = 0)", "Shared Lock (value = -N)". The text
    // stays valid until the calling thread has asked for three more.
    const char *state() const;
    int shared_count() const;  // current shared holders
    int value() const;         // 1 unlocked, 0 exclusive, -N shared by N (counting: units left)

  protected:
    // The state lives in the object itself (a daemon holds several locks for
    // every job and step): it is guarded by one mutex of a small table shared
    // by all semaphores, picked by the object's address (Semaphore.cpp).
    struct Waiter;
    enum Kind { WRITER, READER, PROMOTABLE, PROMOTER };
    bool free_for_shared() const { return _value == 1 || _value < 0; }
    void add_shared() { _value = (_value == 1) ? -1 : _value - 1; }
    void dispatch();
    void wait_locked(Waiter &w);  // queues w, blocks until granted
    void release_locked(const pthread_t *owner);
    void acquire(Kind kind);
    void release(const pthread_t *owner);
    pthread_mutex_t *guard() const;

    Waiter *_head = nullptr;      // blocked requests, in arrival order
    Waiter *_promoter = nullptr;  // pending promote()
    // The thread of the promotable hold, and of the exclusive hold while
    // _owner_exclusive is set (an exclusive hold excludes any other one, and
    // one from promote() belongs to the promotable holder).
    pthread_t _owner;
    int _value;  // 1 free, 0 exclusive, -N shared by N (counting: free units)
    bool _counting;
    bool _promotable_held = false;  // a promotable shared hold exists
    bool _exclusive_from_promote = false;
    bool _owner_exclusive = false;  // _value is 0 and _owner is its holder
};

// The process-wide "Configuration" lock: every daemon thread holds it shared
// while it works; a reread of the configuration takes it exclusively.
class SemaphoreConfig : public Semaphore {
  public:
    static SemaphoreConfig &instance();  // created on first use, never destroyed
    static const char *name() { return "Configuration"; }

  private:
    SemaphoreConfig() : Semaphore(1, 0) {}
};

// ---- named-lock traces (use the macros below)
void cv_lock_trace(int what, const Semaphore &sem, const char *name, const char *fn);
enum {
    CV_TRACE_WRITE_ATTEMPT,
    CV_TRACE_READ_ATTEMPT,
    CV_TRACE_WRITE_GOT,
    CV_TRACE_READ_GOT,
    CV_TRACE_RELEASE
};

inline void cv_lock_write(Semaphore &sem, const char *name, const char *fn) {
    if (!dprintf_flag_is_set(D_LOCKING)) {
        sem.p();
        return;
    }
    cv_lock_trace(CV_TRACE_WRITE_ATTEMPT, sem, name, fn);
    sem.p();
    cv_lock_trace(CV_TRACE_WRITE_GOT, sem, name, fn);
}

inline void cv_lock_read(Semaphore &sem, const char *name, const char *fn) {
    if (!dprintf_flag_is_set(D_LOCKING)) {
        sem.pr();
        return;
    }
    cv_lock_trace(CV_TRACE_READ_ATTEMPT, sem, name, fn);
    sem.pr();
    cv_lock_trace(CV_TRACE_READ_GOT, sem, name, fn);
}

// The release is traced before the lock is given up (the state shown is the
// one being left); the semaphore may be destroyed right after.
inline void cv_lock_release(Semaphore &sem, const char *name, const char *fn) {
    if (dprintf_flag_is_set(D_LOCKING)) cv_lock_trace(CV_TRACE_RELEASE, sem, name, fn);
    sem.v();
}

inline void cv_lock_write(Semaphore *sem, const char *name, const char *fn) { cv_lock_write(*sem, name, fn); }
inline void cv_lock_read(Semaphore *sem, const char *name, const char *fn) { cv_lock_read(*sem, name, fn); }
inline void cv_lock_release(Semaphore *sem, const char *name, const char *fn) {
    cv_lock_release(*sem, name, fn);
}

#define CV_WRITE_LOCK(sem, name) cv_lock_write((sem), (name), __PRETTY_FUNCTION__)
#define CV_READ_LOCK(sem, name) cv_lock_read((sem), (name), __PRETTY_FUNCTION__)
#define CV_UNLOCK(sem, name) cv_lock_release((sem), (name), __PRETTY_FUNCTION__)

#endif
