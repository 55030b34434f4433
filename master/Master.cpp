/*
 * Runs the master process of a machine: it checks the environment and configuration, opens the
 * listeners, starts the daemons wanted here and stops or reconfigures them on signals and
 * commands. config runs init_params and then the start-up report, and startThreads waits for both
 * listeners before moveDaemons compares the wanted slots with _daemons and starts, signals or
 * stops each one. Most failed checks return no error but call sigShutdown, which keeps the first
 * status and leaves the work to a thread that ends in shutdown. Locks are taken in the order
 * _shuttingDownLock, _daemonListLock, then a daemon's own lock. Waiting for a daemon to end
 * happens with none of them held.
 */
#include "master/Master.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>
#include <vector>

#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/LogTail.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "master/DaemonProcess.h"
#include "master/FileSystemMonitor.h"
#include "master/MasterCommands.h"
#include "cvapi/process/MachineQueue.h"

// Set by -q. It keeps write_to_stderr from printing the version and CentralManager lines; errors
// are still printed.
int quietmode = 0;
// Decides in write_to_stderr whether a waiting parent is released through the start-up pipe.
int Master::background = 1;
// Set by the constructor and cleared by the destructor, so code that runs from a timer must test
// it for null, as RestartTimer does.
Master *Master::theMaster = nullptr;

namespace {

const char *const kShutdownLock = "shutting_down_lock";
const char *const kDaemonListLock = "daemon_list_lock";
const char *const kDefaultPath = "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
// How long a stopping master waits for the checkpoint helpers it ended to
// be reported.
const long kHelperReportWaitMs = 10000;

// The writing end of the pipe the waiting parent reads (-1: none).
int g_startup_fd = -1;
// 1 in the thread that holds "shutting_down_lock" for reading (a
// reconciliation): exit() must not wait for the lock it holds.
thread_local int t_shutdown_read_held = 0;
// 1 in the main thread until start-up is over: a shutdown begun there (a
// failed check, a refused daemon) starts its thread once start-up is done,
// so the later checks still log and nothing of the start-up (printers,
// listeners) is torn down under the main thread's feet.
thread_local int t_defer_shutdown = 0;
// Set by sigShutdown when the flag above is 1 and read by startThreads. Both flags are per thread,
// so a shutdown asked for by a signal or command thread during start-up is not held back.
thread_local int t_shutdown_deferred = 0;

// Null until a configuration is installed, and so is the result of local() below. Callers must
// test the result or fall back to a default.
const CvCluster *cluster() { return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr; }

const CvLocalSettings *local() {
    return CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
}

// The part after the last slash: "/usr/bin/prog" gives "prog", "prog" stays as it is, and a null
// path or one that ends in a slash gives an empty string.
string base_of(const char *path) {
    const char *slash = path ? strrchr(path, '/') : nullptr;
    return string(slash ? slash + 1 : (path ? path : ""));
}

// Runs `path` with the one argument `arg` (no shell) and waits for it: its
// wait status, or -1 when it could not be started.
int run_and_wait(const char *path, const char *arg) {
    Process p;
    string argv0 = base_of(path);
    // argv0 is a named string because the array keeps a pointer into it, which must stay valid
    // until spawnv has used it.
    char *argv[3] = {const_cast<char *>(argv0.chars()), const_cast<char *>(arg), nullptr};
    if (p.spawnv(nullptr, -1, nullptr, path, argv) != 0) return -1;
    p.wait_for_child(-1);
    return p.status();
}

// Several callers use the result as a format, so a catalogue text must take the same arguments,
// with the same types, as its default.
const char *msg(int set, int number, const char *dflt) {
    return MsgCatalog::process().text(set, number, dflt);
}

}  // namespace

// The message is formatted first and then handed over as a plain argument, so a percent sign that
// came in with a path or name is not read as a conversion a second time.
void master_error_log(unsigned id, const char *fmt, ...) {
    string text;
    va_list ap;
    va_start(ap, fmt);
    text.vsprintf(fmt, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "ERRLOG 0x%08X: %s\n", id, text.chars());
}

// Each tick forgives one restart per daemon. With a limit of 4 restarts per hour the interval is
// 900000 ms, so a count drops by one every quarter of an hour.
void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

// ------------------------------------------------------------ construction

Master::Master(int kind)
    : CvNetProcess(kind),
      _cmState(CM_STATE_NONE),
      _cmTimeout(0),
      _cmHeartbeat(0),
      _reconfigCount(0),
      _daemons(SLOTS, nullptr),
      _restartDecrementInterval(0),
      _machineAuthenticate(0),
      _versionAll(0),
      _terminalLog(0),
      _noDaemons(0),
      _publishObituaries(0),
      _restartsPerHour(0),
      _startdDebug(0),
      _obituaryLines(0),
      _portsBusy(0),
      _restarted(0),
      _savelogMailArmed(1),
      _saveLogs(0),
      _localQueues{nullptr, nullptr, nullptr},
      _fsMonitorTimer(nullptr),
      _cmrIndex(0),
      _cmrCurrent(0),
      _cmStateTime(0),
      _cmFlags(0),
      _cmrHeartbeatMode(0),
      _cmrTimerInterval(0),
      _publicScheddIndex(-1),
      _listeningCount(nullptr),
      _shuttingDown(0),
      _exitCode(0),
      _report_pending(1),
      _startup_errors_seen(0),
      _listener_failed(0) {
    theMaster = this;
}

Master::~Master() {
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    for (DaemonProcess *&d : _daemons)
        if (d) {
            // Gives back the reference that the slot has held since startStopReconfig filled it.
            d->rel_ref();
            d = nullptr;
        }
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
    _cmrTimer.update_interval(0);
    _scheddHostTimer.update_interval(0);
    delete _fsMonitorTimer;
    for (MachineQueue *&q : _localQueues)
        if (q) {
            q->rel_ref("Master");
            q = nullptr;
        }
    for (auto &p : _peerQueues) p.second->rel_ref("Master");
    _peerQueues.clear();
    delete _listeningCount;
    // Cleared only while it still points here, so the end of one object does not wipe the pointer
    // of another built after it.
    if (theMaster == this) theMaster = nullptr;
}

// ------------------------------------------------------------ program entry

int Master::waitForStartup(pid_t child, int fd) {
    // Runs in the parent. One byte means the child has finished its report. End of file means that
    // no writing end is open any more, so the parent must have closed its own copy or this read
    // would never end. The child's wait status then becomes the parent's: exit 3 gives 3, and
    // death by signal 9 gives 128 + 9 = 137.
    char c = 0;
    ssize_t n;
    do {
        n = read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return 0;  // the report is done; the master runs on
    // The master ended before it was ready: its own status.
    int st = 0;
    // An interrupted wait is repeated. Any other failure leaves no status to pass on, so the
    // answer is 1.
    while (waitpid(child, &st, 0) < 0)
        if (errno != EINTR) return 1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

void Master::setStartupPipe(int fd) { g_startup_fd = fd; }

void Master::freeParent() {
    if (g_startup_fd < 0) return;
    // A master already shutting down lets the parent give its status.
    if (isShuttingDown()) return;
    char c = 1;
    // Repeated only when a signal interrupted the write. Any other failure ends the loop, and the
    // pipe is closed all the same.
    while (write(g_startup_fd, &c, 1) < 0 && errno == EINTR) {
    }
    // The pipe is closed and marked as gone, so a later call returns at the top and the parent
    // gets the byte at most once.
    close(g_startup_fd);
    g_startup_fd = -1;
}

int Master::main(int argc, char **argv) {
    // Root as either the real or the effective user is enough. A set-user-id start passes here on
    // its effective id and is examined by checkEnvironment below.
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "The %s binary must be owned by root and have its set-user-id bit set.\n", masterName);
        master_error_log(MASTER_ERR_STARTUP, "%s owner must be root, and set-user-id bit set. Exiting.",
                         argc > 0 && argv[0] ? argv[0] : masterName);
        fflush(nullptr);
        ::_exit(1);
    }
    // Comes before the frame reads its options or configuration, so that none of it is taken from
    // the caller's environment.
    if (getuid() != 0) checkEnvironment();
    // Set before the frame runs because the checks in init_params already call sigShutdown.
    // startThreads must clear it in this same thread, since the flag exists once per thread.
    t_defer_shutdown = 1;
    CvNetProcess::main(argc, argv);
    // The frame's loop returns once the shutdown has stopped the listeners;
    // the process ends in Master::shutdown, with the master's status, after
    // the daemons have been stopped (or in the new program of a restart).
    for (;;) pause();
}

