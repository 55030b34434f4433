// Starter processes (see StarterTable.h): the three command lines, the
// child's set-up, the waiting thread, the end of a starter, the socket
// hand-over and the shutdown wait.
//
// A starter's end: everything it left is killed (every process of its
// session, each starter leads one, and every process the caller knew as
// its descendant), each pid checked again just before: a process that
// started after the starter ended reuses a pid and is never signalled.
// Then the step is told (its reaper), or a prestarted starter is unlinked.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/StepCpus.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

extern char **environ;

namespace {

// The starters of this daemon that have not been handled to their end, by
// pid. An object leaves it just before its waiting thread deletes it.
std::mutex g_registry_lock;
std::map<int, StarterProcess *> g_registry;

// Objects a start path took from the prestarter lists and has not yet
// given a step (their waiting thread waits before it deletes them), and
// those whose end is being handled (no step may be given to them).
std::mutex g_pin_lock;
std::vector<StarterProcess *> g_pinned;
std::vector<StarterProcess *> g_ending;

unsigned long long boot_ticks_now() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = sysconf(_SC_CLK_TCK);
    return (unsigned long long)ts.tv_sec * (unsigned long long)hz +
           (unsigned long long)ts.tv_nsec / (1000000000ULL / (unsigned long long)hz) + 1;
}

// The session and the start time (clock ticks since boot) of `pid`: 1, or
// 0 when it is gone or a zombie.
int proc_stat(int pid, long &session, unsigned long long &start) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr) return 0;
    char buf[2048];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // pid (comm) state ppid pgrp session ... item 21 starttime: comm may
    // hold blanks and parentheses, so the items are read after its last ')'.
    const char *p = strrchr(buf, ')');
    if (p == nullptr) return 0;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return 0;
    if (state == 'Z' || state == 'X') return 0;
    // Skip to item 21 (0-based from the pid): 19 blanks after the state.
    const char *q = p + 2;
    for (int item = 2; item < 21 && q != nullptr; item++) {
        q = strchr(q, ' ');
        if (q != nullptr) q++;
    }
    if (q == nullptr) return 0;
    start = strtoull(q, nullptr, 10);
    return 1;
}

int pidfd_open_(int pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }
int pidfd_signal_(int fd, int sig) { return (int)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// The descendants of `starter` in the process table's last walk (all of
// them, however many: a starter with more children than expected still
// leaves none behind), each with its start time: the walk may be seconds
// old, and a descendant that ended since may have left its pid to any
// process of the machine.
std::vector<StarterTable::KnownProcess> process_table_descendants(int starter) {
    std::vector<StarterTable::KnownProcess> out;
    Startd *d = Startd::theStartd;
    if (d == nullptr) return out;
    ProcessTable &t = d->starterTable().processTable();
    std::multimap<int, StarterTable::KnownProcess> children;
    CV_WRITE_LOCK(t.lock, "process table");
    for (ProcessTableEntry *e = t.begin(); e != nullptr && e != t.end(); ++e)
        if (e->pid > 0) children.emplace((int)e->ppid, StarterTable::KnownProcess{(int)e->pid, e->start});
    CV_UNLOCK(t.lock, "process table");
    std::vector<int> todo{starter};
    std::set<int> seen;
    while (!todo.empty() && out.size() < 100000) {
        const int p = todo.back();
        todo.pop_back();
        auto range = children.equal_range(p);
        for (auto it = range.first; it != range.second; ++it) {
            if (!seen.insert(it->second.pid).second) continue;
            out.push_back(it->second);
            todo.push_back(it->second.pid);
        }
    }
    return out;
}

// The starter program's environment: the daemon's, without CHECKPOINT,
// with CHECKPOINT=yes when asked.
std::vector<string> starter_environment(int checkpoint) {
    std::vector<string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, "CHECKPOINT=", 11) != 0) env.push_back(string(*e));
    if (checkpoint) env.push_back(string("CHECKPOINT=yes"));
    return env;
}

void register_failure(int pid, const string &id) {
    Startd *d = Startd::theStartd;
    const int rc = d != nullptr ? d->process_tracking_register_job(pid) : 0;
    if (rc == 0) return;
    dprintfx(D_ALWAYS,
             "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t        Startd no longer "
             "able to track "
             "orphan processes as configured. \t\t        Attempting to place Startd into drained state!\n",
             id.chars(), rc, d != nullptr ? d->cfgErrno() : 0);
    if (d != nullptr) d->starterTable().drain(0);
}

}  // namespace

