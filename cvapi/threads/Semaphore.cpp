// The read/write lock behind Semaphore (see Semaphore.h for the contract).
//
// State, under the semaphore's guard mutex: _value is 1 when free, 0 when
// held exclusively, -N when held shared by N (a counting semaphore keeps its
// free units there). Blocked requests wait in a FIFO of stack-allocated
// waiters, each with its own condition variable; dispatch() grants from the
// head whenever the state changes. A pending promote() is kept apart and
// blocks every other grant.
//
// The guards: a fixed table of mutexes shared by every semaphore, one picked
// by the semaphore's address. A guard is held only to read or change a
// state, never across a wait or another lock, so two semaphores that share
// one only meet for those moments; no semaphore carries a mutex or a heap
// block of its own.
#include "cvapi/threads/Semaphore.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"

namespace {

enum { GUARDS = 256 };

// Held for a few instructions only: taken with a short spin before sleeping.
struct Guard {
    pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    char pad[64 - sizeof(pthread_mutex_t) % 64];  // one cache line each
};

Guard guards[GUARDS];

class GuardHold {
  public:
    explicit GuardHold(pthread_mutex_t *m) : _m(m) { pthread_mutex_lock(_m); }
    ~GuardHold() { pthread_mutex_unlock(_m); }
    GuardHold(const GuardHold &) = delete;
    GuardHold &operator=(const GuardHold &) = delete;

  private:
    pthread_mutex_t *_m;
};

}  // namespace

struct Semaphore::Waiter {
    explicit Waiter(Kind k) : kind(k) { pthread_cond_init(&cond, nullptr); }
    ~Waiter() { pthread_cond_destroy(&cond); }
    void grant() {
        granted = true;
        pthread_cond_signal(&cond);
    }
    Kind kind;
    bool granted = false;
    Waiter *next = nullptr;
    pthread_t thread;
    pthread_cond_t cond;
};

pthread_mutex_t *Semaphore::guard() const {
    uintptr_t a = reinterpret_cast<uintptr_t>(this) >> 4;
    a ^= a >> 9;
    return &guards[(a * 0x9E3779B1u) % GUARDS].m;
}

Semaphore::Semaphore(int count, int, sem_type type) : _owner(), _counting(type == SEM_COUNTING) {
    if (_counting)
        _value = count < 0 ? 0 : count;
    else
        _value = count >= 1 ? 1 : count;  // 1 free, 0 taken, -N shared by N
}

Semaphore::~Semaphore() {}

// Grants what the state allows, in queue order. Called with the guard held
// after every change of the state.
void Semaphore::dispatch() {
    if (_counting) {
        while (_head && _value > 0) {
            Waiter *w = _head;
            _head = w->next;
            _value--;
            w->grant();
        }
        return;
    }
    if (_promoter) {
        if (_value == -1) {  // the promoter is the only holder left
            _value = 0;
            _exclusive_from_promote = true;
            _owner_exclusive = true;
            Waiter *w = _promoter;
            _promoter = nullptr;
            w->grant();
        }
        return;
    }
    while (_head) {
        Waiter *w = _head;
        const Kind kind = w->kind;
        if (kind == WRITER) {
            if (_value != 1) return;
            _value = 0;
            _owner = w->thread;
            _owner_exclusive = true;
        } else if (kind == READER) {
            if (!free_for_shared()) return;
            add_shared();
        } else {  // PROMOTABLE
            if (!free_for_shared() || _promotable_held) return;
            add_shared();
            _promotable_held = true;
            _owner = w->thread;
        }
        _head = w->next;
        w->grant();
        if (kind == WRITER) return;
    }
}

void Semaphore::wait_locked(Waiter &w) {
    w.thread = pthread_self();
    if (w.kind == PROMOTER) {
        _promoter = &w;
    } else {
        // Queues are short (the threads blocked on one lock): the new
        // request goes to the end.
        Waiter **at = &_head;
        while (*at) at = &(*at)->next;
        *at = &w;
    }
    dispatch();
    pthread_mutex_t *m = guard();
    while (!w.granted) pthread_cond_wait(&w.cond, m);
}

// p(), pr() and pr_promote(): the hold at once when the state allows it and
// nobody is queued; else the daemon-wide control is given up (never while
// the guard is held) and taken back once the lock is ours.
void Semaphore::acquire(Kind kind) {
    pthread_mutex_t *m = guard();
    {
        GuardHold hold(m);
        if (!_head && !_promoter) {
            if (kind == WRITER && _counting && _value > 0) {
                _value--;
                return;
            }
            if (kind == WRITER && !_counting && _value == 1) {
                _value = 0;
                _owner = pthread_self();
                _owner_exclusive = true;
                return;
            }
            if (kind == READER && free_for_shared()) {
                add_shared();
                return;
            }
            if (kind == PROMOTABLE && !_promotable_held && free_for_shared()) {
                add_shared();
                _promotable_held = true;
                _owner = pthread_self();
                return;
            }
        }
    }
    int released = Thread::releaseControlForBlock();
    {
        GuardHold hold(m);
        Waiter w(kind);
        wait_locked(w);
    }
    Thread::regainControlAfterBlock(released);
}