// A set-user-id start by another user: nothing of the caller's environment
// counts (configuration, PATH, loader and shell variables, machine name);
// the system configuration is read, and only an administrator may go on.
void Master::checkEnvironment() {
    // The real user id still names the person who ran the command; it must be read before
    // setuid(0) below replaces it.
    uid_t caller = getuid();
    clearenv();
    setenv("PATH", kDefaultPath, 1);
    if (!_config) _config = allocateConfig();
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    string why;
    if (!pc || pc->read(nullptr, &why, nullptr, 1) != 0)
        refuseStart("the configuration %s was not read: %s", CvConfigTree::default_config_path(),
                    why.chars());
    // A user id without a password entry leaves `user` empty, and an empty name matches no
    // administrator, so such a caller is refused.
    struct passwd *pw = getpwuid(caller);
    string user = pw ? pw->pw_name : "";
    int admin = 0;
    const CvCluster *cl = cluster();
    if (cl)
        for (const string &a : cl->administrators())
            if (!user.empty() && a == user) admin = 1;
    if (!admin)
        refuseStart(
            "the user %s (uid %d) is not a Corvane administrator (CORV_ADMIN); only root or an administrator "
            "may start %s",
            user.empty() ? "?" : user.chars(), static_cast<int>(caller), masterName);
    // The daemons run with root's ids, not the caller's.
    if (setuid(0) != 0) refuseStart("cannot take root's user id: %s", strerror(errno));
}

// ------------------------------------------------------------ options

const char *Master::ownOptions() { return "Vdnqrt"; }

// The version question (-V) runs nothing and holds nothing: it is asked
// of machines whose master runs (cvctl version), so it takes no lock.
const char *Master::instanceLockName() { return _versionAll ? nullptr : CvNetProcess::instanceLockName(); }

// V, n, r and t are counted and the others are plain flags. The tests on the counters here only
// ask for non-zero, so repeating an option changes nothing. -1 tells the frame that the letter is
// not one of ours.
int Master::handleOption(char letter, const char *) {
    switch (letter) {
        case 'V':
            ++_versionAll;
            return 0;
        case 'd':
            _startdDebug = 1;
            return 0;
        case 'n':
            ++_noDaemons;
            return 0;
        case 'q':
            quietmode = 1;
            return 0;
        case 'r':
            ++_restarted;
            return 0;
        case 't':
            ++_terminalLog;
            return 0;
        default:
            return -1;
    }
}

void Master::initialize(int argc, char **argv) {
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        _program_name = base_of(argv[0]);
    }
    // The program name and at most five more words. restart_master can build exactly six (name,
    // -f, -r, -d, -C, directory), so an option added there needs this limit raised too.
    if (argc > 6) usage();
    _startdDebug = 0;
    // Every word is an option or the value of -C (or the frame's -c); of an
    // option only the letter after the "-" counts: "-dq" is "-d".
    std::vector<std::string> words;
    // The words are copied because they are cut below and the frame wants writable strings; the
    // caller's argv stays whole.
    for (int i = 0; i < argc && argv; ++i) words.push_back(argv[i] ? argv[i] : "");
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].empty() || words[i][0] != '-') usage();
        // Cuts "-dq" to "-d". A lone "-" grows to two characters and gets a null byte as its
        // letter.
        words[i].resize(2);
        // Steps over the value of -C or -c, so it is neither taken for an option nor cut to two
        // characters: with "-C /core" the word "/core" stays whole. Without a following word there
        // is nothing to skip.
        if ((words[i] == "-C" || words[i] == "-c") && i + 1 < words.size()) ++i;
    }
    std::vector<char *> letters;
    // These pointers lead into `words`, which must not be changed or go out of scope before the
    // frame has parsed them.
    for (std::string &w : words) letters.push_back(&w[0]);
    letters.push_back(nullptr);
    CvNetProcess::initialize(argc, letters.data());
    master_fill_command_table(*initCommandTable());
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
}

