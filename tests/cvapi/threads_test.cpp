// Thread: starting and counting, per-thread records, the control, the
// signal thread and the child-process manager's hooks.
//
// Only threads made by Thread::start run in this program, so that a
// process-directed signal always reaches the signal thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include "cvapi/threads/Event.h"
#include "cvapi/threads/ProcessMgr.h"
#include "cvapi/threads/Thread.h"
#include "threads_testutil.h"

using cvtest::eventually;
using cvtest::stays_false;

namespace {

// Both messages of Thread::start begin with this text. The log tests compare whole lines, so a
// change to the function's signature can show up here.
const char *kStartName = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";

// What a test shares with a thread that runs probe_main. It lies on the test's stack, so a thread
// must be done with it before the test returns. name and transaction are not atomic and may be
// read only once number is no longer -1.
struct Probe {
    Event release;  // the thread waits on it before it ends
    std::atomic<int> number{-1};
    std::atomic<int> had_control{-1};
    std::atomic<bool> done{false};
    std::string name;
    void *transaction = nullptr;
};

void probe_main(void *p) {
    Probe *probe = static_cast<Probe *>(p);
    Thread *me = Thread::current();
    probe->name = me->name();
    probe->had_control = Thread::hasControl();
    me->set_transaction(probe);
    probe->transaction = me->transaction();
    // Stored after the other results: a test that sees the number may then read name and
    // transaction.
    probe->number = me->number();
    // Holds the thread here so that it stays counted as running until the test posts the event.
    probe->release.wait();
    probe->done = true;
}

}  // namespace

TEST(Thread, OriginThreadIsTheMainThreadsRecord) {
    ASSERT_NE(nullptr, Thread::origin_thread);
    EXPECT_EQ(Thread::origin_thread, Thread::current());
    // Number 0 belongs to the main thread; started threads get numbers from 1 up.
    EXPECT_EQ(0, Thread::current()->number());
    EXPECT_EQ(nullptr, Thread::current()->transaction());
}

TEST(Thread, StartRunsNamedNumberedThreadsAndCountsThem) {
    int before = Thread::running_count();
    Probe a, b;
    int na = Thread::start(probe_main, &a, 0, "probe a");
    int nb = Thread::start(Thread::default_attrs, probe_main, &b, 0, "probe b");
    ASSERT_GE(na, 1);
    ASSERT_GE(nb, 1);
    EXPECT_NE(na, nb);
    // start() can return before the new thread has run, so its results are polled for.
    EXPECT_TRUE(eventually([&] { return a.number.load() >= 0 && b.number.load() >= 0; }));
    EXPECT_EQ(na, a.number.load());
    EXPECT_EQ(nb, b.number.load());
    EXPECT_EQ("probe a", a.name);
    EXPECT_EQ("probe b", b.name);
    EXPECT_EQ(0, a.had_control.load());
    // The slots are per thread.
    EXPECT_EQ(&a, a.transaction);
    EXPECT_EQ(nullptr, Thread::current()->transaction());
    // Both threads still wait for their release, so the count cannot drop during this check.
    EXPECT_EQ(before + 2, Thread::running_count());
    a.release.do_post(0);
    b.release.do_post(0);
    // A thread leaves the count only after probe_main has returned, so done is set by then and the
    // probes are no longer in use.
    EXPECT_TRUE(eventually([&] { return Thread::running_count() == before; }));
    EXPECT_TRUE(a.done && b.done);
}

TEST(Thread, StartLogsTheNewThreadOnlyUnderDThread) {
    for (dflags_t flags : {D_ALWAYS, D_ALWAYS | D_THREAD}) {
        cvtest::LogCapture log(flags);
        int before = Thread::running_count();
        Probe p;
        ASSERT_GE(Thread::start(probe_main, &p, 0, "logged"), 1);
        // The count in the message already includes the new thread, hence before + 1.
        std::string line = std::string(kStartName) +
                           ": Allocated new thread, running thread count = " + std::to_string(before + 1) +
                           "\n";
        if (flags & D_THREAD)
            EXPECT_EQ(line, log.text());
        else
            EXPECT_EQ("", log.text());
        p.release.do_post(0);
        // The probe ends with this round and the next round reads the count afresh, so the thread
        // must be gone first.
        EXPECT_TRUE(eventually([&] { return Thread::running_count() == before; }));
    }
}

