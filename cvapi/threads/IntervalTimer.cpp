// The thread of an IntervalTimer waits on "interval timer synch"; the
// one-shot timer's expiry, wakeup() and the destructor post it. Before each
// action it takes the control and the "Configuration" lock, then, under the
// core's mutex, checks that the timer is not being destroyed and marks the
// action active: from then until the mark is cleared it may use the timer;
// outside that window it touches only the core, which it shares with the
// timer. So the destructor waits only for a running action, never for a
// thread that is still queueing for the control or the configuration lock.
//
// Lock order: timer lock ("interval timer") before the core's mutex before
// the timer queue's mutex.
#include "cvapi/threads/IntervalTimer.h"

#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Thread.h"

struct IntervalTimerCore {
    explicit IntervalTimerCore(IntervalTimer *t) : synch(0, 0), owner(t) {}

    void release() {
        m.lock();
        int left = --refs;
        m.unlock();
        if (left == 0) delete this;
    }

    static void thread_main(void *arg);

    Mutex m;
    Condition idle;  // broadcast when an action ends
    Semaphore synch;
    int refs = 1;  // the timer's share; the thread takes one more
    bool stop = false;
    bool active = false;
    bool started = false;
    bool thread_known = false;
    pthread_t thread;
    IntervalTimer *owner;
};

void IntervalTimerCore::thread_main(void *arg) {
    IntervalTimerCore *core = static_cast<IntervalTimerCore *>(arg);
    core->m.lock();
    core->thread = pthread_self();
    core->thread_known = true;
    core->m.unlock();
    Semaphore &config = SemaphoreConfig::instance();
    for (;;) {
        core->synch.p();
        core->m.lock();
        bool stop = core->stop;
        core->m.unlock();
        if (stop) break;

        Thread::gainControl();
        CV_READ_LOCK(config, SemaphoreConfig::name());
        core->m.lock();
        stop = core->stop;
        IntervalTimer *timer = core->owner;
        if (!stop) core->active = true;
        core->m.unlock();
        if (!stop) {
            timer->run_action();
            core->m.lock();
            core->active = false;
            core->idle.broadcast();
            core->m.unlock();
        }
        CV_UNLOCK(config, SemaphoreConfig::name());
        Thread::loseControl();
        if (stop) break;
    }
    core->release();
}

IntervalTimer::IntervalTimer()
    : _wait(0), _interval(0), _id(-1), _lock(1, 0), _core(new IntervalTimerCore(this)) {}

IntervalTimer::~IntervalTimer() {
    stop_and_wait();
    // The thread may be blocked on the wake-up semaphore: let it go.
    CV_UNLOCK(_core->synch, "interval timer synch");
    _timer.cancel();
    _core->release();
}

void IntervalTimer::stop_and_wait() {
    update_interval(0);
    _core->m.lock();
    _core->stop = true;
    _core->m.unlock();
    wait_till_inactive();
}

int IntervalTimer::ensure_thread() {
    if (_core->started) return 0;
    _core->refs++;
    int number = Thread::start(IntervalTimerCore::thread_main, _core, 0, "IntervalTimer");
    if (number < 0) {
        _core->refs--;
        return -1;
    }
    _core->started = true;
    _id = number;
    return 0;
}

void IntervalTimer::post_ready() { CV_UNLOCK(_core->synch, "interval timer synch"); }

void IntervalTimer::update_interval(int ms) {
    if (ms < 0) ms = 0;
    _core->m.lock();
    _interval = ms;
    _wait = ms;
    _timer.cancel();
    if (ms > 0 && !_core->stop && ensure_thread() == 0) _timer.enable(ms, this);
    _core->m.unlock();
}

int IntervalTimer::lock_needed() { return 0; }

void IntervalTimer::IntervalAction() {}

void IntervalTimer::wakeup() {
    _core->m.lock();
    bool ok = !_core->stop && ensure_thread() == 0;
    _core->m.unlock();
    if (ok) post_ready();
}

void IntervalTimer::wait_till_inactive() {
    _core->m.lock();
    if (!_core->active || (_core->thread_known && pthread_equal(_core->thread, pthread_self()))) {
        _core->m.unlock();
        return;
    }
    _core->m.unlock();
    int released = Thread::releaseControlForBlock();
    _core->m.lock();
    while (_core->active) _core->idle.wait(_core->m);
    _core->m.unlock();
    Thread::regainControlAfterBlock(released);
}

int IntervalTimer::interval() const {
    _core->m.lock();
    int ms = _interval;
    _core->m.unlock();
    return ms;
}

int IntervalTimer::active() const {
    _core->m.lock();
    int a = _core->active;
    _core->m.unlock();
    return a;
}

void IntervalTimer::run_action() {
    int needed = lock_needed();
    if (needed) CV_WRITE_LOCK(_lock, "interval timer");
    IntervalAction();
    if (needed) CV_UNLOCK(_lock, "interval timer");
    // The next run comes one interval after this one ended.
    _core->m.lock();
    _timer.cancel();
    if (_interval > 0 && !_core->stop) {
        _wait = _interval;
        _timer.enable(_interval, this);
    }
    _core->m.unlock();
}
