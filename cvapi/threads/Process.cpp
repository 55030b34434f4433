// Child processes (see Process.h).
//
// The registry of live children is guarded by a plain leaf mutex; reaping
// takes a child out of it before terminated() runs, so terminated() may
// start new children.
//
// A thread that works on a child's object outside the registry lock (a
// reaper looking at it, running its terminated() and posting its event)
// pins the object first, under the lock, while it is still known. The
// object's destructor and wait_for_child wait until no other thread holds
// a pin: an owner that has seen the reap may delete the object at once,
// and a reaper never touches an object that has gone.
#include "cvapi/threads/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/ProcessMgr.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

struct Registry {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    std::vector<Process *> live;
    // Children whose objects went away before the reap: pid and pidfd.
    std::vector<std::pair<pid_t, int>> orphans;
    // Objects in use by a thread outside the lock, and that thread.
    std::vector<std::pair<const Process *, pthread_t>> pins;
    pthread_cond_t unpinned = PTHREAD_COND_INITIALIZER;
};

Registry &registry() {
    static Registry *r = new Registry();
    return *r;
}

std::atomic<void (*)()> g_dispatcher_wake{nullptr};
ProcessMgr g_manager;

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// With the registry locked.
void pin_locked(Registry &r, const Process *p) { r.pins.push_back(std::make_pair(p, pthread_self())); }

// Drops one pin of `p` by this thread; `p` itself may be gone already.
void unpin(const Process *p) {
    Registry &r = registry();
    pthread_t self = pthread_self();
    pthread_mutex_lock(&r.m);
    for (auto it = r.pins.begin(); it != r.pins.end(); ++it) {
        if (it->first == p && pthread_equal(it->second, self)) {
            r.pins.erase(it);
            break;
        }
    }
    pthread_cond_broadcast(&r.unpinned);
    pthread_mutex_unlock(&r.m);
}

// With the registry locked: whether a thread other than this one holds a
// pin of `p`.
bool pinned_elsewhere(const Registry &r, const Process *p) {
    pthread_t self = pthread_self();
    for (const auto &pin : r.pins)
        if (pin.first == p && !pthread_equal(pin.second, self)) return true;
    return false;
}

