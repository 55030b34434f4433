// Named threads, the daemon-wide control, per-thread data and the signal
// thread.
//
// Threads: Thread::start runs fn(arg) in a new detached thread. It answers
// the new thread's number (0 is the origin thread, started threads count
// from 1; logs show it as "TI-%d"), or a negative errno when no thread could
// be made. The library logs the failure under D_ALWAYS ("%s: Unable to
// allocate thread, running thread count = %d.  Reason is %s\n") and a start
// under D_THREAD ("%s: Allocated new thread, running thread count = %d\n");
// callers add their own line. A started thread counts as running until fn
// returns.
//
// Control: one daemon-wide lock that a thread holds while it runs work that
// relies on being serialised with the other holders. gainControl() takes it
// (waiting in arrival order), loseControl() gives it up, straight to the
// first waiter (only that thread is woken); both do nothing when
// the thread already is in the wanted state. The blocking primitives of the
// library (Semaphore, Event, IntervalTimer::wait_till_inactive, Thread::
// synchronize) give it up while they block and take it back afterwards.
// Never hold a Mutex while gaining control.
//
// Per-thread data: Thread::current() is the calling thread's record (a
// thread not started here gets one on first use); it carries the name, the
// number, whether the thread holds control, and two opaque slots the
// transaction layer fills: the transaction being served and its peer.
//
// Signals: register_signal_handler(sig, fn) makes the library's signal
// thread call fn(sig) for every `sig` the process receives. The signals the
// library manages (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,
// SIGTERM, SIGCHLD, SIGCONT, SIGTSTP) are blocked in every thread started
// here, and in a thread that registers a handler (register from the main
// thread before other threads are made); the signal thread takes them with
// sigwait. A managed signal without a handler gets its usual effect (end of
// the process, stop, or nothing), except SIGPIPE, which is then ignored. A
// SIGPIPE raised by a write in another thread stays blocked there (the write
// fails with EPIPE). The handlers run in the signal thread with
// no lock and no control held. A child process made with fork() inherits
// the blocked mask: call Thread::unblock_signals() in the child before exec.
#ifndef CVAPI_THREADS_THREAD_H
#define CVAPI_THREADS_THREAD_H

#include <pthread.h>

#include <cstddef>

#include "cvapi/base/cvstring.h"

struct ThreadAttrs {
    ThreadAttrs() : stack_size(0) {}
    size_t stack_size;  // bytes; 0: the system's default
};

class Thread {
  public:
    // `flag` bit of start(): the new thread takes the control before fn runs.
    enum { START_WITH_CONTROL = 1 };

    static ThreadAttrs default_attrs;
    // The record of the process's first thread.
    static Thread *origin_thread;

    static int start(ThreadAttrs &attrs, void (*fn)(void *), void *arg, int flag, const char *name = 0);
    static int start(void (*fn)(void *), void *arg, int flag, const char *name = 0) {
        return start(default_attrs, fn, arg, flag, name);
    }

    // The calling thread's record (never null).
    static Thread *current();
    // Threads made by start() whose function has not returned yet.
    static int running_count();

    // 1 when the call changed the thread's state, 0 when it held (gain) or
    // did not hold (lose) the control already.
    static int loseControl();
    static int gainControl();
    static int hasControl();
    // Lets the threads waiting for the control run before the caller goes
    // on (the caller keeps its state). Answers 0.
    static int synchronize();

    // 0 on success; -1 when `sig` is not one of the managed signals. A null
    // handler gives the signal its usual effect again.
    static int register_signal_handler(int sig, void (*handler)(int));
    // Clears the calling thread's signal mask (a forked child before exec).
    static void unblock_signals();

    // A daemon's own threads at a raised priority: from this call on, the
    // calling thread and every thread start() makes run at the nice value
    // `nice` (below 0; 0 or more only ends the raise for threads started
    // later, the caller's priority is left as it is). What
    // those threads create otherwise (a process they fork or spawn, a
    // thread not made by start()) begins at the normal priority again: the
    // raise is taken with SCHED_RESET_ON_FORK, so it never reaches a
    // program the daemon runs. Answers 0, or the errno of the refusal
    // (EPERM without the privilege to raise); a refused raise is not kept.
    static int set_daemon_nice(int nice);
    // The nice value set_daemon_nice keeps for new threads (0: none).
    static int daemon_nice();
    // Gives the calling thread the kept nice value; 0 or an errno.
    static int take_daemon_nice();

    // For the blocking primitives: gives up the caller's control when it
    // holds it and answers whether it did; regainControl takes it back.
    static int releaseControlForBlock();
    static void regainControlAfterBlock(int released);

    int number() const { return _number; }
    const char *name() const { return _name.chars(); }
    pthread_t native() const { return _native; }
    int holds_control() const { return _has_control; }

    void *transaction() const { return _transaction; }
    void set_transaction(void *t) { _transaction = t; }
    void *peer() const { return _peer; }
    void set_peer(void *machine) { _peer = machine; }

    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    ~Thread();

  private:
    Thread(int number, const char *name);
    static void *trampoline(void *block);
    friend struct ThreadStatics;

    int _number;
    string _name;
    pthread_t _native;
    int _has_control;
    void *_transaction;
    void *_peer;
};

#endif
