// The single-threaded dispatcher (see SingleThread.h).
#include "cvapi/process/SingleThread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <vector>

#include "cvapi/process/NetProcess.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Timer.h"

namespace {

// Runs a process's signals, timers, child ends, listeners and registered descriptors from one
// thread, one turn at a time. A turn first serves posted signals and due timers, and returns early
// if there were some; otherwise it builds a poll set, waits, then serves what became ready. Other
// threads reach the dispatcher through shared state: a bit mask of pending signals, a
// mutex-guarded map of descriptors, and a pipe whose only job is to end the poll. The switch-over
// has to come first, since it creates that pipe and points Timer and Process at it.
struct FdEntry {
    void (*callback)(void *);
    void *arg;
};

struct DispatchState {
    std::atomic<int> enabled{0};
    int wake_pipe[2] = {-1, -1};
    std::atomic<unsigned long long> pending_signals{0};
    std::atomic<void (*)(int)> signal_handler{nullptr};
    // Touched by the dispatcher's thread only (registrations come from its
    // callbacks), guarded anyway for a registration from elsewhere.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    std::map<int, FdEntry> fds;
};

// Allocated once and never freed, so late callers during process exit still find it intact.
DispatchState &state() {
    static DispatchState *s = new DispatchState();
    return *s;
}

void drain_wake_pipe() {
    char buf[256];
    // The pipe is non-blocking, so the loop ends once it is empty instead of hanging the
    // dispatcher.
    while (read(state().wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

// Runs the posted signals' handlers.
int serve_signals() {
    DispatchState &s = state();
    // Takes the whole set in one step; a signal posted while handlers run stays for a later call.
    // With 1 and 15 posted the mask is 32770, the handler gets 1, then 15, and the answer is 2.
    unsigned long long pending = s.pending_signals.exchange(0);
    if (!pending) return 0;
    void (*handler)(int) = s.signal_handler.load();
    int n = 0;
    for (int sig = 1; sig < 64; ++sig) {
        if (!(pending & (1ULL << sig))) continue;
        if (handler) handler(sig);
        ++n;
    }
    return n;
}

}  // namespace

void SingleThread::enable() {
    DispatchState &s = state();
    // Only the first call does the set-up, so calling again is harmless.
    if (s.enabled.exchange(1)) return;
    if (pipe2(s.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) s.wake_pipe[0] = s.wake_pipe[1] = -1;
    Timer::set_dispatched(&SingleThread::wake);
    Process::set_dispatched(&SingleThread::wake);
}

int SingleThread::enabled() { return state().enabled.load(); }

// Without a pipe this does nothing, and a wait ends only by its time limit or another event.
void SingleThread::wake() {
    int fd = state().wake_pipe[1];
    if (fd < 0) return;
    char c = 1;
    // A full pipe already wakes the dispatcher.
    if (write(fd, &c, 1) < 0) {
    }
}

int SingleThread::register_fd(int fd, void (*callback)(void *), void *arg) {
    if (fd < 0 || !callback) return -1;
    DispatchState &s = state();
    pthread_mutex_lock(&s.m);
    s.fds[fd] = FdEntry{callback, arg};
    pthread_mutex_unlock(&s.m);
    // A poll already under way was built from the old map; waking it lets the next turn include
    // this descriptor.
    wake();
    return 0;
}

int SingleThread::unregister_fd(int fd) {
    DispatchState &s = state();
    pthread_mutex_lock(&s.m);
    int had = static_cast<int>(s.fds.erase(fd));
    pthread_mutex_unlock(&s.m);
    return had;
}

void SingleThread::post_signal(int sig) {
    if (sig <= 0 || sig >= 64) return;
    // The bit is set before the wake, so the woken dispatcher finds it. The same signal posted
    // twice before being served runs its handler once.
    state().pending_signals.fetch_or(1ULL << sig);
    wake();
}

void SingleThread::set_signal_handler(void (*handler)(int)) { state().signal_handler.store(handler); }

int SingleThread::dispatchOnce(int timeout_ms) {
    DispatchState &s = state();
    NetProcess *proc = NetProcess::theNetProcess;
    int served = serve_signals();
    if (served) return served;
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    if (Timer::ms_until_due() == 0) {
        cfg.pr();
        served = Timer::fire_due();
        cfg.v();
        if (served) return served;
    }

    enum Kind { WAKE, LISTENER, FD, CHILD };
    std::vector<struct pollfd> pfds;
    std::vector<Kind> kinds;
    std::vector<Process *> children;
    std::vector<int> child_fds;
    if (s.wake_pipe[0] >= 0) {
        pfds.push_back({s.wake_pipe[0], POLLIN, 0});
        kinds.push_back(WAKE);
    }
    std::vector<int> listeners;
    if (proc) proc->dispatchListenerFds(listeners);
    for (int fd : listeners) {
        pfds.push_back({fd, POLLIN, 0});
        kinds.push_back(LISTENER);
    }
    pthread_mutex_lock(&s.m);
    for (auto &e : s.fds) {
        pfds.push_back({e.first, POLLIN, 0});
        kinds.push_back(FD);
    }
    pthread_mutex_unlock(&s.m);
    Process::live_children(child_fds, children);
    // Children sit at the end of the poll set: entry first_child + k belongs to children[k].
    size_t first_child = pfds.size();
    for (int fd : child_fds) {
        // A child without a pidfd is looked at every turn instead.
        pfds.push_back({fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0});
        kinds.push_back(CHILD);
    }
    long due = Timer::ms_until_due();
    int wait = timeout_ms;
    // The nearest timer shortens the wait: with timeout_ms 1000 and a timer due in 40 ms, it is
    // 40. A negative value on either side means no limit from that side.
    if (due >= 0 && (wait < 0 || due < wait)) wait = static_cast<int>(due);
    for (int fd : child_fds)
        if (fd < 0 && (wait < 0 || wait > 250)) wait = 250;
    int pr = poll(pfds.data(), pfds.size(), wait);
    // An interrupted poll leaves every revents at 0, so the turn goes on to timers, signals and
    // children without a pidfd.
    if (pr < 0 && errno != EINTR) return 0;

    // Taken only after the poll, so an idle dispatcher does not hold up an exclusive locker.
    cfg.pr();
    // Child ends first: a child that ended before a request came in on a
    // descriptor is one its owner must know of when it answers (a task
    // that ended is ready again), however late this turn came.
    for (size_t i = first_child; i < pfds.size(); ++i)
        if (pfds[i].revents != 0 || child_fds[i - first_child] < 0)
            served += Process::reap_if_live(children[i - first_child]);
    for (size_t i = 0; i < first_child; ++i) {
        bool ready = pfds[i].revents != 0;
        switch (kinds[i]) {
            case WAKE:
                if (ready) drain_wake_pipe();
                break;
            case LISTENER:
                if (ready && proc) {
                    proc->serveDispatchListener(pfds[i].fd);
                    ++served;
                }
                break;
            case FD: {
                if (!ready) break;
                FdEntry e{nullptr, nullptr};
                pthread_mutex_lock(&s.m);
                // Looked up again because an earlier callback in this turn may have dropped the
                // registration. Erasing before the call lets the callback register the same
                // descriptor anew, and the mutex is released first because registering locks it.
                auto it = s.fds.find(pfds[i].fd);
                if (it != s.fds.end()) {
                    e = it->second;
                    s.fds.erase(it);
                }
                pthread_mutex_unlock(&s.m);
                if (e.callback) {
                    e.callback(e.arg);
                    ++served;
                }
                break;
            }
            case CHILD:  // served above
                break;
        }
    }
    served += Timer::fire_due();
    cfg.v();
    // Comes after the release: a handler taking the lock exclusively would otherwise wait for this
    // thread's own hold.
    served += serve_signals();
    return served;
}

void SingleThread::dispatcher() {
    enable();
    NetProcess *p = NetProcess::theNetProcess;
    if (!p) return;
    p->startupDone();
    while (!p->shuttingDown()) dispatchOnce(1000);
}