void Master::usage() {
    string line;
    line.sprintf(msg(21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"),
                 _program_name.empty() ? masterName : _program_name.chars());
    // A failed write changes nothing: the program ends with status 1 either way.
    if (write(2, line.chars(), line.length()) < 0) {
    }
    // Inside this class the name means Master::exit and not the C library's function. It does not
    // return, which is why initialize carries on after usage() without a return of its own.
    exit(1);
}

// ------------------------------------------------------------ accessors

const char *Master::myName() { return masterName; }

const char *Master::netprocessService() { return MasterService; }

// The built-in number applies while no configuration is installed. write_to_stderr probes this
// same port to find out whether a master is already running.
int Master::netprocessStreamPort() {
    const CvLocalSettings *ls = local();
    return ls ? ls->master_stream_port() : 9616;
}

int Master::netprocessDgramPort() {
    const CvLocalSettings *ls = local();
    return ls ? ls->master_dgram_port() : 9617;
}

int Master::transactionOrigin() { return CV_KIND_MASTER; }

const char *Master::myDCEName() { return masterName; }

CvConfig *Master::allocateConfig() { return new CvConfigMaster(); }

void Master::form_logfilename(string &name) {
    const CvLocalSettings *ls = local();
    name = ls ? ls->daemon(CV_MASTER).log_file : string();
}

const char *Master::get_debugflags() {
    const CvLocalSettings *ls = local();
    return ls ? ls->daemon(CV_MASTER).debug_text.chars() : "";
}

long long Master::get_max_log_size() {
    const CvLocalSettings *ls = local();
    return ls ? ls->daemon(CV_MASTER).max_log_size : 0;
}

long long Master::get_max_logbuffer_size() {
    const CvLocalSettings *ls = local();
    return ls ? ls->daemon(CV_MASTER).max_log_buffer : 0;
}

int Master::get_trunc_on_open() {
    const CvLocalSettings *ls = local();
    return ls && ls->daemon(CV_MASTER).trunc_on_open ? 1 : 0;
}

// Returns a copy made under the lock, so callers on several threads do not share the stored
// string. Without a configuration the last stored name is given, which may be empty.
string Master::machineName() {
    const CvLocalSettings *ls = local();
    std::lock_guard<std::mutex> g(_machine_name_lock);
    if (ls) _machine_name = ls->host_name();
    return _machine_name;
}

// Keeps the limit within 0 to 120: 150 becomes 120 and -3 becomes 0.
int Master::limitRestartsPerHour(int n) {
    if (n > 120) return 120;
    return n < 0 ? 0 : n;
}

// Spreads the hourly allowance evenly in milliseconds: 120 per hour gives 30000 and 6 gives
// 600000. Zero must be caught before the division and gets a fixed 32767 instead, so the timer
// still ticks.
int Master::restartInterval(int n) {
    n = limitRestartsPerHour(n);
    return n == 0 ? 32767 : 3600000 / n;
}

// In seconds. Zero and negative settings become 300.
int Master::heartbeatSeconds(int interval) { return interval < 1 ? 300 : interval; }

// The setting counts heartbeats, not seconds: 4 with a heartbeat of 60 gives 240 seconds. A
// setting below 1 stands for six heartbeats, so 0 with 60 gives 360, and 0 with an invalid
// heartbeat gives 6 * 300 = 1800.
int Master::timeoutSeconds(int timeout, int heartbeat) {
    heartbeat = heartbeatSeconds(heartbeat);
    return timeout < 1 ? 6 * heartbeat : timeout * heartbeat;
}

// ------------------------------------------------------------ configuration

int Master::config() {
    // The order matters at the first start. While _report_pending is 1, init_printer returns at
    // once and init_params leaves out initFailoverAndMonitor. Once it is cleared, init_printer
    // makes the report and opens the log, and only then do the failover and file system monitors
    // start, unless a check has already begun a shutdown.
    dprintfx(D_FULLDEBUG, "Entering Master::config\n");
    init_environ();
    init_params();
    // The start-up report, then the log.
    _report_pending = 0;
    init_printer(4);
    if (!isShuttingDown()) initFailoverAndMonitor();
    dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
    return 0;
}

void Master::init_environ() {
    dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
    // Only a missing PATH is filled in. One that is set but empty is left alone.
    if (!getenv("PATH")) setenv("PATH", kDefaultPath, 1);
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char **e = environ; e && *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
    dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

// Reads the settings and checks them, at start-up and again on each reconfiguration. A failed
// check calls sigShutdown and goes on to the next, so one run reports several problems at once. On
// a reconfiguration the same checks apply to a running master, and there the shutdown thread
// starts at once, because the deferral holds only for the main thread during start-up.
void Master::init_params() {
    static const char *const terminated = "Corvane will be terminated.\n";
    static const char *const terminated_short = "Corvane will be terminated\n";
    // 1-2: the environment.
    if (!_versionAll) {
        const char *mt = getenv("MALLOCTYPE");
        if (mt && *mt) {
            // The same value in CV_MALLOCTYPE allows the setting: "buckets" in both passes, while
            // "buckets" in MALLOCTYPE alone stops the start.
            const char *cv = getenv("CV_MALLOCTYPE");
            if (!cv || strcmp(cv, mt) != 0) {
                dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
                dprintfx(D_ALWAYS,
                         "Corvane daemons cannot be run with environment variable MALLOCTYPE set. Corvane "
                         "has NOT been started.\n");
                sigShutdown(1);
            }
        }
        const char *ldr = getenv("LDR_CNTRL");
        if (ldr && *ldr &&
            (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            dprintfx(D_ALWAYS,
                     "Corvane daemons cannot be run with large pages enabled.\n You must disable large pages "
                     "in your environment before starting Corvane.  Corvane has NOT been started.\n");
            sigShutdown(1);
        }
    }
    // 3: the library's parameters.
    CvNetProcess::init_params();
    const CvCluster *cl = cluster();
    const CvLocalSettings *ls = local();
    // The one check that leaves early, because everything below uses both pointers without testing
    // them again.
    if (!cl || !ls) {
        dprintfx(D_ALWAYS, "No configuration.\n%s", terminated);
        sigShutdown(1);
        return;
    }
    // 4-5: security mechanisms this version does not have.
    const char *mech = cl->get_string(KW_SECURITY_MECHANISM);
    if (cl->get_bool(KW_DCE_SECURITY) || strcasecmp(mech, "DCE") == 0) {
        dprintfx(D_ALWAYS | D_NLS, 1, 82,
                 "%1$s: 2512-047 Version %2$s of Corvane for Linux does not support %3$s security.\n",
                 myName(), CV_RELEASE_TEXT, "DCE");
        dprintfx(D_ALWAYS, "%s", terminated);
        sigShutdown(1);
    }
    if (strcasecmp(mech, "DORUM") == 0) {
        dprintfx(D_ALWAYS | D_NLS, 1, 82,
                 "%1$s: 2512-047 Version %2$s of Corvane for Linux does not support %3$s security.\n",
                 myName(), CV_RELEASE_TEXT, "DORUM");
        dprintfx(D_ALWAYS, "%s", terminated);
        sigShutdown(1);
    }
    // 6: the product's user.
    const char *corv_user = cl->get_string(KW_CORV_USER);
    if (!getpwnam(corv_user)) {
        dprintfx(D_ALWAYS | D_NLS, 1, 156,
                 "%1$s: 2512-712 Corvane daemons cannot be run while CorvUserid \"%2$s\" is not in "
                 "/etc/passwd file.\n",
                 myName(), corv_user);
        dprintfx(D_ALWAYS, "%s", terminated);
        sigShutdown(1);
    }
    // 7: SavoPlex is not installed here.
    if (cl->get_bool(KW_SAVOPLEX_ENABLEMENT)) {
        dprintfx(D_ALWAYS | D_NLS, 26, 173,
                 "%1$s: 2512-621 The value of the SAVOPLEX_ENABLEMENT configuration keyword is TRUE. "
                 "However, SavoPlex "
                 "software is not installed on this system.\n",
                 myName());
        dprintfx(D_ALWAYS, "%s", terminated);
        sigShutdown(1);
    }
    // 8: PVM is not supported.
    const CvStanza *ms = ls->machine_stanza();
    const char *pvm_root = ms ? ms->get_string(KW_PVM_ROOT) : "";
    if (pvm_root && *pvm_root) {
        dprintfx(D_ALWAYS | D_NLS, 1, 84,
                 "%1$s: 2512-049 Version %2$s of Corvane for Linux does not support %3$s.\n", myName(),
                 CV_RELEASE_TEXT, "PVM");
        dprintfx(D_ALWAYS, "The %s keyword can not be used in this version of Corvane.\n", "pvm_root");
        dprintfx(D_ALWAYS, "%s", terminated);
        sigShutdown(1);
    }
    // 9-10: the master's program and log.
    _masterExecutable = ls->daemon(CV_MASTER).program;
    if (_masterExecutable.empty()) {
        master_error_log(MASTER_ERR_STARTUP, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n%s", terminated_short);
        sigShutdown(1);
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n",
                 _masterExecutable.chars());
        int rc = cv_accessx(_masterExecutable.chars(), 1, 0);
        if (rc != 0) {
            // Kept before the error log call, which may change errno, because the line after it
            // prints the value.
            int err = errno;
            master_error_log(MASTER_ERR_STARTUP, "MASTER=%s: cannot execute. Exiting",
                             _masterExecutable.chars());
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n%s",
                     _masterExecutable.chars(), rc, err, terminated_short);
            sigShutdown(1);
        }
    }
    _masterLog = ls->daemon(CV_MASTER).log_file;
    if (_masterLog.empty()) {
        master_error_log(MASTER_ERR_STARTUP, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n%s", terminated_short);
        sigShutdown(1);
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", _masterLog.chars());
    }
    // 11-12: this machine on the machine list.
    _machineAuthenticate = cl->get_bool(KW_MACHINE_AUTHENTICATE) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", _machineAuthenticate);
    int listed = 0;
    for (const string &m : cl->machines())
        if (cv_same_host(m, machineName())) {
            dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", machineName().chars());
            listed = 1;
            break;
        }
    // Being absent from the list matters only when machine authentication is on. Otherwise the
    // start goes on without a message.
    if (!listed && _machineAuthenticate) {
        master_error_log(MASTER_ERR_STARTUP, "This machine is not in machine list. Exiting");
        dprintfx(D_ALWAYS, "Corvane cannot continue; this host not in machine list\n");
        sigShutdown(1);
    }
    // 13: administrators.
    const std::vector<string> &admins = cl->administrators();
    if (admins.empty() || admins[0].empty()) {
        master_error_log(MASTER_ERR_STARTUP, "CORV_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "CORV_ADMIN not specified in config file\n%s", terminated_short);
        sigShutdown(1);
    } else {
        for (const string &a : admins) {
            // An empty entry ends the list, as it does in adminRecipients, so the names logged
            // here are those that get mail.
            if (a.empty()) break;
            dprintfx(D_FULLDEBUG, "%s is a Corvane administrator \n", a.chars());
        }
    }
    // 14: the command programs.
    _binDirectory = ls->bin_dir();
    if (!_binDirectory.empty())
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CorvBin = %s\n", _binDirectory.chars());
    else
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    // 16: obituaries.
    _publishObituaries = cl->get_bool(KW_PUBLISH_OBITUARIES) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", _publishObituaries);
    _obituaryLines = cl->get_int(KW_OBITUARY_LOG_LENGTH);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", _obituaryLines);
    // 17: restarts.
    int rph = cl->get_int(KW_RESTARTS_PER_HOUR);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", rph);
    _restartsPerHour = limitRestartsPerHour(rph);
    if (rph > 120) dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", _restartsPerHour);
    // Takes the raw setting because restartInterval limits it itself: 200 counts as 120 and gives
    // 30000 ms, in step with the _restartsPerHour stored above.
    _restartDecrementInterval = restartInterval(rph);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - restart interval = %d ms\n",
             _restartDecrementInterval);
    _restartTimer.update_interval(_restartDecrementInterval);
    // 18: the execution daemon's policies (warnings only).
    // Warned only when the file gives a value (the keywords' defaults are
    // the execution daemon's own choice).
    int jlp = cl->get_int(KW_JOB_LIMIT_POLICY);
    if (cl->is_set(KW_JOB_LIMIT_POLICY) && jlp < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", jlp);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    int jaq = cl->get_int(KW_JOB_ACCT_Q_POLICY);
    if (cl->is_set(KW_JOB_ACCT_Q_POLICY) && jaq < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", jaq);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    // 19-20: the central manager's heartbeat and timeout.
    int hb = cl->get_int(KW_CENTRAL_MANAGER_HEARTBEAT_INTERVAL);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", hb);
    if (hb < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
        dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", hb, 300);
    }
    // Stored before the timeout is examined, because the warning below prints 6 * _cmHeartbeat.
    // That equals what timeoutSeconds computes from the raw values: with both settings 0, each of
    // them gives 1800.
    _cmHeartbeat = heartbeatSeconds(hb);
    int to = cl->get_int(KW_CENTRAL_MANAGER_TIMEOUT);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", to);
    if (to < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", to);
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", 6 * _cmHeartbeat);
    }
    _cmTimeout = timeoutSeconds(to, hb);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM timeout = %d seconds\n", _cmTimeout);
    // 21-22: the central-manager candidates and the failover timer; at
    // start-up once the log is open (config), not in the start-up report.
    if (!_report_pending) initFailoverAndMonitor();
    // 23: the start-up script.
    run_corvrc();
    // 24: a machine that runs no job queue daemon tells the negotiator
    // (which else takes a job queue daemon that never reported for one
    // that is down), and whether it runs an execution daemon.
    if (!ls->startd_runs_here() && !ls->schedd_runs_here()) {
        dprintfx(D_FULLDEBUG, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    } else if (!ls->schedd_runs_here()) {
        dprintfx(D_FULLDEBUG, "Schedd is configured to FALSE, updating Central Manager. \n");
        // The pair stands for the execution daemon and the job queue daemon: 1, 0 here and 0, 0
        // above. A machine that runs a job queue daemon sends neither.
        queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(1, 0));
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
}

void Master::initFailoverAndMonitor() {
    cmr_init();
    if (_cmrHeartbeatMode)
        _cmrTimerInterval = _cmHeartbeat;
    else if (_cmFlags & CM_FLAG_ALTERNATE)
        _cmrTimerInterval = _cmTimeout;
    // The interval is kept in seconds and the timer takes milliseconds: 300 becomes 300000. If
    // neither branch above applies, _cmrTimerInterval keeps the value it already had.
    _cmrTimer.update_interval(_cmrTimerInterval * 1000);
    // A reconfiguration while active starts the job queue daemon list over.
    if (_reconfigCount) _scheddHostTimer.update_interval(_cmState == CM_STATE_ACTIVE ? 5000 : 0);
    // The file systems of the daemons' files.
    {
        // The text belongs to this block, which frees it with delete[]. Only whether it is set and
        // not empty is kept.
        char *sl = CvConfigTree::param("SAVELOGS");
        _saveLogs = sl && *sl ? 1 : 0;
        delete[] sl;
    }
    start_fs_monitor();
}

int Master::run_corvrc() {
    // Gives 0 when there is no user, home directory or script, -1 when the script is refused, and
    // otherwise the result of run_and_wait. init_params ignores the value, so a failing script
    // does not stop the start.
    const CvCluster *cl = cluster();
    struct passwd *pw = cl ? getpwnam(cl->get_string(KW_CORV_USER)) : nullptr;
    if (!pw || !pw->pw_dir) return 0;
    string path = string(pw->pw_dir) + "/.cvrc";
    const uid_t owner_ok = pw->pw_uid;
    struct stat st;
    // lstat does not follow a symbolic link, so a link is seen as a link and fails the test for a
    // regular file below, whoever owns its target.
    if (lstat(path.chars(), &st) != 0) return 0;
    // Only a script root or the product's user wrote, and nobody else may
    // change, is run.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner_ok) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        dprintfx(D_ALWAYS,
                 "%s is not run: it must be a regular file owned by root or %s and not writable by group or "
                 "others.\n",
                 path.chars(), pw->pw_name);
        return -1;
    }
    // The shell gets the path as its script argument, so the file needs no execute permission and
    // its own "#!" line has no effect.
    return run_and_wait("/bin/sh", path.chars());
}

const char *Master::commDirectory() {
    // A directory that passed is not tested again. reconfigCmd empties _comm_checked, so a changed
    // COMM value or changed permissions are looked at after a reconfiguration.
    if (!_comm_checked.empty()) return _comm_checked.chars();
    const char *dir = CvNetProcess::commDirectory();
    if (!dir || !*dir) return dir ? dir : "";
    // The master and the daemons' own user must both reach the directory.
    struct stat st;
    int rc = stat(dir, &st);
    int err = rc == 0 ? 0 : errno;
    if (rc == 0) {
        static const int modes[3] = {4, 2, 1};
        // Read, write and search are tried one at a time, and the errno of the first refusal is
        // kept for the message.
        for (int m : modes)
            if (cv_accessx(dir, m, 0) != 0) {
                err = errno;
                break;
            }
    }
    if (err == 0) {
        const CvCluster *cl = cluster();
        struct passwd *pw = cl ? getpwnam(cl->get_string(KW_CORV_USER)) : nullptr;
        if (pw && pw->pw_uid != 0) {
            // Looks at one class of permission bits only, as the system does: owner first, then
            // group, then others. For mode 0750 with the user's group, `need` is 070 but only 050
            // is granted, so the result is EACCES. An owner is judged by the owner bits even if
            // the group has more.
            mode_t need = st.st_uid == pw->pw_uid ? S_IRWXU : st.st_gid == pw->pw_gid ? S_IRWXG : S_IRWXO;
            if ((st.st_mode & need) != need) err = EACCES;
        }
    }
    if (err != 0) {
        const string &host = machineName();
        string text, line;
        line.sprintf(
            "Access is not permitted for all users to the communication directory %s specified by the COMM "
            "configuration keyword. errno=%d [%s]\n",
            dir, err, strerror(err));
        dprintfx(D_ALWAYS, "%s", line.chars());
        text += line;
        line.sprintf("Corvane daemons cannot run on %s with this communication directory access problem.\n",
                     host.chars());
        dprintfx(D_ALWAYS, "%s", line.chars());
        text += line;
        line.sprintf("The \"COMM\" keyword in the configuration file must be changed on %s\n", host.chars());
        dprintfx(D_ALWAYS, "%s", line.chars());
        text += line;
        // What to change: the directory's owner or mode, or the keyword.
        const char *admin = cluster() != nullptr ? cluster()->get_string(KW_CORV_USER) : "";
        if (err == ENOENT)
            line.sprintf(
                "Make the directory %s, owned by %s (CORV_USER), or set COMM to a directory that it has.\n",
                dir, admin);
        else
            line.sprintf(
                "Give %s (CORV_USER) read, write and search access to %s (for example: chown %s %s), or "
                "set COMM to a directory that it has.\n",
                admin, dir, admin, dir);
        dprintfx(D_ALWAYS, "%s", line.chars());
        text += line;
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        mail_to_admin(msg(20, 32, "Corvane Problem\n"), text.chars(), 0);
        exit(1);
    }
    // Stored only after all tests have passed. A failure never gets here, because exit above ends
    // the process.
    _comm_checked = dir;
    return _comm_checked.chars();
}

// ------------------------------------------------------------ start-up report

int Master::init_printer(int level) {
    // The frame's parameter step comes before the report: the log opens
    // after it.
    if (_report_pending) return 0;
    // The report is made once in the life of the process and never after a reconfiguration, when
    // standard error has long been replaced.
    static int report_done = 0;
    if (!report_done && _reconfigCount == 0) {
        report_done = 1;
        write_to_stderr();
    }
    // With -t no log file is opened and standard error stays open. Only the debug flags of the
    // current default printer are set from the configuration.
    if (_terminalLog) {
        Printer *p = Printer::defPrinter();
        const char *flags = get_debugflags();
        if (p && flags && *flags) p->set_debug_flags(flags);
        return 0;
    }
    int rc = CvNetProcess::init_printer(level);
    static int stderr_closed = 0;
    if (!stderr_closed && rc == 0) {
        stderr_closed = 1;
        close(2);
        int fd = ::open("/dev/null", O_RDWR);
        // With 0 and 1 in use, open returns 2, the lowest free number, and nothing is left to do.
        // dup2 covers the other case, so that later writes to standard error cannot end up in some
        // file opened as descriptor 2.
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
    return rc;
}

void Master::write_to_stderr() {
    // A restarted master prints no report and returns on the next line, so a parent that waits for
    // it must be released here.
    if (_restarted && background) freeParent();
    if (_reconfigCount || _restarted || _noDaemons) return;
    const CvCluster *cl = cluster();
    string cm = cl && !cl->central_managers().empty() ? cl->central_managers()[0] : string();
    if (cm.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        sigShutdown(1);
    }
    // Each printer gets a reference of its own before it becomes the default. The one on `out` is
    // given back below, once the default has moved to `err`; `err` stays the default and keeps its
    // own.
    Printer *err = new Printer(2, D_ALWAYS);
    Printer *out = new Printer(1, D_ALWAYS);
    err->get_ref();
    out->get_ref();
    Printer::setDefPrinter(out);
    if (_versionAll) {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 21, 2, "***********************************************\n");
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 21, 3, "%s\n", machineName().chars());
        printVersion();
        const CvLocalSettings *ls = local();
        static const CvDaemon progs[5] = {CV_KBDD, CV_NEGOTIATOR, CV_SCHEDD, CV_STARTD, CV_STARTER};
        setEuid(0);
        // Each configured daemon program is run with -v, one after another, since run_and_wait
        // returns only when the program has ended. Their output therefore keeps this order.
        for (CvDaemon d : progs) {
            const string &p = ls ? ls->daemon(d).program : string();
            if (!p.empty()) run_and_wait(p.chars(), "-v");
        }
        unsetEuid();
        if (_binDirectory.empty()) {
            Printer::setDefPrinter(err);
            dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
            exit(1);
        }
        static const char *const commands[] = {
            "cvacctmrg",  "cvacctval",   "cvcancel", "cvcheckpriv", "cvclass",   "cvctl",
            "cvfavorjob", "cvfavoruser", "cvhold",   "cvmodify",    "cvpreempt", "cvprio",
            "cvq",        "cvstatus",    "cvsubmit", "cvsummary",   "xcorv"};
        for (const char *c : commands) {
            string p = _binDirectory + "/" + c;
            if (access(p.chars(), X_OK) == 0) run_and_wait(p.chars(), "-v");
        }
        exit(0);
    }
    Printer::setDefPrinter(err);
    std::vector<int> runnable;
    // Below 0 a daemon's check forbids the start, 0 means that a daemon is refused but the rest
    // may run, and 1 means no objection. The checks are made here first so that their messages
    // still reach the terminal; startStopReconfig makes them again before it starts anything.
    int rc = validateRunnableDaemons(runnable);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Corvane will be terminated.\n");
        sigShutdown(1);
        return;
    }
    if (rc == 0) dprintfx(D_ALWAYS, "Corvane will be not be terminated.\n");
    const CvLocalSettings *ls = local();
    _portsBusy = 0;
    struct Probe {
        const char *name;
        int port;
    } probes[4] = {{startdName, ls ? ls->startd_stream_port() : 9611},
                   {cmName, ls ? ls->negotiator_stream_port() : 9614},
                   {scheddName, ls ? ls->schedd_stream_port() : 9605},
                   {masterName, netprocessStreamPort()}};
    for (const Probe &p : probes)
        if (daemon_running(p.port)) {
            _portsBusy = 1;
            give_startup_errors(p.name, p.port);
        }
    // Does not return: the name "final" makes give_startup_errors close the list and end the
    // process. All ports are tried before this, so one start lists every conflict.
    if (_portsBusy) give_startup_errors("final", 0);
    Printer::setDefPrinter(out);
    if (!quietmode) {
        printVersion();
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 21, 1, "CentralManager = %s\n", cm.chars());
    }
    Printer::setDefPrinter(err);
    out->rel_ref();
    // Buffered output must leave before descriptors 0 and 1 are closed. The parent is released
    // only after that, so the report is complete when the starting command returns.
    fflush(nullptr);
    close(0);
    close(1);
    if (background) freeParent();
    // open gives the lowest free descriptor, so with 0 and 1 closed this call becomes standard
    // input and the next one standard output. Swapping them, or opening something else in between,
    // would mix the two up.
    if (::open("/dev/null", O_RDONLY) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    if (::open("/dev/null", O_RDWR) < 0)
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    if (cl && !cl->get_bool(KW_START_DAEMONS)) {
        master_error_log(MASTER_ERR_INFO, "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
    // The standard-error printer stays the default until the log takes over.
}

int Master::daemon_running(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    // Without this option, old connections of a master that has just stopped, still in the
    // TIME_WAIT state, would make bind fail and the port look taken. A socket that is listening
    // still causes the conflict.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A machine named by CV_MACHINE_NAME listens on its own address only:
    // another machine of the host on the same port is no conflict.
    const string own = cv_listen_address();
    if (!own.empty()) inet_pton(AF_INET, own.chars(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Only "address in use" counts as busy. Any other bind failure, or a socket that could not be
    // made, is taken as free.
    int busy = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return busy;
}

void Master::give_startup_errors(const char *name, int port) {
    // The counter puts the heading before the first entry only. The caller then gives one call per
    // busy port, and a last one with the name "final".
    if (!_startup_errors_seen++) {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 21, 5,
                 "Corvane daemons are already running on this machine or the ports they require are already "
                 "in use.\n");
        dprintfx(
            D_ALWAYS | D_NOHEADER | D_NLS, 21, 6,
            "The following daemons must be killed, or the corresponding ports made available, before startup "
            "can continue:\n");
    }
    if (strcmp(name, "final") == 0) {
        // Where the ports were looked for: on every address of the host
        // they clash with any other machine that runs here.
        if (cv_listen_address().empty()) {
            const string named = cv_machine_name();
            if (named.empty())
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "This machine listens on every address of the host (no CV_MACHINE_NAME or "
                         "CV_LISTEN_ADDRESS is set): another machine of this host that listens on any "
                         "of them takes these ports from it.\n");
            else
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "CV_MACHINE_NAME \"%s\" names no address, so this machine listens on every "
                         "address of the host: give the name an address of its own (/etc/hosts) or name "
                         "the machine by its address.\n",
                         named.chars());
        }
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 21, 7, "Corvane not started.\n");
        exit(1);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "\t%s, port %d\n", name, port);
}

// ------------------------------------------------------------ listeners and daemons

int Master::startThreads() {
    // Held for reading once per listener; each listener's report gives back
    // one hold, and the write lock below waits for both.
    _listeningCount = new Semaphore(-2);
    dprintfx(D_LOCKING,
             "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is "
             "%s, %d shared locks\n",
             __PRETTY_FUNCTION__, 2, _listeningCount->state(), _listeningCount->shared_count());
    if (!isShuttingDown()) {
        int rc = startStreamConnectionThread();
        handleOpenReturn(rc < 0 ? -1 : 0);
        startDgramConnectionThread();  // reports through handleOpenReturn
        // Blocks until both listeners have reported: the count goes from -2 to -1 with the stream
        // listener and to 0 with the datagram one. A listener that failed gives back its hold too,
        // or this would wait for ever; _listener_failed then keeps the daemons from being started.
        CV_WRITE_LOCK(_listeningCount, "listening_count");
        CV_UNLOCK(_listeningCount, "listening_count");
        if (_cmState == CM_STATE_ACTIVE) _scheddHostTimer.update_interval(5000);
        if (!_listener_failed.load()) moveDaemons();
        Thread::synchronize();
        if (_cmState == CM_STATE_ACTIVE) _scheddHostTimer.wakeup();
    }
    // Start-up is over: a shutdown it began runs now.
    t_defer_shutdown = 0;
    // Also reached when a check had already begun a shutdown and no listener was opened.
    // sigShutdown then only left its mark, and without this call the master would stay up with its
    // shutdown flag set and no thread to carry it out.
    if (t_shutdown_deferred) {
        t_shutdown_deferred = 0;
        startShutdownThread();
    }
    return 0;
}

void Master::handleOpenReturn(int rc) {
    // Gives back a hold only while some are left, so a report that comes after the first two does
    // not push the count above 0. The failure below is acted on in either case.
    if (_listeningCount != nullptr && _listeningCount->value() < 0) _listeningCount->v();
    if (rc < 0) {
        _listener_failed = 1;
        sigShutdown(1);
    }
}

void Master::runnableDaemons(std::vector<int> &runnable) {
    static const char *const fn = "void Master::runnableDaemons(SimpleVector<int>&)";
    // Every slot starts at 0, and without a configuration they stay so, which startStopReconfig
    // reads as no daemon wanted.
    runnable.assign(SLOTS, 0);
    const CvCluster *cl = cluster();
    const CvLocalSettings *ls = local();
    if (!cl || !ls) return;
    // The primary runs the negotiator; an alternate while it is active.
    if ((!cl->central_managers().empty() && cv_same_host(machineName(), cl->central_managers()[0])) ||
        _cmState == CM_STATE_ACTIVE) {
        runnable[CM_SLOT] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", fn);
    }
    runnable[STARTD_SLOT] = ls->startd_runs_here() ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", fn, runnable[STARTD_SLOT] ? "true" : "false");
    runnable[SCHEDD_SLOT] = ls->schedd_runs_here() ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", fn, runnable[SCHEDD_SLOT] ? "true" : "false");
    runnable[KBDD_SLOT] = cl->get_bool(KW_KBDD_RUNS_HERE) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", fn, runnable[KBDD_SLOT] ? "true" : "false");
}

// Joins the daemons' answers: 1 is fine, 0 a refusal that lets the others run, and below 0 the
// end. Starting from 1, the answers 1, 0, 1 give 0, and a later -1 makes it -1. A negative result
// stays, and a 0 never goes back to 1.
int Master::fold(int result, int answer) {
    if (result == 1) return answer;
    if (result < 0) return result;
    return answer < 0 ? answer : 0;
}

int Master::validateRunnableDaemons(std::vector<int> &runnable) {
    runnableDaemons(runnable);
    int result = 1;
    for (int i = 0; i < SLOTS; ++i) {
        if (!runnable[i]) continue;
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(i);
        if (!d) continue;
        result = fold(result, d->validate());
        // Taking and dropping a reference lets go of the object, which was made only to be asked.
        // startStopReconfig treats a refused daemon in the same way.
        d->get_ref();
        d->rel_ref();
    }
    return result;
}

int Master::shutdownHeldByMe() { return t_shutdown_read_held; }

int Master::isShuttingDown() { return _shuttingDown.load(); }

void Master::moveDaemons() {
    std::vector<DaemonProcess *> stopped;
    int result = 1;
    // Held for reading while the list changes, so sigShutdown cannot set the flag halfway through.
    // Either the flag is already set and nothing is started, or the shutdown begins afterwards and
    // terminateDaemons finds every daemon started here.
    CV_READ_LOCK(_shuttingDownLock, kShutdownLock);
    t_shutdown_read_held = 1;
    if (!_shuttingDown.load()) {
        std::vector<int> runnable;
        runnableDaemons(runnable);
        result = startStopReconfig(runnable, stopped);
    }
    t_shutdown_read_held = 0;
    CV_UNLOCK(_shuttingDownLock, kShutdownLock);
    // Waits with the lock released, since a daemon may take as long as it likes to end and a
    // shutdown must not be held up by it. The sigShutdown call below also has to come after the
    // unlock, because it takes the same lock for writing.
    for (DaemonProcess *d : stopped) {
        d->terminationEvent.wait();
        d->rel_ref();
    }
    if (result < 0) {
        dprintfx(D_ALWAYS, "Corvane will be terminated.\n");
        sigShutdown(1);
    } else if (result == 0) {
        dprintfx(D_ALWAYS, "Corvane will be not be terminated.\n");
    }
}

int Master::startStopReconfig(std::vector<int> &runnable, std::vector<DaemonProcess *> &stopped) {
    int result = 1;
    // Four cases per slot: wanted but empty is started, wanted and present gets SIGHUP to read its
    // settings again, present but no longer wanted is stopped, and an empty slot nobody wants is
    // left with the neutral answer 1.
    CV_WRITE_LOCK(_daemonListLock, kDaemonListLock);
    for (int i = 0; i < SLOTS; ++i) {
        DaemonProcess *d = _daemons[i];
        // A vector shorter than the slot table counts as 0 for the missing slots.
        const int want = i < static_cast<int>(runnable.size()) && runnable[i];
        int answer = 1;
        if (!d && want) {
            d = DaemonProcess::allocateDaemonProcess(i);
            if (d) {
                d->get_ref();
                answer = d->validate();
                if (answer < 1) {
                    d->rel_ref();
                } else {
                    _daemons[i] = d;
                    d->startDaemonThread();
                }
            }
        } else if (d && want) {
            CV_WRITE_LOCK(d->lock, d->name.chars());
            answer = d->validate();
            // A pid of -1 means that there is no process to signal. A daemon that fails its check
            // gets no SIGHUP and is not stopped here; the folded result decides whether the whole
            // master ends.
            if (answer > 0 && d->pid() != -1) d->kill(SIGHUP);
            CV_UNLOCK(d->lock, d->name.chars());
        } else if (d && !want) {
            CV_WRITE_LOCK(d->lock, d->name.chars());
            // The flag, the pid test and the signal form one step under the daemon's lock, so no
            // one who takes that lock sees the flag and the process out of step.
            d->keepRunning = 0;
            if (d->pid() != -1) d->kill(SIGTERM);
            CV_UNLOCK(d->lock, d->name.chars());
            // The slot's reference passes to `stopped`. The caller must wait for terminationEvent
            // and then release it, as moveDaemons does.
            stopped.push_back(d);
            _daemons[i] = nullptr;
        }
        result = fold(result, answer);
    }
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
    return result;
}

// The result carries a reference of its own, taken under the list lock, so it stays valid even if
// the slot is emptied a moment later. The caller must release it. An empty slot or a number out of
// range gives null.
DaemonProcess *Master::daemonInSlot(int slot) {
    DaemonProcess *d = nullptr;
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    if (slot >= 0 && slot < SLOTS && _daemons[slot]) {
        d = _daemons[slot];
        d->get_ref();
    }
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
    return d;
}

void Master::decrementRestartCounts() {
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    for (DaemonProcess *d : _daemons) {
        if (!d) continue;
        CV_WRITE_LOCK(d->lock, d->name.chars());
        // Stops at 0, so quiet hours do not build up credit for extra restarts later. The list
        // needs only a read lock, because the count belongs to the daemon and is changed under its
        // own lock.
        if (d->restartCount > 0) --d->restartCount;
        CV_UNLOCK(d->lock, d->name.chars());
    }
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

void Master::terminateDaemons() {
    // The negotiator goes last: the job queue and execution daemons tell it
    // that they stop, and a negotiator already gone would keep them
    // retrying that report.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<DaemonProcess *> stopped;
        CV_WRITE_LOCK(_daemonListLock, kDaemonListLock);
        for (int i = 0; i < SLOTS; ++i) {
            DaemonProcess *&d = _daemons[i];
            // In pass 0 this skips the negotiator's slot and in pass 1 every other one: for
            // CM_SLOT the test is 1 != 0 first and 1 != 1 second.
            if (!d || (i == CM_SLOT) != (pass == 1)) continue;
            CV_WRITE_LOCK(d->lock, d->name.chars());
            d->keepRunning = 0;
            if (d->pid() != -1) d->kill(SIGTERM);
            CV_UNLOCK(d->lock, d->name.chars());
            stopped.push_back(d);
            // Emptying the slot lets moveDaemons start a fresh daemon there after a SIGINT, and
            // keeps the second pass or another caller from stopping this one twice.
            d = nullptr;
        }
        CV_UNLOCK(_daemonListLock, kDaemonListLock);
        // No time limit and no SIGKILL: a daemon ends its own way.
        for (DaemonProcess *d : stopped) {
            // The list lock is already released, so the restart timer and daemonInSlot are not
            // blocked while a daemon takes its time. The negotiator's pass begins only when this
            // loop has ended.
            d->terminationEvent.wait();
            d->rel_ref();
        }
    }
}

// ------------------------------------------------------------ signals and shutdown

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    registerSignal(SIGPIPE);
}

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    // Not in the signal thread: it reaps the daemons a reconciliation may
    // wait for.
    int rc = Thread::start(&Master::reconfigThread, this, 0, "reconfig");
    if (rc < 0) dprintfx(D_ALWAYS, "Cannot start new reconfig thread. rc = %d\n", rc);
}

