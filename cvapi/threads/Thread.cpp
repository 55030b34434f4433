// Threads, control and the signal thread (see Thread.h).
//
// The process-wide state lives in one never-destroyed object: detached
// threads may still use it while static destructors run at exit.
#include "cvapi/threads/Thread.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "cvapi/base/dprintf.h"

ThreadAttrs Thread::default_attrs;
Thread *Thread::origin_thread = nullptr;

namespace {

const int kManagedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGPIPE, SIGTERM, SIGCHLD, SIGCONT, SIGTSTP};

struct StartBlock {
    Thread *rec;
    void (*fn)(void *);
    void *arg;
    int flag;
};

thread_local Thread *tls_current = nullptr;
// Record of a thread that was not started by Thread::start; freed when the
// thread ends.
thread_local std::unique_ptr<Thread> tls_foreign;

bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// The nice value of the daemon's threads (0: as the process was started).
std::atomic<int> g_daemon_nice{0};

// The calling thread (not its process: on Linux a nice value and a policy
// belong to one thread) at the raised `nice`, its children reset to the
// normal priority when they are made. 0 or an errno.
int set_thread_nice(int nice) {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) != 0) return errno;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) != 0) return errno;
    return 0;
}

}  // namespace

struct ThreadStatics {
    ThreadStatics() {
        init_control_mutex(&control_m);
        pthread_mutex_init(&signal_m, nullptr);
        sigemptyset(&managed);
        for (int sig : kManagedSignals) sigaddset(&managed, sig);
        for (auto &h : handlers) h.store(nullptr, std::memory_order_relaxed);
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    }

    // A child of fork() has only the forking thread: no signal thread, no
    // started threads, and the control held only if the forking thread held
    // it. (The child registers its handlers again to get a signal thread.)
    static void after_fork_in_child();

