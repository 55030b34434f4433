// The single-threaded dispatcher: one thread serves everything a
// single-threaded process (the starter, the user proxy) waits for:
//   - connections on the listeners opened with enableUnixConnection (the
//     command table runs on them, one connection at a time);
//   - descriptors registered with register_fd (FileDesc::register_fd): one
//     call of the callback per registration, when the descriptor is
//     readable (or at its end or error);
//   - one-shot Timers (their events are posted in the dispatcher);
//   - the end of every child started through Process (terminated() runs in
//     the dispatcher; in one turn the ended children come before the
//     listeners and descriptors, so that a request is answered knowing of
//     every end that came before it);
//   - signals: the process's signal handlers (registered through
//     CvSingleNetProcess) run in the dispatcher, between two callbacks.
// Callbacks, timers and child ends run with the "Configuration" lock held
// shared; signal handlers run without it (SIGHUP takes it exclusively).
//
// enable() switches the process over (CvSingleNetProcess::main does it
// before the first hook): from then on no timer thread posts and SIGCHLD
// only wakes the dispatcher. Events armed or signals received before the
// dispatcher runs are served at its first turn.
#ifndef CVAPI_PROCESS_SINGLETHREAD_H
#define CVAPI_PROCESS_SINGLETHREAD_H

class SingleThread {
  public:
    // Serves until the process shuts down (NetProcess::shuttingDown).
    static void dispatcher();
    // One turn: waits at most timeout_ms (negative: until something
    // happens) and serves what is ready. Answers the number of things
    // served.
    static int dispatchOnce(int timeout_ms);

    static void enable();
    static int enabled();

    // The callback runs once, in the dispatcher, when fd is readable. A
    // second registration of the same fd replaces the first. 0, or -1 for
    // a negative fd.
    static int register_fd(int fd, void (*callback)(void *), void *arg);
    // Drops a registration that has not fired: 1 when there was one.
    static int unregister_fd(int fd);

    // From any thread (the signal thread): the dispatcher calls the
    // handler set with set_signal_handler for `sig` at its next turn.
    static void post_signal(int sig);
    static void set_signal_handler(void (*handler)(int));
    // Makes the dispatcher's wait end now.
    static void wake();
};

#endif
