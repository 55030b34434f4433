// Child processes.
//
// A Process object stands for one child. Its owner fills the start
// description (or lets spawn/open fill it) and starts the child once; the
// library reaps the child and then, in the reaping thread, stores the wait
// status, calls terminated() and posts the description's event. Who reaps:
//   - in a process that runs the single-threaded dispatcher (SingleThread,
//     cvapi/process/SingleThread.h), the dispatcher, which watches every
//     child's pidfd;
//   - otherwise the library's signal thread on SIGCHLD (the first start
//     registers the handler through the process manager).
// Only children started here are reaped (by their own pid), so code that
// waits for other children of its own is not disturbed.
//
// Every child gets a pidfd at fork; kill() signals through it, so a signal
// never reaches a process that merely reuses the pid of a reaped child.
//
// Ways to start:
//   spawnv/spawnve/spawnl   fork; in the child initialize(), set_up_fds(),
//                           execIt() (execve of path and arguments, with the
//                           description's environment when it has one, else
//                           the caller's), exec_failure() and _exit(127).
//                           A class whose child needs no code of its own
//                           (spawnSetup answers true) is started with
//                           posix_spawn instead: the child shares the
//                           caller's memory until it execs, so no page table
//                           is copied and no later write of the caller's
//                           threads copies a page; it gets the same
//                           descriptors, mask and dispositions. Should that
//                           start fail, the child is forked as above.
//   open                    fork with three pipes (fds[0] writes to the
//                           child's standard input, fds[1] and fds[2] read
//                           its standard output and error), then execv
//   fork                    fork only: answers the pid in the parent and 0
//                           in the child, which goes on in the caller's code
//                           after its own set_up_fds()
// They answer 0 (fork: the pid) when the child was started, or -1 with
// errno when no child could be made (init_failure() is called first).
//
// Handed-over descriptors: a count of -1 (and no list) hands none over: the
// child keeps the caller's 0, 1 and 2. Otherwise the n descriptors become
// the child's 0 .. n-1 in their order. Any other descriptor of the child is
// closed when it execs. The child's signal mask is cleared and SIGPIPE and
// SIGCHLD get their default action back.
//
// The object must live until it is reaped (terminated() has run), or the
// owner cancels it with forget() first (the child is then reaped
// silently). Once wait_for_child has answered 1, or the event is posted,
// the reaper is done with the object and the owner may delete it; reaped()
// alone says only that the child has ended. A reaper that has just picked a
// child from the registry keeps its object from being freed under it: the
// destructor waits for such a reaper to leave (a derived class's members
// are gone by then, so owners wait as above before deleting).
#ifndef CVAPI_THREADS_PROCESS_H
#define CVAPI_THREADS_PROCESS_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Mutex.h"

class FileDesc;
class SynchronizationEvent;

// What a child runs: replaced as a whole (the old one is freed first).
class ProcessStart {
  public:
    ProcessStart() : event(nullptr), nfds(-1), has_env(0) {}
    virtual ~ProcessStart() {}

    SynchronizationEvent *event;  // posted once the child is reaped (may be null)
    int nfds;                     // -1: no descriptors handed over
    std::vector<int> fds;         // descriptor numbers, in the child's order
    string path;
    std::vector<string> args;
    std::vector<string> env;
    int has_env;  // 1: exec with env, else with the caller's environment

    // The program's argument vector (the path alone when there are no
    // arguments) and, with has_env, its environment, each ending with a
    // null pointer: pointers into this description.
    void vectors(std::vector<char *> &argv, std::vector<char *> &envp);
};

class Process {
  public:
    Process();
    virtual ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // ---- virtual operations, in slot order
    // In the child: execve of the description. Returns only on failure.
    virtual int execIt();
    // In the parent when the fork failed.
    virtual void init_failure();
    // In the child right after the fork.
    virtual void initialize();
    // In the child when execIt returned.
    virtual void exec_failure();
    // In the reaping thread once the child has ended.
    virtual void terminated();
    // In the child right after the fork, before initialize: the signals
    // that stay blocked into the program (the default: none). A signal sent
    // meanwhile waits until the program unblocks it.
    virtual void childSignalMask(sigset_t &mask);

    // What a child started without running code of its own may be given
    // besides its descriptors and signals.
    struct SpawnSetup {
        bool new_session = false;  // a session (and process group) of its own
        bool real_ids = false;     // the caller's real user and group as effective ones
    };
    // True when the child needs nothing but `setup` (and its descriptors
    // and signals) before it execs: initialize() is then never called, and
    // exec_failure() only in a child that had to be forked. The default:
    // false.
    virtual bool spawnSetup(SpawnSetup &setup);

    // -1 until started.
    pid_t pid() const { return _pid; }
    // The wait status (valid once reaped).
    int status() const { return _status; }
    // The resources the child and the children it waited for used (valid
    // once reaped).
    const struct rusage &usage() const { return _usage; }
    int reaped() const;
    // The description (owned); setStart frees the previous one.
    ProcessStart *start() const { return _start; }
    void setStart(ProcessStart *d);

    int spawnv(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path, char *const argv[]);
    int spawnve(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path, char *const argv[],
                char *const envp[]);
    // Arguments up to a null pointer.
    int spawnl(SynchronizationEvent *event, int nfds, FileDesc **fds, const char *path, const char *arg0,
               ...);
    int open(SynchronizationEvent *event, FileDesc *fds[3], const char *path, char *const argv[]);
    // Uses the event and descriptors given, keeping the rest of the
    // description.
    pid_t fork(SynchronizationEvent *event, int nfds, FileDesc **fds);
    // In the child: the description's descriptors become 0 .. n-1.
    int set_up_fds();

    // Sends `sig` to the child through its pidfd: 0, or -1 (ESRCH once the
    // child is reaped or was never started).
    int kill(int sig);
    // Sends `sig` to the child's process group (the child's pid) while the
    // child is not reaped: 0, or -1 (ESRCH after the reap).
    int killGroup(int sig);
    // 1 while the child leads its own process group (and is not reaped).
    int leadsGroup();
    // Blocks until the child is reaped and the reaping thread is done with
    // the object (terminated() has returned, the event is posted), at most
    // `ms` (negative: no bound): 1 then. Not for the dispatcher's own thread.
    int wait_for_child(long ms);
    // The owner no longer wants terminated(): the child is reaped
    // silently. Call before deleting a running child's object.
    void forget();

    // ---- the reapers
    // SIGCHLD handler of threaded processes: reaps the children that ended.
    static void handle(int sig);
    // Reaps this child when it has ended (no wait): 1 when it was reaped now.
    int reap_if_ended();
    // reap_if_ended of `p` when it is still a live child of the registry
    // (a callback may have deleted it meanwhile).
    static int reap_if_live(Process *p);
    // The pidfds of the children not reaped yet, for the dispatcher.
    static void live_children(std::vector<int> &pidfds, std::vector<Process *> &procs);
    // Set by the dispatcher: it reaps, SIGCHLD only wakes it.
    static void set_dispatched(void (*wake)());

  protected:
    int start_child(int mode);
    // posix_spawn of the description; 0 or an errno.
    int spawn_child(const SpawnSetup &setup, pid_t *pid);
    // reap_if_ended for a caller that has pinned the object.
    int reap_pinned();
    void finish(int status, const struct rusage &usage);

    pid_t _pid;
    int _pidfd;
    int _status;
    struct rusage _usage;
    int _reaped;
    int _forgotten;
    ProcessStart *_start;
    Mutex _mutex;
    Condition _condition;
};

#endif
