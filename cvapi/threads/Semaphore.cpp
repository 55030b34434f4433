// The read/write lock behind Semaphore (see Semaphore.h for the contract).
//
// State, under _m: _value is 1 when free, 0 when held exclusively, -N when
// held shared by N (a counting semaphore keeps its free units there).
// Blocked requests wait in a FIFO of stack-allocated waiters, each with its
// own condition variable; dispatch() grants from the head whenever the state
// changes. A pending promote() is kept apart and blocks every other grant.
#include "cvapi/threads/Semaphore.h"

#include <pthread.h>

#include <cstdio>

#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"

class SemInternal {
  public:
    SemInternal(int count, Semaphore::sem_type type);
    ~SemInternal();

    void p();
    void pr();
    void v(const pthread_t *owner);
    void pr_promote();
    void promote();
    void demote();

    const char *state() const;
    int shared_count() const;
    int value() const;

  private:
    enum Kind { WRITER, READER, PROMOTABLE, PROMOTER };
    struct Waiter {
        explicit Waiter(Kind k) : kind(k), granted(false), next(nullptr) {
            pthread_cond_init(&cond, nullptr);
        }
        ~Waiter() { pthread_cond_destroy(&cond); }
        Kind kind;
        bool granted;
        Waiter *next;
        pthread_t thread;
        pthread_cond_t cond;
    };

    bool free_for_shared() const { return _value == 1 || _value < 0; }
    void add_shared() { _value = (_value == 1) ? -1 : _value - 1; }
    void grant(Waiter *w) {
        w->granted = true;
        pthread_cond_signal(&w->cond);
    }
    void dispatch();
    void wait_locked(Waiter &w);  // queues w, blocks until granted; _m held on entry and exit
    void release_locked(const pthread_t *owner);

    mutable pthread_mutex_t _m;
    int _value;
    bool _counting;
    Waiter *_head = nullptr;
    Waiter *_tail = nullptr;
    Waiter *_promoter = nullptr;    // pending promote()
    bool _promotable_held = false;  // a promotable shared hold exists
    pthread_t _promotable_owner;    // its thread
    bool _exclusive_from_promote = false;
};

SemInternal::SemInternal(int count, Semaphore::sem_type type) : _counting(type == Semaphore::SEM_COUNTING) {
    pthread_mutex_init(&_m, nullptr);
    if (_counting)
        _value = count < 0 ? 0 : count;
    else
        _value = count >= 1 ? 1 : count;  // 1 free, 0 taken, -N shared by N
}

SemInternal::~SemInternal() { pthread_mutex_destroy(&_m); }

// Grants what the state allows, in queue order. Called with _m held after
// every change of the state.
void SemInternal::dispatch() {
    if (_counting) {
        while (_head && _value > 0) {
            Waiter *w = _head;
            _head = w->next;
            if (!_head) _tail = nullptr;
            _value--;
            grant(w);
        }
        return;
    }
    if (_promoter) {
        if (_value == -1) {  // the promoter is the only holder left
            _value = 0;
            _exclusive_from_promote = true;
            Waiter *w = _promoter;
            _promoter = nullptr;
            grant(w);
        }
        return;
    }
    while (_head) {
        Waiter *w = _head;
        if (w->kind == WRITER) {
            if (_value != 1) return;
            _value = 0;
        } else if (w->kind == READER) {
            if (!free_for_shared()) return;
            add_shared();
        } else {  // PROMOTABLE
            if (!free_for_shared() || _promotable_held) return;
            add_shared();
            _promotable_held = true;
            _promotable_owner = w->thread;
        }
        _head = w->next;
        if (!_head) _tail = nullptr;
        grant(w);
        if (w->kind == WRITER) return;
    }
}

void SemInternal::wait_locked(Waiter &w) {
    w.thread = pthread_self();
    if (w.kind == PROMOTER) {
        _promoter = &w;
    } else {
        if (_tail)
            _tail->next = &w;
        else
            _head = &w;
        _tail = &w;
    }
    dispatch();
    while (!w.granted) pthread_cond_wait(&w.cond, &_m);
}

void SemInternal::p() {
    pthread_mutex_lock(&_m);
    if (!_head && !_promoter && (_counting ? _value > 0 : _value == 1)) {
        _value = _counting ? _value - 1 : 0;
        pthread_mutex_unlock(&_m);
        return;
    }
    // About to block: give up the daemon-wide control first (never while
    // holding _m), take it back once the lock is ours.
    pthread_mutex_unlock(&_m);
    int released = Thread::releaseControlForBlock();
    pthread_mutex_lock(&_m);
    Waiter w(WRITER);
    wait_locked(w);
    pthread_mutex_unlock(&_m);
    Thread::regainControlAfterBlock(released);
}

