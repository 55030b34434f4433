/*
 * Passes SIGCHLD from the signal thread in Thread.cpp to one process-wide handler, which may be
 * installed before or after init().
 */
#include "cvapi/threads/ProcessMgr.h"

#include <atomic>
#include <csignal>

#include "cvapi/threads/Thread.h"

namespace {
std::atomic<void (*)(int)> g_child_handler{nullptr};
}

void ProcessMgr::set_child_handler(void (*handler)(int)) { g_child_handler.store(handler); }

void ProcessMgr::child_signal(int sig) {
    void (*handler)(int) = g_child_handler.load();
    if (handler) handler(sig);
}

int ProcessMgr::init() {
    int expected = 0;
    // The flag is claimed before registering, so a concurrent caller can get 0 while registration
    // is still running.
    if (!__atomic_compare_exchange_n(&_initialized, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return 0;
    if (Thread::register_signal_handler(SIGCHLD, child_signal) != 0) {
        // Undoes the claim so a later init() can retry.
        __atomic_store_n(&_initialized, 0, __ATOMIC_RELEASE);
        return -1;
    }
    return 1;
}

int ProcessMgr::initialized() const { return __atomic_load_n(&_initialized, __ATOMIC_ACQUIRE); }
