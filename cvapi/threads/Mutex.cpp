#include "cvapi/threads/Mutex.h"

#include <ctime>

Mutex::Mutex() { pthread_mutex_init(&_m, nullptr); }

Mutex::~Mutex() { pthread_mutex_destroy(&_m); }

Condition::Condition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&_c, &attr);
    pthread_condattr_destroy(&attr);
}

Condition::~Condition() { pthread_cond_destroy(&_c); }

int Condition::timedwait(Mutex &m, long ms) {
    if (ms < 0) ms = 0;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&_c, m.native(), &until);
}
