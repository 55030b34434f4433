// One timer thread serves every armed Timer of the process: armed timers
// sit in a map ordered by due time; the thread sleeps until the earliest is
// due, takes it out (so it is no longer armed) and posts its event with the
// queue's mutex released. cancel() waits for a post of its own timer that is
// under way, so that the event may be destroyed afterwards.
#include "cvapi/threads/Timer.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include "cvapi/threads/Thread.h"

struct timeval Timer::window_time;
struct timeval Timer::select_timer;
struct timeval Timer::tod;

namespace {

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace

struct TimerQueue {
    TimerQueue() {
        init_sync();
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    }

    void init_sync() {
        pthread_mutex_init(&m, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&wake, &attr);
        pthread_condattr_destroy(&attr);
        pthread_cond_init(&done, nullptr);
    }

    // The child of fork() has no timer thread; the next enable starts one.
    static void after_fork_in_child() {
        TimerQueue &q = get();
        q.init_sync();
        q.posting = nullptr;
        q.started = false;
    }

    // Never destroyed: the timer thread runs until the process ends.
    static TimerQueue &get() {
        static TimerQueue *q = new TimerQueue();
        return *q;
    }

    // Starts the timer thread; under m. 0, or -1 when it cannot start.
    int ensure_thread() {
        if (started) return 0;
        if (Thread::start(run, this, 0, "timer thread") < 0) return -1;
        started = true;
        return 0;
    }

    static void run(void *self) { static_cast<TimerQueue *>(self)->loop(); }

    // Puts the timer into the armed map, due at `due`; called with m held,
    // which it releases.
    void arm(Timer *t, long long due, SynchronizationEvent *event) {
        t->_due = due;
        t->_event = event;
        t->_id = next_id++;
        if (next_id < 0) next_id = 0;
        auto it = armed.emplace(std::make_pair(t->_due, t->_id), t).first;
        bool first = it == armed.begin();
        if (first) pthread_cond_signal(&wake);
        void (*w)() = dispatch_wake;
        pthread_mutex_unlock(&m);
        if (first && w) w();
    }

    void loop() {
        pthread_mutex_lock(&m);
        worker = pthread_self();
        for (;;) {
            if (armed.empty()) {
                pthread_cond_wait(&wake, &m);
                continue;
            }
            auto it = armed.begin();
            long long due = it->first.first;
            if (due > monotonic_ns()) {
                struct timespec until;
                until.tv_sec = due / 1000000000LL;
                until.tv_nsec = due % 1000000000LL;
                pthread_cond_timedwait(&wake, &m, &until);
                continue;
            }
            Timer *t = it->second;
            armed.erase(it);
            SynchronizationEvent *event = t->_event;
            t->_due = 0;
            t->_event = nullptr;
            t->_id = -1;
            posting = t;
            pthread_mutex_unlock(&m);
            event->post_ready();
            pthread_mutex_lock(&m);
            posting = nullptr;
            pthread_cond_broadcast(&done);
        }
    }