void Semaphore::p() { acquire(WRITER); }

void Semaphore::pr() { acquire(_counting ? WRITER : READER); }

void Semaphore::pr_promote() { acquire(_counting ? WRITER : PROMOTABLE); }

void Semaphore::release_locked(const pthread_t *owner) {
    if (_counting) {
        _value++;
    } else if (_value == 0) {
        _value = 1;
        _owner_exclusive = false;
        if (_exclusive_from_promote) {
            _exclusive_from_promote = false;
            _promotable_held = false;
        }
    } else if (_value < 0) {
        if (_promotable_held && pthread_equal(_owner, owner ? *owner : pthread_self()))
            _promotable_held = false;
        _value = (_value == -1) ? 1 : _value + 1;
    }
    // _value == 1: nothing is held; the release changes nothing.
    dispatch();
}

void Semaphore::release(const pthread_t *owner) {
    GuardHold hold(guard());
    release_locked(owner);
}

void Semaphore::v() { release(nullptr); }

void Semaphore::v(Thread *t) {
    if (!t) {
        release(nullptr);
        return;
    }
    pthread_t owner = t->native();
    release(&owner);
}

void Semaphore::promote() {
    if (_counting) return;
    pthread_mutex_t *m = guard();
    bool own;
    {
        GuardHold hold(m);
        if (_value == 0) return;  // already exclusive
        own = _value < 0 && _promotable_held && pthread_equal(_owner, pthread_self());
        if (own && _value == -1) {
            _value = 0;
            _exclusive_from_promote = true;
            _owner_exclusive = true;
            return;
        }
    }
    int released = Thread::releaseControlForBlock();
    {
        GuardHold hold(m);
        if (own) {
            Waiter w(PROMOTER);
            wait_locked(w);
        } else {
            // Not the promotable holder: give the shared hold up and queue
            // for the exclusive one.
            if (_value < 0) release_locked(nullptr);
            Waiter w(WRITER);
            wait_locked(w);
        }
    }
    Thread::regainControlAfterBlock(released);
}

void Semaphore::demote() {
    if (_counting) return;
    GuardHold hold(guard());
    if (_value == 0) {
        _value = -1;
        _owner_exclusive = false;
        // From promote(): the hold is the promotable one again.
        _exclusive_from_promote = false;
        dispatch();
    }
}

Semaphore::TryResult Semaphore::pr_try() {
    GuardHold hold(guard());
    if (_counting) {
        if (_value <= 0) return TRY_BUSY;
        _value--;
        return TRY_SHARED;
    }
    if (_value == 0) return _owner_exclusive && pthread_equal(_owner, pthread_self()) ? TRY_OWN : TRY_BUSY;
    add_shared();
    return TRY_SHARED;
}

int Semaphore::value() const {
    GuardHold hold(guard());
    return _value;
}

int Semaphore::shared_count() const {
    if (_counting) return 0;
    int v = value();
    return v < 0 ? -v : 0;
}

const char *Semaphore::state() const {
    static thread_local char texts[4][48];
    static thread_local unsigned next = 0;
    char *buf = texts[next++ % 4];
    int v = value();
    if (v > 0)
        snprintf(buf, sizeof texts[0], "Unlocked (value = %d)", v);
    else if (v == 0)
        snprintf(buf, sizeof texts[0], "Locked Exclusive (value = 0)");
    else
        snprintf(buf, sizeof texts[0], "Shared Lock (value = %d)", v);
    return buf;
}

SemaphoreConfig &SemaphoreConfig::instance() {
    // Never destroyed: threads may still take it while the process exits.
    static SemaphoreConfig *config = new SemaphoreConfig();
    return *config;
}

void cv_lock_trace(int what, const Semaphore &sem, const char *name, const char *fn) {
    switch (what) {
        case CV_TRACE_WRITE_ATTEMPT:
            dprintfx(D_LOCKING,
                     "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                     fn, name, sem.state(), sem.shared_count());
            break;
        case CV_TRACE_READ_ATTEMPT:
            dprintfx(D_LOCKING,
                     "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
                     name, sem.state(), sem.shared_count());
            break;
        case CV_TRACE_WRITE_GOT:
            dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, name,
                     sem.state(), sem.shared_count());
            break;
        case CV_TRACE_READ_GOT:
            dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, name,
                     sem.state(), sem.shared_count());
            break;
        default:
            dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name,
                     sem.state(), sem.shared_count());
            break;
    }
}
