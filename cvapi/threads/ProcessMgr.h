// Hooks of the child-process manager.
//
// init(): the first call marks the manager initialised and registers the
// child-signal handler for SIGCHLD with Thread::register_signal_handler;
// later calls do nothing. The handler registered is ProcessMgr::child_signal,
// which calls the handler that the child-process layer installs with
// set_child_handler (its Process::handle), so the order of the two does not
// matter.
#ifndef CVAPI_THREADS_PROCESSMGR_H
#define CVAPI_THREADS_PROCESSMGR_H

class ProcessMgr {
  public:
    ProcessMgr() : _initialized(0) {}
    virtual ~ProcessMgr() {}

    // 1 when this call registered the handler, 0 when done before (or -1
    // when the registration failed; the manager stays uninitialised).
    virtual int init();
    virtual void lock() { init(); }
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }

    int initialized() const;

    static void set_child_handler(void (*handler)(int));
    static void child_signal(int sig);

  protected:
    int _initialized;
};

#endif