    pthread_mutex_t m;
    pthread_cond_t wake;  // the earliest due time changed
    pthread_cond_t done;  // a post finished
    std::map<std::pair<long long, int>, Timer *> armed;
    Timer *posting = nullptr;  // the timer whose event is being posted
    pthread_t worker;
    void (*dispatch_wake)() = nullptr;  // dispatched mode: no timer thread
    bool started = false;
    int next_id = 0;
};

Timer::Timer() : _due(0), _event(nullptr), _id(-1), _held_left(-1), _held_event(nullptr) {}

Timer::~Timer() { cancel(); }

long Timer::test_divisor() {
    // Read once. Only the process's own environment sets it (a job's
    // variables never reach a daemon's), and only a whole number from 2 to
    // 10000 counts.
    static const long divisor = [] {
        const char *v = getenv("CV_TEST_TIMER_DIVISOR");
        char *end = nullptr;
        long d = v && *v ? strtol(v, &end, 10) : 1;
        return end && *end == '\0' && d >= 2 && d <= 10000 ? d : 1L;
    }();
    return divisor;
}

long Timer::test_clock_offset() {
    // Read at each call (a test may move it between cases); within about
    // ten years either way.
    const char *v = getenv("CV_TEST_CLOCK_OFFSET");
    if (v == nullptr || *v == '\0') return 0;
    char *end = nullptr;
    const long o = strtol(v, &end, 10);
    return end && *end == '\0' && o > -315360000L && o < 315360000L ? o : 0L;
}

long long Timer::test_now() { return (long long)time(nullptr) + test_clock_offset(); }

int Timer::enable(long ms, SynchronizationEvent *event) {
    if (!event || ms <= 0) return -1;
    long div = test_divisor();
    if (div > 1) ms = ms / div > 0 ? ms / div : 1;
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    if (_id != -1 || _held_event) {
        pthread_mutex_unlock(&q.m);
        return 0;
    }
    if (!q.dispatch_wake && q.ensure_thread() != 0) {
        pthread_mutex_unlock(&q.m);
        return -1;
    }
    q.arm(this, monotonic_ns() + ms * 1000000LL, event);
    return 1;
}

int Timer::cancel() {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    int was = _id != -1 || _held_event != nullptr;
    if (_id != -1) {
        q.armed.erase(std::make_pair(_due, _id));
        _due = 0;
        _event = nullptr;
        _id = -1;
    }
    _held_event = nullptr;
    _held_left = -1;
    // The timer thread itself may cancel from inside a post: no waiting then.
    while (q.posting == this && !pthread_equal(q.worker, pthread_self())) pthread_cond_wait(&q.done, &q.m);
    pthread_mutex_unlock(&q.m);
    return was;
}

int Timer::armed() const {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    int a = _id != -1;
    pthread_mutex_unlock(&q.m);
    return a;
}

namespace {

void to_timeval(long long ns, struct timeval &tv) {
    if (ns < 0) ns = 0;
    tv.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    tv.tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
}

}  // namespace

int Timer::suspend(struct timeval &left) {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    int rc = 0;
    if (_held_event) {
        rc = 2;
    } else if (_id != -1) {
        q.armed.erase(std::make_pair(_due, _id));
        long long now = monotonic_ns();
        _held_left = _due > now ? _due - now : 0;
        _held_event = _event;
        _due = 0;
        _event = nullptr;
        _id = -1;
        rc = 3;
    }
    to_timeval(rc ? _held_left : 0, left);
    pthread_mutex_unlock(&q.m);
    return rc;
}

int Timer::resume(struct timeval &left) {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    if (!_held_event) {
        to_timeval(_id != -1 ? _due - monotonic_ns() : 0, left);
        pthread_mutex_unlock(&q.m);
        return 0;
    }
    SynchronizationEvent *event = _held_event;
    long long ns = _held_left;
    _held_event = nullptr;
    _held_left = -1;
    to_timeval(ns, left);
    q.arm(this, monotonic_ns() + ns, event);
    return 1;
}

int Timer::adjust(long sec) {
    TimerQueue &q = TimerQueue::get();
    long long delta = static_cast<long long>(sec) * 1000000000LL;
    long div = test_divisor();
    if (div > 1) delta /= div;
    pthread_mutex_lock(&q.m);
    if (_held_event) {
        _held_left = _held_left + delta > 0 ? _held_left + delta : 0;
        pthread_mutex_unlock(&q.m);
        return 1;
    }
    if (_id == -1) {
        pthread_mutex_unlock(&q.m);
        return 0;
    }
    q.armed.erase(std::make_pair(_due, _id));
    SynchronizationEvent *event = _event;
    long long due = _due + delta;
    q.arm(this, due, event);
    return 1;
}

long Timer::get_remaining_time() const {
    long ms = remaining_ms();
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

long Timer::remaining_ms() const {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    long ms = -1;
    if (_held_event) {
        ms = static_cast<long>(_held_left / 1000000LL);
    } else if (_id != -1) {
        long long left = _due - monotonic_ns();
        ms = left <= 0 ? 0 : static_cast<long>(left / 1000000LL);
    }
    pthread_mutex_unlock(&q.m);
    return ms;
}

void Timer::set_dispatched(void (*wake)()) {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    q.dispatch_wake = wake;
    pthread_mutex_unlock(&q.m);
}

long Timer::ms_until_due() {
    TimerQueue &q = TimerQueue::get();
    pthread_mutex_lock(&q.m);
    long ms = -1;
    if (!q.armed.empty()) {
        long long left = q.armed.begin()->first.first - monotonic_ns();
        ms = left <= 0 ? 0 : static_cast<long>((left + 999999) / 1000000);
    }
    pthread_mutex_unlock(&q.m);
    return ms;
}

int Timer::fire_due() {
    TimerQueue &q = TimerQueue::get();
    int n = 0;
    pthread_mutex_lock(&q.m);
    q.worker = pthread_self();
    long long now = monotonic_ns();
    while (!q.armed.empty() && q.armed.begin()->first.first <= now) {
        auto it = q.armed.begin();
        Timer *t = it->second;
        q.armed.erase(it);
        SynchronizationEvent *event = t->_event;
        t->_due = 0;
        t->_event = nullptr;
        t->_id = -1;
        q.posting = t;
        pthread_mutex_unlock(&q.m);
        event->post_ready();
        ++n;
        pthread_mutex_lock(&q.m);
        q.posting = nullptr;
        pthread_cond_broadcast(&q.done);
    }
    pthread_mutex_unlock(&q.m);
    return n;
}