void reap_orphans() {
    Registry &r = registry();
    pthread_mutex_lock(&r.m);
    for (size_t i = 0; i < r.orphans.size();) {
        int st;
        pid_t w = waitpid(r.orphans[i].first, &st, WNOHANG);
        if (w == r.orphans[i].first || (w < 0 && errno == ECHILD)) {
            if (r.orphans[i].second >= 0) close(r.orphans[i].second);
            r.orphans.erase(r.orphans.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    pthread_mutex_unlock(&r.m);
}

// In the child: the signal mask and dispositions a program expects (the
// process's own mask: none blocked unless it keeps some).
void child_signals(Process *p) {
    sigset_t mask;
    sigemptyset(&mask);
    p->childSignalMask(mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
}

}  // namespace

Process::Process() : _pid(-1), _pidfd(-1), _status(0), _usage{}, _reaped(0), _forgotten(0), _start(nullptr) {}

Process::~Process() {
    Registry &r = registry();
    pthread_mutex_lock(&r.m);
    // A reaper may still be in this object (its terminated() or event).
    int released = 0;
    while (pinned_elsewhere(r, this)) {
        if (!released) released = Thread::releaseControlForBlock();
        pthread_cond_wait(&r.unpinned, &r.m);
    }
    auto it = std::find(r.live.begin(), r.live.end(), this);
    if (it != r.live.end()) {
        r.live.erase(it);
        r.orphans.push_back(std::make_pair(_pid, _pidfd));
        _pidfd = -1;
    }
    pthread_mutex_unlock(&r.m);
    if (_pidfd >= 0) close(_pidfd);
    delete _start;
    Thread::regainControlAfterBlock(released);
}

void ProcessStart::vectors(std::vector<char *> &argv, std::vector<char *> &envp) {
    argv.clear();
    envp.clear();
    for (string &a : args) argv.push_back(const_cast<char *>(a.chars()));
    if (argv.empty()) argv.push_back(const_cast<char *>(path.chars()));
    argv.push_back(nullptr);
    if (!has_env) return;
    for (string &e : env) envp.push_back(const_cast<char *>(e.chars()));
    envp.push_back(nullptr);
}

int Process::execIt() {
    if (!_start || _start->path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char *> argv, envp;
    _start->vectors(argv, envp);
    if (_start->has_env)
        execve(_start->path.chars(), argv.data(), envp.data());
    else
        execv(_start->path.chars(), argv.data());
    return -1;
}

void Process::init_failure() {}

void Process::initialize() {}

void Process::exec_failure() {}

void Process::terminated() {}

void Process::childSignalMask(sigset_t &) {}

bool Process::spawnSetup(SpawnSetup &) { return false; }

int Process::spawn_child(const SpawnSetup &setup, pid_t *pid) {
    if (!_start || _start->path.empty()) return ENOENT;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    if (posix_spawnattr_init(&attrs) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    int rc = 0;
    // The handed-over descriptors are copied above the child's range
    // first, so that one that is already a low number is not overwritten
    // before it is placed (the copies are the caller's, closed below).
    std::vector<int> copies;
    const int n = _start->nfds;
    if (n < 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    } else {
        for (int i = 0; i < n && rc == 0; ++i) {
            const int fd =
                i < static_cast<int>(_start->fds.size()) ? _start->fds[static_cast<size_t>(i)] : -1;
            const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, n + 3) : -1;
            if (copy >= 0) {
                copies.push_back(copy);
                rc = posix_spawn_file_actions_adddup2(&actions, copy, i);
            } else {
                rc = posix_spawn_file_actions_addclose(&actions, i);
            }
        }
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, n);
    }
    sigset_t mask, defaults;
    sigemptyset(&mask);
    childSignalMask(mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (setup.new_session) flags |= POSIX_SPAWN_SETSID;
    if (setup.real_ids) flags |= POSIX_SPAWN_RESETIDS;
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attrs, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attrs, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attrs, flags);
    if (rc == 0) {
        std::vector<char *> argv, envp;
        _start->vectors(argv, envp);
        rc = posix_spawn(pid, _start->path.chars(), &actions, &attrs, argv.data(),
                         _start->has_env ? envp.data() : environ);
    }
    for (int copy : copies) close(copy);
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int Process::reaped() const {
    Process *self = const_cast<Process *>(this);
    self->_mutex.lock();
    int r = _reaped;
    self->_mutex.unlock();
    return r;
}

void Process::setStart(ProcessStart *d) {
    if (d == _start) return;
    delete _start;
    _start = d;
}

namespace {

ProcessStart *describe(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path,
                       char *const argv[], char *const envp[]) {
    ProcessStart *d = new ProcessStart();
    d->event = event;
    d->nfds = nfds;
    if (nfds > 0 && fds)
        for (int i = 0; i < nfds; ++i) d->fds.push_back(fds[i] ? fds[i]->fd() : -1);
    if (path) d->path = path;
    if (argv)
        for (char *const *a = argv; *a; ++a) d->args.push_back(*a);
    if (envp) {
        d->has_env = 1;
        for (char *const *e = envp; *e; ++e) d->env.push_back(*e);
    }
    return d;
}

}  // namespace

int Process::spawnv(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path,
                    char *const argv[]) {
    return spawnve(event, nfds, fds, path, argv, nullptr);
}

int Process::spawnve(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path,
                     char *const argv[], char *const envp[]) {
    setStart(describe(event, nfds, fds, path, argv, envp));
    return start_child(0) < 0 ? -1 : 0;
}

int Process::spawnl(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path, const char *arg0,
                    ...) {
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, arg0);
    for (const char *a = arg0; a; a = va_arg(ap, const char *)) argv.push_back(const_cast<char *>(a));
    va_end(ap);
    argv.push_back(nullptr);
    return spawnv(event, nfds, fds, path, argv.data());
}

int Process::open(SynchronizationEvent *event, FileDesc *fds[3], const char *path, char *const argv[]) {
    FileDesc *in[2] = {nullptr, nullptr}, *out[2] = {nullptr, nullptr}, *err[2] = {nullptr, nullptr};
    if (FileDesc::pipe(in) != 0 || FileDesc::pipe(out) != 0 || FileDesc::pipe(err) != 0) {
        int saved = errno;
        for (FileDesc *f : {in[0], in[1], out[0], out[1], err[0], err[1]}) delete f;
        init_failure();
        errno = saved;
        return -1;
    }
    FileDesc *child[3] = {in[0], out[1], err[1]};
    setStart(describe(event, 3, child, path, argv, nullptr));
    int rc = start_child(0);
    int saved = errno;
    delete in[0];
    delete out[1];
    delete err[1];
    if (rc < 0) {
        delete in[1];
        delete out[0];
        delete err[0];
        errno = saved;
        return -1;
    }
    fds[0] = in[1];
    fds[1] = out[0];
    fds[2] = err[0];
    return 0;
}

pid_t Process::fork(SynchronizationEvent *event, int nfds, FileDesc **fds) {
    if (!_start) _start = new ProcessStart();
    _start->event = event;
    _start->nfds = nfds;
    _start->fds.clear();
    if (nfds > 0 && fds)
        for (int i = 0; i < nfds; ++i) _start->fds.push_back(fds[i] ? fds[i]->fd() : -1);
    return start_child(1);
}

int Process::set_up_fds() {
    if (!_start || _start->nfds < 0) {
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        return 0;
    }
    int n = _start->nfds;
    // Move every descriptor out of the way first, so that one that is
    // already a low number is not overwritten before it is placed.
    std::vector<int> moved(static_cast<size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
        int fd = i < static_cast<int>(_start->fds.size()) ? _start->fds[static_cast<size_t>(i)] : -1;
        if (fd >= 0) moved[static_cast<size_t>(i)] = fcntl(fd, F_DUPFD_CLOEXEC, n + 3);
    }
    for (int i = 0; i < n; ++i) {
        int fd = moved[static_cast<size_t>(i)];
        if (fd < 0) {
            close(i);
            continue;
        }
        if (dup2(fd, i) < 0) return -1;  // dup2 clears close-on-exec
    }
    syscall(SYS_close_range, static_cast<unsigned>(n), ~0U, CLOSE_RANGE_CLOEXEC);
    return 0;
}

int Process::start_child(int mode) {
    if (!g_dispatcher_wake.load()) {
        ProcessMgr::set_child_handler(&Process::handle);
        g_manager.init();
    }
    Registry &r = registry();
    SpawnSetup setup;
    const bool spawned = mode == 0 && spawnSetup(setup);
    // The registry stays locked from the fork until the child is in it, so
    // that a SIGCHLD of a child that ends at once finds it there.
    pthread_mutex_lock(&r.m);
    pid_t pid = -1;
    if (!spawned || spawn_child(setup, &pid) != 0) pid = ::fork();
    if (pid < 0) {
        int saved = errno;
        pthread_mutex_unlock(&r.m);
        init_failure();
        errno = saved;
        return -1;
    }
    if (pid == 0) {
        pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
        r.m = fresh;
        pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
        r.unpinned = fresh_cond;
        r.pins.clear();  // their threads did not come along
        child_signals(this);
        _pid = getpid();
        if (mode == 1) return 0;
        if (spawned) {
            // What posix_spawn would have done.
            if (setup.new_session) setsid();
            if (setup.real_ids && (seteuid(getuid()) != 0 || setegid(getgid()) != 0)) {
                static const char msg[] = "Unable to SET_EFFECTIVE_ID to the real ids\n";
                if (write(2, msg, sizeof msg - 1) < 0) {
                }
            }
        } else {
            initialize();
        }
        if (set_up_fds() == 0) execIt();
        exec_failure();
        _exit(127);
    }
    int pfd = pidfd_open(pid);
    _mutex.lock();
    // A process object started again (a daemon restarted in place) lets go
    // of the ended child's pidfd.
    if (_pidfd >= 0) close(_pidfd);
    _pid = pid;
    _pidfd = pfd;
    _reaped = 0;
    _status = 0;
    _usage = {};
    _mutex.unlock();
    r.live.push_back(this);
    pthread_mutex_unlock(&r.m);
    void (*wake)() = g_dispatcher_wake.load();
    if (wake) wake();
    return mode == 1 ? pid : 0;
}

int Process::kill(int sig) {
    _mutex.lock();
    int fd = _reaped ? -1 : _pidfd;
    pid_t pid = _pid;
    int rc;
    if (fd >= 0) {
        rc = pidfd_send_signal(fd, sig);
    } else if (!_reaped && pid > 0 && _pidfd < 0) {
        // No pidfd (an old kernel): the pid is still ours while unreaped.
        rc = ::kill(pid, sig);
    } else {
        errno = ESRCH;
        rc = -1;
    }
    _mutex.unlock();
    return rc;
}

int Process::killGroup(int sig) {
    _mutex.lock();
    int rc;
    if (_reaped || _pid <= 1) {
        errno = ESRCH;
        rc = -1;
    } else {
        rc = ::kill(-_pid, sig);
    }
    _mutex.unlock();
    return rc;
}

int Process::leadsGroup() {
    _mutex.lock();
    int r = !_reaped && _pid > 1 && getpgid(_pid) == _pid;
    _mutex.unlock();
    return r;
}

int Process::wait_for_child(long ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int released = Thread::releaseControlForBlock();
    _mutex.lock();
    while (!_reaped && _pid > 0) {
        if (ms < 0) {
            _condition.wait(_mutex);
            continue;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= ms) break;
        _condition.timedwait(_mutex, ms - spent);
    }
    int r = _reaped;
    _mutex.unlock();
    if (r) {
        // Reaped: wait until the reaper is done with the object as well.
        Registry &reg = registry();
        pthread_mutex_lock(&reg.m);
        while (pinned_elsewhere(reg, this)) {
            if (ms < 0) {
                pthread_cond_wait(&reg.unpinned, &reg.m);
                continue;
            }
            struct timespec until = start;
            until.tv_sec += ms / 1000;
            until.tv_nsec += (ms % 1000) * 1000000;
            if (until.tv_nsec >= 1000000000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000;
            }
            if (pthread_cond_clockwait(&reg.unpinned, &reg.m, CLOCK_MONOTONIC, &until) == ETIMEDOUT &&
                pinned_elsewhere(reg, this)) {
                r = 0;
                break;
            }
        }
        pthread_mutex_unlock(&reg.m);
    }
    Thread::regainControlAfterBlock(released);
    return r;
}

void Process::forget() {
    _mutex.lock();
    _forgotten = 1;
    _mutex.unlock();
}

int Process::reap_if_ended() {
    Registry &r = registry();
    pthread_mutex_lock(&r.m);
    pin_locked(r, this);
    pthread_mutex_unlock(&r.m);
    int rc = reap_pinned();
    unpin(this);  // terminated() may have deleted the object
    return rc;
}

int Process::reap_pinned() {
    _mutex.lock();
    pid_t pid = _pid;
    int done = _reaped;
    _mutex.unlock();
    if (done || pid <= 0) return 0;
    int st = 0;
    struct rusage usage {};
    pid_t w = wait4(pid, &st, WNOHANG, &usage);
    if (w != pid) return 0;
    Registry &r = registry();
    pthread_mutex_lock(&r.m);
    auto it = std::find(r.live.begin(), r.live.end(), this);
    if (it != r.live.end()) r.live.erase(it);
    pthread_mutex_unlock(&r.m);
    finish(st, usage);
    return 1;
}

int Process::reap_if_live(Process *p) {
    Registry &r = registry();
    pthread_mutex_lock(&r.m);
    bool live = std::find(r.live.begin(), r.live.end(), p) != r.live.end();
    // Pinned while still known, so that its owner cannot delete it under us.
    if (live) pin_locked(r, p);
    pthread_mutex_unlock(&r.m);
    if (!live) return 0;
    int rc = p->reap_pinned();
    unpin(p);
    return rc;
}

void Process::finish(int status, const struct rusage &usage) {
    _mutex.lock();
    _status = status;
    _usage = usage;
    _reaped = 1;
    int forgotten = _forgotten;
    SynchronizationEvent *event = _start ? _start->event : nullptr;
    _condition.broadcast();
    _mutex.unlock();
    if (forgotten) return;
    terminated();
    if (event) event->post_ready();
}

void Process::handle(int) {
    void (*wake)() = g_dispatcher_wake.load();
    if (wake) {
        wake();
        return;
    }
    std::vector<int> fds;
    std::vector<Process *> procs;
    live_children(fds, procs);
    // The list is a snapshot: an owner may have deleted a child since.
    for (Process *p : procs) reap_if_live(p);
    reap_orphans();
}

void Process::live_children(std::vector<int> &pidfds, std::vector<Process *> &procs) {
    Registry &r = registry();
    pthread_mutex_lock(&r.m);
    for (Process *p : r.live) {
        procs.push_back(p);
        pidfds.push_back(p->_pidfd);
    }
    pthread_mutex_unlock(&r.m);
    if (!r.orphans.empty()) reap_orphans();
}

void Process::set_dispatched(void (*wake)()) { g_dispatcher_wake.store(wake); }