TEST(Thread, FailedStartAnswersNegativeErrnoAndLogsTheReason) {
    cvtest::LogCapture log(D_ALWAYS);
    int before = Thread::running_count();
    ThreadAttrs attrs;
    attrs.stack_size = 1;  // below the system's minimum
    Probe p;
    int rc = Thread::start(attrs, probe_main, &p, 0, "never");
    // The error comes back negated, so it cannot be taken for a thread number, which is at least
    // 1. The failed thread is not counted either.
    EXPECT_EQ(-EINVAL, rc);
    EXPECT_EQ(before, Thread::running_count());
    EXPECT_EQ(std::string(kStartName) + ": Unable to allocate thread, running thread count = " +
                  std::to_string(before) + ".  Reason is " + strerror(EINVAL) + "\n",
              log.text());
}

TEST(ThreadControl, StartWithControlHoldsItUntilTheThreadEnds) {
    Probe p;
    ASSERT_GE(Thread::start(probe_main, &p, Thread::START_WITH_CONTROL, "controller"), 1);
    EXPECT_TRUE(eventually([&] { return p.number.load() >= 0; }));
    // The thread already has the control when its function begins; probe_main never asks for it.
    EXPECT_EQ(1, p.had_control.load());
    // probe_main's wait gave the control up; after the thread ends it is free.
    p.release.do_post(0);
    EXPECT_TRUE(eventually([&] { return p.done.load(); }));
    // gainControl() answers 1 when it took the control and 0 when the caller had it already, and
    // loseControl() answers in the same way. The calls do not nest: one loseControl() undoes both
    // gains.
    EXPECT_EQ(1, Thread::gainControl());
    EXPECT_EQ(0, Thread::gainControl());  // held already
    EXPECT_EQ(1, Thread::hasControl());
    EXPECT_EQ(1, Thread::loseControl());
    EXPECT_EQ(0, Thread::loseControl());
}

TEST(ThreadControl, HoldersAreMutuallyExclusive) {
    struct Shared {
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        std::atomic<int> finished{0};
        long counter = 0;  // guarded by the control only
    } shared;
    // The thread function must convert to a plain function pointer, so the lambda captures
    // nothing. It can still use kRounds because that is a constant with a constant initializer.
    const int kThreads = 4, kRounds = 2000;
    for (int i = 0; i < kThreads; i++)
        ASSERT_GE(Thread::start(
                      [](void *p) {
                          Shared *s = static_cast<Shared *>(p);
                          for (int r = 0; r < kRounds; r++) {
                              Thread::gainControl();
                              // fetch_add() returns the value before the addition; anything but 0
                              // means another thread is between its gain and its loss of the
                              // control.
                              if (s->inside.fetch_add(1) != 0) s->overlap = true;
                              // A plain long on purpose: if two holders overlapped, updates could
                              // be lost and the total could fall short of 4 * 2000 = 8000.
                              s->counter++;
                              s->inside--;
                              Thread::loseControl();
                          }
                          s->finished++;
                      },
                      &shared, 0, "contender"),
                  1);
    EXPECT_TRUE(eventually([&] { return shared.finished.load() == kThreads; }, 20000));
    EXPECT_FALSE(shared.overlap.load());
    Thread::gainControl();
    EXPECT_EQ(long(kThreads) * kRounds, shared.counter);
    Thread::loseControl();
}

TEST(ThreadControl, WaitingThreadGetsTheControlWhenItIsGivenUp) {
    // Taken before the waiter starts, so the waiter can reach stage 1 but must block before stage
    // 2.
    Thread::gainControl();
    struct Arg {
        std::atomic<int> stage{0};
    } arg;
    ASSERT_GE(Thread::start(
                  [](void *a) {
                      Arg *arg = static_cast<Arg *>(a);
                      arg->stage = 1;
                      Thread::gainControl();
                      arg->stage = 2;
                  },
                  &arg, 0, "waiter"),
              1);
    EXPECT_TRUE(eventually([&] { return arg.stage.load() == 1; }));
    EXPECT_TRUE(stays_false([&] { return arg.stage.load() == 2; }));
    EXPECT_EQ(0, Thread::synchronize());
    EXPECT_EQ(1, Thread::hasControl());  // synchronize keeps the caller's state
    Thread::loseControl();
    // Stage 2 is also the thread's last use of arg, which lies on this stack.
    EXPECT_TRUE(eventually([&] { return arg.stage.load() == 2; }));
}