    // The control: held or free, and the threads waiting for it in arrival
    // order. A thread that gives it up hands it to the first waiter (only
    // that one is woken); it is free only when nobody waits.
    //
    // A waiter sleeps on its own word, outside control_m: the giver takes it
    // off the queue under the mutex, then sets the word and wakes it, so the
    // woken thread never has to wait for the mutex the giver still holds. A
    // wake that comes after the waiter has seen its word set (and gone on)
    // is a spurious one for whatever sleeps on that word later; every sleep
    // here checks its word again.
    struct Waiter {
        std::atomic<int> granted{0};
        Waiter *next = nullptr;
    };
    // Held only for a few instructions, by many threads: taken with a short
    // spin before sleeping.
    static void init_control_mutex(pthread_mutex_t *m) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(m, &a);
        pthread_mutexattr_destroy(&a);
    }
    pthread_mutex_t control_m;
    bool held = false;
    Waiter *first = nullptr;
    Waiter *last = nullptr;

    std::atomic<int> next_number{1};
    std::atomic<int> running{0};

    sigset_t managed;
    pthread_mutex_t signal_m;  // guards signal_thread_started
    bool signal_thread_started = false;
    std::atomic<void (*)(int)> handlers[NSIG];

    void take_control() {
        pthread_mutex_lock(&control_m);
        if (!held && first == nullptr) {
            held = true;
            pthread_mutex_unlock(&control_m);
            return;
        }
        static thread_local Waiter me;
        me.granted.store(0, std::memory_order_relaxed);
        me.next = nullptr;
        if (last)
            last->next = &me;
        else
            first = &me;
        last = &me;
        pthread_mutex_unlock(&control_m);
        while (me.granted.load(std::memory_order_acquire) == 0)
            syscall(SYS_futex, &me.granted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }

    void give_control() {
        pthread_mutex_lock(&control_m);
        Waiter *w = first;
        if (w) {
            first = w->next;
            if (first == nullptr) last = nullptr;
        } else {
            held = false;
        }
        pthread_mutex_unlock(&control_m);
        if (w) {
            // Handed over: the control stays held.
            w->granted.store(1, std::memory_order_release);
            syscall(SYS_futex, &w->granted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
};

namespace {

ThreadStatics &statics() {
    static ThreadStatics *s = new ThreadStatics();
    return *s;
}

}  // namespace

void ThreadStatics::after_fork_in_child() {
    ThreadStatics &s = statics();
    ThreadStatics::init_control_mutex(&s.control_m);
    pthread_mutex_init(&s.signal_m, nullptr);
    s.held = tls_current && tls_current->holds_control();
    s.first = s.last = nullptr;
    s.running.store(0);
    s.signal_thread_started = false;
}

namespace {

// Records the origin thread as soon as the program starts.
struct OriginInit {
    OriginInit() { Thread::current(); }
} origin_init;

// The usual effect of a managed signal that has no handler.
void default_effect(int sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return;
    if (sa.sa_handler == SIG_IGN) return;
    if (sa.sa_handler != SIG_DFL) {  // installed behind the library's back
        if (!(sa.sa_flags & SA_SIGINFO)) sa.sa_handler(sig);
        return;
    }
    switch (sig) {
        case SIGCHLD:
        case SIGCONT:
            return;
        case SIGPIPE:
            // Mostly the signal thread's own write to a closed connection (a
            // handler's): never a reason to end the daemon.
            return;
        case SIGTSTP:
            kill(getpid(), SIGSTOP);
            return;
        default: {
            // End the process the way the signal would have: deliver it to this
            // thread with the default action.
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            pthread_sigmask(SIG_BLOCK, &one, nullptr);
            return;
        }
    }
}

void signal_thread(void *) {
    ThreadStatics &s = statics();
    for (;;) {
        int sig = 0;
        if (sigwait(&s.managed, &sig) != 0) continue;
        void (*handler)(int) = s.handlers[sig].load(std::memory_order_acquire);
        if (handler)
            handler(sig);
        else
            default_effect(sig);
    }
}

}  // namespace

Thread::Thread(int number, const char *name)
    : _number(number),
      _name(name),
      _native(pthread_self()),
      _has_control(0),
      _transaction(nullptr),
      _peer(nullptr) {}

Thread::~Thread() {
    if (_has_control) {
        _has_control = 0;
        statics().give_control();
    }
    if (tls_current == this) tls_current = nullptr;
}

Thread *Thread::current() {
    if (tls_current) return tls_current;
    bool main = is_main_thread();
    int number = main && !origin_thread ? 0 : statics().next_number.fetch_add(1);
    tls_foreign.reset(new Thread(number, main ? "origin" : ""));
    tls_current = tls_foreign.get();
    if (main && !origin_thread) origin_thread = tls_current;
    return tls_current;
}

int Thread::running_count() { return statics().running.load(); }

int Thread::set_daemon_nice(int nice) {
    if (nice >= 0) {
        g_daemon_nice.store(0);
        return 0;
    }
    const int rc = set_thread_nice(nice);
    if (rc == 0) g_daemon_nice.store(nice);
    return rc;
}

int Thread::daemon_nice() { return g_daemon_nice.load(); }

int Thread::take_daemon_nice() {
    const int nice = g_daemon_nice.load();
    return nice < 0 ? set_thread_nice(nice) : 0;
}

void *Thread::trampoline(void *p) {
    StartBlock b = *static_cast<StartBlock *>(p);
    delete static_cast<StartBlock *>(p);
    Thread *rec = b.rec;
    rec->_native = pthread_self();
    tls_current = rec;
    // A thread made from a raised one begins at the normal priority
    // (SCHED_RESET_ON_FORK): it takes the daemon's raise here.
    if (g_daemon_nice.load(std::memory_order_relaxed) != 0) Thread::take_daemon_nice();
    if (b.flag & START_WITH_CONTROL) gainControl();
    b.fn(b.arg);
    loseControl();
    tls_current = nullptr;
    statics().running.fetch_sub(1);
    delete rec;
    return nullptr;
}

int Thread::start(ThreadAttrs &attrs, void (*fn)(void *), void *arg, int flag, const char *name) {
    static const char *const kName =
        "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
    ThreadStatics &s = statics();
    int number = s.next_number.fetch_add(1);
    Thread *rec = new Thread(number, name ? name : "");
    StartBlock *block = new StartBlock{rec, fn, arg, flag};

    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    int rc = attrs.stack_size ? pthread_attr_setstacksize(&pa, attrs.stack_size) : 0;
    int count = ++s.running;
    if (rc == 0) {
        // The new thread starts with the managed signals blocked: only the
        // signal thread takes them.
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &s.managed, &old);
        pthread_t tid;
        rc = pthread_create(&tid, &pa, trampoline, block);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        count = --s.running;
        delete block;
        delete rec;
        char buf[128];
        const char *reason = strerror_r(rc, buf, sizeof buf);
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", kName,
                 count, reason);
        return -rc;
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", kName, count);
    return number;
}

int Thread::gainControl() {
    Thread *t = current();
    if (t->_has_control) return 0;
    statics().take_control();
    t->_has_control = 1;
    return 1;
}

int Thread::loseControl() {
    Thread *t = tls_current;
    if (!t || !t->_has_control) return 0;
    t->_has_control = 0;
    statics().give_control();
    return 1;
}

int Thread::hasControl() {
    Thread *t = tls_current;
    return t && t->_has_control;
}

int Thread::releaseControlForBlock() { return loseControl(); }

void Thread::regainControlAfterBlock(int released) {
    if (released) gainControl();
}

int Thread::synchronize() {
    int released = loseControl();
    sched_yield();
    if (released) gainControl();
    return 0;
}

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
    ThreadStatics &s = statics();
    if (sig <= 0 || sig >= NSIG || !sigismember(&s.managed, sig)) return -1;
    s.handlers[sig].store(handler, std::memory_order_release);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &s.managed, &old);
    pthread_mutex_lock(&s.signal_m);
    int rc = 0;
    if (!s.signal_thread_started) {
        if (start(signal_thread, nullptr, 0, "signal thread") >= 0)
            s.signal_thread_started = true;
        else
            rc = -1;
    }
    pthread_mutex_unlock(&s.signal_m);
    if (rc != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);  // nobody would take them
    return rc;
}

void Thread::unblock_signals() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}
