/*
 * Runs one daemon of the master, from its settings to its end. validate() loads the settings and
 * checks that the program can be run; startDaemonThread() puts startDaemon() on a thread of its
 * own, which hands the outcome of runDaemon() to endDaemon(), where the master may be told to shut
 * down. runDaemon() repeats spawn, wait and restart until a stop, a failed spawn or too many
 * deaths, and holds the semaphore lock except while it waits or pauses. An object is counted by
 * get_ref() and rel_ref(), and deletes itself when rel_ref() brings the count to zero.
 */
#include "master/DaemonProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"

const char *const gsmonitorName = "Corv_GSmonitor";

// The reference count starts at 0: whoever creates the object holds no reference until it calls
// get_ref().
DaemonProcess::DaemonProcess()
    : coreDir(""), refCount(0), restartLimit(0), keepRunning(1), restartCount(0), debug(0) {
    // Nobody waits for a daemon that never ran.
    terminationEvent.do_post(0);
}

DaemonProcess::~DaemonProcess() {}

void DaemonProcess::initialize() {
    // The daemon reads nothing from the master's input.
    int fd = ::open("/dev/null", O_RDONLY);
    // If descriptor 0 was closed beforehand, open() returns 0 itself: the input is then in place
    // and closing fd would undo it. Otherwise the spare descriptor is closed so that the daemon
    // does not inherit it.
    if (fd >= 0 && fd != 0) {
        dup2(fd, 0);
        close(fd);
    }
}

void DaemonProcess::exec_failure() {
    char line[512];
    int n =
        snprintf(line, sizeof line, "Error: exec of %s process failed, errno = %d.\n", name.chars(), errno);
    if (n > 0 && write(2, line, static_cast<size_t>(n)) < 0) {
        // Nothing more can be said.
    }
}

int DaemonProcess::get_ref(const char *) {
    refLock.lock();
    // The new count is copied under the lock, so the number logged and returned belongs to this
    // call even when other threads count at the same time.
    int n = ++refCount;
    refLock.unlock();
    dprintfx(D_LOCKING, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__, name.chars(), n);
    return n;
}

int DaemonProcess::rel_ref(const char *) {
    // The name is taken while this reference holds the object: once the
    // count is down, another holder may drop the last one and delete it.
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    const string who = trace ? name : string();
    refLock.lock();
    int n = --refCount;
    refLock.unlock();
    if (n < 0) abort();  // more references dropped than taken
    if (trace)
        dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, who.chars(),
                 n);
    // The mutex is a member, so it must be unlocked before the object goes. The result is a local
    // copy and can still be returned, but a caller that receives 0 must not touch the object
    // again.
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref() {
    refLock.lock();
    int n = refCount;
    refLock.unlock();
    return n;
}

// A negative which leaves program and logFile empty, and a negative core_keyword leaves coreDir
// empty. Without a master the restart limit is 0, so the first death already exceeds it.
void DaemonProcess::commonParms(int which, const char *daemon_name, int core_keyword) {
    Master *m = Master::theMaster;
    commDir = m ? m->commDirectory() : "";
    restartLimit = m ? m->restartsPerHour() : 0;
    // The name never changes once set: the watching thread names its lock
    // by it without holding the lock.
    if (name.empty()) name = daemon_name;
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    const CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    program = ls && which >= 0 ? ls->daemon(CvDaemon(which)).program : string();
    logFile = ls && which >= 0 ? ls->daemon(CvDaemon(which)).log_file : string();
    // No core directory unless one is configured: no dumps in a shared /tmp.
    coreDir = cl && core_keyword >= 0 ? cl->get_string(CvKeyword(core_keyword)) : "";
}

void DaemonProcess::configParms() { commonParms(-1, "", -1); }

void CMProcess::configParms() { commonParms(CV_NEGOTIATOR, cmName, KW_NEGOTIATOR_COREDUMP_DIR); }

void ScheddProcess::configParms() { commonParms(CV_SCHEDD, scheddName, KW_SCHEDD_COREDUMP_DIR); }

void StartdProcess::configParms() {
    commonParms(CV_STARTD, startdName, KW_STARTD_COREDUMP_DIR);
    debug = Master::theMaster ? Master::theMaster->startdDebug() : 0;
}

void KbddProcess::configParms() { commonParms(CV_KBDD, kbddName, KW_KBDD_COREDUMP_DIR); }

void StarterProcess::configParms() { commonParms(CV_STARTER, starterName, KW_STARTD_COREDUMP_DIR); }

// There are no settings to look up, so program stays empty and baseValidate() stops at its first
// check.
void GSmonitorProcess::configParms() { commonParms(-1, gsmonitorName, -1); }