void Master::reconfigThread(void *self) { static_cast<Master *>(self)->reconfigCmd(); }

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(&Master::sigintShutdownRestart, this, 0, "shutdown-restart");
    // Fatal, unlike a reconfiguration thread that cannot be started, which is only logged and
    // leaves the daemons as they were.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        fflush(nullptr);
        ::_exit(1);
    }
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown(0);
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown(0);
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown(0);
}

// Begins an orderly stop and returns; the work is done by a thread. Only the first call counts:
// three failed checks give one shutdown with the status of the first. It must not be called by a
// thread that holds the lock for reading, as moveDaemons does during a reconciliation, because it
// would wait for itself.
void Master::sigShutdown(int status) {
    int was;
    CV_WRITE_LOCK(_shuttingDownLock, kShutdownLock);
    was = _shuttingDown.load();
    if (!was) {
        // The status is stored before the flag, because isShuttingDown reads the flag without
        // taking the lock.
        _exitCode = status;
        _shuttingDown = 1;
    }
    CV_UNLOCK(_shuttingDownLock, kShutdownLock);
    if (was) return;
    if (t_defer_shutdown) {
        t_shutdown_deferred = 1;
        return;
    }
    startShutdownThread();
}

void Master::startShutdownThread() {
    int rc = Thread::start(&Master::startShutdown, this, 0, "shutdown");
    // The flag is already set, so every later sigShutdown would return without doing anything.
    // Ending here keeps the master from staying up with a shutdown that nobody carries out.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        fflush(nullptr);
        ::_exit(1);
    }
}

