#include "cvapi/threads/Event.h"

#include <ctime>

#include "cvapi/threads/Thread.h"

Event::Event() : _lock(1, 0), _posted(0), _code(0), _waiters(0), _dying(false) {}

Event::~Event() {
    _lock.p();
    _m.lock();
    if (!_posted) {
        _posted = 1;
        _code = -1;
        _c.broadcast();
    }
    _dying = true;
    // The waiters still need _m and _c to return from wait().
    while (_waiters > 0) _c.wait(_m);
    _m.unlock();
    _lock.v();
}

void Event::post_ready() {
    _lock.p();
    if (!posted()) do_post(0);
    _lock.v();
}

int Event::posted() const {
    _m.lock();
    int p = _posted;
    _m.unlock();
    return p;
}

int Event::code() const {
    _m.lock();
    int c = _code;
    _m.unlock();
    return c;
}

int Event::waiting() const {
    _m.lock();
    int w = _waiters;
    _m.unlock();
    return w;
}

void Event::do_post(int code) {
    _m.lock();
    _posted = 1;
    _code = code;
    _c.broadcast();
    _m.unlock();
}

void Event::reset() {
    _m.lock();
    _posted = 0;
    _m.unlock();
}

int Event::wait() {
    int released = Thread::releaseControlForBlock();
    _m.lock();
    _waiters++;
    while (!_posted) _c.wait(_m);
    int code = _code;
    if (--_waiters == 0 && _dying) _c.broadcast();
    _m.unlock();
    Thread::regainControlAfterBlock(released);
    return code;
}

int Event::wait(long ms, int *code) {
    int released = Thread::releaseControlForBlock();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    _m.lock();
    _waiters++;
    while (!_posted) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= ms) break;
        _c.timedwait(_m, ms - spent);
    }
    int posted = _posted;
    if (posted && code) *code = _code;
    if (--_waiters == 0 && _dying) _c.broadcast();
    _m.unlock();
    Thread::regainControlAfterBlock(released);
    return posted;
}