// ---- StarterProcess ----------------------------------------------------------------

StarterProcess::StarterProcess(StartdStep *s, int ckpt) : checkpoint(ckpt), step(s), _ended(0, 0) {}

StarterProcess::~StarterProcess() {}

bool StarterProcess::spawnSetup(SpawnSetup &setup) {
    setup.new_session = true;
    setup.real_ids = true;
    return true;
}

void StarterProcess::childSignalMask(sigset_t &mask) {
    // The orders the daemon signals (vacate, remove, kill, terminate ...)
    // wait, blocked, until the starter takes them: one sent before its
    // handlers are in place would be lost (SIGTSTP to a process that leads
    // its own session is discarded) or would end or stop it.
    for (int sig : {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2})
        sigaddset(&mask, sig);
}

std::vector<string> StarterProcess::commandLine(int kind, const string &id, const string &comm,
                                                const string &core) {
    std::vector<string> a;
    a.push_back(string("Corv_starter"));
    if (kind == 2) a.push_back(string("-r"));
    a.push_back(string("-p"));
    a.push_back(string("195"));
    if (kind != 1) {
        a.push_back(string("-s"));
        a.push_back(id);
    }
    a.push_back(string("-c"));
    a.push_back(comm);
    if (!core.empty()) {
        a.push_back(string("-C"));
        a.push_back(core);
    }
    return a;
}

int StarterProcess::spawn(int kind, const string &id) {
    Startd *d = Startd::theStartd;
    const string program = d != nullptr ? d->starterProgram() : string("");
    _args = commandLine(kind, id, string(d != nullptr ? d->commDirectory() : ""),
                        d != nullptr ? d->coreDirectory() : string(""));
    const std::vector<string> env = starter_environment(checkpoint);
    std::vector<char *> argv, envp;
    for (string &a : _args) argv.push_back(const_cast<char *>(a.chars()));
    argv.push_back(nullptr);
    for (const string &e : env) envp.push_back(const_cast<char *>(e.chars()));
    envp.push_back(nullptr);
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Registered before the child can end: its end finds the object.
    std::lock_guard<std::mutex> g(g_registry_lock);
    if (spawnve(&_ended, -1, nullptr, program.chars(), argv.data(), envp.data()) != 0) return -1;
    g_registry[pid()] = this;
    return pid();
}

int StarterProcess::exec_starter(const string &id) {
    if (spawn(0, id) < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", id.chars(), errno);
        return -1;
    }
    // The step knows its starter before anything here can give up the
    // control: the starter may ask for its job at once, and is refused
    // while the step names no starter (or an older one).
    adopt(step);
    if (Startd::theStartd != nullptr) Startd::theStartd->starterTable().incrShutdownActiveCount();
    register_failure(pid(), id);
    starterWait();
    return pid();
}

int StarterProcess::exec_starter() {
    checkpoint = 1;
    if (spawn(1, string("")) < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", errno);
        return -1;
    }
    starterWait();
    return pid();
}

int StarterProcess::exec_recover_starter(const string &id) {
    if (spawn(2, id) < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n",
                 id.chars(), errno);
        return -1;
    }
    adopt(step);
    if (Startd::theStartd != nullptr) Startd::theStartd->starterTable().incrShutdownActiveCount();
    starterWait();
    return pid();
}

void StarterProcess::adopt(StartdStep *s) {
    if (s == nullptr) return;
    // The step knows its starter before the starter's end can be handled,
    // and stays until that end is handled.
    s->StarterPid = pid();
    s->getJobRef("StarterProcess");
}

int StarterProcess::assignJobStep(const string &id, StartdStep *s) {
    int ok = 1;
    {
        std::lock_guard<std::mutex> g(g_pin_lock);
        if (std::find(g_ending.begin(), g_ending.end(), this) != g_ending.end()) {
            ok = 0;
        } else {
            step_id = id;
            step = s;
            adopt(s);
        }
        g_pinned.erase(std::remove(g_pinned.begin(), g_pinned.end(), this), g_pinned.end());
    }
    // An end already being handled: the step goes to another starter.
    if (!ok) return -1;
    if (Startd::theStartd != nullptr) Startd::theStartd->starterTable().incrShutdownActiveCount();
    register_failure(pid(), id);
    return pid();
}