// The order counts. The timers are set to 0 first so that their work does not go on during the
// stop, then the daemons end, then the helpers, whose reports get at most 10 seconds. shutdown
// comes last because it ends the process.
void Master::startShutdown(void *self) {
    Master *m = static_cast<Master *>(self);
    m->stopTimers();
    m->terminateDaemons();
    m->terminateUserProcesses();
    // The helpers' end reports go out before the master ends.
    m->waitUserProcessReports(kHelperReportWaitMs);
    m->shutdown();
}

// Leaves the shutdown flag alone, so moveDaemons fills the emptied slots again. If a real shutdown
// begins in the meantime, moveDaemons sees the flag and starts nothing.
void Master::sigintShutdownRestart(void *self) {
    Master *m = static_cast<Master *>(self);
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::stopTimers() {
    _restartTimer.update_interval(0);
    _cmrTimer.update_interval(0);
    _scheddHostTimer.update_interval(0);
}

void Master::shutdown() {
    const int code = _exitCode.load();
    Printer *p = Printer::defPrinter();
    // The closing line is written only when the output goes to a log file, not to a terminal
    // during start-up.
    if (p && !p->log_file().empty()) dprintfx(D_ALWAYS, "%s ends with status %d.\n", myName(), code);
    CvNetProcess::shutdown(code);
    releaseInstanceLock();
    // _exit neither flushes the C library's buffers nor runs exit handlers, so pending output must
    // be written here.
    fflush(nullptr);
    ::_exit(code);
}

// Ends the process from the calling thread and never returns. Unlike sigShutdown, it does not call
// terminateDaemons and is not deferred during start-up.
void Master::exit(int status) {
    int was;
    if (shutdownHeldByMe()) {
        // Inside a reconciliation: the lock is held for reading by this
        // thread, so no writer can be in; taking it would wait for ever.
        was = _shuttingDown.exchange(1);
        if (!was) _exitCode = status;
    } else {
        CV_WRITE_LOCK(_shuttingDownLock, kShutdownLock);
        was = _shuttingDown.load();
        if (!was) {
            _shuttingDown = 1;
            _exitCode = status;
        }
        CV_UNLOCK(_shuttingDownLock, kShutdownLock);
    }
    // shutdown() does not come back, so the lines below run only when a shutdown had already
    // begun. The process then ends at once with 1, whatever status was asked for.
    if (!was) shutdown();
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    fflush(nullptr);
    ::_exit(1);
}

void Master::reconfigCmd() {
    // After a reconfiguration the savelogs mail may be sent again.
    _savelogMailArmed = 1;
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    CV_WRITE_LOCK(cfg, SemaphoreConfig::name());
    // Read by the timers and transactions that hold the configuration.
    ++_reconfigCount;
    // An active alternate gives the role back before the configuration is
    // read again.
    if (_cmState == CM_STATE_ACTIVE && !(_cmFlags & CM_FLAG_PRIMARY)) exit_CM_state(0);
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    if (pc && CvConfigTree::is_configured()) {
        string why;
        pc->reread(&why);  // the installed configuration stays on failure
    }
    // Makes commDirectory test the directory again, since COMM or the permissions may have
    // changed.
    _comm_checked = "";
    init_params();
    CV_UNLOCK(cfg, SemaphoreConfig::name());
    // Called after the configuration lock is released, because it may wait without limit for
    // daemons that are no longer wanted.
    moveDaemons();
}

void Master::restart_master() {
    CV_WRITE_LOCK(_shuttingDownLock, kShutdownLock);
    if (_shuttingDown.load()) {
        CV_UNLOCK(_shuttingDownLock, kShutdownLock);
        return;
    }
    // Keeps moveDaemons from starting daemons and sigShutdown from beginning a second stop while
    // this thread takes everything down.
    _shuttingDown = 1;
    CV_UNLOCK(_shuttingDownLock, kShutdownLock);
    CvNetProcess::shutdown(_exitCode.load());
    terminateDaemons();
    terminateUserProcesses();
    waitUserProcessReports(kHelperReportWaitMs);
    // The new master keeps how this one was run: in the foreground (a
    // service manager's main process stays the master; only a leading -f
    // keeps the program entry from forking), with -d, with its core
    // directory.
    std::vector<string> args = {_program_name};
    // The full set gives "name -f -r -d -C dir". -r makes the new master skip the start-up report
    // and its port checks.
    if (foreground()) args.push_back("-f");
    args.push_back("-r");
    if (_startdDebug) args.push_back("-d");
    if (!coreDirectory().empty()) {
        args.push_back("-C");
        args.push_back(coreDirectory());
    }
    // Pointers are taken only now that `args` is complete, because a push_back could move the
    // strings. The list must end with a null for execv.
    std::vector<char *> argv;
    for (string &a : args) argv.push_back(const_cast<char *>(a.chars()));
    argv.push_back(nullptr);
    setEuid(0);
    // The signal mask survives execv, so signals blocked in this thread would stay blocked in the
    // new master.
    Thread::unblock_signals();
    execv(_masterExecutable.chars(), argv.data());
    // Reached only if execv failed, since on success it does not return. errno is kept before
    // unsetEuid can change it.
    int err = errno;
    unsetEuid();
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Corvane will be terminated.\n",
             masterName, machineName().chars(), err);
    CV_WRITE_LOCK(_shuttingDownLock, kShutdownLock);
    // Cleared again because sigShutdown does nothing while the flag is set, and the failed restart
    // has to end as an ordinary shutdown with status 1.
    _shuttingDown = 0;
    CV_UNLOCK(_shuttingDownLock, kShutdownLock);
    sigShutdown(1);
}