// Settings are loaded anew through the virtual configParms() before the checks, so each subclass
// is checked against its own program and log. The first check that fails is logged and ends the
// validation.
int DaemonProcess::baseValidate() {
    configParms();
    if (program.empty()) {
        master_error_log(MASTER_ERR_STARTUP, "%s not specified in config file.", name.chars());
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.chars());
        return -1;
    }
    int rc = cv_accessx(program.chars(), 1, 0);
    if (rc != 0) {
        // errno is saved first, because the logging calls below may change it before it is
        // printed.
        int err = errno;
        master_error_log(MASTER_ERR_STARTUP, "%s=%s: cannot execute.", name.chars(), program.chars());
        dprintfx(D_ALWAYS, "%s=%s: cannot execute. accessx rc = %d, errno = %d\n", name.chars(),
                 program.chars(), rc, err);
        return -1;
    }
    if (logFile.empty()) {
        master_error_log(MASTER_ERR_STARTUP, "%s log not specified in config file.", name.chars());
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", name.chars());
        return -1;
    }
    return 1;
}

int DaemonProcess::validate() { return baseValidate(); }

int StartdProcess::validate() {
    int rc = baseValidate();
    if (rc != 1) return rc;
    // The starter is only a carrier for the check. It never takes a reference or runs a thread, so
    // it is deleted directly and not through rel_ref().
    StarterProcess *starter = new StarterProcess;
    rc = starter->validate();
    delete starter;
    return rc;
}

int GSmonitorProcess::validate() {
    int rc = baseValidate();
    // Turns the expected failure for want of a program into 0, which callers can tell from the -1
    // of a daemon that is set up wrongly.
    return rc == -1 ? 0 : rc;
}

std::vector<string> DaemonProcess::arguments() {
    std::vector<string> a = {name, "-f", "-c", commDir};
    if (!coreDir.empty()) {
        a.push_back("-C");
        a.push_back(coreDir);
    }
    return a;
}

std::vector<string> StartdProcess::arguments() {
    std::vector<string> a = {name, "-f"};
    if (debug) a.push_back("-d");
    if (!coreDir.empty()) {
        a.push_back("-C");
        a.push_back(coreDir);
    }
    a.push_back("-c");
    a.push_back(commDir);
    return a;
}

int DaemonProcess::spawn() {
    std::vector<string> args = arguments();
    std::vector<char *> argv;
    // argv points into the strings of args, hence the loop by reference; args must stay unchanged
    // until spawnv() returns. The closing null pointer marks the end of the list for execv.
    for (string &s : args) argv.push_back(const_cast<char *>(s.chars()));
    argv.push_back(nullptr);
    return spawnv(&terminationEvent, -1, nullptr, program.chars(), argv.data());
}

DaemonProcess *DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
        case Master::CM_SLOT:
            return new CMProcess;
        case Master::SCHEDD_SLOT:
            return new ScheddProcess;
        case Master::STARTD_SLOT:
            return new StartdProcess;
        case Master::KBDD_SLOT:
            return new KbddProcess;
        case Master::GSMONITOR_SLOT:
            return new GSmonitorProcess;
        default:
            return nullptr;
    }
}

// With a divisor of 1, count 2 gives 250 ms, 3 gives 500, 7 gives 8000, and 8 reaches 16000, which
// is cut to 10000. The loop ends once ms has reached 10000, so a large count cannot overflow it.
long restartPauseMs(int restartCount) {
    if (restartCount <= 1) return 0;
    long ms = 250;
    for (int i = 2; i < restartCount && ms < 10000; ++i) ms *= 2;
    if (ms > 10000) ms = 10000;
    const long divisor = Timer::test_divisor();
    return divisor > 1 ? ms / divisor : ms;
}

void DaemonProcess::startDaemonThread() {
    Master *m = Master::theMaster;
    if (m && m->noDaemons()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program.chars());
        return;
    }
    // The reference is taken before the thread exists, so that the object cannot vanish before the
    // thread first uses it. startDaemon() gives it back; if no thread starts, it is given back
    // here.
    get_ref();
    int rc = Thread::start(&DaemonProcess::startDaemon, this, 0, name.chars());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name.chars(), rc);
        rel_ref();
        // _exit() does not flush stdio, so buffered output is written out first.
        fflush(nullptr);
        ::_exit(1);
    }
}

void DaemonProcess::startDaemon(void *self) {
    DaemonProcess *d = static_cast<DaemonProcess *>(self);
    DaemonTermRC rc = d->runDaemon();
    if (rc == EXCEEDED && Master::theMaster) {
        SemaphoreConfig &cfg = SemaphoreConfig::instance();
        CV_READ_LOCK(cfg, SemaphoreConfig::name());
        Master::theMaster->mail_exceeded_restarts_per_hour(d->name.chars());
        CV_UNLOCK(cfg, SemaphoreConfig::name());
    }
    // endDaemon() still needs the object, so the thread's reference is dropped last; that may
    // delete it.
    d->endDaemon(rc);
    d->rel_ref();
}