void StarterProcess::starterWait() {
    const int rc = Thread::start(Thread::default_attrs, &StarterProcess::reaper, this, 1, nullptr);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        ::exit(1);
    }
}

void StarterProcess::reaper(void *arg) {
    StarterProcess *p = static_cast<StarterProcess *>(arg);
    p->_ended.p();
    StartdStep *known = nullptr;
    {
        std::lock_guard<std::mutex> g(g_pin_lock);
        g_ending.push_back(p);
        known = p->step;
    }
    Startd *d = Startd::theStartd;
    if (d != nullptr) d->starterTable().reaper(p->pid(), p->status(), known);
    // A prestarted starter that never had a step (killed by a pass, or
    // ended by itself) leaves no socket path behind.
    if (known == nullptr) p->deleteStarterUnixPath();
    if (known != nullptr) known->relJobRef("StarterProcess");
    // A start path that took this prestarted starter lets it go first.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_pin_lock);
            if (std::find(g_pinned.begin(), g_pinned.end(), p) == g_pinned.end()) {
                g_ending.erase(std::remove(g_ending.begin(), g_ending.end(), p), g_ending.end());
                break;
            }
        }
        const int released = Thread::releaseControlForBlock();
        usleep(10000);
        Thread::regainControlAfterBlock(released);
    }
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        auto it = g_registry.find(p->pid());
        if (it != g_registry.end() && it->second == p) g_registry.erase(it);
    }
    delete p;
}

void StarterProcess::pin(StarterProcess *p) {
    std::lock_guard<std::mutex> g(g_pin_lock);
    g_pinned.push_back(p);
}

void StarterProcess::release(StarterProcess *p) {
    std::lock_guard<std::mutex> g(g_pin_lock);
    g_pinned.erase(std::remove(g_pinned.begin(), g_pinned.end(), p), g_pinned.end());
}

void StarterProcess::deleteStarterUnixPath() {
    Startd *d = Startd::theStartd;
    if (d == nullptr || pid() <= 0) return;
    string path;
    path.sprintf("%s/.%d_startd_sun", d->commDirectory(), (int)pid());
    struct stat st;
    // Only a socket: never a file or a link someone put there.
    if (lstat(path.chars(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.chars());
}

int StarterProcess::signalStarter(int pid, int sig) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    auto it = g_registry.find(pid);
    if (it == g_registry.end()) return -2;
    return it->second->kill(sig);
}

int StarterProcess::running(int pid) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    auto it = g_registry.find(pid);
    return it != g_registry.end() && !it->second->reaped();
}

// ---- the end of a starter -------------------------------------------------------

int StarterTable::killLeftovers(int starter, unsigned long long ended,
                                const std::vector<KnownProcess> &known) {
    // pid -> the start time it must still have (0: any not later than the
    // end, for the members of the starter's session).
    std::map<int, unsigned long long> pids;
    for (const KnownProcess &k : known) pids[k.pid] = k.start;
    if (DIR *dir = opendir("/proc")) {
        while (struct dirent *e = readdir(dir)) {
            char *end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 1 || pid == starter) continue;
            if (getsid((pid_t)pid) == starter) pids[(int)pid] = 0;
        }
        closedir(dir);
    }
    pids.erase(starter);
    pids.erase((int)getpid());
    dprintfx(D_STARTD, "Found %d child processes of the starter %d\n", (int)pids.size(), starter);
    int killed = 0;
    for (const auto &p : pids) {
        const int pid = p.first;
        if (pid <= 1) continue;
        // Held by a descriptor first, then checked: the process signalled
        // is the one checked, whatever happens to the pid meanwhile.
        const int fd = pidfd_open_(pid);
        if (fd < 0) continue;
        long session = 0;
        unsigned long long start = 0;
        if (proc_stat(pid, session, start) && start <= ended && (p.second == 0 || start == p.second)) {
            dprintfx(D_STARTD, "Sending SIGKILL to %d\n", pid);
            if (pidfd_signal_(fd, SIGKILL) == 0) killed++;
        }
        close(fd);
    }
    return killed;
}