// ------------------------------------------------------------ mail

string Master::adminRecipients() {
    // The names are joined with a space after each, as in "anna ben ". An empty result means that
    // there is nobody to write to, and the mail methods below then send nothing.
    string r;
    const CvCluster *cl = cluster();
    if (!cl) return r;
    const std::vector<string> &admins = cl->administrators();
    if (admins.empty() || admins[0].empty()) return r;
    for (const string &a : admins) {
        if (a.empty()) break;
        r += a;
        r += " ";
    }
    return r;
}

void Master::obituary(int status, const string &name, const string &program, const string &logFile) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    if (!_publishObituaries) return;
    string rcpt = adminRecipients();
    if (rcpt.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", rcpt.chars());
    LocalMailer mail;
    mail.initialize(rcpt, "", msg(20, 32, "Corvane Problem\n"));
    const string &host = machineName();
    // `status` is a raw wait status: the low seven bits hold the signal and the next byte the exit
    // code. 0x0009 is reported as signal 9 and 0x0300 as exit status 3.
    if (status & 0x7f)
        mail.append_line(msg(20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n"), name.chars(),
                         host.chars(), status & 0x7f);
    else
        mail.append_line(msg(20, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n"),
                         name.chars(), program.chars(), host.chars(), (status >> 8) & 0xff);
    if (_obituaryLines > 0)
        cv_tail_log_into_mail(mail, _obituaryLines, logFile.chars(), name.chars(), nullptr);
    mail.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

void Master::mail_to_admin(const char *subject, const char *text, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    string rcpt = adminRecipients();
    if (rcpt.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", rcpt.chars());
    LocalMailer mail;
    mail.initialize(rcpt, "", subject);
    mail.append_line("%s\n\n", text);
    // With 0, as commDirectory passes, only the text is sent. Otherwise that many lines from the
    // end of the master's log follow it, closed by the trailer given here.
    if (lines > 0)
        cv_tail_log_into_mail(mail, lines, _masterLog.empty() ? nullptr : _masterLog.chars(), nullptr,
                              "\n ***** End of the last %d lines of the \"%s\"  *****\n\n");
    mail.send();
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}

void Master::mail_exceeded_restarts_per_hour(const char *name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    string rcpt = adminRecipients();
    if (rcpt.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", rcpt.chars());
    // For this one daemon the mail and the log leave out the words about termination. The method
    // only reports; it stops nothing itself.
    const int gs = strcmp(name, gsmonitorName) == 0;
    LocalMailer mail;
    mail.initialize(rcpt, "", msg(20, 32, "Corvane Problem\n"));
    mail.append_line("%s", msg(20, 37, "HELP!\n\n"));
    mail.append_line(msg(20, 38, "The Corv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n"),
                     machineName().chars(), _restartsPerHour, name);
    if (!gs) mail.append_line("%s", msg(20, 39, "Corvane will be terminated.\n"));
    mail.send();
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    if (!gs) {
        dprintfx(D_ALWAYS, "Corvane will be terminated.\n");
        dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
    }
}
