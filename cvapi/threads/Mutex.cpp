/*
 * Builds the condition variables on one futex counter: each wait takes a ticket under the caller's
 * lock, unlocks, sleeps in FutexWord::sleep and relocks, while wake() moves the counter on.
 */
#include "cvapi/threads/Mutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

Mutex::Mutex() { pthread_mutex_init(&_m, nullptr); }

Mutex::~Mutex() { pthread_mutex_destroy(&_m); }

bool FutexWord::sleep(uint32_t ticket, long ms) {
    struct timespec rel;
    struct timespec *limit = nullptr;
    if (ms >= 0) {
        rel.tv_sec = ms / 1000;
        // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
        rel.tv_nsec = (ms % 1000) * 1000000L;
        limit = &rel;
    }
    // The kernel sleeps only while the word still holds `ticket` (a wake
    // in between makes it return at once); its timeout is relative, on the
    // monotonic clock.
    const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&_seq), FUTEX_WAIT_PRIVATE, ticket, limit,
                            nullptr, 0);
    // A changed number (EAGAIN) or a signal (EINTR) also counts as woken, so callers recheck their
    // predicate.
    return !(rc != 0 && errno == ETIMEDOUT);
}

void FutexWord::wake(int n) {
    // Must precede the wake, or a waiter about to sleep would miss it.
    _seq.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&_seq), FUTEX_WAKE_PRIVATE, n < 0 ? INT_MAX : n, nullptr,
            nullptr, 0);
}

int Condition::wait(Mutex &m) {
    const uint32_t t = _w.ticket();
    m.unlock();
    _w.sleep(t);
    m.lock();
    return 0;
}

int Condition::timedwait(Mutex &m, long ms) {
    // A negative limit would make sleep() wait without bound.
    if (ms < 0) ms = 0;
    const uint32_t t = _w.ticket();
    m.unlock();
    const bool woken = _w.sleep(t, ms);
    m.lock();
    return woken ? 0 : ETIMEDOUT;
}

void SeqCondition::wait(std::unique_lock<std::mutex> &g) {
    const uint32_t t = _w.ticket();
    g.unlock();
    _w.sleep(t);
    g.lock();
}