void SemInternal::pr() {
    if (_counting) {
        p();
        return;
    }
    pthread_mutex_lock(&_m);
    if (!_head && !_promoter && free_for_shared()) {
        add_shared();
        pthread_mutex_unlock(&_m);
        return;
    }
    pthread_mutex_unlock(&_m);
    int released = Thread::releaseControlForBlock();
    pthread_mutex_lock(&_m);
    Waiter w(READER);
    wait_locked(w);
    pthread_mutex_unlock(&_m);
    Thread::regainControlAfterBlock(released);
}

void SemInternal::pr_promote() {
    if (_counting) {
        p();
        return;
    }
    pthread_mutex_lock(&_m);
    if (!_head && !_promoter && !_promotable_held && free_for_shared()) {
        add_shared();
        _promotable_held = true;
        _promotable_owner = pthread_self();
        pthread_mutex_unlock(&_m);
        return;
    }
    pthread_mutex_unlock(&_m);
    int released = Thread::releaseControlForBlock();
    pthread_mutex_lock(&_m);
    Waiter w(PROMOTABLE);
    wait_locked(w);
    pthread_mutex_unlock(&_m);
    Thread::regainControlAfterBlock(released);
}

void SemInternal::release_locked(const pthread_t *owner) {
    if (_counting) {
        _value++;
    } else if (_value == 0) {
        _value = 1;
        if (_exclusive_from_promote) {
            _exclusive_from_promote = false;
            _promotable_held = false;
        }
    } else if (_value < 0) {
        if (_promotable_held && pthread_equal(_promotable_owner, owner ? *owner : pthread_self()))
            _promotable_held = false;
        _value = (_value == -1) ? 1 : _value + 1;
    }
    // _value == 1: nothing is held; the release changes nothing.
    dispatch();
}

void SemInternal::v(const pthread_t *owner) {
    pthread_mutex_lock(&_m);
    release_locked(owner);
    pthread_mutex_unlock(&_m);
}

void SemInternal::promote() {
    if (_counting) return;
    pthread_mutex_lock(&_m);
    if (_value == 0) {  // already exclusive
        pthread_mutex_unlock(&_m);
        return;
    }
    bool own = _value < 0 && _promotable_held && pthread_equal(_promotable_owner, pthread_self());
    if (own && _value == -1) {
        _value = 0;
        _exclusive_from_promote = true;
        pthread_mutex_unlock(&_m);
        return;
    }
    pthread_mutex_unlock(&_m);
    int released = Thread::releaseControlForBlock();
    pthread_mutex_lock(&_m);
    if (own) {
        Waiter w(PROMOTER);
        wait_locked(w);
    } else {
        // Not the promotable holder: give the shared hold up and queue for
        // the exclusive one.
        if (_value < 0) release_locked(nullptr);
        Waiter w(WRITER);
        wait_locked(w);
    }
    pthread_mutex_unlock(&_m);
    Thread::regainControlAfterBlock(released);
}

void SemInternal::demote() {
    if (_counting) return;
    pthread_mutex_lock(&_m);
    if (_value == 0) {
        _value = -1;
        // From promote(): the hold is the promotable one again.
        _exclusive_from_promote = false;
        dispatch();
    }
    pthread_mutex_unlock(&_m);
}

int SemInternal::value() const {
    pthread_mutex_lock(&_m);
    int v = _value;
    pthread_mutex_unlock(&_m);
    return v;
}

int SemInternal::shared_count() const {
    if (_counting) return 0;
    int v = value();
    return v < 0 ? -v : 0;
}

const char *SemInternal::state() const {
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

// ---- Semaphore

Semaphore::Semaphore(int count, int, sem_type type) : _impl(new SemInternal(count, type)) {}

Semaphore::~Semaphore() { delete _impl; }

void Semaphore::p() { _impl->p(); }
void Semaphore::pr() { _impl->pr(); }
void Semaphore::v() { _impl->v(nullptr); }

void Semaphore::v(Thread *t) {
    if (!t) {
        _impl->v(nullptr);
        return;
    }
    pthread_t owner = t->native();
    _impl->v(&owner);
}

void Semaphore::pr_promote() { _impl->pr_promote(); }
void Semaphore::promote() { _impl->promote(); }
void Semaphore::demote() { _impl->demote(); }
const char *Semaphore::state() const { return _impl->state(); }
int Semaphore::shared_count() const { return _impl->shared_count(); }
int Semaphore::value() const { return _impl->value(); }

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