void StarterTable::reaper(int pid, int status, StartdStep *known) {
    static const char *const tag = "void StarterTable::reaper(int, int)";
    Startd *d = Startd::theStartd;
    const unsigned long long ended = boot_ticks_now();
    StartdStep *step = getEntry(pid, tag);
    // A step whose final status took it out of the table before its
    // starter ended still hears of that end (its starter kept it).
    if (step == nullptr && known != nullptr && known->StarterPid == pid) {
        step = known;
        step->getJobRef(tag);
    }
    // The descendants are read before process tracking ends the job: the
    // walk knew them while the starter lived.
    const std::vector<KnownProcess> descendants = process_table_descendants(pid);
    if (d != nullptr) d->process_tracking_end_job(pid);
    killLeftovers(pid, ended, descendants);
    step_cpus_clear(string("UNSPEC"), pid);
    if (step != nullptr) {
        if (d != nullptr) d->clean_starter_log(pid);
        step->reaper(status);
        step->relJobRef(tag);
        postPrestarter(POST_UPDATE);
    } else if (removeStarterProcess(pid)) {
        dprintfx(D_STARTD, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    } else {
        dprintfx(D_STARTD, "Starter pid %d not found in starter table\n", pid);
        dprintfx(D_STARTD, "It was probably removed when starter reported terminating status to startd\n");
    }
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    if (d != nullptr && !d->shuttingDownFlag() && (m == nullptr || !m->suppressUpdates()))
        d->contextTimer().wakeup();
}

int StarterTable::removeStarterProcess(int pid) {
    static const char *const fn = "Boolean StarterTable::removeStarterProcess(int)";
    StarterProcess *found = nullptr;
    CV_WRITE_LOCK(prestarted_starters_lock, "Prestarted Starters Table");
    for (auto it = spawned_prestarters.begin(); it != spawned_prestarters.end(); ++it)
        if ((*it)->pid() == pid) {
            found = *it;
            spawned_prestarters.erase(it);
            break;
        }
    if (found == nullptr)
        for (auto it = available_prestarters.begin(); it != available_prestarters.end(); ++it)
            if ((*it)->pid() == pid) {
                found = *it;
                available_prestarters.erase(it);
                // A replacement for a starter that was ready.
                postPrestarter(POST_UPDATE);
                break;
            }
    CV_UNLOCK(prestarted_starters_lock, "Prestarted Starters Table");
    (void)fn;
    if (Startd::theStartd != nullptr) Startd::theStartd->clean_starter_log(pid);
    if (found == nullptr) return 0;
    found->deleteStarterUnixPath();
    return 1;
}

// ---- the socket hand-over ----------------------------------------------------------

void StarterTable::pass_open_socket(CvStream &stream, const string &stepId, int code) {
    static const char *const tag = "void StarterTable::pass_open_socket(CvStream&, string&, int)";
    StartdStep *s = getEntry(stepId, tag);
    // A preempted step (shared status 18) takes no connection: the peer
    // hears so, as for an unknown step.
    const int preempted = s != nullptr && s->status != nullptr && s->status->state() == Status::PREEMPTED;
    if (s != nullptr && !preempted) {
        s->pass_open_socket(stream, code);
        s->relJobRef(tag);
        return;
    }
    if (s != nullptr) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s is preempted; no connection is passed.\n",
                 stepId.chars());
        s->relJobRef(tag);
    } else {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.chars());
    }
    // The request's record was skipped by the transaction: a second skip
    // would wait for a record the peer never sends.
    stream.encode();
    int rc = -8;
    stream.route(rc);
    stream.endofrecord(true);
}

// ---- the shutdown wait --------------------------------------------------------------

void StarterTable::active_starters_wait() {
    static const char *const fn = "active_starters_wait";
    Startd *d = Startd::theStartd;
    int n = shutdownActiveCount();
    if (n <= 0) {
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", n,
             (int)SHUTDOWN_WAIT_SECONDS);
    if (shutdown_wait_timer.enable(SHUTDOWN_WAIT_SECONDS * 1000L, &shutdown_wait_event) > 0) {
        Semaphore *lock = d != nullptr ? &d->shutdownLock() : nullptr;
        if (lock != nullptr) {
            dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", fn, lock->value());
            lock->v();
        }
        // Posted by the timer, or once the last active starter is done.
        if (shutdownActiveCount() > 0) shutdown_wait_event.wait();
        if (lock != nullptr) {
            dprintfx(D_LOCKING, "%s: Attempting to get shutdown lock, value = %d\n", fn, lock->value());
            lock->p();
            dprintfx(D_LOCKING, "%s: Got shutdown lock, value = %d\n", fn, lock->value());
        }
        shutdown_wait_timer.cancel();
    }
    n = shutdownActiveCount();
    if (n <= 0)
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    else
        dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", n);
}