DaemonProcess::DaemonTermRC DaemonProcess::runDaemon() {
    static const char *const fn = "DaemonTermRC DaemonProcess::runDaemon()";
    dprintfx(D_FULLDEBUG, "Entering %s\n", fn);
    Master *m = Master::theMaster;
    const string host = m ? m->machineName() : string();
    DaemonTermRC result = STOPPED;
    // Each pass of the loop begins with this lock held, and each break leaves with it held, so the
    // single unlock after the loop serves all ways out.
    CV_WRITE_LOCK(lock, name.chars());
    for (;;) {
        if (!keepRunning) {
            terminationEvent.lock();
            if (!terminationEvent.posted()) terminationEvent.do_post(0);
            terminationEvent.unlock();
            result = STOPPED;
            break;
        }
        // Waiters see only this process's end.
        terminationEvent.lock();
        // Anyone still waiting for an earlier end is let go before the reset. Without the reset,
        // the event left posted by the constructor or by the last death would make the wait below
        // return at once.
        if (!terminationEvent.posted()) terminationEvent.do_post(0);
        terminationEvent.reset();
        terminationEvent.unlock();
        // The master runs with root's effective id (its root check), which
        // its daemons start with.
        int rc = spawn();
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name.chars());
            // The event was just reset and no process exists to post it, so it is posted here;
            // otherwise waiters would hang.
            terminationEvent.lock();
            if (!terminationEvent.posted()) terminationEvent.do_post(0);
            terminationEvent.unlock();
            result = SPAWN_FAILED;
            break;
        }
        const int started = pid();
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name.chars(), started);
        master_error_log(MASTER_ERR_INFO, "Started %s, pid and pgroup = %d", name.chars(), started);
        // A reconciliation may take the settings anew while the daemon runs:
        // the obituary tells of the program that ran.
        const string ran_name = name, ran_program = program, ran_log = logFile;
        CV_UNLOCK(lock, ran_name.chars());
        terminationEvent.wait();
        const int st = status();
        // This is tested before restartCount is raised, so a first death finds 0 and is reported,
        // while a second one not yet forgiven is only logged. The configuration lock is taken
        // while the daemon's own lock is free, so the two are not nested here.
        if (keepRunning && !(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) && restartCount == 0 && m) {
            SemaphoreConfig &cfg = SemaphoreConfig::instance();
            CV_READ_LOCK(cfg, SemaphoreConfig::name());
            m->obituary(st, ran_name, ran_program, ran_log);
            CV_UNLOCK(cfg, SemaphoreConfig::name());
        }
        CV_WRITE_LOCK(lock, name.chars());
        // A stop may have come during the wait. Such an end is wanted, so it is not counted as a
        // death.
        if (!keepRunning) {
            result = STOPPED;
            break;
        }
        // The low seven bits of a wait status hold the signal and the next byte the exit code:
        // 0x0300 is an exit with status 3, and 11 is a death by signal 11.
        if (st & 0x7f)
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
                     name.chars(), host.chars(), st & 0x7f);
        else
            dprintfx(D_ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name.chars(), program.chars(), host.chars(), (st >> 8) & 0xff);
        master_error_log(MASTER_ERR_DIED, "The %s (process %d) died.", name.chars(), started);
        // With a limit of 3 and nothing forgiven meanwhile, deaths one to three are followed by a
        // restart and the fourth ends the loop.
        if (++restartCount > restartLimit) {
            result = EXCEEDED;
            break;
        }
        const long pause = restartPauseMs(restartCount);
        if (pause > 0) {
            dprintfx(
                D_ALWAYS,
                "%s: %d deaths not yet forgiven (RESTARTS_PER_HOUR = %d): it is started again in %ld ms.\n",
                name.chars(), restartCount, restartLimit, pause);
            // The lock is free meanwhile, so that a stop is not held up: it
            // ends the pause.
            CV_UNLOCK(lock, name.chars());
            const int released = Thread::releaseControlForBlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
            for (;;) {
                CV_WRITE_LOCK(lock, name.chars());
                const int go_on = keepRunning;
                CV_UNLOCK(lock, name.chars());
                const auto now = std::chrono::steady_clock::now();
                if (!go_on || now >= until) break;
                // Sleeping at most 50 ms at a time lets a cleared keepRunning be noticed soon,
                // even in a pause of 10 s. The top of the outer loop then turns it into STOPPED.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    until - now, std::chrono::milliseconds(50)));
            }
            Thread::regainControlAfterBlock(released);
            CV_WRITE_LOCK(lock, name.chars());
        }
    }
    CV_UNLOCK(lock, name.chars());
    dprintfx(D_FULLDEBUG, "Leaving %s\n", fn);
    return result;
}

// Runs on the watching thread. A wanted stop leaves the master up; a failed spawn or too many
// deaths bring it down.
void DaemonProcess::endDaemon(DaemonTermRC rc) {
    if (rc != STOPPED && Master::theMaster) Master::theMaster->sigShutdown(1);
}

// Too many deaths of this daemon do not end the master; only a failed spawn does.
void GSmonitorProcess::endDaemon(DaemonTermRC rc) {
    if (rc == SPAWN_FAILED && Master::theMaster) Master::theMaster->sigShutdown(1);
}