namespace {

// A handler receives only the signal number, so it reports through globals. They are atomic
// because the signal thread writes them while a test reads them.
std::atomic<int> g_usr1_count{0};
std::atomic<bool> g_usr1_in_signal_thread{false};
std::atomic<int> g_child_signals{0};
std::atomic<int> g_broken_pipe{-1};  // write end of a pipe without reader

void on_usr1(int sig) {
    g_usr1_in_signal_thread = std::string(Thread::current()->name()) == "signal thread";
    // A handler's write to a closed connection raises SIGPIPE in the signal
    // thread itself; the daemon must survive it.
    if (g_broken_pipe.load() >= 0) {
        ssize_t rc = write(g_broken_pipe.load(), "x", 1);
        (void)rc;
    }
    // Counted last: once a test sees the new count, the thread flag is set and the write to the
    // pipe is over.
    if (sig == SIGUSR1) g_usr1_count++;
}

void on_child(int sig) {
    if (sig == SIGCHLD) g_child_signals++;
}

}  // namespace

TEST(ThreadSignals, RegisteredHandlerRunsInTheSignalThread) {
    EXPECT_EQ(-1, Thread::register_signal_handler(SIGSEGV, on_usr1));  // not a managed signal
    ASSERT_EQ(0, Thread::register_signal_handler(SIGUSR1, on_usr1));
    // This thread now blocks the managed signals.
    sigset_t mask;
    // With a null set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGUSR1));
    // Only SIGUSR1 was registered, yet SIGTERM is blocked too: the first registration blocks the
    // whole managed set.
    EXPECT_TRUE(sigismember(&mask, SIGTERM));

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Without a reader, a write to the other end raises SIGPIPE.
    close(fds[0]);
    g_broken_pipe = fds[1];
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(eventually([] { return g_usr1_count.load() == 1; }));
    EXPECT_TRUE(g_usr1_in_signal_thread.load());
    // A second round shows that the signal thread outlived the SIGPIPE of the first.
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(eventually([] { return g_usr1_count.load() == 2; }));
    // The handler must stop using the descriptor before it is closed, since its number can be
    // given out again.
    g_broken_pipe = -1;
    close(fds[1]);
}

TEST(ThreadSignals, ManagedSignalWithoutHandlerKeepsItsUsualEffect) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a forked child";
#endif
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // fork() carries over only the calling thread, so the child has no signal thread until the
    // registration makes one. The child leaves through _exit() and so does not run the parent's
    // exit handlers.
    if (child == 0) {
        // A fresh signal thread in the child; SIGTERM has no handler.
        if (Thread::register_signal_handler(SIGUSR2, on_usr1) != 0) _exit(2);
        kill(getpid(), SIGTERM);
        // Waits up to 500 * 10 ms = 5 seconds for the signal to end the process.
        for (int i = 0; i < 500; i++) usleep(10000);
        _exit(3);  // still alive: the signal was swallowed
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(ThreadSignals, UnblockSignalsClearsTheMaskForExec) {
    // Makes sure the signals are blocked in this thread even when this test runs alone.
    ASSERT_EQ(0, Thread::register_signal_handler(SIGUSR1, on_usr1));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A signal mask is inherited across fork and exec, so a program started from here would
        // otherwise begin with SIGTERM blocked.
        Thread::unblock_signals();
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        _exit(sigismember(&mask, SIGTERM) || sigismember(&mask, SIGCHLD) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ProcessMgr, InitRegistersTheChildHandlerOnce) {
    ProcessMgr mgr;
    EXPECT_EQ(0, mgr.initialized());
    ProcessMgr::set_child_handler(on_child);
    // The first init() answers 1 and later ones 0.
    EXPECT_EQ(1, mgr.init());
    EXPECT_EQ(0, mgr.init());
    mgr.lock();  // lock() runs init(): nothing more
    EXPECT_EQ(1, mgr.initialized());
    EXPECT_EQ(0, mgr.initial_code());

    int before = g_child_signals.load();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    EXPECT_TRUE(eventually([&] { return g_child_signals.load() > before; }));
    int status = 0;
    // on_child only counts and does not reap, so the child's status is still there to collect.
    EXPECT_EQ(child, waitpid(child, &status, 0));
    // The hook is static and outlives mgr, so it is cleared for whatever runs next.
    ProcessMgr::set_child_handler(nullptr);
}
